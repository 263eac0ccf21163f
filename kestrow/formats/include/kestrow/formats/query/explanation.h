// Explanation: one node of a score explanation tree: a description, the value it explains, and
// optionally child explanations and context texts. A plain value: copies are deep.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrow::formats::query {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : description_(std::move(description)), value_(value) {}

  const std::string& description() const { return description_; }
  float value() const { return value_; }
  // Absent until the first child or text is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  void add_detail(Explanation child) {
    if (!details_) details_.emplace();
    details_->push_back(std::move(child));
  }
  void add_const(std::string name, float value) { add_detail(Explanation(std::move(name), value)); }
  void add_context(std::string text) {
    if (!context_) context_.emplace();
    context_->push_back(std::move(text));
  }

 private:
  std::string description_;
  float value_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace kestrow::formats::query
