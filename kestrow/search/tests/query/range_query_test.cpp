// Range queries over real segments: the term-dictionary path and the fast-field paths agree, the
// bound edge cases, the term limit, explanations and errors; the fast-field doc set's fetch
// windows.
#include "kestrow/search/query/range_query.h"

#include <gtest/gtest.h>

#include <limits>

#include "kestrow/search/query/range_docset.h"
#include "kestrow_columnar/column_values/vec_column.h"
#include "query_index_fixture.h"

namespace kestrow::search::query {
using formats::query::DocId;
using formats::query::TERMINATED;
namespace {

using documents::schema::Field;
using documents::schema::Term;
using testing::docs_of;
using testing::QueryIndex;
using TermBound = Bound<Term>;

// Bundles the schema with the handle of each of its fields, so that tests can build documents and
// bounds without looking fields up by name.
struct RangeSchema {
  documents::schema::Schema schema;
  Field fast_i64, indexed_i64, fast_u64, word, ip;
};

// The two i64 fields each set a single option, fast or indexed, so a range on one is answered from
// its column and a range on the other from its term dictionary. Setting both options on one field
// would blur which path a test exercises.
RangeSchema range_schema() {
  documents::schema::SchemaBuilder b;
  documents::schema::NumericOptions fast;
  fast.fast = true;
  documents::schema::NumericOptions indexed;
  indexed.indexed = true;
  const Field fast_i64 = b.add_field({"fast_i64", documents::schema::FieldType::i64(fast)});
  const Field indexed_i64 =
      b.add_field({"indexed_i64", documents::schema::FieldType::i64(indexed)});
  const Field fast_u64 = b.add_field({"fast_u64", documents::schema::FieldType::u64(fast)});
  documents::schema::TextOptions text;
  // Doc ids alone are enough for ranges over words, since the tests compare matching documents and
  // never read frequencies or positions.
  text.indexing = documents::schema::TextFieldIndexing{"default", true,
                                                       documents::schema::IndexRecordOption::Basic};
  const Field word = b.add_text_field("word", text);
  documents::schema::IpAddrOptions ip_options;
  ip_options.fast = true;
  const Field ip = b.add_field({"ip", documents::schema::FieldType::ip_addr(ip_options)});
  return {std::move(b).build(), fast_i64, indexed_i64, fast_u64, word, ip};
}

class RangeQueryTest : public ::testing::Test {
 protected:
  // The index is built from the schema held in fields_, so fields_ has to stay declared before
  // index_: members are initialised in declaration order, whatever the order written here.
  RangeQueryTest() : fields_(range_schema()), index_(fields_.schema) {}

