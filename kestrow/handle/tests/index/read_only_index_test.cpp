// The index over the engine directory's strict, read-only form: a reader opens and searches, and
// the folder is left exactly as it was found; an empty folder stays empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "index/index_test_support.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/indexing/indexer/index_writer.h"

namespace kestrow::files::directory {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
  return names;
}

// An index written through the strict form reads back through the read-only form, which leaves
// the folder exactly as it found it.
TEST(ReadOnlyIndexFolder, AnIndexOpensReadOnlyAndIsLeftAsItWas) {
  // Temporary folders, removed with these handles.
  const auto tmp = MmapDirectory::create_from_tempdir();
  ASSERT_TRUE(tmp);
  const fs::path folder = tmp->root();
  const auto open = [&](FolderAccess access) {
    auto dir = MmapDirectory::open_strict(folder, access);
    EXPECT_TRUE(dir) << dir.error().debug_string();
    return std::move(*dir);
  };
  const documents::schema::Schema schema = segment::index::testing::lecture_schema();
  const documents::schema::Field title = *schema.get_field("title");
  {
    auto dir = open(FolderAccess::ReadWrite);
    auto created = handle::index::IndexBuilder().schema(schema).create(dir.box_clone());
    ASSERT_TRUE(created) << created.error().to_string();
    auto writer = created->writer(1, 15'000'000);
    ASSERT_TRUE(writer) << writer.error().to_string();
    for (const char* text : {"entropy of a gas", "free energy"}) {
      documents::schema::KestrowDocument doc;
      doc.add_text(title, text);
      ASSERT_TRUE(writer->add_document(std::move(doc)));
    }
    ASSERT_TRUE(writer->commit());
    std::move(*writer).wait_merging_threads();
  }
  // A folder that only a builder ever wrote has no meta lock file yet.
  fs::remove(folder / ".kestrow-meta.lock");
  const auto before = entries_in(folder);
  auto dir = open(FolderAccess::ReadOnly);
  auto opened = handle::index::Index::open(dir.box_clone());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto reader =
      opened->reader_builder().refresh_policy(handle::reader::SearcherRefresh::Manual).try_into();
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(*reader->searcher().total_num_docs(), 2u);
  EXPECT_EQ(entries_in(folder), before);

  // An empty folder holds no index, and the read-only form does not make one.
  const auto empty_tmp = MmapDirectory::create_from_tempdir();
  ASSERT_TRUE(empty_tmp);
  const fs::path empty = empty_tmp->root();
  auto none = MmapDirectory::open_strict(empty, FolderAccess::ReadOnly);
  ASSERT_TRUE(none);
  EXPECT_FALSE(handle::index::Index::open(none->box_clone()));
  EXPECT_FALSE(handle::index::IndexBuilder().schema(schema).create(none->box_clone()));
  EXPECT_TRUE(entries_in(empty).empty());
}

}  // namespace
}  // namespace kestrow::files::directory
