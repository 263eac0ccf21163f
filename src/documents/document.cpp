/*
 * Converts between Document records and their JSON form, with kind names taken from one table in
 * both directions. Writing fills an ordered object, so keys come out in the order they are
 * assigned. Reading passes each field to a RecordReader and learns from finish() whether the
 * record was accepted.
 */
#include "documents/document.h"

#include <array>

namespace marrowby_lib::documents {
namespace {

// Indexed by the enumerator's value, so the order must match DocumentKind: Ppt is 2 and gives
// "ppt". A new kind needs its name at the same position.
constexpr std::array<std::string_view, 6> kKindNames = {"pdf", "pptx", "ppt", "odp", "key", "unknown"};

}  // namespace

std::string_view kind_name(DocumentKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

bool is_office_kind(DocumentKind kind) {
  return kind == DocumentKind::Pptx || kind == DocumentKind::Ppt || kind == DocumentKind::Odp ||
         kind == DocumentKind::Key;
}

nlohmann::ordered_json to_ordered_json(const Document& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["title"] = d.title;
  j["original_filename"] = d.original_filename;
  j["pdf_filename"] = d.pdf_filename;
  j["kind"] = kind_name(d.kind);
  j["viewable"] = d.viewable;
  // Null is written out, so the key is present even without an error.
  j["error"] = d.error ? nlohmann::ordered_json(*d.error) : nlohmann::ordered_json(nullptr);
  return j;
}

marrowby_json::Failure read(const marrowby_json::Node& node, DocumentKind& out) {
  // Unit variants are read from their string form only.
  if (node.kind != marrowby_json::Node::Kind::String) {
    return marrowby_json::invalid_type(node, "enum DocumentKind");
  }
  // The match is exact: "odp" is found at 3 and becomes DocumentKind::Odp, while "PDF" ends in the
  // unknown-variant error.
  for (size_t k = 0; k < kKindNames.size(); ++k) {
    if (node.string == kKindNames[k]) {
      out = static_cast<DocumentKind>(k);
      return std::nullopt;
    }
  }
  return marrowby_json::error_at(node, marrowby_json::unknown_variant_message(node.string, kKindNames));
}

marrowby_json::Failure read(const marrowby_json::Node& node, Document& out) {
  marrowby_json::RecordReader r(node, "struct Document");
  r.field("id", out.id)
      .field("title", out.title)
      .field("original_filename", out.original_filename)
      .field("pdf_filename", out.pdf_filename)
      .custom("kind", true, [&out](const marrowby_json::Node& n) { return read(n, out.kind); })
      .field("viewable", out.viewable)
      .field("error", out.error);
  auto done = r.finish();
  if (!done) return std::move(done.error());
  return std::nullopt;
}

}  // namespace marrowby_lib::documents
