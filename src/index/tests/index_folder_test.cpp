// The index folder: schema, opening or creating the engine index, folder listing, modification
// times, status from the manifest and deletion.
#include "index/engine/index_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "index/engine/engine_seams.h"
#include "index/engine/open_index.h"
#include "index/engine/search.h"
#include "index/index_paths.h"
#include "index/library_fs.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "testing/fixtures.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::ScopedEnv;
using marrowby_lib::testing::TempHome;
using marrowby_lib::testing::write_file;

// Exercises the index's storage on real files in temporary folders, from the schema and the engine
// index to the manifest. The path functions take no argument and find the library through HOME, so
// a TempHome has to be alive before they are called. Status comes from manifest.json alone, which
// is why the status tests write a manifest with no engine index beside it. Failures come back as
// text and are compared word for word, so rewording an error means changing the test too.
TEST(LectureSchema, SevenFieldsInOrder) {
  // One row for each field; the row's position is the field id it must have.
  struct Expected {
    const char* name;
    kestrow::documents::schema::Type type;
    bool indexed;
    const char* tokenizer;  // text fields only
    kestrow::documents::schema::IndexRecordOption record;
  };
  using kestrow::documents::schema::IndexRecordOption;
  using kestrow::documents::schema::Type;
  // The four identifiers share one setting, the two numbers are stored without being indexed, and
  // only the lecture text records frequencies and positions.
  const Expected expected[] = {
      {"course", Type::Str, true, "raw", IndexRecordOption::Basic},
      {"session_id", Type::Str, true, "raw", IndexRecordOption::Basic},
      {"source", Type::Str, true, "raw", IndexRecordOption::Basic},
      {"doc_id", Type::Str, true, "raw", IndexRecordOption::Basic},
      {"page", Type::U64, false, nullptr, {}},
      {"timestamp_ms", Type::U64, false, nullptr, {}},
      {"text", Type::Str, true, kLecturePipeline, IndexRecordOption::WithFreqsAndPositions},
  };
  const auto schema = lecture_schema();
  ASSERT_EQ(schema.num_fields(), 7u);
  // Built without looking at any schema, so its handles agree with lecture_schema() only as long
  // as both keep the same order.
  const IndexFields fields;
  // Listed in the same order as the rows above, so that one index serves both arrays in the loop.
  const kestrow::documents::schema::Field handles[] = {
      fields.course, fields.session_id,   fields.source, fields.doc_id,
      fields.page,   fields.timestamp_ms, fields.text};
  for (uint32_t id = 0; id < 7; ++id) {
    SCOPED_TRACE(expected[id].name);
    // A field added in the middle moves the ids after it: one put before page would make text 7
    // instead of 6, and handles left as they were would point at the wrong fields.
    EXPECT_EQ(handles[id].field_id(), id);
    const auto& entry = schema.get_field_entry(kestrow::documents::schema::Field(id));
    EXPECT_EQ(entry.name(), expected[id].name);
    EXPECT_EQ(entry.field_type().value_type(), expected[id].type);
    EXPECT_EQ(entry.is_indexed(), expected[id].indexed);
    // Field norms go with indexing, so the same column serves both checks: present on the text
    // fields, absent on page and timestamp_ms.
    EXPECT_EQ(entry.has_fieldnorms(), expected[id].indexed);
    EXPECT_TRUE(entry.is_stored());
    EXPECT_FALSE(entry.is_fast());
    // A null tokenizer marks a numeric row, which has numeric options to check in place of text
    // indexing.
    if (expected[id].tokenizer != nullptr) {
      const auto* indexing = entry.field_type().text_indexing();
      // Has to stop the test here, as the next lines read through the pointer.
      ASSERT_NE(indexing, nullptr);
      EXPECT_EQ(indexing->tokenizer, expected[id].tokenizer);
      EXPECT_EQ(indexing->record, expected[id].record);
    } else {
      EXPECT_FALSE(entry.field_type().numeric_options()->coerce);
    }
  }
}

