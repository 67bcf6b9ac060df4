// The `array_basic` package: reading, editing, slicing, searching,
// comparing, transforming and sorting arrays, and the `for` iteration of
// arrays. The receiver is the caller's array itself, held under the shared
// cell's writer mark for the whole call (callbacks included), so a callback
// that reaches the same array through a shared variable meets "already
// borrowed" (ErrorDataRace) instead of an array that moves under it.
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/array_push.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/array_sort.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/tokenizer/token.hpp"
#include "knotwarden/engine/types/identifier.hpp"
#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine {

namespace array_pkg {
namespace {

using Args = std::span<Dynamic*>;
using Ctx = const CallContext&;
// Serves two purposes here: as a length it means "to the end of the array", since resolve_portion
// cuts it down to what is left, and in range_portion it is the ceiling that keeps an inclusive
// length from overflowing.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// The magnitude of a negative position as an unsigned number (the
// magnitude of the smallest INT included).
std::uint64_t magnitude(std::int64_t x) { return 0 - static_cast<std::uint64_t>(x); }

// Runs `body` on the receiver's array under its writer mark.
template <class Body>
EvalResult with_array(Dynamic* receiver, Body body) {
  // A plain slot needs no mark (the common case, taken without building
  // an access).
  if (receiver->tag() != DynamicTag::Shared) return body(receiver->as_array_mut());
  // The access is a named local so that it outlives the call to body. Were it a temporary, the
  // writer mark would be gone before the body touched the array.
  auto access = write_access_value(*receiver);
  // A receiver that cannot be marked ends the call here with the access error. The body has not
  // run, so the array is as it was.
  if (!access) return fail(std::move(access.error()));
  return body(access->value().as_array_mut());
}

// Takes the array by value, so callers move a finished result in and its elements are not copied
// on the way out.
EvalResult array_value(Array a) { return Dynamic::from_array(std::move(a)); }

// Turns an argument into an array this call owns. The slot is moved from, so each argument may be
// taken once and must not be read afterwards. Callers do this before they enter with_array on the
// receiver, so the argument is read while no mark of this call is held.
Array take_array(Dynamic* p) {
  Dynamic v = flatten_dynamic(std::move(*p));
  return std::move(v.as_array_mut());
}

// Reads an INT argument. The functions below do so before with_array and capture the number, so
// the body works on a plain value while the array is marked.
std::int64_t int_arg(const Dynamic* p) { return arg_as<std::int64_t>(p); }

// The reference points into the argument itself. Callers that need the pointer past the next step
// copy it into an FnPtr of their own, which they then move into the object that makes the calls.
const FnPtr& fn_arg(const Dynamic* p) { return arg_content(p).as_fn_ptr(); }

// A function pointer to the function a string names. The text must read as
// an identifier that is neither a reserved word nor a keyword; whether a
// function of that name exists shows only when it is called.
EngineResult<FnPtr> fn_ptr_from_name(const ImmutableString& name) {
  const std::string_view t = name.view();
  // Both tables are asked because a word can be refused for either reason: it is flagged as
  // reserved, or it is a symbol or keyword the tokenizer knows.
  const bool reserved = reserved_word_flags(t).reserved || lookup_symbol(t).has_value();
  if (!reserved && is_identifier_text(t)) return FnPtr::by_name(name);
  // The two refusals differ in kind: a reserved word gives a boxed parse error without a position,
  // while any other text that is not an identifier, such as "hello world", gives
  // ErrorFunctionNotFound with that text. index_of_name treats both alike and falls back to a
  // value search; the other callers return them to the script.
  if (reserved) {
    ParseError refusal = parse_error_with(ParseError::Kind::Reserved, std::string(t));
    return std::unexpected(box_parse_error(ParseFailure(std::move(refusal), Position::none())));
  }
  return std::unexpected(eval_error_with(EvalErrorKind::ErrorFunctionNotFound, std::string(t)));
}

// How a function takes its callback: a function pointer, or (the older,
// deprecated form) the name of a script function as a string.
enum class Callback : std::uint8_t { Pointer, Name };

// Picks the reading of the argument at compile time, so the two forms of a function share one body
// and differ in this step alone. The Pointer form cannot fail here; the Name form can be refused
// by fn_ptr_from_name.
template <Callback C>
EngineResult<FnPtr> callback_arg(const Dynamic* p) {
  if constexpr (C == Callback::Pointer) {
    return fn_arg(p);
  } else {
    return fn_ptr_from_name(arg_content(p).as_string());
  }
}

// The same, refused before any call when no call of the function could
// reach it (check_callback_arity).
template <Callback C>
EngineResult<FnPtr> callback_arg(Ctx ctx, const Dynamic* p, const CallbackArity& arity) {
  // The name is resolved first, since there is no pointer to check until that has worked. As
  // callers run this before with_array, an arity mismatch is reported even for an empty array, on
  // which the callback would not be called at all.
  EngineResult<FnPtr> f = callback_arg<C>(p);
  if (!f) return f;
  if (auto ok = check_callback_arity(*f, arity, ctx.fn_name); !ok) return std::unexpected(std::move(ok.error()));
  return f;
}

// ---- Element access and editing ----

// Clamping: a negative index counts from the end, one below -n is 0.
std::size_t clamp_index(std::int64_t i, std::size_t n) {
  // An index that is not negative comes back unchanged, even past the end, so a caller must
  // compare the result with n before using it. With n = 3, index 7 gives 7.
  if (i >= 0) return static_cast<std::size_t>(i);
  // With n = 3, index -1 gives 3 - 1 = 2 and index -4 gives 0, because its magnitude 4 exceeds 3.
  // The comparison comes before the subtraction, which would otherwise wrap as both sides are
  // unsigned.
  return magnitude(i) <= n ? n - magnitude(i) : 0;
}

// Even a plain read goes through with_array, so it needs the writer mark on a shared array just as
// an edit does. The size is cast because a script INT is signed.
EvalResult len(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult { return Dynamic::from_int(static_cast<std::int64_t>(x.size())); });
}

EvalResult is_empty(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult { return Dynamic::from_bool(x.empty()); });
}

// Returns a copy and leaves the array unchanged. An empty array is answered first, since there
// clamp_index turns every negative index into 0, a position that does not exist.
EvalResult get(Args a) {
  const std::int64_t i = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    if (x.empty()) return Dynamic();
    const std::size_t p = clamp_index(i, x.size());
    // This is the check clamp_index leaves to its callers. The conditional yields a value, so the
    // element is copied out and does not refer into the array once the mark is released.
    return p < x.size() ? x[p] : Dynamic();
  });
}

// Writes in place and does not grow the array: a position at or past the end, or an empty array,
// leaves the array as it is and still answers () without an error.
EvalResult set(Args a) {
  const std::int64_t i = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    if (x.empty()) return Dynamic();
    const std::size_t p = clamp_index(i, x.size());
    // The value is moved out of its argument slot only when there is an element to overwrite.
    if (p < x.size()) x[p] = std::move(*a[2]);
    return Dynamic();
  });
}

EvalResult append(Args a) {
  // Taken before the receiver is marked, so the second array is already held by this call when the
  // first one starts to change.
  Array more = take_array(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    if (x.empty()) {
      // An empty receiver takes over the other array whole, which spares the move of each element.
      x = std::move(more);
    } else {
      // The move iterators make insert move the elements instead of copying them. What remains in
      // `more` is dropped with it when the function returns.
      x.insert(x.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return Dynamic();
  });
}

// Builds the result from two arrays it owns, so it does not use with_array and sets no mark:
// neither operand is edited in place. This is why its row is the one registered with method =
// false.
EvalResult concat(Args a) {
  Array x = take_array(a[0]);
  Array y = take_array(a[1]);
  // With nothing on the left, the right array is the result as it stands. Otherwise the left one
  // is extended and reused, so the sum needs no third array.
  if (x.empty()) return array_value(std::move(y));
  x.insert(x.end(), std::make_move_iterator(y.begin()), std::make_move_iterator(y.end()));
  return array_value(std::move(x));
}

EvalResult insert(Args a) {
  const std::int64_t i = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::size_t n = x.size();
    // An index at or past the end is turned into n here because clamp_index would hand it back
    // unchanged, and an iterator beyond end() must not be formed. With n = 3, index 9 gives 3,
    // which appends; index 0 gives 0, which puts the item first.
    const std::size_t p = n == 0 || (i >= 0 && static_cast<std::uint64_t>(i) >= n) ? n : clamp_index(i, n);
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(p), std::move(*a[2]));
    return Dynamic();
  });
}

// The padded size is checked against the limits before anything grows;
// the sums saturate, so no count can wrap past a limit.
EvalResult pad(Ctx ctx, Args a) {
  const std::int64_t len = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // The sign is tested before the cast, since a negative length cast to unsigned would look huge
    // and start the padding. A length at or below the present size is no error: pad does not
    // shorten an array.
    if (len < 0 || static_cast<std::uint64_t>(len) <= x.size()) return Dynamic();
    // The number of elements to add, at least 1 from here on. Padding 3 elements to a length of 5
    // gives d = 2.
    const std::uint64_t d = static_cast<std::uint64_t>(len) - x.size();
    // A maximum of 0 skips the whole forecast, and with it the walk over all present elements that
    // measuring needs.
    if (ctx.engine.max_array_size != 0) {
      DataSizes have;
      for (const Dynamic& item : x) {
        // Each element counts as one slot of this array, and measure_data_size then adds what the
        // element itself holds, so nested arrays, maps and strings enter the totals too.
        have.arrays += 1;
        measure_data_size(item, have);
      }
      DataSizes item;
      // The filler is measured once and multiplied by d below, since all the added elements hold
      // the same content.
      measure_data_size(*a[2], item);
      const auto sat_add = [](std::uint64_t p, std::uint64_t q) {
        std::uint64_t r = 0;
        return __builtin_add_overflow(p, q, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
      };
      const auto sat_mul = [](std::uint64_t p, std::uint64_t q) {
        std::uint64_t r = 0;
        return __builtin_mul_overflow(p, q, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
      };
      // The new total of array slots is the present one, plus d for the added slots, plus d times
      // the slots inside the filler. Padding [1, 2, 3] to 5 with an array that measures 4 slots
      // adds 2 + 2 * 4 = 10. Maps and strings have no share for the slots themselves, so they lack
      // the middle term.
      const DataSizes predicted{sat_add(sat_add(have.arrays, d), sat_mul(d, item.arrays)),
                                sat_add(have.maps, sat_mul(d, item.maps)),
                                sat_add(have.strings, sat_mul(d, item.strings))};
      if (auto ok = check_data_size(ctx.engine, predicted); !ok) return fail(std::move(ok.error()));
    }
    // The size check must come before this, because this is where memory for the full length is
    // claimed. After it the pushes do not reallocate.
    x.reserve(x.size() + d);
    // Starts at 1 so that it makes d - 1 copies; the last slot takes the argument itself by move.
    // For d = 2 that is one copy and one move. The move has to come last, since it empties the
    // value the copies are made from.
    for (std::uint64_t k = 1; k < d; ++k) x.push_back(*a[2]);
    x.push_back(std::move(*a[2]));
    return Dynamic();
  });
}

