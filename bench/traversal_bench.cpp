// Bulking and the pipeline frame, per traverser.
#include <benchmark/benchmark.h>

#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {
namespace {

using value::TraverserValue;
using value::Value;

// Each benchmark builds its input batch once, copies it with the timer paused and moves the copy
// into the call under test, since that call consumes its batch. The bulking cases repeat 1000
// values over a million traversers, so there is much to merge; the pipeline cases give every
// traverser its own vertex and use steps that do no work of their own, which leaves the cost of
// the frame. Every iteration also gets a new TraversalContext, so no context state passes from one
// run to the next.
TraverserBatch vertices(std::size_t n, std::uint32_t distinct) {
  TraverserBatch b;
  b.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    b.push_back({TraverserValue::vertex({static_cast<std::uint32_t>(i % distinct), 1}), kNoPath, 1,
                 kNoSack});
  }
  return b;
}

// The value is the position modulo `distinct`, so numbers(1000000, 1000) holds each of 0 to 999
// exactly 1000 times. `distinct` is the divisor and must not be zero.
TraverserBatch numbers(std::size_t n, std::int64_t distinct) {
  TraverserBatch b;
  b.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    b.push_back({TraverserValue::computed(Value::integer(static_cast<std::int64_t>(i) % distinct)),
                 kNoPath, 1, kNoSack});
  }
  return b;
}

void BM_BulkVertices1Mover1k(benchmark::State& state) {
  const TraverserBatch input = vertices(1000000, 1000);
  for (auto _ : state) {
    state.PauseTiming();
    TraverserBatch b = input;
    TraversalContext ctx;
    state.ResumeTiming();
    Result<BulkResult> r = bulk_traversers(ctx, std::move(b), "barrier", false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_BulkVertices1Mover1k)->Unit(benchmark::kMillisecond);

void BM_BulkIntegers1Mover1k(benchmark::State& state) {
  const TraverserBatch input = numbers(1000000, 1000);
  for (auto _ : state) {
    state.PauseTiming();
    TraverserBatch b = input;
    TraversalContext ctx;
    state.ResumeTiming();
    Result<BulkResult> r = bulk_traversers(ctx, std::move(b), "barrier", false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_BulkIntegers1Mover1k)->Unit(benchmark::kMillisecond);

// Keeps every traverser, so the next step receives the batch at full size. It has no fields, so a
// clone is just a new object.
class PassAll final : public step::FilterStep {
 public:
  void display(std::string& out) const override { out += "pass()"; }
  Result<bool> test(TraversalContext&, const Traverser&) const override { return true; }
  std::unique_ptr<step::FilterStep> clone() const override { return std::make_unique<PassAll>(); }
};

class Same final : public step::MapStep {
 public:
  void display(std::string& out) const override { out += "identity()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override { return t; }
  // The step hands back the traverser it was given, so there is no new element for a path.
  bool extends_path() const override { return false; }
  std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<Same>(); }
};

// `steps` identity-like steps, alternating a filter and a map.
step::Pipeline identity_chain(std::size_t steps) {
  step::Pipeline p;
  for (std::size_t i = 0; i < steps; ++i) {
    // Even positions get the filter: a chain of 1 is a filter alone, 2 is a filter and a map, 8 is
    // four of each.
    if (i % 2 == 0) {
      step::add_step(
          p,
          step::PipelineEntry::make(step::StepId::kFilter,
                                    std::unique_ptr<step::FilterStep>(std::make_unique<PassAll>())),
          "__");
    } else {
      step::add_step(
          p,
          step::PipelineEntry::make(step::StepId::kIdentity,
                                    std::unique_ptr<step::MapStep>(std::make_unique<Same>())),
          "__");
    }
  }
  return p;
}

// Runs 1M unbulked traversers through the chain per iteration, with the
// interruption checks armed; `requirements` empty records whole paths.
void run_chain(benchmark::State& state, const step::Pipeline& p,
               const std::vector<PathRequirement>& requirements) {
  constexpr std::size_t kTraversers = 1'000'000;
  // With as many distinct values as traversers, i % distinct is i, so no two traversers share a
  // vertex.
  const TraverserBatch input = vertices(kTraversers, kTraversers);
  // Nothing sets this flag, so it never ends a run.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    state.PauseTiming();
    TraverserBatch b = input;
    TraversalContext ctx;
    ctx.interrupt = InterruptState::for_run(ClockTime::from_millis(600000), flag);
    state.ResumeTiming();
    Result<TraverserBatch> r = execute_pipeline(ctx, p, std::move(b), {}, nullptr, requirements);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kTraversers);
  // The rate flag multiplies by the iterations and divides by the time: 8 steps make 8 million
  // traverser steps per iteration, so 0.5 s per iteration reads as 16 million per second. The
  // items figure counts traversers only, whatever the chain's length.
  state.counters["traverser_steps_per_s"] = benchmark::Counter(
      static_cast<double>(kTraversers * p.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Per-traverser cost of the frame: a filter and a map step, paths recorded.
void BM_PipelineFramePerTraverser(benchmark::State& state) {
  run_chain(state, identity_chain(2), {});
}
BENCHMARK(BM_PipelineFramePerTraverser)->Unit(benchmark::kMillisecond);

// Per-step cost of the loop (goal: 10M unbulked traversers per second per
// step), paths not recorded.
void BM_StepLoopPerStep(benchmark::State& state) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  // One entry per step, as many as identity_chain adds to the pipeline.
  run_chain(state, identity_chain(steps),
            std::vector<PathRequirement>(steps, PathRequirement::none()));
}
BENCHMARK(BM_StepLoopPerStep)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::traversal
