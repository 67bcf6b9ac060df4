// Rendering large results within the display limits: a rendering terminal
// over a million vertices with a row limit (the limit is pushed into the
// run, so 21 vertices are produced and 20 shown), the same without limits
// for contrast, one row holding a million items shown under an item limit,
// and a schema inferred from the million vertices and drawn. Counters: the
// peak of the counting allocator's total above what was in use before the
// call (peak_bytes), and the rendered text's length.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/render/result_render.hpp"
#include "knotwarden/script/terminal/render_terminal.hpp"

namespace {

namespace kw = knotwarden;

constexpr std::size_t kMillion = 1'000'000;

const std::shared_ptr<kw::graph::SharedGraph>& million_vertices() {
  static const std::shared_ptr<kw::graph::SharedGraph> g = [] {
    kw::graph::TraversalGraph graph;
    for (std::size_t i = 0; i < kMillion; ++i) {
      graph.add_vertex_record(std::to_string(i), {"item"}, {});
    }
    return kw::graph::SharedGraph::make(std::move(graph));
  }();
  return g;
}

// The highest allocation total seen while alive, sampled every millisecond
// and at the end.
class RenderPeak {
 public:
  RenderPeak() : base_(kw::base::allocated_bytes_total()), sampler_([this] { sample_until_stopped(); }) {}
  ~RenderPeak() { stop(); }
  // Bytes above the total at construction.
  std::uint64_t stop() {
    if (sampler_.joinable()) {
      done_.store(true);
      sampler_.join();
    }
    note(kw::base::allocated_bytes_total());
    return peak_.load() > base_ ? peak_.load() - base_ : 0;
  }

 private:
  void note(std::uint64_t now) {
    if (now > peak_.load()) peak_.store(now);
  }
  void sample_until_stopped() {
    while (!done_.load()) {
      note(kw::base::allocated_bytes_total());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint64_t base_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread sampler_;
};

void render_script(benchmark::State& state, const char* script) {
  const auto& graph = million_vertices();
  kw::script::ScriptRunInput in;
  in.script = script;
  in.authorizer = std::make_shared<kw::access::PolicyAuthorizer>(kw::access::AccessPolicy::allow_all());
  std::uint64_t peak = 0;
  std::size_t length = 0;
  for (auto _ : state) {
    RenderPeak sampler;
    kw::script::RunResult r = kw::script::script_job_body(graph, in, false);
    const std::uint64_t p = sampler.stop();
    const kw::script::RenderedText* text =
        r.has_value() ? kw::engine::custom_data<kw::script::RenderedText>(*r) : nullptr;
    if (text == nullptr || text->is_error()) {
      state.SkipWithError("rendering failed");
      return;
    }
    length = text->text.size();
    peak = std::max(peak, p);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["text_bytes"] = static_cast<double>(length);
}

void BM_ToTableMillionVerticesMaxRows20(benchmark::State& state) {
  render_script(state, R"(g.with("render.max_rows", 20).v().to_table())");
}
BENCHMARK(BM_ToTableMillionVerticesMaxRows20)->Unit(benchmark::kMicrosecond);

void BM_ToTreeMillionVerticesMaxRows20(benchmark::State& state) {
  render_script(state, R"(g.v().to_tree(#{max_rows: 20}))");
}
BENCHMARK(BM_ToTreeMillionVerticesMaxRows20)->Unit(benchmark::kMicrosecond);

// Without a limit every vertex is produced and drawn: what the pushdown saves.
void BM_ToTableMillionVerticesNoLimit(benchmark::State& state) {
  render_script(state, R"(g.v().to_table(#{no_limit: true}))");
}
BENCHMARK(BM_ToTableMillionVerticesNoLimit)->Unit(benchmark::kMillisecond)->Iterations(3);

// A schema result: the infer_schema step reads every vertex, then the one
// schema is drawn as a tree (no row limit applies to schemas).
void BM_InferSchemaMillionVerticesToTree(benchmark::State& state) {
  render_script(state, R"(g.v().infer_schema().to_tree())");
}
BENCHMARK(BM_InferSchemaMillionVerticesToTree)->Unit(benchmark::kMillisecond);

// One row of a million numbers shown with max_items 10: only the ten kept
// items are copied and written.
void BM_RenderMillionItemsMaxItems10(benchmark::State& state) {
  kw::value::ValueList items;
  items.reserve(kMillion);
  for (std::size_t i = 0; i < kMillion; ++i) items.push_back(kw::value::Value::integer(static_cast<std::int64_t>(i)));
  const std::vector<kw::value::Value> rows{kw::value::Value::list(std::move(items))};
  kw::traversal::RenderOptions options;
  options.max_items = 10;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    RenderPeak sampler;
    auto out = kw::script::render_results(rows, kw::traversal::VisualizeFormat::kJson, options, 1, false);
    peak = std::max(peak, sampler.stop());
    if (!out.has_value()) {
      state.SkipWithError("rendering failed");
      return;
    }
    benchmark::DoNotOptimize(out->text.data());
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_RenderMillionItemsMaxItems10)->Unit(benchmark::kMicrosecond);

}  // namespace
