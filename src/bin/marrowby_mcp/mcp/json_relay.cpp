#include "mcp/json_relay.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "marrowby_json/json.h"

namespace marrowby_mcp {

namespace {

// Nesting beyond this is left to the parser (whose own limit is far deeper).
constexpr size_t kMaxDepth = 32;
// Integers with at most this many digits fit 64 bits whatever they are.
constexpr size_t kMaxIntDigits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether eight bytes hold a quote, a backslash or a control character (bytes from 0x80 pass).
bool special8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t control = (w - 0x20 * kOnes) & ~w & kHighs;
  return (control | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes))) != 0;
}

// The content of a string whose escapes are all of one character, as the writer escapes the
// characters they stand for: each escape as it stands, but "\/" as a plain slash (the other
// characters need no escape). Quoted: each backslash and quote of that escaped once more.
void append_simple_escapes(std::string_view content, bool quoted, std::string& out) {
  size_t run = 0;
  for (size_t k = 0; k < content.size(); ++k) {
    if (content[k] != '\\') continue;
    out.append(content.data() + run, k - run);
    const char e = content[++k];
    run = k + 1;
    if (e == '/') {
      out.push_back('/');
    } else if (!quoted) {
      out.push_back('\\');
      out.push_back(e);
    } else if (e == '"' || e == '\\') {
      out.append("\\\\\\", 3);  // backslash and quote or backslash, each escaped
      out.push_back(e);
    } else {
      out.append("\\\\", 2);
      out.push_back(e);
    }
  }
  out.append(content.data() + run, content.size() - run);
}

}  // namespace

void JsonRelay::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
    ++i_;
  }
}

// At the opening quote. Plain characters, and the escapes of one character after the backslash.
bool JsonRelay::scan_string(std::string_view& content, bool& escaped) {
  const size_t start = ++i_;
  escaped = false;
  for (;;) {
    while (s_.size() - i_ >= 8 && !special8(s_.data() + i_)) i_ += 8;
    if (i_ >= s_.size()) return false;
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) return false;
      switch (s_[i_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          escaped = true;
          i_ += 2;
          continue;
        default:  // "\u" escapes and faults: the long way
          return false;
      }
    }
    ++i_;
  }
  content = s_.substr(start, i_ - start);
  ++i_;
  return true;
}

bool JsonRelay::scan_number() {
  const size_t start = i_;
  if (s_[i_] == '-') ++i_;
  const size_t digits = i_;
  if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
  if (s_[i_] == '0') {
    ++i_;
    if (i_ < s_.size() && is_digit(s_[i_])) return false;
  } else {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  const size_t int_end = i_;
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  const std::string_view text = s_.substr(start, i_ - start);
  if (!is_float) {
    // "-0" is written as 0, and long integers may not fit: the long way.
    if (int_end - digits > kMaxIntDigits || text == "-0") return false;
    tokens_.push_back({Token::Type::Int, 0, text, 0});
    return true;
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  tokens_.push_back({Token::Type::Float, 0, {}, d});
  return true;
}

bool JsonRelay::scan_value(size_t depth) {
  if (i_ >= s_.size()) return false;
  const char c = s_[i_];
  const auto literal = [&](std::string_view word, Token::Type type) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    tokens_.push_back({type, 0, {}, 0});
    return true;
  };
  switch (c) {
    case 'n':
      return literal("null", Token::Type::Null);
    case 't':
      return literal("true", Token::Type::True);
    case 'f':
      return literal("false", Token::Type::False);
    case '"': {
      std::string_view content;
      bool escaped;
      if (!scan_string(content, escaped)) return false;
      tokens_.push_back(
          {escaped ? Token::Type::Escaped : Token::Type::String, 0, content, 0});
      return true;
    }
    case '[':
    case '{': {
      if (depth >= kMaxDepth) return false;
      const bool object = c == '{';
      const size_t at = tokens_.size();
      tokens_.push_back({object ? Token::Type::Object : Token::Type::Array, 0, {}, 0});
      ++i_;
      skip_ws();
      const char close = object ? '}' : ']';
      if (i_ < s_.size() && s_[i_] == close) {
        ++i_;
      } else {
        for (;;) {
          if (object) {
            if (i_ >= s_.size() || s_[i_] != '"') return false;
            std::string_view key;
            bool escaped;
            if (!scan_string(key, escaped) || escaped) return false;
            tokens_.push_back({Token::Type::String, 0, key, 0});
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            skip_ws();
          }
          if (!scan_value(depth + 1)) return false;
          skip_ws();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == close) {
            ++i_;
            break;
          }
          if (s_[i_] != ',') return false;
          ++i_;
          skip_ws();
        }
      }
      tokens_[at].end = static_cast<uint32_t>(tokens_.size());
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) return scan_number();
      return false;
  }
}

