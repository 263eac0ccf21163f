#pragma once
// The back end of one transcription job, as the job slot records it. JSON form: "whisper",
// "openai", "deepgram".
#include <array>
#include <string_view>

#include "common/backend_names.h"

namespace marrowby_lib::state {

enum class Backend { whisper, openai, deepgram };

using marrowby_lib::common::kBackendNames;

inline std::string_view to_string(Backend b) { return kBackendNames[static_cast<size_t>(b)]; }

}  // namespace marrowby_lib::state
