/*
 * Pins the exact bytes, messages and positions that reading and writing a session record must
 * produce, along with its timestamps, its identifiers and the holder of the active session. Text
 * goes in through read_session_meta and comes back through to_pretty_bytes or to_compact_bytes, so
 * a change in key order or spacing fails here. Instants are printed in the process time zone, so a
 * test that prints one holds a ScopedTimeZone while it does. Expected error columns are computed
 * from the input by at_end_of, not counted by hand.
 */
#include "session/session_meta.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "state/session_state.h"
#include "session/uuid.h"
#include "testing/fixtures.h"

namespace {

using marrowby_lib::common::Instant;
using marrowby_lib::session::read_session_meta;
using marrowby_lib::session::SessionMeta;

constexpr const char* kMinimal = R"({
  "session_id": "Physics_2025-03-03_090507",
  "course": "Physics",
  "date": "2025-03-03",
  "created_at": "2025-03-03T09:05:07+01:00",
  "audio_file": "audio.wav"
})";

TEST(SessionMeta, MinimalRecordIsWrittenWithAllKeys) {
  marrowby_lib::testing::ScopedTimeZone tz("Europe/Paris");
  auto m = read_session_meta(kMinimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->documents.empty());
  EXPECT_EQ(m->uuid, "");
  EXPECT_EQ(m->name, "");
  // The three keys absent from the input are still written, as an empty list and two empty
  // strings.
  EXPECT_EQ(to_pretty_bytes(*m),
            "{\n"
            "  \"session_id\": \"Physics_2025-03-03_090507\",\n"
            "  \"course\": \"Physics\",\n"
            "  \"date\": \"2025-03-03\",\n"
            "  \"created_at\": \"2025-03-03T09:05:07+01:00\",\n"
            "  \"audio_file\": \"audio.wav\",\n"
            "  \"documents\": [],\n"
            "  \"uuid\": \"\",\n"
            "  \"name\": \"\"\n"
            "}");
}

