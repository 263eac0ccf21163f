// A process that indexes and commits in a loop is killed with SIGKILL at random moments, also in
// the middle of its commits. Every time the index opens at a commit at least as recent as the last
// one the process reported, holds exactly the documents of that commit, finds them by search, and
// nothing outside the index folder was touched. Then the next process takes up the same folder.
//
// The indexing process is this test program run again (KESTROW_TEST_CRASH_INDEXER set to
// "<seed> <test's pid> <parent folder>"); it plays its part from a global test environment, so that
// every static object of the program is set up before the engine runs. It numbers its documents
// 0, 1, ... in the u64 field "page" and, around each commit, appends to the side file "progress"
// next to the index folder:
//   "P <n>"        before the commit of the documents 0 .. n-1;
//   "C <stamp> <n>" after that commit succeeded with that opstamp.
// It also writes "P" and "C <microseconds the commit took>" lines to its report pipe (fd 3, never
// blocking), and "E <text>" there when something fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "index_writer_support.h"
#include "kestrow/files/directory/mmap_directory.h"
#include "kestrow/handle/reader/index_reader.h"
#include "kestrow/indexing/indexer/index_writer.h"
#include "kestrow/search/collector/top_docs.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow_common/logging.h"
#include "support/child_process.h"
#include "support/segment_fixture.h"

namespace kestrow::indexing::indexer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndexerVariable = "KESTROW_TEST_CRASH_INDEXER";
constexpr const char* kSeedVariable = "KESTROW_TEST_CRASH_SEED";
constexpr int kReportFd = 3;
constexpr int kKills = 60;
constexpr const char* kSideFile = "progress";
constexpr const char* kIndexFolder = "index";

Result<handle::index::Index> open_index(const fs::path& folder) {
  auto dir = files::directory::MmapDirectory::open(folder);
  if (!dir) return std::unexpected(KestrowError(std::move(dir.error())));
  return handle::index::Index::open(
      std::make_unique<files::directory::MmapDirectory>(std::move(*dir)));
}

// ---- the indexing process ----

void report(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  // The parent reads only until it has what it waits for; a full pipe drops the line.
  (void)!::write(kReportFd, text.data(), text.size());
}

[[noreturn]] void fail_child(const std::string& what) {
  report("E " + what);
  std::_Exit(1);
}

void append_side_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_child("side file write failed");
  if (::fdatasync(fd) != 0) fail_child("side file sync failed");
}

[[noreturn]] void index_until_killed(const std::string& argument) {
  kestrow_common::logging::set_level(spdlog::level::warn);
  ::fcntl(kReportFd, F_SETFL, ::fcntl(kReportFd, F_GETFL) | O_NONBLOCK);
  std::istringstream in(argument);
  uint64_t seed = 0;
  pid_t test_pid = 0;
  std::string parent_text;
  in >> seed >> test_pid;
  std::getline(in >> std::ws, parent_text);
  const fs::path parent(parent_text);
  // Never outlive the test, whatever ends it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test_pid) std::_Exit(2);

  auto index = open_index(parent / kIndexFolder);
  if (!index) fail_child("open: " + index.error().to_string());
  auto metas = index->searchable_segment_metas();
  if (!metas) fail_child("metas: " + metas.error().to_string());
  uint64_t count = 0;
  for (const auto& m : *metas) count += m.num_docs();
  auto writer = index->writer(1, 15'000'000);
  if (!writer) fail_child("writer: " + writer.error().to_string());
  const int side =
      ::open((parent / kSideFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (side < 0) fail_child("side file open failed");

  const kestrow::testing::TestSchema fields = kestrow::testing::test_schema();
  std::mt19937_64 rng(seed);
  for (;;) {
    const uint64_t batch = std::uniform_int_distribution<uint64_t>(1, 8)(rng);
    for (uint64_t page = count; page < count + batch; ++page) {
      if (auto r = writer->add_document(testing::page_doc(fields, page, "crash lecture")); !r)
        fail_child("add: " + r.error().to_string());
    }
    append_side_line(side, "P " + std::to_string(count + batch));
    report("P");
    const auto begun = std::chrono::steady_clock::now();
    auto stamp = writer->commit();
    if (!stamp) fail_child("commit: " + stamp.error().to_string());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begun);
    count += batch;
    append_side_line(side, "C " + std::to_string(*stamp) + " " + std::to_string(count));
    report("C " + std::to_string(took.count()));
  }
}

class CrashIndexerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* argument = std::getenv(kIndexerVariable)) index_until_killed(argument);
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CrashIndexerEnvironment);

