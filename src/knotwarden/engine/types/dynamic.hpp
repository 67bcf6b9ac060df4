// Dynamic: the one value type of the vesk engine (variables, arguments,
// results, array elements, map values, constants of the syntax tree). Two
// machine words: a variant tag, an access mode, a free script tag and one
// word of payload; larger payloads live in an allocation the value owns,
// strings and shared cells are counted handles. Single-threaded: values
// never leave the thread that made them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "knotwarden/base/decimal.hpp"
#include "knotwarden/base/ordered_map.hpp"
#include "knotwarden/base/small_string.hpp"
#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/types/engine_result.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::engine {

class Dynamic;
class EngineHasher;

class Array;
using Blob = std::vector<std::uint8_t>;
// The order of map keys: their bytes, unsigned, then their lengths (the
// order of std::less on the texts). A map's descent compares a key at
// every level, and keys mostly differ in their first bytes: those are
// compared here, the rest of a long common head by memcmp, whose call (an
// interceptor under the address sanitizer) costs more than such a key.
struct MapKeyLess {
  using is_transparent = void;
  static bool less(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    const char* x = a.data();
    const char* y = b.data();
    const std::size_t head = std::min<std::size_t>(n, 16);
    for (std::size_t i = 0; i < head; ++i) {
      if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    }
    if (n > head) {
      if (const int c = std::memcmp(x + head, y + head, n - head); c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return less(std::string_view(a), std::string_view(b));
  }

  // A key looked up: its text and its first 8 bytes as a word, made once
  // for a descent, which compares that word with each stored key's (kept
  // beside the entry by base::OrderedMap) before any byte.
  struct Probe {
    std::string_view text;
    std::uint64_t head;
  };
  static std::uint64_t head(const base::SmallString& key) noexcept { return key.head_word(); }
  template <class Q>
  static Probe probe(const Q& key) noexcept {
    const std::string_view text(key);
    return Probe{text, base::SmallString::head_word_of(text)};
  }
  // A stored key against a probe whose head it ties: the texts differ
  // only after their first 8 bytes, or one is the other's head.
  static int tie_order(const base::SmallString& stored, const Probe& p) noexcept {
    const std::string_view s = stored.view();
    if (std::min(s.size(), p.text.size()) <= 8) return s.size() < p.text.size() ? -1 : s.size() > p.text.size() ? 1 : 0;
    const std::string_view a = s.substr(8);
    const std::string_view b = p.text.substr(8);
    return less(a, b) ? -1 : less(b, a) ? 1 : 0;
  }
  bool operator()(const base::SmallString& a, const Probe& b) const noexcept { return probe_less(a, b, true); }
  bool operator()(const Probe& a, const base::SmallString& b) const noexcept { return probe_less(b, a, false); }

 private:
  // Whether the stored key is below the probe (below_probe) or above it.
  // Equal words leave the order to the lengths when either text ends
  // within them (the shorter is a prefix of the longer), else to the rest.
  static bool probe_less(const base::SmallString& stored, const Probe& p, bool below_probe) noexcept {
    const std::uint64_t h = stored.head_word();
    if (h != p.head) return below_probe ? h < p.head : p.head < h;
    const std::string_view s = stored.view();
    if (std::min(s.size(), p.text.size()) <= 8) return below_probe ? s.size() < p.text.size() : p.text.size() < s.size();
    return below_probe ? less(s.substr(8), p.text.substr(8)) : less(p.text.substr(8), s.substr(8));
  }
};

// Iterated in ascending byte order of the keys; keys up to 23 bytes live in
// the entry itself. An entry keeps its address until it is erased, but an
// iterator lasts only until the map's next insert or erase: a walk that
// runs script code between steps finds its place again by key
// (base/ordered_map.hpp).
using Map = base::OrderedMap<base::SmallString, Dynamic, MapKeyLess>;

enum class ValueAccess : std::uint8_t { Writable = 0, Constant = 1 };

// The variant order is visible (type tags, hashing): never reorder.
enum class DynamicTag : std::uint8_t {
  Unit, Bool, Str, Char, Int, Float, Decimal, Array, Blob, Map, FnPtr, Timestamp, Custom, Shared,
};

struct FnPtr;
struct SharedCell;
class Module;

class CustomValue;

// The elements of an array that are made when the array is first read
// (Dynamic::from_array_fill): a host hands over a list kept in its own form,
// and the engine's values for it are made only if the script reads them. A
// list that goes back to the host untouched is taken back in that form
// (Dynamic::array_fill). Owned by the value; filled on the value's thread,
// the only one that reads it.
class ArrayFill {
 public:
  // What measuring the filled elements would count (ops/data_size.hpp):
  // their texts' bytes, array items, map entries, and every value under the
  // array's own.
  struct Sizes {
    std::uint64_t strings = 0;
    std::uint64_t arrays = 0;
    std::uint64_t maps = 0;
    std::uint64_t values = 0;
  };
  virtual ~ArrayFill() = default;
  // Makes the elements into `out` (empty); called once, and the fill is
  // dropped after it. Only running out of memory stops it.
  virtual void fill(Array& out) = 0;
  // Answered without making the elements.
  virtual Sizes sizes() const = 0;
};

// A timestamp: a reading of the monotonic clock as whole seconds and
// nanoseconds (below 10^9) from an origin 2^62 - 1 ns before the clock's
// zero, so that moving a reading back by up to that much stays valid.
struct Instant {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Instant now();
  friend bool operator==(Instant, Instant) = default;
  friend auto operator<=>(Instant, Instant) = default;
};

class Dynamic {
 public:
  [[gnu::always_inline]] Dynamic() noexcept {
    set_header_word(0);
    set_payload_word(0);
  }
  // Scalars are copied and dropped inline: the evaluator makes and drops
  // values at every step, and only owned payloads need the slow path.
  // (Forced: in the evaluator's large dispatch function GCC otherwise
  // calls these out of line at every register move.)
  [[gnu::always_inline]] ~Dynamic() {
    if (owns_payload()) destroy();
  }
  // A copy is writable whatever its source was. A string's copy shares
  // its text: one more holder, made here, where every read of a string
  // local into a register or an argument passes.
  Dynamic(const Dynamic& o) {
    if (o.tag_ == DynamicTag::Str) {
      set_header_word(o.header_word() & ~kAccessBits);
      ::new (static_cast<void*>(&payload_)) ImmutableString(*o.string_slot());
      return;
    }
    if (o.owns_payload()) {
      set_header_word(0);
      set_payload_word(0);
      copy_from(o);
      return;
    }
    set_header_word(o.header_word() & ~kAccessBits);
    payload_.i = o.payload_.i;
  }
  [[gnu::always_inline]] Dynamic(Dynamic&& o) noexcept {
    const std::uint64_t h = o.header_word();
    set_header_word(h);
    set_payload_word(o.payload_word());
    o.set_header_word(h & ~(kTagBits | kUnfilledBits));
    o.set_payload_word(0);
  }
  [[gnu::always_inline]] Dynamic& operator=(const Dynamic& o) {
    if (!owns_payload()) {
      if (!o.owns_payload()) {
        set_header_word(o.header_word() & ~kAccessBits);
        payload_.i = o.payload_.i;
        return *this;
      }
      // Nothing of this value to drop: a string's text is shared as the
      // copy shares it.
      if (o.tag_ == DynamicTag::Str) {
        set_header_word(o.header_word() & ~kAccessBits);
        ::new (static_cast<void*>(&payload_)) ImmutableString(*o.string_slot());
        return *this;
      }
    }
    return assign_owned(o);
  }
  [[gnu::always_inline]] Dynamic& operator=(Dynamic&& o) noexcept {
    if (this != &o) {
      if (owns_payload()) destroy();
      const std::uint64_t h = o.header_word();
      set_header_word(h);
      set_payload_word(o.payload_word());
      o.set_header_word(h & ~(kTagBits | kUnfilledBits));
      o.set_payload_word(0);
    }
    return *this;
  }

  static Dynamic unit() { return Dynamic(); }
  static Dynamic from_bool(bool v) { return scalar(DynamicTag::Bool, v ? 1 : 0); }
  static Dynamic from_int(std::int64_t v) { return scalar(DynamicTag::Int, static_cast<std::uint64_t>(v)); }
  static Dynamic from_float(double v) { return scalar(DynamicTag::Float, std::bit_cast<std::uint64_t>(v)); }
  static Dynamic from_char(char32_t v) { return scalar(DynamicTag::Char, v); }
  static Dynamic from_string(ImmutableString s);
  static Dynamic from_string(std::string_view s) { return from_string(ImmutableString(s)); }
  static Dynamic from_decimal(base::Decimal d);
  static Dynamic from_array(Array a);
  // An array whose elements `fill` makes when it is first read (not null).
  static Dynamic from_array_fill(std::unique_ptr<ArrayFill> fill);
  static Dynamic from_blob(Blob b);
  static Dynamic from_map(Map m);
  static Dynamic from_fn_ptr(FnPtr f);
  static Dynamic from_timestamp(Instant t);
  // Takes the custom value over (not null).
  static Dynamic from_custom(std::unique_ptr<CustomValue> v);
  // Wraps the value into a new shared cell.
  static Dynamic into_shared(Dynamic v);

  DynamicTag tag() const { return tag_; }
  ValueAccess access() const { return access_; }
  [[gnu::always_inline]] void set_access_mode(ValueAccess mode) {
    set_header_word((header_word() & ~kAccessBits) | std::uint64_t{static_cast<std::uint8_t>(mode)} << 8);
    if (tag_ == DynamicTag::Array || tag_ == DynamicTag::Map) set_items_access_mode(mode);
  }
  // A value without an owned payload (unit, bool, char, integer, float).
  [[gnu::always_inline]] bool is_scalar() const { return !owns_payload(); }
  // Replaces an integer's number, keeping its access mode and tag.
  void set_int_in_place(std::int64_t v) { payload_.i = v; }
  // Replaces a float's number, likewise.
  void set_float_in_place(double v) { payload_.f = v; }
  std::int32_t user_tag() const { return user_tag_; }
  void set_user_tag(std::int32_t t) { user_tag_ = t; }

  bool as_bool() const { return payload_.b; }
  std::int64_t as_int() const { return payload_.i; }
  double as_float() const { return payload_.f; }
  char32_t as_char() const { return payload_.c; }
  const ImmutableString& as_string() const;
  ImmutableString& as_string_mut();
  const base::Decimal& as_decimal() const;
  // An array's elements; an array made by a fill is filled first.
  const Array& as_array() const;
  Array& as_array_mut();
  // The fill of an array not yet filled, else null: walkers that only look
  // at what the elements are read its sizes instead of filling it.
  const ArrayFill* array_fill() const { return unfilled_ != 0 ? static_cast<const ArrayFill*>(payload_.p) : nullptr; }
  ArrayFill* array_fill() { return unfilled_ != 0 ? static_cast<ArrayFill*>(payload_.p) : nullptr; }
  const Blob& as_blob() const;
  Blob& as_blob_mut();
  const Map& as_map() const;
  Map& as_map_mut();
  const FnPtr& as_fn_ptr() const;
  FnPtr& as_fn_ptr_mut();
  const Instant& as_timestamp() const;
  Instant& as_timestamp_mut();
  const CustomValue& as_custom() const;
  CustomValue& as_custom_mut();
  const SharedCell& as_shared() const;
  SharedCell& as_shared_mut();

  // "()", "bool", "string", "char", "i64", "f64", "array", "blob", "map",
  // "Fn", or the custom value's internal name; a shared value answers for
  // the value it holds.
  std::string_view type_name() const;

 private:
  friend class DynamicCasts;
  [[gnu::always_inline]] bool owns_payload() const { return tag_ == DynamicTag::Str || tag_ >= DynamicTag::Decimal; }
  // The tag, the access mode and the script tag are read and written as
  // one word, and the payload as another: values are made, moved and
  // copied at every step of a run, and a whole-word read of a value just
  // written field by field (a byte here, four bytes there) cannot be
  // forwarded from the store buffer and waits for the stores to retire.
  static_assert(std::endian::native == std::endian::little, "the header word puts the tag in its low byte");
  static constexpr std::uint64_t kTagBits = 0xff;
  static constexpr std::uint64_t kAccessBits = 0xff00;
  // A moved-from value is left a unit: no longer an unfilled array either.
  static constexpr std::uint64_t kUnfilledBits = 0xff0000;
  [[gnu::always_inline]] std::uint64_t header_word() const {
    static_assert(offsetof(Dynamic, tag_) == 0 && offsetof(Dynamic, access_) == 1 && offsetof(Dynamic, unfilled_) == 2 &&
                  offsetof(Dynamic, user_tag_) == 4 && offsetof(Dynamic, payload_) == 8);
    std::uint64_t w;
    std::memcpy(&w, static_cast<const void*>(this), sizeof w);
    return w;
  }
  [[gnu::always_inline]] void set_header_word(std::uint64_t w) { std::memcpy(static_cast<void*>(this), &w, sizeof w); }
  // The payload moves as a word of bytes whatever it holds: a string keeps
  // its handle object in the payload itself, and a read or write of that
  // object as an integer member would be one the compiler may reorder
  // around the handle's own accesses.
  [[gnu::always_inline]] std::uint64_t payload_word() const {
    std::uint64_t w;
    std::memcpy(&w, static_cast<const void*>(&payload_), sizeof w);
    return w;
  }
  [[gnu::always_inline]] void set_payload_word(std::uint64_t w) { std::memcpy(static_cast<void*>(&payload_), &w, sizeof w); }
  // The string handle that lives in the payload of a Str value.
  ImmutableString* string_slot() { return std::launder(reinterpret_cast<ImmutableString*>(&payload_)); }
  const ImmutableString* string_slot() const {
    return std::launder(reinterpret_cast<const ImmutableString*>(&payload_));
  }
  // A writable scalar with no script tag; `bits` fill the whole payload
  // (a bool or a char zero-extended, as its narrower member reads it).
  static Dynamic scalar(DynamicTag tag, std::uint64_t bits) {
    Dynamic d;
    d.set_header_word(static_cast<std::uint8_t>(tag));
    d.payload_.i = static_cast<std::int64_t>(bits);
    return d;
  }
  Dynamic& assign_owned(const Dynamic& o);
  void set_items_access_mode(ValueAccess mode);
  void destroy() noexcept;
  // Makes an unfilled array's elements and drops its fill.
  [[gnu::cold, gnu::noinline]] void fill_array();
  void copy_from(const Dynamic& o);
  template <class T>
  static Dynamic boxed(DynamicTag tag, T&& payload);
  // Arrays, maps, function pointers and shared cells hold further values, as
  // deep as a script nests them: those are destroyed and copied with an
  // explicit stack instead of one C++ frame per level.
  bool holds_values() const {
    return tag_ == DynamicTag::Array || tag_ == DynamicTag::Map || tag_ == DynamicTag::FnPtr ||
           tag_ == DynamicTag::Shared;
  }
  bool shallow_cell() const noexcept;
  // The explicit stacks of a release and a copy (in dynamic.cpp).
  struct PendingRelease;
  struct PendingCopies;
  void release_nested() noexcept;
  void detach_nested(PendingRelease& pending) noexcept;
  void copy_payload_from(const Dynamic& o, PendingCopies& todo);

  DynamicTag tag_ = DynamicTag::Unit;
  ValueAccess access_ = ValueAccess::Writable;
  // Set only on an array whose payload is still its ArrayFill.
  std::uint8_t unfilled_ = 0;
  std::int32_t user_tag_ = 0;
  union {
    bool b;
    char32_t c;
    std::int64_t i;
    double f;
    void* p;  // owned allocation or shared cell
    // A string's ImmutableString handle is made in this word (no box of
    // its own): a string value costs the one allocation of its text cell.
  } payload_;
};

// The payload's readers, defined here so that every road reading a boxed
// value (an array, a map, a pointer) reads it in place instead of calling
// out for a cast.
inline const ImmutableString& Dynamic::as_string() const { return *string_slot(); }
inline ImmutableString& Dynamic::as_string_mut() { return *string_slot(); }
inline const base::Decimal& Dynamic::as_decimal() const { return *static_cast<const base::Decimal*>(payload_.p); }
// Filling changes how the value holds its elements, not what it is: a
// const reader fills it as a writer would.
inline const Array& Dynamic::as_array() const {
  if (unfilled_ != 0) [[unlikely]] const_cast<Dynamic*>(this)->fill_array();
  return *static_cast<const Array*>(payload_.p);
}
inline Array& Dynamic::as_array_mut() {
  if (unfilled_ != 0) [[unlikely]] fill_array();
  return *static_cast<Array*>(payload_.p);
}
inline const Blob& Dynamic::as_blob() const { return *static_cast<const Blob*>(payload_.p); }
inline Blob& Dynamic::as_blob_mut() { return *static_cast<Blob*>(payload_.p); }
inline const Map& Dynamic::as_map() const { return *static_cast<const Map*>(payload_.p); }
inline Map& Dynamic::as_map_mut() { return *static_cast<Map*>(payload_.p); }
inline const FnPtr& Dynamic::as_fn_ptr() const { return *static_cast<const FnPtr*>(payload_.p); }
inline FnPtr& Dynamic::as_fn_ptr_mut() { return *static_cast<FnPtr*>(payload_.p); }
inline const Instant& Dynamic::as_timestamp() const { return *static_cast<const Instant*>(payload_.p); }
inline Instant& Dynamic::as_timestamp_mut() { return *static_cast<Instant*>(payload_.p); }
inline const CustomValue& Dynamic::as_custom() const { return *static_cast<const CustomValue*>(payload_.p); }
inline CustomValue& Dynamic::as_custom_mut() { return *static_cast<CustomValue*>(payload_.p); }
inline const SharedCell& Dynamic::as_shared() const { return *static_cast<const SharedCell*>(payload_.p); }
inline SharedCell& Dynamic::as_shared_mut() { return *static_cast<SharedCell*>(payload_.p); }

static_assert(sizeof(Dynamic) == 16, "a Dynamic is two machine words");
static_assert(sizeof(ImmutableString) == sizeof(void*) && alignof(ImmutableString) <= alignof(void*),
              "a string handle fits the payload word");

// A block taken from the C heap (made) or given back, counted by its usable
// size as the counting allocator counts its own (a no-op without it).
void note_heap_block(const void* p, bool made);

// The elements of an array value: a vector of values whose buffer grows
// with realloc. A value holds no pointer to its own address, so moving its
// bytes moves it; a buffer then grows in place where the heap allows (no
// copy of the elements), and large buffers move by remapping their pages
// instead of touching fresh memory. With the counting allocator linked,
// its buffers are counted as the allocator would count them.
class Array {
 public:
  using value_type = Dynamic;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Dynamic&;
  using const_reference = const Dynamic&;
  using pointer = Dynamic*;
  using const_pointer = const Dynamic*;
  using iterator = Dynamic*;
  using const_iterator = const Dynamic*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Array() noexcept = default;
  explicit Array(size_type n) { resize(n); }
  Array(size_type n, const Dynamic& v) { assign(n, v); }
  template <std::input_iterator It>
  Array(It first, It last) {
    insert(end(), first, last);
  }
  Array(std::initializer_list<Dynamic> items) { insert(end(), items.begin(), items.end()); }
  Array(const Array& o) { insert(end(), o.begin(), o.end()); }
  // Lists kept as std::vector elsewhere (step arguments of the script
  // layer) pass in and out element by element.
  Array(std::vector<Dynamic>&& v) {  // NOLINT(google-explicit-constructor)
    insert(end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }
  operator std::vector<Dynamic>() && {  // NOLINT(google-explicit-constructor)
    return std::vector<Dynamic>(std::make_move_iterator(begin()), std::make_move_iterator(end()));
  }
  operator std::vector<Dynamic>() const& { return std::vector<Dynamic>(begin(), end()); }  // NOLINT
  Array(Array&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) { o.forget(); }
  ~Array() {
    clear();
    release(data_);
  }
  Array& operator=(const Array& o) {
    if (this != &o) {
      Array copy(o);
      swap(copy);
    }
    return *this;
  }
  Array& operator=(Array&& o) noexcept {
    if (this != &o) {
      clear();
      release(data_);
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.forget();
    }
    return *this;
  }
  Array& operator=(std::initializer_list<Dynamic> items) {
    Array copy(items);
    swap(copy);
    return *this;
  }

  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr size_type max_size() noexcept { return PTRDIFF_MAX / sizeof(Dynamic); }
  Dynamic* data() noexcept { return data_; }
  const Dynamic* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  Dynamic& operator[](size_type i) noexcept { return data_[i]; }
  const Dynamic& operator[](size_type i) const noexcept { return data_[i]; }
  Dynamic& front() noexcept { return data_[0]; }
  const Dynamic& front() const noexcept { return data_[0]; }
  Dynamic& back() noexcept { return data_[size_ - 1]; }
  const Dynamic& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type n) {
    if (n > capacity_) reallocate(n);
  }
  void shrink_to_fit() {
    if (capacity_ > size_) reallocate(size_);
  }
  void clear() noexcept { destroy_from(0); }
  void resize(size_type n) {
    if (n <= size_) {
      destroy_from(n);
      return;
    }
    reserve(n);
    for (size_type i = size_; i < n; ++i) new (data_ + i) Dynamic();
    size_ = n;
  }
  // `v` may be an element of this array: it is copied before the buffer
  // moves.
  void resize(size_type n, const Dynamic& v) {
    if (n <= size_) {
      destroy_from(n);
      return;
    }
    const Dynamic fill(v);
    reserve(n);
    while (size_ < n) {
      new (data_ + size_) Dynamic(fill);
      ++size_;
    }
  }
  void assign(size_type n, const Dynamic& v) {
    clear();
    resize(n, v);
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    insert(end(), first, last);
  }

  void push_back(const Dynamic& v) { emplace_back(v); }
  void push_back(Dynamic&& v) { emplace_back(std::move(v)); }
  template <class... A>
  Dynamic& emplace_back(A&&... a) {
    if (size_ == capacity_) [[unlikely]] {
      // The new value is made before the buffer moves: it may come from
      // an element of this array.
      Dynamic v(std::forward<A>(a)...);
      grow(size_ + 1);
      return *new (data_ + size_++) Dynamic(std::move(v));
    }
    Dynamic* slot = new (data_ + size_) Dynamic(std::forward<A>(a)...);
    ++size_;
    return *slot;
  }
  void pop_back() noexcept { destroy_from(size_ - 1); }

  template <class... A>
  iterator emplace(const_iterator pos, A&&... a) {
    const size_type at = index_of(pos);
    emplace_back(std::forward<A>(a)...);
    std::rotate(data_ + at, data_ + size_ - 1, data_ + size_);
    return data_ + at;
  }
  iterator insert(const_iterator pos, const Dynamic& v) { return emplace(pos, v); }
  iterator insert(const_iterator pos, Dynamic&& v) { return emplace(pos, std::move(v)); }
  iterator insert(const_iterator pos, size_type n, const Dynamic& v) {
    const size_type at = index_of(pos);
    const size_type old = size_;
    resize(size_ + n, v);
    std::rotate(data_ + at, data_ + old, data_ + size_);
    return data_ + at;
  }
  // New elements go to the end first and are rotated into place, so an
  // input range that throws midway leaves the array whole.
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    if constexpr (std::is_pointer_v<It>) {
      // A range of this array's own elements is copied before it moves.
      const std::less<const Dynamic*> before;
      if (size_ != 0 && !before(first, data_) && before(first, data_ + size_)) {
        const Array copy(first, last);
        return insert(pos, copy.begin(), copy.end());
      }
    }
    const size_type at = index_of(pos);
    const size_type old = size_;
    if constexpr (std::forward_iterator<It>) {
      const auto n = static_cast<size_type>(std::distance(first, last));
      if (size_ + n > capacity_) grow(size_ + n);
    }
    for (; first != last; ++first) emplace_back(*first);
    std::rotate(data_ + at, data_ + old, data_ + size_);
    return data_ + at;
  }
  iterator insert(const_iterator pos, std::initializer_list<Dynamic> items) {
    return insert(pos, items.begin(), items.end());
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_type at = index_of(first);
    const size_type n = index_of(last) - at;
    if (n != 0) {
      std::move(data_ + at + n, data_ + size_, data_ + at);
      destroy_from(size_ - n);
    }
    return data_ + at;
  }
  void swap(Array& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }
  friend void swap(Array& a, Array& b) noexcept { a.swap(b); }

 private:
  size_type index_of(const_iterator p) const noexcept { return static_cast<size_type>(p - data_); }
  void forget() noexcept {
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
  void destroy_from(size_type n) noexcept {
    while (size_ > n) {
      --size_;
      data_[size_].~Dynamic();
    }
  }
  // Room for at least n: twice the capacity, at least 4.
  void grow(size_type n);
  void reallocate(size_type n);
  static void release(Dynamic* p) noexcept;

  Dynamic* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
};

namespace internal {
class ScriptPrograms;
}

// The environment a function carries from the place that made it (a
// closure, a function pointer made inside a module function, a function of
// an imported module): what it may call and read there. Built once, shared
// read-only by every holder (copies of a pointer share it).

struct CapturedEnviron {
  // The imports visible there, in the order they were made.
  std::vector<std::pair<ImmutableString, std::shared_ptr<const Module>>> imports;
  // The function libraries visible there; the last is the defining script's.
  base::SmallVector<std::shared_ptr<const Module>, 3> libraries;
  // The top-level constants visible there, if any.
  std::shared_ptr<const Map> constants;
  // The register programs of the module's script, where it was run as
  // programs: held for its functions, whose programs they are.
  std::shared_ptr<const internal::ScriptPrograms> programs;
};

// A native function a pointer holds directly (called without lookup). The
// evaluator gives the call its meaning; the value only shares the object.
class NativeClosure {
 public:
  virtual ~NativeClosure() = default;
};

// How a function pointer finds its function. Tag values are visible.
enum class FnPtrKind : std::uint8_t {
  ByName = 0,         // by name and argument count when called
  ScriptRef = 1,      // a script function of the current library: arity and call hash
  NativeClosure = 2,  // a native function held directly
};

// A function pointer: a function named for a later call, with values bound
// in front of the call's own arguments and the environment of its maker.
struct FnPtr {
  FnPtrKind kind = FnPtrKind::ByName;
  // A pointer to a closure's function, as the parser made it (and every
  // copy or curry since): what `is_anonymous` answers.
  bool closure = false;
  std::size_t arity = 0;          // ScriptRef: parameters of the function, curried ones included
  std::uint64_t fn_hash = 0;      // ScriptRef: call hash of (name, arity)
  std::shared_ptr<const NativeClosure> native;  // NativeClosure only
  ImmutableString name;
  // A closure's captures and curried values, the first few inside the
  // pointer itself: making a closure of up to four captures allocates the
  // pointer alone.
  using Curried = base::SmallVector<Dynamic, 4>;
  Curried curry;
  std::shared_ptr<const CapturedEnviron> environ;  // absent for a plain Fn("name")

  // Every field but the curried values (a copy that fills those itself),
  // with `env` for the environment: the one place a pointer is remade
  // field by field, so keep it in step with the fields above. Every field
  // is named here and in by_name: a name made by default would allocate a
  // cell of its own only to be replaced, at every copy of a pointer.
  FnPtr with_environ(std::shared_ptr<const CapturedEnviron> env) const {
    return FnPtr{.kind = kind, .closure = closure, .arity = arity, .fn_hash = fn_hash, .native = native, .name = name, .curry = {},
                 .environ = std::move(env)};
  }
  FnPtr without_curry() const { return with_environ(environ); }

  static FnPtr by_name(ImmutableString name) {
    return FnPtr{.kind = FnPtrKind::ByName, .closure = false, .arity = 0, .fn_hash = 0, .native = nullptr, .name = std::move(name),
                 .curry = {}, .environ = nullptr};
  }
  static FnPtr script_ref(ImmutableString name, std::size_t arity, std::uint64_t hash) {
    FnPtr f = by_name(std::move(name));
    f.kind = FnPtrKind::ScriptRef;
    f.arity = arity;
    f.fn_hash = hash;
    return f;
  }
  bool is_script_ref() const { return kind == FnPtrKind::ScriptRef; }
  // A pointer's block goes back to its thread's spare when its last holder
  // lets go, and the next pointer made on that thread takes it: a closure
  // made and dropped at every pass of a loop goes through the heap once.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* p, std::size_t bytes) noexcept;
  bool has_environment() const { return environ != nullptr; }
  bool is_anonymous() const { return closure; }
};

// A cell that several handles share: a variable a closure captured. The
// handles count as holders; a cell dies with its last holder. Cells can
// reach themselves through the values they hold (a closure stored in the
// variable it captures), which counting alone never frees, so every live
// cell of a thread is linked into that thread's list, where
// collect_shared_cycles finds the ones only cycles keep alive.
struct SharedCell {
  explicit SharedCell(Dynamic v);
  ~SharedCell();
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;
  // Kept by the thread as FnPtr's blocks are: a variable a closure
  // captures at every pass takes no trip through the heap either.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* p, std::size_t bytes) noexcept;

  std::size_t holders = 1;
  std::intptr_t borrow = 0;  // 0 free, n > 0 readers, -1 one writer
  Dynamic value;
  // The thread's list of live cells, and that list's owner.
  SharedCell* prev_live = nullptr;
  SharedCell* next_live = nullptr;
  const void* list = nullptr;
  // collect_shared_cycles' count of holders from outside the cells, and its
  // mark of a cell reached from them; kept in the cell, so that a
  // collection makes no table of the cells it walks.
  std::size_t outside_holders = 0;
};

// Frees the calling thread's shared cells that no handle outside a cell
// reaches: what reference cycles alone kept alive. Handles held by custom
// values or by anything but another cell's value count as outside, so a
// cell in use is never freed; cells a reader or writer holds stay too.
// Returns the number of cells freed. The evaluator calls it when a run
// ends; a host that drops a run's value may call it again.
std::size_t collect_shared_cycles();
// collect_shared_cycles once the thread's live cells have doubled since the
// last collection (or reached a few thousand): called by a run as it goes,
// so that a loop making a cycle a turn holds a bounded number of them.
// Safe wherever collect_shared_cycles is: whatever is in use holds a handle
// from outside the cells or a borrow.
std::size_t collect_grown_shared_cycles();
// The calling thread's live shared cells.
std::size_t live_shared_cells_for_testing();

// The value without its shared cell: the value itself when it is not
// shared; moved out when this handle is the cell's only holder; else a copy
// of the innermost value that readers may reach (a cell a writer holds
// stops the walk, so the result may still be shared).
Dynamic flatten_dynamic(Dynamic v);

// The values a run copies (deep copies of arrays, maps and function
// pointers) and walks to measure against the data-size limits, counted on
// the calling thread apart from its operations: copying or measuring a large
// value again and again (x = [x] in a loop copies the whole nest each pass)
// is work that no operation counts. Past `limit` values the run's operation
// count is raised past `limit` too, so its next counted operation fails with
// the operation limit. Kept apart, the operation count stays what the
// script's own steps make it. One per run; a nested one puts the outer back
// when it ends. Without one, or with limit 0, nothing is bounded.
// `operations_limit` is the run's own operation limit, which the failure
// names (value_work_room passes it on).
class ValueWorkBudget {
 public:
  ValueWorkBudget(std::uint64_t* op_count, std::uint64_t limit, std::uint64_t operations_limit) noexcept;
  ~ValueWorkBudget();
  ValueWorkBudget(const ValueWorkBudget&) = delete;
  ValueWorkBudget& operator=(const ValueWorkBudget&) = delete;

  void add(std::uint64_t values) noexcept;

 private:
  std::uint64_t* op_count_;
  std::uint64_t limit_;
  std::uint64_t operations_limit_;
  std::uint64_t used_ = 0;
  ValueWorkBudget* outer_;
};
// The value work a run of operation limit `max_operations` may do: at
// least a million values whatever the limit, so that only a run that copies
// far more than it operates meets the limit through them; 0 (no limit)
// bounds nothing.
constexpr std::uint64_t value_work_limit_for(std::uint64_t max_operations) noexcept {
  return max_operations == 0 ? 0 : std::max<std::uint64_t>(max_operations, std::uint64_t{1} << 20);
}
// Counts against the calling thread's budget, if it has one.
void count_value_work(std::uint64_t values) noexcept;

// A string's text, read in place. Reading through shared cells holds a read
// borrow on each until the read ends, so no writer enters them meanwhile.
// Move-only; the value read must outlive it.
class StringRead {
 public:
  StringRead(const ImmutableString& text, base::SmallVector<SharedCell*, 2> cells)
      : text_(&text), cells_(std::move(cells)) {}
  StringRead(StringRead&& o) noexcept : text_(o.text_), cells_(std::move(o.cells_)) { o.cells_.clear(); }
  StringRead& operator=(StringRead&&) = delete;
  StringRead(const StringRead&) = delete;
  ~StringRead();

  std::string_view text() const { return text_->view(); }
  bool empty() const { return text_->view().empty(); }

 private:
  const ImmutableString* text_;
  base::SmallVector<SharedCell*, 2> cells_;
};

// The text of a string value (also through shared cells that admit a
// reader), or the value's type name when it holds no string.
EngineResult<StringRead, std::string_view> read_as_string(const Dynamic& v);

// Display: unit is empty, strings unquoted, floats by the float rules.
std::string display_dynamic(const Dynamic& v);
// How a host names its own types where a value shows only its type: the
// engine knows them by their type paths, which the host's users never see.
using TypeNamer = std::string (*)(std::string_view type_path);
// Display, with the custom types the engine cannot print named by `names`.
std::string display_dynamic(const Dynamic& v, TypeNamer names);
// Debug: strings quoted and escaped, unit "()", floats in Debug form.
std::string debug_dynamic(const Dynamic& v);
// The float text of Display ("1e13", "9999999827968.0", "0.0", "NaN", "inf").
std::string display_float(double x);
std::string debug_float(double x);
// The same rules for single precision, with its own shortest digits and
// the thresholds as single-precision values.
std::string display_float32(float x);
std::string debug_float32(float x);
// A double whose shortest digits are those of the float, so the double
// printers give single-precision texts (0.1f prints 0.1).
double with_float32_digits(float x);
// 128-bit integers in decimal, with a leading "-" when negative.
std::string int128_text(__int128 x);
std::string uint128_text(unsigned __int128 x);

bool is_hashable(const Dynamic& v);
// Feeds the value (its variant tag, then its contents) into the hasher; a
// shared value hashes as the value it holds. Only for hashable values.
void hash_dynamic(const Dynamic& v, EngineHasher& h);
// Whether two hashable values are one key: they give hash_dynamic the same
// input (equal hashes alone may be a collision). A custom value, whose
// hash its type gives, is compared by that hash.
bool hash_equal(const Dynamic& a, const Dynamic& b);
// A decimal's own hash: its normalized parts, so 1.5 and 1.50 hash alike.
void hash_decimal(const base::Decimal& d, EngineHasher& h);

}  // namespace knotwarden::engine

// Every file that touches a map value would otherwise compile the tree's
// code again; dynamic.cpp holds the one instantiation.
extern template class knotwarden::base::OrderedMap<knotwarden::base::SmallString, knotwarden::engine::Dynamic,
                                                   knotwarden::engine::MapKeyLess>;
