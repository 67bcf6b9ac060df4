// Damage an open store meets: the damage policy's freeze and the commit
// hook that enforces it, and the notes an open makes about a manifest with
// one damaged copy of its fixed part.
#include <gtest/gtest.h>

#include <functional>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/records/maintenance_report.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

TEST(StoreDamageTest, ThePolicyDecidesWhetherFoundDamageFreezesTheStore) {
  for (const bool keep_committing : {false, true}) {
    auto d = SimulatedStoreDir::make();
    StoreOptions options;
    options.damage_continue = keep_committing;
    auto s = *Store::create(DirPath{d, ""}, options);
    ASSERT_TRUE(store_testing::add_vertex(*s, "a"));
    // Damage in the attic touches nothing of the store's state.
    s->record_damage_found("verify", {{"attic/1/GRAPH", std::nullopt, "checksum mismatch"}});
    EXPECT_TRUE(s->damage_found().empty());
    EXPECT_TRUE(store_testing::add_vertex(*s, "b"));
    s->record_damage_found("verify", {{"wal/x.wal", 64, "checksum mismatch"}, {"attic", std::nullopt, "gone"}});
    s->record_damage_found("backup", {{"marks", std::nullopt, "bad"}});
    const auto found = s->damage_found();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].found_by, "verify");
    EXPECT_EQ(found[0].problems.size(), 1u);
    EXPECT_GT(found[0].at, 0);
    EXPECT_EQ(s->frozen_by_damage(), !keep_committing);
    std::string why;
    EXPECT_EQ(store_testing::add_vertex(*s, "c", &why), keep_committing) << why;
    if (!keep_committing) {
      // The first damage that froze the store stays its reason.
      EXPECT_NE(why.find("is read-only: verify found damage on disk (1 problem(s))"), std::string::npos) << why;
    }
    ASSERT_TRUE(s->close().has_value());
    auto again = *Store::open(DirPath{d, ""}, options);
    EXPECT_FALSE(again->frozen_by_damage());
    EXPECT_TRUE(store_testing::add_vertex(*again, "d"));
  }
}

TEST(StoreDamageTest, AnOpenNotesAManifestWithOneDamagedFixedCopy) {
  auto d = SimulatedStoreDir::make();
  { auto s = *Store::create(DirPath{d, ""}, {}); }
  const auto manifest = "snapshots/00000000000000000000/manifest";
  std::string bytes = *d->peek(manifest);
  {
    auto s = *Store::open(DirPath{d, ""}, {});
    EXPECT_TRUE(s->open_report().notes.empty());
  }
  bytes[100] ^= 0x20;
  d->poke(manifest, bytes);
  auto s = Store::open(DirPath{d, ""}, {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->open_report().notes,
            std::vector<std::string>{"snapshot 0: one copy of the manifest's fixed part is damaged (the other one "
                                     "was used); run store.verify() and plan a repair"});
  EXPECT_TRUE(store_testing::add_vertex(**s, "x"));
}

// A store opened in maintenance mode reports, item by item, what a repair
// keeps and loses, and holds the state a repair would build: a segment
// whose framing alone is damaged costs nothing, a damaged chunk of the
// newest snapshot comes from the older one and the WAL, a damaged WAL
// record loses exactly its commit (the records after it are read again),
// and the marks index has the WAL's mark records as its donor.
TEST(StoreDamageTest, TheMaintenanceReportPlansADonorForEachDamagedItem) {
  const std::string newest = "snapshots/00000000000000000006/v-000000.seg";
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<SimulatedStoreDir>&)> harm;
    std::vector<std::string> lines;  // items and the first line, each whole
    std::uint64_t vertices;
  } cases[] = {
      {"a segment header",
       [&](const std::shared_ptr<SimulatedStoreDir>& d) {
         std::string bytes = *d->peek(newest);
         bytes[60] ^= 0x10;
         d->poke(newest, bytes);
       },
       {"1 damaged item(s); readable state: snapshot 6 + WAL at commit 6; a repair loses nothing",
        "  DAMAGE " + newest + ": the segment's header, footer or length is damaged; every chunk is intact; vertex "
                               "ids a0..=b2; donor: intact data (only the framing is damaged)"},
       6},
      {"a chunk",
       [&](const std::shared_ptr<SimulatedStoreDir>& d) {
         const auto m = parse_snapshot_manifest(*d->peek("snapshots/00000000000000000006/manifest"), "manifest");
         ASSERT_TRUE(m.has_value());
         std::string bytes = *d->peek(newest);
         bytes[m->chunks.front().offset + 20] ^= 0x10;
         d->poke(newest, bytes);
       },
       {"1 damaged item(s); readable state: snapshot 6 + WAL at commit 6; a repair loses nothing",
        ": chunk checksum mismatch; vertex ids a0..=b2; donor: snapshot 3 plus the WAL up to commit 6"},
       6},
      {"a WAL record after the older snapshot, and the marks",
       [](const std::shared_ptr<SimulatedStoreDir>& d) {
         const std::string wal = list_wal_segments(DirPath{d, ""})->back().path.rel;
         std::string bytes = *d->peek(wal);
         bytes[bytes.size() / 2] ^= 0x10;  // the middle record: not a torn tail
         d->poke(wal, bytes);
         std::string marks = *d->peek("marks");
         marks[marks.size() - 1] ^= 0x10;
         d->poke("marks", marks);
       },
       {"2 damaged item(s); readable state: snapshot 3 + WAL at commit 6; a repair LOSES data (see the items "
        "without a donor)",
        "; commit 4; no donor: LOST", "  DAMAGE marks: an entry is damaged or cut short; donor: the mark records of the WAL"},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    StoreOptions options;
    options.checkpoint_threshold = 0;
    options.wal_grow_bytes = 0;
    const bool wal = std::string_view(c.what).starts_with("a WAL");
    {
      auto s = *Store::create(root, options);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_testing::add_vertex(*s, "a" + std::to_string(i)));
      ASSERT_TRUE(s->checkpoint("").has_value());
      ASSERT_TRUE(s->mark("three").has_value());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_testing::add_vertex(*s, "b" + std::to_string(i)));
      if (!wal) {
        ASSERT_TRUE(s->checkpoint("").has_value());
      }
      ASSERT_TRUE(s->close().has_value());
    }
    c.harm(d);
    auto s = Store::open(root, options);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->maintenance().has_value());
    const std::string text = damage_report_text(*(*s)->maintenance());
    EXPECT_TRUE(text.starts_with(c.lines.front() + "\n")) << text;
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(store_testing::vertex_count(**s), c.vertices);
  }
}

}  // namespace
}  // namespace knotwarden::persist
