/*
 * Carries out the steps that add vertices and edges: each mutate() works out labels and ends from
 * the first traverser of its batch, writes to the graph and returns traversers holding the new
 * elements. These are built by created_traverser, which keeps the path, bulk and sack of that
 * first traverser. An empty batch is handled as a start step, with children run on a placeholder
 * traverser. For an edge, the modulators fill from_ and to_ beforehand; mutate() resolves each to
 * a list of vertices and adds one edge per pair, taking an end that was not given from the
 * incoming traverser.
 */
#include "knotwarden/traversal/step/sideeffect_steps/creating_steps.hpp"

#include <algorithm>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/mutation_support.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

using value::ShortString;
using value::TraverserValue;
using value::Value;

namespace {

constexpr std::string_view kEndpointExpected[] = {"vertex", "vertex id"};
constexpr std::string_view kIncomingExpected[] = {"vertex", "vertexProperty (linked)",
                                                  "computed (linked)"};

Error endpoint_cast(std::string actual) {
  return error::type_mismatch_error(kEndpointExpected, std::move(actual));
}

// ", properties: [...]" (the separator only after something); past 16 keys
// the cut and the count go inside the brackets, as for the labels.
void write_property_keys(std::string& out, const value::PropertyMap& props, bool after_label) {
  if (props.empty()) return;
  if (after_label) out += ", ";
  out += "properties: [";
  std::size_t shown = 0;
  for (const value::PropertyMap::Entry& e : props) {
    if (shown == value::kScriptCollectionItems) break;
    if (shown > 0) out += ", ";
    append_json_string(out, e.key());
    ++shown;
  }
  value::write_list_cut(out, props.size());
  out += ']';
}

void write_id_suffix(std::string& out, const CreatedElementSpec& spec) {
  // The id is shown after the closing bracket, apart from the other properties, and with its
  // value, whereas write_property_keys shows keys alone.
  if (!spec.id) return;
  out += ".property(T.id, ";
  append_json_string(out, *spec.id);
  out += ")";
}


}  // namespace

// ---- shared -------------------------------------------------------------------

Traverser created_traverser(const TraversalContext& ctx, const TraverserBatch& given,
                            TraverserValue v) {
  // Bulk does not multiply what is created: a first traverser of bulk 3 leads to one new vertex,
  // carried on by a traverser of bulk 3. The path is handed on as it is, without the new element
  // being added to it here.
  if (given.empty()) return Traverser{std::move(v), kNoPath, 1, ctx.initial_sack};
  const Traverser& t = given.front();
  return Traverser{std::move(v), t.path, t.bulk, t.sack};
}

std::string value_kind_text(const TraverserValue& v) {
  // A computed value is named by the type of the value inside it, which tells more than the word
  // computed; other forms are named by their traverser kind.
  if (const value::ComputedValue* c = v.as_computed()) {
    return std::string(value::value_type_name(c->value));
  }
  return std::string(error::traverser_value_kind_name(v.kind()));
}

Traverser placeholder_traverser(const TraversalContext& ctx) {
  // Gives child traversals something to run on when add_v() or add_e() starts the traversal; a
  // child that reads its value sees null.
  return Traverser{TraverserValue::computed(Value::null()), kNoPath, 1, ctx.initial_sack};
}

Result<ShortString> label_from_child(TraversalContext& ctx, const ChildTraversal& child,
                                     const Traverser& t) {
  // Only the child's first result counts. It is resolved to a plain value before the type test, so
  // a property holding a string can serve as a label. A number is a type error, and so is a child
  // without results, which is reported as null.
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, child, t));
  if (!first) return fail(error::type_mismatch_error({"string"}, "null"));
  KW_ASSIGN_OR_RETURN(Value plain, graph::resolve_plain_value(*ctx.graph, first->value));
  if (const ShortString* s = plain.as_string()) return *s;
  return fail(error::type_mismatch_error({"string"}, value::value_type_name(plain)));
}

void insert_spec_property(value::PropertyMap& props, ShortString key, Value v) {
  props.insert(std::move(key), std::move(v));
}

