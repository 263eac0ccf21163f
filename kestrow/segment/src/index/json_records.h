// Shared pieces of the readers of meta.json's records.
#pragma once

#include <cstdint>
#include <string_view>

#include "marrowby_json/record.h"

namespace kestrow::segment::index::detail {

// A record given as a JSON array of its values in declaration order: fewer than `min` values is
// the invalid-length error naming the record and its `fields` count, more than `fields` values is
// "trailing characters".
marrowby_json::Failure check_record_array(const marrowby_json::Node& node, size_t min,
                                          size_t fields, std::string_view name);

// An unsigned machine word ("usize" in the reader's messages).
marrowby_json::Failure read_usize(const marrowby_json::Node& node, size_t& out);

}  // namespace kestrow::segment::index::detail
