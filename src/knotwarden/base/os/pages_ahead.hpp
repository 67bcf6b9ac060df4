// A thread that backs the pages of a table's unused room before the thread
// filling the table reaches them (populate_pages, huge_pages.hpp). Filling
// fresh memory otherwise takes a page fault per page on the filling thread,
// each a zeroing of the page by the kernel; for a table of hundreds of MiB
// those add up to a good share of a bulk load.
#pragma once

#include <cstddef>
#include <memory>

namespace knotwarden::base::os {

// Owned by the filler, on whose thread it is made and destroyed. The range
// must stay the table's (not be freed or reallocated) until the object is
// destroyed or reset: the filler drops it before growing the table. Only
// the pages' backing changes, never a byte, so the two threads share no
// data. A range too small to be worth a thread, or a thread that cannot
// start, leaves the faults to the filler. A range larger than one thread
// backs before the filler comes may be backed by up to `helpers` threads,
// each taking the next step not yet taken.
class PagesAhead {
 public:
  PagesAhead();
  PagesAhead(void* data, std::size_t bytes, std::size_t helpers = 1);
  ~PagesAhead();
  PagesAhead(PagesAhead&&) noexcept;
  PagesAhead& operator=(PagesAhead&&) noexcept;

  // Stops the thread between two steps and waits for it.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace knotwarden::base::os
