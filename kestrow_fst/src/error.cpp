/*
 * Builds the transducer's errors and turns them into text. The factories copy the keys or versions
 * involved into the error, and message() formats them only when asked. Keys appear as text when
 * they are valid UTF-8 and as a list of numbers otherwise. The outer Error passes each call on to
 * the transducer or I/O error it holds.
 */
#include "kestrow_fst/raw/error.h"

#include <fmt/format.h>

namespace kestrow_fst {

namespace {

// n is the number of continuation bytes and cp the code point built from them. E2 82 AC gives 2,
// then 0x82, then 0x20AC, which is valid for three bytes; C0 80 gives 0, which one byte could
// hold, so it is refused.
bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // The length is tested first, so a sequence cut off at the end is refused without reading
      // past it.
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// The bytes FF 01 become "[255, 1]". An empty key counts as valid UTF-8 and gives an empty string.
std::string format_bytes(std::span<const uint8_t> bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

namespace raw::error {

Error Error::version_mismatch(uint64_t expected, uint64_t got) {
  Error e(Kind::VersionMismatch);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

Error Error::not_an_fst() { return Error(Kind::NotAnFst); }

Error Error::key_repeated(std::span<const uint8_t> got) {
  Error e(Kind::KeyRepeated);
  e.got_key_.assign(got.begin(), got.end());
  return e;
}

// Both keys are copied because the spans may point into buffers that change or go away before the
// error is read, such as the builder's last key.
Error Error::key_out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got) {
  Error e(Kind::KeyOutOfOrder);
  e.previous_key_.assign(previous.begin(), previous.end());
  e.got_key_.assign(got.begin(), got.end());
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::VersionMismatch:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The data you are trying to open is either not a transducer file at all,\n"
          "or it was written by a different version of the transducer format.\n"
          "Either read it with the version of the format that wrote it,\n"
          "or regenerate the transducer.",
          expected_, got_);
    case Kind::NotAnFst:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::KeyRepeated:
      return fmt::format("Error inserting duplicate key: {}.", format_bytes(got_key_));
    case Kind::KeyOutOfOrder:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_bytes(got_key_), format_bytes(previous_key_));
  }
  return {};
}

}  // namespace raw::error

// When fst_error() is null, io_error() must be set, as it is dereferenced directly.
std::string Error::message() const {
  if (const auto* e = fst_error()) return e->message();
  return io_error()->to_string();
}

std::string Error::debug_string() const {
  if (const auto* e = fst_error()) return "Fst(" + e->debug_string() + ")";
  return "Io(" + io_error()->debug_string() + ")";
}

}  // namespace kestrow_fst
