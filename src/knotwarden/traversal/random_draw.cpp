#include "knotwarden/traversal/random_draw.hpp"

#include <bit>
#include <limits>

namespace knotwarden::traversal {

std::uint64_t uniform_index(base::ChaChaRng& rng, std::uint64_t bound) {
  if (bound <= std::numeric_limits<std::uint32_t>::max()) {
    const auto m = static_cast<std::uint32_t>(bound);
    const std::uint32_t zone = (m << std::countl_zero(m)) - 1;
    while (true) {
      const std::uint64_t product = static_cast<std::uint64_t>(rng.next_u32()) * m;
      if (static_cast<std::uint32_t>(product) <= zone) return product >> 32;
    }
  }
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  while (true) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * bound;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

std::uint64_t uniform_index_64(base::ChaChaRng& rng, std::uint64_t bound) {
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  while (true) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * bound;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace knotwarden::traversal
