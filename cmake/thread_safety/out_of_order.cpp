// Refused under -Wthread-safety-beta: a take's timeline taken before its writer slot, against the
// order their mutexes declare.
#include "audio/recorder/capture_stream.h"

void out_of_order(marrowby_lib::audio::recorder::WriterSlot& slot,
                  marrowby_lib::audio::recorder::Timeline& timeline) {
  marrowby_lib::state::MutexLock first(timeline.mutex);
  marrowby_lib::state::MutexLock second(slot.mutex);
}
