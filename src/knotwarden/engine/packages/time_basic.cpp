// The time_basic package: timestamps of the monotonic clock, taken,
// measured against the present, subtracted, moved by seconds and compared.
// A timestamp is whole seconds and nanoseconds from the clock's origin;
// moving one past either end of that range fails and changes nothing.

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"

namespace knotwarden::engine {

namespace {
namespace timestamps {

using internal::SignatureRow;
using internal::unit_result;
using internal::row_flags::kVolatile;

constexpr std::uint32_t kNanosPerSecond = 1000000000;

// A distance in time without direction: callers take the sign off first and then choose added() or
// subtracted(). nanos must stay below kNanosPerSecond, because both helpers carry or borrow at
// most one second.
struct Span {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// Adds with a carry and gives nothing when the seconds would pass the 64-bit maximum. 5 s
// 700000000 ns plus 1 s 400000000 ns sums to 1100000000 ns, which becomes 100000000 ns with secs
// raised to 6; adding the 1 s then gives 7 s.
std::optional<Instant> added(Instant t, Span d) {
  std::uint64_t secs = t.secs;
  // Two values below 1000000000 sum to at most 1999999998, which fits in 32 bits, so nothing wraps
  // before the carry test.
  std::uint32_t nanos = t.nanos + d.nanos;
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    if (secs == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++secs;
  }
  // Unsigned addition wraps silently, so the room left is compared before adding, and after the
  // carry, which may have used up one second of it.
  if (secs > std::numeric_limits<std::uint64_t>::max() - d.secs) return std::nullopt;
  return Instant{secs + d.secs, nanos};
}

std::optional<Instant> subtracted(Instant t, Span d) {
  if (t.secs < d.secs) return std::nullopt;
  std::uint64_t secs = t.secs - d.secs;
  std::uint32_t nanos = t.nanos;
  if (nanos < d.nanos) {
    // No second is left to borrow, as with 1 s 0 ns minus 1 s 500000000 ns. The result would lie
    // before the origin, and --secs would wrap to the largest value.
    if (secs == 0) return std::nullopt;
    --secs;
    nanos += kNanosPerSecond;
  }
  return Instant{secs, nanos - d.nanos};
}

// Seconds from `earlier` to `later` (later not before earlier).
double seconds_between(Instant later, Instant earlier) {
  // Whole seconds are subtracted as integers, so two large stamps close together keep their exact
  // difference; converting each to double first could round it away.
  const Span d{later.secs - earlier.secs, 0};
  std::int64_t nanos = static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos);
  std::uint64_t secs = d.secs;
  // With later not before earlier, a negative nanosecond difference comes with at least one whole
  // second, so the borrow can't wrap. From 5 s 700000000 ns to 7 s 100000000 ns, 2 s and
  // -600000000 ns become 1 s and 400000000 ns, or 1.4.
  if (nanos < 0) {
    --secs;
    nanos += kNanosPerSecond;
  }
  return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

// Orders the pair as seconds_between() needs it and puts the sign back afterwards: negative when a
// is the earlier, 0 when they are equal.
double signed_seconds(Instant a, Instant b) { return a < b ? -seconds_between(b, a) : seconds_between(a, b); }

Instant stamp(const Dynamic* v) { return v->as_timestamp(); }

EvalResult now(const CallContext*, std::span<Dynamic*>) { return Dynamic::from_timestamp(Instant::now()); }

EvalResult elapsed(const CallContext*, std::span<Dynamic*> a) {
  const Instant t = stamp(a[0]);
  const Instant present = Instant::now();
  // A script can hold a future stamp, for instance by adding 10 seconds to a fresh one. The test
  // keeps the unsigned subtraction in seconds_between() from wrapping.
  if (present < t) return internal::fail_with(arithmetic_error("Time-stamp is later than now"));
  return Dynamic::from_float(seconds_between(present, t));
}

EvalResult difference(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_float(signed_seconds(stamp(a[0]), stamp(a[1])));
}

// Seconds in messages: shortest digits, no exponent, no fraction when whole.
std::string seconds_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  base::append_float_plain(out, x);
  return out;
}

EvalError overflow(bool adding, const std::string& amount) {
  return arithmetic_error(std::string(adding ? "Timestamp overflow when adding " : "Timestamp overflow when subtracting ") +
                          amount + " second(s)");
}

// A timestamp moved by whole seconds; `forward` says which operator.
EngineResult<Instant> moved_by_int(Instant t, std::int64_t n, bool forward) {
  // The unsigned seconds of a Span have room for 2^63, the size of the lowest int64, which int64
  // can't hold as a positive number.
  const Span d{internal::magnitude(n), 0};
  // A negative step reverses the operator: t - (-3) compares true with false and adds 3, while t +
  // (-3) compares true with true and subtracts 3.
  const bool add = (n < 0) != forward;
  const std::optional<Instant> r = add ? added(t, d) : subtracted(t, d);
  // The message keeps the script's operator and signed amount, so a failing t + (-3) reads "adding
  // -3 second(s)".
  if (!r) return std::unexpected(overflow(forward, std::to_string(n)));
  return *r;
}

// A timestamp moved by seconds with a fraction, used to the millisecond.
EngineResult<Instant> moved_by_float(Instant t, double x, bool forward) {
  // Here the direction itself is flipped, so the messages below name the step as taken: a failing
  // t + (-2.5) reports subtracting 2.5.
  if (x < 0) {
    x = -x;
    forward = !forward;
  }
  // The limit is 2^63 seconds, and exactly that value still passes. NaN fails this and each later
  // comparison, which leaves millis at 0 and the time unmoved.
  if (x > 9223372036854775808.0) {
    return std::unexpected(arithmetic_error(std::string(forward ? "Integer overflow for timestamp add: "
                                                                : "Integer overflow for timestamp subtract: ") +
                                            seconds_text(x)));
  }
  const double product = x * 1000.0;
  std::uint64_t millis = 0;
  // Casting a double beyond the target type's range is undefined behaviour, so products from 2^64
  // up are held at the largest count.
  if (product >= 18446744073709551616.0) {
    millis = std::numeric_limits<std::uint64_t>::max();
  } else if (product >= 1.0) {
    // The cast drops the fraction: 1.2345 s gives about 1234.5 and then 1234 ms, split below into
    // 1 s and 234000000 ns. Steps under a millisecond stay at 0.
    millis = static_cast<std::uint64_t>(product);
  }
  const Span d{millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1000000u};
  const std::optional<Instant> r = forward ? added(t, d) : subtracted(t, d);
  if (!r) return std::unexpected(overflow(forward, seconds_text(x)));
  return *r;
}

// Forward fixes the operator at compile time, so one body yields a plain function pointer for +
// and another for -.
template <bool Forward>
EvalResult plus_int(const CallContext*, std::span<Dynamic*> a) {
  auto r = moved_by_int(stamp(a[0]), a[1]->as_int(), Forward);
  if (!r) return std::unexpected(std::move(r.error()));
  return Dynamic::from_timestamp(*r);
}

// The compound form writes through a[0] once the move has succeeded and returns unit, which is why
// its rows take the timestamp as &mut.
template <bool Forward>
EvalResult assign_int(const CallContext*, std::span<Dynamic*> a) {
  auto r = moved_by_int(stamp(a[0]), a[1]->as_int(), Forward);
  if (!r) return std::unexpected(std::move(r.error()));
  a[0]->as_timestamp_mut() = *r;
  return unit_result();
}

template <bool Forward>
EvalResult plus_float(const CallContext*, std::span<Dynamic*> a) {
  auto r = moved_by_float(stamp(a[0]), a[1]->as_float(), Forward);
  if (!r) return std::unexpected(std::move(r.error()));
  return Dynamic::from_timestamp(*r);
}

template <bool Forward>
EvalResult assign_float(const CallContext*, std::span<Dynamic*> a) {
  auto r = moved_by_float(stamp(a[0]), a[1]->as_float(), Forward);
  if (!r) return std::unexpected(std::move(r.error()));
  a[0]->as_timestamp_mut() = *r;
  return unit_result();
}

EvalResult eq(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(stamp(a[0]) == stamp(a[1])); }
EvalResult ne(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(stamp(a[0]) != stamp(a[1])); }
EvalResult lt(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(stamp(a[0]) < stamp(a[1])); }
EvalResult le(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(stamp(a[0]) <= stamp(a[1])); }
EvalResult gt(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(stamp(a[0]) > stamp(a[1])); }
EvalResult ge(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(stamp(a[0]) >= stamp(a[1])); }

constexpr const char* kElapsed = "Return the number of seconds between the current system time and the timestamp.";
constexpr const char* kAdd = "Add the specified number of `seconds` to the timestamp and return it as a new timestamp.";
constexpr const char* kAddAssign = "Add the specified number of `seconds` to the timestamp.";
constexpr const char* kSub =
    "Subtract the specified number of `seconds` from the timestamp and return it as a new timestamp.";
constexpr const char* kSubAssign = "Subtract the specified number of `seconds` from the timestamp.";
constexpr const char* kPair = "timestamp1: Instant, timestamp2: Instant -> bool";

// Rows sharing a name differ in their parameter types, so each signature must agree with what its
// function reads: INT with as_int, FLOAT with as_float. The template argument must match the
// operator too, true for + and +=, false for - and -=.
const SignatureRow kTimeRows[] = {
    {"timestamp", "-> Instant", &now, kVolatile, "Create a timestamp containing the current system time."},
    {"elapsed", "timestamp: Instant -> VeskResult", &elapsed, 0, kElapsed},
    {"get$elapsed", "timestamp: Instant -> VeskResult", &elapsed, 0, kElapsed},
    {"-", "timestamp1: Instant, timestamp2: Instant -> VeskResult", &difference, 0,
     "Return the number of seconds between two timestamps."},
    {"+", "timestamp: Instant, seconds: INT -> VeskResultOf<Instant >", &plus_int<true>, 0, kAdd},
    {"+=", "timestamp: &mut Instant, seconds: INT -> VeskResultOf<() >", &assign_int<true>, 0, kAddAssign},
    {"-", "timestamp: Instant, seconds: INT -> VeskResultOf<Instant >", &plus_int<false>, 0, kSub},
    {"-=", "timestamp: &mut Instant, seconds: INT -> VeskResultOf<() >", &assign_int<false>, 0, kSubAssign},
    {"==", kPair, &eq, 0, "Return `true` if two timestamps are equal."},
    {"!=", kPair, &ne, 0, "Return `true` if two timestamps are not equal."},
    {"<", kPair, &lt, 0, "Return `true` if the first timestamp is earlier than the second."},
    {"<=", kPair, &le, 0, "Return `true` if the first timestamp is earlier than or equals to the second."},
    {">", kPair, &gt, 0, "Return `true` if the first timestamp is later than the second."},
    {">=", kPair, &ge, 0, "Return `true` if the first timestamp is later than or equals to the second."},
    {"+", "timestamp: Instant, seconds: FLOAT -> VeskResultOf<Instant >", &plus_float<true>, 0, kAdd},
    {"+=", "timestamp: &mut Instant, seconds: FLOAT -> VeskResultOf<() >", &assign_float<true>, 0, kAddAssign},
    {"-", "timestamp: Instant, seconds: FLOAT -> VeskResultOf<Instant >", &plus_float<false>, 0, kSub},
    {"-=", "timestamp: &mut Instant, seconds: FLOAT -> VeskResultOf<() >", &assign_float<false>, 0, kSubAssign},
};

}  // namespace timestamps
}  // namespace

std::vector<NativeRefusal> register_time_basic_package(Module& module) { return internal::register_signature_rows(module, timestamps::kTimeRows); }

}  // namespace knotwarden::engine
