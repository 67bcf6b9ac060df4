// Lowering of the filter calls: the has family, the value tests, where and
// the child-traversal filters, the path filters and coin.
#include <memory>
#include <string>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/filter_steps/child_filter_steps.hpp"
#include "knotwarden/traversal/step/filter_steps/has_id_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_token_p_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_value_step.hpp"
#include "knotwarden/traversal/step/filter_steps/key_steps.hpp"
#include "knotwarden/traversal/step/filter_steps/path_repeat_steps.hpp"
#include "knotwarden/traversal/step/filter_steps/value_test_steps.hpp"
#include "knotwarden/traversal/step/filter_steps/where_p_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

// has_label(labels...) keeps an empty list empty: it keeps nothing, unlike
// has_label() without arguments, which keeps any label.
Status lower_has_label(Lowering& l, const StepCall& call) {
  // The vector goes in even when it holds no names. Turning an empty one into std::nullopt would
  // make the step keep any label, the meaning lower_has_any_label() gives it.
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasLabel, std::make_unique<step::HasLabelStep>(name_vector(call.args<NameArgs>().names))));
  return {};
}

// The wanted ids are recorded as names, in the same argument type as labels, so they reach the
// step as text.
Status lower_has_id(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasId, std::make_unique<step::HasIdStep>(name_vector(call.args<NameArgs>().names))));
  return {};
}

// Shares the step id and the step class with lower_has_label(); only std::nullopt, as opposed to
// an empty vector, marks the form that accepts any label.
Status lower_has_any_label(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasLabel, std::make_unique<step::HasLabelStep>(std::nullopt)));
  return {};
}

// has(key, value) has two steps under one id: a jpath key is followed into the property, a plain
// name is looked up directly. The value is cloned because the call is const and the step must own
// what it compares with.
Status lower_has_value(Lowering& l, const StepCall& call) {
  const KeyArgs& args = call.args<KeyArgs>();
  // Both parts are fetched before anything is appended, so a record that lacks one returns its
  // error and leaves the pipeline as it was.
  KW_ASSIGN_OR_RETURN(const KeyOrPath* key, record_part(call, args.keys, 0, "a key"));
  KW_ASSIGN_OR_RETURN(const value::Value* v, record_part(call, args.value, "a value"));
  if (key->is_path()) {
    l.append(PipelineEntry::make<step::FilterStep>(
        step::StepId::kHas, std::make_unique<step::HasPathValueStep>(key->path, value::clone_value(*v))));
    return {};
  }
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHas, std::make_unique<step::HasStep>(std::string(std::string_view(key->key)),
                                                          value::clone_value(*v))));
  return {};
}

// Like lower_has_value(), but with a predicate that is compiled first and then moved into
// whichever step the key calls for. The key is examined before the predicate, so if both are bad
// the error about the key is the one returned.
Status lower_has_p(Lowering& l, const StepCall& call) {
  const PredicateArgs& args = call.args<PredicateArgs>();
  KW_ASSIGN_OR_RETURN(const KeyOrPath* key, record_part(call, args.key, "a key"));
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(args.predicate));
  if (key->is_path()) {
    l.append(PipelineEntry::make<step::FilterStep>(
        step::StepId::kHasP, std::make_unique<step::HasPathPStep>(key->path, std::move(p))));
    return {};
  }
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasP,
      std::make_unique<step::HasPStep>(std::string(std::string_view(key->key)), std::move(p))));
  return {};
}

// has(key) and has_not(key): a plain name tests presence, a jpath(..) key
// whether the path reaches a value.
template <bool kPositive>
Status lower_has_key_alone(Lowering& l, const StepCall& call) {
  // kPositive tells has(key) from has_not(key). In the path branch it picks the step id here and
  // also goes into the step; in the plain branch PresenceStep supplies the id itself.
  KW_ASSIGN_OR_RETURN(const KeyOrPath* found, record_part(call, call.args<KeyArgs>().keys, 0, "a key"));
  const KeyOrPath& key = *found;
  if (key.is_path()) {
    l.append(PipelineEntry::make<step::FilterStep>(
        kPositive ? step::StepId::kHasProperty : step::StepId::kHasNot,
        std::make_unique<step::HasPathStep>(key.path, kPositive)));
    return {};
  }
  auto presence = std::make_unique<step::PresenceStep>(std::string(key.key.view()), kPositive);
  // Read into a local before the pointer is moved. Inside one call the order of evaluating
  // arguments is not fixed, so presence->step_id() next to std::move(presence) could run on an
  // empty pointer.
  const step::StepId id = presence->step_id();
  l.append(PipelineEntry::make<step::FilterStep>(id, std::move(presence)));
  return {};
}

