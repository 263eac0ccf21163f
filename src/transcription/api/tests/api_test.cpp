/*
 * Tests the cloud transcription path from audio preparation to the finished event log. The early
 * tests call the conversion, reply parsing and address checks directly; the upload tests talk to a
 * loopback HTTP server that records its requests. FakePage plays the page in the token handshake,
 * answering from a script on threads of its own. The whole runs combine a recording in a temporary
 * session, the server and the page, then compare the uploads, log lines and progress events. Waits
 * that should end early use a long guard, so a slow machine does not fail them.
 */
#include "transcription/api/api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "events/event_log.h"
#include "models/tests/loopback_server.h"
#include "testing/fixtures.h"
#include "transcription/api/wav_16k.h"

namespace {

namespace api = marrowby_lib::transcription::api;
namespace http = marrowby_lib::http;
namespace wav = marrowby_lib::audio::wav;
using marrowby_lib::models::testing::LoopbackServer;
using marrowby_lib::models::testing::Reply;
using marrowby_lib::models::testing::Request;
using marrowby_lib::state::AppHandle;
using marrowby_lib::state::TokenWaiters;
using marrowby_lib::testing::TempDir;
using marrowby_lib::transcription::Backend;

Reply reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The extra braces around the object make "utterances" an array with one element.
std::string utterances(double start, double end, const std::string& text) {
  return nlohmann::json{
      {"results", {{"utterances", {{{"start", start}, {"end", end}, {"transcript", text}}}}}}}
      .dump();
}

// Takes interleaved samples. The ASSERT macros return only from this helper, so a failure here is
// recorded but the calling test goes on.
void write_wav(const std::filesystem::path& p, uint32_t rate, uint16_t channels,
               const std::vector<int16_t>& samples) {
  auto w = wav::WavWriter::create(p, wav::WavSpec{.channels = channels,
                                                  .sample_rate = rate,
                                                  .bits_per_sample = 16,
                                                  .sample_kind = wav::SampleKind::Int});
  ASSERT_TRUE(w) << w.error();
  for (int16_t s : samples) ASSERT_TRUE(w->write_sample(s));
  ASSERT_TRUE(w->finalize());
}

// ---- audio preparation ------------------------------------------------------------------------

TEST(ReadWav16kMono, FailuresOfTheSessionAudio) {
  TempDir dir;
  EXPECT_EQ(api::read_wav_16k_mono(dir.path()).error().outermost(),
            "audio.wav not found in session — record something first");

  marrowby_lib::testing::write_file(dir.path() / "audio.wav", "not a wave file at all");
  auto r = api::read_wav_16k_mono(dir.path());
  EXPECT_EQ(r.error().outermost(), "opening " + (dir.path() / "audio.wav").string());
  // Two messages: the context with the path, and the cause beneath it.
  EXPECT_EQ(r.error().messages.size(), 2u);

  write_wav(dir.path() / "audio.wav", 16000, 1, {});
  EXPECT_EQ(api::read_wav_16k_mono(dir.path()).error().outermost(),
            "audio.wav has no samples (silent recording?)");
}

// A recording outside the library behind a link in the place of audio.wav is not sent anywhere;
// a FIFO or a device there is refused without waiting. The message names the file.
TEST(ReadWav16kMono, ALinkOrSpecialFileIsNamedAndNotRead) {
  TempDir dir;
  TempDir outside;
  const auto outside_take = outside.path() / "take.wav";
  // A valid recording, so that a link wrongly followed would answer "read" and not fail for some
  // other reason.
  write_wav(outside_take, 16000, 1, std::vector<int16_t>(16000, 7));
  const auto audio = dir.path() / "audio.wav";
  for (const auto& entry : marrowby_lib::testing::hostile_entries()) {
    SCOPED_TRACE(entry.what);
    // Clears the entry of the round before; in the first round there is nothing to remove, which
    // is no error.
    std::filesystem::remove(audio);
    if (!entry.plant(audio, outside_take)) continue;
    // Read in a child process, so that an open that blocks on a FIFO shows up as a missing answer
    // instead of hanging the whole test run.
    auto answer = marrowby_lib::testing::run_in_child([&] {
      auto r = api::read_wav_16k_mono(dir.path());
      return r ? std::string("read") : r.error().joined();
    });
    ASSERT_TRUE(answer) << "the read waited on the planted entry";
    EXPECT_EQ(*answer, "opening " + audio.string() + ": " + audio.string() + ": " +
                           (entry.is_link ? "symbolic link not followed" : "not a regular file"));
  }
}

TEST(ReadWav16kMono, ScalesAveragesAndResamples) {
  TempDir dir;
  // 16 kHz is used unchanged; integer samples are divided by 32768, so -32768 is exactly -1.
  write_wav(dir.path() / "audio.wav", 16000, 1, {-32768, 16384, 32767, 0});
  auto r = api::read_wav_16k_mono(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f}));

  // Stereo runs are averaged; a last incomplete run is divided by the full count.
  write_wav(dir.path() / "audio.wav", 16000, 2, {16384, 0, -16384, -16384, 8192});
  r = api::read_wav_16k_mono(dir.path());
  ASSERT_TRUE(r);
  // The pairs average to 8192 and -16384, which is 0.25 and -0.5 after division by 32768. The lone
  // 8192 is still halved to 4096, giving 0.125.
  EXPECT_EQ(*r, (std::vector<float>{0.25f, -0.5f, 0.125f}));

  struct Case {
    uint32_t rate;
    size_t in, out;
  };
  // Lengths scale by 16000 / rate: 441 samples at 44100 Hz give exactly 160, 3 at 8000 Hz give 6,
  // and 5 at 48000 Hz give 1.67, which becomes 2.
  for (const Case c : {Case{44100, 441, 160}, Case{48000, 5, 2}, Case{8000, 3, 6}}) {
    write_wav(dir.path() / "audio.wav", c.rate, 1, std::vector<int16_t>(c.in, 1000));
    r = api::read_wav_16k_mono(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.out) << c.rate;
  }
}

