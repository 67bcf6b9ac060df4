/*
 * Writes and removes properties on the vertex or edge that a traverser carries, then passes the
 * traverser on. The mutate methods share a pattern: find the element, settle keys and values,
 * check them, and only then request write access. Token properties differ, since they are settled
 * while the pipeline is built: the value goes into the creating step before them, or a step is
 * appended that fails when it runs. apply_merge_updates is the common writer for property(map) and
 * for the onMatch writes of the merge steps.
 */
#include "knotwarden/traversal/step/sideeffect_steps/property_steps.hpp"

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/shared/property_sink.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/mutation_support.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

using value::ShortString;
using value::TraverserValue;
using value::Value;

namespace {

constexpr std::string_view kPropertyElementKinds[] = {"vertex", "edge"};

// The element a write lands on: a vertex or an edge reference.
struct Element {
  bool is_edge = false;
  graph::ElementRef ref;
};

// The flag set here later selects between the vertex and edge calls of the graph. Any other kind
// of value is refused with the two accepted kinds named.
Result<Element> element_of(const TraverserValue& v) {
  if (const value::VertexRef* r = v.as_vertex()) return Element{false, graph::to_element_ref(*r)};
  if (const value::EdgeRef* r = v.as_edge()) return Element{true, graph::to_element_ref(*r)};
  return fail(error::type_mismatch_error_for_kind(kPropertyElementKinds, v.kind()));
}

Error cardinality_error(std::string_view step, Cardinality c, bool on_edge) {
  return error::make_error(
      error::TraverserError::UnsupportedCardinality{std::string(step), c, on_edge});
}

// Only single may be written, and only on vertices.
Status check_cardinality(std::string_view step, std::optional<Cardinality> c, bool on_edge) {
  // Without a cardinality both element kinds pass. On an edge even single is refused, so the edge
  // test must come before the test for single.
  if (!c) return {};
  if (on_edge) return fail(cardinality_error(step, *c, true));
  if (*c != Cardinality::kSingle) return fail(cardinality_error(step, *c, false));
  return {};
}

Status write_property(graph::TraversalGraph& g, const Element& el, ShortString key, Value v) {
  return el.is_edge ? g.set_edge_property(el.ref, std::move(key), std::move(v))
                    : g.set_vertex_property(el.ref, std::move(key), std::move(v));
}

void write_key(std::string& out, const PropertyKeyRef& key) {
  if (const ShortString* k = std::get_if<ShortString>(&key)) {
    append_json_string(out, *k);
  } else {
    out += value::json_path_script_text(*std::get<value::JsonPathRef>(key));
  }
}

void write_cardinality_prefix(std::string& out, std::optional<Cardinality> c) {
  if (!c) return;
  out += "Cardinality.";
  out += error::cardinality_text(*c);
  out += ", ";
}

}  // namespace

// ---- property(key, value) -------------------------------------------------------

PropertyStep::PropertyStep(const PropertyStep& other)
    : MutationStep(other), args_(other.args_.key) {
  // The children are held by unique pointers and the value needs clone_value, so the copy is made
  // by hand. Only the key is copied by the initialiser, and a field added to the arguments must be
  // copied here as well.
  if (other.args_.key_traversal) {
    args_.key_traversal = std::make_unique<ChildTraversal>(*other.args_.key_traversal);
  }
  if (other.args_.value) args_.value = value::clone_value(*other.args_.value);
  if (other.args_.value_traversal) {
    args_.value_traversal = std::make_unique<ChildTraversal>(*other.args_.value_traversal);
  }
  args_.cardinality = other.args_.cardinality;
}

void PropertyStep::display(std::string& out) const {
  out += "property(";
  write_cardinality_prefix(out, args_.cardinality);
  if (args_.key_traversal) {
    write_child_traversal(out, args_.key_traversal->steps);
  } else {
    write_key(out, args_.key);
  }
  out += ", ";
  // Either the traversal or the constant value must be present: without a traversal the constant
  // is read unchecked, here and in mutate.
  if (args_.value_traversal) {
    write_child_traversal(out, args_.value_traversal->steps);
  } else {
    value::write_value_script(out, *args_.value);
  }
  out += ")";
}

std::vector<const ChildTraversal*> PropertyStep::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  // Key first, then value, the same order in which mutate runs them.
  if (args_.key_traversal) out.push_back(args_.key_traversal.get());
  if (args_.value_traversal) out.push_back(args_.value_traversal.get());
  return out;
}

