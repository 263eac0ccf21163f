// The index knows the files it read by their bytes: a file whose status changed (its times set
// again, written again through a rename, given a second name, the library copied) but whose bytes
// are those the index read is no change, is read once for that status and not again, and the next
// update writes its new status into the record without taking the session in again; any other
// change of its bytes is a change, whatever the times say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/open_below.h"
#include "index/engine/engine_caches.h"
#include "index/engine/engine_seams.h"
#include "index/engine/kept_index.h"
#include "index/engine/kept_record.h"
#include "index/engine/library_sources.h"
#include "index/engine/rebuild.h"
#include "index/engine/search.h"
#include "index/unsure_stamps.h"
#include "library_folder.h"
#include "testing/fixtures.h"
#include "testing/settled_files.h"

namespace marrowby_lib::index {
namespace {

namespace fs = std::filesystem;

const std::string kLog =
    "{\"t\":\"transcript\",\"text\":\"entropy never decreases\",\"timestamp_ms\":1000}\n";
const std::string kSlides = R"({"pages":[{"index":1,"text":"carnot cycle"}]})";

class ContentIdentity : public ::testing::Test {
 protected:
  // A session with a log, a listed deck and its slide text, indexed with every file settled.
  void SetUp() override {
    for (const char* id : {"s1", "s2"}) {
      const fs::path s = lib_.add_session(
          "Physics", id,
          {{"date", "2025-03-03"},
           {"documents", nlohmann::json::array({{{"id", "d1"}, {"pdf_filename", "deck.pdf"}}})}});
      lib_.file(s / "events.jsonl", kLog);
      lib_.file(s / "deck.pdf.text.json", kSlides);
    }
    settle();
    auto built = build_search_index(engine_writer_factory(), nullptr);
    ASSERT_TRUE(built.has_value()) << built.error();
  }
  void TearDown() override { caches_.indexes.release(); }

  void settle() const {
    marrowby_lib::testing::let_files_settle(lib_.root(), std::chrono::nanoseconds(kUnsureWithinNs));
  }
  // Waits until every file's last change of status lies far enough back for a status taken now
  // to be sure of it (the files' own times may lie ahead).
  void settle_changes() const {
    ASSERT_TRUE(marrowby_lib::testing::eventually(
        [&] {
          const int64_t sure_before = wall_clock_ns() - 2 * kUnsureWithinNs;
          for (const auto& entry : fs::recursive_directory_iterator(lib_.root())) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            if (int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec >= sure_before)
              return false;
          }
          return true;
        },
        std::chrono::minutes(1)));
  }
  fs::path s1() const { return lib_.session("Physics", "s1"); }

  static LibrarySources record() {
    auto sources = read_library_sources();
    EXPECT_TRUE(sources && *sources);
    return sources && *sources ? **sources : LibrarySources{};
  }
  SessionChanges changes() {
    auto root = marrowby_lib::common::open_base_folder(lib_.root());
    EXPECT_TRUE(root.has_value());
    auto found = changed_sessions(caches_.sources, root->get(), record());
    EXPECT_TRUE(found.has_value()) << found.error();
    return found ? *found : SessionChanges{};
  }

  static void rename_into_place(const fs::path& file, const std::string& bytes) {
    marrowby_lib::testing::write_file(fs::path(file.string() + ".partial"), bytes);
    fs::rename(file.string() + ".partial", file);
  }
  static void set_times(const fs::path& file, timespec mtime) {
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  static timespec mtime_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mtim;
  }

