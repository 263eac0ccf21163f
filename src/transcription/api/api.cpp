/*
 * Turns a session's recording into transcript events by way of the hosted service. The run loads
 * all samples, then for each piece encodes a WAV, obtains a token, uploads, and appends the
 * returned utterances with the piece's start added to their times. Token requests and answers meet
 * in the app's waiter table under a request number, since the answer arrives through a separate
 * command. Any error ends the run at once, keeping the lines already appended; cancellation is
 * looked at only between pieces.
 */
#include "transcription/api/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "events/event_kinds.h"
#include "events/event_log.h"
#include "marrowby_json/utf8.h"
#include "transcription/api/wav_16k.h"

namespace marrowby_lib::transcription::api {

namespace {

// Request numbers of token requests: from 1, never reused within a run of the program.
std::atomic<uint64_t> g_token_nonce{1};

// Caps at the maximum instead of wrapping: an utterance time already at the uint64 maximum stays
// there when the piece's offset is added.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Whole milliseconds, the rest dropped: at 16 kHz, 9600000 samples give 600000 ms and 15 samples
// give 0.
uint64_t samples_to_ms(uint64_t samples) { return samples * 1000 / kTargetRate; }

// Seconds as whole milliseconds: truncated toward zero, negatives and NaN 0, too large the maximum.
uint64_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // The literal is 2 to the power 64, the first double beyond the range; casting it or more to
  // uint64_t would be undefined.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

double number_or(const nlohmann::json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

// The reply body as it may appear in a message: trimmed, and without the token should the service
// echo it back.
std::string redacted_body(std::string body, const std::string& token) {
  // An empty token would be found at every position, so the loop would not end.
  if (!token.empty()) {
    for (size_t at = body.find(token); at != std::string::npos; at = body.find(token, at)) {
      body.replace(at, token.size(), "[token]");
      // Steps over the 7 characters of the replacement; otherwise a token such as "token" would be
      // found again inside it without end.
      at += 7;
    }
  }
  return std::string(marrowby_json::utf8::trim(body));
}

bool is_blank(std::string_view s) { return marrowby_json::utf8::trim(s).empty(); }

}  // namespace

void emit_progress(const state::AppHandle& app, uint64_t current_ms, uint64_t total_ms, bool done) {
  nlohmann::json payload;
  payload["current_ms"] = current_ms;
  payload["done"] = done;
  payload["total_ms"] = total_ms;
  app.emit("whisper-transcribe-progress", payload);
}

// Skips unusable utterances one by one instead of failing the reply. A start that is missing or
// not a number counts as 0, and such an end takes the start, giving a segment of no length.
std::vector<Segment> segments_from_reply(const nlohmann::json& reply) {
  std::vector<Segment> out;
  if (!reply.is_object()) return out;
  auto results = reply.find("results");
  if (results == reply.end() || !results->is_object()) return out;
  auto utterances = results->find("utterances");
  if (utterances == results->end() || !utterances->is_array()) return out;
  for (const auto& u : *utterances) {
    if (!u.is_object()) continue;
    const double start = number_or(u, "start", 0.0);
    const double end = number_or(u, "end", start);
    auto t = u.find("transcript");
    if (t == u.end() || !t->is_string()) continue;
    const std::string_view text = marrowby_json::utf8::trim(t->get_ref<const std::string&>());
    if (text.empty()) continue;
    out.push_back(Segment{std::string(text), seconds_to_ms(start), seconds_to_ms(end)});
  }
  return out;
}

std::expected<std::vector<Segment>, ErrorChain> transcribe_via_proxy(
    std::string_view proxy_url, const std::string& token, const std::vector<unsigned char>& wav,
    const http::Limits& limits) {
  std::string_view base = proxy_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + "/transcribe/deepgram";
  // A line break in the token would end the header and start one of the page's choosing.
  if (std::any_of(token.begin(), token.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::unexpected(
        ErrorChain("proxy request failed: the sign-in token is not a valid header value"));
  }
  auto response =
      http::post(url, {"Authorization: Bearer " + token, "Content-Type: audio/wav"}, wav, limits);
  if (!response) {
    return std::unexpected(ErrorChain("proxy request failed: " + response.error()));
  }
  // Only 400 and above is an error here; any lower status goes on to the JSON parser.
  if (response->status >= 400) {
    return std::unexpected(ErrorChain(
        fmt::format("proxy HTTP {}: {}", response->status, redacted_body(response->body, token))));
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ErrorChain("parsing proxy JSON", e.what()));
  }
  return segments_from_reply(reply);
}

std::string fresh_clerk_token(state::AppHandle& app, const std::string& fallback,
                              std::chrono::milliseconds wait) {
  auto reply = std::make_shared<state::TokenReply>();
  const uint64_t nonce = g_token_nonce.fetch_add(1);
  // The waiter is registered before the event goes out, so even an immediate answer finds it.
  app.token_waiters().insert(nonce, reply);
  app.emit("clerk_token_request", nlohmann::json(nonce));
  std::optional<std::string> token = reply->wait_for(wait);
  if (token && !is_blank(*token)) return *token;
  (void)app.token_waiters().take(nonce);  // may already be gone
  return fallback;
}

void clerk_token_response(uint64_t nonce, std::string token, state::TokenWaiters& waiters) {
  waiters.answer(nonce, std::move(token));
}

std::expected<void, ErrorChain> run(state::AppHandle app, const std::filesystem::path& session_dir,
                                    std::shared_ptr<std::atomic<bool>> cancel, Backend backend,
                                    std::string clerk_token, std::string proxy_url,
                                    const JobTarget& target) {
  return run_with_options(std::move(app), session_dir, std::move(cancel), backend,
                          std::move(clerk_token), std::move(proxy_url), RunOptions{}, target);
}

std::expected<void, ErrorChain> run_with_options(state::AppHandle app,
                                                 const std::filesystem::path& session_dir,
                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                 Backend backend, std::string clerk_token,
                                                 std::string proxy_url, const RunOptions& options,
                                                 const JobTarget& target) {
  auto samples = read_wav_16k_mono(session_dir, target.audio_file);
  if (!samples) return std::unexpected(std::move(samples.error()));
  const uint64_t total_samples = samples->size();
  const uint64_t total_ms = samples_to_ms(total_samples);
  // A null flag means the run cannot be cancelled.
  const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };

