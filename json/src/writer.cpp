// The streaming writer and the dump functions built on it: nlohmann's layout and string escaping,
// numbers in their shortest form.
#include "marrowby_json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "string_bytes.h"

namespace marrowby_json {

namespace {

// What each byte of string content becomes: nothing for a byte copied as it is, else its escape.
struct EscapeTable {
  std::array<std::array<char, 8>, 256> text{};
  std::array<uint8_t, 256> size{};
};

// nlohmann's escapes, or, with `twice`, those escapes escaped once more.
constexpr EscapeTable make_table(bool twice) {
  EscapeTable t;
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    char once[8] = {};
    int n = 0;
    const auto simple = [&](char c) {
      once[n++] = '\\';
      once[n++] = c;
    };
    switch (b) {
      case '"':
        simple('"');
        break;
      case '\\':
        simple('\\');
        break;
      case '\b':
        simple('b');
        break;
      case '\f':
        simple('f');
        break;
      case '\n':
        simple('n');
        break;
      case '\r':
        simple('r');
        break;
      case '\t':
        simple('t');
        break;
      default:
        if (b < 0x20) {
          for (char c : {'\\', 'u', '0', '0'}) once[n++] = c;
          once[n++] = kHex[b >> 4];
          once[n++] = kHex[b & 15];
        }
    }
    int size = 0;
    for (int k = 0; k < n; ++k) {
      if (twice && (once[k] == '\\' || once[k] == '"')) t.text[b][size++] = '\\';
      t.text[b][size++] = once[k];
    }
    t.size[b] = static_cast<uint8_t>(size);
  }
  return t;
}

constexpr EscapeTable kOnce = make_table(false);
constexpr EscapeTable kTwice = make_table(true);

}  // namespace

std::string_view detail::escape_of(unsigned char c, bool twice) {
  const EscapeTable& table = twice ? kTwice : kOnce;
  return {table.text[c].data(), table.size[c]};
}

