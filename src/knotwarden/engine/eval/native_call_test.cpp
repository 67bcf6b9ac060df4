// Calls that leave the script: registered native functions, the resolution
// cache, the built-in operator choice, special names, eval, qualified calls
// into static modules and the output and progress callbacks.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/standin_module.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;
using testing::expect_scripts_same_as_general;

Engine with_standins() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(make_standin_module().value());
  return engine;
}

using testing::content;

TEST(NativeCallTest, RegisteredFunctionGetsContextAndIsCachedFromTheSecondCall) {
  Engine engine = Engine::for_scripts();
  Module m;
  m.module_id = ImmutableString("shop");
  std::vector<std::string> seen;
  ASSERT_TRUE(register_native_fn(
                  m, "price", {kIntType},
                  [&seen](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    seen.push_back(std::string(ctx->fn_name) + "@" + (ctx->source ? ctx->source->str() : "-") + ":" +
                                   std::to_string(ctx->position.line()) + "," + std::to_string(ctx->position.pos()));
                    return Dynamic::from_int(content(a[0]).as_int() * 10);
                  },
                  NativeFlags{.wants_context = true})
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));

  auto ast = compile(engine, "let s = 0; for i in 1..=3 { s += price(i); } s");
  ASSERT_TRUE(ast.has_value());
  RunStats stats;
  auto r = run_ast(engine, *ast, stats);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(debug_dynamic(*r), "60");
  EXPECT_EQ(seen, (std::vector<std::string>{"price@shop:1,34", "price@shop:1,34", "price@shop:1,34"}));
  // The first call searches for a script function of the name (none) and
  // the native one; the others are answered without a search (the second
  // from the cache for both, the third from its call site), and so is
  // every call of a later run of the same script on the same modules.
  EXPECT_EQ(stats.module_searches, 2u);
  EXPECT_EQ(stats.cache_hits, 3u);
  RunStats again;
  ASSERT_TRUE(run_ast(engine, *ast, again).has_value());
  EXPECT_EQ(again.module_searches, 0u);

  EXPECT_EQ(run_text(engine, "price(\"x\")"),
            "error: ErrorFunctionNotFound: Function not found: price (&str | ImmutableString | String) (line 1, "
            "position 1)");
}

TEST(NativeCallTest, ArgumentTypesSelectTheOverloadAndAnyValueParametersMatchLast) {
  Engine engine = Engine::for_scripts();
  Module m;
  const auto tagged = [](const char* text) {
    return [text](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic::from_string(text); };
  };
  ASSERT_TRUE(register_native_fn(m, "f", {kIntType}, tagged("int")).has_value());
  ASSERT_TRUE(register_native_fn(m, "f", {kStringType}, tagged("string")).has_value());
  ASSERT_TRUE(register_native_fn(m, "g", {kDynamicType, kIntType}, tagged("any,int")).has_value());
  ASSERT_TRUE(register_native_fn(m, "g", {kIntType, kDynamicType}, tagged("int,any")).has_value());
  EXPECT_NE(m.dynamic_param_filter, 0u);
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  check_table(engine, {
                          {"f(1)", "value: \"int\""},
                          {"f(\"a\")", "value: \"string\""},
                          {"g(\"a\", 1)", "value: \"any,int\""},
                          // The last argument is tried as any value first.
                          {"g(1, 2)", "value: \"int,any\""},
                          {"g(1, \"a\")", "value: \"int,any\""},
                      });
}

TEST(NativeCallTest, ByReferenceFirstArgumentOnlyForMethodStyleFunctions) {
  Engine engine = Engine::for_scripts();
  Module m;
  const auto bump = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    const std::int64_t v = a[0]->as_int();
    *a[0] = Dynamic::from_int(v + 1);
    return Dynamic::from_int(v);
  };
  ASSERT_TRUE(register_native_fn(m, "bump", {kIntType}, bump, NativeFlags{.method = true, .pure = false}).has_value());
  ASSERT_TRUE(register_native_fn(m, "bump_copy", {kIntType}, bump).has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  check_table(engine, {
                          {"let x = 1; bump(x); bump(x); x", "value: 3"},
                          {"let x = 1; bump(x + 0); x", "value: 1"},
                          {"let x = 1; bump_copy(x); x", "value: 1"},
                          // A constant is passed as a read-only copy: a method that
                          // would change it is refused, a plain function gets the copy.
                          {"const c = 1; bump(c); c",
                           "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'bump' cannot be called on "
                           "constant (line 1, position 14)"},
                          {"const c = 1; bump_copy(c); c", "value: 1"},
                      });
}

TEST(NativeCallTest, AConstantNamedAsFirstArgumentStaysReadOnly) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  check_table(engine, {
                          {"const X = 42; take(X)",
                           "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'take' cannot be called on "
                           "constant (line 1, position 15)"},
                          {"const X = 42; let r = 1; try { take(X); } catch { r = 0; } [r, X]", "value: [0, 42]"},
                          {"const X = 42; [tag(X), X]", "value: [0, 42]"},
                          {"const A = [1]; push(A, 2); A",
                           "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'push' cannot be called on "
                           "constant (line 1, position 16)"},
                          {"let x = 42; let y = take(x); [x, y]", "value: [(), 42]"},
                      });
}

