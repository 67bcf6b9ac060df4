#include "knotwarden/engine/ast/embedded_modules.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
namespace {

// Answers every path with a module whose `answer` is 1.
class EmbeddedTestResolver final : public ImportResolver {
 public:
  EngineResult<std::shared_ptr<const Module>> resolve(Engine&, std::optional<std::string_view>,
                                                                  std::string_view, Position) override {
    auto m = std::make_shared<Module>();
    m->set_var("answer", Dynamic::from_int(1));
    return m;
  }
};

std::string embedded_run(Engine& engine, Ast& ast) {
  auto r = run_ast(engine, ast);
  return r ? debug_dynamic(*r) : r.error()->message();
}

TEST(EmbeddedModulesTest, ImportsLookAtTheScriptsOwnModulesFirst) {
  Engine engine = Engine::for_scripts();
  auto ast = compile(engine, "import \"tools\" as t; import \"other\" as o; [t::answer, o::answer]");
  ASSERT_TRUE(ast.has_value());
  EXPECT_EQ(ast->resolver, nullptr);  // a compile brings no modules
  EXPECT_EQ(embedded_run(engine, *ast), "Module not found: tools (line 1, position 8)");

  auto tools = std::make_shared<Module>();
  tools->set_var("answer", Dynamic::from_int(42));
  auto modules = std::make_shared<EmbeddedModules>();
  modules->emplace("tools", std::move(tools));
  ast->resolver = modules;
  // "other" is not embedded: it goes to the engine's resolver, which would
  // also have answered "tools".
  engine.module_resolver = std::make_shared<EmbeddedTestResolver>();
  EXPECT_EQ(embedded_run(engine, *ast), "[42, 1]");
}

}  // namespace
}  // namespace knotwarden::engine
