// Software prefetch for code that looks up many places at random (the
// loaders, the exports): it asks for a cache line a few lookups before it is
// read, so that the misses overlap instead of following one another.
//
// The empty asm statement is what keeps the request: GCC takes a function
// whose only effect is a prefetch for one without effects (pure), and drops
// a call to it whose result is unused, as every such call's is; GCC 12 at
// -O3 dropped the loaders' lookahead that way.
#pragma once

namespace knotwarden::base {

inline void prefetch_for_read(const void* p) {
  __builtin_prefetch(p, 0);
  asm volatile("");
}

}  // namespace knotwarden::base
