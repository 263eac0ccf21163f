// The full rebuild around the walk: the one-at-a-time guard, the writer budget, the order of
// delete-all, adds and commit, the manifest and the reply, and what each failure leaves behind.
// The engine's writer comes through its seam; here a writer that keeps what it is given.
#include "index/engine/rebuild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "index/engine/engine_seams.h"
#include "index/engine/index_folder.h"
#include "index/index_paths.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "library_fixture.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;
using kestrow::KestrowError;
using marrowby_lib::testing::read_file;
using marrowby_lib::testing::write_file;

// The budget is 52,428,800 bytes shared by one to three threads, rounded down: three threads get
// 52,428,800 / 3 = 17,476,266 each. A count of 0 is treated as one processor, and 64 processors
// get no more threads than 3.
TEST(WriterBudget, AtMostThreeThreadsSharingFiftyMebibytes) {
  const std::pair<unsigned, WriterBudget> cases[] = {
      {0, {1, 52'428'800}},  // unknown processor count
      {1, {1, 52'428'800}}, {2, {2, 26'214'400}}, {3, {3, 17'476'266}}, {64, {3, 17'476'266}},
  };
  for (const auto& [processors, budget] : cases) {
    EXPECT_EQ(writer_budget(processors), budget) << processors << " processors";
  }
}

// What the rebuild did with its writer, in order.
struct WriterLog {
  std::vector<std::string> calls;  // "delete_all", "add <text>", "commit"
  // Stays empty until the factory is called, so it also tells whether the rebuild got as far as
  // asking for a writer.
  std::optional<WriterBudget> budget;
  // Asked before a call is logged. An error returned here becomes the result of that call; a hook
  // may also block or change the disk to set up a moment in the middle of a rebuild.
  std::function<kestrow::Result<void>(const std::string& call)> on_call;
};

// Stands in for the engine's writer and stores nothing in the index. The rebuild owns the writer,
// but the log belongs to the test, so it can still be read once the writer is gone; it must
// outlive the writer.
class LoggingWriter : public ChunkWriter {
 public:
  explicit LoggingWriter(WriterLog& log) : log_(log) {}
  kestrow::Result<void> delete_all_documents() override { return call("delete_all"); }
  kestrow::Result<void> add(const Chunk& chunk) override { return call("add " + chunk.text); }
  // No list expected in these tests has a "delete <id>" entry, so a full rebuild that removed
  // sessions one by one instead of clearing everything at once would fail the comparison.
  kestrow::Result<void> delete_session(const std::string& id) override {
    return call("delete " + id);
  }
  kestrow::Result<void> commit() override { return call("commit"); }

 private:
  // The hook comes first and a refused call is not logged, so the log holds only calls that
  // succeeded. A failing add therefore leaves just "delete_all", with no "add" entry.
  kestrow::Result<void> call(std::string what) {
    if (log_.on_call) {
      if (auto r = log_.on_call(what); !r) return r;
    }
    log_.calls.push_back(std::move(what));
    return {};
  }
  WriterLog& log_;
};

// Runs the real rebuild with its folder, manifest and progress reports, and swaps only the writer.
// The factory and the progress sink capture the fixture, so what they gather can be checked after
// build() returns.
class Rebuild : public testing::LibraryFixture {
 protected:
  WriterFactory factory() {
    return [this](const OpenedIndex& opened,
                  WriterBudget budget) -> kestrow::Result<std::unique_ptr<ChunkWriter>> {
      EXPECT_TRUE(fs::exists(engine() / "meta.json")) << "the index is opened before the writer";
      EXPECT_EQ(opened.fields.text.field_id(), 6u);
      // Noted before the refusal below, so the budget is known even when no writer is handed out.
      log_.budget = budget;
      if (refuse_writer_) return std::unexpected(*refuse_writer_);
      return std::make_unique<LoggingWriter>(log_);
    };
  }
  // Passes the fixture's clock, so a test can set the time that ends up in last_built_at.
  std::expected<IndexStatus, std::string> build() {
    return build_search_index(
        factory(), [this](const BuildProgress& p) { progress_.push_back(p); }, *clock_);
  }
  fs::path engine() const { return root() / ".index" / "kestrow"; }
  fs::path manifest() const { return root() / ".index" / "manifest.json"; }

