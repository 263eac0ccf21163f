#pragma once
// The library's session folders as the window's search meets them: whether a hit's session is
// still there, and the markers of the sessions, both reached from the library root without
// following a link at any level.
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "index/library_hits.h"
#include "index/marker_query.h"

namespace marrowby_lib::index {

class LibraryIndexState;

// Answers, for one search, whether course / session is a real folder of the library (a link, a
// file, a name that is not one folder's name, or no library at all: no). Each pair is looked at
// once; the library root is opened when this is made.
class SessionFolders {
 public:
  SessionFolders();
  bool exists(const std::string& course, const std::string& session);

 private:
  std::optional<marrowby_lib::common::UniqueFd> root_;
  std::map<std::pair<std::string, std::string>, bool> known_;
};

// The markers that `query` matches (marker_query.h), at most `limit`: the course folders of the
// library (only `course` when given, byte for byte), then their session folders, each in
// ascending byte order as the rebuild walks them (UTF-8 names not beginning with "."), then each
// session's markers in log order. The lists are kept between searches and read again only where
// the library changed (watched_markers.h), so a search costs what the index's does. A missing
// library root has none; a log that cannot be read adds none, and of one that can, a line that is
// not UTF-8 or does not parse hides only itself. Errors: "no home directory", the system's text
// when a listing fails, the engine's text of a marker segment.
// The lists are those `state` keeps for the window.
std::expected<std::vector<MarkerHit>, std::string> find_markers(
    LibraryIndexState& state, const MarkerQuery& query, const std::optional<std::string>& course,
    size_t limit);

}  // namespace marrowby_lib::index
