// The string_basic package: the plain and debug texts of every value
// (print, to_string, debug, to_debug), radix texts of integers, character
// codes, and the for-loop iterators of strings and character streams.

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"
#include "knotwarden/engine/packages/iter_state.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine {

namespace {
namespace strbasic {

using internal::empty_string;
using internal::row_flags::kContext;
using internal::row_flags::kEngineContext;
using internal::row_flags::kPure;
using internal::SignatureRow;

// Not printable: the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs but the
// space; Grapheme_Extend marks would join the quote or the escape before.
bool needs_code_escape(char32_t c) {
  if (c == U' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: break;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

EvalResult text_result(std::string text) { return Dynamic::from_string(ImmutableString(std::move(text))); }

// The generic texts of a value: its display or debug text, then mapped as a
// type name would be (a text that is exactly an internal type name shows
// the script's name for it).
std::string generic_text(const Engine& engine, const Dynamic& v, bool debug) {
  // An integer shows its digits in both forms: `to_string(i)` in a loop
  // need not walk the printer.
  std::string text = v.tag() == DynamicTag::Int ? std::to_string(v.as_int())
                                                : (debug ? debug_dynamic(v) : display_dynamic(v));
  // The answer is a view, either of `text` itself or of a name kept elsewhere. The test below
  // compares address and length, not content: a match means no mapping took place, and `text` can
  // be handed back as it is.
  const std::string_view name = registered_type_name(engine, text);
  // Mostly the text itself, which then needs no copy.
  if (name.data() == text.data() && name.size() == text.size()) return text;
  // The copy is made while `text` and the name's owner are both still alive; a view must not leave
  // this function.
  return std::string(name);
}

// Whether a type that a module of the engine registers has an internal name
// an integer's digits could spell (an optional '-', then digits only): the
// digits would then show as that type's name. Hosts register types of their
// own (the graph's), so the walk over every module's types is made once per
// state of the module tables, known by their stamps (new with every change,
// unique across engines).
bool digits_may_name_a_type(const Engine& engine) {
  // The last answer and the two stamps it holds for. Both must match, since a type can come in
  // through either table.
  struct Known {
    std::uint64_t global_stamp = 0;
    std::uint64_t static_stamp = 0;
    bool answer = false;
  };
  // One answer per thread needs no lock. It is a single slot, so a thread that switches between
  // two engines walks the types again at each switch.
  thread_local Known known;
  const std::uint64_t global_stamp = engine.global_modules.stamp();
  const std::uint64_t static_stamp = engine.static_module_table.stamp();
  if (known.global_stamp == global_stamp && known.static_stamp == static_stamp) return known.answer;
  // `12` and `-12` pass; `12a` does not. A lone `-` is empty once its sign is gone and fails too,
  // as an integer's text has at least one digit.
  const auto spells_digits = [](std::string_view name) {
    if (name.starts_with('-')) name.remove_prefix(1);
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto names_digits = [&](const Module& m) {
    for (const auto& entry : m.custom_types) {
      if (spells_digits(entry.first)) return true;
    }
    return false;
  };
  // Once a module has answered yes, `||` skips the walk over the types of the modules that remain.
  bool answer = false;
  for (const auto& m : engine.global_modules) answer = answer || names_digits(*m);
  for (const auto& [name, m] : engine.static_module_table) answer = answer || names_digits(*m);
  // Stored with the stamps read before the walk, so the answer is tied to the state of the tables
  // that was asked about.
  known = Known{global_stamp, static_stamp, answer};
  return answer;
}

// An integer's digits straight into the value, when they name no type:
// `to_string(i)` in a loop makes its text once.
std::optional<Dynamic> int_digits(const Engine& engine, const Dynamic& v) {
  // An empty result means that the caller must take the longer way through `generic_text`, which
  // maps the text as a type name.
  if (v.tag() != DynamicTag::Int || digits_may_name_a_type(engine)) return std::nullopt;
  // The longest text, `-9223372036854775808`, has 20 characters, so the conversion always fits and
  // `ec` needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.as_int());
  return Dynamic::from_string(ImmutableString(std::string_view(digits, static_cast<std::size_t>(end - digits))));
}

EvalResult generic_to_string(const CallContext* ctx, std::span<Dynamic*> a) {
  // Integers have no text row of their own in the table below, so the rows for `&mut Dynamic`
  // serve them, and this shortcut sits in front of the general path.
  if (std::optional<Dynamic> digits = int_digits(ctx->engine, *a[0])) return std::move(*digits);
  return text_result(generic_text(ctx->engine, *a[0], false));
}
EvalResult generic_to_debug(const CallContext* ctx, std::span<Dynamic*> a) {
  if (std::optional<Dynamic> digits = int_digits(ctx->engine, *a[0])) return std::move(*digits);
  return text_result(generic_text(ctx->engine, *a[0], true));
}
// Unlike `generic_to_string`, this asks for a `to_string` call on the value, so a function defined
// for the value's type decides what `print` shows. `generic_to_string` must not do the same: it is
// the row such a call can end in, and the two would call each other until the depth guard stopped
// them.
EvalResult generic_print(const CallContext* ctx, std::span<Dynamic*> a) {
  return Dynamic::from_string(value_to_text(*ctx, "to_string", *a[0]));
}
// The same for `debug`, by way of `to_debug`.
EvalResult generic_debug(const CallContext* ctx, std::span<Dynamic*> a) {
  return Dynamic::from_string(value_to_text(*ctx, "to_debug", *a[0]));
}
EvalResult empty_text(const CallContext*, std::span<Dynamic*>) { return Dynamic::from_string(empty_string()); }
// Moves the string out of the argument slot without copying its characters. That fits rows that
// declare the parameter as an `ImmutableString` by value; a row with a `&mut` parameter could not
// use this, as the caller's variable would lose its text.
EvalResult string_itself(const CallContext*, std::span<Dynamic*> a) { return std::move(*a[0]); }
EvalResult string_debug(const CallContext*, std::span<Dynamic*> a) {
  std::string out;
  append_string_debug(out, internal::text_of(a[0]));
  return text_result(std::move(out));
}
// Serves the debug rows as well, so a character shows without quotes or escapes in both forms,
// unlike a string.
EvalResult char_text(const CallContext*, std::span<Dynamic*> a) { return text_result(internal::utf8_of(a[0]->as_char())); }
EvalResult fn_ptr_debug(const CallContext*, std::span<Dynamic*> a) {
  return text_result("Fn(" + a[0]->as_fn_ptr().name.str() + ")");
}
EvalResult bool_text(const CallContext*, std::span<Dynamic*> a) { return text_result(a[0]->as_bool() ? "true" : "false"); }
// The debug text of the unit is `()`, while `print` and `to_string` use `empty_text` and show
// nothing.
EvalResult unit_debug(const CallContext*, std::span<Dynamic*>) { return text_result("()"); }
EvalResult float_print(const CallContext*, std::span<Dynamic*> a) { return text_result(display_float(a[0]->as_float())); }
EvalResult float_debug(const CallContext*, std::span<Dynamic*> a) { return text_result(debug_float(a[0]->as_float())); }
EvalResult float32_print(const CallContext*, std::span<Dynamic*> a) {
  // An f32 is held as a custom value and not under the Float tag, so it is read through
  // `custom_data`. The pointer is used unchecked: this relies on the row's `f32` parameter having
  // matched the argument.
  return text_result(display_float32(*custom_data<float>(*a[0])));
}
EvalResult float32_debug(const CallContext*, std::span<Dynamic*> a) {
  return text_result(debug_float32(*custom_data<float>(*a[0])));
}

// All four array rows use this, and the elements go through `to_debug` in each case. With this
// package's own rows an array of the string a and the number 1 prints as `["a", 1]`, quotes
// included, though the string printed alone has none. An empty array gives `[]`.
EvalResult array_text(const CallContext* ctx, std::span<Dynamic*> a) {
  std::string out = "[";
  Array& items = a[0]->as_array_mut();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += value_to_text(*ctx, "to_debug", items[i]).view();
  }
  out.push_back(']');
  return text_result(std::move(out));
}

EvalResult map_text(const CallContext* ctx, std::span<Dynamic*> a) {
  std::string out = "#{";
  bool first = true;
  // A script's to_debug may change the map (a value that shares it): the
  // walk finds its place again by key.
  a[0]->as_map_mut().walk_while_changing([&](Map::value_type& entry) {
    if (!first) out += ", ";
    first = false;
    // Keys are strings and are quoted and escaped directly, with no function call; the values go
    // through `to_debug`. A key a with the value 1 gives `#{"a": 1}`, and an empty map gives
    // `#{}`.
    append_string_debug(out, entry.first.view());
    out += ": ";
    out += value_to_text(*ctx, "to_debug", entry.second).view();
    return true;
  });
  out.push_back('}');
  return text_result(std::move(out));
}

// Radix texts of the value's bit pattern at its own width, most
// significant digit first, without prefix, sign or padding.
template <unsigned Bits>
std::string radix_text(UInt128 pattern) {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr unsigned kMask = (1u << Bits) - 1;
  // Base 2 needs the most room: 128 digits for a 128-bit pattern. The digits are written from the
  // end of the buffer backwards, because the lowest comes out first.
  char buf[130];
  char* end = buf + sizeof buf;
  char* p = end;
  // The test comes last so that zero still gives one digit, `0`. In hex 255 gives f, then f, then
  // the pattern is 0: `ff`. In octal it gives 7, 7 and 3, read back as `377`.
  do {
    *--p = kDigits[static_cast<unsigned>(pattern) & kMask];
    // The pattern is unsigned, so zeros move in from the left and the loop ends; a negative signed
    // value would keep its sign bit and never reach 0.
    pattern >>= Bits;
  } while (pattern != 0);
  return std::string(p, end);
}

// The value's bits at its own width (two's complement for signed types).
template <class T>
UInt128 pattern_of(const Dynamic& v) {
  T x;
  // The 64-bit integer is the engine's own INT, kept under the Int tag; the other widths are
  // custom values.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    x = v.as_int();
  } else {
    x = *custom_data<T>(v);
  }
  // Widening a negative value fills the upper bits with ones: an i8 of -1 becomes 128 one bits.
  // The mask (1 << 8) - 1 = 255 brings it back to eight, so it shows as `ff`. The 128-bit types
  // skip the mask: they need none, and a shift by 128 would be undefined.
  UInt128 p = static_cast<UInt128>(x);
  if constexpr (sizeof(T) < 16) p &= (UInt128{1} << (8 * sizeof(T))) - 1;
  return p;
}

template <unsigned Bits, class T>
EvalResult radix(const CallContext*, std::span<Dynamic*> a) {
  // The table takes the address of one instance per base and type; `Bits` is the number of bits in
  // a digit, so 4, 3 and 1 stand for hex, octal and binary.
  return text_result(radix_text<Bits>(pattern_of<T>(*a[0])));
}

EvalResult char_code(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(static_cast<std::int64_t>(a[0]->as_char()));
}

constexpr const char* kItemPlain = "Convert the value of the `item` into a string.";
constexpr const char* kItemDebug = "Convert the value of the `item` into a string in debug format.";
constexpr const char* kEmpty = "Return the empty string.";
constexpr const char* kStringDebug = "Convert the string into debug format.";
constexpr const char* kCharPlain = "Return the character into a string.";
constexpr const char* kBoolPlain = "Return the boolean value into a string.";
constexpr const char* kBoolDebug = "Convert the boolean value into a string in debug format.";
constexpr const char* kFloat = "Convert the value of `number` into a string.";
constexpr const char* kArray = "Convert the array into a string.";
constexpr const char* kMap = "Convert the object map into a string.";
constexpr const char* kHex = "Convert the `value` into a string in hex format.";
constexpr const char* kOctal = "Convert the `value` into a string in octal format.";
constexpr const char* kBinary = "Convert the `value` into a string in binary format.";

constexpr std::uint8_t kCtxPure = kContext | kPure;
// The generic texts read the engine's type names and nothing of the run.
constexpr std::uint8_t kEngineText = kCtxPure | kEngineContext;

// Eight rows with commas between them but none at the end, which the place of use supplies. The
// INT and 128-bit rows are written out in the table instead. Each type named in a signature must
// agree with the template argument beside it, as `pattern_of` reads the value as that type.
#define KW_RADIX_ROWS(fname, bits, doc)                                                     \
  {fname, "value: u8 -> ImmutableString", &radix<bits, std::uint8_t>, 0, doc},              \
      {fname, "value: u16 -> ImmutableString", &radix<bits, std::uint16_t>, 0, doc},        \
      {fname, "value: u32 -> ImmutableString", &radix<bits, std::uint32_t>, 0, doc},        \
      {fname, "value: u64 -> ImmutableString", &radix<bits, std::uint64_t>, 0, doc},        \
      {fname, "value: i8 -> ImmutableString", &radix<bits, std::int8_t>, 0, doc},           \
      {fname, "value: i16 -> ImmutableString", &radix<bits, std::int16_t>, 0, doc},         \
      {fname, "value: i32 -> ImmutableString", &radix<bits, std::int32_t>, 0, doc},         \
      {fname, "value: i64 -> ImmutableString", &radix<bits, std::int64_t>, 0, doc}

// What value_to_text makes of a number where generic_to_string answers:
// its guard's level first, then generic_to_string's text (its row's
// Callable::number_text).
bool append_number_text(const Engine& engine, const Dynamic& number, ImmutableString& target) {
  // Taken before any text is made, so that this path meets the same depth limit as
  // `value_to_text`. Every return of false below comes before the first append, so `target` is
  // then unchanged.
  const internal::NestedCallGuard guard(engine);
  if (guard.too_deep()) return false;
  if (number.tag() == DynamicTag::Int) {
    // Here the digits might have to be replaced by a type's name, so this shortcut declines
    // instead of working that out.
    if (digits_may_name_a_type(engine)) return false;
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number.as_int());
    target.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return true;
  }
  if (number.tag() != DynamicTag::Float) return false;
  // Floats take the display form and pass through the type name mapping, as they would in
  // `generic_to_string`.
  target.append(generic_text(engine, number, false));
  return true;
}

// A row gives the name, the signature text, the function, its flags and its description; the
// general `to_string` row also carries `append_number_text`. The signature text decides how the
// function may read its arguments, so the two must be changed together. Functions that use their
// CallContext, here those for arrays, maps and `&mut Dynamic`, need `kContext` among the flags.
const SignatureRow kStringBasicRows[] = {
    {"print", "item: &mut Dynamic -> ImmutableString", &generic_print, kCtxPure, kItemPlain},
    {"to_string", "item: &mut Dynamic -> ImmutableString", &generic_to_string, kEngineText, kItemPlain,
     &append_number_text},
    {"debug", "item: &mut Dynamic -> ImmutableString", &generic_debug, kCtxPure, kItemDebug},
    {"to_debug", "item: &mut Dynamic -> ImmutableString", &generic_to_debug, kEngineText, kItemDebug},
    {"print", "-> ImmutableString", &empty_text, kContext, kEmpty},
    {"debug", "-> ImmutableString", &empty_text, kContext, kEmpty},
    {"print", "string: ImmutableString -> ImmutableString", &string_itself, 0, "Return the `string`."},
    {"to_string", "string: ImmutableString -> ImmutableString", &string_itself, 0, "Return the `string`."},
    {"debug", "string: &str -> ImmutableString", &string_debug, 0, kStringDebug},
    {"to_debug", "string: &str -> ImmutableString", &string_debug, 0, kStringDebug},
    {"print", "character: char -> ImmutableString", &char_text, 0, kCharPlain},
    {"to_string", "character: char -> ImmutableString", &char_text, 0, kCharPlain},
    {"debug", "character: char -> ImmutableString", &char_text, 0, kStringDebug},
    {"to_debug", "character: char -> ImmutableString", &char_text, 0, kStringDebug},
    {"debug", "f: &mut FnPtr -> ImmutableString", &fn_ptr_debug, kPure,
     "Convert the function pointer into a string in debug format."},
    {"to_debug", "f: &mut FnPtr -> ImmutableString", &fn_ptr_debug, kPure,
     "Convert the function pointer into a string in debug format."},
    {"print", "value: bool -> ImmutableString", &bool_text, 0, kBoolPlain},
    {"to_string", "value: bool -> ImmutableString", &bool_text, 0, kBoolPlain},
    {"debug", "value: bool -> ImmutableString", &bool_text, 0, kBoolDebug},
    {"to_debug", "value: bool -> ImmutableString", &bool_text, 0, kBoolDebug},
    {"print", "unit: () -> ImmutableString", &empty_text, kContext, kEmpty},
    {"to_string", "unit: () -> ImmutableString", &empty_text, kContext, kEmpty},
    {"debug", "unit: () -> ImmutableString", &unit_debug, 0, "Convert the unit into a string in debug format."},
    {"to_debug", "unit: () -> ImmutableString", &unit_debug, 0, "Convert the unit into a string in debug format."},
    {"print", "number: f64 -> ImmutableString", &float_print, 0, kFloat},
    {"to_string", "number: f64 -> ImmutableString", &float_print, 0, kFloat},
    {"print", "number: f32 -> ImmutableString", &float32_print, 0, kFloat},
    {"to_string", "number: f32 -> ImmutableString", &float32_print, 0, kFloat},
    {"debug", "number: f64 -> ImmutableString", &float_debug, 0, kFloat},
    {"to_debug", "number: f64 -> ImmutableString", &float_debug, 0, kFloat},
    {"debug", "number: f32 -> ImmutableString", &float32_debug, 0, kFloat},
    {"to_debug", "number: f32 -> ImmutableString", &float32_debug, 0, kFloat},
    {"print", "array: &mut Array -> ImmutableString", &array_text, kCtxPure, kArray},
    {"to_string", "array: &mut Array -> ImmutableString", &array_text, kCtxPure, kArray},
    {"debug", "array: &mut Array -> ImmutableString", &array_text, kCtxPure, kArray},
    {"to_debug", "array: &mut Array -> ImmutableString", &array_text, kCtxPure, kArray},
    {"print", "map: &mut Map -> ImmutableString", &map_text, kCtxPure, kMap},
    {"to_string", "map: &mut Map -> ImmutableString", &map_text, kCtxPure, kMap},
    {"debug", "map: &mut Map -> ImmutableString", &map_text, kCtxPure, kMap},
    {"to_debug", "map: &mut Map -> ImmutableString", &map_text, kCtxPure, kMap},
    // Radix texts and character codes.
    {"to_hex", "value: INT -> ImmutableString", &radix<4, std::int64_t>, 0, kHex},
    {"to_octal", "value: INT -> ImmutableString", &radix<3, std::int64_t>, 0, kOctal},
    {"to_binary", "value: INT -> ImmutableString", &radix<1, std::int64_t>, 0, kBinary},
    KW_RADIX_ROWS("to_hex", 4, kHex),
    KW_RADIX_ROWS("to_octal", 3, kOctal),
    KW_RADIX_ROWS("to_binary", 1, kBinary),
    {"to_hex", "value: u128 -> ImmutableString", &radix<4, UInt128>, 0, kHex},
    {"to_hex", "value: i128 -> ImmutableString", &radix<4, Int128>, 0, kHex},
    {"to_octal", "value: u128 -> ImmutableString", &radix<3, UInt128>, 0, kOctal},
    {"to_octal", "value: i128 -> ImmutableString", &radix<3, Int128>, 0, kOctal},
    {"to_binary", "value: u128 -> ImmutableString", &radix<1, UInt128>, 0, kBinary},
    {"to_binary", "value: i128 -> ImmutableString", &radix<1, Int128>, 0, kBinary},
    {"to_int", "ch: char -> INT", &char_code, 0, "Convert the Unicode character into a 32-bit integer value."},
};

#undef KW_RADIX_ROWS

// A for-in loop over a list of characters collected when it starts.
ItemSource chars_source(std::vector<char32_t> chars) {
  // The closure owns the characters and the place reached, so the loop does not depend on the
  // value it started from. Once past the end it goes on answering that there is nothing more.
  return [chars = std::move(chars), next = std::size_t{0}]() mutable -> std::optional<EvalResult> {
    if (next >= chars.size()) return std::nullopt;
    return EvalResult(Dynamic::from_char(chars[next++]));
  };
}

}  // namespace strbasic
}  // namespace

