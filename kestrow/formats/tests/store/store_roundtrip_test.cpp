// Documents through the store and back: whole documents, cache behaviour, raw iteration, stacking.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrow/documents/schema/document_codec.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "store_test_support.h"

namespace kestrow::formats::store {
namespace {

using namespace kestrow::formats::store::testing;
using documents::schema::KestrowDocument;
using documents::schema::Schema;
using kestrow_common::BitSet;
using kestrow_common::OwnedBytes;
using kestrow_common::ReadOnlyBitSet;

// The documents to store, with the schema and the field handles they were built from. The handles
// are valid for this schema alone.
struct Corpus {
  Schema schema;
  documents::schema::Field title;
  documents::schema::Field page;
  documents::schema::Field body;
  std::vector<KestrowDocument> docs;
};

// Documents of very different sizes (a few bytes to several blocks), some without a body.
Corpus make_corpus(size_t n) {
  documents::schema::SchemaBuilder b;
  documents::schema::TextOptions stored_text;
  stored_text.stored = true;
  documents::schema::NumericOptions stored_number;
  stored_number.stored = true;
  // Begins with an empty schema as a placeholder. The real one can be built only after the fields
  // are added, because build() consumes the builder.
  Corpus c{Schema::builder().build(), {}, {}, {}, {}};
  c.title = b.add_text_field("title", stored_text);
  c.page = b.add_field(documents::schema::FieldEntry::new_u64("page", stored_number));
  c.body = b.add_text_field("body", stored_text);
  c.schema = std::move(b).build();
  uint64_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // A fixed start value and a multiply-and-add step give the same corpus on each run. The
    // unsigned overflow wraps and is intended.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    KestrowDocument d;
    d.add_text(c.title, fmt::format("lecture {} slide {}", i / 40, i));
    d.add_u64(c.page, x >> 40);
    // Documents 3, 10, 17 and so on have no body field at all, which must read back as missing and
    // not as an empty text.
    if (i % 7 != 3) {
      // Every 500th document may have up to 5999 words, the others up to 59. Zero is possible as
      // well and stores an empty body.
      size_t words = (x >> 20) % (i % 500 == 0 ? 6000 : 60);
      std::string text;
      for (size_t w = 0; w < words; ++w) text += fmt::format("word{} ", (x >> (w % 40)) % 997);
      d.add_text(c.body, text);
    }
    c.docs.push_back(std::move(d));
  }
  return c;
}

// Keeps the temporary directory together with the file opened from it. Members are destroyed in
// reverse order, so the file goes before its directory.
struct Written {
  files::directory::MmapDirectory dir;
  kestrow_common::FileSlice file;
};

// Writes the corpus with the given settings and opens the result for reading. The checks here do
// not stop the function, so a failure is reported at this point and the caller carries on.
Written write_corpus(const Corpus& c, WriterConfig config) {
  auto dir = files::directory::MmapDirectory::create_from_tempdir();
  EXPECT_TRUE(dir);
  auto out = dir->open_write("docs.store");
  auto writer = StoreWriter::create(std::move(*out), config.compressor, config.block_size,
                                    config.dedicated_thread);
  EXPECT_TRUE(writer);
  for (const KestrowDocument& d : c.docs) EXPECT_TRUE(writer->store(d, c.schema));
  // Must come before the file is opened for reading: a store cannot be opened without the skip
  // index and footer at its end.
  auto closed = writer->close();
  EXPECT_TRUE(closed) << (closed ? "" : closed.error().to_string());
  auto file = dir->open_read("docs.store");
  EXPECT_TRUE(file);
  return {std::move(*dir), *file};
}

TEST(StoreRoundTripTest, TenThousandDocumentsWithAndWithoutCache) {
  const Corpus corpus = make_corpus(10000);
  for (Compressor compressor : {Compressor::Lz4, Compressor::None}) {
    for (bool dedicated : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{} dedicated={}", compressors::compressor_name(compressor), dedicated));
      Written w = write_corpus(corpus, {.compressor = compressor, .dedicated_thread = dedicated});
      // Size 0 turns caching off and 100 is smaller than the number of blocks, so both the plain
      // path and eviction are exercised.
      for (size_t cache : {size_t{0}, size_t{100}}) {
        auto reader = StoreReader::open(w.file, cache);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->num_docs(), corpus.docs.size());
        EXPECT_GT(checkpoints_of(*reader).size(), 64u);  // three skip-index layers
        for (uint32_t d = 0; d < corpus.docs.size(); ++d) {
          auto doc = reader->get(d);
          ASSERT_TRUE(doc) << d << ": " << doc.error().to_string();
          ASSERT_EQ(*doc, corpus.docs[d]) << d;
        }
        // Backwards, which defeats a cache that only keeps the last block.
        for (uint32_t d = static_cast<uint32_t>(corpus.docs.size()); d-- > 0;) {
          // Counting down in the loop condition lets the last pass run with document 0 without an
          // unsigned value dropping below zero first.
          ASSERT_EQ(*reader->get(d), corpus.docs[d]) << d;
        }
        CacheStats stats = reader->cache_stats();
        if (cache == 0) {
          EXPECT_EQ(stats.cache_hits, 0u);
          // With no cache, each of the two passes reads a block for every document, which makes 2
          // × 10000 misses.
          EXPECT_EQ(stats.cache_misses, 2 * corpus.docs.size());
          EXPECT_EQ(stats.num_entries, 0u);
        } else {
          EXPECT_EQ(stats.cache_hits + stats.cache_misses, 2 * corpus.docs.size());
          // Neighbouring documents share a block, so far fewer than half as many misses as
          // documents are expected over both passes.
          EXPECT_LT(stats.cache_misses, corpus.docs.size() / 2);
          // There are more blocks than slots, so the cache ends up full and must not grow past its
          // capacity.
          EXPECT_EQ(stats.num_entries, 100u);
        }
        // The usage figure covers the blocks and the skip index; the 28 bytes of the footer have
        // to be added to reach the file length.
        EXPECT_EQ(reader->space_usage().total() + 28, w.file.len());
      }
    }
  }
}

