// The checkpoint merge through Store: a merged snapshot loads to the same
// graph as one the loaded graph's encoding writes at the same commit, over
// random mixes of commits (adds, drops with incident edges, label and
// property changes, schema and definition changes, a rollback onto a new
// lineage); damage in the base is
// found and leaves nothing behind; close() waits for a running checkpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/checkpoint/checkpoint_merge.hpp"
#include "knotwarden/persist/store/internal/store_test_units.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"

namespace knotwarden::persist {
namespace {

using graph::ElementRef;
using value::PropertyMap;
using value::ShortString;
using value::Value;

StoreOptions merge_store_options(bool merge) {
  StoreOptions o;
  o.checkpoint_threshold = 0;
  o.wal_segment_limit = 4096;
  // A grow-ahead step that outgrows such a segment with the records these
  // tests write, as the default 1 MiB does, with far fewer zeros to copy
  // at each simulated crash and to read back at each open.
  o.wal_grow_bytes = 65536;
  // Small segments and chunks: a change touches a few of many.
  o.snapshot_segment_size = 2048;
  o.chunk_size = 8;
  o.compress = false;
  o.checkpoint_merge_limit = merge ? 1073741824 : 0;
  o.merge_whatever_the_cost_for_testing = merge;
  return o;
}

class MergeStringSink final : public SnapshotSink {
 public:
  PersistResult<void> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// A graph's whole content as the encoder writes it: equal bytes for equal
// graphs (elements, schema, catalog, lineage, counters).
std::string merge_image(const graph::TraversalGraph& g) {
  MergeStringSink sink;
  SnapshotOptions o;
  o.created_at = 1;
  auto r = write_packed_snapshot(g, sink, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return sink.out;
}

// The same after a load: a graph's memory estimate depends on how it was
// built, a loaded graph's only on what it holds.
std::string merge_loaded_image(const graph::TraversalGraph& g) {
  graph::TraversalGraph loaded;
  auto r = load_packed_snapshot(merge_image(g), ReadOptions{}, loaded);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return merge_image(loaded);
}

// The image of what a store's graph holds now.
std::string merge_loaded_image(const Store& store) {
  graph::ReadGuard g(*store.graph());
  return merge_loaded_image(g.graph());
}

// Empty when equal, else where the two images first differ.
std::string merge_image_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "the images differ at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size());
}

std::string snapshot_image(const DirPath& root, std::uint64_t commit) {
  graph::TraversalGraph g;
  auto r = load_snapshot_dir(root.join("snapshots").join(commit_name(commit)), ReadOptions{}, g);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // Two stores have lineages and commit times of their own; everything
  // else must agree.
  g.set_lineage_id(0);
  g.set_last_commit(g.last_commit_seq(), 0);
  return merge_image(g);
}

// The image a snapshot of `g` loads as, with the lineage and commit time
// cleared as snapshot_image clears them.
std::string lineage_free_image(const graph::TraversalGraph& g) {
  graph::TraversalGraph copy;
  EXPECT_TRUE(load_packed_snapshot(merge_image(g), ReadOptions{}, copy).has_value());
  copy.set_lineage_id(0);
  copy.set_last_commit(copy.last_commit_seq(), 0);
  return merge_image(copy);
}

std::string merge_vertex_id(std::uint64_t n) {
  char b[16];
  std::snprintf(b, sizeof b, "v%03llu", static_cast<unsigned long long>(n));
  return b;
}

Value merge_random_value(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return Value::integer(static_cast<std::int64_t>(rng() % 1000));
    case 1:
      return Value::string("text " + std::to_string(rng() % 50));
    case 2:
      return Value::boolean(rng() % 2 == 0);
    default:
      return Value::string(std::string(30 + rng() % 40, static_cast<char>('a' + rng() % 26)));
  }
}

// One committed unit of a few random changes. Deterministic in the rng and
// the graph's state, so two stores given the same seed stay equal.
void merge_random_commit(Store& s, std::mt19937_64& rng, std::uint64_t& next_edge, bool bulk) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  const auto some_vertex = [&]() -> std::optional<ElementRef> { return g->vertex_by_id(merge_vertex_id(rng() % 300)); };
  const auto some_edge = [&]() -> std::optional<ElementRef> {
    if (next_edge == 0) return std::nullopt;
    return g->edge_by_id("e" + std::to_string(rng() % next_edge));
  };
  const int ops = bulk ? 600 : 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < ops; ++i) {
    const unsigned op = bulk ? (i < 300 ? 0 : 1) : static_cast<unsigned>(rng() % 12);
    switch (op) {
      case 0: {
        const std::string id = bulk ? merge_vertex_id(static_cast<std::uint64_t>(i)) : merge_vertex_id(rng() % 300);
        if (g->vertex_by_id(id)) break;
        PropertyMap p;
        p.insert("name", Value::string(id));
        if (rng() % 2) p.insert("n", merge_random_value(rng));
        ASSERT_TRUE(g->add_vertex(ShortString(id), {ShortString(rng() % 2 ? "person" : "place")}, std::move(p)));
        break;
      }
      case 1: {
        const auto a = some_vertex();
        const auto b = some_vertex();
        if (!a || !b) break;
        PropertyMap p;
        if (rng() % 2) p.insert("w", merge_random_value(rng));
        ASSERT_TRUE(g->add_edge(ShortString("e" + std::to_string(next_edge++)),
                                ShortString(rng() % 2 ? "knows" : "likes"), *a, *b, std::move(p)));
        break;
      }
      case 2:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->remove_vertex(*v));  // with its edges
        }
        break;
      case 3:
        if (const auto e = some_edge()) {
          ASSERT_TRUE(g->remove_edge(*e));
        }
        break;
      case 4:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->set_vertex_property(*v, ShortString("n"), merge_random_value(rng)));
        }
        break;
      case 5:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->remove_vertex_property(*v, "n"));
        }
        break;
      case 6:
        if (const auto e = some_edge()) {
          ASSERT_TRUE(g->set_edge_property(*e, ShortString("w"), merge_random_value(rng)));
        }
        break;
      case 7:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->add_vertex_label(*v, ShortString("tagged")).has_value());
        }
        break;
      case 8:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->drop_vertex_label(*v, "tagged").has_value());
        }
        break;
      case 9:
        if (const auto e = some_edge()) {
          ASSERT_TRUE(g->set_edge_label(*e, ShortString(rng() % 2 ? "knows" : "met")).has_value());
        }
        break;
      case 10: {
        auto schema = graph::schema::parse_schema_text(rng() % 2 ? R"({"mode": "open"})" : "{}");
        ASSERT_TRUE(schema.has_value());
        ASSERT_TRUE(g->replace_schema(std::move(*schema)));
        break;
      }
      default: {
        const std::string name = "q" + std::to_string(rng() % 3);
        if (rng() % 3 == 0) {
          ASSERT_TRUE(g->remove_definition(static_cast<std::uint8_t>(DefinitionKind::kQuery), name).has_value());
        } else {
          graph::SavedQuery q;
          q.source = "fn run() { g.V().limit(" + std::to_string(rng() % 9) + ") }";
          ASSERT_TRUE(g->set_definition(graph::make_query_definition(name, std::move(q))));
        }
        break;
      }
    }
  }
  ASSERT_TRUE(g->commit_unit(start));
}

