// Compile cost of the vesk front end: a five-step traversal script (the
// common case: one short script per call) and a 200-line script with
// functions, closures, loops, switches and literals.
#include <benchmark/benchmark.h>

#include <string>

#include "knotwarden/engine/eval/compile.hpp"

namespace {

using knotwarden::engine::compile;
using knotwarden::engine::Engine;

const char kTraversal[] =
    "g.v().has_label(\"person\").out(\"knows\").has(\"age\", P.gt(30)).values(\"name\").to_list()";

// Twenty ten-line sections, each a different mix of the grammar.
std::string two_hundred_lines() {
  std::string s;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    s += "/// Scores item " + n + ".\n";
    s += "fn score" + n + "(a, b) { let t = a * 2 + b ** 2 - " + n + "; if t > 10 { t } else { -t } }\n";
    s += "let xs" + n + " = [1, 2, 3, \"four\", 5.5, 'c', #{k: " + n + ", \"q r\": [true, false]}];\n";
    s += "let total" + n + " = 0;\n";
    s += "for (x, i) in xs" + n + " { if type_of(x) == \"i64\" { total" + n + " += x * i; } }\n";
    s += "let f" + n + " = |v| v + total" + n + " + score" + n + "(v, 1);\n";
    s += "switch total" + n + " { 0 => \"none\", 1..=9 => \"few\", _ => `many: ${total" + n + "}` };\n";
    s += "let m" + n + " = g.v().has(\"rank\", " + n + ").out_e(\"rel\").in_v().value_map(true).to_list();\n";
    s += "while total" + n + " > 100 && m" + n + ".len() != 0 { total" + n + " /= 2; }\n";
    s += "try { f" + n + ".call(total" + n + ") } catch (e) { throw e; }\n";
  }
  return s;
}

void BM_CompileTraversal(benchmark::State& state) {
  Engine engine = Engine::for_scripts();
  for (auto _ : state) {
    auto ast = compile(engine, kTraversal);
    benchmark::DoNotOptimize(ast);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (sizeof kTraversal - 1));
}
BENCHMARK(BM_CompileTraversal);

void BM_Compile200Lines(benchmark::State& state) {
  const std::string script = two_hundred_lines();
  Engine engine = Engine::for_scripts();
  for (auto _ : state) {
    auto ast = compile(engine, script);
    if (!ast) state.SkipWithError(ast.error()->message().c_str());
    benchmark::DoNotOptimize(ast);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_Compile200Lines);

// A fresh engine per script, as the system builds one per run: the
// interner starts empty every time.
void BM_CompileTraversalFreshEngine(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine = Engine::for_scripts();
    auto ast = compile(engine, kTraversal);
    benchmark::DoNotOptimize(ast);
  }
}
BENCHMARK(BM_CompileTraversalFreshEngine);

}  // namespace
