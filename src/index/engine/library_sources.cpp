/*
 * Tells which sessions of the library changed since they were indexed, and keeps the record that
 * this is judged by as JSON in the index folder. changed_sessions walks the course folders, takes
 * fresh stamps with stamps_now and has files_hold compare them with the recorded ones; a file
 * whose stamp differs or cannot be relied on is read and its digest compared. Digests read on the
 * way are shared through SourceChecks under its mutex, so a later look can reuse them. A session
 * whose contents held under new stamps is handed back restamped, to be recorded without indexing
 * it again.
 */
#include "index/engine/library_sources.h"

#include <time.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "common/atomic_file.h"
#include "common/mutex.h"
#include "common/os_error.h"
#include "index/index_paths.h"
#include "index/library_fs.h"
#include "library_files/names.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;
using Json = nlohmann::json;

// The position in the array is the format: stamp_from reads the same eight places, so a field
// added or moved here must be changed there too, and kSourcesVersion with it.
Json stamp_json(const FileStamp& s) {
  return Json::array({s.dev, s.ino, s.mode, s.size, s.mtime_ns, s.ctime_ns, s.refused, s.links});
}

// Throws on a wrong shape or type; parse_library_sources turns that into its error.
FileStamp stamp_from(const Json& j) {
  if (!j.is_array() || j.size() != 8) throw std::runtime_error("a file stamp is 8 numbers");
  return FileStamp{.dev = j[0].get<uint64_t>(),
                   .ino = j[1].get<uint64_t>(),
                   .mode = j[2].get<uint32_t>(),
                   .size = j[3].get<int64_t>(),
                   .mtime_ns = j[4].get<int64_t>(),
                   .ctime_ns = j[5].get<int64_t>(),
                   .refused = j[6].get<int>(),
                   .links = j[7].get<uint64_t>()};
}

// The high half comes first, and both are padded with zeros to 16 digits, so that digest_from can
// cut the text at 16: high 1 and low 255 give fifteen zeros and "1", then fourteen zeros and "ff".
std::string digest_text(const FileDigest& d) {
  // 32 digits and the terminating null.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(d.high),
                static_cast<unsigned long long>(d.low));
  return text;
}

FileDigest digest_from(const Json& j) {
  const std::string& text = j.get_ref<const std::string&>();
  const auto half = [&](size_t at) {
    uint64_t v = 0;
    for (size_t k = at; k < at + 16; ++k) {
      const char c = text[k];
      // Upper-case digits are refused, as digest_text writes lower-case ones. "1f" is taken as 1,
      // then 1 << 4 | 15 = 31.
      const int n = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (n < 0) throw std::runtime_error("a digest is 32 hexadecimal digits");
      v = v << 4 | uint64_t(n);
    }
    return v;
  };
  // Checked before half runs, which reads up to text[31] without a check of its own.
  if (text.size() != 32) throw std::runtime_error("a digest is 32 hexadecimal digits");
  return FileDigest{.high = half(0), .low = half(16)};
}

// A digest that is not known is written as null, which optional_digest_from reads back as none.
Json optional_digest_json(const std::optional<FileDigest>& d) {
  return d ? Json(digest_text(*d)) : Json();
}

std::optional<FileDigest> optional_digest_from(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return digest_from(j);
}

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// What a file was found to hold under one status, and when it was read.
struct Verdict {
  FileStamp stamp;
  FileDigest digest;
  // Taken before the file was opened, so that a write made during the read counts as close to it.
  int64_t read_ns = 0;
};

}  // namespace

// The digests read through one SourceChecks, by the file's names below the library root, and its
// counts.
struct SourceChecks::Verdicts {
  common::Mutex mutex;
  // Guarded apart from the two counters, which are atomic and can be read without the lock.
  std::unordered_map<std::string, Verdict> by_file GUARDED_BY(mutex);
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> statuses{0};
};

SourceChecks::SourceChecks() : verdicts_(std::make_unique<Verdicts>()) {}

// Defined here, where Verdicts is complete, as the unique_ptr needs to delete it.
SourceChecks::~SourceChecks() = default;

