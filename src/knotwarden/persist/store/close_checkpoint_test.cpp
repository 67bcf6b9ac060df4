// The close's catching up with checkpoints: a close after more commits
// than the automatic checkpoint's bounds leaves a snapshot at its last
// commit, so that the next open replays nothing; a close after fewer only
// syncs. A power loss, an EIO or an ENOSPC anywhere in such a close loses
// no acknowledged commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

using store_testing::add_vertex;

// Bounds of a few commits, and no thread: only the close checkpoints.
StoreOptions bounded(std::uint64_t bytes, std::uint64_t records) {
  StoreOptions o = store_testing::swept_store_options();
  // Starts from the shared test options and overrides just the checkpoint settings, so a test
  // differs from the other store tests only in when a checkpoint falls due.
  o.checkpoint_threshold = bytes;
  o.checkpoint_records = records;
  o.checkpoint_thread_for_testing = false;
  return o;
}

// One row: the two bounds given to bounded(), the number of commits made, and whether the close is
// expected to add a snapshot.
struct CloseCase {
  const char* name;
  std::uint64_t bytes;
  std::uint64_t records;
  int commits;
  bool checkpoints;
};

// The record bound is inclusive: with 4, three commits leave the close to sync and the fourth
// makes it checkpoint. A bound of 1 << 30 bytes is out of reach for these few small commits, so
// such rows test the records alone. Zero records switches off only that bound, while zero bytes
// switches off both, as the row with 40 commits against 4 shows.
const CloseCase kCases[] = {
    {"fewer commits than the bound", std::uint64_t{1} << 30, 4, 3, false},
    {"as many commits as the bound", std::uint64_t{1} << 30, 4, 4, true},
    {"many more commits than the bound", std::uint64_t{1} << 30, 4, 40, true},
    {"the bytes' bound alone", 200, 0, 10, true},
    {"under the bytes' bound alone", std::uint64_t{1} << 30, 0, 40, false},
    {"automatic checkpoints off", 0, 4, 40, false},
    {"nothing committed", std::uint64_t{1} << 30, 1, 0, false},
};

TEST(CloseCheckpointTest, TheCloseCheckpointsOnlyPastTheBounds) {
  for (const CloseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = SimulatedStoreDir::make();
    const StoreOptions o = bounded(c.bytes, c.records);
    auto s = Store::create(DirPath{d, ""}, o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    for (int i = 0; i < c.commits; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
    // Counted before the close, so that the check below measures what the close added, whatever
    // snapshots the store already had.
    const auto before = (*s)->snapshots();
    ASSERT_TRUE(before.has_value());
    const auto held = store_testing::content_of(**s);
    ASSERT_TRUE((*s)->close().has_value());
    auto again = Store::open(DirPath{d, ""}, o);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    const auto after = (*again)->snapshots();
    ASSERT_TRUE(after.has_value());
    // With 3 commits against a bound of 4 the count stays and the reopen replays 3; with 40 it
    // grows by exactly one, however often the bound was passed, and the reopen replays 0.
    EXPECT_EQ(after->size(), before->size() + (c.checkpoints ? 1 : 0));
    EXPECT_EQ((*again)->open_report().commits_replayed, c.checkpoints ? 0 : static_cast<std::uint64_t>(c.commits));
    EXPECT_EQ(store_testing::content_of(**again), held);
    ASSERT_TRUE((*again)->close().has_value());
  }
}

// Commits v0..v9 past the bound of 4, so that the close checkpoints.
std::shared_ptr<Store> store_due(const std::shared_ptr<SimulatedStoreDir>& d, std::set<std::string>& acknowledged) {
  auto s = Store::create(DirPath{d, ""}, bounded(std::uint64_t{1} << 30, 4));
  if (!s) return nullptr;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "v" + std::to_string(i);
    if (!add_vertex(**s, id)) return nullptr;
    // Recorded only after the commit succeeded, so the set holds exactly what a later reopen must
    // find.
    acknowledged.insert(id);
  }
  return *s;
}

// The reopened store holds what was acknowledged, reports no damage and
// takes the next commit, which a second reopen still holds.
void expect_kept(const std::shared_ptr<SimulatedStoreDir>& d, const std::set<std::string>& acknowledged) {
  const StoreOptions o = bounded(std::uint64_t{1} << 30, 4);
  auto again = Store::open(DirPath{d, ""}, o);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE((*again)->maintenance().has_value());
  EXPECT_TRUE((*again)->damage_found().empty());
  const auto got = store_testing::content_of(**again);
  // Equality works both ways: a lost commit fails it, and so does a vertex nobody committed.
  EXPECT_EQ(got.vertices, acknowledged) << got;
  std::string why;
  EXPECT_TRUE(add_vertex(**again, "next", &why)) << why;
  ASSERT_TRUE((*again)->close().has_value());
  again = Store::open(DirPath{d, ""}, o);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(store_testing::content_of(**again).vertices.contains("next"));
}

// A first run counts the changes one undisturbed close makes; the loop then repeats the same setup
// once for each. This relies on equal runs making equal changes.
TEST(CloseCheckpointTest, APowerLossAtEveryChangeOfTheClose) {
  std::uint64_t total = 0;
  {
    auto d = SimulatedStoreDir::make();
    std::set<std::string> acknowledged;
    auto s = store_due(d, acknowledged);
    ASSERT_NE(s, nullptr);
    const std::uint64_t start = d->changes();
    ASSERT_TRUE(s->close().has_value());
    total = d->changes() - start;
  }
  ASSERT_GT(total, 0u);
  for (std::uint64_t n = 0; n < total; ++n) {
    SCOPED_TRACE("power off after change " + std::to_string(n));
    auto d = SimulatedStoreDir::make();
    std::set<std::string> acknowledged;
    auto s = store_due(d, acknowledged);
    ASSERT_NE(s, nullptr);
    // The limit is an absolute count, so the changes made by the setup are added to n. With n = 0
    // the close gets no change through; the last round leaves out only its final one.
    d->power_off_after(d->changes() + n);
    (void)s->close();
    s.reset();
    d->crash();
    expect_kept(d, acknowledged);
    // A fatal assertion inside expect_kept returns from that helper alone, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

constexpr FsOp kKinds[] = {FsOp::kCreate,   FsOp::kWrite,  FsOp::kSync,   FsOp::kRename,
                           FsOp::kTruncate, FsOp::kUnlink, FsOp::kSyncDir};

TEST(CloseCheckpointTest, EIOAndENOSPCAtEveryCallOfTheClose) {
  for (const FsOp kind : kKinds) {
    for (const int code : {EIO, ENOSPC}) {
      // No upper bound is needed: if a close makes 3 calls of this kind, rounds 1 to 3 fail one
      // each, and round 4 never fires and ends the loop.
      for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth) + ", errno " +
                     std::to_string(code));
        auto d = SimulatedStoreDir::make();
        std::set<std::string> acknowledged;
        auto s = store_due(d, acknowledged);
        ASSERT_NE(s, nullptr);
        // Set only after the commits are in, so that the setup cannot use up the fault.
        d->fail(kind, nth, code);
        (void)s->close();
        // Read before the next line replaces the fault, and before the store is released, so that
        // it tells about the close alone.
        const bool fired = d->fired();
        d->fail(kind, 0, 0);
        s.reset();
        if (!fired) break;
        expect_kept(d, acknowledged);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
