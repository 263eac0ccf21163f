/*
 * Checks how queued deletes become deleted documents in two stages. `apply_deletes` compares each
 * delete with per-document stamps and returns a bit set of survivors, while `advance_deletes`
 * brings a segment entry up to a target stamp and updates its meta, writing a delete file when
 * something changed. Both consume deletes through a cursor, so whatever one call leaves pending is
 * there for the next. The deletes name fixed document ids, which makes the expected survivors easy
 * to work out.
 */
#include "kestrow/indexing/indexer/deletes.h"

#include <gtest/gtest.h>

#include "delete_test_support.h"
#include "support/segment_fixture.h"

namespace kestrow::indexing::indexer {
namespace {

using kestrow::testing::SegmentContent;
using kestrow::testing::text_doc;
using testing::delete_docs;

class DeletesTest : public kestrow::testing::RamIndexTest {
 protected:
  SegmentContent docs(size_t n) const {
    SegmentContent c;
    for (size_t i = 0; i < n; ++i) c.docs.push_back(text_doc(fields_.body, "word"));
    return c;
  }
  // Opens a new reader from the meta, so the result reflects the delete file that was written and
  // not the state held by the entry.
  std::vector<uint32_t> alive_docs(const segment::index::SegmentMeta& meta) const {
    auto reader = segment::index::SegmentReader::open(index_->segment(meta));
    EXPECT_TRUE(reader) << reader.error().to_string();
    std::vector<uint32_t> out;
    for (uint32_t d : reader->doc_ids_alive()) out.push_back(d);
    return out;
  }
};

TEST_F(DeletesTest, AtHandOffADeleteHitsOnlyOlderDocuments) {
  auto meta = write(docs(4));
  const std::vector<Opstamp> stamps{10, 11, 12, 13};
  DeleteQueue queue;
  {
    // With no delete queued the result is a success holding no bit set, rather than a full one.
    DeleteCursor cursor = queue.cursor();
    auto none = apply_deletes(index_->segment(meta), cursor, stamps);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
  DeleteCursor cursor = queue.cursor();
  // Names all four documents, but only those stamped below 12 are hit: 0 and 1, with stamps 10 and
  // 11. Document 2 has the equal stamp 12 and survives.
  queue.push(delete_docs(12, {0, 1, 2, 3}));
  queue.push(delete_docs(20, {3}));  // later than every document: left for the commit
  auto alive = apply_deletes(index_->segment(meta), cursor, stamps);
  ASSERT_TRUE(alive) << alive.error().to_string();
  ASSERT_TRUE(alive->has_value());
  EXPECT_EQ((*alive)->len(), 2u);
  EXPECT_FALSE((*alive)->contains(0));
  EXPECT_FALSE((*alive)->contains(1));
  EXPECT_TRUE((*alive)->contains(2));
  // The cursor must still rest on the delete stamped 20, or the later stage would miss it.
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 20u);
}

TEST_F(DeletesTest, AdvanceWritesADeleteFileJoinedWithTheOldOne) {
  SegmentContent content = docs(5);
  content.deleted = {0};
  content.delete_opstamp = 3;
  auto meta = write(content);
  DeleteQueue queue;
  SegmentEntry entry(meta, queue.cursor(), std::nullopt);

  // Nothing pending and no bit set: nothing happens.
  ASSERT_TRUE(advance_deletes(index_->segment(entry.meta()), entry, 9));
  EXPECT_EQ(entry.meta().delete_opstamp(), std::optional<uint64_t>(3));

  queue.push(delete_docs(7, {0, 2}));
  // A target before the delete leaves it pending.
  ASSERT_TRUE(advance_deletes(index_->segment(entry.meta()), entry, 6));
  EXPECT_EQ(entry.meta().num_deleted_docs(), 1u);

  // The segment is taken from the entry's meta on each call because a successful advance changes
  // that meta. Document 0 was already deleted, so only document 2 is new and the count goes from 1
  // to 2. The recorded stamp is the target 8, not the delete's own 7.
  auto r = advance_deletes(index_->segment(entry.meta()), entry, 8);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(entry.meta().num_deleted_docs(), 2u);
  EXPECT_EQ(entry.meta().delete_opstamp(), std::optional<uint64_t>(8));
  EXPECT_TRUE(*dir_.exists(entry.meta().relative_path(segment::index::SegmentFileKind::Del)));
  EXPECT_EQ(alive_docs(entry.meta()), (std::vector<uint32_t>{1, 3, 4}));

  // A delete that hits only already deleted documents writes nothing new.
  queue.push(delete_docs(9, {0}));
  ASSERT_TRUE(advance_deletes(index_->segment(entry.meta()), entry, 10));
  EXPECT_EQ(entry.meta().delete_opstamp(), std::optional<uint64_t>(8));
}

TEST_F(DeletesTest, AdvanceStartsFromTheHandOffBitSet) {
  auto meta = write(docs(3));
  DeleteQueue queue;
  auto bits = kestrow_common::BitSet::with_max_value_and_full(3);
  bits.remove(1);
  SegmentEntry entry(meta, queue.cursor(), bits);
  // No delete is queued here. The bit set lacking document 1 is reason enough to write a delete
  // file, stamped with the target 4.
  ASSERT_TRUE(advance_deletes(index_->segment(entry.meta()), entry, 4));
  EXPECT_EQ(entry.meta().num_deleted_docs(), 1u);
  EXPECT_EQ(entry.meta().delete_opstamp(), std::optional<uint64_t>(4));
  EXPECT_EQ(alive_docs(entry.meta()), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace kestrow::indexing::indexer