TEST(NativeCallTest, ResultsAndChangedArgumentsAreCheckedAgainstDataLimits) {
  Engine engine = Engine::for_scripts(4, 0, 0);
  Module m;
  ASSERT_TRUE(register_native_fn(
                  m, "grow", {kStringType},
                  [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                    *a[0] = Dynamic::from_string(a[0]->as_string().str() + "xyz");
                    return Dynamic();
                  },
                  NativeFlags{.method = true, .pure = false})
                  .has_value());
  ASSERT_TRUE(register_native_fn(m, "big", {}, [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                return Dynamic::from_string("abcdef");
              }).has_value());
  ASSERT_TRUE(register_native_fn(m, "fits", {}, [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                return Dynamic::from_string("abcd");
              }).has_value());
  register_static_module_path(engine.static_module_table.edit(), "q", std::make_shared<const Module>(m));
  engine.static_modules.insert("q");
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  check_table(engine, {
                          {"let s = \"ab\"; grow(s)",
                           "error: ErrorDataTooLarge: Length of string too large (line 1, position 15)"},
                          {"let s = \"ab\"; q::grow(s)",
                           "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
                          {"big()", "error: ErrorDataTooLarge: Length of string too large (line 1, position 1)"},
                          {"fits()", "value: \"abcd\""},
                      });
}

TEST(NativeCallTest, OperatorsPreferBuiltinsOnlyWithFastOperators) {
  Engine engine = Engine::for_scripts();
  Module m;
  ASSERT_TRUE(register_native_fn(m, "+", {kIntType, kIntType}, [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                return Dynamic::from_int(-1);
              }).has_value());
  ASSERT_TRUE(register_native_fn(m, "-=", {kIntType, kIntType},
                                 [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                                   *a[0] = Dynamic::from_int(100);
                                   return Dynamic();
                                 },
                                 NativeFlags{.method = true, .pure = false})
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  check_table(engine, {
                          {"let one = 1; one + 2", "value: 3"},
                          {"let x = 1; x += 2; x", "value: 3"},
                          {"let x = 5; x -= 2; x", "value: 3"},
                      });
  engine.fast_operators = false;
  check_table(engine, {
                          {"let one = 1; one + 2", "value: -1"},
                          // No "+=": the registered "+" computes and the result is stored.
                          {"let x = 1; x += 2; x", "value: -1"},
                          {"let x = 5; x -= 2; x", "value: 100"},
                          // The built-ins remain the last resort.
                          {"let two = 2; two * 3", "value: 6"},
                          {"let x = 2; x *= 3; x", "value: 6"},
                          {"[1] + 2", "error: ErrorFunctionNotFound: Function not found: + (array, i64) (line 1, position 5)"},
                      });
}

TEST(NativeCallTest, BuiltinOperatorChoice) {
  const Dynamic one = Dynamic::from_int(1);
  const Dynamic text = Dynamic::from_string("1");
  const Dynamic arr = Dynamic::from_array({});
  const Dynamic shared = Dynamic::into_shared(Dynamic::from_int(1));
  const Dynamic unit;
  const auto answer = [](TokenKind op, const Dynamic& a, const Dynamic& b) -> std::string {
    auto choice = binary_op_builtin_for(op, a, b);
    if (!choice) return "none";
    Dynamic x = a;
    Dynamic y = b;
    std::array<Dynamic*, 2> args{&x, &y};
    Engine engine = Engine::for_scripts();
    const CallContext ctx{engine, "op", nullptr, nullptr, Position::none()};
    auto r = choice->fn(&ctx, args);
    return r ? debug_dynamic(*r) : r.error()->message();
  };
  using T = TokenKind;
  EXPECT_EQ(answer(T::EqualsTo, one, text), "false");
  EXPECT_EQ(answer(T::NotEqualsTo, one, text), "true");
  EXPECT_EQ(answer(T::LessThan, text, unit), "false");
  EXPECT_EQ(answer(T::Plus, unit, text), "\"1\"");
  EXPECT_EQ(answer(T::EqualsTo, arr, arr), "none");
  EXPECT_EQ(answer(T::Plus, one, text), "none");
  // A shared operand handed over as it is: equal type identities, no callback.
  EXPECT_EQ(answer(T::Plus, shared, one), "none");
  EXPECT_EQ(answer(T::ExclusiveRange, one, unit), debug_dynamic(make_exclusive_range(1, 9223372036854775807)));
  EXPECT_EQ(answer(T::InclusiveRange, unit, one), "0..=1");
  const Dynamic r1 = make_exclusive_range(1, 3);
  const Dynamic r2 = make_inclusive_range(1, 3);
  EXPECT_EQ(answer(T::EqualsTo, r1, r1), "true");
  EXPECT_EQ(answer(T::EqualsTo, r1, r2), "false");
  EXPECT_EQ(answer(T::NotEqualsTo, r2, r1), "true");
  EXPECT_EQ(answer(T::LessThan, r1, r1), "none");
  const Dynamic blob = Dynamic::from_blob({1, 2});
  EXPECT_EQ(answer(T::Plus, blob, Dynamic::from_blob({3})), debug_dynamic(Dynamic::from_blob({1, 2, 3})));
  EXPECT_EQ(answer(T::Plus, blob, Dynamic::from_char(U'é')), debug_dynamic(Dynamic::from_blob({1, 2, 195, 169})));
  EXPECT_EQ(answer(T::EqualsTo, blob, Dynamic::from_char(U'a')), "none");
  EXPECT_EQ(answer(T::EqualsTo, blob, text), "false");
  EXPECT_FALSE(op_assign_builtin_for(T::PlusAssign, DynamicTag::Int, DynamicTag::Float));
  EXPECT_FALSE(op_assign_builtin_for(T::Plus, DynamicTag::Int, DynamicTag::Int));
  EXPECT_TRUE(op_assign_builtin_for(T::PlusAssign, DynamicTag::Array, DynamicTag::Map)->needs_context);
}

TEST(NativeCallTest, TextOperators) {
  Engine engine = Engine::for_scripts();
  check_table(engine, {
                          {"\"banana\" - \"an\"", "value: \"ba\""},
                          {"\"aaa\" - \"aa\"", "value: \"a\""},
                          {"\"\" - \"x\"", "value: \"\""},
                          {"\"abc\" - \"\"", "value: \"abc\""},
                          {"\"banana\" - 'a'", "value: \"bnn\""},
                          {"let s = \"banana\"; s -= 'n'; s", "value: \"baaa\""},
                          {"let s = \"aaa\"; s -= \"aa\"; s", "value: \"a\""},
                          {"let c = 'a'; c += 'x'; c", "value: \"ax\""},
                          {"let c = 'a'; c += \"\"; c", "value: 'a'"},
                          {"\"ab\" + 'c'", "value: \"abc\""},
                          {"'b' > \"abc\"", "value: true"},
                          {"'a' > \"\"", "value: true"},
                          {"\"B\" < \"a\"", "value: true"},
                          {"false < true", "value: true"},
                          {"() <= ()", "value: false"},
                      });
  Engine small = Engine::for_scripts(3, 0, 0);
  check_table(small, {
                         {"\"ab\" + 'c'", "value: \"abc\""},
                         {"\"ab\" + 'é'", "error: ErrorDataTooLarge: Length of string too large (line 1, position 6)"},
                         {"\"abc\" + \"\"", "value: \"abc\""},
                         {"\"ab\" + \"cd\"", "error: ErrorDataTooLarge: Length of string too large (line 1, position 6)"},
                         {"let s = \"ab\"; s += \"cd\"; s",
                          "error: ErrorDataTooLarge: Length of string too large (line 1, position 17)"},
                     });
}

TEST(NativeCallTest, OpAssignOnArraysAndBlobs) {
  Engine engine = Engine::for_scripts(0, 3, 0);
  check_table(engine, {
                          {"let a = [1]; a += [2, 3]; a", "value: [1, 2, 3]"},
                          {"let a = [1]; a += []; a", "value: [1]"},
                          {"let a = []; a += 1; a += (); a", "value: [1, ()]"},
                          {"let a = [1, 2, 3]; a += 4; a",
                           "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 22)"},
                      });
}

TEST(NativeCallTest, InCallsContains) {
  Engine engine = with_standins();
  check_table(engine, {
                          {"2 in [1, 2, 3]", "value: true"},
                          {"\"2\" in [1, 2, 3]", "value: false"},
                          {"4 !in [1, 2, 3]", "value: true"},
                          {"\"an\" in \"banana\"", "value: true"},
                          {"'z' in \"banana\"", "value: false"},
                          {"\"a\" in #{a: 1}", "value: true"},
                          {"\"b\" in #{a: 1}", "value: false"},
                      });
}

TEST(NativeCallTest, SpecialNames) {
  Engine engine = with_standins();
  check_table(engine, {
                          {"type_of(42)", "value: \"i64\""},
                          {"type_of(1, 2)", "error: ErrorFunctionNotFound: Function not found: type_of (i64, i64) (line 1, position 1)"},
                          {"fn f(a) { a } is_def_fn(\"f\", 1)", "value: true"},
                          {"fn f(a) { a } is_def_fn(\"f\", 2)", "value: false"},
                          {"is_def_fn(\"contains\", -1)", "value: false"},
                          {"is_def_fn(1, 2)", "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting string) (line 1, position 1)"},
                          {"let x = 1; { is_def_var(\"x\") }", "value: true"},
                          {"is_def_var(\"y\")", "value: false"},
                          {"is_shared(1)", "value: false"},
                          {"fn add(a, b) { a + b } let f = Fn(\"add\"); call(f, 1, 2)", "value: 3"},
                          {"fn add(a, b) { a + b } let f = Fn(\"add\"); let g = curry(f, 40); call(g, 2)", "value: 42"},
                          {"let f = Fn(\"contains\"); call(f, [1], 1)", "value: true"},
                          {"Fn(\"1x\")", "error: ErrorFunctionNotFound: Function not found: 1x (line 1, position 4)"},
                          {"Fn(\"while\")", "error: ErrorParsing: Syntax error: 'while' is a reserved keyword (line 1, position 4)"},
                          {"Fn(\"+\")", "error: ErrorParsing: Syntax error: '+' is a reserved symbol (line 1, position 4)"},
                          {"Fn(\"a\", \"b\")",
                           "error: ErrorFunctionNotFound: Function not found: Fn (&str | ImmutableString | String, &str | "
                           "ImmutableString | String) (line 1, position 1)"},
                          {"call(1)", "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting Fn) (line 1, position 6)"},
                      });
}

TEST(NativeCallTest, Eval) {
  Engine engine = Engine::for_scripts();
  check_table(engine, {
                          {"eval(\"40 + 2\")", "value: 42"},
                          {"eval(\"return 5;\")", "value: 5"},
                          {"eval(\" \\n \")", "value: ()"},
                          {"eval(\"let y = 7\"); y", "value: 7"},
                          // Slots counted by the parser no longer hold after eval adds a variable.
                          {"let x = 1; eval(\"let y = 5\"); let x = 2; [x, y]", "value: [2, 5]"},
                          {"let x = 1; eval(\"let y = 5\"); x += 1; x *= 3; [x, y]", "value: [6, 5]"},
                          {"let a = 1; let b = 2; eval(\"let c = 3\"); a + b * 10 + c * 100", "value: 321"},
                          {"eval(\"fn f() { 1 }\")",
                           "error: ErrorInFunctionCall: Syntax error: Function definitions must be at global level and "
                           "cannot be inside a block or another function\nin call to function 'eval' (line 1, position 6)"},
                          {"eval(\"1 +\")",
                           "error: ErrorInFunctionCall: Syntax error: Script is incomplete (line 1, position 4)\nin call to "
                           "function 'eval' (line 1, position 6)"},
                          {"eval(1)", "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting string) (line 1, position 6)"},
                      });
  engine.max_operations = 100;
  // Limits pass up unwrapped, so try cannot catch them.
  EXPECT_EQ(run_text(engine, "try { eval(\"loop {}\") } catch {}"),
            "error: ErrorTooManyOperations: Too many operations (line 1, position 6)");
  engine.max_operations = 0;
  engine.max_call_levels = 4;
  EXPECT_EQ(run_text(engine, "fn r(n) { eval(\"r(n + 1)\") } try { r(0) } catch { 0 }").substr(0, 28),
            "error: ErrorStackOverflow: S");
}

TEST(NativeCallTest, ProgressCallbackTerminates) {
  Engine engine = Engine::for_scripts();
  std::uint64_t last = 0;
  engine.progress_callback = [&last](std::uint64_t n) -> std::optional<Dynamic> {
    last = n;
    if (n == 5) return Dynamic::from_string("stop");
    return std::nullopt;
  };
  auto r = eval_script(engine, "let x = 0; loop { x += 1; }");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->kind, EvalErrorKind::ErrorTerminated);
  EXPECT_EQ(debug_dynamic(r.error()->value), "\"stop\"");
  EXPECT_EQ(last, 5u);
  EXPECT_EQ(run_text(engine, "try { loop {} } catch { 1 }").substr(0, 40), "error: ErrorTerminated: Script terminate");
}

// With an interval the callback is asked once per that many operations,
// with the count, also while a nested evaluation counts them for the run;
// the operation limit still ends the run at its own count.
TEST(NativeCallTest, ProgressCallbackInterval) {
  Engine engine = Engine::for_scripts();
  std::vector<std::uint64_t> asked;
  engine.progress_interval = 4;
  engine.progress_callback = [&asked](std::uint64_t n) -> std::optional<Dynamic> {
    asked.push_back(n);
    if (asked.size() == 5) return Dynamic::from_string("stop");
    return std::nullopt;
  };
  for (const std::string_view script : {"let x = 0; loop { x += 1; }", "let x = 1; eval(\"loop {}\")"}) {
    asked.clear();
    auto r = eval_script(engine, script);
    ASSERT_FALSE(r.has_value()) << script;
    EXPECT_EQ(r.error()->kind, EvalErrorKind::ErrorTerminated) << script;
    ASSERT_EQ(asked.size(), 5u) << script;
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], asked[i - 1] + 4) << script;
    EXPECT_EQ(asked[0] % 4, 0u) << script;
  }
  asked.clear();
  engine.max_operations = 10;
  EXPECT_EQ(run_text(engine, "loop {}").substr(0, 41), "error: ErrorTooManyOperations: Too many o");
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{4, 8}));
}

