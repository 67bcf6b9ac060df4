// Rollback in place and the attic restore: every target of a small store
// rolled back to and restored again, the target kinds, the refusals, and
// power loss at every step of both.
#include "knotwarden/persist/store/lineage/rollback.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/lineage/fork.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using PE = error::PersistError;
using store_testing::add_vertex;

// The low segment limit makes twenty commits fill several segments. The threshold of 0 leaves
// checkpoints to the explicit calls in scripted_store; a snapshot after commit 13 would upset the
// verification case that expects an entry without one. Reopening uses the same options.
StoreOptions rollback_test_options() {
  StoreOptions o;
  o.wal_grow_bytes = store_testing::kSmallSegmentGrowBytes;
  o.wal_segment_limit = 300;
  o.checkpoint_threshold = 0;
  return o;
}

using Held = store_testing::StoreContent;
Held held_by(Store& s) { return store_testing::content_of(s); }

// Predicts what a scripted store holds at a commit without asking the store. It works only for
// histories from scripted_store, where commit i adds vertex v<i>. For commit 9 it gives v1 to v9
// with the marks m4 and m9.
Held held_at(const Held& all, std::uint64_t commit) {
  Held out;
  out.commit = commit;
  for (std::uint64_t i = 1; i <= commit; ++i) out.vertices.insert("v" + std::to_string(i));
  for (const auto& m : all.marks) {
    // A mark set right after a commit carries that commit's number, so equality keeps it.
    if (m.second <= commit) out.marks.push_back(m);
  }
  return out;
}

// Commits 1..20, one vertex each (v1..v20), marks after 4, 9 and 15, a
// checkpoint at 7 and 12: the small segment limit spreads them over many
// segments, so targets fall mid-segment, at a segment's start and where a
// segment starts with marks.
std::shared_ptr<Store> scripted_store(const std::shared_ptr<SimulatedStoreDir>& d) {
  auto s = Store::create(DirPath{d, ""}, rollback_test_options());
  if (!s) return nullptr;
  for (int i = 1; i <= 20; ++i) {
    // The vertex goes first, so a mark or checkpoint at step i sees commit i. Any failure gives a
    // null store, which the tests assert on before use.
    if (!add_vertex(**s, "v" + std::to_string(i))) return nullptr;
    if ((i == 4 || i == 9 || i == 15) && !(*s)->mark("m" + std::to_string(i))) return nullptr;
    if ((i == 7 || i == 12) && !(*s)->checkpoint("")) return nullptr;
  }
  return *s;
}

// A failed ASSERT leaves only this helper, and the calling test runs on. The message after
// EXPECT_TRUE is built only on failure, so front() is not reached on an empty problem list.
void expect_verifies(Store& s, const std::string& where) {
  auto v = s.verify();
  ASSERT_TRUE(v.has_value()) << where << ": " << v.error().message();
  EXPECT_TRUE(v->ok()) << where << ": " << problem_text(v->problems.front());
}

// Opens the directory anew, so the earlier store must be closed or destroyed first, as an open
// store holds the LOCK. ASSERT cannot be used in a function that returns a value; a failed open
// therefore returns an empty Held, which also fails the caller's comparison.
Held reopened(const std::shared_ptr<SimulatedStoreDir>& d, const std::string& where) {
  auto s = Store::open(DirPath{d, ""}, rollback_test_options());
  EXPECT_TRUE(s.has_value()) << where << ": " << (s ? "" : s.error().message());
  if (!s) return {};
  expect_verifies(**s, where);
  return held_by(**s);
}

