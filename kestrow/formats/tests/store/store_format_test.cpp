// The store file's fixed layouts, the block flush rule, and how cut or corrupt files are refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrow/formats/store/compressors.h"
#include "store_test_support.h"

namespace kestrow::formats::store {
namespace {

using namespace kestrow::formats::store::testing;
using kestrow_common::IoErrorKind;

// The empty document in the middle gives two equal start offsets, which shows that a length of
// zero survives the layout.
const std::vector<Bytes> kThreeDocs = {bytes_of("hello"), bytes_of(""), bytes_of("world!!")};

TEST(StoreFormatTest, RawBlockSkipIndexAndFooterGolden) {
  Bytes file = write_store(kThreeDocs, {.compressor = Compressor::None});
  // Documents lie back to back without separators; their borders come from the start table behind
  // them. That makes 12 bytes of text and 4 × 4 bytes of table, 28 in total.
  Bytes expected = bytes_of("helloworld!!");
  // Start table 0, 5, 5 and the count 3.
  for (uint32_t v : {0u, 5u, 5u, 3u}) {
    Bytes b = le32(v);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  ASSERT_EQ(expected.size(), 28u);
  // Skip index: one layer of 5 bytes; one checkpoint, docs 0..3, bytes 0..28.
  for (uint8_t b : {0x81, 0x85, 0x81, 0x80, 0x80, 0x83, 0x9C}) expected.push_back(b);
  // Footer: version 1, offset 28, compressor 0, 15 zero bytes.
  Bytes footer = {1, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 0};
  footer.resize(28, 0);
  expected.insert(expected.end(), footer.begin(), footer.end());
  EXPECT_EQ(file, expected);
  // Ties the test helper to the real writer, since later tests build their expected and corrupt
  // blocks with raw_block.
  EXPECT_EQ(raw_block(kThreeDocs), Bytes(expected.begin(), expected.begin() + 28));
}

TEST(StoreFormatTest, Lz4BlockBeginsWithTheRawLength) {
  Bytes file = write_store(kThreeDocs, {.compressor = Compressor::Lz4});
  // The prefix is the uncompressed size, 12 + 16 = 28, and not the length of the compressed bytes
  // that follow.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), le32(28));
  // The footer is the last 28 bytes, and its compressor id sits at offset 12, after the 4-byte
  // version and the 8-byte offset.
  EXPECT_EQ(file[file.size() - 28 + 12], 1);
  auto reader = open_store(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->decompressor(), Decompressor::Lz4);
  auto block = reader->read_block(checkpoints_of(*reader).at(0));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->to_vector(), raw_block(kThreeDocs));
  for (uint32_t d = 0; d < 3; ++d)
    EXPECT_EQ(reader->get_document_bytes(d)->to_vector(), kThreeDocs[d]);
}

TEST(StoreFormatTest, FooterGolden) {
  // Eight different byte values make the order visible: the offset has to come out lowest byte
  // first.
  DocStoreFooter footer{0x0102030405060708, Decompressor::Lz4};
  auto bytes = footer.serialize();
  Bytes expected = {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1};
  expected.resize(28, 0);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(*DocStoreFooter::deserialize(bytes), footer);
}

TEST(StoreFormatTest, EmptyStoreHasNoDataNoLayerAndFindsNothing) {
  Bytes file = write_store({}, {.compressor = Compressor::Lz4});
  // Just the skip index's single 0x80 for zero layers and the footer, 1 + 28 = 29 bytes. The data
  // offset is 0, and the 1 at the end is the LZ4 id.
  Bytes expected = {0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  expected.resize(29, 0);
  EXPECT_EQ(file, expected);
  auto reader = open_store(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_docs(), 0u);
  auto doc = reader->get_document_bytes(0);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), KestrowError::Kind::InvalidArgument);
  EXPECT_EQ(doc.error().text(), "Failed to lookup Doc #0.");
  EXPECT_FALSE(reader->iter_raw(nullptr).next());
  // The lookup fails in the skip index, before any block is fetched, so the cache records no miss.
  EXPECT_EQ(reader->cache_stats().cache_misses, 0u);
}

// The document range of each block, in file order, which shows where the writer cut.
std::vector<index::DocRange> block_doc_ranges(const Bytes& file) {
  std::vector<index::DocRange> out;
  for (const index::Checkpoint& c : checkpoints_of(*open_store(file))) out.push_back(c.doc_range);
  return out;
}

TEST(StoreFormatTest, FlushRuleEndsABlockWithTheDocumentThatCrossesTheLimit) {
  struct Case {
    std::vector<size_t> doc_sizes;
    size_t block_size;
    std::vector<index::DocRange> blocks;
  };
  // 151 x (100 + 8) = 16308 fits 16384; 152 x 108 = 16416 does not.
  const Case cases[] = {
      {std::vector<size_t>(151, 100), 16384, {{0, 151}}},
      {std::vector<size_t>(152, 100), 16384, {{0, 152}}},
      {std::vector<size_t>(153, 100), 16384, {{0, 152}, {152, 153}}},
      {{500}, 100, {{0, 1}}},
      {{10, 500, 10}, 100, {{0, 2}, {2, 3}}},
      // Empty documents still count: a block of nothing but empty documents is kept.
      {{0, 0, 0, 0}, 16, {{0, 3}, {3, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> docs;
    // Neighbouring documents get different letters, so a read that returns the wrong one of two
    // equally long documents fails.
    for (size_t n : c.doc_sizes)
      docs.push_back(Bytes(n, static_cast<uint8_t>('a' + docs.size() % 26)));
    // The cuts must be the same for both compressors, because the rule measures uncompressed
    // bytes.
    for (Compressor compressor : {Compressor::None, Compressor::Lz4}) {
      Bytes file = write_store(docs, {.compressor = compressor, .block_size = c.block_size});
      EXPECT_EQ(block_doc_ranges(file), c.blocks) << c.doc_sizes.size() << " docs";
      auto reader = open_store(file);
      for (uint32_t d = 0; d < docs.size(); ++d) {
        ASSERT_EQ(reader->get_document_bytes(d)->to_vector(), docs[d]);
      }
      // The count itself is the first number out of range and gives an error that names it.
      auto past = reader->get_document_bytes(static_cast<uint32_t>(docs.size()));
      ASSERT_FALSE(past);
      EXPECT_EQ(past.error().text(), fmt::format("Failed to lookup Doc #{}.", docs.size()));
    }
  }
}

TEST(StoreFormatTest, OpenRefusesBadFooters) {
  Bytes valid = write_store(kThreeDocs, {.compressor = Compressor::None});
  // Overwrites one byte of the footer in a copy of the valid file; the position counts from the
  // start of the footer.
  auto patched = [&](size_t at, uint8_t value) {
    Bytes b = valid;
    b[b.size() - 28 + at] = value;
    return b;
  };
  struct Case {
    Bytes file;
    IoErrorKind kind;
    std::string message;
  };
  // 27 bytes is one short of a footer. The last case sets the low byte of the data offset to 200,
  // while just 28 block bytes and 7 skip index bytes come before the footer.
  const Case cases[] = {
      {Bytes(27, 0), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {patched(0, 2), IoErrorKind::InvalidData,
       "Unsupported doc store version 2 (this build reads version 1)"},
      {patched(12, 7), IoErrorKind::InvalidData,
       "Unknown doc store compressor id 7 (expected 0 for none or 1 for lz4)"},
      {patched(4, 200), IoErrorKind::InvalidData,
       "doc store footer offset 200 lies past the 35 bytes before the footer"},
  };
  for (const Case& c : cases) {
    auto reader = open_store(c.file);
    ASSERT_FALSE(reader) << c.message;
    EXPECT_EQ(reader.error().kind, c.kind);
    EXPECT_EQ(reader.error().message, c.message);
  }
}

TEST(StoreFormatTest, CorruptBlocksAreErrorsWhenFetched) {
  Bytes lz4_short;
  {
    Bytes raw = raw_block({bytes_of("abcdefgh")});
    ASSERT_TRUE(compressors::compress(Compressor::Lz4, raw, lz4_short));
    // The raw block is 8 + 4 + 4 = 16 bytes, but the prefix now claims 36. The compressed data
    // stays valid and simply ends early.
    Bytes len = le32(static_cast<uint32_t>(raw.size() + 20));
    std::copy(len.begin(), len.end(), lz4_short.begin());
  }
  Bytes unordered = bytes_of("abcd");
  // The starts are 3 and 1 and the count is 2, so document 0 would run backwards from 3 to 1.
  for (uint32_t v : {3u, 1u, 2u}) {
    Bytes b = le32(v);
    unordered.insert(unordered.end(), b.begin(), b.end());
  }
  struct Case {
    const char* name;
    Bytes data;
    // Given apart from the block's own count so that the two can disagree. With one document
    // stored and two or three claimed, the lookup accepts a number that the block then has to
    // refuse.
    uint32_t docs_in_checkpoint;
    uint64_t checkpoint_bytes;
    uint8_t compressor;
    uint32_t doc;
    KestrowError::Kind kind;
    std::string text;  // display text
  };
  // The first case fails on the checkpoint, the next ones on the start table, the last four on
  // LZ4. A position equal to the block's count gives an IO error, one beyond it an internal error.
  // A raw length of 2^30 from one compressed byte is refused by the bound before decompression,
  // and 0xF0 opens an LZ4 sequence whose extra length bytes never come.
  const Case cases[] = {
      {"checkpoint outside the data", Bytes(10, 'x'), 1, 20, 0, 0, KestrowError::Kind::IoError,
       "An IO error occurred: 'doc store checkpoint (doc=[0..1), bytes=[0..20)) lies outside the "
       "10 bytes of data'"},
      {"block under 4 bytes", Bytes(2, 'x'), 1, 2, 0, 0, KestrowError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption: doc store block of 2 bytes is too short for its document "
       "count.'"},
      {"start table outside the block", concat(bytes_of("abc"), le32(1000)), 1, 7, 0, 0,
       KestrowError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption: doc store block of 7 bytes cannot hold the start table "
       "of 1000 documents.'"},
      {"start offsets out of order", unordered, 2, 16, 0, 0, KestrowError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption: doc store block gives document 0 the range [3..1) "
       "outside its 4 document bytes.'"},
      {"position at the count", raw_block({bytes_of("a")}), 2, 9, 0, 1, KestrowError::Kind::IoError,
       "An IO error occurred: 'failed to fill whole buffer'"},
      {"position past the count", raw_block({bytes_of("a")}), 3, 9, 0, 2,
       KestrowError::Kind::InternalError,
       "Internal error: 'Attempted to read doc from wrong block'"},
      {"LZ4 block under 4 bytes", Bytes{1, 2}, 1, 2, 1, 0, KestrowError::Kind::IoError,
       "An IO error occurred: ''"},
      {"LZ4 raw length past the expansion bound", concat(le32(1u << 30), Bytes{0}), 1, 5, 1, 0,
       KestrowError::Kind::IoError,
       "An IO error occurred: 'doc store block announces 1073741824 raw bytes, more than its 1 "
       "compressed bytes can hold, data corruption'"},
      {"LZ4 malformed", concat(le32(10), Bytes{0xF0}), 1, 5, 1, 0, KestrowError::Kind::IoError,
       "An IO error occurred: 'LZ4 decompression failed: malformed block, data corruption'"},
      {"LZ4 short", lz4_short, 1, lz4_short.size(), 1, 0, KestrowError::Kind::IoError,
       "An IO error occurred: 'doc store block not completely decompressed, data corruption'"},
  };
  for (const Case& c : cases) {
    Bytes file = assemble_store(c.data, {{{0, c.docs_in_checkpoint}, {0, c.checkpoint_bytes}}},
                                c.compressor);
    // Open succeeds for all these files: it checks the footer and the layer table, and block
    // contents are looked at when a document is fetched.
    auto reader = open_store(file, 10);
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().to_string();
    auto doc = reader->get_document_bytes(c.doc);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().kind(), c.kind) << c.name;
    EXPECT_EQ(doc.error().to_string(), c.text) << c.name;
    // The raw iteration meets the same fault instead of crashing.
    auto it = reader->iter_raw(nullptr);
    // The iterator reports a fault as an item that holds an error. The loop also has to end by
    // itself after that.
    bool failed = false;
    while (auto item = it.next()) failed |= !item->has_value();
    EXPECT_TRUE(failed) << c.name;
  }
}

// One repeated byte compresses close to LZ4's limit of 255 output bytes a compressed byte: the
// expansion bound must still let such blocks through.
TEST(StoreFormatTest, MaximallyCompressibleBlocksPassTheExpansionBound) {
  for (size_t len : {size_t{16384}, size_t{1} << 20}) {
    SCOPED_TRACE(len);
    const Bytes raw(len, 'z');
    Bytes stored;
    ASSERT_TRUE(compressors::compress(Compressor::Lz4, raw, stored));
    // At the limit but for a few bytes of sequence overhead.
    ASSERT_LE(stored.size() - 4, len / 255 + 16);
    auto back =
        compressors::decompress(Decompressor::Lz4, kestrow_common::OwnedBytes::from_vector(stored));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->to_vector(), raw);
  }
  // A single document of 1 MiB of one byte, in a block of its own, written and read back.
  const Bytes doc(size_t{1} << 20, 0);
  const Bytes file = write_store({doc}, {.compressor = Compressor::Lz4});
  auto reader = open_store(file);
  ASSERT_TRUE(reader);
  // Confirms that the file really is near the limit: 1 MiB / 200 is 5242 bytes, while a ratio of
  // 255 needs about 4112.
  ASSERT_LT(file.size(), doc.size() / 200);
  auto got = reader->get_document_bytes(0);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->to_vector(), doc);
}

TEST(StoreFormatTest, AFailedDecompressionIsNotCached) {
  Bytes file = assemble_store(concat(le32(10), Bytes{0xF0}), {{{0, 1}, {0, 5}}}, 1);
  auto reader = open_store(file, 10);
  EXPECT_FALSE(reader->get_document_bytes(0));
  EXPECT_FALSE(reader->get_document_bytes(0));
  EXPECT_EQ(reader->cache_stats().num_entries, 0u);
  // The second fetch counts as a miss again, so the block was read anew and no failed entry was
  // left behind to answer for it.
  EXPECT_EQ(reader->cache_stats().cache_misses, 2u);
}

TEST(StoreFormatTest, EveryCutOfAStoreIsRefusedAtOpen) {
  std::vector<Bytes> docs;
  for (int i = 0; i < 40; ++i)
    docs.push_back(bytes_of(fmt::format("document number {} of the cut test", i)));
  for (Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    // The small block size spreads the documents over several blocks, so cuts fall inside blocks,
    // between them, in the skip index and in the footer.
    Bytes file = write_store(docs, {.compressor = compressor, .block_size = 256});
    ASSERT_GE(checkpoints_of(*open_store(file)).size(), 3u);
    for (size_t len = 0; len < file.size(); ++len) {
      auto reader = open_store(Bytes(file.begin(), file.begin() + len));
      ASSERT_FALSE(reader) << "cut at " << len;
      // Under 28 bytes there is no room for a footer. A longer cut has 28 bytes at its end, but
      // they are not the real footer or do not match what precedes them, so it is refused as
      // invalid data.
      EXPECT_EQ(reader.error().kind,
                len < 28 ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData)
          << "cut at " << len;
    }
  }
}

}  // namespace
}  // namespace kestrow::formats::store
