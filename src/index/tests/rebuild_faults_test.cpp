// Fault sweeps over the rebuild of the lecture index: the engine's writer reaches the engine
// folder through a directory that fails its Nth write, sync or rename, or runs out of space. A
// library is indexed once, changed, and rebuilt under each fault in turn. Every rebuild ends in a
// clean error or in success (where the engine may ignore the fault: garbage collection), and then:
//   - the index holds exactly the chunks of the last rebuild that succeeded, and the manifest is
//     that rebuild's;
//   - the engine folder holds no file that its meta.json does not use (a failed rebuild removes
//     what it wrote);
//   - a later rebuild succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "index/engine/engine_seams.h"
#include "index/engine/lecture_schema.h"
#include "index/engine/rebuild.h"
#include "index/index_paths.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/search/core/searcher.h"
#include "kestrow_common/logging.h"
#include "library_fixture.h"
#include "support/faulty_directory.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using kestrow::testing::FaultKind;
using kestrow::testing::FaultPlan;
using kestrow::testing::names_os_error;
using kestrow::testing::unused_index_files;

std::unique_ptr<kestrow::files::directory::Directory> engine_directory() {
  auto folder = engine_dir();
  EXPECT_TRUE(folder.has_value());
  auto dir = kestrow::files::directory::MmapDirectory::open(*folder);
  EXPECT_TRUE(dir.has_value());
  return std::make_unique<kestrow::files::directory::MmapDirectory>(std::move(*dir));
}

// The engine's writer, on the same folder reached through `plan`; by default with one indexing
// thread, so that the fault points come in the same order in every run.
WriterFactory faulty_writer_factory(std::shared_ptr<FaultPlan> plan, bool one_thread = true) {
  return [plan, one_thread](const OpenedIndex& opened,
                            WriterBudget budget) -> kestrow::Result<std::unique_ptr<ChunkWriter>> {
    auto index = kestrow::handle::index::Index::open(
        std::make_unique<kestrow::testing::FaultyDirectory>(engine_directory(), plan));
    if (!index) return std::unexpected(std::move(index.error()));
    index->set_tokenizers(lecture_tokenizers());  // as every opening of the index does
    if (one_thread) budget = WriterBudget{1, kWriterMemoryBudget};
    return engine_writer_factory()(OpenedIndex{std::move(*index), opened.fields}, budget);
  };
}

