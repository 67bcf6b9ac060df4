// The open store: recovery, durable commits, marks, close, power loss at
// every operation of a scripted run, and injected faults.
#include "knotwarden/persist/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/maintenance/prune.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using PE = error::PersistError;

using store_testing::add_vertex;
using store_testing::vertex_count;

// Limits segments so tightly that the twenty commits of one test spread over more than two WAL
// files, so tests cross rotations with little data.
StoreOptions small_segments() {
  StoreOptions o;
  o.wal_grow_bytes = store_testing::kSmallSegmentGrowBytes;
  o.wal_segment_limit = 300;
  return o;
}

// Covers one store's life in order: commits and a mark, a refused second open, a close, then a
// reopen that must rebuild the same graph from the WAL.
TEST(StoreTest, CommitsAreReplayedAtTheNextOpen) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  {
    auto s = Store::create(root, small_segments());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
    ASSERT_TRUE((*s)->mark("twenty").has_value());
    // The open report describes the store as it was opened and does not follow later commits:
    // after twenty commits it still says 0.
    EXPECT_EQ((*s)->open_report().commit_seq, 0u);
    auto again = Store::open(root, small_segments());
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().get_if<PE::Locked>(), nullptr);
    ASSERT_TRUE((*s)->close().has_value());
    // Closing twice must succeed, so callers need not track whether a store is already closed.
    ASSERT_TRUE((*s)->close().has_value());
    EXPECT_FALSE(add_vertex(**s, "late"));
  }
  EXPECT_GT(list_wal_segments(root)->size(), 2u);  // the small limit rotated segments
  auto root_file = read_root_file(root);
  EXPECT_TRUE(root_file->record.closed_cleanly);
  // The mark took no commit number of its own: twenty vertices are commits 1 to 20, and the mark
  // points at 20.
  EXPECT_EQ(root_file->record.clean_close_commit, 20u);
  auto s = Store::open(root, small_segments());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(vertex_count(**s), 20u);
  EXPECT_TRUE((*s)->open_report().clean_close);
  // No checkpoint was made, so the open has to replay all twenty commits.
  EXPECT_EQ((*s)->open_report().commits_replayed, 20u);
  ASSERT_EQ((*s)->marks()->size(), 1u);
  EXPECT_EQ((*s)->marks()->front().commit_seq, 20u);
  EXPECT_FALSE((*s)->mark("twenty").has_value());
  // An open must withdraw the clean-close flag in the root file; otherwise a crash during this
  // session would later pass for a clean close.
  EXPECT_FALSE(read_root_file(root)->record.closed_cleanly);
}

TEST(StoreTest, OpenRefusals) {
  {
    auto d = SimulatedStoreDir::make();
    ASSERT_TRUE(d->create_dir_all("").has_value());
    auto s = Store::open(DirPath{d, ""}, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("it has no GRAPH file"), std::string::npos);
    EXPECT_TRUE(d->list("")->empty());  // no LOCK file left behind
  }
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  { auto made = *Store::create(root, {}); }
  const RootRecord good = read_root_file(root)->record;
  RootRecord backup = good;
  // The first number is the commit the backup stands at and comes back as commit_seq 7 in the
  // refusal; the second is when it was taken.
  backup.backup_marker = std::pair{7u, 9u};
  ASSERT_TRUE(write_root_file(root, backup).has_value());
  // A pending intent is bait: an open that ran recovery before looking at the backup marker would
  // consume this file.
  ASSERT_TRUE(d->write_atomic("INTENT", R"({"op":"prune","files":[],"started_at":0})").has_value());
  auto s = Store::open(root, {});
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().get_if<PE::IsBackup>(), nullptr);
  EXPECT_EQ(s.error().get_if<PE::IsBackup>()->commit_seq, 7u);
  EXPECT_EQ(*d->kind("INTENT"), EntryKind::kFile);  // no recovery step ran
  std::string newer = encode_root_file(good);
  // Sets the version field to 3, then recomputes the checksum over the 252 bytes before it. With a
  // stale checksum the copy would be rejected as damaged and the version never judged.
  store_u32(newer.data() + 8, 3);
  store_u32(newer.data() + 252, base::crc32c(std::string_view(newer).substr(0, 252)));
  // Only the copy is newer; GRAPH itself still carries the backup marker. The open must now answer
  // UnsupportedVersion instead of IsBackup, so one newer copy is enough to refuse.
  d->poke("GRAPH.copy", newer);
  s = Store::open(root, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().get_if<PE::UnsupportedVersion>(), nullptr);
}

