#include "knotwarden/engine/eval/internal/register_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/programs_made.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

using testing::loop_listing;

// The listing of the script's top-level program (the program every run of
// the script takes, its loops made in it), as `options` let it be made.
std::string top_level_listing(std::string_view script, EmitOptions options = {true, true}) {
  Engine engine = Engine::for_scripts();
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  auto p = emit_top_level(ast->body, options);
  return p ? dump_program(*p) : "none";
}

// Whether a listing shows its piece made whole by the program: a program,
// and no piece of it left to the tree.
bool made_whole(const std::string& listing) {
  return listing != "none" && !listing.starts_with("parse:") && listing.find("Untaken") == std::string::npos;
}

// The first instruction of a listing that starts with `prefix`, without
// its number; empty where there is none.
std::string instruction_of(const std::string& listing, std::string_view prefix) {
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string_view line(listing.data() + at, end - at);
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1).starts_with(prefix)) {
      return std::string(line.substr(space + 1));
    }
    at = end + 1;
  }
  return "";
}

// An engine for scripts with the standard packages.
Engine scripts_engine() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// A loop, an instruction (by its start) its program has or lacks, and an
// expression after the loop whose value the program gives as the general
// road does.
struct InstructionRow {
  const char* loop;
  const char* instruction;
  bool made;
  const char* value;
};

void expect_loop_instructions(std::span<const InstructionRow> rows) {
  std::vector<std::string> scripts;
  for (const InstructionRow& r : rows) {
    const std::string listing = loop_listing(r.loop);
    EXPECT_EQ(instruction_of(listing, r.instruction) != "", r.made) << r.loop << "\n" << listing;
    scripts.push_back(std::string(r.loop) + " " + r.value);
  }
  testing::expect_scripts_same_as_general(scripts, scripts_engine);
}

// Scripts whose pieces the machine makes whole (on the top-level list, or
// in a loop body's program): each is its program, and gives the general
// road's value, error, position and operation count at every operation
// limit. What the instructions are is the emitter's business; these are
// what a program does.
void expect_made_whole_as_general(std::span<const char* const> scripts, bool top_level = true) {
  for (const char* script : scripts) {
    EXPECT_TRUE(made_whole(top_level ? top_level_listing(script) : loop_listing(script)))
        << script << "\n" << (top_level ? top_level_listing(script) : loop_listing(script));
  }
  testing::expect_scripts_same_as_general(scripts, scripts_engine);
}

// A `do` loop of the top-level list is made in its program after its own
// count: its body's block, then its test; a `continue` goes to the test,
// and a body that imports puts the import back at its pass's end.
TEST(RegisterProgramTest, DoLoopsTestAfterTheirBody) {
  const char* const scripts[] = {
      "let i = 0; do { i += 1; } while i < 10; i",
      "let i = 0; do { i += 1; } until i == 10; i",
      "let s = 0; let i = 0; do { i += 1; if i % 2 == 0 { continue; } s += i; } until i >= 9; s",
      "let i = 0; do { i += 1; if i == 4 { break; } } while i < 10; i",
      "let i = 0; do { i += 1; } while i < 0; i",
      "let i = 0; do { import \"m\" as m; i += 1; } while i < 3; i",
      "let i = 0; do { i += 1; } while i; i",
  };
  expect_made_whole_as_general(scripts);
}

TEST(RegisterProgramTest, LoopBodiesOfLocalsAndOperatorsCompileWhole) {
  // Each operand counts where the tree counts it, the statement's count
  // and the operator's with the first operand read; a test that is no
  // operator is taken as it comes; a first operand that is no local or
  // literal is evaluated before the second is read.
  const char* const scripts[] = {
      "let s = 0; for i in 0..10 { s += i * 2; } s",
      "let s = 0; for i in 0..10 { if i % 3 == 0 { s += i; } else { s -= 1; } } s",
      "let s = 0; for i in 0..10 { if s { s = 1; } } s",
      "let s = true; for i in 0..10 { if s { s = i < 5; } } s",
      "let s = 0; for i in 0..10 { s = (i + 1) * s; } s",
      "let s = 1; for i in 0..70 { s = (i + 1) * s; } s",
      "let s = 0.5; for i in 0..10 { s = (i + 1) * s; } s",
  };
  expect_made_whole_as_general(scripts, false);
}

TEST(RegisterProgramTest, PiecesItCannotTakeStayOnTheTree) {
  // A call is Untaken where the options take no call (production's all
  // do); the declaration and the push around it are the program's, and
  // so is a loop whose body evaluates text (its record takes a `break` or
  // `continue` the text may raise, at the places ForPrep names) and a
  // loop with an empty body (each pass still counts where the body is).
  const std::string evaluating = loop_listing(
      "fn f(x) { x } let a = []; for i in 0..3 { let y = f(i); a.push(y); for j in 0..y { eval(\"1\"); } }");
  EXPECT_EQ(instruction_of(evaluating, "Untaken r0"), "Untaken r0") << evaluating;
  EXPECT_EQ(instruction_of(evaluating, "Declare r0"), "Declare r0") << evaluating;
  EXPECT_NE(instruction_of(evaluating, "Push r0 slot 1 onto slot 3"), "") << evaluating;
  const std::string prep = instruction_of(evaluating, "ForPrep r0");
  EXPECT_NE(prep.find(" raised: continue "), std::string::npos) << evaluating;
  EXPECT_NE(prep.find(" break "), std::string::npos) << evaluating;
  EXPECT_EQ(instruction_of(evaluating, "Untaken statement r0"), "Untaken statement r0") << evaluating;
  const std::string empty_body =
      loop_listing("fn f(x) { x } let a = []; for i in 0..3 { let y = f(i); a.push(y); for j in 0..y {} }");
  EXPECT_EQ(instruction_of(empty_body, "Untaken r0"), "Untaken r0") << empty_body;
  EXPECT_EQ(instruction_of(empty_body, "ForPrep r0").find("raised"), std::string::npos) << empty_body;
  EXPECT_EQ(instruction_of(empty_body, "Count +1"), "Count +1") << empty_body;
  EXPECT_NE(instruction_of(empty_body, "ForLoop ").find(" plain"), std::string::npos) << empty_body;
  const char* const scripts[] = {
      "fn f(x) { x } let a = []; for i in 0..3 { let y = f(i); a.push(y); for j in 0..y { eval(\"1\"); } } a",
      "fn f(x) { x } let a = []; for i in 0..3 { let y = f(i); a.push(y); for j in 0..y {} } a",
  };
  testing::expect_scripts_same_as_general(scripts, scripts_engine);
  // Operators that are looked up first are calls of their names, a
  // variable first by reference as in any call. A branch that
  // imports is the program's: its block is opened (the import gives it a
  // fresh resolution cache, which the block's end puts back) even where
  // plain blocks are not (the optimizer drops an import nothing uses).
  const std::string looked_up = loop_listing("let s = 0; for i in 0..3 { s = i + 1; }", {false, true});
  EXPECT_EQ(instruction_of(looked_up, "KeywordCall "), "KeywordCall r0 r0 2 first by reference") << looked_up;
  EXPECT_EQ(instruction_of(looked_up, "Binary"), "") << looked_up;
  const std::string importing =
      loop_listing("let s = 0; for i in 0..3 { if s > 0 { import \"m\" as m; } s = 1; }", {true, true}, OptLevel::Off);
  EXPECT_TRUE(made_whole(importing)) << importing;
  EXPECT_EQ(instruction_of(importing, "EnterBlock"), "EnterBlock") << importing;
  // Nothing of its own: no program.
  EXPECT_EQ(loop_listing("for i in 0..3 { print(i); }"), "none");
}

// A branch's import lasts as long as its block, in a loop's program as on
// the general road, the optimizer off (which keeps the import): the
// module's global function answers inside the branch and no longer after
// it, at every operation limit.
TEST(RegisterProgramTest, AnImportInABranchEndsWithItsBlock) {
  const auto unoptimized = [] {
    Engine engine = scripts_engine();
    engine.optimization_level = OptLevel::Off;
    engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
    return engine;
  };
  const char* const scripts[] = {
      "let s = 0; for i in 0..3 { if i > 0 { import \"g\" as m; s += g(i); } } s",
      "let s = 0; for i in 0..3 { if i > 0 { import \"g\" as m; s += g(i); } } g(1)",
      "let s = 0; for i in 0..3 { if i > 1 { import \"g\" as m; } s += g(i); } s",
      "let s = 0; for i in 0..3 { if i > 0 { import \"g\" as m; { import \"h\" as n; s += g(i); } s += g(i); } } s",
  };
  testing::expect_scripts_same_as_general(scripts, unoptimized);
}

// A declaration a filter must see has its name judged before its value is
// made, then the general road's declaration of it: a forbidden name fails
// before its value's own failure, on the machine as on the general road.
TEST(RegisterProgramTest, DeclarationsAFilterSeesAreJudgedBeforeTheirValue) {
  EXPECT_EQ(instruction_of(loop_listing("for i in 0..3 { let y = i + 1; }", {true, false}), "DeclareGeneral"),
            "DeclareGeneral r0");
  const auto filtered = [] {
    Engine engine = scripts_engine();
    engine.var_def_filter = [](bool, std::string_view name, std::uint64_t, bool, bool,
                               const EvalCallbackContext&) -> EngineResult<bool> { return name != "y"; };
    return engine;
  };
  const char* const scripts[] = {
      "fn boom() { throw \"made\" } for i in 0..3 { let y = boom(); }",
      "fn boom() { throw \"made\" } let s = 0; for i in 0..3 { let x = i + 1; s += x; } s",
      "fn boom() { throw \"made\" } let s = 0; for i in 0..3 { let x = boom(); s += x; } s",
      "let s = 0; for i in 0..3 { let x = i; if x > 1 { let y = x; } s += x; } s",
  };
  testing::expect_scripts_same_as_general(scripts, filtered);
  Engine engine = filtered();
  EXPECT_TRUE(testing::run_text(engine, scripts[0]).starts_with("error: ErrorForbiddenVariable: ")) << scripts[0];
}

