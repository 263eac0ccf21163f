// The postings readers against the writer: random round trips for every record option and
// requested option, seeking, counting with deletes, positions by offset, block-max bounds against
// a brute-force maximum, and damaged postings refused without reading outside their bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "kestrow/search/query/block_wand.h"
#include "kestrow/search/query/term_scorer.h"
#include "postings_fixture.h"

namespace kestrow::formats::postings {
namespace {

using namespace testing;
using query::TERMINATED;

constexpr IndexRecordOption kOptions[] = {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                          IndexRecordOption::WithFreqsAndPositions};

// A term of n documents with random gaps, frequencies and positions.
TermSpec random_term(std::string key, uint32_t n, std::mt19937& rng, IndexRecordOption option) {
  TermSpec term{std::move(key), {}};
  uint32_t doc = rng() % 3;
  for (uint32_t i = 0; i < n; ++i) {
    Doc d;
    d.doc = doc;
    if (option != IndexRecordOption::Basic) {
      d.tf = rng() % 20 == 0 ? 1 + rng() % 400 : 1 + rng() % 4;
    } else {
      d.tf = 0;
    }
    if (option == IndexRecordOption::WithFreqsAndPositions) {
      uint32_t pos = rng() % 10;
      for (uint32_t k = 0; k < d.tf; ++k) {
        d.positions.push_back(pos);
        pos += 1 + (rng() % 50 == 0 ? rng() % 100000 : rng() % 5);
      }
    }
    term.docs.push_back(std::move(d));
    const uint32_t r = rng() % 100;
    doc += 1 + (r < 70 ? 0 : r < 95 ? rng() % 20 : rng() % 100000);
  }
  return term;
}

struct Written {
  std::vector<TermSpec> terms;
  FieldReader reader;
};

Written write_random(IndexRecordOption option, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<TermSpec> terms;
  const uint32_t sizes[] = {1, 2, 100, 127, 128, 129, 255, 256, 257, 1000, 4000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    terms.push_back(random_term(fmt::format("t{:02}", i), sizes[i], rng, option));
  }
  FieldSections sections = write_field(text_schema(option), terms, 0, {});
  return {std::move(terms), FieldReader::open(sections, option)};
}

// Walks the postings from docs[from] on, each document with its frequency and positions as
// written and read with `effective`.
void expect_reads_as_written(SegmentPostings& postings, const std::vector<Doc>& docs, size_t from,
                             IndexRecordOption effective) {
  std::vector<uint32_t> positions;
  for (size_t i = from; i < docs.size(); ++i) {
    const Doc& d = docs[i];
    ASSERT_EQ(postings.doc(), d.doc);
    ASSERT_EQ(postings.term_freq(), effective == IndexRecordOption::Basic ? 1u : d.tf);
    postings.positions(positions);
    if (effective == IndexRecordOption::WithFreqsAndPositions) {
      ASSERT_EQ(positions, d.positions);
    } else {
      ASSERT_TRUE(positions.empty());
    }
    postings.advance();
  }
}

TEST(PostingsRoundTrip, EveryRecordOptionReadsBackWhatWasWritten) {
  for (IndexRecordOption option : kOptions) {
    const Written w = write_random(option, 11 + static_cast<uint32_t>(option));
    for (IndexRecordOption requested : kOptions) {
      SCOPED_TRACE(fmt::format("{} read as {}", documents::schema::index_record_option_name(option),
                               documents::schema::index_record_option_name(requested)));
      const IndexRecordOption effective = std::min(option, requested);
      for (const TermSpec& term : w.terms) {
        SegmentPostings postings = w.reader.postings(term.key, requested);
        EXPECT_EQ(postings.size_hint(), term.docs.size());
        SCOPED_TRACE(term.key);
        expect_reads_as_written(postings, term.docs, 0, effective);
        EXPECT_EQ(postings.doc(), TERMINATED);
        EXPECT_EQ(postings.advance(), TERMINATED);
      }
    }
  }
}

// One cursor opened in place on term after term (long after short and back, read with and without
// frequencies, so that its buffers hold the last term's slots) reads each as written; a refused
// opening leaves it without documents.
TEST(PostingsRoundTrip, ACursorReopenedInPlaceReadsEveryTermAsWritten) {
  for (IndexRecordOption option : kOptions) {
    const Written w = write_random(option, 31 + static_cast<uint32_t>(option));
    SegmentPostings cursor;
    EXPECT_EQ(cursor.doc(), TERMINATED);
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
      const TermSpec& term = w.terms[rng() % w.terms.size()];
      const IndexRecordOption requested = kOptions[rng() % std::size(kOptions)];
      const IndexRecordOption effective = std::min(option, requested);
      SCOPED_TRACE(fmt::format("round {}: {} of {} read as {}", round, term.key,
                               documents::schema::index_record_option_name(option),
                               documents::schema::index_record_option_name(requested)));
      w.reader.reopen(term.key, requested, cursor);
      ASSERT_EQ(cursor.size_hint(), term.docs.size());
      // Half the rounds start with a seek into the list.
      size_t from = round % 2 == 0 ? 0 : rng() % term.docs.size();
      if (from > 0) {
        ASSERT_EQ(cursor.seek(term.docs[from].doc), term.docs[from].doc);
      }
      expect_reads_as_written(cursor, term.docs, from, effective);
      ASSERT_EQ(cursor.doc(), TERMINATED);
    }
    // Bytes cut inside the skip area of a long term.
    const TermInfo info = w.reader.term_info("t10");
    const Bytes whole = w.reader.postings_bytes("t10");
    const Bytes cut(whole.begin(), whole.begin() + 20);
    auto refused = cursor.block_cursor().reopen(
        info.doc_freq, kestrow_common::FileSlice::from_vector(cut), option, option);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, kestrow_common::IoErrorKind::InvalidData);
    cursor.restart(std::nullopt);
    EXPECT_EQ(cursor.doc(), TERMINATED);
    EXPECT_TRUE(cursor.block_cursor().docs().empty());
    EXPECT_EQ(cursor.advance(), TERMINATED);
  }
}

