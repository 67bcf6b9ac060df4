/*
 * Checks recorded mutations against a graph's present state and writes them again through the
 * graph's own calls. apply_change_set opens one unit and walks the mutations in order; in strict
 * mode check_recorded_change runs just before apply_recorded_change, so a later check sees what
 * earlier mutations wrote. The check only reads and compares before images, while the apply step
 * looks the ids up anew and works from the after images. A refusal, an error or an exception in
 * that walk rolls the unit back. After a commit, the sequences and last-commit values are set from
 * the change set.
 */
#include "knotwarden/graph/replay.hpp"

#include <algorithm>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::graph {

namespace {

constexpr std::string_view kVertexMissing = "the vertex is missing";
constexpr std::string_view kEdgeMissing = "the edge is missing";

// The current value of a property: missing (the id is not indexed), absent,
// or the value.
struct PropertyRead {
  // Test this first: value is null in this case too, and a null value alone means that the element
  // is there but lacks the key.
  bool missing = false;
  const value::Value* value = nullptr;
};

// An edge that is indexed but yields no record counts as present without the key, not as missing.
// A SetProperty recorded with no before value then passes, while one recorded with a before value
// is refused.
PropertyRead read_property(const TraversalGraph& g, const mutation::ElementId& el, std::string_view key) {
  if (el.kind == ElementKind::kVertex) {
    const VertexRecord* v = g.live_vertex_by_id(el.id);
    if (v == nullptr) return {true, nullptr};
    return {false, v->properties.find(key)};
  }
  const auto ref = g.edge_by_id(el.id);
  if (!ref) return {true, nullptr};
  const EdgeRecord* e = g.edge(*ref);
  return {false, e == nullptr ? nullptr : g.edge_property_value(*e, key)};
}

// Order counts: {"b", "a"} against {"a", "b"} differs at index 0. The size test comes first and
// also keeps want[i] in range.
bool labels_equal(const LabelList& have, const std::vector<std::string>& want) {
  if (have.size() != want.size()) return false;
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i].view() != want[i]) return false;
  }
  return true;
}

bool carries_label(const VertexRecord& v, std::string_view label) {
  for (const auto& l : v.labels) {
    if (l.view() == label) return true;
  }
  return false;
}

Error vertex_not_found(const std::string& id) {
  return error::box_graph_error(error::GraphError(error::GraphError::VertexNotFound{id}));
}
Error edge_not_found(const std::string& id) {
  return error::box_graph_error(error::GraphError(error::GraphError::EdgeNotFound{id}));
}

// Runs at the moment of the write, so a vertex added earlier in the same change set is found, and
// an unknown id becomes an error before the mutation has written anything.
Result<ElementRef> find_vertex(const TraversalGraph& g, const std::string& id) {
  const auto r = g.vertex_by_id(id);
  if (!r) return std::unexpected(vertex_not_found(id));
  return *r;
}
Result<ElementRef> find_edge(const TraversalGraph& g, const std::string& id) {
  const auto r = g.edge_by_id(id);
  if (!r) return std::unexpected(edge_not_found(id));
  return *r;
}

// Keeps order and duplicates as recorded; a later DropVertex check compares labels by position.
LabelList to_labels(const std::vector<std::string>& labels) {
  LabelList out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.emplace_back(l);
  return out;
}

std::string differs(std::string_view what, std::string_view name, std::string_view rest) {
  return std::string(what) + " '" + std::string(name) + "' " + std::string(rest);
}

}  // namespace