// ---- add_v --------------------------------------------------------------------

bool AddVStep::set_label(ShortString label) {
  // Replaces the whole list, so after two calls only the later label is left.
  labels_ = std::vector<ShortString>{std::move(label)};
  return true;
}

void AddVStep::add_property(ShortString key, Value v) {
  insert_spec_property(spec_.properties, std::move(key), std::move(v));
}

void AddVStep::display(std::string& out) const {
  out += "add_v(";
  if (labels_) {
    std::size_t shown = 0;
    for (const ShortString& l : *labels_) {
      if (shown == value::kScriptCollectionItems) break;
      if (shown > 0) out += ", ";
      append_json_string(out, l);
      ++shown;
    }
    value::write_list_cut(out, labels_->size());
  }
  // A label list that is present but empty has written nothing, so it must not count as a label,
  // or the text would begin with a stray comma: add_v(, properties: [...]).
  write_property_keys(out, spec_.properties, labels_ && !labels_->empty());
  out += ")";
  write_id_suffix(out, spec_);
}

Result<TraverserBatch> create_vertex(TraversalContext& ctx, const TraverserBatch& given,
                                     const CreatedElementSpec& spec, graph::LabelList labels) {
  // Write access is obtained first, so if it is refused no vertex is added and no traverser is
  // built.
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  KW_ASSIGN_OR_RETURN(const graph::ElementRef ref,
                      g->add_vertex(spec.id, std::move(labels), spec.properties));
  TraverserBatch out;
  out.push_back(created_traverser(ctx, given, TraverserValue::vertex(graph::to_vertex_ref(ref))));
  return out;
}

Result<TraverserBatch> AddVStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  graph::LabelList labels;
  // Copied and not moved, because the step is const and keeps its labels for the next call.
  // Without labels an empty list goes to add_vertex.
  if (labels_) labels = *labels_;
  return create_vertex(ctx, input, spec_, std::move(labels));
}

void AddVTraversalStep::add_property(ShortString key, Value v) {
  insert_spec_property(spec_.properties, std::move(key), std::move(v));
}

void AddVTraversalStep::display(std::string& out) const {
  out += "add_v(";
  write_child_traversal(out, label_.steps);
  write_property_keys(out, spec_.properties, true);
  out += ")";
  write_id_suffix(out, spec_);
}

Result<TraverserBatch> AddVTraversalStep::mutate(TraversalContext& ctx,
                                                 TraverserBatch input) const {
  // `t` binds to the first input traverser without copying it, or to `start`. `start` is a named
  // local so that the reference lasts until the child has run.
  const Traverser start = input.empty() ? placeholder_traverser(ctx) : Traverser{};
  const Traverser& t = input.empty() ? start : input.front();
  KW_ASSIGN_OR_RETURN(ShortString label, label_from_child(ctx, label_, t));
  graph::LabelList labels;
  labels.push_back(std::move(label));
  return create_vertex(ctx, input, spec_, std::move(labels));
}

// ---- add_e --------------------------------------------------------------------

AddEStep AddEStep::text(ShortString label) {
  // The factories set form_ together with the member that belongs to it. display() and mutate()
  // rely on this: they dereference label_text_ or label_traversal_ on the strength of form_ alone.
  AddEStep s(LabelForm::kText);
  s.label_text_ = std::move(label);
  return s;
}

AddEStep AddEStep::traversal(ChildTraversal label) {
  AddEStep s(LabelForm::kTraversal);
  s.label_traversal_ = std::make_unique<ChildTraversal>(std::move(label));
  return s;
}

// No label is stored for this form; it is only remembered, so that mutate() can refuse it with a
// message when the step runs.
AddEStep AddEStep::array() { return AddEStep(LabelForm::kArray); }

std::vector<ShortString> AddEStep::created_labels() const {
  // Only a literal label is known before the run. For a label that comes from a child the list is
  // empty, which does not mean that the edge will have no label.
  if (form_ == LabelForm::kText && label_text_) return {*label_text_};
  return {};
}

