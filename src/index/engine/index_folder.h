#pragma once
// The index folder as a whole: its state read back from the manifest of the last full rebuild, and
// its removal with everything in it.
#include <expected>
#include <string>

#include "index/index_status.h"

namespace marrowby_lib::index {

// No manifest (or none reachable without following a link): not built, all zeros. Errors: "no home
// directory", the system's text when it cannot be read, the JSON reader's text when it is not a
// valid manifest (the file is left alone).
std::expected<IndexStatus, std::string> search_index_status();

// Removes the folder ".index" with everything in it; nothing there is success. A link there is
// removed itself, never followed. Errors: "no home directory" or the system's text (whatever was
// removed before the failure stays removed).
std::expected<void, std::string> delete_search_index();

}  // namespace marrowby_lib::index
