/*
 * Creates the test's index and writes segments, recording any error as a test failure.
 */
#include "support/segment_fixture.h"

namespace kestrow::testing {

RamIndexTest::RamIndexTest() : fields_(test_schema()) {
  auto index = create_index(dir_, fields_.schema);
  EXPECT_TRUE(index) << index.error().to_string();
  if (index) index_.emplace(std::move(*index));
}

segment::index::SegmentMeta RamIndexTest::write(const SegmentContent& content) const {
  auto meta = write_segment(*index_, content);
  EXPECT_TRUE(meta) << meta.error().to_string();
  // Without a segment there is nothing to return, so the exception ends the test.
  if (!meta) throw std::runtime_error("the segment could not be written");
  return std::move(*meta);
}

}  // namespace kestrow::testing
