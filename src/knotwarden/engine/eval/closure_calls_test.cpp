// Closures made and called, from the dimensions of the call: how many
// variables the closure captures, how many arguments the call passes, the
// form of the call, the callee changing between passes, and a failure in
// the callee or in any one argument. Each script must agree with the
// general road at every operation limit, under a memory bound (which
// counts every operation one by one) and under a progress callback.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/internal/keyword_names.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine::internal {
namespace {

std::string joined_parts(const std::vector<std::string>& parts, const char* sep, const char* none) {
  if (parts.empty()) return none;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::vector<std::string> numbered_names(const char* stem, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(stem + std::to_string(k));
  return out;
}

// A call of `arity` arguments whose argument `failing` (if any) fails at
// the third pass.
std::vector<std::string> call_arguments(std::size_t arity, std::optional<std::size_t> failing) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < arity; ++k) {
    out.push_back(failing == k ? "[i, 1][2 - i]" : k == 0 ? "i" : "(i + " + std::to_string(k) + ")");
  }
  return out;
}

enum class CallForm { ClosureCall, FnOfName, Named, MapHeld, Curried, CallOf };

struct CallShape {
  std::size_t captures;
  std::size_t arity;
  CallForm form;
  bool callee_changes;
  std::optional<std::size_t> failing_argument;
  bool callee_fails;
  // The callee leaves by `return` at one pass (not through its last value).
  bool callee_returns = false;
};

// The loop's body makes the captured locals and the callee (a closure
// over them, where the form has one) at every pass, then calls it.
std::string call_script_of(const CallShape& s) {
  const std::vector<std::string> caps = numbered_names("c", s.captures);
  const std::vector<std::string> params = numbered_names("p", s.arity);
  std::vector<std::string> lets;
  for (std::size_t k = 0; k < s.captures; ++k) lets.push_back("let c" + std::to_string(k) + " = i * " + std::to_string(k + 2) + ";");
  std::vector<std::string> terms = params;
  terms.insert(terms.end(), caps.begin(), caps.end());
  std::string body = joined_parts(terms, " + ", "1");
  if (s.callee_fails) body = "if i == 1 { throw \"callee\" } " + body;
  if (s.callee_returns) body = "if i == 2 { return i * 10; } " + body;
  // (A named function sees no locals: it returns early on its first
  // argument, or at once without one.)
  const std::string named_return =
      s.callee_returns ? "if " + (params.empty() ? std::string("true") : params[0] + " == 2") + " { return 70; } " : "";
  const std::string plist = joined_parts(params, ", ", "");
  const std::string alist = joined_parts(call_arguments(s.arity, s.failing_argument), ", ", "");
  const std::string all_lets = joined_parts(lets, " ", "");
  std::string head;
  std::string make;
  std::string call;
  std::string change;
  switch (s.form) {
    case CallForm::ClosureCall:
      make = "let f = |" + plist + "| { " + body + " };";
      call = "f.call(" + alist + ")";
      change = "f = |" + plist + "| 100;";
      break;
    case CallForm::FnOfName:
      // (A named function sees no locals: the captures are made, not read.)
      head = "fn g(" + plist + ") { " + named_return + joined_parts(params, " + ", "1") + (s.callee_fails ? " + [1][i - 1]" : "") + " } ";
      make = "let f = Fn(\"g\");";
      call = "f.call(" + alist + ")";
      change = "f = |" + plist + "| 200;";
      break;
    case CallForm::Named:
      head = "fn g(" + plist + ") { " + named_return + joined_parts(params, " + ", "1") + (s.callee_fails ? " + [1][i - 1]" : "") + " } ";
      make = "let f = |" + plist + "| { " + body + " };";
      call = "g(" + alist + ") + f.call(" + alist + ")";
      change = "f = Fn(\"g\");";
      break;
    case CallForm::MapHeld:
      make = "let m = #{f: |" + plist + "| { " + body + " }};";
      call = "m.f.call(" + alist + ")";
      change = "m.f = |" + plist + "| 300;";
      break;
    case CallForm::CallOf:
      make = "let f = |" + plist + "| { " + body + " };";
      call = "call(f" + (alist.empty() ? "" : ", " + alist) + ")";
      change = "f = |" + plist + "| 400;";
      break;
    case CallForm::Curried: {
      const std::string more = plist.empty() ? "q" : "q, " + plist;
      make = "let f = (|" + more + "| { q * 1000 + " + body + " }).curry(i);";
      call = "f.call(" + alist + ")";
      change = "f = f.curry(7);";
      break;
    }
  }
  // A callee that changes: made once before the loop and replaced at the
  // second pass, so that the call site meets a new function after it kept
  // one (a curried one grows by one value and no longer fits its arity).
  if (s.callee_changes) {
    return head + "let i = 0; " + all_lets + " " + make + " let s = 0; for i in 0..4 { " + all_lets + " s += " + call +
           "; if i == 1 { " + change + " } } s";
  }
  return head + "let s = 0; for i in 0..3 { " + all_lets + " " + make + " s += " + call + "; } s";
}

