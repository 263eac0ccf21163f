#pragma once
// The speech-model catalogue and the models folder (".models" in the library root): listing,
// downloading with progress events, deleting, and whether any catalogue model is installed.
//
// A download is written to "<file>.part" and only becomes "<file>" once the whole body has arrived
// and, when the server announced a length, the bytes written match it; a failed or cut download
// leaves neither name behind. Downloads come from a base address that is a setting
// (MARROWBY_MODEL_DOWNLOAD_BASE, default kDefaultDownloadBase): https, or plain http only to this
// computer.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "state/app_handle.h"

namespace marrowby_lib::models {

struct ModelEntry {
  std::string_view file;
  std::string_view description;
  uint64_t size_mb;
};

inline constexpr std::array<ModelEntry, 4> kCatalogue = {{
    {"ggml-tiny.en.bin", "tiny.en — fastest (~4× realtime CPU), rough accuracy", 75},
    {"ggml-base.en.bin", "base.en — recommended, ~realtime on CPU, good accuracy", 142},
    {"ggml-small.en.bin", "small.en — ~0.5× realtime, very good accuracy", 466},
    {"ggml-medium.en.bin", "medium.en — ~0.2× realtime, excellent accuracy", 1500},
}};

inline constexpr std::string_view kDefaultDownloadBase =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr const char* kDownloadBaseVariable = "MARROWBY_MODEL_DOWNLOAD_BASE";

// The library root joined with ".models"; "no home directory" when the home folder is unknown.
// Does not touch the disk.
std::expected<std::filesystem::path, std::string> models_dir();
// models_dir, created with any missing parents.
std::expected<std::filesystem::path, std::string> ensure_models_dir();

// The download base: the setting's value when set and not blank, else the default; trailing "/"
// removed.
std::string download_base();
// base + "/" + file.
std::string model_url(std::string_view base, std::string_view file);

// The model file a local transcription loads, and how it is chosen: the environment variable
// kModelEnvVar (a name inside the models folder, or an absolute path) when it names a file that is
// there, else "ggml-base.en.bin" in the folder, else the folder's first entry whose name begins
// with "ggml-" (in listing order, whatever its kind or ending).
inline constexpr std::string_view kDefaultModelName = "ggml-base.en.bin";
inline constexpr const char* kModelEnvVar = "MARROWBY_WHISPER_MODEL";
// The value of kModelEnvVar when it is set and valid UTF-8.
std::optional<std::string> env_model_name();
// The first entry of `dir` whose name (invalid UTF-8 replaced) begins with "ggml-"; none when
// there is none or the folder cannot be listed.
std::optional<std::filesystem::path> first_ggml_entry(const std::filesystem::path& dir);
// The model a transcription would load from `dir` now; does not create the folder.
std::optional<std::filesystem::path> model_in_use(const std::filesystem::path& dir);

// Command "list_whisper_models": the catalogue in order as
// {"name", "url", "size_mb", "description", "downloaded", "in_use"} objects, then every other
// file of the folder whose name begins with "ggml-" (a model put there by hand; a partial download,
// "….part", is not one) as {"name", "url": null, "size_mb", "description", "downloaded": true,
// "in_use", "catalogue": false}, in name order. "in_use" marks the file a transcription loads
// (model_in_use). Creates the folder.
std::expected<nlohmann::ordered_json, std::string> list_whisper_models();

// Command "delete_whisper_model" {modelName}: removes the catalogue file; absent is fine.
// "unknown model" for a name outside the catalogue. A ".part" file is left alone.
std::expected<void, std::string> delete_whisper_model(std::string_view model_name);

// Command "any_whisper_model_present": whether one of the catalogue files exists.
std::expected<bool, std::string> any_whisper_model_present();

// Command "download_whisper_model" {modelName}: downloads the model, emitting
// "whisper-download-progress" {"done", "downloaded", "model", "total"}; returns the installed
// file's path. An installed model returns at once without a download.
struct DownloadOptions {
  std::string base;  // empty: download_base()
  http::Limits limits{};
};
std::expected<std::string, std::string> download_whisper_model(state::AppHandle app,
                                                               std::string_view model_name);
std::expected<std::string, std::string> download_whisper_model(state::AppHandle app,
                                                               std::string_view model_name,
                                                               const DownloadOptions& options);

// The progress step: 1 MiB when the length is unknown (0), else 1% of it but at least 64 KiB.
uint64_t progress_step(uint64_t total);

// The name as it appears in messages: in double quotes, with '"' and '\' escaped and control
// characters written as escapes.
std::string quoted(std::string_view name);

}  // namespace marrowby_lib::models