// Positions read only at some documents, after seeks that land inside a block, skip whole blocks
// or stay put, give each document's own positions.
TEST(PostingsRoundTrip, PositionsAfterSeeksAndSkippedDocumentsAreTheDocumentsOwn) {
  const Written w = write_random(IndexRecordOption::WithFreqsAndPositions, 23);
  std::mt19937 rng(7);
  for (const TermSpec& term : w.terms) {
    for (int round = 0; round < 4; ++round) {
      SegmentPostings postings =
          w.reader.postings(term.key, IndexRecordOption::WithFreqsAndPositions);
      std::vector<uint32_t> positions;
      size_t i = 0;
      while (i < term.docs.size()) {
        const uint32_t r = rng() % 10;
        // Mostly small steps, sometimes past a block or more, sometimes a seek to where it stands.
        const size_t step = r < 5 ? 1 : r < 8 ? 1 + rng() % 40 : r < 9 ? 100 + rng() % 300 : 0;
        i = std::min(term.docs.size(), i + step);
        const uint32_t target = i < term.docs.size() ? term.docs[i].doc : TERMINATED;
        if (target == TERMINATED) break;
        ASSERT_EQ(postings.seek(target), target) << term.key;
        if (rng() % 3 == 0) continue;  // positions not read here
        ASSERT_TRUE(postings.positions_with_offset(0, positions));
        ASSERT_EQ(positions, term.docs[i].positions) << term.key << " document " << target;
      }
    }
  }
}

TEST(PostingsRoundTrip, BlockCursorGivesBlocksOf128ThenTheTail) {
  const Written w = write_random(IndexRecordOption::WithFreqs, 5);
  for (const TermSpec& term : w.terms) {
    BlockSegmentPostings blocks = w.reader.block_postings(term.key, IndexRecordOption::WithFreqs);
    EXPECT_EQ(blocks.freq_reading_option(), FreqReadingOption::ReadFreq);
    size_t i = 0;
    while (!blocks.docs().empty()) {
      const size_t expected_len = std::min<size_t>(128, term.docs.size() - i);
      ASSERT_EQ(blocks.docs().size(), expected_len);
      for (size_t k = 0; k < expected_len; ++k, ++i) {
        ASSERT_EQ(blocks.docs()[k], term.docs[i].doc);
        ASSERT_EQ(blocks.freqs()[k], term.docs[i].tf);
      }
      for (size_t k = expected_len; k < 128; ++k) ASSERT_EQ(blocks.doc_buffer()[k], TERMINATED);
      blocks.advance();
    }
    EXPECT_EQ(i, term.docs.size());
    // The end is stable: the tail's byte offset is a sentinel that is never read.
    blocks.advance();
    EXPECT_TRUE(blocks.docs().empty());
    EXPECT_EQ(blocks.skip_reader().byte_offset(), SkipReader::NO_MORE_BYTES);
  }
  // Opened for doc ids only, a frequency field steps over the frequency blocks.
  BlockSegmentPostings basic = w.reader.block_postings("t10", IndexRecordOption::Basic);
  EXPECT_EQ(basic.freq_reading_option(), FreqReadingOption::SkipFreq);
  EXPECT_TRUE(basic.freqs().empty());
}

TEST(PostingsRoundTrip, ATermOf128DocumentsEndsWithAnEmptyTail) {
  TermSpec term{"x", {}};
  for (uint32_t i = 0; i < 128; ++i) term.docs.push_back({i * 3, 1, {}});
  const FieldReader reader =
      FieldReader::open(write_field(text_schema(IndexRecordOption::WithFreqs), {term}, 0, {}),
                        IndexRecordOption::WithFreqs);
  BlockSegmentPostings blocks = reader.block_postings("x", IndexRecordOption::WithFreqs);
  EXPECT_EQ(blocks.docs().size(), 128u);
  EXPECT_EQ(blocks.skip_reader().last_doc_in_block(), 381u);
  blocks.advance();
  EXPECT_TRUE(blocks.docs().empty());
  EXPECT_EQ(blocks.skip_reader().last_doc_in_block(), TERMINATED);
  for (uint32_t d : blocks.doc_buffer()) EXPECT_EQ(d, TERMINATED);
}

