// Commits that share a sync: queued under the graph's lock by callers that
// wait for them after letting it go (graph::AcknowledgeAfterUnlock), written
// and synced together. Power loss anywhere in such a group keeps only
// whole commits, a prefix of the commit order, and every acknowledged one;
// a failed shared sync refuses every waiter of the group and stops the
// journal; readers never see a commit before it is durable.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/dir/single_file_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

using store_testing::vertex_count;

StoreOptions group_commit_options() { return store_testing::swept_store_options(); }

// One commit of two vertices, `id`.a and `id`.b, so a torn commit would
// show as one without the other.
bool group_commit_pair(Store& s, const std::string& id, std::string* why = nullptr) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  for (const char* end : {".a", ".b"}) {
    if (auto added = g->add_vertex(value::ShortString(id + end), {}, {}); !added) {
      if (why != nullptr) *why = added.error()->message();
      g->rollback_unit(start, graph::RollbackReason::failed("refused"));
      return false;
    }
  }
  auto r = g->commit_unit(start);
  if (!r && why != nullptr) *why = r.error()->message();
  return r.has_value();
}

// A commit as a script job makes it: queued under the lock, acknowledged
// after it.
bool group_commit_pair_after_unlock(Store& s, const std::string& id, std::string* why = nullptr) {
  graph::AcknowledgeAfterUnlock later;
  if (!group_commit_pair(s, id, why)) return false;
  auto acked = later.wait();
  if (!acked && why != nullptr) *why = acked.error()->message();
  return acked.has_value();
}

// The ids of the commits the store holds, and whether each is whole.
struct HeldPairs {
  std::set<std::string> whole;
  std::set<std::string> torn;
};

HeldPairs held_pairs(Store& s) {
  std::set<std::string> seen;
  {
    graph::ReadGuard g(*s.graph());
    for (graph::ElementRef r : g->vertices()) seen.insert(std::string(g->vertex(r)->id.view()));
  }
  HeldPairs out;
  for (const std::string& v : seen) {
    const std::string id = v.substr(0, v.size() - 2);
    const bool both = seen.contains(id + ".a") && seen.contains(id + ".b");
    (both ? out.whole : out.torn).insert(id);
  }
  return out;
}

// The groups a run commits: every commit of a group queued before any is
// waited for, so each group is one write and one sync.
constexpr int kGroups = 3;
constexpr int kPerGroup = 5;

std::string group_commit_id(int group, int i) { return "g" + std::to_string(group) + "c" + std::to_string(i); }

// The commits queued in one group are acknowledged together or refused
// together: the first group that fails stops the journal.
std::vector<bool> grouped_run(const DirPath& root) {
  std::vector<bool> acked;
  auto s = Store::create(root, group_commit_options());
  if (!s) return acked;
  if (!group_commit_pair(**s, "base")) return acked;
  acked.push_back(true);
  for (int group = 0; group < kGroups; ++group) {
    graph::AcknowledgeAfterUnlock later;
    bool queued = true;
    for (int i = 0; i < kPerGroup && queued; ++i) queued = group_commit_pair(**s, group_commit_id(group, i));
    const bool ok = later.wait().has_value() && queued;
    acked.push_back(ok);
    if (!ok) break;
  }
  (void)(*s)->close();
  return acked;
}

