#pragma once
// The names of the three transcription back ends, in their enumeration order: the settings file's
// "provider", a job's back end and the commands that take either all spell them so.
#include <array>
#include <string_view>

namespace marrowby_lib::common {

inline constexpr std::array<std::string_view, 3> kBackendNames = {"whisper", "openai", "deepgram"};

}  // namespace marrowby_lib::common
