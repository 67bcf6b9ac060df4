// Script functions and closures called back from native functions (the
// array and map functions' callbacks, a sort's comparer): their bodies run
// as the programs the compile kept for them, on the road a script's own
// call takes. Generated from the native function, the callback's form, the
// body's shape and the way the body ends, each script must agree with the
// general road at every operation limit, and none may leave a statement
// to the tree.
//
// A native call holds its own copy of a closure's pointer and lends the
// closure's cells to each call's frame, where the general road copies them
// in: generated from the native function, how many variables the closure
// captures, where a variable it reaches changes while the calls run, and a
// callback that throws part way, the cells too must come out alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/value_work_room.hpp"

namespace knotwarden::engine::internal::callback_program_cases {
namespace {

// How a native function calls its callback: the parameters it passes, the
// element's name among them (`this` where it binds the element so), the
// value the callback makes of it, and what the body's value must become.
struct Native {
  const char* params;
  const char* element;
  const char* value;
  // The call, with `$` for the callback.
  const char* call;
  // The body's last value turned into what the native function wants.
  const char* finish;
  // An early `return` at the element 8.
  const char* early;
  // A map's function walks `m`; any other an array `a`.
  bool on_map = false;
};

const Native kNatives[] = {
    {"x", "x", "x * 2", "a.map($)", "$", "return 8;"},
    {"x", "x", "x * 3", "a.filter($)", "($) % 2 == 0", "return true;"},
    {"acc, x", "x", "acc + x", "a.reduce($, 0)", "$", "return acc;"},
    {"x, y", "x", "y - x", "{ a.sort($); a }", "$", "return 1;"},
    {"x", "x", "x + 1", "a.all($)", "($) > 0", "return true;"},
    {"x", "x", "x - 1", "a.some($)", "($) > 6", "return false;"},
    {"i", "this", "this + i", "{ a.for_each($); a }", "this = $", "this = -1; return;"},
    {"x", "x", "x", "{ a.retain($); a }", "($) % 4 != 1", "return false;"},
    {"s, x", "x", "s - x", "a.reduce_rev($, 100)", "$", "return s;"},
    {"x, y", "x", "x - y", "a.order($)", "$", "return 0;"},
    {"p, x", "x", "x % 3", "{ a.dedup($); a }", "($) == p % 3", "return false;"},
    {"x", "x", "x", "a.index_of($)", "($) % 4 == 0", "return false;"},
    {"x", "x", "x + 1", "a.find($, 1)", "($) % 2 == 0", "return false;"},
    {"x", "x", "x * 2", "a.find_map($)", "if x > 6 { $ }", "return ();"},
    {"x", "x", "x", "{ let d = a.drain($); [d, a] }", "($) % 2 == 1", "return true;"},
    {"x, y", "x", "x * y", "a.zip([1, 2, 3, 4, 5], $)", "$", "return 0;"},
    {"k, v", "v", "v * 2", "m.map($)", "$", "return 8;", true},
    {"k, v", "v", "v * 3", "m.filter($)", "($) % 2 == 0", "return true;", true},
    {"k, v", "v", "v", "{ let d = m.drain($); [d, m] }", "($) % 2 == 1", "return false;", true},
    {"k, v", "v", "v", "{ let d = m.retain($); [d, m] }", "($) % 4 != 1", "return false;", true},
};

// What a native function walks, made before the callback.
std::string walked_of(const Native& n) {
  return n.on_map ? "let m = #{a: 5, b: 3, c: 8, d: 1, e: 6}; " : "let a = [5, 3, 8, 1, 6]; ";
}

enum class Form { Closure, Capturing, Named };
enum class Shape { Expression, Statements, Branch, Loop, NestedCallback };
enum class Leave { Value, Return, Throw, Fault };

std::string replaced(std::string text, const std::string& with) {
  const std::size_t at = text.find('$');
  return at == std::string::npos ? text : text.replace(at, 1, with);
}

// The body: the shape around the native function's value, ended as asked
// at the element 8 (the other elements end by their value).
std::string body_of(const Native& n, Form form, Shape shape, Leave leave) {
  std::string value = n.value;
  if (form == Form::Capturing) value = "(" + value + ") * k - k + 1 - 1";
  std::string body;
  switch (shape) {
    case Shape::Expression: body = replaced(n.finish, value); break;
    case Shape::Statements: body = "let t = " + value + "; t += 1; t -= 1; " + replaced(n.finish, "t"); break;
    case Shape::Branch:
      body = std::string("if ") + n.element + " > 4 { " + replaced(n.finish, value) + " } else { " +
             replaced(n.finish, value + " + 0") + " }";
      break;
    case Shape::Loop:
      body = "let s = 0; for j in 0..3 { if j == 2 { break; } s += j; } " + replaced(n.finish, value + " + s - 1");
      break;
    case Shape::NestedCallback:
      body = "let w = [1, 2].map(|z| z + 1); " + replaced(n.finish, value + " + w[1] - 3");
      break;
  }
  const std::string at = std::string("if ") + n.element + " == 8 { ";
  switch (leave) {
    case Leave::Value: break;
    case Leave::Return: body = at + n.early + " } " + body; break;
    case Leave::Throw: body = at + "throw \"callback\"; } " + body; break;
    case Leave::Fault: body = at + "let q = [1]; q[5] += 1; } " + body; break;
  }
  return body;
}

std::string callback_script(const Native& n, Form form, Shape shape, Leave leave) {
  const std::string body = body_of(n, form, shape, leave);
  std::string head = walked_of(n);
  std::string callback;
  switch (form) {
    case Form::Closure: callback = std::string("|") + n.params + "| { " + body + " }"; break;
    case Form::Capturing:
      head += "let k = 2; ";
      callback = std::string("|") + n.params + "| { " + body + " }";
      break;
    case Form::Named:
      head = std::string("fn g(") + n.params + ") { " + body + " } " + head;
      callback = "Fn(\"g\")";
      break;
  }
  return head + replaced(n.call, callback);
}

Engine callback_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  return engine;
}

std::vector<std::string> callback_scripts() {
  const Form forms[] = {Form::Closure, Form::Capturing, Form::Named};
  const Shape shapes[] = {Shape::Expression, Shape::Statements, Shape::Branch, Shape::Loop, Shape::NestedCallback};
  const Leave leaves[] = {Leave::Value, Leave::Return, Leave::Throw, Leave::Fault};
  std::vector<std::string> scripts;
  std::size_t turn = 0;
  for (const Native& n : kNatives) {
    // Every form with every way out, the shapes turning through them;
    // then every shape of the plain closure.
    for (const Form form : forms) {
      for (const Leave leave : leaves) scripts.push_back(callback_script(n, form, shapes[turn++ % 5], leave));
    }
    for (const Shape shape : shapes) scripts.push_back(callback_script(n, Form::Closure, shape, Leave::Value));
  }
  return scripts;
}

// Where a variable the callback reaches changes while the native calls it:
// nowhere, a captured variable in the callback's body, the variable that
// holds the walked array (or map), or the one that holds the closure (which
// then captures itself: the native's copy is all that holds it after).
enum class Change { Nowhere, Captured, Walked, ClosureLocal };

// How the calls end at the element 8, if they do: a throw, or an `exit`
// that ends the whole run with the callback's value.
enum class Stop { None, Throw, Exit };

// The closure kept in `f` (where the callee's change of `f` reaches it),
// its value the native's `value` plus each capture.
std::string cell_script(const Native& n, std::size_t captures, Change change, Stop stop) {
  std::string head = walked_of(n);
  std::string value = n.value;
  std::string shown = n.on_map ? "m" : "a";
  for (std::size_t k = 0; k < captures; ++k) {
    const std::string c = "c" + std::to_string(k);
    head += "let " + c + " = " + std::to_string(k + 1) + "; ";
    value += " + " + c;
    shown += ", " + c;
  }
  std::string body;
  const std::string at = std::string("if ") + n.element + " == 8 { ";
  if (stop == Stop::Throw) body += at + "throw \"callback\"; } ";
  if (stop == Stop::Exit) body += at + "exit(" + value + "); } ";
  switch (change) {
    case Change::Nowhere: break;
    case Change::Captured: body += captures == 3 ? "c0 += 1; c2 -= 2; " : "c0 += 1; "; break;
    case Change::Walked: body += n.on_map ? "m = #{z: 7}; " : "a = [7]; "; break;
    case Change::ClosureLocal: body += "f = (); "; break;
  }
  body += replaced(n.finish, "(" + value + ")");
  head += std::string("let f = (); f = |") + n.params + "| { " + body + " }; ";
  return head + "let r = " + replaced(n.call, "f") + "; [r, " + shown + "]";
}

std::vector<std::string> cell_scripts() {
  std::vector<std::string> scripts;
  for (const Native& n : kNatives) {
    for (const std::size_t captures : {0, 1, 3}) {
      for (const Change change : {Change::Nowhere, Change::Captured, Change::Walked, Change::ClosureLocal}) {
        if (change == Change::Captured && captures == 0) continue;
        for (const Stop stop : {Stop::None, Stop::Throw, Stop::Exit}) {
          scripts.push_back(cell_script(n, captures, change, stop));
        }
      }
    }
  }
  return scripts;
}

// Both sets of scripts.
std::vector<std::string> all_scripts() {
  std::vector<std::string> scripts = callback_scripts();
  const std::vector<std::string> cells = cell_scripts();
  scripts.insert(scripts.end(), cells.begin(), cells.end());
  return scripts;
}

TEST(NativeCallbackProgramsTest, GeneratedCallbacksMatchTheGeneralRoadAtEveryLimit) {
  const std::vector<std::string> scripts = all_scripts();
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return callback_engine(level); });
  }
  // Under a memory bound (every operation counted one by one) and a
  // progress callback that ends the run part way.
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine e = callback_engine(OptLevel::Basic);
    e.max_run_memory = std::uint64_t{1} << 32;
    e.progress_interval = 7;
    e.progress_callback = [](std::uint64_t count) -> std::optional<Dynamic> {
      if (count < 61) return std::nullopt;
      return Dynamic::from_int(static_cast<std::int64_t>(count));
    };
    return e;
  });
}

