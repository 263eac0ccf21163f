// The window tests' sanitizer options, shown on a report of each kind: `ours` makes the report in
// this program's own code (it must stay fatal), `webkit` in a library named as WebKit's (it must
// not end the program), and `engine` in the program's own copy of the shared pointer's release,
// called by a library built as WebKit's script engine is (it must not end the program either).
#include <cstdio>
#include <cstring>
#include <memory>

#include "probe.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int r = 0;
  if (std::strcmp(argv[1], "ours") == 0) {
    r = marrowby_ubsan_probe::wrong_member_call();
  } else if (std::strcmp(argv[1], "webkit") == 0) {
    r = marrowby_probe_library_side();
  } else if (std::strcmp(argv[1], "engine") == 0) {
    // The program uses the same release path itself, so that its copy is there to be bound.
    auto own = std::make_shared<int>(3);
    std::weak_ptr<int> seen = own;
    own.reset();
    r = marrowby_probe_engine_side() + (seen.expired() ? 0 : 100);
  } else {
    return 2;
  }
  std::printf("went on after the report (%d)\n", r);
  return 0;
}
