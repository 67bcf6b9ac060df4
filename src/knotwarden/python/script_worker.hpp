// Where the scripts that Python code runs are run: on the calling thread
// itself where it can, else on a thread of its own, the calling thread's
// script worker.
//
// A call runs on its own thread when that thread's stack has the room the
// run needs below the call (caller_stack_need) and the thread is not inside
// such a run already (Python code that a signal handler runs in the middle
// of one). A small call then costs no hand-off: on a busy machine each
// hand-off was a sleep and a wake of two threads that the scheduler had put
// on one core. Nothing else tells the two roads apart: the run's stack
// budget is counted from where it starts, so a script overflows it at the
// same depth on either; deadlines and cancel flags are the run's own; and
// the caller's poll (Ctrl-C) is asked by the run's interruption checks
// instead of by a waiting caller, at the same interval.
//
// Every other call goes to the worker ("knotwarden-script", which thread
// listings show as its first 15 bytes, "knotwarden-scri", all that Linux
// keeps; 64 MiB of stack, so that deeply nested scripts have room), started
// on the calling thread's first such call and kept in that thread's slot.
// The caller hands the job over, waits for the one reply, and converts it;
// the worker runs one job at a time, in the order sent. When the calling
// thread ends, its slot closes the job channel and the worker ends after
// the job it may be running.
//
// Only native data crosses: the job and its answer (script_job.hpp). Call
// run_script_call without the interpreter lock; nothing here touches
// Python but the poll it is given.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "knotwarden/python/script_job.hpp"

namespace knotwarden::python {

inline constexpr char kScriptWorkerName[] = "knotwarden-script";
inline constexpr std::size_t kScriptWorkerStackBytes = std::size_t{64} << 20;

struct WorkerReply {
  // A C++ exception escaped the job (an internal fault); the worker lives on.
  struct Fault {
    std::string message;
  };
  // The worker ended before it answered; the slot was emptied, so the next
  // call starts a new worker.
  struct Lost {};
  std::variant<JobAnswer, Fault, Lost> outcome;
  // The caller's poll asked to stop: the job's cancel flag was set and the
  // answer is what the stopped run gave.
  bool interrupted = false;
};

// Asked by a waiting caller at every kInterruptPollInterval, without the
// interpreter lock; true asks the run to stop.
using InterruptPoll = std::function<bool()>;
inline constexpr auto kInterruptPollInterval = std::chrono::milliseconds(50);

// Native stack a run on the calling thread must find below the call under
// `limits`: the engine's evaluation budget and the native walks a run makes
// outside it, which the value-depth limit bounds, with room to spare.
std::size_t caller_stack_need(const ScriptLimits& limits);

// Runs `job` (job.body) on the calling thread or on its worker (above),
// starting the worker when the slot is empty; when no thread can be
// started, runs it on the calling thread whatever its stack. Blocks until
// the answer is there. `poll` (when given) is asked at every
// kInterruptPollInterval: by the waiting caller while the worker runs, by
// the run's interruption checks when it runs on the caller's thread and
// `poll_on_caller` (a poll that can do nothing on this thread is not worth
// the run's time). Once it answers true the job's cancel flag is set and
// the run stops at its next check, without asking again.
WorkerReply run_script_call(ScriptJob job, const InterruptPoll& poll, bool poll_on_caller);

// Thrown by a test job to end its worker thread without an answer.
struct ScriptWorkerExitForTesting {};

}  // namespace knotwarden::python
