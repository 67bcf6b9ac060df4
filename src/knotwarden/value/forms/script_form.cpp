/*
 * Renders values as short text for people, in a script form and in a JSON-like preview. For both,
 * a level function writes the start of one value straight to the output and pushes the remaining
 * pieces on a TextWalk, which writes them later, so nested values do not recurse on the native
 * stack. The walk hands back the piece pushed last first, which is why closings are pushed before
 * members and a member's value before its key. Strings are cut after a fixed number of characters
 * in both forms, collections only in the script form, and a cut is followed by the full count. The
 * remaining functions wrap these writers.
 */
#include "knotwarden/value/forms/script_form.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "knotwarden/base/ascii.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/internal/text_walk.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/base/float_text.hpp"
#include "knotwarden/value/predicate/predicate_operand.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {

namespace {

// One character: its bytes and code point (U+FFFD, written as such, for an
// ill-formed subpart).
struct Char {
  // A view into the source text. Its length is what a scan must advance by, even when the bytes
  // are ill-formed and something else is written for them.
  std::string_view bytes;
  std::uint32_t cp;
  bool valid;
};

// `i` must be below the size of `s` and at the start of a character; callers ensure this by
// checking the size and stepping by the length of `bytes`.
Char next_char(std::string_view s, std::size_t i) {
  const base::Utf8Char c = base::decode_utf8(s, i);
  return Char{s.substr(i, c.len), c.cp, c.valid};
}

void write_escaped_char(std::string& out, const Char& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c.cp) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
    out += "\\u00";
    out.push_back(kHex[(c.cp >> 4) & 0xF]);
    out.push_back(kHex[c.cp & 0xF]);
    return;
  }
  // Ill-formed input is replaced here, so its raw bytes never reach the output.
  out.append(c.valid ? c.bytes : base::kReplacementUtf8);
}

void write_compressed_script(std::string& out, const CompressedText& rec) {
  // The decoded text must stay in a named variable, because text() gives a view that is read in
  // the next statement.
  const DecodedText decoded(rec);
  write_script_string(out, decoded.text());  // empty when damaged
}

void write_uuid_script(std::string& out, Uuid128 u) {
  out += "UUID.from_string(\"";
  out += format_uuid(u);
  out += "\")";
}

// Only a key that is an ASCII identifier may stand without quotes: name stays bare, while "first
// name" is quoted.
bool is_bare_key(std::string_view key) { return base::is_ascii_identifier(key); }

}  // namespace

// Gives for example " (300 chars)". The leading space is part of the suffix, and the noun is used
// as passed, even for a count of 1.
void fmt_count_suffix(std::string& out, std::uint64_t count, std::string_view noun) {
  out += " (";
  out += std::to_string(count);
  out.push_back(' ');
  out += noun;
  out.push_back(')');
}

// `count` is the full size, not the number of members shown. A cut collection gets the ellipsis
// inside the bracket and the count after it, so the bracket still closes what was opened.
void close_script_collection(std::string& out, char closing, std::size_t count) {
  if (count <= kScriptCollectionItems) {
    out.push_back(closing);
    return;
  }
  out += ", ";
  out += kEllipsis;
  out.push_back(closing);
  fmt_count_suffix(out, count, "items");
}

// The same cut for a list written without brackets; nothing is added when all items were shown.
void write_list_cut(std::string& out, std::size_t count) {
  if (count <= kScriptCollectionItems) return;
  out += ", ";
  out += kEllipsis;
  fmt_count_suffix(out, count, "items");
}

void write_script_string(std::string& out, std::string_view text) {
  // The reservation is capped at 256 bytes because a long text will be cut anyway; reserving its
  // full size would waste memory.
  out.reserve(out.size() + std::min<std::size_t>(text.size(), 256) + 2);
  out.push_back('"');
  std::size_t chars = 0;
  std::size_t i = 0;
  // The limit counts characters of the source, not bytes and not the longer escapes, so a
  // multi-byte character is never split.
  while (i < text.size() && chars < kScriptStringChars) {
    const Char c = next_char(text, i);
    write_escaped_char(out, c);
    i += c.bytes.size();
    ++chars;
  }
  // Reaching the end means nothing was left out. A text of exactly the limit lands here too and
  // gets no ellipsis.
  if (i >= text.size()) {
    out.push_back('"');
    return;
  }
  // Only a cut string pays for counting the rest.
  const std::size_t total = chars + base::count_utf8_chars(text.substr(i));
  // The ellipsis goes inside the quotes and the count outside, which keeps the count from looking
  // like part of the text.
  out += kEllipsis;
  out.push_back('"');
  fmt_count_suffix(out, total, "chars");
}

std::string quote_script_string(std::string_view text) {
  std::string out;
  write_script_string(out, text);
  return out;
}

