/*
 * Compiles recorded calls by looking up the kind of each record in a table of lowering functions,
 * which append entries to the pipeline through a Lowering object. compile_at first folds infix
 * connectives away when there are any, then walks the records in order and stops at the first
 * error. A lowering that holds child traversals comes back through Lowering::child, which checks
 * the nesting limit and calls compile_at one level deeper. The table is built once from the rows
 * of the lowering files and only read afterwards; lowering_claims reads the same rows to show who
 * handles which kind.
 */
#include "knotwarden/traversal/compiler/compiler.hpp"

#include <array>
#include <span>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/compiler/connectives.hpp"
#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal::compiler {

using internal::LowerFn;
using internal::Lowering;
using internal::LoweringRow;
using step::Pipeline;

namespace {

// ---- the registry ------------------------------------------------------------

// The lowering files, each handing over its rows.
struct LoweringFile {
  // Used only as the claimant text in lowering_claims; the table itself does not need it.
  std::string_view name;
  // A function rather than the rows themselves, so they are fetched when the table or the claims
  // are built and this list can stay constexpr.
  std::span<const LoweringRow> (*rows)();
};

// A new lowering file must be added here. Its kinds otherwise keep a null slot in the table, and
// compiling one of them answers NotImplemented.
constexpr LoweringFile kLoweringFiles[] = {
    {"lower_start.cpp", internal::start_lowerings},
    {"lower_projection.cpp", internal::projection_lowerings},
    {"lower_range.cpp", internal::range_lowerings},
    {"lower_filter.cpp", internal::filter_lowerings},
    {"lower_navigation.cpp", internal::navigation_lowerings},
    {"lower_branch.cpp", internal::branch_lowerings},
    {"lower_loop.cpp", internal::loop_lowerings},
    {"lower_ordering.cpp", internal::ordering_lowerings},
    {"lower_aggregate.cpp", internal::aggregate_lowerings},
    {"lower_mutation.cpp", internal::mutation_lowerings},
    {"lower_side_effect.cpp", internal::side_effect_lowerings},
    {"lower_text.cpp", internal::text_lowerings},
};

// Kinds recorded but not lowered by this build: compiling one answers
// NotImplemented naming its step. A kind leaves this list in the change that
// adds its lowering row.
constexpr std::span<const StepCallKind> kPendingKinds = {};

// The infix connectives never reach a lowering: lower_connectives folds them
// into and()/or() over child traversals first.
constexpr StepCallKind kRewrittenKinds[] = {StepCallKind::kAndInfix, StepCallKind::kOrInfix};

using LoweringTable = std::array<LowerFn, kStepCallKindCount>;

// Spreads the rows over an array indexed by kind. If two rows named one kind, the later one would
// take the slot, so double claims can be seen only in lowering_claims, which keeps both.
LoweringTable build_table() {
  // The braces set the slots to null, and compile_at relies on null to recognise a kind without a
  // lowering.
  LoweringTable table{};
  for (const LoweringFile& file : kLoweringFiles) {
    for (const LoweringRow& row : file.rows()) table[static_cast<std::size_t>(row.kind)] = row.lower;
  }
  return table;
}

const LoweringTable& lowering_table() {
  // A local static is initialised once, on first use, and C++ guards that against concurrent
  // callers. Later calls only read it.
  static const LoweringTable table = build_table();
  return table;
}

// "the has_label() step": what a NotImplemented error names. The texts are
// built once; the error keeps a view of them.
std::string_view unsupported_feature(StepCallKind kind) {
  // Static storage keeps the strings alive for as long as an error may hold a view of one. The
  // index is the numeric value of the kind, the same as in the lowering table.
  static const std::array<std::string, kStepCallKindCount> texts = [] {
    std::array<std::string, kStepCallKindCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = "the " + std::string(step_call_name(static_cast<StepCallKind>(i))) +
               "() step (not supported yet)";
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(kind)];
}

}  // namespace