Engine closure_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  return engine;
}

void expect_calls_same_everywhere(const std::vector<std::string>& scripts) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    // With and without a bound on memory far above what the scripts take:
    // the unbounded general road serves both.
    for (const std::string& script : scripts) {
      Engine fast = closure_engine(level);
      Engine bounded = closure_engine(level);
      bounded.max_run_memory = std::uint64_t{1} << 32;
      Engine general = closure_engine(level);
      testing::use_general_path(general);
      Engine* const fasts[] = {&fast, &bounded};
      testing::expect_each_same_as_general(fasts, general, script.c_str());
    }
    testing::expect_scripts_same_as_general(scripts, [level] {
      Engine e = closure_engine(level);
      e.progress_interval = 5;
      // (Asked again on every run of the sweep: it keeps nothing between asks.)
      e.progress_callback = [](std::uint64_t count) -> std::optional<Dynamic> {
        if (count < 23) return std::nullopt;
        return Dynamic::from_int(static_cast<std::int64_t>(count));
      };
      return e;
    });
  }
}

TEST(ClosureCallsTest, GeneratedCallsOfEveryWidthMatchTheGeneralRoad) {
  const CallForm forms[] = {CallForm::ClosureCall, CallForm::FnOfName, CallForm::Named,
                            CallForm::MapHeld,     CallForm::Curried,  CallForm::CallOf};
  std::vector<std::string> scripts;
  // Every capture count with every arity for the closure's own call; the
  // other forms sweep the arity with the captures turning with it.
  for (std::size_t captures = 0; captures <= 6; ++captures) {
    for (std::size_t arity = 0; arity <= 6; ++arity) {
      scripts.push_back(call_script_of({captures, arity, CallForm::ClosureCall, false, std::nullopt, false}));
    }
  }
  for (std::size_t f = 1; f < std::size(forms); ++f) {
    for (std::size_t arity = 0; arity <= 6; ++arity) {
      scripts.push_back(call_script_of({(arity + f) % 7, arity, forms[f], false, std::nullopt, false}));
    }
  }
  expect_calls_same_everywhere(scripts);
}

TEST(ClosureCallsTest, GeneratedCalleesChangingAndFailingMatchTheGeneralRoad) {
  const CallForm forms[] = {CallForm::ClosureCall, CallForm::FnOfName, CallForm::Named,
                            CallForm::MapHeld,     CallForm::Curried,  CallForm::CallOf};
  std::vector<std::string> scripts;
  for (const CallForm form : forms) {
    for (const std::size_t arity : {0u, 1u, 2u, 4u}) {
      const std::size_t captures = (arity * 3 + static_cast<std::size_t>(form)) % 7;
      scripts.push_back(call_script_of({captures, arity, form, true, std::nullopt, false}));
      scripts.push_back(call_script_of({captures, arity, form, false, std::nullopt, true}));
      // The failure swept through every argument's place.
      for (std::size_t k = 0; k < arity; ++k) scripts.push_back(call_script_of({captures, arity, form, false, k, false}));
    }
  }
  expect_calls_same_everywhere(scripts);
}

