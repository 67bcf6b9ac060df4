/*
 * Stores a text inline or in an exactly sized heap block, frees that block, and hashes text
 * through FNV-1a.
 */
#include "knotwarden/value/short_string.hpp"

#include <memory>

#include "knotwarden/base/fnv1a.hpp"

namespace knotwarden::value {

void ShortString::assign_fresh(std::string_view text) {
  const std::size_t n = text.size();
  const bool fits_inline =
      n < kInlineCapacity ||
      (n == kInlineCapacity && static_cast<unsigned char>(text.back()) < kInlineSizeBase);
  if (fits_inline) {
    if (n != 0) std::memcpy(raw_, text.data(), n);
    // At exactly 24 bytes the last byte is text, so writing a size would overwrite it.
    if (n < kInlineCapacity) set_inline_size(n);
    return;
  }
  char* p = std::allocator<char>().allocate(n);
  std::memcpy(p, text.data(), n);
  std::memcpy(raw_, &p, sizeof p);
  set_heap_word(1, n);
  set_heap_word(2, static_cast<std::uint64_t>(n) | (std::uint64_t{kHeapTag} << 56));
}

void ShortString::release() noexcept {
  if (is_heap()) {
    std::allocator<char>().deallocate(heap_ptr(), heap_capacity());
    // Dropping the heap tag keeps a later release or the destructor from freeing the block twice.
    set_inline_size(0);
  }
}

std::size_t ShortStringHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(base::fnv1a_str(s));
}

}  // namespace knotwarden::value