// ---- the test ----

// What the side file says: the last reported commit and a commit begun after it.
struct Progress {
  uint64_t opstamp = 0;  // a new index is at opstamp 0 with no document
  uint64_t count = 0;
  std::optional<uint64_t> pending;
};

Progress read_progress(const fs::path& file) {
  Progress p;
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream lines(content.substr(0, content.rfind('\n') + 1));  // whole lines only
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "P") {
      uint64_t n = 0;
      words >> n;
      p.pending = n;
    } else if (kind == "C") {
      words >> p.opstamp >> p.count;
      p.pending.reset();
    }
  }
  return p;
}

// The child's report pipe, read line by line with a guard against a child that hangs.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  ~Reports() { ::close(fd_); }
  // Reads until a line of this kind and returns it; the failure text otherwise.
  std::expected<std::string, std::string> wait_for(char kind) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line[0] == kind) return line;
        if (!line.empty() && line[0] == 'E')
          return std::unexpected("the indexer failed: " + line.substr(2));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected("no report from the indexer within 120 s");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        return std::unexpected("poll failed");
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n == 0) return std::unexpected("the indexer ended without a report");
      if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// Waits until meta.json in the folder is replaced once more (the moment a commit lands); the
// failure text otherwise.
std::optional<std::string> wait_for_meta_replaced(const fs::path& folder) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return "inotify_init1 failed";
  std::optional<std::string> failure = "meta.json was not replaced within 120 s";
  if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO) < 0) {
    failure = "inotify_add_watch failed";
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (bool seen = false; !seen;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
      alignas(inotify_event) char events[4096];
      const ssize_t n = ::read(fd, events, sizeof events);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && std::string_view(e->name) == "meta.json") seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (seen) failure.reset();
    }
  }
  ::close(fd);
  return failure;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

size_t hits(const search::core::Searcher& searcher, documents::schema::Term term, size_t limit) {
  const search::query::TermQuery query(std::move(term),
                                       documents::schema::IndexRecordOption::Basic);
  auto top = searcher.search(query, search::collector::TopDocs::with_limit(limit));
  EXPECT_TRUE(top) << top.error().to_string();
  return top ? top->size() : 0;
}

// Opens the folder as a new program would and checks it against the side file's progress;
// `unreported` tells whether it opened at a commit that landed but was never reported.
void check_index(const fs::path& folder, const Progress& progress,
                 const kestrow::testing::TestSchema& fields, bool& unreported) {
  auto index = open_index(folder);
  ASSERT_TRUE(index) << index.error().to_string();
  auto meta = index->load_metas();
  ASSERT_TRUE(meta) << meta.error().to_string();
  ASSERT_GE(meta->opstamp, progress.opstamp) << "the index lost a reported commit";
  auto reader =
      index->reader_builder().refresh_policy(handle::reader::SearcherRefresh::Manual).try_into();
  ASSERT_TRUE(reader) << reader.error().to_string();
  const search::core::Searcher searcher = reader->searcher();

  // The documents present are numbered 0 .. n-1, each once.
  const std::vector<uint64_t> pages = testing::stored_u64s(*index, fields.page);
  for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages[i], i) << "document set has a hole";

  // They are those of the opened commit: the last reported one, or the one begun after it.
  unreported = meta->opstamp != progress.opstamp;
  if (!unreported) {
    ASSERT_EQ(pages.size(), progress.count) << "opstamp " << meta->opstamp;
  } else {
    ASSERT_TRUE(progress.pending) << "a commit the indexer never began, opstamp " << meta->opstamp;
    ASSERT_EQ(pages.size(), *progress.pending) << "opstamp " << meta->opstamp;
  }

  const size_t n = pages.size();
  EXPECT_EQ(hits(searcher, documents::schema::Term::from_field_text(fields.body, "crash"), n + 1),
            n);
  if (n > 0) {
    EXPECT_EQ(hits(searcher, documents::schema::Term::from_field_u64(fields.page, n - 1), 2), 1u);
  }
  EXPECT_EQ(hits(searcher, documents::schema::Term::from_field_u64(fields.page, n), 2), 0u);
}

