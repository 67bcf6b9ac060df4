// The index of the language's fixed words (its symbols, keywords and
// reserved words) by length and first byte, and the one of them the
// tokenizer asks of every word it reads, which lives in token.cpp with the
// texts it is built from. Here so that the question is answered inline in
// the tokenizer's loop: a call of it cost more than the look itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace knotwarden::engine::internal {

// The symbol and reserved texts grouped by length and first byte, so that a
// look-up compares a text only with the few of its own length that begin
// alike: hashing each word (and comparing through the sanitizers' memcmp)
// cost more than the rest of reading a short name.
constexpr std::size_t kLongestWord = 10;
constexpr std::size_t kWordBuckets = (kLongestWord + 1) * 128;

constexpr std::size_t word_bucket_of(std::string_view text) {
  return text.size() * 128 + static_cast<unsigned char>(text.front());
}

template <std::size_t N>
struct WordIndex {
  std::array<std::string_view, N> words{};
  std::array<std::uint8_t, N> values{};
  std::array<std::uint16_t, kWordBuckets + 1> starts{};  // bucket b is [starts[b], starts[b + 1])

  constexpr WordIndex(const std::array<std::string_view, N>& texts, const std::array<std::uint8_t, N>& vals) {
    std::array<std::uint16_t, kWordBuckets + 1> count{};
    for (const std::string_view t : texts) ++count[word_bucket_of(t) + 1];
    for (std::size_t b = 0; b < kWordBuckets; ++b) {
      starts[b + 1] = static_cast<std::uint16_t>(starts[b] + count[b + 1]);
    }
    std::array<std::uint16_t, kWordBuckets> fill{};
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t b = word_bucket_of(texts[i]);
      const std::size_t at = starts[b] + fill[b]++;
      words[at] = texts[i];
      values[at] = vals[i];
    }
  }

  // The value stored with the `n` bytes at `text`, or -1.
  [[gnu::always_inline]] constexpr int find(const char* text, std::size_t n) const {
    if (n == 0 || n > kLongestWord || static_cast<unsigned char>(text[0]) >= 128) return -1;
    const std::size_t b = n * 128 + static_cast<unsigned char>(text[0]);
    for (std::size_t k = starts[b]; k < starts[b + 1]; ++k) {
      const char* w = words[k].data();
      std::size_t i = 1;
      while (i < n && w[i] == text[i]) ++i;
      if (i == n) return values[k];
    }
    return -1;
  }
};

// The symbols and keywords (but the unary "+" and "-") and the reserved
// words, each with its token variant (Reserved for a reserved word).
constexpr std::size_t kFixedWords = 77 + 58;
extern const WordIndex<kFixedWords> kWordKindIndex;

}  // namespace knotwarden::engine::internal