bool JsonRelay::scan(std::string_view text) {
  s_ = text;
  i_ = 0;
  tokens_.clear();
  skip_ws();
  if (!scan_value(0)) return false;
  skip_ws();
  return i_ == s_.size() && tokens_.size() < UINT32_MAX;
}

void JsonRelay::line_break(size_t depth, std::string& out) const {
  if (!pretty_) return;
  if (quoted_) {
    out.append("\\n", 2);
  } else {
    out.push_back('\n');
  }
  out.append(2 * depth, ' ');
}

uint32_t JsonRelay::emit(uint32_t index, size_t depth, std::string& out) {
  const Token& t = tokens_[index];
  const std::string_view quote = quoted_ ? std::string_view("\\\"", 2) : std::string_view("\"", 1);
  switch (t.type) {
    case Token::Type::Null:
      out.append("null", 4);
      return index + 1;
    case Token::Type::True:
      out.append("true", 4);
      return index + 1;
    case Token::Type::False:
      out.append("false", 5);
      return index + 1;
    case Token::Type::Int:
      // At most 18 digits without a leading zero, "-0" excepted: as the writer writes the number.
      out.append(t.text);
      return index + 1;
    case Token::Type::Float: {
      // The writer's own digits (which never need escaping).
      scratch_.clear();
      TextWriter(scratch_).number(t.number);
      out.append(scratch_);
      return index + 1;
    }
    case Token::Type::String:
      // Neither quotes, backslashes nor control characters: the same escaped once or twice.
      out.append(quote);
      out.append(t.text);
      out.append(quote);
      return index + 1;
    case Token::Type::Escaped:
      out.append(quote);
      append_simple_escapes(t.text, quoted_, out);
      out.append(quote);
      return index + 1;
    case Token::Type::Array: {
      out.push_back('[');
      uint32_t k = index + 1;
      if (k == t.end) {
        out.push_back(']');
        return t.end;
      }
      while (k < t.end) {
        if (k != index + 1) out.push_back(',');
        line_break(depth + 1, out);
        k = emit(k, depth + 1, out);
      }
      line_break(depth, out);
      out.push_back(']');
      return t.end;
    }
    case Token::Type::Object: {
      out.push_back('{');
      if (index + 1 == t.end) {
        out.push_back('}');
        return t.end;
      }
      // The members go to a stretch of members_ of their own, sorted by key (then by place, so
      // that the last of equal keys can be found).
      const size_t base = members_.size();
      for (uint32_t k = index + 1; k < t.end;) {
        const uint32_t value = k + 1;
        members_.push_back({tokens_[k].text, value});
        const Token& v = tokens_[value];
        k = (v.type == Token::Type::Array || v.type == Token::Type::Object) ? v.end : value + 1;
      }
      // A stable insertion sort: objects of an event have a handful of members, and nothing is
      // allocated.
      for (size_t m = base + 1; m < members_.size(); ++m) {
        const Member moving = members_[m];
        size_t k = m;
        while (k > base && moving.key < members_[k - 1].key) {
          members_[k] = members_[k - 1];
          --k;
        }
        members_[k] = moving;
      }
      bool filled = false;
      for (size_t m = base; m < members_.size(); ++m) {
        if (m + 1 < members_.size() && members_[m + 1].key == members_[m].key) continue;
        // emit may grow members_: take what is needed first.
        const Member member = members_[m];
        if (filled) out.push_back(',');
        filled = true;
        line_break(depth + 1, out);
        // A key holds neither quotes, backslashes nor control characters here.
        out.append(quote);
        out.append(member.key);
        out.append(quote);
        out.append(pretty_ ? ": " : ":");
        emit(member.value, depth + 1, out);
      }
      members_.resize(base);
      line_break(depth, out);
      out.push_back('}');
      return t.end;
    }
  }
  return index + 1;
}

bool JsonRelay::write(std::string_view text, TextWriter& out) {
  if (scan(text)) {
    members_.clear();
    pretty_ = out.pretty();
    quoted_ = out.quoted();
    const size_t depth = out.depth();
    emit(0, depth, out.begin_raw_value());
    return true;
  }
  auto value = marrowby_json::parse(text);
  if (!value) return false;
  out.value(*value);
  marrowby_json::dispose(*value);
  return true;
}

bool JsonRelay::valid(std::string_view text) {
  return scan(text) || marrowby_json::parse(text).has_value();
}

}  // namespace marrowby_mcp