std::size_t merges_reported(const base::ScopedDiagnosticCapture& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message.starts_with("merge checkpoint at commit ") ? 1 : 0;
  return n;
}

TEST(CheckpointMergeTest, AMergedCheckpointLoadsAsTheEncodedOneOverRandomCommitMixes) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    auto merged_dir = SimulatedStoreDir::make("/mem/merged");
    auto encoded_dir = SimulatedStoreDir::make("/mem/encoded");
    const DirPath merged_root{merged_dir, ""};
    const DirPath encoded_root{encoded_dir, ""};
    auto merged = Store::create(merged_root, merge_store_options(true));
    auto encoded = Store::create(encoded_root, merge_store_options(false));
    ASSERT_TRUE(merged.has_value() && encoded.has_value());
    std::mt19937_64 rng_a(seed);
    std::mt19937_64 rng_b(seed);
    std::uint64_t edges_a = 0;
    std::uint64_t edges_b = 0;
    std::mt19937_64 rounds(seed * 31);
    base::ScopedDiagnosticCapture capture;
    std::uint64_t last_checkpoint = 0;
    std::size_t merges_expected = 0;
    for (int round = 0; round < 6; ++round) {
      // The first round fills the graph; later ones change a little, a lot
      // or nothing between checkpoints.
      const int commits = round == 0 ? 1 : (round == 3 ? 0 : 4 + static_cast<int>(rounds() % 25));
      for (int c = 0; c < commits; ++c) {
        merge_random_commit(**merged, rng_a, edges_a, round == 0);
        merge_random_commit(**encoded, rng_b, edges_b, round == 0);
        if (HasFatalFailure()) return;
      }
      // Round 4 rolls both stores back past some of its commits onto a new
      // lineage and commits on: the merge then crosses the lineage change,
      // and every segment header names the new lineage.
      const bool lineage_change = round == 4;
      if (lineage_change) {
        const RecoveryTarget back{RecoveryTarget::CommitSeq{last_checkpoint + 2}};
        for (Store* st : {merged->get(), encoded->get()}) {
          auto r = st->rollback(back, true);
          ASSERT_TRUE(r.has_value()) << r.error().message();
        }
        for (int c = 0; c < 3; ++c) {
          merge_random_commit(**merged, rng_a, edges_a, false);
          merge_random_commit(**encoded, rng_b, edges_b, false);
          if (HasFatalFailure()) return;
        }
      }
      const std::size_t events_before = capture.events().size();
      auto a = (*merged)->checkpoint("");
      auto b = (*encoded)->checkpoint("");
      ASSERT_TRUE(a.has_value()) << a.error().message();
      ASSERT_TRUE(b.has_value()) << b.error().message();
      ASSERT_EQ(a->commit_seq, b->commit_seq);
      if (a->commit_seq != last_checkpoint) ++merges_expected;
      last_checkpoint = a->commit_seq;
      if (lineage_change) {
        std::string message;
        for (std::size_t i = events_before; i < capture.events().size(); ++i) {
          if (capture.events()[i].message.starts_with("merge checkpoint")) message = capture.events()[i].message;
        }
        EXPECT_NE(message.find(", 0 segments copied"), std::string::npos) << message;
        EXPECT_EQ(message.find(", 0 rewritten"), std::string::npos) << message;
        graph::TraversalGraph loaded;
        ASSERT_TRUE(load_snapshot_dir(merged_root.join("snapshots").join(commit_name(a->commit_seq)), ReadOptions{}, loaded));
        graph::ReadGuard live(*(*merged)->graph());
        EXPECT_EQ(loaded.lineage_id(), live->lineage_id());
      }
      EXPECT_EQ(a->vertex_count, b->vertex_count);
      EXPECT_EQ(a->edge_count, b->edge_count);
      EXPECT_EQ(merge_image_difference(snapshot_image(merged_root, a->commit_seq),
                                       snapshot_image(encoded_root, b->commit_seq)),
                "")
          << round;
      auto v = (*merged)->verify();
      ASSERT_TRUE(v.has_value());
      EXPECT_TRUE(v->ok()) << (v->problems.empty() ? "" : problem_text(v->problems.front()));
    }
    // One merge per round that committed something; none encoded.
    EXPECT_EQ(merges_reported(capture), merges_expected);
    const std::string live = merge_loaded_image(**merged);
    ASSERT_TRUE((*merged)->close().has_value());
    ASSERT_TRUE((*encoded)->close().has_value());

    auto reopened = Store::open(merged_root, merge_store_options(true));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    graph::ReadGuard g(*(*reopened)->graph());
    EXPECT_EQ(merge_image_difference(merge_loaded_image(g.graph()), live), "");
  }
}

