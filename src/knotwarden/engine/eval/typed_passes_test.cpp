// Loops whose passes are typed instructions alone, which the machine runs
// with their locals (and a counting loop's number) held in its own
// registers (Run::typed_passes), and passes with calls among those
// instructions: generated from the accumulator's first kind, the loop's
// form (a counting loop with and without a counter, a `while`, a `loop`
// that breaks, `do` ... `while` and `do` ... `until`), a body of typed
// statements (op-assignments of every operator, an accumulator that
// another statement reads, two and three changed locals, `if`/`else` and
// `!`, a kind that changes part-way, an overflow, a division by zero, a
// write to the loop's variable, the loop's counter read, a test of the
// accumulator, a value dropped, a `while` inside, `break` and `continue`,
// declarations on the pass's level and in blocks that a `break` or
// `continue` leaves, strings grown, and calls of every form among them),
// the range, where the loop stands and whether the run keeps data limits;
// each held to the general road at every operation limit and under a
// progress callback, which the run must ask at the same counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"

namespace knotwarden::engine::internal::typed_pass_cases {
namespace {

using testing::expect_scripts_same_as_general_at_both_levels;
using testing::filled;
using testing::outcome_text;

// With the data limits a script run has, or none (where a string local
// grows in place).
Engine typed_engine(OptLevel level, bool data_limits = true) {
  Engine engine = data_limits ? Engine::for_scripts() : Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  engine.max_operations = 20000;
  return engine;
}

// `s`'s first value: an integer, a float, one an overflow is near, and
// kinds the typed way does not take.
constexpr const char* kFirsts[] = {"0", "0.5", "9223372036854775000", "\"x\"", "\"\"", "true"};

// The pass's statements over `s`, `t` and `w` (integers at first) and the
// loop's variable `i`.
constexpr const char* kBodies[] = {
    "s += i;",
    "s -= i * 2;",
    "s *= 3;",
    "s /= i - 2;",
    "s %= i + 1;",
    "s = s + i;",
    "s += i; t += 1;",
    "s += i; t += s;",
    "s += i; t -= 1; w += 2;",
    "t += s; s = i;",
    "if i % 3 == 0 { s += i; } else { s -= 1; }",
    "if !(i > 2) && i != 0 { s += 1; } t += i;",
    "s += -i; t = -t;",
    "let k = -(i * 0.5); s += k; t -= -(i % 3); if !(s < -40) { w += 1; }",
    "s += 2 * i - t; if 30 < i { t += 3 % (i + 1); }",
    "if i == 5 { s += 0.5; } s += i;",
    "if i == 4 { t = 1.5; } t *= 2; s += t;",
    "i += 1; s += i;",
    "while t < i { t += 1; } s += t;",
    "s += i; if s > 50 { break; }",
    "if i % 2 == 0 { continue; } s += i; t += 1;",
    "s += 1.5; t += i * i;",
    "s += c * 2;",
    "let k = i * 2; s += k;",
    "let k = s; s += i; t += k;",
    "let k = 0.5; let m = i; s += k; t += m;",
    "let k = i; k += 1; s += k;",
    "if i % 3 == 0 { let k = i * 2; s += k; } t += 1;",
    "let k = i % 4; if k == 0 { continue; } s += k;",
    "let k = i; if k > 4 { let m = k * 2; if m > 30 { break; } s += m; } t += k;",
    "if i > 2 { let k = 1.5; if i % 2 == 0 { let m = i; t += m; } s += k; }",
    "s += \"ab\";",
    "s += \"ab\"; if i % 4 == 0 { s += \"c\"; }",
    "let k = \"q\"; s += k; t += i;",
    "if i <= 3 || i >= 30 { s += 1; } t += (i % 4) - (i % 3) * 2;",
    "s += 100 % (i - 3);",
    "w = (-9223372036854775807 - 1) % (0 - 1 - i % 2); s += i;",
    // A test and an operator of the accumulator, whatever its kind; two
    // locals changed by the loop's number; two held floats (t one from
    // its first pass); a value made and dropped.
    "if s < 30 { s += 2; } t += 1;",
    "t = s * 2;",
    "s -= i; t -= i;",
    "t += 0.5; s *= 1.5; s += 1;",
    "i + 1; s += i;",
    // Calls among typed statements: their values of any kind, read into
    // locals and held ones, a callee that fails at one pass, one that
    // recurses, a native method, a pointer kept and made at the call.
    "s += g(i); t += 1;",
    "let k = g(i) * 2; s += k; t += i;",
    "if i % 3 == 0 { s += g(i); } else { t += g(t % 9); } w += 1;",
    "s += q(i); t += i;",
    "t = q(i); s += t;",
    "s += r(i % 5) + Fn(\"g\").call(i); t += 1;",
    "let p = Fn(\"g\"); s += p.call(i) + call(p, i % 3); t += i;",
    "s += g(i); if g(s % 7) > 5 { break; } t += 1;",
    "s += \"ab\".len(); let k = g(i); if k % 2 == 0 { continue; } t += k;",
    "s += g(i); if i == 11 { t += g(99); } t += 1;",
};

// (Loops of fewer than 16 passes keep the dispatch loop: one of them.)
// A range, and the first and the last number of its passes.
struct Range {
  const char* text;
  const char* first;
  const char* last;
};
constexpr Range kRanges[] = {{"0..7", "0", "6"}, {"-9..=9", "-9", "9"}, {"0..40", "0", "39"}};

// The loop: `$R` its range, `$A`/`$Z` its first and last number, `$B`
// its body. A counting loop's variable alone, or with a counter; a
// `while`, a `loop` and a `do` step `i` themselves first (so that a
// `continue` does not skip the step), and have a `c` of their own.
constexpr const char* kLoops[] = {
    "for i in $R { $B }",
    "for (i, c) in $R { $B }",
    "let c = 3; let i = $A - 1; while i < $Z { i += 1; $B }",
    "let c = 3; let i = $A - 1; loop { if i >= $Z { break; } i += 1; $B }",
    "let c = 3; let i = $A - 1; do { i += 1; $B } while i < $Z;",
    "let c = 3; let i = $A - 1; do { i += 1; $B } until i >= $Z;",
};

// Where the loop stands: `$L` the loop, its locals declared before it.
constexpr const char* kPlaces[] = {
    "let s = $F; let t = 0; let w = 0; $L [s, t, w]",
    "fn run(k) { let s = $F; let t = k; let w = 0; $L [s, t, w] } let r = []; for o in 0..3 { r.push(run(o)); } r",
};
// The functions the bodies call, before every script: g fails for 99,
// q's value turns a float after 20 passes, r recurses.
constexpr const char* kCalled =
    "fn g(a) { if a == 99 { throw a; } a + 1 } fn q(a) { if a > 20 { 0.5 } else { a } } "
    "fn r(n) { if n == 0 { 0 } else { n + r(n - 1) } } ";

std::vector<std::string> typed_scripts(const char* place) {
  std::vector<std::string> out;
  for (const char* first : kFirsts) {
    for (const char* body : kBodies) {
      for (const Range& range : kRanges) {
        for (const char* form : kLoops) {
          const std::string loop =
              filled(filled(filled(filled(form, "$R", range.text), "$A", range.first), "$Z", range.last), "$B", body);
          out.push_back(kCalled + filled(filled(place, "$F", first), "$L", loop));
        }
      }
    }
  }
  // An even count, so that each script keeps its optimization level.
  if (out.size() % 2 != 0) out.push_back(out.back());
  return out;
}

// The place, and whether the run keeps data limits.
class TypedPassSweepTest : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {
 protected:
  const char* place() const { return kPlaces[std::get<0>(GetParam())]; }
  Engine engine(OptLevel level) const { return typed_engine(level, std::get<1>(GetParam())); }
};

TEST_P(TypedPassSweepTest, GeneratedLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(typed_scripts(place()),
                                                [this](OptLevel level) { return engine(level); });
}

// A progress callback is asked at the same counts on both roads, where it
// lets the run go on and where it ends it at its third asking, at an
// interval that falls inside a pass and at one that spans several.
TEST_P(TypedPassSweepTest, ProgressCallbacksSeeTheSameCounts) {
  for (const std::string& script : typed_scripts(place())) {
    for (const std::uint64_t interval : {1u, 7u, 61u}) {
      for (const bool ends : {false, true}) {
        std::string seen[2];
        std::string outcome[2];
        for (int road = 0; road < 2; ++road) {
          Engine run = engine(OptLevel::Basic);
          if (road == 1) testing::use_general_path(run);
          run.progress_interval = interval;
          run.progress_callback = [&seen, road, ends, asked = 0](std::uint64_t count) mutable
              -> std::optional<Dynamic> {
            seen[road] += std::to_string(count) + " ";
            if (ends && ++asked == 3) return Dynamic::from_int(static_cast<std::int64_t>(count));
            return std::nullopt;
          };
          outcome[road] = testing::run_text(run, script);
        }
        ASSERT_EQ(outcome[0], outcome[1]) << script << " interval " << interval;
        ASSERT_EQ(seen[0], seen[1]) << script << " interval " << interval;
      }
    }
  }
}

// Passes that declare, run where the scope is at or near the bound on its
// variables: each fails where the general road fails, at the same
// declaration, or runs to its end as it does (the bound from one under
// what the loop's own locals need to past what its passes need; blocks
// that declare side by side; a bound met in a late pass only).
TEST(TypedPassVariableBoundTest, DeclaringPassesMeetTheBoundWhereTheGeneralRoadDoes) {
  const std::vector<std::string> scripts = {
      "let s = 0; for i in 0..40 { let k = i; let m = k * 2; s += m; } s",
      "let s = 0; let i = 0; while i < 40 { i += 1; if i > 3 { let k = i; let m = k; s += m; } } s",
      "let s = 0; let i = 0; loop { i += 1; let k = i; if k > 30 { break; } s += k; } s",
      "let s = 0.5; let i = 0; do { i += 1; let k = 0.25; if i % 2 == 0 { continue; } s += k; } while i < 30; s",
      "let s = 0; for i in 0..40 { if i % 2 == 0 { let a = i; s += a; } else { let b = 1; s += b; } } s",
      "let s = 0; for i in 0..40 { if i == 35 { let a = 1; let b = a; let c = b; s += c; } s += 1; } s",
  };
  for (std::size_t bound = 2; bound <= 6; ++bound) {
    expect_scripts_same_as_general_at_both_levels(scripts, [bound](OptLevel level) {
      Engine engine = typed_engine(level);
      engine.max_variables = bound;
      return engine;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Places, TypedPassSweepTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kPlaces)), ::testing::Bool()));

}  // namespace
}  // namespace knotwarden::engine::internal::typed_pass_cases
