// Backups: full and incremental copies restored equal to the store at their
// commit, the refusals, damage found in the store, the backup from memory
// and its increments, and power loss at every step of a backup.
#include "knotwarden/persist/store/backup/backup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using PE = error::PersistError;
using store_testing::add_vertex;

// The expected snapshot lists in the tests, such as exactly {10}, hold only if snapshots appear
// where a test calls checkpoint() itself, so these options must not let one appear in between. The
// low segment limit spreads a few dozen commits over several WAL segments, which lets increments
// meet both a longer last segment and new ones.
StoreOptions backup_test_options() {
  StoreOptions o;
  o.wal_grow_bytes = store_testing::kSmallSegmentGrowBytes;
  o.wal_segment_limit = 400;
  o.checkpoint_threshold = 0;
  return o;
}

using StoreState = store_testing::StoreContent;
StoreState state_of(Store& s) { return store_testing::content_of(s); }

// Gives an independent directory, so power loss, restores and edits on the clone leave the source
// as it was. A failed copy is reported with the name that failed but does not stop the caller,
// which then works on whatever was copied.
std::shared_ptr<SimulatedStoreDir> clone_dir(const std::shared_ptr<SimulatedStoreDir>& from) {
  auto to = SimulatedStoreDir::make("/mem/clone");
  std::string failed;
  EXPECT_TRUE(store_testing::copy_tree(*from, *to, &failed)) << "copying " << failed;
  return to;
}

// The backup in `b`, restored in a copy and opened: its state, verified.
StoreState restored_state(const std::shared_ptr<SimulatedStoreDir>& b, const std::string& where) {
  // Restoring turns a backup into an ordinary store, which later increments refuse as "not a
  // backup". Working on a clone keeps `b` usable as the target of the next increment.
  auto copy = clone_dir(b);
  const DirPath root{copy, ""};
  auto marker = Store::restore_backup(root);
  EXPECT_TRUE(marker.has_value()) << where << ": " << (marker ? "" : marker.error().message());
  auto s = Store::open(root, backup_test_options());
  EXPECT_TRUE(s.has_value()) << where << ": " << (s ? "" : s.error().message());
  // Without a store there is nothing to compare; the empty state also makes the caller's
  // comparison with a store that has commits fail, on top of the failure recorded above.
  if (!s) return {};
  auto v = (*s)->verify();
  EXPECT_TRUE(v.has_value() && v->ok()) << where << ": "
                                        << (v && !v->ok() ? problem_text(v->problems.front()) : std::string());
  StoreState out = state_of(**s);
  // The fallback list holds one default entry, so front() has something to return when the listing
  // itself fails.
  out.oldest_snapshot = (*s)->snapshots().value_or(std::vector<SnapshotListing>{{}}).front().commit_seq;
  // The commit named by the restored marker must be the one the store reaches when opened. A
  // marker ahead of the copied WAL, or WAL running past the marker, shows up here.
  if (marker) {
    EXPECT_EQ(marker->commit_seq, out.commit) << where;
  }
  return out;
}

std::shared_ptr<Store> new_store(const std::shared_ptr<SimulatedStoreDir>& d) {
  auto s = Store::create(DirPath{d, ""}, backup_test_options());
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return *s;
}

// Each vertex is its own commit, so commit numbers can be counted: v0 to v9 in a new store give
// commits 1 to 10. Marks and checkpoints add no commit, and the tests' literal numbers rely on
// that. A failed ASSERT leaves only this helper, not the test that called it.
void commit_vertices(Store& s, int from, int n) {
  for (int i = from; i < from + n; ++i) ASSERT_TRUE(add_vertex(s, "v" + std::to_string(i)));
}

TEST(BackupTest, AFullBackupRestoresToTheStoreAtItsCommit) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  commit_vertices(*s, 0, 10);
  ASSERT_TRUE(s->mark("ten").has_value());
  ASSERT_TRUE(s->checkpoint("").has_value());
  commit_vertices(*s, 10, 15);
  ASSERT_TRUE(s->mark("twenty-five").has_value());
  const StoreState want = state_of(*s);

  auto b = SimulatedStoreDir::make("/mem/backup");
  // The flags are `full` and `from_memory`. With `full` false the target decides: a new directory
  // gets a full backup, as here, and one that already holds a backup gets an increment.
  auto r = s->backup(DirPath{b, ""}, false, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->incremental);
  EXPECT_FALSE(r->from_memory);
  EXPECT_EQ(r->commit_seq, 25u);
  EXPECT_EQ(r->previous_commit_seq, 0u);
  // Only commit 10 was checkpointed. Commits 11 to 25 reach the backup through the copied WAL
  // segments, and the restore has to replay them.
  EXPECT_EQ(r->snapshots_copied, std::vector<std::uint64_t>{10});
  EXPECT_FALSE(r->segments_copied.empty());
  std::uint64_t bytes = 0;
  for (const auto& [name, n] : r->files) bytes += n;
  EXPECT_EQ(bytes, r->bytes);

  // A backup opens read-write only once restored.
  auto opened = Store::open(DirPath{b, ""}, backup_test_options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().get_if<PE::IsBackup>(), nullptr);
  EXPECT_EQ(restored_state(b, "full"), want);
  // The store goes on committing after its backup.
  commit_vertices(*s, 25, 2);
}

