#include "knotwarden/value/forms/text_form.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <unicode/uchar.h>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/base/float_text.hpp"
#include "knotwarden/value/internal/text_walk.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {

namespace {

// Characters that a member name shows escaped: everything that is not
// printable (controls, format characters, surrogates, private-use and
// unassigned code points, separators other than the plain space) and every
// mark, which would otherwise fuse with the quote or character before it.
// The categories come from ICU, so no mark of any script slips through.
bool shown_escaped(std::uint32_t cp) {
  if (cp == ' ') return false;
  const auto c = static_cast<UChar32>(cp);
  return (U_GET_GC_MASK(c) & (U_GC_C_MASK | U_GC_Z_MASK | U_GC_M_MASK)) != 0;
}

void write_hex(std::string& out, std::uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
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
          out.append(name.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

void write_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
  } else {
    base::append_float_plain(out, x);
  }
}

// An element's member, or null when it has none.
void push_member(internal::TextWalk& walk, const PropertyMap& m, std::string_view key) {
  if (const Value* v = m.find(key)) {
    walk.value(*v);
  } else {
    walk.text("null");
  }
}

// One level of the text form: scalars in full, containers opened with their
// members and closing pushed on the walk.
void write_text_level(const Value& v, std::string& out, internal::TextWalk& walk) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "null";
      return;
    case ValueKind::String:
      out.push_back('"');
      out += v.as_string()->view();
      out.push_back('"');
      return;
    case ValueKind::Number: {
      const Number n = *v.as_number();
      if (n.is_int()) {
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
      const PropertyMap& m = *v.as_object();
      out.push_back('{');
      walk.text("}");
      walk.members(m.size(), ", ", [&](std::size_t i) {
        const PropertyMap::Entry& e = m.entry_at(i);
        walk.value(e.value());
        std::string name;
        write_member_name(name, e.key().view());
        name += ": ";
        walk.text(std::move(name));
      });
      return;
    }
    case ValueKind::List: {
      const ValueList& l = *v.as_list();
      out.push_back('[');
      walk.text("]");
      walk.members(l.size(), ", ", [&](std::size_t i) { walk.value(l[i]); });
      return;
    }
    case ValueKind::Vertex:
      out += "v[";
      walk.text("]");
      push_member(walk, *v.as_vertex(), "id");
      return;
    case ValueKind::Edge: {
      // e[<id>][<from>-<label>-><to>], pushed last first.
      const PropertyMap& m = *v.as_edge();
      out += "e[";
      walk.text("]");
      push_member(walk, m, "_to");
      walk.text("->");
      push_member(walk, m, "label");
      walk.text("-");
      push_member(walk, m, "_from");
      walk.text("][");
      push_member(walk, m, "id");
      return;
    }
    case ValueKind::Map: {
      const ValueMap& m = *v.as_map();
      out.push_back('{');
      walk.text("}");
      walk.members(m.size(), ", ", [&](std::size_t i) {
        const ValueMap::Entry& e = m.entry_at(i);
        walk.value(e.value());
        walk.text(": ");
        walk.value(e.key());
      });
      return;
    }
    case ValueKind::Compressed: {
      const DecodedText decoded(*v.as_compressed());
      out.push_back('"');
      out += decoded.text();  // empty when damaged, after the decoder's event
      out.push_back('"');
      return;
    }
  }
}

}  // namespace

void fmt_value(const Value& v, std::string& out) {
  internal::TextWalk walk;
  walk.run(out, v, write_text_level);
}

std::string value_text(const Value& v) {
  std::string out;
  fmt_value(v, out);
  return out;
}

}  // namespace knotwarden::value