TEST(RollbackTest, EveryTargetRollsBackAndTheAtticGivesItBack) {
  // Target 20 is the current commit and would be refused, so the loop ends at 19. Target 0 can
  // succeed only because a new store already has a snapshot at commit 0: roll_back_store needs one
  // at or before the target.
  for (std::uint64_t t = 0; t < 20; ++t) {
    const std::string where = "target " + std::to_string(t);
    auto d = SimulatedStoreDir::make();
    auto s = scripted_store(d);
    ASSERT_NE(s, nullptr);
    const Held all = held_by(*s);
    auto r = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{t}}, false);
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
    EXPECT_EQ(r->target, t) << where;
    EXPECT_EQ(r->previous_commit_seq, 20u) << where;
    ASSERT_TRUE(r->attic.has_value()) << where;
    // Read through the same Store object, so this checks the graph reloaded in memory; the check
    // after closing covers the files.
    EXPECT_EQ(held_by(*s), held_at(all, t)) << where;
    expect_verifies(*s, where);
    auto listed = s->attic();
    ASSERT_TRUE(listed.has_value()) << where;
    ASSERT_EQ(listed->size(), 1u) << where;
    EXPECT_EQ(listed->front().id, *r->attic) << where;
    EXPECT_EQ(listed->front().target, t) << where;
    EXPECT_EQ(listed->front().last_commit, 20u) << where;

    auto back = s->attic_restore(*r->attic);
    ASSERT_TRUE(back.has_value()) << where << ": " << back.error().message();
    EXPECT_EQ(*back, 20u) << where;
    EXPECT_EQ(held_by(*s), all) << where;
    // A restore uses its entry up: the history is live again and the attic is empty.
    EXPECT_TRUE(s->attic()->empty()) << where;
    // The restored lineage goes on committing and survives a reopen.
    ASSERT_TRUE(add_vertex(*s, "v21")) << where;
    ASSERT_TRUE(s->close().has_value());
    Held after = all;
    // The restored store stands at 20, so the next vertex must become commit 21, with no number
    // skipped or used twice.
    after.commit = 21;
    after.vertices.insert("v21");
    EXPECT_EQ(reopened(d, where), after) << where;
  }
}

TEST(RollbackTest, TargetKindsDeleteAndTheNewLineage) {
  auto d = SimulatedStoreDir::make();
  auto s = scripted_store(d);
  ASSERT_NE(s, nullptr);
  const Held all = held_by(*s);
  // Index 1 is the second mark, m9. Its time is read before any rollback and later serves as a
  // time target that must land on commit 9.
  const std::int64_t m9_time = s->marks()->at(1).time;

  // A mark, then (after taking it back) a time.
  auto r = s->rollback(RecoveryTarget{RecoveryTarget::Mark{"m15"}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(held_by(*s), held_at(all, 15));
  // Putting the history back after each rollback lets the next target start from the full twenty
  // commits.
  ASSERT_TRUE(s->attic_restore(*r->attic).has_value());
  r = s->rollback(RecoveryTarget{RecoveryTarget::Time{m9_time}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->target, 9u);
  ASSERT_TRUE(s->attic_restore(*r->attic).has_value());

  // Deleted history leaves no entry; commits go on from the target on the
  // new lineage, and a reopen holds them.
  r = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{10}}, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->attic.has_value());
  EXPECT_TRUE(s->attic()->empty());
  ASSERT_TRUE(add_vertex(*s, "after"));
  Held want = held_at(all, 10);
  // Commit number 11 is used again: it once added v11 and now adds "after", which is why v11 must
  // be absent from the expected content.
  want.commit = 11;
  want.vertices.insert("after");
  EXPECT_EQ(held_by(*s), want);
  ASSERT_TRUE(s->close().has_value());
  EXPECT_EQ(reopened(d, "after delete"), want);
}

// A rollback that wrongly succeeds yields "(none)", so the text search fails with a readable
// message instead of calling error() on a result that holds a value.
std::string failure_text(const auto& r) { return r ? std::string("(none)") : r.error().message(); }

TEST(RollbackTest, Refusals) {
  auto d = SimulatedStoreDir::make();
  auto s = scripted_store(d);
  ASSERT_NE(s, nullptr);
  // The first three targets resolve to 20 or more and meet the check against the current commit;
  // the unknown mark already fails while its state is loaded.
  const struct {
    const char* name;
    RecoveryTarget target;
    const char* text;
  } rollbacks[] = {
      {"latest", RecoveryTarget{RecoveryTarget::Latest{}}, "the store is at commit 20: there is nothing after commit 20"},
      {"the current commit", RecoveryTarget{RecoveryTarget::CommitSeq{20}}, "there is nothing after commit 20"},
      {"beyond the end", RecoveryTarget{RecoveryTarget::CommitSeq{25}}, "there is nothing after commit 25"},
      {"an unknown mark", RecoveryTarget{RecoveryTarget::Mark{"nope"}}, "no such mark in the store"},
  };
  for (const auto& c : rollbacks) {
    auto r = s->rollback(c.target, false);
    EXPECT_NE(failure_text(r).find(c.text), std::string::npos) << c.name << ": " << failure_text(r);
  }
  // Four refused rollbacks must leave the store at its last commit.
  EXPECT_EQ(held_by(*s).commit, 20u);

  auto first = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{14}}, false);
  ASSERT_TRUE(first.has_value());
  // The second rollback starts from commit 14, so the attic now holds two entries from different
  // lineages. Only the newer one continues the store as it stands.
  auto second = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{11}}, false);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(s->attic()->size(), 2u);
  const struct {
    const char* name;
    std::string id;
    error::StoreCause cause;
    const char* text;
  } restores[] = {
      {"the older entry", *first->attic, error::StoreCause::kAtticLineageChanged, "restore the newer entry"},
      {"no entry", "20200101T000000Z-00000000000000000001", error::StoreCause::kUnknownAtticEntry,
       "the store has no attic entry"},
      {"not a name", "../x", error::StoreCause::kUnknownAtticEntry, "is not an attic entry name"},
      {"a removal's name", "removing-x", error::StoreCause::kUnknownAtticEntry, "is not an attic entry name"},
  };
  for (const auto& c : restores) {
    auto r = s->attic_restore(c.id);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The typed error is checked for its cause as well as its text, so a refusal for another
    // reason does not pass.
    const auto* st = r.error().get_if<PE::Store>();
    ASSERT_NE(st, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(st->cause, c.cause) << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
  }
  // A commit since the rollback: the entry can only be forked now.
  ASSERT_TRUE(add_vertex(*s, "later"));
  auto r = s->attic_restore(*second->attic);
  ASSERT_FALSE(r.has_value());
  // The extra vertex became commit 12 on the new lineage. Putting the entry back would set its own
  // commit 12 against that one, so the restore is refused, and both entries stay in the attic.
  EXPECT_EQ(r.error().get_if<PE::Store>()->cause, error::StoreCause::kChangedSinceRollback);
  EXPECT_EQ(s->attic()->size(), 2u);
}

