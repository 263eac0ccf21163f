#pragma once
// A query matched against markers as the index matches it against chunks: the same parser and
// pipeline (words, phrases, phrase prefixes, AND / OR / + / -), over the text made of a marker's
// label, one space and its note. Markers stay out of the index on disk: the kept marker lists
// (marker_cache.h) of one course, or any set of lists asked for together, get one small engine
// segment of all their markers, made in memory the first time a query asks for those lists and
// kept while the same lists are asked for again (a list that changed is a new list), in which the
// query runs with scoring off. A few such segments are kept, the least recently used let go.
//
// A parsed query may be matched from several threads at once.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/marker_cache.h"

namespace marrowby_lib::index {

class MarkerQuery {
 public:
  // The query (trimmed, not empty) as the index's parser reads it. Errors: "parse query: " + the
  // parser's text, as the index's search says it.
  static std::expected<MarkerQuery, std::string> parse(std::string_view query);

  // The positions in `markers` of the markers that match, ascending. Errors: an engine text (a
  // segment that could not be made or read).
  std::expected<std::vector<size_t>, std::string> matching(const LogMarkers& markers) const;

  // The same for several lists at once: for each, in order, its matching positions.
  std::expected<std::vector<std::vector<size_t>>, std::string> matching_all(
      const std::vector<LogMarkers>& lists) const;

  struct Impl;

 private:
  explicit MarkerQuery(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A walk over the sessions' marker lists, course after course, matched a course at a time: the
// sink takes each session's list as the walk meets it (and says whether to go on); `found` hears
// each session's matching positions, in walk order, and may stop the rest (false).
using MarkerSink = std::function<bool(const std::string& course, const std::string& session,
                                      const LogMarkers& markers)>;
using MarkerWalk = std::function<std::expected<void, std::string>(const MarkerSink& sink)>;
using MarkersFound =
    std::function<bool(const std::string& course, const std::string& session,
                       const LogMarkers& markers, const std::vector<size_t>& positions)>;
// Errors: the walk's; an engine text.
std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                        const MarkerWalk& walk,
                                                        const MarkersFound& found);

}  // namespace marrowby_lib::index
