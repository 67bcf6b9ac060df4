/*
 * Checks labels, property values, definition names and rule paths before they reach a graph. Label
 * and value checks fail with a ready graph error, while the name and path checks answer a reason
 * as text, which the caller can place in an error of its own. The list versions run the single
 * check on each element and stop at the first refusal. Nothing is kept between calls.
 */
#include "knotwarden/graph/label_rules.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {

// A single colon is fine: "a:b" passes and "a::b" is refused. An empty label passes as well.
Status check_label(std::string_view label) {
  if (label.find("::") != std::string_view::npos) return fail(internal::invalid_label(label));
  return {};
}

Result<LabelList> normalize_labels(LabelList labels) {
  LabelList out;
  out.reserve(labels.size());  // never reallocates: `seen` views into it
  // A short list is searched in place; a long one through a set, so that
  // normalising n labels costs n lookups, not n squared compares.
  constexpr std::size_t kScanLimit = 16;
  std::unordered_set<std::string_view> seen;
  if (labels.size() > kScanLimit) seen.reserve(labels.size());
  // Elements are moved out as the loop runs, but labels.size() stays the input count, so one way
  // of searching holds throughout: 16 labels are scanned, 17 go through the set.
  for (auto& l : labels) {
    KW_TRY(check_label(l));
    bool dup = false;
    if (labels.size() > kScanLimit) {
      dup = seen.contains(l.view());
    } else {
      for (const auto& k : out) {
        if (k == l) {
          dup = true;
          break;
        }
      }
    }
    if (dup) continue;
    out.push_back(std::move(l));
    // The view must be taken from the element now in `out`, because `l` has just been moved from.
    if (labels.size() > kScanLimit) seen.insert(out.back().view());
  }
  return out;
}

Status check_property_value(std::string_view key, const Value& value, std::size_t path_levels) {
  if (const auto bad = value::find_unstorable_value(value)) {
    return fail(internal::invalid_property_value(key, *bad));
  }
  // Readers of stored values (conversions into traversals, JSON documents)
  // recurse, so nothing deeper than the default traversal limit is stored.
  if (path_levels > kMaxPropertyValueDepth ||
      value::value_depth_exceeds(value, kMaxPropertyValueDepth - path_levels)) {
    // path_levels is compared with the limit before it is subtracted, since the unsigned
    // difference would otherwise wrap. A value written 3 containers down may itself nest 125
    // levels.
    return fail(internal::resource_limit("property write",
                                         "traversal.max_value_depth", kMaxPropertyValueDepth,
                                         std::nullopt));
  }
  return {};
}

Status check_property_values(const PropertyMap& properties) {
  for (const auto& e : properties) KW_TRY(check_property_value(e.key(), e.value()));
  return {};
}

namespace {
// Compared byte for byte, so case counts: "fn" and "Fn" are separate entries. Keep the array size
// equal to the number of words, as a larger one would leave empty entries at the end.
constexpr std::array<std::string_view, 63> kReservedWords = {
    "as",        "break",  "catch",      "const",   "continue", "do",      "else",
    "export",    "false",  "fn",         "for",     "global",   "if",      "import",
    "in",        "let",    "loop",       "private", "return",   "switch",  "this",
    "throw",     "true",   "try",        "until",   "while",    "Fn",      "call",
    "curry",     "debug",  "eval",       "is_def_fn", "is_def_var", "is_shared", "print",
    "type_of",   "async",  "await",      "case",    "default",  "exit",    "go",
    "goto",      "is",     "match",      "module",  "new",      "nil",     "null",
    "package",   "protected", "public",  "shared",  "spawn",    "static",  "super",
    "sync",      "thread", "use",        "var",     "void",     "with",    "yield"};
}  // namespace

std::optional<std::string> check_definition_name(std::string_view name) {
  if (name.empty()) return std::string("it is empty");
  if (name.size() > 128) {
    return "it is " + std::to_string(name.size()) + " bytes long, at most 128 are allowed";
  }
  // `letter` records that a letter has been seen, which is what allows a digit. So "_a1" passes,
  // "_1a" stops at the digit, and "__" runs to the end but fails for having no letter.
  bool letter = false;
  bool identifier = true;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      if (!letter) {
        identifier = false;
        break;
      }
    } else if (c != '_') {
      identifier = false;
      break;
    }
  }
  if (!identifier || !letter) {
    return std::string(
        "it is not an identifier: ASCII letters, digits and '_' only, with a letter before the "
        "first digit");
  }
  for (std::string_view w : kReservedWords) {
    if (w == name) return std::string("it is a reserved word of the Vesk language");
  }
  return std::nullopt;
}

bool is_plain_data(const Value& value) { return !value::find_unstorable_value(value); }

std::optional<std::string> check_rule_path(std::span<const value::JsonPathSegment> segments) {
  if (segments.empty()) return std::string("the path is empty; name the property, for example \"cv\"");
  // The length is tested before the index segments, so the message below never has to print a path
  // of more than 32 segments.
  if (segments.size() > 32) {
    return "the path has " + std::to_string(segments.size()) + " segments, at most 32 are allowed";
  }
  for (const auto& s : segments) {
    if (s.is_index()) {
      return "'" + value::fmt_json_path(segments) +
             "' has an index segment; a rule path names object keys only (arrays of strings are "
             "not compressed in this version)";
    }
  }
  return std::nullopt;
}

// Longer paths and a lone index segment give nothing. The answer is a view, so keep the path alive
// while using it.
std::optional<std::string_view> single_key_of_path(const value::JsonPath& path) {
  if (path.size() == 1 && path[0].is_name()) return path[0].name();
  return std::nullopt;
}

std::int64_t unix_time_micros_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which becomes 0. The clock can also be
  // set back, so later calls may answer smaller times.
  if (us < 0) return 0;
  return static_cast<std::int64_t>(us);
}

}  // namespace knotwarden::graph
