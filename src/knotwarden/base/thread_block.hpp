// thread_block<Block>(): a thread's block of state found by one thread-local
// look-up. Header only; relies on nothing but the compiler's thread_local.
//
// In a shared object (the Python module) a thread_local whose type has a
// destructor costs two calls of __tls_get_addr at each mention: one for its
// first-use guard, one for its address, and GCC does not share them across
// the guard's branch. A plain pointer set at the first use needs no guard,
// so a function that reaches its block through here pays one call.
#pragma once

namespace knotwarden::base {

// Each Block type is one block per thread, made at the thread's first call
// and destroyed at its exit, as a thread_local of that type would be. Use a
// type of the caller's own (one in an unnamed namespace) so that no other
// file shares the block. Each function should take the reference once.
template <typename Block>
[[gnu::noinline]] Block& thread_block() {
  constinit thread_local Block* at = nullptr;
  if (at != nullptr) return *at;
  thread_local Block block;
  at = &block;
  return block;
}

}  // namespace knotwarden::base
