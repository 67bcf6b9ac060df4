/*
 * Builds strings out of traverser values for concat(), conjoin() and format(), together with the
 * text forms of elements. The steps read the incoming value and any child or by() results, grow a
 * local buffer and assign t.value once the text is complete. The length of the text is held
 * against ctx.options.max_string_bytes. is_absent decides what counts as nothing, and the steps
 * treat it differently: concat() and conjoin() skip it, while format() drops the traverser unless
 * the null is a stored property of the element itself.
 */
#include "knotwarden/traversal/step/map_steps/join_steps.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/map_steps/select_step.hpp"
#include "knotwarden/traversal/step/map_steps/text_ops.hpp"
#include "knotwarden/traversal/step/map_steps/text_steps.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::traversal::step {

using value::TraverserKind;
using value::TraverserValue;
using value::Value;

namespace {

constexpr std::string_view kNoChildResult = "no result (the traversal yielded nothing)";


Error string_input_error(std::string_view operand, std::string actual) {
  return error::box_value_error(error::ValueOpError::StringFunctionInput{
      "concat", operand, "string or null", std::move(actual)});
}

Error query_error(const MapStep& step, std::string_view reason) {
  return error::make_error(
      error::TraverserError::QueryExecution{step.describe(), std::string(reason)});
}

// Whether a value contributes nothing: a computed null, or a property
// (other than id()'s and label()'s tokens) that is absent or null.
bool is_absent(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const Value* plain = v.computed_value()) return plain->is_null();
  // Tokens are ruled out before element_property is asked, because they stand for the element's
  // own fields and not for a stored property. Vertices, edges and other kinds without a stored
  // property also answer false.
  const bool token = (v.as_vertex_property() && v.as_vertex_property()->is_token()) ||
                     (v.as_edge_property() && v.as_edge_property()->is_token());
  if ((v.as_vertex_property() == nullptr && v.as_edge_property() == nullptr) || token) return false;
  const Value* stored = graph::element_property(g, v);
  return stored == nullptr || stored->is_null();
}

// The string cast of a plain value: texts, numbers, booleans and UUIDs; a
// list, map or element record has none.
Result<std::string> string_cast_text(const Value& v) {
  if (v.is_null()) return std::string("null");
  if (const value::ShortString* s = v.as_string()) return std::string(s->view());
  if (const value::CompressedText* c = v.as_compressed()) {
    auto text = value::decompress_property_text(*c);
    if (!text) return fail(value::damaged_text_error(text.error()));
    return std::string(text->view());
  }
  if (const auto i = v.as_int()) return std::to_string(*i);
  if (const auto f = v.as_float()) {
    if (std::isnan(*f)) return std::string("NaN");
    if (std::isinf(*f)) return std::string(*f < 0 ? "-inf" : "inf");
    std::string out;
    base::append_float_plain(out, *f);
    return out;
  }
  if (const auto b = v.as_bool()) return std::string(*b ? "true" : "false");
  if (const auto u = v.as_uuid()) return std::string(value::format_uuid(*u).view());
  return fail(error::type_mismatch_error({"string"}, value::value_type_name(v)));
}

Result<std::string> vertex_text(const graph::TraversalGraph& g, value::VertexRef r) {
  KW_ASSIGN_OR_RETURN(const std::string_view id, graph::vertex_id_text(g, r));
  return "v[" + std::string(id) + "]";
}

// Edge records name their end vertices by slot, so the slot is turned into a reference before the
// id can be read. A slot without a vertex is reported as a removed vertex.
Result<std::string> vertex_slot_id(const graph::TraversalGraph& g, std::uint32_t slot) {
  const std::optional<graph::ElementRef> ref = g.vertex_at(slot);
  if (!ref) return fail(error::box_graph_error(error::GraphError::ElementRemoved{ElementKind::kVertex}));
  return std::string(g.vertex(*ref)->id.view());
}