  WriterLog log_;
  std::optional<KestrowError> refuse_writer_;
  std::vector<BuildProgress> progress_;
};

TEST_F(Rebuild, EmptyLibraryCommitsAndWritesAnEmptyManifest) {
  fs::create_directories(root());
  // Hour, minute and second are all single digits, so the expected 09:05:07 also checks the zero
  // padding.
  clock_->set(std::chrono::sys_days(std::chrono::year(2025) / 3 / 3) + std::chrono::hours(9) +
              std::chrono::minutes(5) + std::chrono::seconds(7));
  auto status = build();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, (IndexStatus{true, 2, 0, 0, 0, 0, 0, "2025-03-03 09:05:07"}));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"delete_all", "commit"}));
  EXPECT_EQ(log_.budget, writer_budget(std::thread::hardware_concurrency()));
  // A library without sessions still reports its start and its end, and nothing between them.
  EXPECT_EQ(progress_, (std::vector<BuildProgress>{{0, "starting", 0}, {0, "done", 0}}));
  Manifest expected;
  expected.last_built_at = "2025-03-03 09:05:07";
  // Compared as text with an otherwise default manifest, so a stray session entry or a change of
  // formatting fails too.
  EXPECT_EQ(read_file(manifest()), to_pretty_json(expected));
  // The status read back later must equal the one the rebuild returned.
  EXPECT_EQ(search_index_status().value(), *status);
}

TEST_F(Rebuild, LibraryIsIndexedThenCommittedThenCounted) {
  const fs::path a = session("Physics", {{{"Entropy"}}});
  event(a, R"({"t":"transcript","text":"hello","timestamp_ms":5})");
  event(
      a,
      R"({"t":"slide_annotation","annotation_id":"n","kind":"text","geometry":{"content":"note"}})");
  // This session has no events and no slides: it adds no chunk but still counts, hence 3 chunks
  // and 2 sessions below.
  const fs::path b = session("Physics");

  auto status = build();
  ASSERT_TRUE(status.has_value()) << status.error();
  // Within a session the transcript comes first, then annotations, then slides. The commit comes
  // last, after every add.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"delete_all", "add hello", "add note",
                                                  "add Entropy", "commit"}));
  EXPECT_EQ(status->total_chunks, 3u);
  EXPECT_EQ(status->transcript_chunks, 1u);
  EXPECT_EQ(status->annotation_chunks, 1u);
  EXPECT_EQ(status->slide_chunks, 1u);
  EXPECT_EQ(status->sessions_indexed, 2u);
  EXPECT_EQ(progress_.back(), (BuildProgress{2, "done", 2}));
  auto written = parse_manifest(read_file(manifest()));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->sessions.at(a.filename()).chunk_count, 3u);
  EXPECT_EQ(status_of(*written), *status);
}

