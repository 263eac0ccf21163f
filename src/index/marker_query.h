#pragma once
// A query matched against markers as the index matches it against chunks: the same parser and
// pipeline (words, phrases, phrase prefixes, AND / OR / + / -), over the text made of a marker's
// label, one space and its note. Markers stay out of the index on disk: each kept marker list
// (marker_cache.h) gets a small engine segment of its own, made in memory the first time a query
// asks for it and kept as long as the list, in which the query runs with scoring off.
//
// A parsed query may be matched from several threads at once.
#include <cstddef>
#include <expected>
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

  struct Impl;

 private:
  explicit MarkerQuery(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace marrowby_lib::index
