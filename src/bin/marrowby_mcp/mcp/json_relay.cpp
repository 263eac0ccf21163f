#include "mcp/json_relay.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marrowby_json/json.h"

namespace marrowby_mcp {

namespace {

// Nesting beyond this is left to the parser (whose own limit is far deeper).
constexpr uint32_t kMaxDepth = 32;
// Integers with at most this many digits fit 64 bits whatever they are.
constexpr size_t kMaxIntDigits = 18;
// The most the writer's form of a decimal takes ("-1.7976931348623157e+308"), with room to spare.
constexpr size_t kMaxDecimalBytes = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte from `p` on that is not a digit, or `end`.
[[gnu::always_inline]] inline const char* skip_digits(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i digits = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8('0')), v),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8('9')), v));
    const auto others = static_cast<unsigned>(~_mm_movemask_epi8(digits)) & 0xFFFFu;
    if (others != 0) return p + __builtin_ctz(others);
    p += 16;
  }
#endif
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// Whether the text from `p` to `end` begins with the `size` bytes at `want` (which has at least
// sixteen bytes readable).
[[gnu::always_inline]] inline bool same_bytes(const char* p, const char* want, size_t size,
                                              const char* end) {
#if defined(__SSE2__)
  if (size <= 16 && end - p >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(want));
    const auto differ = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    return (differ & ((1u << size) - 1)) == 0;
  }
#endif
  return static_cast<size_t>(end - p) >= size && std::memcmp(p, want, size) == 0;
}

// Whether `e` after a backslash makes an escape of one character (the others are "\u" escapes and
// faults).
[[gnu::always_inline]] inline bool is_simple_escape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    default:
      return false;
  }
}

bool is_special(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

#if defined(__SSE2__)
// The quotes, backslashes and control characters among the sixteen bytes at `p`, one bit each.
inline unsigned special_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));  // v <= 0x1F
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The first quote, backslash or control character from `p` on, or `end`; sixteen bytes at a time,
// the last ones among the sixteen that end at `end` when the text from `begin` has them.
const char* find_special(const char* p, const char* end, const char* begin) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned mask = special_mask(p);
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  if (p != end && end - begin >= 16) {
    const char* const last = end - 16;
    const unsigned mask = special_mask(last) >> (p - last);
    return mask != 0 ? p + __builtin_ctz(mask) : end;
  }
#else
  (void)begin;
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t control = (w - 0x20 * kOnes) & ~w & kHighs;
    if ((control | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0) break;
  }
#endif
  while (p < end && !is_special(*p)) ++p;
  return p;
}

// Object keys in ascending byte order, as a sorted map holds them.
struct KeyOrder {
  template <class Member>
  static bool less(const Member& a, const Member& b) {
    const uint32_t n = a.size < b.size ? a.size : b.size;
    for (uint32_t k = 0; k < n; ++k) {
      if (a.key[k] != b.key[k])
        return static_cast<unsigned char>(a.key[k]) < static_cast<unsigned char>(b.key[k]);
    }
    return a.size < b.size;
  }
  template <class Member>
  static bool same(const Member& a, const Member& b) {
    return a.size == b.size && std::memcmp(a.key, b.key, a.size) == 0;
  }
};

// Two copies of N bytes that overlap to make `size` (N to 2N) bytes.
template <size_t N>
[[gnu::always_inline]] inline void put_overlapping(char* p, const char* bytes, size_t size) {
  char head[N], tail[N];
  std::memcpy(head, bytes, N);
  std::memcpy(tail, bytes + size - N, N);
  std::memcpy(p, head, N);
  std::memcpy(p + size - N, tail, N);
}

// Copies fewer than sixteen bytes, reading and writing nothing past either run.
[[gnu::always_inline]] inline char* put_short(char* p, const char* bytes, size_t size) {
  if (size >= 8) {
    put_overlapping<8>(p, bytes, size);
  } else if (size >= 4) {
    put_overlapping<4>(p, bytes, size);
  } else if (size > 0) {
    p[0] = bytes[0];
    p[size / 2] = bytes[size / 2];
    p[size - 1] = bytes[size - 1];
  }
  return p + size;
}

// Copies `size` bytes without a call for the short runs of a line (keys, numbers, words), reading
// and writing nothing past either run.
[[gnu::always_inline]] inline char* put(char* p, const char* bytes, size_t size) {
  if (size >= 16) {
    if (size > 32) {
      std::memcpy(p, bytes, size);
    } else {
      put_overlapping<16>(p, bytes, size);
    }
    return p + size;
  }
  return put_short(p, bytes, size);
}

