/*
 * Folds values into one sum, minimum, maximum or mean. A traverser value is first resolved to a
 * plain value, from the traverser itself, a property column or the graph; one that resolves to
 * nothing is skipped. The plain value then goes either into a NumericState, which starts as an
 * integer or float and turns to float for good once a float takes part, or into the held scalar of
 * ExtremeAccumulator. Errors are first made without an origin, and the refused operation is
 * repeated with one when the graph can supply it. finish() consumes the accumulator and gives none
 * when nothing was added.
 */
#include "knotwarden/traversal/step/shared/reduce_accumulator.hpp"

#include <cmath>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/property_column_reads.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::traversal::step {
namespace {

using error::ValueOpError;
using error::ValueOrigin;
using value::Number;
using value::TraverserKind;
using value::TraverserValue;
using value::Value;

constexpr std::string_view kResolvableKinds[] = {"computed", "vertexProperty", "edgeProperty"};
constexpr std::string_view kOrderedKinds = "number or string or boolean or uuid";

Error invalid_number(std::string_view word, const std::string& at) {
  return error::box_value_error(ValueOpError::InvalidNumber{
      "'" + std::string(word) + "' overflowed the signed 64-bit integer range at value " + at});
}

std::string number_text(Number n) {
  return value::value_to_json_text_lenient(Value::number(n));
}

// Where a value was read: the element (and the key when it is a property).
ValueOrigin element_origin(const graph::TraversalGraph& g, const TraverserValue& element,
                           std::string_view element_type, std::optional<std::string> key) {
  ValueOrigin o;
  o.element_type = element_type;
  // An id or label that cannot be read leaves its field unset; the origin is still built from what
  // is known.
  if (auto id = graph::id_of_traverser_value(g, element); id && *id) {
    o.element_id = std::string((*id)->view());
  }
  if (auto label = graph::label_of_traverser_value(g, element); label && *label) {
    o.element_label = std::string((*label)->view());
  }
  o.property = std::move(key);
  return o;
}

}  // namespace

std::optional<ValueOrigin> operand_origin(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const value::ComputedValue* c = v.as_computed()) {
    if (!c->has_origin()) return std::nullopt;
    return element_origin(g, TraverserValue::vertex(c->origin), "vertex", std::nullopt);
  }
  if (const auto* vp = v.as_vertex_property()) {
    return element_origin(g, TraverserValue::vertex(vp->vertex), "vertex",
                          std::string(vp->key.view()));
  }
  if (const auto* ep = v.as_edge_property()) {
    return element_origin(g, TraverserValue::edge(ep->edge), "edge", std::string(ep->key.view()));
  }
  return std::nullopt;
}

namespace {

// The plain value a computed value or a property stands for, read in place
// where it can be; `owned` keeps a value that had to be built (the tokens of
// id() and label()). Neither: a skip.
struct Resolved {
  // Borrowed from the traverser value or from the graph, so what it points into must outlive this
  // record.
  const Value* value = nullptr;
  std::optional<Value> owned;

