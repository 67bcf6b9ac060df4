// The `iter_basic` package: `range` over every integer width and step
// ranges over every number type, the character and bit streams `chars`
// and `bits`, the properties of the two INT ranges, and the type iterators
// through which `for` walks arrays, strings, ranges, step ranges and
// streams. Items are computed on demand; a step range that would overflow
// its type ends instead of wrapping.
#include <limits>
#include <memory>
#include <vector>

#include "knotwarden/base/decimal_math.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/engine/packages/iter_state.hpp"
#include "knotwarden/engine/packages/number_ops.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {

namespace iter_pkg {
namespace {

using Args = std::span<Dynamic*>;
// Also serves as "no limit" for the number of characters to collect.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// ---- Ranges and step ranges ----

// The addition a step range steps by: checked for the integers and
// decimals, plain for floats.
template <class T>
std::optional<T> step_add(const T& x, const T& y) {
  // An empty result means overflow: 120 + 10 in i8 gives nullopt. The double branch always gives a
  // value, so a float range is ended by comparison with its bound and not by a failed addition.
  if constexpr (std::is_same_v<T, double>) {
    return x + y;
  } else if constexpr (std::is_same_v<T, base::Decimal>) {
    return base::decimal_add(x, y);
  } else {
    T r{};
    if (__builtin_add_overflow(x, y, &r)) return std::nullopt;
    return r;
  }
}

// The bounds are not compared here. A reversed pair such as range(8, 5) still makes a range, and
// iterate_range then yields nothing because 8 < 5 is false.
template <class T>
EvalResult make_range(Args a) {
  const T from = arg_as<T>(a[0]);
  const T to = arg_as<T>(a[1]);
  return make_custom(IntegerRange<T>{from, to});
}

// A step that does not move `from` is refused; a step away from `to`, or
// one whose first addition overflows, makes an empty range.
template <class T>
EvalResult make_step_range(T from, T to, T step) {
  // The step is judged by a trial addition, not by comparing it with zero. That also catches a
  // float step lost to rounding: 1e16 + 1.0 equals 1e16, so a step of 1.0 from there is refused.
  // The test comes before the bounds are compared, so range(5, 5, 0) is an error and not an empty
  // range.
  const std::optional<T> n = step_add(from, step);
  if (n && *n == from) {
    return fail(in_function_call("range", {}, eval_error_with(EvalErrorKind::ErrorArithmetic, "step value cannot be zero"),
                                 Position::none()));
  }
  // 1 counts up, -1 counts down and 0 means no items. From 8 to 18 a step of 3 reaches 11 and
  // gives 1, while a step of -3 reaches 5 and leaves 0. Equal bounds leave 0 as well. In i8,
  // range(120, 127, 10) overflows on the first addition and is empty, although 120 lies inside the
  // bounds.
  std::int8_t dir = 0;
  if (n) {
    if (from < to) dir = *n > from ? 1 : 0;
    else if (to < from) dir = *n < from ? -1 : 0;
  }
  return make_custom(StepRange<T>{from, to, step, dir});
}

// The row's type words have already selected T, so the three arguments are read as T without a
// check here.
template <class T>
EvalResult step_range(Args a) {
  return make_step_range(arg_as<T>(a[0]), arg_as<T>(a[1]), arg_as<T>(a[2]));
}

template <class T>
EvalResult step_range_of_range(Args a) {
  const Dynamic& r = arg_content(a[0]);
  T start{};
  T end{};
  // The exclusive INT range is a type of the engine's own, while the other widths are custom
  // values. step_rows picks the type word by the same test, so the two must change together. The
  // pointers are used unchecked because that word decides which values arrive here.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    const ExclusiveRange* x = view_exclusive_range(&r);
    start = x->start;
    end = x->end;
  } else {
    const IntegerRange<T>* x = custom_data<IntegerRange<T>>(r);
    start = x->start;
    end = x->end;
  }
  return make_step_range(start, end, arg_as<T>(a[1]));
}

// ---- Range properties ----

IntRangeBounds bounds(const Dynamic* p) { return *int_range_bounds(arg_content(p)); }

// These functions serve both INT range types, since bounds() reads either kind and reports which
// one it was.
EvalResult range_start(Args a) { return Dynamic::from_int(bounds(a[0]).start); }
EvalResult range_end(Args a) { return Dynamic::from_int(bounds(a[0]).end); }
EvalResult range_is_inclusive(Args a) { return Dynamic::from_bool(bounds(a[0]).inclusive); }
EvalResult range_is_exclusive(Args a) { return Dynamic::from_bool(!bounds(a[0]).inclusive); }
EvalResult range_is_empty(Args a) { return Dynamic::from_bool(bounds(a[0]).empty()); }

// For 1..5 the value 5 fails 5 < 5, and for 1..=5 it passes 5 <= 5. An exhausted inclusive range
// is tested like an exclusive one, so its end no longer counts as contained.
EvalResult range_contains(Args a) {
  const IntRangeBounds r = bounds(a[0]);
  const std::int64_t v = arg_as<std::int64_t>(a[1]);
  if (v < r.start) return Dynamic::from_bool(false);
  if (!r.inclusive || r.exhausted) return Dynamic::from_bool(v < r.end);
  return Dynamic::from_bool(v <= r.end);
}

// ---- Character and bit streams ----

std::uint64_t magnitude(std::int64_t x) { return 0 - static_cast<std::uint64_t>(x); }

// Skip and take count characters, not bytes: "héllo" with skip 1 and take 2 gives é and l,
// although é fills two bytes. Decoding starts at the front even for a large skip, and a skip past
// the end gives an empty list.
std::vector<char32_t> collect_chars(std::string_view text, std::uint64_t skip, std::uint64_t take) {
  std::vector<char32_t> out;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < text.size() && out.size() < take;) {
    const base::Utf8Char c = base::decode_utf8(text, i);
    // The counter advances for skipped and kept characters alike, so it is the index of the
    // character just decoded.
    if (seen++ >= skip) out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

// Counts with the same decoder and step as collect_chars, so an index worked out from this count
// means the same character there.
std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += base::decode_utf8(text, i).len;
  return n;
}

// The view does not own the text. The stream functions copy the code points out before they
// return, so no stream refers back to the argument.
std::string_view text_of(const Dynamic* p) { return arg_content(p).as_string().view(); }

// A start that counts from the end when negative.
std::uint64_t char_skip(std::string_view text, std::int64_t start) {
  // A start past the end is passed on as it is, and collect_chars then finds nothing to keep. The
  // text is counted only for a negative start.
  if (start >= 0) return static_cast<std::uint64_t>(start);
  const std::uint64_t count = char_count(text);
  // In "hello", -2 gives 5 - 2 = 3 and so starts at the second l. A start of -9 reaches before the
  // text and gives 0, the whole string, not an error.
  return magnitude(start) <= count ? count - magnitude(start) : 0;
}

EvalResult chars_stream(std::vector<char32_t> chars) { return make_custom(CharsStream{std::move(chars)}); }

EvalResult chars_all(Args a) { return chars_stream(collect_chars(text_of(a[0]), 0, kMaxInt)); }

EvalResult chars_from(Args a) {
  const std::string_view text = text_of(a[0]);
  return chars_stream(collect_chars(text, char_skip(text, arg_as<std::int64_t>(a[1])), kMaxInt));
}

// "hello" with start -3 and length 2 skips 2 characters and gives "ll". A length beyond the end
// just stops at the last character.
EvalResult chars_portion(Args a) {
  const std::string_view text = text_of(a[0]);
  const std::int64_t len = arg_as<std::int64_t>(a[2]);
  // Must come before the cast below: a length of -1 would turn into a huge unsigned count and take
  // the whole rest of the text.
  if (len <= 0) return chars_stream({});
  return chars_stream(collect_chars(text, char_skip(text, arg_as<std::int64_t>(a[1])), static_cast<std::uint64_t>(len)));
}

EvalResult chars_range(Args a) {
  const IntRangeBounds r = bounds(a[1]);
  const std::int64_t first = r.start > 0 ? r.start : 0;
  std::int64_t take = 0;
  if (r.inclusive) {
    // The upper clamp keeps the + 1 below from overflowing when the range ends at the largest INT.
    // The lower clamp turns a reversed range into a count of zero: for 5..=2, last becomes 4 and
    // take is 4 - 5 + 1 = 0. For 2..=6 take is 5.
    const std::int64_t last = std::min(std::max(r.end, first - 1), kMaxInt - 1);
    take = last - first + 1;
  } else {
    // Raising the end to at least first makes a reversed range count zero instead of negative:
    // 2..5 takes 3 and 5..2 takes 0.
    take = std::max(r.end, first) - first;
  }
  if (take <= 0) return chars_stream({});
  return chars_stream(collect_chars(text_of(a[0]), static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(take)));
}

// Position must lie in 0 to 63, since a shift by 64 is undefined; the callers ensure this. The
// shift is done on the signed value, so copies of the sign bit come in at the top. Remaining is
// set so that the stream ends at or before bit 63.
EvalResult bit_stream(std::int64_t value, int position, std::uint64_t remaining) {
  return make_custom(BitRange{static_cast<std::uint64_t>(value >> position), 0, static_cast<std::size_t>(remaining)});
}

// Maps a script position to a bit number from 0 to 63. Negative positions count from the top: -1
// becomes 63 and -64 becomes 0. Both 64 and -65 are errors, unlike the character functions, which
// accept a start outside the text.
EngineResult<int> bit_start(std::int64_t from) {
  if (from >= 0 && from < 64) return static_cast<int>(from);
  if (from >= -64 && from < 0) return static_cast<int>(from + 64);
  return std::unexpected(bit_field_bounds(64, from, Position::none()));
}

EvalResult bits_all(Args a) { return bit_stream(arg_as<std::int64_t>(a[0]), 0, 64); }

// Takes what is left above the start: from -1 the position is 63 and the stream holds one bit.
EvalResult bits_from(Args a) {
  auto p = bit_start(arg_as<std::int64_t>(a[1]));
  if (!p) return fail(std::move(p.error()));
  return bit_stream(arg_as<std::int64_t>(a[0]), *p, static_cast<std::uint64_t>(64 - *p));
}

// The start is checked before the length, so a bad position is an error even when the length is
// zero or negative.
EvalResult bits_portion(Args a) {
  auto p = bit_start(arg_as<std::int64_t>(a[1]));
  if (!p) return fail(std::move(p.error()));
  const std::int64_t len = arg_as<std::int64_t>(a[2]);
  const std::int64_t room = 64 - *p;
  // Start 60 with length 10 has room for 4 bits and yields 4. A negative length becomes 0 before
  // the cast to unsigned.
  return bit_stream(arg_as<std::int64_t>(a[0]), *p, static_cast<std::uint64_t>(len < 0 ? 0 : std::min(len, room)));
}

EvalResult bits_range(Args a) {
  const IntRangeBounds r = bounds(a[1]);
  // A negative start is raised to 0 here and does not count from the top bit as it does in
  // bit_start.
  const std::int64_t position = r.start > 0 ? r.start : 0;
  // Keeps the shift in bit_stream below 64. An empty range that starts too high, such as 70..70,
  // fails here too.
  if (position >= 64) return fail(bit_field_bounds(64, r.start, Position::none()));
  // Both forms reach the same count for the same bits: 10..=23 gives 23 - 10 + 1 = 14 and 10..24
  // gives 24 - 10 = 14. An end above the top bit is cut, so 0..=100 gives 64. For a reversed range
  // the inner max brings the count to 0.
  const std::int64_t remaining = r.inclusive ? std::min<std::int64_t>(63, std::max(r.end, position - 1)) - position + 1
                                             : std::min<std::int64_t>(64, std::max(r.end, position)) - position;
  return bit_stream(arg_as<std::int64_t>(a[0]), static_cast<int>(position), static_cast<std::uint64_t>(remaining));
}

// ---- Type iterators ----

using Item = std::optional<EvalResult>;

// The range is copied into the closure, which advances only its own copy. Start goes up by one
// only while it is below end, so the increment cannot overflow: in u8, 250..255 yields 250 to 254
// and start rests at 255.
template <class T>
ItemSource iterate_range(Dynamic v) {
  IntegerRange<T> r = *custom_data<IntegerRange<T>>(v);
  return [r]() mutable -> Item {
    if (!(r.start < r.end)) return std::nullopt;
    return EvalResult(number_value(r.start++));
  };
}

// Yielding `end` marks the range finished, so no value past it is computed.
// (The `i64` ranges have their iterators beside the module, where `for`
// knows them.)
template <class T>
ItemSource iterate_range_inclusive(Dynamic v) {
  IntegerRangeInclusive<T> r = *custom_data<IntegerRangeInclusive<T>>(v);
  return [r]() mutable -> Item {
    if (r.finished || r.start > r.end) return std::nullopt;
    // For 254..=255 in u8, this line yields 254 and moves start to 255. The next call sets the
    // mark and yields 255 without incrementing, where an increment would wrap to 0 and the walk
    // would begin again.
    if (r.start < r.end) return EvalResult(number_value(r.start++));
    r.finished = true;
    return EvalResult(number_value(r.start));
  };
}

// The value whose successor would overflow ends the range undelivered.
template <class T>
ItemSource iterate_step_range(Dynamic v) {
  StepRange<T> r = *custom_data<StepRange<T>>(v);
  return [r]() mutable -> Item {
    if (r.dir == 0) return std::nullopt;
    // The successor is computed before the item is handed out. In u8, range(250, 255, 3) yields
    // 250 and moves to 253; the next call finds that 256 does not fit and ends, so 253 is not
    // delivered. The state is left as it was, so further calls end the same way.
    const std::optional<T> next = step_add(r.from, r.step);
    if (!next) return std::nullopt;
    T item = std::move(r.from);
    r.from = *next;
    // Only the next call sees the zero, so the current item is still delivered. For range(8, 18,
    // 3) the items are 8, 11, 14 and 17; with 17 the stored value becomes 20, which is not below
    // 18.
    if ((r.dir > 0 && !(r.from < r.to)) || (r.dir < 0 && !(r.to < r.from))) r.dir = 0;
    return EvalResult(number_value(std::move(item)));
  };
}

// Registers the exclusive and the inclusive walk of one width together, so that neither is left
// out when a width is added.
template <class T>
void set_range_iterators(Module& module) {
  module.set_type_iterator(custom_type_word<IntegerRange<T>>(), &iterate_range<T>);
  module.set_type_iterator(custom_type_word<IntegerRangeInclusive<T>>(), &iterate_range_inclusive<T>);
}

// The characters are held through a shared pointer, so copying the returned closure does not copy
// the list. Each copy keeps its own index and walks independently.
ItemSource iterate_chars(std::vector<char32_t> chars) {
  auto held = std::make_shared<const std::vector<char32_t>>(std::move(chars));
  return [held, i = std::size_t{0}]() mutable -> Item {
    if (i >= held->size()) return std::nullopt;
    return EvalResult(Dynamic::from_char((*held)[i++]));
  };
}

// Copies the remaining characters out, because v ends with this function while the closure lives
// on.
ItemSource iterate_chars_stream(Dynamic v) { return iterate_chars(custom_data<CharsStream>(v)->remaining); }

// The whole string is decoded when the loop starts, so memory grows with its full length even if
// the loop stops early.
ItemSource iterate_string(Dynamic v) { return iterate_chars(collect_chars(v.as_string().view(), 0, kMaxInt)); }

// Yields the lowest bit first: value 6 with three bits left gives false, true, true. The count of
// bits left ends the walk, not the value reaching zero, so leading zero bits are delivered as
// well.
ItemSource iterate_bit_range(Dynamic v) {
  BitRange r = *custom_data<BitRange>(v);
  return [r]() mutable -> Item {
    if (r.left == 0) return std::nullopt;
    const bool bit = (r.value & 1) != 0;
    // The cast to signed makes the shift copy the sign bit down, in line with bit_stream.
    r.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(r.value) >> 1);
    --r.left;
    return EvalResult(Dynamic::from_bool(bit));
  };
}

