// The blob_basic package: byte buffers (BLOBs) made, read and edited byte
// by byte, cut and spliced by portions, and read and written as numbers in
// either byte order and as text. Positions and lengths count bytes; a
// position or length out of range is answered, never refused.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine {

namespace {
namespace blobs {

using internal::magnitude;
using internal::SignatureRow;
using internal::unit_result;
using internal::row_flags::kContext;
using internal::row_flags::kPure;

// Doubles as the length that means "up to the end" in extract_start and as the bound that keeps
// inclusive lengths from overflowing.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
// Without a limit of its own, a BLOB made or padded to a length is held to
// what a buffer can take at all.
constexpr std::uint64_t kUnlimitedBlobBytes = std::uint64_t{1} << 32;

// Keeps the lowest eight bits, so any INT can stand for a byte: 256 becomes 0, 300 becomes 44 and
// -1 becomes 255.
std::uint8_t low_byte(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFF); }
// Gives the buffer inside the argument, not a copy, so what the editing functions do to it changes
// the argument itself.
Blob& blob_of(Dynamic* v) { return v->as_blob_mut(); }
EvalResult int_result(std::uint64_t v) { return Dynamic::from_int(static_cast<std::int64_t>(v)); }

// A start position counted from the end when negative (below -L: 0).
std::uint64_t from_end(std::int64_t index, std::size_t length) {
  // A position that is not negative is returned unchecked and may lie past the end; callers
  // compare it with the length before using it.
  if (index >= 0) return static_cast<std::uint64_t>(index);
  // In a BLOB of 5 bytes, -2 gives 3 and -5 gives 0, and -9 is held at 0 as well.
  return magnitude(index) > length ? 0 : length - magnitude(index);
}

// A piece of a BLOB that is known to exist: `at` is below the BLOB's length, `count` is at least
// 1, and at + count does not pass the end. resolve_portion sets this up, and the functions below
// index and copy without further checks. It holds for the length at that moment, so a change of
// the BLOB's size ends it.
struct Portion {
  std::size_t at;
  std::size_t count;
};

// The bytes a start and a length select (nothing when the BLOB is empty,
// the length is not positive or the start lies beyond the end).
std::optional<Portion> resolve_portion(std::size_t length, std::int64_t start, std::int64_t len) {
  // Handled first, so the later steps work with a length of at least 1 and a positive `len` that
  // converts to unsigned without changing.
  if (length == 0 || len <= 0) return std::nullopt;
  const std::uint64_t p = from_end(start, length);
  // Only a start that is not negative can get here, because from_end brings negative ones inside
  // the BLOB.
  if (p >= length) return std::nullopt;
  // Limits `len` to the bytes left instead of computing an end, which could overflow. In a BLOB of
  // 5 bytes, start 3 and length 10 give at = 3 and count = 2.
  return Portion{static_cast<std::size_t>(p),
                 static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(len), length - p))};
}

// Turns a..b into a start and a length. A negative range start becomes 0 and is not counted from
// the end, unlike the start in the start-and-length form: -3..2 gives (0, 2). An end before the
// start gives length 0, as 6..2 gives (6, 0).
std::pair<std::int64_t, std::int64_t> exclusive_bounds(const Dynamic* range) {
  const ExclusiveRange& r = *custom_data<ExclusiveRange>(*range);
  const std::int64_t start = std::max<std::int64_t>(r.start, 0);
  return {start, std::max(r.end, start) - start};
}

std::pair<std::int64_t, std::int64_t> inclusive_bounds(const Dynamic* range) {
  const InclusiveRange& r = *custom_data<InclusiveRange>(*range);
  const std::int64_t start = std::max<std::int64_t>(r.start, 0);
  // Holding the end one below the largest INT leaves room for the + 1 in the length: 0..=kIntMax
  // gives the length kIntMax, where the plain sum would overflow. For 2..=5 the result is (2, 4).
  const std::int64_t end = std::min(std::max(r.end, start), kIntMax - 1);
  return {start, end - start + 1};
}

// The three ways a portion is given: a..b, a..=b, or start and length
// (the arguments after the BLOB); `rest` is the first argument after it.
enum class Form : std::uint8_t { Exclusive, Inclusive, StartLen };

