#pragma once
// The server's searches of markers, through marker lists of the kind the desktop program's search
// keeps too (index/watched_markers.h), walked by the server's rules: courses as for_each_session
// takes them (library_walk.h), the session folders of a course (as for_each_session takes them) in
// listing order, the walk stopped when the running call is cancelled. The server's main makes one
// ServerMarkers beside the process's index state and hands it to the tools; what two of them keep
// is their own.
#include <expected>
#include <optional>
#include <string>

#include "index/library_watch.h"
#include "index/marker_cache.h"
#include "index/marker_query.h"
#include "index/watched_markers.h"
#include "mcp/library_walk.h"

namespace marrowby_mcp {

using marrowby_lib::index::LogMarker;
using marrowby_lib::index::LogMarkers;
using marrowby_lib::index::MarkerVisit;

class ServerMarkers {
 public:
  // Lists that share `watch` (the library watch of the process's index state, which outlives
  // them) with the index's lag, one queue of file watches in the process; none: a watch of their
  // own (tests).
  explicit ServerMarkers(marrowby_lib::index::LibraryWatch* watch = nullptr);
  ServerMarkers(const ServerMarkers&) = delete;
  ServerMarkers& operator=(const ServerMarkers&) = delete;

  // The walk of for_each_session with each session's markers, `pass` asked before each course's
  // sessions (WatchedMarkers::for_each_session). Errors: "no home directory", the course's
  // validation text, a listing's I/O error text.
  std::expected<void, std::string> for_each_session_markers(
      const std::optional<std::string>& course_arg, const MarkerVisit& visit,
      const marrowby_lib::index::CoursePass& pass = {});

  // The markers of the session's log, in file order (read again only when it changed).
  LogMarkers session_markers(const SessionAt& at);

  // The marker segments the searches of these lists keep, a course's lists in one.
  marrowby_lib::index::MarkerSegments& segments() { return segments_; }

 private:
  marrowby_lib::index::MarkerCache cache_;
  marrowby_lib::index::WatchedMarkers watched_;
  marrowby_lib::index::MarkerSegments segments_;
};

}  // namespace marrowby_mcp
