// The damage list, the freeze and the maintenance report's text.
#include <cerrno>
#include <mutex>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/records/maintenance_report.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// The slash in the prefix keeps a sibling such as "attic2/x" from matching; only the folder itself
// and paths below it do.
bool under_attic(std::string_view path) { return path == "attic" || path.starts_with("attic/"); }

// The WAL kinds stand for framing the replay can step over: without commits
// named they cost nothing.
bool loses_data(const DamagedItem& item) {
  // A donor settles the question first: an item that has one costs nothing, even when it names
  // commits.
  if (item.donor) return false;
  // Named commits without a donor are lost whatever the kind, so a damaged WAL record payload that
  // names commit 12 counts as a loss.
  if (item.commits) return true;
  return item.kind != DamagedItemKind::kWalSegmentHeader && item.kind != DamagedItemKind::kWalRecordPayload;
}

// The visitor needs an overload for each alternative of the donor's kind; an alternative that none
// accepts stops the build here.
std::string donor_text(const Donor& d) {
  struct Visit {
    std::string operator()(const Donor::OtherCopy&) const { return "the other copy"; }
    std::string operator()(const Donor::IntactData&) const { return "intact data (only the framing is damaged)"; }
    std::string operator()(const Donor::SnapshotPlusWal& v) const {
      return "snapshot " + std::to_string(v.snapshot) + " plus the WAL up to commit " + std::to_string(v.last_commit);
    }
    std::string operator()(const Donor::NotNeeded& v) const {
      return "not needed: snapshot " + std::to_string(v.snapshot) + " covers it";
    }
    std::string operator()(const Donor::WalMarkRecords&) const { return "the mark records of the WAL"; }
  };
  return std::visit(Visit{}, d.kind);
}

// Turns the frozen marker into a DamageFound error before a commit. It holds the store weakly, so
// the hook does not keep the store's shared state alive.
class DamageHook final : public graph::CommitHook {
 public:
  explicit DamageHook(std::weak_ptr<StoreShared> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "damage"; }
  graph::HookStatus before_commit(const graph::ChangeSet&) override {
    const auto s = s_.lock();
    // With the store's shared state already gone there is no marker to ask, so the hook raises no
    // objection.
    if (!s) return {};
    const auto frozen = s->read_frozen_marker();
    if (!frozen) return {};
    return std::unexpected(
        error::CausePtr(std::make_unique<PE>(PE::DamageFound{s->root.display(), frozen->first, frozen->second})));
  }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}

 private:
  std::weak_ptr<StoreShared> s_;
};

}  // namespace

std::string problem_text(const VerifyProblem& p) { return p.path + ": " + p.reason; }

std::string damaged_item_text(const DamagedItem& item) {
  std::string out = item.path;
  if (item.offset) out += " at byte " + std::to_string(*item.offset);
  out += ": " + item.reason;
  if (item.ids) {
    out += std::string("; ") + (item.ids->edges ? "edge" : "vertex") + " ids " + item.ids->first + "..=" + item.ids->last;
  }
  // The range is inclusive and may be open: first 7 without a last gives "commits from 7 on", 7
  // and 7 give "commit 7", 7 and 9 give "commits 7..=9".
  if (item.commits) {
    const auto [first, last] = *item.commits;
    if (!last) {
      out += "; commits from " + std::to_string(first) + " on";
    } else if (*last == first) {
      out += "; commit " + std::to_string(first);
    } else {
      out += "; commits " + std::to_string(first) + "..=" + std::to_string(*last);
    }
  }
  if (item.donor) {
    out += "; donor: " + donor_text(*item.donor);
  } else {
    out += loses_data(item) ? "; no donor: LOST" : "; no commit lost";
  }
  return out;
}

std::string damage_report_text(const DamageReport& r) {
  // The same predicate words the item lines, so the summary says LOSES exactly when some line
  // below says LOST.
  const bool lossy = std::any_of(r.items.begin(), r.items.end(), loses_data);
  std::string out = std::to_string(r.items.size()) + " damaged item(s); readable state: " +
                    (r.readable_snapshot ? "snapshot " + std::to_string(*r.readable_snapshot) + " + WAL"
                                         : std::string("no snapshot readable")) +
                    " at commit " + std::to_string(r.commit) + "; " +
                    (lossy ? "a repair LOSES data (see the items without a donor)" : "a repair loses nothing") + "\n";
  for (const DamagedItem& item : r.items) out += "  DAMAGE " + damaged_item_text(item) + "\n";
  if (r.lineage_approximate_before) {
    out += "  note: lineage before commit " + std::to_string(*r.lineage_approximate_before) +
           " is approximate (both GRAPH copies damaged)\n";
  }
  for (const std::string& n : r.notes) out += "  note: " + n + "\n";
  return out;
}