// Counting loops changed in place and calls on the machine ask the
// callback at the counts the general road asks it at, and stop where it
// stops.
TEST(NativeCallTest, ProgressCallbackOnTheShortWays) {
  for (const char* script : {"let s = 0; let t = 1; for i in 0..40 { s += i; t *= 1; s -= t; } s",
                             "fn f(n) { if n < 2 { n } else { f(n - 1) + f(n - 2) } } f(7)"}) {
    for (const std::size_t stop_at : {std::size_t{3}, std::size_t{1000}}) {
      const auto watch = [stop_at](Engine& engine, std::vector<std::uint64_t>& asked) {
        engine.progress_interval = 7;
        engine.progress_callback = [stop_at, &asked](std::uint64_t n) -> std::optional<Dynamic> {
          asked.push_back(n);
          if (asked.size() == stop_at) return Dynamic::from_string("stop");
          return std::nullopt;
        };
      };
      std::vector<std::uint64_t> fast_asked;
      std::vector<std::uint64_t> general_asked;
      Engine fast = Engine::for_scripts();
      Engine general = Engine::for_scripts();
      testing::use_general_path(general);
      watch(fast, fast_asked);
      watch(general, general_asked);
      EXPECT_EQ(run_text(fast, script), run_text(general, script)) << script;
      EXPECT_GE(fast_asked.size(), 3u) << script;
      EXPECT_EQ(fast_asked, general_asked) << script;
    }
  }
}

TEST(NativeCallTest, PrintAndDebugGoToTheCallbacks) {
  Engine engine = with_standins();
  EXPECT_EQ(run_text(engine, "print(\"dropped\")"), "value: ()");
  std::vector<std::string> out;
  engine.print_callback = [&out](std::string_view t) { out.push_back("print " + std::string(t)); };
  engine.debug_callback = [&out](std::string_view t, std::optional<std::string_view>, Position p) {
    out.push_back("debug " + std::string(t) + " " + p.display());
  };
  EXPECT_EQ(run_text(engine, "print(1 + 1); debug(\"x\")"), "value: ()");
  EXPECT_EQ(out, (std::vector<std::string>{"print 2", "debug \"x\" line 1, position 15"}));
}

TEST(NativeCallTest, RegisteredIteratorsAndTheirFailures) {
  Engine engine = Engine::for_scripts();
  Module m;
  // Iterating an integer n gives 0 .. n-1, failing at the item 2.
  m.set_type_iterator(kIntType, [](Dynamic v) -> ItemSource {
    return [n = v.as_int(), i = std::int64_t{0}]() mutable -> std::optional<EvalResult> {
      if (i >= n) return std::nullopt;
      if (i == 2) {
        ++i;
        return EvalResult(std::unexpected(eval_error_with(EvalErrorKind::ErrorRuntime, "bad item")));
      }
      return EvalResult(Dynamic::from_int(i++));
    };
  });
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  check_table(engine, {
                          {"let n = 2; let s = 0; for i in n { s += i + 1; } s", "value: 3"},
                          {"let n = 5; let s = 0; for i in n { s += i; } s",
                           "error: ErrorRuntime: Runtime error (line 1, position 32)"},
                          // An empty body still ends with the failed item's error.
                          {"let n = 5; for i in n {}", "error: ErrorRuntime: Runtime error"},
                          {"let n = 2; for i in n {}", "value: ()"},
                      });
  // An iterator of the host's own for the ranges goes before the packages'
  // stepping, which `for` would otherwise take in place.
  Module ranges;
  ranges.set_type_iterator(kExclusiveRangeType, [](Dynamic) -> ItemSource {
    return [done = false]() mutable -> std::optional<EvalResult> {
      if (done) return std::nullopt;
      done = true;
      return EvalResult(Dynamic::from_string("own"));
    };
  });
  Engine own = Engine::for_scripts();
  own.global_modules.push_back(std::make_shared<const Module>(std::move(ranges)));
  own.global_modules.push_back(thread_standard_module());
  check_table(own, {
                       {"let s = []; for i in 0..3 { s.push(i); } for i in 0..=1 { s.push(i); } s",
                        "value: [\"own\", 0, 1]"},
                       // (Ranges the operator makes of locals, for the loop alone.)
                       {"let n = 3; let s = []; for i in (n - 3)..n { s.push(i); } for i in 0..=(n - 2) { s.push(i); } s",
                        "value: [\"own\", 0, 1]"},
                   });
}

// Answers every path with a module whose iterator for integers gives the
// one item "own".
class OwnItemsResolver final : public ImportResolver {
 public:
  EngineResult<std::shared_ptr<const Module>> resolve(Engine&, std::optional<std::string_view>, std::string_view,
                                                      Position) override {
    auto m = std::make_shared<Module>();
    m->build_index();
    m->set_type_iterator(kIntType, [](Dynamic) -> ItemSource {
      return [done = false]() mutable -> std::optional<EvalResult> {
        if (done) return std::nullopt;
        done = true;
        return EvalResult(Dynamic::from_string("own"));
      };
    });
    return m;
  }
};

TEST(NativeCallTest, AnImportedIteratorIsAskedOnlyWhileItsImportIsInForce) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  engine.module_resolver = std::make_shared<OwnItemsResolver>();
  // The same loop over an integer entered before, inside and after the
  // import's block, and in a function called from each (which sees the
  // imports in force where it is called).
  const std::string loop = "try { let n = 5; for x in n { s.push(x); } } catch (e) { s.push(\"none\"); }";
  const std::string scripts[] = {
      "let s = []; for r in 0..3 { $L if r == 1 { import \"m\"; $L } } s",
      "fn f(s) { $L s } let s = []; for r in 0..3 { s = f(s); if r == 1 { import \"m\"; $L s = f(s); } } s",
  };
  const char* const expected[] = {"value: [\"none\", \"none\", \"own\", \"none\"]",
                                  "value: [\"none\", \"none\", \"own\", \"own\", \"none\"]"};
  for (std::size_t k = 0; k < std::size(scripts); ++k) {
    const std::string script = testing::filled(scripts[k], "$L", loop);
    EXPECT_EQ(run_text(engine, script), expected[k]) << script;
  }
}

TEST(NativeCallTest, QualifiedCallsIntoStaticModules) {
  Engine engine = Engine::for_scripts();
  Module inner;
  ASSERT_TRUE(register_native_fn(inner, "twice", {kIntType}, [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                return Dynamic::from_int(a[0]->as_int() * 2);
              }).has_value());
  ASSERT_TRUE(register_native_fn(inner, "refuse", {}, [](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                return std::unexpected(runtime_error_from_string("refused"));
              }).has_value());
  // bump changes its first argument: method-style only; grow also claims
  // to change it (not pure); plain gets a copy.
  const auto add_one = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    a[0]->set_int_in_place(a[0]->as_int() + 1);
    return Dynamic();
  };
  ASSERT_TRUE(register_native_fn(inner, "bump", {kIntType}, add_one, NativeFlags{.method = true}).has_value());
  ASSERT_TRUE(register_native_fn(inner, "grow", {kIntType}, add_one, NativeFlags{.method = true, .pure = false})
                  .has_value());
  ASSERT_TRUE(register_native_fn(inner, "plain", {kIntType}, add_one).has_value());
  inner.set_var("answer", Dynamic::from_int(42));
  register_static_module_path(engine.static_module_table.edit(), "m :: sub", std::make_shared<const Module>(std::move(inner)));
  engine.static_modules.insert("m");
  ASSERT_TRUE(engine.static_module_table.contains("m"));
  EXPECT_EQ(engine.static_module_table.at("m")->module_id->str(), "m");
  check_table(engine, {
                          {"m::sub::twice(21)", "value: 42"},
                          {"m::sub::answer", "value: 42"},
                          {"m::sub::twice(\"x\")",
                           "error: ErrorFunctionNotFound: Function not found: m::sub::twice (&str | ImmutableString | "
                           "String) (line 1, position 9)"},
                          // An error without a position gets the call's.
                          {"let x = 1;\n  m::sub::refuse()", "error: ErrorRuntime: Runtime error: refused (line 2, position 11)"},
                          {"let x = 1; m::sub::bump(x); m::sub::bump(x); x", "value: 3"},
                          {"let x = 1; m::sub::plain(x); x", "value: 1"},
                          {"let x = 1; m::sub::grow(x); x", "value: 2"},
                          {"const c = 1; m::sub::grow(c)",
                           "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'grow' cannot be called on constant "
                           "(line 1, position 22)"},
                      });
}

TEST(RegistrationTest, RefusalsReplacementsAndFilters) {
  Module m;
  const NativeFn noop = [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic(); };
  EXPECT_EQ(register_native_fn(m, "index$get$", {kArrayType, kIntType}, noop).error(),
            "Cannot register indexer for arrays.");
  EXPECT_EQ(register_native_fn(m, "index$set$", {kMapType, kStringType, kDynamicType}, noop).error(),
            "Cannot register indexer for object maps.");
  EXPECT_TRUE(register_native_fn(m, "index$get$", {kBlobType, kIntType}, noop).has_value());
  EXPECT_TRUE(register_native_fn(m, "index$set$", {kMapType, kIntType}, noop).has_value());
  EXPECT_EQ(m.dynamic_param_filter, 0u);
  EXPECT_FALSE(m.is_indexed());
  const auto h1 = register_native_fn(m, "f", {kIntType}, noop);
  const auto h2 = register_native_fn(m, "f", {kIntType}, noop);
  const auto h3 = register_native_fn(m, "f", {kStringType}, noop);
  EXPECT_EQ(*h1, *h2);
  EXPECT_NE(*h1, *h3);
  EXPECT_EQ(m.functions.size(), 4u);
  ASSERT_TRUE(register_native_fn(m, "g", {kDynamicType}, noop).has_value());
  EXPECT_EQ(std::popcount(m.dynamic_param_filter), 1);

  FnRegistration reg;
  reg.name = "h";
  reg.params_info = {"value: INT", "bit: INT", "VeskResultOf<bool >"};
  Callable c;
  c.native = std::make_shared<const NativeFn>(noop);
  const TypeWord two[] = {kIntType, kIntType};
  const auto h = set_fn_into_module(reg, m, two, c);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(m.get_fn(*h)->meta.return_type, "VeskResultOf<bool >");
  EXPECT_EQ(m.get_fn(*h)->meta.params_info.size(), 2u);

  StaticModuleMap map;
  register_static_module_path(map, "a::b", std::make_shared<const Module>());
  register_static_module_path(map, "a::c", std::make_shared<const Module>());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("a")->sub_modules.size(), 2u);
  EXPECT_TRUE(map.at("a")->is_indexed());
  auto named = std::make_shared<Module>();
  named->module_id = ImmutableString("own");
  std::shared_ptr<const Module> handle = named;
  register_static_module_path(map, "x", handle);
  EXPECT_EQ(map.at("x").get(), handle.get());
}

