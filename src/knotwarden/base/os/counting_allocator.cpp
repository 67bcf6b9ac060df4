// The counting allocator: the process's replacement of the global operator
// new and delete, which count every block on the allocating thread's
// counters and in the process-wide total (base/allocation_total.hpp) before
// handing it to the C heap. Memory budgets and the memory columns of
// profiles read those counts.
//
// It is built apart from the base library (target knotwarden::counting_allocator)
// so that only the binaries that ask for it replace their allocator: the
// Python module and the benchmarks. Test binaries keep the default one, so
// that budgets there fall back to the graph's estimate unless a test asks.
//
// C++ does not always tell a delete the size it freed (an unsized delete, a
// delete[] of plain values), so both sides count the block's usable size as
// the heap reports it rather than the requested size: the total then returns
// exactly to where it was once every block is freed. Blocks the heap hands
// out through other doors (malloc from C code, another library's own
// allocator) are not counted.
//
// Thread-safe: per-thread counters are touched only by their own thread, the
// total only by atomic additions.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "knotwarden/base/allocation_total.hpp"

namespace {

void note_alloc(void* p) {
  const std::size_t n = malloc_usable_size(p);
  knotwarden::base::thread_allocation_note_alloc(n);
  knotwarden::base::allocation_total_add(static_cast<std::int64_t>(n));
}

void note_free(void* p) {
  const std::size_t n = malloc_usable_size(p);
  knotwarden::base::thread_allocation_note_free(n);
  knotwarden::base::allocation_total_add(-static_cast<std::int64_t>(n));
}

void* plain_alloc(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) note_alloc(p);
  return p;
}

void* aligned_alloc_counted(std::size_t size, std::size_t align) noexcept {
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) return nullptr;
  note_alloc(p);
  return p;
}

// The standard's loop: ask the new-handler for room until it gives up.
template <typename Alloc>
void* alloc_or_throw(Alloc alloc) {
  for (;;) {
    if (void* p = alloc()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

template <typename Alloc>
void* alloc_or_null(Alloc alloc) noexcept {
  try {
    return alloc_or_throw(alloc);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  note_free(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return alloc_or_throw([n] { return plain_alloc(n); });
}
void* operator new[](std::size_t n) {
  return alloc_or_throw([n] { return plain_alloc(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return alloc_or_null([n] { return plain_alloc(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return alloc_or_null([n] { return plain_alloc(n); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return alloc_or_throw([n, a] { return aligned_alloc_counted(n, static_cast<std::size_t>(a)); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return alloc_or_throw([n, a] { return aligned_alloc_counted(n, static_cast<std::size_t>(a)); });
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_or_null([n, a] { return aligned_alloc_counted(n, static_cast<std::size_t>(a)); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_or_null([n, a] { return aligned_alloc_counted(n, static_cast<std::size_t>(a)); });
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
