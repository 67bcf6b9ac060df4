// The calls that array functions make back into scripts: element callbacks
// that take the element as `this` or as an argument with optional extras.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;

// The callback per item, the item after the fixed arguments, its index as
// the extra argument; the results in order.
EvalResult each_element_with_index(const CallContext& ctx, std::string_view caller, const FnPtr& f, Array items,
                                   std::span<const Dynamic> fixed) {
  Array out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Dynamic index = Dynamic::from_int(static_cast<std::int64_t>(i));
    auto r = call_fn_ptr_with_extras(ctx, f, caller, items[i], fixed, std::span<const Dynamic>(&index, 1));
    if (!r) return r;
    out.push_back(std::move(*r));
  }
  return Dynamic::from_array(std::move(out));
}

// Stand-ins of the array package's callback users:
//   each_with_index(f, array): f per element, with the index as extra;
//   map_with(f, fixed, array): f per element after one fixed argument,
//     the index as extra;
//   neg(i64).
Engine engine_with_array_callbacks() {
  Engine engine = Engine::for_scripts();
  Module m;
  const NativeFlags with_context{.wants_context = true};
  EXPECT_TRUE(register_native_fn(
                  m, "each_with_index", {kFnPtrType, kArrayType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    return each_element_with_index(*ctx, "each_with_index", testing::content(a[0]).as_fn_ptr(),
                                                   testing::content(a[1]).as_array(), {});
                  },
                  with_context)
                  .has_value());
  EXPECT_TRUE(register_native_fn(
                  m, "map_with", {kFnPtrType, kDynamicType, kArrayType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    const Dynamic fixed = testing::content(a[1]);
                    return each_element_with_index(*ctx, "map_with", testing::content(a[0]).as_fn_ptr(),
                                                   testing::content(a[2]).as_array(), std::span<const Dynamic>(&fixed, 1));
                  },
                  with_context)
                  .has_value());
  EXPECT_TRUE(register_native_fn(m, "neg", {kIntType},
                                 [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                                   return Dynamic::from_int(-testing::content(a[0]).as_int());
                                 })
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  return engine;
}

TEST(CallbackAdaptersTest, ElementCallbacksTakeTheElementAsThisOrAsArgument) {
  Engine engine = engine_with_array_callbacks();
  check_table(engine, {
                          {"each_with_index(|| this * 10, [1, 2])", "value: [10, 20]"},
                          {"each_with_index(|x| x + 1, [1, 2])", "value: [2, 3]"},
                          {"each_with_index(|x, i| x * i, [5, 6])", "value: [0, 6]"},
                          // Curried values come first and count towards the arity.
                          {"each_with_index(curry(|k, x, i| k + x + i, 100), [1, 2])", "value: [101, 103]"},
                          {"map_with(|f| f + this, 100, [1, 2])", "value: [101, 102]"},
                          {"map_with(|f, x| f * x, 3, [1, 2])", "value: [3, 6]"},
                          {"map_with(|f, x, i| f + x + i, 100, [1, 2])", "value: [101, 103]"},
                          // Pointers by name: `this` first, then the element as argument.
                          {"each_with_index(Fn(\"neg\"), [1, -2])", "value: [-1, 2]"},
                          {"fn triple() { this * 3 } each_with_index(Fn(\"triple\"), [1, 2])", "value: [3, 6]"},
                          {"fn plus(x, i) { x + i } each_with_index(Fn(\"plus\"), [5, 5])", "value: [5, 6]"},
                      });
  // Every form missed: the last form's error, as an error in the calling
  // native function.
  EXPECT_EQ(run_text(engine, "each_with_index(Fn(\"nope\"), [1])"),
            "error: ErrorInFunctionCall: Function not found: nope (i64, i64) (line 1, position 1)\nin call to "
            "function 'each_with_index' (line 1, position 1)");
  // An error of the callback is wrapped the same way.
  EXPECT_EQ(run_text(engine, "each_with_index(|x| x / 0, [1])"),
            "error: ErrorInFunctionCall: Division by zero: 1 / 0 (line 1, position 23)\nin closure call (line 1, "
            "position 1)\nin call to function 'each_with_index' (line 1, position 1)");
}

}  // namespace
}  // namespace knotwarden::engine
