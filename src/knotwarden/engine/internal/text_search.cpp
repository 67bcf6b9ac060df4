#include "knotwarden/engine/internal/text_search.hpp"

#include <string.h>

#include <algorithm>

namespace knotwarden::engine::internal {

namespace {

// Below this pattern length the library search is linear enough (it
// compares at most that many bytes per place) and faster.
constexpr std::size_t kShortPattern = 32;
// Above this length the C library's memmem is two-way matching too (with a
// shift table), and much faster than ours; below it, its search is not
// linear in every case, so ours serves there.
constexpr std::size_t kLongPattern = 256;

// The critical factorisation of `p`: the start of its maximal suffix under
// one order of the bytes (or the reverse order, whichever starts later)
// and that suffix's period.
struct Factorisation {
  std::ptrdiff_t suffix_before = 0;  // the suffix starts at suffix_before + 1
  std::size_t period = 1;
};

// Bytes read forwards, or backwards from the end for the search from the
// right.
struct Bytes {
  const unsigned char* data;
  std::size_t size;
  bool backwards;
  unsigned char operator[](std::size_t i) const { return backwards ? data[size - 1 - i] : data[i]; }
};

template <class Less>
Factorisation maximal_suffix(Bytes p, std::size_t n, Less less) {
  std::ptrdiff_t ip = -1;  // the current best suffix starts after ip
  std::size_t jp = 0;      // the candidate suffix
  std::size_t k = 1;
  std::size_t period = 1;
  while (jp + k < n) {
    const unsigned char a = p[static_cast<std::size_t>(ip + static_cast<std::ptrdiff_t>(k))];
    const unsigned char b = p[jp + k];
    if (a == b) {
      if (k == period) {
        jp += period;
        k = 1;
      } else {
        ++k;
      }
    } else if (less(b, a)) {
      jp += k;
      k = 1;
      period = jp - static_cast<std::size_t>(ip);
    } else {
      ip = static_cast<std::ptrdiff_t>(jp);
      ++jp;
      k = 1;
      period = 1;
    }
  }
  return {ip, period};
}

// The first place of `p` in `h`, read in their direction.
std::size_t two_way(Bytes h, Bytes p) {
  const std::size_t hn = h.size;
  const std::size_t n = p.size;
  const Factorisation a = maximal_suffix(p, n, [](unsigned char x, unsigned char y) { return x < y; });
  const Factorisation b = maximal_suffix(p, n, [](unsigned char x, unsigned char y) { return x > y; });
  const Factorisation f = b.suffix_before > a.suffix_before ? b : a;
  const std::size_t ms1 = static_cast<std::size_t>(f.suffix_before + 1);  // the right half starts here
  std::size_t period = f.period;
  // A periodic pattern remembers how much of its left part is known to
  // match after a shift by the period; any other shifts past the longer
  // half.
  std::size_t memory_after_shift = 0;
  bool periodic = true;
  for (std::size_t i = 0; i < ms1 && periodic; ++i) periodic = p[i] == p[i + period];
  if (periodic) {
    memory_after_shift = n - period;
  } else {
    period = static_cast<std::size_t>(std::max(f.suffix_before, static_cast<std::ptrdiff_t>(n - ms1))) + 1;
  }
  std::size_t memory = 0;
  std::size_t pos = 0;
  while (pos + n <= hn) {
    std::size_t k = std::max(ms1, memory);
    while (k < n && p[k] == h[pos + k]) ++k;
    if (k < n) {
      pos += k - ms1 + 1;
      memory = 0;
      continue;
    }
    k = ms1;
    while (k > memory && p[k - 1] == h[pos + k - 1]) --k;
    if (k <= memory) return pos;
    pos += period;
    memory = memory_after_shift;
  }
  return std::string_view::npos;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::size_t find_text(std::string_view text, std::string_view pattern, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (pattern.size() < kShortPattern) return text.find(pattern, from);
  if (pattern.size() > kLongPattern) {
    const void* at = ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
    return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
  }
  const std::size_t at =
      two_way({bytes_of(text) + from, text.size() - from, false}, {bytes_of(pattern), pattern.size(), false});
  return at == std::string_view::npos ? at : at + from;
}

std::size_t rfind_text(std::string_view text, std::string_view pattern, std::size_t end) {
  end = std::min(end, text.size());
  if (pattern.size() > end) return std::string_view::npos;
  if (pattern.size() < kShortPattern) return text.substr(0, end).rfind(pattern);
  const std::size_t at = two_way({bytes_of(text), end, true}, {bytes_of(pattern), pattern.size(), true});
  return at == std::string_view::npos ? at : end - at - pattern.size();
}

std::string replace_all(std::string_view text, std::string_view find, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = find_text(text, find); at != std::string_view::npos; at = find_text(text, find, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + find.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace knotwarden::engine::internal
