#include "knotwarden/base/os/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

#include "knotwarden/base/os/helper_threads.hpp"

namespace knotwarden::base::os {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Advice for the whole 4 KiB pages inside [data, data+bytes), none else:
// a page the range shares with its neighbours is theirs too.
void advise_whole_pages(void* data, std::size_t bytes, int advice) {
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (data == nullptr || last <= first) return;
  // Refusal leaves the pages as they were.
  (void)madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (data == nullptr || last <= first) return;
  // Refusal (no huge pages configured, an old kernel) leaves ordinary pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void populate_pages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  advise_whole_pages(data, bytes, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

void release_pages(void* data, std::size_t bytes) {
  // Part of a huge page is unmapped from this process at once; the kernel
  // splits the page and frees that part when it next needs memory.
  advise_whole_pages(data, bytes, MADV_DONTNEED);
}

void populate_pages_on_helpers(void* data, std::size_t bytes) {
  constexpr std::size_t kWorthHelpers = std::size_t{8} << 20;
  constexpr std::size_t kParts = 4;
  if (data == nullptr || bytes < kWorthHelpers) return;
  char* const at = static_cast<char*>(data);
  run_parts(kParts, [&](std::size_t p) noexcept {
    const std::size_t lo = bytes * p / kParts;
    populate_pages(at + lo, bytes * (p + 1) / kParts - lo);
  });
}

}  // namespace knotwarden::base::os
