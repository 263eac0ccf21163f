// The platform-neutral plugins: the injected script's fields, the web-request and self-update
// plugins' answers, their request tables and the workers they own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "models/tests/loopback_server.h"
#include "shell/base64.h"
#include "shell/build_settings.h"
#include "shell/injected_script.h"
#include "shell/minisign.h"
#include "shell/plugins/http_plugin.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/plugins/updater_plugin.h"
#include "test_signer.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::shell::Reply;
namespace plugins = marrowby_lib::shell::plugins;
namespace minisign = marrowby_lib::shell::minisign;
namespace updater = marrowby_lib::shell::updater;
using nlohmann::json;

// Collects the answers of one plugin; a test waits for the count it expects.
struct Answers {
  // Guards `replies`, which plugin workers fill from their own threads while the test thread
  // waits.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Reply> replies;

  // The callback holds a pointer to this object, so an Answers must outlive whatever may still
  // answer through it. That is why tests declare it before the plugin, often with the plugin in an
  // inner block.
  marrowby_lib::shell::Responder responder() {
    return [this](Reply r) {
      std::lock_guard lock(mutex);
      replies.push_back(std::move(r));
      cv.notify_all();
    };
  }
  // Returns false if the guard time runs out first. Replies beyond n also satisfy it, so tests
  // that need an exact count check the size themselves.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, marrowby_lib::testing::kLastGuard,
                       [&] { return replies.size() >= n; });
  }
  // Gives "ok" for a success, so one string comparison covers both outcomes. An index with no
  // reply throws from at() instead of reading past the end.
  std::string error(size_t i) {
    std::lock_guard lock(mutex);
    return replies.at(i) ? "ok" : replies.at(i).error();
  }
};

// Admits any https address and denies none, so a plain http address is refused for matching no
// entry.
marrowby_lib::shell::acl::CallScope https_only() {
  return {.scope = {.allow = {json{{"url", "https://*"}}}, .deny = {}}};
}

