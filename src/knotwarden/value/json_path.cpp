/*
 * Parses paths such as $.a[0]['b'] into segments, prints them back, and uses them to read, write
 * or remove one value inside a property tree. The functions that take a property map or a
 * property's current value treat the first segment as the property name and follow the rest from
 * depth 1. Reads give a pointer into the existing tree or null, writes explain a refusal with an
 * error, and removals tell only whether something was removed. A name leads into objects and maps
 * when reading, but only into objects when writing or removing.
 */
#include "knotwarden/value/json_path.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "knotwarden/base/ascii.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte length of the character that starts at `pos`. An ill-formed subpart
// is read as one character, so the reader never splits or skips input it
// does not understand.
std::size_t char_length(std::string_view s, std::size_t pos) { return base::decode_utf8(s, pos).len; }

std::string pos_text(std::size_t p) { return std::to_string(p); }

// Cursor parser for one path: pos_ is the next unread byte, and positions in messages are
// zero-based byte offsets. The read_ functions for names and indexes append a segment and return
// true, or store a message in error_ and return false, which run() turns into its result. Segments
// and message are moved out at the end, so a parser serves one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<JsonPath, std::string> run() {
    // The leading '$' is optional, and so is the dot before a first name: $.a, .a, a and $a all
    // give the single name a.
    if (!s_.empty() && s_[0] == '$') pos_ = 1;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '.') {
        // p keeps the dot's own position for messages while pos_ moves on to what follows. The end
        // of the text, a second dot and '[' are refused here, so read_dot_name has at least one
        // character to look at.
        const std::size_t p = pos_++;
        if (pos_ == s_.size())
          return refuse("empty segment: path ends with '.' (at position " + pos_text(p) + ")");
        if (s_[pos_] == '.')
          return refuse("recursive descent ('..') is not supported (at position " + pos_text(p) +
                        "); use a literal path like \"$.a.b\"");
        if (s_[pos_] == '[')
          return refuse("unexpected '[' after '.' at position " + pos_text(pos_) +
                        "; write \"a[0]\" or \"a['b']\", not \"a.[0]\"");
        if (!read_dot_name()) return refuse_pending();
      } else if (c == '[') {
        if (!read_bracket()) return refuse_pending();
      } else if (segments_.empty()) {
        // A bare name is accepted only as the first segment; after a bracket, as in a[0]b, a dot
        // is required.
        if (!read_dot_name()) return refuse_pending();
      } else {
        return refuse("unexpected '" + char_at(pos_) + "' at position " + pos_text(pos_) +
                      "; expected '.' or '['");
      }
      // Checked after each segment, so parsing stops at the first one over the limit and the rest
      // of a long text is not read.
      if (segments_.size() > kJsonPathMaxSegments)
        return refuse("too many segments: a path has at most " +
                      std::to_string(kJsonPathMaxSegments) +
                      " (the segment ending at position " + pos_text(pos_) + " is number " +
                      std::to_string(segments_.size()) + ")");
    }
    // Reached by an empty text and by "$" alone, so a parsed path has at least one segment.
    if (segments_.empty()) return refuse("empty JSONPath");
    return JsonPath(std::move(segments_));
  }

 private:
  std::unexpected<std::string> refuse(std::string msg) { return std::unexpected(std::move(msg)); }
  std::unexpected<std::string> refuse_pending() { return std::unexpected(std::move(error_)); }
  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  std::string char_at(std::size_t p) const { return base::to_valid_utf8(s_.substr(p, char_length(s_, p))); }

  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }

  // Takes the bytes up to the next '.' or '[' without escape handling, so a backslash stays an
  // ordinary character. Digits get no special treatment either: a.0 names the key "0" and is not
  // an index.
  bool read_dot_name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '.' && s_[pos_] != '[') {
      const char c = s_[pos_];
      if (is_blank(c) || c == '"' || c == '\'' || c == ']')
        return fail("unexpected '" + char_at(pos_) + "' in a dot-notation name at position " +
                    pos_text(pos_) + "; use bracket notation ['...'] for unusual keys");
      if (c == '*')
        return fail("wildcards ('*') are not supported (at position " + pos_text(pos_) +
                    "); name each key explicitly, or quote a key that contains '*' as ['a*b']");
      if (c == '?')
        return fail("filter expressions ('?') are not supported (at position " + pos_text(pos_) +
                    "); quote a key that contains '?' as ['a?b']");
      pos_ += char_length(s_, pos_);
    }
    segments_.push_back(JsonPathSegment::name(std::string(s_.substr(start, pos_ - start))));
    return true;
  }

  // Blanks are allowed just inside the brackets, so [ 0 ] equals [0]. Slices are recognised in two
  // places: [:2] by its first character, and [1:2] only after the index 1 has been pushed. That
  // extra segment does not matter, since a failed run returns only the message.
  bool read_bracket() {
    const std::size_t b = pos_++;
    const std::string unterminated = "unterminated '[' at position " + pos_text(b);
    skip_blanks();
    if (pos_ == s_.size()) return fail(unterminated);
    const char c = s_[pos_];
    if (c == '\'' || c == '"') {
      if (!read_quoted_name(b)) return false;
    } else if (c == '-' || base::is_ascii_digit(c)) {
      if (!read_index()) return false;
    } else if (c == '*') {
      return fail("wildcards ('[*]') are not supported (at position " + pos_text(b) +
                  "); name each key explicitly");
    } else if (c == '?') {
      return fail("filter expressions ('[?...]') are not supported (at position " + pos_text(b) +
                  ")");
    } else if (c == ':') {
      return fail("slices ('[a:b]') are not supported (at position " + pos_text(b) + ")");
    } else {
      return fail("unexpected '" + char_at(pos_) + "' in brackets at position " + pos_text(pos_) +
                  "; expected an integer index or a quoted name");
    }
    skip_blanks();
    if (pos_ == s_.size()) return fail(unterminated);
    switch (s_[pos_]) {
      case ']':
        ++pos_;
        return true;
      case ':':
        return fail("slices ('[a:b]') are not supported (at position " + pos_text(b) + ")");
      case ',':
        return fail("unions ('[a,b]') are not supported (at position " + pos_text(b) +
                    "); a path addresses exactly one value");
      default:
        return fail("unexpected '" + char_at(pos_) + "' at position " + pos_text(pos_) +
                    "; expected ']'");
    }
  }

  // Reads the four hex digits after the "u" at `u`; -1 when they are not there.
  int32_t read_hex4(std::size_t u) const {
    // Four digits give at most 0xFFFF, so -1 cannot be mistaken for a result. A text that ends
    // early gives -1 as well.
    int32_t v = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
      if (u + i >= s_.size()) return -1;
      const int h = hex_value(s_[u + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // b is the position of the '[' and serves only the message. A quote is closed by its own kind,
  // so ['a"b'] needs no escape. An empty name, [''], is accepted and pushed as an empty key.
  bool read_quoted_name(std::size_t b) {
    const char quote = s_[pos_++];
    const std::string unterminated = "unterminated quoted name starting at position " + pos_text(b);
    std::string name;
    while (true) {
      if (pos_ == s_.size()) return fail(unterminated);
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\\') {
        const std::size_t sl = pos_++;
        if (pos_ == s_.size()) return fail(unterminated);
        const char e = s_[pos_];
        // Each continue in this switch goes on with the enclosing while loop, past the handling of
        // plain characters below.
        switch (e) {
          case '"':
          case '\'':
          case '/':
          case '\\': name.push_back(e); ++pos_; continue;
          case 'b': name.push_back('\b'); ++pos_; continue;
          case 'f': name.push_back('\f'); ++pos_; continue;
          case 'n': name.push_back('\n'); ++pos_; continue;
          case 'r': name.push_back('\r'); ++pos_; continue;
          case 't': name.push_back('\t'); ++pos_; continue;
          case 'u': {
            const std::size_t u = pos_;
            const int32_t unit = read_hex4(u);
            if (unit < 0)
              return fail("invalid '\\u' escape at position " + pos_text(u) +
                          ": expected 4 hex digits");
            // Skips the u and its four digits: with u at 5, reading resumes at 10.
            pos_ = u + 5;
            // A low surrogate may only come second in a pair, so one met first is refused before a
            // partner is looked for.
            if (unit >= 0xDC00 && unit <= 0xDFFF)
              return fail("invalid unicode escape at position " + pos_text(u) +
                          ": lone surrogate");
            if (unit < 0xD800 || unit > 0xDFFF) {
              base::append_utf8(name, static_cast<uint32_t>(unit));
              continue;
            }
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("lone surrogate in '\\u' escape at position " + pos_text(u));
            const std::size_t u2 = pos_ + 1;
            const int32_t low = read_hex4(u2);
            if (low < 0)
              return fail("invalid '\\u' escape at position " + pos_text(u2) +
                          ": expected 4 hex digits");
            if (low < 0xDC00 || low > 0xDFFF)
              return fail("invalid surrogate pair in '\\u' escape at position " + pos_text(u));
            pos_ = u2 + 5;
            // Joins the halves into one code point: D83D and DE00 give 0x10000 + 0x3D * 0x400 +
            // 0x200 = 0x1F600. Appending the halves separately would put surrogates into the UTF-8
            // name.
            base::append_utf8(name, 0x10000 + (static_cast<uint32_t>(unit) - 0xD800) * 0x400 +
                                  (static_cast<uint32_t>(low) - 0xDC00));
            continue;
          }
          default:
            return fail("invalid escape '\\" + char_at(pos_) + "' at position " + pos_text(sl));
        }
      }
      // The cast matters where char is signed: a byte such as 0xC3 would be negative there and be
      // refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("unescaped control character in quoted name at position " + pos_text(pos_));
      const std::size_t n = char_length(s_, pos_);
      name.append(s_.substr(pos_, n));
      pos_ += n;
    }
    segments_.push_back(JsonPathSegment::name(std::move(name)));
    return true;
  }

  bool read_index() {
    const std::size_t i = pos_;
    if (s_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < s_.size() && base::is_ascii_digit(s_[pos_])) ++pos_;
    const std::string text(s_.substr(i, pos_ - i));
    const std::string where = "' at position " + pos_text(i);
    if (pos_ == digits)
      return fail("invalid array index '" + text + where + ": expected digits after '-'");
    // Singled out because from_chars would read it as plain 0, the first element, although a minus
    // sign counts from the end.
    if (text == "-0")
      return fail("invalid array index '-0" + where + ": negative zero is not allowed");
    // At least one digit was read by now, so the access is in range. A lone 0 passes; 00 and -01
    // do not.
    if (s_[digits] == '0' && pos_ - digits > 1)
      return fail("invalid array index '" + text + where + ": leading zeros are not allowed");
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports int64 overflow through ec; the two bounds then narrow the value to a
    // range that is symmetric around zero.
    if (ec != std::errc() || end != text.data() + text.size() || value > kJsonPathMaxIndex ||
        value < -kJsonPathMaxIndex)
      return fail("array index '" + text + where + " is out of range (at most +/-" +
                  std::to_string(kJsonPathMaxIndex) + ")");
    segments_.push_back(JsonPathSegment::index(value));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<JsonPathSegment> segments_;
  std::string error_;
};

// Decides whether a name is printed after a dot. It is stricter than read_dot_name: a-b and 0 can
// be read in dot notation but print as ['a-b'] and ['0']. Bytes from 0x80 up pass, so non-ASCII
// letters do not force brackets.
bool is_identifier_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = letter || c == '_' || c >= 0x80 || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// With wildcards set, an index prints as [*], so a[0] and a[7] give the same text. The parser
// refuses that form, so it cannot be read back as a path.
void append_segment(std::string& out, const JsonPathSegment& seg, bool wildcards) {
  if (seg.is_index()) {
    if (wildcards) {
      out += "[*]";
    } else {
      out.push_back('[');
      out += std::to_string(seg.index());
      out.push_back(']');
    }
    return;
  }
  const std::string_view name = seg.name();
  if (is_identifier_name(name)) {
    out.push_back('.');
    out += name;
    return;
  }
  out += "['";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "']";
}

}  // namespace

std::expected<JsonPath, std::string> parse_json_path(std::string_view text) {
  return Parser(text).run();
}

std::string fmt_json_path(std::span<const JsonPathSegment> segments, bool indexes_as_wildcards) {
  std::string out = "$";
  for (const JsonPathSegment& seg : segments) append_segment(out, seg, indexes_as_wildcards);
  return out;
}

// n is clamped because span::first requires a count within the span; n = 0 gives "$".
std::string json_path_prefix_text(const JsonPath& path, std::size_t n) {
  return fmt_json_path(path.segments().first(std::min(n, path.size())));
}

// Negative indexes count from the end: with length 3, -1 gives back = 1 and position 2, -3 gives
// position 0, and -4 gives nothing. An empty list has no valid index.
std::optional<std::size_t> resolve_json_path_index(int64_t index, std::size_t length) {
  if (index >= 0) {
    const auto i = static_cast<uint64_t>(index);
    if (i < length) return static_cast<std::size_t>(i);
    return std::nullopt;
  }
  // index > INT64_MIN is guaranteed by parsing, but stay safe for any caller.
  const uint64_t back = index == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-index);
  if (back <= length) return static_cast<std::size_t>(length - back);
  return std::nullopt;
}

