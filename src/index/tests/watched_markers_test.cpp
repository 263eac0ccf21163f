// The markers walk that keeps the library's listings and logs between calls: after any change that
// ended before the walk began, it gives what reading every log now gives, and it reads only what
// changed.
#include "index/watched_markers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "index/markers.h"
#include "index/tests/library_folder.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One session as a walk gives it: "course/session" and its markers' events as JSON text.
using Walked = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The assistant server's rules: every real session folder in listing order, and a course given
// walked even where the root's listing leaves it out. The window's: folders the rebuild walks,
// sorted, and only courses of the listing.
const MarkerWalkRules kServer = [] {
  MarkerWalkRules rules;
  rules.unlisted_course_walked = true;
  return rules;
}();
const MarkerWalkRules kWindow = [] {
  MarkerWalkRules rules;
  rules.sessions = {.visible_only = true, .utf8_only = true};
  rules.sorted = true;
  return rules;
}();

bool listable(const std::string& name) {
  return !name.starts_with('.') && marrowby_json::utf8::is_valid_utf8(name);
}

// The reference: the library read now with std::filesystem, following no link, each log read
// whole and cut by the library's marker reader. Folders come in the system's listing order, as
// the walk lists them, or sorted by the rules; a course given is taken when it is a real folder
// (and, by the window's rules, one the listing holds).
Walked read_now(const fs::path& root, const std::optional<std::string>& course = std::nullopt,
                const MarkerWalkRules& rules = kServer) {
  Walked out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  std::vector<std::string> courses;
  if (course && (rules.unlisted_course_walked || listable(*course))) {
    courses.push_back(*course);
  } else if (!course) {
    for (const fs::directory_entry& e : fs::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (e.symlink_status().type() == fs::file_type::directory && listable(name))
        courses.push_back(name);
    }
  }
  if (rules.sorted) std::sort(courses.begin(), courses.end());
  for (const std::string& c : courses) {
    const fs::file_status course_status = fs::symlink_status(root / c, ec);
    if (course_status.type() != fs::file_type::directory) continue;
    std::vector<std::string> sessions;
    for (const fs::directory_entry& s : fs::directory_iterator(root / c)) {
      const std::string name = s.path().filename().string();
      if (fs::symlink_status(s.path()).type() != fs::file_type::directory) continue;
      if (rules.sessions.visible_only && name.starts_with('.')) continue;
      if (rules.sessions.utf8_only && !marrowby_json::utf8::is_valid_utf8(name)) continue;
      sessions.push_back(name);
    }
    if (rules.sorted) std::sort(sessions.begin(), sessions.end());
    for (const std::string& name : sessions) {
      std::vector<std::string> markers;
      const fs::path log = root / c / name / "events.jsonl";
      // A record that is there but no regular file makes no session of the folder.
      const fs::file_type record = fs::symlink_status(root / c / name / "session.json", ec).type();
      const bool no_session = record != fs::file_type::not_found && record != fs::file_type::none &&
                              record != fs::file_type::regular;
      if (!no_session && fs::symlink_status(log, ec).type() == fs::file_type::regular) {
        std::ifstream in(log, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        for (const json& e : parse_marker_lines(bytes, c + "/" + name))
          if (marker_of(e)) markers.push_back(e.dump());
      }
      out.emplace_back(c + "/" + name, std::move(markers));
    }
  }
  return out;
}

Walked walk(WatchedMarkers& watched, const fs::path& root,
            const std::optional<std::string>& course = std::nullopt) {
  Walked out;
  auto walked = watched.for_each_session(
      root, course, [&](const std::string& c, const std::string& s, const LogMarkers& markers) {
        std::vector<std::string> events;
        for (const LogMarker& m : *markers) events.push_back(m.event.dump());
        out.emplace_back(c + "/" + s, std::move(events));
        return true;
      });
  EXPECT_TRUE(walked.has_value()) << (walked ? "" : walked.error());
  return out;
}

// A walk of every course that tells its version first, never passed over: at a version told
// before it must bring what it brought the first time. `again` counts the versions told again.
Walked walk_told(WatchedMarkers& watched, const fs::path& root,
                 std::map<uint64_t, Walked>& at_version, size_t& again) {
  uint64_t version = 0;
  Walked out;
  const CoursePass pass{.course = [](const std::string&, uint64_t) { return false; },
                        .library =
                            [&version](uint64_t v) {
                              version = v;
                              return false;
                            }};
  auto walked = watched.for_each_session(
      root, std::nullopt,
      [&](const std::string& c, const std::string& s, const LogMarkers& markers) {
        std::vector<std::string> events;
        for (const LogMarker& m : *markers) events.push_back(m.event.dump());
        out.emplace_back(c + "/" + s, std::move(events));
        return true;
      },
      pass);
  EXPECT_TRUE(walked.has_value()) << (walked ? "" : walked.error());
  if (version != 0) {
    const auto [at, first] = at_version.try_emplace(version, out);
    if (!first) {
      ++again;
      EXPECT_EQ(out, at->second) << "version " << version << " told again for other lists";
    }
  }
  return out;
}

using testing::marker_line;

// A FIFO in the place of a file is taken away first: writing into one would wait for a reader.
void no_fifo(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::fifo) fs::remove(file);
}

