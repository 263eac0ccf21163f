// The engine's own files below .index/kestrow: a link or a special file in the place of any of
// them makes the index one that cannot answer, at once and without reading anything outside the
// library, for the desktop program's search and rebuild and for the assistant server's read-only
// search; and the read-only search creates nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/kept_index.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using marrowby_lib::testing::snapshot;

std::string search_answer(KeptIndexes& kept, IndexAccess access) {
  auto hits = search_hybrid(kept, engine_query_runner(), "entropy", std::nullopt, std::nullopt,
                            std::nullopt, access);
  if (!hits) return "error: " + hits.error();
  return "hits " + std::to_string(hits->size());
}

std::string rebuild_answer() {
  auto status = build_search_index(engine_writer_factory(), [](const BuildProgress&) {});
  if (!status) return "error: " + status.error();
  return "built " + std::to_string(status->total_chunks);
}

class EngineFiles : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    const auto folder = session("Physics");
    event(folder, R"({"t":"transcript","text":"entropy never decreases","timestamp_ms":4000})");
    auto built = rebuild_answer();
    ASSERT_EQ(built, "built 1");
    saved_.emplace(engine());
  }
  fs::path engine() const { return root() / ".index" / "kestrow"; }
  void expect_every_planted_entry_answered(bool after_kept_searches);
  // One file of the engine folder whose name ends in `ending`.
  std::string file_ending(const std::string& ending) const {
    for (const auto& e : fs::directory_iterator(engine())) {
      const std::string name = e.path().filename().native();
      if (name.ends_with(ending)) return name;
    }
    ADD_FAILURE() << "no " << ending << " file in the engine folder";
    return ending;
  }

  std::optional<marrowby_lib::testing::FolderCopy> saved_;
  marrowby_lib::testing::TempDir outside_;
};

// Each engine file moved out of the library in turn, the entry put in its place, and the three
// calls made in a child process, which starts with whatever this process keeps open: with
// `after_kept_searches`, the indexes that both searches kept from the folder as it was just before.
void EngineFiles::expect_every_planted_entry_answered(bool after_kept_searches) {
  const std::vector<std::string> places = {"meta.json",          ".managed.json",
                                           file_ending(".idx"),  file_ending(".store"),
                                           ".kestrow-meta.lock", ".kestrow-writer.lock"};
  marrowby_lib::testing::for_each_planted_file(
      *saved_, places, outside_.path(), [&](const auto& entry, const auto& place) {
        const std::string refusal = entry.is_link ? kestrow::files::directory::kLinkNotFollowedText
                                                  : kestrow::files::directory::kNotRegularFileText;
        if (after_kept_searches) {
          const fs::path at = engine() / place, moved = outside_.path() / place;
          fs::remove(at);
          fs::rename(moved, at);
          ASSERT_EQ(search_answer(caches_.indexes, IndexAccess::MayCreate), "hits 1");
          ASSERT_EQ(search_answer(caches_.indexes, IndexAccess::ReadOnly), "hits 1");
          fs::rename(at, moved);
          ASSERT_TRUE(entry.plant(at, moved));
        }
        const auto outside_before = snapshot(outside_.path());
        auto answers = marrowby_lib::testing::run_in_child([this] {
          std::string out = search_answer(caches_.indexes, IndexAccess::MayCreate) + "\n";
          out += search_answer(caches_.indexes, IndexAccess::ReadOnly) + "\n";
          out += rebuild_answer() + "\n";
          return out;
        });
        ASSERT_TRUE(answers) << "a call waited on the planted entry";
        std::istringstream lines(*answers);
        std::string window, assistant, rebuild;
        std::getline(lines, window);
        std::getline(lines, assistant);
        std::getline(lines, rebuild);

        if (place == ".kestrow-writer.lock") {
          // Searches never take the writer's lock; only the rebuild meets the entry.
          EXPECT_EQ(window, "hits 1");
          EXPECT_EQ(assistant, "hits 1");
          EXPECT_TRUE(rebuild.starts_with("error: The search index is damaged")) << rebuild;
          EXPECT_NE(rebuild.find("(writer: "), std::string::npos) << rebuild;
        } else {
          EXPECT_TRUE(window.starts_with("error: ")) << window;
          EXPECT_NE(window.find(refusal), std::string::npos) << window;
          EXPECT_NE(window.find(place), std::string::npos) << "the message names the file";
          EXPECT_EQ(assistant, window) << "the server's search meets the same refusal";
        }
        // The rebuild answers too: it either replaces the entry with a fresh file or says why not.
        EXPECT_TRUE(rebuild == "built 1" || rebuild.find(refusal) != std::string::npos) << rebuild;
        EXPECT_EQ(snapshot(outside_.path()), outside_before) << "nothing outside changed";
      });
}

TEST_F(EngineFiles, ALinkOrSpecialFileAtAnyEngineFileGetsAnAnswerAtOnce) {
  expect_every_planted_entry_answered(/*after_kept_searches=*/false);
}

TEST_F(EngineFiles, IndexesKeptOpenByEarlierSearchesMeetThePlantedEntryToo) {
  expect_every_planted_entry_answered(/*after_kept_searches=*/true);
  caches_.indexes.release();
}

TEST_F(EngineFiles, TheReadOnlySearchLeavesAnEmptyEngineFolderEmpty) {
  fs::remove_all(engine());
  fs::create_directory(engine());
  auto read_only = search_hybrid(caches_.indexes, engine_query_runner(), "entropy", std::nullopt,
                                 std::nullopt, std::nullopt, IndexAccess::ReadOnly);
  ASSERT_FALSE(read_only.has_value());
  EXPECT_TRUE(fs::is_empty(engine())) << "nothing was created";

  // The desktop program's search still makes the empty index there, and finds nothing in it.
  auto window = search_hybrid(caches_.indexes, engine_query_runner(), "entropy", std::nullopt,
                              std::nullopt, std::nullopt, IndexAccess::MayCreate);
  ASSERT_TRUE(window.has_value()) << window.error();
  EXPECT_TRUE(window->empty());
  EXPECT_TRUE(fs::exists(engine() / "meta.json"));
}

TEST_F(EngineFiles, TheReadOnlySearchReadsABuiltIndexAndWritesNothing) {
  // A folder that only a build ever wrote may lack the meta lock; the read-only search must not
  // make it.
  fs::remove(engine() / ".kestrow-meta.lock");
  const auto before = snapshot(engine());
  EXPECT_EQ(search_answer(caches_.indexes, IndexAccess::ReadOnly), "hits 1");
  EXPECT_EQ(snapshot(engine()), before);
  // The next one answers from the index the first kept, and makes sure it is still current.
  EXPECT_EQ(search_answer(caches_.indexes, IndexAccess::ReadOnly), "hits 1");
  EXPECT_EQ(snapshot(engine()), before);
  auto opened = open_existing_index();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const uint8_t bytes[] = {'{', '}'};
  EXPECT_FALSE(opened->index.directory().atomic_write("meta.json", bytes).has_value())
      << "the read-only index refuses writes";
  EXPECT_EQ(snapshot(engine()), before);
}

}  // namespace
}  // namespace marrowby_lib::index
