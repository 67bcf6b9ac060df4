#include "knotwarden/traversal/compiler/compiler.hpp"

#include <array>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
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

using LoweringTable = std::array<LowerFn, kStepCallKindCount>;

LoweringTable build_table() {
  LoweringTable table{};
  for (std::span<const LoweringRow> rows : {internal::start_lowerings(), internal::projection_lowerings(),
                                             internal::range_lowerings(), internal::filter_lowerings(),
                                             internal::navigation_lowerings(),
                                             internal::loop_lowerings(),
                                             internal::ordering_lowerings(),
                                             internal::aggregate_lowerings(),
                                             internal::mutation_lowerings(),
                                             internal::side_effect_lowerings()}) {
    for (const LoweringRow& row : rows) table[static_cast<std::size_t>(row.kind)] = row.lower;
  }
  return table;
}

const LoweringTable& lowering_table() {
  static const LoweringTable table = build_table();
  return table;
}

// "the has_label() step": what a NotImplemented error names. The texts are
// built once; the error keeps a view of them.
std::string_view unsupported_feature(StepCallKind kind) {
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

// The list functions share one kind; their code names the call.
std::string_view unsupported_feature(const StepCall& call) {
  static constexpr std::string_view kListFunctions[] = {
      "the combine() step (not supported yet)",   "the difference() step (not supported yet)",
      "the disjunct() step (not supported yet)",  "the intersect() step (not supported yet)",
      "the merge() step (not supported yet)",     "the product() step (not supported yet)"};
  if (call.kind() == StepCallKind::kListFunction) {
    const std::uint8_t code = call.args<ChildArgs>().token;
    if (code < std::size(kListFunctions)) return kListFunctions[code];
  }
  return unsupported_feature(call.kind());
}

// ---- infix connectives ---------------------------------------------------------

bool is_connective(StepCallKind k) {
  return k == StepCallKind::kAndInfix || k == StepCallKind::kOrInfix;
}

std::vector<StepCall> group_by_connective(const ScriptGraphTraversalSource& source,
                                          std::vector<StepCall> calls, StepCallKind marker,
                                          StepCallKind grouped, bool root) {
  std::size_t first = 0;
  while (first < calls.size() && calls[first].kind() != marker) ++first;
  if (first == calls.size()) return calls;

  std::size_t prefix = 0;
  if (root && first != 0) {
    while (prefix < first && calls[prefix].kind() == StepCallKind::kSourceOption) ++prefix;
    if (prefix < first) ++prefix;  // the start step
  }
  while (prefix < first && calls[prefix].kind() == StepCallKind::kAs) ++prefix;

  ChildArgs args;
  ScriptGraphTraversalSource segment;
  segment.options = source.options;
  segment.binding = source.binding;
  segment.detached = source.detached;
  segment.anonymous = source.anonymous;
  for (std::size_t i = prefix; i < calls.size(); ++i) {
    if (calls[i].kind() == marker) {
      args.children.push_back(segment);
      segment.calls.clear();
    } else {
      segment.calls.push_back(std::move(calls[i]));
    }
  }
  args.children.push_back(std::move(segment));

  calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(prefix), calls.end());
  calls.emplace_back(grouped, std::move(args));
  return calls;
}

}  // namespace

std::vector<StepCall> rewrite_infix_connectives(const ScriptGraphTraversalSource& traversal,
                                                bool root) {
  std::vector<StepCall> calls = group_by_connective(
      traversal, traversal.calls, StepCallKind::kOrInfix, StepCallKind::kOrTraversals, root);
  return group_by_connective(traversal, std::move(calls), StepCallKind::kAndInfix,
                             StepCallKind::kAndTraversals, root);
}

namespace internal {

void Lowering::append(step::PipelineEntry entry) {
  step::add_step(pipeline_, std::move(entry), "__");
}

Result<step::ChildTraversal> Lowering::child(const ScriptGraphTraversalSource& traversal) const {
  if (depth_ + 1 > kMaxChildNesting) {
    return fail(error::resource_limit_error(kChildNestingLimitName, kMaxChildNesting, depth_ + 1));
  }
  KW_ASSIGN_OR_RETURN(Pipeline steps, compile_at(traversal, false, depth_ + 1));
  step::ChildTraversal out;
  out.steps = std::move(steps);
  return out;
}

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

Error unsupported_step(StepCallKind kind) {
  return error::make_error(error::TraverserError::NotImplemented{unsupported_feature(kind)});
}

std::optional<std::vector<value::ShortString>> optional_names(
    const std::vector<value::ShortString>& names) {
  if (names.empty()) return std::nullopt;
  return names;
}

Result<Pipeline> compile_at(const ScriptGraphTraversalSource& traversal, bool root,
                            std::uint32_t depth) {
  bool has_connective = false;
  for (const StepCall& c : traversal.calls) has_connective |= is_connective(c.kind());
  // Without a connective the records are read in place.
  std::vector<StepCall> rewritten;
  if (has_connective) rewritten = rewrite_infix_connectives(traversal, root);
  const std::vector<StepCall>& calls = has_connective ? rewritten : traversal.calls;

  Pipeline pipeline;
  pipeline.reserve(calls.size());
  Lowering lowering(pipeline, root, depth);
  const LoweringTable& table = lowering_table();
  for (const StepCall& call : calls) {
    if (is_connective(call.kind())) continue;  // consumed by the rewrite
    const LowerFn lower = table[static_cast<std::size_t>(call.kind())];
    if (lower == nullptr) {
      return fail(error::make_error(
          error::TraverserError::NotImplemented{unsupported_feature(call)}));
    }
    KW_TRY(lower(lowering, call));
  }
  return pipeline;
}

}  // namespace internal

Result<Pipeline> compile_pipeline(const ScriptGraphTraversalSource& traversal, bool root) {
  return internal::compile_at(traversal, root, 0);
}

void name_root_source(Pipeline& pipeline, std::string_view source) {
  for (step::PipelineEntry& e : pipeline) {
    if (step::ModulatorStep* m = e.as<step::ModulatorStep>()) m->rename_step(source);
  }
}

}  // namespace knotwarden::traversal::compiler