TEST(InjectedScript, EveryFieldIsFilledAndTheLinkOptionFollows) {
  // Shows that the template really holds a placeholder; otherwise the search for leftovers below
  // could pass without anything having been filled in.
  EXPECT_NE(marrowby_lib::shell::kInjectedScriptSource.find("@TOKEN@"), std::string_view::npos);
  for (const bool intercept : {true, false}) {
    const std::string s = marrowby_lib::shell::injected_script({.scheme = "marrowby-page",
                                                                .token = "0a1b",
                                                                .handler = "h",
                                                                .asset = "asset",
                                                                .intercept_links = intercept});
    for (const char* field : {"@SCHEME@", "@TOKEN@", "@HANDLER@", "@ASSET@", "@INTERCEPT@"})
      EXPECT_EQ(s.find(field), std::string::npos) << field;
    EXPECT_NE(s.find(R"(location.protocol !== "marrowby-page:")"), std::string::npos);
    EXPECT_NE(s.find(R"(const token = "0a1b";)"), std::string::npos);
    EXPECT_NE(s.find(R"(messageHandlers["h"])"), std::string::npos);
    EXPECT_NE(s.find(R"("asset://localhost/")"), std::string::npos);
    // The option is filled in as text and compared by the script itself: false yields "false" ===
    // "true", which switches the branch off without removing it.
    EXPECT_NE(s.find(intercept ? R"(if ("true" === "true"))" : R"(if ("false" === "true"))"),
              std::string::npos);
  }
}

TEST(HttpPlugin, RequestTableAnswersAndWorkersAreJoined) {
  Answers a;
  {
    // The inner block ends the plugin's life before the replies are counted, so its destructor is
    // part of what is tested.
    plugins::HttpPlugin http;
    http.handle("fetch", {{"clientConfig", {{"url", "http://example.test/"}}}}, https_only(),
                a.responder());
    ASSERT_TRUE(a.wait_for(1));
    EXPECT_EQ(a.error(0), "url not allowed on the configured scope: http://example.test/");

    // Nothing listens on port 9: the send fails on its worker, after the read found no response.
    http.handle("fetch", {{"clientConfig", {{"url", "https://127.0.0.1:9/"}, {"method", "POST"}}}},
                https_only(), a.responder());
    ASSERT_TRUE(a.wait_for(2));
    // fetch only hands out an id. The request goes out with fetch_send, so no worker is adding a
    // reply while this element is read without the lock.
    const uint64_t rid = a.replies[1]->get<uint64_t>();
    http.handle("fetch_read_body", {{"rid", rid}}, https_only(), a.responder());
    ASSERT_TRUE(a.wait_for(3));
    EXPECT_EQ(a.error(2), "response not received yet");
    // An unknown id is answered at once, before the send below can answer from its worker.
    http.handle("fetch_cancel", {{"rid", rid + 1}}, https_only(), a.responder());
    ASSERT_TRUE(a.wait_for(4));
    EXPECT_EQ(a.error(3), "resource id is invalid");
    // There is no wait here on purpose: the block ends at once, and the destructor has to let the
    // worker answer before it returns.
    http.handle("fetch_send", {{"rid", rid}}, https_only(), a.responder());
  }
  // The plugin is gone: its worker had answered before it was joined.
  ASSERT_EQ(a.replies.size(), 5u);
  EXPECT_FALSE(a.replies[4].has_value());
  EXPECT_NE(a.error(4), "ok");
}

// The Base64 text of a minisign public key file (the key bytes need not be a point to be read).
std::string some_minisign_key() {
  // A minisign key line holds a two-byte algorithm mark, an eight-byte key id and 32 key bytes, 42
  // in all. The id is 0x11 eight times, which matches the sixteen ones in the comment line.
  const std::string line = "Ed" + std::string(8, '\x11') + std::string(32, '\x22');
  // There are two layers of Base64: the key line is encoded inside the file's text, and then the
  // whole text is encoded again, which is the form the settings carry.
  return marrowby_lib::shell::base64_encode(
      "untrusted comment: minisign public key 1111111111111111\n" +
      marrowby_lib::shell::base64_encode(line) + "\n");
}

plugins::UpdaterPlugin::Settings unreachable_feed(std::string pubkey) {
  plugins::UpdaterPlugin::Settings settings;
  // No server is expected on this port, so a check fails to connect instead of getting an answer.
  // The address is already complete, unlike the one build_settings_for gets from the
  // configuration.
  settings.endpoint = "https://127.0.0.1:9/update";
  settings.current = *marrowby_lib::shell::SemVer::parse("0.8.4");
  settings.pubkey = std::move(pubkey);
  return settings;
}

// The settings of a build whose hosted service is `service` (a loopback server), as the program
// makes them from its context.
plugins::UpdaterPlugin::Settings build_settings_for(const std::string& service) {
  // Starts from the build's own hosts and replaces only the service, so the feed's address is
  // still put together by the program's configuration code.
  marrowby_lib::shell::Hosts hosts = marrowby_lib::shell::Hosts::from_build();
  hosts.service_url = service;
  marrowby_lib::shell::Context context;
  context.config = marrowby_lib::shell::build_app_config(hosts);
  context.package.version = *marrowby_lib::shell::SemVer::parse("0.8.4");
  return plugins::UpdaterPlugin::Settings(plugins::UpdaterPlugin::from_context(context));
}

// One check against the feed; the reply as text ("null", the offer's version, or "error: ...").
std::string check_once(const plugins::UpdaterPlugin::Settings& settings) {
  Answers a;
  {
    // The updater is destroyed before the reply is read, so no worker of its own can still be
    // writing when `replies` is used below without the lock.
    plugins::UpdaterPlugin updater(settings);
    updater.handle("check", json::object(), a.responder());
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns a string. The empty check below covers the case where nothing came.
    EXPECT_TRUE(a.wait_for(1));
  }
  if (a.replies.empty()) return "(no reply)";
  const Reply& r = a.replies[0];
  if (!r) return "error: " + r.error();
  // A null reply is a success that means no update; it is kept apart from an error so that callers
  // can tell the two.
  return r->is_null() ? "null" : r->at("version").get<std::string>();
}

TEST(UpdaterPlugin, EveryCheckAsksTheFeedAtItsFilledPathAndSaysOnlyWhatTheFeedAnswered) {
  marrowby_lib::models::testing::Reply answer;
  // The handler returns whatever `answer` holds at that moment, so one server serves all the cases
  // and each case sets `answer` before its check.
  marrowby_lib::models::testing::LoopbackServer feed(
      [&](const marrowby_lib::models::testing::Request&) { return answer; });
  auto settings = build_settings_for(feed.url());
  // The path is made of the target, the architecture and the running version, and ends in /0.8.4
  // because build_settings_for sets that version.
  const std::string path = "/update/" + marrowby_lib::shell::updater::current_target() + "/" +
                           marrowby_lib::shell::updater::current_arch() + "/0.8.4";
  const auto offer = [](const std::string& version) {
    marrowby_lib::models::testing::Reply r;
    r.body = R"({"version":")" + version +
             R"(","url":"https://example.test/p","signature":"s","notes":"n"})";
    return r;
  };
  marrowby_lib::models::testing::Reply no_content;
  no_content.status = 204;
  marrowby_lib::models::testing::Reply broken;
  broken.status = 500;
  // The running version is 0.8.4. The same version and the older 0.8.3 both count as no update, as
  // does status 204; only 0.9.0 is offered. Status 500 must come out as an error and not as null.
  const std::pair<marrowby_lib::models::testing::Reply, std::string> cases[] = {
      {no_content, "null"},
      {offer("0.8.4"), "null"},
      {offer("0.8.3"), "null"},
      {offer("0.9.0"), "0.9.0"},
      {broken, "error: the update service answered with status 500"},
  };
  // The build's own key (the placeholder) changes nothing about asking.
  for (const std::string& key :
       {std::string(MARROWBY_UPDATER_PLACEHOLDER_PUBKEY), some_minisign_key()}) {
    settings.pubkey = key;
    for (const auto& [reply, expected] : cases) {
      answer = reply;
      // The server keeps its requests across cases, so the count is taken before each check and
      // compared afterwards.
      const size_t asked = feed.requests().size();
      EXPECT_EQ(check_once(settings), expected) << reply.body;
      // Exactly one more request means that the check was neither skipped, even with the
      // placeholder key, nor repeated after a failure.
      ASSERT_EQ(feed.requests().size(), asked + 1) << "the feed was asked";
      EXPECT_EQ(feed.requests().back().path, path);
    }
  }
  // Nothing answers: said as such, never "no update".
  auto offline = build_settings_for("http://127.0.0.1:9");
  const std::string unreachable = check_once(offline);
  // Only the beginning is compared, because the part in brackets is the detail of the failed
  // connection.
  EXPECT_TRUE(unreachable.starts_with("error: the update service could not be reached ("))
      << unreachable;
}