// Copies `size` bytes sixteen at a time, the first sixteen whatever the size: up to sixteen bytes
// past the run are read at `bytes` and overwritten at `p`, so both must have that room.
[[gnu::always_inline]] inline char* put_padded(char* p, const char* bytes, size_t size) {
  std::memcpy(p, bytes, 16);
  for (size_t k = 16; k < size; k += 16) std::memcpy(p + k, bytes + k, 16);
  return p + size;
}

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

// The escape of one character after a backslash (one of " \\ / b f n r t) as the writer writes the
// character it stands for: a slash plain, the others as they stand; quoted, each backslash and
// quote of that escaped once more.
template <bool Quoted>
[[gnu::always_inline]] inline char* put_escape(char* p, char e) {
  if (e == '/') {
    *p = '/';
    return p + 1;
  }
  if constexpr (Quoted) {
    if (e == '"' || e == '\\') {
      std::memcpy(p, "\\\\\\", 3);  // backslash and quote or backslash, each escaped
      p[3] = e;
      return p + 4;
    }
    p[0] = '\\';
    p[1] = '\\';
    p[2] = e;
    return p + 3;
  }
  p[0] = '\\';
  p[1] = e;
  return p + 2;
}

// The content of a string whose escapes are all of one character, as the writer escapes the
// characters they stand for: each escape as it stands, but "\/" as a plain slash (the other
// characters need no escape). Quoted: each backslash and quote of that escaped once more.
template <bool Quoted>
char* put_simple_escapes(char* p, const char* s, size_t size) {
  const char* const end = s + size;
  for (;;) {
    const char* slash = s;
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next backslash.
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end - slash >= 16; slash += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slash));
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
      if (mask != 0) {
        slash += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
    }
#endif
    while (slash != end && *slash != '\\') ++slash;
    p = put(p, s, static_cast<size_t>(slash - s));
    if (slash == end) return p;
    p = put_escape<Quoted>(p, slash[1]);
    s = slash + 2;
  }
}

}  // namespace

inline void JsonRelay::skip_ws() {
  while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
}

// At the opening quote. Plain characters, and the escapes of one character after the backslash.
bool JsonRelay::scan_string(const char*& content, uint32_t& size, bool& escaped) {
  const char* const start = ++at_;
  escaped = false;
  for (;;) {
    at_ = find_special(at_, end_, begin_);
    if (at_ == end_) return false;
    if (*at_ == '"') break;
    if (*at_ != '\\' || end_ - at_ < 2) return false;  // a control character, or a cut escape
    if (!is_simple_escape(at_[1])) return false;  // "\u" escapes and faults: the long way
    escaped = true;
    at_ += 2;
  }
  content = start;
  size = static_cast<uint32_t>(at_ - start);
  ++at_;
  return true;
}

bool JsonRelay::scan_number(Token& t) {
  const char* const start = at_;
  if (*at_ == '-') ++at_;
  const char* const digits = at_;
  if (at_ == end_ || !is_digit(*at_)) return false;
  if (*at_ == '0') {
    ++at_;
    if (at_ != end_ && is_digit(*at_)) return false;
  } else {
    at_ = skip_digits(at_ + 1, end_);
  }
  const char* const int_end = at_;
  bool is_float = false;
  if (at_ != end_ && *at_ == '.') {
    is_float = true;
    ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }
  if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
    is_float = true;
    ++at_;
    if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }
  const auto size = static_cast<uint32_t>(at_ - start);
  if (!is_float) {
    // "-0" is written as 0, and long integers may not fit: the long way.
    if (static_cast<size_t>(int_end - digits) > kMaxIntDigits ||
        (size == 2 && *start == '-' && start[1] == '0'))
      return false;
    t.kind = Kind::Int;
    t.text = start;
    t.size = size;
    return true;
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(start, at_, d);
  if (ec != std::errc() || ptr != at_) return false;
  t.kind = Kind::Float;
  t.number = d;
  return true;
}

bool JsonRelay::scan_scalar(Token& t) {
  const auto literal = [&](const char* word, size_t size, Kind kind) {
    if (static_cast<size_t>(end_ - at_) < size || std::memcmp(at_, word, size) != 0) return false;
    at_ += size;
    t.kind = kind;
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
      bool escaped;
      if (!scan_string(t.text, t.size, escaped)) return false;
      t.kind = escaped ? Kind::Escaped : Kind::String;
      return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scan_number(t);
    default:
      return false;
  }
}

