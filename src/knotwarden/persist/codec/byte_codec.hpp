// The primitives every stored format is read and written with: fixed-width
// little-endian integers, 16-byte big-endian ids, LEB128 varints of at most
// 10 bytes, length-prefixed UTF-8 strings and counts checked against the
// bytes left. The formats built on them are described in docs/formats/
// (kpack.md for packed snapshots).
//
// ByteReader borrows its input and never reads past it; every failure is a
// DecodeError (reason, a newer version when one was found, the offset of the
// item that failed). The caller that knows where the bytes came from turns
// it into a PersistError (to_persist_error). Writers append to a caller's
// std::string and cannot fail.
//
// Plain values; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/error/persist_error.hpp"

namespace knotwarden::persist {

using U128 = unsigned __int128;

// The one version every format of this build writes and reads.
inline constexpr std::uint32_t kFormatVersion = 1;

struct DecodeError {
  std::string reason;
  std::optional<std::uint32_t> version;  // a newer format version found
  std::uint64_t offset = 0;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(std::string reason, std::uint64_t offset) {
  return std::unexpected(DecodeError{std::move(reason), std::nullopt, offset});
}

// "{name} format version {found}: written by a newer Knotwarden (this build
// reads up to version 1)" at offset 8, carrying the version.
DecodeError unsupported_version_error(std::string_view name, std::uint32_t found);

// UnsupportedVersion at `location` when the error carries a version, else
// Corrupt at `location` with the error's offset plus `base_offset`.
error::PersistError to_persist_error(const DecodeError& e, std::string_view location,
                                     std::uint64_t base_offset = 0);
error::PersistError corrupt_error(std::string location, std::uint64_t offset, std::string reason);

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  // The reader borrows: a temporary string would leave it dangling.
  explicit ByteReader(std::string&&) = delete;

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::string_view rest() const { return bytes_.substr(pos_); }

  Decoded<std::uint8_t> read_u8();
  Decoded<std::uint32_t> read_u32();
  Decoded<std::uint64_t> read_u64();
  Decoded<U128> read_id128();
  Decoded<std::uint64_t> read_varint();
  // Views into the input.
  Decoded<std::string_view> read_str();
  Decoded<std::optional<std::string_view>> read_optional_str();
  Decoded<std::string_view> read_bytes(std::uint64_t n);
  // A count of elements of at least `min_size` bytes each (min_size >= 1).
  Decoded<std::uint64_t> read_count(std::uint64_t min_size);

 private:
  Decoded<std::string_view> take(std::uint64_t n);
  Decoded<std::string_view> string_body(std::uint64_t n, std::uint64_t start);

  std::string_view bytes_;
  std::uint64_t pos_ = 0;
};

// "{w} bytes needed, {left} left (truncated)"
std::string truncated_reason(std::uint64_t needed, std::uint64_t left);
// "count {c} exceeds what the remaining bytes can hold"
std::string count_reason(std::uint64_t count);

void write_u8(std::string& out, std::uint8_t v);
void write_u16(std::string& out, std::uint16_t v);
void write_u32(std::string& out, std::uint32_t v);
void write_u64(std::string& out, std::uint64_t v);
void write_id128(std::string& out, U128 v);
void write_varint(std::string& out, std::uint64_t v);
void write_str(std::string& out, std::string_view s);
void write_optional_str(std::string& out, std::optional<std::string_view> s);

// Fixed-width reads of a buffer the caller has bounds-checked.
std::uint32_t load_u32(const char* p);
std::uint64_t load_u64(const char* p);
U128 load_id128(const char* p);
void store_u32(char* p, std::uint32_t v);
void store_u64(char* p, std::uint64_t v);

}  // namespace knotwarden::persist
