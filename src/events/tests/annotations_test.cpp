/*
 * Runs the annotation fold over small hand-built logs and checks which annotations are left, in
 * what order and with which values. The logs are plain JSON vectors, so no file or session folder
 * is involved. One test follows the ordinary life of an annotation, the other mixes in lines the
 * fold has to pass over.
 */
#include "events/annotations.h"

#include <gtest/gtest.h>

namespace {

using marrowby_lib::events::fold_annotations;
using nlohmann::json;

// Builds a complete creating line; "rects" stands for a member the fold carries along without
// reading it.
json create(const std::string& id, const std::string& text, const std::string& color = "#ff0") {
  return {{"t", "slide_annotation"},
          {"timestamp_ms", 10},
          {"annotation_id", id},
          {"kind", "highlight"},
          {"document_id", "doc-1"},
          {"slide_page", 3},
          {"geometry", {{"content", text}, {"rects", json::array({1, 2})}}},
          {"style", {{"color", color}}}};
}

TEST(FoldAnnotations, CreateUpdateDelete) {
  const std::vector<json> log = {
      create("a", "first words"),
      create("b", "second words"),
      {{"t", "slide_annotation_update"},
       {"annotation_id", "a"},
       {"geometry", {{"content", "new text"}}}},
      {{"t", "slide_annotation_delete"}, {"annotation_id", "a"}},
      {{"t", "slide_annotation_update"}, {"annotation_id", "b"}, {"style", {{"color", "#00f"}}}},
  };
  const auto set = fold_annotations(log);
  // Two annotations are created; "a" is updated and then deleted, which leaves only "b" at index
  // 0.
  ASSERT_EQ(set.size(), 1u);
  const auto& b = set[0];
  EXPECT_EQ(b.annotation_id, "b");
  EXPECT_EQ(b.content, "second words");  // a colour-only update keeps the text
  EXPECT_EQ(b.color, "#00f");
  EXPECT_EQ(b.kind, "highlight");
  EXPECT_EQ(b.document_id, "doc-1");
  EXPECT_EQ(b.slide_page, 3u);
  EXPECT_EQ(b.timestamp_ms, 10u);
  EXPECT_EQ(b.event["style"]["color"], "#00f");
  EXPECT_EQ(b.event["geometry"]["rects"], json::array({1, 2}));  // the page's own members survive
}

TEST(FoldAnnotations, IgnoresWhatItCannotPlace) {
  const std::vector<json> log = {
      {{"t", "slide_annotation_update"},
       {"annotation_id", "ghost"},
       {"geometry", {{"content", "x"}}}},
      {{"t", "slide_annotation_delete"}, {"annotation_id", "ghost"}},
      create("", "no id"),
      json(7),
      json::array({1}),
      create("a", "old", "#111"),
      // Non-text members leave the old values.
      {{"t", "slide_annotation_update"},
       {"annotation_id", "a"},
       {"geometry", {{"content", 5}}},
       {"style", "red"}},
      create("c", "third"),
      create("a", "replaced", "#222"),  // a repeat replaces the one of that id, in its place
      {{"t", "slide_annotation_delete"}, {"annotation_id", "c"}},
      create("c", "back again"),  // created again after its deletion
  };
  const auto set = fold_annotations(log);
  // The empty id, the "ghost" lines, the number and the array add nothing. Of the rest, "a" is
  // left in its replaced form and "c" in its second creation.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].annotation_id, "a");
  EXPECT_EQ(set[0].content, "replaced");
  EXPECT_EQ(set[0].color, "#222");
  EXPECT_EQ(set[1].annotation_id, "c");
  EXPECT_EQ(set[1].content, "back again");
}

}  // namespace
