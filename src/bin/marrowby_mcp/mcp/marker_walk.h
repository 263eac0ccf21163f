#pragma once
// The server's searches of markers, through the marker lists the desktop program's search keeps
// too (index/watched_markers.h), walked by the server's rules: courses as for_each_session takes
// them (library_walk.h), the session folders of a course (as for_each_session takes them) in listing order, the walk stopped when the
// running call is cancelled. The lists live as long as the process.
#include <expected>
#include <optional>
#include <string>

#include "index/marker_cache.h"
#include "index/watched_markers.h"
#include "mcp/library_walk.h"

namespace marrowby_mcp {

using marrowby_lib::index::LogMarker;
using marrowby_lib::index::LogMarkers;
using marrowby_lib::index::MarkerVisit;

// The library watch of the process's index state, which the marker lists then share with the
// index's lag (one queue of file watches in the process). Called once by the server's main before
// any walk; without it the lists keep a watch of their own (tests).
void share_library_watch(marrowby_lib::index::LibraryWatch& watch);

// The walk of for_each_session with each session's markers, `pass` asked before each course's
// sessions (WatchedMarkers::for_each_session). Errors: "no home directory", the course's
// validation text, a listing's I/O error text.
std::expected<void, std::string> for_each_session_markers(
    const std::optional<std::string>& course_arg, const MarkerVisit& visit,
    const marrowby_lib::index::CoursePass& pass = {});

// The markers of the session's log, in file order (read again only when it changed).
LogMarkers session_markers(const SessionAt& at);

}  // namespace marrowby_mcp