  // The operand: an owned value is read where it lives now, since the
  // record moves out of the Result that made it.
  const Value* get() const { return owned ? &*owned : value; }
};

// The origin of a value names its element and key, which takes building a
// few texts: it is worked out only once the value is refused, by trying the
// refused add again with it (a refused add changes nothing).
template <typename Add>
auto with_origin_on_failure(const graph::TraversalGraph* g, const TraverserValue& v, Add&& add) {
  // The callable may run twice, so it must leave its captures usable and its state unchanged when
  // it fails. Without a graph or an origin the first error stands as it is.
  auto first = add(nullptr);
  if (first.has_value() || g == nullptr) return first;
  const std::optional<ValueOrigin> origin = operand_origin(*g, v);
  if (!origin) return first;
  return add(&*origin);
}

// A property of a live element from its key's column: true where the
// column answered (a number, or a missing key: a skip), into `r`.
bool resolve_from_column(const graph::TraversalGraph& g, graph::ColumnReads& columns, const TraverserValue& v,
                         Resolved& r) {
  const graph::ColumnReads::Read c = columns.read_reference(g, v);
  if (!c.answered) return false;
  switch (c.cell) {
    // Answered with both fields of the record left empty, which the callers read as a skip.
    case graph::PropertyColumn::Cell::kNone: return true;
    case graph::PropertyColumn::Cell::kInt:
    case graph::PropertyColumn::Cell::kFloat: r.owned = Value::number(c.number); return true;
    // The column knows the cell holds something other than a number but does not give it here, so
    // the caller goes on to the general read.
    case graph::PropertyColumn::Cell::kOther: break;
  }
  return false;
}

Result<Resolved> resolve_operand(const graph::TraversalGraph* g, const TraverserValue& v,
                                 graph::ColumnReads* columns) {
  Resolved r;
  if (const value::ComputedValue* c = v.as_computed()) {
    // No copy is made: the pointer leads into v, which has to stay alive while the record is used.
    r.value = &c->value;
    return r;
  }
  // Without a graph a property cannot be looked up, so it counts as a skip and not as an error.
  if (g == nullptr) return r;
  const auto* vp = v.as_vertex_property();
  const auto* ep = v.as_edge_property();
  // Tokens are told apart first because they are not looked up in a key's column; their value is
  // built and then owned by the record.
  const bool token = (vp != nullptr && vp->is_token()) || (ep != nullptr && ep->is_token());
  if (!token && columns != nullptr && resolve_from_column(*g, *columns, v, r)) return r;
  if (token) {
    Result<Value> read = vp != nullptr ? graph::vertex_property_value(*g, vp->key.view(),
                                                                      vp->vertex, vp->form)
                                       : graph::edge_property_value(*g, ep->key.view(), ep->edge,
                                                                    ep->form);
    if (!read) return r;  // a removed element is a skip
    r.owned = std::move(*read);
  } else if (const graph::EdgeRecord* rec = ep != nullptr ? g->edge(graph::to_element_ref(ep->edge)) : nullptr;
             rec != nullptr && g->edge_property_is_compact(*rec)) {
    // A compact number is copied: its address would have to be kept for
    // the rest of the run.
    g->with_edge_property(*rec, ep->key.view(), [&](const Value* found) {
      // The found value is copied inside the callback. A missing key leaves the record empty,
      // again a skip.
      if (found != nullptr) r.owned = *found;
    });
  } else {
    r.value = graph::element_property(*g, v);
    if (r.value == nullptr) return r;
  }
  return r;
}

bool is_property_kind(TraverserKind k) {
  return k == TraverserKind::kComputed || k == TraverserKind::kVertexProperty ||
         k == TraverserKind::kEdgeProperty;
}

// The kind name of the one-kind rule, or empty for a kind without order.
std::string_view scalar_kind_name(const Value& v) {
  // ExtremeAccumulator::add_value compares these names as text, "number" among them, so a changed
  // name must be changed there too.
  if (v.is_number()) return "number";
  if (v.is_text()) return "string";
  if (v.is_bool()) return "boolean";
  if (v.is_uuid()) return "uuid";
  return {};
}

Error incomparable(std::string_view word, std::string expected, const Value& v,
                   const ValueOrigin* origin) {
  return error::box_value_error(ValueOpError::IncomparableValues{
      word, std::move(expected), value::value_type_name(v),
      value::value_to_json_text_lenient(v),
      origin != nullptr ? error::Boxed<ValueOrigin>(*origin) : error::Boxed<ValueOrigin>()});
}

double float_pick(double a, double b, bool is_max) {
  // A NaN gives way to the other operand: NaN and 2.0 pick 2.0 for both min and max, and only two
  // NaNs give NaN. On a tie the first operand stays.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return is_max ? (b > a ? b : a) : (b < a ? b : a);
}

}  // namespace

std::string_view reducer_word(Reducer r) {
  switch (r) {
    case Reducer::kSum: return "sum";
    case Reducer::kMin: return "min";
    case Reducer::kMax: return "max";
    case Reducer::kMean: return "mean";
  }
  return "sum";
}

// Negative zero compares equal to 0.0 and is replaced by the positive literal; NaN compares
// unequal to everything and passes through.
double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }

std::optional<Value> NumericState::result() const {
  switch (kind) {
    case Kind::kEmpty: return std::nullopt;
    case Kind::kInt: return Value::integer(i);
    case Kind::kFloat: return Value::float64(positive_zero(f));
  }
  return std::nullopt;
}

