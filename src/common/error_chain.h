#pragma once
// An error as a chain of messages, outermost first ("opening audio.wav", "No such file or
// directory (os error 2)"). Events and log lines show the outermost message, replies the whole chain.
#include <string>
#include <utility>
#include <vector>

namespace marrowby_lib::common {

struct ErrorChain {
  std::vector<std::string> messages;

  ErrorChain() = default;
  explicit ErrorChain(std::string outer) { messages.push_back(std::move(outer)); }
  ErrorChain(std::string outer, std::string inner) {
    messages.push_back(std::move(outer));
    messages.push_back(std::move(inner));
  }
  // Wraps this chain in a new outermost message.
  ErrorChain context(std::string outer) && {
    messages.insert(messages.begin(), std::move(outer));
    return std::move(*this);
  }
  const std::string& outermost() const {
    static const std::string empty;
    return messages.empty() ? empty : messages.front();
  }
  std::string joined() const {
    std::string out;
    for (const auto& m : messages) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
};

}  // namespace marrowby_lib::common
