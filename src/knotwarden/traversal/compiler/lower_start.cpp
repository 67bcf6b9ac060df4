// Lowering of the calls that start a traversal (v, e, inject), count(), as()
// and the modulators by(), from(), to(), with(), and of the source options.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/as_labels_step.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/map_steps/local_count_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/filter_steps/source_option_step.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"

namespace knotwarden::traversal::compiler::internal {

// Turns one recorded by() argument into the projection a step applies. It stands outside the
// unnamed namespace, so other lowering files can link to it, while lower_by below uses it for the
// by() modulator. The traversal form is the one that can fail here, because it must lower a child;
// the other forms only wrap what was recorded.
Result<step::ByProjection> by_projection(const Lowering& l, const ByArg& by) {
  using Kind = step::ByProjection::Kind;
  using step::ByProjection;
  switch (by.form) {
    case ByArg::Form::kProperty:
      // The keys "id" and "label" give the same tokens as the forms kId and kLabel. by("id")
      // therefore projects the element's id and does not look up a property of that name, while
      // by("age") goes on to the property projection.
      if (std::string_view(by.key) == "id") return ByProjection::token(Kind::kId);
      if (std::string_view(by.key) == "label") return ByProjection::token(Kind::kLabel);
      return ByProjection::property(by.key);
    case ByArg::Form::kTraversal: {
      // The child is lowered through l, so an error inside it comes back from by_projection and
      // the caller appends no modulator.
      KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at("by", by.child, 0));
      return ByProjection::traversal(std::move(child));
    }
    case ByArg::Form::kLabel:
      return ByProjection::token(Kind::kLabel);
    case ByArg::Form::kId:
      return ByProjection::token(Kind::kId);
    case ByArg::Form::kValue:
      return ByProjection::token(Kind::kValue);
    case ByArg::Form::kKey:
      return ByProjection::token(Kind::kKey);
    case ByArg::Form::kCount:
      return ByProjection::token(Kind::kCount);
    case ByArg::Form::kJsonPath:
      return ByProjection::json_path(by.path);
    case ByArg::Form::kColumn:
      // The one token field holds a Column for this form and an Order for the next, so it has a
      // meaning only after the form has been read.
      return ByProjection::column(static_cast<Column>(by.token));
    case ByArg::Form::kOrder:
      return ByProjection::order(static_cast<Order>(by.token));
    case ByArg::Form::kLabelList:
      return ByProjection::key_list(by.labels);
  }
  // A form without a case above ends here and becomes the identity projection. A newly added form
  // would do so too, without an error, until it gets its own case.
  return ByProjection::token(Kind::kIdentity);
}

namespace {

using step::PipelineEntry;

// v() and e() are built alike from the recorded names and differ in the step id and in the
// GraphStartStep factory.
Status lower_v(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::StartStep>(
      step::StepId::kV,
      step::GraphStartStep::vertices(optional_names(call.args<NameArgs>().names))));
  return {};
}

Status lower_e(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::StartStep>(
      step::StepId::kE, step::GraphStartStep::edges(optional_names(call.args<NameArgs>().names))));
  return {};
}

// Shared by count() and count(Scope.global), so that both append exactly the same entry.
void append_count(Lowering& l) {
  l.append(PipelineEntry::make<step::CountStep>(step::StepId::kCount,
                                                std::make_unique<step::CountStep>()));
}

Status lower_count(Lowering& l, const StepCall&) {
  append_count(l);
  return {};
}

Status lower_count_scope(Lowering& l, const StepCall& call) {
  // count(Scope.global) is count(); the local form counts inside each value.
  if (call.args<RangeArgs>().scope == Scope::kGlobal) {
    append_count(l);
  } else {
    // The local form keeps the id kCount but is a Map entry around LocalCountStep. The id alone
    // does not tell the two counts apart; the entry type does.
    l.append(PipelineEntry::make<step::MapStep>(step::StepId::kCount,
                                                std::make_unique<step::LocalCountStep>()));
  }
  return {};
}

Status lower_inject(Lowering& l, const StepCall& call) {
  std::vector<value::Value> values;
  // The recorded call is const and keeps its values, so each one is cloned and the step owns its
  // own list. The order of the arguments is kept.
  for (const value::Value& v : call.args<ValueArgs>().values) values.push_back(value::clone_value(v));
  l.append(PipelineEntry::make<step::InjectStep>(
      step::StepId::kInject, std::make_unique<step::InjectValuesStep>(std::move(values))));
  return {};
}

// as() becomes an entry of its own in the pipeline, placed after the entries already appended.
Status lower_as(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::AsStep>(
      step::StepId::kAs,
      std::make_unique<step::AsLabelsStep>(optional_names(call.args<NameArgs>().names))));
  return {};
}

