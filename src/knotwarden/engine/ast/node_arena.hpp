// NodeArena: storage for the statement payloads of one syntax tree, owned by
// the tree's Ast. A script of 10^5 declarations would otherwise allocate
// (and later free) one box per statement, which under the sanitizers costs
// more than reading the statement.
//
// Nodes sit one after another in chunks that grow from 1 KiB to 64 KiB;
// each is preceded by a header giving its slot's size and where its AstNode
// part begins, so the arena can destroy what it holds by walking the
// chunks. A node lives until its arena goes: a statement that held it and
// was dropped earlier (the optimizer drops dead code) leaves it in place.
// Only trees whose statements never move into another owner may use it:
// the parser places the statements of a script's own body here, never
// those of a script function, whose definition outlives the Ast.
//
// Move-only, one owner, no internal synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace knotwarden::engine {

struct AstNode;

class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(NodeArena&& o) noexcept
      : chunks_(std::move(o.chunks_)), used_(std::exchange(o.used_, 0)), room_(std::exchange(o.room_, 0)) {}
  NodeArena& operator=(NodeArena&& o) noexcept {
    if (this != &o) {
      clear();
      chunks_ = std::move(o.chunks_);
      used_ = std::exchange(o.used_, 0);
      room_ = std::exchange(o.room_, 0);
    }
    return *this;
  }
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() { clear(); }

  // A node built in place; the arena destroys it.
  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_base_of_v<AstNode, T>, "the arena holds syntax-tree nodes");
    static_assert(alignof(T) <= kAlign, "a node aligned beyond a word");
    constexpr std::size_t slot = sizeof(Header) + (sizeof(T) + kAlign - 1) / kAlign * kAlign;
    if (room_ - used_ < slot) grow(slot);
    std::byte* at = chunks_.back().get() + used_;
    T* node = ::new (at + sizeof(Header)) T(std::forward<Args>(args)...);
    const auto base = reinterpret_cast<std::byte*>(static_cast<AstNode*>(node)) - at;
    ::new (at) Header{static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(base)};
    used_ += slot;
    return node;
  }

  bool empty() const { return chunks_.empty(); }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8;
  static constexpr std::size_t kFirstChunk = 1024;
  static constexpr std::size_t kLargestChunk = 64 * 1024;
  struct Header {
    std::uint32_t slot;  // bytes from this header to the next one
    std::uint32_t base;  // bytes from this header to the node's AstNode part
  };
  static_assert(sizeof(Header) % kAlign == 0);

  struct Chunk {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t used = 0;  // bytes holding nodes, set when the next chunk starts
    std::byte* get() const { return bytes.get(); }
  };

  void grow(std::size_t slot);
  void clear() noexcept;

  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // bytes used in the newest chunk
  std::size_t room_ = 0;  // the newest chunk's size
};

}  // namespace knotwarden::engine
