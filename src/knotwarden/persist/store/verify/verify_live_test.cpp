// verify() of an open store beside its writers: run at every step of a
// checkpoint (before each create, write, sync, rename, link, removal and
// directory sync it makes) while commits go on beside it, and of a
// rollback, attic restore, prune, compact or close, it reports no damage,
// so the damage policy never freezes a healthy store; and the reopen finds
// none either. Both store forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using store_testing::add_vertex;
using PE = error::PersistError;

constexpr FsOp kSteps[] = {FsOp::kCreate, FsOp::kWrite,  FsOp::kSync,     FsOp::kRename,
                           FsOp::kLink,   FsOp::kUnlink, FsOp::kTruncate, FsOp::kSyncDir};

// The options of the sweep: segments of a few records, so that the commits
// beside the checkpoint start new ones, and no checkpoint but the sweep's.
StoreOptions live_options() {
  StoreOptions o = store_testing::swept_store_options();
  o.wal_segment_limit = 200;
  return o;
}

// A store of one form on a simulated disk, with the fault injector whose
// calls the sweep counts.
struct Form {
  const char* name;
  std::function<DirPath(bool create)> dir;
  FaultyFileSystem* faults = nullptr;
};

struct DirectoryForm {
  std::shared_ptr<SimulatedStoreDir> d = SimulatedStoreDir::make();
  Form form() {
    return {"directory", [d = d](bool) { return DirPath{d, ""}; }, &d->faults()};
  }
};

struct SingleFileForm {
  CrashFileSystem disk;
  std::unique_ptr<FaultyFileSystem> faults;
  SingleFileForm() {
    disk.seed_directory("/live");
    faults = std::make_unique<FaultyFileSystem>(disk);
  }
  Form form() {
    return {"single-file",
            [this](bool create) {
              auto d = open_single_file_dir("/live/store.kvault", create, *faults);
              return d ? DirPath{*d, ""} : DirPath{};
            },
            faults.get()};
  }
};

std::string problems_of(const PersistResult<VerifyReport>& r) {
  if (!r) return "verify failed: " + r.error().message();
  std::string out;
  for (const auto& p : r->problems) out += p.path + ": " + p.reason + "; ";
  return out;
}

// After the step: verify() finds no damage, none was recorded, the store
// takes a commit, and its reopen (holding `vertices`) is sound and
// verifies too. `store` is dropped.
void expect_healthy_after(Form f, std::shared_ptr<Store>& store, std::uint64_t vertices, const std::string& where) {
  const auto after = store->verify();
  EXPECT_TRUE(after && after->ok()) << where << " (after the step): " << problems_of(after);
  EXPECT_TRUE(store->damage_found().empty()) << where;
  std::string why;
  EXPECT_TRUE(add_vertex(*store, "after", &why)) << where << ": " << why;
  EXPECT_TRUE(store->close().has_value()) << where;
  store.reset();
  auto again = Store::open(f.dir(false), live_options());
  EXPECT_TRUE(again.has_value()) << where << ": " << again.error().message();
  if (again) {
    EXPECT_FALSE((*again)->maintenance().has_value()) << where;
    EXPECT_EQ(store_testing::vertex_count(**again), vertices) << where;
    const auto reopened = (*again)->verify();
    EXPECT_TRUE(reopened && reopened->ok()) << where << " (reopened): " << problems_of(reopened);
  }
}

// One checkpoint with `kind` call `nth` of it running verify() and a
// commit beside it, each on a thread of its own (the checkpoint may hold a
// lock either waits for: they are waited for after it); false once the
// checkpoint makes fewer such calls.
bool one_step(Form f, FsOp kind, std::uint64_t nth, const std::string& where) {
  auto s = Store::create(f.dir(true), live_options());
  EXPECT_TRUE(s.has_value()) << where << ": " << s.error().message();
  if (!s) return false;
  Store& store = **s;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(add_vertex(store, "v" + std::to_string(i)));
  std::future<PersistResult<VerifyReport>> during;
  std::future<bool> beside;
  f.faults->act(kind, nth, [&] {
    during = std::async(std::launch::async, [&] { return store.verify(); });
    beside = std::async(std::launch::async, [&] { return add_vertex(store, "beside") && add_vertex(store, "beside 2"); });
    (void)during.wait_for(std::chrono::milliseconds(50));
  });
  const auto checkpoint = store.checkpoint("");
  const bool fired = f.faults->fired();
  f.faults->fail(kind, 0, 0);
  EXPECT_TRUE(checkpoint.has_value()) << where << ": " << checkpoint.error().message();
  if (fired) {
    const auto report = during.get();
    EXPECT_TRUE(report && report->ok()) << where << ": " << problems_of(report);
    EXPECT_TRUE(beside.get()) << where;
  }
  expect_healthy_after(f, *s, fired ? 13u : 11u, where);
  return fired;
}

