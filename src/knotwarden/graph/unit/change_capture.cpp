// Change capture: derives a unit's ChangeSet from its undo log and the
// graph's current state. The walk goes from the newest entry to the oldest
// over private copies ("shadows") of the touched elements, rolling them back
// one entry at a time, so each entry's after image is the shadow before it
// is rolled back and its before image is the entry itself. The graph is only
// read.
#include <map>
#include <unordered_map>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/graph/internal/diag.hpp"
#include "knotwarden/graph/internal/property_ops.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::graph {

std::string_view mutation_op_name(const Mutation& m) {
  static constexpr std::string_view kNames[] = {
      "add_vertex",  "drop_vertex",  "add_edge",     "drop_edge",
      "set_property", "remove_property", "add_label", "remove_label",
      "set_edge_label", "set_schema", "set_definition"};
  return kNames[m.index()];
}

namespace {

void capture_diagnostic(std::string_view message, std::string_view id) {
  internal::graph_element_error_event("knotwarden::graph::capture", message, id);
}

void capture_slot_diagnostic(std::string_view message, std::uint32_t slot) {
  internal::graph_slot_error_event("knotwarden::graph::capture", message, slot);
}

struct VertexShadow {
  bool present = false;
  LabelList labels;
  PropertyMap properties;
};

struct EdgeShadow {
  bool present = false;
  PropertyMap properties;
  std::optional<ShortString> label;
  ShortString out_id;
  ShortString in_id;
};

std::vector<std::string> to_strings(const LabelList& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.push_back(l.str());
  return out;
}

std::optional<std::string> opt_str(const std::optional<ShortString>& s) {
  return s ? std::optional<std::string>(s->str()) : std::nullopt;
}

// Change sets carry plain strings only.
void expand(Value& v) {
  if (!value::contains_compressed(v)) return;
  if (auto plain = value::try_clone_plain_value(v)) v = std::move(*plain);
}
void expand(PropertyMap& m) {
  for (auto& e : m) expand(e.value());
}

// The shadows of the elements a unit touched, by id. Most units touch a
// few elements, found by a scan of an inline array with no allocation and
// no hashing; past kScanned an index by id takes over, so that a bulk unit
// stays linear in its size. A shadow's address lasts until the next
// find_or_add on the same table.
template <typename Shadow>
class ShadowTable {
 public:
  // The shadow of `id`, or nullptr when none was made.
  Shadow* find(const ShortString& id) {
    if (index_.empty()) {
      for (Entry& e : entries_) {
        if (e.id == id) return &e.shadow;
      }
      return nullptr;
    }
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &entries_[it->second].shadow;
  }

  // The shadow of `id`, and true when it was made just now (empty).
  std::pair<Shadow*, bool> find_or_add(const ShortString& id) {
    if (index_.empty()) {
      for (Entry& e : entries_) {
        if (e.id == id) return {&e.shadow, false};
      }
    } else if (const auto it = index_.find(id); it != index_.end()) {
      return {&entries_[it->second].shadow, false};
    }
    entries_.emplace_back(Entry{id, Shadow{}});
    if (entries_.size() > kScanned) {
      if (index_.empty()) {
        index_.reserve(entries_.size() * 2);
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].id, i);
      } else {
        index_.emplace(id, entries_.size() - 1);
      }
    }
    return {&entries_.back().shadow, true};
  }

 private:
  static constexpr std::size_t kScanned = 16;
  struct Entry {
    ShortString id;
    Shadow shadow;
  };
  base::SmallVector<Entry, 2> entries_;
  std::unordered_map<ShortString, std::size_t> index_;
};

