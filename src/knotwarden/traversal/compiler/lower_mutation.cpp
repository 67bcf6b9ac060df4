// Lowering of the calls that write the graph: add_v, add_e, the property
// forms (the token forms are applied to the creating step before them),
// remove_property, drop, the label steps, merge_v/merge_e with their
// options, property_json, json_path and subgraph.
#include <algorithm>
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/filter_steps/drop_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/json_path_step.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/creating_steps.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/label_steps.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/merge_steps.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/property_json_step.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/subgraph_step.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/property_steps.hpp"

namespace knotwarden::traversal::compiler::internal {

namespace {

using step::PipelineEntry;

// Hands ownership of the step to a new pipeline entry filed as a MutationStep. Calls that change
// steps already in the pipeline, such as the token property and the merge option, do not come
// through here, and neither do drop, json_path and subgraph, whose steps are of other kinds.
void append_mutation(Lowering& l, step::StepId id, std::unique_ptr<step::MutationStep> s) {
  l.append(PipelineEntry::make<step::MutationStep>(id, std::move(s)));
}

Status lower_add_v(Lowering& l, const StepCall& call) {
  const NameArgs& args = call.args<NameArgs>();
  // The optional keeps two cases apart: a record marked absent leaves it unset, while a record
  // that is present but holds no names gives a set, empty list. Two recorded names give a list of
  // two in the same order.
  std::optional<std::vector<value::ShortString>> labels;
  if (!args.absent) labels.emplace(args.names.begin(), args.names.end());
  append_mutation(l, step::StepId::kAddV, std::make_unique<step::AddVStep>(std::move(labels)));
  return {};
}

Status lower_add_v_traversal(Lowering& l, const StepCall& call) {
  // The child is lowered before anything is appended, so a failure returns with no add_v entry
  // left in the pipeline. The other lowerings here that take children keep the same order.
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  append_mutation(l, step::StepId::kAddV,
                  std::make_unique<step::AddVTraversalStep>(std::move(child)));
  return {};
}

Status lower_add_e(Lowering& l, const StepCall& call) {
  const TextArgs& args = call.args<TextArgs>();
  // The text is tested first, so it wins when both are set. The second argument only selects the
  // array form, and its content is not passed on. With neither set, the step is built by none()
  // and still appended, so lowering itself does not fail.
  step::AddEStep s = args.text      ? step::AddEStep::text(*args.text)
                     : args.second ? step::AddEStep::array()
                                   : step::AddEStep::none();
  append_mutation(l, step::StepId::kAddE, std::make_unique<step::AddEStep>(std::move(s)));
  return {};
}

Status lower_add_e_traversal(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  append_mutation(l, step::StepId::kAddE,
                  std::make_unique<step::AddEStep>(step::AddEStep::traversal(std::move(child))));
  return {};
}

// Both returns convert to PropertyKeyRef, which holds either a path or a plain key. The test has
// to come first because it decides which of the two fields of the record is meaningful.
step::PropertyKeyRef key_ref(const KeyOrPath& k) {
  if (k.is_path()) return k.path;
  return k.key;
}

// Turns a recorded byte into a cardinality, where a byte above kSet means that none was given. The
// range is checked before the cast, so no out-of-range enum value is made. This relies on kSet
// being the highest enumerator: one added after it would be read here as no cardinality.
std::optional<Cardinality> cardinality_of(std::uint8_t byte) {
  if (byte > static_cast<std::uint8_t>(Cardinality::kSet)) return std::nullopt;
  return static_cast<Cardinality>(byte);
}

// Common end of the constant, value-traversal and key-traversal forms. They fill Args completely
// first, since it is moved into the step here. The map form builds a PropertyMapStep instead and
// does not use this.
Status append_property(Lowering& l, step::PropertyStep::Args args) {
  append_mutation(l, step::StepId::kProperty,
                  std::make_unique<step::PropertyStep>(std::move(args)));
  return {};
}

// property(key, value) and property(Cardinality, key, value).
Status lower_property_constant(Lowering& l, const StepCall& call) {
  const KeyArgs& k = call.args<KeyArgs>();
  // A failure to get the key from the record is returned at once, before Args is built, because
  // Args cannot be constructed without a key.
  KW_ASSIGN_OR_RETURN(const KeyOrPath* key, record_part(call, k.keys, 0, "a key"));
  step::PropertyStep::Args args(key_ref(*key));
  // A record without a value writes an explicit null, so args.value is set on every path. The
  // value is cloned because the record is const and keeps its own.
  args.value = value::clone_value(k.value ? *k.value : value::Value::null());
  // Read for both kinds that land here. property(key, value) is told from the form with a
  // cardinality only by this byte, which gives no cardinality when it is above kSet.
  args.cardinality = cardinality_of(k.cardinality);
  return append_property(l, std::move(args));
}

// property(key, __value) and property(Cardinality, key, __value).
Status lower_property_value_traversal(Lowering& l, const StepCall& call) {
  const ChildArgs& c = call.args<ChildArgs>();
  // A record without a key falls back to an empty name instead of failing here, unlike the
  // constant form, which returns an error.
  step::PropertyStep::Args args(key_ref(c.key.value_or(KeyOrPath::name({}))));
  KW_ASSIGN_OR_RETURN(step::ChildTraversal value, l.child_at(call, c.children, 0));
  args.value_traversal = std::make_unique<step::ChildTraversal>(std::move(value));
  // The token byte counts only for the kind that carries a cardinality. For property(key, __value)
  // it is ignored, whatever it holds, and the cardinality stays unset.
  if (call.kind() == StepCallKind::kPropertyCardinalityTraversal) {
    args.cardinality = cardinality_of(c.token);
  }
  return append_property(l, std::move(args));
}

// property(__key, value) and property(__key, __value).
Status lower_property_key_traversal(Lowering& l, const StepCall& call) {
  const ChildArgs& c = call.args<ChildArgs>();
  // Args needs a key to be constructed, so it gets an empty one. The real key is the traversal
  // stored in key_traversal just below.
  step::PropertyStep::Args args{value::ShortString()};
  KW_ASSIGN_OR_RETURN(step::ChildTraversal key, l.child_at(call, c.children, 0));
  args.key_traversal = std::make_unique<step::ChildTraversal>(std::move(key));
  // The children are positional: 0 is the key and 1 is the value. Only kPropertyTraversals has the
  // second, and the other kind takes a constant, or null when none was recorded. So exactly one of
  // value_traversal and value is filled in here.
  if (call.kind() == StepCallKind::kPropertyTraversals) {
    KW_ASSIGN_OR_RETURN(step::ChildTraversal value, l.child_at(call, c.children, 1));
    args.value_traversal = std::make_unique<step::ChildTraversal>(std::move(value));
  } else {
    args.value = value::clone_value(c.value ? *c.value : value::Value::null());
  }
  return append_property(l, std::move(args));
}

// The whole map becomes one step, not one step per entry. Entries keep their recorded order, and
// repeated keys are passed on as they are.
Status lower_property_map(Lowering& l, const StepCall& call) {
  const PropertyMapArgs& m = call.args<PropertyMapArgs>();
  std::vector<step::PropertyEntry> entries;
  entries.reserve(m.entries.size());
  for (const PropertyMapArgs::Entry& e : m.entries) {
    // An entry's own cardinality and the one for the whole map are decoded separately and both
    // handed to the step. An entry without one stays unset here and is not filled in from the
    // map's.
    entries.push_back(step::PropertyEntry{e.key, value::clone_value(e.value),
                                          cardinality_of(e.cardinality)});
  }
  append_mutation(
      l, step::StepId::kProperty,
      std::make_unique<step::PropertyMapStep>(std::move(entries), cardinality_of(m.cardinality)));
  return {};
}

Status lower_property_token(Lowering& l, const StepCall& call) {
  const ValueArgs& args = call.args<ValueArgs>();
  value::Value v = args.values.empty() ? value::Value::null() : value::clone_value(args.values[0]);
  // Nothing is appended here: the pipeline itself is passed on so that the value can reach a step
  // already in it. The call therefore has to be lowered after the step it belongs to. The token is
  // reduced to a flag, so 1 and 2 count the same.
  step::compile_token_property(l.pipeline(), args.token != 0, std::move(v));
  return {};
}

Status lower_remove_property(Lowering& l, const StepCall& call) {
  const KeyArgs& args = call.args<KeyArgs>();
  // No recorded keys leaves the optional unset, so the step can tell "no keys named" from a list.
  // Two keys give a list of two references, each a name or a path.
  std::optional<std::vector<step::PropertyKeyRef>> keys;
  if (!args.keys.empty()) {
    keys.emplace();
    for (const KeyOrPath& k : args.keys) keys->push_back(key_ref(k));
  }
  append_mutation(l, step::StepId::kRemoveProperty,
                  std::make_unique<step::RemovePropertyStep>(std::move(keys)));
  return {};
}

Status lower_drop(Lowering& l, const StepCall&) {
  // Drop is filed as a FilterStep although it writes the graph, so it cannot go through
  // append_mutation, which accepts only a MutationStep.
  l.append(PipelineEntry::make<step::FilterStep>(step::StepId::kDrop,
                                                 std::make_unique<step::DropStep>()));
  return {};
}

Status lower_label_step(Lowering& l, const StepCall& call) {
  using Op = step::RelabelStep::Op;
  // Set is the fallback: a further call kind routed to this function would be treated as set_label
  // unless a case were added here.
  const Op op = call.kind() == StepCallKind::kAddLabel    ? Op::kAdd
                : call.kind() == StepCallKind::kDropLabel ? Op::kDrop
                                                          : Op::kSet;
  // Derived from op and not from the call kind again, so the id of the entry and the behaviour of
  // the step cannot disagree.
  const step::StepId id = op == Op::kAdd    ? step::StepId::kAddLabel
                          : op == Op::kDrop ? step::StepId::kDropLabel
                                            : step::StepId::kSetLabel;
  const TextArgs& args = call.args<TextArgs>();
  auto s = std::make_unique<step::RelabelStep>(op, args.text.value_or(value::ShortString()));
  append_mutation(l, id, std::move(s));
  return {};
}

// The map of a merge step or of its option, copied from the record.
Result<step::MergeMapSource> merge_source(const Lowering& l, const StepCall& call,
                                           const MergeArgs& args) {
  // Only the field that matches the form is filled, and the form says which one to read. Entries
  // and values are cloned, so the source stays usable apart from the record.
  step::MergeMapSource source;
  switch (args.form) {
    case MergeArgs::Form::kEntries:
      source.form = step::MergeMapSource::Form::kEntries;
      source.entries.reserve(args.entries.size());
      for (const PropertyMapArgs::Entry& e : args.entries) {
        source.entries.push_back(step::PropertyEntry{e.key, value::clone_value(e.value),
                                                     cardinality_of(e.cardinality)});
      }
      break;
    case MergeArgs::Form::kValue:
      source.form = step::MergeMapSource::Form::kValue;
      source.value = value::clone_value(args.value);
      break;
    case MergeArgs::Form::kTraversal: {
      source.form = step::MergeMapSource::Form::kTraversal;
      // The one form that can fail. The error passes through both callers before they touch the
      // pipeline.
      KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, args.child, 0));
      source.traversal = std::make_unique<step::ChildTraversal>(std::move(child));
      break;
    }
  }
  return source;
}

