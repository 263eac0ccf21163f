// The lecture search around the query: hit count, source and course filters, hits from stored
// fields, the page's JSON form with its score printing, and the steps before the query runs.
#include "index/engine/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "index/engine/chunk.h"
#include "index/query_limits.h"
#include "marrowby_json/json.h"
#include "testing/fixtures.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using kestrow::DocAddress;
using kestrow::documents::schema::KestrowDocument;
using Strings = std::vector<std::string>;
using enum ChunkSource;

// The limit defaults to 20 when none is asked for and is otherwise clamped to 1 through 200, so 0
// becomes 1 and UINT64_MAX becomes 200.
TEST(SearchLimit, DefaultAndClamps) {
  const std::pair<std::optional<uint64_t>, size_t> cases[] = {
      {std::nullopt, 20}, {0, 1},     {1, 1},      {37, 37},
      {200, 200},         {201, 200}, {1000, 200}, {UINT64_MAX, 200}};
  for (const auto& [top_k, limit] : cases) EXPECT_EQ(search_limit(top_k), limit);
  // The query is asked for twice the limit, here 2 × 7 = 14, which leaves some spare documents for
  // the filters to drop.
  EXPECT_EQ(HitFilter::from_request(std::nullopt, 7, std::nullopt).collect_count(), 14u);
}

TEST(HitFilter, IncludeListsAndCourse) {
  // Slots follow the numeric value of ChunkSource: 0 transcript, 1 slide, 2 highlight, 3 note. An
  // absent include list lets the four sources through, while a present but empty list lets none
  // through. Names match in lower case and unknown ones are ignored, so {"slide", "marker",
  // "slides"} sets slot 1 alone; repeats do no harm.
  const std::array<bool, 4> all{true, true, true, true}, none{false, false, false, false};
  const std::pair<std::optional<Strings>, std::array<bool, 4>> cases[] = {
      {std::nullopt, all},
      {Strings{}, none},
      {Strings{"Slide"}, none},
      {Strings{"slide", "marker", "slides"}, {false, true, false, false}},
      {Strings{"note", "transcript", "note"}, {true, false, false, true}},
  };
  for (const auto& [include, allowed] : cases) {
    EXPECT_EQ(HitFilter::from_request(std::nullopt, std::nullopt, include).allowed, allowed);
  }

  // An absent course means no course filter, but an empty string is a filter like another and
  // refuses this "Physics" hit.
  ChunkHit hit;
  hit.source = Note;
  hit.course = "Physics";
  EXPECT_TRUE(HitFilter::from_request("Physics", {}, {}).accepts(hit));
  EXPECT_FALSE(HitFilter::from_request("physics", {}, {}).accepts(hit)) << "byte for byte";
  EXPECT_FALSE(HitFilter::from_request("", {}, {}).accepts(hit));
  EXPECT_FALSE(HitFilter::from_request({}, {}, Strings{"highlight"}).accepts(hit));
}

// A stored document holds plain values where a hit has optionals: here the empty document id, the
// transcript's page 0 and the slide's time 0 come back as nullopt. The score isn't stored; it is
// handed in beside the document.
TEST(HitFromDocument, StoredFieldsBecomeAHit) {
  const IndexFields f;
  const auto hit = [&](const KestrowDocument& doc) { return hit_from_document(doc, f, 2.5f); };

  EXPECT_EQ(
      hit(to_document({Transcript, "Physics", "s1", "", 0, 1500, "hello"}, f)),
      (ChunkHit{Transcript, "Physics", "s1", std::nullopt, std::nullopt, 1500, "hello", 2.5f}));
  EXPECT_EQ(hit(to_document({Slide, "Physics", "s1", "doc_0", 3, 0, "page"}, f)),
            (ChunkHit{Slide, "Physics", "s1", "doc_0", 3, std::nullopt, "page", 2.5f}));

  // A value of the wrong type is treated like a missing one and is not converted: the page stored
  // as text "3" gives nullopt, not 3, and the signed time 7 is dropped too. The document still
  // becomes a hit because its source is readable.
  KestrowDocument odd;  // values of other types, and missing fields
  odd.add_text(f.source, "highlight");
  odd.add_u64(f.course, 5);
  odd.add_text(f.page, "3");
  odd.add_i64(f.timestamp_ms, 7);
  EXPECT_EQ(hit(odd),
            (ChunkHit{Highlight, "", "", std::nullopt, std::nullopt, std::nullopt, "", 2.5f}));

  // The source is the one field a hit can't do without. "Note" with a capital is no known source
  // name, and a document without fields has no source, so both give nullopt rather than a hit with
  // a guessed source.
  KestrowDocument unknown;
  unknown.add_text(f.source, "Note");
  EXPECT_EQ(hit(unknown), std::nullopt);
  EXPECT_EQ(hit(KestrowDocument()), std::nullopt);
}

