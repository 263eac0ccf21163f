// The annotation fold every reader of a log shares: views into the events it was given.
#include "library_files/annotations.h"

#include <gtest/gtest.h>

namespace marrowby_lib::library_files {
namespace {

using nlohmann::json;

std::vector<json> lines(const char* array) {
  json a = json::parse(array);
  return {a.begin(), a.end()};
}

TEST(FoldLiveAnnotations, ViewsIntoTheCreatingAndLatestEvents) {
  const auto events = lines(R"([
    {"t":"slide_annotation","annotation_id":"a","kind":"highlight","geometry":{"content":"one"}},
    {"t":"slide_annotation","annotation_id":"b","kind":"text","style":{"color":"#ff0"}},
    {"t":"slide_annotation_update","annotation_id":"a","style":{"color":"#f00"}},
    {"t":"slide_annotation_delete","annotation_id":"a"},
    {"t":"slide_annotation_update","annotation_id":"a","geometry":{"content":"while gone"}},
    {"t":"slide_annotation","annotation_id":"a","kind":"text"},
    {"t":"slide_annotation_update","annotation_id":"b","geometry":{"content":"two"},"style":{}},
    {"t":"slide_annotation_delete","annotation_id":7},
    {"t":"slide_annotation_delete","annotation_id":"ghost"}
  ])");
  const auto live = fold_live_annotations(events);
  ASSERT_EQ(live.size(), 2u);

  // "a" was deleted and created again: its first place, the second creation, nothing of the
  // update sent while it was gone nor of those before.
  EXPECT_EQ(*live[0].id, "a");
  EXPECT_EQ(live[0].created, &events[5]);
  EXPECT_EQ(live[0].content, nullptr);
  EXPECT_EQ(live[0].color, nullptr);

  EXPECT_EQ(*live[1].id, "b");
  EXPECT_EQ(live[1].created, &events[1]);
  ASSERT_NE(live[1].content, nullptr);
  EXPECT_EQ(*live[1].content, "two");
  ASSERT_NE(live[1].color, nullptr);
  EXPECT_EQ(*live[1].color, "#ff0") << "an update without a colour keeps the one there";
}

}  // namespace
}  // namespace marrowby_lib::library_files
