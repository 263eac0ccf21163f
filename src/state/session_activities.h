#pragma once
// What runs in the sessions of the library right now, and what may begin beside it: one registry of
// session activities under one mutex. An activity holds a Lease for as long as it runs:
//
//   take           a recording, from its start until it ends by itself, or until a stop has
//                  joined its capture thread and logged its end
//   import         an audio import, from before it decodes until it returns
//   transcription  a transcription job, from its start until its worker is done with the session
//   documents      creating a session, or adding documents to one
//   slide_text     slide text being written: one page, or the backfill over the whole library
//   deletion       a session folder being removed
//
// A lease names a session folder, or the library root for work that may write into any session.
// kExclusions, below, is the one table of which running activity refuses which beginning one, in
// which words, and whether across sessions or in the same one; every pair it leaves out may run
// together. A running deletion refuses nothing: what begins in the folder it removes waits until the
// folder is gone, and then finds it gone, so no work recreates a folder being removed.
//
// Lock order. The registry's mutex is the last lock taken: it is held only to read or change the
// leases, nothing else is locked and no thread is joined while it is held, and no file is touched
// under it but by a deletion's `covers`. A lease may end with another lock held (under the recorder
// state's), so the registry's mutex is declared after the recorder state's, whose own order (its
// writer slot's, the take's timeline, the event log's) the mutexes declare; the job slot's mutex
// and the session selector's are each taken alone. begin() may wait for a deletion: it is called
// with no lock held. No lock at all is held while a running thread is joined (a take's capture
// thread, a transcription's worker).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <string_view>
#include <utility>

#include "state/audio_state.h"
#include "state/mutex.h"
#include "state/thread_annotations.h"

namespace marrowby_lib::state {

enum class Activity : uint8_t { take, import, transcription, documents, slide_text, deletion };

inline constexpr Activity kActivities[] = {Activity::take,          Activity::import,
                                           Activity::transcription, Activity::documents,
                                           Activity::slide_text,    Activity::deletion};

// "take", "import", "transcription", "documents", "slide_text", "deletion".
std::string_view activity_name(Activity activity);

// The words of the refusals, as the page shows them.
inline constexpr std::string_view kAlreadyRecording = "already recording";
inline constexpr std::string_view kImportReplacingAudio =
    "An audio import is replacing this session's audio — wait for it to finish.";
inline constexpr std::string_view kStopRecordingBeforeImport =
    "Stop recording before uploading audio.";
inline constexpr std::string_view kImportAlreadyRunning =
    "An audio import into this session is already running.";
inline constexpr std::string_view kTranscriptionReadsAudio =
    "A transcription is reading this session's audio — cancel it or let it finish first.";
inline constexpr std::string_view kTranscriptionOfAnotherSession =
    "A transcription of another session is running — cancel it or let it finish first.";
inline constexpr std::string_view kTranscriptionAlreadyRunning =
    "transcription already running; stop it first";
inline constexpr std::string_view kDeleteWhileRecording =
    "This session is being recorded — stop the recording before deleting it.";
inline constexpr std::string_view kDeleteWhileImporting =
    "Audio is being imported into this session — wait for the import to finish before deleting it.";
inline constexpr std::string_view kDeleteWhileTranscribing =
    "This session is being transcribed — stop the transcription or let it finish before deleting "
    "it.";
inline constexpr std::string_view kDeleteWhileAddingDocuments =
    "Documents are being added to this session — wait for them to be added before deleting it.";
inline constexpr std::string_view kDeleteWhileWritingSlideText =
    "Slide text is being written into this session — wait for it to be written before deleting it.";

enum class Scope : uint8_t {
  any_session,   // whichever session each one is in
  same_session,  // only in the same folder (for a deletion: the folders its `covers` accepts)
};

// A running activity against one that would begin: the beginning one is refused in `refusal`, or,
// with no words, waits until the running one has ended.
struct Exclusion {
  Activity running;
  Activity beginning;
  Scope scope;
  std::string_view refusal;
};

// Rows for the same beginning activity answer in this order: the first that applies refuses.
inline constexpr Exclusion kExclusions[] = {
    // A take: one at a time, and never on audio an import is replacing.
    {Activity::take, Activity::take, Scope::any_session, kAlreadyRecording},
    {Activity::import, Activity::take, Scope::same_session, kImportReplacingAudio},
    // An import: never during a take or a transcription, one at a time into a session.
    {Activity::take, Activity::import, Scope::any_session, kStopRecordingBeforeImport},
    {Activity::import, Activity::import, Scope::same_session, kImportAlreadyRunning},
    {Activity::transcription, Activity::import, Scope::same_session, kTranscriptionReadsAudio},
    {Activity::transcription, Activity::import, Scope::any_session, kTranscriptionOfAnotherSession},
    // A transcription: one at a time, and never of audio an import is replacing.
    {Activity::transcription, Activity::transcription, Scope::any_session,
     kTranscriptionAlreadyRunning},
    {Activity::import, Activity::transcription, Scope::same_session, kImportReplacingAudio},
    // A deletion: never of a session anything works in.
    {Activity::take, Activity::deletion, Scope::same_session, kDeleteWhileRecording},
    {Activity::import, Activity::deletion, Scope::same_session, kDeleteWhileImporting},
    {Activity::documents, Activity::deletion, Scope::same_session, kDeleteWhileAddingDocuments},
    {Activity::slide_text, Activity::deletion, Scope::same_session, kDeleteWhileWritingSlideText},
    {Activity::transcription, Activity::deletion, Scope::same_session, kDeleteWhileTranscribing},
    // While a folder is removed, whatever would begin in it waits.
    {Activity::deletion, Activity::take, Scope::same_session, {}},
    {Activity::deletion, Activity::import, Scope::same_session, {}},
    {Activity::deletion, Activity::transcription, Scope::same_session, {}},
    {Activity::deletion, Activity::documents, Scope::same_session, {}},
    {Activity::deletion, Activity::slide_text, Scope::same_session, {}},
    {Activity::deletion, Activity::deletion, Scope::same_session, {}},
};

// The row of the pair for activities in one session, or none when the two may run together there.
const Exclusion* exclusion(Activity running, Activity beginning);
// The row of the pair for activities in two sessions, or none when the two may run together so.
const Exclusion* exclusion_across(Activity running, Activity beginning);

class SessionActivities {
 public:
  // For a deletion: whether a folder, as another activity named it, is the one going away (or the
  // library root, which stands for every session).
  using Covers = std::function<bool(const std::filesystem::path&)>;
  // A test's look at each activity that began, on its own thread, with no lock held.
  using BeginHook = std::function<void(Activity)>;

