// Damage an open store meets: the damage policy's freeze and the commit
// hook that enforces it, and the notes an open makes about a manifest with
// one damaged copy of its fixed part.
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/memory_store_dir.hpp"
#include "knotwarden/persist/store/maintenance_report.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {
namespace {

TEST(StoreDamageTest, ThePolicyDecidesWhetherFoundDamageFreezesTheStore) {
  for (const bool keep_committing : {false, true}) {
    auto d = MemoryStoreDir::make();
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
  auto d = MemoryStoreDir::make();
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
                                     "was used); run `knotwarden store verify` and plan a repair"});
  EXPECT_TRUE(store_testing::add_vertex(**s, "x"));
}

// A store opened in maintenance mode plans, item by item, what a repair
// keeps and loses: a damaged newest snapshot is rebuilt from the older
// snapshot and the WAL after it; a damaged record after the newest
// snapshot loses the commits from the last readable one on.
TEST(StoreDamageTest, TheMaintenanceReportPlansADonorForEachDamagedItem) {
  struct Case {
    const char* what;
    bool harm_snapshot;  // else the last WAL segment
    std::string line;    // a part of the item's line
    std::string verdict;
  } cases[] = {
      {"the newest snapshot", true, "; donor: snapshot 3 plus the WAL up to commit 6", "a repair loses nothing"},
      {"a WAL record after it", false, "; commits from ", "a repair LOSES data (see the items without a donor)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = MemoryStoreDir::make();
    const DirPath root{d, ""};
    StoreOptions options;
    options.checkpoint_threshold = 0;
    options.wal_grow_bytes = 0;
    {
      auto s = *Store::create(root, options);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_testing::add_vertex(*s, "a" + std::to_string(i)));
      ASSERT_TRUE(s->checkpoint("").has_value());
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_testing::add_vertex(*s, "b" + std::to_string(i)));
      if (c.harm_snapshot) {
        ASSERT_TRUE(s->checkpoint("").has_value());
      }
      ASSERT_TRUE(s->close().has_value());
    }
    std::string name;
    if (c.harm_snapshot) {
      name = "snapshots/00000000000000000006/v-000000.seg";
    } else {
      name = list_wal_segments(root)->back().path.rel;
    }
    std::string bytes = *d->peek(name);
    ASSERT_GT(bytes.size(), 100u) << name;
    bytes[bytes.size() / 2] ^= 0x10;  // the WAL's middle record: not a torn tail
    d->poke(name, bytes);
    auto s = Store::open(root, options);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->maintenance().has_value());
    const std::string text = damage_report_text(*(*s)->maintenance());
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find(c.verdict), std::string::npos) << text;
    // A snapshot is one item, named by its directory.
    const std::string shown = c.harm_snapshot ? "snapshots/00000000000000000006" : name;
    EXPECT_NE(text.find("DAMAGE " + shown + ": "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace knotwarden::persist
