#include "library_files/event_lines.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/os_error.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::library_files {

namespace {

constexpr size_t kReadBufferSize = 8 * 1024;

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

std::string_view EventLines::take_line(size_t start, size_t lf) {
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

std::optional<std::string_view> EventLines::next() {
  while (at_ < text_.size()) {
    const size_t start = at_;
    const std::string_view line = take_line(start, text_.find('\n', start));
    if (!is_blank_line(line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> EventLines::next_that_may_hold(std::string_view word) {
  if (at_ >= text_.size()) return std::nullopt;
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
  const size_t lf = after == nullptr ? std::string_view::npos
                                     : static_cast<size_t>(static_cast<const char*>(after) - data);
  return take_line(start, lf);
}

std::vector<nlohmann::json> parse_event_lines(std::string_view text) {
  std::vector<nlohmann::json> events;
  EventLines lines(text);
  while (auto line = lines.next()) {
    if (auto value = marrowby_json::parse(*line)) events.push_back(std::move(*value));
  }
  return events;
}

std::expected<void, std::string> read_event_lines(
    int fd, const std::function<void(std::string_view)>& take) {
  // One finished line (without its line feed); one whose bytes are not UTF-8 is passed over, as a
  // line that does not parse is, so that one bad byte hides no other line of the log.
  const auto finish = [&](std::string_view line) {
    if (marrowby_json::utf8::is_valid_utf8(line) && !is_blank_line(line)) take(line);
  };

  std::string pending;  // the start of a line that runs on past the buffer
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
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      finish(line);
      pending.clear();
      chunk.remove_prefix(lf + 1);
    }
    pending.append(chunk);
  }
  if (!pending.empty()) finish(pending);
  return {};
}

}  // namespace marrowby_lib::library_files
