#include "knotwarden/traversal/step/filter_steps/has_value_step.hpp"

#include <array>
#include <optional>

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal::step {

using value::Value;
using value::ValueKind;

bool value_matches(const Value& wanted, const Value& stored) {
  if (stored.is_null() || stored.kind() == ValueKind::List) return false;
  if (const value::PropertyMap* m = stored.as_property_map()) {
    for (const auto& entry : *m) {
      if (value::value_eq(wanted, entry.value())) return true;
    }
    return false;
  }
  if (const value::ValueMap* m = stored.as_map()) {
    for (const auto& entry : *m) {
      if (value::value_eq(wanted, entry.value())) return true;
    }
    return false;
  }
  return value::value_eq(wanted, stored);
}

void HasValueStep::display(std::string& out) const {
  out += "has_value(";
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    if (i > 0) out += ", ";
    value::write_value_json(out, wanted_[i]);
  }
  out += ')';
}

bool HasValueStep::any_wanted(const Value& stored) const {
  for (const Value& w : wanted_) {
    if (value_matches(w, stored)) return true;
  }
  return false;
}

namespace {

// The kinds has_value takes, each candidate value given to `candidate`
// (Value -> Result<bool>): a computed value, a property (its current value,
// or a token's field) and a path property are tested themselves; a vertex or
// an edge through any of its property values; a record or an object through
// any member, the first error being the answer. A computed member of a
// record or an object goes to `member` instead, so that a built object tests
// its members as a stored object value does (a null member matches null). A
// list, whether stored or built, never matches. A removed vertex drops, a
// removed edge or a property that is gone fails, other kinds fail.
template <typename Candidate, typename Member>
Result<bool> has_value_member(TraversalContext& ctx, const value::TraverserValue& v,
                              const Candidate& candidate, const Member& member);

template <typename Candidate, typename Member>
Result<bool> has_value_walk(TraversalContext& ctx, const value::TraverserValue& v,
                            const Candidate& candidate, const Member& member) {
  static constexpr std::array<std::string_view, 5> kAccepted = {
      "computed", "vertexProperty", "edgeProperty", "vertex", "edge"};
  auto any_property = [&](const value::PropertyMap* props) -> Result<bool> {
    if (props == nullptr) return false;
    for (const auto& entry : *props) {
      KW_ASSIGN_OR_RETURN(const bool passes, candidate(entry.value()));
      if (passes) return true;
    }
    return false;
  };
  switch (v.kind()) {
    case value::TraverserKind::kComputed:
      return candidate(*v.computed_value());
    case value::TraverserKind::kVertexProperty:
    case value::TraverserKind::kEdgeProperty: {
      std::optional<Value> token;
      KW_ASSIGN_OR_RETURN(const Value* current, referenced_value(ctx, v, token));
      return candidate(*current);
    }
    case value::TraverserKind::kVertex: {
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      if (rec == nullptr) return false;
      return any_property(&rec->properties);
    }
    case value::TraverserKind::kEdge: {
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      if (rec == nullptr) return fail(stale_edge_error());
      const graph::EdgeProperties props = ctx.graph->edge_properties(*rec);
      return any_property(props.get());
    }
    case value::TraverserKind::kPathProperty:
      return candidate(v.as_path_property()->value);
    case value::TraverserKind::kRecord: {
      const value::Record& r = *v.as_record();
      for (const value::TraverserValue& m : r.values) {
        KW_ASSIGN_OR_RETURN(const bool passes, has_value_member(ctx, m, candidate, member));
        if (passes) return true;
      }
      return false;
    }
    case value::TraverserKind::kObject: {
      const value::TraverserValueMap& m = *v.as_object();
      for (std::size_t i = 0; i < m.size(); ++i) {
        KW_ASSIGN_OR_RETURN(const bool passes, has_value_member(ctx, m.entry_at(i).value, candidate, member));
        if (passes) return true;
      }
      return false;
    }
    case value::TraverserKind::kArray:
      return false;
    default:
      return fail(kind_cast_error(kAccepted, v));
  }
}

template <typename Candidate, typename Member>
Result<bool> has_value_member(TraversalContext& ctx, const value::TraverserValue& v,
                              const Candidate& candidate, const Member& member) {
  if (v.kind() == value::TraverserKind::kComputed) return member(*v.computed_value());
  return has_value_walk(ctx, v, candidate, member);
}

}  // namespace

Result<bool> HasValueStep::test(TraversalContext& ctx, const Traverser& t) const {
  // A member is compared as a whole, as the members of a stored object are.
  return has_value_walk(
      ctx, t.value, [this](const Value& stored) -> Result<bool> { return any_wanted(stored); },
      [this](const Value& stored) -> Result<bool> {
        for (const Value& w : wanted_) {
          if (value::value_eq(w, stored)) return true;
        }
        return false;
      });
}

// ---- HasValuePStep ----------------------------------------------------------------

void HasValuePStep::display(std::string& out) const {
  out += "has_value(";
  value::write_predicate(out, predicate_);
  out += ')';
}

// Members of objects and maps are searched in turn; values nest no deeper
// than the run's value-depth bound.
Result<bool> HasValuePStep::passes(TraversalContext& ctx, const Traverser& t,
                                   const Value& v) const {
  if (v.is_null() || v.kind() == ValueKind::List) return false;
  if (const value::PropertyMap* m = v.as_property_map()) {
    for (const auto& entry : *m) {
      KW_ASSIGN_OR_RETURN(const bool ok, passes(ctx, t, entry.value()));
      if (ok) return true;
    }
    return false;
  }
  if (const value::ValueMap* m = v.as_map()) {
    for (const auto& entry : *m) {
      KW_ASSIGN_OR_RETURN(const bool ok, passes(ctx, t, entry.value()));
      if (ok) return true;
    }
    return false;
  }
  return value::test_predicate(predicate_, predicate_context(ctx),
                               value::TraverserValue::computed(value::clone_plain_value(v)),
                               t.path, /*path_labels=*/true);
}

Result<bool> HasValuePStep::test(TraversalContext& ctx, const Traverser& t) const {
  auto test = [&](const Value& stored) { return passes(ctx, t, stored); };
  return has_value_walk(ctx, t.value, test, test);
}

PathRequirement HasValuePStep::path_requirement() const { return mark_path_labels(predicate_); }

}  // namespace knotwarden::traversal::step