TEST(CheckpointMergeTest, AnUntouchedSegmentIsCopiedAndATouchedRunRewritten) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  auto s = Store::create(root, merge_store_options(true));
  ASSERT_TRUE(s.has_value());
  std::mt19937_64 rng(7);
  std::uint64_t edges = 0;
  merge_random_commit(**s, rng, edges, true);
  ASSERT_TRUE((*s)->checkpoint("").has_value());
  {
    graph::WriteGuard g(*(*s)->graph());
    const std::uint64_t start = g->begin_unit();
    ASSERT_TRUE(g->set_vertex_property(*g->vertex_by_id("v150"), ShortString("n"), Value::integer(-1)));
    ASSERT_TRUE(g->commit_unit(start));
  }
  base::ScopedDiagnosticCapture capture;
  auto c = (*s)->checkpoint("small");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->name, "small");
  std::string message;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("merge checkpoint")) message = e.message;
  }
  // One vertex segment rewritten; every other segment copied.
  EXPECT_NE(message.find(": 1 commits onto snapshot 1, "), std::string::npos) << message;
  EXPECT_EQ(message.find(" 0 segments copied"), std::string::npos) << message;
  EXPECT_NE(message.find(", 1 rewritten into "), std::string::npos) << message;
  // Within it only the chunk holding the vertex is decoded and encoded.
  EXPECT_NE(message.find(" chunks carried over, 1 merged)"), std::string::npos) << message;
  EXPECT_EQ(message.find("(0 chunks carried over"), std::string::npos) << message;
}

// More WAL than the merge bound: the loaded graph is encoded instead, and
// says so; a WAL holding only a mark after the newest snapshot needs none.
TEST(CheckpointMergeTest, PastTheBoundTheGraphIsEncodedAndAMarkNeedsNoSnapshot) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  StoreOptions o = merge_store_options(true);
  o.checkpoint_merge_limit = 64;  // a segment header and nothing more
  auto s = Store::create(root, o);
  ASSERT_TRUE(s.has_value());
  std::mt19937_64 rng(11);
  std::uint64_t edges = 0;
  merge_random_commit(**s, rng, edges, true);
  base::ScopedDiagnosticCapture capture;
  auto c = (*s)->checkpoint("");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(merges_reported(capture), 0u);
  bool said = false;
  for (const auto& e : capture.events()) said = said || e.message.find("exceed the merge bound") != std::string::npos;
  EXPECT_TRUE(said);
  ASSERT_TRUE((*s)->mark("here").has_value());
  auto again = (*s)->checkpoint("");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->created_at, c->created_at);
  EXPECT_EQ((*s)->snapshots()->size(), 2u);
}

// Damage in the base: the merge reads a touched chunk, or copies an
// untouched segment, and finds it. It is recorded; under "continue" the
// graph in memory is encoded instead, under "maintenance" the checkpoint
// fails and the store freezes. Nothing of a failed merge stays in snapshots/.
TEST(CheckpointMergeTest, DamageInTheBaseIsRecordedAndLeavesNothingBehind) {
  struct Case {
    const char* segment;  // the file damaged
    const char* reason;
    bool keep_committing;
  };
  const Case cases[] = {
      {"v-000000.seg", "chunk checksum mismatch", false},  // holds the changed vertex
      {"e-000000.seg", "length or checksum differs from the manifest", false},  // copied
      {"v-000000.seg", "chunk checksum mismatch", true},
      {"e-000000.seg", "length or checksum differs from the manifest", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.segment) + (c.keep_committing ? " continue" : " maintenance"));
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    StoreOptions o = merge_store_options(true);
    o.damage_continue = c.keep_committing;
    auto s = Store::create(root, o);
    ASSERT_TRUE(s.has_value());
    std::mt19937_64 rng(3);
    std::uint64_t edges = 0;
    merge_random_commit(**s, rng, edges, true);
    auto base = (*s)->checkpoint("");
    ASSERT_TRUE(base.has_value());
    const std::string file = "snapshots/" + commit_name(base->commit_seq) + "/" + c.segment;
    std::string bytes = *d->peek(file);
    bytes[90] ^= 0x20;  // inside the first chunk's body
    d->poke(file, bytes);
    ASSERT_TRUE(store_testing::add_vertex(**s, "v000a"));  // sorts into the first vertex chunk
    auto checkpoint = (*s)->checkpoint("");
    const auto damage = (*s)->damage_found();
    ASSERT_EQ(damage.size(), 1u);
    const auto& found = damage[0];
    EXPECT_EQ(found.found_by, "checkpoint");
    ASSERT_FALSE(found.problems.empty());
    EXPECT_NE(problem_text(found.problems[0]).find(c.reason), std::string::npos) << problem_text(found.problems[0]);
    auto listed = d->list("snapshots");
    ASSERT_TRUE(listed.has_value());
    for (const DirListEntry& e : *listed) EXPECT_FALSE(e.name.starts_with("tmp-")) << e.name;
    if (c.keep_committing) {
      ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
      EXPECT_EQ(checkpoint->commit_seq, 2u);
      EXPECT_EQ((*s)->snapshots()->size(), 3u);
      EXPECT_TRUE(store_testing::add_vertex(**s, "v000b"));
    } else {
      ASSERT_FALSE(checkpoint.has_value());
      EXPECT_NE(checkpoint.error().message().find(c.reason), std::string::npos) << checkpoint.error().message();
      EXPECT_EQ((*s)->snapshots()->size(), 2u);
      EXPECT_TRUE((*s)->frozen_by_damage());
    }
  }
}

