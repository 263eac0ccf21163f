// The exact bytes of every reply: "tools/list" and each tool over a library full of awkward text
// (quotes, backslashes, control characters, non-ASCII, escapes in the source, invalid UTF-8 in
// folder names, in HOME and in index hits, numbers in every form), compared with the recorded
// replies in golden/replies.txt, one line per request: "<group>/<case>", a tab, the reply.
// The home folder's path is recorded as "$HOME". Folder listings come in the file system's order,
// so every request that walks the library finds its hits in one course.
//
// To record the replies again after an intended change, run the test with
// MARROWBY_MCP_WRITE_GOLDEN=1 and review the file's diff.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/index_answer.h"
#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using marrowby_lib::index::ChunkHit;
using marrowby_lib::index::ChunkSource;

// The name becomes part of the recorded line, so renaming a request changes the golden file even
// when its reply stays the same. The line carries no line feed; replies() adds it.
struct Request {
  const char* name;
  std::string line;
};

std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "}}";
}

// The library: three courses (one holding a folder whose name is not UTF-8), every file of a
// session, and text that needs every kind of escape.
void lay_out(const testing::Library& lib) {
  const auto s1 = lib.session("Phys", "s1");
  // Raw strings let the backslashes reach the file as JSON escapes. The DEL byte stands in an
  // ordinary literal between them, because a raw string would keep \x7f as four characters. Among
  // the numbers, 12345678901234567890 fits only an unsigned 64-bit integer, while
  // 123456789012345678901234 fits no 64-bit integer. The key "dup" comes twice, and "Zed", "zed"
  // and "é" put key order to the test.
  lib.file(
      s1 / "session.json",
      R"({"title":"Quote \" back\\slash \/ tab\t nl\n cr\r bs\b ff\f \u0001\u001f del)"
      "\x7f"
      R"( é\u00e9 😀\ud83d\ude00 \u2028 end",)"
      R"("date":"2024-03-01","Zed":1,"zed":2,"é":3,"a\u0000b":null,"dup":1,"dup":[1,2],)"
      R"("nums":[0,-0,1.5,-2.25,1e300,1E-7,0.1,2.7498224,12345678901234567890,)"
      R"(123456789012345678901234,-9223372036854775808,100.0,1e2,5e-324,)"
      R"(1.7976931348623157e308,-0.0,3.0e-5,123456789.125],)"
      R"("empty_a":[],"empty_o":{},"nested":{"b":{"c":[[],{}]},"a":[{"y":true,"x":false}]},)"
      R"("documents":[)"
      R"({"id":"doc_0","title":"Deck \"1\"","kind":"pdf","viewable":true,"pdf_filename":"deck.pdf","error":null},)"
      R"({"id":"doc_\"q\"","kind":5,"pdf_filename":"","error":"import failed: \"x\"\n"},)"
      R"({"id":"doc_2","pdf_filename":"gone.pdf","viewable":"yes"},)"
      R"({"id":"doc_3","title":"ünï ☃","pdf_filename":"broken.pdf"}]})");
  // Only a header: the slide words come from the text file written next to it.
  lib.file(s1 / "deck.pdf", "%PDF-1.4\n");
  // The page indexes are 1, a fraction, 3 without a text, and a negative number, so a reply has to
  // settle each form of page number.
  lib.file(s1 / "deck.pdf.text.json",
           R"({"pages":[{"index":1,"text":"Slide \"one\"\n\ttabbed \u0002 ünï 😀 \\ entropy"},)"
           R"({"index":2.5,"text":"frac"},{"index":3},{"index":-1,"text":"neg Entropy"}]})");
  lib.file(s1 / "broken.pdf", "%PDF-1.4\n");
  // JSON cut off in the middle of a list. Document doc_3 points here, and get_slide_text_corrupt
  // asks for it; doc_2 names gone.pdf, which is not written at all.
  lib.file(s1 / "broken.pdf.text.json", "{\"pages\":[");
  // The separators matter as much as the events: one line ends in CR LF, then come an empty line,
  // one of spaces and a tab, one holding a no-break space (bytes C2 A0) and one of broken JSON.
  // The last event has no line feed. Annotation "a" is followed by an update that changes its
  // colour from #ff0 to #0f0, and "b" gives its page as a string and has no timestamp.
  lib.file(
      s1 / "events.jsonl",
      std::string(
          R"({"t":"transcript","text":"maximum \"entropy\" \\ rises\n\u0003 ünï 😀","timestamp_ms":1000,"end_ms":2500.5})"
          "\n"
          R"({"t":"transcript","text":"crlf entropy line","timestamp_ms":2000})"
          "\r\n"
          "\n"
          "   \t  \n"
          "\xC2\xA0\n"
          "{broken\n"
          R"({"t":"marker","marker":"Exam \"1\"","note":"chap\\ter\t3 entropy","slide_page":2,"timestamp_ms":3000})"
          "\n"
          R"({"t":"slide_annotation","annotation_id":"a","kind":"highlight","document_id":"doc_0","slide_page":1,"timestamp_ms":4000,"geometry":{"content":"entropy \"hl\""},"style":{"color":"#ff0"}})"
          "\n"
          R"({"t":"slide_annotation","annotation_id":"b","kind":"text","slide_page":"3","geometry":{"content":"note\u0000with nul entropy"}})"
          "\n"
          R"({"t":"slide_annotation_update","annotation_id":"a","style":{"color":"#0f0"}})"
          "\n"
          R"({"b":1,"a":{"z":[],"y":{}},"t":"other","x":-0.0,"big":18446744073709551615,"neg":-1,"f":2.5e-8})"
          "\n"
          R"([1,"array line"])"
          "\n"
          R"("just a string")"
          "\n"
          R"({"t":"transcript","text":"ΣΟΦΟΣ Entropy last line without a line feed","timestamp_ms":5000})"));
  // Control bytes, a CR LF, a line separator and a byte order mark at the very end. The space
  // after \x7f ends the escape, since a hex escape takes in every hex digit that follows it.
  lib.file(s1 / "export.md",
           "# Export \"x\"\n\tTab \x01\x1f\x7f ünï 😀 \\ end\r\n\u2028\xEF\xBB\xBF");

  // No events.jsonl and no export.md are written for this session; get_session_no_events and
  // get_export_markdown_missing rely on that.
  lib.add_session("Bio", "b1", nlohmann::json{{"date", "2024-04-01"}, {"title", "Bio ☃"}});
  // The byte FF occurs nowhere in valid UTF-8, so this folder name cannot go into a JSON reply as
  // it is.
  const auto bad = lib.session("Bio", "bad\xFF");
  lib.file(bad / "session.json", R"({"date":"2023-12-24","title":"bad name"})");
  // An annotation of kind "text", the kind get_highlights_notes asks for in this course, with a
  // fractional timestamp.
  lib.file(
      bad / "events.jsonl",
      R"({"t":"slide_annotation","annotation_id":"z","kind":"text","geometry":{"content":"in a folder named badly"},"timestamp_ms":1.5})"
      "\n"
      R"({"t":"marker","marker":"m","timestamp_ms":7})"
      "\n");
  const auto b2 = lib.session("Bio", "b2");
  lib.file(b2 / "session.json", R"({"date":"2022-01-01"})");
  // C3 opens a two-byte sequence, but 28 is a plain parenthesis and cannot continue it, so the
  // line is not UTF-8 although its JSON structure is whole.
  lib.file(b2 / "events.jsonl", "{\"t\":\"transcript\",\"text\":\"\xC3\x28\"}\n");
  // The string is never closed and runs into a raw line feed, so the file does not parse;
  // get_session_broken_meta asks for it.
  lib.file(lib.session("Bio", "b3") / "session.json", "{\"date\": \"broken\n");
  lib.dir(lib.root() / "Ωmega ünï" / "empty");
  // A course folder with a bad byte in its own name, where the Bio case has it one level down in a
  // session name.
  lib.dir(lib.root() / "not utf8 \xFE");
  // An index folder with no index built in it, lying beside the courses while the plain group's
  // searches run.
  lib.dir(lib.root() / ".index");
}

