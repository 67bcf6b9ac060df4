/*
 * Tests one named property of a traverser's value, HasStep against a fixed value and HasPStep
 * against a predicate. For a vertex or an edge the key's column is asked first and may settle the
 * test alone; otherwise the live record is read. Computed values and property references must hold
 * an object to search, records and object values are searched by key directly, and other kinds are
 * a cast error. A missing key drops the traverser. The record tests work on a record already at
 * hand, without the column or the liveness lookup.
 */
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/predicate/predicate_eval.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

// The object a has-step searches inside a property reference's value;
// a value of another type is the cast error naming its type.
Result<const value::PropertyMap*> object_of(const Value& v) {
  // The type is checked before the map is taken, so callers can search the result without a null
  // check. An object that lacks the key is no error here; the caller's find() reports that.
  if (!v.is_object()) return fail(not_an_object_error(v));
  return v.as_object();
}

// What the column of `key` says of an element's value: answered for a live
// element only (a stale one takes the record road, which drops or fails it).
template <typename Ref>
graph::ColumnReads::Read column_read(const TraversalContext& ctx, ElementKind kind, Ref ref, std::string_view key) {
  // Callers must look at answered before they use cell or number: an unanswered read says nothing
  // about the property, not even that it is missing.
  return ctx.columns.read(*ctx.graph, kind, graph::to_element_ref(ref), key);
}

// For these two cells the value can be taken from r.number. Any other cell leaves the caller to
// get at the value another way.
bool is_number(const graph::ColumnReads::Read& r) {
  return r.cell == graph::PropertyColumn::Cell::kInt || r.cell == graph::PropertyColumn::Cell::kFloat;
}

}  // namespace

// ---- HasStep ------------------------------------------------------------------

void HasStep::display(std::string& out) const {
  out += "has(";
  value::write_script_string(out, key_);
  out += ", ";
  value::write_value_json(out, value_);
  out += ')';
}

Result<bool> HasStep::test(TraversalContext& ctx, const Traverser& t) const {
  const TraverserValue& v = t.value;
  const auto equal = [this](const Value* found) {
    return found != nullptr && value::value_eq(*found, value_);
  };
  // A record or map entry is resolved to its plain value before comparing.
  const auto resolved_equal = [&](const TraverserValue* found) -> Result<bool> {
    if (found == nullptr) return false;
    // An entry that cannot be resolved ends the test with an error instead of dropping the
    // traverser.
    KW_ASSIGN_OR_RETURN(const Value plain, graph::resolve_plain_value(*ctx.graph, *found));
    return value::value_eq(plain, value_);
  };
  switch (v.kind()) {
    case TraverserKind::kVertex: {
      // The read leads three ways: an answered kNone drops at once, an answered number is compared
      // as read, and everything else goes on to the record.
      const graph::ColumnReads::Read c = column_read(ctx, ElementKind::kVertex, *v.as_vertex(), key_);
      if (c.answered && c.cell == graph::PropertyColumn::Cell::kNone) return false;
      // Wrapped as a Value so that value_eq judges it just as it would the stored property. It
      // does not convert between number types: a stored 2.0 does not pass has(key, 2).
      if (c.answered && is_number(c)) return value::value_eq(Value::number(c.number), value_);
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      return rec != nullptr && equal(vertex_property(*rec, key_));
    }
    case TraverserKind::kEdge: {
      const graph::ColumnReads::Read c = column_read(ctx, ElementKind::kEdge, *v.as_edge(), key_);
      if (c.answered && c.cell == graph::PropertyColumn::Cell::kNone) return false;
      if (c.answered && is_number(c)) return value::value_eq(Value::number(c.number), value_);
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      // A removed edge is an error here, whereas a removed vertex above is only dropped.
      if (rec == nullptr) return fail(stale_edge_error());
      // The comparison runs inside the callback, so no pointer to the property is kept after the
      // call returns.
      return ctx.graph->with_edge_property(*rec, key_, [&](const Value* found) { return equal(found); });
    }
    case TraverserKind::kComputed: {
      // A computed 5 fails with the cast error, while a computed empty object is just dropped for
      // lacking the key.
      KW_ASSIGN_OR_RETURN(const value::PropertyMap* obj, object_of(*v.computed_value()));
      return equal(obj->find(key_));
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      // Declared ahead of prop because the pointer returned may refer to a value placed here; it
      // has to live until the comparison is done.
      std::optional<Value> token;
      KW_ASSIGN_OR_RETURN(const Value* prop, referenced_value(ctx, v, token));
      KW_ASSIGN_OR_RETURN(const value::PropertyMap* obj, object_of(*prop));
      return equal(obj->find(key_));
    }
    case TraverserKind::kRecord:
      return resolved_equal(record_field(*v.as_record(), key_));
    case TraverserKind::kObject:
      return resolved_equal(object_member(*v.as_object(), key_));
    default:
      return fail(kind_cast_error(kHasAcceptedKinds, v));
  }
}

