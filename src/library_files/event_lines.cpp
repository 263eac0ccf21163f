#include "library_files/event_lines.h"

#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/os_error.h"
#include "kestrow_common/logging.h"
#include "library_files/names.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::library_files {

namespace {

constexpr size_t kReadBufferSize = 8 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_json_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Whether a line may hold `word` as a JSON string from `at`, the backslash or the first letter.
bool may_start_word(std::string_view text, size_t at, std::string_view word) {
  if (text[at] == '\\') return at + 1 < text.size() && text[at + 1] == 'u';
  return at > 0 && text[at - 1] == '"' && text.size() - at > word.size() &&
         text.compare(at, word.size(), word) == 0 && text[at + word.size()] == '"';
}

// The first place at or after `from` where a line may hold `word`, or the text's size. Sixteen
// bytes at a time, each tested for a backslash, or for the word's first letter with its last
// letter where it would end.
size_t next_candidate(std::string_view text, size_t from, std::string_view word) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  const char* data = text.data();
  const size_t last = word.size() - 1;
  const auto first_letter = static_cast<uint8_t>(word.front());
  const auto last_letter = static_cast<uint8_t>(word.back());
  size_t at = from;
  for (; at + sizeof(Bytes) + last <= text.size(); at += sizeof(Bytes)) {
    Bytes here, on;
    std::memcpy(&here, data + at, sizeof here);
    std::memcpy(&on, data + at + last, sizeof on);
    const auto hits = ((here == first_letter) & (on == last_letter)) | (here == '\\');
    uint64_t half[2];
    std::memcpy(half, &hits, sizeof half);
    if ((half[0] | half[1]) == 0) continue;
    for (size_t k = 0; k < sizeof(Bytes); ++k) {
      if (hits[k] != 0 && may_start_word(text, at + k, word)) return at + k;
    }
  }
  for (; at < text.size(); ++at) {
    if ((data[at] == word.front() || data[at] == '\\') && may_start_word(text, at, word)) return at;
  }
  return text.size();
}

}  // namespace

bool is_blank_line(std::string_view line) {
  // A line that starts with an ASCII character other than white space (every line of an event,
  // which starts with its brace) is not blank.
  if (!line.empty()) {
    const auto first = static_cast<unsigned char>(line.front());
    if (first < 0x80 && first != ' ' && (first < 0x09 || first > 0x0D)) return false;
  }
  return is_json_blank(line) || marrowby_json::utf8::trim(line).empty();
}

std::string_view past_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  return bytes;
}

std::string session_label(std::string_view course, std::string_view session) {
  return marrowby_json::utf8::to_valid_utf8(course) + "/" +
         marrowby_json::utf8::to_valid_utf8(session);
}

std::string session_label(const std::filesystem::path& session_folder) {
  std::filesystem::path folder = session_folder;
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  return session_label(folder.parent_path().filename().native(), folder.filename().native());
}

SkippedLines::~SkippedLines() {
  if (count_ == 0) return;
  const std::string more =
      count_ == 1 ? std::string()
                  : fmt::format(", and {} more line{}", count_ - 1, count_ == 2 ? "" : "s");
  KESTROW_LOG_WARN("events", "{}: skipped line {} of {} ({}){}", session_, first_line_, kEventsFile,
                   first_why_, more);
}

void SkippedLines::add(size_t line, std::string_view why) {
  if (count_++ == 0) {
    first_line_ = line;
    first_why_.assign(why);
  }
}

EventLines::EventLines(std::string_view text, SkippedLines* skipped)
    : text_(text), skipped_(skipped) {
  if (text_.starts_with(kByteOrderMark)) at_ = counted_to_ = kByteOrderMark.size();
}

