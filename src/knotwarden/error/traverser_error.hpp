// TraverserError: the single error type of traversals, scripts and graph
// operations, boxed by knotwarden::Error (result.hpp). A record holds one of
// 35 kinds; five of them carry a whole error family (value operations, graph,
// graph files, script, schema) and two (StepFailed, Spelled) wrap another
// TraverserError, forming a chain from the outermost report to the root cause.
//
// This header gives the record, its constructors, the chain walk and the
// operations that locate a failing step. Messages are message(); rendering
// for users is render.hpp. Records are plain values: owned by one holder,
// never changed while shared (only respelling rewrites a chain in place).
//
// Fixed-text fields (std::string_view) must refer to static strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/boxed.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/math_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/spelling.hpp"
#include "knotwarden/error/value_op_error.hpp"

namespace knotwarden::error {

// The same pipeline as the script wrote it, when the optimizer changed it.
struct LogicalFrame {
  std::vector<std::string> steps;
  std::vector<std::uint64_t> positions;  // the first one is used
};

// Where in its pipeline a step failed.
struct StepFrame {
  std::vector<std::string> steps;  // display names, in pipeline order
  std::uint64_t position = 0;      // index of the failing step in `steps`
  std::optional<LogicalFrame> logical;
};

// The numeric kind tag, equal to the variant index of TraverserError.
enum class TraverserErrorKind : std::uint8_t {
  kValue,
  kGraph,
  kIo,
  kScript,
  kSchema,
  kStepFailed,
  kQueryExecution,
  kNotImplemented,
  kPathArenaExhausted,
  kSackArenaExhausted,
  kTimeout,
  kCancelled,
  kInvalidOption,
  kLockedOption,
  kPermissionDenied,
  kRepeatLimitExceeded,
  kBulkOverflow,
  kBulkExpansionLimit,
  kResourceLimitExceeded,
  kUnknownLoopName,
  kRepeatWithoutBody,
  kRepeatInject,
  kOptionWithoutBranch,
  kOtherVWithoutOrigin,
  kInvalidRange,
  kInvalidModulator,
  kSourceStepInChild,
  kUnsupportedCardinality,
  kTokenPropertyOutsideAdd,
  kInvalidMergeMap,
  kMergeOverride,
  kMergeVertexUnresolved,
  kFail,
  kMathExpression,
  kSpelled,
};
inline constexpr int kTraverserErrorKindCount = 35;

class TraverserError final : public ErrorCause {
 public:
  // Kinds 0..4 are the families ValueOpError, GraphError, GraphIoError,
  // ScriptError and SchemaError themselves.
  struct StepFailed {
    std::string step_name;
    std::optional<std::uint64_t> step_index;
    std::optional<std::uint64_t> child_index;
    Boxed<StepFrame> frame;  // may be empty
    std::optional<std::string> element_id;
    Boxed<TraverserError> source;  // never empty
    Spelling spelling = Spelling::kSnake;
  };
  struct QueryExecution {
    std::string query;
    std::string reason;
  };
  struct NotImplemented {
    std::string_view feature;
  };
  struct PathArenaExhausted {
    std::uint64_t capacity = 0;
  };
  struct SackArenaExhausted {
    std::uint64_t capacity = 0;
  };
  struct Timeout {
    std::uint64_t limit_ms = 0;
    std::uint64_t elapsed_ms = 0;
  };
  struct Cancelled {
    std::uint64_t elapsed_ms = 0;
  };
  struct InvalidOption {
    std::string key;
    std::string reason;
  };
  struct LockedOption {
    std::string key;
  };
  struct PermissionDenied {
    std::string step;
    Boxed<AccessRequestBuf> request;  // never empty
    std::string reason;
  };
  struct RepeatLimitExceeded {
    std::uint32_t max_loops = 0;
    std::optional<std::string> loop_name;
    std::string body;
  };
  struct BulkOverflow {
    std::string step;
  };
  struct BulkExpansionLimit {
    std::string step;
    std::uint64_t requested = 0;
    std::uint64_t limit = 0;
  };
  struct ResourceLimitExceeded {
    std::string limit;  // the option key
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> observed;
  };
  struct UnknownLoopName {
    std::string name;
    std::vector<std::string> active;
  };
  struct RepeatWithoutBody {
    std::string modulator;
  };
  struct RepeatInject {
    std::optional<std::string> loop_name;
  };
  struct OptionWithoutBranch {
    std::string modulator;
  };
  struct OtherVWithoutOrigin {
    std::string edge;
  };
  struct InvalidRange {
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::string reason;
  };
  struct InvalidModulator {
    std::string step;
    std::uint64_t position = 0;
    std::string_view modulator;
    std::string reason;
  };
  struct SourceStepInChild {
    std::string step;
  };
  struct UnsupportedCardinality {
    std::string step;
    Cardinality cardinality = Cardinality::kSingle;
    bool on_edge = false;
  };
  struct TokenPropertyOutsideAdd {
    std::string token;
  };
  struct InvalidMergeMap {
    std::string step;
    std::string argument;
    std::string reason;
  };
  struct MergeOverride {
    std::string step;
    std::string key;
    std::string merge_value;
    std::string on_create_value;
  };
  struct MergeVertexUnresolved {
    Direction direction = Direction::kOut;
    std::string reason;
  };
  struct Fail {
    std::string message;
    std::string value;
  };
  struct MathExpression {
    std::string expr;
    std::uint64_t offset = 0;  // byte offset into expr
    std::uint64_t column = 0;  // 1-based character column
    std::uint64_t width = 0;   // characters marked
    MathError kind;
    std::string message;
  };
  struct Spelled {
    Spelling spelling = Spelling::kCamel;
    Boxed<TraverserError> source;  // never empty
  };