// `&&` and `||` in an `if`'s test are jumps between their operands' own
// tests: the operator's count first, then each operand's, and no value.
TEST(RegisterProgramTest, ConditionsOfAndsAndOrsRunOnTheMachine) {
  const char* const scripts[] = {
      "let s = 0; for i in 0..9 { if i % 3 == 0 && i % 5 != 0 || i == 7 { s += i; } } s",
      "let s = 0; for i in 0..9 { if !(i % 3 == 0) && (i % 5 != 0 || i == 7) { s += i; } } s",
      "let s = 0; for i in 0..9 { if i > 2 || s { s += i; } } s",
  };
  expect_made_whole_as_general(scripts, false);
}

// An engine for scripts with these limits and the standard packages.
Engine standard_engine(std::uint64_t max_string, std::uint64_t max_array, std::uint64_t max_map) {
  Engine engine = Engine::for_scripts(max_string, max_array, max_map);
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// A push of a local or an integer literal onto a placed local, a map's
// entry in it or an item of it (by a local or a literal index) is one
// instruction, which counts the expression as Tree does; a longer chain,
// `?.` or any other item is not (another method takes its arguments in
// registers). The method's name does not choose: any one-argument method
// of such a form is a candidate, and a pointer's `call` is not one.
TEST(RegisterProgramTest, PushesOfALocalOrALiteralAreInstructions) {
  const InstructionRow rows[] = {
      {"let a = []; for i in 0..3 { a.push(i); }", "Push r0 slot 1 onto slot 2 else ", true, "a"},
      {"let m = #{a: []}; for i in 0..3 { m.a.push(7); }", "PushEntry r0 7 onto slot 2 else ", true, "m"},
      {"let m = [[]]; let x = 1; for i in 0..3 { let k = 0; m[k].push(x); m[-1].push(i); }",
       "PushItem r0 slot 3 onto slot 4 else ", true, "m"},
      {"let m = [[]]; let x = 1; for i in 0..3 { let k = 0; m[k].push(x); m[-1].push(i); }",
       "PushItem r0 slot 2 onto slot 4 else ", true, "m"},
      {"let a = []; for i in 0..3 { a.push(i + 1); }", "Push", false, "a"},
      {"let a = []; for i in 0..3 { a.push(i + 1); }", "Method r0 r0 1", true, "a"},
      // (A longer chain, and `?.`, are chain reads of the walk.)
      {"let m = #{a: #{b: []}}; for i in 0..3 { m.a.b.push(i); m?.a.push(i); }", "Push", false, "m"},
      {"let m = #{a: #{b: []}}; for i in 0..3 { m.a.b.push(i); m?.a.push(i); }", "ChainRead r0 r0 1", true, "m"},
      // (The method's name does not choose.)
      {"let a = []; for i in 0..3 { a.contains(i); }", "Push r0 slot 1 onto slot 2 else ", true, "a"},
      {"let a = []; for i in 0..3 { a.contains(i + 1); }", "Push", false, "a"},
      // A pointer call reads a first local itself where every later
      // argument is read in place too (nothing between can change it).
      {"let f = |x| x; for i in 0..3 { f.call(i); }", "PtrCall r0 r0 1 first from slot 1 ", true, "f.call(5)"},
      {"let f = |x, y| x; for i in 0..3 { f.call(i, 2); }", "PtrCall r0 r0 2 first from slot 1", true, "f.call(5, 1)"},
      {"let f = |x, y| x; for i in 0..3 { f.call(i, i + 1); }", "Local r0 slot 1 unshared ", true, "f.call(5, 1)"},
      {"let f = |x, y| x; for i in 0..3 { f.call(i, i + 1); }", "PtrCall r0 r0 2 first", false, "f.call(5, 1)"},
      {"let f = |x| x; for i in 0..3 { f.call(2); }", "PtrCall r0 r0 1 first", false, "f.call(5)"},
  };
  expect_loop_instructions(rows);
}

// Such pushes agree with the general chain on every value, error,
// position and operation count, at every operation limit, in loops and in
// function bodies, under an array limit and a string limit they cross:
// onto a local, a map's entry and an array's item, and the roots and items
// they leave to the chain (a captured or constant root, one that changed
// its type, an array item, the root itself as the item).
TEST(RegisterProgramTest, PushesMatchTheGeneralChainUnderDataLimits) {
  const char* const scripts[] = {
      "let a = []; for i in 0..6 { a.push(i); a.push(-1); } a",
      "let a = []; for i in 0..30 { a.push(i); } a.len()",
      "let m = #{a: [], b: \"x\"}; let s = \"abcdefgh\"; for i in 0..4 { m.a.push(i); m.a.push(s); } m",
      "let m = [[], [0]]; let k = 1; for i in 0..4 { m[k].push(i); m[-2].push(7); k = 0; } m",
      "fn f(n) { let a = [n]; let m = #{a: a}; for i in 0..n { a.push(i); m.a.push(a.len()); } [a, m] } f(2) + f(5)",
      "fn g(a, x) { a.push(x); a.push(1); a } let r = []; for i in 0..3 { r = g(r, i); } r",
      "let a = []; let f = || a.len(); for i in 0..3 { a.push(i); } [a, f.call()]",
      "const A = [1]; for i in 0..2 { A.push(i); } A",
      "let a = [1]; for i in 0..4 { a.push(i); if i == 1 { a = #{}; } } a",
      "let m = #{a: []}; let x = [1, 2]; for i in 0..3 { m.a.push(m); m.a.push(x); } m.a.len()",
      "let s = \"abcdefghijklmnop\"; let a = []; let m = #{a: []}; for i in 0..40 { a.push(s); m.a.push(s); } a.len()",
  };
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 8, 0); });
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(40, 0, 0); });
}

// The names of the standard methods registered as appending to their
// receiver, each once.
std::vector<std::string> appending_methods() {
  std::vector<std::string> names;
  for (const auto& [hash, entry] : thread_standard_module()->functions) {
    if (!entry.callable.appends) continue;
    if (std::find(names.begin(), names.end(), entry.meta.name) == names.end()) names.push_back(entry.meta.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The standard engine with a host's own `push` of an integer, which pushes
// it twice: a method of the same name and shape that is not registered as
// appending; and a host's `tally` of an integer, which changes nothing and
// gives the array's length and the integer's sum.
Engine engine_with_host_push(std::uint64_t max_array = 0) {
  Engine engine = standard_engine(0, max_array, 0);
  Module own;
  const auto push_twice = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    Array& items = a[0]->as_array_mut();
    items.push_back(*a[1]);
    items.push_back(*a[1]);
    return Dynamic();
  };
  EXPECT_TRUE(
      register_native_fn(own, "push", {kArrayType, kIntType}, push_twice, {.method = true, .pure = false}).has_value());
  const auto tally = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    return Dynamic::from_int(static_cast<std::int64_t>(a[0]->as_array().size()) + a[1]->as_int());
  };
  EXPECT_TRUE(register_native_fn(own, "tally", {kArrayType, kIntType}, tally, {.method = true}).has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(own)));
  return engine;
}

// Calls of every method registered as appending, and of look-alikes that
// are not (a pure one, one that changes its receiver otherwise, a host's
// `push`, a host's method that the standard engine lacks), built from the receiver's shape (a local, a property chain, an
// index chain by a literal and by a local, a captured local, a constant, a
// part of a captured map) and the argument's kind (an integer local and
// literal, a string, an array local and literal, a captured array, the
// unit, the receiver itself), agree with the general road on every value, error, position and
// operation count at every operation limit, in a loop and in a function
// body, with no data limit and under an array limit they cross.
TEST(RegisterProgramTest, GeneratedAppendingCallsMatchTheGeneralRoad) {
  std::vector<std::string> methods = appending_methods();
  ASSERT_NE(std::find(methods.begin(), methods.end(), "push"), methods.end());
  ASSERT_NE(std::find(methods.begin(), methods.end(), "append"), methods.end());
  methods.insert(methods.end(), {"contains", "truncate", "tally"});
  struct Receiver {
    const char* decl;
    const char* target;
  };
  const Receiver receivers[] = {
      {"let a = [1];", "a"},
      {"let m = #{a: [1]};", "m.a"},
      {"let l = [[1], [2]];", "l[1]"},
      {"let l = [[1]]; let k = 0;", "l[k]"},
      {"let a = [1]; let f = || a;", "a"},
      {"const a = [1];", "a"},
      {"let m = #{a: [1]}; let f = || m;", "m.a"},
  };
  const char* const arguments[] = {"i", "2", "\"s\"", "y", "z", "[i, 3]", "()", "ROOT"};
  std::vector<std::string> scripts;
  for (const Receiver& r : receivers) {
    const std::string decl = std::string(r.decl) + " let y = [5]; let z = [6]; let h = || z; ";
    const std::string root(std::string_view(r.target).substr(0, 1));
    for (const std::string& m : methods) {
      for (const char* arg : arguments) {
        const std::string a = std::string_view(arg) == "ROOT" ? root : arg;
        const std::string call = std::string(r.target) + "." + m + "(" + a + ");";
        scripts.push_back(decl + "for i in 0..3 { " + call + " } " + root);
        scripts.push_back("fn g(n) { " + decl + "let i = 0; while i < n { " + call + " i += 1; } " + root +
                          " } [g(1), g(3)]");
      }
    }
  }
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 0, 0); });
  testing::expect_scripts_same_as_general(scripts, [] { return engine_with_host_push(); });
  std::vector<std::string> limited;
  for (const Receiver& r : receivers) {
    for (const std::string& m : methods) {
      limited.push_back(std::string(r.decl) + " for i in 0..6 { " + r.target + "." + m + "(i); " + r.target + "." +
                        m + "([i]); } " + std::string(std::string_view(r.target).substr(0, 1)));
    }
  }
  testing::expect_scripts_same_as_general(limited, [] { return standard_engine(0, 6, 0); });
  testing::expect_scripts_same_as_general(limited, [] { return engine_with_host_push(6); });
}

