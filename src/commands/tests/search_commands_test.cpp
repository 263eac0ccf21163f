// The four search-index commands through dispatch, on a library in a temporary HOME: their replies
// as the page receives them, and what they leave on disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "index/manifest.h"
#include "index/unsure_stamps.h"
#include "marrowby_json/json.h"
#include "slide_text/tests/test_pdf.h"
#include "testing/fixtures.h"
#include "testing/settled_files.h"

namespace {

namespace fs = std::filesystem;
using marrowby_lib::commands::Application;
using marrowby_lib::commands::dispatch;
using marrowby_lib::state::AppHandle;
using nlohmann::json;
using nlohmann::ordered_json;

class SearchCommands : public ::testing::Test {
 protected:
  SearchCommands() { app_.state.clock = clock_; }
  // The reply's JSON text, or "error: " + the rejection.
  std::string call(std::string_view name, const json& args = json::object()) {
    auto r = dispatch(app_, name, args);
    return r ? marrowby_json::dump_compact(*r) : "error: " + r.error();
  }
  fs::path index_root() const { return home_.library_root() / ".index"; }

  marrowby_lib::testing::TempHome home_;
  marrowby_lib::testing::ScopedTimeZone tz_{"UTC"};
  std::shared_ptr<marrowby_lib::common::FixedClock> clock_ =
      std::make_shared<marrowby_lib::common::FixedClock>(
          std::chrono::sys_days(std::chrono::year(2025) / 3 / 3) + std::chrono::hours(9));
  std::vector<std::pair<std::string, json>> events_;
  Application app_{
      AppHandle([this](const std::string& e, const json& p) { events_.emplace_back(e, p); })};
};

TEST_F(SearchCommands, StatusReadsTheManifestAndDeleteRemovesTheWholeIndexFolder) {
  const std::string not_built =
      R"({"built":false,"schema_version":0,"total_chunks":0,"transcript_chunks":0,)"
      R"("slide_chunks":0,"annotation_chunks":0,"sessions_indexed":0,"last_built_at":null,)"
      R"("out_of_date":false})";
  EXPECT_EQ(call("search_index_status"), not_built);
  EXPECT_EQ(call("delete_search_index"), "null") << "nothing to delete is success";
  EXPECT_FALSE(fs::exists(home_.library_root())) << "neither command creates anything";

  marrowby_lib::index::Manifest manifest;
  manifest.last_built_at = "2025-03-03 09:05:07";
  manifest.sessions["s1"] = {"Physics", 12, {}, 3};
  manifest.sessions["s2"] = {"Algebra", std::nullopt, {{"doc_0", 40}}, 2};
  manifest.transcript_chunks = 3;
  manifest.slide_chunks = 1;
  manifest.annotation_chunks = 1;
  manifest.total_chunks = 5;
  fs::create_directories(index_root() / "kestrow");
  ASSERT_TRUE(marrowby_lib::index::write_manifest(index_root() / "manifest.json", manifest));
  marrowby_lib::testing::write_file(index_root() / "unrelated.txt", "x");
  EXPECT_EQ(call("search_index_status", {{"ignored", 1}}),
            R"({"built":true,"schema_version":2,"total_chunks":5,"transcript_chunks":3,)"
            R"("slide_chunks":1,"annotation_chunks":1,"sessions_indexed":2,)"
            R"("last_built_at":"2025-03-03 09:05:07","out_of_date":false})");

  marrowby_lib::testing::write_file(index_root() / "manifest.json", R"({"schema_version":2})");
  EXPECT_EQ(call("search_index_status"), "error: missing field `sessions` at line 1 column 20");

  EXPECT_EQ(call("delete_search_index"), "null");
  EXPECT_FALSE(fs::exists(index_root()));
  EXPECT_TRUE(fs::exists(home_.library_root())) << "only the index folder goes";
  EXPECT_EQ(call("search_index_status"), not_built);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SearchCommands, SearchAnswersBeforeAnyIndexExists) {
  const std::pair<json, std::string> cases[] = {
      {{{"query", "  \t "}}, "[]"},
      {{{"query", ""}, {"course", nullptr}, {"topK", nullptr}, {"include", nullptr}}, "[]"},
      {{{"query", "entropy"}},
       "error: index not built \u2014 open Models\u2026 and click Build search index"},
      {{{"query", "entropy"}, {"course", "Physics"}, {"topK", 0}, {"include", json::array()}},
       "error: index not built \u2014 open Models\u2026 and click Build search index"},
      {{{"query", "x"}, {"topK", -1}},
       "error: invalid args `topK` for command `search_hybrid`: invalid value: integer `-1`, "
       "expected u64"},
      {{{"query", "x"}, {"include", "transcript"}},
       "error: invalid args `include` for command `search_hybrid`: invalid type: string "
       "\"transcript\", expected a sequence"},
      {{{"query", "x"}, {"include", {"slide", 1}}},
       "error: invalid args `include` for command `search_hybrid`: invalid type: integer `1`, "
       "expected a string"},
      {json::object(),
       "error: invalid args `query` for command `search_hybrid`: command search_hybrid missing "
       "required key query"},
  };
  for (const auto& [args, reply] : cases) EXPECT_EQ(call("search_hybrid", args), reply) << args;
  EXPECT_FALSE(fs::exists(home_.library_root())) << "a search never makes the index folder";
}

// A library made through the commands themselves: sessions created with real PDFs (their slide
// text read from the text layer), events appended to the session just created.
class SearchCommandsOnALibrary : public SearchCommands {
 protected:
  // A new session of `course` with one PDF of the given pages (none for an empty list); its id.
  std::string session(const std::string& course,
                      const std::vector<std::vector<std::string>>& pages = {}) {
    json paths = json::array();
    if (!pages.empty()) {
      const auto pdf = inputs_.path() / ("deck " + std::to_string(decks_++) + ".pdf");
      marrowby_lib::testing::write_file(pdf, marrowby_lib::slide_text::testing::make_pdf(pages));
      paths.push_back(pdf.string());
    }
    clock_->set(clock_->now() + std::chrono::seconds(1));  // a fresh folder name
    auto meta = dispatch(app_, "create_session", {{"course", course}, {"documentPaths", paths}});
    EXPECT_TRUE(meta.has_value()) << meta.error();
    return meta ? meta->at("session_id").get<std::string>() : "";
  }
  void event(const char* json_text) {
    auto r = dispatch(app_, "append_event", {{"event", json::parse(json_text)}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void transcript(const std::string& text, int timestamp_ms) {
    auto r = dispatch(
        app_, "append_event",
        {{"event", {{"t", "transcript"}, {"text", text}, {"timestamp_ms", timestamp_ms}}}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Two courses: Physics with a two-page deck, transcript lines, a note and highlights (one
  // updated, one deleted); Biology with a line at time 0 and a highlight; Algebra with many lines
  // that all hold one word.
  void make_library() {
    physics_ = session("Physics", {{"Entropy and the second law"}, {"Heat engines"}});
    transcript("entropy never decreases", 4000);
    transcript("a heat engine needs two reservoirs", 9000);
    transcript("   ", 9500);
    event(R"({"t":"slide_annotation","annotation_id":"n1","kind":"text","document_id":"doc_0",)"
          R"("slide_page":2,"timestamp_ms":12000,"geometry":{"content":"  ask about entropy  "}})");
    event(
        R"({"t":"slide_annotation","annotation_id":"h1","kind":"highlight","document_id":"doc_0",)"
        R"("slide_page":1,"timestamp_ms":13000,"geometry":{"content":"second law"}})");
    event(R"({"t":"slide_annotation_update","annotation_id":"h1",)"
          R"("geometry":{"content":"entropy grows"}})");
    event(
        R"({"t":"slide_annotation","annotation_id":"h2","kind":"highlight","document_id":"doc_0",)"
        R"("slide_page":1,"timestamp_ms":14000,"geometry":{"content":"entropy gone"}})");
    event(R"({"t":"slide_annotation_delete","annotation_id":"h2"})");
    biology_ = session("Biology");
    transcript("proteins fold; entropy drives folding", 0);
    event(R"({"t":"slide_annotation","annotation_id":"b1","kind":"highlight",)"
          R"("timestamp_ms":2000,"geometry":{"content":"entropy of mixing"}})");
    algebra_ = session("Algebra");
    for (int k = 0; k < kAlgebraLines; ++k) transcript("group number " + std::to_string(k), k);
    events_.clear();
  }

  // The hits of a search reply (the page's JSON text parsed back), or fails the test.
  ordered_json hits(const json& args) {
    const std::string text = call("search_hybrid", args);
    EXPECT_FALSE(text.starts_with("error: ")) << args << " → " << text;
    return text.starts_with("error: ") ? ordered_json::array() : ordered_json::parse(text);
  }
  static std::vector<std::string> field(const ordered_json& hits, const char* key) {
    std::vector<std::string> out;
    for (const auto& h : hits)
      out.push_back(h.at(key).is_string() ? h.at(key).get<std::string>() : h.at(key).dump());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static constexpr int kAlgebraLines = 230;
  marrowby_lib::testing::TempDir inputs_;
  int decks_ = 0;
  std::string physics_, biology_, algebra_;
};

TEST_F(SearchCommandsOnALibrary, BuildSendsProgressPerSessionAndRepliesTheStatus) {
  make_library();
  const std::string built = call("build_search_index", {{"ignored", true}});
  const std::string expected_status =
      fmt::format(R"({{"built":true,"schema_version":2,"total_chunks":{},"transcript_chunks":{},)"
                  R"("slide_chunks":2,"annotation_chunks":3,"sessions_indexed":3,)"
                  R"("last_built_at":"2025-03-03 09:00:03","out_of_date":false}})",
                  3 + 2 + 3 + kAlgebraLines, 3 + kAlgebraLines);
  EXPECT_EQ(built, expected_status);

  std::vector<std::string> progress;
  for (const auto& [name, payload] : events_) {
    EXPECT_EQ(name, "index-build-progress");
    progress.push_back(marrowby_json::dump_compact(payload));
  }
  // Courses and sessions in byte order: Algebra, Biology, Physics.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"done":0,"label":"starting","total":3})",
                          R"({"done":1,"label":")" + algebra_ + R"(","total":3})",
                          R"({"done":2,"label":")" + biology_ + R"(","total":3})",
                          R"({"done":3,"label":")" + physics_ + R"(","total":3})",
                          R"({"done":3,"label":"done","total":3})",
                      }));
  EXPECT_EQ(call("search_index_status"), expected_status) << "the status reads the same back";

  // A second build replaces the first: the counts stay, nothing is indexed twice.
  events_.clear();
  EXPECT_EQ(call("build_search_index"), expected_status);
  EXPECT_EQ(events_.size(), 5u);
  EXPECT_EQ(field(hits({{"query", "reservoirs"}}), "text"),
            (std::vector<std::string>{"a heat engine needs two reservoirs"}));
}

// Without an index the update builds it whole (its progress per session); then it takes in only
// what changed: a new transcript line of the open session, a session deleted outside the program.
TEST_F(SearchCommandsOnALibrary, UpdateBuildsWhereNoIndexIsThenTakesInOnlyTheChanges) {
  make_library();
  // Left alone long enough before the build that the index's record of the files is sure of them:
  // a file changed in the moment its status was taken is taken in again by the next update.
  marrowby_lib::testing::let_files_settle(
      home_.library_root(), std::chrono::nanoseconds(marrowby_lib::index::kUnsureWithinNs));
  const std::string first = call("update_search_index");
  ASSERT_FALSE(first.starts_with("error: ")) << first;
  EXPECT_EQ(events_.size(), 5u) << "a whole rebuild: starting, three sessions, done";
  EXPECT_EQ(field(hits({{"query", "reservoirs"}}), "text"),
            (std::vector<std::string>{"a heat engine needs two reservoirs"}));

  events_.clear();
  EXPECT_EQ(call("update_search_index"), first) << "nothing changed";
  EXPECT_TRUE(events_.empty()) << marrowby_json::dump_compact(events_.empty() ? json() : events_[0].second);

  transcript("a kittiwake flies over the reservoirs", 20000);
  fs::remove_all(home_.library_root() / "Biology");
  events_.clear();
  const std::string updated = call("update_search_index");
  ASSERT_FALSE(updated.starts_with("error: ")) << updated;
  std::vector<std::string> progress;
  for (const auto& [name, payload] : events_)
    progress.push_back(marrowby_json::dump_compact(payload));
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":0,"label":"starting","total":2})",
                                                R"({"done":2,"label":"done","total":2})"}));
  EXPECT_EQ(sorted(field(hits({{"query", "reservoirs"}}), "text")),
            (std::vector<std::string>{"a heat engine needs two reservoirs",
                                      "a kittiwake flies over the reservoirs"}));
  const ordered_json status = ordered_json::parse(updated);
  EXPECT_EQ(status.at("sessions_indexed"), 2);
  EXPECT_EQ(status.at("total_chunks"), 3 + 2 + 2 + kAlgebraLines);
  // What is left is what a whole rebuild of the library gives.
  EXPECT_EQ(call("build_search_index"), updated);
}

TEST_F(SearchCommandsOnALibrary, SearchRepliesHitsInThePagesFormNarrowedByItsArguments) {
  make_library();
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  events_.clear();

  // Every chunk that holds the word, each source once: the slide page, the two transcript lines,
  // the trimmed note and the live highlights (the updated one with its new text, not the deleted).
  const ordered_json entropy = hits({{"query", "Entropy"}});
  EXPECT_EQ(
      sorted(field(entropy, "text")),
      (std::vector<std::string>{"Entropy and the second law", "ask about entropy", "entropy grows",
                                "entropy never decreases", "entropy of mixing",
                                "proteins fold; entropy drives folding"}));
  for (const auto& h : entropy) {
    std::vector<std::string> keys;
    for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "course", "session_id", "doc_id", "page",
                                              "timestamp_ms", "text", "score"}));
    EXPECT_GT(h.at("score").get<double>(), 0.0);
  }
  for (size_t k = 1; k < entropy.size(); ++k)
    EXPECT_GE(entropy[k - 1].at("score").get<double>(), entropy[k].at("score").get<double>())
        << "best first";

