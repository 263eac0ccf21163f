#pragma once
// The shared state registered at start-up and handed to every session, recorder, transcription,
// export and slide-text command: the active-session selector, the recorder state and the
// transcription job slot. The members exist for the whole run and are never replaced; destroying
// the state stops and joins a transcription worker still running.
#include <memory>

#include "state/audio_state.h"
#include "state/job_slot.h"
#include "state/session_state.h"

namespace marrowby_lib::state {

struct AppState {
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  JobSlot jobs;
};

}  // namespace marrowby_lib::state