// Reads the portion out of the arguments in the form chosen at compile time, so that each portion
// function is written once and instantiated for three signatures. The result is still raw;
// resolve_portion fits it to the BLOB.
template <Form F>
std::pair<std::int64_t, std::int64_t> bounds(std::span<Dynamic*> a) {
  if constexpr (F == Form::Exclusive) return exclusive_bounds(a[1]);
  if constexpr (F == Form::Inclusive) return inclusive_bounds(a[1]);
  return {a[1]->as_int(), a[2]->as_int()};
}

// A range takes one argument after the BLOB and start with length takes two, so the next argument
// is a[2] or a[3]. Functions with a further argument must index it through this constant.
template <Form F>
constexpr std::size_t kRest = F == Form::StartLen ? 3 : 2;

// ---- Construction, measures, single bytes ----

EvalResult make_blob(const CallContext* ctx, std::int64_t len, std::uint8_t fill) {
  // A zero or negative length makes an empty BLOB and does not reach the unsigned conversion
  // below, where -1 would become a huge size.
  if (len <= 0) return Dynamic::from_blob({});
  const auto n = static_cast<std::uint64_t>(len);
  // A max_array_size of 0 means that the engine sets no limit, and the fixed bound applies
  // instead. A length equal to the limit is accepted. The test precedes the allocation, so a
  // script cannot request more memory than this through one call.
  if (ctx->engine.max_array_size == 0 ? n > kUnlimitedBlobBytes : n > ctx->engine.max_array_size) {
    return internal::fail_with(eval_error_with(EvalErrorKind::ErrorDataTooLarge, "Size of array/BLOB"));
  }
  return Dynamic::from_blob(Blob(static_cast<std::size_t>(n), fill));
}

EvalResult blob_empty(const CallContext*, std::span<Dynamic*>) { return Dynamic::from_blob({}); }
EvalResult blob_len(const CallContext* ctx, std::span<Dynamic*> a) { return make_blob(ctx, a[0]->as_int(), 0); }
EvalResult blob_len_value(const CallContext* ctx, std::span<Dynamic*> a) {
  return make_blob(ctx, a[0]->as_int(), low_byte(a[1]->as_int()));
}

// Gives one INT from 0 to 255 for each byte; the BLOB itself stays as it is.
EvalResult to_array(const CallContext*, std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  Array out;
  out.reserve(b.size());
  for (const std::uint8_t byte : b) out.push_back(Dynamic::from_int(byte));
  return Dynamic::from_array(std::move(out));
}

EvalResult as_string(const CallContext*, std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  // A BLOB may hold bytes that are not UTF-8, so they pass through to_valid_utf8 before they
  // become a string.
  return Dynamic::from_string(
      ImmutableString(base::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))));
}

EvalResult len(const CallContext*, std::span<Dynamic*> a) { return int_result(blob_of(a[0]).size()); }
EvalResult is_empty(const CallContext*, std::span<Dynamic*> a) { return Dynamic::from_bool(blob_of(a[0]).empty()); }

// The value searched for is reduced to a byte first, so 300 finds a byte 44.
EvalResult contains(const CallContext*, std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  return Dynamic::from_bool(std::find(b.begin(), b.end(), low_byte(a[1]->as_int())) != b.end());
}

// Answers 0 for a position past the end, which looks the same as a stored zero byte. A position
// below -L reads the first byte, as from_end holds it at 0.
EvalResult get(const CallContext*, std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  if (b.empty()) return int_result(0);
  const std::uint64_t p = from_end(a[1]->as_int(), b.size());
  return int_result(p < b.size() ? b[p] : 0);
}

EvalResult set(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  if (b.empty()) return unit_result();
  const std::uint64_t p = from_end(a[1]->as_int(), b.size());
  // A position past the end changes nothing and does not make the BLOB longer. Below -L it is the
  // first byte that is overwritten.
  if (p < b.size()) b[p] = low_byte(a[2]->as_int());
  return unit_result();
}

// Registered under two names, `push` and `append`, for an INT value.
EvalResult push(const CallContext*, std::span<Dynamic*> a) {
  blob_of(a[0]).push_back(low_byte(a[1]->as_int()));
  return unit_result();
}

