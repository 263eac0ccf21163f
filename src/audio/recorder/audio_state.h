#pragma once
// The recorder's state lives with the application's shared state (state/audio_state.h); this is its
// name where the recorder works on it.
#include "state/audio_state.h"

namespace marrowby_lib::audio::recorder {

using AudioState = state::AudioState;

}  // namespace marrowby_lib::audio::recorder