// One branch per kind of mutation, each returning a reason or falling through to the nullopt at
// the end. A new kind without a branch here would therefore pass unchecked, and in
// apply_recorded_change it would succeed without writing.
std::optional<std::string> check_recorded_change(const TraversalGraph& g, const Mutation& m,
                                                 bool check_schema) {
  return std::visit(
      [&](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, mutation::AddVertex>) {
          if (g.vertex_by_id(x.id)) return std::string("the vertex exists already");
        } else if constexpr (std::is_same_v<T, mutation::DropVertex>) {
          const auto ref = g.vertex_by_id(x.id);
          if (!ref) return std::string(kVertexMissing);
          const VertexRecord* v = g.vertex(*ref);
          // A vertex without a record matches only a drop recorded with no labels and no
          // properties.
          const bool same = v != nullptr ? labels_equal(v->labels, x.labels) &&
                                               value::property_map_eq(v->properties, x.properties)
                                         : x.labels.empty() && x.properties.empty();
          if (!same) return std::string("its labels or properties differ from the dropped ones");
        } else if constexpr (std::is_same_v<T, mutation::AddEdge>) {
          if (g.edge_by_id(x.id)) return std::string("the edge exists already");
        } else if constexpr (std::is_same_v<T, mutation::DropEdge>) {
          const auto ref = g.edge_by_id(x.id);
          if (!ref) return std::string(kEdgeMissing);
          const EdgeRecord* e = g.edge(*ref);
          const VertexRecord* src = e != nullptr ? g.vertex(g.edge_source(*ref)) : nullptr;
          const VertexRecord* dst = e != nullptr ? g.vertex(g.edge_target(*ref)) : nullptr;
          // src and dst are non-null only when e is, so the chain stops before the lambda reads
          // *e. An edge without a record is thus refused, unlike a vertex without one.
          bool same = src != nullptr && dst != nullptr && src->id.view() == x.out_id &&
                      dst->id.view() == x.in_id && [&] {
                        const EdgeProperties props = g.edge_properties(*e);
                        return value::property_map_eq(*props, x.properties);
                      }();
          if (same) {
            const auto label = g.edge_label_text(e->label);
            // Comparing has_value first means *x.label is read only when both sides have a label;
            // one labelled side against an unlabelled one is already a difference.
            same = label.has_value() == x.label.has_value() && (!label || *label == *x.label);
          }
          if (!same) return std::string("its label, endpoints or properties differ from the dropped ones");
        } else if constexpr (std::is_same_v<T, mutation::SetProperty> ||
                             std::is_same_v<T, mutation::RemoveProperty>) {
          const PropertyRead now = read_property(g, x.element, x.key);
          if (now.missing) {
            return std::string(x.element.kind == ElementKind::kVertex ? kVertexMissing : kEdgeMissing);
          }
          bool same;
          if constexpr (std::is_same_v<T, mutation::SetProperty>) {
            // No recorded before value means the key must be absent now. With x holding 1 in the
            // graph and no before value in the mutation, the change is refused.
            same = x.before ? now.value != nullptr && value::value_eq(*now.value, *x.before)
                            : now.value == nullptr;
          } else {
            // A removal has a before value in every case, so an absent key is a difference here.
            same = now.value != nullptr && value::value_eq(*now.value, x.before);
          }
          if (!same) return "property '" + x.key + "' differs from the recorded before value";
        } else if constexpr (std::is_same_v<T, mutation::AddLabel> ||
                             std::is_same_v<T, mutation::RemoveLabel>) {
          const VertexRecord* v = g.live_vertex_by_id(x.id);
          if (v == nullptr) return std::string(kVertexMissing);
          // These two kinds carry no before image; the label's presence stands in for it. Adding
          // needs the label absent, removing needs it present.
          const bool has = carries_label(*v, x.label);
          if constexpr (std::is_same_v<T, mutation::AddLabel>) {
            if (has) return "the vertex has the label '" + x.label + "' already";
          } else {
            if (!has) return "the vertex lacks the label '" + x.label + "'";
          }
        } else if constexpr (std::is_same_v<T, mutation::SetEdgeLabel>) {
          const auto ref = g.edge_by_id(x.id);
          if (!ref) return std::string(kEdgeMissing);
          const EdgeRecord* e = g.edge(*ref);
          const auto label = e != nullptr ? g.edge_label_text(e->label) : std::nullopt;
          const bool same = label.has_value() == x.before.has_value() && (!label || *label == *x.before);
          if (!same) return std::string("its label differs from the recorded before label");
        } else if constexpr (std::is_same_v<T, mutation::SetSchema>) {
          if (!check_schema) return std::nullopt;
          std::string now;
          {
            // The shared lock covers just the rendering of the live schema. The recorded schema
            // belongs to the mutation, so it is rendered and compared after the lock is released.
            SharedGuard guard(g.schema_state()->lock);
            now = schema::schema_document_json(g.schema_state()->schema);
          }
          // A change recorded without a before schema is compared with the document of an empty
          // GraphSchema, not let through.
          const std::string before =
              x.before ? schema::schema_document_json(*x.before) : schema::schema_document_json(GraphSchema());
          if (now != before) return std::string("the schema differs from the recorded before image");
        } else if constexpr (std::is_same_v<T, mutation::SetDefinition>) {
          const Definition* now = g.definition_catalog().find_by_kind_and_name(x.kind, x.name);
          // Both sides absent is a match, one side absent is a difference, and two definitions are
          // compared by content.
          const bool same = now == nullptr ? x.before == nullptr
                                           : x.before != nullptr && definitions_equal(*now, *x.before);
          if (!same) {
            return differs("the " + error::definition_kind_text(x.kind), x.name,
                           "differs from the recorded before image");
          }
        }
        return std::nullopt;
      },
      m);
}