void append(const fs::path& file, const std::string& bytes) {
  no_fifo(file);
  std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
}

// Writes `bytes` over the start of the file (same inode, same size when as long) and puts its
// modification time back, so that only the status-change time can tell.
void overwrite_keeping_mtime(const fs::path& file, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A clock an hour ahead: every log counts as settled, so the status check alone would decide.
timespec clock_an_hour_ahead() {
  timespec t = MarkerCache::realtime_now();
  t.tv_sec += 3600;
  return t;
}

class WatchedMarkersTest : public ::testing::Test {
 public:
  fs::path root() const { return library_.root(); }
  Walked walk(WatchedMarkers& watched, const std::optional<std::string>& course = std::nullopt) {
    return index::walk(watched, root(), course);
  }
  fs::path log(const std::string& course, const std::string& session) const {
    return root() / course / session / "events.jsonl";
  }
  void add(const std::string& course, const std::string& session, const std::string& note) {
    // A record that is a FIFO or a link is taken away first: neither is written into.
    const fs::path record = library_.session(course, session) / "session.json";
    std::error_code ec;
    if (fs::symlink_status(record, ec).type() != fs::file_type::regular) fs::remove(record, ec);
    library_.add_session(course, session, {{"date", "2024-03-01"}});
    no_fifo(log(course, session));
    library_.file(log(course, session), marker_line(note));
  }

  testing::LibraryFolder library_;
  marrowby_lib::common::UniqueFd held_;  // a log some writer keeps open
};

TEST_F(WatchedMarkersTest, EachChangeIsSeenByTheNextWalk) {
  struct Case {
    const char* name;
    std::function<void(WatchedMarkersTest&)> change;
    Walked after;
  };
  const auto events = [](std::initializer_list<const char*> notes) {
    std::vector<std::string> out;
    for (const char* n : notes) {
      std::string line = marker_line(n);
      line.pop_back();
      out.push_back(json::parse(line).dump());
    }
    return out;
  };
  const Case cases[] = {
      {"a marker appended",
       [](WatchedMarkersTest& t) { append(t.log("Physics", "s1"), marker_line("two")); },
       {{"Physics/s1", events({"one", "two"})}, {"Physics/s2", events({"other"})}}},
      {"a marker appended by a writer that keeps the log open",
       [](WatchedMarkersTest& t) {
         t.held_.reset(::open(t.log("Physics", "s1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         const std::string line = marker_line("held");
         ASSERT_EQ(::write(t.held_.get(), line.data(), line.size()),
                   static_cast<ssize_t>(line.size()));
       },
       {{"Physics/s1", events({"one", "held"})}, {"Physics/s2", events({"other"})}}},
      {"rewritten with the same size and modification time",
       [](WatchedMarkersTest& t) {
         overwrite_keeping_mtime(t.log("Physics", "s1"), marker_line("uno"));
       },
       {{"Physics/s1", events({"uno"})}, {"Physics/s2", events({"other"})}}},
      {"replaced by a rename",
       [](WatchedMarkersTest& t) {
         const fs::path fresh = t.root() / "Physics" / "s1" / "events.jsonl.tmp";
         marrowby_lib::testing::write_file(fresh, marker_line("neu"));
         fs::rename(fresh, t.log("Physics", "s1"));
       },
       {{"Physics/s1", events({"neu"})}, {"Physics/s2", events({"other"})}}},
      {"a session folder deleted",
       [](WatchedMarkersTest& t) { fs::remove_all(t.root() / "Physics" / "s2"); },
       {{"Physics/s1", events({"one"})}}},
      {"a session created",
       [](WatchedMarkersTest& t) { t.add("Physics", "s3", "three"); },
       {}},  // order is the listing's: compared with the reference only
      {"a course folder replaced by a link",
       [](WatchedMarkersTest& t) {
         fs::rename(t.root() / "Physics", t.root() / "Elsewhere");
         fs::create_directory_symlink(t.root() / "Elsewhere", t.root() / "Physics");
       },
       {{"Elsewhere/s1", events({"one"})}, {"Elsewhere/s2", events({"other"})}}},
      {"a log replaced by a link to another",
       [](WatchedMarkersTest& t) {
         fs::remove(t.log("Physics", "s1"));
         fs::create_symlink(t.log("Physics", "s2"), t.log("Physics", "s1"));
       },
       {{"Physics/s1", {}}, {"Physics/s2", events({"other"})}}},
      {"a log written through another name of it",
       [](WatchedMarkersTest& t) {
         const fs::path other = t.root() / "elsewhere.jsonl";
         fs::create_hard_link(t.log("Physics", "s1"), other);
         append(other, marker_line("linked"));
       },
       {{"Physics/s1", events({"one", "linked"})}, {"Physics/s2", events({"other"})}}},
      {"the root replaced by another folder",
       [](WatchedMarkersTest& t) {
         fs::rename(t.root(), t.root().string() + ".old");
         t.add("Physics", "s1", "new root");
       },
       {{"Physics/s1", events({"new root"})}}},
      {"a record replaced by a FIFO",
       [](WatchedMarkersTest& t) {
         const fs::path record = t.root() / "Physics" / "s1" / "session.json";
         fs::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       {{"Physics/s1", {}}, {"Physics/s2", events({"other"})}}},
      {"a record replaced by a link",
       [](WatchedMarkersTest& t) {
         const fs::path record = t.root() / "Physics" / "s2" / "session.json";
         fs::rename(record, t.root() / "record.json");
         fs::create_symlink(t.root() / "record.json", record);
       },
       {{"Physics/s1", events({"one"})}, {"Physics/s2", {}}}},
      {"a log made a folder",
       [](WatchedMarkersTest& t) {
         fs::remove(t.log("Physics", "s2"));
         fs::create_directory(t.log("Physics", "s2"));
       },
       {{"Physics/s1", events({"one"})}, {"Physics/s2", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(root().string() + ".old");
    add("Physics", "s1", "one");
    add("Physics", "s2", "other");
    for (auto clock : {&MarkerCache::realtime_now, &clock_an_hour_ahead}) {
      MarkerCache cache(clock);
      WatchedMarkers watched(cache, kServer);
      EXPECT_EQ(walk(watched), read_now(root()));
      const size_t reads = cache.reads();
      EXPECT_EQ(walk(watched), read_now(root()));
      EXPECT_EQ(cache.reads(), reads) << "nothing changed, nothing is read";
      c.change(*this);
      const Walked after = walk(watched);
      EXPECT_EQ(after, read_now(root()));
      if (!c.after.empty()) {
        Walked sorted = after;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.after);
      }
      EXPECT_EQ(walk(watched), read_now(root()));
      // The next clock starts from the library as it was.
      held_.reset();
      fs::remove_all(root());
      fs::remove_all(root().string() + ".old");
      add("Physics", "s1", "one");
      add("Physics", "s2", "other");
    }
  }
}

// Fresh logs are never settled, so the status check alone would read them on every walk; the
// watches let a repeat read nothing, and hold only what is still there.
TEST_F(WatchedMarkersTest, AnUnchangedLibraryIsAnsweredFromMemory) {
  for (int s = 0; s < 5; ++s) add("Physics", "s" + std::to_string(s), "n" + std::to_string(s));
  MarkerCache cache;
  WatchedMarkers watched(cache, kServer);
  EXPECT_EQ(walk(watched).size(), 5u);
  EXPECT_EQ(cache.reads(), 5u);
  EXPECT_EQ(watched.watches(), 1u + 1u + 5u * 2u);  // the root, the course, each folder and log
  EXPECT_EQ(walk(watched), read_now(root()));
  EXPECT_EQ(walk(watched, "Physics"), read_now(root(), "Physics"));
  EXPECT_EQ(cache.reads(), 5u);
  append(log("Physics", "s3"), marker_line("more"));
  EXPECT_EQ(walk(watched), read_now(root()));
  EXPECT_EQ(cache.reads(), 6u);
  fs::remove_all(root() / "Physics" / "s1");
  fs::remove_all(root() / "Physics" / "s2");
  EXPECT_EQ(walk(watched), read_now(root()));
  EXPECT_EQ(watched.watches(), 1u + 1u + 3u * 2u);
  // A session without a log, then its log written.
  library_.add_session("Physics", "s9", {{"date", "2024-03-01"}});
  EXPECT_EQ(walk(watched), read_now(root()));
  library_.file(log("Physics", "s9"), marker_line("late"));
  EXPECT_EQ(walk(watched), read_now(root()));
  EXPECT_EQ(cache.reads(), 7u);
}

// The root reached through a link whose target's folder is then replaced: no event reaches the
// old root, whose path now leads elsewhere.
TEST_F(WatchedMarkersTest, ARootWhosePathLeadsElsewhereIsReadAfresh) {
  const fs::path real = library_.home() / "A" / "Marrowby";
  fs::create_directories(real / "Physics" / "s1");
  marrowby_lib::testing::write_file(real / "Physics" / "s1" / "events.jsonl", marker_line("a"));
  fs::create_directory_symlink(real, root());
  MarkerCache cache;
  WatchedMarkers watched(cache, kServer);
  EXPECT_EQ(walk(watched), read_now(root()));
  fs::rename(library_.home() / "A", library_.home() / "B");
  fs::create_directories(real / "Algebra" / "s2");
  marrowby_lib::testing::write_file(real / "Algebra" / "s2" / "events.jsonl", marker_line("b"));
  const Walked after = walk(watched);
  EXPECT_EQ(after, read_now(root()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, "Algebra/s2");
}

// A file system mounted over a session folder raises no event in the folders watched; the next
// walk sees it all the same, and its unmounting. Needs the right to mount in a mount namespace of
// the test's own (which keeps the mounts from anyone else).
TEST_F(WatchedMarkersTest, AMountIsSeenByTheNextWalk) {
  add("Physics", "s1", "one");
  add("Physics", "s2", "other");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no right to mount here";
  MarkerCache cache;
  // A watcher opened in the new namespace: the program's reads the mount table it started with.
  LibraryWatch watcher;
  WatchedMarkers watched(cache, kServer, SIZE_MAX, &watcher);
  EXPECT_EQ(walk(watched), read_now(root()));
  const fs::path place = root() / "Physics" / "s1";
  ASSERT_EQ(::mount("marrowby-test", place.c_str(), "tmpfs", 0, nullptr), 0);
  const Walked mounted = walk(watched);
  EXPECT_EQ(mounted, read_now(root()));
  for (const auto& [session, markers] : mounted)
    EXPECT_TRUE(session != "Physics/s1" || markers.empty()) << "the mount holds no log";
  // A log written on the mounted file system, then the mount taken away.
  library_.file(log("Physics", "s1"), marker_line("on tmpfs"));
  EXPECT_EQ(walk(watched), read_now(root()));
  ASSERT_EQ(::umount(place.c_str()), 0);
  EXPECT_EQ(walk(watched), read_now(root()));
}

// A course given as an argument: by the server's rules a real folder is walked, a missing one or
// a link is nothing, anything else is the plain walk's error; by the window's, only a course of
// the root's listing is walked.
TEST_F(WatchedMarkersTest, ACourseGivenIsWalkedAsThePlainWalkDoes) {
  add("Physics", "s1", "one");
  add("Algebra", "s1", "two");
  add(".hidden", "s1", "three");
  fs::create_directory_symlink(root() / "Physics", root() / "Linked");
  library_.file(root() / "Notes", "not a folder");
  for (const MarkerWalkRules* rules : {&kServer, &kWindow}) {
    MarkerCache cache;
    WatchedMarkers watched(cache, *rules);
    for (const char* course : {"Physics", "Algebra", "Missing", "Linked", ".hidden"}) {
      SCOPED_TRACE(course);
      EXPECT_EQ(walk(watched, course), read_now(root(), course, *rules));
      EXPECT_EQ(walk(watched, course), read_now(root(), course, *rules));
    }
    const auto visit = [](const std::string&, const std::string&, const LogMarkers&) {
      return true;
    };
    auto file = watched.for_each_session(root(), "Notes", visit);
    auto plain = for_each_session_plain(root(), "Notes", *rules, cache, visit);
    EXPECT_EQ(file.has_value(), plain.has_value());
    if (!file && !plain) {
      EXPECT_EQ(file.error(), plain.error());
    }
  }
  MarkerCache cache;
  WatchedMarkers watched(cache, kServer);
  const auto visit = [](const std::string&, const std::string&, const LogMarkers&) { return true; };
  EXPECT_EQ(watched.for_each_session(root(), "Notes", visit).error(), "not a folder");
  WatchedMarkers window(cache, kWindow);
  EXPECT_TRUE(window.for_each_session(root(), "Notes", visit).has_value())
      << "not a course of the listing: nothing";
}

// A walk asked to stop by its caller stops before the next session.
TEST_F(WatchedMarkersTest, ACancelledWalkStops) {
  add("Physics", "s1", "one");
  add("Physics", "s2", "two");
  bool stop = false;
  MarkerWalkRules rules = kServer;
  rules.cancelled = [&stop] { return stop; };
  MarkerCache cache;
  WatchedMarkers watched(cache, rules);
  size_t seen = 0;
  auto walked = watched.for_each_session(
      root(), std::nullopt, [&](const std::string&, const std::string&, const LogMarkers&) {
        ++seen;
        stop = true;
        return true;
      });
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "cancelled");
  EXPECT_EQ(seen, 1u);
}

// A random run of changes of every kind, each walk held against the library read now: with the
// real clock (the status check alone would read fresh logs again), with a clock that settles every
// log (the status check alone would trust an unchanged status), and with too few watches for the
// library (some folders and logs are looked at on every walk); and a walk of every course that
// tells its version brings, at a version told again, what it brought at that version first.
TEST_F(WatchedMarkersTest, RandomChangesAgreeWithReadingEveryLogNow) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    fs::remove_all(root());
    std::mt19937 rng(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> course_names = {"Physics", "Algebra", "Ünterricht", ".hidden"};
    const auto course = [&] { return course_names[pick(course_names.size())]; };
    const auto session = [&] { return "s" + std::to_string(pick(4)); };
    for (int k = 0; k < 6; ++k) add(course(), session(), "first" + std::to_string(k));

    MarkerCache real_cache, few_cache, window_cache, told_cache;
    MarkerCache settled_cache(clock_an_hour_ahead);
    WatchedMarkers real(real_cache, kServer), settled(settled_cache, kServer),
        few(few_cache, kServer, 9), window(window_cache, kWindow), told(told_cache, kServer);
    std::map<uint64_t, Walked> told_at;
    size_t told_again = 0;
    int serial = 0;
    for (int step = 0; step < 200; ++step) {
      const std::string c = course(), s = session();
      const fs::path folder = root() / c / s;
      const fs::path events = folder / "events.jsonl";
      const std::string note = "note" + std::to_string(++serial);
      std::error_code ec;
      // A change a link or a missing folder gets in the way of is not made.
      try {
        switch (pick(17)) {
          case 0:
          case 1:
            if (fs::is_directory(folder, ec)) append(events, marker_line(note));
            break;
          case 2:
            if (fs::is_directory(folder, ec))
              append(events, R"({"t":"transcript","text":"x"})"
                             "\n");
            break;
          case 3:
            if (fs::symlink_status(events, ec).type() == fs::file_type::regular &&
                fs::file_size(events, ec) >= marker_line("note0000").size()) {
              std::string same = marker_line("note" + std::to_string(1000 + pick(9000)));
              overwrite_keeping_mtime(events, same);
            }
            break;
          case 4:
            if (fs::is_directory(folder, ec)) {
              marrowby_lib::testing::write_file(folder / "tmp", marker_line(note));
              fs::rename(folder / "tmp", events, ec);
            }
            break;
          case 5:
            fs::remove(events, ec);
            break;
          case 6:
            fs::remove_all(folder, ec);
            break;
          case 7:
            add(c, s, note);
            break;
          case 8:
            if (fs::is_directory(folder, ec)) fs::rename(folder, root() / c / session(), ec);
            break;
          case 9:
            if (pick(3) == 0) fs::remove_all(root() / c, ec);
            break;
          case 10: {
            // A course or a session folder replaced by a link to another.
            // Only a real folder is linked to, so that no loop of links comes about.
            const fs::path target = pick(2) ? root() / course() : root() / c / session();
            const fs::path place = pick(2) ? root() / c : folder;
            if (fs::symlink_status(target, ec).type() == fs::file_type::directory &&
                place != target) {
              fs::remove_all(place, ec);
              fs::create_directories(place.parent_path(), ec);
              fs::create_directory_symlink(target, place, ec);
            }
            break;
          }
          case 11:
            // The log replaced by a link to another log, or by a hard link written through the
            // other name.
            if (fs::is_directory(folder, ec) && !fs::is_symlink(folder, ec)) {
              const fs::path other = root() / course() / session() / "events.jsonl";
              if (fs::symlink_status(other, ec).type() == fs::file_type::regular &&
                  other != events) {
                fs::remove(events, ec);
                if (pick(2)) {
                  fs::create_symlink(other, events, ec);
                } else {
                  fs::create_hard_link(other, events, ec);
                  append(other, marker_line(note));
                }
              }
            }
            break;
          case 12:
            if (fs::is_directory(folder, ec)) {
              fs::remove(events, ec);
              if (pick(2)) {
                ::mkfifo(events.c_str(), 0600);
              } else {
                append(events, marker_line(note) + "\xFF\n");
              }
            }
            break;
          case 13:
            if (fs::symlink_status(events, ec).type() == fs::file_type::regular)
              fs::resize_file(events, pick(2) ? 0 : fs::file_size(events, ec) / 2, ec);
            break;
          case 14:
            if (pick(4) == 0) {
              // The whole root replaced.
              const fs::path old = root().string() + ".old";
              fs::remove_all(old, ec);
              fs::rename(root(), old, ec);
              add(c, s, note);
            }
            break;
          case 16:
            // The record made a FIFO or a link, or a file again.
            if (fs::is_directory(folder, ec) && !fs::is_symlink(folder, ec)) {
              const fs::path record = folder / "session.json";
              const bool file = fs::symlink_status(record, ec).type() == fs::file_type::regular;
              fs::remove(record, ec);
              if (!file) {
                marrowby_lib::testing::write_file(record, "{}");
              } else if (pick(2)) {
                ::mkfifo(record.c_str(), 0600);
              } else {
                fs::create_symlink(events, record, ec);
              }
            }
            break;
          case 15:
            if (fs::symlink_status(events, ec).type() == fs::file_type::regular) {
              const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
              ::utimensat(AT_FDCWD, events.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            break;
        }
      } catch (const fs::filesystem_error&) {
      }
      const Walked now = read_now(root());
      ASSERT_EQ(walk(real), now) << "step " << step;
      ASSERT_EQ(walk(settled), now) << "step " << step;
      ASSERT_EQ(walk(few), now) << "step " << step;
      ASSERT_LE(few.watches(), 9u);
      ASSERT_EQ(walk(window), read_now(root(), std::nullopt, kWindow)) << "step " << step;
      const std::string one = course_names[pick(3)];  // not the dot name, which is refused
      ASSERT_EQ(walk(real, one), read_now(root(), one)) << "step " << step;
      ASSERT_EQ(walk(window, one), read_now(root(), one, kWindow)) << "step " << step;
      // Walks of every course telling their versions, with a walk of one course between.
      ASSERT_EQ(walk_told(told, root(), told_at, told_again), now) << "step " << step;
      ASSERT_EQ(walk(told, one), read_now(root(), one)) << "step " << step;
      ASSERT_EQ(walk_told(told, root(), told_at, told_again), now) << "step " << step;
    }
    EXPECT_GT(told_again, 0u) << "a version kept by an unchanged library";
    fs::remove_all(root().string() + ".old");
  }
}

}  // namespace
}  // namespace marrowby_lib::index