// An edge e1 labelled knows from v1 to v2 reads e[e1][v1-knows->v2]. A label without text leaves
// its place empty, and a removed end vertex fails the whole text.
Result<std::string> edge_text(const graph::TraversalGraph& g, value::EdgeRef r) {
  KW_ASSIGN_OR_RETURN(const std::string_view id, graph::edge_id_text(g, r));
  const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(r));
  KW_ASSIGN_OR_RETURN(const std::string out_id, vertex_slot_id(g, rec->source));
  KW_ASSIGN_OR_RETURN(const std::string in_id, vertex_slot_id(g, rec->target));
  const std::optional<std::string_view> label = g.edge_label_text(rec->label);
  return "e[" + std::string(id) + "][" + out_id + "-" + std::string(label.value_or("")) + "->" +
         in_id + "]";
}

// A missing property and a stored null both show as null: prefix vp, key age and value 30 give
// vp[age->30], and without a value vp[age->null]. A stored list or map has no string cast and
// passes its error on.
Result<std::string> property_text(std::string_view prefix, std::string_view key,
                                  const Value* stored) {
  std::string out(prefix);
  out += '[';
  out += key;
  out += "->";
  if (stored == nullptr) {
    out += "null";
  } else {
    KW_ASSIGN_OR_RETURN(const std::string text, string_cast_text(*stored));
    out += text;
  }
  out += ']';
  return out;
}

// The first result of a child traversal for `t`, or none.
Result<std::optional<TraverserValue>> first_result(TraversalContext& ctx,
                                                   const ChildTraversal& child, const Traverser& t) {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, child, t));
  if (!first) return std::optional<TraverserValue>();
  return std::optional<TraverserValue>(std::move(first->value));
}

}  // namespace

Result<std::string> element_text(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const value::VertexRef* r = v.as_vertex()) return vertex_text(g, *r);
  if (const value::EdgeRef* r = v.as_edge()) return edge_text(g, *r);
  // A property element (properties()) shows as itself; a property's value
  // (values()) as that value.
  if (const auto* p = v.as_vertex_property(); p != nullptr && !p->as_value()) {
    return property_text("vp", p->key.view(), graph::element_property(g, v));
  }
  if (const auto* p = v.as_edge_property(); p != nullptr && !p->as_value()) {
    return property_text("p", p->key.view(), graph::element_property(g, v));
  }
  if (const auto* p = v.as_path_property()) return property_text("p", p->key.view(), &p->value);
  KW_ASSIGN_OR_RETURN(const Value plain, graph::resolve_plain_value(g, v));
  return string_cast_text(plain);
}

std::string value_kind_name(const graph::TraversalGraph& g, const TraverserValue& v) {
  if (const Value* plain = v.computed_value()) {
    return plain->is_null() ? std::string("null") : value::value_type_name(*plain);
  }
  if (v.as_vertex_property() != nullptr || v.as_edge_property() != nullptr) {
    return graph::traverser_value_kind_text(g, v);
  }
  if (v.kind() == TraverserKind::kRecord || v.kind() == TraverserKind::kObject) return "map";
  return std::string(value::traverser_kind_name(v.kind()));
}

// ---- concat() ----------------------------------------------------------------------

void ConcatStep::display(std::string& out) const {
  out += "concat(";
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (i > 0) out += ", ";
    std::visit(
        [&out](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, value::ShortString>) {
            out += quote_json_string(a.view());
          } else if constexpr (std::is_same_v<A, ConcatArg::Null>) {
            out += "()";
          } else if constexpr (std::is_same_v<A, Value>) {
            value::write_value_json(out, a);
          } else {
            write_child_traversal(out, a.steps);
          }
        },
        args_[i].arg);
  }
  out += ')';
}

// Refuses a plain value argument, which is neither text, null nor a child traversal, and reports
// the first one found. map_one repeats the refusal, so it does not depend on this check having
// run.
std::optional<Error> ConcatStep::validate() const {
  for (const ConcatArg& a : args_) {
    if (const Value* v = std::get_if<Value>(&a.arg)) {
      return string_input_error("argument", value::value_type_name(*v));
    }
  }
  return std::nullopt;
}

