/*
 * Turns the option records at the head of a traversal into entries of a run's side effect table,
 * and derives from the same records what the run must be permitted to do. Both walks stop at the
 * first call that is not a source option, so they rely on those records coming first.
 */
#include "knotwarden/traversal/compiler/source_side_effects.hpp"

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::compiler {

namespace {

// The tag decides which fields of args are read and which kind of entry is made, and so how later
// steps may add to it.
Result<SideEffectEntry> declared_entry(const SourceOptionArgs& args) {
  using Tag = SourceOptionArgs::Tag;
  switch (args.tag) {
    case Tag::kSideEffectOperator:
      // Cloned because the record is const and stays with the traversal.
      return SideEffectEntry::reduced_value(static_cast<Operator>(args.op),
                                            value::clone_value(args.value));
    case Tag::kSideEffectSet: {
      SideEffectEntry set = SideEffectEntry::value_set();
      for (const value::Value& m : args.members) {
        KW_ASSIGN_OR_RETURN(value::TraverserValue member, value::traverser_value_from_value_ref(m));
        put_side_effect_value(*set.as<ValueSetEffect>(), std::move(member));
      }
      return set;
    }
    case Tag::kSideEffectSource: {
      // A source of any other type gives a null binding, and the entry is then made with a null
      // graph.
      const auto* binding = dynamic_cast<const GraphSideEffectBinding*>(args.source.get());
      return SideEffectEntry::subgraph(binding != nullptr ? binding->shared_graph() : nullptr);
    }
    default:
      break;
  }
  KW_ASSIGN_OR_RETURN(value::TraverserValue v, value::traverser_value_from_value_ref(args.value));
  // A list is unpacked so that later steps extend it: [1, 2] becomes a list entry of two items,
  // while 5 stays a single value.
  if (value::TraverserValueList* items = v.as_array()) {
    return SideEffectEntry::value_list(std::move(*items));
  }
  return SideEffectEntry::single_value(std::move(v));
}

// Keeps other source options away from declared_entry(), whose default branch would treat them as
// plain values.
bool declares_side_effect(SourceOptionArgs::Tag tag) {
  using Tag = SourceOptionArgs::Tag;
  return tag == Tag::kSideEffect || tag == Tag::kSideEffectOperator ||
         tag == Tag::kSideEffectSet || tag == Tag::kSideEffectSource;
}

}  // namespace

Status declare_source_side_effects(SideEffectTable& table,
                                   const ScriptGraphTraversalSource& traversal) {
  for (const StepCall& call : traversal.calls) {
    if (call.kind() != StepCallKind::kSourceOption) break;
    const SourceOptionArgs& args = call.args<SourceOptionArgs>();
    if (!declares_side_effect(args.tag)) continue;
    KW_ASSIGN_OR_RETURN(SideEffectEntry entry, declared_entry(args));
    table.insert(args.key, std::move(entry));
  }
  return {};
}

SourceAccessRequests source_access_requests(const ScriptGraphTraversalSource& traversal) {
  SourceAccessRequests out;
  bool host_graph = false;
  for (const StepCall& call : traversal.calls) {
    if (call.kind() != StepCallKind::kSourceOption) break;
    const SourceOptionArgs& args = call.args<SourceOptionArgs>();
    if (args.tag == SourceOptionArgs::Tag::kSideEffectSource && !args.source_detached) {
      host_graph = true;
      break;
    }
  }
  if (host_graph) {
    out.pending.emplace_back(
        "with_side_effect",
        error::AccessRequestBuf{error::ActionKind::kCreate, {},
                                error::AccessResource{error::AccessResource::Data{}}});
  }
  // One host graph withdraws the exemption even from a detached traversal.
  out.writes_exempt = traversal.detached && !host_graph;
  return out;
}

}  // namespace knotwarden::traversal::compiler
