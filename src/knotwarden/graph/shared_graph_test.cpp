#include "knotwarden/graph/shared_graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "knotwarden/base/testing/eventually.hpp"
#include "knotwarden/graph/sample_graphs.hpp"

namespace knotwarden::graph {
namespace {

using base::testing::eventually;

TEST(SharedGraph, AWriterWaitsForReadersAndLaterReadersWaitForIt) {
  auto g = SharedGraph::make(build_modern_graph());
  EXPECT_EQ(g->storage_type_name(), "knotwarden::graph::TraversalGraph");
  EXPECT_EQ(g->current_commit_seq(), 0u);
  EXPECT_EQ(g->statistics()->vertex_count, 6u);

  std::atomic<int> step{0};
  int schema_set_at = 0;
  int late_read_at = 0;
  std::uint64_t late_read_seq = 0;
  std::optional<ReadGuard> reader(std::in_place, *g);  // a long read in progress
  std::thread writer([&] {
    GraphSchema s;
    s.mode = SchemaMode::kOpen;
    ASSERT_TRUE(g->set_schema(std::move(s)));
    schema_set_at = ++step;
  });
  ASSERT_TRUE(eventually([&] { return (g->lock().word_for_testing() & GraphLock::kWriter) != 0; }));
  std::thread late([&] {
    EXPECT_EQ(g->statistics()->edge_count, 6u);
    // The read waited behind the writer, so the writer's commit is visible.
    late_read_seq = g->current_commit_seq();
    late_read_at = ++step;
  });
  ASSERT_TRUE(eventually([&] { return (g->lock().word_for_testing() & GraphLock::kParked) != 0; }));
  EXPECT_EQ(step.load(), 0);
  reader.reset();
  writer.join();
  late.join();
  // Both ran only after the long read ended; the two counter bumps happen
  // after each released the lock, so their order is not the lock's.
  EXPECT_GT(schema_set_at, 0);
  EXPECT_GT(late_read_at, 0);
  EXPECT_EQ(late_read_seq, 1u);
  EXPECT_EQ(g->current_commit_seq(), 1u);
  ASSERT_TRUE(g->get_schema().has_value());
  EXPECT_EQ(g->get_schema()->mode, SchemaMode::kOpen);
  EXPECT_EQ(g->lock().word_for_testing(), 0u);
}

TEST(SharedGraph, FailedOperationsLeaveTheLockFree) {
  auto g = SharedGraph::make();
  EXPECT_FALSE(g->mark("m"));
  EXPECT_EQ(g->lock().word_for_testing(), 0u);
  EXPECT_FALSE(g->get_schema().has_value());
}

// A run reads this without the lock to learn whether it must look for a
// budget at all, so every writer that lets the lock go leaves it true.
TEST(SharedGraph, TellsWhetherItsGraphSetsOptionDefaultsAsItsLastWriterLeftIt) {
  struct NeverGiveUp final : LockWaitCheck {
    bool give_up() const override { return false; }
  } never;
  const auto with_defaults = [] {
    ExecutionPolicy policy;
    policy.defaults.insert("memory.limit", value::Value::integer(1 << 20));
    return TraversalGraph::with_execution_policy(TraversalGraph(), std::move(policy));
  };
  EXPECT_FALSE(SharedGraph::make()->sets_option_defaults());
  const std::shared_ptr<SharedGraph> g = SharedGraph::make(with_defaults());
  EXPECT_TRUE(g->sets_option_defaults());
  // Each way a writer takes the lock, replacing the graph with one without
  // defaults and back.
  for (int way = 0; way < 3; ++way) {
    for (const bool defaults : {false, true}) {
      const auto replace = [&](WriteGuard guard) {
        ASSERT_TRUE(guard.owns_lock());
        guard.graph() = defaults ? with_defaults() : TraversalGraph();
      };
      if (way == 0) replace(WriteGuard(*g));
      if (way == 1) replace(WriteGuard(*g, std::try_to_lock));
      if (way == 2) replace(WriteGuard(*g, never));
      EXPECT_EQ(g->sets_option_defaults(), defaults) << way;
    }
  }
  // A guard that did not get the lock changes nothing.
  {
    const ReadGuard reader(*g);
    const WriteGuard refused(*g, std::try_to_lock);
    ASSERT_FALSE(refused.owns_lock());
  }
  EXPECT_TRUE(g->sets_option_defaults());
}

// A writer that finds the lock taken makes the graph's check ahead while
// it waits; what it found is its own hold's, taken once, for that graph
// only, while fresh, and gone with the hold.
TEST(SharedGraph, AWriterThatFindsTheLockTakenChecksAheadForItsOwnHoldOnly) {
  struct Counted final : CheckAhead {
    Counted(std::atomic<int>& calls, bool pass) : calls_(calls), pass_(pass) {}
    bool passes() noexcept override {
      ++calls_;
      return pass_;
    }
    std::atomic<int>& calls_;
    bool pass_;
  };
  struct NeverGiveUp final : LockWaitCheck {
    bool give_up() const override { return false; }
  } never;
  constexpr std::uint64_t kLong = 60'000'000'000;
  struct Case {
    const char* name;
    bool taken;        // a reader holds the lock when the writer comes
    bool pass;         // what the check answers
    bool stale;        // the hold outlasts the freshness asked for
    bool take;         // the hold asks for the check
    bool taken_after;  // what the hold's first ask answers
    int calls;
  };
  const Case cases[] = {
      {"a free lock is taken at once, unchecked", false, true, false, true, false, 0},
      {"a passed check is the hold's", true, true, false, true, true, 1},
      {"a failed check is not", true, false, false, true, false, 1},
      {"a stale one is not", true, true, true, true, false, 1},
      {"one the hold did not take is gone after it", true, true, false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = SharedGraph::make();
    auto other = SharedGraph::make();
    std::atomic<int> calls{0};
    g->set_check_ahead(std::make_unique<Counted>(calls, c.pass));
    other->set_check_ahead(std::make_unique<Counted>(calls, true));
    std::optional<ReadGuard> reader;
    if (c.taken) reader.emplace(*g);
    bool first = true;
    bool second = true;
    bool for_other = true;
    bool next_hold = true;
    std::thread writer([&] {
      {
        const WriteGuard guard(*g, never);
        ASSERT_TRUE(guard.owns_lock());
        if (c.stale) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for_other = take_check_ahead(*other, kLong);
        if (c.take) {
          first = take_check_ahead(*g, c.stale ? 1'000'000 : kLong);
          second = take_check_ahead(*g, kLong);
        }
      }
      const WriteGuard again(*g, never);
      next_hold = take_check_ahead(*g, kLong);
    });
    if (c.taken) {
      ASSERT_TRUE(eventually([&] { return (g->lock().word_for_testing() & GraphLock::kWriter) != 0; }));
      reader.reset();
    }
    writer.join();
    EXPECT_EQ(calls.load(), c.calls);
    EXPECT_FALSE(for_other);
    if (c.take) {
      EXPECT_EQ(first, c.taken_after);
      EXPECT_FALSE(second);
    }
    EXPECT_FALSE(next_hold);
    // Nor does the thread that made none hold one.
    const WriteGuard mine(*g);
    EXPECT_FALSE(take_check_ahead(*g, kLong));
  }
}

}  // namespace
}  // namespace knotwarden::graph
