// IndexMeta: the committed state of an index, the content of "meta.json".
//
// meta.json is pretty JSON (two-space indentation, one member or element per line, [] and {} when
// empty) of one object with "index_settings", "segments", "schema", "opstamp" and, only when set,
// "payload"; the file ends with exactly one line feed, which its writer appends.
//
// Reading is strict about types and lenient about form: keys in any order, unknown keys skipped,
// repeated keys refused, "index_settings" and "payload" optional, every record also accepted as an
// array of its values in declaration order (UntrackedIndexMeta: segments, index settings, schema,
// opstamp, payload). A failed read yields no IndexMeta and registers no segment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/segment/index/index_settings.h"
#include "kestrow/segment/index/segment_meta.h"
#include "marrowby_json/json.h"

namespace kestrow::segment::index {

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  documents::schema::Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // A new index: no segments, opstamp 0, no payload.
  static IndexMeta with_schema(documents::schema::Schema schema, IndexSettings settings = {}) {
    return IndexMeta{std::move(settings), {}, std::move(schema), 0, std::nullopt};
  }

  // Parses meta.json's text, then registers each segment in `inventory`, in array order. Only
  // whitespace may follow the JSON value.
  static std::expected<IndexMeta, marrowby_json::Error> deserialize(
      std::string_view text, const SegmentMetaInventory& inventory);

  // The pretty JSON text, without the final line feed.
  std::string to_pretty_json() const;
  nlohmann::ordered_json to_json() const;
};

// The same content before its segments are registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  std::optional<documents::schema::Schema> schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  static std::expected<UntrackedIndexMeta, marrowby_json::Error> parse(std::string_view text);
  IndexMeta track(const SegmentMetaInventory& inventory) &&;
};

}  // namespace kestrow::segment::index