// A StoreDir that holds the first file created in a new snapshot directory
// until released: a checkpoint stopped half-way, as long as a test needs.
class GatedDir final : public StoreDir {
 public:
  explicit GatedDir(std::shared_ptr<SimulatedStoreDir> inner) : inner_(std::move(inner)) {}
  void arm() {
    const std::lock_guard lock(mu_);
    armed_ = true;
  }
  void wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    {
      const std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::string describe() const override { return inner_->describe(); }
  FsResult<EntryKind> kind(const std::string& n) const override { return inner_->kind(n); }
  FsResult<std::vector<DirListEntry>> list(const std::string& n) const override { return inner_->list(n); }
  FsResult<std::uint64_t> len(const std::string& n) const override { return inner_->len(n); }
  FsResult<std::string> read(const std::string& n, std::uint64_t l) const override { return inner_->read(n, l); }
  FsResult<std::string> read_exact_at(const std::string& n, std::uint64_t o, std::uint64_t k) const override {
    return inner_->read_exact_at(n, o, k);
  }
  FsResult<std::unique_ptr<StoreFileReader>> open_read(const std::string& n) const override {
    return inner_->open_read(n);
  }
  FsResult<void> create_dir_all(const std::string& n) override { return inner_->create_dir_all(n); }
  FsResult<std::unique_ptr<StoreFileWriter>> create(const std::string& n, bool exclusive) override {
    if (n.starts_with("snapshots/tmp-")) {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return inner_->create(n, exclusive);
  }
  FsResult<std::unique_ptr<StoreFileWriter>> open_write_at(const std::string& n, std::uint64_t o) override {
    return inner_->open_write_at(n, o);
  }
  FsResult<void> append_synced(const std::string& n, std::string_view b) override { return inner_->append_synced(n, b); }
  FsResult<void> write_atomic(const std::string& n, std::string_view b) override { return inner_->write_atomic(n, b); }
  FsResult<void> rename(const std::string& f, const std::string& t) override { return inner_->rename(f, t); }
  FsResult<void> truncate(const std::string& n, std::uint64_t l) override { return inner_->truncate(n, l); }
  FsResult<void> remove_file(const std::string& n) override { return inner_->remove_file(n); }
  FsResult<void> remove_all(const std::string& n) override { return inner_->remove_all(n); }
  FsResult<void> sync_dir(const std::string& n) override { return inner_->sync_dir(n); }
  FsResult<std::unique_ptr<DirLockGuard>> lock(LockMode m) override { return inner_->lock(m); }

 private:
  std::shared_ptr<SimulatedStoreDir> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

TEST(CheckpointMergeTest, CloseWaitsForTheRunningAutomaticCheckpoint) {
  auto inner = SimulatedStoreDir::make();
  auto gated = std::make_shared<GatedDir>(inner);
  const DirPath root{gated, ""};
  StoreOptions o = merge_store_options(true);
  o.checkpoint_threshold = 2000;
  auto s = Store::create(root, o);
  ASSERT_TRUE(s.has_value());
  gated->arm();
  std::mt19937_64 rng(5);
  std::uint64_t edges = 0;
  merge_random_commit(**s, rng, edges, true);  // past the threshold: the thread starts a checkpoint
  gated->wait_until_held();
  std::atomic<int> order{0};
  std::atomic<int> closed_at{0};
  std::thread closer([&] {
    EXPECT_TRUE((*s)->close().has_value());
    closed_at = ++order;
  });
  // The close must still be waiting when the checkpoint is let go; give it
  // every chance to return early first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int released_at = ++order;
  gated->release();
  closer.join();
  EXPECT_GT(closed_at.load(), released_at);
  auto reopened = Store::open(DirPath{inner, ""}, merge_store_options(true));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ((*reopened)->snapshots()->size(), 2u);  // the checkpoint the close waited for
  EXPECT_EQ(store_testing::vertex_count(**reopened), 300u);
  auto v = (*reopened)->verify();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->ok());
}

// The store's own choice between the two roads.
StoreOptions by_cost_options() {
  StoreOptions o = merge_store_options(true);
  o.merge_whatever_the_cost_for_testing = false;
  return o;
}

// One unit of `n` vertices and a chain of edges between them; false when
// it was refused.
bool bulk_fill(Store& s, int n) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  std::optional<ElementRef> previous;
  for (int i = 0; i < n; ++i) {
    PropertyMap p;
    p.insert("age", Value::integer(i));
    auto v = g->add_vertex(ShortString(merge_vertex_id(static_cast<std::uint64_t>(1000 + i))),
                           {ShortString("person")}, std::move(p));
    if (!v) {
      g->rollback_unit(start, graph::RollbackReason::failed("refused"));
      return false;
    }
    if (previous) {
      PropertyMap w;
      w.insert("w", Value::integer(i));
      if (!g->add_edge(ShortString("b" + std::to_string(i)), ShortString("knows"), *previous, *v, std::move(w))) {
        g->rollback_unit(start, graph::RollbackReason::failed("refused"));
        return false;
      }
    }
    previous = *v;
  }
  return g->commit_unit(start).has_value();
}

bool said(const base::ScopedDiagnosticCapture& capture, std::size_t from, std::string_view text) {
  for (std::size_t i = from; i < capture.events().size(); ++i) {
    if (capture.events()[i].message.find(text) != std::string::npos) return true;
  }
  return false;
}

// The choice by cost, on the sizes of a 100k/1M store (a 20 MB base in
// 64 KiB chunks) and at its edges.
TEST(CheckpointMergeTest, TheChoiceWeighsWhatEachRoadReadsAndWrites) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kChunk = 65536;
  struct Case {
    const char* what;
    MergeCosts costs;
    bool merges;
  };
  const Case cases[] = {
      {"an empty base, a whole import since", {21 * kMiB, 8199, 0, 0, kChunk, 1}, false},
      {"an empty base, one small commit since", {300, 8199, 0, 0, kChunk, 1}, false},
      {"a base of one chunk", {300, kChunk, 2000, 0, kChunk, 1}, false},
      {"one small commit, its ids not read yet", {1024, 20 * kMiB, 1100000, 0, kChunk, 1}, true},
      {"one small commit into one chunk", {1024, 20 * kMiB, 1100000, kChunk, kChunk, 1}, true},
      {"a hundred small commits into one chunk", {20 * 1024, 20 * kMiB, 1100000, kChunk, kChunk, 100}, true},
      {"commits over every vertex chunk and a tenth of the edges'",
       {64 * 1024, 20 * kMiB, 1100000, 2 * kMiB + 600 * 1024, kChunk, 300},
       false},
      {"the thread's bound of small commits, its ids not read yet", {800 * 1024, 20 * kMiB, 1100000, 0, kChunk, 4096}, false},
      {"a WAL a tenth of the base", {2 * kMiB, 20 * kMiB, 1100000, 0, kChunk, 1}, false},
      {"a second import as large as the base", {21 * kMiB, 20 * kMiB, 1100000, 0, kChunk, 1}, false},
      {"a WAL past any sum", {UINT64_MAX, 20 * kMiB, 1100000, 0, kChunk, 1}, false},
      {"commits past any count", {1024, 20 * kMiB, 1100000, 0, kChunk, UINT64_MAX}, false},
      {"a base past any sum, a small WAL", {1024, UINT64_MAX, 1100000, kChunk, kChunk, 1}, true},
      {"touched bytes past the base's", {1024, 20 * kMiB, 1100000, UINT64_MAX, kChunk, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_is_worth_it(MergeChoice::kCheaper, c.costs), c.merges);
    EXPECT_EQ(merge_is_worth_it(MergeChoice::kOffTheLock, c.costs), c.merges);
    EXPECT_TRUE(merge_is_worth_it(MergeChoice::kAlways, c.costs));
  }
}

// Over a grid of bases, WALs, touched parts and commit counts: more to
// read or rewrite never turns an encode into a merge, a larger base never
// turns a merge into an encode, and the thread chooses as the user does.
TEST(CheckpointMergeTest, MoreWorkForAMergeNeverMakesItTheChoice) {
  const std::uint64_t chunk = 65536;
  std::vector<std::uint64_t> sizes{0, 1, chunk - 1, chunk, chunk + 1};
  for (std::uint64_t n = 2 * chunk; n < (std::uint64_t{1} << 40); n *= 3) sizes.push_back(n);
  const std::vector<std::uint64_t> counts{0, 1, 10, 100, 1000, 10000, 100000};
  const auto merges = [&](std::uint64_t wal, std::uint64_t base, std::uint64_t touched, std::uint64_t commits) {
    const MergeCosts c{wal, base, base / 16, touched, chunk, commits};
    const bool cheaper = merge_is_worth_it(MergeChoice::kCheaper, c);
    EXPECT_EQ(merge_is_worth_it(MergeChoice::kOffTheLock, c), cheaper);
    return cheaper;
  };
  for (const std::uint64_t base : sizes) {
    for (std::size_t w = 0; w < sizes.size(); ++w) {
      for (std::size_t t = 0; t < sizes.size(); ++t) {
        for (std::size_t k = 0; k < counts.size(); ++k) {
          const std::uint64_t wal = sizes[w];
          const std::uint64_t touched = sizes[t];
          const std::uint64_t commits = counts[k];
          if (!merges(wal, base, touched, commits)) continue;
          SCOPED_TRACE("base " + std::to_string(base) + ", WAL " + std::to_string(wal) + ", touched " +
                       std::to_string(touched) + ", commits " + std::to_string(commits));
          if (w > 0) {
            EXPECT_TRUE(merges(sizes[w - 1], base, touched, commits));
          }
          if (t > 0) {
            EXPECT_TRUE(merges(wal, base, sizes[t - 1], commits));
          }
          if (k > 0) {
            EXPECT_TRUE(merges(wal, base, touched, counts[k - 1]));
          }
          EXPECT_TRUE(merges(wal, base * 2, touched, commits));
          EXPECT_GT(base, chunk);
        }
      }
    }
  }
}

// An import into a new store leaves its empty first snapshot far behind:
// the checkpoint after it encodes the loaded graph; one small change later
// merges; a change as large as the graph encodes again. Each snapshot
// loads as the live graph.
TEST(CheckpointMergeTest, EachCheckpointTakesTheCheaperRoad) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  auto s = Store::create(root, by_cost_options());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(bulk_fill(**s, 300));
  base::ScopedDiagnosticCapture capture;
  struct Step {
    const char* what;
    int commits;  // single-vertex commits before the checkpoint; -1: a second fill
    bool merges;
  };
  const Step steps[] = {{"after the fill", 0, false}, {"after one commit", 1, true}, {"after many", 400, false}};
  std::uint64_t next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < step.commits; ++i) {
      ASSERT_TRUE(store_testing::add_vertex(**s, "n" + std::to_string(next++)));
    }
    const std::size_t from = capture.events().size();
    auto c = (*s)->checkpoint("");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(said(capture, from, "merge checkpoint at commit "), step.merges);
    EXPECT_EQ(said(capture, from, "encoding the loaded graph is cheaper"), !step.merges);
    graph::ReadGuard live(*(*s)->graph());
    EXPECT_EQ(merge_image_difference(snapshot_image(root, c->commit_seq), lineage_free_image(live.graph())), "");
  }
  auto v = (*s)->verify();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->ok());
}

