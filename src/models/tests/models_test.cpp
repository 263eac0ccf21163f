/*
 * Tests the models commands against a temporary home folder and, for transfers, a local HTTP
 * server whose replies each test shapes. The download runs to its end inside the call, while an
 * EventLog behind the app handle gathers its progress events; the test then checks the result, the
 * folder's contents and the events together. The fixture unsets the download base so that the
 * machine's own setting does not change the expected addresses. Much of the checking is about what
 * must be absent afterwards: partial files, final files, requests or events.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "models/tests/loopback_server.h"
#include "testing/fixtures.h"

namespace {

namespace models = marrowby_lib::models;
using marrowby_lib::models::testing::LoopbackServer;
using marrowby_lib::models::testing::Reply;
using marrowby_lib::models::testing::Request;
using marrowby_lib::state::AppHandle;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;

struct Progress {
  uint64_t downloaded;
  uint64_t total;
  bool done;
  std::string model;
};

// Collects "whisper-download-progress" payloads (and checks their key order on the way).
struct EventLog {
  std::mutex mutex;
  std::vector<Progress> progress;
  std::vector<std::string> dumps;

  // The handle captures this EventLog by pointer, so the log must outlive every use of the handle.
  AppHandle handle() {
    return AppHandle([this](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      if (event != "whisper-download-progress") return;
      // The dump is kept beside the parsed fields because key order can only be checked on the
      // text.
      dumps.push_back(payload.dump());
      progress.push_back({payload.at("downloaded").get<uint64_t>(),
                          payload.at("total").get<uint64_t>(), payload.at("done").get<bool>(),
                          payload.at("model").get<std::string>()});
    });
  }
};

using marrowby_lib::testing::ScopedEnv;

Reply body_reply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The client's own limits unless the request is meant to stall.
models::DownloadOptions from(std::string base, marrowby_lib::http::Limits limits = {}) {
  models::DownloadOptions o;
  o.base = std::move(base);
  o.limits = limits;
  return o;
}

// Bytes vary with position, so lost, repeated or shifted blocks show up when the file is compared
// with the body. The pattern repeats every 256 bytes, as 131 is odd.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

class ModelsTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home.library_root() / ".models"; }
  TempHome home;
  // Unset for the whole test; tests that need a base set their own on top or pass one in the
  // options.
  ScopedEnv base{models::kDownloadBaseVariable, std::nullopt};
};

TEST_F(ModelsTest, ListOnAFreshSystemCreatesTheFolderAndMarksWhatIsThere) {
  // Guards the premise: the folder must be missing, or the check after the call would not show
  // that listing creates it.
  ASSERT_FALSE(std::filesystem::exists(dir()));
  auto rows = models::list_whisper_models();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  // An empty folder adds no rows of its own, so these are the four catalogue entries.
  ASSERT_EQ(rows->size(), 4u);
  // The whole row is compared as text, which pins the key order and shows that a catalogue row has
  // no "catalogue" key.
  EXPECT_EQ(
      (*rows)[1].dump(),
      R"({"name":"ggml-base.en.bin","url":")" + std::string(models::kDefaultDownloadBase) +
          R"(/ggml-base.en.bin","size_mb":142,"description":"base.en — recommended, ~realtime on CPU, good accuracy","downloaded":false,"in_use":false})");

  write_file(dir() / "ggml-small.en.bin", "x");
  write_file(dir() / "ggml-tiny.en.bin.part", "x");  // a partial download is not a model
  rows = models::list_whisper_models();
  ASSERT_TRUE(rows);
  std::vector<bool> downloaded;
  for (const auto& r : *rows) downloaded.push_back(r["downloaded"].get<bool>());
  // Rows follow the catalogue order (tiny, base, small, medium), so only the third is true. The
  // partial tiny file leaves the first false.
  EXPECT_EQ(downloaded, (std::vector<bool>{false, false, true, false}));
}

// A model put in the folder by hand is listed by its file, and the one a transcription would load
// is marked; a partial download is neither listed nor counted.
TEST_F(ModelsTest, ModelsPutInByHandAreListedAndTheOneInUseMarked) {
  // A model name set on the machine would take precedence over the default and change the in_use
  // marks.
  ScopedEnv no_choice(models::kModelEnvVar, std::nullopt);
  // Exactly 3 MiB, so the rounded size_mb is 3.
  write_file(dir() / "ggml-large-v3.bin", std::string(3 * 1024 * 1024, 'x'));
  write_file(dir() / "ggml-medium.en.bin.part", "x");
  write_file(dir() / "notes.txt", "x");
  auto rows = models::list_whisper_models();
  ASSERT_TRUE(rows) << rows.error();
  // Four catalogue rows and one for the large model; the partial file and notes.txt add none.
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[4].dump(),
            R"({"name":"ggml-large-v3.bin","url":null,"size_mb":3,"description":"put in the )"
            R"(models folder by hand","downloaded":true,"in_use":true,"catalogue":false})");

  // The recommended model, once there, is the one used; a name given in the environment first.
  write_file(dir() / "ggml-base.en.bin", "m");
  rows = models::list_whisper_models();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1]["in_use"], true);
  EXPECT_EQ((*rows)[4]["in_use"], false);
  // The default model is still in the folder, so this shows the environment's choice winning over
  // it.
  ScopedEnv chosen(models::kModelEnvVar, "ggml-large-v3.bin");
  rows = models::list_whisper_models();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1]["in_use"], false);
  EXPECT_EQ((*rows)[4]["in_use"], true);
}

TEST_F(ModelsTest, DownloadBaseIsASetting) {
  // Two trailing slashes show that all of them are stripped, and that the joined address has just
  // one before the file name.
  ScopedEnv set(models::kDownloadBaseVariable, "https://mirror.example/models//");
  EXPECT_EQ(models::download_base(), "https://mirror.example/models");
  auto rows = models::list_whisper_models();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["url"], "https://mirror.example/models/ggml-tiny.en.bin");
  // Replaces the value set above with a blank one, which must fall back to the default instead of
  // giving an address without a host.
  ScopedEnv blank(models::kDownloadBaseVariable, "  ");
  EXPECT_EQ(models::download_base(), models::kDefaultDownloadBase);
}

TEST_F(ModelsTest, FolderThatCannotBeCreatedFailsEveryOperationWithTheSystemText) {
  // With a plain file in the library folder's place, ".models" cannot be made below it, and the
  // system answers ENOTDIR, number 20 on Linux.
  write_file(home.library_root(), "a file where the library folder belongs");
  EventLog log;
  const std::string expected = "Not a directory (os error 20)";
  EXPECT_EQ(models::list_whisper_models().error(), expected);
  EXPECT_EQ(models::any_whisper_model_present().error(), expected);
  EXPECT_EQ(models::delete_whisper_model("ggml-base.en.bin").error(), expected);
  // No server is needed: the download stops at the folder step, before a request is made.
  EXPECT_EQ(models::download_whisper_model(log.handle(), "ggml-base.en.bin").error(), expected);
}

TEST_F(ModelsTest, DeleteAndPresence) {
  // This name has the right prefix but is not in the catalogue, so it is refused before the folder
  // is touched.
  EXPECT_EQ(models::delete_whisper_model("ggml-huge.bin").error(), "unknown model");
  EXPECT_TRUE(models::delete_whisper_model("ggml-base.en.bin"));  // nothing there is fine

  write_file(dir() / "ggml-large.bin", "x");         // a "ggml-" file outside the catalogue
  write_file(dir() / "ggml-base.en.bin.part", "x");  // a partial one
  // Neither file has an exact catalogue name. Comparing the expected with a bool also fails when
  // it holds an error.
  EXPECT_EQ(models::any_whisper_model_present(), false);

  write_file(dir() / "ggml-base.en.bin", "model");
  EXPECT_EQ(models::any_whisper_model_present(), true);
  ASSERT_TRUE(models::delete_whisper_model("ggml-base.en.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "ggml-base.en.bin"));
  // Deleting a model takes only the exact file; the partial file beside it stays.
  EXPECT_TRUE(std::filesystem::exists(dir() / "ggml-base.en.bin.part"));
  EXPECT_EQ(models::any_whisper_model_present(), false);
}

TEST_F(ModelsTest, DownloadRefusesNamesOutsideTheCatalogue) {
  // The tail shared by every message: the catalogue's file names in order, joined by commas.
  const std::string names =
      " — pick one of: ggml-tiny.en.bin, ggml-base.en.bin, ggml-small.en.bin, ggml-medium.en.bin";
  struct Case {
    std::string name, quoted;
  };
  const std::vector<Case> cases = {
      {"ggml-base.en", R"("ggml-base.en")"},
      {"GGML-BASE.EN.BIN", R"("GGML-BASE.EN.BIN")"},
      {"../x\"y\\z", R"("../x\"y\\z")"},
      {std::string("a\nb\x01", 4), R"("a\nb\u{1}")"},
  };
  EventLog log;
  for (const auto& c : cases) {
    EXPECT_EQ(models::download_whisper_model(log.handle(), c.name).error(),
              "unknown model " + c.quoted + names);
  }
  EXPECT_TRUE(log.progress.empty());
  // The name check comes before the folder is created, so a refused name leaves nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST(ModelsProgressStep, FollowsTheAnnouncedSize) {
  EXPECT_EQ(models::progress_step(0), 1048576u);
  EXPECT_EQ(models::progress_step(142'000'000), 1'420'000u);
  // One percent would be 30,000 bytes, so the 64 KiB floor applies.
  EXPECT_EQ(models::progress_step(3'000'000), 65536u);
}

// Every event but the last is not done and at least `step` past the one before; the last is done.
void expect_progress_shape(const std::vector<Progress>& events, uint64_t step, uint64_t size,
                           uint64_t announced) {
  // The opening event and the closing one are the least a successful download sends. ASSERT is
  // needed because front and back on an empty vector are undefined.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().downloaded, 0u);
  // The loop stops short of the last event, which may follow its predecessor by less than a step
  // because it reports whatever remained.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i].done);
    EXPECT_EQ(events[i].total, announced);
    if (i > 0) {
      EXPECT_GE(events[i].downloaded - events[i - 1].downloaded, step);
    }
  }
  EXPECT_TRUE(events.back().done);
  EXPECT_EQ(events.back().downloaded, size);
  // The closing total is the real size even when the announced one was 0.
  EXPECT_EQ(events.back().total, size);
}

TEST_F(ModelsTest, DownloadWithLengthInstallsTheFileAndReportsProgress) {
  const std::string body = pattern_bytes(3'000'000);
  LoopbackServer server([&](const Request&) { return body_reply(body); });
  // Left in place so that the comparison below would show old bytes if the new download were
  // appended to them.
  write_file(dir() / "ggml-tiny.en.bin.part", "stale bytes of an earlier attempt");
  EventLog log;
  // The trailing slash on the base must not double up: the server has to see "/ggml-tiny.en.bin".
  auto path =
      models::download_whisper_model(log.handle(), "ggml-tiny.en.bin", from(server.url() + "/"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (dir() / "ggml-tiny.en.bin").string());
  EXPECT_EQ(marrowby_lib::testing::read_file(*path), body);
  EXPECT_FALSE(std::filesystem::exists(dir() / "ggml-tiny.en.bin.part"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path, "/ggml-tiny.en.bin");
  // One percent of 3,000,000 is under the floor, so the expected step is 65,536.
  expect_progress_shape(log.progress, 65536, body.size(), body.size());
  EXPECT_EQ(log.dumps.back(),
            R"({"done":true,"downloaded":3000000,"model":"ggml-tiny.en.bin","total":3000000})");

  // A present model returns at once: no request, no event.
  EventLog again;
  auto second =
      models::download_whisper_model(again.handle(), "ggml-tiny.en.bin", from(server.url()));
  EXPECT_EQ(second, path);
  // The count is still the one request of the first download, so the second call did not reach the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(again.progress.empty());
}

TEST_F(ModelsTest, DownloadWithoutLengthReportsTotalZeroUntilTheEnd) {
  // Three steps of 1 MiB plus 17 bytes: long enough for events in between, and not a multiple of
  // the step.
  const std::string body = pattern_bytes(3 * 1048576 + 17);
  LoopbackServer server([&](const Request&) {
    Reply r = body_reply(body);
    // Without a Content-Length the end of the body is the closing of the connection, so there is
    // no announced size to check against and the events carry total 0.
    r.send_length = false;
    return r;
  });
  EventLog log;
  auto path = models::download_whisper_model(log.handle(), "ggml-base.en.bin", from(server.url()));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(marrowby_lib::testing::read_file(*path), body);
  expect_progress_shape(log.progress, 1048576, body.size(), 0);
}

TEST_F(ModelsTest, FailedDownloadsLeaveNoModelFile) {
  const std::string body = pattern_bytes(2'000'000);
  struct Case {
    std::string label;
    Reply reply;
    std::string prefix;  // of the error
    std::string detail;  // part of the client's text
    marrowby_lib::http::Limits limits{};
  };
  Reply cut = body_reply(body);
  // The header still announces 2,000,000 bytes while only 700,000 are sent, so the client sees the
  // connection close too early.
  cut.cut_after = 700'000;
  Reply stalled = body_reply(body);
  // After 20,000 bytes the server pauses for 4 seconds, well past the one second under 100,000
  // bytes per second that stall_limits allows.
  stalled.stall_at = 20'000;
  stalled.stall = std::chrono::milliseconds(4000);
  // The prefix tells how far the download got: "read: " once the body had begun, "HTTP request: "
  // when the reply itself was refused. Only the stalled case gets the tight limits, so a slow
  // machine does not upset the others.
  const std::vector<Case> cases = {
      {"cut in mid-body", cut, "read: ", "transfer closed"},
      {"error status", body_reply("no such model", 404), "HTTP request: ", "404"},
      {"stalled in mid-body", stalled, "read: ", "too slow",
       marrowby_lib::models::testing::stall_limits()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackServer server([&](const Request&) { return c.reply; });
    EventLog log;
    auto r = models::download_whisper_model(log.handle(), "ggml-small.en.bin",
                                            from(server.url(), c.limits));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir() / "ggml-small.en.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "ggml-small.en.bin.part"));
    // Progress events may have gone out before the failure, but none may claim completion.
    for (const auto& p : log.progress) EXPECT_FALSE(p.done);
  }
}

TEST_F(ModelsTest, UnreachableOrRefusedAddressFailsBeforeAnythingIsCreated) {
  std::string closed_url;
  {
    // The server is destroyed at the end of this block, which closes its port; the address stays
    // well formed but nothing listens there.
    LoopbackServer gone([](const Request&) { return body_reply(""); });
    closed_url = gone.url();
  }
  EventLog log;
  auto r = models::download_whisper_model(log.handle(), "ggml-tiny.en.bin", from(closed_url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("HTTP request: ")) << r.error();

  // Plain http is only for this computer: a model from the network comes over https.
  r = models::download_whisper_model(log.handle(), "ggml-tiny.en.bin",
                                     from("http://models.example"));
  EXPECT_EQ(r.error(),
            "HTTP request: only https addresses are allowed (plain http only to this computer)");
  // The folder itself exists, since it is made before the request. It must be empty because the
  // partial file is opened only when headers arrive, and the first event follows that.
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
  EXPECT_TRUE(log.progress.empty());
}

}  // namespace