TEST(UpdaterPlugin, APackageThatThisBuildsKeyCannotVerifyIsRefusedInWords) {
  // Two signers with different keys: `maker` signs the packages, while `stranger` supplies a
  // well-formed key that did not sign them.
  marrowby_lib::shell::testing::Signer maker, stranger;
  const std::string package = "the new program";
  std::mutex signature_mutex;  // the server's thread reads what each case sets
  std::string signature;
  const std::string offered = "/" + updater::package_name("0.9.0");
  std::string package_path;  // where the feed says the package is
  // The handler uses `server` inside its own initialiser. That works because url() is called only
  // when a request arrives, after construction.
  marrowby_lib::models::testing::LoopbackServer server(
      [&](const marrowby_lib::models::testing::Request& req) {
        marrowby_lib::models::testing::Reply r;
        std::lock_guard lock(signature_mutex);
        // Any path other than the package's gets the offer, so the update check is answered
        // whatever its target and architecture are.
        if (req.path == package_path) {
          r.body = package;
        } else {
          r.body = json{{"version", "0.9.0"},
                        {"url", server.url() + package_path},
                        {"signature", signature}}
                       .dump();
        }
        return r;
      });
  marrowby_lib::testing::TempDir dir;
  const auto program = dir.path() / "Marrowby.AppImage";
  // The signed comment names the file the signature is for. substr(1) drops the leading slash,
  // since `offered` is a request path and the comment holds a bare file name.
  const std::string of_pkg = maker.sign(package, true, "timestamp:2\tfile:" + offered.substr(1));
  const std::string old = "/" + updater::package_name("0.7.0");
  const std::string nightly = "/" + updater::package_name("0.9.0+nightly.20261217");
  struct Case {
    std::string key;
    std::string path;
    std::string signature;
    std::string error;  // empty: installed
    // Whether the package should have been requested. The two unusable keys are turned down before
    // any download; a wrong signer or a wrong file name comes to light only once the package has
    // been fetched.
    bool fetched;
  } cases[] = {
      {MARROWBY_UPDATER_PLACEHOLDER_PUBKEY, offered, of_pkg,
       "version 0.9.0 was not installed: its package cannot be verified with this build's key "
       "(this build carries no update key)",
       false},
      {"bm90IGEga2V5Cg==", offered, of_pkg,
       "version 0.9.0 was not installed: its package cannot be verified with this build's key "
       "(the update key of this build is not a minisign public key)",
       false},
      {stranger.pubkey_text(), offered, of_pkg,
       "version 0.9.0 was not installed: its package cannot be verified "
       "with this build's key (",
       true},
      // A genuine signature of an older package, replayed as this version's.
      {maker.pubkey_text(), offered,
       maker.sign(package, true, "timestamp:1\tfile:Marrowby_0.8.0.AppImage"),
       "version 0.9.0 was not installed: its package cannot be verified with this build's key "
       "(its signature is of the file Marrowby_0.8.0.AppImage, not of " +
           offered.substr(1) + ", the package of version 0.9.0)",
       true},
      // The same, with the old package's own address: the address and the signature agree, and
      // the version offered is named by neither.
      {maker.pubkey_text(), old, maker.sign(package, true, "timestamp:1\tfile:" + old.substr(1)),
       "version 0.9.0 was not installed: its package cannot be verified with this build's key "
       "(its signature is of the file " +
           old.substr(1) + ", not of " + offered.substr(1) + ", the package of version 0.9.0)",
       true},
      // A nightly of the version offered, at its own address: a name that holds the version.
      {maker.pubkey_text(), nightly,
       maker.sign(package, true, "timestamp:1\tfile:" + nightly.substr(1)),
       "version 0.9.0 was not installed: its package cannot be verified with this build's key "
       "(its signature is of the file " +
           nightly.substr(1) + ", not of " + offered.substr(1) + ", the package of version 0.9.0)",
       true},
      {maker.pubkey_text(), offered, of_pkg, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.path);
    {
      // The server's thread reads both values under this mutex, so they are changed together: an
      // offer never pairs one case's address with another's signature.
      std::lock_guard lock(signature_mutex);
      signature = c.signature;
      package_path = c.path;
    }
    // Written anew for each case, so that a file replaced in one case cannot affect the next.
    marrowby_lib::testing::write_file(program, "old program");
    auto settings = build_settings_for(server.url());
    settings.pubkey = c.key;
    settings.program_file = [&] { return std::optional(program); };
    Answers a;
    size_t fetched_before = 0;
    {
      plugins::UpdaterPlugin updater(settings);
      updater.handle("check", json::object(), a.responder());
      ASSERT_TRUE(a.wait_for(1));
      ASSERT_TRUE(a.replies[0].has_value()) << a.replies[0].error();
      // The check's reply carries the id under which the plugin keeps the offer; the install call
      // refers to the offer by that id alone.
      const uint64_t rid = a.replies[0]->at("rid").get<uint64_t>();
      // Adds one for each request whose path is the package's. Several cases share a path and the
      // server's list keeps growing, so only the difference across the install call says whether
      // this case fetched it.
      for (const auto& r : server.requests()) fetched_before += r.path == c.path;
      updater.handle("download_and_install", {{"rid", rid}}, a.responder());
      ASSERT_TRUE(a.wait_for(2));
    }
    // Counted after the updater is gone, when it can send no further request.
    size_t fetched_after = 0;
    for (const auto& r : server.requests()) fetched_after += r.path == c.path;
    EXPECT_EQ(fetched_after > fetched_before, c.fetched);
    if (c.error.empty()) {
      EXPECT_EQ(a.error(1), "ok");
      EXPECT_EQ(marrowby_lib::testing::read_file(program), package);
    } else {
      // A prefix is compared because the stranger case stops at the opening bracket and leaves the
      // verifier's own reason open.
      EXPECT_TRUE(a.error(1).starts_with(c.error)) << a.error(1);
      // A refusal must leave the installed program as it was, even where the package had already
      // been downloaded.
      EXPECT_EQ(marrowby_lib::testing::read_file(program), "old program");
    }
  }
}

