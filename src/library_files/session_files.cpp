/*
 * Gives access to the files of one session through a base descriptor and the names leading down
 * from it. Each access by file name passes through names_of, which adds the course and session id
 * when the base is a library root. The JSON readers build on read and then parse, folding both
 * ways of failing into one JsonFileError. The remaining methods only choose the file name. Unless
 * below_root made the object, the caller must keep the base descriptor open.
 */
#include "library_files/session_files.h"

#include <cerrno>
#include <cstdint>

#include "library_files/event_lines.h"
#include "library_files/names.h"
#include "marrowby_json/json.h"

namespace marrowby_lib::library_files {

namespace files = marrowby_lib::common;

namespace {

// Files of a session are read whole, whatever their size: only regular files are read, so every
// read ends.
constexpr size_t kNoCap = SIZE_MAX;

}  // namespace

bool JsonFileError::missing() const {
  // The kind is tested first because a NotJson error leaves `file` at its default. Other system
  // errors, such as a denied permission, do not count as missing.
  return kind == Kind::Unreadable && file.kind == files::LibraryFileError::Kind::System &&
         file.os_errno == ENOENT;
}

std::string JsonFileError::message() const {
  return kind == Kind::NotJson ? json_text : file.message();
}

SessionFiles::SessionFiles(int session_folder) : base_(session_folder), below_root_(false) {}

SessionFiles::SessionFiles(int root, std::string_view course, std::string_view session_id)
    : base_(root), course_(course), session_(session_id), below_root_(true) {}

files::LibraryResult<SessionFiles> SessionFiles::below_root(const std::filesystem::path& root,
                                                            std::string_view course,
                                                            std::string_view session_id) {
  auto folder = files::open_base_folder(root);
  if (!folder) return std::unexpected(folder.error());
  SessionFiles session(folder->get(), course, session_id);
  // The constructor stored only the descriptor's number, so ownership has to move into held_;
  // otherwise the folder would be closed on return and base_ would name a closed descriptor.
  session.held_ = std::move(*folder);
  return session;
}

SessionFiles::Names SessionFiles::names_of(std::string_view file) const {
  // Outermost name first: course "Physics", session "s1" and "session.json" give three names,
  // while an open session folder needs just the file.
  if (below_root_) return Names{{course_, session_, file}, 3};
  return Names{{file}, 1};
}

files::LibraryResult<struct stat> SessionFiles::status(std::string_view file) const {
  return files::status_below(base_, names_of(file));
}

files::LibraryResult<files::UniqueFd> SessionFiles::open(std::string_view file) const {
  return files::open_file_below(base_, names_of(file));
}

files::LibraryResult<std::string> SessionFiles::read(std::string_view file) const {
  return files::read_file_below(base_, names_of(file), kNoCap);
}

JsonFileResult<nlohmann::json> SessionFiles::read_json(std::string_view file) const {
  auto bytes = read(file);
  if (!bytes) return std::unexpected(JsonFileError{.file = bytes.error()});
  auto value = marrowby_json::parse(past_byte_order_mark(*bytes));
  if (!value) {
    // Sets the kind explicitly, since the default is Unreadable and message() would then take its
    // text from `file`.
    return std::unexpected(JsonFileError{.kind = JsonFileError::Kind::NotJson,
                                         .json_text = value.error().to_string()});
  }
  return std::move(*value);
}

JsonFileResult<nlohmann::json> SessionFiles::session_record() const {
  return read_json(kSessionFile);
}

bool SessionFiles::record_refused() const {
  auto st = status(kSessionFile);
  // A link arrives as an error and not as a mode, so it is recognised here; any other failure, a
  // missing file included, is not a refusal.
  if (!st) return st.error().kind == files::LibraryFileError::Kind::Link;
  return !S_ISREG(st->st_mode);
}

JsonFileResult<nlohmann::json> SessionFiles::slide_text(std::string_view pdf_filename) const {
  return read_json(slide_text_name(pdf_filename));
}

files::LibraryResult<struct stat> SessionFiles::event_log_status() const {
  return status(kEventsFile);
}

files::LibraryResult<files::UniqueFd> SessionFiles::open_event_log() const {
  return open(kEventsFile);
}

files::LibraryResult<std::string> SessionFiles::read_event_log() const { return read(kEventsFile); }

}  // namespace marrowby_lib::library_files
