// import/export and modules made from script files: what a module exports,
// the environment its functions and closures keep, and the resolver's
// confinement to its root directory.
#include "knotwarden/engine/eval/file_module_resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;
namespace fs = std::filesystem;

// A fresh directory tree per test: root/ holds the modules, outside/ a file
// the root must not reach.
class ModuleFiles : public ::testing::Test {
 protected:
  // The constructor of ScriptFileResolver canonicalizes its root against what is on disk, so the
  // folders are made before the resolver. write() creates no folders either, which is why "sub"
  // and "outside" exist before a test adds files to them.
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's files.
    base_ = fs::temp_directory_path() /
            ("kw_modules_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; a path that does not exist
    // is no error here.
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "outside");
    write("outside/secret.vesk", "let s = 1; export s;");
    // The module cache lives in the resolver, so a new one per test means no module loaded by one
    // test answers another.
    engine_.module_resolver = std::make_shared<ScriptFileResolver>(base_ / "root");
  }
  void TearDown() override { fs::remove_all(base_); }
  // Replaces a file that already exists. The temporary stream closes at the end of the statement,
  // so the whole text is on disk before a script imports it.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(base_ / rel) << text;
  }
  fs::path base_;
  Engine engine_ = Engine::for_scripts();
};

TEST_F(ModuleFiles, ExportsVariablesPublicFunctionsAndImports) {
  write("root/util.vesk",
        "import \"sub/inner\" as inner;\n"
        "const K = 7;\n"
        "fn helper() { 100 }\n"
        "fn get() { global::K }\n"
        "fn make() { |v| v + helper() }\n"
        "fn deep() { inner::twice(21) }\n"
        "private fn hidden() { 0 }\n"
        "let x = 1; export x as y;\n"
        "let fp = |v| v * helper(); export fp;\n"
        "let list = [|| helper() + 1]; export list;\n"
        "return 5;\n");
  // Import paths are joined to the root, not to the importing file's folder, so util names this
  // module "sub/inner".
  write("root/sub/inner.vesk", "fn twice(v) { v * 2 }");
  // With helper() at 100, make().call(1) is 1 + 100, fp.call(2) is 2 * 100 and list[0].call() is
  // 100 + 1. In the last row replace_extension turns "util.txt" into util.vesk, so both aliases
  // name one file and the sum is 7 + 7.
  check_table(engine_, {
                           {"import \"util\" as u; [u::y, u::get(), u::deep()]", "value: [1, 7, 42]"},
                           // A closure made in a module function, exported pointers, and
                           // pointers inside an exported array all run in the module.
                           {"import \"util\" as u; [u::make().call(1), u::fp.call(2), u::list[0].call()]",
                            "value: [101, 200, 101]"},
                           {"import \"util\" as u; u::x", "error: ErrorVariableNotFound: Variable not found: u::x (line 1, position 21)"},
                           {"import \"util\" as u; u::hidden()",
                            "error: ErrorFunctionNotFound: Function not found: u::hidden () (line 1, position 24)"},
                           {"import \"util\" as u; u::inner::twice(2)", "value: 4"},
                           // The module's functions are not the importer's.
                           {"import \"util\" as u; helper()",
                            "error: ErrorFunctionNotFound: Function not found: helper () (line 1, position 21)"},
                           {"import \"util\" as u; import \"util.txt\" as v; u::get() + v::get()", "value: 14"},
                       });
}

TEST_F(ModuleFiles, FailuresOfImportAndOfTheModuleScript) {
  write("root/bad.vesk", "let = 1;");
  write("root/throws.vesk", "throw \"boom\";");
  write("root/self.vesk", "import \"self\" as s;");
  write("root/m.vesk", "let v = 3; export v;");
  write("root/pair.vesk", "import \"m\";");
  // Low enough that the third import of a script is refused. The rows share one resolver and its
  // cache, so the "pair" row counts its nested import only while no earlier row has loaded "pair".
  engine_.max_modules = 2;
  check_table(engine_, {
                           {"import \"nope\";", "error: ErrorModuleNotFound: Module not found: nope (line 1, position 8)"},
                           {"import 42;", "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting string) (line 1, position 8)"},
                           {"{ import \"m\" as m; } m::v", "error: ErrorModuleNotFound: Module not found: m (line 1, position 22)"},
                           {"import \"m\" as m; import \"m\" as m; m::v", "value: 3"},
                           {"import \"m\"; import \"m\"; import \"m\";", "error: ErrorTooManyModules: Too many modules imported (line 1, position 25)"},
                           // What a module's script imports counts against the importer's limit
                           // (its first load: a cached module imports nothing again).
                           {"import \"pair\"; import \"m\";", "error: ErrorTooManyModules: Too many modules imported (line 1, position 16)"},
                       });
  EXPECT_TRUE(run_text(engine_, "import \"bad\";").starts_with("error: ErrorInModule: Syntax error")) << run_text(engine_, "import \"bad\";");
  // Two positions are reported: the throw's inside the module, then that of the path literal in
  // the importing script.
  EXPECT_EQ(run_text(engine_, "import \"throws\";"),
            "error: ErrorInModule: Runtime error: boom (line 1, position 1)\nin module 'throws' (line 1, position 8)");
  // A module importing itself ends at the call-level limit.
  engine_.max_modules = 1000;
  // The cache cannot break the cycle, because a module is stored only after its script has
  // finished. The module limit is raised first so that the call depth ends the recursion.
  const std::string cyclic = run_text(engine_, "import \"self\";");
  // Every level on the way out wraps the error in another ErrorInModule, so the text is searched
  // for rather than compared whole.
  EXPECT_NE(cyclic.find("Stack overflow"), std::string::npos) << cyclic;
}