EvalResult append_blob(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  Blob& other = blob_of(a[1]);
  if (b.empty()) {
    // With nothing to keep in front, the other buffer is taken over without copying its bytes.
    b = std::move(other);
  } else {
    b.insert(b.end(), other.begin(), other.end());
  }
  return unit_result();
}

// Appends the bytes of the text as they are, without a terminator or a length, so the BLOB grows
// by the size of the UTF-8 form: one byte for "a", two for "é".
void append_text(Blob& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

EvalResult append_string(const CallContext*, std::span<Dynamic*> a) {
  append_text(blob_of(a[0]), internal::text_of(a[1]));
  return unit_result();
}

EvalResult append_char(const CallContext*, std::span<Dynamic*> a) {
  append_text(blob_of(a[0]), internal::utf8_of(a[1]->as_char()));
  return unit_result();
}

EvalResult insert(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const std::uint8_t byte = low_byte(a[2]->as_int());
  // Negative positions refer to the length before the insertion: -1 in a BLOB of 3 bytes gives 2,
  // so the new byte lands in front of the last one and not at the end.
  const std::uint64_t p = b.empty() ? 0 : from_end(a[1]->as_int(), b.size());
  // Holding the position at the size turns one past the end into an append, and keeps the iterator
  // within the BLOB.
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(p, b.size())), byte);
  return unit_result();
}

EvalResult pad(const CallContext* ctx, std::span<Dynamic*> a) {
  const std::int64_t len = a[1]->as_int();
  // A BLOB is already at least this long, so there is nothing to pad.
  if (len <= 0) return unit_result();
  const auto n = static_cast<std::uint64_t>(len);
  // Same limit as in make_blob, tested on the requested length before the buffer is touched. The
  // call therefore fails even when the BLOB is already that long, and leaves it unchanged.
  if (ctx->engine.max_array_size == 0 ? n > kUnlimitedBlobBytes : n > ctx->engine.max_array_size) {
    return internal::fail_with(eval_error_with(EvalErrorKind::ErrorDataTooLarge, "Size of BLOB"));
  }
  Blob& b = blob_of(a[0]);
  // The test lets resize only grow the buffer; without it a smaller length would cut bytes off.
  // Padding 3 bytes to 5 adds two copies of the value.
  if (n > b.size()) b.resize(static_cast<std::size_t>(n), low_byte(a[2]->as_int()));
  return unit_result();
}

EvalResult pop(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  if (b.empty()) return int_result(0);
  // Copied out before pop_back, which ends the life of the element. An empty BLOB has answered 0
  // above, since back() needs an element.
  const std::uint8_t last = b.back();
  b.pop_back();
  return int_result(last);
}

EvalResult shift(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  if (b.empty()) return int_result(0);
  const std::uint8_t first = b.front();
  // The remaining bytes all move down by one, so the cost grows with the length, unlike in pop.
  b.erase(b.begin());
  return int_result(first);
}

EvalResult remove(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const std::int64_t index = a[1]->as_int();
  std::uint64_t p;
  if (index >= 0) {
    p = static_cast<std::uint64_t>(index);
  } else {
    // Does not use from_end: a position below -L removes nothing and answers 0, where from_end
    // would select the first byte. In a BLOB of 3 bytes, -3 removes the first byte and -4 does
    // nothing.
    if (magnitude(index) > b.size()) return int_result(0);
    p = b.size() - magnitude(index);
  }
  if (p >= b.size()) return int_result(0);
  // Read before erase, after which the position holds the next byte or lies past the end.
  const std::uint8_t byte = b[p];
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(p));
  return int_result(byte);
}

EvalResult clear(const CallContext*, std::span<Dynamic*> a) {
  blob_of(a[0]).clear();
  return unit_result();
}

// Keeps the head of the BLOB: 5 bytes cut at 2 leave the first two. A length that is not positive
// empties the BLOB, and one at or above its size changes nothing.
EvalResult truncate(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const std::int64_t len = a[1]->as_int();
  if (len <= 0) {
    b.clear();
  } else if (static_cast<std::uint64_t>(len) < b.size()) {
    b.resize(static_cast<std::size_t>(len));
  }
  return unit_result();
}

