#pragma once
// The web-request plugin ("plugin:http|…"): the page creates a request (fetch), sends it
// (fetch_send, answered once the response head is in), reads its body (fetch_read_body) or cancels
// it. Addresses must pass the call's scope (https only). Every request's state sits in one table
// under one lock; transfers run on worker threads that the plugin owns and joins.
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/worker_group.h"
#include "http/http_client.h"
#include "shell/acl.h"
#include "shell/shell.h"

namespace marrowby_lib::shell::plugins {

class HttpPlugin {
 public:
  // Answers through `respond`, at once or from a worker thread.
  void handle(const std::string& cmd, const nlohmann::json& args, const acl::CallScope& scope,
              Responder respond);

 private:
  struct Request {
    marrowby_lib::http::FetchRequest request;
    std::optional<marrowby_lib::http::FetchResponse> response;
  };

  std::mutex mutex_;  // guards requests_ and next_rid_
  std::map<uint64_t, Request> requests_;
  uint64_t next_rid_ = 1;
  marrowby_lib::common::WorkerGroup workers_;  // last: joined before the table goes
};

}  // namespace marrowby_lib::shell::plugins
