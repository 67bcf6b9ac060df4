// Fuzz target of a vesk run: any bytes are compiled and, when they parse,
// run under the system's limits. A value or an error comes out, never a
// crash, a hang or a sanitizer finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/file_module_resolver.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/standin_module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace {

using namespace knotwarden::engine;

// Two script modules held in memory, so imports, module environments and
// their closures are reachable from short inputs: "a" has functions,
// closures and a constant; "b" imports "a".
class FixedModules final : public ImportResolver {
 public:
  EngineResult<std::shared_ptr<const Module>> resolve(Engine& engine, std::optional<std::string_view>,
                                                                  std::string_view path, Position pos) override {
    RunState state;
    VariableScope scope;
    return resolve_raw(engine, state, scope, path, pos);
  }
  EngineResult<std::shared_ptr<const Module>> resolve_raw(Engine& engine, RunState& state,
                                                                      VariableScope&, std::string_view path,
                                                                      Position pos) override {
    const char* text = path == "a"   ? "const K = 3; fn f(x) { x + K } fn g() { |y| f(y) + global::K } "
                                       "let v = [|| f(1)]; export v;"
                       : path == "b" ? "import \"a\" as a; fn h() { a::f(1) } let w = a::g(); export w as x;"
                                     : nullptr;
    if (text == nullptr || state.call_depth >= engine.max_call_levels) {
      return std::unexpected(eval_error_with(EvalErrorKind::ErrorModuleNotFound, std::string(path), {}, pos));
    }
    auto ast = compile(engine, text);
    if (!ast) return std::unexpected(std::move(ast.error()));
    RunState module_state;
    module_state.stack_base = state.stack_base;
    module_state.call_depth = state.call_depth;
    VariableScope scope;
    auto m = module_from_ast(engine, module_state, scope, *ast);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::make_shared<const Module>(std::move(*m));
  }
};

}  // namespace

namespace knotwarden::engine {

// The engine every input runs in; the evaluator's tests replay the corpus
// in it too.
Engine engine_for_run_fuzz() {
  // The limits the system runs scripts with, so that whatever the fuzzer
  // finds slow is slow for users too: run-fuzz gives each input a time-out
  // and a memory bound, and an input that holds one operation for ever (a
  // walk that never ends) is reported as a time-out.
  Engine engine = Engine::for_scripts();
  engine.max_operations = 10000000;
  engine.max_call_levels = 32;
  engine.global_modules.push_back(thread_standard_module());
  engine.global_modules.push_back(make_standin_module().value());
  engine.module_resolver = std::make_shared<FixedModules>();
  // apply(f, x): a native function calling back into the script.
  Module natives;
  (void)register_native_fn(
      natives, "apply", {kFnPtrType, kDynamicType},
      [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
        const Dynamic* f = a[0];
        while (f->tag() == DynamicTag::Shared) f = &f->as_shared().value;
        std::vector<Dynamic> args;
        args.push_back(*a[1]);
        return call_fn_ptr(*ctx, f->as_fn_ptr(), nullptr, std::move(args));
      },
      NativeFlags{.wants_context = true});
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(natives)));
  return engine;
}

}  // namespace knotwarden::engine

extern "C" int kw_engine_run_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Engine engine = knotwarden::engine::engine_for_run_fuzz();
  auto result = eval_script(engine, text);
  std::string shown = result ? debug_dynamic(*result) : result.error()->message();
  (void)shown;
  return 0;
}

// The unit tests link this file beside the compile target, which owns the
// fuzzer entry there.
#ifndef KW_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kw_engine_run_fuzz_one(data, size);
}
#endif
