/*
 * Turns raw generator output into uniform indexes and into binomial and hypergeometric counts. The
 * two count functions settle the trivial inputs first, then choose between a short walk for small
 * cases and a rejection method for large ones, so the helpers rely on the ranges checked there. A
 * rejected candidate consumes further generator output, so the number of values taken varies
 * between calls. Changing the order or number of draws changes what a seeded run returns.
 */
#include "knotwarden/traversal/random_draw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace knotwarden::traversal {

// The high half of draw times bound is the index. Keeping only low halves up to the zone gives
// each index the same number of accepted draws: for bound 10 the zone is 10 * 2^28 - 1, and each
// index has exactly 2^28 of the 2^32 draws. The zone covers at least half the range, so at most
// two draws are expected.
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

// Above 2^32 - 1 this takes the same draws as uniform_index; at smaller bounds it consumes 64 bits
// per try where the other takes 32, so swapping the two changes seeded results.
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
  // For a sample of more than half, the units left out are drawn instead. Taking 8 of 10 draws 2;
  // if 5 are marked and one of those 2 is, good_left ends at 4, the marked count of the sample.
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
  // The part of the log probability that depends on k, negated; the rest cancels in g -
  // log_weight(k). The unsigned subtractions cannot wrap: k stays at or below min(n, small), and n
  // is at most half the total, hence at most large.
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
    // The negated comparison also rejects the NaN that u = 0 with v = 0.5 gives.
    if (!(x >= 0.0) || x >= bound) continue;  // also a draw of u = 0
    k = static_cast<std::uint64_t>(std::floor(x));
    const double t = g - log_weight(k);
    if (u * (4.0 - u) - 3.0 <= t) break;  // quick acceptance
    if (u * (u - t) >= 1.0) continue;     // quick rejection
    // The exact test: u squared against the probability of k relative to the mode, in logarithms.
    // The two tests before it only save this log.
    if (2.0 * std::log(u) <= t) break;
  }
  // k counts the smaller side among n units. With good 70, bad 30 and sample 60, n is 40; k = 12
  // bad units means 28 good ones, and as those 40 are the units left out, the sample holds 70 - 28
  // = 42. The second step needs k to count good units, so the order matters.
  if (good > bad) k = n - k;
  if (n < sample) k = good - k;
  return k;
}

// log k! minus its Stirling approximation (k + 1/2) log(k + 1) - (k + 1) +
// log(2 pi) / 2: a table below 10, the series above.
double stirling_correction(double k) {
  static constexpr double kTable[] = {
      0.08106146679532726, 0.04134069595540929, 0.02767792568499834, 0.02079067210376509,
      0.01664469118982119, 0.01387612882307075, 0.01189670994589177, 0.01041126526197209,
      0.009255462182712733, 0.008330563433362871};
  // k must be a whole number from 0 up, as it indexes the table. For k = 0 the approximation is -1
  // + 0.91894 = -0.08106 while log 0! is 0, which gives the first entry.
  if (k < 10.0) return kTable[static_cast<int>(k)];
  const double k1 = k + 1.0;
  const double sq = k1 * k1;
  return (1.0 / 12.0 - (1.0 / 360.0 - 1.0 / 1260.0 / sq) / sq) / k1;
}

// Inversion from 0, for a mean below 10: a handful of steps.
std::uint64_t binomial_by_inversion(base::ChaChaRng& rng, std::uint64_t trials, double p) {
  const double q = 1.0 - p;
  const double s = p / q;
  const double a = (static_cast<double>(trials) + 1.0) * s;
  // log1p keeps its precision for a tiny p, where 1 - p would round to 1. With p at most 1/2 and a
  // mean below 10 the start stays above 9e-7, so it cannot underflow to zero.
  const double start = std::exp(static_cast<double>(trials) * std::log1p(-p));
  for (;;) {
    double r = start;
    double u = rng.next_double();
    std::uint64_t x = 0;
    while (u > r) {
      u -= r;
      ++x;
      // Steps the probability from x - 1 to x. For trials 2 and p 0.5, s is 1 and a is 3, so r
      // runs 0.25, 0.5, 0.25.
      r *= a / static_cast<double>(x) - s;
      if (x > trials || !(r > 0.0)) break;  // rounding ran past the end: draw again
    }
    if (u <= r && x <= trials) return x;
  }
}

