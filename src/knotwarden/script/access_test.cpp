/*
 * Runs small scripts through a real engine to check that imports obey the run's access policy, and
 * checks the defaults of access records directly. Each import test writes modules into its own
 * temporary directory, then evaluates a script under a policy and matches the text of the value or
 * error. The record test needs no files or engine.
 */
#include "knotwarden/script/access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/engine.hpp"

namespace knotwarden::script {
namespace {

class ImportResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps tests apart, but the same seed gives the same path in a later run, so
    // whatever an aborted run left is removed before the directory is made.
    dir_ = std::filesystem::temp_directory_path() /
           ("kw_import_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "root");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // script imports it.
    std::ofstream(dir_ / name) << text;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Builds a new engine for each call, so no import state passes from one script to the next. The
  // prefix keeps a script's value from being mistaken for an error.
  std::string run(const std::string& script, const access::AccessPolicy& policy) {
    engine::Engine e = engine_with_limits(ScriptLimits{}, std::make_shared<access::PolicyAuthorizer>(policy));
    auto r = engine::eval_script(e, script);
    if (r) return "value: " + engine::debug_dynamic(*r);
    return "error: " + r.error()->message();
  }

  std::filesystem::path dir_;
};

TEST_F(ImportResolverTest, LoadsUnderThePolicy) {
  write("lib.vesk", "export const x = 40; fn add(a) { a + 2 }");
  const std::string script = "import \"" + path("lib") + "\" as lib; lib::add(lib::x)";
  EXPECT_EQ(run(script, access::AccessPolicy::allow_all()), "value: 42");

  // No file access: refused at the import, before any file is opened.
  const std::string refused = run("let a = 1;\nimport \"" + path("lib") + "\" as lib; 1",
                                  access::AccessPolicy(access::AccessPolicy::allow_all().mask() &
                                                       ~access::AccessPolicy::bit(access::ActionKind::kRead,
                                                                                  access::ResourceKind::kFile)));
  // The import stands on the script's second line, after the let, so the error must carry the
  // position of the import itself.
  EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
  EXPECT_NE(refused.find("(line 2, position "), std::string::npos) << refused;
}

TEST_F(ImportResolverTest, FileRootConfines) {
  write("root/inner.vesk", "export const y = 7;");
  write("outside.vesk", "export const y = 8;");
  const access::AccessPolicy rooted = access::AccessPolicy::allow_all().with_file_root(path("root"));
  EXPECT_EQ(run("import \"inner\" as m; m::y", rooted), "value: 7");
  // The file exists one level above the root, so the refusal can't be explained by a missing file.
  const std::string out = run("import \"../outside\" as m; m::y", rooted);
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
}

TEST_F(ImportResolverTest, CyclicImportsAreRefused) {
  write("self.vesk", "import \"" + path("self") + "\" as me; export const z = 1;");
  write("a.vesk", "import \"" + path("b") + "\" as b; export const z = 1;");
  write("b.vesk", "import \"" + path("a") + "\" as a; export const z = 2;");
  const std::string self = run("import \"" + path("self") + "\" as s; s::z", access::AccessPolicy::allow_all());
  // Scripts import the path without an extension, while the chain in the message shows the
  // resolved .vesk files, outermost first.
  EXPECT_NE(self.find("is already being imported: " + path("self.vesk") + " -> " + path("self.vesk")),
            std::string::npos)
      << self;
  const std::string cycle = run("import \"" + path("a") + "\" as a; a::z", access::AccessPolicy::allow_all());
  EXPECT_NE(cycle.find(path("a.vesk") + " -> " + path("b.vesk") + " -> " + path("a.vesk")), std::string::npos)
      << cycle;
}

TEST(EngineAccessTest, MissingRecordRefusesEverything) {
  const SharedAccess& record = access_of_tag(engine::Dynamic::unit());
  access::AccessRequestBuf read{access::ActionKind::kRead, {}, {error::AccessResource::Data{}}};
  // authorize answers with a value when it refuses, so has_value() here means denied.
  EXPECT_TRUE(record->authorizer->authorize(read).has_value());
  EXPECT_EQ(value_depth_in_force(record->max_value_depth), 128u);

  const PresetOption presets[] = {{value::ShortString("a"), value::Value::integer(1)},
                                  {value::ShortString("a"), value::Value::integer(2)}};
  const SharedAccess made = new_engine_access(nullptr, presets);
  EXPECT_TRUE(made->authorizer->authorize(read).has_value());
  // Both pairs are named "a", so the map keeps one entry.
  ASSERT_EQ(made->presets->size(), 1u);
  EXPECT_EQ(import_file_path("dir/lib.txt"), "dir/lib.vesk");
  EXPECT_EQ(import_file_path("lib"), "lib.vesk");
}

}  // namespace
}  // namespace knotwarden::script