TEST(Resample, InterpolatesBetweenNeighbours) {
  // 8 kHz doubles: every second output sample lies halfway; the last repeats its neighbour.
  const std::vector<float> mono = {0.0f, 1.0f, -1.0f};
  // Each output step is half an input sample: 0.5 lies between 0 and 1, and the fourth value, 0,
  // between 1 and -1. Past the last input there is no neighbour, so -1 is repeated.
  EXPECT_EQ(api::resample_to_16k(mono, 8000),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, -1.0f, -1.0f}));
}

TEST(EncodeWav16k, ClampsScalesAndTruncates) {
  const std::vector<float> in = {-1.0f, 2.0f, 0.5f, -0.50001f, NAN, 1.0f};
  auto bytes = api::encode_wav_16k(in);
  ASSERT_TRUE(bytes);
  auto reader = wav::WavReader::from_memory(*bytes);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->spec(), (wav::WavSpec{.channels = 1,
                                          .sample_rate = 16000,
                                          .bits_per_sample = 16,
                                          .sample_kind = wav::SampleKind::Int}));
  std::vector<int32_t> out;
  while (auto s = reader->next_int()) out.push_back(*s);
  // The factor is 32767, so -1 gives -32767 and not -32768. 2.0 is clamped to 1 first; 0.5 gives
  // 16383.5 and -0.50001 gives -16383.8, both cut toward zero; NaN becomes 0.
  EXPECT_EQ(out, (std::vector<int32_t>{-32767, 32767, 16383, -16383, 0, 32767}));
}

// ---- the service reply ------------------------------------------------------------------------

