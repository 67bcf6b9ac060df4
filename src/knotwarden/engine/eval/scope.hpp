// VariableScope: the variables of a run or of one script-function call, in
// declaration order. Entries are addressed from the end (1 is the newest,
// as the parser's slot indexes count) or by name, newest first, so a
// shadowing declaration wins. Owned by its run, on the run's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {

// Whether dropping this handle can free an array or a map (whose address a
// new one could then take, so sizes remembered of it would go stale): a
// container or function pointer it owns, or a shared cell it is the last
// holder of that holds one. A cell other handles still hold frees nothing:
// a loop whose closures capture its variable drops one each pass.
[[gnu::always_inline]] inline bool drop_may_free_container(const Dynamic& v) {
  const DynamicTag t = v.tag();
  if (t == DynamicTag::Array || t == DynamicTag::Map || t == DynamicTag::FnPtr) return true;
  if (t != DynamicTag::Shared) return false;
  const SharedCell& cell = v.as_shared();
  return cell.holders <= 1 && !cell.value.is_scalar();
}

class VariableScope {
 public:
  VariableScope() = default;
  VariableScope(const VariableScope& o) {
    reserve(o.size_);
    for (std::size_t i = 0; i < o.size_; ++i) ::new (values_ + i) Dynamic(o.values_[i]);
    size_ = o.size_;
    for (std::size_t i = 0; i < o.named_; ++i) own_name(i, o.name_at(i));
    named_ = o.named_;
    host_prefix_ = o.host_prefix_;
    aliases_ = o.aliases_;
  }
  VariableScope(VariableScope&& o) noexcept
      : storage_(std::move(o.storage_)),
        values_(std::exchange(o.values_, nullptr)),
        names_(std::exchange(o.names_, nullptr)),
        owned_(std::exchange(o.owned_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        named_(std::exchange(o.named_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        owned_end_(std::exchange(o.owned_end_, 0)),
        host_prefix_(std::exchange(o.host_prefix_, 0)),
        aliases_(std::move(o.aliases_)) {}
  VariableScope& operator=(const VariableScope& o) {
    if (this != &o) *this = VariableScope(o);
    return *this;
  }
  VariableScope& operator=(VariableScope&& o) noexcept {
    if (this != &o) {
      rewind(0);
      storage_ = std::move(o.storage_);
      values_ = std::exchange(o.values_, nullptr);
      names_ = std::exchange(o.names_, nullptr);
      owned_ = std::exchange(o.owned_, nullptr);
      size_ = std::exchange(o.size_, 0);
      named_ = std::exchange(o.named_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      owned_end_ = std::exchange(o.owned_end_, 0);
      host_prefix_ = std::exchange(o.host_prefix_, 0);
      aliases_ = std::move(o.aliases_);
    }
    return *this;
  }
  // Every entry at once, through locals: a script's 10^5 declarations
  // would otherwise each store the count back and reload the buffer.
  ~VariableScope() {
    Dynamic* const values = values_;
    for (std::size_t i = size_; i-- > 0;) values[i].~Dynamic();
    drop_names(0);
  }

  std::size_t len() const { return size_; }
  // Room for n entries beyond those held, made at once: a script's run of
  // 10^5 declarations would otherwise move every entry on each doubling.
  void reserve_more(std::size_t n) { reserve(size_ + n); }
  [[gnu::always_inline]] void push(const ImmutableString& name, ValueAccess mode, Dynamic value) {
    if (size_ == capacity_) [[unlikely]] grow();
    value.set_access_mode(mode);
    ::new (values_ + size_) Dynamic(std::move(value));
    own_name(size_, name);
    named_ = ++size_;
  }
  // push with the name lent, not copied (no count of holders goes up or
  // down as a declaration comes and goes): the name must stay put and
  // alive while the scope holds this entry, as a program's node does while
  // the block or call that declared it is open. A copy of the scope has
  // names of its own.
  [[gnu::always_inline]] void push_lent(const ImmutableString& name, ValueAccess mode, Dynamic value) {
    if (size_ == capacity_) [[unlikely]] grow();
    value.set_access_mode(mode);
    ::new (values_ + size_) Dynamic(std::move(value));
    names_[size_] = &name;
    named_ = ++size_;
  }
  void rewind(std::size_t n) {
    // Newest first, one entry at a time: a call's or a block's few
    // entries cost no range arithmetic.
    while (size_ > n) values_[--size_].~Dynamic();
    drop_names(n);
    shorten_host_prefix(n);
    if (aliases_.size() > n) [[unlikely]] aliases_.resize(n);
  }
  // rewind_seeing_containers(n) (below) where what it drops is one
  // scalar under a lent name (a loop body's one declaration, each pass),
  // in line: false, having done nothing, for anything else.
  [[gnu::always_inline]] bool rewound_one_scalar(std::size_t n) {
    if (size_ != n + 1 || !values_[n].is_scalar() || n < owned_end_ || n < host_prefix_ || !aliases_.empty()) {
      return false;
    }
    size_ = n;
    if (named_ > n) named_ = n;
    return true;
  }
  // rewind(n), answering whether a dropped value was a container or a
  // pointer (which the evaluator's growth check may remember). A block's
  // few declarations mostly hold scalars under lent names, which leave
  // nothing to drop: those are only forgotten. (Out of line: inlined at
  // every block's end, it crowds the evaluator's loop out of inlining the
  // values' own drops.)
  [[gnu::noinline]] bool rewind_seeing_containers(std::size_t n) {
    for (std::size_t i = n; i < size_; ++i) {
      if (!values_[i].is_scalar()) [[unlikely]] return rewind_dropping(n);
    }
    size_ = n;
    drop_names(n);
    shorten_host_prefix(n);
    if (!aliases_.empty() && aliases_.size() > n) [[unlikely]] aliases_.resize(n);
    return false;
  }
  [[gnu::noinline]] bool rewind_dropping(std::size_t n) {
    bool seen = false;
    while (size_ > n) {
      Dynamic& v = values_[--size_];
      seen |= drop_may_free_container(v);
      v.~Dynamic();
    }
    drop_names(n);
    shorten_host_prefix(n);
    if (aliases_.size() > n) [[unlikely]] aliases_.resize(n);
    return seen;
  }

  // rewind_seeing_containers(0) where a call's frame is dropped, in the
  // caller's code: a frame holds a few entries, seldom an alias, and
  // mostly scalars, which have nothing to drop and are no containers.
  [[gnu::always_inline]] bool clear_seeing_containers() {
    for (std::size_t i = 0; i < size_; ++i) {
      if (!values_[i].is_scalar()) [[unlikely]] return rewind_dropping(0);
    }
    size_ = 0;
    drop_names(0);
    if (!aliases_.empty()) [[unlikely]] aliases_.clear();
    return false;
  }

  // A call's frame is filled in two steps: its arguments' values as they
  // are evaluated, before the called function (and so the parameters'
  // names) is known, then the names. Until then the frame is no scope
  // anything looks into; only its values are read, and rewind empties it.
  // (Taken by reference: a value taken by value is a temporary on the
  // stack, written there and read back for the move into the frame.)
  [[gnu::always_inline]] void push_unnamed(Dynamic&& value) {
    if (size_ == capacity_) [[unlikely]] grow();
    ::new (values_ + size_) Dynamic(std::move(value));
    ++size_;
  }
  // push_unnamed of each of n values moved from `from` on (a call's
  // arguments, leaving its registers), with room made once: pushed one at
  // a time, the frame's size and its room are read back after each store.
  [[gnu::always_inline]] void push_moved(Dynamic* from, std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]] grow_for(n);
    Dynamic* const to = values_ + size_;
    for (std::size_t k = 0; k < n; ++k) ::new (to + k) Dynamic(std::move(from[k]));
    size_ += n;
  }
  // push_moved, then lend_names, of a frame that holds nothing yet: each
  // value named as it lands (one pass where the two steps took two, each
  // reading back the frame's size).
  [[gnu::always_inline]] void push_moved_named(Dynamic* from, std::size_t n, std::span<const ImmutableString> names) {
    // (No entry is named that is not held: an empty frame has no names.)
    if (size_ != 0 || capacity_ < n) [[unlikely]] {
      push_moved(from, n);
      lend_names(names);
      return;
    }
    const std::size_t m = names.size() < n ? names.size() : n;
    for (std::size_t k = 0; k < m; ++k) {
      Dynamic& v = *::new (values_ + k) Dynamic(std::move(from[k]));
      // (What set_access_mode would change, as lend_names asks.)
      if (v.access() != ValueAccess::Writable || v.tag() == DynamicTag::Array || v.tag() == DynamicTag::Map) {
        v.set_access_mode(ValueAccess::Writable);
      }
      names_[k] = &names[k];
    }
    for (std::size_t k = m; k < n; ++k) ::new (values_ + k) Dynamic(std::move(from[k]));
    size_ = n;
    named_ = m;
  }
  // push_unnamed of a copy, made in its place (a copy made first and then
  // moved in is two stores that the move's wide load waits on).
  [[gnu::always_inline]] void push_unnamed_copy(const Dynamic& value) {
    if (size_ == capacity_) [[unlikely]] grow();
    ::new (values_ + size_) Dynamic(value);
    ++size_;
  }
  // A call's frame may take a closure's captured cells as handles no count
  // of holders knows of, where the pointer that holds them is sure to
  // outlive the call (a caller's local that nothing the callee runs can
  // reach): the callee reads and writes each cell where the pointer keeps
  // it, and the call neither copies nor drops one. The frame must let
  // them go with forget_lent_cells before it is emptied, never drop them.
  // A shared cell's handle is never replaced in its slot (an assignment
  // writes through it), so the first n slots still hold those cells then.
  [[gnu::always_inline]] void push_lent_cell(const Dynamic& cell) {
    if (size_ == capacity_) [[unlikely]] grow();
    std::memcpy(static_cast<void*>(values_ + size_), static_cast<const void*>(&cell), sizeof(Dynamic));
    ++size_;
  }
  [[gnu::always_inline]] void forget_lent_cells(std::size_t n) {
    for (std::size_t i = 0; i < n && i < size_; ++i) ::new (static_cast<void*>(values_ + i)) Dynamic();
  }

  // Names the values of a frame filled by push_unnamed, from its first.
  template <class Names>
  void name_values(const Names& names) {
    for (std::size_t i = 0; i < names.size() && named_ < size_; ++i) {
      values_[named_].set_access_mode(ValueAccess::Writable);
      own_name(named_, names[i]);
      ++named_;
    }
  }

  // Names a frame filled by push_unnamed, from its first value, with
  // `names` lent instead of copied (no count of holders goes up or down on
  // a call): they must stay put and alive while the frame holds those
  // entries. A copy of the scope has names of its own.
  [[gnu::always_inline]] void lend_names(std::span<const ImmutableString> names) {
    if (named_ != 0) [[unlikely]] {
      name_values(names);
      return;
    }
    const std::size_t n = names.size() < size_ ? names.size() : size_;
    for (std::size_t i = 0; i < n; ++i) {
      // (What set_access_mode would change: the mode, and the items of
      // an array or a map.)
      Dynamic& v = values_[i];
      if (v.access() != ValueAccess::Writable || v.tag() == DynamicTag::Array || v.tag() == DynamicTag::Map) {
        v.set_access_mode(ValueAccess::Writable);
      }
      names_[i] = &names[i];
    }
    named_ = n;
  }

  bool contains(std::string_view name) const { return contains_below(named_, name); }
  // The same among the first `end` entries.
  bool contains_below(std::size_t end, std::string_view name) const {
    for (std::size_t i = 0, n = std::min(end, named_); i < n; ++i) {
      if (name_at(i).view() == name) return true;
    }
    return false;
  }
  // Newest entry of that name.
  Dynamic* find(std::string_view name) {
    for (std::size_t i = named_; i-- > 0;) {
      if (name_at(i).view() == name) return &values_[i];
    }
    return nullptr;
  }
  // The first `n` entries are the host's own names, which the host lets no
  // later entry of its own take (a parameter of such a name is refused), so
  // that only a declaration the parser placed, or a change it could not
  // see, hides them. Holds until the scope is rewound below `n`.
  void set_host_prefix(std::size_t n) { host_prefix_ = n; }
  // find(name) for a name the parser left unplaced, on a run that changed
  // nothing the parser could not see: such a name is no declaration of the
  // script, so the host's prefix answers for it first, from its oldest
  // entry (a run's source sits at the very start, whatever the host bound
  // after it), and only a name not there is looked for from the newest.
  Dynamic* find_unplaced(std::string_view name) {
    for (std::size_t i = 0, n = std::min(host_prefix_, named_); i < n; ++i) {
      if (name_at(i).view() == name) return &values_[i];
    }
    return find(name);
  }
  // On every local's read: GCC's inliner drops it from long callers otherwise.
  // (One compare for both ends: n - 1 wraps for 0. An entry's address is
  // never null, which spares each caller's test of it on the way that holds.)
  [[gnu::always_inline]] Dynamic* from_end(std::uint64_t n) {
    if (n - 1 >= size_) return nullptr;
    Dynamic* const slot = values_ + (size_ - n);
    if (slot == nullptr) __builtin_unreachable();
    return slot;
  }
  // By position from the oldest entry.
  Dynamic& value_at(std::size_t i) { return values_[i]; }
  // The oldest entry's place (null with no room made), from which the
  // entries follow one another.
  Dynamic* values() { return values_; }
  const ImmutableString& name_at(std::size_t i) const { return *names_[i]; }
  // Position from the oldest entry of the newest entry of that name.
  std::optional<std::size_t> position_of(std::string_view name) const {
    for (std::size_t i = named_; i-- > 0;) {
      if (name_at(i).view() == name) return i;
    }
    return std::nullopt;
  }

  // The names an entry is exported under; an alias it already has is not
  // added twice.
  void add_alias(std::size_t i, const ImmutableString& alias) {
    if (aliases_.size() <= i) aliases_.resize(i + 1);
    for (const ImmutableString& a : aliases_[i]) {
      if (a.view() == alias.view()) return;
    }
    aliases_[i].push_back(alias);
  }
  std::span<const ImmutableString> aliases_at(std::size_t i) const {
    if (i >= aliases_.size()) return {};
    return std::span<const ImmutableString>(aliases_[i].begin(), aliases_[i].size());
  }
  // Whether one of the first `end` entries has an alias: a host that keeps
  // a scope from run to run asks it once, not once per entry.
  bool any_alias_below(std::size_t end) const {
    const std::size_t n = std::min(end, aliases_.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!aliases_[i].empty()) return true;
    }
    return false;
  }

 private:
  // Values, then where each entry's name is, then the room for the names
  // the scope owns, in one buffer. Entries are pushed and dropped at every
  // call and block, so they are made in place with one room check and no
  // allocator's bookkeeping. An entry's name is its own (owned_[i], made
  // there) or lent (anywhere else).
  static constexpr std::size_t kEntryBytes = sizeof(Dynamic) + sizeof(const ImmutableString*) + sizeof(ImmutableString);
  static_assert(alignof(Dynamic) >= alignof(const ImmutableString*));
  static_assert(alignof(const ImmutableString*) >= alignof(ImmutableString));

  [[gnu::always_inline]] void own_name(std::size_t i, const ImmutableString& name) {
    names_[i] = ::new (owned_ + i) ImmutableString(name);
    if (i >= owned_end_) owned_end_ = i + 1;
  }
  bool owns_name(std::size_t i) const { return names_[i] == owned_ + i; }

  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    // Left unset: entries are made in place as they come.
    auto fresh = std::make_unique_for_overwrite<std::byte[]>(n * kEntryBytes);
    auto* values = std::launder(reinterpret_cast<Dynamic*>(fresh.get()));
    auto* names = std::launder(reinterpret_cast<const ImmutableString**>(fresh.get() + n * sizeof(Dynamic)));
    auto* owned = std::launder(
        reinterpret_cast<ImmutableString*>(fresh.get() + n * (sizeof(Dynamic) + sizeof(const ImmutableString*))));
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (values + i) Dynamic(std::move(values_[i]));
      values_[i].~Dynamic();
    }
    for (std::size_t i = 0; i < named_; ++i) {
      if (owns_name(i)) {
        names[i] = ::new (owned + i) ImmutableString(std::move(owned_[i]));
        owned_[i].~ImmutableString();
      } else {
        names[i] = names_[i];
      }
    }
    storage_ = std::move(fresh);
    values_ = values;
    names_ = names;
    owned_ = owned;
    capacity_ = n;
  }
  [[gnu::noinline]] void grow() { reserve(capacity_ == 0 ? 8 : capacity_ * 2); }
  [[gnu::noinline]] void grow_for(std::size_t n) {
    std::size_t room = capacity_ == 0 ? 8 : capacity_ * 2;
    while (room - size_ < n) room *= 2;
    reserve(room);
  }