// The fill of a run of the two roads: large enough that the second
// checkpoint, after the two commits made during the first, merges (a
// merge pays for each commit it replays and for the chunks it rewrites,
// so a smaller base is encoded over).
constexpr std::uint64_t kRoadsFill = 500;

// What a run of the two roads had acknowledged when it stopped.
struct RoadsRun {
  bool created = false;
  bool filled = false;
  std::vector<std::string> vertices;  // acknowledged single-vertex commits
};

// Options whose encoding checkpoints, once the graph is encoded, wait for
// `during(store)` to run on a thread of its own, and after each slice of
// their reading of the graph for `reading`: a commit in either would wait
// forever if the checkpoint held the graph's lock there.
StoreOptions committing_during_the_encode(std::function<void()> during, std::function<void()> reading = {}) {
  StoreOptions o = by_cost_options();
  o.fault_hooks = std::make_shared<StoreFaultHooks>();
  o.fault_hooks->encoded_for_testing = [during = std::move(during)] { std::thread(during).join(); };
  if (reading) {
    // Slices end on the encoder's threads, side by side: one commit at a time.
    o.fault_hooks->after_slice_for_testing = [reading = std::move(reading), mu = std::make_shared<std::mutex>()] {
      const std::lock_guard hold(*mu);
      std::thread(reading).join();
    };
  }
  return o;
}

