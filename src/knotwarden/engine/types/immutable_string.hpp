// ImmutableString: the engine's shared text (script strings, names, map
// keys). A handle to a reference-counted cell of (count, small string); the
// small string keeps up to 23 bytes inside the cell, so a name costs one
// allocation and a copy costs a count increment. The count is a plain
// integer: engine values never leave the thread that made them. Equality
// and hashing are by text.
//
// A producer of many strings at once (the parser, for the names of a long
// script) may take their cells from blocks (CellBlockMaker): one allocation
// for many cells. A block cell counts its holders as any cell does; the
// block goes with the last of its cells, so a string keeps no more than
// its own cell alive in meaning, and at most its block in memory.
//
// The cell also keeps the text's character count once it has been asked
// (the cell's padding holds it), and an append through append() moves it
// on by what it adds, so `s.len()` after `s += x` in a loop costs what x
// costs, not the length so far. A count equal to the byte length means
// every character is one byte: the n-th character is then the n-th byte.
// make_mut() forgets the count, as its caller may change the text at will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "knotwarden/base/small_string.hpp"

namespace knotwarden::engine {

class CellBlockMaker;

// Bytes the character counts of strings longer than 256 bytes have walked
// on this thread.
std::uint64_t chars_counted_bytes_for_testing();

class ImmutableString {
 public:
  ImmutableString() : ImmutableString(std::string_view{}) {}
  explicit ImmutableString(std::string_view text) : cell_(new Cell{1, base::SmallString(text)}) {
    if (text.size() > kUncountedBytes) count_copied_bytes(text.size());
  }
  // The owned string's buffer is released here; the text moves into the cell.
  explicit ImmutableString(std::string&& text) : ImmutableString(std::string_view(text)) {
    std::string().swap(text);
  }
  explicit ImmutableString(const char* text) : ImmutableString(std::string_view(text)) {}
  // The two texts one after the other, written once into the new cell.
  static ImmutableString concat(std::string_view a, std::string_view b) {
    ImmutableString out;
    if (a.size() + b.size() > kUncountedBytes) count_copied_bytes(a.size() + b.size());
    out.cell_->text.reserve(a.size() + b.size());
    out.cell_->text.append(a);
    out.cell_->text.append(b);
    return out;
  }
  ImmutableString(const ImmutableString& o) noexcept : cell_(o.cell_) { ++cell_->holders; }
  ImmutableString(ImmutableString&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  ImmutableString& operator=(ImmutableString o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~ImmutableString() {
    if (cell_ != nullptr && --cell_->holders == 0) {
      if (cell_->slot == 0) {
        delete cell_;
      } else {
        release_block_cell(cell_);
      }
    }
  }

  std::string_view view() const { return cell_->text.view(); }
  // The number of characters of the (well-formed UTF-8) text: every byte
  // that is no continuation byte starts one. Counted at the first call
  // after a change other than append(), then kept.
  std::size_t char_count() const {
    const std::uint32_t kept = cell_->chars;
    return kept != kUnknownChars ? kept : count_chars();
  }
  // Whether every character is one byte.
  bool is_ascii() const { return char_count() == cell_->text.size(); }
  // The byte offset of character `index`, or the text's size when it has
  // fewer. One walk at most, from the nearer end where the count is kept;
  // a walk that reaches the end keeps the count it made.
  std::size_t byte_of_char(std::size_t index) const {
    // Every character one byte, as most texts are: no call at all.
    const std::size_t size = cell_->text.size();
    if (cell_->chars != kUnknownChars && cell_->chars == size) return index < size ? index : size;
    return byte_of_char_from(0, 0, index);
  }
  // The byte offsets of characters `from` and `to` (from <= to), each as
  // byte_of_char gives it, in one walk.
  std::pair<std::size_t, std::size_t> bytes_of_chars(std::size_t from, std::size_t to) const {
    const std::size_t at = byte_of_char(from);
    return {at, at < size_bytes() ? byte_of_char_from(at, from, to) : at};
  }
  std::string str() const { return cell_->text.str(); }
  bool empty() const { return cell_->text.empty(); }
  std::size_t size_bytes() const { return cell_->text.size(); }
  std::size_t holders() const { return cell_->holders; }
  // Whether the text sits inside the cell (up to 23 bytes).
  bool text_inline() const { return cell_->text.is_inline(); }
  bool same_cell(const ImmutableString& o) const { return cell_ == o.cell_; }

  // Copy-on-write access: the handle owns its cell alone afterwards, and
  // its kept character count is forgotten.
  base::SmallString& make_mut() {
    own_cell();
    cell_->chars = kUnknownChars;
    return cell_->text;
  }
  // The text grown by `more` in the handle's own cell (copied first where
  // another handle holds it), its kept count moved on by `more`'s.
  void append(std::string_view more);
  void append(const ImmutableString& more);
  // The text cut to its first `bytes` (at a character's start), with
  // `kept_chars` characters where the caller knows them.
  void truncate(std::size_t bytes, std::optional<std::size_t> kept_chars);
  // The kept character count, without counting.
  std::optional<std::size_t> known_char_count() const {
    const std::uint32_t kept = cell_->chars;
    return kept != kUnknownChars ? std::optional<std::size_t>(kept) : std::nullopt;
  }

  friend bool operator==(const ImmutableString& a, const ImmutableString& b) {
    return a.cell_ == b.cell_ || a.view() == b.view();
  }
  friend bool operator==(const ImmutableString& a, std::string_view b) { return a.view() == b; }

 private:
  friend class CellBlockMaker;
  // A long text written into a new cell is work that no operation counts
  // (s + "x" in a loop copies the whole of s each turn): it counts against
  // the thread's value-work budget (ValueWorkBudget, dynamic.hpp), one
  // value per 64 bytes. Names and short texts cost nothing.
  static constexpr std::size_t kUncountedBytes = 256;
  static void count_copied_bytes(std::size_t bytes) noexcept;
  // byte_of_char walked on from character `at_char`, which starts at byte
  // `at_byte` (at_char <= index), or back from the end where that is
  // nearer.
  std::size_t byte_of_char_from(std::size_t at_byte, std::size_t at_char, std::size_t index) const;
  // A count not known yet, or too large to keep (counted at every ask).
  static constexpr std::uint32_t kUnknownChars = ~std::uint32_t{0};
  struct Cell {
    std::size_t holders;
    base::SmallString text;
    // 0 for a cell of its own, else the cell's place in its block (the
    // block's header sits `slot` cells before it).
    std::uint32_t slot = 0;
    // The text's character count, or kUnknownChars. Kept by a const
    // handle too: it says nothing the text does not.
    mutable std::uint32_t chars = kUnknownChars;
  };
  void own_cell() {
    if (cell_->holders != 1) {
      if (cell_->text.size() > kUncountedBytes) count_copied_bytes(cell_->text.size());
      Cell* fresh = new Cell{1, cell_->text, 0, cell_->chars};
      --cell_->holders;
      cell_ = fresh;
    }
  }
  std::size_t count_chars() const;
  void grow(std::string_view more, std::uint32_t more_chars);
  explicit ImmutableString(Cell* cell) noexcept : cell_(cell) {}
  static void release_block_cell(Cell* cell) noexcept;
  Cell* cell_;
};

// Makes strings whose cells come from blocks it allocates, each block
// holding up to kMaxBlockCells cells; the first kOwnCells strings it makes
// have cells of their own, so that a short producer costs no block (and the
// sanitizers watch each of its cells). The maker holds the block it fills
// until it moves on or goes; strings it made may outlive it.
// Not for use from several threads, as the strings it makes are not.
class CellBlockMaker {
 public:
  static constexpr std::size_t kOwnCells = 64;
  static constexpr std::uint32_t kMaxBlockCells = 1024;

  CellBlockMaker() = default;
  CellBlockMaker(const CellBlockMaker&) = delete;
  CellBlockMaker& operator=(const CellBlockMaker&) = delete;
  ~CellBlockMaker() { drop_block(); }

  ImmutableString make(std::string_view text) {
    if (block_ != nullptr && next_ <= cells_) return ImmutableString(place(text));
    return make_slow(text);
  }

 private:
  using Cell = ImmutableString::Cell;
  ImmutableString make_slow(std::string_view text);
  Cell* place(std::string_view text);
  void drop_block() noexcept;

  std::byte* block_ = nullptr;  // the block being filled
  std::uint32_t next_ = 1;      // its next free slot
  std::uint32_t cells_ = 0;     // its last slot
  std::size_t made_ = 0;        // strings made with cells of their own
};

}  // namespace knotwarden::engine
