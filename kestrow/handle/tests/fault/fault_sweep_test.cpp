// Fault sweeps over the index writer's commits and merges. Each operation first runs once to count
// its fault points (every write, sync and rename that reaches the folder, and every write for a
// full disk); then it runs once per point on a fresh index, with that point failing. Every run must
// end in a clean error or in success (a fault where the engine may ignore one: garbage collection),
// never in a crash, a hang or an assertion failure of a thread, and afterwards:
//   - the folder, opened anew, holds exactly the documents of the last commit that succeeded, and
//     every one of them is found by search;
//   - a later writer commits again, and after its commit no file lies in the folder that its meta
//     does not use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/core/searcher.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow_common/logging.h"
#include "support/faulty_directory.h"
#include "support/segment_writing.h"

namespace kestrow::testing {
namespace {

namespace fs = std::filesystem;
using indexing::indexer::IndexWriter;

constexpr size_t kBudget = 15'000'000;
// The later writer's documents.
constexpr uint64_t kLaterFirst = 1000;
constexpr uint64_t kLaterCount = 5;

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

std::vector<uint64_t> joined(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

class TempFolder {
 public:
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "kestrow-fault-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::unique_ptr<files::directory::Directory> plain_directory(const fs::path& folder) {
  auto dir = files::directory::MmapDirectory::open(folder);
  EXPECT_TRUE(dir.has_value());
  return std::make_unique<files::directory::MmapDirectory>(std::move(*dir));
}

// One index folder whose writes go through a fault plan.
struct Folder {
  Folder() {
    auto created =
        handle::index::IndexBuilder()
            .schema(fields.schema)
            .create(std::make_unique<FaultyDirectory>(plain_directory(folder.path()), plan));
    EXPECT_TRUE(created) << created.error().to_string();
    index.emplace(std::move(*created));
  }

  Result<IndexWriter> writer() const { return index->writer(1, kBudget); }

  // Adds the documents numbered `pages` (each with the word "lecture" in its body).
  void add(const IndexWriter& writer, const std::vector<uint64_t>& pages) const {
    for (uint64_t page : pages) {
      documents::schema::KestrowDocument d = text_doc(
          fields.body, "lecture " + std::to_string(page) + " on entropy, heat engines and the " +
                           "second law, with a worked example of a reversible cycle");
      d.add_u64(fields.page, page);
      auto added = writer.add_document(std::move(d));
      ASSERT_TRUE(added) << added.error().to_string();
    }
  }

  TempFolder folder;
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  TestSchema fields = test_schema();
  std::optional<handle::index::Index> index;
};

// What another program finds when it opens the folder: the page numbers of the alive documents
// (sorted), checked against a search for a word every document holds, and the segment count.
struct OnDisk {
  std::vector<uint64_t> pages;
  size_t segments = 0;
};

OnDisk on_disk(const Folder& f) {
  OnDisk out;
  auto index = handle::index::Index::open(plain_directory(f.folder.path()));
  EXPECT_TRUE(index) << "the index no longer opens: " << index.error().to_string();
  if (!index) return out;
  auto reader =
      index->reader_builder().refresh_policy(handle::reader::SearcherRefresh::Manual).try_into();
  EXPECT_TRUE(reader) << reader.error().to_string();
  if (!reader) return out;
  const search::core::Searcher searcher = reader->searcher();
  out.segments = searcher.segment_readers().size();
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    for (uint32_t doc : searcher.segment_readers()[ord].doc_ids_alive()) {
      auto stored = searcher.doc(DocAddress{ord, doc});
      EXPECT_TRUE(stored) << stored.error().to_string();
      if (!stored) continue;
      const documents::schema::OwnedValue* page = stored->get_first(f.fields.page);
      if (page && page->as_u64()) out.pages.push_back(*page->as_u64());
    }
  }
  std::sort(out.pages.begin(), out.pages.end());
  const search::query::TermQuery lecture(
      documents::schema::Term::from_field_text(f.fields.body, "lecture"),
      documents::schema::IndexRecordOption::WithFreqs);
  auto hits = searcher.search(lecture, search::collector::TopDocs::with_limit(100000));
  EXPECT_TRUE(hits) << hits.error().to_string();
  if (hits) {
    EXPECT_EQ(hits->size(), out.pages.size()) << "search and store disagree";
  }
  return out;
}

// An operation under test: `prepare` brings a fresh folder to its committed starting point with
// the writer that `run` then uses under the fault.
struct Operation {
  const char* name;
  friend void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }
  std::function<void(const Folder&, IndexWriter&)> prepare;
  std::function<Result<void>(const Folder&, IndexWriter&)> run;
  std::vector<uint64_t> pages_before;
  std::vector<uint64_t> pages_after;
  size_t segments_before;
  size_t segments_after;
};

Result<void> commit(IndexWriter& writer) {
  auto stamp = writer.commit();
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  return {};
}

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  ops.push_back(Operation{
      .name = "commit of added documents",
      .prepare = [](const Folder& f, IndexWriter& w) { f.add(w, range(0, 10)); },
      .run =
          [](const Folder& f, IndexWriter& w) {
            f.add(w, range(10, 40));
            return commit(w);
          },
      .pages_before = range(0, 10),
      .pages_after = range(0, 40),
      .segments_before = 1,
      .segments_after = 2,
  });
  ops.push_back(Operation{
      .name = "merge of three committed segments",
      .prepare =
          [](const Folder& f, IndexWriter& w) {
            // Two commits here, the third by the sweep's preparation commit.
            f.add(w, range(0, 10));
            ASSERT_TRUE(w.commit());
            f.add(w, range(10, 20));
            ASSERT_TRUE(w.commit());
            f.add(w, range(20, 30));
          },
      .run = [](const Folder& f, IndexWriter& w) -> Result<void> {
        auto metas = f.index->searchable_segment_metas();
        if (!metas) return std::unexpected(std::move(metas.error()));
        std::vector<segment::index::SegmentId> ids;
        for (const auto& meta : *metas) ids.push_back(meta.id());
        auto merged = std::move(w.merge(std::move(ids))).wait();
        if (!merged) return std::unexpected(std::move(merged.error()));
        return {};
      },
      .pages_before = range(0, 30),
      .pages_after = range(0, 30),
      .segments_before = 3,
      .segments_after = 1,
  });
  return ops;
}

