/*
 * Scans UTF-8 text and gives back either a view into the caller's text (trims, substring, split
 * pieces) or a newly built string (case, replace, reverse). Forward walks advance by the length
 * that base::decode_utf8 reports and backward walks use previous_char_start, so cuts fall between
 * characters. The case, count and substring functions first test for pure ASCII, where bytes and
 * characters coincide. A returned view is valid only as long as the text it was cut from.
 */
#include "knotwarden/traversal/step/map_steps/text_ops.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstring>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal::step {

namespace {

// Tests eight bytes at a time, then the remaining zero to seven singly: for 13 bytes the first
// loop covers 0 to 7 and the second 8 to 12. Empty text counts as ASCII.
bool all_ascii(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    // memcpy reads the word without requiring aligned data. The mask holds the top bit of each
    // byte, so byte order does not matter.
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
}

// The character that ends at byte `end` (exclusive): its start.
std::size_t previous_char_start(std::string_view text, std::size_t end) noexcept {
  // Needs end > 0. Steps back over at most three continuation bytes, as a character has at most
  // four bytes: for E2 82 AC ending at 3, i goes 2, 1, 0.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}



// Maps ASCII letters by flipping the case bit; `from` is 'A' for lower case.
std::string ascii_case(std::string_view text, char from) {
  std::string out(text);
  for (char& c : out) {
    // With from 'A', 'K' (0x4B) becomes 'k' (0x6B), while '[' (0x5B) lies just past 'Z' and stays.
    if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
  }
  return out;
}

std::string icu_case(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  // The sink appends to out, so the result may outgrow the reserved size: U+0149 takes two bytes,
  // its upper case U+02BC N three.
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no language tailoring (no Turkish dotless i).
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  // The texts are well-formed and in memory: a failure here is ICU's
  // allocation failing, where the text is handed on unmapped.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_split_separator(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x1680: case 0x2028: case 0x2029: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A && c != 0x2007;
  }
}

std::string_view ltrim_text(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const base::Utf8Char c = base::decode_utf8(text, i);
    if (!is_white_space(c.cp)) break;
    i += c.len;
  }
  return text.substr(i);
}

std::string_view rtrim_text(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_char_start(text, end);
    // Decodes the whole last character, since a white space such as U+3000 ends in a byte that
    // means nothing alone.
    if (!is_white_space(base::decode_utf8(text, start).cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_text(std::string_view text) noexcept { return rtrim_text(ltrim_text(text)); }

std::string to_lower_text(std::string_view text) {
  // Final_Sigma looks at the letters around a sigma, so a text is mapped
  // whole: ASCII only when every byte is ASCII.
  return all_ascii(text) ? ascii_case(text, 'A') : icu_case(text, false);
}

std::string to_upper_text(std::string_view text) {
  return all_ascii(text) ? ascii_case(text, 'a') : icu_case(text, true);
}

std::uint64_t char_count(std::string_view text) noexcept {
  if (all_ascii(text)) return text.size();
  return base::count_utf8_chars(text);
}

std::string_view substring_text(std::string_view text, std::int32_t start,
                                std::optional<std::int32_t> end) noexcept {
  const bool ascii = all_ascii(text);
  const std::int64_t n = ascii ? static_cast<std::int64_t>(text.size())
                               : static_cast<std::int64_t>(base::count_utf8_chars(text));
  // With n = 5, -2 becomes 3, -9 becomes 0 and 9 becomes 5. In 64 bits n + p cannot overflow, even
  // for the lowest 32-bit position.
  auto clamp = [n](std::int64_t p) { return p < 0 ? std::max<std::int64_t>(0, n + p) : std::min(p, n); };
  const std::int64_t s = clamp(start);
  const std::int64_t e = end ? clamp(*end) : n;
  // Also guarantees s < e below, so the walk is sure to reach character s and set from.
  if (e <= s) return {};
  if (ascii) return text.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
  // Walk to the byte offsets of characters s and e.
  std::size_t i = 0;
  std::size_t from = 0;
  // For "aéb" with s = 1 and e = 2, from becomes 1, i ends at 3, and the piece is the two bytes of
  // é.
  for (std::int64_t k = 0; k < e; ++k) {
    if (k == s) from = i;
    i += base::decode_utf8(text, i).len;
  }
  return text.substr(from, i - from);
}

std::vector<std::string_view> split_text(std::string_view text,
                                          const std::optional<std::string_view>& separator) {
  std::vector<std::string_view> out;
  if (!separator) {
    std::size_t i = 0;
    // Start of the current word, or npos between words, so a run of separators yields no empty
    // piece.
    std::size_t word = std::string_view::npos;
    while (i < text.size()) {
      const base::Utf8Char c = base::decode_utf8(text, i);
      if (is_split_separator(c.cp)) {
        if (word != std::string_view::npos) out.push_back(text.substr(word, i - word));
        word = std::string_view::npos;
      } else if (word == std::string_view::npos) {
        word = i;
      }
      i += c.len;
    }
    if (word != std::string_view::npos) out.push_back(text.substr(word));
    return out;
  }
  if (separator->empty()) {
    // Empty text gives one empty piece in this mode, but no piece in the two others.
    if (text.empty()) return {std::string_view()};
    for (std::size_t i = 0; i < text.size();) {
      const std::uint32_t len = base::decode_utf8(text, i).len;
      out.push_back(text.substr(i, len));
      i += len;
    }
    return out;
  }
  if (text.empty()) return out;
  std::size_t p = 0;
  // Splitting "a,,b," at "," gives "a", "b" and "".
  while (true) {
    const std::size_t m = text.find(*separator, p);
    if (m == std::string_view::npos) {
      out.push_back(text.substr(p));
      return out;
    }
    if (m > p) out.push_back(text.substr(p, m - p));
    p = m + separator->size();
  }
}

Result<std::string> replace_text(std::string_view text, const std::optional<std::string_view>& search,
                                 const std::optional<std::string_view>& replacement,
                                 std::uint64_t limit) {
  if (!search || !replacement || search->empty()) return std::string(text);
  // A replacement no longer than the search cannot lengthen the text, so counting is needed only
  // here.
  if (replacement->size() > search->size()) {
    std::uint64_t k = 0;
    // Counts matches exactly as the building loop finds them, resuming after the whole match:
    // "aaa" holds one "aa", not two. Otherwise the prediction would be off.
    for (std::size_t p = text.find(*search); p != std::string_view::npos;
         p = text.find(*search, p + search->size())) {
      ++k;
    }
    // Each match adds the difference in length: 4 bytes with two matches, a 1-byte search and a
    // 3-byte replacement give 4 + 2 * 2 = 8.
    const std::uint64_t predicted =
        saturating_add(text.size(), saturating_mul(k, replacement->size() - search->size()));
    if (predicted > limit) return fail(string_bytes_limit_error(limit, predicted));
  }
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  for (std::size_t m = text.find(*search); m != std::string_view::npos;
       m = text.find(*search, p)) {
    out.append(text.substr(p, m - p));
    out.append(*replacement);
    p = m + search->size();
  }
  out.append(text.substr(p));
  return out;
}

std::string reverse_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t end = text.size();
  while (end > 0) {
    // Copying whole characters from the back keeps the bytes inside each one in order, and the
    // result has the size of the text.
    const std::size_t start = previous_char_start(text, end);
    out.append(text.substr(start, end - start));
    end = start;
  }
  return out;
}

}  // namespace knotwarden::traversal::step
