// Values the register machine builds itself: constants (folded ones and
// function pointers, closures among them) and array, map and interpolated
// literals, held to the general road.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/keyword_names.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

Engine limited_engine(std::uint64_t max_string, std::uint64_t max_array, std::uint64_t max_map, OptLevel level) {
  Engine engine = Engine::for_scripts(max_string, max_array, max_map);
  engine.global_modules.push_back(thread_standard_module());
  engine.optimization_level = level;
  return engine;
}

// The program of the first `for` loop's body, or null where it has none.
std::unique_ptr<Program> body_program(std::string_view script) {
  Engine engine = Engine::for_scripts();
  auto ast = compile(engine, script);
  if (!ast) return nullptr;
  for (const Stmt& s : ast->body) {
    if (s.kind() != StmtKind::For) continue;
    EmitOptions options{true, true};
    options.special_call_name = &maybe_keyword_name;
    return emit_loop_body(s.as<ForNode>().flow.body.statements, options);
  }
  return nullptr;
}

// A literal is built on the machine item by item: its loop's program holds
// the instructions that open it and add its items, and leaves nothing to
// the tree (an interpolated part is a block, which opens as a block
// statement); its values, errors, positions and counts at every operation
// limit are the general road's, under data limits too.
TEST(BuiltValuesTest, LiteralsAreBuiltItemByItem) {
  const struct {
    const char* script;
    std::initializer_list<RegOp> builds;
  } cases[] = {
      {"let a = 0; for i in 0..3 { a = [i, 2]; } a", {RegOp::NewArray, RegOp::ArrayItem}},
      {"let a = 0; for i in 0..3 { a = #{x: i, y: [i]}; } a", {RegOp::NewMap, RegOp::MapItem, RegOp::ArrayItem}},
      {"let a = 0; for i in 0..3 { a = `i=${i}!`; } a", {RegOp::TextPart, RegOp::Interpolate, RegOp::EnterBlock}},
      {"let a = 0; for i in 0..3 { a = |x| x + 1; } a.call(4)", {RegOp::Constant}},
      // A chain's index values made in the walk's order, then the path.
      {"let m = #{x: [[1]]}; let a = 0; for i in 0..3 { a = m.x[i % 1][0]; } a", {RegOp::PathRead}},
      // A closure's captures shared, then curried.
      {"let a = 0; for i in 0..3 { a = [|x| x + i, is_shared(i)]; } a[0].call(1) + a[1]",
       {RegOp::ShareCells, RegOp::Curry, RegOp::IsShared}},
  };
  std::vector<std::string> scripts;
  for (const auto& c : cases) {
    const std::unique_ptr<Program> p = body_program(c.script);
    ASSERT_NE(p, nullptr) << c.script;
    EXPECT_TRUE(made_whole(*p)) << c.script << "\n" << dump_program(*p);
    EXPECT_TRUE(holds_ops(*p, c.builds)) << c.script << "\n" << dump_program(*p);
    scripts.emplace_back(c.script);
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(6, 5, 4, level); });
  }
}

// Items: a literal, a local, an operator, a string, a float, a unit, a
// call, a captured (shared) local, closures capturing one local or two,
// nested literals, two that fail (a missing name, a division by zero),
// `is_shared` of a shared and a plain local, a closure's call and a
// block.
const char* const kLiteralItems[] = {"1",   "i",    "i * 2 + 1", "\"ab\"", "2.5",    "()",       "g(i)",
                                     "c",   "|x| x + i", "[i, [i]]", "#{q: i}", "`${i}`", "nope", "1 / (i - i)",
                                     "is_shared(c)", "is_shared(i)", "|| c + i", "h.call()", "{ let t = i; t + 1 }"};
// Where the items go: %0 %1 %2 are replaced by three of them.
const char* const kLiteralShapes[] = {
    "[%0, %1, %2]", "#{a: %0, b: %1, c: %2}", "`<${%0}|${%1}|${%2}>`", "[[%0], #{k: %1}, `${%2}`]",
    "[%0, %1, %2].len()", "#{a: %0, b: %1, c: %2}.b", "`${%0}${%1}${%2}`.len()",
};

