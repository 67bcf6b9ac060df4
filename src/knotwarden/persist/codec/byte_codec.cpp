/*
 * Reads and writes the primitive fields that the stored formats are built from. A read checks the
 * bytes left before it takes any, then moves the position; a failure comes back as a DecodeError
 * with an offset relative to the reader's input, which to_persist_error shifts to an offset in the
 * larger whole. Writers append to the caller's string in the byte order the readers expect, so a
 * write and its matching read give the same value back.
 */
#include "knotwarden/persist/codec/byte_codec.hpp"

#include <cstring>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::persist {

std::string truncated_reason(std::uint64_t needed, std::uint64_t left) {
  return std::to_string(needed) + " bytes needed, " + std::to_string(left) + " left (truncated)";
}

std::string count_reason(std::uint64_t count) {
  return "count " + std::to_string(count) + " exceeds what the remaining bytes can hold";
}

DecodeError unsupported_version_error(std::string_view name, std::uint32_t found) {
  return DecodeError{std::string(name) + " format version " + std::to_string(found) +
                         ": written by a newer Knotwarden (this build reads up to version " +
                         std::to_string(kFormatVersion) + ")",
                     found, 8};
}

error::PersistError corrupt_error(std::string location, std::uint64_t offset, std::string reason) {
  return error::PersistError::Corrupt{std::move(location), offset, std::move(reason)};
}

error::PersistError to_persist_error(const DecodeError& e, std::string_view location,
                                     std::uint64_t base_offset) {
  // A version found decides the kind of error: the offset and the reason are dropped, and the
  // found version travels with the one this build supports.
  if (e.version) {
    return error::PersistError::UnsupportedVersion{std::string(location), *e.version, kFormatVersion};
  }
  // The reader counts from the start of its own input. An error at 12 in a piece that begins at
  // 4096 is reported at 4108.
  return corrupt_error(std::string(location), e.offset + base_offset, e.reason);
}

Decoded<std::string_view> ByteReader::take(std::uint64_t n) {
  // Comparing n with the bytes left, rather than pos_ + n with the size, cannot wrap for a huge n.
  // On failure the position stays where it was.
  if (remaining() < n) return decode_fail(truncated_reason(n, remaining()), pos_);
  const std::string_view out = bytes_.substr(pos_, n);
  pos_ += n;
  return out;
}

Decoded<std::uint8_t> ByteReader::read_u8() {
  auto b = take(1);
  if (!b) return std::unexpected(std::move(b.error()));
  return static_cast<std::uint8_t>((*b)[0]);
}

Decoded<std::uint32_t> ByteReader::read_u32() {
  auto b = take(4);
  if (!b) return std::unexpected(std::move(b.error()));
  return load_u32(b->data());
}

Decoded<std::uint64_t> ByteReader::read_u64() {
  auto b = take(8);
  if (!b) return std::unexpected(std::move(b.error()));
  return load_u64(b->data());
}

Decoded<U128> ByteReader::read_id128() {
  auto b = take(16);
  if (!b) return std::unexpected(std::move(b.error()));
  return load_id128(b->data());
}

Decoded<std::string_view> ByteReader::read_bytes(std::uint64_t n) { return take(n); }

Decoded<std::uint64_t> ByteReader::read_varint() {
  const std::uint64_t start = pos_;
  std::uint64_t result = 0;
  // Each byte gives seven bits, lowest group first, and shift runs from 0 to 63, so at most ten
  // bytes are read. E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
  for (unsigned shift = 0; shift < 70; shift += 7) {
    // The offset here is where the missing byte should have been; the two failures below point at
    // the varint's first byte.
    if (pos_ == bytes_.size()) return decode_fail(truncated_reason(1, 0), pos_);
    const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
    // Only bit 63 is still free for the tenth byte, so a payload above 1 would lose bits. The mask
    // leaves out the continuation bit: 0x81 passes here and fails after the loop as too long.
    if (shift == 63 && (b & 0x7F) > 1) return decode_fail("varint overflows u64", start);
    result |= std::uint64_t{b & 0x7Fu} << shift;
    // Padded forms are accepted: 80 00 reads as 0 and consumes two bytes.
    if ((b & 0x80) == 0) return result;
  }
  return decode_fail("varint longer than 10 bytes", start);
}

