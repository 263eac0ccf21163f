#pragma once
// The files of one session folder, reached without following any link and read only when they are
// regular files: the session record "session.json" and the slide-text files as free JSON, the
// event log as its open file or its whole text. The session folder is given as an open folder, or
// as a course and a session id below the open library root.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/open_below.h"
#include "common/unique_fd.h"
#include "library_files/event_lines.h"

namespace marrowby_lib::library_files {

// Why a JSON file of a session gave no value.
struct JsonFileError {
  enum class Kind { Unreadable, NotJson };
  Kind kind = Kind::Unreadable;
  marrowby_lib::common::LibraryFileError file{};  // Unreadable: why it could not be read
  std::string json_text{};  // NotJson: the JSON reader's text ("expected value at line 1 column 1")

  // Whether the file is not there at all (also when a folder on the way is missing).
  bool missing() const;
  // Unreadable: the file's text ("No such file or directory (os error 2)", "not a regular file",
  // ...); NotJson: the JSON reader's.
  std::string message() const;
};

template <class T>
using JsonFileResult = std::expected<T, JsonFileError>;

class SessionFiles {
 public:
  // The open session folder itself (borrowed).
  explicit SessionFiles(int session_folder);
  // The session folder `course` / `session_id` below the open root (borrowed, like the two names,
  // which must outlive this).
  SessionFiles(int root, std::string_view course, std::string_view session_id);
  // The same below the root folder at `root`, opened here (following a link there, as the root may
  // be one) and held.
  static marrowby_lib::common::LibraryResult<SessionFiles> below_root(
      const std::filesystem::path& root, std::string_view course, std::string_view session_id);

  // A file of the session folder by name: its status (any type but a link), the open regular
  // file, or its whole bytes.
  marrowby_lib::common::LibraryResult<struct stat> status(std::string_view file) const;
  marrowby_lib::common::LibraryResult<marrowby_lib::common::UniqueFd> open(
      std::string_view file) const;
  marrowby_lib::common::LibraryResult<std::string> read(std::string_view file) const;
  // The file parsed as one JSON value (past a byte-order mark).
  JsonFileResult<nlohmann::json> read_json(std::string_view file) const;

  // "session.json" as free JSON.
  JsonFileResult<nlohmann::json> session_record() const;
  // Whether the folder is no session for its record, as the library's listing has it: a
  // "session.json" that is there but is no regular file (a link, a FIFO, a device, a folder). A
  // folder without one, or whose one is not JSON, is not refused here.
  bool record_refused() const;
  // The slide-text file of the PDF `pdf_filename` (a plain file name) as free JSON.
  JsonFileResult<nlohmann::json> slide_text(std::string_view pdf_filename) const;
  // "events.jsonl": its status, the open file, its whole bytes (not checked to be UTF-8: its
  // lines are cut and kept by the rule of event_lines.h).
  marrowby_lib::common::LibraryResult<struct stat> event_log_status() const;
  marrowby_lib::common::LibraryResult<marrowby_lib::common::UniqueFd> open_event_log() const;
  marrowby_lib::common::LibraryResult<std::string> read_event_log() const;

 private:
  // The names from the base to `file`.
  struct Names {
    std::string_view names[3];
    size_t size;
    operator marrowby_lib::common::Names() const { return {names, size}; }
  };
  Names names_of(std::string_view file) const;

  marrowby_lib::common::UniqueFd held_;
  int base_;
  std::string_view course_;
  std::string_view session_;
  bool below_root_;
};

}  // namespace marrowby_lib::library_files