// Tests against a list of literal key names; a predicate on the key goes through
// lower_has_token_p() instead.
Status lower_has_key(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kHasKey, std::make_unique<step::HasKeyStep>(name_vector(call.args<NameArgs>().names))));
  return {};
}

// has_id(P), has_label(P), has_key(P); has(T.id, P) and has(T.label, P)
// record the first two.
template <step::HasTokenPStep::Token kToken>
Status lower_has_token_p(Lowering& l, const StepCall& call) {
  // The token is fixed at compile time and gives both the step id and the part of the element to
  // test, so the two cannot disagree. A predicate that fails to compile ends the lowering before
  // anything is appended.
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(call.args<PredicateArgs>().predicate));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::HasTokenPStep::step_id(kToken),
      std::make_unique<step::HasTokenPStep>(kToken, std::move(p))));
  return {};
}

// The predicate form of has_value(). It shares the step id with lower_has_value_of(), but the step
// class differs: this one holds a predicate, that one a list of values.
Status lower_has_value_p(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(call.args<PredicateArgs>().predicate));
  l.append(PipelineEntry::make<step::FilterStep>(step::StepId::kHasValue,
                                                 std::make_unique<step::HasValuePStep>(std::move(p))));
  return {};
}

// is(v) arrives as is(P.eq(v)).
Status lower_is(Lowering& l, const StepCall& call) {
  // Because a plain value has already become an equality predicate, this one path serves both
  // forms of is().
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(call.args<PredicateArgs>().predicate));
  // The local does not get in the way of the step namespace: a name in front of :: is looked up
  // among namespaces, types and templates only, so step::StepId below still resolves. The id is
  // again read before the move.
  auto step = std::make_unique<step::IsStep>(std::move(p));
  const step::StepId id = step->step_id();
  l.append(PipelineEntry::make<step::FilterStep>(id, std::move(step)));
  return {};
}

// One body for all, any and none. The quantifier goes into the step, which then reports the id
// that belongs to it.
template <step::ListTestStep::Quantifier kQuantifier>
Status lower_list_test(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(call.args<PredicateArgs>().predicate));
  auto step = std::make_unique<step::ListTestStep>(kQuantifier, std::move(p));
  const step::StepId id = step->step_id();
  l.append(PipelineEntry::make<step::FilterStep>(id, std::move(step)));
  return {};
}

// where(P) and where(label, P); by() attaches afterwards.
Status lower_where_p(Lowering& l, const StepCall& call) {
  // The key stays empty for where(P). The label is asked for only when the call kind says there is
  // one, since record_part() turns an absent part into an error and would refuse a plain where(P).
  const PredicateArgs& args = call.args<PredicateArgs>();
  KW_ASSIGN_OR_RETURN(value::Predicate p, compile_predicate(args.predicate));
  std::optional<value::ShortString> key;
  if (call.kind() == StepCallKind::kWherePLabel) {
    KW_ASSIGN_OR_RETURN(const value::ShortString* label, record_part(call, args.label, "a label"));
    key = *label;
  }
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kWhereP, std::make_unique<step::WherePStep>(std::move(p), std::move(key))));
  return {};
}

// The probability is passed on as recorded; no range is checked at this point.
Status lower_coin(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kCoin,
      std::make_unique<step::CoinStep>(call.args<TokenArgs>().probability)));
  return {};
}

// Uses the same step class as where(t), told apart by its kind, but passes neither a scope nor a
// refusal. A child that cannot be lowered returns its error before the step is made.
Status lower_not(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kNot, std::make_unique<step::ScopedChildStep>(step::ScopedChildStep::Kind::kNot,
                                                                  std::move(child))));
  return {};
}