// ---- Reading ---------------------------------------------------------------

const Value* value_at_json_path(const Value& value, std::span<const JsonPathSegment> segments) {
  // With no segments the loop is skipped and the value itself is returned. The result is borrowed
  // from the tree, so it must not outlive it.
  const Value* cur = &value;
  for (const JsonPathSegment& seg : segments) {
    if (seg.is_index()) {
      const ValueList* list = cur->as_list();
      if (list == nullptr) return nullptr;
      const auto pos = resolve_json_path_index(seg.index(), list->size());
      if (!pos) return nullptr;
      cur = &(*list)[*pos];
    } else if (const PropertyMap* obj = cur->as_object()) {
      cur = obj->find(seg.name());
    } else if (const ValueMap* map = cur->as_map()) {
      // Map keys are values of their own, so the name has to be wrapped as a string value for the
      // lookup.
      cur = map->find(Value::string(ShortString(seg.name())));
    } else {
      return nullptr;
    }
    // Covers a missing key from either lookup before the next turn dereferences cur. A stored null
    // is different: it comes back as a pointer to a null value.
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

const Value* property_map_get(const PropertyMap& map, std::span<const JsonPathSegment> segments) {
  if (segments.empty() || segments.front().is_index()) return nullptr;
  const Value* prop = map.find(segments.front().name());
  if (prop == nullptr) return nullptr;
  return value_at_json_path(*prop, segments.subspan(1));
}

// ---- Writing ---------------------------------------------------------------

namespace {

using error::JsonPathError;

// The kind name a refusal gives for the value it found.
std::string found_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::String:
    // Shares the name of String, so a refusal does not show which of the two kinds was stored.
    case ValueKind::Compressed: return "string";
    case ValueKind::Number: return "number";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Uuid: return "uuid";
    case ValueKind::Object: return "object";
    case ValueKind::List: return "array";
    case ValueKind::Vertex: return "vertex";
    case ValueKind::Edge: return "edge";
    case ValueKind::Map: return "map";
  }
  return "null";
}

// The value for a key that does not exist yet: `leaf` wrapped, from the last
// name backwards, in one-entry objects for the names in [from, n). Refuses
// when a later segment is an index, since an index never creates a list.
std::expected<Value, JsonPathError> build_missing(const JsonPath& path, std::size_t from,
                                                  Value leaf) {
  // Checks the whole remainder before leaf is moved. For a.b[0] with from = 1 the index is at j =
  // 2, and the error names $.a.b as the place where an array is missing.
  for (std::size_t j = from; j < path.size(); ++j) {
    if (path[j].is_index()) return std::unexpected(JsonPathError::MissingArray{json_path_prefix_text(path, j)});
  }
  Value built = std::move(leaf);
  // Wraps from the inside out: a.b.c with from = 1 and leaf 5 gives {c: 5}, then {b: {c: 5}},
  // which the caller stores under a. With from at the path's end the leaf comes back unwrapped.
  for (std::size_t j = path.size(); j > from; --j) {
    PropertyMap m(1);
    m.insert(ShortString(path[j - 1].name()), std::move(built));
    built = Value::object(std::move(m));
  }
  return built;
}

// The fault may carry only the prefix up to the failing segment; this adds the full path.
error::GraphError wrap_path_error(const JsonPath& path, JsonPathError fault) {
  return error::GraphError(error::GraphError::InvalidPropertyPath{fmt_json_path(path), std::move(fault)});
}

}  // namespace

