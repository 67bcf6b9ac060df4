/*
 * Packs a block with LZ4 when that makes it smaller, and unpacks a stored block by its codec
 * number once its declared size passes the checks. The decoder taking a scratch string forwards to
 * the one taking a callback, which holds the checks and asks for output space only for codec 1.
 */
#include "knotwarden/persist/codec/block_codec.hpp"

#include <lz4.h>

#include <limits>

namespace knotwarden::persist {

CompressedBlock compress_block(std::string_view body, bool compress) {
  CompressedBlock out;
  if (!compress || body.size() < 4096 || body.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return out;
  std::string buffer(body.size() * 110 / 100 + 20, '\0');
  const int n = LZ4_compress_default(body.data(), buffer.data(), static_cast<int>(body.size()),
                                     static_cast<int>(buffer.size()));
  // A result no smaller than the body is dropped, so a block marked codec 1 is strictly shorter
  // than what it decodes to.
  if (n <= 0 || static_cast<std::size_t>(n) >= body.size()) return out;
  buffer.resize(static_cast<std::size_t>(n));
  out.codec = 1;
  out.stored = std::move(buffer);
  return out;
}

std::expected<std::string_view, std::string> decompress_block(std::uint8_t codec, std::string_view stored,
                                                              std::uint64_t declared, std::string& scratch) {
  auto body = decompress_block(codec, stored, declared, [&](std::size_t n) {
    scratch.assign(n, '\0');
    return scratch.data();
  });
  // A decode that fails partway may have filled scratch with partial output. On success the view
  // points into scratch for codec 1 but into stored for codec 0, so the caller must keep both
  // alive and unchanged while using it.
  if (!body) scratch.clear();
  return body;
}

std::expected<std::string_view, std::string> decompress_block(std::uint8_t codec, std::string_view stored,
                                                              std::uint64_t declared,
                                                              const std::function<char*(std::size_t)>& room) {
  const std::uint64_t n = stored.size();
  if (declared > kMaxBlockBytes) {
    return std::unexpected("declared size " + std::to_string(declared) + " exceeds the limit of " +
                           std::to_string(kMaxBlockBytes) + " bytes");
  }
  switch (codec) {
    case 0:
      if (n != declared) {
        return std::unexpected("uncompressed block of " + std::to_string(n) + " bytes declares " +
                               std::to_string(declared));
      }
      return stored;
    case 1: {
      // An upper bound on what n LZ4 bytes can expand to, held at the maximum where the product
      // would overflow: 10 stored bytes allow at most 2614.
      const std::uint64_t most =
          n > (std::numeric_limits<std::uint64_t>::max() - 64) / 255 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : n * 255 + 64;
      // Checked before room is called, so a short block with a huge declared size fails without
      // any output space being requested.
      if (declared > most) {
        return std::unexpected("declared size " + std::to_string(declared) + " is beyond what " +
                               std::to_string(n) + " LZ4 bytes can hold");
      }
      char* const out = room(static_cast<std::size_t>(declared));
      const int produced = LZ4_decompress_safe(stored.data(), out, static_cast<int>(n), static_cast<int>(declared));
      if (produced < 0) return std::unexpected(std::string("LZ4: the block is malformed"));
      // A block may decode cleanly yet come out shorter than declared; without this the view would
      // cover bytes the decoder never wrote.
      if (static_cast<std::uint64_t>(produced) != declared) {
        return std::unexpected("LZ4 block decodes to " + std::to_string(produced) + " bytes, " +
                               std::to_string(declared) + " declared");
      }
      return std::string_view(out, static_cast<std::size_t>(declared));
    }
    case 2:
      // Codec 2 is recognised only to give a clearer message than an unknown number gets.
      return std::unexpected(std::string("zstd block (codec 2), but this build has no `persist-zstd` feature"));
    default:
      return std::unexpected("unknown codec " + std::to_string(codec));
  }
}

}  // namespace knotwarden::persist
