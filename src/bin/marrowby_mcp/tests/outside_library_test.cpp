// Nothing outside the library comes back: links planted at every level the server builds paths
// from count as absent, and FIFOs and devices behind a library name give the tool's read error,
// without the server blocking or reading without end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <sstream>

#include "mcp/protocol.h"
#include "mcp_test_support.h"
#include "program_runner.h"

namespace marrowby_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Library;

// Every file outside the library says this, so any of its bytes in an answer shows up.
constexpr const char* kOutside = "OUTSIDE";

// The ends of two error texts. The cases put the place in front, as in "no export.md in
// Real/files" or "PDF linked.pdf", and compare the whole text, so a change of wording in the tools
// must be made here too.
const std::string kNoExport =
    " \u2014 open the session in Marrowby and click Export \u25B8 Markdown first";
const std::string kNotLanded =
    " not found in session folder \u2014 the file was deleted or never landed during import";

// One entry of a record's document list. It claims to be viewable and free of errors, so a refusal
// in these tests comes from the files on disk and not from the record.
json document(const std::string& id, const std::string& pdf) {
  return {{"id", id},         {"title", id},         {"kind", "pdf"},
          {"viewable", true}, {"pdf_filename", pdf}, {"error", nullptr}};
}

// The text stands both as the annotation's id and as its content, so a leak through either field
// is seen.
json annotation(const std::string& text) {
  return {{"t", "slide_annotation"},
          {"annotation_id", text},
          {"kind", "highlight"},
          {"document_id", "doc_0"},
          {"slide_page", 1},
          {"timestamp_ms", 5},
          {"geometry", {{"content", text}}},
          {"style", {{"color", "#ff0"}}}};
}

struct Answer {
  std::string text;
  bool is_error = false;
};

// Calls the tool inside the test process. The mere presence of "isError" counts as an error,
// whatever its value.
Answer call(const std::string& tool, const json& arguments) {
  auto result = handle_call_tool({{"name", tool}, {"arguments", arguments}});
  EXPECT_TRUE(result.has_value());
  // A failed EXPECT does not stop the function, so this return keeps the missing result from being
  // read.
  if (!result) return {};
  return {(*result)["content"][0]["text"].get<std::string>(), result->contains("isError")};
}

// Builds a complete session outside the library, then a library that reaches it through links at
// the level of the course, the session, the record and the single files. Since the outside session
// has every file the tools look for, a link that was followed would show as a real answer and not
// pass for an absent file.
class LinksOutOfTheLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside: a course with a complete session.
    const fs::path outside = lib_.home() / "outside" / "Course";
    const fs::path s = outside / "s";
    lib_.json(s / "session.json", {{"date", "2099-01-01"},
                                   {"course", kOutside},
                                   {"documents", {document("doc_0", "deck.pdf")}}});
    lib_.file(s / "events.jsonl", annotation(kOutside).dump() + "\n");
    lib_.file(s / "export.md", kOutside);
    lib_.file(s / "deck.pdf", kOutside);
    lib_.json(s / "deck.pdf.text.json", {{"pages", {{{"index", 1}, {"text", kOutside}}}}});

    // Inside: links at every level.
    lib_.dir(lib_.root() / "Real");
    fs::create_directory_symlink(outside, lib_.root() / "Linked");
    fs::create_directory_symlink(s, lib_.root() / "Real" / "linked_session");
    // A real folder whose record alone is a link: the folder passes as part of the library, so the
    // record has to be checked by itself.
    lib_.dir(lib_.session("Real", "meta_link"));
    fs::create_symlink(s / "session.json", lib_.session("Real", "meta_link") / "session.json");

    // A real session with a real record, so the tools get as far as its other files, which are
    // links except for deck.pdf.
    const fs::path files = lib_.add_session(
        "Real", "files",
        {{"session_id", "files"},
         {"date", "2024-01-01"},
         {"documents", {document("doc_0", "deck.pdf"), document("doc_1", "linked.pdf")}}});
    fs::create_symlink(s / "events.jsonl", files / "events.jsonl");
    fs::create_symlink(s / "export.md", files / "export.md");
    // A real PDF, so a request for doc_0 gets past the PDF and reaches the linked text file. For
    // doc_1 the PDF itself is the link and the request ends there.
    lib_.file(files / "deck.pdf", "%PDF");
    fs::create_symlink(s / "deck.pdf.text.json", files / "deck.pdf.text.json");
    fs::create_symlink(s / "deck.pdf", files / "linked.pdf");
  }

  Library lib_;
};

