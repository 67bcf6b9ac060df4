/*
 * Turns internal type names into the names shown to scripts and builds the mismatch errors that
 * use them. A lookup goes through the engine's global modules, then its static modules, and ends
 * in short_type_name, whose fixed table needs no engine. Signature texts take a separate path
 * through format_type_name, which has its own tables and calls itself on inner types. The public
 * error makers share one helper that looks up only the expected type, so the actual type must
 * reach it in the form to be shown.
 */
#include "knotwarden/engine/func/type_name.hpp"

#include <array>
#include <utility>

#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

namespace {

// The result is a view into the same text and owns nothing. The cast keeps bytes above 127 from
// reaching the test as negative values.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return base::is_white_space(static_cast<unsigned char>(c)); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Internal names as this engine's values and registrations spell them
// (Dynamic::type_name gives the script names for the built-in variants
// already; the ranges report their qualified names).
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kShortNames{{
    {"INT", "i64"},
    {"FLOAT", "f64"},
    {"Map", "map"},
    {"&str", "string"},
    {"ImmutableString", "string"},
    {"vesk::types::immutable_string::ImmutableString", "string"},
    {"Blob", "blob"},
    {"Array", "array"},
    {"FnPtr", "Fn"},
    {"vesk::types::fn_ptr::FnPtr", "Fn"},
    {"Instant", "timestamp"},
    {"ExclusiveRange", "range"},
    {"core::ops::range::Range<i64>", "range"},
    {"InclusiveRange", "range="},
    {"core::ops::range::RangeInclusive<i64>", "range="},
    {"vesk::packages::iter_basic::BitRange", "range"},
    {"vesk::packages::iter_basic::CharsStream", "range"},
}};

// The element type varies, so this form is matched by its prefix and a closing '>' instead of by a
// table entry.
constexpr std::string_view kStepRangePrefix = "vesk::packages::iter_basic::StepRange<";

}  // namespace

// The result is static text or a view into the argument, so the argument's text must outlive it.
std::string_view short_type_name(std::string_view internal_name) {
  std::string_view name = trim(internal_name);
  for (;;) {
    // The table is searched before a prefix is dropped because some entries hold the full path.
    // "vesk::Array" misses in the first round, loses six characters and matches as "Array" in the
    // second. Each further round shortens the name, so the loop ends.
    for (const auto& [from, to] : kShortNames) {
      if (name == from) return to;
    }
    if (name.starts_with(kStepRangePrefix) && name.ends_with('>')) return "range";
    if (!name.starts_with("vesk::")) return name;
    name = trim(name.substr(6));
  }
}

std::string format_type_name(std::string_view type_text, bool is_return) {
  std::string_view text = trim(type_text);
  while (text.starts_with("vesk::")) text = trim(text.substr(6));
  if (text.empty()) return {};
  // Must come before the blanks are removed, as that would join "&mut" to its type. For "&mut INT"
  // the rest "INT" becomes "i64", which differs, so the answer is "&mut i64".
  if (text.starts_with("&mut ")) {
    const std::string_view rest = text.substr(5);
    std::string formatted = format_type_name(rest, false);
    if (formatted != rest) return "&mut " + formatted;
    return std::string(text);
  }
  if (text.find(' ') != std::string_view::npos) {
    std::string joined;
    for (const char c : text) {
      if (c != ' ') joined += c;
    }
    // The joined text has no blanks left, so this step is not taken again for it. The last wrapped
    // form below relies on this: its suffix has no blank after the comma.
    return format_type_name(joined, is_return);
  }
  if (text == "()" && is_return) return {};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kExact{{
      {"INT", "i64"},
      {"FLOAT", "f64"},
      {"VeskResult", "Result<Dynamic, Box<EvalAltResult>>"},
      {"ExclusiveRange", "Range<i64>"},
      {"InclusiveRange", "RangeInclusive<i64>"},
  }};
  for (const auto& [from, to] : kExact) {
    if (text == from) return std::string(to);
  }
  // Wrapped forms: (prefix, suffix, the format around the formatted inner type).
  struct Wrap {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view before;
    std::string_view after;
  };
  static constexpr std::array<Wrap, 4> kWraps{{
      {"Range<", ">", "Range<", ">"},
      {"RangeInclusive<", ">", "RangeInclusive<", ">"},
      {"VeskResultOf<", ">", "Result<", ", Box<EvalAltResult>>"},
      {"Result<", ",Box<EvalAltResult>>", "Result<", ", Box<EvalAltResult>>"},
  }};
  for (const Wrap& w : kWraps) {
    // The size must be strictly greater, so that something is left inside: "Range<>" has 7
    // characters, equal to 6 + 1, and comes back unchanged.
    if (text.size() > w.prefix.size() + w.suffix.size() && text.starts_with(w.prefix) && text.ends_with(w.suffix)) {
      const std::string_view inner = text.substr(w.prefix.size(), text.size() - w.prefix.size() - w.suffix.size());
      // The inner type is never a return type itself, so "()" inside a result stays.
      // "VeskResultOf<Range<INT>>" has the inner text "Range<INT>", which becomes "Range<i64>"
      // before the result form is put around it.
      const std::string formatted = format_type_name(inner, false);
      return std::string(w.before) + std::string(trim(formatted)) + std::string(w.after);
    }
  }
  return std::string(text);
}

// A module's name wins over the built-in table, even for "INT". The view may point into a module's
// string, static text or the argument itself.
std::string_view registered_type_name(const Engine& engine, std::string_view internal_name) {
  const auto custom = [&](const Module& m) -> const std::string* {
    const auto it = m.custom_types.find(internal_name);
    return it == m.custom_types.end() ? nullptr : &it->second.display_name;
  };
  for (const auto& m : engine.global_modules) {
    if (const std::string* name = custom(*m)) return *name;
  }
  for (const auto& [module_name, m] : engine.static_module_table) {
    if (const std::string* name = custom(*m)) return *name;
  }
  return short_type_name(internal_name);
}

namespace {

EvalError mismatch(const Engine& engine, std::string_view expected_internal, std::string_view actual,
                   Position pos) {
  return eval_error_with(EvalErrorKind::ErrorMismatchDataType,
                         std::string(registered_type_name(engine, expected_internal)), std::string(actual), pos);
}

}  // namespace

// The internal names are those Dynamic::type_name gives the variants.
EvalError make_type_mismatch_for_string(const Engine& engine, std::string_view actual, Position pos) {
  return mismatch(engine, "string", actual, pos);
}
EvalError make_type_mismatch_for_fn_ptr(const Engine& engine, std::string_view actual, Position pos) {
  return mismatch(engine, "Fn", actual, pos);
}
EvalError make_type_mismatch_for_bool(const Engine& engine, std::string_view actual, Position pos) {
  return mismatch(engine, "bool", actual, pos);
}
EvalError make_type_mismatch_for_int(const Engine& engine, std::string_view actual, Position pos) {
  return mismatch(engine, "i64", actual, pos);
}

EvalError string_mismatch_for_value(const Engine& engine, const Dynamic& actual, Position pos) {
  return make_type_mismatch_for_string(engine, actual.type_name(), pos);
}

EvalError fn_ptr_mismatch_for_type(const Engine& engine, std::string_view internal_name, Position pos) {
  // The actual type is looked up here because the shared helper does that only for the expected
  // one.
  return make_type_mismatch_for_fn_ptr(engine, registered_type_name(engine, internal_name), pos);
}

}  // namespace knotwarden::engine