TEST(PostingsRoundTrip, TermsWithoutFrequenciesReadFrequencyOne) {
  // 300 documents with 5-byte skip entries in a frequency field: read as doc ids only.
  TermSpec number{"n", {}};
  for (uint32_t i = 0; i < 300; ++i) number.docs.push_back({i, 0, {}});
  number.write_freqs = false;
  TermSpec small = number;
  small.key = "s";
  small.docs.resize(20);
  const FieldReader reader = FieldReader::open(
      write_field(text_schema(IndexRecordOption::WithFreqs), {number, small}, 0, {}),
      IndexRecordOption::WithFreqs);
  for (const char* key : {"n", "s"}) {
    SegmentPostings postings = reader.postings(key, IndexRecordOption::WithFreqs);
    uint32_t expected = 0;
    for (uint32_t d = postings.doc(); d != TERMINATED; d = postings.advance()) {
      ASSERT_EQ(d, expected++);
      ASSERT_EQ(postings.term_freq(), 1u);
    }
  }
  EXPECT_EQ(reader.block_postings("n", IndexRecordOption::WithFreqs).freq_reading_option(),
            FreqReadingOption::NoFreq);
}

// Frequencies of 2^28 and more take five VInt bytes each: a tail of 127 of them is the longest
// VInt run a term writes, alone, after a full block, or as the one document after it.
TEST(PostingsRoundTrip, TailsOfFiveByteFrequenciesReadBack) {
  std::vector<TermSpec> terms;
  for (uint32_t n : {127u, 129u, 255u}) {
    TermSpec term{fmt::format("t{}", n), {}};
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t tf = i + 1 == n ? 0xFFFF'FFFFu : (1u << 28) + i * 0x00F0'0000u + i;
      term.docs.push_back({i * 2, tf, {}});
    }
    terms.push_back(std::move(term));
  }
  const FieldReader reader =
      FieldReader::open(write_field(text_schema(IndexRecordOption::WithFreqs), terms, 0, {}),
                        IndexRecordOption::WithFreqs);
  for (const TermSpec& term : terms) {
    SCOPED_TRACE(term.key);
    const size_t tail = term.docs.size() % 128;
    // The tail's frequency VInts alone take five bytes a document.
    EXPECT_GE(reader.postings_bytes(term.key).size(), 5 * tail + tail);
    SegmentPostings postings = reader.postings(term.key, IndexRecordOption::WithFreqs);
    for (const Doc& d : term.docs) {
      ASSERT_EQ(postings.doc(), d.doc);
      ASSERT_EQ(postings.term_freq(), d.tf);
      postings.advance();
    }
    EXPECT_EQ(postings.doc(), TERMINATED);
  }
}

// Steps of a few documents land on every slot of a block (the in-block walk and its end at the
// block's last slots), steps of tens walk across a block, steps of thousands skip blocks.
TEST(SegmentPostingsDocSet, SeekSkipsBlocksAndNeverGoesBack) {
  const Written w = write_random(IndexRecordOption::WithFreqs, 23);
  std::mt19937 rng(1);
  constexpr uint32_t kSteps[] = {4, 50, 5000};
  for (const TermSpec& term : w.terms) {
    std::vector<uint32_t> docs;
    for (const Doc& d : term.docs) docs.push_back(d.doc);
    for (int round = 0; round < 30; ++round) {
      SegmentPostings postings = w.reader.postings(term.key, IndexRecordOption::WithFreqs);
      uint32_t target = 0;
      while (true) {
        target += rng() % kSteps[round % std::size(kSteps)];
        const auto it = std::lower_bound(docs.begin(), docs.end(), target);
        const uint32_t expected = it == docs.end() ? TERMINATED : *it;
        const uint32_t got = postings.seek(std::min(target, TERMINATED));
        ASSERT_EQ(got, expected) << term.key << " target " << target;
        if (got == TERMINATED) break;
        ASSERT_EQ(postings.term_freq(), term.docs[it - docs.begin()].tf);
        // A target at or below the current document leaves it where it is.
        ASSERT_EQ(postings.seek(got), got);
        target = got;
      }
    }
  }
}

