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
  if (depth + 1 > nesting_) nesting_ = depth + 1;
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
  nesting_ = 0;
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

size_t Relay::sorted_members(uint32_t index, size_t base) {
  // The members go to a stretch of members_ of their own, sorted by key, equal keys in text order
  // so that the last of them is the one written.
  const uint32_t end = tokens_[index].size;
  members_.resize(base);
  for (uint32_t k = index + 1; k < end;) {
    const uint32_t value = k + 1;
    members_.push_back({key_prefix(tokens_[k]), k, value});
    const Token& v = tokens_[value];
    k = (v.kind == Kind::Array || v.kind == Kind::Object) ? v.size : value + 1;
  }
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
  return last;
}

namespace {

template <bool Quoted>
char* put_quote(char* p) {
  if constexpr (Quoted) {
    p[0] = '\\';
    p[1] = '"';
    return p + 2;
  } else {
    *p = '"';
    return p + 1;
  }
}

char* put_bytes(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

// A comma (when `comma`), then a line feed and the indentation of `levels` levels, from the
// writer's break strings (`levels` is at most detail::kBreakDepth).
template <bool Quoted>
char* put_break(char* p, bool comma, size_t levels) {
  const char* const text = (Quoted ? detail::kQuotedBreak : detail::kBreak).data();
  const size_t size = (Quoted ? 2 : 1) + 2 * levels;
  return comma ? put_bytes(p, {text, 1 + size}) : put_bytes(p, {text + 1, size});
}

}  // namespace

template <bool Pretty, bool Quoted>
char* Relay::put(uint32_t& index, size_t depth, char* p) {
  const Token& t = tokens_[index];
  switch (t.kind) {
    case Kind::Array: {
      const uint32_t end = t.size;
      ++index;
      *p++ = '[';
      if (index == end) {
        *p++ = ']';
        return p;
      }
      for (bool first = true; index < end; first = false) {
        if constexpr (Pretty) {
          p = put_break<Quoted>(p, !first, depth + 1);
        } else if (!first) {
          *p++ = ',';
        }
        p = put<Pretty, Quoted>(index, depth + 1, p);
      }
      if constexpr (Pretty) p = put_break<Quoted>(p, false, depth);
      *p++ = ']';
      return p;
    }
    case Kind::Object:
      return put_object<Pretty, Quoted>(index, depth, p);
    case Kind::Null:
      p = put_bytes(p, "null");
      break;
    case Kind::True:
      p = put_bytes(p, "true");
      break;
    case Kind::False:
      p = put_bytes(p, "false");
      break;
    case Kind::Int:
      // At most 18 digits, no leading zero, not "-0": as the writer writes the number.
      p = put_bytes(p, text_of(t));
      break;
    case Kind::Float: {
      double v = 0;
      std::from_chars(begin_ + t.at, begin_ + t.at + t.size, v);
      number_.clear();
      Writer(number_).number(v);  // the writer's own digits, which need no escape
      p = put_bytes(p, number_);
      break;
    }
    case Kind::String:
      // Neither quotes, backslashes nor control characters, and valid UTF-8: as it stands.
      p = put_quote<Quoted>(p);
      p = put_bytes(p, text_of(t));
      p = put_quote<Quoted>(p);
      break;
    case Kind::Escaped: {
      // Each escape of one character becomes the character it stands for, in the writer's escape.
      const std::string_view s = text_of(t);
      p = put_quote<Quoted>(p);
      for (size_t k = 0; k < s.size(); ++k) {
        const size_t slash = s.find('\\', k);
        if (slash == std::string_view::npos) {
          p = put_bytes(p, s.substr(k));
          break;
        }
        p = put_bytes(p, s.substr(k, slash - k));
        const auto c = static_cast<unsigned char>(simple_escape_char(s[slash + 1]));
        const std::string_view escape = detail::escape_of(c, Quoted);
        if (escape.empty()) {
          *p++ = static_cast<char>(c);
        } else {
          p = put_bytes(p, escape);
        }
        k = slash + 1;
      }
      p = put_quote<Quoted>(p);
      break;
    }
  }
  ++index;
  return p;
}

template <bool Pretty, bool Quoted>
char* Relay::put_object(uint32_t& index, size_t depth, char* p) {
  const size_t base = members_.size();
  const size_t last = sorted_members(index, base);
  index = tokens_[index].size;
  *p++ = '{';
  bool first = true;
  for (size_t m = base; m < last; ++m) {
    // Writing a value may grow members_ (past `last`): what is needed is taken first.
    const Member member = members_[m];
    if (m + 1 < last && !key_less(member, members_[m + 1])) continue;  // a later one, same key
    if constexpr (Pretty) {
      p = put_break<Quoted>(p, !first, depth + 1);
    } else if (!first) {
      *p++ = ',';
    }
    first = false;
    // A key holds neither quotes, backslashes nor control characters here.
    p = put_quote<Quoted>(p);
    p = put_bytes(p, text_of(tokens_[member.key]));
    p = put_quote<Quoted>(p);
    *p++ = ':';
    if constexpr (Pretty) *p++ = ' ';
    uint32_t value = member.value;
    p = put<Pretty, Quoted>(value, depth + 1, p);
  }
  members_.resize(base);
  if (first) {
    *p++ = '}';
    return p;
  }
  if constexpr (Pretty) p = put_break<Quoted>(p, false, depth);
  *p++ = '}';
  return p;
}

bool Relay::write(std::string_view text, Writer& out) {
  const size_t depth = out.depth();
  // Text of other shapes, and values whose line breaks would go deeper than the writer's break
  // strings, go the long way.
  if (!scan(text) || depth + nesting_ > detail::kBreakDepth) {
    auto value = parse(text);
    if (!value) return false;
    out.value(*value);
    dispose(*value);
    return true;
  }
  members_.clear();
  uint32_t index = 0;
  // Laid out straight into room for the most it can take: each token a line break with its comma
  // (at most as deep as the value goes) and quotes or a decimal's digits, each byte of the text
  // four (an escape escaped once more).
  const bool pretty = out.pretty();
  const bool quoted = out.quoted();
  const size_t line = pretty ? 3 + 2 * (depth + nesting_) : 1;
  const size_t bound = tokens_.size() * (line + 40) + 4 * text.size() + 64;
  std::string_view before;
  std::string& buffer = out.begin_raw_value(before);
  const size_t start = buffer.size();
  size_t written = 0;
  // (The size handed to the callback is not used: g++ 12's library hands it the room it made.)
  buffer.resize_and_overwrite(start + bound, [&](char* data, size_t) {
    char* p = put_bytes(data + start, before);
    if (pretty) {
      p = quoted ? put<true, true>(index, depth, p) : put<true, false>(index, depth, p);
    } else {
      p = quoted ? put<false, true>(index, depth, p) : put<false, false>(index, depth, p);
    }
    written = static_cast<size_t>(p - data);
    return written;
  });
  return true;
}

bool Relay::valid(std::string_view text) { return scan(text) || parse(text).has_value(); }

}  // namespace marrowby_json