TEST(StoreTest, ATornTailIsCutAndReported) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  {
    auto s = *Store::create(root, {});
    ASSERT_TRUE(add_vertex(*s, "a"));
    ASSERT_TRUE(add_vertex(*s, "b"));
  }
  d->crash();
  const auto segs = *list_wal_segments(root);
  const std::string name = segs.back().path.rel;
  const std::string before = *d->peek(name);
  // The length is given because the literal contains zero bytes: without it the string would end
  // after three letters. Three letters and four zeros make the 7 bytes the report must name.
  d->poke(name, before + std::string("KNW\0\0\0\0", 7));
  auto s = Store::open(root, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->open_report().torn_tail.has_value());
  EXPECT_EQ((*s)->open_report().torn_tail->bytes, 7u);
  EXPECT_EQ(vertex_count(**s), 2u);
  // The cut removes exactly the appended bytes: the file is again what it was before the poke,
  // with both commits intact.
  EXPECT_EQ(*d->peek(name), before);
}

TEST(StoreTest, WalDamageOpensInMaintenanceModeWithItsText) {
  const struct {
    const char* what;
    std::function<void(SimulatedStoreDir&, const DirPath&)> harm;
    std::string expected;
    std::uint64_t lost = 0;  // commits the readable state lacks below its own
  } cases[] = {
      {"the newest segment is gone",
       [](SimulatedStoreDir& d, const DirPath& root) {
         // The list is taken before the first removal, so the loop does not walk a directory it is
         // changing. Every listed segment goes, and the state falls back along with its commit
         // number, so no commit counts as lost below it.
         const auto segments = *list_wal_segments(root);
         for (const WalSegment& s : segments) (void)d.remove_file(s.path.rel);
       },
       "is missing: the commits from"},
      {"a recorded segment lost its header",
       [](SimulatedStoreDir& d, const DirPath& root) { d.poke(list_wal_segments(root)->back().path.rel, "short"); },
       "the segment is shorter than its header (5 bytes)"},
      {"a record in the middle is damaged",
       [](SimulatedStoreDir& d, const DirPath& root) {
         const std::string name = list_wal_segments(root)->back().path.rel;
         std::string bytes = *d.peek(name);
         // Flips one bit and keeps the length, so the harm lies inside the records and not at the
         // tail. One commit is then missing below the state's own number, as with two vertices at
         // commit 3, hence a lost count of 1.
         bytes[bytes.size() / 2] ^= 0x40;
         d.poke(name, bytes);
       },
       "", 1},
  };
  for (const auto& c : cases) {
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    {
      auto s = *Store::create(root, {});
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(add_vertex(*s, std::to_string(i)));
    }
    c.harm(*d, root);
    // Taken after the harm and before the open, so the later comparison shows whether the open
    // itself added or removed WAL files.
    const auto files_before = d->list("wal");
    auto s = Store::open(root, {});
    ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().message();
    const auto& report = (*s)->maintenance();
    ASSERT_TRUE(report.has_value()) << c.what;
    const std::string text = damage_report_text(*report);
    // An empty expected text matches at position 0 of any report, so the damaged-record case rests
    // on the note below and on the vertex count.
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << ": " << text;
    EXPECT_NE(text.find("  note: the open found damage: "), std::string::npos) << text;
    EXPECT_TRUE((*s)->open_report().maintenance);
    // Readable but for the damaged record's commit, every commit refused,
    // the files untouched.
    EXPECT_EQ(vertex_count(**s) + c.lost, (*s)->open_report().commit_seq) << c.what;
    EXPECT_FALSE(add_vertex(**s, "late"));
    EXPECT_NE((*s)->checkpoint("").error().get_if<PE::Maintenance>(), nullptr);
    // A null lock means someone else holds it. Maintenance mode keeps the store locked until
    // close, after which the same call must succeed.
    EXPECT_EQ(*d->lock(LockMode::kStore), nullptr);  // still held
    EXPECT_EQ(d->list("wal")->size(), files_before->size());
    ASSERT_TRUE((*s)->close().has_value());
    EXPECT_NE(*d->lock(LockMode::kStore), nullptr);
  }
}