// An element straight under a placed local, replaced or changed by its
// operator, is a PathAssign of one link (its value and its index in
// registers); an element under a map's entry and `this` stay ElementAssign.
TEST(RegisterProgramTest, ElementChangesOfALocalArePathsOfOneLink) {
  const InstructionRow rows[] = {
      {"let a = [0]; for i in 0..3 { a[0] += i; }", "PathAssign r0 1 from slot", true, "a"},
      {"let m = #{a: 0}; for i in 0..3 { m.a -= i; }", "PathAssign r0 0 from slot", true, "m"},
      {"let m = #{a: 0}; let k = \"a\"; for i in 0..3 { m[k] *= 2; }", "PathAssign r0 1 from slot", true, "m"},
      {"let a = [0]; for i in 0..3 { a[0] = i; }", "PathAssign r0 1 from slot", true, "a"},
      {"let m = #{a: 0}; for i in 0..3 { m[\"a\"] = [i]; }", "PathAssign r0 1 from slot", true, "m"},
      {"let m = #{x: [0]}; for i in 0..3 { m.x[0] += i; }", "ElementAssign r0 at r1", true, "m"},
  };
  expect_loop_instructions(rows);
}

// Element changes built from their dimensions (the container and how its
// element is named, the element's type, the operator, the value's type,
// an index out of range or a key missing, a constant or captured root, a
// root that changes type part-way) agree with the general road on every
// value, error, position and operation count at every operation limit, in
// a loop, in a function body and on the top-level list, with no data
// limit and under one the updates cross.
TEST(RegisterProgramTest, GeneratedElementUpdatesMatchTheGeneralRoad) {
  struct Target {
    const char* decl;  // declares `c` (and `k`)
    const char* lhs;
  };
  const Target targets[] = {
      {"let c = [E, E, E];", "c[i % 3]"},
      {"let c = [E, E];", "c[-1]"},
      {"let c = [E];", "c[i]"},  // out of range after the first pass
      {"let c = #{a: E, b: E};", "c.a"},
      {"let c = #{a: E}; let k = \"a\";", "c[k]"},
      {"let c = #{a: E};", "c[\"b\"]"},  // missing: the general road makes it
      {"let c = #{a: E};", "c.b"},
      {"let c = #{a: E}; let k = 0;", "c[k]"},  // not a string key
      {"const c = [E];", "c[0]"},
      {"let c = [E]; let f = || c;", "c[0]"},  // captured: a shared cell
      {"let c = [E, E]; let k = 1; let f = || k;", "c[k]"},  // a captured index
      {"let c = [[E, E]]; let k = #{a: 1}; let f = || k;", "c[0][k.a]"},
  };
  const char* const elements[] = {"1", "4611686018427387903", "2.5", "\"s\"", "()"};
  const char* const ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "**="};
  const char* const values[] = {"i", "i + 1.5", "\"t\"", "0"};
  std::vector<std::string> scripts;
  for (const Target& t : targets) {
    for (const char* e : elements) {
      std::string decl = t.decl;
      for (std::size_t at = decl.find('E'); at != std::string::npos; at = decl.find('E')) decl.replace(at, 1, e);
      for (const char* op : ops) {
        for (const char* v : values) {
          const std::string change = std::string(t.lhs) + " " + op + " " + v + ";";
          scripts.push_back(decl + " for i in 0..3 { " + change + " } c");
          // Only the integers and a float with every operator: the rest
          // stays on the general road inside the machine anyway.
          if (std::string_view(v) != "i" && std::string_view(op) != "+=") continue;
          scripts.push_back("fn f(n) { " + decl + " let i = n; " + change + " c } [f(0), f(1)]");
          scripts.push_back(decl + " let i = 1; " + change + " " + change + " c");
        }
      }
    }
  }
  // The root's type changed under the program, and a root used as its own
  // value.
  scripts.push_back("let c = [1, 2]; for i in 0..4 { c[0] += i; if i == 1 { c = #{a: 1}; } } c");
  scripts.push_back("let c = #{a: 1}; for i in 0..4 { c.a += i; if i == 2 { c = [5]; } } c");
  // A string element grown by text another value holds, or that holds
  // its text with another value: neither of those changes.
  scripts.push_back("let t = \"ab\"; let c = [t, \"\"]; for i in 0..3 { c[i % 2] += t; } [c, t]");
  scripts.push_back("let c = [\"ab\"]; let d = c; let e = c[0]; for i in 0..3 { c[0] += \"x\"; } [c, d, e]");
  scripts.push_back("let c = #{a: \"\"}; for i in 0..3 { c.a += 'z'; c.a += \"\"; c.a += `${i}`; } c");
  scripts.push_back("let c = [1]; for i in 0..3 { c[0] += c[0]; } c");
  // A container given itself as an element, a captured local's value given
  // to an element, and a captured container's element replaced.
  scripts.push_back("let c = [1, 2]; for i in 0..3 { c[i % 2] = c; } c");
  scripts.push_back("let c = #{a: 1}; for i in 0..3 { c.a = c; } c");
  scripts.push_back("let x = 1; let g = || x; let c = [0]; for i in 0..3 { c[0] = x; x += 1; } [c, g.call()]");
  scripts.push_back("let x = 1; let c = [x]; let g = || c; for i in 0..3 { c[0] = i; } [c, g.call()]");
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 0, 0); });
  const char* const limited[] = {
      "let c = [1, 2]; for i in 0..6 { c[i % 2] += i; } c",
      "let c = #{a: \"x\", b: 2.5}; for i in 0..6 { c.b += i; c.a += \"y\"; } c",
      "let c = [[1], 2]; for i in 0..5 { c[1] *= 2; c[0] += [i]; } c",
  };
  testing::expect_scripts_same_as_general(limited, [] { return standard_engine(4, 4, 4); });
}

// Calls through a pointer's `.call`, built from their dimensions (how the
// pointer was made: a closure, one capturing a local, Fn of a name, a
// curried one; the arguments, 0 to 6 and one too many; a pointer that
// changes to another function, or to no function, part-way; a recursion
// through the pointer; a captured variable as an argument), give what the general road gives at every operation limit,
// in a loop, in a function body and on the top-level list.
TEST(RegisterProgramTest, GeneratedPointerCallsMatchTheGeneralRoad) {
  const char* const makers[] = {"|%| B", "|%| B + t", "Fn(\"g\")", "Fn(\"g\").curry(1)"};
  std::vector<std::string> scripts;
  for (const char* maker : makers) {
    for (std::size_t n = 0; n <= 7; ++n) {
      std::string params;
      std::string body = "1";
      for (std::size_t k = 0; k < std::min<std::size_t>(n, 6); ++k) {
        params += (k == 0 ? "p" : ", p") + std::to_string(k);
        body += " + p" + std::to_string(k);
      }
      std::string make = maker;
      for (std::size_t at = make.find('%'); at != std::string::npos; at = make.find('%')) make.replace(at, 1, params);
      for (std::size_t at = make.find('B'); at != std::string::npos; at = make.find('B')) make.replace(at, 1, body);
      std::string args;
      for (std::size_t k = 0; k < n; ++k) args += k == 0 ? "i" : ", " + std::to_string(k);
      const std::string defs = "fn g(" + params + ") { " + body + " } let t = 10; let f = " + make + "; ";
      scripts.push_back(defs + "let s = 0; for i in 0..3 { s += f.call(" + args + "); } s");
      scripts.push_back(defs + "let s = 0; for i in 0..4 { s += f.call(" + args + "); if i == 1 { f = || 100; } } s");
      scripts.push_back("fn h(f, i) { f.call(" + args + ") } " + defs + "let s = 0; for i in 0..3 { s += h(f, i); } s");
      scripts.push_back(defs + "let i = 2; f.call(" + args + ") + f.call(" + args + ")");
    }
  }
  scripts.push_back("let f = |x| x + 1; let s = 0; for i in 0..4 { s += f.call(i); if i == 2 { f = 5; } } s");
  scripts.push_back("let f = |x| x * 2; let g = |x| x - 1; let s = 0; for i in 0..6 { s += f.call(i); let h = f; f = g; g = h; } s");
  scripts.push_back("let r = 0; let f = |n| if n == 0 { 0 } else { f.call(n - 1) + 1 }; let s = 0; for i in 0..3 { s += f.call(i); } s");
  scripts.push_back("fn d(f, n) { if n == 0 { 0 } else { f.call(f, n - 1) + 1 } } let f = Fn(\"d\"); let s = 0; "
                    "for i in 0..2 { s += f.call(f, 5 + i); } s");
  scripts.push_back("let c = 1; let f = |x| x + c; let s = 0; for i in 0..3 { s += f.call(c); c += 1; } s");
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 0, 0); });
}

