#include "knotwarden/error/internal/text.hpp"

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::error::internal {

std::string cut_quoted(std::string_view text) {
  // Bytes bound characters from above: a short text needs no count.
  if (text.size() <= kQuotedTextChars || base::count_utf8_chars(text) <= kQuotedTextChars) {
    return std::string(text);
  }
  constexpr std::size_t kTail = 16;
  constexpr std::size_t kHead = kQuotedTextChars - kTail - 1;
  std::size_t head_end = 0;
  for (std::size_t n = 0; n < kHead; ++n) head_end += base::decode_utf8(text, head_end).len;
  // The tail starts kTail characters before the end: walk the starts of
  // the characters after the head, keeping the last kTail of them.
  std::size_t starts[kTail] = {};
  std::size_t seen = 0;
  for (std::size_t i = head_end; i < text.size(); i += base::decode_utf8(text, i).len) starts[seen++ % kTail] = i;
  const std::size_t tail_start = starts[seen % kTail];
  return cat(text.substr(0, head_end), "\xE2\x80\xA6", text.substr(tail_start));
}

std::string cut_quoted_json(std::string_view text) {
  // Each character quotes to one or more, so the quoted text's first and
  // last kQuotedTextChars characters come from as many of the text's own.
  const std::size_t keep = kQuotedTextChars;
  if (text.size() <= 4 * keep) return cut_quoted(json_string(text));
  std::size_t head_end = 0;
  for (std::size_t n = 0; n < keep && head_end < text.size(); ++n) head_end += base::decode_utf8(text, head_end).len;
  std::size_t starts[kQuotedTextChars] = {};
  std::size_t seen = 0;
  for (std::size_t i = head_end; i < text.size(); i += base::decode_utf8(text, i).len) starts[seen++ % keep] = i;
  if (seen <= keep) return cut_quoted(json_string(text));
  const std::size_t tail_start = starts[seen % keep];
  std::string head = json_string(text.substr(0, head_end));
  head.pop_back();  // its closing quote
  const std::string tail = json_string(text.substr(tail_start));
  return cut_quoted(cat(head, std::string_view(tail).substr(1)));
}

std::string grouped_count(std::uint64_t n) {
  const std::string digits = dec(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

bool is_combining(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0x200C || cp == 0x200D;
}

bool is_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x00AD ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
         cp > 0x10FFFF;
}

}  // namespace knotwarden::error::internal