// The counterpart of truncate that keeps the tail: 5 bytes chopped to 2 leave the last two. The
// edge cases are the same.
EvalResult chop(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const std::int64_t len = a[1]->as_int();
  if (len <= 0) {
    b.clear();
  } else if (static_cast<std::uint64_t>(len) < b.size()) {
    // The branch condition guarantees that `len` is below the size, so end() - len stays inside
    // the BLOB.
    b.erase(b.begin(), b.end() - len);
  }
  return unit_result();
}

EvalResult reverse(const CallContext*, std::span<Dynamic*> a) {
  std::reverse(blob_of(a[0]).begin(), blob_of(a[0]).end());
  return unit_result();
}

// ---- Portions ----

Blob copy_of(const Blob& b, std::size_t at, std::size_t count) {
  // The caller must have made sure that at + count is within the BLOB; no check is made here.
  return Blob(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// Replaces the selected bytes with another BLOB, which may be longer or shorter. The first
// matching case decides: an empty target takes the replacement over whole, a portion that selects
// nothing appends it, and otherwise it goes where the portion was.
template <Form F>
EvalResult splice(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  Blob& with = blob_of(a[kRest<F>]);
  if (b.empty()) {
    b = std::move(with);
    return unit_result();
  }
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  if (!p) {
    b.insert(b.end(), with.begin(), with.end());
    return unit_result();
  }
  const auto at = b.begin() + static_cast<std::ptrdiff_t>(p->at);
  // The insertion uses the iterator that erase returns, as erase invalidates those at and after
  // the removed bytes. For [1, 2, 3, 4] with start 1, length 2 and replacement [9], erasing leaves
  // [1, 4] with the iterator at 4, and the result is [1, 9, 4].
  b.insert(b.erase(at, at + static_cast<std::ptrdiff_t>(p->count)), with.begin(), with.end());
  return unit_result();
}

// Copies the portion and leaves the BLOB unchanged; a portion that selects nothing gives an empty
// BLOB.
template <Form F>
EvalResult extract(const CallContext*, std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  return Dynamic::from_blob(p ? copy_of(b, p->at, p->count) : Blob{});
}

EvalResult extract_start(const CallContext*, std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  // resolve_portion cuts the largest length down to what remains after the start, so this reads to
  // the end.
  const std::optional<Portion> p = resolve_portion(b.size(), a[1]->as_int(), kIntMax);
  return Dynamic::from_blob(p ? copy_of(b, p->at, p->count) : Blob{});
}

EvalResult split(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  if (b.empty()) return Dynamic::from_blob({});
  // An index of -2 in a BLOB of 5 bytes gives 3: the BLOB keeps three bytes and the last two are
  // returned. An index below -L gives 0 and moves the whole content to the result.
  const std::uint64_t p = from_end(a[1]->as_int(), b.size());
  if (p >= b.size()) return Dynamic::from_blob({});
  // The tail must be copied before resize below destroys it.
  Blob tail = copy_of(b, static_cast<std::size_t>(p), b.size() - static_cast<std::size_t>(p));
  b.resize(static_cast<std::size_t>(p));
  return Dynamic::from_blob(std::move(tail));
}

template <Form F>
EvalResult drain(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  if (!p) return Dynamic::from_blob({});
  // Copied before erase. Nothing else changes the BLOB in between, so the portion still fits it
  // for both steps.
  Blob taken = copy_of(b, p->at, p->count);
  const auto at = b.begin() + static_cast<std::ptrdiff_t>(p->at);
  b.erase(at, at + static_cast<std::ptrdiff_t>(p->count));
  return Dynamic::from_blob(std::move(taken));
}

// The reverse of drain: the portion stays and everything around it is returned. [1, 2, 3, 4, 5]
// with start 1 and length 2 becomes [2, 3] and returns [1, 4, 5].
template <Form F>
EvalResult retain(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const auto [start, len] = bounds<F>(a);
  // resolve_portion has one answer for a length of 0 and for a start past the end, but they differ
  // here. Testing the length first makes an empty portion leave the BLOB as it is.
  if (b.empty() || len <= 0) return Dynamic::from_blob({});
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  // The start lies past the end, so no byte is kept and the whole content is returned.
  if (!p) return Dynamic::from_blob(std::exchange(b, Blob{}));
  // Both outer pieces are collected while the BLOB is still whole, as the assignment below
  // replaces it.
  Blob removed = copy_of(b, 0, p->at);
  removed.insert(removed.end(), b.begin() + static_cast<std::ptrdiff_t>(p->at + p->count), b.end());
  b = copy_of(b, p->at, p->count);
  return Dynamic::from_blob(std::move(removed));
}

// ---- Numbers and text in portions ----

template <Form F, bool BigEndian>
std::uint64_t read_portion(std::span<Dynamic*> a) {
  const Blob& b = blob_of(a[0]);
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  if (!p) return 0;
  // The zeros stand in for bytes that a portion shorter than eight does not supply.
  std::array<std::uint8_t, 8> buf{};
  // A portion longer than eight bytes contributes its first eight, which keeps the copy within
  // `buf`.
  std::memcpy(buf.data(), b.data() + p->at, std::min<std::size_t>(p->count, 8));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Builds the number from shifts, so the result does not depend on the byte order of the
    // machine. The bytes 1, 2 give 513 in little-endian order. In big-endian order the first byte
    // is the highest of all eight, so the same two give 0x0102000000000000 and not 258.
    const std::size_t shift = BigEndian ? 8 * (7 - i) : 8 * i;
    v |= std::uint64_t{buf[i]} << shift;
  }
  return v;
}

template <Form F, bool BigEndian>
EvalResult parse_int(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(static_cast<std::int64_t>(read_portion<F, BigEndian>(a)));
}

template <Form F, bool BigEndian>
EvalResult parse_float(const CallContext*, std::span<Dynamic*> a) {
  // Reinterprets the 64 bits as a double without converting the number. A short portion therefore
  // leaves bits of the double at zero, and one that selects nothing gives 0.0.
  return Dynamic::from_float(std::bit_cast<double>(read_portion<F, BigEndian>(a)));
}

// Writes bytes over existing ones and leaves the length of the BLOB as it is. The shifts match
// those of read_portion, so eight or more bytes written here are read back as the same number in
// the same order.
template <Form F, bool BigEndian>
void write_bits(std::span<Dynamic*> a, std::uint64_t bits) {
  Blob& b = blob_of(a[0]);
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  if (!p) return;
  // Bytes of the portion after the eighth keep their old values.
  const std::size_t k = std::min<std::size_t>(p->count, 8);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t shift = BigEndian ? 8 * (7 - i) : 8 * i;
    // The cast keeps the low byte of the shifted number. A short portion gets the lowest bytes in
    // little-endian order but the highest in big-endian order: writing 1 into two bytes stores 1,
    // 0 or 0, 0.
    b[p->at + i] = static_cast<std::uint8_t>(bits >> shift);
  }
}