Status lower_merge(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::MergeMapSource source, merge_source(l, call, call.args<MergeArgs>()));
  // Any kind other than kMergeV is taken as an edge merge, which is right only while kMergeE is
  // the sole other row that uses this function.
  const step::MergeKind kind =
      call.kind() == StepCallKind::kMergeV ? step::MergeKind::kVertex : step::MergeKind::kEdge;
  // The merge step is not appended through Lowering: push_merge_step gets the pipeline itself,
  // together with the root.
  step::push_merge_step(l.pipeline(), kind, std::move(source), l.root());
  return {};
}

// The recorded cardinality goes with every form of the map, a constant
// one included: the option's map is a map however the script wrote it.
Status lower_merge_option(Lowering& l, const StepCall& call) {
  const MergeArgs& args = call.args<MergeArgs>();
  KW_ASSIGN_OR_RETURN(step::MergeMapSource source, merge_source(l, call, args));
  // The clamp keeps the byte within 0 to 3 before the cast: 2 stays 2, while 7 becomes 3.
  const Merge token = static_cast<Merge>(std::min<std::uint8_t>(args.merge, 3));
  // The option goes to attach_merge_option with the pipeline, so the order of the calls matters:
  // the merge step it modifies has to be lowered first.
  step::attach_merge_option(l.pipeline(), token, std::move(source), cardinality_of(args.cardinality));
  return {};
}

