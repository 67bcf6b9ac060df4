// The evaluator's Run: a script function's body run as its program for
// the calls the tree makes (a native function calling back, a call the
// machine's own sites did not take), so that a function's statements run
// on one road whichever way it was called.

#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

[[gnu::noinline]] EvalResult Run::run_function_body(const ScriptFnDef& def, const CapturedEnviron* env,
                                                    VariableScope& frame, Dynamic* this_ptr, Position pos,
                                                    const internal::Program& program) {
  if (program_frames_.size() >= kMaxProgramFrames) [[unlikely]] return fail(K::ErrorStackOverflow, pos);
  ProgramFrame& f = program_frames_.push(&program);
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

}  // namespace knotwarden::engine::internal
