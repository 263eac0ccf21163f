#pragma once
// Work run on a thread of its own beside the caller's, for waits that may overlap (syncs to disk,
// say). When no thread can be started the work runs in the caller instead, when its result is
// asked for: slower, but never an exception where the caller expects a result.
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kestrow_common {

template <class Work>
std::future<std::invoke_result_t<Work&>> run_beside(Work work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace kestrow_common
