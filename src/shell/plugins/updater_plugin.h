#pragma once
// The self-update plugin ("plugin:updater|…"): check asks the update feed for an offer newer than
// the running version (a feed that cannot be reached is said to be so, never taken for "no
// update"); download fetches the offered package and verifies its signature against the build's key
// and that what the key signed is the package of the version offered (a build that carries the
// placeholder key, or no minisign key, refuses every package in words);
// install replaces the program file with the verified bytes by atomic replacement (a crash leaves
// the old program or the new one, never a half-written file). Every transfer has a connect
// time-out, a low-speed abort and a bound on its whole duration. The offers and their verified
// bytes sit in one table under one lock; transfers run on worker threads the plugin owns and joins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/worker_group.h"
#include "http/http_client.h"
#include "shell/context.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace marrowby_lib::shell::plugins {

class UpdaterPlugin {
 public:
  struct Settings {
    std::string endpoint;                  // the feed address with its placeholders filled
    SemVer current;                        // the running version
    std::string pubkey;                    // Base64 minisign public key
    long feed_timeout_ms = 30000;          // default bound of a check
    long package_timeout_ms = 30 * 60000;  // bound of a package download
    marrowby_lib::http::Limits limits{};
    // The program file an install replaces; none: installing is refused.
    std::function<std::optional<std::filesystem::path>()> program_file;
  };

  // The settings of this build: the context's endpoint, version and key; the program file is the
  // AppImage the program runs from.
  static Settings from_context(const Context& context);

  explicit UpdaterPlugin(Settings settings) : settings_(std::move(settings)) {}

  void handle(const std::string& cmd, const nlohmann::json& args, Responder respond);

 private:
  struct Offer {
    updater::Update update;
    std::optional<std::string> verified_bytes;
  };
  std::expected<void, std::string> download(uint64_t rid);
  std::expected<void, std::string> install(uint64_t rid);

  const Settings settings_;
  std::mutex mutex_;  // guards offers_ and next_rid_
  std::map<uint64_t, Offer> offers_;
  uint64_t next_rid_ = 1;
  marrowby_lib::common::WorkerGroup workers_;  // last: joined before the table goes
};

}  // namespace marrowby_lib::shell::plugins