  const auto one = [&](const ordered_json& list, const std::string& text) {
    for (const auto& h : list)
      if (h.at("text") == text) return h;
    ADD_FAILURE() << "no hit " << text;
    return ordered_json();
  };
  // Each hit as the page gets it, score aside: nulls where a chunk has no value, a time of 0
  // as none.
  const auto without_score = [](ordered_json h) {
    h.erase("score");
    return marrowby_json::dump_compact(h);
  };
  EXPECT_EQ(
      without_score(one(entropy, "entropy never decreases")),
      R"({"source":"transcript","course":"Physics","session_id":")" + physics_ +
          R"(","doc_id":null,"page":null,"timestamp_ms":4000,"text":"entropy never decreases"})");
  EXPECT_EQ(without_score(one(entropy, "proteins fold; entropy drives folding")),
            R"({"source":"transcript","course":"Biology","session_id":")" + biology_ +
                R"(","doc_id":null,"page":null,"timestamp_ms":null,)"
                R"("text":"proteins fold; entropy drives folding"})");
  EXPECT_EQ(without_score(one(entropy, "ask about entropy")),
            R"({"source":"note","course":"Physics","session_id":")" + physics_ +
                R"(","doc_id":"doc_0","page":2,"timestamp_ms":12000,"text":"ask about entropy"})");
  EXPECT_EQ(without_score(one(entropy, "entropy of mixing")),
            R"({"source":"highlight","course":"Biology","session_id":")" + biology_ +
                R"(","doc_id":null,"page":null,"timestamp_ms":2000,"text":"entropy of mixing"})");
  EXPECT_EQ(without_score(one(entropy, "Entropy and the second law")),
            R"({"source":"slide","course":"Physics","session_id":")" + physics_ +
                R"(","doc_id":"doc_0","page":1,"timestamp_ms":null,)"
                R"("text":"Entropy and the second law"})");

  // Scores travel in the shortest text that reads back as the same 32-bit float.
  const std::string text = call("search_hybrid", {{"query", "entropy"}});
  const std::regex score_re(R"("score":([^,}]+))");
  int scores = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), score_re);
       it != std::sregex_iterator(); ++it, ++scores) {
    const std::string printed = (*it)[1];
    float value = 0;
    std::from_chars(printed.data(), printed.data() + printed.size(), value);
    EXPECT_EQ(printed, fmt::format("{}", value)) << text;
  }
  EXPECT_EQ(scores, 6);

  struct Case {
    json args;
    std::vector<std::string> texts;  // sorted
  };
  const Case cases[] = {
      {{{"query", "entropy"}, {"course", "Biology"}},
       {"entropy of mixing", "proteins fold; entropy drives folding"}},
      {{{"query", "entropy"}, {"course", "biology"}}, {}},
      {{{"query", "entropy"}, {"course", ""}}, {}},
      {{{"query", "entropy"}, {"include", {"slide", "marker"}}}, {"Entropy and the second law"}},
      {{{"query", "entropy"}, {"include", {"highlight", "note"}}, {"course", "Physics"}},
       {"ask about entropy", "entropy grows"}},
      {{{"query", "entropy"}, {"include", {"Transcript"}}}, {}},
      {{{"query", "entropy"}, {"include", json::array()}}, {}},
      {{{"query", "\"heat engine\""}}, {"a heat engine needs two reservoirs"}},
      {{{"query", "  reservoirs  "}, {"topK", 0}}, {"a heat engine needs two reservoirs"}},
      {{{"query", "heat OR engines"}, {"include", {"slide"}}}, {"Heat engines"}},
      {{{"query", "absentword"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(field(hits(c.args), "text")), c.texts) << c.args;

  // How many hits come back: 20 by default, topK as asked, 0 taken as 1, at most 200.
  const std::pair<json, size_t> limits[] = {
      {{{"query", "group"}}, 20},
      {{{"query", "group"}, {"topK", 7}}, 7},
      {{{"query", "group"}, {"topK", 0}}, 1},
      {{{"query", "group"}, {"topK", 1000}}, 200},
      {{{"query", "group"}, {"topK", 1000}, {"course", "Physics"}}, 0},
  };
  for (const auto& [args, count] : limits) EXPECT_EQ(hits(args).size(), count) << args;

  const std::string parse_error = call("search_hybrid", {{"query", "nosuchfield:entropy"}});
  EXPECT_TRUE(parse_error.starts_with("error: parse query: ")) << parse_error;
  EXPECT_TRUE(events_.empty()) << "searches send nothing";
}

TEST_F(SearchCommandsOnALibrary, DeletedIndexIsNotBuiltUntilTheNextBuild) {
  make_library();
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  ASSERT_EQ(hits({{"query", "entropy"}, {"course", "Biology"}}).size(), 2u);

  EXPECT_EQ(call("delete_search_index"), "null");
  EXPECT_FALSE(fs::exists(index_root()));
  EXPECT_EQ(call("search_index_status"),
            R"({"built":false,"schema_version":0,"total_chunks":0,"transcript_chunks":0,)"
            R"("slide_chunks":0,"annotation_chunks":0,"sessions_indexed":0,"last_built_at":null,)"
            R"("out_of_date":false})");
  EXPECT_EQ(call("search_hybrid", {{"query", "entropy"}}),
            "error: index not built \u2014 open Models\u2026 and click Build search index");
  EXPECT_FALSE(fs::exists(index_root())) << "a failed search makes no index folder";
  EXPECT_EQ(call("search_hybrid", {{"query", " "}}), "[]");

  // The library itself is untouched: a new build finds everything again.
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  EXPECT_EQ(hits({{"query", "entropy"}, {"course", "Biology"}}).size(), 2u);
}

// The manifest of an index built before the content version was recorded (what every earlier
// version wrote): the same file without its last key.
void write_old_manifest(const fs::path& path) {
  const std::string now = marrowby_lib::testing::read_file(path);
  const std::string key = ",\n  \"content_version\": ";
  const size_t at = now.rfind(key);
  ASSERT_NE(at, std::string::npos) << now;
  marrowby_lib::testing::write_file(path, now.substr(0, at) + "\n}");
}

TEST_F(SearchCommandsOnALibrary, AnIndexOfAnEarlierVersionIsOutOfDateUntilRebuilt) {
  make_library();
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  ASSERT_FALSE(ordered_json::parse(call("search_index_status")).at("out_of_date").get<bool>());

  write_old_manifest(index_root() / "manifest.json");
  const ordered_json status = ordered_json::parse(call("search_index_status"));
  EXPECT_TRUE(status.at("built").get<bool>()) << status;
  EXPECT_TRUE(status.at("out_of_date").get<bool>()) << status;
  EXPECT_EQ(status.at("sessions_indexed"), 3) << "the counts are still shown";
  EXPECT_EQ(hits({{"query", "reservoirs"}}).size(), 1u) << "the window still searches it";

  const ordered_json rebuilt = ordered_json::parse(call("build_search_index"));
  EXPECT_FALSE(rebuilt.at("out_of_date").get<bool>()) << rebuilt;
  EXPECT_FALSE(ordered_json::parse(call("search_index_status")).at("out_of_date").get<bool>());
}

TEST_F(SearchCommandsOnALibrary, MarkersAndTheirNotesAreFoundAfterTheIndexHits) {
  make_library();
  // Markers of the last session made (Algebra's), and one in a session of its own.
  event(R"({"t":"marker","marker":"Exam","note":"entropy on the test","slide_page":2,)"
        R"("timestamp_ms":5000})");
  event(R"({"t":"marker","marker":"Entropy?","timestamp_ms":0,"slide_page":0})");
  event(R"({"t":"marker","marker":"Break","note":"coffee"})");
  event(R"({"t":"transcript","text":"Exam entropy","timestamp_ms":6000,"x":"marker"})");
  const std::string late = session("Chemistry");
  event(R"({"t":"marker","marker":"entropy","note":"","timestamp_ms":"soon"})");
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));

  const ordered_json entropy = hits({{"query", "entropy"}});
  ASSERT_EQ(entropy.size(), 7u + 3u) << entropy;
  for (size_t k = 0; k < 7; ++k) EXPECT_NE(entropy[k].at("source"), "marker") << "index hits first";
  EXPECT_EQ(marrowby_json::dump_compact(entropy[7]),
            R"({"source":"marker","course":"Algebra","session_id":")" + algebra_ +
                R"(","doc_id":null,"page":2,"timestamp_ms":5000,"text":"entropy on the test",)"
                R"("score":null,"marker":"Exam"})");
  EXPECT_EQ(marrowby_json::dump_compact(entropy[8]),
            R"({"source":"marker","course":"Algebra","session_id":")" + algebra_ +
                R"(","doc_id":null,"page":null,"timestamp_ms":0,"text":"","score":null,)"
                R"("marker":"Entropy?"})");
  EXPECT_EQ(marrowby_json::dump_compact(entropy[9]),
            R"({"source":"marker","course":"Chemistry","session_id":")" + late +
                R"(","doc_id":null,"page":null,"timestamp_ms":null,"text":"","score":null,)"
                R"("marker":"entropy"})");

  struct Case {
    json args;
    std::vector<std::string> markers;  // the markers' labels, in order
    size_t indexed;                    // index hits before them
  };
  const Case cases[] = {
      // The marker's text is its label, one space and its note, matched by the same query.
      // Words without an operator are alternatives, for markers as for the index's chunks.
      {{{"query", "exam entropy"}}, {"Exam", "Entropy?", "entropy"}, 7},
      {{{"query", "+exam +entropy"}}, {"Exam"}, 1},
      {{{"query", "\"exam entropy\""}}, {"Exam"}, 1},
      {{{"query", "\"entropy exam\""}}, {}, 0},
      {{{"query", "\"exam entropy on th\"*"}}, {"Exam"}, 0},
      {{{"query", "  COFFEE "}}, {"Break"}, 0},
      {{{"query", "break coffee"}, {"include", {"marker"}}}, {"Break"}, 0},
      {{{"query", "entropy"}, {"include", {"marker", "slide"}}},
       {"Exam", "Entropy?", "entropy"},
       1},
      {{{"query", "entropy"}, {"include", {"transcript", "note"}}}, {}, 4},
      {{{"query", "entropy"}, {"include", json::array()}}, {}, 0},
      {{{"query", "entropy"}, {"course", "Chemistry"}}, {"entropy"}, 0},
      {{{"query", "entropy"}, {"course", "chemistry"}}, {}, 0},
      // Up to topK hits in all: the markers fill what the index leaves.
      {{{"query", "entropy"}, {"topK", 8}}, {"Exam"}, 7},
      {{{"query", "entropy"}, {"topK", 7}}, {}, 7},
      {{{"query", "entropy"}, {"include", {"marker"}}, {"topK", 0}}, {"Exam"}, 0},
  };
  for (const Case& c : cases) {
    const ordered_json found = hits(c.args);
    std::vector<std::string> markers;
    size_t indexed = 0;
    for (const auto& h : found) {
      if (h.at("source") == "marker") {
        markers.push_back(h.at("marker").get<std::string>());
      } else {
        EXPECT_TRUE(markers.empty()) << "an index hit after a marker: " << c.args;
        ++indexed;
      }
    }
    EXPECT_EQ(markers, c.markers) << c.args;
    EXPECT_EQ(indexed, c.indexed) << c.args;
  }

  // Markers stay out of the index; with markers alone, no index is needed.
  EXPECT_EQ(ordered_json::parse(call("search_index_status")).at("total_chunks"),
            3 + 2 + 3 + kAlgebraLines + 1);
  ASSERT_EQ(call("delete_search_index"), "null");
  EXPECT_EQ(field(hits({{"query", "exam"}, {"include", {"marker"}}}), "marker"),
            std::vector<std::string>{"Exam"});
  EXPECT_EQ(call("search_hybrid", {{"query", "exam"}}),
            "error: index not built \u2014 open Models\u2026 and click Build search index");
  EXPECT_FALSE(fs::exists(index_root()));
}

