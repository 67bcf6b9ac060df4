#include "knotwarden/base/os/mapped_slabs.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"

namespace knotwarden::base::os {

namespace {

// A slab's head, at the start of its mapping. `holds` counts the blocks
// carved from it and not yet freed, plus one while a thread carves from
// it: whoever takes it to zero unmaps the slab.
struct alignas(16) Slab {
  std::atomic<std::size_t> holds{1};
};

// Each block is preceded by its slab's address, in a 16-byte head that
// keeps the block as aligned as operator new's.
constexpr std::size_t kBlockHead = 16;
constexpr std::size_t kFirstBlock = (sizeof(Slab) + 15) & ~std::size_t{15};

std::atomic<std::size_t> slabs_now{0};

void release(Slab* s) noexcept {
  if (s->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  s->~Slab();
  (void)munmap(s, MappedSlabs::kSlabBytes);
  slabs_now.fetch_sub(1, std::memory_order_relaxed);
}

// The slab this thread carves from; let go when the thread ends.
struct Carver {
  Slab* slab = nullptr;
  std::size_t used = 0;
  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver() { let_go(); }
  void let_go() noexcept {
    if (slab != nullptr) release(slab);
    slab = nullptr;
  }
};

thread_local Carver carver;

}  // namespace

void* MappedSlabs::allocate(std::size_t bytes) {
  if (bytes > kLargestCarved) return MappedBlocks::allocate(bytes);
  const std::size_t need = kBlockHead + ((bytes + 15) & ~std::size_t{15});
  Carver& c = carver;
  if (c.slab == nullptr || c.used + need > kSlabBytes) {
    void* p = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    slabs_now.fetch_add(1, std::memory_order_relaxed);
    c.let_go();
    c.slab = new (p) Slab;
    c.used = kFirstBlock;
  }
  char* at = reinterpret_cast<char*>(c.slab) + c.used;
  c.used += need;
  c.slab->holds.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(at, &c.slab, sizeof c.slab);
  if (counting_allocator_active()) {
    thread_allocation_note_alloc(bytes);
    allocation_total_add(static_cast<std::int64_t>(bytes));
  }
  return at + kBlockHead;
}

void MappedSlabs::deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > kLargestCarved) {
    MappedBlocks::deallocate(p, bytes);
    return;
  }
  if (counting_allocator_active()) {
    thread_allocation_note_free(bytes);
    allocation_total_add(-static_cast<std::int64_t>(bytes));
  }
  Slab* slab = nullptr;
  std::memcpy(&slab, static_cast<char*>(p) - kBlockHead, sizeof slab);
  release(slab);
}

std::size_t MappedSlabs::slabs_mapped() noexcept { return slabs_now.load(std::memory_order_relaxed); }

}  // namespace knotwarden::base::os