// The literal sweep's scripts, in parts: part k < size(kLiteralShapes) puts
// each item in every position of that shape, between two plain ones; the
// last part holds every pair of items that differ in the last two
// positions and the blocks as values that leave early.
std::vector<std::string> literal_scripts(std::size_t part) {
  std::vector<std::string> exprs;
  const std::size_t n = std::size(kLiteralItems);
  if (part < std::size(kLiteralShapes)) {
    const char* const shape = kLiteralShapes[part];
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t at = 0; at < 3; ++at) {
        std::string e = shape;
        for (std::size_t p = 0; p < 3; ++p) {
          const std::string mark = "%" + std::to_string(p);
          e.replace(e.find(mark), mark.size(), p == at ? kLiteralItems[k] : (p == 0 ? "i" : "\"z\""));
        }
        exprs.push_back(e);
      }
    }
  } else {
    for (std::size_t k = 0; k < n; k += 3) {
      for (std::size_t j = 1; j < n; j += 4) {
        std::string e = "[i, %1, %2]";
        e.replace(e.find("%1"), 2, kLiteralItems[k]);
        e.replace(e.find("%2"), 2, kLiteralItems[j]);
        exprs.push_back(e);
      }
    }
  }
  const std::string prelude = "fn g(x) { if x == 2 { throw \"g\" + x; } x + 10 } let c = 1; let h = || c; ";
  std::vector<std::string> scripts;
  for (const std::string& e : exprs) {
    scripts.push_back(prelude + "let r = []; for i in 0..3 { r.push(" + e + "); } r");
    scripts.push_back(prelude + "fn f(i) { let c = 5; let v = " + e + "; v } [f(1), f(2)]");
    scripts.push_back(prelude + "let i = 1; let v = " + e + "; v");
    scripts.push_back(prelude + "let r = []; for i in 0..3 { try { r.push(" + e + "); } catch (x) { r.push(x); } } r");
  }
  // Blocks as values that leave early: a `return` from an `if` used as a
  // value, a `break` and a `continue` inside a block item, a `switch` as a
  // value, a block declaring what shadows a local.
  const char* const leaving[] = {
      "fn f(i) { let v = if i > 0 { return [i * 10]; } else { [i] }; v + [1] } [f(0), f(1)]",
      "let s = []; for i in 0..5 { let v = [{ if i == 3 { break; } i }, i]; s += v; } s",
      "let s = []; for i in 0..5 { let v = [i, { if i % 2 == 0 { continue; } i * 2 }]; s += v; } s",
      "let s = []; for i in 0..4 { s += [switch i { 0 => \"a\", 1 | 2 => `${i}`, _ => [i] }]; } s",
      "let i = 7; let s = []; for k in 0..2 { s += [{ let i = k * 2; i + 1 }, i]; } s",
      "fn f(i) { #{a: { let t = i; if t > 1 { return t; } t }, b: [i]} } [f(1), f(2)]",
  };
  if (part == std::size(kLiteralShapes)) scripts.insert(scripts.end(), std::begin(leaving), std::end(leaving));
  return scripts;
}

// Literals built from their dimensions (the literal, an item's kind, where
// a failing or side-effecting item sits, how deep literals nest) agree with
// the general road on every value, error, position and operation count at
// every operation limit, in a loop, in a function body and on the top-level
// list, at both optimization levels, with no data limit and under limits
// that the items cross part-way. One test per part of the scripts (see
// literal_scripts), so that ctest spreads the sweep over its cores.
class LiteralSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LiteralSweepTest, GeneratedLiteralsMatchTheGeneralRoad) {
  const std::vector<std::string> scripts = literal_scripts(GetParam());
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
  }
  if (GetParam() != std::size(kLiteralShapes)) return;
  // Under limits that items cross: the literal's own sizes, an item's, a
  // string grown part by part.
  const char* const limited[] = {
      "let r = []; for i in 0..4 { r = [i, i, i, i, i]; } r",
      "let r = []; for i in 0..4 { r = [[i], [i, i], [i, i, i]]; } r",
      "let r = 0; for i in 0..4 { r = #{a: i, b: [i, i], c: #{x: i, y: i}}; } r",
      "let r = 0; for i in 0..6 { r = `${i}${\"abc\"}${[i, i]}${i * 1000}`; } r",
      "let s = \"ab\"; let r = 0; for i in 0..3 { r = [s, s, s]; s += \"c\"; } r",
      "let r = []; for i in 0..3 { r = [#{a: [i]}, blob(i + 1)]; } r",
      "fn f(x) { [x, x, x, x] } let r = 0; for i in 0..3 { r = [f(i), 1]; } r",
  };
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(limited, [level] { return limited_engine(6, 5, 4, level); });
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, LiteralSweepTest, ::testing::Range<std::size_t>(0, std::size(kLiteralShapes) + 1));