TEST_F(SearchCommandsOnALibrary, HitsOfADeletedLectureAreNotListed) {
  make_library();
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  ASSERT_EQ(hits({{"query", "entropy"}, {"course", "Biology"}}).size(), 2u);

  ASSERT_EQ(call("delete_session", {{"course", "Biology"}, {"sessionId", biology_}}), "null");
  EXPECT_EQ(hits({{"query", "entropy"}, {"course", "Biology"}}), ordered_json::array());
  const ordered_json all = hits({{"query", "entropy"}});
  EXPECT_EQ(sorted(field(all, "course")),
            (std::vector<std::string>{"Physics", "Physics", "Physics", "Physics"}));
  EXPECT_EQ(hits({{"query", "proteins"}, {"topK", 1}}), ordered_json::array());
}

// A take recorded twice: the copy's lines came in twice, so it holds two thirds of the best
// passages. Once it is deleted, the search gives the live take's passages as a fresh build of the
// library without the copy does, before anything is rebuilt.
TEST_F(SearchCommandsOnALibrary, ADeletedDuplicateTakeHidesNoLiveHit) {
  // Line k holds the word once among k other words: the shorter, the better, whatever else the
  // index holds, so both indexes rank the live lines alike.
  const auto line = [](int k) {
    std::string text = "entropy";
    for (int w = 0; w < k; ++w) text += " zeta";
    return text;
  };
  constexpr int kLines = 30;
  const std::string copy = session("Physics");
  for (int k = 0; k < kLines; ++k) {
    transcript(line(k), 1000 * (k + 1));
    transcript(line(k), 1000 * (k + 1));
  }
  const std::string live = session("Physics");
  for (int k = 0; k < kLines; ++k) transcript(line(k), 1000 * (k + 1));
  session("Algebra");
  transcript(line(kLines + 5), 500);  // below every line of the take
  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  ASSERT_EQ(call("delete_session", {{"course", "Physics"}, {"sessionId", copy}}), "null");

  const json searches[] = {
      {{"query", "entropy"}},
      {{"query", "entropy"}, {"topK", 5}},
      {{"query", "entropy"}, {"topK", 1}},
      {{"query", "entropy"}, {"course", "Physics"}, {"topK", 25}},
      {{"query", "entropy"}, {"include", {"transcript"}}, {"topK", 200}},
  };
  // What a search shows of each hit but its score (which still counts the copy's lines).
  const auto shown = [&](const json& args) {
    std::vector<std::string> out;
    for (const auto& h : hits(args)) {
      out.push_back(fmt::format("{}/{} {} {}", h.at("course").get<std::string>(),
                                h.at("session_id").get<std::string>(), h.at("timestamp_ms").dump(),
                                h.at("text").get<std::string>()));
    }
    return out;
  };
  std::vector<std::vector<std::string>> before_rebuild;
  for (const json& args : searches) before_rebuild.push_back(shown(args));

  // The plain expectation for the default search: the live take's twenty best lines, in order.
  std::vector<std::string> best;
  for (int k = 0; k < 20; ++k)
    best.push_back(fmt::format("Physics/{} {} {}", live, 1000 * (k + 1), line(k)));
  EXPECT_EQ(before_rebuild[0], best);

  ASSERT_FALSE(call("build_search_index").starts_with("error: "));
  for (size_t k = 0; k < std::size(searches); ++k) {
    EXPECT_EQ(before_rebuild[k], shown(searches[k])) << searches[k];
  }
  EXPECT_EQ(before_rebuild[4].size(), kLines + 1u);
}

}  // namespace
