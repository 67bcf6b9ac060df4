// Help text of failed math() equations. Where it can, the text repairs the
// user's own traversal into an example: a wrong function or variable name
// rewritten in the equation, or a step inserted before math().
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help/internal/help_util.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error {

using internal::fill;

namespace {

// Both members view string literals in the constant table below, so they stay valid for the whole
// run and may be copied or pointed to without owning anything.
struct MathFunctionName {
  std::string_view name;
  std::string_view description;
};

// The functions math() knows, in the order its messages and help list them.
constexpr std::array<MathFunctionName, 23> kMathFunctions = {{
    {"abs", "absolute value"},
    {"acos", "arc cosine (radians)"},
    {"asin", "arc sine (radians)"},
    {"atan", "arc tangent (radians)"},
    {"cbrt", "cube root"},
    {"ceil", "round up to an integer"},
    {"cos", "cosine (radians)"},
    {"cosh", "hyperbolic cosine"},
    {"cot", "cotangent; an error where tan(x) = 0"},
    {"exp", "e raised to x"},
    {"expm1", "exp(x) - 1"},
    {"floor", "round down to an integer"},
    {"log", "natural logarithm"},
    {"log10", "base-10 logarithm"},
    {"log1p", "log(1 + x)"},
    {"log2", "base-2 logarithm"},
    {"pow", "x raised to y"},
    {"signum", "sign: -1, 0 or 1"},
    {"sin", "sine (radians)"},
    {"sinh", "hyperbolic sine"},
    {"sqrt", "square root"},
    {"tan", "tangent (radians)"},
    {"tanh", "hyperbolic tangent"},
}};

// The <functions> slot is filled from kMathFunctions by introduction(), so a function added to the
// table appears in the help without an edit here. The constants, by contrast, are spelled out in
// this text and have to be kept up by hand.
constexpr std::string_view kIntroduction =
    "math() evaluates an equation like TinkerPop does: numbers, the operators + "
    "- * / % and ^ (power), parentheses, the functions <functions> (log is the "
    "natural logarithm), the constants pi, e, π and φ, the current value _ and "
    "variables that name a key of the current map, a side effect or a step label. "
    "The result is always a double.";

// The example equation is fixed: one that does not parse cannot be repaired by swapping a name, so
// the user's own text is not reused here.
constexpr std::string_view kSyntaxText =
    "<introduction> Fix the equation at the marked position, for example g.v().values(\"age\").math(\"(_ "
    "+ 1) * 2\").";
constexpr std::string_view kUnknownFunctionText = "'<name>' is not a math() function. <introduction>";
// Chosen only when at least one similar function was found; <example> then holds an equation that
// already uses the nearest one.
constexpr std::string_view kUnknownFunctionCloseText =
    "'<name>' is not a math() function; did you mean <suggestions>? For example "
    "<example>. <introduction>";
constexpr std::string_view kValueVariableText =
    "The current value is named _ in math(), as in TinkerPop; value is not a name "
    "for it. For example <example>. <introduction>";
// Offers three ways out in turn: a label, a side effect and the nested form. <equation> is the
// equation unchanged, while <rewritten> has the bare name turned into a key of _, so "_ + x" is
// shown as "_ + _.x".
constexpr std::string_view kUnknownVariableText =
    "math() reads a variable other than _ from, in this order, a key of the current "
    "map (project(\"<name>\", ...), value_map(), element_map()), a side effect "
    "(g.with_side_effect(\"<name>\", "
    "10), aggregate(\"<name>\")) or a step label (as(\"<name>\")), and '<name>' is "
    "none of these for this traverser. Label the value it should read, for example "
    "<example>, or declare it as a side effect, for example g.with_side_effect(\"<name>\", "
    "10).v().values(\"age\").math(\"<equation>\"). To read a key of the current value "
    "itself, use the nested form _.<name> (a Knotwarden extension), for example "
    "g.v().element_map().math(\"<rewritten>\").";
constexpr std::string_view kBadPathText =
    "Nested access such as <path> is a Knotwarden extension of math(): after a "
    "variable, .key or [\"key\"] reads a key of a map (value_map(), element_map(), "
    "project(), a map-valued property) or a property of a vertex or edge, and [n] "
    "an element of a list (a negative n counts from the end). The path leads to "
    "no value for this traverser: check the key or index against the value, for "
    "example g.v().element_map().limit(1), and keep only traversers that have it "
    "before math(), for example g.v().has(\"age\").element_map().math(\"_.age * 2\").";
constexpr std::string_view kNotANumberText =
    "math() computes with numbers only, and <path> is a <actual>. Convert the value "
    "with as_number(GType.DOUBLE) first, for example <example>, or inside the by() "
    "that reads it, for example by(__.values(\"age\").as_number(GType.DOUBLE)).";
// The slot name "<equation or _ + 1>" spans two adjacent literals that join into one string. It
// contains spaces and has to match the key used in math_help_text() character by character.
constexpr std::string_view kNullText =
    "<path> is null, and math() computes with numbers only. Keep only traversers "
    "that have the value before math(), for example g.v().has(\"age\").math(\"<equation "
    "or _ + 1>\").by(\"age\"), or replace a missing value with a default inside the "
    "by(), for example by(__.coalesce(__.values(\"age\"), __.constant(0))).";
// No repair of the equation can remove a zero divisor, so the example filters with where() on its
// own data and the user's equation is only quoted at the end.
constexpr std::string_view kDivisionByZeroText =
    "math() follows TinkerPop: a zero divisor of / or % (or cot(x) where tan(x) "
    "is 0) is an error, not infinity. Keep only traversers with a non-zero divisor "
    "before math(), for example g.v().project(\"a\", "
    "\"b\").by(\"age\").by(__.out().count()).where(__.select(\"b\").is(P.neq(0))).math(\"a "
    "/ b\"). The failing equation was math(\"<equation>\").";
constexpr std::string_view kInternalText =
    "This is an internal error of the math() engine, not of the equation math(\"<equation>\"); "
    "please report it together with the equation.";

// The fallbacks stand in for the user's traversal when rebuild_math_traversal() returns nothing,
// because no steps were given or none of them is the failing math() step.
constexpr std::string_view kRewrittenFallback = "g.v().values(\"age\").math(\"<rewritten>\")";
constexpr std::string_view kLabelFallback = "g.v().values(\"age\").as(\"<name>\").math(\"<equation>\")";
// as_string() gives the example a value that is not a number, so that the as_number() after it has
// something to convert.
constexpr std::string_view kNumberFallback =
    "g.v().values(\"age\").as_string().as_number(GType.DOUBLE).math(\"<equation>\")";

// Joins the table's names with ", " in table order and puts them into kIntroduction. The text is
// built anew on each call.
std::string introduction() {
  std::string names;
  for (const MathFunctionName& f : kMathFunctions) {
    if (!names.empty()) names.append(", ");
    names.append(f.name);
  }
  return fill(kIntroduction, {{"<functions>", names}});
}

// Characters of a UTF-8 text; an ill-formed subpart counts as one U+FFFD.
std::vector<uint32_t> code_points(std::string_view s) {
  // The index moves by the length decode_utf8() reports, so the loop ends only because that length
  // is at least 1, for ill-formed bytes too.
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

// Edit distance in characters rather than bytes, so one wrong φ costs 1 although it takes two
// bytes in UTF-8. A single row of the table is kept: after round i, row[j] is the distance between
// the first i characters of a and the first j of b. "sine" against "sin" gives 1.
size_t levenshtein(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> x = code_points(a);
  const std::vector<uint32_t> y = code_points(b);
  std::vector<size_t> row(y.size() + 1);
  // Row 0 compares with an empty prefix of a: reaching j characters takes j insertions. With an
  // empty a this row is already the result.
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // Holds the previous row's value at j - 1, which the inner loop overwrites before the
    // substitution case can read it.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      // On the right-hand side row[j] is still the previous row (a deletion) and row[j - 1]
      // already the current one (an insertion); diag covers a match at cost 0 or a substitution at
      // cost 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// The pointer refers into kMathFunctions, which has static storage, so it outlives any vector of
// these.
struct CloseFunction {
  size_t distance;
  const MathFunctionName* function;
};

// The functions close to an unknown name, nearest first, then by name.
std::vector<CloseFunction> similar_math_functions(std::string_view unknown) {
  // The table is all lower case, so folding ASCII capitals keeps case from counting as edits:
  // "SQR" is compared as "sqr" and lies 1 from "sqrt". Other bytes are left as they are.
  std::string lower(unknown);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<CloseFunction> out;
  for (const MathFunctionName& f : kMathFunctions) {
    const size_t d = levenshtein(lower, f.name);
    // Accepts an abbreviation or a longer spelling that is too many edits away: "logarithm" is 6
    // from "log" but starts with it. The length test keeps an empty name, a prefix of everything,
    // and a single letter from matching this way.
    const bool prefix =
        lower.size() > 1 && (f.name.starts_with(lower) || std::string_view(lower).starts_with(f.name));
    if (d < 3 || prefix) out.push_back({d, &f});
  }
  // The first entry becomes the repair in the example, so ties need a fixed order: "sine" is 1
  // away from both "sin" and "sinh", and the name order puts "sin" in front.
  std::ranges::sort(out, [](const CloseFunction& a, const CloseFunction& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.function->name < b.function->name;
  });
  return out;
}

// An underscore belongs to a word, so "_" alone is a word and "_a" is a different one. Digits may
// only continue a word, which keeps "log2" apart from "log".
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Replaces each whole word equal to name, except inside quotes and right after a dot, where it is
// a key and not a variable. The scan runs over the original equation only, so a replacement that
// contains the name is not expanded again: "x * x.y" with x replaced by "_.x" becomes "_.x *
// _.x.y".
std::string rewrite_math_name(std::string_view equation, std::string_view name,
                              std::string_view replacement) {
  std::string out;
  out.reserve(equation.size() + 16);
  size_t i = 0;
  while (i < equation.size()) {
    const char c = equation[i];
    // Quoted text is copied unchanged up to the same kind of quote; the other kind does not end
    // it. If the quote is never closed, the rest of the equation is copied as it stands.
    if (c == '"' || c == '\'') {
      out.push_back(c);
      ++i;
      while (i < equation.size()) {
        const char d = equation[i];
        out.push_back(d);
        ++i;
        if (d == '\\') {
          // Copies the escaped character without testing it, so \" does not end the string. The
          // bounds check covers a backslash that is the last character.
          if (i < equation.size()) out.push_back(equation[i++]);
        } else if (d == c) {
          break;
        }
      }
      continue;
    }
    if (is_word_start(c)) {
      size_t end = i + 1;
      while (end < equation.size() && is_word_char(equation[end])) ++end;
      const std::string_view word = equation.substr(i, end - i);
      const bool after_dot = i > 0 && equation[i - 1] == '.';
      out.append(word == name && !after_dot ? replacement : word);
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Turns the recorded steps into one traversal with new_equation in place of the old one and, if
// given, an extra step right before it. Returns nullopt when there are no steps or none matches,
// and callers then show a fixed example.
std::optional<std::string> rebuild_math_traversal(const StepTexts& steps, std::string_view old_equation,
                                                  std::string_view new_equation,
                                                  const std::optional<std::string>& inserted) {
  if (!steps) return std::nullopt;
  // Steps are compared as complete text, so a math() step that is written in any other way, or
  // that carries modulators in the same string, does not match.
  const std::string old_step = "math(\"" + std::string(old_equation) + "\")";
  std::vector<std::string> out;
  bool replaced = false;
  for (const std::string& step : *steps) {
    // Entries with this suffix are left out of the example. The test comes before the comparison,
    // so such an entry is not taken for the failing step either.
    if (step.ends_with(" [display]")) continue;
    if (!replaced && step == old_step) {
      if (inserted) out.push_back(*inserted);
      out.push_back("math(\"" + std::string(new_equation) + "\")");
      replaced = true;
      continue;
    }
    out.push_back(step);
  }
  if (!replaced) return std::nullopt;
  std::string text = "g.";
  // At least the replaced math() step is in out at this point, so "g." is always followed by a
  // step.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text.push_back('.');
    text.append(out[i]);
  }
  return text;
}

namespace internal {

// Picks the text by tag. What subject holds depends on the tag: a function name, a variable name
// or the path of the value; actual is read only for kNotANumber.
std::string math_help_text(std::string_view expr, MathErrorTag tag, std::string_view subject,
                           std::string_view actual, const StepTexts& steps) {
  const std::string intro = introduction();
  // Prefers the user's own traversal and fills the fixed fallback only if it cannot be rebuilt. It
  // captures this call's arguments by reference, so it must not outlive the call.
  const auto rebuilt_or = [&](std::string_view new_equation, const std::optional<std::string>& inserted,
                              std::string_view fallback, std::initializer_list<Slot> slots) {
    auto example = rebuild_math_traversal(steps, expr, new_equation, inserted);
    return example ? *example : fill(fallback, slots);
  };
  switch (tag) {
    case MathErrorTag::kSyntax:
      return fill(kSyntaxText, {{"<introduction>", intro}});
    case MathErrorTag::kUnknownFunction: {
      const std::vector<CloseFunction> close = similar_math_functions(subject);
      // Has to come before close.front() below, which is undefined on an empty vector.
      if (close.empty()) return fill(kUnknownFunctionText, {{"<name>", subject}, {"<introduction>", intro}});
      std::string suggestions;
      for (const CloseFunction& c : close) {
        if (!suggestions.empty()) suggestions.append(", ");
        suggestions.append(c.function->name).append(" (").append(c.function->description).append(")");
      }
      const std::string rewritten = rewrite_math_name(expr, subject, close.front().function->name);
      const std::string example =
          rebuilt_or(rewritten, std::nullopt, kRewrittenFallback, {{"<rewritten>", rewritten}});
      return fill(kUnknownFunctionCloseText, {{"<name>", subject},
                                              {"<suggestions>", suggestions},
                                              {"<example>", example},
                                              {"<introduction>", intro}});
    }
    case MathErrorTag::kUnknownVariable: {
      // A variable called value is taken as a mistaken name for _, so it is rewritten instead of
      // labelled: "value + 'value'" becomes "_ + 'value'".
      if (subject == "value") {
        const std::string rewritten = rewrite_math_name(expr, "value", "_");
        const std::string example =
            rebuilt_or(rewritten, std::nullopt, kRewrittenFallback, {{"<rewritten>", rewritten}});
        return fill(kValueVariableText, {{"<example>", example}, {"<introduction>", intro}});
      }
      // The equation stays as it is and a label is added before math(), so
      // v().values("age").math("_ + x") is shown as g.v().values("age").as("x").math("_ + x").
      const std::string label_step = "as(\"" + std::string(subject) + "\")";
      const std::string example =
          rebuilt_or(expr, label_step, kLabelFallback, {{"<name>", subject}, {"<equation>", expr}});
      const std::string rewritten = rewrite_math_name(expr, subject, "_." + std::string(subject));
      return fill(
          kUnknownVariableText,
          {{"<name>", subject}, {"<example>", example}, {"<equation>", expr}, {"<rewritten>", rewritten}});
    }
    case MathErrorTag::kBadPath:
      return fill(kBadPathText, {{"<path>", subject}});
    case MathErrorTag::kNotANumber: {
      std::optional<std::string> example;
      // A conversion put before math() changes the current value only. A variable gets its value
      // elsewhere, so for any other subject the fixed example is used.
      if (subject == "_") example = rebuild_math_traversal(steps, expr, expr, "as_number(GType.DOUBLE)");
      if (!example) example = fill(kNumberFallback, {{"<equation>", expr}});
      return fill(kNotANumberText, {{"<path>", subject}, {"<actual>", actual}, {"<example>", *example}});
    }
    case MathErrorTag::kNull:
      // The example reads age through by(), which suits the user's equation when _ was null. With
      // a named variable such as a in "a * 3" it shows "_ + 1" instead.
      return fill(kNullText, {{"<path>", subject},
                              {"<equation or _ + 1>", subject == "_" ? expr : std::string_view("_ + 1")}});
    case MathErrorTag::kDivisionByZero:
      return fill(kDivisionByZeroText, {{"<equation>", expr}});
    case MathErrorTag::kInternal:
      // Leaves the switch for the return below, which also answers for a tag value outside the
      // listed ones.
      break;
  }
  return fill(kInternalText, {{"<equation>", expr}});
}

}  // namespace internal

}  // namespace knotwarden::error
