// The damage scan over small damaged stores: each fault is found where it
// lies, as one item in the words users read, with the notes, the usable
// snapshots and the lost commits it implies; the store is only read.
#include "knotwarden/persist/store/repair/internal/repair_scan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"

namespace knotwarden::persist {
namespace {

// Snapshot directories are named by commit number, padded with zeros to 20 digits.
const std::string kScanSnapshot = "snapshots/" + std::string("00000000000000000003");

// a0..a2 (commits 1..3), a snapshot at 3, b0..b2 (4..6), closed cleanly;
// with `one_per_segment` every commit record has a WAL segment of its own.
std::shared_ptr<SimulatedStoreDir> scan_fixture(bool one_per_segment) {
  auto d = SimulatedStoreDir::make();
  StoreOptions o;
  // The test expects exactly the snapshots at 0 and 3, so no checkpoint may happen beyond the one
  // asked for below.
  o.checkpoint_threshold = 0;
  // Zeros after the last record would be noted as an interrupted write, and the intact case
  // expects no notes.
  o.wal_grow_bytes = 0;
  if (one_per_segment) o.wal_segment_limit = 100;
  auto s = Store::create(DirPath{d, ""}, o);
  EXPECT_TRUE(s.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store_testing::add_vertex(**s, "a" + std::to_string(i)));
  EXPECT_TRUE((*s)->checkpoint("").has_value());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store_testing::add_vertex(**s, "b" + std::to_string(i)));
  // The clean close matters to the damaged-header case: on a store not closed cleanly, the scan
  // would take damage after commit 4 for the unfinished last write and stop there, without looking
  // for commit 6.
  EXPECT_TRUE((*s)->close().has_value());
  return d;
}

std::string scan_last_wal(const std::shared_ptr<SimulatedStoreDir>& d) {
  return list_wal_segments(DirPath{d, ""}).value().back().path.rel;
}

// The WAL segment whose records start with `commit`.
std::string scan_wal_of(const std::shared_ptr<SimulatedStoreDir>& d, std::uint64_t commit) {
  // Matches the first commit of a segment exactly, so a commit in the middle of a longer segment
  // is not found. The cases that use it build the store with one record per segment.
  const auto segments = list_wal_segments(DirPath{d, ""}).value();
  for (const WalSegment& s : segments) {
    if (s.first_commit == commit) return s.path.rel;
  }
  return "";
}

// The offset of each record frame in a segment's bytes.
std::vector<std::uint64_t> frame_offsets(const std::string& b) {
  // Steps by the payload length at byte 4 of each frame and checks nothing, so it has to run on
  // the bytes before they are damaged. It stops when less than a frame header is left.
  std::vector<std::uint64_t> out;
  for (std::uint64_t p = kJournalHeaderBytes; p + kFrameHeaderBytes <= b.size();) {
    out.push_back(p);
    p += kFrameHeaderBytes + load_u32(b.data() + p + 4);
  }
  return out;
}

// Flipping one bit always changes the byte and keeps the file length, so what fails is a checksum
// or a decoded field and not a size. A failed ASSERT leaves this helper but not the calling test.
void scan_flip(const std::shared_ptr<SimulatedStoreDir>& d, const std::string& name, std::uint64_t at) {
  std::string bytes = *d->peek(name);
  ASSERT_LT(at, bytes.size()) << name;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  d->poke(name, bytes);
}

// Each case damages a fresh store in one way and pins the item texts, notes, lost ranges and
// usable snapshots. The snapshots at 0 and 3 stay usable in every case, even where the schema or a
// segment of snapshot 3 is damaged.
TEST(RepairScanTest, EachFaultIsOneItemWhereItLies) {
  const std::string seg = kScanSnapshot + "/v-000000.seg";
  const struct {
    const char* name;
    bool one_per_segment;
    // Damages the store; answers the item lines expected (whole, or a
    // line's start when it ends in "...").
    std::function<std::vector<std::string>(const std::shared_ptr<SimulatedStoreDir>&)> harm;
    std::string note;                  // a note expected ("" for none)
    std::vector<std::uint64_t> lost;   // first commits of the lost ranges
  } cases[] = {
      {"intact", false, [](auto&) { return std::vector<std::string>{}; }, "", {}},
      {"zeros after the last record", false,
       [](auto& d) {
         d->poke(scan_last_wal(d), *d->peek(scan_last_wal(d)) + std::string(10, '\0'));
         return std::vector<std::string>{};
       },
       "an interrupted last write at byte ", {}},
      {"a record header in the middle of a segment", false,
       [](auto& d) {
         const std::string wal = scan_last_wal(d);
         const auto frames = frame_offsets(*d->peek(wal));
         EXPECT_GE(frames.size(), 3u);
         // The last frame is commit 6 and the one before it commit 5. With 4 and 6 still readable,
         // the lost range is exactly 5.
         const std::uint64_t at = frames[frames.size() - 2];
         scan_flip(d, wal, at);
         return std::vector<std::string>{wal + " at byte " + std::to_string(at) +
                                         ": record header damaged (sync marker or header checksum); " +
                                         std::to_string(frames.back() - at) +
                                         " bytes up to the next valid record; commit 5; no donor: LOST"};
       },
       "", {5}},
      {"a commit missing from the WAL", true,
       [](auto& d) {
         // No damaged record is left behind to carry the loss, so the scan reports it under "wal"
         // as missing commits.
         EXPECT_TRUE(d->remove_file(scan_wal_of(d, 4)).has_value());
         return std::vector<std::string>{"wal: commits 4..=4 are missing; commit 4; no donor: LOST"};
       },
       "", {4}},
      {"a segment shorter than its header in the middle", true,
       [](auto& d) {
         const std::string wal = scan_wal_of(d, 5);
         // Ten bytes are fewer than a segment header. The scan adds no record entry for such a
         // segment, so the lost commit shows up as a second item and the first says that no commit
         // is lost.
         EXPECT_TRUE(d->truncate(wal, 10).has_value());
         return std::vector<std::string>{wal + ": the segment is shorter than its header; no commit lost",
                                         "wal: commits 5..=5 are missing; commit 5; no donor: LOST"};
       },
       "", {5}},
      {"one changed byte of schema.json", false,
       [](auto& d) {
         scan_flip(d, kScanSnapshot + "/schema.json", 1);
         return std::vector<std::string>{kScanSnapshot +
                                         "/schema.json: length or checksum differs from the manifest; no donor: LOST"};
       },
       "", {}},
      {"a segment footer", false,
       [&](auto& d) {
         // The last byte lies outside the chunks, so their checksums still pass and only the check
         // of the whole file fails. The ids are those of the three vertices added before the
         // snapshot.
         scan_flip(d, seg, d->peek(seg)->size() - 1);
         return std::vector<std::string>{seg + ": the segment's header, footer or length is damaged; every chunk is "
                                               "intact; vertex ids a0..=a2; donor: intact data (only the framing is "
                                               "damaged)"};
       },
       "", {}},
      {"a manifest's head copy", false,
       [](auto& d) {
         // Byte 100 is in the head copy and the tail copy stays good, so the snapshot remains
         // usable. The trailing "..." leaves the exact wording of the block's problem open.
         scan_flip(d, kScanSnapshot + "/manifest", 100);
         return std::vector<std::string>{kScanSnapshot + "/manifest at byte 0: head copy: ..."};
       },
       "", {}},
      {"a snapshot directory named for another commit", false,
       [](auto& d) {
         const std::string other = "snapshots/00000000000000000002";
         EXPECT_TRUE(d->create_dir_all(other).has_value());
         // The files are copied unchanged, so only the directory name disagrees. Commit 2 is older
         // than the usable snapshot at 3, so the scan offers no donor.
         for (const char* f : {"manifest", "schema.json", "v-000000.seg"}) {
           EXPECT_TRUE(d->write_atomic(other + "/" + f, *d->peek(kScanSnapshot + "/" + f)).has_value());
         }
         return std::vector<std::string>{
             other + "/manifest: it says commit 3, the directory 2 (the snapshot is unusable); no donor: LOST"};
       },
       "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = scan_fixture(c.one_per_segment);
    const std::vector<std::string> expected = c.harm(d);
    auto scan = scan_store_damage(DirPath{d, ""}, StoreOptions{});
    ASSERT_TRUE(scan.has_value()) << scan.error().message();
    std::vector<std::string> lines;
    for (const ScanItem& it : scan->items) lines.push_back(damaged_item_text(it.item));
    // An ASSERT, since the loop below indexes expected by the position in lines.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (expected[i].ends_with("...")) {
        EXPECT_TRUE(lines[i].starts_with(expected[i].substr(0, expected[i].size() - 3))) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("; donor: the other copy")) << lines[i];
      } else {
        EXPECT_EQ(lines[i], expected[i]);
      }
    }
    const bool noted = std::any_of(scan->notes.begin(), scan->notes.end(),
                                   [&](const std::string& n) { return n.find(c.note) != std::string::npos; });
    // A case that names no note requires that there are none at all, so a stray note fails it too.
    EXPECT_TRUE(c.note.empty() ? scan->notes.empty() : noted) << ::testing::PrintToString(scan->notes);
    std::vector<std::uint64_t> lost;
    for (const CommitSpan& l : scan->lost_commits) lost.push_back(l.first);
    EXPECT_EQ(lost, c.lost);
    std::vector<std::uint64_t> usable;
    for (const ScannedSnapshot& s : scan->snapshots) usable.push_back(s.base.commit);
    EXPECT_EQ(usable, (std::vector<std::uint64_t>{0, 3}));
    // Every commit record that reads is one entry, in order.
    std::uint64_t commits = 0;
    for (const WalRecordEntry& r : scan->records) commits += r.damaged_item ? 0 : 1;
    // The store has six commits and each lost range in the table covers a single one, so a case
    // with one range must leave five. A case losing a wider range would need another count.
    EXPECT_EQ(commits, 6 - c.lost.size());
  }
}

}  // namespace
}  // namespace knotwarden::persist
