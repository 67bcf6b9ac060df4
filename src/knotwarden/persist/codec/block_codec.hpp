// Block compression of stored bodies: codec byte 0 (stored as is), 1 (one
// LZ4 block, no frame), 2 (Zstandard: reserved, refused here). Bodies under
// 4096 bytes are never compressed; a compressed form is kept only when it is
// strictly smaller. Reading checks the declared size against 1 GiB and
// against what the stored bytes could expand to before allocating.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace knotwarden::persist {

inline constexpr std::uint64_t kMaxBlockBytes = 1073741824;

struct CompressedBlock {
  std::uint8_t codec = 0;
  std::string stored;  // empty for codec 0: the body itself is stored
};

CompressedBlock compress_block(std::string_view body, bool compress);

// The body; `scratch` receives a decompressed body (codec 0 answers a view
// of `stored`). Errors are the texts of docs/formats/kpack.md.
std::expected<std::string_view, std::string> decompress_block(std::uint8_t codec, std::string_view stored,
                                                              std::uint64_t declared, std::string& scratch);
// The same into memory of the caller's: `room(n)` gives n bytes to write
// the body into, asked once, after the declared size passed its checks.
std::expected<std::string_view, std::string> decompress_block(std::uint8_t codec, std::string_view stored,
                                                              std::uint64_t declared,
                                                              const std::function<char*(std::size_t)>& room);

}  // namespace knotwarden::persist