// Walks a copy of the blob held by the closure, so the length and bytes are those at the start of
// the loop. Items are custom values of the element type, not INT.
ItemSource iterate_blob(Dynamic v) {
  auto bytes = std::make_shared<const Blob>(v.as_blob());
  return [bytes, i = std::size_t{0}]() mutable -> Item {
    if (i >= bytes->size()) return std::nullopt;
    return EvalResult(make_custom((*bytes)[i++]));
  };
}

// ---- Tables ----

std::string param(std::string_view name, std::string_view type) { return std::string(name) + ": " + std::string(type); }

constexpr std::string_view kRangeDoc =
    "Return an iterator over the exclusive range of `from..to`.\n"
    "The value `to` is never included.\n\n"
    "# Example\n\n```vesk\n// prints all values from 8 to 17\nfor n in range(8, 18) {\n    print(n);\n}\n```";
constexpr std::string_view kStepDoc =
    "Return an iterator over the exclusive range of `from..to`, each iteration increasing by `step`.\n\n"
    "A step that moves away from `to` gives no items; a step that does not move `from` is an error.\n\n"
    "# Example\n\n```vesk\n// prints all values from 8 to 17 in steps of 3\nfor n in range(8, 18, 3) {\n    print(n);\n}\n```";
constexpr std::string_view kStepOfRangeDoc =
    "Return an iterator over an exclusive range, each iteration increasing by `step`.\n\n"
    "A step that moves away from the end gives no items; a step that does not move the start is an error.\n\n"
    "# Example\n\n```vesk\n// prints all values from 8 to 17 in steps of 3\nfor n in range(8..18, 3) {\n    print(n);\n}\n```";