void write_number_script(std::string& out, Number n) {
  if (n.is_int()) {
    out += std::to_string(n.int_value());
    return;
  }
  const double x = n.float_value();
  // Non-finite values are handled first, as they have no digits to place. The sign of a NaN is
  // dropped, that of an infinity is kept.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "inf" : "-inf";
    return;
  }
  // The buffer may already hold text with a dot or an "e" in it, so the check at the end must look
  // only at this number.
  const std::size_t start = out.size();
  const double mag = std::fabs(x);
  // Zero needs its own test because it lies below the lower limit. The range includes 1e-6 and
  // excludes 1e16, which takes an exponent.
  if (x == 0.0 || (mag >= 1e-6 && mag < 1e16)) {
    base::append_float_plain(out, x);
  } else {
    base::append_float_exponent(out, x);
  }
  // Keeps a float apart from an integer: digits such as 3 become 3.0, while 2.5 and exponent forms
  // are left alone.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

std::string number_script_text(Number n) {
  std::string out;
  write_number_script(out, n);
  return out;
}

void write_map_key_script(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    write_script_string(out, key);
  }
}

std::string map_key_script_text(std::string_view key) {
  std::string out;
  write_map_key_script(out, key);
  return out;
}

namespace {

// The element's letter and id, "v[1]"; a text id goes unquoted.
void open_element_script(std::string& out, char letter, const PropertyMap& record,
                         internal::TextWalk& walk) {
  out.push_back(letter);
  out.push_back('[');
  // Pushed before the id but written after it, since the id either goes to the output at once or
  // is pushed later. A record without an id gives "v[]".
  walk.text("]");
  if (const Value* id = record.find("id")) {
    if (const ShortString* s = id->as_string()) {
      out += s->view();
    } else {
      // An id that is not a string is rendered in the script form, so a compressed one comes out
      // quoted.
      walk.value(*id);
    }
  }
}

// Returns the closing as a string because it has to wait on the walk until the members have been
// written.
std::string script_collection_close(char closing, std::size_t count) {
  std::string out;
  close_script_collection(out, closing, count);
  return out;
}

// One level of the script form: scalars in full, containers opened with
// their shown members and closing pushed on the walk.
void write_script_level(const Value& v, std::string& out, internal::TextWalk& walk) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "()";
      return;
    case ValueKind::String:
      write_script_string(out, v.as_string()->view());
      return;
    case ValueKind::Number:
      write_number_script(out, *v.as_number());
      return;
    case ValueKind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case ValueKind::Uuid:
      write_uuid_script(out, *v.as_uuid());
      return;
    case ValueKind::Object: {
      const PropertyMap& m = *v.as_object();
      out += "#{";
      // The closing takes the full size, while the members below are limited to the number shown;
      // the difference between the two triggers the ellipsis.
      walk.text(script_collection_close('}', m.size()));
      walk.members(std::min(m.size(), kScriptCollectionItems), ", ", [&](std::size_t i) {
        const PropertyMap::Entry& e = m.entry_at(i);
        // The value is pushed first so that the key and its colon come out in front of it.
        walk.value(e.value());
        std::string key;
        write_map_key_script(key, e.key().view());
        key += ": ";
        walk.text(std::move(key));
      });
      return;
    }
    case ValueKind::List: {
      const ValueList& l = *v.as_list();
      out.push_back('[');
      walk.text(script_collection_close(']', l.size()));
      walk.members(std::min(l.size(), kScriptCollectionItems), ", ",
                   [&](std::size_t i) { walk.value(l[i]); });
      return;
    }
    case ValueKind::Vertex:
      open_element_script(out, 'v', *v.as_vertex(), walk);
      return;
    case ValueKind::Edge:
      open_element_script(out, 'e', *v.as_edge(), walk);
      return;
    case ValueKind::Map: {
      const ValueMap& m = *v.as_map();
      out += "#{";
      walk.text(script_collection_close('}', m.size()));
      walk.members(std::min(m.size(), kScriptCollectionItems), ", ", [&](std::size_t i) {
        const ValueMap::Entry& e = m.entry_at(i);
        // Pushed in reverse: the output reads key, colon, value.
        walk.value(e.value());
        walk.text(": ");
        if (const ShortString* s = e.key().as_string()) {
          walk.text(map_key_script_text(s->view()));
        } else {
          // A key that is not a string is written in the script form through the same walk, so
          // deep keys add no native stack here.
          walk.value(e.key());
        }
      });
      return;
    }
    case ValueKind::Compressed:
      write_compressed_script(out, *v.as_compressed());
      return;
  }
}

}  // namespace

void write_value_script(std::string& out, const Value& v) {
  internal::TextWalk walk;
  // Appends to `out`; the walk calls the level function for `v` and then for the values pushed
  // along the way.
  walk.run(out, v, write_script_level);
}