Status add_to_numeric_accumulator(NumericState& state, Number n, Reducer op,
                                  std::string_view word) {
  using K = NumericState::Kind;
  // The first number is taken as it is, whatever the operation, and sets the kind. Starting from a
  // zero instead would give a wrong minimum for positive input.
  if (state.kind == K::kEmpty) {
    if (n.is_int()) {
      state.kind = K::kInt;
      state.i = n.int_value();
    } else {
      state.kind = K::kFloat;
      state.f = n.float_value();
    }
    return {};
  }
  if (state.kind == K::kInt && n.is_int()) {
    const std::int64_t b = n.int_value();
    switch (op) {
      case Reducer::kSum: {
        std::int64_t sum = 0;
        // The sum goes into a local, so on overflow state.i keeps its old value and the add can be
        // repeated. With state.i at INT64_MAX, adding 1 fails and adding -1 succeeds.
        if (__builtin_add_overflow(state.i, b, &sum)) {
          return fail(invalid_number(word, number_text(n)));
        }
        state.i = sum;
        return {};
      }
      case Reducer::kMin: state.i = b < state.i ? b : state.i; return {};
      case Reducer::kMax: state.i = b > state.i ? b : state.i; return {};
      // The state is left alone for a mean; ReduceAccumulator::add_number keeps its own total and
      // count.
      case Reducer::kMean: return {};
    }
    return {};
  }
  // At least one side is a float here. An integer state is widened before the kind changes:
  // integer 3 plus 0.5 gives float 3.5, and the maximum of integer 5 and 2.0 becomes 5.0. Later
  // integers are widened as well, so those beyond 2^53 may lose precision.
  const double a = state.kind == K::kInt ? static_cast<double>(state.i) : state.f;
  const double b = n.to_double();
  state.kind = K::kFloat;
  switch (op) {
    case Reducer::kSum: state.f = a + b; break;
    case Reducer::kMin: state.f = float_pick(a, b, false); break;
    case Reducer::kMax: state.f = float_pick(a, b, true); break;
    case Reducer::kMean: state.f = a; break;
  }
  return {};
}

Result<Number> scale_by_bulk(Number n, std::uint64_t bulk, std::string_view word) {
  if (bulk == 1) return n;
  if (n.is_float()) return Number::from_float(n.float_value() * static_cast<double>(bulk));
  std::int64_t product = 0;
  // The range test must come before the cast, since a bulk above INT64_MAX would not keep its
  // value as a signed integer. For 4 with bulk 3 the product is 12; a bulk beyond the range fails
  // even when the number is 0.
  if (bulk > static_cast<std::uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(n.int_value(), static_cast<std::int64_t>(bulk), &product)) {
    return fail(invalid_number(word, number_text(n)));
  }
  return Number::from_int(product);
}

Result<std::optional<Number>> numeric_operand(const Value& v, const ValueOrigin* origin) {
  if (v.is_null()) return std::optional<Number>();
  if (const Number* n = v.as_number()) return std::optional<Number>(*n);
  static constexpr std::string_view kNumber[] = {"number"};
  return fail(error::type_mismatch_error_with_context(
      kNumber, value::value_type_name(v), value::value_to_json_text_lenient(v),
      origin != nullptr ? std::optional<ValueOrigin>(*origin) : std::nullopt));
}

Result<std::optional<Number>> traverser_number(const graph::TraversalGraph* g,
                                               const TraverserValue& v, graph::ColumnReads* columns) {
  // Kinds that hold no plain value are refused before resolving, because resolve_operand() treats
  // whatever is not computed as a property.
  if (!is_property_kind(v.kind())) {
    return fail(error::type_mismatch_error_for_kind(kResolvableKinds, v.kind()));
  }
  KW_ASSIGN_OR_RETURN(const Resolved r, resolve_operand(g, v, columns));
  const Value* operand = r.get();
  if (operand == nullptr) return std::optional<Number>();
  // The operand may live inside r, which stays in scope for both tries.
  return with_origin_on_failure(g, v, [&](const ValueOrigin* origin) { return numeric_operand(*operand, origin); });
}

