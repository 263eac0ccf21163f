#include "index/library_follower.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "index/engine/index_failures.h"
#include "index/engine/index_lag.h"
#include "index/engine/index_state.h"
#include "index/engine/kept_record.h"
#include "index/engine/live_index.h"
#include "index/engine/open_index.h"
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
constexpr milliseconds kLongestPause{300000};
// How soon an update that met another program's writer looks again (doubling while that writer
// goes on, up to the first pause, when it is said), and how soon the follower asks again whether it
// may write once it was told it may not.
constexpr milliseconds kWriterLook{500};
constexpr milliseconds kHolderLook{1000};

}  // namespace

nlohmann::json news_payload(const LibraryNews& news) {
  return nlohmann::json{{"listing", news.listing},
                        {"behind", news.behind},
                        {"updating", news.updating},
                        {"error", news.error ? nlohmann::json(*news.error) : nlohmann::json()},
                        {"held_back", news.held_back}};
}

struct LibraryFollower::Impl {
  Impl(LibraryIndexState& s, Options o) : state(s), options(std::move(o)) {
    if (!options.clock) options.clock = marrowby_lib::common::shared_system_clock();
  }

  void run();
  void say(const LibraryNews& news) const {
    if (options.on_news) options.on_news(news);
  }
  bool may_write() const { return !options.may_write || options.may_write(); }

  LibraryIndexState& state;
  Options options;
  std::atomic<bool> stopping{false};
  std::atomic<bool> held{true};  // the library folder at the path is this program's
  std::thread thread;
};

