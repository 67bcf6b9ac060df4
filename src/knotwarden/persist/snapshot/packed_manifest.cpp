// The manifest of a packed snapshot and what it records beside the
// elements: the fixed block and variable part written and parsed, the
// catalog's definitions as records and back, the schema text, and the
// manifest as plain data for the store (snapshot_manifest.hpp).

#include "knotwarden/persist/snapshot/internal/packed_format.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/graph/saved_query_codec.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::persist::internal {

namespace {

// The longest prefix of at most 255 bytes that ends on a character boundary.
std::string_view cut_name(std::string_view name) {
  if (name.size() <= 255) return name;
  // name[255] is the first byte left out. While the byte at the cut is a continuation byte the cut
  // would split a character, so it moves back: after 254 ASCII bytes and a three-byte character,
  // name[255] is a continuation byte, name[254] is the lead byte, and 254 bytes are kept.
  std::size_t n = 255;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// The field order is the one the definitions loop of parse_manifest reads; the payload length goes
// first so that the reader knows where the next record starts.
void encode_definition(std::string& out, const DefinitionRecord& d) {
  write_u8(out, d.kind);
  write_u8(out, d.flags);
  write_str(out, d.name);
  write_varint(out, d.payload.size());
  out += d.payload;
}

}  // namespace

// The fixed fields come from `m`; its flags are not written (a manifest
// written here is never incremental).
std::string encode_manifest(const SnapshotManifest& m, const std::vector<PlannedSegment>& segments,
                            const std::vector<DefinitionRecord>& definitions) {
  // The variable part is built before the fixed block because the block records its size.
  std::string var;
  // parse_manifest reads one string ahead of the segments, so leaving this out would shift
  // everything after it.
  write_str(var, "");
  for (const PlannedSegment& s : segments) {
    write_u8(var, s.kind);
    write_str(var, s.path);
    write_str(var, s.first);
    write_str(var, s.last);
    write_u64(var, s.count);
    write_u64(var, s.length);
    write_u32(var, s.crc);
  }
  write_varint(var, definitions.size());
  for (const DefinitionRecord& d : definitions) encode_definition(var, d);
  // One chunk index covers all segments, so its count is the sum over them: segments of 3 and 2
  // chunks give 5.
  std::uint64_t chunks = 0;
  for (const PlannedSegment& s : segments) chunks += s.chunks.size();
  write_varint(var, chunks);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (const PlannedChunk& c : segments[i].chunks) {
      // A chunk names its segment by position in the segment list, so both loops have to go
      // through `segments` in the same order.
      write_u32(var, static_cast<std::uint32_t>(i));
      write_u64(var, c.offset);
      write_str(var, c.first);
      write_str(var, c.last);
      write_u32(var, c.crc);
    }
  }
  // read_manifest_block reads these fields at fixed offsets: version at 8, flags at 12, lineage at
  // 16, commit sequence at 56, name length at 168. Adding, dropping or resizing a field here moves
  // all that follow it.
  std::string block(kManifestMagic);
  write_u32(block, kFormatVersion);
  write_u32(block, 0);  // flags: not incremental
  write_id128(block, m.lineage);
  write_id128(block, 0);  // caller id
  write_u64(block, 0);    // caller value
  write_u64(block, m.commit_seq);
  write_u64(block, m.created_at);
  write_u64(block, static_cast<std::uint64_t>(m.last_commit_at));
  write_u64(block, m.vertex_sequence);
  write_u64(block, m.edge_sequence);
  write_u64(block, m.vertex_count);
  write_u64(block, m.edge_count);
  write_u64(block, m.vertex_props);
  write_u64(block, m.edge_props);
  write_u64(block, m.memory_estimate);
  write_u64(block, m.schema_length);
  write_u32(block, m.schema_crc);
  write_u32(block, static_cast<std::uint32_t>(segments.size()));
  // The position of the variable part, directly after the first block; parse_manifest refuses any
  // other value.
  write_u64(block, kBlock);
  write_u64(block, var.size());
  const std::string_view name = cut_name(m.name);
  write_u16(block, static_cast<std::uint16_t>(name.size()));
  block += name;
  // The name starts at byte 170 and has at most 255 bytes, so it ends by 425 and this resize only
  // pads. It puts the chunk size at offset 428 whatever the name's length.
  block.resize(428, '\0');
  write_u32(block, m.chunk_size);
  block.resize(4092, '\0');
  // The checksum is computed over the 4092 bytes present before the call appends it, which brings
  // the block to 4096 bytes.
  write_u32(block, base::crc32c(block));
  // The same block stands at both ends, so parse_manifest can fall back to the last one when the
  // first does not read. The total is 8192 bytes plus the variable part and its 4-byte checksum.
  std::string out = block;
  out += var;
  write_u32(out, base::crc32c(var));
  out += block;
  return out;
}