// The slots whose adds the walk has passed, as disjoint runs: the live
// element in such a slot did not exist yet at the point the walk has
// reached. An import's adds are a few long runs, and a script's adds one by
// one fill neighbouring slots, so the set stays a handful of runs.
class PassedSlots {
 public:
  void add(std::uint32_t first, std::uint32_t count) {
    if (count == 0) return;
    std::uint64_t lo = first;
    std::uint64_t hi = std::uint64_t{first} + count;  // one past the last
    // Runs that touch [lo, hi) merge into it.
    auto it = runs_.upper_bound(static_cast<std::uint32_t>(lo));
    if (it != runs_.begin()) {
      const auto before = std::prev(it);
      if (before->second >= lo) {
        lo = before->first;
        hi = std::max<std::uint64_t>(hi, before->second);
        it = runs_.erase(before);
      }
    }
    while (it != runs_.end() && it->first <= hi) {
      hi = std::max<std::uint64_t>(hi, it->second);
      it = runs_.erase(it);
    }
    runs_.emplace_hint(it, static_cast<std::uint32_t>(lo), hi);
  }

  bool contains(std::uint32_t slot) const {
    auto it = runs_.upper_bound(slot);
    if (it == runs_.begin()) return false;
    --it;
    return slot < it->second;
  }

 private:
  std::map<std::uint32_t, std::uint64_t> runs_;  // first slot -> one past the last
};

class Capture {
 public:
  explicit Capture(const TraversalGraph& g) : g_(g) {}

  // The shadows newer entries made, if any: an added element that no later
  // entry touched has none, and its add reads the graph directly.
  VertexShadow* made_vertex(const ShortString& id) { return vertices_.find(id); }
  EdgeShadow* made_edge(const ShortString& id) { return edges_.find(id); }

  // Records that the walk has passed the adds of these slots.
  void pass_vertex_adds(std::uint32_t first, std::uint32_t count) { passed_vertices_.add(first, count); }
  void pass_edge_adds(std::uint32_t first, std::uint32_t count) { passed_edges_.add(first, count); }
  bool vertex_add_passed(std::uint32_t slot) const { return passed_vertices_.contains(slot); }
  bool edge_add_passed(std::uint32_t slot) const { return passed_edges_.contains(slot); }

  VertexShadow& vertex(const ShortString& id) {
    auto [s, fresh] = vertices_.find_or_add(id);
    if (fresh) {
      const auto ref = g_.vertex_by_id(id);
      const VertexRecord* v = ref && !passed_vertices_.contains(ref->slot) ? g_.vertex(*ref) : nullptr;
      if (v != nullptr) {
        s->present = true;
        s->labels = v->labels;
        s->properties = v->properties;
      }
    }
    return *s;
  }

  EdgeShadow& edge(const ShortString& id) {
    auto [shadow, fresh] = edges_.find_or_add(id);
    if (fresh) {
      const auto ref = g_.edge_by_id(id);
      const EdgeRecord* e = ref && !passed_edges_.contains(ref->slot) ? g_.edge(*ref) : nullptr;
      if (e != nullptr) {
        const VertexRecord* src = g_.vertex(g_.edge_source(*ref));
        const VertexRecord* dst = g_.vertex(g_.edge_target(*ref));
        if (src != nullptr && dst != nullptr) {
          EdgeShadow& s = *shadow;
          s.present = true;
          const EdgeProperties props = g_.edge_properties(*e);
          s.properties = *props;
          if (const auto l = g_.edge_label_text(e->label)) s.label = ShortString(*l);
          s.out_id = src->id;
          s.in_id = dst->id;
        }
      }
    }
    return *shadow;
  }

  void set_edge(const RemovedEdge& r) {
    EdgeShadow& s = *edges_.find_or_add(r.id).first;
    s.present = true;
    s.properties = r.properties;
    s.label = r.label;
    s.out_id = r.out_id;
    s.in_id = r.in_id;
  }

  const GraphSchema& schema_now() {
    if (!schema_) {
      const auto& state = g_.schema_state();
      SharedGuard guard(state->lock);
      schema_ = std::make_unique<GraphSchema>(clone_schema(state->schema));
    }
    return *schema_;
  }
  std::unique_ptr<GraphSchema>& schema_slot() { return schema_; }

