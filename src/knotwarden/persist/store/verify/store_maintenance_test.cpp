// Maintenance of an open store: checkpoints (by hand and by the checkpoint
// thread under committing threads), verification against a bit flipped at
// every sampled byte of every file, the damage list, the freeze under each
// damage policy, and the maintenance report's text.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/maintenance/compaction.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using PE = error::PersistError;

using store_testing::add_vertex;
using store_testing::vertex_count;

// A threshold of 0 runs no checkpoint thread, so tests that count snapshots see just those they
// ask for. The small segment limit makes a handful of commits spread over several WAL segments.
StoreOptions maint_options(std::uint64_t threshold = 0) {
  StoreOptions o;
  o.wal_segment_limit = 400;
  o.wal_grow_bytes = store_testing::kSmallSegmentGrowBytes;
  o.checkpoint_threshold = threshold;
  return o;
}

// An error of another kind gives nullopt, so a comparison with an expected cause fails as a normal
// test failure.
std::optional<error::StoreCause> store_cause(const PE& e) {
  if (const auto* s = e.get_if<PE::Store>()) return s->cause;
  return std::nullopt;
}

// Collects the files below a directory, depth first, with paths relative to the simulated root.
// The root is the empty string, and no slash is put before its entries, so the names can go
// straight to peek and poke. A directory that does not list adds nothing.
void maint_files(const SimulatedStoreDir& d, const std::string& dir, std::vector<std::string>& out) {
  const auto entries = d.list(dir);
  if (!entries.has_value()) return;
  for (const DirListEntry& e : entries.value()) {
    const std::string name = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.is_dir) {
      maint_files(d, name, out);
    } else {
      out.push_back(name);
    }
  }
}

