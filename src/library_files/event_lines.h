#pragma once
// The lines of an event log ("events.jsonl"), cut by the one set of rules every reader of a log
// follows: a line ends at a line feed, a carriage return just before it is dropped, a last line
// without a line feed counts, and lines that hold only white space are passed over. What a line
// holds is the caller's business (parsed as one JSON value, or skipped unparsed); nothing here
// copies a line that lies whole in the text it was handed.
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::library_files {

// The text of a log (or of one of its lines) that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// True when a line holds nothing but white space (Unicode's White_Space, JSON's four among them).
bool is_blank_line(std::string_view line);

// The lines of a log's whole text, each handed out once, in order, as a view into the text.
class EventLines {
 public:
  explicit EventLines(std::string_view text) : text_(text) {}

  // The next line that is not blank; none at the end of the text.
  std::optional<std::string_view> next();

  // The next line that may hold the JSON string `word` (a kind such as "marker"): written as its
  // letters between quotes, or with a "\u" escape anywhere in the line, for without an escape a
  // JSON string reads as `word` only when it is written so. The lines before it are passed over
  // unread, sixteen bytes at a time. `word` has at least two bytes and no quote or backslash; the
  // lines handed out are never blank.
  std::optional<std::string_view> next_that_may_hold(std::string_view word);

  // The text from where the next line starts, for a caller that reads a line of it itself (up to
  // and with its line feed) and then passes over it by skip(bytes).
  std::string_view rest() const { return text_.substr(at_); }
  void skip(size_t bytes) { at_ += bytes < text_.size() - at_ ? bytes : text_.size() - at_; }

 private:
  // The line from `start`, ending at the line feed at `lf` (npos: the end of the text).
  std::string_view take_line(size_t start, size_t lf);

  std::string_view text_;
  size_t at_ = 0;  // where the next line starts
};

// The JSON values of a log's lines in file order; a line that does not parse as one JSON value is
// skipped. The text is taken as it is: a caller that needs UTF-8 checks it first.
std::vector<nlohmann::json> parse_event_lines(std::string_view text);

// Reads an open log from its offset to its end through an 8 KiB buffer and hands each line that is
// not blank and is valid UTF-8 to `take`, as soon as it is cut; a line that is not UTF-8 is passed
// over. A line that lies whole in one buffer is handed over as a view into it. Error: the system's
// text when a read fails.
std::expected<void, std::string> read_event_lines(
    int fd, const std::function<void(std::string_view)>& take);

}  // namespace marrowby_lib::library_files
