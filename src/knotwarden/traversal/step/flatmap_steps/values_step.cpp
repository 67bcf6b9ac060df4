#include "knotwarden/traversal/step/flatmap_steps/values_step.hpp"

#include <algorithm>
#include <array>

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::PropertyRefForm;
using value::TraverserKind;
using value::TraverserValue;
using value::Value;

// The keys to read: none for every property.
using KeyList = std::optional<std::span<const std::string_view>>;

Traverser derived(const Traverser& t, TraverserValue v) {
  return Traverser{std::move(v), t.path, t.bulk, t.sack};
}

// References to an element's properties: every one in map order, or each
// listed key the element holds, in list order (a key listed twice twice);
// a stale element yields none. Whether a live element holds a listed key
// is read from the key's column where the graph keeps one, which answers
// for live elements alone; else `record()` gives the element's record (none
// when stale) and map_of() its map.
template <typename RecordOf, typename MapOf, typename MakeRef>
void emit_refs(TraversalContext& ctx, ElementKind kind, graph::ElementRef ref, RecordOf&& record, MapOf&& map_of,
               const KeyList& keys, const Traverser& t, TraverserBatch& out, MakeRef&& make) {
  if (!keys) {
    if (record() == nullptr) return;
    // An edge that never had a property has no map: it reads as empty.
    const value::PropertyMap* map = map_of();
    if (map == nullptr) return;
    for (const auto& entry : *map) out.push_back(derived(t, make(entry.key())));
    return;
  }
  for (const std::string_view key : *keys) {
    const graph::ColumnReads::Read c = ctx.columns.read(*ctx.graph, kind, ref, key);
    bool holds = c.answered && c.cell != graph::PropertyColumn::Cell::kNone;
    if (!c.answered) {
      if (record() == nullptr) return;
      const value::PropertyMap* map = map_of();
      holds = map != nullptr && map->find(key) != nullptr;
    }
    if (holds) out.push_back(derived(t, make(value::ShortString(key))));
  }
}

Status emit_element_refs(TraversalContext& ctx, PropertyRead read, const KeyList& keys,
                         const Traverser& t, TraverserBatch& out) {
  const PropertyRefForm form =
      read == PropertyRead::kValues ? PropertyRefForm::kValue : PropertyRefForm::kElement;
  if (const value::VertexRef* r = t.value.as_vertex()) {
    const graph::VertexRecord* rec = ctx.graph->vertex(graph::to_element_ref(*r));
    emit_refs(
        ctx, ElementKind::kVertex, graph::to_element_ref(*r), [&] { return rec; }, [&] { return &rec->properties; },
        keys, t, out, [&](const value::ShortString& k) { return TraverserValue::vertex_property(k, *r, form); });
    return {};
  }
  const value::EdgeRef r = *t.value.as_edge();
  // The record and its properties' view are read only where a column does
  // not answer: an edge's record is a read of its own.
  std::optional<const graph::EdgeRecord*> rec;
  const auto record = [&] {
    if (!rec) rec = ctx.graph->edge(graph::to_element_ref(r));
    return *rec;
  };
  graph::EdgeProperties props;
  bool shown = false;
  const auto map_of = [&] {
    if (!shown) ctx.graph->edge_properties_into(*record(), props);
    shown = true;
    return props.get();
  };
  emit_refs(ctx, ElementKind::kEdge, graph::to_element_ref(r), record, map_of, keys, t, out,
            [&](const value::ShortString& k) { return TraverserValue::edge_property(k, r, form); });
  return {};
}

// The members of an object map: every value in order, or per listed key the
// member under that text (taken out, so a repeated key yields it once).
void emit_members(value::TraverserValueMap map, const KeyList& keys, const Traverser& t,
                  TraverserBatch& out) {
  if (!keys) {
    for (value::TraverserMapEntry& e : std::move(map).take_entries()) {
      out.push_back(derived(t, std::move(e.value)));
    }
    return;
  }
  // Each key found through the map's index, not by a walk of its entries.
  std::vector<std::optional<std::size_t>> found;
  found.reserve(keys->size());
  for (const std::string_view key : *keys) {
    found.push_back(map.index_of(TraverserValue::computed(value::string_value_from_text(key))));
  }
  std::vector<value::TraverserMapEntry> entries = std::move(map).take_entries();
  std::vector<bool> taken(entries.size(), false);
  for (const std::optional<std::size_t> at : found) {
    if (!at || taken[*at]) continue;
    taken[*at] = true;
    out.push_back(derived(t, std::move(entries[*at].value)));
  }
}

