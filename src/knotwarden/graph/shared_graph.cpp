#include "knotwarden/graph/shared_graph.hpp"

namespace knotwarden::graph {

ReadGuard::ReadGuard(const SharedGraph& g) : lock_(&g.lock_), graph_(&g.graph_) {
  lock_->lock_shared();
}
ReadGuard::~ReadGuard() { lock_->unlock_shared(); }

WriteGuard::WriteGuard(SharedGraph& g) : lock_(&g.lock_), graph_(&g.graph_) { lock_->lock(); }
WriteGuard::~WriteGuard() { lock_->unlock(); }

std::string_view SharedGraph::storage_type_name() const {
  return "knotwarden::graph::TraversalGraph";
}

StorageCapabilities SharedGraph::capabilities() const {
  SharedGuard g(lock_);
  return graph_.capabilities();
}

std::uint64_t SharedGraph::current_commit_seq() const {
  SharedGuard g(lock_);
  return graph_.last_commit_seq();
}

std::optional<GraphStatistics> SharedGraph::statistics() const {
  SharedGuard g(lock_);
  return graph_.statistics();
}

MemoryUsage SharedGraph::memory_usage() const {
  SharedGuard g(lock_);
  return graph_.compute_memory_usage();
}

std::optional<GraphSchema> SharedGraph::get_schema() const {
  SharedGuard g(lock_);
  const auto& state = graph_.schema_state();
  SharedGuard s(state->lock);
  if (state->schema.is_empty()) return std::nullopt;
  return clone_schema(state->schema);
}

Status SharedGraph::set_schema(GraphSchema schema) {
  ExclusiveGuard g(lock_);
  return graph_.with_write_unit(
      [&schema](TraversalGraph& graph) { return graph.replace_schema(std::move(schema)); });
}

Result<MarkRecord> SharedGraph::mark(std::string_view name) {
  ExclusiveGuard g(lock_);
  return graph_.mark_graph(name);
}

}  // namespace knotwarden::graph