namespace {

std::optional<std::vector<EdgeEndpoint>> copy_ends(const std::optional<std::vector<EdgeEndpoint>>& ends) {
  // Absent and empty must stay apart: mutate() puts the incoming vertex in place of an absent
  // list, whereas an empty list of ends creates no edge.
  if (!ends) return std::nullopt;
  std::vector<EdgeEndpoint> out;
  out.reserve(ends->size());
  for (const EdgeEndpoint& e : *ends) {
    EdgeEndpoint c;
    c.label = e.label;
    // Makes a new child traversal, so that the copied step does not share this one with its
    // source.
    if (e.traversal) c.traversal = std::make_shared<const ChildTraversal>(*e.traversal);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Written out because label_traversal_ is a unique_ptr, which cannot be copied. A member added to
// the class has to be added here too, or copies of the step lose its value.
AddEStep::AddEStep(const AddEStep& other)
    : MutationStep(other),
      PropertySink(other),
      form_(other.form_),
      label_text_(other.label_text_),
      label_traversal_(other.label_traversal_
                           ? std::make_unique<ChildTraversal>(*other.label_traversal_)
                           : nullptr),
      from_(copy_ends(other.from_)),
      to_(copy_ends(other.to_)),
      spec_(other.spec_) {}

void AddEStep::add_property(ShortString key, Value v) {
  insert_spec_property(spec_.properties, std::move(key), std::move(v));
}

ModulatorAnswer AddEStep::accept_from_to(FromToPayload payload, StepId modulator) {
  // Other modulators change nothing. For from() and to() the new list replaces the former one, so
  // a repeated from() keeps just the last.
  if (modulator != StepId::kFrom && modulator != StepId::kTo) return kTaken;
  std::vector<EdgeEndpoint> ends;
  ends.reserve(payload.labels.size());
  for (ShortString& l : payload.labels) ends.push_back(EdgeEndpoint{std::move(l), nullptr});
  (modulator == StepId::kFrom ? from_ : to_) = std::move(ends);
  return kTaken;
}

ModulatorAnswer AddEStep::accept_endpoint(EndpointPayload payload, StepId modulator) {
  if (payload == nullptr || (modulator != StepId::kFrom && modulator != StepId::kTo)) return kTaken;
  std::vector<EdgeEndpoint> ends;
  // An endpoint has either a label or a traversal. display() and resolve_ends() test the label and
  // dereference the traversal when there is none, so one of the two must be set.
  ends.push_back(EdgeEndpoint{std::nullopt, std::shared_ptr<const ChildTraversal>(std::move(payload))});
  (modulator == StepId::kFrom ? from_ : to_) = std::move(ends);
  return kTaken;
}

std::vector<const ChildTraversal*> AddEStep::child_traversals() const {
  // The order is the label's child, then those of from(), then those of to(), the same as in
  // mutable_child_traversals().
  std::vector<const ChildTraversal*> out;
  if (label_traversal_) out.push_back(label_traversal_.get());
  for (const auto* ends : {&from_, &to_}) {
    if (!*ends) continue;
    for (const EdgeEndpoint& e : **ends) {
      if (e.traversal) out.push_back(e.traversal.get());
    }
  }
  return out;
}

std::vector<ChildTraversal*> AddEStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  if (label_traversal_) out.push_back(label_traversal_.get());
  for (auto* ends : {&from_, &to_}) {
    if (!*ends) continue;
    for (EdgeEndpoint& e : **ends) {
      if (!e.traversal) continue;
      // Copies share an endpoint until one of them is changed.
      if (e.traversal.use_count() > 1) e.traversal = std::make_shared<const ChildTraversal>(*e.traversal);
      out.push_back(const_cast<ChildTraversal*>(e.traversal.get()));
    }
  }
  return out;
}

std::vector<ShortString> AddEStep::path_labels() const {
  // Collects each endpoint text, though some may turn out to name a side effect or a vertex id,
  // because that is settled only when resolve_label_end looks them up.
  std::vector<ShortString> out;
  for (const auto* ends : {&from_, &to_}) {
    if (!*ends) continue;
    for (const EdgeEndpoint& e : **ends) {
      if (e.label) out.push_back(*e.label);
    }
  }
  // std::unique drops only neighbours, so equal labels must be brought together first: from() with
  // b, a and to() with a give a, b.
  std::sort(out.begin(), out.end(),
            [](const ShortString& a, const ShortString& b) { return a.view() < b.view(); });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const ShortString& a, const ShortString& b) { return a.view() == b.view(); }),
            out.end());
  return out;
}