// `range` over two bounds of an integer type, with the for-loop iterator
// of the ranges it makes.
template <class T>
PackageFn range_row(std::string_view t) {
  // Both bounds share one type word, so mixed widths do not match this row. The last text in
  // params is the result type, which is why there are three texts for two types.
  const TypeWord w = number_type_word<T>();
  return {.name = "range", .types = {w, w},
          .params = {param("from", t), param("to", t), "Range<" + std::string(t) + " >"}, .doc = kRangeDoc,
          .call = &make_range<T>};
}

// Gives two rows for each number type: from, to and step as separate arguments, or a ready range
// followed by the step. Both end in make_step_range and so follow the same rules.
template <class T>
std::vector<PackageFn> step_rows(std::string_view t) {
  const TypeWord w = number_type_word<T>();
  const std::string result = "VeskResultOf<StepRange<" + std::string(t) + ">>";
  std::vector<PackageFn> rows{
      {.name = "range", .types = {w, w, w}, .params = {param("from", t), param("to", t), param("step", t), result},
       .doc = kStepDoc, .call = &step_range<T>},
  };
  // Must agree with the branch in step_range_of_range, which reads the argument according to this
  // same choice.
  const TypeWord range_word =
      std::is_same_v<T, std::int64_t> ? kExclusiveRangeType : custom_type_word<IntegerRange<T>>();
  rows.push_back({.name = "range", .types = {range_word, w},
                  .params = {"range: std::ops::Range<" + std::string(t) + " >", param("step", t), result},
                  .doc = kStepOfRangeDoc, .call = &step_range_of_range<T>});
  return rows;
}

