#pragma once
// One document brought to a session, as kept in the "documents" list of the session record.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "marrowby_json/json.h"
#include "marrowby_json/record.h"

namespace marrowby_lib::documents {

enum class DocumentKind { Pdf, Pptx, Ppt, Odp, Key, Unknown };

std::string_view kind_name(DocumentKind kind);  // "pdf", "pptx", "ppt", "odp", "key", "unknown"
bool is_office_kind(DocumentKind kind);         // converted to PDF

struct Document {
  std::string id;                 // "doc_N"
  std::string title;              // file stem
  std::string original_filename;  // name of the copy in the session folder
  std::string pdf_filename;       // PDF to show, "" when none
  DocumentKind kind = DocumentKind::Unknown;
  bool viewable = false;
  std::optional<std::string> error;  // problem or notice; null when none

  bool operator==(const Document&) const = default;
};

// The seven keys in their fixed order; "error" is null when there is no text.
nlohmann::ordered_json to_ordered_json(const Document& doc);

// Strict reading: the six required keys, "error" missing or null → none, exact kind names, other keys
// ignored, repeated keys refused.
marrowby_json::Failure read(const marrowby_json::Node& node, Document& out);
marrowby_json::Failure read(const marrowby_json::Node& node, DocumentKind& out);

}  // namespace marrowby_lib::documents