std::vector<ChildTraversal*> PropertyStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  if (args_.key_traversal) out.push_back(args_.key_traversal.get());
  if (args_.value_traversal) out.push_back(args_.value_traversal.get());
  return out;
}

std::optional<std::pair<const ShortString*, const Value*>> PropertyStep::simple_property() const {
  const ShortString* key = std::get_if<ShortString>(&args_.key);
  // The key traversal is tested separately because the constant key field exists even when a
  // traversal replaces it. A key that is a path, a cardinality or a computed value also gives
  // nothing. The returned pointers refer into the step and last no longer than it does.
  if (args_.key_traversal || key == nullptr || args_.cardinality || !args_.value) {
    return std::nullopt;
  }
  return std::pair{key, &*args_.value};
}

Result<TraverserBatch> PropertyStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  if (input.empty()) return input;
  const Traverser& t = input.front();
  KW_ASSIGN_OR_RETURN(const Element el, element_of(t.value));
  // Refused before either child traversal runs, so an edge never gets as far as computing a key or
  // value in this case.
  if (el.is_edge && args_.cardinality) {
    return fail(cardinality_error("property", *args_.cardinality, true));
  }

  PropertyKeyRef key = args_.key;
  if (args_.key_traversal) {
    KW_ASSIGN_OR_RETURN(ShortString k, label_from_child(ctx, *args_.key_traversal, t));
    key = std::move(k);
  }

  Value v;
  if (args_.value_traversal) {
    // Only the first result is written, so the child stops there.
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> first,
                        child_first_result(ctx, *args_.value_traversal, t));
    // A value traversal without results means no write, and the element passes unchanged. The key
    // traversal has already run by then, so its failure is still reported.
    if (!first) return input;
    KW_ASSIGN_OR_RETURN(v, graph::resolve_plain_value(*ctx.graph, first->value));
  } else {
    v = value::clone_value(*args_.value);
  }

  const value::JsonPathRef* path = std::get_if<value::JsonPathRef>(&key);
  // A cardinality applies to a whole property, not to a place inside its value, so it cannot be
  // combined with a path.
  if (args_.cardinality && path != nullptr) {
    return fail(error::box_graph_error(error::GraphError::InvalidPropertyPath{
        value::fmt_json_path(**path), error::JsonPathError::CardinalityWithPath{}}));
  }
  // Edges with a cardinality were turned away above, so only the vertex rule is left to check.
  KW_TRY(check_cardinality("property", args_.cardinality, false));

  const std::uint64_t limit = ctx.options.max_value_depth;
  // The steps of a path after the first use up depth too. With a limit of 10 and a path of three
  // segments, `below` is 2 and the value is checked against 8.
  const std::uint64_t below = path != nullptr ? (*path)->size() - 1 : 0;
  // The first test keeps the unsigned subtraction from wrapping: with a limit of 1 and `below` at
  // 2, the difference would become a huge allowance.
  if (limit < below || value::value_depth_exceeds(v, limit - below)) {
    return fail(value_depth_limit_error(limit));
  }

  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  // `path` points into `key`, so the key may be moved only in the other branch. There a null path
  // proves that it holds a plain string.
  if (path != nullptr) {
    KW_TRY(el.is_edge ? g->set_edge_property_path(el.ref, **path, std::move(v))
                      : g->set_vertex_property_path(el.ref, **path, std::move(v)));
  } else {
    KW_TRY(write_property(*g, el, std::get<ShortString>(std::move(key)), std::move(v)));
  }
  return input;
}

// ---- token properties ---------------------------------------------------------------

namespace {

// The id or label a token value gives: a non-empty string, or for T.id an
// integer as its decimal text.
std::optional<ShortString> token_value(bool is_label, const Value& v) {
  // An empty string is no use for either token. For T.id the integer 7 gives "7" while 7.5 gives
  // nothing, and for T.label any number gives nothing.
  if (const ShortString* s = v.as_string(); s != nullptr && !s->empty()) return *s;
  if (!is_label) {
    if (const value::Number* n = v.as_number(); n != nullptr && n->is_int()) {
      return ShortString(std::to_string(n->int_value()));
    }
  }
  return std::nullopt;
}

PropertySink* creating_step_before(Pipeline& pipeline) {
  for (std::size_t i = pipeline.size(); i-- > 0;) {
    PipelineEntry& e = pipeline[i];
    const StepFamily f = e.family();
    if (f == StepFamily::kAs || f == StepFamily::kModulator) continue;
    if (f != StepFamily::kMutation) return nullptr;
    // Earlier property steps are passed over, so the token still reaches the creating step in
    // add_v().property("a", 1).property(T.id, "x"). Any other writing step ends the walk and
    // answers for itself.
    if (e.id() == StepId::kProperty) continue;
    return e.as<MutationStep>()->property_sink();
  }
  return nullptr;
}

}  // namespace