TEST(SessionMeta, DocumentsRoundTripAndUnknownKeysDrop) {
  marrowby_lib::testing::ScopedTimeZone tz("UTC");
  const std::string text = R"({"session_id":"s","course":"C","date":"2025-03-03",
    "created_at":"2025-03-03T08:05:07Z","audio_file":"audio.wav","extra":[1,2],
    "documents":[{"id":"doc_0","title":"Deck","original_filename":"Deck.pptx","pdf_filename":"Deck.pdf",
                  "kind":"pptx","viewable":true,"unknown":1},
                 {"id":"doc_1","title":"x","original_filename":"x","pdf_filename":"","kind":"unknown",
                  "viewable":false,"error":"file not found"}],
    "uuid":"u","name":"Week 3 – Intro"})";
  auto m = read_session_meta(text);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->documents.size(), 2u);
  // A document without an "error" key reads as nullopt, yet the compact form below writes the key
  // as null.
  EXPECT_EQ(m->documents[0].error, std::nullopt);
  EXPECT_EQ(m->documents[1].error, "file not found");
  EXPECT_EQ(to_compact_bytes(*m),
            R"({"session_id":"s","course":"C","date":"2025-03-03","created_at":"2025-03-03T08:05:07Z",)"
            R"("audio_file":"audio.wav","documents":[{"id":"doc_0","title":"Deck","original_filename":"Deck.pptx",)"
            R"("pdf_filename":"Deck.pdf","kind":"pptx","viewable":true,"error":null},{"id":"doc_1","title":"x",)"
            R"("original_filename":"x","pdf_filename":"","kind":"unknown","viewable":false,"error":"file not found"}],)"
            R"("uuid":"u","name":"Week 3 – Intro"})");
  // The pretty form holds "error": null for doc_0, so this also shows that an explicit null is
  // accepted there, unlike for name or uuid.
  auto again = read_session_meta(to_pretty_bytes(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

// " at line 1 column N" where N is the last byte of the last occurrence of `token` in `text`.
std::string at_end_of(const std::string& text, const std::string& token) {
  // rfind gives a zero-based start, so adding the token length gives the one-based column of its
  // last byte: in {"a"} the token } is found at 4, giving column 5. The token must occur in the
  // text, and the text must be a single line because the line number is fixed.
  return " at line 1 column " + std::to_string(text.rfind(token) + token.size());
}

TEST(SessionMeta, UnreadableRecords) {
  // Left without its closing brace so that each case can append a member and close the object
  // itself.
  const std::string head =
      R"({"session_id":"s","course":"C","date":"d","created_at":"2025-03-03T08:05:07Z","audio_file":"a")";
  // Leaves out kind and viewable, which each document case supplies or omits.
  const std::string doc = R"("id":"doc_0","title":"t","original_filename":"o","pdf_filename":"p")";
  const std::string variants = "expected one of `pdf`, `pptx`, `ppt`, `odp`, `key`, `unknown`";
  // A missing field is reported at the closing brace of its own object, so for `kind` the token
  // ends on the document's brace, not the record's. The key course stands twice in its case, and
  // rfind picks the second, which is the one refused.
  struct Case {
    std::string text;
    std::string message;
    std::string token;  // the error is positioned on the last byte of this text
  } cases[] = {
      {R"({"session_id":"s","course":"C","date":"d","audio_file":"a"})", "missing field `created_at`", "}"},
      {head + R"(,"name":null})", "invalid type: null, expected a string", "null"},
      {head + R"(,"uuid":null})", "invalid type: null, expected a string", "null"},
      {head + R"(,"course":"D"})", "duplicate field `course`", R"(,"course")"},
      {head + "} x", "trailing characters", "} x"},
      {head + R"(,"documents":[{)" + doc + R"(,"kind":"PDF","viewable":true}]})",
       "unknown variant `PDF`, " + variants, R"("PDF")"},
      {head + R"(,"documents":[{)" + doc + R"(,"kind":"docx","viewable":true}]})",
       "unknown variant `docx`, " + variants, R"("docx")"},
      {head + R"(,"documents":[{)" + doc + R"(,"kind":"pdf","viewable":"true"}]})",
       "invalid type: string \"true\", expected a boolean", R"("true")"},
      {head + R"(,"documents":[{)" + doc + R"(,"viewable":true}]})", "missing field `kind`", "true}"},
      {R"({"session_id":"s","course":"C","date":"d","created_at":"yesterday","audio_file":"a"})",
       "input contains invalid characters", R"("yesterday")"},
  };
  for (const auto& c : cases) {
    auto m = read_session_meta(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.message + at_end_of(c.text, c.token)) << c.text;
  }
}

Instant at(const char* text) { return marrowby_lib::common::parse_rfc3339(text).value(); }

// The fraction is printed in groups of three digits, as many as it needs: .5 becomes .500, a whole
// second prints none. The input offset is not kept: midnight at -04:00 is 04:00Z, printed as 06:00
// at +02:00.
TEST(CreatedAt, FractionsAndTimeZones) {
  marrowby_lib::testing::ScopedTimeZone paris("Europe/Paris");  // +01:00 in March
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-03T09:05:07+01:00", "2025-03-03T09:05:07+01:00"},
      {"2025-03-03T09:05:07.5+01:00", "2025-03-03T09:05:07.500+01:00"},
      {"2025-03-03T09:05:07.123456+01:00", "2025-03-03T09:05:07.123456+01:00"},
      {"2025-03-03T09:05:07.000000001+01:00", "2025-03-03T09:05:07.000000001+01:00"},
      {"2025-03-03T09:05:07.120+01:00", "2025-03-03T09:05:07.120+01:00"},
      {"2025-03-03T08:05:07Z", "2025-03-03T09:05:07+01:00"},
      {"2025-07-01T00:00:00-04:00", "2025-07-01T06:00:00+02:00"},  // summer time
  };
  for (const auto& c : cases)
    EXPECT_EQ(marrowby_lib::common::format_rfc3339_local(at(c.in)), c.out) << c.in;

  const Instant t = at("2025-03-03T09:05:07+01:00");
  {
    // The override lives in its own block so that it ends before the next zone is set.
    marrowby_lib::testing::ScopedTimeZone east("Europe/Helsinki");  // +02:00
    EXPECT_EQ(marrowby_lib::common::format_rfc3339_local(t), "2025-03-03T10:05:07+02:00");
  }
  {
    // At offset zero the suffix is Z, not +00:00.
    marrowby_lib::testing::ScopedTimeZone utc("UTC");
    EXPECT_EQ(marrowby_lib::common::format_rfc3339_local(t), "2025-03-03T08:05:07Z");
  }
  {
    marrowby_lib::testing::ScopedTimeZone india("Asia/Kolkata");
    EXPECT_EQ(marrowby_lib::common::format_rfc3339_local(t), "2025-03-03T13:35:07+05:30");
  }
  // In order: a day the month lacks, hour 24, no offset, an offset without its colon, and text
  // after the Z.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-03T24:00:00Z", "2025-03-03T09:05:07",
                          "2025-03-03T09:05:07+0100", "2025-03-03T09:05:07Zx"}) {
    EXPECT_FALSE(marrowby_lib::common::parse_rfc3339(bad)) << bad;
  }
}

TEST(Uuid, KnownAnswerAndShape) {
  // Fixed inputs must give this exact text, so a change in how they are mixed shows here. The
  // third group starts with the version digit 4, the fourth with b, one of the four digits the
  // variant allows.
  EXPECT_EQ(marrowby_lib::session::uuid_v4_from(1741000000123456789ull, 4242, 7),
            "1858afc1-4a94-484a-b6c6-43097b8900ad");
  // Same clock reading: the counter still separates the identifiers.
  marrowby_lib::common::FixedClock fixed(Instant(std::chrono::nanoseconds(1741000000123456789ll)));
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = marrowby_lib::session::generate_uuid_v4(fixed);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means that no identifier was repeated.
  EXPECT_EQ(seen.size(), 1000u);
  // Before the epoch the clock counts as zero.
  fixed.set(Instant(std::chrono::nanoseconds(-5)));
  EXPECT_TRUE(std::regex_match(marrowby_lib::session::generate_uuid_v4(fixed), shape));
}

TEST(SessionState, StartsEmpty) {
  marrowby_lib::state::SessionState s;
  EXPECT_FALSE(s.active());
  s.set_active("/x/y");
  EXPECT_EQ(s.active(), std::filesystem::path("/x/y"));
}

}  // namespace
