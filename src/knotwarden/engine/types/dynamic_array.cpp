// The growth and release of an array's buffer (the Array class of
// dynamic.hpp).
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

// The counting allocator counts a block by its usable size when it is made
// and when it is freed; buffers taken from the C heap directly are counted
// the same way, so that memory budgets see arrays too.
void note_heap_block(const void* p, bool made) {
  if (p == nullptr || !base::counting_allocator_active()) return;
  const std::size_t n = malloc_usable_size(const_cast<void*>(p));
  if (made) {
    base::thread_allocation_note_counted_alloc(n);
  } else {
    base::thread_allocation_note_counted_free(n);
  }
}

void Array::grow(size_type n) {
  const size_type doubled = capacity_ > max_size() / 2 ? max_size() : capacity_ * 2;
  reallocate(std::max<size_type>({n, doubled, 4}));
}

void Array::reallocate(size_type n) {
  if (n > max_size()) throw std::length_error("array too long");
  if (n == 0) {
    release(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  note_heap_block(data_, false);
  // The elements move by their bytes (see the class comment).
  void* moved = std::realloc(static_cast<void*>(data_), n * sizeof(Dynamic));
  if (moved == nullptr) {
    note_heap_block(data_, true);
    throw std::bad_alloc();
  }
  data_ = static_cast<Dynamic*>(moved);
  capacity_ = n;
  note_heap_block(data_, true);
}

void Array::release(Dynamic* p) noexcept {
  note_heap_block(p, false);
  std::free(static_cast<void*>(p));
}

}  // namespace knotwarden::engine