// Power loss at every change of a rollback and of the attic restore after
// it: the reopen completes (or, before the INTENT, never began) the
// operation, equal to an uninterrupted run, and the store verifies.
TEST(RollbackTest, PowerLossAtEveryStepCompletesOrUndoes) {
  std::uint64_t before_rollback = 0;
  std::uint64_t total = 0;
  Held all;
  Held rolled;
  {
    auto d = SimulatedStoreDir::make();
    auto s = scripted_store(d);
    ASSERT_NE(s, nullptr);
    all = held_by(*s);
    // Changes are counted from here, after the script, so the cut points cover just the rollback
    // and the restore. The total is taken before the store is destroyed, which keeps the changes
    // of closing out of it.
    before_rollback = d->changes();
    auto r = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{13}}, false);
    ASSERT_TRUE(r.has_value());
    rolled = held_by(*s);
    ASSERT_TRUE(s->attic_restore(*r->attic).has_value());
    total = d->changes() - before_rollback;
  }
  // Guards the loop below: with a very small total it would pass while cutting almost nowhere.
  ASSERT_GT(total, 20u);
  for (std::uint64_t n = 0; n < total; ++n) {
    const std::string where = "power off after " + std::to_string(n);
    auto d = SimulatedStoreDir::make();
    auto s = scripted_store(d);
    ASSERT_NE(s, nullptr);
    // The limit is an absolute count, so n is added to the changes the script has made; n = 0 cuts
    // the power before the rollback's first change.
    d->power_off_after(d->changes() + n);
    bool rolled_back = false;
    auto r = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{13}}, false);
    // The restore runs only after a rollback that reported success. Its result is dropped because
    // the power may go during it; the reopened store is what gets judged.
    if (r) {
      rolled_back = true;
      (void)s->attic_restore(*r->attic);
    }
    // The order matters: the store is destroyed while the power is still off, so closing it cannot
    // finish the work, then the crash is applied, and only then does the power come back for the
    // reopen.
    s.reset();
    d->crash();
    d->power_off_after(std::nullopt);
    const Held got = reopened(d, where);
    // Just two results are allowed, the full history or the rolled back one. Anything between them
    // means the reopen left an operation half done.
    EXPECT_TRUE(got == all || got == rolled) << where << " at commit " << got.commit;
    if (!rolled_back) continue;
    // A rollback that finished (or a restore cut short) can still be taken
    // back: the attic holds the history.
    if (got == rolled) {
      // reopened() has already closed its store on return, so the directory can be opened a second
      // time to reach the attic.
      auto again = Store::open(DirPath{d, ""}, rollback_test_options());
      ASSERT_TRUE(again.has_value()) << where;
      auto entries = (*again)->attic();
      ASSERT_TRUE(entries.has_value() && entries->size() == 1u) << where;
      ASSERT_TRUE((*again)->attic_restore(entries->front().id).has_value()) << where;
      EXPECT_EQ(held_by(**again), all) << where;
    }
  }
}

