// The `bit_field` package: an INT read and written as a field of 64 bits,
// one bit or a run of bits at a time. Positions from -64 to -1 count from
// the most significant end; a run past bit 63 is cut there. The writing
// functions change the caller's variable in place, and leave it unchanged
// when they fail.
#include <cstdint>
#include <expected>
#include <vector>

#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine {

namespace bit_field_pkg {
namespace {

using Args = std::span<Dynamic*>;
constexpr std::int64_t kBits = 64;

// Turns a script position into a shift count from 0 to 63: -1 gives 63, -48 gives 16 and -64 gives
// 0, while 64 and -65 are refused. The shifts below depend on this range, since shifting a 64-bit
// value by 64 or more is undefined.
EngineResult<int> bit_position(std::int64_t p) {
  if (p >= 0 && p < kBits) return static_cast<int>(p);
  if (p >= -kBits && p < 0) return static_cast<int>(p + kBits);
  return std::unexpected(bit_field_bounds(kBits, p, Position::none()));
}

// The run of `n` bits from `s`, as a number; nothing is read for n <= 0.
EngineResult<std::int64_t> read_run(std::int64_t v, std::int64_t s, std::int64_t n) {
  // Tested before the position, so an empty run answers 0 even when its start is out of range.
  if (n <= 0) return 0;
  auto start = bit_position(s);
  if (!start) return std::unexpected(std::move(start.error()));
  // Compares n with the bits that are left instead of adding it to the start, which could overflow
  // for a huge n. Start 60 with n = 8 gives len = 4.
  const int len = n > kBits - *start ? static_cast<int>(kBits - *start) : static_cast<int>(n);
  // len reaches 64 only from start 0. The mask below would then need a shift by 64, so the whole
  // number is answered directly.
  if (*start == 0 && len == kBits) return v;
  const std::uint64_t mask = (std::uint64_t{1} << len) - 1;
  // The unsigned shift fills with zeros, so a run taken from a negative number is not
  // sign-extended. For 123456, start 5 and 5 bits, the shift gives 3858, and 3858 & 31 is 18.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(v) >> *start) & mask);
}

// Returns `v` with the run replaced by the low bits of `w`; putting the result into the variable
// is left to store(). The checks and the cut are those of read_run, so both reach the same bits
// for the same `s` and `n`.
EngineResult<std::int64_t> write_run(std::int64_t v, std::int64_t s, std::int64_t n, std::int64_t w) {
  if (n <= 0) return v;
  auto start = bit_position(s);
  if (!start) return std::unexpected(std::move(start.error()));
  const int len = n > kBits - *start ? static_cast<int>(kBits - *start) : static_cast<int>(n);
  if (*start == 0 && len == kBits) return w;
  const std::uint64_t mask = (std::uint64_t{1} << len) - 1;
  const std::uint64_t cleared = static_cast<std::uint64_t>(v) & ~(mask << *start);
  // Masking `w` keeps its higher bits from spilling past the run. Writing 42 into 123456 at start
  // 5 for 5 bits: `cleared` is 122880, 42 & 31 is 10, 10 << 5 is 320, and the result is 123200.
  return static_cast<std::int64_t>(cleared | ((static_cast<std::uint64_t>(w) & mask) << *start));
}

// A range as (start, count): a negative start counts as 0; an inclusive
// range that ends past bit 63 is out of bounds at its end.
EngineResult<std::pair<std::int64_t, std::int64_t>> range_run(const Dynamic* p) {
  const IntRangeBounds r = *int_range_bounds(arg_content(p));
  const std::int64_t from = r.start < 0 ? 0 : r.start;
  if (!r.inclusive) {
    // An end before the start becomes a count of 0, so 10..4 gives (10, 0) and -3..5 gives (0, 5).
    // An end past 64 is passed on, and the run functions cut it.
    const std::int64_t to = r.end < from ? from : r.end;
    return std::pair{from, to - from};
  }
  // from - 1 is the inclusive end that yields a count of 0: 5..=2 gives (5, 0), while 5..=9 gives
  // (5, 5).
  const std::int64_t to = r.end < from - 1 ? from - 1 : r.end;
  // This comes before the count is formed, so the + 1 below cannot overflow for the largest INT.
  if (to >= kBits) return std::unexpected(bit_field_bounds(kBits, to, Position::none()));
  return std::pair{from, to - from + 1};
}

// Ends the reading functions that return a number, turning an error of the run into a failed call.
EvalResult int_result(EngineResult<std::int64_t> r) {
  if (!r) return fail(std::move(r.error()));
  return Dynamic::from_int(*r);
}

// Writes the new number into the caller's variable, through its cell when
// it is shared; a cell in use elsewhere is a data race.
EvalResult store(Dynamic* target, EngineResult<std::int64_t> r) {
  // The error leaves before write access is requested, so a computation that failed does not touch
  // the variable.
  if (!r) return fail(std::move(r.error()));
  auto access = write_access_value(*target);
  if (!access) return fail(std::move(access.error()));
  access->value().set_int_in_place(*r);
  return Dynamic();
}

EvalResult get_bit(Args a) {
  auto p = bit_position(arg_as<std::int64_t>(a[1]));
  if (!p) return fail(std::move(p.error()));
  // As an unsigned number the value has no sign to treat apart, and bit 63 is tested like the
  // others.
  return Dynamic::from_bool(((static_cast<std::uint64_t>(arg_as<std::int64_t>(a[0])) >> *p) & 1) != 0);
}

// Reads the number, works out the new one and only then lets store() ask for write access. The
// set_bits functions keep the same order.
EvalResult set_bit(Args a) {
  auto p = bit_position(arg_as<std::int64_t>(a[1]));
  if (!p) return fail(std::move(p.error()));
  const auto v = static_cast<std::uint64_t>(arg_as<std::int64_t>(a[0]));
  // The one is unsigned and 64 bits wide so that it can be shifted up to bit 63.
  const std::uint64_t bit = std::uint64_t{1} << *p;
  return store(a[0], static_cast<std::int64_t>(arg_as<bool>(a[2]) ? v | bit : v & ~bit));
}

// Serves the exclusive and the inclusive row alike, because range_run reads the kind of range from
// the value itself.
EvalResult get_bits_range(Args a) {
  auto run = range_run(a[1]);
  if (!run) return fail(std::move(run.error()));
  return int_result(read_run(arg_as<std::int64_t>(a[0]), run->first, run->second));
}

EvalResult get_bits(Args a) {
  return int_result(read_run(arg_as<std::int64_t>(a[0]), arg_as<std::int64_t>(a[1]), arg_as<std::int64_t>(a[2])));
}

// A range fills one argument place, so the new value is a[2] here; in set_bits, where start and
// count take two, it is a[3].
EvalResult set_bits_range(Args a) {
  auto run = range_run(a[1]);
  if (!run) return fail(std::move(run.error()));
  return store(a[0], write_run(arg_as<std::int64_t>(a[0]), run->first, run->second, arg_as<std::int64_t>(a[2])));
}

EvalResult set_bits(Args a) {
  return store(a[0], write_run(arg_as<std::int64_t>(a[0]), arg_as<std::int64_t>(a[1]), arg_as<std::int64_t>(a[2]),
                               arg_as<std::int64_t>(a[3])));
}

}  // namespace
}  // namespace bit_field_pkg

