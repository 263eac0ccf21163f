/*
 * Keeps each web request in a table under a numeric id between the page's calls. fetch checks and
 * stores the request without sending it, fetch_send runs the transfer on a worker and stores the
 * response, and fetch_read_body hands out the body and drops the entry. The lock is held for table
 * access only, not during a transfer or while answering.
 */
#include "shell/plugins/http_plugin.h"

#include <fmt/format.h>

#include "shell/base64.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_lib::shell::plugins {

namespace {

// The request of a fetch call's clientConfig whose address the scope admits; an argument that does
// not read is the call's "invalid args" answer.
PluginReply read_fetch(const nlohmann::json& args, const acl::CallScope& scope,
                       marrowby_lib::http::FetchRequest& request) {
  const auto bad = [](std::string reason) {
    return std::unexpected(invalid_args("http", "fetch", reason));
  };
  if (!args.contains("clientConfig") || !args["clientConfig"].is_object())
    return bad(missing_field("clientConfig"));
  const auto& c = args["clientConfig"];
  MB_PLUGIN_ARG(url, "http", "fetch", str_arg(c, "url"));
  request.url = url;
  if (c.contains("method") && c["method"].is_string())
    request.method = c["method"].get<std::string>();
  // This is the plugin's own check of the address: fetch_send uses the stored request without
  // asking the scope again.
  if (!acl::url_allowed(scope.scope, request.url))
    return std::unexpected(fmt::format("url not allowed on the configured scope: {}", request.url));
  if (c.contains("headers") && c["headers"].is_array()) {
    for (const auto& h : c["headers"]) {
      if (!h.is_array() || h.size() < 2 || !h[0].is_string() || !h[1].is_string())
        return bad(missing_field("headers"));
      request.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
  }
  if (c.contains("data") && c["data"].is_string()) {
    auto body = marrowby_lib::shell::base64_decode(c["data"].get<std::string>());
    if (!body) return bad("`data` is not Base64");
    request.body = *body;
  }
  if (c.contains("connectTimeout") && c["connectTimeout"].is_number_integer())
    request.timeout_ms = c["connectTimeout"].get<long>();
  return nullptr;
}

}  // namespace

void HttpPlugin::handle(const std::string& cmd, const nlohmann::json& args,
                        const acl::CallScope& scope, Responder respond) {
  if (cmd == "fetch") {
    Request req;
    if (auto read = read_fetch(args, scope, req.request); !read) return respond(read);
    uint64_t rid;
    {
      std::lock_guard lock(mutex_);
      // Ids only count up, so a late call with the id of a finished request cannot reach a newer
      // one.
      rid = next_rid_++;
      requests_.emplace(rid, std::move(req));
    }
    return respond(rid);
  }

  auto rid_read = int_arg(args, "rid");
  if (!rid_read) return respond(std::unexpected(invalid_args("http", cmd, rid_read.error())));
  // A negative id wraps to a huge number, -1 to 18446744073709551615, and is then answered as an
  // unknown id.
  const auto rid = static_cast<uint64_t>(*rid_read);
  std::unique_lock lock(mutex_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) {
    // The mutex is not recursive, so it is released before each answer; a responder that called
    // back into the plugin would otherwise deadlock.
    lock.unlock();
    return respond(std::unexpected(std::string("resource id is invalid")));
  }
  if (cmd == "fetch_send") {
    // The worker gets a copy because the entry may be erased while the transfer runs without the
    // lock.
    const marrowby_lib::http::FetchRequest request = it->second.request;
    lock.unlock();
    workers_.start([this, rid, request, respond = std::move(respond)] {
      auto r = marrowby_lib::http::fetch(request);
      std::unique_lock done(mutex_);
      // The entry is looked up again by id, since an iterator from before the transfer may be
      // dangling. Cancelling does not stop the transfer; it only makes its result be dropped here.
      auto entry = requests_.find(rid);
      if (entry == requests_.end()) {  // cancelled meanwhile
        done.unlock();
        return respond(std::unexpected(std::string("request cancelled")));
      }
      if (!r) {
        done.unlock();
        return respond(std::unexpected(r.error()));
      }
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r->headers) headers.push_back({k, v});
      const nlohmann::json head = {{"status", r->status},
                                   {"statusText", ""},
                                   {"url", r->effective_url},
                                   {"headers", headers},
                                   {"rid", rid}};
      // The move comes after `head` is built, which still reads the status, address and headers
      // from `r`.
      entry->second.response = std::move(*r);
      done.unlock();
      respond(head);
    });
    return;
  }
  if (cmd == "fetch_read_body") {
    // The entry exists from fetch on, but the response is set only when the worker has finished.
    if (!it->second.response) {
      lock.unlock();
      return respond(std::unexpected(std::string("response not received yet")));
    }
    // The body can be read once: the entry goes with it, and a second read answers "resource id is
    // invalid". Encoding waits until the lock is released, so a large body does not hold up other
    // requests.
    const std::string body = std::move(it->second.response->body);
    requests_.erase(it);
    lock.unlock();
    return respond(nlohmann::json{{"base64", marrowby_lib::shell::base64_encode(body)}});
  }
  // Both names just erase the entry, whether the request is unsent, under way or answered.
  if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") {
    requests_.erase(it);
    lock.unlock();
    return respond(nullptr);
  }
  // An unknown command gets here only with an id that is in the table; otherwise the checks above
  // answer first.
  lock.unlock();
  respond(unsupported("http", cmd));
}

}  // namespace marrowby_lib::shell::plugins