TEST_F(Rebuild, FailuresLeaveTheIndexAndTheManifestAlone) {
  // Not even JSON: a failed rebuild has to leave these bytes exactly as they are.
  write_file(manifest(), "earlier manifest");
  const fs::path a = session("Physics");
  event(a, R"({"t":"transcript","text":"hello","timestamp_ms":5})");
  // One way to fail: arrange sets the hook or the refusal, and calls lists what had succeeded by
  // then. A commit attempted after a failed add would be let through by the hook and logged, so
  // its absence shows that it was not tried.
  struct Case {
    const char* what;
    std::function<void(WriterLog&, std::optional<KestrowError>&)> arrange;
    std::string error;  // its start: the words, then the engine's text
    std::vector<std::string> calls;
  };
  // Ends at the opening bracket, after which the engine's own text follows.
  const auto said = [](IndexTrouble trouble) {
    return trouble_words(trouble, IndexWork::build) + " (";
  };
  const Case cases[] = {
      {"writer refused",
       [](WriterLog&, std::optional<KestrowError>& refuse) {
         refuse = KestrowError::lock_failure(
             kestrow::files::directory::LockError(kestrow::files::directory::LockError::LockBusy{}),
             kestrow::segment::index::kIndexWriterLockText);
       },
       said(IndexTrouble::held_elsewhere) +
           "writer: Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock.",
       {}},
      {"adding fails",
       [](WriterLog& log, std::optional<KestrowError>&) {
         log.on_call = [](const std::string& c) -> kestrow::Result<void> {
           if (c.starts_with("add")) return std::unexpected(KestrowError::invalid_argument("x"));
           return {};
         };
       },
       said(IndexTrouble::other) + "An invalid argument was passed: 'x')",
       {"delete_all"}},
      {"commit fails",
       [](WriterLog& log, std::optional<KestrowError>&) {
         // Only the commit is refused, so the delete and the add are logged and the error carries
         // the "commit: " prefix.
         log.on_call = [](const std::string& c) -> kestrow::Result<void> {
           if (c == "commit") return std::unexpected(KestrowError::invalid_argument("disk"));
           return {};
         };
       },
       said(IndexTrouble::other) + "commit: An invalid argument was passed: 'disk')",
       {"delete_all", "add hello"}},
      {"the disk fills up while adding",
       [](WriterLog& log, std::optional<KestrowError>&) {
         log.on_call = [](const std::string& c) -> kestrow::Result<void> {
           // An ENOSPC inside the engine's error has to be recognised and said as a full disk, not
           // as the general trouble the invalid arguments above give.
           if (c.starts_with("add"))
             return std::unexpected(KestrowError(kestrow_common::IoError::from_errno(ENOSPC)));
           return {};
         };
       },
       said(IndexTrouble::disk_full) +
           "An IO error occurred: 'No space left on device (os error 28)')",
       {"delete_all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigned in place, which also drops the hook of the case before; without the resets here a
    // refusal from the first case would carry over to the others.
    log_ = WriterLog{};
    refuse_writer_.reset();
    progress_.clear();
    c.arrange(log_, refuse_writer_);
    auto status = build();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
    EXPECT_EQ(log_.calls, c.calls) << "never committed";
    EXPECT_EQ(read_file(manifest()), "earlier manifest");
    // A refused writer may mean no report at all, so emptiness is checked before back() is used.
    EXPECT_TRUE(progress_.empty() || progress_.back().label != "done");
  }
}

TEST_F(Rebuild, AManifestThatCannotBeWrittenFailsAfterTheCommit) {
  session("Physics");
  // A non-empty directory at the manifest's path can be neither opened for writing nor replaced by
  // a file, so writing the manifest fails with EISDIR.
  fs::create_directories(manifest() / "in the way");
  auto status = build();
  EXPECT_EQ(status.error(), "Is a directory (os error 21)");
  // The commit has already gone through by then: the index is new although the rebuild reports an
  // error.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"delete_all", "commit"}));
  EXPECT_NE(progress_.back().label, "done");
}

TEST_F(Rebuild, ALibraryRootThatVanishedCommitsTheEmptyIndexAndDropsTheManifest) {
  session("Physics");
  write_file(manifest(), "earlier manifest");
  // The root goes away after the index was opened (which made it) and before the walk.
  log_.on_call = [this](const std::string& c) -> kestrow::Result<void> {
    // The hook runs inside delete_all, after the index was opened and before any session is read.
    if (c == "delete_all") fs::remove_all(root());
    return {};
  };
  auto status = build();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, IndexStatus{});
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"delete_all", "commit"}));
  // Unlike an empty library whose root exists, a missing root does not even report "starting".
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(search_index_status().value(), IndexStatus{}) << "status agrees with the empty index";
}