template <Form F, bool BigEndian>
EvalResult write_int(const CallContext*, std::span<Dynamic*> a) {
  // The conversion to unsigned keeps the bit pattern, so negative numbers are stored in two's
  // complement.
  write_bits<F, BigEndian>(a, static_cast<std::uint64_t>(a[kRest<F>]->as_int()));
  return unit_result();
}

template <Form F, bool BigEndian>
EvalResult write_float(const CallContext*, std::span<Dynamic*> a) {
  // Takes the bits of the double unchanged, the opposite step to parse_float.
  write_bits<F, BigEndian>(a, std::bit_cast<std::uint64_t>(a[kRest<F>]->as_float()));
  return unit_result();
}

template <Form F>
EvalResult write_utf8(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const std::string_view s = internal::text_of(a[kRest<F>]);
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  // Copies as much as fits, counted in bytes, so the cut may fall inside a character of several
  // bytes. Bytes after a shorter string stay as they were. An empty string is left out because its
  // view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (p && !s.empty()) std::memcpy(b.data() + p->at, s.data(), std::min(p->count, s.size()));
  return unit_result();
}

template <Form F>
EvalResult write_ascii(const CallContext*, std::span<Dynamic*> a) {
  Blob& b = blob_of(a[0]);
  const std::string_view s = internal::text_of(a[kRest<F>]);
  const auto [start, len] = bounds<F>(a);
  const std::optional<Portion> p = resolve_portion(b.size(), start, len);
  if (!p) return unit_result();
  std::size_t written = 0;
  // Two counters are needed, because `i` walks the string while `written` advances only for bytes
  // that are stored.
  for (std::size_t i = 0; i < s.size() && written < p->count; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // In UTF-8 the bytes of a non-ASCII character are all 0x80 or above, so such a character is
    // dropped whole and takes no room: "aéb" stores "ab".
    if (c < 0x80) b[p->at + written++] = c;
  }
  return unit_result();
}