// An error with every call it passed through, each with its position:
// what a caller of the script reads of it.
std::string error_chain(const EvalError& e) {
  std::string out;
  for (const EvalAltResult* at = e.get(); at != nullptr; at = at->inner.get()) {
    const Position pos = at->pos;
    out += std::string(at->variant_name()) + " " + at->text + " at " + std::to_string(pos.line()) + ":" +
           std::to_string(pos.pos()) + "; ";
  }
  return out;
}

std::string full_outcome(Engine& engine, const std::string& script, RunStats& stats) {
  const EngineResult<Ast> ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->message();
  const EvalResult r = run_ast(engine, *ast, stats);
  return r ? "value: " + debug_dynamic(*r) : "error: " + error_chain(r.error());
}

// The errors with every call they passed through and its place, the
// values and the counts; and every cell gone once the run's last
// collection is made, on each road (a lent cell dropped as if counted
// would free it under its holders, one never let go would outlive the run).
TEST(NativeCallbackProgramsTest, CallbackFailuresNameTheSameCallsAndPlaces) {
  for (const std::string& script : all_scripts()) {
    Engine fast = callback_engine(OptLevel::Basic);
    Engine general = callback_engine(OptLevel::Basic);
    testing::use_general_path(general);
    RunStats fast_stats;
    RunStats general_stats;
    const std::string expected = full_outcome(general, script, general_stats);
    (void)collect_shared_cycles();
    EXPECT_EQ(live_shared_cells_for_testing(), 0u) << script << " (general road)";
    EXPECT_EQ(full_outcome(fast, script, fast_stats), expected) << script;
    EXPECT_EQ(fast_stats.operations, general_stats.operations) << script;
    (void)collect_shared_cycles();
    EXPECT_EQ(live_shared_cells_for_testing(), 0u) << script;
    EXPECT_EQ(expected.find("parse:"), std::string::npos) << script;
  }
}

