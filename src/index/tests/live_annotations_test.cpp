// Folding one session's slide-annotation history into its live annotations, as the rebuild does.
#include "index/live_annotations.h"

#include <gtest/gtest.h>

namespace marrowby_lib::index {
namespace {

using nlohmann::json;

// Each element of the array literal becomes one event, in the order written, which stands for the
// order of the log. Elements that are no objects are passed on too, so a case can hold a stray
// string. Malformed JSON throws out of the parse and fails the test.
std::vector<json> lines(const char* array) {
  json a = json::parse(array);
  return {a.begin(), a.end()};
}

// One history carries all the cases, so an event added for one id must leave the results of the
// others as they are.
TEST(ResolveLiveAnnotations, TypedFieldsUpdatesDeletesAndPlaces) {
  auto live = resolve_live_annotations(lines(R"([
    {"t":"slide_annotation_update","annotation_id":"a","geometry":{"content":"before creation"}},
    {"t":"slide_annotation","annotation_id":"a","kind":"highlight","document_id":"doc_0",
     "slide_page":2,"timestamp_ms":100,"geometry":{"content":"old"},"style":{"color":"#ff0"}},
    {"t":"slide_annotation","annotation_id":"b","kind":"text","document_id":7,"slide_page":-1,
     "timestamp_ms":1.5},
    {"t":"slide_annotation","annotation_id":"c","kind":"highlight","geometry":{"content":"doomed"}},
    {"t":"slide_annotation_update","annotation_id":"a","kind":"text","slide_page":9,
     "geometry":{"content":"new"}},
    {"t":"slide_annotation_update","annotation_id":"a","geometry":{"content":5}},
    {"t":"slide_annotation_update","annotation_id":"a","style":{"color":"#000"}},
    {"t":"slide_annotation_update","annotation_id":"ghost","geometry":{"content":"x"}},
    {"t":"slide_annotation_delete","annotation_id":"c"},
    {"t":"slide_annotation_delete","annotation_id":"b"},
    {"t":"slide_annotation","annotation_id":"d","kind":"highlight","geometry":{"content":"d1"}},
    {"t":"slide_annotation","annotation_id":"b","kind":"text","geometry":{"content":"again"}},
    {"t":"slide_annotation","annotation_id":"d","kind":"highlight","geometry":{"content":"d2"}},
    {"t":"slide_annotation","annotation_id":"","kind":"highlight","geometry":{"content":"x"}},
    {"t":"slide_annotation","annotation_id":3,"kind":"highlight","geometry":{"content":"x"}},
    {"t":"slide_annotation","kind":"highlight","geometry":{"content":"x"}},
    {"annotation_id":"e","kind":"highlight","geometry":{"content":"x"}},
    "not an object"
  ])"));
  // For "a", an update replaces the content only: its kind "text" and page 9 are ignored, so
  // highlight and page 2 stay. The later content 5 is no string and the style update has no
  // content, so "new" survives both. "d", created twice, gives one entry with the second content.
  // The unknown id "ghost", the empty, numeric and missing ids, and the event without "t" give
  // none.
  const std::vector<ResolvedAnno> expected = {
      {"highlight", "doc_0", 2, 100, "new"},
      {"text", "", 0, 0, "again"},  // re-created: its first place, its second values
      {"highlight", "", 0, 0, "d2"},
  };
  // Comparing whole vectors checks the order and that nothing extra is live, as well as the
  // fields.
  EXPECT_EQ(live, expected);
}

// The update in between must not keep the annotation alive once its delete is folded in.
TEST(ResolveLiveAnnotations, CreatedUpdatedDeletedLeavesNothing) {
  EXPECT_TRUE(resolve_live_annotations(lines(R"([
    {"t":"slide_annotation","annotation_id":"a","kind":"text","geometry":{"content":"x"}},
    {"t":"slide_annotation_update","annotation_id":"a","geometry":{"content":"y"}},
    {"t":"slide_annotation_delete","annotation_id":"a"}
  ])"))
                  .empty());
}

}  // namespace
}  // namespace marrowby_lib::index