// The checkpoint thread runs on its own time: wait (boundedly) until it
// wrote what the test needs.
bool maint_wait_for_snapshots(Store& s, std::size_t n) {
  // 6000 rounds of 10 ms bound the wait at about a minute. A listing that fails counts as not
  // there yet and is tried again.
  for (int i = 0; i < 6000; ++i) {
    if (auto l = s.snapshots(); l && l->size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The texts are compared whole, so a change of wording or order in the report must be made here
// too. The items differ in which optional parts they carry: donor, byte offset, commits and ids.
TEST(StoreMaintenanceTest, DamageReportText) {
  DamagedItem copy;
  copy.path = "GRAPH";
  copy.reason = "checksum mismatch";
  copy.kind = DamagedItemKind::kRootFile;
  copy.donor = Donor{Donor::OtherCopy{}};
  DamagedItem lost;
  lost.path = "wal/00000000000000000005.wal";
  lost.offset = 64;
  lost.reason = "a damaged record";
  lost.kind = DamagedItemKind::kWalRecord;
  // Commits without a donor are what makes the report say LOST. The pair is a closed range,
  // printed as 5..=9.
  lost.commits = std::pair{std::uint64_t{5}, std::optional<std::uint64_t>(9)};
  DamagedItem header;
  header.path = "wal/00000000000000000010.wal";
  header.reason = "a damaged header";
  // This item has neither commits nor a donor, which reads as "no commit lost" and leaves the
  // repair without loss.
  header.kind = DamagedItemKind::kWalSegmentHeader;
  DamagedItem ids = copy;
  ids.donor = Donor{Donor::SnapshotPlusWal{3, 7}};
  ids.ids = IdRange{true, "1", "9"};
  // A range without an end is printed as "commits from 4 on".
  ids.commits = std::pair{std::uint64_t{4}, std::optional<std::uint64_t>()};

  struct Case {
    DamageReport report;
    std::string text;
  };
  // The members are set by position: the 12 of the second case is the commit before which the
  // lineage is approximate, and the last number is the commit the readable state reaches.
  const Case cases[] = {
      {{7, std::nullopt, {copy, lost}, {"the open found damage: x"}, 9},
       "2 damaged item(s); readable state: snapshot 7 + WAL at commit 9; a repair LOSES data (see the items without "
       "a donor)\n"
       "  DAMAGE GRAPH: checksum mismatch; donor: the other copy\n"
       "  DAMAGE wal/00000000000000000005.wal at byte 64: a damaged record; commits 5..=9; no donor: LOST\n"
       "  note: the open found damage: x\n"},
      {{std::nullopt, 12, {header}, {}, 3},
       "1 damaged item(s); readable state: no snapshot readable at commit 3; a repair loses nothing\n"
       "  DAMAGE wal/00000000000000000010.wal: a damaged header; no commit lost\n"
       "  note: lineage before commit 12 is approximate (both GRAPH copies damaged)\n"},
      {{1, std::nullopt, {ids}, {}, 1},
       "1 damaged item(s); readable state: snapshot 1 + WAL at commit 1; a repair loses nothing\n"
       "  DAMAGE GRAPH: checksum mismatch; edge ids 1..=9; commits from 4 on; donor: snapshot 3 plus the WAL up to "
       "commit 7\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(damage_report_text(c.report), c.text);
  DamagedItem one = lost;
  // A range whose ends are equal is printed as the single "commit 5".
  one.commits = std::pair{std::uint64_t{5}, std::optional<std::uint64_t>(5)};
  one.donor = Donor{Donor::NotNeeded{4}};
  EXPECT_EQ(damaged_item_text(one),
            "wal/00000000000000000005.wal at byte 64: a damaged record; commit 5; donor: not needed: snapshot 4 covers it");
}

TEST(StoreMaintenanceTest, ByteSizes) {
  // The unit changes at 1024, so 1023 is still in bytes, and 1536 / 1024 gives 1.5 KiB. TiB is the
  // largest unit: 3 << 50 bytes are 3 * 1024 = 3072 TiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {67108864, "64.0 MiB"},
      {std::uint64_t{5} << 40, "5.0 TiB"}, {std::uint64_t{3} << 50, "3072.0 TiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
}

TEST(StoreMaintenanceTest, CheckpointNamesAndRepeats) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  auto s = Store::create(root, maint_options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Store& store = **s;
  ASSERT_TRUE(add_vertex(store, "a"));
  auto first = store.checkpoint("");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->commit_seq, 1u);
  EXPECT_EQ(first->name, "");
  // Nothing committed since: the same snapshot comes back, unwritten.
  auto again = store.checkpoint("");
  ASSERT_TRUE(again.has_value());
  // An equal creation time shows that the existing snapshot was returned and no new one written.
  EXPECT_EQ(again->created_at, first->created_at);
  // A commit has one snapshot, and the one at commit 1 has no name. Asking for a name now is
  // refused instead of renaming it, and the message has no name to mention.
  auto named = store.checkpoint("b");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(store_cause(named.error()), error::StoreCause::kSnapshotExists);
  EXPECT_EQ(named.error().message().find("(named"), std::string::npos);

  ASSERT_TRUE(add_vertex(store, "b"));
  ASSERT_TRUE(store.checkpoint("a").has_value());
  auto other = store.checkpoint("b");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().message().find("already exists (named a); commit something first"), std::string::npos);
  // Repeating the name that the snapshot at this commit already has is a repeat, not a clash.
  EXPECT_TRUE(store.checkpoint("a").has_value());

  ASSERT_TRUE(add_vertex(store, "c"));
  struct NameCase {
    std::string name;
    std::optional<error::StoreCause> cause;
  };
  // The limit is 255 bytes, not characters: 128 repeats of a two-byte sequence make 256 bytes and
  // are refused. The accepted name must stay last, because it writes the snapshot for the current
  // commit and later names would then fail for that reason.
  const NameCase names[] = {
      {std::string(256, 'x'), error::StoreCause::kNameTooLong},
      {[] {
         std::string two;
         for (int i = 0; i < 128; ++i) two += "\xc3\xa9";
         return two;
       }(),
       error::StoreCause::kNameTooLong},
      {"a", error::StoreCause::kNameTaken},
      {std::string(255, 'y'), std::nullopt},
  };
  for (const NameCase& n : names) {
    auto r = store.checkpoint(n.name);
    if (!n.cause) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << n.name.size();
      EXPECT_EQ(store_cause(r.error()), n.cause) << r.error().message();
    }
  }
  // The four are the snapshot made with the store, the unnamed one at commit 1, "a", and the one
  // with the 255-byte name. The refused calls left none behind.
  EXPECT_EQ(store.snapshots()->size(), 4u);
  ASSERT_TRUE(store.close().has_value());
  auto closed = store.checkpoint("");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(store_cause(closed.error()), error::StoreCause::kClosed);
}

// A checkpoint whose record failed has its snapshot in place: the store
// stops (naming the checkpoint), closes, and the reopen starts from it.
TEST(StoreMaintenanceTest, AFailedCheckpointRecordStopsTheStoreAndTheReopenKeepsTheSnapshot) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  StoreOptions o = maint_options();
  // The hooks are shared through the pointer, so the test can switch a fault on and off after the
  // store was created with these options.
  o.fault_hooks = std::make_shared<StoreFaultHooks>();
  auto s = Store::create(root, o);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(add_vertex(**s, "a"));
  // The fault is set after the commit, so the first sync it hits belongs to the checkpoint.
  o.fault_hooks->fail_fsync = true;
  auto failed = (*s)->checkpoint("");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("record the checkpoint in the WAL"), std::string::npos)
      << failed.error().message();
  // With the fault gone, the refusals below come from the stopped state and not from another
  // failing sync.
  o.fault_hooks->fail_fsync = false;
  std::string why;
  EXPECT_FALSE(add_vertex(**s, "b", &why));
  EXPECT_NE(why.find("the checkpoint failed after its snapshot was put in place"), std::string::npos) << why;
  auto again = (*s)->checkpoint("");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(store_cause(again.error()), error::StoreCause::kStopped) << again.error().message();
  ASSERT_TRUE((*s)->close().has_value());
  s = Store::open(root, maint_options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->open_report().snapshot_commit, 1u);
  // The initial snapshot and the one whose record failed.
  EXPECT_EQ(list_snapshots(root)->size(), 2u);
  EXPECT_TRUE((*s)->damage_found().empty());
  EXPECT_TRUE(add_vertex(**s, "b"));
}

TEST(StoreMaintenanceTest, ReopenStartsFromTheCheckpoint) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  {
    auto s = Store::create(root, maint_options());
    ASSERT_TRUE(s.has_value());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
    ASSERT_TRUE((*s)->checkpoint("ten").has_value());
    for (int i = 10; i < 13; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
    ASSERT_TRUE((*s)->close().has_value());
  }
  auto s = Store::open(root, maint_options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The snapshot holds commits 1 to 10, so only 11, 12 and 13 are replayed, and together they give
  // the 13 vertices.
  EXPECT_EQ((*s)->open_report().snapshot_commit, 10u);
  EXPECT_EQ((*s)->open_report().commits_replayed, 3u);
  EXPECT_EQ(vertex_count(**s), 13u);
  auto report = (*s)->verify();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->ok()) << problem_text(report->problems.front());
}

TEST(StoreMaintenanceTest, CheckpointThreadUnderFourCommittingThreads) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  {
    // The low threshold makes the 600 commits ask for checkpoints while the four threads are still
    // writing.
    auto s = Store::create(root, maint_options(3000));
    ASSERT_TRUE(s.has_value());
    // The workers only count their failures; the main thread checks the count after the join. The
    // names carry the thread number, so no two threads add the same vertex.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!add_vertex(**s, "t" + std::to_string(t) + "-" + std::to_string(i))) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    // One snapshot exists from the creation, so a second one must come from the checkpoint thread.
    EXPECT_TRUE(maint_wait_for_snapshots(**s, 2));
    // Closing joins the thread, a running checkpoint first.
    ASSERT_TRUE((*s)->close().has_value());
  }
  auto s = Store::open(root, maint_options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // 4 threads with 150 vertices each make 600. A commit lost between a snapshot and the WAL that
  // follows it would show here.
  EXPECT_EQ(vertex_count(**s), std::uint64_t{kThreads * kEach});
  EXPECT_GT((*s)->open_report().snapshot_commit, 0u);
  auto report = (*s)->verify();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->ok()) << problem_text(report->problems.front());
}