PathRequirement AddEStep::path_requirement() const {
  // resolve_label_end searches the path for these labels while the step runs, so they are reported
  // as what the step needs from the path.
  return PathRequirement::of_labels(path_labels());
}

void AddEStep::display(std::string& out) const {
  out += "add_e(";
  switch (form_) {
    case LabelForm::kNone:
      break;
    case LabelForm::kText:
      append_json_string(out, *label_text_);
      break;
    case LabelForm::kTraversal:
      write_child_traversal(out, label_traversal_->steps);
      break;
    case LabelForm::kArray:
      out += "<invalid>";
      break;
  }
  write_property_keys(out, spec_.properties, form_ != LabelForm::kNone);
  out += ")";
  // Written in the fixed order from, to, whatever the order of the calls. An absent end is left
  // out, while an empty list shows as empty brackets.
  for (const auto& [name, ends] : {std::pair{"from", &from_}, std::pair{"to", &to_}}) {
    if (!*ends) continue;
    out += ".";
    out += name;
    out += "(";
    bool first = true;
    for (const EdgeEndpoint& e : **ends) {
      if (!first) out += ", ";
      first = false;
      if (e.label) {
        append_json_string(out, *e.label);
      } else {
        write_child_traversal(out, e.traversal->steps);
      }
    }
    out += ")";
  }
  write_id_suffix(out, spec_);
}

namespace {

// The kind word the endpoint messages use for a value that names no vertex.
std::string endpoint_kind_word(const TraverserValue& v) {
  if (v.as_record() != nullptr || v.as_object() != nullptr) return "object";
  return std::string(value::traverser_kind_name(v.kind()));
}

}  // namespace

Result<graph::ElementRef> resolve_edge_endpoint(const graph::TraversalGraph& g, TraverserValue v) {
  // A vertex is taken as it is; other accepted values are read as a vertex id and looked up. The
  // string "12" and the integer 12 both ask for the id "12", while 1.5 fails as a number.
  if (const value::VertexRef* r = v.as_vertex()) return graph::to_element_ref(*r);
  const auto* vp = v.as_vertex_property();
  const auto* ep = v.as_edge_property();
  // A property passes only when as_value() holds, and its value is then used as an id. Otherwise
  // it is refused and not taken for the vertex it belongs to, unlike in incoming_vertex.
  if (vp != nullptr && !vp->as_value()) return fail(endpoint_cast("vertexProperty"));
  if (ep != nullptr && !ep->as_value()) return fail(endpoint_cast("edgeProperty"));
  // Lets through only computed values and the properties accepted above; records, maps and edges
  // stop here with their own kind word.
  if (v.as_computed() == nullptr && vp == nullptr && ep == nullptr) {
    return fail(endpoint_cast(endpoint_kind_word(v)));
  }
  KW_ASSIGN_OR_RETURN(const Value plain, graph::resolve_plain_value(g, v));
  std::string id;
  if (const ShortString* s = plain.as_string()) {
    id = s->str();
  } else if (const value::Number* n = plain.as_number(); n != nullptr && n->is_int()) {
    id = std::to_string(n->int_value());
  } else if (plain.is_null()) {
    return fail(endpoint_cast("null"));
  } else if (plain.as_number() != nullptr) {
    return fail(endpoint_cast("number"));
  } else {
    return fail(endpoint_cast("computed"));
  }
  // An id that no vertex has fails with the same word as a null value.
  if (std::optional<graph::ElementRef> found = g.vertex_by_id(id)) return *found;
  return fail(endpoint_cast("null"));
}

