// Collector: what a search gathers. The searcher compiles the query (with scoring when the
// collector requires it), calls `collect_segment` once per segment with the segment's ordinal and
// reader (possibly for several segments at once on its executor's threads, so a collector is used
// read-only and shared), gathers the per-segment results in segment order and hands them to
// `merge_fruits`, whose result is the search result. The first error of any step ends the search.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "kestrow/files/error.h"

namespace kestrow::segment::index {
class SegmentReader;
}
namespace kestrow::search::query {
class Weight;
}

namespace kestrow::search::collector {

template <typename C>
concept Collector = requires(const C& collector, const query::Weight& weight, uint32_t segment_ord,
                             const segment::index::SegmentReader& reader,
                             std::vector<typename C::ChildFruit> fruits) {
  typename C::Fruit;
  typename C::ChildFruit;
  { collector.requires_scoring() } -> std::same_as<bool>;
  {
    collector.collect_segment(weight, segment_ord, reader)
    } -> std::same_as<Result<typename C::ChildFruit>>;
  { collector.merge_fruits(std::move(fruits)) } -> std::same_as<Result<typename C::Fruit>>;
};

}  // namespace kestrow::search::collector
