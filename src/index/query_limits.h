#pragma once
// How long a search query may be: at most 1,024 words (runs of letters and digits, as the index
// splits text) and 64 KiB of text, both counted after white space at either end is trimmed. Every
// word of a query becomes work for the engine, so a query longer than anyone types is refused in
// words before it is parsed, in both programs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::index {

inline constexpr size_t kMaxQueryBytes = 64 * 1024;
inline constexpr size_t kMaxQueryWords = 1024;

// The error text for a query beyond either limit ("query too long (70,000 bytes): a search takes
// at most 1,024 words and 64 KiB of text"), or nothing.
std::optional<std::string> query_too_long(std::string_view query);

// A course filter names one course folder of the library: a name that cannot be one (".", "..",
// one with a "/" or a NUL, one beginning with "." as the library's own folders do) is refused in
// the words of the library's name rules ("course cannot be '.' or '..'", "course contains invalid
// character '/'", ...) rather than answered with no hits. The empty name matches nothing and is
// not refused. None for no filter or a name that can be a course's.
std::optional<std::string> refused_course(const std::optional<std::string>& course);

}  // namespace marrowby_lib::index