Decoded<std::string_view> ByteReader::string_body(std::uint64_t n, std::uint64_t start) {
  // `start` is the offset of the length prefix, so both errors point at the whole field and not at
  // its text.
  if (remaining() < n) return decode_fail("string of " + std::to_string(n) + " bytes runs past the end", start);
  const std::string_view s = bytes_.substr(pos_, n);
  pos_ += n;
  if (!base::is_valid_utf8(s)) return decode_fail("invalid UTF-8 in a string", start);
  return s;
}

Decoded<std::string_view> ByteReader::read_str() {
  const std::uint64_t start = pos_;
  auto n = read_varint();
  if (!n) return std::unexpected(std::move(n.error()));
  return string_body(*n, start);
}

Decoded<std::optional<std::string_view>> ByteReader::read_optional_str() {
  const std::uint64_t start = pos_;
  auto v = read_varint();
  if (!v) return std::unexpected(std::move(v.error()));
  // 0 means no string, and any other value is the length plus one, so 1 is an empty string.
  // Testing for 0 first keeps the subtraction below from wrapping.
  if (*v == 0) return std::optional<std::string_view>();
  auto s = string_body(*v - 1, start);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string_view>(*s);
}

Decoded<std::uint64_t> ByteReader::read_count(std::uint64_t min_size) {
  const std::uint64_t start = pos_;
  auto c = read_varint();
  if (!c) return c;
  // Dividing avoids the overflow that count times min_size could cause. With 3 bytes left after
  // the count and elements of at least 2 bytes, 3 / 2 = 1, so a count of 2 is refused before a
  // caller reserves room for it.
  if (remaining() / (min_size == 0 ? 1 : min_size) < *c) return decode_fail(count_reason(*c), start);
  return c;
}

void write_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void write_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void write_u32(std::string& out, std::uint32_t v) {
  char b[4];
  store_u32(b, v);
  out.append(b, 4);
}
void write_u64(std::string& out, std::uint64_t v) {
  char b[8];
  store_u64(b, v);
  out.append(b, 8);
}
void write_id128(std::string& out, U128 v) {
  // The highest byte goes first, unlike the integers above, so stored ids compare bytewise in
  // numeric order.
  for (int i = 15; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}
namespace {

// The varint's bytes at `p` (room for 10); answers how many.
std::size_t put_varint(char* p, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  // The last group has its high bit clear, which ends the varint: 300 becomes AC 02.
  p[n++] = static_cast<char>(v);
  return n;
}

}  // namespace

// Encoders append millions of small fields: each goes in as one append
// rather than a push_back per byte.
void write_varint(std::string& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char b[10];
  out.append(b, put_varint(b, v));
}
void write_str(std::string& out, std::string_view s) {
  constexpr std::size_t kShort = 64;
  // A length up to 64 is below 0x80, so its varint is the single byte b[0]. Raising kShort past
  // 127 would break that prefix.
  if (s.size() <= kShort) {
    char b[1 + kShort];
    b[0] = static_cast<char>(s.size());
    std::memcpy(b + 1, s.data(), s.size());
    out.append(b, 1 + s.size());
    return;
  }
  write_varint(out, s.size());
  out.append(s);
}
void write_optional_str(std::string& out, std::optional<std::string_view> s) {
  if (!s) {
    write_varint(out, 0);
    return;
  }
  write_varint(out, s->size() + 1);
  out.append(*s);
}

std::uint32_t load_u32(const char* p) {
  // Plain char may be signed; without the cast a byte of 0x80 or more would sign-extend and spoil
  // the higher bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | (std::uint32_t{u[1]} << 8) | (std::uint32_t{u[2]} << 16) |
         (std::uint32_t{u[3]} << 24);
}
std::uint64_t load_u64(const char* p) { return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32); }
U128 load_id128(const char* p) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
void store_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void store_u64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace knotwarden::persist