EvalResult pop(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult {
    if (x.empty()) return Dynamic();
    // The value is moved out before pop_back, which destroys the slot.
    Dynamic v = std::move(x.back());
    x.pop_back();
    return v;
  });
}

// Mirror image of pop at the front. Erasing the first element moves all the others down one place,
// so its cost grows with the length of the array.
EvalResult shift(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult {
    if (x.empty()) return Dynamic();
    Dynamic v = std::move(x.front());
    x.erase(x.begin());
    return v;
  });
}

EvalResult remove(Args a) {
  const std::int64_t i = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::size_t n = x.size();
    // A position below -n is refused here, before clamp_index could turn it into 0 and remove the
    // wrong element. With n = 3, index -3 removes the first element and -4 answers (), where get
    // would return the first element for -4.
    if (n == 0 || (i < 0 && magnitude(i) > n)) return Dynamic();
    const std::size_t p = clamp_index(i, n);
    // Covers an index at or past the end, which clamp_index passes through.
    if (p >= n) return Dynamic();
    Dynamic v = std::move(x[p]);
    // Closes the gap left by the moved-out element, so every later element's position drops by
    // one.
    x.erase(x.begin() + static_cast<std::ptrdiff_t>(p));
    return v;
  });
}

EvalResult clear(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult {
    x.clear();
    return Dynamic();
  });
}

EvalResult truncate(Args a) {
  const std::int64_t len = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // Handles negative lengths first, so the cast on the next branch sees a positive number. That
    // branch runs only for a length below the size, so resize can shrink the array but not add
    // empty elements.
    if (len <= 0) x.clear();
    else if (static_cast<std::uint64_t>(len) < x.size()) x.resize(static_cast<std::size_t>(len));
    return Dynamic();
  });
}

EvalResult chop(Args a) {
  const std::int64_t len = int_arg(a[1]);
  // Keeps the last len elements by erasing from the front up to end - len. For [1, 2, 3, 4, 5] and
  // a length of 3 the erased range is the first two, leaving [3, 4, 5]. The size test keeps end -
  // len inside the array.
  return with_array(a[0], [&](Array& x) -> EvalResult {
    if (len <= 0) x.clear();
    else if (static_cast<std::uint64_t>(len) < x.size()) x.erase(x.begin(), x.end() - len);
    return Dynamic();
  });
}

EvalResult reverse(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult {
    std::reverse(x.begin(), x.end());
    return Dynamic();
  });
}

// ---- Slices ----

struct Portion {
  // Position of the first selected element, below the array's length whenever resolve_portion
  // returns a Portion.
  std::size_t first = 0;
  // Number of selected elements. From resolve_portion it is at least 1, and first + count does not
  // pass the end, so callers may form both iterators without further checks.
  std::size_t count = 0;
};

std::optional<Portion> resolve_portion(std::size_t n, std::int64_t s, std::int64_t l) {
  // No portion means that nothing is selected, either because the array is empty or because the
  // length is not positive. The callers extract, drain and retain answer this case with an empty
  // array and leave theirs untouched.
  if (n == 0 || l <= 0) return std::nullopt;
  std::size_t first = 0;
  if (s < 0) {
    // A start before the beginning becomes 0 and the length is not shortened for the part that was
    // cut off: with n = 5, start -9 and length 2 select the first two elements.
    first = magnitude(s) <= n ? n - magnitude(s) : 0;
  } else {
    if (static_cast<std::uint64_t>(s) >= n) return std::nullopt;
    first = static_cast<std::size_t>(s);
  }
  // Taking the smaller of the length and what is left avoids adding start and length, a sum that
  // could overflow. With n = 5, start 1 and length kMaxInt, the count is min(kMaxInt, 4) = 4.
  return Portion{first, std::min<std::size_t>(static_cast<std::uint64_t>(l), n - first)};
}

// A range argument as a start and a length; its bounds never count from
// the end.
std::pair<std::int64_t, std::int64_t> range_portion(const Dynamic* p) {
  // The bounds are read without a test for absence, so the argument must hold an integer range.
  // The table keeps to this by using the Range form in rows whose second parameter is an exclusive
  // or inclusive range.
  const IntRangeBounds r = *int_range_bounds(arg_content(p));
  // A negative start is raised to 0, so -2..3 becomes start 0 and length 3. Passed on as it is,
  // resolve_portion would take it as counted from the end.
  const std::int64_t s = std::max<std::int64_t>(r.start, 0);
  // The end is held at or above the start, so an exclusive range that runs backwards, such as
  // 3..1, gives length 0 and not a negative number.
  const std::int64_t e = std::max(r.end, s);
  if (!r.inclusive) return {s, e - s};
  // An inclusive range has one element more than the difference of its bounds: 1..=3 gives 3 - 1 +
  // 1 = 3. The end is capped at kMaxInt - 1 because for 0..=kMaxInt the final + 1 would otherwise
  // overflow; with the cap the length is kMaxInt, which resolve_portion cuts to the array.
  return {s, std::min<std::int64_t>(e, kMaxInt - 1) - s + 1};
}

// Every slice form reads (start, len) from its arguments: a range, or
// two integers, or (for extract) a start alone.
enum class SliceArgs : std::uint8_t { Range, StartLen, Start };

// The form is a template argument of the callers, fixed by the table row, so the argument
// positions read here match the types in that row. Only StartLen reads a third argument.
std::pair<std::int64_t, std::int64_t> slice_args(Args a, SliceArgs form) {
  switch (form) {
    case SliceArgs::Range: return range_portion(a[1]);
    case SliceArgs::StartLen: return {int_arg(a[1]), int_arg(a[2])};
    case SliceArgs::Start: break;
  }
  // A start alone selects everything from there on: the largest INT stands for the length and is
  // cut to size later.
  return {int_arg(a[1]), kMaxInt};
}

// The slice forms take no call context: what they make is no longer than
// the arrays they are given, and the evaluator holds the result (as every
// array a call returns or grows) to the array-size limit after the call.
template <SliceArgs Form>
EvalResult extract(Args a) {
  // The arguments are read before the array is marked; the portion has to wait for the body,
  // because it depends on the array's length.
  const auto [s, l] = slice_args(a, Form);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::optional<Portion> p = resolve_portion(x.size(), s, l);
    if (!p) return array_value({});
    const auto begin = x.begin() + static_cast<std::ptrdiff_t>(p->first);
    // Plain iterators, so the elements are copied and the receiver keeps its own. drain uses move
    // iterators at the same step.
    return array_value(Array(begin, begin + static_cast<std::ptrdiff_t>(p->count)));
  });
}

// Same selection as extract, but the elements leave the receiver.
template <SliceArgs Form>
EvalResult drain(Args a) {
  const auto [s, l] = slice_args(a, Form);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::optional<Portion> p = resolve_portion(x.size(), s, l);
    if (!p) return array_value({});
    const auto begin = x.begin() + static_cast<std::ptrdiff_t>(p->first);
    const auto end = begin + static_cast<std::ptrdiff_t>(p->count);
    // The elements are moved out first and their emptied slots erased after. For [1, 2, 3, 4, 5]
    // with start 1 and length 2 the result is [2, 3] and the receiver is left as [1, 4, 5].
    Array out(std::make_move_iterator(begin), std::make_move_iterator(end));
    x.erase(begin, end);
    return array_value(std::move(out));
  });
}

// The complement of drain: the selected portion stays and what lies on both sides of it is
// returned, front part first.
template <SliceArgs Form>
EvalResult retain(Args a) {
  const auto [s, l] = slice_args(a, Form);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::optional<Portion> p = resolve_portion(x.size(), s, l);
    if (!p) return array_value({});
    const auto begin = x.begin() + static_cast<std::ptrdiff_t>(p->first);
    const auto end = begin + static_cast<std::ptrdiff_t>(p->count);
    // Both outer parts are moved out before any erase, while begin and end are still valid. For
    // [1, 2, 3, 4, 5] and 1..4 this collects [1], then [5].
    Array out(std::make_move_iterator(x.begin()), std::make_move_iterator(begin));
    out.insert(out.end(), std::make_move_iterator(end), std::make_move_iterator(x.end()));
    // The tail has to go first. Erasing from a vector invalidates iterators at and after the
    // erased place, so begin survives this call, whereas erasing the front first would spoil both
    // begin and end.
    x.erase(end, x.end());
    x.erase(x.begin(), begin);
    return array_value(std::move(out));
  });
}

template <SliceArgs Form>
EvalResult splice(Args a) {
  const auto [s, l] = slice_args(a, Form);
  // The replacement follows the position arguments, so its index depends on the form: 2 after a
  // single range, 3 after a start and a length. It is taken before the receiver is marked.
  Array replace = take_array(a[Form == SliceArgs::Range ? 2 : 3]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::size_t n = x.size();
    // With no elements to replace, the start and length play no part and the replacement becomes
    // the array.
    if (n == 0) {
      x = std::move(replace);
      return Dynamic();
    }
    std::size_t first = 0;
    // The position is worked out here and not by resolve_portion, which reports a start past the
    // end or a length of 0 as "nothing". For splice both still mean an insertion: at the end, or
    // at the start position without removing an element.
    std::size_t count = 0;
    if (s < 0) {
      first = magnitude(s) <= n ? n - magnitude(s) : 0;
    } else if (static_cast<std::uint64_t>(s) >= n) {
      first = n;
    } else {
      first = static_cast<std::size_t>(s);
    }
    // Count stays 0 when the start is the end or the length is not positive, which makes the erase
    // below do nothing and leaves a pure insertion.
    if (first < n && l > 0) count = std::min<std::size_t>(static_cast<std::uint64_t>(l), n - first);
    const auto at = x.begin() + static_cast<std::ptrdiff_t>(first);
    x.erase(at, at + static_cast<std::ptrdiff_t>(count));
    // The insertion point is computed again from begin(), as the erase has invalidated `at`. For
    // [1, 2, 3, 4, 5] with start 1, length 2 and [7, 8, 9, 10], the erase leaves [1, 4, 5] and the
    // insertion gives [1, 7, 8, 9, 10, 4, 5].
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(replace.begin()),
             std::make_move_iterator(replace.end()));
    return Dynamic();
  });
}

