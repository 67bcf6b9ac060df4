// The interpreter lock let go around a call's engine work and taken back at
// its end, handed on among the module's own callers without a sleep where
// it can be. Part of the Python layer; relies on the module's state word
// `lock_taken_back_at` (module_state.hpp).
//
// Several Python threads that call the module in turn (commits from a pool
// of threads, say) end their calls close together: a store's shared sync
// acknowledges them at once. Each takes the interpreter lock back; one gets
// it, the others sleep inside the interpreter until it is let go, and each
// is then put back on a core only after the wake (20-50 us on a virtual
// machine whose idle processors halt), one after the other: the lock stands
// free for most of that time. A caller that takes the lock back marks the
// time; one about to take it while another caller took it that recently
// looks for that caller to let it go again at its next call, and claims
// the hand-over, so that the lock passes on in about a microsecond. The
// look ends a wake's cost after the holder took the lock, whatever the
// holder does meanwhile (runs long Python code, calls something else), and
// the taker then asks the interpreter as usual.
//
// Thread-safe: the word is read and written with atomics, by callers
// without the interpreter lock.
#pragma once

#include "knotwarden/python/module_state.hpp"
#include "knotwarden/python/python_api.hpp"

namespace knotwarden::python {

// Lets the interpreter lock go (the caller holds it); the caller is no
// longer the holder the hand-over waits for.
PyThreadState* let_go_interpreter_lock(const ModuleState& state);

// Takes the interpreter lock back for `thread`, after the hand-over's look
// when another of the module's callers took it just before. In a
// fork-safe wait: the look holds no lock.
void take_interpreter_lock_back(const ModuleState& state, PyThreadState* thread);

}  // namespace knotwarden::python
