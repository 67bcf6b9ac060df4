// StepId: which step a pipeline entry holds, one identity per entry name
// ("has_label", "out", "where_t", ...). The optimizer's rules, add_step, the
// path analysis and the access checks match entries by it, never by their
// name texts.
//
// KW_STEP_IDS is the one list of step identities: each row gives the
// enumerator, the entry's name and the access the step asks of the host's
// authorizer before a run (a StepAccess; kNone says so explicitly). The
// enum, the names and the access requests all expand from it, so a new step
// is one row here, and it cannot be added without deciding what it asks.
// One identity may be built by steps of several families (count() is a
// Count entry on its own and a Map entry under local scope): its access
// holds for all of them.
//
// Nothing stores the numbering; rows may be added anywhere, but keep
// related steps together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace knotwarden::traversal::step {

// What a step asks of the authorizer by itself (its children ask their own).
// The requests each value stands for are listed in plan/access_checks.cpp.
enum class StepAccess : std::uint8_t {
  kNone,
  kReadVertices,          // Read vertices
  kReadEdges,             // Read edges
  kReadEdgesAndVertices,  // Read edges, then Read vertices
  kReadSchema,            // Read the schema
  kDeleteData,            // Delete any data
  kCreateVertices,        // Create vertices, by each label the step names
  kCreateEdges,           // Create edges, by each label the step names
  kMergeVertices,         // Create, Update and Read vertices
  kMergeEdges,            // Create, Update and Read edges, Read vertices
  kUpdateVertices,        // Update vertices
  kUpdateEdges,           // Update edges
  kUpdateData,            // Update any data
};

