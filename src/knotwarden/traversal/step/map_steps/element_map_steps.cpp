/*
 * Builds records out of graph elements. value_map() puts each property value in a one-element
 * list, adds id and label only when its tokens ask for them, and can pass the lists through a by()
 * traversal; element_map() writes id and label first, keeps values bare, and also narrows existing
 * records and objects. Both read an element through element_view(), collect keys and values in
 * Entries with the help of ElementMapKeys, and finish with a record. For elements they offer a key
 * list prepared at set-up, so that records with equal keys can share it.
 */
#include "knotwarden/traversal/step/map_steps/element_map_steps.hpp"

#include <algorithm>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using Kind = ByProjection::Kind;
using value::ShortString;
using value::TraverserValue;

constexpr std::string_view kOnlyATraversal =
    "value_map() applies by() to each property's value list; only a traversal can take it";

// What a record is built from: the element's id, label and properties. A
// removed element has no properties.
struct ElementView {
  // These fields borrow from the graph's record or from the caller's edge_props and own nothing,
  // so text and values must be copied out before either goes away.
  std::string_view id;
  std::optional<std::string_view> label;
  const value::PropertyMap* properties = nullptr;
};

// The element behind a vertex or edge reference; none when it is gone. An
// edge's properties are shown through `edge_props`, which must outlive the
// answer.
std::optional<ElementView> element_view(const graph::TraversalGraph& g, const TraverserValue& v,
                                        graph::EdgeProperties& edge_props) {
  if (const value::VertexRef* r = v.as_vertex()) {
    const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*r));
    if (rec == nullptr) return std::nullopt;
    ElementView out{rec->id.view(), std::nullopt, &rec->properties};
    // Only the first label is shown: a vertex labelled "a" and "b" reads "a", and one without
    // labels leaves the field empty.
    if (!rec->labels.empty()) out.label = rec->labels.front().view();
    return out;
  }
  const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(*v.as_edge()));
  if (rec == nullptr) return std::nullopt;
  g.edge_properties_into(*rec, edge_props);
  return ElementView{rec->id.view(), g.edge_label_text(rec->label), edge_props.get()};
}

Error removed(const TraverserValue& v) {
  // Takes the kind from the reference, since there is no record left to ask.
  return error::box_graph_error(error::GraphError::ElementRemoved{
      v.as_vertex() != nullptr ? ElementKind::kVertex : ElementKind::kEdge});
}

TraverserValue text(std::string_view s) {
  return TraverserValue::computed(value::Value::string(ShortString(s)));
}

// A stored value as a record holds it: compressed text expanded, containers
// as traverser maps and arrays. Damaged compressed text fails.
Result<TraverserValue> detached(const value::Value& v) {
  return value::traverser_value_from_value(value::clone_plain_value(v));
}

struct Entries {
  // Parallel lists: keys[i] names values[i], so both must grow and shrink together. add() does not
  // look for duplicates.
  value::RecordKeys keys;
  value::TraverserValueList values;

  void add(ShortString k, TraverserValue v) {
    keys.push_back(std::move(k));
    values.push_back(std::move(v));
  }
};

// The selected properties of a property map, then the JSON path entries;
// `wrap` puts each value in a one-element list.
Status add_properties(const ElementMapKeys& keys, const value::PropertyMap* props, bool wrap,
                      Entries& out) {
  // No properties is not a failure. This is how value_map() without tokens gives an empty record
  // for a removed element.
  if (props == nullptr) return {};
  const auto put = [&](const ShortString& k, const value::Value& v) -> Status {
    KW_ASSIGN_OR_RETURN(TraverserValue d, detached(v));
    if (wrap) {
      value::TraverserValueList one;
      one.push_back(std::move(d));
      d = TraverserValue::array(std::move(one));
    }
    out.add(k, std::move(d));
    return {};
  };
  // Walks the property map rather than the arguments, so entries come in the map's order and a key
  // named twice in the arguments adds no second entry.
  for (const auto& e : *props) {
    if (keys.admits(e.key().view())) KW_TRY(put(e.key(), e.value()));
  }
  for (const ElementMapKey& p : keys.paths()) {
    // A path that finds nothing adds no entry, not a null one.
    if (const value::Value* found = value::property_map_get(*props, p.path->segments())) {
      KW_TRY(put(p.name, *found));
    }
  }
  return {};
}

