// A maintenance operation that fails half-way: an EIO or ENOSPC at every
// call position of rollback, attic restore and prune, after which the
// caller goes on committing, closes and reopens. Once the operation's
// record may be on disk, the store must refuse every later commit (naming
// the operation): the next open finishes or undoes it, and a commit taken
// in between would be dropped by that. Every commit acknowledged anywhere
// in the sequence is in the reopened store.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/simulated_store_dir.hpp"
#include "knotwarden/persist/store/prune.hpp"
#include "knotwarden/persist/store/rollback.hpp"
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
    if (std::string(op.name).starts_with("prune")) {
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
