// The compile entry (compile.hpp).
#include <memory>
#include <span>
#include <utility>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/optimizer/optimizer.hpp"
#include "knotwarden/engine/parser/compile_watch.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {

namespace {

EngineResult<Ast> compile_watched(Engine& engine, std::string_view text, const CallerConstants* constants,
                                  CompileWatch& watch) {
  // Editors on some systems begin UTF-8 files with a byte-order mark; it is
  // no part of the script.
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  forget_gone_scripts_on_thread();
  const OptLevel level = engine.optimization_level;
  const FnBodyPass optimize_body = function_optimizer(engine, level);
  auto ast = parse_script(engine, text, constants, level == OptLevel::Off ? nullptr : &optimize_body);
  if (std::optional<EvalError> stop = watch.take_stop()) return std::unexpected(std::move(*stop));
  if (!ast) return std::unexpected(box_parse_error(std::move(ast.error())));
  if (level != OptLevel::Off) {
    const std::shared_ptr<const Module> functions = ast->lib;
    ast->body = optimize_script(engine, std::move(ast->body), std::span(&functions, 1), level);
    if (std::optional<EvalError> stop = watch.take_stop()) return std::unexpected(std::move(*stop));
  }
  (void)internal::ScriptPrograms::of(*ast, engine);
  if (std::optional<EvalError> stop = watch.take_stop()) return std::unexpected(std::move(*stop));
  return std::move(*ast);
}

}  // namespace

EngineResult<Ast> compile(Engine& engine, std::string_view text, const CallerConstants* constants) {
  // The run's time-out, interrupt and memory bound reach the compile: a
  // stop answers in place of whatever the parse made of the cut text.
  CompileWatch watch(engine);
  return compile_watched(engine, text, constants, watch);
}

EngineResult<Ast> compile_in_run(Engine& engine, std::string_view text, std::int64_t memory_base) {
  CompileWatch watch(engine, memory_base);
  return compile_watched(engine, text, nullptr, watch);
}

}  // namespace knotwarden::engine
