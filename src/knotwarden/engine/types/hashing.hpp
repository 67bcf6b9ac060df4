// The engine's keyed 64-bit hashing: call hashes of functions, switch value
// hashes, qualified-variable hashes, closure names and interner keys. All
// use one key set per process (random, or a fixed seed configured before the
// first hash), so hashes agree within a process and differ between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace knotwarden::engine {

// Fixes the process's keys; effective only before the first hash and only
// when not all zero (tests that need reproducible names use it).
void configure_fixed_hash_seed(const std::array<std::uint64_t, 4>& keys);
const std::array<std::uint64_t, 4>& engine_hash_keys();

class EngineHasher {
 public:
  EngineHasher();
  void write_bytes(const void* data, std::size_t n);
  void write_u8(std::uint8_t v) { write_bytes(&v, 1); }
  void write_u32(std::uint32_t v) { write_bytes(&v, 4); }
  void write_u64(std::uint64_t v) { write_bytes(&v, 8); }
  void write_i64(std::int64_t v) { write_bytes(&v, 8); }
  // An integer of up to 64 bits as the unsigned number with the same bits,
  // zero-extended: write_word(std::uint8_t{5}) hashes as write_word(5).
  template <class T>
    requires(std::is_integral_v<T> && sizeof(T) <= 8)
  void write_word(T v) {
    write_u64(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v)));
  }
  void write_u128(unsigned __int128 v) { write_bytes(&v, 16); }
  // A text: its length, its bytes, then the word 0xff.
  void write_str(std::string_view s);
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t w);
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
