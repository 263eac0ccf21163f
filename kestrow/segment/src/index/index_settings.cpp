/*
 * Writes the index settings and the sort order as JSON, reads them back, and defines the checks
 * shared by the readers of the other meta records. Both records are accepted either as an object
 * with named keys or as an array of values in a fixed order. The readers return a Failure that is
 * empty on success and hand the first one they meet straight to their caller. By then earlier
 * values may already have been stored, so the target is usable only after success.
 */
#include "kestrow/segment/index/index_settings.h"

#include <fmt/format.h>

#include <array>

#include "json_records.h"

namespace kestrow::segment::index {

using marrowby_json::Failure;
using marrowby_json::Node;

namespace detail {

Failure check_record_array(const Node& node, size_t min, size_t fields, std::string_view name) {
  // The message names the full field count and not the minimum. With min 1 and fields 4, an empty
  // array reports length 0 against 4 elements, one to four values pass, and a fifth is trailing.
  if (node.items.size() < min) {
    return marrowby_json::error_at(
        node, fmt::format("invalid length {}, expected struct {} with {} elements",
                          node.items.size(), name, fields));
  }
  if (node.items.size() > fields) return marrowby_json::error_at(node, "trailing characters");
  return std::nullopt;
}

Failure read_usize(const Node& node, size_t& out) {
  if (node.kind == Node::Kind::UInt) {
    out = static_cast<size_t>(node.uint);
    return std::nullopt;
  }
  // An Int node is still an integer, so its value is reported as invalid; other kinds are reported
  // as the wrong type.
  if (node.kind == Node::Kind::Int) return marrowby_json::invalid_value(node, "usize");
  return marrowby_json::invalid_type(node, "usize");
}

}  // namespace detail

nlohmann::ordered_json to_json(const IndexSortByField& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["field"] = s.field;
  out["order"] = s.order == Order::Asc ? "Asc" : "Desc";
  return out;
}

nlohmann::ordered_json to_json(const IndexSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (s.sort_by_field) out["sort_by_field"] = to_json(*s.sort_by_field);
  out["docstore_compression"] = formats::store::compressors::to_json(s.docstore_compression);
  // Written only when false, so a missing key stands for true. The default in IndexSettings has to
  // be true for the setting to survive a save and a load.
  if (!s.docstore_compress_dedicated_thread) out["docstore_compress_dedicated_thread"] = false;
  out["docstore_blocksize"] = s.docstore_blocksize;
  return out;
}

Failure read(const Node& node, Order& out) {
  // The order matters: read_choice gives the position of the match, and position 0 is turned into
  // Asc below.
  static constexpr std::array<std::string_view, 2> kVariants = {"Asc", "Desc"};
  size_t index = 0;
  if (Failure f = marrowby_json::read_choice(node, kVariants, index)) return f;
  out = index == 0 ? Order::Asc : Order::Desc;
  return std::nullopt;
}

Failure read(const Node& node, IndexSortByField& out) {
  if (node.kind == Node::Kind::Array) {
    // Neither part may be left out, so the array form takes exactly two values, the field name
    // first and then the order.
    if (Failure f = detail::check_record_array(node, 2, 2, "IndexSortByField")) return f;
    if (Failure f = marrowby_json::read(node.items[0], out.field)) return f;
    return read(node.items[1], out.order);
  }
  auto r = marrowby_json::RecordReader(node, "struct IndexSortByField")
               .field("field", out.field)
               .custom("order", true, [&](const Node& n) { return read(n, out.order); })
               .finish();
  if (!r) return r.error();
  return std::nullopt;
}

Failure read(const Node& node, IndexSettings& out) {
  // Starts from the defaults so that a reused target keeps no old value for a setting the input
  // lacks.
  out = IndexSettings{};
  if (node.kind == Node::Kind::Array) {
    // Only the first value is required. An array of two sets the sort field and the compression,
    // and leaves the thread flag and the block size at their defaults.
    if (Failure f = detail::check_record_array(node, 1, 4, "IndexSettings")) return f;
    const auto& items = node.items;
    if (Failure f = marrowby_json::read(items[0], out.sort_by_field)) return f;
    if (items.size() > 1) {
      if (Failure f = formats::store::compressors::read(items[1], out.docstore_compression))
        return f;
    }
    if (items.size() > 2) {
      if (Failure f = marrowby_json::read(items[2], out.docstore_compress_dedicated_thread))
        return f;
    }
    if (items.size() > 3) return detail::read_usize(items[3], out.docstore_blocksize);
    return std::nullopt;
  }
  auto r = marrowby_json::RecordReader(node, "struct IndexSettings")
               .field("sort_by_field", out.sort_by_field)
               .custom("docstore_compression", false,
                       [&](const Node& n) {
                         return formats::store::compressors::read(n, out.docstore_compression);
                       })
               .field_or_default("docstore_compress_dedicated_thread",
                                 out.docstore_compress_dedicated_thread)
               .custom("docstore_blocksize", false,
                       [&](const Node& n) { return detail::read_usize(n, out.docstore_blocksize); })
               .finish();
  if (!r) return r.error();
  return std::nullopt;
}

}  // namespace kestrow::segment::index