value::SharedRecordKeys shared_keys(const value::SharedRecordKeys& header, value::RecordKeys keys) {
  // The comparison covers length and order. With a header of id, label, name, an element lacking
  // "name" yields id, label and gets a list of its own; a full match reuses the header and drops
  // the new list.
  if (header && *header == keys) return header;
  return std::make_shared<const value::RecordKeys>(std::move(keys));
}

}  // namespace

// ---- key arguments --------------------------------------------------------------

ElementMapKeys::ElementMapKeys(std::optional<std::vector<ElementMapKey>> arguments)
    : arguments_(std::move(arguments)) {
  if (!arguments_) return;
  // From here on an unset plain_ means "no arguments, every key", while an empty one admits no
  // property by name. With path arguments alone it stays empty, so just the paths are looked up.
  plain_.emplace();
  for (const ElementMapKey& a : *arguments_) {
    if (a.path) {
      paths_.push_back(a);
    } else {
      plain_->push_back(a.key);
    }
  }
  // The sorted copy serves the binary search in admits(); plain_ keeps the argument order, which
  // display() and the key headers use. Both places must compare by the same view order.
  sorted_ = *plain_;
  std::sort(sorted_.begin(), sorted_.end(),
            [](const ShortString& a, const ShortString& b) { return a.view() < b.view(); });
}

bool ElementMapKeys::admits(std::string_view key) const {
  if (!plain_) return true;
  // lower_bound answers the first key not less than the one sought, so equality still has to be
  // tested: among "age" and "name", looking for "b" lands on "name" and is refused.
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                   [](const ShortString& k, std::string_view x) { return k.view() < x; });
  return at != sorted_.end() && at->view() == key;
}

void ElementMapKeys::display(std::string& out) const {
  if (!arguments_) return;
  // With paths present the arguments are written one by one in their given order, a path by its
  // name and a key as a JSON string.
  if (!has_paths()) {
    out += value::render_str_list(*plain_, plain_->size());
    return;
  }
  for (std::size_t i = 0; i < arguments_->size(); ++i) {
    if (i != 0) out += ", ";
    const ElementMapKey& a = (*arguments_)[i];
    if (a.path) {
      out += a.name.view();
    } else {
      append_json_string(out, a.key.view());
    }
  }
}

// ---- value_map() ------------------------------------------------------------------

ValueMapStep::ValueMapStep(bool include_tokens, ElementMapKeys keys)
    : keys_(std::move(keys)), tokens_(include_tokens ? kAll : kNone) {
  rebuild_key_header();
}

void ValueMapStep::rebuild_key_header() {
  // Prepares the keys an element having every requested property would show. Without arguments, or
  // with paths, the keys cannot be foretold and no header is kept; the reset comes first so that
  // an old one does not survive that return. Has to run again after tokens_ changes.
  key_header_.reset();
  if (!keys_.plain() || keys_.has_paths()) return;
  value::RecordKeys header;
  if ((tokens_ & kIds) != 0) header.emplace_back("id");
  if ((tokens_ & kLabels) != 0) header.emplace_back("label");
  for (const ShortString& k : *keys_.plain()) header.push_back(k);
  key_header_ = std::make_shared<const value::RecordKeys>(std::move(header));
}

void ValueMapStep::display(std::string& out) const {
  out += "value_map(";
  const bool all = tokens_ == kAll;
  if (all) {
    out += "true";
    // plain() is set as soon as arguments were given, paths alone included, so it tells whether a
    // comma is due.
    if (keys_.plain()) out += ", ";
  }
  keys_.display(out);
  out += ')';
  if (tokens_ == kIds) out += ".with(WithOptions.tokens, WithOptions.ids)";
  if (tokens_ == kLabels) out += ".with(WithOptions.tokens, WithOptions.labels)";
  for (const ByProjection& by : bys_) {
    out += ".by(";
    by.display(out);
    out += ')';
  }
}

