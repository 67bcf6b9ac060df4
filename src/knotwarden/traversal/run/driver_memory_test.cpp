// A run that runs out of memory fails as the memory limit does, with the
// limit in force when there is one, and a writing run leaves nothing behind:
// the allocator's failure is no fault of the engine's.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {
namespace {

using value::ShortString;

// Adds a vertex, then finds no room for its output.
class AddThenRunOut final : public step::MutationStep {
 public:
  void display(std::string& out) const override { out += "add_v(\"thing\")"; }
  // The vertex is written through the run's graph before the throw, so there is a real change to
  // undo. If it threw first, the vertex count would match even without a rollback.
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch) const override {
    KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
    KW_TRY(g->add_vertex(std::nullopt, {ShortString("thing")}, {}));
    // Thrown as a C++ exception rather than returned as an error, so it skips the KW_TRY path and
    // reaches the driver as a failed allocation would, with no memory actually used up.
    throw std::bad_alloc();
  }
  std::unique_ptr<step::MutationStep> clone() const override { return std::make_unique<AddThenRunOut>(); }
};

// The graph takes the hook as a unique_ptr, so the messages go to a vector that the test holds and
// can read after the run.
class RollbackReasons final : public graph::CommitHook {
 public:
  explicit RollbackReasons(std::vector<std::string>& reasons) : reasons_(reasons) {}
  std::string_view name() const override { return "reasons"; }
  graph::HookStatus before_commit(const graph::ChangeSet&) override { return {}; }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason& reason) override { reasons_.push_back(reason.message); }

 private:
  std::vector<std::string>& reasons_;
};

TEST(DriverMemory, RunningOutOfMemoryFailsAsTheMemoryLimit) {
  graph::TraversalGraph g = graph::build_modern_graph();
  std::vector<std::string> reasons;
  g.add_commit_hook(std::make_unique<RollbackReasons>(reasons));
  // One baseline serves both cases, because each must leave the graph as it found it.
  const std::uint64_t before = g.live_vertex_count();
  const struct {
    const char* name;
    // Far more than one added vertex needs, so the throw ends the run and the limit only shows up
    // in the error: max is 1000000000 here and nullopt in the first case.
    std::optional<std::int64_t> limit;
  } cases[] = {{"no limit set", std::nullopt}, {"a limit set", 1'000'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since a run rewrites the pipeline in place.
    CompiledTraversal t;
    t.graph = &g;
    t.access = GraphAccess::kWrite;
    step::add_step(t.pipeline,
                   step::PipelineEntry::make<step::MutationStep>(step::StepId::kAddV, std::make_unique<AddThenRunOut>()),
                   "__");
    if (c.limit) t.with_options.insert(ShortString("memory.limit"), value::Value::integer(*c.limit));
    Result<TraverserBatch> r = execute_to_list(t);
    ASSERT_FALSE(r.has_value());
    // Looks beneath any context wrapped around the error; get_if gives null for another kind,
    // hence the assert before the fields are read.
    const auto* limit = error::root_cause(*r.error()).get_if<error::TraverserError::ResourceLimitExceeded>();
    ASSERT_NE(limit, nullptr) << r.error()->message();
    EXPECT_EQ(limit->limit, "memory.limit");
    EXPECT_EQ(limit->max, c.limit ? std::optional<std::uint64_t>(*c.limit) : std::nullopt);
    EXPECT_EQ(g.live_vertex_count(), before);
    ASSERT_FALSE(reasons.empty());
    // The vector gathers reasons across both cases, so the last entry is the latest rollback.
    EXPECT_EQ(reasons.back(), "the run ran out of memory");
  }
}

}  // namespace
}  // namespace knotwarden::traversal