Status ExtremeAccumulator::add_value(const Value& v, const ValueOrigin* origin) {
  if (v.is_null()) return {};
  const std::string_view kind = scalar_kind_name(v);
  if (kind.empty()) return fail(incomparable(word(), std::string(kOrderedKinds), v, origin));
  if (kind == "number") {
    // At most one of held_ and numeric_ is ever filled. A number after a held string is refused
    // with "string" as the expected kind, and the check further down refuses the reverse.
    if (held_) return fail(incomparable(word(), std::string(scalar_kind_name(*held_)), v, origin));
    return add_to_numeric_accumulator(numeric_, *v.as_number(),
                                      is_max_ ? Reducer::kMax : Reducer::kMin, word());
  }
  if (!numeric_.empty()) return fail(incomparable(word(), "number", v, origin));
  if (!held_) {
    // Kept as a copy because v may be borrowed from a traverser or the graph and need not outlive
    // this call.
    held_ = value::clone_plain_value(v);
    return {};
  }
  const std::string_view held_kind = scalar_kind_name(*held_);
  if (held_kind != kind) return fail(incomparable(word(), std::string(held_kind), v, origin));
  const std::partial_ordering c = value::compare_values(v, *held_);
  // Only a strictly better value replaces the held one, so equal values cost no copy and the
  // earlier one stays. For max, "bee" replaces "ant", and a second "bee" changes nothing.
  if (is_max_ ? c == std::partial_ordering::greater : c == std::partial_ordering::less) {
    held_ = value::clone_plain_value(v);
  }
  return {};
}

Status ExtremeAccumulator::add_traverser_value(const graph::TraversalGraph* g,
                                               const TraverserValue& v, graph::ColumnReads* columns) {
  if (!is_property_kind(v.kind())) {
    return fail(error::box_value_error(ValueOpError::IncomparableValues{
        word(), std::string(kOrderedKinds), std::string(value::traverser_kind_name(v.kind())),
        std::nullopt, nullptr}));
  }
  KW_ASSIGN_OR_RETURN(const Resolved r, resolve_operand(g, v, columns));
  const Value* operand = r.get();
  if (operand == nullptr) return {};
  return with_origin_on_failure(g, v, [&](const ValueOrigin* origin) { return add_value(*operand, origin); });
}

std::optional<Value> ExtremeAccumulator::finish() && {
  // Testing held_ first is enough to choose, since a held scalar means the numeric state is empty.
  if (held_) return std::move(*held_);
  return numeric_.result();
}

Status ReduceAccumulator::add_number(Number n) {
  if (reducer_ == Reducer::kMean) {
    // The mean is summed in doubles from the start, so it has no integer overflow to report, and
    // integers beyond 2^53 may be rounded.
    total_ += n.to_double();
    ++count_;
    return {};
  }
  return add_to_numeric_accumulator(numeric_, n, Reducer::kSum, "sum");
}

Status ReduceAccumulator::add_value(const Value& v, const ValueOrigin* origin) {
  if (reducer_ == Reducer::kMin || reducer_ == Reducer::kMax) return extreme_.add_value(v, origin);
  KW_ASSIGN_OR_RETURN(std::optional<Number> n, numeric_operand(v, origin));
  // A null returns before add_number() and so does not raise the count: 2, null and 4 give a total
  // of 6 over 2, a mean of 3.0.
  if (!n) return {};
  return add_number(*n);
}

Status ReduceAccumulator::add_traverser_value(const graph::TraversalGraph* g,
                                              const TraverserValue& v) {
  if (reducer_ == Reducer::kMin || reducer_ == Reducer::kMax) {
    // No columns are passed, so properties are read through their element here and in the numeric
    // branch below.
    return extreme_.add_traverser_value(g, v);
  }
  KW_ASSIGN_OR_RETURN(std::optional<Number> n, traverser_number(g, v));
  if (!n) return {};
  return add_number(*n);
}

std::optional<Value> ReduceAccumulator::finish() && {
  switch (reducer_) {
    case Reducer::kSum: return numeric_.result();
    case Reducer::kMin:
    case Reducer::kMax: return std::move(extreme_).finish();
    case Reducer::kMean:
      // No counted number means no result; dividing would give NaN from 0.0 / 0.
      if (count_ == 0) return std::nullopt;
      return Value::float64(positive_zero(total_ / static_cast<double>(count_)));
  }
  return std::nullopt;
}

}  // namespace knotwarden::traversal::step
