// Hashing of plain values: unseeded 64-bit FNV-1a, consistent with value_eq
// and the same in every run. The variant tag is written first; a Compressed
// value hashes exactly like the String holding its text.
//
// Pure functions, safe on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// Writes the value into the hasher state.
void hash_value(const Value& v, base::Fnv1a& h) noexcept;
// The fresh hash of one value.
std::uint64_t value_hash(const Value& v) noexcept;
// The hash key of a float: every NaN alike, 0.0 and -0.0 alike; the layout
// is fixed because hashes must match across runs.
std::uint64_t canonical_float_key(double x) noexcept;

// The exact identity of a scalar, by which the sack arena shares stored
// scalars. Finer than value_eq on purpose: a shared entry is read back in
// place of the value stored, so 0.0 and -0.0, or 1 and 1.0, must not meet.
// Every NaN is one key (their payloads are not observable), and a compressed
// text has the key of its decoded text (the empty text when it is damaged).
struct ScalarKey {
  // Hashed: the numbers are part of the key's hash and never change.
  enum class Kind : std::uint8_t { kNull = 0, kBool = 1, kInt = 2, kFloat = 3, kString = 4, kUuid = 5 };

  Kind kind = Kind::kNull;
  std::uint64_t bits = 0;  // a boolean's 0 or 1, an integer's or a float's bits
  Uuid128 uuid = 0;
  std::string text;

  bool operator==(const ScalarKey&) const = default;
};

// The key of a null, boolean, number, text or UUID; none for a list, object,
// map or record.
std::optional<ScalarKey> scalar_key_of(const Value& v);
// The fresh FNV-1a hash of a scalar key: the kind as u64, then nothing for
// null, u8 for a boolean, u64 of the bits of a number, the text, or the
// UUID's 16 little-endian bytes.
std::uint64_t hash_scalar_key(const ScalarKey& key) noexcept;

struct ScalarKeyHash {
  std::uint64_t operator()(const ScalarKey& k) const noexcept { return hash_scalar_key(k); }
};

}  // namespace knotwarden::value