TEST(RegistrationTest, ATableRegistersWhatItCanAndAnswersEveryRefusal) {
  Module m;
  const NativeFn noop = [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic(); };
  ASSERT_TRUE(register_native_fn(m, "taken", {kIntType}, noop).has_value());
  const std::vector<NativeRow> rows = {
      {"to_text", {kIntType}, noop, {}, "toText", "The integer's decimal text."},
      {"", {kIntType}, noop},
      {"no_fn", {kIntType}, NativeFn()},
      {"labels", {kStringType}, noop, NativeFlags{.variadic = true}},
      {"index$get$", {kStringType, kIntType}, noop},
      {"taken", {kIntType}, noop},
      {"twice", {kIntType}, noop},
      {"twice", {kIntType}, noop},
      {"labels", {}, noop, NativeFlags{.variadic = true}},
  };
  EXPECT_EQ(register_natives(m, rows),
            (std::vector<NativeRefusal>{
                {"", "A native function needs a name."},
                {"no_fn", "A native function needs a function to call."},
                {"labels", "A variadic function lists no parameter types."},
                {"index$get$", "Cannot register indexer for strings."},
                {"taken", "Function 'taken' with these parameter types is already registered."},
                {"twice", "Function 'twice' with these parameter types is already registered."},
            }));
  // taken, to_text and its alias, twice, labels.
  EXPECT_EQ(m.functions.size(), 5u);
  const FnEntry* alias = m.get_fn(call_hash({}, "toText", 1) ^ param_types_hash(std::vector<TypeWord>{kIntType}));
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->meta.comments, (std::vector<std::string>{"The integer's decimal text."}));
  const FnEntry* labels = m.get_fn(variadic_call_hash({}, "labels"));
  ASSERT_NE(labels, nullptr);
  EXPECT_TRUE(labels->meta.variadic);
  EXPECT_TRUE(make_standin_module().has_value());
}

// What a native function got: its name tag and the debug text of each
// argument.
NativeFn echo_args(std::string tag) {
  return [tag](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    std::string out = tag + "(";
    for (std::size_t i = 0; i < a.size(); ++i) out += (i == 0 ? "" : ",") + debug_dynamic(content(a[i]));
    return Dynamic::from_string(ImmutableString(out + ")"));
  };
}

TEST(NativeCallTest, AVariadicFunctionTakesAnyArgumentsAndIsFoundByNameInOneSearch) {
  Engine engine = Engine::for_scripts();
  Module m;
  const std::vector<NativeRow> rows = {
      {"out", {}, echo_args("any"), NativeFlags{.variadic = true}, {}, {}, FnExposure::Global},
      {"out", {kIntType}, echo_args("int"), {}, {}, {}, FnExposure::Global},
  };
  ASSERT_TRUE(register_natives(m, rows).empty());
  auto shared = std::make_shared<const Module>(std::move(m));
  engine.global_modules.push_back(shared);
  register_static_module_path(engine.static_module_table.edit(), "g", shared);

  // Each call first looks for a script function of its name and arity,
  // then for the native one: ten labels cost the one native search that a
  // call of the typed overload costs.
  RunStats typed;
  EXPECT_EQ(run_text(engine, "out(1)", &typed), "value: \"int(1)\"");
  EXPECT_EQ(typed.module_searches, 2u);
  RunStats stats;
  EXPECT_EQ(run_text(engine, R"(out("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"))", &stats),
            R"x(value: "any(\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\")")x");
  EXPECT_EQ(stats.module_searches, typed.module_searches);
  check_table(engine, {
                          {"out()", "value: \"any()\""},
                          {"out(1)", "value: \"int(1)\""},
                          {"out(1, 2)", "value: \"any(1,2)\""},
                          {"g::out(1, [2])", "value: \"any(1,[2])\""},
                          {"g::out(1)", "value: \"int(1)\""},
                          {"let f = Fn(\"out\"); f.call(true, ())", "value: \"any(true,())\""},
                      });
}

TEST(NativeCallTest, AMissedCallTriesOnlyTheAnyValueFormsThatAreRegistered) {
  Engine engine = Engine::for_scripts();
  Module m;
  std::vector<TypeWord> ten(10, kDynamicType);
  ten[0] = kIntType;
  std::vector<TypeWord> ten_last(10, kDynamicType);
  ten_last[9] = kIntType;
  const auto tag = [](const char* text) {
    return [text](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic::from_string(text); };
  };
  const std::vector<NativeRow> rows = {
      {"out", ten, tag("int-first")},
      {"out", ten_last, tag("int-last")},
  };
  ASSERT_TRUE(register_natives(m, rows).empty());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));

  RunStats stats;
  EXPECT_EQ(run_text(engine, R"(out("a", "b", "c", "d", "e", "f", "g", "h", "i", "j"))", &stats).substr(0, 36),
            "error: ErrorFunctionNotFound: Functi");
  // The script function, the typed key, then the two registered forms: not
  // 1023 combinations of the arguments' types.
  EXPECT_EQ(stats.module_searches, 4u);
  // Where both forms take the call, the one with the typed first argument
  // wins, as it always did.
  check_table(engine, {
                          {"out(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)", "value: \"int-first\""},
                          {"out(\"a\", 2, 3, 4, 5, 6, 7, 8, 9, 10)", "value: \"int-last\""},
                      });
}

// Each script over the standard packages, without an array-size limit and
// under one of 4, against the same on the general path.
void expect_packages_same_as_general(std::span<const char* const> scripts) {
  for (const std::uint64_t max_array : {0, 4}) {
    expect_scripts_same_as_general(scripts, [max_array] {
      Engine engine = Engine::for_scripts(0, max_array, 0);
      engine.global_modules.push_back(thread_standard_module());
      return engine;
    });
  }
}

// `variable.name(args)` calls whose site holds their native function are
// made straight from the site; the same scripts under a variable resolver
// that answers nothing take the general chain. Both must agree on every
// value, error, position and operation count, also when the operation
// limit falls inside such a call, and under an array-size limit that a
// push crosses.
TEST(NativeCallTest, MethodSitesMatchTheGeneralChain) {
  const char* scripts[] = {
      "let a = []; for i in 0..5 { a.push(i * 2); } [a, a.len()]",
      // Argument and object types that change under the same site.
      "let a = []; for x in [1, \"s\", 2.5, [3], ()] { a.push(x); a.len(); } a",
      "let a = [1]; for i in 0..4 { a.push(i); if i == 1 { a = \"ab\"; } } a",
      "let a = [0]; for i in 0..3 { a.push(1 / (1 - i)); } a",
      "const X = [1]; for i in 0..2 { X.len(); X.push(i); } X",
      "let a = []; for i in 0..3 { a.push(i); a.push(a.len()); a.insert(0, a.pop()); } a",
      "let a = [1, 2]; for i in 0..3 { a.append([i]); a += [i]; a.pad(a.len() + 1, i); } a",
      "fn f(x) { x.push(1); x } let a = [0]; for i in 0..2 { f(a); } [a, f(a)]",
      "fn m() { this.push(9); } let a = []; for i in 0..2 { a.m(); a.push(i); } a",
      "let m = #{a: []}; for i in 0..3 { m.a.push(i); } m",
      // Parts of a stored value have sites of their own: through maps and
      // arrays, nested, after the part changed its type, and behind `?.`.
      "let m = #{a: [], b: [1, 2]}; for i in 0..4 { m.a.push(i); m.b.len(); } m",
      "let m = [[], [1]]; for i in 0..3 { m[0].push(i); m[1].push(m[0].len()); } m",
      "let m = #{x: #{a: []}}; for i in 0..3 { m.x.a.push(i); m.x.a.len(); } m",
      "let m = #{a: [1]}; for x in [1, \"s\", 2.5] { m.a.push(x); if type_of(x) == \"i64\" { m.a = \"ab\"; } } m",
      "let m = #{a: ()}; for i in 0..3 { m.a?.push(i); m.a = [i]; } m",
      // A captured array is a shared cell: a callback that pushes onto the
      // array being walked meets the walk's writer mark.
      "let a = [1, 2]; let f = |x| a.push(x); a.map(f)",
      "let a = [1, 2]; for i in 0..2 { a.push(i); } let b = a.map(|v| v + 1); b.push(a.len()); b",
      // Pushes of a literal or a local answered in place: onto a variable,
      // a map's entry and an array's item (by a literal or a local index,
      // from either end), past the array limit, and the shapes and values
      // they leave to the chain.
      "let a = []; let x = \"s\"; for i in 0..3 { a.push(i); a.push(7); a.push(x); } a",
      "let m = #{a: [], b: [1]}; let x = 2.5; for i in 0..3 { m.a.push(i); m.b.push(x); m.a.push(-1); } m",
      "let m = [[], [1]]; for i in 0..3 { m[-2].push(i); m[1].push(0); let k = i % 2; m[k].push(k); } m",
      "let m = [[]]; for i in 0..3 { m[i].push(i); } m",
      "let m = [[], 5]; for i in 0..3 { m[0].push(i); m[1 - i % 2].push(i); } m",
      "let m = #{a: []}; for i in 0..3 { m.a.push(i); if i == 1 { m.remove(\"a\"); } } m",
      "let m = #{a: []}; for i in 0..3 { m.a.push(m); m.a.push(m.a); } m.a.len()",
      "let a = []; let x = 1; let f = || x; for i in 0..3 { a.push(x); x += 1; } [a, f.call()]",
      "let m = #{a: []}; let f = || m; for i in 0..3 { m.a.push(i); } [m, f.call()]",
      "const M = #{a: [1]}; for i in 0..2 { M.a.len(); M.a.push(i); } M",
      "let m = #{a: []}; for i in 0..2 { m.a.push(i); m.a = [i]; } for i in 0..2 { m?.a.push(i); } m",
      "let m = [[1]]; let x = [2]; for i in 0..3 { m[0].push(x); m[0].push(i); } m",
      // Any other item is pushed in place once evaluated, onto a variable or a part.
      "let a = []; let m = #{a: [], b: [0]}; for i in 0..3 { a.push(i + 1); m.a.push(i * 2); m.b.push(m.a.len()); } [a, m]",
      // A script method of the same name answers instead of the package's.
      "fn push(x) { this.len() + x } let a = [1]; let m = #{a: [2]}; for i in 0..3 { a.push(i); m.a.push(i); } [a, m]",
  };
  expect_packages_same_as_general(scripts);
}