TEST(NativeCallbackProgramsTest, CallbackBodiesNeverReachTheTree) {
  for (const std::string& script : all_scripts()) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = callback_engine(level);
      RunStats stats;
      (void)testing::run_text(engine, script, &stats);
      EXPECT_EQ(stats.tree_statements, 0u) << script;
    }
  }
}

// A collection of cycles made while a callback runs (under a progress
// callback, as a run makes them as it goes) must find the lent cells held
// by the native's copy of the pointer: each call leaves thousands of cycles
// behind, past the count that starts a collection, while the closure's
// maker is gone, the closure's own variable no longer holds it, and one of
// its cells is in a cycle with it.
TEST(NativeCallbackProgramsTest, LentCellsOutliveTheCollectionsMadeWhileCallbacksRun) {
  const std::string maker =
      "fn mk() { let c = 1; let m = #{}; let f = (); "
      "f = |x, y| { for k in 0..1500 { let z = 0; z = || z; } f = (); c += 1; m.len() + c + x - y }; m.f = f; f } ";
  const char* const uses[] = {
      "let g = mk(); [[1, 2, 3].map(|x| g.call(x, 0)), [1, 2, 3].map(g.curry(0)), g.call(0, 0)]",
      "let g = mk(); let a = [3, 1, 2]; a.sort(g); [a, g.call(0, 0)]",
      "let g = mk(); [[1, 2, 3].reduce(g, 0), [4, 5].zip([1, 2], g), g.call(0, 0)]",
      "let g = mk(); let a = [3, 1, 2]; [a.order(|x, y| g.call(x, y)), a.filter(g.curry(1)), g.call(0, 0)]",
      "let g = mk(); [#{a: 1, b: 2}.map(|k, v| g.call(v, 0)), g.call(0, 0)]",
      "[[1, 2, 3].map(mk().curry(1)), [1, 2].reduce(mk(), 5)]",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const char* use : uses) {
      std::optional<std::string> expected;
      for (const bool machine : {false, true}) {
        Engine engine = callback_engine(level);
        if (!machine) testing::use_general_path(engine);
        engine.progress_interval = 1;
        engine.progress_callback = [](std::uint64_t) -> std::optional<Dynamic> { return std::nullopt; };
        const std::string script = maker + use;
        const std::string got = testing::run_text(engine, script);
        EXPECT_TRUE(got.starts_with("value: ")) << script << ": " << got;
        if (!expected) {
          expected = got;
        } else {
          EXPECT_EQ(got, *expected) << script;
        }
        (void)collect_shared_cycles();
        EXPECT_EQ(live_shared_cells_for_testing(), 0u) << script << (machine ? "" : " (general road)");
      }
    }
  }
}