// Varies what lies between two increments (number of commits, checkpoints, marks, a prune, a
// reopen) and restores after each, so a fault is pinned to the round that brought it in rather
// than found at the end of the chain.
TEST(BackupTest, AChainOfIncrementsRestoresEqualAfterEachOne) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  auto b = SimulatedStoreDir::make("/mem/backup");
  commit_vertices(*s, 0, 5);
  ASSERT_TRUE(s->backup(DirPath{b, ""}, false, false).has_value());
  // The id of the next vertex, and also the store's commit number, since each vertex is one commit
  // and nothing else in the loop commits.
  int next = 5;
  std::uint64_t last_taken = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string where = "increment " + std::to_string(round);
    // The rounds add 3, 9, 15 and 21 commits in turn, so some increments are small and others are
    // long enough to pass the segment limit. `next` must grow by the same expression, or ids would
    // repeat.
    commit_vertices(*s, next, 3 + round % 4 * 6);
    next += 3 + round % 4 * 6;
    // Checkpoints fall in rounds 1, 4, 7 and 10 and marks in rounds 2, 6 and 10, so round 10 has
    // both in one increment.
    if (round % 3 == 1) {
      ASSERT_TRUE(s->checkpoint("").has_value()) << where;
    }
    if (round % 4 == 2) {
      ASSERT_TRUE(s->mark("m" + std::to_string(round)).has_value()) << where;
    }
    if (round == 6) {
      // A prune keeps what the backup still needs: the WAL after the
      // newest snapshot at or before the backup's commit.
      auto before = state_of(*s);
      // By now the store is at commit 80 and the backup at 65, with checkpoints at 17 and 56. The
      // prune asks for 60, but the WAL after snapshot 56 has to stay, since the increment below
      // still needs commits 66 to 80.
      ASSERT_TRUE(s->prune(before.commit - 20).has_value()) << where;
    }
    if (round == 8) {
      // A reopen cuts the segment's grown tail and goes on appending.
      ASSERT_TRUE(s->close().has_value());
      auto again = Store::open(DirPath{d, ""}, backup_test_options());
      ASSERT_TRUE(again.has_value()) << again.error().message();
      // From here on the increments come from a Store object that took none of the earlier
      // backups, so what it needs to continue the chain must come from the two directories.
      s = *again;
    }
    const StoreState want = state_of(*s);
    auto r = s->backup(DirPath{b, ""}, false, false);
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
    EXPECT_TRUE(r->incremental) << where;
    EXPECT_EQ(r->commit_seq, want.commit) << where;
    EXPECT_LT(r->previous_commit_seq, r->commit_seq) << where;
    // The time must grow strictly from one increment to the next, even when they follow each other
    // at once. The first round compares with 0.
    EXPECT_GT(r->taken_at, static_cast<std::int64_t>(last_taken)) << where;
    last_taken = static_cast<std::uint64_t>(r->taken_at);
    if (round % 3 == 1) {
      EXPECT_FALSE(r->snapshots_copied.empty()) << where;
    }
    // If no new segment was copied, the new commits can only have gone onto the end of a segment
    // the backup already had, and those bytes are counted as the tail.
    if (r->segments_copied.empty()) {
      EXPECT_GT(r->tail_bytes, 0u) << where;
    }
    EXPECT_EQ(restored_state(b, where), want);
  }
  // With nothing new only the marker moves on.
  auto r = s->backup(DirPath{b, ""}, false, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->bytes, 0u);
  // The one place in this test where the two commits are equal; inside the loop each increment had
  // to move forward.
  EXPECT_EQ(r->commit_seq, r->previous_commit_seq);
  EXPECT_TRUE(r->segments_copied.empty() && r->snapshots_copied.empty());
  EXPECT_GT(static_cast<std::uint64_t>(r->taken_at), last_taken);
}

// A copy of the live segment read on past its last whole record (a torn
// record, or a tail of zeros longer than a copy block) ends where the last
// whole record ends: the backup restores and opens at that commit. The
// store is closed with the tail in place, so nothing bounds the read.
TEST(BackupTest, ACopyOfATornLiveSegmentEndsAtItsLastWholeRecord) {
  // `increment` decides whether a backup exists before the last commits, and `zeros` whether the
  // tail is zeros or the start of a real record.
  struct TornTail {
    const char* name;
    bool increment;
    bool zeros;
  };
  for (const TornTail& c : {TornTail{"full, half a record", false, false}, TornTail{"full, 1.5 MiB of zeros", false, true},
                            TornTail{"increment, half a record", true, false},
                            TornTail{"increment, 1.5 MiB of zeros", true, true}}) {
    SCOPED_TRACE(c.name);
    auto d = SimulatedStoreDir::make();
    auto b = SimulatedStoreDir::make("/mem/backup");
    const DirPath root{d, ""};
    StoreState want;
    {
      // The scope ends with the store closed and its pointer released, so the segment edited below
      // is no longer being written.
      auto s = new_store(d);
      commit_vertices(*s, 0, 4);
      if (c.increment) {
        ASSERT_TRUE(s->backup(DirPath{b, ""}, false, false).has_value());
      }
      commit_vertices(*s, 4, 3);
      want = state_of(*s);
      ASSERT_TRUE(s->close().has_value());
    }

    auto segs = list_wal_segments(root);
    ASSERT_TRUE(segs.has_value() && !segs->empty());
    // The last segment in the list is the one the store was appending to, the only one whose end
    // may be ragged.
    const WalSegment live = segs->back();
    std::vector<error::VerifyProblem> problems;
    // The scan supplies two offsets: `end`, just after the last whole record, and `last_frame`,
    // where that record starts. The test needs both to build a tail that begins exactly at a
    // record boundary.
    auto scanned = scan_backup_segment(root, live, std::nullopt, true, problems, true);
    ASSERT_TRUE(scanned.has_value() && problems.empty() && scanned->last_frame.has_value());
    const std::string whole = d->peek(live.path.rel)->substr(0, scanned->end);
    // The zeros come to 3145728 / 2 = 1572864 bytes. The other tail is the first half of the last
    // record: if that record takes 60 bytes, 30 are repeated, so the tail starts like a genuine
    // record and then breaks off.
    const std::string tail =
        c.zeros ? std::string((std::size_t{3} << 20) / 2, '\0')
                : whole.substr(*scanned->last_frame, (scanned->end - *scanned->last_frame) / 2);
    d->poke(live.path.rel, whole + tail);

    // The store is closed, so the copy is made straight from its directory and not through a
    // Store, whose known commit could tell the copy where to stop.
    auto r = backup_store_dir(root, DirPath{b, ""}, std::nullopt, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->incremental, c.increment);
    EXPECT_EQ(r->commit_seq, want.commit);
    const std::string copied = "wal/" + wal_segment_file_name(live.first_commit);
    // Compared byte for byte: nothing of the tail may be in the copy, and nothing of the last
    // whole record may be lost.
    EXPECT_EQ(b->peek(copied), whole);
    const auto listed = std::find_if(r->files.begin(), r->files.end(), [&](const auto& f) { return f.first == copied; });
    ASSERT_NE(listed, r->files.end());
    // An increment that only lengthens a segment lists the bytes it appended. A full backup, or an
    // increment for which this segment is new, lists the whole length. Either can happen for the
    // increments, depending on where the segment limit fell.
    EXPECT_EQ(listed->second, c.increment && r->segments_copied.empty() ? r->tail_bytes : whole.size());
    EXPECT_EQ(restored_state(b, c.name), want);
  }
}

