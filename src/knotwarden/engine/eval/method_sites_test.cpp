// A method call on a local keeps, at its own site, the native it called
// for its values' kinds, only while the answers it was found among stand:
// an import whose function of the method's name outranks the native
// answers every call made after it (a function's body called before and
// after, a loop's passes), the native answers again where the import is
// gone, and a value of another kind is never handed the native kept for
// the first. Generated from the places an import stands in and held to
// the general road at every operation limit, with values checked where
// they are known.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal {
namespace {

// The static module's natives, reached by their descriptors' pointers:
// a string's half length (total) and an integer doubled (failing where
// it does not fit).
Dynamic half(std::span<Dynamic*> a) {
  return Dynamic::from_int(static_cast<std::int64_t>(a[0]->as_string().view().size() / 2));
}
EvalResult twice(std::span<Dynamic*> a) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a[0]->as_int(), 2, &r)) {
    return std::unexpected(eval_error_with(EvalErrorKind::ErrorArithmetic, "twice overflows"));
  }
  return Dynamic::from_int(r);
}

template <class F>
void add_direct(Module& m, std::string_view name, TypeWord kind, F* fn) {
  Callable callable;
  callable.native = std::make_shared<const NativeFn>(
      [fn](const CallContext*, std::span<Dynamic*> a) -> EvalResult { return fn(a); });
  callable.direct.fn = fn;
  callable.direct.arity = 1;
  callable.direct.kinds[0] = kind;
  callable.direct.takes_shared = false;
  FnRegistration reg;
  reg.name = std::string(name);
  reg.exposure = FnExposure::Global;
  const TypeWord params[] = {kind};
  ASSERT_TRUE(set_fn_into_module(std::move(reg), m, params, std::move(callable)).has_value());
}

// "wide": `half` and `twice` of its own (a string's length plus 100, an
// integer times 1000), exposed to every call as an unaliased import's
// functions are.
class WideModuleResolver final : public ImportResolver {
 public:
  EngineResult<std::shared_ptr<const Module>> resolve(Engine&, std::optional<std::string_view>,
                                                      std::string_view path, Position pos) override {
    if (path != "wide") {
      return std::unexpected(eval_error_with(EvalErrorKind::ErrorModuleNotFound, std::string(path), {}, pos));
    }
    Module m;
    const auto add = [&m](std::string_view name, TypeWord kind, std::int64_t (*of)(const Dynamic&)) {
      const auto fn = [of](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
        return Dynamic::from_int(of(*a[0]));
      };
      EXPECT_TRUE(register_native_fn(m, name, {kind}, fn, {}, FnExposure::Global).has_value());
    };
    add("half", kStringType,
        [](const Dynamic& v) { return static_cast<std::int64_t>(v.as_string().view().size()) + 100; });
    add("twice", kIntType, [](const Dynamic& v) { return v.as_int() * 1000; });
    m.build_index();
    return std::make_shared<const Module>(std::move(m));
  }
};

Engine sites_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.module_resolver = std::make_shared<WideModuleResolver>();
  Module s;
  add_direct(s, "half", kStringType, &half);
  add_direct(s, "twice", kIntType, &twice);
  s.build_index();
  register_static_module_path(engine.static_module_table.edit(), "s", std::make_shared<const Module>(std::move(s)));
  return engine;
}

// The calls, each on a local: the total native and the one that may fail.
constexpr const char* kCalls[] = {"out.push(t.half());", "out.push(k.twice());"};

// Where the import stands against the calls (CALL): a function's body
// called before and after a top-level import, in loops and one by one; a
// loop's passes before and after it; an import in a block around the
// calls; and no import, where the locals change kind between passes or
// the call fails.
constexpr const char* kShapes[] = {
    "fn f(t, k) { let out = []; CALL out } for i in 0..3 { out += f(t, k); } import \"wide\"; "
    "for i in 0..3 { out += f(t, k); }",
    "fn f(t, k) { let out = []; for i in 0..3 { CALL } out } out += f(t, k); out += f(t, k); "
    "{ import \"wide\"; out += f(t, k); out += f(t, k); } out += f(t, k);",
    "for i in 0..3 { CALL } import \"wide\"; for i in 0..3 { CALL }",
    "for i in 0..4 { CALL if i % 2 == 1 { import \"wide\"; CALL } CALL }",
    "for i in 0..3 { try { CALL import \"wide\"; CALL throw i; } catch (e) { CALL } CALL }",
    "for i in 0..4 { CALL if i == 1 { t = \"abcdefgh\"; k = 5; } if i == 2 { t = [1, 2, 3]; k = 2.5; } }",
    "for i in 0..4 { CALL if i == 2 { k = 9223372036854775807; } }",
};

