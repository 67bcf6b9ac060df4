/*
 * Reads one GraphSON vertex line in a single forward pass, without building a JSON tree, and
 * accepts only a narrow shape of it. One cursor moves through the line: vertex dispatches on each
 * key to the edge and property readers, which all rest on take, string and value. A false from any
 * of them passes straight up and ends the scan. The result goes into a caller's ScannedVertex
 * whose edge lists are reused from line to line, so the counts, not the list sizes, tell how many
 * edges are valid. Some of its texts are views into the line, which must outlive them.
 */
#include "knotwarden/io/internal/graphson_line_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "knotwarden/value/short_string.hpp"

namespace knotwarden::io::internal {

namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;

// Every method answers false as soon as the text leaves the shape; the
// scan then stops, and nothing it read is used.
class VertexLineScanner {
 public:
  VertexLineScanner(std::string_view line, ScannedVertex& v)
      : p_(line.data()), end_(line.data() + line.size()), v_(v) {}

  bool vertex() {
    // Clears what an earlier line left. The edge lists keep their old entries on purpose: edge_map
    // overwrites them from index 0 and edge resets each one it takes.
    v_.label.reset();
    v_.has_out = v_.has_in = false;
    v_.out_count = v_.in_count = 0;
    v_.properties.clear();
    bool seen_id = false, seen_label = false, seen_properties = false;
    if (!take('{')) return false;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      if (k == "id") {
        if (seen_id || !string(v_.id)) return false;
        seen_id = true;
      } else if (k == "label") {
        std::string_view label;
        if (seen_label || !string(label)) return false;
        v_.label = label;
        seen_label = true;
      } else if (k == "outE") {
        if (v_.has_out || !edge_map(v_.out, v_.out_count, "inV")) return false;
        v_.has_out = true;
      } else if (k == "inE") {
        if (v_.has_in || !edge_map(v_.in, v_.in_count, "outV")) return false;
        v_.has_in = true;
      } else if (k == "properties") {
        if (seen_properties || !vertex_properties()) return false;
        seen_properties = true;
      } else {
        return false;
      }
      // After a comma the loop demands another key, so a trailing comma as in {"id":"1",} is
      // refused.
      if (take(',')) continue;
      if (!take('}')) return false;
      break;
    }
    skip_space();
    // Only the id is required; anything but white space after the closing brace refuses the line.
    return seen_id && p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // On a mismatch only white space is consumed, so a caller can try one character and then
  // another, as edge_map does with '}' before its first key.
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool next_is(char c) {
    skip_space();
    return p_ < end_ && *p_ == c;
  }