// The mutation is const and keeps its values: the graph is given copies or clones, so one change
// set can be applied to several graphs. Ids are resolved before the write in each branch that
// needs them.
Status apply_recorded_change(TraversalGraph& g, const Mutation& m) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, mutation::AddVertex>) {
          KW_TRY(g.add_vertex(ShortString(x.id), to_labels(x.labels), x.properties));
        } else if constexpr (std::is_same_v<T, mutation::DropVertex>) {
          KW_ASSIGN_OR_RETURN(const ElementRef v, find_vertex(g, x.id));
          KW_TRY(g.remove_vertex(v));
        } else if constexpr (std::is_same_v<T, mutation::AddEdge>) {
          KW_ASSIGN_OR_RETURN(const ElementRef out, find_vertex(g, x.out_id));
          // The source is looked up before the target, so when both are unknown the error names
          // the source.
          KW_ASSIGN_OR_RETURN(const ElementRef in, find_vertex(g, x.in_id));
          std::optional<ShortString> label;
          if (x.label) label = ShortString(*x.label);
          KW_TRY(g.add_edge(ShortString(x.id), std::move(label), out, in, x.properties));
        } else if constexpr (std::is_same_v<T, mutation::DropEdge>) {
          KW_ASSIGN_OR_RETURN(const ElementRef e, find_edge(g, x.id));
          KW_TRY(g.remove_edge(e));
        } else if constexpr (std::is_same_v<T, mutation::SetProperty>) {
          if (x.element.kind == ElementKind::kVertex) {
            KW_ASSIGN_OR_RETURN(const ElementRef v, find_vertex(g, x.element.id));
            KW_TRY(g.set_vertex_property(v, ShortString(x.key), value::clone_value(x.after)));
          } else {
            KW_ASSIGN_OR_RETURN(const ElementRef e, find_edge(g, x.element.id));
            KW_TRY(g.set_edge_property(e, ShortString(x.key), value::clone_value(x.after)));
          }
        } else if constexpr (std::is_same_v<T, mutation::RemoveProperty>) {
          if (x.element.kind == ElementKind::kVertex) {
            KW_ASSIGN_OR_RETURN(const ElementRef v, find_vertex(g, x.element.id));
            KW_TRY(g.remove_vertex_property(v, x.key));
          } else {
            KW_ASSIGN_OR_RETURN(const ElementRef e, find_edge(g, x.element.id));
            KW_TRY(g.remove_edge_property(e, x.key));
          }
        } else if constexpr (std::is_same_v<T, mutation::AddLabel>) {
          KW_ASSIGN_OR_RETURN(const ElementRef v, find_vertex(g, x.id));
          KW_TRY(g.add_vertex_label(v, ShortString(x.label)));
        } else if constexpr (std::is_same_v<T, mutation::RemoveLabel>) {
          KW_ASSIGN_OR_RETURN(const ElementRef v, find_vertex(g, x.id));
          KW_TRY(g.drop_vertex_label(v, x.label));
        } else if constexpr (std::is_same_v<T, mutation::SetEdgeLabel>) {
          KW_ASSIGN_OR_RETURN(const ElementRef e, find_edge(g, x.id));
          KW_TRY(g.set_edge_label(e, ShortString(x.after)));
        } else if constexpr (std::is_same_v<T, mutation::SetSchema>) {
          // No after image means an empty schema. The copy is made before the write unit starts,
          // and the callback moves it out, so the callback can do its work only once.
          GraphSchema after = x.after ? clone_schema(*x.after) : GraphSchema();
          return g.with_write_unit([&](TraversalGraph& t) { return t.replace_schema(std::move(after)); });
        } else if constexpr (std::is_same_v<T, mutation::SetDefinition>) {
          if (x.after) {
            Definition copy = *x.after;
            return g.with_write_unit(
                [&](TraversalGraph& t) { return t.set_definition(std::move(copy)); });
          }
          // remove_definition reports an absent definition as false, not as an error. It is turned
          // into NotFound here, so replay fails on such a removal even when strict is off.
          KW_ASSIGN_OR_RETURN(const bool removed,
                              g.with_write_unit([&](TraversalGraph& t) {
                                return t.remove_definition(x.kind, x.name);
                              }));
          if (!removed) {
            return std::unexpected(definition_error(
                error::DefinitionError::NotFound{error::definition_kind_text(x.kind), x.name}));
          }
        }
        return {};
      },
      m);
}

