#include "knotwarden/python/interpreter_lock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/word_wait.hpp"

namespace knotwarden::python {

namespace {

// About what putting a sleeping thread back on a core costs: a holder that
// has not let the lock go by then is not about to, and a sleep costs no
// more than the look would.
constexpr std::uint64_t kLookNs = 30'000;

std::uint64_t now_ns() {
  // Never 0, which the word keeps for "no holder".
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
}

std::atomic_ref<std::uint64_t> taken_back_at(const ModuleState& state) {
  return std::atomic_ref<std::uint64_t>(state.lock_taken_back_at);
}

}  // namespace

PyThreadState* let_go_interpreter_lock(const ModuleState& state) {
  PyThreadState* const thread = PyEval_SaveThread();
  // Only once the lock is free: a taker that claimed it before would find
  // it held and sleep. A caller that took it in between loses its mark,
  // and its own takers ask the interpreter as ever.
  taken_back_at(state).store(0, std::memory_order_release);
  return thread;
}

void take_interpreter_lock_back(const ModuleState& state, PyThreadState* thread) {
  const base::os::ForkSafeWait waiting;
  std::atomic_ref<std::uint64_t> word = taken_back_at(state);
  // The word answers only for the module's callers: the lock may be held by
  // any other thread, which is then asked for as ever.
  bool claimed = false;
  for (unsigned looks = 0;; ++looks) {
    std::uint64_t at = word.load(std::memory_order_acquire);
    if (at == 0) {
      // Let go: the first taker to claim it takes the lock; the others
      // look on for the claimer's own turn.
      if (word.compare_exchange_weak(at, now_ns(), std::memory_order_acq_rel)) {
        claimed = true;
        break;
      }
      continue;
    }
    if (looks % 16 == 0 && now_ns() > at + kLookNs) break;
    base::os::cpu_pause();
  }
  PyEval_RestoreThread(thread);
  if (!claimed) word.store(now_ns(), std::memory_order_release);
}

}  // namespace knotwarden::python
