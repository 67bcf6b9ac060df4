// The records behind errors raised into the engine.
//
// A program error crosses the engine as a runtime error whose value is its
// rendered text; the text alone must never decide how the error is handed
// on (a script can throw any text, "Error: Permission denied ..." included).
// So the raise remembers the record under the identity of the very string it
// raised: when a run ends with that same string (not a copy a script made
// with the same bytes), the caller hands on the record itself, with its
// kinds. Records are kept per thread for the run that is active
// (RaisedErrorScope) and dropped when it ends.
#pragma once

#include <optional>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/error/result.hpp"

namespace knotwarden::script {

// The raised runtime error of `record` (its text rendered with its help),
// remembered for the active run of this thread.
engine::EvalError raise_recorded_error(Error record);
// Remembers `record` for an error already raised with its rendered text.
void remember_raised_record(const engine::EvalAltResult& raised, Error record);
// The record of the run's final error, when the run raised it: the error
// itself, or the innermost error of its function-call and module wrappers.
std::optional<Error> raised_record_of(const engine::EvalAltResult& error);

// Keeps the records of one run on this thread; nested scopes share the
// outermost one's records.
class RaisedErrorScope {
 public:
  RaisedErrorScope();
  RaisedErrorScope(const RaisedErrorScope&) = delete;
  RaisedErrorScope& operator=(const RaisedErrorScope&) = delete;
  ~RaisedErrorScope();

 private:
  bool outermost_;
};

}  // namespace knotwarden::script