// What a reopened store must hold after a run with `acked` groups: every
// acknowledged group, only whole commits, and those a prefix of the commit
// order (no later commit without every earlier one).
void expect_whole_prefix(const DirPath& root, const std::vector<bool>& acked, const std::string& where) {
  auto s = Store::open(root, group_commit_options());
  if (acked.empty() && !s) return;  // the store was never made
  ASSERT_TRUE(s.has_value()) << where << ": " << s.error().message();
  const HeldPairs held = held_pairs(**s);
  EXPECT_TRUE(held.torn.empty()) << where << ": torn commit " << *held.torn.begin();
  std::vector<std::string> order{"base"};
  for (int group = 0; group < kGroups; ++group) {
    for (int i = 0; i < kPerGroup; ++i) order.push_back(group_commit_id(group, i));
  }
  bool gap = false;
  for (const std::string& id : order) {
    const bool kept = held.whole.contains(id);
    EXPECT_FALSE(kept && gap) << where << ": " << id << " kept after a lost commit";
    gap = gap || !kept;
  }
  for (std::size_t g = 0; g < acked.size(); ++g) {
    if (!acked[g]) continue;
    if (g == 0) {
      EXPECT_TRUE(held.whole.contains("base")) << where;
      continue;
    }
    for (int i = 0; i < kPerGroup; ++i) {
      const std::string id = group_commit_id(static_cast<int>(g) - 1, i);
      EXPECT_TRUE(held.whole.contains(id)) << where << ": acknowledged " << id << " lost";
    }
  }
  // The store goes on committing after the recovery.
  EXPECT_TRUE(group_commit_pair_after_unlock(**s, "after")) << where;
}