TEST(StoreRoundTripTest, CacheKeepsTheMostRecentlyUsedBlocks) {
  std::vector<Bytes> docs;
  for (int i = 0; i < 12; ++i) docs.push_back(Bytes(60, static_cast<uint8_t>('a' + i)));
  // 60 + 8 bytes a document: the third crosses a block size of 200 (3 x 68 = 204).
  Bytes file = write_store(docs, {.block_size = 200});
  auto reader = open_store(file, 2);
  ASSERT_EQ(checkpoints_of(*reader).size(), 4u);
  // A failed ASSERT leaves just this lambda, so the fetches after it still run.
  auto fetch = [&](uint32_t d) { ASSERT_EQ(reader->get_document_bytes(d)->to_vector(), docs[d]); };
  fetch(0);  // miss block 0
  fetch(1);  // hit
  fetch(4);  // miss block 1
  fetch(0);  // hit, block 0 most recent
  // This step tells the policy apart from first in, first out: that would drop block 0 here, and
  // the fetch of document 2 would then miss.
  fetch(8);  // miss block 2, evicts block 1
  fetch(2);  // hit
  fetch(5);  // miss
  CacheStats s = reader->cache_stats();
  // Misses come from documents 0, 4, 8 and 5, the last because block 1 was evicted. Hits come from
  // 1, 0 and 2.
  EXPECT_EQ(s.cache_misses, 4u);
  EXPECT_EQ(s.cache_hits, 3u);
  EXPECT_EQ(s.num_entries, 2u);
}

TEST(StoreRoundTripTest, DocumentBytesShareTheCachedBlock) {
  Bytes file = write_store({bytes_of("first"), bytes_of("second")});
  auto reader = open_store(file, 1);
  auto a = reader->get_document_bytes(0);
  auto b = reader->get_document_bytes(1);
  ASSERT_TRUE(a && b);
  // "first" has five bytes, so the second document begins exactly five bytes further in the same
  // memory. Both results are views into the cached block, not copies.
  EXPECT_EQ(a->data() + 5, b->data());
}

// The outer optional marks the end of the iteration and the inner result a document that failed to
// read. Failures are reported and left out, so the comparison in the caller fails too.
std::vector<Bytes> collect(RawDocIterator it) {
  std::vector<Bytes> out;
  while (auto item = it.next()) {
    EXPECT_TRUE(item->has_value());
    if (item->has_value()) out.push_back((*item)->to_vector());
  }
  return out;
}

// A read-only set can be opened only from bytes here, so the set is filled, serialized and
// reopened. The maximum is exclusive: 30 covers documents 0 to 29.
ReadOnlyBitSet alive_set(uint32_t max, const std::vector<uint32_t>& alive) {
  BitSet set = BitSet::with_max_value(max);
  for (uint32_t d : alive) set.insert(d);
  Bytes bytes;
  EXPECT_TRUE(set.serialize(bytes));
  return ReadOnlyBitSet::open(OwnedBytes::from_vector(std::move(bytes)));
}

TEST(StoreRoundTripTest, RawIterationFollowsTheAliveSet) {
  std::vector<Bytes> docs;
  for (int i = 0; i < 30; ++i) docs.push_back(bytes_of(fmt::format("raw document {}", i)));
  Bytes file = write_store(docs, {.block_size = 64});
  // Caching is off so that each block read counts as one miss, which the last check relies on.
  auto reader = open_store(file, 0);
  const size_t blocks = checkpoints_of(*reader).size();
  ASSERT_GE(blocks, 5u);

  EXPECT_EQ(collect(reader->iter_raw(nullptr)), docs);

  // Takes in the first and last document, a run that crosses a block border, and gaps wide enough
  // to leave whole blocks without a living document.
  std::vector<uint32_t> some = {0, 1, 7, 8, 9, 15, 29};
  ReadOnlyBitSet alive = alive_set(30, some);
  std::vector<Bytes> expected;
  for (uint32_t d : some) expected.push_back(docs[d]);
  EXPECT_EQ(collect(reader->iter_raw(&alive)), expected);

  // Nothing alive: nothing comes out, but every block is still read.
  const uint64_t misses_before = reader->cache_stats().cache_misses;
  ReadOnlyBitSet none = alive_set(30, {});
  EXPECT_EQ(collect(reader->iter_raw(&none)), std::vector<Bytes>{});
  EXPECT_EQ(reader->cache_stats().cache_misses - misses_before, blocks);
}

