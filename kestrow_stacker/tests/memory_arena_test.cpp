#include "kestrow_stacker/memory_arena.h"

#include <gtest/gtest.h>

#include "kestrow_common/assert.h"

namespace kestrow_stacker {
namespace {

TEST(MemoryArena, FullPageThenNextPageStartsAtOffsetZero) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), PAGE_SIZE);
  const Addr a = arena.allocate_space(PAGE_SIZE);
  EXPECT_EQ(a.value, 0u);
  EXPECT_EQ(arena.num_pages(), 1u);
  const Addr b = arena.allocate_space(1);
  EXPECT_EQ(b.value, 1'048'576u);
  EXPECT_EQ(b.page_id(), 1u);
  EXPECT_EQ(b.page_local_addr(), 0u);
  EXPECT_EQ(arena.mem_usage(), 2u * PAGE_SIZE);
}

TEST(MemoryArena, FirstAllocationsOfAnyLengthFillPageZero) {
  // Page 0 counts from the start and its first allocations start at address 0, whatever they ask.
  for (const uint32_t first : {0u, 1u, 4096u, PAGE_SIZE}) {
    MemoryArena arena;
    EXPECT_EQ(arena.num_pages(), 1u) << first;
    EXPECT_EQ(arena.allocate_space(first).value, 0u) << first;
    EXPECT_EQ(arena.num_pages(), 1u) << first;
    EXPECT_EQ(arena.mem_usage(), PAGE_SIZE) << first;
    const Addr next = arena.allocate_space(1);
    EXPECT_EQ(next, first == PAGE_SIZE ? Addr::new_addr(1, 0) : Addr::new_addr(0, first)) << first;
    arena.write_at<uint8_t>(next, 7);
    EXPECT_EQ(arena.read<uint8_t>(next), 7) << first;
  }
}

TEST(MemoryArena, BumpAllocationAndUnusedTailOfPage) {
  MemoryArena arena;
  EXPECT_EQ(arena.allocate_space(10).value, 0u);
  EXPECT_EQ(arena.allocate_space(6).value, 10u);
  // Does not fit in what is left of page 0: page 1, and page 0's tail is abandoned.
  const Addr big = arena.allocate_space(PAGE_SIZE - 10);
  EXPECT_EQ(big, Addr::new_addr(1, 0));
  EXPECT_EQ(arena.allocate_space(8), Addr::new_addr(1, PAGE_SIZE - 10));
  EXPECT_EQ(arena.allocate_space(11), Addr::new_addr(2, 0));
}

TEST(MemoryArena, PagesAreZeroAndReadsWritesRoundTrip) {
  MemoryArena arena;
  const Addr a = arena.allocate_space(64);
  for (uint8_t b : arena.slice(a, 64)) EXPECT_EQ(b, 0);
  arena.write_at<uint64_t>(a.offset(3), 0x0102030405060708ull);  // unaligned
  EXPECT_EQ(arena.read<uint64_t>(a.offset(3)), 0x0102030405060708ull);
  EXPECT_EQ(arena.slice(a, 4)[3], 0x08);
}

TEST(MemoryArena, PageLimitIsAnAssertion) {
  MemoryArena arena;
  for (uint32_t i = 1; i < MAX_NUM_PAGES; ++i) arena.allocate_space(PAGE_SIZE);
  arena.allocate_space(PAGE_SIZE);  // fills the last page 4095
  EXPECT_EQ(arena.num_pages(), MAX_NUM_PAGES);
  try {
    arena.allocate_space(1);
    FAIL() << "a 4097th page must not be created";
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: page_id < 4096");
  }
}

TEST(Addr, NullAndParts) {
  EXPECT_TRUE(Addr::null_pointer().is_null());
  EXPECT_EQ(Addr::null_pointer().value, 4'294'967'295u);
  const Addr a = Addr::new_addr(4095, PAGE_SIZE - 2);
  EXPECT_FALSE(a.is_null());
  EXPECT_EQ(a.page_id(), 4095u);
  EXPECT_EQ(a.page_local_addr(), PAGE_SIZE - 2);
  // The very last byte of the last page has the null address; only a 1-byte allocation could start
  // there, and the map entries and list blocks are all longer.
  EXPECT_TRUE(Addr::new_addr(4095, PAGE_SIZE - 1).is_null());
}

}  // namespace
}  // namespace kestrow_stacker