uint64_t SourceChecks::file_statuses_taken() const {
  return verdicts_->statuses.load(std::memory_order_relaxed);
}

uint64_t SourceChecks::files_digested() const {
  return verdicts_->reads.load(std::memory_order_relaxed);
}

namespace {

// The digest of the regular file `course` / `session` / `file` below the root, when its status
// is still `expected` before and after the read; none when it is not, or cannot be read.
std::optional<FileDigest> digest_now(SourceChecks& checks, int root, const std::string& course,
                                     const std::string& session, std::string_view file,
                                     const FileStamp& expected) {
  // The slashes keep the parts apart: without them "ab" and "c" would share a key with "a" and
  // "bc".
  std::string key = course;
  key += '/';
  key += session;
  key += '/';
  key += file;
  SourceChecks::Verdicts& v = checks.verdicts();
  {
    common::MutexLock lock(v.mutex);
    auto it = v.by_file.find(key);
    // An equal stamp is not enough: a write soon after the read can leave the same size and times,
    // so a file whose times lie close to the read is read again.
    if (it != v.by_file.end() && it->second.stamp == expected &&
        !expected.unsure(it->second.read_ns, wall_clock_ns())) {
      return it->second.digest;
    }
  }
  const int64_t read_ns = wall_clock_ns();
  const std::string_view names[] = {course, session, file};
  auto fd = files::open_file_below(root, names);
  if (!fd) return std::nullopt;
  struct stat before;
  // Asked of the open file, not of its name: a file put in its place since `expected` was taken
  // shows here, and what is hashed below is the file this status belongs to.
  if (::fstat(fd->get(), &before) != 0 || !(FileStamp::of(before) == expected)) return std::nullopt;
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) return std::nullopt;
  XXH3_128bits_reset(state);
  // Read in pieces of 64 KiB, so that the memory used does not grow with the file.
  std::vector<char> buffer(1 << 16);
  bool read_whole = true;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it gave anything: tried again, not taken as a
      // failure.
      if (errno == EINTR) continue;
      read_whole = false;
      break;
    }
    XXH3_128bits_update(state, buffer.data(), size_t(n));
  }
  const XXH128_hash_t hash = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  // Counts reads that failed midway or whose file changed too; a digest answered from by_file is
  // not counted.
  v.reads.fetch_add(1, std::memory_order_relaxed);
  struct stat after;
  // A file written to during the read may have been hashed half old and half new; its changed
  // status drops that hash before it can be kept.
  if (!read_whole || ::fstat(fd->get(), &after) != 0 || !(FileStamp::of(after) == expected))
    return std::nullopt;
  const FileDigest digest{.high = hash.high64, .low = hash.low64};
  // The lock is not held while the file is read, so two threads may read the same file; the later
  // one replaces the entry.
  common::MutexLock lock(v.mutex);
  v.by_file.insert_or_assign(std::move(key), Verdict{expected, digest, read_ns});
  return digest;
}

// Whether one file holds what was read from it: recorded as `recorded` with `digest` at
// `stamped_ns` (0: not known), its status now `now` (none: not looked at).
bool file_holds(SourceChecks& checks, int root, const std::string& course,
                const std::string& session, std::string_view file, const FileStamp& recorded,
                const std::optional<FileDigest>& digest, const FileStamp* now, int64_t stamped_ns,
                int64_t now_ns) {
  if (now == nullptr) return false;
  // The cheap way, without a read. A file recorded as refused and refused the same way now passes
  // here as well, since a refusal is not unsure. With stamped_ns 0 there is no time to judge by,
  // and the equal stamp is enough.
  if (*now == recorded && (stamped_ns == 0 || !recorded.unsure(stamped_ns, now_ns))) return true;
  // Nothing to compare with, or nothing that can be read as a file: taken as changed.
  if (!digest || now->refused != 0 || !S_ISREG(now->mode)) return false;
  const auto found = digest_now(checks, root, course, session, file, *now);
  return found && *found == *digest;
}

// A file that is missing or cannot be looked at gives a stamp with `refused` set, not an error, so
// that its absence can be recorded and compared like a status.
FileStamp status_of_file(SourceChecks& checks, int root, std::string_view course,
                         std::string_view session, std::string_view file) {
  checks.verdicts().statuses.fetch_add(1, std::memory_order_relaxed);
  const std::string_view names[] = {course, session, file};
  return FileStamp::of(files::status_below(root, names));
}

}  // namespace