// Already a JSON string with its quotes, so it can be pasted wherever a value belongs: as an id,
// as a method or as a doc_id.
const std::string kAwkward = R"("q\"b\\s\/ \u0001\u001f\u007f\b\f\n\r\t é😀\u2028")";

// Replies are matched to requests by position, so the order here is the order of the golden file,
// and a request put in the middle shifts every later line. The shutdown request stands fourth on
// purpose of coverage: replies() expects one reply for each request, so the loop has to go on
// answering after it.
std::vector<Request> plain_requests() {
  // Left without its closing brace so that each request can add fields: s1 + "}" closes it as it
  // is, and s1 + R"(,"doc_id":"doc_0"})" adds a document first.
  const std::string s1 = R"({"course":"Phys","session_id":"s1")";
  return {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"},
      {"ping_awkward_id", R"({"id":)" + kAwkward + R"(,"method":"ping"})"},
      {"ping_object_id",
       R"({"id":{"zz":[1.5,-0,1e2,{"b":null,"a":"é"}],"Z":)" + kAwkward + R"(},"method":"ping"})"},
      {"shutdown", R"({"id":null,"method":"shutdown"})"},
      {"tools_list", R"({"id":2,"method":"tools/list"})"},
      {"unknown_method", R"({"id":3,"method":)" + kAwkward + "}"},
      {"missing_name", R"({"id":4,"method":"tools/call","params":{"name":7}})"},
      {"unknown_tool", call(5, "nope\\\"\\u0001é", "{}")},
      {"list_courses", call(6, "list_courses", "null")},
      {"list_sessions", call(7, "list_sessions", "{}")},
      {"list_sessions_course", call(8, "list_sessions", R"({"course":"Phys/"})")},
      {"list_sessions_bad_course", call(9, "list_sessions", R"({"course":"a/b"})")},
      {"get_session", call(10, "get_session", s1 + "}")},
      {"get_session_missing", call(11, "get_session", R"({"course":"Phys","session_id":"no"})")},
      {"get_session_not_utf8", call(12, "get_session", R"({"course":"Bio","session_id":"b2"})")},
      {"get_session_no_events", call(13, "get_session", R"({"course":"Bio","session_id":"b1"})")},
      {"get_session_broken_meta", call(14, "get_session", R"({"course":"Bio","session_id":"b3"})")},
      {"get_session_control_char",
       call(15, "get_session", R"({"course":"Phys","session_id":"a\tb"})")},
      {"list_session_documents", call(16, "list_session_documents", s1 + "}")},
      {"get_slide_text_all", call(17, "get_slide_text", s1 + R"(,"doc_id":"doc_0"})")},
      {"get_slide_text_page", call(18, "get_slide_text", s1 + R"(,"doc_id":"doc_0","page":1})")},
      {"get_slide_text_no_page", call(19, "get_slide_text", s1 + R"(,"doc_id":"doc_0","page":9})")},
      {"get_slide_text_unknown_doc",
       call(20, "get_slide_text", s1 + R"(,"doc_id":)" + kAwkward + "}")},
      {"get_slide_text_no_pdf", call(21, "get_slide_text", s1 + R"(,"doc_id":"doc_\"q\""})")},
      {"get_slide_text_gone", call(22, "get_slide_text", s1 + R"(,"doc_id":"doc_2"})")},
      {"get_slide_text_corrupt", call(23, "get_slide_text", s1 + R"(,"doc_id":"doc_3"})")},
      {"get_export_markdown", call(24, "get_export_markdown", s1 + "}")},
      {"get_export_markdown_missing",
       call(25, "get_export_markdown", R"({"course":"Bio","session_id":"b1"})")},
      {"get_highlights", call(26, "get_highlights", R"({"course":"Phys"})")},
      {"get_highlights_notes", call(27, "get_highlights", R"({"kind":"text","course":"Bio"})")},
      {"get_highlights_session", call(28, "get_highlights", R"({"session_id":"s1"})")},
      {"search_transcripts_scan", call(29, "search_transcripts", R"({"query":"ENTROPY"})")},
      {"search_transcripts_top_1",
       call(30, "search_transcripts", R"({"query":"rises OR entropy","course":"Phys","top_k":0})")},
      {"search_transcripts_no_query", call(31, "search_transcripts", R"({"query":5})")},
      {"search_sessions_scan", call(32, "search_sessions", R"({"query":"entropy"})")},
      {"search_sessions_everything", call(33, "search_sessions", R"({"query":"","course":"Bio"})")},
      {"search_sessions_markers",
       call(34, "search_sessions", R"({"query":"exam","course":"Phys","include":["marker"]})")},
  };
}

