/*
 * Holds the built-in operators on script values and the two selectors that choose among them.
 * binary_op_builtin_for and op_assign_builtin_for look only at the operator and the operand types
 * and return a function, or nothing when no built-in fits. The chosen function reads its operands
 * without checking their types again, so it must be called only with the types it was chosen for.
 * The numeric and boolean op-assignments compute with the plain operator's function, write the
 * result into the first operand and answer unit. Failures travel as error values, and size limits
 * are checked only when a context is given.
 */
#include "knotwarden/engine/ops/builtin_ops.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "knotwarden/base/decimal_math.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/internal/text_search.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {

namespace {

using T = TokenKind;
using D = DynamicTag;
using Args = std::span<Dynamic*>;
using Choice = std::optional<BuiltinChoice>;
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
// Exponents above this count as overflow, and shift counts above it give a fixed result without
// shifting.
constexpr std::int64_t kMax32 = 4294967295LL;

std::string pair_text(std::int64_t x, const char* op, std::int64_t y) {
  return std::to_string(x) + op + std::to_string(y);
}

// The branch is chosen at compile time. An operator that is not a comparison would leave no return
// statement, so this may be instantiated only with the six listed here.
template <T Op, class V>
bool compare_ordered(const V& x, const V& y) {
  if constexpr (Op == T::EqualsTo) return x == y;
  if constexpr (Op == T::NotEqualsTo) return x != y;
  if constexpr (Op == T::LessThan) return x < y;
  if constexpr (Op == T::GreaterThan) return x > y;
  if constexpr (Op == T::LessThanEqualsTo) return x <= y;
  if constexpr (Op == T::GreaterThanEqualsTo) return x >= y;
}

// Operands are read through any shared cell; the choice guarantees the
// content's variant.
const Dynamic& rd(const Dynamic* p) {
  while (p->tag() == D::Shared) p = &p->as_shared().value;
  return *p;
}
// Goes through as_shared_mut, so a write reaches the content of the cell and not the operand that
// refers to it.
Dynamic& wr(Dynamic* p) {
  while (p->tag() == D::Shared) p = &p->as_shared_mut().value;
  return *p;
}

// Stores a new payload in place: the target keeps its tag and access mode.
void put_in_place(Dynamic& target, Dynamic v) {
  // Both are read before the assignment, which replaces the whole value and would lose them.
  const std::int32_t tag = target.user_tag();
  const ValueAccess access = target.access();
  target = std::move(v);
  target.set_user_tag(tag);
  target.set_access_mode(access);
}


// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double as_number(const Dynamic& v) { return v.tag() == D::Int ? static_cast<double>(v.as_int()) : v.as_float(); }

using internal::char_text;

// (first, second) characters of a text; 0x110000 stands for "none", which
// orders below every character.
constexpr std::uint32_t kNoChar = 0;
// Characters are kept as code point plus one, which frees 0 for a missing character: "" gives {0,
// 0}, "a" gives {98, 0} and "ab" gives {98, 99}. Two are enough, because a single character has no
// second one and any longer string already differs from it there.
std::pair<std::uint32_t, std::uint32_t> string_keys(const std::string& s) {
  std::uint32_t first = kNoChar;
  std::uint32_t second = kNoChar;
  if (!s.empty()) {
    const auto a = internal::decode_utf8(s, 0);
    first = static_cast<std::uint32_t>(a.c) + 1;
    // A decoded length of 0 still moves on by one byte, so the second read does not start at the
    // first character again.
    const std::size_t next = a.len == 0 ? 1 : a.len;
    if (next < s.size()) second = static_cast<std::uint32_t>(internal::decode_utf8(s, next).c) + 1;
  }
  return {first, second};
}
std::pair<std::uint32_t, std::uint32_t> char_keys(char32_t c) { return {static_cast<std::uint32_t>(c) + 1, kNoChar}; }

// Without a context there are no limits to compare with, so the check passes.
EngineResult<void> check_strings(const CallContext* ctx, std::uint64_t bytes) {
  if (ctx == nullptr) return {};
  return check_data_size(ctx->engine, DataSizes{0, 0, bytes});
}
// Blobs are counted here too, one item per byte.
EngineResult<void> check_arrays(const CallContext* ctx, std::uint64_t items) {
  if (ctx == nullptr) return {};
  return check_data_size(ctx->engine, DataSizes{items, 0, 0});
}

// ---- Integers ----

template <T Op>
EvalResult int_int(const CallContext*, Args a) {
  const std::int64_t x = rd(a[0]).as_int();
  const std::int64_t y = rd(a[1]).as_int();
  std::int64_t r = 0;
  if constexpr (Op == T::Plus) {
    // The overflow builtins report whether the exact result fitted into r. The operands stay
    // untouched, so the error text can still show them.
    if (__builtin_add_overflow(x, y, &r)) return fail(arithmetic_error("Addition overflow: " + pair_text(x, " + ", y)));
    return Dynamic::from_int(r);
  } else if constexpr (Op == T::Minus) {
    if (__builtin_sub_overflow(x, y, &r)) return fail(arithmetic_error("Subtraction overflow: " + pair_text(x, " - ", y)));
    return Dynamic::from_int(r);
  } else if constexpr (Op == T::Multiply) {
    if (__builtin_mul_overflow(x, y, &r)) {
      return fail(arithmetic_error("Multiplication overflow: " + pair_text(x, " * ", y)));
    }
    return Dynamic::from_int(r);
  } else if constexpr (Op == T::Divide) {
    auto q = checked_int_divide(x, y);
    if (!q) return fail(std::move(q.error()));
    return Dynamic::from_int(*q);
  } else if constexpr (Op == T::Modulo) {
    auto q = checked_int_modulo(x, y);
    if (!q) return fail(std::move(q.error()));
    return Dynamic::from_int(*q);
  } else if constexpr (Op == T::PowerOf) {
    auto q = checked_int_power(x, y);
    if (!q) return fail(std::move(q.error()));
    return Dynamic::from_int(*q);
  } else if constexpr (Op == T::LeftShift) {
    return Dynamic::from_int(int_shift_left(x, y));
  } else if constexpr (Op == T::RightShift) {
    return Dynamic::from_int(int_shift_right(x, y));
  } else if constexpr (Op == T::Ampersand) {
    return Dynamic::from_int(x & y);
  } else if constexpr (Op == T::Pipe) {
    return Dynamic::from_int(x | y);
  } else if constexpr (Op == T::XOr) {
    return Dynamic::from_int(x ^ y);
  } else if constexpr (Op == T::ExclusiveRange) {
    return make_exclusive_range(x, y);
  } else if constexpr (Op == T::InclusiveRange) {
    return make_inclusive_range(x, y);
  } else {
    // Only comparisons are left at this branch: int_choice and int_assign instantiate no other
    // operator that is missing above.
    return Dynamic::from_bool(compare_ordered<Op>(x, y));
  }
}

// A range with one open side: `3..` reaches the largest integer, `..3`
// starts at 0.
template <bool Inclusive, bool OpenEnd>
EvalResult half_range(const CallContext*, Args a) {
  // The operand on the open side is unit and is not read, since it holds no integer to ask for.
  const std::int64_t start = OpenEnd ? rd(a[0]).as_int() : 0;
  const std::int64_t end = OpenEnd ? kMaxInt : rd(a[1]).as_int();
  return Inclusive ? make_inclusive_range(start, end) : make_exclusive_range(start, end);
}

// ---- Floats (either side may be an integer) ----

template <T Op>
EvalResult float_float(const CallContext*, Args a) {
  // Integers are widened first, so 1 + 0.5 is computed as 1.0 + 0.5. Two integers are never sent
  // here; they go to int_int and stay exact.
  const double x = as_number(rd(a[0]));
  const double y = as_number(rd(a[1]));
  if constexpr (is_comparison(Op)) {
    return Dynamic::from_bool(tolerant_float_compare(Op, x, y));
  } else {
    double r = 0;
    float_arithmetic(Op, x, y, r);
    return Dynamic::from_float(r);
  }
}

// ---- Decimals (either side may be an integer) ----

base::Decimal as_decimal_operand(const Dynamic& v) {
  return v.tag() == D::Int ? base::Decimal::from_i64(v.as_int()) : v.as_decimal();
}

std::string decimal_pair_text(const base::Decimal& x, const char* op, const base::Decimal& y) {
  return x.to_string() + op + y.to_string();
}

template <T Op>
EvalResult dec_dec(const CallContext*, Args a) {
  const base::Decimal x = as_decimal_operand(rd(a[0]));
  const base::Decimal y = as_decimal_operand(rd(a[1]));
  if constexpr (is_comparison(Op)) {
    // Decimals compare exactly, unlike floats, which go through tolerant_float_compare.
    return Dynamic::from_bool(compare_ordered<Op>(x, y));
  } else {
    auto r = checked_decimal_op(Op, x, y);
    if (!r) return fail(std::move(r.error()));
    return Dynamic::from_decimal(*r);
  }
}

template <T Op>
EvalResult dec_assign(const CallContext* ctx, Args a) {
  auto r = dec_dec<Op>(ctx, a);
  // Leaving before the write keeps the target as it was when the operation fails.
  if (!r) return r;
  put_in_place(wr(a[0]), std::move(*r));
  return Dynamic();
}

// ---- Booleans ----

template <T Op>
EvalResult bool_bool(const CallContext*, Args a) {
  const bool x = rd(a[0]).as_bool();
  const bool y = rd(a[1]).as_bool();
  // Both operands are already evaluated, so nothing is short-circuited here. In the orderings,
  // false is below true.
  if constexpr (Op == T::Ampersand) return Dynamic::from_bool(x && y);
  if constexpr (Op == T::Pipe) return Dynamic::from_bool(x || y);
  if constexpr (Op == T::XOr) return Dynamic::from_bool(x != y);
  if constexpr (is_comparison(Op)) return Dynamic::from_bool(compare_ordered<Op>(x, y));
}

// ---- Text ----

EvalResult string_plus_string(const CallContext* ctx, Args a) {
  const ImmutableString& s = rd(a[0]).as_string();
  const ImmutableString& t = rd(a[1]).as_string();
  // The sum of the lengths is checked before the texts are joined, so an oversized result is
  // refused without being built.
  auto checked = check_strings(ctx, s.view().size() + t.view().size());
  if (!checked) return fail(std::move(checked.error()));
  // With one side empty the other string is handed on as it is.
  if (t.empty()) return Dynamic::from_string(s);
  if (s.empty()) return Dynamic::from_string(t);
  return Dynamic::from_string(ImmutableString::concat(s.view(), t.view()));
}

// With CharFirst the right side may be a character or a string; without it the left side is a
// string and the right a character. The text is joined before the check, and dropped if the check
// fails.
template <bool CharFirst>
EvalResult text_plus_char(const CallContext* ctx, Args a) {
  std::string out;
  if constexpr (CharFirst) {
    out = char_text(rd(a[0]).as_char());
    const Dynamic& y = rd(a[1]);
    out += y.tag() == D::Char ? char_text(y.as_char()) : y.as_string().str();
  } else {
    out = rd(a[0]).as_string().str() + char_text(rd(a[1]).as_char());
  }
  auto checked = check_strings(ctx, out.size());
  if (!checked) return fail(std::move(checked.error()));
  return Dynamic::from_string(ImmutableString(std::move(out)));
}

EvalResult string_minus(const CallContext*, Args a) {
  const ImmutableString& s = rd(a[0]).as_string();
  const Dynamic& y = rd(a[1]);
  // Takes out every occurrence, not just the first: "a-b-c" - '-' gives "abc".
  if (y.tag() == D::Char) return Dynamic::from_string(ImmutableString(internal::replace_all(s.view(), char_text(y.as_char()), {})));
  const ImmutableString& t = y.as_string();
  // Keeps replace_all from being given an empty text to search for.
  if (s.empty() || t.empty()) return Dynamic::from_string(s);
  return Dynamic::from_string(ImmutableString(internal::replace_all(s.view(), t.view(), {})));
}

template <T Op>
EvalResult text_compare(const CallContext*, Args a) {
  const Dynamic& x = rd(a[0]);
  const Dynamic& y = rd(a[1]);
  // Two strings compare by bytes, as string_view does, and two characters by code point. Only a
  // mixed pair needs the keys.
  if (x.tag() == D::Str && y.tag() == D::Str) return Dynamic::from_bool(compare_ordered<Op>(x.as_string().view(), y.as_string().view()));
  if (x.tag() == D::Char && y.tag() == D::Char) {
    return Dynamic::from_bool(compare_ordered<Op>(static_cast<std::uint32_t>(x.as_char()), static_cast<std::uint32_t>(y.as_char())));
  }
  // For 'a' beside "ab" the keys are {98, 0} and {98, 99}, so the character is the lesser; beside
  // "a" both are {98, 0} and equal. An empty string is below every character.
  const auto kx = x.tag() == D::Char ? char_keys(x.as_char()) : string_keys(x.as_string().str());
  const auto ky = y.tag() == D::Char ? char_keys(y.as_char()) : string_keys(y.as_string().str());
  return Dynamic::from_bool(compare_ordered<Op>(kx, ky));
}

// Unit beside a string: `+` gives the string, comparisons are constant.
EvalResult unit_string_plus(const CallContext*, Args a) {
  return rd(a[0]).tag() == D::Str ? Dynamic(rd(a[0])) : Dynamic(rd(a[1]));
}

// ---- Blobs ----

EvalResult blob_plus_blob(const CallContext* ctx, Args a) {
  const Blob& x = rd(a[0]).as_blob();
  const Blob& y = rd(a[1]).as_blob();
  // With one side empty the other is returned whole, before the size check. Otherwise the copy is
  // made only once the check has passed.
  if (y.empty()) return Dynamic(rd(a[0]));
  if (x.empty()) return Dynamic(rd(a[1]));
  auto checked = check_arrays(ctx, x.size() + y.size());
  if (!checked) return fail(std::move(checked.error()));
  Blob out = x;
  out.insert(out.end(), y.begin(), y.end());
  return Dynamic::from_blob(std::move(out));
}

EvalResult blob_plus_char(const CallContext* ctx, Args a) {
  const Blob& x = rd(a[0]).as_blob();
  // Every byte of the character's text is added, so one character may lengthen the blob by more
  // than one.
  const std::string bytes = char_text(rd(a[1]).as_char());
  auto checked = check_arrays(ctx, x.size() + bytes.size());
  if (!checked) return fail(std::move(checked.error()));
  Blob out = x;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return Dynamic::from_blob(std::move(out));
}

template <bool Equal>
EvalResult blob_equals(const CallContext*, Args a) {
  // Comparing with Equal turns the answer round for `!=`, so one body serves both operators.
  return Dynamic::from_bool((rd(a[0]).as_blob() == rd(a[1]).as_blob()) == Equal);
}

// ---- Ranges ----

template <bool Equal>
EvalResult range_equals(const CallContext*, Args a) {
  // Chosen only for two ranges of one type.
  const IntRangeBounds x = *int_range_bounds(rd(a[0]));
  const IntRangeBounds y = *int_range_bounds(rd(a[1]));
  // For inclusive ranges the exhausted flag counts too: two with the same bounds differ if only
  // one of them is exhausted. Testing x.inclusive alone is enough, as both ranges are of one type.
  const bool same = x.start == y.start && x.end == y.end && (!x.inclusive || x.exhausted == y.exhausted);
  return Dynamic::from_bool(same == Equal);
}

// ---- Choice helpers ----

BuiltinChoice pick(BuiltinOperatorFn f, bool ctx = false) { return BuiltinChoice{f, ctx}; }

// Takes the bare name of a function template and instantiates it once per comparison. The last
// case has no semicolon, so a use of the macro is closed like a statement.
#define KW_CMP_CASES(fn)                                                 \
  case T::EqualsTo: return pick(&fn<T::EqualsTo>);                       \
  case T::NotEqualsTo: return pick(&fn<T::NotEqualsTo>);                 \
  case T::LessThan: return pick(&fn<T::LessThan>);                       \
  case T::GreaterThan: return pick(&fn<T::GreaterThan>);                 \
  case T::LessThanEqualsTo: return pick(&fn<T::LessThanEqualsTo>);       \
  case T::GreaterThanEqualsTo: return pick(&fn<T::GreaterThanEqualsTo>)

#define KW_ARITH_CASES(fn)                               \
  case T::Plus: return pick(&fn<T::Plus>);               \
  case T::Minus: return pick(&fn<T::Minus>);             \
  case T::Multiply: return pick(&fn<T::Multiply>);       \
  case T::Divide: return pick(&fn<T::Divide>);           \
  case T::Modulo: return pick(&fn<T::Modulo>);           \
  case T::PowerOf: return pick(&fn<T::PowerOf>)

// An operator outside the list gives an empty choice, which means no built-in and is not an error.
Choice int_choice(T op) {
  switch (op) {
    KW_ARITH_CASES(int_int);
    KW_CMP_CASES(int_int);
    case T::LeftShift: return pick(&int_int<T::LeftShift>);
    case T::RightShift: return pick(&int_int<T::RightShift>);
    case T::Ampersand: return pick(&int_int<T::Ampersand>);
    case T::Pipe: return pick(&int_int<T::Pipe>);
    case T::XOr: return pick(&int_int<T::XOr>);
    case T::ExclusiveRange: return pick(&int_int<T::ExclusiveRange>);
    case T::InclusiveRange: return pick(&int_int<T::InclusiveRange>);
    default: return std::nullopt;
  }
}

// Also serves a float beside an integer. Bitwise, shift and range operators have no float version
// and give an empty choice.
Choice float_choice(T op) {
  switch (op) {
    KW_ARITH_CASES(float_float);
    KW_CMP_CASES(float_float);
    default: return std::nullopt;
  }
}

Choice decimal_choice(T op) {
  switch (op) {
    KW_ARITH_CASES(dec_dec);
    KW_CMP_CASES(dec_dec);
    default: return std::nullopt;
  }
}

Choice bool_choice(T op) {
  switch (op) {
    KW_CMP_CASES(bool_bool);
    case T::Ampersand: return pick(&bool_bool<T::Ampersand>);
    case T::Pipe: return pick(&bool_bool<T::Pipe>);
    case T::XOr: return pick(&bool_bool<T::XOr>);
    default: return std::nullopt;
  }
}

Choice text_choice(T op, D a, D b) {
  switch (op) {
    KW_CMP_CASES(text_compare);
    case T::Plus:
      // The `true` marks a function that wants the context, which it needs for its size check.
      if (a == D::Str && b == D::Str) return pick(&string_plus_string, true);
      // The order matters: once two strings are ruled out, a character on the left covers both
      // character-first pairs, and what remains is a string followed by a character.
      if (a == D::Char) return pick(&text_plus_char<true>, true);
      return pick(&text_plus_char<false>, true);
    case T::Minus:
      // Removal works on a string; a character on the left has no built-in minus.
      if (a == D::Str) return pick(&string_minus);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Unit beside a string: `!=` holds, the other comparisons fail.
Choice unit_string_choice(T op) {
  if (op == T::Plus) return pick(&unit_string_plus);
  if (op == T::NotEqualsTo) return pick(&const_true_builtin);
  if (is_comparison(op)) return pick(&const_false_builtin);
  return std::nullopt;
}

// The fallback for pairs that the tag switch of binary_op_builtin_for did not settle. It works
// from the type words alone and never compares content, except that two ranges of one type are
// sent to range_equals.
Choice by_type_words(T op, const Dynamic& x, const Dynamic& y) {
  const TypeWord tx = type_word_of(x);
  const TypeWord ty = type_word_of(y);
  const bool rx = tx == kExclusiveRangeType || tx == kInclusiveRangeType;
  const bool ry = ty == kExclusiveRangeType || ty == kInclusiveRangeType;
  if (rx && ry) {
    if (tx == ty) {
      if (op == T::EqualsTo) return pick(&range_equals<true>);
      if (op == T::NotEqualsTo) return pick(&range_equals<false>);
      return std::nullopt;
    }
    // An exclusive and an inclusive range are different types, so 0..3 and 0..=2 are unequal
    // although they cover the same integers.
    if (op == T::EqualsTo) return pick(&const_false_builtin);
    if (op == T::NotEqualsTo) return pick(&const_true_builtin);
    return std::nullopt;
  }
  // Two values of one type are left open, because their content would have to be compared.
  if (tx == ty || !is_comparison(op)) return std::nullopt;
  // Left open as well, so that a float beside a decimal is not answered with a constant.
  if (is_numeric_type_word(tx) && is_numeric_type_word(ty)) return std::nullopt;
  // Values of unrelated types are simply unequal and unordered: 1 == "1" is false, 1 != "1" is
  // true and 1 < "1" is false.
  return pick(op == T::NotEqualsTo ? &const_true_builtin : &const_false_builtin);
}

// ---- Op-assignments ----

template <T Op>
EvalResult int_assign(const CallContext* ctx, Args a) {
  auto r = int_int<Op>(ctx, a);
  // An overflow or a zero divisor returns here, before the target is opened for writing.
  if (!r) return r;
  Dynamic& target = wr(a[0]);
  // Bitwise and shift results replace the whole value, while arithmetic goes through put_in_place
  // and keeps the target's tag and access mode.
  if constexpr (Op == T::LeftShift || Op == T::RightShift || Op == T::Ampersand || Op == T::Pipe || Op == T::XOr) {
    target = std::move(*r);
  } else {
    put_in_place(target, std::move(*r));
  }
  return Dynamic();
}

template <T Op>
EvalResult float_assign(const CallContext* ctx, Args a) {
  auto r = float_float<Op>(ctx, a);
  // float_float has no failing path, so its result is taken without a test. A failure added there
  // would need a check here.
  put_in_place(wr(a[0]), std::move(*r));
  return Dynamic();
}

template <T Op>
EvalResult bool_assign(const CallContext* ctx, Args a) {
  auto r = bool_bool<Op>(ctx, a);
  // As with floats, bool_bool always yields a value.
  put_in_place(wr(a[0]), std::move(*r));
  return Dynamic();
}

EvalResult string_append(const CallContext* ctx, Args a) {
  Dynamic& target = wr(a[0]);
  const Dynamic& y = rd(a[1]);
  // Grows the target's own text where no other value holds it: no new
  // value, no copy, so appends in a loop cost what they add.
  if (y.tag() == D::Char) {
    const std::string c = char_text(y.as_char());
    // Measured before the append, so a refusal leaves the target's text unchanged.
    auto checked = check_strings(ctx, target.as_string().view().size() + c.size());
    if (!checked) return fail(std::move(checked.error()));
    target.as_string_mut().append(c);
    return Dynamic();
  }
  const ImmutableString& t = y.as_string();
  if (t.empty()) return Dynamic();
  // An empty target takes the operand's string as its own, with nothing to join and no size check.
  if (target.as_string().empty()) {
    target.as_string_mut() = t;
    return Dynamic();
  }
  auto checked = check_strings(ctx, target.as_string().view().size() + t.view().size());
  if (!checked) return fail(std::move(checked.error()));
  target.as_string_mut().append(t);
  return Dynamic();
}

EvalResult string_remove(const CallContext*, Args a) {
  Dynamic& target = wr(a[0]);
  const Dynamic& y = rd(a[1]);
  // When either text is empty the target's text is taken unchanged, so replace_all gets no empty
  // search text.
  const std::string removed = y.tag() == D::Char ? internal::replace_all(target.as_string().view(), char_text(y.as_char()), {})
                              : (y.as_string().empty() || target.as_string().empty())
                                  ? target.as_string().str()
                                  : internal::replace_all(target.as_string().view(), y.as_string().view(), {});
  // Each match shortens the text, so an equal length means nothing was found and the target is not
  // written at all.
  if (removed.size() == target.as_string().view().size()) return Dynamic();
  put_in_place(target, Dynamic::from_string(ImmutableString(removed)));
  return Dynamic();
}

EvalResult char_append(const CallContext* ctx, Args a) {
  Dynamic& target = wr(a[0]);
  const Dynamic& y = rd(a[1]);
  std::string out = char_text(target.as_char());
  if (y.tag() == D::Char) {
    // Two characters are joined without a size check, which is why op_assign_builtin_for asks for
    // no context for this pair.
    out += char_text(y.as_char());
  } else {
    // Appending an empty string leaves the target a character; it does not become a string of one
    // character.
    if (y.as_string().empty()) return Dynamic();
    auto checked = check_strings(ctx, out.size() + y.as_string().view().size());
    if (!checked) return fail(std::move(checked.error()));
    out += y.as_string().str();
  }
  // The value changes its type from character to string, so it is replaced whole and not through
  // put_in_place.
  target = Dynamic::from_string(ImmutableString(std::move(out)));
  return Dynamic();
}

EvalResult array_append(const CallContext* ctx, Args a) {
  Dynamic& target = wr(a[0]);
  Dynamic value = std::move(wr(a[1]));
  *a[1] = Dynamic();
  Array& items = target.as_array_mut();
  // Kept for the check at the end, which needs to know how many items were there before.
  const std::size_t old_length = items.size();
  // An array on the right is joined item by item: [1] += [2, 3] gives [1, 2, 3]. Any other value
  // becomes one new item.
  if (value.tag() == D::Array) {
    Array& more = value.as_array_mut();
    if (more.empty()) return Dynamic();
    // An empty target takes over the whole storage in one move, where the loop below would move
    // each item.
    if (items.empty()) {
      items = std::move(more);
    } else {
      for (Dynamic& v : more) items.push_back(std::move(v));
    }
  } else {
    items.push_back(std::move(value));
  }
  // In proportion to what was added: appends in a loop stay linear.
  if (ctx != nullptr) {
    auto checked = check_array_growth(ctx->engine, items, old_length);
    if (!checked) return fail(std::move(checked.error()));
  }
  return Dynamic();
}

EvalResult blob_append(const CallContext* ctx, Args a) {
  Dynamic& target = wr(a[0]);
  const Dynamic& y = rd(a[1]);
  Blob bytes;
  switch (y.tag()) {
    case D::Blob: bytes = y.as_blob(); break;
    // Keeps the low eight bits: 300 is 0x12c and adds the byte 0x2c, and -1 adds 0xff.
    case D::Int: bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(y.as_int()) & 0xff)); break;
    case D::Char: {
      const std::string c = char_text(y.as_char());
      bytes.assign(c.begin(), c.end());
      break;
    }
    // Only strings come here, as op_assign_builtin_for picks this function for blobs, integers,
    // characters and strings.
    default: {
      const std::string& t = y.as_string().str();
      if (t.empty()) return Dynamic();
      bytes.assign(t.begin(), t.end());
      break;
    }
  }
  // Works on a copy that is written back at the end, so a refused size leaves the target as it
  // was.
  Blob current = target.as_blob();
  auto checked = check_arrays(ctx, current.size() + bytes.size());
  if (!checked) return fail(std::move(checked.error()));
  current.insert(current.end(), bytes.begin(), bytes.end());
  put_in_place(target, Dynamic::from_blob(std::move(current)));
  return Dynamic();
}

}  // namespace