void append_string_debug(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char ch = base::decode_utf8(text, i);
    // The step forward comes before the switch because the `continue` in its cases goes straight
    // to the next round of the loop.
    i += ch.len;
    const char32_t c = ch.cp;
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // ASCII is settled by two comparisons: the control characters below 0x20 and DEL at 0x7F. The
    // property lookups are left to code points from 0x80 up.
    if (c < 0x80 ? (c < 0x20 || c == 0x7F) : strbasic::needs_code_escape(c)) {
      out += "\\u{";
      bool started = false;
      // Six hex digits, from shift 20 down, cover the highest code point, 0x10FFFF.
      for (int shift = 20; shift >= 0; shift -= 4) {
        const auto d = (c >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
          out.push_back(kHexDigits[d]);
          started = true;
        }
      }
      out.push_back('}');
      continue;
    }
    base::append_utf8(out, c);
  }
  out.push_back('"');
}

ImmutableString value_to_text(const CallContext& ctx, std::string_view fn_name, Dynamic& value) {
  const internal::NestedCallGuard guard(ctx.engine);
  // Past the depth limit no function is called any more, and the value gets its general text. This
  // ends the recursion of `array_text` and `map_text`, which come back here for their elements.
  if (guard.too_deep()) return ImmutableString(strbasic::generic_text(ctx.engine, value, fn_name == "to_debug"));
  std::optional<EvalResult> made;
  // The context may bring its own way to make the text. An empty answer from it means the function
  // has to be called in the usual way below.
  if (ctx.made_text != nullptr) made = ctx.made_text(ctx.text_run, fn_name, value, ctx.position);
  // Points at the value itself, not at a copy, so a function taking it by reference works on the
  // caller's element.
  Dynamic* args[1] = {&value};
  EvalResult r = made ? std::move(*made) : call_fn_from_native(ctx, fn_name, args, true, true, false);
  if (r) {
    // The result belongs to this function, so its string can be moved out.
    if (r->tag() == DynamicTag::Str) return std::move(r->as_string_mut());
    // A string inside a shared cell is read while `borrow` is not negative, and copied, as others
    // may hold the same cell. With a negative `borrow` the cell's content is left alone and the
    // type name below is the answer.
    if (r->tag() == DynamicTag::Shared && r->as_shared().borrow >= 0 &&
        r->as_shared().value.tag() == DynamicTag::Str) {
      return r->as_shared().value.as_string();
    }
    // A function that returned something other than a string: the text is the type name of its
    // result, not the result's own text. A `to_string` that returns 5 thus shows the name of the
    // integer type, not `5`.
    return ImmutableString(registered_type_name(ctx.engine, r->type_name()));
  }
  // Reached when the call failed. The error is dropped and the general text stands in, so making a
  // text does not fail because of a script's function.
  return ImmutableString(strbasic::generic_text(ctx.engine, value, fn_name == "to_debug"));
}

