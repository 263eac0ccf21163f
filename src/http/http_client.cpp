/*
 * Sends HTTP requests through libcurl in three forms: post() collects the answer in memory, get()
 * streams it block by block to the caller's handlers, and fetch() takes its method from the
 * request and also returns the headers and the final address. Each first calls check_address,
 * which sets curl up once and admits https, or plain http to this computer only. apply_common then
 * sets what they share: the address, the protocols and the time limits. The callbacks reach their
 * state through pointers to locals of the running call, so those locals must live until
 * curl_easy_perform returns.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace marrowby_lib::http {

namespace {

// Setup must happen once, before other curl calls, even when several threads send requests. The
// request functions get here through check_address, before they create a handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr release curl's objects on each early return; every kind has its own release
// function.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to the caller and must go back through curl_free, not
// delete.
struct CurlText {
  void operator()(char* p) const { curl_free(p); }
};

std::string lower(std::string s) {
  // Taking the character as unsigned char matters: tolower is undefined for negative values, which
  // a plain char above 0x7F may have.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_loopback_host(std::string host) {
  host = lower(std::move(host));
  if (host == "localhost") return true;
  // Curl's URL parser returns an IPv6 host with its brackets, hence this spelling.
  if (host == "[::1]") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  return false;
}

// The client's error text: the detailed buffer when curl filled it, else the code's description.
std::string error_text(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

void apply_common(CURL* c, const std::string& url, const Limits& limits, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Curl keeps this pointer and writes to it during the transfer, so the buffer must outlive the
  // handle's use. The address, by contrast, is copied.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which do not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  // Ends a transfer that stays below this many bytes per second for low_speed_time_s seconds. A
  // long download that keeps moving is not cut off, since no total time is set here.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
}

// Curl takes a return value other than the size of the block as a failure and stops the transfer.
size_t append_to_string(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct GetState {
  CURL* curl = nullptr;
  const GetHandlers* handlers = nullptr;
  std::optional<std::string> content_length;
  bool headers_delivered = false;
  // Tells a stop asked for by a handler from a failure of the transfer, as curl reports an error
  // code for both.
  bool aborted = false;
};

// Called once per header line, status lines and the closing blank line included. From
// "Content-Length: 1234\r\n" it keeps "1234", still as text.
size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<GetState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    st->content_length.reset();  // a new answer (after a redirect or a 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return size * n;
  if (lower(std::string(line.substr(0, colon))) != "content-length") return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  st->content_length = std::string(value);
  return size * n;
}

bool deliver_headers(GetState& st) {
  // Called for each body block and once more after the transfer, but on_headers runs just once.
  // Waiting for the first block means the length passed on is that of the final answer, not of a
  // redirect before it.
  if (st.headers_delivered) return true;
  st.headers_delivered = true;
  if (st.handlers->on_headers && !st.handlers->on_headers(st.content_length)) {
    st.aborted = true;
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<GetState*>(user);
  // The caller hears about the headers before it sees any data. Returning 0 makes curl break off
  // the transfer.
  if (!deliver_headers(*st)) return 0;
  if (st->handlers->on_block && !st->handlers->on_block({data, size * n})) {
    st->aborted = true;
    return 0;
  }
  return size * n;
}

// Names are stored in lower case so lookups need not care how the server spells them. When a name
// comes twice, the later value replaces the earlier.
size_t on_fetch_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after a redirect)
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  (*headers)[lower(std::string(line.substr(0, colon)))] = std::string(value);
  return size * n;
}

}  // namespace

std::expected<void, std::string> check_address(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  const std::string text(url);
  // With no flags set curl does not guess a scheme, so an address without one is refused here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("not a valid address");
  }
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  // The pointers stay null if curl cannot supply the part, and the checks below allow for that.
  // Each one gets an owner right after its call.
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  std::unique_ptr<char, CurlText> scheme(scheme_raw);
  curl_url_get(u.get(), CURLUPART_HOST, &host_raw, 0);
  std::unique_ptr<char, CurlText> host(host_raw);
  const std::string s = scheme ? lower(scheme.get()) : std::string();
  if (s == "https") return {};
  if (s == "http" && host && is_loopback_host(host.get())) return {};
  return std::unexpected("only https addresses are allowed (plain http only to this computer)");
}

std::expected<Response, std::string> post(const std::string& url,
                                          const std::vector<std::string>& headers,
                                          std::span<const unsigned char> body,
                                          const Limits& limits) {
  if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return std::unexpected("could not create an HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {};
  apply_common(c.get(), url, limits, errbuf);
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    // On failure curl leaves the old list as it was, and list still owns it. Ownership moves only
    // after this check, because the new head includes the old nodes and resetting without the
    // release would free them.
    if (next == nullptr) return std::unexpected("out of memory");
    (void)list.release();
    list.reset(next);
  }
  // curl adds "Expect: 100-continue" to large bodies; the answer then waits a round trip for
  // nothing.
  curl_slist* next = curl_slist_append(list.get(), "Expect:");
  if (next == nullptr) return std::unexpected("out of memory");
  (void)list.release();
  list.reset(next);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
  // Curl does not copy the body, so the caller's span must stay valid until the transfer ends.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
  // With an explicit size the body may contain zero bytes; curl would otherwise measure it as a C
  // string.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // A redirect is not followed but returned to the caller with its 3xx status.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  Response r;
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);
  const CURLcode code = curl_easy_perform(c.get());
  // Only a failed transfer is an error here. An answer such as 404 or 500 counts as a result, with
  // its status and body in the Response.
  if (code != CURLE_OK) return std::unexpected(error_text(code, errbuf));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

std::expected<void, GetError> get(const std::string& url, const GetHandlers& handlers,
                                  const Limits& limits) {
  if (auto ok = check_address(url); !ok) {
    return std::unexpected(GetError{GetStage::request, ok.error()});
  }
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return std::unexpected(GetError{GetStage::request, "could not create an HTTP request"});
  char errbuf[CURL_ERROR_SIZE] = {};
  apply_common(c.get(), url, limits, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  // Makes a status of 400 or more fail the transfer instead of passing the server's error page to
  // on_block as if it were the file.
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  // The first address may be plain http to this computer, but a redirect may lead only to https.
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 256L * 1024L);
  GetState st;
  st.curl = c.get();
  st.handlers = &handlers;
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &st);
  const CURLcode code = curl_easy_perform(c.get());
  // Must come before the check of code, because a stop by a handler also makes curl report an
  // error. The empty message marks it as the caller's own decision.
  if (st.aborted) {
    return std::unexpected(GetError{st.headers_delivered ? GetStage::body : GetStage::request, ""});
  }
  if (code != CURLE_OK) {
    // The stage tells the caller whether body data had begun to arrive when the transfer failed.
    return std::unexpected(GetError{st.headers_delivered ? GetStage::body : GetStage::request,
                                    error_text(code, errbuf)});
  }
  // An answer with an empty body never reaches on_body, so on_headers gets its call here and can
  // still refuse.
  if (!deliver_headers(st)) return std::unexpected(GetError{GetStage::request, ""});
  return {};
}

std::expected<FetchResponse, std::string> fetch(const FetchRequest& request, const Limits& limits) {
  if (auto ok = check_address(request.url); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return std::unexpected("could not create an HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {};
  apply_common(c.get(), request.url, limits, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
  // This changes only the method word that is sent, not how curl handles the exchange. HEAD
  // therefore also needs NOBODY, or curl would wait for a body that never comes.
  curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    // Curl does not copy the body, so request must stay unchanged until the transfer ends. Setting
    // it makes curl prepare a POST, while the method word set above is still the one sent.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : request.headers) {
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (next == nullptr) return std::unexpected("out of memory");
    (void)list.release();
    list.reset(next);
  }
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list.get());
  // Zero or less sets no limit on the total time; the connect and low-speed limits still apply.
  if (request.timeout_ms > 0) curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, request.timeout_ms);
  FetchResponse r;
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, on_fetch_header);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &r.headers);
  const CURLcode code = curl_easy_perform(c.get());
  if (code != CURLE_OK) return std::unexpected(error_text(code, errbuf));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  char* effective = nullptr;
  curl_easy_getinfo(c.get(), CURLINFO_EFFECTIVE_URL, &effective);
  // The text belongs to the curl handle and goes away with it, so it is copied into the result.
  if (effective != nullptr) r.effective_url = effective;
  return r;
}

// Accepts decimal digits with one optional leading plus: "+5" gives 5, while "", "+", "-5" and "5
// " give nothing.
std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(ch - '0');
    // Checks for overflow before it can happen. With out at 1844674407370955161, a final digit 5
    // gives exactly the largest 64-bit value and passes; for a 6 the bound drops to
    // 1844674407370955160 and the value is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

}  // namespace marrowby_lib::http