namespace {

// One level of the JSON-like preview, as write_script_level is of the script
// form. A map key that is not a string is written apart to be quoted: only
// keys nested inside keys add native stack.
void write_json_level(const Value& v, std::string& out, internal::TextWalk& walk) {
  switch (v.kind()) {
    case ValueKind::Null:
      out += "null";
      return;
    case ValueKind::String:
      // Long strings are cut here as well, with the count after the closing quote, so the preview
      // is meant for reading and not for a JSON parser.
      write_script_string(out, v.as_string()->view());
      return;
    case ValueKind::Number:
      write_number_script(out, *v.as_number());
      return;
    case ValueKind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case ValueKind::Uuid:
      write_script_string(out, format_uuid(*v.as_uuid()).view());
      return;
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge: {
      const PropertyMap& m = *v.as_property_map();
      out.push_back('{');
      walk.text("}");
      // All members are shown; unlike the script form, the preview does not cut collections.
      walk.members(m.size(), ",", [&](std::size_t i) {
        const PropertyMap::Entry& e = m.entry_at(i);
        walk.value(e.value());
        std::string key;
        write_script_string(key, e.key().view());
        key.push_back(':');
        walk.text(std::move(key));
      });
      return;
    }
    case ValueKind::List: {
      const ValueList& l = *v.as_list();
      out.push_back('[');
      walk.text("]");
      walk.members(l.size(), ",", [&](std::size_t i) { walk.value(l[i]); });
      return;
    }
    case ValueKind::Map: {
      const ValueMap& m = *v.as_map();
      out.push_back('{');
      walk.text("}");
      walk.members(m.size(), ",", [&](std::size_t i) {
        const ValueMap::Entry& e = m.entry_at(i);
        walk.value(e.value());
        std::string key;
        if (const ShortString* s = e.key().as_string()) {
          write_script_string(key, s->view());
        } else if (e.key().is_compressed()) {
          // A compressed key is decoded and quoted once. In the branch below it would be quoted
          // twice.
          write_compressed_script(key, *e.key().as_compressed());
        } else {
          std::string preview;
          // The key is rendered on a walk of its own and the result is quoted as a string: a key
          // ["a"] becomes "[\"a\"]".
          write_value_json(preview, e.key());
          write_script_string(key, preview);
        }
        key.push_back(':');
        walk.text(std::move(key));
      });
      return;
    }
    case ValueKind::Compressed:
      write_compressed_script(out, *v.as_compressed());
      return;
  }
}

}  // namespace

void write_value_json(std::string& out, const Value& v) {
  internal::TextWalk walk;
  walk.run(out, v, write_json_level);
}

std::string value_script_text(const Value& v) {
  std::string out;
  write_value_script(out, v);
  return out;
}

// An operand that is none of the four tested kinds is written as (), the same text a null value
// gets.
std::string operand_script_text(const PredicateOperand& operand) {
  std::string out;
  if (const ShortString* s = operand.as_string()) {
    write_script_string(out, s->view());
  } else if (const Number* n = operand.as_number()) {
    write_number_script(out, *n);
  } else if (const auto b = operand.as_bool()) {
    out += *b ? "true" : "false";
  } else if (const auto u = operand.as_uuid()) {
    write_uuid_script(out, *u);
  } else {
    out += "()";
  }
  return out;
}

// Quotes the key even when it is an identifier, unlike a map key, which may stand bare.
std::string property_key_script_text(std::string_view key) { return quote_script_string(key); }

std::string json_path_script_text(const JsonPath& path) {
  std::string out = "jpath(";
  // The path is turned into text first and then written as a string, so quotes in it are escaped
  // and a long path is cut.
  write_script_string(out, fmt_json_path(path));
  out.push_back(')');
  return out;
}

std::string render_value_list(const ValueList& values) {
  std::string out;
  // Only the shown items are rendered, so a huge list costs no more than a short one. An empty
  // list gives an empty text.
  const std::size_t shown = std::min(values.size(), kScriptCollectionItems);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    write_value_script(out, values[i]);
  }
  if (values.size() > kScriptCollectionItems) {
    out += ", ";
    out += kEllipsis;
    fmt_count_suffix(out, values.size(), "items");
  }
  return out;
}

std::string plain_value_kind_name(const Value& v) {
  // The text may already hold a cut string or collection with its count; the shorter limit below
  // then applies to that whole text.
  std::string text = value_script_text(v);
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kOperandPreviewChars) {
    i += next_char(text, i).bytes.size();
    ++chars;
  }
  if (i < text.size()) {
    // `i` lies on a character boundary, so the cut leaves no partial UTF-8 sequence. The kind name
    // is added after the cut and is therefore shown in full.
    text.resize(i);
    text += kEllipsis;
  }
  text += " (";
  text += value_kind_name(v);
  text.push_back(')');
  return text;
}

}  // namespace knotwarden::value
