/*
 * The page takes an offer through handle in a fixed order: check stores it and answers with its
 * rid, download attaches the verified bytes to that rid, and install needs those bytes. Checks and
 * downloads run on worker threads, while a bare install runs on the caller's thread and has
 * answered when handle returns. The steps meet in the offer table, whose lock is released during
 * network and file work. Failures reach the page as text through respond.
 */
#include "shell/plugins/updater_plugin.h"

#include <fmt/format.h>

#include <cstdlib>

#include "common/atomic_file.h"
#include "shell/build_settings.h"
#include "shell/minisign.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_lib::shell::plugins {

UpdaterPlugin::Settings UpdaterPlugin::from_context(const Context& context) {
  Settings s;
  s.endpoint = updater::fill_endpoint(context.config.update_endpoint(), updater::current_target(),
                                      updater::current_arch(), context.package.version.to_string());
  s.current = context.package.version;
  s.pubkey = context.config.update_pubkey();
  // Installing replaces the AppImage the program runs from; other forms of installation do not
  // update themselves.
  s.program_file = []() -> std::optional<std::filesystem::path> {
    // Read when an install asks, not when the settings are built. An unset, empty or relative
    // value gives no path, and install then refuses.
    const char* image = std::getenv("APPIMAGE");
    if (image == nullptr || *image != '/') return std::nullopt;
    return std::filesystem::path(image);
  };
  return s;
}

// Copies the address and version out under the lock, fetches without it, then locks again to
// verify and store, so a slow transfer does not hold up other calls on the table. An error leaves
// the offer's verified_bytes as they were.
std::expected<void, std::string> UpdaterPlugin::download(uint64_t rid) {
  marrowby_lib::http::FetchRequest request;
  std::string version;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::unexpected(std::string("resource id is invalid"));
    request.url = it->second.update.url;
    version = it->second.update.version;
  }
  // A build without a key of its own can verify no package: refused before anything is fetched.
  if (settings_.pubkey == MARROWBY_UPDATER_PLACEHOLDER_PUBKEY)
    return std::unexpected(updater::refusal(version, "this build carries no update key"));
  if (!minisign::parse_public_key(settings_.pubkey))
    return std::unexpected(
        updater::refusal(version, "the update key of this build is not a minisign public key"));
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout_ms = settings_.package_timeout_ms;
  auto r = marrowby_lib::http::fetch(request, settings_.limits);
  if (!r)
    return std::unexpected(
        fmt::format("the update package could not be downloaded ({})", r.error()));
  if (r->status != 200)
    return std::unexpected(
        fmt::format("the update package could not be downloaded (status {})", r->status));
  std::lock_guard lock(mutex_);
  auto it = offers_.find(rid);
  if (it == offers_.end()) return std::unexpected(std::string("resource id is invalid"));
  auto ok = updater::verify_package(r->body, it->second.update.signature, settings_.pubkey,
                                    updater::package_file_name(it->second.update.url),
                                    it->second.update.version);
  if (!ok) return std::unexpected(updater::refusal(version, ok.error()));
  // Set only past the check above, since install takes a filled value as its proof of
  // verification.
  it->second.verified_bytes = std::move(r->body);
  return {};
}

std::expected<void, std::string> UpdaterPlugin::install(uint64_t rid) {
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::unexpected(std::string("resource id is invalid"));
    if (!it->second.verified_bytes)
      return std::unexpected(std::string("no verified update has been downloaded"));
    // Copied, not moved: the file is written without the lock, and the same offer can be installed
    // again.
    bytes = *it->second.verified_bytes;
  }
  // Calling an empty std::function would throw, so it is tested first and counts as having no
  // program file.
  const auto target = settings_.program_file ? settings_.program_file() : std::nullopt;
  if (!target)
    return std::unexpected(
        std::string("installing updates is not supported by this shell outside an AppImage"));
  // The replacement keeps the program file's permission bits (it stays executable).
  if (auto done = marrowby_lib::common::write_file_atomic(*target, bytes); !done)
    return std::unexpected(fmt::format("failed to replace {}: {}", target->string(), done.error()));
  return {};
}

void UpdaterPlugin::handle(const std::string& cmd, const nlohmann::json& args, Responder respond) {
  if (cmd == "check") {
    // Every check asks the feed: "no update" is only ever the feed's answer. Whether this build can
    // verify what the feed offers is decided when the package is downloaded.
    const long timeout = args.contains("timeout") && args["timeout"].is_number_integer()
                             ? args["timeout"].get<long>()
                             : settings_.feed_timeout_ms;
    // The captured this stays valid because workers_ is destroyed, and so joined, before the other
    // members. Each path through the body calls respond once.
    workers_.start([this, timeout, respond = std::move(respond)] {
      marrowby_lib::http::FetchRequest request;
      request.url = settings_.endpoint;
      request.headers = {{"Accept", "application/json"}};
      request.timeout_ms = timeout;
      auto r = marrowby_lib::http::fetch(request, settings_.limits);
      if (!r)
        return respond(std::unexpected(
            fmt::format("the update service could not be reached ({})", r.error())));
      auto feed = updater::parse_feed(r->status, r->body, settings_.current,
                                      updater::current_target(), updater::current_arch());
      if (!feed) return respond(std::unexpected(feed.error()));
      // There are two levels here: the outer value is missing when the answer could not be used,
      // the inner one when there is nothing to offer, which the page receives as null.
      if (!*feed) return respond(nullptr);
      const updater::Update update = **feed;
      uint64_t rid;
      {
        std::lock_guard lock(mutex_);
        // Each offer gets a fresh rid, 1, then 2 and so on, even for a version offered before. It
        // is stored before the page hears the rid, so a download sent at once finds it.
        rid = next_rid_++;
        offers_.emplace(rid, Offer{update, std::nullopt});
      }
      respond(nlohmann::json{{"rid", rid},
                             {"currentVersion", settings_.current.to_string()},
                             {"version", update.version},
                             {"date", update.date},
                             {"body", update.body},
                             {"rawJson", update.raw}});
    });
    return;
  }
  // Every command except check passes through here, so an unknown one without a usable rid is
  // rejected for its arguments before it can be called unsupported.
  auto rid_read = int_arg(args, "rid");
  if (!rid_read) return respond(std::unexpected(invalid_args("updater", cmd, rid_read.error())));
  // A negative rid wraps to a huge number (-1 becomes 18446744073709551615), which the lookup
  // below does not find.
  const auto rid = static_cast<uint64_t>(*rid_read);
  {
    std::lock_guard lock(mutex_);
    if (!offers_.contains(rid))
      return respond(std::unexpected(std::string("resource id is invalid")));
  }
  if (cmd == "download" || cmd == "download_and_install") {
    const bool and_install = cmd == "download_and_install";
    workers_.start([this, rid, and_install, respond = std::move(respond)] {
      if (auto d = download(rid); !d) return respond(std::unexpected(d.error()));
      if (and_install) {
        if (auto i = install(rid); !i) return respond(std::unexpected(i.error()));
      }
      respond(nullptr);
    });
    return;
  }
  if (cmd == "install") {
    if (auto i = install(rid); !i) return respond(std::unexpected(i.error()));
    return respond(nullptr);
  }
  respond(unsupported("updater", cmd));
}

}  // namespace marrowby_lib::shell::plugins