namespace internal {

// "__" is the source name reported by a modulator that finds no step before it. For a root
// traversal, name_root_source replaces it later.
void Lowering::append(step::PipelineEntry entry) {
  step::add_step(pipeline_, std::move(entry), "__");
}

// Compiles a nested traversal with the root flag clear, so an infix connective inside it takes its
// start step in and a source option becomes a step that fails when run.
Result<step::ChildTraversal> Lowering::child(const ScriptGraphTraversalSource& traversal) const {
  // Checked before the recursion, which keeps the call depth bounded however deep the record is.
  // The root has depth 0; with a limit of 64, a Lowering at depth 64 refuses its child and reports
  // 65.
  if (depth_ + 1 > kMaxChildNesting) {
    return fail(error::resource_limit_error(kChildNestingLimitName, kMaxChildNesting, depth_ + 1));
  }
  KW_ASSIGN_OR_RETURN(Pipeline steps, compile_at(traversal, false, depth_ + 1));
  step::ChildTraversal out;
  out.steps = std::move(steps);
  return out;
}

// Keeps the order of the traversals. The first one that fails ends the work, and the children
// compiled so far are dropped.
Result<std::vector<step::ChildTraversal>> Lowering::children(
    const std::vector<ScriptGraphTraversalSource>& traversals) const {
  std::vector<step::ChildTraversal> out;
  out.reserve(traversals.size());
  for (const ScriptGraphTraversalSource& t : traversals) {
    KW_ASSIGN_OR_RETURN(step::ChildTraversal c, child(t));
    out.push_back(std::move(c));
  }
  return out;
}

// Lists a claim for each row, pending kind and rewritten kind without merging duplicates, so a
// caller can find kinds claimed twice or not at all.
std::vector<LoweringClaim> lowering_claims() {
  std::vector<LoweringClaim> out;
  for (const LoweringFile& file : kLoweringFiles) {
    for (const LoweringRow& row : file.rows()) out.push_back({row.kind, file.name});
  }
  for (StepCallKind k : kPendingKinds) out.push_back({k, "pending"});
  for (StepCallKind k : kRewrittenKinds) out.push_back({k, "connective rewrite"});
  return out;
}

// Turns a missing child into an error naming the step, where plain indexing would read past the
// end of the vector.
Result<step::ChildTraversal> Lowering::child_at(
    std::string_view step, const std::vector<ScriptGraphTraversalSource>& traversals,
    std::size_t i) const {
  if (i >= traversals.size()) return fail(malformed_record(step, "a child traversal"));
  return child(traversals[i]);
}

Result<step::ChildTraversal> Lowering::child_at(
    const StepCall& call, const std::vector<ScriptGraphTraversalSource>& traversals,
    std::size_t i) const {
  return child_at(step_call_name(call.kind()), traversals, i);
}

// For has() and "a key" the text reads "internal error: the has() record lacks a key". The builder
// of the record is at fault here, not the script.
Error malformed_record(std::string_view step, std::string_view what) {
  return error::make_error(error::TraverserError::QueryExecution{
      "compile", "internal error: the " + std::string(step) + "() record lacks " +
                     std::string(what)});
}

Error unsupported_step(StepCallKind kind) {
  return error::make_error(error::TraverserError::NotImplemented{unsupported_feature(kind)});
}

// Maps an empty list to nullopt, so "no names given" cannot be confused with a list of names. The
// names are copied, and the result does not depend on the record.
std::optional<std::vector<value::ShortString>> optional_names(std::span<const value::ShortString> names) {
  if (names.empty()) return std::nullopt;
  return std::vector<value::ShortString>(names.begin(), names.end());
}

// Lowers one traversal level into a fresh pipeline. The input stays untouched: records are read
// through pointers, either in place or from the rewritten copy.
Result<Pipeline> compile_at(const ScriptGraphTraversalSource& traversal, bool root,
                            std::uint32_t depth) {
  // Without a connective the records are read in place.
  std::vector<const StepCall*> calls = traversal.calls.spine();
  bool has_connective = false;
  for (const StepCall* c : calls) has_connective |= is_connective(c->kind());
  std::vector<StepCall> rewritten;
  if (has_connective) {
    rewritten = lower_connectives(traversal, root);
    calls.clear();
    // The addresses are taken only once the rewritten vector is complete, because growing it would
    // move its elements. It is declared outside the if so that it outlives the loop below.
    for (const StepCall& c : rewritten) calls.push_back(&c);
  }

  Pipeline pipeline;
  // Only an estimate, since a record may add no entry or change one already built.
  pipeline.reserve(calls.size());
  Lowering lowering(pipeline, root, depth);
  const LoweringTable& table = lowering_table();
  for (const StepCall* call_ptr : calls) {
    const StepCall& call = *call_ptr;
    if (is_connective(call.kind())) continue;  // consumed by the rewrite
    const LowerFn lower = table[static_cast<std::size_t>(call.kind())];
    if (lower == nullptr) {
      return fail(error::make_error(
          error::TraverserError::NotImplemented{unsupported_feature(call.kind())}));
    }
    // The lowering appends to the pipeline by itself; only its failure matters here, and it ends
    // the compilation.
    KW_TRY(lower(lowering, call));
  }
  return pipeline;
}

}  // namespace internal

Result<Pipeline> compile_pipeline(const ScriptGraphTraversalSource& traversal, bool root) {
  return internal::compile_at(traversal, root, 0);
}

// Visits the entries of this pipeline only and does not descend into child traversals, so a
// misplaced modulator inside a child goes on naming "__".
void name_root_source(Pipeline& pipeline, std::string_view source) {
  for (step::PipelineEntry& e : pipeline) {
    if (step::ModulatorStep* m = e.as<step::ModulatorStep>()) m->rename_step(source);
  }
}

}  // namespace knotwarden::traversal::compiler