TEST(ToDocument, EachFieldOnceInFieldOrder) {
  const IndexFields f;
  const auto doc = to_document({Highlight, "Physics", "s1", "doc_2", 4, 900, "entropy"}, f);
  // This has to stop the test on a mismatch, since the loop below indexes seven entries.
  ASSERT_EQ(doc.len(), 7u);
  for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(doc.field_values()[k].first.field_id(), k);
  EXPECT_EQ(*doc.get_first(f.source)->as_str(), "highlight");
  EXPECT_EQ(*doc.get_first(f.doc_id)->as_str(), "doc_2");
  EXPECT_EQ(*doc.get_first(f.page)->as_u64(), 4u);
  EXPECT_EQ(*doc.get_first(f.timestamp_ms)->as_u64(), 900u);
}

// Stored documents by address, as a searcher would give them back.
struct DocTable {
  std::map<DocAddress, KestrowDocument> docs;
  // Addresses in the order they were asked for. It grows over the life of the table and isn't
  // reset between selections, so a test that counts fetches must look before it selects again.
  std::vector<DocAddress> fetched;

  // The returned function keeps a pointer to this table, so the table must outlive it and stay
  // where it is. A request is noted before the lookup, so one that fails is counted as well.
  DocFetcher fetcher() {
    return [this](DocAddress a) -> kestrow::Result<KestrowDocument> {
      fetched.push_back(a);
      auto it = docs.find(a);
      if (it == docs.end()) return std::unexpected(kestrow::KestrowError::invalid_argument("gone"));
      return it->second;
    };
  }
};

class SelectHits : public ::testing::Test {
 protected:
  // Document k: course "A" for even k, "B" for odd; sources cycle through the four.
  void SetUp() override {
    // Course and source are tied together by k: "A" holds transcripts (0, 4, 8) and highlights (2,
    // 6), "B" holds slides (1, 5, 9) and notes (3, 7). Scores fall from 10 to 1, so collected_ is
    // best first, as the selection expects to walk it.
    for (uint32_t k = 0; k < 10; ++k) {
      const Chunk c{static_cast<ChunkSource>(k % 4), k % 2 == 0 ? "A" : "B", "s", "", 0, k,
                    "t" + std::to_string(k)};
      table_.docs[DocAddress{0, k}] = to_document(c, fields_);
      collected_.push_back({static_cast<float>(10 - k), DocAddress{0, k}});
    }
  }
  // Runs the selection with no presence check and reduces the hits to their texts. The error is
  // read only if the expectation fails, and value_or then gives an empty list, so the test goes on
  // to report its own mismatch instead of throwing.
  std::vector<std::string> texts(const HitFilter& filter) {
    auto hits = select_hits(filter, fields_, collected_, table_.fetcher());
    EXPECT_TRUE(hits.has_value()) << hits.error();
    std::vector<std::string> out;
    for (const auto& h : hits.value_or(SelectedHits{}).hits) out.push_back(h.text);
    return out;
  }

  IndexFields fields_;
  DocTable table_;
  std::vector<ScoredDoc> collected_;
};

