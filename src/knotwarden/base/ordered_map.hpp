// OrderedMap<K, V, Less>: a map with unique keys kept in Less order, as a
// B-tree over entries that never move. A red-black tree costs an allocation
// and a node of three pointers per entry, and a lookup chases one pointer
// per level (17 of them at 10^5 entries); here the tree's nodes hold up to
// kSlots entries' addresses, each beside a word of its key when Less gives
// one (MapKeyLess: the first 8 bytes), so a lookup reads a few packed nodes
// and touches an entry only where the words tie. The entries themselves
// live in chunks the map allocates in growing sizes, a freed entry's room
// going to the next one made. The interface is std::map's where it is used
// here (with heterogeneous lookups and try_emplace for a transparent Less).
//
// Validity: as std::map's, a pointer or reference to an entry holds until
// that entry is erased (or the map cleared, assigned or destroyed). Unlike
// std::map's, an iterator is a position in the tree: any insert or erase
// invalidates every iterator of the map (end() included). A walk that lets
// other code change the map between steps finds its place again by key.
//
// Layout: a node is a header (parent, its index among the parent's
// children, slot count and capacity, leaf or not), then its slots, then, in
// an inner node, kSlots + 1 child pointers. Slots sit in inner nodes too (a
// classic B-tree, no copies of keys as separators). Only a root that is a
// leaf is smaller than kSlots: it grows by four, and the first one shares
// its allocation with the first chunk of entries, so a map of up to four
// entries costs one block. Splits are biased toward the end being inserted
// at: entries added in ascending order fill their nodes.
//
// Keys stamp: keys_stamp() names the map's set of keys as it stands, a
// number no other map of any thread was given. A map that gains an entry
// (copies and assignments included) drops its stamp, and the next ask
// gives it a new one; erasing keeps it, since its keys only shrink. So a
// map whose stamp is one a caller saw holds no key that map lacked then:
// a caller that found a key absent needs no look for it again while the
// stamp stays. A gain costs one store; only the ask takes a number.
//
// Plain value type: one owner, no internal synchronisation. Moving the map
// moves its pointers (entries keep their addresses). Relies on the standard
// library only.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace knotwarden::base {