// A backup that succeeds where a refusal is expected yields a text no case searches for, so the
// check fails with a readable message instead of asking a good result for its error.
std::string refusal_text(const PersistResult<BackupReport>& r) { return r ? "(no refusal)" : r.error().message(); }

TEST(BackupTest, AnIncrementAfterARollbackFollowsTheNewLineageOrIsRefused) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  commit_vertices(*s, 0, 10);
  auto b = SimulatedStoreDir::make("/mem/backup");
  ASSERT_TRUE(s->backup(DirPath{b, ""}, false, false).has_value());
  commit_vertices(*s, 10, 10);
  // Back to a commit after the backup's: the increment goes on along the
  // new lineage.
  ASSERT_TRUE(s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{15}}, false).has_value());
  // Commits 16 to 18 held v15 to v17 before the rollback and hold v100 to v102 now. The different
  // ids make the comparison fail if the backup kept WAL of the old lineage under the same commit
  // numbers.
  commit_vertices(*s, 100, 3);
  StoreState want = state_of(*s);
  auto r = s->backup(DirPath{b, ""}, false, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The backup stands at 10 and the store went back only to 15, so what the backup holds is still
  // part of the store's history. The second rollback, to 12, lies before the backup's new commit
  // 18, and no increment can undo commits 13 to 18 there.
  EXPECT_TRUE(r->lineage_changed);
  EXPECT_EQ(r->commit_seq, 18u);
  EXPECT_EQ(restored_state(b, "after a rollback"), want);
  // Back to a commit before the backup's: the backup holds history the
  // store left for its attic.
  ASSERT_TRUE(s->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{12}}, false).has_value());
  auto refused = s->backup(DirPath{b, ""}, false, false);
  EXPECT_NE(refusal_text(refused).find("the store was rolled back in place to commit 12, before the backup's commit 18"),
            std::string::npos)
      << refusal_text(refused);
}

// Each target is wrong in one way, and the expected text names that reason, so a refusal for some
// other reason does not pass.
TEST(BackupTest, Refusals) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  commit_vertices(*s, 0, 4);
  auto b = SimulatedStoreDir::make("/mem/backup");
  ASSERT_TRUE(s->backup(DirPath{b, ""}, false, false).has_value());

  auto other_dir = SimulatedStoreDir::make("/mem/other");
  auto other = new_store(other_dir);
  commit_vertices(*other, 0, 1);
  auto other_backup = SimulatedStoreDir::make("/mem/other-backup");
  ASSERT_TRUE(other->backup(DirPath{other_backup, ""}, false, false).has_value());
  auto stranger = SimulatedStoreDir::make("/mem/junk");
  ASSERT_TRUE(stranger->create_dir_all("").has_value());
  ASSERT_TRUE(stranger->write_atomic("notes.txt", "x").has_value());
  // A copy of the backup with another store id: a fork's or a repair's.
  auto forked = clone_dir(b);
  {
    RootRecord r = read_root_file(DirPath{forked, ""})->record;
    // Only the store id changes. The graph id stays equal, so the check for another graph lets the
    // clone through and the one for another store has to stop it.
    r.store_id += 1;
    ASSERT_TRUE(write_root_file(DirPath{forked, ""}, r).has_value());
  }
  auto store_dir = clone_dir(b);
  // The restore makes this clone an ordinary store of the same graph, which a backup must not
  // overwrite.
  ASSERT_TRUE(Store::restore_backup(DirPath{store_dir, ""}).has_value());

  const struct {
    const char* name;
    std::shared_ptr<StoreDir> target;
    bool full;
    const char* text;
  } cases[] = {
      {"full into a backup", b, true, "a full backup needs an empty or new directory, and /mem/backup is not empty"},
      {"no GRAPH", stranger, false, "/mem/junk is not empty and holds no backup (no GRAPH file; an interrupted"},
      {"another graph", other_backup, false, "is of another graph (graph id"},
      {"another store", forked, false, "is of a different store (a fork, repair or copy of the backed-up"},
      {"not a backup", store_dir, false, "holds a store that is not a backup (it is never written to)"},
      {"inside the store", d, false, "is inside the store /mem/store"},
  };
  other.reset();
  for (const auto& c : cases) {
    // Taken before the attempt for comparison afterwards. The cast back is valid because each
    // target in the table was made as a SimulatedStoreDir.
    const auto before = clone_dir(std::static_pointer_cast<SimulatedStoreDir>(c.target));
    auto r = s->backup(DirPath{c.target, ""}, c.full, false);
    EXPECT_NE(refusal_text(r).find(c.text), std::string::npos) << c.name << ": " << refusal_text(r);
    if (std::string_view(c.name) == "inside the store") continue;
    // A refusal changes nothing in the target.
    auto now = clone_dir(std::static_pointer_cast<SimulatedStoreDir>(c.target));
    // A file absent before must be absent after, since two empty results compare equal: a refused
    // backup may not leave a GRAPH in the directory that had only notes.txt.
    for (const char* f : {"GRAPH", "GRAPH.copy", "marks"}) {
      EXPECT_EQ(now->peek(f), before->peek(f)) << c.name << " " << f;
    }
  }

  const struct {
    const char* name;
    std::shared_ptr<SimulatedStoreDir> dir;
  } restores[] = {{"a store", store_dir}, {"the live store", d}};
  for (const auto& c : restores) {
    auto r = Store::restore_backup(DirPath{c.dir, ""});
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* st = r.error().get_if<PE::Store>();
    const auto* locked = r.error().get_if<PE::Locked>();
    // For the live store either answer will do: it is no backup, and it is also still held open by
    // `s`. Which one comes first depends on the order of the checks in the restore.
    EXPECT_TRUE((st != nullptr && st->cause == error::StoreCause::kNotABackup) || locked != nullptr)
        << c.name << ": " << r.error().message();
  }

  // The WAL after the backup's commit pruned away: only a full backup helps.
  commit_vertices(*s, 4, 30);
  ASSERT_TRUE(s->checkpoint("").has_value());
  commit_vertices(*s, 34, 30);
  ASSERT_TRUE(s->checkpoint("").has_value());
  commit_vertices(*s, 64, 3);
  // The store is at commit 67 with snapshots at 34 and 64, while the backup still stands at 4 and
  // needs the WAL from commit 5 on. Unlike in the chain test, no snapshot lies at or before the
  // backup's commit, so nothing holds that WAL back from the prune.
  ASSERT_TRUE(s->prune(60).has_value());
  auto r = s->backup(DirPath{b, ""}, false, false);
  EXPECT_NE(refusal_text(r).find("the store no longer has the WAL after the backup's commit 4"), std::string::npos)
      << refusal_text(r);
}