// A pointer call's first argument that the call reads from its slot,
// built from its dimensions: what the local holds (an integer, a text, an
// array, a map, a pointer, a constant, a variable a closure captured, a
// parameter of the function around), what comes after it (nothing,
// literals, another local, an expression that changes it, which keeps the
// argument's own read), and how the callee takes it (by its count, one
// too few, a callee that changes its parameter), in a loop, in a function
// and on the top-level list, give what the general road gives at every
// operation limit and under the data limits.
TEST(RegisterProgramTest, GeneratedFirstArgumentsReadByPointerCallsMatchTheGeneralRoad) {
  const char* const holders[] = {"let v = 3;", "let v = \"ab\";", "let v = [1, 2];", "let v = #{a: 1};",
                                 "let v = || 2;", "const v = 4;", "let v = 5; let keep = || v;"};
  struct Rest {
    const char* args;  // after the first
    const char* params;
  };
  const Rest rests[] = {{"", ""}, {", 1, 2", ", b, c"}, {", j", ", b"}, {", { v = 7; 1 }", ", b"}};
  const char* const bodies[] = {"a", "{ a = 0; a }", "type_of(a)"};
  std::vector<std::string> scripts;
  for (const char* holder : holders) {
    for (const Rest& rest : rests) {
      for (const char* body : bodies) {
        const std::string pointer = std::string("let f = |a") + rest.params + "| " + body + "; ";
        const std::string call = std::string("f.call(v") + rest.args + ")";
        const std::string head = std::string(holder) + " let j = 9; " + pointer;
        scripts.push_back(head + "let s = []; for i in 0..3 { s.push(" + call + "); } [s, v]");
        scripts.push_back("fn h(f, v, j) { " + call + " } " + head + "let s = []; for i in 0..2 { s.push(h(f, v, j)); } s");
        scripts.push_back(head + call);
      }
      // One argument too few for the callee.
      scripts.push_back(std::string(holder) + " let j = 9; let f = |a, b" + rest.params + "| a; for i in 0..2 { f.call(v" +
                        rest.args + "); }");
    }
  }
  scripts.push_back("let f = |a| a + 1; let s = 0; for i in 0..3 { let v = i * 2; s += f.call(v); } s");
  scripts.push_back("let f = |a| a; let s = \"\"; for i in 0..3 { let v = \"x\" + i; s += f.call(v); } s");
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 0, 0); });
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(3, 2, 1); });
}

// An argument is a value read where it stands, left to right: a later
// argument that assigns to, adds to or pushes into a variable a closure
// captured (so that it lives in a shared cell) does not change what an
// earlier one read. Built from its dimensions: the call form (a named
// function, a map's method, a pointer's call, a native function and
// method, an operator, `if` and `switch` operands, interpolation, the
// literals), where the variable stands, what the later argument does and
// where the call is made (the top level, a function, a loop, a closure).
// Each script must give what the same arguments bound first to locals in
// their order give, on both roads, at every operation limit.
TEST(RegisterProgramTest, GeneratedCapturedArgumentsAreReadBeforeLaterArguments) {
  struct Form {
    const char* text;  // $0, $1, $2: the arguments
    int arity;
  };
  const Form forms[] = {
      {"f($0, $1, $2)", 3},
      {"m.f($0, $1, $2)", 3},
      {"g.call($0, $1, $2)", 3},
      {"max($0, $1)", 2},
      {"{ let r = [1]; r.pad($0, $1); r }", 2},
      {"\"ab\".pad($0, $1)", 2},
      {"$0 + $1", 2},
      {"if $0 == $1 { 1 } else { 2 }", 2},
      {"switch $0 + $1 { 6 => \"six\", _ => \"other\" }", 2},
      {"`${$0}:${$1}`", 2},
      {"[$0, $1, $2]", 3},
      {"#{x: $0, y: $1}", 2},
  };
  const char* const holders[] = {"let v = 5;", "let v = [5];", "let v = \"a\";"};
  const char* const laters[] = {"{ v = 7; 1 }", "{ v += 2; 1 }", "{ v.push(7); 1 }", "1"};
  const auto fill = [](std::string text, const std::vector<std::string>& args) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string mark = "$" + std::to_string(k);
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, args[k]);
    }
    return text;
  };
  const auto in_context = [](int context, const std::string& head, const std::string& e) {
    const std::string fns = "fn f(a, b, c) { [a, b, c] } ";
    switch (context) {
      case 0: return fns + head + " " + e;
      case 1: return fns + "fn h() { " + head + " " + e + " } h()";
      case 2: return fns + "let out = []; for i in 0..2 { " + head + " out.push(" + e + "); } out";
      default: return fns + "let c = || { " + head + " " + e + " }; c.call()";
    }
  };
  // (Positions in an error's text differ between a script and its
  // reference.)
  const auto without_positions = [](std::string text) {
    for (std::size_t at = text.find(" (line "); at != std::string::npos; at = text.find(" (line ", at)) {
      text.erase(at, text.find(')', at) + 1 - at);
    }
    return text;
  };
  std::vector<std::string> scripts;
  for (const Form& form : forms) {
    for (int at = 0; at + 1 < form.arity; ++at) {
      for (const char* holder : holders) {
        for (const char* later : laters) {
          for (int context = 0; context < 4; ++context) {
            std::vector<std::string> args(static_cast<std::size_t>(form.arity), "0");
            args[static_cast<std::size_t>(at)] = "v";
            args[static_cast<std::size_t>(at) + 1] = later;
            std::vector<std::string> names;
            std::string bound = "{ ";
            for (std::size_t k = 0; k < args.size(); ++k) {
              names.push_back("x" + std::to_string(k));
              bound += "let x" + std::to_string(k) + " = " + args[k] + "; ";
            }
            bound += fill(form.text, names) + " }";
            const std::string head = std::string(holder) +
                                     " let keep = || v; let m = #{ f: |a, b, c| [a, b, c] }; let g = |a, b, c| [a, b, c];";
            const std::string script = in_context(context, head, fill(form.text, args));
            const std::string reference = in_context(context, head, bound);
            for (const bool general : {false, true}) {
              Engine engine = standard_engine(0, 0, 0);
              if (general) testing::use_general_path(engine);
              Engine reference_engine = standard_engine(0, 0, 0);
              testing::use_general_path(reference_engine);
              EXPECT_EQ(without_positions(testing::run_text(engine, script)),
                        without_positions(testing::run_text(reference_engine, reference)))
                  << script << (general ? " (general road)" : "");
            }
            scripts.push_back(script);
          }
        }
      }
    }
  }
  // A method's receiver goes by reference, captured or not, read once
  // the arguments are made: the roads agree on what it then holds.
  for (const char* holder : {"let v = [5];", "let v = [5]; let keep = || v;"}) {
    for (const char* later : laters) {
      for (const char* call : {"v.push($)", "v.pad(3, $)", "v.insert(0, $)", "v.contains($)"}) {
        std::string e = call;
        e.replace(e.find('$'), 1, later);
        for (int context = 0; context < 4; ++context) {
          scripts.push_back(in_context(context, std::string(holder) + " let m = 0; let g = 0;", "[" + e + ", v]"));
        }
      }
    }
  }
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 0, 0); });
}

TEST(RegisterProgramTest, LoopsRunTheirTestsBreaksAndContinuesInsideTheProgram) {
  // After the loop's own count, the test jumps to the end, the body back
  // to the test; `break` and `continue` leave the blocks they are in and
  // jump; a `break` with a value, where the loop's value is the list's,
  // ends the list with it.
  const char* const scripts[] = {
      "let s = 0; let i = 0; while i < 9 { i += 1; if i == 5 { continue; } s += i; } s",
      "let s = 0; for i in 0..9 { if i > 5 { break; } s += i; } s",
      "let s = 0; for i in 0..9 { if i % 3 == 0 { s += i; } else { let t = i; s -= t; } } s",
      "let s = 0; for i in 0..9 { s += i * 2; s -= 1; } s",
      "let i = 0; while i < 9 { i += 1; if i > 3 { break i; } }",
      "let i = 0; while i < 9 { i += 1; if i > 3 { let t = [i]; break t; } }",
      "let s = 0; for i in 0..9 { let t = i; for j in 0..t { if j == 2 { continue; } if j > 4 { break; } s += j; } } s",
  };
  expect_made_whole_as_general(scripts);
  // Blocks with nothing to put back are not opened where no filter sees
  // their depth, nor is a pass of only the program's own plain work's;
  // one that declares is.
  const EmitOptions skipping{true, true, nullptr, true};
  EXPECT_EQ(top_level_listing("let s = 0; for i in 0..9 { s += i * 2; s -= 1; } s", skipping).find("EnterBlock"),
            std::string::npos);
  EXPECT_EQ(top_level_listing("let s = 0; for i in 0..9 { if i > 5 { s += i; } } s", skipping).find("EnterBlock"),
            std::string::npos);
  EXPECT_NE(top_level_listing("let s = 0; for i in 0..9 { if i > 5 { let t = i; s += t; } } s", skipping)
                .find("EnterBlock"),
            std::string::npos);
}

// A switch chooses its case by itself, a guard's test tried where the
// case's key takes the item (a constant guard's entry goes to none), and
// each arm goes on past the last.
TEST(RegisterProgramTest, SwitchesChooseTheirCasesOnTheMachine) {
  const char* const scripts[] = {
      "let s = 0; for i in 0..9 { switch i % 3 { 0 => s += 1, 1 | 2 => s -= i, _ => {} } } s",
      "let s = 0; for i in 0..9 { switch i { 0 if s > 1 => s += 1, _ => s -= 1 } } s",
      "let s = 0; for i in 0..9 { switch i { 0 | 1 if s > 1 => s += 1, 2 if true => s += 5, 3 if false => s += 7, "
      "_ => s -= 1 } } s",
      "let s = 0; for i in 0..9 { switch i % 4 { 0 => s += 1, 1 => s += 2 } } s",
      "let s = 0; for i in 0..9 { s += switch `${i % 2}` { \"0\" => 1, \"1\" => 10, _ => 100 }; } s",
      "let s = 0; for i in 0..9 { switch i { 0 if i => s += 1, _ => s -= 1 } } s",
  };
  expect_made_whole_as_general(scripts);
}

