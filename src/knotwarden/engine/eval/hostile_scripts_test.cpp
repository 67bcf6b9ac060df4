// Scripts written to hurt the host: values that reach themselves through a
// closure's captured variables, searches built to be quadratic, appends in
// a loop, very long programs. Each must end quickly with its value or the
// limit's error, under the sanitizers and with nothing leaked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/eval/file_module_resolver.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

using testing::Case;
using testing::run_text;

// Each case on the general road and as register programs.
class HostileScriptsTest : public ::testing::TestWithParam<bool> {
 protected:
  Engine system_engine() const {
    Engine engine = Engine::for_scripts();
    engine.max_operations = 10000000;
    engine.max_call_levels = 32;
    testing::set_fast_roads_for_testing(engine, GetParam());
    engine.global_modules.push_back(thread_standard_module());
    return engine;
  }

  std::string run_hostile(std::string_view script) const {
    Engine engine = system_engine();
    return testing::run_text(engine, script);
  }
};

TEST_P(HostileScriptsTest, ValuesThatReachThemselvesThroughCapturesEnd) {
  // A closure capturing the variable it is stored in, a map holding a
  // closure that captures the map, and two closures capturing each other:
  // every walk over them (measuring, printing, hashing, membership) ends.
  const Case cases[] = {
      {"let f = 0; f = || f; [f, f].len()", "value: 2"},
      {"let m = #{}; let g = || m; m.x = g; m.len()", "value: 1"},
      {"let m = #{}; let g = || m; m.x = g; `${m}`.len() > 0", "value: true"},
      {"let m = #{}; let g = || m; m.x = g; switch m { _ => 1 }", "value: 1"},
      {"let m = #{}; let g = || m; m.x = g; \"x\" in m", "value: true"},
      {"let a = 0; let b = 0; a = || a.call() + b.call(); b = || a.call() + b.call(); [a, b].len()", "value: 2"},
      {"let a = 0; let b = 0; a = || [a, b]; b = || [b, a]; type_of(a)", "value: \"Fn\""},
      {"let m = #{}; let g = || m; m.x = g; m.to_json()",
       "error: ErrorRuntime: Runtime error: a shared value is being written while it is serialised (line 1, "
       "position 39)"},
      {"let m = #{}; let g = || m; m.x = g; let c = m; c.to_json()",
       "error: ErrorRuntime: Runtime error: a shared value contains itself (line 1, position 50)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_hostile(c.script), c.expected) << c.script;
    // The run freed the cycles it made.
    EXPECT_EQ(live_shared_cells_for_testing(), 0u) << c.script;
  }
  // Returned to the host, printed there, then dropped: the cycles stay
  // until the next collection.
  for (const char* script : {"let f = 0; f = || f; [f, f]", "let m = #{}; let g = || m; m.x = g; m"}) {
    const std::string got = run_hostile(script);
    EXPECT_TRUE(got.starts_with("value: ")) << script << " gave " << got;
    EXPECT_GT(collect_shared_cycles(), 0u) << script;
    EXPECT_EQ(live_shared_cells_for_testing(), 0u) << script;
  }
}

TEST_P(HostileScriptsTest, CollectingCyclesKeepsCellsInUse) {
  // A cell held from outside any cell, and a cycle hanging from it.
  Dynamic held = Dynamic::into_shared(Dynamic::from_int(1));
  Dynamic loop = Dynamic::into_shared(Dynamic::from_array({}));
  const_cast<SharedCell&>(loop.as_shared()).value.as_array_mut().push_back(loop);
  const_cast<SharedCell&>(held.as_shared()).value = Dynamic::from_array({loop});
  loop = Dynamic();
  EXPECT_EQ(collect_shared_cycles(), 0u);
  EXPECT_EQ(live_shared_cells_for_testing(), 2u);
  held = Dynamic();
  EXPECT_EQ(collect_shared_cycles(), 1u);
  EXPECT_EQ(live_shared_cells_for_testing(), 0u);
}

TEST_P(HostileScriptsTest, LongSearchesStayLinear) {
  // A haystack of 2^20 'a' and a needle of 2^18 'a' ending in 'b': a
  // search that compares the needle at every place does 2^38 steps.
  const std::string setup =
      "let h = \"a\"; while h.len() < 1048576 { h += h; } "
      "let n = \"a\"; while n.len() < 262144 { n += n; } n.pop(); n += \"b\"; ";
  const Case cases[] = {
      {"(h - n).len()", "value: 1048576"},
      {"let x = h; x -= n; x.len()", "value: 1048576"},
      {"h.contains(n)", "value: false"},
      {"h.index_of(n)", "value: -1"},
      {"h.index_of(n, 5)", "value: -1"},
      {"let x = h; x.replace(n, \"\"); x.len()", "value: 1048576"},
      {"h.split(n).len()", "value: 1"},
      {"let x = h + n; x.index_of(n)", "value: 1048576"},
      {"let x = h + n; (x - n).len()", "value: 1048576"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_hostile(setup + c.script), c.expected) << c.script;
}

TEST_P(HostileScriptsTest, AssignmentsThroughAnIndexCheckTheContainer) {
  Engine engine = system_engine();
  engine.max_map_size = 3;
  engine.max_array_size = 4;
  engine.tokens.max_string_size = 1000;
  const Case cases[] = {
      {"let m = #{a: 1, b: 2, c: 3}; m.d = 4; m.len()", "error: ErrorDataTooLarge: Size of object map too large (line 1, position 34)"},
      {"let m = #{a: 1, b: 2, c: 3}; m[\"d\"] = 4; m.len()",
       "error: ErrorDataTooLarge: Size of object map too large (line 1, position 37)"},
      {"let m = #{a: 1, b: 2, c: 3}; m[\"c\"] = 4; m.c", "value: 4"},
      // Each element within the limit, the container past it.
      {"let s = \"\"; s.pad(400, 'x'); let m = #{}; for k in [\"a\", \"b\", \"c\"] { m[k] = s + \"y\"; } m.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 75)"},
      {"let s = \"\"; s.pad(400, 'x'); let a = [1, 2, 3]; for i in 0..3 { a[i] = s; } a.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 70)"},
      {"let m = #{x: #{a: 1, b: 2}}; m.x.c = 3; m.x.len()", "error: ErrorDataTooLarge: Size of object map too large (line 1, position 36)"},
      {"let a = [1, 2, 3, 4]; for i in 0..4 { a[i] = i * 2; } a", "value: [0, 2, 4, 6]"},
      // Curried values are checked as the pointer is made, in each form.
      {"let f = Fn(\"x\"); f.curry(1, 2, 3, 4, 5)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 20)"},
      {"let f = Fn(\"x\"); curry(f, 1, 2, 3, 4, 5)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 18)"},
      {"let s = \"\"; s.pad(600, 'x'); let t = s; let f = || s + t; 1",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 49)"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::run_text(engine, c.script), c.expected) << c.script;
}

TEST_P(HostileScriptsTest, AppendsInALoopStayLinear) {
  const Case cases[] = {
      {"let a = []; loop { a += 1; }", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 22)"},
      {"let a = []; loop { a.push(1); }", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 22)"},
      {"let a = []; for i in 0..99999 { a.push(i); } a.len()", "value: 99999"},
      {"let a = []; for i in 0..99999 { a += [i]; } a.len()", "value: 99999"},
      {"let s = \"\"; for i in 0..400000 { s += 'x'; } s.len()", "value: 400000"},
      {"let s = \"\"; for i in 0..400000 { s += \"x\"; } s.len()", "value: 400000"},
      // An append after a change the growth check did not see is measured whole.
      {"let b = \"\"; b.pad(16777000, 'x'); let c = \"\"; c.pad(1000, 'x'); let a = [\"\"]; a += 1; a[0] = b; a += c; "
       "a.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 99)"},
      {"let b = \"\"; b.pad(16777000, 'x'); let c = \"\"; c.pad(1000, 'x'); let a = [\"\"]; a.push(1); a.insert(0, b); "
       "a.push(c); a.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 108)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_hostile(c.script), c.expected) << c.script;
}

TEST_P(HostileScriptsTest, ElementAssignmentsInALoopStayLinearAndExact) {
  // Under the system's limits: each assignment adds its element's change
  // to the container's known sizes instead of measuring it whole.
  const Case linear[] = {
      {"let m = #{}; for i in 0..99999 { m[to_string(i)] = i; } m.len()", "value: 99999"},
      {"let m = #{x: #{}}; for i in 0..99998 { m.x[to_string(i)] = \"v\"; } m.x.len()", "value: 99998"},
      {"let m = #{}; for i in 0..100001 { m[to_string(i)] = i; } m.len()",
       "error: ErrorDataTooLarge: Size of object map too large (line 1, position 51)"},
  };
  for (const Case& c : linear) EXPECT_EQ(run_hostile(c.script), c.expected) << c.script;

  // The known sizes never drift from a whole measure, up or down: replaced
  // keys, shrunk elements, shared captures, and changes made elsewhere.
  Engine engine = system_engine();
  engine.max_map_size = 3;
  engine.max_array_size = 4;
  engine.tokens.max_string_size = 1000;
  // Every script starts with p, a 600-byte string.
  const std::string p = "let p = \"\"; p.pad(600, 'x'); ";
  const Case exact[] = {
      {"let m = #{}; for k in [\"a\", \"b\", \"c\"] { m[k] = 1; } for i in 0..10 { m[\"a\"] = i; } m.len()", "value: 3"},
      {"let m = #{}; for k in [\"a\", \"b\", \"c\", \"d\"] { m[k] = 1; } m.len()",
       "error: ErrorDataTooLarge: Size of object map too large (line 1, position 80)"},
      {"let m = #{x: #{}}; for k in [\"a\", \"b\", \"c\"] { m.x[k] = 1; } m.len()",
       "error: ErrorDataTooLarge: Size of object map too large (line 1, position 83)"},
      {"let m = #{}; m.a = p; m.a = \"\"; m.b = p; m.a = \"y\"; m.len()", "value: 2"},
      {"let m = #{}; m.a = p; m.b = \"y\"; m.b = p; m.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 67)"},
      {"let m = #{}; m.a = [p]; m.a[0] = \"\"; m.b = [p]; m.b += [\"y\"]; m.a[0] = p; m.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 99)"},
      // A captured variable counts once, however many elements reach it.
      {"let f = || p; let m = #{}; m.a = f; m.b = f; m.c = 1; m.len()", "value: 3"},
      // Changed through its capture after the container was measured.
      {"let c = [1, 2]; let f = || c; let m = #{}; m.f = f; m.x = [1]; c += [3, 4]; m.y = 1; m.len()",
       "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 110)"},
      {"let c = [1, 2]; let f = || c; let m = #{}; m.f = f; m.x = [1]; c.push(3); c.push(4); m.y = 1; m.len()",
       "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 119)"},
      {"let s = \"\"; let f = || s; let a = [f]; a.push(1); s += p; a.push(p); a.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 90)"},
      // A map made anew in the same variable is measured anew.
      {"let m = #{}; m.a = p; m = #{}; m.b = p; m.len()", "value: 1"},
  };
  for (const Case& c : exact) EXPECT_EQ(testing::run_text(engine, p + c.script), c.expected) << c.script;
}

// A method that changes part of a value (m.a.push(x)) is held to the
// limits for the whole value the chain starts at: nested arrays each within
// them can together pass them. Pushes in a loop stay linear.
TEST_P(HostileScriptsTest, MethodsOnAPartCheckTheWholeValue) {
  Engine engine = system_engine();
  engine.max_array_size = 6;
  engine.tokens.max_string_size = 1000;
  const std::string p = "let p = \"\"; p.pad(400, 'x'); ";
  const Case cases[] = {
      {"let m = #{a: [], b: []}; m.a.push(p); m.b.push(p); m.a.push(p); m.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 85)"},
      {"let m = [[], []]; m[0].push(1); m[0].push(2); m[1].push(3); m[1].push(4); m[1].push(5); m.len()",
       "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 109)"},
      {"let m = #{x: #{a: [1, 2], b: [1, 2]}}; m.x.a.append([3, 4, 5]); m.len()",
       "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 75)"},
      {"let m = #{a: [\"\"], b: []}; m.b.push(p); m.a[0].pad(700, 'y'); m.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 77)"},
      // A method through `this` of a script method changes the caller's part.
      {"fn grow(x) { this.push(x) } let m = #{a: [], b: [p]}; m.a.grow(p); m.a.grow(p); m.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 101)"},
      // Within the limits, and after something else changed the value.
      {"let m = #{a: [], b: []}; m.a.push(p); m.b.push(\"y\"); m.b.push(1); m.a.push(2); m.b.len()", "value: 2"},
      {"let m = #{a: [], b: []}; m.a.push(p); m.b = [p]; m.a.push(\"y\"); m.b.push(p); m.a.len()",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 98)"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::run_text(engine, p + c.script), c.expected) << c.script;

  const Case linear[] = {
      {"let m = #{a: [], b: [1, 2]}; for i in 0..99998 { m.a.push(i); } m.a.len()", "value: 99998"},
      {"let m = #{a: [], b: [1, 2]}; for i in 0..99999 { m.a.push(i); } m.a.len()",
       "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 54)"},
      {"let m = [[], [1, 2]]; for i in 0..99996 { m[0].push(i); } m[0].len()", "value: 99996"},
  };
  for (const Case& c : linear) EXPECT_EQ(run_hostile(c.script), c.expected) << c.script;
}

TEST_P(HostileScriptsTest, ManyDeclarationsCompileInLinearTime) {
  // Each declaration and each reference finds its variable without
  // searching the ones declared before.
  std::string script;
  for (int i = 0; i < 100000; ++i) script += "let x" + std::to_string(i) + " = " + std::to_string(i) + "; ";
  script += "let x5 = x5 + 1; x99999 + x5 + x0";
  EXPECT_EQ(run_hostile(script), "value: 100005");

  // Each declaration reads the first one: the optimizer, too, finds a name
  // without searching the stack of names declared since.
  script = "let x0 = 1; ";
  for (int i = 1; i < 100000; ++i) script += "let x" + std::to_string(i) + " = x0 + " + std::to_string(i) + "; ";
  script += "let x0 = 2; x99999 + x0";
  EXPECT_EQ(run_hostile(script), "value: 100002");
}

TEST_P(HostileScriptsTest, ByteOrderMarksAndNulBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(run_hostile(bom + "40 + 2"), "value: 42");
  EXPECT_TRUE(run_hostile(bom + bom + "1").starts_with("error: ErrorParsing: ")) << "only the first mark is skipped";
  // A thrown string holding a NUL byte: the message shows it escaped.
  EXPECT_EQ(run_hostile("throw \"a\\x00b\";"), "error: ErrorRuntime: Runtime error: a\\0b (line 1, position 1)");
}

// A traversal is one method chain, a link a step: a chain of thousands of
// links compiles and runs at top level and inside a function (its own
// bound, not the nesting depth); past the bound it is refused cleanly.
TEST_P(HostileScriptsTest, LongMethodChains) {
  const auto chain = [](std::string head, int links) {
    for (int i = 0; i < links; ++i) head += i % 2 == 0 ? ".to_upper()" : ".to_lower()";
    return head;
  };
  EXPECT_EQ(run_hostile(chain("\"a\"", 1000) + ".len()"), "value: 1");
  EXPECT_EQ(run_hostile(chain("\"a\"", 4095)), "value: \"A\"");
  EXPECT_EQ(run_hostile("fn f(s) { " + chain("s", 1000) + " } f(\"b\")"), "value: \"b\"");
  EXPECT_EQ(run_hostile("let m = #{a: #{b: 1}}; m.a.b = 2; " + chain("m.a.b.to_string()", 10)), "value: \"2\"");
  const std::string refused = run_hostile(chain("\"a\"", 4097));
  EXPECT_TRUE(refused.starts_with("error: ErrorParsing: Syntax error: Expression exceeds maximum complexity")) << refused;
}

// A loop that catches an error each turn pays a few operations a turn for
// far more work (the failed search and its signature, the message, the
// caught value): catching counts that work, so the loop meets the operation
// limit within some tens of thousands of turns whatever it catches.
TEST_P(HostileScriptsTest, CaughtErrorsCountAgainstTheOperationLimit) {
  const char* const failing_turns[] = {
      "[1][5]", "nope(i)", "i.nope()", "[i] + 2", "throw i;", "P.regex(\"(\")", "f(i)",
  };
  for (const char* turn : failing_turns) {
    const std::string script = std::string("fn f(i) { [1][i + 1] } let n = 0; for i in 0..100000 { try { ") + turn +
                               " } catch { n += 1; } } n";
    EXPECT_TRUE(run_hostile(script).starts_with("error: ErrorTooManyOperations: ")) << script << " gave "
                                                                                       << run_hostile(script);
    // A few thousand caught errors stay well inside the limit.
    std::string few = script;
    few.replace(few.find("100000"), 6, "2000");
    EXPECT_EQ(run_hostile(few), "value: 2000") << few;
  }
}

// A loop that copies a large array each turn pays a few operations a turn
// for a thousand values copied: the copies count against the operation
// limit (past a million values whatever the limit) whichever way the turn
// copies, and the limit's error ends the loop.
TEST_P(HostileScriptsTest, CopiesCountAgainstTheOperationLimit) {
  Engine engine = system_engine();
  engine.max_operations = 200000;
  const char* const copying_turns[] = {
      "let b = a;", "f(a);", "let b = g(a);", "let b = [a];", "let b = a + [];", "c = a;",
  };
  for (const char* turn : copying_turns) {
    const std::string script =
        std::string("fn f(x) { x.len() } fn g(x) { x } let a = []; for i in 0..1000 { a.push(i); } let c = (); "
                    "let n = 0; for i in 0..20000 { ") +
        turn + " n += 1; } n";
    const std::string out = run_text(engine, script);
    EXPECT_TRUE(out.starts_with("error: ErrorTooManyOperations: ")) << script << " gave " << out;
    // Half a million values copied stay inside it.
    std::string few = script;
    few.replace(few.find("20000"), 5, "500");
    EXPECT_EQ(run_text(engine, few), "value: 500") << few;
  }
}

// Many values, each within every per-value limit, can still add up: a run
// is bounded by the bytes its thread holds beyond what it held at the
// start. `hold(n)` and `drop(n)` stand for n bytes the counting allocator
// saw allocated and freed (the test binaries do not count their own).
TEST_P(HostileScriptsTest, ARunIsBoundedByTheMemoryItHolds) {
  Engine engine = system_engine();
  Module m;
  const auto note = [](bool alloc) {
    return [alloc](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
      const auto n = static_cast<std::uint64_t>(a[0]->as_int());
      if (alloc) {
        base::thread_allocation_note_alloc(n);
      } else {
        base::thread_allocation_note_free(n);
      }
      return Dynamic();
    };
  };
  ASSERT_TRUE(register_native_fn(m, "hold", {kIntType}, note(true)).has_value());
  ASSERT_TRUE(register_native_fn(m, "drop", {kIntType}, note(false)).has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  const auto run = [&](std::string_view script) {
    const std::int64_t before = base::thread_allocation_counters().current_bytes;
    std::string out = run_text(engine, script);
    base::thread_allocation_note_free(
        static_cast<std::uint64_t>(base::thread_allocation_counters().current_bytes - before));
    return out;
  };

  engine.max_run_memory = 1000;
  EXPECT_EQ(run("hold(600); hold(600); 1"),
            "error: ErrorDataTooLarge: Memory of the run too large (line 1, position 23)");
  // Not an error a script can catch, also inside a function.
  EXPECT_EQ(run("fn f() { for i in 0..10 { hold(300); } } try { f() } catch { 2 }").substr(0, 53),
            "error: ErrorDataTooLarge: Memory of the run too large");
  EXPECT_EQ(run("hold(600); drop(600); hold(600); drop(600); hold(900); 1"), "value: 1");
  // What the thread held before the run does not count against it.
  base::thread_allocation_note_alloc(5000);
  EXPECT_EQ(run("hold(900); 1"), "value: 1");
  base::thread_allocation_note_free(5000);

  engine.max_run_memory = 0;
  EXPECT_EQ(run("hold(600); hold(600); 1"), "value: 1");
}

// A switch of many arms compiles in time linear in its arms, whatever the
// arms hold (literals, guards that share one literal, ranges), and so does a
// script of many blocks.
TEST_P(HostileScriptsTest, ManyArmsAndBlocksCompileInLinearTime) {
  const auto arms = [](std::string_view item, auto arm) {
    std::string script = "switch " + std::string(item) + " { ";
    for (int i = 0; i < 100000; ++i) script += arm(i);
    return script + " _ => -1 }";
  };
  const auto n = [](int i) { return std::to_string(i); };
  EXPECT_EQ(run_hostile(arms("99998", [&](int i) { return n(i) + " => " + n(i) + ", "; })), "value: 99998");
  EXPECT_EQ(run_hostile(arms("1", [&](int i) { return "1 if false => " + n(i) + ", "; })), "value: -1");
  EXPECT_EQ(run_hostile(arms("7", [&](int i) { return n(i) + ".." + n(i + 1) + " => " + n(i) + ", "; })),
            "value: 7");
  EXPECT_EQ(run_hostile(arms("\"s5\"", [&](int i) { return "\"s" + n(i) + "\" => " + n(i) + ", "; })),
            "value: 5");
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "{ " + n(i) + "; } ";
  EXPECT_EQ(run_hostile(blocks), "value: 99999");
}

// A compile is work of the run: a long one meets the progress callback (the
// host's time-out and interrupt) and the run's memory bound as it goes, not
// after its whole tree is built, and a short one never asks.
TEST_P(HostileScriptsTest, ACompileAnswersTheProgressCallbackAndTheMemoryBound) {
  std::string script = "switch 1 { ";
  for (int i = 0; i < 200000; ++i) script += std::to_string(i) + " => " + std::to_string(i) + ", ";
  script += "_ => 0 }";
  Engine engine = system_engine();
  std::uint64_t asked = 0;
  engine.progress_callback = [&asked](std::uint64_t) -> std::optional<Dynamic> {
    return ++asked >= 3 ? std::optional<Dynamic>(Dynamic::from_int(7)) : std::nullopt;
  };
  EngineResult<Ast> ast = compile(engine, script);
  ASSERT_FALSE(ast.has_value());
  EXPECT_EQ(ast.error()->kind, EvalErrorKind::ErrorTerminated);
  EXPECT_EQ(debug_dynamic(ast.error()->value), "7");
  EXPECT_EQ(asked, 3u);
  asked = 0;
  EXPECT_TRUE(compile(engine, "40 + 2").has_value());
  EXPECT_EQ(asked, 0u);
  // The memory bound is looked at in the same place; the test binaries
  // count no allocations, so the Python hostile suites hold it.
}

// A stop at any look of a compile ends it, wherever the look falls (the
// parse, the folds, the binder's walk, the making of the programs), with
// the stop and nothing kept; the next compile of the same text is whole.
// The shapes are those of the long scripts above, small enough to sweep
// every look of, on both roads and with the folds off and on.
TEST_P(HostileScriptsTest, AStopAtAnyLookOfACompileEndsIt) {
  const auto many = [](int n, auto one) {
    std::string s;
    for (int i = 0; i < n; ++i) s += one(std::to_string(i));
    return s;
  };
  const struct Shape {
    std::string script, expected;
  } shapes[] = {
      {"switch 3 { " + many(3000, [](const std::string& i) { return i + " => " + i + ", "; }) + "_ => 0 }",
       "value: 3"},
      {"let x = true; let y = 0; " + many(60, [&many](const std::string&) {
         return "if " + many(100, [](const std::string&) { return std::string("x && "); }) + "x { y += 1; } ";
       }) + "y",
       "value: 60"},
      {"let a = [" + many(6000, [](const std::string& i) { return i + ", "; }) + "]; a.len()", "value: 6000"},
      {"let m = #{" + many(3000, [](const std::string& i) { return "k" + i + ": " + i + ", "; }) + "}; m.k7",
       "value: 7"},
      {many(1000, [](const std::string& i) { return "fn f" + i + "(x) { let y = x + " + i + "; y } "; }) + "f9(1)",
       "value: 10"},
      {"let v0 = 0; " + many(3000, [](const std::string& i) { return "let w" + i + " = v0 + " + i + "; "; }) + "w5",
       "value: 5"},
      {many(3000, [](const std::string&) { return std::string("let a = 1; "); }) + "a", "value: 1"},
      {many(60, [](const std::string&) { return std::string(60, '{') + "1" + std::string(60, '}') + "; "; }) + "2",
       "value: 2"},
  };
  for (const OptLevel level : {OptLevel::Off, OptLevel::Basic}) {
    for (const Shape& shape : shapes) {
      Engine engine = system_engine();
      engine.optimization_level = level;
      std::uint64_t asked = 0;
      std::uint64_t stop_at = 0;
      engine.progress_callback = [&](std::uint64_t) -> std::optional<Dynamic> {
        ++asked;
        return stop_at != 0 && asked >= stop_at ? std::optional<Dynamic>(Dynamic::from_int(7)) : std::nullopt;
      };
      ASSERT_TRUE(compile(engine, shape.script).has_value()) << shape.script.substr(0, 60);
      const std::uint64_t looks = asked;
      ASSERT_GT(looks, 2u) << shape.script.substr(0, 60);
      for (stop_at = 1; stop_at <= looks; ++stop_at) {
        asked = 0;
        EngineResult<Ast> ast = compile(engine, shape.script);
        ASSERT_FALSE(ast.has_value()) << stop_at << " of " << looks << ": " << shape.script.substr(0, 60);
        EXPECT_EQ(ast.error()->kind, EvalErrorKind::ErrorTerminated);
        EXPECT_EQ(debug_dynamic(ast.error()->value), "7");
        EXPECT_EQ(asked, stop_at);
      }
      stop_at = 0;
      EXPECT_EQ(run_text(engine, shape.script), shape.expected) << shape.script.substr(0, 60);
    }
  }
}

// An import of what is not a regular file is refused at once, with the
// stores' text, instead of waiting on a FIFO or reading a device without
// end; a module past the run's memory bound is refused before it is read.
TEST_P(HostileScriptsTest, AnImportOfWhatIsNotARegularFileIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kw_hostile_imports_" + std::to_string(::getpid()) + "_" +
                                                     (GetParam() ? "program" : "general"));
  fs::remove_all(root);
  fs::create_directories(root / "folder.vesk");
  ASSERT_EQ(::mkfifo((root / "fifo.vesk").c_str(), 0600), 0);
  std::ofstream(root / "fine.vesk") << "export const x = 41;";
  std::ofstream(root / "big.vesk") << "// " << std::string(4096, 'x') << "\nexport const x = 1;";
  Engine engine = system_engine();
  engine.module_resolver = std::make_shared<ScriptFileResolver>(root);
  EXPECT_EQ(run_text(engine, "import \"fifo\" as m; 1"),
            "error: ErrorSystem: cannot open 'fifo.vesk': it is a FIFO, not a regular file");
  EXPECT_EQ(run_text(engine, "import \"folder\" as m; 1"),
            "error: ErrorSystem: cannot open 'folder.vesk': it is a directory, not a regular file");
  EXPECT_EQ(run_text(engine, "import \"fine\" as m; m::x + 1"), "value: 42");
  engine.max_run_memory = 1024;
  EXPECT_EQ(run_text(engine, "import \"big\" as m; m::x"),
            "error: ErrorDataTooLarge: Memory of the run too large (line 1, position 8)");
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Roads, HostileScriptsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Program" : "General"; });

}  // namespace
}  // namespace knotwarden::engine
