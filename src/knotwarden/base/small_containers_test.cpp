#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/small_string.hpp"
#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/base/thin_vector.hpp"

namespace knotwarden::base {
namespace {

// The lengths around the inline capacity, where the storage form changes.
TEST(SmallString, InlineUpTo23BytesHeapBeyond) {
  struct Case {
    std::size_t length;
    bool inline_form;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{22, true}, Case{23, true}, Case{24, false},
                       Case{100, false}}) {
    std::string text(c.length, 'x');
    if (!text.empty()) text.back() = 'y';
    const SmallString s(text);
    EXPECT_EQ(s.is_inline(), c.inline_form) << c.length;
    EXPECT_EQ(s.view(), text) << c.length;
    EXPECT_EQ(s.c_str()[c.length], '\0') << c.length;
    const SmallString copy = s;
    EXPECT_EQ(copy.view(), text);
    SmallString moved = SmallString(text);
    EXPECT_EQ(moved.view(), text);
  }
  EXPECT_EQ(sizeof(SmallString), 24U);
}

TEST(SmallString, AppendCrossesIntoHeapAndMayReadItself) {
  SmallString s("0123456789");
  s.append(s.view());  // 20 bytes, still inline
  EXPECT_TRUE(s.is_inline());
  s.append(s.view());  // 40 bytes: grows while reading its old buffer
  EXPECT_FALSE(s.is_inline());
  EXPECT_EQ(s.view(), "0123456789012345678901234567890123456789");
  s.push_back('!');
  EXPECT_EQ(s.size(), 41U);
  EXPECT_EQ(s.c_str()[41], '\0');
  s.truncate(3);
  EXPECT_EQ(s.view(), "012");
  SmallString t;
  t = std::move(s);
  EXPECT_EQ(t.view(), "012");
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
}

TEST(SmallString, OrdersByBytes) {
  EXPECT_LT(SmallString("a"), SmallString("b"));
  EXPECT_LT(SmallString("ab"), SmallString("b"));
  EXPECT_LT(SmallString("\x7f"), SmallString("\xc3\xa9"));  // unsigned byte order
  EXPECT_EQ(SmallString(std::string(30, 'z')), std::string_view(std::string(30, 'z')));
}

// The head word is the text's first 8 bytes, big-endian, zero past its end,
// for every length and byte (NUL, the sign bit, 0xff), read from a block
// exactly as long as the text so that the sanitizer sees any load past it;
// a stored key's word is the same.
TEST(SmallString, HeadWordIsTheFirstEightBytesOfAnyText) {
  const unsigned char kBytes[] = {0x00, 0x01, 'a', 0x7f, 0x80, 0xff};
  for (std::size_t n = 0; n <= 24; ++n) {
    for (std::size_t at = 0; at < std::max<std::size_t>(n, 1); ++at) {
      for (const unsigned char b : kBytes) {
        const auto block = std::make_unique<char[]>(std::max<std::size_t>(n, 1));
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>('a' + i);
        if (n != 0) block[at] = static_cast<char>(b);
        const std::string_view text(block.get(), n);
        std::uint64_t expected = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
          expected |= std::uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
        }
        EXPECT_EQ(SmallString::head_word_of(text), expected) << "length " << n << ", byte " << int{b} << " at " << at;
        EXPECT_EQ(SmallString(text).head_word(), expected) << "length " << n;
      }
    }
  }
}

// Counts live objects so that leaks and double destruction show.
struct Tracked {
  static inline int live = 0;
  std::unique_ptr<int> v;
  explicit Tracked(int x = 0) : v(std::make_unique<int>(x)) { ++live; }
  Tracked(Tracked&& o) noexcept : v(std::move(o.v)) { ++live; }
  Tracked& operator=(Tracked&& o) noexcept {
    v = std::move(o.v);
    return *this;
  }
  ~Tracked() { --live; }
  int value() const { return *v; }
};

