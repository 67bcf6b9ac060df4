/*
 * Produces random words with ChaCha: the constructor lays out the sixteen-word state, refill()
 * permutes a copy of it into a block, and the draws use up that block before asking for another.
 * from_u64() and from_os() differ in how they fill the 32-byte seed and then share the
 * constructor. thread_rng() keeps one generator per thread and replaces it when the fork
 * generation has changed.
 */
#include "knotwarden/base/chacha_rng.hpp"

#include <bit>
#include <cstring>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/os_random.hpp"

namespace knotwarden::base {
namespace {

constexpr void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

template <int Rounds>
BasicChaChaRng<Rounds>::BasicChaChaRng(const Seed& seed, std::uint64_t stream) noexcept {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_le32(seed.data() + 4 * i);
  state_[12] = 0;
  state_[13] = 0;
  state_[14] = static_cast<std::uint32_t>(stream);
  state_[15] = static_cast<std::uint32_t>(stream >> 32);
}

// The key is eight PCG32 (XSH-RR) outputs stepped from the seed, each
// written little-endian: the expansion other seeded generators of the same
// family use, so a given `random.seed` draws the same numbers everywhere.
template <int Rounds>
BasicChaChaRng<Rounds> BasicChaChaRng<Rounds>::from_u64(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  constexpr std::uint64_t kIncrement = 11634580027462260723ULL;
  Seed s{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    // The state is stepped before it is used, so even the first key word comes from a mixed state
    // and not from the bare seed. The top five bits of the state then choose the rotation, 0 to
    // 31.
    state = state * kMultiplier + kIncrement;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (std::size_t k = 0; k < 4; ++k) s[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return BasicChaChaRng(s);
}

template <int Rounds>
BasicChaChaRng<Rounds> BasicChaChaRng<Rounds>::from_os() noexcept {
  Seed s{};
  os::fill_os_random(s);
  return BasicChaChaRng(s);
}

template <int Rounds>
void BasicChaChaRng<Rounds>::refill() noexcept {
  std::array<std::uint32_t, 16> x = state_;
  for (int r = 0; r < Rounds; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  // Adding the input state matters: the rounds alone can be run backwards, which would lead from a
  // block to the key.
  for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
  // Words 12 and 13 form one 64-bit counter, so a wrap of the low word carries into the high one.
  // Without the step each refill would repeat the same block.
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

template <int Rounds>
std::uint64_t BasicChaChaRng<Rounds>::below(std::uint64_t n) noexcept {
  if (n == 0) return 0;
  // Lemire's multiply-and-reject.
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  auto low = static_cast<std::uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, always below n, so the division is needed only once low < n. For n = 6
    // it is 4: a low half of 0 to 3 is drawn again, which leaves each result equally many inputs.
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

template class BasicChaChaRng<12>;
template class BasicChaChaRng<20>;

ChaChaRng& thread_rng() noexcept {
  // A fork() copies the generator into the child; without a fresh seed both
  // processes would draw the same words (the same UUIDs among them).
  struct Seeded {
    std::uint64_t generation = os::fork_generation();
    ChaChaRng rng = ChaChaRng::from_os();
  };
  thread_local Seeded t;
  // The check runs on each call, not on each draw: a reference kept across a fork() goes on with
  // the copied state until thread_rng() is called again.
  const std::uint64_t now = os::fork_generation();
  if (now != t.generation) [[unlikely]] {
    t.generation = now;
    t.rng = ChaChaRng::from_os();
  }
  return t.rng;
}

}  // namespace knotwarden::base