// The pointer call's site from every side it keeps: the callee's kind
// (a closure of 0 to 4 captures, `Fn` of a name, a named function beside
// a closure, a curried pointer, a closure reached by `call(f, ...)`) x
// every arity to 6 x a callee that stays
// or changes after the site kept it x how the callee ends (its value, a
// throw, an early return); the operation limit swept through all of it.
TEST(ClosureCallsTest, GeneratedPointerCallSitesOfEveryKindMatchTheGeneralRoad) {
  struct Kind {
    CallForm form;
    std::size_t captures;
  };
  const Kind kinds[] = {{CallForm::ClosureCall, 0}, {CallForm::ClosureCall, 1}, {CallForm::ClosureCall, 2},
                        {CallForm::ClosureCall, 3}, {CallForm::ClosureCall, 4}, {CallForm::FnOfName, 0},
                        {CallForm::Named, 1},       {CallForm::Curried, 2},     {CallForm::CallOf, 3}};
  enum class End { Value, Throw, Return };
  std::vector<std::string> scripts;
  for (const Kind& kind : kinds) {
    for (std::size_t arity = 0; arity <= 6; ++arity) {
      for (const bool changes : {false, true}) {
        for (const End end : {End::Value, End::Throw, End::Return}) {
          CallShape shape{kind.captures, arity, kind.form, changes, std::nullopt, end == End::Throw};
          shape.callee_returns = end == End::Return;
          scripts.push_back(call_script_of(shape));
        }
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return closure_engine(level); });
  }
}

// Closures that outlive the pass, the function or the block that made
// them, and recursion through a pointer, each checked for its value too.
TEST(ClosureCallsTest, ClosuresOutlivingTheirMakerAndRecursionThroughPointers) {
  const testing::Case cases[] = {
      {"fn mk(c) { let d = c * 2; |x| x + c + d } let fs = []; for i in 0..4 { fs.push(mk(i)); } "
       "let s = 0; for f in fs { s += f.call(1); } s",
       "value: 22"},
      {"let fs = []; for i in 0..3 { let c = i; { let d = 10; fs.push(|| c + d); } c += 100; } "
       "fs.map(|f| f.call())",
       "value: [110, 111, 112]"},
      // Each pass's cell is its own, though the same block is made again.
      {"let fs = []; for i in 0..3 { let c = i; let f = || c; c += 1; fs.push(f); } fs.map(|f| f.call())",
       "value: [1, 2, 3]"},
      {"let f = 0; f = |n| if n < 2 { n } else { f.call(n - 1) + f.call(n - 2) }; let s = 0; "
       "for i in 0..8 { s += f.call(i); } s",
       "value: 33"},
      {"fn d(g, n) { if n == 0 { 0 } else { g.call(g, n - 1) + 1 } } let s = 0; "
       "for i in 0..3 { let k = i; let g = |h, n| d(h, n) + k - k; s += g.call(g, 4 + i); } s",
       "value: 15"},
      // A closure kept in the variable it captures, made at every pass.
      {"let s = 0; for i in 0..5 { let f = 0; f = |x| if x == 0 { i } else { f.call(x - 1) }; s += f.call(3); } s",
       "value: 10"},
      // The same by `call`, and a closure that replaces itself in the
      // variable it captures while it runs: the cells it was called with
      // stay its own to the end of that call.
      {"let s = 0; for i in 0..4 { let f = 0; f = |x| if x == 0 { i } else { call(f, x - 1) + 1 }; s += call(f, 2); } s",
       "value: 14"},
      {"let k = 5; let f = 0; f = |x| { let before = k; f = 0; k += x; before + k }; let g = f; "
       "[g.call(1), call(g, 2), k, f]",
       "value: [11, 14, 8, 0]"},
      // Closures outliving the function that made them, called both ways
      // and curried.
      {"fn mk(c) { let d = c * 2; |x| { d += 1; x + c + d } } let fs = []; for i in 0..3 { fs.push(mk(i)); } "
       "let s = []; for f in fs { s.push(f.call(1)); s.push(call(f, 1)); s.push(f.curry(10).call()); } s",
       "value: [2, 3, 13, 5, 6, 16, 8, 9, 19]"},
      // A captured local handed back by its function (a `return`, one
      // inside a block, the last statement) while a closure the function
      // left behind holds its cell: the caller's value is out of the cell,
      // and changing it changes nothing the closure sees.
      {"fn f() { let x = 1; this.push(|| x); return x; } let fs = []; let y = fs.f(); y += 5; [y, fs[0].call()]",
       "value: [6, 1]"},
      {"fn f() { let x = 1; this.push(|| x); if this.len() > 0 { return x; } 0 } let fs = []; let y = fs.f(); "
       "y += 5; [y, fs[0].call()]",
       "value: [6, 1]"},
      {"fn f() { let x = 1; this.push(|| x); x } let fs = []; let y = fs.f(); y += 5; [y, fs[0].call()]",
       "value: [6, 1]"},
      {"fn f() { let x = [1]; this.push(|| x); return x; } let fs = []; let y = fs.f(); y.push(5); [y, fs[0].call()]",
       "value: [[1, 5], [1]]"},
  };
  for (const OptLevel level : {OptLevel::Off, OptLevel::Basic, OptLevel::Full}) {
    Engine engine = closure_engine(level);
    testing::check_table(std::begin(cases), std::end(cases), &engine);
    std::vector<std::string> scripts;
    for (const testing::Case& c : cases) scripts.emplace_back(c.script);
    testing::expect_scripts_same_as_general(scripts, [level] { return closure_engine(level); });
  }
}