TEST_F(ModuleFiles, NoImportPathLeavesTheRoot) {
  write("root/ok.vesk", "let v = 1; export v;");
  std::error_code ec;
  fs::create_symlink(base_ / "outside", base_ / "root" / "link", ec);
  const auto resolver = std::make_shared<ScriptFileResolver>(base_ / "root");
  EXPECT_TRUE(resolver->module_file_path("ok").has_value());
  // ".." is accepted as long as the resolved path stays under the root.
  EXPECT_TRUE(resolver->module_file_path("sub/../ok").has_value());
  // Names the file that SetUp wrote, without its extension, so the refusal cannot come from the
  // file being absent.
  const std::string absolute = (base_ / "outside" / "secret").string();
  // The empty and the absolute paths are refused before they are joined to the root. The others
  // are caught after links and ".." are resolved: "link/secret" looks inside as text, but its path
  // relative to the root begins with "..".
  for (const std::string& path : {std::string("../outside/secret"), std::string("sub/../../outside/secret"),
                                  std::string("/etc/passwd"), absolute, std::string("link/secret"), std::string()}) {
    EXPECT_FALSE(resolver->module_file_path(path).has_value()) << path;
    // A script sees the same error as for a missing module, so the answer does not tell it whether
    // a file exists outside the root.
    EXPECT_EQ(run_text(engine_, "import \"" + path + "\" as s; s::s"),
              "error: ErrorModuleNotFound: Module not found: " + path + " (line 1, position 8)")
        << path;
  }
}

TEST_F(ModuleFiles, TheCacheKeepsTheFirstLoad) {
  write("root/c.vesk", "let v = 1; export v;");
  auto resolver = std::make_shared<ScriptFileResolver>(base_ / "root");
  RunState state;
  VariableScope scope;
  auto first = resolver->resolve_raw(engine_, state, scope, "c", Position::none());
  ASSERT_TRUE(first.has_value());
  // The cache is keyed by the resolved path and consulted before the file is read, so this new
  // text goes unseen.
  write("root/c.vesk", "let v = 2; export v;");
  auto second = resolver->resolve_raw(engine_, state, scope, "c", Position::none());
  ASSERT_TRUE(second.has_value());
  // Comparing addresses proves reuse: first still owns its module, so a second load would have a
  // different address.
  EXPECT_EQ(first->get(), second->get());
}

TEST(ModuleFromAstTest, ExportNamesAndScopeEntries) {
  Engine engine = Engine::for_scripts();
  // The second `let b` shadows the first instead of changing it, so the export made before it
  // keeps 2 while z gets 3.
  auto ast = compile(engine, "let a = 1; let b = 2; export a as x; export a as y; export b; let b = 3; export b as z;");
  ASSERT_TRUE(ast.has_value());
  RunState state;
  VariableScope scope;
  // Pushed before the run, to show that module_from_ast removes only the entries its script added.
  scope.push(ImmutableString("kept"), ValueAccess::Writable, Dynamic::from_int(9));
  auto m = module_from_ast(engine, state, scope, *ast);
  ASSERT_TRUE(m.has_value()) << m.error()->message();
  std::string vars;
  for (const auto& [name, value] : m->variables) vars += name + "=" + debug_dynamic(value) + " ";
  // The names come out sorted, not in the export order x, y, b, z.
  EXPECT_EQ(vars, "b=2 x=1 y=1 z=3 ");
  // The module's own variables are gone from the scope; older ones stay.
  EXPECT_EQ(scope.len(), 1u);
}

}  // namespace
}  // namespace knotwarden::engine
