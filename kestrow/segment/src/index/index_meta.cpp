/*
 * Converts the index's meta record to JSON and back. Reading has two stages: parse builds an
 * UntrackedIndexMeta from the text without touching the inventory, then track consumes that record
 * and registers its segments to give the IndexMeta. Text that fails to parse therefore leaves no
 * segments behind in the inventory. Writing fills an ordered object, so the keys keep the order in
 * which they are assigned.
 */
#include "kestrow/segment/index/index_meta.h"

#include "json_records.h"

namespace kestrow::segment::index {

using marrowby_json::Failure;
using marrowby_json::Node;

nlohmann::ordered_json IndexMeta::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["index_settings"] = index::to_json(index_settings);
  nlohmann::ordered_json segs = nlohmann::ordered_json::array();
  for (const SegmentMeta& s : segments) segs.push_back(index::to_json(s.inner()));
  out["segments"] = std::move(segs);
  out["schema"] = schema.to_json();
  out["opstamp"] = opstamp;
  // An unset payload leaves its key out, while the other keys are written in each case.
  if (payload) out["payload"] = *payload;
  return out;
}

std::string IndexMeta::to_pretty_json() const { return marrowby_json::dump_pretty(to_json()); }

namespace {

// An empty Failure means success, which is why callers test it with `if (Failure f = ...)` and
// return f when it is set. The target is optional so that the record can exist before its schema
// has been read.
Failure read_schema(const Node& node, std::optional<documents::schema::Schema>& out) {
  auto schema = documents::schema::schema_from_json(node);
  if (!schema) return schema.error();
  out = std::move(*schema);
  return std::nullopt;
}

Failure read_untracked(const Node& node, UntrackedIndexMeta& out) {
  if (node.kind == Node::Kind::Array) {
    // Minimum and maximum are both 5, so the array form must carry index_settings and payload too,
    // in exactly this order.
    if (Failure f = detail::check_record_array(node, 5, 5, "UntrackedIndexMeta")) return f;
    const auto& items = node.items;
    if (Failure f = marrowby_json::read(items[0], out.segments)) return f;
    if (Failure f = read(items[1], out.index_settings)) return f;
    if (Failure f = read_schema(items[2], out.schema)) return f;
    if (Failure f = marrowby_json::read(items[3], out.opstamp)) return f;
    return marrowby_json::read(items[4], out.payload);
  }
  // The schema is flagged as required because track dereferences it without a test; index_settings
  // is not, and keeps its initial value when the key is missing.
  auto r = marrowby_json::RecordReader(node, "struct UntrackedIndexMeta")
               .field("segments", out.segments)
               .custom("index_settings", false,
                       [&](const Node& n) { return read(n, out.index_settings); })
               .custom("schema", true, [&](const Node& n) { return read_schema(n, out.schema); })
               .field("opstamp", out.opstamp)
               .field("payload", out.payload)
               .finish();
  if (!r) return r.error();
  return std::nullopt;
}

}  // namespace

std::expected<UntrackedIndexMeta, marrowby_json::Error> UntrackedIndexMeta::parse(
    std::string_view text) {
  auto node = marrowby_json::parse_tree(text);
  if (!node) return std::unexpected(node.error());
  UntrackedIndexMeta meta;
  if (Failure f = read_untracked(*node, meta)) return std::unexpected(std::move(*f));
  return meta;
}

// Callable only on an rvalue, since it moves the settings, segments, schema and payload out and
// leaves the record spent. It relies on parse having filled the schema.
IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) && {
  std::vector<SegmentMeta> tracked;
  tracked.reserve(segments.size());
  for (InnerSegmentMeta& s : segments) tracked.push_back(inventory.track(std::move(s)));
  return IndexMeta{std::move(index_settings), std::move(tracked), std::move(*schema), opstamp,
                   std::move(payload)};
}

std::expected<IndexMeta, marrowby_json::Error> IndexMeta::deserialize(
    std::string_view text, const SegmentMetaInventory& inventory) {
  auto untracked = UntrackedIndexMeta::parse(text);
  if (!untracked) return std::unexpected(std::move(untracked.error()));
  return std::move(*untracked).track(inventory);
}

}  // namespace kestrow::segment::index