void compile_token_property(Pipeline& pipeline, bool is_label, Value v) {
  // The text is written first because the value may be moved away below, and the appended step
  // needs it for display.
  std::string text = is_label ? "property(T.label, " : "property(T.id, ";
  value::write_value_script(text, v);
  text += ")";
  std::optional<Value> rejected;
  // A good token that finds its creating step is absorbed there and adds no step. If there is no
  // such step, or it does not take the label, `rejected` stays empty, which is how the appended
  // step knows that the position is at fault and not the value.
  if (std::optional<ShortString> token = token_value(is_label, v)) {
    if (PropertySink* sink = creating_step_before(pipeline)) {
      if (!is_label) {
        sink->set_id(std::move(*token));
        return;
      }
      if (sink->set_label(std::move(*token))) return;
    }
  } else {
    // Kept so that the failing step can name the type it was given.
    rejected = std::move(v);
  }
  pipeline.push_back(PipelineEntry::make<MutationStep>(
      StepId::kProperty,
      std::make_unique<TokenPropertyStep>(is_label, std::move(rejected), std::move(text))));
}

Result<TraverserBatch> TokenPropertyStep::mutate(TraversalContext&, TraverserBatch) const {
  // Every path ends in an error, whatever the input. An empty `rejected_` blames the place of the
  // token, a filled one the type of its value.
  const std::string_view token = is_label_ ? "T.label" : "T.id";
  if (!rejected_) {
    return fail(error::make_error(error::TraverserError::TokenPropertyOutsideAdd{std::string(token)}));
  }
  const std::optional<value::PropertyType> type = value::property_type_of(*rejected_);
  std::string actual = type ? value::fmt_property_type(*type) : "unknown";
  if (is_label_) return fail(error::type_mismatch_error({"non-empty string"}, std::move(actual)));
  return fail(error::type_mismatch_error({"string", "integer"}, std::move(actual)));
}

// ---- property(map) --------------------------------------------------------------------

std::optional<std::string> check_property_keys(const std::vector<PropertyEntry>& entries) {
  // Gives the message for the first key that is refused, or nothing when all are acceptable. The
  // prefix has to include the dot, so "T.id" is refused and "Title" passes.
  for (const PropertyEntry& e : entries) {
    const std::string_view k = e.key;
    if (k.starts_with("T.") || k.starts_with("Direction.")) {
      return "map key " + quote_json_string(k) +
             " is reserved for a token and cannot be written by property(map); use "
             "property(T.id, v) / property(T.label, v) right after add_v() instead";
    }
    if (k.starts_with("~")) return "Property key can not be a hidden key: " + std::string(k);
  }
  return std::nullopt;
}

Status apply_merge_updates(TraversalContext& ctx, const TraverserValue& element,
                           const std::vector<PropertyEntry>& entries,
                           std::optional<Cardinality> default_cardinality, std::string_view step) {
  KW_ASSIGN_OR_RETURN(const Element el, element_of(element));
  // All cardinalities are checked before the first write, so a bad last entry does not leave the
  // earlier ones written. An entry's own cardinality takes precedence over the default.
  for (const PropertyEntry& e : entries) {
    KW_TRY(check_cardinality(step, e.cardinality ? e.cardinality : default_cardinality, el.is_edge));
  }
  // Returning here means that an empty map never asks for write access, though its element has
  // still been checked.
  if (entries.empty()) return {};
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  for (const PropertyEntry& e : entries) {
    KW_TRY(write_property(*g, el, e.key, value::clone_value(e.value)));
  }
  return {};
}

void PropertyMapStep::display(std::string& out) const {
  out += "property(";
  write_cardinality_prefix(out, cardinality_);
  value::PropertyMap shown;
  for (const PropertyEntry& e : entries_) shown.insert(e.key, value::clone_value(e.value));
  out += "#{";
  std::size_t n = 0;
  for (const value::PropertyMap::Entry& e : shown) {
    // Long maps are cut at the limit, while the closing call below gets the full size, so it knows
    // of entries that were not printed.
    if (n == value::kScriptCollectionItems) break;
    if (n > 0) out += ", ";
    value::write_map_key_script(out, e.key());
    out += ": ";
    value::write_value_script(out, e.value());
    ++n;
  }
  value::close_script_collection(out, '}', shown.size());
  out += ")";
}

