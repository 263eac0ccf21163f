#pragma once
// Audio import: any audio file FFmpeg reads becomes the session's audio.wav, mixed down to one
// channel of 16-bit PCM at the source's sample rate. The new audio is decoded into the scratch file
// "audio.import.tmp.wav" first, so a failed import leaves audio.wav as it was; a previous recording
// is kept under an archive name. The new audio and audio.wav are swapped in one step where the
// file system can (and the earlier take then renamed to its archive name), so audio.wav is never
// missing; a journal in the session folder (import_journal.h) lets a later start finish or undo an
// import whose run ended half-way. Also the session audio information behind the command
// "audio_info".
//
// import_audio blocks for as long as decoding takes: the command layer runs it off the command
// thread. While it runs it holds the import lease of the session registry
// (state/session_activities.h): no take or transcription starts in that session, no second import
// into it, and it is not deleted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/import/error_chain.h"
#include "common/clock.h"
#include "state/app_state.h"

namespace marrowby_lib::audio::import {

inline constexpr const char* kScratchFileName = "audio.import.tmp.wav";

struct ImportAudioReport {
  uint64_t duration_ms = 0;
  uint32_t sample_rate = 0;
  std::optional<std::string> archived_previous;  // file name of the archived audio.wav
  // How much of the file could not be decoded and was left out (damaged packets): 0 when it was
  // read whole.
  uint64_t undecoded_ms = 0;

  // {"duration_ms":…,"sample_rate":…,"archived_previous":"…"|null,"undecoded_ms":…}
  nlohmann::ordered_json to_json() const;
};

struct AudioInfo {
  bool exists = false;
  uint64_t duration_ms = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;

  // {"exists":…,"duration_ms":…,"sample_rate":…,"channels":…}
  nlohmann::ordered_json to_json() const;
};

// Asked just before the new audio replaces audio.wav: words there abandon the import with them.
using LastLook = std::function<std::string_view()>;
// A test's look at the import where it holds its lease against the session registry's table once
// more (once the lease is granted, and just before audio.wav is replaced), with no lock held.
using ImportLook = std::function<void()>;

inline constexpr const char* kTranscriptionRunningMessage = state::kTranscriptionReadsAudio.data();

// Command "import_audio": imports `source_path` into the active session. It holds the session
// registry's import lease while it runs, and is refused in the registry's words while a take or a
// transcription runs or another import into the same session runs. Just before audio.wav is
// replaced, the lease is held against the table again: a transcription of another session that
// began meanwhile (one of this session cannot) abandons the import in the table's words for it. On
// success stores the new audio's duration, rate and 1 channel as the last take and logs
// "audio_import" into the session that was active when the import began (a failure to log is
// ignored).
std::expected<ImportAudioReport, std::string> import_audio(state::AppState& state,
                                                           const std::string& source_path,
                                                           const ImportLook& at_look = {});

// The import itself, into `session_dir`. When `last_look` is given and answers words just before
// the audio would be replaced, the import is abandoned with them. A previous recording's archive
// name is the local time `clock` shows. What an earlier import of the session left when its run
// ended half-way is finished or undone first; a scratch file, or a journal, that is not provably
// this program's is left alone and refuses the import in words.
std::expected<ImportAudioReport, ErrorChain> import_into(
    const std::filesystem::path& session_dir, const std::filesystem::path& source,
    const LastLook& last_look = {},
    const marrowby_lib::common::Clock& clock = *marrowby_lib::common::shared_system_clock());

// Command "audio_info" for the active session; fails with "no active session".
std::expected<AudioInfo, std::string> audio_info(state::AppState& state);

// The steps of an import that change the session folder, in order (the renames: the swap and the
// archiving of the earlier take, or on a file system that cannot swap, the archiving and the move;
// without a take to keep, only the move).
enum class ImportStep {
  journal_written = 1,
  scratch_created,
  decoded,
  journal_completed,
  renamed_first,
  renamed_second,
  journal_removed,
};

// For tests: a hook run after each step (a test ends the process there), and a file system that
// cannot swap two files in one step.
namespace testing {
void set_step_hook(void (*hook)(ImportStep));
void set_swap_in_one_step(bool possible);
}  // namespace testing

}  // namespace marrowby_lib::audio::import