TEST(GroupCommitTest, PowerLossInAGroupKeepsOnlyWholeAcknowledgedCommitsInOrder) {
  std::uint64_t total = 0;
  {
    auto d = SimulatedStoreDir::make();
    const std::vector<bool> acked = grouped_run(DirPath{d, ""});
    ASSERT_EQ(acked, std::vector<bool>(kGroups + 1, true));
    total = d->changes();
  }
  for (std::uint64_t n = 0; n <= total; ++n) {
    auto d = SimulatedStoreDir::make();
    d->power_off_after(n);
    const std::vector<bool> acked = grouped_run(DirPath{d, ""});
    d->power_off_after(std::nullopt);
    d->crash();
    expect_whole_prefix(DirPath{d, ""}, acked, "power off after " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

// The same groups in a single-file store, whose WAL lives inside the
// container and goes through its own writes: a power loss at every change,
// the write in flight torn at its sectors (half of them landing, or none).
TEST(GroupCommitTest, PowerLossInAGroupOfASingleFileStoreKeepsOnlyWholeAcknowledgedCommits) {
  const std::string path = "/crash/store.kvault";
  const auto run = [&](CrashFileSystem& fs) {
    auto d = open_single_file_dir(path, true, fs);
    return d ? grouped_run(DirPath{*d, ""}) : std::vector<bool>{};
  };
  std::uint64_t total = 0;
  {
    CrashFileSystem fs;
    fs.seed_directory("/crash");
    ASSERT_EQ(run(fs), std::vector<bool>(kGroups + 1, true));
    total = fs.changes();
  }
  for (const std::optional<std::uint64_t> keep : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    for (std::uint64_t n = 0; n <= total; ++n) {
      const std::string where = "power off after " + std::to_string(n) + (keep ? ", no sector landing" : "");
      CrashFileSystem fs;
      fs.seed_directory("/crash");
      fs.tear_keeping(keep);
      fs.power_off_after(n);
      const std::vector<bool> acked = run(fs);
      fs.power_off_after(std::nullopt);
      fs.crash();
      auto d = open_single_file_dir(path, false, fs);
      if (acked.empty() && !d) continue;  // the container was never made
      ASSERT_TRUE(d.has_value()) << where << ": " << d.error().message();
      expect_whole_prefix(DirPath{*d, ""}, acked, where);
      if (HasFatalFailure()) return;
    }
  }
}

// The offset after the last whole record frame of a WAL segment, and the
// end of every frame after `from`.
std::vector<std::uint64_t> frame_ends(const std::string& bytes, std::uint64_t from = kJournalHeaderBytes) {
  std::vector<std::uint64_t> out;
  std::uint64_t at = from;
  while (at + kFrameHeaderBytes <= bytes.size()) {
    const auto h = decode_frame_header(std::string_view(bytes).substr(at, kFrameHeaderBytes));
    const auto* f = std::get_if<FrameHeader>(&h);
    if (f == nullptr || at + kFrameHeaderBytes + f->payload_length > bytes.size()) break;
    at += kFrameHeaderBytes + f->payload_length;
    out.push_back(at);
  }
  return out;
}

// The store at `root` after a hole in its last write holds `expected`,
// whole; when that puts it in maintenance mode, its repair holds the same.
void expect_state_before_hole(const DirPath& root, const StoreOptions& o, const std::set<std::string>& expected) {
  auto s = Store::open(root, o);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  HeldPairs held = held_pairs(**s);
  EXPECT_TRUE(held.torn.empty());
  EXPECT_EQ(held.whole, expected);
  if (!(*s)->maintenance()) return;  // the hole ended the WAL: a torn tail
  auto r = SimulatedStoreDir::make("/mem/repaired");
  auto repaired = (*s)->repair_to(DirPath{r, ""});
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  auto again = Store::open(DirPath{r, ""}, o);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE((*again)->maintenance().has_value());
  held = held_pairs(**again);
  EXPECT_TRUE(held.torn.empty());
  EXPECT_EQ(held.whole, expected);
}

// A disk may write the sectors of one write in any order: a power loss can
// leave any one sector of a group's write off the disk (its old zeros, or
// garbage) and the later ones on it. Whichever it is, the reopened store,
// its maintenance view and its repair hold the commits before the hole and
// none after it: a state the store had, never one with a gap.
TEST(GroupCommitTest, AHoleAtEverySectorOfAGroupsWriteKeepsTheCommitsBeforeIt) {
  StoreOptions o = group_commit_options();
  o.wal_segment_limit = std::uint64_t{1} << 20;
  constexpr int kCommits = 16;
  const std::string segment = "wal/00000000000000000001.wal";
  // The store after the base commit and one group of kCommits, the group's
  // write synced, then a power loss before anything else.
  std::uint64_t group_start = 0;
  const auto run = [&]() -> std::shared_ptr<SimulatedStoreDir> {
    auto d = SimulatedStoreDir::make();
    auto s = Store::create(DirPath{d, ""}, o);
    if (!s || !group_commit_pair(**s, "base")) return nullptr;
    group_start = frame_ends(*d->peek(segment)).back();
    {
      graph::AcknowledgeAfterUnlock later;
      for (int i = 0; i < kCommits; ++i) {
        if (!group_commit_pair(**s, group_commit_id(0, i) + std::string(40, 'x'))) return nullptr;
      }
      if (!later.wait()) return nullptr;
    }
    d->power_off_after(d->changes());
    (void)(*s)->close();
    s->reset();
    d->crash();
    return d;
  };
  auto probe = run();
  ASSERT_NE(probe, nullptr);
  const std::string written = *probe->peek(segment);
  const std::vector<std::uint64_t> ends = frame_ends(written, group_start);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kCommits));
  const std::uint64_t group_end = ends.back();
  ASSERT_GT(group_end / CrashFileSystem::kSector, group_start / CrashFileSystem::kSector + 2);
  for (const char fill : {'\0', '\xa5'}) {
    for (std::uint64_t sector = group_start / CrashFileSystem::kSector; sector * CrashFileSystem::kSector < group_end;
         ++sector) {
      const std::uint64_t from = std::max(group_start, sector * CrashFileSystem::kSector);
      const std::uint64_t to = std::min(group_end, (sector + 1) * CrashFileSystem::kSector);
      SCOPED_TRACE("hole of " + std::string(fill == 0 ? "zeros" : "garbage") + " at bytes " + std::to_string(from) +
                   ".." + std::to_string(to));
      auto d = run();
      ASSERT_NE(d, nullptr);
      std::string bytes = *d->peek(segment);
      ASSERT_EQ(frame_ends(bytes, group_start), ends);  // the same layout, other ids and times
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to), fill);
      d->poke(segment, bytes);
      std::set<std::string> expected{"base"};
      for (int i = 0; i < kCommits && ends[static_cast<std::size_t>(i)] <= from; ++i) {
        expected.insert(group_commit_id(0, i) + std::string(40, 'x'));
      }
      expect_state_before_hole(DirPath{d, ""}, o, expected);
      if (HasFatalFailure()) return;
    }
  }
}

