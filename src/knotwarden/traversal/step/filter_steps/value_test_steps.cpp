/*
 * Decides which traversers stay by looking at their own value, or by chance. The predicate tests
 * share one evaluator that also receives the traverser's path, so each of them reports the labels
 * its predicate can name. The list test first finds where the elements are held, then walks them
 * until one settles the answer. The random test compares a probability with a number drawn from
 * the run's generator; for a large bulk it computes the kept share instead and leaves the
 * generator untouched.
 */
#include "knotwarden/traversal/step/filter_steps/value_test_steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

// The stored list behind a property reference whose owner is live, or
// nullptr (a stale owner, a missing key or another value is no list).
const value::ValueList* stored_list(const TraversalContext& ctx, const TraverserValue& v) {
  const Value* stored = nullptr;
  if (const value::VertexPropertyValue* p = v.as_vertex_property()) {
    if (const graph::VertexRecord* rec = live_vertex(ctx, p->vertex)) {
      stored = vertex_property(*rec, p->key.view());
    }
  } else if (const value::EdgePropertyValue* p = v.as_edge_property()) {
    if (const graph::EdgeRecord* rec = live_edge(ctx, p->edge)) {
      stored = edge_property(*ctx.graph, *rec, p->key.view());
    }
  }
  return stored != nullptr ? stored->as_list() : nullptr;
}

}  // namespace

// ---- is ----------------------------------------------------------------------

StepId IsStep::step_id() const {
  return predicate_.kind() == value::PredicateKind::kTypeOf ? StepId::kIsTypeOf : StepId::kIs;
}

void IsStep::display(std::string& out) const {
  out += "is(";
  value::write_predicate(out, predicate_);
  out += ')';
}

Result<bool> IsStep::test(TraversalContext& ctx, const Traverser& t) const {
  return value::test_predicate(predicate_, predicate_context(ctx), t.value, t.path,
                               /*path_labels=*/true);
}

// test() resolves labels on t.path, so the labels the predicate may name have to be reported here.
PathRequirement IsStep::path_requirement() const { return mark_path_labels(predicate_); }

// ---- all / any / none ----------------------------------------------------------

StepId ListTestStep::step_id() const {
  switch (quantifier_) {
    case Quantifier::kAll:
      return StepId::kAll;
    case Quantifier::kAny:
      return StepId::kAny;
    default:
      return StepId::kNoneOf;
  }
}

void ListTestStep::display(std::string& out) const {
  out += name();
  out += '(';
  value::write_predicate(out, predicate_);
  out += ')';
}

Result<bool> ListTestStep::test(TraversalContext& ctx, const Traverser& t) const {
  const GraphPredicateContext pctx = predicate_context(ctx);
  // all: the first false decides (false); any: the first true (true); none:
  // the first true (false). Without a decider: all and none keep, any drops.
  const bool decider = quantifier_ != Quantifier::kAll;
  // Example: any(gt(5)) over [3, 7, 9] has decider true and decided true. 3 gives false and the
  // walk goes on, 7 gives true and returns true, and 9 is never tested.
  const bool decided = quantifier_ == Quantifier::kAny;
  const auto element = [&](const TraverserValue& e) -> Result<std::optional<bool>> {
    KW_ASSIGN_OR_RETURN(const bool passes,
                        value::test_predicate(predicate_, pctx, e, t.path, /*path_labels=*/true));
    if (passes == decider) return std::optional<bool>(decided);
    // An empty optional means this element settled nothing and the walk continues.
    return std::optional<bool>();
  };
  const value::ValueList* plain = nullptr;
  if (const Value* c = t.value.computed_value()) {
    plain = c->as_list();
  } else if (t.value.kind() == TraverserKind::kVertexProperty ||
             t.value.kind() == TraverserKind::kEdgeProperty) {
    // A property reference holds no list itself, so the list is looked up in the graph at test
    // time.
    plain = stored_list(ctx, t.value);
  } else if (const value::TraverserValueList* items = t.value.as_array()) {
    for (const TraverserValue& e : *items) {
      KW_ASSIGN_OR_RETURN(const std::optional<bool> d, element(e));
      if (d) return *d;
    }
    // Also the answer for an empty list: all and none keep it, any drops it.
    return !decided;
  }
  // Not a list at all, which differs from an empty list: even all and none drop it.
  if (plain == nullptr) return false;
  for (const Value& item : *plain) {
    // A failed conversion or test ends the walk with that error, but elements behind the deciding
    // one are never looked at and cannot fail.
    KW_ASSIGN_OR_RETURN(const TraverserValue e, value::traverser_value_from_value_ref(item));
    KW_ASSIGN_OR_RETURN(const std::optional<bool> d, element(e));
    if (d) return *d;
  }
  return !decided;
}

PathRequirement ListTestStep::path_requirement() const { return mark_path_labels(predicate_); }

// ---- coin ------------------------------------------------------------------------

void CoinStep::display(std::string& out) const {
  // The shortest fixed text that reads back as the same float; whole
  // numbers without ".0".
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, probability_, std::chars_format::fixed);
  out += "coin(";
  // to_chars writes no terminating null, so r.ptr marks the end of the text.
  out.append(buf, r.ptr);
  out += ')';
}

// u = (w >> 8) * 2^-24, one of 2^24 evenly spaced values in [0, 1); NaN
// never passes.
bool CoinStep::draw(TraversalContext& ctx) const {
  // The shift leaves 24 bits, which a float holds exactly, so u is never rounded up to 1.
  const float u = static_cast<float>(ctx.rng().next_u32() >> 8) * 0x1p-24f;
  // Strictly greater: u can be 0, so probability 0 never passes, while probability 1 passes on
  // each draw.
  return probability_ > u;
}

Result<bool> CoinStep::test(TraversalContext& ctx, const Traverser&) const { return draw(ctx); }

Result<std::uint64_t> CoinStep::keep_count(TraversalContext& ctx, const Traverser& t) const {
  const std::uint64_t n = t.bulk;
  if (n < 100) {
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < n; ++i) kept += draw(ctx) ? 1 : 0;
    return kept;
  }
  // Example: a bulk of 150 at probability 0.25 gives 37.5, which rounds to 38 kept units.
  const double x = std::round(static_cast<double>(n) * static_cast<double>(probability_));
  // Written as a negation so that NaN also ends here; converting NaN to an integer would be
  // undefined.
  if (!(x > 0.0)) return 0;
  // 2^64 as a double: anything at or above it saturates.
  if (x >= 18446744073709551616.0) return n;
  // A double cannot hold each integer above 2^53 and may round n up, so the result is capped: no
  // more units are kept than came in.
  return std::min(static_cast<std::uint64_t>(x), n);
}

}  // namespace knotwarden::traversal::step