TEST(BackupTest, DamageInTheStoreKeepsNoBackupAndTheGraphInMemoryIsSaved) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  commit_vertices(*s, 0, 6);
  ASSERT_TRUE(s->checkpoint("").has_value());
  commit_vertices(*s, 6, 4);
  const StoreState want = state_of(*s);

  auto b = SimulatedStoreDir::make("/mem/backup");
  // Tried while the files are still sound. The same call succeeds further down, once damage has
  // been found, so the order of these steps is part of the test.
  auto refused = s->backup(DirPath{b, ""}, false, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refusal_text(refused).find("a backup from memory is only for a store whose files are damaged"),
            std::string::npos);

  const std::string seg = "snapshots/" + commit_name(6) + "/v-000000.seg";
  ASSERT_TRUE(d->peek(seg).has_value()) << seg;
  std::string bytes = *d->peek(seg);
  // XOR with a non-zero mask changes the byte whatever its value was, which storing a fixed value
  // would not ensure.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  d->poke(seg, bytes);
  auto r = s->backup(DirPath{b, ""}, false, false);
  ASSERT_FALSE(r.has_value());
  const auto* damage = r.error().get_if<PE::BackupDamaged>();
  ASSERT_NE(damage, nullptr) << r.error().message();
  EXPECT_EQ(damage->damage->side, error::BackupDamage::Side::kStore);
  EXPECT_TRUE(damage->damage->from_memory);
  // Nothing of it stays: the directory it made is gone again.
  EXPECT_EQ(b->kind("").value_or(EntryKind::kFile), EntryKind::kMissing);
  // The failed backup also leaves its finding with the open store: one entry, with "backup" as the
  // finder. These options do not ask to continue after damage, so the store is frozen as well.
  ASSERT_EQ(s->damage_found().size(), 1u);
  EXPECT_EQ(s->damage_found().front().found_by, "backup");
  EXPECT_TRUE(s->frozen_by_damage());

  auto saved = s->backup(DirPath{b, ""}, false, true);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_TRUE(saved->from_memory);
  EXPECT_EQ(saved->commit_seq, want.commit);
  // The whole graph is saved as a snapshot at commit 10, so the one WAL segment beside it starts
  // at commit 11.
  EXPECT_EQ(saved->segments_copied, std::vector<std::uint64_t>{want.commit + 1});
  EXPECT_EQ(restored_state(b, "from memory").vertices, want.vertices);
}

