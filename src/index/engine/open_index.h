#pragma once
// Opening the engine index of the lecture search index, creating an empty one when the engine
// folder holds none. An existing index is used as it is, with the schema stored in it (it is not
// compared with the lecture schema: the rebuild makes an index of another schema anew); the
// returned field handles are always ids 0 to 6. Every index is opened with the lecture pipeline
// registered (lecture_tokenizers), for its indexing and its queries.
//
// The engine folder is reached from the library root without following a link at any level, and
// the engine works on it in its strict form: its files are opened relative to that folder, never
// through a link, and only as regular files, without blocking. A link or a special file among
// them makes the index one that cannot answer, with an error that names the file.
#include <expected>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "index/engine/lecture_schema.h"
#include "kestrow/handle/index/index.h"

namespace marrowby_lib::index {

struct OpenedIndex {
  kestrow::handle::index::Index index;
  IndexFields fields;
};

// Creates <index root>/kestrow with any missing parents (0777 less the umask) and opens the index
// in it, or creates one with the lecture schema when opening fails for any other reason than a
// refused file. Errors: "no home directory"; "<folder>: symbolic link not followed" when the index
// root or the engine folder is a link (the index is never read or written outside the library);
// the system's text when the folder cannot be made; "<engine folder>/meta.json: not a regular
// file" (or ".managed.json", or "symbolic link not followed") when the index's metadata is not a
// regular file; "create index: " + the engine's text when creation fails (for example "Index
// already exists" over a damaged meta.json).
std::expected<OpenedIndex, std::string> open_or_create_index();

// Opens the index that the engine folder holds, for reading only: nothing is created or written,
// not even a lock file, so an empty engine folder stays empty. Errors: "no home directory"; the
// system's text when the engine folder is missing; a refused folder or file as above; "open
// index: " + the engine's text.
std::expected<OpenedIndex, std::string> open_existing_index();

// Whether the index the engine folder holds is one the engine finds damaged when a search opens
// it (its metadata, or a segment's files, not what they should be): what turns an opening's or a
// search's engine text into the student's words. Only read; no index (no engine folder, or no
// "meta.json" in it), or one that opens, is not damaged.
bool index_damaged();

// Whether the engine folder exists, reached from the library root without following a link: a
// link at the index root or at the engine folder counts as absent.
bool engine_folder_exists();

// The engine folder opened as a folder, reached as above; nothing is created. None when it cannot
// be opened so.
std::optional<marrowby_lib::common::UniqueFd> open_engine_folder_below_root();

}  // namespace marrowby_lib::index