// The real-time clock, since the result is compared with file times, which a steady clock could
// not be.
int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

// Hashing in one go gives the same value as the piecewise hashing in digest_now, so digests from
// either can be compared.
FileDigest FileDigest::of(std::string_view bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return FileDigest{.high = hash.high64, .low = hash.low64};
}

// Whether a file time lies so close to the stamping, or after it, that a later write might not
// show in the stamp. The window starts from stamped_ns, not from now: a file written at 100 s and
// stamped at 100 s stays unsure however late it is asked, until it is stamped anew. A time further
// ahead of now than kUnsureAheadNs lies outside the window.
bool FileStamp::unsure(int64_t stamped_ns, int64_t now_ns) const {
  if (refused != 0) return false;
  constexpr int64_t kSecond = 1'000'000'000;
  // Two times without a fraction are taken as coming from a file system that keeps whole seconds,
  // and get an allowance of their own: 5'000'000'000 and 7'000'000'000 do, 5'000'000'001 and
  // 7'000'000'000 do not.
  const bool whole_seconds = mtime_ns % kSecond == 0 && ctime_ns % kSecond == 0;
  const int64_t from = stamped_ns - (whole_seconds ? kUnsureWithinWholeSecondsNs : kUnsureWithinNs);
  const int64_t to = now_ns + kUnsureAheadNs;
  const auto near = [&](int64_t t) { return t >= from && t <= to; };
  return near(mtime_ns) || near(ctime_ns);
}

bool SessionSources::unsure(int64_t now_ns) const {
  // No known time of stamping, so no window to judge by; file_holds treats 0 the same way.
  if (stamped_ns == 0) return false;
  if (record.unsure(stamped_ns, now_ns) || events.unsure(stamped_ns, now_ns)) return true;
  for (const auto& [name, stamp] : slides) {
    if (stamp.unsure(stamped_ns, now_ns)) return true;
  }
  return false;
}

bool SessionSources::linked_elsewhere() const {
  if (record.linked_elsewhere() || events.linked_elsewhere()) return true;
  for (const auto& [name, stamp] : slides) {
    if (stamp.linked_elsewhere()) return true;
  }
  return false;
}

// Stops at the first file that does not hold, so that the rest are not read for nothing. The names
// come from `was`: a slide that `now` alone has is not looked at.
bool files_hold(SourceChecks& checks, int root, const std::string& course,
                const std::string& session, const SessionSources& was, const SessionSources& now) {
  const int64_t now_ns = wall_clock_ns();
  const auto holds = [&](std::string_view file, const FileStamp& recorded,
                         const std::optional<FileDigest>& digest, const FileStamp* current) {
    return file_holds(checks, root, course, session, file, recorded, digest, current,
                      was.stamped_ns, now_ns);
  };
  if (!holds(library_files::kSessionFile, was.record, was.digests.record, &now.record) ||
      !holds(library_files::kEventsFile, was.events, was.digests.events, &now.events)) {
    return false;
  }
  for (const auto& [name, stamp] : was.slides) {
    // A slide missing from `now` is passed as null and does not hold; one without a recorded
    // digest can hold by its stamp alone.
    auto current = now.slides.find(name);
    auto digest = was.digests.slides.find(name);
    if (!holds(name, stamp,
               digest == was.digests.slides.end() ? std::nullopt
                                                  : std::optional<FileDigest>(digest->second),
               current == now.slides.end() ? nullptr : &current->second)) {
      return false;
    }
  }
  return true;
}

// Keeps the digests and chunk counts of `was` and takes the stamps of `now`. Meant for after
// files_hold said yes: otherwise new stamps would vouch for contents that were not indexed.
SessionSources restamped(const SessionSources& was, const SessionSources& now) {
  SessionSources out = was;
  out.record = now.record;
  out.events = now.events;
  for (auto& [name, stamp] : out.slides) {
    if (auto it = now.slides.find(name); it != now.slides.end()) stamp = it->second;
  }
  // Moves with the stamps, as unsure measures them against it.
  out.stamped_ns = now.stamped_ns;
  return out;
}

