// Units of change: begin, commit, rollback and end; the memory budget of a
// unit; the commit hooks and the journal as the graph calls them; commit
// metadata, marks and dry-run endings.
//
// Every call into a hook sits behind a catch-all guard: a hook is foreign
// code, and a fault in it must neither leave the graph half-committed nor
// unwind through the graph's owner.
#include <limits>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/own_memory_mark.hpp"
#include "knotwarden/graph/internal/diag.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/internal/memory_budget.hpp"
#include "knotwarden/graph/label_rules.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

namespace {

constexpr std::string_view kUndoTarget = "knotwarden::graph::undo";
constexpr std::string_view kCommitPanicMessage =
    "a panic unwound through the commit (in a commit hook's before_commit); the unit was rolled "
    "back";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

void hook_fault(std::string_view message, std::string_view /*hook*/) {
  internal::graph_error_event(kUndoTarget, message);
}

}  // namespace

HookStatus CommitHook::mark(const MarkRecord&) { return {}; }
HookStatus CommitHook::checkpoint(std::uint64_t, std::uint64_t) { return {}; }
HookStatus CommitHook::sync() { return {}; }
void CommitHook::wait_until_durable(std::uint64_t) {}
void CommitHook::acknowledge_seen(std::uint64_t, AcknowledgeAfterUnlock&) {}

namespace {
thread_local AcknowledgeAfterUnlock* t_acknowledge_after_unlock = nullptr;
}  // namespace

AcknowledgeAfterUnlock::AcknowledgeAfterUnlock() : outer_(t_acknowledge_after_unlock) {
  t_acknowledge_after_unlock = this;
}

AcknowledgeAfterUnlock::~AcknowledgeAfterUnlock() {
  t_acknowledge_after_unlock = outer_;
  if (!pending_.empty()) (void)wait();
}

AcknowledgeAfterUnlock* AcknowledgeAfterUnlock::current() noexcept { return t_acknowledge_after_unlock; }

void AcknowledgeAfterUnlock::add(std::unique_ptr<CommitAcknowledgement> ack) {
  if (!pending_.empty() && pending_.back()->absorb(*ack)) return;
  pending_.push_back(std::move(ack));
}

Status AcknowledgeAfterUnlock::wait() {
  std::vector<std::unique_ptr<CommitAcknowledgement>> taken = std::move(pending_);
  pending_.clear();
  Status first;
  for (const auto& ack : taken) {
    HookStatus s;
    try {
      s = ack->wait();
    } catch (...) {
      s = std::unexpected(error::make_cause<error::TextCause>("a fault while waiting for the journal's sync"));
    }
    if (!s && first) {
      first = fail(internal::graph_error(
          error::GraphError::CommitRejected{std::string(ack->hook()), std::move(s).error()}));
    }
  }
  return first;
}

std::string error_display_text(const Error& error) { return error->message(); }

Error internal_unit_fault(std::string_view where) {
  return error::make_error(error::TraverserError(error::TraverserError::QueryExecution{
      std::string(where), std::string(kPanicRollbackMessage)}));
}

// ---- Budget ------------------------------------------------------------------------

void TraversalGraph::arm_budget() {
  budget_ = UnitBudget{};
  const auto limit = internal::memory_budget_from_options(policy_);
  if (!limit) return;
  budget_.limit = *limit;
  budget_.usage_at_start = memory_total_bytes();
  if (base::allocations_counted()) {
    // Counted as this graph's footprint plus what the unit's thread adds:
    // other graphs of the process are not this unit's to pay for.
    budget_.kind = UnitBudget::Kind::kProcessTotal;
    // process_bytes_at_start holds what the thread held, usage_at_start the
    // graph's footprint: together the unit's base::OwnMemoryMark.
    budget_.process_bytes_at_start = base::OwnMemoryMark::now(budget_.usage_at_start).thread_bytes;
    return;
  }
  budget_.kind = UnitBudget::Kind::kElementEstimate;
  budget_.elements_at_start = saturating_add(live_vertices_, live_edges_);
  if (budget_.elements_at_start == 0) {
    budget_.bytes_per_element = 128;
  } else {
    budget_.bytes_per_element =
        std::max<std::uint64_t>(128, budget_.usage_at_start / budget_.elements_at_start);
  }
}