TEST(StoreRoundTripTest, AppendedStoresKeepTheirBlocksAndNumbering) {
  std::vector<Bytes> a, b;
  for (int i = 0; i < 50; ++i) a.push_back(bytes_of(fmt::format("segment a doc {}", i)));
  for (int i = 0; i < 20; ++i) b.push_back(bytes_of(fmt::format("segment b doc {}", i)));
  const Bytes file_a = write_store(a, {.block_size = 100});
  const Bytes file_b = write_store(b, {.block_size = 100});
  auto reader_a = open_store(file_a);
  auto reader_b = open_store(file_b);

  for (bool dedicated : {false, true}) {
    files::directory::RamDirectory dir;
    auto writer = StoreWriter::create(*dir.open_write("m.store"), Compressor::Lz4, 100, dedicated);
    ASSERT_TRUE(writer);
    // This document is still waiting in an open block when the first store is appended. It has to
    // be written out as its own block first, or the copied blocks would come before it.
    ASSERT_TRUE(writer->store_bytes(bytes_of("before")));
    ASSERT_TRUE(writer->append_store(*reader_a));
    ASSERT_TRUE(writer->store_bytes(bytes_of("between")));
    ASSERT_TRUE(writer->append_store(*reader_b));
    ASSERT_TRUE(writer->close());
    Bytes merged = *dir.atomic_read("m.store");

    // Numbers continue across the parts: 0 is "before", 1 to 50 are the first store, 51 is
    // "between", and 52 to 71 are the second store.
    std::vector<Bytes> expected = {bytes_of("before")};
    expected.insert(expected.end(), a.begin(), a.end());
    expected.push_back(bytes_of("between"));
    expected.insert(expected.end(), b.begin(), b.end());
    auto reader = open_store(merged);
    ASSERT_TRUE(reader);
    EXPECT_EQ(collect(reader->iter_raw(nullptr)), expected);
    for (uint32_t d = 0; d < expected.size(); ++d) {
      ASSERT_EQ(reader->get_document_bytes(d)->to_vector(), expected[d]) << d;
    }
    // A's blocks were copied byte for byte behind the first block.
    Bytes data_a = reader_a->data().read_bytes()->to_vector();
    const uint64_t first_block_len = checkpoints_of(*reader)[0].byte_range.end;
    EXPECT_TRUE(std::equal(data_a.begin(), data_a.end(), merged.begin() + first_block_len));
    // The 2 stands for the blocks of "before" and "between". Appended blocks are neither merged
    // nor split, so their counts simply add up.
    EXPECT_EQ(checkpoints_of(*reader).size(),
              2 + checkpoints_of(*reader_a).size() + checkpoints_of(*reader_b).size());
  }
}

TEST(StoreRoundTripTest, AStoreWithBrokenCheckpointsIsNotStacked) {
  // One block of 2 documents, but the skip index covers only 5 of its 16 bytes.
  Bytes raw = raw_block({bytes_of("ab"), bytes_of("cd")});
  Bytes file = assemble_store(raw, {{{0, 2}, {0, 5}}});
  auto corrupt = open_store(file);
  // Opening succeeds although the checkpoints are short, because coverage of the data is checked
  // when the store is stacked.
  ASSERT_TRUE(corrupt);
  files::directory::RamDirectory dir;
  auto writer = StoreWriter::create(*dir.open_write("m.store"), Compressor::None, 100, false);
  // Refused since blocks are copied as they are: the new checkpoints would no longer line up with
  // the copied bytes, and later documents would be looked up in the wrong place.
  auto r = writer->append_store(*corrupt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "cannot stack a corrupt doc store: its checkpoints cover 5 of its 16 bytes");
}

TEST(StoreRoundTripTest, MemoryFigureCountsCapacities) {
  files::directory::RamDirectory dir;
  // The block size of 1 MiB keeps the document in the writer's buffer; a smaller limit could flush
  // it before the measurement.
  auto writer = StoreWriter::create(*dir.open_write("m.store"), Compressor::Lz4, 1 << 20, false);
  const size_t empty = writer->mem_usage();
  ASSERT_TRUE(writer->store_bytes(Bytes(1000, 'x')));
  // At least the 1000 document bytes and one 4-byte start offset must be added. It is a lower
  // bound, since a buffer may reserve more than it uses.
  EXPECT_GE(writer->mem_usage(), empty + 1000 + 4);
  ASSERT_TRUE(writer->close());
}

}  // namespace
}  // namespace kestrow::formats::store
