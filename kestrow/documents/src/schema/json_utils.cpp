/*
 * Splits JSON paths at their unescaped dots and builds a column name from a field name and such a
 * path.
 */
#include "kestrow/documents/schema/json_utils.h"

#include "kestrow/documents/schema/json_path_writer.h"

namespace kestrow::documents::core::json_utils {

// `a\.b.c` yields "a.b" and "c"; an empty path yields one empty segment, never an empty vector.
std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  // Byte by byte: "." and "\" are ASCII, so an escaped multi-byte character comes out whole.
  for (char c : path) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots) {
  schema::JsonPathWriter writer;
  writer.push(field_name);
  writer.set_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) writer.push(segment);
  return writer.as_str();
}

}  // namespace kestrow::documents::core::json_utils