TEST(SegmentsFromReply, ReadsOnlyUsableUtterances) {
  const auto reply = nlohmann::json::parse(R"({"results": {"utterances": [
      {"start": 1.25, "end": "later", "transcript": " hi "},
      {"start": 2, "end": 3},
      {"start": 4, "end": 5, "transcript": "   "},
      {"start": -1.5, "end": 0.0015, "transcript": "neg"},
      {"start": "x", "end": 7, "transcript": 42},
      {"start": 1e30, "transcript": "huge"}]}, "metadata": {}})");
  // Three of six survive. "hi" has a textual end, so its end takes the start, 1250. "neg" has its
  // start raised to 0 and its end, 1.5 ms, cut to 1. "huge" hits the maximum, and its missing end
  // follows. The others have no transcript, a blank one or a number in its place.
  EXPECT_EQ(api::segments_from_reply(reply),
            (std::vector<api::Segment>{
                {"hi", 1250, 1250}, {"neg", 0, 1}, {"huge", UINT64_MAX, UINT64_MAX}}));
  // Each shape breaks off at a different level: no results, no utterances, results or utterances
  // of the wrong type, and a reply that is not an object.
  for (const char* shape : {R"({})", R"({"results": {}})", R"({"results": []})",
                            R"({"results": {"utterances": {}}})", R"([1, 2])"}) {
    EXPECT_TRUE(api::segments_from_reply(nlohmann::json::parse(shape)).empty()) << shape;
  }
}

// ---- addresses --------------------------------------------------------------------------------

TEST(CheckAddress, HttpsAnywhereHttpOnlyToThisComputer) {
  for (const char* ok :
       {"https://api.example", "https://api.example:8443/base/", "http://127.0.0.1:9",
        "http://127.8.0.1", "http://localhost:1234/x", "HTTP://LOCALHOST", "http://[::1]:80/"}) {
    EXPECT_TRUE(http::check_address(ok)) << ok;
  }
  for (const char* refused :
       {"http://api.example", "http://127.0.0.1.example.com", "http://10.0.0.1", "ftp://127.0.0.1",
        "file:///etc/passwd", "not an address", ""}) {
    EXPECT_FALSE(http::check_address(refused)) << refused;
  }
}

TEST(ParseContentLength, DecimalWithOptionalPlus) {
  EXPECT_EQ(http::parse_content_length("3000000"), 3000000u);
  EXPECT_EQ(http::parse_content_length("+12"), 12u);
  // The largest 64-bit value is still accepted; the number one higher, last in the list below, is
  // refused instead of wrapping to 0.
  EXPECT_EQ(http::parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "12a", " 12", "0x10", "18446744073709551616"}) {
    EXPECT_EQ(http::parse_content_length(bad), std::nullopt) << bad;
  }
}

// ---- one upload -------------------------------------------------------------------------------

TEST(TranscribeViaProxy, SendsTheBodyWithBearerAndReadsTheReply) {
  LoopbackServer server([](const Request&) { return reply(200, utterances(0.5, 1.5, "hello")); });
  // Not a complete WAV: the upload passes the bytes on unread, zero byte included.
  const std::vector<unsigned char> body = {'R', 'I', 'F', 'F', 0, 1, 2, 3};
  // Trailing slashes of the address are dropped, so both rounds must request the same path.
  for (const std::string suffix : {"", "///"}) {
    auto r = api::transcribe_via_proxy(server.url() + suffix, "tok-123", body);
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(*r, (std::vector<api::Segment>{{"hello", 500, 1500}}));
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/transcribe/deepgram");
    EXPECT_EQ(q.headers.at("authorization"), "Bearer tok-123");
    EXPECT_EQ(q.headers.at("content-type"), "audio/wav");
    EXPECT_EQ(q.body, std::string(body.begin(), body.end()));
  }
}

