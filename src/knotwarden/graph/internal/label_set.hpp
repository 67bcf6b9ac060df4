// LabelSet: the members of one label in a label index, an insertion-ordered
// set of ElementRefs. Removing a member moves the last member into its place
// (an order users see through label lookups). Members hash with FNV-1a over
// slot then stamp. Not thread-safe; owned by its label index.
//
// A vertex just added is a member of no set, so it is appended without a
// probe, and members appended so are hashed only when a later change needs
// to find one: a load of a million vertices under one label then writes a
// list instead of probing a table that doubles its way up. The table is
// then built at the size that adding them one by one would have left, and
// is counted at that size from the start, so that the memory a graph
// reports does not depend on when it was built.
#pragma once

#include <algorithm>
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
    hash_appended();
    const std::uint64_t h = hash_element_ref(ref);
    if (find(ref, h) != HashSlots::kNone) return false;
    append(ref, h);
    return true;
  }

  // Adds at the end a `ref` that the caller knows is no member (a vertex
  // just placed in a slot no live vertex held).
  void append_new(ElementRef ref) { members_.push_back(ref); }
  // Room for one append_new, which then cannot fail.
  void make_room_for_one() {
    // Grown as push_back grows it.
    if (members_.size() == members_.capacity()) {
      members_.reserve(members_.size() + std::max<std::size_t>(members_.size(), 1));
    }
  }

  // Room for one insert or insert_at of a ref that is no member, which then
  // cannot fail: the members appended unhashed are hashed (as either would
  // hash them) and the list and the table grown as either would grow them.
  void make_room_for_insert() {
    hash_appended();
    make_room_for_one();
    slots_.reserve(members_.size() + 1);
  }

  // The inverse of erase: puts `ref` back at `pos` and the member that
  // filled the gap back at the end (kNoSlot or a position beyond: at the end).
  void insert_at(std::uint32_t pos, ElementRef ref) {
    hash_appended();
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
    hashed_ = members_.size();
  }

  // Removes `ref`, the last member taking its place; answers the position it
  // had, or kNoSlot when it was no member.
  std::uint32_t erase(ElementRef ref) {
    hash_appended();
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
    hashed_ = members_.size();
    return pos;
  }

  bool contains(ElementRef ref) const {
    if (find(ref, hash_element_ref(ref)) != HashSlots::kNone) return true;
    return std::find(members_.begin() + static_cast<std::ptrdiff_t>(hashed_), members_.end(), ref) != members_.end();
  }

  std::span<const ElementRef> members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::size_t allowance() const {
    const std::size_t table = slots_.size_grown_to(members_.size()) * 7 / 8;
    return members_.capacity() < table ? members_.capacity() : table;
  }

 private:
  void append(ElementRef ref, std::uint64_t h) {
    members_.push_back(ref);
    const auto pos = static_cast<std::uint32_t>(members_.size() - 1);
    slots_.insert(h, pos, members_.size());
    hashed_ = members_.size();
  }

  // Hashes the members appended unhashed, into a table sized once for all.
  void hash_appended() {
    if (hashed_ == members_.size()) return;
    slots_.grow_as_if_to(members_.size());
    for (; hashed_ < members_.size(); ++hashed_) {
      slots_.insert(hash_element_ref(members_[hashed_]), static_cast<std::uint32_t>(hashed_), hashed_ + 1);
    }
  }

  // Among the hashed members only.
  std::uint32_t find(ElementRef ref, std::uint64_t h) const {
    return slots_.find(h, [&](std::uint32_t p) { return members_[p] == ref; });
  }

  std::vector<ElementRef> members_;
  HashSlots slots_;
  std::size_t hashed_ = 0;  // members_[0, hashed_) are in slots_
};

}  // namespace knotwarden::graph::internal
