// Lowering of the projection calls: each traverser becomes one value.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/map_steps/identity_step.hpp"
#include "knotwarden/traversal/step/map_steps/element_map_steps.hpp"
#include "knotwarden/traversal/step/map_steps/element_token_steps.hpp"
#include "knotwarden/traversal/step/map_steps/path_map_steps.hpp"
#include "knotwarden/traversal/step/map_steps/project_step.hpp"
#include "knotwarden/traversal/step/map_steps/select_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

// Appends just what lower_plain would for IdentityStep and kIdentity.
Status lower_identity(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kIdentity,
                                              std::make_unique<step::IdentityStep>()));
  return {};
}

// Serves steps that need no arguments: Step has to be default-constructible and usable as a
// MapStep. The record is ignored, and step and id are paired only by the table row.
template <typename Step, step::StepId kId>
Status lower_plain(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::MapStep>(kId, std::make_unique<Step>()));
  return {};
}

Status lower_constant(Lowering& l, const StepCall& call) {
  const ValueArgs& a = call.args<ValueArgs>();
  // Only the first value counts. A record without one makes a constant null, so the step always
  // has something to return.
  value::Value v = a.values.empty() ? value::Value::null() : a.values.front();
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kConstant,
                                              std::make_unique<step::ConstantStep>(std::move(v))));
  return {};
}

Status lower_loops(Lowering& l, const StepCall& call) {
  const TextArgs& a = call.args<TextArgs>();
  // The pointer stays null when no loop name was given, which keeps loops() apart from a call with
  // an empty name.
  std::shared_ptr<const std::string> name;
  if (a.text) name = std::make_shared<const std::string>(a.text->view());
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kLoops,
                                              std::make_unique<step::LoopsStep>(name)));
  return {};
}

Status lower_path(Lowering& l, const StepCall&) {
  l.append(
      PipelineEntry::make<step::MapStep>(step::StepId::kPath, std::make_unique<step::PathStep>()));
  return {};
}

Status lower_map(Lowering& l, const StepCall& call) {
  const ChildArgs& a = call.args<ChildArgs>();
  // Tested before child_at so that a record without a child is reported as an unsupported step of
  // this kind, not with whatever child_at would answer.
  if (a.children.empty()) return fail(unsupported_step(call.kind()));
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, a.children, 0));
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kMap, std::make_unique<step::MapTraversalStep>(std::move(child))));
  return {};
}

// No key argument is no key list: every property.
step::ElementMapKeys element_map_keys(const KeyArgs& a) {
  // The default-constructed object stands for "no list". Building it from an empty vector would go
  // through the other constructor, so this return has to stay ahead of the loop.
  if (a.keys.empty()) return step::ElementMapKeys();
  std::vector<step::ElementMapKey> keys;
  keys.reserve(a.keys.size());
  for (const KeyOrPath& k : a.keys) {
    if (k.is_path()) {
      // A path key leaves the name empty and stores the path with its formatted text, made once
      // here and not per element. The path is dereferenced, so is_path() must imply that it is not
      // null.
      keys.push_back({{}, k.path, value::ShortString(value::fmt_json_path(*k.path))});
    } else {
      // A name key is the mirror case: the path is null and the text empty, so a null path marks a
      // plain name.
      keys.push_back({k.key, nullptr, {}});
    }
  }
  return step::ElementMapKeys(std::move(keys));
}

// Shares its key handling with element_map, but also passes on whether tokens are included.
Status lower_value_map(Lowering& l, const StepCall& call) {
  const KeyArgs& a = call.args<KeyArgs>();
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kValueMap,
      std::make_unique<step::ValueMapStep>(a.include_tokens, element_map_keys(a))));
  return {};
}

// The include_tokens field of the record is not read here, since this step takes only the keys.
Status lower_element_map(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kElementMap,
      std::make_unique<step::ElementMapStep>(element_map_keys(call.args<KeyArgs>()))));
  return {};
}

Status lower_project(Lowering& l, const StepCall& call) {
  // Uses name_vector where select uses optional_names: project gets a plain list even when no
  // names were recorded, with no separate "absent" case.
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kProject, std::make_unique<step::ProjectStep>(name_vector(call.args<NameArgs>().names))));
  return {};
}

Status lower_select_keys(Lowering& l, const StepCall& call) {
  const NameArgs& a = call.args<NameArgs>();
  // The token byte is read only for kSelectPop. For kSelectLabels it is ignored and Pop.last
  // applies. The cast does not check its range, so a kSelectPop record has to carry a valid Pop.
  const Pop pop = call.kind() == StepCallKind::kSelectPop ? static_cast<Pop>(a.token) : Pop::kLast;
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kSelect, std::make_unique<step::SelectStep>(optional_names(a.names), pop)));
  return {};
}

Status lower_select_column(Lowering& l, const StepCall& call) {
  // The cast is unchecked, so the first token of the record has to be a valid Column.
  const auto column = static_cast<Column>(call.args<TokenArgs>().first);
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kSelect,
                                              std::make_unique<step::SelectColumnStep>(column)));
  return {};
}

// The Pop rides in the token byte (Pop.last for select(traversal)).
Status lower_select_traversal(Lowering& l, const StepCall& call) {
  const ChildArgs& a = call.args<ChildArgs>();
  // Same guard as in lower_map: a missing child is answered with the unsupported-step error before
  // child_at is asked.
  if (a.children.empty()) return fail(unsupported_step(call.kind()));
  KW_ASSIGN_OR_RETURN(step::ChildTraversal key, l.child_at(call, a.children, 0));
  // The token is used for every such call, with no fallback as in lower_select_keys, so the record
  // has to hold Pop.last even when the script named no Pop.
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kSelect,
      std::make_unique<step::SelectTraversalStep>(std::move(key), static_cast<Pop>(a.token))));
  return {};
}

// The four select kinds build three different step types, all under StepId::kSelect, so the id
// alone does not tell which type an entry holds. In the lower_plain rows the call kind, the step
// type and the id must name the same step, since nothing else ties them together.
constexpr LoweringRow kProjectionRows[] = {
    {StepCallKind::kLoops, lower_loops},
    {StepCallKind::kPath, lower_path},
    {StepCallKind::kMap, lower_map},
    {StepCallKind::kProject, lower_project},
    {StepCallKind::kValueMap, lower_value_map},
    {StepCallKind::kElementMap, lower_element_map},
    {StepCallKind::kSelectLabels, lower_select_keys},
    {StepCallKind::kSelectPop, lower_select_keys},
    {StepCallKind::kSelectColumn, lower_select_column},
    {StepCallKind::kSelectTraversal, lower_select_traversal},
    {StepCallKind::kIdentity, lower_identity},
    {StepCallKind::kLabel, lower_plain<step::LabelStep, step::StepId::kLabel>},
    {StepCallKind::kLabels, lower_plain<step::LabelsStep, step::StepId::kLabels>},
    {StepCallKind::kId, lower_plain<step::IdStep, step::StepId::kId>},
    {StepCallKind::kKey, lower_plain<step::KeyStep, step::StepId::kKey>},
    {StepCallKind::kValue, lower_plain<step::ValueStep, step::StepId::kValue>},
    {StepCallKind::kSack, lower_plain<step::SackStep, step::StepId::kSack>},
    {StepCallKind::kConstant, lower_constant},
};

}  // namespace

// Callers get a read-only view of the rows, and the functions themselves stay private to this
// unit.
std::span<const LoweringRow> projection_lowerings() { return kProjectionRows; }

}  // namespace knotwarden::traversal::compiler::internal
