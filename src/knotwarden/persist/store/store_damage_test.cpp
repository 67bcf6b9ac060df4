// Damage an open store meets: the damage policy's freeze and the commit
// hook that enforces it, and the notes an open makes about a manifest with
// one damaged copy of its fixed part.
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/memory_store_dir.hpp"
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

}  // namespace
}  // namespace knotwarden::persist
