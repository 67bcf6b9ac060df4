/*
 * Lets predicates test a traverser's current value by reading it as a scalar, a text or a type.
 * TraverserSubject switches on the value's kind and reads element properties through the
 * PredicateContext, with small helpers turning a missing field or a failed read into the right
 * result. traverser_values_equal compares two traverser values and also serves eq_by_path_label.
 * The free functions at the end wrap a value in a short-lived subject and pass it on.
 */
#include "knotwarden/value/predicate/traverser_predicate.hpp"

#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::value {
namespace {

// An element property, read through the graph: as a token (the value of
// id() or label()) "id" and "label" name the
// element's own fields, any other key a stored property.
template <typename Ref>
struct PropertyRead {
  const ShortString& key;
  Ref ref;
};

// The view borrows the id text instead of copying it, so it must not outlive that text. A failed
// read is passed on as an error, not treated as a missing value.
Result<ScalarView> view_of_id(Result<std::string_view> id) {
  if (!id) return fail(std::move(id).error());
  return ScalarView::text(TextView::borrowed(*id));
}

// An element without a label gives none, whereas view_of_property gives null for a missing
// property; the two must not be merged.
ScalarView view_of_label(std::optional<std::string_view> label) {
  return label ? ScalarView::text(TextView::borrowed(*label)) : ScalarView::none();
}

Result<ScalarView> view_of_property(const Value* v) {
  return v != nullptr ? scalar_view_of_value(*v) : ScalarView::null();
}

Result<std::optional<TextView>> text_of_id(Result<std::string_view> id) {
  if (!id) return fail(std::move(id).error());
  return std::optional<TextView>(TextView::borrowed(*id));
}

std::optional<TextView> text_of_label(std::optional<std::string_view> label) {
  if (!label) return std::nullopt;
  return TextView::borrowed(*label);
}

// A missing property has no text at all, so it yields an empty optional and not an error.
Result<std::optional<TextView>> text_of_property(const Value* v) {
  if (v == nullptr) return std::optional<TextView>();
  return text_of_computed_value(*v);
}

// A value for which property_type_of finds no type matches nothing.
bool type_of_plain(const GType& type, const Value& v) {
  const std::optional<PropertyType> t = property_type_of(v);
  return t.has_value() && gtype_matches(type, *t);
}

// A missing property is typed as Null, in step with view_of_property, which reads it as null.
bool type_of_property(const GType& type, const Value* v) {
  if (v == nullptr) return gtype_matches(type, PropertyType::scalar(PropertyTypeKind::Null));
  return type_of_plain(type, *v);
}

const PropertyType kStringType = PropertyType::scalar(PropertyTypeKind::String);

}  // namespace

// The key names the element's own field only when the property is a token. A plain read of a
// stored property called "id" therefore goes to vertex_property or edge_property, as does a token
// with any other key. Kinds outside the four handled here, such as a vertex or a path, have no
// scalar view.
Result<ScalarView> TraverserSubject::scalar_view() const {
  switch (value_.kind()) {
    case TraverserKind::kComputed:
      return scalar_view_of_value(*value_.computed_value());
    case TraverserKind::kVertexProperty: {
      const VertexPropertyValue& p = *value_.as_vertex_property();
      if (p.is_token() && p.key == "id") return view_of_id(ctx_.vertex_id_text(p.vertex));
      if (p.is_token() && p.key == "label") return view_of_label(ctx_.vertex_label(p.vertex));
      return view_of_property(ctx_.vertex_property(p.vertex, p.key.view()));
    }
    case TraverserKind::kEdgeProperty: {
      const EdgePropertyValue& p = *value_.as_edge_property();
      if (p.is_token() && p.key == "id") return view_of_id(ctx_.edge_id_text(p.edge));
      if (p.is_token() && p.key == "label") return view_of_label(ctx_.edge_label(p.edge));
      return view_of_property(ctx_.edge_property(p.edge, p.key.view()));
    }
    case TraverserKind::kPathProperty:
      return scalar_view_of_value(value_.as_path_property()->value);
    default:
      return ScalarView::none();
  }
}

// Picks its source by the same rules as scalar_view; a change to the token handling in one has to
// be made in the other and in matches_type, or the tests would disagree about the same value.
Result<std::optional<TextView>> TraverserSubject::text() const {
  switch (value_.kind()) {
    case TraverserKind::kComputed:
      return text_of_computed_value(*value_.computed_value());
    case TraverserKind::kVertexProperty: {
      const VertexPropertyValue& p = *value_.as_vertex_property();
      if (p.is_token() && p.key == "id") return text_of_id(ctx_.vertex_id_text(p.vertex));
      if (p.is_token() && p.key == "label") return text_of_label(ctx_.vertex_label(p.vertex));
      return text_of_property(ctx_.vertex_property(p.vertex, p.key.view()));
    }
    case TraverserKind::kEdgeProperty: {
      const EdgePropertyValue& p = *value_.as_edge_property();
      if (p.is_token() && p.key == "id") return text_of_id(ctx_.edge_id_text(p.edge));
      if (p.is_token() && p.key == "label") return text_of_label(ctx_.edge_label(p.edge));
      return text_of_property(ctx_.edge_property(p.edge, p.key.view()));
    }
    case TraverserKind::kPathProperty:
      return text_of_computed_value(value_.as_path_property()->value);
    default:
      return std::optional<TextView>();
  }
}

// The kinds answered with false are exactly those for which scalar_view and text have a case of
// their own; a new scalar kind has to be added in all three.
bool TraverserSubject::is_structured() const {
  switch (value_.kind()) {
    case TraverserKind::kComputed:
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty:
    case TraverserKind::kPathProperty:
      return false;
    default:
      return true;
  }
}

