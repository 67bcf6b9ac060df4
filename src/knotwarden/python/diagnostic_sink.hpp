// The library's diagnostic events (base/diagnostics.hpp) in Python: the
// module installs a sink that queues every event down to Debug (step traces
// stay with the captures that ask for them), and the events are handed to
// Python's `logging` at the end of the next call into the module, on the
// calling thread: logger "knotwarden.<area>" for target
// "knotwarden::<area>" (children of "knotwarden", so configuring that one
// logger covers them all), levels ERROR, WARNING, INFO and DEBUG.
//
// Why a queue: events come from threads Python does not know (a store's
// background checkpoint, a commit's sync) and from calls that let the
// interpreter lock go; taking the lock there could deadlock with a thread
// that holds it and waits for the store. Delivering where the module already
// holds the lock needs no thread of its own and never blocks an emitter.
//
// The queue holds at most kQueuedDiagnosticsBound events; what comes past
// that is counted and reported by one warning at the next delivery.
// Process-wide: one sink for every module object of this copy of the
// module; a delivery goes to the interpreter that makes the call.
#pragma once

#include <atomic>
#include <cstddef>

namespace knotwarden::python {

inline constexpr std::size_t kQueuedDiagnosticsBound = 1024;

// Installs the queueing sink (once for the process; later calls do nothing).
void install_python_diagnostic_sink();

// Hands the queued events to `logging`. With the interpreter lock held; a
// Python error already set stays as it was; a call from a logging handler
// (the module called back while delivering) leaves the queue for later.
void deliver_queued_diagnostics() noexcept;

namespace internal {
extern std::atomic<bool> g_diagnostics_queued;
}  // namespace internal

// The cheap check every entry point makes on its way out.
inline void deliver_diagnostics_if_queued() noexcept {
  if (internal::g_diagnostics_queued.load(std::memory_order_relaxed)) deliver_queued_diagnostics();
}

}  // namespace knotwarden::python
