#include "slide_text/backfill.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <compare>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/open_below.h"
#include "library_files/document_walk.h"
#include "library_files/folders.h"
#include "library_files/session_documents.h"
#include "library_files/session_files.h"
#include "paths/paths.h"
#include "slide_text/slide_text.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;

using marrowby_lib::common::LibraryFileError;

// What stands at `name` in the open session folder: nothing, a regular file, or something that is
// never read or replaced (a link, a FIFO, a device, a folder).
enum class Found { Missing, File, Refused };

struct EntryStatus {
  Found found;
  std::string refusal;                // Refused only: "<path>: symbolic link not followed", ...
  std::optional<struct stat> status;  // File only
};

// `st`: the status of `path`'s entry in its folder, as looked at without following a link.
EntryStatus entry_status(const marrowby_lib::common::LibraryResult<struct stat>& st,
                         const fs::path& path) {
  if (st) {
    if (S_ISREG(st->st_mode)) return {Found::File, {}, *st};
    return {Found::Refused,
            paths::library_error_text(path, {.kind = LibraryFileError::Kind::NotRegular}),
            std::nullopt};
  }
  // Whatever cannot be looked at counts as missing, as before; only a link is named.
  if (st.error().kind == LibraryFileError::Kind::System) return {Found::Missing, {}, std::nullopt};
  return {Found::Refused, paths::library_error_text(path, st.error()), std::nullopt};
}

// The PDFs this program found past the reading limits, by file (device, inode, size and change
// time, so that a file written again is read again), with what was found.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  int64_t changed_ns;
  auto operator<=>(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

class PastLimits {
 public:
  std::optional<std::string> find(const FileIdentity& file) {
    std::lock_guard lock(mutex_);
    auto it = found_.find(file);
    if (it == found_.end()) return std::nullopt;
    return it->second;
  }
  void add(const FileIdentity& file, std::string message) {
    std::lock_guard lock(mutex_);
    found_.insert_or_assign(file, std::move(message));
  }

 private:
  std::mutex mutex_;
  std::map<FileIdentity, std::string> found_;
};

PastLimits& past_limits() {
  static PastLimits found;
  return found;
}

// The document's own "error" when it says its PDF could not be read within the limits.
const std::string* recorded_past_limits(const library_files::SessionDocument& doc) {
  if (doc.entry == nullptr || !doc.entry->is_object()) return nullptr;
  const auto error = doc.entry->find("error");
  if (error == doc.entry->end() || !error->is_string()) return nullptr;
  const std::string& text = error->get_ref<const std::string&>();
  return records_past_limits(text) ? &text : nullptr;
}

void scan_session(const fs::path& session_dir, const ReadLimits& limits, BackfillReport& report) {
  // Everything of the session is reached through its folder, never through a link.
  auto folder = paths::open_session_folder(session_dir);
  if (!folder) return;
  // Only whether the PDF and its slide-text file are there is looked at, never what they hold.
  const library_files::DocumentWalkOptions looks{.every_document = true,
                                                 .pdf_status = true,
                                                 .slide_text_status = true,
                                                 .pages = false};
  const auto scan_document = [&](const library_files::WalkedDocument& walked) {
    const library_files::SessionDocument& doc = walked.document;
    if (doc.pdf_filename == nullptr || doc.pdf_filename->empty()) return true;
    const std::string& pdf_name = *doc.pdf_filename;
    ++report.docs_scanned;
    const fs::path pdf = session_dir / pdf_name;
    // The name comes from an editable file: never let it place a slide-text file outside the
    // folder.
    if (walked.pdf == nullptr) {
      report.failures.push_back(
          fmt::format("{}: pdf_filename is not a plain file name", paths::path_text(pdf)));
      return true;
    }
    // A link or special file in the place of the PDF or of its slide-text file is neither read
    // nor replaced; the report names it.
    const EntryStatus pdf_entry = entry_status(*walked.pdf_status, pdf);
    if (pdf_entry.found == Found::Missing) return true;
    if (pdf_entry.found == Found::Refused) {
      report.failures.push_back(pdf_entry.refusal);
      return true;
    }
    const EntryStatus sidecar = entry_status(*walked.slide_text_status, sidecar_path(pdf));
    if (sidecar.found == Found::File) {
      ++report.sidecars_existing;
      return true;
    }
    if (sidecar.found == Found::Refused) {
      report.failures.push_back(sidecar.refusal);
      return true;
    }
    // Reading such a PDF again would take as long and end the same way.
    if (const std::string* recorded = recorded_past_limits(doc)) {
      report.failures.push_back(fmt::format("{}: {}", paths::path_text(pdf), *recorded));
      return true;
    }
    const std::optional<FileIdentity> file =
        pdf_entry.status ? std::optional(identity_of(*pdf_entry.status)) : std::nullopt;
    if (file) {
      if (auto found = past_limits().find(*file)) {
        report.failures.push_back(fmt::format("{}: {}", paths::path_text(pdf), *found));
        return true;
      }
    }
    auto made = extract_and_write(pdf, doc.id_or_empty(), limits);
    if (made) {
      ++report.sidecars_created;
    } else {
      if (file && !made.error().past_limits.empty()) past_limits().add(*file, made.error().message);
      report.failures.push_back(fmt::format("{}: {}", paths::path_text(pdf), made.error().message));
    }
    return true;
  };
  library_files::walk_documents(library_files::SessionFiles(folder->get()), scan_document, looks);
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const BackfillReport& r) {
  nlohmann::ordered_json j;
  j["sessions_scanned"] = r.sessions_scanned;
  j["docs_scanned"] = r.docs_scanned;
  j["sidecars_created"] = r.sidecars_created;
  j["sidecars_existing"] = r.sidecars_existing;
  j["failures"] = r.failures;
  return j;
}

std::expected<BackfillReport, std::string> backfill_slide_text(const ReadLimits& limits) {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  BackfillReport report;
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) return report;
  // The root may be reached through a link; nothing below it is.
  auto root_folder = marrowby_lib::common::open_base_folder(*root);
  if (!root_folder) return std::unexpected(root_folder.error().message());
  auto courses = library_files::list_subfolders(root_folder->get(), {}, {.visible_only = true});
  if (!courses) return std::unexpected(courses.error().message());
  for (const std::string& course : *courses) {
    const std::string_view course_folder[] = {course};
    auto sessions = library_files::list_subfolders(root_folder->get(), course_folder);
    if (!sessions) return std::unexpected(sessions.error().message());
    for (const std::string& session : *sessions) {
      ++report.sessions_scanned;
      scan_session(*root / course / session, limits, report);
    }
  }
  return report;
}

}  // namespace marrowby_lib::slide_text
