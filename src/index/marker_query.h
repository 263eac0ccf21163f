#pragma once
// A query matched against markers as the index matches it against chunks: the same parser and
// pipeline (words, phrases, phrase prefixes, AND / OR / + / -), over the text made of a marker's
// label, one space and its note; and against the texts of a scan of the library files, each as
// the index's chunk of it. Markers stay out of the index on disk: the kept marker lists
// (marker_cache.h) asked for together under one slot (a course's sessions, by the course's name)
// get one small engine segment of all their markers, made in memory the first time a query asks
// for those lists and kept while the same lists (in any order) are asked for again under that
// slot, in which the query runs with scoring off. Each slot keeps one segment, however many slots
// there are: a slot asked with other lists (a list that changed is a new list, a session gone
// leaves one out) gets a new segment in place of the old, and a segment of lists that were freed
// is let go, so what is kept is bounded by the lists themselves.
//
// A parsed query may be matched from several threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/marker_cache.h"

namespace marrowby_lib::index {

// One text a scan of the library meets, with what the index's chunk of it carries (page and time
// 0 for none, doc_id "" for none).
struct ScannedText {
  std::string_view source{};  // "transcript", "slide", "highlight", "note" or kMarkerSource
  std::string_view doc_id{};
  uint64_t page = 0;
  uint64_t timestamp_ms = 0;
  std::string_view text{};
};

inline constexpr std::string_view kMarkerSource = "marker";

// A walk over the sessions' marker lists (match_course_by_course, below): the sink takes each
// session's list as the walk meets it (and says whether to go on); `found` hears each session's
// matching positions, in walk order, and may stop the rest (false).
using MarkerSink = std::function<bool(const std::string& course, const std::string& session,
                                      const LogMarkers& markers)>;
using MarkerWalk = std::function<std::expected<void, std::string>(const MarkerSink& sink)>;
// What a walk that tells versions asks. `course`: asked before a course's sessions, with the
// version of the course's lists: a number that stays the same while the course brings the same
// lists in the same order, and is never given to other lists by any walk of the process. True:
// the walk passes over the course's sessions, none of whose markers match. `library`: asked first
// by a walk of every course, with the version of the whole walk: a number that stays the same
// while the walk brings the same courses with the same lists in the same order, and is never
// given to another walk's lists. True: the walk passes over every course.
struct CoursePass {
  std::function<bool(const std::string& course, uint64_t version)> course;
  std::function<bool(uint64_t version)> library;

  explicit operator bool() const { return static_cast<bool>(course); }
  bool operator()(const std::string& name, uint64_t version) const { return course(name, version); }
  bool whole(uint64_t version) const { return library && library(version); }
};
using CourseWalk =
    std::function<std::expected<void, std::string>(const MarkerSink& sink, const CoursePass& pass)>;
using MarkersFound =
    std::function<bool(const std::string& course, const std::string& session,
                       const LogMarkers& markers, const std::vector<size_t>& positions)>;

// The marker segments one program keeps (its index state's, or the assistant server's for its
// marker lists): what two of them keep is their own. Safe to use from several threads.
class MarkerSegments {
 public:
  MarkerSegments();
  ~MarkerSegments();
  MarkerSegments(const MarkerSegments&) = delete;
  MarkerSegments& operator=(const MarkerSegments&) = delete;

  // How many segments were made in it so far (none is made while the lists asked for stay as they
  // were).
  size_t made() const;
  // How many walks were passed over whole at their first look (the words of every course's
  // markers at the walk's version hold none the query needs).
  size_t walks_passed_over() const;

  class Kept;
  Kept& kept() const { return *kept_; }

 private:
  std::unique_ptr<Kept> kept_;
};

class MarkerQuery {
 public:
  // The query (trimmed, not empty) as the index's parser reads it. Errors: "parse query: " + the
  // parser's text, as the index's search says it.
  static std::expected<MarkerQuery, std::string> parse(std::string_view query);

  // The positions in `markers` of the markers that match, ascending, its segment kept in
  // `segments`. Errors: an engine text (a segment that could not be made or read).
  std::expected<std::vector<size_t>, std::string> matching(const LogMarkers& markers,
                                                           MarkerSegments& segments) const;

  // The same for several lists at once, kept under `slot`: for each, in order, its matching
  // positions.
  std::expected<std::vector<std::vector<size_t>>, std::string> matching_all(
      const std::vector<LogMarkers>& lists, MarkerSegments& segments,
      const std::string& slot = {}) const;

  // The positions in `texts`, ascending, of those that match as the index's chunks of them would,
  // in one engine segment made for this call alone: each text (trimmed; one empty once trimmed
  // makes no chunk and never matches) with the course, the session folder and the fields of its
  // chunk, a marker's (its label, one space and its note) as the kept lists hold it. Errors: an
  // engine text.
  std::expected<std::vector<size_t>, std::string> matching_texts(
      std::string_view course, std::string_view session,
      const std::vector<ScannedText>& texts) const;

  struct Impl;

 private:
  friend std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                                 MarkerSegments& segments,
                                                                 const MarkerWalk& walk,
                                                                 const MarkersFound& found);
  friend std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                                 MarkerSegments& segments,
                                                                 const CourseWalk& walk,
                                                                 const MarkersFound& found);
  explicit MarkerQuery(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The words of a query as the index splits and folds text, one space between them: what the
// assistant server searches for a query that the parser refuses (an unclosed quotation mark, a
// colon after a word), as the window's search does. Empty when it holds no word.
std::string query_words(std::string_view query);

// A walk over the sessions' marker lists, course after course, matched a course at a time (the
// course's name its slot), the segments kept in `segments`. While a course's sessions bring the lists its kept segment was made of,
// in the same order, nothing of them is kept and each is answered as the walk meets it.
// Errors: the walk's; an engine text.
std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                        MarkerSegments& segments,
                                                        const MarkerWalk& walk,
                                                        const MarkersFound& found);

// The same over a walk that tells each course's version: a course at the version its kept segment
// was made of, whose markers the query matches none of, is passed over without meeting its
// sessions (`found` hears only the sessions of the courses walked). A walk of every course that
// went to its end keeps, by the walk's version, the words of all the markers it brought: a walk
// told that version again, for a query that needs one of some words none of which is there, is
// passed over whole.
std::expected<void, std::string> match_course_by_course(const MarkerQuery& query,
                                                        MarkerSegments& segments,
                                                        const CourseWalk& walk,
                                                        const MarkersFound& found);

}  // namespace marrowby_lib::index
