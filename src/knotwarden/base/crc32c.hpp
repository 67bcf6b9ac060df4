// CRC-32C (Castagnoli, reflected, initial all ones, final complement): the
// checksum of every stored format. crc32c_extend(0, ...) over no bytes is 0,
// and a running value is continued by passing it back in. Uses the
// processor's CRC instruction when a check made once finds SSE4.2, else a
// 256-entry table; both give the same values (tested against each other).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace knotwarden::base {

// The checksum of `crc`'s bytes followed by these.
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t n) noexcept;
inline std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes) noexcept {
  return crc32c_extend(crc, bytes.data(), bytes.size());
}
inline std::uint32_t crc32c(std::string_view bytes) noexcept { return crc32c_extend(0, bytes); }

// Continues two running checksums over the same bytes in one pass: the
// processor's CRC instruction is slow to answer but quick to start another,
// so the second one costs little (a chunk summed on its own and as part of
// its file).
void crc32c_extend_pair(std::uint32_t& a, std::uint32_t& b, const void* data, std::size_t n) noexcept;

// The checksum of A followed by B, from crc(A), crc(B) and B's length.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept;

// The two implementations on their own, for the test that holds them equal.
std::uint32_t crc32c_extend_table_for_testing(std::uint32_t crc, const void* data, std::size_t n) noexcept;
// False when the processor has no CRC instruction (nothing is computed then).
bool crc32c_extend_hardware_for_testing(std::uint32_t crc, const void* data, std::size_t n,
                                        std::uint32_t* out) noexcept;

}  // namespace knotwarden::base
