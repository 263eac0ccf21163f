#pragma once
// An error as a chain of messages, outermost first ("opening /x.mp3", "No such file or directory
// ...").
#include <string>
#include <vector>

namespace marrowby_lib::audio::import {

struct ErrorChain {
  std::vector<std::string> messages;

  ErrorChain() = default;
  explicit ErrorChain(std::string outer) { messages.push_back(std::move(outer)); }
  ErrorChain(std::string outer, std::string inner) {
    messages.push_back(std::move(outer));
    messages.push_back(std::move(inner));
  }
  // Every message followed by ": " and the next.
  std::string joined() const {
    std::string out;
    for (const auto& m : messages) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
};

}  // namespace marrowby_lib::audio::import
