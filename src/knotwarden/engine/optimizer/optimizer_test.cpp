#include "knotwarden/engine/optimizer/optimizer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"

namespace knotwarden::engine {
namespace {

Engine optimizer_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// The tree a script compiles to, without positions.
std::string tree_of(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return "error: " + ast.error()->message();
  std::string text;
  for (const Stmt& s : ast->body) text += dump_stmt(s);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Block ends are written after a dash.
    if (text[i] == '-' && !out.empty() && out.back() == 'k') {
      std::size_t j = i + 1;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) != 0 || text[j] == ':')) ++j;
      i = j;
      continue;
    }
    if (text.compare(i, 3, " @ ") == 0) {
      std::size_t j = i + 3;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) != 0 || text[j] == ':')) ++j;
      if (j > i + 3) {
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string tree_of(std::string_view script, OptLevel level) {
  Engine engine = optimizer_engine(level);
  return tree_of(engine, script);
}

struct Rewrite {
  const char* script;
  const char* as_if;  // the script it optimizes to
};

TEST(OptimizerTest, FoldsWhatNoRunCanTellApart) {
  const Rewrite cases[] = {
      // Operators on constants, literals and their indexing.
      {"1 + 2", "3"},
      {"!true", "false"},
      {"[1, 2, 3][1]", "2"},
      {"[1, 2, 3][-1]", "3"},
      {"#{a: 1, b: 2}.b", "2"},
      {"#{a: 1, b: 2}[\"b\"]", "2"},
      {"#{a: 1}.c", "()"},
      {"\"abc\"[1]", "'b'"},
      {"\"abc\"[-1]", "'c'"},
      {"\"aé\"[1]", "'é'"},
      {"5[0]", "true"},
      {"5[1]", "false"},
      {"5[-64]", "true"},
      {"5[-1]", "false"},
      {"type_of(1)", "\"i64\""},
      {"42.type_of()", "\"i64\""},
      {"()?.a", "()"},
      // Chains.
      {"let x = true; true && x && true", "let x = true; true && x"},
      {"true && false", "false"},
      {"let a = true; let b = true; a && true && b", "let a = true; let b = true; a && b"},
      {"() ?? 1", "1"},
      {"let x = 1; x ?? 1 ?? 2", "let x = 1; x ?? 1"},
      // Constants propagate and their declarations go where nothing needs them.
      {"{ const X = 40; X + 2 }", "42"},
      {"const X = 40; let y = X + 2; y", "const X = 40; let y = 42; y"},
      {"const M = #{k: 7}; [M.k, M[\"k\"], M.z]", "const M = #{k: 7}; [7, 7, ()]"},
      {"const A = 1; let b = { let A = 2; A }; b + A", "const A = 1; let b = { let A = 2; A }; b + 1"},
      // Blocks, dead code and constant branches.
      {"fn f() {} fn g() {} { f(); { g(); f(); } g() }", "fn f() {} fn g() {} f(); g(); f(); g()"},
      {"fn f() {} f(); return 1; f();", "fn f() {} f(); 1"},
      {"1; 2; 3", "3"},
      {"if true { 1 } else { 2 }", "1"},
      {"if false { 1 }", ""},
      {"while false { 1 }", ""},
      {"fn f() {} let x = 1; if x == 1 { if x > 0 { f() } }", "fn f() {} let x = 1; if x == 1 && x > 0 { f() }"},
      {"let x = 1; x = x + 1; x", "let x = 1; x += 1; x"},
      {"let x = 1; let y = 2; x = y + 1; x", "let x = 1; let y = 2; x = y + 1; x"},
      {"try { 42; } catch { 0 }", ""},
      {"switch [1, 2] { [1, 2] => 1, _ => 2 }", "1"},
      {"type_of(curry(Fn(\"f\"), 1, 2))", "\"Fn\""},
      // After a leading run of declarations of literals, which stays as
      // written, as anywhere.
      {"fn f() {} fn g() {} let a = 1; let b = 2; { f(); g(); } { g(); } a",
       "fn f() {} fn g() {} let a = 1; let b = 2; f(); g(); g(); a"},
      {"let a = 1; let b = \"s\"; 1 + 2; b", "let a = 1; let b = \"s\"; b"},
      {"let a = 1; let b = 2; return b; let c = 3; c", "let a = 1; let b = 2; b"},
      {"let a = 1; let b = 2; const C = 3; a + C", "let a = 1; let b = 2; const C = 3; a + 3"},
  };
  for (const Rewrite& c : cases) {
    EXPECT_EQ(tree_of(c.script, OptLevel::Basic), tree_of(c.as_if, OptLevel::Basic)) << c.script;
  }
}

// An engine whose global module holds `g`, 40.
Engine engine_with_module_g(OptLevel level) {
  Engine engine = optimizer_engine(level);
  auto module = std::make_shared<Module>();
  module->set_var("g", Dynamic::from_int(40));
  engine.global_modules.push_back(module);
  return engine;
}

TEST(OptimizerTest, DeclarationsHideAModuleConstant) {
  // A leading run of declarations still hides the module's variable of a
  // name it declares: the reads after it are not replaced by the module's
  // value.
  const char* scripts[] = {
      "let a = 1; let g = 2; let b = 3; g + a + b",
      "let g = 2; g",
      "fn f() { let a = 1; let g = 2; g } f() + g",
      "let a = 1; { let g = 2; } g + a",
      "let a = 1; let b = 2; g + a",
      "fn h() { let a = 1; let b = 2; if true { a + b + g } } h()",
  };
  for (const char* script : scripts) {
    std::string outcomes[2];
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine engine = engine_with_module_g(level);
      outcomes[level == OptLevel::Off ? 1 : 0] = testing::run_text(engine, script);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << script;
  }
}

TEST(OptimizerTest, EachFunctionStartsFromTheModuleNamesAlone) {
  // The functions of one compile start from one set of the module's names;
  // what a body before declares, or an `eval` in it, is no later body's.
  // The later body's read of the module's `g` is replaced by its value.
  const char* befores[] = {
      "fn a(g) { g }",
      "fn a(g) { const g = 7; g }",
      "fn a(x) { const g = 7; x + g }",
      "fn a(x) { let g = 7; x + g }",
      "fn a(x) { { const g = 8; } x }",
      "fn a(x) { eval(\"x\") }",
      "fn a(x) { let f = |g| g + x; f.call(1) }",
  };
  const char* afters[] = {"fn b() { g + 1 }", "fn b() { let y = g; y + 1 }"};
  for (const char* before : befores) {
    for (const char* after : afters) {
      for (const bool after_first : {false, true}) {
        const std::string fns = after_first ? std::string(after) + " " + before : std::string(before) + " " + after;
        const std::string script = fns + " a(2) * 100 + b()";
        std::string outcomes[2];
        for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
          Engine engine = engine_with_module_g(level);
          outcomes[level == OptLevel::Off ? 1 : 0] = testing::run_text(engine, script);
          if (level != OptLevel::Basic) continue;
          auto ast = compile(engine, script);
          ASSERT_TRUE(ast.has_value()) << script;
          const ScriptFnDef* b = ast->lib->get_script_fn("b", 0);
          ASSERT_NE(b, nullptr) << script;
          std::string body;
          for (const Stmt& s : b->body.statements) body += dump_stmt(s);
          EXPECT_EQ(body.find("Variable(g"), std::string::npos) << script << "\n" << body;
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << script;
      }
    }
  }
}

TEST(OptimizerTest, LeavesWhatARunDecides) {
  // Calls of functions (a clock, an id, anything with an effect), indexes
  // out of range, impure items, guards before a matching case, a switch
  // on an integer, and eval: each keeps the node named.
  const Rewrite kept[] = {
      {"timestamp()", "FnCall FnCallExpr \"timestamp\""},
      {"rand_like(1)", "FnCall FnCallExpr \"rand_like\""},
      {"[1, 2, 3][3]", "Index"},
      {"\"abc\"[3]", "Index"},
      {"5[64]", "Index"},
      {"5[-65]", "Index"},
      {"fn f() { 1 } [f(), 2][1]", "Index"},
      {"let x = 1; switch [1] { [1] if x == 1 => 1, [1] => 2, _ => 3 }", "Switch"},
      {"switch 1 { 1 => 10, _ => 2 }", "Switch"},
      {"const X = 1; eval(\"1\"); X", "Variable(X"},
      {"Fn(\"if\")", "FnCallExpr \"Fn\""},
      {"Fn(\"print\")", "FnCallExpr \"Fn\""},
      {"Fn(\"1x\")", "FnCallExpr \"Fn\""},
      {"let x = \"f\"; Fn(x)", "FnCallExpr \"Fn\""},
      {"fn f() {} let x = 1; if x == 1 { f() } else { if x > 0 { f() } }", "If"},
  };
  for (const Rewrite& c : kept) {
    const std::string tree = tree_of(c.script, OptLevel::Basic);
    EXPECT_NE(tree.find(c.as_if), std::string::npos) << c.script << "\n" << tree;
  }
}

TEST(OptimizerTest, ARunGivesTheSameOutcomeAtEveryLevel) {
  // Rewrites that would have hidden a run's error or moved its place.
  const char* scripts[] = {
      "let c = 2; if c { }",
      "let one = 1; one && true",
      "let one = 1; true || one",
      "const c = 1; c.push(2); c",
      "const c = [1]; let d = c; d.push(2); [c, d]",
      "let x = \"abc\"; `${x}${x}${x}${x}${x}${x}`",
      "try { [1, [2, 3, 4, 5, 6]] } catch { 0 }",
      "{ let x = [1, 2, 3, 4, 5, 6]; }",
      "const X = 40; fn f() { X } f()",
      "const X = 1; eval(\"let X = 2;\"); X",
      "let s = \"\"; for i in 0..10 { s += `${i}`; } s",
      "switch 3 { 1..5 if false => 1, 1..5 => 2, _ => 3 }",
      "let a = 1 + 2 * 3 - 4 / 2 % 3; a",
      "\"a\" + \"b\" + 1",
      "let f = |x| x + 1; f.call(2)",
      // The name after a pointer is the named function's first argument.
      "const c = [1]; call(Fn(\"push\"), c, 2); c",
      "const c = [1]; let p = Fn(\"push\"); call(p, c, 2); c",
      "const c = [1]; call(Fn(\"len\"), c)",
      "const c = [1]; call(curry(Fn(\"push\"), c), 2); c",
      "const c = [1]; Fn(\"push\").call(c, 2); c",
      "let x = 5; while true { x -= 1; if x == 0 { break; } } x",
      // Names that hide a constant without a declaration.
      "const x = 1; let s = 0; for x in [5, 6] { s += x; } s",
      "const i = 1; let s = 0; for (x, i) in [5, 6] { s += i; } s",
      "const e = 1; try { throw 7; } catch (e) { e }",
      "const x = 1; fn f(x) { x } f(9)",
      "const x = 1; let f = |x| x * 2; f.call(4)",
      // Declarations that hide one, and the names declared under them.
      "const A = 1; let A = A + 1; let A = A * 10; A + 1",
      "const A = 1; { let A = 5; { let A = A + 1; } A }",
      "const A = 1; let f = 0; { let A = 2; { const A = 3; f = A; } f + A }",
      "undefined_name; 1",
  };
  for (const char* script : scripts) {
    Engine off = optimizer_engine(OptLevel::Off);
    off.max_array_size = 5;
    off.tokens.max_string_size = 12;
    const auto expected = testing::run_text(off, script);
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
      Engine engine = optimizer_engine(level);
      engine.max_array_size = 5;
      engine.tokens.max_string_size = 12;
      EXPECT_EQ(testing::run_text(engine, script), expected) << script << " at level " << int(level);
    }
  }
}

