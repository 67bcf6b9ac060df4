// Calls of the push form (`local.m(x)`, `local.name.m(x)`, `local[i].m(x)`)
// whose method does not append: the register machine's Push instructions
// miss and make the call as any other method call (a local's method, a
// chain read of the part), on the machine where the method is a script's,
// held to the general road.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

Engine method_engine(std::uint64_t limit, OptLevel level) {
  Engine engine = Engine::for_scripts(limit, limit, limit);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  return engine;
}

// Built from their dimensions (the method's body: a value of `this`, a
// change of `this`, a failure part-way, a call of another method, one that
// declares; the root: a map, a map's entry, an array's item, a root that
// changes type part-way; the item: a local, a literal, a captured local)
// in a loop, in a function body and on the top-level list, at every
// operation limit, with and without data limits.
TEST(PushMissTest, GeneratedScriptMethodsOfThePushFormMatchTheGeneralRoad) {
  const char* const bodies[] = {
      "this.v + x",
      "this.v += x; this.v",
      "if x == 2 { throw \"at \" + x; } this.v * x",
      "let t = x * 2; this.w = t; t + this.v",
      "this.g(x) + 1",
  };
  struct Root {
    const char* decl;  // declares `o`
    const char* call;  // `%` is the item
  };
  const Root roots[] = {
      {"let o = #{v: 1};", "o.f(%)"},
      {"let o = #{e: #{v: 2}};", "o.e.f(%)"},
      {"let o = [#{v: 3}];", "o[0].f(%)"},
      {"let o = #{v: 1}; let z = 0;", "o[z].f(%)"},  // not a map's item: the chain's error
  };
  const char* const items[] = {"i", "7", "c"};
  std::vector<std::string> scripts;
  for (const char* body : bodies) {
    const std::string fns = std::string("fn f(x) { ") + body + " } fn g(y) { this.v - y } let c = 4; let h = || c; ";
    for (const Root& root : roots) {
      for (const char* item : items) {
        std::string call = root.call;
        call.replace(call.find('%'), 1, item);
        scripts.push_back(fns + root.decl + " let s = 0; for i in 0..4 { s += " + call + "; } [s, o]");
        scripts.push_back(fns + "fn run(i) { " + root.decl + " " + call + " } [run(1), run(3)]");
        scripts.push_back(fns + root.decl + " let i = 1; let a = " + call + "; let b = " + call + "; [a, b, o]");
        scripts.push_back(fns + root.decl + " let s = 0; for i in 0..4 { try { s += " + call +
                          "; } catch (e) { s -= 100; } } s");
      }
    }
  }
  // The root changes type under the loop, and a method of that name that
  // appends stays a push.
  scripts.push_back("fn f(x) { this.v + x } let o = #{v: 1}; let s = []; for i in 0..4 { s.push(o.f(i)); "
                    "if i == 1 { o = [1]; } } s");
  scripts.push_back("fn push(x) { this.v + x } let o = #{v: 1}; let s = 0; for i in 0..3 { s += o.push(i); } s");
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return method_engine(0, level); });
  }
  testing::expect_scripts_same_as_general(std::vector<std::string>(scripts.begin(), scripts.begin() + 24),
                                          [] { return method_engine(8, OptLevel::Basic); });
}

// Built from their dimensions: the part's value (an array, a string, a
// map, an integer, none where the link finds nothing) × the method (one
// that reads, one that changes its part in place, one that appends onto
// an array alone, one no such value has) × the root (a map's entry, an
// array's item by a literal, by a negative literal, by a local index, an
// index past the end, a root that is not the container) × where the call
// stands (a loop whose part changes type after the first passes, a
// function body, the top-level list, a loop's `try`), the item a local,
// a literal or a captured local in turn. Every one runs where the push
// misses at some pass, and the misses are the program's own road now,
// not the tree's: at every operation limit, with data limits too.
TEST(PushMissTest, GeneratedMissesOfEveryPartAndMethodMatchTheGeneralRoad) {
  const char* const parts[] = {"[1, 2]", "\"ab\"", "#{x: 1}", "5"};
  const char* const methods[] = {"contains", "remove", "push", "index_of", "nothing_here"};
  struct Root {
    const char* decl;  // declares `o` around the part `%`
    const char* call;  // `@` is the method, `$` the item
  };
  const Root roots[] = {
      {"let o = #{p: %};", "o.p.@($)"},
      {"let o = #{q: %};", "o.p.@($)"},  // no such entry
      {"let o = [%];", "o[0].@($)"},
      {"let o = [0, %];", "o[-1].@($)"},
      {"let o = [%]; let k = 0;", "o[k].@($)"},
      {"let o = [%];", "o[3].@($)"},
      {"let o = %;", "o[0].@($)"},
  };
  const char* const items[] = {"i", "1", "c"};
  const auto fill = [](std::string text, char mark, const std::string& with) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
      text.replace(at, 1, with);
    }
    return text;
  };
  std::vector<std::string> scripts;
  std::size_t n = 0;
  for (const char* part : parts) {
    for (const char* method : methods) {
      for (const Root& root : roots) {
        const std::string item = items[n++ % std::size(items)];
        const std::string decl = fill(root.decl, '%', part);
        const std::string call = fill(fill(root.call, '@', method), '$', item);
        const std::string head = "let c = 1; let h = || c; " + decl;
        // (After two passes the part is an array the push takes.)
        scripts.push_back(head + " let r = []; for i in 0..4 { try { r += [" + call +
                          "]; } catch (e) { r += [\"failed\"]; } if i == 1 { o = [[]]; } } [r, o]");
        scripts.push_back("fn run(i) { let c = 1; let h = || c; " + decl + " [" + call + ", o] } [run(0), run(1)]");
        scripts.push_back(head + " let i = 0; let a = " + call + "; let b = " + call + "; [a, b, o]");
        scripts.push_back(head + " let s = 0; for i in 0..3 { try { " + call +
                          "; s += 1; } catch (e) { s -= 10; } } [s, o]");
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return method_engine(0, level); });
  }
  std::vector<std::string> limited;
  for (std::size_t k = 0; k < scripts.size(); k += 7) limited.push_back(scripts[k]);
  testing::expect_scripts_same_as_general(limited, [] { return method_engine(16, OptLevel::Basic); });
}

// What the tree is handed as a program runs: a push that misses at every
// pass is the program's own road, and none of it reaches the tree.
TEST(PushMissTest, MissesAtEveryPassNeverReachTheTree) {
  const char* const scripts[] = {
      "let m = #{a: [1, 2]}; let s = 0; for i in 0..50 { if m.a.contains(i) { s += 1; } } s",
      "let l = [\"ab\", [3]]; let s = 0; let k = 0; for i in 0..50 { if l[k].contains(\"a\") { s += 1; } } s",
      "let m = #{t: \"\"}; for i in 0..50 { m.t.append(i); } m.t.len()",
      "let a = [1]; let s = 0; for i in 0..50 { if a.contains(i) { s += i; } } s",
  };
  for (const char* script : scripts) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = method_engine(0, level);
      RunStats stats;
      const std::string got = testing::run_text(engine, script, &stats);
      EXPECT_EQ(got.rfind("value: ", 0), 0u) << script << " " << got;
      EXPECT_EQ(stats.tree_expressions, 0u) << script;
      EXPECT_EQ(stats.tree_statements, 0u) << script;
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
