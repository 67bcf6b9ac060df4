/*
 * Turns a glob text into segments, then advances a set of positions through them one level per
 * call. compile_glob_pattern decodes the text into characters and, for each stretch between
 * slashes, has the token parsers read items and groups that build_glob_segment expands and
 * classifies; the first refusal is passed up unchanged and ends the compilation.
 * match_glob_segment maps the positions before a level to those after it, so a caller begins with
 * start_states and feeds each result back in. Bit n of a result, n being the segment count,
 * reports a full match. Nothing is kept between calls.
 */
#include "knotwarden/traversal/step/flatmap_steps/glob_pattern.hpp"

#include <bit>
#include <utility>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::traversal::step {
namespace {

using IK = GlobItem::Kind;
using SK = GlobSegment::Kind;

constexpr std::string_view kGlobTrailingEscape = "a trailing '\\' escapes nothing";
constexpr std::string_view kGlobStarStar = "'**' must be a whole segment";

// The std::unexpected converts to every std::expected whose error is a GlobRefusal, so parsers
// with different result types share this helper.
std::unexpected<GlobRefusal> glob_refuse(std::size_t position, std::string_view reason) {
  return std::unexpected(GlobRefusal{position, std::string(reason)});
}

template <typename T>
using GlobParsed = std::expected<T, GlobRefusal>;

// A token of one segment as the parser reads it: a plain item, or a "{..}"
// group whose alternatives hold plain items only (groups do not nest).
struct GlobToken {
  GlobItem item;
  std::size_t position = 0;
  bool group = false;
  std::vector<std::vector<GlobItem>> alternatives;
};

// The pattern as characters: positions in refusals count characters.
struct GlobCursor {
  std::vector<char32_t> cps;
  std::size_t at = 0;