std::optional<std::string> ValueMapStep::accept_with(WithTokens w) {
  // A refusal returns its message and leaves tokens_ as it was. An accepted option replaces the
  // earlier choice instead of adding to it: ids followed by labels shows labels only.
  const auto option = static_cast<WithOptions>(w.first);
  if (option != WithOptions::kTokens) {
    return std::string(error::with_options_text(option)) +
           " is not an option of value_map(), which takes WithOptions.tokens";
  }
  if (w.second > static_cast<std::uint8_t>(WithOptions::kMap)) {
    tokens_ = kAll;  // with(WithOptions.tokens) alone
  } else {
    switch (static_cast<WithOptions>(w.second)) {
      case WithOptions::kIds: tokens_ = kIds; break;
      case WithOptions::kLabels: tokens_ = kLabels; break;
      case WithOptions::kAll: tokens_ = kAll; break;
      case WithOptions::kNone:
      case WithOptions::kKeys:
      // keys and values are accepted here, but like none they show neither id nor label.
      case WithOptions::kValues: tokens_ = kNone; break;
      default:
        return std::string(error::with_options_text(static_cast<WithOptions>(w.second))) +
               " is not a value of WithOptions.tokens (ids, labels, all, none)";
    }
  }
  rebuild_key_header();
  return std::nullopt;
}

ModulatorAnswer ValueMapStep::accept_by(ByProjection projection, std::string_view) {
  // Never refuses on the spot: a problem is recorded with its one-based position and map_one()
  // reports it. So by(a).by(b) with two traversals records a problem at position 2. The projection
  // is stored even then, which keeps it visible in display().
  ++by_count_;
  switch (projection.kind()) {
    case Kind::kKeyList:
    case Kind::kColumn:
      refused_.record(by_count_, shared_by_refusal(projection));
      break;
    case Kind::kTraversal:
      if (!bys_.empty()) refused_.record(by_count_, "value_map() takes a single by()");
      break;
    default:
      refused_.record(by_count_, kOnlyATraversal);
      break;
  }
  bys_.push_back(std::move(projection));
  return kTaken;
}

std::vector<const ChildTraversal*> ValueMapStep::child_traversals() const {
  return traversal_children(bys_);
}

std::vector<ChildTraversal*> ValueMapStep::mutable_child_traversals() {
  // Gives write access to the by() children; paths_off, for one, reaches them this way to switch
  // off their path recording.
  return traversal_children(bys_);
}

bool ValueMapStep::may_fail_on_elements() const {
  // Judged from the set-up alone, without looking at an element. A removed element's failure does
  // not count, since the question concerns live ones.
  if (keys_.has_paths() || by_modulator_error(refused_, "value_map")) return true;
  return std::ranges::any_of(bys_, [](const ByProjection& by) { return by.kind() != Kind::kTraversal; });
}

Result<Traverser> ValueMapStep::map_one(TraversalContext& ctx, Traverser t) const {
  // Comes before the type check, so a refused by() is reported whatever value arrives.
  if (std::optional<Error> e = by_modulator_error(refused_, "value_map")) return fail(std::move(*e));
  if (t.value.as_vertex() == nullptr && t.value.as_edge() == nullptr) {
    return fail(error::type_mismatch_error_for_kind({"vertex", "edge"}, t.value.kind()));
  }
  // Declared at this level because the element's property pointer may look into it until the
  // properties have been copied into entries.
  graph::EdgeProperties edge_props;
  const std::optional<ElementView> element = element_view(run_graph(ctx), t.value, edge_props);
  Entries entries;
  if (tokens_ != kNone) {
    if (!element) return fail(removed(t.value));
    if ((tokens_ & kIds) != 0) entries.add(ShortString("id"), text(element->id));
    if ((tokens_ & kLabels) != 0 && element->label) {
      entries.add(ShortString("label"), text(*element->label));
    }
  }
  // Marks where the properties begin. It has to be counted, not derived from tokens_: an
  // unlabelled vertex with all tokens gives 1, not 2.
  const std::size_t token_count = entries.keys.size();
  KW_TRY(add_properties(keys_, element ? element->properties : nullptr, true, entries));

  if (!bys_.empty()) {
    Entries kept;
    for (std::size_t i = 0; i < entries.keys.size(); ++i) {
      if (i < token_count) {
        kept.add(std::move(entries.keys[i]), std::move(entries.values[i]));
        continue;
      }
      // Counts from the first property, so tokens do not shift the turn: with id and label in
      // front, i = 2 takes bys_[0].
      const std::size_t which = (i - token_count) % bys_.size();
      const ByProjection& by = bys_[which];
      if (by.kind() != Kind::kTraversal) {
        return fail(*by_modulator_error(ModulatorProblem{which + 1, kOnlyATraversal}, "value_map"));
      }
      // The child sees the property's one-element list as its value, along with the path, bulk and
      // sack of the incoming traverser.
      const Traverser holder{std::move(entries.values[i]), t.path, t.bulk, t.sack};
      KW_ASSIGN_OR_RETURN(std::optional<Traverser> first, child_first_result(ctx, *by.child(), holder));
      // A child without a result removes the property from the record; it is not an error. The key
      // is therefore moved only after this test.
      if (!first) continue;
      kept.add(std::move(entries.keys[i]), std::move(first->value));
    }
    entries = std::move(kept);
  }
  t.value = TraverserValue::record(shared_keys(key_header_, std::move(entries.keys)),
                                   std::move(entries.values));
  return t;
}

