#include "slide_text/backfill.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/library_files.h"
#include "common/os_error.h"
#include "marrowby_json/json.h"
#include "paths/paths.h"
#include "slide_text/slide_text.h"

namespace marrowby_lib::slide_text {
namespace {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The entries of a folder in the order the file system gives them, with whether each is a folder
// (links not followed). Any listing error is the file system's text.
struct Entry {
  fs::path path;
  bool is_dir;
};

std::expected<std::vector<Entry>, std::string> list_folder(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(marrowby_common::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(marrowby_common::os_error_text(ec.value()));
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(marrowby_common::os_error_text(ec.value()));
    out.push_back(Entry{it->path(), fs::is_directory(st)});
  }
  if (ec) return std::unexpected(marrowby_common::os_error_text(ec.value()));
  return out;
}

using marrowby_common::LibraryFileError;

// What stands at `name` in the open session folder: nothing, a regular file, or something that is
// never read or replaced (a link, a FIFO, a device, a folder).
enum class Found { Missing, File, Refused };

struct EntryStatus {
  Found found;
  std::string refusal;  // Refused only: "<path>: symbolic link not followed", ...
};

EntryStatus entry_status(int folder, const fs::path& path) {
  const std::string name = path.filename().native();
  const std::string_view names[] = {name};
  auto st = marrowby_common::status_below(folder, names);
  if (st) {
    if (S_ISREG(st->st_mode)) return {Found::File, {}};
    return {Found::Refused,
            paths::library_error_text(path, {.kind = LibraryFileError::Kind::NotRegular})};
  }
  // Whatever cannot be looked at counts as missing, as before; only a link is named.
  if (st.error().kind == LibraryFileError::Kind::System) return {Found::Missing, {}};
  return {Found::Refused, paths::library_error_text(path, st.error())};
}

void scan_session(const fs::path& session_dir, BackfillReport& report) {
  // Everything of the session is reached through its folder, never through a link.
  auto folder = paths::open_session_folder(session_dir);
  if (!folder) return;
  const std::string_view meta[] = {"session.json"};
  auto bytes = marrowby_common::read_file_below(folder->get(), meta, SIZE_MAX);
  if (!bytes) return;
  auto session = marrowby_json::parse(*bytes);
  if (!session || !session->is_object()) return;
  auto docs = session->find("documents");
  if (docs == session->end() || !docs->is_array()) return;
  for (const auto& d : *docs) {
    if (!d.is_object()) continue;
    auto id_it = d.find("id");
    const std::string id =
        (id_it != d.end() && id_it->is_string()) ? id_it->get<std::string>() : "";
    auto pdf_it = d.find("pdf_filename");
    if (pdf_it == d.end() || !pdf_it->is_string()) continue;
    const std::string& pdf_name = pdf_it->get_ref<const std::string&>();
    if (pdf_name.empty()) continue;
    ++report.docs_scanned;
    const fs::path pdf = session_dir / pdf_name;
    // The name comes from an editable file: never let it place a slide-text file outside the
    // folder.
    if (!is_plain_file_name(pdf_name)) {
      report.failures.push_back(
          fmt::format("{}: pdf_filename is not a plain file name", paths::path_text(pdf)));
      continue;
    }
    // A link or special file in the place of the PDF or of its slide-text file is neither read
    // nor replaced; the report names it.
    const EntryStatus pdf_entry = entry_status(folder->get(), pdf);
    if (pdf_entry.found == Found::Missing) continue;
    if (pdf_entry.found == Found::Refused) {
      report.failures.push_back(pdf_entry.refusal);
      continue;
    }
    const EntryStatus sidecar = entry_status(folder->get(), sidecar_path(pdf));
    if (sidecar.found == Found::File) {
      ++report.sidecars_existing;
      continue;
    }
    if (sidecar.found == Found::Refused) {
      report.failures.push_back(sidecar.refusal);
      continue;
    }
    auto made = extract_and_write(pdf, id);
    if (made) {
      ++report.sidecars_created;
    } else {
      report.failures.push_back(fmt::format("{}: {}", paths::path_text(pdf), made.error()));
    }
  }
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

std::expected<BackfillReport, std::string> backfill_slide_text() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  BackfillReport report;
  if (!exists_following_links(*root)) return report;
  auto courses = list_folder(*root);
  if (!courses) return std::unexpected(courses.error());
  for (const auto& course : *courses) {
    if (!course.is_dir) continue;
    if (paths::path_text(course.path.filename()).starts_with(".")) continue;
    auto sessions = list_folder(course.path);
    if (!sessions) return std::unexpected(sessions.error());
    for (const auto& session : *sessions) {
      if (!session.is_dir) continue;
      ++report.sessions_scanned;
      scan_session(session.path, report);
    }
  }
  return report;
}

}  // namespace marrowby_lib::slide_text