// The in-block walk of the pruning loops: it stops on the first kept document of the loaded block
// or stands on the next block's first one, and the positions where it stops are that document's.
TEST(SegmentPostingsDocSet, AdvanceInBlockUntilStopsInTheBlockOrOnTheNextOnesFirstDocument) {
  const Written w = write_random(IndexRecordOption::WithFreqsAndPositions, 41);
  const std::pair<const char*, std::function<bool(uint32_t, uint32_t)>> predicates[] = {
      {"never", [](uint32_t, uint32_t) { return false; }},
      {"always", [](uint32_t, uint32_t) { return true; }},
      {"tf >= 3", [](uint32_t, uint32_t tf) { return tf >= 3; }},
      {"doc % 97 == 1", [](uint32_t doc, uint32_t) { return doc % 97 == 1; }},
  };
  for (const TermSpec& term : w.terms) {
    for (const auto& [name, keep] : predicates) {
      SCOPED_TRACE(fmt::format("{} {}", term.key, name));
      SegmentPostings postings =
          w.reader.postings(term.key, IndexRecordOption::WithFreqsAndPositions);
      const size_t n = term.docs.size();
      std::vector<uint32_t> positions;
      size_t i = 0;
      while (i < n) {
        ASSERT_EQ(postings.doc(), term.docs[i].doc);
        const size_t block_end = std::min(n, (i / 128 + 1) * 128);
        size_t j = i;
        while (j < block_end && !keep(term.docs[j].doc, term.docs[j].tf)) ++j;
        const bool kept = postings.advance_in_block_until(keep);
        ASSERT_EQ(kept, j < block_end);
        if (!kept) {
          ASSERT_EQ(postings.doc(), block_end < n ? term.docs[block_end].doc : TERMINATED);
          i = block_end;
          continue;
        }
        ASSERT_EQ(postings.doc(), term.docs[j].doc);
        ASSERT_EQ(postings.term_freq(), term.docs[j].tf);
        ASSERT_TRUE(postings.positions(positions));
        ASSERT_EQ(positions, term.docs[j].positions);
        postings.advance();
        i = j + 1;
      }
      EXPECT_EQ(postings.doc(), TERMINATED);
      EXPECT_FALSE(postings.advance_in_block_until(keep));
      EXPECT_EQ(postings.doc(), TERMINATED);
    }
  }
}

TEST(SegmentPostingsDocSet, FillBufferAndCounts) {
  TermSpec term{"x", {}};
  for (uint32_t i = 0; i < 64; ++i) term.docs.push_back({i * 2, 1, {}});
  TermSpec big{"y", {}};
  for (uint32_t i = 0; i < 300; ++i) big.docs.push_back({i, 1, {}});
  const FieldReader reader =
      FieldReader::open(write_field(text_schema(IndexRecordOption::WithFreqs), {term, big}, 0, {}),
                        IndexRecordOption::WithFreqs);

  std::array<query::DocId, query::DOC_BLOCK_LEN> block;
  SegmentPostings postings = reader.postings("x", IndexRecordOption::WithFreqs);
  EXPECT_EQ(postings.fill_buffer(block), 64u);
  EXPECT_EQ(block[63], 126u);
  EXPECT_EQ(postings.fill_buffer(block), 0u);

  const auto alive = fastfield::AliveBitSet::for_test_from_deleted_docs({0, 1, 150, 299}, 300);
  EXPECT_EQ(reader.postings("y", IndexRecordOption::Basic).count_including_deleted(), 300u);
  EXPECT_EQ(reader.postings("y", IndexRecordOption::Basic).count(alive), 296u);
  SegmentPostings from_middle = reader.postings("y", IndexRecordOption::Basic);
  from_middle.seek(140);
  EXPECT_EQ(from_middle.doc_freq_given_deletes(alive), 158u);
  EXPECT_EQ(from_middle.doc(), 140u);  // not moved
  EXPECT_EQ(from_middle.count_including_deleted(), 160u);
  EXPECT_EQ(from_middle.doc(), TERMINATED);
  EXPECT_EQ(SegmentPostings::empty().doc(), TERMINATED);
  EXPECT_EQ(SegmentPostings::empty().size_hint(), 0u);
}

TEST(SegmentPostingsDocSet, PositionsWithOffset) {
  TermSpec term{"x", {{3, 3, {0, 2, 7}}, {9, 2, {4, 5}}}};
  const FieldReader reader = FieldReader::open(
      write_field(text_schema(IndexRecordOption::WithFreqsAndPositions), {term}, 0, {}),
      IndexRecordOption::WithFreqsAndPositions);
  SegmentPostings postings = reader.postings("x", IndexRecordOption::WithFreqsAndPositions);
  std::vector<uint32_t> out = {99};
  EXPECT_TRUE(postings.positions_with_offset(5, out));
  EXPECT_EQ(out, (std::vector<uint32_t>{5, 7, 12}));
  postings.advance();
  EXPECT_TRUE(postings.positions_with_offset(0, out));
  EXPECT_EQ(out, (std::vector<uint32_t>{4, 5}));
  // Without positions the output is emptied.
  SegmentPostings freqs_only = reader.postings("x", IndexRecordOption::WithFreqs);
  EXPECT_TRUE(freqs_only.positions(out));
  EXPECT_TRUE(out.empty());
}

