// A maintenance operation that fails half-way: an EIO or ENOSPC at every
// call position of rollback, attic restore and prune, after which the
// caller goes on committing, closes and reopens. Once the operation's
// record may be on disk, the store must refuse every later commit (naming
// the operation): the next open finishes or undoes it, and a commit taken
// in between would be dropped by that. Every commit acknowledged anywhere
// in the sequence is in the reopened store.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/lineage/fork.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/maintenance/compaction.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"
#include "knotwarden/persist/store/repair/repair.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

using store_testing::add_vertex;
using Held = store_testing::StoreContent;

StoreOptions sweep_options() { return store_testing::swept_store_options(); }

// Commits 1..12 (v1..v12), a mark after 4, checkpoints at 5 and 9.
std::shared_ptr<Store> small_store(const std::shared_ptr<SimulatedStoreDir>& d) {
  auto s = Store::create(DirPath{d, ""}, sweep_options());
  if (!s) return nullptr;
  for (int i = 1; i <= 12; ++i) {
    if (!add_vertex(**s, "v" + std::to_string(i))) return nullptr;
    if (i == 4 && !(*s)->mark("m4")) return nullptr;
    if ((i == 5 || i == 9) && !(*s)->checkpoint("")) return nullptr;
  }
  return *s;
}

struct Operation {
  const char* name;
  // Brings the store to where the operation starts (no fault yet).
  std::function<bool(Store&)> prepare;
  std::function<bool(Store&)> run;
  // The word the refusal of a later commit must carry.
  const char* named;
};

std::string attic_id(Store& s) {
  auto entries = s.attic();
  return entries && !entries->empty() ? entries->front().id : std::string();
}

const Operation kOperations[] = {
    {"rollback", [](Store&) { return true; },
     [](Store& s) { return s.rollback(RecoveryTarget{RecoveryTarget::CommitSeq{6}}, false).has_value(); },
     "rollback"},
    {"rollback deleting history", [](Store&) { return true; },
     [](Store& s) { return s.rollback(RecoveryTarget{RecoveryTarget::CommitSeq{10}}, true).has_value(); },
     "rollback"},
    {"attic restore",
     [](Store& s) { return s.rollback(RecoveryTarget{RecoveryTarget::CommitSeq{6}}, false).has_value(); },
     [](Store& s) { return s.attic_restore(attic_id(s)).has_value(); }, "restore"},
    {"prune", [](Store& s) { return s.checkpoint("").has_value(); },
     [](Store& s) { return s.prune(~std::uint64_t{0}).has_value(); }, "prune"},
    {"compact", [](Store& s) { return s.checkpoint("").has_value(); },
     [](Store& s) { return s.compact().has_value(); }, "prune"},
    {"checkpoint", [](Store& s) { return add_vertex(s, "v13"); },
     [](Store& s) { return s.checkpoint("").has_value(); }, "checkpoint"},
};

constexpr FsOp kOps[] = {FsOp::kCreate, FsOp::kWrite,  FsOp::kSync,   FsOp::kRename,
                          FsOp::kTruncate, FsOp::kUnlink, FsOp::kSyncDir};

