#pragma once
// The back end of one transcription job, as the job slot records it. JSON form: "whisper",
// "openai", "deepgram".
#include <array>
#include <string_view>

namespace marrowby_lib::state {

enum class Backend { whisper, openai, deepgram };

inline constexpr std::array<std::string_view, 3> kBackendNames = {"whisper", "openai", "deepgram"};

inline std::string_view to_string(Backend b) { return kBackendNames[static_cast<size_t>(b)]; }

}  // namespace marrowby_lib::state