// Here depth counts the segments already followed to reach value; when it equals the path's size,
// value itself is replaced. The tree's contents change only in the final step, after the checks,
// so a refusal leaves them as they were. new_value is taken over by the call and is not handed
// back on a refusal.
std::expected<void, JsonPathError> set_at_json_path(Value& value, const JsonPath& path,
                                                    std::size_t depth, Value new_value) {
  Value* cur = &value;
  for (std::size_t d = depth; d < path.size(); ++d) {
    const JsonPathSegment& seg = path[d];
    if (seg.is_index()) {
      ValueList* list = cur->as_list();
      if (list == nullptr)
        return std::unexpected(
            JsonPathError::IndexOnNonArray{json_path_prefix_text(path, d), found_name(*cur)});
      if (const auto pos = resolve_json_path_index(seg.index(), list->size())) {
        cur = &(*list)[*pos];
        continue;
      }
      // An index equal to the length appends, but only as the final segment: on two elements [2]
      // appends, while [3] and [2].x are refused.
      if (seg.index() >= 0 && static_cast<uint64_t>(seg.index()) == list->size() &&
          d + 1 == path.size()) {
        list->push_back(std::move(new_value));
        return {};
      }
      return std::unexpected(JsonPathError::IndexOutOfRange{json_path_prefix_text(path, d),
                                                            seg.index(), list->size()});
    }
    PropertyMap* obj = cur->as_object();
    if (obj == nullptr)
      return std::unexpected(
          JsonPathError::KeyOnNonObject{json_path_prefix_text(path, d), found_name(*cur)});
    if (Value* next = obj->find(seg.name())) {
      cur = next;
      continue;
    }
    // Build first, insert after: a refusal by build_missing must not leave a half-made key in the
    // object.
    auto built = build_missing(path, d + 1, std::move(new_value));
    if (!built) return std::unexpected(std::move(built).error());
    obj->insert(ShortString(seg.name()), std::move(*built));
    return {};
  }
  *cur = std::move(new_value);
  return {};
}

