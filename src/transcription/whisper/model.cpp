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

std::optional<std::string> env_model_name() {
  const char* value = std::getenv(kModelEnvVar);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!marrowby_json::utf8::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::optional<fs::path> first_ggml_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;  // the listing itself broke off
    const std::string name = marrowby_json::utf8::to_valid_utf8(it->path().filename().native());
    if (name.starts_with("ggml-")) return it->path();
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_model_path() {
  auto dir = models_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::nullopt;

  if (auto name = env_model_name()) {
    // operator/ keeps an absolute value as it is.
    fs::path candidate = *dir / fs::path(*name);
    if (path_exists(candidate)) return candidate;
  }
  fs::path fallback = *dir / std::string(kDefaultModelName);
  if (path_exists(fallback)) return fallback;
  return first_ggml_entry(*dir);
}

}  // namespace marrowby_lib::transcription::whisper::model
