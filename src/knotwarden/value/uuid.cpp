/*
 * Turns 128-bit UUIDs into lowercase hyphenated text and back, and builds time-ordered version 7
 * values. Both formatting functions share one digit writer, and the parser accepts only the exact
 * form that writer produces. New values combine the system clock with the calling thread's random
 * generator.
 */
#include "knotwarden/value/uuid.hpp"

#include <chrono>

#include "knotwarden/base/chacha_rng.hpp"

namespace knotwarden::value {
namespace {

constexpr char kUuidHexDigits[] = "0123456789abcdef";

// Writes 36 characters and no terminator, so callers must pass the length along with the buffer.
void write_canonical(Uuid128 u, char* out) noexcept {
  int pos = 0;
  for (int nibble = 0; nibble < 32; ++nibble) {
    // Dashes precede digits 8, 12, 16 and 20, which puts them at text offsets 8, 13, 18 and 23,
    // the offsets the parser checks.
    if (nibble == 8 || nibble == 12 || nibble == 16 || nibble == 20) out[pos++] = '-';
    out[pos++] = kUuidHexDigits[static_cast<unsigned>(u >> (124 - 4 * nibble)) & 0xF];
  }
}

std::uint64_t unix_millis_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

ShortString format_uuid(Uuid128 u) {
  char buf[kUuidTextLength];
  write_canonical(u, buf);
  return ShortString(std::string_view(buf, sizeof buf));
}

void write_uuid(Uuid128 u, std::string& out) {
  char buf[kUuidTextLength];
  write_canonical(u, buf);
  out.append(buf, sizeof buf);
}

std::optional<Uuid128> parse_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != kUuidTextLength) return std::nullopt;
  Uuid128 u = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      // Uppercase hex also ends here, so each value has just one accepted spelling. Version and
      // variant bits are not checked.
      return std::nullopt;
    }
    u = (u << 4) | d;
  }
  return u;
}

// The draw order matters for a seeded generator: the first draw fills the low half, the second
// gives only 12 bits.
Uuid128 uuid_v7_from_parts(std::uint64_t unix_millis, base::ChaChaRng& rng) noexcept {
  const std::uint64_t r1 = rng.next_u64();
  const std::uint64_t r2 = rng.next_u64();
  // The time keeps its low 48 bits, above the version digit 7: unix_millis 1 gives text starting
  // 00000000-0001-7. Values from the same millisecond have no set order.
  const std::uint64_t hi = ((unix_millis & 0xFFFFFFFFFFFFULL) << 16) | 0x7000 | (r2 & 0xFFF);
  // Forces the top two bits to the variant 10, leaving 62 random bits.
  const std::uint64_t lo = (r1 | (std::uint64_t{1} << 63)) & ~(std::uint64_t{1} << 62);
  return (static_cast<Uuid128>(hi) << 64) | lo;
}

Uuid128 new_uuid_v7() noexcept { return uuid_v7_from_parts(unix_millis_now(), base::thread_rng()); }

}  // namespace knotwarden::value
