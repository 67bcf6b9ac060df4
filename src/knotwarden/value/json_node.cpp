/*
 * Copies text into a buffer owned by the result, and copies JSON trees node by node.
 */
#include "knotwarden/value/json_node.hpp"

#include <cstring>

namespace knotwarden::value {

JsonText JsonText::owned(std::string_view text) {
  JsonText t;
  if (text.empty()) return t;  // an empty text needs no bytes of its own
  // The buffer starts uninitialised; the copy fills it and adds no terminating zero, so size_
  // alone bounds the text.
  t.owned_ = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(t.owned_.get(), text.data(), text.size());
  t.data_ = t.owned_.get();
  t.size_ = text.size();
  return t;
}

// Descends recursively, so stack use grows with nesting depth. Object members keep their order,
// and repeated keys stay repeated because no key is looked up or merged here.
JsonNode clone_json_node(const JsonNode& node) {
  switch (node.kind()) {
    case JsonKind::Null:
      return JsonNode::null();
    case JsonKind::Bool:
      return JsonNode::boolean(*node.as_bool());
    case JsonKind::Int:
      return JsonNode::integer(*node.as_int());
    case JsonKind::Float:
      return JsonNode::float64(*node.as_float());
    case JsonKind::String:
      return JsonNode::string(node.as_string()->clone());
    case JsonKind::Array: {
      const JsonArray& src = *node.as_array();
      JsonArray items;
      items.reserve(src.size());
      for (const JsonNode& item : src) items.push_back(clone_json_node(item));
      return JsonNode::array(std::move(items));
    }
    case JsonKind::Object: {
      const JsonObject& src = *node.as_object();
      JsonObject members;
      members.reserve(src.size());
      for (const JsonMember& m : src) {
        members.push_back(JsonMember{m.key.clone(), clone_json_node(m.value)});
      }
      return JsonNode::object(std::move(members));
    }
  }
  return JsonNode::null();
}

}  // namespace knotwarden::value
