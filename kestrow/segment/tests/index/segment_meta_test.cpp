// Segment identity, component file names and the life of tracked segment metas.
#include "kestrow/segment/index/segment_meta.h"

#include <gtest/gtest.h>

#include <set>

#include "index_test_support.h"
#include "kestrow_common/assert.h"

namespace kestrow::segment::index {
namespace {

using namespace kestrow::segment::index::testing;
using Paths = std::set<std::filesystem::path>;

const char* const kId = "00112233445566778899aabbccddeeff";

TEST(SegmentIdTest, TextForms) {
  SegmentId id = id_of(kId);
  EXPECT_EQ(id.uuid_string(), kId);
  EXPECT_EQ(id.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.short_uuid_string(), "00112233");
  EXPECT_EQ(id.debug_string(), "Seg(\"00112233\")");
  // These spellings must give an id equal to the plain lower-case one, so the spelling is not part
  // of an id's identity.
  for (const char* form :
       {"00112233-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF"}) {
    EXPECT_EQ(SegmentId::from_uuid_string(form), id) << form;
  }
  // Ids compare from the first byte on. The left one ends in bytes 00 01 and the right one in 01
  // 00; comparing from the last byte would reverse the result.
  EXPECT_LT(id_of("00000000000000000000000000000001"), id_of("00000000000000000000000000000100"));
}

TEST(SegmentIdTest, RandomIdsAreVersion4AndDistinct) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 1000; ++i) {
    SegmentId id = SegmentId::generate_random();
    // In a version 4 UUID the high four bits of byte 6 hold the version, and the top two bits of
    // byte 8 are binary 10, which is 2 after the shift.
    EXPECT_EQ(id.bytes()[6] >> 4, 4) << id.hyphenated();
    EXPECT_EQ(id.bytes()[8] >> 6, 2) << id.hyphenated();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SegmentMetaTest, ComponentFileNames) {
  SegmentMetaInventory inventory;
  SegmentMeta fresh = inventory.new_segment_meta(id_of(kId), 0);
  const std::string id = kId;
  // A meta without deletes still lists a delete file, named with opstamp 0, although its
  // delete_opstamp() is nullopt.
  EXPECT_EQ(fresh.list_files(),
            (Paths{id + ".idx", id + ".pos", id + ".fast", id + ".fieldnorm", id + ".term",
                   id + ".store", id + ".store.temp", id + ".0.del"}));
  // The with_ calls return new metas, so fresh keeps having no deletes, as the last check
  // confirms.
  SegmentMeta deleted = fresh.with_max_doc(10).with_delete_meta(2, 42);
  EXPECT_EQ(deleted.relative_path(SegmentFileKind::Del), id + ".42.del");
  EXPECT_EQ(deleted.num_docs(), 8u);
  EXPECT_EQ(deleted.delete_opstamp(), 42u);
  EXPECT_EQ(fresh.delete_opstamp(), std::nullopt);
}

TEST(SegmentMetaTest, TheTemporaryStoreFlagIsSharedByCopies) {
  SegmentMetaInventory inventory;
  SegmentMeta a = inventory.new_segment_meta(id_of(kId), 0);
  SegmentMeta copy = a;
  EXPECT_EQ(a.list_files().size(), 8u);
  // Clearing the flag through one copy removes the ".store.temp" name from the other, taking a's
  // list from 8 files to 7.
  copy.untrack_temp_docstore();
  EXPECT_EQ(a.list_files().size(), 7u);
  EXPECT_FALSE(a.list_files().contains(std::string(kId) + ".store.temp"));
  // A derived meta starts counting its temporary store again, on a flag of its own.
  SegmentMeta finished = a.with_max_doc(3);
  EXPECT_TRUE(finished.include_temp_doc_store());
  EXPECT_FALSE(a.include_temp_doc_store());
  EXPECT_EQ(finished.debug_string(),
            "InnerSegmentMeta { segment_id: Seg(\"00112233\"), max_doc: 3, deletes: None, "
            "include_temp_doc_store: true }");
  EXPECT_EQ(finished.with_delete_meta(1, 4).debug_string(),
            "InnerSegmentMeta { segment_id: Seg(\"00112233\"), max_doc: 3, deletes: "
            "Some(DeleteMeta { num_deleted_docs: 1, opstamp: 4 }), include_temp_doc_store: true }");
}

// The order of the building calls is enforced: max_doc can be set once, from 0 and before any
// deletes, and deletes may not exceed it. A broken rule throws AssertionFailure, which lets the
// test compare the text.
TEST(SegmentMetaTest, BookkeepingAssertions) {
  SegmentMetaInventory inventory;
  SegmentMeta empty = inventory.new_segment_meta(id_of(kId), 0);
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {[&] { (void)empty.with_max_doc(5).with_max_doc(6); },
       "assertion failed: self.tracked.max_doc == 0"},
      {[&] { (void)empty.with_delete_meta(0, 5).with_max_doc(6); },
       "assertion failed: self.tracked.deletes.is_none()"},
      {[&] { (void)empty.with_max_doc(5).with_delete_meta(6, 1); },
       "There cannot be more deleted docs than there are docs."},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no assertion: " << c.text;
    } catch (const kestrow::AssertionFailure& e) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST(SegmentMetaTest, RecordsStayListedWhileACopyLives) {
  SegmentMetaInventory inventory;
  // The optionals let the test end a meta's life at a chosen point with reset().
  std::optional<SegmentMeta> a = inventory.new_segment_meta(SegmentId::generate_random(), 0);
  std::optional<SegmentMeta> b = inventory.new_segment_meta(SegmentId::generate_random(), 0);
  // A derived meta gets a record of its own, which makes three with a's and b's.
  std::optional<SegmentMeta> c = a->with_max_doc(4);
  ASSERT_EQ(inventory.all().size(), 3u);
  SegmentMeta keep = *b;
  b.reset();
  EXPECT_EQ(inventory.all().size(), 3u);
  a.reset();
  // The record of b survives through keep, and that of c does not need a. The vector itself holds
  // copies, so it must be cleared before the last count; otherwise c's record would still be
  // listed.
  std::vector<SegmentMeta> all = inventory.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id(), keep.id());
  EXPECT_EQ(all[1].max_doc(), 4u);
  all.clear();
  c.reset();
  EXPECT_EQ(inventory.all().size(), 1u);
}

}  // namespace
}  // namespace kestrow::segment::index