TEST(BlockMax, BoundsEqualTheBruteForceMaximumPerBlock) {
  std::mt19937 rng(99);
  constexpr uint32_t kDocs = 20000;
  std::vector<uint32_t> lengths(kDocs);
  for (auto& l : lengths) l = rng() % 7 == 0 ? 1 + rng() % 5000 : 1 + rng() % 60;
  const auto norms = fieldnorm::FieldNormReader::for_test(lengths);
  uint64_t total = 0;
  for (uint32_t l : lengths) total += l;

  std::vector<TermSpec> terms;
  for (uint32_t n : {90u, 128u, 700u, 3000u}) {
    TermSpec t = random_term(fmt::format("t{:05}", n), n, rng, IndexRecordOption::WithFreqs);
    for (auto& d : t.docs) {
      d.doc %= kDocs;
      d.tf = std::min(d.tf, 254u);  // below the cap of the stored pair: the bound is exact
    }
    std::sort(t.docs.begin(), t.docs.end(),
              [](const Doc& a, const Doc& b) { return a.doc < b.doc; });
    t.docs.erase(std::unique(t.docs.begin(), t.docs.end(),
                             [](const Doc& a, const Doc& b) { return a.doc == b.doc; }),
                 t.docs.end());
    terms.push_back(std::move(t));
  }
  const FieldReader reader =
      FieldReader::open(write_field(text_schema(IndexRecordOption::WithFreqs), terms, total, norms),
                        IndexRecordOption::WithFreqs);
  const float average = static_cast<float>(total) / static_cast<float>(kDocs);
  for (const TermSpec& term : terms) {
    // The query's own weight: another idf than the writer's, the same length table.
    const auto weight = query::Bm25Weight::for_one_term(term.docs.size(), 3 * kDocs, average);
    BlockSegmentPostings blocks = reader.block_postings(term.key, IndexRecordOption::WithFreqs);
    size_t i = 0;
    while (!blocks.docs().empty()) {
      const size_t len = blocks.docs().size();
      float brute = -1.0f;
      for (size_t k = 0; k < len; ++k) {
        const Doc& d = term.docs[i + k];
        brute = std::max(brute, weight.score(norms.fieldnorm_id(d.doc), d.tf));
      }
      ASSERT_EQ(blocks.block_max_score(norms, weight), brute) << term.key << " at " << i;
      i += len;
      blocks.advance();
    }
    EXPECT_EQ(blocks.block_max_score(norms, weight), 0.0f);
  }
  // A tail not yet decoded answers the weight's bound.
  const auto weight = query::Bm25Weight::for_one_term(10, kDocs, average);
  BlockSegmentPostings unloaded = reader.block_postings("t00700", IndexRecordOption::WithFreqs);
  ASSERT_TRUE(unloaded.shallow_seek(unloaded.skip_reader().last_doc_in_block() + 1));
  while (!unloaded.skip_reader().block_info().is_tail) {
    unloaded.shallow_seek(unloaded.skip_reader().last_doc_in_block() + 1);
  }
  EXPECT_FALSE(unloaded.is_loaded());
  EXPECT_EQ(unloaded.block_max_score(norms, weight), weight.max_score());
  // Not cached: once decoded, the tail answers from its documents.
  unloaded.load_block();
  EXPECT_NE(unloaded.block_max_score(norms, weight), weight.max_score());
}

TEST(BlockMax, AStoredFrequencyOf255ReadsAsTheLargestU32) {
  TermSpec term{"t", {}};
  for (uint32_t i = 0; i < 256; ++i)
    term.docs.push_back({i, i == 7 ? 300u : (i == 200 ? 255u : 1u), {}});
  const auto norms = fieldnorm::FieldNormReader::for_test(std::vector<uint32_t>(256, 4));
  const FieldReader reader =
      FieldReader::open(write_field(text_schema(IndexRecordOption::WithFreqs), {term}, 1024, norms),
                        IndexRecordOption::WithFreqs);
  BlockSegmentPostings blocks = reader.block_postings("t", IndexRecordOption::WithFreqs);
  EXPECT_EQ(blocks.skip_reader().block_info().block_wand_term_freq, UINT32_MAX);
  const auto weight = query::Bm25Weight::for_one_term(256, 256, 4.0f);
  EXPECT_EQ(blocks.block_max_score(norms, weight), weight.score(4, UINT32_MAX));
  blocks.advance();
  EXPECT_EQ(blocks.skip_reader().block_info().block_wand_term_freq, UINT32_MAX);
}