// Methods called on the answer of the link before (a temporary) have
// sites too, and a compiled script run again finds them from its last run.
// The differential sweep runs each compiled script at every operation
// limit and once more: the answers, errors, positions and counts of the
// site road and of the general chain must agree from run to run, also
// where the temporary's type, the arguments' types or the function that
// answers change between two calls of the same site.
TEST(NativeCallTest, MethodSitesOfTemporariesMatchTheGeneralChain) {
  std::vector<std::string> scripts = {
      // Temporaries of every kind the chain makes, each link a site.
      "let a = [3, 1, 2]; a.map(|x| x * 2).filter(|x| x > 2).len()",
      "\"abc\".to_upper().sub_string(1).len()",
      "let s = 0; for i in 0..4 { s += [i, i + 1].reverse().len(); } s",
      // The same site meets temporaries and arguments of changing types.
      "let out = []; for x in [1, \"ab\", 2.5, [1, 2], ()] { out.push(x.to_string().len()); } out",
      "let out = []; for x in [[1], \"ab\", #{a: 1}] { out.push(x.len().to_string()); } out",
      "let out = []; for k in [1, 2.0, \"x\"] { out.push([0, 1, 2].get(0).max(k)); } out",
      // An error raised inside a temporary's call, and at its argument.
      "let out = []; for i in 0..3 { out.push([1, 2].reverse().get(i).abs()); } out",
      "let a = [1, 2]; for i in 0..3 { a.reverse().insert(i, 1 / (1 - i)); } a",
      // A map answer has no site; its entry and a stored function still win.
      "let f = || #{len: || 7}; [f.call().len(), f.call().len.call()]",
      // A temporary held in a shared cell (a captured variable's value).
      "let a = [1]; let g = || a; for i in 0..3 { g.call().push(i); } [a, g.call().len()]",
      // A script method of the same name answers on temporaries as well.
      "fn len() { 99 } [[1, 2].reverse().len(), \"ab\".to_upper().len()]",
      "fn to_upper() { \"own\" } let out = []; for i in 0..2 { out.push(\"ab\".to_string().to_upper()); } out",
  };
  // Chains of every length from one to five links, generated: each link a
  // method on the answer of the one before.
  const char* links[] = {".reverse()", ".map(|x| x + 1)", ".filter(|x| x > 0)", ".drain(0, 1)"};
  for (std::size_t n = 1; n <= 5; ++n) {
    std::string chain = "[1, 2, 3, 4, 5, 6, 7, 8]";
    for (std::size_t i = 0; i < n; ++i) chain += links[i % 4];
    scripts.push_back("let out = []; for i in 0..3 { out.push(" + chain + ".len() + i); } out");
  }
  expect_scripts_same_as_general(scripts, [] {
    Engine engine = Engine::for_scripts(0, 0, 0);
    engine.global_modules.push_back(thread_standard_module());
    return engine;
  });
}

// A site kept from one run answers the next only while the modules it was
// resolved in are the run's: a module added between two runs of the same
// compiled script, with its own form of a method called on a temporary,
// answers the later run, as the general chain's search does.
TEST(NativeCallTest, AKeptMethodSiteYieldsToAModuleAddedBetweenRuns) {
  const auto own_len = [](const CallContext*, std::span<Dynamic*>) -> EvalResult { return Dynamic::from_int(42); };
  std::vector<std::string> seen[2];
  for (const bool general : {false, true}) {
    Engine engine = Engine::for_scripts();
    engine.global_modules.push_back(thread_standard_module());
    if (general) testing::use_general_path(engine);
    const EngineResult<Ast> ast = compile(engine, "[1, 2, 3].map(|x| x + 1).len()");
    ASSERT_TRUE(ast.has_value());
    seen[general].push_back(testing::outcome_text(engine, ast));
    seen[general].push_back(testing::outcome_text(engine, ast));
    Module own;
    ASSERT_TRUE(register_native_fn(own, "len", {kArrayType}, own_len, {.method = true}).has_value());
    // In front of the standard packages, so that its form is the one found.
    auto& table = engine.global_modules.edit();
    table.insert(table.begin(), std::make_shared<const Module>(std::move(own)));
    seen[general].push_back(testing::outcome_text(engine, ast));
    seen[general].push_back(testing::outcome_text(engine, ast));
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0][0], "value: 3");
  EXPECT_NE(seen[0][2], seen[0][0]) << "the added module's len was never called";
}

// A program's own `push` for arrays of integers (pushing each twice)
// stands in front of the package's: its calls are never answered as the
// package's push is.
Engine engine_with_own_push() {
  Engine engine = Engine::for_scripts(0, 4, 0);
  engine.global_modules.push_back(thread_standard_module());
  Module own;
  const auto push_twice = [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
    Array& items = a[0]->as_array_mut();
    items.push_back(*a[1]);
    items.push_back(*a[1]);
    return Dynamic();
  };
  EXPECT_TRUE(
      register_native_fn(own, "push", {kArrayType, kIntType}, push_twice, {.method = true, .pure = false}).has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(own)));
  return engine;
}

TEST(NativeCallTest, ARegisteredPushIsNotThePackagesPush) {
  Engine engine = engine_with_own_push();
  check_table(engine, {{"let a = []; for i in 1..3 { a.push(i); } a", "value: [1, 1, 2, 2]"}});
  const char* scripts[] = {
      "let a = []; let m = #{a: [0]}; for i in 0..3 { a.push(\"s\"); m.a.push(i); } [a, m]",
  };
  expect_scripts_same_as_general(scripts, engine_with_own_push);
}

// Plain calls `name(args)` whose site holds their native function are made
// straight from the site; under a variable resolver that answers nothing
// they take the general call. Both must agree on every value, error,
// position and operation count, at every operation limit, and under an
// array-size limit that a result or a changed argument crosses.
TEST(NativeCallTest, PlainCallSitesMatchTheGeneralCall) {
  const char* scripts[] = {
      "let r = []; for i in 0..4 { r.push(to_string(i)); } r",
      // Argument types that change under the same site, a shared (captured)
      // argument, and a first argument the callee changes, also its type.
      "let r = []; for x in [1, \"s\", 2.5, 3, [4], (), 'c'] { r.push(to_string(x)); } r",
      "let x = 1; let f = || x; let r = []; for i in 0..3 { r.push(to_string(x)); x += 1; } [r, f.call()]",
      "let a = [1]; for i in 0..3 { push(a, i); } a",
      "let a = [1]; for i in 0..6 { push(a, i); } a",
      "let s = \"ab\"; for i in 0..3 { pad(s, 4 + i, 'x'); } s",
      // Failures inside a site's call and results over the array limit.
      "let r = []; for s in [\"1\", \"2\", \"x\"] { r.push(parse_int(s)); } r",
      "let r = []; for s in [\"a\", \"a,b\", \"a,b,c,d,e\"] { r.push(split(s, \",\")); } r",
      // A script function of the name, defined by `eval` after the site
      // answered, and one defined in the script.
      "let r = []; for i in 0..3 { r.push(to_string(i)); if i == 0 { eval(\"fn to_string(x) { 7 }\"); } } r",
      "fn to_upper(s) { s + \"!\" } let r = []; for i in 0..2 { r.push(to_upper(\"a\")); } r",
      "let r = []; for i in 0..3 { print(to_string(i)); r.push(type_of(i)); } r",
  };
  expect_packages_same_as_general(scripts);
}

