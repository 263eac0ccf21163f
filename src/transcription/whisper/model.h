#pragma once
// Which speech-model file a local transcription loads. The models folder is ".models" in the
// library root; the environment variable MARROWBY_WHISPER_MODEL may name another file (relative
// names are taken inside the models folder, absolute ones as they are).
#include <filesystem>
#include <optional>
#include <string_view>

#include "models/models.h"

namespace marrowby_lib::transcription::whisper::model {

inline constexpr std::string_view kDefaultModelName = models::kDefaultModelName;
inline constexpr const char* kModelEnvVar = models::kModelEnvVar;
// How the models folder is named in messages when the home folder is unknown.
inline constexpr std::string_view kModelsDirFallbackText = "~/Marrowby/.models/";

// The models folder, or none when the home folder is unknown. Does not create it.
std::optional<std::filesystem::path> models_dir();

// The value of MARROWBY_WHISPER_MODEL when it is set and valid UTF-8.
std::optional<std::string> env_model_name();

// True when the file system reports metadata for the path (symbolic links followed).
bool path_exists(const std::filesystem::path& p);

// The first entry of `dir`, in listing order, whose name (invalid UTF-8 replaced) begins with
// "ggml-"; entries that cannot be read are skipped, and neither the entry's kind nor its ending is
// looked at. None when there is no such entry or the folder cannot be listed.
std::optional<std::filesystem::path> first_ggml_entry(const std::filesystem::path& dir);

// The model file to load: the MARROWBY_WHISPER_MODEL candidate when it exists, else
// "ggml-base.en.bin" in the models folder, else the first "ggml-" entry there. Creates the models
// folder on the way; none when it cannot, when the home folder is unknown or when nothing is found.
std::optional<std::filesystem::path> resolve_model_path();

}  // namespace marrowby_lib::transcription::whisper::model
