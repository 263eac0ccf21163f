#pragma once
// The shared state registered at start-up and handed to every session, recorder, transcription, export
// and slide-text command. Both members exist for the whole run and are never replaced.
#include <memory>

#include "audio/recorder/audio_state.h"
#include "session/session_state.h"

namespace marrowby_lib {

struct AppState {
  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>();
  std::shared_ptr<audio::recorder::AudioState> audio =
      std::make_shared<audio::recorder::AudioState>();
};

}  // namespace marrowby_lib
