#pragma once
// The shared state registered at start-up and handed to every session, recorder, transcription,
// export and slide-text command: the active-session selector, the registry of what runs in the
// sessions, the recorder state, the transcription job slot and the wall clock. The members exist for
// the whole run and are never replaced (a test gives its clock before the first command); destroying
// the state stops and joins a transcription worker and a capture thread still running.
#include <memory>

#include "common/clock.h"
#include "state/audio_state.h"
#include "state/job_slot.h"
#include "state/session_activities.h"
#include "state/session_state.h"

namespace marrowby_lib::state {

struct AppState {
  // What new sessions, their ids, audio archive names and the index's build time are read from.
  // First, so that it goes last.
  std::shared_ptr<const marrowby_lib::common::Clock> clock =
      marrowby_lib::common::shared_system_clock();
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
  // What runs in which session (state/session_activities.h). Before the recorder state and the job
  // slot, so that it outlives the take and the job whose leases it holds.
  std::shared_ptr<SessionActivities> activities = std::make_shared<SessionActivities>();
  std::shared_ptr<AudioState> audio = std::make_shared<AudioState>();
  JobSlot jobs;
};

}  // namespace marrowby_lib::state
