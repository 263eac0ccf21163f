// Creating, opening and testing for indexes; segments and their files; tokenizer managers.
#include "kestrow/handle/index/index.h"

#include <gtest/gtest.h>

#include "index/index_test_support.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow_common/logging.h"

namespace kestrow::handle::index {
using segment::index::IndexMeta;
using segment::index::IndexSettings;
using segment::index::IndexSortByField;
using segment::index::Order;
using segment::index::save_metas;
using segment::index::save_new_metas;
using segment::index::Segment;
using segment::index::SegmentFileKind;
using segment::index::SegmentMeta;
namespace {

using namespace kestrow::segment::index::testing;
using files::directory::MmapDirectory;
using files::directory::RamDirectory;

// Gives the index its own handle to the directory. The clone works on the same files, for the RAM
// directory too, so a test can look through its own handle at what the index wrote.
std::unique_ptr<files::directory::Directory> boxed(const files::directory::Directory& d) {
  return d.box_clone();
}

// Creates an index with the shared test schema in `dir`. The directory passed in stays with the
// caller, who can go on reading it or open a second index on it.
Index create(const files::directory::Directory& dir, IndexSettings settings = {}) {
  auto index = IndexBuilder().schema(lecture_schema()).settings(settings).create(boxed(dir));
  EXPECT_TRUE(index) << index.error().to_string();
  return std::move(*index);
}

// Puts raw bytes in place as a whole file, going round the index, so that a test can plant a
// damaged meta.json. The length comes from the view, so the bytes need not be valid text.
void write_file(const files::directory::Directory& dir, const char* name,
                std::string_view content) {
  ASSERT_TRUE(dir.atomic_write(
      name,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
}

TEST(IndexTest, CreateWritesMetaJsonAndRegistersIt) {
  auto dir = MmapDirectory::create_from_tempdir();
  ASSERT_FALSE(*Index::exists(*dir));
  Index index = create(*dir);
  EXPECT_TRUE(*Index::exists(*dir));
  const std::string meta = text_of(*dir->atomic_read("meta.json"));
  // The file is compared as a whole: the pretty JSON of a meta with no segments and default
  // settings, plus one final newline.
  EXPECT_EQ(meta, IndexMeta::with_schema(lecture_schema()).to_pretty_json() + "\n");
  // The list of managed files names meta.json but not itself.
  EXPECT_EQ(text_of(*dir->atomic_read(".managed.json")), "[\"meta.json\"]\n");
  EXPECT_EQ(index.schema(), lecture_schema());
  EXPECT_EQ(index.settings(), IndexSettings());
  EXPECT_TRUE(index.executor().is_single_thread());

  // Creating over an existing index must be refused, and the comparison at the end shows that the
  // refusal left the first meta.json as it was.
  auto again = IndexBuilder().schema(lecture_schema()).create(boxed(*dir));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), KestrowError::Kind::IndexAlreadyExists);
  EXPECT_EQ(again.error().to_string(), "Index already exists");
  EXPECT_EQ(text_of(*dir->atomic_read("meta.json")), meta);
}

TEST(IndexTest, SavingMetasSyncsTheFolderFirst) {
  RamDirectory dir;
  kestrow_common::logging::LogCapture log;
  ASSERT_TRUE(save_metas(IndexMeta::with_schema(lecture_schema()), dir));
  EXPECT_EQ(dir.sync_count(), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "save metas"), 1u);
  // A new index's meta.json is synced once more after it is written.
  RamDirectory fresh;
  ASSERT_TRUE(save_new_metas(lecture_schema(), IndexSettings(), fresh));
  EXPECT_EQ(fresh.sync_count(), 2u);
  // Both paths must write the same bytes: a new index with default settings is just the meta built
  // from the schema alone.
  EXPECT_EQ(text_of(*fresh.atomic_read("meta.json")), text_of(*dir.atomic_read("meta.json")));
}

// The schema has one field that can sort an index and one that cannot: "page" is a fast number
// field, "title" is text without the fast option. Each bad case breaks a different rule.
TEST(IndexTest, BuilderValidation) {
  documents::schema::SchemaBuilder b;
  b.add_text_field("title", documents::schema::TextOptions{});
  documents::schema::NumericOptions fast;
  fast.fast = true;
  b.add_field(documents::schema::FieldEntry::new_u64("page", fast));
  const documents::schema::Schema schema = std::move(b).build();
  auto sorted_by = [](const char* field) {
    IndexSettings s;
    s.sort_by_field = IndexSortByField{field, Order::Asc};
    return s;
  };
  struct Case {
    std::optional<documents::schema::Schema> schema;
    IndexSettings settings;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {std::nullopt, {}, "An invalid argument was passed: 'no schema passed'"},
      {schema, {}, ""},
      {schema, sorted_by("page"), ""},
      {schema, sorted_by("missing"),
       "An invalid argument was passed: 'Field to sort index missing not found in schema'"},
      {schema, sorted_by("title"),
       "An invalid argument was passed: 'Field title is no fast field. Field needs to be a single "
       "value fast field to be used to sort an index'"},
  };
  for (const Case& c : cases) {
    // Each case needs its own directory, because a second create in the same one would fail with
    // IndexAlreadyExists and hide the result under test.
    RamDirectory dir;
    IndexBuilder builder = IndexBuilder().settings(c.settings);
    // The schema is set only when the case has one, so the first case reaches `create` without
    // any.
    if (c.schema) builder = std::move(builder).schema(*c.schema);
    auto created = builder.create(boxed(dir));
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().to_string();
      // Opening the directory anew compares the settings that were stored, not those still held by
      // the builder.
      EXPECT_EQ(Index::open(boxed(dir))->settings(), c.settings);
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().to_string(), c.error);
      // Validation must come before the first write: a rejected create leaves no index behind.
      EXPECT_FALSE(*Index::exists(dir)) << "nothing written";
    }
  }
  // Asking the builder for its schema directly gives another kind of error than `create` does: a
  // missing argument, whose text is just the argument's name.
  auto missing = IndexBuilder().get_expect_schema();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KestrowError::Kind::IndexBuilderMissingArgument);
  EXPECT_EQ(missing.error().text(), "schema");
}

