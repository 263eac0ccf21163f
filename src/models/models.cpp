/*
 * Finds, lists and deletes speech models in the models folder, and builds the addresses they are
 * downloaded from. The commands go through ensure_models_dir first, so a folder that cannot be
 * made ends them with the system's error text. The catalogue decides which names can be deleted or
 * count as present, while the listing also shows other model files found in the folder. The choice
 * of the model in use is worked out afresh on each call from the environment and the disk; nothing
 * is cached.
 */
#include "models/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/os_error.h"
#include "marrowby_json/record.h"
#include "marrowby_json/utf8.h"
#include "paths/paths.h"

namespace marrowby_lib::models {

namespace {

bool exists_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

const ModelEntry* find_entry(std::string_view name) {
  for (const auto& e : kCatalogue) {
    if (e.file == name) return &e;
  }
  return nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> models_dir() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(std::move(root.error()));
  return *root / ".models";
}

std::expected<std::filesystem::path, std::string> ensure_models_dir() {
  auto dir = models_dir();
  if (!dir) return dir;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  return dir;
}

std::string download_base() {
  std::string base(kDefaultDownloadBase);
  // The blank check comes on the trimmed text, so a value of spaces counts as not set and the
  // default stays.
  if (const char* v = std::getenv(kDownloadBaseVariable);
      v != nullptr && !marrowby_json::utf8::trim(v).empty()) {
    base = std::string(marrowby_json::utf8::trim(v));
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string model_url(std::string_view base, std::string_view file) {
  std::string out(base);
  while (out.ends_with('/')) out.pop_back();
  out += '/';
  out += file;
  return out;
}

std::optional<std::string> env_model_name() {
  const char* value = std::getenv(kModelEnvVar);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A name that is not valid UTF-8 counts as not set, so model_in_use goes on to the default
  // model.
  if (!marrowby_json::utf8::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> first_ggml_entry(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;  // the listing itself broke off
    const std::string name = marrowby_json::utf8::to_valid_utf8(it->path().filename().native());
    if (name.starts_with("ggml-")) return it->path();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> model_in_use(const std::filesystem::path& dir) {
  if (auto name = env_model_name()) {
    // operator/ keeps an absolute value as it is.
    std::filesystem::path candidate = dir / std::filesystem::path(*name);
    // A chosen name with no file behind it is not an error; the search falls through to the
    // default.
    if (exists_at(candidate)) return candidate;
  }
  std::filesystem::path fallback = dir / std::string(kDefaultModelName);
  if (exists_at(fallback)) return fallback;
  return first_ggml_entry(dir);
}

std::expected<nlohmann::ordered_json, std::string> list_whisper_models() {
  auto dir = ensure_models_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string base = download_base();
  const std::optional<std::filesystem::path> in_use = model_in_use(*dir);
  // Paths are compared as written, without resolving links. When the environment names a file
  // outside the folder by absolute path, no row is marked.
  const auto used = [&](const std::filesystem::path& p) { return in_use && *in_use == p; };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : kCatalogue) {
    nlohmann::ordered_json row;
    row["name"] = e.file;
    row["url"] = model_url(base, e.file);
    row["size_mb"] = e.size_mb;
    row["description"] = e.description;
    row["downloaded"] = exists_at(*dir / e.file);
    row["in_use"] = used(*dir / e.file);
    out.push_back(std::move(row));
  }
  // Models put in the folder by hand: a transcription may load one, so each is listed by its file.
  std::vector<std::pair<std::string, uint64_t>> others;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = marrowby_json::utf8::to_valid_utf8(it->path().filename().native());
    // Catalogue files already have a row above, so they are passed over here to avoid a second
    // one.
    if (!name.starts_with("ggml-") || name.ends_with(".part") || find_entry(name) != nullptr)
      continue;
    std::error_code size_ec;
    // Folders and entries whose type cannot be read are skipped.
    if (!it->is_regular_file(size_ec) || size_ec) continue;
    const uint64_t bytes = it->file_size(size_ec);
    // A file whose size cannot be read is still listed, with size 0.
    others.emplace_back(name, size_ec ? 0 : bytes);
  }
  // Directory order is unspecified; sorting by name makes the listing repeatable.
  std::sort(others.begin(), others.end());
  for (const auto& [name, bytes] : others) {
    nlohmann::ordered_json row;
    row["name"] = name;
    row["url"] = nullptr;
    // Adding half a MiB rounds to the nearest MiB: 1,500,000 bytes gives 1, 1,572,864 gives 2, and
    // a file under 512 KiB shows as 0.
    row["size_mb"] = (bytes + 512 * 1024) / (1024 * 1024);
    row["description"] = "put in the models folder by hand";
    row["downloaded"] = true;
    row["in_use"] = used(*dir / name);
    row["catalogue"] = false;
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<void, std::string> delete_whisper_model(std::string_view model_name) {
  // Only exact catalogue names pass, so a name with path parts cannot reach a file outside the
  // folder.
  if (find_entry(model_name) == nullptr) return std::unexpected("unknown model");
  auto dir = ensure_models_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto target = *dir / std::string(model_name);
  if (!exists_at(target)) return {};
  std::error_code ec;
  // remove returns false without an error when the file vanished after the check above; that
  // counts as deleted.
  if (!std::filesystem::remove(target, ec) && ec) {
    return std::unexpected(marrowby_lib::common::os_error_text(ec.value()));
  }
  return {};
}

std::expected<bool, std::string> any_whisper_model_present() {
  auto dir = ensure_models_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  for (const auto& e : kCatalogue) {
    if (exists_at(*dir / e.file)) return true;
  }
  return false;
}

uint64_t progress_step(uint64_t total) {
  if (total == 0) return 1024 * 1024;
  // The 64 KiB floor applies below 6,553,600 bytes: 3,000,000 would give 30,000 and is raised to
  // 65,536, while 142,000,000 gives 1,420,000.
  return std::max<uint64_t>(total / 100, 64 * 1024);
}

std::string quoted(std::string_view name) { return marrowby_json::debug_quote(name); }

}  // namespace marrowby_lib::models