Status TraversalGraph::check_commit_budget() const {
  std::uint64_t observed = 0;
  switch (budget_.kind) {
    case UnitBudget::Kind::kNone:
      return {};
    case UnitBudget::Kind::kProcessTotal: {
      const base::OwnMemoryMark mark{budget_.usage_at_start, budget_.process_bytes_at_start};
      const std::uint64_t now = mark.in_use();
      if (!mark.grew() || now <= budget_.limit) return {};
      observed = now;
      break;
    }
    case UnitBudget::Kind::kElementEstimate: {
      const std::uint64_t now = saturating_add(live_vertices_, live_edges_);
      const std::uint64_t growth = now > budget_.elements_at_start ? now - budget_.elements_at_start : 0;
      if (growth == 0) return {};
      std::uint64_t grown = 0;
      if (__builtin_mul_overflow(growth, budget_.bytes_per_element, &grown)) {
        grown = std::numeric_limits<std::uint64_t>::max();
      }
      const std::uint64_t estimate = saturating_add(budget_.usage_at_start, grown);
      if (estimate <= budget_.limit) return {};
      observed = estimate;
      break;
    }
  }
  return fail(internal::resource_limit("commit", "memory.limit", budget_.limit, observed));
}

// ---- Units ---------------------------------------------------------------------------

std::uint64_t TraversalGraph::begin_unit() {
  // A unit's edges enter the adjacency at once, after those that adds
  // outside a unit still hold back.
  settle_adjacency();
  if (depth_ == 0) {
    check_record_usage();
    arm_budget();
  }
  if (depth_ < std::numeric_limits<std::uint32_t>::max()) ++depth_;
  run_floor_ = undo_log_.size();
  return undo_log_.size();
}

std::uint64_t TraversalGraph::begin_bulk_unit() {
  const std::uint64_t start = begin_unit();
  if (depth_ == 1) bulk_unit_ = true;
  return start;
}

void TraversalGraph::end_unit() {
  const std::uint32_t old = depth_;
  depth_ = old > 0 ? old - 1 : 0;
  if (old > 1) return;
  bulk_unit_ = false;
  has_writes_ = false;
  pending_principal_.reset();
  pending_attributes_.clear();
  budget_.kind = UnitBudget::Kind::kNone;
  if (old == 1) mark_logged_usage(true);
  undo_log_.clear();
  // Small logs keep their storage for the next unit; large ones give it back.
  if (undo_log_.capacity() > 1024) undo_log_.shrink_to_fit();
}

void TraversalGraph::wait_until_journal_durable() const {
  if (!journal_) return;
  // A thread that acknowledges after the lock reads on and waits there,
  // before it answers: its next unit need not wait for a sync first.
  if (AcknowledgeAfterUnlock* later = AcknowledgeAfterUnlock::current()) {
    journal_->acknowledge_seen(last_commit_seq_, *later);
  } else {
    journal_->wait_until_durable(last_commit_seq_);
  }
}

void TraversalGraph::acknowledge_seen_commits() {
  if (!journal_) return;
  if (AcknowledgeAfterUnlock* later = AcknowledgeAfterUnlock::current()) {
    journal_->acknowledge_seen(last_commit_seq_, *later);
  }
}

void TraversalGraph::call_after_rollback(const RollbackReason& reason) {
  const auto call = [&reason](CommitHook& h) {
    try {
      h.after_rollback(reason);
    } catch (...) {
      hook_fault("a commit hook failed in after_rollback", h.name());
    }
  };
  for (auto& h : hooks_) call(*h);
  if (journal_) call(*journal_);
}