// A call lends a closure's cells to its callee without counting them among
// their holders, so the collection of cycles a run makes as it goes (under
// a progress callback) must still find them held while the call runs: each
// body here leaves six thousand cycles behind (a closure kept in the
// variable it captures), past the count that starts a collection inside
// the call, while its own cells are lent, one of them in a cycle with the
// closure (a map holding the closure that captures it), and after the maker
// is gone. Each call form gives the general road's value, and nothing is
// left of the cells once the run's last collection is made.
TEST(ClosureCallsTest, CellsLentToACallOutliveTheCollectionsMadeWhileItRuns) {
  const testing::Case cases[] = {
      {"let c = [1]; let d = 0; d = || d; let f = |n| { for k in 0..n { let z = 0; z = || z; } c.push(n); c.len() }; "
       "let g = f; [g.call(6000), call(g, 6000), c.len()]",
       "value: [2, 3, 3]"},
      {"let c = 5; let m = #{}; let f = |n| { for k in 0..n { let z = 0; z = || z; } c += 1; m.len() + c }; m.f = f; "
       "let g = f; [g.call(6000), call(g, 6000), c]",
       "value: [7, 8, 7]"},
      {"fn mk() { let c = 1; let m = #{}; let f = |n| { for k in 0..n { let z = 0; z = || z; } c += n; c }; m.f = f; f } "
       "let g = mk(); [g.call(6000), call(g, 6000), g.curry(1).call()]",
       "value: [6001, 12001, 12002]"},
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const bool machine : {true, false}) {
      Engine engine = closure_engine(level);
      if (!machine) testing::use_general_path(engine);
      engine.progress_interval = 1;
      engine.progress_callback = [](std::uint64_t) -> std::optional<Dynamic> { return std::nullopt; };
      for (const testing::Case& c : cases) {
        EXPECT_EQ(testing::run_text(engine, c.script), c.expected) << c.script << (machine ? "" : " (general road)");
        (void)collect_shared_cycles();
        EXPECT_EQ(live_shared_cells_for_testing(), 0u) << c.script;
      }
    }
  }
}

// How a caller reaches a closure's function, and where one of its
// captured variables changes between two calls of it.
enum class Reach { DotCall, CallOf, CurriedDotCall };
enum class Change { Nowhere, InTheClosure, InTheMaker };

// Two calls of one closure of `captures` captures with `arity` arguments
// (the first a variable that changes between them too), the change made
// in the closure's body at each call or by its maker between the calls;
// `fails`: the body throws once its first capture has changed. The value
// shows both calls and the captures after them.
std::string two_call_script(std::size_t captures, Reach reach, std::size_t arity, Change change, bool fails) {
  const std::vector<std::string> caps = numbered_names("c", captures);
  std::vector<std::string> params = numbered_names("p", arity);
  std::string lets;
  for (std::size_t k = 0; k < captures; ++k) lets += "let c" + std::to_string(k) + " = " + std::to_string(k + 1) + "; ";
  std::vector<std::string> args;
  for (std::size_t k = 0; k < arity; ++k) args.push_back(k == 0 ? "x" : std::to_string(k * 10));
  std::vector<std::string> terms = params;
  terms.insert(terms.end(), caps.begin(), caps.end());
  std::string body;
  if (change == Change::InTheClosure && captures != 0) body += "c0 += 1; ";
  if (fails && captures != 0) body += "if c0 > 1 { throw c0; } ";
  if (reach == Reach::CurriedDotCall) {
    params.insert(params.begin(), "q");
    terms.push_back("q * 100");
  }
  body += joined_parts(terms, " + ", "0");
  std::string made = "let f = |" + joined_parts(params, ", ", "") + "| { " + body + " }; ";
  if (reach == Reach::CurriedDotCall) made += "f = f.curry(7); ";
  const std::string alist = joined_parts(args, ", ", "");
  const std::string call = reach == Reach::CallOf ? "call(f" + (alist.empty() ? "" : ", " + alist) + ")"
                                                  : "f.call(" + alist + ")";
  const std::string between = change == Change::InTheMaker && captures != 0 ? "c0 += 10; " : "";
  return lets + "let x = 3; " + made + "let a = " + call + "; " + between + "x += 1; let b = " + call + "; [a, b" +
         (caps.empty() ? "" : ", " + joined_parts(caps, ", ", "")) + "]";
}

