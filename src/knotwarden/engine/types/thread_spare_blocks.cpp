// The blocks of function pointers and shared cells: each thread keeps the
// last one of each kind it freed for the next one it makes (see FnPtr and
// SharedCell in dynamic.hpp).

#include <cstddef>
#include <new>
#include <utility>

#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

namespace {

// The thread's spare blocks, one of each kind: a block freed where the
// spare is empty stays for the next of its kind made on the thread, and any
// other goes to the heap. Constant-initialised and trivially destructible,
// so reaching it costs no guard; the blocks go back to the heap when the
// thread ends (below), and whatever is freed after that goes there at once.
struct SpareBlocks {
  void* fn_ptr = nullptr;
  void* cell = nullptr;
  bool armed = false;   // the exit hook in place
  bool exited = false;  // the exit hook ran: nothing is kept any more
};
thread_local SpareBlocks spare_blocks;

struct SpareBlocksAtExit {
  SpareBlocksAtExit() = default;
  SpareBlocksAtExit(const SpareBlocksAtExit&) = delete;
  SpareBlocksAtExit& operator=(const SpareBlocksAtExit&) = delete;
  ~SpareBlocksAtExit() {
    SpareBlocks& s = spare_blocks;
    s.exited = true;
    if (s.fn_ptr != nullptr) ::operator delete(std::exchange(s.fn_ptr, nullptr), sizeof(FnPtr));
    if (s.cell != nullptr) ::operator delete(std::exchange(s.cell, nullptr), sizeof(SharedCell));
  }
  void arm() {}
};
thread_local SpareBlocksAtExit spare_blocks_at_exit;

void* spare_or_new(void* SpareBlocks::*kind, std::size_t bytes, std::size_t kept) {
  if (bytes == kept) {
    SpareBlocks& s = spare_blocks;
    if (void* p = s.*kind; p != nullptr) {
      s.*kind = nullptr;
      return p;
    }
  }
  return ::operator new(bytes);
}

void keep_or_delete(void* SpareBlocks::*kind, void* p, std::size_t bytes, std::size_t kept) noexcept {
  if (bytes == kept) {
    SpareBlocks& s = spare_blocks;
    if (s.*kind == nullptr && !s.exited) {
      if (!s.armed) [[unlikely]] {
        s.armed = true;
        spare_blocks_at_exit.arm();  // its first use registers its destructor
      }
      s.*kind = p;
      return;
    }
  }
  ::operator delete(p, bytes);
}

}  // namespace

// Each out of line, as the heap's own are: Dynamic::destroy, which frees
// these blocks, then keeps the size at which it is inlined where values die.
[[gnu::noinline]] void* FnPtr::operator new(std::size_t bytes) {
  return spare_or_new(&SpareBlocks::fn_ptr, bytes, sizeof(FnPtr));
}
[[gnu::noinline]] void FnPtr::operator delete(void* p, std::size_t bytes) noexcept {
  keep_or_delete(&SpareBlocks::fn_ptr, p, bytes, sizeof(FnPtr));
}
[[gnu::noinline]] void* SharedCell::operator new(std::size_t bytes) {
  return spare_or_new(&SpareBlocks::cell, bytes, sizeof(SharedCell));
}
[[gnu::noinline]] void SharedCell::operator delete(void* p, std::size_t bytes) noexcept {
  keep_or_delete(&SpareBlocks::cell, p, bytes, sizeof(SharedCell));
}

}  // namespace knotwarden::engine