  // The definition under (kind, name) at the point the walk has reached:
  // first the catalog's, then each entry's before image. Images are shared
  // and never changed.
  std::shared_ptr<const Definition>& definition(std::uint8_t kind, std::string_view name) {
    std::string key(1, static_cast<char>(kind));
    key += name;
    auto [it, fresh] = definitions_.try_emplace(std::move(key));
    if (fresh) {
      if (const Definition* d = g_.definition_catalog().find_by_kind_and_name(kind, name)) {
        it->second = std::make_shared<const Definition>(*d);
      }
    }
    return it->second;
  }

 private:
  const TraversalGraph& g_;
  ShadowTable<VertexShadow> vertices_;
  ShadowTable<EdgeShadow> edges_;
  std::unique_ptr<GraphSchema> schema_;
  std::unordered_map<std::string, std::shared_ptr<const Definition>> definitions_;
  PassedSlots passed_vertices_;
  PassedSlots passed_edges_;
};

mutation::DropEdge drop_edge_of(const RemovedEdge& r) {
  return mutation::DropEdge{r.id.str(), opt_str(r.label), r.out_id.str(), r.in_id.str(),
                            r.properties};
}

void emit_property(std::vector<Mutation>& out, ElementKind kind, const ShortString& id,
                   const ShortString& key, std::optional<Value> before,
                   std::optional<Value> after) {
  if (after) {
    out.emplace_back(mutation::SetProperty{{kind, id.str()}, key.str(), std::move(before),
                                           std::move(*after)});
  } else if (before) {
    out.emplace_back(mutation::RemoveProperty{{kind, id.str()}, key.str(), std::move(*before)});
  }
}

}  // namespace

