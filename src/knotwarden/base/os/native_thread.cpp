#include "knotwarden/base/os/native_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "knotwarden/base/os/fork_generation.hpp"

namespace knotwarden::base::os {

namespace {

struct ThreadStart {
  std::string name;
  std::move_only_function<void()> body;
};

extern "C" void* native_thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Naming from the thread itself never races with its end.
  pthread_setname_np(pthread_self(), start->name.c_str());
  fork_thread_started();
  start->body();
  return nullptr;
}

}  // namespace

ProcessSignalsBlocked::ProcessSignalsBlocked() noexcept {
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
  blocked_ = pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
}

ProcessSignalsBlocked::~ProcessSignalsBlocked() {
  if (blocked_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool spawn_detached_thread(std::string_view name, std::size_t stack_bytes,
                           std::move_only_function<void()> body) {
  auto start = std::unique_ptr<ThreadStart>(new (std::nothrow) ThreadStart{
      std::string(name.substr(0, kMaxThreadNameBytes)), std::move(body)});
  if (!start) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  pthread_t thread;
  if (ok) {
    fork_thread_starting();
    const ProcessSignalsBlocked inherited;  // the new thread's mask is its maker's
    ok = pthread_create(&thread, &attr, native_thread_main, start.get()) == 0;
    if (!ok) fork_thread_started();
  }
  pthread_attr_destroy(&attr);
  if (ok) start.release();  // the thread owns it now
  return ok;
}

std::string current_thread_name() {
  char buf[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

int current_cpu() noexcept { return sched_getcpu(); }

namespace {

// The lowest usable stack address of the calling thread; 0 when unknown.
std::uintptr_t ask_stack_floor() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  std::uintptr_t floor = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
    // The main thread reports no guard of its own; the kernel keeps a gap
    // below a growing stack, which the page added here stands for.
    if (pthread_attr_getguardsize(&attr, &guard) != 0 || guard == 0) guard = 4096;
    floor = reinterpret_cast<std::uintptr_t>(low) + guard;
  }
  pthread_attr_destroy(&attr);
  return floor;
}

// 0: not asked yet; 1: asked, unknown; otherwise the floor.
thread_local std::uintptr_t t_stack_floor = 0;

}  // namespace

std::optional<std::size_t> stack_room_here() noexcept {
  if (t_stack_floor == 0) {
    const std::uintptr_t floor = ask_stack_floor();
    t_stack_floor = floor == 0 ? 1 : floor;
  }
  if (t_stack_floor == 1) return std::nullopt;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > t_stack_floor ? here - t_stack_floor : 0;
}

}  // namespace knotwarden::base::os