// A keys stamp no map has had (never 0).
inline std::uint64_t fresh_keys_stamp() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class K, class V, class Less>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using key_compare = Less;
  using reference = value_type&;
  using const_reference = const value_type&;

 private:
  // Whether Less gives a word of each key that orders as the keys do where
  // the words differ (Less::head), and a probe of a looked-up key
  // (Less::probe, whose .head is that word) to compare with entries.
  static constexpr bool kHeads = requires(const K& k) {
    { Less::head(k) } -> std::same_as<std::uint64_t>;
  };

  // Whether Less also orders a stored key against a probe whose head ties
  // the key's by one three-way comparison (Less::tie_order: below 0, 0 or
  // above 0 as the stored key is below, equal to or above the probe).
  static constexpr bool kTies = requires(const K& k) {
    { Less::tie_order(k, Less::probe(k)) } -> std::same_as<int>;
  };

  struct Slot {
    std::uint64_t head;  // Less::head of the entry's key, or 0
    value_type* entry;
  };
  struct Node {
    Node* parent;
    std::uint8_t pos;       // index among the parent's children
    std::uint8_t count;     // slots in use
    std::uint8_t capacity;  // slots
    bool leaf;
    bool in_chunk;  // the first root, inside the first chunk's block
  };
  // A block of entries; the first also holds the first root.
  struct Chunk {
    Chunk* next;
    std::size_t bytes;
    std::uint32_t capacity;
    std::uint32_t used;
  };

  static constexpr std::uint32_t kSlots = 32;
  static constexpr std::uint32_t kMinFill = kSlots / 4;
  static constexpr std::uint32_t kFirstCapacity = 4;  // the first root's slots and the first chunk's entries
  static constexpr std::uint32_t kChunkMost = 64;
  static constexpr std::uint32_t kScanMost = 16;  // a node this small is scanned, not searched
  static constexpr std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
  static constexpr std::size_t kSlotOffset = align_up(sizeof(Node), alignof(Slot));
  static constexpr std::size_t kChildOffset = align_up(kSlotOffset + kSlots * sizeof(Slot), alignof(Node*));
  static constexpr std::size_t kInnerBytes = kChildOffset + (kSlots + 1) * sizeof(Node*);
  static constexpr std::size_t kEntryOffset = align_up(sizeof(Chunk), alignof(value_type));
  static_assert(alignof(value_type) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(sizeof(value_type) >= sizeof(void*), "a free entry holds the next free one's address");

  static Slot* slot(const Node* n, std::uint32_t i) noexcept {
    return reinterpret_cast<Slot*>(reinterpret_cast<char*>(const_cast<Node*>(n)) + kSlotOffset) + i;
  }
  static Node*& child(const Node* n, std::uint32_t i) noexcept {
    return reinterpret_cast<Node**>(reinterpret_cast<char*>(const_cast<Node*>(n)) + kChildOffset)[i];
  }
  static const K& key_at(const Node* n, std::uint32_t i) noexcept { return slot(n, i)->entry->first; }
  static std::size_t leaf_bytes(std::uint32_t capacity) noexcept { return kSlotOffset + capacity * sizeof(Slot); }
  static void set_child(Node* n, std::uint32_t i, Node* c) noexcept {
    child(n, i) = c;
    c->parent = n;
    c->pos = static_cast<std::uint8_t>(i);
  }
  // Moves `n` slots to slots they do not overlap.
  static void copy_slots(Slot* to, const Slot* from, std::uint32_t n) noexcept {
    if (n != 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Slot));
  }
  // Moves `n` slots within node `at` from slot `from` to slot `to`, in
  // pieces that do not overlap: the address sanitizer's memmove copies a
  // byte at a time, its memcpy is the library's.
  static void shift_within(Node* at, std::uint32_t to, std::uint32_t from, std::uint32_t n) noexcept {
    if (n == 0 || to == from) return;
    const std::uint32_t step = to > from ? to - from : from - to;
    if (to > from) {
      for (std::uint32_t rest = n; rest > 0;) {
        const std::uint32_t c = std::min(step, rest);
        rest -= c;
        copy_slots(slot(at, to + rest), slot(at, from + rest), c);
      }
    } else {
      for (std::uint32_t done = 0; done < n;) {
        const std::uint32_t c = std::min(step, n - done);
        copy_slots(slot(at, to + done), slot(at, from + done), c);
        done += c;
      }
    }
  }

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = OrderedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() noexcept = default;
    // An iterator reads as a const one (a template: never the copy).
    template <bool Other>
      requires(Const && !Other)
    Iter(const Iter<Other>& o) noexcept : node_(o.node_), pos_(o.pos_) {}  // NOLINT: implicit on purpose

    reference operator*() const noexcept { return *slot(node_, pos_)->entry; }
    pointer operator->() const noexcept { return slot(node_, pos_)->entry; }
    Iter& operator++() noexcept {
      if (!node_->leaf) {
        node_ = child(node_, pos_ + 1);
        while (!node_->leaf) node_ = child(node_, 0);
        pos_ = 0;
        return *this;
      }
      ++pos_;
      // Past a node's last slot: the parent's slot after it, or the end
      // (the root's position past its last slot).
      while (pos_ == node_->count && node_->parent != nullptr) {
        pos_ = node_->pos;
        node_ = node_->parent;
      }
      return *this;
    }
    Iter operator++(int) noexcept {
      Iter old = *this;
      ++*this;
      return old;
    }
    Iter& operator--() noexcept {
      if (!node_->leaf) {
        node_ = child(node_, pos_);
        while (!node_->leaf) node_ = child(node_, node_->count);
        pos_ = node_->count - 1u;
        return *this;
      }
      while (pos_ == 0) {
        pos_ = node_->pos;
        node_ = node_->parent;
      }
      --pos_;
      return *this;
    }
    Iter operator--(int) noexcept {
      Iter old = *this;
      --*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.node_ == b.node_ && a.pos_ == b.pos_; }

   private:
    friend class OrderedMap;
    friend class Iter<!Const>;
    Iter(Node* n, std::uint32_t p) noexcept : node_(n), pos_(p) {}

    Node* node_ = nullptr;
    std::uint32_t pos_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  OrderedMap() noexcept = default;
  explicit OrderedMap(const Less& less) : less_(less) {}
  OrderedMap(std::initializer_list<value_type> items) : OrderedMap() { insert(items.begin(), items.end()); }
  template <class It>
  OrderedMap(It first, It last) : OrderedMap() {
    insert(first, last);
  }
  // Delegating: a copy that fails halfway is destroyed as a map.
  OrderedMap(const OrderedMap& o) : OrderedMap(o.less_) {
    for (const value_type& e : o) append_greatest(e);
  }
  OrderedMap(OrderedMap&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        chunks_(std::exchange(o.chunks_, nullptr)),
        free_(std::exchange(o.free_, nullptr)),
        stamp_(o.stamp_.load(std::memory_order_relaxed)),
        less_(o.less_) {
    o.stamp_.store(0, std::memory_order_relaxed);
  }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      OrderedMap copy(o);
      swap(copy);
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }
  OrderedMap& operator=(std::initializer_list<value_type> items) {
    OrderedMap copy(items);
    swap(copy);
    return *this;
  }
  ~OrderedMap() { clear(); }

  void swap(OrderedMap& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(chunks_, o.chunks_);
    std::swap(free_, o.free_);
    const std::uint64_t stamp = stamp_.load(std::memory_order_relaxed);
    stamp_.store(o.stamp_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.stamp_.store(stamp, std::memory_order_relaxed);
    std::swap(less_, o.less_);
  }
  friend void swap(OrderedMap& a, OrderedMap& b) noexcept { a.swap(b); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // (A map read from several threads at once may give each its own
  // stamp: any of them names the keys.)
  std::uint64_t keys_stamp() const noexcept {
    std::uint64_t s = stamp_.load(std::memory_order_relaxed);
    if (s == 0) [[unlikely]] {
      s = fresh_keys_stamp();
      stamp_.store(s, std::memory_order_relaxed);
    }
    return s;
  }
  key_compare key_comp() const { return less_; }

  iterator begin() noexcept { return first_at_or_after(root_); }
  const_iterator begin() const noexcept { return first_at_or_after(root_); }
  const_iterator cbegin() const noexcept { return begin(); }
  iterator end() noexcept { return end_position(); }
  const_iterator end() const noexcept { return end_position(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  template <class Q>
  iterator find(const Q& key) noexcept {
    return to_mutable(std::as_const(*this).find(key));
  }
  template <class Q>
  const_iterator find(const Q& key) const noexcept {
    if (root_ == nullptr) return end();
    const Place at = descend(key);
    return at.found ? const_iterator(at.node, at.pos) : end();
  }
  template <class Q>
  bool contains(const Q& key) const noexcept {
    return find(key) != end();
  }
  template <class Q>
  size_type count(const Q& key) const noexcept {
    return contains(key) ? 1 : 0;
  }
  template <class Q>
  iterator lower_bound(const Q& key) noexcept {
    return to_mutable(std::as_const(*this).lower_bound(key));
  }
  template <class Q>
  const_iterator lower_bound(const Q& key) const noexcept {
    if (root_ == nullptr) return end();
    const Place at = descend(key);
    return at.found ? const_iterator(at.node, at.pos) : const_iterator(settled(at.node, at.pos));
  }
  template <class Q>
  iterator upper_bound(const Q& key) noexcept {
    return to_mutable(std::as_const(*this).upper_bound(key));
  }
  template <class Q>
  const_iterator upper_bound(const Q& key) const noexcept {
    if (root_ == nullptr) return end();
    const Place at = descend(key);
    if (!at.found) return settled(at.node, at.pos);
    return std::next(const_iterator(at.node, at.pos));
  }
  template <class Q>
  std::pair<iterator, iterator> equal_range(const Q& key) noexcept {
    const auto [first, last] = std::as_const(*this).equal_range(key);
    return {to_mutable(first), to_mutable(last)};
  }
  template <class Q>
  std::pair<const_iterator, const_iterator> equal_range(const Q& key) const noexcept {
    if (root_ == nullptr) return {end(), end()};
    const Place at = descend(key);
    if (!at.found) {
      const const_iterator here = settled(at.node, at.pos);
      return {here, here};
    }
    const const_iterator here(at.node, at.pos);
    return {here, std::next(here)};
  }

  // As std::map's: a missing key throws std::out_of_range (tests read
  // entries they know are there this way).
  template <class Q>
  V& at(const Q& key) {
    const iterator it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at");
    return it->second;
  }
  template <class Q>
  const V& at(const Q& key) const {
    const const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at");
    return it->second;
  }

  // The entry of `key`, made from `args` (V's constructor) when missing:
  // one descent either way.
  template <class Q, class... Args>
    requires(!std::is_convertible_v<Q &&, const_iterator>)
  std::pair<iterator, bool> try_emplace(Q&& key, Args&&... args) {
    if (root_ != nullptr) {
      const Place at = descend(key);
      if (at.found) return {iterator(at.node, at.pos), false};
      value_type* e = make_entry(std::piecewise_construct, std::forward_as_tuple(std::forward<Q>(key)),
                                 std::forward_as_tuple(std::forward<Args>(args)...));
      return {place(at.node, at.pos, e), true};
    }
    value_type* e = make_entry(std::piecewise_construct, std::forward_as_tuple(std::forward<Q>(key)),
                               std::forward_as_tuple(std::forward<Args>(args)...));
    return {place_first(e), true};
  }
  template <class Q, class... Args>
  iterator try_emplace(const_iterator /*hint*/, Q&& key, Args&&... args) {
    return try_emplace(std::forward<Q>(key), std::forward<Args>(args)...).first;
  }
  template <class Q>
  V& operator[](Q&& key) {
    return try_emplace(std::forward<Q>(key)).first->second;
  }
  template <class Q, class M>
  std::pair<iterator, bool> insert_or_assign(Q&& key, M&& value) {
    auto [it, made] = try_emplace(std::forward<Q>(key), std::forward<M>(value));
    if (!made) it->second = std::forward<M>(value);
    return {it, made};
  }
  template <class Q, class M>
  iterator insert_or_assign(const_iterator /*hint*/, Q&& key, M&& value) {
    return insert_or_assign(std::forward<Q>(key), std::forward<M>(value)).first;
  }

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type* e = make_entry(std::forward<Args>(args)...);
    if (root_ == nullptr) return {place_first(e), true};
    const Place at = descend(e->first);
    if (at.found) {
      drop_entry(e);
      return {iterator(at.node, at.pos), false};
    }
    return {place(at.node, at.pos, e), true};
  }
  // Taken when `hint` is where the entry goes (the place after the entry
  // below it): a copy or a build in key order appends without a descent.
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    if (root_ == nullptr) return emplace(std::forward<Args>(args)...).first;
    value_type* e = make_entry(std::forward<Args>(args)...);
    const K& key = e->first;
    const bool above_prev = hint == begin() || less_(std::prev(hint)->first, key);
    const bool below_hint = hint == end() || less_(key, hint->first);
    if (!above_prev || !below_hint) {
      const Place at = descend(key);
      if (at.found) {
        drop_entry(e);
        return iterator(at.node, at.pos);
      }
      return place(at.node, at.pos, e);
    }
    Node* n = hint.node_;
    std::uint32_t i = hint.pos_;
    if (!n->leaf) {
      // Just before an inner slot: after the last slot of its left subtree.
      n = child(n, i);
      while (!n->leaf) n = child(n, n->count);
      i = n->count;
    }
    return place(n, i, e);
  }
  std::pair<iterator, bool> insert(const value_type& e) { return emplace(e); }
  std::pair<iterator, bool> insert(value_type&& e) { return emplace(std::move(e)); }
  template <class P>
    requires std::is_constructible_v<value_type, P&&>
  std::pair<iterator, bool> insert(P&& e) {
    return emplace(std::forward<P>(e));
  }
  iterator insert(const_iterator hint, const value_type& e) { return emplace_hint(hint, e); }
  iterator insert(const_iterator hint, value_type&& e) { return emplace_hint(hint, std::move(e)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<value_type> items) { insert(items.begin(), items.end()); }

  // Answers the entry after the erased one.
  iterator erase(const_iterator pos) {
    Node* n = pos.node_;
    const std::uint32_t i = pos.pos_;
    if (n->leaf && n->count > (n->parent == nullptr ? 1u : kMinFill)) {
      drop_entry(slot(n, i)->entry);
      shift_within(n, i, i + 1, n->count - i - 1u);
      --n->count;
      --size_;
      return to_mutable(settled(n, i));
    }
    // Rebalancing moves slots between nodes: the next entry (which stays
    // where it is) is found again by its key.
    const const_iterator next = std::next(pos);
    const value_type* after = next == end() ? nullptr : &*next;
    erase_at(n, i);
    return after == nullptr ? end() : lower_bound(after->first);
  }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    if (first == begin() && last == end()) {
      clear();
      return end();
    }
    const auto n = std::distance(first, last);
    iterator at = to_mutable(first);
    for (difference_type k = 0; k < n; ++k) at = erase(at);
    return at;
  }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const_iterator>)
  size_type erase(const Q& key) {
    const const_iterator it = find(key);
    if (it == end()) return 0;
    erase_at(it.node_, it.pos_);
    return 1;
  }

  // Calls f on each entry in key order, where f may insert into and erase
  // from this map (script code a callback runs): each step finds the next
  // entry by the last key, which reaches what std::map's iterator would.
  // Stops early when f answers false.
  template <class F>
  void walk_while_changing(F&& f) {
    iterator it = begin();
    while (it != end()) {
      const K key = it->first;
      if (!f(*it)) return;
      it = upper_bound(key);
    }
  }

  void clear() noexcept {
    if (root_ != nullptr) destroy_tree(root_);
    root_ = nullptr;
    size_ = 0;
    free_ = nullptr;
    while (chunks_ != nullptr) {
      Chunk* c = chunks_;
      chunks_ = c->next;
      ::operator delete(static_cast<void*>(c), c->bytes);
    }
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  // The i-th entry in key order (i < size()) where the map is one node, as
  // a map of up to kSlots entries is: no descent and no key compared.
  // Null where it is several nodes.
  value_type* entry_in_order_if_one_node(size_type i) noexcept {
    if (root_ == nullptr || !root_->leaf || i >= root_->count) return nullptr;
    return slot(root_, static_cast<std::uint32_t>(i))->entry;
  }
  static constexpr size_type one_node_most() noexcept { return kSlots; }

  // Blocks and bytes the map holds, for tests of its layout.
  std::pair<std::size_t, std::size_t> blocks_for_testing() const noexcept {
    std::pair<std::size_t, std::size_t> out{0, 0};
    if (root_ != nullptr) count_nodes(root_, out);
    for (const Chunk* c = chunks_; c != nullptr; c = c->next) {
      ++out.first;
      out.second += c->bytes;
    }
    return out;
  }

 private:
  struct Place {
    Node* node;
    std::uint32_t pos;
    bool found;
  };

  // What a descent compares: the probe Less makes of the key once for all
  // the comparisons of the descent, or the key.
  template <class Q>
  static decltype(auto) probe_of(const Q& key) noexcept {
    if constexpr (kHeads) {
      return Less::probe(key);
    } else {
      return (key);
    }
  }
  // Whether the entry of slot i of n is below the probe.
  template <class P>
  bool slot_below(const Node* n, std::uint32_t i, const P& p) const noexcept {
    if constexpr (kHeads) {
      const std::uint64_t h = slot(n, i)->head;
      if (h != p.head) return h < p.head;
    }
    return less_(key_at(n, i), p);
  }
  // Whether the probe is below the entry of slot i of n.
  template <class P>
  bool probe_below(const Node* n, std::uint32_t i, const P& p) const noexcept {
    if constexpr (kHeads) {
      const std::uint64_t h = slot(n, i)->head;
      if (h != p.head) return p.head < h;
    }
    return less_(p, key_at(n, i));
  }

  // Where the probe is in node n, else the slot before which it would go.
  // A small node is scanned by the heads alone where they differ: the
  // slots' heads ascend with their keys, so the slots whose head is below
  // the probe's come first, then those that tie it, compared by their keys
  // (by one three-way comparison each where Less gives one, tie_order).
  // Counting them reads the packed heads without a branch taken on any of
  // them, where a binary search of a small node costs a mispredicted
  // branch and a full key comparison at most of its steps. Larger nodes,
  // and keys without heads, are searched by halves.
  template <class P>
  [[gnu::always_inline]] Place place_in(Node* n, const P& p) const noexcept {
    const std::uint32_t count = n->count;
    std::uint32_t lo = 0;
    if constexpr (kHeads) {
      if (count <= kScanMost) {
        for (std::uint32_t i = 0; i < count; ++i) lo += slot(n, i)->head < p.head ? 1u : 0u;
        for (; lo < count && slot(n, lo)->head == p.head; ++lo) {
          if constexpr (kTies) {
            const int order = Less::tie_order(key_at(n, lo), p);
            if (order >= 0) return {n, lo, order == 0};
          } else if (!less_(key_at(n, lo), p)) {
            return {n, lo, !less_(p, key_at(n, lo))};
          }
        }
        return {n, lo, false};
      }
    }
    std::uint32_t hi = count;
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (slot_below(n, mid, p)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {n, lo, lo < count && !probe_below(n, lo, p)};
  }

  // Where `key` is, else the leaf position it would take (a map that is
  // not empty).
  // Out of line: every lookup of every caller is this loop.
  template <class Q>
  [[gnu::noinline]] Place descend(const Q& key) const noexcept {
    const auto& p = probe_of(key);
    Node* n = root_;
    for (;;) {
      const Place at = place_in(n, p);
      if (at.found || n->leaf) return at;
      n = child(n, at.pos);
    }
  }

  static iterator to_mutable(const_iterator it) noexcept { return iterator(it.node_, it.pos_); }
  iterator end_position() const noexcept { return root_ == nullptr ? iterator() : iterator(root_, root_->count); }
  static iterator first_at_or_after(Node* n) noexcept {
    if (n == nullptr) return iterator();
    while (!n->leaf) n = child(n, 0);
    return settled(n, 0);
  }
  // Position i of a leaf, moved up to the next slot when it is past the
  // leaf's last one.
  static iterator settled(Node* n, std::uint32_t i) noexcept {
    while (i == n->count && n->parent != nullptr) {
      i = n->pos;
      n = n->parent;
    }
    return iterator(n, i);
  }

  // Room for an entry from the free list or a chunk; a failed
  // construction gives the room back.
  template <class... Args>
  value_type* make_entry(Args&&... args) {
    stamp_.store(0, std::memory_order_relaxed);
    void* room = take_room();
    struct GiveBack {
      OrderedMap* map;
      void* room;
      ~GiveBack() {
        if (room != nullptr) map->give_back(room);
      }
    } guard{this, room};
    value_type* e = ::new (room) value_type(std::forward<Args>(args)...);
    guard.room = nullptr;
    return e;
  }
  void drop_entry(value_type* e) noexcept {
    std::destroy_at(e);
    give_back(e);
  }
  void give_back(void* room) noexcept {
    std::memcpy(room, static_cast<void*>(&free_), sizeof free_);
    free_ = room;
    poison_room(room);
  }
  [[gnu::noinline]] void* take_room() {
    if (free_ != nullptr) {
      void* room = free_;
      unpoison_room(room);
      std::memcpy(static_cast<void*>(&free_), room, sizeof free_);
      return room;
    }
    if (chunks_ == nullptr) {
      add_chunk(kFirstCapacity, root_ == nullptr);
    } else if (chunks_->used == chunks_->capacity) {
      // Each chunk about doubles the room: as many entries as there are.
      add_chunk(static_cast<std::uint32_t>(std::clamp<std::size_t>(size_, kFirstCapacity, kChunkMost)), false);
    }
    return entry_room(chunks_, chunks_->used++);
  }
  // An erased entry's room stays in its chunk, where the address sanitizer
  // would not see a read through a stale pointer to the entry (it did when
  // each entry was a block of its own): the room is poisoned until it is
  // taken again.
  static void poison_room([[maybe_unused]] void* room) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(room, sizeof(value_type));
#endif
  }
  static void unpoison_room([[maybe_unused]] void* room) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(room, sizeof(value_type));
#endif
  }
  static void* entry_room(Chunk* c, std::uint32_t i) noexcept {
    return reinterpret_cast<char*>(c) + kEntryOffset + i * sizeof(value_type);
  }
  // A chunk of `capacity` entries; with `root`, the first root's leaf of
  // kFirstCapacity slots after them.
  [[gnu::noinline]] Chunk* add_chunk(std::uint32_t capacity, bool root) {
    const std::size_t entries_end = align_up(kEntryOffset + capacity * sizeof(value_type), alignof(Node));
    const std::size_t bytes = entries_end + (root ? leaf_bytes(kFirstCapacity) : 0);
    Chunk* c = static_cast<Chunk*>(::operator new(bytes));
    c->next = chunks_;
    c->bytes = bytes;
    c->capacity = capacity;
    c->used = 0;
    chunks_ = c;
    if (root) {
      Node* n = reinterpret_cast<Node*>(reinterpret_cast<char*>(c) + entries_end);
      init_node(n, true, kFirstCapacity);
      n->in_chunk = true;
      root_ = n;
    }
    return c;
  }

  static void init_node(Node* n, bool leaf, std::uint32_t capacity) noexcept {
    n->parent = nullptr;
    n->pos = 0;
    n->count = 0;
    n->capacity = static_cast<std::uint8_t>(capacity);
    n->leaf = leaf;
    n->in_chunk = false;
  }
  static Node* make_node(bool leaf, std::uint32_t capacity) {
    Node* n = static_cast<Node*>(::operator new(leaf ? leaf_bytes(capacity) : kInnerBytes));
    init_node(n, leaf, capacity);
    return n;
  }
  // The block only, unless it lives in a chunk; its slots are gone or moved.
  static void free_node(Node* n) noexcept {
    if (n->in_chunk) return;
    ::operator delete(static_cast<void*>(n), n->leaf ? leaf_bytes(n->capacity) : kInnerBytes);
  }
  struct NodeDrop {
    void operator()(Node* n) const noexcept { free_node(n); }
  };
  using HeldNode = std::unique_ptr<Node, NodeDrop>;

  [[gnu::noinline]] static void destroy_tree(Node* n) noexcept {
    if (!n->leaf) {
      for (std::uint32_t i = 0; i <= n->count; ++i) destroy_tree(child(n, i));
    }
    for (std::uint32_t i = 0; i < n->count; ++i) std::destroy_at(slot(n, i)->entry);
    free_node(n);
  }
  static void count_nodes(const Node* n, std::pair<std::size_t, std::size_t>& out) noexcept {
    if (!n->in_chunk) {
      ++out.first;
      out.second += n->leaf ? leaf_bytes(n->capacity) : kInnerBytes;
    }
    if (!n->leaf) {
      for (std::uint32_t i = 0; i <= n->count; ++i) count_nodes(child(n, i), out);
    }
  }

  static Slot slot_of(value_type* e) noexcept {
    if constexpr (kHeads) {
      return Slot{Less::head(e->first), e};
    } else {
      return Slot{0, e};
    }
  }

  // The entry of an empty map. Its root is the one the first chunk holds
  // when that chunk was made for this entry, else a block of its own.
  [[gnu::noinline]] iterator place_first(value_type* e) {
    if (root_ == nullptr) {
      struct Drop {
        OrderedMap* map;
        value_type* e;
        ~Drop() {
          if (e != nullptr) map->drop_entry(e);
        }
      } guard{this, e};
      root_ = make_node(true, kFirstCapacity);
      guard.e = nullptr;
    }
    *slot(root_, 0) = slot_of(e);
    root_->count = 1;
    size_ = 1;
    return iterator(root_, 0);
  }
  // Takes the entry into the tree at position i of leaf n; if the tree
  // cannot take it (no memory for a split), the entry is dropped.
  iterator place(Node* n, std::uint32_t i, value_type* e) {
    if (n->count == n->capacity) std::tie(n, i) = make_room(n, i, e);
    shift_within(n, i + 1, i, n->count - i);
    *slot(n, i) = slot_of(e);
    ++n->count;
    ++size_;
    return iterator(n, i);
  }
  // place's full node: the slow road, kept out of the callers' code.
  [[gnu::noinline]] std::pair<Node*, std::uint32_t> make_room(Node* n, std::uint32_t i, value_type* e) {
    {
      struct Drop {
        OrderedMap* map;
        value_type* e;
        ~Drop() {
          if (e != nullptr) map->drop_entry(e);
        }
      } guard{this, e};
      if (n->capacity < kSlots) {
        n = grow_root_leaf(n);
      } else {
        std::tie(n, i) = split(n, i);
      }
      guard.e = nullptr;
    }
    return {n, i};
  }

  Node* grow_root_leaf(Node* n) {
    Node* bigger = make_node(true, std::min(kSlots, n->capacity * 4u));
    copy_slots(slot(bigger, 0), slot(n, 0), n->count);
    bigger->count = n->count;
    free_node(n);
    root_ = bigger;
    return bigger;
  }

  // Splits the full node n for an insertion at its position i (a slot's in
  // a leaf, a child's in an inner node): the slot in the middle goes up
  // into the parent, split first when it is full. Answers where position i
  // is afterwards. An insertion at either end leaves that end's node with
  // the new slot alone, so that ascending (or descending) runs fill their
  // nodes.
  std::pair<Node*, std::uint32_t> split(Node* n, std::uint32_t i) {
    if (n->parent != nullptr && n->parent->count == kSlots) split(n->parent, n->pos);
    HeldNode sibling(make_node(n->leaf, kSlots));
    Node* p = n->parent;
    if (p == nullptr) {
      p = make_node(false, kSlots);
      set_child(p, 0, n);
      root_ = p;
    }
    Node* s = sibling.release();
    const std::uint32_t keep = i == 0 ? 0 : i == kSlots ? kSlots - 1 : kSlots / 2;
    const std::uint32_t moved = kSlots - keep - 1;
    copy_slots(slot(s, 0), slot(n, keep + 1), moved);
    s->count = static_cast<std::uint8_t>(moved);
    if (!n->leaf) {
      for (std::uint32_t j = 0; j <= moved; ++j) set_child(s, j, child(n, keep + 1 + j));
    }
    const std::uint32_t at = n->pos;
    shift_within(p, at + 1, at, p->count - at);
    for (std::uint32_t j = p->count; j > at; --j) set_child(p, j + 1, child(p, j));
    *slot(p, at) = *slot(n, keep);
    set_child(p, at + 1, s);
    ++p->count;
    n->count = static_cast<std::uint8_t>(keep);
    if (i <= keep) return {n, i};
    return {s, i - keep - 1};
  }

  // Drops the entry of slot i of n and restores the tree's shape.
  [[gnu::noinline]] void erase_at(Node* n, std::uint32_t i) noexcept {
    drop_entry(slot(n, i)->entry);
    if (n->leaf) {
      shift_within(n, i, i + 1, n->count - i - 1u);
    } else {
      // An inner slot's place goes to the greatest slot below it.
      Node* below = child(n, i);
      while (!below->leaf) below = child(below, below->count);
      *slot(n, i) = *slot(below, below->count - 1u);
      n = below;
    }
    --n->count;
    --size_;
    rebalance(n);
  }

  // A node below its minimum fill merges with a sibling when the two fit in
  // one node, else takes slots from the fuller one; a merge takes a slot
  // from the parent, which may then need the same.
  void rebalance(Node* n) noexcept {
    for (;;) {
      Node* p = n->parent;
      if (p == nullptr) {
        if (n->count != 0) return;
        root_ = n->leaf ? nullptr : child(n, 0);
        if (root_ != nullptr) {
          root_->parent = nullptr;
          root_->pos = 0;
        }
        free_node(n);
        return;
      }
      if (n->count >= kMinFill) return;
      const std::uint32_t i = n->pos;
      Node* left = i > 0 ? child(p, i - 1) : nullptr;
      Node* right = i < p->count ? child(p, i + 1) : nullptr;
      if (left != nullptr && left->count + n->count < kSlots) {
        merge(left, n);
      } else if (right != nullptr && n->count + right->count < kSlots) {
        merge(n, right);
      } else {
        if (left != nullptr && (right == nullptr || left->count >= right->count)) {
          take_from_left(left, n, (left->count - n->count) / 2u);
        } else {
          take_from_right(n, right, (right->count - n->count) / 2u);
        }
        return;
      }
      n = p;
    }
  }

  // Appends the parent's separator and all of `right` to `left`.
  static void merge(Node* left, Node* right) noexcept {
    Node* p = left->parent;
    const std::uint32_t at = left->pos;
    const std::uint32_t base = left->count;
    *slot(left, base) = *slot(p, at);
    copy_slots(slot(left, base + 1), slot(right, 0), right->count);
    if (!left->leaf) {
      for (std::uint32_t j = 0; j <= right->count; ++j) set_child(left, base + 1 + j, child(right, j));
    }
    left->count = static_cast<std::uint8_t>(base + 1 + right->count);
    shift_within(p, at, at + 1, p->count - at - 1u);
    for (std::uint32_t j = at + 1; j < p->count; ++j) set_child(p, j, child(p, j + 1));
    --p->count;
    free_node(right);
  }

  // n takes the last k slots of its left sibling through the parent.
  static void take_from_left(Node* left, Node* n, std::uint32_t k) noexcept {
    Node* p = n->parent;
    const std::uint32_t at = left->pos;
    const std::uint32_t from = left->count - k;
    shift_within(n, k, 0, n->count);
    if (!n->leaf) {
      for (std::uint32_t j = n->count + 1u; j-- > 0;) set_child(n, j + k, child(n, j));
    }
    *slot(n, k - 1) = *slot(p, at);
    copy_slots(slot(n, 0), slot(left, from + 1), k - 1);
    *slot(p, at) = *slot(left, from);
    if (!n->leaf) {
      for (std::uint32_t j = 0; j < k; ++j) set_child(n, j, child(left, from + 1 + j));
    }
    left->count = static_cast<std::uint8_t>(from);
    n->count = static_cast<std::uint8_t>(n->count + k);
  }

  // n takes the first k slots of its right sibling through the parent.
  static void take_from_right(Node* n, Node* right, std::uint32_t k) noexcept {
    Node* p = n->parent;
    const std::uint32_t at = n->pos;
    const std::uint32_t base = n->count;
    *slot(n, base) = *slot(p, at);
    copy_slots(slot(n, base + 1), slot(right, 0), k - 1);
    *slot(p, at) = *slot(right, k - 1);
    if (!n->leaf) {
      for (std::uint32_t j = 0; j < k; ++j) set_child(n, base + 1 + j, child(right, j));
    }
    const std::uint32_t rest = right->count - k;
    shift_within(right, 0, k, rest);
    if (!right->leaf) {
      for (std::uint32_t j = 0; j <= rest; ++j) set_child(right, j, child(right, j + k));
    }
    n->count = static_cast<std::uint8_t>(base + k);
    right->count = static_cast<std::uint8_t>(rest);
  }

  // Used by the copy: the source's entries come in ascending order.
  [[gnu::noinline]] void append_greatest(const value_type& from) {
    value_type* e = make_entry(from);
    if (root_ == nullptr) {
      place_first(e);
      return;
    }
    Node* n = root_;
    while (!n->leaf) n = child(n, n->count);
    place(n, n->count, e);
  }

  Node* root_ = nullptr;
  size_type size_ = 0;
  Chunk* chunks_ = nullptr;  // newest first
  void* free_ = nullptr;     // rooms of erased entries, each holding the next's address
  mutable std::atomic<std::uint64_t> stamp_{0};  // keys_stamp(), 0 until asked
  [[no_unique_address]] Less less_{};
};

}  // namespace knotwarden::base