TEST_F(SelectHits, InCollectedOrderUntilTheLimit) {
  EXPECT_EQ(texts(HitFilter::from_request({}, 3, {})), (Strings{"t0", "t1", "t2"}));
  // Must stand before the next selection, which would add its own fetches to the list.
  EXPECT_EQ(table_.fetched.size(), 3u) << "nothing is fetched past the limit";
  // Limit 2 allows four documents to be looked at, t0 to t3, and the two of course "B" among them
  // are exactly enough.
  EXPECT_EQ(texts(HitFilter::from_request("B", 2, {})), (Strings{"t1", "t3"}));
  EXPECT_EQ(texts(HitFilter::from_request({}, 20, Strings{"note"})), (Strings{"t3", "t7"}));
  // Notes sit at odd k and course "A" at even k, so no document passes both filters.
  EXPECT_EQ(texts(HitFilter::from_request("A", {}, Strings{"note"})), Strings{})
      << "filters narrow what was collected; they fetch no more";
}

// ran_out tells the caller that the collected documents ended before either the limit was filled
// or 2 × limit present documents were looked at, so collecting more could still find hits.
TEST_F(SelectHits, PassedOverHitsAreNotCountedAmongTheDocumentsLookedAt) {
  // Documents 0 to 5 belong to a session that is gone; 2 × limit documents are looked at besides.
  const HitCheck present = [](const ChunkHit& hit) { return hit.text > "t5"; };
  // Returns the texts together with ran_out, since the same hits can come with either answer.
  // value() throws on an error, which fails the test before ran_out is read.
  const auto walk = [&](const HitFilter& filter, std::span<const ScoredDoc> collected) {
    auto selected = select_hits(filter, fields_, collected, table_.fetcher(), present);
    Strings out;
    for (const auto& h : selected.value().hits) out.push_back(h.text);
    return std::pair{out, selected->ran_out};
  };
  EXPECT_EQ(walk(HitFilter::from_request({}, 2, {}), collected_),
            (std::pair{Strings{"t6", "t7"}, false}));
  // Only eight documents are given. After the six gone ones, t6 and t7 are two of the six that may
  // be looked at and two of the three hits wanted, so the list has run out.
  EXPECT_EQ(walk(HitFilter::from_request({}, 3, {}), std::span(collected_).first(8)),
            (std::pair{Strings{"t6", "t7"}, true}))
      << "short of the limit and of the documents to look at";
  // With a course, the documents of the other course are looked at too (the query lets none of
  // them through; the walk stays as it was).
  EXPECT_EQ(walk(HitFilter::from_request("A", 1, {}), collected_),
            (std::pair{Strings{"t6"}, false}));
  // The allowance is 2: t6 is of course "A" and uses one, t7 is the hit. Gone documents are passed
  // over whatever their course; if t0 and t2 were counted for being in "A", the walk would end
  // before reaching t7.
  EXPECT_EQ(walk(HitFilter::from_request("B", 1, {}), collected_),
            (std::pair{Strings{"t7"}, false}));
  // Limit 3 allows six, but only t6 to t9 remain, two of them in "A", so both bounds are missed.
  // With limit 2, below, t8 fills the limit and the walk ends without running out.
  EXPECT_EQ(walk(HitFilter::from_request("A", 3, {}), collected_),
            (std::pair{Strings{"t6", "t8"}, true}));
  EXPECT_EQ(walk(HitFilter::from_request("A", 2, {}), collected_),
            (std::pair{Strings{"t6", "t8"}, false}));
}

TEST_F(SelectHits, AFetchErrorDropsEverything) {
  // Documents 0 and 1 are fetched before the missing one, yet the result is the error alone and
  // not a shortened list that would look complete.
  table_.docs.erase(DocAddress{0, 2});
  auto hits =
      select_hits(HitFilter::from_request({}, {}, {}), fields_, collected_, table_.fetcher());
  EXPECT_EQ(hits.error(), "An invalid argument was passed: 'gone'");
}

