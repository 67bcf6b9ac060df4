// Function pointers and the run's variable services: closures and script
// references linked to their functions, native closures, calls that native
// functions make back into the script, global constants, the variable
// callbacks and the resolution cache's block levels.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;

using testing::content;

EvalResult describe_args(std::string_view who, std::span<Dynamic*> a) {
  std::string text(who);
  for (Dynamic* v : a) text += " " + debug_dynamic(content(v));
  return Dynamic::from_string(text);
}

// make_adder(n) answers a native closure adding n to its arguments; tag(..)
// answers a native closure that names what it was called with.
Engine engine_with_closures() {
  Engine engine = Engine::for_scripts();
  Module m;
  EXPECT_TRUE(register_native_fn(m, "make_adder", {kIntType},
                                 [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                                   const std::int64_t n = content(a[0]).as_int();
                                   return Dynamic::from_fn_ptr(native_closure_ptr(
                                       ImmutableString("adder"),
                                       [n](const CallContext*, std::span<Dynamic*> args) -> EvalResult {
                                         std::int64_t sum = n;
                                         for (Dynamic* v : args) sum += content(v).as_int();
                                         return Dynamic::from_int(sum);
                                       }));
                                 })
                  .has_value());
  EXPECT_TRUE(register_native_fn(m, "tagger", {},
                                 [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                                   return Dynamic::from_fn_ptr(native_closure_ptr(
                                       ImmutableString("tagger"),
                                       [](const CallContext* ctx, std::span<Dynamic*> args) -> EvalResult {
                                         return describe_args(ctx->fn_name, args);
                                       }));
                                 })
                  .has_value());
  EXPECT_TRUE(register_native_fn(m, "failing", {},
                                 [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                                   return Dynamic::from_fn_ptr(native_closure_ptr(
                                       ImmutableString("failing"),
                                       [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                                         return std::unexpected(runtime_error_from_string("closure failed"));
                                       }));
                                 })
                  .has_value());
  EXPECT_TRUE(register_native_fn(m, "big", {},
                                 [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                                   return Dynamic::from_fn_ptr(native_closure_ptr(
                                       ImmutableString("big"), [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                                         return Dynamic::from_string(std::string(100, 'x'));
                                       }));
                                 })
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  return engine;
}

TEST(FnPtrTest, NativeClosuresAreCalledWithoutLookupInEveryCallForm) {
  Engine engine = engine_with_closures();
  engine.tokens.max_string_size = 50;
  check_table(engine, {
                          {"let f = make_adder(10); [f.call(1), call(f, 2), f.curry(5).call(), f.call()]",
                           "value: [11, 12, 15, 10]"},
                          {"type_of(make_adder(1))", "value: \"Fn\""},
                          // Through `call` and .call() the closure is named "call"; as a map
                          // method it gets the map first and its own name.
                          {"let t = tagger(); t.call(1, \"a\")", "value: \"call 1 \\\"a\\\"\""},
                          {"let t = tagger(); call(t.curry(0), 1)", "value: \"call 0 1\""},
                          {"let m = #{f: tagger()}; m.f(2)", "value: \"tagger #{\\\"f\\\": Fn(\\\"tagger\\\")} 2\""},
                          {"let x = 5; x.call(tagger(), 1)", "value: \"call 5 1\""},
                          // Errors without a position get the call's; values are measured.
                          {"let f = failing();\n  f.call()", "error: ErrorRuntime: Runtime error: closure failed (line 2, position 5)"},
                          {"big().call()", "error: ErrorDataTooLarge: Length of string too large (line 1, position 7)"},
                      });
}

TEST(FnPtrTest, ClosuresAndScriptReferencesCallTheirOwnFunctions) {
  Engine engine = Engine::for_scripts();
  check_table(engine, {
                          {"let add = |x, y| x + y; [add.call(1, 2), call(add, 3, 4), add.curry(1).call(2)]",
                           "value: [3, 7, 3]"},
                          {"let k = 10; let f = |x| x + k; k = 20; f.call(1)", "value: 21"},
                          {"let m = #{a: 1, f: |y| this.a + y}; m.f(1)", "value: 2"},
                          {"let g = |y| this + y; let x = 40; x.call(g, 2)", "value: 42"},
                          // A function read by name is a script reference with the run's
                          // environment: called, it finds the function without a search.
                          {"fn twice(v) { v * 2 } let p = twice; [p.call(4), call(p, 5)]", "value: [8, 10]"},
                          // The wrong argument count falls back to a call by name.
                          {"fn twice(v) { v * 2 } let p = twice; p.call(1, 2)",
                           "error: ErrorFunctionNotFound: Function not found: twice (i64, i64) (line 1, position 40)"},
                      });
}

// apply(f, x) calls f with x from native code; times(f, n) calls f n times;
// op(name, a, b) calls any function by name.
Engine engine_with_callers() {
  Engine engine = Engine::for_scripts();
  Module m;
  const NativeFlags with_context{.wants_context = true};
  EXPECT_TRUE(register_native_fn(
                  m, "apply", {kFnPtrType, kDynamicType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    std::vector<Dynamic> args;
                    args.push_back(content(a[1]));
                    return call_fn_ptr(*ctx, content(a[0]).as_fn_ptr(), nullptr, std::move(args));
                  },
                  with_context)
                  .has_value());
  EXPECT_TRUE(register_native_fn(
                  m, "apply_to", {kFnPtrType, kDynamicType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    Dynamic self = content(a[1]);
                    return call_fn_ptr(*ctx, content(a[0]).as_fn_ptr(), &self, {});
                  },
                  with_context)
                  .has_value());
  EXPECT_TRUE(register_native_fn(
                  m, "times", {kFnPtrType, kIntType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    std::int64_t sum = 0;
                    for (std::int64_t i = 0; i < content(a[1]).as_int(); ++i) {
                      auto r = call_fn_ptr(*ctx, content(a[0]).as_fn_ptr(), nullptr, {});
                      if (!r) return r;
                      sum += r->as_int();
                    }
                    return Dynamic::from_int(sum);
                  },
                  with_context)
                  .has_value());
  EXPECT_TRUE(register_native_fn(
                  m, "op", {kStringType, kDynamicType, kDynamicType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    Dynamic x = content(a[1]);
                    Dynamic y = content(a[2]);
                    std::array<Dynamic*, 2> args{&x, &y};
                    return call_fn_from_native(*ctx, content(a[0]).as_string().view(), args, false, false, false);
                  },
                  with_context)
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  return engine;
}

TEST(FnPtrTest, NativeFunctionsCallBackIntoTheScript) {
  Engine engine = engine_with_callers();
  check_table(engine, {
                          {"apply(|v| v * 2, 21)", "value: 42"},
                          {"let k = 3; apply(|v| v * k, 5)", "value: 15"},
                          {"fn sq(v) { v * v } apply(Fn(\"sq\"), 6)", "value: 36"},
                          {"fn sq(v) { v * v } apply(sq, 7)", "value: 49"},
                          {"apply_to(|| this * 3, 4)", "value: 12"},
                          // Operator names reach the built-in operators; special names
                          // answer, or refuse as functions.
                          {"[op(\"==\", 1, 1), op(\"+\", 2, 3), op(\"type_of\", 1, 2)]",
                           "error: ErrorFunctionNotFound: Function not found: type_of (i64, i64) (line 1, position "
                           "33)"},
                          {"[op(\"==\", 1, 1), op(\"+\", 2, 3)]", "value: [true, 5]"},
                          {"fn f(x) { x + 1 } apply(|v| f(v), 1)", "value: 2"},
                      });
  // A closure of one parameter called with only `this` is not linked and
  // is looked up by name with `this` as its argument: none takes it.
  EXPECT_TRUE(run_text(engine, "apply_to(|x| x + this, 4)").starts_with("error: ErrorFunctionNotFound: Function not found: anon$"));
}

TEST(FnPtrTest, CallbacksCountTheirOperationsAgainstTheCallingRun) {
  Engine engine = engine_with_callers();
  engine.max_operations = 400;
  // Each callback alone stays far below the limit; together they pass it.
  const std::string r = run_text(engine, "times(|| 1 + 1, 1000)");
  EXPECT_TRUE(r.starts_with("error: ErrorTooManyOperations")) << r;
  EXPECT_EQ(run_text(engine, "times(|| 1, 10)"), "value: 10");
  engine.max_call_levels = 8;
  const std::string deep = run_text(engine, "fn f(n) { apply(|v| f(v), n + 1) } f(0)");
  EXPECT_NE(deep.find("Stack overflow"), std::string::npos) << deep;
}

TEST(FnPtrTest, GlobalConstantsOfAScriptWithFunctions) {
  Engine engine = Engine::for_scripts();
  check_table(engine, {
                          {"const C = 5; fn f() { global::C } f()", "value: 5"},
                          {"const C = 5; fn f() { global::C + 1 } const C = 7; f()", "value: 8"},
                          {"const C = 5; global::C", "error: ErrorVariableNotFound: Variable not found: global::C (line 1, position 14)"},
                          {"fn f() { global::D } f()",
                           "error: ErrorInFunctionCall: Variable not found: global::D (line 1, position 10)\nin call to "
                           "function 'f' (line 1, position 22)"},
                          // Only top-level constants: a constant in a block is not global.
                          {"fn f() { global::E } { const E = 1; f() }",
                           "error: ErrorInFunctionCall: Variable not found: global::E (line 1, position 10)\nin call to "
                           "function 'f' (line 1, position 37)"},
                      });
}

TEST(FnPtrTest, VariableResolverAndDefinitionFilter) {
  Engine engine = Engine::for_scripts();
  engine.variable_resolver = [](std::string_view name, std::uint64_t,
                                const EvalCallbackContext& ctx) -> EngineResult<std::optional<Dynamic>> {
    if (name == "answer") return Dynamic::from_int(42);
    if (name == "magic") {
      // A variable the compiled script does not know shifts its slots.
      ctx.scope.push(ImmutableString("hidden"), ValueAccess::Writable, Dynamic::from_int(0));
      return Dynamic::from_int(7);
    }
    if (name == "broken") return std::unexpected(runtime_error_from_string("no such thing"));
    return std::nullopt;
  };
  engine.var_def_filter = [](bool run_time, std::string_view name, std::uint64_t depth, bool, bool,
                             const EvalCallbackContext&) -> EngineResult<bool> {
    EXPECT_TRUE(run_time);
    return !name.starts_with("no_") && !(name == "top_only" && depth > 0);
  };
  check_table(engine, {
                          {"answer + 1", "value: 43"},
                          {"answer = 1", "error: ErrorAssignmentToConstant: Cannot modify constant answer (line 1, position 1)"},
                          // The callback answers before a local of the same name, also for in-place steps.
                          {"let answer = 1; answer += 1",
                           "error: ErrorAssignmentToConstant: Cannot modify constant answer (line 1, position 17)"},
                          {"answer[0] = true", "error: ErrorAssignmentToConstant: Cannot modify constant answer (line 1, position 1)"},
                          {"let a = 1; let b = magic; let c = 3; [a, b, c]", "value: [1, 7, 3]"},
                          {"let x = broken", "error: ErrorRuntime: Runtime error: no such thing (line 1, position 9)"},
                          {"let no_x = 1", "error: ErrorForbiddenVariable: Forbidden variable name: no_x (line 1, position 1)"},
                          {"let top_only = 1; top_only", "value: 1"},
                          {"{ let top_only = 1; }", "error: ErrorForbiddenVariable: Forbidden variable name: top_only (line 1, position 3)"},
                      });
}

TEST(FnPtrTest, AnImportWithGlobalFunctionsGivesItsBlockAFreshCacheLevel) {
  Engine engine = Engine::for_scripts();
  engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
  // Three misses of g(i64) store its absence; the import must not be
  // answered from that record, neither in a block nor at the top level.
  const char* misses = "let n = 0; for i in 0..3 { try { g(1) } catch { n += 1 } } ";
  check_table(engine, {
                          {(std::string(misses) + "{ import \"g\"; [n, g(2)] }").c_str(), "value: [3, 200]"},
                          {(std::string(misses) + "import \"g\"; [n, g(3)]").c_str(), "value: [3, 300]"},
                          {(std::string(misses) + "{ import \"g\"; } try { g(4) } catch { \"gone\" }").c_str(),
                           "value: ()"},
                      });
}

// Answers kept for one call site or from run to run must follow what the
// call reaches: the types of its arguments at each pass, the modules of
// the engine at each run, and a module imported after the site first ran.
TEST(FnPtrTest, RememberedAnswersFollowArgumentTypesAndModules) {
  Engine engine = Engine::for_scripts();
  engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
  const auto tagged = [](const char* text) {
    return [text](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic::from_string(text); };
  };
  const auto module_of = [&](const char* text) {
    Module m;
    EXPECT_TRUE(register_native_fn(m, "f", {kIntType}, tagged(text)).has_value());
    EXPECT_TRUE(register_native_fn(m, "f", {kStringType}, tagged("string")).has_value());
    EXPECT_TRUE(register_native_fn(m, "f", {kArrayType, kDynamicType}, tagged("array,any")).has_value());
    EXPECT_TRUE(register_native_fn(m, "f", {kArrayType, kIntType}, tagged("array,int")).has_value());
    return std::make_shared<const Module>(std::move(m));
  };
  engine.global_modules.push_back(module_of("int"));
  engine.global_modules.push_back(thread_standard_module());
  // One call site meets each overload in turn, as a function and as a
  // method (whose `this` is typed too); `g` is missing until the import.
  auto ast = compile(engine, R"(
    let out = [];
    for v in [1, "a", 2, "b"] { out.push(f(v)); }
    let a = [];
    for v in [1, "a", 2] { out.push(a.f(v)); }
    for i in 0..2 { try { g(1); } catch { out.push("no g"); } }
    import "g";
    out.push(g(3));
    out)");
  ASSERT_TRUE(ast.has_value());
  const std::string expected_tail =
      R"("array,int", "array,any", "array,int", "no g", "no g", 300])";
  for (int run = 0; run < 2; ++run) {
    auto r = run_ast(engine, *ast);
    ASSERT_TRUE(r.has_value()) << r.error()->message();
    EXPECT_EQ(debug_dynamic(*r), R"(["int", "string", "int", "string", )" + expected_tail) << "run " << run;
  }
  // A module put before the others answers the next run of the same tree.
  auto& modules = engine.global_modules.edit();
  modules.insert(modules.begin(), module_of("new int"));
  auto r = run_ast(engine, *ast);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(debug_dynamic(*r), R"(["new int", "string", "new int", "string", )" + expected_tail);
}

// A method call site answered by a static module's global function meets
// the same name from a module imported later: the import wins from then on,
// also for a site that already ran (here inside a function).
TEST(FnPtrTest, AnImportTakesOverAMethodCallSiteThatAlreadyRan) {
  Engine engine = Engine::for_scripts();
  engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
  Module m;
  ASSERT_TRUE(register_native_fn(
                  m, "g", {kIntType},
                  [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic::from_string("static"); },
                  {}, FnExposure::Global)
                  .has_value());
  m.build_index();
  register_static_module_path(engine.static_module_table.edit(), "s", std::make_shared<const Module>(std::move(m)));
  check_table(engine, {
                          {"fn h(x) { x.g() } let out = [h(1), h(1), h(1)]; import \"g\"; out += [h(2), h(2)]; out",
                           "value: [\"static\", \"static\", \"static\", 200, 200]"},
                          {"let x = 1; let out = []; for i in 0..4 { if i == 2 { import \"g\"; out += [x.g()]; } "
                           "else { out += [x.g()]; } } out",
                           "value: [\"static\", \"static\", 100, \"static\"]"},
                      });
}

// A function pointer held as a constant of the tree (a closure literal, a
// curried closure, Fn("name") folded) is given what is in force where it
// is read: the imports, libraries and global constants of that place, for
// each read anew. Both levels must agree, since one folds what the other
// calls.
TEST(FnPtrTest, AConstantFunctionPointerCarriesWhatIsInForceWhereItIsRead) {
  const testing::Case cases[] = {
      // The import has ended with its block when the closure is called.
      {"let f; { import \"g\" as m; f = || m::g(2); } f.call()", "value: 200"},
      {"let f; { import \"g\" as m; let k = 3; f = |x| m::g(k + x); } f.call(1)", "value: 400"},
      {"let fs = []; { import \"g\" as m; fs.push(|v| m::g(v)); } [1, 2].map(fs[0])", "value: [100, 200]"},
      // Callbacks of one native call, where their environment is in force
      // and where it is not.
      {"import \"g\" as m; [1, 2, 3].map(|v| m::g(v)).filter(|v| m::g(v) > 10000)", "value: [200, 300]"},
      // Found in force by one native call's callbacks, not by the next's.
      {"let f; let out; { import \"g\" as m; f = |v| if v < 2 { m::g(v) } else { m::g(v) }; out = [1].map(f); } "
       "out + [2].map(f)",
       "value: [100, 200]"},
      {"let c; { import \"g\" as m; c = |a, b| m::g(a) > m::g(b); } let x = [3, 1, 2]; x.sort(c); x",
       "value: [3, 2, 1]"},
      // Each read of the same literal captures anew; the pointer made
      // before the import keeps the place it was made in.
      {"fn mk() { || m::g(7) } let a = mk(); let b; { import \"g\" as m; b = mk(); } "
       "let out = []; try { out.push(a.call()) } catch { out.push(\"no m\") } out.push(b.call()); out",
       "value: [\"no m\", 700]"},
      // Of two imports under one alias the later one stays the one found,
      // where the closure was made and wherever it is called.
      {"let f; { import \"g\" as m; import \"h\" as m; f = || m::g(1); [f.call(), m::g(1)] }", "value: [1000, 1000]"},
      {"let f; { import \"g\" as m; import \"h\" as m; f = || m::g(1); } f.call()", "value: 1000"},
      // The global constants where the closure was read, not those of the
      // later call.
      {"const C = 1; fn z() {} let f = || global::C; const C = 2; fn w() { global::C } [f.call(), w()]",
       "value: [1, 2]"},
      // Called where it was made, the environment adds nothing; an import
      // made inside the closure ends with its call.
      {"let f = |x| { import \"g\" as m; m::g(x) }; [f.call(1), f.call(2)]", "value: [100, 200]"},
      // Fn("name") made at run time carries what its folded constant
      // carries when read, so both levels show one value.
      {"fn f(x) { x } let p = Fn(\"f\"); let q = curry(Fn(\"f\"), 1); let n = \"f\"; [p, q, Fn(n), p.call(2), q.call()]",
       "value: [Fn+(\"f\"), Fn+(\"f\", 1), Fn+(\"f\"), 2, 1]"},
      {"let f = || { import \"g\" as m; 1 }; f.call(); m::g(1)",
       "error: ErrorModuleNotFound: Module not found: m (line 1, position 46)"},
  };
  for (const OptLevel level : {OptLevel::Off, OptLevel::Basic}) {
    Engine engine = Engine::for_scripts();
    engine.optimization_level = level;
    engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
    engine.global_modules.push_back(thread_standard_module());
    for (const testing::Case& c : cases) {
      EXPECT_EQ(run_text(engine, c.script), c.expected) << c.script << " at level " << static_cast<int>(level);
    }
  }
  // Folding makes the constants without a run: the tree holds no
  // environment (a debug form with one reads Fn+), the run's value does.
  Engine basic = Engine::for_scripts();
  basic.optimization_level = OptLevel::Basic;
  auto ast = compile(basic, "fn f(x) { x } let p = Fn(\"f\"); let q = curry(Fn(\"f\"), 1); [p, q]");
  ASSERT_TRUE(ast.has_value());
  const std::string tree = dump_ast(*ast);
  EXPECT_NE(tree.find("DynamicConstant Fn(\"f\")"), std::string::npos) << tree;
  EXPECT_NE(tree.find("DynamicConstant Fn(\"f\", 1)"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Fn+"), std::string::npos) << tree;
  auto r = run_ast(basic, *ast);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(debug_dynamic(*r), "[Fn+(\"f\"), Fn+(\"f\", 1)]");
}

// The run shares one environment among the closures it makes while its
// imports, libraries and constants stay as they were, and takes a new one
// at any change: a closure made before an import, a constant or another
// library's call, and called after it, sees what was in force where it was
// made, and one made after sees the change. Generated over the pass at
// which an import (or a constant) comes, with closures made before it,
// beside it and after its block, called inside the loop and after it, on
// both levels and both roads at every operation limit.
TEST(FnPtrTest, ClosuresMadeAroundAChangeOfTheirEnvironmentSeeWhatWasInForceThen) {
  const testing::Case cases[] = {
      // Made inside a closure whose environment holds the import, and
      // outside it after the call: only the first sees the module.
      {"let mk; { import \"g\" as m; mk = || (|| m::g(2)); } let f = mk.call(); let h = || m::g(3); "
       "let out = [f.call()]; try { out.push(h.call()) } catch { out.push(0) } out",
       "value: [200, 0]"},
      // A native call's callback made closures in its own environment.
      {"let mk; { import \"g\" as m; mk = |x| (|| m::g(x)); } let fs = [1, 2].map(mk); let h = || 5; "
       "[fs[0].call(), fs[1].call(), h.call()]",
       "value: [100, 200, 5]"},
      // Constants: each closure keeps the constants of where it was made.
      {"let fs = []; const C = 1; fs.push(|| global::C); const C = 2; fs.push(|| global::C); "
       "for i in 0..2 { fs.push(|| global::C + i); } fs.map(|f| f.call())",
       "value: [1, 2, 2, 3]"},
      // Two imports one after the other, three environments: the one made
      // before both adds nothing where it is called.
      {"let fs = [|| m::g(1)]; import \"g\" as m; fs.push(|| m::g(1)); "
       "import \"h\" as m; fs.push(|| m::g(1)); fs.map(|f| f.call())",
       "value: [1000, 100, 1000]"},
  };
  std::vector<std::string> scripts;
  std::vector<std::string> expected;
  for (int k = 0; k < 3; ++k) {
    for (const bool call_inside : {false, true}) {
      // At pass k the import's block makes one closure that sees the
      // module; every other closure is made where it is not in force.
      std::string s = "let fs = []; let out = []; for i in 0..3 { fs.push(|| { try { return m::g(1); } catch { return -1; } }); if i == " +
                      std::to_string(k) + " { import \"g\" as m; fs.push(|| m::g(i + 1)); } fs.push(|| { try { return m::g(2); } catch { return -2; } });";
      if (call_inside) s += " out.push(fs[fs.len() - 1].call());";
      s += " } " + std::string(call_inside ? "out + " : "") + "fs.map(|f| f.call())";
      std::string v = "value: [";
      bool first = true;
      const auto add = [&](int x) {
        v += (first ? "" : ", ") + std::to_string(x);
        first = false;
      };
      if (call_inside) {
        for (int i = 0; i < 3; ++i) add(-2);
      }
      for (int i = 0; i < 3; ++i) {
        add(-1);
        if (i == k) add((i + 1) * 100);
        add(-2);
      }
      scripts.push_back(std::move(s));
      expected.push_back(v + "]");
    }
  }
  // Constants changed at a pass of the loop that makes closures.
  for (int k = 0; k < 3; ++k) {
    std::string s = "const C = 0; let fs = []; for i in 0..3 { fs.push(|| global::C); if i == " + std::to_string(k) +
                    " { eval(\"const C = 9;\"); } fs.push(|| global::C); } fs.map(|f| f.call())";
    scripts.push_back(std::move(s));
    expected.push_back("");
  }
  const auto make = [](OptLevel level) {
    Engine engine = Engine::for_scripts();
    engine.optimization_level = level;
    engine.module_resolver = std::make_shared<testing::FactorModulesResolver>();
    engine.global_modules.push_back(thread_standard_module());
    return engine;
  };
  for (const OptLevel level : {OptLevel::Off, OptLevel::Basic}) {
    Engine engine = make(level);
    for (const testing::Case& c : cases) {
      EXPECT_EQ(run_text(engine, c.script), c.expected) << c.script << " at level " << static_cast<int>(level);
    }
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      if (expected[i].empty()) continue;
      EXPECT_EQ(run_text(engine, scripts[i]), expected[i]) << scripts[i] << " at level " << static_cast<int>(level);
    }
    std::vector<std::string> all = scripts;
    for (const testing::Case& c : cases) all.emplace_back(c.script);
    testing::expect_scripts_same_as_general(all, [&] { return make(level); });
  }
}

}  // namespace
}  // namespace knotwarden::engine
