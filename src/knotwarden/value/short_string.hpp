// ShortString: the UTF-8 text of string values, property keys, ids and labels.
// Sits at the bottom of the value area and relies on nothing but the standard
// library.
//
// The object is 24 bytes and holds texts of up to 24 bytes inline, without a
// heap allocation (libstdc++'s std::string holds 15), because ids, labels and
// keys dominate and are short. The last byte tells the two forms apart: a
// valid UTF-8 text never ends in a byte >= 0xC0, so a full 24-byte inline
// text leaves that byte to the data, a shorter one stores 0xC0 + length
// there, and 0xFE marks the heap form (pointer, length, capacity). A 24-byte
// text that is not UTF-8 and happens to end in such a byte goes to the heap,
// so arbitrary bytes stay safe. The form always follows the length: building
// or copying a text of at most 24 bytes stores it inline.
//
// Plain value type: one owner, no sharing, no internal synchronisation.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace knotwarden::value {

class ShortString {
 public:
  static constexpr std::size_t kInlineCapacity = 24;

  ShortString() noexcept { set_inline_size(0); }
  // Implicit on purpose: keys and labels are written as literals everywhere.
  ShortString(std::string_view text) { assign_fresh(text); }  // NOLINT
  ShortString(const char* text) : ShortString(std::string_view(text)) {}  // NOLINT
  ShortString(const std::string& text) : ShortString(std::string_view(text)) {}  // NOLINT

  ShortString(const ShortString& other) { assign_fresh(other.view()); }
  ShortString(ShortString&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.set_inline_size(0);
  }
  ShortString& operator=(const ShortString& other) {
    if (this != &other) {
      ShortString copy(other);
      swap(copy);
    }
    return *this;
  }
  ShortString& operator=(ShortString&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.set_inline_size(0);
    }
    return *this;
  }
  ShortString& operator=(std::string_view text) {
    ShortString copy(text);
    swap(copy);
    return *this;
  }
  // The tag is read here: most texts are inline, and a moved-from one always.
  ~ShortString() {
    if (is_heap()) release();
  }

  void swap(ShortString& other) noexcept {
    unsigned char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, other.raw_, sizeof raw_);
    std::memcpy(other.raw_, tmp, sizeof raw_);
  }

  const char* data() const noexcept {
    return is_heap() ? heap_ptr() : reinterpret_cast<const char*>(raw_);
  }
  std::size_t size() const noexcept {
    const unsigned char tag = raw_[kTagByte];
    if (tag < kInlineSizeBase) return kInlineCapacity;
    if (tag == kHeapTag) return heap_word(1);
    return static_cast<std::size_t>(tag - kInlineSizeBase);
  }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  // Whether the text lives on the heap; only texts longer than 24 bytes do
  // (and 24-byte non-UTF-8 texts ending in a byte >= 0xC0).
  bool is_heap() const noexcept { return raw_[kTagByte] == kHeapTag; }
  // Bytes of heap storage owned, 0 for an inline text. Memory accounting reads it.
  std::size_t heap_capacity() const noexcept {
    return is_heap() ? (heap_word(2) & kCapacityMask) : 0;
  }

  friend bool operator==(const ShortString& a, const ShortString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const ShortString& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const ShortString& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  // Byte-wise order, a proper prefix first.
  friend std::strong_ordering operator<=>(const ShortString& a, const ShortString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const ShortString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const ShortString& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const ShortString& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  static_assert(std::endian::native == std::endian::little,
                "the heap tag shares the top byte of the capacity word");
  static constexpr std::size_t kTagByte = kInlineCapacity - 1;
  static constexpr unsigned char kInlineSizeBase = 0xC0;
  static constexpr unsigned char kHeapTag = 0xFE;
  static constexpr std::uint64_t kCapacityMask = (std::uint64_t{1} << 56) - 1;

  void set_inline_size(std::size_t n) noexcept {
    raw_[kTagByte] = static_cast<unsigned char>(kInlineSizeBase + n);
  }
  std::uint64_t heap_word(int i) const noexcept {
    std::uint64_t w;
    std::memcpy(&w, raw_ + 8 * i, 8);
    return w;
  }
  void set_heap_word(int i, std::uint64_t w) noexcept { std::memcpy(raw_ + 8 * i, &w, 8); }
  char* heap_ptr() const noexcept {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }

  // Fills an object whose current contents are not owned (fresh or released).
  void assign_fresh(std::string_view text);
  void release() noexcept;

  alignas(8) unsigned char raw_[kInlineCapacity];
};

static_assert(sizeof(ShortString) == 24);

// Unseeded FNV-1a of the text with its 0xFF terminator, for hashed containers.
struct ShortStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

}  // namespace knotwarden::value

template <>
struct std::hash<knotwarden::value::ShortString> {
  std::size_t operator()(const knotwarden::value::ShortString& s) const noexcept {
    return knotwarden::value::ShortStringHash{}(s.view());
  }
};
