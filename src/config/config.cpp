/*
 * Converts the provider choice between its enum value, its JSON form and the settings file. Text
 * from the file and the command argument both end in read_provider, so they accept the same names.
 * load() finds the path, reads the bytes and parses them, turning a failure at any of those steps
 * into a default AppConfig. set_transcription_provider starts from load(), replaces the provider
 * and writes the file anew. Nothing is cached here, so each query reads the file again.
 */
#include "config/config.h"

#include <array>
#include <cstdint>
#include <system_error>

#include "common/atomic_file.h"
#include "common/backend_names.h"
#include "common/open_below.h"
#include "common/os_error.h"
#include "library_files/names.h"
#include "marrowby_json/record.h"
#include "paths/paths.h"

namespace marrowby_lib::config {
namespace {

// Only the lower-case string is a provider: the reader's other enumeration form, a one-key map
// such as {"openai": null}, is not.
marrowby_json::Failure read_provider(const marrowby_json::Node& node, Provider& out) {
  if (node.kind != marrowby_json::Node::Kind::String)
    return marrowby_json::invalid_type(node, "string");
  size_t index = 0;
  // The position in kBackendNames becomes the enum value, so that table must keep the order of
  // Provider: "openai" at index 1 becomes Provider::openai. `out` is assigned only after a match,
  // so a failure leaves the caller's value alone.
  if (auto failure = marrowby_json::read_choice(node, marrowby_lib::common::kBackendNames, index))
    return failure;
  out = static_cast<Provider>(index);
  return std::nullopt;
}

}  // namespace

// Indexes the same table that read_provider searches, so a written name reads back as the same
// value. The argument must be one of the declared enumerators, since the index is not checked.
std::string_view to_string(Provider provider) {
  return marrowby_lib::common::kBackendNames[static_cast<size_t>(provider)];
}

std::expected<Provider, std::string> provider_from_json(const nlohmann::json& value) {
  Provider provider = Provider::whisper;
  if (auto failure = read_provider(marrowby_json::to_node(value), provider)) {
    return std::unexpected(failure->to_string());
  }
  return provider;
}

std::expected<AppConfig, marrowby_json::Error> parse_app_config(std::string_view bytes) {
  auto tree = marrowby_json::parse_tree(bytes);
  if (!tree) return std::unexpected(tree.error());
  // Starts as whisper and is changed only when the "provider" reader succeeds, which is how "{}"
  // yields the default.
  AppConfig config;
  auto done = marrowby_json::RecordReader(*tree, "struct AppConfig")
                  .custom("provider", false,
                          [&config](const marrowby_json::Node& n) {
                            return read_provider(n, config.provider);
                          })
                  .finish();
  if (!done) return std::unexpected(done.error());
  return config;
}

std::string to_file_bytes(const AppConfig& config) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["provider"] = std::string(to_string(config.provider));
  return marrowby_json::dump_pretty(object);
}

std::optional<std::filesystem::path> config_path() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / paths::kRootName / library_files::kConfigFile;
}

AppConfig load() {
  const auto path = config_path();
  if (!path) return AppConfig{};
  // Read in the root folder without following a link there and only when it is a regular file:
  // anything else in its place reads as no file.
  auto root = marrowby_lib::common::open_base_folder(path->parent_path());
  if (!root) return AppConfig{};
  const std::string_view names[] = {library_files::kConfigFile};
  const auto bytes = marrowby_lib::common::read_file_below(root->get(), names, SIZE_MAX);
  if (!bytes) return AppConfig{};
  auto parsed = parse_app_config(*bytes);
  if (!parsed) return AppConfig{};
  return *parsed;
}

std::expected<void, std::string> set_transcription_provider(Provider provider) {
  // An unreadable or malformed file loads as the default here, so old contents cannot block
  // storing a new choice.
  AppConfig config = load();
  config.provider = provider;
  const auto path = config_path();
  if (!path) return std::unexpected(std::string("no home directory"));
  if (path->has_parent_path()) {
    std::error_code ec;
    // The folder must exist before the file can be written into it. One that is already there is
    // no error, so repeated calls pass through.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  }
  return marrowby_lib::common::write_file_atomic(*path, to_file_bytes(config));
}

nlohmann::json to_json(const TranscriptionSettings& settings) {
  return nlohmann::json{{"provider", std::string(to_string(settings.provider))}};
}

TranscriptionSettings get_transcription_settings() {
  return TranscriptionSettings{load().provider};
}

}  // namespace marrowby_lib::config
