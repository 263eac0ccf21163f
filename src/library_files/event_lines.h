#pragma once
// The lines of an event log ("events.jsonl"), cut and kept by the one rule every reader of a log
// follows (the window, the export, the index's walk, the marker lists and the assistant server's
// tools):
// - a UTF-8 byte-order mark at the very start of the log is read past;
// - a line ends at a line feed, a carriage return just before it is dropped, and a last line
//   without a line feed counts;
// - lines that hold only white space are passed over unsaid;
// - a line that is not valid UTF-8 (a character cut short by a crash while it was appended) is
//   passed over, and so is one that does not parse where the reader parses its lines: each hides
//   only itself, every other line is kept;
// - the lines passed over in one reading of a log are told on standard error in one line of the
//   tag "[events]" that names the session and the first such line (SkippedLines).
// What a line holds is the caller's business (parsed as one JSON value, or handed on unparsed);
// nothing here copies a line that lies whole in the text it was handed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::library_files {

// The text of a file that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Why a line was passed over.
inline constexpr std::string_view kLineNotUtf8 = "not UTF-8";
inline constexpr std::string_view kLineNotJson = "not one JSON value";
inline constexpr std::string_view kLineTooLong = "too long";

// True when a line holds nothing but white space (Unicode's White_Space, JSON's four among them).
bool is_blank_line(std::string_view line);

// The bytes of a file past a UTF-8 byte-order mark at its start (which some editors write), or all
// of them.
std::string_view past_byte_order_mark(std::string_view bytes);

// The session a log belongs to as its diagnostic line names it: "<course>/<session>" (bytes that
// are not UTF-8 shown as U+FFFD).
std::string session_label(std::string_view course, std::string_view session);
// The same from the session folder's path (its last two names).
std::string session_label(const std::filesystem::path& session_folder);

// The lines passed over in one reading of one log. When it ends (is destroyed), one diagnostic
// line says which, if any were: "Physics/Physics_2025-03-03_090000: skipped line 7 of
// events.jsonl (not UTF-8), and 2 more lines" at the warning level of the tag "events".
class SkippedLines {
 public:
  explicit SkippedLines(std::string session) : session_(std::move(session)) {}
  ~SkippedLines();
  SkippedLines(const SkippedLines&) = delete;
  SkippedLines& operator=(const SkippedLines&) = delete;

  // Line `line` (from 1, counting every line of the log) was passed over for `why`.
  void add(size_t line, std::string_view why);
  size_t count() const { return count_; }

 private:
  std::string session_;
  size_t count_ = 0;
  size_t first_line_ = 0;
  std::string first_why_;
};

// The lines of a log's whole text, each handed out once, in order, as a view into the text.
class EventLines {
 public:
  // `skipped`, when given, hears of each line passed over (it must outlive this).
  explicit EventLines(std::string_view text, SkippedLines* skipped = nullptr);

  // The next line that is not blank and is UTF-8; none at the end of the text.
  std::optional<std::string_view> next();

  // The next line that may hold the JSON string `word` (a kind such as "marker"): written as its
  // letters between quotes, or with a "\u" escape anywhere in the line, for without an escape a
  // JSON string reads as `word` only when it is written so. The lines before it are passed over
  // unread (and so untold), sixteen bytes at a time. `word` has at least two bytes and no quote or
  // backslash; the lines handed out are never blank and are UTF-8.
  std::optional<std::string_view> next_that_may_hold(std::string_view word);

  // Tells `skipped` that the line handed out last was passed over by the caller, for `why` (it
  // did not parse: kLineNotJson).
  void pass_over(std::string_view why);

  // The number of the line handed out last (from 1, counting every line of the text).
  size_t line_number();

  // The text from where the next line starts, for a caller that reads a line of it itself (up to
  // and with its line feed) and then passes over it by skip(bytes).
  std::string_view rest() const { return text_.substr(at_); }
  void skip(size_t bytes) { at_ += bytes < text_.size() - at_ ? bytes : text_.size() - at_; }

 private:
  // The line from `start`, ending at the line feed at `lf` (npos: the end of the text).
  std::string_view take_line(size_t start, size_t lf);
  // Whether the line just taken may be handed out; tells `skipped` of one that is not UTF-8.
  bool keep(std::string_view line);

  std::string_view text_;
  SkippedLines* skipped_;
  size_t at_ = 0;          // where the next line starts
  size_t line_start_ = 0;  // where the line handed out last starts
  size_t counted_to_ = 0;  // line feeds before here are counted in counted_
  size_t counted_ = 0;
};

// The JSON values of a log's lines in file order, by the rule above; the lines passed over are
// told as those of `session` (session_label).
std::vector<nlohmann::json> parse_event_lines(std::string_view text, std::string_view session);

// Reads an open log from its offset (its start) to its end through an 8 KiB buffer and hands each
// line that is not blank and is valid UTF-8 to `take` as soon as it is cut, a byte-order mark at
// the start read past; `take` answers whether it kept the line (false: it did not parse). The
// lines passed over are told as those of `session`. A line that lies whole in one buffer is
// handed over as a view into it. A line of more than `max_line` bytes before its line feed is
// passed over (kLineTooLong) as soon as that many are read, and the rest of it is read past
// without being kept: what is held for one log stays within `max_line` and the buffer, whatever
// the log holds. Error: the system's text when a read fails.
std::expected<void, std::string> read_event_lines(
    int fd, std::string_view session, const std::function<bool(std::string_view)>& take,
    size_t max_line = SIZE_MAX);
// The same, with the bytes of a line that runs on past the buffer kept in `pending`, whose room
// is kept for the next read: a log read more than once in turn costs no more than one read.
std::expected<void, std::string> read_event_lines(
    int fd, std::string_view session, const std::function<bool(std::string_view)>& take,
    size_t max_line, std::string& pending);

}  // namespace marrowby_lib::library_files
