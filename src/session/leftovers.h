#pragma once
// What an interrupted operation of this program can leave in the library, and the sweep that takes
// it away when the program starts. Only what is provably this program's own is touched, by its
// name alone, never by a guess at its content:
// - the staging folder ".creating-<session id>" in which a new session is put together before it
//   appears under its own name (a creation that failed or was killed leaves nothing else);
// - the audio import's scratch file "audio.import.tmp.wav" in a session folder, unless the
//   session's record names it;
// - the temporary file ".<name>.tmp-<pid>-<n>" of an atomic replacement whose process is gone.
// Links are never followed and only regular files (and staging folders) are removed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::session {

inline constexpr std::string_view kStagingPrefix = ".creating-";
inline constexpr std::string_view kAudioImportScratch = "audio.import.tmp.wav";

std::string staging_folder_name(std::string_view session_id);

// Removes the staging folder `name` inside the open course folder with everything in it, without
// following a link; a failure leaves what could not be removed.
void remove_staging_folder(int course_dir, const std::string& name);

// Sweeps every course folder of the library root; answers the paths it removed.
std::vector<std::filesystem::path> sweep_leftovers();

}  // namespace marrowby_lib::session
