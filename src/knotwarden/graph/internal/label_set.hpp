// LabelSet: the members of one label in a label index, an insertion-ordered
// set of ElementRefs. Removing a member moves the last member into its place
// (an order users see through label lookups). Members hash with FNV-1a over
// slot then stamp. Not thread-safe; owned by its label index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/graph/internal/hash_slots.hpp"

namespace knotwarden::graph::internal {

class LabelSet {
 public:
  // Adds `ref` at the end unless it is a member already.
  bool insert(ElementRef ref) {
    const std::uint64_t h = hash_element_ref(ref);
    if (find(ref, h) != HashSlots::kNone) return false;
    append(ref, h);
    return true;
  }

  // The inverse of erase: puts `ref` back at `pos` and the member that
  // filled the gap back at the end (kNoSlot or a position beyond: at the end).
  void insert_at(std::uint32_t pos, ElementRef ref) {
    const std::uint64_t h = hash_element_ref(ref);
    if (find(ref, h) != HashSlots::kNone) return;
    if (pos >= members_.size()) {
      append(ref, h);
      return;
    }
    const ElementRef moved = members_[pos];
    const auto last = static_cast<std::uint32_t>(members_.size());
    members_.push_back(moved);
    slots_.repoint(hash_element_ref(moved), pos, last);
    members_[pos] = ref;
    slots_.insert(h, pos, members_.size());
  }

  // Removes `ref`, the last member taking its place; answers the position it
  // had, or kNoSlot when it was no member.
  std::uint32_t erase(ElementRef ref) {
    const std::uint64_t h = hash_element_ref(ref);
    const std::uint32_t pos = find(ref, h);
    if (pos == HashSlots::kNone) return kNoSlot;
    const auto last = static_cast<std::uint32_t>(members_.size() - 1);
    slots_.erase(h, pos);
    if (pos != last) {
      slots_.repoint(hash_element_ref(members_[last]), last, pos);
      members_[pos] = members_[last];
    }
    members_.pop_back();
    return pos;
  }

  bool contains(ElementRef ref) const {
    return find(ref, hash_element_ref(ref)) != HashSlots::kNone;
  }

  std::span<const ElementRef> members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::size_t allowance() const {
    const std::size_t table = slots_.capacity() * 7 / 8;
    return members_.capacity() < table ? members_.capacity() : table;
  }

 private:
  void append(ElementRef ref, std::uint64_t h) {
    members_.push_back(ref);
    const auto pos = static_cast<std::uint32_t>(members_.size() - 1);
    slots_.insert(h, pos, members_.size());
  }

  std::uint32_t find(ElementRef ref, std::uint64_t h) const {
    return slots_.find(h, [&](std::uint32_t p) { return members_[p] == ref; });
  }

  std::vector<ElementRef> members_;
  HashSlots slots_;
};

}  // namespace knotwarden::graph::internal
