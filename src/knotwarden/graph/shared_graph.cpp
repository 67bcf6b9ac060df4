#include "knotwarden/graph/shared_graph.hpp"

#include <chrono>
#include <string>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition_ops.hpp"
#include "knotwarden/graph/schema/schema_inference.hpp"

namespace knotwarden::graph {

std::uint64_t SharedGraph::current_fork_generation() noexcept { return base::os::fork_generation(); }

bool SharedGraph::inherited_through_fork() const noexcept { return fork_generation_ != current_fork_generation(); }

Status check_usable_after_fork(const SharedGraph& g, bool write) {
  if (!g.inherited_through_fork()) [[likely]] return {};
  const auto refused = [](std::string reason) {
    return fail(error::make_error(error::TraverserError::QueryExecution{"a graph of the parent process", std::move(reason)}));
  };
  if (write) {
    return refused(
        "this process was made by fork() after the graph was made, and a child process never writes to its "
        "parent's graphs; make or load a graph in this process");
  }
  if (!g.lock().try_lock_shared()) {
    return refused(
        "this process was made by fork() while a thread of its parent was writing to the graph, so the graph "
        "cannot be read here; make or load a graph in this process");
  }
  g.lock().unlock_shared();
  return {};
}

namespace {
// The newest guard the calling thread holds; older ones follow prev_.
thread_local HeldGraphLink* t_newest_held = nullptr;

// Takes the lock before the guard's HeldGraphLink member links itself, so a
// thread is never listed as holding a lock it still waits for.
GraphLock* locked_shared(const SharedGraph& g) {
  GraphLock* lock = &g.lock();
  lock->lock_shared();
  return lock;
}
GraphLock* locked_exclusive(SharedGraph& g) {
  GraphLock* lock = &g.lock();
  lock->lock();
  return lock;
}

// The check a writer made ahead of its hold (CheckAhead), until the hold's
// journal takes it or the hold ends.
struct CheckedAhead {
  const SharedGraph* graph = nullptr;
  std::uint64_t at_ns = 0;
};
thread_local CheckedAhead t_checked_ahead;

std::uint64_t steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

bool take_check_ahead(const SharedGraph& g, std::uint64_t within_ns) noexcept {
  CheckedAhead& mine = t_checked_ahead;
  if (mine.graph != &g) return false;
  mine.graph = nullptr;
  return steady_ns() - mine.at_ns <= within_ns;
}

void SharedGraph::set_check_ahead(std::unique_ptr<CheckAhead> check) { check_ahead_ = std::move(check); }

std::optional<bool> SharedGraph::check_ahead_for_testing() const {
  if (!check_ahead_) return std::nullopt;
  return check_ahead_->passes();
}

HeldGraphLink::HeldGraphLink(const SharedGraph& g) noexcept : graph_(&g), prev_(t_newest_held) {
  if (prev_ != nullptr) prev_->next_ = this;
  t_newest_held = this;
}

HeldGraphLink::~HeldGraphLink() {
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  } else {
    t_newest_held = prev_;
  }
}

const TraversalGraph* graph_held_by_this_thread(const SharedGraph& g) noexcept {
  for (const HeldGraphLink* at = t_newest_held; at != nullptr; at = at->prev_) {
    if (at->graph_ == &g) return &g.graph_;
  }
  return nullptr;
}

// A reader sees no commit whose sync is still shared out (it waits for it
// under the lock; the sync needs no graph lock).
ReadGuard::ReadGuard(const SharedGraph& g)
    : lock_(locked_shared(g)), graph_(&g.graph_), held_(std::in_place, g) {
  graph_->wait_until_journal_durable();
}
ReadGuard::ReadGuard(const SharedGraph& g, const LockWaitCheck& check)
    : lock_(g.lock_.lock_shared_unless(check) ? &g.lock_ : nullptr), graph_(&g.graph_) {
  if (lock_ != nullptr) {
    held_.emplace(g);
    graph_->wait_until_journal_durable();
  }
}
ReadGuard::~ReadGuard() {
  held_.reset();
  if (lock_ != nullptr) lock_->unlock_shared();
}

WriteGuard::WriteGuard(SharedGraph& g)
    : lock_(locked_exclusive(g)),
      graph_(&g.graph_),
      sets_option_defaults_(&g.sets_option_defaults_),
      held_(std::in_place, g) {}
WriteGuard::WriteGuard(SharedGraph& g, std::try_to_lock_t)
    : lock_(g.lock_.try_lock() ? &g.lock_ : nullptr),
      graph_(&g.graph_),
      sets_option_defaults_(&g.sets_option_defaults_) {
  if (lock_ != nullptr) held_.emplace(g);
}
// Another writer holds the lock: what the next commit's journal can check
// without it is checked now, in the time this thread would wait anyway, and
// the commit's hold is the shorter for it (the others committing wait
// behind that hold). The check's mark is this thread's: another thread's
// hold never takes it.
WriteGuard::WriteGuard(SharedGraph& g, const LockWaitCheck& check)
    : lock_(nullptr), graph_(&g.graph_), sets_option_defaults_(&g.sets_option_defaults_) {
  if (g.lock_.try_lock()) {
    lock_ = &g.lock_;
  } else {
    if (g.check_ahead_ && g.check_ahead_->passes()) {
      t_checked_ahead = {&g, steady_ns()};
      checked_ahead_ = &g;
    }
    if (g.lock_.lock_unless(check)) lock_ = &g.lock_;
  }
  if (lock_ != nullptr) held_.emplace(g);
}
WriteGuard::~WriteGuard() {
  held_.reset();
  // A mark the hold's commits did not take is not left for a later hold,
  // which may begin after the check would have failed.
  if (checked_ahead_ != nullptr && t_checked_ahead.graph == checked_ahead_) t_checked_ahead = {};
  if (lock_ == nullptr) return;
  sets_option_defaults_->store(!graph_->execution_policy().defaults.empty(), std::memory_order_release);
  lock_->unlock();
}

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
  return schema::read_graph_schema(graph_);
}