TEST(TranscribeViaProxy, FailuresAndTheTokenNeverInTheirText) {
  const std::string token = "secret-token-XYZ";
  struct Case {
    std::string label;
    Reply answer;
    std::string message;
    http::Limits limits{};
  };
  // Stalls before the first byte of the body for far longer than the case's low-speed limits
  // allow, so the client has to give up by itself.
  Reply stalled = reply(200, utterances(0, 1, "late"));
  stalled.stall_at = 0;
  stalled.stall = std::chrono::milliseconds(5000);
  const std::vector<Case> cases = {
      {"server error", reply(502, "  upstream down \n"), "proxy HTTP 502: upstream down"},
      {"refused token echoed", reply(401, "invalid token " + token),
       "proxy HTTP 401: invalid token [token]"},
      {"not JSON", reply(200, "<html>"), "parsing proxy JSON"},
      {"stalled", stalled, "proxy request failed: Operation too slow",
       marrowby_lib::models::testing::stall_limits()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackServer server([&](const Request&) { return c.answer; });
    auto r = api::transcribe_via_proxy(server.url(), token, {1, 2, 3}, c.limits);
    ASSERT_FALSE(r);
    // Compared by prefix, because the HTTP library may add details after the fixed part.
    EXPECT_TRUE(r.error().outermost().starts_with(c.message)) << r.error().outermost();
    // The joined text includes the inner causes, not just the outermost message.
    EXPECT_EQ(r.error().joined().find(token), std::string::npos);
  }
}

TEST(TranscribeViaProxy, NoAnswerMeansRequestFailed) {
  std::string closed;
  {
    // The server is gone at the end of this block, which leaves an address where nothing listens.
    LoopbackServer gone([](const Request&) { return reply(200, "{}"); });
    closed = gone.url();
  }
  auto r = api::transcribe_via_proxy(closed, "t", {1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().outermost().starts_with("proxy request failed: ")) << r.error().joined();

  // The token would travel in the clear: plain http to another computer is refused unsent.
  r = api::transcribe_via_proxy(closed, "tok\r\nX-Injected: 1", {1});
  // This message, and not a connection error from the dead address, shows that the token is
  // checked before anything is sent.
  EXPECT_EQ(r.error().outermost(),
            "proxy request failed: the sign-in token is not a valid header value");

  r = api::transcribe_via_proxy("http://service.example", "t", {1});
  EXPECT_EQ(r.error().outermost(),
            "proxy request failed: only https addresses are allowed (plain http only to this "
            "computer)");
}

// ---- the token handshake ----------------------------------------------------------------------

// A page stand-in: answers each "clerk_token_request" from its own thread with the next scripted
// answer (none: does not answer), and records every event.
class FakePage {
 public:
  // The callback captures this page, so the object must stay where it is; its mutex and lists are
  // declared before app_ and therefore exist before the handle does.
  explicit FakePage(std::vector<std::optional<std::string>> answers)
      : answers_(std::move(answers)),
        app_([this](const std::string& event, const nlohmann::json& payload) {
          on_event(event, payload);
        }) {}
  // Joins the answering threads first: destroying a std::thread that is still joinable would end
  // the program.
  ~FakePage() {
    for (auto& t : threads_) t.join();
  }
  AppHandle& app() { return app_; }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (auto& [e, p] : events()) {
      if (e == "whisper-transcribe-progress") out.push_back(p);
    }
    return out;
  }

 private:
  void on_event(const std::string& event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    if (event != "clerk_token_request") return;
    // Every token request uses up one place in the script, also one that gets no answer, so an
    // empty entry stands for exactly one time-out. Requests beyond the script stay unanswered.
    const size_t i = requests_++;
    if (i >= answers_.size() || !answers_[i]) return;
    // The thread shares ownership of the waiter table and copies number and token, so it touches
    // no member of the page and needs no lock.
    auto waiters = app_.shared_token_waiters();
    threads_.emplace_back([waiters, nonce = payload.get<uint64_t>(), token = *answers_[i]] {
      api::clerk_token_response(nonce, token, *waiters);
    });
  }

  std::mutex mutex_;
  std::vector<std::optional<std::string>> answers_;
  size_t requests_ = 0;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::thread> threads_;
  AppHandle app_;
};

TEST(FreshClerkToken, AnswerBlankAnswerAndNoAnswer) {
  FakePage page({"fresh-1", "   ", std::nullopt});
  EXPECT_EQ(api::fresh_clerk_token(page.app(), "start", marrowby_lib::testing::kLastGuard),
            "fresh-1");
  // A blank answer falls back to the start token at once, not after the full wait (which would
  // run into the last guard).
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api::fresh_clerk_token(page.app(), "start", marrowby_lib::testing::kLastGuard),
            "start");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, marrowby_lib::testing::kLastGuard);
  // The third scripted entry is empty, so this call runs out its 50 ms and falls back.
  EXPECT_EQ(api::fresh_clerk_token(page.app(), "start", std::chrono::milliseconds(50)), "start");
  // Neither the answered requests nor the timed-out one may leave a waiter behind.
  EXPECT_EQ(page.app().token_waiters().size(), 0u);

  const auto events = page.events();
  ASSERT_EQ(events.size(), 3u);
  // The payload is the bare request number, not an object, and the numbers rise from one request
  // to the next.
  EXPECT_TRUE(events[0].second.is_number_unsigned());
  EXPECT_LT(events[0].second.get<uint64_t>(), events[1].second.get<uint64_t>());
  EXPECT_LT(events[1].second.get<uint64_t>(), events[2].second.get<uint64_t>());

  // An answer after the wait, or for a number nobody asked for, changes nothing.
  api::clerk_token_response(events[2].second.get<uint64_t>(), "late", page.app().token_waiters());
  api::clerk_token_response(987654321, "stray", page.app().token_waiters());
  EXPECT_EQ(page.app().token_waiters().size(), 0u);
}