  bool done() const { return at >= cps.size(); }
  // Reads unchecked: the caller must have ruled out done() first.
  char32_t peek() const { return cps[at]; }
};

bool is_any_run(const GlobItem& item) { return item.kind == IK::kAnyRun; }

// One class member or range end, a backslash escaping it.
GlobParsed<char32_t> glob_class_member(GlobCursor& c) {
  if (c.peek() == U'\\') {
    if (c.at + 1 >= c.cps.size()) return glob_refuse(c.at, kGlobTrailingEscape);
    // Whatever follows the backslash is taken as it is, so an escaped ']' does not close the class
    // and an escaped '/' may stand in it, while a bare '/' ends the scan.
    c.at += 2;
    return c.cps[c.at - 1];
  }
  return c.cps[c.at++];
}

// Entered with the cursor on '['; on success it is left just past the closing ']'.
GlobParsed<GlobItem> parse_glob_class(GlobCursor& c) {
  const std::size_t open = c.at++;
  GlobItem item;
  item.kind = IK::kClass;
  if (!c.done() && c.peek() == U'!') {
    item.negated = true;
    ++c.at;
  }
  std::size_t members = 0;
  bool bracket_first = false;
  while (!c.done() && c.peek() != U'/') {
    // A ']' closes the class only after a member, so a leading one is a member itself: "[]]"
    // matches "]".
    if (c.peek() == U']' && members > 0) {
      ++c.at;
      return item;
    }
    // Tells "[]", whose one member is the leading ']', from a class that merely lacks its end,
    // such as "[ab".
    if (members == 0 && c.peek() == U']') bracket_first = true;
    const std::size_t first_at = c.at;
    GlobParsed<char32_t> first = glob_class_member(c);
    if (!first) return std::unexpected(first.error());
    ++members;
    char32_t last = *first;
    // A '-' forms a range only when an end follows it. In "[a-]" the next character is ']', so 'a'
    // and '-' become two one-point ranges. The size test comes first because the reads after it
    // index cps directly.
    if (c.at + 1 < c.cps.size() && c.peek() == U'-' && c.cps[c.at + 1] != U']' &&
        c.cps[c.at + 1] != U'/') {
      ++c.at;
      GlobParsed<char32_t> end = glob_class_member(c);
      if (!end) return std::unexpected(end.error());
      if (*end < *first) return glob_refuse(first_at, "inverted character range");
      last = *end;
    }
    item.ranges.push_back({*first, last});
  }
  if (members == 1 && bracket_first) return glob_refuse(open, "empty character class");
  return glob_refuse(open, "unclosed character class '['");
}

GlobParsed<GlobToken> parse_glob_token(GlobCursor& c, bool inside_group);

GlobParsed<GlobToken> parse_glob_group(GlobCursor& c) {
  GlobToken group;
  group.group = true;
  group.position = c.at++;
  // One alternative is opened up front so that back() is valid below. Each comma adds another, so
  // "{,x}" holds an empty alternative and "x".
  group.alternatives.emplace_back();
  std::size_t previous_at = 0;
  while (!c.done()) {
    const char32_t ch = c.peek();
    if (ch == U',') {
      ++c.at;
      group.alternatives.emplace_back();
      continue;
    }
    if (ch == U'}') {
      ++c.at;
      return group;
    }
    if (ch == U'/') return glob_refuse(c.at, "alternatives '{..}' cannot contain '/'");
    const std::size_t token_at = c.at;
    GlobParsed<GlobToken> t = parse_glob_token(c, true);
    if (!t) return std::unexpected(t.error());
    std::vector<GlobItem>& alt = group.alternatives.back();
    // Stars are compared within one alternative only. previous_at is read only when alt already
    // has an item, so it belongs to the same alternative: for "x{a**,b}" it is 3, the first star.
    if (is_any_run(t->item) && !alt.empty() && is_any_run(alt.back())) return glob_refuse(previous_at, kGlobStarStar);
    alt.push_back(std::move(t->item));
    previous_at = token_at;
  }
  return glob_refuse(group.position, "unclosed alternatives '{'");
}

// One token at the cursor; the group parser calls back with inside_group set,
// where a "{" is refused, so the nesting is two levels at most.
GlobParsed<GlobToken> parse_glob_token(GlobCursor& c, bool inside_group) {
  GlobToken t;
  t.position = c.at;
  switch (c.peek()) {
    case U'*':
      t.item.kind = IK::kAnyRun;
      ++c.at;
      return t;
    case U'?':
      t.item.kind = IK::kAnyChar;
      ++c.at;
      return t;
    case U'\\':
      if (c.at + 1 >= c.cps.size()) return glob_refuse(c.at, kGlobTrailingEscape);
      // The kind keeps its default kChar, so an escaped star is a plain character to is_any_run
      // and to the matcher.
      t.item.cp = c.cps[c.at + 1];
      c.at += 2;
      return t;
    case U'[': {
      GlobParsed<GlobItem> cls = parse_glob_class(c);
      if (!cls) return std::unexpected(cls.error());
      t.item = std::move(*cls);
      return t;
    }
    case U'{':
      if (inside_group) return glob_refuse(c.at, "alternatives '{..}' cannot be nested");
      return parse_glob_group(c);
    // A ',' or '}' outside a group lands here as a plain character; inside one, the group parser
    // has taken it before calling.
    default:
      t.item.cp = c.cps[c.at++];
      return t;
  }
}

// An expansion as a literal text when it holds characters only, else as
// items with runs of "*" merged.
GlobAlternative simplify_expansion(std::vector<GlobItem> items) {
  GlobAlternative out;
  // An expansion without items stays literal with an empty text, which fits only an empty name.
  bool literal = true;
  for (const GlobItem& i : items) literal = literal && i.kind == IK::kChar;
  if (literal) {
    for (const GlobItem& i : items) base::append_utf8(out.text, i.cp);
    return out;
  }
  out.literal = false;
  for (GlobItem& i : items) {
    // Stars can still meet once groups are joined to their neighbours: "{a,*}*" expands to "a*"
    // and "**", and the second shrinks to one star. It still matches a single level, unlike a "**"
    // segment.
    if (is_any_run(i) && !out.items.empty() && is_any_run(out.items.back())) continue;
    out.items.push_back(std::move(i));
  }
  return out;
}

// A segment other than "**" from its tokens: the groups expanded to the
// product of their alternatives, then classified.
GlobParsed<GlobSegment> build_glob_segment(const std::vector<GlobToken>& tokens) {
  // Starts with one empty expansion; with none, every product below would stay empty.
  std::vector<std::vector<GlobItem>> expansions(1);
  for (const GlobToken& t : tokens) {
    if (!t.group) {
      for (std::vector<GlobItem>& e : expansions) e.push_back(t.item);
      continue;
    }
    // Tested before the product is built, which bounds the memory as well. Eight "{a,b}" groups
    // give 256 and pass; a ninth would give 512 and is refused at its own position, 8 * 5 = 40.
    if (expansions.size() * t.alternatives.size() > kMaxGlobAlternatives) {
      return glob_refuse(t.position, "a segment expands to more than 256 alternatives");
    }
    std::vector<std::vector<GlobItem>> product;
    product.reserve(expansions.size() * t.alternatives.size());
    // Earlier groups vary slowest: "{a,b}{1,2}" yields a1, a2, b1, b2.
    for (const std::vector<GlobItem>& e : expansions) {
      for (const std::vector<GlobItem>& alt : t.alternatives) {
        std::vector<GlobItem>& next = product.emplace_back(e);
        next.insert(next.end(), alt.begin(), alt.end());
      }
    }
    expansions = std::move(product);
  }
  GlobSegment seg;
  // Groups with a single alternative also end here, so "{x}y" becomes the literal "xy", and
  // kAlternatives has at least two entries.
  if (expansions.size() == 1) {
    GlobAlternative only = simplify_expansion(std::move(expansions.front()));
    if (only.literal) {
      seg.kind = SK::kLiteral;
      seg.text = std::move(only.text);
    } else if (only.items.size() == 1 && is_any_run(only.items.front())) {
      seg.kind = SK::kAnyName;
    } else {
      seg.kind = SK::kPattern;
      seg.items = std::move(only.items);
    }
    return seg;
  }
  seg.kind = SK::kAlternatives;
  seg.alternatives.reserve(expansions.size());
  for (std::vector<GlobItem>& e : expansions) seg.alternatives.push_back(simplify_expansion(std::move(e)));
  return seg;
}

// k must be below 64, since a wider shift is undefined; the limit of 63 segments keeps even bit n
// inside the word.
constexpr std::uint64_t position_bit(std::size_t k) { return std::uint64_t{1} << k; }

bool glob_item_fits(const GlobItem& item, char32_t cp) {
  switch (item.kind) {
    case IK::kChar:
      return item.cp == cp;
    case IK::kAnyChar:
    case IK::kAnyRun:
      return true;
    case IK::kClass:
      // Ranges include both ends and may overlap, as the first hit settles the answer.
      for (const GlobItem::Range& r : item.ranges) {
        if (r.first <= cp && cp <= r.last) return !item.negated;
      }
      return item.negated;
  }
  return false;
}

bool glob_alternative_fits(const GlobAlternative& alt, std::string_view value) {
  return alt.literal ? alt.text == value : match_glob_wildcard(alt.items, value);
}

}  // namespace

