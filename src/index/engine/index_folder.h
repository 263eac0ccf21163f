#pragma once
// The index folder as a whole: its state read back from the manifest of the last full rebuild, and
// its removal with everything in it.
#include <expected>
#include <string>

#include "index/engine/kept_index.h"
#include "index/index_status.h"

namespace marrowby_lib::index {

// No manifest (or none reachable without following a link): not built, all zeros. Errors: "no home
// directory", the system's text when it cannot be read, the JSON reader's text when it is not a
// valid manifest (the file is left alone).
std::expected<IndexStatus, std::string> search_index_status();

inline constexpr const char* kDeleteWhileBuildingText =
    "The search index is being built or brought up to date — wait for it to finish, then delete "
    "it.";

// Removes the folder ".index" with everything in it; nothing there is success. A link there is
// removed itself, never followed. Refused with kDeleteWhileBuildingText while a rebuild or an
// update holds the index (rebuild.h), which then goes on unharmed. Errors: "no home directory";
// a failure to remove in words, the system's text after them (whatever was removed before the
// failure stays removed). The indexes `kept` holds open are let go first.
std::expected<void, std::string> delete_search_index(KeptIndexes& kept);

}  // namespace marrowby_lib::index