// A call's Ret leaves the blocks still open in its body and its frame
// is emptied whole: containers and strings declared in nested blocks go
// with it, a later array growth is measured afresh, and a value handed
// back out of a block survives, at every operation limit.
TEST(RegisterProgramTest, ReturnsOutOfBlocksDropWhatTheBlocksDeclared) {
  const char* const scripts[] = {
      "fn g(n) { let s = \"x\" + n; { let a = [s, [n]]; if n < 1 { return a; } } let r = g(n - 1); r } g(4)",
      "fn f(n) { let a = [n]; { let b = [a, n]; if n > 2 { return b; } } a } let s = []; for i in 1..4 { s.push(f(i)); } s",
      "fn h(n) { let a = []; { let b = [1, 2]; a.push(n); } a } let x = h(1); for i in 2..8 { x.push(i); } x",
      "fn k(n) { { let t = [n, n]; { let u = t; if n > 1 { return u; } } } [0] } let y = k(2); for i in 0..5 { y.push(i); } y",
  };
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine engine = standard_engine(64, 6, 8);
    return engine;
  });
}

// Calls between programs make no native frame, so the call-level limit,
// not the native stack, ends a deep recursion on both roads when it is
// low; each call's count and checks fall where the tree's do.
TEST(RegisterProgramTest, CallsBetweenProgramsMeetTheCallLevelLimit) {
  const char* const scripts[] = {
      "fn down(n) { down(n + 1) } down(0)",
      "fn down(n) { if n > 100 { return n; } let m = down(n + 1); m } down(0)",
      "fn f(n) { if n < 1 { return 0; } f(n - 1) + 1 } let s = 0; for i in 0..12 { s += f(i); } s",
      "fn f(n) { n / (n - 3) } let s = 0; for i in 0..5 { s += f(i); } s",
  };
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine engine = Engine::for_scripts();
    engine.max_call_levels = 10;
    return engine;
  });
  // Without a low limit the machine's own bound on its frames ends an
  // endless recursion, as the native stack's budget ends it on the tree,
  // through every form of call (the failure at the outermost call).
  Engine engine = Engine::for_scripts();
  engine.max_call_levels = 1000000;
  const char* const recursions[] = {
      "r(n + 1)",
      "Fn(\"r\").call(n + 1)",
      "call(Fn(\"r\"), n + 1)",
      "let p = Fn(\"r\"); p.call(n + 1)",
      "let p = Fn(\"r\"); call(p, n + 1)",
      "let p = Fn(\"r\"); call(p, r2(n) + 1)",
  };
  for (const char* recursion : recursions) {
    const std::string script = std::string("fn r2(n) { n } fn r(n) { ") + recursion + " } r(0)";
    EXPECT_EQ(testing::run_text(engine, script),
              "error: ErrorStackOverflow: Stack overflow (line 1, position " + std::to_string(script.size() - 3) + ")")
        << script;
  }
}

// A call's registers are a window on the run's one register stack, which
// goes on in chunks: calls thousands deep hand back strings, arrays and
// failures through windows that cross from chunk to chunk, and the stack
// stands where it did after each, for the next deep call and the loops
// after it.
TEST(RegisterProgramTest, DeepCallsKeepTheirRegistersAcrossTheRegisterStack) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  engine.max_call_levels = 100000;
  const char* const deep =
      "fn s(n) { if n == 0 { return \"\"; } s(n - 1) + \"x\" } "
      "fn a(n, k) { if n == 0 { return [k]; } let r = a(n - 1, k + 1); r.push(n); r } "
      "fn t(n) { if n == 0 { throw \"deep\"; } let m = t(n - 1); m + 1 } ";
  const testing::Case cases[] = {
      {"s(3000).len()", "value: 3000"},
      {"let r = a(2500, 0); [r.len(), r[0], r[1], r[2500]]", "value: [2501, 2500, 1, 2500]"},
      {"let e = \"\"; try { t(2600); } catch (x) { e = x; } [e, s(2600).len(), a(1200, 5)[0]]",
       "value: [\"deep\", 2600, 1205]"},
      {"let out = []; for k in 0..3 { let e = 0; try { t(700 * k + 900); } catch { e = k; } out.push(e); out.push(s(1100 + k).len()); } out",
       "value: [0, 1100, 1, 1101, 2, 1102]"},
  };
  for (const testing::Case& c : cases) {
    const std::string script = std::string(deep) + c.script;
    EXPECT_EQ(testing::run_text(engine, script), c.expected) << c.script;
  }
}

// The names of call syntax, as the run tells the emitter.
bool call_syntax_name(std::string_view name) { return name == "eval" || name == "Fn" || name == "call" || name == "curry"; }

// What `show` makes of the program of the script's first function's body,
// or why there is none.
template <class Show>
std::string with_function_program(std::string_view script, Show show) {
  Engine engine = Engine::for_scripts();
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  const auto fns = ast->lib->script_functions();
  if (fns.empty()) return "no function";
  auto p = emit_function_body(fns.front()->body.statements, {true, true, &call_syntax_name, true});
  return p ? show(*p) : "none";
}

// The listing of the program of the script's first function's body.
std::string function_listing(std::string_view script) {
  return with_function_program(script, [](const auto& p) { return dump_program(p); });
}

TEST(RegisterProgramTest, CallsTakeAVariableFirstByReferenceAndMethodsTheirArgumentsInRegisters) {
  // The variable counts before the other arguments and is read by the
  // call; a method's arguments count after its call's count. Where a
  // later argument may run code, CellRead reads the variable first where
  // it is a shared cell, which goes by its value (a program made without
  // the binder takes every local for one that may be), and notes in r0
  // whether it was: the arguments start at r1.
  const std::string running = loop_listing("fn f(x, y) { x } let a = []; for i in 0..3 { a.push(f(i, i + 1)); }",
                                           {true, true, &call_syntax_name, true});
  EXPECT_NE(instruction_of(running, "CellRead r0 slot 1"), "") << running;
  EXPECT_EQ(instruction_of(running, "Call "), "Call r0 r1 2 first by reference") << running;
  EXPECT_EQ(instruction_of(running, "Method "), "Method r0 r0 1") << running;
  const std::string constant = loop_listing("fn f(x, y) { x } let a = []; for i in 0..3 { a.push(f(i, 2)); }",
                                            {true, true, &call_syntax_name, true});
  EXPECT_EQ(instruction_of(constant, "CellRead"), "") << constant;
  EXPECT_EQ(instruction_of(constant, "Call "), "Call r0 r0 2 first by reference") << constant;
  EXPECT_EQ(instruction_of(constant, "Method "), "Method r0 r0 1") << constant;
  // A value's way out of a function: one Ret that unshares, a jump to a
  // Ret is that Ret, a local read for its value unshares itself (and the
  // Ret's unsharing finds nothing left to do). The block left just before
  // the Ret is left by the Ret, so a jump to the block's end is that Ret
  // too.
  const char* const functions[] = {
      "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }",
      "fn f(x) { let y = x; if y > 0 { y } else { 0 } }",
      "fn f(x) { let y = x; y + 1 }",
  };
  for (const char* fn : functions) {
    const std::string listing = function_listing(fn);
    EXPECT_EQ(instruction_of(listing, "Jump"), "") << fn << "\n" << listing;
    EXPECT_EQ(instruction_of(listing, "LeaveBlock"), "") << fn << "\n" << listing;
    EXPECT_NE(instruction_of(listing, "Ret r0"), "") << fn << "\n" << listing;
  }
  EXPECT_NE(instruction_of(function_listing(functions[0]), "Local r0 slot 1 unshared"), "");
  EXPECT_EQ(instruction_of(function_listing(functions[0]), "Ret r0 unshared"), "Ret r0 unshared");
  EXPECT_EQ(instruction_of(function_listing(functions[1]), "Ret r0 unshared"), "Ret r0 unshared");
  const char* const scripts[] = {
      "fn f(x, y) { x } let a = []; for i in 0..3 { a.push(f(i, i + 1)); } a",
      "fn f(x, y) { x } let a = []; for i in 0..3 { a.push(f(i, 2)); } a",
      "fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } } fib(12)",
      "fn f(x) { let y = x; if y > 0 { y } else { 0 } } [f(3), f(-3)]",
      "fn f(x) { let y = x; y + 1 } f(4)",
  };
  testing::expect_scripts_same_as_general(scripts, scripts_engine);
}