std::expected<void, error::GraphError> set_property_at_json_path(PropertyMap& map,
                                                                 const JsonPath& path,
                                                                 Value new_value) {
  // The size test has to come first, since path[0] needs a segment to exist.
  if (path.size() == 0 || path[0].is_index())
    return std::unexpected(wrap_path_error(path, JsonPathError::FirstSegmentNotName{}));
  if (Value* prop = map.find(path[0].name())) {
    auto r = set_at_json_path(*prop, path, 1, std::move(new_value));
    if (!r) return std::unexpected(wrap_path_error(path, std::move(r).error()));
    return {};
  }
  auto built = build_missing(path, 1, std::move(new_value));
  if (!built) return std::unexpected(wrap_path_error(path, std::move(built).error()));
  map.insert(ShortString(path[0].name()), std::move(*built));
  return {};
}

// Works out a set without changing current: the result pairs the property's name with its complete
// new value, not only the changed part. A null current means that the property does not exist yet,
// so its value is built from the path alone.
std::expected<std::pair<ShortString, Value>, error::GraphError>
property_value_after_json_path_set(const Value* current, const JsonPath& path, Value new_value) {
  if (path.size() == 0 || path[0].is_index())
    return std::unexpected(wrap_path_error(path, JsonPathError::FirstSegmentNotName{}));
  ShortString key(path[0].name());
  if (current != nullptr) {
    Value copy = clone_value(*current);
    auto r = set_at_json_path(copy, path, 1, std::move(new_value));
    if (!r) return std::unexpected(wrap_path_error(path, std::move(r).error()));
    return std::pair{std::move(key), std::move(copy)};
  }
  auto built = build_missing(path, 1, std::move(new_value));
  if (!built) return std::unexpected(wrap_path_error(path, std::move(built).error()));
  return std::pair{std::move(key), std::move(*built)};
}