// values() on a property reference: the current stored value, as a plain
// copy in its traverser form; an object gives its members. The references
// id(), label() and labels() make read the stored property of that name too:
// an element without one yields nothing.
Status emit_referenced_value(TraversalContext& ctx, const KeyList& keys, const Traverser& t,
                             TraverserBatch& out) {
  const Value* stored = graph::element_property(*ctx.graph, t.value);
  if (stored == nullptr) return {};
  Value plain = value::clone_plain_value(*stored);
  if (plain.is_object() || plain.is_vertex() || plain.is_edge() || plain.is_map()) {
    KW_ASSIGN_OR_RETURN(TraverserValue tv, value::traverser_value_from_value(std::move(plain)));
    emit_members(std::move(*tv.as_object()), keys, t, out);
    return {};
  }
  if (keys) return fail(error::type_mismatch_error({"object"}, value::value_type_name(plain)));
  KW_ASSIGN_OR_RETURN(TraverserValue tv, value::traverser_value_from_value(std::move(plain)));
  out.push_back(derived(t, std::move(tv)));
  return {};
}

void emit_record_fields(Traverser& t, const KeyList& keys, TraverserBatch& out) {
  value::Record& r = *t.value.as_record();
  const std::size_t n = std::min(r.keys ? r.keys->size() : 0, r.values.size());
  if (!keys) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(derived(t, std::move(r.values[i])));
    return;
  }
  // The first field of each name, found by a hash lookup: a walk of the
  // fields per key would cost keys x fields.
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(n);
  for (std::size_t i = 0; i < n; ++i) first.emplace((*r.keys)[i].view(), i);
  for (const std::string_view key : *keys) {
    const auto at = first.find(key);
    if (at != first.end()) out.push_back(derived(t, value::clone_traverser_value(r.values[at->second])));
  }
}

Status expand_keys(TraversalContext& ctx, PropertyRead read, const KeyList& keys, Traverser& t,
                   TraverserBatch& out) {
  switch (t.value.kind()) {
    case TraverserKind::kVertex:
    case TraverserKind::kEdge:
      return emit_element_refs(ctx, read, keys, t, out);
    default:
      break;
  }
  if (read == PropertyRead::kProperties) {
    return fail(error::type_mismatch_error_for_kind({"vertex", "edge"}, t.value.kind()));
  }
  switch (t.value.kind()) {
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty:
      return emit_referenced_value(ctx, keys, t, out);
    case TraverserKind::kRecord:
      emit_record_fields(t, keys, out);
      return {};
    case TraverserKind::kObject:
      emit_members(std::move(*t.value.as_object()), keys, t, out);
      return {};
    default:
      return fail(error::type_mismatch_error_for_kind({"vertex", "edge", "object"}, t.value.kind()));
  }
}

void write_key_list(std::string& out, std::string_view name,
                    const std::optional<std::vector<std::string>>& keys) {
  out += name;
  out += '(';
  if (keys && keys->empty()) out += "[]";
  if (keys) out += value::render_str_list(*keys, keys->size());
  out += ')';
}

}  // namespace

std::string_view property_read_entry_name(PropertyRead read) {
  return read == PropertyRead::kValues ? "values" : "properties";
}

std::unique_ptr<FlatMapStep> make_property_read_step(PropertyRead read,
                                                     std::vector<PropertyKeyArg> keys,
                                                     bool key_list) {
  bool any_path = false;
  for (const PropertyKeyArg& k : keys) any_path = any_path || std::holds_alternative<value::JsonPathRef>(k);
  if (any_path) return std::make_unique<PropertyPathsStep>(read, std::move(keys));
  if (keys.empty() && !key_list) return std::make_unique<PropertyKeysStep>(read, std::nullopt);
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (PropertyKeyArg& k : keys) names.push_back(std::move(std::get<std::string>(k)));
  return std::make_unique<PropertyKeysStep>(read, std::move(names));
}

// ---- PropertyKeysStep -----------------------------------------------------------

