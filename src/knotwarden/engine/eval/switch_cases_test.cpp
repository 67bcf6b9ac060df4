// A switch takes a case for its own literal only: cases are found by the
// literal's 64-bit hash, and a literal of another value that shared that
// hash must not be taken for it. No two literals are known to collide, so
// the tests put a foreign literal into a case's hash bucket after the
// parse, ahead of it, and run the script on every road: folded by the
// optimizer, on the tree, and on the register machine.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/optimizer/optimizer.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {
namespace {

std::uint64_t key_hash(const Dynamic& v) {
  EngineHasher h;
  hash_dynamic(v, h);
  return h.finish();
}

// Every switch of the list: its cases under literal `under`'s hash get, in
// front, a foreign literal `intruder` that leads to the arm of `arm_of`'s
// literal, as a collision of the two hashes would have it.
template <class List>
void collide(List& body, const Dynamic& under, const Dynamic& intruder, const Dynamic& arm_of) {
  for (Stmt& s : body) {
    if (s.kind() == StmtKind::Switch) {
      SwitchCasesCollection& c = s.as<SwitchNode>().cases;
      const auto arm = c.cases.find(key_hash(arm_of));
      ASSERT_NE(arm, c.cases.end());
      auto& bucket = c.cases[key_hash(under)];
      bucket.insert(bucket.begin(), CaseKey{intruder, arm->second.front().index});
    }
    if (s.kind() == StmtKind::For) collide(s.as<ForNode>().flow.body.statements, under, intruder, arm_of);
  }
}

std::string outcome(const EvalResult& r) {
  return r ? "value: " + debug_dynamic(*r) : "error: " + r.error()->message();
}

// The script run as compile() runs it, with the collision made between
// the parse and the optimizer.
std::string run_colliding(Engine& engine, std::string_view script, const Dynamic& under, const Dynamic& intruder,
                          const Dynamic& arm_of) {
  auto parsed = parse_script(engine, script, nullptr, nullptr);
  if (!parsed) return "parse error";
  Ast ast = std::move(*parsed);
  collide(ast.body, under, intruder, arm_of);
  if (engine.optimization_level != OptLevel::Off) {
    const std::shared_ptr<const Module> functions = ast.lib;
    ast.body = optimize_script(engine, std::move(ast.body), std::span(&functions, 1), engine.optimization_level);
  }
  return outcome(run_ast(engine, ast));
}

TEST(SwitchCasesTest, ALiteralSharingACaseHashIsNotThatCase) {
  struct Case {
    const char* script;
    Dynamic under;     // the literal whose hash bucket is shared
    Dynamic intruder;  // the foreign literal put in front of it
    Dynamic arm_of;    // the literal whose arm the intruder leads to
    const char* expected;
  };
  const Case cases[] = {
      // A constant item: the optimizer folds the switch.
      {"switch 1 { 1 => \"one\", 2 => \"two\", _ => \"other\" }", Dynamic::from_int(1),
       Dynamic::from_string("x"), Dynamic::from_int(2), "value: \"one\""},
      // A variable item: the run chooses.
      {"let k = 1; switch k { 1 => \"one\", 2 => \"two\", _ => \"other\" }", Dynamic::from_int(1),
       Dynamic::from_int(7), Dynamic::from_int(2), "value: \"one\""},
      // The intruder's own value finds its own bucket, not the shared one.
      {"let k = \"x\"; switch k { 1 => \"one\", 2 => \"two\", _ => \"other\" }", Dynamic::from_int(1),
       Dynamic::from_string("x"), Dynamic::from_int(2), "value: \"other\""},
      // Strings, with a guard: the unconditional intruder hides nothing.
      {"let k = \"a\"; switch k { \"a\" if k != \"q\" => 1, \"b\" => 2, _ => 3 }", Dynamic::from_string("a"),
       Dynamic::from_string("zz"), Dynamic::from_string("b"), "value: 1"},
      // In a loop: the machine's switch and its table of small integers.
      {"let s = 0; for i in 0..6 { switch i % 3 { 0 => s += 1, 1 => s += 10, _ => s += 100 } } s",
       Dynamic::from_int(0), Dynamic::from_int(5), Dynamic::from_int(1), "value: 222"},
      {"let s = 0; for i in 0..6 { s += switch i % 3 { 0 => 1, 1 => 10, _ => 100 }; } s", Dynamic::from_int(1),
       Dynamic::from_float(1.0), Dynamic::from_int(0), "value: 222"},
  };
  for (const Case& c : cases) {
    for (const OptLevel level : {OptLevel::Off, OptLevel::Basic}) {
      for (const bool machine : {false, true}) {
        Engine engine = Engine::for_scripts();
        engine.optimization_level = level;
        testing::set_fast_roads_for_testing(engine, machine);
        EXPECT_EQ(run_colliding(engine, c.script, c.under, c.intruder, c.arm_of), c.expected)
            << c.script << " at level " << static_cast<int>(level) << (machine ? " on the machine" : " on the general road");
      }
    }
  }
}

// Without a collision the literals keep their cases, each its own.
TEST(SwitchCasesTest, EqualLiteralsOfOneValueShareTheirCase) {
  Engine engine = Engine::for_scripts();
  auto ast = compile(engine, "let k = 1.5; switch k { 1.50 => 1, _ => 2 }");
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(outcome(run_ast(engine, *ast)), "value: 1");
  auto decimals = parse_script(engine, "switch x { 1.50 => 1, 1.5 => 2 }", nullptr, nullptr);
  ASSERT_TRUE(decimals.has_value());
  const auto& keys = decimals->body[0].as<SwitchNode>().cases.cases.begin()->second;
  ASSERT_EQ(keys.size(), 2U);
  EXPECT_TRUE(hash_equal(keys[0].value, keys[1].value));
  EXPECT_FALSE(hash_equal(Dynamic::from_int(1), Dynamic::from_float(1.0)));
  EXPECT_FALSE(hash_equal(Dynamic::from_string("1"), Dynamic::from_char(U'1')));
}

}  // namespace
}  // namespace knotwarden::engine
