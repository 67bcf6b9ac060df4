/*
 * Runs combine, difference, disjunct, intersect, merge and product on a traverser: map_one
 * classifies the incoming value as list or map, brings the argument into the same shape, then
 * builds the result by function. A constant argument is prepared by ListFunctionArg::constant,
 * while a child traversal is run for the traverser at hand; ArgElements gives the list branches
 * one view over both. The argument has to be ready before the traverser's value is moved out,
 * because a child starts from that traverser. Combine and product check an estimated size before
 * building their output, and the four set functions share one loop over distinct keys.
 */
#include "knotwarden/traversal/step/map_steps/list_function_step.hpp"

#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/map_steps/join_steps.hpp"
#include "knotwarden/traversal/step/map_steps/text_ops.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

namespace {

// How a value can take part: as a list, as a map (for merge), or not at all. Incoming value and
// argument must have the same shape.
enum class Shape : std::uint8_t { kRefused, kList, kMap };

Shape shape_of_plain(const Value& v) {
  if (v.is_list()) return Shape::kList;
  if (v.is_object() || v.is_map()) return Shape::kMap;
  return Shape::kRefused;
}

// A property counts by its stored value, so a vertex property holding a list is a list here. One
// whose stored value is not found is refused, as are the kinds that reach the default, so the
// caller reports an error instead of treating a single value as a list of one.
Shape shape_of(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const Value* plain = v.computed_value()) return shape_of_plain(*plain);
  if (v.as_vertex_property() != nullptr || v.as_edge_property() != nullptr) {
    const Value* stored = graph::element_property(g, v);
    return stored != nullptr ? shape_of_plain(*stored) : Shape::kRefused;
  }
  switch (v.kind()) {
    case TraverserKind::kPath:
    case TraverserKind::kArray:
      return Shape::kList;
    case TraverserKind::kRecord:
    case TraverserKind::kObject:
      return Shape::kMap;
    default:
      return Shape::kRefused;
  }
}

// Meant for a shape already known not to be kRefused, which would also read "list".
std::string_view mode_name(Shape s) { return s == Shape::kMap ? "map" : "list"; }

Error input_error(ListFunction f, std::string_view operand, std::string_view expected,
                  std::string actual) {
  return error::box_value_error(error::ValueOpError::ListFunctionInput{
      list_function_name(f), operand, expected, std::move(actual)});
}

// The functions that reach the default branch of map_one's switch. The two places have to agree: a
// child's keys are computed for these functions alone, and the default branch reads them through
// membership() and key(i), which would index an empty vector for a function left out here.
bool is_set_function(ListFunction f) {
  return f == ListFunction::kDifference || f == ListFunction::kDisjunct ||
         f == ListFunction::kIntersect || f == ListFunction::kMerge;
}


// Counts one slot plus the heap size for each element; an empty list gives 0. The additions
// saturate, so a huge total stays at the maximum and fails the limit check instead of wrapping to
// a small number.
std::uint64_t heap_of(const value::TraverserValueList& items) {
  std::uint64_t total = 0;
  for (const TraverserValue& v : items) {
    total = saturating_add(total, saturating_add(sizeof(TraverserValue), value::value_heap_size(v)));
  }
  return total;
}

// The argument's elements in list mode: converted values of a constant, or
// a child's result with keys computed for the set functions.
struct ArgElements {
  // Not owned: points into the step's argument_, so it is valid while the step lives. When set,
  // the three members below stay empty and the accessors read the constant instead.
  const ListFunctionArg::ConstantList* constant = nullptr;
  value::TraverserValueList items;
  std::vector<DistinctKey> keys;
  DistinctKeyIndex index;

  std::size_t size() const { return constant != nullptr ? constant->values.size() : items.size(); }
  const DistinctKey& key(std::size_t i) const {
    return constant != nullptr ? constant->keys[i] : keys[i];
  }
  const DistinctKeyIndex& membership() const {
    return constant != nullptr ? constant->key_set : index;
  }
  // Hands out a new value and leaves the source in place, since a constant list serves every later
  // traverser too.
  Result<TraverserValue> value(std::size_t i) const {
    if (constant != nullptr) return value::traverser_value_from_value_ref(constant->values[i]);
    return items[i];
  }
  Result<value::TraverserValueList> all() const {
    if (constant == nullptr) return items;
    value::TraverserValueList out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
      KW_ASSIGN_OR_RETURN(TraverserValue v, value(i));
      out.push_back(std::move(v));
    }
    return out;
  }
};

// The output of product() and combine() is estimated before it is built and
// held to traversal.max_materialized_bytes.
Status check_output_bytes(const TraversalContext& ctx, std::uint64_t estimate) {
  const std::uint64_t limit = ctx.options.max_materialized_bytes;
  // An estimate equal to the limit passes.
  if (estimate > limit) return fail(materialized_bytes_limit_error(limit, estimate));
  return {};
}

}  // namespace

std::string_view list_function_name(ListFunction f) {
  // Indexed by the enumerator's value, so the names must stand in the order of ListFunction.
  static constexpr std::string_view kNames[] = {"combine",   "difference", "disjunct",
                                                "intersect", "merge",      "product"};
  return kNames[static_cast<std::size_t>(f)];
}

