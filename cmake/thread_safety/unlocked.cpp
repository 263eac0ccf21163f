// Refused under -Wthread-safety: the recorder state's take reached without the state's lock.
#include "state/audio_state.h"

bool take_runs(marrowby_lib::state::AudioState& audio) { return audio.recorder() != nullptr; }