// A failed read must not be taken for a missing file: an open that believed the marks file absent
// would rebuild it over the good one. The byte comparison in the loop shows that it was left
// alone.
TEST(StoreTest, AReadErrorThatMayPassIsAnErrorNeverAbsent) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  {
    auto s = *Store::create(root, {});
    ASSERT_TRUE(add_vertex(*s, "a"));
    ASSERT_TRUE(s->mark("kept").has_value());
  }
  const std::string marks = *d->peek("marks");
  for (const char* name : {"marks", "INTENT", "snapshots/00000000000000000000/manifest"}) {
    d->fail_reads(name, EIO);
    auto s = Store::open(root, {});
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_NE(s.error().get_if<PE::Io>(), nullptr) << name << ": " << s.error().message();
    EXPECT_EQ(*d->peek("marks"), marks) << name;
  }
  // Clears the injected read fault, so the last open shows that the earlier failures did no
  // lasting harm.
  d->fail_reads("", 0);
  auto s = Store::open(root, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->marks()->size(), 1u);
}

TEST(StoreTest, ARefusedRecordNamedInTheRootFileIsCutAtOpen) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  std::uint64_t keep = 0;
  {
    auto s = *Store::create(root, {});
    ASSERT_TRUE(add_vertex(*s, "a"));
    // Read between the two commits, this offset is the end of the record for "a" and the start of
    // the one for "b". Naming it as refused must therefore drop "b" alone.
    keep = s->read_journal_end().offset;  // the file holds zeros after it
    ASSERT_TRUE(add_vertex(*s, "b"));
  }
  // As a cut that failed left it: the store was not closed cleanly after.
  RootRecord r = read_root_file(root)->record;
  // The pair names the segment by its first commit, then the offset in it where the refused record
  // starts.
  r.refused_record = std::pair{list_wal_segments(root)->back().first_commit, keep};
  r.closed_cleanly = false;
  r.clean_close_commit.reset();
  ASSERT_TRUE(write_root_file(root, r).has_value());
  auto s = Store::open(root, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE((*s)->open_report().refused_cut.cut);
  EXPECT_EQ(vertex_count(**s), 1u);
  // The entry has to go once the cut is done: later commits may be written at that same offset,
  // and a further open would cut them.
  EXPECT_FALSE(read_root_file(root)->record.refused_record.has_value());
}

// The scripted run of the power-loss and fault tests: what it acknowledged.
struct Acknowledged {
  bool created = false;
  std::uint64_t commits = 0;
  // Runs parallel to mark_commits: entry i of both describes the same mark, so they must be
  // appended together.
  std::vector<std::string> marks;
  std::vector<std::uint64_t> mark_commits;
  bool closed = false;
};

// Stops at the first failure and returns what had succeeded by then. It asserts nothing itself,
// because its callers cause failures on purpose.
Acknowledged scripted_run(const DirPath& root) {
  Acknowledged ack;
  auto s = Store::create(root, small_segments());
  if (!s) return ack;
  ack.created = true;
  for (int i = 0; i < 12; ++i) {
    if (!add_vertex(**s, "v" + std::to_string(i))) return ack;
    // Raised only after the commit returned success, so a commit that failed halfway is not
    // counted as promised.
    ack.commits = static_cast<std::uint64_t>(i) + 1;
    // Holds for i = 2 and i = 7, giving m2 at commit 3 and m7 at commit 8: the two marks a
    // complete run acknowledges.
    if (i % 5 == 2) {
      const std::string name = "m" + std::to_string(i);
      auto m = (*s)->mark(name);
      if (!m) return ack;
      ack.marks.push_back(name);
      ack.mark_commits.push_back(m->commit_seq);
    }
    // The checkpoints fall after commits 6 and 9, so interruptions also hit snapshots being
    // written between ordinary commits.
    if ((i == 5 || i == 8) && !(*s)->checkpoint("")) return ack;
    // Runs after commit 11 with a bound far above any commit of the script, so the bound itself
    // holds nothing back.
    if (i == 10 && !(*s)->prune(1000)) return ack;
  }
  ack.closed = (*s)->close().has_value();
  return ack;
}

