// The two search tools: arguments, the scans over the library files, their matching rule, and how
// an index answer is used when there is one.
#include "mcp/search_tools.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "index/lecture_index.h"
#include "marrowby_json/json.h"
#include "mcp/index_answer.h"
#include "mcp_test_support.h"

namespace marrowby_mcp {
namespace {

using marrowby_lib::index::ChunkHit;
using marrowby_lib::index::ChunkSource;
using nlohmann::json;
using testing::Library;

// Ends every event with a line feed, the last one too, as a log file of one event per line needs.
std::string lines(std::initializer_list<const char*> events) {
  std::string out;
  for (const char* e : events) out += std::string(e) + "\n";
  return out;
}

// A function pointer carries no default arguments, so the index is always passed on explicitly. A
// refused call fails the test and gives a null value, which counts as empty when its size is
// taken.
json run(ToolOutcome (*tool)(const Json&, const IndexSearch&), const json& args,
         const IndexSearch& index = marrowby_mcp::testing::test_index_search()) {
  auto r = tool(args, index);
  EXPECT_TRUE(r.has_value()) << testing::err(r);
  return r ? json::parse(*r) : json();
}

// Texts of the hits in order.
std::vector<std::string> texts(const json& hits) {
  std::vector<std::string> out;
  // A hit without text shows up as "?" in the list instead of shortening it.
  for (const auto& h : hits) out.push_back(h.value("text", "?"));
  return out;
}

class SearchLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second document's name climbs from Physics/s1 to the library root, where a matching text
    // file is laid below. The third has an empty name, and the fourth has a file but no id.
    lecture_ = lib_.add_session("Physics", "s1", json::parse(R"({"date":"2024-03-01","documents":[
      {"id":"doc_0","pdf_filename":"thermo.pdf"},
      {"id":"doc_1","pdf_filename":"../../outside.pdf"},
      {"id":"doc_2","pdf_filename":""},
      {"pdf_filename":"noid.pdf"}]})"));
    // Only some of these may become hits: one transcript line has no text, one highlight is empty,
    // one annotation is a drawing, and the last line is not JSON. The note gives its page as the
    // string "3" and has no timestamp.
    lib_.file(
        lecture_ / "events.jsonl",
        lines({
            R"({"t":"transcript","text":"maximum Entropy","timestamp_ms":1000,"end_ms":2500})",
            R"({"t":"transcript","timestamp_ms":1100})",
            R"({"t":"marker","marker":"Exam","note":"chapter 3","slide_page":1,"timestamp_ms":3000})",
            R"({"t":"slide_annotation","annotation_id":"a","kind":"highlight","document_id":"doc_0","slide_page":1,"timestamp_ms":4000,"geometry":{"content":"entropy"},"style":{"color":"#ff0"}})",
            R"({"t":"slide_annotation","annotation_id":"b","kind":"text","document_id":"doc_0","slide_page":"3","geometry":{"content":"ask about entropy"}})",
            R"({"t":"slide_annotation","annotation_id":"c","kind":"highlight","geometry":{"content":""}})",
            R"({"t":"slide_annotation","annotation_id":"d","kind":"drawing","geometry":{"content":"entropy"}})",
            "{broken",
        }));
    // Indexes -1 and 1.5 are no usable page numbers, yet their texts can still be found; page 4
    // has no text at all.
    lib_.json(lecture_ / "thermo.pdf.text.json", json::parse(R"({"pages":[
      {"index":1,"text":"Entropy and heat"},{"index":-1,"text":"minus"},{"index":1.5,"text":"half"},
      {"index":4}]})"));
    lib_.json(lecture_ / "noid.pdf.text.json",
              json::parse(R"({"pages":[{"index":2,"text":"no id"}]})"));
    // Lies exactly where "../../outside.pdf" leads, and it contains the searched word, so
    // following that name would show up as an extra hit.
    lib_.json(lib_.root() / "outside.pdf.text.json",
              json::parse(R"({"pages":[{"index":1,"text":"SECRET entropy"}]})"));
    // Contains the searched word, so a scan that entered dot folders would return it.
    lib_.file(lib_.session("Physics", ".hidden") / "events.jsonl",
              lines({R"({"t":"transcript","text":"hidden entropy","timestamp_ms":1})"}));
    // E9 is é in Latin-1 but opens a multi-byte sequence in UTF-8, and the quote after it cannot
    // continue one. The word "entropy" on the same line would match if the line were used.
    lib_.file(lib_.session("Physics", "latin1") / "events.jsonl",
              "{\"t\":\"transcript\",\"text\":\"entropy caf\xE9\"}\n");
    // A session without files, which a scan must get through without an error.
    lib_.dir(lib_.session("Physics", "empty"));
  }

  Library lib_;
  std::filesystem::path lecture_;
};

