/*
 * Tests modules through the calls an engine makes of them. The first test registers plugin
 * functions, reads their flags back by hash and runs scripts against the module. The second builds
 * one module per table row, indexes it and asks whether concurrent reads would leave it unchanged.
 * The last checks which registered operators count as overrides, by flag, argument types and path,
 * and then plain lookups of variables and iterators.
 */
#include "knotwarden/engine/module/module.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module_sharing.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/hashing.hpp"

namespace knotwarden::engine {
namespace {

// Adds its argument to itself; as a method it changes the variable in place.
class DoublingPlugin final : public PluginFn {
 public:
  explicit DoublingPlugin(bool method) : method_(method) {}
  EvalResult call(const CallContext*, std::span<Dynamic*> args) const override {
    // The arguments are pointers, so x is the caller's own value and not a copy. Its kind is not
    // checked here: both registrations below name kIntType as the only parameter.
    Dynamic& x = *args[0];
    if (method_) {
      // The result goes into the variable and not into the return value: a script holding 5 has to
      // read the variable again to see 10.
      x.set_int_in_place(x.as_int() * 2);
      return Dynamic();
    }
    return Dynamic::from_int(x.as_int() * 2);
  }
  bool is_method_call() const override { return method_; }
  bool wants_context() const override { return false; }
  bool is_pure() const override { return !method_; }
  // Computing the method form ahead of time would lose its change to the variable, so whatever is
  // not pure here also refuses folding.
  bool no_fold() const override { return method_; }

