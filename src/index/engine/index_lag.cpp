#include "index/engine/index_lag.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "library_files/names.h"

namespace marrowby_lib::index {

namespace {

// A watcher of the lag's own when it is to watch other than the program does.
bool limited(const IndexLag::Options& options) {
  return !options.watch || options.max_watches != SIZE_MAX;
}

}  // namespace

IndexLag::IndexLag(Options options)
    : options_(options),
      own_(options.watcher == nullptr ? std::make_unique<LibraryWatch>() : nullptr),
      watcher_(options.watcher ? *options.watcher : *own_),
      own_sources_(options.sources == nullptr ? std::make_unique<SourceChecks>() : nullptr),
      sources_(options.sources ? *options.sources : *own_sources_),
      tree_(watcher_.tree()) {
  if (limited(options)) tree_.limit(options.watch, options.max_watches);
}

IndexLag::~IndexLag() = default;

size_t IndexLag::watches() const { return tree_.watches(); }

bool IndexLag::watching() const { return tree_.watching(); }

uint64_t IndexLag::changes_seen() const { return tree_.generation(); }

uint64_t IndexLag::whole_passes() const {
  common::MutexLock lock(mutex_);
  return whole_passes_;
}

uint64_t IndexLag::listing_changes() const {
  const uint64_t tree = tree_.listing_changes();
  common::MutexLock lock(mutex_);
  return tree + record_changes_;
}

uint64_t IndexLag::generation() const { return tree_.generation(); }

bool IndexLag::wait_for_change(uint64_t seen, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (tree_.wait(seen, deadline)) return true;
  // Without watches only a call's look counts the generation up; its time out says true.
  return !tree_.watching();
}

std::expected<IndexLag::Lagging, std::string> IndexLag::behind(
    const std::filesystem::path& root, std::shared_ptr<const LibrarySources> record_kept,
    const std::optional<std::string>& course_arg) {
  common::MutexLock lock(mutex_);
  return look_over(root, std::move(record_kept), course_arg, nullptr);
}

std::expected<IndexLag::Changes, std::string> IndexLag::changes(
    const std::filesystem::path& root, std::shared_ptr<const LibrarySources> record_kept) {
  common::MutexLock lock(mutex_);
  std::shared_ptr<const common::UniqueFd> folder;
  auto lagging = look_over(root, record_kept, std::nullopt, &folder);
  if (!lagging) return std::unexpected(lagging.error());
  Changes out;
  for (const auto& [name, _] : *lagging) out.sessions.changed.insert(name);
  if (folder) {
    // Sessions whose files hold what was recorded under other statuses, or under statuses the
    // record was unsure of: their statuses taken again now, as the whole pass would.
    const int64_t now_ns = wall_clock_ns();
    for (const auto& [course, sessions] : courses_) {
      auto recorded = record_kept->courses.find(course);
      if (recorded == record_kept->courses.end()) continue;
      for (const auto& [name, session] : sessions) {
        auto was = recorded->second.find(name);
        if (was == recorded->second.end() || lagging->contains(name)) continue;
        if (was->second.same_files(session.now) && !was->second.unsure(now_ns)) continue;
        const SessionSources now = stamps_now(sources_, folder->get(), course, name, was->second);
        if (!files_hold(sources_, folder->get(), course, name, was->second, now)) {
          // Changed since the look just made.
          out.sessions.changed.insert(name);
          (*lagging)[name].push_back(course);
        } else if (!was->second.same_files(now) ||
                   (was->second.unsure(now.stamped_ns) && !now.unsure(now.stamped_ns))) {
          out.sessions.restamped[course][name] = restamped(was->second, now);
        }
      }
    }
  }
  for (auto course = out.sessions.restamped.begin(); course != out.sessions.restamped.end();) {
    std::erase_if(course->second,
                  [&](const auto& s) { return out.sessions.changed.contains(s.first); });
    course = course->second.empty() ? out.sessions.restamped.erase(course) : std::next(course);
  }
  out.courses_of = std::move(*lagging);
  return out;
}

std::expected<IndexLag::Lagging, std::string> IndexLag::look_over(
    const std::filesystem::path& root, std::shared_ptr<const LibrarySources> record_kept,
    const std::optional<std::string>& course_arg, std::shared_ptr<const common::UniqueFd>* folder) {
  const LibrarySources& record = *record_kept;
  Lagging out;
  for (const std::string& name : record.pending) out.try_emplace(name);
  const auto in_scope = [&course_arg](const std::string& course) {
    return !course_arg || *course_arg == course;
  };
  const LibraryTree::Look look = tree_.look(root);
  if (!look.there) {
    // No library: every session the index holds is gone.
    courses_.clear();
    last_.reset();
    for (const auto& [course, sessions] : record.courses) {
      if (!in_scope(course)) continue;
      for (const auto& [session, _] : sessions) out.try_emplace(session);
    }
    return out;
  }
  if (!look.opened) return std::unexpected(look.error);
  if (folder) *folder = look.folder;
  if (look.epoch != epoch_) {
    // The tree was looked at afresh: so is every session.
    epoch_ = look.epoch;
    ++whole_passes_;
    courses_.clear();
    last_.reset();
  }
  if (last_ && last_->record == record_kept && last_->course == course_arg &&
      last_->generation == look.generation && look.watched) {
    return last_->lagging;
  }
  last_.reset();
  bool all_watched = look.watched;
  std::vector<std::string> courses = *look.courses;
  std::sort(courses.begin(), courses.end());
  std::erase_if(courses_, [&](const auto& course) {
    return !std::binary_search(courses.begin(), courses.end(), course.first);
  });

  static const std::map<std::string, SessionSources> kNone;
  for (const std::string& name : courses) {
    if (!in_scope(name)) continue;
    const LibraryTree::Sessions listing = tree_.sessions(name);
    if (!listing.error.empty()) return std::unexpected(listing.error);
    if (!listing.watched) all_watched = false;
    std::map<std::string, Session>& mine = courses_[name];
    auto recorded_course = record.courses.find(name);
    const auto& recorded =
        recorded_course == record.courses.end() ? kNone : recorded_course->second;
    std::set<std::string> here;
    for (const LibraryTree::SessionAt& at : listing.sessions) {
      if (!kept_by(kLibraryFolders, at.name)) continue;
      here.insert(at.name);
      Session& session = mine[at.name];
      auto was = recorded.find(at.name);
      const SessionSources* known = was == recorded.end() ? nullptr : &was->second;
      // A record of other slide-text files than those looked at: looked at again, with them.
      const bool slides_unseen =
          known && std::any_of(known->slides.begin(), known->slides.end(), [&](const auto& slide) {
            return !session.now.slides.contains(slide.first);
          });
      if (!listing.watched || !session.fresh || session.stamp != at.stamp || slides_unseen)
        look_at(look.folder->get(), name, at.name, session, known);
      if (!session.fresh) all_watched = false;
      // Files whose statuses differ from the record are known by their digests.
      if (!known || !files_hold(sources_, look.folder->get(), name, at.name, *known, session.now))
        out.try_emplace(at.name);
    }
    std::erase_if(mine, [&](const auto& session) { return !here.contains(session.first); });
    for (const auto& [session_name, _] : recorded) {
      if (!here.contains(session_name)) out.try_emplace(session_name);
    }
  }
  for (const auto& [name, sessions] : record.courses) {
    if (!in_scope(name) || std::binary_search(courses.begin(), courses.end(), name)) continue;
    for (const auto& [session, _] : sessions) out.try_emplace(session);
  }
  // Every course in scope was listed just now: where each lagging session is found.
  for (const std::string& name : courses) {
    if (!in_scope(name)) continue;
    const std::map<std::string, Session>& mine = courses_[name];
    for (auto& [session, holders] : out) {
      if (mine.contains(session)) holders.push_back(name);
    }
  }
  if (all_watched) last_ = LastAnswer{std::move(record_kept), course_arg, look.generation, out};
  return out;
}

void IndexLag::look_at(int root, const std::string& course, const std::string& name,
                       Session& session, const SessionSources* recorded) {
  // The folder and each file of it the index reads are watched before their statuses are taken.
  std::vector<std::string> files = {std::string(library_files::kSessionFile),
                                    std::string(library_files::kEventsFile)};
  if (recorded) {
    for (const auto& [file, _] : recorded->slides) files.push_back(file);
  }
  const LibraryTree::SessionWatch watched = tree_.watch_session(course, name, files);
  static const SessionSources kNoFiles;
  const FileStamp was = session.now.record;
  session.now = stamps_now(sources_, root, course, name, recorded ? *recorded : kNoFiles);
  if (!(was == session.now.record)) ++record_changes_;
  // A file with names elsewhere is written through them unseen by the folder's watch: looked at
  // each call, though its own watch tells of such writes too.
  session.fresh = watched.watched && !session.now.linked_elsewhere();
  session.stamp = watched.stamp;
}

}  // namespace marrowby_lib::index
