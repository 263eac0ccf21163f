// Compiles clean under -Wthread-safety: the shared state's headers, and the recorder state's take
// reached with the state's lock held.
#include "state/app_state.h"

bool take_runs(marrowby_lib::state::AudioState& audio) {
  marrowby_lib::state::MutexLock lock(audio.mutex());
  return audio.recorder() != nullptr;
}