TEST(RegisterProgramTest, ThisPropertiesAreReadAndChangedByTheProgramAndTheirChainsByTheWalk) {
  // `this.name` read, and changed once its right side is in a register,
  // by the function's own program; a longer chain's assignment, a `?.`
  // read and an element by its index too (no piece left to the tree).
  const char* const bump = "fn bump(d) { this.n += d; this.n } ";
  const char* const parts = "fn f(k) { this.a.b += 1; this[k] = 2; this?.n } ";
  for (const char* fn : {bump, parts}) {
    const std::string listing = function_listing(fn);
    EXPECT_TRUE(made_whole(listing)) << fn << "\n" << listing;
  }
  EXPECT_NE(instruction_of(function_listing(bump), "ThisProp "), "") << function_listing(bump);
  EXPECT_NE(instruction_of(function_listing(parts), "ElementAssign "), "") << function_listing(parts);
  // What they give, at every operation limit: on a map's `this`, one whose
  // property is missing or of another type, on `this` that is no map (the
  // chain's read from `this`), and on none.
  const char* const calls[] = {
      "let m = #{n: 1}; let s = 0; for i in 0..4 { s += m.bump(i); } [s, m]",
      "let m = #{}; m.bump(1)",
      "let m = #{n: \"a\"}; [m.bump(\"b\"), m]",
      "let x = 5; x.bump(1)",
      "bump(1)",
  };
  const char* const part_calls[] = {
      "let m = #{a: #{b: 1}, n: 4}; [m.f(\"z\"), m]",
      "let m = #{a: #{b: 1}}; [m.f(\"n\"), m.f(\"n\"), m]",
      "let m = #{a: 1}; m.f(\"z\")",
      "let a = [#{b: 0}]; a.f(0)",
      "f(\"z\")",
  };
  std::vector<std::string> scripts;
  for (const char* c : calls) scripts.push_back(std::string(bump) + c);
  for (const char* c : part_calls) scripts.push_back(std::string(parts) + c);
  testing::expect_scripts_same_as_general(scripts, scripts_engine);
}

// The instructions whose rows carry a cost (a script function's call, a
// map's script method or a pointer's call on a frame of the machine, a
// `this` property read, a push in place) agree with the general road on
// every value, error, position and operation count at every operation
// limit: the cost charged with the instruction's counts where it fits,
// given back where the instruction leaves its node to the general road
// (a native callee, a `this` that is no map, a push onto anything else),
// not made where a failure comes first (an argument by reference that
// does not resolve, inside a `try`), and made after the copy of a
// captured container passed to the call (whose copies, counted as value
// work, pass the limit at the call's own count at some limit). Each shape runs in a loop's body
// and in a function's.
TEST(RegisterProgramTest, InstructionsWithACostAgreeWithTheGeneralRoadAtEveryLimit) {
  const char* const defs =
      "fn f(x) { x } fn g(a) { a.len() } fn get() { this.n } fn add(x) { this.n + x } fn size(v) { v.len() } ";
  const char* const statements[] = {
      "s += f(i);",
      "s += g(a);",
      "s += abs(i - 1);",
      "s += f(i) + f(i + 1);",
      "try { f(nope); } catch { s += 1; }",
      "s += m.get();",
      "let x = i; try { s += x.get(); } catch { s -= 1; }",
      "a.push(i); s += a.len();",
      "m.a.push(i); s += m.a.len();",
      "l[0].push(i); l[k].push(s); s += l[0].len();",
      "c.push(i);",
      "s += m.add(i);",
      "s += m.size(big) + g(big);",
      "s += p.call(i) + q.call(i);",
      "s += p.call(big.len());",
      "s += g(wide);",
      "s += m.size(wide);",
  };
  const char* const setup =
      "let a = [1, 2]; let m = #{n: 2, a: []}; let l = [[]]; let k = 0; const c = []; let p = |x| x + 1; "
      "let q = Fn(\"f\"); let big = [1, 2, 3]; let cap = || big.len(); let wide = [0, 0, 0]; let hold = || wide; ";
  std::vector<std::string> scripts;
  for (const char* st : statements) {
    scripts.push_back(std::string(defs) + setup + "let s = 0; for i in 0..3 { " + st + " } s");
    scripts.push_back(std::string(defs) +
                      "fn run(a, m, l, k, c, p, q, big, wide) { let s = 0; let i = 0; while i < 3 { " + st +
                      " i += 1; } s } " + setup + "run(a, m, l, k, c, p, q, big, wide)");
  }
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  testing::expect_scripts_same_as_general(texts, [] { return standard_engine(0, 0, 0); });
  // A copy of a captured container made for the call counts as value
  // work, which past its bound lifts the count over the limit: the first
  // count after the copy then fails where the general road's does, with
  // the same count.
  const char* const copying[] = {"s += g(wide);", "s += m.size(wide);"};
  for (const char* st : copying) {
    const std::string script = std::string(defs) +
                               "let m = #{n: 1}; let wide = []; wide.pad(200000, 0); let hold = || wide; "
                               "let s = 0; for i in 0..20 { " + st + " } s";
    Engine fast = standard_engine(0, 0, 0);
    Engine general = standard_engine(0, 0, 0);
    testing::use_general_path(general);
    fast.max_operations = general.max_operations = 1u << 20;
    RunStats full;
    const std::string expected = testing::run_text(general, script, &full);
    EXPECT_TRUE(expected.starts_with("error: ErrorTooManyOperations: ")) << expected;
    RunStats quick;
    EXPECT_EQ(testing::run_text(fast, script, &quick), expected) << script;
    EXPECT_EQ(quick.operations, full.operations) << script;
  }
}


// The instruction that computes each operator of the script's first
// function, in order.
std::string function_operators(std::string_view script) {
  return with_function_program(script, [](const auto& p) {
    std::string out;
    for (const Insn& in : p.code) {
      if (is_binary(in.op)) out += std::string(out.empty() ? "" : " ") + reg_op_name(in.op);
    }
    return out;
  });
}

TEST(RegisterProgramTest, IntegerOperatorsAreTypedByWhereTheirOperandsAre) {
  struct Case {
    const char* script;
    const char* ops;
  };
  const Case cases[] = {
      {"fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }", "TestSI BinarySI BinarySI BinaryRR"},
      {"fn f(a, b) { if a <= b { a - b } else { 0 } }", "TestSS BinarySS"},
      {"fn f(n) { if (n + 1) * 3 != 0 { 1 } else { 0 } }", "BinarySI BinaryRI TestRI"},
      {"fn f(a, b) { if a * 2 > b * 3 { 1 } else { 0 } }", "BinarySI BinarySI TestRR"},
      // A float literal last is read in place as an integer literal is.
      {"fn f(a) { a * 0.25 }", "BinarySF"},
      {"fn f(a) { if (a + 1) * 0.5 >= 2.5 { 1 } else { 0 } }", "BinarySI BinaryRF TestRF"},
      {"fn f(a) { if a < 0.5 { 1 } else { 0 } }", "TestSF"},
      // A comparison as a value is typed too (its value a bool);
      // arithmetic as a test and a literal first stay the general
      // instruction.
      {"fn f(a, b) { a < b }", "BinarySS"},
      {"fn f(a) { let c = a == 3; !(a % 2 != 0) && c }", "BinarySI BinarySI BinaryRI"},
      {"fn f(a) { if a + 1 { 1 } else { 0 } }", "TestBinary"},
      {"fn f(a) { if a * 1.5 { 1 } else { 0 } }", "TestBinary"},
      {"fn f(a) { 1 + a }", "Binary"},
      {"fn f(a) { 1.5 + a }", "Binary"},
  };
  for (const Case& c : cases) EXPECT_EQ(function_operators(c.script), c.ops) << c.script;
}


// An operator at each place its operands may stand (a local's slot, a
// register, an integer or a float literal on either side), of integers, floats, an
// overflow, a division by zero and a string, as a value, as an `if`'s test
// and inside a counting loop's passes: the general road's values, errors,
// positions and counts at every operation limit, at both levels.
TEST(RegisterProgramTest, OperatorsWhereverTheirOperandsStandMatchTheGeneralRoad) {
  constexpr const char* kForms[] = {"a $ 3",        "a $ b",   "(a + 1) $ (b + 1)", "(a + 1) $ 3", "3 $ a",
                                    "(a + 1) $ b",  "a $ 0.5", "(a + 1) $ 2.5",     "a $ 0.0",     "2.5 $ a",
                                    "b $ -1.5",     "3 $ 1.5"};
  constexpr const char* kOperators[] = {"+", "*", "/", "%", "<", "!="};
  constexpr const char* kValues[] = {"7, 2", "7, 0", "9223372036854775806, 1", "1.5, 2", "\"x\", 1"};
  constexpr const char* kPlaces[] = {
      "fn f(a, b) { $X } f($V)",
      "fn f(a, b) { if $X { 1 } else { 0 } } f($V)",
      "fn f(a, b) { let s = 0; let w = 0; for i in 0..20 { s += i; if $X { s += 1; } let v = $X; w += v; } [s, w] } f($V)",
  };
  std::vector<std::string> scripts;
  for (const char* form : kForms) {
    for (const char* op : kOperators) {
      const std::string x = testing::filled(form, "$", op);
      for (const char* values : kValues) {
        for (const char* place : kPlaces) scripts.push_back(testing::filled(testing::filled(place, "$X", x), "$V", values));
      }
    }
  }
  testing::expect_scripts_same_as_general_at_both_levels(scripts, [](OptLevel level) {
    Engine engine = scripts_engine();
    engine.optimization_level = level;
    return engine;
  });
}


// The names of a program's instructions that leave a piece untaken.
std::string tree_pieces(const std::string& listing) {
  return listing.find(" Untaken") != std::string::npos ? " Untaken" : "";
}

// `f(a0, .., an)` with each argument `i + k`, and `fn f(p0, .., pn)`
// summing its parameters weighted by place.
std::string wide_function(std::size_t n) {
  std::string params;
  std::string sum = "0";
  for (std::size_t k = 0; k < n; ++k) {
    params += (k == 0 ? "p" : ", p") + std::to_string(k);
    sum += " + p" + std::to_string(k) + " * " + std::to_string(k + 1);
  }
  return "fn f(" + params + ") { " + sum + " } ";
}
std::string wide_arguments(std::size_t n) {
  std::string args;
  for (std::size_t k = 0; k < n; ++k) args += (k == 0 ? "i + " : ", i + ") + std::to_string(k);
  return args;
}
// `i op (i op (... (i op 1)))`, `depth` operators deep, the operators
// taken in turn from `ops`.
std::string right_nested(std::size_t depth, std::string_view ops) {
  std::string e = "1";
  for (std::size_t k = 0; k < depth; ++k) {
    e = "i " + std::string(1, ops[k % ops.size()]) + " " + (k == 0 ? e : "(" + e + ")");
  }
  return e;
}