bool JsonRelay::scan_value(uint32_t depth) {
  skip_ws();
  if (at_ == end_) return false;
  switch (*at_) {
    case '[':
    case '{': {
      if (depth >= kMaxDepth) return false;
      const bool object = *at_ == '{';
      const char close = object ? '}' : ']';
      const uint32_t at = count_;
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
            Token& key = push(Kind::String);
            bool escaped;
            if (!scan_string(key.text, key.size, escaped) || escaped) return false;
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
      tokens_[at].end = count_;
      return true;
    }
    default:
      return scan_scalar(push(Kind::Null));
  }
}

bool JsonRelay::scan(std::string_view text) {
  if (text.size() >= UINT32_MAX / 2) return false;
  begin_ = at_ = text.data();
  end_ = at_ + text.size();
  // Every token takes at least one byte of the text.
  if (tokens_.size() < text.size() + 1) tokens_.resize(text.size() + 1);
  count_ = 0;
  if (!scan_value(0)) return false;
  skip_ws();
  return at_ == end_;
}

void JsonRelay::prepare_breaks(bool quoted, size_t levels) {
  const size_t size = (quoted ? 2 : 1) + 2 * levels;
  if (breaks_quoted_ == quoted && breaks_.size() >= size) return;
  breaks_ = quoted ? "\\n" : "\n";
  breaks_.append(2 * levels, ' ');
  breaks_quoted_ = quoted;
}