// Damaged postings: every cut and many byte flips either fail to open or read a bounded,
// in-bounds sequence.
TEST(DamagedPostings, AreRefusedOrReadWithinTheirBytes) {
  const Written w = write_random(IndexRecordOption::WithFreqsAndPositions, 77);
  for (const char* key : {"t07", "t09"}) {
    const TermInfo info = w.reader.term_info(key);
    const Bytes good = w.reader.postings_bytes(key);
    auto exercise = [&](const Bytes& bytes) {
      auto blocks = BlockSegmentPostings::open(
          info.doc_freq, kestrow_common::FileSlice::from_vector(bytes),
          IndexRecordOption::WithFreqsAndPositions, IndexRecordOption::WithFreqsAndPositions);
      if (!blocks) return;
      SegmentPostings postings(std::move(*blocks), std::nullopt);
      size_t steps = 0;
      while (postings.doc() != TERMINATED && steps++ < 10000) postings.advance();
      ASSERT_LE(steps, info.doc_freq + 128u);
    };
    for (size_t len = 0; len < good.size(); ++len)
      exercise(Bytes(good.begin(), good.begin() + len));
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
      Bytes bytes = good;
      bytes[rng() % std::min<size_t>(bytes.size(), 64)] ^= static_cast<uint8_t>(1 + rng() % 255);
      exercise(bytes);
    }
  }
  struct Case {
    const char* name;
    uint32_t doc_freq;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"no skip length", 200, {}, "Reach end of buffer while reading VInt"},
      {"skip length without end", 200, {0x05}, "Reach end of buffer while reading VInt"},
      {"skip area past the bytes", 200, {0x90, 1, 2}, ""},
      {"skip entry width above 32", 128, {0x85, 0, 0, 0, 0, 0x61}, ""},
      {"block past the bytes", 128, {0x85, 0, 0, 0, 0, 0x42, 1, 2, 3}, ""},
      {"tail cut", 5, {0x81, 0x81}, ""},
      {"tail VInt without end", 1, {0x01}, ""},
  };
  for (const Case& c : cases) {
    auto blocks =
        BlockSegmentPostings::open(c.doc_freq, kestrow_common::FileSlice::from_vector(c.bytes),
                                   IndexRecordOption::Basic, IndexRecordOption::Basic);
    ASSERT_FALSE(blocks.has_value()) << c.name;
    EXPECT_EQ(blocks.error().kind, kestrow_common::IoErrorKind::InvalidData) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(blocks.error().message, c.message) << c.name;
    }
  }
}

// The tail after a full block is accepted exactly when it holds its VInts, each within five
// bytes: random tails (VInts of one to six bytes, flipped stop bits, cut anywhere) against a plain
// reading of them, with and without frequencies.
TEST(DamagedPostings, ATailIsAcceptedExactlyWhenItsVIntsFit) {
  const auto vints_fit = [](const Bytes& b, size_t& at, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      for (size_t len = 0;; ++len) {
        if (at == b.size() || len == 5) return false;
        if ((b[at++] & 0x80) != 0) break;
      }
    }
    return true;
  };
  std::mt19937 rng(17);
  for (int round = 0; round < 4000; ++round) {
    const uint32_t tail_len = rng() % 128;
    const bool freqs = rng() % 2 == 0;
    Bytes tail;
    for (uint32_t i = 0; i < 2 * tail_len; ++i) {
      const uint32_t len = rng() % 40 == 0 ? 6 : 1 + rng() % (rng() % 4 == 0 ? 5 : 2);
      for (uint32_t j = 1; j < len; ++j) tail.push_back(static_cast<uint8_t>(rng() & 0x7F));
      tail.push_back(static_cast<uint8_t>(0x80 | (rng() & 0x7F)));
    }
    if (rng() % 3 == 0) tail.resize(rng() % (tail.size() + 1));
    if (rng() % 4 == 0 && !tail.empty()) tail[rng() % tail.size()] ^= 0x80;
    size_t at = 0;
    const bool fits = vints_fit(tail, at, tail_len) &&
                      (!freqs || at == tail.size() || vints_fit(tail, at, tail_len));

    // The skip area's length and one entry (last doc 500, documents 7 bits wide, frequencies 0),
    // the block's 112 bytes, then the tail.
    Bytes bytes{static_cast<uint8_t>(0x80 | (freqs ? 8 : 5)), 0xF4, 0x01, 0, 0, 7};
    if (freqs) bytes.insert(bytes.end(), {0, 0, 0});
    bytes.resize(bytes.size() + 16 * 7);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const IndexRecordOption option =
        freqs ? IndexRecordOption::WithFreqs : IndexRecordOption::Basic;
    const auto opened = BlockSegmentPostings::open(
        128 + tail_len, kestrow_common::FileSlice::from_vector(bytes), option, option);
    ASSERT_EQ(opened.has_value(), fits) << "round " << round;
  }
}

