#pragma once
// Where the sign-in client keeps its state (session credentials): the system secret store
// (libsecret), or, where none is reachable, a file that only the user can read, outside the library
// folder. Values are never logged.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace marrowby_lib::shell::gtk {

class SecretStore {
 public:
  // One store per name ("clerk-store"); an empty name keeps values in memory only.
  static SecretStore& instance(const std::string& name);

  std::expected<std::optional<std::string>, std::string> get(const std::string& key);
  std::expected<void, std::string> set(const std::string& key, const std::string& value);
  std::expected<void, std::string> remove(const std::string& key);

  explicit SecretStore(std::string name);

 private:
  std::string file_path() const;
  std::expected<void, std::string> save_file();
  void load_file();

  std::string name_;
  std::mutex mutex_;
  bool use_file_ = false;
  bool file_loaded_ = false;
  std::map<std::string, std::string> memory_;
};

}  // namespace marrowby_lib::shell::gtk