std::expected<GlobPattern, GlobRefusal> compile_glob_pattern(std::string_view text) {
  GlobCursor c;
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char ch = base::decode_utf8(text, i);
    c.cps.push_back(ch.cp);
    i += ch.len;
  }
  // Has to precede front(), which is undefined on an empty vector.
  if (c.cps.empty()) return glob_refuse(0, "the pattern is empty");
  if (c.cps.front() == U'/') return glob_refuse(0, "a pattern cannot start with '/'");

  GlobPattern out;
  out.source = std::string(text);
  while (true) {
    const std::size_t start = c.at;
    std::vector<GlobToken> tokens;
    while (!c.done() && c.peek() != U'/') {
      GlobParsed<GlobToken> t = parse_glob_token(c, false);
      if (!t) return std::unexpected(t.error());
      tokens.push_back(std::move(*t));
    }
    if (tokens.empty()) return glob_refuse(start, "empty segment between two '/'");
    // The segment as written, escapes included, so "\." differs from "." below and compiles to a
    // literal dot. The view points into cps, which no longer grows here.
    const std::u32string_view raw(c.cps.data() + start, c.at - start);
    GlobSegment seg;
    if (raw == U"**") {
      seg.kind = SK::kAnyDepth;
    } else {
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (!tokens[i - 1].group && !tokens[i].group && is_any_run(tokens[i - 1].item) &&
            is_any_run(tokens[i].item)) {
          return glob_refuse(tokens[i - 1].position, kGlobStarStar);
        }
      }
      if (raw == U"." || raw == U"..") {
        return glob_refuse(start, "'.' and '..' are reserved as whole segments");
      }
      GlobParsed<GlobSegment> built = build_glob_segment(tokens);
      if (!built) return std::unexpected(built.error());
      seg = std::move(*built);
    }
    // "**/**" walks no differently from "**".
    const bool repeat_any_depth = seg.kind == SK::kAnyDepth && !out.segments.empty() &&
                                  out.segments.back().kind == SK::kAnyDepth;
    if (!repeat_any_depth) {
      // Only a segment about to be stored is counted, so a run of "**" uses up one place.
      if (out.segments.size() >= kMaxGlobSegments) {
        return glob_refuse(start, "the pattern has more than 63 segments");
      }
      out.segments.push_back(std::move(seg));
    }
    if (c.done()) break;
    const std::size_t slash = c.at++;
    // Caught at the slash itself, before another pass would find an empty segment: "a/" is refused
    // at 1.
    if (c.done()) return glob_refuse(slash, "a pattern cannot end with '/'");
  }

  const std::size_t n = out.segments.size();
  if (out.segments.back().kind == SK::kAnyDepth) out.segments.back().last = true;
  out.start_states = position_bit(0);
  for (std::size_t k = 0; k < n; ++k) {
    const GlobSegment& s = out.segments[k];
    if (s.kind == SK::kLiteral || s.kind == SK::kPattern || s.kind == SK::kAlternatives) {
      out.name_mask |= position_bit(k);
    }
    if ((out.start_states & position_bit(k)) != 0 && s.kind == SK::kAnyDepth && !s.last) {
      out.start_states |= position_bit(k + 1);
    }
  }
  return out;
}