// The fault of one run, and how its error must read.
struct Fault {
  std::function<void(FaultPlan&)> arm;
  std::string description;
  int os_error;  // the error number that the error must name
};

// Brings a fresh folder to the operation's starting point, runs it under `fault`, and checks what
// is left. Returns whether the operation failed.
bool run_under(const Operation& op, const Fault* fault, uint64_t* points = nullptr,
               std::vector<uint64_t>* write_starts = nullptr,
               FaultKind counted = FaultKind::Write) {
  SCOPED_TRACE(std::string(op.name) + (fault ? ", " + fault->description : ", no fault"));
  Folder f;
  std::optional<Result<void>> outcome;
  {
    auto writer = f.writer();
    EXPECT_TRUE(writer) << writer.error().to_string();
    if (!writer) return false;
    op.prepare(f, *writer);
    auto prepared = writer->commit();
    EXPECT_TRUE(prepared) << prepared.error().to_string();
    if (!prepared) return false;
    if (fault) {
      fault->arm(*f.plan);
    } else {
      f.plan->fail_nth(FaultKind::Write, 0);  // counts only
    }
    outcome = op.run(f, *writer);
    std::move(*writer).wait_merging_threads();
  }
  if (points) *points = f.plan->points(counted);
  if (write_starts) *write_starts = f.plan->write_starts();
  const bool fired = f.plan->fired();
  f.plan->clear();

  const bool failed = !outcome->has_value();
  if (failed) {
    const std::string text = outcome->error().to_string();
    EXPECT_TRUE(fired) << "failed with no fault injected: " << text;
    if (fault) {
      EXPECT_TRUE(names_os_error(text, fault->os_error)) << text;
    }
    EXPECT_EQ(text.find("Any { .. }"), std::string::npos) << "a thread failed an assertion";
  }
  const OnDisk after = on_disk(f);
  EXPECT_EQ(after.pages, failed ? op.pages_before : op.pages_after)
      << (failed ? "failed: " + outcome->error().to_string() : "succeeded");
  EXPECT_EQ(after.segments, failed ? op.segments_before : op.segments_after);

  // A later writer on the same handle commits again and leaves only what its meta uses.
  {
    auto later = f.writer();
    EXPECT_TRUE(later) << later.error().to_string();
    if (!later) return failed;
    f.add(*later, range(kLaterFirst, kLaterFirst + kLaterCount));
    auto committed = later->commit();
    EXPECT_TRUE(committed) << committed.error().to_string();
    std::move(*later).wait_merging_threads();
  }
  EXPECT_EQ(on_disk(f).pages, joined(failed ? op.pages_before : op.pages_after,
                                     range(kLaterFirst, kLaterFirst + kLaterCount)));
  EXPECT_EQ(unused_index_files(f.folder.path()), std::set<std::string>{});
  return failed;
}

class FaultSweep : public ::testing::TestWithParam<Operation> {
 protected:
  // The sweeps run hundreds of commits: their info lines would bury what matters.
  void SetUp() override { kestrow_common::logging::set_level(spdlog::level::warn); }
  void TearDown() override { kestrow_common::logging::set_level(spdlog::level::info); }
};

TEST_P(FaultSweep, EveryWriteSyncAndRenameFailingOnce) {
  const Operation& op = GetParam();
  for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Rename}) {
    uint64_t points = 0;
    EXPECT_FALSE(run_under(op, nullptr, &points, nullptr, kind));
    ASSERT_GT(points, 0u) << fault_kind_name(kind);
    size_t failures = 0;
    // One more than counted: the points may differ a little between runs (threads), and a run
    // whose fault never comes must succeed.
    for (uint64_t n = 1; n <= points + 1; ++n) {
      const Fault fault{[=](FaultPlan& plan) { plan.fail_nth(kind, n); },
                        std::string(fault_kind_name(kind)) + " " + std::to_string(n) + " of " +
                            std::to_string(points),
                        EIO};
      failures += run_under(op, &fault);
      if (HasFailure()) return;
    }
    EXPECT_GT(failures, 0u) << "no " << fault_kind_name(kind) << " fault reached the caller";
  }
}

TEST_P(FaultSweep, TheDiskFillingUpAtEveryWrite) {
  const Operation& op = GetParam();
  std::vector<uint64_t> starts;
  EXPECT_FALSE(run_under(op, nullptr, nullptr, &starts));
  ASSERT_FALSE(starts.empty());
  size_t failures = 0;
  // The disk fills up in the middle of each write in turn (and before the first).
  std::vector<uint64_t> budgets{0};
  for (size_t i = 0; i + 1 < starts.size(); ++i) budgets.push_back((starts[i] + starts[i + 1]) / 2);
  for (uint64_t budget : budgets) {
    const Fault fault{[=](FaultPlan& plan) { plan.fill_disk_after(budget); },
                      "disk full after " + std::to_string(budget) + " bytes", ENOSPC};
    failures += run_under(op, &fault);
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace kestrow::testing