ListFunctionArg ListFunctionArg::constant(Value v) {
  if (v.is_list()) {
    ConstantList list;
    list.values = std::move(*v.as_list());
    list.keys.reserve(list.values.size());
    list.key_set.reserve(list.values.size());
    for (const Value& x : list.values) {
      // One key per value, duplicates included, so keys[i] belongs to values[i]; key_set holds a
      // repeated key once. For [1, 1, 2] that is three keys and a set of two.
      list.keys.push_back(DistinctKey::plain(value::clone_value(x)));
      list.key_set.insert(list.keys.back());
    }
    return ListFunctionArg{std::move(list)};
  }
  if (v.is_object() || v.is_map()) return ListFunctionArg{ConstantMap{std::move(v)}};
  return ListFunctionArg{ConstantOther{std::move(v)}};
}

void ListFunctionStep::display(std::string& out) const {
  out += list_function_name(function_);
  out += '(';
  if (const auto* l = std::get_if<ListFunctionArg::ConstantList>(&argument_.arg)) {
    value::write_value_json(out, Value::list(l->values));
  } else if (const auto* m = std::get_if<ListFunctionArg::ConstantMap>(&argument_.arg)) {
    value::write_value_json(out, m->map);
  } else if (const auto* o = std::get_if<ListFunctionArg::ConstantOther>(&argument_.arg)) {
    value::write_value_json(out, o->value);
  } else {
    write_child_traversal(out, std::get<ChildTraversal>(argument_.arg).steps);
  }
  out += ')';
}

std::optional<Error> ListFunctionStep::validate() const {
  const auto* other = std::get_if<ListFunctionArg::ConstantOther>(&argument_.arg);
  if (other == nullptr) return std::nullopt;
  // The incoming shape is not known yet, so merge names both shapes it could accept; map_one names
  // the exact one.
  return input_error(function_, "argument",
                     function_ == ListFunction::kMerge ? "list or map" : "list",
                     other->value.is_null() ? "null" : value::value_type_name(other->value));
}

// Constants have no child and give an empty vector. The pointer refers into argument_ and lasts no
// longer than the step's argument does.
std::vector<const ChildTraversal*> ListFunctionStep::child_traversals() const {
  if (const auto* c = std::get_if<ChildTraversal>(&argument_.arg)) return {c};
  return {};
}

std::vector<ChildTraversal*> ListFunctionStep::mutable_child_traversals() {
  if (auto* c = std::get_if<ChildTraversal>(&argument_.arg)) return {c};
  return {};
}

