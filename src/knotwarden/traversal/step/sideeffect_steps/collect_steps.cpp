/*
 * Fills the run's side effects from passing traversers, reads them back, and ends a run on
 * request. Values enter through add_to_side_effect, where the kind of the entry under the key
 * decides how they are kept; for a reduced value they only wait in `pending` until
 * reduce_side_effect folds them in. StoreStep makes that fold after each traverser or leaves it to
 * finish(), so an aggregate needs finish() to run before the reduced value is read. CapStep
 * discards the stream and emits one traverser built from the table, while FailStep turns the first
 * traverser into an error with a bounded description of its value.
 */
#include "knotwarden/traversal/step/sideeffect_steps/collect_steps.hpp"

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/apply_operator.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {

using value::TraverserValue;
using value::Value;

namespace {

constexpr std::string_view kStoreFillers = "store(), aggregate() or with_side_effect()";

}  // namespace

Status add_to_side_effect(TraversalContext& ctx, std::string_view key, TraverserValue v,
                          std::uint64_t bulk, std::string_view step) {
  // Returning before find_or_insert also means that no empty list is created under the key.
  if (bulk == 0) return {};
  if (bulk > 1) {
    if (std::optional<Error> e = check_value_expansion(ExpansionLimits::of(ctx), v, bulk, step)) {
      return fail(std::move(*e));
    }
  }
  SideEffectEntry& entry =
      ctx.side_effect_table().find_or_insert(key, [] { return SideEffectEntry::value_list(); });
  switch (entry.kind()) {
    case SideEffectKind::kValueSet: {
      // A property value read by values() joins a set as the value it
      // holds: a reference compares by its element and key, so it would
      // never meet an equal seed or another element's equal value.
      const auto* vp = v.as_vertex_property();
      const auto* ep = v.as_edge_property();
      if ((vp != nullptr && vp->as_value()) || (ep != nullptr && ep->as_value())) {
        KW_ASSIGN_OR_RETURN(Value plain, graph::resolve_plain_value(*ctx.graph, v));
        v = TraverserValue::computed(std::move(plain));
      }
      put_side_effect_value(*entry.as<ValueSetEffect>(), std::move(v));
      return {};
    }
    case SideEffectKind::kReducedValue: {
      KW_ASSIGN_OR_RETURN(Value plain, graph::resolve_plain_value(*ctx.graph, v));
      // The value is only queued and `current` stays untouched; the caller decides when
      // reduce_side_effect does the fold.
      return unbulk_value(entry.as<ReducedValueEffect>()->pending, std::move(plain), bulk,
                          ctx.interrupt_state());
    }
    case SideEffectKind::kSingleValue: {
      // The old value is moved out before `entry` is overwritten, because the assignment replaces
      // the effect that holds it. The code below the switch then finds a list: 5 under the key and
      // 7 with bulk 3 end as [5, 7, 7, 7].
      TraverserValue former = std::move(entry.as<SingleValueEffect>()->value);
      value::TraverserValueList values;
      values.push_back(std::move(former));
      entry = SideEffectEntry::value_list(std::move(values));
      break;
    }
    case SideEffectKind::kValueList:
      break;
    case SideEffectKind::kSubgraph:
    case SideEffectKind::kGroupMap:
      // Dropping the value silently would lose it: the key is another step's.
      return fail(side_effect_kind_error(step, key, entry.kind(), kStoreFillers));
  }
  // Only a list, or a single value just turned into one, gets here; the other kinds have returned,
  // so the entry has the type asked for.
  value::TraverserValueList& values = entry.as<ValueListEffect>()->values;
  KW_TRY(unbulk_traverser(values, std::move(v), bulk, ctx.interrupt_state()));
  // The values a side effect keeps are traversers the run holds, though in
  // no batch: a collection that grows by a bulk at each loop meets the
  // traverser limit as the stream it came from would.
  if (values.size() > ctx.options.max_traversers) {
    return fail(error::resource_limit_error(kMaxTraversersKey, ctx.options.max_traversers, values.size()));
  }
  return {};
}

Status reduce_side_effect(TraversalContext& ctx, std::string_view key) {
  SideEffectEntry* entry = ctx.side_effect_table().find(key);
  if (entry == nullptr) return {};
  ReducedValueEffect* r = entry->as<ReducedValueEffect>();
  // An absent key, another kind of entry and an empty queue all mean no work and no error, which
  // lets StoreStep call this whatever the key holds.
  if (r == nullptr || r->pending.empty()) return {};
  // The queue is emptied before the fold, so that a later call cannot fold the same values again.
  std::vector<Value> pending = std::move(r->pending);
  r->pending.clear();
  Value current = std::move(r->current);
  if (r->op == Operator::kAssign || r->op == Operator::kAddAll) {
    auto out = apply_operator(r->op, std::move(current), Value::list(std::move(pending)));
    if (!out) return fail(error::box_value_error(std::move(out.error())));
    r->current = std::move(*out);
    return {};
  }
  // A left fold in order of arrival: each result is the left operand of the next call, which
  // matters for an operator that is not commutative. With an adding operator, a current value of
  // 10 and pending 1 and 2 go through 11 to 13.
  for (Value& p : pending) {
    auto out = apply_operator(r->op, std::move(current), std::move(p));
    if (!out) return fail(error::box_value_error(std::move(out.error())));
    current = std::move(*out);
  }
  r->current = std::move(current);
  return {};
}

// ---- store / aggregate -------------------------------------------------------------

void StoreStep::display(std::string& out) const {
  out += step_name();
  out += "(";
  append_json_string(out, key_);
  out += ")";
  if (by_) {
    out += ".by(";
    by_->display(out);
    out += ")";
  }
}

ModulatorAnswer StoreStep::accept_by(ByProjection projection, std::string_view) {
  // Counts each by(), refused ones too, so the recorded number is the position of the by() on the
  // step, starting at 1. A refusal is only noted here and becomes an error in process(); by_ takes
  // the newest projection even then.
  ++by_count_;
  if (const std::string_view shared = shared_by_refusal(projection); !shared.empty()) {
    refused_.record(by_count_, shared);
  } else if (by_) {
    refused_.record(by_count_, "aggregate() and store() take a single by()");
  }
  by_ = std::move(projection);
  return kTaken;
}

std::vector<const ChildTraversal*> StoreStep::child_traversals() const {
  if (by_ && by_->child() != nullptr) return {by_->child()};
  return {};
}

std::vector<ChildTraversal*> StoreStep::mutable_child_traversals() {
  if (by_ && by_->mutable_child() != nullptr) return {by_->mutable_child()};
  return {};
}

void StoreStep::register_side_effect(SideEffectTable& table) const {
  // An entry already under the key keeps its kind and content, so a set or a reduced value is not
  // replaced by a list.
  if (!table.contains(key_)) table.insert(key_, SideEffectEntry::value_list());
}

Result<TraverserBatch> StoreStep::process(TraversalContext& ctx, TraverserBatch input) const {
  // An empty batch passes before the by() check, so a refused modulator becomes an error only once
  // a traverser arrives.
  if (input.empty()) return input;
  if (std::optional<Error> refused = by_modulator_error(refused_, step_name())) {
    return fail(std::move(*refused));
  }
  for (const Traverser& t : input) {
    TraverserValue v;
    if (by_) {
      KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> projected, project_by(ctx, *by_, t));
      // A by() without a result adds nothing for this traverser, yet the traverser still goes on,
      // because the whole input is returned below.
      if (!projected) continue;
      v = std::move(*projected);
    } else {
      v = t.value;
    }
    KW_TRY(add_to_side_effect(ctx, key_, std::move(v), t.bulk, step_name()));
    // store folds at once, so a reduced value is up to date before the next traverser is
    // projected; aggregate leaves the queue for finish().
    if (!aggregate_) KW_TRY(reduce_side_effect(ctx, key_));
  }
  return input;
}