std::vector<const ChildTraversal*> ConcatStep::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  for (const ConcatArg& a : args_) {
    if (const auto* c = std::get_if<ChildTraversal>(&a.arg)) out.push_back(c);
  }
  return out;
}

std::vector<ChildTraversal*> ConcatStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  for (ConcatArg& a : args_) {
    if (auto* c = std::get_if<ChildTraversal>(&a.arg)) out.push_back(c);
  }
  return out;
}

Result<Traverser> ConcatStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  const std::uint64_t limit = ctx.options.max_string_bytes;
  std::string buffer;
  // Tells an empty text from no text at all: appending "" sets the flag, so a null joined with ""
  // gives an empty string, while a null joined with nulls stays null.
  bool appended = false;
  const auto append = [&](std::string_view piece) -> Status {
    // The length is checked before the buffer grows, and the saturating sum cannot wrap round to a
    // small number. With a limit of 10, a buffer of 8 bytes and a piece of 3 fail at 11.
    const std::uint64_t length = saturating_add(buffer.size(), piece.size());
    if (length > limit) return fail(string_bytes_limit_error(limit, length));
    buffer.append(piece);
    appended = true;
    return {};
  };
  if (!is_absent(g, t.value)) {
    KW_ASSIGN_OR_RETURN(const StepText text, read_step_text(g, t.value));
    if (text.kind != StepText::Kind::kText) return fail(not_text_error(g, t.value));
    KW_TRY(append(text.view()));
  }
  // A null argument matches none of the branches and so adds nothing.
  for (const ConcatArg& a : args_) {
    if (const auto* s = std::get_if<value::ShortString>(&a.arg)) {
      KW_TRY(append(s->view()));
    } else if (const Value* v = std::get_if<Value>(&a.arg)) {
      return fail(string_input_error("argument", value::value_type_name(*v)));
    } else if (const auto* child = std::get_if<ChildTraversal>(&a.arg)) {
      // t still carries its incoming value here, so each child starts from the same traverser,
      // whatever was appended before it.
      KW_ASSIGN_OR_RETURN(const std::optional<TraverserValue> r, first_result(ctx, *child, t));
      // A child that yields nothing is an error, but one that yields null or an absent property is
      // skipped like a null argument.
      if (!r) return fail(string_input_error("traversal argument", std::string(kNoChildResult)));
      if (is_absent(g, *r)) continue;
      const bool readable = r->computed_value() != nullptr || r->as_vertex_property() != nullptr ||
                            r->as_edge_property() != nullptr;
      if (!readable) return fail(string_input_error("traversal argument", value_kind_name(g, *r)));
      KW_ASSIGN_OR_RETURN(const StepText text, read_step_text(g, *r));
      if (text.kind != StepText::Kind::kText) {
        return fail(string_input_error("traversal argument", value_kind_name(g, *r)));
      }
      KW_TRY(append(text.view()));
    }
  }
  t.value = TraverserValue::computed(appended ? Value::string(value::ShortString(buffer))
                                              : Value::null());
  return t;
}

// ---- conjoin() ---------------------------------------------------------------------

void ConjoinStep::display(std::string& out) const {
  out += "conjoin(";
  out += quote_json_string(delimiter_.view());
  out += ')';
}

