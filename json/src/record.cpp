/*
 * Turns a parsed Node tree into typed C++ values, or into an Error that says what was found and
 * what was expected. The read overloads check the node's kind first, then the range where the
 * target is an integer, and return an empty Failure on success. RecordReader does the same for
 * whole objects: custom() registers a key with its reader, and finish() then matches the members
 * against those fields. Errors carry the node's end position if one was recorded.
 */
#include "marrowby_json/record.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace marrowby_json {
namespace {

// NaN and infinities return early, since they would otherwise gain a ".0" suffix. Text with
// neither a point nor an exponent gets ".0", so that a float printed as "2" reads "2.0" in
// messages and is not mistaken for an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// An Int node is still an integer, so it is refused as a bad value rather than a bad type. The
// bound comes from T: 300 read into a uint8_t exceeds 255 and gives "invalid value: integer `300`,
// expected u8".
template <class T>
Failure read_unsigned(const Node& n, T& out, std::string_view name) {
  if (n.kind == Node::Kind::UInt) {
    if (n.uint > std::numeric_limits<T>::max()) return invalid_value(n, name);
    out = static_cast<T>(n.uint);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Int) return invalid_value(n, name);
  return invalid_type(n, name);
}

// Both integer kinds are accepted, each checked before the narrowing cast. The maximum is cast to
// uint64_t to keep the first comparison unsigned: for int32_t, 2147483647 passes and 2147483648 is
// refused.
template <class T>
Failure read_signed(const Node& n, T& out, std::string_view name) {
  if (n.kind == Node::Kind::UInt) {
    if (n.uint > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return invalid_value(n, name);
    out = static_cast<T>(n.uint);
    return std::nullopt;
  }
  if (n.kind == Node::Kind::Int) {
    if (n.sint < std::numeric_limits<T>::min() || n.sint > std::numeric_limits<T>::max()) {
      return invalid_value(n, name);
    }
    out = static_cast<T>(n.sint);
    return std::nullopt;
  }
  return invalid_type(n, name);
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the `c < 0x20` test, so UTF-8
  // sequences are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::UInt:
      return fmt::format("integer `{}`", n.uint);
    case Node::Kind::Int:
      return fmt::format("integer `{}`", n.sint);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", float_text(n.number));
    case Node::Kind::String:
      return "string " + debug_quote(n.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

Error error_at(const Node& n, std::string message) {
  Error e{std::move(message), std::nullopt};
  if (n.end) e.position = std::make_pair(n.end->line, n.end->column);
  return e;
}

Error invalid_type(const Node& n, std::string_view expected) {
  return error_at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

Error invalid_value(const Node& n, std::string_view expected) {
  return error_at(n, fmt::format("invalid value: {}, expected {}", describe(n), expected));
}

Failure read(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
  out = n.string;
  return std::nullopt;
}

Failure read(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

Failure read(const Node& n, uint64_t& out) { return read_unsigned(n, out, "u64"); }
Failure read(const Node& n, uint32_t& out) { return read_unsigned(n, out, "u32"); }
Failure read(const Node& n, uint16_t& out) { return read_unsigned(n, out, "u16"); }
Failure read(const Node& n, uint8_t& out) { return read_unsigned(n, out, "u8"); }
Failure read(const Node& n, int64_t& out) { return read_signed(n, out, "i64"); }
Failure read(const Node& n, int32_t& out) { return read_signed(n, out, "i32"); }

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Failure read(const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::Float:
      out = n.number;
      return std::nullopt;
    case Node::Kind::UInt:
      out = static_cast<double>(n.uint);
      return std::nullopt;
    case Node::Kind::Int:
      out = static_cast<double>(n.sint);
      return std::nullopt;
    default:
      return invalid_type(n, "f64");
  }
}

Failure read(const Node& n, float& out) {
  double d;
  switch (n.kind) {
    case Node::Kind::Float:
      d = n.number;
      break;
    case Node::Kind::UInt:
      d = static_cast<double>(n.uint);
      break;
    case Node::Kind::Int:
      d = static_cast<double>(n.sint);
      break;
    default:
      return invalid_type(n, "f32");
  }
  out = static_cast<float>(d);
  return std::nullopt;
}

Failure read(const Node& n, nlohmann::json& out) {
  out = to_json(n);
  return std::nullopt;
}

Failure read(const Node& n, Node& out) {
  out = n;
  return std::nullopt;
}

// The wording follows the number of variants; with three it reads "unknown variant `x`, expected
// one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view got,
                                    std::span<const std::string_view> variants) {
  std::string expected;
  switch (variants.size()) {
    case 0:
      expected = "there are no variants";
      break;
    case 1:
      expected = fmt::format("expected `{}`", variants[0]);
      break;
    case 2:
      expected = fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
      break;
    default: {
      expected = "expected one of ";
      for (size_t k = 0; k < variants.size(); ++k) {
        if (k) expected += ", ";
        expected += fmt::format("`{}`", variants[k]);
      }
    }
  }
  return fmt::format("unknown variant `{}`, {}", got, expected);
}

// Accepts either "name" or {"name": null}. The index is stored as soon as the name matches, before
// the null check, so it is meaningful only when no Failure is returned.
Failure read_choice(const Node& n, std::span<const std::string_view> variants, size_t& index) {
  const auto find = [&](const Node& at, const std::string& name) -> Failure {
    for (size_t k = 0; k < variants.size(); ++k) {
      if (variants[k] == name) {
        index = k;
        return std::nullopt;
      }
    }
    return error_at(at, unknown_variant_message(name, variants));
  };
  if (n.kind == Node::Kind::String) return find(n, n.string);
  if (n.kind == Node::Kind::Object) {
    if (n.members.size() != 1) return invalid_value(n, "map with a single key");
    const Node::Member& m = n.members.front();
    if (Failure f = find(n, m.key)) return f;
    if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
    return std::nullopt;
  }
  return invalid_type(n, "string or map");
}

RecordReader::RecordReader(const Node& node, std::string expecting)
    : node_(node), expecting_(std::move(expecting)) {}

// Fields must be registered before finish(). The first field with a matching key wins there, so a
// second one under the same key is never read.
RecordReader& RecordReader::custom(std::string_view key, bool required,
                                   std::function<Failure(const Node&)> read) {
  fields_.push_back(Field{std::string(key), required, std::move(read)});
  return *this;
}

// Members are handled in document order and the first error stops the walk, leaving values already
// read in place. Members matching no field are ignored. The `seen` flags are not reset, so a
// reader is good for one call.
std::expected<void, Error> RecordReader::finish() {
  if (node_.kind != Node::Kind::Object) return std::unexpected(invalid_type(node_, expecting_));
  for (const Node::Member& m : node_.members) {
    for (Field& f : fields_) {
      if (f.key != m.key) continue;
      if (f.seen) {
        // Raised before the second value is read, so the first stays stored. The position is the
        // end of the repeated key, not of its value.
        Error e{fmt::format("duplicate field `{}`", f.key), std::nullopt};
        if (m.key_end) e.position = std::make_pair(m.key_end->line, m.key_end->column);
        return std::unexpected(std::move(e));
      }
      f.seen = true;
      if (Failure failure = f.read(m.value)) return std::unexpected(std::move(*failure));
      break;
    }
  }
  // Runs last, so a bad member is reported ahead of a missing one. A member that is present but
  // null counts as seen; whether null is acceptable is left to its reader.
  for (const Field& f : fields_) {
    if (f.required && !f.seen) {
      return std::unexpected(error_at(node_, fmt::format("missing field `{}`", f.key)));
    }
  }
  return {};
}

}  // namespace marrowby_json
