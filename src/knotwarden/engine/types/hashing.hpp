// The engine's keyed 64-bit hashing: call hashes of functions, switch value
// hashes, qualified-variable hashes, closure names and interner keys. All
// use one random key set per process, so hashes agree within a process
// and differ between them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace knotwarden::engine {

// The process's keys, drawn from the OS at the first hash.
const std::array<std::uint64_t, 4>& engine_hash_keys();

class EngineHasher {
 public:
  EngineHasher();
  // The input is one stream of bytes however it is cut into writes: a
  // write need not be aligned to the 8-byte words the hash absorbs.
  void write_bytes(const void* data, std::size_t n);
  void write_u8(std::uint8_t v) { push(v, 1); }
  void write_u32(std::uint32_t v) { push(v, 4); }
  void write_u64(std::uint64_t v) { push(v, 8); }
  void write_i64(std::int64_t v) { push(static_cast<std::uint64_t>(v), 8); }
  // An integer of up to 64 bits as the unsigned number with the same bits,
  // zero-extended: write_word(std::uint8_t{5}) hashes as write_word(5).
  template <class T>
    requires(std::is_integral_v<T> && sizeof(T) <= 8)
  void write_word(T v) {
    write_u64(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v)));
  }
  void write_u128(unsigned __int128 v) {
    push(static_cast<std::uint64_t>(v), 8);
    push(static_cast<std::uint64_t>(v >> 64), 8);
  }
  // A text: its length, its bytes, then the word 0xff.
  void write_str(std::string_view s);
  std::uint64_t finish() const;

 private:
  // One multiply and rotate per word keeps the loop short; the full mixing
  // happens once, in finish().
  void absorb(std::uint64_t w) {
    a_ = std::rotl((a_ ^ w) * 0x9E3779B97F4A7C15ULL, 31);
    b_ = (b_ + a_) * 0xff51afd7ed558ccdULL;
  }
  // Appends the low `k` bytes of `w` (1 to 8; the bytes above them are
  // zero) to the stream, in little-endian order, whole words at a time:
  // the bytes that complete the word in progress are absorbed with it and
  // the rest start the next one.
  void push(std::uint64_t w, unsigned k) {
    total_ += k;
    const unsigned have = pending_len_;
    pending_ |= w << (8 * have);
    if (have + k < 8) {
      pending_len_ = have + k;
      return;
    }
    absorb(pending_);
    pending_ = have == 0 ? 0 : w >> (64 - 8 * have);
    pending_len_ = have + k - 8;
  }
  std::uint64_t a_, b_;
  std::uint64_t pending_ = 0;
  unsigned pending_len_ = 0;
  std::uint64_t total_ = 0;
};

// The key of a function of `name` and `arity` under the module `path` (the
// first segment is counted but not hashed, so a qualified call finds its
// function whatever alias the module was imported under).
std::uint64_t call_hash(std::span<const std::string_view> path, std::string_view name,
                        std::size_t arity);
// The key of a native function that takes any number of arguments: its
// name under `path`, without arity or parameter types.
std::uint64_t variadic_call_hash(std::span<const std::string_view> path, std::string_view name);
std::uint64_t hash_fn_name_arity(std::string_view name, std::size_t params);
std::uint64_t hash_qualified_fn(std::span<const std::string_view> path, std::string_view name,
                                std::size_t params);
std::uint64_t mix_type_into_fn_hash(std::uint64_t fn_hash, std::string_view type_name);
std::uint64_t param_types_hash(std::span<const std::uint64_t> type_words);
// The lookup hash of a qualified variable.
std::uint64_t var_hash(std::span<const std::string_view> path, std::string_view name);

}  // namespace knotwarden::engine
