// Test helper: a test over a new index in a RamDirectory, with the segment writing of
// segment_writing.h.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "kestrow/files/directory/ram_directory.h"
#include "support/segment_writing.h"

namespace kestrow::testing {

// A test over a new index of test_schema() in a RamDirectory.
class RamIndexTest : public ::testing::Test {
 protected:
  RamIndexTest();
  // write_segment, failing the test on an error.
  segment::index::SegmentMeta write(const SegmentContent& content) const;

  files::directory::RamDirectory dir_;
  TestSchema fields_;
  std::optional<handle::index::Index> index_;
};

}  // namespace kestrow::testing
