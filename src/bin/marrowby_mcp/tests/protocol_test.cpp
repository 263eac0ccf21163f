// The message loop: which lines get which reply, ids, key order, notifications, exit and failures.
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <new>
#include <streambuf>
#include <system_error>

#include "common/version.h"
#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using testing::run_loop;

// One script for the message loop. The name becomes the test's suffix, so it must be unique within
// the suite and use only characters that GoogleTest accepts in names.
struct LineCase {
  const char* name;
  std::string input;     // one or more lines, each ending in "\n"
  std::string expected;  // all output
};

// Builds a ping with arrays nested inside its params. The request object is itself one level, so
// nested(126) is 127 levels deep and is answered, while nested(127) is 128 deep and gets no reply.
std::string nested(int arrays) {
  return R"({"id":7,"method":"ping","params":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}\n";
}

class ProtocolLines : public ::testing::TestWithParam<LineCase> {
 protected:
  // Built anew for each case before the body runs. list_courses_without_arguments relies on the
  // folder being absent, because its expected text is the hint for a missing data directory.
  testing::Library library_;  // HOME without a library folder
};

// Compares the whole output byte for byte, so key order, spacing and the absence of a reply all
// count. Status 0 and an empty error text are demanded of every case, which means a dropped line
// must also be dropped silently.
TEST_P(ProtocolLines, RepliesExactly) {
  const auto& c = GetParam();
  auto r = run_loop(c.input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.expected);
  EXPECT_EQ(r.err, "");
}

// Expected text with the keys in sorted order. MARROWBY_VERSION is joined in by literal
// concatenation, so it has to be a macro that expands to a string literal. The protocol version
// stays the same even when a client asks for 2099-01-01.
const std::string kInitReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"marrowby-mcp","version":")" MARROWBY_VERSION R"("}}})"
    "\n";