// The texts of every chunk the index holds, opened anew, sorted.
std::vector<std::string> indexed_texts() {
  std::vector<std::string> out;
  auto index = kestrow::handle::index::Index::open(engine_directory());
  EXPECT_TRUE(index) << "the index no longer opens: " << index.error().to_string();
  if (!index) return out;
  auto reader = index->reader_builder()
                    .refresh_policy(kestrow::handle::reader::SearcherRefresh::Manual)
                    .try_into();
  EXPECT_TRUE(reader) << reader.error().to_string();
  if (!reader) return out;
  const kestrow::search::core::Searcher searcher = reader->searcher();
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    for (uint32_t doc : searcher.segment_readers()[ord].doc_ids_alive()) {
      auto stored = searcher.doc(kestrow::DocAddress{ord, doc});
      EXPECT_TRUE(stored) << stored.error().to_string();
      const kestrow::documents::schema::OwnedValue* text =
          stored ? stored->get_first(IndexFields{}.text) : 0;
      if (text && text->as_str()) out.push_back(*text->as_str());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fault says what it is in a student's words first: a full disk, or a disk that failed.
void expect_said(const std::string& error, int os_error, IndexWork work) {
  const IndexTrouble trouble =
      os_error == ENOSPC ? IndexTrouble::disk_full : IndexTrouble::disk_error;
  EXPECT_TRUE(error.starts_with(trouble_words(trouble, work) + " (")) << error;
}

class RebuildFaults : public testing::LibraryFixture {
 protected:
  // The sweeps run hundreds of commits: their info lines would bury what matters.
  void SetUp() override { kestrow_common::logging::set_level(spdlog::level::warn); }
  void TearDown() override { kestrow_common::logging::set_level(spdlog::level::info); }

  // A library indexed once; then changed, so that a rebuild that succeeds is told apart from one
  // that failed.
  void prepare() {
    const fs::path physics =
        session("Physics", {{{"Entropy and the second law"}, {"Heat engines"}}});
    for (int i = 0; i < 6; ++i) {
      event(physics, ("{\"t\":\"transcript\",\"text\":\"first lecture line " + std::to_string(i) +
                      "\",\"timestamp_ms\":" + std::to_string(1000 * i) + "}")
                         .c_str());
    }
    auto built = build_search_index(engine_writer_factory(), {});
    ASSERT_TRUE(built.has_value()) << built.error();
    before_ = indexed_texts();
    manifest_before_ = marrowby_lib::testing::read_file(*manifest_path());
    ASSERT_EQ(before_.size(), 8u);

    const fs::path biology = session("Biology", {{{"Cells and membranes"}}});
    event(biology, R"({"t":"transcript","text":"proteins fold","timestamp_ms":500})");
    event(
        physics,
        R"({"t":"slide_annotation","annotation_id":"n1","kind":"text","geometry":{"content":"ask about entropy"}})");
  }

  // One rebuild under the plan as armed; checks what it leaves. Returns whether it failed.
  bool rebuild_under(const std::shared_ptr<FaultPlan>& plan, int os_error,
                     const std::string& what) {
    SCOPED_TRACE(what);
    auto built = build_search_index(faulty_writer_factory(plan), {});
    const bool fired = plan->fired();
    plan->clear();
    const std::vector<std::string> texts = indexed_texts();
    if (!built) {
      EXPECT_TRUE(fired) << "failed with no fault injected: " << built.error();
      EXPECT_TRUE(names_os_error(built.error(), os_error)) << built.error();
      expect_said(built.error(), os_error, IndexWork::build);
      EXPECT_EQ(texts, before_) << built.error();
      EXPECT_EQ(marrowby_lib::testing::read_file(*manifest_path()), manifest_before_);
    } else {
      EXPECT_EQ(texts.size(), before_.size() + 3);
      EXPECT_NE(marrowby_lib::testing::read_file(*manifest_path()), manifest_before_);
    }
    EXPECT_EQ(unused_index_files(*engine_dir()), std::set<std::string>{})
        << (built ? "succeeded" : "failed: " + built.error());
    return !built;
  }

  // Puts the index and manifest back as the first rebuild left them.
  void restore() {
    auto built = build_search_index(faulty_writer_factory(std::make_shared<FaultPlan>()), {});
    ASSERT_TRUE(built.has_value()) << built.error();
    after_ = indexed_texts();
    ASSERT_EQ(after_.size(), before_.size() + 3);
    // The later rebuild succeeds; for the next run the index goes back to its first contents.
    auto folder = *engine_dir();
    fs::remove_all(folder);
    fs::copy(saved_.path() / "kestrow", folder, fs::copy_options::recursive);
    fs::copy_file(saved_.path() / "manifest.json", *manifest_path(),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(saved_.path() / "sources.json", sources_path(),
                  fs::copy_options::overwrite_existing);
  }

  void save() {
    fs::copy(*engine_dir(), saved_.path() / "kestrow", fs::copy_options::recursive);
    fs::copy_file(*manifest_path(), saved_.path() / "manifest.json");
    fs::copy_file(sources_path(), saved_.path() / "sources.json");
  }

  static fs::path sources_path() { return *index_root_dir() / "sources.json"; }

  // One update under the plan as armed: a failed one leaves the index as it was, says which
  // sessions it left pending, and the next update (as at the next start) takes them in; one that
  // succeeds holds the changes. Either way the engine folder holds only what meta.json uses.
  // Returns whether it failed.
  bool update_under(const std::shared_ptr<FaultPlan>& plan, int os_error, const std::string& what) {
    SCOPED_TRACE(what);
    auto updated = update_search_index(faulty_writer_factory(plan), {});
    const bool fired = plan->fired();
    plan->clear();
    EXPECT_EQ(unused_index_files(*engine_dir()), std::set<std::string>{})
        << (updated ? "succeeded" : "failed: " + updated.error());
    if (!updated) {
      EXPECT_TRUE(fired) << "failed with no fault injected: " << updated.error();
      EXPECT_TRUE(names_os_error(updated.error(), os_error)) << updated.error();
      expect_said(updated.error(), os_error, IndexWork::update);
      EXPECT_EQ(indexed_texts(), before_) << updated.error();
      EXPECT_EQ(marrowby_lib::testing::read_file(*manifest_path()), manifest_before_);
      EXPECT_NE(marrowby_lib::testing::read_file(sources_path()).find("pending\": [\n"),
                std::string::npos)
          << "the sessions it began on are written down";
      auto next = update_search_index(faulty_writer_factory(plan), {});
      EXPECT_TRUE(next) << next.error();
    }
    EXPECT_EQ(indexed_texts().size(), before_.size() + 3);
    EXPECT_NE(marrowby_lib::testing::read_file(*manifest_path()), manifest_before_);
    return !updated;
  }

  std::vector<std::string> before_;
  std::vector<std::string> after_;
  std::string manifest_before_;
  marrowby_lib::testing::TempDir saved_;
};

TEST_F(RebuildFaults, EveryWriteSyncAndRenameFailingOnce) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  save();
  auto plan = std::make_shared<FaultPlan>();
  for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Rename}) {
    plan->fail_nth(kind, 0);  // counts only
    ASSERT_FALSE(rebuild_under(plan, 0, "counting"));
    const uint64_t points = plan->points(kind);
    ASSERT_NO_FATAL_FAILURE(restore());
    ASSERT_GT(points, 0u);
    size_t failures = 0;
    for (uint64_t n = 1; n <= points + 1; ++n) {
      plan->fail_nth(kind, n);
      failures += rebuild_under(plan, EIO,
                                std::string(kestrow::testing::fault_kind_name(kind)) + " " +
                                    std::to_string(n) + " of " + std::to_string(points));
      ASSERT_NO_FATAL_FAILURE(restore());
      if (HasFailure()) return;
    }
    EXPECT_GT(failures, 0u) << kestrow::testing::fault_kind_name(kind);
  }
}

