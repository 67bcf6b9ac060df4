// Callbacks given as pointers by name (`Fn("name")`): such a pointer
// names no function until it is called, and an array function tries the
// element as `this`, then as an argument, then with its index. Which form
// answers may change with the element's type (a native method takes some
// types as `this` and not others), so the scripts mix element types in
// every order against names with natives for some types only, script
// functions of every form, and bodies reading the run's constants while
// those change. Each must agree with the general road at every limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal::named_callback_cases {
namespace {

Engine named_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  return engine;
}

// Names with a native `this` form for some element types only; for
// `contains` it hangs on the other argument's type as well (a reduce's
// accumulator, whose type the callback's answers turn).
const char* const kNames[] = {"len", "abs", "is_empty", "contains"};

// The script functions of that name: none, the element as an argument,
// with its index too, as `this`, and as `this` beside the argument form.
const char* const kDefinitions[] = {
    "",
    "fn $(x) { if type_of(x) == \"i64\" { x * 10 + global::K } else { global::K } } ",
    "fn $(x, i) { i * 100 + global::K } ",
    "fn $() { global::K - 1 } ",
    "fn $(x) { global::K + 1 } fn $() { global::K + 2 } ",
};

// Elements whose types turn between those the natives take and those
// they do not, in different orders.
const char* const kElements[] = {
    "[1, -2, 3]",
    "[\"ab\", \"\", \"c\"]",
    "[1, \"ab\", -2, \"\", 3]",
    "[\"ab\", 1, 2, \"c\", -4.5]",
    "[[1, 2], 3, #{a: 1}, -1.5, \"x\", ()]",
};

// The array function, with `$` for the callback.
const char* const kCalls[] = {
    "a.map($)",
    "a.filter($)",
    "a.reduce($, 0)",
    "a.reduce($, \"b\")",
    "a.all($)",
    "a.index_of($)",
    "a.find_map($)",
    "{ a.retain($); a }",
    // Two values and no element form: a comparer and a predicate.
    "{ a.sort($); a }",
    "{ a.dedup($); a }",
};

std::vector<std::string> named_scripts() {
  std::vector<std::string> scripts;
  std::size_t turn = 0;
  for (const char* name : kNames) {
    for (const char* definition : kDefinitions) {
      for (const char* elements : kElements) {
        // Every call in turn; the constant changes between two calls of
        // the same site, which must read the new one.
        const char* call = kCalls[turn++ % std::size(kCalls)];
        const std::string site = testing::filled(call, "$", std::string("Fn(\"") + name + "\")");
        std::string script = "const K = 3; " + testing::filled(definition, "$", name) + "let r = []; for k in 0..2 { let a = " +
                             elements + "; r.push(" + site + "); } const K = 7; let a = " + elements + "; r.push(" +
                             site + "); r";
        scripts.push_back(std::move(script));
      }
    }
  }
  return scripts;
}

TEST(NamedCallbacksTest, GeneratedNamedCallbacksOfMixedElementsMatchTheGeneralRoad) {
  const std::vector<std::string> scripts = named_scripts();
  testing::expect_scripts_same_as_general_at_both_levels(scripts, named_engine);
  // Under a memory bound (every operation counted one by one) and a
  // progress callback that ends the run part way.
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine e = named_engine(OptLevel::Basic);
    e.max_run_memory = std::uint64_t{1} << 32;
    e.progress_interval = 5;
    e.progress_callback = [](std::uint64_t count) -> std::optional<Dynamic> {
      if (count < 97) return std::nullopt;
      return Dynamic::from_int(static_cast<std::int64_t>(count));
    };
    return e;
  });
}

// The answers themselves, where a kept form would answer for the wrong
// type: `len` of a string is the native's, of an int the script's.
TEST(NamedCallbacksTest, EachElementFindsTheFormItsOwnTypeHas) {
  Engine engine = named_engine(OptLevel::Basic);
  testing::check_table(engine, {
      {"fn len(x) { x * 10 } [1, \"abc\", 2, \"\", [7, 8]].map(Fn(\"len\"))", "value: [10, 3, 20, 0, 2]"},
      {"fn len(x) { x * 10 } [\"abc\", 1, \"de\", 2].map(Fn(\"len\"))", "value: [3, 10, 2, 20]"},
      {"fn abs(x, i) { i } [-1, \"a\", -2.5, \"b\"].map(Fn(\"abs\"))", "value: [1, 1, 2.5, 3]"},
      {"fn is_empty(x) { x == 0 } [0, \"\", 1, \"a\", [], 2].filter(Fn(\"is_empty\"))", "value: [0, \"\", []]"},
      // reduce's accumulator goes first: the element as `this` meets a
      // one-parameter script function before the argument form.
      {"fn len(x) { x + this } [1, 2, 3].reduce(Fn(\"len\"), 0)", "value: 6"},
  });
}

// Reads of `global::NAME` in functions, loops, callbacks and evaluated
// texts while the constants change, names share an evaluated text's
// place, and a static module named `global` may answer first.
const char* const kGlobalReads[] = {
    "const K = 1; fn g(x) { x + global::K } let s = 0; for i in 0..4 { s += g(i); } const K = 7; "
    "for i in 0..4 { s += g(i); } s",
    "const K = 2; fn g(x) { x * global::K } let a = [1, 2, 3].map(Fn(\"g\")); const K = 5; a + [1, 2].map(Fn(\"g\"))",
    "const A = 1; const B = 20; let s = 0; for i in 0..6 { s += eval(if i % 2 == 0 { \"global::A\" } else { \"global::B\" }); } s",
    "const A = 1; fn g() { global::A + global::B } const B = 4; let s = 0; for i in 0..3 { s += g(); } s",
    "const A = 1; fn g() { global::Z } let s = 0; for i in 0..3 { s += g(); } s",
    "const A = [1, 2]; fn g() { let v = global::A; v.push(3); v.len() + global::A.len() } g() + g()",
    "const K = 3; fn g(x) { x + global::K } fn h(x) { const K = 100; g(x) } [h(1), g(1), [1].map(|x| g(x))[0]]",
    // More texts than the run keeps: later texts' reads are made where
    // earlier ones' were, of the same name under another root.
    "const A = 1; let s = 0; for i in 0..200 { s += eval(if i % 2 == 0 { `global::A + ${i}` } else { `q::A + ${i}` }); } s",
};

TEST(NamedCallbacksTest, GlobalReadsFollowTheConstantsInForce) {
  std::vector<std::string> scripts(std::begin(kGlobalReads), std::end(kGlobalReads));
  testing::expect_scripts_same_as_general_at_both_levels(scripts, named_engine);
  // A static module of another name beside the constants, and one named
  // `global`, which answers before them.
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine e = named_engine(OptLevel::Basic);
    Module m;
    m.set_var("A", Dynamic::from_int(50));
    register_static_module_path(e.static_module_table.edit(), "q", std::make_shared<const Module>(std::move(m)));
    e.static_modules.insert("q");
    return e;
  });
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine e = named_engine(OptLevel::Basic);
    Module m;
    m.set_var("K", Dynamic::from_int(40));
    m.set_var("A", Dynamic::from_int(50));
    register_static_module_path(e.static_module_table.edit(), "global", std::make_shared<const Module>(std::move(m)));
    e.static_modules.insert("global");
    return e;
  });
}

}  // namespace
}  // namespace knotwarden::engine::internal::named_callback_cases