  // Alternatives in kind-tag order (see TraverserErrorKind).
  using Variant = std::variant<
      ValueOpError, GraphError, GraphIoError, ScriptError, SchemaError, StepFailed,
      QueryExecution, NotImplemented, PathArenaExhausted, SackArenaExhausted, Timeout, Cancelled,
      InvalidOption, LockedOption, PermissionDenied, RepeatLimitExceeded, BulkOverflow,
      BulkExpansionLimit, ResourceLimitExceeded, UnknownLoopName, RepeatWithoutBody,
      RepeatInject, OptionWithoutBranch, OtherVWithoutOrigin, InvalidRange, InvalidModulator,
      SourceStepInChild, UnsupportedCardinality, TokenPropertyOutsideAdd, InvalidMergeMap,
      MergeOverride, MergeVertexUnresolved, Fail, MathExpression, Spelled>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  TraverserError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a kind

  // Out of line: the 35-way variant's copies, moves and destruction are
  // instantiated once, in the error area, not in every unit that holds one.
  TraverserError(const TraverserError&);
  TraverserError(TraverserError&&) noexcept;
  TraverserError& operator=(const TraverserError&);
  TraverserError& operator=(TraverserError&&) noexcept;
  ~TraverserError() override;

  TraverserErrorKind kind() const { return static_cast<TraverserErrorKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v_); }

  // The one-line message of this record (nested families give theirs).
  std::string message() const override;
  // The next error of the chain: the wrapped error of StepFailed and Spelled;
  // for Graph and Io the family error's source; nullptr for every other kind.
  const ErrorCause* source() const override;
  std::unique_ptr<ErrorCause> clone_cause() const override;

  // The wrapped record of StepFailed or Spelled, else nullptr.
  const TraverserError* wrapped() const;
  TraverserError* wrapped();

 private:
  Variant v_;
};

// The error that started a chain: follows StepFailed and Spelled records.
const TraverserError& root_cause(const TraverserError& error);

// ---- Constructors ----------------------------------------------------------

Error make_error(TraverserError record);
Error box_value_error(ValueOpError error);
Error box_graph_error(GraphError error);
Error box_io_error(GraphIoError error);
Error box_script_error(ScriptError error);
Error box_schema_error(SchemaError error);

// Wraps `source` into a StepFailed record (spelling Snake).
Error step_failed_error(Error source, std::string step_name, std::optional<std::uint64_t> step_index,
                        std::optional<std::uint64_t> child_index = std::nullopt,
                        Boxed<StepFrame> frame = {},
                        std::optional<std::string> element_id = std::nullopt);

// The expected kinds joined with " or " ("a vertex or an edge").
std::string join_expected_kinds(std::span<const std::string_view> expected);
// "computed", "vertexProperty", "vertex", ...
std::string_view traverser_value_kind_name(TraverserValueKind kind);

Error type_mismatch_error(std::span<const std::string_view> expected, std::string actual);
Error type_mismatch_error(std::initializer_list<std::string_view> expected, std::string actual);
Error type_mismatch_error_for_kind(std::span<const std::string_view> expected,
                                   TraverserValueKind kind);
Error type_mismatch_error_for_kind(std::initializer_list<std::string_view> expected,
                                   TraverserValueKind kind);
Error type_mismatch_error_with_context(std::span<const std::string_view> expected,
                                       std::string actual, std::string value,
                                       std::optional<ValueOrigin> origin);

Error bulk_overflow_error(std::string_view step);
Error bulk_expansion_limit_error(std::uint64_t limit, std::uint64_t requested,
                                 std::string_view step);

// `key` is the option key of the limit, owned by the area that reads it.
Error resource_limit_error(std::string_view key, std::optional<std::uint64_t> max,
                           std::optional<std::uint64_t> observed);

// The answer of every mutation of a read-only graph reference.
GraphError immutable_graph_error();

// ---- Locating a failure ----------------------------------------------------

struct StepFailureTrail {
  std::string address;  // of the innermost failing step, e.g. "3.1.0"
  std::vector<std::pair<std::string, std::string>> steps;  // (address, step name)
};

// None unless the error is a StepFailed run with at least one step index.
std::optional<StepFailureTrail> step_failure_trail(const TraverserError& error);
// The step names of the outermost failing pipeline (as written when known).
std::optional<std::vector<std::string>> failed_traversal_steps(const TraverserError& error);
// "g.v().out()" / "__.values()": the innermost failing traversal up to the
// failing step.
std::optional<std::string> failed_traversal_prefix(const TraverserError& error);

}  // namespace knotwarden::error