void LibraryFollower::Impl::run() {
  ::pthread_setname_np(::pthread_self(), "library-follow");
  IndexLag& lag =
      live_index(state, options.assistant ? IndexAccess::ReadOnly : IndexAccess::MayCreate).lag();
  std::atomic<bool>& restoring = state.parts().restoring;
  std::atomic<uint64_t>& removals = state.parts().removals;
  static const auto kNothingRecorded = std::make_shared<const LibrarySources>();
  const milliseconds quiet{options.quiet_ms};
  const milliseconds first_pause{options.first_pause_ms};

  uint64_t listing_said = 0;
  bool listing_told = false;  // listing_said was told (none yet: the first look tells)
  size_t behind_said = 0;
  uint64_t changes = lag.changes_seen();
  uint64_t generation = lag.generation();
  Steady::time_point last_change = Steady::now();
  Steady::time_point last_look{};
  // No update before this (a pause after one that failed or left sessions behind).
  Steady::time_point retry_at{};  // the clock's start: no pause
  milliseconds pause = first_pause;
  bool failed = false;  // the last update failed (its pause holds whatever changes meanwhile)
  // An index was seen at the last look, with no removal of this program's begun since.
  bool had_index = false;
  uint64_t removals_seen = removals.load();
  bool look = true;
  bool was_held = true;         // the library folder was this program's at the last look
  bool held_back_said = false;  // the update due while it is not was said held back
  // The assistant's: an index to build once the library is quiet, and an update's answer that only
  // a rebuild mends it.
  bool awaiting_build = false;
  bool rebuild_wanted = false;
  // A change was seen that no news has told of yet (one in a session already behind, or one while
  // a build runs, when neither the listing nor the count behind moves): told once the library is
  // quiet, so that the window reads again what it shows.
  bool untold = false;
  // Another program writes the index (its writer's lock is held): waited for, looking again after
  // a wait that doubles; said once the wait reached the first pause (a writer that never ends).
  milliseconds writer_wait = kWriterLook;
  const auto held_elsewhere = [](const std::string& error, IndexWork work) {
    return error.starts_with(trouble_words(IndexTrouble::held_elsewhere, work));
  };
  const auto wait_for_writer = [&](const std::string& error) {
    retry_at = Steady::now() + writer_wait;
    if (writer_wait >= first_pause) {
      LibraryNews fell;
      fell.behind = behind_said;
      fell.error = error;
      say(fell);
    }
    writer_wait = std::min(writer_wait * 2, first_pause);
  };

  while (!stopping.load()) {
    if (!look) {
      const bool changed = lag.wait_for_change(generation, kStepMs);
      if (stopping.load()) break;
      const Steady::time_point now = Steady::now();
      const bool quiet_now =
          now - last_change >= quiet && now >= retry_at && !index_build_running();
      const bool due =
          ((behind_said > 0 || awaiting_build) && quiet_now && (was_held || !held_back_said)) ||
          (untold && now - last_change >= quiet && !index_build_running());
      if (lag.watching()) {
        look = changed || due;
      } else {
        look = now - last_look >= kUnwatchedLook || due;
      }
      if (held.load() != was_held) look = true;
      if (!look) continue;
    }
    look = false;
    last_look = Steady::now();
    // Read before the look: whatever is taken from the queue from here on wakes the next wait.
    generation = lag.generation();

    // A look that cannot be made tells nothing: the change it was to tell waits for the next one.
    const bool was_untold = std::exchange(untold, false);
    auto root = marrowby_lib::paths::root_dir_path();
    if (!root) continue;
    const uint64_t removals_now = removals.load();
    auto record = state.parts().caches.record.read();
    if (!record) continue;
    const bool usable = record->usable();
    auto behind = lag.behind(*root, usable ? record->sources : kNothingRecorded, std::nullopt);
    if (!behind) continue;
    untold = was_untold;

    const Steady::time_point now = Steady::now();
    LibraryNews news;
    const uint64_t listing = lag.listing_changes();
    // The first look tells of the listing too: what changed before it is not missed.
    news.listing = !listing_told || listing_said != listing;
    listing_said = listing;
    listing_told = true;
    news.behind = usable ? behind->size() : 0;
    if (const uint64_t seen = lag.changes_seen(); seen != changes || news.behind != behind_said) {
      const bool new_change = seen != changes;
      changes = seen;
      last_change = now;
      // A change after an update that left sessions behind: the next one waits only for quiet.
      if (new_change && !failed) {
        retry_at = {};
        pause = first_pause;
      }
      if (new_change) {
        held_back_said = false;
        untold = true;
      }
    }
    if (news.behind == 0 && !failed) {
      retry_at = {};
      pause = first_pause;
    }

    // Another program holds the folder at the path: nothing is written there, and the update
    // due is said held back (once for each change). The listing is told again once it is held.
    if (!held.load()) {
      was_held = false;
      untold = false;  // the news said once it is held again tells the listing anew
      listing_told = false;
      behind_said = news.behind;
      if (news.behind > 0 && now - last_change >= quiet && now >= retry_at && !held_back_said) {
        LibraryNews back;
        back.behind = news.behind;
        back.held_back = true;
        say(back);
        held_back_said = true;
      }
      continue;
    }
    if (!was_held) {
      was_held = true;
      held_back_said = false;
    }

    // An index that went from under the program (not by its own removal): rebuilt once.
    // (A library renamed away is no library without an index: what comes in its place is.)
    struct stat root_status;
    const bool root_there =
        ::stat(root->c_str(), &root_status) == 0 && S_ISDIR(root_status.st_mode);
    const bool index_there = record->manifest != nullptr;
    const bool removed_here = removals_now != removals_seen || (removals_now & 1) != 0;
    const bool went = root_there && had_index && !index_there && !removed_here;
    if (root_there || removed_here) had_index = index_there && (removals_now & 1) == 0;
    removals_seen = removals_now;

    // The assistant alone builds what the window would: an index of this version where there is
    // none, once the library has been quiet.
    awaiting_build = options.assistant && root_there && (!usable || rebuild_wanted);
    if (awaiting_build) {
      untold = false;  // the server shows nothing: what it builds is all it does with a change
      if (news.listing) say(news);
      behind_said = news.behind;
      if (now - last_change < quiet || now < retry_at || index_build_running()) continue;
      if (!may_write()) {
        retry_at = now + kHolderLook;
        continue;
      }
      news.updating = true;
      say(news);
      auto rebuilt = state.desktop_index().rebuild(options.progress, *options.clock);
      look = true;
      if (!rebuilt && held_elsewhere(rebuilt.error(), IndexWork::build)) {
        wait_for_writer(rebuilt.error());
        continue;
      }
      writer_wait = kWriterLook;
      if (rebuilt) {
        rebuild_wanted = false;
        failed = false;
        retry_at = {};
        pause = first_pause;
      } else if (rebuilt.error() != kBuildInProgressText) {
        LibraryNews fell;
        fell.behind = behind_said;
        fell.error = rebuilt.error();
        say(fell);
        failed = true;
        retry_at = Steady::now() + pause;
        pause = std::min(pause * 2, kLongestPause);
      }
      continue;
    }

    if (went && !index_build_running()) {
      news.updating = true;
      say(news);
      untold = false;
      behind_said = news.behind;
      restoring.store(true);
      auto rebuilt = state.desktop_index().rebuild(options.progress, *options.clock);
      restoring.store(false);
      look = true;
      if (!rebuilt) {
        LibraryNews fell;
        fell.error = rebuilt.error();
        say(fell);
      }
      continue;
    }

    news.updating =
        news.behind > 0 && now - last_change >= quiet && now >= retry_at && !index_build_running();
    if (news.updating && !may_write()) {
      news.updating = false;
      retry_at = now + kHolderLook;
    }
    const bool tell_change = untold && now - last_change >= quiet && !index_build_running();
    if (news.listing || news.behind != behind_said || news.updating || tell_change) {
      say(news);
      untold = false;
    }
    behind_said = news.behind;
    if (!news.updating) continue;

    auto updated = state.desktop_index().update(options.progress, *options.clock, &lag);
    look = true;  // what is left, once looked at
    if (!updated && held_elsewhere(updated.error(), IndexWork::update)) {
      // Another program writes the index: looked at again shortly after, against the record that
      // writer leaves (nothing it took in is taken in again).
      wait_for_writer(updated.error());
      continue;
    }
    writer_wait = kWriterLook;
    if (updated) {
      // Sessions still behind after this with no new change wait for the pause (a time in the
      // future, say, that stays unsure): never an update again at once.
      failed = false;
      retry_at = Steady::now() + pause;
      pause = std::min(pause * 2, kLongestPause);
    } else if (updated.error() == kBuildInProgressText) {
      // Another build runs: tried again once it ended (the look waits for it).
    } else if (options.assistant && updated.error() == LectureIndex::kNeedsUpdateRebuildText) {
      // Only a rebuild mends the index: the assistant alone makes it.
      rebuild_wanted = true;
    } else {
      LibraryNews fell;
      fell.behind = behind_said;
      // The update's "must be rebuilt" over an index of this version: one the engine cannot open.
      fell.error = updated.error() == LectureIndex::kNeedsUpdateRebuildText && index_damaged()
                       ? std::string(LectureIndex::kIndexDamagedText)
                       : updated.error();
      say(fell);
      failed = true;
      retry_at = Steady::now() + pause;
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

void LibraryFollower::library_held(bool held) { impl_->held.store(held); }

bool follower_restoring_index(const LibraryIndexState& state) {
  return state.parts().restoring.load();
}
void index_removal_begins(const LibraryIndexState& state) { state.parts().removals.fetch_add(1); }
void index_removal_ended(const LibraryIndexState& state) { state.parts().removals.fetch_add(1); }

LibraryFollower::LibraryFollower(LibraryIndexState& state, Options options)
    : impl_(std::make_unique<Impl>(state, std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LibraryFollower::~LibraryFollower() {
  impl_->stopping.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace marrowby_lib::index