TEST(OptimizerTest, NeverFoldsAValueOverALimit) {
  Engine engine = optimizer_engine(OptLevel::Basic);
  engine.tokens.max_string_size = 4;
  // The sum would be over the limit: the run reports it where it arises.
  EXPECT_NE(tree_of(engine, "\"abc\" + \"def\"").find("FnCallExpr \"+\""), std::string::npos);
  EXPECT_EQ(testing::run_text(engine, "\"abc\" + \"def\""),
            "error: ErrorDataTooLarge: Length of string too large (line 1, position 7)");
}

TEST(OptimizerTest, PurityOfExpressionsAndStatements) {
  struct Row {
    const char* script;
    bool pure;
  };
  const Row rows[] = {
      {"[1, [2, 3]]", true}, {"#{a: 1}", true},      {"let x = 1; x", false}, {"let x = 1; [x]", false},
      {"let x = 1; x + 2", false}, {"while false {}", true}, {"loop { break; }", false},
      {"do {} while false", true}, {"do {} until false", false}, {"if true { 1 } else { 2 }", true},
  };
  for (const Row& r : rows) {
    Engine engine = optimizer_engine(OptLevel::Off);
    auto ast = compile(engine, r.script);
    ASSERT_TRUE(ast) << r.script;
    EXPECT_EQ(stmt_is_pure(ast->body.back()), r.pure) << r.script;
  }
}

}  // namespace
}  // namespace knotwarden::engine

