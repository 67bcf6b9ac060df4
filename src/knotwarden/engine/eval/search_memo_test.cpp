// What a thread keeps of a run's function searches for the next run: none
// of a script that is gone, and no answer of one for another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
namespace search_memo_test {
namespace {

// Scripts that search for their functions in every way a run keeps: a
// named call, a method, a closure called through its pointer.
std::string script_answering(int n) {
  const std::string v = std::to_string(n);
  return "fn f(x) { x + " + v + " } fn m() { this * " + v + " } let c = |y| y - " + v +
         "; let k = 2; f(1) + k.m() + c.call(" + v + ")";
}

std::string answer_of(int n) { return "value: " + std::to_string(1 + n + 2 * n); }

TEST(SearchMemoTest, AThreadKeepsNoLibraryOfAScriptThatIsGone) {
  Engine engine = Engine::for_scripts();
  std::vector<std::weak_ptr<const Module>> libraries;
  for (int n = 1; n <= 6; ++n) {
    auto ast = compile(engine, script_answering(n));
    ASSERT_TRUE(ast.has_value());
    libraries.push_back(ast->lib);
    EXPECT_EQ(testing::outcome_text(engine, ast), answer_of(n));
  }
  // The last run's memo stays on the thread for the next run, without
  // the script it searched.
  for (const auto& lib : libraries) EXPECT_TRUE(lib.expired());
}

TEST(SearchMemoTest, TheFunctionsAGoneScriptCalledAreLetGoBeforeTheNextCompile) {
  // The answers of a run's searches hold the functions they found, bodies
  // and all; a compile makes its tree after they are gone, not around them.
  Engine engine = Engine::for_scripts();
  std::vector<std::weak_ptr<const ScriptFnDef>> functions;
  {
    auto ast = compile(engine, script_answering(3));
    ASSERT_TRUE(ast.has_value());
    EXPECT_EQ(testing::outcome_text(engine, ast), answer_of(3));
    for (const auto& fn : ast->lib->script_functions()) functions.push_back(fn);
  }
  ASSERT_FALSE(functions.empty());
  auto next = compile(engine, "fn g() { 1 } g()");
  ASSERT_TRUE(next.has_value());
  for (const auto& fn : functions) EXPECT_TRUE(fn.expired());
  EXPECT_EQ(testing::outcome_text(engine, next), "value: 1");
}

TEST(SearchMemoTest, AScriptMadeWhereAGoneOneStoodFindsItsOwnFunctions) {
  // Each script is compiled and dropped before the next: its library's
  // memory is the heap's again, and the next one's often lands on it.
  Engine engine = Engine::for_scripts();
  for (int n = 1; n <= 40; ++n) EXPECT_EQ(testing::run_text(engine, script_answering(n)), answer_of(n)) << n;
  // And with two scripts alive in turn, each run meets the other's memo.
  auto a = compile(engine, script_answering(100));
  auto b = compile(engine, script_answering(200));
  ASSERT_TRUE(a.has_value() && b.has_value());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(testing::outcome_text(engine, a), answer_of(100));
    EXPECT_EQ(testing::outcome_text(engine, b), answer_of(200));
  }
}

}  // namespace
}  // namespace search_memo_test
}  // namespace knotwarden::engine