  // A string without escapes or control characters.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      // Without the cast, bytes from 0x80 would be negative where char is signed and would be
      // refused below as control characters.
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      // Refusing escapes is what lets the result be a plain view of the input: nothing ever has to
      // be decoded.
      if (c == '\\' || c < 0x20) return false;
      ++p_;
    }
    return false;
  }
  bool key(std::string_view& out) { return string(out) && take(':'); }

  // Does not look at what follows the word: "truex" matches here and fails when the caller next
  // wants a comma or a bracket.
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A JSON number by the strict grammar, as the JSON reader reads it: an
  // integer within int64, or a finite float; anything else (out of range
  // included) leaves the shape.
  struct Number {
    bool is_int = true;
    std::int64_t i = 0;
    double f = 0;
  };
  bool number(Number& n) {
    skip_space();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // Refuses a lone "-" and a leading zero: "01" has two digits starting with 0, while "0" and
    // "-0" pass.
    if (p_ == digits || (p_ - digits > 1 && *digits == '0')) return false;
    n.is_int = true;
    if (p_ < end_ && *p_ == '.') {
      n.is_int = false;
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.is_int = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp) return false;
    }
    if (n.is_int) {
      const auto r = std::from_chars(start, p_, n.i);
      // The grammar above has no length limit, so range is settled here: 9223372036854775808 is
      // one above the int64 maximum and is refused, not turned into a float.
      return r.ec == std::errc{} && r.ptr == p_;
    }
    const auto r = std::from_chars(start, p_, n.f);
    return r.ec == std::errc{} && r.ptr == p_ && !std::isinf(n.f);
  }

  // A value as the GraphSON decoding makes it: plain scalars, and the two
  // number wrappers written {"@type": ..., "@value": ...} in that order.
  bool value(Value& out) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out = Value::string(ShortString(s));
        return true;
      }
      case 't':
        // The output is set before the word is confirmed, so it means something only when the
        // method returns true.
        out = Value::boolean(true);
        return word("true");
      case 'f':
        out = Value::boolean(false);
        return word("false");
      case 'n':
        out = Value();
        return word("null");
      case '{':
        return typed_number(out);
      default: {
        Number n;
        if (!number(n)) return false;
        // The comparison holds for -0.0 too, so both zeros are stored as positive zero.
        out = n.is_int ? Value::integer(n.i) : Value::float64(n.f == 0.0 ? 0.0 : n.f);
        return true;
      }
    }
  }
  // Holds a number and no further object, so the depth of calls stays fixed however the input
  // nests.
  bool typed_number(Value& out) {
    std::string_view k, type;
    if (!take('{') || !key(k) || k != "@type" || !string(type) || !take(',') || !key(k) ||
        k != "@value") {
      return false;
    }
    Number n;
    if (!number(n) || !take('}')) return false;
    if (type == "g:Int64") {
      // The spelling decides, not the value: 1.0 or 1e3 under g:Int64 is refused, while g:Double
      // below takes a plain 5 as 5.0.
      if (!n.is_int) return false;
      out = Value::integer(n.i);
      return true;
    }
    if (type == "g:Double") {
      out = n.is_int ? Value::float64(static_cast<double>(n.i)) : Value::float64(n.f == 0.0 ? 0.0 : n.f);
      return true;
    }
    return false;
  }

  // {"label": [edge, ...], ...}
  bool edge_map(std::vector<ScannedEdge>& list, std::size_t& count, std::string_view end_key) {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view label;
      if (!key(label) || !take('[')) return false;
      if (!take(']')) {
        for (;;) {
          // Grows the list only when no old entry is left: with three entries from an earlier
          // line, the first three edges reuse them and the fourth appends. The reference taken
          // next stays valid because nothing is appended until edge returns.
          if (count == list.size()) list.emplace_back();
          ScannedEdge& e = list[count++];
          e.label = label;
          if (!edge(e, end_key)) return false;
          if (take(',')) continue;
          if (!take(']')) return false;
          break;
        }
      }
      if (take(',')) continue;
      return take('}');
    }
  }
  bool edge(ScannedEdge& e, std::string_view end_key) {
    // The other end is not reset here; seen_end guarantees that an accepted edge has overwritten
    // the old one. The id may be absent, so it must be reset.
    e.id.reset();
    e.properties = PropertyMap();
    bool seen_end = false, seen_properties = false;
    if (!take('{')) return false;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      if (k == "id") {
        std::string_view id;
        if (e.id || !string(id)) return false;
        e.id = id;
      } else if (k == end_key) {
        if (seen_end || !string(e.other)) return false;
        seen_end = true;
      } else if (k == "properties") {
        if (seen_properties || !edge_properties(e.properties)) return false;
        seen_properties = true;
      } else {
        return false;
      }
      if (take(',')) continue;
      return take('}') && seen_end;
    }
  }
  bool edge_properties(PropertyMap& props) {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view k;
      Value v;
      // The order matters: a repeated key is refused before its value is read, so insert only ever
      // sees new keys.
      if (!key(k) || props.contains(k) || !value(v)) return false;
      props.insert(ShortString(k), std::move(v));
      if (take(',')) continue;
      return take('}');
    }
  }

  // {"key": [{"id": ..., "value": ...}], ...}: one value each, no
  // meta-properties, no "_meta" key.
  bool vertex_properties() {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view k;
      if (!key(k) || k == "_meta") return false;
      for (const auto& [seen, unused] : v_.properties) {
        if (seen == k) return false;
      }
      if (!take('[') || !take('{')) return false;
      bool seen_id = false, seen_value = false;
      Value v;
      for (;;) {
        std::string_view item_key;
        if (!key(item_key)) return false;
        if (item_key == "id") {
          // The id must still parse as a value, but it is dropped and may be missing altogether.
          Value ignored;
          if (seen_id || !value(ignored)) return false;
          seen_id = true;
        } else if (item_key == "value") {
          if (seen_value || !value(v)) return false;
          seen_value = true;
        } else {
          return false;
        }
        if (take(',')) continue;
        if (!take('}')) return false;
        break;
      }
      // Wanting ']' right after the first object refuses a property with two values, and an empty
      // list already failed at the '{' above.
      if (!seen_value || !take(']')) return false;
      v_.properties.emplace_back(k, std::move(v));
      if (take(',')) continue;
      return take('}');
    }
  }

  // Never passes end_: each read through it comes after a comparison with end_, as the line need
  // not end in a null byte.
  const char* p_;
  const char* end_;
  ScannedVertex& v_;
};

}  // namespace

bool scan_graphson_vertex_line(std::string_view line, ScannedVertex& v) {
  return VertexLineScanner(line, v).vertex();
}

}  // namespace knotwarden::io::internal