// Every call position of one kind within the operation: the n-th counted
// from the operation's start, until the operation no longer reaches an n-th.
void sweep(const Operation& op, FsOp kind, int code) {
  for (std::uint64_t nth = 1;; ++nth) {
    const std::string where = std::string(op.name) + ", call kind " + std::to_string(static_cast<int>(kind)) +
                              " #" + std::to_string(nth) + ", errno " + std::to_string(code);
    SCOPED_TRACE(where);
    auto d = SimulatedStoreDir::make();
    auto s = small_store(d);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(op.prepare(*s));
    const Held before = store_testing::content_of(*s);
    d->fail(kind, nth, code);
    const bool ok = op.run(*s);
    const bool fired = d->fired();
    d->fail(kind, 0, 0);
    if (!fired) {
      EXPECT_TRUE(ok);
      break;
    }
    // The caller goes on: a commit is either refused, naming the failed
    // operation, or acknowledged, and then it must survive the reopen.
    std::set<std::string> acknowledged;
    for (int i = 1; i <= 3; ++i) {
      const std::string id = "after" + std::to_string(i);
      std::string why;
      if (add_vertex(*s, id, &why)) {
        acknowledged.insert(id);
      } else if (!ok && why.find("poisoned") == std::string::npos) {
        // (A journal a failed sync poisoned says so instead.)
        EXPECT_NE(why.find(op.named), std::string::npos) << why;
      }
    }
    (void)s->close();
    s.reset();
    auto again = Store::open(DirPath{d, ""}, sweep_options());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE((*again)->maintenance().has_value()) << (*again)->maintenance()->items.size();
    const Held got = store_testing::content_of(**again);
    for (const std::string& id : acknowledged) EXPECT_TRUE(got.vertices.contains(id)) << id << " lost: " << got;
    // Nothing acknowledged before the operation went missing unless the
    // operation itself (finished here or at the reopen) took it away.
    if (std::string(op.name) != "rollback" && std::string(op.name) != "rollback deleting history" &&
        std::string(op.name) != "attic restore") {
      for (const std::string& v : before.vertices) EXPECT_TRUE(got.vertices.contains(v)) << v << " lost: " << got;
    }
    ASSERT_TRUE((*again)->close().has_value());
  }
}