// The tail after full blocks, cut at every length: with frequencies read, the only shorter bytes
// that open are those that end where the tail's frequencies begin (they read as ones); without,
// every cut from there on opens, and every shorter one is refused.
TEST(DamagedPostings, ATailCutAfterFullBlocksIsRefused) {
  const Written w = write_random(IndexRecordOption::WithFreqs, 91);
  const std::string key = "t09";  // 1000 documents: 7 full blocks and a tail
  const TermInfo info = w.reader.term_info(key);
  ASSERT_GT(info.doc_freq % 128, 0u);
  const Bytes good = w.reader.postings_bytes(key);
  const auto opens = [&](size_t len, IndexRecordOption requested) {
    return BlockSegmentPostings::open(
               info.doc_freq,
               kestrow_common::FileSlice::from_vector(Bytes(good.begin(), good.begin() + len)),
               IndexRecordOption::WithFreqs, requested)
        .has_value();
  };
  ASSERT_TRUE(opens(good.size(), IndexRecordOption::WithFreqs));
  std::vector<size_t> with_freqs, without;
  for (size_t len = 0; len < good.size(); ++len) {
    if (opens(len, IndexRecordOption::WithFreqs)) with_freqs.push_back(len);
    if (opens(len, IndexRecordOption::Basic)) without.push_back(len);
  }
  ASSERT_EQ(with_freqs.size(), 1u);
  const size_t freqs_start = with_freqs[0];
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(without.front(), freqs_start);
  EXPECT_EQ(without.back(), good.size() - 1);
  EXPECT_EQ(without.size(), good.size() - freqs_start);
  // The cut without frequencies reads the tail's documents all the same.
  SegmentPostings postings(
      *BlockSegmentPostings::open(
          info.doc_freq,
          kestrow_common::FileSlice::from_vector(Bytes(good.begin(), good.begin() + freqs_start)),
          IndexRecordOption::WithFreqs, IndexRecordOption::Basic),
      std::nullopt);
  std::vector<uint32_t> docs;
  for (uint32_t d = postings.doc(); d != TERMINATED; d = postings.advance()) docs.push_back(d);
  std::vector<uint32_t> expected;
  for (const Doc& d : w.terms[9].docs) expected.push_back(d.doc);
  EXPECT_EQ(docs, expected);
}

// A skip entry whose last doc is not where its block ends: every cursor that steps over blocks on
// their last docs (seek, the in-block walk, block-max pruning) still gives only documents of the
// term, in increasing order, never one below a seek's target, and ends. Entries that cannot be
// right (not increasing, or at TERMINATED and above) are refused when the postings are opened.
TEST(DamagedSkipEntries, NeverLeadACursorOutOfItsBlockOrBelowItsTarget) {
  const Written w = write_random(IndexRecordOption::WithFreqs, 91);
  const std::string key = "t09";  // 1000 documents: 7 full blocks and a tail
  const TermInfo info = w.reader.term_info(key);
  const Bytes good = w.reader.postings_bytes(key);
  std::vector<uint32_t> docs;
  for (const Doc& d : w.terms[9].docs) docs.push_back(d.doc);
  ASSERT_EQ(docs.size(), info.doc_freq);
  // Skip area: a one-byte VInt length, then 8 bytes per full block, its last doc first.
  ASSERT_EQ(good[0] & 0x80, 0x80);
  const auto last_doc_at = [](const Bytes& b, size_t block) {
    uint32_t v;
    std::memcpy(&v, b.data() + 1 + 8 * block, 4);
    return v;
  };
  const auto with_last_doc = [&](size_t block, uint32_t value) {
    Bytes b = good;
    std::memcpy(b.data() + 1 + 8 * block, &value, 4);
    return b;
  };
  const auto open = [&](const Bytes& bytes) {
    return BlockSegmentPostings::open(info.doc_freq, kestrow_common::FileSlice::from_vector(bytes),
                                      IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
  };
  const auto is_doc = [&](uint32_t d) { return std::binary_search(docs.begin(), docs.end(), d); };

  struct Damage {
    size_t block;
    int64_t shift;  // added to the entry's last doc
  };
  std::vector<Damage> damages;
  for (size_t block = 0; block + 1 < info.doc_freq / 128; ++block) {
    // Above the block's end (still below the next block's), and below it (still above the
    // previous block's).
    damages.push_back({block, 64});
    damages.push_back({block, 1});
    if (block > 0) damages.push_back({block, -1});
    if (block > 0) damages.push_back({block, -60});
  }
  damages.push_back({info.doc_freq / 128 - 1, 5000});
  std::mt19937 rng(3);
  for (const Damage& damage : damages) {
    const uint32_t last = last_doc_at(good, damage.block);
    const Bytes bytes = with_last_doc(damage.block, static_cast<uint32_t>(last + damage.shift));
    SCOPED_TRACE(
        fmt::format("block {} last doc {} shifted by {}", damage.block, last, damage.shift));
    ASSERT_TRUE(open(bytes).has_value()) << "an increasing entry is only found out when decoded";

    // Advancing: documents of the term, increasing, then the end.
    {
      SegmentPostings postings(*open(bytes), std::nullopt);
      uint32_t previous = 0;
      size_t n = 0;
      for (uint32_t d = postings.doc(); d != TERMINATED; d = postings.advance()) {
        ASSERT_TRUE(is_doc(d)) << d;
        ASSERT_TRUE(n == 0 || d > previous);
        previous = d;
        ASSERT_LE(++n, docs.size());
      }
    }
    // Seeking: never below the target. Standing on a block's last document and seeking just past
    // it, then at random.
    const auto seek_checked = [&](SegmentPostings& postings, uint32_t target) {
      const uint32_t got = postings.seek(target);
      EXPECT_TRUE(got == TERMINATED || (got >= target && is_doc(got)))
          << "seek " << target << " gave " << got;
      return got;
    };
    for (size_t block = 0; block < info.doc_freq / 128; ++block) {
      SegmentPostings postings(*open(bytes), std::nullopt);
      const uint32_t end = last_doc_at(good, block);
      for (uint32_t target = end; target < end + 70; ++target) {
        if (seek_checked(postings, target) == TERMINATED) break;
      }
    }
    for (int round = 0; round < 20; ++round) {
      SegmentPostings postings(*open(bytes), std::nullopt);
      for (uint32_t target = 0; target < TERMINATED;) {
        target += 1 + rng() % (round % 2 == 0 ? 40 : 3000);
        const uint32_t got = seek_checked(postings, target);
        if (got == TERMINATED) break;
        target = got;
      }
    }
    // Block-max pruning steps over blocks on the entries' last docs alone.
    {
      const auto norms = fieldnorm::FieldNormReader::constant(docs.back() + 1, 10);
      const auto weight = query::Bm25Weight::for_one_term(docs.size(), docs.back() + 1, 10.0f);
      search::query::TermScorer scorer(SegmentPostings(*open(bytes), std::nullopt), norms, weight,
                                       10.0f);
      std::vector<uint32_t> offered;
      search::query::block_wand_single_scorer(scorer, 0.0f, [&](uint32_t d, float) {
        offered.push_back(d);
        return 0.0f;
      });
      for (size_t i = 0; i < offered.size(); ++i) {
        ASSERT_TRUE(is_doc(offered[i])) << offered[i];
        ASSERT_TRUE(i == 0 || offered[i] > offered[i - 1]);
      }
    }
  }

  const uint32_t first = last_doc_at(good, 0), second = last_doc_at(good, 1);
  const auto with_widths = [&](size_t from_block, uint8_t doc_bits, uint8_t tf_bits) {
    Bytes b = good;
    for (size_t block = from_block; block < 7; ++block) {
      b[1 + 8 * block + 4] = doc_bits;
      b[1 + 8 * block + 5] = tf_bits;
    }
    return b;
  };
  // Each refusal names the first faulty block and its fault.
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } refused[] = {
      {"a last doc at the end marker", with_last_doc(0, TERMINATED),
       fmt::format("postings: block 0 ends on document {}, after block 0 ended on document 0",
                   TERMINATED)},
      {"a last doc above it", with_last_doc(2, 0xFFFFFFF0u),
       fmt::format("postings: block 2 ends on document 4294967280, after block 1 ended on "
                   "document {}",
                   second)},
      {"a block ending where the one before ends", with_last_doc(1, first),
       fmt::format("postings: block 1 ends on document {0}, after block 0 ended on document {0}",
                   first)},
      {"a block ending before the one before", with_last_doc(2, second - 1),
       fmt::format("postings: block 2 ends on document {}, after block 1 ended on document {}",
                   second - 1, second)},
      {"a document width above 32", with_widths(3, 33, 5),
       "postings: block 3 has a width above 32"},
      {"a frequency width above 32", with_widths(5, 7, 40),
       "postings: block 5 has a width above 32"},
      {"blocks past the bytes", with_widths(0, 32, 32),
       fmt::format("postings: block {} ends past the {} bytes of the postings",
                   (good.size() - 1 - 8 * 7) / (16 * 64), good.size() - 1 - 8 * 7)},
  };
  for (const auto& [name, bytes, message] : refused) {
    auto blocks = open(bytes);
    ASSERT_FALSE(blocks.has_value()) << name;
    EXPECT_EQ(blocks.error().kind, kestrow_common::IoErrorKind::InvalidData) << name;
    EXPECT_EQ(blocks.error().message, message) << name;
  }
}