template <bool Quoted>
char* JsonRelay::emit_scalar(const Token& t, char* p) {
  switch (t.kind) {
    case Kind::Null:
      return put(p, "null", 4);
    case Kind::True:
      return put(p, "true", 4);
    case Kind::False:
      return put(p, "false", 5);
    case Kind::Int:
      // At most 18 digits without a leading zero, "-0" excepted: as the writer writes the number.
      return put(p, t.text, t.size);
    case Kind::Float:
      // The writer's own digits (which never need escaping).
      scratch_.clear();
      TextWriter(scratch_).number(t.number);
      return put(p, scratch_.data(), scratch_.size());
    case Kind::String:
      // Neither quotes, backslashes nor control characters: the same escaped once or twice.
      p = put_quote<Quoted>(p);
      p = put(p, t.text, t.size);
      return put_quote<Quoted>(p);
    case Kind::Escaped:
      p = put_quote<Quoted>(p);
      p = put_simple_escapes<Quoted>(p, t.text, t.size);
      return put_quote<Quoted>(p);
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return p;
}

template <bool Pretty, bool Quoted>
char* JsonRelay::emit(uint32_t& index, size_t depth, char* p) {
  const Token& t = tokens_[index];
  const auto line_break = [&](char* q, size_t d) {
    if constexpr (!Pretty) return q;
    return put(q, breaks_.data(), (Quoted ? 2 : 1) + 2 * d);
  };
  switch (t.kind) {
    case Kind::Array: {
      *p++ = '[';
      const uint32_t end = t.end;
      uint32_t k = index + 1;
      index = end;
      if (k == end) {
        *p++ = ']';
        return p;
      }
      for (bool first = true; k < end; first = false) {
        if (!first) *p++ = ',';
        p = line_break(p, depth + 1);
        p = emit<Pretty, Quoted>(k, depth + 1, p);
      }
      p = line_break(p, depth);
      *p++ = ']';
      return p;
    }
    case Kind::Object:
      return emit_object<Pretty, Quoted>(index, depth, p);
    default:
      ++index;
      return emit_scalar<Quoted>(t, p);
  }
}

template <bool Pretty, bool Quoted>
char* JsonRelay::emit_object(uint32_t& index, size_t depth, char* p) {
  const uint32_t end = tokens_[index].end;
  const uint32_t first = index + 1;
  index = end;
  *p++ = '{';
  if (first == end) {
    *p++ = '}';
    return p;
  }
  // The members go to a stretch of members_ of their own, sorted by key (then by place, so that
  // the last of equal keys can be found).
  const size_t base = members_.size();
  for (uint32_t k = first; k < end;) {
    const Token& key = tokens_[k];
    const uint32_t value = k + 1;
    members_.push_back({key.text, key.size, value});
    const Token& v = tokens_[value];
    k = (v.kind == Kind::Array || v.kind == Kind::Object) ? v.end : value + 1;
  }
  const size_t last = members_.size();
  // A stable insertion sort: objects of an event have a handful of members.
  for (size_t m = base + 1; m < last; ++m) {
    const Member moving = members_[m];
    size_t k = m;
    while (k > base && KeyOrder::less(moving, members_[k - 1])) {
      members_[k] = members_[k - 1];
      --k;
    }
    members_[k] = moving;
  }
  bool filled = false;
  for (size_t m = base; m < last; ++m) {
    if (m + 1 < last && KeyOrder::same(members_[m + 1], members_[m])) continue;
    // Emitting a value may grow members_ (past `last`): take what is needed first.
    const Member member = members_[m];
    if (filled) *p++ = ',';
    filled = true;
    if constexpr (Pretty) p = put(p, breaks_.data(), (Quoted ? 2 : 1) + 2 * (depth + 1));
    // A key holds neither quotes, backslashes nor control characters here.
    p = put_quote<Quoted>(p);
    p = put(p, member.key, member.size);
    p = put_quote<Quoted>(p);
    *p++ = ':';
    if constexpr (Pretty) *p++ = ' ';
    uint32_t value = member.value;
    p = emit<Pretty, Quoted>(value, depth + 1, p);
  }
  members_.resize(base);
  if constexpr (Pretty) p = put(p, breaks_.data(), (Quoted ? 2 : 1) + 2 * depth);
  *p++ = '}';
  return p;
}

void JsonRelay::learn_shape(bool pretty, bool quoted, size_t depth) {
  if (tokens_[0].kind != Kind::Object || count_ < 3 || count_ % 2 == 0) return;
  const uint32_t n = (count_ - 1) / 2;
  // Keys at 1, 3, 5 ..., their values after them; a container among the values is met at a
  // value's place.
  for (uint32_t m = 0; m < n; ++m) {
    const Kind kind = tokens_[2 + 2 * m].kind;
    if (kind == Kind::Array || kind == Kind::Object) return;
  }
  // The shape used least lately makes room (the kept ones stay first, the one not kept last).
  Shape& shape = shapes_[kShapes - 1];
  shape.ready = false;
  const auto key = [&](uint32_t m) {
    const Token& t = tokens_[1 + 2 * m];
    return std::string_view(t.text, t.size);
  };
  shape.order.resize(n);
  for (uint32_t m = 0; m < n; ++m) shape.order[m] = m;
  std::stable_sort(shape.order.begin(), shape.order.end(),
                   [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  for (uint32_t j = 1; j < n; ++j) {
    if (key(shape.order[j]) == key(shape.order[j - 1])) return;  // a repeated key
  }
  shape.text.clear();
  shape.text_at.clear();
  for (uint32_t m = 0; m < n; ++m) {
    shape.text_at.push_back(static_cast<uint32_t>(shape.text.size()));
    shape.text += m == 0 ? '{' : ',';
    shape.text += '"';
    shape.text += key(m);
    shape.text += "\":";
  }
  shape.text_at.push_back(static_cast<uint32_t>(shape.text.size()));
  shape.text.append(16, '\0');  // room for comparing sixteen bytes at a time
  const std::string_view quote = quoted ? "\\\"" : "\"";
  const auto line_break = [&](size_t levels) {
    if (!pretty) return;
    shape.written += quoted ? "\\n" : "\n";
    shape.written.append(2 * levels, ' ');
  };
  shape.written.clear();
  shape.written_at.clear();
  for (uint32_t j = 0; j < n; ++j) {
    shape.written_at.push_back(static_cast<uint32_t>(shape.written.size()));
    if (j > 0) shape.written += ',';
    line_break(depth + 1);
    shape.written += quote;
    shape.written += key(shape.order[j]);
    shape.written += quote;
    shape.written += pretty ? ": " : ":";
  }
  shape.written_at.push_back(static_cast<uint32_t>(shape.written.size()));
  line_break(depth);
  shape.written += '}';
  shape.written_at.push_back(static_cast<uint32_t>(shape.written.size()));
  shape.written.append(32, '\0');  // room for copying sixteen bytes at a time
  shape.pretty = pretty;
  shape.quoted = quoted;
  shape.depth = depth;
  if (value_at_.size() < n + 1) value_at_.resize(n + 1);
  shape.ready = true;
  std::rotate(shapes_.begin(), shapes_.end() - 1, shapes_.end());
}

namespace {

// The content of the string whose opening quote is at `p`, written at `q` in the writer's form
// (escaped once more when quoted) in the same pass that finds its end, with its quotes: the
// plain bytes are copied sixteen at a time as they are tested, the escapes of one character
// after the backslash written by put_escape. Sets `p` past the closing quote and returns the end
// of what it wrote (up to sixteen bytes more at `q` may be overwritten); null for a string left
// to the token path ("\u" escapes, control characters, no closing quote).
template <bool Quoted>
[[gnu::always_inline]] inline char* relay_string(const char*& p, const char* end,
                                                 const char* begin, char* q) {
  const char* s = p + 1;
  q = put_quote<Quoted>(q);
  for (;;) {
    size_t n;
#if defined(__SSE2__)
    if (end - s >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
      const unsigned mask = special_mask(s);
      if (mask == 0) {
        s += 16;
        q += 16;
        continue;
      }
      n = static_cast<size_t>(__builtin_ctz(mask));
    } else if (s != end && end - begin >= 16) {
      // The last bytes, among the sixteen that end the text.
      const char* const last = end - 16;
      const unsigned mask = special_mask(last) >> (s - last);
      n = mask != 0 ? static_cast<size_t>(__builtin_ctz(mask)) : static_cast<size_t>(end - s);
      put_short(q, s, n & 15);
    } else
#endif
    {
      n = static_cast<size_t>(find_special(s, end, begin) - s);
      put(q, s, n);
    }
    s += n;
    q += n;
    if (s == end) return nullptr;
    if (*s == '"') {
      p = s + 1;
      return put_quote<Quoted>(q);
    }
    if (*s != '\\' || end - s < 2) return nullptr;
    if (!is_simple_escape(s[1])) return nullptr;
    q = put_escape<Quoted>(q, s[1]);
    s += 2;
  }
}

}  // namespace

template <bool Quoted>
size_t JsonRelay::relay_shaped(const Shape& shape, std::string_view text, TextWriter& out,
                               Ending ending) {
  const size_t n = shape.order.size();
  // Each byte written at most twice, each value's quotes, and the room a sixteen-byte store may
  // take past the end.
  const size_t room = 2 * text.size() + n * (kMaxDecimalBytes + 8) + 32;
  if (values_text_.size() < room) values_text_.resize(room);
  char* const first = values_text_.data();
  char* q = first;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* const begin = p;
  const uint32_t* const text_at = shape.text_at.data();
  for (size_t m = 0; m < n; ++m) {
    const size_t size = text_at[m + 1] - text_at[m];
    if (!same_bytes(p, shape.text.data() + text_at[m], size, end)) return 0;
    p += size;
    if (p == end) return 0;
    const char c = *p;
    if (c == '"') {
      q = relay_string<Quoted>(p, end, begin, q);
      if (q == nullptr) return 0;
    } else if (c == '-' || is_digit(c)) {
      // Integers as they stand (at most 18 digits, no leading zero, not "-0"); decimals through
      // a token.
      const char* const start = p;
      if (*p == '-') ++p;
      const char* const digits = p;
      if (p == end || !is_digit(*p)) return 0;
      p = *p == '0' ? p + 1 : skip_digits(p + 1, end);
      if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) {
        at_ = start;
        begin_ = begin;
        end_ = end;
        Token t;
        if (!scan_number(t)) return 0;
        p = at_;
        q = emit_scalar<Quoted>(t, q);
      } else {
        if ((p != end && is_digit(*p)) || static_cast<size_t>(p - digits) > kMaxIntDigits ||
            (p - start == 2 && *start == '-' && *digits == '0'))
          return 0;
        q = put(q, start, static_cast<size_t>(p - start));
      }
    } else {
      const auto literal = [&](const char* word, size_t size) {
        if (static_cast<size_t>(end - p) < size || std::memcmp(p, word, size) != 0) return false;
        q = put(q, word, size);
        p += size;
        return true;
      };
      if (!(c == 'n' ? literal("null", 4)
                     : c == 't' ? literal("true", 4) : c == 'f' && literal("false", 5)))
        return 0;
    }
    value_at_[m + 1] = static_cast<uint32_t>(q - first);
  }
  if (p == end || *p != '}') return 0;
  ++p;
  if (ending == Ending::LineFeed || (ending == Ending::LineFeedOrEnd && p != end)) {
    // The brace ends the line: its line feed (after a carriage return) is taken with it.
    if (p != end && *p == '\r') ++p;
    if (p == end || *p != '\n') return 0;
    ++p;
  } else if (p != end) {
    return 0;
  }
  // The keys' text in their order, each followed by its value.
  std::string_view before;
  std::string& buffer = out.begin_raw_value(before);
  const size_t start = buffer.size();
  const char* const written = shape.written.data();
  const uint32_t* const at = shape.written_at.data();
  const uint32_t* const order = shape.order.data();
  const uint32_t* const value_at = value_at_.data();
  const size_t size = before.size() + 1 + at[n + 1] + static_cast<size_t>(q - first);
  // The keys' text and the values are copied sixteen bytes at a time, into room for the last
  // copy's overrun (both have the room to be read so: the keys' text is padded, and the values
  // are followed by the room of values_text_).
  buffer.resize_and_overwrite(start + size + 32, [&](char* data, size_t) {
    char* w = put(data + start, before.data(), before.size());
    *w++ = '{';
    for (size_t j = 0; j < n; ++j) {
      w = put_padded(w, written + at[j], at[j + 1] - at[j]);
      const uint32_t v = order[j];
      w = put_padded(w, first + value_at[v], value_at[v + 1] - value_at[v]);
    }
    w = put_padded(w, written + at[n], at[n + 1] - at[n]);
    return static_cast<size_t>(w - data);
  });
  return static_cast<size_t>(p - begin);
}

template <bool Quoted>
size_t JsonRelay::relay_kept_shapes(std::string_view text, TextWriter& out, Ending ending) {
  const bool pretty = out.pretty();
  const size_t depth = out.depth();
  for (size_t k = 0; k < kShapes && shapes_[k].ready; ++k) {
    const Shape& shape = shapes_[k];
    if (shape.pretty != pretty || shape.quoted != Quoted || shape.depth != depth) continue;
    const size_t taken = relay_shaped<Quoted>(shape, text, out, ending);
    if (taken != 0) {
      // The shape of this line is tried first for the next.
      if (k != 0) std::swap(shapes_[0], shapes_[k]);
      return taken;
    }
  }
  return 0;
}

bool JsonRelay::write(std::string_view text, TextWriter& out) {
  const bool pretty = out.pretty();
  const bool quoted = out.quoted();
  const size_t depth = out.depth();
  if (text.size() < UINT32_MAX / 2 &&
      (quoted ? relay_kept_shapes<true>(text, out, Ending::End)
              : relay_kept_shapes<false>(text, out, Ending::End)) != 0)
    return true;
  if (!scan(text)) {
    auto value = marrowby_json::parse(text);
    if (!value) return false;
    out.value(*value);
    marrowby_json::dispose(*value);
    return true;
  }
  learn_shape(pretty, quoted, depth);
  // Nesting within the text stays below kMaxDepth, so no line break goes deeper than this.
  const size_t levels = depth + kMaxDepth + 2;
  if (pretty) prepare_breaks(quoted, levels);
  members_.clear();
  if (members_.capacity() < count_) members_.reserve(count_);
  // What the value can take at most: each token a separator, two line breaks, its quotes and a
  // decimal's digits, and each byte of the text written twice (a doubled escape).
  const size_t line = 2 + 2 * levels;
  const size_t bound = size_t{count_} * (2 * line + kMaxDecimalBytes + 8) + 2 * text.size();
  std::string& buffer = out.begin_raw_value();
  const size_t start = buffer.size();
  buffer.resize_and_overwrite(start + bound, [&](char* data, size_t) {
    uint32_t index = 0;
    char* p = data + start;
    if (pretty) {
      p = quoted ? emit<true, true>(index, depth, p) : emit<true, false>(index, depth, p);
    } else {
      p = quoted ? emit<false, true>(index, depth, p) : emit<false, false>(index, depth, p);
    }
    return static_cast<size_t>(p - data);
  });
  return true;
}

size_t JsonRelay::write_line(std::string_view text, TextWriter& out) {
  // A longer line is cut by the caller and written by write().
  const Ending ending = text.size() > kMaxShapedLine ? Ending::LineFeed : Ending::LineFeedOrEnd;
  text = text.substr(0, kMaxShapedLine);
  return out.quoted() ? relay_kept_shapes<true>(text, out, ending)
                      : relay_kept_shapes<false>(text, out, ending);
}

bool JsonRelay::valid(std::string_view text) {
  return scan(text) || marrowby_json::parse(text).has_value();
}

}  // namespace marrowby_mcp
