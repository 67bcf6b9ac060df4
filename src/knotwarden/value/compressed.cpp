#include "knotwarden/value/compressed.hpp"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

// Only the last 64 KiB of a dictionary can be reached by an LZ4 match.
constexpr std::size_t kMaxHistory = 65536;
// A decode buffer that grew beyond this is not kept for the next decoding.
constexpr std::size_t kMaxKeptBuffer = 1048576;
// Containers deeper than this are searched without recursion.
constexpr int kMaxSearchRecursion = 32;

thread_local std::vector<std::uint8_t> t_decode_buffer;

std::vector<std::uint8_t> take_decode_buffer() noexcept { return std::move(t_decode_buffer); }

void return_decode_buffer(std::vector<std::uint8_t>&& buf) noexcept {
  if (buf.capacity() > kMaxKeptBuffer) return;  // released
  // A nested lease may have put its own buffer back meanwhile: keep the larger.
  if (buf.capacity() > t_decode_buffer.capacity()) t_decode_buffer = std::move(buf);
}

void emit_event(std::string_view message, std::span<const base::DiagnosticField> fields = {}) {
  base::emit_diagnostic(base::DiagnosticEvent{base::DiagnosticLevel::Error,
                                              kCompressedEventTarget, message, fields});
}

std::span<const std::uint8_t> history_of(const SharedDictionary& dict) noexcept {
  if (dict == nullptr) return {};
  std::span<const std::uint8_t> all(*dict);
  return all.subspan(all.size() - std::min(all.size(), kMaxHistory));
}

// An LZ4 sequence costs at least a token and a two-byte offset and each
// further length byte adds at most 255 bytes of output, so no block expands
// its input more than 255 times (a dictionary only changes where matches
// copy from, not how much they copy).
constexpr std::size_t kLz4MaxExpansion = 255;

// Decodes exactly `rec.plain_length()` bytes into `out`; false when the block
// is malformed or yields another length.
bool lz4_decode(const CompressedText& rec, std::vector<std::uint8_t>& out) {
  const std::size_t n = rec.plain_length();
  const auto src = rec.bytes();
  if (n > static_cast<std::size_t>(INT_MAX) || src.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // Records come from files too: a claimed length that the stored bytes
  // cannot expand to is damage, found before the buffer is sized for it.
  if (n > src.size() * kLz4MaxExpansion) return false;
  out.resize(n);
  char dummy = 0;  // LZ4 wants a real pointer even for an empty output
  char* dst = n == 0 ? &dummy : reinterpret_cast<char*>(out.data());
  const auto hist = history_of(rec.dictionary());
  const int got = LZ4_decompress_safe_usingDict(
      reinterpret_cast<const char*>(src.data()), dst, static_cast<int>(src.size()),
      static_cast<int>(n), reinterpret_cast<const char*>(hist.data()),
      static_cast<int>(hist.size()));
  return got >= 0 && static_cast<std::size_t>(got) == n;
}

struct Lz4StreamDeleter {
  void operator()(LZ4_stream_t* s) const noexcept { LZ4_freeStream(s); }
};
using Lz4Stream = std::unique_ptr<LZ4_stream_t, Lz4StreamDeleter>;

// The stream state of the dictionary this thread compressed against last.
// Loading a dictionary hashes all of it (up to 64 KiB) while a value is
// usually 1 KiB or so, so each compression starts from a copy of the loaded
// state instead, which gives the same bytes. The entry keeps its dictionary
// alive, since the state points into it.
struct PreparedDictionary {
  SharedDictionary dictionary;
  Lz4Stream loaded;
  Lz4Stream working;
};

// A working stream holding `dict` as its history, or null when no stream
// can be made.
LZ4_stream_t* stream_with_dictionary(const SharedDictionary& dict) {
  thread_local PreparedDictionary t_prepared;
  PreparedDictionary& p = t_prepared;
  if (p.loaded == nullptr) {
    p.loaded.reset(LZ4_createStream());
    p.working.reset(LZ4_createStream());
    if (p.loaded == nullptr || p.working == nullptr) {
      p.loaded.reset();
      p.working.reset();
      return nullptr;
    }
  }
  if (p.dictionary != dict) {
    p.dictionary.reset();
    LZ4_resetStream_fast(p.loaded.get());
    const auto hist = history_of(dict);
    LZ4_loadDict(p.loaded.get(), reinterpret_cast<const char*>(hist.data()), static_cast<int>(hist.size()));
    p.dictionary = dict;
  }
  std::memcpy(p.working.get(), p.loaded.get(), sizeof(LZ4_stream_t));
  return p.working.get();
}

}  // namespace

std::string_view compressed_damage_message(CompressedDamage d) noexcept {
  switch (d) {
    case CompressedDamage::NotDecompressible:
      return "compressed property: the value does not decompress";
    case CompressedDamage::NotUtf8:
      return "compressed property: decompressed bytes are not UTF-8";
  }
  return "compressed property: the value does not decompress";
}

