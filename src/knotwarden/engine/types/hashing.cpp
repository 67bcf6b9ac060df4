/*
 * Turns names, paths, arities and type words into 64-bit hashes under keys drawn once per process.
 * Each free function feeds a fresh hasher a tag word and then its fields; finish() folds in the
 * unabsorbed bytes and the total length. The order of writes is part of each hash, so the code
 * that stores a key and the code that looks it up must go through the same function.
 */
#include "knotwarden/engine/types/hashing.hpp"

#include <bit>
#include <cstring>

#include "knotwarden/base/os/os_random.hpp"

// Words are taken from the byte stream in little-endian order.
static_assert(std::endian::native == std::endian::little);

namespace knotwarden::engine {

namespace {

// Every step can be undone (shifts folded in by xor, odd multipliers), so distinct inputs stay
// distinct while their bits spread over the whole word.
constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

const std::array<std::uint64_t, 4>& engine_hash_keys() {
  // Initialised once, even when threads race to the first call; later hashes depend on the keys
  // staying unchanged.
  static const std::array<std::uint64_t, 4> keys = [] {
    std::array<std::uint64_t, 4> k{};
    base::os::fill_os_random(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(k.data()), sizeof k));
    return k;
  }();
  return keys;
}

EngineHasher::EngineHasher() {
  const auto& k = engine_hash_keys();
  a_ = k[0] ^ 0x736f6d6570736575ULL ^ k[2];
  b_ = k[1] ^ 0x646f72616e646f6dULL ^ k[3];
}

void EngineHasher::write_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    push(w, 8);
  }
  if (n == 0) return;
  // Zeroed first because push() needs the bytes above the n it takes to be zero. Thirteen bytes go
  // in as one word and a five-byte tail.
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  push(tail, static_cast<unsigned>(n));
}

void EngineHasher::write_str(std::string_view s) {
  write_u64(s.size());
  write_bytes(s.data(), s.size());
  write_u64(0xff);
}

std::uint64_t EngineHasher::finish() const {
  // Works on a copy, so the hasher can take further writes afterwards.
  EngineHasher h = *this;
  // At most seven bytes are pending, which leaves the top byte free for the low byte of the
  // length.
  h.absorb(h.pending_ ^ (h.total_ << 56));
  h.absorb(h.total_);
  return mix(h.a_ ^ std::rotl(h.b_, 31));
}

// Each kind of hash starts with its own tag word, so a call hash never
// equals a variable or type hash of the same texts.
std::uint64_t call_hash(std::span<const std::string_view> path, std::string_view name,
                        std::size_t arity) {
  EngineHasher h;
  h.write_u64(0x46);
  for (std::size_t i = 1; i < path.size(); ++i) h.write_str(path[i]);
  // The count keeps an empty path apart from a one-segment path, which also hashes no segment.
  h.write_u64(path.size());
  h.write_str(name);
  h.write_u64(arity);
  return h.finish();
}

std::uint64_t variadic_call_hash(std::span<const std::string_view> path, std::string_view name) {
  EngineHasher h;
  h.write_u64(0x52);
  for (std::size_t i = 1; i < path.size(); ++i) h.write_str(path[i]);
  h.write_u64(path.size());
  h.write_str(name);
  return h.finish();
}

std::uint64_t hash_fn_name_arity(std::string_view name, std::size_t params) {
  return call_hash({}, name, params);
}

std::uint64_t hash_qualified_fn(std::span<const std::string_view> path, std::string_view name,
                                std::size_t params) {
  return call_hash(path, name, params);
}

std::uint64_t param_types_hash(std::span<const std::uint64_t> type_words) {
  EngineHasher h;
  h.write_u64(0x41);
  for (const std::uint64_t w : type_words) h.write_u64(w);
  h.write_u64(type_words.size());
  return h.finish();
}

std::uint64_t mix_type_into_fn_hash(std::uint64_t fn_hash, std::string_view type_name) {
  EngineHasher h;
  h.write_u64(0x54);
  h.write_str(type_name);
  // Xor makes the order of mixing irrelevant, and mixing the same type in twice restores the
  // original hash.
  return fn_hash ^ h.finish();
}

std::uint64_t var_hash(std::span<const std::string_view> path, std::string_view name) {
  EngineHasher h;
  h.write_u64(0x56);
  for (std::size_t i = 1; i < path.size(); ++i) h.write_str(path[i]);
  h.write_u64(path.size());
  h.write_str(name);
  return h.finish();
}

}  // namespace knotwarden::engine
