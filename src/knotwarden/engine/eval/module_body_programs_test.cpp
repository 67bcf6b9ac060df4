// A module's statements (the script an `import` runs) run as the top-level
// program made at the module's compile. Generated from what the module
// holds (declarations, loops, functions and closures it exports, imports
// of its own) and how its body ends (its last value, a `return`, a throw,
// a fault, the operation limit within it), each importing script must
// agree with the general road at every operation limit, and no module
// statement may reach the tree.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/file_module_resolver.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::module_body_cases {
namespace {

// Modules from texts held in memory, each run at every import, as a file's
// is without the resolver's cache. A text is compiled at its first import
// and that compile is run at every later one: a compile reads no operation
// limit and no run changes it (expect_same_as_general holds the importing
// script to the same), so each import runs what a fresh compile would make,
// and the sweeps over the limits no longer spend most of their time
// parsing the same module again at every limit.
class TextModules final : public ImportResolver {
 public:
  explicit TextModules(std::map<std::string, std::string> texts) : texts_(std::move(texts)) {}
  EngineResult<std::shared_ptr<const Module>> resolve(Engine& engine, std::optional<std::string_view>,
                                                      std::string_view path, Position pos) override {
    RunState state;
    VariableScope scope;
    return resolve_raw(engine, state, scope, path, pos);
  }
  EngineResult<std::shared_ptr<const Module>> resolve_raw(Engine& engine, RunState& state, VariableScope&,
                                                          std::string_view path, Position pos) override {
    const auto it = texts_.find(std::string(path));
    if (it == texts_.end()) {
      return std::unexpected(eval_error_with(EvalErrorKind::ErrorModuleNotFound, std::string(path), {}, pos));
    }
    auto held = compiled_.find(it->first);
    if (held == compiled_.end()) {
      auto ast = compile(engine, it->second);
      if (!ast) return std::unexpected(std::move(ast.error()));
      held = compiled_.emplace(it->first, std::make_unique<const Ast>(std::move(*ast))).first;
    }
    RunState module_state = module_run_state(state);
    VariableScope module_scope;
    auto m = module_from_ast(engine, module_state, module_scope, *held->second);
    hand_back(state, module_state);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::make_shared<const Module>(std::move(*m));
  }

 private:
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::unique_ptr<const Ast>> compiled_;
};

// What a module's body holds before it ends; each exports `x` and a
// public `f`.
const char* const kBodies[] = {
    "let x = 3; export x; fn f(v) { v + 1 }",
    "let x = 0; for i in 0..5 { x += i; } export x; fn f(v) { let t = v; t * 2 }",
    "let x = 1; let k = 4; let add = |v| v + k; x = add.call(x); export x; export add as a; fn f(v) { v - 1 }",
    "import \"inner\" as inner; let x = inner::twice(5); export x; fn f(v) { inner::twice(v) }",
    "let x = [1, 2, 3].map(|v| v * 10).reduce(|s, v| s + v, 0); export x; fn f(v) { [v].map(|w| w + 4)[0] }",
    "let x = 0; let n = 0; while n < 4 { n += 1; if n == 2 { continue; } x += n; } export x; "
    "fn f(v) { switch v { 1 => 10, _ => v } }",
    "let x = 2; try { throw 5; } catch (e) { x += e; } export x; fn f(v) { v * x }",
    "let x = 0; for w in [1, 2].map(|u| u + 1) { x += w; } export x; "
    "fn f(v) { let t = 0; for w in [v, v + 1] { t += w; } t }",
};

// How the body ends, after what it holds.
const char* const kEnds[] = {
    "",
    "x",
    "return; let never = 1;",
    "if x > 0 { throw \"module\"; }",
    "let q = [1]; q[x + 5] += 1;",
    "let spin = 0; while spin < 200 { spin += 1; }",
};

// What the importing script does with the module.
const char* const kUses[] = {
    "import \"m\" as m; m::x + m::f(2)",
    "let s = 0; for i in 0..3 { import \"m\" as m; s += m::f(i); } s",
    "fn g() { import \"m\" as m; m::x } let t = g(); t + g()",
};

Engine module_engine(OptLevel level, const std::string& module_text) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.module_resolver = std::make_shared<TextModules>(
      std::map<std::string, std::string>{{"m", module_text}, {"inner", "fn twice(v) { let t = v * 2; t }"}});
  return engine;
}

struct ModuleCase {
  std::string module;
  std::string script;
};

std::vector<ModuleCase> module_cases() {
  std::vector<ModuleCase> out;
  std::size_t turn = 0;
  for (const char* body : kBodies) {
    for (const char* end : kEnds) {
      out.push_back({std::string(body) + " " + end, kUses[turn++ % std::size(kUses)]});
    }
  }
  return out;
}

// One test per module body, each with every end: the sweep is long under
// the sanitizers, and as separate entries its parts run side by side.
class ModuleBodySweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ModuleBodySweepTest, GeneratedModulesMatchTheGeneralRoadAtEveryLimit) {
  const std::vector<ModuleCase> all = module_cases();
  const std::size_t first = GetParam() * std::size(kEnds);
  ASSERT_LE(first + std::size(kEnds), all.size());
  for (std::size_t k = first; k < first + std::size(kEnds); ++k) {
    const ModuleCase& c = all[k];
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      Engine fast = module_engine(level, c.module);
      Engine general = module_engine(level, c.module);
      testing::use_general_path(general);
      SCOPED_TRACE("module: " + c.module);
      testing::expect_same_as_general(fast, general, c.script.c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, ModuleBodySweepTest, ::testing::Range<std::size_t>(0, std::size(kBodies)));

// Nor do its functions' and closures' statements, or the loops in them,
// after the import: they run the programs made at the module's load.
TEST(ModuleBodyProgramsTest, ModuleStatementsNeverReachTheTree) {
  for (const ModuleCase& c : module_cases()) {
    Engine engine = module_engine(OptLevel::Basic, c.module);
    RunStats stats;
    (void)testing::run_text(engine, c.script, &stats);
    EXPECT_EQ(stats.tree_statements, 0u) << c.module << " | " << c.script;
    EXPECT_EQ(stats.tree_expressions, 0u) << c.module << " | " << c.script;
  }
}

TEST(ModuleBodyProgramsTest, ModulesGiveTheirValuesAndFailures) {
  const struct {
    const char* module;
    const char* script;
    const char* expected;
  } cases[] = {
      {kBodies[1], "import \"m\" as m; [m::x, m::f(4)]", "value: [10, 8]"},
      {kBodies[2], "import \"m\" as m; [m::x, m::a.call(1)]", "value: [5, 5]"},
      {kBodies[3], "import \"m\" as m; [m::x, m::f(4)]", "value: [10, 8]"},
      {kBodies[4], "import \"m\" as m; [m::x, m::f(4)]", "value: [60, 8]"},
      {"let x = 1; export x;", "fn g() { import \"m\" as m; m::x } let t = g(); t + g()", "value: 2"},
      {"let x = 1; export x; return; x = 2;", "import \"m\" as m; m::x", "value: 1"},
      {"let x = 1; throw \"module\";", "import \"m\" as m; 1",
       "error: ErrorRuntime: Runtime error: module (line 1, position 12)"},
  };
  for (const auto& c : cases) {
    Engine engine = module_engine(OptLevel::Basic, c.module);
    RunStats stats;
    EXPECT_EQ(testing::run_text(engine, c.script, &stats), c.expected) << c.module;
    EXPECT_EQ(stats.tree_statements, 0u) << c.module << " | " << c.script;
  }
}

}  // namespace
}  // namespace knotwarden::engine::module_body_cases
