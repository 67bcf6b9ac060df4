// UUIDs: the one canonical text of a 128-bit UUID (lowercase, 8-4-4-4-12),
// its strict parser, and new time-ordered version-7 UUIDs (RFC 9562) whose
// random bits come from the calling thread's ChaCha generator.
//
// A UUID is one unsigned 128-bit number; its RFC byte order is that number
// in big-endian order. All functions may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::base {
template <int Rounds>
class BasicChaChaRng;
}  // namespace knotwarden::base

namespace knotwarden::value {

inline constexpr std::size_t kUuidTextLength = 36;

// The 32 hex digits from the most significant, hyphens after the 8th, 12th,
// 16th and 20th. Never fails.
ShortString format_uuid(Uuid128 u);
// Appends the canonical text.
void write_uuid(Uuid128 u, std::string& out);
// Exactly 36 bytes, hyphens at 8, 13, 18 and 23, lowercase hex elsewhere;
// anything else (uppercase, braces, other lengths) gives none.
std::optional<Uuid128> parse_canonical_uuid(std::string_view text) noexcept;

// A new version-7 UUID from the wall clock and the thread's generator.
Uuid128 new_uuid_v7() noexcept;
// The same from given parts: milliseconds since the epoch (0 for a clock set
// before it) and the generator to draw the two random words from.
Uuid128 uuid_v7_from_parts(std::uint64_t unix_millis, base::BasicChaChaRng<12>& rng) noexcept;

}  // namespace knotwarden::value
