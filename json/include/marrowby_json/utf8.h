#pragma once
// UTF-8 helpers shared by every layer that turns bytes into text: validation, lossy repair (each maximal
// invalid sequence becomes one U+FFFD), the Unicode White_Space set for trimming, and control characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_json::utf8 {

bool is_valid_utf8(std::string_view bytes);

// The bytes unchanged when valid; otherwise every maximal invalid subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Decodes the code point starting at bytes[pos] and advances pos past it; nullopt (pos unchanged) on an
// invalid or truncated sequence.
std::optional<char32_t> decode(std::string_view bytes, size_t& pos);

void append(std::string& out, char32_t cp);

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);

// Removes leading and trailing White_Space characters. Invalid bytes are never trimmed.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace marrowby_json::utf8
