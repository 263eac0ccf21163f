#pragma once
// How a full rebuild reports its way through the library: once before the first session
// ("starting", done 0), after each session (its folder name), and at the end ("done"), each time
// with the number of sessions done and the number counted before the work began.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace marrowby_lib::index {

// The name of the page's event that carries the progress.
inline constexpr const char* kProgressEvent = "index-build-progress";

struct BuildProgress {
  uint64_t done = 0;
  std::string label;
  uint64_t total = 0;

  bool operator==(const BuildProgress&) const = default;
};

// The event's payload: {"done", "label", "total"} in that order.
nlohmann::json progress_payload(const BuildProgress& progress);

using ProgressSink = std::function<void(const BuildProgress&)>;

}  // namespace marrowby_lib::index