// Returns void because the ASSERT macros leave the function on failure; the caller's loop then
// still goes on to its next case.
void expect_kept(const std::shared_ptr<SimulatedStoreDir>& d, const Acknowledged& ack, const std::string& where) {
  auto s = Store::open(DirPath{d, ""}, small_segments());
  // Without an acknowledged creation the open may succeed or fail, but it is still made first,
  // since it has to return in either case.
  if (!ack.created) return;
  ASSERT_TRUE(s.has_value()) << where << ": " << s.error().message();
  // At least, not exactly: a commit can reach the disk just before the failure hides its success.
  // With 4 acknowledged, 5 recovered vertices are correct and 3 are a loss.
  EXPECT_GE(vertex_count(**s), ack.commits) << where;
  auto marks = (*s)->marks();
  ASSERT_TRUE(marks.has_value());
  // With the oldest snapshot at commit 9, m2 (commit 3) and m7 (commit 8) are both excused; with
  // it at commit 0, both must be found.
  const std::uint64_t oldest = list_snapshots(DirPath{d, ""})->front().commit;
  for (std::size_t i = 0; i < ack.marks.size(); ++i) {
    const std::string& m = ack.marks[i];
    // A prune (finished, or completed by this open) leaves the marks before
    // the oldest snapshot without history.
    if (ack.mark_commits[i] < oldest) continue;
    EXPECT_TRUE(std::any_of(marks->begin(), marks->end(), [&](const Mark& k) { return k.name == m; }))
        << where << " lost mark " << m;
  }
  auto report = (*s)->verify();
  ASSERT_TRUE(report.has_value()) << where << ": " << report.error().message();
  // The streamed text is evaluated only when the check fails, so front() is not called on the
  // empty list of a good report.
  EXPECT_TRUE(report->ok()) << where << ": " << problem_text(report->problems.front());
  // Committing goes on after the recovery.
  EXPECT_TRUE(add_vertex(**s, "after")) << where;
}

TEST(StoreTest, PowerLossAtEveryOperationLosesNoAcknowledgedCommit) {
  std::uint64_t total = 0;
  {
    auto d = SimulatedStoreDir::make();
    (void)scripted_run(DirPath{d, ""});
    // This undisturbed run only counts the directory's changes, which gives the loop below its
    // range of cut points. The script is single-threaded, so each repetition makes its changes in
    // the same order.
    total = d->changes();
  }
  // Guards against a loop that tests almost nothing because the count came out too low.
  ASSERT_GT(total, 50u);
  // Both ends matter: 0 cuts power before the first change, and total lets the whole script finish
  // before the crash.
  for (std::uint64_t n = 0; n <= total; ++n) {
    auto d = SimulatedStoreDir::make();
    d->power_off_after(n);
    const Acknowledged ack = scripted_run(DirPath{d, ""});
    d->crash();
    expect_kept(d, ack, "power off after " + std::to_string(n));
  }
}

TEST(StoreTest, EveryInjectedFaultSurfacesAndTheNextOpenLosesNothing) {
  for (FsOp op : {FsOp::kCreate, FsOp::kWrite, FsOp::kSync, FsOp::kRename, FsOp::kTruncate, FsOp::kUnlink,
                   FsOp::kSyncDir}) {
    for (std::uint64_t nth = 1; nth <= 40; ++nth) {
      auto d = SimulatedStoreDir::make();
      d->fail(op, nth, EIO);
      const Acknowledged ack = scripted_run(DirPath{d, ""});
      // The script made fewer than nth operations of this kind, so higher numbers cannot fire
      // either; the loop moves on to the next kind.
      if (!d->fired()) break;
      // A later open reads every file the run syncs, so a failed sync
      // reaches a caller; only the marks file may miss a mark, since the
      // WAL holds the mark and the open rebuilds a missing file from it.
      if (op == FsOp::kSync && ack.created && ack.commits == 12 && ack.marks.size() == 2 && ack.closed) {
        EXPECT_EQ(d->fired_on(), "marks") << "sync #" << nth << " failed and the run reported success";
        // The file must be gone, not merely outdated: the open rebuilds marks only when the file
        // is missing, so a stale one would hide the lost mark.
        EXPECT_FALSE(d->peek("marks").has_value()) << "sync #" << nth << " left a marks file without a mark";
      }
      expect_kept(d, ack, "fault " + std::to_string(static_cast<int>(op)) + " #" + std::to_string(nth));
    }
  }
}

// How a segment's records end: cleanly, in a torn tail (the zeros grown
// ahead of the records read as one), or in damage.
enum class SegmentEnd : std::uint8_t { kClean, kTornTail, kDamage };

