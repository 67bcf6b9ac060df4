/*
 * Renders microseconds since the epoch as UTC text by splitting them into days, seconds of the day
 * and a fraction, then turning the days into a calendar date.
 */
#include "knotwarden/persist/clock.hpp"

#include <cstdio>

namespace knotwarden::persist {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin so that years begin on 1 March, which puts the leap day at the end of a year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year begun in March: day 0 arrives here as month 1 of 1969 and
  // leaves as 1970.
  if (m <= 2) ++y;
}

// Keeps remainders non-negative for a positive b: -1 microsecond becomes second -1 with fraction
// 999999, shown as 1969-12-31T23:59:59.999999Z.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string format_target_time(std::int64_t micros) {
  const std::int64_t secs = floor_div(micros, 1000000);
  const std::int64_t frac = micros - secs * 1000000;
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t in_day = secs - days * 86400;
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "Z";
}

}  // namespace knotwarden::persist