// Unlike not() and where(t), this has a step class of its own that takes just the child.
Status lower_filter(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kFilter, std::make_unique<step::FilterTraversalStep>(std::move(child))));
  return {};
}

// where(t): a leading as("a") names the value the child starts from, a
// trailing as("b") the value it must reach; both entries leave the child.
// An as() with several labels at either end keeps the child whole and fails
// the step when a traverser reaches it.
Status lower_where_traversal(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  // Has to run before the child is moved into the step, because it takes the as() entries out of
  // child.steps. With where(__.as("a").out().as("b")) the child keeps only out(), while the scope
  // remembers to start from a and to end at b. A refusal is handed to the step and not returned,
  // so the lowering itself succeeds.
  step::WhereResolution r = step::resolve_where_key(child.steps);
  l.append(PipelineEntry::make<step::FilterStep>(
      step::StepId::kWhereT,
      std::make_unique<step::ScopedChildStep>(step::ScopedChildStep::Kind::kWhere,
                                              std::move(child), std::move(r.scope), r.refusal)));
  return {};
}

// The children are lowered together, and an error in one of them means no step is appended. The
// step id is chosen from the same kKind that the step receives, so and() and or() differ in
// nothing else here.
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
  // The list is opened only if it is the sole argument and the call was recorded as kHasValueList.
  // Then [1, 2] means the two wanted values 1 and 2. Under kHasValue the same list is one wanted
  // value, compared as a list. An empty list under kHasValueList leaves nothing wanted.
  const ValueArgs& args = call.args<ValueArgs>();
  std::vector<value::Value> wanted;
  const value::ValueList* list = args.values.size() == 1 ? args.values[0].as_list() : nullptr;
  if (list != nullptr && call.kind() == StepCallKind::kHasValueList) {
    for (const value::Value& v : *list) wanted.push_back(value::clone_value(v));
  } else {
    // Also taken for a kHasValueList call whose single argument is no list, or which has several:
    // the arguments are then the wanted values as they stand.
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
  // The flag and the step id both come from kSimple, so one class covers the two opposite tests.
  l.append(PipelineEntry::make<step::FilterStep>(
      kSimple ? step::StepId::kSimplePath : step::StepId::kCyclicPath,
      std::make_unique<PathRepeatStep>(kSimple)));
  return {};
}

// Two functions appear under two kinds each, lower_has_value_of and lower_where_p. They look at
// call.kind() again to tell the forms apart, so moving such a row to another kind also changes how
// the arguments are read. The template arguments carry the difference for the other shared
// functions.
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
    {StepCallKind::kHasProperty, lower_has_key_alone<true>},
    {StepCallKind::kHasNot, lower_has_key_alone<false>},
    {StepCallKind::kHasKey, lower_has_key},
    {StepCallKind::kHasIdP, lower_has_token_p<step::HasTokenPStep::Token::kId>},
    {StepCallKind::kHasLabelP, lower_has_token_p<step::HasTokenPStep::Token::kLabel>},
    {StepCallKind::kHasKeyP, lower_has_token_p<step::HasTokenPStep::Token::kKey>},
    {StepCallKind::kHasValue, lower_has_value_of},
    {StepCallKind::kHasValueList, lower_has_value_of},
    {StepCallKind::kHasValueP, lower_has_value_p},
    {StepCallKind::kIs, lower_is},
    {StepCallKind::kAll, lower_list_test<step::ListTestStep::Quantifier::kAll>},
    {StepCallKind::kAny, lower_list_test<step::ListTestStep::Quantifier::kAny>},
    {StepCallKind::kNone, lower_list_test<step::ListTestStep::Quantifier::kNone>},
    {StepCallKind::kWhereP, lower_where_p},
    {StepCallKind::kWherePLabel, lower_where_p},
    {StepCallKind::kCoin, lower_coin},
    {StepCallKind::kSimplePath, lower_path_repeat<true>},
    {StepCallKind::kCyclicPath, lower_path_repeat<false>},
};

}  // namespace

// The functions and the table are local to this namespace block, and this span is how the rows get
// out. It points at static storage, so callers may keep it.
std::span<const LoweringRow> filter_lowerings() { return kFilterRows; }

}  // namespace knotwarden::traversal::compiler::internal