namespace {

Result<graph::ElementRef> incoming_vertex(const graph::TraversalGraph& g, const TraverserValue& v) {
  graph::ElementRef ref;
  // Accepts more than resolve_edge_endpoint: a vertex property stands for its vertex, and a
  // computed value for the vertex recorded as its origin. Neither is read as an id, so a plain
  // string without an origin fails here.
  if (const value::VertexRef* r = v.as_vertex()) {
    ref = graph::to_element_ref(*r);
  } else if (const auto* vp = v.as_vertex_property()) {
    ref = graph::to_element_ref(vp->vertex);
  } else if (const auto* c = v.as_computed(); c != nullptr && c->has_origin()) {
    ref = graph::to_element_ref(c->origin);
  } else {
    const std::string actual =
        v.as_computed() != nullptr ? "computed" : std::string(value::traverser_kind_name(v.kind()));
    return fail(error::type_mismatch_error(kIncomingExpected, actual));
  }
  // A traverser can still hold a reference to a vertex that has since been removed, so the
  // reference is checked before it becomes an end.
  if (!g.vertex_live(ref)) {
    return fail(error::box_graph_error(error::GraphError::ElementRemoved{ElementKind::kVertex}));
  }
  return ref;
}

Result<graph::ElementRef> resolve_label_end(TraversalContext& ctx, std::string_view text,
                                            const Traverser& t) {
  // The text is tried as a path label, then as a side effect, then as a vertex id. The first that
  // exists decides, even if its value names no vertex: a side effect called `x` hides the vertex
  // with the id `x`.
  if (const TraverserValue* found = value::find_path_label(ctx.path_arena, t.path, text)) {
    return resolve_edge_endpoint(*ctx.graph, *found);
  }
  if (const SideEffectEntry* e = ctx.side_effect_table().find(text)) {
    // Only a single value can name a vertex. The other kinds return an error here and do not fall
    // through to the id lookup.
    switch (e->kind()) {
      case SideEffectKind::kSingleValue:
        return resolve_edge_endpoint(*ctx.graph, e->as<SingleValueEffect>()->value);
      case SideEffectKind::kReducedValue:
        return fail(endpoint_cast("reduced value"));
      case SideEffectKind::kSubgraph:
        return fail(endpoint_cast("graph"));
      case SideEffectKind::kGroupMap:
        return fail(endpoint_cast("map"));
      case SideEffectKind::kValueList:
      case SideEffectKind::kValueSet:
        return fail(endpoint_cast("array"));
    }
  }
  if (std::optional<graph::ElementRef> v = ctx.graph->vertex_by_id(text)) return *v;
  return fail(endpoint_cast("null"));
}

Result<std::vector<graph::ElementRef>> resolve_ends(TraversalContext& ctx,
                                                    const std::vector<EdgeEndpoint>& ends,
                                                    const Traverser& t) {
  std::vector<graph::ElementRef> out;
  // Order is kept and duplicates are not removed, so naming a vertex twice in to() asks for two
  // edges from each start.
  out.reserve(ends.size());
  for (const EdgeEndpoint& e : ends) {
    if (e.label) {
      KW_ASSIGN_OR_RETURN(const graph::ElementRef r, resolve_label_end(ctx, *e.label, t));
      out.push_back(r);
      continue;
    }
    // A child gives one end: only its first result is used, and having none is an error, not an
    // empty list.
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, *e.traversal, t));
    if (!first) return fail(endpoint_cast("null"));
    KW_ASSIGN_OR_RETURN(const graph::ElementRef r,
                        resolve_edge_endpoint(*ctx.graph, std::move(first->value)));
    out.push_back(r);
  }
  return out;
}

}  // namespace

