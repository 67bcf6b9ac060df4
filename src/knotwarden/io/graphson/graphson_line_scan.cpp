#include "knotwarden/io/graphson/graphson_line_scan.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "knotwarden/value/short_string.hpp"

namespace knotwarden::io::internal {

namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;

// Whether `k` is the literal: with the length known, the comparison is a
// few instructions instead of a call.
template <std::size_t N>
bool is(std::string_view k, const char (&literal)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), literal, N - 1) == 0;
}

// Every method answers false as soon as the text leaves the shape; the
// scan then stops, and nothing it read is used.
class VertexLineScanner {
 public:
  VertexLineScanner(std::string_view line, ScannedVertex& v)
      : p_(line.data()), end_(line.data() + line.size()), v_(v) {}
  void keep_texts() { keep_texts_ = true; }

  bool vertex() {
    v_.label.reset();
    v_.has_out = v_.has_in = false;
    v_.out_count = v_.in_count = 0;
    v_.properties.clear();
    bool seen_id = false, seen_label = false, seen_properties = false;
    const bool read = members([&](std::string_view k) {
      if (is(k, "id")) return once(seen_id) && string(v_.id);
      if (is(k, "label")) {
        std::string_view label;
        if (!once(seen_label) || !string(label)) return false;
        v_.label = label;
        return true;
      }
      if (is(k, "outE")) return once(v_.has_out) && edge_map(v_.out, v_.out_count, true);
      if (is(k, "inE")) return once(v_.has_in) && edge_map(v_.in, v_.in_count, false);
      if (is(k, "properties")) return once(seen_properties) && vertex_properties();
      return false;
    });
    skip_space();
    return read && seen_id && p_ == end_;
  }

