// ChaChaRng: the random-number generator of the system (sampling steps,
// coin, fake-data seeds, the random bits of new UUIDs). A ChaCha stream
// cipher keystream with 12 rounds, a 256-bit seed and a 64-bit block counter.
// Deterministic from its seed, so `random.seed`-style reproducibility works;
// the per-thread default instance is seeded from the system random source.
//
// Relies on base/os/os_random.hpp (in the .cpp). One generator per owner;
// not synchronised — thread_rng() is per thread, so no lock is ever taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace knotwarden::base {

template <int Rounds>
class BasicChaChaRng {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  using result_type = std::uint64_t;

  explicit BasicChaChaRng(const Seed& seed, std::uint64_t stream = 0) noexcept;
  // Expands a 64-bit seed into a full seed: eight PCG32 outputs, little-endian.
  static BasicChaChaRng from_u64(std::uint64_t seed) noexcept;
  // Seeded from the system random source.
  static BasicChaChaRng from_os() noexcept;

  std::uint32_t next_u32() noexcept {
    if (index_ >= kWords) refill();
    return block_[index_++];
  }
  std::uint64_t next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
  }
  // Uniform in [0, 1) with 53 random bits.
  double next_double() noexcept {
    return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  }
  // Uniform in [0, n), without bias; 0 when n is 0.
  std::uint64_t below(std::uint64_t n) noexcept;

  // UniformRandomBitGenerator, for the <random> distributions.
  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }
  result_type operator()() noexcept { return next_u64(); }

  // The keystream block at the current counter, for known-answer tests.
  std::array<std::uint32_t, 16> block_for_testing() noexcept {
    refill();
    return block_;
  }

 private:
  static constexpr std::size_t kWords = 16;
  void refill() noexcept;

  std::array<std::uint32_t, 16> state_;  // constants, key, counter, stream
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = kWords;
};

extern template class BasicChaChaRng<12>;
extern template class BasicChaChaRng<20>;

using ChaChaRng = BasicChaChaRng<12>;

// The calling thread's generator, seeded from the system random source on
// first use and kept for the thread's life; a process made by fork() seeds
// its copy afresh, so parent and child never share a stream.
ChaChaRng& thread_rng() noexcept;

}  // namespace knotwarden::base
