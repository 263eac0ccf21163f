// IndexSettings: the settings of an index, stored in meta.json under "index_settings".
//
// JSON form, keys in this order: "sort_by_field" ({"field", "order"}, only when set),
// "docstore_compression" ("none" or "lz4"), "docstore_compress_dedicated_thread" (only when false),
// "docstore_blocksize". Reading takes every key as optional with its default (no sort field, lz4,
// true, 16384), accepts keys in any order, ignores unknown keys, refuses repeated ones, and also
// takes the record as an array of 1 to 4 values in declaration order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestrow/formats/store/compressors.h"
#include "marrowby_json/record.h"

namespace kestrow::segment::index {

enum class Order { Asc, Desc };

struct IndexSortByField {
  std::string field;
  Order order = Order::Asc;
  friend bool operator==(const IndexSortByField&, const IndexSortByField&) = default;
};

struct IndexSettings {
  static constexpr size_t kDefaultDocstoreBlocksize = 16384;

  std::optional<IndexSortByField> sort_by_field;
  formats::store::Compressor docstore_compression = formats::store::Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = kDefaultDocstoreBlocksize;

  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

nlohmann::ordered_json to_json(const IndexSettings& settings);
nlohmann::ordered_json to_json(const IndexSortByField& sort_by_field);

// Readers in the JSON reader's wording; records name themselves "struct IndexSettings" and
// "struct IndexSortByField" in type errors.
marrowby_json::Failure read(const marrowby_json::Node& node, IndexSettings& out);
marrowby_json::Failure read(const marrowby_json::Node& node, IndexSortByField& out);
marrowby_json::Failure read(const marrowby_json::Node& node, Order& out);

}  // namespace kestrow::segment::index