std::string_view EventLines::take_line(size_t start, size_t lf) {
  line_start_ = start;
  std::string_view line;
  if (lf == std::string_view::npos) {
    line = text_.substr(start);
    at_ = text_.size();
  } else {
    line = text_.substr(start, lf - start);
    at_ = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

size_t EventLines::line_number() {
  if (line_start_ > counted_to_) {
    counted_ += static_cast<size_t>(
        std::count(text_.begin() + counted_to_, text_.begin() + line_start_, '\n'));
    counted_to_ = line_start_;
  }
  return counted_ + 1;
}

void EventLines::pass_over(std::string_view why) {
  if (skipped_ != nullptr) skipped_->add(line_number(), why);
}

bool EventLines::keep(std::string_view line) {
  if (marrowby_json::utf8::is_valid_utf8(line)) return true;
  pass_over(kLineNotUtf8);
  return false;
}

std::optional<std::string_view> EventLines::next() {
  while (at_ < text_.size()) {
    const size_t start = at_;
    const std::string_view line = take_line(start, text_.find('\n', start));
    if (!is_blank_line(line) && keep(line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> EventLines::next_that_may_hold(std::string_view word) {
  while (at_ < text_.size()) {
    const size_t candidate = next_candidate(text_, at_, word);
    if (candidate >= text_.size()) {
      at_ = text_.size();
      return std::nullopt;
    }
    // The line around the candidate: from the line feed before it (at or after at_) to the one
    // after it.
    const char* data = text_.data();
    const void* before = ::memrchr(data + at_, '\n', candidate - at_);
    const size_t start = before == nullptr ? at_ : static_cast<const char*>(before) - data + 1;
    const void* after = ::memchr(data + candidate, '\n', text_.size() - candidate);
    const size_t lf = after == nullptr
                          ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(after) - data);
    const std::string_view line = take_line(start, lf);
    if (keep(line)) return line;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> parse_event_lines(std::string_view text, std::string_view session) {
  std::vector<nlohmann::json> events;
  SkippedLines skipped{std::string(session)};
  EventLines lines(text, &skipped);
  while (auto line = lines.next()) {
    if (auto value = marrowby_json::parse(*line)) {
      events.push_back(std::move(*value));
    } else {
      lines.pass_over(kLineNotJson);
    }
  }
  return events;
}

std::expected<void, std::string> read_event_lines(
    int fd, std::string_view session, const std::function<bool(std::string_view)>& take,
    size_t max_line) {
  std::string pending;
  return read_event_lines(fd, session, take, max_line, pending);
}

std::expected<void, std::string> read_event_lines(
    int fd, std::string_view session, const std::function<bool(std::string_view)>& take,
    size_t max_line, std::string& pending) {
  pending.clear();
  SkippedLines skipped{std::string(session)};
  size_t number = 0;  // of the line being finished
  // One finished line (without its line feed); one whose bytes are not UTF-8 is passed over, as a
  // line that does not parse is, so that one bad byte hides no other line of the log.
  const auto finish = [&](std::string_view line) {
    if (++number == 1) line = past_byte_order_mark(line);
    if (is_blank_line(line)) return;
    if (!marrowby_json::utf8::is_valid_utf8(line)) {
      skipped.add(number, kLineNotUtf8);
    } else if (!take(line)) {
      skipped.add(number, kLineNotJson);
    }
  };
  const auto too_long = [&] { skipped.add(++number, kLineTooLong); };

  // `pending`: the start of a line that runs on past the buffer.
  bool dropping = false;  // the line being read is too long: its bytes are read past
  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(marrowby_lib::common::last_os_error_text());
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
      std::string_view line = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      if (dropping || line.size() > max_line - pending.size()) {
        too_long();
        dropping = false;
        pending.clear();
        continue;
      }
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      finish(line);
      pending.clear();
    }
    if (dropping) continue;
    if (chunk.size() > max_line - pending.size()) {
      dropping = true;
      pending.clear();
    } else {
      pending.append(chunk);
    }
  }
  if (dropping) {
    too_long();
  } else if (!pending.empty()) {
    finish(pending);
  }
  return {};
}

}  // namespace marrowby_lib::library_files