TEST(IndexPaths, BelowTheLibraryRootOrNoHome) {
  TempHome home;
  EXPECT_EQ(index_root_dir().value(), home.library_root() / ".index");
  EXPECT_EQ(engine_dir().value(), home.library_root() / ".index" / "kestrow");
  EXPECT_EQ(manifest_path().value(), home.library_root() / ".index" / "manifest.json");

  // No HOME and a user whose account has no home folder cannot be arranged here; an empty HOME
  // falls back to the account record, so it still gives a path.
  ScopedEnv empty("HOME", "");
  // Only the presence of a path is checked, because the account's home folder differs from one
  // machine to the next.
  EXPECT_TRUE(index_root_dir().has_value());
}

TEST(OpenOrCreateIndex, CreatesFoldersAndAnEmptyIndexThenReopensIt) {
  TempHome home;
  auto first = open_or_create_index();
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path engine = home.library_root() / ".index" / "kestrow";
  EXPECT_TRUE(fs::is_directory(engine));
  EXPECT_TRUE(fs::exists(engine / "meta.json"));
  EXPECT_EQ(first->index.schema(), lecture_schema());
  EXPECT_TRUE(first->index.searchable_segment_metas().value().empty());
  // The bytes are kept so that the second call can be shown to have left the file alone.
  const std::string meta = read_file(engine / "meta.json");

  // The first result is still held here, so this also shows that an open index does not keep a
  // second one from being opened.
  auto again = open_or_create_index();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_file(engine / "meta.json"), meta) << "an existing index is opened, not recreated";
}

// An index with a different schema is opened as it stands, neither refused nor rebuilt, so success
// does not mean that the layout is the lecture one.
TEST(OpenOrCreateIndex, KeepsAnIndexOfAnotherLayout) {
  TempHome home;
  const fs::path engine = home.library_root() / ".index" / "kestrow";
  fs::create_directories(engine);
  auto builder = kestrow::documents::schema::Schema::builder();
  builder.add_text_field("title", kestrow::documents::schema::TextOptions{});
  const auto other = std::move(builder).build();
  auto dir = kestrow::files::directory::MmapDirectory::open(engine);
  // The directory is read through the result below, so a failed open has to end the test here.
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(kestrow::handle::index::IndexBuilder()
                  .schema(other)
                  .create(std::make_unique<kestrow::files::directory::MmapDirectory>(*dir))
                  .has_value());

  auto opened = open_or_create_index();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->index.schema(), other);
  // The opened schema has one field, with id 0, yet the text handle is still 6: the handles come
  // from the fixed layout and not from the index found, so they do not fit this one.
  EXPECT_EQ(opened->fields.text.field_id(), 6u);
}

TEST(OpenOrCreateIndex, Failures) {
  {
    // Each block has a home of its own, so the second failure starts without the files of the
    // first.
    TempHome home;
    const fs::path engine = home.library_root() / ".index" / "kestrow";
    write_file(engine / "meta.json", "{ not json");
    // The text is that of the create step: the damaged file does not open as an index, and
    // creating one refuses a folder that already holds a meta.json.
    EXPECT_EQ(open_or_create_index().error(), "create index: Index already exists")
        << "a damaged meta.json is neither opened nor overwritten";
    EXPECT_EQ(read_file(engine / "meta.json"), "{ not json");
  }
  {
    TempHome home;
    write_file(home.library_root() / ".index", "a file where the index root belongs");
    // Error 20 is ENOTDIR on Linux: .index is a plain file, so no engine folder can be made below
    // it. The system's text comes through without a prefix.
    EXPECT_EQ(open_or_create_index().error(), "Not a directory (os error 20)");
  }
}