constexpr Form kEx = Form::Exclusive;
constexpr Form kIn = Form::Inclusive;
constexpr Form kSl = Form::StartLen;

// The three portion forms of one function, in registration order.
#define KW_PORTION_ROWS(name, before, after, ret, fn, flags, doc_ex, doc_in, doc_sl)                       \
  {name, "blob: &mut Blob, range: ExclusiveRange" before after " -> " ret, &fn<kEx>, flags, doc_ex},       \
      {name, "blob: &mut Blob, range: InclusiveRange" before after " -> " ret, &fn<kIn>, flags, doc_in},   \
      {name, "blob: &mut Blob, start: INT, len: INT" before after " -> " ret, &fn<kSl>, flags, doc_sl}

// `big` serves as a template argument and, through KW_ORDER, as the end of a macro name that
// supplies the last line of the doc text. It must therefore be written as the plain word true or
// false.
#define KW_ENDIAN_ROWS(name, after, ret, fn, big, flags, doc_ex, doc_in, doc_sl)                          \
  {name, "blob: &mut Blob, range: ExclusiveRange" after " -> " ret, &fn<kEx, big>, flags, doc_ex KW_ORDER(big)},     \
      {name, "blob: &mut Blob, range: InclusiveRange" after " -> " ret, &fn<kIn, big>, flags, doc_in KW_ORDER(big)}, \
      {name, "blob: &mut Blob, start: INT, len: INT" after " -> " ret, &fn<kSl, big>, flags, doc_sl KW_ORDER(big)}
#define KW_ORDER(big) KW_ORDER_##big
#define KW_ORDER_false "\nin little-endian byte order."
#define KW_ORDER_true "\nin big-endian byte order."