// A call of any width and an expression of any depth are the program's
// own: their arguments and operands take as many registers as they need.
TEST(RegisterProgramTest, WideCallsAndDeepExpressionsStayInTheProgram) {
  const EmitOptions options{true, true, &call_syntax_name, true};
  for (const std::size_t n : {9u, 16u, 40u}) {
    const std::string named =
        wide_function(n) + "let s = 0; for i in 0..3 { s += f(" + wide_arguments(n) + "); } s";
    EXPECT_EQ(tree_pieces(loop_listing(named, options)), "") << named;
    const std::string closure =
        wide_function(n) + "let g = Fn(\"f\"); let s = 0; for i in 0..3 { s += g.call(" + wide_arguments(n) + "); } s";
    EXPECT_EQ(tree_pieces(loop_listing(closure, options)), "") << closure;
    const std::string method = wide_function(n) + "let m = #{f: Fn(\"f\")}; let s = 0; for i in 0..3 { s += m.f(" +
                               wide_arguments(n) + "); } s";
    EXPECT_EQ(tree_pieces(loop_listing(method, options)), "") << method;
  }
  for (const std::size_t depth : {9u, 30u, 100u}) {
    const std::string deep = "let s = 0; for i in 0..3 { s += " + right_nested(depth, "+-") + "; } s";
    EXPECT_EQ(tree_pieces(loop_listing(deep, options)), "") << deep;
  }
  // The registers a program's frame takes are as many as its widest piece
  // needs.
  EXPECT_EQ(with_function_program("fn f(a) { a + (a + (a + (a + (a + (a + (a + (a + (a + (a + 1))))))))) }",
                                  [](const Program& p) { return std::to_string(p.registers); }),
            "10");
}

// Calls of every width through each call form, and expressions of every
// depth through each mix of operators and accumulator type, give what the
// general road gives, also where the operation limit falls inside them.
TEST(RegisterProgramTest, GeneratedWideCallsAndDeepExpressionsMatchTheGeneralRoad) {
  std::vector<std::string> scripts;
  const char* const forms[] = {"f(%)", "g.call(%)", "m.f(%)", "Fn(\"f\").call(%)"};
  for (std::size_t n = 0; n <= 20; n += n < 10 ? 1 : 5) {
    for (const char* form : forms) {
      std::string call = form;
      call.replace(call.find('%'), 1, wide_arguments(n));
      scripts.push_back(wide_function(n) + "let g = Fn(\"f\"); let m = #{f: g}; let s = 0; for i in 0..2 { s += " +
                        call + "; } s");
    }
  }
  // A call with one argument too many or too few fails at its place.
  scripts.push_back(wide_function(11) + "let s = 0; for i in 0..2 { s += f(" + wide_arguments(12) + "); } s");
  scripts.push_back(wide_function(11) + "let s = 0; for i in 0..2 { s += f(" + wide_arguments(10) + "); } s");
  for (const std::string_view ops : {"+", "+-", "*+", "-*/", "%+"}) {
    for (const char* init : {"0", "0.5", "\"\""}) {
      for (const std::size_t depth : {2u, 8u, 9u, 10u, 17u, 33u}) {
        scripts.push_back(std::string("let s = ") + init + "; for i in 1..3 { s += " + right_nested(depth, ops) +
                          "; } s");
      }
    }
  }
  // An operand deep inside that turns into a string, and one that
  // overflows, part-way through the loop.
  scripts.push_back("let x = 1; let s = 0; for i in 0..3 { if i == 1 { x = \"y\"; } s = " +
                    right_nested(12, "+") + " + x; } s");
  scripts.push_back("let s = 0; for i in 0..3 { s = i * 4611686018427387903 + " + right_nested(12, "+") + "; } s");
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  testing::expect_scripts_same_as_general(texts, [] { return standard_engine(0, 0, 0); });
}

// Operands in registers past the 256th (the arguments of a call that
// wide, each an operator over an operator) are read from their own
// registers, as the general road evaluates them.
TEST(RegisterProgramTest, OperandsInRegistersPastTheFirst256AreTheirOwn) {
  for (const char* op : {" * 2", " * 2.5", " - i"}) {
    std::string args;
    for (std::size_t k = 0; k < 300; ++k) args += (k == 0 ? "(i + " : ", (i + ") + std::to_string(k) + ")" + op;
    // (A sum of them all, a statement each: one expression that long is
    // beyond what the parser takes.)
    std::string params;
    std::string body;
    for (std::size_t k = 0; k < 300; ++k) {
      params += (k == 0 ? "p" : ", p") + std::to_string(k);
      body += "t += p" + std::to_string(k) + " * " + std::to_string(k + 1) + "; ";
    }
    const std::string script = "fn f(" + params + ") { let t = 0; " + body + "t } let s = 0; for i in 0..2 { s += f(" +
                               args + "); } s";
    Engine fast = standard_engine(0, 0, 0);
    Engine general = standard_engine(0, 0, 0);
    testing::use_general_path(general);
    RunStats expected_stats;
    const std::string expected = testing::run_text(general, script, &expected_stats);
    RunStats stats;
    EXPECT_EQ(testing::run_text(fast, script, &stats), expected) << op;
    EXPECT_EQ(stats.operations, expected_stats.operations) << op;
    EXPECT_EQ(expected.rfind("value: ", 0), 0u) << expected;
  }
}

// A `try` runs on the machine around its two blocks: its failures go to
// its catch, which drops what it declared; `break` and `continue` inside
// either close what is open on their way out.
TEST(RegisterProgramTest, TriesRunOnTheMachineAroundTheirCatch) {
  const char* const scripts[] = {
      "let s = 0; for i in 0..9 { try { s += 10 / i; } catch { s -= 1; } } s",
      "let s = 0; for i in 0..9 { try { if i > 3 { break; } } catch (e) { continue; } } s",
      "let s = 0; for i in 0..9 { try { if i > 3 { throw i; } s += 1; } catch (e) { let t = e; s += t; "
      "if t > 6 { break; } continue; } } s",
      "let s = 0; for i in 0..9 { try { try { s += 10 / (i - 2); } catch { throw i; } } catch (e) { s -= e; } } s",
  };
  expect_made_whole_as_general(scripts);
}

// A failure at each place inside a `try` of a loop body, a function body
// and the top-level list, caught with a variable and without, thrown on
// from the catch, or left uncaught, gives what the general road gives.
TEST(RegisterProgramTest, GeneratedFailuresInsideTriesMatchTheGeneralRoad) {
  const char* const failures[] = {"throw i;", "s += 1 / (i - 1);", "s += missing;", "throw;"};
  const char* const catches[] = {"catch { s -= 1; }", "catch (e) { s = e; }", "catch (e) { throw e; }",
                                 "catch { throw; }", "catch (e) { if i == 2 { break; } continue; }"};
  std::vector<std::string> scripts;
  for (std::size_t n = 1; n <= 3; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (const char* failure : failures) {
        std::string body;
        for (std::size_t k = 0; k < n; ++k) {
          body += k == at ? std::string("if i > 0 { ") + failure + " } " : "let t" + std::to_string(k) + " = i; s += 1; ";
        }
        for (const char* c : catches) {
          const std::string t = "try { " + body + "} " + c;
          scripts.push_back("let s = 0; for i in 0..3 { " + t + " } s");
          scripts.push_back("fn f(i) { let s = 0; " + t + " s } let r = []; for i in 0..3 { r.push(f(i)); } r");
          scripts.push_back("let s = 0; let i = 1; " + t + " s");
        }
      }
    }
  }
  // A `try` nested in another's catch, and one whose failure comes from a
  // call's frame.
  scripts.push_back(
      "fn d(n) { if n == 0 { throw 7; } d(n - 1) } let s = 0; for i in 0..3 { try { d(i); } catch (e) { try { s += "
      "e / (i - 1); } catch (f) { s += 100; } } } s");
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  testing::expect_scripts_same_as_general(texts, [] { return standard_engine(0, 0, 0); });
}

// A `while`, `do` or `loop` inside a loop body is made in the same
// program: its test, its body and the jump back; its own `break` and
// `continue` are jumps, and a `break` of the outer loop inside leaves the
// inner loop's blocks. A loop whose `break` the tree would raise (one
// with a value, one inside a piece the tree runs, any after `eval`) is
// the tree's whole.
TEST(RegisterProgramTest, LoopsInsideALoopBodyAreMadeInItsProgram) {
  const EmitOptions skipping{true, true, nullptr, true};
  {
    const char* const scripts[] = {"let s = 0; for i in 0..9 { let j = 0; while j < i { j += 1; if j == 3 { break; } s += j; } } s"};
    expect_made_whole_as_general(scripts);
  }
  const struct {
    const char* script;
    bool made;
  } cases[] = {
      {"let s = 0; for i in 0..9 { loop { s += 1; if s > i { break; } } }", true},
      {"let s = 0; for i in 0..9 { let j = 0; do { j += 1; if j == 2 { continue; } s += j; } until j > 3; }", true},
      {"let s = 0; for i in 0..9 { while s < i { s += 1; while true { break; } } }", true},
      {"let s = 0; for i in 0..9 { let r = loop { break 3; }; s += r; }", true},
      {"let s = 0; for i in 0..9 { while true { switch s { 0 if i > 1 => { break; } _ => {} } break; } }", true},
      {"let s = 0; for i in 0..9 { while s < 3 { eval(\"s += 1;\"); } }", false},
  };
  for (const auto& c : cases) {
    const std::string listing = top_level_listing(c.script, skipping);
    EXPECT_EQ(listing != "none" && tree_pieces(listing).empty(), c.made) << c.script << "\n" << listing;
  }
}