// Takes the record as live: there is no context here to check it against or to ask for a column.
Result<bool> HasStep::test_vertex_record(const graph::VertexRecord& rec) const {
  const Value* found = vertex_property(rec, key_);
  return found != nullptr && value::value_eq(*found, value_);
}

Result<bool> HasStep::test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const {
  return g.with_edge_property(rec, key_, [&](const Value* found) {
    return found != nullptr && value::value_eq(*found, value_);
  });
}

// Always yields a pair, since this step is one key with one value. The value is cloned, so the
// caller owns its copy and value_ stays in place for the tests.
std::optional<std::pair<value::ShortString, Value>> HasStep::filter_property_value() const {
  return std::pair<value::ShortString, Value>(value::ShortString(key_), value::clone_value(value_));
}

std::unique_ptr<FilterStep> HasStep::clone() const {
  return std::make_unique<HasStep>(key_, value::clone_value(value_));
}

// ---- HasPStep -----------------------------------------------------------------

void HasPStep::display(std::string& out) const {
  out += "has(";
  value::write_script_string(out, key_);
  out += ", ";
  value::write_predicate(out, predicate_);
  out += ')';
}

Result<bool> HasPStep::test(TraversalContext& ctx, const Traverser& t) const {
  const TraverserValue& v = t.value;
  const GraphPredicateContext pctx = predicate_context(ctx);
  const auto check = [&](const TraverserValue& found) {
    // The traverser's path goes along because string operands may name path labels.
    return value::test_predicate(predicate_, pctx, found, t.path, /*path_labels=*/true);
  };
  // A field inside an object value is tested as a plain copy, so that
  // compressed text reaches the predicate as its text.
  const auto check_field = [&](const Value* field) -> Result<bool> {
    if (field == nullptr) return false;
    return check(TraverserValue::computed(value::clone_plain_value(*field)));
  };
  switch (v.kind()) {
    // A number the key's column holds meets a number bound without the
    // general comparison; a predicate of another form sees the reference.
    case TraverserKind::kVertex: {
      const value::VertexRef r = *v.as_vertex();
      const graph::ColumnReads::Read c = column_read(ctx, ElementKind::kVertex, r, key_);
      if (c.answered && c.cell == graph::PropertyColumn::Cell::kNone) return false;
      // The shortcut needs both sides to be numbers: comparison_ for the bound and a number cell
      // for the property. If either is missing, check() below decides.
      if (c.answered && comparison_ && is_number(c)) return comparison_->test(c.number);
      // An answered read that gets this far has already shown that the vertex is live and has the
      // key, so the record is looked up only when the column gave no answer.
      if (!c.answered) {
        const graph::VertexRecord* rec = live_vertex(ctx, r);
        if (rec == nullptr || vertex_property(*rec, key_) == nullptr) return false;
      }
      return check(TraverserValue::vertex_property(value::ShortString(key_), r, false));
    }
    case TraverserKind::kEdge: {
      const value::EdgeRef r = *v.as_edge();
      const graph::ColumnReads::Read c = column_read(ctx, ElementKind::kEdge, r, key_);
      if (c.answered && c.cell == graph::PropertyColumn::Cell::kNone) return false;
      if (c.answered && comparison_ && is_number(c)) return comparison_->test(c.number);
      if (!c.answered) {
        const graph::EdgeRecord* rec = live_edge(ctx, r);
        // A stale edge fails the step, but a live edge without the key is dropped just below.
        // Swapping or merging the two checks would blur that difference.
        if (rec == nullptr) return fail(stale_edge_error());
        // Only presence matters at this point; the predicate gets a reference to the property, not
        // the value seen in the callback.
        if (!ctx.graph->with_edge_property(*rec, key_, [](const Value* found) { return found != nullptr; })) {
          return false;
        }
      }
      return check(TraverserValue::edge_property(value::ShortString(key_), r, false));
    }
    case TraverserKind::kComputed: {
      KW_ASSIGN_OR_RETURN(const value::PropertyMap* obj, object_of(*v.computed_value()));
      return check_field(obj->find(key_));
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      std::optional<Value> token;
      KW_ASSIGN_OR_RETURN(const Value* prop, referenced_value(ctx, v, token));
      KW_ASSIGN_OR_RETURN(const value::PropertyMap* obj, object_of(*prop));
      return check_field(obj->find(key_));
    }
    case TraverserKind::kRecord: {
      // Unlike HasStep, which resolves the entry to a plain value first, this hands the entry to
      // the predicate as it stands. The same holds for object members below.
      const TraverserValue* field = record_field(*v.as_record(), key_);
      return field != nullptr ? check(*field) : Result<bool>(false);
    }
    case TraverserKind::kObject: {
      const TraverserValue* member = object_member(*v.as_object(), key_);
      return member != nullptr ? check(*member) : Result<bool>(false);
    }
    default:
      return fail(kind_cast_error(kHasAcceptedKinds, v));
  }
}