namespace {

// Escapes `s` onto `out`, copying runs of bytes that need no escape whole (found sixteen bytes at a
// time), the first `plain` bytes known to need none; false, with `out` partly written, when `s`
// is not valid UTF-8.
bool escape_utf8(std::string& out, std::string_view s, const EscapeTable& table, size_t plain = 0) {
  const char* p = s.data() + plain;
  const char* const end = s.data() + s.size();
  const char* run = s.data();
  for (;;) {
    p = detail::find_unplain<true>(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // A character of several bytes, copied with the run once checked.
      size_t at = static_cast<size_t>(p - s.data());
      if (!utf8::decode(s, at)) return false;
      p = s.data() + at;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    out.append(table.text[c].data(), table.size[c]);
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  return true;
}

// Two copies of N bytes that overlap to make `size` (N to 2N) bytes.
template <size_t N>
[[gnu::always_inline]] inline void put_overlapping(char* w, const char* bytes, size_t size) {
  char head[N], tail[N];
  std::memcpy(head, bytes, N);
  std::memcpy(tail, bytes + size - N, N);
  std::memcpy(w, head, N);
  std::memcpy(w + size - N, tail, N);
}

// Copies a few bytes (a separator, a quote) without a call for up to sixteen of them, reading and
// writing nothing past either run.
[[gnu::always_inline]] inline char* put_few(char* w, std::string_view bytes) {
  const size_t size = bytes.size();
  const char* const b = bytes.data();
  if (size > 16) {
    std::memcpy(w, b, size);
  } else if (size >= 8) {
    put_overlapping<8>(w, b, size);
  } else if (size >= 4) {
    put_overlapping<4>(w, b, size);
  } else if (size > 0) {
    w[0] = b[0];
    w[size / 2] = b[size / 2];
    w[size - 1] = b[size - 1];
  }
  return w + size;
}

void append_digits(std::string& out, auto value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

// The shortest digits of a finite, non-zero double, laid out as nlohmann lays out its own: plain
// decimals for exponents from -4 to 15 (an integral value keeps ".0"), otherwise d.ddde±XX.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char sci[32];
  const char* const end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* const e = std::find(static_cast<const char*>(sci), end, 'e');
  char digits[24];
  int k = 0;
  for (const char* c = sci; c != e; ++c) {
    if (*c != '.') digits[k++] = *c;
  }
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  const int n = exponent + 1;  // 10^(n-1) <= value < 10^n
  const auto count = [](int c) { return static_cast<size_t>(c); };
  constexpr int kMinExp = -4, kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    out.append(digits, count(k));
    out.append(count(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, count(n));
    out += '.';
    out.append(digits + n, count(k - n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(count(-n), '0');
    out.append(digits, count(k));
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, count(k - 1));
    }
    const int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    const int a = x < 0 ? -x : x;
    if (a < 10) out += '0';
    append_digits(out, a);
  }
}

}  // namespace

namespace {

// append_escaped, the first `plain` bytes of the text known to need no escape.
void append_escaped_from(std::string& out, std::string_view text, bool twice, size_t plain) {
  const EscapeTable& table = twice ? kTwice : kOnce;
  const size_t start = out.size();
  if (escape_utf8(out, text, table, plain)) return;
  out.resize(start);
  escape_utf8(out, utf8::to_valid_utf8(text), table);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool twice) {
  append_escaped_from(out, text, twice, 0);
}

void Writer::put_string(std::string_view before, std::string_view text, std::string_view after) {
  const std::string_view quote = quoted_ ? std::string_view("\\\"", 2) : std::string_view("\"", 1);
  const char* const end = text.data() + text.size();
  const char* const stop = detail::find_unplain<true>(text.data(), end);
  const size_t at = out_.size();
  if (stop == end) {
    // Nothing to escape: the whole string in one step.
    const size_t size = at + before.size() + 2 * quote.size() + text.size() + after.size();
    out_.resize(size);
    char* w = put_few(out_.data() + at, before);
    w = put_few(w, quote);
    w = put_few(w, text);
    w = put_few(w, quote);
    put_few(w, after);
    return;
  }
  out_.append(before).append(quote);
  append_escaped_from(out_, text, quoted_, static_cast<size_t>(stop - text.data()));
  out_.append(quote).append(after);
}

Writer::Writer(std::string& out, Layout layout, bool quoted)
    : out_(out), pretty_(layout == Layout::Pretty), quoted_(quoted) {}

// The writer's small steps run for every token; they are kept inline.
[[gnu::always_inline]] inline void Writer::quote() {
  if (quoted_) {
    out_.append("\\\"", 2);
  } else {
    out_.push_back('"');
  }
}

using detail::kBreak;
using detail::kBreakDepth;
using detail::kQuotedBreak;

[[gnu::always_inline]] inline void Writer::line_break(size_t depth) {
  if (depth <= kBreakDepth) {
    if (quoted_) {
      out_.append(kQuotedBreak.data() + 1, 2 + 2 * depth);
    } else {
      out_.append(kBreak.data() + 1, 1 + 2 * depth);
    }
    return;
  }
  if (quoted_) {
    out_.append("\\n", 2);
  } else {
    out_.push_back('\n');
  }
  out_.append(2 * depth, ' ');
}

[[gnu::always_inline]] inline void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  uint8_t& filled = filled_.back();
  if (filled != 0) out_ += ',';
  filled = 1;
  if (pretty_) line_break(filled_.size());
}

void Writer::close(char bracket) {
  const bool filled = filled_.back() != 0;
  filled_.pop_back();
  if (filled && pretty_) line_break(filled_.size());
  out_ += bracket;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  filled_.push_back(0);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  filled_.push_back(0);
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  uint8_t& filled = filled_.back();
  const bool comma = filled != 0;
  filled = 1;
  after_key_ = true;
  const std::string_view after = pretty_ ? ": " : ":";
  const size_t depth = filled_.size();
  if (!pretty_ || depth <= kBreakDepth) {
    // The comma and the line break before the key, from the break strings.
    std::string_view before(kBreak.data(), comma ? 1 : 0);
    if (pretty_) {
      const size_t size = (quoted_ ? 2 : 1) + 2 * depth;
      const char* const text = (quoted_ ? kQuotedBreak : kBreak).data();
      before = comma ? std::string_view(text, 1 + size) : std::string_view(text + 1, size);
    }
    put_string(before, name, after);
    return;
  }
  if (comma) out_ += ',';
  line_break(depth);
  put_string({}, name, after);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::number(uint64_t v) {
  before_value();
  append_digits(out_, v);
}

void Writer::number(int64_t v) {
  before_value();
  append_digits(out_, v);
}

void Writer::number(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::string(std::string_view text) {
  std::string_view before;
  begin_raw_value(before);
  put_string(before, text, {});
}

void Writer::begin_string() {
  before_value();
  quote();
}

void Writer::end_string() { quote(); }

std::string& Writer::begin_raw_value() {
  before_value();
  return out_;
}

void Writer::text(std::string_view bytes) {
  if (quoted_) {
    append_escaped(out_, bytes, false);
  } else {
    out_.append(bytes);
  }
}

template <class Json>
void Writer::write_value(const Json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      null();
      return;
    case Type::boolean:
      boolean(v.template get<bool>());
      return;
    case Type::number_integer:
      number(v.template get<int64_t>());
      return;
    case Type::number_unsigned:
      number(v.template get<uint64_t>());
      return;
    case Type::number_float:
      number(v.template get<double>());
      return;
    case Type::string:
      string(v.template get_ref<const typename Json::string_t&>());
      return;
    case Type::array:
      begin_array();
      for (const Json& item : v) write_value(item);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_value(it.value());
      }
      end_object();
      return;
    default:  // binary and discarded values, which no reader here produces: nlohmann's own text
      before_value();
      text(v.dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
  }
}

void Writer::value(const nlohmann::json& v) { write_value(v); }
void Writer::value(const nlohmann::ordered_json& v) { write_value(v); }

namespace {

template <class Json>
std::string dump(const Json& v, Writer::Layout layout) {
  std::string out;
  Writer(out, layout).value(v);
  return out;
}

}  // namespace

std::string dump_pretty(const nlohmann::json& v) { return dump(v, Writer::Layout::Pretty); }
std::string dump_pretty(const nlohmann::ordered_json& v) { return dump(v, Writer::Layout::Pretty); }
std::string dump_compact(const nlohmann::json& v) { return dump(v, Writer::Layout::Compact); }
std::string dump_compact(const nlohmann::ordered_json& v) {
  return dump(v, Writer::Layout::Compact);
}

}  // namespace marrowby_json
