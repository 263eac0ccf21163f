#pragma once
// The journal of an audio import: the file kAudioImportJournal in the session folder, written
// before the import makes anything there and removed once it is done, so that an import whose
// run ended half-way (killed, a crash, the power gone) can be finished or undone by a later run
// and the session always keeps its audio. It names the run (common/run_token.h), the scratch file
// and, from the moment the new audio is complete, the file identities of the new audio and of the
// audio.wav it replaces. Which of the two holds audio.wav then says how far the import got:
// - neither recorded yet: audio.wav was never touched; the scratch file goes (undone);
// - audio.wav is the new audio: the import is finished, the earlier take (left under the scratch
//   file's name by the swap) is moved to its archive name;
// - audio.wav is missing, and the scratch file is the new audio (a file system that cannot swap
//   two files in one step, between its two renames): the new audio is moved into place (finished);
// - otherwise the new audio never took audio.wav's place: the scratch file goes if it is the new
//   audio (undone).
// Nothing is touched unless the journal is the program's own, of a run the caller proves its own,
// and a file is removed or moved only when it is the very file the journal names.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace marrowby_lib::audio::import {

// A file's identity on its file system.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ImportJournal {
  std::string run;      // the run that wrote it
  std::string scratch;  // the scratch file's name in the session folder
  std::optional<FileIdentity> new_audio;
  std::optional<FileIdentity> old_audio;  // none: audio.wav held no take to keep
  bool operator==(const ImportJournal&) const = default;
};

// Writes the journal into the open session folder, replacing it atomically.
std::expected<void, std::string> write_journal(int folder, const ImportJournal& journal);
// The journal of the open session folder: none when there is none; an error when something is
// there that is not a journal of this program's (a link, another file, other content).
std::expected<std::optional<ImportJournal>, std::string> read_journal(int folder);
void remove_journal(int folder);

enum class Repair {
  none,      // no journal
  finished,  // the new audio is the session's audio
  undone,    // the session's audio is what it was before the import
  // Nothing done, and the journal stays: it is not provably the program's own, its run is not
  // proven ended, or what it tells could not be done (said in the log).
  refused,
};

// Finishes or undoes what the journal of the open session folder tells, when `ended_run` proves
// its run one of this program's that ended (the caller's own run may not be one: its imports may
// be under way). An earlier take is moved to the archive name of `clock`'s local time. Any one
// import's repair runs at a time in this program.
Repair repair_interrupted_import(int folder, const std::function<bool(std::string_view)>& ended_run,
                                 const marrowby_lib::common::Clock& clock);

}  // namespace marrowby_lib::audio::import
