/*
 * Turns a property-schema node into type names for messages and answers which types it admits.
 * Each public function looks at the node's type list and its anyOf alternatives and recurses into
 * the alternatives, so the cost follows the size of the nested schema. Nothing is cached or
 * changed.
 */
#include "knotwarden/graph/schema/schema_types.hpp"

namespace knotwarden::graph::schema {

namespace {

// One text stands alone, as "int64"; two become "union<int64|string>".
void append_joined(std::string& out, const std::vector<std::string>& texts) {
  if (texts.size() == 1) {
    out += texts.front();
    return;
  }
  out += "union<";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += texts[i];
  }
  out.push_back('>');
}

// Recurses through schema_type_text for array items, so nested arrays read "array<array<int64>>".
// The uuid name depends on the node's format, not on the type alone.
std::string listed_type_text(const PropertySchema& node, SchemaType t) {
  switch (t) {
    case SchemaType::kNull:
      return "null";
    case SchemaType::kBoolean:
      return "boolean";
    case SchemaType::kInteger:
      return "int64";
    case SchemaType::kNumber:
      return "float64";
    case SchemaType::kString:
      return node.format == SchemaFormat::kUuid ? "uuid" : "string";
    case SchemaType::kArray:
      return node.items ? "array<" + schema_type_text(*node.items) + ">" : "array";
    case SchemaType::kObject:
      return "object";
  }
  return "any";
}

bool is_null_only(const PropertySchema& node) {
  return node.types && node.types->size() == 1 && node.types->front() == SchemaType::kNull;
}

}  // namespace

std::string schema_type_text(const PropertySchema& node) {
  std::vector<std::string> texts;
  if (node.types) {
    for (const SchemaType t : *node.types) texts.push_back(listed_type_text(node, t));
  } else if (node.any_of) {
    // An alternative that is itself a union stays nested: "union<union<int64|string>|boolean>".
    for (const PropertySchema& alt : *node.any_of) texts.push_back(schema_type_text(alt));
  } else {
    return "any";
  }
  std::string out;
  if (texts.empty()) return "union<>";
  append_joined(out, texts);
  return out;
}

std::string fmt_schema_types(const PropertySchema& node) {
  std::vector<std::string> texts;
  // A lone null is kept, since dropping it would leave nothing to name.
  if (node.types && node.types->size() >= 2 && node.has_type(SchemaType::kNull)) {
    for (const SchemaType t : *node.types) {
      if (t != SchemaType::kNull) texts.push_back(listed_type_text(node, t));
    }
  } else if (!node.types && node.any_of) {
    for (const PropertySchema& alt : *node.any_of) {
      if (!is_null_only(alt)) texts.push_back(schema_type_text(alt));
    }
    // Nothing was dropped, or everything was; both cases use the full text.
    if (texts.size() == node.any_of->size() || texts.empty()) return schema_type_text(node);
  } else {
    return schema_type_text(node);
  }
  std::string out;
  append_joined(out, texts);
  return out;
}

bool schema_types_contain(const PropertySchema& node, SchemaType t) {
  // The type list and the alternatives must both admit the type when both are present.
  if (node.types && !node.has_type(t)) return false;
  if (!node.any_of) return true;
  for (const PropertySchema& alt : *node.any_of) {
    if (schema_types_contain(alt, t)) return true;
  }
  return false;
}

std::optional<std::vector<ConcreteType>> admitted_type_set(const PropertySchema& node) {
  std::vector<ConcreteType> set;
  if (node.types) {
    for (const SchemaType t : *node.types) {
      // Only strings carry the uuid mark.
      set.push_back({t, t == SchemaType::kString && node.format == SchemaFormat::kUuid});
    }
    return set;
  }
  if (!node.any_of) return std::nullopt;
  for (const PropertySchema& alt : *node.any_of) {
    auto inner = admitted_type_set(alt);
    // One unrestricted alternative makes the whole node unrestricted. Duplicates from several
    // alternatives are kept.
    if (!inner) return std::nullopt;
    set.insert(set.end(), inner->begin(), inner->end());
  }
  return set;
}

}  // namespace knotwarden::graph::schema
