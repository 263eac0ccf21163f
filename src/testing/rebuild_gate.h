#pragma once
// A hold on an index rebuild for the window tests: where `fifo` is a FIFO, the first pass waits
// until a writer opens it and then closes it (or ends). Anything but a FIFO there (nothing, a
// file, a link) holds nothing; nothing of the library is read or written through it.
#include <filesystem>

namespace marrowby_lib::testing {

// One per rebuild, passed at each of its progress reports.
class RebuildGate {
 public:
  explicit RebuildGate(std::filesystem::path fifo);
  // Waits at the gate the first time it is called, if a gate is set up; later calls return at once.
  void pass();

 private:
  std::filesystem::path fifo_;
  bool passed_ = false;
};

}  // namespace marrowby_lib::testing
