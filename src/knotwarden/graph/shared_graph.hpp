// SharedGraph: a graph that several parties reach at once (a Python graph,
// a store's graph, a script's traversal source, a graph value a script
// built): the TraversalGraph and the GraphLock that guards it, shared by
// reference count (hold it in a std::shared_ptr). It implements GraphOps,
// and LockableGraph for stores, which lock it through guards.
//
// Lock order: the graph's lock, then the schema state's. The lock is not
// re-entrant: nothing that holds a guard may call an operation of the same
// graph. Commit hooks run with the lock held and must not take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "knotwarden/graph/graph_lock.hpp"
#include "knotwarden/graph/graph_ops.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

class SharedGraph;

// One guard's entry in the calling thread's list of the graphs it holds, so
// that code running under a guard (value printing above all) can read the
// graph it already holds instead of locking it again, which would never
// return: the lock is not re-entrant. Guards cannot move, so the list links
// them in place; they may be released in any order.
class HeldGraphLink {
 public:
  explicit HeldGraphLink(const SharedGraph& g) noexcept;
  HeldGraphLink(const HeldGraphLink&) = delete;
  HeldGraphLink& operator=(const HeldGraphLink&) = delete;
  ~HeldGraphLink();

 private:
  friend const TraversalGraph* graph_held_by_this_thread(const SharedGraph& g) noexcept;
  const SharedGraph* graph_;
  HeldGraphLink* prev_;
  HeldGraphLink* next_ = nullptr;
};

// The graph behind `g` when the calling thread holds a read or write guard
// of it, else null.
const TraversalGraph* graph_held_by_this_thread(const SharedGraph& g) noexcept;

// A check that a graph's journal makes before each commit and that reads
// nothing of the graph (a store's look at its LOCK file, a system call).
// A writer that finds the write lock taken makes it while it waits, and
// the journal, once that writer holds the lock, takes the outcome
// (take_check_ahead) instead of asking again under the lock, where every
// other committing thread would wait for it. Owned by its graph; called
// from any thread, with no lock of the graph held.
class CheckAhead {
 public:
  virtual ~CheckAhead() = default;
  // True: passed. A failure (or a fault) answers false and leaves the
  // journal to check under the lock, where a refusal is reported.
  virtual bool passes() noexcept = 0;
};

// Whether the calling thread, holding `g`'s write lock, made g's
// CheckAhead while it waited for this hold, it passed, and it was made no
// more than `within_ns` ago. Each passed check answers true once.
bool take_check_ahead(const SharedGraph& g, std::uint64_t within_ns) noexcept;

// Holds the shared lock until destroyed.
class ReadGuard {
 public:
  explicit ReadGuard(const SharedGraph& g);
  // Takes the lock unless `check` tells the thread to give up while it
  // waits behind a writer; owns_lock() tells, and graph() needs it.
  ReadGuard(const SharedGraph& g, const LockWaitCheck& check);
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard();
  bool owns_lock() const { return lock_ != nullptr; }
  const TraversalGraph& graph() const { return *graph_; }
  const TraversalGraph* operator->() const { return graph_; }

 private:
  GraphLock* lock_;
  const TraversalGraph* graph_;
  std::optional<HeldGraphLink> held_;  // after the lock: linked once it is taken
};

// Holds the exclusive lock until destroyed.
class WriteGuard {
 public:
  explicit WriteGuard(SharedGraph& g);
  // Takes the lock only when it is free now, never waiting: a thread that
  // already holds the graph (the lock is not re-entrant) gets no lock
  // instead of blocking for ever. owns_lock() tells; graph() needs it.
  WriteGuard(SharedGraph& g, std::try_to_lock_t);
  // Takes the lock unless `check` tells the thread to give up while it
  // waits for another writer (an atomic run of another thread). Finding
  // the lock taken, it first makes the graph's CheckAhead.
  WriteGuard(SharedGraph& g, const LockWaitCheck& check);
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard();
  bool owns_lock() const { return lock_ != nullptr; }
  TraversalGraph& graph() const { return *graph_; }
  TraversalGraph* operator->() const { return graph_; }

