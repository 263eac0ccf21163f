/*
 * Checks a search's query and course filter, each check giving the error text of a refusal, or
 * nothing when the value may pass.
 */
#include "index/query_limits.h"

#include "kestrow/documents/tokenizer/tokenizers.h"
#include "marrowby_json/utf8.h"

namespace marrowby_lib::index {

namespace {

// The number with a comma between groups of three digits.
std::string grouped(size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 70000 gets one at i = 2, giving "70,000", while i > 0 keeps 100000 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string too_long(size_t n, const char* unit) {
  return "query too long (" + grouped(n) + " " + unit + "): a search takes at most " +
         grouped(kMaxQueryWords) + " words and " + std::to_string(kMaxQueryBytes / 1024) +
         " KiB of text";
}

}  // namespace

std::optional<std::string> query_too_long(std::string_view query) {
  query = marrowby_json::utf8::trim(query);
  // Bytes are checked first, so the tokenizer never walks more than 64 KiB; exactly 65,536 bytes
  // still pass.
  if (query.size() > kMaxQueryBytes) return too_long(query.size(), "bytes");
  kestrow::documents::tokenizer::SimpleTokenizer tokenizer;
  auto words = tokenizer.token_stream(query);
  size_t count = 0;
  while (words.advance()) ++count;
  if (count > kMaxQueryWords) return too_long(count, "words");
  return std::nullopt;
}

std::optional<std::string> refused_course(const std::optional<std::string>& course) {
  if (!course || course->empty()) return std::nullopt;
  const std::string_view name = *course;
  // Tested before the leading dot, which would otherwise catch both names and give its more
  // general text.
  if (name == "." || name == "..") return std::string("course cannot be '.' or '..'");
  if (name.front() == '.') return std::string("course cannot start with '.'");
  if (name.find('/') != std::string_view::npos)
    return std::string("course contains invalid character '/'");
  if (name.find('\0') != std::string_view::npos)
    return std::string("course contains invalid character '\\0'");
  return std::nullopt;
}

}  // namespace marrowby_lib::index
