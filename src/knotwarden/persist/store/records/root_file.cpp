/*
 * Encodes a RootRecord as a fixed part, a list of lineage entries and a checksum for each of the
 * two, and decodes it again. Reading decodes both copies, stops at a format version it cannot
 * handle, then picks one copy and adds a note if the other is unusable or different. The choice
 * between two valid but different copies relies on write_root_file replacing GRAPH.copy before
 * GRAPH.
 */
#include "knotwarden/persist/store/records/root_file.hpp"

#include <cstring>
#include <limits>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"

namespace knotwarden::persist {

namespace {

constexpr std::string_view kRootMagic = "KNWDGRPH";
constexpr std::size_t kRootFixed = 256;
// 16 bytes of lineage, 8 of base commit and 8 of start time.
constexpr std::size_t kRootEntry = 32;

// The first four flags say whether an optional field is present, so a stored 0 can be told from no
// value. kFlagContinue is itself the value.
constexpr std::uint32_t kFlagRefused = 1u << 1;
constexpr std::uint32_t kFlagBackup = 1u << 2;
constexpr std::uint32_t kFlagNewest = 1u << 3;
constexpr std::uint32_t kFlagCleanClose = 1u << 4;
constexpr std::uint32_t kFlagContinue = 1u << 5;
constexpr std::uint32_t kKnownFlags = kFlagRefused | kFlagBackup | kFlagNewest | kFlagCleanClose | kFlagContinue;

}  // namespace

std::string encode_root_file(const RootRecord& r) {
  // Starting from zeros gives absent fields and unused gaps a fixed content, so equal records
  // encode to equal bytes.
  std::string out(kRootFixed, '\0');
  char* p = out.data();
  std::memcpy(p, kRootMagic.data(), 8);
  store_u32(p + 8, r.version);
  store_u32(p + 12, r.closed_cleanly ? 0 : 1);
  std::string id;
  write_id128(id, r.lineage);
  std::memcpy(p + 16, id.data(), 16);
  store_u64(p + 32, r.created_at);
  store_u32(p + 40, static_cast<std::uint32_t>(r.lineages.size()));
  store_u32(p + 44, r.chunk_size);
  // Bits this build does not know pass from decoding to encoding unchanged. The known ones are
  // masked out and set again from the fields below, so a stale bit cannot survive.
  std::uint32_t flags = r.other_flags & ~kKnownFlags;
  if (r.refused_record) {
    flags |= kFlagRefused;
    store_u64(p + 52, r.refused_record->first);
    store_u64(p + 60, r.refused_record->second);
  }
  if (r.backup_marker) {
    flags |= kFlagBackup;
    store_u64(p + 68, r.backup_marker->first);
    store_u64(p + 76, r.backup_marker->second);
  }
  if (r.newest_segment) {
    flags |= kFlagNewest;
    store_u64(p + 84, *r.newest_segment);
  }
  if (r.clean_close_commit) {
    flags |= kFlagCleanClose;
    store_u64(p + 92, *r.clean_close_commit);
  }
  if (r.damage_continue) flags |= kFlagContinue;
  store_u32(p + 48, flags);
  id.clear();
  write_id128(id, r.store_id);
  std::memcpy(p + 100, id.data(), 16);
  // Has to follow every store into the first 252 bytes, the flags included, or the sum would not
  // match what is written.
  store_u32(p + 252, base::crc32c(std::string_view(out).substr(0, 252)));
  std::string entries;
  for (const StoreLineage& e : r.lineages) {
    write_id128(entries, e.lineage);
    write_u64(entries, e.base_commit);
    write_u64(entries, e.started_at);
  }
  out += entries;
  // Written even for an empty list, which makes 260 bytes the smallest encoded size.
  write_u32(out, base::crc32c(entries));
  return out;
}

std::expected<RootRecord, std::string> decode_root_file(std::string_view b) {
  using R = std::expected<RootRecord, std::string>;
  // Guarantees 260 bytes, so all the loads at fixed offsets below stay inside the buffer.
  if (b.size() <= 259) return R(std::unexpect, "shorter than its fixed part");
  if (b.substr(0, 8) != kRootMagic) return R(std::unexpect, "not a GRAPH file (bad magic)");
  const char* p = b.data();
  if (base::crc32c(b.substr(0, 252)) != load_u32(p + 252)) {
    return R(std::unexpect, "checksum mismatch of the fixed part");
  }
  RootRecord r;
  r.version = load_u32(p + 8);
  // Only versions 0 and 1 are refused here; one above kRootFormatVersion is reported by
  // read_root_copies.
  if (r.version == 0) return R(std::unexpect, "unknown format version 0");
  if (r.version == 1) return R(std::unexpect, "older format version 1");
  // Held in 64 bits so that the multiplication below cannot wrap for any 32-bit count. The size
  // must match exactly: two entries need 260 + 64 = 324 bytes.
  const std::uint64_t n = load_u32(p + 40);
  if (b.size() != 260 + kRootEntry * n) {
    return R(std::unexpect, std::to_string(n) + " lineage entries do not match the file size of " +
                                std::to_string(b.size()) + " bytes");
  }
  if (base::crc32c(b.substr(kRootFixed, kRootEntry * n)) != load_u32(p + b.size() - 4)) {
    return R(std::unexpect, "checksum mismatch of the lineage entries");
  }
  const std::uint32_t state = load_u32(p + 12);
  if (state >= 2) return R(std::unexpect, "unknown state " + std::to_string(state));
  r.closed_cleanly = state == 0;
  r.lineage = load_id128(p + 16);
  r.created_at = load_u64(p + 32);
  r.chunk_size = load_u32(p + 44);
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* e = p + kRootFixed + kRootEntry * i;
    r.lineages.push_back({load_id128(e), load_u64(e + 16), load_u64(e + 24)});
  }
  // An empty list is refused as well, so a decoded record always has a front entry.
  if (r.lineages.empty() || r.lineages.front().lineage != r.lineage) {
    return R(std::unexpect, "the first lineage entry is not the graph's lineage");
  }
  r.store_id = load_id128(p + 100);
  if (r.store_id == 0) return R(std::unexpect, "no store id (offset 100 is zero)");
  const std::uint32_t flags = load_u32(p + 48);
  if (flags & kFlagRefused) r.refused_record = std::pair{load_u64(p + 52), load_u64(p + 60)};
  if (flags & kFlagBackup) r.backup_marker = std::pair{load_u64(p + 68), load_u64(p + 76)};
  if (flags & kFlagNewest) r.newest_segment = load_u64(p + 84);
  if (flags & kFlagCleanClose) r.clean_close_commit = load_u64(p + 92);
  r.damage_continue = (flags & kFlagContinue) != 0;
  r.other_flags = flags & ~kKnownFlags;
  return r;
}

