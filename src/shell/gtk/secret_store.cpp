/*
 * Keeps string values under a key, one store per name. A store with an empty name works on memory_
 * alone; a named one asks libsecret until a call reports an error, then sets use_file_ and stays
 * on a JSON file for the rest of its life. In file mode memory_ mirrors that file: it is loaded
 * once, changed, then written back whole. The public calls hold mutex_ throughout, and load_file
 * and save_file rely on that.
 */
#include "shell/gtk/secret_store.h"

#include "common/file_read.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace marrowby_lib::shell::gtk {
namespace {

// Items are matched by schema name and both attributes, so renaming any of these would leave
// earlier items unfound. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.marrowby.app.SignIn",
                                 SECRET_SCHEMA_NONE,
                                 {{"store", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

}  // namespace

// Entries are never erased and sit behind unique_ptr, so a returned reference stays valid as the
// map grows. The lock here guards only the map.
SecretStore& SecretStore::instance(const std::string& name) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<SecretStore>> stores;
  std::lock_guard lock(m);
  auto& s = stores[name];
  if (!s) s = std::make_unique<SecretStore>(name);
  return *s;
}

SecretStore::SecretStore(std::string name) : name_(std::move(name)) {}

// A relative XDG_DATA_HOME is ignored. With it unset, home /home/u and name "clerk-store" give
// /home/u/.local/share/com.marrowby.app/clerk-store.secrets.json.
std::string SecretStore::file_path() const {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base =
      data != nullptr && *data == '/' ? data : std::string(g_get_home_dir()) + "/.local/share";
  return base + "/com.marrowby.app/" + name_ + ".secrets.json";
}

void SecretStore::load_file() {
  if (file_loaded_) return;
  // Set before reading, so a later call cannot overwrite newer values in memory_ with the file's.
  file_loaded_ = true;
  const auto bytes = marrowby_lib::common::read_whole_file(file_path());
  if (!bytes) return;
  // Without exceptions, malformed text gives a discarded value, which fails the object test below.
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return;
  for (auto& [k, v] : j.items())
    if (v.is_string()) memory_[k] = v.get<std::string>();
}

std::expected<void, std::string> SecretStore::save_file() {
  const std::filesystem::path p = file_path();
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  ::chmod(p.parent_path().c_str(), 0700);
  const std::string tmp = p.string() + ".tmp";
  // The mode given here applies only when the file is created; the fchmod below also covers a
  // leftover one.
  int fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string("cannot write the sign-in state"));
  ::fchmod(fd, 0600);
  const std::string text = nlohmann::json(memory_).dump();
  // A short write counts as failure, and the data is synced before the rename puts it in the old
  // file's place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("cannot write the sign-in state"));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> SecretStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (name_.empty() || use_file_) {
    if (use_file_) load_file();
    auto it = memory_.find(key);
    if (it == memory_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "store", name_.c_str(),
                                             "key", key.c_str(), nullptr);
  // An error means the lookup itself failed; a null value without one just means no such item.
  if (error != nullptr) {
    g_error_free(error);
    use_file_ = true;
    load_file();
    auto it = memory_.find(key);
    if (it == memory_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  if (value == nullptr) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> SecretStore::set(const std::string& key,
                                                  const std::string& value) {
  std::lock_guard lock(mutex_);
  if (name_.empty()) {
    memory_[key] = value;
    return {};
  }
  if (!use_file_) {
    GError* error = nullptr;
    const std::string label = "Marrowby sign-in (" + key + ")";
    if (secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), nullptr, &error, "store", name_.c_str(), "key",
                                   key.c_str(), nullptr))
      return {};
    if (error != nullptr) g_error_free(error);
    use_file_ = true;  // no secret service here: fall back to the private file
  }
  // The save writes all of memory_, so the file's other keys must be loaded first or they would be
  // lost.
  load_file();
  memory_[key] = value;
  return save_file();
}

std::expected<void, std::string> SecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (name_.empty()) {
    memory_.erase(key);
    return {};
  }
  if (!use_file_) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "store", name_.c_str(), "key",
                               key.c_str(), nullptr);
    // Only the error decides: clearing a key that was not stored still succeeds.
    if (error == nullptr) return {};
    g_error_free(error);
    use_file_ = true;
  }
  load_file();
  memory_.erase(key);
  return save_file();
}

}  // namespace marrowby_lib::shell::gtk