void TraversalGraph::rollback_unit(std::uint64_t start, const RollbackReason& reason) {
  if (depth_ == 1) acknowledge_seen_commits();
  if (depth_ != 1 || !has_hooks()) {
    apply_undo_log(start);
    end_unit();
    return;
  }
  const bool wrote = has_writes_;
  apply_undo_log(start);
  end_unit();
  if (wrote) call_after_rollback(reason);
}

// A fault escaped change capture or a before_commit: the unit goes back as a
// whole and every hook hears of it; a second fault while telling them stops
// the telling (the hooks after it are not called).
void TraversalGraph::rollback_after_commit_fault(std::uint64_t start, std::string_view message) {
  apply_undo_log(start);
  end_unit();
  const RollbackReason reason = RollbackReason::failed(std::string(message));
  const auto call = [&reason](CommitHook& h) {
    try {
      h.after_rollback(reason);
      return true;
    } catch (...) {
      hook_fault("a commit hook panicked in after_rollback after a panic", h.name());
      return false;
    }
  };
  for (auto& h : hooks_) {
    if (!call(*h)) return;
  }
  if (journal_) call(*journal_);
}

Status TraversalGraph::commit_unit(std::uint64_t start) {
  if (depth_ != 1) {
    end_unit();
    return {};
  }
  if (undo_log_.empty()) {
    acknowledge_seen_commits();
    end_unit();
    return {};
  }
  if (auto budget = check_commit_budget(); !budget) {
    rollback_unit(start, RollbackReason::failed(error_display_text(budget.error())));
    return budget;
  }
  if (last_commit_seq_ == std::numeric_limits<std::uint64_t>::max()) {
    Error e = internal::sequence_overflow("commit sequence number");
    rollback_unit(start, RollbackReason::failed(error_display_text(e)));
    return fail(std::move(e));
  }
  const std::uint64_t seq = last_commit_seq_ + 1;
  const std::int64_t time = std::max(unix_time_micros_now(), last_commit_time_);

  if (!has_hooks()) {
    last_commit_seq_ = seq;
    last_commit_time_ = time;
    end_unit();
    return {};
  }

  ChangeSet changes;
  try {
    changes.mutations = capture_changes(0);
  } catch (...) {
    rollback_after_commit_fault(start, kCommitPanicMessage);
    return fail(internal_unit_fault("change capture"));
  }
  // Capture may skip every entry (each with its diagnostic). Such a commit
  // changed nothing a hook can see, and it takes no sequence number either:
  // a journal expects every number it is handed to follow the previous one.
  if (changes.mutations.empty()) {
    acknowledge_seen_commits();
    end_unit();
    return {};
  }
  changes.commit_seq = seq;
  changes.committed_at = time;
  changes.node_sequence = vertex_seq_;
  changes.edge_sequence = edge_seq_;
  changes.principal = std::move(pending_principal_);
  pending_principal_.reset();
  changes.attributes = std::move(pending_attributes_);
  pending_attributes_.clear();

  CommitHook* vetoing = nullptr;
  error::CausePtr veto;
  try {
    const auto offer = [&](CommitHook& h) {
      HookStatus s = h.before_commit(changes);
      if (!s) {
        vetoing = &h;
        veto = std::move(s).error();
        return false;
      }
      return true;
    };
    bool accepted = true;
    for (auto& h : hooks_) {
      if (!(accepted = offer(*h))) break;
    }
    if (accepted && journal_) offer(*journal_);
  } catch (...) {
    rollback_after_commit_fault(start, kCommitPanicMessage);
    return fail(internal_unit_fault("a commit hook's before_commit"));
  }

  if (vetoing != nullptr) {
    std::string hook_name(vetoing->name());
    std::string text = veto ? veto->message() : std::string();
    apply_undo_log(start);
    end_unit();
    call_after_rollback(RollbackReason::rejected(hook_name, text));
    return fail(internal::graph_error(
        error::GraphError::CommitRejected{std::move(hook_name), std::move(veto)}));
  }

  last_commit_seq_ = seq;
  last_commit_time_ = time;
  end_unit();
  // The commit is final: a fault in an observer must not undo it, report it
  // as failed, or keep the later hooks from hearing of it.
  const auto tell = [&changes](CommitHook& h) {
    try {
      h.after_commit(changes);
    } catch (...) {
      hook_fault("a commit hook failed in after_commit", h.name());
    }
  };
  for (auto& h : hooks_) tell(*h);
  if (journal_) tell(*journal_);
  return {};
}