TEST(StoreMaintenanceTest, AFailingAutomaticCheckpointKeepsTheStoreUsable) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  auto s = Store::create(root, maint_options(500));
  ASSERT_TRUE(s.has_value());
  // Reads below "snapshots" now fail, which stops a checkpoint but not a commit, as commits go to
  // the WAL.
  d->fail_reads("snapshots", EIO);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
  // An error number of 0 ends the injected failure.
  d->fail_reads("", 0);
  EXPECT_TRUE((*s)->damage_found().empty());  // an I/O failure is no damage
  // More commits after the disk is well again, so the log has passed the threshold once more and
  // the thread has a reason to try.
  for (int i = 60; i < 120; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
  EXPECT_TRUE(maint_wait_for_snapshots(**s, 2));
  ASSERT_TRUE((*s)->close().has_value());
  auto again = Store::open(root, maint_options());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(vertex_count(**again), 120u);
}

// A failed automatic checkpoint is tried again once the disk is well, with
// no further commit to ask for it or with too few to pass the WAL bound of
// the back-off: the log stays over the threshold otherwise until the close.
TEST(StoreMaintenanceTest, AFailedAutomaticCheckpointIsTriedAgainWithoutACommit) {
  // With 0 nothing but the thread's own retry can bring the checkpoint; 1 and 3 add commits too
  // few to call for one by themselves.
  for (const int later_commits : {0, 1, 3}) {
    SCOPED_TRACE(later_commits);
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    auto s = Store::create(root, maint_options(500));
    ASSERT_TRUE(s.has_value());
    d->fail_reads("snapshots", EIO);
    // Commits stop as soon as the failure shows: the thread has just ended
    // its attempt, and what follows stays under one more threshold.
    int n = 0;
    // One commit per 10 ms gives the thread time to make its attempt and report it. The count n is
    // kept because the number of commits differs from run to run and the reopened store is checked
    // against it.
    while (!(*s)->checkpoint_failure().has_value() && n < 6000) {
      ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(n++)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE((*s)->checkpoint_failure().has_value());
    d->fail_reads("", 0);
    for (int i = 0; i < later_commits; ++i) ASSERT_TRUE(add_vertex(**s, "w" + std::to_string(i)));
    EXPECT_TRUE(maint_wait_for_snapshots(**s, 2));
    // The snapshot can be listed before the thread has cleared its failure, so the cleared state
    // is waited for separately.
    for (int i = 0; i < 6000 && (*s)->checkpoint_failure().has_value(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*s)->checkpoint_failure(), std::nullopt);
    EXPECT_TRUE((*s)->damage_found().empty());
    ASSERT_TRUE((*s)->close().has_value());
    auto again = Store::open(root, maint_options());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(vertex_count(**again), static_cast<std::uint64_t>(n + later_commits));
  }
}

// Like the wait for snapshots, for any condition. It asks once more after the last sleep, so a
// condition that came true during that sleep still counts.
bool maint_wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The thread decides on an attempt, and before it has the store's lock a
// checkpoint by hand shortens the WAL below the bound; a few commits follow
// and the disk fails. The attempt's failure is reported, and once the disk
// is well it goes without a further commit, although the WAL no longer
// passes the bound.
TEST(StoreMaintenanceTest, AFailedAttemptThatAnotherCheckpointOutranIsTriedAgain) {
  // All of these stay below the 20 records that call for a checkpoint; 19 is the largest count
  // that does.
  for (const int later_commits : {1, 5, 19}) {
    SCOPED_TRACE(later_commits);
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    // The byte threshold is out of reach for this test, so the thread runs but the record count
    // alone decides when it acts.
    StoreOptions o = maint_options(std::uint64_t{1} << 40);
    o.checkpoint_records = 20;
    o.fault_hooks = std::make_shared<StoreFaultHooks>();
    // The hook is installed before the store exists, so it captures this variable by reference. It
    // is set right after the creation and before the commits that lead to the first attempt.
    Store* store = nullptr;
    std::atomic<bool> outran{false};
    std::size_t before = 0;
    o.fault_hooks->before_thread_attempt_for_testing = [&] {
      // The hook acts before the first attempt only. The retries must pass unchanged, or each
      // would be outrun again and set the read failure anew.
      if (outran.exchange(true)) return;
      EXPECT_TRUE(store->checkpoint("").has_value());
      // Counted after the checkpoint by hand, so that the retry has to add exactly one snapshot to
      // it.
      before = list_snapshots(root)->size();
      for (int i = 0; i < later_commits; ++i) EXPECT_TRUE(add_vertex(*store, "w" + std::to_string(i)));
      d->fail_reads("snapshots", EIO);
    };
    auto s = Store::create(root, o);
    ASSERT_TRUE(s.has_value());
    store = s->get();
    // The 20th commit reaches checkpoint_records and wakes the attempt that the hook outruns.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
    ASSERT_TRUE(maint_wait_until([&] { return (*s)->checkpoint_failure().has_value(); }));
    d->fail_reads("", 0);
    EXPECT_TRUE(maint_wait_until([&] { return !(*s)->checkpoint_failure().has_value(); }))
        << *(*s)->checkpoint_failure();
    EXPECT_EQ(list_snapshots(root)->size(), before + 1);
    EXPECT_TRUE((*s)->damage_found().empty());
    ASSERT_TRUE((*s)->close().has_value());
    auto again = Store::open(root, maint_options());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(vertex_count(**again), static_cast<std::uint64_t>(20 + later_commits));
    // Nothing is left to replay, so the retried checkpoint covered the commits made inside the
    // hook as well.
    EXPECT_EQ((*again)->open_report().commits_replayed, 0u);
  }
}

TEST(StoreMaintenanceTest, NoThreadWithThresholdZero) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  auto s = Store::create(root, maint_options(0));
  ASSERT_TRUE(s.has_value());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
  ASSERT_TRUE((*s)->close().has_value());
  // Just the snapshot made with the store: 50 commits caused no checkpoint.
  EXPECT_EQ(list_snapshots(root)->size(), 1u);
}