Result<Traverser> ConjoinStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  // Paths and arrays are accepted by kind. Computed values and properties hold a plain value, so
  // the two tests below replace the answer with whether that value is a list; a missing property
  // counts as no list.
  bool list_like = t.value.kind() == TraverserKind::kPath || t.value.kind() == TraverserKind::kArray;
  if (const Value* plain = t.value.computed_value()) list_like = plain->is_list();
  if (t.value.as_vertex_property() != nullptr || t.value.as_edge_property() != nullptr) {
    const Value* stored = graph::element_property(g, t.value);
    list_like = stored != nullptr && stored->is_list();
  }
  if (!list_like) {
    return fail(error::box_value_error(error::ValueOpError::ListFunctionInput{
        "conjoin", "incoming value", "list", value_kind_name(g, t.value)}));
  }
  // This moves t.value away, so the list test and its error, which still need the value, have to
  // come first.
  KW_ASSIGN_OR_RETURN(const value::TraverserValueList members,
                      graph::collect_path_values(g, std::move(t.value)));
  const std::uint64_t limit = ctx.options.max_string_bytes;
  std::string buffer;
  bool first = true;
  for (const TraverserValue& m : members) {
    // Absent members take their delimiter with them: "a", null and "b" joined with "-" give a-b.
    if (is_absent(g, m)) continue;
    KW_ASSIGN_OR_RETURN(const std::string text, element_text(g, m));
    const std::uint64_t length =
        saturating_add(saturating_add(buffer.size(), first ? 0 : delimiter_.size()), text.size());
    if (length > limit) return fail(string_bytes_limit_error(limit, length));
    if (!first) buffer.append(delimiter_.view());
    buffer.append(text);
    first = false;
  }
  // An empty list, or one with nothing but absent members, gives an empty string, where concat()
  // would give null for absent input.
  t.value = TraverserValue::computed(Value::string(value::ShortString(buffer)));
  return t;
}

// ---- format() ----------------------------------------------------------------------

std::vector<FormatPart> parse_format_template(std::string_view text) {
  // Cuts the text into literal and placeholder parts, in order. "Hi %{name}!" has its %{ at 3 and
  // the closing brace at 9, and gives the literal "Hi ", the placeholder "name" and the literal
  // "!".
  std::vector<FormatPart> parts;
  std::size_t literal_start = 0;
  // search_from may run ahead of literal_start: a rejected %{ moves only the search on, so its
  // characters stay in the pending literal.
  std::size_t search_from = 0;
  const auto is_line_break = [&](std::size_t i, std::size_t* len) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') return *len = 1, true;
    if (text.substr(i, 2) == "\xC2\x85") return *len = 2, true;
    if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      return *len = 3, true;
    }
    return false;
  };
  while (true) {
    const std::size_t n = text.find("%{", search_from);
    if (n == std::string_view::npos) break;
    // A percent sign in front keeps the placeholder from opening, and both signs stay in the
    // output: %%{a} comes out as the literal %%{a}.
    if (n > 0 && text[n - 1] == '%') {
      search_from = n + 1;
      continue;
    }
    std::size_t c = n + 2;
    bool closed = false;
    // The name runs to the first closing brace, so %{a %{b} is one placeholder named "a %{b". A
    // line break before the brace ends the attempt.
    while (c < text.size()) {
      std::size_t len = 0;
      if (text[c] == '}') {
        closed = true;
        break;
      }
      if (is_line_break(c, &len)) break;
      ++c;
    }
    // An unclosed %{ stays literal text, and the search resumes one character later, so a closed
    // placeholder on a following line is still found.
    if (!closed) {
      search_from = n + 1;
      continue;
    }
    // Empty literals are left out, but an empty name is kept: %{} becomes a placeholder with empty
    // text.
    if (n > literal_start) parts.push_back({false, std::string(text.substr(literal_start, n - literal_start))});
    parts.push_back({true, std::string(text.substr(n + 2, c - n - 2))});
    literal_start = search_from = c + 1;
  }
  if (literal_start < text.size()) parts.push_back({false, std::string(text.substr(literal_start))});
  return parts;
}

// The parser reads the member template_, since the parameter has been moved from by then;
// template_ must therefore be declared before parts_.
FormatStep::FormatStep(std::string template_text)
    : template_(std::move(template_text)), parts_(parse_format_template(template_)) {}

void FormatStep::display(std::string& out) const {
  out += "format(";
  out += quote_json_string(template_);
  out += ')';
  bys_.display(out);
}

ModulatorAnswer FormatStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

// A named placeholder may end up being looked up along the path, so all names are asked for, even
// those that an element's own property will satisfy at run time. "_" stands for the current value
// or a by() and is left out.
PathRequirement FormatStep::path_requirement() const {
  std::vector<value::ShortString> labels;
  for (const FormatPart& p : parts_) {
    if (p.placeholder && p.text != "_") labels.emplace_back(p.text);
  }
  return PathRequirement::of_labels(std::move(labels));
}