EvalResult split(Args a) {
  const std::int64_t i = int_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    const std::size_t n = x.size();
    // An index at or past the end cuts nothing off. This also ensures that clamp_index gives a
    // position inside the array below.
    if (n == 0 || (i >= 0 && static_cast<std::uint64_t>(i) >= n)) return array_value({});
    const std::size_t first = clamp_index(i, n);
    // When the cut falls at the front, the whole array is handed over and an empty one put in its
    // place, without moving single elements. This covers index 0 and any index at or below -n.
    if (first == 0) return array_value(std::exchange(x, {}));
    const auto at = x.begin() + static_cast<std::ptrdiff_t>(first);
    // The tail is moved out, then its slots erased. With 5 elements, index -2 gives first = 3, so
    // the last two are returned and three stay.
    Array out(std::make_move_iterator(at), std::make_move_iterator(x.end()));
    x.erase(at, x.end());
    return array_value(std::move(out));
  });
}

// ---- Search and equality ----

// How a search treats two values of one type that no `==` compares: a
// search or comparison has no answer for them, while dedup keeps both.
enum class Uncomparable { kFail, kUnequal };

// Equality as the `==` operator decides it. Values of two types that no
// `==` compares are unequal; two values of one type without `==` are an
// error unless the caller counts them unequal too.
EngineResult<bool> elements_equal(Ctx ctx, Dynamic& left, Dynamic& right,
                                  Uncomparable same_type = Uncomparable::kFail) {
  // The call takes pointers to its arguments, so the function behind == works on the very values
  // passed in, not on copies. That is why both parameters are mutable and why find_value hands in
  // a fresh copy each time.
  std::array<Dynamic*, 2> args{&left, &right};
  EvalResult r = call_fn_from_native(ctx, "==", args, true, true, false);
  if (r) {
    // A script may define its own ==, so the answer need not be a bool. Anything else counts as
    // unequal and not as an error.
    const Dynamic& v = arg_content(&*r);
    return v.tag() == DynamicTag::Bool && v.as_bool();
  }
  // The text has to start with "==" so that this covers a missing == itself, not some other
  // function that was not found while an existing == ran. The latter is a real failure and is
  // passed on. Comparing values of two different types without an == thus gives false, while two
  // values of one such type give an error unless the caller passed kUnequal.
  if (r.error()->kind == EvalErrorKind::ErrorFunctionNotFound && r.error()->text.starts_with("==") &&
      (same_type == Uncomparable::kUnequal || type_word_of(left) != type_word_of(right))) {
    return false;
  }
  return std::unexpected(std::move(r.error()));
}

// The first position from `first` on whose element equals `value`.
EngineResult<std::int64_t> find_value(Ctx ctx, Array& x, std::size_t first, const Dynamic& value) {
  for (std::size_t i = first; i < x.size(); ++i) {
    // Copied for each element because the comparison receives a mutable reference. A comparison
    // that changed or emptied its right side would otherwise alter what later elements are
    // compared with.
    Dynamic copy = value;
    auto eq = elements_equal(ctx, x[i], copy);
    // A failed comparison ends the search, even if a later element would have matched.
    if (!eq.has_value()) return std::unexpected(std::move(eq.error()));
    if (*eq) return static_cast<std::int64_t>(i);
  }
  // The answer for no match, and also for a start at the end or an empty array, where the loop
  // does not run.
  return -1;
}

// Where a search from `s` begins (n when nothing is searched).
std::size_t search_start(std::int64_t s, std::size_t n) {
  // With n = 5, a start of -2 gives 3 and -9 gives 0.
  if (s < 0) return magnitude(s) <= n ? n - magnitude(s) : 0;
  // Unlike clamp_index this also holds a large start down to n, so a search loop can begin there
  // and end at once: with n = 5, start 7 gives 5.
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(s), n);
}

// Runs the same search as index_of from position 0 and reduces the position to a yes or no. The
// error check comes first, so a failed comparison is not reported as "not contained".
EvalResult contains(Ctx ctx, Args a) {
  return with_array(a[0], [&](Array& x) -> EvalResult {
    auto at = find_value(ctx, x, 0, *a[1]);
    if (!at) return fail(std::move(at.error()));
    return Dynamic::from_bool(*at >= 0);
  });
}

template <bool WithStart>
EvalResult index_of_value(Ctx ctx, Args a) {
  // Without a start the third argument is not read at all, as the caller has passed just two. Zero
  // then means the whole array.
  const std::int64_t s = WithStart ? int_arg(a[2]) : 0;
  return with_array(a[0], [&](Array& x) -> EvalResult {
    auto at = find_value(ctx, x, search_start(s, x.size()), *a[1]);
    if (!at) return fail(std::move(at.error()));
    return Dynamic::from_int(*at);
  });
}

// Serves both == and != with one walk, so the two cannot drift apart: the template argument only
// flips the answer. An error while comparing elements is an error for both, not a "not equal".
template <bool Equal>
EvalResult arrays_equal(Ctx ctx, Args a) {
  Array y = take_array(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // Arrays of different lengths are settled without comparing an element, so no == on elements
    // runs and none can fail.
    if (x.size() != y.size()) return Dynamic::from_bool(!Equal);
    for (std::size_t i = 0; i < x.size(); ++i) {
      auto eq = elements_equal(ctx, x[i], y[i]);
      if (!eq.has_value()) return fail(std::move(eq.error()));
      // The first unequal pair decides, and the pairs after it are not compared. Two empty arrays
      // pass the loop without a step and count as equal.
      if (!*eq) return Dynamic::from_bool(!Equal);
    }
    return Dynamic::from_bool(Equal);
  });
}

// ---- Callbacks ----

bool is_true(const EvalResult& r) {
  // Reads a callback's answer as a filter does: bool true passes, and every other value, such as 1
  // or a string, counts as false. Callers look at the error first, since a failed call would also
  // read as false here.
  if (!r) return false;
  const Dynamic& v = *r;
  if (v.tag() == DynamicTag::Shared) {
    const SharedCell& cell = v.as_shared();
    // The answer may be a shared variable. Its value is looked at only when the borrow count is
    // not below zero; otherwise the answer counts as not true.
    return cell.borrow >= 0 && cell.value.tag() == DynamicTag::Bool && cell.value.as_bool();
  }
  return v.tag() == DynamicTag::Bool && v.as_bool();
}

// The test find_map uses to go on with the next element. Only () is empty, so 0, false and "" all
// count as a result. A shared cell with a borrow count below zero is not looked into and counts as
// not empty.
bool is_empty_result(const Dynamic& v) {
  if (v.tag() == DynamicTag::Shared) return v.as_shared().borrow >= 0 && v.as_shared().value.tag() == DynamicTag::Unit;
  return v.tag() == DynamicTag::Unit;
}


EvalResult for_each(Ctx ctx, Args a) {
  // Refused before the array is marked, so a callback of the wrong arity fails even on an empty
  // array.
  auto callback = callback_arg<Callback::Pointer>(ctx, a[1], kEachCallbackArity);
  if (!callback) return fail(std::move(callback.error()));
  PointerCalls call(ctx, std::move(*callback));
  // A reference to the pointer held inside `call`. The local callback was moved from on the line
  // before and must not be used in its place.
  const FnPtr& f = call.pointer();
  return with_array(a[0], [&](Array& x) -> EvalResult {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const auto with_index = [&] {
        // Built anew for each call, so the callback gets an index of its own each time.
        const std::array<Dynamic, 1> index{Dynamic::from_int(static_cast<std::int64_t>(i))};
        return call(&x[i], index);
      };
      EvalResult r;
      // A script function with exactly one parameter beyond its curried arguments wants the index,
      // and this is known without trying. A closure with one parameter and nothing curried has 1
      // == 0 + 1; with one curried value it needs two parameters.
      if (f.kind == FnPtrKind::ScriptRef && f.arity == f.curry.size() + 1) {
        r = with_index();
      } else {
        // The element's address is passed as the receiver, not a copy of it, so what the callback
        // does to `this` changes the array in place.
        r = call(&x[i], {});
        // For pointers that are not script references the arity is not known here, so the form
        // without the index is tried first. The retry needs a "not found" whose text starts with
        // the callback's own name: an error about another function means that the callback did
        // run, and calling it again would repeat its effects.
        if (f.kind != FnPtrKind::ScriptRef && !r && r.error()->kind == EvalErrorKind::ErrorFunctionNotFound &&
            r.error()->text.starts_with(f.name.view())) {
          r = with_index();
        }
      }
      if (!r) {
        // Wraps the error so that it shows for_each as the place of failure, with an empty source
        // name when the context has none. Changes made to earlier elements stay.
        return fail(in_function_call("for_each", ctx.source != nullptr ? ctx.source->str() : std::string(),
                                     std::move(r.error()), Position::none()));
      }
    }
    return Dynamic();
  });
}