  RangeSchema fields_;
  QueryIndex index_;
};

// The term carries the field it was made for, so a bound built for one field must not be reused
// for another, even when the value is the same.
TermBound inc_i64(Field f, int64_t v) { return TermBound::included(Term::from_field_i64(f, v)); }
TermBound exc_i64(Field f, int64_t v) { return TermBound::excluded(Term::from_field_i64(f, v)); }

TEST_F(RangeQueryTest, FastAndIndexedI64FieldsMatchTheSameDocuments) {
  // A value's position is its doc id, which the expected lists below rely on: doc 0 holds -5, docs
  // 3 and 4 both hold 7, doc 6 the largest value and doc 7 the smallest. Reordering or inserting
  // values changes every list.
  const std::vector<int64_t> values = {
      -5, 0, 3, 7, 7, 12, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  std::vector<documents::schema::KestrowDocument> docs;
  for (int64_t v : values) {
    documents::schema::KestrowDocument d;
    d.add_i64(fields_.fast_i64, v);
    d.add_i64(fields_.indexed_i64, v);
    docs.push_back(std::move(d));
  }
  const core::Searcher searcher = index_.searcher({docs});
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    // An empty optional stands for an unbounded side.
    std::optional<std::pair<bool, int64_t>> lower, upper;  // (included, value)
    std::vector<DocId> expected;
  };
  // With both ends excluded, 0 and 7 drop out and only doc 2, holding 3, remains. Excluding the
  // largest value as a lower bound, or the smallest as an upper bound, leaves no possible value;
  // stepping such a bound by one would overflow, so the result has to be empty rather than wrap
  // round to everything. An inverted range is likewise an empty result, not an error.
  const std::vector<Case> cases = {
      {"both included", {{true, 0}}, {{true, 7}}, {1, 2, 3, 4}},
      {"both excluded", {{false, 0}}, {{false, 7}}, {2}},
      {"unbounded below", std::nullopt, {{false, 3}}, {0, 1, 7}},
      {"unbounded above", {{false, 7}}, std::nullopt, {5, 6}},
      {"everything", std::nullopt, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"inverted", {{true, 12}}, {{true, 3}}, {}},
      {"excluded lower at the largest value", {{false, MAX}}, std::nullopt, {}},
      {"excluded upper at the smallest value", std::nullopt, {{false, MIN}}, {}},
      {"included at the extremes", {{true, MIN}}, {{true, MIN}}, {7}},
      {"lower below the column minimum", {{true, -1000}}, {{true, -5}}, {0}},
  };
  for (const Case& c : cases) {
    // Both fields hold the same values, so one expected list serves both paths and a disagreement
    // shows up as a failure naming the field.
    for (Field f : {fields_.fast_i64, fields_.indexed_i64}) {
      auto bound = [&](const std::optional<std::pair<bool, int64_t>>& b) {
        if (!b) return TermBound::unbounded();
        return b->first ? inc_i64(f, b->second) : exc_i64(f, b->second);
      };
      const RangeQuery q =
          RangeQuery::new_term_bounds(index_.schema().get_field_name(f),
                                      documents::schema::Type::I64, bound(c.lower), bound(c.upper));
      EXPECT_EQ(docs_of(q, searcher), c.expected)
          << c.name << " on " << index_.schema().get_field_name(f);
    }
  }
}

TEST_F(RangeQueryTest, FastU64BoundsAtTheEndsOfTheValueSpace) {
  std::vector<documents::schema::KestrowDocument> docs(3);
  docs[0].add_u64(fields_.fast_u64, 0);
  docs[1].add_u64(fields_.fast_u64, 5);
  docs[2].add_u64(fields_.fast_u64, std::numeric_limits<uint64_t>::max());
  const core::Searcher searcher = index_.searcher({docs});
  auto q = [&](TermBound lo, TermBound hi) {
    return RangeQuery::new_term_bounds("fast_u64", documents::schema::Type::U64, lo, hi);
  };
  auto u = [&](uint64_t v) { return Term::from_field_u64(fields_.fast_u64, v); };
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  // Nothing lies above the largest u64. If the excluded bound were turned into an included one by
  // adding 1, it would wrap to 0 and match all three docs.
  EXPECT_EQ(docs_of(q(TermBound::excluded(u(MAX)), TermBound::unbounded()), searcher),
            std::vector<DocId>{});
  // The mirror case: nothing lies below 0, and subtracting 1 would wrap to the largest value.
  EXPECT_EQ(docs_of(q(TermBound::unbounded(), TermBound::excluded(u(0))), searcher),
            std::vector<DocId>{});
  EXPECT_EQ(docs_of(q(TermBound::included(u(MAX)), TermBound::unbounded()), searcher),
            std::vector<DocId>{2});
  // Excluding both ends of the value space still leaves what is between them, here the 5 in doc 1.
  EXPECT_EQ(docs_of(q(TermBound::excluded(u(0)), TermBound::excluded(u(MAX))), searcher),
            std::vector<DocId>{1});
}

TEST_F(RangeQueryTest, TermPathOverTextWithALimit) {
  std::vector<documents::schema::KestrowDocument> docs;
  for (const char* w : {"apple", "banana", "cherry", "date", "elder", "banana"}) {
    docs.push_back(kestrow::testing::text_doc(fields_.word, w));
  }
  const core::Searcher searcher = index_.searcher({docs});
  auto text = [&](const char* s) { return Term::from_field_text(fields_.word, s); };
  // A bound need not be a term that occurs in the index: "b" is in no document, and the range
  // starts at the next term, "banana". The excluded "elder" keeps doc 4 out.
  RangeQuery q = RangeQuery::new_term_bounds("word", documents::schema::Type::Str,
                                             TermBound::included(text("b")),
                                             TermBound::excluded(text("elder")));
  EXPECT_EQ(docs_of(q, searcher), (std::vector<DocId>{1, 2, 3, 5}));
  // Terms in dictionary order: banana, cherry, date.
  struct Case {
    uint64_t limit;
    std::vector<DocId> expected;
  };
  // The limit counts terms, not documents: limit 1 keeps only "banana" yet returns both of its
  // docs, 1 and 5, and limit 2 adds "cherry" with doc 2. Zero means no terms at all rather than no
  // limit, and a limit above the three matching terms changes nothing.
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {1, 5}}, {2, {1, 2, 5}}, {9, {1, 2, 3, 5}}}) {
    // limit() changes the query it is called on, so each case works on a fresh copy of the
    // unlimited one.
    RangeQuery limited = q;
    limited.limit(c.limit);
    EXPECT_EQ(docs_of(limited, searcher), c.expected) << "limit " << c.limit;
  }
}