// A full backup checks checksums rather than decoding: one changed byte
// anywhere in what it copies still stops it, with nothing kept.
TEST(BackupTest, OneChangedByteInAnyCopiedFileStopsAFullBackup) {
  struct Case {
    std::string what;
    std::string file;  // relative to the store; "wal" is the newest WAL segment holding a record
    std::function<std::size_t(std::size_t)> at;  // the byte to change, from the file's length
  };
  const std::string snap = "snapshots/" + commit_name(6) + "/";
  // An empty WAL segment is 64 bytes long, so the first record starts at offset 64. Byte 70 then
  // lies in that record's header and byte 92 in its payload. The other offsets depend on the
  // length: n - 6 in a file of 1000 bytes is byte 994.
  const std::vector<Case> cases = {
      {"a vertex chunk", snap + "v-000000.seg", [](std::size_t n) { return n / 2; }},
      {"an edge segment's header", snap + "e-000000.seg", [](std::size_t) { return std::size_t{20}; }},
      {"a segment footer", snap + "v-000000.seg", [](std::size_t n) { return n - 6; }},
      {"the schema", snap + "schema.json", [](std::size_t n) { return n / 2; }},
      {"the manifest's variable part", snap + "manifest", [](std::size_t n) { return n / 2; }},
      {"a WAL record header", "wal", [](std::size_t) { return std::size_t{64 + 6}; }},
      {"a WAL record payload", "wal", [](std::size_t) { return std::size_t{64 + 25 + 3}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = SimulatedStoreDir::make();
    auto s = new_store(d);
    commit_vertices(*s, 0, 4);
    {
      // The edge is commit 5, after v0 to v3, and v4 is commit 6. That makes the snapshot match
      // the path in `snap` and gives it an edge segment to damage. The scope releases the write
      // guard before add_vertex writes to the same graph.
      graph::WriteGuard g(*s->graph());
      const std::uint64_t start = g->begin_unit();
      const auto a = g->vertex_by_id("v0");
      const auto z = g->vertex_by_id("v1");
      ASSERT_TRUE(a && z);
      ASSERT_TRUE(g->add_edge(value::ShortString("e0"), value::ShortString("knows"), *a, *z, {}));
      ASSERT_TRUE(g->commit_unit(start).has_value());
    }
    ASSERT_TRUE(add_vertex(*s, "v4"));
    ASSERT_TRUE(s->checkpoint("").has_value());
    commit_vertices(*s, 6, 4);
    std::string file = c.file;
    if (file == "wal") {
      auto names = d->list("wal");
      ASSERT_TRUE(names.has_value());
      std::vector<std::string> wal;
      for (const DirListEntry& e : *names) {
        // Skips segments too short for a record with a payload, such as one just started, where
        // the offsets above would hit nothing.
        if (d->peek("wal/" + e.name).value_or("").size() > 64 + 25) wal.push_back("wal/" + e.name);
      }
      ASSERT_FALSE(wal.empty());
      // Segment names carry their first commit, so after sorting the last one is the newest,
      // whatever order the directory listed them in.
      std::sort(wal.begin(), wal.end());
      file = wal.back();
    }
    ASSERT_TRUE(d->peek(file).has_value()) << file;
    std::string bytes = *d->peek(file);
    const std::size_t at = c.at(bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x04);
    d->poke(file, bytes);

    auto b = SimulatedStoreDir::make("/mem/backup");
    auto r = s->backup(DirPath{b, ""}, true, false);
    ASSERT_FALSE(r.has_value());
    const auto* damage = r.error().get_if<PE::BackupDamaged>();
    ASSERT_NE(damage, nullptr) << r.error().message();
    EXPECT_EQ(damage->damage->side, error::BackupDamage::Side::kStore);
    ASSERT_FALSE(damage->damage->problems.empty());
    // Only the directory has to match, for instance "wal" or the path of snapshot 6. Damage to one
    // file of a snapshot may be reported against another file there, such as the one that holds
    // its checksum.
    EXPECT_NE(damage->damage->problems.front().path.find(file.substr(0, file.rfind('/'))), std::string::npos)
        << problem_text(damage->damage->problems.front());
    // The fallback is a kind other than missing, so a lookup that fails does not pass for a
    // directory that is gone.
    EXPECT_EQ(b->kind("").value_or(EntryKind::kFile), EntryKind::kMissing);
  }
}

// A manifest keeps its fixed part twice; one damaged copy does not stop a
// backup, full or an increment that copies the snapshot, which holds the
// intact copy in both places and says so.
TEST(BackupTest, AManifestWithOneDamagedFixedCopyIsBackedUpWithTheIntactOne) {
  for (const auto& [head, incremental] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true},
                                          std::pair{false, true}}) {
    SCOPED_TRACE(std::string(head ? "head copy" : "tail copy") + (incremental ? ", increment" : ", full"));
    auto d = SimulatedStoreDir::make();
    auto s = new_store(d);
    auto b = SimulatedStoreDir::make("/mem/backup");
    commit_vertices(*s, 0, 2);
    // This backup stands at commit 2, before the checkpoint at 5, so the later increment has to
    // copy snapshot 5 and with it the damaged manifest.
    if (incremental) {
      ASSERT_TRUE(s->backup(DirPath{b, ""}, true, false).has_value());
    }
    commit_vertices(*s, 2, 3);
    ASSERT_TRUE(s->checkpoint("").has_value());
    commit_vertices(*s, 5, 2);
    const StoreState want = state_of(*s);
    const std::string manifest = "snapshots/" + commit_name(5) + "/manifest";
    std::string bytes = *d->peek(manifest);
    // The copies are the first and the last 4096 bytes of the file. The intact one is taken from
    // the end that is not about to be damaged.
    const std::string intact = head ? bytes.substr(bytes.size() - 4096) : bytes.substr(0, 4096);
    // The same byte within either copy: in a manifest of 10000 bytes it is byte 30 of the head, or
    // 10000 - 4096 + 30 = 5934 for the tail.
    const std::size_t at = head ? 30 : bytes.size() - 4096 + 30;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    d->poke(manifest, bytes);

    auto r = s->backup(DirPath{b, ""}, !incremental, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->incremental, incremental);
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_NE(r->warnings.front().find(manifest + ": one copy of the fixed part is damaged"), std::string::npos)
        << r->warnings.front();
    // Equal length and the intact bytes at both ends show that the copy was mended rather than
    // carried over; the part in between is covered by the restore below.
    const std::string copied = *b->peek(manifest);
    EXPECT_EQ(copied.size(), bytes.size());
    EXPECT_EQ(copied.substr(0, 4096), intact);
    EXPECT_EQ(copied.substr(copied.size() - 4096), intact);
    EXPECT_EQ(restored_state(b, "repaired manifest"), want);
  }
}

