#pragma once
// The documents a session record lists, and the pages a slide-text file holds, as every reader of
// the two files walks them. Both files are free JSON anyone can edit, so the walks are tolerant:
// - a record that is not an object, or whose "documents" is missing or not an array, lists no
//   document; every entry of the array is listed, in order, whatever its type (an entry that is
//   not an object has no members);
// - a slide-text file that is not an object, or whose "pages" is missing or not an array, has no
//   pages (none, which a reader may tell from an empty list); every entry of the array is a page.
// A member of another type than expected counts as missing. The walks hold views into the value
// walked, which must outlive them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowby_lib::library_files {

struct SessionDocument {
  const nlohmann::json* entry = nullptr;      // the entry as written, for its other members
  const std::string* id = nullptr;            // its string "id"; null: none
  const std::string* pdf_filename = nullptr;  // its string "pdf_filename", as written; null: none

  // The "pdf_filename" when it is a plain file name (a file directly inside the session folder),
  // the only kind of name a reader opens anything by; null for none, "", ".", "..", a path.
  const std::string* plain_pdf_filename() const;
  // The "id", or "" when there is none.
  std::string_view id_or_empty() const;
};

// Every entry of the record's "documents" array, in order; none without such an array.
std::vector<SessionDocument> session_documents(const nlohmann::json& record);

// The first listed document whose "id" is `id`; none when no entry has it.
std::optional<SessionDocument> find_session_document(const nlohmann::json& record,
                                                     std::string_view id);

struct SlidePage {
  std::optional<uint64_t> index;      // its "index" when a non-negative integer; none otherwise
  const std::string* text = nullptr;  // its string "text"; null: none

  // The "text", or "" when there is none.
  std::string_view text_or_empty() const;
};

// The pages of a slide-text file in file order; none when it has no "pages" array.
std::optional<std::vector<SlidePage>> slide_pages(const nlohmann::json& slide_text);

}  // namespace marrowby_lib::library_files
