// The default DocSet operations, over a doc set that implements only advance, doc and size_hint.
#include "kestrow/formats/query/docset.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrow::formats::query {
namespace {

// A sorted vector as a doc set. It stands on its first document from construction, without a call
// to advance(), and the defaults under test are built on that convention.
class VecDocSet final : public DocSet {
 public:
  explicit VecDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The guard stops the index at the end, so further calls keep returning TERMINATED.
    if (i_ < docs_.size()) ++i_;
    return doc();
  }
  DocId doc() const override { return i_ < docs_.size() ? docs_[i_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  size_t i_ = 0;
};

std::vector<DocId> range(DocId n, DocId step = 1) {
  std::vector<DocId> v;
  for (DocId i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

TEST(DocSetDefaults, FillBufferInBlocksOf64) {
  struct Case {
    DocId n;
    // Expected return values of successive calls. A short fill such as the 2 in 130 = 64 + 64 + 2
    // is still followed by a 0.
    std::vector<size_t> fills;
  } cases[] = {{0, {0}}, {64, {64, 0}}, {130, {64, 64, 2, 0}}};
  for (const Case& c : cases) {
    VecDocSet set(range(c.n));
    std::array<DocId, DOC_BLOCK_LEN> block;
    // Runs on across blocks, so a document skipped or repeated at a block border is caught.
    DocId next = 0;
    for (size_t expected : c.fills) {
      ASSERT_EQ(set.fill_buffer(block), expected) << c.n;
      for (size_t i = 0; i < expected; ++i) ASSERT_EQ(block[i], next++);
    }
    EXPECT_EQ(set.doc(), TERMINATED);
  }
}

TEST(DocSetDefaults, SeekAndCounts) {
  VecDocSet set(range(100, 3));
  EXPECT_EQ(set.seek(0), 0u);
  // The set holds 0, 3, ..., 297, so a target that is absent lands on the next larger document.
  EXPECT_EQ(set.seek(10), 12u);
  EXPECT_EQ(set.seek(12), 12u);
  EXPECT_EQ(set.seek(298), TERMINATED);
  EXPECT_EQ(set.advance(), TERMINATED);

  VecDocSet counted(range(100, 3));
  counted.seek(150);
  // Document 150 sits at index 50, and the current document counts: 100 - 50 = 50.
  EXPECT_EQ(counted.count_including_deleted(), 50u);
  EXPECT_EQ(counted.doc(), TERMINATED);

  const auto alive = fastfield::AliveBitSet::for_test_from_deleted_docs({0, 3, 4, 297}, 300);
  VecDocSet with_deletes(range(100, 3));
  // Deleted document 4 is not in the set, so three are subtracted, not four.
  EXPECT_EQ(with_deletes.count(alive), 97u);
}

}  // namespace
}  // namespace kestrow::formats::query
