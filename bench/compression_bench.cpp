// Compression rules and replay. BM_CompressedWrites adds 1M vertices, each
// with a 1 KiB text property, under a compression rule (Arg 1) or without
// one (Arg 0), then reads every value back as text: counters give the plain
// megabytes written and read per second and the property bytes the graph
// holds. BM_ReplayChangeSet replays the change set of a script's dry run
// onto a fresh graph; BM_RunReplayedScript runs that script itself (items
// are the change set's mutations in both).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/replay.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"

namespace {

namespace graph = knotwarden::graph;
namespace script = knotwarden::script;
namespace value = knotwarden::value;

constexpr std::int64_t kTexts = 1'000'000;
constexpr std::size_t kTextBytes = 1024;

// A kilobyte of log-like text: a few fixed phrases, numbers and a word that
// vary with `i`, as real records repeat their shape more than their words.
std::string record_text(std::uint64_t i) {
  static const char* kWords[] = {"alpha",   "bravo",  "charlie", "delta", "echo",  "foxtrot",
                                 "golf",    "hotel",  "india",   "juliet", "kilo", "lima",
                                 "mike",    "november", "oscar", "papa"};
  std::string out;
  out.reserve(kTextBytes + 64);
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < kTextBytes) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    out += "request ";
    out += std::to_string(x % 100000);
    out += " from user ";
    out += kWords[x % 16];
    out += " took ";
    out += std::to_string((x >> 20) % 1000);
    out += " ms with status ";
    out += (x >> 40) % 10 == 0 ? "error; " : "ok; ";
  }
  out.resize(kTextBytes);
  return out;
}

void BM_CompressedWrites(benchmark::State& state) {
  const bool with_rule = state.range(0) != 0;
  double write_seconds = 0;
  double read_seconds = 0;
  std::uint64_t property_bytes = 0;
  std::uint64_t stored_bytes = 0;
  for (auto _ : state) {
    graph::TraversalGraph g;
    if (with_rule) {
      graph::CompressionRule rule;
      rule.label = "log";
      rule.path = std::make_shared<const value::JsonPath>(*value::parse_json_path("$.text"));
      (void)g.set_definition(graph::make_compression_definition("logs", std::move(rule)));
      // A dictionary sampled from a first few records, as recompress gives.
      for (std::uint64_t i = 0; i < 64; ++i) {
        value::PropertyMap p;
        p.insert("text", value::Value::string(value::ShortString(record_text(kTexts + i))));
        (void)g.add_vertex(std::nullopt, {value::ShortString("log")}, std::move(p));
      }
      (void)g.recompress_rule("logs");
    }
    std::vector<std::string> texts;
    texts.reserve(4096);
    for (std::uint64_t i = 0; i < 4096; ++i) texts.push_back(record_text(i));
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kTexts; ++i) {
      value::PropertyMap p;
      p.insert("text", value::Value::string(value::ShortString(texts[static_cast<std::size_t>(i) % texts.size()])));
      (void)g.add_vertex(std::nullopt, {value::ShortString("log")}, std::move(p));
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::uint64_t read = 0;
    for (const graph::ElementRef r : g.vertices()) {
      const value::Value& v = *g.vertex(r)->properties.find("text");
      if (const value::CompressedText* c = v.as_compressed()) {
        const value::DecodedText decoded(*c);
        read += decoded.text().size();
      } else {
        read += v.as_string()->size();
      }
    }
    benchmark::DoNotOptimize(read);
    const auto t2 = std::chrono::steady_clock::now();
    write_seconds += std::chrono::duration<double>(t1 - t0).count();
    read_seconds += std::chrono::duration<double>(t2 - t1).count();
    const graph::MemoryUsage u = g.compute_memory_usage();
    property_bytes = u.property_bytes;
    stored_bytes = with_rule ? u.compressed_stored_bytes : static_cast<std::uint64_t>(kTexts) * kTextBytes;
  }
  const double mb = static_cast<double>(kTexts * kTextBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["write_MB_per_s"] = mb / write_seconds;
  state.counters["read_MB_per_s"] = mb / read_seconds;
  state.counters["property_MB"] = static_cast<double>(property_bytes) / 1e6;
  state.counters["text_stored_MB"] = static_cast<double>(stored_bytes) / 1e6;
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_CompressedWrites)->Arg(0)->Arg(1)->ArgName("rule")->Iterations(1)->Unit(benchmark::kMillisecond);

// A million vertices, each added with three properties: a million
// mutations (an add carries its properties).
constexpr std::string_view kReplayedScript =
    "for i in 0..1000000 { g.add_v(\"p\").property(\"a\", i).property(\"b\", \"text\")"
    ".property(\"c\", 1.5).iterate(); }";

script::ScriptRunInput replay_input() {
  static const auto authorizer =
      std::make_shared<knotwarden::access::PolicyAuthorizer>(knotwarden::access::AccessPolicy::allow_all());
  return script::ScriptRunInput{kReplayedScript, nullptr, script::ScriptLimits::unlimited(), authorizer};
}

const graph::ChangeSet& replayed_changes() {
  static const graph::ChangeSet* changes = [] {
    const script::RaisedErrorScope raised;
    auto answer = script::dry_run_script(graph::SharedGraph::make(), replay_input());
    return new graph::ChangeSet(answer ? std::move(answer->changes) : graph::ChangeSet{});  // NOLINT: lives for the process
  }();
  return *changes;
}

void BM_ReplayChangeSet(benchmark::State& state) {
  const graph::ChangeSet& changes = replayed_changes();
  if (changes.mutations.empty()) {
    state.SkipWithError("the dry run gave no changes");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<graph::TraversalGraph>();
    state.ResumeTiming();
    const knotwarden::Status s = graph::apply_change_set(*g, changes, /*strict=*/true);
    if (!s) {
      state.SkipWithError(s.error()->message().c_str());
      return;
    }
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.counters["mutations"] = static_cast<double>(changes.mutations.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.mutations.size()));
}
BENCHMARK(BM_ReplayChangeSet)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RunReplayedScript(benchmark::State& state) {
  const graph::ChangeSet& changes = replayed_changes();
  const script::ScriptRunInput in = replay_input();
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<graph::SharedGraph> g = graph::SharedGraph::make();
    state.ResumeTiming();
    const script::RaisedErrorScope raised;
    script::RunResult r = script::script_job_body(g, in, /*atomic=*/true);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.mutations.size()));
}
BENCHMARK(BM_RunReplayedScript)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