PersistResult<std::string> schema_text(const graph::TraversalGraph& g) {
  const graph::SchemaState& state = *g.schema_state();
  // The shared lock is taken before the schema is read and held until the function returns, so the
  // document is built from one state of it.
  const graph::SharedGuard guard(state.lock);
  auto text = value::value_to_json_text_compact(graph::schema::write_schema_document(state.schema));
  if (!text) return fail(PE::Encode{"the schema", "the schema document cannot be written as JSON"});
  return std::move(*text);
}

}  // namespace knotwarden::persist::internal

namespace knotwarden::persist {

namespace {

using internal::definition_from_record;
using internal::definition_record;
using internal::encode_manifest;
using internal::fail;
using internal::parse_manifest;
using internal::PE;
using internal::schema_text;

}  // namespace

// A kind added here also needs its own branch in definition_from_record, which decodes a known
// kind other than a query as a compression rule.
bool definition_kind_known(std::uint8_t kind) { return kind == 1 || kind == 3; }

// Returns the reason for the first offending record, or nothing. Unknown kinds without the
// critical flag pass, since their bytes can be carried along unread.
std::optional<std::string> find_unmaintainable_definition(std::span<const DefinitionRecord> catalog) {
  for (const DefinitionRecord& d : catalog) {
    if (d.critical() && !definition_kind_known(d.kind)) {
      return "it holds the critical definition '" + d.name + "' of " + error::definition_kind_text(d.kind) +
             ", which this version does not know (a writer that does not maintain it would corrupt it)";
    }
  }
  return std::nullopt;
}

}  // namespace knotwarden::persist

