// The script worker of a calling thread: every script that Python code runs
// goes to a thread of its own ("knotwarden-script", which thread listings
// show as its first 15 bytes, "knotwarden-scri", all that Linux keeps; 64 MiB of stack, so that deeply nested scripts have room), started
// on the calling thread's first script call and kept in that thread's slot. The caller hands the job over,
// waits for the one reply, and converts it; the worker runs one job at a
// time, in the order sent. When the calling thread ends, its slot closes the
// job channel and the worker ends after the job it may be running.
//
// Only native data crosses: the job and its answer (script_job.hpp). Call
// run_on_script_worker without the interpreter lock; nothing here touches
// Python.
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

// Runs `job` (job.body) on the calling thread's worker, starting one when
// the slot is empty; when no thread can be started, runs it on the calling
// thread itself. Blocks until the answer is there. While it waits it asks
// `poll` (when given) at every interval; once that answers true it sets the
// job's cancel flag and waits, without asking again, for the run to stop.
WorkerReply run_on_script_worker(ScriptJob job, const InterruptPoll& poll = {});

// Thrown by a test job to end its worker thread without an answer.
struct ScriptWorkerExitForTesting {};

}  // namespace knotwarden::python
