// Built as a library whose file name is that of a WebKit library, so that its report is seen as
// one from inside WebKit.
#include "probe.h"

extern "C" int marrowby_probe_library_side() { return marrowby_ubsan_probe::wrong_member_call(); }
