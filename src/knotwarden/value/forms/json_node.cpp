/*
 * Builds owned texts, and copies and compares JSON trees by recursion. The copy and the comparison
 * settle a node's kind before they dereference a typed accessor, which is null for any other kind.
 * Both go one call deeper for each nested container, so stack use follows the depth of the tree.
 */
#include "knotwarden/value/forms/json_node.hpp"

#include <cstring>

namespace knotwarden::value {

// An empty result views the static "" and reports is_owned() as false, so its clone is a borrowed
// text that still depends on no outside bytes.
JsonText JsonText::owned(std::string_view text) {
  JsonText t;
  if (text.empty()) return t;  // an empty text needs no bytes of its own
  // Left uninitialised because the copy fills it whole. No terminator is added, so the bytes mean
  // nothing without size_.
  t.owned_ = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(t.owned_.get(), text.data(), text.size());
  t.data_ = t.owned_.get();
  t.size_ = text.size();
  return t;
}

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

namespace {

// Exact: the float must be integral and in range, so no rounding decides.
bool int_equals_float(std::int64_t i, double f) noexcept {
  // -2^63 <= f < 2^63 holds exactly for every integral float that fits.
  if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return false;
  // The range test above must come first, since casting an unfitting double to int64 is undefined;
  // NaN fails that test too. 2.5 casts to 2 and back to 2.0, which differs, so it equals no
  // integer.
  if (f != static_cast<double>(static_cast<std::int64_t>(f))) return false;
  return static_cast<std::int64_t>(f) == i;
}

}  // namespace

bool json_node_eq(const JsonNode& a, const JsonNode& b) noexcept {
  const JsonKind ka = a.kind();
  const JsonKind kb = b.kind();
  // The mixed number pairs have to be settled before the kinds are compared, or 1 and 1.0 would
  // count as different.
  if (ka == JsonKind::Int && kb == JsonKind::Float) return int_equals_float(*a.as_int(), *b.as_float());
  if (ka == JsonKind::Float && kb == JsonKind::Int) return int_equals_float(*b.as_int(), *a.as_float());
  if (ka != kb) return false;
  switch (ka) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return *a.as_bool() == *b.as_bool();
    case JsonKind::Int:
      return *a.as_int() == *b.as_int();
    case JsonKind::Float:
      return *a.as_float() == *b.as_float();
    case JsonKind::String:
      return a.as_string()->view() == b.as_string()->view();
    case JsonKind::Array: {
      const JsonArray& x = *a.as_array();
      const JsonArray& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_node_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      const JsonObject& x = *a.as_object();
      const JsonObject& y = *b.as_object();
      if (x.size() != y.size()) return false;
      // Each member of `a` scans `b` from its start, so the cost grows with the product of the
      // member counts.
      for (const JsonMember& m : x) {
        const JsonMember* match = nullptr;
        for (const JsonMember& n : y) {
          if (n.key.view() == m.key.view()) {
            match = &n;
            break;
          }
        }
        if (match == nullptr || !json_node_eq(m.value, match->value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace knotwarden::value