// ---- whole runs -------------------------------------------------------------------------------

class CloudRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two seconds of a 16 kHz tone.
    std::vector<int16_t> s(32000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    write_wav(session.path() / "audio.wav", 16000, 1, s);
  }
  std::vector<nlohmann::json> lines() {
    auto r = marrowby_lib::events::read_events_in(session.path());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<nlohmann::json>{};
  }
  // Goes through run_with_options, since the plain entry point fixes the token wait and the HTTP
  // limits. A run started with cancelled = true finds the flag set before its first piece.
  std::expected<void, marrowby_lib::transcription::ErrorChain> run(
      FakePage& page, const std::string& url, Backend backend = Backend::deepgram,
      bool cancelled = false) {
    api::RunOptions o;
    // The page's answers come from a thread of their own: wait for them as long as it takes.
    o.token_wait = marrowby_lib::testing::kLastGuard;
    o.limits.connect_timeout_s = 2;
    return api::run_with_options(page.app(), session.path(),
                                 std::make_shared<std::atomic<bool>>(cancelled), backend,
                                 kStartToken, url, o);
  }
  static constexpr const char* kStartToken = "tok-START-1";
  TempDir session;
};

TEST_F(CloudRun, RefusedTokenIsRetriedOnceWithAFreshOne) {
  // Accepts only the second scripted token, so the run must go from the blank answer to the start
  // token, be refused with 401, and ask again.
  LoopbackServer server([](const Request& q) {
    if (q.headers.at("authorization") != "Bearer tok-FRESH-2") return reply(401, "expired");
    return reply(200, utterances(0.25, 1.5, " good morning "));
  });
  FakePage page({"  ", "tok-FRESH-2"});  // the first request is answered blank: start token used
  auto r = run(page, server.url());
  ASSERT_TRUE(r) << r.error().joined();

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.at("authorization"), std::string("Bearer ") + kStartToken);
  EXPECT_EQ(reqs[1].headers.at("authorization"), "Bearer tok-FRESH-2");
  // The retry sends the same piece again, not the next one.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  // A 44-byte WAV header and two bytes for each of the 32000 samples.
  EXPECT_EQ(reqs[0].body.size(), 44u + 2 * 32000);

  const auto l = lines();
  // The refused attempt leaves no line; only the accepted reply is written, trimmed, with 0.25 s
  // as 250 ms.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(
      marrowby_lib::events::to_line(l[0]),
      R"({"end_ms":1500,"source":"deepgram_proxy","t":"transcript","text":"good morning","timestamp_ms":250})");
  const auto progress = page.progress();
  // One event after the single piece and one final event; the retry adds none.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].dump(), R"({"current_ms":2000,"done":false,"total_ms":2000})");
  EXPECT_EQ(progress[1].dump(), R"({"current_ms":2000,"done":true,"total_ms":2000})");
  // All tokens here begin with "tok-", so this one search covers the start token and the fresh one
  // in every event the page saw.
  for (const auto& [event, payload] : page.events()) {
    EXPECT_EQ(payload.dump().find("tok-"), std::string::npos) << event;
  }
}