ChangeSet TraversalGraph::finish_dry_run(std::uint64_t start) {
  ChangeSet changes;
  changes.mutations = capture_changes(start);
  changes.node_sequence = vertex_seq_;
  changes.edge_sequence = edge_seq_;
  apply_undo_log(start);
  end_unit();
  return changes;
}

// ---- Hooks, metadata, marks ---------------------------------------------------------

Status TraversalGraph::register_journal(std::unique_ptr<CommitHook> journal) {
  if (depth_ > 0) return fail(internal::unsupported("attaching a journal while a unit is open"));
  if (journal_) return fail(internal::unsupported("a second journal on one graph"));
  journal_ = std::move(journal);
  return {};
}

Status TraversalGraph::check_journal_start() const {
  if (journal_) return fail(internal::unsupported("a second journal on one graph"));
  if (depth_ > 0) return fail(internal::unsupported("attaching a journal while a unit is open"));
  if (last_commit_seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(internal::sequence_overflow("commit sequence number"));
  }
  return {};
}

void TraversalGraph::reset_keeping_hooks() {
  std::vector<std::unique_ptr<CommitHook>> hooks = std::move(hooks_);
  std::unique_ptr<CommitHook> journal = std::move(journal_);
  *this = TraversalGraph();
  hooks_ = std::move(hooks);
  journal_ = std::move(journal);
}

void TraversalGraph::merge_commit_metadata(CommitMetadata m) {
  if (depth_ == 0) return;
  const auto merge_into = [](CommitMetadata& winner, std::optional<std::string> other_principal,
                             value::PropertyMap other_attributes) {
    if (!winner.principal) winner.principal = std::move(other_principal);
    for (auto& e : other_attributes) {
      if (!winner.attributes.contains(e.key())) {
        winner.attributes.insert(e.key(), std::move(e.value()));
      }
    }
  };
  if (depth_ == 1) {
    merge_into(m, std::move(pending_principal_), std::move(pending_attributes_));
    pending_principal_ = std::move(m.principal);
    pending_attributes_ = std::move(m.attributes);
  } else {
    CommitMetadata pending{std::move(pending_principal_), std::move(pending_attributes_)};
    merge_into(pending, std::move(m.principal), std::move(m.attributes));
    pending_principal_ = std::move(pending.principal);
    pending_attributes_ = std::move(pending.attributes);
  }
}

Result<MarkRecord> TraversalGraph::mark_graph(std::string_view name) {
  if (depth_ > 0) {
    return fail(internal::mark_unavailable(
        "a mark cannot be set while a unit (a traversal or a transaction) is open"));
  }
  if (name.empty() || name.size() > 255) {
    return fail(internal::mark_unavailable("a mark name must have 1 to 255 bytes"));
  }
  if (!journal_) return fail(internal::mark_unavailable("no journal is registered on this graph"));
  MarkRecord record{std::string(name), last_commit_seq_,
                    std::max(unix_time_micros_now(), last_commit_time_)};
  HookStatus s;
  try {
    s = journal_->mark(record);
  } catch (...) {
    s = std::unexpected(error::make_cause<error::TextCause>(
        std::string("the journal failed while recording the mark")));
  }
  if (!s) {
    return fail(internal::graph_error(
        error::GraphError::MarkRejected{std::string(journal_->name()), std::move(s).error()}));
  }
  return record;
}

}  // namespace knotwarden::graph
