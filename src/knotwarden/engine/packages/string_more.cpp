// The string_more package: joining, measuring, searching, editing, case
// conversion, cutting, padding, replacing and splitting strings. Positions
// and lengths count characters (Unicode scalar values); strings are shared,
// so an edit through one variable never shows through another holder.

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/internal/text_search.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine {

namespace {
namespace strmore {

using internal::byte_offset_of_char;
using internal::char_count;
using internal::empty_string;
using internal::magnitude;
using internal::set_string;
using internal::SignatureRow;
using internal::text_of;
using internal::unit_result;
using internal::utf8_of;
using internal::row_flags::kContext;
using internal::row_flags::kPure;
using internal::row_flags::kTextAppend;
using internal::row_flags::kTextJoin;

// Both overloads take their argument by value and move it on, so a text just built is not copied
// again. The second one hands back an existing handle, which lets a function return the string it
// was given without copying its bytes.
EvalResult str_result(std::string text) { return Dynamic::from_string(ImmutableString(std::move(text))); }
EvalResult str_result(ImmutableString s) { return Dynamic::from_string(std::move(s)); }

// Results a script can make far larger than its arguments (the pieces of a
// split, a replacement at every boundary) are measured before they are
// built: above the engine's limit they fail as the limit check would, and
// without a limit they are held to what a value can take at all.
constexpr std::uint64_t kUnlimitedStringBytes = std::uint64_t{1} << 32;
// Stands in for the array limit when max_array_size is 0. It equals 268,435,456 items, so a split
// without a configured limit still fails with an error before its array is reserved.
constexpr std::uint64_t kUnlimitedItems = std::uint64_t{1} << 28;

// Shared by check_string_bytes and pad_with, so that every string in this package that grows past
// its bound reports the same kind and the same wording.
EvalError string_too_large() { return eval_error_with(EvalErrorKind::ErrorDataTooLarge, "Length of string"); }

// A limit of 0 means that none is configured, and kUnlimitedItems takes its place. The bound
// itself is allowed: with a limit of 10, 10 items pass and 11 fail. Callers pass a count they
// worked out beforehand, so nothing has been allocated when this fails.
EngineResult<void> check_items(const CallContext* ctx, std::uint64_t items) {
  const std::uint64_t limit = ctx->engine.max_array_size;
  if (items <= (limit != 0 ? limit : kUnlimitedItems)) return {};
  return std::unexpected(eval_error_with(EvalErrorKind::ErrorDataTooLarge, "Size of array/BLOB"));
}

// The string counterpart of check_items. It measures bytes, not characters, so a text of
// three-byte characters reaches the limit at a third of the character count.
EngineResult<void> check_string_bytes(const CallContext* ctx, std::uint64_t bytes) {
  const std::uint64_t limit = ctx->engine.tokens.max_string_size;
  if (bytes <= (limit != 0 ? limit : kUnlimitedStringBytes)) return {};
  return std::unexpected(string_too_large());
}

// The view borrows the blob's storage and is good only while that blob stays unchanged. The
// callers pass it straight to to_valid_utf8 and do not keep it.
std::string_view blob_bytes(const Dynamic* v) {
  const Blob& b = v->as_blob();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- Joining ----

EvalResult plus_any(const CallContext* ctx, std::span<Dynamic*> a) {
  const ImmutableString item = value_to_text(*ctx, "to_string", *a[1]);
  // An item that renders as nothing gives back the left string's own handle, so the result shares
  // its text instead of copying it.
  if (item.empty()) return str_result(a[0]->as_string());
  // The left operand is copied before anything is added, because this operator must leave it as it
  // was; append_any is the variant that edits in place.
  std::string out(text_of(a[0]));
  out += item.view();
  return str_result(std::move(out));
}

// Grows the string's own text where nothing else holds it, so that a
// loop of appends costs what it adds, not the length so far each time. A
// text shared with another value (the item itself, `s.append(s)`) is
// copied once by make_mut; the item keeps the old one alive meanwhile.
EvalResult append_any(const CallContext* ctx, std::span<Dynamic*> a) {
  // The item becomes a handle of its own before the target is opened for writing. In `s.append(s)`
  // this handle is what keeps the text to be added readable while the target changes.
  const ImmutableString item = value_to_text(*ctx, "to_string", *a[1]);
  if (item.empty()) return unit_result();
  ImmutableString& target = a[0]->as_string_mut();
  // An empty target takes over the item's handle and copies no bytes. The two then share one text
  // until one of them is edited.
  if (target.empty()) {
    target = item;
  } else {
    target.append(item);
  }
  return unit_result();
}

EvalResult any_plus(const CallContext* ctx, std::span<Dynamic*> a) {
  // When the item is itself a string, this handle may share that string's text. The append below
  // then works on a copy of it, so the left operand keeps its value.
  ImmutableString text = value_to_text(*ctx, "to_string", *a[0]);
  if (text_of(a[1]).empty()) return str_result(std::move(text));
  text.append(a[1]->as_string());
  return str_result(std::move(text));
}

// Reserving the exact sum means one allocation for the result. The inputs are only views and are
// copied here, so the callers may pass temporaries such as the bytes of a single character.
EvalResult concat(std::string_view x, std::string_view y) {
  std::string out;
  out.reserve(x.size() + y.size());
  out += x;
  out += y;
  return str_result(std::move(out));
}

EvalResult plus_strings(const CallContext*, std::span<Dynamic*> a) { return concat(text_of(a[0]), text_of(a[1])); }
EvalResult plus_char(const CallContext*, std::span<Dynamic*> a) { return concat(text_of(a[0]), utf8_of(a[1]->as_char())); }
EvalResult char_plus(const CallContext*, std::span<Dynamic*> a) { return concat(utf8_of(a[0]->as_char()), text_of(a[1])); }
// Moves the argument out of its slot instead of copying it. This relies on the row's signature
// taking the string by value; a function behind a `&str` or `&mut` row must not empty its slot
// this way. The same holds for second_string, plus_blob, to_case, max_string and min_string.
EvalResult first_string(const CallContext*, std::span<Dynamic*> a) { return std::move(*a[0]); }
EvalResult second_string(const CallContext*, std::span<Dynamic*> a) { return std::move(*a[1]); }

EvalResult append_string(const CallContext*, std::span<Dynamic*> a) {
  // Unlike append_any, no conversion is needed here because the signature already guarantees a
  // string. The two early cases are the same: an empty addition leaves the target alone, and an
  // empty target shares the other text.
  const ImmutableString& other = a[1]->as_string();
  if (other.empty()) return unit_result();
  ImmutableString& target = a[0]->as_string_mut();
  if (target.empty()) {
    target = other;
  } else {
    target.append(other);
  }
  return unit_result();
}

EvalResult append_char(const CallContext*, std::span<Dynamic*> a) {
  a[0]->as_string_mut().append(utf8_of(a[1]->as_char()));
  return unit_result();
}

// Backs `string += ()`. The row exists so that adding a unit value is accepted and leaves the
// string as it is, in line with first_string for `+`.
EvalResult nothing(const CallContext*, std::span<Dynamic*>) { return unit_result(); }

EvalResult plus_blob(const CallContext*, std::span<Dynamic*> a) {
  if (a[1]->as_blob().empty()) return std::move(*a[0]);
  // Blob bytes need not be valid UTF-8, while the character functions here decode strings as
  // UTF-8. The bytes therefore go through to_valid_utf8 before they join a string.
  return concat(text_of(a[0]), base::to_valid_utf8(blob_bytes(a[1])));
}

EvalResult append_blob(const CallContext*, std::span<Dynamic*> a) {
  if (a[1]->as_blob().empty()) return unit_result();
  // The new text is put together completely in a separate buffer and then stored with set_string,
  // so the old text stays readable until the last step.
  std::string out(text_of(a[0]));
  out += base::to_valid_utf8(blob_bytes(a[1]));
  set_string(*a[0], ImmutableString(std::move(out)));
  return unit_result();
}

EvalResult blob_plus(const CallContext*, std::span<Dynamic*> a) {
  return concat(base::to_valid_utf8(blob_bytes(a[0])), text_of(a[1]));
}

// ---- Measures ----

Dynamic len(std::span<Dynamic*> a) {
  // Asks the string object and not its view, because the object can already know its character
  // count (pop and get_char use known_char_count for the same reason).
  return Dynamic::from_int(static_cast<std::int64_t>(a[0]->as_string().char_count()));
}
Dynamic is_empty(std::span<Dynamic*> a) { return Dynamic::from_bool(text_of(a[0]).empty()); }
Dynamic bytes(std::span<Dynamic*> a) {
  return Dynamic::from_int(static_cast<std::int64_t>(text_of(a[0]).size()));
}
EvalResult to_blob(const CallContext*, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  return Dynamic::from_blob(Blob(s.begin(), s.end()));
}

// ---- In-place edits ----

EvalResult remove_text(const CallContext*, std::span<Dynamic*> a) {
  const std::string_view find = text_of(a[1]);
  // With an empty sub-string there is nothing to remove, so the string is left alone and
  // replace_all is not called with an empty search text.
  if (find.empty()) return unit_result();
  set_string(*a[0], ImmutableString(internal::replace_all(text_of(a[0]), find, {})));
  return unit_result();
}

EvalResult remove_char(const CallContext*, std::span<Dynamic*> a) {
  set_string(*a[0], ImmutableString(internal::replace_all(text_of(a[0]), utf8_of(a[1]->as_char()), {})));
  return unit_result();
}

// Empties a string without disturbing other holders of the same text. A sole holder resets its
// text in place; a shared one is pointed at the common empty string, which avoids copying a text
// only to throw it away. An already empty string is not touched.
void clear_string(Dynamic& slot) {
  ImmutableString& s = slot.as_string_mut();
  if (s.empty()) return;
  if (s.holders() == 1) {
    s.make_mut() = base::SmallString();
  } else {
    s = empty_string();
  }
}

EvalResult clear(const CallContext*, std::span<Dynamic*> a) {
  clear_string(*a[0]);
  return unit_result();
}

EvalResult truncate(const CallContext*, std::span<Dynamic*> a) {
  const std::int64_t n = a[1]->as_int();
  // Zero and negative lengths both clear the string. Handling them first also makes the cast to an
  // unsigned size below valid.
  if (n <= 0) {
    clear_string(*a[0]);
    return unit_result();
  }
  const ImmutableString& s = a[0]->as_string();
  // Turns the character count into a byte offset. For "héllo" and n = 2 the cut is at byte 3 of 6,
  // since é takes two bytes, and "hé" remains.
  const std::size_t cut = s.byte_of_char(static_cast<std::size_t>(n));
  // When n reaches the end of the text the cut is not below the byte size, and the string is not
  // opened for writing at all. Passing n along with the cut tells the string its new character
  // count, so it need not be counted again.
  if (cut < s.size_bytes()) a[0]->as_string_mut().truncate(cut, static_cast<std::size_t>(n));
  return unit_result();
}

// The text without leading and trailing white space.
std::string_view trimmed(std::string_view s) {
  std::size_t begin = 0;
  // Whole characters are decoded and skipped by their encoded length, so white space that takes
  // several bytes is recognised too and `begin` stays on a character boundary.
  while (begin < s.size()) {
    const base::Utf8Char c = base::decode_utf8(s, begin);
    if (!base::is_white_space(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = s.size();
  // The bound is `begin`, not 0, so a text made up of white space alone ends with both offsets
  // equal and gives an empty view.
  while (end > begin) {
    // Finds the start of the last character by stepping back over continuation bytes, which have
    // the bit pattern 10xxxxxx. For U+3000, encoded as E3 80 80, it moves back twice and stops at
    // E3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!base::is_white_space(base::decode_utf8(s, start).cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

EvalResult trim(const CallContext*, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  // The trimmed view points into the string's own text, which is about to be overwritten, so what
  // is kept is copied out first.
  const std::string kept(trimmed(s));
  // Trimming only ever shortens the text, so equal sizes mean nothing was removed and the string
  // can stay untouched and shared.
  if (kept.size() == s.size()) return unit_result();
  ImmutableString& target = a[0]->as_string_mut();
  // A sole holder is rewritten in place. Otherwise the slot gets a new string, and the other
  // holders keep the untrimmed text.
  if (target.holders() == 1) {
    target.make_mut() = std::string_view(kept);
  } else {
    target = ImmutableString(kept);
  }
  return unit_result();
}

// The byte offset where the last character of non-empty text begins.
std::size_t last_char_start(std::string_view s) {
  // The text must not be empty, as `size() - 1` would wrap around to a huge index. pop checks for
  // this and get_char's loop condition ensures it.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

EvalResult pop(const CallContext*, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  if (s.empty()) return unit_result();
  const std::size_t start = last_char_start(s);
  // The character is decoded before the truncation below, because `s` looks into the very text
  // that gets cut.
  const char32_t c = base::decode_utf8(s, start).cp;
  // A count that is already known is reduced by one and passed on. If it is not known it stays
  // unknown, so that popping one character does not cost a count of the whole text.
  const std::optional<std::size_t> count = a[0]->as_string().known_char_count();
  a[0]->as_string_mut().truncate(start, count ? std::optional<std::size_t>(*count - 1) : std::nullopt);
  return Dynamic::from_char(c);
}

EvalResult pop_len(const CallContext*, std::span<Dynamic*> a) {
  const std::int64_t n = a[1]->as_int();
  const std::string_view s = text_of(a[0]);
  // A request for no characters, or an empty string, gives an empty string back, whereas pop
  // without a length returns unit when there is nothing to take.
  if (n <= 0 || s.empty()) return str_result(empty_string());
  const std::size_t count = a[0]->as_string().char_count();
  // When the request covers the whole text, the handle itself moves to the result and no bytes are
  // copied. The slot is given the empty string at once, so it does not stay in a moved-from state.
  if (static_cast<std::uint64_t>(n) >= count) {
    ImmutableString whole = std::move(a[0]->as_string_mut());
    a[0]->as_string_mut() = empty_string();
    return str_result(std::move(whole));
  }
  // For "hello" and n = 2 the count is 5, so 3 characters are kept, the cut is at byte 3, "lo" is
  // returned and "hel" stays.
  const std::size_t kept = count - static_cast<std::size_t>(n);
  const std::size_t cut = a[0]->as_string().byte_of_char(kept);
  // The tail must be copied before the truncation, since `s` still refers to the text being cut.
  std::string tail(s.substr(cut));
  a[0]->as_string_mut().truncate(cut, kept);
  return str_result(std::move(tail));
}

// ---- Case ----

struct CaseMapCloser {
  // ICU hands out the case map as a raw pointer that must be released with ucasemap_close. As a
  // deleter this makes the unique_ptr in case_mapped close each thread's map when the thread ends.
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Full case mappings without language rules (the root locale); lower
// casing applies Final_Sigma.
std::string case_mapped(std::string_view s, bool upper) {
  // Each thread opens its own map on first use and keeps it for later calls, so no locking is
  // needed and the cost of opening is not paid for every string.
  thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  // Case mapping can change the byte length, so the buffer has some room to spare. U+0390, for
  // instance, takes 2 bytes and its upper-case form is three characters in 6 bytes.
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const auto convert = upper ? &ucasemap_utf8ToUpper : &ucasemap_utf8ToLower;
    const int32_t n = convert(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                              static_cast<int32_t>(s.size()), &status);
    // On overflow ICU still reports the full length it needs. Twenty U+0390 are 40 bytes, so the
    // first buffer holds 56; the result needs 120, and the second attempt runs with exactly that
    // size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // A buffer filled to the last byte leaves no room for a terminating zero, which ICU reports as
    // a warning and not as a failure, so the second attempt passes this test. On a real failure
    // the text comes back unconverted.
    if (U_FAILURE(status)) return std::string(s);
    // The buffer is usually larger than the result, so it is cut to the reported length; otherwise
    // the padding zeros would become part of the string.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

// A shortcut that may say no without harm but must not say yes wrongly. Digits, spaces and
// punctuation are neither upper nor lower case, so "ABC 1" fails the test and goes through the
// full mapping, which leaves it as it is. Empty text passes.
bool already_in_case(std::string_view s, bool upper) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    i += c.len;
    const bool in_case = upper ? u_isUUppercase(static_cast<UChar32>(c.cp)) : u_isULowercase(static_cast<UChar32>(c.cp));
    if (!in_case) return false;
  }
  return true;
}

template <bool Upper>
EvalResult to_case(const CallContext*, std::span<Dynamic*> a) {
  // Text that is already in the wanted case is moved through as the result, without a conversion
  // or a new allocation.
  if (already_in_case(text_of(a[0]), Upper)) return std::move(*a[0]);
  return str_result(case_mapped(text_of(a[0]), Upper));
}

template <bool Upper>
EvalResult make_case(const CallContext*, std::span<Dynamic*> a) {
  // Leaving matching text alone also keeps it shared with its other holders. Otherwise the
  // converted text is complete before set_string replaces the old one.
  if (!already_in_case(text_of(a[0]), Upper)) set_string(*a[0], ImmutableString(case_mapped(text_of(a[0]), Upper)));
  return unit_result();
}

// A character's full mapping when that is one character, else itself.
char32_t char_case(char32_t c, bool upper) {
  // The character is mapped as a text of its own, without neighbours. A capital sigma therefore
  // becomes the ordinary small sigma, as the final form needs a cased letter before it.
  const std::string mapped = case_mapped(utf8_of(c), upper);
  if (mapped.empty()) return c;
  const base::Utf8Char first = base::decode_utf8(mapped, 0);
  // If the first character spans the whole mapping, the mapping is a single character. 'é' gives
  // 'É' and is accepted; 'ß' gives "SS", where the first character covers 1 byte of 2, so 'ß'
  // itself is returned.
  return first.len == mapped.size() ? first.cp : c;
}

template <bool Upper>
EvalResult char_to_case(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_char(char_case(a[0]->as_char(), Upper));
}

template <bool Upper>
EvalResult char_make_case(const CallContext*, std::span<Dynamic*> a) {
  internal::replace_value(*a[0], Dynamic::from_char(char_case(a[0]->as_char(), Upper)));
  return unit_result();
}

// ---- Search and character access ----

EvalResult contains_text(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(internal::find_text(text_of(a[0]), text_of(a[1])) != std::string_view::npos);
}
EvalResult contains_char(const CallContext*, std::span<Dynamic*> a) {
  // Searching for the encoded bytes is enough to find a character: in UTF-8 a lead byte never
  // looks like a continuation byte, so a match cannot begin inside another character. The starts
  // and ends tests rely on this too.
  return Dynamic::from_bool(text_of(a[0]).find(utf8_of(a[1]->as_char())) != std::string_view::npos);
}
// An empty match string counts as found, by the rule of string_view, and the same goes for
// ends_text.
EvalResult starts_text(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(text_of(a[0]).starts_with(text_of(a[1]))); }
EvalResult starts_char(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(text_of(a[0]).starts_with(utf8_of(a[1]->as_char())));
}
EvalResult ends_text(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(text_of(a[0]).ends_with(text_of(a[1]))); }
EvalResult ends_char(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(text_of(a[0]).ends_with(utf8_of(a[1]->as_char())));
}

// Takes and returns character positions but searches in bytes, converting on the way in and again
// on the way out. An empty text gives -1 whatever the target is, even an empty one.
std::int64_t index_of(std::string_view s, std::string_view target, std::int64_t start) {
  if (s.empty()) return -1;
  std::uint64_t begin = 0;
  if (start < 0) {
    const std::size_t n = char_count(s);
    // A negative start counts from the end and is held at the first character. For "hello", -2
    // begins at position 3, while -9 begins at 0.
    begin = magnitude(start) > n ? 0 : n - magnitude(start);
  } else if (start > 0) {
    // A start at or past the end finds nothing, in contrast to a negative start that is too large,
    // which is clamped.
    if (static_cast<std::uint64_t>(start) >= char_count(s)) return -1;
    begin = static_cast<std::uint64_t>(start);
  }
  const std::size_t at = internal::find_text(s, target, byte_offset_of_char(s, begin));
  if (at == std::string_view::npos) return -1;
  // The match offset is in bytes, so the characters before it are counted. In "héllo" the first
  // 'l' is at byte 3 and the result is 2. The position is relative to the whole text, not to the
  // start that was given.
  return static_cast<std::int64_t>(char_count(s.substr(0, at)));
}

EvalResult index_char_from(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(index_of(text_of(a[0]), utf8_of(a[1]->as_char()), a[2]->as_int()));
}
EvalResult index_char(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(index_of(text_of(a[0]), utf8_of(a[1]->as_char()), 0));
}
EvalResult index_text_from(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(index_of(text_of(a[0]), text_of(a[1]), a[2]->as_int()));
}
EvalResult index_text(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(index_of(text_of(a[0]), text_of(a[1]), 0));
}

EvalResult get_char(const CallContext*, std::span<Dynamic*> a) {
  const ImmutableString& text = a[0]->as_string();
  const std::string_view s = text.view();
  const std::int64_t index = a[1]->as_int();
  if (index >= 0) {
    const std::size_t at = text.byte_of_char(static_cast<std::size_t>(index));
    // An index past the last character yields an offset at the end of the text. That gives unit
    // and not an error, and it keeps decode_utf8 from reading beyond the text.
    if (at >= s.size()) return unit_result();
    return Dynamic::from_char(base::decode_utf8(s, at).cp);
  }
  // From the end, without counting the whole text first.
  if (text.known_char_count() == s.size()) {
    // Here the known character count equals the byte size, so every character is a single byte and
    // positions can be computed directly. For "hello" and -2 this reads byte 5 - 2 = 3, an 'l'.
    if (magnitude(index) > s.size()) return unit_result();
    return Dynamic::from_char(static_cast<unsigned char>(s[s.size() - magnitude(index)]));
  }
  // Walks back one character at a time until the count runs out. In "héllo", -4 visits bytes 5, 4,
  // 3 and 1 and returns 'é'. An index too far back ends with `end` at 0 and gives unit. The count
  // starts at 1 or more because the index is negative, so the decrement cannot wrap.
  std::uint64_t back = magnitude(index);
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = last_char_start(s.substr(0, end));
    if (--back == 0) return Dynamic::from_char(base::decode_utf8(s, start).cp);
    end = start;
  }
  return unit_result();
}

EvalResult set_char(const CallContext*, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  const std::int64_t index = a[1]->as_int();
  std::uint64_t p = static_cast<std::uint64_t>(index);
  if (index < 0) {
    const std::size_t n = char_count(s);
    // A negative index before the first character changes nothing. The test must come before the
    // subtraction below, which would otherwise wrap around.
    if (magnitude(index) > n) return unit_result();
    p = n - magnitude(index);
  }
  std::string out;
  // One character is exchanged for another, and a character takes at most 4 bytes in UTF-8, so the
  // text cannot outgrow this reservation.
  out.reserve(s.size() + 4);
  std::uint64_t k = 0;
  // The text is rebuilt because the new character may have a different byte length from the old
  // one. `k` counts characters while `i` runs over bytes. If the index lies past the end, no
  // position matches and the rebuilt text equals the old one.
  for (std::size_t i = 0; i < s.size(); ++k) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    if (k == p) {
      base::append_utf8(out, a[2]->as_char());
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  set_string(*a[0], ImmutableString(std::move(out)));
  return unit_result();
}

EvalResult max_string(const CallContext*, std::span<Dynamic*> a) {
  // The comparison goes byte by byte on unsigned values, which for UTF-8 is the order of the code
  // points: "Z" comes before "a", and "é" after "z". No language rules apply. When both are equal,
  // the first argument is returned here and in min_string.
  return text_of(a[0]) < text_of(a[1]) ? std::move(*a[1]) : std::move(*a[0]);
}
EvalResult min_string(const CallContext*, std::span<Dynamic*> a) {
  return text_of(a[0]) <= text_of(a[1]) ? std::move(*a[0]) : std::move(*a[1]);
}
EvalResult max_char(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_char(std::max(a[0]->as_char(), a[1]->as_char()));
}
EvalResult min_char(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_char(std::min(a[0]->as_char(), a[1]->as_char()));
}

EvalResult to_chars(const CallContext* ctx, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  // The count is checked before the array is reserved, since each character becomes a full Dynamic
  // and the array can take far more memory than the text.
  if (auto checked = check_items(ctx, char_count(s)); !checked) return std::unexpected(std::move(checked.error()));
  Array out;
  // The byte size is an upper bound for the number of characters and exact for ASCII, so the array
  // does not have to grow in the loop.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    out.push_back(Dynamic::from_char(c.cp));
    i += c.len;
  }
  return Dynamic::from_array(std::move(out));
}

// ---- Substrings, cropping, padding ----

// A run of characters: where it begins and how many it holds (0: empty).
struct CharRun {
  // A character position, not a byte offset; run_text does the conversion.
  std::uint64_t begin = 0;
  std::uint64_t count = 0;
};

// Fits a script's start and length to the text. A negative start counts from the end and is held
// at 0, a start past the end gives the empty run, and the length is cut to what is left. For
// "hello" with start -3 and length 10 the run begins at 2 and holds 3 characters, "llo".
CharRun normalise_run(const ImmutableString& s, std::int64_t start, std::int64_t len) {
  if (s.empty() || len <= 0) return {};
  const std::size_t count = s.char_count();
  std::uint64_t begin;
  if (start < 0) {
    begin = magnitude(start) > count ? 0 : count - magnitude(start);
  } else {
    if (static_cast<std::uint64_t>(start) >= count) return {};
    begin = static_cast<std::uint64_t>(start);
  }
  // The length is compared with what remains after `begin`. Adding it to `begin` and comparing the
  // sum could overflow for very large lengths.
  return {begin, std::min<std::uint64_t>(static_cast<std::uint64_t>(len), count - begin)};
}

// Turns a range into a start and a length. A negative bound is raised to 0 and does not count from
// the end, as a plain integer start would: -2..3 gives start 0 and length 3. A range that runs
// backwards, such as 5..2, gives length 0.
std::pair<std::int64_t, std::int64_t> exclusive_pair(const Dynamic& range) {
  const ExclusiveRange& r = *custom_data<ExclusiveRange>(range);
  const std::int64_t start = std::max<std::int64_t>(r.start, 0);
  return {start, std::max(r.end, start) - start};
}

std::pair<std::int64_t, std::int64_t> inclusive_pair(const Dynamic& range) {
  const InclusiveRange& r = *custom_data<InclusiveRange>(range);
  const std::int64_t start = std::max<std::int64_t>(r.start, 0);
  // The end is held one below the largest integer because the next line adds 1. The range 0..=max
  // would otherwise need a length of max + 1, which does not fit.
  const std::int64_t end = std::min(std::max(r.end, start), std::numeric_limits<std::int64_t>::max() - 1);
  return {start, end - start + 1};
}

// Expects a run from normalise_run, which lies within the text. For "héllo", a run of 2 characters
// from position 1 covers bytes 1 to 4 and gives "él". The view borrows from `s`, so a caller about
// to change `s` has to copy it first.
std::string_view run_text(const ImmutableString& s, CharRun run) {
  const auto [from, to] = s.bytes_of_chars(run.begin, run.begin + run.count);
  return s.view().substr(from, to - from);
}

EvalResult sub_string_of(const ImmutableString& s, std::int64_t start, std::int64_t len) {
  const CharRun run = normalise_run(s, start, len);
  // Every empty outcome ends here: no length, a start past the end, or an empty source. The common
  // empty string is returned without building a new one.
  if (run.count == 0) return str_result(empty_string());
  return str_result(ImmutableString(run_text(s, run)));
}

EvalResult sub_exclusive(const CallContext*, std::span<Dynamic*> a) {
  const auto [start, len] = exclusive_pair(*a[1]);
  return sub_string_of(a[0]->as_string(), start, len);
}
EvalResult sub_inclusive(const CallContext*, std::span<Dynamic*> a) {
  const auto [start, len] = inclusive_pair(*a[1]);
  return sub_string_of(a[0]->as_string(), start, len);
}
EvalResult sub_start_len(const CallContext*, std::span<Dynamic*> a) {
  return sub_string_of(a[0]->as_string(), a[1]->as_int(), a[2]->as_int());
}
EvalResult sub_start(const CallContext*, std::span<Dynamic*> a) {
  const ImmutableString& s = a[0]->as_string();
  // The byte size serves as the length because it is never less than the character count.
  // normalise_run cuts it to the rest of the text, and no separate count is needed. crop_start
  // does the same.
  return sub_string_of(s, a[1]->as_int(), static_cast<std::int64_t>(s.size_bytes()));
}

EvalResult crop_to(Dynamic& slot, std::int64_t start, std::int64_t len) {
  const ImmutableString& s = slot.as_string();
  if (s.empty()) return unit_result();
  // A length of zero or less keeps nothing, so the slot just takes the common empty string and the
  // old text is not copied for writing.
  if (len <= 0) {
    slot.as_string_mut() = empty_string();
    return unit_result();
  }
  const CharRun run = normalise_run(s, start, len);
  // The run is copied out because the assignment below overwrites the text it points into. A start
  // past the end gives an empty run, so the string ends up empty.
  const std::string kept(run.count == 0 ? std::string_view() : run_text(s, run));
  slot.as_string_mut().make_mut() = std::string_view(kept);
  return unit_result();
}

EvalResult crop_exclusive(const CallContext*, std::span<Dynamic*> a) {
  const auto [start, len] = exclusive_pair(*a[1]);
  return crop_to(*a[0], start, len);
}
EvalResult crop_inclusive(const CallContext*, std::span<Dynamic*> a) {
  const auto [start, len] = inclusive_pair(*a[1]);
  return crop_to(*a[0], start, len);
}
EvalResult crop_start_len(const CallContext*, std::span<Dynamic*> a) { return crop_to(*a[0], a[1]->as_int(), a[2]->as_int()); }
EvalResult crop_start(const CallContext*, std::span<Dynamic*> a) {
  return crop_to(*a[0], a[1]->as_int(), static_cast<std::int64_t>(text_of(a[0]).size()));
}

EvalResult pad_with(const CallContext* ctx, Dynamic& slot, std::int64_t len, std::string_view padding) {
  if (len <= 0) return unit_result();
  const std::uint64_t limit = ctx->engine.tokens.max_string_size;
  const std::uint64_t cap = limit != 0 ? limit : kUnlimitedStringBytes;
  // Every character takes at least one byte, so a length in characters above the byte cap can
  // never fit. Refusing it here comes before any counting or allocation.
  if (static_cast<std::uint64_t>(len) > cap) return internal::fail_with(string_too_large());
  const std::string_view s = slot.as_string().view();
  const std::uint64_t count = char_count(s);
  const std::uint64_t wanted = static_cast<std::uint64_t>(len);
  // Padding only lengthens. A string that already has enough characters is left as it is and is
  // not cut.
  if (count >= wanted) return unit_result();
  const std::uint64_t pad_chars = char_count(padding);
  // An empty padding can never reach the wanted length, and it would make the divisions below
  // divide by zero.
  if (pad_chars == 0) return unit_result();
  // The bytes the padding adds, bounded before anything is allocated.
  const std::uint64_t missing = wanted - count;
  // Splits the missing characters into whole repeats of the padding and a partial one. Padding
  // "ab" to 7 with "xyz" misses 5 characters: one whole repeat and 2 more, 5 bytes in all, giving
  // "abxyzxy".
  const std::uint64_t whole = missing / pad_chars;
  const std::uint64_t part = missing % pad_chars;
  const std::uint64_t added = whole * padding.size() + byte_offset_of_char(padding, part);
  // Without a configured limit, the byte total is tested here before the reservation. With a
  // limit, the length test above already keeps the size within a small multiple of it, and the
  // exact test follows at the end.
  if (limit == 0 && s.size() + added > kUnlimitedStringBytes) return internal::fail_with(string_too_large());
  base::SmallString& text = slot.as_string_mut().make_mut();
  // The loop below appends from the text's own buffer. Reserving the final size first keeps that
  // buffer in place; if it had to grow midway, the source view would point at released memory.
  // From make_mut on, only the size of `s` may be used, not its contents.
  text.reserve(s.size() + static_cast<std::size_t>(added));
  // The whole repeats are written by doubling what is already there: a
  // one-character padding of megabytes is a few copies, not a call per byte.
  const std::size_t start = text.size();
  const std::size_t run = static_cast<std::size_t>(whole) * padding.size();
  if (run != 0) text.append(padding);
  // Each round copies all the padding written so far, but no more than is still missing. For a run
  // of 10 bytes with a one-byte padding the written length goes 1, 2, 4, 8, 10.
  while (text.size() - start < run) {
    const std::size_t done = text.size() - start;
    text.append(std::string_view(text.data() + start, std::min(done, run - done)));
  }
  // Adds the partial repeat, cut at a character boundary. It is empty when the padding divides the
  // missing length evenly.
  text.append(padding.substr(0, byte_offset_of_char(padding, part)));
  // The early test compared characters, and this one compares bytes. With a limit of 10, padding
  // an empty string to 5 with a three-byte character passes the first test but needs 15 bytes and
  // fails here.
  if (limit != 0 && text.size() > limit) return internal::fail_with(string_too_large());
  return unit_result();
}

EvalResult pad_char(const CallContext* ctx, std::span<Dynamic*> a) {
  return pad_with(ctx, *a[0], a[1]->as_int(), utf8_of(a[2]->as_char()));
}
EvalResult pad_text(const CallContext* ctx, std::span<Dynamic*> a) {
  // pad_with keeps reading the padding while it rewrites the string, so the padding gets a buffer
  // of its own that no change to the string can affect.
  const std::string padding(text_of(a[2]));
  return pad_with(ctx, *a[0], a[1]->as_int(), padding);
}

// ---- Replacing and splitting ----

std::uint64_t occurrences(std::string_view s, std::string_view find) {
  // Counts matches that do not overlap, going on after the end of each one: "aa" occurs twice in
  // "aaaa". The search text must not be empty, as the position would then not advance; replace_in
  // and split_by handle that case themselves.
  std::uint64_t n = 0;
  for (std::size_t at = internal::find_text(s, find); at != std::string_view::npos;
       at = internal::find_text(s, find, at + find.size())) {
    ++n;
  }
  return n;
}

EvalResult replace_in(const CallContext* ctx, Dynamic& slot, std::string_view find, std::string_view with) {
  const std::string_view s = slot.as_string().view();
  // An empty string stays empty even when the find text is empty as well, although that would
  // otherwise match at its one boundary.
  if (s.empty()) return unit_result();
  // The number of places where the replacement goes in. For an empty find text that is one before
  // each character and one after the last.
  const std::uint64_t cuts = find.empty() ? char_count(s) + 1 : occurrences(s, find);
  // Only a replacement longer than what it replaces can make the text grow, so the size check is
  // skipped in all other cases.
  if (with.size() > find.size()) {
    const std::uint64_t growth = with.size() - find.size();
    // Tests by division whether `s.size() + cuts * growth` would exceed 64 bits, since computing
    // it directly could wrap to a small number and pass the limit check.
    if (cuts != 0 && growth > (std::numeric_limits<std::uint64_t>::max() - s.size()) / cuts) {
      return internal::fail_with(string_too_large());
    }
    // The exact size of the result. Replacing "," with "--" in "a,b,c" has 2 cuts with a growth of
    // 1 each, so 5 + 2 = 7 bytes are checked.
    if (auto checked = check_string_bytes(ctx, s.size() + cuts * growth); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (!find.empty()) {
    set_string(slot, ImmutableString(internal::replace_all(s, find, with)));
    return unit_result();
  }
  // An empty find text matches at every character boundary, both ends too.
  std::string out;
  // Reserves as if every byte were a character, which is exact for ASCII. "abc" with "-" needs 3 +
  // 1 * 4 = 7 bytes, for "-a-b-c-".
  out.reserve(s.size() + with.size() * (s.size() + 1));
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    out.append(with);
    out.append(s.substr(i, c.len));
    i += c.len;
  }
  // The loop puts the replacement before each character, so the one at the end of the text is
  // still to be added.
  out.append(with);
  set_string(slot, ImmutableString(std::move(out)));
  return unit_result();
}

EvalResult replace_tt(const CallContext* ctx, std::span<Dynamic*> a) {
  const std::string find(text_of(a[1]));
  return replace_in(ctx, *a[0], find, text_of(a[2]));
}
EvalResult replace_tc(const CallContext* ctx, std::span<Dynamic*> a) {
  const std::string find(text_of(a[1]));
  return replace_in(ctx, *a[0], find, utf8_of(a[2]->as_char()));
}
EvalResult replace_ct(const CallContext* ctx, std::span<Dynamic*> a) {
  return replace_in(ctx, *a[0], utf8_of(a[1]->as_char()), std::string(text_of(a[2])));
}
EvalResult replace_cc(const CallContext* ctx, std::span<Dynamic*> a) {
  return replace_in(ctx, *a[0], utf8_of(a[1]->as_char()), utf8_of(a[2]->as_char()));
}

// Makes a string of its own from the view, so the pieces in the array do not depend on the text
// they were cut from.
Dynamic segment(std::string_view s) { return Dynamic::from_string(ImmutableString(s)); }

// The answer when there is nothing to split: an array with the whole string as its only element,
// taken from the source's handle and not built from its bytes.
EvalResult undivided(const Dynamic& string) {
  Array out;
  out.push_back(Dynamic::from_string(string.as_string()));
  return Dynamic::from_array(std::move(out));
}

// Calls `emit` with each maximal run of characters that are not white space.
template <class Emit>
void for_each_word(std::string_view s, Emit emit) {
  // npos marks that the scan is outside a word. White space closes an open word, and several in a
  // row emit nothing between them, so the words passed on are never empty.
  std::size_t run_start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char c = base::decode_utf8(s, i);
    if (base::is_white_space(c.cp)) {
      if (run_start != std::string_view::npos) emit(s.substr(run_start, i - run_start));
      run_start = std::string_view::npos;
    } else if (run_start == std::string_view::npos) {
      run_start = i;
    }
    i += c.len;
  }
  // A word that runs up to the end of the text has no white space after it to close it. In " ab
  // c" the loop emits "ab", and "c" comes from here.
  if (run_start != std::string_view::npos) emit(s.substr(run_start));
}

EvalResult split_white(const CallContext* ctx, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  // An empty string gives an array holding one empty string, while a text of white space alone
  // contains no words and gives an empty array.
  if (s.empty()) return undivided(*a[0]);
  // The words are counted in a first pass so that the limit is checked before anything is built
  // and the array is reserved at its exact size. The second pass then creates the strings.
  std::uint64_t words = 0;
  for_each_word(s, [&](std::string_view) { ++words; });
  if (auto checked = check_items(ctx, words); !checked) return std::unexpected(std::move(checked.error()));
  Array out;
  out.reserve(static_cast<std::size_t>(words));
  for_each_word(s, [&](std::string_view w) { out.push_back(segment(w)); });
  return Dynamic::from_array(std::move(out));
}

EvalResult split_at(const CallContext*, std::span<Dynamic*> a) {
  const std::string_view s = text_of(a[0]);
  const std::int64_t index = a[1]->as_int();
  const std::uint64_t count = char_count(s);
  Array out;
  // A negative index that reaches back past the first character splits in front of the whole text:
  // an empty string, then the string itself.
  if (index <= 0 && magnitude(index) > count) {
    out.push_back(Dynamic::from_string(empty_string()));
    out.push_back(Dynamic::from_string(a[0]->as_string()));
    return Dynamic::from_array(std::move(out));
  }
  // The number of characters in the first part. For "hello", -2 gives 5 - 2 = 3 and the parts
  // "hel" and "lo"; 9 is held at 5 and leaves the second part empty.
  const std::uint64_t head = index <= 0 ? count - magnitude(index) : std::min<std::uint64_t>(static_cast<std::uint64_t>(index), count);
  const std::size_t cut = byte_offset_of_char(s, head);
  out.push_back(segment(s.substr(0, cut)));
  out.push_back(segment(s.substr(cut)));
  return Dynamic::from_array(std::move(out));
}

// The segments between non-overlapping occurrences of `delimiter`, at most
// `max` of them (the last one the whole remainder), from the start or from
// the end of the text.
EvalResult split_by(const CallContext* ctx, const Dynamic& string, std::string_view delimiter, std::uint64_t max,
                    bool from_end) {
  const std::string_view s = string.as_string().view();
  // With fewer than two segments allowed, or no delimiter in the text, the result is the undivided
  // string. Behind this test a non-empty delimiter is known to occur at least once.
  if (s.empty() || max < 2 || (!delimiter.empty() && internal::find_text(s, delimiter) == std::string_view::npos)) {
    return undivided(string);
  }
  // An empty delimiter yields each character plus an empty piece at both ends, so "ab" gives four
  // pieces. Any other delimiter yields one piece more than it has occurrences.
  const std::uint64_t pieces = delimiter.empty() ? char_count(s) + 2 : occurrences(s, delimiter) + 1;
  // The array holds at most the smaller of the two numbers, so a huge text split into a few
  // segments still passes the limit.
  if (auto checked = check_items(ctx, std::min(pieces, max)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Array out;
  out.reserve(static_cast<std::size_t>(std::min(pieces, max)));
  if (delimiter.empty()) {
    // Every character boundary, both ends included, is a cut.
    std::vector<std::string_view> parts{std::string_view()};
    for (std::size_t i = 0; i < s.size();) {
      const std::uint32_t n = base::decode_utf8(s, i).len;
      parts.push_back(s.substr(i, n));
      i += n;
    }
    parts.push_back(std::string_view());
    // Reversing the pieces lets the same limiting code serve both directions, as the rest then
    // always lies at the back of the list.
    if (from_end) std::reverse(parts.begin(), parts.end());
    if (parts.size() > max) {
      // The last segment is the rest of the text on that side.
      const std::size_t keep = static_cast<std::size_t>(max) - 1;
      // The pieces beyond the kept ones lie side by side in the text, so the sum of their sizes is
      // enough to locate the rest. "abc" with a maximum of 3 gives "", "a" and "bc" from the
      // start, and "", "c" and "ab" from the end.
      std::size_t rest_bytes = 0;
      for (std::size_t i = keep; i < parts.size(); ++i) rest_bytes += parts[i].size();
      parts.resize(keep);
      parts.push_back(from_end ? s.substr(0, rest_bytes) : s.substr(s.size() - rest_bytes));
    }
    out.reserve(parts.size());
    for (const std::string_view p : parts) out.push_back(segment(p));
    return Dynamic::from_array(std::move(out));
  }
  if (!from_end) {
    std::size_t from = 0;
    // The condition keeps one place free for the remainder. "a,b,c" with a maximum of 2 stops
    // after "a" and leaves "b,c" as the last segment.
    while (out.size() + 1 < max) {
      const std::size_t at = internal::find_text(s, delimiter, from);
      if (at == std::string_view::npos) break;
      out.push_back(segment(s.substr(from, at - from)));
      from = at + delimiter.size();
    }
    // Whatever follows the last cut is always added, even when it is empty: "a," gives "a" and an
    // empty string.
    out.push_back(segment(s.substr(from)));
  } else {
    std::size_t end = s.size();
    // Works from the back, so the segments come out last one first: "a,b,c" with a maximum of 2
    // gives "c" and then "a,b". `end` marks the part not yet split, and once that is shorter than
    // the delimiter no further match can fit.
    while (out.size() + 1 < max && end >= delimiter.size()) {
      const std::size_t at = internal::rfind_text(s, delimiter, end);
      if (at == std::string_view::npos) break;
      out.push_back(segment(s.substr(at + delimiter.size(), end - at - delimiter.size())));
      end = at;
    }
    out.push_back(segment(s.substr(0, end)));
  }
  return Dynamic::from_array(std::move(out));
}

// Limits below 2 become 0, which split_by answers with the undivided string. Testing the sign
// first also keeps a negative limit from turning into a huge unsigned one.
std::uint64_t segment_limit(const Dynamic* v) { return v->as_int() < 2 ? 0 : static_cast<std::uint64_t>(v->as_int()); }
// As a maximum this is larger than any possible number of pieces, so the forms without a segment
// count split at every delimiter.
constexpr std::uint64_t kAllSegments = std::numeric_limits<std::uint64_t>::max();

EvalResult split_text(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], std::string(text_of(a[1])), kAllSegments, false);
}
EvalResult split_text_n(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], std::string(text_of(a[1])), segment_limit(a[2]), false);
}
EvalResult split_char(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], utf8_of(a[1]->as_char()), kAllSegments, false);
}
EvalResult split_char_n(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], utf8_of(a[1]->as_char()), segment_limit(a[2]), false);
}
EvalResult split_rev_text(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], std::string(text_of(a[1])), kAllSegments, true);
}
EvalResult split_rev_text_n(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], std::string(text_of(a[1])), segment_limit(a[2]), true);
}
EvalResult split_rev_char(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], utf8_of(a[1]->as_char()), kAllSegments, true);
}
EvalResult split_rev_char_n(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_by(ctx, *a[0], utf8_of(a[1]->as_char()), segment_limit(a[2]), true);
}