Status SharedGraph::set_schema(GraphSchema schema) {
  ExclusiveGuard g(lock_);
  return schema::set_graph_schema(graph_, std::move(schema));
}

Result<GraphSchema> SharedGraph::patch_schema(const value::Value& patch) {
  ExclusiveGuard g(lock_);
  return schema::patch_graph_schema(graph_, patch);
}

schema::SchemaValidation SharedGraph::validate_schema(GraphSchema candidate) const {
  SharedGuard g(lock_);
  return schema::validate_graph_schema(graph_, std::move(candidate));
}

Result<schema::SchemaValidation> SharedGraph::validate_schema_patch(const value::Value& patch) const {
  SharedGuard g(lock_);
  return schema::validate_graph_schema_patch(graph_, patch);
}

std::vector<schema::SchemaChange> SharedGraph::diff_schema(const GraphSchema& other) const {
  SharedGuard g(lock_);
  return schema::diff_graph_schema(graph_, other);
}

GraphSchema SharedGraph::infer_schema() const {
  SharedGuard g(lock_);
  return schema::infer_graph_schema(graph_);
}

Result<MarkRecord> SharedGraph::mark(std::string_view name) {
  ExclusiveGuard g(lock_);
  return graph_.mark_graph(name);
}

std::vector<Definition> SharedGraph::definitions(std::optional<std::uint8_t> kind) const {
  SharedGuard g(lock_);
  return copy_definitions(graph_, kind);
}

std::optional<Definition> SharedGraph::get_definition(std::uint8_t kind, std::string_view name) const {
  SharedGuard g(lock_);
  return copy_definition(graph_, kind, name);
}

Status SharedGraph::set_definition(std::vector<Definition> definitions) {
  ExclusiveGuard g(lock_);
  return set_definitions(graph_, std::move(definitions));
}

Result<bool> SharedGraph::remove_definition(std::uint8_t kind, std::string_view name) {
  ExclusiveGuard g(lock_);
  return remove_definition_in_unit(graph_, kind, name);
}

Status SharedGraph::move_query(std::string_view name, std::optional<std::string> folder) {
  ExclusiveGuard g(lock_);
  return move_query_in_unit(graph_, name, std::move(folder));
}

Status SharedGraph::describe_query(std::string_view name, std::optional<std::string> description) {
  ExclusiveGuard g(lock_);
  return describe_query_in_unit(graph_, name, std::move(description));
}

Status SharedGraph::recompress(std::string_view name) {
  ExclusiveGuard g(lock_);
  return recompress_rule_or_error(graph_, name);
}

std::optional<CompressionStats> SharedGraph::compression(std::string_view name) const {
  SharedGuard g(lock_);
  return graph_.compression_stats(name);
}

}  // namespace knotwarden::graph
