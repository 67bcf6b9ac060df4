#include "knotwarden/base/os/native_thread.hpp"

#include <pthread.h>
#include <sched.h>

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

}  // namespace knotwarden::base::os