TEST_F(CloudRun, SecondRefusalEndsTheRunWithoutLinesOrFinalProgress) {
  LoopbackServer server([](const Request& q) {
    // Echoes the whole header, so the expected message shows the token cut out while the word
    // Bearer stays.
    return reply(401, "bad credential " + q.headers.at("authorization"));
  });
  FakePage page({"tok-FRESH-2", "tok-FRESH-3"});
  auto r = run(page, server.url() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "proxy HTTP 401: bad credential Bearer [token]");
  // Two uploads and no third: a refused retry is final, although the page would go on being asked
  // if the run continued.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(page.progress().empty());
}

TEST_F(CloudRun, OpenaiNoTextAndCancel) {
  // A well-formed reply without utterances. The three blocks below share this server, so its
  // request count adds up across them.
  LoopbackServer server([](const Request&) { return reply(200, R"({"results":{}})"); });
  {
    // No answers are scripted: the back end is refused before a token is requested, so the long
    // guard is not waited out.
    FakePage page({});
    auto r = run(page, server.url(), Backend::openai);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().outermost().find("deepgram"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
  }
  {
    FakePage page({"tok-FRESH-2"});
    auto r = run(page, server.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(),
              "the provider returned no text — the recording may be silent, or the API key may "
              "lack transcription access");
    // The final progress event goes out although the run then ends in an error.
    EXPECT_EQ(page.progress().back().dump(), R"({"current_ms":2000,"done":true,"total_ms":2000})");
  }
  {
    FakePage page({});
    auto r = run(page, server.url(), Backend::deepgram, /*cancelled=*/true);
    // Cancelled before the first piece: a success without an upload, with the final event alone.
    EXPECT_TRUE(r);
    EXPECT_EQ(server.requests().size(), 1u);  // only the no-text run above uploaded
    ASSERT_EQ(page.progress().size(), 1u);
    EXPECT_TRUE(page.progress()[0]["done"].get<bool>());
  }
}

TEST(CloudRunChunks, TenMinutePiecesWithTheirOffsets) {
  TempDir session;
  // 601 seconds: one full ten-minute piece and one of a second.
  write_wav(session.path() / "audio.wav", 16000, 1, std::vector<int16_t>(601 * 16000, 100));
  LoopbackServer server([](const Request&) { return reply(200, utterances(2.5, 3, "x")); });
  FakePage page({"tok-A", "tok-B"});
  api::RunOptions o;
  o.token_wait = marrowby_lib::testing::kLastGuard;
  auto r =
      api::run_with_options(page.app(), session.path(), std::make_shared<std::atomic<bool>>(false),
                            Backend::deepgram, "tok-START", server.url(), o);
  ASSERT_TRUE(r) << r.error().joined();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first upload holds a full 9600000 samples, the second the remaining 16000, and each
  // carries the token requested just before it.
  EXPECT_EQ(reqs[0].body.size(), 44u + 2 * 9'600'000);
  EXPECT_EQ(reqs[1].body.size(), 44u + 2 * 16'000);
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok-A");
  EXPECT_EQ(reqs[1].headers.at("authorization"), "Bearer tok-B");
  auto l = marrowby_lib::events::read_events_in(session.path());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0]["timestamp_ms"], 2500);
  // The server gives both pieces the same times; the second gets the offset of 600000 ms, so 2500
  // becomes 602500 and 3000 becomes 603000.
  EXPECT_EQ((*l)[1]["timestamp_ms"], 602500);
  EXPECT_EQ((*l)[1]["end_ms"], 603000);
  std::vector<uint64_t> current;
  for (const auto& p : page.progress()) current.push_back(p["current_ms"].get<uint64_t>());
  // One value for the end of each piece, then the total again in the final event.
  EXPECT_EQ(current, (std::vector<uint64_t>{600000, 601000, 601000}));
}

}  // namespace
