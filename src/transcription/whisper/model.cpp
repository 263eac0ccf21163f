/*
 * Puts the lookups of the shared models code behind the names local transcription uses; the one
 * step added here is that resolving a model first makes sure the models folder exists.
 */
#include "transcription/whisper/model.h"

#include <marrowby_json/utf8.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "models/models.h"

namespace marrowby_lib::transcription::whisper::model {

namespace fs = std::filesystem;

std::optional<fs::path> models_dir() {
  auto dir = models::models_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<std::string> env_model_name() { return models::env_model_name(); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::optional<fs::path> first_ggml_entry(const fs::path& dir) {
  return models::first_ggml_entry(dir);
}

std::optional<fs::path> resolve_model_path() {
  auto dir = models_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // An existing folder is no error, so the error code decides and not the return value, which is
  // false then too.
  fs::create_directories(*dir, ec);
  if (ec) return std::nullopt;
  return models::model_in_use(*dir);
}

}  // namespace marrowby_lib::transcription::whisper::model
