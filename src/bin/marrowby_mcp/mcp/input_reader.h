#pragma once
// The message loop's input, read on a thread of its own: lines are read, checked and parsed as they
// arrive and queued in order, so that the loop, busy with one request, still learns at once of a
// "notifications/cancelled" for it (or for one waiting in the queue). Lines that give no message
// (blank, not one JSON value) and the cancellations themselves are not queued; every other
// message is, notifications included, since "exit" ends the loop in its turn.
//
// A cancellation counts for a request that has been read and not yet answered (the loop says when
// it is done with one); one for any other id is ignored. The queue holds at most kQueuedBytes of
// request lines (and always one message), after which reading waits for the loop.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace marrowby_mcp {

struct Incoming {
  enum class Kind { Message, End, Failure };
  Kind kind = Kind::End;
  nlohmann::json message;  // Message: the parsed line
  // Message that is a request: set once the request is cancelled.
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::string failure;  // Failure: the whole "Error: ..." line for standard error, without its line feed
  size_t bytes = 0;     // the line's length
};

class InputReader {
 public:
  static constexpr size_t kQueuedBytes = size_t{64} << 20;

  // Starts reading `in` (set to throw on badbit). With `leave_running`, the destructor leaves a
  // reader that is still waiting for input to itself (the process is about to end and `in` lives
  // as long), otherwise it waits for the reader to stop at its next line.
  InputReader(std::istream& in, bool leave_running);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // The next message, or the end of input, or the failure that ended reading. After End or Failure
  // nothing more comes.
  Incoming next();

  // The loop is done with the request `done` came with (answered or dropped).
  void finished(const Incoming& done);

 private:
  struct Shared;
  static void read_loop(std::shared_ptr<Shared> shared, std::istream* in);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool leave_running_;
};

}  // namespace marrowby_mcp