Status lower_property_json(Lowering& l, const StepCall& call) {
  const ValueArgs& args = call.args<ValueArgs>();
  // Only the first value is used, and a record without one gives a null document.
  value::Value document = args.values.empty() ? value::Value::null() : value::clone_value(args.values[0]);
  append_mutation(l, step::StepId::kPropertyJson,
                  std::make_unique<step::PropertyJsonStep>(std::move(document)));
  return {};
}

// A text that does not parse still builds the step, which fails when reached.
Status lower_json_path(Lowering& l, const StepCall& call) {
  const TextArgs& args = call.args<TextArgs>();
  l.append(PipelineEntry::make<step::FlatMapStep>(
      step::StepId::kJsonPath,
      std::make_unique<step::JsonPathStep>(args.text.value_or(value::ShortString()))));
  return {};
}

Status lower_subgraph(Lowering& l, const StepCall& call) {
  const TextArgs& args = call.args<TextArgs>();
  // Filed as a SideEffectStep, not a MutationStep. A record without a text passes an empty one on,
  // so this lowering does not fail.
  l.append(PipelineEntry::make<step::SideEffectStep>(
      step::StepId::kSubgraph,
      std::make_unique<step::SubgraphStep>(args.text.value_or(value::ShortString()))));
  return {};
}