// For the joining and splitting rows whose first argument is declared `&mut` although their
// functions only read it. A function that edits a[0] does not belong under this flag set.
constexpr std::uint8_t kCtxPure = kContext | kPure;

constexpr std::string_view kLenDoc =
    "Return the length of the string, in number of characters.\n\n"
    "# Example\n\n```vesk\nlet text = \"朝には紅顔ありて夕べには白骨となる\";\n\n"
    "print(text.len);       // prints 17\n```";
constexpr std::string_view kBytesDoc =
    "Return the length of the string, in number of bytes used to store it in UTF-8 encoding.\n\n"
    "# Example\n\n```vesk\nlet text = \"朝には紅顔ありて夕べには白骨となる\";\n\n"
    "print(text.bytes);     // prints 51\n```";

// Ties each script signature to its function. The functions read a[0], a[1] and so on with as_int,
// as_char or as_string and do not test the type themselves, so a signature and its function have
// to change together. Functions that share a name are told apart by their parameter types. The
// `get$` rows reuse the function of the plain name to offer it as a property.
const SignatureRow kStringMoreRows[] = {
    // Joining (no doc comments).
    {"+", "string: &mut ImmutableString, mut item: Dynamic -> ImmutableString", &plus_any, kCtxPure | kTextJoin, {}},
    {"+=", "string: &mut ImmutableString, mut item: Dynamic -> ()", &append_any, kContext | kTextAppend, {}},
    {"append", "string: &mut ImmutableString, mut item: Dynamic -> ()", &append_any, kContext, {}},
    {"+", "item: &mut Dynamic, string: &str -> ImmutableString", &any_plus, kCtxPure, {}},
    {"+", "string1: &str, string2: &str -> ImmutableString", &plus_strings, 0, {}},
    {"+", "string: &str, character: char -> ImmutableString", &plus_char, 0, {}},
    {"+", "character: char, string: &str -> ImmutableString", &char_plus, 0, {}},
    {"+", "string: ImmutableString, item: () -> ImmutableString", &first_string, 0, {}},
    {"+", "item: (), string: ImmutableString -> ImmutableString", &second_string, 0, {}},
    {"+=", "string1: &mut ImmutableString, string2: ImmutableString -> ()", &append_string, 0, {}},
    {"+=", "string: &mut ImmutableString, character: char -> ()", &append_char, 0, {}},
    {"+=", "string: &mut ImmutableString, item: () -> ()", &nothing, 0, {}},
    // Measures.
    {"len", "string: &str -> INT", &len, 0, kLenDoc},
    {"get$len", "string: &str -> INT", &len, 0, kLenDoc},
    {"is_empty", "string: &str -> bool", &is_empty, 0, "Return true if the string is empty."},
    {"get$is_empty", "string: &str -> bool", &is_empty, 0, "Return true if the string is empty."},
    {"bytes", "string: &str -> INT", &bytes, 0, kBytesDoc},
    {"get$bytes", "string: &str -> INT", &bytes, 0, kBytesDoc},
    // In-place edits.
    {"remove", "string: &mut ImmutableString, sub_string: &str -> ()", &remove_text, 0,
     "Remove all occurrences of a sub-string from the string."},
    {"remove", "string: &mut ImmutableString, character: char -> ()", &remove_char, 0,
     "Remove all occurrences of a character from the string."},
    {"clear", "string: &mut ImmutableString -> ()", &clear, 0, "Clear the string, making it empty."},
    {"truncate", "string: &mut ImmutableString, len: INT -> ()", &truncate, 0,
     "Cut off the string at the specified number of characters."},
    {"trim", "string: &mut ImmutableString -> ()", &trim, 0, "Remove whitespace characters from both ends of the string."},
    {"pop", "string: &mut ImmutableString -> Dynamic", &pop, 0, "Remove the last character from the string and return it."},
    {"pop", "string: &mut ImmutableString, len: INT -> ImmutableString", &pop_len, kContext,
     "Remove a specified number of characters from the end of the string and return it as a"},
    // Case.
    {"to_upper", "string: ImmutableString -> ImmutableString", &to_case<true>, 0,
     "Convert the string to all upper-case and return it as a new string."},
    {"make_upper", "string: &mut ImmutableString -> ()", &make_case<true>, 0, "Convert the string to all upper-case."},
    {"to_lower", "string: ImmutableString -> ImmutableString", &to_case<false>, 0,
     "Convert the string to all lower-case and return it as a new string."},
    {"make_lower", "string: &mut ImmutableString -> ()", &make_case<false>, 0, "Convert the string to all lower-case."},
    {"to_upper", "character: char -> char", &char_to_case<true>, 0,
     "Convert the character to upper-case and return it as a new character."},
    {"make_upper", "character: &mut char -> ()", &char_make_case<true>, 0, "Convert the character to upper-case."},
    {"to_lower", "character: char -> char", &char_to_case<false>, 0,
     "Convert the character to lower-case and return it as a new character."},
    {"make_lower", "character: &mut char -> ()", &char_make_case<false>, 0, "Convert the character to lower-case."},
    // Search and character access.
    {"contains", "string: &str, match_string: &str -> bool", &contains_text, 0,
     "Return `true` if the string contains a specified string."},
    {"contains", "string: &str, character: char -> bool", &contains_char, 0,
     "Return `true` if the string contains a specified character."},
    {"starts_with", "string: &str, match_string: &str -> bool", &starts_text, 0,
     "Return `true` if the string starts with a specified string."},
    {"starts_with", "string: &str, character: char -> bool", &starts_char, 0,
     "Return `true` if the string starts with a specified character."},
    {"ends_with", "string: &str, match_string: &str -> bool", &ends_text, 0,
     "Return `true` if the string ends with a specified string."},
    {"ends_with", "string: &str, character: char -> bool", &ends_char, 0,
     "Return `true` if the string ends with a specified character."},
    {"index_of", "string: &str, character: char, start: INT -> INT", &index_char_from, 0,
     "Find the specified `character` in the string, starting from the specified `start` position,"},
    {"index_of", "string: &str, character: char -> INT", &index_char, 0,
     "Find the specified `character` in the string and return the first index where it is found."},
    {"index_of", "string: &str, find_string: &str, start: INT -> INT", &index_text_from, 0,
     "Find the specified sub-string in the string, starting from the specified `start` position,"},
    {"index_of", "string: &str, find_string: &str -> INT", &index_text, 0,
     "Find the specified sub-string in the string and return the first index where it is found."},
    {"get", "string: &str, index: INT -> Dynamic", &get_char, 0, "Get the character at the `index` position in the string."},
    {"set", "string: &mut ImmutableString, index: INT, character: char -> ()", &set_char, 0,
     "Set the `index` position in the string to a new `character`."},
    // Substrings and cropping.
    {"sub_string", "string: &str, range: ExclusiveRange -> ImmutableString", &sub_exclusive, kContext,
     "Copy an exclusive range of characters from the string and return it as a new string."},
    {"sub_string", "string: &str, range: InclusiveRange -> ImmutableString", &sub_inclusive, kContext,
     "Copy an inclusive range of characters from the string and return it as a new string."},
    {"sub_string", "string: &str, start: INT, len: INT -> ImmutableString", &sub_start_len, kContext,
     "Copy a portion of the string and return it as a new string."},
    {"sub_string", "string: &str, start: INT -> ImmutableString", &sub_start, kContext,
     "Copy a portion of the string beginning at the `start` position till the end and return it as"},
    {"crop", "string: &mut ImmutableString, range: ExclusiveRange -> ()", &crop_exclusive, kContext,
     "Remove all characters from the string except those within an exclusive `range`."},
    {"crop", "string: &mut ImmutableString, range: InclusiveRange -> ()", &crop_inclusive, kContext,
     "Remove all characters from the string except those within an inclusive `range`."},
    {"crop", "string: &mut ImmutableString, start: INT, len: INT -> ()", &crop_start_len, kContext,
     "Remove all characters from the string except those within a range."},
    {"crop", "string: &mut ImmutableString, start: INT -> ()", &crop_start, kContext,
     "Remove all characters from the string up to the `start` position."},
    // Replacing.
    {"replace", "string: &mut ImmutableString, find_string: &str, substitute_string: &str -> ()", &replace_tt, kContext,
     "Replace all occurrences of the specified sub-string in the string with another string."},
    {"replace", "string: &mut ImmutableString, find_string: &str, substitute_character: char -> ()", &replace_tc, kContext,
     "Replace all occurrences of the specified sub-string in the string with the specified character."},
    {"replace", "string: &mut ImmutableString, find_character: char, substitute_string: &str -> ()", &replace_ct, kContext,
     "Replace all occurrences of the specified character in the string with another string."},
    {"replace", "string: &mut ImmutableString, find_character: char, substitute_character: char -> ()", &replace_cc,
     kContext, "Replace all occurrences of the specified character in the string with another character."},
    // Padding.
    {"pad", "string: &mut ImmutableString, len: INT, character: char -> VeskResultOf<() >", &pad_char, kContext,
     "Pad the string to at least the specified number of characters with the specified `character`."},
    {"pad", "string: &mut ImmutableString, len: INT, padding: &str -> VeskResultOf<() >", &pad_text, kContext,
     "Pad the string to at least the specified number of characters with the specified string."},
    // Ordering.
    {"max", "string1: ImmutableString, string2: ImmutableString -> ImmutableString", &max_string, 0,
     "Return the string that is lexically greater than the other string."},
    {"min", "string1: ImmutableString, string2: ImmutableString -> ImmutableString", &min_string, 0,
     "Return the string that is lexically smaller than the other string."},
    {"max", "char1: char, char2: char -> char", &max_char, 0,
     "Return the character that is lexically greater than the other character."},
    {"min", "char1: char, char2: char -> char", &min_char, 0,
     "Return the character that is lexically smaller than the other character."},
    // Joining with BLOBs (no doc comments).
    {"+", "string: ImmutableString, utf8: Blob -> ImmutableString", &plus_blob, 0, {}},
    {"+=", "string: &mut ImmutableString, utf8: Blob -> ()", &append_blob, 0, {}},
    {"append", "string: &mut ImmutableString, utf8: Blob -> ()", &append_blob, 0, {}},
    {"+", "utf8: Blob, string: &str -> ImmutableString", &blob_plus, 0, {}},
    {"to_blob", "string: &str -> Blob", &to_blob, 0,
     "Convert the string into an UTF-8 encoded byte-stream as a BLOB.\n\n"
     "# Example\n\n```vesk\nlet text = \"朝には紅顔ありて夕べには白骨となる\";\n\nlet bytes = text.to_blob();\n\n"
     "print(bytes.len());        // prints 51\n```"},
    {"split", "string: &mut ImmutableString, index: INT -> Array", &split_at, kCtxPure,
     "Split the string into two at the specified `index` position and return it both strings"},
    {"to_chars", "string: &str -> Array", &to_chars, kContext, "Return an array containing all the characters of the string."},
    // Splitting.
    {"split", "string: &mut ImmutableString -> Array", &split_white, kCtxPure,
     "Split the string into segments based on whitespaces, returning an array of the segments."},
    {"split", "string: &mut ImmutableString, delimiter: &str -> Array", &split_text, kCtxPure,
     "Split the string into segments based on a `delimiter` string, returning an array of the segments."},
    {"split", "string: &mut ImmutableString, delimiter: &str, segments: INT -> Array", &split_text_n, kCtxPure,
     "Split the string into at most the specified number of `segments` based on a `delimiter` string,"},
    {"split", "string: &mut ImmutableString, delimiter: char -> Array", &split_char, kCtxPure,
     "Split the string into segments based on a `delimiter` character, returning an array of the segments."},
    {"split", "string: &mut ImmutableString, delimiter: char, segments: INT -> Array", &split_char_n, kCtxPure,
     "Split the string into at most the specified number of `segments` based on a `delimiter` character,"},
    {"split_rev", "string: &mut ImmutableString, delimiter: &str -> Array", &split_rev_text, kCtxPure,
     "Split the string into segments based on a `delimiter` string, returning an array of the"},
    {"split_rev", "string: &mut ImmutableString, delimiter: &str, segments: INT -> Array", &split_rev_text_n, kCtxPure,
     "Split the string into at most a specified number of `segments` based on a `delimiter` string,"},
    {"split_rev", "string: &mut ImmutableString, delimiter: char -> Array", &split_rev_char, kCtxPure,
     "Split the string into segments based on a `delimiter` character, returning an array of"},
    {"split_rev", "string: &mut ImmutableString, delimiter: char, segments: INT -> Array", &split_rev_char_n, kCtxPure,
     "Split the string into at most the specified number of `segments` based on a `delimiter` character,"},
};

}  // namespace strmore
}  // namespace

// Registers the whole table in one step and passes the list of refusals on to the caller, who
// decides what to do about them.
std::vector<NativeRefusal> register_string_more_package(Module& module) { return internal::register_signature_rows(module, strmore::kStringMoreRows); }

}  // namespace knotwarden::engine