// Logs the finding, adds it to the damage list and, unless the policy is to continue, freezes the
// store. The three mutexes are taken one after another, never nested, so this adds no lock order
// between them.
void record_damage_found(StoreShared& s, std::string_view found_by, std::vector<VerifyProblem> problems) {
  // Damage in the attic neither enters the list nor freezes the store; this relies on paths being
  // relative to the store.
  std::erase_if(problems, [](const VerifyProblem& p) { return under_attic(p.path); });
  if (problems.empty()) return;
  // The policy is read once under its lock, so the warning and the freeze below act on the same
  // answer.
  bool keep_committing = false;
  {
    const std::lock_guard lock(s.state_mu);
    keep_committing = s.root_record.damage_continue;
  }
  if (base::diagnostics_wanted(base::DiagnosticLevel::Warn)) {
    const std::string text = std::string(found_by) + " found damage in the store " + s.root.display() + " (" +
                             std::to_string(problems.size()) + " problem(s), first: " + problems.front().path + ": " +
                             problems.front().reason + "); damage policy " +
                             (keep_committing ? "continue: the store keeps committing"
                                              : "maintenance: the store is read-only from now on");
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store", text, {}});
  }
  // Taken before the vector is moved into the list, because the marker needs the count afterwards.
  const std::uint64_t count = problems.size();
  {
    const std::lock_guard lock(s.damage_mu);
    s.damage_found.push_back({std::string(found_by), std::move(problems), now_micros()});
  }
  if (keep_committing) return;
  const std::lock_guard lock(s.frozen_mu);
  // The first finding keeps the marker; later ones only lengthen the damage list.
  if (!s.frozen) s.frozen = std::pair{std::string(found_by), count};
}

std::unique_ptr<graph::CommitHook> make_damage_hook(std::weak_ptr<StoreShared> s) {
  return std::make_unique<DamageHook>(std::move(s));
}

// Sorts errors by whether the store's contents are at fault. An Io error counts only for the codes
// below, so a full disk (ENOSPC) is not damage while a missing file (ENOENT) is.
bool is_damage(const PE& e) {
  if (e.get_if<PE::Corrupt>() || e.get_if<PE::LineageMismatch>() || e.get_if<PE::Gap>() ||
      e.get_if<error::GraphError>()) {
    return true;
  }
  if (const auto* io = e.get_if<PE::Io>()) {
    const int c = io->source.code();
    return c == ENOENT || c == EBADMSG || c == ENODATA || c == kNotAStoreFile;
  }
  // The decision rests on the reason's wording, so changing that text where the error is made
  // changes the result here.
  if (const auto* n = e.get_if<PE::NotAStore>()) return n->reason.find("no snapshot") != std::string::npos;
  return false;
}

// Differs from is_damage in two ways: a missing GRAPH file reason also counts, and ENOENT does
// not. Io errors return from their own branch, so ENOENT never reaches the wider test at the end.
bool damage_at_open(const PE& e) {
  if (const auto* n = e.get_if<PE::NotAStore>()) return n->reason.starts_with("no valid GRAPH file") || is_damage(e);
  if (const auto* io = e.get_if<PE::Io>()) {
    const int c = io->source.code();
    return c == EBADMSG || c == ENODATA || c == kNotAStoreFile;
  }
  return is_damage(e);
}

VerifyProblem problem_from_error(const DirPath& store, const PE& e) {
  if (const auto* c = e.get_if<PE::Corrupt>()) {
    std::string where = c->location;
    const std::string shown = store.display();
    // For a store shown as "/d/s", "/d/s/wal/x" becomes "wal/x" and "/d/s" becomes ".". Comparing
    // with the slash leaves "/d/s2/x" whole. A location that matches no form is kept as it is.
    if (where.starts_with(shown + "/")) {
      where = where.substr(shown.size() + 1);
    } else if (where == shown) {
      where = ".";
    } else if (!store.rel.empty() && where.starts_with(store.rel + "/")) {
      where = where.substr(store.rel.size() + 1);
    }
    return {where, c->offset, c->reason};
  }
  // Other errors are pinned to the store's root, with the whole message as the reason.
  return {".", std::nullopt, e.message()};
}

void report_checkpoint_damage(StoreShared& s, const PE& e) {
  // An error that is not damage is dropped here without a record, so the caller still has to
  // handle the failure itself.
  if (is_damage(e)) record_damage_found(s, "checkpoint", {problem_from_error(s.root, e)});
}

}  // namespace knotwarden::persist