TEST(UpdaterPlugin, AnUnreachableFeedIsAnErrorAndNothingIsInstalledUnverified) {
  marrowby_lib::testing::TempDir dir;
  const auto program = dir.path() / "Marrowby.AppImage";
  marrowby_lib::testing::write_file(program, "old program");
  auto settings = unreachable_feed(some_minisign_key());
  // Makes sure the key is readable, so that the failures below come from the feed and the ids and
  // not from the key.
  ASSERT_TRUE(minisign::parse_public_key(settings.pubkey));
  settings.program_file = [&] { return std::optional(program); };
  Answers a;
  {
    plugins::UpdaterPlugin updater(settings);
    updater.handle("check", json::object(), a.responder());
    // No check has succeeded, so no offer exists and the id 1 refers to nothing.
    updater.handle("install", {{"rid", 1}}, a.responder());
    updater.handle("download", {{"rid", 1}}, a.responder());
    ASSERT_TRUE(a.wait_for(3));
  }
  std::vector<std::string> errors;
  for (size_t i = 0; i < 3; ++i) errors.push_back(a.error(i));
  // The check answers once its connection has failed, so its place among the three replies is not
  // fixed. Sorting puts the two "resource" errors before the one that begins with "the".
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0], "resource id is invalid");
  EXPECT_EQ(errors[1], "resource id is invalid");
  EXPECT_TRUE(errors[2].starts_with("the update service could not be reached (")) << errors[2];
  EXPECT_EQ(marrowby_lib::testing::read_file(program), "old program");
}