// Absent optionals are written as null with their key kept, so each object has the same eight
// keys. JSON has no NaN, so such a score becomes null too.
TEST(ChunkHitJson, PageFormInKeyOrder) {
  const std::vector<ChunkHit> hits = {
      {Transcript, "Physics", "s1", std::nullopt, std::nullopt, 1500, "hello \"you\"", 1.1f},
      {Slide, "Physics", "s1", "doc_0", 3, std::nullopt, "page", std::nanf("")},
  };
  EXPECT_EQ(to_json(hits).dump(),
            R"([{"source":"transcript","course":"Physics","session_id":"s1","doc_id":null,)"
            R"("page":null,"timestamp_ms":1500,"text":"hello \"you\"","score":1.1},)"
            R"({"source":"slide","course":"Physics","session_id":"s1","doc_id":"doc_0","page":3,)"
            R"("timestamp_ms":null,"text":"page","score":null}])");
  EXPECT_EQ(to_json(std::vector<ChunkHit>{}).dump(), "[]");
}

// The digits of a printed number without sign, point, exponent or zeros at either end.
std::string significant_digits(std::string_view text) {
  std::string digits;
  // Cuts the exponent off first so its digits aren't counted; without one, find_first_of gives
  // npos and substr keeps the whole text.
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For "-0.00120e-5" the digits "000120" become "12". For zero, the first erase empties the
  // string, and npos + 1 wraps to 0, which makes the second erase harmless.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(ChunkHitJson, ScoreIsTheShortestDecimalOfTheFloat) {
  const auto printed = [](float score) { return marrowby_json::dump_compact(score_json(score)); };
  // Scores are floats but would show noise if printed as doubles: 1.1f widened is 1.10000002384….
  // Whole numbers keep their ".0", exponents carry a sign and at least two digits, and the
  // infinities become null.
  const std::pair<float, const char*> cases[] = {{1.1f, "1.1"},
                                                 {0.0f, "0.0"},
                                                 {7.0f, "7.0"},
                                                 {2.7498224f, "2.7498224"},
                                                 {7.204901f, "7.204901"},
                                                 {3.4028235e38f, "3.4028235e+38"},
                                                 {1e-7f, "1e-07"},
                                                 {std::numeric_limits<float>::infinity(), "null"},
                                                 {-std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& [score, text] : cases) EXPECT_EQ(printed(score), text);

  // Any float: the printed number has the float's shortest digits and reads back as it.
  std::mt19937 rng(7);
  // Without arguments the distribution spans the full uint32_t range, so each bit pattern of a
  // float can come up. The fixed seed keeps a failure repeatable.
  std::uniform_int_distribution<uint32_t> bits;
  for (int k = 0; k < 20000; ++k) {
    // Odd rounds take raw bit patterns, which reach tiny, huge and negative values; even rounds
    // stay between 0 and 40, where raw patterns would seldom land.
    const float f =
        k % 2 ? std::bit_cast<float>(bits(rng)) : std::uniform_real_distribution<float>(0, 40)(rng);
    if (!std::isfinite(f)) continue;
    const std::string text = printed(f);
    // from_chars parses straight to float, avoiding a second rounding through double. It leaves
    // this 0 alone when it can't parse, so unreadable text fails the comparison for a nonzero
    // score.
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, f) << text;
    // Reading back alone would also accept surplus digits. Digits are compared without layout
    // because the two printers differ there: "7.0" against "7".
    ASSERT_EQ(significant_digits(text), significant_digits(fmt::format("{}", f))) << text;
  }
}

// `n` words of the given kind, separated by single spaces.
std::string words(size_t n, const std::string& word = "entropy") {
  std::string out;
  // With the default word, 1,024 words take 1,024 × 8 − 1 = 8,191 bytes, far below the byte limit,
  // so the word limit is tested by itself.
  for (size_t k = 0; k < n; ++k) out += (k == 0 ? "" : " ") + word;
  return out;
}

