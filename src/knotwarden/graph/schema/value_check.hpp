// The test of one value against a property-schema node: its type, the
// members of an object, the elements of a list, its constraints and its
// alternatives. Validation gathers every violation of a value; the checks on
// writes stop at the first one; coercion asks only whether a value has the
// node's shape. Violations are SchemaError values (TypeMismatch,
// UndeclaredProperty, MissingRequiredProperty, ConstraintViolation) that
// name the element kind, the label and the position inside the property.
//
// Recursion follows the node and the value together: both are bounded (a
// schema tree by its reader, a value by the value depth limit).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph::schema {

struct NodeCheckContext {
  std::string_view element;  // "vertex" or "edge"
  std::string_view label;    // the label whose schema applies
  bool open = true;          // false under a closed schema
  bool strict = true;        // undeclared keys, required keys and constraints checked
};

// The position of a value inside a property: the property key, then keys and
// indexes. Keys are views into the value (or the key) being tested, so a
// path lives no longer than the call that built it.
class ValuePath {
 public:
  using Segment = std::variant<std::string_view, std::uint64_t>;

  void push_key(std::string_view key) { segments_.emplace_back(key); }
  void push_index(std::uint64_t i) { segments_.emplace_back(i); }
  void pop() { segments_.pop_back(); }
  const std::vector<Segment>& segments() const noexcept { return segments_; }

 private:
  std::vector<Segment> segments_;
};

// A single key reads as the key itself ("age"); any other path as a JSON path
// ("$.address.city", "$.tags[2]", "$['first name']").
std::string field_path_text(const ValuePath& path);

// Every violation of `v`, in the order the test meets them.
void collect_value_violations(const NodeCheckContext& ctx, ValuePath& path,
                              const PropertySchema& node, const value::Value& v,
                              std::vector<error::SchemaError>& out);
// The first violation, or none.
std::optional<error::SchemaError> first_value_violation(const NodeCheckContext& ctx, ValuePath& path,
                                                        const PropertySchema& node,
                                                        const value::Value& v);
// Shape only (types, declared members, items, alternatives): what coercion
// asks of a converted value.
bool value_conforms_to_schema_node(const PropertySchema& node, const value::Value& v);

// The first broken constraint of `v`, or none.
std::optional<error::SchemaError> check_node_constraints(const NodeCheckContext& ctx,
                                                         std::string_view path_text,
                                                         const Constraints& c,
                                                         const value::Value& v);

// Three-way comparison of two numbers by their exact values (an int64 and a
// float compare without rounding either); none when a NaN takes part.
std::optional<int> compare_numbers(const value::Number& a, const value::Number& b);

// The compact JSON text of a value for messages (non-finite floats as null).
std::string value_json_text(const value::Value& v);
// Whether two values are equal as JSON (1 equals 1.0, members in any order).
bool json_value_eq(const value::Value& a, const value::Value& b);

}  // namespace knotwarden::graph::schema
