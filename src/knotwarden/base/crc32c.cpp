/*
 * Computes CRC-32C by table or by the SSE4.2 instruction, and joins checksums of adjacent pieces
 * without their bytes. The raw functions work on the bare shift register; the public ones
 * complement the value on the way in and out, which is what lets a finished checksum be continued.
 * has_hardware() chooses the path at run time, so both must give the same register for the same
 * input. crc32c_combine() uses neither, but treats appended zero bits as a 32 by 32 matrix over
 * GF(2).
 */
#include "knotwarden/base/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace knotwarden::base {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Each entry is the register after eight single-bit steps from i; the reflected order shifts
    // right and tests the low bit.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kTable = make_table();

std::uint32_t table_raw(std::uint32_t reg, const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) reg = kTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

#if defined(__x86_64__)
// The target attribute enables the instruction for this function alone, so it may be called only
// after has_hardware() returned true.
__attribute__((target("sse4.2"))) std::uint32_t hardware_raw(std::uint32_t reg, const unsigned char* p,
                                                             std::size_t n) noexcept {
  std::uint64_t r = reg;
  while (n >= 8) {
    std::uint64_t w;
    // memcpy allows p to have any alignment, so no leading bytes need separate handling.
    std::memcpy(&w, p, 8);
    r = _mm_crc32_u64(r, w);
    p += 8;
    n -= 8;
  }
  std::uint32_t r32 = static_cast<std::uint32_t>(r);
  while (n > 0) {
    r32 = _mm_crc32_u8(r32, *p++);
    --n;
  }
  return r32;
}

__attribute__((target("sse4.2"))) void hardware_pair(std::uint32_t& a, std::uint32_t& b, const unsigned char* p,
                                                     std::size_t n) noexcept {
  std::uint64_t ra = a;
  std::uint64_t rb = b;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The two chains do not depend on each other, so the processor can overlap them, and each word
    // is loaded once for both.
    ra = _mm_crc32_u64(ra, w);
    rb = _mm_crc32_u64(rb, w);
    p += 8;
    n -= 8;
  }
  auto a32 = static_cast<std::uint32_t>(ra);
  auto b32 = static_cast<std::uint32_t>(rb);
  while (n > 0) {
    a32 = _mm_crc32_u8(a32, *p);
    b32 = _mm_crc32_u8(b32, *p++);
    --n;
  }
  a = a32;
  b = b32;
}

bool has_hardware() noexcept {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#else
bool has_hardware() noexcept { return false; }
#endif

// GF(2) matrix helpers for combining (the zlib method).
std::uint32_t gf2_times(const std::uint32_t* mat, std::uint32_t vec) noexcept {
  std::uint32_t sum = 0;
  for (int i = 0; vec != 0; ++i, vec >>= 1) {
    if (vec & 1) sum ^= mat[i];
  }
  return sum;
}

// Squaring doubles the number of zero bits a matrix stands for. The two arrays must be distinct,
// because mat is still read while square is written.
void gf2_square(std::uint32_t* square, const std::uint32_t* mat) noexcept {
  for (int n = 0; n < 32; ++n) square[n] = gf2_times(mat, mat[n]);
}

}  // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  // The inner complement turns the finished value back into a register; a crc of 0 becomes the
  // all-ones start.
  if (has_hardware()) return ~hardware_raw(~crc, p, n);
#endif
  return ~table_raw(~crc, p, n);
}

void crc32c_extend_pair(std::uint32_t& a, std::uint32_t& b, const void* data, std::size_t n) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (has_hardware()) {
    std::uint32_t ra = ~a;
    std::uint32_t rb = ~b;
    hardware_pair(ra, rb, p, n);
    a = ~ra;
    b = ~rb;
    return;
  }
#endif
  a = ~table_raw(~a, p, n);
  b = ~table_raw(~b, p, n);
}

std::uint32_t crc32c_extend_table_for_testing(std::uint32_t crc, const void* data, std::size_t n) noexcept {
  return ~table_raw(~crc, static_cast<const unsigned char*>(data), n);
}

bool crc32c_extend_hardware_for_testing(std::uint32_t crc, const void* data, std::size_t n,
                                        std::uint32_t* out) noexcept {
#if defined(__x86_64__)
  if (!has_hardware()) return false;
  *out = ~hardware_raw(~crc, static_cast<const unsigned char*>(data), n);
  return true;
#else
  (void)crc;
  (void)data;
  (void)n;
  (void)out;
  return false;
#endif
}

std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept {
  if (length_b == 0) return crc_a;
  std::uint32_t even[32];
  std::uint32_t odd[32];
  // This matrix appends one zero bit: bit 0 shifts out and leaves the polynomial, and bit n moves
  // to n - 1.
  odd[0] = kPoly;
  std::uint32_t row = 1;
  for (int n = 1; n < 32; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  gf2_square(even, odd);  // two zero bits
  gf2_square(odd, even);  // four zero bits
  std::uint32_t a = crc_a;
  do {
    // The first squaring here reaches eight zero bits, one byte, and each later one doubles that.
    // Length 5 is binary 101, so the matrices for one and four bytes are applied and the one for
    // two is skipped.
    gf2_square(even, odd);
    if (length_b & 1) a = gf2_times(even, a);
    length_b >>= 1;
    if (length_b == 0) break;
    gf2_square(odd, even);
    if (length_b & 1) a = gf2_times(odd, a);
    length_b >>= 1;
  } while (length_b != 0);
  // The initial and final complements cancel between the two checksums, so a plain XOR joins them.
  return a ^ crc_b;
}

}  // namespace knotwarden::base