template <Callback C>
EvalResult map(Ctx ctx, Args a) {
  // Resolved and checked before the array is marked. The Named instantiation of this template
  // serves the deprecated string form.
  auto callback = callback_arg<C>(ctx, a[1], kElementCallbackArity);
  if (!callback) return fail(std::move(callback.error()));
  return with_array(a[0], [&](Array& x) -> EvalResult {
    Array out;
    out.reserve(x.size());
    // Made once and used for all elements, taking over the callback. It receives the position
    // along with the element, since a callback may take the index as an optional second parameter.
    ElementCalls call(ctx, std::move(*callback), "map");
    for (std::size_t i = 0; i < x.size(); ++i) {
      EvalResult r = call(x[i], i);
      // The first failure ends the walk, and the results collected so far are dropped with `out`.
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return array_value(std::move(out));
  });
}

template <Callback C>
EvalResult filter(Ctx ctx, Args a) {
  auto callback = callback_arg<C>(ctx, a[1], kElementCallbackArity);
  if (!callback) return fail(std::move(callback.error()));
  return with_array(a[0], [&](Array& x) -> EvalResult {
    Array out;
    // The output is not reserved in advance, as the number of passing elements is unknown until
    // the walk ends.
    ElementCalls call(ctx, std::move(*callback), "filter");
    for (std::size_t i = 0; i < x.size(); ++i) {
      EvalResult r = call(x[i], i);
      if (!r) return fail(std::move(r.error()));
      // The element is copied only after its call has passed, and the receiver keeps its own.
      // drain_or_retain is the form that removes.
      if (is_true(r)) out.push_back(x[i]);
    }
    return array_value(std::move(out));
  });
}

// The first position from `s` on whose element passes the filter, or -1.
EngineResult<std::int64_t> index_passing(Ctx ctx, FnPtr f, Array& x, std::int64_t s) {
  // The check sits here because the callers index_of_filter, find and index_of_name pass a bare
  // pointer without having checked it. It runs before the loop, so a wrong arity is reported even
  // when no element is visited.
  KW_TRY(check_callback_arity(f, kElementCallbackArity, ctx.fn_name));
  ElementCalls call(ctx, std::move(f), "index_of");
  // The callback gets the true position in the array, not the distance from the start: a search
  // from 3 begins with index 3.
  for (std::size_t i = search_start(s, x.size()); i < x.size(); ++i) {
    EvalResult r = call(x[i], i);
    if (!r) return std::unexpected(std::move(r.error()));
    if (is_true(r)) return static_cast<std::int64_t>(i);
  }
  return -1;
}

template <bool WithStart>
EvalResult index_of_filter(Ctx ctx, Args a) {
  // Copied out of the argument, then moved into index_passing, which runs once per call.
  FnPtr f = fn_arg(a[1]);
  const std::int64_t s = WithStart ? int_arg(a[2]) : 0;
  return with_array(a[0], [&](Array& x) -> EvalResult {
    auto at = index_passing(ctx, std::move(f), x, s);
    if (!at) return fail(std::move(at.error()));
    return Dynamic::from_int(*at);
  });
}

// A string that cannot be or does not name a function is looked for as an
// element instead: the name check's refusal, and a callback that matched
// no function of that name, lead to the value search from the same start.
template <bool WithStart>
EvalResult index_of_name(Ctx ctx, Args a) {
  const ImmutableString name = arg_content(a[1]).as_string();
  const std::int64_t s = WithStart ? int_arg(a[2]) : 0;
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // Answered before the name is looked at, so an empty array gives -1 even for a reserved word
    // or a name that no function has.
    if (x.empty()) return Dynamic::from_int(-1);
    // A refused name is no error here: the condition is false and control drops to the value
    // search. Searching ["a b"] for "a b" takes this way, as the text is not an identifier.
    if (auto f = fn_ptr_from_name(name)) {
      auto at = index_passing(ctx, std::move(*f), x, s);
      // A walk that made its calls is final, even when the answer is -1. The string is then not
      // searched for as an element as well.
      if (at) return Dynamic::from_int(*at);
      const EvalAltResult* e = at.error().get();
      // A failure inside a callback comes wrapped in ErrorInFunctionCall, so one layer is removed
      // to reach the cause. `e` points into the error held by `at`, which must stay unmoved until
      // the test below is done.
      if (e->kind == EvalErrorKind::ErrorInFunctionCall && e->inner) e = e->inner.get();
      // The text must begin with the searched name. An error about another missing function means
      // that the named one exists and failed inside, and is returned. For ["red", "blue"] and
      // "blue" with no function of that name, the first call fails with "blue", the value search
      // takes over and the result is 1.
      if (e->kind != EvalErrorKind::ErrorFunctionNotFound || !e->text.starts_with(name.view())) {
        return fail(std::move(at.error()));
      }
    }
    auto at = find_value(ctx, x, search_start(s, x.size()), Dynamic::from_string(name));
    if (!at) return fail(std::move(at.error()));
    return Dynamic::from_int(*at);
  });
}

template <bool WithStart>
EvalResult find(Ctx ctx, Args a) {
  // Same search as index_of with a filter, so the two agree on which element is the first to pass;
  // this one turns the position into the element.
  FnPtr f = fn_arg(a[1]);
  const std::int64_t s = WithStart ? int_arg(a[2]) : 0;
  return with_array(a[0], [&](Array& x) -> EvalResult {
    auto at = index_passing(ctx, std::move(f), x, s);
    if (!at) return fail(std::move(at.error()));
    // The sign is tested before the cast, as -1 would become a huge index. The element is returned
    // as a copy.
    return *at < 0 ? Dynamic() : x[static_cast<std::size_t>(*at)];
  });
}

template <bool WithStart>
EvalResult find_map(Ctx ctx, Args a) {
  auto f = callback_arg<Callback::Pointer>(ctx, a[1], kElementCallbackArity);
  if (!f) return fail(std::move(f.error()));
  const std::int64_t s = WithStart ? int_arg(a[2]) : 0;
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // The callback is moved out of f here, inside the body, which with_array runs at most once.
    ElementCalls call(ctx, std::move(*f), "find_map");
    for (std::size_t i = search_start(s, x.size()); i < x.size(); ++i) {
      EvalResult r = call(x[i], i);
      if (!r) return fail(std::move(r.error()));
      // The first result other than () is returned as it is and no later element is visited. A
      // callback that answers false or 0 therefore ends the search with that value.
      if (!is_empty_result(*r)) return std::move(*r);
    }
    return Dynamic();
  });
}

// One loop for both questions: each stops at the first element that settles the answer. some (All
// = false) stops at a true and returns true; all (All = true) stops at anything that is not true
// and returns false.
template <bool All, Callback C>
EvalResult some_or_all(Ctx ctx, Args a) {
  auto callback = callback_arg<C>(ctx, a[1], kElementCallbackArity);
  if (!callback) return fail(std::move(callback.error()));
  return with_array(a[0], [&](Array& x) -> EvalResult {
    ElementCalls call(ctx, std::move(*callback), All ? "all" : "some");
    for (std::size_t i = 0; i < x.size(); ++i) {
      EvalResult r = call(x[i], i);
      if (!r) return fail(std::move(r.error()));
      // For some, is_true(r) != false holds at the first passing element, and !All is true. For
      // all, is_true(r) != true holds at the first failing one, and !All is false.
      if (is_true(r) != All) return Dynamic::from_bool(!All);
    }
    // Reached when no element settled it, and also for an empty array: some gives false and all
    // gives true.
    return Dynamic::from_bool(All);
  });
}

// Each element against the last one kept: `same(element, last kept)`
// answers whether it is a duplicate. A failed test ends the walk with its
// error; the array then holds what was kept so far followed by the elements
// not yet walked.
template <class Same>
EngineResult<void> dedup_with(Array& x, Same same) {
  // Fewer than two elements have no pair to test. The guard also keeps kept + 1 from growing an
  // empty array to one element in the resize below.
  if (x.size() < 2) return {};
  // Position of the last element kept. The slots 0 to kept hold the result so far, and kept stays
  // below i, so a write there cannot hit an element that has yet to be tested.
  std::size_t kept = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    EngineResult<bool> duplicate = same(x[i], x[kept]);
    if (!duplicate.has_value()) {
      // Closes the gap before leaving on an error, so no moved-from slot stays in the array. If
      // [1, 1, 2, 3] fails at i = 2, kept is 0; 2 and 3 move to positions 1 and 2 and the array
      // ends as [1, 2, 3].
      for (std::size_t rest = i; rest < x.size(); ++rest) {
        if (++kept != rest) x[kept] = std::move(x[rest]);
      }
      x.resize(kept + 1);
      return std::unexpected(std::move(duplicate.error()));
    }
    if (*duplicate) continue;
    ++kept;
    // The test avoids moving an element onto itself while nothing has been dropped yet. For [1, 2,
    // 2, 3], 2 stays in place, the second 2 is skipped and 3 moves from position 3 to 2.
    if (kept != i) x[kept] = std::move(x[i]);
  }
  // Cuts off the tail, whose slots were dropped as duplicates or moved from.
  x.resize(kept + 1);
  return {};
}

EvalResult dedup(Ctx ctx, Args a) {
  return with_array(a[0], [&](Array& x) -> EvalResult {
    auto ok = dedup_with(x, [&](Dynamic& next, Dynamic& last) {
      // The arguments are swapped so that the earlier element is the left side of ==. kUnequal
      // keeps both of two neighbours whose type has no ==, so dedup can run over them without an
      // error.
      return elements_equal(ctx, last, next, Uncomparable::kUnequal);
    });
    if (!ok) return fail(std::move(ok.error()));
    return Dynamic();
  });
}

// The callback gets (last kept, element); only a bool true makes a
// duplicate.
template <Callback C>
EvalResult dedup_by(Ctx ctx, Args a) {
  auto callback = callback_arg<C>(ctx, a[1], kComparerArity);
  if (!callback) return fail(std::move(callback.error()));
  // Holds the callback for the whole walk. It is made before with_array, while the arity has
  // already been checked.
  PointerCalls call(ctx, std::move(*callback));
  return with_array(a[0], [&](Array& x) -> EvalResult {
    auto ok = dedup_with(x, [&](const Dynamic& next, const Dynamic& last) -> EngineResult<bool> {
      // The kept element goes in as the leading argument and the new one after it, giving
      // comparer(last kept, element). With a >= b, the array [1, 2, 3, 1, 2, 4] keeps 1, 2, 3,
      // drops 1 and 2 since 3 is not below them, and keeps 4.
      EvalResult r = call(std::span<const Dynamic>(&last, 1), next);
      if (!r) return std::unexpected(std::move(r.error()));
      const Dynamic& answer = arg_content(&*r);
      return answer.tag() == DynamicTag::Bool && answer.as_bool();
    });
    if (!ok) return fail(std::move(ok.error()));
    return Dynamic();
  });
}

