// Repair into a new directory, over a table of damaged fixtures: the new
// store opens and verifies, holds every commit the damage left readable in
// order, its report says what was lost, and the damaged store's files are
// byte-identical before and after.
#include "knotwarden/persist/store/repair/repair.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using store_testing::add_vertex;
using store_testing::vertex_count;

StoreOptions repair_test_options() {
  StoreOptions o;
  o.wal_segment_limit = 400;
  o.wal_grow_bytes = store_testing::kSmallSegmentGrowBytes;
  o.checkpoint_threshold = 0;
  return o;
}

// Commits 1..30, checkpoints at 10 and 20, a mark at 5, closed cleanly.
std::shared_ptr<SimulatedStoreDir> damaged_fixture_base() {
  auto d = SimulatedStoreDir::make();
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

std::map<std::string, std::string> all_files(const std::shared_ptr<SimulatedStoreDir>& d) {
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

std::string first_file(const std::shared_ptr<SimulatedStoreDir>& d, const std::string& dir, const std::string& prefix) {
  const auto entries = d->list(dir);
  if (!entries) return "";
  std::vector<std::string> names;
  for (const DirListEntry& e : *entries) {
    if (e.name.starts_with(prefix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? "" : dir + "/" + names.front();
}

void flip(const std::shared_ptr<SimulatedStoreDir>& d, const std::string& name, double where) {
  std::string bytes = d->peek(name).value_or("");
  ASSERT_FALSE(bytes.empty()) << name;
  const auto at = static_cast<std::size_t>(static_cast<double>(bytes.size() - 1) * where);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  d->poke(name, bytes);
}

// The WAL segment holding `commit`'s record, by name.
std::string segment_holding(const std::shared_ptr<SimulatedStoreDir>& d, std::uint64_t commit) {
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
    std::function<void(const std::shared_ptr<SimulatedStoreDir>&)> damage;
    std::uint64_t commit;  // what the repaired store reaches
    bool lossless;
    std::string repaired;  // the repaired line the report holds ("" for none)
  } cases[] = {
      {"intact", [](auto&) {}, 30, true, ""},
      {"a vertex chunk of the newest snapshot", [&](auto& d) { flip(d, first_file(d, newest, "v-"), 0.5); }, 30, true,
       "  repaired  vertex ids v1..=v9 of snapshot 20 (20 elements)" + donor + "\n"},
      {"a segment footer", [&](auto& d) { flip(d, first_file(d, newest, "v-"), 0.999); }, 30, true,
       "  repaired  v-000000.seg of snapshot 20 (its framing; the chunks are intact)\n"},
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
      {"a WAL record payload", [](auto& d) { flip(d, segment_holding(d, 25), 0.9); }, 30, false, ""},
      {"a WAL record header", [](auto& d) { flip(d, segment_holding(d, 25), 0.3); }, 30, false, ""},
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
      {"a missing WAL segment", [](auto& d) { ASSERT_TRUE(d->remove_file(segment_holding(d, 25)).has_value()); }, 30,
       false, ""},
      // The marks are only an index: the WAL's mark records still name
      // "five", so it is still reported as not carried.
      {"the marks file", [](auto& d) { flip(d, "marks", 0.5); }, 30, true,
       "  repaired  the marks from the WAL's mark records\n"},
      {"a missing marks file", [](auto& d) { ASSERT_TRUE(d->remove_file("marks").has_value()); }, 30, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = damaged_fixture_base();
    c.damage(d);
    const auto before = all_files(d);
    auto dest = SimulatedStoreDir::make("/mem/repaired");
    auto r = repair_store_to(DirPath{d, ""}, DirPath{dest, ""}, repair_test_options());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    SCOPED_TRACE(r->report);
    EXPECT_EQ(all_files(d), before) << "the damaged store changed";
    EXPECT_EQ(r->commit_seq, c.commit);
    EXPECT_EQ(r->lossless, c.lossless);
    // A missing marks index is rebuilt by every open; it is no damage.
    EXPECT_EQ(r->damage.empty(), std::string_view(c.name) == "intact" || std::string_view(c.name) == "a missing marks file");
    const std::string head = "Repaired store /mem/repaired at commit " + std::to_string(r->commit_seq) + " (graph ";
    EXPECT_TRUE(r->report.starts_with(head));
    EXPECT_NE(r->report.find(c.lossless ? "): nothing lost\n" : "): DATA LOST OR DIVERGED, see below\n"),
              std::string::npos);
    if (c.repaired.empty()) {
      EXPECT_EQ(r->report.find("  repaired  "), std::string::npos);
    } else {
      EXPECT_NE(r->report.find(c.repaired), std::string::npos) << c.repaired;
    }
    EXPECT_TRUE(r->lost_id_ranges.empty());
    EXPECT_TRUE(r->lost_elements.empty());
    EXPECT_TRUE(r->diverged.empty());
    // Every commit adds its own vertex: the lost lines name exactly the
    // commits whose vertex the repaired store lacks.
    std::set<std::uint64_t> lost;
    for (const LostCommits& l : r->lost_commit_ranges) {
      ASSERT_TRUE(l.last.has_value());
      for (std::uint64_t n = l.first; n <= *l.last; ++n) lost.insert(n);
      const std::string line = *l.last == l.first ? "  lost      commit " + std::to_string(l.first) + "\n"
                                                  : "  lost      commits " + std::to_string(l.first) + "..=" +
                                                        std::to_string(*l.last) + "\n";
      EXPECT_NE(r->report.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(lost.empty(), c.lossless);
    EXPECT_NE(r->report.find("  mark not carried: five @ commit 5\n"), std::string::npos);
    EXPECT_EQ(r->lineage_approximate_before.has_value(), std::string_view(c.name) == "both root copies");
    auto s = Store::open(DirPath{dest, ""}, repair_test_options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    {
      graph::ReadGuard g(*(*s)->graph());
      for (std::uint64_t n = 1; n <= 30; ++n) {
        EXPECT_EQ(g->vertex_by_id("v" + std::to_string(n)).has_value(), !lost.contains(n)) << n;
      }
    }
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
  auto dest = SimulatedStoreDir::make("/mem/repaired");
  auto r = repair_store_to(DirPath{d, ""}, DirPath{dest, ""}, repair_test_options());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->commit_seq, 29u) << r->report;
  EXPECT_FALSE(r->lossless) << r->report;
  ASSERT_EQ(r->lost_commit_ranges.size(), 1u) << r->report;
  EXPECT_FALSE(r->lost_commit_ranges.front().last.has_value());
  EXPECT_NE(r->report.find("  lost      commits from 30 on (unknown count)\n"), std::string::npos) << r->report;
}

// One unit of the fixture's changes, committed.
void commit_unit(Store& s, const std::function<void(graph::TraversalGraph&)>& change) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  change(g.graph());
  ASSERT_TRUE(g->commit_unit(start).has_value());
}

std::string two_digits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// Twenty vertices a00..a19 in a chain of edges (e00: a00 -> a01, ...) at
// commit 1, a property at commit 2, a snapshot there in small chunks; then,
// after it, changes to the vertex `touched` (commits 3 and 4), a new vertex
// b (5) and an edge from b to `touched` (6).
struct ChunkFixture {
  std::shared_ptr<SimulatedStoreDir> dir;
  ChunkIndexEntry damaged;  // a vertex chunk in the middle, its body flipped
  std::string segment;      // its file
};

ChunkFixture chunk_fixture() {
  ChunkFixture f;
  f.dir = SimulatedStoreDir::make();
  StoreOptions o = repair_test_options();
  o.chunk_size = 96;
  auto s = Store::create(DirPath{f.dir, ""}, o);
  EXPECT_TRUE(s.has_value());
  commit_unit(**s, [](graph::TraversalGraph& g) {
    std::vector<graph::ElementRef> v;
    for (int i = 0; i < 20; ++i) {
      value::PropertyMap p;
      p.insert("n", value::Value::integer(i));
      v.push_back(*g.add_vertex(value::ShortString("a" + two_digits(i)), {}, std::move(p)));
    }
    for (int i = 0; i + 1 < 20; ++i) {
      (void)*g.add_edge(value::ShortString("e" + two_digits(i)), value::ShortString("next"), v[i], v[i + 1], {});
    }
  });
  commit_unit(**s, [](graph::TraversalGraph& g) {
    (void)g.set_vertex_property(*g.vertex_by_id("a03"), value::ShortString("seen"), value::Value::boolean(true));
  });
  EXPECT_TRUE((*s)->checkpoint("").has_value());
  const std::string snap = "snapshots/" + commit_name(2);
  const auto m = parse_snapshot_manifest(*f.dir->peek(snap + "/manifest"), "manifest");
  EXPECT_TRUE(m.has_value());
  std::vector<ChunkIndexEntry> vertex_chunks;
  for (const ChunkIndexEntry& c : m->chunks) {
    if (m->segments[c.segment].kind == kVertexSegmentKind) {
      vertex_chunks.push_back(c);
      f.segment = snap + "/" + m->segments[c.segment].path;
    }
  }
  EXPECT_GE(vertex_chunks.size(), 3u);
  f.damaged = vertex_chunks[1];
  const std::string touched = f.damaged.first;
  for (int k = 0; k < 2; ++k) {
    commit_unit(**s, [&](graph::TraversalGraph& g) {
      (void)g.set_vertex_property(*g.vertex_by_id(touched), value::ShortString("k"), value::Value::integer(k));
    });
  }
  commit_unit(**s, [](graph::TraversalGraph& g) { (void)*g.add_vertex(value::ShortString("b"), {}, {}); });
  commit_unit(**s, [&](graph::TraversalGraph& g) {
    (void)*g.add_edge(value::ShortString("eb"), value::ShortString("next"), *g.vertex_by_id("b"),
                      *g.vertex_by_id(touched), {});
  });
  EXPECT_TRUE((*s)->close().has_value());
  std::string bytes = *f.dir->peek(f.segment);
  bytes[f.damaged.offset + kChunkHeaderBytes] ^= 0x20;
  f.dir->poke(f.segment, bytes);
  return f;
}

// A damaged chunk of the base: from the older snapshot plus the WAL when
// they hold it, else its id range is lost, every edge with an end in it is
// lost, and the later changes to its elements diverge (each element once);
// the rest of the base and of the WAL is kept either way.
TEST(RepairTest, ADamagedChunkWithoutDonorLosesItsRangeAndWhatHangsOnIt) {
  const struct {
    const char* name;
    bool drop_old_wal;       // the WAL before the base pruned away
    bool drop_old_snapshot;  // and the empty first snapshot too
    std::string reason;      // what the chunk's item adds ("" for a donor)
  } cases[] = {
      {"donor", false, false, ""},
      {"no WAL before the base", true, false, "; the WAL between snapshot 0 and snapshot 2 is incomplete"},
      {"no older snapshot", true, true, "; no older snapshot holds the range intact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkFixture f = chunk_fixture();
    if (c.drop_old_wal) {
      // Every segment whose commits all lie at or before the base.
      const auto segs = list_wal_segments(DirPath{f.dir, ""}).value();
      for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
        if (segs[i + 1].first_commit <= 3) {
          ASSERT_TRUE(f.dir->remove_file(segs[i].path.rel).has_value());
        }
      }
    }
    if (c.drop_old_snapshot) {
      ASSERT_TRUE(f.dir->remove_all("snapshots/" + commit_name(0)).has_value());
    }
    const auto before = all_files(f.dir);
    auto dest = SimulatedStoreDir::make("/mem/repaired");
    auto r = repair_store_to(DirPath{f.dir, ""}, DirPath{dest, ""}, repair_test_options());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    SCOPED_TRACE(r->report);
    EXPECT_EQ(all_files(f.dir), before);
    EXPECT_EQ(r->commit_seq, 6u);
    EXPECT_TRUE(r->lost_commit_ranges.empty());
    const std::string range = "vertex ids " + f.damaged.first + "..=" + f.damaged.last;
    const auto inside = [&](const std::string& id) { return id >= f.damaged.first && id <= f.damaged.last; };
    const bool donor = c.reason.empty();
    EXPECT_EQ(r->lossless, donor);
    // The chunk's item: its reason, and what the repair made of it.
    const auto item = std::find_if(r->damage.begin(), r->damage.end(),
                                   [&](const VerifyProblem& p) { return p.path == f.segment; });
    ASSERT_NE(item, r->damage.end());
    EXPECT_EQ(item->reason, f.segment + " at byte " + std::to_string(f.damaged.offset) + ": chunk checksum mismatch" +
                                c.reason + "; " + range +
                                (donor ? "; donor: snapshot 0 plus the WAL up to commit 2" : "; no donor: LOST"));
    std::set<std::string> kept;
    auto s = Store::open(DirPath{dest, ""}, repair_test_options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    {
      graph::ReadGuard g(*(*s)->graph());
      for (int i = 0; i < 20; ++i) {
        const std::string id = "a" + two_digits(i);
        const auto v = g->vertex_by_id(id);
        EXPECT_EQ(v.has_value(), donor || !inside(id)) << id;
        if (v) {
          EXPECT_NE(g->vertex(*v)->properties.find("n"), nullptr) << id;
        }
      }
      EXPECT_TRUE(g->vertex_by_id("b").has_value());
      EXPECT_EQ(g->edge_by_id("eb").has_value(), donor);
    }
    auto v = (*s)->verify();
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->ok());
    if (donor) {
      EXPECT_TRUE(r->lost_id_ranges.empty() && r->lost_elements.empty() && r->diverged.empty());
      std::uint64_t n = 0;
      for (int i = 0; i < 20; ++i) n += inside("a" + two_digits(i)) ? 1 : 0;
      EXPECT_NE(r->report.find("  repaired  " + range + " of snapshot 2 (" + std::to_string(n) +
                               " elements) from snapshot 0 plus the WAL\n"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(r->lost_id_ranges, std::vector<std::string>{range});
    std::vector<std::pair<std::string, bool>> lost_edges;
    std::string lines = "  lost      " + range + "\n";
    for (int i = 0; i + 1 < 20; ++i) {
      if (inside("a" + two_digits(i)) || inside("a" + two_digits(i + 1))) {
        lost_edges.emplace_back("e" + two_digits(i), true);
        lines += "  lost      edge e" + two_digits(i) + "\n";
      }
    }
    EXPECT_EQ(r->lost_elements, lost_edges);
    ASSERT_EQ(r->diverged.size(), 2u);
    EXPECT_EQ(r->diverged[0].id, f.damaged.first);
    EXPECT_FALSE(r->diverged[0].edge);
    EXPECT_EQ(r->diverged[0].commit, 3u);
    EXPECT_EQ(r->diverged[1].id, "eb");
    EXPECT_TRUE(r->diverged[1].edge);
    EXPECT_EQ(r->diverged[1].commit, 6u);
    lines += "  diverged  vertex " + f.damaged.first + " at commit 3: " + r->diverged[0].reason + "\n" +
             "  diverged  edge eb at commit 6: " + r->diverged[1].reason + "\n";
    EXPECT_NE(r->report.find("): DATA LOST OR DIVERGED, see below\n" + lines), std::string::npos) << lines;
    EXPECT_EQ(r->diverged[0].reason, "the vertex is missing");
  }
}

std::shared_ptr<SimulatedStoreDir> copy_of(const std::shared_ptr<SimulatedStoreDir>& d) {
  auto out = SimulatedStoreDir::make();
  EXPECT_TRUE(out->create_dir_all("").has_value());
  for (const auto& [name, bytes] : all_files(d)) {
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(out->create_dir_all(name.substr(0, slash)).has_value());
    }
    out->poke(name, bytes);
  }
  return out;
}

// Every field of an outcome, the new store's random graph id left out of
// the report.
std::string outcome_text(const RepairOutcome& o) {
  std::string out = "commit " + std::to_string(o.commit_seq) + (o.lossless ? " lossless" : " lossy") + "\n";
  for (const Mark& m : o.marks_not_carried) out += "mark " + m.name + "@" + std::to_string(m.commit_seq) + "\n";
  if (o.lineage_approximate_before) out += "approximate before " + std::to_string(*o.lineage_approximate_before) + "\n";
  for (const VerifyProblem& p : o.damage) out += "damage " + problem_text(p) + "\n";
  if (o.from_snapshot) out += "from " + std::to_string(*o.from_snapshot) + "\n";
  for (const std::string& r : o.repaired) out += "repaired " + r + "\n";
  for (const LostCommits& l : o.lost_commit_ranges) {
    out += "lost " + std::to_string(l.first) + ".." + (l.last ? std::to_string(*l.last) : "") + "\n";
  }
  for (const std::string& r : o.lost_id_ranges) out += "lost " + r + "\n";
  for (const auto& [id, edge] : o.lost_elements) out += std::string("lost ") + (edge ? "edge " : "vertex ") + id + "\n";
  for (const RepairOutcome::Diverged& d : o.diverged) {
    out += "diverged " + d.id + (d.edge ? " edge " : " vertex ") + std::to_string(d.commit) + " " + d.reason + "\n";
  }
  for (const std::string& n : o.notes) out += "note " + n + "\n";
  std::string report = o.report;
  const auto at = report.find("(graph ");
  const auto end = report.find(')', at);
  if (at != std::string::npos && end != std::string::npos) report.replace(at, end - at, "(graph <id>");
  return out + report;
}

// A store's graph in a form two graphs share exactly when their elements,
// schema, catalog, commit and auto-id sequences agree. The last commit's
// time is left out: a replayed commit takes the time it was replayed at.
std::string canonical_graph(const std::shared_ptr<SimulatedStoreDir>& d) {
  struct Sink final : SnapshotSink {
    std::string bytes;
    PersistResult<void> write(std::string_view b) override {
      bytes.append(b);
      return {};
    }
  } sink;
  auto s = Store::open(DirPath{d, ""}, repair_test_options());
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (!s) return "";
  graph::WriteGuard g(*(*s)->graph());
  g->set_last_commit(g->last_commit_seq(), 0);
  SnapshotOptions o;
  o.created_at = 1;
  o.identity = SnapshotOptions::Identity{1, g->vertex_sequence(), g->edge_sequence()};
  EXPECT_TRUE(write_packed_snapshot(g.graph(), sink, o).has_value());
  return std::move(sink.bytes);
}

// A store opened in maintenance mode already serves the repaired state:
// its repair writes that state, and the outcome, the report and the new
// store's graph are those of a repair that scans the files afresh, without
// reading them again. Auto-ids that refused commits drew from the served
// state in the meantime are not carried into the new store; a second repair
// gives the same again, and so does one after the close (which lets go of
// the LOCK and reads the files anew).
TEST(RepairTest, ARepairOfAStoreInMaintenanceModeWritesTheStateItServes) {
  const std::string newest = "snapshots/" + commit_name(20);
  const struct {
    const char* name;
    std::function<std::shared_ptr<SimulatedStoreDir>()> make;
  } cases[] = {
      {"a vertex chunk of the newest snapshot and the marks file", [&] {
         auto d = damaged_fixture_base();
         flip(d, first_file(d, newest, "v-"), 0.5);
         flip(d, "marks", 0.5);
         return d;
       }},
      {"both manifest copies", [&] {
         auto d = damaged_fixture_base();
         flip(d, newest + "/manifest", 0.01);
         flip(d, newest + "/manifest", 0.999);
         return d;
       }},
      {"a WAL record payload", [] {
         auto d = damaged_fixture_base();
         flip(d, segment_holding(d, 25), 0.9);
         return d;
       }},
      {"a missing WAL segment", [] {
         auto d = damaged_fixture_base();
         EXPECT_TRUE(d->remove_file(segment_holding(d, 25)).has_value());
         return d;
       }},
      {"both root copies", [] {
         auto d = damaged_fixture_base();
         flip(d, "GRAPH", 0.5);
         flip(d, "GRAPH.copy", 0.5);
         return d;
       }},
      // Lost ranges, lost edges and diverged elements.
      {"a chunk without donor", [] {
         ChunkFixture f = chunk_fixture();
         const auto segs = list_wal_segments(DirPath{f.dir, ""}).value();
         for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
           if (segs[i + 1].first_commit <= 3) {
             EXPECT_TRUE(f.dir->remove_file(segs[i].path.rel).has_value());
           }
         }
         EXPECT_TRUE(f.dir->remove_all("snapshots/" + commit_name(0)).has_value());
         return f.dir;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = c.make();
    const auto before = all_files(d);
    auto fresh_dest = SimulatedStoreDir::make("/mem/repaired");
    auto fresh = repair_store_to(DirPath{copy_of(d), ""}, DirPath{fresh_dest, ""}, repair_test_options());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    const std::string expected = outcome_text(*fresh);
    const std::string expected_graph = canonical_graph(fresh_dest);
    SCOPED_TRACE(fresh->report);

    auto s = Store::open(DirPath{d, ""}, repair_test_options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->maintenance().has_value());
    EXPECT_EQ((*s)->maintenance()->commit, fresh->commit_seq);
    std::uint64_t vertex_sequence = 0;
    {
      graph::WriteGuard g(*(*s)->graph());
      vertex_sequence = g->vertex_sequence();
      const std::uint64_t start = g->begin_unit();
      const auto a = g->add_vertex(std::nullopt, {}, {});
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(g->add_edge(std::nullopt, value::ShortString("l"), *a, *a, {}).has_value());
      EXPECT_FALSE(g->commit_unit(start).has_value());
      EXPECT_GT(g->vertex_sequence(), vertex_sequence);
    }
    // The open's scan is not run again: with wal/ unlistable it would fail.
    d->fail_reads("wal", EIO);
    for (const char* when : {"first", "second", "after the close"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) == "after the close") {
        ASSERT_TRUE((*s)->close().has_value());
        d->fail_reads("wal", 0);
      }
      auto dest = SimulatedStoreDir::make("/mem/repaired");
      auto r = (*s)->repair_to(DirPath{dest, ""});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(outcome_text(*r), expected);
      const std::string got = canonical_graph(dest);
      const auto differ = std::mismatch(got.begin(), got.end(), expected_graph.begin(), expected_graph.end());
      EXPECT_TRUE(got == expected_graph) << "the graphs differ from byte " << (differ.first - got.begin()) << " of "
                                         << got.size() << " and " << expected_graph.size();
    }
    EXPECT_EQ(all_files(d), before) << "the damaged store changed";
  }
}

TEST(RepairTest, ARepairIntoANonEmptyDirectoryIsRefused) {
  auto d = damaged_fixture_base();
  auto dest = SimulatedStoreDir::make("/mem/repaired");
  ASSERT_TRUE(dest->create_dir_all("").has_value());
  ASSERT_TRUE(dest->write_atomic("x", "y").has_value());
  auto r = repair_store_to(DirPath{d, ""}, DirPath{dest, ""}, repair_test_options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(dest->peek("x"), std::optional<std::string>("y"));
}

}  // namespace
}  // namespace knotwarden::persist