 private:
  GraphLock* lock_;
  TraversalGraph* graph_;
  std::atomic<bool>* sets_option_defaults_;
  // The graph whose check-ahead mark this guard's wait left, or null.
  const SharedGraph* checked_ahead_ = nullptr;
  std::optional<HeldGraphLink> held_;  // after the lock: linked once it is taken
};

// The store's view of a shared graph.
class LockableGraph {
 public:
  virtual ~LockableGraph() = default;
  virtual ReadGuard read() const = 0;
  virtual WriteGuard write() = 0;
};

class SharedGraph final : public GraphOps, public LockableGraph {
 public:
  SharedGraph() = default;
  explicit SharedGraph(TraversalGraph graph)
      : graph_(std::move(graph)), sets_option_defaults_(!graph_.execution_policy().defaults.empty()) {}
  static std::shared_ptr<SharedGraph> make(TraversalGraph graph = TraversalGraph()) {
    return std::make_shared<SharedGraph>(std::move(graph));
  }

  std::string_view storage_type_name() const override;
  StorageCapabilities capabilities() const override;
  std::uint64_t current_commit_seq() const override;
  std::optional<GraphStatistics> statistics() const override;
  MemoryUsage memory_usage() const override;
  std::optional<GraphSchema> get_schema() const override;
  Status set_schema(GraphSchema schema) override;
  Result<GraphSchema> patch_schema(const value::Value& patch) override;
  schema::SchemaValidation validate_schema(GraphSchema candidate) const override;
  Result<schema::SchemaValidation> validate_schema_patch(const value::Value& patch) const override;
  std::vector<schema::SchemaChange> diff_schema(const GraphSchema& other) const override;
  GraphSchema infer_schema() const override;
  Result<MarkRecord> mark(std::string_view name) override;
  std::vector<Definition> definitions(std::optional<std::uint8_t> kind) const override;
  std::optional<Definition> get_definition(std::uint8_t kind, std::string_view name) const override;
  Status set_definition(std::vector<Definition> definitions) override;
  Result<bool> remove_definition(std::uint8_t kind, std::string_view name) override;
  Status move_query(std::string_view name, std::optional<std::string> folder) override;
  Status describe_query(std::string_view name, std::optional<std::string> description) override;
  Status recompress(std::string_view name) override;
  std::optional<CompressionStats> compression(std::string_view name) const override;

  ReadGuard read() const override { return ReadGuard(*this); }
  WriteGuard write() override { return WriteGuard(*this); }

  GraphLock& lock() const { return lock_; }

  // Whether the graph sets option defaults of its own, as its last writer
  // left it, read without the lock: most graphs set none, and a run that
  // would only look for them need not queue for the lock behind a writer.
  bool sets_option_defaults() const noexcept {
    return sets_option_defaults_.load(std::memory_order_acquire);
  }

  // Made before this process was forked from its maker: its lock and its
  // open units may belong to threads this process does not have.
  bool inherited_through_fork() const noexcept;

  // Once, before the graph is shared with another thread (it is then read
  // without the lock).
  void set_check_ahead(std::unique_ptr<CheckAhead> check);
  // What the check answers now; none without one.
  std::optional<bool> check_ahead_for_testing() const;

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  friend const TraversalGraph* graph_held_by_this_thread(const SharedGraph& g) noexcept;

  mutable GraphLock lock_;
  TraversalGraph graph_;  // guarded by lock_
  // Whether graph_'s execution policy has defaults; each write guard sets
  // it again before it lets the lock go.
  std::atomic<bool> sets_option_defaults_{false};
  std::uint64_t fork_generation_ = current_fork_generation();
  std::unique_ptr<CheckAhead> check_ahead_;  // set once before sharing; then read-only

  static std::uint64_t current_fork_generation() noexcept;
};

// Whether this process may use `g` as it asks: always for a graph it made;
// for one inherited through fork() never for writing (the child would
// change what its parent sees as its own and may not hold), and for reading
// only while no thread of the parent held it for writing at the fork.
[[nodiscard]] Status check_usable_after_fork(const SharedGraph& g, bool write);

}  // namespace knotwarden::graph
