/*
 * Keeps one process-wide flag that starts false; relaxed loads and stores suffice because it
 * guards no other data.
 */
#include "knotwarden/io/import_roads.hpp"

#include <atomic>

namespace knotwarden::io {

namespace {

std::atomic<bool> each_when_read{false};

}  // namespace

bool imports_add_each_when_read() { return each_when_read.load(std::memory_order_relaxed); }

void set_imports_add_each_when_read_for_testing(bool each) { each_when_read.store(each, std::memory_order_relaxed); }

}  // namespace knotwarden::io
