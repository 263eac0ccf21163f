/*
 * Converts the index manifest to pretty JSON and back, and writes it to disk. Writing builds an
 * ordered tree, with map_json handling both the sessions and each session's mtimes. Reading parses
 * the bytes into a tree first, then fills the structs through record readers, with read_map and
 * the read_value overloads calling each other down the nesting. A failure at either step comes
 * back as text.
 */
#include "index/manifest.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "marrowby_json/json.h"
#include "marrowby_json/record.h"

namespace marrowby_lib::index {

namespace {

using marrowby_json::Failure;
using marrowby_json::Node;
using marrowby_json::RecordReader;
using OJson = nlohmann::ordered_json;

// Starts from object() so that an empty map is written as {}; a null there would be refused by
// read_map. std::map iterates in key order, so equal maps give the same member order.
template <class Value>
OJson map_json(const std::map<std::string, Value>& map, OJson (*value_json)(const Value&)) {
  OJson out = OJson::object();
  for (const auto& [key, value] : map) out[key] = value_json(value);
  return out;
}

OJson mtime_json(const int64_t& t) { return t; }

OJson entry_json(const SessionEntry& e) {
  OJson out = OJson::object();
  out["course"] = e.course;
  out["events_mtime"] = e.events_mtime ? OJson(*e.events_mtime) : OJson(nullptr);
  out["docs_mtime"] = map_json(e.docs_mtime, mtime_json);
  out["chunk_count"] = e.chunk_count;
  return out;
}

Failure read_value(const Node& node, int64_t& out) { return marrowby_json::read(node, out); }
// Declared ahead because read_map calls it for each session, while its own definition calls
// read_map for "docs_mtime".
Failure read_value(const Node& node, SessionEntry& out);

// A JSON object read into a map; a repeated key keeps its last value.
template <class Value>
Failure read_map(const Node& node, std::map<std::string, Value>& out) {
  if (node.kind != Node::Kind::Object) return marrowby_json::invalid_type(node, "a map");
  out.clear();
  for (const Node::Member& m : node.members) {
    Value value{};
    // Each occurrence of a key must be readable, even one that a later one replaces: {"a":1,"a":2}
    // reads both and keeps 2. On failure, out still holds the entries read before it.
    if (Failure f = read_value(m.value, value)) return f;
    out.insert_or_assign(m.key, std::move(value));
  }
  return std::nullopt;
}

Failure read_value(const Node& node, SessionEntry& out) {
  auto done =
      RecordReader(node, "struct SessionEntry")
          .field("course", out.course)
          .field("events_mtime", out.events_mtime)
          .custom("docs_mtime", true, [&out](const Node& n) { return read_map(n, out.docs_mtime); })
          .field("chunk_count", out.chunk_count)
          .finish();
  if (!done) return std::move(done.error());
  return std::nullopt;
}

}  // namespace

std::string to_pretty_json(const Manifest& manifest) {
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the text.
  OJson out = OJson::object();
  out["schema_version"] = manifest.schema_version;
  out["last_built_at"] = manifest.last_built_at ? OJson(*manifest.last_built_at) : OJson(nullptr);
  out["sessions"] = map_json(manifest.sessions, entry_json);
  out["total_chunks"] = manifest.total_chunks;
  out["transcript_chunks"] = manifest.transcript_chunks;
  out["slide_chunks"] = manifest.slide_chunks;
  out["annotation_chunks"] = manifest.annotation_chunks;
  out["content_version"] = manifest.content_version;
  return marrowby_json::dump_pretty(out);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view bytes) {
  auto tree = marrowby_json::parse_tree(bytes);
  if (!tree) return std::unexpected(tree.error().to_string());
  Manifest m;
  // Zeroed before the reader runs, so that a version number set by the struct's own initializers
  // cannot pass for one found in the bytes.
  m.schema_version = 0;
  m.content_version = 0;
  auto done = RecordReader(*tree, "struct Manifest")
                  .field("schema_version", m.schema_version)
                  .field("last_built_at", m.last_built_at)
                  .custom("sessions", true, [&m](const Node& n) { return read_map(n, m.sessions); })
                  .field("total_chunks", m.total_chunks)
                  .field("transcript_chunks", m.transcript_chunks)
                  .field("slide_chunks", m.slide_chunks)
                  .field_or_default("annotation_chunks", m.annotation_chunks)
                  .field_or_default("content_version", m.content_version)
                  .finish();
  // The partly filled manifest is dropped here, so a caller gets a fully read one or the error
  // text.
  if (!done) return std::unexpected(done.error().to_string());
  return m;
}

std::expected<void, std::string> write_manifest(const std::filesystem::path& path,
                                                const Manifest& manifest) {
  return marrowby_lib::common::write_file_atomic(path, to_pretty_json(manifest));
}

}  // namespace marrowby_lib::index