FileStamp FileStamp::of(const files::LibraryResult<struct stat>& status) {
  if (!status) {
    // The kind and the errno packed into one number, with 1 added so that it is not 0 even when
    // both are: kind 2 with errno 13 gives 1 + 2 + 13000 = 13003.
    return FileStamp{.refused = 1 + int(status.error().kind) + 1000 * status.error().os_errno};
  }
  return FileStamp{.dev = uint64_t(status->st_dev),
                   .ino = uint64_t(status->st_ino),
                   .mode = uint32_t(status->st_mode),
                   .size = int64_t(status->st_size),
                   .mtime_ns = nanos(status->st_mtim),
                   .ctime_ns = nanos(status->st_ctim),
                   .refused = 0,
                   .links = uint64_t(status->st_nlink)};
}

std::string to_json(const LibrarySources& sources) {
  Json courses = Json::object();
  for (const auto& [course, sessions] : sources.courses) {
    Json of_course = Json::object();
    for (const auto& [session, s] : sessions) {
      Json slides = Json::object();
      for (const auto& [name, stamp] : s.slides) slides[name] = stamp_json(stamp);
      Json slide_digests = Json::object();
      for (const auto& [name, digest] : s.digests.slides) slide_digests[name] = digest_text(digest);
      Json digests{{"record", optional_digest_json(s.digests.record)},
                   {"events", optional_digest_json(s.digests.events)},
                   {"slides", std::move(slide_digests)}};
      of_course[session] =
          Json{{"record", stamp_json(s.record)}, {"events", stamp_json(s.events)},
               {"slides", std::move(slides)},    {"transcript_chunks", s.transcript_chunks},
               {"slide_chunks", s.slide_chunks}, {"annotation_chunks", s.annotation_chunks},
               {"stamped_ns", s.stamped_ns},     {"digests", std::move(digests)}};
    }
    courses[course] = std::move(of_course);
  }
  Json out{
      {"version", sources.version},
      {"courses", std::move(courses)},
      {"pending", Json(std::vector<std::string>(sources.pending.begin(), sources.pending.end()))}};
  // File names are bytes and need not be UTF-8; by default dump would throw on such a name, here
  // the bad bytes are replaced.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<LibrarySources, std::string> parse_library_sources(std::string_view bytes) {
  try {
    const Json j = Json::parse(bytes);
    LibrarySources out;
    out.version = j.at("version").get<uint32_t>();
    // Looked at before the rest, whose shape may differ in another version.
    if (out.version != kSourcesVersion) return std::unexpected(std::string("another version"));
    for (const auto& [course, sessions] : j.at("courses").items()) {
      auto& of_course = out.courses[course];
      for (const auto& [session, s] : sessions.items()) {
        SessionSources entry;
        entry.record = stamp_from(s.at("record"));
        entry.events = stamp_from(s.at("events"));
        for (const auto& [name, stamp] : s.at("slides").items())
          entry.slides.emplace(name, stamp_from(stamp));
        entry.transcript_chunks = s.at("transcript_chunks").get<uint64_t>();
        entry.slide_chunks = s.at("slide_chunks").get<uint64_t>();
        entry.annotation_chunks = s.at("annotation_chunks").get<uint64_t>();
        entry.stamped_ns = s.at("stamped_ns").get<int64_t>();
        const Json& digests = s.at("digests");
        entry.digests.record = optional_digest_from(digests.at("record"));
        entry.digests.events = optional_digest_from(digests.at("events"));
        for (const auto& [name, digest] : digests.at("slides").items())
          entry.digests.slides.emplace(name, digest_from(digest));
        of_course.emplace(session, std::move(entry));
      }
    }
    for (const Json& name : j.at("pending")) out.pending.insert(name.get<std::string>());
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// No record is not an error: none is returned when the file has no status to give. A file that is
// there but cannot be read or parsed is an error.
std::expected<std::optional<LibrarySources>, std::string> read_library_sources() {
  auto root = paths::root_dir_path();
  if (!root) return std::unexpected(root.error());
  const std::string_view names[] = {kIndexRootName, kSourcesFileName};
  auto base = files::open_base_folder(*root);
  if (!base || !files::status_below(base->get(), names)) return std::nullopt;
  auto bytes = files::read_file_below(base->get(), names, SIZE_MAX);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto sources = parse_library_sources(*bytes);
  if (!sources) return std::unexpected(sources.error());
  return std::move(*sources);
}

std::expected<void, std::string> write_library_sources(const LibrarySources& sources) {
  auto folder = index_root_dir();
  if (!folder) return std::unexpected(folder.error());
  return files::write_file_atomic(*folder / kSourcesFileName, to_json(sources));
}

std::expected<void, std::string> remove_library_sources() {
  auto folder = index_root_dir();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / kSourcesFileName;
  // A file already gone counts as removed, so a second call succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(files::last_os_error_text());
}

SessionSources stamps_now(SourceChecks& checks, int root, const std::string& course,
                          const std::string& session, const SessionSources& known) {
  SessionSources now;
  // Read before the statuses, so that a write made while they are taken falls inside the window of
  // unsure.
  now.stamped_ns = wall_clock_ns();
  now.record = status_of_file(checks, root, course, session, library_files::kSessionFile);
  now.events = status_of_file(checks, root, course, session, library_files::kEventsFile);
  for (const auto& [name, stamp] : known.slides)
    now.slides.emplace(name, status_of_file(checks, root, course, session, name));
  return now;
}

// A folder that cannot be listed fails the whole look; passed over, its sessions would seem
// removed.
std::expected<SessionChanges, std::string> changed_sessions(SourceChecks& checks, int root,
                                                            const LibrarySources& known) {
  SessionChanges out;
  std::set<std::string>& changed = out.changed;
  // Sessions left pending count as changed whatever their files say.
  changed = known.pending;
  auto courses = list_subdirs_below(root, {});
  if (!courses) return std::unexpected(courses.error());
  // An empty map to refer to for a course not recorded yet, whose sessions then all come out as
  // changed.
  static const std::map<std::string, SessionSources> kNone;
  for (const std::string& course : *courses) {
    const std::string_view folder[] = {course};
    auto sessions = list_subdirs_below(root, folder);
    if (!sessions) return std::unexpected(sessions.error());
    auto recorded = known.courses.find(course);
    const auto& of_course = recorded == known.courses.end() ? kNone : recorded->second;
    for (const std::string& session : *sessions) {
      auto was = of_course.find(session);
      if (was == of_course.end()) {
        changed.insert(session);
        continue;
      }
      const SessionSources now = stamps_now(checks, root, course, session, was->second);
      if (!files_hold(checks, root, course, session, was->second, now)) {
        changed.insert(session);
      } else if (!was->second.same_files(now) ||
                 (was->second.unsure(now.stamped_ns) && !now.unsure(now.stamped_ns))) {
        // The contents held, but the old stamps no longer serve: they differ, or they were taken
        // too close to a write and would have the files read again at the next look.
        out.restamped[course][session] = restamped(was->second, now);
      }
    }
    // Sessions recorded and no longer listed.
    for (const auto& [session, _] : of_course) {
      // Needs the listing in sorted order, as does the search among the courses below.
      if (!std::binary_search(sessions->begin(), sessions->end(), session)) changed.insert(session);
    }
  }
  for (const auto& [course, sessions] : known.courses) {
    if (std::binary_search(courses->begin(), courses->end(), course)) continue;
    for (const auto& [session, _] : sessions) changed.insert(session);
  }
  // `changed` holds session names without their course, so a session may be restamped in one
  // course and changed by its namesake in another: with "s1" unchanged in "a" and new in "b", the
  // entry under "a" is dropped. Done last, once `changed` is complete; erase gives the next
  // course, as the erased iterator cannot be advanced.
  for (auto course = out.restamped.begin(); course != out.restamped.end();) {
    std::erase_if(course->second, [&](const auto& s) { return changed.contains(s.first); });
    course = course->second.empty() ? out.restamped.erase(course) : std::next(course);
  }
  return out;
}

}  // namespace marrowby_lib::index
