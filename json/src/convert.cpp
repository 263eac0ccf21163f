// Conversions between the two value forms.
#include "marrowby_json/json.h"

namespace marrowby_json {

// Rebuilds a free value from a Node tree by recursing into items and members. The end positions
// have no place in the result and are dropped.
nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::UInt: return n.uint;
    case Node::Kind::Int: return n.sint;
    case Node::Kind::Float: return n.number;
    case Node::Kind::String: return n.string;
    case Node::Kind::Array: {
      // Starting from an explicit array matters for an empty one: a default value would stay null
      // and [] would be lost.
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Members are assigned in document order, so the last of a repeated key wins: {"a":1,"a":2}
      // gives {"a":2}.
      for (const Node::Member& m : n.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

Node to_node(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: n.kind = Node::Kind::Null; break;
    case nlohmann::json::value_t::boolean: n.kind = Node::Kind::Bool; n.boolean = v.get<bool>(); break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::UInt;
      n.uint = v.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      // Keeps Kind::Int for negative numbers only: a signed 5 becomes UInt 5, as it would when
      // read from text.
      if (i >= 0) {
        n.kind = Node::Kind::UInt;
        n.uint = static_cast<uint64_t>(i);
      } else {
        n.kind = Node::Kind::Int;
        n.sint = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_float: n.kind = Node::Kind::Float; n.number = v.get<double>(); break;
    case nlohmann::json::value_t::string: n.kind = Node::Kind::String; n.string = v.get<std::string>(); break;
    // JSON has no form for binary data, so it becomes null.
    case nlohmann::json::value_t::binary: n.kind = Node::Kind::Null; break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : v) n.items.push_back(to_node(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // No source text stands behind these members, hence no key position.
        n.members.push_back(Node::Member{it.key(), std::nullopt, to_node(it.value())});
      }
      break;
  }
  return n;
}

}  // namespace marrowby_json