TEST_F(RebuildFaults, TheDiskFillingUpAtEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  save();
  auto plan = std::make_shared<FaultPlan>();
  plan->fail_nth(FaultKind::Write, 0);  // counts only
  ASSERT_FALSE(rebuild_under(plan, 0, "counting"));
  const std::vector<uint64_t> starts = plan->write_starts();
  ASSERT_NO_FATAL_FAILURE(restore());
  ASSERT_FALSE(starts.empty());
  std::vector<uint64_t> budgets{0};
  for (size_t i = 0; i + 1 < starts.size(); ++i) budgets.push_back((starts[i] + starts[i + 1]) / 2);
  size_t failures = 0;
  for (uint64_t budget : budgets) {
    plan->fill_disk_after(budget);
    failures += rebuild_under(plan, ENOSPC, "disk full after " + std::to_string(budget) + " bytes");
    ASSERT_NO_FATAL_FAILURE(restore());
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 0u);
}

// Each failed rebuild used to leave the files it had written (with three indexing threads, 18
// files) until the next rebuild that succeeded.
TEST_F(RebuildFaults, FailedRebuildsLeaveTheEngineFolderAsItWas) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(*engine_dir()))
    files.insert(entry.path().filename().string());
  auto plan = std::make_shared<FaultPlan>();
  for (int i = 0; i < 5; ++i) {
    plan->fill_disk_after(2000);  // the segment files are written, the commit fails
    auto built = build_search_index(faulty_writer_factory(plan, /*one_thread=*/false), {});
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(names_os_error(built.error(), ENOSPC)) << built.error();
    expect_said(built.error(), ENOSPC, IndexWork::build);
    std::set<std::string> now;
    for (const auto& entry : fs::directory_iterator(*engine_dir()))
      now.insert(entry.path().filename().string());
    EXPECT_EQ(now, files) << "after " << i + 1 << " failed rebuilds";
  }
  plan->clear();
  EXPECT_EQ(indexed_texts(), before_);
}

}  // namespace
}  // namespace marrowby_lib::index

namespace marrowby_lib::index {
namespace {

class UpdateFaults : public RebuildFaults {};

TEST_F(UpdateFaults, EveryWriteSyncAndRenameFailingOnce) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  save();
  auto plan = std::make_shared<FaultPlan>();
  for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Rename}) {
    plan->fail_nth(kind, 0);  // counts only
    ASSERT_FALSE(update_under(plan, 0, "counting"));
    const uint64_t points = plan->points(kind);
    ASSERT_NO_FATAL_FAILURE(restore());
    ASSERT_GT(points, 0u);
    size_t failures = 0;
    for (uint64_t n = 1; n <= points + 1; ++n) {
      plan->fail_nth(kind, n);
      failures += update_under(plan, EIO,
                               std::string(kestrow::testing::fault_kind_name(kind)) + " " +
                                   std::to_string(n) + " of " + std::to_string(points));
      ASSERT_NO_FATAL_FAILURE(restore());
      if (HasFailure()) return;
    }
    EXPECT_GT(failures, 0u) << kestrow::testing::fault_kind_name(kind);
  }
}

TEST_F(UpdateFaults, TheDiskFillingUpAtEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  save();
  auto plan = std::make_shared<FaultPlan>();
  plan->fail_nth(FaultKind::Write, 0);  // counts only
  ASSERT_FALSE(update_under(plan, 0, "counting"));
  const std::vector<uint64_t> starts = plan->write_starts();
  ASSERT_NO_FATAL_FAILURE(restore());
  ASSERT_FALSE(starts.empty());
  std::vector<uint64_t> budgets{0};
  for (size_t i = 0; i + 1 < starts.size(); ++i) budgets.push_back((starts[i] + starts[i + 1]) / 2);
  size_t failures = 0;
  for (uint64_t budget : budgets) {
    plan->fill_disk_after(budget);
    failures += update_under(plan, ENOSPC, "disk full after " + std::to_string(budget) + " bytes");
    ASSERT_NO_FATAL_FAILURE(restore());
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace marrowby_lib::index
