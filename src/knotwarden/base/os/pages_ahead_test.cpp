#include "knotwarden/base/os/pages_ahead.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace knotwarden::base::os {
namespace {

constexpr std::size_t kPagesAheadMiB = std::size_t{1} << 20;

// Backing pages ahead changes no byte: neither those the filler wrote
// before nor those it writes while the threads run, whether they are
// stopped part-way, moved to another owner or left to finish, one thread
// backing the range or several; a range too small for a thread, an empty
// one and none at all do nothing.
TEST(PagesAhead, BackingPagesChangesNoByte) {
  for (const std::size_t helpers : {1u, 4u}) {
    SCOPED_TRACE(helpers);
    const std::size_t bytes = 40 * kPagesAheadMiB + 123;
    auto table = std::make_unique<unsigned char[]>(bytes);
    std::memset(table.get(), 0x5A, 3 * kPagesAheadMiB);
    for (const int ending : {0, 1, 2}) {
      SCOPED_TRACE(ending);
      PagesAhead ahead(table.get() + 1, bytes - 1, helpers);
      for (std::size_t at = 3 * kPagesAheadMiB; at < bytes; at += 4093) table[at] = static_cast<unsigned char>(at + ending);
      if (ending == 0) ahead.reset();
      if (ending == 1) {
        PagesAhead moved = std::move(ahead);
        ahead = PagesAhead(table.get(), 4096);
      }
    }
    for (std::size_t at = 0; at < 3 * kPagesAheadMiB; at += 997) ASSERT_EQ(table[at], 0x5A) << at;
    for (std::size_t at = 3 * kPagesAheadMiB; at < bytes; at += 4093) {
      ASSERT_EQ(table[at], static_cast<unsigned char>(at + 2)) << at;
    }
    for (std::size_t at = 3 * kPagesAheadMiB + 1; at < bytes; at += 4093) ASSERT_EQ(table[at], 0) << at;
  }
  unsigned char byte = 0;
  PagesAhead none(nullptr, 40 * kPagesAheadMiB);
  PagesAhead empty(&byte, 0);
  none.reset();
  none.reset();
}

}  // namespace
}  // namespace knotwarden::base::os