TEST(QueryLimits, WordsAndBytesCountAfterTrimming) {
  const std::string tail = " and KiB of text";
  // The two limits are tried apart: a run of '!' holds no words and a run of 'x' is a single one,
  // so just the byte count can refuse them. The message names the count that was exceeded. 513
  // times "foo-bar" is 1,026 words because the hyphen splits, while accented letters don't split a
  // word. The outer spaces around 65,536 bytes are trimmed before counting.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {words(1024), std::nullopt},
      {"  \t" + words(1024) + "\n ", std::nullopt},
      {words(1025),
       "query too long (1,025 words): a search takes at most 1,024 words and 64 KiB "
       "of text"},
      // A word is a run of letters and digits, as the index splits text.
      {words(513, "foo-bar"),
       "query too long (1,026 words): a search takes at most 1,024 words "
       "and 64 KiB of text"},
      {words(1024, "\u00e9t\u00e9") + " !!! ,,", std::nullopt},
      {std::string(kMaxQueryBytes, '!'), std::nullopt},
      {std::string(kMaxQueryBytes + 1, '!'),
       "query too long (65,537 bytes): a search takes at most "
       "1,024 words and 64 KiB of text"},
      {" " + std::string(kMaxQueryBytes, 'x') + " ", std::nullopt},
      {std::string(1 << 20, 'x'),
       "query too long (1,048,576 bytes): a search takes at most 1,024 "
       "words and 64 KiB of text"},
  };
  for (const auto& [query, refused] : cases) {
    EXPECT_EQ(query_too_long(query), refused)
        << query.substr(0, 40) << "… (" << query.size() << ")";
  }
}

class SearchHybrid : public ::testing::Test {
 protected:
  // Stands in for the engine: it records what it was asked, ignores the index and the filter, and
  // gives the same two addresses each time. Filtering seen in these tests is therefore done after
  // the query. The request is recorded before fail_ is consulted, so failed queries are listed
  // too.
  QueryRunner runner() {
    return [this](const SearchableIndex&, std::string_view query, const HitFilter&,
                  size_t count) -> std::expected<CollectedDocs, std::string> {
      queries_.emplace_back(query);
      counts_.push_back(count);
      if (fail_) return std::unexpected(std::string(*fail_));
      return CollectedDocs{{{1.5f, DocAddress{0, 0}}, {1.0f, DocAddress{0, 1}}}, table_.fetcher()};
    };
  }
  std::expected<std::vector<ChunkHit>, std::string> search(std::string_view q,
                                                           std::optional<std::string> course = {},
                                                           std::optional<uint64_t> top_k = {},
                                                           std::optional<Strings> include = {}) {
    return search_hybrid(kept_, runner(), q, course, top_k, include);
  }

  // Declared first, so it is set up before the kept indexes and torn down after them.
  marrowby_lib::testing::TempHome home_;
  KeptIndexes kept_;
  IndexFields fields_;
  DocTable table_;
  std::vector<std::string> queries_;
  std::vector<size_t> counts_;
  std::optional<const char*> fail_;
};

// The ideographic space U+3000 is trimmed like an ASCII one. A blank query succeeds with no hits,
// even where no index was built, and doesn't create the library folder.
TEST_F(SearchHybrid, BlankQueryNeedsNoIndex) {
  EXPECT_EQ(search(" \t\u3000 ").value(), std::vector<ChunkHit>{});
  EXPECT_TRUE(queries_.empty());
  EXPECT_FALSE(fs::exists(home_.library_root()));
}

TEST_F(SearchHybrid, ALongQueryIsRefusedBeforeTheIndexIsOpened) {
  // With the engine folder in place, opening the index would write meta.json into it, so the
  // file's absence below shows that the length check came first.
  fs::create_directories(home_.library_root() / ".index" / "kestrow");
  EXPECT_EQ(search(words(2000)).error(),
            "query too long (2,000 words): a search takes at most 1,024 words and 64 KiB of text");
  EXPECT_TRUE(queries_.empty());
  EXPECT_FALSE(fs::exists(home_.library_root() / ".index" / "kestrow" / "meta.json"));
  (void)search(" " + words(1024) + " ");
  // The table holds no documents here, so fetching fails and the search result is discarded above;
  // what matters is that the trimmed query reached the runner once.
  EXPECT_EQ(queries_, Strings{words(1024)}) << "the limit itself is searched";
}

