#pragma once
// Transcription through the hosted service. The session's audio is converted to 16 kHz mono, cut
// into ten-minute pieces, and each piece is uploaded as a WAV file to the service address +
// "/transcribe/deepgram" with the signed-in user's token as bearer credential. Before every upload
// the page is asked for a fresh token ("clerk_token_request" with a request number, answered by
// the command "clerk_token_response"); a refused token (401) gets one more fresh token and one
// retry. Every returned utterance becomes a "transcript" line of the session's event log.
//
// The token is a secret: it goes only into the Authorization header of an https request (plain
// http only to this computer), never into a log line, an error text or an event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "state/app_handle.h"
#include "state/token_waiters.h"
#include "transcription/backend.h"
#include "transcription/error_chain.h"
#include "transcription/take_audio.h"

namespace marrowby_lib::transcription::api {

// Samples of one upload: ten minutes at 16 kHz.
inline constexpr uint64_t kChunkSamples = 9'600'000;
inline constexpr std::chrono::milliseconds kTokenWait{8000};

// One recognised utterance, times relative to its chunk.
struct Segment {
  std::string text;  // trimmed, never empty
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool operator==(const Segment&) const = default;
};

// What the command path fixes and tests shorten.
struct RunOptions {
  std::chrono::milliseconds token_wait = kTokenWait;
  http::Limits limits{};
};

// The cloud worker's body. The token and address are those the page passed at the start; the
// worker has checked that neither is blank.
std::expected<void, ErrorChain> run(state::AppHandle app, const std::filesystem::path& session_dir,
                                    std::shared_ptr<std::atomic<bool>> cancel, Backend backend,
                                    std::string clerk_token, std::string proxy_url,
                                    const JobTarget& target = {});
// run with the token wait and the HTTP limits given.
std::expected<void, ErrorChain> run_with_options(state::AppHandle app,
                                                 const std::filesystem::path& session_dir,
                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                 Backend backend, std::string clerk_token,
                                                 std::string proxy_url, const RunOptions& options,
                                                 const JobTarget& target = {});

// One upload. Errors (outermost first): "proxy HTTP <status>: <trimmed body>" for an answer of 400
// or above (the token, should the body echo it, is cut out), "proxy request failed: <reason>" when
// no answer came (refused address, connection, TLS, time-out, low-speed abort), "reading proxy
// response", "parsing proxy JSON".
std::expected<std::vector<Segment>, ErrorChain> transcribe_via_proxy(
    std::string_view proxy_url, const std::string& token, const std::vector<unsigned char>& wav,
    const http::Limits& limits = {});

// The utterances of a service reply ("results" -> "utterances"); anything else shaped yields none.
std::vector<Segment> segments_from_reply(const nlohmann::json& reply);

// Asks the page for a fresh token and waits up to `wait`; the fallback on time-out or a blank
// answer.
std::string fresh_clerk_token(state::AppHandle& app, const std::string& fallback,
                              std::chrono::milliseconds wait = kTokenWait);

// Command "clerk_token_response" {nonce, token}: hands the token to the request that waits for it.
// An unknown or late number is ignored. Never fails.
void clerk_token_response(uint64_t nonce, std::string token, state::TokenWaiters& waiters);

// "whisper-transcribe-progress" {"current_ms", "done", "total_ms"}.
void emit_progress(const state::AppHandle& app, uint64_t current_ms, uint64_t total_ms, bool done);

}  // namespace marrowby_lib::transcription::api