// A closure's captured cells as its calls read and change them: every
// capture count to 6 x every way of reaching it x every arity to 6 x
// where a capture changes, and a body that throws once one has, each
// held to the general road at every operation limit, at both levels.
TEST(ClosureCallsTest, GeneratedCapturesChangedBetweenCallsMatchTheGeneralRoad) {
  std::vector<std::string> scripts;
  for (std::size_t captures = 0; captures <= 6; ++captures) {
    for (const Reach reach : {Reach::DotCall, Reach::CallOf, Reach::CurriedDotCall}) {
      for (std::size_t arity = 0; arity <= 6; ++arity) {
        for (const Change change : {Change::Nowhere, Change::InTheClosure, Change::InTheMaker}) {
          if (captures == 0 && change != Change::Nowhere) continue;
          scripts.push_back(two_call_script(captures, reach, arity, change, false));
          if (captures != 0 && change != Change::Nowhere && arity % 3 == 0) {
            scripts.push_back(two_call_script(captures, reach, arity, change, true));
          }
        }
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return closure_engine(level); });
  }
}

// `call(f, ...)` of a local that holds any kind of pointer, or none: the
// call reads the local where it stands only for a closure it can lend
// from, and every other value takes the way a read of it takes.
TEST(ClosureCallsTest, CallOfALocalTakesEveryValueAsTheGeneralRoad) {
  const std::vector<std::string> scripts = {
      "let f = 5; let x = 1; call(f, x)",
      "fn g(a) { a + 1 } let f = Fn(\"g\"); let x = 1; [call(f, x), call(f, x)]",
      "let f = Fn(\"max\"); let x = 1; call(f, x, 2)",
      "let f = (|a, b| a * 10 + b).curry(4); let x = 1; [call(f, x), call(f, x)]",
      "let c = 2; let f = (|a, b| a * c + b).curry(4); let x = 1; [call(f, x), c]",
      "let f = |a| a; let x = 1; call(f, x, x)",
      "let c = 1; let f = 0; f = |n| if n == 0 { c } else { call(f, n - 1) + 1 }; let k = 3; [call(f, k), call(f, k)]",
      "let f = || 1; let s = 0; for i in 0..3 { s += call(f); f = || 2; } s",
      "let f = || {}; call(f)",
      "let c = [1, 2]; let f = |x| { c.push(x); c.len() }; let x = 3; [call(f, x), call(f, x), c]",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return closure_engine(level); });
  }
}

