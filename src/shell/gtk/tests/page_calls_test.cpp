// The page callbacks' delivery: one script under way at a time, what queued meanwhile in the next,
// in order and a bounded number a script, and nothing of an old document for a new one.
#include "shell/gtk/page_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using marrowby_lib::shell::gtk::PageCalls;
using nlohmann::json;

constexpr std::string_view kPrefix =
    "window.__MARROWBY_INTERNALS__&&window.__MARROWBY_INTERNALS__.runCallbacks(";

// The [handler, data] pairs a script runs, read back from its text.
json runs_of(const std::string& script) {
  EXPECT_TRUE(script.starts_with(kPrefix)) << script;
  EXPECT_TRUE(script.ends_with(")")) << script;
  return json::parse(script.substr(kPrefix.size(), script.size() - kPrefix.size() - 1));
}

TEST(PageCalls, OneScriptUnderWayAndWhatQueuedMeanwhileInTheNext) {
  PageCalls calls;
  EXPECT_FALSE(calls.take().has_value()) << "nothing queued";
  calls.push(7, {{"event", "index-build-progress"}, {"payload", {{"done", 1}}}});
  auto first = calls.take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(runs_of(*first),
            json::parse(R"([[7,{"event":"index-build-progress","payload":{"done":1}}]])"));
  // Progress reported while the page runs the first script waits for it, however much comes.
  for (int i = 2; i <= 3000; ++i) calls.push(7, {{"done", i}});
  EXPECT_FALSE(calls.take().has_value()) << "a second script while one is under way";
  EXPECT_EQ(calls.queued(), 2999u);
  std::vector<int> seen;
  size_t scripts = 0;
  for (;;) {
    calls.finished();
    auto next = calls.take();
    if (!next) break;
    ++scripts;
    const json runs = runs_of(*next);
    EXPECT_LE(runs.size(), PageCalls::kMaxCallsPerScript);
    for (const auto& r : runs) {
      EXPECT_EQ(r[0], 7);
      seen.push_back(r[1]["done"].get<int>());
    }
  }
  ASSERT_EQ(seen.size(), 2999u);
  for (size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], static_cast<int>(i) + 2) << "in order";
  EXPECT_EQ(scripts, (2999 + PageCalls::kMaxCallsPerScript - 1) / PageCalls::kMaxCallsPerScript);
}

TEST(PageCalls, LargePayloadsAreSplitByTextSizeButEachStillGoes) {
  PageCalls calls;
  const std::string big(PageCalls::kMaxScriptBytes / 2 + 10, 'x');
  for (int i = 0; i < 3; ++i) calls.push(i, {{"text", big}});
  // Larger than a script's size alone: sent by itself all the same.
  calls.push(3, {{"text", std::string(PageCalls::kMaxScriptBytes * 2, 'y')}});
  std::vector<size_t> per_script;
  std::vector<int> handlers;
  for (auto s = calls.take(); s; calls.finished(), s = calls.take()) {
    const json runs = runs_of(*s);
    per_script.push_back(runs.size());
    for (const auto& r : runs) handlers.push_back(r[0].get<int>());
  }
  EXPECT_EQ(per_script, (std::vector<size_t>{1, 1, 1, 1}));
  EXPECT_EQ(handlers, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PageCalls, ANewDocumentGetsNothingOfTheOldOne) {
  PageCalls calls;
  calls.push(1, json::object());
  ASSERT_TRUE(calls.take().has_value());
  calls.push(2, json::object());
  calls.clear();
  EXPECT_FALSE(calls.running());
  EXPECT_EQ(calls.queued(), 0u);
  EXPECT_FALSE(calls.take().has_value());
  calls.push(3, {{"line", "a\u2028b"}});
  auto s = calls.take();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->find("\xE2\x80\xA8"), std::string::npos) << "line separators escaped";
  EXPECT_EQ(runs_of(*s), json::parse(R"([[3,{"line":"a\u2028b"}]])"));
}

}  // namespace