// A `for` over an `i64` range whose registered iterator is the packages'
// own steps its loop variable in place; under a variable resolver it asks
// the iterator for each item. Both must agree on every value, error,
// position and operation count, at every operation limit, and under an
// array-size limit that the loop variable's arrays cross.
TEST(NativeCallTest, RangeLoopsMatchTheRegisteredIterator) {
  const char* scripts[] = {
      "let s = []; for i in 0..4 { s.push(i); } for i in 2..=4 { s.push(i); } for i in 3..3 { s.push(i); } s",
      "let s = []; for i in 5..=5 { s.push(i); } for i in 3..=1 { s.push(i); } for i in 4..1 { s.push(i); } s",
      "let s = []; for i in 9223372036854775805..=9223372036854775807 { s.push(i); } s",
      "let s = []; for i in -9223372036854775808..-9223372036854775806 { s.push(i); } s",
      "let s = []; for i in 0..9 { if i == 2 { continue; } if i == 5 { break; } s.push(i); } s",
      "let s = 0; for i in 0..4 { for j in i..=4 { s += j; } } s",
      "let s = []; for i in 0..3 { s.push(i); i = [i, i]; s.push(i); } s",
      "let s = []; for i in 0..3 { i += 10; s.push(i); } s",
      "let r = 1..=3; let s = []; for i in r { s.push(i); } for i in r { s.push(-i); } s",
      "let s = []; for i in 0..5 { s.push(10 / (2 - i)); } s",
      "let s = []; for (i, k) in 3..6 { s.push([i, k]); } s",
      "let s = 0; for i in 0..3 {} for i in 0..=2 { s += 1; } s",
      "fn f(n) { let s = []; for i in 0..n { if i == 2 { return s; } s.push(i); } s } [f(1), f(5)]",
      "fn g(n) { let s = 0; for i in 0..n { s += g(i); } s + 1 } g(4)",
      "let a = []; for i in 0..3 { a.push(|| i); } a.map(|f| f.call())",
  };
  expect_packages_same_as_general(scripts);
}

