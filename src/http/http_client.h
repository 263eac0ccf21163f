#pragma once
// The program's one HTTP client (libcurl): the hosted-service uploads, the model downloads and the
// window shell's requests (the page's web requests, the update feed and package). Every
// transfer has a connect time-out and a low-speed abort, so a stalled server ends the request with
// an error instead of blocking its thread for good. Addresses are checked before anything is sent:
// https for any host, plain http only for the loopback host.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::http {

struct Limits {
  long connect_timeout_s = 20;
  // The transfer is aborted when fewer than low_speed_bytes per second move for low_speed_time_s.
  long low_speed_bytes = 1;
  long low_speed_time_s = 60;
};

// Empty when the address may be used; otherwise the reason ("only https addresses are allowed:
// ..."). Accepted: "https://" with any host, "http://" with localhost, 127.0.0.0/8 or [::1].
std::expected<void, std::string> check_address(std::string_view url);

struct Response {
  long status = 0;
  std::string body;
};

// POSTs `body` with the given header lines. Any answer, error statuses included, is a Response; the
// error is the client's own text (address refused, connection, TLS, time-out). Redirects are not
// followed.
std::expected<Response, std::string> post(const std::string& url,
                                          const std::vector<std::string>& headers,
                                          std::span<const unsigned char> body,
                                          const Limits& limits);

// A streaming GET. on_headers runs once the final answer's headers are in (status below 400), with
// the value of its "content-length" header when it has one; on_block gets each piece of the body
// and returns false to abort. Redirects are followed (at most 5, to https addresses only).
struct GetHandlers {
  std::function<bool(const std::optional<std::string>& content_length)> on_headers;
  std::function<bool(std::span<const char> block)> on_block;
};
enum class GetStage { request, body };
struct GetError {
  GetStage stage = GetStage::request;  // request: no body byte arrived yet
  std::string message;                 // the client's text; empty when a handler aborted
};
std::expected<void, GetError> get(const std::string& url, const GetHandlers& handlers,
                                  const Limits& limits);

// A whole request for the window shell: any method, the given headers and body, to an address that
// check_address accepts (redirects to https only, at most 10 followed), the whole answer in memory.
// `timeout_ms` > 0 also bounds the whole transfer. Any answer, error statuses included, is a
// FetchResponse; the error is the client's own text.
struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_ms = 0;
};
struct FetchResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last of a repeated header
  std::string effective_url;                   // after the redirects
};
std::expected<FetchResponse, std::string> fetch(const FetchRequest& request,
                                                const Limits& limits = {});

// Parses a "content-length" value: decimal digits with an optional leading "+"; none when absent,
// malformed or too large for 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace marrowby_lib::http