// The projection is resolved first, and a failure returns before the append. The modulator is a
// separate entry that follows the step it was written after, so the order of the calls must be
// kept for it to stand behind the right step.
Status lower_by(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ByProjection projection, by_projection(l, call.args<ByArgs>().by));
  l.append(PipelineEntry::make<step::ModulatorStep>(
      step::StepId::kBy, std::make_unique<step::ByModulator>(std::move(projection))));
  return {};
}

// Common part of from() and to() with labels; is_to picks the step id and is also passed to the
// modulator, so the two agree.
void append_from_to_labels(Lowering& l, const StepCall& call, bool is_to) {
  const NameList& labels = call.args<NameArgs>().names;
  std::optional<step::FromToPayload> payload;
  // With no names the payload stays empty, which differs from a payload holding an empty list. For
  // to("a") the modulator gets is_to true, a payload with the one name "a", and a null child.
  if (!labels.empty()) payload = step::FromToPayload{name_vector(labels)};
  l.append(PipelineEntry::make<step::ModulatorStep>(
      is_to ? step::StepId::kTo : step::StepId::kFrom,
      std::make_unique<step::FromToModulator>(is_to, std::move(payload), nullptr)));
}

Status lower_from_labels(Lowering& l, const StepCall& call) {
  append_from_to_labels(l, call, false);
  return {};
}

Status lower_to_labels(Lowering& l, const StepCall& call) {
  append_from_to_labels(l, call, true);
  return {};
}

// Counterpart of append_from_to_labels for a child traversal: here the payload is nullopt and the
// child pointer is set. A modulator built in this file thus never carries both. Unlike the label
// form it can fail, so it returns a Status.
Status append_from_to_traversal(Lowering& l, const StepCall& call, bool is_to) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::ModulatorStep>(
      is_to ? step::StepId::kTo : step::StepId::kFrom,
      std::make_unique<step::FromToModulator>(
          is_to, std::nullopt, std::make_unique<step::ChildTraversal>(std::move(child)))));
  return {};
}

Status lower_from_traversal(Lowering& l, const StepCall& call) {
  return append_from_to_traversal(l, call, false);
}

Status lower_to_traversal(Lowering& l, const StepCall& call) {
  return append_from_to_traversal(l, call, true);
}

Status lower_with(Lowering& l, const StepCall& call) {
  // Just the two tokens are taken over. TokenArgs also has a size and a probability, and with()
  // passes neither to its modulator.
  const TokenArgs& args = call.args<TokenArgs>();
  l.append(PipelineEntry::make<step::ModulatorStep>(
      step::StepId::kWith,
      std::make_unique<step::WithModulator>(step::WithTokens{args.first, args.second})));
  return {};
}

// On g the run applies the option before it executes; inside a child there is
// nothing to configure, and the step that stands there fails when reached.
Status lower_source_option(Lowering& l, const StepCall& call) {
  // On the root this is a success that appends nothing, so a source option leaves no trace in the
  // root pipeline.
  if (l.root()) return {};
  using Tag = SourceOptionArgs::Tag;
  // Both sack tags give with_sack, kPath gives with_path, and any other tag counts as
  // with_side_effect. The name and the id are chosen by two separate expressions with the same
  // tests, so a new tag has to be added to both or the entry's id and its name would disagree.
  const Tag tag = call.args<SourceOptionArgs>().tag;
  const std::string_view name = tag == Tag::kPath ? "with_path"
                                : (tag == Tag::kSack || tag == Tag::kSackOperator)
                                    ? "with_sack"
                                    : "with_side_effect";
  const step::StepId id = tag == Tag::kPath ? step::StepId::kWithPath
                          : (tag == Tag::kSack || tag == Tag::kSackOperator)
                              ? step::StepId::kWithSack
                              : step::StepId::kWithSideEffect;
  // The name is a view of a string literal, so it stays valid however long the step keeps it.
  l.append(PipelineEntry::make<step::FilterStep>(
      id, std::make_unique<step::SourceOptionInChildStep>(name)));
  return {};
}

// Several kinds may reach the same kind of entry through different functions, since the payload
// types differ: the label rows read NameArgs and the traversal rows read ChildArgs. A row must
// pair a kind with a function that asks for the payload that kind is recorded with.
constexpr LoweringRow kStartRows[] = {
    {StepCallKind::kV, lower_v},
    {StepCallKind::kE, lower_e},
    {StepCallKind::kCount, lower_count},
    {StepCallKind::kCountScope, lower_count_scope},
    {StepCallKind::kInject, lower_inject},
    {StepCallKind::kBy, lower_by},
    {StepCallKind::kAs, lower_as},
    {StepCallKind::kFromLabels, lower_from_labels},
    {StepCallKind::kToLabels, lower_to_labels},
    {StepCallKind::kFromTraversal, lower_from_traversal},
    {StepCallKind::kToTraversal, lower_to_traversal},
    {StepCallKind::kWith, lower_with},
    {StepCallKind::kSourceOption, lower_source_option},
};

}  // namespace

std::span<const LoweringRow> start_lowerings() { return kStartRows; }

}  // namespace knotwarden::traversal::compiler::internal