TEST_F(RangeQueryTest, IpAddressesOnTheFastPath) {
  std::vector<documents::schema::KestrowDocument> docs(4);
  // The dotted addresses are parsed into the same 128-bit space as the others, where they sort
  // above ::1 and below 2001:db8::1.
  const char* addrs[] = {"10.0.0.1", "10.0.0.9", "::1", "2001:db8::1"};
  for (size_t i = 0; i < 4; ++i) {
    docs[i].add_ip_addr(fields_.ip, *kestrow_common::Ipv6Addr::parse(addrs[i]));
  }
  const core::Searcher searcher = index_.searcher({docs});
  auto ip = [&](const char* s) {
    return Term::from_field_ip_addr(fields_.ip, *kestrow_common::Ipv6Addr::parse(s));
  };
  auto q = [&](TermBound lo, TermBound hi) {
    return RangeQuery::new_term_bounds("ip", documents::schema::Type::IpAddr, lo, hi);
  };
  EXPECT_EQ(docs_of(q(TermBound::included(ip("10.0.0.0")), TermBound::excluded(ip("10.0.0.9"))),
                    searcher),
            std::vector<DocId>{0});
  EXPECT_EQ(docs_of(q(TermBound::excluded(ip("::1")), TermBound::unbounded()), searcher),
            (std::vector<DocId>{0, 1, 3}));
  // "::" is the lowest address, so excluding it from above leaves an empty range.
  EXPECT_EQ(docs_of(q(TermBound::unbounded(), TermBound::excluded(ip("::"))), searcher),
            std::vector<DocId>{});

  // Raw bytes can be given as a bound without going through a Term, and three bytes do not make an
  // address. The constructor accepts them; the error comes back as a value when the weight is
  // built.
  const RangeQuery bad("ip", documents::schema::Type::IpAddr, ByteBound::included({1, 2, 3}),
                       ByteBound::unbounded());
  auto weight = bad.weight(ScoringMode::disabled_from_schema(index_.schema()));
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().kind(), KestrowError::Kind::InvalidArgument);
}

TEST_F(RangeQueryTest, ErrorsAndExplanations) {
  std::vector<documents::schema::KestrowDocument> docs(2);
  docs[0].add_i64(fields_.fast_i64, 4);
  docs[0].add_i64(fields_.indexed_i64, 4);
  docs[1].add_i64(fields_.fast_i64, 40);
  docs[1].add_i64(fields_.indexed_i64, 40);
  const core::Searcher searcher = index_.searcher({docs});
  const ScoringMode mode = ScoringMode::disabled_from_schema(index_.schema());

  // Neither the constructor nor the term checks the type against the schema. The mismatch, I64
  // asked of a U64 field, is reported by weight(), as is the unknown field below.
  const RangeQuery wrong_type =
      RangeQuery::new_term_bounds("fast_u64", documents::schema::Type::I64,
                                  inc_i64(fields_.fast_u64, 1), TermBound::unbounded());
  auto w = wrong_type.weight(mode);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(),
            "Schema error: 'Create a range query of the type I64, when the field given was of "
            "type U64'");
  auto missing = RangeQuery("nope", documents::schema::Type::I64, ByteBound::unbounded(),
                            ByteBound::unbounded())
                     .weight(mode);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "The field does not exist: 'nope'");

  struct Case {
    Field field;
    const char* description;
  };
  // The description tells which path answered: a constant-score explanation for the fast field,
  // the query's own for the indexed one. Both give doc 0, whose 4 lies in 0 to 10, a score of 1.
  for (const Case& c : {Case{fields_.fast_i64, "Const"}, Case{fields_.indexed_i64, "RangeQuery"}}) {
    const RangeQuery q = RangeQuery::new_term_bounds(index_.schema().get_field_name(c.field),
                                                     documents::schema::Type::I64,
                                                     inc_i64(c.field, 0), inc_i64(c.field, 10));
    auto weight = q.weight(mode);
    ASSERT_TRUE(weight);
    auto e = (*weight)->explain(searcher.segment_reader(0), 0);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->description(), c.description);
    EXPECT_EQ(e->value(), 1.0f);
    // Doc 1 holds 40, outside the range. Explaining a document that does not match is an error,
    // not an explanation with a score of zero.
    auto no = (*weight)->explain(searcher.segment_reader(0), 1);
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().to_string(),
              "An invalid argument was passed: 'Document #(1) does not match'");
  }
  // Printing needs no schema, so the field name and the two-byte bound can be arbitrary here.
  // Bounds are shown as raw bytes, not decoded into the value type.
  EXPECT_EQ(RangeQuery("f", documents::schema::Type::U64, ByteBound::included({1, 2}),
                       ByteBound::unbounded())
                .limit(3)
                .debug_string(),
            "RangeQuery { field: \"f\", value_type: U64, lower_bound: Included([1, 2]), "
            "upper_bound: Unbounded, limit: Some(3) }");
}

