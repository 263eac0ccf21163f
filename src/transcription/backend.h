#pragma once
// The back end of a transcription job: the job slot's vocabulary (state/backend.h), named here where
// the jobs are run.
#include "state/backend.h"

namespace marrowby_lib::transcription {

using state::Backend;
using state::kBackendNames;
using state::to_string;

}  // namespace marrowby_lib::transcription