// Which calls share a slot of a cache level's recent answers follows the
// call hashes' seed, which changes from one process to the next: a script
// function's body must run on the same road whichever names share its slot.
TEST(NativeCallbackProgramsTest, CallsRunTheirProgramsWhicheverNamesShareARecentSlot) {
  const std::uint64_t slot = hash_fn_name_arity("f", 1) & 15;
  std::string sharing;
  std::string apart;
  for (int k = 0; sharing.empty() || apart.empty(); ++k) {
    const std::string name = "g" + std::to_string(k);
    std::string& kind = (hash_fn_name_arity(name, 1) & 15) == slot ? sharing : apart;
    if (kind.empty()) kind = name;
  }
  std::vector<RunStats> seen;
  for (const std::string& other : {sharing, apart}) {
    const std::string script = "fn f(x) { let y = x + 1; y } fn " + other + "(x) { let y = x * 2; y } " +
                               "let s = 0; for i in 0..4 { s += f(i) + " + other + "(i); s += [i].map(Fn(\"f\"))[0]; } " +
                               "[s, f(1), " + other + "(2)]";
    Engine engine = callback_engine(OptLevel::Basic);
    RunStats stats;
    EXPECT_EQ(testing::run_text(engine, script, &stats), "value: [32, 2, 4]") << script;
    EXPECT_EQ(stats.tree_statements, 0u) << script;
    seen.push_back(stats);
  }
  // The same road for both: the same answers found without a search.
  EXPECT_EQ(seen[0].operations, seen[1].operations);
  EXPECT_EQ(seen[0].cache_hits, seen[1].cache_hits);
  EXPECT_EQ(seen[0].module_searches, seen[1].module_searches);
}

