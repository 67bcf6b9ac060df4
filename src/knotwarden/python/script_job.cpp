#include "knotwarden/python/script_job.hpp"

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::python {

JobAnswer error_answer(const Error& error) {
  return JobAnswer{error::hand_over_traverser_error(*error), std::nullopt};
}

// The script layer is not built yet: every script answers the system's
// not-implemented error, through the same worker road a script will take.
JobAnswer run_script_job(ScriptJob&) {
  return error_answer(error::make_error(error::TraverserError::NotImplemented{
      "running scripts (Graph.execute and Graph.query wait for the script layer)"}));
}

JobAnswer run_dry_run_job(ScriptJob&) {
  return error_answer(error::make_error(error::TraverserError::NotImplemented{
      "dry runs of scripts (Graph.dry_run waits for the script layer)"}));
}

}  // namespace knotwarden::python
