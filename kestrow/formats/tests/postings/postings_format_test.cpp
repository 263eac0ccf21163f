// The byte forms the postings serializer writes: goldens of 127-, 128- and 129-document terms for
// every record option (skip entries, full blocks, tails), position blocks, the block-max pair and
// the 4 GiB limit of a term's ranges.
#include <gtest/gtest.h>

#include "kestrow/formats/postings/term_info.h"
#include "postings_fixture.h"

namespace kestrow::formats::postings {
namespace {

using namespace testing;

// n documents 0, 2, 4, ...; all of frequency 1 at position 1, except the sixth (doc 10), which has
// frequency 3 at positions 1, 2, 3. Every position delta is therefore 1.
TermSpec golden_term(std::string key, uint32_t n) {
  TermSpec term{std::move(key), {}};
  for (uint32_t i = 0; i < n; ++i) {
    if (i == 5) {
      term.docs.push_back({2 * i, 3, {1, 2, 3}});
    } else {
      term.docs.push_back({2 * i, 1, {1}});
    }
  }
  return term;
}

FieldSections write_golden(IndexRecordOption option, bool with_norms = true) {
  const auto schema = text_schema(option);
  std::optional<fieldnorm::FieldNormReader> norms;
  if (with_norms) norms = fieldnorm::FieldNormReader::for_test(std::vector<uint32_t>(300, 10));
  std::vector<TermSpec> terms = {golden_term("a", 128), golden_term("b", 127),
                                 golden_term("c", 129)};
  if (option == IndexRecordOption::Basic) {
    for (auto& t : terms) {
      for (auto& d : t.docs) d = {d.doc, 0, {}};
    }
  } else if (option == IndexRecordOption::WithFreqs) {
    for (auto& t : terms) {
      for (auto& d : t.docs) d.positions.clear();
    }
  }
  return write_field(schema, terms, 3000, norms);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The full block of docs 0, 2, ..., 254 in strictly sorted mode: deltas 0 then 127 times 1.
const Bytes kDocBlock = [] {
  Bytes b = {0xFE, 0xFF, 0xFF, 0xFF};
  b.resize(16, 0xFF);
  return b;
}();
// The frequency block: tf − 1 is 0 everywhere but value 5 (2), width 2: word 1 holds 2 << 2.
const Bytes kFreqBlock = [] {
  Bytes b(32, 0);
  b[4] = 0x08;
  return b;
}();
// Docs 0, 2, ..., 252 as VInts: the first is the id itself, then deltas of 2.
Bytes tail_docs_127() {
  Bytes b = {0x80};
  b.resize(127, 0x82);
  return b;
}
Bytes tail_freqs_127() {
  Bytes b(127, 0x81);
  b[5] = 0x83;
  return b;
}

TEST(PostingsGolden, EveryRecordOptionAt127And128And129Documents) {
  const Bytes basic_skip = {0x85, 0xFE, 0, 0, 0, 0x41};
  // Block-max pair: fieldnorm id 10 (every length is 10), tf 3 of doc 10.
  const Bytes freq_skip = {0x88, 0xFE, 0, 0, 0, 0x41, 0x02, 0x0A, 0x03};
  // Frequency sum of the block: 127 + 3.
  const Bytes position_skip = {0x8C, 0xFE, 0, 0, 0, 0x41, 0x02, 130, 0, 0, 0, 0x0A, 0x03};
  struct Case {
    IndexRecordOption option;
    Bytes a, b, c;
  } cases[] = {
      {IndexRecordOption::Basic, concat({basic_skip, kDocBlock}), tail_docs_127(),
       concat({basic_skip, kDocBlock, {0x82}})},
      {IndexRecordOption::WithFreqs, concat({freq_skip, kDocBlock, kFreqBlock}),
       concat({tail_docs_127(), tail_freqs_127()}),
       concat({freq_skip, kDocBlock, kFreqBlock, {0x82, 0x81}})},
      {IndexRecordOption::WithFreqsAndPositions, concat({position_skip, kDocBlock, kFreqBlock}),
       concat({tail_docs_127(), tail_freqs_127()}),
       concat({position_skip, kDocBlock, kFreqBlock, {0x82, 0x81}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(documents::schema::index_record_option_name(c.option));
    const FieldReader field = FieldReader::open(write_golden(c.option), c.option);
    EXPECT_EQ(field.total_num_tokens, 3000u);
    EXPECT_EQ(field.postings_bytes("a"), c.a);
    EXPECT_EQ(field.postings_bytes("b"), c.b);
    EXPECT_EQ(field.postings_bytes("c"), c.c);
    // Terms lie back to back in key order from the start of the postings body.
    EXPECT_EQ(field.term_info("a").postings_range, (ByteRange{0, c.a.size()}));
    EXPECT_EQ(field.term_info("b").postings_range.start, c.a.size());
    EXPECT_EQ(field.term_info("c").postings_range.end, c.a.size() + c.b.size() + c.c.size());
    EXPECT_EQ(field.term_info("c").doc_freq, 129u);
    EXPECT_EQ(field.postings_body.len(), c.a.size() + c.b.size() + c.c.size());
    if (c.option != IndexRecordOption::WithFreqsAndPositions) {
      EXPECT_EQ(field.positions.len(), 0u);
      EXPECT_EQ(field.term_info("b").positions_range, (ByteRange{0, 0}));
    }
  }
}

TEST(PostingsGolden, PositionBlocksAndTheirVIntTail) {
  const FieldReader field =
      FieldReader::open(write_golden(IndexRecordOption::WithFreqsAndPositions),
                        IndexRecordOption::WithFreqsAndPositions);
  // 130 values, all 1: one block of width 1 (16 bytes of ones) and two VInts.
  Bytes a = {0x81, 0x01};
  a.resize(18, 0xFF);
  a.push_back(0x81);
  a.push_back(0x81);
  EXPECT_EQ(field.positions_bytes("a"), a);
  // 129 values: one block and one VInt.
  Bytes b(a.begin(), a.end() - 1);
  EXPECT_EQ(field.positions_bytes("b"), b);
  EXPECT_EQ(field.term_info("a").positions_range, (ByteRange{0, a.size()}));
  EXPECT_EQ(field.term_info("b").positions_range, (ByteRange{a.size(), a.size() + b.size()}));

  // A value count that is a multiple of 128 ends with the last block and no VInt.
  TermSpec exact{"x", {}};
  for (uint32_t i = 0; i < 128; ++i) exact.docs.push_back({i, 1, {1}});
  const FieldReader one = FieldReader::open(
      write_field(text_schema(IndexRecordOption::WithFreqsAndPositions), {exact}, 128, {}),
      IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(one.positions_bytes("x"), Bytes(a.begin(), a.begin() + 18));
}

TEST(PostingsGolden, BlockMaxPairWithoutNormsIsZero) {
  const FieldReader field = FieldReader::open(write_golden(IndexRecordOption::WithFreqs, false),
                                              IndexRecordOption::WithFreqs);
  const Bytes a = field.postings_bytes("a");
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), (Bytes{0x88, 0xFE, 0, 0, 0, 0x41, 0x02, 0, 0}));
}

TEST(PostingsGolden, TermWithoutFrequenciesInAFreqFieldHasFiveByteEntries) {
  TermSpec number = golden_term("n", 300);
  number.write_freqs = false;
  for (auto& d : number.docs) d = {d.doc, 0, {}};
  const FieldReader field =
      FieldReader::open(write_field(text_schema(IndexRecordOption::WithFreqs), {number}, 300, {}),
                        IndexRecordOption::WithFreqs);
  const Bytes bytes = field.postings_bytes("n");
  ASSERT_GE(bytes.size(), 11u);
  EXPECT_EQ(bytes[0], 0x8A);  // two 5-byte entries
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 6), (Bytes{0xFE, 0, 0, 0, 0x41}));
  // Second block: docs 256 .. 510 after 254, strictly sorted deltas of 1 from there.
  EXPECT_EQ(Bytes(bytes.begin() + 6, bytes.begin() + 11), (Bytes{0xFE, 0x01, 0, 0, 0x41}));
}

TEST(PostingsGolden, BlockMaxTermFrequencyIsCappedAt255) {
  TermSpec term{"t", {}};
  for (uint32_t i = 0; i < 128; ++i) term.docs.push_back({i, i == 7 ? 300u : 1u, {}});
  const auto norms = fieldnorm::FieldNormReader::for_test(std::vector<uint32_t>(128, 4));
  const FieldReader field = FieldReader::open(
      write_field(text_schema(IndexRecordOption::WithFreqs), {term}, 128 * 4, norms),
      IndexRecordOption::WithFreqs);
  const Bytes bytes = field.postings_bytes("t");
  EXPECT_EQ(bytes[7], 4);    // fieldnorm id of length 4
  EXPECT_EQ(bytes[8], 255);  // min(300, 255)
}

TEST(PostingsGolden, RangesPastFourGibibytesAreRefused) {
  struct Case {
    ByteRange range;
    bool ok;
  } cases[] = {
      {{0, 0}, true},
      {{10, 4'294'967'305ull}, true},   // exactly 2^32 − 1 bytes
      {{10, 4'294'967'306ull}, false},  // 2^32 bytes
      {{0, 1ull << 40}, false},
  };
  for (const Case& c : cases) {
    auto len = checked_range_len(c.range, "postings");
    EXPECT_EQ(len.has_value(), c.ok) << c.range.end;
    if (!len) {
      EXPECT_EQ(len.error().kind, kestrow_common::IoErrorKind::InvalidInput);
      EXPECT_NE(len.error().message.find("4 GiB"), std::string::npos);
    }
  }
}

TEST(PostingsGolden, OpeningATermTwiceIsACallerError) {
  files::directory::RamDirectory dir;
  auto serializer = InvertedIndexSerializer::open(text_schema(IndexRecordOption::Basic), dir,
                                                  "s.term", "s.idx", "s.pos");
  auto field = serializer->new_field(documents::schema::Field(0), 0, {});
  ASSERT_TRUE(field->new_term(bytes_of("a"), 1, false));
  try {
    (void)field->new_term(bytes_of("b"), 1, false);
    FAIL() << "no assertion";
  } catch (const AssertionFailure& e) {
    EXPECT_EQ(e.text(), "Called new_term, while the previous term was not closed.");
  }
  // Keys must increase: the dictionary refuses a repeat.
  ASSERT_TRUE(field->close_term());
  auto repeated = field->new_term(bytes_of("a"), 1, false);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind, kestrow_common::IoErrorKind::Other);
}

}  // namespace
}  // namespace kestrow::formats::postings