PathRequirement FormatStep::analyze_child_paths(PathAnalysisState& state) {
  (void)bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

// A refused by() fails each traverser that reaches the step; with none
// reaching it the run has nothing to report.
Result<std::optional<Traverser>> FormatStep::map_next(TraversalContext& ctx, Traverser t) const {
  if (std::optional<Error> e = bys_.refusal("format")) return fail(std::move(*e));
  const graph::TraversalGraph& g = run_graph(ctx);
  const std::uint64_t limit = ctx.options.max_string_bytes;
  std::string buffer;
  buffer.reserve(template_.size());
  std::size_t turn = 0;
  // own points either into the graph's record or into edge_props, which therefore has to live as
  // long as the loop. It stays null for other values and for an element no longer found, whose
  // names then go to the lookup.
  const value::PropertyMap* own = nullptr;
  graph::EdgeProperties edge_props;
  if (const value::VertexRef* r = t.value.as_vertex()) {
    if (const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*r))) own = &rec->properties;
  } else if (const value::EdgeRef* r = t.value.as_edge()) {
    if (const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(*r))) {
      g.edge_properties_into(*rec, edge_props);
      own = edge_props.get();
    }
  }
  std::optional<TraverserValue> lookup;  // what other keys are looked up in, made once
  for (const FormatPart& part : parts_) {
    if (!part.placeholder) {
      buffer.append(part.text);
      continue;
    }
    // The element's own property wins over anything else of the same name. A stored null is
    // printed as null here, while a property that is not there falls through to the lookup.
    if (part.text != "_" && own != nullptr) {
      if (const Value* stored = own->find(part.text)) {
        if (stored->is_null()) {
          buffer.append("null");
        } else {
          std::expected<Value, value::CompressedDamage> plain = value::try_clone_plain_value(*stored);
          if (!plain) return fail(value::damaged_text_error(plain.error()));
          KW_ASSIGN_OR_RETURN(const std::string text,
                              element_text(g, TraverserValue::computed(std::move(*plain))));
          buffer.append(text);
        }
        // This skips the length check at the end of the loop body, so the text added here is
        // measured at a later placeholder or by the check after the loop.
        continue;
      }
    }
    std::optional<TraverserValue> found;
    if (part.text == "_") {
      // turn advances only for a "_" that a by() served, so named placeholders do not shift which
      // by() comes next.
      if (const ByProjection* by = bys_.cycled(turn)) {
        KW_ASSIGN_OR_RETURN(found, project_by(ctx, *by, t));
        ++turn;
      } else {
        found = t.value;
      }
    } else {
      // Made on first need, so a template answered by literals, own properties and "_" alone never
      // meets the errors of this lookup.
      if (!lookup) {
        KW_ASSIGN_OR_RETURN(TraverserValue l, select_lookup_value(ctx, t.value));
        lookup = std::move(l);
      }
      KW_ASSIGN_OR_RETURN(found, select_by_key(ctx, t.path, *lookup, part.text, Pop::kLast));
    }
    // An unresolved placeholder drops the traverser: the empty optional is a result, not an error,
    // and the text built so far is discarded.
    if (!found || is_absent(g, *found)) return std::optional<Traverser>();
    KW_ASSIGN_OR_RETURN(const std::string text, element_text(g, *found));
    buffer.append(text);
    if (buffer.size() > limit) return fail(string_bytes_limit_error(limit, buffer.size()));
  }
  // Literal text after the last placeholder counts too: no built string
  // passes the limit.
  if (buffer.size() > limit) return fail(string_bytes_limit_error(limit, buffer.size()));
  t.value = TraverserValue::computed(Value::string(value::ShortString(buffer)));
  return std::optional<Traverser>(std::move(t));
}

// Serves callers that need a traverser back: the drop that map_next reports as an empty optional
// becomes an error here.
Result<Traverser> FormatStep::map_one(TraversalContext& ctx, Traverser t) const {
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (!out) return fail(query_error(*this, "a placeholder of format() resolved to nothing"));
  return std::move(*out);
}

}  // namespace knotwarden::traversal::step
