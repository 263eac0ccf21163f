// The built program itself: exit statuses and standard error, with real pipes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "mcp/call_context.h"
#include "mcp_test_support.h"
#include "program_runner.h"

namespace marrowby_mcp {
namespace {

using testing::run_program;

class Program : public ::testing::Test {
 protected:
  testing::Library library_;  // the child inherits the temporary HOME
};

TEST_F(Program, EndOfInputAndExitNotificationAreStatusZero) {
  auto r =
      run_program({"{\"id\":1,\"method\":\"ping\"}\r\n{\"method\":\"exit\"}\n{\"id\":2,\"method\":"
                   "\"ping\"}\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_program({""}).status, 0);
}

TEST_F(Program, InvalidUtf8IsStatusOne) {
  auto r = run_program({"{\"id\":1,\"method\":\"ping\"}\n\xC0\x80\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
}

TEST_F(Program, ClosedOutputIsStatusOne) {
  auto r = run_program({.input = "{\"id\":1,\"method\":\"ping\"}\n", .close_stdout = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to write to standard output: Broken pipe (os error 32)\n");
}

// A ping request whose params hold one array of numbers, `bytes` long in all.
std::string ping_with_array(size_t bytes) {
  std::string line = "{\"id\":1,\"method\":\"ping\",\"params\":[";
  line.reserve(bytes + 8);
  while (line.size() + 4 < bytes) line += "1,";
  line += "1]}\n";
  return line;
}

TEST_F(Program, LongRequestsAreReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit set here, and its "
                  "allocator ends the process where the real one throws std::bad_alloc";
#endif
  constexpr rlim_t kAddressSpace = rlim_t{256} << 20;
  // Four MiB of numbers are answered within the limit.
  auto fits = run_program({.input = ping_with_array(4 << 20), .address_space = kAddressSpace});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // Forty MiB cannot be held: the loop ends as after an input failure, with its "Error: " line.
  auto too_big =
      run_program({.input = ping_with_array(40 << 20) + "{\"id\":2,\"method\":\"ping\"}\n",
                   .address_space = kAddressSpace});
  EXPECT_EQ(too_big.status, 1);
  EXPECT_EQ(too_big.out, "");
  EXPECT_EQ(too_big.err, "Error: out of memory while reading or answering a request\n");
}

// One "tools/call" request line.
std::string tool_call(int id, const char* tool, const nlohmann::json& arguments) {
  return nlohmann::json{{"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

TEST_F(Program, AMegabyteQueryIsRefusedInWordsWithinAGibibyte) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit set here";
#endif
  // A library with its index, as the desktop program builds it: the query reaches the engine.
  library_.file(library_.session("Physics", "s1") / "events.jsonl",
                R"({"t":"transcript","text":"entropy rises","timestamp_ms":1000})"
                "\n");
  auto built = marrowby_mcp::testing::test_index().desktop_index().rebuild(
      nullptr, *marrowby_lib::common::shared_system_clock());
  ASSERT_TRUE(built.has_value()) << built.error();

  std::string query;
  while (query.size() < (1u << 20)) query += "entropy rises and falls again ";
  query.resize(1u << 20);
  query.back() = 'x';
  const std::string input = tool_call(1, "search_transcripts", {{"query", query}}) +
                            tool_call(2, "search_sessions", {{"query", query}}) +
                            tool_call(3, "search_transcripts", {{"query", "entropy"}});
  auto r = run_program({.input = input, .address_space = rlim_t{1} << 30});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<nlohmann::json> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(replies.size(), 3u) << r.out.substr(0, 400);
  const std::string refused =
      "query too long (1,048,576 bytes): a search takes at most 1,024 words and 64 KiB of text";
  for (int k : {0, 1}) {
    EXPECT_EQ(
        replies[k]["result"],
        (nlohmann::json{{"content", {{{"text", refused}, {"type", "text"}}}}, {"isError", true}}));
  }
  // The server goes on answering.
  const std::string found = replies[2]["result"]["content"][0]["text"];
  EXPECT_EQ(nlohmann::json::parse(found).at(0).at("text"), "entropy rises");
}

// get_session over logs far larger than a reply can carry: what the server holds at once stays
// within a few replies' worth, whether the log holds one line longer than a reply (passed over
// unread, and told) or a great many short ones (counted, and the call refused in words). Measured
// as the server's peak resident memory over that of the same call on a log of two lines; the logs
// are written a piece at a time, as the child starts as a copy of this process and its peak counts
// what this process held then.
TEST_F(Program, GetSessionHoldsAFewRepliesWorthWhateverTheLogHolds) {
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory held back by the sanitizer would count as held.
  const char* options = ::getenv("ASAN_OPTIONS");
  ::setenv(
      "ASAN_OPTIONS",
      ((options != nullptr ? std::string(options) + ":" : "") + "quarantine_size_mb=0").c_str(), 1);
#endif
  const auto folder = library_.add_session("Physics", "s1", {{"date", "2024-03-01"}});
  const std::string first = R"({"t":"transcript","text":"entropy rises","timestamp_ms":1})";
  const std::string last = R"({"t":"marker","marker":"Exam","timestamp_ms":2})";
  const std::string request =
      tool_call(1, "get_session", {{"course", "Physics"}, {"session_id", "s1"}});
  const auto text_of = [](const testing::ProgramResult& r) {
    const auto reply = nlohmann::json::parse(r.out);
    return std::pair{reply["result"]["content"][0]["text"].get<std::string>(),
                     reply["result"].contains("isError")};
  };
  // The log's pieces in turn: `repeat` times `piece`, between `head` and `tail`.
  const auto write_log = [&](const std::string& head, const std::string& piece, size_t repeat,
                             const std::string& tail) {
    std::ofstream log(folder / "events.jsonl", std::ios::binary | std::ios::trunc);
    log << head;
    for (size_t k = 0; k < repeat; ++k) log << piece;
    log << tail;
    ASSERT_TRUE(log.flush());
  };
  write_log(first + "\n" + last + "\n", "", 0, "");
  const auto small = run_program({request});
  ASSERT_EQ(small.status, 0) << small.err;
  ASSERT_FALSE(text_of(small).second);

  // The reply itself, the room it grows into, and one line read but not yet written.
  constexpr size_t kBound = 3 * kMaxReplyBytes;
  {
    // One line five times the reply's limit, between two short ones.
    write_log(first + "\n" + R"({"t":"transcript","text":")", std::string(1 << 20, 'x'),
              5 * (kMaxReplyBytes >> 20), "\"}\n" + last + "\n");
    const auto r = run_program({request});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    const auto [text, failed] = text_of(r);
    ASSERT_FALSE(failed) << text.substr(0, 300);
    EXPECT_EQ(nlohmann::json::parse(text)["events"],
              nlohmann::json::parse("[" + first + "," + last + "]"));
    EXPECT_NE(r.err.find("Physics/s1: skipped line 2 of events.jsonl (too long)"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.peak_rss_bytes, small.peak_rss_bytes + kBound)
        << r.peak_rss_bytes << " bytes at most, " << small.peak_rss_bytes << " for two lines";
  }
  {
    // Short lines, five times the reply's limit in all.
    const std::string line =
        R"({"t":"transcript","text":"and so the entropy of the closed system rises","timestamp_ms":1})"
        "\n";
    const size_t lines = 5 * kMaxReplyBytes / line.size();
    write_log("", line, lines, "");
    const auto r = run_program({request});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
    const auto [text, failed] = text_of(r);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(text.starts_with("There are " + grouped(lines) + " events in session Physics/s1"))
        << text.substr(0, 300);
    EXPECT_LT(r.peak_rss_bytes, small.peak_rss_bytes + kBound)
        << r.peak_rss_bytes << " bytes at most, " << small.peak_rss_bytes << " for two lines";
  }
}

}  // namespace
}  // namespace marrowby_mcp