// The index that answers this group returns the same hits whatever it is asked, so query, course
// and top_k here act only on what the tools do around those hits. The last request names just
// slides and notes, which leaves the markers out.
std::vector<Request> index_requests() {
  return {
      {"search_transcripts_index", call(1, "search_transcripts", R"({"query":"entropy"})")},
      {"search_sessions_index",
       call(2, "search_sessions", R"({"query":"entropy","course":"Phys","top_k":7})")},
      {"search_sessions_index_no_markers",
       call(3, "search_sessions", R"({"query":"x","include":["slide","note"]})")},
  };
}

// Sent while HOME names a folder that this test never creates and whose name is not UTF-8.
std::vector<Request> bad_home_requests() {
  return {
      {"get_session", call(1, "get_session", R"({"course":"Phys","session_id":"s1"})")},
      {"list_session_documents",
       call(2, "list_session_documents", R"({"course":"Phys","session_id":"s1"})")},
      {"list_courses", call(3, "list_courses", "{}")},
  };
}

// Index hits with every shape a hit can take, text that is not UTF-8 included.
std::vector<ChunkHit> index_hits() {
  // The space after \xC3 is needed: b, a and d are hex digits, and without it the escape would
  // swallow the word "bad". An empty doc_id and page 0 stand beside absent ones, so the record
  // shows how each comes out. The timestamp 18446744073709551615 is the largest 64-bit unsigned
  // value, and a NaN score has no JSON number form.
  return {
      ChunkHit{.source = ChunkSource::Transcript,
               .course = "Phys",
               .session_id = "s1",
               .doc_id = std::nullopt,
               .page = std::nullopt,
               .timestamp_ms = 1000,
               .text = "idx \"hit\"\n\\ \x01 \xFF\xC3 bad é",
               .score = 1.1f},
      ChunkHit{.source = ChunkSource::Slide,
               .course = "Phys",
               .session_id = "s1",
               .doc_id = "doc_0",
               .page = 2,
               .timestamp_ms = std::nullopt,
               .text = "slide ünï",
               .score = std::numeric_limits<float>::quiet_NaN()},
      ChunkHit{.source = ChunkSource::Highlight,
               .course = "Ωmega",
               .session_id = "h\"1",
               .doc_id = "",
               .page = 0,
               .timestamp_ms = 18446744073709551615u,
               .text = "",
               .score = 3.0e38f},
      ChunkHit{.source = ChunkSource::Note,
               .course = "Bio",
               .session_id = "b1",
               .doc_id = std::nullopt,
               .page = std::nullopt,
               .timestamp_ms = std::nullopt,
               .text = "note\ttext",
               .score = 1e-7f},
  };
}

