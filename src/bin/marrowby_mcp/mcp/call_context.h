#pragma once
// What the message loop tells the tool call running on its thread: whether the assistant cancelled
// the request, and how much text the reply can carry. A tool that walks the library asks
// `call_cancelled()` between sessions and stops; a tool whose text can grow large stops writing once
// `text_over_limit` says so and answers with a text that tells how to narrow the call instead.
//
// Outside a scope nothing is cancelled and no limit applies.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace marrowby_mcp {

// The most a reply line may take. The official MCP client drops the connection for a message over
// 10 MiB (10,485,760 bytes); this leaves room for what a client reads along with one reply.
inline constexpr size_t kMaxReplyBytes = size_t{8} << 20;

class CallScope {
 public:
  // For the call whose text starts where `out`'s buffer ends now and may run up to `text_limit`
  // bytes there, in a reply of at most `reply_limit` bytes (the figure the texts name);
  // `cancelled` (may be null) turns true once the request is cancelled.
  CallScope(const std::atomic<bool>* cancelled, TextWriter& out, size_t text_limit,
            size_t reply_limit = kMaxReplyBytes);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  friend bool call_cancelled();
  friend bool text_over_limit(TextWriter& out);
  friend size_t text_size_limit(TextWriter& out);
  friend size_t reply_limit();
  const std::atomic<bool>* cancelled_;
  const std::string* buffer_;
  size_t text_start_;
  size_t text_limit_;
  size_t reply_limit_;
  CallScope* outer_;
};

// True once the running call's request was cancelled.
bool call_cancelled();

// True when the text written into `out` since the running call began is longer than its limit.
bool text_over_limit(TextWriter& out);
// The size of `out`'s buffer past which text_over_limit(out) holds (SIZE_MAX: none), while the
// running call lasts.
size_t text_size_limit(TextWriter& out);

// The longest reply the running call may give.
size_t reply_limit();

// Items of a JSON array written while the text stays within the call's limit, and counted all the
// same: once the limit is passed, nothing more is written and `over()` is true (the array is then
// left open: the tool answers with too_large_text instead).
class BoundedArray {
 public:
  explicit BoundedArray(TextWriter& out);
  // Counts one item and writes it with `write(out)` unless the limit was passed already.
  template <class Write>
  void add(Write&& write) {
    ++count_;
    if (over_) return;
    write(out_);
    over_ = out_.buffer().size() > size_limit_;
  }
  // The same for an item that `write(out)` may turn out not to be: it returns whether it wrote
  // one. Once over the limit, `counts(...)` says whether there is one, without writing.
  template <class Write, class Counts>
  void add_if(Write&& write, Counts&& counts) {
    if (over_) {
      if (counts()) ++count_;
      return;
    }
    if (!write(out_)) return;
    ++count_;
    over_ = out_.buffer().size() > size_limit_;
  }
  bool over() const { return over_; }
  size_t count() const { return count_; }
  // Closes the array (when not over).
  void end();

 private:
  TextWriter& out_;
  size_t size_limit_;  // text_size_limit(out_), asked once
  size_t count_ = 0;
  bool over_ = false;
};

// The count of items of one course, for the narrowing text.
struct CourseCount {
  std::string course;
  size_t count = 0;
};

// Adds one item of `course` to counts kept in walk order.
void count_in(std::vector<CourseCount>& counts, const std::string& course);

// "There are 32,000 highlights and notes, more than one reply can carry (8 MiB). <narrow>"
// and, with counts, " By course: Physics 20,000, Algebra 12,000." (the twenty largest, largest
// first, in walk order among equals).
std::string too_large_text(size_t count, std::string_view items, std::string_view narrow,
                           std::vector<CourseCount> by_course = {});

// A whole number with a comma between groups of three digits.
std::string grouped(size_t n);

// "8 MiB" for a whole number of mebibytes, else "1,024 bytes".
std::string size_text(size_t bytes);

}  // namespace marrowby_mcp
