#include "knotwarden/io/graphml/graphml_element_scan.hpp"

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

// Bytes that stand for themselves in an attribute value and in character
// data, whatever the quote ("]]>" may not stand in character data, and
// either quote may end a value: scan_text looks at each ']' and quote).
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) {
    t[static_cast<std::size_t>(c)] = c != '&' && c != '<' && c != '"' && c != '\'' && c != ']';
  }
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

// Reads from in[i] to the first byte that ends the text (`quote`, which
// closes an attribute value, or the '<' after character data), leaving i
// there. Within an attribute value a tab or line feed reads as a space, as
// the XML parser normalises it; character data keeps them but may not hold
// "]]>". The text goes to `out`, decoded into `decoded` where it differs
// from the input. False for anything the scan does not take.
template <bool kAttribute>
bool scan_text(std::string_view in, std::size_t& i, std::string& decoded, std::size_t max_bytes,
               ScannedText& out, char quote = '"') {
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
    if (kAttribute ? c == static_cast<unsigned char>(quote) : c == '<') break;
    if (c == ']' || c == '"' || c == '\'') {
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
  // Whitespace inside a tag; true when there was some.
  const auto tag_space = [&] {
    const std::size_t from = i;
    while (i < in.size() && is_scan_space(in[i])) ++i;
    return i > from;
  };
  // `=`, maybe with whitespace around it, and a value in either quote.
  const auto value = [&](ScannedText& out) {
    tag_space();
    if (!literal("=")) return false;
    tag_space();
    if (i >= in.size() || (in[i] != '"' && in[i] != '\'')) return false;
    const char quote = in[i++];
    if (!scan_text<true>(in, i, el.decoded, in.size(), out, quote)) return false;
    ++i;  // the closing quote
    return true;
  };
  if (!space()) return GraphMLScan::kRefused;
  el.start = i;
  if (literal("<node")) {
    el.is_edge = false;
  } else if (literal("<edge")) {
    el.is_edge = true;
  } else {
    return GraphMLScan::kRefused;
  }
  // The attributes the reader takes, in any order, each once (a repeat is
  // expat's error to report); any other attribute is left to expat.
  bool has_id = false;
  bool has_source = false;
  bool has_target = false;
  bool empty = false;
  for (;;) {
    const bool spaced = tag_space();
    if (literal("/>")) {
      empty = true;
      break;
    }
    if (literal(">")) break;
    if (!spaced) return GraphMLScan::kRefused;
    bool* seen = nullptr;
    ScannedText* out = nullptr;
    if (literal("id")) {
      seen = &has_id;
      out = &el.id;
    } else if (el.is_edge && literal("source")) {
      seen = &has_source;
      out = &el.source;
    } else if (el.is_edge && literal("target")) {
      seen = &has_target;
      out = &el.target;
    } else {
      return GraphMLScan::kRefused;
    }
    if (*seen || !value(*out)) return GraphMLScan::kRefused;
    *seen = true;
  }
  // A node without an id, an edge without an end: expat's reading fails.
  if (el.is_edge ? !has_source || !has_target : !has_id) return GraphMLScan::kRefused;
  if (!has_id) el.id = ScannedText{};
  el.has_id = has_id;
  std::size_t attribute_bytes = (has_id ? el.id.size + 1 : 0);
  if (el.is_edge) attribute_bytes += el.source.size + el.target.size + 2;
  if (attribute_bytes > kMaxTagAttributeBytes) return GraphMLScan::kRefused;
  bool met = el.is_edge ? (has_id ? rules.edge : rules.edge_without_id) : rules.node;
  if (empty) {
    el.end = i;
    return met ? GraphMLScan::kTaken : GraphMLScan::kUnmet;
  }
  for (;;) {
    if (!space()) return GraphMLScan::kRefused;
    if (el.is_edge ? literal("</edge>") : literal("</node>")) break;
    if (!literal("<data")) return GraphMLScan::kRefused;
    ScannedData d;
    if (!tag_space() || !literal("key") || !value(d.key) || d.key.size + 1 > kMaxTagAttributeBytes) {
      return GraphMLScan::kRefused;
    }
    tag_space();
    if (!literal(">")) return GraphMLScan::kRefused;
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

std::optional<EdgeEnds> peek_edge_ends(std::string_view tag) {
  EdgeEnds ends;
  bool source = false;
  bool target = false;
  std::size_t i = 5;  // past "<edge"
  const std::size_t limit = std::min(tag.size(), kMaxTagAttributeBytes + 64);
  while (i < limit) {
    while (i < limit && is_scan_space(tag[i])) ++i;
    if (i >= limit) break;
    if (tag[i] == '>' || tag[i] == '/') {
      if (!source || !target) return std::nullopt;
      const std::size_t close = tag.find('>', i);
      if (close == std::string_view::npos) return std::nullopt;
      ends.tag_size = close + 1;
      return ends;
    }
    const std::size_t eq = tag.find('=', i);
    if (eq == std::string_view::npos || eq >= limit) return std::nullopt;
    std::string_view name = tag.substr(i, eq - i);
    while (!name.empty() && is_scan_space(name.back())) name.remove_suffix(1);
    std::size_t q = eq + 1;
    while (q < limit && is_scan_space(tag[q])) ++q;
    if (q >= limit || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
    const std::size_t close = tag.find(tag[q], q + 1);
    if (close == std::string_view::npos || close >= limit) return std::nullopt;
    const std::string_view v = tag.substr(q + 1, close - q - 1);
    if (name == "source") {
      ends.source = v;
      source = true;
    } else if (name == "target") {
      ends.target = v;
      target = true;
    }
    i = close + 1;
  }
  return std::nullopt;
}

}  // namespace knotwarden::io::internal