// Kinds that share a function are told apart inside it by call.kind(), except the two constant
// property forms, where the cardinality byte does that. A new row for a shared function therefore
// needs a look at how it treats a kind it does not name.
constexpr LoweringRow kMutationRows[] = {
    {StepCallKind::kAddV, lower_add_v},
    {StepCallKind::kAddVTraversal, lower_add_v_traversal},
    {StepCallKind::kAddE, lower_add_e},
    {StepCallKind::kAddETraversal, lower_add_e_traversal},
    {StepCallKind::kProperty, lower_property_constant},
    {StepCallKind::kPropertyCardinality, lower_property_constant},
    {StepCallKind::kPropertyValueTraversal, lower_property_value_traversal},
    {StepCallKind::kPropertyCardinalityTraversal, lower_property_value_traversal},
    {StepCallKind::kPropertyKeyTraversal, lower_property_key_traversal},
    {StepCallKind::kPropertyTraversals, lower_property_key_traversal},
    {StepCallKind::kPropertyMap, lower_property_map},
    {StepCallKind::kPropertyToken, lower_property_token},
    {StepCallKind::kRemoveProperty, lower_remove_property},
    {StepCallKind::kDrop, lower_drop},
    {StepCallKind::kAddLabel, lower_label_step},
    {StepCallKind::kDropLabel, lower_label_step},
    {StepCallKind::kSetLabel, lower_label_step},
    {StepCallKind::kMergeV, lower_merge},
    {StepCallKind::kMergeE, lower_merge},
    {StepCallKind::kMergeOption, lower_merge_option},
    {StepCallKind::kPropertyJson, lower_property_json},
    {StepCallKind::kJsonPath, lower_json_path},
    {StepCallKind::kSubgraph, lower_subgraph},
};

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole run.
std::span<const LoweringRow> mutation_lowerings() { return kMutationRows; }

}  // namespace knotwarden::traversal::compiler::internal
