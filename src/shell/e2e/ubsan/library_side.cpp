// Built as a library whose file name is that of a WebKit library, so that its report is seen as
// one from inside WebKit.
#include "probe.h"

namespace marrowby_ubsan_probe {
int library_call() {
  Sound sound;
  volatile Shape* shape = reinterpret_cast<Shape*>(&sound);
  return const_cast<Shape*>(shape)->corners();
}
}  // namespace marrowby_ubsan_probe

extern "C" int marrowby_probe_library_side() { return marrowby_ubsan_probe::library_call(); }