// ---- element_map() ----------------------------------------------------------------

ElementMapStep::ElementMapStep(ElementMapKeys keys) : keys_(std::move(keys)) {
  if (!keys_.plain() || keys_.has_paths()) return;
  // Starts with id and label because map_one() writes them ahead of the properties. An unlabelled
  // vertex does not match this header and gets its own key list.
  value::RecordKeys header{ShortString("id"), ShortString("label")};
  for (const ShortString& k : *keys_.plain()) header.push_back(k);
  key_header_ = std::make_shared<const value::RecordKeys>(std::move(header));
}

void ElementMapStep::display(std::string& out) const {
  out += "element_map(";
  keys_.display(out);
  out += ')';
}

Result<Traverser> ElementMapStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  Entries entries;
  // A Record or Object narrowed to the keys; "id" and "label" always stay.
  const auto narrowed = [&](std::string_view key) {
    // Without arguments everything stays. For the single key "name", an input with id, name and
    // age keeps id and name.
    if (!keys_.plain()) return true;
    return key == "id" || key == "label" || (!keys_.plain()->empty() && keys_.admits(key));
  };
  // Looks the paths up in t.value, so it must run before t.value is replaced by the new record.
  const auto add_paths = [&]() -> Status {
    for (const ElementMapKey& p : keys_.paths()) {
      KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> v,
                          graph::property_of_traverser_value(g, t.value, p.path->segments()));
      if (v) entries.add(p.name, std::move(*v));
    }
    return {};
  };
  if (t.value.as_vertex() != nullptr || t.value.as_edge() != nullptr) {
    graph::EdgeProperties edge_props;
    const std::optional<ElementView> element = element_view(g, t.value, edge_props);
    // A removed element fails even without arguments, unlike in value_map(), because id is part of
    // every element's record here.
    if (!element) return fail(removed(t.value));
    entries.add(ShortString("id"), text(element->id));
    if (element->label) entries.add(ShortString("label"), text(*element->label));
    KW_TRY(add_properties(keys_, element->properties, false, entries));
    t.value = TraverserValue::record(shared_keys(key_header_, std::move(entries.keys)),
                                     std::move(entries.values));
    return t;
  }
  if (const value::Record* r = t.value.as_record()) {
    // With no arguments a record is passed on untouched. An object has no such shortcut and is
    // rebuilt as a record.
    if (!keys_.plain()) return t;
    // Stops at the shorter of the two lists, so a key without a value, or the reverse, is left
    // out.
    const std::size_t n = std::min(r->keys->size(), r->values.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (narrowed((*r->keys)[i].view())) entries.add((*r->keys)[i], r->values[i]);
    }
    KW_TRY(add_paths());
  } else if (const value::TraverserValueMap* m = t.value.as_object()) {
    for (const value::TraverserMapEntry& e : *m) {
      const value::Value* k = e.key.computed_value();
      // Record keys are strings, so an entry under any other kind of key is left out.
      if (k == nullptr || !k->is_string()) continue;
      if (narrowed(k->as_string()->view())) entries.add(*k->as_string(), e.value);
    }
    KW_TRY(add_paths());
  } else {
    return fail(
        error::type_mismatch_error_for_kind({"vertex", "edge", "object"}, t.value.kind()));
  }
  // Replaces the value only now, since r and m look into the old one. The keys follow the input's
  // order and get a fresh list without consulting key_header_.
  t.value = TraverserValue::record(std::make_shared<const value::RecordKeys>(std::move(entries.keys)),
                                   std::move(entries.values));
  return t;
}

}  // namespace knotwarden::traversal::step
