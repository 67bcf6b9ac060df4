/*
 * Appends a readable text form of a value to a caller's string. fmt_value switches on the value's
 * kind and calls itself for nested lists, objects and maps, so one output string is passed down
 * and grows from left to right. Object member names take a separate path that decodes them as
 * UTF-8 and escapes characters that would not show. Vertices and edges are reduced to a few named
 * properties. value_text runs the same walk on a fresh string.
 */
#include "knotwarden/value/text_form.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/base/float_text.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {

namespace {

// Both ends are inclusive, so a single code point is written with lo equal to hi.
struct Range {
  std::uint32_t lo;
  std::uint32_t hi;
};

// Characters that a member name shows escaped although they are not control
// characters: format characters, separators other than the plain space,
// private-use and noncharacter code points, and the common combining marks
// (which would otherwise fuse with the quote before them). A table, not a
// full Unicode database: names are short and rarely leave ASCII.
constexpr Range kEscapedRanges[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
    {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DD}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0900, 0x0903},
    {0x093A, 0x093C}, {0x093E, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1680, 0x1680},
    {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F},
    {0x2028, 0x202F}, {0x205F, 0x206F}, {0x20D0, 0x20FF}, {0x3000, 0x3000},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xF8FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1D173, 0x1D182}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

// Control characters are answered before the table, which starts at 0xA0. For 0x301 the scan
// passes 0xA0 and 0xAD and then stops with true inside 0x300 to 0x36F; for the letter A the first
// range already ends it with false.
bool shown_escaped(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  for (const Range& r : kEscapedRanges) {
    // A range added out of order could be skipped by this early exit, and its characters would
    // then print unescaped.
    if (cp < r.lo) return false;  // ranges are sorted
    if (cp <= r.hi) return true;
  }
  return false;
}

void write_hex(std::string& out, std::uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight digits hold any 32-bit value. Digits come out lowest first, so they are buffered and
  // popped in reverse: 0xA0 stores 0, then a, and appends a0. The do-while gives zero one digit
  // instead of none.
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// A member name between double quotes, with backslash escapes for quotes,
// backslashes, \n \r \t \0 and \u{hex} for other unprintable characters.
void write_member_name(std::string& out, std::string_view name) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < name.size()) {
    const base::Utf8Char c = base::decode_utf8(name, i);
    const std::size_t n = c.len;
    const std::uint32_t cp = c.cp;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_escaped(cp)) {
          out += "\\u{";
          write_hex(out, cp);
          out.push_back('}');
        } else if (!c.valid) {
          out.append(base::kReplacementUtf8);
        } else {
          // Copies the original bytes of the character, so nothing is encoded again.
          out.append(name.substr(i, n));
        }
    }
    // The loop relies on the decoder reporting a length of at least one, even for invalid bytes.
    i += n;
  }
  out.push_back('"');
}

void write_float(std::string& out, double x) {
  // NaN and the infinities are settled first, so append_float_plain receives finite numbers only.
  // The sign of a NaN is dropped.
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
  } else {
    base::append_float_plain(out, x);
  }
}

// An absent key prints as null, the same text as a property that holds Null.
void write_member(std::string& out, const PropertyMap& m, std::string_view key) {
  if (const Value* v = m.find(key)) {
    fmt_value(*v, out);
  } else {
    out += "null";
  }
}

}  // namespace

void fmt_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "null";
      return;
    case ValueKind::String:
      out.push_back('"');
      // Contents go out byte for byte; only the member names of an Object are escaped.
      out += v.as_string()->view();
      out.push_back('"');
      return;
    case ValueKind::Number: {
      const Number n = *v.as_number();
      if (n.is_int()) {
        // Integers stay off the float path, so large ones keep all their digits.
        out += std::to_string(n.int_value());
      } else {
        write_float(out, n.float_value());
      }
      return;
    }
    case ValueKind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case ValueKind::Uuid:
      out += format_uuid(*v.as_uuid());
      return;
    case ValueKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const PropertyMap::Entry& e : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        write_member_name(out, e.key().view());
        out += ": ";
        fmt_value(e.value(), out);
      }
      out.push_back('}');
      return;
    }
    case ValueKind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *v.as_list()) {
        if (!first) out += ", ";
        first = false;
        fmt_value(item, out);
      }
      out.push_back(']');
      return;
    }
    case ValueKind::Vertex:
      out += "v[";
      // The id goes through fmt_value, so a string id keeps its quotes: the number 7 gives v[7],
      // the string a gives v["a"].
      write_member(out, *v.as_vertex(), "id");
      out.push_back(']');
      return;
    case ValueKind::Edge: {
      // With id 5, _from 1, the string label knows and _to 2, the result is e[5][1-"knows"->2].
      const PropertyMap& m = *v.as_edge();
      out += "e[";
      write_member(out, m, "id");
      out += "][";
      write_member(out, m, "_from");
      out.push_back('-');
      write_member(out, m, "label");
      out += "->";
      write_member(out, m, "_to");
      out.push_back(']');
      return;
    }
    case ValueKind::Map: {
      out.push_back('{');
      bool first = true;
      for (const ValueMap::Entry& e : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Map keys are whole values, not names, so they recurse too: the integer key 1 prints
        // bare, and a string key prints quoted but without escapes.
        fmt_value(e.key(), out);
        out += ": ";
        fmt_value(e.value(), out);
      }
      out.push_back('}');
      return;
    }
    case ValueKind::Compressed: {
      const DecodedText decoded(*v.as_compressed());
      // Quoted like a plain string, so the output does not tell which of the two forms was stored.
      out.push_back('"');
      out += decoded.text();  // empty when damaged, after the decoder's event
      out.push_back('"');
      return;
    }
  }
}

std::string value_text(const Value& v) {
  std::string out;
  fmt_value(v, out);
  return out;
}

}  // namespace knotwarden::value