// The signatures and the functions must agree on the argument order, since the functions read a[]
// by index and by type without checking. The rows with kContext are those whose functions read
// `ctx`, for the size limit. Overloads such as the INT and FLOAT forms of `write_le` share a name
// and differ in their argument types.
const SignatureRow kBlobRows[] = {
    {"blob", "-> Blob", &blob_empty, 0, "Return a new, empty BLOB."},
    {"blob", "len: INT -> VeskResultOf<Blob >", &blob_len, kContext,
     "Return a new BLOB of the specified length, filled with zeros."},
    {"blob", "len: INT, value: INT -> VeskResultOf<Blob >", &blob_len_value, kContext,
     "Return a new BLOB of the specified length, filled with copies of the initial `value`."},
    {"to_array", "blob: &mut Blob -> Array", &to_array, kPure, "Convert the BLOB into an array of integers."},
    {"as_string", "blob: Blob -> String", &as_string, 0, "Convert the BLOB into a string."},
    {"len", "blob: &mut Blob -> INT", &len, kPure, "Return the length of the BLOB."},
    {"get$len", "blob: &mut Blob -> INT", &len, kPure, "Return the length of the BLOB."},
    {"is_empty", "blob: &mut Blob -> bool", &is_empty, kPure, "Return true if the BLOB is empty."},
    {"get$is_empty", "blob: &mut Blob -> bool", &is_empty, kPure, "Return true if the BLOB is empty."},
    {"contains", "blob: &mut Blob, value: INT -> bool", &contains, kPure,
     "Return `true` if the BLOB contains a specified byte value."},
    {"get", "blob: &mut Blob, index: INT -> INT", &get, kPure, "Get the byte value at the `index` position in the BLOB."},
    {"set", "blob: &mut Blob, index: INT, value: INT -> ()", &set, 0,
     "Set the particular `index` position in the BLOB to a new byte `value`."},
    {"push", "blob: &mut Blob, value: INT -> ()", &push, 0, "Add a new byte `value` to the end of the BLOB."},
    {"append", "blob: &mut Blob, value: INT -> ()", &push, 0, "Add a new byte `value` to the end of the BLOB."},
    {"append", "blob1: &mut Blob, blob2: Blob -> ()", &append_blob, 0, "Add another BLOB to the end of the BLOB."},
    {"append", "blob: &mut Blob, string: &str -> ()", &append_string, 0,
     "Add a string (as UTF-8 encoded byte-stream) to the end of the BLOB"},
    {"append", "blob: &mut Blob, character: char -> ()", &append_char, 0,
     "Add a character (as UTF-8 encoded byte-stream) to the end of the BLOB"},
    {"insert", "blob: &mut Blob, index: INT, value: INT -> ()", &insert, 0,
     "Add a byte `value` to the BLOB at a particular `index` position."},
    {"pad", "blob: &mut Blob, len: INT, value: INT -> VeskResultOf<() >", &pad, kContext,
     "Pad the BLOB to at least the specified length with copies of a specified byte `value`."},
    {"pop", "blob: &mut Blob -> INT", &pop, 0, "Remove the last byte from the BLOB and return it."},
    {"shift", "blob: &mut Blob -> INT", &shift, 0, "Remove the first byte from the BLOB and return it."},
    {"remove", "blob: &mut Blob, index: INT -> INT", &remove, 0,
     "Remove the byte at the specified `index` from the BLOB and return it."},
    {"clear", "blob: &mut Blob -> ()", &clear, 0, "Clear the BLOB."},
    {"truncate", "blob: &mut Blob, len: INT -> ()", &truncate, 0, "Cut off the BLOB at the specified length."},
    {"chop", "blob: &mut Blob, len: INT -> ()", &chop, 0,
     "Cut off the head of the BLOB, leaving a tail of the specified length."},
    {"reverse", "blob: &mut Blob -> ()", &reverse, 0, "Reverse the BLOB."},
    KW_PORTION_ROWS("splice", "", ", replace: Blob", "()", splice, 0,
                    "Replace an exclusive `range` of the BLOB with another BLOB.",
                    "Replace an inclusive `range` of the BLOB with another BLOB.",
                    "Replace a portion of the BLOB with another BLOB."),
    KW_PORTION_ROWS("extract", "", "", "Blob", extract, 0,
                    "Copy an exclusive `range` of the BLOB and return it as a new BLOB.",
                    "Copy an inclusive `range` of the BLOB and return it as a new BLOB.",
                    "Copy a portion of the BLOB and return it as a new BLOB."),
    {"extract", "blob: &mut Blob, start: INT -> Blob", &extract_start, 0,
     "Copy a portion of the BLOB beginning at the `start` position till the end and return it as\na new BLOB."},
    {"split", "blob: &mut Blob, index: INT -> Blob", &split, 0, "Cut off the BLOB at `index` and return it as a new BLOB."},
    KW_PORTION_ROWS("drain", "", "", "Blob", drain, 0,
                    "Remove all bytes in the BLOB within an exclusive `range` and return them as a new BLOB.",
                    "Remove all bytes in the BLOB within an inclusive `range` and return them as a new BLOB.",
                    "Remove all bytes within a portion of the BLOB and return them as a new BLOB."),
    KW_PORTION_ROWS("retain", "", "", "Blob", retain, 0,
                    "Remove all bytes in the BLOB not within an exclusive `range` and return them as a new BLOB.",
                    "Remove all bytes in the BLOB not within an inclusive `range` and return them as a new BLOB.",
                    "Remove all bytes not within a portion of the BLOB and return them as a new BLOB."),
    KW_ENDIAN_ROWS("parse_le_int", "", "INT", parse_int, false, kPure,
                   "Parse the bytes within an exclusive `range` in the BLOB as an `INT`",
                   "Parse the bytes within an inclusive `range` in the BLOB as an `INT`",
                   "Parse the bytes beginning at the `start` position in the BLOB as an `INT`"),
    KW_ENDIAN_ROWS("parse_be_int", "", "INT", parse_int, true, kPure,
                   "Parse the bytes within an exclusive `range` in the BLOB as an `INT`",
                   "Parse the bytes within an inclusive `range` in the BLOB as an `INT`",
                   "Parse the bytes beginning at the `start` position in the BLOB as an `INT`"),
    KW_ENDIAN_ROWS("write_le", ", value: INT", "()", write_int, false, 0,
                   "Write an `INT` value to the bytes within an exclusive `range` in the BLOB",
                   "Write an `INT` value to the bytes within an inclusive `range` in the BLOB",
                   "Write an `INT` value to the bytes beginning at the `start` position in the BLOB"),
    KW_ENDIAN_ROWS("write_be", ", value: INT", "()", write_int, true, 0,
                   "Write an `INT` value to the bytes within an exclusive `range` in the BLOB",
                   "Write an `INT` value to the bytes within an inclusive `range` in the BLOB",
                   "Write an `INT` value to the bytes beginning at the `start` position in the BLOB"),
    KW_PORTION_ROWS("write_utf8", "", ", string: &str", "()", write_utf8, 0,
                    "Write a string to the bytes within an exclusive `range` in the BLOB in UTF-8 encoding.",
                    "Write a string to the bytes within an inclusive `range` in the BLOB in UTF-8 encoding.",
                    "Write a string to the bytes within an inclusive `range` in the BLOB in UTF-8 encoding."),
    KW_PORTION_ROWS("write_ascii", "", ", string: &str", "()", write_ascii, 0,
                    "Write an ASCII string to the bytes within an exclusive `range` in the BLOB.",
                    "Write an ASCII string to the bytes within an inclusive `range` in the BLOB.",
                    "Write an ASCII string to the bytes within an exclusive `range` in the BLOB."),
    KW_ENDIAN_ROWS("parse_le_float", "", "FLOAT", parse_float, false, kPure,
                   "Parse the bytes within an exclusive `range` in the BLOB as a `FLOAT`",
                   "Parse the bytes within an inclusive `range` in the BLOB as a `FLOAT`",
                   "Parse the bytes beginning at the `start` position in the BLOB as a `FLOAT`"),
    KW_ENDIAN_ROWS("parse_be_float", "", "FLOAT", parse_float, true, kPure,
                   "Parse the bytes within an exclusive `range` in the BLOB as a `FLOAT`",
                   "Parse the bytes within an inclusive `range` in the BLOB as a `FLOAT`",
                   "Parse the bytes beginning at the `start` position in the BLOB as a `FLOAT`"),
    KW_ENDIAN_ROWS("write_le", ", value: FLOAT", "()", write_float, false, 0,
                   "Write a `FLOAT` value to the bytes within an exclusive `range` in the BLOB",
                   "Write a `FLOAT` value to the bytes within an inclusive `range` in the BLOB",
                   "Write a `FLOAT` value to the bytes beginning at the `start` position in the BLOB"),
    KW_ENDIAN_ROWS("write_be", ", value: FLOAT", "()", write_float, true, 0,
                   "Write a `FLOAT` value to the bytes within an exclusive `range` in the BLOB",
                   "Write a `FLOAT` value to the bytes within an inclusive `range` in the BLOB",
                   "Write a `FLOAT` value to the bytes beginning at the `start` position in the BLOB"),
};

