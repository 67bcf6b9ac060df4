// PropertyColumn: the values of one property key over every vertex slot (or
// every edge slot) of a TraversalGraph, typed: an integer or a float as
// itself, anything else only as "read the record". A scan that tests one
// key reads nine bytes per element from two dense arrays instead of the
// element's record and its property block, five where every cell is an
// integer that 32 bits hold (or empty): scans of such keys are bound by
// the bytes they read.
//
// The graph makes a column from its records at the first request and keeps
// it in line with them (TraversalGraph::property_column): a write notes the
// slot it changes, and the next request reads those slots again (update())
// instead of the whole table. A column handed out is not changed while
// anyone else holds it; it describes the records as they were when it was
// asked for, so a holder uses it only while the graph does not change (the
// graph's shared access).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "knotwarden/base/prefetch.hpp"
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
    for (std::uint32_t s = 0; s < slots; ++s) c.put_wide(s, value_of(s));
    c.settle();
    return c;
  }

  // The same, keeping beside each cell the stamp of the live element in
  // the slot (`stamp_of`, 0 for none): a reader of a reference then tells
  // from the column alone whether the reference is live (stamp_at()),
  // without reading the element's record. Edge columns keep them, since
  // the graph answers an edge's liveness only from its record.
  template <typename ValueOf, typename StampOf>
  static PropertyColumn make_with_stamps(std::uint32_t slots, ValueOf&& value_of, StampOf&& stamp_of) {
    PropertyColumn c = make(slots, value_of);
    c.stamped_ = true;
    c.stamps_.resize(slots);
    for (std::uint32_t s = 0; s < slots; ++s) c.stamps_[s] = stamp_of(s);
    return c;
  }

  // The cells of `from` in another order: position p holds what `from`
  // holds for slot slots[p] (every slot below from.slots()), in the same
  // store, without stamps. A reader whose walk meets the slots in that
  // order then reads the copy front to back instead of `from` at random.
  // `split(parts, work)` calls work(part) for each part in 0..parts-1, on
  // threads of its choosing; each part gathers a range of positions.
  template <typename Split>
  static PropertyColumn gathered(const PropertyColumn& from, std::span<const std::uint32_t> slots, unsigned parts,
                                 Split&& split) {
    PropertyColumn c;
    c.ints_ = from.ints_;
    c.floats_ = from.floats_;
    c.others_ = from.others_;
    c.store_ = from.store_;
    const std::size_t n = slots.size();
    c.cells_.resize(n);
    if (from.store_ == Store::kNarrow) c.narrow_.resize(n);
    if (from.store_ == Store::kWide) c.bits_.resize(n);
    split(parts, [&](unsigned part) {
      constexpr std::size_t kAhead = 16;
      const std::size_t end = n * (part + 1) / parts;
      for (std::size_t p = n * part / parts; p < end; ++p) {
        if (p + kAhead < end) from.prefetch_number(slots[p + kAhead]);
        const std::uint32_t s = slots[p];
        c.cells_[p] = from.cells_[s];
        if (from.store_ == Store::kNarrow) c.narrow_[p] = from.narrow_[s];
        if (from.store_ == Store::kWide) c.bits_[p] = from.bits_[s];
      }
    });
    return c;
  }

  // Brings the column in line with the records after a change: `slots`
  // slots from now on (new ones filled, dropped ones forgotten), and the
  // cells (and stamps, where it keeps them) of the slots in `changed` (any
  // order, repeats allowed) read again from value_of and stamp_of.
  template <typename ValueOf, typename StampOf>
  void update(std::uint32_t slots, std::span<const std::uint32_t> changed, ValueOf&& value_of, StampOf&& stamp_of) {
    const std::uint32_t before = this->slots();
    resize(slots);
    const auto read = [&](std::uint32_t s) {
      put(s, value_of(s));
      if (has_stamps()) stamps_[s] = stamp_of(s);
    };
    for (std::uint32_t s = before; s < slots; ++s) read(s);
    for (const std::uint32_t s : changed) {
      if (s < std::min(before, slots)) read(s);
    }
  }

  bool has_stamps() const { return stamped_; }
  // The stamp of the live element in `slot` (0: none); only where
  // has_stamps().
  std::uint32_t stamp_at(std::uint32_t slot) const { return slot < stamps_.size() ? stamps_[slot] : 0; }

  std::uint32_t slots() const { return static_cast<std::uint32_t>(cells_.size()); }
  Cell cell(std::uint32_t slot) const { return slot < cells_.size() ? cells_[slot] : Cell::kNone; }
  std::int64_t int_at(std::uint32_t slot) const {
    return store_ == Store::kNarrow ? narrow_[slot] : static_cast<std::int64_t>(bits_[slot]);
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
  // keeps its integers in 32 bits (narrow_ints()) or holds no number.
  const std::uint64_t* bits() const { return store_ == Store::kWide ? bits_.data() : nullptr; }
  // The integers of an int_only() column whose every integer 32 bits hold,
  // per slot (0 in an empty cell); else nullptr.
  const std::int32_t* narrow_ints() const { return store_ == Store::kNarrow ? narrow_.data() : nullptr; }
  // Asks for the cache lines a read of `slot` loads (its cell, its number
  // and its stamp), so that a loop reading slots at random can have many
  // misses in flight rather than one after another.
  void prefetch(std::uint32_t slot) const {
    if (slot >= cells_.size()) return;
    base::prefetch_for_read(&cells_[slot]);
    if (store_ == Store::kNarrow) base::prefetch_for_read(&narrow_[slot]);
    if (store_ == Store::kWide) base::prefetch_for_read(&bits_[slot]);
    if (stamped_) base::prefetch_for_read(&stamps_[slot]);
  }
  // The same for its cell and its number alone, for a reader that knows
  // the element is live.
  void prefetch_number(std::uint32_t slot) const {
    if (slot >= cells_.size()) return;
    base::prefetch_for_read(&cells_[slot]);
    if (store_ == Store::kNarrow) base::prefetch_for_read(&narrow_[slot]);
    if (store_ == Store::kWide) base::prefetch_for_read(&bits_[slot]);
  }
  std::uint64_t bytes() const {
    return cells_.capacity() + bits_.capacity() * sizeof(std::uint64_t) + narrow_.capacity() * sizeof(std::int32_t) +
           stamps_.capacity() * sizeof(std::uint32_t);
  }

 private:
  // How the numbers are kept: 32 bits each while every cell is empty or an
  // integer that fits (int_only() then holds), 64 bits each otherwise, and
  // not at all where the column holds no number but other values.
  enum class Store : std::uint8_t { kNarrow, kWide, kNone };

  // A cell of a column in the wide store, before settle().
  void put_wide(std::uint32_t s, const value::Value* v) {
    if (v == nullptr) return;
    if (const std::optional<std::int64_t> i = v->as_int()) {
      cells_[s] = Cell::kInt;
      bits_[s] = static_cast<std::uint64_t>(*i);
      ints_ = true;
    } else if (const std::optional<double> d = v->as_float()) {
      cells_[s] = Cell::kFloat;
      bits_[s] = std::bit_cast<std::uint64_t>(*d);
      floats_ = true;
    } else {
      cells_[s] = Cell::kOther;
      others_ = true;
    }
  }

  static bool fits_narrow(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
  }

  // From the wide store to the narrowest that holds the cells.
  void settle() {
    store_ = Store::kWide;
    if (int_only()) {
      bool narrow = true;
      for (const std::uint64_t b : bits_) narrow = narrow && fits_narrow(static_cast<std::int64_t>(b));
      if (narrow) {
        narrow_.resize(bits_.size());
        for (std::size_t s = 0; s < bits_.size(); ++s) narrow_[s] = static_cast<std::int32_t>(bits_[s]);
        std::vector<std::uint64_t>().swap(bits_);
        store_ = Store::kNarrow;
      }
    } else if (!ints_ && !floats_) {
      std::vector<std::uint64_t>().swap(bits_);
      store_ = Store::kNone;
    }
  }

  void widen() {
    if (store_ == Store::kWide) return;
    bits_.assign(cells_.size(), 0);
    if (store_ == Store::kNarrow) {
      for (std::size_t s = 0; s < cells_.size(); ++s) bits_[s] = static_cast<std::uint64_t>(std::int64_t{narrow_[s]});
      std::vector<std::int32_t>().swap(narrow_);
    }
    store_ = Store::kWide;
  }

  void resize(std::uint32_t slots) {
    if (has_stamps()) stamps_.resize(slots, 0);
    cells_.resize(slots, Cell::kNone);
    if (store_ == Store::kNarrow) narrow_.resize(slots, 0);
    if (store_ == Store::kWide) bits_.resize(slots, 0);
  }

  // A cell of a settled column. The kinds a column says it holds only
  // grow, so int_only() and its kin may answer false for a column that a
  // change brought back to one kind: scans then take their general loop.
  void put(std::uint32_t s, const value::Value* v) {
    const std::optional<std::int64_t> i = v != nullptr ? v->as_int() : std::nullopt;
    if (store_ == Store::kNarrow && (v == nullptr || (i && fits_narrow(*i)))) {
      cells_[s] = v == nullptr ? Cell::kNone : Cell::kInt;
      narrow_[s] = v == nullptr ? 0 : static_cast<std::int32_t>(*i);
      ints_ = ints_ || v != nullptr;
      return;
    }
    if (v == nullptr) {
      cells_[s] = Cell::kNone;
      return;
    }
    if (store_ == Store::kNone && !i && !v->as_float()) {
      cells_[s] = Cell::kOther;
      return;
    }
    widen();
    put_wide(s, v);
  }

  std::vector<Cell> cells_;
  std::vector<std::uint64_t> bits_;  // the integer, or the float's bits
  std::vector<std::int32_t> narrow_;  // in place of bits_ where every integer fits
  std::vector<std::uint32_t> stamps_;  // of make_with_stamps()
  // Which kinds of cell other than kNone it holds.
  bool ints_ = false;
  bool floats_ = false;
  bool others_ = false;
  Store store_ = Store::kWide;
  bool stamped_ = false;
};

}  // namespace knotwarden::graph