// Rows of one name are told apart by their parameter types. The exclusive and inclusive forms
// share a function, since the bounds carry the difference. The `bits` rows declare a fallible
// result because a position outside the 64 bits is an error, while the `chars` functions clamp or
// give an empty stream.
std::vector<PackageFn> stream_rows() {
  const TypeWord s = kStringType;
  const TypeWord i = kIntType;
  return {
      {.name = "chars", .types = {s, kExclusiveRangeType}, .params = {"string: &str", "range: ExclusiveRange", "CharsStream"},
       .doc = "Return an iterator over an exclusive range of characters in the string.\n\n"
              "# Example\n\n```vesk\nfor ch in \"hello, world!\".chars(2..5) {\n    print(ch);\n}\n```",
       .call = &chars_range},
      {.name = "chars", .types = {s, kInclusiveRangeType}, .params = {"string: &str", "range: InclusiveRange", "CharsStream"},
       .doc = "Return an iterator over an inclusive range of characters in the string.\n\n"
              "# Example\n\n```vesk\nfor ch in \"hello, world!\".chars(2..=6) {\n    print(ch);\n}\n```",
       .call = &chars_range},
      {.name = "chars", .types = {s, i, i}, .params = {"string: &str", "start: INT", "len: INT", "CharsStream"},
       .doc = "Return an iterator over a portion of characters in the string.\n\n"
              "* If `start` < 0, position counts from the end of the string (`-1` is the last character).\n"
              "* If `len` ≤ 0, no character is yielded.\n\n"
              "# Example\n\n```vesk\nfor ch in \"hello, world!\".chars(2, 4) {\n    print(ch);\n}\n```",
       .call = &chars_portion},
      {.name = "chars", .types = {s, i}, .params = {"string: &str", "start: INT", "CharsStream"},
       .doc = "Return an iterator over the characters in the string starting from the `start` position.\n\n"
              "* If `start` < 0, position counts from the end of the string (`-1` is the last character).\n\n"
              "# Example\n\n```vesk\nfor ch in \"hello, world!\".chars(2) {\n    print(ch);\n}\n```",
       .call = &chars_from},
      {.name = "chars", .types = {s}, .params = {"string: &str", "CharsStream"},
       .doc = "Return an iterator over the characters in the string.\n\n"
              "# Example\n\n```vesk\nfor ch in \"hello, world!\".chars() {\n    print(ch);\n}\n```",
       .call = &chars_all},
      {.name = "get$chars", .types = {s}, .params = {"string: &str", "CharsStream"},
       .doc = "Return an iterator over all the characters in the string.\n\n"
              "# Example\n\n```vesk\nfor ch in \"hello, world!\".chars {\n    print(ch);\n}\n```",
       .call = &chars_all},
      {.name = "bits", .types = {i, kExclusiveRangeType}, .params = {"value: INT", "range: ExclusiveRange", fallible("BitRange")},
       .doc = "Return an iterator over an exclusive range of bits in the number.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nfor bit in x.bits(10..24) {\n    print(bit);\n}\n```",
       .call = &bits_range},
      {.name = "bits", .types = {i, kInclusiveRangeType}, .params = {"value: INT", "range: InclusiveRange", fallible("BitRange")},
       .doc = "Return an iterator over an inclusive range of bits in the number.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nfor bit in x.bits(10..=23) {\n    print(bit);\n}\n```",
       .call = &bits_range},
      {.name = "bits", .types = {i, i, i}, .params = {"value: INT", "from: INT", "len: INT", fallible("BitRange")},
       .doc = "Return an iterator over a portion of bits in the number.\n\n"
              "* If `start` < 0, position counts from the MSB (Most Significant Bit).\n"
              "* If `len` ≤ 0, an empty iterator is returned.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nfor bit in x.bits(10, 8) {\n    print(bit);\n}\n```",
       .call = &bits_portion},
      {.name = "bits", .types = {i, i}, .params = {"value: INT", "from: INT", fallible("BitRange")},
       .doc = "Return an iterator over the bits in the number starting from the specified `start` position.\n\n"
              "If `start` < 0, position counts from the MSB (Most Significant Bit).\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nfor bit in x.bits(10) {\n    print(bit);\n}\n```",
       .call = &bits_from},
      {.name = "bits", .types = {i}, .params = {"value: INT", fallible("BitRange")},
       .doc = "Return an iterator over all the bits in the number.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nfor bit in x.bits() {\n    print(bit);\n}\n```",
       .call = &bits_all},
      {.name = "get$bits", .types = {i}, .params = {"value: INT", fallible("BitRange")},
       .doc = "Return an iterator over all the bits in the number.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nfor bit in x.bits {\n    print(bit);\n}\n```",
       .call = &bits_all},
  };
}

