/*
 * Keeps the scope of the tool call running on each thread and answers questions about cancellation
 * and text limits from it. A CallScope enters itself in `current`, where the free functions look
 * it up. The limit covers only what was added to the scope's own buffer since it began. The rest
 * words the answer given when a list outgrows that limit.
 */
#include "mcp/call_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace marrowby_mcp {

namespace {

thread_local CallScope* current = nullptr;

}  // namespace

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The first test keeps 0 from becoming "0 MiB"; 8388608 gives "8 MiB" and 1536 gives "1,536
  // bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return grouped(bytes) + " bytes";
}

CallScope::CallScope(const std::atomic<bool>* cancelled, TextWriter& out, size_t text_limit,
                     size_t reply_limit)
    : cancelled_(cancelled),
      buffer_(&out.buffer()),
      text_start_(out.buffer().size()),
      text_limit_(text_limit),
      reply_limit_(reply_limit),
      outer_(current) {
  current = this;
}

// Scopes must end on their own thread in reverse order of starting, or `current` would point to a
// destroyed one.
CallScope::~CallScope() { current = outer_; }

bool call_cancelled() {
  return current != nullptr && current->cancelled_ != nullptr &&
         current->cancelled_->load(std::memory_order_relaxed);
}

bool text_over_limit(TextWriter& out) {
  if (current == nullptr || &out.buffer() != current->buffer_) return false;
  return out.buffer().size() - current->text_start_ > current->text_limit_;
}

size_t reply_limit() { return current != nullptr ? current->reply_limit_ : kMaxReplyBytes; }

size_t text_size_limit(TextWriter& out) {
  if (current == nullptr || &out.buffer() != current->buffer_) return SIZE_MAX;
  const size_t start = current->text_start_;
  // Stops at SIZE_MAX instead of wrapping: a start of 100 plus a limit of SIZE_MAX would come out
  // as 99.
  return current->text_limit_ > SIZE_MAX - start ? SIZE_MAX : start + current->text_limit_;
}

BoundedArray::BoundedArray(TextWriter& out) : out_(out), size_limit_(text_size_limit(out)) {
  out_.begin_array();
}

void BoundedArray::end() {
  if (!over_) out_.end_array();
}

void count_in(std::vector<CourseCount>& counts, const std::string& course) {
  if (counts.empty() || counts.back().course != course) {
    // Reached only when the course differs from the last entry; A, B, A gives A 2, B 1.
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const CourseCount& c) { return c.course == course; });
    if (it == counts.end()) {
      counts.push_back({course, 1});
      return;
    }
    ++it->count;
    return;
  }
  ++counts.back().count;
}

std::string grouped(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t k = 0; k < digits.size(); ++k) {
    // 1234567 has 6 digits left at k = 1 and 3 at k = 4, giving 1,234,567.
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string too_large_text(size_t count, std::string_view items, std::string_view narrow,
                           std::vector<CourseCount> by_course) {
  std::string text = fmt::format("There are {} {}, more than one reply can carry ({}). {}",
                                 grouped(count), items, size_text(reply_limit()), narrow);
  if (!by_course.empty()) {
    std::stable_sort(by_course.begin(), by_course.end(),
                     [](const CourseCount& a, const CourseCount& b) { return a.count > b.count; });
    constexpr size_t kShown = 20;
    text += " By course: ";
    for (size_t k = 0; k < by_course.size() && k < kShown; ++k) {
      if (k > 0) text += ", ";
      text += by_course[k].course + " " + grouped(by_course[k].count);
    }
    // With 23 courses, 20 are named and " and 3 more" follows.
    if (by_course.size() > kShown) text += fmt::format(" and {} more", by_course.size() - kShown);
    text += '.';
  }
  return text;
}

}  // namespace marrowby_mcp
