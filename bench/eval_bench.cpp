// Run cost of the vesk evaluator: a tight counting loop (three operations
// per iteration) and a call-heavy recursive Fibonacci, and the shapes next
// to them (another operand, a longer body, `while`, `if` in a loop, other
// forms of the recursion, pushes of a call's result, beside other work and
// into a map's entry, string growth, a map of string keys, methods on
// script objects). Scripts are compiled once; only the run is measured.
// The same work in Lua 5.4 is in eval_yardstick.lua, for comparison on
// this machine.
#include <benchmark/benchmark.h>

#include <string>

#include "knotwarden/engine/packages/standard_packages.hpp"

#include "script_run_loop.hpp"

namespace {

using knotwarden::engine::Engine;

void run_script(benchmark::State& state, const char* script) {
  Engine engine = Engine::for_scripts();
  knotwarden::bench::time_script_runs(state, engine, script);
}

void BM_EvalSumLoop(benchmark::State& state) {
  run_script(state, "let s = 0; for i in 0..10000000 { s += i; } s");
}
BENCHMARK(BM_EvalSumLoop)->Unit(benchmark::kMillisecond);

void BM_EvalFib25(benchmark::State& state) {
  run_script(state, "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } } fib(25)");
}
BENCHMARK(BM_EvalFib25)->Unit(benchmark::kMillisecond);

// With the standard packages (push, append, maps) and no data-size
// limits, as in Lua.
void run_with_packages(benchmark::State& state, const char* script) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(knotwarden::engine::thread_standard_module());
  knotwarden::bench::time_script_runs(state, engine, script);
}

void BM_EvalSumTwiceLoop(benchmark::State& state) {
  run_script(state, "let s = 0; for i in 0..10000000 { s += i * 2; } s");
}
BENCHMARK(BM_EvalSumTwiceLoop)->Unit(benchmark::kMillisecond);

void BM_EvalFiveStatementLoop(benchmark::State& state) {
  run_script(state,
             "let a = 0; let b = 0; let c = 0; "
             "for i in 0..1000000 { let t = i % 7; a += t; b = b + a % 3; c -= t * 2; a = a % 1000; } a + b + c");
}
BENCHMARK(BM_EvalFiveStatementLoop)->Unit(benchmark::kMillisecond);

void BM_EvalWhileLoop(benchmark::State& state) {
  run_script(state, "let s = 0; let i = 0; while i < 10000000 { s += i; i += 1; } s");
}
BENCHMARK(BM_EvalWhileLoop)->Unit(benchmark::kMillisecond);

// The test after the body: a `do` loop's body is a program, its test is
// read on the tree.
void BM_EvalDoWhileLoop(benchmark::State& state) {
  run_script(state, "let s = 0; let i = 0; do { s += i; i += 1; } while i < 10000000; s");
}
BENCHMARK(BM_EvalDoWhileLoop)->Unit(benchmark::kMillisecond);

void BM_EvalIfInLoop(benchmark::State& state) {
  run_script(state, "let s = 0; for i in 0..10000000 { if i % 3 == 0 { s += i; } else { s -= 1; } } s");
}
BENCHMARK(BM_EvalIfInLoop)->Unit(benchmark::kMillisecond);

void BM_EvalFibReturn25(benchmark::State& state) {
  run_script(state, "fn fib(n) { if n < 2 { return n; } return fib(n - 1) + fib(n - 2); } fib(25)");
}
BENCHMARK(BM_EvalFibReturn25)->Unit(benchmark::kMillisecond);

void BM_EvalFibLocals25(benchmark::State& state) {
  run_script(state, "fn fib(n) { if n < 2 { return n; } let a = fib(n - 1); let b = fib(n - 2); a + b } fib(25)");
}
BENCHMARK(BM_EvalFibLocals25)->Unit(benchmark::kMillisecond);

void BM_EvalPushCallResult1M(benchmark::State& state) {
  run_with_packages(state, "fn f(x) { x * 3 + 1 } let a = []; for i in 0..1000000 { a.push(f(i)); } a.len()");
}
BENCHMARK(BM_EvalPushCallResult1M)->Unit(benchmark::kMillisecond);

// A push beside other work in one body, and a push into an array held in
// a map's entry: each reaches the array through another road than a
// plain local's.
void BM_EvalPushAndAdd1M(benchmark::State& state) {
  run_with_packages(state, "let a = []; let s = 0; for i in 0..1000000 { a.push(i); s += i; } s + a.len()");
}
BENCHMARK(BM_EvalPushAndAdd1M)->Unit(benchmark::kMillisecond);

void BM_EvalPushIntoMapEntry1M(benchmark::State& state) {
  run_with_packages(state, "let m = #{ a: [] }; for i in 0..1000000 { m.a.push(7); } m.a.len()");
}
BENCHMARK(BM_EvalPushIntoMapEntry1M)->Unit(benchmark::kMillisecond);

void BM_EvalStringPlusAssign100k(benchmark::State& state) {
  run_with_packages(state, "let s = \"\"; for i in 0..100000 { s += i; } s.len()");
}
BENCHMARK(BM_EvalStringPlusAssign100k)->Unit(benchmark::kMillisecond);

void BM_EvalStringAppend100k(benchmark::State& state) {
  run_with_packages(state, "let s = \"\"; for i in 0..100000 { s.append(i); } s.len()");
}
BENCHMARK(BM_EvalStringAppend100k)->Unit(benchmark::kMillisecond);

void BM_EvalStringKeyMap100k(benchmark::State& state) {
  run_with_packages(state,
                    "let m = #{}; for i in 0..100000 { m[`k${i}`] = i; } "
                    "let s = 0; for i in 0..100000 { s += m[`k${i}`]; } s");
}
BENCHMARK(BM_EvalStringKeyMap100k)->Unit(benchmark::kMillisecond);

void BM_EvalObjectMethods1M(benchmark::State& state) {
  run_with_packages(state,
                    "fn bump(d) { this.n += d; this.n } let o = #{ n: 0 }; let s = 0; "
                    "for i in 0..1000000 { s += o.bump(i % 5); } s");
}
BENCHMARK(BM_EvalObjectMethods1M)->Unit(benchmark::kMillisecond);

// A script's long run of `let xN = N;` and one read of the last, as a
// generated configuration would be: compiled and run from its text each
// time, and compiled once with only its runs measured.
std::string declaration_run(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "let x" + std::to_string(i) + " = " + std::to_string(i) + "; ";
  text += "x" + std::to_string(n - 1);
  return text;
}

void BM_EvalDeclarationRunFromText(benchmark::State& state) {
  Engine engine = Engine::for_scripts();
  const std::string text = declaration_run(100'000);
  for (auto _ : state) {
    auto ast = knotwarden::engine::compile(engine, text);
    if (!ast) {
      state.SkipWithError(ast.error()->message().c_str());
      return;
    }
    auto r = knotwarden::engine::run_ast(engine, *ast);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->tag());
  }
}
BENCHMARK(BM_EvalDeclarationRunFromText)->Unit(benchmark::kMillisecond);

void BM_EvalDeclarationRun(benchmark::State& state) { run_script(state, declaration_run(100'000).c_str()); }
BENCHMARK(BM_EvalDeclarationRun)->Unit(benchmark::kMillisecond);

}  // namespace