template <bool Reverse, bool WithInitial, Callback C>
EvalResult reduce(Ctx ctx, Args a) {
  auto callback = callback_arg<C>(ctx, a[1], kReducerArity);
  if (!callback) return fail(std::move(callback.error()));
  // Without an initial value the fold starts from (), which the callback sees as its first
  // accumulator. The initial value is moved out of its slot, as nothing reads it again.
  Dynamic acc = WithInitial ? std::move(*a[2]) : Dynamic();
  return with_array(a[0], [&](Array& x) -> EvalResult {
    ElementCalls call(ctx, std::move(*callback), Reverse ? "reduce_rev" : "reduce");
    for (std::size_t k = 0; k < x.size(); ++k) {
      // k counts steps and i is the real position, so a reverse fold still passes each element's
      // own index. With 3 elements, i runs 2, 1, 0. The subtraction cannot wrap because the loop
      // does not run on an empty array.
      const std::size_t i = Reverse ? x.size() - 1 - k : k;
      // The accumulator is moved into the call, so it is empty until the result is stored below.
      // On a failure the function returns without reading it again.
      const std::array<Dynamic, 1> leading{std::move(acc)};
      EvalResult r = call(x[i], i, leading);
      if (!r) return fail(std::move(r.error()));
      acc = std::move(*r);
    }
    // The explicit move is needed: acc is captured by reference, so the language would not move it
    // by itself here. On an empty array this returns the initial value, or () when there is none.
    return std::move(acc);
  });
}

EvalResult zip(Ctx ctx, Args a) {
  auto callback = callback_arg<Callback::Pointer>(ctx, a[2], kZipCallbackArity);
  if (!callback) return fail(std::move(callback.error()));
  // Taken after the callback check, so a refused callback leaves the second array in its slot, and
  // before the first array is marked.
  Array y = take_array(a[1]);
  PointerCalls call(ctx, std::move(*callback));
  const FnPtr& f = call.pointer();
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // The shorter array sets the length and the surplus elements of the longer one are ignored: 5
    // elements with 4 give 4 results.
    const std::size_t n = std::min(x.size(), y.size());
    Array out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto with_index = [&] {
        // Copies of both elements, so the callback cannot change either array through its
        // arguments. They are built inside the lambda because they are needed only for calls that
        // take the index.
        const std::array<Dynamic, 3> args{x[i], y[i], Dynamic::from_int(static_cast<std::int64_t>(i))};
        return call(nullptr, args);
      };
      EvalResult r;
      // As in for_each, but with both elements as parameters: a script function with three
      // parameters beyond its curried ones gets the index as the third.
      if (f.kind == FnPtrKind::ScriptRef && f.arity == f.curry.size() + 3) {
        r = with_index();
      } else {
        r = call(std::span<const Dynamic>(&x[i], 1), y[i]);
        // The same limited retry as in for_each: a pointer that is not a script reference, and a
        // "not found" that names the callback itself.
        if (f.kind != FnPtrKind::ScriptRef && !r && r.error()->kind == EvalErrorKind::ErrorFunctionNotFound &&
            r.error()->text.starts_with(f.name.view())) {
          r = with_index();
        }
      }
      if (!r) {
        return fail(in_function_call("zip", ctx.source != nullptr ? ctx.source->str() : std::string(),
                                     std::move(r.error()), Position::none()));
      }
      out.push_back(std::move(*r));
    }
    return array_value(std::move(out));
  });
}

// Removes the elements whose callback answer is `remove_when` and returns
// them; the index is the position the element had when the walk began.
template <bool RemoveWhen, Callback C>
EvalResult drain_or_retain(Ctx ctx, Args a) {
  // drain and retain share this walk: drain removes on a true answer, retain on any answer that is
  // not true. Elements to keep are moved forward in the same array, elements to remove go to
  // `out`, both in their first order.
  auto callback = callback_arg<C>(ctx, a[1], kElementCallbackArity);
  if (!callback) return fail(std::move(callback.error()));
  const std::string_view name = RemoveWhen ? "drain" : "retain";
  return with_array(a[0], [&](Array& x) -> EvalResult {
    Array out;
    // Two positions in one array: `read` is the element being tested and `write` the next free
    // slot for a kept one. write does not pass read, so a kept element is not written over one
    // that is still to be visited.
    std::size_t read = 0;
    std::size_t write = 0;
    EvalError failure;
    ElementCalls call(ctx, std::move(*callback), name);
    for (; read < x.size(); ++read) {
      // Passing `read` gives the callback the original position, since the element has not been
      // shifted yet when it is tested.
      EvalResult r = call(x[read], read);
      if (!r) {
        // The error is kept and the loop left, not the function, so that the array is put in order
        // before the error is returned.
        failure = std::move(r.error());
        break;
      }
      // For [1, 2, 3, 4, 5] and v < 3, drain moves 1 and 2 to `out`; then 3, 4 and 5 go to
      // positions 0, 1 and 2, and the resize to 3 leaves [3, 4, 5].
      if (is_true(r) == RemoveWhen) {
        out.push_back(std::move(x[read]));
      } else {
        if (write != read) x[write] = std::move(x[read]);
        ++write;
      }
    }
    // On a failure the elements not yet visited stay, after the kept ones.
    for (; read < x.size(); ++read, ++write) {
      if (write != read) x[write] = std::move(x[read]);
    }
    // Drops the slots behind the kept elements, which are moved from. It must run on the failure
    // path too: when [5, 1, 6] with v < 3 fails at the last element, 5 is kept, 6 moves to
    // position 1 and the array ends as [5, 6].
    x.resize(write);
    if (failure) return fail(std::move(failure));
    return array_value(std::move(out));
  });
}

// ---- Sorting ----

template <bool Descending>
EvalResult sort_natural(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult {
    // Sorts the receiver itself. Elements that sort_natural_order cannot order come back as its
    // error, not as an arbitrary order.
    if (auto ok = sort_natural_order(x, Descending); !ok) return fail(std::move(ok.error()));
    return Dynamic();
  });
}

template <Callback C>
EvalResult sort_by(Ctx ctx, Args a) {
  // The form of callback_arg without the arity check, so only a refused name can end the call at
  // this point.
  auto callback = callback_arg<C>(a[1]);
  if (!callback) return fail(std::move(callback.error()));
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // Passes on the name the script called, because the rows sort and sort_by share this function.
    if (auto ok = sort_with_comparer(ctx, x, std::move(*callback), ctx.fn_name); !ok) {
      return fail(std::move(ok.error()));
    }
    return Dynamic();
  });
}

template <bool Descending>
EvalResult order_natural(Args a) {
  return with_array(a[0], [](Array& x) -> EvalResult {
    // Sorting a copy keeps the receiver as it was, also when the sort fails halfway, since the
    // copy is then dropped.
    Array copy = x;
    if (auto ok = sort_natural_order(copy, Descending); !ok) return fail(std::move(ok.error()));
    return array_value(std::move(copy));
  });
}

EvalResult order_by(Ctx ctx, Args a) {
  // Serves the rows order and order_by. The pointer is copied from its argument and handed on to
  // the sort.
  FnPtr f = fn_arg(a[1]);
  return with_array(a[0], [&](Array& x) -> EvalResult {
    // The comparer runs against the copy, while the receiver stays marked until the sorted copy
    // has been returned.
    Array copy = x;
    if (auto ok = sort_with_comparer(ctx, copy, std::move(f), "order_by"); !ok) return fail(std::move(ok.error()));
    return array_value(std::move(copy));
  });
}

// ---- The table ----

struct Row {
  // A view of a string literal in the table, which lives as long as the program. The same holds
  // for doc.
  std::string_view name{};
  // The parameter types, receiver first. Rows may share a name as long as these differ, as the
  // four extract rows do.
  std::vector<TypeWord> types{};
  // The parameter texts in order, followed by one more entry for the result, so this list is one
  // longer than types. They are std::string and not views because some are put together when the
  // table is built.
  std::vector<std::string> params{};
  std::string_view doc{};
  // The function for a row that needs no call context. A row fills either this or context_call and
  // leaves the other null.
  PackageCall call = nullptr;
  // The function for a row that needs the context, for instance to call back into the script or to
  // read the engine's limits.
  PackageContextCall context_call = nullptr;
  bool pure = false;
  bool getter = false;
  // Set for push and append, the two rows that add the caller's values at the end of the array.
  bool appends = false;
};

}  // namespace
}  // namespace array_pkg