// HOME belongs to the whole process, so the requests meant for the other home must run while this
// object lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    // Copied into a string before setenv, which may overwrite or free the storage getenv pointed
    // to.
    if (const char* old = ::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() { ::setenv("HOME", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Searching goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. With "/tmp/x" turned into "$HOME", "/tmp/x/Phys" becomes "$HOME/Phys" and
// the search resumes at offset 5. The searched text must not be empty, as an empty one would match
// at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Runs one group's requests through the message loop, its search tools asking `index_search`, and
// returns "<group>/<name>\t<reply>" lines.
std::vector<std::string> replies(
    const std::string& group, const std::vector<Request>& requests, const std::string& home,
    const IndexSearch& index_search = marrowby_mcp::testing::test_index_search()) {
  std::string input;
  // The line feed ends a message; without it two requests would run together into one line.
  for (const auto& r : requests) input += r.line + "\n";
  auto run = testing::run_loop(input, index_search);
  EXPECT_EQ(run.status, 0) << group;
  EXPECT_EQ(run.err, "") << group;
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  std::string reply;
  // Relies on a reply being a single line. A raw line feed inside a reply would split it in two,
  // and the surplus line is named "extra" instead of reading past the end of the requests.
  for (size_t k = 0; std::getline(out, reply); ++k) {
    // The home path differs from run to run, so it has to go before the comparison. In the
    // bad_home group the passed home is the front part of the longer path, so the odd bytes after
    // it stay in the line.
    replace_all(reply, home, "$HOME");
    const std::string name = k < requests.size() ? requests[k].name : "extra";
    lines.push_back(group + "/" + name + "\t" + reply);
  }
  // Does not stop the run, so the lines gathered so far are still returned and compared.
  EXPECT_EQ(lines.size(), requests.size()) << group << ": one reply per request";
  return lines;
}

TEST(ReplyBytes, EveryReplyKeepsItsRecordedBytes) {
  testing::Library lib;
  lay_out(lib);
  const std::string home = lib.home().string();

  // The groups are joined in the order plain, index, bad_home, which is also their order in the
  // golden file.
  std::vector<std::string> got = replies("plain", plain_requests(), home);
  {
    // Ignores all four arguments and answers with the fixed hits, so the recorded bytes do not
    // depend on a real index or its scores.
    const IndexSearch answering = [](auto, const auto&, uint64_t, const auto&) {
      return std::expected<std::vector<ChunkHit>, std::string>(index_hits());
    };
    for (auto& line : replies("index", index_requests(), home, answering))
      got.push_back(std::move(line));
  }
  {
    // FF is never valid, and E2 82 is the start of a three-byte sequence cut short: two different
    // ways for a path not to be UTF-8. The block ends the scope, so HOME is put back before the
    // golden file is handled.
    ScopedHome bad_home(home + "/h\xFF\xE2\x82");
    for (auto& line : replies("bad_home", bad_home_requests(), home)) got.push_back(line);
  }

  const std::string path = MB_TEST_DIR "/golden/replies.txt";
  // An unset variable gives a null pointer, which is tested before its first character is read. A
  // value starting with anything but 1 leaves the test comparing.
  if (const char* write = ::getenv("MARROWBY_MCP_WRITE_GOLDEN"); write && *write == '1') {
    // Binary mode, here and for reading, keeps the bytes from being translated on the way;
    // truncation drops lines of an earlier, longer record.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const auto& line : got) file << line << '\n';
    ASSERT_TRUE(file.good()) << path;
    // Ends the test as skipped, so a recording run cannot pass for a comparison that succeeded.
    GTEST_SKIP() << "recorded " << got.size() << " replies in " << path;
  }

  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file.is_open()) << path;
  std::vector<std::string> want;
  for (std::string line; std::getline(file, line);) want.push_back(line);
  // Stops here when the counts differ, because the loop below uses positions of one list to read
  // the other.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    // Goes on after a mismatch, so one run shows every reply that changed.
    EXPECT_EQ(got[k], want[k]) << "reply " << k;
  }
}

}  // namespace
}  // namespace marrowby_mcp