TEST(OpenerPlugin, AnAddressIsOpenedOnlyWhenTheScopeAdmitsIt) {
  // The launcher passed to the plugin records commands instead of running them, so the test opens
  // nothing on the machine.
  std::vector<marrowby_lib::reveal::OpenCommand> launched;
  const plugins::ChosenPaths chosen;
  plugins::OpenerPlugin opener(
      chosen, [&](const marrowby_lib::reveal::OpenCommand& c) -> std::expected<void, std::string> {
        launched.push_back(c);
        return {};
      });
  const marrowby_lib::shell::acl::CallScope mail{
      .scope = {.allow = {json{{"url", "mailto:*"}}}, .deny = {}}};
  EXPECT_TRUE(opener.handle("open_url", {{"url", "mailto:a@b.test"}}, mail));
  auto refused = opener.handle("open_url", {{"url", "file:///etc/passwd"}}, mail);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
  // One entry after two calls shows that the refused address never reached the launcher.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].args.back(), "mailto:a@b.test");
}

// Revealing shows what lies in the library folder, or what the user chose in a file dialog of the
// page, judged by where a path really leads; anything else is refused and nothing is opened.
TEST(OpenerPlugin, RevealShowsOnlyTheLibraryAndWhatTheUserChose) {
  namespace fs = std::filesystem;
  marrowby_lib::testing::TempHome home;
  const fs::path lib = home.library_root();
  const fs::path lecture = lib / "Physics" / "Physics_2025-03-03_090507";
  marrowby_lib::testing::write_file(lecture / "export.md", "x");
  marrowby_lib::testing::write_file(home.home() / "Downloads" / "deck.pdf", "chosen");
  marrowby_lib::testing::write_file(home.home() / "Downloads" / "other.pdf", "not chosen");
  marrowby_lib::testing::write_file(home.home() / "Chosen folder" / "inside.pdf", "below it");
  // The name begins with the library folder's own name, which would fool a check that compares the
  // paths as text without regard to where a folder name ends.
  marrowby_lib::testing::write_file(home.home() / "Marrowby-old" / "notes.txt", "a sibling");
  fs::create_symlink("/etc/passwd", lecture / "link-out");
  // This link leads out of the library as the other one does, but to a file the user chose, so it
  // must be admitted by its target.
  fs::create_symlink(home.home() / "Downloads" / "deck.pdf", lecture / "link-to-chosen");
  plugins::ChosenPaths chosen;
  chosen.add((home.home() / "Downloads" / "deck.pdf").string());
  // Choosing a folder admits revealing that folder itself; the cases below expect a file inside it
  // to be refused.
  chosen.add((home.home() / "Chosen folder").string());
  chosen.add((home.home() / "gone.pdf").string());  // not there: not recorded

  // Expected folders are resolved too, since the temporary home may itself be reached through a
  // link. fs::canonical throws for a path that does not exist, so it is used only on folders made
  // above.
  const auto real = [](const fs::path& p) { return fs::canonical(p).string(); };
  // Revealing opens the folder that holds the item: a session folder opens Physics, and the
  // library itself opens the home folder. For a link it is the folder of the target, so
  // link-to-chosen opens Downloads.
  const struct {
    const char* what;
    json args;
    std::string error;                  // empty: shown
    std::vector<std::string> launched;  // the folders opened
  } cases[] = {
      {"a file of the library", {{"path", (lecture / "export.md").string()}}, "", {real(lecture)}},
      {"a session folder", {{"path", lecture.string()}}, "", {real(lecture.parent_path())}},
      {"the library itself", {{"path", lib.string()}}, "", {real(home.home())}},
      {"dot-dot that stays inside",
       {{"path", (lecture / ".." / "Physics_2025-03-03_090507" / "export.md").string()}},
       "",
       {real(lecture)}},
      {"a file the user chose",
       {{"path", (home.home() / "Downloads" / "deck.pdf").string()}},
       "",
       {real(home.home() / "Downloads")}},
      {"a folder the user chose",
       {{"path", (home.home() / "Chosen folder").string()}},
       "",
       {real(home.home())}},
      {"a link of the library to a chosen file",
       {{"path", (lecture / "link-to-chosen").string()}},
       "",
       {real(home.home() / "Downloads")}},
      {"several, all admitted",
       {{"paths", json::array({(lecture / "export.md").string(),
                               (home.home() / "Downloads" / "deck.pdf").string()})}},
       "",
       {real(lecture), real(home.home() / "Downloads")}},
      {"a system file", {{"path", "/etc/passwd"}}, "Not allowed to reveal path /etc/passwd", {}},
      {"the root folder", {{"path", "/"}}, "Not allowed to reveal path /", {}},
      {"the home folder",
       {{"path", home.home().string()}},
       "Not allowed to reveal path " + home.home().string(),
       {}},
      {"a file beside the chosen one",
       {{"path", (home.home() / "Downloads" / "other.pdf").string()}},
       "Not allowed to reveal path " + (home.home() / "Downloads" / "other.pdf").string(),
       {}},
      {"a file below a chosen folder",
       {{"path", (home.home() / "Chosen folder" / "inside.pdf").string()}},
       "Not allowed to reveal path " + (home.home() / "Chosen folder" / "inside.pdf").string(),
       {}},
      {"a sibling whose name begins like the library's",
       {{"path", (home.home() / "Marrowby-old" / "notes.txt").string()}},
       "Not allowed to reveal path " + (home.home() / "Marrowby-old" / "notes.txt").string(),
       {}},
      {"dot-dot out of the library",
       {{"path", (lib / ".." / "Downloads" / "other.pdf").string()}},
       "Not allowed to reveal path " + (lib / ".." / "Downloads" / "other.pdf").string(),
       {}},
      {"a link of the library that leads out",
       {{"path", (lecture / "link-out").string()}},
       "Not allowed to reveal path " + (lecture / "link-out").string(),
       {}},
      {"one admitted and one not",
       {{"paths", json::array({(lecture / "export.md").string(), "/etc/passwd"})}},
       "Not allowed to reveal path /etc/passwd",
       {}},
      {"a path holding a NUL byte, whose part before it is the library",
       {{"path", lib.string() + "/Physics" + std::string(1, '\0') + "/../../x"}},
       "the path \"" + lib.string() + "/Physics\\0/../../x\" holds a NUL byte (after \"" +
           lib.string() + "/Physics\"); no file can be named so",
       {}},
      {"a relative path", {{"path", "relative.txt"}}, "path not found: relative.txt", {}},
      {"a path that is not there",
       {{"path", (home.home() / "gone.pdf").string()}},
       "path not found: " + (home.home() / "gone.pdf").string(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> launched;
    // A new opener for each case records into that case's own list, while all of them share the
    // same set of chosen paths.
    plugins::OpenerPlugin opener(
        chosen,
        [&](const marrowby_lib::reveal::OpenCommand& cmd) -> std::expected<void, std::string> {
          launched.push_back(cmd.args.back());
          return {};
        });
    // This scope holds only an https address and no path, so the reveals admitted here rest on the
    // library and the chosen paths.
    auto r = opener.handle("reveal_item_in_dir", c.args, https_only());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // Compares the folders in order. For a refused call the list must be empty, so with one
    // admitted path and one refused, the admitted one must not be opened either.
    EXPECT_EQ(launched, c.launched);
  }
}

// The answer the page gets for one plugin call, as the shell gives it: a reply's error text, or
// the shell's last-guard wording should a handler throw.
template <class Call>
std::string page_error(const std::string& key, Call&& call) {
  // A thrown exception becomes text of the same form as a plugin's own refusal. Its what() still
  // has to match the expected words, so an unexpected exception shows up as a failed comparison.
  try {
    const Reply r = call();
    return r ? "ok" : r.error();
  } catch (const std::exception& e) {
    return "invalid args for command " + key + ": " + e.what();
  }
}

TEST(PluginArgs, BadArgumentsAreAnsweredInTheSameWords) {
  struct Case {
    const char* group;
    const char* cmd;
    json args;
    const char* expected;
  };
  // A value of the wrong type counts as missing: the number 7 for a url, the string "1" or the
  // fraction 1.5 for an id, and a list with one wrong element. The outermost field at fault is
  // named, so a clientConfig given as a string is reported itself and not its url.
  const Case cases[] = {
      {"http", "fetch", json::object(), "missing field `clientConfig`"},
      {"http", "fetch", {{"clientConfig", "https://a.test/"}}, "missing field `clientConfig`"},
      {"http", "fetch", {{"clientConfig", json::object()}}, "missing field `url`"},
      {"http", "fetch", {{"clientConfig", {{"url", 7}}}}, "missing field `url`"},
      {"http",
       "fetch",
       {{"clientConfig", {{"url", "https://a.test/"}, {"data", "not base64!"}}}},
       "`data` is not Base64"},
      {"http",
       "fetch",
       {{"clientConfig",
         {{"url", "https://a.test/"}, {"headers", json::array({json::array({"Accept", 1})})}}}},
       "missing field `headers`"},
      {"http", "fetch_send", json::object(), "missing field `rid`"},
      {"http", "fetch_read_body", {{"rid", "1"}}, "missing field `rid`"},
      {"http", "fetch_cancel", {{"rid", 1.5}}, "missing field `rid`"},
      {"opener", "open_url", json::object(), "missing field `url`"},
      {"opener", "open_url", {{"url", nullptr}}, "missing field `url`"},
      {"opener", "reveal_item_in_dir", json::object(), "missing field `path`"},
      {"opener",
       "reveal_item_in_dir",
       {{"paths", json::array({"/tmp", 3})}},
       "missing field `paths`"},
      {"updater", "download", json::object(), "missing field `rid`"},
      {"updater", "install", {{"rid", "2"}}, "missing field `rid`"},
  };
  // The same plugins serve every case, so an earlier refusal must not change how a later call is
  // answered.
  plugins::HttpPlugin http;
  plugins::UpdaterPlugin updater(unreachable_feed(""));
  const plugins::ChosenPaths chosen;
  plugins::OpenerPlugin opener(
      chosen, [](const marrowby_lib::reveal::OpenCommand&) -> std::expected<void, std::string> {
        // The opener cases must be refused before the launcher is called; reaching it fails the
        // test.
        ADD_FAILURE() << "nothing is launched on bad arguments";
        return {};
      });
  for (const Case& c : cases) {
    const std::string key = fmt::format("plugin:{}|{}", c.group, c.cmd);
    const std::string got = page_error(key, [&]() -> Reply {
      // The opener returns its answer directly, while the other two answer through a callback, so
      // both ways are brought to a single Reply here.
      if (std::string_view(c.group) == "opener") return opener.handle(c.cmd, c.args, https_only());
      // Lives for one call only. That is enough because each of these calls is expected to answer
      // once, and the wait below holds the object until the answer is in.
      Answers a;
      if (std::string_view(c.group) == "http") {
        http.handle(c.cmd, c.args, https_only(), a.responder());
      } else {
        updater.handle(c.cmd, c.args, a.responder());
      }
      EXPECT_TRUE(a.wait_for(1));
      // If no answer came, at() throws and page_error turns that into text, so the case fails with
      // a message and does not end the program.
      return a.replies.at(0);
    });
    // The first case, for example, expects "invalid args for command plugin:http|fetch: missing
    // field `clientConfig`".
    EXPECT_EQ(got, fmt::format("invalid args for command {}: {}", key, c.expected))
        << key << " " << c.args.dump();
  }
}

}  // namespace