// Loops nested in each shape, with `break` and `continue` of the inner
// and the outer loop at each place, give what the general road gives.
TEST(RegisterProgramTest, GeneratedNestedLoopsMatchTheGeneralRoad) {
  const char* const inner_loops[] = {"while j < 3 { % }", "loop { if j > 2 { break; } % }", "do { % } while j < 3;",
                                     "do { % } until j >= 3;"};
  const char* const controls[] = {"", "if j == 1 { continue; }", "if j * i == 2 { break; }"};
  std::vector<std::string> scripts;
  for (const char* loop : inner_loops) {
    for (const char* control : controls) {
      for (const bool control_first : {true, false}) {
        // (The step first: a `continue` before it would never end.)
        const std::string body = control_first ? "j += 1; " + std::string(control) + " s += j;"
                                               : std::string("j += 1; s += j; ") + control;
        std::string inner = loop;
        inner.replace(inner.find('%'), 1, body);
        scripts.push_back("let s = 0; for i in 0..3 { let j = 0; " + inner + " if i == 1 { continue; } s += 100; } s");
        scripts.push_back("fn f(i) { let s = 0; let j = 0; " + inner + " s } let t = []; for i in 0..3 { t.push(f(i)); } t");
        scripts.push_back("let s = 0; let i = 0; while i < 2 { i += 1; let j = 0; " + inner + " } s");
      }
    }
  }
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  testing::expect_scripts_same_as_general(texts, [] { return standard_engine(0, 0, 0); });
}

// A `for` loop without a counter inside a loop body is made in the same
// program: its item, then ForPrep, which runs its passes there over an
// integer range (ForLoop at each pass's end, ForEnd after the last and
// for a `break`) and hands anything else to the tree's loop.
TEST(RegisterProgramTest, ForLoopsInsideALoopBodyAreMadeInItsProgram) {
  // A counter is the slot below the variable (pushed first, as the tree
  // pushes it); a `break` with a value no one takes is a jump, the value
  // evaluated and dropped.
  const char* const scripts[] = {
      "let s = 0; for i in 0..9 { for j in 0..i { if j == 5 { break; } s += j; } } s",
      "let s = 0; for i in 0..9 { for (x, k) in [i] { s += k; } }",
      "let s = 0; for i in 0..9 { for (x, k) in [i, i + 1] { s += x * k; } } s",
      "let s = 0; for i in 0..9 { for j in 0..3 { s += j; if s > 99 { break s; } } }",
      "let s = 0; for i in 0..9 { for j in [1, \"a\", 2.5] { s += `${j}`.len(); } } s",
      "let s = 0; for i in 0..9 { for j in i { s += j; } } s",
  };
  expect_made_whole_as_general(scripts);
}

// An inner loop placed in a loop body (with `tail` before the body's last
// statement), in a function body called from a loop, and in a `try` inside
// a `while`, each outer loop making `passes` passes.
void add_inner_loop_placements(std::vector<std::string>& scripts, const std::string& inner, const std::string& tail,
                               int passes) {
  const std::string n = std::to_string(passes);
  scripts.push_back("let s = 0; for i in 0.." + n + " { " + inner + tail + " s += 100; } s");
  scripts.push_back("fn f(i) { let s = 0; " + inner + " s } let t = []; for i in 0.." + n + " { t.push(f(i)); } t");
  scripts.push_back("let s = 0; let i = 0; while i < " + n + " { i += 1; try { " + inner + " } catch { s = -s; } } s");
}

// Counting loops nested in each shape (exclusive, inclusive, empty and
// reversed ranges, items that are no range, `break` and `continue` of
// either loop, a failure inside), in loop bodies, functions and the
// top-level list, give what the general road gives.
TEST(RegisterProgramTest, GeneratedNestedForLoopsMatchTheGeneralRoad) {
  const char* const items[] = {"0..i", "i..=2", "2..i", "[i, 7]", "\"ab\"", "0..0"};
  const char* const controls[] = {"", "if j == 1 { continue; }", "if i == 2 { break; }", "s += 10 / (i - 1);"};
  std::vector<std::string> scripts;
  for (const char* item : items) {
    for (const char* control : controls) {
      const std::string inner = std::string("for j in ") + item + " { s += 1; " + control + " }";
      add_inner_loop_placements(scripts, inner, " if i == 1 { continue; }", 3);
    }
  }
  scripts.push_back("let s = 0; for i in 0..3 { for j in 0..3 { for k in j..i { s += i * 100 + j * 10 + k; } } } s");
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  testing::expect_scripts_same_as_general(texts, [] { return standard_engine(0, 0, 0); });
}

// A `for` loop with a counter inside a loop body, a function body or a
// `try`, over each kind of item (an integer range, an array, a string,
// nothing), with its own `break`s and `continue`s and a body that changes
// its counter or its variable, gives what the general road gives at every
// operation limit; over an integer range it is made in the program.
TEST(RegisterProgramTest, GeneratedCountedForLoopsMatchTheGeneralRoad) {
  EXPECT_EQ(tree_pieces(loop_listing("let s = 0; for i in 0..3 { for (j, c) in 0..i { s += j * c; } } s")), "");
  const char* const items[] = {"0..i", "i..=3", "-2..i", "[i, 7, 8]", "\"abc\"", "0..0"};
  const char* const bodies[] = {"s += c * 10 + j;", "if c == 1 { continue; } s += c;", "if c == 2 { break; } s += j;",
                                "c = \"x\"; s += 1;", "j = [c]; s += c;", "s += 10 / (c - 1);"};
  std::vector<std::string> scripts;
  for (const char* item : items) {
    for (const char* body : bodies) {
      add_inner_loop_placements(scripts, std::string("for (j, c) in ") + item + " { " + body + " }", "", 4);
    }
  }
  testing::expect_scripts_same_as_general(scripts, [] { return standard_engine(0, 0, 0); });
}

// A recursion whose depth comes short of the call-level limit, meets it or
// passes it, through each call form (a named call, a closure's `.call`, an
// `Fn` pointer's `.call`, a method of a map, `call(g, ...)` of a closure
// held in a parameter, capturing or not, and a method on `this`), from a
// loop, a function body or the top-level list, counts its operations and
// fails where the general road does at every operation limit.
TEST(RegisterProgramTest, GeneratedRecursionsAcrossTheCallLevelLimitMatchTheGeneralRoad) {
  constexpr std::uint64_t kLevels = 6;
  struct Form {
    const char* defs;  // defines `d` and what the call below needs
    const char* call;  // the call of depth %
  };
  const Form forms[] = {
      {"fn d(n) { if n == 0 { 0 } else { d(n - 1) + 1 } } ", "d(%)"},
      {"let f = |g, n| if n == 0 { 0 } else { g.call(g, n - 1) + 1 }; ", "f.call(f, %)"},
      {"fn d(f, n) { if n == 0 { 0 } else { f.call(f, n - 1) + 1 } } let f = Fn(\"d\"); ", "f.call(f, %)"},
      {"fn d(m, n) { if n == 0 { 0 } else { m.g(m, n - 1) + 1 } } let m = #{g: Fn(\"d\")}; ", "m.g(m, %)"},
      {"let f = |g, n| if n == 0 { 0 } else { let k = n - 1; call(g, g, k) + 1 }; ", "call(f, f, %)"},
      {"let c = 0; let f = |g, n| if n == c { c } else { let k = n - 1; call(g, g, k) + 1 }; ", "call(f, f, %)"},
      {"fn d() { if this == 0 { 0 } else { (this - 1).d() + 1 } } ", "(%).d()"},
  };
  std::vector<std::string> scripts;
  for (const Form& form : forms) {
    for (std::uint64_t depth = 0; depth <= kLevels + 2; ++depth) {
      std::string call = form.call;
      call.replace(call.find('%'), 1, std::to_string(depth));
      const std::string defs = form.defs;
      scripts.push_back(defs + call);
      // The limit's number of nested calls run and the next one fails.
      Engine engine = standard_engine(0, 0, 0);
      engine.max_call_levels = kLevels;
      const std::string outcome = testing::run_text(engine, defs + call);
      if (depth < kLevels) {
        EXPECT_EQ(outcome, "value: " + std::to_string(depth)) << defs + call;
      } else {
        EXPECT_TRUE(outcome.starts_with("error: ErrorStackOverflow")) << defs + call << ": " << outcome;
      }
      scripts.push_back(defs + "let s = 0; for i in 0..2 { s += " + call + "; } s");
      scripts.push_back("fn h(f, m) { " + call + " } " + defs + "h(" + (defs.find("let f") != std::string::npos ? "f" : "0") +
                        ", " + (defs.find("let m") != std::string::npos ? "m" : "0") + ")");
    }
    std::string endless = form.call;
    endless.replace(endless.find('%'), 1, "100000");
    scripts.push_back(std::string(form.defs) + endless);
  }
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine engine = standard_engine(0, 0, 0);
    engine.max_call_levels = kLevels;
    return engine;
  });
  // Under the scripts' own limit of 32 levels, each form recursing without end.
  std::vector<std::string> endless;
  for (const Form& form : forms) {
    std::string call = form.call;
    call.replace(call.find('%'), 1, "100000");
    endless.push_back(std::string(form.defs) + call);
  }
  testing::expect_scripts_same_as_general(endless, [] {
    Engine engine = standard_engine(0, 0, 0);
    engine.max_call_levels = 32;
    return engine;
  });
}

}  // namespace
}  // namespace knotwarden::engine::internal