// A native function's calls of its callback hold one copy of the pointer
// for all of them, whichever native makes them: one call of a closure
// curried with a long array copies that array twice for every native (the
// native's copy of the pointer, the call's copy of its curried value), none
// once more. Counted as the value work the run's budget has left before
// and after the native's call, with the array at two lengths: what the
// native copies besides (its own small values) cancels out.
TEST(NativeCallbackProgramsTest, EachNativeCopiesItsCallbackOnceForAllItsCalls) {
  struct Use {
    const char* params;
    const char* body;
    const char* call;
  };
  const Use uses[] = {
      {"x", "x", "a.map(f)"},
      {"x", "true", "a.filter(f)"},
      {"s, x", "s + x", "a.reduce(f, 0)"},
      {"s, x", "s + x", "a.reduce_rev(f, 0)"},
      {"x", "false", "a.some(f)"},
      {"x", "true", "a.all(f)"},
      {"x", "true", "a.find(f)"},
      {"x", "true", "a.find(f, 0)"},
      {"x", "true", "a.index_of(f)"},
      {"x", "true", "a.index_of(f, 0)"},
      {"x", "x", "a.find_map(f)"},
      {"x", "x", "a.find_map(f, 0)"},
      {"x", "x", "a.for_each(f)"},
      {"x", "true", "a.retain(f)"},
      {"x", "false", "a.drain(f)"},
      {"x, y", "x - y", "a.zip([2], f)"},
      {"x, y", "x - y", "b.sort(f)"},
      {"x, y", "x - y", "b.order(f)"},
      {"x, y", "false", "b.dedup(f)"},
      {"k, v", "v", "m.map(f)"},
      {"k, v", "true", "m.filter(f)"},
      {"k, v", "false", "m.drain(f)"},
      {"k, v", "true", "m.retain(f)"},
  };
  auto probe = std::make_shared<Module>();
  ASSERT_TRUE(register_native_fn(*probe, "work_left", {}, [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                const std::optional<ValueWorkRoom> room = value_work_room();
                return Dynamic::from_int(room ? static_cast<std::int64_t>(room->room) : -1);
              }).has_value());
  const auto work = [&](const Use& use, OptLevel level, bool machine, int length) {
    Engine engine = callback_engine(level);
    engine.global_modules.push_back(probe);
    engine.max_operations = std::uint64_t{1} << 40;
    if (!machine) testing::use_general_path(engine);
    // (One element, one entry, one pair: one call; two to sort.)
    const std::string script = "let long = []; long.pad(" + std::to_string(length) + ", 0); let f = (|l, " +
                               use.params + "| { l.len(); " + use.body + " }).curry(long); long = (); let a = [1]; "
                               "let b = [2, 1]; let m = #{k: 1}; let before = work_left(); " + use.call +
                               "; before - work_left()";
    return testing::run_text(engine, script);
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    for (const bool machine : {true, false}) {
      for (const Use& use : uses) {
        const std::string shorter = work(use, level, machine, 1000);
        const std::string longer = work(use, level, machine, 2000);
        ASSERT_TRUE(shorter.starts_with("value: ") && longer.starts_with("value: ")) << use.call << ": " << shorter;
        EXPECT_EQ(std::stoll(longer.substr(7)) - std::stoll(shorter.substr(7)), 2 * 1000)
            << use.call << (machine ? "" : " (general road)");
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal::callback_program_cases