// Verification rebuilds every attic entry's history and loads the
// snapshots an entry holds; what fails is reported at the entry, and a
// broken attic alone never sets off the damage policy.
TEST(RollbackTest, VerificationChecksEveryAtticEntry) {
  // Target 13 lies after the last checkpoint, at 12, so its entry holds no snapshot; target 5 lies
  // before both checkpoints, so its entry takes those at 7 and 12. live_damage is the expected
  // answer of frozen_by_damage().
  const struct {
    const char* name;
    std::uint64_t target;
    std::function<void(const std::shared_ptr<SimulatedStoreDir>&, const std::string& entry)> damage;
    std::vector<std::pair<std::string, std::string>> problems;  // location ("@" for the entry's), text part
    bool live_damage;
  } cases[] = {
      {"intact, no snapshot of its own", 13, [](auto&, auto&) {}, {}, false},
      {"intact, with its own snapshots", 5, [](auto&, auto&) {}, {}, false},
      {"the store's base snapshot gone", 13,
       [](auto& d, auto&) { ASSERT_TRUE(d->remove_file("snapshots/" + commit_name(12) + "/manifest").has_value()); },
       {{"@", "its history cannot be rebuilt: Cannot read the attic entry: the base snapshot at commit 12 it "
              "continues is missing"}},
       true},
      {"a damaged segment of its own snapshot", 5,
       [](auto& d, auto& entry) {
         // One bit in the middle of the file is flipped, which keeps its length. Two problems must
         // follow: one at the entry, whose history needs this snapshot, and one at the snapshot
         // itself.
         const std::string seg = entry + "/snapshots/" + commit_name(12) + "/v-000000.seg";
         std::string bytes = d->peek(seg).value_or("");
         ASSERT_FALSE(bytes.empty());
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x08);
         d->poke(seg, bytes);
       },
       {{"@", "its history cannot be rebuilt: "}, {"@/snapshots/" + commit_name(12), "chunk checksum mismatch"}},
       false},
      {"a damaged ATTIC record", 5, [](auto& d, auto& entry) { d->poke(entry + "/ATTIC", "{\"op\":"); },
       {{"@", ""}}, false},
      {"its WAL gone", 13,
       [](auto& d, auto& entry) {
         // value_or returns the listing by value, so removing files inside the loop does not
         // disturb it.
         for (const DirListEntry& e : d->list(entry + "/wal").value_or(std::vector<DirListEntry>{})) {
           ASSERT_TRUE(d->remove_file(entry + "/wal/" + e.name).has_value());
         }
       },
       {{"@", "its history cannot be rebuilt: "}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = SimulatedStoreDir::make();
    auto s = scripted_store(d);
    ASSERT_NE(s, nullptr);
    auto r = s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{c.target}}, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string entry = "attic/" + *r->attic;
    c.damage(d, entry);
    auto v = s->verify();
    ASSERT_TRUE(v.has_value()) << v.error().message();
    std::vector<error::VerifyProblem> attic = v->problems;
    // A missing base snapshot damages the live store too, so verify() may also report problems
    // outside the attic; these are dropped before the count is compared.
    std::erase_if(attic, [](const error::VerifyProblem& p) { return !is_attic_problem(p); });
    ASSERT_EQ(attic.size(), c.problems.size()) << (attic.empty() ? "" : problem_text(attic.front()));
    for (std::size_t i = 0; i < attic.size(); ++i) {
      std::string where = c.problems[i].first;
      // The entry's id is known only after the rollback, so "@" stands for its path in the table:
      // "@/snapshots/x" becomes "attic/<id>/snapshots/x".
      if (where.starts_with("@")) where = entry + where.substr(1);
      EXPECT_EQ(attic[i].path, where);
      EXPECT_NE(attic[i].reason.find(c.problems[i].second), std::string::npos) << attic[i].reason;
    }
    // Only the case that removes a snapshot the live store itself needs may freeze it; damage
    // inside the entry must not.
    EXPECT_EQ(s->frozen_by_damage(), c.live_damage);
  }
}

TEST(RollbackTest, AtticIdsAreUtcStampsAndTheNextCommit) {
  // The number is the target plus one, the first commit that left: 41 gives 42. The input is in
  // microseconds, the stamp in seconds. Padding to 20 digits fits any 64-bit number and makes ids
  // with the same stamp sort by commit.
  EXPECT_EQ(attic_entry_id(1714557600000000ull, 41), "20240501T100000Z-00000000000000000042");
  EXPECT_EQ(attic_entry_id(0, 0), "19700101T000000Z-00000000000000000001");
}

}  // namespace
}  // namespace knotwarden::persist
