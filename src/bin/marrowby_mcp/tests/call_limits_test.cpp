// Replies that would be too long for the client, and cancelled requests: what the loop answers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <streambuf>
#include <thread>

#include "mcp/call_context.h"
#include "mcp/highlights.h"
#include "mcp/reading_tools.h"
#include "mcp/search_tools.h"
#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using nlohmann::json;
using testing::Library;

std::string tool_request(int id, const std::string& tool, const json& arguments) {
  return json{{"id", id},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// A highlight event whose text is `size` bytes long.
std::string highlight(int n, size_t size) {
  std::string words;  // "h h h …", `size` bytes of the word h
  for (size_t k = 0; k < size; ++k) words += k % 2 == 0 ? 'h' : ' ';
  return json{{"t", "slide_annotation"},
              {"annotation_id", "a" + std::to_string(n)},
              {"kind", n % 3 == 0 ? "text" : "highlight"},
              {"slide_page", n},
              {"geometry", {{"content", words}}}}
             .dump() +
         "\n";
}

// Physics: sessions p0..p2 with ten annotations each; Algebra: one session with ten. Each session
// also has a transcript line and a marker, and a slide deck of ten pages.
class LongReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    int n = 0;
    const auto add = [&](const std::string& course, const std::string& id) {
      auto folder =
          library_.add_session(course, id,
                               {{"date", "2024-03-0" + std::to_string(n % 9 + 1)},
                                {"notes", std::string(300, 'n')},
                                {"documents", {{{"id", "doc_0"}, {"pdf_filename", "d.pdf"}}}}});
      std::string log = R"({"t":"transcript","text":"entropy rises","timestamp_ms":1})"
                        "\n";
      for (int k = 0; k < 10; ++k) log += highlight(n++, 100);
      library_.file(folder / "events.jsonl", log);
      library_.file(folder / "d.pdf", "%PDF-1.4\n");
      json pages = json::array();
      for (int p = 1; p <= 10; ++p)
        pages.push_back({{"index", p}, {"text", std::string(200, 's')}});
      library_.json(folder / "d.pdf.text.json", {{"pages", pages}});
    };
    for (const char* id : {"p0", "p1", "p2"}) add("Physics", id);
    add("Algebra", "a0");
  }

  // The reply to one request under a limit of `limit` bytes, checked to fit.
  json reply(const std::string& line, size_t limit) {
    std::string out;
    auto outcome = handle_line(line, out, marrowby_mcp::testing::test_index_search(), limit);
    EXPECT_TRUE(outcome.reply);
    EXPECT_LE(out.size() + 1, limit) << out.substr(0, 200);
    return json::parse(out);
  }

  Library library_;
};