template <typename MakeForm>
void sweep(const char* form_name) {
  std::uint64_t steps = 0;
  for (const FsOp kind : kSteps) {
    for (std::uint64_t nth = 1;; ++nth) {
      const std::string where = std::string(form_name) + ", before call kind " +
                                std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth);
      MakeForm holder;
      if (!one_step(holder.form(), kind, nth, where)) break;
      ++steps;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(steps, 10u);
}

TEST(VerifyLiveTest, VerifyAtEveryStepOfACheckpointWithCommitsBesideItFindsNoDamage) {
  sweep<DirectoryForm>("directory");
}

TEST(VerifyLiveTest, VerifyAtEveryStepOfASingleFileCheckpointWithCommitsBesideItFindsNoDamage) {
  sweep<SingleFileForm>("single-file");
}

// The maintenance operations that change the files verify() reads while
// it runs: each from a store of commits 1..12 with checkpoints at 5 and 9,
// after its preparation.
struct Maintenance {
  const char* name;
  std::function<bool(Store&)> prepare;
  std::function<bool(Store&)> run;
};

std::string first_attic_id(Store& s) {
  auto entries = s.attic();
  return entries && !entries->empty() ? entries->front().id : std::string();
}

bool roll_back_to(Store& s, std::uint64_t commit, bool delete_history) {
  return s.rollback(RecoveryTarget{RecoveryTarget::CommitSeq{commit}}, delete_history).has_value();
}

const Maintenance kMaintenance[] = {
    {"rollback", [](Store&) { return true; }, [](Store& s) { return roll_back_to(s, 6, false); }},
    {"rollback deleting history", [](Store&) { return true; }, [](Store& s) { return roll_back_to(s, 10, true); }},
    {"attic restore", [](Store& s) { return roll_back_to(s, 6, false); },
     [](Store& s) { return s.attic_restore(first_attic_id(s)).has_value(); }},
    {"prune", [](Store& s) { return s.checkpoint("").has_value(); },
     [](Store& s) { return s.prune(~std::uint64_t{0}).has_value(); }},
    // A single-file store's compact rewrites the whole container.
    {"compact", [](Store& s) { return s.checkpoint("").has_value(); },
     [](Store& s) { return s.compact().has_value(); }},
};

// `op` with `kind` call `nth` of it running verify() on a thread of its
// own; false once the operation makes fewer such calls.
bool verify_beside(Form f, const Maintenance& op, FsOp kind, std::uint64_t nth, const std::string& where) {
  auto s = Store::create(f.dir(true), live_options());
  EXPECT_TRUE(s.has_value()) << where << ": " << s.error().message();
  if (!s) return false;
  Store& store = **s;
  for (int i = 1; i <= 12; ++i) {
    EXPECT_TRUE(add_vertex(store, "v" + std::to_string(i))) << where;
    if (i == 5 || i == 9) {
      EXPECT_TRUE(store.checkpoint("").has_value()) << where;
    }
  }
  EXPECT_TRUE(op.prepare(store)) << where;
  std::future<PersistResult<VerifyReport>> during;
  f.faults->act(kind, nth, [&] {
    during = std::async(std::launch::async, [&] { return store.verify(); });
    (void)during.wait_for(std::chrono::milliseconds(20));
  });
  const bool ran = op.run(store);
  const bool fired = f.faults->fired();
  f.faults->fail(kind, 0, 0);
  EXPECT_TRUE(ran) << where;
  if (fired) {
    const auto report = during.get();
    EXPECT_TRUE(report && report->ok()) << where << ": " << problems_of(report);
  }
  expect_healthy_after(f, *s, store_testing::vertex_count(store) + 1, where);
  return fired;
}

template <typename MakeForm>
void sweep_maintenance(const char* form_name) {
  for (const Maintenance& op : kMaintenance) {
    std::uint64_t steps = 0;
    for (const FsOp kind : kSteps) {
      for (std::uint64_t nth = 1;; ++nth) {
        const std::string where = std::string(form_name) + ", " + op.name + ", before call kind " +
                                  std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth);
        MakeForm holder;
        if (!verify_beside(holder.form(), op, kind, nth, where)) break;
        ++steps;
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(steps, 3u) << op.name;
  }
}

TEST(VerifyLiveTest, VerifyAtEveryStepOfARollbackAtticRestorePruneOrCompactFindsNoDamage) {
  sweep_maintenance<DirectoryForm>("directory");
}

TEST(VerifyLiveTest, VerifyAtEveryStepOfASingleFileRollbackAtticRestorePruneOrCompactFindsNoDamage) {
  sweep_maintenance<SingleFileForm>("single-file");
}

// A close, plain or checkpointing, with `kind` call `nth` of it running
// verify() on a thread of its own: verify() reads the open store or the
// closed one, never a state between them, and so reports no damage (a
// refusal of the closed store is not damage); the reopen holds every commit
// and verifies. False once the close makes fewer such calls.
bool verify_beside_close(Form f, bool checkpoint, FsOp kind, std::uint64_t nth, const std::string& where) {
  StoreOptions options = live_options();
  options.checkpoint_at_close = checkpoint;
  auto s = Store::create(f.dir(true), options);
  EXPECT_TRUE(s.has_value()) << where << ": " << s.error().message();
  if (!s) return false;
  Store& store = **s;
  for (int i = 1; i <= 12; ++i) {
    EXPECT_TRUE(add_vertex(store, "v" + std::to_string(i))) << where;
    if (i == 5) {
      EXPECT_TRUE(store.checkpoint("").has_value()) << where;
    }
  }
  std::future<PersistResult<VerifyReport>> during;
  f.faults->act(kind, nth, [&] {
    during = std::async(std::launch::async, [&] { return store.verify(); });
    (void)during.wait_for(std::chrono::milliseconds(20));
  });
  const auto closed = store.close();
  const bool fired = f.faults->fired();
  f.faults->fail(kind, 0, 0);
  EXPECT_TRUE(closed.has_value()) << where << ": " << closed.error().message();
  if (fired) {
    const auto report = during.get();
    if (report) {
      EXPECT_TRUE(report->ok()) << where << ": " << problems_of(report);
    } else {
      EXPECT_FALSE(report.error().get_if<PE::NotAStore>()) << where << ": " << report.error().message();
      EXPECT_FALSE(report.error().get_if<PE::Corrupt>()) << where << ": " << report.error().message();
    }
  }
  EXPECT_TRUE(store.damage_found().empty()) << where;
  s->reset();
  auto again = Store::open(f.dir(false), live_options());
  EXPECT_TRUE(again.has_value()) << where << ": " << again.error().message();
  if (again) {
    EXPECT_FALSE((*again)->maintenance().has_value()) << where;
    EXPECT_EQ(store_testing::vertex_count(**again), 12u) << where;
    std::uint64_t newest = 0;
    if (const auto snapshots = (*again)->snapshots()) {
      for (const SnapshotListing& l : *snapshots) newest = std::max(newest, l.commit_seq);
    }
    EXPECT_EQ(newest, checkpoint ? 12u : 5u) << where;
    const auto reopened = (*again)->verify();
    EXPECT_TRUE(reopened && reopened->ok()) << where << " (reopened): " << problems_of(reopened);
  }
  return fired;
}

template <typename MakeForm>
void sweep_close(const char* form_name) {
  for (const bool checkpoint : {false, true}) {
    std::uint64_t steps = 0;
    for (const FsOp kind : kSteps) {
      for (std::uint64_t nth = 1;; ++nth) {
        const std::string where = std::string(form_name) + (checkpoint ? ", checkpointing close" : ", close") +
                                  ", before call kind " + std::to_string(static_cast<int>(kind)) + " #" +
                                  std::to_string(nth);
        MakeForm holder;
        if (!verify_beside_close(holder.form(), checkpoint, kind, nth, where)) break;
        ++steps;
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(steps, checkpoint ? 5u : 1u) << form_name;
  }
}

TEST(VerifyLiveTest, VerifyAtEveryStepOfACloseFindsNoDamage) { sweep_close<DirectoryForm>("directory"); }

TEST(VerifyLiveTest, VerifyAtEveryStepOfASingleFileCloseFindsNoDamage) { sweep_close<SingleFileForm>("single-file"); }

}  // namespace
}  // namespace knotwarden::persist