// Called once for each INT range type. The rows differ in type word and texts, while the functions
// behind them are the same.
std::vector<PackageFn> property_rows(bool inclusive) {
  const TypeWord w = inclusive ? kInclusiveRangeType : kExclusiveRangeType;
  const std::string self = inclusive ? "range: &mut InclusiveRange" : "range: &mut ExclusiveRange";
  const std::string_view start_doc =
      inclusive ? "Return the start of the inclusive range." : "Return the start of the exclusive range.";
  const std::string_view end_doc = inclusive ? "Return the end of the inclusive range." : "Return the end of the exclusive range.";
  const auto prop = [&](std::string name, std::string result, std::string_view doc, PackageCall call) {
    PackageFn f{.name = std::move(name), .types = {w}, .params = {self, std::move(result)}, .doc = doc, .call = call,
                .getter = true, .method = true};
    // The receiver text says `&mut`, yet the property functions only read the range, so they are
    // marked pure explicitly.
    f.pure = true;
    return f;
  };
  return {
      prop("start", "INT", start_doc, &range_start),
      prop("end", "INT", end_doc, &range_end),
      prop("is_inclusive", "bool", "Return `true` if the range is inclusive.", &range_is_inclusive),
      prop("is_exclusive", "bool", "Return `true` if the range is exclusive.", &range_is_exclusive),
      prop("is_empty", "bool", "Return true if the range contains no items.", &range_is_empty),
      {.name = "contains", .types = {w, kIntType}, .params = {self, "value: INT", "bool"},
       .doc = "Return `true` if the range contains a specified value.", .call = &range_contains, .method = true},
  };
}

}  // namespace
}  // namespace iter_pkg