std::vector<std::string> method_site_scripts() {
  std::vector<std::string> out;
  for (const char* shape : kShapes) {
    for (const char* call : kCalls) {
      out.push_back("let t = \"abcd\"; let k = 4; let out = []; " + testing::filled(shape, "CALL", call) + " out");
    }
  }
  return out;
}

TEST(MethodSitesTest, GeneratedImportsAroundMethodCallsMatchTheGeneralRoadAtEveryLimit) {
  testing::expect_scripts_same_as_general_at_both_levels(method_site_scripts(), sites_engine);
}

TEST(MethodSitesTest, AnImportsMethodAnswersOnlyWhileItStands) {
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine engine = sites_engine(level);
    testing::check_table(
        engine,
        {
            {"fn f(t) { t.half() } let out = []; for i in 0..3 { out.push(f(\"abcd\")); } import \"wide\"; "
             "for i in 0..2 { out.push(f(\"abcd\")); } out",
             "value: [2, 2, 2, 104, 104]"},
            {"fn f(k) { k.twice() } let out = []; for i in 0..3 { out.push(f(4)); } "
             "{ import \"wide\"; for i in 0..2 { out.push(f(4)); } } out.push(f(4)); out",
             "value: [8, 8, 8, 4000, 4000, 8]"},
        });
  }
}

// A native that wants the engine's context alone, taking its first
// argument by value (a plain function called as a method, which works on a
// copy of its receiver): the machine calls such a native itself only with
// scalar values. Called on a local array, it leaves the call to the general
// road, and the copies the run's value work counts are that road's alone,
// so the value-work bound ends the run at the same pass. `weighed` counts
// the calls made before it ends.
int weighed = 0;
EvalResult weigh(const CallContext*, std::span<Dynamic*> a) {
  ++weighed;
  const Dynamic& v = *a[0];
  return Dynamic::from_int(v.tag() == DynamicTag::Array ? static_cast<std::int64_t>(v.as_array().size()) : v.as_int());
}

TEST(MethodSitesTest, AContextNativeOnAContainerLocalCountsTheGeneralRoadsCopies) {
  // (Past the value-work bound, 2^20 values, after about a hundred passes
  // over 10^4 items, well within the operation limit. A scalar receiver's
  // call the machine makes itself.)
  const auto outcome = [&](bool fast, const char* script) {
    Engine engine = sites_engine(OptLevel::Basic);
    engine.max_operations = 1000000;
    if (!fast) use_general_path(engine);
    Module m;
    Callable callable;
    callable.native = std::make_shared<const NativeFn>(&weigh);
    callable.direct.fn = &weigh;
    callable.direct.arity = 1;
    callable.direct.kinds[0] = kDynamicType;
    callable.wants_context = true;
    callable.engine_context_only = true;
    FnRegistration reg;
    reg.name = "weigh";
    reg.exposure = FnExposure::Global;
    const TypeWord params[] = {kDynamicType};
    EXPECT_TRUE(set_fn_into_module(std::move(reg), m, params, std::move(callable)).has_value());
    m.build_index();
    engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
    weighed = 0;
    const std::string text = testing::run_text(engine, script);
    return text + " after " + std::to_string(weighed);
  };
  const char* const on_array =
      "let a = []; for i in 0..10000 { a.push(i); } let s = 0; for k in 0..300 { s += a.weigh(); } s";
  const std::string general = outcome(false, on_array);
  EXPECT_TRUE(general.starts_with("error: ErrorTooManyOperations")) << general;
  EXPECT_EQ(outcome(true, on_array), general);
  const char* const on_int = "let n = 7; let s = 0; for k in 0..3 { s += n.weigh(); } s";
  EXPECT_EQ(outcome(false, on_int), "value: 21 after 3");
  EXPECT_EQ(outcome(true, on_int), "value: 21 after 3");
}

}  // namespace
}  // namespace knotwarden::engine::internal
