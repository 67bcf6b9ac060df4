// Validation of graph data against a candidate schema: every vertex and edge
// is visited and every violation counted into a SchemaViolationReport of at
// most 1000 groups (kind, element kind, label, field), each with its count of
// distinct elements and up to five sample ids. Nothing stops early and the
// graph is never changed; the report is what set and patch refuse a schema
// with, and what validation answers.
//
// A SchemaValidator belongs to one walk on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}

namespace knotwarden::graph::schema {

// The kinds of violation, in the order groups of equal count are sorted.
enum class ViolationKind : std::uint8_t {
  kUnknownLabel,
  kMissingRequired,
  kTypeMismatch,
  kConstraintViolation,
  kUndeclaredProperty,
  kInvalidTopology,
  kOther,
};
// "unknown_label", "missing_required", ... "other".
std::string_view violation_kind_name(ViolationKind k) noexcept;

inline constexpr std::size_t kMaxViolationGroups = 1000;
inline constexpr std::size_t kMaxSampleIds = 5;

class SchemaValidator {
 public:
  // `schema` must outlive the validator.
  explicit SchemaValidator(const GraphSchema& schema) : schema_(schema) {}

  void validate_vertex(std::string_view id, std::span<const ShortString> labels,
                       const PropertyMap& properties);
  // An edge without a label passes an empty span.
  void validate_edge(std::string_view id, std::span<const ShortString> label,
                     std::span<const ShortString> source_labels,
                     std::span<const ShortString> target_labels, const PropertyMap* properties);
  error::SchemaViolationReport finish() &&;

 private:
  struct Group {
    error::ViolationGroup group;
    std::uint64_t last_element = 0;
  };
  using Matched = std::vector<std::pair<std::string_view, const PropertySchema*>>;  // MatchedLabels

  void check_properties(std::string_view element, std::string_view id, const Matched& matched,
                        const PropertyMap* properties);
  void record(ViolationKind kind, std::string_view element, std::string_view id,
              std::string_view label, std::optional<std::string> field,
              std::optional<std::string> detail);
  void record_nested(std::string_view element, std::string_view id, const error::SchemaError& e);

  const GraphSchema& schema_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> index_;
  std::uint64_t omitted_violations_ = 0;
  std::uint64_t total_violations_ = 0;
  std::uint64_t violating_elements_ = 0;
  std::uint64_t elements_checked_ = 0;
};

// Every live vertex, then every live edge, in slot order.
error::SchemaViolationReport validate_graph_data(const TraversalGraph& graph, const GraphSchema& schema);

// Under a closed schema, whether some connection of the edge's declared label
// admits its endpoints' labels ("*" admits any); InvalidEdgeTopology if not.
std::optional<error::SchemaError> check_edge_connection(const GraphSchema& schema,
                                                        std::string_view edge_label,
                                                        std::span<const ShortString> source_labels,
                                                        std::span<const ShortString> target_labels);

// "(:a:b)", "()" for no labels.
std::string label_set_text(std::span<const ShortString> labels);

// The report as an Object: "mode", "elements_checked", "violating_elements",
// "total_violations", "omitted_violations", "groups" (each with "kind",
// "element", "label", "field", "example_field", "detail", "count",
// "sample_ids", "omitted_ids"); counts above int64 written as its largest.
value::Value violation_report_to_value(const error::SchemaViolationReport& report);

}  // namespace knotwarden::graph::schema