TEST_F(RangeQueryTest, SegmentWithoutTheColumnMatchesNothing) {
  std::vector<documents::schema::KestrowDocument> with(1), without(2);
  with[0].add_i64(fields_.fast_i64, 1);
  without[0].add_u64(fields_.fast_u64, 1);
  without[1].add_u64(fields_.fast_u64, 2);
  const core::Searcher searcher = index_.searcher({with, without});
  // Even with both sides unbounded the query asks for a value in the field, so the second segment,
  // whose docs only have fast_u64, contributes no hits and causes no error.
  const RangeQuery q = RangeQuery::new_term_bounds("fast_i64", documents::schema::Type::I64,
                                                   TermBound::unbounded(), TermBound::unbounded());
  auto found = testing::hits(q, searcher, false);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].segment, 0u);
}

// A full in-memory column of these values.
kestrow_columnar::Column<uint64_t> column_of(std::vector<uint64_t> values) {
  // The default column index gives each doc exactly one value, so a position in the vector is the
  // doc id.
  return kestrow_columnar::Column<uint64_t>{
      kestrow_columnar::ColumnIndex{},
      std::make_shared<const kestrow_columnar::VecColumn<uint64_t>>(
          kestrow_columnar::VecColumn<uint64_t>::from_values(std::move(values)))};
}

TEST(RangeDocSet, FetchWindowsGrowUntilTheEnd) {
  // 1,000 docs, value 1 where the doc matches.
  auto column = [](std::vector<DocId> matching) {
    // Filler docs hold 0, outside the range 1 to 1 that the doc sets below ask for.
    std::vector<uint64_t> values(1000, 0);
    for (DocId d : matching) values[d] = 1;
    return column_of(std::move(values));
  };
  {
    // Windows 0..128, 128..384, 384..896, then 896..1000 reaches the end.
    RangeDocSet<uint64_t> set(1, 1, column({999}));
    // Construction already moves to the first match, fetching as many windows as that takes; here
    // it takes all four.
    EXPECT_EQ(set.doc(), 999u);
    EXPECT_EQ(set.next_fetch_start(), 1000u);
    // The horizon is the size of the next window and doubles after a fetch, but the last one, cut
    // short from 896 + 1024 to the 1,000 docs, leaves it at 1024.
    EXPECT_EQ(set.fetch_horizon(), 1024u);
    EXPECT_EQ(set.advance(), TERMINATED);
  }
  {
    RangeDocSet<uint64_t> set(1, 1, column({0, 127, 200}));
    EXPECT_EQ(set.doc(), 0u);
    EXPECT_EQ(set.next_fetch_start(), 128u);
    EXPECT_EQ(set.fetch_horizon(), 256u);
    // Doc 127 is the last of the first window, so it is served from what was already fetched;
    // moving on to 200 is what triggers the second fetch, 128..384.
    EXPECT_EQ(set.advance(), 127u);
    EXPECT_EQ(set.advance(), 200u);
    EXPECT_EQ(set.next_fetch_start(), 384u);
    EXPECT_EQ(set.fetch_horizon(), 512u);
    EXPECT_EQ(set.advance(), TERMINATED);
    EXPECT_EQ(set.next_fetch_start(), 1000u);
    // Advancing an exhausted set is allowed and keeps returning TERMINATED.
    EXPECT_EQ(set.advance(), TERMINATED);
  }
}

