// The evaluator's Run: the bodies that run as programs though the tree
// called them: a script function's for the calls the tree makes (a native
// function calling back, a call the machine's own sites did not take), so
// that a function's statements run on one road whichever way it was
// called, and a module's statements, as its own script's top level.

#include <memory>
#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"

namespace knotwarden::engine::internal {

[[gnu::noinline]] EvalResult Run::run_function_body(const ScriptFnDef& def, const CapturedEnviron* env,
                                                    VariableScope& frame, Dynamic* this_ptr, Position pos,
                                                    const internal::Program& program) {
  if (program_frames_.size() >= kMaxProgramFrames) [[unlikely]] return fail(K::ErrorStackOverflow, pos);
  ProgramFrame& f = program_frames_.push(&program, sites_for(program));
  f.scope = &frame;
  f.def = &def;
  // (Read only by the failure's conversion, which names the source the
  // function was made in.)
  f.environ = env;
  f.saved_this = std::exchange(this_, this_ptr);
  f.saved_force = std::exchange(state_.force_search, false);
  f.call_pos = pos;
  return run_frames();
}

EvalResult Run::module_body(VariableScope& scope, const Ast& ast) {
  std::shared_ptr<const internal::ScriptPrograms> programs =
      register_program_ ? internal::ScriptPrograms::of(ast, engine_) : nullptr;
  if (programs == nullptr) return block(scope, ast.body, false);
  // Nothing of the importing script's programs is this run's to keep: the
  // nodes it meets now are the module's, and so are the sites.
  programs_.clear();
  fn_programs_.clear();
  recent_programs_ = {};
  take_sites_of(*programs);
  script_programs_ = programs;
  // (Callbacks nested in the module's run take its programs too.)
  state_.programs = programs;
  const internal::Program* top = programs->top_level();
  return top != nullptr ? top_level_run(scope, *top) : block(scope, ast.body, false);
}

}  // namespace knotwarden::engine::internal