std::vector<NativeRefusal> register_string_basic_package(Module& module) {
  std::vector<NativeRefusal> refusals = internal::register_signature_rows(module, strbasic::kStringBasicRows);
  module.set_type_iterator(custom_type_word<CharsStream>(), [](Dynamic v) {
    const Dynamic flat = flatten_dynamic(std::move(v));
    // The pointer reaches into `flat`, which therefore has to stay alive until the characters are
    // copied on the next line. A value of another type gives null and so a loop with no rounds.
    const CharsStream* s = custom_data<CharsStream>(flat);
    return strbasic::chars_source(s != nullptr ? s->remaining : std::vector<char32_t>{});
  });
  module.set_type_iterator(kStringType, [](Dynamic v) {
    // The whole string is decoded before the first round. A value that turns out not to be a
    // string leaves the list empty, and the loop ends at once.
    std::vector<char32_t> chars;
    const Dynamic flat = flatten_dynamic(std::move(v));
    if (flat.tag() == DynamicTag::Str) {
      const std::string_view s = flat.as_string().view();
      // The byte count is an upper limit, since a character takes at least one byte: `é` has two
      // bytes and fills one place.
      chars.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        const base::Utf8Char ch = base::decode_utf8(s, i);
        chars.push_back(ch.cp);
        i += ch.len;
      }
    }
    return strbasic::chars_source(std::move(chars));
  });
  return refusals;
}

}  // namespace knotwarden::engine
