#pragma once
// The one listing of the library's folders: the course folders of the root and the session folders
// of a course. Only real folders count (the entry's own type, so a link to a folder is left out);
// the folder listed is reached without following any link below the open base.
#include <string>
#include <vector>

#include "common/open_below.h"

namespace marrowby_lib::library_files {

// Which of the subfolders a listing keeps besides their being folders.
struct FolderFilter {
  bool visible_only = false;  // leave out names beginning with "." (the root's own folders)
  bool utf8_only = false;     // leave out names that are not UTF-8
};

// The names of the subfolders of the folder `names` below `base` (no names: `base` itself) in the
// order the system lists them. Fails as the common layer says: the folder cannot be opened
// (missing, a link, not a folder), or reading the listing or an entry's type fails.
marrowby_lib::common::LibraryResult<std::vector<std::string>> list_subfolders(
    int base, marrowby_lib::common::Names names, FolderFilter keep = {});

}  // namespace marrowby_lib::library_files