  // The text is one edge's properties object and nothing else.
  bool edge_properties_alone(PropertyMap& props, std::string_view* last_key = nullptr) {
    if (!edge_properties(props, last_key)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // The walks below keep the position in a local: through the member the
  // compiler stores it back at every character.
  void skip_space() {
    const char* p = p_;
    while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    p_ = p;
  }
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes or control characters.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* const start = p_;
    for (const char* p = start; p < end_; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }
  // A string as string() reads it, with the value decimal_id_number gives
  // it (a plain decimal number of one to nine digits without a leading
  // zero; kNoIdNumber for any other text), taken on the same walk.
  bool id_string(std::string_view& out, std::uint32_t& number) {
    if (!take('"')) return false;
    const char* const start = p_;
    std::uint32_t n = 0;
    bool digits = true;
    for (const char* p = start; p < end_; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        const auto length = static_cast<std::size_t>(p - start);
        out = std::string_view(start, length);
        p_ = p + 1;
        const bool plain = digits && length >= 1 && length <= 9 && (length == 1 || *start != '0');
        number = plain ? n : kNoIdNumber;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      const unsigned d = c - '0';
      if (d > 9) {
        digits = false;
      } else {
        n = n * 10 + d;  // wraps only past nine digits, which are no id number
      }
    }
    return false;
  }
  bool key(std::string_view& out) { return string(out) && take(':'); }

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
        out = n.is_int ? Value::integer(n.i) : Value::float64(n.f == 0.0 ? 0.0 : n.f);
        return true;
      }
    }
  }
  bool typed_number(Value& out) {
    std::string_view k, type;
    if (!take('{') || !key(k) || !is(k, "@type") || !string(type) || !take(',') || !key(k) ||
        !is(k, "@value")) {
      return false;
    }
    Number n;
    if (!number(n) || !take('}')) return false;
    if (is(type, "g:Int64")) {
      if (!n.is_int) return false;
      out = Value::integer(n.i);
      return true;
    }
    if (is(type, "g:Double")) {
      out = n.is_int ? Value::float64(static_cast<double>(n.i)) : Value::float64(n.f == 0.0 ? 0.0 : n.f);
      return true;
    }
    return false;
  }

  // A member of an object takes its key once.
  static bool once(bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
  }
  // An object, each member handed to `member` with the reading position at
  // its value; `member` reads the value and answers whether all is well.
  template <typename Member>
  bool members(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view k;
      if (!key(k) || !member(k)) return false;
      if (take(',')) continue;
      return take('}');
    }
  }
  // An array, `item` reading each item.
  template <typename Item>
  bool items(Item&& item) {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      if (!item()) return false;
      if (take(',')) continue;
      return take(']');
    }
  }

  // {"label": [edge, ...], ...}
  // `out`: an "outE" map, whose edges name their other end by "inV".
  bool edge_map(std::vector<ScannedEdge>& list, std::size_t& count, bool out) {
    return members([&](std::string_view label) {
      return items([&] {
        if (count == list.size()) list.emplace_back();
        ScannedEdge& e = list[count++];
        e.label = label;
        if (!edge(e, out)) return false;
        const ScannedEdge* before = count >= 2 ? &list[count - 2] : nullptr;
        e.number_key_as_before =
            e.has_number && before != nullptr && before->has_number && before->number_key == e.number_key;
        return true;
      });
    });
  }
  bool edge(ScannedEdge& e, bool out) {
    e.id.reset();
    e.id_number = kNoIdNumber;
    e.has_number = false;
    // A one-entry block is kept: the next edge's map likely takes as
    // much, and a map that grows from it grows as a new one does.
    if (e.properties.capacity() > 1) {
      e.properties = PropertyMap();
    } else {
      e.properties.clear();
    }
    e.properties_text = {};
    bool seen_id = false, seen_end = false, seen_properties = false;
    const bool read = members([&](std::string_view k) {
      if (is(k, "id")) {
        std::string_view id;
        if (!once(seen_id) || !id_string(id, e.id_number)) return false;
        e.id = id;
        return true;
      }
      if (out ? is(k, "inV") : is(k, "outV")) return once(seen_end) && id_string(e.other, e.other_number);
      if (is(k, "properties")) {
        if (!once(seen_properties)) return false;
        skip_space();
        const char* const start = p_;
        // The first member waits aside until a second comes: an object of
        // one number, as nearly every weighted edge's is, then builds no
        // map only to take the number out of it again.
        std::string_view first_key;
        Value first;
        bool held = false;
        const bool properties_read = members([&](std::string_view k) {
          if (held) {
            e.properties.insert(ShortString(first_key), std::move(first));
            held = false;
          } else if (e.properties.empty()) {
            if (!value(first)) return false;
            first_key = e.number_key = k;
            held = true;
            return true;
          }
          Value v;
          if (e.properties.contains(k) || !value(v)) return false;
          e.properties.insert(ShortString(k), std::move(v));
          e.number_key = k;
          return true;
        });
        if (!properties_read) return false;
        if (held) {
          if (const value::Number* n = first.as_number(); n != nullptr) {
            e.has_number = true;
            e.number = *n;
            return true;
          }
          e.properties.insert(ShortString(first_key), std::move(first));
        }
        if (out && !keep_texts_) return true;
        // An in-copy's map is seldom kept (it nearly always repeats its
        // out-copy), so only its text is: maps built here and freed at the
        // end of the load would leave holes between the maps that stay.
        // The map is still built, so that the shape is checked as for an
        // out-copy, and freed at once.
        if (!e.properties.empty()) e.properties_text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        if (e.properties.capacity() > 1) {
          e.properties = PropertyMap();
        } else {
          e.properties.clear();
        }
        return true;
      }
      return false;
    });
    return read && seen_end;
  }
  // `last_key`, where given, views the text of the last key read.
  bool edge_properties(PropertyMap& props, std::string_view* last_key = nullptr) {
    return members([&](std::string_view k) {
      Value v;
      if (props.contains(k) || !value(v)) return false;
      props.insert(ShortString(k), std::move(v));
      if (last_key != nullptr) *last_key = k;
      return true;
    });
  }

  // {"key": [{"id": ..., "value": ...}], ...}: one value each, no
  // meta-properties, no "_meta" key.
  bool vertex_properties() {
    return members([&](std::string_view k) {
      if (is(k, "_meta")) return false;
      for (const auto& [seen, unused] : v_.properties) {
        if (seen == k) return false;
      }
      bool seen_item = false, seen_id = false, seen_value = false;
      Value v;
      const bool read = items([&] {
        return once(seen_item) && members([&](std::string_view item_key) {
                 Value ignored;
                 if (is(item_key, "id")) return once(seen_id) && value(ignored);
                 if (is(item_key, "value")) return once(seen_value) && value(v);
                 return false;
               });
      });
      if (!read || !seen_value) return false;
      v_.properties.emplace_back(k, std::move(v));
      return true;
    });
  }

  const char* p_;
  const char* end_;
  ScannedVertex& v_;
  bool keep_texts_ = false;
};

}  // namespace

bool scan_graphson_vertex_line(std::string_view line, ScannedVertex& v) {
  return VertexLineScanner(line, v).vertex();
}

bool scan_graphson_vertex_line_keeping_texts(std::string_view line, ScannedVertex& v) {
  VertexLineScanner scanner(line, v);
  scanner.keep_texts();
  return scanner.vertex();
}

bool scan_graphson_edge_properties(std::string_view text, PropertyMap& out) {
  ScannedVertex unused;
  out = PropertyMap();
  return VertexLineScanner(text, unused).edge_properties_alone(out);
}

}  // namespace knotwarden::io::internal