TEST_F(LinksOutOfTheLibrary, CountAsAbsentAtEveryLevel) {
  const std::string root = lib_.root().string();
  const json files = {{"course", "Real"}, {"session_id", "files"}};
  struct Case {
    std::string tool;
    json arguments;
    std::string text;
    bool is_error;
  };
  // Texts are compared in full, so a link must give the very answer of a missing file. Listings
  // leave links out without an error, while tools asked for one session or document report it as
  // not found.
  const Case cases[] = {
      {"list_courses", nullptr, "[\n  \"Real\"\n]", false},
      {"list_sessions", {{"course", "Linked"}}, "[]", false},
      {"get_session",
       {{"course", "Linked"}, {"session_id", "s"}},
       "session not found at " + root + "/Linked/s",
       true},
      {"get_session",
       {{"course", "Real"}, {"session_id", "linked_session"}},
       "session not found at " + root + "/Real/linked_session",
       true},
      {"get_session",
       {{"course", "Real"}, {"session_id", "meta_link"}},
       "session not found at " + root + "/Real/meta_link",
       true},
      {"list_session_documents",
       {{"course", "Linked"}, {"session_id", "s"}},
       "session not found at " + root + "/Linked/s/session.json",
       true},
      {"get_export_markdown",
       {{"course", "Linked"}, {"session_id", "s"}},
       "no export.md in Linked/s" + kNoExport,
       true},
      {"get_export_markdown", files, "no export.md in Real/files" + kNoExport, true},
      {"get_slide_text",
       {{"course", "Real"}, {"session_id", "files"}, {"doc_id", "doc_1"}},
       "PDF linked.pdf" + kNotLanded,
       true},
      {"get_highlights", nullptr, "[]", false},
      {"get_highlights", {{"course", "Linked"}}, "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    Answer a = call(c.tool, c.arguments);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.is_error, c.is_error);
  }

  // The real session is listed, and its linked log, export and slide text count as missing.
  json sessions = json::parse(call("list_sessions", nullptr).text);
  // Real has three entries: linked_session, meta_link and files. Only the last is a folder with a
  // record of its own.
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["session_id"], "files");
  EXPECT_EQ(json::parse(call("get_session", files).text)["events"], json::array());
  // The page count is null for both documents: doc_0 has its text file behind a link, doc_1 its
  // PDF.
  for (const auto& d : json::parse(call("list_session_documents", files).text))
    EXPECT_TRUE(d["num_pages"].is_null()) << d.dump();
  json doc_0 = files;
  doc_0["doc_id"] = "doc_0";
  // The message names the missing text and not a missing PDF, because deck.pdf is a real file.
  EXPECT_TRUE(call("get_slide_text", doc_0).text.starts_with("no extracted text for deck.pdf."));

  // No answer of any tool over any of these places holds a byte from outside.
  for (const char* tool : {"list_courses", "list_sessions", "get_highlights"})
    EXPECT_EQ(call(tool, nullptr).text.find(kOutside), std::string::npos) << tool;
  // Error texts are searched as well as results, since a message could also quote something read
  // through a link.
  for (const json& place : {json{{"course", "Linked"}, {"session_id", "s"}},
                            json{{"course", "Real"}, {"session_id", "linked_session"}},
                            json{{"course", "Real"}, {"session_id", "meta_link"}}, files}) {
    for (const char* tool : {"get_session", "list_session_documents", "get_export_markdown",
                             "get_highlights", "list_sessions"}) {
      EXPECT_EQ(call(tool, place).text.find(kOutside), std::string::npos) << tool << place.dump();
    }
    for (const char* doc : {"doc_0", "doc_1"}) {
      json args = place;
      args["doc_id"] = doc;
      EXPECT_EQ(call("get_slide_text", args).text.find(kOutside), std::string::npos) << args.dump();
    }
  }
}

// Links count as absent only below the root. The library folder itself may point elsewhere, and
// its courses are then listed as usual.
TEST(LibraryRoot, MayItselfBeALink) {
  Library lib;
  lib.dir(lib.home() / "elsewhere" / "Physics");
  fs::create_directory_symlink(lib.home() / "elsewhere", lib.root());
  EXPECT_EQ(call("list_courses", nullptr).text, "[\n  \"Physics\"\n]");
}

