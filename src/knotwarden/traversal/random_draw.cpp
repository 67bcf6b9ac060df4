#include "knotwarden/traversal/random_draw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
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

namespace {

double log_factorial(double k) { return std::lgamma(k + 1.0); }

// Unit by unit over the smaller of the sample and what it leaves: at most a
// handful of draws, since the caller takes this road below 10.
std::uint64_t hypergeometric_by_units(base::ChaChaRng& rng, std::uint64_t good,
                                      std::uint64_t bad, std::uint64_t sample) {
  const std::uint64_t total = good + bad;
  const bool complement = sample > total / 2;
  std::uint64_t draws = complement ? total - sample : sample;
  std::uint64_t left = total;
  std::uint64_t good_left = good;
  while (draws > 0 && good_left > 0 && left > good_left) {
    if (uniform_index(rng, left) < good_left) --good_left;
    --left;
    --draws;
  }
  if (left == good_left) good_left -= draws;  // only marked units remain
  return complement ? good_left : good - good_left;
}

// Ratio-of-uniforms rejection around the mode, on the symmetric case with
// the smaller marked side and the smaller sample; undone at the end.
std::uint64_t hypergeometric_by_ratio(base::ChaChaRng& rng, std::uint64_t good,
                                      std::uint64_t bad, std::uint64_t sample) {
  constexpr double kD1 = 1.7155277699214135;  // 2 sqrt(2 / e)
  constexpr double kD2 = 0.8989161620588988;  // 3 - 2 sqrt(3 / e)
  const std::uint64_t total = good + bad;
  const std::uint64_t n = std::min(sample, total - sample);
  const std::uint64_t small = std::min(good, bad);
  const std::uint64_t large = std::max(good, bad);
  const double pop = static_cast<double>(total);
  const double p = static_cast<double>(small) / pop;
  const double q = static_cast<double>(large) / pop;
  const double a = static_cast<double>(n) * p + 0.5;
  const double var = (pop - static_cast<double>(n)) * static_cast<double>(n) * p * q / (pop - 1.0);
  const double c = std::sqrt(var + 0.5);
  const double h = kD1 * c + kD2;
  const auto mode = static_cast<std::uint64_t>(
      std::floor((static_cast<double>(n) + 1.0) * (static_cast<double>(small) + 1.0) / (pop + 2.0)));
  const auto log_weight = [&](std::uint64_t k) {
    return log_factorial(static_cast<double>(k)) + log_factorial(static_cast<double>(small - k)) +
           log_factorial(static_cast<double>(n - k)) +
           log_factorial(static_cast<double>(large - n + k));
  };
  const double g = log_weight(mode);
  const double bound =
      std::min(static_cast<double>(std::min(n, small)) + 1.0, std::floor(a + 16.0 * c));
  std::uint64_t k = 0;
  for (;;) {
    const double u = rng.next_double();
    const double v = rng.next_double();
    const double x = a + h * (v - 0.5) / u;
    if (!(x >= 0.0) || x >= bound) continue;  // also a draw of u = 0
    k = static_cast<std::uint64_t>(std::floor(x));
    const double t = g - log_weight(k);
    if (u * (4.0 - u) - 3.0 <= t) break;  // quick acceptance
    if (u * (u - t) >= 1.0) continue;     // quick rejection
    if (2.0 * std::log(u) <= t) break;
  }
  if (good > bad) k = n - k;
  if (n < sample) k = good - k;
  return k;
}

}  // namespace

std::uint64_t hypergeometric_draw(base::ChaChaRng& rng, std::uint64_t good, std::uint64_t bad,
                                  std::uint64_t sample) {
  const std::uint64_t total = good + bad;
  if (sample == 0 || good == 0) return 0;
  if (bad == 0) return sample;
  if (sample >= total) return good;
  if (sample >= 10 && total - sample >= 10) return hypergeometric_by_ratio(rng, good, bad, sample);
  return hypergeometric_by_units(rng, good, bad, sample);
}

}  // namespace knotwarden::traversal
