/*
 * Checks the exact bytes of the lines the core writes, by passing each builder's result through
 * to_line. A renamed key, a changed number format or an extra member therefore fails a comparison.
 * Nothing is written to disk.
 */
#include "events/event_kinds.h"

#include <gtest/gtest.h>

#include "events/event_log.h"

namespace {

namespace events = marrowby_lib::events;
using events::TranscriptSource;

// The expected texts list the keys in byte order, not in the order the builders assign them:
// "channels" comes before "sample_rate" although it is set later.
TEST(EventKinds, CoreLinesCarryTheirFixedKeys) {
  EXPECT_EQ(events::to_line(events::recording_start_event(48000, 2, "F32")),
            R"({"channels":2,"sample_format":"F32","sample_rate":48000,"t":"recording_start",)"
            R"("timestamp_ms":0})");
  EXPECT_EQ(events::to_line(events::recording_resume_event(1500)),
            R"({"t":"recording_resume","timestamp_ms":1500})");
  EXPECT_EQ(events::to_line(events::recording_pause_event(7)),
            R"({"t":"recording_pause","timestamp_ms":7})");
  EXPECT_EQ(events::to_line(events::recording_stop_event(62000)),
            R"({"t":"recording_stop","timestamp_ms":62000})");
  // The ideographic space U+3000 and the line feed are trimmed as well as plain spaces, while the
  // space inside "Hello there" stays.
  EXPECT_EQ(
      events::to_line(
          *events::transcript_event(0, 4200, "\u3000 Hello there \n", TranscriptSource::whisper)),
      R"({"end_ms":4200,"source":"whisper","t":"transcript","text":"Hello there","timestamp_ms":0})");
  EXPECT_EQ(
      events::to_line(*events::transcript_event(5, 6, "x", TranscriptSource::deepgram_proxy)),
      R"({"end_ms":6,"source":"deepgram_proxy","t":"transcript","text":"x","timestamp_ms":5})");
  // A tab and a no-break space leave nothing after trimming, so there is no event.
  EXPECT_EQ(events::transcript_event(0, 1, " \t\u00a0", TranscriptSource::whisper), std::nullopt);
  // A line placed in its take, by the transcription that wrote it.
  EXPECT_EQ(
      events::to_line(*events::transcript_event(1000, 2500, "Hi", TranscriptSource::whisper,
                                                events::TranscriptStamp{.take = 2, .run = 3})),
      R"({"end_ms":2500,"run":3,"source":"whisper","t":"transcript","take":2,"text":"Hi",)"
      R"("timestamp_ms":1000})");

  EXPECT_EQ(events::to_line(events::audio_import_event("/music/Lecture 3.m4a", 90000,
                                                       std::string("audio_20250304_090000.wav"))),
            R"({"archived_previous":"audio_20250304_090000.wav","duration_ms":90000,)"
            R"("source":"Lecture 3.m4a","t":"audio_import","timestamp_ms":0})");
  // The path "/" has no file name, so "source" is an empty text, and the absent archive name is
  // written as null.
  EXPECT_EQ(events::to_line(events::audio_import_event("/", 0, std::nullopt)),
            R"({"archived_previous":null,"duration_ms":0,"source":"","t":"audio_import",)"
            R"("timestamp_ms":0})");
}

}  // namespace