EvalResult const_true_builtin(const CallContext*, std::span<Dynamic*>) { return Dynamic::from_bool(true); }
EvalResult const_false_builtin(const CallContext*, std::span<Dynamic*>) { return Dynamic::from_bool(false); }

std::optional<BuiltinChoice> binary_op_builtin_for(TokenKind op, const Dynamic& x, const Dynamic& y) {
  // The tags are taken as passed: a shared cell is not opened here, although the chosen functions
  // read through cells.
  const D a = x.tag();
  const D b = y.tag();
  switch (a) {
    case D::Unit:
      if (b == D::Unit) {
        if (!is_comparison(op)) return std::nullopt;
        return pick(op == T::EqualsTo ? &const_true_builtin : &const_false_builtin);
      }
      if (b == D::Str) return unit_string_choice(op);
      // Unit beside an integer is a range with an open side. The template arguments are Inclusive,
      // then OpenEnd, so `..=3` picks <true, false>.
      if (b == D::Int) {
        if (op == T::ExclusiveRange) return pick(&half_range<false, false>);
        if (op == T::InclusiveRange) return pick(&half_range<true, false>);
      }
      // In this switch a `break` hands the pair to by_type_words, while returning an empty choice
      // ends the search. Take care which one a new case uses.
      break;
    case D::Bool:
      if (b == D::Bool) return bool_choice(op);
      break;
    case D::Str:
      if (b == D::Unit) return unit_string_choice(op);
      if (b == D::Str || b == D::Char) return text_choice(op, a, b);
      break;
    case D::Char:
      if (b == D::Str || b == D::Char) return text_choice(op, a, b);
      break;
    case D::Int:
      if (b == D::Int) return int_choice(op);
      if (b == D::Float) return float_choice(op);
      if (b == D::Decimal) return decimal_choice(op);
      if (b == D::Unit) {
        if (op == T::ExclusiveRange) return pick(&half_range<false, true>);
        if (op == T::InclusiveRange) return pick(&half_range<true, true>);
      }
      break;
    case D::Float:
      if (b == D::Int || b == D::Float) return float_choice(op);
      break;
    case D::Decimal:
      if (b == D::Int || b == D::Decimal) return decimal_choice(op);
      break;
    case D::Blob:
      if (b == D::Blob) {
        if (op == T::Plus) return pick(&blob_plus_blob, true);
        if (op == T::EqualsTo) return pick(&blob_equals<true>);
        if (op == T::NotEqualsTo) return pick(&blob_equals<false>);
        return std::nullopt;
      }
      if (b == D::Char) {
        if (op == T::Plus) return pick(&blob_plus_char, true);
        return std::nullopt;
      }
      break;
    default: break;
  }
  return by_type_words(op, x, y);
}