Result<Traverser> ListFunctionStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  const Shape mode = shape_of(g, t.value);
  // Merge takes either shape and the other functions a list, so a map sent to combine fails here
  // before any child is run.
  if (mode == Shape::kRefused || (mode == Shape::kMap && function_ != ListFunction::kMerge)) {
    return fail(input_error(function_, "incoming value",
                            function_ == ListFunction::kMerge ? "list or map" : "list",
                            value_kind_name(g, t.value)));
  }

  // The argument, in the incoming value's shape.
  ArgElements arg;
  graph::LocalEntries arg_entries;
  if (const auto* l = std::get_if<ListFunctionArg::ConstantList>(&argument_.arg)) {
    if (mode == Shape::kMap) return fail(input_error(function_, "argument", "map", "array"));
    arg.constant = l;
  } else if (const auto* m = std::get_if<ListFunctionArg::ConstantMap>(&argument_.arg)) {
    if (mode == Shape::kList) return fail(input_error(function_, "argument", "list", "map"));
    // The map is cloned because the step is const and needs its constant again for the next
    // traverser.
    KW_ASSIGN_OR_RETURN(graph::LocalCollection c,
                        graph::convert_value_for_step(g, TraverserValue::computed(value::clone_value(m->map))));
    if (graph::LocalEntries* e = c.as_entries()) arg_entries = std::move(*e);
  } else if (const auto* o = std::get_if<ListFunctionArg::ConstantOther>(&argument_.arg)) {
    return fail(input_error(function_, "argument", mode_name(mode),
                            value_kind_name(g, TraverserValue::computed(value::clone_value(o->value)))));
  } else {
    const ChildTraversal& child = std::get<ChildTraversal>(argument_.arg);
    // Runs on t while its value is still whole; the moves out of t.value come further down. A
    // child without a result is an error, not an empty list.
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, child, t));
    if (!first) {
      return fail(input_error(function_, "traversal argument", mode_name(mode),
                              "no result (the traversal yielded nothing)"));
    }
    // The child's result must match the incoming shape: a list merges with a list, a map with a
    // map.
    if (shape_of(g, first->value) != mode) {
      return fail(input_error(function_, "traversal argument", mode_name(mode),
                              value_kind_name(g, first->value)));
    }
    if (mode == Shape::kMap) {
      KW_ASSIGN_OR_RETURN(graph::LocalCollection c,
                          graph::convert_value_for_step(g, std::move(first->value)));
      if (graph::LocalEntries* e = c.as_entries()) arg_entries = std::move(*e);
    } else {
      KW_ASSIGN_OR_RETURN(arg.items, graph::collect_path_values(g, std::move(first->value)));
      if (is_set_function(function_)) {
        arg.keys.reserve(arg.items.size());
        arg.index.reserve(arg.items.size());
        for (const TraverserValue& v : arg.items) {
          KW_ASSIGN_OR_RETURN(DistinctKey k, distinct_key_of(g, v));
          // Copied into the index first, because the next line moves the key away.
          arg.index.insert(k);
          arg.keys.push_back(std::move(k));
        }
      }
    }
  }

  if (mode == Shape::kMap) {
    KW_ASSIGN_OR_RETURN(graph::LocalCollection c, graph::convert_value_for_step(g, std::move(t.value)));
    graph::LocalEntries in;
    if (graph::LocalEntries* e = c.as_entries()) in = std::move(*e);
    // Both sizes are read before the moves below empty the entries.
    value::TraverserValueMap merged(in.size() + arg_entries.size());
    graph::extend_object_map(merged, std::move(in));
    // Added second so that the argument's value replaces the incoming one on a shared key: {a: 1,
    // b: 2} merged with {b: 3} gives {a: 1, b: 3}. The result is an object even when a record came
    // in.
    graph::extend_object_map(merged, std::move(arg_entries));
    t.value = TraverserValue::object(std::move(merged));
    return t;
  }

  KW_ASSIGN_OR_RETURN(value::TraverserValueList in, graph::collect_path_values(g, std::move(t.value)));
  value::TraverserValueList out;
  switch (function_) {
    case ListFunction::kCombine: {
      KW_ASSIGN_OR_RETURN(value::TraverserValueList rest, arg.all());
      // Checked before out grows; a failure ends the step with an error, not a shortened list.
      KW_TRY(check_output_bytes(ctx, saturating_add(heap_of(in), heap_of(rest))));
      out = std::move(in);
      out.reserve(out.size() + rest.size());
      for (TraverserValue& v : rest) out.push_back(std::move(v));
      break;
    }
    case ListFunction::kProduct: {
      KW_ASSIGN_OR_RETURN(const value::TraverserValueList rest, arg.all());
      // Each pair is an array of two copies: |in| x |arg| of them.
      const std::uint64_t pairs = saturating_mul(in.size(), rest.size());
      // Three slots per pair: one in the outer list and two inside the pair. Each incoming element
      // is copied once per argument element and the reverse, so 2 incoming and 3 argument elements
      // give 6 pairs, 18 slots, 3 times the incoming heap and 2 times the argument's. An empty
      // side gives no pairs and an empty array.
      const std::uint64_t estimate = saturating_add(
          saturating_mul(pairs, 3 * sizeof(TraverserValue)),
          saturating_add(saturating_mul(rest.size(), heap_of(in)),
                         saturating_mul(in.size(), heap_of(rest))));
      KW_TRY(check_output_bytes(ctx, estimate));
      out.reserve(static_cast<std::size_t>(pairs));
      for (const TraverserValue& a : in) {
        for (const TraverserValue& b : rest) {
          value::TraverserValueList pair;
          pair.reserve(2);
          pair.push_back(a);
          pair.push_back(b);
          out.push_back(TraverserValue::array(std::move(pair)));
        }
      }
      break;
    }
    default: {
      // The four set functions. With [1, 1, 2] incoming and [2, 3, 3] as argument, difference
      // gives [1], intersect [2], disjunct [1, 3] and merge [1, 2, 3].
      const DistinctKeyIndex& membership = arg.membership();
      DistinctKeySet seen;
      seen.reserve(in.size());
      out.reserve(in.size());
      for (TraverserValue& x : in) {
        // The key is taken before x may be moved into out.
        KW_ASSIGN_OR_RETURN(DistinctKey key, distinct_key_of(g, x));
        const bool found = membership.contains(key);
        bool excluded = function_ == ListFunction::kIntersect ? !found
                        : function_ == ListFunction::kMerge   ? false
                                                              : found;
        // Inserts the key of an excluded element as well, so seen ends up with every incoming key.
        // The loop below depends on it: in the example disjunct excludes 2 here, and the 2 in seen
        // keeps the argument's 2 from being added.
        if (!seen.insert(std::move(key))) excluded = true;
        if (!excluded) out.push_back(std::move(x));
      }
      if (function_ == ListFunction::kDisjunct || function_ == ListFunction::kMerge) {
        for (std::size_t i = 0; i < arg.size(); ++i) {
          // Skips keys that came in with the traverser and repeats within the argument, so 3 is
          // added once, at its first position.
          if (!seen.insert(arg.key(i))) continue;
          KW_ASSIGN_OR_RETURN(TraverserValue v, arg.value(i));
          out.push_back(std::move(v));
        }
      }
      break;
    }
  }
  // A path or stored list also comes out as an array.
  t.value = TraverserValue::array(std::move(out));
  return t;
}

}  // namespace knotwarden::traversal::step
