// The rebuild's walk over a lecture whose takes were transcribed again: one chunk per line of the
// last transcription of each take, an earlier take's lines among them.
#include <gtest/gtest.h>

#include "common/open_below.h"
#include "index/engine/library_walk.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

using testing::KeepingSink;
using testing::LibraryFixture;
using enum ChunkSource;

class TranscriptRunsWalk : public LibraryFixture {};

TEST_F(TranscriptRunsWalk, ASecondTranscriptionOfATakeIsIndexedInsteadOfTheFirst) {
  const auto lecture = session("Physics");
  const std::string s = lecture.filename();
  event(lecture, R"({"t":"recording_start","timestamp_ms":0})");
  event(lecture, R"({"t":"transcript","text":"first take, before runs","timestamp_ms":100})");
  event(lecture, R"({"t":"recording_start","timestamp_ms":0})");
  event(lecture, R"({"t":"transcript","text":"second take","timestamp_ms":200,"take":2,"run":1})");
  event(lecture, R"({"t":"transcript","text":"first take","timestamp_ms":100,"take":1,"run":2})");
  event(lecture, R"({"t":"transcript","text":"second take","timestamp_ms":200,"take":2,"run":3})");

  KeepingSink sink;
  auto base = marrowby_lib::common::open_base_folder(root());
  ASSERT_TRUE(base.has_value());
  auto result = walk_library(base->get(), sink, [](const BuildProgress&) {});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(sink.chunks,
            (std::vector<Chunk>{{Transcript, "Physics", s, "", 0, 100, "first take"},
                                {Transcript, "Physics", s, "", 0, 200, "second take"}}));
}

}  // namespace
}  // namespace marrowby_lib::index
