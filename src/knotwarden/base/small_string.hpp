// SmallString: a 24-byte byte string that keeps up to 23 bytes inside itself
// and longer texts in a heap buffer it owns (libstdc++'s std::string keeps
// 15). Script names and short texts are mostly under 24 bytes, so one
// allocation of the object holding a SmallString is all they cost.
//
// Layout (little-endian machines): the last byte is the tag. Inline form:
// the tag is 23 minus the length, so a full 23-byte text has a zero tag,
// which doubles as its terminating NUL; every inline text is NUL-terminated.
// Heap form: (pointer, length, capacity) with the top bit of the capacity
// word, which is the tag byte's top bit, set. Inline tags are at most 23, so
// the two forms never meet. The heap buffer is NUL-terminated too.
//
// Plain value type: one owner, no internal synchronisation. Relies on the
// standard library only.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace knotwarden::base {

class SmallString {
  static_assert(std::endian::native == std::endian::little, "the tag byte is the capacity's top byte");

 public:
  static constexpr std::size_t kInlineCapacity = 23;

  SmallString() noexcept { set_inline_size(0); }
  SmallString(std::string_view text) { assign_fresh(text); }  // NOLINT: keys are written as literals
  SmallString(const char* text) : SmallString(std::string_view(text)) {}  // NOLINT
  SmallString(const std::string& text) : SmallString(std::string_view(text)) {}  // NOLINT
  SmallString(const SmallString& o) { assign_fresh(o.view()); }
  SmallString(SmallString&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.set_inline_size(0);
  }
  SmallString& operator=(const SmallString& o) {
    if (this != &o) {
      SmallString copy(o);
      swap(copy);
    }
    return *this;
  }
  SmallString& operator=(SmallString&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.set_inline_size(0);
    }
    return *this;
  }
  SmallString& operator=(std::string_view text) {
    SmallString copy(text);
    swap(copy);
    return *this;
  }
  ~SmallString() { release(); }

  void swap(SmallString& o) noexcept {
    unsigned char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, tmp, sizeof raw_);
  }

  bool is_inline() const noexcept { return (raw_[kTagByte] & kHeapBit) == 0; }
  const char* data() const noexcept { return is_inline() ? reinterpret_cast<const char*>(raw_) : heap_ptr(); }
  char* data() noexcept { return is_inline() ? reinterpret_cast<char*>(raw_) : heap_ptr(); }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return is_inline() ? kInlineCapacity - raw_[kTagByte] : heap_word(1); }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept {
    return is_inline() ? kInlineCapacity : heap_word(2) & ~kHeapCapBit;
  }
  std::string_view view() const noexcept { return {data(), size()}; }
  // The first 8 bytes as a big-endian word, zeros past the end: words
  // compare as the texts' first 8 bytes do (an ordered map's descent
  // settles most key comparisons this way). Both forms have 8 bytes to
  // read: the inline buffer is 24, a heap buffer holds more than 23.
  std::uint64_t head_word() const noexcept {
    std::uint64_t w;
    std::memcpy(&w, is_inline() ? static_cast<const void*>(raw_) : static_cast<const void*>(heap_ptr()), sizeof w);
    const std::size_t n = size();
    w = std::byteswap(w);
    return n >= 8 ? w : n == 0 ? 0 : w & (~std::uint64_t{0} << (64 - 8 * n));
  }
  // The same word of any text. Made from loads of the text alone: a short
  // text copied into a zeroed buffer and read back as one word stalls the
  // load behind the narrower stores (no store forwarding), and every map
  // lookup of a short key begins with this word. Inlined into its
  // callers: left to the compiler, whether a descent calls it out of line
  // moved with what else its file's batch held, and the call made a map
  // element's `+=` in a loop about a fifth slower.
  [[gnu::always_inline]] static std::uint64_t head_word_of(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return std::byteswap(w);
    }
    if (n >= 4) {
      // The first four bytes and the last four, which overlap below 8.
      std::uint32_t first;
      std::uint32_t last;
      std::memcpy(&first, p, sizeof first);
      std::memcpy(&last, p + n - 4, sizeof last);
      return std::uint64_t{std::byteswap(first)} << 32 | std::uint64_t{std::byteswap(last)} << (64 - 8 * n);
    }
    if (n == 0) return 0;
    // One to three bytes: the first, the middle and the last.
    return std::uint64_t{p[0]} << 56 | std::uint64_t{p[n / 2]} << (56 - 8 * (n / 2)) |
           std::uint64_t{p[n - 1]} << (64 - 8 * n);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads like a string
  std::string str() const { return std::string(view()); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }

  void reserve(std::size_t n) {
    if (n > capacity()) move_to_heap(n);
  }
  void append(std::string_view text) {
    const std::size_t n = size();
    if (n + text.size() > capacity()) {
      // Build the new buffer whole before releasing the old one: text may
      // point into this string.
      const std::size_t cap = std::max(n + text.size(), capacity() * 2);
      char* p = new char[cap + 1];
      std::memcpy(p, data(), n);
      if (!text.empty()) std::memcpy(p + n, text.data(), text.size());
      p[n + text.size()] = '\0';
      release();
      set_heap(p, n + text.size(), cap);
      return;
    }
    if (!text.empty()) std::memmove(data() + n, text.data(), text.size());
    set_size(n + text.size());
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  SmallString& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  SmallString& operator+=(char c) {
    push_back(c);
    return *this;
  }
  void clear() noexcept { set_size(0); }
  // Shrinks to n bytes (n <= size()); the storage form stays.
  void truncate(std::size_t n) noexcept { set_size(n); }

  friend bool operator==(const SmallString& a, const SmallString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SmallString& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const SmallString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SmallString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  // Spelled out so that std::string and literals do not find two ways here.
  friend bool operator==(const SmallString& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend bool operator==(const SmallString& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  static constexpr std::size_t kTagByte = 23;
  static constexpr unsigned char kHeapBit = 0x80;
  static constexpr std::size_t kHeapCapBit = std::size_t{1} << 63;

  std::size_t heap_word(std::size_t i) const noexcept {
    std::size_t w;
    std::memcpy(&w, raw_ + i * sizeof w, sizeof w);
    return w;
  }
  void set_heap_word(std::size_t i, std::size_t w) noexcept { std::memcpy(raw_ + i * sizeof w, &w, sizeof w); }
  char* heap_ptr() const noexcept { return reinterpret_cast<char*>(heap_word(0)); }
  void set_inline_size(std::size_t n) noexcept {
    raw_[n] = 0;
    raw_[kTagByte] = static_cast<unsigned char>(kInlineCapacity - n);
  }
  void set_size(std::size_t n) noexcept {
    if (is_inline()) {
      set_inline_size(n);
    } else {
      set_heap_word(1, n);
      heap_ptr()[n] = '\0';
    }
  }
  void assign_fresh(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
      set_inline_size(text.size());
      return;
    }
    char* p = new char[text.size() + 1];
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    set_heap(p, text.size(), text.size());
  }
  void set_heap(char* p, std::size_t n, std::size_t cap) noexcept {
    set_heap_word(0, reinterpret_cast<std::size_t>(p));
    set_heap_word(1, n);
    set_heap_word(2, cap | kHeapCapBit);
  }
  void move_to_heap(std::size_t cap) {
    const std::size_t n = size();
    char* p = new char[cap + 1];
    std::memcpy(p, data(), n);
    p[n] = '\0';
    release();
    set_heap(p, n, cap);
  }
  void release() noexcept {
    if (!is_inline()) delete[] heap_ptr();
  }

  unsigned char raw_[24];
};

static_assert(sizeof(SmallString) == 24);

}  // namespace knotwarden::base
