// GraphError: failures of the graph and its storage. Carried inside
// TraverserError's Graph kind, GraphIoError's Graph variant and
// PersistError's Graph variant. Fixed-text fields (std::string_view) must
// refer to static strings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/definition_error.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/json_path_error.hpp"
#include "knotwarden/error/record_members.hpp"
#include "knotwarden/error/schema_error.hpp"

namespace knotwarden::error {

class GraphError final : public ErrorCause {
 public:
  struct VertexNotFound {
    std::string id;
  };
  struct EdgeNotFound {
    std::string id;
  };
  struct VertexIdUniqueConstraint {
    std::string id;
  };
  struct EdgeIdUniqueConstraint {
    std::string id;
  };
  struct ElementRemoved {
    ElementKind kind = ElementKind::kVertex;
  };
  struct InvalidElementState {
    std::string reason;
  };
  struct InvalidLabel {
    std::string label;
  };
  struct InvalidPropertyValue {
    std::string property_name;
    // "vertex", "edge" or "map with a non-string key"
    std::string_view kind;
  };
  struct InvalidPropertyPath {
    std::string path;
    JsonPathError fault;
  };
  // Schema and Definition nest their family directly.
  struct CommitRejected {
    std::string hook;
    CausePtr source;  // the hook's error, of any type
  };
  struct MarkUnavailable {
    std::string_view reason;
  };
  struct MarkRejected {
    std::string hook;
    CausePtr source;
  };
  struct Unsupported {
    std::string_view operation;
  };
  struct SequenceOverflow {
    std::string_view sequence;
  };
  struct InvalidChangeSet {
    std::string reason;
  };
  struct ResourceLimitExceeded {
    std::string_view operation;
    std::string limit;  // the option key
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> observed;
  };
  // A stored compressed string whose bytes no longer decode (or decode to
  // bytes that are not UTF-8). Readers that would otherwise pass the empty
  // text off as the stored one report this instead; `reason` is the
  // decoder's own text ("compressed property: ...") and is the message.
  // Appended after the documented variants, so their tags stay as they are.
  // A write that must re-encode the value (a rule change, a label change,
  // recompress) names where it lies: `element` ("vertex 'v1'") and `key`;
  // both are empty for a reader's refusal.
  struct DamagedText {
    std::string_view reason;
    std::string element = {};
    std::string key = {};
  };

  // Alternatives in tag order.
  using Variant =
      std::variant<VertexNotFound, EdgeNotFound, VertexIdUniqueConstraint, EdgeIdUniqueConstraint,
                   ElementRemoved, InvalidElementState, InvalidLabel, InvalidPropertyValue,
                   InvalidPropertyPath, SchemaError, DefinitionError, CommitRejected,
                   MarkUnavailable, MarkRejected, Unsupported, SequenceOverflow,
                   InvalidChangeSet, ResourceLimitExceeded, DamagedText>;

  KW_ERROR_RECORD_MEMBERS(GraphError)
  ~GraphError() override;
  Variant& variant() { return v_; }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v_); }

  std::string message() const override;
  // The hook's error for CommitRejected and MarkRejected, else nullptr.
  const ErrorCause* source() const override;
  std::unique_ptr<ErrorCause> clone_cause() const override;

 private:
  Variant v_;
};

}  // namespace knotwarden::error
