/*
 * Maps one anonymous region per block and unmaps it on release, entering the caller's `bytes`, not
 * whole pages, in the counting allocator's totals.
 */
#include "knotwarden/base/os/mapped_blocks.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/huge_pages.hpp"

namespace knotwarden::base::os {

void* MappedBlocks::allocate(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(p, bytes);
  // Counted only after the mapping succeeded, so a refusal throws with the totals unchanged.
  if (counting_allocator_active()) {
    thread_allocation_note_alloc(bytes);
    allocation_total_add(static_cast<std::int64_t>(bytes));
  }
  return p;
}

// `bytes` must repeat the allocated size: the totals and munmap both go by it.
void MappedBlocks::deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (counting_allocator_active()) {
    thread_allocation_note_free(bytes);
    allocation_total_add(-static_cast<std::int64_t>(bytes));
  }
  (void)munmap(p, bytes);
}

}  // namespace knotwarden::base::os
