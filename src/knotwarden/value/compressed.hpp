// Compressed strings: large string property values kept as LZ4 blocks (no
// frame, no header, no checksum), optionally with a preset dictionary that
// acts as the history preceding the data. A Compressed value counts as a
// string everywhere: it compares and hashes like its plain text.
//
// Relies on Value, ShortString, liblz4 (in the .cpp only) and the diagnostic
// events of base/diagnostics.hpp (target "knotwarden::value::compressed").
//
// Damage: a record that does not decode, or decodes to bytes that are not
// UTF-8, is never turned into some other text. The decoders answer the
// damage to their caller; the expanding copies (clone_plain_value,
// decompress_nested_strings) leave such a record compressed as it is, so no
// data is replaced, and their try_ forms report it. So do the JSON writers,
// the predicate tests and the conversion into traverser values, with the
// error of damaged_text_error. The comparisons,
// hashes and display forms, which cannot fail, read a damaged text as the
// empty text (and a damaged record equals nothing but an identical record);
// so do the text steps (trim, length, split, ...) and the glob walk's name
// test, which transform or match a text rather than test or store it.
//
// Records are immutable and may be read from any thread; a dictionary is
// shared through an atomic reference count. Each thread owns one decode
// buffer, lent out for one decoding at a time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

using CompressionDictionary = std::vector<std::uint8_t>;
using SharedDictionary = std::shared_ptr<const CompressionDictionary>;

inline constexpr std::string_view kCompressedEventTarget = "knotwarden::value::compressed";

// The record behind a Compressed value. Copying copies the bytes and shares
// the dictionary.
class CompressedText {
 public:
  CompressedText(std::vector<std::uint8_t> bytes, SharedDictionary dictionary,
                 std::uint32_t plain_length) noexcept
      : bytes_(std::move(bytes)), dictionary_(std::move(dictionary)), plain_length_(plain_length) {}

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t compressed_length() const noexcept { return bytes_.size(); }
  // The dictionary the bytes were compressed with; decoding needs exactly it.
  const SharedDictionary& dictionary() const noexcept { return dictionary_; }
  // Length of the plain text in UTF-8 bytes.
  std::uint32_t plain_length() const noexcept { return plain_length_; }

 private:
  std::vector<std::uint8_t> bytes_;
  SharedDictionary dictionary_;
  std::uint32_t plain_length_;
};

// What a compression rule contributes to compress_text.
struct CompressionSettings {
  std::uint32_t min_bytes = 256;  // 1 to 16777216
  SharedDictionary dictionary;    // absent when the rule's dictionary option is off
};

// A record for the text, or none when it stays plain: shorter than
// min_bytes, 2^32 bytes or longer, compressing to more than 90%, or failing
// the round-trip check (the one case that raises an event).
std::optional<CompressedText> compress_text(const CompressionSettings& settings,
                                            std::string_view text);

// Why a record gave no text.
enum class CompressedDamage : std::uint8_t {
  NotDecompressible,  // the block is malformed, or does not yield plain_length bytes
  NotUtf8,            // it decodes, but the bytes are not UTF-8
};
// "compressed property: the value does not decompress" /
// "compressed property: decompressed bytes are not UTF-8"
std::string_view compressed_damage_message(CompressedDamage d) noexcept;
// The error for a damaged record, for callers that must not read it as some
// text: the graph error DamagedText, whose message is the decoder's text
// above (compressed_damage_message returns static texts).
Error damaged_text_error(CompressedDamage d);

// The plain text, or the damage (after its error event).
std::expected<ShortString, CompressedDamage> decompress_property_text(const CompressedText& rec);

// Lends the thread's decode buffer holding one decoded text, for reading a
// compressed value in place without building a string. Lives on one thread;
// leases may nest (an inner lease gets a buffer of its own).
class DecodedText {
 public:
  explicit DecodedText(const CompressedText& rec);
  ~DecodedText();
  DecodedText(const DecodedText&) = delete;
  DecodedText& operator=(const DecodedText&) = delete;

  bool ok() const noexcept { return !damage_.has_value(); }
  std::optional<CompressedDamage> damage() const noexcept { return damage_; }
  // The decoded text; empty when damaged.
  std::string_view text() const noexcept {
    return ok() ? std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size())
                : std::string_view();
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::optional<CompressedDamage> damage_;
};

// Whether a Compressed value occurs anywhere inside (no recursion past 32 levels).
bool contains_compressed(const Value& v) noexcept;
// The value with every decodable Compressed value inside replaced by its
// String; a damaged record stays as it is. A Map whose keys all become
// strings turns into an Object.
Value decompress_nested_strings(Value&& v);
// A copy with every decodable Compressed value replaced by its text (damaged
// records copied as they are); the source is unchanged.
Value clone_plain_value(const Value& v);
// As above, but the first damaged record fails the whole copy.
std::expected<Value, CompressedDamage> try_decompress_nested_strings(Value&& v);
std::expected<Value, CompressedDamage> try_clone_plain_value(const Value& v);

// ---- Text comparisons that read compressed values in place ---------------
// They cannot fail: a damaged text reads as the empty text after its event.

// `rec`'s text has the same bytes as `text`.
bool compressed_eq_text(const CompressedText& rec, std::string_view text) noexcept;
// Same as compressed_eq_text, but false at once when the lengths differ.
bool compressed_eq_plain(const CompressedText& rec, std::string_view text) noexcept;
// Both decode to the same text; a damaged record equals only an identical one.
bool compressed_eq_compressed(const CompressedText& a, const CompressedText& b) noexcept;
// At least one Compressed, the other String or Compressed; any other pair is false.
bool compressed_text_eq(const Value& a, const Value& b) noexcept;
// Byte-wise order of two texts (String or Compressed each); other kinds compare Equal.
std::weak_ordering compare_texts(const Value& a, const Value& b) noexcept;
// Writes tag 1, the decoded text and 0xFF: hashes like the String of its text.
void hash_compressed_text(const CompressedText& rec, base::Fnv1a& h) noexcept;

}  // namespace knotwarden::value
