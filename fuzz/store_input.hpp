// Inputs of the store's file decoders: byte strings whose checksums are
// recomputed before decoding, so that a mutation reaches the decoder behind
// the check instead of ending at "checksum mismatch", and directories
// packed into one byte string for the targets that read a whole store or
// backup.
//
// A fix only rewrites the checksum (and, where asked, a count or length)
// fields of a structure it finds in place; bytes it cannot place are left
// as they are, so a fixed input is still any byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/dir/simulated_store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/store_options.hpp"

namespace knotwarden::fuzz::store_input {

namespace p = knotwarden::persist;

// The memory budget the targets give a decoder that takes one; the fuzz
// runs' RSS limit (scripts/run-fuzz) stands above it.
inline constexpr std::uint64_t kMemoryBudget = std::uint64_t{256} << 20;

// A root file (GRAPH): the fixed part's checksum, with `counts` the lineage
// count made to fit the file's length, and the entries' checksum.
inline void fix_root_file(std::string& b, bool counts) {
  if (b.size() < 260) return;
  if (counts && (b.size() - 260) % 32 == 0) p::store_u32(b.data() + 40, static_cast<std::uint32_t>((b.size() - 260) / 32));
  p::store_u32(b.data() + 252, base::crc32c(std::string_view(b).substr(0, 252)));
  const std::uint64_t n = p::load_u32(b.data() + 40);
  if (b.size() != 260 + 32 * n) return;
  p::store_u32(b.data() + b.size() - 4, base::crc32c(std::string_view(b).substr(256, 32 * n)));
}

// The marks index: each entry's checksum, with `lengths` an entry longer
// than the rest of the file cut to it.
inline void fix_marks_file(std::string& b, bool lengths) {
  std::size_t at = 0;
  while (b.size() - at >= 8) {
    std::uint32_t n = p::load_u32(b.data() + at);
    if (b.size() - at - 8 < n) {
      if (!lengths) return;
      n = static_cast<std::uint32_t>(b.size() - at - 8);
      p::store_u32(b.data() + at, n);
    }
    p::store_u32(b.data() + at + 4, base::crc32c(std::string_view(b).substr(at + 8, n)));
    at += 8 + std::size_t{n};
  }
}

// A single-file container: both HEAD blocks' checksums and every record's
// header and payload checksums, walking the records from the header page
// on. With `heads`, the newest HEAD slot is also pointed at the last whole
// table record found (its offset, length and sequence).
inline void fix_container(std::string& b, bool heads) {
  constexpr std::uint64_t kFirst = 12288;
  std::uint64_t at = kFirst;
  std::uint64_t table_at = 0;
  std::uint64_t table_len = 0;
  std::uint64_t table_seq = 0;
  while (at + 44 <= b.size() && std::string_view(b).substr(at, 4) == "KNFR") {
    const std::uint64_t m = p::load_u32(b.data() + at + 24);
    const std::uint64_t len = p::load_u64(b.data() + at + 28);
    if (m > b.size() - at - 44) break;
    p::store_u32(b.data() + at + 36 + m, base::crc32c(std::string_view(b).substr(at, 36 + m)));
    if (len > b.size() - at - 44 - m) break;
    p::store_u32(b.data() + at + 40 + m, len == 0 ? 0 : base::crc32c(std::string_view(b).substr(at + 44 + m, len)));
    if (static_cast<std::uint8_t>(b[at + 4]) == 8) {
      table_at = at;
      table_len = 44 + m + len;
      table_seq = p::load_u64(b.data() + at + 8);
    }
    at += 44 + m + len;
  }
  if (b.size() < kFirst) return;
  std::uint64_t newest_slot = 0;
  std::uint64_t newest_generation = 0;
  for (const std::uint64_t slot : {std::uint64_t{4096}, std::uint64_t{8192}}) {
    if (std::string_view(b).substr(slot, 8) != "KNWDHEAD") continue;
    const std::uint64_t g = p::load_u64(b.data() + slot + 8);
    if (newest_slot == 0 || g > newest_generation) {
      newest_slot = slot;
      newest_generation = g;
    }
  }
  if (heads && newest_slot != 0 && table_at != 0) {
    p::store_u64(b.data() + newest_slot + 16, table_at);
    p::store_u64(b.data() + newest_slot + 24, table_len);
    p::store_u64(b.data() + newest_slot + 32, table_seq);
  }
  for (const std::uint64_t slot : {std::uint64_t{4096}, std::uint64_t{8192}}) {
    if (std::string_view(b).substr(slot, 8) != "KNWDHEAD") continue;
    p::store_u32(b.data() + slot + 60, base::crc32c(std::string_view(b).substr(slot, 60)));
  }
}

// An INTENT or ATTIC record: the old root file an increment keeps (hex in
// `graph_before`) gets its checksums fixed; the text is written again by
// the writer when it changed.
inline void fix_intent(std::string& text) {
  auto r = p::parse_intent(text);
  if (!r) return;
  bool changed = false;
  for (auto& [name, value] : r->members) {
    if (name != "graph_before") continue;
    auto bytes = p::unhex_bytes(value);
    if (!bytes) continue;
    fix_root_file(*bytes, true);
    value = p::hex_bytes(*bytes);
    changed = true;
  }
  if (changed) text = p::encode_intent(*r);
}

// An input as the single-file targets read it: its first byte chooses the
// fixes and the work, the rest is the file; bit 0 of the choices applies
// `fix`, when given, with bit 1 as its second choice. None for an empty
// input.
struct Flagged {
  std::uint8_t flags = 0;
  std::string bytes;
};
inline std::optional<Flagged> flagged(const std::uint8_t* data, std::size_t size, void (*fix)(std::string&, bool)) {
  if (size == 0) return std::nullopt;
  Flagged in{data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  if (fix != nullptr && (in.flags & 1) != 0) fix(in.bytes, (in.flags & 2) != 0);
  return in;
}

// A packed directory: entries back to back, each a name (u8 length, bytes)
// and a content (u32 length, bytes); a name ending in '/' is a directory
// (no content follows). A content cut short by the end takes what is left.
inline void append_entry(std::string& out, std::string_view name, std::string_view content, bool dir) {
  out.push_back(static_cast<char>(name.size() + (dir ? 1 : 0)));
  out += name;
  if (dir) {
    out.push_back('/');
    return;
  }
  p::write_u32(out, static_cast<std::uint32_t>(content.size()));
  out += content;
}

inline void pack_dir(const p::StoreDir& d, const std::string& rel, std::string& out, int depth = 0) {
  auto entries = d.list(rel);
  if (!entries || depth > 8) return;
  for (const auto& e : *entries) {
    const std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      append_entry(out, name, {}, true);
      pack_dir(d, name, out, depth + 1);
    } else if (auto bytes = d.read(name, 1 << 24)) {
      append_entry(out, name, *bytes, false);
    }
  }
}

inline std::string packed_dir(const p::StoreDir& d) {
  std::string out;
  pack_dir(d, "", out);
  return out;
}

// The directory of a packed one; with `fix`, root files, marks and INTENT
// or ATTIC records get their checksums fixed by name. Names that are no
// store names are dropped by the directory.
inline std::shared_ptr<p::SimulatedStoreDir> unpacked_dir(std::string_view in, bool fix) {
  auto d = p::SimulatedStoreDir::make("/mem/fuzz");
  (void)d->create_dir_all("");
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = static_cast<std::uint8_t>(in[at++]);
    const std::string name(in.substr(at, n));
    at += name.size();
    if (name.empty()) continue;
    if (name.back() == '/') {
      (void)d->create_dir_all(name.substr(0, name.size() - 1));
      continue;
    }
    std::uint32_t len = 0;
    if (in.size() - at >= 4) {
      len = p::load_u32(in.data() + at);
      at += 4;
    } else {
      at = in.size();
    }
    std::string content(in.substr(at, len));
    at += content.size();
    if (fix) {
      const std::string_view base_name = p::last_component(name);
      if (base_name == "GRAPH" || base_name == "GRAPH.copy") fix_root_file(content, true);
      if (base_name == "marks") fix_marks_file(content, true);
      if (base_name == "INTENT" || base_name == "ATTIC") fix_intent(content);
    }
    if (const auto slash = name.rfind('/'); slash != std::string::npos) (void)d->create_dir_all(name.substr(0, slash));
    (void)d->write_atomic(name, content);
  }
  return d;
}

// An input as the directory targets read it: the first byte chooses (bit
// 0: the fixes), the rest is a packed directory.
struct PackedInput {
  std::uint8_t flags = 0;
  p::DirPath root;
};
inline std::optional<PackedInput> packed_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  return PackedInput{data[0], p::DirPath{unpacked_dir(rest, (data[0] & 1) != 0), ""}};
}

// A store's options for opening such a directory: the memory budget, no
// checkpoint thread.
inline p::StoreOptions store_options() {
  p::StoreOptions o;
  o.memory_limit = kMemoryBudget;
  o.checkpoint_threshold = 0;
  return o;
}

}  // namespace knotwarden::fuzz::store_input
