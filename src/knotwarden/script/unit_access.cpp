/*
 * Keeps, for each thread, a chain of the graphs its whole-script units hold for writing, and finds
 * the held graph or its operations for a given shared graph. Constructing a UnitGraphRegistration
 * puts it at the head of the chain and destroying it restores the previous head. The lookups walk
 * the chain and compare shared graphs by address. On a match, graph_ops_of answers with a
 * lock-free HeldGraphOps over the held graph; otherwise it answers with the shared graph itself.
 */
#include "knotwarden/script/unit_access.hpp"

#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition_ops.hpp"
#include "knotwarden/graph/schema/schema_inference.hpp"
#include "knotwarden/graph/schema/schema_operations.hpp"

namespace knotwarden::script {

namespace {

// Head of this thread's chain, linked through prev_; null when no unit is registered. The
// registrations are not owned here.
thread_local UnitGraphRegistration* t_newest_unit = nullptr;

// The GraphOps of a graph this thread already holds for writing: the same
// operations as the shared graph's, without its lock. Their writes run
// inside the open whole-script unit.
class HeldGraphOps final : public graph::GraphOps {
 public:
  // Keeps only a reference, so the held graph must outlive this object.
  explicit HeldGraphOps(graph::TraversalGraph& g) : g_(g) {}

  std::string_view storage_type_name() const override { return "knotwarden::graph::TraversalGraph"; }
  graph::StorageCapabilities capabilities() const override { return g_.capabilities(); }
  std::uint64_t current_commit_seq() const override { return g_.last_commit_seq(); }
  std::optional<graph::GraphStatistics> statistics() const override { return g_.statistics(); }
  graph::MemoryUsage memory_usage() const override { return g_.compute_memory_usage(); }
  std::optional<graph::GraphSchema> get_schema() const override { return graph::schema::read_graph_schema(g_); }
  Status set_schema(graph::GraphSchema schema) override {
    return graph::schema::set_graph_schema(g_, std::move(schema));
  }
  Result<graph::GraphSchema> patch_schema(const value::Value& patch) override {
    return graph::schema::patch_graph_schema(g_, patch);
  }
  graph::schema::SchemaValidation validate_schema(graph::GraphSchema candidate) const override {
    return graph::schema::validate_graph_schema(g_, std::move(candidate));
  }
  Result<graph::schema::SchemaValidation> validate_schema_patch(const value::Value& patch) const override {
    return graph::schema::validate_graph_schema_patch(g_, patch);
  }
  std::vector<graph::schema::SchemaChange> diff_schema(const graph::GraphSchema& other) const override {
    return graph::schema::diff_graph_schema(g_, other);
  }
  graph::GraphSchema infer_schema() const override { return graph::schema::infer_graph_schema(g_); }
  Result<graph::MarkRecord> mark(std::string_view name) override { return g_.mark_graph(name); }
  std::vector<graph::Definition> definitions(std::optional<std::uint8_t> kind) const override {
    return graph::copy_definitions(g_, kind);
  }
  std::optional<graph::Definition> get_definition(std::uint8_t kind, std::string_view name) const override {
    return graph::copy_definition(g_, kind, name);
  }
  Status set_definition(std::vector<graph::Definition> definitions) override {
    return graph::set_definitions(g_, std::move(definitions));
  }
  Result<bool> remove_definition(std::uint8_t kind, std::string_view name) override {
    return graph::remove_definition_in_unit(g_, kind, name);
  }
  Status move_query(std::string_view name, std::optional<std::string> folder) override {
    return graph::move_query_in_unit(g_, name, std::move(folder));
  }
  Status describe_query(std::string_view name, std::optional<std::string> description) override {
    return graph::describe_query_in_unit(g_, name, std::move(description));
  }
  Status recompress(std::string_view name) override { return graph::recompress_rule_or_error(g_, name); }
  std::optional<graph::CompressionStats> compression(std::string_view name) const override {
    return g_.compression_stats(name);
  }

 private:
  graph::TraversalGraph& g_;
};

}  // namespace

// prev_ takes the old head in the initializer list, before the body replaces it. The operations
// object is made once here, so lookups only hand out a reference to it.
UnitGraphRegistration::UnitGraphRegistration(const graph::SharedGraph& g, graph::TraversalGraph& held)
    : shared_(&g), held_(&held), prev_(t_newest_unit), ops_(std::make_unique<HeldGraphOps>(held)) {
  t_newest_unit = this;
}

// Registrations must end newest first and on the thread that made them. If an outer one ended
// before an inner one, the inner one would drop off the chain, and its own end would then put the
// destroyed outer one back as head.
UnitGraphRegistration::~UnitGraphRegistration() { t_newest_unit = prev_; }

// For op "mark" the message begins "mark() changes the graph"; the bare name is also stored as the
// error's operation.
Error held_for_reading_refusal(std::string_view op) {
  return error::make_error(error::TraverserError::QueryExecution{
      std::string(op), std::string(op) + "() changes the graph, which this thread holds for reading here, "
                                         "so it cannot run inside this call"});
}

graph::TraversalGraph* unit_graph_of(const graph::SharedGraph& g) noexcept {
  // The whole chain is searched, not just the head, so a unit on one graph does not hide an outer
  // unit on another. If one graph were registered twice, the newest would win.
  for (UnitGraphRegistration* at = t_newest_unit; at != nullptr; at = at->prev_) {
    if (at->shared_ == &g) return at->held_;
  }
  return nullptr;
}

graph::GraphOps& graph_ops_of(graph::SharedGraph& g) {
  for (UnitGraphRegistration* at = t_newest_unit; at != nullptr; at = at->prev_) {
    // The reference belongs to the registration and is valid only while that registration lives,
    // so callers should not keep it beyond the call.
    if (at->shared_ == &g) return *at->ops_;
  }
  return g;
}

}  // namespace knotwarden::script