TEST(IndexTest, OpenReadsSchemaAndSettings) {
  auto dir = MmapDirectory::create_from_tempdir();
  IndexSettings settings;
  settings.docstore_compression = formats::store::Compressor::None;
  settings.docstore_blocksize = 1000;
  // The returned index is dropped at once, so everything checked below must come from the folder.
  create(*dir, settings);
  auto index = Index::open(boxed(*dir));
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->schema(), lecture_schema());
  EXPECT_EQ(index->settings(), settings);
  EXPECT_TRUE(index->searchable_segments()->empty());
}

TEST(IndexTest, OpenFailures) {
  {
    RamDirectory dir;
    auto index = Index::open(boxed(dir));
    ASSERT_FALSE(index);
    ASSERT_EQ(index.error().kind(), KestrowError::Kind::OpenReadError);
    EXPECT_TRUE(
        index.error().open_read_error()->is<files::directory::OpenReadError::FileDoesNotExist>());
    EXPECT_EQ(index.error().to_string(),
              "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'");
  }
  {
    RamDirectory dir;
    // The byte 0xff never occurs in UTF-8, so the file fails at decoding, before any JSON is
    // parsed. The escape ends at the brace, which is no hex digit.
    write_file(dir, "meta.json", "{\"segments\": \xff}");
    kestrow_common::logging::LogCapture log;
    auto index = Index::open(boxed(dir));
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().to_string(),
              "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not "
              "contain valid utf8 file..'");
    EXPECT_EQ(log.count(spdlog::level::err, "Meta data is not valid utf8."), 1u);
  }
  {
    RamDirectory dir;
    // The closing brace is missing. The text is 29 characters long, which is why the expected
    // error names column 29, the last character read.
    write_file(dir, "meta.json", "{\"segments\": [], \"schema\": []");
    auto index = Index::open(boxed(dir));
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().to_string(),
              "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
              "deserialized. Error(\"EOF while parsing an object\", line: 1, column: 29). Content: "
              "\"{\\\"segments\\\": [], \\\"schema\\\": []\".'");
  }
}

