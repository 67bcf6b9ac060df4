// Asks the system to back a large table with huge pages where it offers them
// on request (Linux transparent huge pages in "madvise" mode). A graph's big
// tables (slots, adjacency blocks, hash tables) are read at random places:
// with 4 KiB pages nearly every such read also misses the translation cache,
// and filling a table takes one page fault per 4 KiB. Only advice: memory,
// contents and freeing are unchanged, and where the system has no huge pages
// (or another system) nothing happens. Thread-safe.
#pragma once

#include <cstddef>

namespace knotwarden::base::os {

// Advises huge pages for the whole 2 MiB stretches inside [data, data+bytes);
// call it before the memory is first written. Smaller ranges are left alone.
void advise_huge_pages(void* data, std::size_t bytes);

// Has the system back the whole pages inside [data, data+bytes) now, as the
// first write to each would, without reading or changing a byte: a thread
// can take the page faults of a table another thread is about to fill.
// Only advice: where the system cannot (an old kernel, no memory to spare
// now) the pages are backed at their first write as ever.
void populate_pages(void* data, std::size_t bytes);

// Gives the system back the whole pages inside [data, data+bytes): they
// read as zeros at their next touch, which backs them again. For room that
// holds no record (no byte of it is read before it is written): the range
// stays the caller's, only its backing goes. Where the system cannot, the
// pages stay as they were.
void release_pages(void* data, std::size_t bytes);

// populate_pages of a range of 8 MiB and more, cut in parts shared out to
// the process's helper threads (helper_threads.hpp; parts no helper takes
// are backed here); smaller ranges are left to their first writes. For a
// table the calling thread is about to fill: its page faults are then
// taken on several threads at once instead of one by one on this one.
void populate_pages_on_helpers(void* data, std::size_t bytes);

}  // namespace knotwarden::base::os
