#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
namespace {

// The names of the functions a script's closures generated, in library order
// (by name).
std::vector<std::string> closure_names(std::string_view script) {
  Engine engine = Engine::for_scripts();
  auto ast = parse_script(engine, script);
  EXPECT_TRUE(ast.has_value()) << script;
  std::vector<std::string> names;
  if (!ast) return names;
  for (const auto& fn : ast->lib->script_functions()) names.push_back(fn->name.str());
  return names;
}

std::uint64_t tree_hash(std::string_view script) {
  Engine engine = Engine::for_scripts();
  auto ast = parse_script(engine, script);
  EXPECT_TRUE(ast.has_value()) << script;
  EngineHasher h;
  if (ast) {
    for (const Stmt& s : ast->body) hash_stmt(s, h);
  }
  return h.finish();
}

TEST(AstHashTest, ClosureNamesComeFromTheTreeAndItsPlace) {
  const auto names = closure_names("let f = |x| x + y; let g = |x| x + 1;");
  ASSERT_EQ(names.size(), 2U);
  for (const std::string& n : names) {
    ASSERT_EQ(n.size(), 21U) << n;
    EXPECT_EQ(n.substr(0, 5), "anon$");
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 5), std::string::npos) << n;
  }
  EXPECT_NE(names[0], names[1]);
  // The same closure at the same place is named alike in a fresh compile.
  EXPECT_EQ(closure_names("let f = |x| x + y; let g = |x| x + 1;"), names);
  // The same text one column further on is another place.
  EXPECT_NE(closure_names(" let f = |x| x + y;")[0], names[0]);
  // Two equal closures at one place in one script share one function.
  EXPECT_EQ(closure_names("[|| 1, || 1]").size(), 2U);
}

// Trees that differ in one field only hash apart: the parts a dump-based
// key could merge (a float's bits, a char against its code, an op-assignment
// against a plain one, a statement's flags) all enter the hash.
TEST(AstHashTest, TreesDifferingInOneFieldHashApart) {
  const std::pair<const char*, const char*> pairs[] = {
      {"0.0", "-0.0"},
      {"'a'", "97"},
      {"x = 1", "x += 1"},
      {"do {} while x", "do {} until x"},
      {"loop { break }", "loop { continue }"},
      {"return", "throw"},
      {"a.b", "a?.b"},
      {"a[1]", "a?[1]"},
      {"`a${1}`", "`a${2}`"},
      {"#{a: 1}", "#{b: 1}"},
      {"m::x", "n::x"},
      {"f(1)", "f!(1)"},
      {"switch x { 1 => 2 }", "switch x { 1 => 3 }"},
      {"x", " x"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(tree_hash(a), tree_hash(b)) << a << " vs " << b;
    EXPECT_EQ(tree_hash(a), tree_hash(a)) << a;
  }
}

}  // namespace
}  // namespace knotwarden::engine
