/*
 * Fixes the user-facing spelling of type names: single names by the built-in rules, names a thread
 * has registered, and names inside whole messages. The registered names are state of the thread,
 * so the test that swaps the module also has to put the earlier one back.
 */
#include "knotwarden/script/dynamic/type_names.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/engine.hpp"

namespace knotwarden::script {
namespace {

TEST(ScriptTypeNamesTest, FriendlyNames) {
  // The rows cover trimming, repeated "&mut ", the exact table, the uuid path and the path tail. A
  // name no rule touches, such as char or Fn, comes back unchanged, and a last segment of just
  // Script leaves an empty name.
  const struct {
    const char* name;
    const char* friendly;
  } cases[] = {
      {"i64", "int64"},
      {"  f64 ", "float64"},
      {"&mut bool", "boolean"},
      {"&mut &mut i32", "int64"},
      {"()", "()"},
      {"&str | ImmutableString | String", "string"},
      {"vesk::ImmutableString", "string"},
      {"vesk::Array", "array"},
      {"Map", "map"},
      {"char", "char"},
      {"decimal", "decimal"},
      {"Fn", "Fn"},
      {"knotwarden::script::tokens::uuid::ScriptUuid", "uuid"},
      {"knotwarden::x::ScriptWidget", "Widget"},
      {"knotwarden::x::Script", ""},
      {"knotwarden::x::Widget", "Widget"},
      {"Widget", "Widget"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_type_name(c.name), c.friendly) << c.name;
}

TEST(ScriptTypeNamesTest, RegisteredTypesAnswerTheirScriptName) {
  // The thread's own names come back afterwards: later tests on this
  // thread name the program's types by them.
  const std::shared_ptr<const engine::Module> thread_names = thread_type_name_module();
  // This local pointer has to outlive the lookups below, because the thread keeps only a weak
  // reference.
  auto module = std::make_shared<engine::Module>();
  module->set_custom_type("knotwarden::script::source::ScriptGraphTraversalSource", "GraphTraversalSource");
  set_thread_type_name_module(module);
  EXPECT_EQ(friendly_type_name("knotwarden::script::source::ScriptGraphTraversalSource"), "GraphTraversalSource");
  EXPECT_EQ(friendly_engine_message("f (&mut knotwarden::script::source::ScriptGraphTraversalSource)"),
            "f (&mut GraphTraversalSource)");
  // With no module set, the path tail without its Script prefix happens to give the same name as
  // the registration did.
  set_thread_type_name_module(nullptr);
  EXPECT_EQ(friendly_type_name("knotwarden::script::source::ScriptGraphTraversalSource"), "GraphTraversalSource");
  // The temporary module dies at the end of this statement, so the next lookup meets an expired
  // reference and must fall back to the path tail.
  set_thread_type_name_module(std::make_shared<engine::Module>());
  EXPECT_EQ(friendly_type_name("knotwarden::script::source::ScriptWidget"), "Widget");
  set_thread_type_name_module(thread_names);
}

TEST(ScriptTypeNamesTest, EngineMessagesGetFriendlyTypeNames) {
  EXPECT_EQ(friendly_engine_message("Function not found: f (i64, i64)"), "Function not found: f (int64, int64)");
  // Both parameters end as string by different routes: the union through the final replacement,
  // the path through the exact table.
  EXPECT_EQ(friendly_engine_message("g (&str | ImmutableString | String, vesk::ImmutableString)"), "g (string, string)");
  // Only the engine's own spellings are rewritten inside a message.
  EXPECT_EQ(friendly_engine_message("INT usize String str f64x"), "INT usize String str f64x");
  EXPECT_EQ(friendly_engine_message("Data type incorrect: bool (expecting f64)"),
            "Data type incorrect: boolean (expecting float64)");
}

}  // namespace
}  // namespace knotwarden::script