  // Drops the names of the entries from n on, newest first; a lent one
  // is only forgotten.
  // Entries pushed again where the host's were are the script's own: the
  // prefix must not answer for them. (A call's frame, which clear empties,
  // never holds the host's names.)
  void shorten_host_prefix(std::size_t n) {
    if (host_prefix_ > n) [[unlikely]] host_prefix_ = n;
  }
  [[gnu::always_inline]] void drop_names(std::size_t n) {
    if (n >= owned_end_) [[likely]] {
      if (named_ > n) named_ = n;
      return;
    }
    while (named_ > n) {
      --named_;
      if (owns_name(named_)) owned_[named_].~ImmutableString();
    }
    owned_end_ = n;
  }

  std::unique_ptr<std::byte[]> storage_;
  Dynamic* values_ = nullptr;
  const ImmutableString** names_ = nullptr;
  ImmutableString* owned_ = nullptr;
  std::size_t size_ = 0;
  std::size_t named_ = 0;
  std::size_t capacity_ = 0;
  // No entry from here on owns its name: dropping entries only lent
  // theirs is only forgetting them.
  std::size_t owned_end_ = 0;
  // See set_host_prefix.
  std::size_t host_prefix_ = 0;
  // Only as long as the newest entry that ever got an alias.
  std::vector<base::SmallVector<ImmutableString, 3>> aliases_;
};

}  // namespace knotwarden::engine