SegmentEnd segment_end(const DirPath& root, const WalSegment& seg, bool last) {
  auto bytes = root.dir->read(seg.path.rel, kNoLimit);
  if (!bytes) return SegmentEnd::kDamage;
  auto reader = WalReader::open(journal_source_of_bytes(std::move(*bytes)), 0, 128);
  if (!reader) return SegmentEnd::kDamage;
  reader->set_last_segment(last);
  // An error from next() is damage, an empty result is the end of the records, and anything else
  // is a record to step over. Only after that end is the reader asked about a torn tail.
  for (;;) {
    auto rec = reader->next();
    if (!rec) return SegmentEnd::kDamage;
    if (!*rec) break;
  }
  return reader->torn_tail() ? SegmentEnd::kTornTail : SegmentEnd::kClean;
}

TEST(StoreTest, OnlyTheOpenSegmentEndsInTheZerosGrownAheadOfItsRecords) {
  StoreOptions o = small_segments();
  o.wal_grow_bytes = 128;  // several steps per segment
  for (const bool power_loss : {false, true}) {
    const std::string where = power_loss ? "power loss" : "clean close";
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    {
      auto s = *Store::create(root, o);
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(add_vertex(*s, "v" + std::to_string(i)));
      const auto segs = *list_wal_segments(root);
      ASSERT_GT(segs.size(), 2u);
      // Stops short of the last segment, which is still open and checked separately. Writing i + 1
      // < size avoids the wraparound that size - 1 would have on an empty list.
      for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        EXPECT_EQ(segment_end(root, segs[i], false), SegmentEnd::kClean) << where << " " << segs[i].path.rel;
      }
      EXPECT_EQ(segment_end(root, segs.back(), true), SegmentEnd::kTornTail) << where;
      if (power_loss) {
        // Crashes while the store is still open, so no close can cut the grown zeros first and the
        // next open has to deal with them.
        d->crash();
      } else {
        ASSERT_TRUE(s->close().has_value());
        const auto closed = *list_wal_segments(root);
        for (const WalSegment& seg : closed) {
          // After a close the last segment too must read clean without being treated as the last
          // one.
          EXPECT_EQ(segment_end(root, seg, false), SegmentEnd::kClean) << where << " " << seg.path.rel;
        }
      }
    }
    auto s = Store::open(root, o);
    ASSERT_TRUE(s.has_value()) << where << ": " << s.error().message();
    EXPECT_EQ(vertex_count(**s), 20u) << where;
    // After a power loss the zeros are cut, but they are no torn record.
    EXPECT_FALSE((*s)->open_report().torn_tail.has_value()) << where;
    // Commits go on over the reopened segment and grow it again.
    ASSERT_TRUE(add_vertex(**s, "after")) << where;
    ASSERT_TRUE((*s)->close().has_value()) << where;
    EXPECT_EQ(vertex_count(**Store::open(root, o)), 21u) << where;
  }
}

// Also the ThreadSanitizer run's case of the commit road: writers, readers
// of the graph and of the durable end, marks and syncs all at once.
TEST(StoreTest, CommitsFromSeveralThreadsBesideReadersMarksAndSyncs) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  {
    auto s = *Store::create(root, small_segments());
    // Starts at the full number of writers instead of being raised by each thread; otherwise the
    // reader could see 0 before any had started and check nothing.
    std::atomic<int> writing{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The writer's number is captured by value because the loop changes it while threads run;
      // the store and the counter outlive the joins, so references do.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) EXPECT_TRUE(add_vertex(*s, std::to_string(t) + "-" + std::to_string(i)));
        writing.fetch_sub(1);
      });
    }
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      while (writing.load() > 0) {
        // Whatever a reader sees was durable before its commit was final.
        const std::uint64_t seen = vertex_count(*s);
        // Must be read after the vertex count. In the other order, a commit landing in between
        // would give 41 durable and 42 seen, and fail a correct store.
        const std::uint64_t durable = s->read_journal_end().last_commit;
        EXPECT_LE(seen, durable);
        // The durable end may stand still between two looks but must not move back.
        EXPECT_GE(durable, last);
        last = durable;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(s->sync().has_value());
        EXPECT_TRUE(s->mark("m" + std::to_string(i)).has_value());
      }
    });
    for (auto& th : threads) th.join();
    // Four writers with 25 commits each make 100; the five marks and the syncs add none.
    EXPECT_EQ(s->read_journal_end().last_commit, 100u);
  }
  auto s = *Store::open(root, {});
  EXPECT_EQ(vertex_count(*s), 100u);
  EXPECT_EQ(s->marks()->size(), 5u);
}

}  // namespace
}  // namespace knotwarden::persist