// Chains read from a local or `this`, built from their dimensions (the
// root: an array, a map, a captured local, a constant, `this`, a missing
// name; the links: indexes, properties, methods on parts with and without
// arguments, `?.`, an index out of range, a missing property, a link of
// the wrong type, an index that fails or has side effects) agree with the
// general road at every operation limit, in a loop, in a function body,
// on the top-level list and inside `try`, at both optimization levels and
// under data limits.
TEST(BuiltValuesTest, GeneratedChainReadsMatchTheGeneralRoad) {
  const char* const links[] = {
      "[i % 3]",        "[i % 3][0]",     ".x",           ".x[i % 2]",     ".x[i % 2].len()", "[\"x\"]",
      ".x.len()",       ".x.contains(i)", "[-1]",         "[i + 5]",       ".nope",           "?.x",
      ".x?.y",          "[g(i)]",         "[\"s\"]",      ".x[0].y",       "[i % 3].type_of()",
      ".x[i % 2][0]",   ".x.get(i)",      "[0].x[1]",
      // Links with values on more than one link before the last (whose
      // values the walk stacks from the outermost link in).
      "[i % 3][0][0]",  "[2].x[1].y",     "[0][i % 2][0]", ".x[1].y",       "[i % 2][i % 2][0]",
      ".x[0].get(i % 2).len()",
  };
  const char* const roots[] = {
      "let o = [[1, 2], [3], #{x: [4, #{y: 5}]}];",
      "let o = [[[1, 2], [3, 4]], [[5], [6, [7]]], #{x: [[8], #{y: [9]}]}];",
      "let o = #{x: [[6], #{y: 7}], s: \"str\"};",
      "let o = #{x: [8, 9]}; let h = || o;",
      "const o = [[1], [2], [3]];",
      "let o = \"abc\";",
  };
  const std::string prelude = "fn g(x) { if x == 2 { throw \"g\" + x; } x % 2 } ";
  std::vector<std::string> scripts;
  for (const char* root : roots) {
    for (const char* link : links) {
      const std::string read = std::string("o") + link;
      scripts.push_back(prelude + root + " let r = []; for i in 0..3 { r += [" + read + "]; } r");
      scripts.push_back(prelude + "fn f(i) { " + root + " " + read + " } [f(0), f(1)]");
      scripts.push_back(prelude + root + " let i = 1; let v = " + read + "; v");
      scripts.push_back(prelude + root + " let r = []; for i in 0..3 { try { r += [" + read + "]; } catch (e) { r += [0]; } } r");
    }
  }
  // `this` as the root, and a name nothing declares.
  for (const char* link : links) {
    const std::string body = std::string("this") + link;
    scripts.push_back(prelude + "fn m(i) { " + body + " } let o = #{x: [[1], #{y: 2}]}; let r = []; "
                      "for i in 0..3 { r += [o.m(i)]; } r");
    scripts.push_back(prelude + "let r = []; for i in 0..2 { r += [nope" + link + "]; } r");
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
  }
  const char* const limited[] = {
      "let o = #{x: [1, 2, 3]}; let r = 0; for i in 0..4 { r += o.x[i % 3]; o.x.push(i); } r",
      "let o = [[1], [2, 3]]; let r = []; for i in 0..3 { r = o[i % 2]; o[0].push(i); } r",
  };
  testing::expect_scripts_same_as_general(limited, [] { return limited_engine(6, 5, 4, OptLevel::Basic); });
}

