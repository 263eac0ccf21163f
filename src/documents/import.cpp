#include "documents/import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kestrow_common/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "documents/conversion.h"
#include "library_files/names.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"
#include "slide_text/slide_text.h"

namespace marrowby_lib::documents {
namespace {

using marrowby_lib::common::UniqueFd;

namespace fs = std::filesystem;
namespace utf8 = marrowby_json::utf8;
using marrowby_lib::common::os_error_text;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Stem of a file name: without its last extension; a name whose only '.' is its first character has
// none.
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Whether `name` is taken in the session folder, by anything at all (a link too).
bool name_taken(int session, const std::string& name) {
  struct stat st {};
  return ::fstatat(session, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The files an import of `name` (of kind `kind`) may create in the session folder.
std::vector<std::string> derived_names(const std::string& name, const std::string& stem,
                                       DocumentKind kind) {
  std::vector<std::string> names = {name};
  if (is_office_kind(kind)) {
    names.push_back(stem + ".pdf");
    names.push_back(library_files::slide_text_name(stem + ".pdf"));
  } else if (kind == DocumentKind::Pdf) {
    names.push_back(library_files::slide_text_name(name));
    names.push_back(stem + ".flat.pdf");
    names.push_back(library_files::slide_text_name(stem + ".flat.pdf"));
  }
  return names;
}

struct CopyTarget {
  std::string name;
  std::string stem;
};

// Opens the input for copying; a folder, FIFO or device fails here without blocking.
std::expected<UniqueFd, std::string> open_input(const std::string& input) {
  UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(marrowby_lib::common::last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(marrowby_lib::common::last_os_error_text());
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    return std::unexpected(std::string("the source is not a regular file"));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<void, std::string> copy_bytes(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(marrowby_lib::common::last_os_error_text());
    if (n == 0) return {};
    if (auto written = marrowby_lib::common::write_all(to, {buf, static_cast<size_t>(n)});
        !written) {
      return std::unexpected(marrowby_lib::common::os_error_text(written.error()));
    }
  }
}

// Copies the input into the session folder under the first free name whose derived files are free
// too. The copy is created exclusively, so an existing file is never replaced.
std::expected<CopyTarget, std::string> copy_into_session(int session, const std::string& input,
                                                         const std::string& name,
                                                         const std::string& stem, DocumentKind kind,
                                                         const ImportSetup& setup) {
  auto in = open_input(input);
  if (!in) return std::unexpected(in.error());
  const std::string ext = name.substr(stem.size());  // "" or ".pptx"
  for (unsigned k = 0;; ++k) {
    if (k > 9999)
      return std::unexpected(std::string("no free file name left in the session folder"));
    CopyTarget t;
    t.stem = k == 0 ? stem : fmt::format("{} ({})", stem, k);
    t.name = k == 0 ? name : t.stem + ext;
    bool free = true;
    for (const auto& n : derived_names(t.name, t.stem, kind)) {
      if (is_reserved_session_file_name(n) || name_taken(session, n)) {
        free = false;
        break;
      }
    }
    if (!free) continue;
    if (setup.before_creating) {
      auto names = derived_names(t.name, t.stem, kind);
      // The converter's lock file beside the document it has open.
      if (is_office_kind(kind)) names.push_back(".~lock." + t.name + "#");
      if (auto told = setup.before_creating(names); !told) return std::unexpected(told.error());
    }
    UniqueFd out(::openat(session, t.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
      if (errno == EEXIST) continue;  // appeared meanwhile: try the next name
      return std::unexpected(marrowby_lib::common::last_os_error_text());
    }
    auto copied = copy_bytes(in->get(), out.get());
    if (copied && ::close(out.release()) != 0)
      copied = std::unexpected(marrowby_lib::common::last_os_error_text());
    if (!copied) {
      out.reset();
      ::unlinkat(session, t.name.c_str(), 0);  // a partial copy belongs to nobody
      return std::unexpected(copied.error());
    }
    return t;
  }
}

// The session folder, reached without following links below the library root: documents are never
// copied through a linked course or session folder.
std::expected<UniqueFd, std::string> open_session_folder(const fs::path& session_dir) {
  auto fd = paths::open_library_folder(session_dir);
  if (!fd) return std::unexpected(paths::library_error_text(session_dir, fd.error()));
  return std::move(*fd);
}

}  // namespace

bool is_reserved_session_file_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kOwn = {library_files::kSessionFile,
                                                           library_files::kEventsFile,
                                                           "audio.wav",
                                                           "audio.import.tmp.wav",
                                                           "export.md",
                                                           "export.json",
                                                           library_files::kAudioImportJournal,
                                                           library_files::kStagingRecordFile};
  const std::string lower = ascii_lower(name);
  for (auto own : kOwn) {
    if (lower == own) return true;
  }
  // Earlier recordings are archived as "audio_<local time>[_<n>].wav".
  if (!lower.starts_with("audio_") || !lower.ends_with(".wav")) return false;
  const std::string_view middle = std::string_view(lower).substr(6, lower.size() - 10);
  return middle.find_first_not_of("0123456789_") == std::string_view::npos;
}

DocumentKind kind_from_file_name(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return DocumentKind::Unknown;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!utf8::is_valid_utf8(ext)) return DocumentKind::Unknown;
  const std::string lower = ascii_lower(ext);
  if (lower == "pdf") return DocumentKind::Pdf;
  if (lower == "pptx") return DocumentKind::Pptx;
  if (lower == "ppt") return DocumentKind::Ppt;
  if (lower == "odp") return DocumentKind::Odp;
  if (lower == "key") return DocumentKind::Key;
  return DocumentKind::Unknown;
}

std::expected<void, slide_text::ReadFailure> extract_sidecar_for(
    const fs::path& pdf, std::string_view doc_id, const slide_text::ReadLimits& limits) {
  auto done = slide_text::extract_and_write(pdf, doc_id, limits);
  if (!done) {
    KESTROW_LOG_WARN("documents", "sidecar extraction failed: {}", done.error().message);
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

namespace {

// The name of an input: its last component, where "." components stand for nothing ("inputs" for
// ".../inputs/" and ".../inputs/."); none for the root, "." and a path ending in "..".
std::optional<std::string> input_name(const std::string& input) {
  std::string_view trimmed = input;
  for (;;) {
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!trimmed.ends_with("/.")) break;
    trimmed.remove_suffix(1);
  }
  const fs::path last = fs::path(std::string(trimmed)).filename();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last.native();
}

ImportSetup setup_of(const FlattenerSetup& flattener, std::vector<std::string>* created) {
  ImportSetup setup;
  setup.flattener = flattener;
  setup.created = created;
  return setup;
}

// import_document with the session folder already opened (`session`, or the reason it could not
// be).
Document import_into(const fs::path& session_dir,
                     const std::expected<UniqueFd, std::string>& session, const std::string& input,
                     std::string id, const ImportSetup& setup) {
  auto made = [&setup](const std::string& name) {
    if (setup.created != nullptr) setup.created->push_back(name);
  };
  Document doc;
  auto sidecar_for = [&](const std::string& pdf_name, const std::string& doc_id) {
    auto done = extract_sidecar_for(session_dir / pdf_name, doc_id, setup.reading);
    if (done) {
      made(library_files::slide_text_name(pdf_name));
    } else if (!done.error().past_limits.empty()) {
      // Kept in the record, beside a notice it already has.
      doc.error = doc.error ? fmt::format("{}; {}", *doc.error, done.error().past_limits)
                            : done.error().past_limits;
    }
  };
  doc.id = std::move(id);

  // A NUL ends the path for the system, so a path holding one names no file of its own.
  struct stat st {};
  if (input.find('\0') != std::string::npos || ::stat(input.c_str(), &st) != 0) {
    doc.title = input;
    doc.original_filename = input;
    doc.kind = DocumentKind::Unknown;
    doc.error = fmt::format("file not found: {}", input);
    return doc;
  }

  const std::optional<std::string> raw_name = input_name(input);
  const std::string name = raw_name ? utf8::to_valid_utf8(*raw_name) : doc.id;
  const std::string stem = raw_name ? utf8::to_valid_utf8(stem_of(*raw_name)) : doc.id;
  const DocumentKind kind = raw_name ? kind_from_file_name(*raw_name) : DocumentKind::Unknown;

  doc.title = stem;
  doc.kind = kind;
  // The copy is named by the repaired text, so that the record names the file it made.
  const std::string copy_stem(stem_of(name));
  auto copy = session ? copy_into_session(session->get(), input, name, copy_stem, kind, setup)
                      : std::unexpected(session.error());
  if (!copy) {
    doc.original_filename = name;
    doc.error = fmt::format("could not copy file into session: {}", copy.error());
    return doc;
  }
  doc.original_filename = copy->name;
  made(copy->name);
  const fs::path copy_path = session_dir / copy->name;

  if (kind == DocumentKind::Unknown) {
    doc.error = "unsupported file type";
    return doc;
  }

  if (is_office_kind(kind)) {
    const std::string target_name = copy->stem + ".pdf";
    const fs::path target = session_dir / target_name;
    auto converted = convert_to_pdf(copy_path, target);
    if (!converted) {
      doc.error = converted.error();
      return doc;
    }
    made(target_name);
    doc.pdf_filename = target_name;
    doc.viewable = true;
    sidecar_for(target_name, doc.id);
    return doc;
  }

  // A PDF: shown as it is, unless it is an XFA form that the flattener can turn into a plain one.
  doc.pdf_filename = copy->name;
  doc.viewable = true;
  if (is_xfa_pdf(copy_path)) {
    const std::string flat_name = copy->stem + ".flat.pdf";
    auto flattened = flatten_xfa_pdf(copy_path, session_dir / flat_name, setup.flattener);
    if (flattened) {
      made(flat_name);
      doc.pdf_filename = flat_name;
      doc.error = fmt::format("XFA flattened via {}", *flattened);
    } else {
      doc.error = fmt::format("XFA detected; could not flatten ({})", flattened.error());
    }
  }
  sidecar_for(doc.pdf_filename, doc.id);
  return doc;
}

}  // namespace

std::vector<Document> import_paths(const fs::path& session_dir,
                                   const std::vector<std::string>& inputs, uint64_t first_id,
                                   const ImportSetup& setup) {
  std::vector<Document> docs;
  if (inputs.empty()) return docs;
  docs.reserve(inputs.size());
  const auto session = open_session_folder(session_dir);
  for (size_t i = 0; i < inputs.size(); ++i) {
    docs.push_back(
        import_into(session_dir, session, inputs[i], fmt::format("doc_{}", first_id + i), setup));
  }
  return docs;
}

std::vector<Document> import_paths(const fs::path& session_dir,
                                   const std::vector<std::string>& inputs, uint64_t first_id,
                                   const FlattenerSetup& flattener,
                                   std::vector<std::string>* created) {
  return import_paths(session_dir, inputs, first_id, setup_of(flattener, created));
}

Document import_document(const fs::path& session_dir, const std::string& input, std::string id,
                         const FlattenerSetup& flattener, std::vector<std::string>* created) {
  return import_into(session_dir, open_session_folder(session_dir), input, std::move(id),
                     setup_of(flattener, created));
}

}  // namespace marrowby_lib::documents
