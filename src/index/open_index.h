#pragma once
// Opening the engine index of the lecture search index, creating an empty one when the engine
// folder holds none. An existing index is used as it is, with the schema stored in it (it is not
// compared with the lecture schema); the returned field handles are always ids 0 to 6.
#include <expected>
#include <string>

#include "index/lecture_schema.h"
#include "kestrow/index/index.h"

namespace marrowby_lib::index {

struct OpenedIndex {
  kestrow::index::Index index;
  IndexFields fields;
};

// Creates <index root>/kestrow with any missing parents (0777 less the umask) and opens the index
// in it, or creates one with the lecture schema when opening fails for any reason. Errors: "no home
// directory"; "<folder>: symbolic link not followed" when the index root or the engine folder is a
// link (the index is never read or written outside the library); the system's text when the
// folder cannot be made; "create index: " + the engine's text when creation fails (for example
// "Index already exists" over a damaged meta.json).
std::expected<OpenedIndex, std::string> open_or_create_index();

// Whether the engine folder exists, reached from the library root without following a link: a
// link at the index root or at the engine folder counts as absent.
bool engine_folder_exists();

}  // namespace marrowby_lib::index
