#pragma once
// The user's transcription-provider choice, kept in ".config.json" in the library root. Reading
// never fails: a missing, unreadable or malformed file, or a link or a special file in its place
// (never followed, never waited on), reads as the default, whisper. Writing replaces the whole file
// (atomically) with the one-key pretty object, dropping any other keys an older file held.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "marrowby_json/json.h"

namespace marrowby_lib::config {

// In declaration order; the JSON form is the lower-case name, matched exactly.
enum class Provider { whisper, openai, deepgram };

std::string_view to_string(Provider provider);

// Decodes a provider from its JSON form (the command argument "provider"); anything else fails with
// the JSON reader's text, e.g. "unknown variant `Whisper`, expected one of `whisper`, `openai`,
// `deepgram`".
std::expected<Provider, std::string> provider_from_json(const nlohmann::json& value);

struct AppConfig {
  Provider provider = Provider::whisper;
};

// Reads the file's bytes: one object, "provider" optional (default whisper), other keys ignored; a
// repeated key, an unknown provider, invalid JSON or trailing text fail.
std::expected<AppConfig, marrowby_json::Error> parse_app_config(std::string_view bytes);

// The file's bytes: "{\n  \"provider\": \"whisper\"\n}" (no line feed after the brace).
std::string to_file_bytes(const AppConfig& config);

// home / "Marrowby" / ".config.json"; none when the home folder cannot be determined.
std::optional<std::filesystem::path> config_path();

AppConfig load();

// Stores the provider. Errors: "no home directory", or the operating system's text when the library
// root cannot be created or the file cannot be written.
std::expected<void, std::string> set_transcription_provider(Provider provider);

// Reply of the command "get_transcription_settings": {"provider":"whisper"}.
struct TranscriptionSettings {
  Provider provider = Provider::whisper;
};
nlohmann::json to_json(const TranscriptionSettings& settings);
TranscriptionSettings get_transcription_settings();

}  // namespace marrowby_lib::config
