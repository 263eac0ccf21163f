#pragma once
// A hold on the index rebuild for the window's end-to-end test: where the environment variable
// MARROWBY_TEST_REBUILD_GATE names a FIFO, a rebuild stops at its first progress report until a
// writer opens the FIFO and then closes it (or ends). Unset, or naming anything but a FIFO, it
// does nothing; nothing of the library is read or written through it.
namespace marrowby_lib::commands {

// One per rebuild, passed at each of its progress reports.
class RebuildGate {
 public:
  RebuildGate();
  // Waits at the gate the first time it is called, if a gate is set up; later calls return at once.
  void pass();

 private:
  bool passed_ = false;
};

}  // namespace marrowby_lib::commands
