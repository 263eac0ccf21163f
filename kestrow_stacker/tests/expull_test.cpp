#include "kestrow_stacker/expull.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kestrow_stacker {
namespace {

std::vector<uint8_t> iota_bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ExpUnrolledLinkedList, EmptyListReadsNothing) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  std::vector<uint8_t> out{9};
  list.read_to_end(arena, out);
  EXPECT_EQ(out, std::vector<uint8_t>{9});
  EXPECT_TRUE(list.is_empty());
  EXPECT_EQ(list.num_blocks, 2);
}

TEST(ExpUnrolledLinkedList, EightBytesFillOneBlockNinthLinksSecond) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter w(list, arena);
  const auto data = iota_bytes(9, 1);
  w.extend_from_slice(std::span(data).first(8));
  EXPECT_EQ(list.num_blocks, 3);
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(list.head, Addr{0});
  EXPECT_EQ(arena.read<uint32_t>(Addr{8}), 0u);  // no link written yet (page is zero)
  w.extend_from_slice(std::span(data).subspan(8));
  EXPECT_EQ(list.num_blocks, 4);
  EXPECT_EQ(list.remaining_cap, 15);
  EXPECT_EQ(arena.read<uint32_t>(Addr{8}), 12u);  // the 16-byte block follows block 8+4
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_EQ(out, data);
}

TEST(ExpUnrolledLinkedList, RoundTripsAcrossBlockSizesAndInterleavedLists) {
  // Two lists growing in turn in one arena, including blocks past the 32 KiB cap.
  MemoryArena arena;
  ExpUnrolledLinkedList a, b;
  std::vector<uint8_t> ea, eb;
  for (size_t step = 1; step < 700; ++step) {
    auto chunk = iota_bytes(step % 97 + 1, static_cast<uint8_t>(step));
    ExpUnrolledLinkedListWriter(a, arena).extend_from_slice(chunk);
    ea.insert(ea.end(), chunk.begin(), chunk.end());
    if (step % 3 == 0) {
      ExpUnrolledLinkedListWriter(b, arena).extend_from_slice(std::span(chunk).first(1));
      eb.push_back(chunk[0]);
    }
  }
  for (int i = 0; i < 3000; ++i) {  // large appends beyond several 32 KiB blocks
    auto chunk = iota_bytes(50, static_cast<uint8_t>(i));
    ExpUnrolledLinkedListWriter(a, arena).extend_from_slice(chunk);
    ea.insert(ea.end(), chunk.begin(), chunk.end());
  }
  EXPECT_GT(a.num_blocks, 16);
  std::vector<uint8_t> ra, rb;
  a.read_to_end(arena, ra);
  b.read_to_end(arena, rb);
  EXPECT_EQ(ra, ea);
  EXPECT_EQ(rb, eb);
}

TEST(ExpUnrolledLinkedList, HundredBytesUseBlocks8To64) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  const auto data = iota_bytes(100);
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(data);
  EXPECT_EQ(list.num_blocks, 6);
  EXPECT_EQ(list.remaining_cap, 64 - 44);
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_EQ(out, data);
}

TEST(ExpUnrolledLinkedList, VIntHasHighBitOnLastByte) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter w(list, arena);
  w.write_u32_vint(0);
  w.write_u32_vint(10);
  w.write_u32_vint(300);
  w.write_u32_vint(0xFFFFFFFFu);
  std::vector<uint8_t> out;
  list.read_to_end(arena, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x8A, 0x2C, 0x82, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F}));
}

// VInts of every length, one to three a call, into lists that share one arena, so that every
// block boundary is met with every free space from 0 to 16 bytes and a store past one list's end
// would land in another list's bytes or in a block's link: each list must read back as the plain
// encoder writes its values.
TEST(ExpUnrolledLinkedList, VIntsOfEveryLengthAcrossBlocksOfInterleavedLists) {
  MemoryArena arena;
  constexpr size_t kLists = 3;
  ExpUnrolledLinkedList lists[kLists];
  std::vector<uint8_t> expected[kLists];
  constexpr uint32_t kOfLength[] = {0, 127, 128, 16383, 16384, 2097151, 2097152, 268435455,
                                    268435456, 0xFFFFFFFFu};
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  for (size_t i = 0; i < 40000; ++i) {
    const size_t which = next() % kLists;
    uint32_t v[3];
    for (uint32_t& x : v) x = kOfLength[next() % std::size(kOfLength)];
    ExpUnrolledLinkedListWriter w(lists[which], arena);
    const size_t count = 1 + next() % 3;
    if (count == 1) w.write_u32_vint(v[0]);
    if (count == 2) w.write_u32_vints(v[0], v[1]);
    if (count == 3) w.write_u32_vints(v[0], v[1], v[2]);
    for (size_t k = 0; k < count; ++k)
      kestrow_common::vint::VInt::serialize_into_vec(v[k], expected[which]);
  }
  for (size_t l = 0; l < kLists; ++l) {
    std::vector<uint8_t> out;
    lists[l].read_to_end(arena, out);
    EXPECT_EQ(out, expected[l]) << "list " << l;
  }
}

}  // namespace
}  // namespace kestrow_stacker