std::optional<BuiltinChoice> op_assign_builtin_for(TokenKind op, DynamicTag target, DynamicTag value) {
  // The target's type decides first, then the value's. An empty choice means that no in-place
  // built-in fits the pair.
  switch (target) {
    case D::Bool:
      if (value != D::Bool) return std::nullopt;
      if (op == T::AndAssign) return pick(&bool_assign<T::Ampersand>);
      if (op == T::OrAssign) return pick(&bool_assign<T::Pipe>);
      if (op == T::XOrAssign) return pick(&bool_assign<T::XOr>);
      return std::nullopt;
    case D::Str:
      if (value != D::Str && value != D::Char) return std::nullopt;
      if (op == T::PlusAssign) return pick(&string_append, true);
      if (op == T::MinusAssign) return pick(&string_remove);
      return std::nullopt;
    case D::Char:
      if (op != T::PlusAssign) return std::nullopt;
      if (value == D::Char) return pick(&char_append);
      if (value == D::Str) return pick(&char_append, true);
      return std::nullopt;
    case D::Int:
      // Only integers are accepted: adding a float would give a float, which an integer target
      // cannot take while staying an integer.
      if (value != D::Int) return std::nullopt;
      switch (op) {
        case T::PlusAssign: return pick(&int_assign<T::Plus>);
        case T::MinusAssign: return pick(&int_assign<T::Minus>);
        case T::MultiplyAssign: return pick(&int_assign<T::Multiply>);
        case T::DivideAssign: return pick(&int_assign<T::Divide>);
        case T::ModuloAssign: return pick(&int_assign<T::Modulo>);
        case T::PowerOfAssign: return pick(&int_assign<T::PowerOf>);
        case T::LeftShiftAssign: return pick(&int_assign<T::LeftShift>);
        case T::RightShiftAssign: return pick(&int_assign<T::RightShift>);
        case T::AndAssign: return pick(&int_assign<T::Ampersand>);
        case T::OrAssign: return pick(&int_assign<T::Pipe>);
        case T::XOrAssign: return pick(&int_assign<T::XOr>);
        default: return std::nullopt;
      }
    case D::Float:
      // An integer operand is widened, so the target stays a float. Decimals are not mixed with
      // floats.
      if (value != D::Float && value != D::Int) return std::nullopt;
      switch (op) {
        case T::PlusAssign: return pick(&float_assign<T::Plus>);
        case T::MinusAssign: return pick(&float_assign<T::Minus>);
        case T::MultiplyAssign: return pick(&float_assign<T::Multiply>);
        case T::DivideAssign: return pick(&float_assign<T::Divide>);
        case T::ModuloAssign: return pick(&float_assign<T::Modulo>);
        case T::PowerOfAssign: return pick(&float_assign<T::PowerOf>);
        default: return std::nullopt;
      }
    case D::Decimal:
      if (value != D::Decimal && value != D::Int) return std::nullopt;
      switch (op) {
        case T::PlusAssign: return pick(&dec_assign<T::Plus>);
        case T::MinusAssign: return pick(&dec_assign<T::Minus>);
        case T::MultiplyAssign: return pick(&dec_assign<T::Multiply>);
        case T::DivideAssign: return pick(&dec_assign<T::Divide>);
        case T::ModuloAssign: return pick(&dec_assign<T::Modulo>);
        case T::PowerOfAssign: return pick(&dec_assign<T::PowerOf>);
        default: return std::nullopt;
      }
    case D::Array:
      // Anything may be appended to an array, so the value's tag is not tested.
      if (op == T::PlusAssign) return pick(&array_append, true);
      return std::nullopt;
    case D::Blob:
      if (op != T::PlusAssign) return std::nullopt;
      if (value == D::Blob || value == D::Int || value == D::Char || value == D::Str) return pick(&blob_append, true);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The base functions answer an empty optional when they have no result to give; each such answer
// becomes an error that shows both operands.
EngineResult<base::Decimal> checked_decimal_op(TokenKind op, const base::Decimal& x,
                                                          const base::Decimal& y) {
  switch (op) {
    case T::Plus:
      if (auto v = base::decimal_add(x, y)) return *v;
      return std::unexpected(arithmetic_error("Addition overflow: " + decimal_pair_text(x, " + ", y)));
    case T::Minus:
      if (auto v = base::decimal_subtract(x, y)) return *v;
      return std::unexpected(arithmetic_error("Subtraction overflow: " + decimal_pair_text(x, " - ", y)));
    case T::Multiply:
      if (auto v = base::decimal_multiply(x, y)) return *v;
      return std::unexpected(arithmetic_error("Multiplication overflow: " + decimal_pair_text(x, " * ", y)));
    case T::Divide:
      // Tested before dividing, so that a zero divisor gets a message of its own. Modulo has one
      // message for both causes.
      if (y.is_zero()) return std::unexpected(arithmetic_error("Division by zero: " + decimal_pair_text(x, " / ", y)));
      if (auto v = base::decimal_divide(x, y)) return *v;
      return std::unexpected(arithmetic_error("Division overflow: " + decimal_pair_text(x, " / ", y)));
    case T::Modulo:
      if (auto v = base::decimal_remainder(x, y)) return *v;
      return std::unexpected(arithmetic_error("Modulo division by zero or overflow: " + decimal_pair_text(x, " % ", y)));
    // Every other operator lands here and is computed as a power, so callers must pass one of the
    // five above or PowerOf.
    default: return checked_decimal_power(x, y);
  }
}

EngineResult<base::Decimal> checked_decimal_power(const base::Decimal& x, const base::Decimal& y) {
  const auto overflow = [&] { return arithmetic_error("Exponential overflow: " + decimal_pair_text(x, " ** ", y)); };
  // The truncated exponent serves only for the limit, and decimal_power gets y itself: 2.5 is
  // tested as 2 but raised as 2.5. The limit is applied before any power is computed.
  const std::optional<std::uint64_t> exponent = base::decimal_truncate_u64(y);
  if (!exponent || *exponent > 1000000) return std::unexpected(overflow());
  if (auto v = base::decimal_power(x, y)) return *v;
  return std::unexpected(overflow());
}

EvalError arithmetic_error(std::string message) {
  return eval_error_with(EvalErrorKind::ErrorArithmetic, std::move(message));
}

EngineResult<std::int64_t> checked_int_divide(std::int64_t x, std::int64_t y) {
  if (y == 0) return std::unexpected(arithmetic_error("Division by zero: " + pair_text(x, " / ", y)));
  // The quotient would be 9223372036854775808, one above the largest integer, and C++ leaves this
  // division undefined.
  if (x == kMinInt && y == -1) return std::unexpected(arithmetic_error("Division overflow: " + pair_text(x, " / ", y)));
  // Rounds toward zero: -7 / 2 is -3.
  return x / y;
}

EngineResult<std::int64_t> checked_int_modulo(std::int64_t x, std::int64_t y) {
  // The smallest integer % -1 would be 0 in plain arithmetic, but C++ leaves it undefined because
  // the matching quotient does not fit.
  if (y == 0 || (x == kMinInt && y == -1)) {
    return std::unexpected(arithmetic_error("Modulo division by zero or overflow: " + pair_text(x, " % ", y)));
  }
  // The result takes the sign of x: -7 % 2 is -1.
  return x % y;
}

EngineResult<std::int64_t> checked_int_power(std::int64_t x, std::int64_t y) {
  if (y > kMax32) return std::unexpected(arithmetic_error("Exponential overflow: " + pair_text(x, " ** ", y)));
  if (y < 0) return std::unexpected(arithmetic_error("Integer raised to a negative power: " + pair_text(x, " ** ", y)));
  std::int64_t acc = 1;
  std::int64_t base = x;
  std::uint64_t bits = static_cast<std::uint64_t>(y);
  // Squares the base once per bit of the exponent and multiplies it in where the bit is set. For 3
  // ** 5, with bits 101, acc becomes 3, the base goes to 9 and 81, and acc becomes 3 * 81 = 243.
  // An exponent of 0 skips the loop and gives 1, also for 0 ** 0.
  while (bits != 0) {
    if ((bits & 1) != 0 && __builtin_mul_overflow(acc, base, &acc)) {
      return std::unexpected(arithmetic_error("Exponential overflow: " + pair_text(x, " ** ", y)));
    }
    bits >>= 1;
    // Stops before a square that nobody needs and that could overflow: 2 ** 62 ends with a base of
    // 2^32, whose square would not fit although the result does.
    if (bits == 0) break;
    if (__builtin_mul_overflow(base, base, &base)) {
      return std::unexpected(arithmetic_error("Exponential overflow: " + pair_text(x, " ** ", y)));
    }
  }
  return acc;
}

namespace {
std::int64_t shl(std::int64_t x, std::uint64_t n) {
  // C++ leaves a shift by 64 or more undefined; here every bit counts as shifted out.
  if (n >= 64) return 0;
  // Shifted as unsigned, so that bits may move into the sign: shl(1, 63) is the smallest integer.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << n);
}
// From 63 on only copies of the sign bit remain, so the clamp loses nothing: -8 by 100 gives -1,
// and 8 by 100 gives 0.
std::int64_t sar(std::int64_t x, std::uint64_t n) { return x >> (n > 63 ? 63 : n); }
// The smallest integer has no positive counterpart, so the largest is used for it; both lie far
// above the limit the callers test.
std::uint64_t negated_count(std::int64_t y) {
  return y == kMinInt ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      : static_cast<std::uint64_t>(-y);
}
}  // namespace

std::int64_t int_shift_left(std::int64_t x, std::int64_t y) {
  if (y > kMax32) return 0;
  // A negative count shifts the other way: int_shift_left(-8, -1) becomes sar(-8, 1), which is -4.
  if (y >= 0) return shl(x, static_cast<std::uint64_t>(y));
  const std::uint64_t n = negated_count(y);
  // The same answer sar gives for a count past 63: all sign bits.
  if (n > static_cast<std::uint64_t>(kMax32)) return x < 0 ? -1 : 0;
  return sar(x, n);
}

std::int64_t int_shift_right(std::int64_t x, std::int64_t y) {
  if (y > kMax32) return x < 0 ? -1 : 0;
  if (y >= 0) return sar(x, static_cast<std::uint64_t>(y));
  // Mirrors int_shift_left: int_shift_right(3, -2) becomes shl(3, 2), which is 12.
  const std::uint64_t n = negated_count(y);
  if (n > static_cast<std::uint64_t>(kMax32)) return 0;
  return shl(x, n);
}

bool tolerant_float_compare(TokenKind op, double x, double y) {
  constexpr double kEps = 2.220446049250313e-16;
  double s = 1.0;
  // The difference is measured against the larger magnitude, or as it stands when the product is
  // zero, which includes products of tiny values that underflow. For 0.1 + 0.2 beside 0.3 the
  // difference is about 5.6e-17; divided by 0.3 that is about 1.9e-16, within kEps, so the two
  // count as equal.
  if (x * y != 0.0 || std::isnan(x * y)) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    s = std::isnan(ax) ? ay : std::isnan(ay) ? ax : std::max(ax, ay);
    if (s == 0.0) return op == T::EqualsTo || op == T::LessThanEqualsTo || op == T::GreaterThanEqualsTo;
  }
  switch (op) {
    case T::EqualsTo: return std::fabs(x - y) / s <= kEps;
    case T::NotEqualsTo: return std::fabs(x - y) / s > kEps;
    // A strict ordering needs a gap above kEps, so finite values that count as equal are neither
    // less nor greater. The inclusive orderings accept a shortfall smaller than kEps.
    case T::GreaterThan: return (x - y) / s > kEps;
    case T::GreaterThanEqualsTo: return (x - y) / s > -kEps;
    case T::LessThan: return (y - x) / s > kEps;
    default: return (y - x) / s > -kEps;
  }
}

void fill_error_position(EvalAltResult& e, Position pos) {
  // A position already set is kept, so an error passed outwards still points at the place recorded
  // first.
  if (error_position(e).is_none()) set_error_position(e, pos);
}

std::optional<EvalResult> apply_unary_builtin(TokenKind op, const Dynamic& x) {
  // An empty optional says that no built-in fits the operand, while a failed EvalResult says that
  // one did and went wrong. The operand's own tag is tested, so a shared cell finds no match here.
  const bool minus = op == T::Minus || op == T::UnaryMinus;
  const bool plus = op == T::Plus || op == T::UnaryPlus;
  // Every result is a new value: unary plus does not carry its operand's
  // tag over any more than minus does.
  if (x.tag() == DynamicTag::Int) {
    if (plus) return EvalResult(Dynamic::from_int(x.as_int()));
    if (minus) {
      // Negating the smallest integer would give a value one above the largest, so it is reported
      // and not computed.
      if (x.as_int() == kMinInt) return EvalResult(fail(arithmetic_error("Negation overflow: -" + std::to_string(x.as_int()))));
      return EvalResult(Dynamic::from_int(-x.as_int()));
    }
  } else if (x.tag() == DynamicTag::Float) {
    if (plus) return EvalResult(Dynamic::from_float(x.as_float()));
    if (minus) return EvalResult(Dynamic::from_float(-x.as_float()));
  } else if (x.tag() == DynamicTag::Decimal) {
    if (plus) return EvalResult(Dynamic::from_decimal(x.as_decimal()));
    if (minus) return EvalResult(Dynamic::from_decimal(base::decimal_negate(x.as_decimal())));
  } else if (x.tag() == DynamicTag::Bool && op == T::Bang) {
    return EvalResult(Dynamic::from_bool(!x.as_bool()));
  }
  return std::nullopt;
}

}  // namespace knotwarden::engine
