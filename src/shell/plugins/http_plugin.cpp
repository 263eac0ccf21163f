#include "shell/plugins/http_plugin.h"

#include <fmt/format.h>

#include <stdexcept>

#include "shell/base64.h"
#include "shell/plugins/plugin_args.h"

namespace marrowby_shell::plugins {

void HttpPlugin::handle(const std::string& cmd, const nlohmann::json& args,
                        const acl::CallScope& scope, Responder respond) {
  if (cmd == "fetch") {
    if (!args.contains("clientConfig") || !args["clientConfig"].is_object())
      throw std::invalid_argument("missing field `clientConfig`");
    const auto& c = args["clientConfig"];
    Request req;
    req.request.url = str_arg(c, "url");
    if (c.contains("method") && c["method"].is_string()) req.request.method = c["method"];
    if (!acl::url_allowed(scope.scope, req.request.url))
      return respond(std::unexpected(
          fmt::format("url not allowed on the configured scope: {}", req.request.url)));
    if (c.contains("headers") && c["headers"].is_array())
      for (const auto& h : c["headers"])
        req.request.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    if (c.contains("data") && c["data"].is_string()) {
      auto body = marrowby_shell::base64_decode(c["data"].get<std::string>());
      if (!body) throw std::invalid_argument("`data` is not Base64");
      req.request.body = *body;
    }
    if (c.contains("connectTimeout") && c["connectTimeout"].is_number_integer())
      req.request.timeout_ms = c["connectTimeout"].get<long>();
    uint64_t rid;
    {
      std::lock_guard lock(mutex_);
      rid = next_rid_++;
      requests_.emplace(rid, std::move(req));
    }
    return respond(rid);
  }

  const auto rid = static_cast<uint64_t>(int_arg(args, "rid"));
  std::unique_lock lock(mutex_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) {
    lock.unlock();
    return respond(std::unexpected(std::string("resource id is invalid")));
  }
  if (cmd == "fetch_send") {
    const marrowby_lib::http::FetchRequest request = it->second.request;
    lock.unlock();
    workers_.start([this, rid, request, respond = std::move(respond)] {
      auto r = marrowby_lib::http::fetch(request);
      std::unique_lock done(mutex_);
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
      entry->second.response = std::move(*r);
      done.unlock();
      respond(head);
    });
    return;
  }
  if (cmd == "fetch_read_body") {
    if (!it->second.response) {
      lock.unlock();
      return respond(std::unexpected(std::string("response not received yet")));
    }
    const std::string body = std::move(it->second.response->body);
    requests_.erase(it);
    lock.unlock();
    return respond(nlohmann::json{{"base64", marrowby_shell::base64_encode(body)}});
  }
  if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") {
    requests_.erase(it);
    lock.unlock();
    return respond(nullptr);
  }
  lock.unlock();
  respond(unsupported("http", cmd));
}

}  // namespace marrowby_shell::plugins
