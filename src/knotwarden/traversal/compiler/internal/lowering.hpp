// The lowering registry: one function per recorded call kind, grouped in one
// file per step family (lower_<family>.cpp), each file handing the frame a
// table of {kind, function} rows. The frame indexes them by kind once; a kind
// that no row covers is a step this build does not have yet, and sits on the
// frame's list of pending kinds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::compiler::internal {

// What a lowering function may use: the pipeline under construction and the
// compilation of the record's child traversals (same compiler, one level
// deeper, root clear).
class Lowering {
 public:
  Lowering(step::Pipeline& pipeline, bool root, std::uint32_t depth)
      : pipeline_(pipeline), root_(root), depth_(depth) {}

  step::Pipeline& pipeline() { return pipeline_; }
  bool root() const { return root_; }
  // Appends through add_step with the source name "__".
  void append(step::PipelineEntry entry);

  Result<step::ChildTraversal> child(const ScriptGraphTraversalSource& traversal) const;
  // Child `i` of the record's list, which must hold it (see malformed_record).
  Result<step::ChildTraversal> child_at(std::string_view step,
                                        const std::vector<ScriptGraphTraversalSource>& traversals,
                                        std::size_t i) const;
  Result<step::ChildTraversal> child_at(const StepCall& call,
                                        const std::vector<ScriptGraphTraversalSource>& traversals,
                                        std::size_t i) const;
  Result<std::vector<step::ChildTraversal>> children(
      const std::vector<ScriptGraphTraversalSource>& traversals) const;

 private:
  step::Pipeline& pipeline_;
  bool root_;
  std::uint32_t depth_;
};

using LowerFn = Status (*)(Lowering& lowering, const StepCall& call);

struct LoweringRow {
  StepCallKind kind;
  LowerFn lower;
};

// Start, inject, count, as, the modulators and the source options.
std::span<const LoweringRow> start_lowerings();
// Projections: identity, ...
std::span<const LoweringRow> projection_lowerings();
// The positional steps limit, skip, tail, range.
std::span<const LoweringRow> range_lowerings();
// repeat with times/until/emit, barrier, discard.
std::span<const LoweringRow> loop_lowerings();
// order, dedup, sample and their Scope.local forms; tree with or without a
// key.
std::span<const LoweringRow> ordering_lowerings();
// The has family, the filters over child traversals, simple_path and
// cyclic_path.
std::span<const LoweringRow> filter_lowerings();
// out/in/both and their edge forms, the edge ends (out_v .. other_v),
// values, properties.
std::span<const LoweringRow> navigation_lowerings();
// unfold, element, local/flat_map/optional, union/coalesce, choose/branch
// and their option() calls.
std::span<const LoweringRow> branch_lowerings();
// The reducing and grouping barriers: sum .. median, fold, group, group_count,
// infer_schema.
std::span<const LoweringRow> aggregate_lowerings();
// add_v, add_e, the property forms, remove_property, drop, the label steps,
// merge_v/merge_e, property_json, json_path, subgraph.
std::span<const LoweringRow> mutation_lowerings();
// store, aggregate, side_effect, cap, fail.
std::span<const LoweringRow> side_effect_lowerings();
// The text, list and math steps: the string functions and their Scope
// forms, substring, split, replace, reverse, index, concat, conjoin, format,
// the list functions and math.
std::span<const LoweringRow> text_lowerings();

// Who handles each kind: a lowering file's row, the list of kinds still
// pending, or the connective rewrite. Every kind has exactly one claim (the
// compiler's tests check it).
struct LoweringClaim {
  StepCallKind kind;
  std::string_view claimant;
};
std::vector<LoweringClaim> lowering_claims();

// The projection that a by() argument gives the step it modulates. Only the
// exact texts "id" and "label" name the tokens; any other text (another case,
// blanks) is a property key.
Result<step::ByProjection> by_projection(const Lowering& lowering, const ByArg& by);

// A record without a part its kind needs (a key, a value, a child
// traversal): only a faulty record builder makes one, so compiling reports it
// as an internal error naming the step and the part, and never reads past
// what the record holds.
Error malformed_record(std::string_view step, std::string_view what);

// The record's part `i` of a list, or its optional part, when present;
// otherwise malformed_record naming the call's step and `what`.
template <typename List>
Result<const typename List::value_type*> record_part(const StepCall& call, const List& parts, std::size_t i,
                                                     std::string_view what) {
  if (i >= parts.size()) return fail(malformed_record(step_call_name(call.kind()), what));
  return &parts[i];
}
template <typename T>
Result<const T*> record_part(const StepCall& call, const std::optional<T>& part,
                             std::string_view what) {
  if (!part) return fail(malformed_record(step_call_name(call.kind()), what));
  return &*part;
}

// Shared helpers of the lowering files.
// NotImplemented naming the step of `kind`: for a form of a call whose step
// this build does not have yet.
Error unsupported_step(StepCallKind kind);
// Ids and labels as the steps hold them: none for an empty list.
std::optional<std::vector<value::ShortString>> optional_names(std::span<const value::ShortString> names);
// The names of a record as a step keeps them (a step outlives its record).
inline std::vector<value::ShortString> name_vector(std::span<const value::ShortString> names) {
  return std::vector<value::ShortString>(names.begin(), names.end());
}

}  // namespace knotwarden::traversal::compiler::internal

namespace knotwarden::traversal::compiler::internal {

// compile_pipeline at nesting level `depth` (0 for the traversal given).
Result<step::Pipeline> compile_at(const ScriptGraphTraversalSource& traversal, bool root,
                                  std::uint32_t depth);

}  // namespace knotwarden::traversal::compiler::internal