// There is no traverser here, so test_found() judges the bare value and no path takes part.
Result<bool> HasPStep::test_vertex_record(const graph::VertexRecord& rec) const {
  return test_found(vertex_property(rec, key_));
}

Result<bool> HasPStep::test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const {
  return g.with_edge_property(rec, key_, [&](const Value* found) { return test_found(found); });
}

// Reduces a predicate to an operator and a number where that is possible: "greater than 5" becomes
// kGt with bound 5. A comparison with a text operand, or a predicate that is no comparison, gives
// none and is left to the general test.
std::optional<FilterStep::NumberComparison> HasPStep::comparison_of(const value::Predicate& p) {
  const value::PredicateKind k = p.kind();
  if (!value::is_comparison(k)) return std::nullopt;
  const value::Number* bound = p.operand().as_number();
  if (bound == nullptr) return std::nullopt;
  using Op = NumberComparison::Op;
  // A kind that passes is_comparison() but has no case below stays kGte, so a newly added
  // comparison kind needs its own case or it would be tested as "at least".
  Op op = Op::kGte;
  switch (k) {
    case value::PredicateKind::kEq: op = Op::kEq; break;
    case value::PredicateKind::kNeq: op = Op::kNeq; break;
    case value::PredicateKind::kLt: op = Op::kLt; break;
    case value::PredicateKind::kGt: op = Op::kGt; break;
    case value::PredicateKind::kLte: op = Op::kLte; break;
    default: break;
  }
  return NumberComparison{op, *bound};
}

Result<bool> HasPStep::test_found(const Value* found) const {
  if (found == nullptr) return false;
  // A number against a number bound, the common scan, without the general
  // comparison's views.
  if (comparison_) {
    // A value that is not a number is not rejected here; it falls through to the general test,
    // which decides how it meets a number bound.
    if (const value::Number* n = found->as_number()) return comparison_->test(*n);
  }
  return value::test_predicate_on_value(predicate_, *found);
}

// Must cover the labels that test() lets the predicate look up in t.path.
PathRequirement HasPStep::path_requirement() const { return mark_path_labels(predicate_); }

std::unique_ptr<FilterStep> HasPStep::clone() const {
  return std::make_unique<HasPStep>(key_, value::clone_predicate(predicate_));
}

}  // namespace knotwarden::traversal::step
