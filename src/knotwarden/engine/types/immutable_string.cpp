#include "knotwarden/engine/types/immutable_string.hpp"

#include <cstddef>
#include <new>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

void ImmutableString::count_copied_bytes(std::size_t bytes) noexcept { count_value_work(bytes / 64); }

namespace {

// Bytes the character counts of long texts walked on this thread, for
// tests that show a loop's counts stay in proportion to what it appends
// (short texts, counted at no cost that matters, are not looked at).
std::uint64_t& counted_bytes() {
  thread_local std::uint64_t bytes = 0;
  return bytes;
}

}  // namespace

std::uint64_t chars_counted_bytes_for_testing() { return counted_bytes(); }

std::size_t ImmutableString::count_chars() const {
  const std::string_view text = view();
  if (text.size() > kUncountedBytes) counted_bytes() += text.size();
  const std::size_t n = base::count_utf8_starts(text);
  if (n < kUnknownChars) cell_->chars = static_cast<std::uint32_t>(n);
  return n;
}

std::size_t ImmutableString::byte_of_char_from(std::size_t at_byte, std::size_t at_char, std::size_t index) const {
  const std::string_view text = view();
  const auto starts_char = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  const std::uint32_t kept = cell_->chars;
  if (kept != kUnknownChars) {
    if (kept == text.size()) return index < text.size() ? index : text.size();
    if (index >= kept) return text.size();
    // The characters from `index` to the end, against those from the
    // walk's start to `index`: a read near the end (s[-1], a tail's cut)
    // walks the tail only.
    const std::size_t back = kept - index;
    if (back < index - at_char) {
      std::size_t seen = 0;
      for (std::size_t i = text.size(); i > 0;) {
        --i;
        if (starts_char(i) && ++seen == back) return i;
      }
    }
  }
  std::size_t n = at_char;
  for (std::size_t i = at_byte; i < text.size(); ++i) {
    if (starts_char(i)) {
      if (n == index) return i;
      ++n;
    }
  }
  // The walk counted every character on its way to the end.
  if (kept == kUnknownChars && n < kUnknownChars) cell_->chars = static_cast<std::uint32_t>(n);
  return text.size();
}

void ImmutableString::grow(std::string_view more, std::uint32_t more_chars) {
  own_cell();
  const std::uint32_t before = cell_->chars;
  cell_->text.append(more);
  // Kept only where both counts are known and their sum fits.
  cell_->chars = before != kUnknownChars && more_chars != kUnknownChars && before < kUnknownChars - more_chars
                     ? before + more_chars
                     : kUnknownChars;
}

void ImmutableString::truncate(std::size_t bytes, std::optional<std::size_t> kept_chars) {
  if (bytes >= size_bytes()) return;
  own_cell();
  // An all-ASCII text keeps one character a byte.
  const bool ascii = cell_->chars != kUnknownChars && cell_->chars == cell_->text.size();
  cell_->text.truncate(bytes);
  if (ascii) kept_chars = bytes;
  cell_->chars = kept_chars && *kept_chars < kUnknownChars ? static_cast<std::uint32_t>(*kept_chars) : kUnknownChars;
}

void ImmutableString::append(std::string_view more) {
  if (more.empty()) return;
  // The added text is counted only where the count so far is known: an
  // unknown one is counted whole at the next ask anyway.
  std::uint32_t more_chars = kUnknownChars;
  if (cell_->chars != kUnknownChars) {
    const std::size_t n = base::count_utf8_starts(more);
    if (n < kUnknownChars) more_chars = static_cast<std::uint32_t>(n);
  }
  grow(more, more_chars);
}

void ImmutableString::append(const ImmutableString& more) {
  if (more.empty()) return;
  if (more.cell_->chars == kUnknownChars) {
    append(more.view());
    return;
  }
  // (`more` may be this very string: its count is read before the
  // growth, and the text's append takes a view into its own buffer.)
  grow(more.view(), more.cell_->chars);
}

namespace {

// Slot 0 of a block, which is (cells + 1) cell-sized slots: how many of its
// cells live, plus one while its maker fills it.
struct BlockHeader {
  std::size_t live;
  std::size_t bytes;
};

BlockHeader& header_of(std::byte* block) { return *std::launder(reinterpret_cast<BlockHeader*>(block)); }

void unhold_block(std::byte* block) noexcept {
  BlockHeader& header = header_of(block);
  if (--header.live != 0) return;
  const std::size_t bytes = header.bytes;
  header.~BlockHeader();
  ::operator delete(block, bytes);
}

}  // namespace

void ImmutableString::release_block_cell(Cell* cell) noexcept {
  std::byte* const block = reinterpret_cast<std::byte*>(cell) - std::size_t{cell->slot} * sizeof(Cell);
  cell->~Cell();
  unhold_block(block);
}

ImmutableString::Cell* CellBlockMaker::place(std::string_view text) {
  Cell* cell = ::new (block_ + std::size_t{next_} * sizeof(Cell)) Cell{1, base::SmallString(text), next_};
  ++next_;
  ++header_of(block_).live;
  return cell;
}

ImmutableString CellBlockMaker::make_slow(std::string_view text) {
  if (block_ == nullptr && made_ < kOwnCells) {
    ++made_;
    return ImmutableString(text);
  }
  // Blocks double from 64 cells, so a producer that stops early leaves
  // little room unused.
  const std::uint32_t cells = cells_ == 0 ? 64 : (cells_ < kMaxBlockCells ? cells_ * 2 : cells_);
  drop_block();
  static_assert(sizeof(BlockHeader) <= sizeof(Cell) && alignof(Cell) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  const std::size_t bytes = (std::size_t{cells} + 1) * sizeof(Cell);
  block_ = static_cast<std::byte*>(::operator new(bytes));
  ::new (block_) BlockHeader{1, bytes};
  next_ = 1;
  cells_ = cells;
  return ImmutableString(place(text));
}

void CellBlockMaker::drop_block() noexcept {
  if (block_ != nullptr) unhold_block(std::exchange(block_, nullptr));
}

}  // namespace knotwarden::engine