namespace knotwarden::engine {
namespace {

// A script of n constants, each made of one an earlier line declared: the
// dimensions are the value's form, the distance of the constant it reads,
// and whether the lines stand at the top level or in a block.
std::string constant_lines(int form, int distance, bool block, int n) {
  static constexpr const char* kForms[] = {"{r} + 1", "-{r} + 2", "({r} * 3) % 1000 + {r}", "if {r} > 0 {{ {r} + 1 }} else {{ 0 }}"};
  std::string text = block ? "{ const v0 = 1; " : "const v0 = 1; ";
  for (int i = 1; i < n; ++i) {
    const int read = distance == 0 ? i - 1 : distance == 1 ? std::max(0, i - 16) : 0;
    std::string value = kForms[form];
    std::string out;
    for (std::size_t k = 0; k < value.size(); ++k) {
      if (value.compare(k, 3, "{r}") == 0) {
        out += "v" + std::to_string(read);
        k += 2;
      } else if (value.compare(k, 2, "{{") == 0 || value.compare(k, 2, "}}") == 0) {
        out += value[k];
        ++k;
      } else {
        out += value[k];
      }
    }
    text += "const v" + std::to_string(i) + " = " + out + "; ";
  }
  text += "v" + std::to_string(n - 1);
  return text + (block ? " }" : "");
}

// The optimizer's work on a script of constants grows with its length
// alone: each constant is folded before the lines after it look it up, so
// a chain is not folded one link a pass over the whole list (which made
// such a script's compile quadratic). Counted as the statements its passes
// meet, a line apiece at 40 lines and at 400; the folded values are the
// run's.
TEST(OptimizerTest, WorkOnAChainOfConstantsGrowsWithItsLength) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Full}) {
    for (int form = 0; form < 4; ++form) {
      for (int distance = 0; distance < 3; ++distance) {
        for (const bool block : {false, true}) {
          double per_line[2] = {0, 0};
          const int lengths[2] = {40, 400};
          for (int k = 0; k < 2; ++k) {
            const std::string text = constant_lines(form, distance, block, lengths[k]);
            Engine off = optimizer_engine(OptLevel::Off);
            auto ast = compile(off, text);
            ASSERT_TRUE(ast.has_value()) << text;
            Engine engine = optimizer_engine(level);
            const std::shared_ptr<const Module> functions = ast->lib;
            const std::size_t visits = optimizer_visits_for_testing(engine, ast->body, std::span(&functions, 1), level);
            per_line[k] = static_cast<double>(visits) / lengths[k];
            EXPECT_EQ(testing::run_text(engine, text), testing::run_text(off, text)) << text;
          }
          EXPECT_LE(per_line[1], per_line[0] * 1.1) << constant_lines(form, distance, block, 5);
          EXPECT_LE(per_line[1], 20.0) << constant_lines(form, distance, block, 5);
        }
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