  testing::LibraryFolder lib_;
  marrowby_lib::testing::TempDir outside_;
  EngineCaches caches_;
};

TEST_F(ContentIdentity, AFileIsChangedWhenItsBytesAreAndReadOnceForEachNewStatus) {
  const struct {
    const char* what;
    std::function<void()> act;
    bool changed;    // s1 is to be taken in again
    bool restamped;  // s1's new statuses are to be written down
  } cases[] = {
      {"nothing done", [] {}, false, false},
      {"the log's times set again",
       [&] {
         set_times(s1() / "events.jsonl", {1'700'000'000, 5});
       },
       false, true},
      {"the log written again through a rename, the same bytes",
       [&] { rename_into_place(s1() / "events.jsonl", kLog); }, false, true},
      {"the slide text and the record written again through a rename, the same bytes",
       [&] {
         rename_into_place(s1() / "deck.pdf.text.json", kSlides);
         const std::string record = marrowby_lib::testing::read_file(s1() / "session.json");
         rename_into_place(s1() / "session.json", record);
       },
       false, true},
      {"the log given a second name outside the library",
       [&] { fs::create_hard_link(s1() / "events.jsonl", outside_.path() / "log.jsonl"); }, false,
       true},
      {"the log dated tomorrow",
       [&] {
         set_times(s1() / "events.jsonl", {std::time(nullptr) + 86'400, 0});
       },
       false, true},
      // Other bytes of the same size, the times put back as a sync tool that keeps them does.
      {"the log rewritten in place with its times put back",
       [&] {
         const timespec was = mtime_of(s1() / "events.jsonl");
         std::string other = kLog;
         other.replace(other.find("entropy"), 7, "kestrel");
         marrowby_lib::testing::write_file(s1() / "events.jsonl", other);
         set_times(s1() / "events.jsonl", was);
       },
       true, false},
      {"a line appended",
       [&] { marrowby_lib::testing::write_file(s1() / "events.jsonl", kLog + kLog); }, true, false},
      {"the slide text gone", [&] { fs::remove(s1() / "deck.pdf.text.json"); }, true, false},
  };
  const std::string before =
      marrowby_lib::testing::read_file(lib_.root() / ".index" / "sources.json");
  const fs::path saved = outside_.path() / "saved";
  fs::copy(s1(), saved, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s1());
    fs::copy(saved, s1(), fs::copy_options::recursive);
    fs::remove(outside_.path() / "log.jsonl");
    // The copy put back has new inodes: its statuses, settled, are those of the record again.
    settle();
    marrowby_lib::testing::write_file(lib_.root() / ".index" / "sources.json", before);
    {
      auto root = marrowby_lib::common::open_base_folder(lib_.root());
      ASSERT_TRUE(root.has_value());
      LibrarySources known = record();
      auto& entry = known.courses.at("Physics").at("s1");
      entry = restamped(entry, stamps_now(caches_.sources, root->get(), "Physics", "s1", entry));
      ASSERT_TRUE(write_library_sources(known).has_value());
    }
    c.act();
    settle_changes();  // a verdict on a file read as it is written holds for that moment only

    const uint64_t reads = caches_.sources.files_digested();
    const SessionChanges first = changes();
    EXPECT_EQ(first.changed.contains("s1"), c.changed);
    EXPECT_EQ(first.restamped.contains("Physics") && first.restamped.at("Physics").contains("s1"),
              c.restamped);
    EXPECT_FALSE(first.changed.contains("s2")) << "the session left alone";
    if (!c.restamped && !c.changed) {
      EXPECT_EQ(caches_.sources.files_digested(), reads) << "nothing read";
    }
    if (c.restamped) {
      EXPECT_GT(caches_.sources.files_digested(), reads) << "the file read for its bytes";
    }

    // The same statuses again: known from the first read, nothing read.
    const uint64_t again = caches_.sources.files_digested();
    const SessionChanges second = changes();
    EXPECT_EQ(second.changed, first.changed);
    if (c.restamped) {
      EXPECT_EQ(caches_.sources.files_digested(), again) << "the verdict was kept";
    }
  }
}

// A session whose statuses differ but whose bytes are those indexed is written down with its new
// statuses by the next update, which commits nothing; after it, nothing differs from the record.
TEST_F(ContentIdentity, AnUpdateWritesDownTheNewStatusesWithoutTakingTheSessionInAgain) {
  for (const fs::path& s : {s1(), lib_.session("Physics", "s2")}) {
    rename_into_place(s / "events.jsonl", kLog);
    rename_into_place(s / "deck.pdf.text.json", kSlides);
  }
  settle();
  const fs::path meta = lib_.root() / ".index" / "kestrow" / "meta.json";
  const std::string committed = marrowby_lib::testing::read_file(meta);
  const auto meta_time = fs::last_write_time(meta);
  auto status = update_search_index(engine_writer_factory(), nullptr);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->total_chunks, 4u);
  EXPECT_EQ(marrowby_lib::testing::read_file(meta), committed) << "nothing committed";
  EXPECT_EQ(fs::last_write_time(meta), meta_time);

  const uint64_t reads = caches_.sources.files_digested();
  const SessionChanges after = changes();
  EXPECT_TRUE(after.changed.empty());
  EXPECT_TRUE(after.restamped.empty()) << "the record holds the statuses of now";
  EXPECT_EQ(caches_.sources.files_digested(), reads)
      << "nothing read: the statuses are the record's";
  auto hits = search_hybrid(caches_.indexes, engine_query_runner(), "entropy", std::nullopt,
                            std::nullopt, {});
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_EQ(hits->size(), 2u);
}

// The index's own record dated ahead (copied from a machine whose clock runs ahead) is read once
// and kept like any other, not parsed again at every search.
TEST_F(ContentIdentity, ARecordDatedAheadIsReadOnce) {
  set_times(lib_.root() / ".index" / "sources.json", {std::time(nullptr) + 86'400, 0});
  set_times(lib_.root() / ".index" / "manifest.json", {std::time(nullptr) + 86'400, 0});
  settle_changes();
  auto first = caches_.record.read();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->usable());
  auto second = caches_.record.read();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->sources, first->sources) << "the record kept";
  EXPECT_EQ(second->manifest, first->manifest) << "the manifest kept";
}

// A record of the layout before digests is not used: the update asks for the rebuild, which
// writes the record anew.
TEST_F(ContentIdentity, ARecordOfTheEarlierLayoutAsksForARebuild) {
  const fs::path sources = lib_.root() / ".index" / "sources.json";
  nlohmann::json earlier = nlohmann::json::parse(marrowby_lib::testing::read_file(sources));
  earlier["version"] = 2;
  for (auto& [course, sessions] : earlier["courses"].items()) {
    for (auto& [session, entry] : sessions.items()) entry.erase("digests");
  }
  marrowby_lib::testing::write_file(sources, earlier.dump());
  EXPECT_EQ(update_search_index(engine_writer_factory(), nullptr),
            std::unexpected(std::string(kNeedsRebuildText)));
  auto built = build_search_index(engine_writer_factory(), nullptr);
  ASSERT_TRUE(built.has_value()) << built.error();
  const LibrarySources now = record();
  EXPECT_EQ(now.version, kSourcesVersion);
  const SessionSources& s = now.courses.at("Physics").at("s1");
  EXPECT_EQ(s.digests.events, FileDigest::of(kLog));
  EXPECT_EQ(s.digests.slides.at("deck.pdf.text.json"), FileDigest::of(kSlides));
  EXPECT_TRUE(s.digests.record.has_value());
  auto parsed = parse_library_sources(to_json(now));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, now) << "digests and link counts read back";
}

}  // namespace
}  // namespace marrowby_lib::index