// Describes the package as data: a local table of rows, turned into PackageFn entries at the end.
// A function is added by writing it above and giving it a row here; the template arguments in the
// row choose the variant, such as the slice form or how the callback is given. The list is built
// anew on each call.
std::vector<PackageFn> array_basic_package_rows() {
  namespace p = array_pkg;
  using p::SliceArgs;
  // These two must be constexpr, as the rows use them as template arguments.
  constexpr p::Callback P = p::Callback::Pointer;
  constexpr p::Callback Named = p::Callback::Name;
  const TypeWord A = kArrayType;
  const TypeWord I = kIntType;
  const TypeWord D = kDynamicType;
  const TypeWord F = kFnPtrType;
  const TypeWord S = kStringType;
  const TypeWord X = kExclusiveRangeType;
  const TypeWord N = kInclusiveRangeType;
  // The receiver text most rows share. Rows that work on two arrays mostly spell out their own, to
  // tell the arrays apart.
  const std::string arr = "array: &mut Array";
  const std::string unit = fallible("()");
  const std::string array_result = fallible("Array");
  const std::string bool_result = fallible("bool");
  const std::string int_result = fallible("INT");
  // The fields are filled by position, so their order must match Row, and a row may stop early and
  // leave the rest at the defaults. Functions without context stand in the fifth place; those with
  // context need a nullptr there first. Exclusive and inclusive ranges get separate rows because
  // their types differ, but both point to one Range instantiation, as range_portion reads either
  // kind.
  const p::Row rows[] = {
      {"len", {A}, {arr, "INT"}, "Number of elements in the array.", &p::len, nullptr, true, true},
      {"is_empty", {A}, {arr, "bool"}, "Return true if the array is empty.", &p::is_empty, nullptr, true, true},
      {"get", {A, I}, {arr, "index: INT", "Dynamic"},
       "Get a copy of the element at the `index` position in the array.\n\n"
       "* If `index` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `index` < -length of array, the first element is returned.\n"
       "* If `index` ≥ length of array, `()` is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nprint(x.get(0));      // prints 1\n\n"
       "print(x.get(-1));     // prints 3\n\nprint(x.get(99));     // prints empty (for '()')\n```",
       &p::get},
      {"set", {A, I, D}, {arr, "index: INT", "value: Dynamic", "()"},
       "Set the element at the `index` position in the array to a new `value`.\n\n"
       "* If `index` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `index` < -length of array, the array is not modified.\n"
       "* If `index` ≥ length of array, the array is not modified.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nx.set(0, 42);\n\nprint(x);    // prints \"[42, 2, 3]\"\n```",
       &p::set},
      {"push", {A, D}, {arr, "item: Dynamic", "()"},
       "Add a new element, which is not another array, to the end of the array.\n\n"
       "If `item` is `Array`, then `append` is more specific and will be called instead.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nx.push(\"hello\");\n\nprint(x);    // prints [1, 2, 3, \"hello\"]\n```",
       &array_push, nullptr, false, false, true},
      {"append", {A, A}, {arr, "new_array: Array", "()"},
       "Add all the elements of another array to the end of the array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\nlet y = [true, 'x'];\n\nx.append(y);\n\n"
       "print(x);    // prints \"[1, 2, 3, true, 'x']\"\n```",
       &p::append, nullptr, false, false, true},
      {"+", {A, A}, {"array1: Array", "array2: Array", "Array"},
       "Combine two arrays into a new array and return it.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\nlet y = [true, 'x'];\n\n"
       "print(x + y);   // prints \"[1, 2, 3, true, 'x']\"\n\nprint(x);       // prints \"[1, 2, 3\"\n```",
       &p::concat, nullptr, true},
      {"insert", {A, I, D}, {arr, "index: INT", "item: Dynamic", "()"},
       "Add a new element into the array at a particular `index` position.\n\n"
       "* If `index` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `index` < -length of array, the element is added to the beginning of the array.\n"
       "* If `index` ≥ length of array, the element is appended to the end of the array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nx.insert(0, \"hello\");\n\nx.insert(2, true);\n\n"
       "x.insert(-2, 42);\n\nprint(x);    // prints [\"hello\", 1, true, 2, 42, 3]\n```",
       &p::insert},
      {"pad", {A, I, D}, {arr, "len: INT", "item: Dynamic", unit},
       "Pad the array to at least the specified length with copies of a specified element.\n\n"
       "If `len` ≤ length of array, no padding is done.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nx.pad(5, 42);\n\nprint(x);    // prints \"[1, 2, 3, 42, 42]\"\n\n"
       "x.pad(3, 123);\n\nprint(x);    // prints \"[1, 2, 3, 42, 42]\"\n```",
       nullptr, &p::pad},
      {"pop", {A}, {arr, "Dynamic"},
       "Remove the last element from the array and return it.\n\nIf the array is empty, `()` is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nprint(x.pop());    // prints 3\n\nprint(x);          // prints \"[1, 2]\"\n```",
       &p::pop},
      {"shift", {A}, {arr, "Dynamic"},
       "Remove the first element from the array and return it.\n\nIf the array is empty, `()` is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nprint(x.shift());  // prints 1\n\nprint(x);          // prints \"[2, 3]\"\n```",
       &p::shift},
      {"remove", {A, I}, {arr, "index: INT", "Dynamic"},
       "Remove the element at the specified `index` from the array and return it.\n\n"
       "* If `index` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `index` < -length of array, `()` is returned.\n"
       "* If `index` ≥ length of array, `()` is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3];\n\nprint(x.remove(1));    // prints 2\n\nprint(x);              // prints \"[1, 3]\"\n```",
       &p::remove},
      {"clear", {A}, {arr, "()"}, "Clear the array.", &p::clear},
      {"truncate", {A, I}, {arr, "len: INT", "()"},
       "Cut off the array at the specified length.\n\n"
       "* If `len` ≤ 0, the array is cleared.\n* If `len` ≥ length of array, the array is not truncated.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nx.truncate(3);\n\nprint(x);    // prints \"[1, 2, 3]\"\n```",
       &p::truncate},
      {"chop", {A, I}, {arr, "len: INT", "()"},
       "Cut off the head of the array, leaving a tail of the specified length.\n\n"
       "* If `len` ≤ 0, the array is cleared.\n* If `len` ≥ length of array, the array is not modified.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nx.chop(3);\n\nprint(x);    // prints \"[3, 4, 5]\"\n```",
       &p::chop},
      {"reverse", {A}, {arr, "()"},
       "Reverse all the elements in the array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nx.reverse();\n\nprint(x);    // prints \"[5, 4, 3, 2, 1]\"\n```",
       &p::reverse},
      {"splice", {A, X, A}, {arr, "range: ExclusiveRange", "replace: Array", "()"},
       "Replace the elements of an exclusive range of the array with the elements of another array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\nlet y = [7, 8, 9, 10];\n\nx.splice(1..3, y);\n\n"
       "print(x);    // prints \"[1, 7, 8, 9, 10, 4, 5]\"\n```",
       &p::splice<SliceArgs::Range>},
      {"splice", {A, N, A}, {arr, "range: InclusiveRange", "replace: Array", "()"},
       "Replace the elements of an inclusive range of the array with the elements of another array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\nlet y = [7, 8, 9, 10];\n\nx.splice(1..=3, y);\n\n"
       "print(x);    // prints \"[1, 7, 8, 9, 10, 5]\"\n```",
       &p::splice<SliceArgs::Range>},
      {"splice", {A, I, I, A}, {arr, "start: INT", "len: INT", "replace: Array", "()"},
       "Replace `len` elements from the `start` position with the elements of another array.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, position counts from the beginning of the array.\n"
       "* If `start` ≥ length of array, the other array is appended to the end of the array.\n"
       "* If `len` ≤ 0, the other array is inserted into the array at the `start` position without replacing any element.\n"
       "* If `start` position + `len` ≥ length of array, entire portion of the array after the `start` position is replaced.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\nlet y = [7, 8, 9, 10];\n\nx.splice(1, 2, y);\n\n"
       "print(x);    // prints \"[1, 7, 8, 9, 10, 4, 5]\"\n```",
       &p::splice<SliceArgs::StartLen>},
      {"extract", {A, X}, {arr, "range: ExclusiveRange", "Array"},
       "Return copies of the elements of an exclusive range of the array as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.extract(1..3));      // prints \"[2, 3]\"\n```",
       &p::extract<SliceArgs::Range>},
      {"extract", {A, N}, {arr, "range: InclusiveRange", "Array"},
       "Return copies of the elements of an inclusive range of the array as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.extract(1..=3));     // prints \"[2, 3, 4]\"\n```",
       &p::extract<SliceArgs::Range>},
      {"extract", {A, I, I}, {arr, "start: INT", "len: INT", "Array"},
       "Return copies of `len` elements from the `start` position as a new array.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, position counts from the beginning of the array.\n"
       "* If `start` ≥ length of array, an empty array is returned.\n"
       "* If `len` ≤ 0, an empty array is returned.\n"
       "* If `start` position + `len` ≥ length of array, entire portion of the array after the `start` position is copied and returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.extract(1, 3));      // prints \"[2, 3, 4]\"\n```",
       &p::extract<SliceArgs::StartLen>},
      {"extract", {A, I}, {arr, "start: INT", "Array"},
       "Return copies of the elements from the `start` position to the end as a new array.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, the entire array is copied and returned.\n"
       "* If `start` ≥ length of array, an empty array is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.extract(2));         // prints \"[3, 4, 5]\"\n```",
       &p::extract<SliceArgs::Start>},
      {"split", {A, I}, {arr, "index: INT", "Array"},
       "Split the array at `index`: the array keeps the elements before it and the rest are returned.\n\n"
       "* If `index` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `index` is zero, the entire array is cut and returned.\n"
       "* If `index` < -length of array, the entire array is cut and returned.\n"
       "* If `index` ≥ length of array, nothing is cut from the array and an empty array is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.split(2);\n\nprint(y);    // prints \"[3, 4, 5]\"\n\n"
       "print(x);    // prints \"[1, 2]\"\n```",
       &p::split},
      {"for_each", {A, F}, {arr, "map: FnPtr", unit},
       "Call a function for each element of the array, the element bound to `this` (optionally given its index).\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nx.for_each(|| this *= this);\n\n"
       "print(x);    // prints \"[1, 4, 9, 16, 25]\"\n```",
       nullptr, &p::for_each},
      {"map", {A, F}, {arr, "map: FnPtr", array_result},
       "Call a function for each element and return its results, in order, as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.map(|v| v * v);\n\n"
       "print(y);    // prints \"[1, 4, 9, 16, 25]\"\n```",
       nullptr, &p::map<P>, true},
      {"filter", {A, F}, {arr, "filter: FnPtr", array_result},
       "Return copies of the elements for which a function returns `true`, in order, as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.filter(|v| v >= 3);\n\n"
       "print(y);    // prints \"[3, 4, 5]\"\n```",
       nullptr, &p::filter<P>, true},
      {"contains", {A, D}, {arr, "value: Dynamic", bool_result},
       "Return `true` if some element of the array is equal (by `==`) to `value`; `x in array` calls it.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\n// The 'in' operator calls 'contains' in the background\n"
       "if 4 in x {\n    print(\"found!\");\n}\n```",
       nullptr, &p::contains, true},
      {"index_of", {A, D}, {arr, "value: Dynamic", int_result},
       "Return the position of the first element equal (by `==`) to `value`, or -1.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5, 1, 2, 3, 4, 5];\n\nprint(x.index_of(4));       // prints 3 (first index)\n```",
       nullptr, &p::index_of_value<false>, true},
      {"index_of", {A, D, I}, {arr, "value: Dynamic", "start: INT", int_result},
       "Return the position of the first element from `start` on that is equal (by `==`) to `value`, or -1.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, position counts from the beginning of the array.\n"
       "* If `start` ≥ length of array, `-1` is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5, 1, 2, 3, 4, 5];\n\nprint(x.index_of(4, 2));    // prints 3\n```",
       nullptr, &p::index_of_value<true>, true},
      {"index_of", {A, F}, {arr, "filter: FnPtr", int_result},
       "Return the position of the first element for which a function returns `true`, or -1.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5, 1, 2, 3, 4, 5];\n\nprint(x.index_of(|v| v > 3));     // prints 3\n```",
       nullptr, &p::index_of_filter<false>, true},
      {"index_of", {A, F, I}, {arr, "filter: FnPtr", "start: INT", int_result},
       "Return the position of the first element from `start` on for which a function returns `true`, or -1.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, position counts from the beginning of the array.\n"
       "* If `start` ≥ length of array, `-1` is returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5, 1, 2, 3, 4, 5];\n\nprint(x.index_of(|v| v > 1, 3));  // prints 3\n```",
       nullptr, &p::index_of_filter<true>, true},
      {"find", {A, F}, {arr, "filter: FnPtr", "VeskResult"},
       "Return a copy of the first element for which a function returns `true`, or `()`.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 5, 8, 13];\n\nprint(x.find(|v| v > 3));      // prints 5\n```",
       nullptr, &p::find<false>, true},
      {"find", {A, F, I}, {arr, "filter: FnPtr", "start: INT", "VeskResult"},
       "Return a copy of the first element from `start` on for which a function returns `true`, or `()`.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 5, 8, 13];\n\nprint(x.find(|v| v > 1, 2));   // prints 3\n```",
       nullptr, &p::find<true>, true},
      {"find_map", {A, F}, {arr, "filter: FnPtr", "VeskResult"},
       "Return the first result of a function over the elements that is not `()`, or `()`.\n\n"
       "# Example\n\n```vesk\nlet x = [#{alice: 1}, #{bob: 2}, #{clara: 3}];\n\n"
       "print(x.find_map(|v| v.bob));          // prints 2\n```",
       nullptr, &p::find_map<false>, true},
      {"find_map", {A, F, I}, {arr, "filter: FnPtr", "start: INT", "VeskResult"},
       "Return the first result of a function over the elements from `start` on that is not `()`, or `()`.\n\n"
       "# Example\n\n```vesk\nlet x = [#{alice: 1}, #{bob: 2}, #{bob: 3}];\n\n"
       "print(x.find_map(|v| v.bob, 2));       // prints 3\n```",
       nullptr, &p::find_map<true>, true},
      {"some", {A, F}, {arr, "filter: FnPtr", bool_result},
       "Return `true` if a function returns `true` for some element of the array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.some(|v| v > 3));    // prints true\n```",
       nullptr, &p::some_or_all<false, P>, true},
      {"all", {A, F}, {arr, "filter: FnPtr", bool_result},
       "Return `true` if a function returns `true` for every element of the array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.all(|v| v > 3));     // prints false\n```",
       nullptr, &p::some_or_all<true, P>, true},
      {"dedup", {A}, {arr, "()"},
       "Remove each element that is equal (by `==`) to the last element kept before it.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 2, 2, 3, 4, 3, 3, 2, 1];\n\nx.dedup();\n\n"
       "print(x);    // prints \"[1, 2, 3, 4, 3, 2, 1]\"\n```",
       nullptr, &p::dedup},
      {"dedup", {A, F}, {arr, "comparer: FnPtr", "()"},
       "Remove each element for which `comparer(last kept, element)` returns `true`.\n\n"
       "A comparer that fails or does not exist removes nothing.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 2, 2, 3, 1, 2, 3, 4, 3, 3, 2, 1];\n\nx.dedup(|a, b| a >= b);\n\n"
       "print(x);    // prints \"[1, 2, 3, 4]\"\n```",
       nullptr, &p::dedup_by<P>},
      {"reduce", {A, F}, {arr, "reducer: FnPtr", "VeskResult"},
       "Fold the elements, first to last, into one value with a `reducer` function.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce(|r, v| v + (r ?? 0));\n\n"
       "print(y);    // prints 15\n```",
       nullptr, &p::reduce<false, false, P>, true},
      {"reduce", {A, F, D}, {arr, "reducer: FnPtr", "initial: Dynamic", "VeskResult"},
       "Fold the elements, first to last, into one value with a `reducer` function.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce(|r, v| v + r, 5);\n\n"
       "print(y);    // prints 20\n```",
       nullptr, &p::reduce<false, true, P>, true},
      {"reduce_rev", {A, F}, {arr, "reducer: FnPtr", "VeskResult"},
       "Fold the elements, last to first, into one value with a `reducer` function.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce_rev(|r, v| v + (r ?? 0));\n\n"
       "print(y);    // prints 15\n```",
       nullptr, &p::reduce<true, false, P>, true},
      {"reduce_rev", {A, F, D}, {arr, "reducer: FnPtr", "initial: Dynamic", "VeskResult"},
       "Fold the elements, last to first, into one value with a `reducer` function.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce_rev(|r, v| v + r, 5);\n\n"
       "print(y);    // prints 20\n```",
       nullptr, &p::reduce<true, true, P>, true},
      {"zip", {A, A, F}, {"array1: &mut Array", "array2: Array", "map: FnPtr", array_result},
       "Call a function on the elements of two arrays pair by pair and return its results as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\nlet y = [9, 8, 7, 6];\n\nlet z = x.zip(y, |a, b| a + b);\n\n"
       "print(z);    // prints [10, 10, 10, 10]\n```",
       nullptr, &p::zip, true},
      {"sort", {A, F}, {arr, "comparer: FnPtr", unit},
       "Sort the array, stably, by a `comparer` function.\n\n"
       "The comparer answers an integer (below zero: the first element goes first) or a bool (`true`: the first "
       "element goes first); any other answer orders by type.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nx.sort(|a, b| a - b);\n\n"
       "print(x);    // prints \"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\"\n```",
       nullptr, &p::sort_by<P>},
      {"sort_by", {A, F}, {arr, "comparer: FnPtr", unit},
       "Sort the array, stably, by a `comparer` function.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nx.sort_by(|a, b| a < b);\n\n"
       "print(x);    // prints \"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\"\n```",
       nullptr, &p::sort_by<P>},
      {"sort", {A}, {arr, unit},
       "Sort the array in ascending order, stably.\n\n"
       "The elements must all be integers, floats, decimals, characters, strings or booleans of one type.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nx.sort();\n\n"
       "print(x);    // prints \"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\"\n```",
       &p::sort_natural<false>},
      {"sort_desc", {A}, {arr, unit},
       "Sort the array in descending order, stably.\n\n"
       "The elements must all be of one type that has a natural order.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nx.sort_desc();\n\n"
       "print(x);    // prints \"[10, 9, 8, 7, 6, 5, 4, 3, 2, 1]\"\n```",
       &p::sort_natural<true>},
      {"order", {A, F}, {arr, "comparer: FnPtr", array_result},
       "Return a copy of the array sorted by applying the `comparer` function; the array is not changed.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nlet y = x.order(|a, b| a - b);\n\n"
       "print(y);    // prints \"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\"\n```",
       nullptr, &p::order_by},
      {"order_by", {A, F}, {arr, "comparer: FnPtr", array_result},
       "Return a copy of the array sorted by applying the `comparer` function; the array is not changed.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nlet y = x.order_by(|a, b| a < b);\n\n"
       "print(y);    // prints \"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\"\n```",
       nullptr, &p::order_by},
      {"order", {A}, {arr, array_result},
       "Return a copy of the array sorted in ascending order; the array is not changed.\n\n"
       "# Example\n\n```vesk\nlet x = [3, 1, 2];\n\nprint(x.order());    // prints \"[1, 2, 3]\"\n```",
       &p::order_natural<false>},
      {"order_desc", {A}, {arr, array_result},
       "Return a copy of the array sorted in descending order; the array is not changed.\n\n"
       "# Example\n\n```vesk\nlet x = [3, 1, 2];\n\nprint(x.order_desc());    // prints \"[3, 2, 1]\"\n```",
       &p::order_natural<true>},
      {"drain", {A, F}, {arr, "filter: FnPtr", array_result},
       "Remove the elements for which a function returns `true` and return them as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.drain(|v| v < 3);\n\n"
       "print(x);    // prints \"[3, 4, 5]\"\n\nprint(y);    // prints \"[1, 2]\"\n```",
       nullptr, &p::drain_or_retain<true, P>},
      {"drain", {A, X}, {arr, "range: ExclusiveRange", "Array"},
       "Remove the elements of an exclusive `range` and return them as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.drain(1..3);\n\n"
       "print(x);    // prints \"[1, 4, 5]\"\n\nprint(y);    // prints \"[2, 3]\"\n```",
       &p::drain<SliceArgs::Range>},
      {"drain", {A, N}, {arr, "range: InclusiveRange", "Array"},
       "Remove the elements of an inclusive `range` and return them as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.drain(1..=2);\n\n"
       "print(x);    // prints \"[1, 4, 5]\"\n\nprint(y);    // prints \"[2, 3]\"\n```",
       &p::drain<SliceArgs::Range>},
      {"drain", {A, I, I}, {arr, "start: INT", "len: INT", "Array"},
       "Remove `len` elements from the `start` position and return them as a new array.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, position counts from the beginning of the array.\n"
       "* If `start` ≥ length of array, no element is removed and an empty array is returned.\n"
       "* If `len` ≤ 0, no element is removed and an empty array is returned.\n"
       "* If `start` position + `len` ≥ length of array, entire portion of the array after the `start` position is removed and returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.drain(1, 2);\n\n"
       "print(x);    // prints \"[1, 4, 5]\"\n\nprint(y);    // prints \"[2, 3]\"\n```",
       &p::drain<SliceArgs::StartLen>},
      {"retain", {A, F}, {arr, "filter: FnPtr", array_result},
       "Keep the elements for which a function returns `true`; return the others as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.retain(|v| v >= 3);\n\n"
       "print(x);    // prints \"[3, 4, 5]\"\n\nprint(y);    // prints \"[1, 2]\"\n```",
       nullptr, &p::drain_or_retain<false, P>},
      {"retain", {A, X}, {arr, "range: ExclusiveRange", "Array"},
       "Keep the elements of an exclusive `range`; return the others as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.retain(1..4);\n\n"
       "print(x);    // prints \"[2, 3, 4]\"\n\nprint(y);    // prints \"[1, 5]\"\n```",
       &p::retain<SliceArgs::Range>},
      {"retain", {A, N}, {arr, "range: InclusiveRange", "Array"},
       "Keep the elements of an inclusive `range`; return the others as a new array.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.retain(1..=3);\n\n"
       "print(x);    // prints \"[2, 3, 4]\"\n\nprint(y);    // prints \"[1, 5]\"\n```",
       &p::retain<SliceArgs::Range>},
      {"retain", {A, I, I}, {arr, "start: INT", "len: INT", "Array"},
       "Keep `len` elements from the `start` position; return the others as a new array.\n\n"
       "* If `start` < 0, position counts from the end of the array (`-1` is the last element).\n"
       "* If `start` < -length of array, position counts from the beginning of the array.\n"
       "* If `start` ≥ length of array, all elements are removed returned.\n"
       "* If `len` ≤ 0, all elements are removed and returned.\n"
       "* If `start` position + `len` ≥ length of array, entire portion of the array before the `start` position is removed and returned.\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.retain(1, 2);\n\n"
       "print(x);    // prints \"[2, 3]\"\n\nprint(y);    // prints \"[1, 4, 5]\"\n```",
       &p::retain<SliceArgs::StartLen>},
      {"==", {A, A}, {"array1: &mut Array", "array2: Array", bool_result},
       "Return `true` if two arrays are equal (i.e. all elements are equal and in the same order).\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\nlet y = [1, 2, 3, 4, 5];\n\nprint(x == y);     // prints true\n```",
       nullptr, &p::arrays_equal<true>, true},
      {"!=", {A, A}, {"array1: &mut Array", "array2: Array", bool_result},
       "Return `true` if two arrays are not-equal (i.e. any element not equal or not in the same order).\n\n"
       "# Example\n\n```vesk\nlet x = [1, 2, 3, 4, 5];\nlet y = [1, 2, 3, 4, 5];\n\nprint(x != y);     // prints false\n```",
       nullptr, &p::arrays_equal<false>, true},
      // The callback named by a string: deprecated forms, registered last.
      {"map", {A, S}, {arr, "mapper: &str", array_result},
       "Iterate through all the elements in the array, applying a function named by `mapper` to each element in turn, and return the results as a new array.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.map(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn square(x) { x * x }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.map(\"square\");\n\nprint(y);    // prints \"[1, 4, 9, 16, 25]\"\n```",
       nullptr, &p::map<Named>},
      {"filter", {A, S}, {arr, "filter_func: &str", array_result},
       "Iterate through all the elements in the array, applying a function named by `filter_func` to each element in turn, and return a copy of all elements (in order) that return `true` as a new array.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.filter(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn screen(x, i) { x * i >= 10 }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.filter(\"screen\");\n\nprint(y);    // prints \"[3, 4, 5]\"\n```",
       nullptr, &p::filter<Named>},
      {"index_of", {A, S}, {arr, "filter: &str", int_result},
       "Iterate through all the elements in the array, applying a function named by `filter` to each element in turn, and return the index of the first element that returns `true`; a string that names no function is looked for as an element. If no element returns `true`, `-1` is returned.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.index_of(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn is_special(x) { x > 3 }\n\nlet x = [1, 2, 3, 4, 5, 1, 2, 3, 4, 5];\n\nprint(x.index_of(\"is_special\"));   // prints 3\n```",
       nullptr, &p::index_of_name<false>, true},
      {"index_of", {A, S, I}, {arr, "filter: &str", "start: INT", int_result},
       "Iterate through all the elements in the array, starting from a particular `start` position, applying a function named by `filter` to each element in turn, and return the index of the first element that returns `true`; a string that names no function is looked for as an element. If no element returns `true`, `-1` is returned.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.index_of(Fn(\"fn_name\"), start)` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn plural(x) { x > 1 }\n\nlet x = [1, 2, 3, 4, 5, 1, 2, 3, 4, 5];\n\nprint(x.index_of(\"plural\", 3));    // prints 3\n```",
       nullptr, &p::index_of_name<true>, true},
      {"some", {A, S}, {arr, "filter: &str", bool_result},
       "Return `true` if any element in the array that returns `true` when applied a function named by `filter`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.some(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn large(x) { x > 3 }\n\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.some(\"large\"));    // prints true\n```",
       nullptr, &p::some_or_all<false, Named>, true},
      {"all", {A, S}, {arr, "filter: &str", bool_result},
       "Return `true` if all elements in the array return `true` when applied a function named by `filter`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.all(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn large(x) { x > 3 }\n\nlet x = [1, 2, 3, 4, 5];\n\nprint(x.all(\"large\"));     // prints false\n```",
       nullptr, &p::some_or_all<true, Named>, true},
      {"dedup", {A, S}, {arr, "comparer: &str", unit},
       "Remove duplicated _consecutive_ elements from the array that return `true` when applied a function named by `comparer`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.dedup(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element1`: copy of the current array element to compare\n* `element2`: copy of the next array element to compare\n\n"
       "# Example\n\n```vesk\nfn large_diff(a, b) { a >= b }\n\nlet x = [1, 2, 2, 2, 3, 1, 2, 3, 4, 3, 3, 2, 1];\n\nx.dedup(\"large_diff\");\n\nprint(x);    // prints \"[1, 2, 3, 4]\"\n```",
       nullptr, &p::dedup_by<Named>},
      {"reduce", {A, S}, {arr, "reducer: &str", "VeskResult"},
       "Reduce an array by iterating through all elements while applying a function named by `reducer`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.reduce(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `result`: accumulated result, initially `()`\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn process(r, x) { x + (r ?? 0) }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce(\"process\");\n\nprint(y);    // prints 15\n```",
       nullptr, &p::reduce<false, false, Named>, true},
      {"reduce", {A, S, D}, {arr, "reducer: &str", "initial: Dynamic", "VeskResult"},
       "Reduce an array by iterating through all elements while applying a function named by `reducer`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.reduce(Fn(\"fn_name\"), initial)` instead.\n\n"
       "# Function Parameters\n\n* `result`: accumulated result, starting with the value of `initial`\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn process(r, x) { x + r }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce(\"process\", 5);\n\nprint(y);    // prints 20\n```",
       nullptr, &p::reduce<false, true, Named>, true},
      {"reduce_rev", {A, S}, {arr, "reducer: &str", "VeskResult"},
       "Reduce an array by iterating through all elements, in _reverse_ order, while applying a function named by `reducer`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.reduce_rev(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `result`: accumulated result, initially `()`\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn process(r, x) { x + (r ?? 0) }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce_rev(\"process\");\n\nprint(y);    // prints 15\n```",
       nullptr, &p::reduce<true, false, Named>, true},
      {"reduce_rev", {A, S, D}, {arr, "reducer: &str", "initial: Dynamic", "VeskResult"},
       "Reduce an array by iterating through all elements, in _reverse_ order, while applying a function named by `reducer`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.reduce_rev(Fn(\"fn_name\"), initial)` instead.\n\n"
       "# Function Parameters\n\n* `result`: accumulated result, starting with the value of `initial`\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn process(r, x) { x + r }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.reduce_rev(\"process\", 5);\n\nprint(y);    // prints 20\n```",
       nullptr, &p::reduce<true, true, Named>, true},
      {"sort", {A, S}, {arr, "comparer: &str", unit},
       "Sort the array based on applying a function named by `comparer`.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.sort(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element1`: copy of the current array element to compare\n* `element2`: copy of the next array element to compare\n\n## Return Value\n\n* Any integer > 0 if `element1 > element2`\n* Zero if `element1 == element2`\n* Any integer < 0 if `element1 < element2`\n\n"
       "# Example\n\n```vesk\nfn reverse(a, b) { b - a }\n\nlet x = [1, 3, 5, 7, 9, 2, 4, 6, 8, 10];\n\nx.sort(\"reverse\");\n\nprint(x);    // prints \"[10, 9, 8, 7, 6, 5, 4, 3, 2, 1]\"\n```",
       nullptr, &p::sort_by<Named>},
      {"drain", {A, S}, {arr, "filter: &str", array_result},
       "Remove all elements in the array that return `true` when applied a function named by `filter` and return them as a new array.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.drain(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn small(x) { x < 3 }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.drain(\"small\");\n\nprint(x);    // prints \"[3, 4, 5]\"\n\nprint(y);    // prints \"[1, 2]\"\n```",
       nullptr, &p::drain_or_retain<true, Named>},
      {"retain", {A, S}, {arr, "filter: &str", array_result},
       "Remove all elements in the array that do not return `true` when applied a function named by `filter` and return them as a new array.\n\n"
       "# Deprecated API\n\nThis method is deprecated and will be removed from the next major version.\nUse `array.retain(Fn(\"fn_name\"))` instead.\n\n"
       "# Function Parameters\n\n* `element`: copy of array element\n* `index` _(optional)_: current index in the array\n\n"
       "# Example\n\n```vesk\nfn large(x) { x >= 3 }\n\nlet x = [1, 2, 3, 4, 5];\n\nlet y = x.retain(\"large\");\n\nprint(x);    // prints \"[3, 4, 5]\"\n\nprint(y);    // prints \"[1, 2]\"\n```",
       nullptr, &p::drain_or_retain<false, Named>},
  };
  // Keeps the order of the table, so the deprecated string forms also come last in the result.
  std::vector<PackageFn> out;
  for (const p::Row& r : rows) {
    // `+` is the one function that takes its first array by value.
    const bool method = r.name != "+";
    // Copies the row into owned strings and lists, because the table is a local that goes away on
    // return; the doc view may stay, as it points to a literal. Designated initializers have to
    // follow the order in which PackageFn declares its members.
    out.push_back({.name = std::string(r.name), .types = r.types, .params = r.params, .doc = r.doc,
                   .call = r.call, .context_call = r.context_call, .getter = r.getter, .method = method,
                   .appends = r.appends});
    out.back().pure = r.pure;
  }
  return out;
}

// Installs the package in a module: its flag, its functions and the iteration of arrays. Refused
// rows are handed back to the caller and do not stop the rest of the setup.
std::vector<NativeRefusal> register_array_basic_package(Module& module) {
  // Set with |= so that flags the module already carries are kept.
  module.flags |= module_flags::kStandardLibrary;
  std::vector<NativeRefusal> refusals = register_package_rows(module, array_basic_package_rows());
  // This is what lets a `for` loop walk an array. It is set whether or not any row was refused.
  module.set_type_iterator(kArrayType, &array_items);
  return refusals;
}

}  // namespace knotwarden::engine
