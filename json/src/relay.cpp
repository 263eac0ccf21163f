// The relay: a tokenizer for the shapes of event-log lines, handing what it reads to the writer.
#include "marrowby_json/relay.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "marrowby_json/json.h"
#include "string_bytes.h"

namespace marrowby_json {

namespace {

// Nesting beyond this is left to the parser (whose own limit is far deeper).
constexpr uint32_t kMaxRelayDepth = 32;
// Integers with at most this many digits fit 64 bits whatever they are.
constexpr size_t kMaxRelayIntDigits = 18;
// Objects with more members than this are sorted by std::stable_sort, smaller ones by insertion.
constexpr size_t kInsertionSortMembers = 16;

bool is_number_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_number_digits(const char* p, const char* end) {
  while (p != end && is_number_digit(*p)) ++p;
  return p;
}

// What a character escape of one character after the backslash stands for; 0 for "\u" escapes
// (left to the parser) and faults.
char simple_escape_char(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

inline void Relay::skip_ws() {
  while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
}

// At the opening quote: plain characters, and the escapes of one character after a backslash.
bool Relay::scan_string(Kind& kind) {
  const char* const start = ++at_;
  kind = Kind::String;
  for (;;) {
    at_ = detail::find_unplain<false>(at_, end_);
    if (at_ == end_) return false;
    if (*at_ == '"') break;
    // A control character, a cut escape, or "\u" (the long way).
    if (*at_ != '\\' || end_ - at_ < 2 || simple_escape_char(at_[1]) == 0) return false;
    kind = Kind::Escaped;
    at_ += 2;
  }
  tokens_.push_back({static_cast<uint32_t>(start - begin_), static_cast<uint32_t>(at_ - start), kind});
  ++at_;
  return true;
}

bool Relay::scan_number() {
  const char* const start = at_;
  if (*at_ == '-') ++at_;
  const char* const digits = at_;
  if (at_ == end_ || !is_number_digit(*at_)) return false;
  if (*at_ == '0') {
    ++at_;
    if (at_ != end_ && is_number_digit(*at_)) return false;
  } else {
    at_ = skip_number_digits(at_ + 1, end_);
  }
  const char* const int_end = at_;
  bool is_float = false;
  if (at_ != end_ && *at_ == '.') {
    is_float = true;
    ++at_;
    if (at_ == end_ || !is_number_digit(*at_)) return false;
    at_ = skip_number_digits(at_, end_);
  }
  if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
    is_float = true;
    ++at_;
    if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
    if (at_ == end_ || !is_number_digit(*at_)) return false;
    at_ = skip_number_digits(at_, end_);
  }
  const auto size = static_cast<uint32_t>(at_ - start);
  if (!is_float) {
    // "-0" is the parser's to read, and so are integers that may not fit.
    if (static_cast<size_t>(int_end - digits) > kMaxRelayIntDigits ||
        (size == 2 && *start == '-' && start[1] == '0'))
      return false;
  } else {
    // Decimals out of a double's range are the parser's to read.
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, at_, d);
    if (ec != std::errc() || ptr != at_) return false;
  }
  tokens_.push_back(
      {static_cast<uint32_t>(start - begin_), size, is_float ? Kind::Float : Kind::Int});
  return true;
}

bool Relay::scan_scalar() {
  const auto literal = [&](const char* word, size_t size, Kind kind) {
    if (static_cast<size_t>(end_ - at_) < size || std::memcmp(at_, word, size) != 0) return false;
    push(kind);
    at_ += size;
    return true;
  };
  switch (*at_) {
    case 'n':
      return literal("null", 4, Kind::Null);
    case 't':
      return literal("true", 4, Kind::True);
    case 'f':
      return literal("false", 5, Kind::False);
    case '"': {
      Kind kind;
      return scan_string(kind);
    }
    default:
      return (*at_ == '-' || is_number_digit(*at_)) && scan_number();
  }
}

bool Relay::scan_value(uint32_t depth) {
  skip_ws();
  if (at_ == end_) return false;
  if (*at_ != '[' && *at_ != '{') return scan_scalar();
  if (depth >= kMaxRelayDepth) return false;
  const bool object = *at_ == '{';
  const char close = object ? '}' : ']';
  const size_t at = tokens_.size();
  push(object ? Kind::Object : Kind::Array);
  ++at_;
  skip_ws();
  if (at_ != end_ && *at_ == close) {
    ++at_;
  } else {
    for (;;) {
      if (object) {
        skip_ws();
        if (at_ == end_ || *at_ != '"') return false;
        Kind kind;
        // A key with escapes is the parser's to read.
        if (!scan_string(kind) || kind != Kind::String) return false;
        skip_ws();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
      }
      if (!scan_value(depth + 1)) return false;
      skip_ws();
      if (at_ == end_) return false;
      if (*at_ == close) {
        ++at_;
        break;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }
  tokens_[at].size = static_cast<uint32_t>(tokens_.size());
  return true;
}

bool Relay::scan(std::string_view text) {
  if (text.size() >= UINT32_MAX) return false;
  begin_ = at_ = text.data();
  end_ = at_ + text.size();
  tokens_.clear();
  if (!scan_value(0)) return false;
  skip_ws();
  return at_ == end_;
}

uint64_t Relay::key_prefix(const Token& key) const {
  uint64_t prefix = 0;
  if (static_cast<size_t>(end_ - (begin_ + key.at)) >= 8) {
    // Eight bytes of the text from the key on (its closing quote and more follow it), the bytes
    // past the key cleared.
    std::memcpy(&prefix, begin_ + key.at, 8);
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    if (key.size < 8) prefix &= ~(~uint64_t{0} >> (8 * key.size));
    return prefix;
  }
  for (uint32_t b = 0; b < 8 && b < key.size; ++b)
    prefix |= uint64_t{static_cast<unsigned char>(begin_[key.at + b])} << (56 - 8 * b);
  return prefix;
}

bool Relay::key_less(const Member& a, const Member& b) const {
  // Ascending byte order, as a sorted map of strings holds its keys; most keys differ within their
  // first eight bytes. (A key holds no NUL, so a prefix padded with zeros orders as the key does.)
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return text_of(tokens_[a.key]) < text_of(tokens_[b.key]);
}

void Relay::emit(uint32_t& index, Writer& out) {
  const Token& t = tokens_[index];
  switch (t.kind) {
    case Kind::Array: {
      const uint32_t end = t.size;
      ++index;
      out.begin_array();
      while (index < end) emit(index, out);
      out.end_array();
      return;
    }
    case Kind::Object:
      emit_object(index, out);
      return;
    case Kind::Null:
      out.null();
      break;
    case Kind::True:
      out.boolean(true);
      break;
    case Kind::False:
      out.boolean(false);
      break;
    case Kind::Int: {
      // At most 18 digits, no leading zero, not "-0": as the writer writes the number.
      std::string_view before;
      out.begin_raw_value(before).append(before).append(text_of(t));
      break;
    }
    case Kind::Float: {
      double v = 0;
      std::from_chars(begin_ + t.at, begin_ + t.at + t.size, v);
      out.number(v);
      break;
    }
    case Kind::String:
      out.utf8_string(text_of(t));
      break;
    case Kind::Escaped: {
      const std::string_view s = text_of(t);
      unescaped_.clear();
      for (size_t k = 0; k < s.size(); ++k) {
        const size_t slash = s.find('\\', k);
        if (slash == std::string_view::npos) {
          unescaped_.append(s.substr(k));
          break;
        }
        unescaped_.append(s.substr(k, slash - k));
        unescaped_ += simple_escape_char(s[slash + 1]);
        k = slash + 1;
      }
      out.utf8_string(unescaped_);
      break;
    }
  }
  ++index;
}

void Relay::emit_object(uint32_t& index, Writer& out) {
  const uint32_t end = tokens_[index].size;
  // The members go to a stretch of members_ of their own, sorted by key, equal keys in text order
  // so that the last of them is the one written.
  const size_t base = members_.size();
  for (uint32_t k = index + 1; k < end;) {
    const uint32_t value = k + 1;
    const Token& key = tokens_[k];
    members_.push_back({key_prefix(key), k, value});
    const Token& v = tokens_[value];
    k = (v.kind == Kind::Array || v.kind == Kind::Object) ? v.size : value + 1;
  }
  index = end;
  const size_t last = members_.size();
  const auto less = [this](const Member& a, const Member& b) { return key_less(a, b); };
  if (last - base <= kInsertionSortMembers) {
    for (size_t m = base + 1; m < last; ++m) {
      const Member moving = members_[m];
      size_t k = m;
      for (; k > base && less(moving, members_[k - 1]); --k) members_[k] = members_[k - 1];
      members_[k] = moving;
    }
  } else {
    std::stable_sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(), less);
  }
  out.begin_object();
  for (size_t m = base; m < last; ++m) {
    // Writing a value may grow members_ (past `last`): what is needed is taken first.
    const Member member = members_[m];
    if (m + 1 < last && !less(member, members_[m + 1])) continue;  // a later one of the same key
    out.utf8_key(text_of(tokens_[member.key]));
    uint32_t value = member.value;
    emit(value, out);
  }
  out.end_object();
  members_.resize(base);
}

bool Relay::write(std::string_view text, Writer& out) {
  if (!scan(text)) {
    auto value = parse(text);
    if (!value) return false;
    out.value(*value);
    dispose(*value);
    return true;
  }
  members_.clear();
  uint32_t index = 0;
  emit(index, out);
  return true;
}

bool Relay::valid(std::string_view text) { return scan(text) || parse(text).has_value(); }

}  // namespace marrowby_json