Result<TraverserBatch> AddEStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  // Refused before any child runs, so the children's effects do not happen for a step that cannot
  // succeed.
  if (form_ == LabelForm::kArray) {
    return fail(error::make_error(error::TraverserError::QueryExecution{
        "add_e",
        "an array is not allowed as the 'label' argument for add_e(); pass a single string"}));
  }
  const bool given = !input.empty();
  const Traverser start = given ? Traverser{} : placeholder_traverser(ctx);
  const Traverser& t = given ? input.front() : start;

  // Stays without a value when add_e() was given no label, and add_edge receives it that way.
  std::optional<ShortString> label;
  if (form_ == LabelForm::kText) label = *label_text_;
  if (form_ == LabelForm::kTraversal) {
    KW_ASSIGN_OR_RETURN(ShortString l, label_from_child(ctx, *label_traversal_, t));
    label = std::move(l);
  }

  std::vector<graph::ElementRef> outs;
  std::vector<graph::ElementRef> ins;
  // The incoming vertex is read only if an end is missing, so with both from() and to() the
  // traverser may hold any value. With neither, the incoming vertex becomes both ends and the edge
  // is a loop on it.
  if (!from_ || !to_) {
    if (!given) {
      std::string reason = "add_e() as a start step has no incoming vertex, so it needs ";
      reason += !from_ ? "from() (and to())" : "to() (and from())";
      return fail(error::make_error(error::TraverserError::QueryExecution{"add_e", std::move(reason)}));
    }
    KW_ASSIGN_OR_RETURN(const graph::ElementRef incoming, incoming_vertex(*ctx.graph, t.value));
    if (from_) {
      KW_ASSIGN_OR_RETURN(outs, resolve_ends(ctx, *from_, t));
    } else {
      outs.push_back(incoming);
    }
    if (to_) {
      KW_ASSIGN_OR_RETURN(ins, resolve_ends(ctx, *to_, t));
    } else {
      ins.push_back(incoming);
    }
  } else {
    KW_ASSIGN_OR_RETURN(outs, resolve_ends(ctx, *from_, t));
    KW_ASSIGN_OR_RETURN(ins, resolve_ends(ctx, *to_, t));
  }

  TraverserBatch out;
  // No ends on one side means no pairs and so no edges. The return also keeps zero out of the
  // division by ins.size() below.
  if (outs.empty() || ins.empty()) return out;
  // Every pair of ends is one edge: a product above the expansion limit is
  // refused before the first edge, and a long one stays interruptible.
  const std::uint64_t limit = ctx.options.bulk_max_expansion;
  // Compared by division, because the product itself could overflow. With a limit of 10 and 3 ins,
  // 10 / 3 is 3: 3 outs pass with 9 edges, and 4 are refused with 12.
  if (outs.size() > limit / ins.size()) {
    // Used for the message alone; a product too large for 64 bits is given as the largest value
    // and does not wrap round.
    const std::uint64_t product = outs.size() > ~std::uint64_t{0} / ins.size()
                                      ? ~std::uint64_t{0}
                                      : outs.size() * ins.size();
    return fail(error::bulk_expansion_limit_error(limit, product, "add_e"));
  }
  // Cannot overflow, since the check above has bounded it by the limit.
  const std::size_t product = outs.size() * ins.size();
  // Asked for after the checks, so an add_e() that is refused or has no pairs does not request a
  // writable graph.
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  out.reserve(product);
  // The from side is the outer loop: outs a, b and ins x, y give a-x, a-y, b-x, b-y, and the
  // results come out in that order.
  for (const graph::ElementRef o : outs) {
    for (const graph::ElementRef i : ins) {
      KW_TRY(ctx.tick());
      Result<graph::ElementRef> made = g->add_edge(spec_.id, label, o, i, spec_.properties);
      if (!made) return fail(std::move(made.error()));
      // Each result continues from the same first traverser, so its bulk is repeated on each edge:
      // bulk 2 and three pairs give three traversers of bulk 2.
      out.push_back(created_traverser(ctx, input, TraverserValue::edge(graph::to_edge_ref(*made))));
    }
  }
  return out;
}

}  // namespace knotwarden::traversal::step
