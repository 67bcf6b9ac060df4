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
// Built with KW_COUNTING_ALLOCATOR_FORWARDS (the Python module), the blocks
// come from the process's own operator new and delete instead of the C heap:
// a shared library keeps its replacement local, so the runtime library it
// shares blocks with (a string grown or freed inside libstdc++) keeps seeing
// the kind of block it expects, and a sanitizer runtime finds new matched
// with delete on both sides. Only what the module's own code allocates and
// frees is counted then; a block that crosses (made inside libstdc++ and
// freed here, or the reverse) moves the counts by its size once.
//
// Thread-safe: per-thread counters are touched only by their own thread, the
// total only by atomic additions.
#include <malloc.h>

#include <cstdlib>
#include <new>

#if KW_COUNTING_ALLOCATOR_FORWARDS
#include <dlfcn.h>
#endif

#include "knotwarden/base/allocation_total.hpp"

namespace {

void note_alloc(void* p) { knotwarden::base::thread_allocation_note_counted_alloc(malloc_usable_size(p)); }

void note_free(void* p) { knotwarden::base::thread_allocation_note_counted_free(malloc_usable_size(p)); }

// Code that takes blocks from the C heap itself counts them only while this
// allocator is linked (base::counting_allocator_active).
[[maybe_unused]] const bool kMarkedActive = (knotwarden::base::internal::g_counting_allocator_active = true);

#if KW_COUNTING_ALLOCATOR_FORWARDS

using NewFn = void* (*)(std::size_t);
using AlignedNewFn = void* (*)(std::size_t, std::align_val_t);
using DeleteFn = void (*)(void*);
using AlignedDeleteFn = void (*)(void*, std::align_val_t);

constexpr char kNew[] = "_Znwm";
constexpr char kNewArray[] = "_Znam";
constexpr char kAlignedNew[] = "_ZnwmSt11align_val_t";
constexpr char kAlignedNewArray[] = "_ZnamSt11align_val_t";
constexpr char kDelete[] = "_ZdlPv";
constexpr char kDeleteArray[] = "_ZdaPv";
constexpr char kAlignedDelete[] = "_ZdlPvSt11align_val_t";
constexpr char kAlignedDeleteArray[] = "_ZdaPvSt11align_val_t";

// One form of the process's operator, looked up once by its mangled name.
// This library's own definitions are local and never exported, so the
// lookup cannot come back to them; a process without the C++ runtime's
// operators could not have loaded this library.
template <typename Fn, const char* Mangled>
Fn process_operator() noexcept {
  static const Fn f = [] {
    void* found = dlsym(RTLD_DEFAULT, Mangled);
    if (found == nullptr) std::abort();
    return reinterpret_cast<Fn>(found);
  }();
  return f;
}

void* counted(void* p) noexcept {
  note_alloc(p);
  return p;
}

template <typename Fn, const char* Mangled, typename... Align>
void release(void* p, Align... align) noexcept {
  if (p == nullptr) return;
  note_free(p);
  process_operator<Fn, Mangled>()(p, align...);
}

template <typename Alloc>
void* alloc_or_null(Alloc alloc) noexcept {
  try {
    return alloc();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// A block of 0 bytes is asked as 1, so that its usable size is never 0.
void* operator new(std::size_t n) { return counted(process_operator<NewFn, kNew>()(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) {
  return counted(process_operator<NewFn, kNewArray>()(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return alloc_or_null([n] { return ::operator new(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return alloc_or_null([n] { return ::operator new[](n); });
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(process_operator<AlignedNewFn, kAlignedNew>()(n == 0 ? 1 : n, a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted(process_operator<AlignedNewFn, kAlignedNewArray>()(n == 0 ? 1 : n, a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_or_null([n, a] { return ::operator new(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc_or_null([n, a] { return ::operator new[](n, a); });
}

void operator delete(void* p) noexcept { release<DeleteFn, kDelete>(p); }
void operator delete[](void* p) noexcept { release<DeleteFn, kDeleteArray>(p); }
void operator delete(void* p, std::size_t) noexcept { release<DeleteFn, kDelete>(p); }
void operator delete[](void* p, std::size_t) noexcept { release<DeleteFn, kDeleteArray>(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release<DeleteFn, kDelete>(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release<DeleteFn, kDeleteArray>(p); }
void operator delete(void* p, std::align_val_t a) noexcept { release<AlignedDeleteFn, kAlignedDelete>(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept {
  release<AlignedDeleteFn, kAlignedDeleteArray>(p, a);
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  release<AlignedDeleteFn, kAlignedDelete>(p, a);
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  release<AlignedDeleteFn, kAlignedDeleteArray>(p, a);
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release<AlignedDeleteFn, kAlignedDelete>(p, a);
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release<AlignedDeleteFn, kAlignedDeleteArray>(p, a);
}

#else  // the C heap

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

#endif
