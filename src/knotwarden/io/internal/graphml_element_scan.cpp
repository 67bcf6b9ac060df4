#include "knotwarden/io/internal/graphml_element_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::io::internal {

namespace {

// The XML parser keeps the attribute values of one start tag in a pool
// whose first block takes 1024 characters; tags within that leave its
// memory as it was.
constexpr std::size_t kMaxTagAttributeBytes = 512;

// Bytes that stand for themselves in an attribute value (in double quotes)
// and in character data ("]]>" may not stand in character data: scan_text
// looks at each ']').
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = c != '&' && c != '<' && c != '"' && c != ']';
  return t;
}
constexpr std::array<bool, 256> kPlain = plain_bytes();

bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The length of the UTF-8 sequence at in[i] (a byte from 0x80), or 0 where
// it is malformed, overlong, a surrogate, beyond U+10FFFF, U+FFFE or U+FFFF
// (which XML does not hold) or a C1 control (which it does, but which a scan
// has no need to be sure of).
std::size_t utf8_sequence(std::string_view in, std::size_t i) {
  const base::Utf8Char c = base::decode_utf8(in, i);
  if (!c.valid || c.cp < 0xA0 || c.cp == 0xFFFE || c.cp == 0xFFFF) return 0;
  return c.len;
}

// Decodes the reference at in[i] ('&') onto `out` and moves past its ';':
// the five predefined entities, and character references of at most eight
// digits to a character XML holds. False for anything else.
bool decode_reference(std::string_view in, std::size_t& i, std::string& out) {
  const std::size_t limit = std::min(in.size(), i + 12);
  std::size_t semi = i + 1;
  while (semi < limit && in[semi] != ';') ++semi;
  if (semi >= limit) return false;
  const std::string_view name = in.substr(i + 1, semi - i - 1);
  char c = 0;
  if (name == "lt") c = '<';
  else if (name == "gt") c = '>';
  else if (name == "amp") c = '&';
  else if (name == "apos") c = '\'';
  else if (name == "quot") c = '"';
  if (c != 0) {
    out.push_back(c);
    i = semi + 1;
    return true;
  }
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t cp = 0;
  for (const char d : digits) {
    std::uint32_t v = 0;
    if (d >= '0' && d <= '9') v = static_cast<std::uint32_t>(d - '0');
    else if (hex && d >= 'a' && d <= 'f') v = static_cast<std::uint32_t>(d - 'a' + 10);
    else if (hex && d >= 'A' && d <= 'F') v = static_cast<std::uint32_t>(d - 'A' + 10);
    else return false;
    cp = cp * (hex ? 16 : 10) + v;
  }
  if (!is_xml_char(cp)) return false;
  base::append_utf8(out, cp);
  i = semi + 1;
  return true;
}

// Reads from in[i] to the first byte that ends the text (the closing quote
// of an attribute value, the '<' after character data), leaving i there.
// Within an attribute value a tab or line feed reads as a space, as the XML
// parser normalises it; character data keeps them but may not hold "]]>".
// The text goes to `out`, decoded into `decoded` where it differs from the
// input. False for anything the scan does not take.
template <bool kAttribute>
bool scan_text(std::string_view in, std::size_t& i, std::string& decoded, std::size_t max_bytes,
               ScannedText& out) {
  const std::size_t start = i;
  std::size_t decoded_start = 0;
  bool decoding = false;
  const auto start_decoding = [&] {
    if (decoding) return;
    decoding = true;
    decoded_start = decoded.size();
    decoded.append(in.substr(start, i - start));
  };
  for (;;) {
    if (!decoding) {
      while (i < in.size() && kPlain[static_cast<unsigned char>(in[i])]) ++i;
    }
    if (i >= in.size()) return false;
    const auto c = static_cast<unsigned char>(in[i]);
    if (kPlain[c]) {
      decoded.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == (kAttribute ? '"' : '<')) break;
    if (c == ']' || (!kAttribute && c == '"')) {
      if (!kAttribute && c == ']' && (i + 3 > in.size() || in.substr(i, 3) == "]]>")) return false;
      if (decoding) decoded.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '&') {
      start_decoding();
      if (!decode_reference(in, i, decoded)) return false;
    } else if (c == '\t' || c == '\n') {
      if (kAttribute) {
        start_decoding();
        decoded.push_back(' ');
      } else if (decoding) {
        decoded.push_back(static_cast<char>(c));
      }
      ++i;
    } else if (c >= 0x80) {
      const std::size_t n = utf8_sequence(in, i);
      if (n == 0) return false;
      if (decoding) decoded.append(in.substr(i, n));
      i += n;
    } else {
      return false;  // '<' in a value, a carriage return, another control
    }
  }
  const std::size_t size = decoding ? decoded.size() - decoded_start : i - start;
  if (size > max_bytes || size > 0xFFFFFFFFu) return false;
  out = decoding ? ScannedText{static_cast<std::uint32_t>(decoded_start), static_cast<std::uint32_t>(size), true}
                 : ScannedText{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size), false};
  return true;
}

}  // namespace

