#include "knotwarden/io/scan_ahead_sizes.hpp"

#include <atomic>

namespace knotwarden::io {

namespace {

// Two atomics rather than one lock: an import reads them once at its start,
// and a test sets them between imports.
std::atomic<std::uint64_t> from_bytes{ScanAheadSizes{}.from_bytes};
std::atomic<std::size_t> region_bytes{ScanAheadSizes{}.region_bytes};

}  // namespace

ScanAheadSizes scan_ahead_sizes() {
  return ScanAheadSizes{.from_bytes = from_bytes.load(std::memory_order_relaxed),
                        .region_bytes = region_bytes.load(std::memory_order_relaxed)};
}

void set_scan_ahead_sizes_for_testing(ScanAheadSizes sizes) {
  from_bytes.store(sizes.from_bytes, std::memory_order_relaxed);
  region_bytes.store(sizes.region_bytes, std::memory_order_relaxed);
}

}  // namespace knotwarden::io