// A link at the index root or at the engine folder is never followed: the index behind it is not
// searched, and nothing is created or changed there.
TEST(OpenOrCreateIndex, LinkedIndexFoldersAreNeitherReadNorWritten) {
  struct Case {
    const char* what;
    fs::path link;  // below the library root
  } cases[] = {{"linked index root", ".index"}, {"linked engine folder", ".index/kestrow"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // New for each case, so that no index kept from the case before can answer the search.
    KeptIndexes kept;
    marrowby_lib::testing::TempDir outside;
    // A real index outside the library, which the search would otherwise open.
    const fs::path outside_engine = outside.path() / "kestrow";
    fs::create_directory(outside_engine);
    auto dir = kestrow::files::directory::MmapDirectory::open(outside_engine);
    ASSERT_TRUE(dir.has_value());
    ASSERT_TRUE(kestrow::handle::index::IndexBuilder()
                    .schema(lecture_schema())
                    .create(std::make_unique<kestrow::files::directory::MmapDirectory>(*dir))
                    .has_value());
    const fs::path link = home.library_root() / c.link;
    // For ".index" this makes the library root; for ".index/kestrow" it makes a real .index, so
    // that only the last part of the path is a link.
    fs::create_directories(link.parent_path());
    // Both targets make .index/kestrow lead to the same outside index: the first link points at
    // the folder that holds kestrow, the second at kestrow itself.
    fs::create_directory_symlink(c.link == ".index" ? outside.path() : outside_engine, link);
    const std::string meta = read_file(outside_engine / "meta.json");
    std::vector<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) before.push_back(e);

    // A plain existence check would follow the link and say yes, since a real index lies behind
    // it.
    EXPECT_FALSE(engine_folder_exists());
    // The search treats a linked folder as an index not built, while opening for writing names the
    // link that stopped it.
    auto searched = search_hybrid(kept, engine_query_runner(), "word", std::nullopt, std::nullopt,
                                  std::nullopt);
    ASSERT_FALSE(searched.has_value());
    EXPECT_EQ(searched.error(), kIndexNotBuiltText);
    auto opened = open_or_create_index();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), link.string() + ": symbolic link not followed");

    std::vector<fs::path> after;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) after.push_back(e);
    // The list of entries shows files added or removed, such as a lock file; the comparison of
    // meta.json shows a rewrite in place, which the list would miss.
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(outside_engine / "meta.json"), meta);
  }
}

TEST(ListSubdirs, RealUtf8VisibleFoldersSortedByBytes) {
  marrowby_lib::testing::TempDir dir;
  const fs::path d = dir.path();
  // The byte FF cannot occur in UTF-8, so "b\xFFz" has to be left out, as .hidden is for its
  // leading dot.
  for (const char* name : {"beta", "Alpha", "alpha", "Zed", ".hidden", "b\xFFz", "_under"}) {
    fs::create_directories(d / name);
  }
  write_file(d / "file.txt", "x");
  fs::create_directory_symlink(d / "beta", d / "link-to-beta");
  // Byte order puts capitals (41 to 5A in hex) before the underscore (5F) and that before small
  // letters (from 61), so Zed comes before _under and alpha. The plain file and the link are
  // missing from the list.
  EXPECT_EQ(list_subdirs(d).value(),
            (std::vector<std::string>{"Alpha", "Zed", "_under", "alpha", "beta"}));

  // A missing folder is an empty list and not an error, whereas a path that is a file does fail.
  EXPECT_EQ(list_subdirs(d / "missing").value(), std::vector<std::string>{});
  EXPECT_EQ(list_subdirs(d / "file.txt").error(), "Not a directory (os error 20)");
  EXPECT_EQ(list_subdirs(d / "link-to-beta").value(), std::vector<std::string>{})
      << "the folder itself is looked up through a link";
}

