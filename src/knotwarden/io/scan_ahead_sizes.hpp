#pragma once

#include <cstddef>
#include <cstdint>

namespace knotwarden::io {

// The file size from which the GraphML and GraphSON readers start worker
// threads that scan the input ahead of them, and the regions they scan in.
// Below the size a file reads faster without the threads than it takes to
// start them. The readers' limits take these as their defaults, so a test of
// the scan-ahead through the public file calls can lower them process-wide
// and run the same roads on a small file instead of writing one of 16 MiB.
struct ScanAheadSizes {
  std::uint64_t from_bytes = std::uint64_t{16} << 20;
  std::size_t region_bytes = std::size_t{2} << 20;
};

ScanAheadSizes scan_ahead_sizes();

// Sets the sizes above for every later import in the process; ScanAheadSizes{}
// puts back the real ones. For tests only.
void set_scan_ahead_sizes_for_testing(ScanAheadSizes sizes);

}  // namespace knotwarden::io
