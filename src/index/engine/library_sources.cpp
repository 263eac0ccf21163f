#include "index/engine/library_sources.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "index/index_paths.h"
#include "index/library_fs.h"
#include "library_files/names.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

namespace files = marrowby_lib::common;
using Json = nlohmann::json;

Json stamp_json(const FileStamp& s) {
  return Json::array({s.dev, s.ino, s.mode, s.size, s.mtime_ns, s.ctime_ns, s.refused});
}

FileStamp stamp_from(const Json& j) {
  if (!j.is_array() || j.size() != 7) throw std::runtime_error("a file stamp is 7 numbers");
  return FileStamp{.dev = j[0].get<uint64_t>(),
                   .ino = j[1].get<uint64_t>(),
                   .mode = j[2].get<uint32_t>(),
                   .size = j[3].get<int64_t>(),
                   .mtime_ns = j[4].get<int64_t>(),
                   .ctime_ns = j[5].get<int64_t>(),
                   .refused = j[6].get<int>()};
}

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool unsure_at(const FileStamp& stamp, int64_t stamped_ns) {
  if (stamp.refused != 0) return false;
  constexpr int64_t kSecond = 1'000'000'000;
  const bool whole_seconds = stamp.mtime_ns % kSecond == 0 && stamp.ctime_ns % kSecond == 0;
  const int64_t settled_before =
      stamped_ns - (whole_seconds ? kUnsureWithinWholeSecondsNs : kUnsureWithinNs);
  return stamp.mtime_ns >= settled_before || stamp.ctime_ns >= settled_before;
}

FileStamp status_of_file(int root, std::string_view course, std::string_view session,
                         std::string_view file) {
  const std::string_view names[] = {course, session, file};
  return FileStamp::of(files::status_below(root, names));
}

}  // namespace

int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

bool SessionSources::unsure() const {
  if (stamped_ns == 0) return false;
  if (unsure_at(record, stamped_ns) || unsure_at(events, stamped_ns)) return true;
  for (const auto& [name, stamp] : slides) {
    if (unsure_at(stamp, stamped_ns)) return true;
  }
  return false;
}

bool differs(const SessionSources& was, const SessionSources& now) {
  return !was.same_files(now) || was.unsure();
}

FileStamp FileStamp::of(const files::LibraryResult<struct stat>& status) {
  if (!status) {
    return FileStamp{.refused = 1 + int(status.error().kind) + 1000 * status.error().os_errno};
  }
  return FileStamp{.dev = uint64_t(status->st_dev),
                   .ino = uint64_t(status->st_ino),
                   .mode = uint32_t(status->st_mode),
                   .size = int64_t(status->st_size),
                   .mtime_ns = nanos(status->st_mtim),
                   .ctime_ns = nanos(status->st_ctim),
                   .refused = 0};
}

std::string to_json(const LibrarySources& sources) {
  Json courses = Json::object();
  for (const auto& [course, sessions] : sources.courses) {
    Json of_course = Json::object();
    for (const auto& [session, s] : sessions) {
      Json slides = Json::object();
      for (const auto& [name, stamp] : s.slides) slides[name] = stamp_json(stamp);
      of_course[session] =
          Json{{"record", stamp_json(s.record)}, {"events", stamp_json(s.events)},
               {"slides", std::move(slides)},    {"transcript_chunks", s.transcript_chunks},
               {"slide_chunks", s.slide_chunks}, {"annotation_chunks", s.annotation_chunks},
               {"stamped_ns", s.stamped_ns}};
    }
    courses[course] = std::move(of_course);
  }
  Json out{
      {"version", sources.version},
      {"courses", std::move(courses)},
      {"pending", Json(std::vector<std::string>(sources.pending.begin(), sources.pending.end()))}};
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<LibrarySources, std::string> parse_library_sources(std::string_view bytes) {
  try {
    const Json j = Json::parse(bytes);
    LibrarySources out;
    out.version = j.at("version").get<uint32_t>();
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
        of_course.emplace(session, std::move(entry));
      }
    }
    for (const Json& name : j.at("pending")) out.pending.insert(name.get<std::string>());
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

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
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(files::last_os_error_text());
}

SessionSources stamps_now(int root, const std::string& course, const std::string& session,
                          const SessionSources& known) {
  SessionSources now;
  now.stamped_ns = wall_clock_ns();
  now.record = status_of_file(root, course, session, library_files::kSessionFile);
  now.events = status_of_file(root, course, session, library_files::kEventsFile);
  for (const auto& [name, stamp] : known.slides)
    now.slides.emplace(name, status_of_file(root, course, session, name));
  return now;
}

std::expected<std::set<std::string>, std::string> changed_sessions(int root,
                                                                   const LibrarySources& known) {
  std::set<std::string> changed = known.pending;
  auto courses = list_subdirs_below(root, {});
  if (!courses) return std::unexpected(courses.error());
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
      if (differs(was->second, stamps_now(root, course, session, was->second)))
        changed.insert(session);
    }
    // Sessions recorded and no longer listed.
    for (const auto& [session, _] : of_course) {
      if (!std::binary_search(sessions->begin(), sessions->end(), session)) changed.insert(session);
    }
  }
  for (const auto& [course, sessions] : known.courses) {
    if (std::binary_search(courses->begin(), courses->end(), course)) continue;
    for (const auto& [session, _] : sessions) changed.insert(session);
  }
  return changed;
}

}  // namespace marrowby_lib::index