Result<TraverserBatch> PropertyMapStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  if (input.empty()) return input;
  // The stored refusal is raised only when a traverser arrives; an empty batch has already passed.
  if (refusal_) {
    return fail(error::make_error(error::TraverserError::QueryExecution{"property(map)", *refusal_}));
  }
  KW_TRY(apply_merge_updates(ctx, input.front().value, entries_, cardinality_, "property"));
  return input;
}

// ---- remove_property ------------------------------------------------------------------

void RemovePropertyStep::display(std::string& out) const {
  out += "remove_property(";
  // No key list means that every property is removed, and it prints as empty parentheses. A single
  // key is shown bare, any other number in brackets.
  if (keys_) {
    const bool one = keys_->size() == 1;
    if (!one) out += "[";
    bool first = true;
    for (const PropertyKeyRef& k : *keys_) {
      if (!first) out += ", ";
      first = false;
      write_key(out, k);
    }
    if (!one) out += "]";
  }
  out += ")";
}

namespace {

// An edge's are shown through `edge_props`, which must outlive the answer.
const value::PropertyMap* properties_of(const graph::TraversalGraph& g, const Element& el,
                                        graph::EdgeProperties& edge_props) {
  // A vertex's properties are read in place from its record, but an edge's are filled into the
  // caller's object first. Both give null if the element has no record.
  if (el.is_edge) {
    const graph::EdgeRecord* e = g.edge(el.ref);
    if (e == nullptr) return nullptr;
    g.edge_properties_into(*e, edge_props);
    return edge_props.get();
  }
  const graph::VertexRecord* v = g.vertex(el.ref);
  return v != nullptr ? &v->properties : nullptr;
}

// What a removal would change, for the read access that refuses every change
// but lets a removal that changes nothing pass.
bool removal_changes(const value::PropertyMap* props, const PropertyKeyRef& key) {
  // Removing a whole property counts as a change even if the element lacks it, and so does a path
  // of one segment. A longer path counts only if it leads to a value: a path to "b" inside "a"
  // changes nothing when "a" is an empty object.
  if (std::holds_alternative<ShortString>(key)) return true;
  const value::JsonPath& path = *std::get<value::JsonPathRef>(key);
  if (path.size() == 1) return true;
  return props != nullptr && value::property_map_get(*props, path.segments()) != nullptr;
}

}  // namespace

Result<TraverserBatch> RemovePropertyStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  if (input.empty()) return input;
  KW_ASSIGN_OR_RETURN(const Element el, element_of(input.front().value));
  const graph::TraversalGraph& read = *ctx.graph;
  // Nothing is removed in this branch. If something would change, graph_mut() is called for the
  // refusal it returns; otherwise the traverser passes as if the removal had been done.
  if (ctx.access() != GraphAccess::kWrite) {
    graph::EdgeProperties edge_props;
    const value::PropertyMap* props = properties_of(read, el, edge_props);
    bool changes = false;
    if (!keys_) {
      changes = props != nullptr && !props->empty();
    } else {
      for (const PropertyKeyRef& k : *keys_) changes = changes || removal_changes(props, k);
    }
    if (changes) KW_TRY(ctx.graph_mut());
    return input;
  }
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  if (!keys_) {
    // The keys are copied out first because removing a property changes the map being walked. The
    // inner block also lets go of the edge's properties before the first removal.
    std::vector<ShortString> present;
    {
      graph::EdgeProperties edge_props;
      if (const value::PropertyMap* props = properties_of(*g, el, edge_props)) {
        for (const value::PropertyMap::Entry& e : *props) present.push_back(e.key());
      }
    }
    for (const ShortString& k : present) {
      KW_TRY(el.is_edge ? g->remove_edge_property(el.ref, k) : g->remove_vertex_property(el.ref, k));
    }
    return input;
  }
  // Keys are removed in the order given, and the first failure ends the step. A plain key drops
  // the whole property, a path only what it points to.
  for (const PropertyKeyRef& k : *keys_) {
    if (const ShortString* name = std::get_if<ShortString>(&k)) {
      KW_TRY(el.is_edge ? g->remove_edge_property(el.ref, *name)
                        : g->remove_vertex_property(el.ref, *name));
    } else {
      const value::JsonPath& path = *std::get<value::JsonPathRef>(k);
      KW_TRY(el.is_edge ? g->remove_edge_property_path(el.ref, path)
                        : g->remove_vertex_property_path(el.ref, path));
    }
  }
  return input;
}

}  // namespace knotwarden::traversal::step