PersistResult<std::pair<RootCopy, RootCopy>> read_root_copies(const DirPath& store) {
  // Both variables are filled by the lambda over its two calls and judged only after both files
  // have been looked at.
  std::uint32_t newest = 0;
  bool older_seen = false;
  auto one = [&](std::string_view name) -> RootCopy {
    auto bytes = store.dir->read(store.join(name).rel, kRootFileLimit);
    if (!bytes) return std::unexpected(bytes.error().message());
    const std::string& b = *bytes;
    // A version number is believed only when the magic and the fixed part's checksum hold, so that
    // a damaged byte is not reported as another format. It is checked here because a failed decode
    // gives only a text.
    const bool framed = b.size() >= 260 && std::string_view(b).substr(0, 8) == kRootMagic &&
                        base::crc32c(std::string_view(b).substr(0, 252)) == load_u32(b.data() + 252);
    if (framed && load_u32(b.data() + 8) > kRootFormatVersion) newest = std::max(newest, load_u32(b.data() + 8));
    auto r = decode_root_file(b);
    if (!r && framed && load_u32(b.data() + 8) == 1) older_seen = true;
    return r;
  };
  RootCopy graph = one("GRAPH");
  RootCopy copy = one("GRAPH.copy");
  // A newer version in either copy stops the read, even if the other copy decodes.
  if (newest > 0) {
    return std::unexpected(error::PersistError(error::PersistError::UnsupportedVersion{
        "store " + store.display() + " (store format version)", newest, kRootFormatVersion}));
  }
  // Version 1 is reported only when neither copy is usable; next to a valid copy it is just an
  // unusable one.
  if (!graph && !copy && older_seen) {
    return std::unexpected(error::PersistError(error::PersistError::OlderFormat{store.display(), 1, kRootFormatVersion}));
  }
  return std::pair{std::move(graph), std::move(copy)};
}

PersistResult<PickedRoot> pick_root_copy(const DirPath& store, RootCopy graph, RootCopy copy) {
  if (!graph && !copy) {
    return std::unexpected(error::PersistError(
        error::PersistError::NotAStore{store.display(), "no valid GRAPH file (" + graph.error() + ")"}));
  }
  if (!graph) return PickedRoot{std::move(*copy), "GRAPH is not usable (" + graph.error() + "); GRAPH.copy is used"};
  if (!copy) return PickedRoot{std::move(*graph), "GRAPH.copy is not usable (" + copy.error() + "); GRAPH is used"};
  // The comparison covers every field, other_flags included, so only copies that agree completely
  // go without a note.
  if (*graph == *copy) return PickedRoot{std::move(*graph), std::nullopt};
  // The copy with more lineage entries wins. Otherwise GRAPH.copy does, since it is written first
  // and holds the newer record after an interruption. With 3 entries in GRAPH and 2 in the copy,
  // GRAPH is used; with 2 in both, GRAPH.copy.
  if (graph->lineages.size() > copy->lineages.size()) {
    return PickedRoot{std::move(*graph), "GRAPH and GRAPH.copy differ (an interrupted rewrite); GRAPH is used"};
  }
  return PickedRoot{std::move(*copy), "GRAPH and GRAPH.copy differ (an interrupted rewrite); GRAPH.copy is used"};
}

PersistResult<PickedRoot> read_root_file(const DirPath& store) {
  auto copies = read_root_copies(store);
  if (!copies) return std::unexpected(std::move(copies).error());
  return pick_root_copy(store, std::move(copies->first), std::move(copies->second));
}

PersistResult<void> write_root_file(const DirPath& store, const RootRecord& r) {
  const std::string bytes = encode_root_file(r);
  // If this write fails, GRAPH is not touched and stays as it was.
  if (auto w = write_store_file(store, "GRAPH.copy", bytes); !w) return w;
  return write_store_file(store, "GRAPH", bytes);
}

std::vector<std::pair<U128, std::uint64_t>> lineage_bounds(const RootRecord& r) {
  std::vector<std::pair<U128, std::uint64_t>> out;
  for (std::size_t i = 0; i < r.lineages.size(); ++i) {
    // With base commits 50, 20 and 0, newest first, the bounds are the 64-bit maximum, 50 and 20.
    // The oldest entry's own base limits nothing.
    out.emplace_back(r.lineages[i].lineage,
                     i == 0 ? std::numeric_limits<std::uint64_t>::max() : r.lineages[i - 1].base_commit);
  }
  return out;
}

}  // namespace knotwarden::persist