// X(enumerator, entry name, access)
#define KW_STEP_IDS(X)                                        \
  /* starts, injections, labels and modulators */             \
  X(kV, "v", kReadVertices)                                   \
  X(kE, "e", kReadEdges)                                      \
  X(kInject, "inject", kNone)                                 \
  X(kAs, "as", kNone)                                         \
  X(kBy, "by", kNone)                                         \
  X(kFrom, "from", kNone)                                     \
  X(kTo, "to", kNone)                                         \
  X(kWith, "with", kNone)                                     \
  X(kOption, "option", kNone)                                 \
  X(kWithPath, "with_path", kNone)                            \
  X(kWithSack, "with_sack", kNone)                            \
  X(kWithSideEffect, "with_side_effect", kNone)               \
  /* navigation and property reads */                         \
  X(kOut, "out", kReadEdgesAndVertices)                       \
  X(kIn, "in", kReadEdgesAndVertices)                         \
  X(kBoth, "both", kReadEdgesAndVertices)                     \
  X(kOutE, "out_e", kReadEdges)                               \
  X(kInE, "in_e", kReadEdges)                                 \
  X(kBothE, "both_e", kReadEdges)                             \
  X(kOutV, "out_v", kReadVertices)                            \
  X(kInV, "in_v", kReadVertices)                              \
  X(kBothV, "both_v", kReadVertices)                          \
  X(kOtherV, "other_v", kReadVertices)                        \
  X(kValues, "values", kNone)                                 \
  X(kProperties, "properties", kNone)                         \
  X(kJsonPath, "json_path", kNone)                            \
  X(kGlobPath, "glob_path", kReadEdgesAndVertices)            \
  X(kUnfold, "unfold", kNone)                                 \
  /* projections */                                           \
  X(kIdentity, "identity", kNone)                             \
  X(kLabel, "label", kNone)                                   \
  X(kLabels, "labels", kNone)                                 \
  X(kId, "id", kNone)                                         \
  X(kKey, "key", kNone)                                       \
  X(kValue, "value", kNone)                                   \
  X(kSack, "sack", kNone)                                     \
  X(kConstant, "constant", kNone)                             \
  X(kLoops, "loops", kNone)                                   \
  X(kPath, "path", kNone)                                     \
  X(kMap, "map", kNone)                                       \
  X(kValueMap, "value_map", kNone)                            \
  X(kElementMap, "element_map", kNone)                        \
  X(kProject, "project", kNone)                               \
  X(kSelect, "select", kNone)                                 \
  X(kLocal, "local", kNone)                                   \
  X(kFlatMap, "flat_map", kNone) \
  X(kOptional, "optional", kNone) \
  X(kElement, "element", kNone) \
  X(kUnion, "union", kNone) \
  X(kCoalesce, "coalesce", kNone) \
  X(kChoose, "choose", kNone) \
  X(kBranch, "branch", kNone) \
  /* text, list and math functions */                     \
  X(kToUpper, "to_upper", kNone)                          \
  X(kToLower, "to_lower", kNone)                          \
  X(kTrim, "trim", kNone)                                 \
  X(kLTrim, "l_trim", kNone)                              \
  X(kRTrim, "r_trim", kNone)                              \
  X(kLength, "length", kNone)                             \
  X(kSubstring, "substring", kNone)                       \
  X(kSplit, "split", kNone)                               \
  X(kReplace, "replace", kNone)                           \
  X(kReverse, "reverse", kNone)                           \
  X(kIndex, "index", kNone)                               \
  X(kConcat, "concat", kNone)                             \
  X(kConjoin, "conjoin", kNone)                           \
  X(kFormat, "format", kNone)                             \
  X(kMath, "math", kNone)                                 \
  X(kCombine, "combine", kNone)                           \
  X(kDifference, "difference", kNone)                     \
  X(kDisjunct, "disjunct", kNone)                         \
  X(kIntersect, "intersect", kNone)                       \
  X(kMergeLists, "merge", kNone)                          \
  X(kProduct, "product", kNone)                           \
  X(kCast, "cast", kNone)                                 \
  X(kAsNumber, "as_number", kNone)                        \
  X(kAsString, "as_string", kNone)                        \
  X(kAsBool, "as_bool", kNone)                            \
  /* filters */                                               \
  X(kHasId, "has_id", kNone)                                  \
  X(kHasLabel, "has_label", kNone)                            \
  X(kHasKey, "has_key", kNone)                                \
  X(kHasNot, "has_not", kNone)                                \
  X(kHasProperty, "has_property", kNone)                      \
  X(kIsTypeOf, "is_type_of", kNone)                           \
  X(kIs, "is", kNone)                                         \
  X(kAll, "all", kNone) \
  X(kAny, "any", kNone) \
  X(kNoneOf, "none", kNone) \
  X(kCoin, "coin", kNone) \
  X(kHas, "has", kNone)                                       \
  X(kHasP, "has_p", kNone)                                    \
  X(kHasIdP, "has_id_p", kNone)                               \
  X(kHasKeyP, "has_key_p", kNone)                             \
  X(kHasLabelP, "has_label_p", kNone)                         \
  X(kHasValue, "has_value", kNone)                            \
  X(kAnd, "and", kNone)                                       \
  X(kOr, "or", kNone)                                         \
  X(kNot, "not", kNone)                                       \
  X(kFilter, "filter", kNone)                                 \
  X(kWhereP, "where_p", kNone)                                \
  X(kWhereT, "where_t", kNone)                                \
  X(kSimplePath, "simple_path", kNone)                        \
  X(kCyclicPath, "cyclic_path", kNone)                        \
  X(kDrop, "drop", kDeleteData)                               \
  /* ranges, ordering and draws */                            \
  X(kLimit, "limit", kNone)                                   \
  X(kSkip, "skip", kNone)                                     \
  X(kTail, "tail", kNone)                                     \
  X(kRange, "range", kNone)                                   \
  X(kOrder, "order", kNone)                                   \
  X(kDedup, "dedup", kNone)                                   \
  X(kSample, "sample", kNone)                                 \
  X(kTree, "tree", kNone)                                     \
  X(kRepeat, "repeat", kNone)                                 \
  X(kBarrier, "barrier", kNone)                               \
  X(kDiscard, "discard", kNone)                               \
  /* reducing and grouping */                                 \
  X(kCount, "count", kNone)                                   \
  X(kSum, "sum", kNone)                                       \
  X(kMin, "min", kNone)                                       \
  X(kMax, "max", kNone)                                       \
  X(kMean, "mean", kNone)                                     \
  X(kMedian, "median", kNone)                                 \
  X(kFold, "fold", kNone)                                     \
  X(kGroup, "group", kNone)                                   \
  X(kGroupCount, "group_count", kNone)                        \
  X(kCap, "cap", kNone)                                       \
  X(kInferSchema, "infer_schema", kReadSchema)                \
  /* side effects */                                          \
  X(kAggregate, "aggregate", kNone)                           \
  X(kStore, "store", kNone)                                   \
  X(kSideEffect, "side_effect", kNone)                        \
  X(kFail, "fail", kNone)                                     \
  X(kSubgraph, "subgraph", kReadVertices)                     \
  /* writes */                                                \
  X(kAddV, "add_v", kCreateVertices)                          \
  X(kAddE, "add_e", kCreateEdges)                             \
  X(kMergeV, "merge_v", kMergeVertices)                       \
  X(kMergeE, "merge_e", kMergeEdges)                          \
  X(kProperty, "property", kUpdateData)                       \
  X(kRemoveProperty, "remove_property", kUpdateData)          \
  X(kPropertyJson, "property_json", kUpdateData)              \
  X(kAddLabel, "add_label", kUpdateVertices)                  \
  X(kDropLabel, "drop_label", kUpdateVertices)                \
  X(kSetLabel, "set_label", kUpdateEdges)