// `call(f, ...)` of a local whose values are all read in place: a value
// whose read copies or goes through a cell (a string, an array, a
// captured local the callee changes) swept through every place of every
// arity to 4 among integers and plain locals that change between passes;
// then the same calls of a local holding a pointer the call does not lend
// (a closure of one parameter more, `Fn` of a name, an integer, a closure
// that puts another in its own variable as it runs, pointers that curry
// containers, whose copy counts each of their values). Each at every
// operation limit, at both levels.
TEST(ClosureCallsTest, GeneratedValuesReadByTheChecksCallMatchTheGeneralRoad) {
  const char* const odd[] = {"t", "a", "c"};
  const char* const plain[] = {"x", "7", "y", "0"};
  const std::string lets = "let t = \"s\"; let a = [1, 2]; let c = 5; let k = 2; let x = 3; let y = -4; ";
  const auto script = [&](const std::string& make, const std::vector<std::string>& args) {
    const std::string alist = joined_parts(args, ", ", "");
    return lets + make + " let out = []; for i in 0..3 { out.push(call(f" + (alist.empty() ? "" : ", " + alist) +
           ")); x += 1; y -= 2; a.push(i); } [out, c, a]";
  };
  std::vector<std::string> scripts;
  for (std::size_t arity = 0; arity <= 4; ++arity) {
    const std::vector<std::string> params = numbered_names("p", arity);
    std::vector<std::string> terms = params;
    terms.push_back("k");
    terms.push_back("c");
    const std::string made = "let f = |" + joined_parts(params, ", ", "") + "| { c += 1; [" +
                             joined_parts(terms, ", ", "") + "] };";
    std::vector<std::string> args;
    for (std::size_t j = 0; j < arity; ++j) args.emplace_back(plain[(j + arity) % std::size(plain)]);
    scripts.push_back(script(made, args));
    for (std::size_t place = 0; place < arity; ++place) {
      for (const char* value : odd) {
        std::vector<std::string> with = args;
        with[place] = value;
        scripts.push_back(script(made, with));
      }
    }
    if (arity == 4) continue;
    const std::vector<std::string> more = numbered_names("p", arity + 1);
    const std::string plist = joined_parts(params, ", ", "");
    scripts.push_back(script("let f = |" + joined_parts(more, ", ", "") + "| k;", args));
    scripts.push_back("fn g(" + plist + ") { [" + joined_parts(params, ", ", "") + "] } " +
                      script("let f = Fn(\"g\");", args));
    scripts.push_back(script("let f = 5;", args));
    const std::string qlist = joined_parts(numbered_names("q", arity), ", ", "");
    scripts.push_back("fn h(m" + std::string(arity == 0 ? "" : ", ") + qlist + ") { [m" +
                      std::string(arity == 0 ? "" : ", ") + qlist + "] } " +
                      script("let f = Fn(\"h\").curry([1, [2, 3]]);", args));
    scripts.push_back(script("let f = (|m" + std::string(arity == 0 ? "" : ", ") + plist + "| [m, c]).curry(#{a: [4, 5]});",
                             args));
    scripts.push_back(script("let f = 0; f = |" + plist + "| { f = |" + plist + "| [0]; [k, c] };", args));
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return closure_engine(level); });
  }
}

// A call refused because every frame of the machine is in use goes the
// general road's way with the pointer its check left in place, which
// counts the pointer's copy once, as the read of a pointer into a register
// does. At the bottom of a recursion that fills the frames, copies of a
// closure of 300 captures bring the value work near its bound (2^20 under
// that operation limit), then one refused call fails: a stack overflow
// short of the bound, past it the operation limit. The fewest copies that
// take the call past it, and one fewer, end alike for the pointer read in
// place and for one made into a register.
TEST(ClosureCallsTest, ACallRefusedAtTheMachinesLastFrameCountsThePointersCopyOnce) {
  std::string lets;
  const std::vector<std::string> caps = numbered_names("c", 300);
  for (const std::string& c : caps) lets += "let " + c + " = 1; ";
  // (The closure is made at the bottom: each call down would copy it.)
  const std::string recursion = "fn r(n) { if n == 0 { BOTTOM } else { r(n - 1) } } ";
  const auto script = [&](const std::string& bottom, std::size_t depth) {
    return testing::filled(recursion, "BOTTOM", bottom) + "r(" + std::to_string(depth) + ")";
  };
  Engine engine = closure_engine(OptLevel::Basic);
  engine.max_call_levels = 1u << 20;
  engine.max_operations = std::uint64_t{1} << 20;
  const auto fits = [&](std::size_t depth) { return testing::run_text(engine, script("0", depth)).rfind("value: ", 0) == 0; };
  // The deepest recursion whose last call finds a frame.
  std::size_t full = 64;
  while (fits(full * 2)) full *= 2;
  for (std::size_t step = full / 2; step != 0; step /= 2) {
    if (fits(full + step)) full += step;
  }
  ASSERT_GT(full, std::size_t{1000});
  // (A named function sees no locals: the value after the pointer is a
  // literal, read in place, or an operator's of as many characters, made
  // into a register.)
  const auto refused = [&](const char* value, std::size_t copies) {
    return testing::run_text(engine, script(lets + "let f = |z| { if z == 1 { " + joined_parts(caps, "; ", "") +
                                                " } 1 }; for j in 0.." + std::to_string(copies) +
                                                " { let g = f; } call(f, " + value + ")",
                                            full));
  };
  const auto short_of_bound = [&](std::size_t copies) {
    return refused("n*1", copies).rfind("error: ErrorStackOverflow", 0) == 0;
  };
  std::size_t past = 1;
  while (past < 8192 && short_of_bound(past)) past *= 2;
  ASSERT_LT(past, std::size_t{8192});
  for (std::size_t step = past / 4; step != 0; step /= 2) {
    if (!short_of_bound(past - step)) past -= step;
  }
  ASSERT_GT(past, std::size_t{8});
  for (const std::size_t copies : {past - 1, past}) {
    EXPECT_EQ(refused("100", copies), refused("n*1", copies)) << copies;
  }
}