void PropertyKeysStep::display(std::string& out) const {
  write_key_list(out, property_read_entry_name(read_), keys_);
}

Status PropertyKeysStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  if (!keys_) return expand_keys(ctx, read_, std::nullopt, t, out);
  // A few keys, the usual call, are viewed without an allocation per
  // traverser.
  constexpr std::size_t kInline = 4;
  if (keys_->size() <= kInline) {
    std::array<std::string_view, kInline> views;
    std::copy(keys_->begin(), keys_->end(), views.begin());
    return expand_keys(ctx, read_, std::span<const std::string_view>(views.data(), keys_->size()), t, out);
  }
  std::vector<std::string_view> views(keys_->begin(), keys_->end());
  return expand_keys(ctx, read_, std::span<const std::string_view>(views), t, out);
}

// ---- PropertyPathsStep ----------------------------------------------------------

void PropertyPathsStep::display(std::string& out) const {
  out += property_read_entry_name(read_);
  out += '(';
  bool first = true;
  for (const PropertyKeyArg& k : keys_) {
    if (!first) out += ", ";
    first = false;
    if (const auto* name = std::get_if<std::string>(&k)) {
      value::write_script_string(out, *name);
    } else {
      out += value::json_path_script_text(*std::get<value::JsonPathRef>(k));
    }
  }
  out += ')';
}

Status PropertyPathsStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Every entry but the last reads a copy; the last takes the input.
    Traverser input = i + 1 < keys_.size() ? t : std::move(t);
    if (const auto* name = std::get_if<std::string>(&keys_[i])) {
      const std::string_view one[] = {*name};
      KW_TRY(expand_keys(ctx, read_, std::span<const std::string_view>(one), input, out));
    } else {
      KW_TRY(expand_path(ctx, input, *std::get<value::JsonPathRef>(keys_[i]), out));
    }
  }
  return {};
}

Status PropertyPathsStep::expand_path(TraversalContext& ctx, const Traverser& t,
                                      const value::JsonPath& path, TraverserBatch& out) const {
  const TraverserValue& v = t.value;
  const graph::TraversalGraph& g = *ctx.graph;
  if (read_ == PropertyRead::kProperties) {
    if (v.kind() != TraverserKind::kVertex && v.kind() != TraverserKind::kEdge) {
      return fail(error::type_mismatch_error_for_kind({"vertex", "edge"}, v.kind()));
    }
    KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> hit,
                        graph::property_of_traverser_value(g, v, path.segments()));
    if (!hit) return {};
    KW_ASSIGN_OR_RETURN(Value plain, graph::resolve_plain_value(g, *hit));
    out.push_back(derived(t, TraverserValue::path_property(value::ShortString(value::fmt_json_path(path)),
                                                           std::move(plain))));
    return {};
  }
  switch (v.kind()) {
    case TraverserKind::kPathProperty:
    case TraverserKind::kPath:
    case TraverserKind::kEntry:
    case TraverserKind::kSchema:
    case TraverserKind::kGraph:
      return fail(error::type_mismatch_error_for_kind({"vertex", "edge", "object"}, v.kind()));
    default:
      break;
  }
  // One plain name on a live element reads as the name key does: a
  // reference, not a copy.
  if (path.size() == 1 && path[0].is_name()) {
    const std::string_view name = path[0].name();
    if (const value::VertexRef* r = v.as_vertex()) {
      if (const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*r))) {
        if (rec->properties.find(name) != nullptr) {
          out.push_back(derived(
              t, TraverserValue::vertex_property(value::ShortString(name), *r, PropertyRefForm::kValue)));
        }
        return {};
      }
    } else if (const value::EdgeRef* e = v.as_edge()) {
      const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(*e));
      if (rec != nullptr) {
        if (g.with_edge_property(*rec, name, [](const Value* found) { return found != nullptr; })) {
          out.push_back(derived(
              t, TraverserValue::edge_property(value::ShortString(name), *e, PropertyRefForm::kValue)));
        }
        return {};
      }
    }
  }
  KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> hit,
                      graph::property_of_traverser_value(g, v, path.segments()));
  if (hit) out.push_back(derived(t, std::move(*hit)));
  return {};
}

}  // namespace knotwarden::traversal::step
