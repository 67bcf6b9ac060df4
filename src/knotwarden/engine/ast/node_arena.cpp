/*
 * Adds chunks as nodes fill them and destroys the nodes by stepping from header to header up to
 * each chunk's used count.
 */
#include "knotwarden/engine/ast/node_arena.hpp"

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine {

void NodeArena::grow(std::size_t slot) {
  std::size_t size = room_ == 0 ? kFirstChunk : (room_ < kLargestChunk ? room_ * 2 : room_);
  // A slot larger than the planned chunk gets a chunk of exactly its size, even past
  // kLargestChunk.
  if (size < slot) size = slot;
  if (!chunks_.empty()) chunks_.back().used = used_;
  // Uninitialised: a chunk's bytes are written only as nodes fill it.
  chunks_.push_back(Chunk{std::make_unique_for_overwrite<std::byte[]>(size), 0});
  used_ = 0;
  room_ = size;
}

void NodeArena::clear() noexcept {
  // The newest chunk's count lives only in used_ until now; without this its nodes would not be
  // destroyed.
  if (!chunks_.empty()) chunks_.back().used = used_;
  for (const Chunk& c : chunks_) {
    for (std::size_t at = 0; at < c.used;) {
      std::byte* slot = c.get() + at;
      const Header* h = std::launder(reinterpret_cast<const Header*>(slot));
      const std::size_t next = at + h->slot;
      std::launder(reinterpret_cast<AstNode*>(slot + h->base))->~AstNode();
      at = next;
    }
  }
  chunks_.clear();
  used_ = 0;
  room_ = 0;
}

}  // namespace knotwarden::engine
