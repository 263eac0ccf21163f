// Broken-invariant checks of the engine.
//
// KESTROW_ASSERT(cond, text) throws kestrow::AssertionFailure carrying the exact text when the
// condition does not hold. It is for programming errors only (never for file content) and is caught
// only at thread boundaries (executor jobs, worker threads), where it becomes an error value.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrow {

class AssertionFailure : public std::logic_error {
 public:
  explicit AssertionFailure(const std::string& text) : std::logic_error(text) {}
  std::string text() const { return what(); }
};

}  // namespace kestrow

namespace kestrow_common {

using AssertionFailure = kestrow::AssertionFailure;

[[noreturn]] void assertion_failed(const std::string& text);

}  // namespace kestrow_common

// The text expression is evaluated only when the check fails.
#define KESTROW_ASSERT(cond, text)              \
  do {                                          \
    if (!(cond)) [[unlikely]]                   \
      ::kestrow_common::assertion_failed(text); \
  } while (0)
