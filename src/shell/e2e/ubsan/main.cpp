// The window tests' sanitizer options, shown on a report of each kind: `ours` makes the report in
// this program's own code (it must stay fatal), `webkit` in a library named as WebKit's (it must
// not end the program).
#include <cstdio>
#include <cstring>

#include "probe.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int r = 0;
  if (std::strcmp(argv[1], "ours") == 0) {
    r = marrowby_ubsan_probe::wrong_member_call();
  } else if (std::strcmp(argv[1], "webkit") == 0) {
    r = marrowby_probe_library_side();
  } else {
    return 2;
  }
  std::printf("went on after the report (%d)\n", r);
  return 0;
}