// A capturing closure as an array function's callback, kept in a
// variable that is handed to the function twice, a capture changed by
// the callback or by the maker between the two runs.
TEST(ClosureCallsTest, GeneratedCapturingCallbacksMatchTheGeneralRoad) {
  struct Use {
    const char* params;
    const char* body;
    const char* call;
  };
  const Use uses[] = {
      {"x", "x * 10 + $", "a.map(f)"},
      {"x", "(x + $) % 2 == 0", "a.filter(f)"},
      {"s, x", "s + x * ($)", "a.reduce(f, 0)"},
      {"x, y", "if $ > 100 { y - x } else { x - y }", "{ let b = a; b.sort(f); b }"},
  };
  std::vector<std::string> scripts;
  for (const Use& use : uses) {
    for (const std::size_t captures : {0u, 1u, 3u}) {
      for (const Change change : {Change::Nowhere, Change::InTheClosure, Change::InTheMaker}) {
        if (captures == 0 && change != Change::Nowhere) continue;
        const std::vector<std::string> caps = numbered_names("c", captures);
        std::string lets;
        for (std::size_t k = 0; k < captures; ++k) lets += "let c" + std::to_string(k) + " = " + std::to_string(k + 1) + "; ";
        std::string body = use.body;
        body.replace(body.find('$'), 1, joined_parts(caps, " + ", "1"));
        if (change == Change::InTheClosure && captures != 0) body = "c0 += 1; " + body;
        const std::string between = change == Change::InTheMaker && captures != 0 ? "c0 += 100; " : "";
        scripts.push_back(lets + "let a = [3, 1, 4, 2]; let f = |" + use.params + "| { " + body + " }; let r = " +
                          use.call + "; " + between + "[r, " + use.call +
                          (caps.empty() ? "" : ", " + joined_parts(caps, ", ", "")) + "]");
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return closure_engine(level); });
  }
}

// The program of the script's first `for` loop's body, made as a run
// makes it.
std::string closure_loop_listing(std::string_view script, OptLevel level) {
  EmitOptions options{true, true};
  options.special_call_name = &maybe_keyword_name;
  options.skip_plain_blocks = true;
  return testing::loop_listing(script, options, level);
}

// A closure whose captures have their slots is one instruction, with the
// block's and the sharing's counts its own and the curry's (the call, the
// pointer, each capture) after them; a capture the parser could not place
// keeps the block's instructions, as does the block the optimizer leaves
// unfolded. Values, errors and counts at every limit are the general
// road's either way.
TEST(ClosureCallsTest, AClosureIsMadeByOneInstructionWhereItsCapturesHaveTheirSlots) {
  const struct {
    const char* script;
    OptLevel level;
    bool one_instruction;
  } cases[] = {
      {"let s = 0; for i in 0..3 { let c = i; let f = |x| x + c; s += f.call(1); } s", OptLevel::Basic, true},
      {"let s = 0; for i in 0..3 { s += (|x| x + i + s).call(1); } s", OptLevel::Basic, true},
      {"let s = 0; for i in 0..3 { let c = i; let f = |x| x + c; s += f.call(1); } s", OptLevel::Off, false},
  };
  for (const auto& c : cases) {
    const std::string listing = closure_loop_listing(c.script, c.level);
    EXPECT_EQ(listing.find("Closure ") != std::string::npos, c.one_instruction) << c.script << "\n" << listing;
    EXPECT_EQ(listing.find("ShareCells") == std::string::npos, c.one_instruction) << c.script << "\n" << listing;
    EXPECT_EQ(listing.find("Untaken"), std::string::npos) << c.script << "\n" << listing;
    Engine fast = closure_engine(c.level);
    Engine general = closure_engine(c.level);
    testing::use_general_path(general);
    testing::expect_same_as_general(fast, general, c.script);
  }
}

