// The manifest of a packed snapshot (the content of its manifest section):
// both fixed blocks, the variable part with its segment entries, the
// catalog of definitions and the chunk index. Any byte string is read or
// refused; a manifest that is read lists no more than its bytes can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto listing = p::read_snapshot_manifest(bytes);
  if (!listing) return 0;
  // Each segment entry takes at least 25 bytes, each chunk row 18, each
  // definition 4.
  if (listing->segment_count * 25 > size || listing->chunk_count * 18 > size || listing->definition_count * 4 > size ||
      listing->name.size() > 255) {
    std::abort();
  }
  return 0;
}