// A fill, a checkpoint that encodes while another thread commits (or a
// commit after it, when that one was refused), a checkpoint that merges, a
// commit, close: stops at the first refusal.
RoadsRun run_both_roads(const DirPath& root) {
  RoadsRun run;
  Store* store = nullptr;
  // Only during the first checkpoint: more would make the second one
  // encode too. One commit while the checkpoint reads the graph, one while
  // it writes its files.
  bool read_once = false;
  StoreOptions o = committing_during_the_encode(
      [&] {
        if (run.vertices.size() > 1 || !read_once) return;
        if (store_testing::add_vertex(*store, "during")) run.vertices.push_back("during");
      },
      [&] {
        if (read_once) return;
        read_once = true;
        if (store_testing::add_vertex(*store, "reading")) run.vertices.push_back("reading");
      });
  // A few segment files, each a run of many chunks: the sweep meets every
  // step of both roads without one file per few elements.
  o.snapshot_segment_size = 16384;
  auto s = Store::create(root, o);
  if (!s) return run;
  store = s->get();
  run.created = true;
  if (!bulk_fill(**s, static_cast<int>(kRoadsFill))) return run;
  run.filled = true;
  for (int i = 0; i < 2; ++i) {
    if (!(*s)->checkpoint("")) return run;
    // The commits made during the encode are the ones before the merge.
    if (i == 0 && run.vertices.size() == 2) continue;
    const std::string id = "after" + std::to_string(i);
    if (!store_testing::add_vertex(**s, id)) return run;
    run.vertices.push_back(id);
  }
  (void)(*s)->close();
  return run;
}

void expect_whole(const std::shared_ptr<SimulatedStoreDir>& d, const RoadsRun& run, const std::string& where) {
  if (!run.created) return;
  auto s = Store::open(DirPath{d, ""}, by_cost_options());
  ASSERT_TRUE(s.has_value()) << where << ": " << s.error().message();
  {
    graph::ReadGuard g(*(*s)->graph());
    std::uint64_t filled = 0;
  for (std::uint64_t i = 0; i < kRoadsFill; ++i) filled += g->vertex_by_id(merge_vertex_id(1000 + i)) ? 1 : 0;
  // The fill is one unit: all of it or none, and all once acknowledged.
  EXPECT_TRUE(filled == 0 || filled == kRoadsFill) << where << ": " << filled << " of the fill's vertices";
  if (run.filled) {
    EXPECT_EQ(filled, kRoadsFill) << where;
  }
  if (filled == kRoadsFill) {
    EXPECT_EQ(g->live_edge_count(), kRoadsFill - 1) << where;
  }
  for (const std::string& id : run.vertices) EXPECT_TRUE(g->vertex_by_id(id).has_value()) << where << " lost " << id;
  }
  auto report = (*s)->verify();
  ASSERT_TRUE(report.has_value()) << where << ": " << report.error().message();
  EXPECT_TRUE(report->ok()) << where << ": " << problem_text(report->problems.front());
}