// A pointer's or a cell's block freed on a thread is the next one that
// thread makes, and a thread that ends with blocks kept gives them back
// (the sanitized build's leak check fails otherwise).
TEST(ClosureCallsTest, PointerAndCellBlocksAreMadeAgainWhereTheyWereFreed) {
  const auto blocks = [] {
    Dynamic f = Dynamic::from_fn_ptr(FnPtr::script_ref(ImmutableString("g"), 1, 7));
    Dynamic c = Dynamic::into_shared(Dynamic::from_int(1));
    return std::pair{reinterpret_cast<std::uintptr_t>(&f.as_fn_ptr()), reinterpret_cast<std::uintptr_t>(&c.as_shared())};
  };
  const auto first = blocks();
  const auto again = blocks();
  EXPECT_EQ(first.first, again.first);
  EXPECT_EQ(first.second, again.second);
  // Two alive at once: the second comes from the heap, and both go back.
  {
    Dynamic a = Dynamic::from_fn_ptr(FnPtr::by_name(ImmutableString("a")));
    Dynamic b = Dynamic::from_fn_ptr(FnPtr::by_name(ImmutableString("b")));
    EXPECT_NE(&a.as_fn_ptr(), &b.as_fn_ptr());
  }
  std::thread worker([&blocks] {
    for (int k = 0; k < 3; ++k) blocks();
  });
  worker.join();
  Engine engine = closure_engine(OptLevel::Basic);
  EXPECT_EQ(testing::run_text(engine, "let s = 0; for i in 0..5 { let c = i; let f = |x| x + c; s += f.call(1); } s"),
            "value: 15");
}

// `call(f, ...)` copies the closure's curry as a read of `f` would (the
// value work of one value per capture), whether it reads the pointer
// where it stands or into a register: a run whose copies pass the value
// work's bound, long before its operations reach their limit, stops where
// the general road stops, with the same count. (`f.call` copies nothing:
// it runs to its end on both roads.)
TEST(ClosureCallsTest, CurryCopiesPastTheValueWorkBoundStopAsOnTheGeneralRoad) {
  constexpr std::size_t kCaptures = 120;
  std::string lets;
  const std::string reads = joined_parts(numbered_names("c", kCaptures), "; ", "");
  for (std::size_t k = 0; k < kCaptures; ++k) lets += "let c" + std::to_string(k) + " = 1; ";
  struct Form {
    const char* params;
    const char* call;
    bool copies;
  };
  const Form forms[] = {
      {"", "call(f)", true},           {"x", "call(f, i)", true},        {"x, y", "call(f, i, s)", true},
      {"x", "call(f, i + 1)", true},   {"x, y", "call(f, 2, i)", true},  {"x", "f.call(i)", false},
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    for (const Form& form : forms) {
      const std::string script = lets + "let f = |" + form.params + "| { if c0 < 0 { " + reads +
                                 " } 1 }; let s = 0; for i in 0..20000 { s += " + form.call + "; } s";
      Engine general = closure_engine(level);
      general.max_operations = std::uint64_t{1} << 20;
      testing::use_general_path(general);
      RunStats expected_stats;
      const std::string expected = testing::run_text(general, script, &expected_stats);
      // (The scripts show it: each stops but the one that copies nothing.)
      EXPECT_EQ(expected.starts_with("error: ErrorTooManyOperations"), form.copies) << form.call << ": " << expected;
      for (const bool bounded : {false, true}) {
        Engine fast = closure_engine(level);
        fast.max_operations = general.max_operations;
        if (bounded) fast.max_run_memory = std::uint64_t{1} << 32;
        RunStats stats;
        EXPECT_EQ(testing::run_text(fast, script, &stats), expected) << form.call << (bounded ? " bounded" : "");
        EXPECT_EQ(stats.operations, expected_stats.operations) << form.call << (bounded ? " bounded" : "");
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