// The same hole in a single-file store, where the group's write is a
// record of the container's own log (its header, the WAL bytes, its
// checksums): a lost sector anywhere in it is a torn tail of that log,
// which ends before the record. The store then holds the commits before
// the group, never one of the group without every one before it. Two
// sizes of group: one the container writes at once, and one whose record
// it writes as a header and then the bytes.
TEST(GroupCommitTest, AHoleAtEverySectorOfAGroupsWriteInASingleFileStoreKeepsTheCommitsBeforeIt) {
  StoreOptions o = group_commit_options();
  o.wal_segment_limit = std::uint64_t{1} << 20;
  constexpr int kCommits = 16;
  const std::string path = "/crash/store.kvault";
  for (const std::uint64_t padding : {std::uint64_t{40}, std::uint64_t{6000}}) {
    // Bytes of each commit that do not compress away.
    const auto pad = [padding](int commit) {
      std::string out;
      std::uint64_t x = 0x9e3779b97f4a7c15u * static_cast<std::uint64_t>(commit + 1);
      for (std::uint64_t i = 0; i < padding; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out.push_back(static_cast<char>('a' + x % 26));
      }
      return out;
    };
    CrashFileSystem fs;
    fs.seed_directory("/crash");
    std::uint64_t group_start = 0;
    {
      auto d = open_single_file_dir(path, true, fs);
      ASSERT_TRUE(d.has_value()) << d.error().message();
      auto s = Store::create(DirPath{*d, ""}, o);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      ASSERT_TRUE(group_commit_pair(**s, "base"));
      group_start = fs.read_file(path)->size();
      {
        graph::AcknowledgeAfterUnlock later;
        for (int i = 0; i < kCommits; ++i) ASSERT_TRUE(group_commit_pair(**s, group_commit_id(0, i) + pad(i)));
        ASSERT_TRUE(later.wait().has_value());
      }
      fs.power_off_after(fs.changes());
      (void)(*s)->close();
    }
    fs.crash();
    const std::string written = *fs.read_file(path);
    const std::uint64_t group_end = written.size();
    ASSERT_GT(group_end - group_start, kCommits * padding);
    {
      // Without a hole the group is there.
      CrashFileSystem whole;
      whole.seed_directory("/crash");
      whole.seed(path, written);
      auto d = open_single_file_dir(path, false, whole);
      ASSERT_TRUE(d.has_value()) << d.error().message();
      auto s = Store::open(DirPath{*d, ""}, o);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(held_pairs(**s).whole.size(), static_cast<std::size_t>(kCommits + 1));
    }
    for (const char fill : {'\0', '\xa5'}) {
      for (std::uint64_t sector = group_start / CrashFileSystem::kSector;
           sector * CrashFileSystem::kSector < group_end; ++sector) {
        const std::uint64_t from = std::max(group_start, sector * CrashFileSystem::kSector);
        const std::uint64_t to = std::min(group_end, (sector + 1) * CrashFileSystem::kSector);
        SCOPED_TRACE("commits of " + std::to_string(padding) + " bytes, hole of " +
                     std::string(fill == 0 ? "zeros" : "garbage") + " at bytes " + std::to_string(from) + ".." +
                     std::to_string(to));
        std::string bytes = written;
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to),
                  fill);
        CrashFileSystem after;
        after.seed_directory("/crash");
        after.seed(path, std::move(bytes));
        auto d = open_single_file_dir(path, false, after);
        ASSERT_TRUE(d.has_value()) << d.error().message();
        expect_state_before_hole(DirPath{*d, ""}, o, {"base"});
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(GroupCommitTest, AFailedSharedWriteOrSyncRefusesEveryWaiterAndStopsTheJournal) {
  for (const FsOp kind : {FsOp::kWrite, FsOp::kSync}) {
    for (const int code : {EIO, ENOSPC}) {
      const std::string where = std::string(kind == FsOp::kWrite ? "write" : "sync") + " errno " +
                                std::to_string(code);
      SCOPED_TRACE(where);
      // One segment throughout: no rotation writes the queued records
      // before the waiters do.
      StoreOptions o = group_commit_options();
      o.wal_segment_limit = 1 << 20;
      auto d = SimulatedStoreDir::make();
      auto s = Store::create(DirPath{d, ""}, o);
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(group_commit_pair_after_unlock(**s, "kept"));
      d->fail(kind, 1, code);
      // Three waiters, each with its own commit queued before any waits:
      // the first to wait runs the one shared write and sync for all.
      std::vector<std::unique_ptr<graph::AcknowledgeAfterUnlock>> waiters;
      for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::make_unique<graph::AcknowledgeAfterUnlock>());
        std::string why;
        ASSERT_TRUE(group_commit_pair(**s, "refused" + std::to_string(i), &why)) << why;
      }
      for (auto it = waiters.rbegin(); it != waiters.rend(); ++it) {
        auto acked = (*it)->wait();
        ASSERT_FALSE(acked.has_value());
        EXPECT_NE(acked.error()->message().find(kind == FsOp::kWrite ? "writing a journal record failed"
                                                                       : "syncing the journal failed"),
                  std::string::npos)
            << acked.error()->message();
      }
      while (!waiters.empty()) waiters.pop_back();
      EXPECT_TRUE(d->fired());
      // The refused commits, final in the graph when they were queued, are
      // gone from it again: it holds what the reopen below holds.
      EXPECT_EQ(held_pairs(**s).whole, (std::set<std::string>{"kept"}));
      {
        graph::ReadGuard g(*(*s)->graph());
        EXPECT_EQ(g->last_commit_seq(), 1u);
      }
      d->fail(kind, 0, 0);
      // Stopped: the next commit, on either road, is refused.
      std::string why;
      EXPECT_FALSE(group_commit_pair_after_unlock(**s, "later", &why));
      EXPECT_NE(why.find("poisoned"), std::string::npos) << why;
      EXPECT_FALSE(group_commit_pair(**s, "later too"));
      EXPECT_TRUE((*s)->frozen_by_damage());
      EXPECT_TRUE((*s)->close().has_value());
      auto again = Store::open(DirPath{d, ""}, o);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      const HeldPairs held = held_pairs(**again);
      EXPECT_EQ(held.whole, (std::set<std::string>{"kept"}));
      EXPECT_TRUE(held.torn.empty());
    }
  }
}