TEST(RangeDocSet, TheFetchWindowStopsGrowingAt100000) {
  // Windows of 128 doubling to 65,536 cover 0..130,944; from there every window is 100,000.
  struct Case {
    DocId match;
    uint32_t next_fetch_start;
  };
  // The first two cases sit on either side of the switch: 130,943 is the last doc of the 65,536
  // window, and 130,944 opens the first capped one, ending at 230,944. Doubling again would have
  // given 131,072. In the last case the window starting at 930,944 is cut off at the column's end.
  for (const Case& c : std::vector<Case>{
           {130'943, 130'944}, {130'944, 230'944}, {180'944, 230'944}, {999'999, 1'000'000}}) {
    std::vector<uint64_t> values(1'000'000, 0);
    values[c.match] = 1;
    RangeDocSet<uint64_t> set(1, 1, column_of(std::move(values)));
    EXPECT_EQ(set.doc(), c.match);
    EXPECT_EQ(set.next_fetch_start(), c.next_fetch_start) << c.match;
    EXPECT_EQ(set.fetch_horizon(), 100'000u) << c.match;
    EXPECT_EQ(set.advance(), TERMINATED);
    EXPECT_EQ(set.fetch_horizon(), 100'000u) << c.match;
  }
}

TEST(RangeDocSet, SeeksResetTheHorizonAndSkipUnscannedDocs) {
  // Every doc matches, so a seek lands exactly on its target and the assertions see only the
  // windowing.
  std::vector<uint64_t> values(300'000, 1);
  RangeDocSet<uint64_t> set(1, 1, column_of(values));
  EXPECT_EQ(set.fetch_horizon(), 256u);
  // Grow the horizon by walking a few windows.
  while (set.doc() < 2000) set.advance();
  // Windows end at 128, 384, 896, 1,920 and 3,968; reaching doc 2,000 takes the fifth, of 2,048
  // docs, after which the horizon is 4,096.
  EXPECT_GT(set.fetch_horizon(), 2048u);
  // The first seek resets it.
  EXPECT_EQ(set.seek(10'000), 10'000u);
  // The fetch starts at the target with a window of 128, so the docs between the earlier windows
  // and 10,000 are never scanned. The horizon then doubles to 256.
  EXPECT_EQ(set.next_fetch_start(), 10'128u);
  EXPECT_EQ(set.fetch_horizon(), 256u);
  // Less than 128 beyond the previous target: the horizon is kept, and the fetch grows it.
  EXPECT_EQ(set.seek(10'100), 10'100u);
  EXPECT_EQ(set.fetch_horizon(), 256u);
  EXPECT_EQ(set.seek(10'200), 10'200u);
  // The target lies past the fetched 10,128, so a window of 256 is read from 10,200 itself, not
  // from where the last one ended, which would have given 10,384.
  EXPECT_EQ(set.next_fetch_start(), 10'456u);
  EXPECT_EQ(set.fetch_horizon(), 512u);
  // 128 or more beyond the previous target: reset, and no fetch needed.
  EXPECT_EQ(set.seek(10'400), 10'400u);
  // Doc 10,400 is already inside 10,200..10,456. The reset therefore shows as a bare 128, with no
  // fetch to double it.
  EXPECT_EQ(set.fetch_horizon(), 128u);
  EXPECT_EQ(set.seek(299'999), 299'999u);
  EXPECT_EQ(set.advance(), TERMINATED);
}

TEST(RangeDocSet, MatchesABruteForceFilterUnderSeeks) {
  std::vector<uint64_t> values(5000);
  // A fixed seed makes the values the same on each run, and the unsigned arithmetic wraps by
  // definition. Values fall in 0 to 999, so the range 100 to 130 matches only a small share of
  // docs.
  uint64_t x = 12345;
  for (uint64_t& v : values) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v = (x >> 33) % 1000;
  }
  RangeDocSet<uint64_t> set(100, 130, column_of(values));
  std::vector<DocId> expected, got;
  DocId target = 0;
  // Replays the seeks as a plain filter: after a match, docs below the next target are skipped. A
  // match at doc 14 moves the target to 165, one at doc 15 to 19, which mixes long jumps with
  // short ones around the 128-doc reset distance.
  for (DocId d = 0; d < values.size(); ++d) {
    if (values[d] >= 100 && values[d] <= 130 && d >= target) {
      expected.push_back(d);
      target = d + 1 + (d % 7 == 0 ? 150 : 3);
    }
  }
  target = 0;
  // The step rule must stay identical to the one in the loop above, or the two lists diverge. A
  // target may pass the last doc, in which case seek has to return TERMINATED to end the loop.
  for (DocId d = set.seek(0); d != TERMINATED; d = set.seek(target)) {
    got.push_back(d);
    target = d + 1 + (d % 7 == 0 ? 150 : 3);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kestrow::search::query