// What decides on a reply is the presence of an id: a null id is answered, a missing one never is.
// Lines that do not parse are dropped and the loop goes on. An unknown method or a missing tool
// name gives an "error" member with code -32603, whereas an unknown tool or a missing tool
// argument gives a normal "result" marked isError. In crlf_and_blank_lines the last request has no
// newline and is answered all the same.
INSTANTIATE_TEST_SUITE_P(
    Messages, ProtocolLines,
    ::testing::Values(
        LineCase{
            "initialize_ignores_requested_version",
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"
            "\n",
            kInitReply},
        LineCase{"initialize_twice_and_without_params",
                 "{\"id\":1,\"method\":\"initialize\"}\n{\"id\":1,\"method\":\"initialize\"}\n",
                 kInitReply + kInitReply},
        LineCase{"ping_null_id", "{\"id\":null,\"method\":\"ping\"}\n",
                 "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{"shutdown_returns_null_and_goes_on",
                 "{\"id\":\"s\",\"method\":\"shutdown\"}\n{\"id\":2,\"method\":\"ping\"}\n",
                 "{\"id\":\"s\",\"jsonrpc\":\"2.0\",\"result\":null}\n"
                 "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{"object_id_comes_back_sorted",
                 R"({"method":"ping","id":{"z":1,"a":{"y":[1.5,"x"],"b":true}}})"
                 "\n",
                 R"({"id":{"a":{"b":true,"y":[1.5,"x"]},"z":1},"jsonrpc":"2.0","result":{}})"
                 "\n"},
        LineCase{
            "exit_as_request_is_unknown",
            "{\"id\":3,\"method\":\"exit\"}\n{\"id\":4,\"method\":\"ping\"}\n",
            R"({"error":{"code":-32603,"message":"unknown method: exit"},"id":3,"jsonrpc":"2.0"})"
            "\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{"exit_notification_ends_without_reply",
                 "{\"method\":\"exit\"}\n{\"id\":4,\"method\":\"ping\"}\n", ""},
        LineCase{"missing_method", "{\"id\":5}\n",
                 R"({"error":{"code":-32603,"message":"unknown method: "},"id":5,"jsonrpc":"2.0"})"
                 "\n"},
        LineCase{"method_of_wrong_type_counts_as_empty", "{\"id\":5,\"method\":42}\n",
                 R"({"error":{"code":-32603,"message":"unknown method: "},"id":5,"jsonrpc":"2.0"})"
                 "\n"},
        LineCase{
            "unknown_method_case_matters", "{\"id\":6,\"method\":\"Ping\"}\n",
            R"({"error":{"code":-32603,"message":"unknown method: Ping"},"id":6,"jsonrpc":"2.0"})"
            "\n"},
        LineCase{"notifications_never_answered",
                 "{\"method\":\"notifications/initialized\"}\n{\"method\":\"ping\"}\n"
                 "{\"method\":\"tools/"
                 "call\",\"params\":{\"name\":\"list_courses\"}}\n{\"jsonrpc\":\"2.0\"}\n",
                 ""},
        LineCase{"non_object_lines_are_notifications",
                 "[{\"id\":1,\"method\":\"ping\"}]\n\"ping\"\n42\nnull\n", ""},
        LineCase{"two_objects_on_one_line",
                 "{\"id\":1,\"method\":\"ping\"}{\"id\":2,\"method\":\"ping\"}\n", ""},
        LineCase{"broken_json_skipped",
                 "{\"id\":1,\"method\":\"ping\"\n{\"id\":2,\"method\":\"ping\"}\n",
                 "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{"trailing_no_break_space_is_not_json_white_space",
                 "{\"id\":1,\"method\":\"ping\"}\xC2\xA0\n", ""},
        LineCase{"json_white_space_around_value", " \t{\"id\":1,\"method\":\"ping\"} \r\n",
                 "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{
            "crlf_and_blank_lines",
            "\r\n   \n\xC2\xA0\n{\"id\":1,\"method\":\"ping\"}\r\n\n{\"id\":2,\"method\":\"ping\"}",
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\","
            "\"result\":{}}\n"},
        LineCase{"nesting_127_levels_answered", nested(126),
                 "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{"nesting_128_levels_dropped", nested(127), ""},
        LineCase{"duplicate_id_last_wins", "{\"id\":1,\"id\":2,\"method\":\"ping\"}\n",
                 "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        LineCase{"call_missing_name_variants",
                 "{\"id\":1,\"method\":\"tools/call\"}\n"
                 "{\"id\":2,\"method\":\"tools/call\",\"params\":[\"list_courses\"]}\n"
                 "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":5}}\n",
                 R"({"error":{"code":-32603,"message":"missing name"},"id":1,"jsonrpc":"2.0"})"
                 "\n"
                 R"({"error":{"code":-32603,"message":"missing name"},"id":2,"jsonrpc":"2.0"})"
                 "\n"
                 R"({"error":{"code":-32603,"message":"missing name"},"id":3,"jsonrpc":"2.0"})"
                 "\n"},
        LineCase{
            "unknown_tool_is_a_tool_error",
            "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"List_Courses\"}}\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: List_Courses","type":"text"}],"isError":true}})"
            "\n"},
        LineCase{
            "list_courses_without_arguments",
            "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_courses\"}}\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"No Marrowby data directory found at ~/Marrowby/. Open the Marrowby app and create a session.","type":"text"}]}})"
            "\n"},
        LineCase{
            "tool_missing_argument_is_its_own_error",
            "{\"id\":1,\"method\":\"tools/"
            "call\",\"params\":{\"name\":\"get_session\",\"arguments\":{}}}\n",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"missing course","type":"text"}],"isError":true}})"
            "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table can be asked for without an initialize first. Only the start of the reply is compared,
// so tool descriptions may change without touching this test.
TEST(Protocol, ToolsListBeforeInitializeCarriesTheTable) {
  auto r = run_loop("{\"id\":1,\"method\":\"tools/list\"}\n");
  ASSERT_EQ(r.status, 0);
  // Must stop the test when it fails, since back() on an empty string is undefined.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline being the last character proves that there is just one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one reply line";
  EXPECT_TRUE(r.out.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":)"))
      << r.out;
}