// A thread keeps the answers of a script's top level and its typed hashes
// from run to run, for the modules they came from. The same tree run on
// two engines that show one type under different names finds each
// engine's own method, however the runs alternate.
TEST(NativeCallTest, KeptAnswersFollowTheEngineTheyCameFrom) {
  const auto engine_naming_range = [](const char* name) {
    Engine engine = Engine::for_scripts();
    auto m = std::make_shared<Module>();
    m->set_custom_type("core::ops::range::Range<i64>", name);
    engine.global_modules.push_back(m);
    return engine;
  };
  Engine span = engine_naming_range("span");
  Engine stretch = engine_naming_range("stretch");
  auto ast = compile(span, R"(fn "span".twice() { 2 } fn "stretch".twice() { 3 } let r = 1..3; r.twice() + r.twice())");
  ASSERT_TRUE(ast.has_value());
  for (int round = 0; round < 3; ++round) {
    for (auto [engine, expected] : {std::pair{&span, "4"}, std::pair{&stretch, "6"}}) {
      auto r = run_ast(*engine, *ast);
      ASSERT_TRUE(r.has_value()) << r.error()->message();
      EXPECT_EQ(debug_dynamic(*r), expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine

namespace knotwarden::engine {
namespace {

// A native `host(n)` that calls the function q of another compiled script
// with the scope {base = 100}, the tag "inner" and n as its argument.
struct HostCallFixture {
  Engine engine = Engine::for_scripts();
  std::optional<Ast> library;
  std::vector<std::string> tags_seen;
  // When set, every host call keeps its lookups here.
  std::unique_ptr<HostCallMemory> memory;

  explicit HostCallFixture(std::string_view library_text) {
    auto packages = std::make_shared<Module>();
    EXPECT_TRUE(register_standard_packages(*packages).empty());
    packages->build_index();
    engine.global_modules.push_back(std::move(packages));
    Module m;
    EXPECT_TRUE(register_native_fn(
                    m, "host", {kIntType},
                    [this](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                      const ScriptFnDef* def = library->lib->get_script_fn("q", 1);
                      VariableScope scope;
                      scope.push(ImmutableString("base"), ValueAccess::Writable, Dynamic::from_int(100));
                      std::array<Dynamic, 1> args{*a[0]};
                      Dynamic lent = Dynamic::from_string("inner");
                      EvalResult r = memory ? call_script_fn_as_host(*ctx, library->lib, *def, scope, args, lent,
                                                                     *memory)
                                            : call_script_fn_as_host(*ctx, library->lib, *def, scope, args,
                                                                     Dynamic::from_string("inner"));
                      // A lent tag comes back as it went, however the call ended.
                      if (memory) {
                        EXPECT_EQ(debug_dynamic(lent), "\"inner\"");
                      }
                      EXPECT_EQ(scope.len(), 1u);
                      return r;
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    EXPECT_TRUE(register_native_fn(
                    m, "tag", {},
                    [this](const CallContext* ctx, std::span<Dynamic*>) -> EvalResult {
                      tags_seen.push_back(debug_dynamic(ctx->run_state->user_tag));
                      return Dynamic::unit();
                    },
                    NativeFlags{.wants_context = true})
                    .has_value());
    engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
    engine.default_tag = Dynamic::from_string("outer");
    auto compiled = compile(engine, library_text);
    EXPECT_TRUE(compiled.has_value());
    if (compiled) library.emplace(std::move(*compiled));
  }
};

TEST(NativeCallTest, HostCallRunsAnotherScriptsFunctionInTheGivenScopeAndTag) {
  // Without a kept memory, then with one (each case twice: the second call
  // starts from what the first left, a recursion finds the memory in use).
  for (const bool kept : {false, true}) {
    HostCallFixture f(
        "fn q(n) { tag(); if n == 1 { exit(n + base) } if n == 2 { return secret() } "
        "if n == 3 { return host(3) } base + n }");
    ASSERT_TRUE(f.library.has_value());
    if (kept) f.memory = make_host_call_memory();
    const std::array<std::array<std::string_view, 2>, 4> cases = {{
        // The scope's variable by name, the argument, and the tag swapped in
        // for the call only.
        {"tag(); let r = host(5); tag(); r", "value: 105"},
        // exit() ends the called function, never the calling script.
        {"let r = host(1); r + 1", "value: 102"},
        // The caller's own functions are out of reach.
        {"fn secret() { 7 } host(2)", "Function not found: secret"},
        // Each host call is one call level: endless recursion stops.
        {"host(3)", "ErrorStackOverflow"},
    }};
    for (int round = 0; round < 2; ++round) {
      for (const auto& [script, expected] : cases) {
        const std::string got = testing::run_text(f.engine, script);
        EXPECT_NE(got.find(expected), std::string::npos) << script << "\n" << got << "\nkept " << kept;
      }
    }
    ASSERT_GE(f.tags_seen.size(), 3u);
    EXPECT_EQ(f.tags_seen[0], "\"outer\"");
    EXPECT_EQ(f.tags_seen[1], "\"inner\"");
    EXPECT_EQ(f.tags_seen[2], "\"outer\"");
  }
}

// A module whose native scaled(n) answers n * k.
std::shared_ptr<const Module> scaling_module(std::int64_t k, FnExposure exposure = FnExposure::ModuleOnly) {
  Module m;
  EXPECT_TRUE(register_native_fn(
                  m, "scaled", {kIntType},
                  [k](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                    return Dynamic::from_int(a[0]->as_int() * k);
                  },
                  {}, exposure)
                  .has_value());
  return std::make_shared<const Module>(std::move(m));
}

// A kept memory answers a later call only while the call reaches the
// modules its answers came from: a native function of the same name in a
// module put in place of the first is found at the next call, and again
// when the first kind comes back in a module of its own.
TEST(NativeCallTest, HostCallMemoryHoldsOnlyForTheModulesItWasFilledFrom) {
  HostCallFixture f("fn q(n) { let a = [n]; a.push(n); a.len() + scaled(n) + base }");
  ASSERT_TRUE(f.library.has_value());
  f.memory = make_host_call_memory();
  f.engine.global_modules.push_back(scaling_module(2));
  const std::array<std::pair<std::int64_t, std::string_view>, 3> rounds = {
      {{2, "value: 112"}, {3, "value: 117"}, {2, "value: 112"}}};
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    if (i > 0) f.engine.global_modules.edit().back() = scaling_module(rounds[i].first);
    for (int call = 0; call < 3; ++call) {
      const std::string got = testing::run_text(f.engine, "host(5)");
      EXPECT_NE(got.find(rounds[i].second), std::string::npos) << "round " << i << " call " << call << "\n" << got;
    }
  }
}

// The same for a static module replaced between calls: its global
// function scaled is found by the unqualified call as well.
TEST(NativeCallTest, HostCallMemoryFollowsAStaticModuleReplacedBetweenCalls) {
  HostCallFixture f("fn q(n) { let a = [n]; a.push(n); a.len() + scaled(n) + m::scaled(n) + base }");
  f.engine.static_modules.insert("m");
  register_static_module_path(f.engine.static_module_table.edit(), "m", scaling_module(2, FnExposure::Global));
  auto compiled = compile(f.engine, "fn q(n) { let a = [n]; a.push(n); a.len() + scaled(n) + m::scaled(n) + base }");
  ASSERT_TRUE(compiled.has_value());
  f.library.emplace(std::move(*compiled));
  f.memory = make_host_call_memory();
  const std::array<std::pair<std::int64_t, std::string_view>, 3> rounds = {
      {{2, "value: 122"}, {3, "value: 132"}, {2, "value: 122"}}};
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    if (i > 0) {
      register_static_module_path(f.engine.static_module_table.edit(), "m",
                                  scaling_module(rounds[i].first, FnExposure::Global));
    }
    for (int call = 0; call < 3; ++call) {
      const std::string got = testing::run_text(f.engine, "host(5)");
      EXPECT_NE(got.find(rounds[i].second), std::string::npos) << "round " << i << " call " << call << "\n" << got;
    }
  }
}

// Runs keep what their function searches found for the modules they reach,
// from run to run of the thread. Engines that take turns on one thread, a
// global module put in place of another, and a static module replaced each
// give the next run the function of its own modules: swept over every order
// of the engines' turns and changes.
TEST(NativeCallTest, RunsFindTheFunctionsOfTheirOwnModulesWhateverRanBefore) {
  struct Side {
    Engine engine = Engine::for_scripts();
    std::int64_t global_k = 0;
    std::int64_t static_k = 0;
  };
  std::array<Side, 2> sides;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    Side& side = sides[i];
    side.global_k = static_cast<std::int64_t>(i) + 2;
    side.static_k = static_cast<std::int64_t>(i) + 20;
    side.engine.global_modules.push_back(scaling_module(side.global_k));
    side.engine.static_modules.insert("m");
    register_static_module_path(side.engine.static_module_table.edit(), "m", scaling_module(side.static_k));
  }
  // One compiled script for both: its library is the same object in every
  // run, so only the engines' modules tell the runs apart.
  auto ast = compile(sides[0].engine, "scaled(1) * 1000 + m::scaled(1)");
  ASSERT_TRUE(ast.has_value());
  // Each step: which engine runs, and what changes in it first (0 nothing,
  // 1 a new global module, 2 a new static one, 3 a copy of its own tables).
  std::int64_t next_k = 100;
  for (int seed = 0; seed < 64; ++seed) {
    std::uint32_t bits = static_cast<std::uint32_t>(seed) * 2654435761u;
    for (int step = 0; step < 6; ++step) {
      Side& side = sides[bits & 1u];
      switch ((bits >> 1) & 3u) {
        case 1:
          side.global_k = ++next_k;
          side.engine.global_modules.edit().back() = scaling_module(side.global_k);
          break;
        case 2:
          side.static_k = ++next_k;
          register_static_module_path(side.engine.static_module_table.edit(), "m", scaling_module(side.static_k));
          break;
        case 3: {
          auto global_copy = side.engine.global_modules;
          side.engine.global_modules = global_copy;
          break;
        }
        default: break;
      }
      bits = bits * 1103515245u + 12345u;
      const EvalResult got = run_ast(side.engine, *ast);
      ASSERT_TRUE(got.has_value()) << "seed " << seed << " step " << step;
      EXPECT_EQ(got->as_int(), side.global_k * 1000 + side.static_k) << "seed " << seed << " step " << step;
    }
  }
}

// A table's stamp is new with every change and with every table made; a
// copy shares it (it holds the same modules), a table moved from does not.
TEST(NativeCallTest, ModuleTablesTakeANewStampWithEveryChange) {
  StampedModules<std::vector<std::shared_ptr<const Module>>> a;
  const StampedModules<std::vector<std::shared_ptr<const Module>>> other;
  EXPECT_NE(a.stamp(), other.stamp());
  const std::uint64_t first = a.stamp();
  a.push_back(scaling_module(1));
  EXPECT_NE(a.stamp(), first);
  const StampedModules<std::vector<std::shared_ptr<const Module>>> copy = a;
  EXPECT_EQ(copy.stamp(), a.stamp());
  (void)a.edit();
  EXPECT_NE(copy.stamp(), a.stamp());
  const std::uint64_t before_move = a.stamp();
  StampedModules<std::vector<std::shared_ptr<const Module>>> moved = std::move(a);
  EXPECT_EQ(moved.stamp(), before_move);
  EXPECT_NE(a.stamp(), before_move);  // NOLINT(bugprone-use-after-move): a moved-from table is reused
  EXPECT_EQ(moved.size(), 1u);
}

// The engine of the generated tests: the standard functions, under data
// limits or none.
std::function<Engine()> standard_under(std::uint64_t max_string, std::uint64_t max_array, std::uint64_t max_map) {
  return [=] {
    Engine engine = Engine::for_scripts(max_string, max_array, max_map);
    engine.global_modules.push_back(thread_standard_module());
    return engine;
  };
}

// Native methods of a local, and native functions called by name, which
// the machine calls through their plain pointer once the site holds the
// receiver's and the arguments' types, built from their dimensions: the receiver's type (a string, an
// array, a map, an integer, a float, one whose type changes part-way, so
// that the site's types no longer hold), the method (pure ones of each
// type, a method of another type's, one that changes its receiver, one
// that fails, one whose value is wider than a data limit, ones that take
// the engine's context), and where the
// call is made (a loop on the top-level list, a loop in a function). Each
// gives the general road's value, error, position and count at every
// operation limit, with no data limit and under limits the values cross.
TEST(NativeCallTest, GeneratedNativeCallsOfLocalsMatchTheGeneralRoad) {
  struct Receiver {
    const char* init;
    const char* later;  // assigned at the third pass, or null
  };
  const Receiver receivers[] = {
      {"\"abcdef\"", nullptr}, {"[1, 2, 3]", nullptr},   {"#{a: 1, b: 2, c: 3}", nullptr},
      {"-7", nullptr},         {"2.5", nullptr},         {"\"abc\"", "[1, 2]"},
      {"[1, 2]", "\"xy\""},    {"5", "-9223372036854775807 - 1"}, {"1.5", "7"},
  };
  const char* const methods[] = {
      "len()",        "is_empty()",  "bytes()",        "contains(\"b\")", "contains(2)", "index_of(\"c\")",
      "sub_string(1, 2)", "to_upper()", "keys()",      "values()",        "abs()",       "to_float()",
      "floor()",      "to_int()",    "push(4)",        "pop()",           "no_such_method()",
      "to_string()",  "to_debug()",
  };
  // The same called by name, the receiver first (by reference, as a
  // variable first goes), and a variable that is not first.
  const char* const functions[] = {
      "len(x)",         "is_empty(x)",     "contains(x, \"b\")", "index_of(x, \"c\")", "sub_string(x, 1, 2)",
      "to_upper(x)",    "keys(x)",         "abs(x)",             "to_float(x)",        "floor(x)",
      "push(x, 4)",     "no_such_fn(x)",   "contains([1, 2], x)", "max(x, 3)",           "to_string(x)",
  };
  std::vector<std::string> scripts;
  for (const Receiver& r : receivers) {
    std::vector<std::string> calls;
    for (const char* m : methods) calls.push_back(std::string("x.") + m);
    for (const char* c : functions) calls.push_back(c);
    for (const std::string& call : calls) {
      const std::string change = r.later != nullptr ? std::string("if i == 2 { x = ") + r.later + "; } " : "";
      const std::string body = "for i in 0..5 { " + change + "let v = " + call + "; s += `${v}`.len(); } s";
      scripts.push_back(std::string("let x = ") + r.init + "; let s = 0; " + body);
      scripts.push_back("fn f(x) { let s = 0; " + body + " } f(" + r.init + ")");
    }
  }
  testing::expect_scripts_same_as_general(scripts, standard_under(0, 0, 0));
  testing::expect_scripts_same_as_general(scripts, standard_under(6, 2, 3));
}

// Calls of script functions and pointers built from their dimensions: the
// call's form (by name, `.call` of a closure, `call(f, ...)` of a
// closure, of a capturing closure, of `Fn("name")` made at the call or
// kept in a variable, `Fn("name").call`, a native's pointer), the kinds
// of its two arguments (a placed local, a literal, a built-in operator's
// value, a nested one, a text, a call that runs code, a captured
// variable, a value changed by a closure an earlier argument calls, a
// division that fails at the third pass), a pointer that stops being one
// part-way, and where the call is made (a loop on the top-level list, a
// loop in a function). Each gives the general road's value, error,
// position and count at every operation limit, with no data limit and
// under limits the values cross.
TEST(NativeCallTest, GeneratedCallFormsMatchTheGeneralRoad) {
  const char* const forms[] = {
      "h(A, B)",          "f.call(A, B)",           "call(f, A, B)",  "call(g, A, B)", "g.call(A, B)",
      "call(Fn(\"h\"), A, B)", "Fn(\"h\").call(A, B)", "call(p, A, B)", "p.call(A, B)", "call(Fn(\"max\"), A, B)",
  };
  struct Args {
    const char* a;
    const char* b;
  };
  const Args args[] = {
      {"i", "1"},           {"i % 1000", "i % 100"}, {"(i + 1) * 2", "-i"},      {"\"s\"", "i"},
      {"i", "h(i, 2)"},     {"c", "i"},              {"i", "bump.call()"},       {"c", "bump.call()"},
      {"i", "10 / (2 - i)"}, {"i * 0.5", "i > 2"},
  };
  const char* const changes[] = {"", "if i == 3 { f = 4; g = 5; p = 6; } "};
  const std::string head =
      "fn h(a, b) { `${a}/${b}` } let c = 10; let bump = || { c += 1; c }; let f = |a, b| `${a}:${b}`; "
      "let g = |a, b| `${a}:${b}:${c}`; let p = Fn(\"h\"); ";
  std::vector<std::string> scripts;
  for (const char* form : forms) {
    for (const Args& a : args) {
      std::string call = form;
      call.replace(call.find('A'), 1, a.a);
      call.replace(call.find('B'), 1, a.b);
      for (const char* change : changes) {
        const std::string body = "for i in 0..5 { " + std::string(change) + "let v = " + call + "; s += `${v}`.len(); } s";
        scripts.push_back(head + "let s = 0; " + body);
        scripts.push_back(head + "fn run(f, g, p) { let c = 3; let bump = || 0; let s = 0; " + body +
                          " } run(f, g, p)");
      }
    }
  }
  testing::expect_scripts_same_as_general(scripts, standard_under(0, 0, 0));
  testing::expect_scripts_same_as_general(scripts, standard_under(12, 3, 3));
}

// `call(p, ...)` of a local pointer whose values run code of their own,
// built from their dimensions: the pointer (a closure, a capturing one, a
// pointer by name, one with a value curried, a native's) × values that
// call a function, recurse into the function that makes the call with a
// pointer of another kind (the call's site then answers the inner one
// when the outer call is made), change the pointer (a block, `eval`, a
// capturing closure, a curry of it), or fail at the third pass × where
// the call is made. Each gives the general road's value, error, position
// and count at every operation limit.
TEST(NativeCallTest, GeneratedPointerCallsAfterValuesThatRunCodeMatchTheGeneralRoad) {
  const char* const pointers[] = {
      "|a, b| `${a}:${b}`", "|a, b| `${a}:${b}:${c}`", "Fn(\"h\")", "Fn(\"h3\").curry(7)", "Fn(\"max\")",
  };
  const char* const values[] = {
      "h(i, 2), 1",
      "k(i % 3, if i % 2 == 0 { Fn(\"h\") } else { |a, b| a - b }), i",
      "i, k(2, |a, b| a * b)",
      "{ p = |a, b| a + b; i }, 1",
      "eval(\"p = Fn(\\\"h3\\\")\"), i",
      "(|| { p = Fn(\"h\"); 1 }).call(), i",
      "i, p.curry(1).call(2).len()",
      "i, 10 / (2 - i)",
      // After a value the pointer's road takes flat or by reference.
      "c, h(i, 1)",
      "c, { c += 1; h(i, c) }",
      "i, k(i % 3, if i % 2 == 0 { Fn(\"h\") } else { |a, b| a - b })",
  };
  const std::string head =
      "fn h(a, b) { `${a}/${b}` } fn h3(x, a, b) { `${x}${a}${b}` } let c = 10; "
      "fn k(n, q) { if n == 0 { 0 } else { let r = call(q, k(n - 1, |a, b| a + b), n); `${r}`.len() } } ";
  std::vector<std::string> scripts;
  for (const char* pointer : pointers) {
    for (const char* v : values) {
      const std::string body = std::string("for i in 0..5 { let v = call(p, ") + v + "); s += `${v}`.len(); } s";
      scripts.push_back(head + "let p = " + pointer + "; let s = 0; " + body);
      scripts.push_back(head + "fn run(p, c) { let s = 0; " + body + " } run(" + pointer + ", 3)");
    }
  }
  testing::expect_scripts_same_as_general(scripts, standard_under(0, 0, 0));
}

// Calls whose callee fails, built from their dimensions: the call's form
// (by name, a pointer by name made at the call or kept in a variable, by
// `.call` or `call(f, ...)`, a closure that calls on), what goes wrong (a
// division inside the callee at the third pass, a throw, a callee that
// recurses through the same form past the call levels, a pointer of
// another arity, a name no function has) and whether the caller catches
// it. Each gives the general road's value or error, its position and
// call-stack text, and its count at every operation limit.
TEST(NativeCallTest, GeneratedFailingCalleesMatchTheGeneralRoad) {
  const char* const forms[] = {
      "h(A, B)", "Fn(\"h\").call(A, B)", "call(Fn(\"h\"), A, B)", "p.call(A, B)", "call(p, A, B)", "f.call(A, B)",
  };
  struct Failure {
    const char* callee;
    const char* a;
    const char* b;
  };
  // (R: the callee's own call of itself, through the form.)
  const Failure failures[] = {
      {"a / (b - 2)", "i", "i"},
      {"if b == 3 { throw `t${a}`; } a + b", "i * 2", "i"},
      {"if a == 0 { b } else { R }", "i * 6", "1"},
      {"a + b", "i", "\"x\""},
  };
  const char* const arities[] = {"A, B", "A"};
  const char* const names[] = {"h", "nope"};
  std::vector<std::string> scripts;
  for (const char* form : forms) {
    for (const Failure& failure : failures) {
      for (const char* arity : arities) {
        for (const char* name : names) {
          // (A name no function has, and another arity, once per form.)
          if ((std::string_view(name) == "nope" || std::string_view(arity) == "A") && &failure != failures) continue;
          std::string call = form;
          const std::size_t at = call.find("A, B");
          call.replace(at, 4, arity);
          if (const std::size_t n = call.find("\"h\""); n != std::string::npos) call.replace(n + 1, 1, name);
          std::string self = form;
          self.replace(self.find("A, B"), 4, "a - 1, b");
          std::string callee = failure.callee;
          if (const std::size_t r = callee.find('R'); r != std::string::npos) callee.replace(r, 1, self);
          std::string made = call;
          made.replace(made.find('A'), 1, failure.a);
          if (const std::size_t b = made.find('B'); b != std::string::npos) made.replace(b, 1, failure.b);
          const std::string head = "fn h(a, b) { " + callee + " } let p = Fn(\"h\"); let f = |a, b| h(a, b); ";
          const std::string pass = "let v = " + made + "; s += `${v}`.len();";
          scripts.push_back(head + "let s = 0; for i in 0..5 { " + pass + " } s");
          scripts.push_back(head + "fn run(p, f) { let s = 0; for i in 0..5 { try { " + pass +
                            " } catch (e) { s += 100; } } s } run(p, f)");
        }
      }
    }
  }
  // (Few call levels: the general road's walk would reach the native
  // stack's bound before the 64 levels under the sanitizers.)
  testing::expect_scripts_same_as_general(scripts, [] {
    Engine engine = standard_under(0, 0, 0)();
    engine.max_call_levels = 16;
    return engine;
  });
}

// `Fn("name").call(...)` (which the dispatch loop enters as a Call enters
// its callee) built from its dimensions: the number of values (0 to 6),
// what the last one is (a literal, the loop's variable, a variable a
// closure captured, a built-in operator's value, a call that runs code, a
// division that fails at the third pass), the function the name answers
// (one of that arity, one whose body fails at the third pass, one that
// throws, none of that arity, the call's own function by that name) and
// where the call is made (a loop on the top-level list, in a function, in
// a closure, under a `try` that catches). Each gives the general road's
// value, error, position, call-stack text and count at every operation
// limit.
TEST(NativeCallTest, GeneratedCallsOfNamedPointersMatchTheGeneralRoad) {
  const char* const lasts[] = {"7", "i", "c", "i % 4 + c", "h(i)", "10 / (2 - i)"};
  const char* const bodies[] = {"S", "if p0 == 3 { p0 / 0 } else { S }", "if p0 == 2 { throw `t${p0}`; } S", "", "R"};
  std::vector<std::string> scripts;
  for (std::size_t n = 0; n <= 6; ++n) {
    for (const char* last : lasts) {
      if (n == 0 && last != lasts[0]) continue;
      std::string params;
      std::string sum = "1";
      std::string args;
      for (std::size_t k = 0; k < n; ++k) {
        params += (k == 0 ? "p" : ", p") + std::to_string(k);
        sum += " + p" + std::to_string(k);
        args += k == 0 ? "" : ", ";
        args += k + 1 == n ? std::string(last) : k == 0 ? std::string("i") : std::to_string(k);
      }
      for (const char* body : bodies) {
        std::string b = body;
        // (None of that arity: the function takes one parameter more. R:
        // a recursion through the same form, one pass deep.)
        const std::string own = n == 0 ? "1" : "p0";
        std::string def = "fn f(" + params + ") { ";
        if (b.empty()) {
          def = "fn f(" + params + (n == 0 ? "x" : ", x") + ") { 0 } ";
        } else {
          if (const std::size_t s = b.find('S'); s != std::string::npos) b.replace(s, 1, sum);
          if (b == "R") {
            b = n == 0 ? std::string("1") : "if p0 < 1 { " + sum + " } else { Fn(\"f\").call(p0 - 1" +
                                                 args.substr(args.find(',') == std::string::npos ? args.size()
                                                                                                 : args.find(',')) +
                                                 ") }";
          }
          if (n == 0 && b.find("p0") != std::string::npos) continue;
          def += b + " } ";
        }
        const std::string head = "fn h(x) { x * 2 } let c = 5; let bump = || { c += 1; c }; " + def;
        const std::string call = "Fn(\"f\").call(" + args + ")";
        const std::string pass = "let v = " + call + "; s += `${v}`.len();";
        scripts.push_back(head + "let s = 0; for i in 0..4 { " + pass + " } s");
        scripts.push_back(head + "fn run(c) { let s = 0; for i in 0..4 { " + pass + " } s } run(3)");
        scripts.push_back(head + "let s = 0; let g = || { for i in 0..4 { " + pass + " } s }; g.call()");
        scripts.push_back(head + "let s = 0; for i in 0..4 { try { " + pass + " } catch (e) { s += 100; } } s");
      }
    }
  }
  testing::expect_scripts_same_as_general(scripts, standard_under(0, 0, 0));
}

// Methods of receivers the program computes (an operator's value, a
// literal, a call's value, an element) and natives that take a context
// (a callback of their own), built from their dimensions as above.
TEST(NativeCallTest, GeneratedMethodsOfComputedReceiversMatchTheGeneralRoad) {
  const char* const receivers[] = {
      "(i % 10)", "(i - 2)", "(i * 1.5)", "(\"ab\" + i)", "[i, 2, 3]", "#{a: i}", "h(i)", "xs[i % 3]", "(i / (3 - i))",
  };
  const char* const methods[] = {
      "to_float()", "abs()",          "len()",         "to_upper()", "contains(2)", "sub_string(1, 1)",
      "keys()",     "no_such_method()", "map(|v| v + 1)", "filter(|v| v > 1)", "reduce(|s, v| s + v, 0)",
      "to_string()", "to_debug()",
  };
  std::vector<std::string> scripts;
  for (const char* r : receivers) {
    for (const char* m : methods) {
      const std::string body = std::string("for i in 0..5 { let v = ") + r + "." + m + "; s += `${v}`.len(); } s";
      const std::string head = "fn h(n) { n * 2 } let xs = [\"a\", [1, 2], -3]; ";
      scripts.push_back(head + "let s = 0; " + body);
      scripts.push_back(head + "fn run(xs) { let s = 0; " + body + " } run(xs)");
    }
  }
  testing::expect_scripts_same_as_general(scripts, standard_under(0, 0, 0));
  testing::expect_scripts_same_as_general(scripts, standard_under(6, 2, 3));
}

}  // namespace
}  // namespace knotwarden::engine