// The sweep in parts, one test each so that ctest spreads them over its
// cores: part 0 cuts the power after every change of the run, part k > 0
// fails every call of the k-th kind of file operation in turn.
constexpr FsOp kRoadsFaultOps[] = {FsOp::kCreate,   FsOp::kWrite,  FsOp::kSync,   FsOp::kRename,
                                   FsOp::kTruncate, FsOp::kUnlink, FsOp::kSyncDir};

class RoadsLossSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RoadsLossSweepTest, PowerLossOrAFaultOnEitherRoadLosesNoAcknowledgedCommit) {
  if (GetParam() == 0) {
    std::uint64_t total = 0;
    {
      auto d = SimulatedStoreDir::make();
      base::ScopedDiagnosticCapture capture;
      const RoadsRun run = run_both_roads(DirPath{d, ""});
      ASSERT_EQ(run.vertices, (std::vector<std::string>{"reading", "during", "after1"}));
      // The sweep covers both roads.
      ASSERT_TRUE(said(capture, 0, "encoding the loaded graph is cheaper"));
      ASSERT_TRUE(said(capture, 0, "merge checkpoint at commit "));
      total = d->changes();
    }
    for (std::uint64_t n = 0; n <= total; ++n) {
      auto d = SimulatedStoreDir::make();
      d->power_off_after(n);
      const RoadsRun run = run_both_roads(DirPath{d, ""});
      d->crash();
      expect_whole(d, run, "power off after " + std::to_string(n));
      if (HasFatalFailure()) return;
    }
    return;
  }
  const FsOp op = kRoadsFaultOps[GetParam() - 1];
  for (std::uint64_t nth = 1;; ++nth) {
    auto d = SimulatedStoreDir::make();
    d->fail(op, nth, EIO);
    const RoadsRun run = run_both_roads(DirPath{d, ""});
    if (!d->fired()) break;
    expect_whole(d, run, "fault " + std::to_string(static_cast<int>(op)) + " #" + std::to_string(nth));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, RoadsLossSweepTest, ::testing::Range<std::size_t>(0, std::size(kRoadsFaultOps) + 1));

// Commits from another thread go on while an encoding checkpoint writes
// its files: they land in the WAL after the snapshot's commit, and a
// reopen holds the snapshot and exactly those commits over it.
TEST(CheckpointMergeTest, CommitsGoOnWhileAnEncodingCheckpointWritesItsFiles) {
  auto d = SimulatedStoreDir::make();
  const DirPath root{d, ""};
  Store* store = nullptr;
  std::vector<std::string> acknowledged;
  const StoreOptions o = committing_during_the_encode([&] {
    for (int i = 0; i < 3; ++i) {
      const std::string id = "during" + std::to_string(acknowledged.size());
      std::string why;
      ASSERT_TRUE(store_testing::add_vertex(*store, id, &why)) << why;
      acknowledged.push_back(id);
    }
  });
  auto s = Store::create(root, o);
  ASSERT_TRUE(s.has_value());
  store = s->get();
  ASSERT_TRUE(bulk_fill(**s, 300));
  const std::uint64_t filled_at = [&] {
    graph::ReadGuard g(*(*s)->graph());
    return g->last_commit_seq();
  }();
  auto c = (*s)->checkpoint("");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_EQ(acknowledged.size(), 3u);
  EXPECT_EQ(c->commit_seq, filled_at);
  const std::string live = merge_loaded_image(**s);
  ASSERT_TRUE((*s)->close().has_value());
  auto again = Store::open(root, o);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  store = again->get();
  EXPECT_EQ((*again)->open_report().commits_replayed, acknowledged.size());
  {
    graph::ReadGuard g(*(*again)->graph());
    EXPECT_EQ(g->live_vertex_count(), 300u + acknowledged.size());
    for (const std::string& id : acknowledged) EXPECT_TRUE(g->vertex_by_id(id).has_value()) << id;
    EXPECT_EQ(merge_image_difference(merge_loaded_image(g.graph()), live), "");
  }
  auto v = (*again)->verify();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->ok());
}

// One committed unit of a few random changes to the bulk-filled part of a
// store (ids v1000 onwards, a chain of edges b1 onwards whose one number
// the graph keeps in its compact columns): drops with their edges, new
// elements in the slots they free, property writes on either kind.
void frozen_random_commit(Store& s, std::mt19937_64& rng, int filled, std::uint64_t& added) {
  graph::WriteGuard g(*s.graph());
  const std::uint64_t start = g->begin_unit();
  const auto some_vertex = [&] { return g->vertex_by_id(merge_vertex_id(1000 + rng() % static_cast<std::uint64_t>(filled))); };
  for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
    switch (rng() % 5) {
      case 0:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->remove_vertex(*v));
        }
        break;
      case 1:
        if (const auto v = some_vertex()) {
          ASSERT_TRUE(g->set_vertex_property(*v, ShortString("age"), merge_random_value(rng)));
        }
        break;
      case 2:
        if (const auto e = g->edge_by_id("b" + std::to_string(1 + rng() % static_cast<std::uint64_t>(filled - 1)))) {
          ASSERT_TRUE(g->set_edge_property(*e, ShortString(rng() % 2 ? "w" : "x"), merge_random_value(rng)));
        }
        break;
      case 3: {
        PropertyMap p;
        p.insert("age", merge_random_value(rng));
        ASSERT_TRUE(g->add_vertex(ShortString("new" + std::to_string(added++)), {ShortString("person")}, std::move(p)));
        break;
      }
      default: {
        const auto a = some_vertex();
        const auto b = some_vertex();
        if (!a || !b) break;
        PropertyMap w;
        w.insert("w", Value::float64(static_cast<double>(rng() % 100) / 4));
        ASSERT_TRUE(g->add_edge(ShortString("new" + std::to_string(added++)), ShortString("knows"), *a, *b, std::move(w)));
        break;
      }
    }
  }
  ASSERT_TRUE(g->commit_unit(start));
}