 private:
  struct Entry {
    Activity activity;
    std::filesystem::path folder;
    Covers covers;
  };

 public:
  // One running activity, until it is destroyed (or end() is called). A lease that begin() did not
  // grant holds nothing and says why.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)),
          entry_(other.entry_),
          refusal_(other.refusal_) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        end();
        registry_ = std::exchange(other.registry_, nullptr);
        entry_ = other.entry_;
        refusal_ = other.refusal_;
      }
      return *this;
    }
    ~Lease() { end(); }

    explicit operator bool() const { return registry_ != nullptr; }
    // Why begin() refused; empty for a granted lease.
    std::string_view refusal() const { return refusal_; }
    void end() {
      if (auto* registry = std::exchange(registry_, nullptr)) registry->end(entry_);
    }

   private:
    friend class SessionActivities;
    explicit Lease(std::string_view refusal) : refusal_(refusal) {}
    Lease(SessionActivities* registry, std::list<Entry>::iterator entry)
        : registry_(registry), entry_(entry) {}

    SessionActivities* registry_ = nullptr;
    std::list<Entry>::iterator entry_;
    std::string_view refusal_;
  };

  SessionActivities() = default;
  SessionActivities(const SessionActivities&) = delete;
  SessionActivities& operator=(const SessionActivities&) = delete;
  // Every lease has ended before (the shared state declares the registry before the recorder state
  // and the job slot, whose take and job hold leases); one still held is a broken invariant, and
  // aborts.
  ~SessionActivities();

  // Begins `activity` in `folder`: waits while a deletion of that folder runs, then grants the
  // lease, or refuses it in the words of the first row of kExclusions that applies. `covers` is a
  // deletion's (and only a deletion's). Called with no lock held.
  [[nodiscard]] Lease begin(Activity activity, std::filesystem::path folder, Covers covers = {})
      EXCLUDES(mutex_);

  // The lease held against the table once more, as if it began now: the refusal of the first row
  // that another running activity meets (what began beside it since), or empty words when none
  // does. A lease that holds nothing answers its own refusal.
  std::string_view recheck(const Lease& lease) const EXCLUDES(mutex_);

  // Whether `activity` runs in any session; in `folder` (as it was named when it began).
  bool runs(Activity activity) const EXCLUDES(mutex_);
  bool runs(Activity activity, const std::filesystem::path& folder) const EXCLUDES(mutex_);
  // How many begin() calls wait for a deletion now.
  size_t waiting() const EXCLUDES(mutex_);

  void set_begin_hook(BeginHook hook) EXCLUDES(mutex_);

 private:
  void end(std::list<Entry>::iterator entry) EXCLUDES(mutex_);
  // The first row for `beginning` in `folder` that a running activity meets, or none.
  // `except`, when given, is not counted (a lease checked again meets itself).
  const Exclusion* first_exclusion(Activity beginning, const std::filesystem::path& folder,
                                   const Covers& covers, bool waits,
                                   const Entry* except = nullptr) const REQUIRES(mutex_);

  mutable Mutex mutex_ ACQUIRED_AFTER(AudioState::mutex_);
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // newest first
  BeginHook hook_ GUARDED_BY(mutex_);
  size_t waiting_ GUARDED_BY(mutex_) = 0;
  CondVar ended_;  // a lease ended
};

}  // namespace marrowby_lib::state