  uint64_t lines_written = 0;
  // The last piece may be short: 601 seconds of audio give one piece of 600 seconds and one of 1.
  for (uint64_t start = 0; start < total_samples; start += kChunkSamples) {
    if (cancelled()) break;
    const uint64_t end = std::min(total_samples, start + kChunkSamples);
    auto body = encode_wav_16k(std::span<const float>(samples->data() + start, end - start));
    if (!body) return std::unexpected(ErrorChain("encoding upload", std::move(body.error())));
    // Refused before a token is asked for or anything is uploaded.
    if (backend == Backend::openai) {
      return std::unexpected(ErrorChain(
          "the hosted service does not offer the openai back end; choose deepgram for cloud "
          "transcription"));
    }
    std::string token = fresh_clerk_token(app, clerk_token, options.token_wait);
    auto segments = transcribe_via_proxy(proxy_url, token, *body, options.limits);
    // The status reaches this point only as text, so this search depends on the exact wording of
    // the message built in transcribe_via_proxy. The second attempt's result stands, even if it is
    // another 401.
    if (!segments && segments.error().outermost().find("proxy HTTP 401") != std::string::npos) {
      token = fresh_clerk_token(app, clerk_token, options.token_wait);
      segments = transcribe_via_proxy(proxy_url, token, *body, options.limits);
    }
    if (!segments) return std::unexpected(std::move(segments.error()));
    const uint64_t offset_ms = samples_to_ms(start);
    for (const Segment& s : *segments) {
      if (auto line = events::transcript_event(
              saturating_add(offset_ms, s.start_ms), saturating_add(offset_ms, s.end_ms), s.text,
              events::TranscriptSource::deepgram_proxy, target.stamp)) {
        (void)events::append_event_line(session_dir, *line);  // a lost line loses nothing else
      }
      // Counts every returned segment, whether or not its line reached the log, so zero after a
      // full run means that the provider gave no text.
      ++lines_written;
    }
    emit_progress(app, std::min(total_ms, samples_to_ms(end)), total_ms, false);
  }
  // Sent after a cancelled run and a run without text too, but not after the early error returns
  // above.
  emit_progress(app, total_ms, total_ms, true);
  // A cancelled run is a success even when it produced nothing.
  if (lines_written > 0 || cancelled()) return {};
  return std::unexpected(ErrorChain(
      "the provider returned no text — the recording may be silent, or the API key may lack "
      "transcription access"));
}

}  // namespace marrowby_lib::transcription::api
