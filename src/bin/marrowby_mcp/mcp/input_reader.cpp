#include "mcp/input_reader.h"

#include <cerrno>
#include <ios>
#include <istream>
#include <new>
#include <system_error>
#include <vector>

#include "common/os_error.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/fs.h"
#include "mcp/tool.h"

namespace marrowby_mcp {

namespace {

using Json = nlohmann::json;

std::string read_failure_text(int e) {
  return "Error: failed to read standard input" +
         (e != 0 ? ": " + marrowby_lib::common::os_error_text(e) : std::string());
}

Incoming failed(std::string text) {
  Incoming item;
  item.kind = Incoming::Kind::Failure;
  item.failure = std::move(text);
  return item;
}

constexpr std::string_view kCancelled = "notifications/cancelled";

}  // namespace

struct InputReader::Shared {
  struct Pending {
    Json id;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Incoming> queue;
  size_t queued_bytes = 0;
  bool stop = false;  // the loop is gone: read no further
  std::vector<Pending> pending;  // requests read and not yet finished

  void push(Incoming item) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stop || queue.empty() || queued_bytes < kQueuedBytes; });
    if (stop) return;
    queued_bytes += item.bytes;
    if (item.cancelled) pending.push_back({item.message.at("id"), item.cancelled});
    queue.push_back(std::move(item));
    changed.notify_all();
  }

  void cancel(const Json& request_id) {
    std::lock_guard lock(mutex);
    for (Pending& p : pending) {
      if (p.id == request_id) p.cancelled->store(true, std::memory_order_relaxed);
    }
  }

  bool stopping() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

InputReader::InputReader(std::istream& in, bool leave_running)
    : shared_(std::make_shared<Shared>()), leave_running_(leave_running) {
  thread_ = std::thread(read_loop, shared_, &in);
}

InputReader::~InputReader() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
  }
  if (!leave_running_) {
    thread_.join();
    return;
  }
  // The reader may be waiting in a read that only more input or its end ends; it holds its own
  // share of the queue and touches nothing else but `in`.
  thread_.detach();
}

Incoming InputReader::next() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->queue.empty(); });
  Incoming item = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  shared_->queued_bytes -= item.bytes;
  shared_->changed.notify_all();
  return item;
}

void InputReader::finished(const Incoming& done) {
  if (!done.cancelled) return;
  std::lock_guard lock(shared_->mutex);
  auto& pending = shared_->pending;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->cancelled == done.cancelled) {
      pending.erase(it);
      return;
    }
  }
}

void InputReader::read_loop(std::shared_ptr<Shared> shared, std::istream* in) {
  const auto fail = [&](std::string text) {
    try {
      shared->push(failed(std::move(text)));
    } catch (const std::bad_alloc&) {
      // Not even the failure can be queued: the loop is told with no words.
      shared->push(failed({}));
    }
  };
  try {
    std::string line;
    while (!shared->stopping()) {
      try {
        errno = 0;
        if (!std::getline(*in, line)) {
          shared->push(Incoming{});
          return;
        }
      } catch (const std::ios_base::failure& failure) {
        int e = errno;
        if (failure.code().category() == std::system_category() && failure.code().value() != 0)
          e = failure.code().value();
        return fail(read_failure_text(e));
      }
      // getline drops the line feed; a carriage return before it belongs to the line ending too.
      if (!in->eof() && !line.empty() && line.back() == '\r') line.pop_back();
      if (!marrowby_json::utf8::is_valid_utf8(line)) {
        return fail("Error: " + std::string(fs::kInvalidUtf8Text));
      }
      if (marrowby_json::utf8::trim(line).empty()) continue;
      auto message = marrowby_json::parse(line);
      if (!message) continue;
      const Json* id = member(*message, "id");
      const std::string* method = string_member(*message, "method");
      if (id == nullptr && method != nullptr && *method == kCancelled) {
        if (const Json* params = member(*message, "params")) {
          if (const Json* request = member(*params, "requestId")) shared->cancel(*request);
        }
        marrowby_json::dispose(*message);
        continue;
      }
      Incoming item;
      item.kind = Incoming::Kind::Message;
      item.bytes = line.size();
      if (id != nullptr) item.cancelled = std::make_shared<std::atomic<bool>>(false);
      item.message = std::move(*message);
      shared->push(std::move(item));
      // One long line does not keep its memory while the reader waits for the next.
      if (line.capacity() > (size_t{1} << 20)) std::string().swap(line);
    }
  } catch (const std::bad_alloc&) {
    // What the line held is released by now.
    fail("Error: out of memory while reading or answering a request");
  }
}

}  // namespace marrowby_mcp
