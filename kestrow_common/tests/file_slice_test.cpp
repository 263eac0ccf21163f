/*
 * Checks that file slices translate relative ranges into absolute ones, share their bytes and
 * reject bad bounds. Most cases cut the range 2 to 8 out of ten bytes whose values equal their
 * positions, so a wrong offset shows up directly in the values read. Bad cuts are expected to
 * assert, while reads past the end return an error.
 */
#include "kestrow_common/file_slice.h"

#include <gtest/gtest.h>

#include "kestrow_common/assert.h"

namespace kestrow_common {
namespace {

using Bytes = std::vector<uint8_t>;

FileSlice ten() { return FileSlice::from_vector({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}); }

// Returns the assertion's text for comparison; the placeholder makes a missing assertion fail with
// a readable difference.
std::string assertion_text(auto&& fn) {
  try {
    fn();
  } catch (const kestrow::AssertionFailure& e) {
    return e.what();
  }
  return "<no assertion>";
}

TEST(FileSliceTest, SubSliceRanges) {
  FileSlice s = ten().slice(2, 8);  // [2, 8)
  struct Case {
    FileSlice got;
    ByteRange range;
  } cases[] = {
      {s.slice(1, 3), {3, 5}},
      {s.slice_from(2), {4, 8}},
      {s.slice_to(2), {2, 4}},
      {s.slice_from_end(2), {6, 8}},
      {s.slice_from_end(0), {8, 8}},
      {s.slice_from_end(6), {2, 8}},
      {s.split(0).first, {2, 2}},
      {s.split(0).second, {2, 8}},
      {s.split(6).first, {2, 8}},
      {s.split_from_end(1).first, {2, 7}},
      {s.split_from_end(1).second, {7, 8}},
  };
  // The expected ranges are absolute. For example, slice(1, 3) starts at 2 + 1 = 3 and ends at 2 +
  // 3 = 5, and slice_from_end(2) starts at 8 - 2 = 6.
  for (const auto& c : cases) EXPECT_EQ(c.got.range(), c.range) << c.got.debug_string();
  EXPECT_EQ(s.len(), 6u);
  // A start equal to the length is legal and gives an empty slice.
  EXPECT_EQ(s.slice_from(6).len(), 0u);
}

TEST(FileSliceTest, OutOfRangeCutsAssert) {
  FileSlice s = ten().slice(2, 8);
  // The slice has six bytes, so 7 is the smallest offset past its end.
  EXPECT_EQ(assertion_text([&] { (void)s.slice_from(7); }),
            "assertion failed: start <= orig_range.end");
  EXPECT_EQ(assertion_text([&] { (void)s.slice_from_end(7); }),
            "assertion failed: start <= orig_range.end");
  EXPECT_EQ(assertion_text([&] { (void)s.slice_to(7); }),
            "assertion failed: end <= orig_range.end");
  EXPECT_EQ(assertion_text([&] { (void)s.split(7); }), "assertion failed: end <= orig_range.end");
  EXPECT_EQ(assertion_text([&] { (void)s.slice(3, 2); }), "assertion failed: end >= start");
  // Added to the slice's start of 2, this end would wrap to 1, below the start of 5, which fits
  // the reversed-range message.
  EXPECT_EQ(assertion_text([&] { (void)s.slice(3, UINT64_MAX); }),
            "assertion failed: end >= start");
}

TEST(FileSliceTest, ReadingBytes) {
  FileSlice s = ten().slice(2, 8);
  auto all = s.read_bytes();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->to_vector(), (Bytes{2, 3, 4, 5, 6, 7}));
  // Relative 1 to 3 reads positions 3 and 4 of the ten bytes, half-open like the other ranges.
  EXPECT_EQ(s.read_bytes_slice({1, 3})->to_vector(), (Bytes{3, 4}));
  EXPECT_TRUE(s.read_bytes_slice({6, 6})->empty());
  // Reading too far yields an InvalidInput error that names both the requested end and the length.
  auto err = s.read_bytes_slice({0, 7});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(err.error().message, "end of requested range exceeds the fileslice length (7 > 6)");
  EXPECT_EQ(s.read_bytes_async({0, 2}).get()->to_vector(), (Bytes{2, 3}));
  // The asynchronous path reports the failure through the future and has its own wording.
  EXPECT_EQ(s.read_bytes_async({0, 7}).get().error().message, "`to` exceeds the fileslice length");

  // A slice wrapped as a handle can be sliced again, and reads through it are relative.
  FileSlice again(s.into_handle());
  // The offsets add up: the handle starts at 2, so relative 1 is position 3, which holds the value
  // 3.
  EXPECT_EQ(again.slice(1, 2).read_bytes()->to_vector(), (Bytes{3}));
  EXPECT_EQ(again.into_handle()->read_bytes({0, 7}).error().message,
            "end of requested range exceeds the fileslice length (7 > 6)");
}

TEST(FileSliceTest, DebugAndEmpty) {
  FileSlice s = FileSlice::from_vector({1, 2, 3});
  EXPECT_EQ(s.debug_string(), "FileSlice(OwnedBytes([1, 2, 3], len=3), 0..3)");
  FileSlice e;
  EXPECT_TRUE(e.is_empty());
  // A default slice must be readable without any file behind it.
  EXPECT_TRUE(e.read_bytes()->empty());
}

TEST(FileSliceTest, ReadIsAViewNotACopy) {
  OwnedBytes b = OwnedBytes::from_vector({1, 2, 3, 4});
  FileSlice s = FileSlice::from_bytes(b);
  auto r = s.slice_from(1).read_bytes();
  // Equal addresses prove that slicing and reading both kept the original storage.
  EXPECT_EQ(r->data(), b.data() + 1);
}

}  // namespace
}  // namespace kestrow_common
