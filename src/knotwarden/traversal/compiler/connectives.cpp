/*
 * Folds infix and() and or() markers into grouped calls whose children hold the runs of records
 * between the markers. Both passes share one splitter: the or() pass runs first, and the and()
 * pass then works on its result. Only the outer list is grouped here, so and() markers that land
 * inside an or() child stay there until that child is compiled.
 */
#include "knotwarden/traversal/compiler/connectives.hpp"

#include <cstddef>
#include <utility>

namespace knotwarden::traversal::compiler {

bool is_connective(StepCallKind kind) { return kind == StepCallKind::kAndInfix || kind == StepCallKind::kOrInfix; }

std::vector<StepCall> lower_connective(const ScriptGraphTraversalSource& parent, std::vector<StepCall> steps,
                                       Connective connective, bool top_level) {
  const StepCallKind marker = connective == Connective::kAnd ? StepCallKind::kAndInfix : StepCallKind::kOrInfix;
  const StepCallKind grouped =
      connective == Connective::kAnd ? StepCallKind::kAndTraversals : StepCallKind::kOrTraversals;
  std::size_t first = 0;
  while (first < steps.size() && steps[first].kind() != marker) ++first;
  if (first == steps.size()) return steps;

  // For g.v().as("a").has("x").or().has("y") the marker is at index 3; v and as stay in front, so
  // prefix ends at 2 and the children are has("x") and has("y").
  std::size_t prefix = 0;
  if (top_level && first != 0) {
    while (prefix < first && steps[prefix].kind() == StepCallKind::kSourceOption) ++prefix;
    if (prefix < first) ++prefix;  // the start step
  }
  while (prefix < first && steps[prefix].kind() == StepCallKind::kAs) ++prefix;

  ChildArgs args;
  ScriptGraphTraversalSource segment;
  segment.options = parent.options;
  segment.binding = parent.binding;
  segment.detached = parent.detached;
  segment.anonymous = parent.anonymous;
  // A marker at either end of this range, or two in a row, gives a child with no calls.
  for (std::size_t i = prefix; i < steps.size(); ++i) {
    if (steps[i].kind() == marker) {
      args.children.push_back(segment);
      segment.calls.clear();
    } else {
      segment.calls.push_back(std::move(steps[i]));
    }
  }
  args.children.push_back(std::move(segment));

  // From prefix on, the records are markers or already moved from, so they go before the grouped
  // call is appended.
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(prefix), steps.end());
  steps.emplace_back(grouped, std::move(args));
  return steps;
}

std::vector<StepCall> lower_connectives(const ScriptGraphTraversalSource& parent, bool top_level) {
  std::vector<StepCall> steps = lower_connective(parent, parent.calls.to_vector(), Connective::kOr, top_level);
  return lower_connective(parent, std::move(steps), Connective::kAnd, top_level);
}

}  // namespace knotwarden::traversal::compiler
