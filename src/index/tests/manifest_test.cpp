// The manifest's written form and reading it back.
#include "index/manifest.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace marrowby_lib::index {
namespace {

// Pins the exact text to_pretty_json gives, checks that parse_manifest turns it back into an equal
// Manifest, and fixes which JSON texts are refused and with what message. This filled manifest
// goes through the pretty form, the round trip and write_manifest, while a default one covers the
// null and empty forms. The parsing tests use hand-written JSON instead, so they can leave keys
// out, repeat them or give values of the wrong size or type.
Manifest sample() {
  Manifest m;
  m.last_built_at = "2025-03-03 09:05:07";
  // The keys are inserted against their sorted order, b before A and doc_1 before doc_0, so the
  // expected text shows that the order comes from the maps and not from insertion.
  m.sessions["b-session"] = SessionEntry{"Physics", 1'700'000'000, {{"doc_1", 9}, {"doc_0", 8}}, 5};
  m.sessions["A-session"] = SessionEntry{"Algebra", std::nullopt, {}, 0};
  m.total_chunks = 5;
  m.transcript_chunks = 3;
  m.slide_chunks = 1;
  m.annotation_chunks = 1;
  return m;
}

TEST(Manifest, PrettyFormInFieldOrderWithSortedMaps) {
  // The whole text is compared, so the two-space indent, an empty map as {} on one line and the
  // lack of a final line feed are all fixed. sample() sets neither version field.
  EXPECT_EQ(to_pretty_json(sample()), R"({
  "schema_version": 2,
  "last_built_at": "2025-03-03 09:05:07",
  "sessions": {
    "A-session": {
      "course": "Algebra",
      "events_mtime": null,
      "docs_mtime": {},
      "chunk_count": 0
    },
    "b-session": {
      "course": "Physics",
      "events_mtime": 1700000000,
      "docs_mtime": {
        "doc_0": 8,
        "doc_1": 9
      },
      "chunk_count": 5
    }
  },
  "total_chunks": 5,
  "transcript_chunks": 3,
  "slide_chunks": 1,
  "annotation_chunks": 1,
  "content_version": 4
})");
  Manifest empty;
  EXPECT_EQ(to_pretty_json(empty), R"({
  "schema_version": 2,
  "last_built_at": null,
  "sessions": {},
  "total_chunks": 0,
  "transcript_chunks": 0,
  "slide_chunks": 0,
  "annotation_chunks": 0,
  "content_version": 4
})");
}

TEST(Manifest, ReadsBackWhatItWrites) {
  EXPECT_EQ(parse_manifest(to_pretty_json(sample())).value(), sample());
  EXPECT_EQ(parse_manifest(to_pretty_json(Manifest{})).value(), Manifest{});
}

TEST(Manifest, OneWithoutTheContentVersionIsOutOfDate) {
  // Left without its closing brace so that each case can append a key. It also has no
  // last_built_at, so that key may be absent too.
  const std::string before = R"({"schema_version":2,"sessions":{},"total_chunks":0,)"
                             R"("transcript_chunks":0,"slide_chunks":0,"annotation_chunks":0)";
  // An empty version means the text must be refused, as -1 is for an unsigned field.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {before + "}", 0},  // written before the key existed
      {before + R"(,"content_version":0})", 0},
      {before + R"(,"content_version":1})", 1},
      {before + R"(,"content_version":7})", 7},  // a later version's
      {before + R"(,"content_version":-1})", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    auto m = parse_manifest(text);
    ASSERT_EQ(m.has_value(), version.has_value()) << text;
    if (!m) continue;
    EXPECT_EQ(m->content_version, *version) << text;
    EXPECT_EQ(m->out_of_date(), *version < kContentVersion) << text;
  }
  EXPECT_FALSE(Manifest{}.out_of_date()) << "what a rebuild writes now";
}

TEST(Manifest, MapKeysGivenTwiceKeepTheLastValue) {
  // "d" is given as 1 and then -2, and the later value stays, which also shows that a negative
  // time is accepted.
  auto m = parse_manifest(R"({"schema_version":2,"sessions":{"s":{"course":"A","docs_mtime":
    {"d":1,"d":-2},"chunk_count":1,"events_mtime":null}},"total_chunks":1,"transcript_chunks":1,
    "slide_chunks":0,"last_built_at":null})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->sessions.at("s").docs_mtime, (std::map<std::string, int64_t>{{"d", -2}}));
  EXPECT_EQ(m->sessions.at("s").events_mtime, std::nullopt);
}

TEST(Manifest, TypesMustFit) {
  // 4294967296 is 2^32 and 9223372036854775808 is 2^63, each one past the largest value its type
  // holds. Only the start of the message is compared, so more may follow it.
  const char* cases[][2] = {
      {R"({"schema_version":4294967296,"sessions":{},"total_chunks":0,"transcript_chunks":0,"slide_chunks":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":2,"sessions":[],"total_chunks":0,"transcript_chunks":0,"slide_chunks":0})",
       "invalid type: sequence, expected a map"},
      {R"({"schema_version":2,"sessions":{"s":{"course":"A","docs_mtime":{"d":9223372036854775808},"chunk_count":0}},"total_chunks":0,"transcript_chunks":0,"slide_chunks":0})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", "invalid type: sequence, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    auto m = parse_manifest(c[0]);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().starts_with(c[1])) << m.error();
  }
}

TEST(Manifest, WriteReplacesTheFileWhole) {
  marrowby_lib::testing::TempDir dir;
  const auto path = dir.path() / "manifest.json";
  // The old content is longer than the new text, so a write that only covered the start would
  // leave a tail of x.
  marrowby_lib::testing::write_file(path, std::string(10'000, 'x'));
  ASSERT_TRUE(write_manifest(path, sample()).has_value());
  EXPECT_EQ(marrowby_lib::testing::read_file(path), to_pretty_json(sample()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"manifest.json"}) << "no temporary file left behind";

  // A missing parent folder is an error for the caller; it is not created.
  EXPECT_FALSE(write_manifest(dir.path() / "missing" / "manifest.json", sample()).has_value());
}

}  // namespace
}  // namespace marrowby_lib::index
