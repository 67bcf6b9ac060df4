#include "knotwarden/engine/types/immutable_string.hpp"

#include <cstddef>
#include <new>

#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

void ImmutableString::count_copied_bytes(std::size_t bytes) noexcept { count_value_work(bytes / 64); }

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
