#include "knotwarden/script/fake/fake_generator.hpp"

#include <cmath>

#include "knotwarden/base/chacha_rng.hpp"
#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/base/white_space.hpp"

namespace knotwarden::script::fake {

std::int64_t draw_between(FakeState& s, std::int64_t lo, std::int64_t hi) {
  const auto ulo = static_cast<std::uint64_t>(lo);
  // hi - lo + 1 modulo 2^64: 0 only for the full signed range.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - ulo + 1;
  if (span == 0) return static_cast<std::int64_t>(next_u64(s));
  return static_cast<std::int64_t>(ulo + draw_below(s, span));
}

double float_in_range(double x, double lo, double hi) {
  const double width = hi - lo;
  double r;
  if (std::isinf(width)) {
    // Both bounds are then near the largest floats, where halving is exact:
    // the halves' difference is finite and the doubled result stays in range.
    const double half_width = hi * 0.5 - lo * 0.5;
    const double half = half_width * x + lo * 0.5;
    r = half * 2.0;
  } else {
    r = width * x + lo;
  }
  return lo < hi && r >= hi ? lo : r;
}

value::Uuid128 draw_uuid(FakeState& s) {
  std::uint64_t high = next_u64(s);
  std::uint64_t low = next_u64(s);
  high = (high & ~std::uint64_t{0xF000}) | std::uint64_t{0x4000};
  low = (low & ~(std::uint64_t{3} << 62)) | (std::uint64_t{2} << 62);
  return (value::Uuid128{high} << 64) | low;
}

void append_capitalized(std::string& out, std::string_view text) {
  if (text.empty()) return;
  const char c = text.front();
  out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  out.append(text.substr(1));
}

std::string capitalize_first(std::string_view text) {
  std::string out;
  append_capitalized(out, text);
  return out;
}

// Bytes of 0x80 and above belong to non-ASCII characters, which are dropped
// whole, so a walk over bytes keeps exactly the ASCII letters and digits.
void append_alnum_lowercase(std::string& out, std::string_view text) {
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
}

std::string keep_alnum_lowercase(std::string_view text) {
  std::string out;
  append_alnum_lowercase(out, text);
  return out;
}

std::optional<std::string> CleanWords::next_clean_word() {
  while (!rest_.empty()) {
    // One piece: up to the next white space character (a byte that is not
    // UTF-8 counts as text and is dropped by the cleaning).
    std::size_t end = 0;
    std::size_t next = rest_.size();
    while (end < rest_.size()) {
      const base::Utf8Char c = base::decode_utf8(rest_, end);
      if (c.valid && base::is_white_space(c.cp)) {
        next = end + c.len;
        break;
      }
      end += c.len;
    }
    std::string word = keep_alnum_lowercase(rest_.substr(0, end));
    rest_.remove_prefix(next);
    if (!word.empty()) return word;
  }
  return std::nullopt;
}

std::string split_name_words(std::string_view name) {
  std::string out;
  CleanWords words(name);
  while (std::optional<std::string> w = words.next_clean_word()) {
    if (!out.empty()) out.push_back('.');
    out += *w;
  }
  return out;
}

void append_lorem_sentence(FakeState& s, std::string& out) {
  const std::uint64_t n = 6 + draw_below(s, 9);
  // No word index reaches n: a sentence without a comma.
  std::uint64_t comma_after = n;
  if (draw_below(s, 3) == 0) comma_after = 2 + draw_below(s, n - 3);
  const WordTable words = lorem_word_table();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string_view w = pick_from(s, words);
    if (i == 0) {
      append_capitalized(out, w);
    } else {
      out.push_back(' ');
      out += w;
    }
    if (i == comma_after) out.push_back(',');
  }
  out.push_back('.');
}

void append_lorem_paragraph(FakeState& s, std::string& out) {
  const std::uint64_t k = 3 + draw_below(s, 5);
  for (std::uint64_t i = 0; i < k; ++i) {
    if (i > 0) out.push_back(' ');
    append_lorem_sentence(s, out);
  }
}

std::string lorem_text(FakeState& s, std::size_t length) {
  if (length == 0) return {};
  std::string text;
  // The length and room for most of what the last paragraph overshoots.
  text.reserve(length + 512);
  text += kLoremOpening;
  while (text.size() < length) {
    text += "\n\n";
    append_lorem_paragraph(s, text);
  }
  text.resize(length);
  text.back() = '.';
  return text;
}

std::shared_ptr<FakeGenerator> FakeGenerator::with_random_seed() {
  const auto seed = static_cast<std::int64_t>(base::thread_rng().next_u64() >> 1);
  return std::make_shared<FakeGenerator>(seed);
}

std::shared_ptr<FakeGenerator> FakeGenerator::fork(std::string_view label) const {
  std::int64_t seed = 0;
  std::uint64_t stream = 0;
  {
    std::lock_guard lock(mu_);
    seed = state_.seed;
    stream = state_.stream;
  }
  base::Fnv1a h;
  h.bytes(label.data(), label.size());
  return std::make_shared<FakeGenerator>(seed, mix64(stream ^ mix64(h.finish())));
}

}  // namespace knotwarden::script::fake
