// The inputs and the answer of one script call from Python, and the entry
// that runs it. A job is made on the calling Python thread (interpreter lock
// held), run without the lock on that thread itself or on its script worker
// (script_worker.hpp), and its answer handed back. Jobs and answers hold native
// data only: no Python object and no script-engine value crosses threads.
//
// The entries (run_script_job, run_dry_run_job) run the job through the
// script layer (script/execution.hpp) and turn its value into plain data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/error/error_class.hpp"
#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::python {

// The limits of one script run (script/engine.hpp); max_call_levels is
// always 32 from Python.
using ScriptLimits = script::ScriptLimits;

struct ScriptJob;

// What a finished job answers.
struct JobAnswer {
  // The script's value as plain data.
  struct Value {
    value::Value value;
    // The traversal's own results, which take the engine's form as they
    // become Python objects (ValueForm::kEngine, convert.hpp); else plain
    // data made from engine values, already in that form.
    bool traversal_results = false;
  };
  // A value the conversion to Python does not cover: a character, a decimal,
  // a blob, a function pointer, a timestamp, another custom type. The name
  // is the engine's type name ("char", "decimal", ...).
  struct Unsupported {
    std::string type_name;
  };
  std::variant<Value, error::ErrorHandOver, Unsupported> outcome;
  // A dry run's would-be change set, made Python data only when read.
  std::optional<graph::ChangeSet> changes;
};

// What a job runs on the worker. Ordinary failures are answers; a C++
// exception that escapes is an internal fault of the job (the worker
// catches it and lives on).
using JobBody = JobAnswer (*)(ScriptJob& job);

// A script's text: owned, or borrowed from the caller's Python str. A
// borrowed text stays valid for the whole job: the caller holds the str
// (which cannot change) and waits for the reply, and a long script is
// then never copied (a copy would be the run's largest allocation).
struct ScriptText {
  ScriptText() = default;
  ScriptText(std::string text) : owned(std::move(text)) {}  // NOLINT: implicit on purpose
  static ScriptText borrow(std::string_view text) {
    ScriptText t;
    t.borrowed = text;
    t.is_borrowed = true;
    return t;
  }
  std::string_view view() const { return is_borrowed ? borrowed : std::string_view(owned); }

  std::string owned;
  std::string_view borrowed;
  bool is_borrowed = false;
};

// Where a job may run (script_worker.hpp).
enum class JobRoad : std::uint8_t {
  // On the calling thread itself where it has the room, else on its worker.
  kCallerOrWorker,
  // Always on the worker (the worker's own tests).
  kWorker,
};

struct ScriptJob {
  ScriptText script;
  // Parameter name to scalar value; names are not checked here.
  value::PropertyMap params;
  // Never null: without a policy, one that allows everything.
  std::shared_ptr<const access::Authorizer> authorizer;
  // Keeps the graph alive until the job is destroyed.
  std::shared_ptr<graph::SharedGraph> graph;
  ScriptLimits limits;
  bool atomic = false;
  JobBody body = nullptr;
  // Set by the caller when it gives up on the run (an interrupt); the run
  // polls it in its loops, sleeps and traversals, and a unit that finds it
  // set rolls back. The job's bodies install it as the worker's flag.
  // run_script_call gives a job without one a clear flag of its own.
  traversal::CancelFlag cancel;
  // The caller's deadline for the whole run (the `timeout` keyword),
  // counted from the call; none without one.
  std::optional<traversal::RunDeadline> deadline;
  JobRoad road = JobRoad::kCallerOrWorker;
};

// The script entry: runs job.script against job.graph (the whole script as
// one unit when job.atomic).
JobAnswer run_script_job(ScriptJob& job);
// The dry-run entry: the whole script as one unit that always rolls back;
// the answer carries the change set.
JobAnswer run_dry_run_job(ScriptJob& job);

// An answer holding an error record.
JobAnswer error_answer(const Error& error);

}  // namespace knotwarden::python