// The table of script functions. Overloads share a name and differ in `types`, whose order must
// match the a[] indexes the functions read. The rows that change their first argument carry
// `.method = true`; the reading rows do not.
std::vector<PackageFn> bit_field_package_rows() {
  namespace p = bit_field_pkg;
  const TypeWord i = kIntType;
  const TypeWord ex = kExclusiveRangeType;
  const TypeWord in = kInclusiveRangeType;
  return {
      {.name = "get_bit", .types = {i, i}, .params = {"value: INT", "bit: INT", fallible("bool")},
       .doc = "Return `true` if the specified `bit` in the number is set.\n\n"
              "If `bit` < 0, position counts from the MSB (Most Significant Bit).\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nprint(x.get_bit(5));    // prints false\n\n"
              "print(x.get_bit(6));    // prints true\n\nprint(x.get_bit(-48));  // prints true\n```",
       .call = &p::get_bit},
      {.name = "set_bit", .types = {i, i, kBoolType},
       .params = {"value: &mut INT", "bit: INT", "new_value: bool", fallible("()")},
       .doc = "Set the specified `bit` in the number if the new value is `true`.\n"
              "Clear the `bit` if the new value is `false`.\n\n"
              "If `bit` < 0, position counts from the MSB (Most Significant Bit).\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nx.set_bit(5, true);\n\nprint(x);    // prints 123488\n\n"
              "x.set_bit(6, false);\n\nprint(x);    // prints 123424\n\nx.set_bit(-48, false);\n\n"
              "print(x);    // prints 57888\n```",
       .call = &p::set_bit, .method = true},
      {.name = "get_bits", .types = {i, ex}, .params = {"value: INT", "range: ExclusiveRange", fallible("INT")},
       .doc = "Return an exclusive range of bits in the number as a new number.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nprint(x.get_bits(5..10));    // print 18\n```",
       .call = &p::get_bits_range},
      {.name = "get_bits", .types = {i, in}, .params = {"value: INT", "range: InclusiveRange", fallible("INT")},
       .doc = "Return an inclusive range of bits in the number as a new number.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nprint(x.get_bits(5..=9));    // print 18\n```",
       .call = &p::get_bits_range},
      {.name = "get_bits", .types = {i, i, i}, .params = {"value: INT", "start: INT", "bits: INT", fallible("INT")},
       .doc = "Return a portion of bits in the number as a new number.\n\n"
              "* If `start` < 0, position counts from the MSB (Most Significant Bit).\n"
              "* If `bits` ≤ 0, zero is returned.\n"
              "* If `start` position + `bits` ≥ total number of bits, the bits after the `start` position are "
              "returned.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nprint(x.get_bits(5, 8));    // print 18\n```",
       .call = &p::get_bits},
      {.name = "set_bits", .types = {i, ex, i},
       .params = {"value: &mut INT", "range: ExclusiveRange", "new_value: INT", fallible("()")},
       .doc = "Replace an exclusive range of bits in the number with a new value.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nx.set_bits(5..10, 42);\n\nprint(x);    // print 123200\n```",
       .call = &p::set_bits_range, .method = true},
      {.name = "set_bits", .types = {i, in, i},
       .params = {"value: &mut INT", "range: InclusiveRange", "new_value: INT", fallible("()")},
       .doc = "Replace an inclusive range of bits in the number with a new value.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nx.set_bits(5..=9, 42);\n\nprint(x);    // print 123200\n```",
       .call = &p::set_bits_range, .method = true},
      {.name = "set_bits", .types = {i, i, i, i},
       .params = {"value: &mut INT", "bit: INT", "bits: INT", "new_value: INT", fallible("()")},
       .doc = "Replace a portion of bits in the number with a new value.\n\n"
              "* If `start` < 0, position counts from the MSB (Most Significant Bit).\n"
              "* If `bits` ≤ 0, the number is not modified.\n"
              "* If `start` position + `bits` ≥ total number of bits, the bits after the `start` position are "
              "replaced.\n\n"
              "# Example\n\n```vesk\nlet x = 123456;\n\nx.set_bits(5, 8, 42);\n\n"
              "print(x);     // prints 124224\n\nx.set_bits(-16, 10, 42);\n\n"
              "print(x);     // prints 11821949021971776\n```",
       .call = &p::set_bits, .method = true},
  };
}

// Marks the module as part of the standard library, adds the rows and hands back the refusals the
// registration reports.
std::vector<NativeRefusal> register_bit_field_package(Module& module) {
  module.flags |= module_flags::kStandardLibrary;
  std::vector<NativeRefusal> refusals = register_package_rows(module, bit_field_package_rows());
  return refusals;
}

}  // namespace knotwarden::engine