// An index that is there but cannot be opened is one that creating an index over refuses
// ("Index already exists"): the rebuild empties its folder and starts it afresh, since the library
// holds everything it held. Links in the folder go as links; what they point at stays. While a
// writer holds the index (another process rebuilding), nothing of it is touched.
TEST_F(Rebuild, AnIndexThatCannotBeOpenedIsStartedAfresh) {
  const fs::path a = session("Physics");
  event(a, R"({"t":"transcript","text":"hello","timestamp_ms":5})");
  const fs::path outside = home_.home() / "outside.txt";
  write_file(outside, "not the index's");
  const std::pair<const char*, const char*> damages[] = {
      {"meta.json", "{ not json"},
      {"meta.json", ""},
      {".managed.json", "[\"meta.json\", "},
  };
  for (const auto& [file, text] : damages) {
    SCOPED_TRACE(std::string(file) + " holding " + text);
    log_ = WriterLog{};
    // The first round creates the index; later rounds open the one the previous rebuild left, so
    // each damage is done to a working index.
    ASSERT_TRUE(open_or_create_index().has_value());
    write_file(engine() / file, text);
    write_file(engine() / "0b5e1f.idx", "a segment file of the old index");
    fs::create_symlink(outside, engine() / "linked");
    // Makes sure the damage really prevents opening; otherwise the checks below would say nothing
    // about starting afresh.
    ASSERT_FALSE(open_or_create_index().has_value());

    auto status = build();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->transcript_chunks, 1u);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"delete_all", "add hello", "commit"}));
    auto reopened = open_or_create_index();
    EXPECT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_FALSE(fs::exists(engine() / "0b5e1f.idx"));
    // symlink_status looks at the link itself. Following it would also report nothing if the link
    // had stayed and its target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(engine() / "linked")));
    EXPECT_EQ(read_file(outside), "not the index's");
  }

  write_file(engine() / "meta.json", "{ not json");
  auto directory = kestrow::files::directory::MmapDirectory::open(engine());
  ASSERT_TRUE(directory.has_value());
  // The lock is held for as long as this object lives, so it has to stay in scope past the rebuild
  // below.
  auto held = directory->acquire_lock(kestrow::files::directory::INDEX_WRITER_LOCK());
  ASSERT_TRUE(held.has_value());
  log_ = WriterLog{};
  auto status = build();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(
      status.error().starts_with(trouble_words(IndexTrouble::held_elsewhere, IndexWork::build)))
      << status.error();
  EXPECT_EQ(read_file(engine() / "meta.json"), "{ not json");
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(Rebuild, OneAtATime) {
  session("Physics");
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  // Parks the first rebuild inside delete_all, where it holds the guard, until the main thread
  // releases it.
  log_.on_call = [&](const std::string& c) -> kestrow::Result<void> {
    if (c == "delete_all") {
      entered.set_value();
      release_future.wait();
    }
    return {};
  };
  std::expected<IndexStatus, std::string> first;
  std::thread running([&] { first = build_search_index(factory(), nullptr); });
  entered.get_future().wait();

  WriterLog other;
  // Runs on this thread while the first is parked. It has to return at once: if it waited for the
  // guard, the release below would never be reached.
  auto second = build_search_index(
      [&](const OpenedIndex&, WriterBudget) -> kestrow::Result<std::unique_ptr<ChunkWriter>> {
        return std::make_unique<LoggingWriter>(other);
      },
      nullptr);
  release.set_value();
  running.join();

  EXPECT_EQ(second.error(), "index build already in progress");
  EXPECT_TRUE(other.calls.empty());
  ASSERT_TRUE(first.has_value()) << first.error();
  // The hook must go before the next build, since setting the same promise a second time throws.
  log_.on_call = nullptr;
  EXPECT_TRUE(build().has_value()) << "the guard is released at the end";
}