#undef KW_PORTION_ROWS
#undef KW_ENDIAN_ROWS
#undef KW_ORDER
#undef KW_ORDER_false
#undef KW_ORDER_true

// A for-in loop over a BLOB: its bytes in order, each as a u8.
ItemSource blob_bytes_source(Blob bytes) {
  // The source owns the bytes and its position, so it depends on no variable of the script while
  // the loop runs. It is `mutable` because each call moves `next` forward.
  return [bytes = std::move(bytes), next = std::size_t{0}]() mutable -> std::optional<EvalResult> {
    // Once the bytes are used up, further calls keep answering that there is no item.
    if (next >= bytes.size()) return std::nullopt;
    return EvalResult(make_custom(bytes[next++]));
  };
}

}  // namespace blobs
}  // namespace

// Adds the table's rows and the loop support for BLOBs. The iterator is set whatever refusals the
// rows met, and these go back to the caller.
std::vector<NativeRefusal> register_blob_basic_package(Module& module) {
  std::vector<NativeRefusal> refusals = internal::register_signature_rows(module, blobs::kBlobRows);
  module.set_type_iterator(kBlobType, [](Dynamic v) {
    Dynamic flat = flatten_dynamic(std::move(v));
    // `flat` is local, so its bytes can be moved into the source. A value that is not a BLOB after
    // flattening gives a loop without items.
    return blobs::blob_bytes_source(flat.tag() == DynamicTag::Blob ? std::move(flat.as_blob_mut()) : Blob{});
  });
  return refusals;
}

}  // namespace knotwarden::engine