 private:
  bool method_;
};

TEST(ModuleTest, PluginFunctionsAreCalledLikeNativeOnes) {
  Module m;
  const TypeWord int_param[] = {kIntType};
  FnRegistration twice;
  twice.name = "twice";
  ASSERT_TRUE(set_fn_into_module(twice, m, int_param,
                                 Callable::from_plugin(std::make_shared<const DoublingPlugin>(false)))
                  .has_value());
  FnRegistration doubled;
  doubled.name = "double_it";
  doubled.exposure = FnExposure::Global;
  const auto hash = set_fn_into_module(doubled, m, int_param,
                                       Callable::from_plugin(std::make_shared<const DoublingPlugin>(true)));
  ASSERT_TRUE(hash.has_value());
  // The plugin's own answers are the callable's flags.
  const Callable& method = m.get_fn(*hash)->callable;
  // These flags are read before m is moved into the engine below, since the reference points into
  // m's function table.
  EXPECT_TRUE(method.is_native());
  EXPECT_TRUE(method.is_method());
  EXPECT_FALSE(method.pure);
  EXPECT_TRUE(method.no_fold);

  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  // The first script uses the returned value, 21 * 2; the second drops the call's result and reads
  // x, so it passes only if the call reached the variable itself.
  testing::check_table(engine, {
      {"twice(21)", "value: 42"},
      {"let x = 5; x.double_it(); x", "value: 10"},
  });
}

// Only a module of function tables, type iterators and type names may be
// read by several threads at once: each thing a read would count or fill
// in makes it the thread's own.
TEST(ModuleTest, OnlyAModuleWhoseReadsChangeNothingMayBeShared) {
  const TypeWord int_param[] = {kIntType};
  const auto native = [](Module& m) {
    // A failing ASSERT leaves only this lambda; the row that called it still runs on to its own
    // check.
    ASSERT_TRUE(register_native_fn(m, "f", {kIntType},
                                   [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic(); })
                    .has_value());
  };
  struct Case {
    const char* what;
    std::function<void(Module&)> make;
    bool shareable;
  };
  // The rows expected to be refused for an id, a variable or a sub-module also hold a native,
  // which alone is accepted, so the added part decides the answer.
  const Case cases[] = {
      {"nothing", [](Module&) {}, true},
      {"a native", native, true},
      {"a plugin", [&](Module& m) {
         FnRegistration r;
         r.name = "twice";
         ASSERT_TRUE(set_fn_into_module(r, m, int_param,
                                        Callable::from_plugin(std::make_shared<const DoublingPlugin>(false)))
                         .has_value());
       }, true},
      {"a type name", [](Module& m) { m.set_custom_type("x::Y", "Y"); }, true},
      {"a type iterator", [](Module& m) { m.set_type_iterator(kIntType, &int_range_items); }, true},
      {"an id", [&](Module& m) { native(m); m.module_id = ImmutableString("m"); }, false},
      {"a variable", [&](Module& m) { native(m); m.set_var("x", Dynamic::from_int(1)); }, false},
      {"a sub-module", [&](Module& m) { native(m); m.sub_modules["s"] = std::make_shared<const Module>(); }, false},
      {"a script function", [&](Module& m) {
         Engine engine = Engine::for_scripts();
         EngineResult<Ast> ast = compile(engine, "fn g(x) { x }");
         ASSERT_TRUE(ast.has_value());
         ASSERT_NE(ast->lib, nullptr);
         // Each definition is held by shared_ptr, so m can keep it after the engine and the syntax
         // tree end with this lambda.
         for (const auto& def : ast->lib->script_functions()) m.set_script_fn(def);
       }, false},
  };
  for (const Case& c : cases) {
    Module m;
    // A new module starts out marked as indexed, and build_index does nothing in that state.
    // Clearing the bit makes it fill the flat tables, which the check reads too.
    m.flags = static_cast<std::uint8_t>(m.flags & ~module_flags::kIndexed);
    c.make(m);
    m.build_index();
    EXPECT_EQ(reads_change_nothing(m), c.shareable) << c.what;
  }
}

TEST(ModuleTest, OverrideQueryAndIndexLookups) {
  Module program;
  ASSERT_TRUE(register_native_fn(program, "+", {kIntType, kIntType},
                                 [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic(); })
                  .has_value());
  // A copy, so the flag set next marks library alone and program stays an ordinary module with the
  // same function.
  Module library = program;
  library.flags |= module_flags::kStandardLibrary;
  // Covers name and arity only; the argument types are passed separately, which lets the same hash
  // serve both ints and mixed below.
  const std::uint64_t plus = call_hash({}, "+", 2);
  const TypeWord ints[] = {kIntType, kIntType};
  const TypeWord mixed[] = {kIntType, kFloatType};

  Engine engine = Engine::for_scripts();
  EXPECT_FALSE(has_native_fn_override(engine, plus, ints));
  // The standard library's own operators are no override.
  engine.global_modules.push_back(std::make_shared<const Module>(library));
  EXPECT_FALSE(has_native_fn_override(engine, plus, ints));
  // The same function without the library flag does count, even with the flagged module ahead of
  // it in the list.
  engine.global_modules.push_back(std::make_shared<const Module>(program));
  EXPECT_TRUE(has_native_fn_override(engine, plus, ints));
  // Name and arity match, but the second type is a float and only the int pair was registered.
  EXPECT_FALSE(has_native_fn_override(engine, plus, mixed));

  // A static module answers through its index, nested modules included.
  Engine with_static = Engine::for_scripts();
  register_static_module_path(with_static.static_module_table.edit(), "ops::inner",
                              std::make_shared<const Module>(program));
  const std::string_view path[] = {"", "inner"};
  EXPECT_TRUE(has_native_fn_override(with_static, call_hash(path, "+", 2), ints));
  // The nested function answers to its qualified hash only; the plain hash of + does not reach it.
  EXPECT_FALSE(has_native_fn_override(with_static, plus, ints));

  Module m;
  m.set_var("limit", Dynamic::from_int(3));
  EXPECT_TRUE(m.contains_var("limit"));
  EXPECT_FALSE(m.contains_var("Limit"));
  m.set_type_iterator(kBlobType, [](Dynamic) -> ItemSource { return [] { return std::nullopt; }; });
  // Found without a build_index call, because set_type_iterator keeps the index current. Only the
  // presence of the factory is tested; it is never run.
  EXPECT_NE(m.get_flat_iterator(kBlobType), nullptr);
  EXPECT_EQ(m.get_flat_iterator(kArrayType), nullptr);
}

}  // namespace
}  // namespace knotwarden::engine
