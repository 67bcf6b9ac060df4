// The fake-data generator behind the script type Fake: a SplitMix64 stream
// kept behind a mutex, the draws that turn its outputs into bounded
// integers, floats, picks, shuffles and UUIDs, forks by label, and the text
// builders of names and lorem ipsum. Everything is deterministic: the same
// seed and the same calls give the same values, byte for byte, in every
// build, so each draw below fixes how many outputs it takes and in what
// order (a seeded golden table in the tests holds this).
//
// FakeGenerator is shared (std::shared_ptr) by every copy of a script value
// and may be used from any thread: every method of the script type takes
// the mutex once for all of its draws, so the draws of one call are never
// interleaved with another call's. The draw functions work on a FakeState
// whose generator's mutex the caller holds (FakeGenerator::Locked).
//
// This file's source is compiled without multiply-add contraction: the float
// draws must round the same on every machine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "knotwarden/script/fake/fake_words.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::script::fake {

inline constexpr std::uint64_t kSplitMixIncrement = 0x9e3779b97f4a7c15;

// The SplitMix64 finaliser; a bijection on 64-bit values that maps 0 to 0.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// The record behind the mutex. `seed` and `stream` never change; `counter`
// moves by the increment at every draw.
struct FakeState {
  std::int64_t seed = 0;    // of the root generator; what seed() reports
  std::uint64_t stream = 0; // the key forks derive from
  std::uint64_t counter = 0;
};

// ---- Draws on a locked state ----

// SplitMix64: the first output of a stream seeded with s is mix64(s + G).
inline std::uint64_t next_u64(FakeState& s) {
  s.counter += kSplitMixIncrement;
  return mix64(s.counter);
}

// Uniform in [0, n) without bias (multiply, and reject the low products
// below 2^64 mod n); n >= 1. One output at least, even for n = 1.
inline std::uint64_t draw_below(FakeState& s, std::uint64_t n) {
  const std::uint64_t reject_below = (0 - n) % n;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(next_u64(s)) * n;
    if (static_cast<std::uint64_t>(p) >= reject_below) return static_cast<std::uint64_t>(p >> 64);
  }
}

// Uniform in [lo, hi], lo <= hi, in unsigned arithmetic throughout: the
// span of the full signed range is 2^64, where one raw output is the value.
std::int64_t draw_between(FakeState& s, std::int64_t lo, std::int64_t hi);

// The top 53 bits of one output as a fraction in [0, 1).
inline double unit_float_of(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// A float in [lo, hi) (lo when lo = hi) from a unit float x, for finite
// lo <= hi: (hi - lo) * x + lo, a rounding up to hi giving lo. Bounds whose
// difference overflows are halved first, so the result still spreads over
// the range instead of collapsing to lo.
double float_in_range(double x, double lo, double hi);

template <class T>
const T& pick_from(FakeState& s, std::span<const T> table) {
  return table[draw_below(s, table.size())];
}

// Fisher-Yates from the end; no draw for fewer than two elements.
template <class T>
void shuffle_in_place(FakeState& s, std::span<T> items) {
  for (std::size_t i = items.size(); i > 1;) {
    const std::size_t j = draw_below(s, i);
    --i;
    std::swap(items[i], items[j]);
  }
}

// Leaves a uniformly drawn ordered selection of k elements at the front
// (k <= size); k draws.
template <class T>
void partial_shuffle(FakeState& s, std::span<T> items, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = i + draw_below(s, items.size() - i);
    std::swap(items[i], items[j]);
  }
}

// Version 4, RFC 4122 variant: two outputs, the first the high half.
value::Uuid128 draw_uuid(FakeState& s);

// ---- Text ----

// The first character upper-cased when it is an ASCII letter a to z.
void append_capitalized(std::string& out, std::string_view text);
std::string capitalize_first(std::string_view text);
// Only the ASCII letters (lower-cased) and digits; every other character,
// non-ASCII ones included, is dropped.
void append_alnum_lowercase(std::string& out, std::string_view text);
std::string keep_alnum_lowercase(std::string_view text);

// The words of a text split at Unicode white space, each through
// keep_alnum_lowercase, the ones that become empty skipped.
class CleanWords {
 public:
  explicit CleanWords(std::string_view text) : rest_(text) {}
  std::optional<std::string> next_clean_word();

 private:
  std::string_view rest_;
};
// The clean words joined by periods (the local part of an e-mail address
// made from a name); empty when there are none.
std::string split_name_words(std::string_view name);

// 6 to 14 lorem words, the first capitalized, sometimes one comma (never
// after the first two words or the last), and a period.
void append_lorem_sentence(FakeState& s, std::string& out);
// 3 to 7 lorem sentences joined by blanks.
void append_lorem_paragraph(FakeState& s, std::string& out);
// A text of exactly `length` bytes: the opening sentence, then paragraphs
// after blank lines, cut to the length with a period as its last byte
// (empty for 0). The material is ASCII, so a cut never splits a character.
std::string lorem_text(FakeState& s, std::size_t length);

// ---- The shared generator ----

class FakeGenerator {
 public:
  // Seed s: stream and counter are its 64 bits.
  explicit FakeGenerator(std::int64_t seed)
      : state_{seed, static_cast<std::uint64_t>(seed), static_cast<std::uint64_t>(seed)} {}
  FakeGenerator(std::int64_t seed, std::uint64_t stream) : state_{seed, stream, stream} {}

  static std::shared_ptr<FakeGenerator> with_seed(std::int64_t seed) {
    return std::make_shared<FakeGenerator>(seed);
  }
  // Seeded by one output of the thread's random generator, shifted to a
  // value from 0 to 2^63 - 1, so that the seed it reports repeats the run.
  static std::shared_ptr<FakeGenerator> with_random_seed();

  // A new generator for the label's stream: depends on this generator's
  // stream and the label only, never on what was drawn.
  std::shared_ptr<FakeGenerator> fork(std::string_view label) const;

  std::int64_t seed() const {
    std::lock_guard lock(mu_);
    return state_.seed;
  }
  double next_unit_float() {
    std::lock_guard lock(mu_);
    return unit_float_of(next_u64(state_));
  }

  // The state under the mutex for as long as this lives.
  class Locked {
   public:
    explicit Locked(FakeGenerator& g) : lock_(g.mu_), state_(g.state_) {}
    FakeState& operator*() { return state_; }

   private:
    std::lock_guard<std::mutex> lock_;
    FakeState& state_;
  };

 private:
  mutable std::mutex mu_;
  FakeState state_;  // guarded by mu_
};

}  // namespace knotwarden::script::fake