// Bad UTF-8 is treated differently from bad JSON: it ends the loop instead of being skipped. The
// reply to id 1 has already been written and stays, and id 3 is never reached.
TEST(Protocol, InvalidUtf8EndsWithStatusOneAfterEarlierReplies) {
  auto r = run_loop(
      "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xFF\"}\n{\"id\":3,\"method\":"
      "\"ping\"}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
}

// Blank lines get no reply and are no failure, so the loop reaches the end of input as if nothing
// had been sent.
TEST(Protocol, EndOfInputIsStatusZero) {
  EXPECT_EQ(run_loop("").status, 0);
  EXPECT_EQ(run_loop("\n\n").status, 0);
}

// A stream buffer whose writes always fail, like standard output after the assistant hung up.
class FailingBuf : public std::streambuf {
 protected:
  // Takes the single characters. No put area is ever set, so nothing can wait in a buffer and the
  // failure shows at the write itself, not at some later flush.
  int_type overflow(int_type) override { return traits_type::eof(); }
  // Takes the longer writes. Reporting fewer characters than were asked for makes the stream set
  // its badbit.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The notification comes first because it writes nothing, so the reply to the ping is the first
// write that can fail. The buffer gives no reason for its failure, hence only the prefix and the
// final newline of the message are checked.
TEST(Protocol, OutputFailureIsStatusOne) {
  std::istringstream in(
      "{\"method\":\"notifications/initialized\"}\n{\"id\":1,\"method\":\"ping\"}\n");
  FailingBuf buf;
  std::ostream out(&buf);
  std::ostringstream err;
  EXPECT_EQ(run(in, out, err), 1);
  EXPECT_TRUE(err.str().starts_with("Error: ")) << err.str();
  EXPECT_EQ(err.str().back(), '\n');
}

// Serves its text, then fails the next read with `failure` (thrown from the buffer, as the
// standard library's file buffer throws on a read error and allocation throws on exhausted memory).
template <class Failure>
class FailingReadBuf : public std::streambuf {
 public:
  // The failure's type is deduced from the argument, so callers need not spell it out.
  FailingReadBuf(std::string text, Failure failure)
      : text_(std::move(text)), failure_(std::move(failure)) {
    // The read area points into the member, so it can only be set once the text has been moved
    // there. A copy of this buffer would still point into the original's text, so use it in place.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Called only when the read area is used up, so the whole text is served before anything fails.
  // Throwing the member by its own type is why the class is a template: held as a std::exception,
  // it would be sliced and the loop could not tell the kinds apart.
  int_type underflow() override { throw failure_; }

 private:
  std::string text_;
  Failure failure_;
};

// Both parts put a complete ping before the failure, to show that replies already given survive it
// and that the message names the kind of failure.
TEST(Protocol, FailuresWhileReadingEndWithStatusOne) {
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string reply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  {
    // A line so long that gathering it exhausts memory: the loop ends, it does not abort.
    FailingReadBuf buf(ping + "{\"id\":2,", std::bad_alloc());
    std::istream in(&buf);
    std::ostringstream out, err;
    // The half line for id 2 was read before the failure, yet it must leave no trace in the
    // output.
    EXPECT_EQ(run(in, out, err), 1);
    EXPECT_EQ(out.str(), reply);
    EXPECT_EQ(err.str(), "Error: out of memory while reading or answering a request\n");
  }
  {
    // The message is built from the error code, EIO being 5, and the words "read error" given here
    // do not appear in it.
    FailingReadBuf buf(
        ping, std::ios_base::failure("read error", std::error_code(EIO, std::system_category())));
    std::istream in(&buf);
    std::ostringstream out, err;
    EXPECT_EQ(run(in, out, err), 1);
    EXPECT_EQ(out.str(), reply);
    EXPECT_EQ(err.str(), "Error: failed to read standard input: Input/output error (os error 5)\n");
  }
}

// Covers the three outcomes: a result without isError, a tool's own error wrapped as a result with
// isError true, and an unexpected value when the call names no tool.
TEST(Protocol, HandleCallToolWrapsOutcomes) {
  testing::Library library;
  auto ok = handle_call_tool({{"name", "list_courses"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->contains("isError"));
  EXPECT_EQ((*ok)["content"].size(), 1u);

  // Both session_id and doc_id are missing here, and the error names session_id, the one checked
  // first.
  auto failed = handle_call_tool({{"name", "get_slide_text"}, {"arguments", {{"course", "c"}}}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed,
            nlohmann::json::parse(
                R"({"content":[{"text":"missing session_id","type":"text"}],"isError":true})"));

  // A null stands for a request without params.
  EXPECT_EQ(testing::err(handle_call_tool(nullptr)), "missing name");

  // A search tool answers from the index search the call is handed (this library has nothing to
  // scan).
  const IndexSearch answering = [](std::string_view, const std::optional<std::string>&, uint64_t,
                                   const std::vector<std::string>&) {
    using marrowby_lib::index::ChunkHit;
    // The source and the two empty optionals leave no key in the reply below. The score 2.0 is
    // exact in a float, so it can be compared for equality.
    return std::expected<std::vector<ChunkHit>, std::string>(
        std::vector<ChunkHit>{{marrowby_lib::index::ChunkSource::Transcript, "Physics", "s1",
                               std::nullopt, std::nullopt, 1000, "said", 2.0f}});
  };
  auto searched = handle_call_tool(
      {{"name", "search_transcripts"}, {"arguments", {{"query", "said"}}}}, answering);
  ASSERT_TRUE(searched.has_value());
  // Both sides are parsed, so this check does not depend on indentation.
  EXPECT_EQ(
      nlohmann::json::parse((*searched)["content"][0]["text"].get<std::string>()),
      nlohmann::json::parse(
          R"([{"course":"Physics","score":2.0,"session_id":"s1","text":"said","timestamp_ms":1000}])"));
}

}  // namespace
}  // namespace marrowby_mcp
