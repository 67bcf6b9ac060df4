// Repair into a new directory, over a table of damaged fixtures: the new
// store opens and verifies, holds every commit the damage left readable in
// order, its report says what was lost, and the damaged store's files are
// byte-identical before and after.
#include "knotwarden/persist/store/repair.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/memory_store_dir.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify.hpp"

namespace knotwarden::persist {
namespace {

using store_testing::add_vertex;
using store_testing::vertex_count;

StoreOptions repair_test_options() {
  StoreOptions o;
  o.wal_segment_limit = 400;
  o.checkpoint_threshold = 0;
  return o;
}

// Commits 1..30, checkpoints at 10 and 20, a mark at 5, closed cleanly.
std::shared_ptr<MemoryStoreDir> damaged_fixture_base() {
  auto d = MemoryStoreDir::make();
  auto s = Store::create(DirPath{d, ""}, repair_test_options());
  EXPECT_TRUE(s.has_value());
  for (int i = 1; i <= 30; ++i) {
    EXPECT_TRUE(add_vertex(**s, "v" + std::to_string(i)));
    if (i == 5) {
      EXPECT_TRUE((*s)->mark("five").has_value());
    }
    if (i == 10 || i == 20) {
      EXPECT_TRUE((*s)->checkpoint("").has_value());
    }
  }
  EXPECT_TRUE((*s)->close().has_value());
  return d;
}

std::map<std::string, std::string> all_files(const std::shared_ptr<MemoryStoreDir>& d) {
  std::map<std::string, std::string> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const auto entries = d->list(dir);
    if (!entries) continue;
    for (const DirListEntry& e : *entries) {
      const std::string name = dir.empty() ? e.name : dir + "/" + e.name;
      if (e.is_dir) {
        pending.push_back(name);
      } else {
        out[name] = d->peek(name).value_or("");
      }
    }
  }
  return out;
}

std::string first_file(const std::shared_ptr<MemoryStoreDir>& d, const std::string& dir, const std::string& prefix) {
  const auto entries = d->list(dir);
  if (!entries) return "";
  std::vector<std::string> names;
  for (const DirListEntry& e : *entries) {
    if (e.name.starts_with(prefix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : dir + "/" + names.front();
}

void flip(const std::shared_ptr<MemoryStoreDir>& d, const std::string& name, double where) {
  std::string bytes = d->peek(name).value_or("");
  ASSERT_FALSE(bytes.empty()) << name;
  const auto at = static_cast<std::size_t>(static_cast<double>(bytes.size() - 1) * where);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  d->poke(name, bytes);
}

// The WAL segment holding `commit`'s record, by name.
std::string segment_holding(const std::shared_ptr<MemoryStoreDir>& d, std::uint64_t commit) {
  auto segs = list_wal_segments(DirPath{d, ""});
  std::string out;
  for (const WalSegment& s : segs.value()) {
    if (s.first_commit <= commit) out = s.path.rel;
  }
  return out;
}

TEST(RepairTest, DamagedFixturesRepairIntoANewStore) {
  const std::string newest = "snapshots/" + commit_name(20);
  const std::string donor = " from snapshot 10 plus the WAL";
  const struct {
    const char* name;
    std::function<void(const std::shared_ptr<MemoryStoreDir>&)> damage;
    std::uint64_t commit;  // what the repaired store reaches
    bool lossless;
    std::string repaired;  // the repaired line the report holds ("" for none)
  } cases[] = {
      {"intact", [](auto&) {}, 30, true, ""},
      {"a vertex chunk of the newest snapshot", [&](auto& d) { flip(d, first_file(d, newest, "v-"), 0.5); }, 30, true,
       "  repaired  vertex ids v1..=v9 of snapshot 20 (20 elements)" + donor + "\n"},
      {"a segment footer", [&](auto& d) { flip(d, first_file(d, newest, "v-"), 0.999); }, 30, true,
       "  repaired  v-000000.seg of snapshot 20 (its framing; the chunks are intact)" + donor + "\n"},
      {"one manifest copy", [&](auto& d) { flip(d, newest + "/manifest", 0.01); }, 30, true,
       "  repaired  the manifest of snapshot 20 from its other copy\n"},
      {"both manifest copies", [&](auto& d) {
         flip(d, newest + "/manifest", 0.01);
         flip(d, newest + "/manifest", 0.999);
       }, 30, true, "  repaired  snapshot 20" + donor + "\n"},
      {"the schema", [&](auto& d) { flip(d, newest + "/schema.json", 0.5); }, 30, true,
       "  repaired  the schema of snapshot 20" + donor + "\n"},
      {"a missing segment file", [&](auto& d) { ASSERT_TRUE(d->remove_file(first_file(d, newest, "v-")).has_value()); },
       30, true, "  repaired  vertex ids v1..=v9 of snapshot 20 (20 elements)" + donor + "\n"},
      {"a WAL record payload", [](auto& d) { flip(d, segment_holding(d, 25), 0.9); }, 0, false, ""},
      {"a WAL record header", [](auto& d) { flip(d, segment_holding(d, 25), 0.3); }, 0, false, ""},
      {"one root copy", [](auto& d) { flip(d, "GRAPH", 0.5); }, 30, true,
       "  repaired  the root file from its other copy\n"},
      // The identity is rebuilt (and said to be approximate), but every
      // commit the WAL holds is there.
      {"both root copies", [](auto& d) {
         flip(d, "GRAPH", 0.5);
         flip(d, "GRAPH.copy", 0.5);
       }, 30, true, ""},
      {"a truncated last WAL segment", [](auto& d) {
         const std::string last = list_wal_segments(DirPath{d, ""}).value().back().path.rel;
         const auto len = d->len(last).value();
         ASSERT_TRUE(d->truncate(last, len - 3).has_value());
       }, 29, false, ""},
      {"a missing WAL segment", [](auto& d) { ASSERT_TRUE(d->remove_file(segment_holding(d, 25)).has_value()); }, 0,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = damaged_fixture_base();
    c.damage(d);
    const auto before = all_files(d);
    auto dest = MemoryStoreDir::make("/mem/repaired");
    auto r = repair_store_to(DirPath{d, ""}, DirPath{dest, ""}, repair_test_options());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    SCOPED_TRACE(r->report);
    EXPECT_EQ(all_files(d), before) << "the damaged store changed";
    if (c.commit != 0) {
      EXPECT_EQ(r->commit_seq, c.commit);
    } else {
      // Damage in the WAL after the newest snapshot: every commit before
      // the damaged record, none after it.
      EXPECT_GE(r->commit_seq, 20u);
      EXPECT_LT(r->commit_seq, 30u);
    }
    EXPECT_EQ(r->lossless, c.lossless);
    EXPECT_EQ(r->damage.empty(), std::string_view(c.name) == "intact");
    const std::string head = "Repaired store /mem/repaired at commit " + std::to_string(r->commit_seq) + " (graph ";
    EXPECT_TRUE(r->report.starts_with(head));
    EXPECT_NE(r->report.find(c.lossless ? "): nothing lost\n" : "): DATA LOST OR DIVERGED, see below\n"),
              std::string::npos);
    if (c.repaired.empty()) {
      EXPECT_EQ(r->report.find("  repaired  "), std::string::npos);
    } else {
      EXPECT_NE(r->report.find(c.repaired), std::string::npos) << c.repaired;
    }
    // The lost line names exactly the commits after the repaired one that
    // the damaged store's files (or its clean close) name.
    if (r->commit_seq < 30) {
      ASSERT_TRUE(r->lost_commits.has_value());
      EXPECT_EQ(r->lost_commits->first, r->commit_seq + 1);
      EXPECT_EQ(r->lost_commits->second, 30u);
      const std::string lost = r->commit_seq == 29 ? "  lost      commit 30\n"
                                                   : "  lost      commits " + std::to_string(r->commit_seq + 1) + "..=30\n";
      EXPECT_NE(r->report.find(lost), std::string::npos) << lost;
    } else {
      EXPECT_TRUE(r->lost_commit_ranges.empty());
      EXPECT_EQ(r->report.find("  lost "), std::string::npos);
    }
    EXPECT_NE(r->report.find("  mark not carried: five @ commit 5\n"), std::string::npos);
    EXPECT_EQ(r->lineage_approximate_before.has_value(), std::string_view(c.name) == "both root copies");
    auto s = Store::open(DirPath{dest, ""}, repair_test_options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(vertex_count(**s), r->commit_seq);
    auto v = (*s)->verify();
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->ok()) << problem_text(v->problems.front());
    EXPECT_NE((*s)->store_id(), 0u);
    EXPECT_TRUE(add_vertex(**s, "after"));
  }
}

// Damage in the WAL's last record with nothing that names a commit after
// it (both root copies damaged, so no clean close is known): how much it
// hid is unknown, and the report says so rather than claiming nothing was
// lost.
TEST(RepairTest, DamageAtTheEndOfTheWalLosesAnUnknownCount) {
  auto d = damaged_fixture_base();
  flip(d, "GRAPH", 0.5);
  flip(d, "GRAPH.copy", 0.5);
  // One changed byte of the last record is damage, not a torn tail.
  const std::string last = list_wal_segments(DirPath{d, ""}).value().back().path.rel;
  flip(d, last, 1.0);
  auto dest = MemoryStoreDir::make("/mem/repaired");
  auto r = repair_store_to(DirPath{d, ""}, DirPath{dest, ""}, repair_test_options());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->commit_seq, 29u) << r->report;
  EXPECT_FALSE(r->lossless) << r->report;
  ASSERT_EQ(r->lost_commit_ranges.size(), 1u) << r->report;
  EXPECT_FALSE(r->lost_commit_ranges.front().last.has_value());
  EXPECT_NE(r->report.find("  lost      commits from 30 on (unknown count)\n"), std::string::npos) << r->report;
}

TEST(RepairTest, ARepairIntoANonEmptyDirectoryIsRefused) {
  auto d = damaged_fixture_base();
  auto dest = MemoryStoreDir::make("/mem/repaired");
  ASSERT_TRUE(dest->create_dir_all("").has_value());
  ASSERT_TRUE(dest->write_atomic("x", "y").has_value());
  auto r = repair_store_to(DirPath{d, ""}, DirPath{dest, ""}, repair_test_options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(dest->peek("x"), std::optional<std::string>("y"));
}

}  // namespace
}  // namespace knotwarden::persist