// One library per kind of special file, with that file standing at each place a tool reads; the
// real program answers every call while a guard kills it should it block.
TEST(SpecialFiles, GiveReadErrorsWithoutBlocking) {
  struct Kind {
    const char* name;
    mode_t mode;
    dev_t device;
  };
  // Each kind fails a careless reader differently: opening a FIFO waits for a writer that never
  // comes, the null device (1, 3) looks like an empty file, and the zero device (1, 5) has no end.
  // The device number means nothing for a FIFO.
  const Kind kinds[] = {{"FIFO", S_IFIFO | 0600, 0},
                        {"null device", S_IFCHR | 0600, ::makedev(1, 3)},
                        {"zero device", S_IFCHR | 0600, ::makedev(1, 5)}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Library lib;
    const json meta = {{"date", "2024-01-01"}, {"documents", {document("doc_0", "deck.pdf")}}};
    // False where the system refuses the node; making a device usually needs privileges that a
    // test run lacks.
    const auto special = [&](const fs::path& p) {
      fs::create_directories(p.parent_path());
      return ::mknod(p.c_str(), kind.mode, kind.device) == 0;
    };
    // The first file doubles as the probe: if this kind cannot be made, the loop goes on to the
    // next kind.
    if (!special(lib.session("C", "meta") / "session.json")) {
      std::cout << "[ SKIPPED ] cannot make a " << kind.name << " here\n";
      continue;
    }
    // Each session gets one special file among otherwise plain ones, so each of the first four
    // answers can be traced to a single file.
    special(lib.add_session("C", "events", meta) / "events.jsonl");
    special(lib.add_session("C", "export", meta) / "export.md");
    const fs::path slides = lib.add_session("C", "slides", meta);
    lib.file(slides / "deck.pdf", "%PDF");
    special(slides / "deck.pdf.text.json");

    const auto session = [](const char* id) { return json{{"course", "C"}, {"session_id", id}}; };
    json slide_args = session("slides");
    slide_args["doc_id"] = "doc_0";
    // The order matters: the ids count up from 1, so calls[k - 1] belongs to answer k. Calls 1 to
    // 4 read a special file directly and must fail; 5 to 7 are listings that must carry on past
    // it.
    const std::pair<std::string, json> calls[] = {{"get_session", session("meta")},
                                                  {"get_session", session("events")},
                                                  {"get_export_markdown", session("export")},
                                                  {"get_slide_text", slide_args},
                                                  {"list_session_documents", session("slides")},
                                                  {"list_sessions", nullptr},
                                                  {"get_highlights", nullptr}};
    std::string input;
    int id = 0;
    for (const auto& [tool, args] : calls) {
      input += json{{"id", ++id},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", args}}}}
                   .dump() +
               "\n";
    }
    // A server stuck on a FIFO would never end by itself; after 120 seconds it is killed, and the
    // test fails instead of hanging.
    auto run = testing::run_program({.input = input, .deadline = std::chrono::seconds(120)});
    ASSERT_FALSE(run.killed) << "the server blocked";
    EXPECT_EQ(run.status, 0) << run.err;

    std::map<int, Answer> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      json reply = json::parse(line);
      const json& result = reply["result"];
      answers[reply["id"].get<int>()] = {result["content"][0]["text"].get<std::string>(),
                                         result.contains("isError")};
    }
    // Answers are kept by id, so a missing or repeated reply leaves fewer than seven entries.
    ASSERT_EQ(answers.size(), std::size(calls)) << run.out;
    for (int k : {1, 2, 3, 4}) {
      EXPECT_EQ(answers[k].text, "not a regular file") << calls[k - 1].first;
      EXPECT_TRUE(answers[k].is_error);
    }
    EXPECT_TRUE(json::parse(answers[5].text)[0]["num_pages"].is_null());
    // Course C has four sessions (meta, events, export, slides), and only meta has a special file
    // as its record.
    EXPECT_EQ(json::parse(answers[6].text).size(), 3u) << "the session without a record is skipped";
    // The only log in this library is the special file in "events", so there are no highlights,
    // and no error either.
    EXPECT_EQ(answers[7].text, "[]");
  }
}

}  // namespace
}  // namespace marrowby_mcp
