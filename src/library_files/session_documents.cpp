/*
 * Turns parsed JSON into lists of small structs that point back into it. Both kinds of walk begin
 * at array_member, so a value of the wrong shape ends them before an entry is looked at. Listing
 * and searching build their result through the same document_of, so a found document looks just
 * like a listed one. The strings are not copied, so the JSON passed in must stay alive and
 * unchanged while results are in use.
 */
#include "library_files/session_documents.h"

#include "library_files/names.h"
#include "marrowby_json/members.h"

namespace marrowby_lib::library_files {

using marrowby_json::member;
using marrowby_json::string_member;

namespace {

// The array under `key`; null when `value` is not an object or that member is not an array.
const nlohmann::json* array_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

SessionDocument document_of(const nlohmann::json& entry) {
  // Keeps the address of `entry`, so callers must pass the array's own element; that is why the
  // loops below iterate by reference and not over copies.
  return SessionDocument{.entry = &entry,
                         .id = string_member(entry, "id"),
                         .pdf_filename = string_member(entry, "pdf_filename")};
}

}  // namespace

const std::string* SessionDocument::plain_pdf_filename() const {
  return pdf_filename != nullptr && is_plain_file_name(*pdf_filename) ? pdf_filename : nullptr;
}

std::string_view SessionDocument::id_or_empty() const {
  return id != nullptr ? std::string_view(*id) : std::string_view();
}

std::vector<SessionDocument> session_documents(const nlohmann::json& record) {
  std::vector<SessionDocument> documents;
  const nlohmann::json* list = array_member(record, "documents");
  if (list == nullptr) return documents;
  documents.reserve(list->size());
  for (const nlohmann::json& entry : *list) documents.push_back(document_of(entry));
  return documents;
}

std::optional<SessionDocument> find_session_document(const nlohmann::json& record,
                                                     std::string_view id) {
  const nlohmann::json* list = array_member(record, "documents");
  if (list == nullptr) return std::nullopt;
  for (const nlohmann::json& entry : *list) {
    const std::string* entry_id = string_member(entry, "id");
    // The null check keeps an entry without a string "id" from matching even an empty `id`:
    // {"id":7} is not found by "".
    if (entry_id != nullptr && *entry_id == id) return document_of(entry);
  }
  return std::nullopt;
}

std::string_view SlidePage::text_or_empty() const {
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::optional<std::vector<SlidePage>> slide_pages(const nlohmann::json& slide_text) {
  const nlohmann::json* list = array_member(slide_text, "pages");
  if (list == nullptr) return std::nullopt;
  std::vector<SlidePage> pages;
  pages.reserve(list->size());
  for (const nlohmann::json& entry : *list) {
    // No entry is filtered out, so positions match the file: [{"index":-1,"text":"x"},"p"] gives
    // two pages, the first with text but no index, the second with neither.
    pages.push_back(SlidePage{.index = marrowby_json::whole_member(entry, "index"),
                              .text = string_member(entry, "text")});
  }
  return pages;
}

}  // namespace marrowby_lib::library_files