std::uint64_t match_glob_segment(const GlobPattern& pattern, std::uint64_t positions,
                                 std::optional<std::string_view> value) {
  const std::size_t n = pattern.size();
  std::uint64_t result = 0;
  // The mask drops bit n and above, which have no segment to test. Clearing the lowest set bit
  // each round visits every live position once.
  for (std::uint64_t live = positions & (position_bit(n) - 1); live != 0; live &= live - 1) {
    const auto k = static_cast<std::size_t>(std::countr_zero(live));
    const GlobSegment& s = pattern.segments[k];
    switch (s.kind) {
      case SK::kLiteral:
        if (value && *value == s.text) result |= position_bit(k + 1);
        break;
      case SK::kAnyName:
        result |= position_bit(k + 1);
        break;
      case SK::kPattern:
        if (value && match_glob_wildcard(s.items, *value)) result |= position_bit(k + 1);
        break;
      case SK::kAlternatives:
        if (value) {
          for (const GlobAlternative& alt : s.alternatives) {
            if (glob_alternative_fits(alt, *value)) {
              result |= position_bit(k + 1);
              break;
            }
          }
        }
        break;
      case SK::kAnyDepth:
        // "**" takes this level and stays live for the next. At the end of the pattern it also
        // completes the match; elsewhere the loop below opens the following segment.
        result |= position_bit(k);
        if (s.last) result |= position_bit(k + 1);
        break;
    }
  }
  // A "**" inside the pattern may also match no level at all.
  for (std::size_t k = 0; k < n; ++k) {
    const GlobSegment& s = pattern.segments[k];
    if ((result & position_bit(k)) != 0 && s.kind == SK::kAnyDepth && !s.last) result |= position_bit(k + 1);
  }
  return result;
}

// Only the latest star is retried. For "*a*b" on "xaxb", the first star takes "x", 'a' fits, the
// second star takes the next "x", and 'b' ends both items and text.
bool match_glob_wildcard(std::span<const GlobItem> items, std::string_view value) {
  std::size_t i = 0;
  std::size_t t = 0;
  // The item after the last "*" and where that "*" began matching.
  std::optional<std::pair<std::size_t, std::size_t>> star;
  const auto backtrack = [&] {
    if (!star || star->second >= value.size()) return false;
    // Lengthens the star by a whole decoded character, then restarts the items after it from
    // there.
    star->second += base::decode_utf8(value, star->second).len;
    i = star->first;
    t = star->second;
    return true;
  };
  while (true) {
    if (i == items.size()) {
      // Items may run out before the text: "*" on "ab" gets here at offsets 0, 1 and 2, the star
      // growing each time until the ends agree.
      if (t == value.size()) return true;
      if (!backtrack()) return false;
      continue;
    }
    const GlobItem& item = items[i];
    if (is_any_run(item)) {
      star = std::pair(i + 1, t);
      ++i;
      continue;
    }
    if (t < value.size()) {
      const base::Utf8Char ch = base::decode_utf8(value, t);
      if (glob_item_fits(item, ch.cp)) {
        ++i;
        t += ch.len;
        continue;
      }
    }
    if (!backtrack()) return false;
  }
}

}  // namespace knotwarden::traversal::step
