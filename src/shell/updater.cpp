#include "shell/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "shell/minisign.h"

namespace marrowby_shell::updater {

std::string current_target() { return "linux"; }

std::string current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string fill_endpoint(const std::string& endpoint, const std::string& target,
                          const std::string& arch, const std::string& current_version) {
  std::string out = endpoint;
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size()))
      out.replace(p, from.size(), to);
  };
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{current_version}}", current_version);
  return out;
}

std::expected<std::optional<Update>, std::string> parse_feed(long status, const std::string& body,
                                                             const SemVer& current,
                                                             const std::string& target,
                                                             const std::string& arch) {
  if (status == 204) return std::optional<Update>();
  if (status != 200)
    return std::unexpected(fmt::format("update endpoint answered with status {}", status));
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
    return std::unexpected(std::string("the update feed's answer has no version"));
  std::string version = json["version"].get<std::string>();
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  auto offered = SemVer::parse(version);
  if (!offered)
    return std::unexpected(fmt::format("the update feed offers an invalid version {}", version));
  if (*offered <= current) return std::optional<Update>();
  Update u;
  u.version = version;
  u.raw = json;
  if (json.contains("pub_date") && json["pub_date"].is_string()) u.date = json["pub_date"];
  if (json.contains("notes") && json["notes"].is_string()) u.body = json["notes"];
  const nlohmann::json* entry = &json;
  if (json.contains("platforms")) {
    const std::string key = target + "-" + arch;
    if (!json["platforms"].is_object() || !json["platforms"].contains(key))
      return std::unexpected(fmt::format("the update feed has no package for {}", key));
    entry = &json["platforms"][key];
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
      !(*entry)["signature"].is_string())
    return std::unexpected(std::string("the update feed's answer has no url or signature"));
  u.url = (*entry)["url"];
  u.signature = (*entry)["signature"];
  if (u.url.rfind("https://", 0) != 0)
    return std::unexpected(fmt::format("update url is not https: {}", u.url));
  return std::optional<Update>(std::move(u));
}

std::expected<void, std::string> verify_package(const std::string& bytes,
                                                const std::string& signature,
                                                const std::string& pubkey_base64) {
  auto key = minisign::parse_public_key(pubkey_base64);
  if (!key) return std::unexpected(key.error());
  auto ok = minisign::verify(*key, bytes, signature);
  if (!ok) return std::unexpected(ok.error());
  return {};
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

std::expected<HttpResult, std::string> https_request(
    const std::string& method, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    long timeout_ms) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return std::unexpected(std::string("HTTP client unavailable"));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("HTTP client unavailable"));
  HttpResult result;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* eff = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff != nullptr) result.effective_url = eff;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return result;
}

}  // namespace marrowby_shell::updater