Status StoreStep::finish(TraversalContext& ctx) const {
  return aggregate_ ? reduce_side_effect(ctx, key_) : Status{};
}

// ---- side_effect ------------------------------------------------------------------

void SideEffectTraversalStep::display(std::string& out) const {
  out += "side_effect(";
  write_child_traversal(out, child_.steps);
  out += ")";
}

Result<TraverserBatch> SideEffectTraversalStep::process(TraversalContext& ctx,
                                                        TraverserBatch input) const {
  // The child's results are dropped. A failure ends the loop and is returned; otherwise the batch
  // goes on unchanged.
  for (const Traverser& t : input) KW_TRY(child_all_results(ctx, child_, t));
  return input;
}

// ---- fail ------------------------------------------------------------------------------

void FailStep::display(std::string& out) const {
  out += "fail(";
  if (message_) append_json_string(out, *message_);
  out += ")";
}

namespace {

constexpr std::size_t kShownChars = 80;

// Compact JSON of `v`, written only until `budget` bytes are out: enough to
// show the first 80 characters and know whether more follow. False when the
// value has no JSON form (a non-finite float).
bool write_json_bounded(const Value& root, std::string& out, std::size_t budget) {
  struct Frame {
    const Value* v;
    std::size_t next = 0;  // list item or object entry to write next
  };
  // An explicit stack replaces recursion, so deep nesting costs heap and not call stack. A
  // container's frame is visited again after each child, and `next` tells where it stands: [1,
  // [2]] is written as `[`, `1`, `,`, `[`, `2`, `]`, `]`.
  std::vector<Frame> stack{{&root}};
  // The size is tested between pieces, so a long string leaf is still written whole and may
  // overshoot the budget; cut_description makes the exact cut.
  while (!stack.empty() && out.size() <= budget) {
    Frame& f = stack.back();
    if (const value::ValueList* items = f.v->as_list()) {
      if (f.next == 0) out += '[';
      if (f.next == items->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      // `next` is advanced before the push, since push_back may reallocate the stack and leave `f`
      // dangling. The stored pointer leads into the value being written and not into the stack, so
      // it stays valid.
      const Value* item = &(*items)[f.next++];
      stack.push_back({item});
      continue;
    }
    if (const value::PropertyMap* members = f.v->kind() == value::ValueKind::Object ? f.v->as_object() : nullptr) {
      if (f.next == 0) out += '{';
      if (f.next == members->size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      const value::PropertyMap::Entry& e = *(members->begin() + static_cast<std::ptrdiff_t>(f.next++));
      append_json_string(out, e.key());
      out += ':';
      stack.push_back({&e.value()});
      continue;
    }
    std::expected<std::string, value::JsonWriteError> leaf = value::value_to_json_text_compact(*f.v);
    if (!leaf) return false;
    out += *leaf;
    stack.pop_back();
  }
  return true;
}

std::string cut_description(std::string text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Reached only if another character follows the 80th, so a text of exactly 80 characters comes
    // back without dots. The index moves by whole characters, so the cut falls between UTF-8
    // sequences.
    if (chars == kShownChars) {
      text.resize(i);
      text += "...";
      return text;
    }
    i += base::decode_utf8(text, i).len;
    ++chars;
  }
  return text;
}

}  // namespace

std::string describe_failing_value(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const value::VertexRef* r = v.as_vertex()) {
    const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*r));
    return rec != nullptr ? "v[" + rec->id.str() + "]" : "v[?]";
  }
  if (const value::EdgeRef* r = v.as_edge()) {
    const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(*r));
    return rec != nullptr ? "e[" + rec->id.str() + "]" : "e[?]";
  }
  const std::string kind(value::traverser_kind_name(v.kind()));
  Result<Value> plain = graph::resolve_plain_value(g, v);
  if (!plain) return kind;
  // The budget is 324 bytes, so output that was stopped early has at least 325. At four bytes a
  // character that is more than 80 characters, and cut_description is sure to add the dots.
  std::string text;
  // Four bytes per character at most, and one more character to see a cut.
  if (!write_json_bounded(*plain, text, (kShownChars + 1) * 4)) return kind;
  return cut_description(std::move(text));
}

