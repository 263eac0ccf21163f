/*
 * Builds skip indexes over chains of block checkpoints, serializes them and checks that reading
 * them back leads from a document number to the block that holds it. Checkpoints go through a
 * builder, which groups them by eights into coarser layers, and come out as a table of layer ends
 * followed by the layers, coarsest first. Opening the bytes yields an index that can be searched
 * by document or walked checkpoint by checkpoint. Inserted checkpoints must join without a gap,
 * since a block stores just its first start and then lengths. The remaining tests feed in cut,
 * damaged or hand-made bytes and expect errors, not crashes.
 */
#include "kestrow/formats/store/index/skip_index.h"

#include <gtest/gtest.h>

#include <random>

#include "kestrow/formats/store/index/checkpoint.h"
#include "kestrow/formats/store/index/skip_index_builder.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/vint.h"

namespace kestrow::formats::store::index {
namespace {

using kestrow_common::IoErrorKind;
using kestrow_common::OwnedBytes;
using Bytes = std::vector<uint8_t>;

// Both ranges are half-open, documents first and bytes second.
Checkpoint cp(uint32_t d0, uint32_t d1, uint64_t b0, uint64_t b1) { return {{d0, d1}, {b0, b1}}; }

// `n` consecutive blocks; block i holds i % 3 + 1 documents and 10 * (i + 1) bytes.
std::vector<Checkpoint> chain(size_t n) {
  std::vector<Checkpoint> out;
  uint32_t doc = 0;
  uint64_t byte = 0;
  for (size_t i = 0; i < n; ++i) {
    // Starting at the previous ends makes the checkpoints join, as the builder demands. chain(3)
    // gives docs [0,1), [1,3), [3,6) and bytes [0,10), [10,30), [30,60).
    Checkpoint c = cp(doc, doc + static_cast<uint32_t>(i % 3 + 1), byte, byte + 10 * (i + 1));
    out.push_back(c);
    doc = c.doc_range.end;
    byte = c.byte_range.end;
  }
  return out;
}

// Takes checkpoints through the full path of insert, serialize and open. Serializing consumes the
// builder, hence the move.
SkipIndex build(const std::vector<Checkpoint>& checkpoints) {
  SkipIndexBuilder builder;
  for (const Checkpoint& c : checkpoints) builder.insert(c);
  auto index = SkipIndex::open(OwnedBytes::from_vector(std::move(builder).serialize()));
  EXPECT_TRUE(index) << index.error().to_string();
  return *index;
}

// Walks the cursor to its end. It yields the finest layer, one checkpoint per store block, so the
// result can be compared directly with what was inserted.
std::vector<Checkpoint> all(const SkipIndex& index) {
  std::vector<Checkpoint> out;
  LayerCursor cursor = index.checkpoints();
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

TEST(CheckpointBlockTest, GoldenFormAndRoundTrip) {
  // The two checkpoints share a border at doc 13 and byte 150. That lets the form hold the count,
  // the first doc start and the first byte start once, then a document count and a byte length for
  // each checkpoint.
  CheckpointBlock block;
  block.push(cp(10, 13, 100, 150));
  block.push(cp(13, 20, 150, 170));
  Bytes out;
  block.serialize(out);
  // VInts 2, 10, 100, 3, 50, 7, 20, each with the stop bit on its only byte.
  EXPECT_EQ(out, (Bytes{0x82, 0x8A, 0xE4, 0x83, 0xB2, 0x87, 0x94}));

  CheckpointBlock back;
  std::span<const uint8_t> data(out);
  // Decoding moves the span past what it consumed, so an empty span afterwards shows that no byte
  // was left over.
  ASSERT_TRUE(back.deserialize(data));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(back.checkpoints(), block.checkpoints());
}

TEST(CheckpointBlockTest, DecodingErrors) {
  CheckpointBlock block;
  std::span<const uint8_t> empty;
  // No bytes at all is reported as UnexpectedEof with an empty message, unlike a VInt cut off
  // halfway, which is InvalidData. A caller can tell the two apart by kind.
  auto r = block.deserialize(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message, "");

  struct Case {
    Bytes bytes;
    const char* message;
  };
  // A VInt carries seven bits a byte, lowest first, and the top bit marks its last byte. Four 0x00
  // bytes and 0x90 thus give 16 × 2^28 = 2^32, and four 0x7F bytes and 0x8F give 2^32 - 1.
  const Case cases[] = {
      // The first byte start runs off the end.
      {{0x81, 0x80, 0x05}, "Reach end of buffer while reading VInt"},
      // A doc count of 2^32 does not fit the 32-bit counts.
      {{0x81, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x90, 0x81},
       "corrupt doc store skip index: doc count beyond 32 bits"},
      // Doc start 2^32 - 1 plus a count of 1 overflows.
      {{0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x80, 0x81, 0x81},
       "corrupt doc store skip index: checkpoint range overflows"},
      // An 11-byte VInt.
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81},
       "corrupt doc store skip index: VInt longer than 64 bits"},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> data(c.bytes);
    // Put in beforehand so that the final check means something: a failed decode must leave the
    // block empty, not holding old or half-read checkpoints.
    block.push(cp(0, 1, 0, 1));
    auto res = block.deserialize(data);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(res.error().message, c.message);
    EXPECT_TRUE(block.is_empty());
  }
}

TEST(SkipIndexBuilderTest, EmptyBuilderIsTheSingleVIntZero) {
  EXPECT_EQ(SkipIndexBuilder().serialize(), (Bytes{0x80}));
  SkipIndex index = build({});
  EXPECT_EQ(index.num_layers(), 0u);
  EXPECT_EQ(index.seek(0), std::nullopt);
  EXPECT_EQ(all(index), std::vector<Checkpoint>{});
}

TEST(SkipIndexBuilderTest, OneBlockGoldenBytes) {
  SkipIndexBuilder builder;
  // The block takes the five bytes 81 80 80 83 A8, so the layer table records the end 5 as 0x85.
  builder.insert(cp(0, 3, 0, 40));
  // One layer ending at 4, then the block: count 1, doc start 0, byte start 0, 3 docs, 40 bytes.
  EXPECT_EQ(std::move(builder).serialize(), (Bytes{0x81, 0x85, 0x81, 0x80, 0x80, 0x83, 0xA8}));
}

TEST(SkipIndexBuilderTest, LayersGrowByEights) {
  // store blocks -> checkpoints per layer, coarsest first
  struct Case {
    size_t blocks;
    std::vector<size_t> per_layer;
  };
  // A coarser layer appears once the one below has filled a group of eight: 7 blocks stay at one
  // layer, 8 add a second. When such a layer exists, a partly filled group gets a checkpoint there
  // too, so 9 blocks give 2 above 9.
  const Case cases[] = {
      {1, {1}}, {7, {7}}, {8, {1, 8}}, {9, {2, 9}}, {64, {1, 8, 64}}, {65, {2, 9, 65}},
  };
  for (const Case& c : cases) {
    std::vector<Checkpoint> checkpoints = chain(c.blocks);
    SkipIndexBuilder builder;
    for (const Checkpoint& k : checkpoints) builder.insert(k);
    Bytes bytes = std::move(builder).serialize();
    SkipIndex index = *SkipIndex::open(OwnedBytes::from_vector(bytes));
    ASSERT_EQ(index.num_layers(), c.per_layer.size()) << c.blocks;
    EXPECT_EQ(all(index), checkpoints) << c.blocks;

    // Decode each layer (coarsest first) from the table to count its checkpoints.
    std::span<const uint8_t> table(bytes);
    // Reading advances the span, so after the count and the ends it points at the first layer. The
    // ends are offsets from that point, not from the start of the file.
    auto count = kestrow_common::VInt::deserialize(table);
    std::vector<uint64_t> ends;
    for (uint64_t i = 0; i < count->value; ++i)
      ends.push_back(kestrow_common::VInt::deserialize(table)->value);
    OwnedBytes body = OwnedBytes::from_vector(Bytes(table.begin(), table.end()));
    uint64_t start = 0;
    for (size_t layer = 0; layer < ends.size(); ++layer) {
      // A layer runs from the end of the one before it to its own end, so the cursor sees the
      // bytes of this layer alone.
      LayerCursor cursor(body.slice(start, ends[layer]));
      size_t n = 0;
      std::optional<Checkpoint> last;
      while (auto k = cursor.next()) {
        ++n;
        last = k;
      }
      EXPECT_EQ(n, c.per_layer[layer]) << c.blocks << " blocks, layer " << layer;
      // Every layer ends at the last document.
      EXPECT_EQ(last->doc_range.end, checkpoints.back().doc_range.end);
      start = ends[layer];
    }
  }
}

TEST(SkipIndexTest, SeekFindsTheBlockOfEveryDocument) {
  // The sizes lie around the borders at 8 and 64, where a layer is added. 600 blocks go deeper, to
  // layers of 2, 10, 75 and 600 checkpoints.
  for (size_t blocks : {1, 8, 9, 63, 64, 65, 600}) {
    std::vector<Checkpoint> checkpoints = chain(blocks);
    SkipIndex index = build(checkpoints);
    for (const Checkpoint& c : checkpoints) {
      for (uint32_t d = c.doc_range.start; d < c.doc_range.end; ++d) {
        ASSERT_EQ(index.seek(d), c) << blocks << " blocks, doc " << d;
      }
    }
    // The end is exclusive, so the total is the first document number that no block holds.
    const uint32_t total = checkpoints.back().doc_range.end;
    EXPECT_EQ(index.seek(total), std::nullopt);
    EXPECT_EQ(index.seek(UINT32_MAX), std::nullopt);
  }
}

TEST(SkipIndexBuilderTest, ACheckpointThatDoesNotFollowIsABrokenInvariant) {
  SkipIndexBuilder builder;
  builder.insert(cp(0, 2, 0, 10));
  try {
    // The byte ranges join at 10, but document 2 is left uncovered; a gap in the documents alone
    // is enough to trip the assertion.
    builder.insert(cp(3, 4, 10, 20));
    FAIL() << "no assertion";
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: checkpoint.follows(prev_checkpoint)");
  }
}

TEST(SkipIndexTest, CutOrDamagedBytesNeverCrash) {
  SkipIndexBuilder builder;
  for (const Checkpoint& c : chain(70)) builder.insert(c);
  const Bytes bytes = std::move(builder).serialize();
  // Every cut loses the end of the finest layer, which the layer table still names.
  for (size_t len = 0; len < bytes.size(); ++len) {
    // A cut inside the table breaks a VInt or leaves too few bytes for the layers; a later cut
    // leaves a layer end beyond the data. Open reports InvalidData for them all, even for zero
    // bytes.
    auto index =
        SkipIndex::open(OwnedBytes::from_vector(Bytes(bytes.begin(), bytes.begin() + len)));
    ASSERT_FALSE(index) << len;
    EXPECT_EQ(index.error().kind, IoErrorKind::InvalidData);
  }
  // Flipping bytes one at a time.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = bytes;
    damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    auto index = SkipIndex::open(OwnedBytes::from_vector(std::move(damaged)));
    // Being refused at open is a fine outcome. If the bytes do open, lookups and iteration must
    // cope with whatever they hold.
    if (!index) continue;
    for (uint32_t d = 0; d < 150; d += 11) {
      if (auto found = index->seek(d)) {
        // A damaged index may find nothing or a wrong block, so the test asks just that a block it
        // returns does not end at or before the document.
        EXPECT_GT(found->doc_range.end, d);
      }
    }
    // The walk must come to an end even over damaged blocks; the values it yields are not checked.
    LayerCursor cursor = index->checkpoints();
    while (cursor.next()) {
    }
  }
}

TEST(SkipIndexTest, CorruptLayerTables) {
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // In order: no table, five layers announced with one byte left, a second layer that ends before
  // it starts, a layer end of 3 over a single byte, and a layer end whose VInt has no last byte.
  const Case cases[] = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x85, 0x81}, "corrupt doc store skip index: layer count beyond the data"},
      {{0x82, 0x81, 0x80, 0x00}, "corrupt doc store skip index: layer [1..0) outside its 1 bytes"},
      {{0x81, 0x83, 0x00}, "corrupt doc store skip index: layer [0..3) outside its 1 bytes"},
      {{0x81, 0x00}, "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    auto index = SkipIndex::open(OwnedBytes::from_vector(c.bytes));
    ASSERT_FALSE(index) << c.message;
    EXPECT_EQ(index.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(index.error().message, c.message);
  }
}

}  // namespace
}  // namespace kestrow::formats::store::index