// A missing engine folder is an error that tells the user what to do, unlike an existing empty
// one, which is given an empty index on opening.
TEST_F(SearchHybrid, NoEngineFolderMeansNotBuilt) {
  EXPECT_EQ(search("entropy").error(),
            "index not built \u2014 open Models\u2026 and click Build search index");
  EXPECT_FALSE(fs::exists(home_.library_root() / ".index")) << "nothing is created";
}

TEST_F(SearchHybrid, RunsTheTrimmedQueryAndFiltersWhatItCollected) {
  fs::create_directories(home_.library_root() / ".index" / "kestrow");
  // The session folders must exist, or the hits would be dropped as belonging to gone sessions.
  fs::create_directories(home_.library_root() / "Physics" / "s1");
  fs::create_directories(home_.library_root() / "Algebra" / "s2");
  table_.docs[DocAddress{0, 0}] =
      to_document({Slide, "Physics", "s1", "doc_0", 2, 0, "one"}, fields_);
  table_.docs[DocAddress{0, 1}] =
      to_document({Transcript, "Algebra", "s2", "", 0, 0, "two"}, fields_);

  // A limit of 0 is raised to 1, so two documents are requested and the better one, "one", fills
  // the limit.
  auto hits = search("  entropy  ", std::nullopt, 0);
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_EQ(
      *hits,
      (std::vector<ChunkHit>{{Slide, "Physics", "s1", "doc_0", 2, std::nullopt, "one", 1.5f}}));
  EXPECT_EQ(queries_, Strings{"entropy"});
  EXPECT_EQ(counts_, std::vector<size_t>{2});
  EXPECT_TRUE(fs::exists(home_.library_root() / ".index" / "kestrow" / "meta.json"))
      << "an empty engine folder gets an empty index";

  // The runner still returns both documents; the course filter drops "one" during selection.
  EXPECT_EQ(search("x", "Algebra").value().at(0).text, "two");
  EXPECT_EQ(search("x", std::nullopt, std::nullopt, Strings{"Transcript"}).value(),
            std::vector<ChunkHit>{});
  // The default limit of 20 asks for 40 documents.
  EXPECT_EQ(counts_.back(), 40u);

  // The runner's message reaches the caller unchanged.
  fail_ = "parse query: Syntax Error: x";
  EXPECT_EQ(search("x").error(), "parse query: Syntax Error: x");
}

// A hit is shown only if its session names a real folder directly inside its course. "..", "" and
// "kept/.." lead to folders that do exist, the library or the course itself, so a bare existence
// check would let them through; the symlink is refused although its target is a folder.
TEST_F(SearchHybrid, HitsOfSessionsNoLongerInTheLibraryAreNotShown) {
  const fs::path root = home_.library_root();
  fs::create_directories(root / ".index" / "kestrow");
  fs::create_directories(root / "Physics" / "kept");
  fs::create_directories(root / "Physics" / "real");
  marrowby_lib::testing::write_file(root / "Physics" / "file", "not a session");
  fs::create_symlink(root / "Physics" / "real", root / "Physics" / "linked");
  // Best first: the session folder of each collected document, and whether its hit is shown.
  const std::pair<std::string, bool> sessions[] = {
      {"gone", false}, {"kept", true}, {"file", false}, {"linked", false},
      {"..", false},   {"kept", true}, {"", false},     {"kept/..", false},
  };
  std::vector<ScoredDoc> collected;
  Strings shown;
  // The expected texts are gathered in the same pass, here t1 and t5, so a new row in the table
  // needs no other change.
  for (uint32_t k = 0; k < std::size(sessions); ++k) {
    const auto& [session, present] = sessions[k];
    const std::string text = "t" + std::to_string(k);
    table_.docs[DocAddress{0, k}] =
        to_document({Transcript, "Physics", session, "", 0, 0, text}, fields_);
    collected.push_back({static_cast<float>(10 - k), DocAddress{0, k}});
    if (present) shown.push_back(text);
  }
  // This runner returns the whole list whatever count it is given, which leaves the presence check
  // as the one thing that decides the outcome.
  const auto texts = [&](std::optional<uint64_t> top_k) {
    auto hits = search_hybrid(
        kept_,
        [&](const SearchableIndex&, std::string_view, const HitFilter&,
            size_t) -> std::expected<CollectedDocs, std::string> {
          return CollectedDocs{collected, table_.fetcher()};
        },
        "x", std::nullopt, top_k, std::nullopt);
    Strings out;
    for (const ChunkHit& h : hits.value()) out.push_back(h.text);
    return out;
  };
  EXPECT_EQ(texts(std::nullopt), shown);
  EXPECT_EQ(texts(1), Strings{shown.front()})
      << "a gone session's hit leaves its place to the next";

  fs::remove_all(root / "Physics");
  EXPECT_EQ(texts(std::nullopt), Strings{}) << "a deleted course takes its sessions' hits along";
}