namespace knotwarden::persist::internal {

namespace {

// Keys a stored payload map never carries: the record's own fields.
std::optional<std::string_view> reserved_payload_key(const PropertyMap& m) {
  // Checked when a record is written and again when one is read, so both directions refuse the
  // same keys.
  for (const std::string_view k : {"flags", "kind", "name"}) {
    if (m.contains(k)) return k;
  }
  return std::nullopt;
}

// The payload form of the saved-query record, which the catalog's own
// reader reads back (the exchange forms share both).
std::expected<PropertyMap, std::string> saved_query_payload(const graph::SavedQuery& q) {
  PropertyMap m;
  if (auto written = graph::encode_saved_query(q, m, graph::QueryForm::kPayload); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return m;
}

std::expected<graph::SavedQuery, std::string> saved_query_from_payload(const PropertyMap& m) {
  auto q = graph::decode_saved_query(m);
  if (q) return std::move(*q);
  // The bare reason is enough for a malformed query, because definition_from_record puts the kind
  // in front of it; other errors bring their full message.
  if (const auto* malformed = q.error().get_if<error::DefinitionError::Malformed>()) {
    return std::unexpected(malformed->reason);
  }
  return std::unexpected(q.error().message());
}

}  // namespace

// Turns a catalog entry into its record. Queries and compression rules go through a property map
// that is then encoded as the payload; failures name the definition's kind and name.
std::expected<DefinitionRecord, std::string> definition_record(const graph::Definition& d) {
  DefinitionRecord out{d.kind, d.flags, d.name, {}};
  // An opaque body is copied byte for byte and skips the map checks below, so a definition of an
  // unknown kind comes back out as it was read.
  if (const graph::OpaqueBody* body = d.opaque()) {
    out.payload.assign(body->payload.begin(), body->payload.end());
    return out;
  }
  // Starts as an error because no map exists yet; both branches below replace it.
  std::expected<PropertyMap, std::string> map = std::unexpected(std::string());
  if (const graph::SavedQuery* q = d.query()) {
    map = saved_query_payload(*q);
  } else {
    // A definition that is neither opaque nor a query is taken to hold a rule, and the rule's
    // encoded form has to be an object, as neither is tested here.
    Value form = graph::encode_compression_rule(*d.rule());
    map = std::move(*form.as_object());
  }
  const auto failed = [&](std::string reason) {
    return std::unexpected("the " + error::definition_kind_text(d.kind) + " '" + d.name + "': " + reason);
  };
  if (!map) return failed(std::move(map.error()));
  if (auto key = reserved_payload_key(*map)) return failed("the payload key '" + std::string(*key) + "' is reserved");
  if (auto written = encode_property_map(out.payload, *map); !written) return failed(std::move(written.error()));
  return out;
}

// A record of a known kind decoded and held to the catalog's rules; any
// other kind kept as its bytes.
std::expected<graph::Definition, std::string> definition_from_record(const DefinitionRecord& r,
                                                                     std::uint64_t max_depth) {
  if (!definition_kind_known(r.kind)) {
    return graph::make_opaque_definition(r.kind, r.name, std::vector<std::uint8_t>(r.payload.begin(), r.payload.end()),
                                         r.flags);
  }
  const std::string kind = error::definition_kind_text(r.kind);
  ByteReader in(r.payload);
  auto map = decode_property_map(in, max_depth);
  if (!map) return std::unexpected(map.error().reason + " at payload byte " + std::to_string(map.error().offset));
  // The payload must be exactly one map; bytes left over would otherwise be dropped without notice
  // when the definition is written again.
  if (in.remaining() != 0) {
    return std::unexpected("trailing bytes after the payload map at payload byte " + std::to_string(in.position()));
  }
  if (auto key = reserved_payload_key(*map)) return std::unexpected("the payload key '" + std::string(*key) + "' is reserved");
  graph::Definition d;
  if (r.kind == static_cast<std::uint8_t>(DefinitionKind::kQuery)) {
    auto q = saved_query_from_payload(*map);
    if (!q) return std::unexpected("invalid " + kind + " payload: " + q.error());
    d = graph::make_query_definition(r.name, std::move(*q), r.flags);
  } else {
    auto rule = graph::decode_compression_rule(Value::object(std::move(*map)));
    if (!rule) return std::unexpected("invalid " + kind + " payload: " + rule.error());
    d = graph::make_compression_definition(r.name, std::move(*rule), r.flags);
  }
  // A payload can decode well and still describe a definition the catalog does not accept, so the
  // check runs on the finished definition, with its name and flags in place.
  if (auto refused = graph::validate_definition(d)) return std::unexpected("invalid " + kind + ": " + refused->message());
  return d;
}

namespace {

// Which byte of the name is invalid is not recorded: the offset is the
// name's first byte in the fixed block.
DecodeError manifest_name_not_utf8_error() { return DecodeError{"manifest name is not UTF-8", std::nullopt, 170}; }

// Parses one copy of the fixed block. The size comes first, as the fixed offsets below rely on it,
// then the checksum, then magic and version; a damaged magic is therefore reported as a checksum
// mismatch. Error offsets count from the start of the block.
Decoded<Manifest> read_manifest_block(std::string_view block) {
  if (block.size() != kBlock) return decode_fail("manifest fixed part truncated", 0);
  if (base::crc32c(block.substr(0, 4092)) != load_u32(block.data() + 4092)) {
    return decode_fail("manifest checksum mismatch", 4092);
  }
  if (block.substr(0, 8) != kManifestMagic) return decode_fail("not a manifest (bad magic)", 0);
  const std::uint32_t version = load_u32(block.data() + 8);
  if (version >= 2) return std::unexpected(unsupported_version_error("manifest", version));
  if (version == 0) return decode_fail("unsupported manifest version 0", 8);
  Manifest m;
  const char* p = block.data();
  m.f.flags = load_u32(p + 12);
  m.f.lineage = load_id128(p + 16);
  // Bytes 32 to 55 hold the caller id and caller value, which are not kept, so reading goes on at
  // 56.
  m.f.commit_seq = load_u64(p + 56);
  m.f.created_at = load_u64(p + 64);
  m.f.last_commit_at = static_cast<std::int64_t>(load_u64(p + 72));
  m.f.vertex_sequence = load_u64(p + 80);
  m.f.edge_sequence = load_u64(p + 88);
  m.f.vertex_count = load_u64(p + 96);
  m.f.edge_count = load_u64(p + 104);
  m.f.vertex_props = load_u64(p + 112);
  m.f.edge_props = load_u64(p + 120);
  m.f.memory_estimate = load_u64(p + 128);
  m.f.schema_length = load_u64(p + 136);
  m.f.schema_crc = load_u32(p + 144);
  m.segment_count = load_u32(p + 148);
  m.var_offset = load_u64(p + 152);
  m.var_length = load_u64(p + 160);
  // Little-endian, low byte first. The casts matter where char is signed: a byte of 0x80 or more
  // would be sign-extended and set the high bits of the length.
  const std::uint16_t name_length = static_cast<std::uint16_t>(static_cast<unsigned char>(p[168]) |
                                                               (static_cast<unsigned char>(p[169]) << 8));
  // Keeps the name within bytes 170 to 424, clear of the chunk size at 428.
  if (name_length > 255) return decode_fail("manifest name longer than 255 bytes", 168);
  const std::string_view name = block.substr(170, name_length);
  if (!base::is_valid_utf8(name)) return std::unexpected(manifest_name_not_utf8_error());
  m.f.name = std::string(name);
  m.f.chunk_size = load_u32(p + 428);
  return m;
}

}  // namespace

// Reads a whole manifest: a fixed block from either end, then the variable part as segments,
// definitions and chunk index, in the order encode_manifest writes them. Each part is checked
// against what was read before it, and the first failure ends the parse.
Decoded<Manifest> parse_manifest(std::string_view bytes) {
  // The smallest size is 8196 bytes. The check also keeps the substr calls and the subtraction
  // below from running under zero.
  if (bytes.size() < 2 * kBlock + 4) return decode_fail("manifest shorter than its fixed parts", 0);
  auto first = read_manifest_block(bytes.substr(0, kBlock));
  if (!first) {
    auto second = read_manifest_block(bytes.substr(bytes.size() - kBlock));
    // When neither block reads, the error of the first one is returned, so its offsets fit the
    // start of the file.
    if (!second) return first;
    first = std::move(second);
  }
  Manifest m = std::move(*first);
  // The length must account for the file exactly: 8296 bytes less two blocks and the 4-byte
  // checksum leave 100, so 100 is the one length accepted.
  if (m.var_offset != kBlock || m.var_length > bytes.size() || bytes.size() - 2 * kBlock - 4 != m.var_length) {
    return decode_fail("variable part position or length mismatch", 152);
  }
  const std::string_view var = bytes.substr(kBlock, m.var_length);
  if (base::crc32c(var) != load_u32(bytes.data() + kBlock + m.var_length)) {
    return decode_fail("manifest variable part checksum mismatch", kBlock + m.var_length);
  }
  ByteReader r(var);
  // The reader counts from the start of the variable part, and errors are given as file offsets:
  // position 10 becomes 4106.
  auto located = [](DecodeError e) {
    e.offset += kBlock;
    return std::unexpected(std::move(e));
  };
  // Read only to step over it; its content is not used.
  auto options = r.read_str();
  if (!options) return located(options.error());
  // Bounds the count by the bytes left before the loop relies on it: with 100 bytes remaining, at
  // most 4 segments are accepted.
  if (m.segment_count > r.remaining() / 25) return decode_fail("segment count exceeds the manifest size", 148);
  bool seen_edge = false;
  bool seen_other = false;
  for (std::uint32_t i = 0; i < m.segment_count; ++i) {
    const std::uint64_t at = kBlock + r.position();
    auto kind = r.read_u8();
    if (!kind) return located(kind.error());
    if (*kind == 0) return decode_fail("segment kind 0 is invalid", at);
    // Segments must come as vertices, then edges, then other kinds: 1, 1, 2, 3 passes, while 1, 2,
    // 1 fails at the third.
    if (*kind == kVertexKind && (seen_edge || seen_other)) return decode_fail("vertex segment after an edge segment", at);
    if (*kind == kEdgeKind && seen_other) return decode_fail("edge segment after a segment of another kind", at);
    seen_edge = seen_edge || *kind == kEdgeKind;
    seen_other = seen_other || *kind > kEdgeKind;
    ManifestSegment s;
    s.kind = *kind;
    auto path = r.read_str();
    if (!path) return located(path.error());
    auto first_id = r.read_str();
    if (!first_id) return located(first_id.error());
    auto last_id = r.read_str();
    if (!last_id) return located(last_id.error());
    auto count = r.read_u64();
    if (!count) return located(count.error());
    auto length = r.read_u64();
    if (!length) return located(length.error());
    auto crc = r.read_u32();
    if (!crc) return located(crc.error());
    // A slash is refused for every kind; the kind only picks the message.
    if (path->find('/') != std::string_view::npos) {
      return decode_fail(*kind > kEdgeKind ? "a file of another segment kind lies outside its snapshot's directory"
                                           : "a segment path names another snapshot's file, but the manifest is not "
                                             "incremental or the reference is not `<snapshot>/<file>`",
                         at);
    }
    s.path = std::string(*path);
    s.first = std::string(*first_id);
    s.last = std::string(*last_id);
    s.count = *count;
    s.length = *length;
    s.crc = *crc;
    m.f.segments.push_back(std::move(s));
  }
  auto definitions = r.read_count(4);
  if (!definitions) return located(definitions.error());
  for (std::uint64_t i = 0; i < *definitions; ++i) {
    const std::uint64_t at = kBlock + r.position();
    DefinitionRecord d;
    auto kind = r.read_u8();
    if (!kind) return located(kind.error());
    auto flags = r.read_u8();
    if (!flags) return located(flags.error());
    auto name = r.read_str();
    if (!name) return located(name.error());
    // Taken before the length is read, so that the error below points at the length itself.
    const std::uint64_t len_at = kBlock + r.position();
    auto len = r.read_varint();
    if (!len) return located(len.error());
    // This check is what lets the payload below be dereferenced without a test of its own.
    if (*len > r.remaining()) {
      return decode_fail("a definition payload of " + std::to_string(*len) + " bytes runs past the end", len_at);
    }
    auto payload = r.read_bytes(*len);
    d.kind = *kind;
    d.flags = *flags;
    d.name = std::string(*name);
    d.payload = std::string(*payload);
    if (!m.f.definitions.empty()) {
      const DefinitionRecord& prev = m.f.definitions.back();
      // Requires strictly rising pairs, which rules out duplicates too: (1, "b") followed by (3,
      // "a") passes, (1, "b") twice does not.
      if (std::pair(prev.kind, std::string_view(prev.name)) >= std::pair(d.kind, std::string_view(d.name))) {
        return decode_fail("definitions out of order or repeated (kind, then name)", at);
      }
    }
    m.f.definitions.push_back(std::move(d));
  }
  auto chunks = r.read_count(18);
  if (!chunks) return located(chunks.error());
  m.f.chunks.reserve(*chunks);
  for (std::uint64_t i = 0; i < *chunks; ++i) {
    const std::uint64_t at = kBlock + r.position();
    ChunkIndexEntry c;
    auto segment = r.read_u32();
    if (!segment) return located(segment.error());
    // Must precede the kind check, which indexes the segment list with this number.
    if (*segment >= m.f.segments.size()) return decode_fail("chunk index names a missing segment", at);
    if (m.f.segments[*segment].kind > kEdgeKind) {
      return decode_fail("chunk index names a segment that is not a vertex or edge segment", at);
    }
    auto offset = r.read_u64();
    if (!offset) return located(offset.error());
    auto first_id = r.read_str();
    if (!first_id) return located(first_id.error());
    auto last_id = r.read_str();
    if (!last_id) return located(last_id.error());
    auto crc = r.read_u32();
    if (!crc) return located(crc.error());
    c.segment = *segment;
    c.offset = *offset;
    c.first = std::string(*first_id);
    c.last = std::string(*last_id);
    c.crc = *crc;
    m.f.chunks.push_back(std::move(c));
  }
  if (!r.at_end()) return decode_fail("trailing bytes in the manifest", kBlock + r.position());
  return m;
}

}  // namespace knotwarden::persist::internal

namespace knotwarden::persist {

std::expected<DefinitionRecord, std::string> definition_to_record(const graph::Definition& d) {
  return definition_record(d);
}
std::expected<graph::Definition, std::string> definition_of_record(const DefinitionRecord& r,
                                                                   std::uint64_t max_depth) {
  return definition_from_record(r, max_depth);
}

}  // namespace knotwarden::persist

// ---- Manifests as plain data (snapshot_manifest.hpp) ------------------------------

namespace knotwarden::persist {

PersistResult<SnapshotManifest> parse_snapshot_manifest(std::string_view bytes, std::string_view location) {
  auto parsed = parse_manifest(bytes);
  if (!parsed) return fail(to_persist_error(parsed.error(), location));
  return std::move(parsed->f);
}

// Rebuilds the writer's nested form from the flat lists, so that both kinds of caller share
// encode_manifest. Chunks come out grouped by segment, in their given order within each.
std::string encode_snapshot_manifest(const SnapshotManifest& m) {
  std::vector<PlannedSegment> segments;
  segments.reserve(m.segments.size());
  for (const SegmentEntry& e : m.segments) {
    PlannedSegment s;
    s.kind = e.kind;
    s.path = e.path;
    s.first = e.first;
    s.last = e.last;
    s.count = e.count;
    s.length = e.length;
    s.crc = e.crc;
    segments.push_back(std::move(s));
  }
  for (const ChunkIndexEntry& c : m.chunks) {
    // An entry whose index is past the segment list has no segment to go under and is left out.
    if (c.segment >= segments.size()) continue;
    // The two zeros fill fields that encode_manifest does not write; the index stores offset, ids
    // and checksum alone.
    segments[c.segment].chunks.push_back(PlannedChunk{c.offset, 0, c.crc, 0, c.first, c.last});
  }
  return encode_manifest(m, segments, m.definitions);
}

PersistResult<std::string> snapshot_schema_text(const graph::TraversalGraph& g) { return schema_text(g); }

PersistResult<std::vector<DefinitionRecord>> snapshot_definition_records(const graph::TraversalGraph& g) {
  std::vector<DefinitionRecord> out;
  std::string failure;
  g.definition_catalog().for_each([&](const graph::Definition& d) {
    // The callback returns nothing that could end the walk, so after the first failure the
    // remaining definitions are passed over. An empty string can mean no failure because the
    // messages of definition_record are never empty.
    if (!failure.empty()) return;
    auto record = definition_record(d);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      failure = std::move(record.error());
    }
  });
  if (!failure.empty()) return fail(PE::Encode{"the catalog of definitions", std::move(failure)});
  // Stops a snapshot from being written with a critical definition of a kind that is not known
  // here.
  if (std::optional<std::string> refused = find_unmaintainable_definition(out)) {
    return fail(PE::Encode{"the catalog of definitions", std::move(*refused)});
  }
  // The order parse_manifest demands, kind and then name; encode_manifest writes records as they
  // come, so an unsorted list would give a manifest that is refused when read.
  std::stable_sort(out.begin(), out.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  return out;
}

}  // namespace knotwarden::persist
