/*
 * Undoes refused commits by walking their change sets backwards and applying the inverse of each
 * mutation to the graph. inverse_change builds an inverse from the values the mutation itself
 * records, so no earlier state is looked up. The first mutation without an inverse, or whose
 * inverse does not apply, stops both loops and rolls the whole unit back, so the graph gets all of
 * the reverts or none. revert_refused_in packs the same work into a callback for later use.
 */
#include "knotwarden/persist/journal/refused_commits.hpp"

#include <optional>
#include <utility>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/replay.hpp"

namespace knotwarden::persist {

namespace {

// The change that undoes `m` on the state `m` left; none for one no
// change states (an edge label set where the edge had none).
std::optional<graph::Mutation> inverse_change(const graph::Mutation& m) {
  namespace mu = graph::mutation;
  if (const auto* a = std::get_if<mu::AddVertex>(&m)) return mu::DropVertex{a->id, a->labels, a->properties};
  if (const auto* d = std::get_if<mu::DropVertex>(&m)) return mu::AddVertex{d->id, d->labels, d->properties};
  if (const auto* a = std::get_if<mu::AddEdge>(&m)) return mu::DropEdge{a->id, a->label, a->out_id, a->in_id, a->properties};
  if (const auto* d = std::get_if<mu::DropEdge>(&m)) return mu::AddEdge{d->id, d->label, d->out_id, d->in_id, d->properties};
  if (const auto* p = std::get_if<mu::SetProperty>(&m)) {
    // With no earlier value the inverse is a removal that records the set value as its before:
    // nothing to 5 becomes removing 5, while 4 to 5 becomes 5 to 4.
    if (!p->before) return mu::RemoveProperty{p->element, p->key, p->after};
    return mu::SetProperty{p->element, p->key, p->after, *p->before};
  }
  if (const auto* r = std::get_if<mu::RemoveProperty>(&m)) return mu::SetProperty{r->element, r->key, std::nullopt, r->before};
  if (const auto* l = std::get_if<mu::AddLabel>(&m)) return mu::RemoveLabel{l->id, l->label};
  if (const auto* l = std::get_if<mu::RemoveLabel>(&m)) return mu::AddLabel{l->id, l->label};
  if (const auto* e = std::get_if<mu::SetEdgeLabel>(&m)) {
    if (!e->before) return std::nullopt;
    return mu::SetEdgeLabel{e->id, e->after, *e->before};
  }
  if (const auto* c = std::get_if<mu::SetSchema>(&m)) {
    if (!c->before || !c->after) return std::nullopt;
    // The schemas sit behind unique_ptr and `m` is only borrowed, so the inverse needs clones of
    // its own.
    return mu::SetSchema{std::make_unique<graph::GraphSchema>(graph::clone_schema(*c->after)),
                         std::make_unique<graph::GraphSchema>(graph::clone_schema(*c->before))};
  }
  // std::get throws for any other alternative, so a new mutation type needs its branch above this
  // line.
  const auto& d = std::get<mu::SetDefinition>(m);
  return mu::SetDefinition{d.kind, d.name, d.after, d.before};
}

}  // namespace

void revert_refused_commits(graph::SharedGraph& shared, const std::vector<graph::ChangeSet>& refused,
                            const std::string& area, const std::string& journal) {
  // front() and back() below need at least one change set.
  if (refused.empty()) return;
  graph::WriteGuard g(shared);
  const std::uint64_t start = g->begin_unit();
  std::optional<std::string> failure;
  for (auto c = refused.rbegin(); c != refused.rend() && !failure; ++c) {
    // An inverse fits only the state its mutation left, so later mutations of the same commit have
    // to be undone first.
    for (auto m = c->mutations.rbegin(); m != c->mutations.rend() && !failure; ++m) {
      auto back = inverse_change(*m);
      if (!back) {
        failure = graph::describe_recorded_change(*m) + ": no change reverts it";
      } else if (auto applied = graph::apply_recorded_change(g.graph(), *back); !applied) {
        failure = graph::describe_recorded_change(*m) + ": " + graph::error_display_text(applied.error());
      }
    }
  }
  if (failure) {
    g->rollback_unit(start, graph::RollbackReason::failed(*failure));
    base::emit_diagnostic({base::DiagnosticLevel::Error, area,
                           "the commits " + std::to_string(refused.front().commit_seq) + "..=" +
                               std::to_string(refused.back().commit_seq) + " that " + journal +
                               " refused stay visible in memory (" + *failure + "); " + journal +
                               " does not hold them",
                           {}});
    return;
  }
  g->end_unit();
  // With commits 8 to 10 refused, the last commit becomes 7; front() is the lowest number because
  // the list is oldest first. The commit time is handed back unchanged.
  g->set_last_commit(refused.front().commit_seq - 1, g->last_commit_time());
}

std::function<void(std::vector<graph::ChangeSet>)> revert_refused_in(const std::shared_ptr<graph::SharedGraph>& graph,
                                                                      std::string area, std::string journal) {
  // The weak pointer keeps the callback from prolonging the graph's life; lock() then holds the
  // graph for the length of one revert.
  return [graph = std::weak_ptr<graph::SharedGraph>(graph), area = std::move(area),
          journal = std::move(journal)](std::vector<graph::ChangeSet> refused) {
    if (const auto held = graph.lock()) revert_refused_commits(*held, refused, area, journal);
  };
}

}  // namespace knotwarden::persist