// Commits from another thread go on while an encoding checkpoint reads the
// graph: after every slice of its reading, random commits over every kind
// of element (those it has read and those it has yet to read) are made and
// acknowledged. The snapshot holds the graph exactly as it stood at the
// checkpoint's commit, and a reopen replays the commits made meanwhile.
TEST(CheckpointMergeTest, CommitsGoOnWhileAnEncodingCheckpointReadsTheGraph) {
  constexpr int kFilled = 9000;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    Store* store = nullptr;
    std::mt19937_64 rng(seed);
    std::uint64_t next_edge = 0;
    std::uint64_t added = 0;
    std::size_t slices = 0;
    const StoreOptions o = committing_during_the_encode([] {}, [&] {
      ++slices;
      if (rng() % 2) {
        merge_random_commit(*store, rng, next_edge, false);
      } else {
        frozen_random_commit(*store, rng, kFilled, added);
      }
    });
    auto s = Store::create(root, o);
    ASSERT_TRUE(s.has_value());
    store = s->get();
    merge_random_commit(**s, rng, next_edge, true);
    ASSERT_TRUE(bulk_fill(**s, kFilled));
    for (int i = 0; i < 20; ++i) merge_random_commit(**s, rng, next_edge, false);
    std::string at_commit;
    std::uint64_t commit = 0;
    {
      graph::ReadGuard g(*(*s)->graph());
      at_commit = lineage_free_image(g.graph());
      commit = g->last_commit_seq();
    }
    auto c = (*s)->checkpoint("");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_GT(slices, 4u);
    EXPECT_EQ(c->commit_seq, commit);
    EXPECT_EQ(merge_image_difference(snapshot_image(root, commit), at_commit), "");
    const std::string live = merge_loaded_image(**s);
    const std::uint64_t acknowledged = [&] {
      graph::ReadGuard g(*(*s)->graph());
      return g->last_commit_seq();
    }();
    ASSERT_GT(acknowledged, commit);
    ASSERT_TRUE((*s)->close().has_value());
    auto again = Store::open(root, by_cost_options());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ((*again)->open_report().commits_replayed, acknowledged - commit);
    {
      graph::ReadGuard g(*(*again)->graph());
      EXPECT_EQ(merge_image_difference(merge_loaded_image(g.graph()), live), "");
    }
    auto v = (*again)->verify();
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->ok());
  }
}

// A long run of small commits passes the records bound long before the
// bytes one: the checkpoint thread writes snapshots as it goes, so the next
// open replays only what came after the newest. With the threshold at 0
// there is no thread and the open replays everything.
TEST(CheckpointMergeTest, TheThreadCheckpointsByRecordsSoAnOpenReplaysLittle) {
  constexpr std::uint64_t kCommits = 120;
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "off");
    auto d = SimulatedStoreDir::make();
    const DirPath root{d, ""};
    StoreOptions o = by_cost_options();
    o.checkpoint_threshold = automatic ? std::uint64_t{1} << 40 : 0;
    o.checkpoint_records = 16;
    auto s = Store::create(root, o);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(bulk_fill(**s, 50));
    for (std::uint64_t i = 1; i < kCommits; ++i) {
      ASSERT_TRUE(store_testing::add_vertex(**s, "n" + std::to_string(i)));
    }
    const auto newest = [&] {
      auto l = (*s)->snapshots();
      return l && !l->empty() ? l->back().commit_seq : 0;
    }();
    if (automatic) {
      // The thread runs on its own: wait until it has caught up to within
      // a bound of the last commit (ten minutes stand for "never").
      std::uint64_t at = newest;
      for (int polls = 0; at + 2 * o.checkpoint_records < kCommits; ++polls) {
        ASSERT_LT(polls, 120000) << "no automatic checkpoint past commit " << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto l = (*s)->snapshots();
        ASSERT_TRUE(l.has_value());
        at = l->back().commit_seq;
      }
    } else {
      EXPECT_EQ(newest, 0u);
    }
    const std::string live = merge_loaded_image(**s);
    ASSERT_TRUE((*s)->close().has_value());
    auto again = Store::open(root, o);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    const std::uint64_t replayed = (*again)->open_report().commits_replayed;
    if (automatic) {
      EXPECT_LE(replayed, 2 * o.checkpoint_records);
    } else {
      EXPECT_EQ(replayed, kCommits);
    }
    {
      graph::ReadGuard g(*(*again)->graph());
      EXPECT_EQ(merge_image_difference(merge_loaded_image(g.graph()), live), "");
    }
    auto v = (*again)->verify();
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->ok());
  }
}

}  // namespace
}  // namespace knotwarden::persist