// Power loss at every change a backup makes to its directory: the next
// backup (or restore) finishes or undoes the interrupted one, and the
// result restores equal to an uninterrupted run.
TEST(BackupTest, PowerLossAtEveryStepOfABackupLosesNothing) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  commit_vertices(*s, 0, 8);
  ASSERT_TRUE(s->mark("eight").has_value());
  auto base = SimulatedStoreDir::make("/mem/backup");
  ASSERT_TRUE(s->backup(DirPath{base, ""}, false, false).has_value());
  // The increment copies a tail, a new snapshot, new segments and marks.
  commit_vertices(*s, 8, 12);
  ASSERT_TRUE(s->checkpoint("").has_value());
  commit_vertices(*s, 20, 6);
  ASSERT_TRUE(s->mark("twenty-six").has_value());
  const StoreState want = state_of(*s);

  // `full` selects the target, not the flag passed to backup(): an empty directory makes the
  // backup full, and a clone of `base` at commit 8 makes it an increment.
  for (const bool full : {true, false}) {
    std::uint64_t total = 0;
    {
      auto b = full ? SimulatedStoreDir::make("/mem/backup") : clone_dir(base);
      // Cloning has already counted changes of its own, so only the difference belongs to the
      // backup.
      const std::uint64_t start = b->changes();
      ASSERT_TRUE(s->backup(DirPath{b, ""}, false, false).has_value());
      total = b->changes() - start;
      // What a backup reports done is durable: a power loss right after it
      // returns loses nothing of it.
      b->crash();
      EXPECT_EQ(restored_state(b, std::string(full ? "full" : "increment") + ", power off once done"), want);
    }
    // Keeps the loop below from passing with hardly any step to interrupt.
    ASSERT_GT(total, 10u);
    // With n = 0 the power goes before the first change, and with total - 1 just before the last
    // one, so each run is cut short and has to report failure.
    for (std::uint64_t n = 0; n < total; ++n) {
      const std::string where = std::string(full ? "full" : "increment") + ", power off after " + std::to_string(n);
      auto b = full ? SimulatedStoreDir::make("/mem/backup") : clone_dir(base);
      // The limit is a count over the directory's whole life, so n is added to the changes made so
      // far.
      b->power_off_after(b->changes() + n);
      auto cut = s->backup(DirPath{b, ""}, false, false);
      EXPECT_FALSE(cut.has_value()) << where;
      // crash() drops what was not yet durable. Only then is the limit lifted, so the second
      // attempt sees what a restart would find.
      b->crash();
      b->power_off_after(std::nullopt);
      auto again = s->backup(DirPath{b, ""}, false, false);
      // Only a full backup may be refused here. An increment always has the earlier backup
      // underneath it, so for that one a refusal is a failure.
      if (full && !again) {
        // A full backup counts from its GRAPH on: before that the
        // directory is refused as no backup, and the user removes it.
        EXPECT_NE(refusal_text(again).find("holds no backup"), std::string::npos) << where << ": "
                                                                                  << refusal_text(again);
        continue;
      }
      ASSERT_TRUE(again.has_value()) << where << ": " << again.error().message();
      EXPECT_EQ(again->commit_seq, want.commit) << where;
      EXPECT_EQ(restored_state(b, where), want);
    }
  }
}

TEST(BackupTest, ARestoreCompletesAnInterruptedIncrementFirst) {
  auto d = SimulatedStoreDir::make();
  auto s = new_store(d);
  commit_vertices(*s, 0, 5);
  auto base = SimulatedStoreDir::make("/mem/backup");
  ASSERT_TRUE(s->backup(DirPath{base, ""}, false, false).has_value());
  const StoreState at_five = state_of(*s);
  commit_vertices(*s, 5, 20);
  const StoreState at_twenty_five = state_of(*s);
  int interrupted = 0;
  // The twelve cut points must all fall inside the increment, since each attempt is expected to
  // fail; an increment of eleven changes or fewer would break this loop.
  for (std::uint64_t n = 0; n < 12; ++n) {
    auto b = clone_dir(base);
    b->power_off_after(b->changes() + n);
    EXPECT_FALSE(s->backup(DirPath{b, ""}, false, false).has_value());
    b->crash();
    b->power_off_after(std::nullopt);
    // Counts the runs where the increment's record survived the power loss. If none did, the
    // restores would only ever see the old backup, and the check after the loop reports that.
    if (b->peek("INTENT")) ++interrupted;
    const StoreState got = restored_state(b, "restore after power off at " + std::to_string(n));
    // Either commit is right, depending on how far the increment got. What may not appear is a
    // mixture, such as the old commit with part of the new WAL.
    EXPECT_TRUE(got == at_five || got == at_twenty_five) << n;
  }
  EXPECT_GT(interrupted, 0);
}

// A store that goes on committing after damage ("continue"), with a backup
// taken while it was sound (at commit 10, snapshot 6) and damage in its
// snapshot found since by a full backup that failed.
struct DamagedStoreWithBackup {
  std::shared_ptr<SimulatedStoreDir> dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<SimulatedStoreDir> backup;
};

