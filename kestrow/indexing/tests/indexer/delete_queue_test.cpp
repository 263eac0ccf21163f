/*
 * Exercises a stamp counter shared between copies and a queue of deletes read through independent
 * cursors. Pushed deletes gather in a pending list until a cursor reads on and publishes them as a
 * block. A new cursor starts after the blocks already published, so when it is made decides what
 * it sees.
 */
#include "kestrow/indexing/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "delete_test_support.h"
#include "kestrow/indexing/indexer/stamper.h"

namespace kestrow::indexing::indexer {
namespace {

using testing::delete_docs;

// Leaves the cursor at the end but not finished: a later push makes it yield again.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* op = cursor.get()) {
    out.push_back(op->opstamp);
    cursor.advance();
  }
  return out;
}

TEST(StamperTest, StampsCountUpSharedAndRevert) {
  Stamper stamper(7);
  Stamper shared = stamper;
  EXPECT_EQ(stamper.stamp(), 7u);
  EXPECT_EQ(shared.stamp(), 8u);
  // Reverting moves the shared counter itself, so the copy hands out 5 next and not 9.
  EXPECT_EQ(stamper.revert(5), 5u);
  EXPECT_EQ(shared.stamp(), 5u);
}

TEST(DeleteQueueTest, CursorsSeeWhatIsPushedAfterTheirBlockInOrder) {
  DeleteQueue queue;
  DeleteCursor early = queue.cursor();
  EXPECT_EQ(early.get(), nullptr);
  queue.push(delete_docs(1, {}));
  queue.push(delete_docs(2, {}));
  // Made before anything was published: sees the pending list too.
  DeleteCursor also_early = queue.cursor();
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{1, 2}));
  // `early` published the list; a cursor made now starts after it.
  DeleteCursor late = queue.cursor();
  queue.push(delete_docs(3, {}));
  EXPECT_EQ(drain(also_early), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{3}));
  EXPECT_EQ(early.get(), nullptr);
}

TEST(DeleteQueueTest, CopiesMoveOnTheirOwnAndSkipToStopsAtEqualStamp) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (Opstamp s : {2, 4, 6}) queue.push(delete_docs(s, {}));
  DeleteCursor copy = cursor;
  // Passes over stamps below the target, here 2, and stops on 4. A target of 7 is above every
  // stamp and leaves nothing to read.
  cursor.skip_to(4);
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 4u);
  EXPECT_EQ(copy.get()->opstamp, 2u);
  cursor.skip_to(7);
  EXPECT_EQ(cursor.get(), nullptr);
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{2, 4, 6}));
}

}  // namespace
}  // namespace kestrow::indexing::indexer