GraphMLScan scan_graphml_element(std::string_view in, std::size_t pos, const GraphMLScanRules& rules,
                                 ScannedGraphMLElement& el) {
  if (in.size() > 0xFFFFFFFFu) in = in.substr(0, 0xFFFFFFFFu);
  el.decoded.clear();
  el.data_count = 0;
  std::size_t i = pos;
  // A fixed text: its length is known here, so the comparison is a few
  // loads rather than a call.
  const auto literal = [&]<std::size_t N>(const char (&s)[N]) {
    if (in.size() - i < N - 1 || std::memcmp(in.data() + i, s, N - 1) != 0) return false;
    i += N - 1;
    return true;
  };
  const auto space = [&] {
    const std::size_t from = i;
    while (i < in.size() && is_scan_space(in[i])) ++i;
    return i - from <= rules.max_text_bytes;
  };
  const auto value = [&](ScannedText& out) {
    if (!scan_text<true>(in, i, el.decoded, in.size(), out)) return false;
    ++i;  // the closing quote
    return true;
  };
  if (!space()) return GraphMLScan::kRefused;
  el.start = i;
  if (literal("<node id=\"")) {
    el.is_edge = false;
  } else if (literal("<edge id=\"")) {
    el.is_edge = true;
  } else {
    return GraphMLScan::kRefused;
  }
  if (!value(el.id)) return GraphMLScan::kRefused;
  std::size_t attribute_bytes = el.id.size + 1;
  if (el.is_edge) {
    if (!literal(" source=\"") || !value(el.source)) return GraphMLScan::kRefused;
    if (!literal(" target=\"") || !value(el.target)) return GraphMLScan::kRefused;
    attribute_bytes += el.source.size + el.target.size + 2;
  }
  if (attribute_bytes > kMaxTagAttributeBytes) return GraphMLScan::kRefused;
  bool met = el.is_edge ? rules.edge : rules.node;
  if (literal("/>")) {
    el.end = i;
    return met ? GraphMLScan::kTaken : GraphMLScan::kUnmet;
  }
  if (!literal(">")) return GraphMLScan::kRefused;
  for (;;) {
    if (!space()) return GraphMLScan::kRefused;
    if (el.is_edge ? literal("</edge>") : literal("</node>")) break;
    if (!literal("<data key=\"")) return GraphMLScan::kRefused;
    ScannedData d;
    if (!value(d.key) || d.key.size + 1 > kMaxTagAttributeBytes || !literal(">")) return GraphMLScan::kRefused;
    if (!scan_text<false>(in, i, el.decoded, rules.max_text_bytes, d.text) || !literal("</data>")) {
      return GraphMLScan::kRefused;
    }
    met = met && rules.data;
    if (el.data_count == el.data.size()) el.data.emplace_back();
    el.data[el.data_count++] = d;
  }
  el.end = i;
  return met ? GraphMLScan::kTaken : GraphMLScan::kUnmet;
}

}  // namespace knotwarden::io::internal
