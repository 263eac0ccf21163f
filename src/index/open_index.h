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
// directory"; the system's text when the folder cannot be made; "create index: " + the engine's
// text when creation fails (for example "Index already exists" over a damaged meta.json).
std::expected<OpenedIndex, std::string> open_or_create_index();

}  // namespace marrowby_lib::index