// Memory-backed when the machine has it: the kills then fall on the engine's own steps rather than
// mostly on waits for the disk, and the test takes the same few seconds on any machine.
fs::path scratch_folder() {
  std::error_code error;
  if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

TEST(IndexWriterCrashTest, KilledWriterLeavesTheLastCommitWhole) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv(kSeedVariable)) seed = std::stoull(s);
  std::cout << "kill schedule seed " << seed << " (set " << kSeedVariable << " to replay)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  const fs::path parent = scratch_folder() / ("kestrow-crash-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(seed));
  const fs::path folder = parent / kIndexFolder;
  fs::remove_all(parent);
  fs::create_directories(folder);
  const kestrow::testing::TestSchema fields = kestrow::testing::test_schema();
  {
    auto dir = files::directory::MmapDirectory::open(folder);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(kestrow::testing::create_index(*dir, fields.schema));
  }

  int killed_in_commit = 0;
  int landed_unreported = 0;
  uint64_t documents_committed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const pid_t child = kestrow::testing::spawn_self_with(
        kIndexerVariable,
        std::to_string(rng()) + " " + std::to_string(::getpid()) + " " + parent.native(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_NE(child, 0);
    Reports reports(fds[0]);

    // Once it has committed, kill it after a random delay, at a random moment of a commit (the
    // child says how long its commit took), or right as a commit lands in meta.json.
    auto committed = reports.wait_for('C');
    std::optional<std::string> failure;
    const int mode = std::uniform_int_distribution<int>(0, 2)(rng);
    if (!committed) {
      failure = committed.error();
    } else if (mode == 0) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    } else if (mode == 1) {
      const long commit_us = std::stol(committed->substr(2));
      auto begun = reports.wait_for('P');
      if (!begun) failure = begun.error();
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, commit_us + commit_us / 4)(rng)));
    } else {
      failure = wait_for_meta_replaced(folder);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(failure) << *failure;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const Progress progress = read_progress(parent / kSideFile);
    if (progress.pending) ++killed_in_commit;
    bool unreported = false;
    ASSERT_NO_FATAL_FAILURE(check_index(folder, progress, fields, unreported));
    if (unreported) ++landed_unreported;
    documents_committed = unreported ? *progress.pending : progress.count;
    // Nothing but the index folder and the side file beside it.
    ASSERT_EQ(entries(parent), (std::set<std::string>{kIndexFolder, kSideFile}));
  }
  std::cout << kKills << " kills, " << killed_in_commit << " with a commit under way, "
            << landed_unreported << " after a commit landed unreported, " << documents_committed
            << " documents committed\n";

  // A writer that commits once more collects what the killed processes left unreferenced.
  {
    auto index = open_index(folder);
    ASSERT_TRUE(index) << index.error().to_string();
    auto writer = index->writer(1, 15'000'000);
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE(writer->commit());
    // The commit may start a merge, whose output files are the engine's own before any segment of
    // meta.json names them; let it finish (and collect its sources) before looking.
    std::move(*writer).wait_merging_threads();
    auto meta = index->load_metas();
    ASSERT_TRUE(meta);
    std::set<std::string> living{"meta.json"};
    for (const auto& segment : meta->segments) {
      for (const auto& file : segment.list_files()) living.insert(file.string());
    }
    for (const auto& path : index->directory().list_managed_files()) {
      EXPECT_TRUE(living.contains(path.string())) << path << " outlived its segment";
    }
    // The temporary files of atomic writes that the kills cut short are gone too: each writer
    // removes them when it opens.
    for (const std::string& name : entries(folder)) {
      if (!living.contains(name) && name != ".managed.json" && name[0] != '.') {
        ADD_FAILURE() << name << " is in the folder but not listed";
      } else if (!living.contains(name) && name.starts_with(".tmp")) {
        ADD_FAILURE() << name << ", an unfinished temporary file of a killed write, is left";
      }
    }
  }
  fs::remove_all(parent);
}

}  // namespace
}  // namespace kestrow::indexing::indexer