// FLOAT and Decimal appear only with a step. The plain two-bound form is limited to integers,
// whose ranges advance by one.
std::vector<PackageFn> iter_basic_package_rows() {
  namespace p = iter_pkg;
  // i64 is INT: its rows come again after u32 and replace the INT ones,
  // under the i64 descriptions.
  std::vector<std::vector<PackageFn>> parts{
      {p::range_row<std::int64_t>("INT"), p::range_row<std::int8_t>("i8"), p::range_row<std::uint8_t>("u8"),
       p::range_row<std::int16_t>("i16"), p::range_row<std::uint16_t>("u16"), p::range_row<std::int32_t>("i32"),
       p::range_row<std::uint32_t>("u32"), p::range_row<std::int64_t>("i64"), p::range_row<std::uint64_t>("u64"),
       p::range_row<Int128>("i128"), p::range_row<UInt128>("u128")},
      p::step_rows<std::int64_t>("INT"),
      p::step_rows<std::int8_t>("i8"),
      p::step_rows<std::uint8_t>("u8"),
      p::step_rows<std::int16_t>("i16"),
      p::step_rows<std::uint16_t>("u16"),
      p::step_rows<std::int32_t>("i32"),
      p::step_rows<std::uint32_t>("u32"),
      p::step_rows<std::int64_t>("i64"),
      p::step_rows<std::uint64_t>("u64"),
      p::step_rows<Int128>("i128"),
      p::step_rows<UInt128>("u128"),
      p::step_rows<double>("FLOAT"),
      p::step_rows<base::Decimal>("Decimal"),
      p::stream_rows(),
      p::property_rows(false),
      p::property_rows(true),
  };
  std::vector<PackageFn> rows;
  // Keeps the order of the parts, on which the replacement of the INT rows by the i64 rows
  // depends.
  for (auto& part : parts) {
    for (PackageFn& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

// Sets the iterators first and the functions afterwards. Iterators are found by type word, so each
// type the rows can produce needs its own entry.
std::vector<NativeRefusal> register_iter_basic_package(Module& module) {
  namespace p = iter_pkg;
  module.flags |= module_flags::kStandardLibrary;
  module.set_type_iterator(kBlobType, &p::iterate_blob);
  module.set_type_iterator(kStringType, &p::iterate_string);
  module.set_type_iterator(custom_type_word<CharsStream>(), &p::iterate_chars_stream);
  module.set_type_iterator(custom_type_word<BitRange>(), &p::iterate_bit_range);
  module.set_type_iterator(kExclusiveRangeType, &int_range_items);
  module.set_type_iterator(kInclusiveRangeType, &int_range_inclusive_items);
  // The 64-bit signed width is absent from this group because the two INT range types were given
  // their iterators just above.
  p::set_range_iterators<std::int8_t>(module);
  p::set_range_iterators<std::uint8_t>(module);
  p::set_range_iterators<std::int16_t>(module);
  p::set_range_iterators<std::uint16_t>(module);
  p::set_range_iterators<std::int32_t>(module);
  p::set_range_iterators<std::uint32_t>(module);
  p::set_range_iterators<std::uint64_t>(module);
  p::set_range_iterators<Int128>(module);
  p::set_range_iterators<UInt128>(module);
  // A step range is a separate type for each number type, INT, FLOAT and Decimal included. A type
  // added to step_rows needs a line here too, or `for` gets no iterator for its step ranges from
  // this package.
  module.set_type_iterator(custom_type_word<StepRange<std::int64_t>>(), &p::iterate_step_range<std::int64_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::int8_t>>(), &p::iterate_step_range<std::int8_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::uint8_t>>(), &p::iterate_step_range<std::uint8_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::int16_t>>(), &p::iterate_step_range<std::int16_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::uint16_t>>(), &p::iterate_step_range<std::uint16_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::int32_t>>(), &p::iterate_step_range<std::int32_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::uint32_t>>(), &p::iterate_step_range<std::uint32_t>);
  module.set_type_iterator(custom_type_word<StepRange<std::uint64_t>>(), &p::iterate_step_range<std::uint64_t>);
  module.set_type_iterator(custom_type_word<StepRange<Int128>>(), &p::iterate_step_range<Int128>);
  module.set_type_iterator(custom_type_word<StepRange<UInt128>>(), &p::iterate_step_range<UInt128>);
  module.set_type_iterator(custom_type_word<StepRange<double>>(), &p::iterate_step_range<double>);
  module.set_type_iterator(custom_type_word<StepRange<base::Decimal>>(), &p::iterate_step_range<base::Decimal>);
  // A refused row is reported to the caller and undoes nothing: the iterators set above stay in
  // the module.
  std::vector<NativeRefusal> refusals = register_package_rows(module, iter_basic_package_rows());
  return refusals;
}

}  // namespace knotwarden::engine