// Four committing threads, as four script jobs on one store's graph, with
// a reader beside them (and, without the power loss, a thread writing marks,
// records that take the file between two shared syncs while the committers
// sleep): commits are acknowledged in order, a reader never sees one before
// it is durable, and all of them survive a reopen. Then the same with a
// power loss part-way: whatever was acknowledged survives. Both with syncs
// as fast as the simulated disk makes them (the waiters look for a sync's
// end) and with syncs slower than a wake (the waiters gather).
TEST(GroupCommitTest, CommitsOfSeveralThreadsShareSyncsAndSurviveAReopenOrAPowerLoss) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 40;
  // Sync time, and whether syncs are fast on one processor (so that
  // syncs are handed to the waiters there), power off.
  using Case = std::tuple<int, bool, std::optional<std::uint64_t>>;
  std::vector<Case> cases;
  for (const auto& [sync_us, one_fast] : {std::pair{0, false}, std::pair{200, false}, std::pair{200, true}}) {
    for (const auto power_off : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(40),
                                 std::optional<std::uint64_t>(90)}) {
      cases.emplace_back(sync_us, one_fast, power_off);
    }
  }
  for (const auto& [sync_us, one_fast, power_off] : cases) {
    const std::string where = (power_off ? "power off after " + std::to_string(*power_off) : std::string("clean")) +
                              ", syncs of " + std::to_string(sync_us) + " us more" +
                              (one_fast ? " but on one processor" : "");
    SCOPED_TRACE(where);
    auto d = SimulatedStoreDir::make();
    d->faults().slow_syncs(std::chrono::microseconds(sync_us));
    d->faults().fast_syncs_on(one_fast ? base::os::current_cpu() : -1);
    const DirPath root{d, ""};
    std::mutex mu;
    std::set<std::string> acknowledged;
    {
      auto s = *Store::create(root, group_commit_options());
      if (power_off) d->power_off_after(d->changes() + *power_off);
      std::atomic<int> writing{kThreads};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCommits; ++i) {
            const std::string id = "t" + std::to_string(t) + "c" + std::to_string(i);
            if (group_commit_pair_after_unlock(*s, id)) {
              const std::lock_guard lock(mu);
              acknowledged.insert(id);
            } else {
              EXPECT_TRUE(power_off.has_value()) << id;
            }
          }
          writing.fetch_sub(1);
        });
      }
      int marks = 0;
      if (!power_off) {
        threads.emplace_back([&] {
          while (writing.load() > 0) {
            const auto made = s->mark("m" + std::to_string(marks));
            ASSERT_TRUE(made.has_value()) << made.error().message();
            ++marks;
            std::this_thread::yield();
          }
        });
      }
      threads.emplace_back([&] {
        std::uint64_t last = 0;
        while (writing.load() > 0) {
          std::uint64_t seen = 0;
          {
            graph::ReadGuard g(*s->graph());
            seen = g->last_commit_seq();
          }
          const std::uint64_t durable = s->read_journal_end().last_commit;
          if (!power_off) {
            EXPECT_LE(seen, durable);
          }
          EXPECT_GE(durable, last);
          last = durable;
        }
      });
      for (auto& th : threads) th.join();
      if (!power_off) {
        EXPECT_EQ(acknowledged.size(), std::size_t{kThreads * kCommits});
        EXPECT_EQ(s->read_journal_end().last_commit, std::uint64_t{kThreads * kCommits});
        const auto listed = s->marks();
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->size(), static_cast<std::size_t>(marks));
        ASSERT_TRUE(s->close().has_value());
      }
    }
    if (power_off) {
      d->power_off_after(std::nullopt);
      d->crash();
    }
    auto s = Store::open(root, group_commit_options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const HeldPairs held = held_pairs(**s);
    EXPECT_TRUE(held.torn.empty()) << *held.torn.begin();
    for (const std::string& id : acknowledged) EXPECT_TRUE(held.whole.contains(id)) << "acknowledged " << id << " lost";
    if (!power_off) {
      EXPECT_EQ(held.whole.size(), acknowledged.size());
    }
  }
}