// ---- Removing --------------------------------------------------------------

bool remove_at_json_path(Value& value, const JsonPath& path, std::size_t depth) {
  // At least one segment must remain below value, since a value cannot be taken out of its
  // container from here.
  if (depth >= path.size()) return false;
  Value* cur = &value;
  for (std::size_t d = depth; d < path.size(); ++d) {
    const JsonPathSegment& seg = path[d];
    const bool last = d + 1 == path.size();
    if (seg.is_index()) {
      ValueList* list = cur->as_list();
      if (list == nullptr) return false;
      const auto pos = resolve_json_path_index(seg.index(), list->size());
      if (!pos) return false;
      if (last) {
        // Later elements move down by one, so positions resolved before the removal no longer fit
        // them.
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(*pos));
        return true;
      }
      cur = &(*list)[*pos];
    } else {
      PropertyMap* obj = cur->as_object();
      if (obj == nullptr) return false;
      if (last) return obj->erase(seg.name()).has_value();
      cur = obj->find(seg.name());
      if (cur == nullptr) return false;
    }
  }
  return false;
}

std::optional<std::pair<ShortString, Value>> property_value_after_json_path_remove(
    const Value* current, const JsonPath& path) {
  if (current == nullptr || path.size() == 0 || path[0].is_index()) return std::nullopt;
  // Looks before copying, so a path that leads nowhere costs no clone.
  if (value_at_json_path(*current, path.segments().subspan(1)) == nullptr) return std::nullopt;
  Value copy = clone_value(*current);
  // Can still fail after the lookup succeeded: a path of one name has nothing left at depth 1, and
  // reading passes through maps while removal does not.
  if (!remove_at_json_path(copy, path, 1)) return std::nullopt;
  return std::pair{ShortString(path[0].name()), std::move(copy)};
}

}  // namespace knotwarden::value