TEST_F(LongReplies, TooLongAnswersTellHowManyAndHowToNarrow) {
  struct Case {
    const char* name;
    std::string tool;
    json arguments;
    std::string starts;    // the narrowing text's beginning
    std::string contains;  // and a part of what follows
  };
  const Case cases[] = {
      {"highlights", "get_highlights", json::object(),
       "There are 40 highlights and notes, more than one",
       "Narrow the call: pass `course` (one course; see list_courses), `session_id` (one session; "
       "see list_sessions) or `kind` (\"highlight\" or \"text\"). By course: Physics 30, Algebra "
       "10."},
      {"sessions", "list_sessions", json::object(), "There are 4 sessions, more than one",
       "pass `course` for one course's sessions (see list_courses). By course: Physics 3, Algebra "
       "1."},
      {"session",
       "get_session",
       {{"course", "Physics"}, {"session_id", "p0"}},
       "There are 11 events in session Physics/p0, more than one",
       "search_sessions"},
      {"slides",
       "get_slide_text",
       {{"course", "Physics"}, {"session_id", "p0"}, {"doc_id", "doc_0"}},
       "There are 10 pages in document doc_0, more than one",
       "pass `page`"},
      {"search",
       "search_sessions",
       {{"query", "h"}, {"include", {"highlight", "note"}}, {"top_k", 40}},
       "There are 40 hits, more than one",
       "a smaller `top_k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = reply(tool_request(1, c.tool, c.arguments), 1024)["result"];
    EXPECT_EQ(result["isError"], true);
    const std::string text = result["content"][0]["text"];
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_NE(text.find(", more than one reply can carry (1,024 bytes). "), std::string::npos)
        << text;

    // With room enough the same call gives its whole answer.
    const json whole = reply(tool_request(2, c.tool, c.arguments), kMaxReplyBytes)["result"];
    EXPECT_FALSE(whole.contains("isError")) << whole.dump().substr(0, 300);
  }
}

TEST_F(LongReplies, NarrowedCallFitsAndAnyOtherToolIsCutToo) {
  // One session's highlights fit where the whole library's do not.
  const json narrowed =
      reply(tool_request(1, "get_highlights", {{"course", "Algebra"}, {"kind", "text"}}), 2048);
  ASSERT_FALSE(narrowed["result"].contains("isError"));
  EXPECT_EQ(json::parse(narrowed["result"]["content"][0]["text"].get<std::string>()).size(), 4u);

  // A tool without a count of its own (an export) still never gives a reply over the limit.
  library_.file(library_.session("Physics", "p1") / "export.md", std::string(5000, 'm'));
  const json exported = reply(
      tool_request(2, "get_export_markdown", {{"course", "Physics"}, {"session_id", "p1"}}), 1024);
  EXPECT_EQ(exported["result"]["isError"], true);
  EXPECT_TRUE(exported["result"]["content"][0]["text"].get<std::string>().starts_with(
      "The result of get_export_markdown is more than one reply can carry (1,024 bytes)."));
}

// Input that serves its first part, then holds further reads until the test opens it.
class GatedInput : public std::streambuf {
 public:
  GatedInput(std::string first, std::string rest)
      : first_(std::move(first)), rest_(std::move(rest)) {
    setg(first_.data(), first_.data(), first_.data() + first_.size());
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 protected:
  int_type underflow() override {
    if (!served_rest_) {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
      served_rest_ = true;
      setg(rest_.data(), rest_.data(), rest_.data() + rest_.size());
      if (!rest_.empty()) return traits_type::to_int_type(rest_[0]);
    }
    return traits_type::eof();
  }

 private:
  std::string first_, rest_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  bool served_rest_ = false;
};

// The first request's index search opens the input behind it and waits until that request is
// cancelled: the reader must see the cancellation while the call runs, and the marker scan after
// the index answer must then stop before its first session. A cancellation naming another id (the
// string "1") changes nothing.
TEST(Cancellation, ACancelledCallStopsAndGetsNoReplyWhileTheNextIsAnswered) {
  Library library;
  library.add_session("Physics", "s1", {{"date", "2024-03-01"}});
  library.file(library.session("Physics", "s1") / "events.jsonl",
               R"({"t":"marker","marker":"Exam","note":"entropy","timestamp_ms":5})"
               "\n");
  GatedInput input(
      tool_request(1, "search_sessions", {{"query", "entropy"}}) + "\n",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n" +
          tool_request(3, "search_sessions", {{"query", "entropy"}, {"include", {"marker"}}}) +
          "\n");
  int searches = 0;
  bool saw_cancel = false;
  const IndexSearch held = [&](std::string_view, const std::optional<std::string>&, uint64_t,
                               const std::vector<std::string>&) {
    ++searches;
    input.open();
    // A last guard keeps a reader that never sees the cancellation from hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!call_cancelled() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saw_cancel = call_cancelled();
    return std::expected<std::vector<marrowby_lib::index::ChunkHit>, std::string>(
        std::vector<marrowby_lib::index::ChunkHit>{});
  };
  std::istream in(&input);
  std::ostringstream out, err;
  EXPECT_EQ(run(in, out, err, held), 0) << err.str();
  EXPECT_EQ(searches, 1);
  EXPECT_TRUE(saw_cancel);
  // No reply for 1; 2 and 3 answered (3 shows the scan itself finds the marker).
  std::istringstream lines(out.str());
  std::vector<json> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
  ASSERT_EQ(replies.size(), 2u) << out.str();
  EXPECT_EQ(replies[0], json::parse(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(replies[1]["id"], 3);
  EXPECT_EQ(json::parse(replies[1]["result"]["content"][0]["text"].get<std::string>()).size(), 1u);
}

// Every walk of the library asks before each session whether its call was cancelled.
TEST(Cancellation, WalksStopBeforeTheirNextSession) {
  Library library;
  library.add_session("Physics", "s1", {{"date", "2024-03-01"}});
  library.file(library.session("Physics", "s1") / "events.jsonl",
               highlight(1, 10) + R"({"t":"marker","marker":"Exam","note":"h","timestamp_ms":5})"
                                  "\n");
  struct Case {
    const char* name;
    std::function<ToolStatus(TextWriter&)> run;
  };
  const Case cases[] = {
      {"get_highlights", [](TextWriter& out) { return write_get_highlights({}, out); }},
      {"list_sessions", [](TextWriter& out) { return write_list_sessions({}, out); }},
      {"search_sessions",
       [](TextWriter& out) {
         return write_search_sessions({{"query", "h"}, {"include", {"marker", "highlight"}}}, out,
                                      marrowby_mcp::testing::test_index_search());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool cancel : {false, true}) {
      std::atomic<bool> cancelled{cancel};
      std::string text;
      TextWriter out(text, TextWriter::Layout::Pretty);
      CallScope scope(&cancelled, out, kMaxReplyBytes);
      auto status = c.run(out);
      EXPECT_EQ(status.has_value(), !cancel);
      if (!cancel) {
        EXPECT_EQ(json::parse(text).size(), c.name == std::string("search_sessions") ? 2u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace marrowby_mcp