template <class V>
std::vector<int> values(const V& v) {
  std::vector<int> out;
  for (const auto& t : v) out.push_back(t.value());
  return out;
}

TEST(SmallVector, StaysInlineUpToItsCapacityAndMovesToTheHeapAfter) {
  {
    SmallVector<Tracked, 3> v;
    for (int i = 0; i < 3; ++i) v.emplace_back(i);
    EXPECT_TRUE(v.is_inline());
    v.emplace_back(3);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(values(v), (std::vector<int>{0, 1, 2, 3}));
    v.insert(v.begin(), Tracked(-1));
    v.insert(v.end(), Tracked(9));
    v.erase(v.begin() + 2);
    EXPECT_EQ(values(v), (std::vector<int>{-1, 0, 2, 3, 9}));
    // Moving a heap vector steals the buffer; moving an inline one moves
    // elements and leaves the source empty.
    SmallVector<Tracked, 3> heap = std::move(v);
    EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(values(heap), (std::vector<int>{-1, 0, 2, 3, 9}));
    SmallVector<Tracked, 3> small;
    small.emplace_back(7);
    SmallVector<Tracked, 3> taken(std::move(small));
    EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(values(taken), std::vector<int>{7});
    taken = std::move(heap);
    EXPECT_EQ(values(taken), (std::vector<int>{-1, 0, 2, 3, 9}));
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(SmallVector, PushingAnOwnElementWhileGrowingCopiesItFirst) {
  SmallVector<std::string, 2> v{"a", std::string(40, 'b')};
  v.push_back(v[1]);  // grows while the argument lives in the old buffer
  v.push_back(v[0]);
  EXPECT_EQ(v.size(), 4U);
  EXPECT_EQ(v[2], std::string(40, 'b'));
  EXPECT_EQ(v[3], "a");
  const SmallVector<std::string, 2> copy = v;
  EXPECT_EQ(copy, v);
}

TEST(ThinVector, IsOneWordAndEmptyOwnsNothing) {
  static_assert(sizeof(ThinVector<Tracked>) == sizeof(void*));
  {
    ThinVector<Tracked> v;
    EXPECT_EQ(v.capacity(), 0U);
    EXPECT_EQ(v.begin(), v.end());
    for (int i = 0; i < 9; ++i) v.emplace_back(i);
    EXPECT_EQ(values(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    v.pop_back();
    ThinVector<Tracked> w = std::move(v);
    EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(w.size(), 8U);
    w = ThinVector<Tracked>();
    EXPECT_TRUE(w.empty());
  }
  EXPECT_EQ(Tracked::live, 0);
  ThinVector<std::string> s;
  s.push_back(std::string(40, 'x'));
  for (int i = 0; i < 5; ++i) s.push_back(s[0]);
  ThinVector<std::string> copy = s;
  EXPECT_EQ(copy, s);
  EXPECT_EQ(copy.size(), 6U);
}

// assign replaces the items, inline or on the heap, from any range (here
// of items moved out of it).
TEST(SmallVector, AssignReplacesTheItemsFromARange) {
  {
    SmallVector<Tracked, 3> v;
    for (int i = 0; i < 5; ++i) v.emplace_back(i);
    std::vector<Tracked> two;
    for (int i = 8; i < 10; ++i) two.emplace_back(i);
    v.assign(std::make_move_iterator(two.begin()), std::make_move_iterator(two.end()));
    EXPECT_EQ(values(v), (std::vector<int>{8, 9}));
    std::vector<Tracked> many;
    for (int i = 1; i < 5; ++i) many.emplace_back(i);
    v.assign(std::make_move_iterator(many.begin()), std::make_move_iterator(many.end()));
    EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3, 4}));
    v.assign(std::make_move_iterator(many.end()), std::make_move_iterator(many.end()));
    EXPECT_TRUE(v.empty());
  }
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace knotwarden::base