// Two snapshots, three or more WAL segments and a mark, closed.
std::shared_ptr<SimulatedStoreDir> small_closed_store() {
  // The checks in this helper are EXPECT ones, since a gtest ASSERT returns without a value and
  // needs a void function. A failure here does not stop the test that called it.
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  auto s = Store::create(root, maint_options());
  EXPECT_TRUE(s.has_value());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
  EXPECT_TRUE((*s)->checkpoint("six").has_value());
  for (int i = 6; i < 14; ++i) EXPECT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
  // The mark is a WAL record but takes no commit number: 6 + 8 + 4 vertices end at commit 18.
  EXPECT_TRUE((*s)->mark("fourteen").has_value());
  for (int i = 14; i < 18; ++i) EXPECT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
  EXPECT_TRUE((*s)->close().has_value());
  return d;
}

TEST(StoreMaintenanceTest, VerifyFindsEveryBitFlip) {
  auto d = small_closed_store();
  const DirPath root{d, ""};
  // The undamaged store must be free of problems and notes first, or a finding below could not be
  // put down to the flipped bit.
  auto clean = verify_store_dir(root, std::nullopt);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  ASSERT_TRUE(clean->ok()) << problem_text(clean->problems.front());
  EXPECT_TRUE(clean->notes.empty()) << clean->notes.front();
  EXPECT_EQ(clean->snapshots, 2u);
  EXPECT_GE(clean->wal_segments, 3u);
  EXPECT_EQ(clean->last_wal_commit, 18u);

  std::vector<std::string> files;
  maint_files(*d, "", files);
  std::size_t flipped = 0;
  for (const std::string& name : files) {
    if (name == "LOCK" || name == "BACKUP") continue;  // hold no data
    const std::string original = *d->peek(name);
    // About 48 bytes are sampled per file: 4800 bytes give a step of 100. Files below 96 bytes are
    // tested at every byte, and the lower bound of 1 keeps the loop moving for files shorter than
    // 48.
    const std::size_t step = std::max<std::size_t>(1, original.size() / 48);
    for (std::size_t at = 0; at < original.size(); at += step) {
      std::string bad = original;
      // The bit depends on the position: byte 13 has bit 13 % 8 = 5 flipped. Each round starts
      // from the original, so exactly one bit is wrong at a time.
      bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
      d->poke(name, bad);
      auto r = verify_store_dir(root, std::nullopt);
      // The marks can be rebuilt from the WAL, so damage there is a note and the verification must
      // still succeed.
      if (name == "marks") {
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(std::find(r->notes.begin(), r->notes.end(), "marks: damaged; rebuilt from the WAL at the next open") !=
                    r->notes.end())
            << "byte " << at;
      } else {
        // The damage may end the verification with an error or appear as a problem; both count as
        // found.
        EXPECT_TRUE(!r.has_value() || !r->ok()) << name << " byte " << at;
      }
      ++flipped;
    }
    // Put back before the next file, so that a finding there is not owed to this one.
    d->poke(name, original);
  }
  // Guards against a loop that passes because it found hardly anything to flip.
  EXPECT_GT(flipped, 200u);
  EXPECT_TRUE(verify_store_dir(root, std::nullopt)->ok());
}