TEST(IndexTest, NewSegmentsAreTrackedAndOpenTheirFiles) {
  auto dir = MmapDirectory::create_from_tempdir();
  Index index = create(*dir);
  Segment a = index.new_segment();
  Segment b = Index(index).new_segment();  // a copy shares the inventory
  EXPECT_NE(a.id(), b.id());
  // The names follow from the segment's meta alone; at this point none of these files has been
  // written.
  EXPECT_EQ(a.meta().list_files().size(), 8u);
  std::vector<SegmentMeta> all = index.inventory().all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id(), a.id());
  EXPECT_EQ(all[1].id(), b.id());

  auto w = a.open_write(SegmentFileKind::Store);
  ASSERT_TRUE(w);
  // The length 4 leaves out the literal's terminating zero, so exactly "body" is stored.
  ASSERT_TRUE(w->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("body"), 4)));
  ASSERT_TRUE(w->terminate_ref());
  auto r = a.open_read(SegmentFileKind::Store);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->read_bytes()->to_vector()), "body");
  // Opening the file for writing through the segment also registered it as managed, beside
  // meta.json.
  EXPECT_TRUE(index.directory().list_managed_files().contains(
      a.meta().relative_path(SegmentFileKind::Store)));

  // The Idx file was never written, so reading it fails, while the Store file exists by now and
  // cannot be opened for writing a second time.
  auto missing = a.open_read(SegmentFileKind::Idx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KestrowError::Kind::OpenReadError);
  auto twice = a.open_write(SegmentFileKind::Store);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), KestrowError::Kind::OpenWriteError);

  // `with_max_doc` consumes the segment, so `b` must not be used after this line.
  Segment finished = std::move(b).with_max_doc(12);
  EXPECT_EQ(finished.meta().max_doc(), 12u);
}

TEST(IndexTest, SearchableSegmentsFollowMetaJson) {
  RamDirectory dir;
  Index index = create(dir);
  // These segments have document counts but no files. Listing searchable segments still works
  // below, because it builds them from meta.json without opening their files.
  SegmentMeta big = index.new_segment().with_max_doc(50).meta();
  SegmentMeta small = index.new_segment().with_max_doc(5).meta();
  IndexMeta meta = IndexMeta::with_schema(lecture_schema());
  meta.segments = {big, small};
  meta.opstamp = 3;
  // Saving the meta is what makes the segments searchable; creating them only put them in the
  // inventory. The list then keeps the order of the file, here 50 documents before 5.
  ASSERT_TRUE(save_metas(meta, index.directory()));
  auto segments = index.searchable_segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].id(), big.id());
  EXPECT_EQ((*segments)[0].meta().max_doc(), 50u);
  EXPECT_EQ((*segments)[1].id(), small.id());
  EXPECT_FALSE((*segments)[0].meta().include_temp_doc_store());
  EXPECT_EQ(index.load_metas()->opstamp, 3u);
}

TEST(IndexTest, TokenizerManagersAreReplacedPerHandle) {
  RamDirectory dir;
  Index index = create(dir);
  // Unlike the inventory, which copies share, the tokenizer manager belongs to each handle:
  // replacing it on `index` must not reach this earlier copy.
  Index before = index;
  documents::tokenizer::TokenizerManager custom =
      documents::tokenizer::TokenizerManager::with_defaults();
  // Registers the stock "raw" tokenizer under a new name, so finding "lecture" tells the custom
  // manager from the default one.
  custom.register_tokenizer("lecture", *custom.get("raw"));
  index.set_tokenizers(custom);
  EXPECT_TRUE(index.tokenizers().get("lecture"));
  EXPECT_FALSE(before.tokenizers().get("lecture"));
  // Fast fields have a manager of their own, which `set_tokenizers` leaves alone.
  EXPECT_FALSE(index.fast_field_tokenizers().get("lecture"));
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) {
    EXPECT_TRUE(before.tokenizers().get(name)) << name;
    EXPECT_TRUE(before.fast_field_tokenizers().get(name)) << name;
  }
  // The builder's managers reach the created index.
  RamDirectory other;
  auto built = IndexBuilder().schema(lecture_schema()).tokenizers(custom).create(boxed(other));
  EXPECT_TRUE(built->tokenizers().get("lecture"));
}

}  // namespace
}  // namespace kestrow::handle::index
