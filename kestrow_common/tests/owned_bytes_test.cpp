/*
 * Checks that byte views share storage, keep it alive and enforce their bounds. Pointer
 * comparisons show that splitting and slicing do not copy, and a holder that counts live instances
 * shows when the storage is released. Other cases cover reads that consume the front of a view and
 * the shortened debug text.
 */
#include "kestrow_common/owned_bytes.h"

#include <gtest/gtest.h>

#include <memory>

#include "kestrow_common/assert.h"

namespace kestrow_common {
namespace {

OwnedBytes bytes_of(std::initializer_list<uint8_t> b) { return OwnedBytes::from_vector(b); }

TEST(OwnedBytesTest, DefaultIsEmptyAndSplitEdges) {
  OwnedBytes e;
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.size(), 0u);
  // Even an empty view points at something, so its pointer can be passed on without a null check.
  EXPECT_NE(e.data(), nullptr);

  OwnedBytes b = bytes_of({1, 2, 3, 4});
  // Splitting at either end is valid and gives one empty half and one equal to the whole.
  auto [l0, r0] = b.split(0);
  EXPECT_TRUE(l0.empty());
  EXPECT_EQ(r0, b);
  EXPECT_EQ(r0.data(), b.data());
  auto [l4, r4] = b.split(4);
  EXPECT_EQ(l4, b);
  EXPECT_TRUE(r4.empty());
  auto [l1, r1] = b.split(1);
  EXPECT_EQ(l1.to_vector(), std::vector<uint8_t>({1}));
  EXPECT_EQ(r1.to_vector(), std::vector<uint8_t>({2, 3, 4}));
  EXPECT_EQ(r1.data(), b.data() + 1);  // no copy

  // Catches the exception by hand because the exact message is checked, not just the type.
  try {
    (void)b.split(5);
    FAIL() << "split past the end must fail";
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "mid > len");
  }
}

TEST(OwnedBytesTest, SliceSharesHolderAndChecksBounds) {
  OwnedBytes b = bytes_of({10, 20, 30, 40, 50});
  OwnedBytes s = b.slice(1, 4);
  EXPECT_EQ(s.to_vector(), std::vector<uint8_t>({20, 30, 40}));
  EXPECT_EQ(s.data(), b.data() + 1);
  // Two views, b and s, hold the same owner. The count is taken before further views are made.
  EXPECT_EQ(b.use_count(), 2);
  // An empty slice at the very end is in range, unlike the reversed and overlong ones below.
  EXPECT_TRUE(b.slice(5, 5).empty());
  EXPECT_THROW((void)b.slice(3, 2), kestrow::AssertionFailure);
  EXPECT_THROW((void)b.slice(0, 6), kestrow::AssertionFailure);
  // The range is half-open: positions 2, 3 and 4 give 30, 40 and 50.
  auto r = b.read_bytes({2, 5});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_vector(), std::vector<uint8_t>({30, 40, 50}));
  auto fut = b.read_bytes_async({0, 1});
  EXPECT_EQ(fut.get()->to_vector(), std::vector<uint8_t>({10}));
}

TEST(OwnedBytesTest, FrontReadsConsumeTheView) {
  OwnedBytes b = bytes_of({1, 2, 3, 4});
  uint8_t buf[10] = {};
  // The buffer is larger than the view, so read returns the four bytes available; once the view is
  // empty it returns 0 rather than failing.
  EXPECT_EQ(b.read(buf), 4u);
  EXPECT_EQ(buf[3], 4);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.read(buf), 0u);

  OwnedBytes c = bytes_of({7, 8, 9});
  EXPECT_EQ(c.read_u8(), 7);
  // read_u8 took the 7 and this skips the 8, leaving only the 9. Advancing by 2 then exceeds the
  // one remaining byte and asserts.
  c.advance(1);
  EXPECT_EQ(c.as_slice().size(), 1u);
  EXPECT_EQ(c[0], 9);
  EXPECT_THROW(c.advance(2), kestrow::AssertionFailure);
}

TEST(OwnedBytesTest, DebugText) {
  EXPECT_EQ(bytes_of({1, 2, 3}).debug_string(), "OwnedBytes([1, 2, 3], len=3)");
  EXPECT_EQ(OwnedBytes().debug_string(), "OwnedBytes([], len=0)");
  // Nine bytes stay under the display limit of ten and are listed in full; a hundred show the
  // first ten but still report the true length.
  std::vector<uint8_t> nine{0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(OwnedBytes::from_vector(nine).debug_string(),
            "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8], len=9)");
  std::vector<uint8_t> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(OwnedBytes::from_vector(hundred).debug_string(),
            "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=100)");
}

// Raises the caller's counter while it exists and lowers it on destruction, so the counter must
// outlive every view of the holder.
class CountingHolder : public ByteHolder {
 public:
  explicit CountingHolder(int* alive) : alive_(alive) { ++*alive_; }
  ~CountingHolder() override { --*alive_; }
  std::span<const uint8_t> bytes() const override { return bytes_; }

 private:
  int* alive_;
  uint8_t bytes_[3] = {1, 2, 3};
};

TEST(OwnedBytesTest, HolderLivesUntilLastView) {
  int alive = 0;
  OwnedBytes tail;
  {
    OwnedBytes whole = OwnedBytes::make(std::make_shared<CountingHolder>(&alive));
    EXPECT_EQ(alive, 1);
    // The right half keeps the holder alive after whole and the temporary left half are gone.
    tail = whole.split(1).second;
  }
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(tail.to_vector(), std::vector<uint8_t>({2, 3}));
  // Replacing the last view releases the holder at once, which brings the counter back to 0.
  tail = OwnedBytes();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace kestrow_common