// Builds the state in a fixed order: the backup at commit 10 comes before the damage, because a
// backup that reads the damaged file fails. On a failure it returns early, perhaps without a
// store, so callers check `store` first.
DamagedStoreWithBackup damaged_store_with_backup() {
  DamagedStoreWithBackup out;
  out.dir = SimulatedStoreDir::make();
  StoreOptions o = backup_test_options();
  // Without this the store would freeze once the damage is found, and the tests could not commit
  // anything more to it.
  o.damage_continue = true;
  auto s = Store::create(DirPath{out.dir, ""}, o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return out;
  out.store = *s;
  commit_vertices(*out.store, 0, 6);
  EXPECT_TRUE(out.store->mark("six").has_value());
  EXPECT_TRUE(out.store->checkpoint("").has_value());
  commit_vertices(*out.store, 6, 4);
  out.backup = SimulatedStoreDir::make("/mem/backup");
  EXPECT_TRUE(out.store->backup(DirPath{out.backup, ""}, false, false).has_value());
  // Leaves the store at commit 14, ahead of the backup, with a mark the backup does not have yet.
  commit_vertices(*out.store, 10, 4);
  EXPECT_TRUE(out.store->mark("fourteen").has_value());
  const std::string seg = "snapshots/" + commit_name(6) + "/v-000000.seg";
  std::string bytes = out.dir->peek(seg).value_or(std::string());
  EXPECT_FALSE(bytes.empty()) << seg;
  if (bytes.empty()) return out;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  out.dir->poke(seg, bytes);
  // Changing the bytes does not tell the store anything, and a backup from memory is refused until
  // it knows of damage. A full backup into a separate directory reads snapshot 6 again, which the
  // backup at 10 already holds.
  auto probe = SimulatedStoreDir::make("/mem/probe");
  auto found = out.store->backup(DirPath{probe, ""}, false, false);
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(out.store->damage_found().size(), 1u);
  return out;
}

// Increments from memory continue a backup of the store: each adds the
// graph's commit as a snapshot and an empty WAL segment, and restores equal
// to the graph, marks included; with nothing new only the marker moves.
TEST(BackupTest, IncrementsFromMemoryRestoreEqualToTheGraph) {
  auto f = damaged_store_with_backup();
  ASSERT_TRUE(f.store);
  std::uint64_t previous = 10;
  for (int round = 0; round < 3; ++round) {
    const std::string where = "increment " + std::to_string(round);
    // From commit 14 the rounds add 3, 4 and 5 vertices, so the increments end at 17, 21 and 26
    // and their WAL segments start at 18, 22 and 27.
    commit_vertices(*f.store, 100 + 10 * round, 3 + round);
    if (round == 1) {
      ASSERT_TRUE(f.store->mark("round-one").has_value());
    }
    const StoreState want = state_of(*f.store);
    auto r = f.store->backup(DirPath{f.backup, ""}, false, true);
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
    EXPECT_TRUE(r->incremental && r->from_memory) << where;
    EXPECT_EQ(r->previous_commit_seq, previous) << where;
    EXPECT_EQ(r->commit_seq, want.commit) << where;
    EXPECT_EQ(r->snapshots_copied, std::vector<std::uint64_t>{want.commit}) << where;
    EXPECT_EQ(r->segments_copied, std::vector<std::uint64_t>{want.commit + 1}) << where;
    const auto wal = std::find_if(r->files.begin(), r->files.end(), [](const auto& e) { return e.first.starts_with("wal/"); });
    ASSERT_NE(wal, r->files.end()) << where;
    // 64 bytes is a segment without a record: the snapshot carries everything, and the segment
    // only marks where the next commit would go.
    EXPECT_EQ(*wal, (std::pair<std::string, std::uint64_t>{"wal/" + commit_name(want.commit + 1) + ".wal", 64}));
    // The record of an increment in progress must be gone once it is done, or the next backup or
    // restore would take this one for interrupted.
    EXPECT_FALSE(f.backup->peek("INTENT").has_value()) << where;
    EXPECT_EQ(restored_state(f.backup, where), want);
    previous = want.commit;
  }
  const StoreState want = state_of(*f.store);
  auto same = f.store->backup(DirPath{f.backup, ""}, false, true);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(same->incremental);
  EXPECT_EQ(same->bytes, 0u);
  EXPECT_EQ(same->commit_seq, want.commit);
  EXPECT_EQ(restored_state(f.backup, "nothing new"), want);
  // The backup's WAL no longer continues the store's: an increment from
  // the store's files is refused and says why.
  auto from_files = f.store->backup(DirPath{f.backup, ""}, false, false);
  EXPECT_NE(refusal_text(from_files).find("its last increment was a backup from memory"), std::string::npos)
      << refusal_text(from_files);
}

TEST(BackupTest, IncrementsFromMemoryAreRefusedAsIncrementsOfTheStoreAre) {
  auto f = damaged_store_with_backup();
  ASSERT_TRUE(f.store);
  auto other_dir = SimulatedStoreDir::make("/mem/other");
  auto other = new_store(other_dir);
  commit_vertices(*other, 0, 1);
  auto other_backup = SimulatedStoreDir::make("/mem/other-backup");
  ASSERT_TRUE(other->backup(DirPath{other_backup, ""}, false, false).has_value());
  other.reset();
  auto stranger = SimulatedStoreDir::make("/mem/junk");
  ASSERT_TRUE(stranger->create_dir_all("").has_value());
  ASSERT_TRUE(stranger->write_atomic("notes.txt", "x").has_value());
  auto forked = clone_dir(f.backup);
  {
    RootRecord r = read_root_file(DirPath{forked, ""})->record;
    r.store_id += 1;
    ASSERT_TRUE(write_root_file(DirPath{forked, ""}, r).has_value());
  }
  auto restored = clone_dir(f.backup);
  ASSERT_TRUE(Store::restore_backup(DirPath{restored, ""}).has_value());
  // A backup at commit 20 of a store rolled back to 12 since: the backup
  // holds history the store left for its attic.
  auto rolled_dir = SimulatedStoreDir::make("/mem/rolled");
  StoreOptions ro = backup_test_options();
  ro.damage_continue = true;
  auto rolled = Store::create(DirPath{rolled_dir, ""}, ro);
  ASSERT_TRUE(rolled.has_value()) << rolled.error().message();
  commit_vertices(**rolled, 0, 20);
  auto ahead = SimulatedStoreDir::make("/mem/ahead");
  ASSERT_TRUE((*rolled)->backup(DirPath{ahead, ""}, false, false).has_value());
  ASSERT_TRUE((*rolled)->rollback(RecoveryTarget{RecoveryTarget::CommitSeq{12}}, false).has_value());
  commit_vertices(**rolled, 200, 2);
  // The store went from 20 back to 12 and on to 14. This checkpoint gives it a snapshot on the new
  // lineage whose file can be damaged, named by the commit it reports.
  const auto newest = (*rolled)->checkpoint("");
  ASSERT_TRUE(newest.has_value()) << newest.error().message();
  {
    const std::string seg = "snapshots/" + commit_name(newest->commit_seq) + "/v-000000.seg";
    std::string bytes = rolled_dir->peek(seg).value_or(std::string());
    ASSERT_FALSE(bytes.empty()) << seg;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    rolled_dir->poke(seg, bytes);
    auto probe = SimulatedStoreDir::make("/mem/probe");
    // The failed probe makes the damage known. Otherwise the case below would be refused because
    // the files are sound, and the rollback check would not be reached.
    ASSERT_FALSE((*rolled)->backup(DirPath{probe, ""}, false, false).has_value());
  }

  const struct {
    const char* name;
    std::shared_ptr<SimulatedStoreDir> target;
    bool full;
    const char* text;
  } cases[] = {
      {"full into a backup", f.backup, true, "a full backup needs an empty or new directory, and /mem/backup is not empty"},
      {"no GRAPH", stranger, false, "/mem/junk is not empty and holds no backup (no GRAPH file; an interrupted"},
      {"another graph", other_backup, false, "is of another graph (graph id"},
      {"another store", forked, false, "is of a different store (a fork, repair or copy of the backed-up"},
      {"not a backup", restored, false, "holds a store that is not a backup (it is never written to)"},
      {"rolled back past", ahead, false, "the store was rolled back in place to commit 12, before the backup's commit 20"},
  };
  for (const auto& c : cases) {
    const auto before = clone_dir(c.target);
    // Only the backup at commit 20 belongs to the rolled-back store; the other targets are tried
    // from the damaged store. The target's pointer tells them apart, so `ahead` must be passed
    // itself and not as a clone.
    Store& from = c.target == ahead ? **rolled : *f.store;
    auto r = from.backup(DirPath{c.target, ""}, c.full, true);
    EXPECT_NE(refusal_text(r).find(c.text), std::string::npos) << c.name << ": " << refusal_text(r);
    auto now = clone_dir(c.target);
    for (const char* file : {"GRAPH", "GRAPH.copy", "marks", "INTENT"}) {
      EXPECT_EQ(now->peek(file), before->peek(file)) << c.name << " " << file;
    }
    // A backup from memory writes a new snapshot, so an unchanged count shows that it was refused
    // before that. A directory without snapshots counts as an empty list on both sides.
    EXPECT_EQ(now->list("snapshots").value_or(std::vector<DirListEntry>{}).size(),
              before->list("snapshots").value_or(std::vector<DirListEntry>{}).size())
        << c.name;
  }
}

// Power loss at every change of an increment from memory: the next one
// finishes or undoes it, and the result restores equal to the graph.
TEST(BackupTest, PowerLossAtEveryStepOfAnIncrementFromMemory) {
  auto f = damaged_store_with_backup();
  ASSERT_TRUE(f.store);
  commit_vertices(*f.store, 100, 5);
  ASSERT_TRUE(f.store->mark("later").has_value());
  const StoreState want = state_of(*f.store);
  StoreState at_ten;
  {
    auto b = clone_dir(f.backup);
    at_ten = restored_state(b, "the backup before");
  }
  std::uint64_t total = 0;
  {
    auto b = clone_dir(f.backup);
    const std::uint64_t start = b->changes();
    ASSERT_TRUE(f.store->backup(DirPath{b, ""}, false, true).has_value());
    total = b->changes() - start;
  }
  // Like the limit in the test above, this makes sure there are steps to interrupt.
  ASSERT_GT(total, 5u);
  for (std::uint64_t n = 0; n < total; ++n) {
    const std::string where = "power off after " + std::to_string(n);
    auto b = clone_dir(f.backup);
    b->power_off_after(b->changes() + n);
    EXPECT_FALSE(f.store->backup(DirPath{b, ""}, false, true).has_value()) << where;
    b->crash();
    b->power_off_after(std::nullopt);
    // Restores a clone first, so `b` still holds the interrupted increment when the next backup
    // runs on it. Both ways out of an interruption are thus tried at each step.
    const StoreState got = restored_state(clone_dir(b), where + ", restored as it stands");
    EXPECT_TRUE(got == at_ten || got == want) << where;
    // No refusal is accepted at any step, since the backup at commit 10 is there throughout and
    // the increment can be finished or undone.
    auto again = f.store->backup(DirPath{b, ""}, false, true);
    ASSERT_TRUE(again.has_value()) << where << ": " << again.error().message();
    EXPECT_EQ(again->commit_seq, want.commit) << where;
    EXPECT_EQ(restored_state(b, where), want);
  }
}

TEST(BackupTest, AnIncrementRecordWithUnsafePathsChangesNothing) {
  auto b = SimulatedStoreDir::make("/mem/backup");
  const DirPath root{b, ""};
  // The names cover a climb out of the directory, an absolute path, a directory without a file, a
  // directory increments do not write to, a backslash, an empty path component and the root file
  // itself.
  for (const char* bad : {"../x", "/etc/passwd", "snapshots", "attic/e", "wal/a\\b", "snapshots//x", "GRAPH"}) {
    IntentRecord r;
    r.op = "backup_increment";
    r.files = {bad};
    // These members are well formed, so the refusal has to come from the path.
    r.members = {{"graph_before", "00"}, {"taken_at", "5"}};
    auto done = complete_backup_increment(root, r);
    ASSERT_FALSE(done.has_value()) << bad;
    EXPECT_NE(done.error().message().find("unsafe path"), std::string::npos) << bad << ": " << done.error().message();
  }
  // The record lists no files, so only the time can be at fault: nothing at all, a sign without
  // digits, and digits with a letter between them, which a parser that stops at the first odd
  // character would read as 1.
  for (const char* taken : {"", "+", "1x2"}) {
    IntentRecord r;
    r.op = "backup_increment";
    r.members = {{"taken_at", taken}};
    auto done = complete_backup_increment(root, r);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().message().find("taken_at"), std::string::npos) << taken;
  }
}

}  // namespace
}  // namespace knotwarden::persist
