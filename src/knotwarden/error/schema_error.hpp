// SchemaError: violations of a graph schema and invalid schemas, with the
// plain record of a validation report that ExistingDataViolatesSchema owns.
// The schema area builds these; they live here so that every error family
// can nest them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/boxed.hpp"
#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

// One group of equal violations found by schema validation.
struct ViolationGroup {
  std::uint8_t kind = 0;      // ViolationKind, 0 to 6
  std::string_view element;   // "vertex" or "edge"
  std::string label;
  std::optional<std::string> field;
  std::optional<std::string> example_field;
  std::optional<std::string> detail;
  std::uint64_t count = 0;
  std::vector<std::string> sample_ids;
  std::uint64_t omitted_ids = 0;
};

struct SchemaViolationReport {
  SchemaMode mode = SchemaMode::kNone;
  std::vector<ViolationGroup> groups;  // in the validator's order
  std::uint64_t omitted_violations = 0;
  std::uint64_t total_violations = 0;
  std::uint64_t violating_elements = 0;
  std::uint64_t elements_checked = 0;
};

class SchemaError {
 public:
  struct UnknownVertexLabel {
    std::string label;
    std::vector<std::string> allowed;
  };
  struct UnknownEdgeLabel {
    std::string label;
    std::vector<std::string> allowed;
  };
  struct InvalidEdgeTopology {
    std::string source_label;
    std::string edge_label;
    std::string target_label;
    std::vector<std::string> allowed;
  };
  struct UndeclaredProperty {
    std::string_view element_type;
    std::string label;
    std::string property_name;
  };
  struct MissingRequiredProperty {
    std::string_view element_type;
    std::string label;
    std::string property_name;
  };
  struct RequiredPropertyRemoval {
    std::string_view element_type;
    std::string label;
    std::string property_name;
  };
  struct TypeMismatch {
    std::string_view element_type;
    std::string label;
    std::string property_name;
    std::string expected_type;
    std::string actual_type;
  };
  struct CoercionFailed {
    std::string_view element_type;
    std::string label;
    std::string property_name;
    std::string declared_type;
    // Owned: both are made by the check that fails and outlive it.
    std::string actual_value;
    std::string reason;
  };
  struct ConstraintViolation {
    std::string label;
    std::string property_name;
    std::string constraint_rule;
    std::string actual_value;
  };
  struct InvalidPattern {
    std::string pattern;
    std::string reason;
  };
  struct ExistingDataViolatesSchema {
    Boxed<SchemaViolationReport> report;
  };
  struct InvalidSchema {
    std::string path;
    std::string reason;
    std::string hint;
  };

  // Alternatives in tag order.
  using Variant =
      std::variant<UnknownVertexLabel, UnknownEdgeLabel, InvalidEdgeTopology, UndeclaredProperty,
                   MissingRequiredProperty, RequiredPropertyRemoval, TypeMismatch,
                   CoercionFailed, ConstraintViolation, InvalidPattern,
                   ExistingDataViolatesSchema, InvalidSchema>;

  KW_ERROR_RECORD_MEMBERS(SchemaError)
  ~SchemaError();

  // The one-line message (for ExistingDataViolatesSchema, the report text).
  std::string message() const;

 private:
  Variant v_;
};

// The text of a violation report: a header line and one line per group (at
// most 20), the message of ExistingDataViolatesSchema.
std::string fmt_violation_report(const SchemaViolationReport& report);

}  // namespace knotwarden::error
