// Lowering of the filter calls: the has family.
#include <memory>
#include <string>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/filter_steps/child_filter_steps.hpp"
#include "knotwarden/traversal/step/filter_steps/has_id_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_value_step.hpp"
#include "knotwarden/traversal/step/filter_steps/path_repeat_steps.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

// has_label(labels...) keeps an empty list empty: it keeps nothing, unlike
// has_label() without arguments, which keeps any label.
Status lower_has_label(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasLabel, std::make_unique<step::HasLabelStep>(call.args<NameArgs>().names)));
  return {};
}

Status lower_has_id(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasId, std::make_unique<step::HasIdStep>(call.args<NameArgs>().names)));
  return {};
}

Status lower_has_any_label(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasLabel, std::make_unique<step::HasLabelStep>(std::nullopt)));
  return {};
}

Status lower_has_value(Lowering& l, const StepCall& call) {
  const KeyArgs& args = call.args<KeyArgs>();
  KW_ASSIGN_OR_RETURN(const KeyOrPath* key, record_part(call, args.keys, 0, "a key"));
  if (key->is_path()) return fail(unsupported_step(call.kind()));
  KW_ASSIGN_OR_RETURN(const value::Value* v, record_part(call, args.value, "a value"));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHas, std::make_unique<step::HasStep>(std::string(std::string_view(key->key)),
                                                          value::clone_value(*v))));
  return {};
}

Status lower_has_p(Lowering& l, const StepCall& call) {
  const PredicateArgs& args = call.args<PredicateArgs>();
  KW_ASSIGN_OR_RETURN(const KeyOrPath* key, record_part(call, args.key, "a key"));
  if (key->is_path()) return fail(unsupported_step(call.kind()));
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(args.predicate));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasP,
      std::make_unique<step::HasPStep>(std::string(std::string_view(key->key)), std::move(p))));
  return {};
}

// has(jpath(..)) and has_not(jpath(..)); the plain-name forms have no step yet.
template <bool kPositive>
Status lower_has_path(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(const KeyOrPath* found, record_part(call, call.args<KeyArgs>().keys, 0, "a key"));
  const KeyOrPath& key = *found;
  if (!key.is_path()) return fail(unsupported_step(call.kind()));
  l.append(PipelineEntry::make<step::FilterStep>(
      kPositive ? step::StepId::kHasProperty : step::StepId::kHasNot,
      std::make_unique<step::HasPathStep>(key.path, kPositive)));
  return {};
}

Status lower_not(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kNot, std::make_unique<step::ScopedChildStep>(step::ScopedChildStep::Kind::kNot,
                                                                  std::move(child))));
  return {};
}

Status lower_filter(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kFilter, std::make_unique<step::FilterTraversalStep>(std::move(child))));
  return {};
}

constexpr std::string_view kWhereLabelsError =
    "the start and the end step of a where()-traversal can have only one label";

// The labels of an as() entry, or none for any other entry.
const std::vector<value::ShortString>* as_labels(const step::PipelineEntry& e) {
  const step::AsStep* as = e.as<step::AsStep>();
  if (as == nullptr) return nullptr;
  static const std::vector<value::ShortString> kNone;
  const step::LabelList labels = as->path_labels();
  return labels ? labels.get() : &kNone;
}

// where(t): a leading as("a") names the value the child starts from, a
// trailing as("b") the value it must reach; both entries leave the child.
// An as() with several labels at either end keeps the child whole and fails
// the step when it runs.
Status lower_where_traversal(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  step::Pipeline& steps = child.steps;
  step::WhereScope scope;
  std::string_view error;
  const std::vector<value::ShortString>* first = steps.empty() ? nullptr : as_labels(steps.front());
  const std::vector<value::ShortString>* last =
      steps.size() < 2 ? nullptr : as_labels(steps.back());
  if ((first != nullptr && first->size() > 1) || (last != nullptr && last->size() > 1)) {
    error = kWhereLabelsError;
  } else {
    if (last != nullptr && last->size() == 1) {
      scope.end = last->front();
      steps.pop_back();
    }
    if (first != nullptr && first->size() == 1) {
      scope.start = first->front();
      steps.erase(steps.begin());
    }
  }
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kWhereT,
      std::make_unique<step::ScopedChildStep>(step::ScopedChildStep::Kind::kWhere, std::move(child),
                                              std::move(scope), error)));
  return {};
}

template <step::ChildrenStep::Kind kKind>
Status lower_children(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(std::vector<step::ChildTraversal> children,
                      l.children(call.args<ChildArgs>().children));
  l.append(PipelineEntry::make<step::FilterStep>(
      kKind == step::ChildrenStep::Kind::kAnd ? step::StepId::kAnd : step::StepId::kOr,
      std::make_unique<step::ChildrenStep>(kKind, std::move(children))));
  return {};
}

// has_value(v, ...); a single list argument lists the wanted values.
Status lower_has_value_of(Lowering& l, const StepCall& call) {
  const ValueArgs& args = call.args<ValueArgs>();
  std::vector<value::Value> wanted;
  const value::ValueList* list = args.values.size() == 1 ? args.values[0].as_list() : nullptr;
  if (list != nullptr && call.kind() == StepCallKind::kHasValueList) {
    for (const value::Value& v : *list) wanted.push_back(value::clone_value(v));
  } else {
    for (const value::Value& v : args.values) wanted.push_back(value::clone_value(v));
  }
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasValue, std::make_unique<step::HasValueStep>(std::move(wanted))));
  return {};
}

// simple_path() and cyclic_path(); by() and from()/to() attach afterwards.
template <bool kSimple>
Status lower_path_repeat(Lowering& l, const StepCall&) {
  using step::PathRepeatStep;
  l.append(PipelineEntry::make<step::FilterStep>(
      kSimple ? step::StepId::kSimplePath : step::StepId::kCyclicPath,
      std::make_unique<PathRepeatStep>(kSimple)));
  return {};
}

constexpr LoweringRow kFilterRows[] = {
    {StepCallKind::kNot, lower_not},
    {StepCallKind::kFilter, lower_filter},
    {StepCallKind::kWhereT, lower_where_traversal},
    {StepCallKind::kAndTraversals, lower_children<step::ChildrenStep::Kind::kAnd>},
    {StepCallKind::kOrTraversals, lower_children<step::ChildrenStep::Kind::kOr>},
    {StepCallKind::kHasLabel, lower_has_label},
    {StepCallKind::kHasAnyLabel, lower_has_any_label},
    {StepCallKind::kHasId, lower_has_id},
    {StepCallKind::kHas, lower_has_value},
    {StepCallKind::kHasP, lower_has_p},
    {StepCallKind::kHasProperty, lower_has_path<true>},
    {StepCallKind::kHasNot, lower_has_path<false>},
    {StepCallKind::kHasValue, lower_has_value_of},
    {StepCallKind::kHasValueList, lower_has_value_of},
    {StepCallKind::kSimplePath, lower_path_repeat<true>},
    {StepCallKind::kCyclicPath, lower_path_repeat<false>},
};

}  // namespace

std::span<const LoweringRow> filter_lowerings() { return kFilterRows; }

}  // namespace knotwarden::traversal::compiler::internal
