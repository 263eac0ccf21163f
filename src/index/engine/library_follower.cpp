#include "index/library_follower.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "index/engine/index_lag.h"
#include "index/engine/kept_record.h"
#include "index/engine/live_index.h"
#include "index/engine/rebuild.h"
#include "index/lecture_index.h"
#include "paths/paths.h"

namespace marrowby_lib::index {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a wait for the watches lasts before a stop is looked for again.
constexpr int kStepMs = 200;
// How often a library without watches is looked at whole.
constexpr milliseconds kUnwatchedLook{5000};
constexpr milliseconds kFirstPause{30000};
constexpr milliseconds kLongestPause{300000};

}  // namespace

nlohmann::json news_payload(const LibraryNews& news) {
  return nlohmann::json{{"listing", news.listing},
                        {"behind", news.behind},
                        {"updating", news.updating},
                        {"error", news.error ? nlohmann::json(*news.error) : nlohmann::json()}};
}

struct LibraryFollower::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    if (!options.clock) options.clock = marrowby_lib::common::shared_system_clock();
  }

  void run();
  void say(const LibraryNews& news) const {
    if (options.on_news) options.on_news(news);
  }

  Options options;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

void LibraryFollower::Impl::run() {
  ::pthread_setname_np(::pthread_self(), "library-follow");
  IndexLag& lag = live_index(IndexAccess::MayCreate).lag();
  static const auto kNothingRecorded = std::make_shared<const LibrarySources>();
  const milliseconds quiet{options.quiet_ms};

  std::optional<uint64_t> listing_said;
  size_t behind_said = 0;
  uint64_t changes = lag.changes_seen();
  Steady::time_point last_change = Steady::now();
  Steady::time_point last_look{};
  // When a failed update may be tried again; the earliest time point while none failed.
  Steady::time_point retry_at = Steady::time_point::min();
  milliseconds pause = kFirstPause;
  bool look = true;

  while (!stopping.load()) {
    if (!look) {
      const bool queued = lag.wait_for_change(kStepMs);
      if (stopping.load()) break;
      const Steady::time_point now = Steady::now();
      const bool quiet_now = now - last_change >= quiet && now >= retry_at;
      if (lag.watching()) {
        look = queued || (behind_said > 0 && quiet_now);
      } else {
        look = now - last_look >= kUnwatchedLook || (behind_said > 0 && quiet_now);
      }
      if (!look) continue;
    }
    look = false;
    last_look = Steady::now();

    auto root = marrowby_lib::paths::root_dir_path();
    if (!root) continue;
    auto record = kept_index_record();
    if (!record) continue;
    const bool usable = record->usable();
    auto behind = lag.behind(*root, usable ? record->sources : kNothingRecorded, std::nullopt);
    if (!behind) continue;

    const Steady::time_point now = Steady::now();
    LibraryNews news;
    const uint64_t listing = lag.listing_changes();
    // The first look tells of the listing too: what changed before it is not missed.
    news.listing = !listing_said || *listing_said != listing;
    listing_said = listing;
    news.behind = usable ? behind->size() : 0;
    if (const uint64_t seen = lag.changes_seen(); seen != changes || news.behind != behind_said) {
      changes = seen;
      last_change = now;
    }
    news.updating =
        news.behind > 0 && now - last_change >= quiet && now >= retry_at && !index_build_running();
    if (news.listing || news.behind != behind_said || news.updating) say(news);
    behind_said = news.behind;
    if (!news.updating) continue;

    auto updated = desktop_lecture_index().update(options.progress, *options.clock);
    look = true;  // what is left, at once
    if (updated) {
      retry_at = Steady::time_point::min();
      pause = kFirstPause;
    } else if (updated.error() != kBuildInProgressText &&
               updated.error() != LectureIndex::kNeedsUpdateRebuildText) {
      LibraryNews failed;
      failed.behind = behind_said;
      failed.error = updated.error();
      say(failed);
      retry_at = Steady::now() + pause;
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

LibraryFollower::LibraryFollower(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LibraryFollower::~LibraryFollower() {
  impl_->stopping.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace marrowby_lib::index