Result<TraverserBatch> FailStep::process(TraversalContext& ctx, TraverserBatch input) const {
  if (input.empty()) return input;
  // describe_failing_value takes a graph by reference, so an empty one stands in when the run has
  // none.
  static const graph::TraversalGraph kNoGraph;
  std::string message = message_ ? message_->str() : "fail() step triggered";
  return fail(error::make_error(error::TraverserError::Fail{
      std::move(message),
      describe_failing_value(ctx.graph != nullptr ? *ctx.graph : kNoGraph, input.front().value)}));
}

// ---- cap -------------------------------------------------------------------------------

void CapStep::display(std::string& out) const {
  out += "cap(";
  out += value::render_str_list(keys_, keys_.size());
  out += ")";
}

namespace {

Result<TraverserValue> read_side_effect(TraversalContext& ctx, std::string_view key) {
  // A missing key is an error here, unlike in select_by_key, which has further sources to try.
  const SideEffectEntry* entry = ctx.side_effect_table().find(key);
  if (entry == nullptr) {
    return fail(error::box_value_error(
        error::ValueOpError::PropertyNotFound{std::string(key), "side_effect"}));
  }
  static const graph::TraversalGraph kNoGraph;
  return side_effect_value_building_graph(*entry, ctx.graph != nullptr ? *ctx.graph : kNoGraph);
}

}  // namespace

Result<TraverserBatch> CapStep::process(TraversalContext& ctx, TraverserBatch input) const {
  // The traversers are not read, only the table is, so an empty input still gives one result.
  input.clear();
  TraverserValue result;
  // One key gives the bare value: cap("a") emits the value of a, while cap("a", "b") emits a map
  // with the entries a and b.
  if (keys_.size() == 1) {
    KW_ASSIGN_OR_RETURN(result, read_side_effect(ctx, keys_.front()));
  } else {
    value::TraverserValueMap map;
    for (const value::ShortString& k : keys_) {
      KW_ASSIGN_OR_RETURN(TraverserValue v, read_side_effect(ctx, k));
      map.insert(TraverserValue::computed(Value::string(k)), std::move(v));
    }
    result = TraverserValue::object(std::move(map));
  }
  TraverserBatch out;
  // The result belongs to no single traverser, so it starts afresh without a path, with bulk 1 and
  // the initial sack.
  out.push_back(Traverser{std::move(result), kNoPath, 1, ctx.initial_sack});
  return out;
}

}  // namespace knotwarden::traversal::step