TEST(StoreMaintenanceTest, DamageFreezesUnderMaintenanceAndIsOnlyRecordedUnderContinue) {
  for (const bool keep_committing : {false, true}) {
    SCOPED_TRACE(keep_committing ? "continue" : "maintenance");
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    StoreOptions o = maint_options();
    o.damage_continue = keep_committing;
    // The checkpoint below reads the damaged snapshot: a merge, which a
    // one-vertex base would not be worth.
    o.merge_whatever_the_cost_for_testing = true;
    auto s = Store::create(root, o);
    ASSERT_TRUE(s.has_value());
    Store& store = **s;
    ASSERT_TRUE(add_vertex(store, "a"));
    ASSERT_TRUE(store.checkpoint("").has_value());
    const std::string seg = "snapshots/" + commit_name(1) + "/v-000000.seg";
    std::string bytes = *d->peek(seg);
    // One bit in the middle of the segment file; the snapshot still lists and the damage shows
    // when the file is read.
    bytes[bytes.size() / 2] ^= 0x10;
    d->poke(seg, bytes);

    auto v = store.verify();
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->ok());
    ASSERT_EQ(store.damage_found().size(), 1u);
    EXPECT_EQ(store.damage_found()[0].found_by, "verify");
    EXPECT_EQ(store.frozen_by_damage(), !keep_committing);
    // The same flag decides whether a commit and a checkpoint are accepted after the finding.
    EXPECT_EQ(add_vertex(store, "b"), keep_committing);
    auto c = store.checkpoint("");
    EXPECT_EQ(c.has_value(), keep_committing);
    if (!keep_committing) {
      // The refusal names the damage as its cause, not a closed or stopped store.
      EXPECT_NE(c.error().get_if<PE::DamageFound>(), nullptr) << c.error().message();
    }
    // A second verification records the same damage again. Frozen, that makes 2 entries; under
    // "continue" the checkpoint between the two added its own, which makes 3.
    ASSERT_TRUE(store.verify().has_value());
    // Under "continue" the checkpoint merges from the damaged snapshot,
    // finds the damage too, and encodes the graph in memory instead.
    EXPECT_EQ(store.damage_found().size(), keep_committing ? 3u : 2u);
    ASSERT_TRUE(store.close().has_value());
    // A frozen store records no clean close: its next open looks afresh.
    EXPECT_EQ(read_root_file(root)->record.closed_cleanly, keep_committing);
  }
}

}  // namespace
}  // namespace knotwarden::persist