Result<bool> TraverserSubject::matches_type(const GType& type) const {
  // Element types are settled by the traverser's kind alone, without reading the graph. Past this
  // block, a vertex, edge, path or graph reaches the default case and matches no type.
  if (const GType::Element* e = type.as_element()) {
    switch (*e) {
      case GType::Element::kVertex: return value_.kind() == TraverserKind::kVertex;
      case GType::Element::kEdge: return value_.kind() == TraverserKind::kEdge;
      case GType::Element::kPath: return value_.kind() == TraverserKind::kPath;
      case GType::Element::kGraph: return value_.kind() == TraverserKind::kGraph;
    }
    return false;
  }
  switch (value_.kind()) {
    case TraverserKind::kComputed:
      return type_of_plain(type, *value_.computed_value());
    case TraverserKind::kVertexProperty: {
      const VertexPropertyValue& p = *value_.as_vertex_property();
      // An id or label token counts as a string without being read, so it matches a string type
      // even on a vertex whose label is missing.
      if (p.is_token() && (p.key == "id" || p.key == "label")) return gtype_matches(type, kStringType);
      return type_of_property(type, ctx_.vertex_property(p.vertex, p.key.view()));
    }
    case TraverserKind::kEdgeProperty: {
      const EdgePropertyValue& p = *value_.as_edge_property();
      if (p.is_token() && (p.key == "id" || p.key == "label")) return gtype_matches(type, kStringType);
      return type_of_property(type, ctx_.edge_property(p.edge, p.key.view()));
    }
    case TraverserKind::kPathProperty:
      return type_of_plain(type, value_.as_path_property()->value);
    case TraverserKind::kRecord:
    case TraverserKind::kObject:
    case TraverserKind::kArray: {
      const bool is_array = value_.kind() == TraverserKind::kArray;
      const GType::Shape* shape = type.as_shape();
      if (shape != nullptr)
        return *shape == (is_array ? GType::Shape::kList : GType::Shape::kMap);
      const PropertyType* t = type.property_type();
      // Rejecting the wrong container first avoids resolving the value for nothing: a record
      // tested against an array type stops here. Resolving can fail, and that error is returned.
      if (t == nullptr ||
          t->kind != (is_array ? PropertyTypeKind::Array : PropertyTypeKind::Object))
        return false;
      KW_ASSIGN_OR_RETURN(const std::optional<Value> plain, ctx_.resolve_plain_value(value_));
      return plain.has_value() && type_of_plain(type, *plain);
    }
    default:
      return false;
  }
}

namespace {

// Element properties qualify only when as_value() says so; otherwise traverser_values_equal
// compares them as traverser values, not by content.
bool stands_for_plain_value(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kComputed:
    case TraverserKind::kPathProperty:
      return true;
    case TraverserKind::kVertexProperty:
      return v.as_vertex_property()->as_value();
    case TraverserKind::kEdgeProperty:
      return v.as_edge_property()->as_value();
    default:
      return false;
  }
}

}  // namespace

Result<bool> traverser_values_equal(const PredicateContext& ctx, const TraverserValue& a,
                                    const TraverserValue& b) {
  if (!stands_for_plain_value(a) || !stands_for_plain_value(b)) return traverser_value_eq(a, b);
  const Value* plain_a = a.computed_value();
  const Value* plain_b = b.computed_value();
  // Two computed values already hold their content, so they are compared without asking the
  // context to resolve either one.
  if (plain_a != nullptr && plain_b != nullptr) return value_eq(*plain_a, *plain_b);
  KW_ASSIGN_OR_RETURN(const std::optional<Value> resolved_a, ctx.resolve_plain_value(a));
  KW_ASSIGN_OR_RETURN(const std::optional<Value> resolved_b, ctx.resolve_plain_value(b));
  // A value whose element is gone equals nothing.
  if (!resolved_a || !resolved_b) return false;
  return value_eq(*resolved_a, *resolved_b);
}

// The path is asked first and the vertex id second. If the path binds "a" to some value, that
// comparison is the answer, even for a vertex whose id is "a". The id is tried when there is no
// path or the label is not on it. An empty optional means that neither reading applies, which
// differs from a comparison that came out false.
Result<std::optional<bool>> TraverserSubject::eq_by_path_label(std::string_view label) const {
  if (path_ != kNoPath) {
    if (const std::optional<TraverserValue> named = ctx_.path_label_value(path_, label)) {
      KW_ASSIGN_OR_RETURN(const bool equal, traverser_values_equal(ctx_, *named, value_));
      return std::optional<bool>(equal);
    }
  }
  if (const VertexRef* v = value_.as_vertex()) {
    KW_ASSIGN_OR_RETURN(const std::string_view id, ctx_.vertex_id_text(*v));
    return std::optional<bool>(id == label);
  }
  return std::optional<bool>();
}

Result<OperandOrder> compare_with_operand(const PredicateContext& ctx, const TraverserValue& value,
                                          const PredicateOperand& operand) {
  // No path is given to this subject, since ordering against a literal operand does not involve
  // path labels.
  return compare_subject_with_operand(TraverserSubject(ctx, value), operand);
}

Result<std::optional<TextView>> traverser_value_text(const PredicateContext& ctx,
                                                     const TraverserValue& value) {
  return TraverserSubject(ctx, value).text();
}

Result<bool> test_predicate(const Predicate& predicate, const PredicateContext& ctx,
                            const TraverserValue& value, PathRef path, bool path_labels) {
  // The path travels inside the subject, where eq_by_path_label looks labels up, while path_labels
  // goes to the general test unchanged.
  return test_predicate(predicate, TraverserSubject(ctx, value, path), path_labels);
}

}  // namespace knotwarden::value
