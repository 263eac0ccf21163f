// parse() and parse_tree(): the one grammar of parser.h with two builders. parse() builds the
// nlohmann value in place (no intermediate tree, no positions); parse_tree() builds Nodes that keep
// their end positions for the record readers.
#include <fmt/format.h>

#include "parser.h"

namespace marrowby_json {
namespace {

// Writes straight into the nlohmann value. Each setter replaces what the slot held, while
// push_item and add_member hand back the new child's slot to be filled in place.
struct JsonBuilder {
  using Value = nlohmann::json;
  // Goes with the absence of mark_end here: an nlohmann value has nowhere to keep a position.
  static constexpr bool kPositions = false;

  static void set_null(Value& v) { v = nullptr; }
  static void set_bool(Value& v, bool b) { v = b; }
  static void set_uint(Value& v, uint64_t n) { v = n; }
  static void set_int(Value& v, int64_t n) { v = n; }
  static void set_float(Value& v, double d) { v = d; }
  static std::string& set_string(Value& v) {
    v = Value::string_t();
    return v.get_ref<Value::string_t&>();
  }
  static void begin_array(Value& v) { v = Value::array(); }
  // The reference holds until the next item is added to the same array, which may move the items;
  // a child has to be finished before its next sibling is begun.
  static Value& push_item(Value& array) {
    auto& items = array.get_ref<Value::array_t&>();
    items.emplace_back();
    return items.back();
  }
  static void begin_object(Value& v) { v = Value::object(); }
  // A repeated key keeps its place and takes the later value.
  static Value& add_member(Value& object, std::string&& key, Position) {
    auto& members = object.get_ref<Value::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(key));
    // Clears the earlier value, so that for {"a":[1],"a":2} the slot starts out null again like a
    // new one.
    if (!inserted) it->second = nullptr;
    return it->second;
  }
};

// Fills Nodes that start out default-made, so a setter touches just the kind and its own field.
struct NodeBuilder {
  using Value = Node;
  static constexpr bool kPositions = true;

  static void set_null(Node& n) { n.kind = Node::Kind::Null; }
  static void set_bool(Node& n, bool b) {
    n.kind = Node::Kind::Bool;
    n.boolean = b;
  }
  static void set_uint(Node& n, uint64_t v) {
    n.kind = Node::Kind::UInt;
    n.uint = v;
  }
  static void set_int(Node& n, int64_t v) {
    n.kind = Node::Kind::Int;
    n.sint = v;
  }
  static void set_float(Node& n, double d) {
    n.kind = Node::Kind::Float;
    n.number = d;
  }
  static std::string& set_string(Node& n) {
    n.kind = Node::Kind::String;
    return n.string;
  }
  static void begin_array(Node& n) { n.kind = Node::Kind::Array; }
  static Node& push_item(Node& array) { return array.items.emplace_back(); }
  static void begin_object(Node& n) { n.kind = Node::Kind::Object; }
  static Node& add_member(Node& object, std::string&& key, Position key_end) {
    // Appends without looking for the key, so repeated keys stay visible to the record readers.
    object.members.push_back(Node::Member{std::move(key), key_end, Node{}});
    return object.members.back().value;
  }
  static void mark_end(Node& n, Position p) { n.end = p; }
};

}  // namespace

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

std::expected<nlohmann::json, Error> parse(std::string_view text) {
  nlohmann::json root;
  std::expected<void, Error> done;
  try {
    done = detail::Parser<JsonBuilder>(text).run(root);
  } catch (...) {
    dispose(root);  // the partial value, released without taking more memory
    throw;
  }
  if (!done) {
    // After a fault the root still holds what was read before it, which may be large.
    dispose(root);
    return std::unexpected(std::move(done.error()));
  }
  return root;
}

std::expected<Node, Error> parse_tree(std::string_view text) {
  Node root;
  auto done = detail::Parser<NodeBuilder>(text).run(root);
  if (!done) return std::unexpected(std::move(done.error()));
  return root;
}

}  // namespace marrowby_json