// Map literals from their dimensions: the number of keys (up to where the
// map's keys take one node and past it), their order in the literal
// (ascending, descending, shuffled), keys that tie in their first eight
// bytes, values of each kind, in a loop, a function and the top-level
// list, at every operation limit and under data limits. Each entry lands
// under its own key whatever its place among the others.
TEST(BuiltValuesTest, GeneratedMapLiteralsOfEveryWidthMatchTheGeneralRoad) {
  const std::size_t widths[] = {1, 2, 5, 31, 32, 33, 40};
  std::vector<std::string> scripts;
  std::vector<std::string> limited;
  for (const std::size_t w : widths) {
    for (int order = 0; order < 3; ++order) {
      for (const bool long_keys : {false, true}) {
        std::vector<std::size_t> at(w);
        for (std::size_t k = 0; k < w; ++k) at[k] = order == 1 ? w - 1 - k : k;
        // (A fixed shuffle: a stride coprime to the width.)
        if (order == 2) {
          const std::size_t stride = w % 7 == 0 ? 5 : 7;
          for (std::size_t k = 0; k < w; ++k) at[k] = (k * stride + 3) % w;
        }
        std::string entries;
        std::string sum = "0";
        for (std::size_t k = 0; k < w; ++k) {
          const std::string key = (long_keys ? "same_prefix_" : "k") + std::to_string(at[k]);
          const std::string value = k % 3 == 0 ? "i * 100 + " + std::to_string(at[k])
                                    : k % 3 == 1 ? "\"v" + std::to_string(at[k]) + "\""
                                                 : "[i, " + std::to_string(at[k]) + "]";
          entries += (k == 0 ? "" : ", ") + key + ": " + value;
          if (k % 3 == 0) sum += " + m." + key;
        }
        const std::string literal = "#{" + entries + "}";
        scripts.push_back("let r = []; for i in 0..2 { let m = " + literal + "; r.push([m, " + sum + "]); } r");
        if (w <= 5) {
          scripts.push_back("fn f(i) { let m = " + literal + "; m } [f(1), f(2).len()]");
          scripts.push_back("let i = 3; let m = " + literal + "; [m.keys(), m.values()]");
          limited.push_back("let r = 0; for i in 0..3 { r = " + literal + "; } r");
        }
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
    testing::expect_scripts_same_as_general(limited, [level] { return limited_engine(6, 5, 4, level); });
  }
}

// A method called on a map is the function the map holds under its name,
// where it holds one, else the method of maps: a call site that answered
// the method of maps before gives way when the map comes to hold a
// function of that name, and takes it again when the entry is gone or is
// no function. Generated over the method (its arity), what comes to stand
// under its name (closures with and without `this`, a named pointer, a
// captured closure, a plain value), the pass at which it comes, and the
// receiver (a local, a map inside a local's map), at every operation limit.
TEST(BuiltValuesTest, GeneratedMapMethodsMatchTheGeneralRoadAsTheMapChanges) {
  struct Method {
    const char* name;
    const char* args;
    const char* params;
  };
  const Method methods[] = {{"len", "", ""}, {"contains", "\"a\"", "x"}, {"keys", "", ""}};
  const char* const held[] = {"|%| 42", "|%| this.a + 1", "Fn(\"h%\")", "g", "5"};
  std::vector<std::string> scripts;
  for (const Method& m : methods) {
    for (const char* h : held) {
      std::string value = h;
      const std::string params = m.params;
      if (const std::size_t p = value.find('%'); p != std::string::npos) {
        value.replace(p, 1, value[0] == '|' ? params : std::string(params.empty() ? "0" : "1"));
      }
      for (int k = 0; k < 3; ++k) {
        for (const bool nested : {false, true}) {
          const std::string recv = nested ? "o.m" : "m";
          const std::string call = recv + "." + m.name + "(" + m.args + ")";
          std::string s = "fn h0() { 70 } fn h1(x) { 71 } let g = |" + params + "| 80; let m = #{a: 1}; let o = #{m: #{a: 2}}; "
                          "let s = []; for i in 0..5 { if i == " + std::to_string(k) + " { " + recv + "." + m.name + " = " +
                          value + "; } s.push(" + call + "); if i == " + std::to_string(k + 1) + " { " + recv +
                          ".remove(\"" + m.name + "\"); } if i == " + std::to_string(k + 2) + " { " + recv + "." +
                          m.name + " = 9; } } s";
          scripts.push_back(std::move(s));
          // The receiver chosen at each pass from a map without the
          // function and one with it: from pass k on, or every other pass.
          const std::string pick = k == 0 ? "i % 2 == 1" : "i >= " + std::to_string(k);
          const std::string chosen = nested ? "o.m = if " + pick + " { b } else { a };" : "let m = if " + pick + " { b } else { a };";
          scripts.push_back("fn h0() { 70 } fn h1(x) { 71 } let g = |" + params + "| 80; let a = #{a: 1}; let b = #{a: 2, " +
                            m.name + ": " + value + "}; let o = #{m: a}; let s = []; for i in 0..5 { " + chosen +
                            " s.push(" + call + "); } s");
        }
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
  }
  // The held function wins, as its value shows.
  Engine engine = limited_engine(0, 0, 0, OptLevel::Full);
  EXPECT_EQ(run_text(engine, "let m = #{a: 1}; let s = []; for i in 0..3 { if i == 1 { m.len = || this.a + 10; } "
                             "s.push(m.len()); if i == 1 { m.remove(\"len\"); } } s"),
            "value: [1, 11, 1]");
  EXPECT_EQ(run_text(engine, "let a = #{x: 1}; let b = #{x: 1, len: || 99}; let s = []; "
                             "for i in 0..4 { let m = if i % 2 == 0 { a } else { b }; s.push(m.len()); } s"),
            "value: [1, 99, 1, 99]");
}

// Ways a map comes to hold a function under a method's name that add no
// key (an entry of the name held a plain value already), that bring a
// whole other map, a copy changed beside the original, a map cleared and
// filled again, a map made anew at each pass: the call is the held
// function's from the pass it comes on and the method of maps elsewhere,
// as the general road makes it, for methods of each arity, at each pass.
TEST(BuiltValuesTest, GeneratedMapMethodsMatchTheGeneralRoadWhateverChangesTheMap) {
  struct Method {
    const char* name;
    const char* args;
    const char* params;
  };
  const Method methods[] = {{"len", "", ""}, {"contains", "\"a\"", "x"}};
  // (`N` the method's name, `F` the function; `K` the pass it comes at.)
  const char* const changes[] = {
      "let m = #{a: 1, N: 0}; for i in 0..5 { if i == K { m.N = F; } s.push(m.N()); }",
      "let m = #{a: 1, N: 0}; for i in 0..5 { if i == K { m[\"N\"] = F; } s.push(m.N()); }",
      "let m = #{a: 1}; for i in 0..5 { if i == K { m += #{N: F}; } s.push(m.N()); }",
      "let m = #{a: 1, N: 0}; for i in 0..5 { if i == K { m.mixin(#{N: F}); } s.push(m.N()); }",
      "let m = #{a: 1}; for i in 0..5 { if i == K { m = #{a: 2, N: F}; } s.push(m.N()); }",
      "let m = #{a: 1}; for i in 0..5 { let c = m; if i == K { c.N = F; } s.push(m.N()); s.push(c.N()); }",
      "let m = #{a: 1}; for i in 0..5 { if i == K { m.clear(); m.a = 3; m.N = F; } s.push(m.N()); }",
      "for i in 0..5 { let m = if i == K { #{a: 1, N: F} } else { #{a: 1, N: i} }; s.push(m.N()); }",
      "let o = [#{a: 1, N: 0}]; for i in 0..5 { if i == K { o[0].N = F; } s.push(o[0].N()); }",
      "let m = #{a: 1, N: F}; for i in 0..5 { if i == K { m.N = 7; } s.push(m.N()); }",
  };
  const char* const held[] = {"|%| 42", "|%| this.a + 1", "Fn(\"hP\")"};
  const auto put = [](std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  std::vector<std::string> scripts;
  for (const Method& m : methods) {
    for (const char* change : changes) {
      for (const char* h : held) {
        const std::string f = put(put(h, "%", m.params), "P", std::string(m.params).empty() ? "0" : "1");
        for (int k = 0; k < 3; ++k) {
          std::string body = put(put(put(change, "N()", std::string(m.name) + "(" + m.args + ")"), "N", m.name), "F", f);
          body = put(body, "K", std::to_string(k));
          scripts.push_back("fn h0() { 70 } fn h1(x) { 71 } let s = []; " + body + " s");
          scripts.push_back("fn h0() { 70 } fn h1(x) { 71 } fn run() { let s = []; " + body + " s } run()");
        }
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
  }
  Engine engine = limited_engine(0, 0, 0, OptLevel::Full);
  EXPECT_EQ(run_text(engine, "let m = #{a: 1, len: 0}; let s = []; for i in 0..3 { if i == 1 { m.len = || 99; } "
                             "s.push(m.len()); } s"),
            "value: [2, 99, 99]");
}

// Closures made and called from their dimensions: how many locals they
// capture (none to six), what a capture holds (an integer, a text, an
// array, a captured local already shared, a constant, a parameter), where
// the closure is made (a loop's pass, a function, the top-level list, a
// block inside a loop), whether it changes a capture, and how it is called
// (at once, later, after the capture changed, by a native call's
// callback), agree with the general road at every operation limit, at
// both levels, and under data limits.
TEST(BuiltValuesTest, GeneratedClosuresMadeAndCalledMatchTheGeneralRoad) {
  const char* const holds[] = {"i + %", "\"t%\"", "[i, %]", "i * % + 1"};
  const char* const uses[] = {"x + %s", "{ %c += 1; x + %s }", "`${%s}`.len() + x"};
  std::vector<std::string> scripts;
  std::vector<std::string> limited;
  for (std::size_t width = 0; width <= 6; ++width) {
    for (std::size_t h = 0; h < std::size(holds); ++h) {
      for (std::size_t u = 0; u < std::size(uses); ++u) {
        if (h == 1 && u != 2) continue;  // (a text captured only where it is measured)
        if (h == 2 && u == 0) continue;
        std::string lets;
        std::string sum = "0";
        for (std::size_t k = 0; k < width; ++k) {
          std::string v = holds[(h + k) % std::size(holds)];
          v.replace(v.find('%'), 1, std::to_string(k));
          lets += "let c" + std::to_string(k) + " = " + v + "; ";
          sum += std::string((h + k) % std::size(holds) == 0 || (h + k) % std::size(holds) == 3 ? " + c" : " + c") +
                 std::to_string(k) + (((h + k) % std::size(holds) == 1) ? ".len()" : ((h + k) % std::size(holds) == 2) ? ".len()" : "");
        }
        std::string body = uses[u];
        const std::string first = width == 0 ? "i" : "c0";
        for (std::size_t at = body.find("%s"); at != std::string::npos; at = body.find("%s")) body.replace(at, 2, "(" + sum + ")");
        for (std::size_t at = body.find("%c"); at != std::string::npos; at = body.find("%c")) body.replace(at, 2, width == 0 ? "x" : "c" + std::to_string(width - 1));
        if (width > 0 && u == 1 && (h + width - 1) % std::size(holds) != 0 && (h + width - 1) % std::size(holds) != 3) continue;
        const std::string make = "let f = |x| " + body + ";";
        scripts.push_back("let s = 0; for i in 0..3 { " + lets + make + " s += f.call(1); } s");
        scripts.push_back("let fs = []; for i in 0..3 { " + lets + "fs.push(|x| " + body + "); } fs.map(|f| f.call(i))");
        scripts.push_back("fn mk(i) { " + lets + "|x| " + body + " } let s = 0; for i in 0..3 { s += mk(i).call(i); } s");
        scripts.push_back("let i = 4; " + lets + make + " let a = f.call(1); let b = f.call(2); [a, b]");
        scripts.push_back("let s = 0; for i in 0..3 { " + lets + "{ " + make + " s += f.call(1); } s += " + first + ".len(); } s");
        limited.push_back("let s = []; for i in 0..3 { " + lets + make + " s.push(f); } s.len()");
      }
    }
  }
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    testing::expect_scripts_same_as_general(scripts, [level] { return limited_engine(0, 0, 0, level); });
    testing::expect_scripts_same_as_general(limited, [level] { return limited_engine(6, 5, 4, level); });
  }
}

}  // namespace
}  // namespace knotwarden::engine::internal
