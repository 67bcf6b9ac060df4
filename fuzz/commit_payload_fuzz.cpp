// Commit and mark payloads as a journal replay meets them: the decoders must
// accept or refuse every byte string without crashing, and a change set they
// accept must encode again to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/persist/journal/commit_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)p::decode_mark_payload(bytes);
  auto changes = p::decode_commit_payload(bytes, 64);
  if (!changes) return 0;
  auto again = p::encode_commit_payload(*changes, false);
  // A decoded change set can hold only what an encoder wrote, save opaque
  // definitions marked critical, which the encoder refuses.
  if (!again) return 0;
  auto back = p::decode_commit_payload(*again, 64);
  if (!back) std::abort();
  auto third = p::encode_commit_payload(*back, false);
  if (!third || *third != *again) std::abort();
  return 0;
}
