// Dotted JSON paths as users write them: an unescaped "." separates segments and a backslash makes
// the next character literal (a lone trailing backslash is dropped). A path has at least one
// segment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrow::documents::core::json_utils {

// "a.b" -> [a, b]; "a\.b" -> [a.b]; "" -> [""]; "a..b" -> [a, "", b].
std::vector<std::string> split_json_path(std::string_view path);

// The fast-field column name of a path inside a JSON field: the field name (its dots kept), then
// the path's segments, all separated by 0x01; with expand_dots, dots inside the segments separate
// too.
std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots);

}  // namespace kestrow::documents::core::json_utils
