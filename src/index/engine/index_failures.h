#pragma once
// What went wrong with the search index, in the words a student reads: the disk is full, another
// program holds the index, the index is damaged, the folder may not be written, the disk failed.
// The engine's own text follows the words in parentheses, for a log or a report. The rebuild, the
// update and the deletion of the index all say their failures through here.
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrow/files/error.h"

namespace marrowby_lib::index {

// What an engine error (or a system error number) means for the student.
enum class IndexTrouble {
  disk_full,       // no space (or quota) left where the index is written
  held_elsewhere,  // another writer holds the index's lock
  damaged,         // the index's files are not what they should be
  not_writable,    // permission denied, or a read-only file system
  disk_error,      // any other failure of the disk or the file system
  other,           // none of those
};

// The operation that failed, as the words name it.
enum class IndexWork { build, update, deletion };

// The trouble behind an engine error. An indexing thread that stopped (the engine does not say
// why) counts as a full disk when the file system of `folder` has no room left.
IndexTrouble trouble_of(const kestrow::KestrowError& error, const std::filesystem::path& folder);
// The trouble behind a system error number.
IndexTrouble trouble_of_errno(int err);

// The student's words for `trouble` met in `work`, without the details.
std::string trouble_words(IndexTrouble trouble, IndexWork work);

// The words, then "(" + `step` + the engine's text + ")"; `step` names where it failed
// ("writer: ", "commit: ", or nothing). The folder looked at for room is the index's engine folder.
std::string engine_failure_text(const kestrow::KestrowError& error, std::string_view step,
                                IndexWork work);
// The same for a system error number, with the system's `detail` in the parentheses.
std::string os_failure_text(int err, std::string_view detail, IndexWork work);

}  // namespace marrowby_lib::index
