#include "knotwarden/base/os/growing_table.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/huge_pages.hpp"

namespace knotwarden::base::os::table_blocks {

namespace {

std::atomic<std::size_t> g_mapped{0};

void count_change(std::size_t freed, std::size_t taken) {
  g_mapped.fetch_add(taken - freed, std::memory_order_relaxed);
  if (!counting_allocator_active()) return;
  if (freed != 0) thread_allocation_note_free(freed);
  if (taken != 0) thread_allocation_note_alloc(taken);
  allocation_total_add(static_cast<std::int64_t>(taken) - static_cast<std::int64_t>(freed));
}

}  // namespace

void* map(std::size_t bytes) {
  // Mapped a huge page over and trimmed to the alignment: the kernel places
  // a mapping at any page.
  const std::size_t over = bytes + kLargeBlockBytes;
  void* p = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kLargeBlockBytes - 1) & ~(std::uintptr_t{kLargeBlockBytes} - 1);
  if (aligned > begin) (void)munmap(p, aligned - begin);
  const std::uintptr_t end = begin + over;
  if (end > aligned + bytes) (void)munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
#ifdef MADV_HUGEPAGE
  // Refusal (no huge pages configured, an old kernel) leaves ordinary pages.
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
  count_change(0, bytes);
  return reinterpret_cast<void*>(aligned);
}

void* remap(void* p, std::size_t bytes, std::size_t new_bytes) {
  // The mapping keeps its advice wherever it lands, and its new stretch
  // takes it too. A block that gave back its room is two mappings (or
  // three), which a remap must not span: the advice of the whole block
  // joins them again first.
#ifdef MADV_HUGEPAGE
  (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
  void* q = mremap(p, bytes, new_bytes, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  count_change(bytes, new_bytes);
  return q;
}

void release_room(void* p, std::size_t used, std::size_t bytes) noexcept {
  if (p == nullptr || used >= bytes) return;
  release_pages(static_cast<char*>(p) + used, bytes - used);
#ifdef MADV_NOHUGEPAGE
  // Stretches wholly past the used bytes hold no page now, and the system
  // collapses none of those: a later filling still gets huge pages there.
  const std::size_t stretch = used & ~(kLargeBlockBytes - 1);
  if (used != stretch) (void)madvise(static_cast<char*>(p) + stretch, kLargeBlockBytes, MADV_NOHUGEPAGE);
#endif
}

std::size_t mapped_bytes() noexcept { return g_mapped.load(std::memory_order_relaxed); }

void unmap(void* p, std::size_t bytes) noexcept {
  count_change(bytes, 0);
  (void)munmap(p, bytes);
}

}  // namespace knotwarden::base::os::table_blocks
