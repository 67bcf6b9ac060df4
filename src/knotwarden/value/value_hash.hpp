// Hashing of plain values: unseeded 64-bit FNV-1a, consistent with value_eq
// and the same in every run. The variant tag is written first; a Compressed
// value hashes exactly like the String holding its text.
//
// Pure functions, safe on any number of threads.
#pragma once

#include <cstdint>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// Writes the value into the hasher state.
void hash_value(const Value& v, base::Fnv1a& h) noexcept;
// The fresh hash of one value.
std::uint64_t value_hash(const Value& v) noexcept;
// Writes the entries of an object or record independently of their order.
void hash_object_entries(const PropertyMap& m, base::Fnv1a& h) noexcept;
// The hash key of a float: every NaN alike, 0.0 and -0.0 alike; the layout
// is fixed because hashes must match across runs.
std::uint64_t canonical_float_key(double x) noexcept;

}  // namespace knotwarden::value