// The engine's writer, held at its first add until `release` is set; `reached` is set there.
class HeldWriter final : public ChunkWriter {
 public:
  HeldWriter(std::unique_ptr<ChunkWriter> engine, std::promise<void>& reached,
             std::shared_future<void> release)
      : engine_(std::move(engine)), reached_(reached), release_(std::move(release)) {}
  kestrow::Result<void> delete_all_documents() override { return engine_->delete_all_documents(); }
  kestrow::Result<void> delete_session(const std::string& id) override {
    return engine_->delete_session(id);
  }
  // Only the first add waits, because a promise can be set once. The chunk is passed on after the
  // release, so the work ends with nothing lost.
  kestrow::Result<void> add(const Chunk& chunk) override {
    if (!held_) {
      held_ = true;
      reached_.set_value();
      release_.wait();
    }
    return engine_->add(chunk);
  }
  kestrow::Result<void> commit() override { return engine_->commit(); }

 private:
  std::unique_ptr<ChunkWriter> engine_;
  std::promise<void>& reached_;
  std::shared_future<void> release_;
  bool held_ = false;
};

// Deleting the index while a rebuild or an update fills it pulled the files from under the engine's
// writer, whose commit then failed ("Data corrupted ... Has the schema been modified?") and left
// the index not built. The deletion is refused in words while either holds the index, the work
// ends as if nothing had been asked, and the deletion goes through afterwards.
TEST_F(Rebuild, DeletionIsRefusedWhileTheIndexIsBeingFilled) {
  const fs::path a = session("Physics", {{{"Entropy"}}});
  event(a, R"({"t":"transcript","text":"hello","timestamp_ms":5})");
  // Built with the real engine, so that the update has an index to work on and the deletion has
  // something to remove.
  ASSERT_TRUE(build_search_index(engine_writer_factory(), nullptr).has_value());
  using Work = std::expected<IndexStatus, std::string> (*)(
      const WriterFactory&, const ProgressSink&, const marrowby_lib::common::Clock&);
  const std::pair<const char*, Work> works[] = {{"rebuild", build_search_index},
                                                {"update", update_search_index}};
  // Numbers the new lines so that each round has a fresh one to add. The update must reach an add,
  // or the wait for `reached` would not end.
  int line = 0;
  for (const auto& [name, work] : works) {
    SCOPED_TRACE(name);
    // Something for the update to take in.
    event(a, ("{\"t\":\"transcript\",\"text\":\"line " + std::to_string(++line) +
              "\",\"timestamp_ms\":9}")
                 .c_str());
    std::promise<void> reached;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const WriterFactory held =
        [&](const OpenedIndex& opened,
            WriterBudget budget) -> kestrow::Result<std::unique_ptr<ChunkWriter>> {
      auto engine = engine_writer_factory()(opened, budget);
      if (!engine) return std::unexpected(engine.error());
      return std::make_unique<HeldWriter>(std::move(*engine), reached, released);
    };
    std::expected<IndexStatus, std::string> filled;
    std::thread running([&] { filled = work(held, nullptr, *clock_); });
    reached.get_future().wait();

    auto deleted = delete_search_index(caches_.indexes);
    // Released and joined before anything is checked: an ASSERT that returned with the thread
    // still joinable would end the whole test program.
    release.set_value();
    running.join();

    // A deletion that went through shows up as "(deleted)" in the failure message instead of
    // reading an error that is not there.
    EXPECT_EQ(deleted ? std::string("(deleted)") : deleted.error(), kDeleteWhileBuildingText);
    ASSERT_TRUE(filled.has_value()) << filled.error();
    EXPECT_TRUE(filled->built);
    EXPECT_GE(filled->transcript_chunks, 2u);
    EXPECT_TRUE(open_or_create_index().has_value()) << "the index is whole";
    EXPECT_EQ(search_index_status().value(), *filled);
  }
  EXPECT_TRUE(delete_search_index(caches_.indexes).has_value()) << "the slot is free again";
  EXPECT_FALSE(fs::exists(root() / ".index"));
}

}  // namespace
}  // namespace marrowby_lib::index