enum class StepId : std::uint16_t {
#define KW_STEP_ID_ENUMERATOR(id, name, access) id,
  KW_STEP_IDS(KW_STEP_ID_ENUMERATOR)
#undef KW_STEP_ID_ENUMERATOR
};

inline constexpr std::size_t kStepIdCount = 0
#define KW_STEP_ID_ONE(id, name, access) +1
    KW_STEP_IDS(KW_STEP_ID_ONE)
#undef KW_STEP_ID_ONE
    ;

namespace step_id_detail {
struct StepIdRow {
  std::string_view name;
  StepAccess access;
};
inline constexpr std::array<StepIdRow, kStepIdCount> kRows = {{
#define KW_STEP_ID_ROW(id, name, access) {name, StepAccess::access},
    KW_STEP_IDS(KW_STEP_ID_ROW)
#undef KW_STEP_ID_ROW
}};
}  // namespace step_id_detail

// The entry name of `id` ("has_label", "where_t", ...).
constexpr std::string_view step_id_name(StepId id) {
  const auto i = static_cast<std::size_t>(id);
  return i < kStepIdCount ? step_id_detail::kRows[i].name : std::string_view("?");
}

// What a step of `id` asks before a run.
constexpr StepAccess step_id_access(StepId id) {
  const auto i = static_cast<std::size_t>(id);
  return i < kStepIdCount ? step_id_detail::kRows[i].access : StepAccess::kNone;
}

// Whether entries of `id` move their traversers to vertices: out, in and
// both, and the edge ends out_v, in_v, both_v and other_v.
constexpr bool moves_to_vertices(StepId id) {
  switch (id) {
    case StepId::kOut:
    case StepId::kIn:
    case StepId::kBoth:
    case StepId::kOutV:
    case StepId::kInV:
    case StepId::kBothV:
    case StepId::kOtherV: return true;
    default: return false;
  }
}

// Whether a loop's feed and body can walk `id` each element alone from
// edges (`edges`) or vertices, and if so whether it hands on edges: out,
// in and both on vertices, out_e, in_e and both_e from vertices to edges,
// and the ends out_v, in_v and both_v from edges to vertices (other_v()
// reads the path). None for any other step, or a move that would refuse
// what it is handed (out() on an edge).
constexpr std::optional<bool> edges_after_move(StepId id, bool edges) {
  switch (id) {
    case StepId::kOut:
    case StepId::kIn:
    case StepId::kBoth:
      if (edges) return std::nullopt;
      return false;
    case StepId::kOutE:
    case StepId::kInE:
    case StepId::kBothE:
      if (edges) return std::nullopt;
      return true;
    case StepId::kOutV:
    case StepId::kInV:
    case StepId::kBothV:
      if (!edges) return std::nullopt;
      return false;
    default: return std::nullopt;
  }
}

}  // namespace knotwarden::traversal::step