TEST(FailurePathsTest, EveryCallOfAMaintenanceOperationFailsAndNoAcknowledgedCommitIsLost) {
  for (const Operation& op : kOperations) {
    for (const FsOp kind : kOps) {
      for (const int code : {EIO, ENOSPC}) {
        // The bounded sample: EIO everywhere, ENOSPC at the writes and
        // creates where it arises; KW_FULL_FAULT_SWEEP=1 runs both at every
        // kind of call.
        const bool full = std::getenv("KW_FULL_FAULT_SWEEP") != nullptr;
        if (code == ENOSPC && !full && kind != FsOp::kWrite && kind != FsOp::kCreate) continue;
        sweep(op, kind, code);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist

namespace knotwarden::persist {
namespace {

// A journal a failed sync stopped refuses every later commit; the close
// then lets the store go without an error of its own (it has nothing left
// to make durable), and the reopen holds every acknowledged commit.
TEST(FailurePathsTest, AStoreWhoseJournalStoppedClosesAndReleases) {
  for (const FsOp kind : {FsOp::kWrite, FsOp::kSync}) {
    for (const int code : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " + std::to_string(code));
      auto d = SimulatedStoreDir::make();
      auto s = Store::create(DirPath{d, ""}, sweep_options());
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(add_vertex(**s, "kept"));
      d->fail(kind, 1, code);
      std::string why;
      EXPECT_FALSE(add_vertex(**s, "refused", &why));
      d->fail(kind, 0, 0);
      EXPECT_FALSE(add_vertex(**s, "refused too"));
      auto closed = (*s)->close();
      EXPECT_TRUE(closed.has_value()) << closed.error().message();
      auto again = Store::open(DirPath{d, ""}, sweep_options());
      ASSERT_TRUE(again.has_value()) << again.error().message();
      const Held got = store_testing::content_of(**again);
      EXPECT_TRUE(got.vertices.contains("kept")) << got;
      EXPECT_FALSE(got.vertices.contains("refused too")) << got;
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist

// The operations that write a second directory (a backup, a fork, a
// repaired store, a converted copy, a backup restored in place) and the
// operations on the store itself, each under a power loss after every
// change (the write in flight torn at 512-byte sectors, its torn sector
// garbage) and under EIO and ENOSPC at every call position. After each:
// the store holds every commit it acknowledged, the second directory reads
// (as its user reads it) as it was, as the finished operation leaves it, or
// is refused with an error, never as anything else, and doing the
// operation again there succeeds or is refused with a clear reason.
namespace knotwarden::persist {
namespace {

// A second directory as its user reads it; nullopt when it is refused
// (an error, or an open that reports damage).
using Reader = std::function<std::optional<Held>(const std::shared_ptr<SimulatedStoreDir>&, std::string& why)>;

std::shared_ptr<SimulatedStoreDir> clone_of(const std::shared_ptr<SimulatedStoreDir>& from) {
  auto to = SimulatedStoreDir::make("/mem/clone");
  store_testing::copy_tree(*from, *to);
  return to;
}

std::optional<Held> opened_content(const DirPath& root, std::string& why) {
  auto s = Store::open(root, sweep_options());
  if (!s) {
    why = s.error().message();
    return std::nullopt;
  }
  if ((*s)->maintenance() || !(*s)->damage_found().empty()) {
    why = "opened with damage";
    return std::nullopt;
  }
  Held out = store_testing::content_of(**s);
  auto snaps = (*s)->snapshots();
  out.oldest_snapshot = snaps && !snaps->empty() ? snaps->front().commit_seq : 0;
  (void)(*s)->close();
  return out;
}

// A store directory (a fork, a repaired store, a copy, a restored backup).
std::optional<Held> read_as_store(const std::shared_ptr<SimulatedStoreDir>& t, std::string& why) {
  return opened_content(DirPath{clone_of(t), ""}, why);
}

// A backup: restored in a copy and opened; opened read-only as it stands,
// it must show the same state.
std::optional<Held> read_as_backup(const std::shared_ptr<SimulatedStoreDir>& t, std::string& why) {
  auto copy = clone_of(t);
  auto marker = Store::restore_backup(DirPath{copy, ""});
  if (!marker) {
    why = marker.error().message();
    return std::nullopt;
  }
  auto got = opened_content(DirPath{copy, ""}, why);
  if (got) {
    EXPECT_EQ(marker->commit_seq, got->commit);
    auto seen = Store::open_backup(DirPath{clone_of(t), ""}, sweep_options());
    if (!seen) {
      ADD_FAILURE() << "the backup restores, but opened as it stands: " << seen.error().message();
    } else {
      Held shown = store_testing::content_of(**seen);
      shown.oldest_snapshot = got->oldest_snapshot;
      EXPECT_EQ(shown.commit, got->commit);
      EXPECT_EQ(shown.vertices, got->vertices) << "opened as it stands " << shown << ", restored " << *got;
    }
  }
  return got;
}

// A backup restored where it lies: a restore cut short is done again.
std::optional<Held> read_as_restored(const std::shared_ptr<SimulatedStoreDir>& t, std::string& why) {
  auto copy = clone_of(t);
  (void)Store::restore_backup(DirPath{copy, ""});
  return opened_content(DirPath{copy, ""}, why);
}

struct World {
  std::shared_ptr<SimulatedStoreDir> d = SimulatedStoreDir::make();
  std::shared_ptr<SimulatedStoreDir> t = SimulatedStoreDir::make("/mem/target");
  std::shared_ptr<Store> s;
  // Damage the store was told of (it lets a backup from memory run); a
  // reopen is told again.
  std::vector<error::VerifyProblem> damage;
};

struct CopyOperation {
  const char* name;
  // Builds the store (and what the target holds already); false on failure.
  std::function<bool(World&)> prepare;
  std::function<PersistResult<void>(World&)> run;
  Reader read;
  // Doing it again into what a cut-short run left may be refused (a new
  // store's directory is no longer empty; a full backup's has no GRAPH
  // yet); the user then removes the directory.
  bool again_may_refuse;
};

StoreOptions damage_continue_options() {
  StoreOptions o = sweep_options();
  o.damage_continue = true;
  return o;
}

bool store_with_damage_found(World& w) {
  auto s = Store::create(DirPath{w.d, ""}, damage_continue_options());
  if (!s) return false;
  w.s = *s;
  for (int i = 1; i <= 8; ++i) {
    if (!add_vertex(*w.s, "v" + std::to_string(i))) return false;
    if (i == 4 && !w.s->checkpoint("")) return false;
  }
  w.damage = {{"snapshots/" + commit_name(4) + "/v-000000.seg", std::nullopt, "test damage"}};
  w.s->record_damage_found("verify", w.damage);
  return true;
}

bool more_commits(World& w, int from) {
  for (int i = from; i < from + 4; ++i) {
    if (!add_vertex(*w.s, "v" + std::to_string(i))) return false;
  }
  return w.s->checkpoint("").has_value() && w.s->mark("m" + std::to_string(from)).has_value();
}

template <class T>
PersistResult<void> drop_value(PersistResult<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

const CopyOperation kCopyOperations[] = {
    {"full backup", [](World& w) { return (w.s = small_store(w.d)) != nullptr; },
     [](World& w) { return drop_value(w.s->backup(DirPath{w.t, ""}, true, false)); }, read_as_backup, true},
    {"incremental backup",
     [](World& w) {
       w.s = small_store(w.d);
       return w.s && w.s->backup(DirPath{w.t, ""}, true, false) && more_commits(w, 13);
     },
     [](World& w) { return drop_value(w.s->backup(DirPath{w.t, ""}, false, false)); }, read_as_backup, false},
    {"full backup from memory", store_with_damage_found,
     [](World& w) { return drop_value(w.s->backup(DirPath{w.t, ""}, true, true)); }, read_as_backup, true},
    {"incremental backup from memory",
     [](World& w) {
       return store_with_damage_found(w) && w.s->backup(DirPath{w.t, ""}, true, true) && more_commits(w, 9);
     },
     [](World& w) { return drop_value(w.s->backup(DirPath{w.t, ""}, false, true)); }, read_as_backup, false},
    {"restore_backup",
     [](World& w) {
       auto s = small_store(w.d);
       return s && s->backup(DirPath{w.t, ""}, true, false) && ((w.s = s), true);
     },
     [](World& w) { return drop_value(Store::restore_backup(DirPath{w.t, ""})); }, read_as_restored, true},
    {"fork", [](World& w) { return (w.s = small_store(w.d)) != nullptr; },
     [](World& w) { return drop_value(w.s->fork(RecoveryTarget{RecoveryTarget::CommitSeq{7}}, DirPath{w.t, ""})); },
     read_as_store, true},
    {"repair_to", [](World& w) { return (w.s = small_store(w.d)) != nullptr; },
     [](World& w) { return drop_value(w.s->repair_to(DirPath{w.t, ""})); }, read_as_store, true},
    {"convert", [](World& w) { return (w.s = small_store(w.d)) != nullptr; },
     [](World& w) -> PersistResult<void> {
       if (w.s) {
         (void)w.s->close();
         w.s.reset();
       }
       return drop_value(convert_store_dir(DirPath{w.d, ""}, DirPath{w.t, ""}));
     },
     read_as_store, true},
};

std::string shown(const std::optional<Held>& h, const std::string& why) {
  if (!h) return "refused (" + why + ")";
  std::ostringstream o;
  o << *h;
  return o.str();
}

// What the target may read as after a cut-short run: as before, as done,
// or refused.
void expect_target_allowed(const CopyOperation& op, const std::shared_ptr<SimulatedStoreDir>& t, bool ok,
                           const std::optional<Held>& was, const Held& want) {
  std::string why;
  const auto got = op.read(t, why);
  if (ok) {
    EXPECT_TRUE(got && *got == want) << "reported done, reads " << shown(got, why) << ", want " << want;
    return;
  }
  if (!got) return;
  EXPECT_TRUE(*got == want || (was && *got == *was)) << "reads " << *got << ", want " << want << " or "
                                                     << shown(was, "nothing");
}

// Doing it again finishes it, or is refused with a reason.
void expect_again(const CopyOperation& op, World& w, const Held& want) {
  auto again = op.run(w);
  if (!again) {
    EXPECT_TRUE(op.again_may_refuse) << "done again: " << again.error().message();
    return;
  }
  std::string why;
  const auto got = op.read(w.t, why);
  EXPECT_TRUE(got && *got == want) << "done again, reads " << shown(got, why) << ", want " << want;
}

// The store reopened holds every commit it acknowledged.
void expect_store_kept(World& w, const std::set<std::string>& acknowledged) {
  if (w.s) {
    (void)w.s->close();
    w.s.reset();
  }
  auto again = Store::open(DirPath{w.d, ""}, damage_continue_options());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  const Held got = store_testing::content_of(**again);
  for (const std::string& id : acknowledged) EXPECT_TRUE(got.vertices.contains(id)) << id << " lost: " << got;
  w.s = *again;
  if (!w.damage.empty()) w.s->record_damage_found("verify", w.damage);
}

std::set<std::string> vertices_of(World& w) {
  return w.s ? store_testing::content_of(*w.s).vertices : std::set<std::string>{};
}

struct Reference {
  std::optional<Held> was;
  Held want;
  std::uint64_t changes = 0;  // the changes the operation makes to the target
};

// nullopt when the operation fails without a fault.
std::optional<Reference> reference_run(const CopyOperation& op) {
  Reference out;
  World w;
  EXPECT_TRUE(op.prepare(w));
  std::string why;
  if (w.t->kind("").value_or(EntryKind::kMissing) != EntryKind::kMissing) out.was = op.read(w.t, why);
  const std::uint64_t start = w.t->changes();
  auto r = op.run(w);
  if (!r) {
    ADD_FAILURE() << op.name << ": " << r.error().message();
    return std::nullopt;
  }
  out.changes = w.t->changes() - start;
  const auto got = op.read(w.t, why);
  if (!got) {
    ADD_FAILURE() << op.name << ": " << why;
    return std::nullopt;
  }
  out.want = *got;
  return out;
}

bool full_sweep() { return std::getenv("KW_FULL_FAULT_SWEEP") != nullptr; }

// One test per operation, so that the runner spreads them over its cores.
class CopyOperationSweep : public ::testing::TestWithParam<std::size_t> {};

std::string operation_test_name(const char* name) {
  std::string out;
  for (const char* c = name; *c != 0; ++c) out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return out;
}

TEST_P(CopyOperationSweep, APowerLossAtEveryStep) {
  {
    const CopyOperation& op = kCopyOperations[GetParam()];
    const auto reference = reference_run(op);
    ASSERT_TRUE(reference.has_value());
    const Reference& ref = *reference;
    for (std::uint64_t n = 0; n < ref.changes; ++n) {
      SCOPED_TRACE(std::string(op.name) + ", power off after change " + std::to_string(n));
      World w;
      ASSERT_TRUE(op.prepare(w));
      const std::set<std::string> acknowledged = vertices_of(w);
      w.t->power_off_after(w.t->changes() + n);
      const bool ok = op.run(w).has_value();
      w.d->power_off_after(w.d->changes());
      w.s.reset();
      w.d->crash();
      w.t->crash();
      expect_target_allowed(op, w.t, ok, ref.was, ref.want);
      expect_store_kept(w, acknowledged);
      if (HasFatalFailure()) return;
      expect_again(op, w, ref.want);
    }
  }
}

TEST_P(CopyOperationSweep, EIOAndENOSPCAtEveryCall) {
  {
    const CopyOperation& op = kCopyOperations[GetParam()];
    const auto reference = reference_run(op);
    ASSERT_TRUE(reference.has_value());
    const Reference& ref = *reference;
    for (const FsOp kind : kOps) {
      for (const int code : {EIO, ENOSPC}) {
        if (code == ENOSPC && !full_sweep() && kind != FsOp::kWrite && kind != FsOp::kCreate) continue;
        for (std::uint64_t nth = 1;; ++nth) {
          SCOPED_TRACE(std::string(op.name) + ", call kind " + std::to_string(static_cast<int>(kind)) + " #" +
                       std::to_string(nth) + ", errno " + std::to_string(code));
          World w;
          ASSERT_TRUE(op.prepare(w));
          w.t->fail(kind, nth, code);
          const bool ok = op.run(w).has_value();
          const bool fired = w.t->fired();
          w.t->fail(kind, 0, 0);
          if (!fired) break;
          expect_target_allowed(op, w.t, ok, ref.was, ref.want);
          // A new full backup that failed leaves nothing of itself.
          if (!ok && std::string_view(op.name).starts_with("full backup")) {
            EXPECT_FALSE(is_nonempty_dir(DirPath{w.t, ""})) << "a failed full backup left files behind";
          }
          expect_again(op, w, ref.want);
          // The store goes on: a failure in another directory leaves its
          // commits as they were.
          std::set<std::string> acknowledged = vertices_of(w);
          if (w.s) {
            for (int i = 1; i <= 2; ++i) {
              const std::string id = "after" + std::to_string(i);
              std::string why;
              EXPECT_TRUE(add_vertex(*w.s, id, &why)) << why;
              acknowledged.insert(id);
            }
          }
          expect_store_kept(w, acknowledged);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FailurePaths, CopyOperationSweep,
                         ::testing::Range<std::size_t>(0, std::size(kCopyOperations)),
                         [](const auto& info) { return operation_test_name(kCopyOperations[info.param].name); });

}  // namespace
}  // namespace knotwarden::persist

namespace knotwarden::persist {
namespace {

// A power loss after every change of an operation on the store itself,
// the write in flight torn at sectors: the reopen finishes or undoes it
// (the store reads as before it or as after it), reports no damage, and
// takes the next commit.
class StoreOperationSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoreOperationSweep, APowerLossAtEveryStep) {
  {
    const Operation& op = kOperations[GetParam()];
    Held before;
    Held after;
    std::uint64_t total = 0;
    {
      auto d = SimulatedStoreDir::make();
      auto s = small_store(d);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(op.prepare(*s));
      before = store_testing::content_of(*s);
      const std::uint64_t start = d->changes();
      ASSERT_TRUE(op.run(*s)) << op.name;
      total = d->changes() - start;
      after = store_testing::content_of(*s);
    }
    for (std::uint64_t n = 0; n < total; ++n) {
      SCOPED_TRACE(std::string(op.name) + ", power off after change " + std::to_string(n));
      auto d = SimulatedStoreDir::make();
      auto s = small_store(d);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(op.prepare(*s));
      d->power_off_after(d->changes() + n);
      (void)op.run(*s);
      s.reset();
      d->crash();
      auto again = Store::open(DirPath{d, ""}, sweep_options());
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_FALSE((*again)->maintenance().has_value());
      EXPECT_TRUE((*again)->damage_found().empty());
      const Held got = store_testing::content_of(**again);
      EXPECT_TRUE(got == before || got == after) << got << "; before " << before << ", after " << after;
      std::string why;
      EXPECT_TRUE(add_vertex(**again, "next", &why)) << why;
      ASSERT_TRUE((*again)->close().has_value());
      again = Store::open(DirPath{d, ""}, sweep_options());
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_TRUE(store_testing::content_of(**again).vertices.contains("next"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FailurePaths, StoreOperationSweep, ::testing::Range<std::size_t>(0, std::size(kOperations)),
                         [](const auto& info) { return operation_test_name(kOperations[info.param].name); });

// A closed store whose newest snapshot is damaged: the open finds it (the
// older snapshot and the WAL give the same state), says so, and goes on.
std::shared_ptr<SimulatedStoreDir> store_with_a_damaged_snapshot(Held& content) {
  auto d = SimulatedStoreDir::make();
  auto s = small_store(d);
  if (!s) return nullptr;
  content = store_testing::content_of(*s);
  if (!s->close()) return nullptr;
  const std::string seg = "snapshots/" + commit_name(9) + "/v-000000.seg";
  std::string bytes = d->peek(seg).value_or("");
  if (bytes.empty()) return nullptr;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  d->poke(seg, bytes);
  return d;
}

void expect_damage_reported(const std::shared_ptr<SimulatedStoreDir>& d, const Held& content) {
  auto s = Store::open(DirPath{d, ""}, damage_continue_options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE((*s)->maintenance().has_value() || !(*s)->damage_found().empty()) << "the damage went unreported";
  const Held got = store_testing::content_of(**s);
  for (const std::string& v : content.vertices) EXPECT_TRUE(got.vertices.contains(v)) << v << " lost: " << got;
  (void)(*s)->close();
}

TEST(FailurePathsTest, AnOpenThatFindsDamageUnderAPowerLossOrAFault) {
  Held content;
  std::uint64_t total = 0;
  {
    auto d = store_with_a_damaged_snapshot(content);
    ASSERT_NE(d, nullptr);
    const std::uint64_t start = d->changes();
    expect_damage_reported(d, content);
    total = d->changes() - start;
  }
  if (HasFatalFailure()) return;
  for (std::uint64_t n = 0; n < total; ++n) {
    SCOPED_TRACE("power off after change " + std::to_string(n));
    auto d = store_with_a_damaged_snapshot(content);
    d->power_off_after(d->changes() + n);
    {
      auto s = Store::open(DirPath{d, ""}, damage_continue_options());
      (void)s;
    }
    d->crash();
    expect_damage_reported(d, content);
  }
  for (const FsOp kind : kOps) {
    for (const int code : {EIO, ENOSPC}) {
      for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth) +
                     ", errno " + std::to_string(code));
        auto d = store_with_a_damaged_snapshot(content);
        d->fail(kind, nth, code);
        auto s = Store::open(DirPath{d, ""}, damage_continue_options());
        const bool fired = d->fired();
        d->fail(kind, 0, 0);
        if (!fired) break;
        // Either the open failed, or it reports the damage and its commits last.
        if (s) {
          EXPECT_TRUE((*s)->maintenance().has_value() || !(*s)->damage_found().empty());
          std::string why;
          const bool took = !(*s)->maintenance() && add_vertex(**s, "after", &why);
          (void)(*s)->close();
          s = Store::open(DirPath{d, ""}, damage_continue_options());
          ASSERT_TRUE(s.has_value()) << s.error().message();
          if (took) {
            EXPECT_TRUE(store_testing::content_of(**s).vertices.contains("after"));
          }
          (void)(*s)->close();
        }
        expect_damage_reported(d, content);
      }
    }
  }
}

// A read that fails while a store or a backup opens is an error, never a
// smaller state.
TEST(FailurePathsTest, AReadThatFailsAtAnOpenIsAnError) {
  auto d = SimulatedStoreDir::make();
  auto s = small_store(d);
  ASSERT_NE(s, nullptr);
  const Held content = store_testing::content_of(*s);
  auto b = SimulatedStoreDir::make("/mem/backup");
  ASSERT_TRUE(s->backup(DirPath{b, ""}, true, false).has_value());
  ASSERT_TRUE(s->close().has_value());
  for (const auto& dir : {d, b}) {
    std::vector<std::string> names;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      const std::string at = pending.back();
      pending.pop_back();
      for (const DirListEntry& e : dir->list(at).value_or(std::vector<DirListEntry>{})) {
        const std::string name = at.empty() ? e.name : at + "/" + e.name;
        names.push_back(name);
        if (e.is_dir) pending.push_back(name);
      }
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(dir->describe() + ": " + name);
      dir->fail_reads(name, EIO);
      auto opened = dir == d ? Store::open(DirPath{d, ""}, sweep_options())
                             : Store::open_backup(DirPath{b, ""}, sweep_options());
      dir->fail_reads(name, 0);
      if (!opened) continue;
      const Held got = store_testing::content_of(**opened);
      EXPECT_EQ(got.vertices, content.vertices);
      EXPECT_EQ(got.commit, content.commit);
      (void)(*opened)->close();
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