TEST(FileMtimeSecs, WholeSecondsSinceTheEpochOrNothing) {
  marrowby_lib::testing::TempDir dir;
  const fs::path f = dir.path() / "f";
  write_file(f, "x");
  const auto set_time = [&](time_t sec, long nsec) {
    // utimensat takes the access time first and the modification time second; both are set alike.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    // An ASSERT inside a lambda returns from the lambda only, so the test would go on after a
    // failure here.
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  // 12.9 seconds must read as 12: the fraction is dropped, not rounded.
  set_time(12, 900'000'000);
  EXPECT_EQ(file_mtime_secs(f), 12);
  set_time(1'700'000'000, 0);
  EXPECT_EQ(file_mtime_secs(f), 1'700'000'000);
  // Ten seconds before the epoch gives nothing, the same answer as a missing file, so callers
  // cannot tell the two apart.
  set_time(-10, 0);
  EXPECT_EQ(file_mtime_secs(f), std::nullopt);
  EXPECT_EQ(file_mtime_secs(dir.path() / "missing"), std::nullopt);
}

// Gives each test a home of its own and the kept indexes that deletion takes. Members are
// destroyed in reverse order, so kept_ goes while the home is still there.
class StatusAndDelete : public ::testing::Test {
 protected:
  // Put together from the home and not taken from index_root_dir(), so the tests do not lean on
  // the function that finds the path.
  fs::path index_root() const { return home_.library_root() / ".index"; }
  // Replaces the whole manifest, so a test can call it repeatedly and read the status after each.
  void manifest(const std::string& text) const { write_file(index_root() / "manifest.json", text); }

  TempHome home_;
  KeptIndexes kept_;
};

TEST_F(StatusAndDelete, NothingBuiltNothingToDelete) {
  EXPECT_EQ(search_index_status().value(), IndexStatus{});
  // Pins the order of the keys as well as the values, and that a missing build time is written as
  // null and not left out.
  EXPECT_EQ(to_json(IndexStatus{}).dump(),
            R"({"built":false,"schema_version":0,"total_chunks":0,"transcript_chunks":0,)"
            R"("slide_chunks":0,"annotation_chunks":0,"sessions_indexed":0,"last_built_at":null,)"
            R"("out_of_date":false})");
  // Deleting succeeds with nothing there, so a caller need not check for an index first.
  EXPECT_TRUE(delete_search_index(kept_).has_value());
  EXPECT_FALSE(fs::exists(home_.library_root())) << "deleting creates nothing";
}

TEST_F(StatusAndDelete, StatusReadsTheManifest) {
  // Unknown keys, at the top ("written_by") and in an entry ("later"), must not stop the reading,
  // nor must an entry without events_mtime, as s2 is.
  manifest(R"({
  "schema_version": 2,
  "last_built_at": "2025-03-03 09:05:07",
  "sessions": {
    "s1": {"course": "Physics", "events_mtime": 5, "docs_mtime": {}, "chunk_count": 3},
    "s2": {"course": "Algebra", "docs_mtime": {"doc_0": 7}, "chunk_count": 1, "later": true}
  },
  "total_chunks": 4,
  "transcript_chunks": 2,
  "slide_chunks": 1,
  "annotation_chunks": 1,
  "written_by": "a later version"
})");
  // Written by a version before the content version: built, and out of date.
  const IndexStatus status = search_index_status().value();
  // The sessions count, 2, is the number of entries under "sessions"; the manifest has no such
  // total. The chunk counts are taken from its own totals, 4, 2, 1 and 1.
  EXPECT_EQ(status, (IndexStatus{true, 2, 4, 2, 1, 1, 2, "2025-03-03 09:05:07", true}));
  EXPECT_EQ(to_json(status).dump(),
            R"({"built":true,"schema_version":2,"total_chunks":4,"transcript_chunks":2,)"
            R"("slide_chunks":1,"annotation_chunks":1,"sessions_indexed":2,)"
            R"("last_built_at":"2025-03-03 09:05:07","out_of_date":true})");

  // Left open after the last colon so that each check below can add a version and the closing
  // brace.
  const std::string current = R"({"schema_version":2,"sessions":{},"total_chunks":0,)"
                              R"("transcript_chunks":0,"slide_chunks":0,"content_version":)";
  manifest(current + "1}");
  EXPECT_TRUE(search_index_status().value().out_of_date) << "built before words were folded";
  manifest(current + "2}");
  EXPECT_TRUE(search_index_status().value().out_of_date) << "built before long words kept a place";
  // Uses the constant, so this check and the next still hold when the content version is raised.
  manifest(current + std::to_string(kContentVersion) + "}");
  EXPECT_FALSE(search_index_status().value().out_of_date);
  // Out of date means lower than the current version, not merely different from it.
  manifest(current + std::to_string(kContentVersion + 1) + "}");
  EXPECT_FALSE(search_index_status().value().out_of_date) << "a later version's is not older";
}

TEST_F(StatusAndDelete, ManifestReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // status as compact JSON, or the error text
  };
  const std::string counts = R"("total_chunks":1,"transcript_chunks":1,"slide_chunks":0)";
  // Columns count from 1 and mark where the reader noticed the trouble. A missing field is noticed
  // at the closing brace of its object, 73 for the manifest and 66 for the entry; a repeated key
  // at its closing quote, 36; the count -1 at its last digit, 51; trailing text at the x, 92.
  // Changing a row's text moves its column. The two rows that succeed carry no content version, so
  // they read as out of date.
  const Case cases[] = {
      {"annotation_chunks missing reads as 0",
       R"({"schema_version":2,"sessions":{},)" + counts + "}",
       R"({"built":true,"schema_version":2,"total_chunks":1,"transcript_chunks":1,"slide_chunks":0,"annotation_chunks":0,"sessions_indexed":0,"last_built_at":null,"out_of_date":true})"},
      {"same session name twice keeps one entry",
       R"({"schema_version":2,"sessions":{"s":{"course":"A","docs_mtime":{},"chunk_count":1},"s":{"course":"B","docs_mtime":{},"chunk_count":2}},)" +
           counts + "}",
       R"({"built":true,"schema_version":2,"total_chunks":1,"transcript_chunks":1,"slide_chunks":0,"annotation_chunks":0,"sessions_indexed":1,"last_built_at":null,"out_of_date":true})"},
      {"slide_chunks missing",
       R"({"schema_version":2,"sessions":{},"total_chunks":1,"transcript_chunks":1})",
       "missing field `slide_chunks` at line 1 column 73"},
      {"repeated top-level key",
       R"({"schema_version":2,"schema_version":2,"sessions":{},)" + counts + "}",
       "duplicate field `schema_version` at line 1 column 36"},
      {"negative count",
       R"({"schema_version":2,"sessions":{},"total_chunks":-1,"transcript_chunks":1,"slide_chunks":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {"entry without chunk_count",
       R"({"schema_version":2,"sessions":{"s":{"course":"A","docs_mtime":{}}},)" + counts + "}",
       "missing field `chunk_count` at line 1 column 66"},
      {"trailing text", R"({"schema_version":2,"sessions":{},)" + counts + "} x",
       "trailing characters at line 1 column 92"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manifest(c.text);
    auto status = search_index_status();
    // Folds success and failure into one string, so a row expecting an error fails plainly if the
    // manifest is accepted, and the other way round.
    EXPECT_EQ(status ? to_json(*status).dump() : status.error(), c.expected);
    EXPECT_EQ(read_file(index_root() / "manifest.json"), c.text) << "never touched";
  }
}

TEST_F(StatusAndDelete, ManifestBehindALinkCountsAsMissing) {
  marrowby_lib::testing::TempDir elsewhere;
  write_file(
      elsewhere.path() / "manifest.json",
      R"({"schema_version":2,"sessions":{},"total_chunks":0,"transcript_chunks":0,"slide_chunks":0})");
  // The index root is a real folder here, so the manifest itself is the only link on the way.
  fs::create_directories(index_root());
  fs::create_symlink(elsewhere.path() / "manifest.json", index_root() / "manifest.json");
  // The file behind the link is a complete manifest that would read as built, so the empty status
  // shows it was not used.
  EXPECT_EQ(search_index_status().value(), IndexStatus{});
}

TEST_F(StatusAndDelete, DeleteRemovesEverythingBelowTheIndexRootOnly) {
  // An empty object lacks required fields such as slide_chunks, so deletion has to work without a
  // readable manifest.
  manifest("{}");
  // Files the index did not write go as well: the whole folder is removed, not a list of known
  // names.
  write_file(index_root() / "notes.txt", "unrelated");
  marrowby_lib::testing::TempDir outside;
  write_file(outside.path() / "keep.txt", "outside the library");
  fs::create_directory_symlink(outside.path(), index_root() / "link");
  write_file(home_.library_root() / "Physics" / "s1" / "session.json", "{}");

  ASSERT_TRUE(delete_search_index(kept_).has_value());
  EXPECT_FALSE(fs::exists(index_root()));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt")) << "a link inside is removed, not followed";
  EXPECT_TRUE(fs::exists(home_.library_root() / "Physics" / "s1" / "session.json"));
  // With the manifest gone the status is back to that of a library with no index built.
  EXPECT_EQ(search_index_status().value(), IndexStatus{});
}

}  // namespace
}  // namespace marrowby_lib::index