TEST_F(SearchHybrid, GoneSessionsTakeNoPlaceAndTheQueryCollectsOnUntilTheLimitPasses) {
  const fs::path root = home_.library_root();
  fs::create_directories(root / ".index" / "kestrow");
  fs::create_directories(root / "Physics" / "kept");
  // Best first: 25 documents of a session whose folder is gone, then 5 of one that is there.
  std::vector<ScoredDoc> ranked;
  // Scores fall from 30 to 1, so the 25 gone documents outrank the five that can be shown.
  for (uint32_t k = 0; k < 30; ++k) {
    const std::string session = k < 25 ? "gone" : "kept";
    table_.docs[DocAddress{0, k}] =
        to_document({Transcript, "Physics", session, "", 0, 0, "t" + std::to_string(k)}, fields_);
    ranked.push_back({static_cast<float>(30 - k), DocAddress{0, k}});
  }
  // The query's best `count`, as the engine collects them.
  const auto texts = [&](std::optional<uint64_t> top_k) {
    // Cleared so that the counts checked afterwards belong to one search alone.
    counts_.clear();
    auto hits = search_hybrid(
        kept_,
        [&](const SearchableIndex&, std::string_view, const HitFilter&,
            size_t count) -> std::expected<CollectedDocs, std::string> {
          counts_.push_back(count);
          // Capped at what is ranked, which keeps the end iterator in range. Fewer documents than
          // asked for is also how the search can tell that the query has no more to give.
          const size_t n = std::min(count, ranked.size());
          return CollectedDocs{{ranked.begin(), ranked.begin() + n}, table_.fetcher()};
        },
        "x", std::nullopt, top_k, std::nullopt);
    Strings out;
    for (const ChunkHit& h : hits.value()) out.push_back(h.text);
    return out;
  };
  // Limit 3 starts at 6 and doubles. The first 6, 12 and 24 documents are all gone; asking for 48
  // brings the full 30, and t25 to t27 fill the limit. Limit 1 starts at 2 and needs five rounds,
  // since its first 16 are gone as well.
  EXPECT_EQ(texts(3), (Strings{"t25", "t26", "t27"}));
  EXPECT_EQ(counts_, (std::vector<size_t>{6, 12, 24, 48})) << "until the query held no more";
  EXPECT_EQ(texts(1), Strings{"t25"});
  EXPECT_EQ(counts_, (std::vector<size_t>{2, 4, 8, 16, 32}));
  // The first request, for 40, already brings all 30, so five hits are returned for a limit of 20
  // and no second round follows.
  EXPECT_EQ(texts(std::nullopt), (Strings{"t25", "t26", "t27", "t28", "t29"}));
  EXPECT_EQ(counts_, std::vector<size_t>{40}) << "all collected at once";

  // Bringing the folder back makes its hits appear again without touching the index: presence is
  // looked up on disk per search, not remembered from the searches before.
  fs::create_directories(root / "Physics" / "gone");
  EXPECT_EQ(texts(3), (Strings{"t0", "t1", "t2"}));
  EXPECT_EQ(counts_, std::vector<size_t>{6}) << "nothing gone, nothing more collected";
}

}  // namespace
}  // namespace marrowby_lib::index
