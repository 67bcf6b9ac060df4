// The run's uniform draws, made the same way in every build so that a
// seeded traversal (`random.seed`) gives the same answer everywhere: an index
// below a bound by zone rejection over 32-bit draws (64-bit draws above
// 2^32 - 1), and the Fisher-Yates shuffle from the last position down.
// order() and order(Scope.local) shuffle with them.
//
// Stateless; the generator is the caller's (the run's, on its thread).
#pragma once

#include <cstdint>
#include <span>

#include "knotwarden/base/chacha_rng.hpp"

namespace knotwarden::traversal {

// Uniform in [0, bound); bound must be at least 1.
std::uint64_t uniform_index(base::ChaChaRng& rng, std::uint64_t bound);

// Uniform in [0, bound) from 64-bit draws only, whatever the bound: the
// zone is bound shifted left by its leading zero bits, minus 1; a draw w is
// kept when the low half of w * bound is within the zone. sample(Scope.local)
// draws this way. bound must be at least 1.
std::uint64_t uniform_index_64(base::ChaChaRng& rng, std::uint64_t bound);

// How many of `good` marked units a uniform draw of `sample` distinct units
// out of good + bad takes (hypergeometric; sample at most good + bad), in
// expected constant time whatever the sizes: ratio-of-uniforms rejection
// (Stadlober) when at least 10 units are drawn and at least 10 left, else
// one uniform draw per unit of the smaller side.
std::uint64_t hypergeometric_draw(base::ChaChaRng& rng, std::uint64_t good, std::uint64_t bad,
                                  std::uint64_t sample);

// How many of `trials` independent units each taken with probability `p`
// are taken (binomial; p is clamped to [0, 1]), in expected constant time
// whatever the count: Hormann's transformed rejection with decomposition
// when trials × min(p, 1 - p) is at least 10, else inversion from 0.
std::uint64_t binomial_draw(base::ChaChaRng& rng, std::uint64_t trials, double p);

// Shuffles in place: for n from the size down to 2, swaps position n - 1
// with a uniform index below n. Fewer than two items draw nothing.
template <typename T>
void shuffle_in_place(base::ChaChaRng& rng, std::span<T> items) {
  for (std::size_t n = items.size(); n > 1; --n) {
    const std::size_t j = static_cast<std::size_t>(uniform_index(rng, n));
    if (j != n - 1) std::swap(items[n - 1], items[j]);
  }
}

}  // namespace knotwarden::traversal
