// PropertyColumn: the values of one property key over every vertex slot (or
// every edge slot) of a TraversalGraph, typed: an integer or a float as
// itself, anything else only as "read the record". A scan that tests one
// key reads nine bytes per element from two dense arrays instead of the
// element's record and its property block, five where every cell is an
// integer that 32 bits hold (or empty): scans of such keys are bound by
// the bytes they read.
//
// The graph makes a column from its records on request and keeps it until
// a record of that kind changes (TraversalGraph::property_column). A column
// is immutable once made and shared by whoever holds it; it describes the
// records as they were when it was made, so a holder uses it only while the
// graph does not change (the graph's shared access).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

class PropertyColumn {
 public:
  enum class Cell : std::uint8_t {
    kNone,   // no element in the slot, or no such property
    kInt,    // an integer: int_at()
    kFloat,  // a float: float_at()
    kOther,  // any other value: the record holds it
  };

  // Made from `value_of(slot)`, the property's value in each of `slots`
  // slots (nullptr where there is none).
  template <typename ValueOf>
  static PropertyColumn make(std::uint32_t slots, ValueOf&& value_of) {
    PropertyColumn c;
    c.cells_.assign(slots, Cell::kNone);
    c.bits_.assign(slots, 0);
    for (std::uint32_t s = 0; s < slots; ++s) {
      const value::Value* v = value_of(s);
      if (v == nullptr) continue;
      if (const std::optional<std::int64_t> i = v->as_int()) {
        c.cells_[s] = Cell::kInt;
        c.bits_[s] = static_cast<std::uint64_t>(*i);
        c.ints_ = true;
      } else if (const std::optional<double> d = v->as_float()) {
        c.cells_[s] = Cell::kFloat;
        c.bits_[s] = std::bit_cast<std::uint64_t>(*d);
        c.floats_ = true;
      } else {
        c.cells_[s] = Cell::kOther;
        c.others_ = true;
      }
    }
    if (c.int_only()) {
      bool narrow = true;
      for (const std::uint64_t b : c.bits_) {
        const auto v = static_cast<std::int64_t>(b);
        narrow = narrow && v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
      }
      if (narrow) {
        c.narrow_.assign(slots, 0);
        for (std::uint32_t s = 0; s < slots; ++s) c.narrow_[s] = static_cast<std::int32_t>(c.bits_[s]);
        std::vector<std::uint64_t>().swap(c.bits_);
      }
    }
    return c;
  }

  std::uint32_t slots() const { return static_cast<std::uint32_t>(cells_.size()); }
  Cell cell(std::uint32_t slot) const { return slot < cells_.size() ? cells_[slot] : Cell::kNone; }
  std::int64_t int_at(std::uint32_t slot) const {
    return narrow_.empty() ? static_cast<std::int64_t>(bits_[slot]) : narrow_[slot];
  }
  double float_at(std::uint32_t slot) const { return std::bit_cast<double>(bits_[slot]); }
  // What the column holds for a slot of kind kInt or kFloat, as a value.
  value::Value number_at(std::uint32_t slot) const {
    return cells_[slot] == Cell::kInt ? value::Value::integer(int_at(slot)) : value::Value::float64(float_at(slot));
  }
  // Whether every cell is kNone or kInt: a comparison with an integer bound
  // then answers every slot from the two arrays alone.
  bool int_only() const { return !floats_ && !others_; }
  // Whether no cell is kOther: a comparison with a number bound then
  // answers every slot from the two arrays alone.
  bool numbers_only() const { return !others_; }
  // Whether every cell is kNone or kFloat.
  bool float_only() const { return !ints_ && !others_; }
  const Cell* cells() const { return cells_.data(); }
  // The integers or the floats' bits, per slot; nullptr where the column
  // keeps its integers in 32 bits (narrow_ints()).
  const std::uint64_t* bits() const { return narrow_.empty() ? bits_.data() : nullptr; }
  // The integers of an int_only() column whose every integer 32 bits hold,
  // per slot (0 in an empty cell); else nullptr.
  const std::int32_t* narrow_ints() const { return narrow_.empty() ? nullptr : narrow_.data(); }
  std::uint64_t bytes() const {
    return cells_.capacity() + bits_.capacity() * sizeof(std::uint64_t) + narrow_.capacity() * sizeof(std::int32_t);
  }

 private:
  std::vector<Cell> cells_;
  std::vector<std::uint64_t> bits_;  // the integer, or the float's bits
  std::vector<std::int32_t> narrow_;  // in place of bits_ where every integer fits
  // Which kinds of cell other than kNone it holds.
  bool ints_ = false;
  bool floats_ = false;
  bool others_ = false;
};

}  // namespace knotwarden::graph