std::vector<Mutation> TraversalGraph::capture_changes(std::uint64_t start) const {
  std::vector<Mutation> out;
  if (start >= undo_log_.size()) return out;
  // A run of adds is one entry but a mutation per element, and a dropped
  // vertex one per incident edge too.
  std::size_t expected = 0;
  for (std::size_t i = start; i < undo_log_.size(); ++i) {
    const UndoEntry& entry = undo_log_[i];
    if (const auto* v = std::get_if<undo::VertexAdded>(&entry)) {
      expected += v->count;
    } else if (const auto* e = std::get_if<undo::EdgeAdded>(&entry)) {
      expected += e->count;
    } else if (const auto* d = std::get_if<undo::VertexDropped>(&entry)) {
      expected += 1 + d->payload->edges.size();
    } else {
      expected += 1;
    }
  }
  out.reserve(expected);
  Capture cap(*this);
  // Added elements are logged by slot. The walk goes back in time, so a
  // slot's occupant at each entry is the graph's, unless a later drop (met
  // first) emptied or refilled the slot: then it is the dropped element.
  std::unordered_map<std::uint32_t, ShortString> vertex_slot_ids;
  std::unordered_map<std::uint32_t, ShortString> edge_slot_ids;
  const auto occupant = [](auto& ids, std::uint32_t slot,
                           const ShortString* live) -> std::optional<ShortString> {
    if (const auto it = ids.find(slot); it != ids.end()) {
      ShortString id = std::move(it->second);
      ids.erase(it);
      return id;
    }
    if (live != nullptr) return *live;
    return std::nullopt;
  };
  // An added element that no newer entry touched is as the graph holds it:
  // its add is read from its slot, with no shadow made. Once the walk has
  // passed the add, the slot's live element counts as not there yet.
  const auto added_vertex = [&](std::uint32_t slot) {
    const auto live = vertex_at(slot);
    if (live && !vertex_slot_ids.contains(slot)) {
      const VertexRecord& v = *vertices_[slot].record;
      if (cap.made_vertex(v.id) == nullptr) {
        if (cap.vertex_add_passed(slot)) {
          capture_slot_diagnostic("capture: added vertex not found", slot);
        } else {
          out.emplace_back(mutation::AddVertex{v.id.str(), to_strings(v.labels), v.properties});
        }
        return;
      }
    }
    const auto id = occupant(vertex_slot_ids, slot, live ? &vertices_[slot].record->id : nullptr);
    VertexShadow* s = id ? &cap.vertex(*id) : nullptr;
    if (s == nullptr || !s->present) {
      capture_slot_diagnostic("capture: added vertex not found", slot);
      return;
    }
    s->present = false;
    out.emplace_back(mutation::AddVertex{id->str(), to_strings(s->labels),
                                         std::move(s->properties)});
    s->labels.clear();
    s->properties = PropertyMap();
  };
  const auto added_edge = [&](std::uint32_t slot) {
    const auto live = edge_at(slot);
    if (live && !edge_slot_ids.contains(slot) && cap.made_edge(edges_[slot].id) == nullptr) {
      const EdgeRecord& e = edges_[slot];
      const VertexRecord* src = vertex(edge_source(*live));
      const VertexRecord* dst = vertex(edge_target(*live));
      if (cap.edge_add_passed(slot) || src == nullptr || dst == nullptr) {
        capture_slot_diagnostic("capture: added edge not found", slot);
        return;
      }
      const auto label = edge_label_text(e.label);
      const EdgeProperties props = edge_properties(e);
      out.emplace_back(mutation::AddEdge{e.id.str(), label ? std::optional<std::string>(*label) : std::nullopt,
                                         src->id.str(), dst->id.str(), *props});
      return;
    }
    const auto id = occupant(edge_slot_ids, slot, live ? &edges_[slot].id : nullptr);
    EdgeShadow* s = id ? &cap.edge(*id) : nullptr;
    if (s == nullptr || !s->present) {
      capture_slot_diagnostic("capture: added edge not found", slot);
      return;
    }
    s->present = false;
    out.emplace_back(mutation::AddEdge{id->str(), opt_str(s->label), s->out_id.str(),
                                       s->in_id.str(), std::move(s->properties)});
    s->properties = PropertyMap();
  };

  for (std::size_t i = undo_log_.size(); i-- > start;) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, undo::VertexAdded>) {
            for (std::uint32_t k = e.count; k-- > 0;) added_vertex(e.first_slot + k);
            cap.pass_vertex_adds(e.first_slot, e.count);
          } else if constexpr (std::is_same_v<E, undo::EdgeAdded>) {
            for (std::uint32_t k = e.count; k-- > 0;) added_edge(e.first_slot + k);
            cap.pass_edge_adds(e.first_slot, e.count);
          } else if constexpr (std::is_same_v<E, undo::VertexDropped>) {
            const VertexDroppedPayload& p = *e.payload;
            vertex_slot_ids.insert_or_assign(p.vertex.slot, p.vertex.id);
            for (const RemovedEdge& r : p.edges) edge_slot_ids.insert_or_assign(r.places.slot, r.id);
            out.emplace_back(mutation::DropVertex{p.vertex.id.str(), to_strings(p.vertex.labels),
                                                  p.vertex.properties});
            VertexShadow& s = cap.vertex(p.vertex.id);
            s.present = true;
            s.labels = p.vertex.labels;
            s.properties = p.vertex.properties;
            for (auto it = p.edges.rbegin(); it != p.edges.rend(); ++it) {
              out.emplace_back(drop_edge_of(*it));
              cap.set_edge(*it);
            }
          } else if constexpr (std::is_same_v<E, undo::EdgeDropped>) {
            edge_slot_ids.insert_or_assign(e.edge->places.slot, e.edge->id);
            out.emplace_back(drop_edge_of(*e.edge));
            cap.set_edge(*e.edge);
          } else if constexpr (std::is_same_v<E, undo::VertexPropertyWritten>) {
            VertexShadow& s = cap.vertex(e.id);
            if (!s.present) {
              capture_diagnostic("capture: vertex of a property write not found", e.id);
              return;
            }
            std::optional<Value> after;
            if (const Value* v = s.properties.find(e.key)) after = value::clone_value(*v);
            std::optional<Value> before;
            if (e.before) before = value::clone_value(*e.before);
            internal::restore_property(s.properties, e.key, e.position,
                                       before ? std::optional<Value>(value::clone_value(*before))
                                              : std::nullopt);
            emit_property(out, ElementKind::kVertex, e.id, e.key, std::move(before),
                          std::move(after));
          } else if constexpr (std::is_same_v<E, undo::EdgePropertyWritten>) {
            EdgeShadow& s = cap.edge(e.id);
            if (!s.present) {
              capture_diagnostic("capture: edge of a property write not found", e.id);
              return;
            }
            std::optional<Value> after;
            if (const Value* v = s.properties.find(e.key)) after = value::clone_value(*v);
            std::optional<Value> before;
            if (e.before) before = value::clone_value(*e.before);
            if (e.created_map) {
              s.properties = PropertyMap();
            } else {
              internal::restore_property(s.properties, e.key, e.position,
                                         before ? std::optional<Value>(value::clone_value(*before))
                                                : std::nullopt);
            }
            emit_property(out, ElementKind::kEdge, e.id, e.key, std::move(before),
                          std::move(after));
          } else if constexpr (std::is_same_v<E, undo::VertexLabelsChanged>) {
            VertexShadow& s = cap.vertex(e.id);
            if (!s.present) {
              capture_diagnostic("capture: vertex of a label change not found", e.id);
              return;
            }
            const LabelList after = std::move(s.labels);
            const LabelList& before = *e.labels;
            s.labels = before;
            // Emitted newest first and reversed at the end: the additions are
            // pushed first so that the final order is removals, then additions.
            for (auto it = after.rbegin(); it != after.rend(); ++it) {
              bool had = false;
              for (const auto& b : before) had = had || b == *it;
              if (!had) out.emplace_back(mutation::AddLabel{e.id.str(), it->str()});
            }
            for (auto it = before.rbegin(); it != before.rend(); ++it) {
              bool kept = false;
              for (const auto& a : after) kept = kept || a == *it;
              if (!kept) out.emplace_back(mutation::RemoveLabel{e.id.str(), it->str()});
            }
          } else if constexpr (std::is_same_v<E, undo::EdgeLabelChanged>) {
            EdgeShadow& s = cap.edge(e.id);
            if (!s.present) {
              capture_diagnostic("capture: edge of a label change not found", e.id);
              return;
            }
            std::optional<ShortString> after = std::exchange(s.label, e.label);
            if (!after) {
              capture_diagnostic("capture: edge label change to no label", e.id);
              return;
            }
            out.emplace_back(mutation::SetEdgeLabel{e.id.str(), opt_str(e.label), after->str()});
          } else if constexpr (std::is_same_v<E, undo::SchemaReplaced>) {
            cap.schema_now();
            auto& shadow = cap.schema_slot();
            out.emplace_back(mutation::SetSchema{
                std::make_unique<GraphSchema>(clone_schema(*e.schema)), std::move(shadow)});
            shadow = std::make_unique<GraphSchema>(clone_schema(*e.schema));
          } else if constexpr (std::is_same_v<E, undo::DefinitionChanged>) {
            auto& shadow = cap.definition(e.kind, e.name.view());
            out.emplace_back(mutation::SetDefinition{e.kind, e.name.str(), e.before, shadow});
            shadow = e.before;
          }
        },
        undo_log_[i]);
  }
  std::reverse(out.begin(), out.end());
  for (Mutation& m : out) {
    std::visit(
        [](auto& mu) {
          using M = std::decay_t<decltype(mu)>;
          if constexpr (requires { mu.properties; }) {
            expand(mu.properties);
          }
          if constexpr (std::is_same_v<M, mutation::SetProperty>) {
            if (mu.before) expand(*mu.before);
            expand(mu.after);
          } else if constexpr (std::is_same_v<M, mutation::RemoveProperty>) {
            expand(mu.before);
          }
        },
        m);
  }
  return out;
}

}  // namespace knotwarden::graph