// A commit of `id` queued for a shared sync under the graph's lock: its
// commit_seq, or nothing when the journal refused it at once.
std::optional<std::uint64_t> queued_pair(Store& s, const std::string& id) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  for (const char* end : {".a", ".b"}) {
    if (!g->add_vertex(value::ShortString(id + end), {}, {})) {
      g->rollback_unit(start, graph::RollbackReason::failed("refused"));
      return std::nullopt;
    }
  }
  if (!g->commit_unit(start)) return std::nullopt;
  return g->last_commit_seq();
}

// Four threads commit, three back to back and one after a pause longer
// than a group waits for it (so that its commit comes while the others'
// sync runs and waits for the next one), on a disk whose syncs are slower
// than a wake, on every processor or on all but one (so that syncs are
// handed to the waiters there); the nth write or sync (every n in turn,
// until one past the last) fails. Whichever group it hits: no commit is
// acknowledged after a refused one in commit order, the graph holds
// exactly the acknowledged commits, and so does the store reopened after a
// power loss. Both store forms.
TEST(GroupCommitTest, AFailedSharedSyncWhileFourThreadsCommitAcknowledgesNothingAfterItAndKeepsWhatWasAcknowledged) {
  constexpr int kThreads = 4;
  constexpr int kCommits = 10;
  StoreOptions o = group_commit_options();
  o.wal_segment_limit = std::uint64_t{1} << 20;
  // The simulated disk of one run: its store directory, its faults, and
  // its power loss.
  struct Disk {
    std::shared_ptr<SimulatedStoreDir> sim;  // the directory form
    std::unique_ptr<CrashFileSystem> crash;  // the single-file form
    std::unique_ptr<FaultyFileSystem> faults;
    FaultyFileSystem& faulty() { return sim ? sim->faults() : *faults; }
    FsResult<std::shared_ptr<StoreDir>> dir(bool create) {
      if (sim) return std::shared_ptr<StoreDir>(sim);
      return open_single_file_dir("/crash/store.kvault", create, *faults);
    }
    void power_loss() { sim ? sim->crash() : crash->crash(); }
  };
  const auto make_disk = [](bool single_file) {
    Disk d;
    if (!single_file) {
      d.sim = SimulatedStoreDir::make();
      return d;
    }
    d.crash = std::make_unique<CrashFileSystem>();
    d.crash->seed_directory("/crash");
    d.faults = std::make_unique<FaultyFileSystem>(*d.crash);
    return d;
  };
  for (const auto& [single_file, one_fast] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                              std::pair{true, true}}) {
    for (const FsOp kind : {FsOp::kWrite, FsOp::kSync}) {
      for (std::uint64_t nth = 0;; ++nth) {
        const std::string where = std::string(single_file ? "single file" : "directory") +
                                  (one_fast ? ", syncs fast on one processor" : "") + ", " +
                                  (kind == FsOp::kWrite ? "write " : "sync ") + std::to_string(nth) + " failing";
        SCOPED_TRACE(where);
        Disk d = make_disk(single_file);
        auto dir = d.dir(true);
        ASSERT_TRUE(dir.has_value()) << dir.error().message();
        auto s = Store::create(DirPath{*dir, ""}, o);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        ASSERT_TRUE(group_commit_pair_after_unlock(**s, "base"));
        d.faulty().slow_syncs(std::chrono::microseconds(100));
        d.faulty().fast_syncs_on(one_fast ? base::os::current_cpu() : -1);
        d.faulty().fail(kind, nth, EIO);
        struct Attempt {
          std::uint64_t seq;
          std::string id;
          bool acked;
        };
        std::mutex mu;
        std::vector<Attempt> attempts;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (int i = 0; i < kCommits; ++i) {
              if (t == kThreads - 1) std::this_thread::sleep_for(std::chrono::microseconds(1500));
              const std::string id = "t" + std::to_string(t) + "c" + std::to_string(i);
              graph::AcknowledgeAfterUnlock later;
              const auto seq = queued_pair(**s, id);
              if (!seq) return;
              const bool acked = later.wait().has_value();
              const std::lock_guard lock(mu);
              attempts.push_back({*seq, id, acked});
              if (!acked) return;
            }
          });
        }
        for (auto& th : threads) th.join();
        const bool fired = d.faulty().fired();
        d.faulty().fail(kind, 0, 0);
        std::uint64_t last_acked = 0;
        std::uint64_t first_refused = std::numeric_limits<std::uint64_t>::max();
        std::set<std::string> acked{"base"};
        for (const Attempt& a : attempts) {
          if (a.acked) {
            last_acked = std::max(last_acked, a.seq);
            acked.insert(a.id);
          } else {
            first_refused = std::min(first_refused, a.seq);
          }
        }
        EXPECT_LT(last_acked, first_refused) << "a commit acknowledged after a refused one";
        EXPECT_EQ(fired, first_refused != std::numeric_limits<std::uint64_t>::max());
        HeldPairs held = held_pairs(**s);
        EXPECT_TRUE(held.torn.empty());
        EXPECT_EQ(held.whole, acked) << "the graph after the refusal";
        (void)(*s)->close();
        s->reset();
        dir->reset();
        d.power_loss();
        auto reopened_dir = d.dir(false);
        ASSERT_TRUE(reopened_dir.has_value()) << reopened_dir.error().message();
        auto again = Store::open(DirPath{*reopened_dir, ""}, o);
        ASSERT_TRUE(again.has_value()) << again.error().message();
        held = held_pairs(**again);
        EXPECT_TRUE(held.torn.empty());
        EXPECT_EQ(held.whole, acked) << "the reopened store";
        if (HasFailure()) return;
        if (nth != 0 && !fired) break;  // past the last call of the runs
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
