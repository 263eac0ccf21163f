/*
 * Keeps a list of what runs in which session folder and decides, from the rules in kExclusions,
 * whether another activity may begin beside it. A begin first waits out the rules that carry no
 * refusal words, then is turned away by one that does, or else enters the list and gets a lease
 * pointing at its entry. Ending an entry wakes the waiters, which test the rules again. One mutex
 * guards the list, the waiting count and the hook.
 */
#include "state/session_activities.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace marrowby_lib::state {

namespace fs = std::filesystem;

std::string_view activity_name(Activity activity) {
  switch (activity) {
    case Activity::take:
      return "take";
    case Activity::import:
      return "import";
    case Activity::transcription:
      return "transcription";
    case Activity::documents:
      return "documents";
    case Activity::slide_text:
      return "slide_text";
    case Activity::deletion:
      return "deletion";
  }
  return "?";
}

const Exclusion* exclusion(Activity running, Activity beginning) {
  for (const Exclusion& x : kExclusions)
    if (x.running == running && x.beginning == beginning) return &x;
  return nullptr;
}

const Exclusion* exclusion_across(Activity running, Activity beginning) {
  for (const Exclusion& x : kExclusions)
    if (x.running == running && x.beginning == beginning && x.scope == Scope::any_session)
      return &x;
  return nullptr;
}

// A lease points back at this registry, so one that outlived it would end through a dangling
// pointer; aborting stops that here.
SessionActivities::~SessionActivities() {
  MutexLock lock(mutex_);
  if (!entries_.empty()) {
    std::fprintf(stderr, "SessionActivities: destroyed while a lease of %s is held\n",
                 std::string(activity_name(entries_.front().activity)).c_str());
    std::abort();
  }
}

SessionActivities::Lease SessionActivities::begin(Activity activity, fs::path folder,
                                                  Covers covers) {
  Lease lease;
  BeginHook hook;
  {
    MutexLock lock(mutex_);
    // Tested again after each wake, since another activity may have entered first. The mutex stays
    // held from the last test to the insertion, so two conflicting begins cannot both pass.
    while (first_exclusion(activity, folder, covers, /*waits=*/true) != nullptr) {
      ++waiting_;
      ended_.wait(mutex_);
      --waiting_;
    }
    if (const Exclusion* refused = first_exclusion(activity, folder, covers, /*waits=*/false))
      return Lease(refused->refusal);
    entries_.push_front(Entry{activity, std::move(folder), std::move(covers)});
    // A list iterator stays valid while other entries come and go, so the lease can keep it until
    // its own erase.
    lease = Lease(this, entries_.begin());
    hook = hook_;
  }
  // Called on a copy with the mutex released, so the hook may itself use the registry.
  if (hook) hook(activity);
  return lease;
}

const Exclusion* SessionActivities::first_exclusion(Activity beginning, const fs::path& folder,
                                                    const Covers& covers, bool waits,
                                                    const Entry* except) const {
  for (const Exclusion& x : kExclusions) {
    // With `waits` true, a rule with empty refusal gives true != true and is kept, while one with
    // words is skipped.
    if (x.beginning != beginning || x.refusal.empty() != waits) continue;
    for (const Entry& e : entries_) {
      if (e.activity != x.running || &e == except) continue;
      if (x.scope == Scope::any_session || e.folder == folder || (covers && covers(e.folder)) ||
          (e.covers && e.covers(folder)))
        return &x;
    }
  }
  return nullptr;
}

std::string_view SessionActivities::recheck(const Lease& lease) const {
  if (lease.registry_ != this) return lease.refusal();
  MutexLock lock(mutex_);
  const Entry& own = *lease.entry_;
  // Its own entry is left out, or a rule barring two of the same activity would match the lease
  // against itself.
  const Exclusion* refused =
      first_exclusion(own.activity, own.folder, own.covers, /*waits=*/false, &own);
  return refused ? refused->refusal : std::string_view();
}

bool SessionActivities::runs(Activity activity) const {
  MutexLock lock(mutex_);
  for (const Entry& e : entries_)
    if (e.activity == activity) return true;
  return false;
}

bool SessionActivities::runs(Activity activity, const fs::path& folder) const {
  MutexLock lock(mutex_);
  for (const Entry& e : entries_)
    if (e.activity == activity && e.folder == folder) return true;
  return false;
}

size_t SessionActivities::waiting() const {
  MutexLock lock(mutex_);
  return waiting_;
}

void SessionActivities::set_begin_hook(BeginHook hook) {
  MutexLock lock(mutex_);
  hook_ = std::move(hook);
}

void SessionActivities::end(std::list<Entry>::iterator entry) {
  {
    MutexLock lock(mutex_);
    entries_.erase(entry);
  }
  ended_.notify_all();
}

}  // namespace marrowby_lib::state