Error damaged_text_error(CompressedDamage d) {
  return error::box_graph_error(error::GraphError::DamagedText{compressed_damage_message(d)});
}

std::optional<CompressedText> compress_text(const CompressionSettings& settings,
                                            std::string_view text) {
  const std::size_t n = text.size();
  if (n < settings.min_bytes || n >= (std::size_t{1} << 32)) return std::nullopt;
  // LZ4 takes int sizes; longer inputs are what its compressor refuses anyway.
  if (n > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
  const std::size_t bound = std::min<std::size_t>(n * 110 / 100 + 20, INT_MAX);
  std::vector<std::uint8_t> out(bound);
  const auto* src = text.data();
  auto* dst = reinterpret_cast<char*>(out.data());
  int written;
  const auto& dict = settings.dictionary;
  if (dict != nullptr && dict->size() >= 4) {
    LZ4_stream_t* stream = stream_with_dictionary(dict);
    if (stream == nullptr) return std::nullopt;
    written = LZ4_compress_fast_continue(stream, src, dst, static_cast<int>(n), static_cast<int>(bound), 1);
  } else {
    written = LZ4_compress_default(src, dst, static_cast<int>(n), static_cast<int>(bound));
  }
  if (written <= 0) return std::nullopt;
  const auto len = static_cast<std::size_t>(written);
  if (100 * len > 90 * n) return std::nullopt;
  out.resize(len);
  out.shrink_to_fit();
  CompressedText rec(std::move(out), dict, static_cast<std::uint32_t>(n));

  std::vector<std::uint8_t> check;
  if (!lz4_decode(rec, check) ||
      (n != 0 && std::memcmp(check.data(), text.data(), n) != 0)) {
    const base::DiagnosticField len_field{"len", static_cast<std::int64_t>(n)};
    emit_event("compressed property: the round trip check failed; the value stays plain",
               std::span(&len_field, 1));
    return std::nullopt;
  }
  return rec;
}

DecodedText::DecodedText(const CompressedText& rec) : buf_(take_decode_buffer()) {
  if (!lz4_decode(rec, buf_)) {
    damage_ = CompressedDamage::NotDecompressible;
  } else if (!base::is_valid_utf8(std::string_view(
                 reinterpret_cast<const char*>(buf_.data()), buf_.size()))) {
    damage_ = CompressedDamage::NotUtf8;
  }
  if (damage_) emit_event(compressed_damage_message(*damage_));
}

DecodedText::~DecodedText() { return_decode_buffer(std::move(buf_)); }

std::expected<ShortString, CompressedDamage> decompress_property_text(const CompressedText& rec) {
  const DecodedText decoded(rec);
  if (!decoded.ok()) return std::unexpected(*decoded.damage());
  return ShortString(decoded.text());
}

// ---- Search and expansion -------------------------------------------------

namespace {

bool directly_compressed_children(const Value& v, std::vector<const Value*>& pending) {
  switch (v.kind()) {
    case ValueKind::Compressed:
      return true;
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge:
      for (const auto& e : *v.as_property_map()) pending.push_back(&e.value());
      return false;
    case ValueKind::List:
      for (const auto& e : *v.as_list()) pending.push_back(&e);
      return false;
    case ValueKind::Map:
      for (const auto& e : *v.as_map()) {
        pending.push_back(&e.key());
        pending.push_back(&e.value());
      }
      return false;
    default:
      return false;
  }
}

bool contains_compressed_iterative(const Value& root) {
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (directly_compressed_children(*v, pending)) return true;
  }
  return false;
}

bool contains_compressed_at(const Value& v, int depth) {
  if (depth >= kMaxSearchRecursion) return contains_compressed_iterative(v);
  switch (v.kind()) {
    case ValueKind::Compressed:
      return true;
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge:
      for (const auto& e : *v.as_property_map()) {
        if (contains_compressed_at(e.value(), depth + 1)) return true;
      }
      return false;
    case ValueKind::List:
      for (const auto& e : *v.as_list()) {
        if (contains_compressed_at(e, depth + 1)) return true;
      }
      return false;
    case ValueKind::Map:
      for (const auto& e : *v.as_map()) {
        if (contains_compressed_at(e.key(), depth + 1) ||
            contains_compressed_at(e.value(), depth + 1)) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

// Expands in place. In strict mode the first damaged record stops the walk
// and is reported; otherwise damaged records stay compressed.
struct Expander {
  bool strict;
  std::optional<CompressedDamage> failure;

  Value expand(Value&& v) {
    if (failure) return std::move(v);
    switch (v.kind()) {
      case ValueKind::Compressed: {
        auto text = decompress_property_text(*v.as_compressed());
        if (text) return Value::string(std::move(*text));
        if (strict) failure = text.error();
        return std::move(v);
      }
      case ValueKind::Object:
      case ValueKind::Vertex:
      case ValueKind::Edge:
        for (auto& e : *v.as_property_map()) {
          if (contains_compressed(e.value())) e.value() = expand(std::move(e.value()));
        }
        return std::move(v);
      case ValueKind::List:
        for (auto& e : *v.as_list()) {
          if (contains_compressed(e)) e = expand(std::move(e));
        }
        return std::move(v);
      case ValueKind::Map: {
        if (!contains_compressed(v)) return std::move(v);
        auto entries = std::move(*v.as_map()).take_entries();
        ValueMap rebuilt(entries.size());
        for (auto& [k, val] : entries) {
          Value key = expand(std::move(k));
          Value value = expand(std::move(val));
          rebuilt.insert(std::move(key), std::move(value));
        }
        return collect_map_entries(std::move(rebuilt));
      }
      default:
        return std::move(v);
    }
  }
};

}  // namespace

bool contains_compressed(const Value& v) noexcept {
  try {
    return contains_compressed_at(v, 0);
  } catch (...) {
    // Only the explicit stack can throw (out of memory); answer conservatively.
    return true;
  }
}

Value decompress_nested_strings(Value&& v) {
  Expander ex{false, std::nullopt};
  return ex.expand(std::move(v));
}

Value clone_plain_value(const Value& v) {
  if (!contains_compressed(v)) return clone_value(v);
  return decompress_nested_strings(clone_value(v));
}

std::expected<Value, CompressedDamage> try_decompress_nested_strings(Value&& v) {
  Expander ex{true, std::nullopt};
  Value out = ex.expand(std::move(v));
  if (ex.failure) return std::unexpected(*ex.failure);
  return out;
}

std::expected<Value, CompressedDamage> try_clone_plain_value(const Value& v) {
  if (!contains_compressed(v)) return clone_value(v);
  return try_decompress_nested_strings(clone_value(v));
}

// ---- Comparisons in place -------------------------------------------------

bool compressed_eq_text(const CompressedText& rec, std::string_view text) noexcept {
  if (text.size() != rec.plain_length()) return false;
  const DecodedText d(rec);
  return d.ok() && d.text() == text;
}

bool compressed_eq_plain(const CompressedText& rec, std::string_view text) noexcept {
  return compressed_eq_text(rec, text);
}

namespace {
bool same_dictionary(const CompressedText& a, const CompressedText& b) noexcept {
  return a.dictionary() == b.dictionary();
}
bool same_bytes(const CompressedText& a, const CompressedText& b) noexcept {
  return std::ranges::equal(a.bytes(), b.bytes());
}
}  // namespace

bool compressed_eq_compressed(const CompressedText& a, const CompressedText& b) noexcept {
  if (a.plain_length() != b.plain_length()) return false;
  if (same_dictionary(a, b) && same_bytes(a, b)) return true;
  const DecodedText da(a);
  if (!da.ok()) return false;
  const DecodedText db(b);
  return db.ok() && da.text() == db.text();
}

bool compressed_text_eq(const Value& a, const Value& b) noexcept {
  const CompressedText* ca = a.as_compressed();
  const CompressedText* cb = b.as_compressed();
  if (ca != nullptr && cb != nullptr) return compressed_eq_compressed(*ca, *cb);
  if (ca != nullptr && b.is_string()) return compressed_eq_plain(*ca, b.as_string()->view());
  if (cb != nullptr && a.is_string()) return compressed_eq_plain(*cb, a.as_string()->view());
  return false;
}

std::weak_ordering compare_texts(const Value& a, const Value& b) noexcept {
  // Each side is read in place; a damaged record reads as the empty text.
  std::optional<DecodedText> da, db;
  std::string_view ta, tb;
  if (const auto* s = a.as_string()) {
    ta = s->view();
  } else if (const auto* c = a.as_compressed()) {
    da.emplace(*c);
    ta = da->text();
  } else {
    return std::weak_ordering::equivalent;
  }
  if (const auto* s = b.as_string()) {
    tb = s->view();
  } else if (const auto* c = b.as_compressed()) {
    db.emplace(*c);
    tb = db->text();
  } else {
    return std::weak_ordering::equivalent;
  }
  return ta <=> tb;
}

void hash_compressed_text(const CompressedText& rec, base::Fnv1a& h) noexcept {
  const DecodedText d(rec);
  h.u8(static_cast<std::uint8_t>(ValueKind::String));
  h.str(d.text());
}

// ---- Box hooks --------------------------------------------------------------

namespace detail {
void box_destroy(CompressedText* p) noexcept { std::default_delete<CompressedText>()(p); }
CompressedText* box_clone(const CompressedText& p) {
  return std::make_unique<CompressedText>(p).release();
}
CompressedText* box_adopt(CompressedText&& p) {
  return std::make_unique<CompressedText>(std::move(p)).release();
}
}  // namespace detail

}  // namespace knotwarden::value