// Transformed rejection with decomposition (Hormann 1993), for p at most
// 1/2 and a mean of at least 10. The count comes back as a double, at most
// `trials` converted.
double binomial_by_rejection(base::ChaChaRng& rng, std::uint64_t trials, double p) {
  const double n = static_cast<double>(trials);
  const double q = 1.0 - p;
  const double m = std::floor((n + 1.0) * p);
  const double r = p / q;
  const double nr = (n + 1.0) * r;
  const double npq = n * p * q;
  const double spq = std::sqrt(npq);
  const double b = 1.15 + 2.53 * spq;
  const double a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = n * p + 0.5;
  const double alpha = (2.83 + 5.1 / b) * spq;
  const double vr = 0.92 - 4.2 / b;
  const double urvr = 0.86 * vr;
  for (;;) {
    double v = rng.next_double();
    double u = 0.0;
    // Candidates in this range are accepted without evaluating the probability. v is reused to
    // form u, which then lies between -0.43 and 0.43.
    if (v <= urvr) {
      u = v / vr - 0.43;
      const double k = std::floor((2.0 * a / (0.5 - std::abs(u)) + b) * u + c);
      if (k >= 0.0 && k <= n) return k;
      continue;
    }
    if (v >= vr) {
      u = rng.next_double() - 0.5;
    } else {
      // The rest of the range below vr is reused for the outer edges of u: v / vr = 0.95 gives
      // 0.02, then u = 0.48. That uses v up, so it is drawn afresh.
      u = v / vr - 0.93;
      u = std::copysign(0.5, u) - u;
      v = rng.next_double() * vr;
    }
    const double us = 0.5 - std::abs(u);
    const double k = std::floor((2.0 * a / us + b) * u + c);
    // A us of 0 makes k infinite, and these comparisons discard it.
    if (!(k >= 0.0) || k > n) continue;
    v = v * alpha / (a / (us * us) + b);
    const double km = std::abs(k - m);
    // This close to the mode at most 15 factors give the ratio. For k below m the inverse ratio
    // goes into v, which spares a division: with n = 20 and p = 0.5, m is 10 and k = 9 scales v by
    // 21 / 10 - 1 = 1.1.
    if (km <= 15.0) {
      // The ratio f(k) / f(m) by its recurrence.
      double f = 1.0;
      if (m < k) {
        for (double i = m + 1.0; i <= k; i += 1.0) f *= nr / i - r;
      } else {
        for (double i = k + 1.0; i <= m; i += 1.0) v *= nr / i - r;
      }
      if (v <= f) return k;
      continue;
    }
    v = std::log(v);
    // rho bounds the error of the normal approximation t, so outside t - rho to t + rho the
    // candidate is decided without the Stirling terms below.
    const double rho = (km / npq) * (((km / 3.0 + 0.625) * km + 1.0 / 6.0) / npq + 0.5);
    const double t = -km * km / (2.0 * npq);
    if (v < t - rho) return k;
    if (v > t + rho) continue;
    const double nm = n - m + 1.0;
    const double h = (m + 0.5) * std::log((m + 1.0) / (r * nm)) + stirling_correction(m) +
                     stirling_correction(n - m);
    const double nk = n - k + 1.0;
    if (v <= h + (n + 1.0) * std::log(nm / nk) + (k + 0.5) * std::log(nk * r / (k + 1.0)) -
                 stirling_correction(k) - stirling_correction(n - k)) {
      return k;
    }
  }
}

}  // namespace

std::uint64_t binomial_draw(base::ChaChaRng& rng, std::uint64_t trials, double p) {
  // The negated comparison sends a NaN p to 0 as well.
  if (trials == 0 || !(p > 0.0)) return 0;
  if (p >= 1.0) return trials;
  // The helpers work with p at most 1/2, so a larger p counts the units not taken: 100 trials at
  // 0.8 are drawn at 0.2, with mean 20, and give 100 - k.
  const bool flip = p > 0.5;
  const double small = flip ? 1.0 - p : p;
  std::uint64_t k = 0;
  if (static_cast<double>(trials) * small < 10.0) {
    k = binomial_by_inversion(rng, trials, small);
  } else {
    // Near 2^64 the count as a double may round past `trials`.
    const double x = binomial_by_rejection(rng, trials, small);
    k = x >= 0x1.0p64 ? trials : std::min(static_cast<std::uint64_t>(x), trials);
  }
  return flip ? trials - k : k;
}

std::uint64_t hypergeometric_draw(base::ChaChaRng& rng, std::uint64_t good, std::uint64_t bad,
                                  std::uint64_t sample) {
  const std::uint64_t total = good + bad;
  if (sample == 0 || good == 0) return 0;
  if (bad == 0) return sample;
  if (sample >= total) return good;
  // The exits above leave sample < total, so the subtraction cannot wrap. Taking 95 of 100 leaves
  // 5 and so goes unit by unit.
  if (sample >= 10 && total - sample >= 10) return hypergeometric_by_ratio(rng, good, bad, sample);
  return hypergeometric_by_units(rng, good, bad, sample);
}

}  // namespace knotwarden::traversal