std::string describe_recorded_change(const Mutation& m) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, mutation::SetSchema> ||
                      std::is_same_v<T, mutation::SetDefinition>) {
          return "the catalog or schema";
        } else if constexpr (std::is_same_v<T, mutation::SetProperty> ||
                             std::is_same_v<T, mutation::RemoveProperty>) {
          return std::string(x.element.kind == ElementKind::kVertex ? "vertex" : "edge") + " '" +
                 x.element.id + "'";
        } else if constexpr (std::is_same_v<T, mutation::AddEdge> ||
                             std::is_same_v<T, mutation::DropEdge> ||
                             std::is_same_v<T, mutation::SetEdgeLabel>) {
          return "edge '" + x.id + "'";
        } else {
          // Takes the vertex and vertex label kinds. A new kind lands here as well and must have
          // an id that belongs to a vertex, or needs a branch of its own.
          return "vertex '" + x.id + "'";
        }
      },
      m);
}

Status apply_change_set(TraversalGraph& g, const ChangeSet& changes, bool strict) {
  const std::uint64_t start = g.begin_unit();
  // Failures are collected and the loop left, so refusals and write errors share the one rollback
  // below.
  std::optional<Error> failure;
  try {
    for (const Mutation& m : changes.mutations) {
      if (strict) {
        // Checked one at a time, not all up front: a set may add a vertex and then set a property
        // on it, and an early check of the second change would find the vertex missing.
        if (auto reason = check_recorded_change(g, m, true)) {
          failure = error::box_graph_error(error::GraphError(error::GraphError::InvalidChangeSet{
              describe_recorded_change(m) + ": " + *reason}));
          break;
        }
      }
      if (Status s = apply_recorded_change(g, m); !s.has_value()) {
        // Strict mode folds the error's text into InvalidChangeSet together with the element
        // concerned; otherwise the original error is handed on unchanged.
        failure = strict ? error::box_graph_error(error::GraphError(error::GraphError::InvalidChangeSet{
                               describe_recorded_change(m) + ": " + error_display_text(s.error())}))
                         : std::move(s.error());
        break;
      }
    }
  } catch (...) {
    // The exception ends here: the unit is undone and the caller gets an error value, as for other
    // failures.
    g.rollback_unit(start, RollbackReason::failed(std::string(kPanicRollbackMessage)));
    return std::unexpected(internal_unit_fault("replaying a change set"));
  }
  if (failure) {
    // The text is taken before the error is moved into the return value.
    g.rollback_unit(start, RollbackReason::failed(error_display_text(*failure)));
    return std::unexpected(std::move(*failure));
  }
  // The unit's commit stamps the clock of the replay; the graph's last
  // commit time is the recorded commit's, so the stamp is set back to what
  // it was before the unit and only the change set may raise it.
  const std::int64_t time_before = g.last_commit_time();
  KW_TRY(g.commit_unit(start));
  // Passed on as recorded, without the max used for the commit values below, so that the next auto
  // ids match those of the graph the set came from.
  g.set_vertex_sequence(changes.node_sequence);
  g.set_edge_sequence(changes.edge_sequence);
  // With committed_at 5 and an earlier time of 1000000, the time stays 1000000. The time compared
  // is the one read before commit_unit, since the commit has by now put the current clock in its
  // place.
  g.set_last_commit(std::max(changes.commit_seq, g.last_commit_seq()),
                    std::max(changes.committed_at, time_before));
  return {};
}

}  // namespace knotwarden::graph