TEST(DamagedPositions, AreRefusedOrReadWithinTheirBytes) {
  const Written w = write_random(IndexRecordOption::WithFreqsAndPositions, 78);
  const Bytes good = w.reader.positions_bytes("t10");
  for (size_t len = 0; len < good.size(); ++len) {
    auto reader = positions::PositionReader::open(
        kestrow_common::OwnedBytes::from_vector(Bytes(good.begin(), good.begin() + len)));
    if (!reader) continue;
    std::vector<uint32_t> out(300);
    for (uint64_t offset = 0; offset < reader->num_values() + 300; offset += 97) {
      const bool complete = reader->read(offset, out);
      EXPECT_EQ(complete, offset + out.size() <= reader->num_values());
    }
  }
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"no block count", {}},
      {"widths past the bytes", {0x83, 1}},
      {"width above 32", {0x81, 33}},
      {"block past the bytes", {0x81, 2, 0, 0}},
      {"VInt cut at the end", {0x80, 0x81, 0x05}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(positions::PositionReader::open(kestrow_common::OwnedBytes::from_vector(c.bytes)))
        << c.name;
  }
  auto full = positions::PositionReader::open(kestrow_common::OwnedBytes::from_vector(good));
  std::vector<uint32_t> forward(1), backward(1);
  // Going back restarts from the front and reads the same values.
  ASSERT_TRUE(full->read(full->num_values() - 1, forward));
  ASSERT_TRUE(full->read(3, backward));
  std::vector<uint32_t> again(1);
  ASSERT_TRUE(full->read(full->num_values() - 1, again));
  EXPECT_EQ(again, forward);
}

}  // namespace
}  // namespace kestrow::formats::postings