TEST_F(SearchLibrary, TranscriptScanHitShape) {
  // Upper case in the query finds "Entropy", and the slash after the course name is dropped: the
  // hit says "Physics".
  auto r = search_transcripts_text(json{{"query", "ENTROPY"}, {"course", "Physics/"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  json hits = json::parse(*r);
  std::sort(hits.begin(), hits.end(),
            [](const json& a, const json& b) { return a["session_id"] < b["session_id"]; });
  EXPECT_EQ(marrowby_json::dump_pretty(hits), R"([
  {
    "course": "Physics",
    "end_ms": 2500,
    "session_id": "s1",
    "text": "maximum Entropy",
    "timestamp_ms": 1000
  }
])") << "a dot folder is no session, as the index has it; a line that is not UTF-8 is passed over";
}

TEST_F(SearchLibrary, SessionScanOrderAndShapes) {
  auto r = search_sessions_text(json{{"query", "entropy"}, {"course", "Physics"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  json hits = json::parse(*r);
  json s1 = json::array();
  // Other session folders of the course are left out here, because the order in which folders are
  // walked is not fixed. Within s1 the order is: events as they stand in the log, then slides.
  for (const auto& h : hits) {
    if (h["session_id"] == "s1") s1.push_back(h);
  }
  // Absent values come out differently by key: a missing colour is an empty string and a missing
  // timestamp is null, while a page given as "3" stays a string.
  EXPECT_EQ(s1, json::parse(R"([
    {"course":"Physics","session_id":"s1","source":"transcript","text":"maximum Entropy","timestamp_ms":1000},
    {"color":"#ff0","course":"Physics","doc_id":"doc_0","page":1,"session_id":"s1","source":"highlight",
     "text":"entropy","timestamp_ms":4000},
    {"color":"","course":"Physics","doc_id":"doc_0","page":"3","session_id":"s1","source":"note",
     "text":"ask about entropy","timestamp_ms":null},
    {"course":"Physics","doc_id":"doc_0","page":1,"session_id":"s1","source":"slide","text":"Entropy and heat"}
  ])"))
      << "the pdf_filename leading out of the session is never followed";

  EXPECT_EQ(texts(run(search_sessions_text, {{"query", "exam chap"}})),
            (std::vector<std::string>{"chapter 3"}));
  // "exam" occurs only in the marker's label, not in its note, so this hit shows that labels are
  // searched. The reply gives the note as "text" and the label as "marker".
  const json marker = run(search_sessions_text, {{"query", "exam"}, {"include", {"marker"}}});
  EXPECT_EQ(marker, json::parse(R"([{"course":"Physics","marker":"Exam","page":1,"session_id":"s1",
                                      "source":"marker","text":"chapter 3","timestamp_ms":3000}])"));
}

// The scans as they run when the index cannot answer.
const IndexSearch unreadable =
    [](std::string_view, const std::optional<std::string>&, uint64_t,
       const std::vector<std::string>&) -> std::expected<std::vector<ChunkHit>, std::string> {
  return std::unexpected(std::string("unreadable index"));
};

TEST_F(SearchLibrary, ABlankQueryFindsNothingAndTextlessPassagesAreNoHits) {
  // A blank query is no search, with or without an index, whatever the sources.
  for (const IndexSearch& index :
       std::vector<IndexSearch>{marrowby_mcp::testing::test_index_search(), unreadable}) {
    EXPECT_EQ(run(search_transcripts_text, {{"query", " "}}, index), json::array());
    for (const json& include : {json{"slide", "note"}, json{"marker"}, json{"transcript"}}) {
      EXPECT_EQ(run(search_sessions_text, {{"query", "\t"}, {"include", include}}, index),
                json::array())
          << include;
    }
  }

  // One word from each page that has text, joined with OR, so every slide that can be found is
  // found.
  const json slides =
      run(search_sessions_text,
          {{"query", "entropy OR minus OR half OR id"}, {"include", {"slide"}}}, unreadable);
  // Pages -1 and 1.5 come back as null, and the document without an id gets an empty doc_id.
  EXPECT_EQ(slides, json::parse(R"([
    {"course":"Physics","doc_id":"doc_0","page":1,"session_id":"s1","source":"slide","text":"Entropy and heat"},
    {"course":"Physics","doc_id":"doc_0","page":null,"session_id":"s1","source":"slide","text":"minus"},
    {"course":"Physics","doc_id":"doc_0","page":null,"session_id":"s1","source":"slide","text":"half"},
    {"course":"Physics","doc_id":"","page":2,"session_id":"s1","source":"slide","text":"no id"}
  ])"))
      << "a page without text is never a hit";
  const json marks = run(search_sessions_text,
                         {{"query", "entropy"}, {"include", {"highlight", "note"}}}, unreadable);
  EXPECT_EQ(texts(marks), (std::vector<std::string>{"entropy", "ask about entropy"}))
      << "drawings are neither notes nor highlights";
}

TEST_F(SearchLibrary, IncludeLists) {
  // An empty list asks for no source at all; it does not mean the same as leaving the list out.
  EXPECT_EQ(search_sessions_text(json{{"query", "entropy"}, {"include", json::array()}}).value(),
            "[]");
  // Entries that are not strings select nothing, and the call still succeeds.
  EXPECT_EQ(search_sessions_text(json{{"query", "entropy"}, {"include", {1, 2}}}).value(), "[]");
  // Source names must match exactly: neither a capital letter nor a plural is accepted.
  EXPECT_EQ(
      search_sessions_text(json{{"query", "entropy"}, {"include", {"Slide", "slides"}}}).value(),
      "[]");
  // A bare string is no list, so it is treated as if "include" were absent, and all five sources
  // are searched.
  const json all =
      run(search_sessions_text,
          {{"query", "entropy exam"}, {"include", "transcript"}, {"course", "Physics"}});
  std::set<std::string> sources;
  for (const auto& h : all) sources.insert(h["source"]);
  EXPECT_EQ(sources, (std::set<std::string>{"transcript", "slide", "highlight", "note", "marker"}));
}

TEST(SearchArguments, QueryAndTopK) {
  Library lib;
  std::string log;
  // 250 matching lines, more than the cap of 200, so that 500 shows the cap and not the end of the
  // data.
  for (int k = 0; k < 250; ++k) {
    log += R"({"t":"transcript","text":"line )" + std::to_string(k) +
           R"(","timestamp_ms":1})"
           "\n";
  }
  lib.file(lib.session("C", "s") / "events.jsonl", log);
  // Each pair is a top_k and the number of hits it gives. 0 is raised to 1 and 500 is cut to 200;
  // a negative number, a fraction, a string or an array falls back to the default of 20, as does
  // leaving it out.
  const std::pair<json, size_t> cases[] = {
      {nullptr, 20}, {0, 1},   {7, 7},    {199, 199}, {200, 200},
      {500, 200},    {-3, 20}, {2.5, 20}, {"10", 20}, {json::array(), 20},
  };
  for (const auto& [top_k, count] : cases) {
    json args = {{"query", "line"}};
    if (!top_k.is_null()) args["top_k"] = top_k;
    EXPECT_EQ(run(search_transcripts_text, args).size(), count) << top_k.dump();
    EXPECT_EQ(run(search_sessions_text, args).size(), count) << top_k.dump();
  }
  // A scan stops with the first matches in file order, so a smaller top_k keeps the earliest
  // lines.
  EXPECT_EQ(texts(run(search_transcripts_text, {{"query", "line"}, {"top_k", 2}})),
            (std::vector<std::string>{"line 0", "line 1"}));

  // Null arguments, a query of the wrong type and a query left out are refused with the same
  // message.
  for (const json& args : {json(nullptr), json{{"query", 5}}, json{{"course", "C"}}}) {
    EXPECT_EQ(testing::err(search_transcripts_text(args)), "missing query");
    EXPECT_EQ(testing::err(search_sessions_text(args)), "missing query");
  }
}

TEST(SearchLibraryFolders, MissingRootCourseAndBadNames) {
  Library lib;
  // Without a library folder the answer is empty before the course name is looked at. Once the
  // folder exists, the same call is refused.
  EXPECT_EQ(search_transcripts_text(json{{"query", "x"}, {"course", ".."}}).value(), "[]");
  lib.dir(lib.root());
  EXPECT_EQ(testing::err(search_transcripts_text(json{{"query", "x"}, {"course", ".."}})),
            "course cannot be '.' or '..'");
  EXPECT_EQ(testing::err(search_sessions_text(json{{"query", "x"}, {"course", "a/b"}})),
            "course has invalid char '/'");
  // A well-formed name that fits no folder is an empty answer and not an error.
  EXPECT_EQ(search_sessions_text(json{{"query", "x"}, {"course", "Nope"}}).value(), "[]");
}

// An index that answers, for the index-first paths: the tools are handed `index_`.
class WithIndex : public SearchLibrary {
 protected:
  // Reads answer_ at the time of each call, so a test can change the answer between calls.
  const IndexSearch index_ = [this](std::string_view query,
                                    const std::optional<std::string>& course, uint64_t top_k,
                                    const std::vector<std::string>& include)
      -> std::expected<std::vector<ChunkHit>, std::string> {
    // Recorded before the answer is chosen, so a call that ends in an error is counted too.
    calls_.push_back({std::string(query), course, top_k, include});
    if (!answer_) return std::unexpected(std::string("index not built"));
    return *answer_;
  };

  // Compared field by field through the defaulted operator, which lets a test check a whole list
  // of calls at once.
  struct Call {
    std::string query;
    std::optional<std::string> course;
    uint64_t top_k;
    std::vector<std::string> include;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls_;
  // No value means that there is no index, which leads to a scan; an empty list means that the
  // index answered and found nothing.
  std::optional<std::vector<ChunkHit>> answer_ = std::vector<ChunkHit>{};
};

TEST_F(WithIndex, TranscriptsUseTheIndexAnswerEvenWhenEmpty) {
  // The fixture holds "maximum Entropy", so a scan would have returned a hit; the empty reply
  // shows that the index's answer was taken as final.
  EXPECT_EQ(search_transcripts_text(json{{"query", " entropy "}, {"top_k", 0}}, index_).value(),
            "[]")
      << "nothing is scanned";
  // The index receives a top_k of 1 for the requested 0, so the limits are applied before it is
  // asked.
  EXPECT_EQ(calls_, (std::vector<Call>{{"entropy", std::nullopt, 1, {"transcript"}}}))
      << "the query trimmed, as the index reads it";

  answer_ = {
      {ChunkSource::Transcript, "Physics", "s1", std::nullopt, std::nullopt, 1000, "said", 1.1f}};
  // The float 1.1 is printed as the double it widens to, 1.100000023841858. The hit carries no
  // source, doc_id or page, unlike the hits of the session search.
  EXPECT_EQ(search_transcripts_text(json{{"query", "said"}}, index_).value(), R"([
  {
    "course": "Physics",
    "score": 1.100000023841858,
    "session_id": "s1",
    "text": "said",
    "timestamp_ms": 1000
  }
])");
}

TEST_F(WithIndex, SessionsPutMarkersAfterTheIndexHitsAndCut) {
  const ChunkHit slide{ChunkSource::Slide, "Physics", "s1", "doc_0", 2,
                       std::nullopt,       "slide",   2.0f};
  answer_ = {slide};
  // The index returns only the slide; the marker comes from a scan of the log and has no score.
  const json hits = run(search_sessions_text,
                        {{"query", "exam"}, {"include", {"slide", "marker", "note"}}}, index_);
  EXPECT_EQ(hits, json::parse(R"([
    {"course":"Physics","doc_id":"doc_0","page":2,"score":2.0,"session_id":"s1","source":"slide",
     "text":"slide","timestamp_ms":null},
    {"course":"Physics","marker":"Exam","page":1,"session_id":"s1","source":"marker","text":"chapter 3",
     "timestamp_ms":3000}
  ])"));
  // "marker" is taken out of the list before the index is asked, and the other sources keep their
  // order.
  EXPECT_EQ(calls_.back().include, (std::vector<std::string>{"slide", "note"}));

  // Twenty hits fill the default top_k of 20, which leaves no room for a marker.
  answer_ = std::vector<ChunkHit>(20, slide);
  const json full =
      run(search_sessions_text, {{"query", "exam"}, {"include", {"slide", "marker"}}}, index_);
  EXPECT_EQ(full.size(), 20u);
  EXPECT_EQ(full.back()["source"], "slide") << "the markers come after 20 index hits and are cut";

  const size_t before = calls_.size();
  EXPECT_EQ(texts(run(search_sessions_text, {{"query", "exam"}, {"include", {"marker"}}}, index_)),
            (std::vector<std::string>{"chapter 3"}));
  EXPECT_EQ(calls_.size(), before) << "markers alone never ask the index";
}

TEST_F(WithIndex, CourseIsValidatedOnlyWhenAScanRuns) {
  answer_ = std::vector<ChunkHit>{};
  // Notes alone come from the index, so no folder is opened and the name ".." is passed along
  // unchecked.
  EXPECT_EQ(
      search_sessions_text(json{{"query", "x"}, {"course", ".."}, {"include", {"note"}}}, index_)
          .value(),
      "[]");
  // Without "include" the markers are searched too. They need a scan, and the scan checks the
  // course even though the index has answered.
  EXPECT_EQ(testing::err(search_sessions_text(json{{"query", "x"}, {"course", ".."}}, index_)),
            "course cannot be '.' or '..'")
      << "the marker scan validates";
  // From here on the index gives an error, so the transcript search falls back to the scan and its
  // check of the name.
  answer_.reset();
  EXPECT_EQ(testing::err(search_transcripts_text(json{{"query", "x"}, {"course", ".."}}, index_)),
            "course cannot be '.' or '..'")
      << "no index answer: the scan runs";
  EXPECT_EQ(texts(run(search_transcripts_text, {{"query", "maximum"}}, index_)),
            (std::vector<std::string>{"maximum Entropy"}));
}

TEST_F(WithIndex, ALongQueryIsRefusedBeforeTheIndexOrAScan) {
  std::string query;
  // 1,025 words are one more than allowed. At 8 bytes each they make 8,200 bytes, well under 64
  // KiB, so it is the word limit that refuses the query.
  for (int k = 0; k < 1025; ++k) query += "entropy ";
  const std::string refused =
      "query too long (1,025 words): a search takes at most 1,024 words and 64 KiB of text";
  // Covers the default sources, a search that needs only the marker scan, and one that mixes index
  // and scan.
  for (const json& include : {json(nullptr), json{"marker"}, json{"transcript", "marker"}}) {
    json args = {{"query", query}};
    if (!include.is_null()) args["include"] = include;
    EXPECT_EQ(testing::err(search_sessions_text(args, index_)), refused) << include.dump();
    // Takes the index's answer away, so the transcript search could only scan; the answer is put
    // back for the next turn of the loop.
    answer_.reset();
    EXPECT_EQ(testing::err(search_transcripts_text(args, index_)), refused)
        << "no index: still refused";
    answer_ = std::vector<ChunkHit>{};
  }
  // Failed calls are recorded as well, so an empty list means that the index was never reached.
  EXPECT_TRUE(calls_.empty()) << "the index is not asked";
}

TEST(IndexHit, ScoreWidenedOrNull) {
  // JSON has no form for infinity, so such a score must come out as null while the rest of the hit
  // is kept.
  ChunkHit hit{
      ChunkSource::Note, "C", "s", "doc_1", 3, 5, "t", std::numeric_limits<float>::infinity()};
  EXPECT_EQ(
      index_hit(hit).dump(),
      R"({"course":"C","doc_id":"doc_1","page":3,"score":null,"session_id":"s","source":"note","text":"t","timestamp_ms":5})");
  // In a home of its own, never the runner's library and index.
  Library lib;
  lib.add_session("Physics", "s1", {{"session_id", "s1"}, {"course", "Physics"}});
  lib.file(lib.session("Physics", "s1") / "events.jsonl",
           R"({"t":"transcript","text":"entropy rises","timestamp_ms":1000})"
           "\n");
  // No value, as opposed to an empty list, is what tells a caller to scan instead.
  EXPECT_EQ(bm25_hits(marrowby_mcp::testing::test_index_search(), "entropy", std::nullopt, 20,
                      {"transcript"}),
            std::nullopt)
      << "no index built: no answer";
  // Must succeed for the rest to mean anything. The question asked after it is the same as before,
  // so the new index alone makes the difference.
  ASSERT_TRUE(marrowby_mcp::testing::test_index()
                  .desktop_index()
                  .rebuild(nullptr, *marrowby_lib::common::shared_system_clock())
                  .has_value());
  const auto hits = bm25_hits(marrowby_mcp::testing::test_index_search(), "entropy", std::nullopt,
                              20, {"transcript"});
  // Checked with assertions that stop the test, because the lines below open the optional and read
  // its first hit.
  ASSERT_TRUE(hits.has_value()) << "the index built in this home answers";
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["text"], "entropy rises");
}

}  // namespace
}  // namespace marrowby_mcp
