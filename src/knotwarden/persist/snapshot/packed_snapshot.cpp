#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/persist/codec/block_codec.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_reader.hpp"
#include "knotwarden/value/json_writer.hpp"

namespace knotwarden::persist {

namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;
using PE = error::PersistError;

constexpr std::string_view kPackMagic = "KNWDPACK";
constexpr std::string_view kManifestMagic = "KNWDMANI";
constexpr std::string_view kSegmentMagic = "KNWDSEGM";
constexpr std::uint64_t kMaxSection = 268435456;
constexpr std::size_t kBlock = 4096;
constexpr std::uint8_t kVertexKind = 1;
constexpr std::uint8_t kEdgeKind = 2;
constexpr std::uint64_t kChunkHeader = 17;

std::unexpected<PE> fail(PE e) { return std::unexpected(std::move(e)); }
std::unexpected<PE> corrupt(std::string location, std::uint64_t offset, std::string reason) {
  return fail(corrupt_error(std::move(location), offset, std::move(reason)));
}

// ---- Writing --------------------------------------------------------------------

struct ChunkIndexEntry {
  std::uint32_t segment = 0;
  std::uint64_t offset = 0;
  std::string first;
  std::string last;
  std::uint32_t crc = 0;
};

struct Segment {
  std::uint8_t kind = 0;
  std::string path;
  std::string first;
  std::string last;
  std::uint64_t count = 0;
  std::string bytes;  // the whole file
  std::vector<ChunkIndexEntry> chunks;
};

class ChunkInterner final : public KeyInterner {
 public:
  std::uint64_t intern(std::string_view key) override {
    const auto it = index_.find(std::string(key));
    if (it != index_.end()) return it->second;
    estimate_ += key.size() + 10;
    table_.emplace_back(key);
    index_.emplace(std::string(key), table_.size() - 1);
    return table_.size() - 1;
  }
  std::uint64_t estimate() const { return estimate_; }
  const std::vector<std::string>& table() const { return table_; }
  void clear() {
    table_.clear();
    index_.clear();
    estimate_ = 0;
  }

 private:
  std::vector<std::string> table_;
  std::unordered_map<std::string, std::uint64_t> index_;
  std::uint64_t estimate_ = 0;
};

class SegmentWriter {
 public:
  SegmentWriter(std::uint8_t kind, U128 lineage, const SnapshotOptions& o, std::vector<Segment>& out)
      : kind_(kind), lineage_(lineage), compress_(o.compress), out_(out) {
    chunk_target_ = std::clamp<std::uint64_t>(o.chunk_size, 1, kMaxBlockBytes);
    segment_limit_ = std::max<std::uint64_t>(o.segment_size, 1);
  }

  std::string& body() { return body_; }
  ChunkInterner& keys() { return keys_; }

  PersistResult<void> end_element(std::string_view id, std::string_view what) {
    if (count_ == 0) first_ = id;
    last_ = id;
    ++count_;
    const std::uint64_t estimate = keys_.estimate() + body_.size() + 10;
    if (estimate > kMaxBlockBytes) {
      return fail(PE::Encode{std::string(what), "a chunk would exceed 1073741824 bytes"});
    }
    if (estimate >= chunk_target_) seal_chunk();
    return {};
  }

  void finish() {
    seal_chunk();
    seal_segment();
  }

 private:
  void seal_chunk() {
    if (count_ == 0) return;
    std::string full;
    write_varint(full, keys_.table().size());
    for (const std::string& s : keys_.table()) write_str(full, s);
    full += body_;
    CompressedBlock block = compress_block(full, compress_);
    const std::string_view stored = block.codec == 0 ? std::string_view(full) : std::string_view(block.stored);
    std::string header;
    write_u32(header, static_cast<std::uint32_t>(full.size()));
    write_u32(header, static_cast<std::uint32_t>(stored.size()));
    write_u8(header, block.codec);
    write_u32(header, count_);
    const std::uint32_t crc = base::crc32c_extend(base::crc32c(header), stored);
    write_u32(header, crc);
    if (seg_.bytes.empty()) seg_.bytes.assign(64, '\0');
    const std::uint64_t offset = seg_.bytes.size();
    seg_.bytes += header;
    seg_.bytes.append(stored);
    if (seg_.chunks.empty()) seg_.first = first_;
    seg_.last = last_;
    seg_.count += count_;
    seg_.chunks.push_back(ChunkIndexEntry{0, offset, first_, last_, crc});
    keys_.clear();
    body_.clear();
    count_ = 0;
    if (seg_.bytes.size() >= segment_limit_) seal_segment();
  }

  void seal_segment() {
    if (seg_.chunks.empty()) return;
    const std::uint64_t footer_offset = seg_.bytes.size();
    std::string footer;
    for (const ChunkIndexEntry& c : seg_.chunks) {
      write_u64(footer, c.offset);
      write_str(footer, c.first);
    }
    write_u32(footer, base::crc32c(footer));
    std::string header(kSegmentMagic);
    write_u32(header, kFormatVersion);
    write_u8(header, kind_);
    write_u8(header, compress_ ? 1 : 0);
    write_u16(header, 0);
    write_id128(header, lineage_);
    write_u32(header, static_cast<std::uint32_t>(seg_.chunks.size()));
    write_u64(header, footer_offset);
    header.append(16, '\0');
    write_u32(header, base::crc32c(header));
    seg_.bytes.replace(0, 64, header);
    seg_.bytes += footer;
    seg_.kind = kind_;
    std::string number = std::to_string(sequence_++);
    if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
    seg_.path = std::string(kind_ == kVertexKind ? "v-" : "e-") + number + ".seg";
    out_.push_back(std::move(seg_));
    seg_ = Segment{};
  }

  std::uint8_t kind_;
  U128 lineage_;
  bool compress_;
  std::vector<Segment>& out_;
  std::uint64_t chunk_target_;
  std::uint64_t segment_limit_;
  ChunkInterner keys_;
  std::string body_;
  std::string first_;
  std::string last_;
  std::uint32_t count_ = 0;
  Segment seg_;
  std::uint64_t sequence_ = 0;
};

std::string element_name(std::string_view kind, std::string_view id) {
  return std::string(kind) + " '" + std::string(id) + "'";
}

PersistResult<void> encode_properties(SegmentWriter& w, const PropertyMap& props, std::string_view kind,
                                      std::string_view id, std::size_t mark) {
  auto r = encode_property_map(w.body(), props, &w.keys());
  if (!r) {
    w.body().resize(mark);
    return fail(PE::Encode{element_name(kind, id), std::move(r.error())});
  }
  return {};
}

struct Ref {
  std::string_view id;
  std::uint32_t slot;
};

bool id_less(const Ref& a, const Ref& b) { return a.id < b.id; }  // byte order

PersistResult<std::uint64_t> plan_vertices(const graph::TraversalGraph& g, U128 lineage, const SnapshotOptions& o,
                                           std::vector<Segment>& out) {
  std::vector<Ref> refs;
  refs.reserve(g.live_vertex_count());
  for (graph::ElementRef r : g.vertices()) refs.push_back(Ref{g.vertex(r)->id.view(), r.slot});
  std::sort(refs.begin(), refs.end(), id_less);
  SegmentWriter w(kVertexKind, lineage, o, out);
  std::uint64_t props = 0;
  for (const Ref& ref : refs) {
    const graph::VertexRecord& v = *g.vertex(*g.vertex_at(ref.slot));
    const std::size_t mark = w.body().size();
    write_str(w.body(), v.id.view());
    write_varint(w.body(), v.labels.size());
    for (const ShortString& l : v.labels) write_varint(w.body(), w.keys().intern(l.view()));
    if (auto r = encode_properties(w, v.properties, "vertex", v.id.view(), mark); !r) return fail(r.error());
    props += v.properties.size();
    if (auto r = w.end_element(v.id.view(), element_name("vertex", v.id.view())); !r) return fail(r.error());
  }
  w.finish();
  return props;
}

PersistResult<std::uint64_t> plan_edges(const graph::TraversalGraph& g, U128 lineage, const SnapshotOptions& o,
                                        std::vector<Segment>& out) {
  std::vector<Ref> refs;
  refs.reserve(g.live_edge_count());
  for (graph::ElementRef r : g.edges()) refs.push_back(Ref{g.edge(r)->id.view(), r.slot});
  std::sort(refs.begin(), refs.end(), id_less);
  SegmentWriter w(kEdgeKind, lineage, o, out);
  std::uint64_t props = 0;
  for (const Ref& ref : refs) {
    const graph::EdgeRecord& e = *g.edge(*g.edge_at(ref.slot));
    const graph::VertexRecord& source = *g.vertex(*g.vertex_at(e.source));
    const graph::VertexRecord& target = *g.vertex(*g.vertex_at(e.target));
    const std::size_t mark = w.body().size();
    write_str(w.body(), e.id.view());
    const auto label = g.edge_label_text(e.label);
    write_varint(w.body(), label ? w.keys().intern(*label) + 1 : 0);
    write_str(w.body(), source.id.view());
    write_str(w.body(), target.id.view());
    if (auto r = encode_properties(w, e.properties, "edge", e.id.view(), mark); !r) return fail(r.error());
    props += e.properties.size();
    if (auto r = w.end_element(e.id.view(), element_name("edge", e.id.view())); !r) return fail(r.error());
  }
  w.finish();
  return props;
}

std::uint64_t now_micros() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// The longest prefix of at most 255 bytes that ends on a character boundary.
std::string_view cut_name(std::string_view name) {
  if (name.size() <= 255) return name;
  std::size_t n = 255;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

struct ManifestFields {
  U128 lineage = 0;
  std::uint64_t commit_seq = 0;
  std::uint64_t created_at = 0;
  std::int64_t last_commit_at = 0;
  std::uint64_t node_sequence = 0;
  std::uint64_t edge_sequence = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  std::uint64_t memory_estimate = 0;
  std::uint64_t schema_length = 0;
  std::uint32_t schema_crc = 0;
  std::uint32_t chunk_size = 0;
  std::string name;
};

void encode_definition(std::string& out, const DefinitionRecord& d) {
  write_u8(out, d.kind);
  write_u8(out, d.flags);
  write_str(out, d.name);
  write_varint(out, d.payload.size());
  out += d.payload;
}

std::string encode_manifest(const ManifestFields& m, const std::vector<Segment>& segments,
                            const std::vector<DefinitionRecord>& definitions) {
  std::string var;
  write_str(var, "");
  for (const Segment& s : segments) {
    write_u8(var, s.kind);
    write_str(var, s.path);
    write_str(var, s.first);
    write_str(var, s.last);
    write_u64(var, s.count);
    write_u64(var, s.bytes.size());
    write_u32(var, base::crc32c(s.bytes));
  }
  write_varint(var, definitions.size());
  for (const DefinitionRecord& d : definitions) encode_definition(var, d);
  std::uint64_t chunks = 0;
  for (const Segment& s : segments) chunks += s.chunks.size();
  write_varint(var, chunks);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (const ChunkIndexEntry& c : segments[i].chunks) {
      write_u32(var, static_cast<std::uint32_t>(i));
      write_u64(var, c.offset);
      write_str(var, c.first);
      write_str(var, c.last);
      write_u32(var, c.crc);
    }
  }
  std::string block(kManifestMagic);
  write_u32(block, kFormatVersion);
  write_u32(block, 0);  // flags: not incremental
  write_id128(block, m.lineage);
  write_id128(block, 0);  // caller id
  write_u64(block, 0);    // caller value
  write_u64(block, m.commit_seq);
  write_u64(block, m.created_at);
  write_u64(block, static_cast<std::uint64_t>(m.last_commit_at));
  write_u64(block, m.node_sequence);
  write_u64(block, m.edge_sequence);
  write_u64(block, m.vertex_count);
  write_u64(block, m.edge_count);
  write_u64(block, m.vertex_props);
  write_u64(block, m.edge_props);
  write_u64(block, m.memory_estimate);
  write_u64(block, m.schema_length);
  write_u32(block, m.schema_crc);
  write_u32(block, static_cast<std::uint32_t>(segments.size()));
  write_u64(block, kBlock);
  write_u64(block, var.size());
  const std::string_view name = cut_name(m.name);
  write_u16(block, static_cast<std::uint16_t>(name.size()));
  block += name;
  block.resize(428, '\0');
  write_u32(block, m.chunk_size);
  block.resize(4092, '\0');
  write_u32(block, base::crc32c(block));
  std::string out = block;
  out += var;
  write_u32(out, base::crc32c(var));
  out += block;
  return out;
}

class CrcSink {
 public:
  explicit CrcSink(SnapshotSink& s) : sink_(s) {}
  PersistResult<void> write(std::string_view bytes) {
    crc_ = base::crc32c_extend(crc_, bytes);
    return sink_.write(bytes);
  }
  PersistResult<void> section(std::uint8_t kind, std::string_view content) {
    std::string header;
    write_u8(header, kind);
    write_u64(header, content.size());
    if (auto r = write(header); !r) return r;
    return write(content);
  }
  std::uint32_t crc() const { return crc_; }

 private:
  SnapshotSink& sink_;
  std::uint32_t crc_ = 0;
};

PersistResult<std::string> schema_text(const graph::TraversalGraph& g) {
  const graph::SchemaState& state = *g.schema_state();
  const graph::SharedGuard guard(state.lock);
  auto text = value::value_to_json_text_compact(graph::schema::write_schema_document(state.schema));
  if (!text) return fail(PE::Encode{"the schema", "the schema document cannot be written as JSON"});
  return std::move(*text);
}

}  // namespace

bool definition_kind_known(std::uint8_t kind) { return kind == 1 || kind == 3; }

namespace {

// Keys a stored payload map never carries: the record's own fields.
std::optional<std::string_view> reserved_payload_key(const PropertyMap& m) {
  for (const std::string_view k : {"flags", "kind", "name"}) {
    if (m.contains(k)) return k;
  }
  return std::nullopt;
}

void put_text(PropertyMap& m, std::string_view key, std::string_view text) {
  m.insert(ShortString(key), Value::string(ShortString(text)));
}

std::expected<PropertyMap, std::string> saved_query_payload(const graph::SavedQuery& q) {
  PropertyMap m;
  if (q.folder) put_text(m, "folder", *q.folder);
  if (q.description) put_text(m, "description", *q.description);
  put_text(m, "dialect", q.dialect);
  put_text(m, "source", q.source);
  auto params = value::value_to_json_text_compact(graph::encode_query_params(q.params));
  if (!params) return std::unexpected(std::string("its parameters cannot be written as JSON"));
  put_text(m, "params", *params);
  if (q.meta) put_text(m, "meta", *q.meta);
  for (const auto& e : q.payload) {
    if (!m.contains(e.key().view())) m.insert(e.key(), value::clone_value(e.value()));
  }
  return m;
}

std::optional<std::string> text_member(const PropertyMap& m, std::string_view key, std::string& error) {
  const Value* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  std::optional<std::string> text = graph::definition_text_of(*v);
  if (!text) error = "/" + std::string(key) + ": must be a string";
  return text;
}

std::expected<std::vector<graph::QueryParameter>, std::string> decode_params(std::string_view text,
                                                                             std::uint64_t max_depth) {
  auto node = value::parse_json_text(text, static_cast<std::size_t>(max_depth));
  if (!node) return std::unexpected("/params: " + node.error().display());
  const Value params = value::json_node_to_value(std::move(*node));
  const PropertyMap* members = params.as_object();
  if (members == nullptr) return std::unexpected(std::string("/params: must be the JSON text of an object"));
  std::vector<graph::QueryParameter> out;
  for (const auto& e : *members) {
    const std::string where = "/params/" + e.key().str();
    const PropertyMap* fields = e.value().as_object();
    if (fields == nullptr) return std::unexpected(where + ": must be an object");
    const Value* schema = fields->find("schema");
    if (schema == nullptr) return std::unexpected(where + ": 'schema' is missing");
    auto parsed = graph::schema::parse_property_schema_value(*schema);
    if (!parsed) return std::unexpected(where + ": invalid schema: " + parsed.error().message());
    graph::QueryParameter p{e.key().str(), std::move(*parsed), std::nullopt, {}};
    for (const auto& f : *fields) {
      if (f.key().view() == "schema") continue;
      if (f.key().view() == "default") {
        p.default_value = value::clone_value(f.value());
      } else {
        p.extra.insert(f.key(), value::clone_value(f.value()));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<graph::SavedQuery, std::string> saved_query_from_payload(const PropertyMap& m,
                                                                       std::uint64_t max_depth) {
  std::string error;
  graph::SavedQuery q;
  auto dialect = text_member(m, "dialect", error);
  auto source = text_member(m, "source", error);
  auto params = text_member(m, "params", error);
  q.folder = text_member(m, "folder", error);
  q.description = text_member(m, "description", error);
  q.meta = text_member(m, "meta", error);
  if (!error.empty()) return std::unexpected(std::move(error));
  if (!source) return std::unexpected(std::string("'source' is missing"));
  q.source = std::move(*source);
  if (dialect) q.dialect = std::move(*dialect);
  if (params) {
    KW_ASSIGN_OR_RETURN(q.params, decode_params(*params, max_depth));
  }
  if (q.meta) {
    auto meta = value::parse_json_text(*q.meta, static_cast<std::size_t>(max_depth));
    if (!meta || meta->as_object() == nullptr) return std::unexpected(std::string("/meta: must be the JSON text of an object"));
  }
  for (const auto& e : m) {
    const std::string_view k = e.key().view();
    if (k == "dialect" || k == "source" || k == "params" || k == "folder" || k == "description" || k == "meta") {
      continue;
    }
    q.payload.insert(e.key(), value::clone_value(e.value()));
  }
  return q;
}

std::expected<DefinitionRecord, std::string> definition_record(const graph::Definition& d) {
  DefinitionRecord out{d.kind, d.flags, d.name, {}};
  if (const graph::OpaqueBody* body = d.opaque()) {
    out.payload.assign(body->payload.begin(), body->payload.end());
    return out;
  }
  std::expected<PropertyMap, std::string> map = std::unexpected(std::string());
  if (const graph::SavedQuery* q = d.query()) {
    map = saved_query_payload(*q);
  } else {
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
  if (in.remaining() != 0) {
    return std::unexpected("trailing bytes after the payload map at payload byte " + std::to_string(in.position()));
  }
  if (auto key = reserved_payload_key(*map)) return std::unexpected("the payload key '" + std::string(*key) + "' is reserved");
  graph::Definition d;
  if (r.kind == static_cast<std::uint8_t>(DefinitionKind::kQuery)) {
    auto q = saved_query_from_payload(*map, max_depth);
    if (!q) return std::unexpected("invalid " + kind + " payload: " + q.error());
    d = graph::make_query_definition(r.name, std::move(*q), r.flags);
  } else {
    auto rule = graph::decode_compression_rule(Value::object(std::move(*map)));
    if (!rule) return std::unexpected("invalid " + kind + " payload: " + rule.error());
    d = graph::make_compression_definition(r.name, std::move(*rule), r.flags);
  }
  if (auto refused = graph::validate_definition(d)) return std::unexpected("invalid " + kind + ": " + refused->message());
  return d;
}

}  // namespace

PersistResult<SnapshotSummary> write_packed_snapshot(const graph::TraversalGraph& g, SnapshotSink& sink,
                                                     const SnapshotOptions& options,
                                                     const std::vector<DefinitionRecord>& definitions) {
  std::vector<DefinitionRecord> ordered;
  std::string catalog_error;
  g.definition_catalog().for_each([&](const graph::Definition& d) {
    if (!catalog_error.empty()) return;
    auto record = definition_record(d);
    if (record) {
      ordered.push_back(std::move(*record));
    } else {
      catalog_error = std::move(record.error());
    }
  });
  if (!catalog_error.empty()) return fail(PE::Encode{"the catalog of definitions", std::move(catalog_error)});
  ordered.insert(ordered.end(), definitions.begin(), definitions.end());
  for (const DefinitionRecord& d : ordered) {
    if (d.critical() && !definition_kind_known(d.kind)) {
      return fail(PE::Encode{"the catalog of definitions",
                             "the definition '" + d.name + "' of kind " + std::to_string(d.kind) +
                                 " is critical and was written by a newer Knotwarden; this build cannot "
                                 "write it back"});
    }
  }
  const U128 lineage = g.lineage_id();
  std::vector<Segment> segments;
  KW_ASSIGN_OR_RETURN(const std::uint64_t vertex_props, plan_vertices(g, lineage, options, segments));
  KW_ASSIGN_OR_RETURN(const std::uint64_t edge_props, plan_edges(g, lineage, options, segments));
  KW_ASSIGN_OR_RETURN(const std::string schema, schema_text(g));
  std::stable_sort(ordered.begin(), ordered.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  ordered.erase(std::unique(ordered.begin(), ordered.end(),
                            [](const DefinitionRecord& a, const DefinitionRecord& b) {
                              return a.kind == b.kind && a.name == b.name;
                            }),
                ordered.end());

  ManifestFields m;
  m.lineage = lineage;
  m.commit_seq = g.last_commit_seq();
  m.created_at = options.created_at.value_or(now_micros());
  m.last_commit_at = g.last_commit_time();
  m.node_sequence = g.vertex_sequence();
  m.edge_sequence = g.edge_sequence();
  m.vertex_count = g.live_vertex_count();
  m.edge_count = g.live_edge_count();
  m.vertex_props = vertex_props;
  m.edge_props = edge_props;
  m.memory_estimate = g.memory_total_bytes();
  m.schema_length = schema.size();
  m.schema_crc = base::crc32c(schema);
  m.chunk_size = options.chunk_size;
  m.name = options.name;
  const std::string manifest = encode_manifest(m, segments, ordered);

  CrcSink out(sink);
  std::string header(kPackMagic);
  write_u32(header, kFormatVersion);
  write_u32(header, static_cast<std::uint32_t>(segments.size() + 2));
  KW_TRY(out.write(header));
  KW_TRY(out.section(1, manifest));
  KW_TRY(out.section(2, schema));
  for (const Segment& s : segments) KW_TRY(out.section(s.kind == kVertexKind ? 3 : 4, s.bytes));
  std::string trailer;
  write_u32(trailer, out.crc());
  KW_TRY(sink.write(trailer));
  return SnapshotSummary{m.commit_seq, m.vertex_count, m.edge_count};
}

// ---- Reading ----------------------------------------------------------------------

namespace {

// The file as the loader walks it: position and the section rules.
class SectionReader {
 public:
  explicit SectionReader(std::string_view file) : file_(file) {}
  std::uint64_t position() const { return pos_; }
  std::string_view before() const { return file_.substr(0, pos_); }

  PersistResult<std::string_view> bytes(std::uint64_t n, std::string_view name) {
    const std::uint64_t left = file_.size() - pos_;
    if (left < n) {
      return corrupt("packed snapshot", pos_,
                     std::string(name) + " truncated: " + std::to_string(n) + " bytes declared, " +
                         std::to_string(left) + " present");
    }
    const std::string_view out = file_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  PersistResult<std::uint32_t> u32(std::string_view name) {
    KW_ASSIGN_OR_RETURN(const std::string_view b, bytes(4, name));
    return load_u32(b.data());
  }
  // (content offset, content)
  PersistResult<std::pair<std::uint64_t, std::string_view>> section(std::uint8_t kind, std::uint64_t max,
                                                                    std::string_view name) {
    const std::uint64_t p = pos_;
    KW_ASSIGN_OR_RETURN(const std::string_view k, bytes(1, "section header"));
    if (static_cast<std::uint8_t>(k[0]) != kind) {
      return corrupt("packed snapshot", p,
                     "section kind " + std::to_string(static_cast<std::uint8_t>(k[0])) + " where the " +
                         std::string(name) + " (kind " + std::to_string(kind) + ") belongs");
    }
    KW_ASSIGN_OR_RETURN(const std::string_view len, bytes(8, "section header"));
    const std::uint64_t length = load_u64(len.data());
    if (length > max) {
      return corrupt("packed snapshot", p + 1,
                     std::string(name) + " section of " + std::to_string(length) + " bytes exceeds the limit of " +
                         std::to_string(max));
    }
    const std::uint64_t c = pos_;
    KW_ASSIGN_OR_RETURN(const std::string_view content, bytes(length, name));
    return std::pair{c, content};
  }

 private:
  std::string_view file_;
  std::uint64_t pos_ = 0;
};

struct ManifestSegment {
  std::uint8_t kind = 0;
  std::string path;
  std::string first;
  std::string last;
  std::uint64_t count = 0;
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
};

struct Manifest {
  ManifestFields f;
  std::uint32_t flags = 0;
  std::uint32_t segment_count = 0;
  std::uint64_t var_offset = 0;
  std::uint64_t var_length = 0;
  std::vector<ManifestSegment> segments;
  std::vector<DefinitionRecord> definitions;
  std::vector<ChunkIndexEntry> chunks;
};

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
  m.flags = load_u32(p + 12);
  m.f.lineage = load_id128(p + 16);
  m.f.commit_seq = load_u64(p + 56);
  m.f.created_at = load_u64(p + 64);
  m.f.last_commit_at = static_cast<std::int64_t>(load_u64(p + 72));
  m.f.node_sequence = load_u64(p + 80);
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
  const std::uint16_t name_length = static_cast<std::uint16_t>(static_cast<unsigned char>(p[168]) |
                                                               (static_cast<unsigned char>(p[169]) << 8));
  if (name_length > 255) return decode_fail("manifest name longer than 255 bytes", 168);
  const std::string_view name = block.substr(170, name_length);
  if (!base::is_valid_utf8(name)) return decode_fail("manifest name is not UTF-8", 170);
  m.f.name = std::string(name);
  m.f.chunk_size = load_u32(p + 428);
  return m;
}

Decoded<Manifest> parse_manifest(std::string_view bytes) {
  if (bytes.size() < 2 * kBlock + 4) return decode_fail("manifest shorter than its fixed parts", 0);
  auto first = read_manifest_block(bytes.substr(0, kBlock));
  if (!first) {
    auto second = read_manifest_block(bytes.substr(bytes.size() - kBlock));
    if (!second) return first;
    first = std::move(second);
  }
  Manifest m = std::move(*first);
  if (m.var_offset != kBlock || m.var_length > bytes.size() || bytes.size() - 2 * kBlock - 4 != m.var_length) {
    return decode_fail("variable part position or length mismatch", 152);
  }
  const std::string_view var = bytes.substr(kBlock, m.var_length);
  if (base::crc32c(var) != load_u32(bytes.data() + kBlock + m.var_length)) {
    return decode_fail("manifest variable part checksum mismatch", kBlock + m.var_length);
  }
  ByteReader r(var);
  auto located = [](DecodeError e) {
    e.offset += kBlock;
    return std::unexpected(std::move(e));
  };
  auto options = r.read_str();
  if (!options) return located(options.error());
  if (m.segment_count > r.remaining() / 25) return decode_fail("segment count exceeds the manifest size", 148);
  bool seen_edge = false;
  bool seen_other = false;
  for (std::uint32_t i = 0; i < m.segment_count; ++i) {
    const std::uint64_t at = kBlock + r.position();
    auto kind = r.read_u8();
    if (!kind) return located(kind.error());
    if (*kind == 0) return decode_fail("segment kind 0 is invalid", at);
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
    m.segments.push_back(std::move(s));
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
    const std::uint64_t len_at = kBlock + r.position();
    auto len = r.read_varint();
    if (!len) return located(len.error());
    if (*len > r.remaining()) {
      return decode_fail("a definition payload of " + std::to_string(*len) + " bytes runs past the end", len_at);
    }
    auto payload = r.read_bytes(*len);
    d.kind = *kind;
    d.flags = *flags;
    d.name = std::string(*name);
    d.payload = std::string(*payload);
    if (!m.definitions.empty()) {
      const DefinitionRecord& prev = m.definitions.back();
      if (std::pair(prev.kind, std::string_view(prev.name)) >= std::pair(d.kind, std::string_view(d.name))) {
        return decode_fail("definitions out of order or repeated (kind, then name)", at);
      }
    }
    m.definitions.push_back(std::move(d));
  }
  auto chunks = r.read_count(18);
  if (!chunks) return located(chunks.error());
  m.chunks.reserve(*chunks);
  for (std::uint64_t i = 0; i < *chunks; ++i) {
    const std::uint64_t at = kBlock + r.position();
    ChunkIndexEntry c;
    auto segment = r.read_u32();
    if (!segment) return located(segment.error());
    if (*segment >= m.segments.size()) return decode_fail("chunk index names a missing segment", at);
    if (m.segments[*segment].kind > kEdgeKind) {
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
    m.chunks.push_back(std::move(c));
  }
  if (!r.at_end()) return decode_fail("trailing bytes in the manifest", kBlock + r.position());
  return m;
}

struct SegmentChunk {
  std::string_view stored;
  std::uint64_t offset = 0;
  std::uint32_t raw_length = 0;
  std::uint32_t count = 0;
  std::uint8_t codec = 0;
};

// The checks of one segment file against its manifest entry; the chunks as
// views into `bytes`.
Decoded<std::vector<SegmentChunk>> read_segment(const Manifest& m, std::uint32_t number, std::string_view bytes) {
  const ManifestSegment& entry = m.segments[number];
  if (bytes.size() != entry.length || base::crc32c(bytes) != entry.crc) {
    return decode_fail("segment length or checksum differs from the manifest", 0);
  }
  if (bytes.size() <= 63) return decode_fail("segment shorter than its header", 0);
  if (bytes.substr(0, 8) != kSegmentMagic) return decode_fail("not a segment (bad magic)", 0);
  if (base::crc32c(bytes.substr(0, 60)) != load_u32(bytes.data() + 60)) {
    return decode_fail("segment header checksum mismatch", 60);
  }
  const std::uint32_t version = load_u32(bytes.data() + 8);
  if (version == 0) return decode_fail("segment format version 0", 8);
  if (version >= 2) return std::unexpected(unsupported_version_error("segment", version));
  const auto kind = static_cast<std::uint8_t>(bytes[12]);
  if (kind != entry.kind) {
    return decode_fail("segment kind " + std::to_string(kind) + ", expected " + std::to_string(entry.kind), 12);
  }
  if (load_id128(bytes.data() + 16) != m.f.lineage) return decode_fail("segment belongs to another graph", 16);
  const std::uint32_t chunk_count = load_u32(bytes.data() + 32);
  const std::uint64_t footer = load_u64(bytes.data() + 36);
  if (footer < 64 || footer > bytes.size()) return decode_fail("footer offset out of range", 36);
  if ((footer - 64) / kChunkHeader < chunk_count) return decode_fail("chunk count exceeds the segment size", 32);
  std::vector<SegmentChunk> chunks;
  chunks.reserve(chunk_count);
  std::vector<std::uint32_t> crcs;
  std::uint64_t q = 64;
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    if (footer - q < kChunkHeader) return decode_fail(truncated_reason(kChunkHeader, footer - q), q);
    const char* h = bytes.data() + q;
    SegmentChunk c;
    c.raw_length = load_u32(h);
    const std::uint32_t stored = load_u32(h + 4);
    c.codec = static_cast<std::uint8_t>(h[8]);
    c.count = load_u32(h + 9);
    const std::uint32_t crc = load_u32(h + 13);
    if (footer - q - kChunkHeader < stored) return decode_fail("chunk runs past the footer", q);
    c.stored = bytes.substr(q + kChunkHeader, stored);
    if (base::crc32c_extend(base::crc32c(std::string_view(h, 13)), c.stored) != crc) {
      return decode_fail("chunk checksum mismatch", q);
    }
    c.offset = q;
    chunks.push_back(c);
    crcs.push_back(crc);
    q += kChunkHeader + stored;
  }
  if (q != footer) return decode_fail("bytes between the last chunk and the footer", q);
  const std::string_view foot = bytes.substr(footer);
  if (foot.size() < 4) return decode_fail("footer truncated", footer);
  if (base::crc32c(foot.substr(0, foot.size() - 4)) != load_u32(foot.data() + foot.size() - 4)) {
    return decode_fail("footer checksum mismatch", footer);
  }
  ByteReader fr(foot.substr(0, foot.size() - 4));
  std::vector<std::string_view> firsts;
  for (const SegmentChunk& c : chunks) {
    const std::uint64_t at = footer + fr.position();
    auto offset = fr.read_u64();
    if (!offset) return std::unexpected(DecodeError{offset.error().reason, std::nullopt, footer + offset.error().offset});
    auto first_id = fr.read_str();
    if (!first_id) {
      return std::unexpected(DecodeError{first_id.error().reason, std::nullopt, footer + first_id.error().offset});
    }
    if (*offset != c.offset) return decode_fail("footer offset differs from the chunk's", at);
    firsts.push_back(*first_id);
  }
  if (!fr.at_end()) return decode_fail("trailing bytes in the footer", footer + fr.position());
  std::size_t k = 0;
  for (const ChunkIndexEntry& e : m.chunks) {
    if (e.segment != number) continue;
    if (k >= chunks.size()) return decode_fail("chunk count differs from the manifest's chunk index", 0);
    if (e.offset != chunks[k].offset || e.crc != crcs[k] || e.first != firsts[k]) {
      return decode_fail("chunk differs from the manifest's chunk index", chunks[k].offset);
    }
    ++k;
  }
  if (k != chunks.size()) return decode_fail("chunk count differs from the manifest's chunk index", 0);
  return chunks;
}

struct DecodedElement {
  ShortString id;
  std::vector<ShortString> labels;  // a vertex's labels, or an edge's one
  bool has_label = false;
  ShortString source;
  ShortString target;
  PropertyMap properties;
};

using ChunkRecords = std::vector<DecodedElement>;

Decoded<ChunkRecords> decode_chunk(const SegmentChunk& c, bool edges, std::uint64_t max_depth) {
  auto wrap = [&](DecodeError e, std::uint64_t base) {
    return std::unexpected(DecodeError{e.reason + " (payload byte " + std::to_string(e.offset + base) + ")",
                                       e.version, c.offset});
  };
  std::string scratch;
  auto body = decompress_block(c.codec, c.stored, c.raw_length, scratch);
  if (!body) {
    return std::unexpected(
        DecodeError{body.error() + " (payload byte " + std::to_string(c.offset) + ")", std::nullopt, c.offset});
  }
  ByteReader r(*body);
  auto count = r.read_count(1);
  if (!count) return wrap(count.error(), 0);
  std::vector<ShortString> table;
  table.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto s = r.read_str();
    if (!s) return wrap(s.error(), 0);
    table.emplace_back(*s);
  }
  ByteReader er(r.rest());
  const std::uint64_t base = r.position();
  (void)base;
  ChunkRecords out;
  if (c.count > er.remaining()) return wrap(DecodeError{count_reason(c.count), std::nullopt, 0}, 0);
  out.reserve(c.count);
  for (std::uint32_t i = 0; i < c.count; ++i) {
    DecodedElement e;
    auto id = er.read_str();
    if (!id) return wrap(id.error(), 0);
    e.id = ShortString(*id);
    if (!edges) {
      auto labels = er.read_count(1);
      if (!labels) return wrap(labels.error(), 0);
      e.labels.reserve(*labels);
      for (std::uint64_t k = 0; k < *labels; ++k) {
        const std::uint64_t at = er.position();
        auto ref = er.read_varint();
        if (!ref) return wrap(ref.error(), 0);
        if (*ref >= table.size()) {
          return wrap(DecodeError{"string table reference " + std::to_string(*ref) + " out of range", std::nullopt, at},
                      0);
        }
        e.labels.push_back(table[*ref]);
      }
    } else {
      const std::uint64_t at = er.position();
      auto ref = er.read_varint();
      if (!ref) return wrap(ref.error(), 0);
      if (*ref > 0) {
        if (*ref - 1 >= table.size()) return wrap(DecodeError{"label reference out of range", std::nullopt, at}, 0);
        e.labels.push_back(table[*ref - 1]);
        e.has_label = true;
      }
      auto source = er.read_str();
      if (!source) return wrap(source.error(), 0);
      auto target = er.read_str();
      if (!target) return wrap(target.error(), 0);
      e.source = ShortString(*source);
      e.target = ShortString(*target);
    }
    auto props = decode_property_map(er, max_depth, table, true);
    if (!props) return wrap(props.error(), 0);
    e.properties = std::move(*props);
    out.push_back(std::move(e));
  }
  if (!er.at_end()) return wrap(DecodeError{"bytes after the chunk's last element", std::nullopt, er.position()}, 0);
  return out;
}

Decoded<std::vector<ChunkRecords>> decode_run(std::span<const SegmentChunk> chunks, bool edges, std::uint64_t depth) {
  std::vector<ChunkRecords> out;
  out.reserve(chunks.size());
  for (const SegmentChunk& c : chunks) {
    auto d = decode_chunk(c, edges, depth);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// Chunks of one segment on worker threads, in contiguous runs; results in
// file order, the first failing chunk's error winning. A worker that cannot
// start has its run decoded on this thread; one that throws gives "a
// decoder thread panicked".
Decoded<std::vector<ChunkRecords>> decode_chunks(const std::vector<SegmentChunk>& chunks, bool edges,
                                                 const ReadOptions& o) {
  unsigned cpus = o.workers != 0 ? o.workers : std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 1;
  const std::size_t workers = std::min<std::size_t>(cpus, chunks.size());
  if (workers <= 1) return decode_run(chunks, edges, o.max_value_depth);
  const std::size_t per = (chunks.size() + workers - 1) / workers;
  const std::size_t runs = (chunks.size() + per - 1) / per;
  std::vector<std::optional<Decoded<std::vector<ChunkRecords>>>> results(runs);
  std::vector<std::thread> threads;
  threads.reserve(runs);
  std::vector<bool> started(runs, false);
  for (std::size_t i = 0; i < runs; ++i) {
    const std::span<const SegmentChunk> run(chunks.data() + i * per, std::min(per, chunks.size() - i * per));
    try {
      threads.emplace_back([&results, i, run, edges, depth = o.max_value_depth] {
        try {
          results[i].emplace(decode_run(run, edges, depth));
        } catch (...) {
          results[i].emplace(std::unexpected(DecodeError{"a decoder thread panicked", std::nullopt, 0}));
        }
      });
      started[i] = true;
    } catch (...) {
      // Not started (no thread available): decoded here after the others start.
    }
  }
  for (std::size_t i = 0; i < runs; ++i) {
    if (started[i]) continue;
    const std::span<const SegmentChunk> run(chunks.data() + i * per, std::min(per, chunks.size() - i * per));
    try {
      results[i].emplace(decode_run(run, edges, o.max_value_depth));
    } catch (...) {
      results[i].emplace(std::unexpected(DecodeError{"a decoder thread panicked", std::nullopt, 0}));
    }
  }
  for (std::thread& t : threads) t.join();
  std::vector<ChunkRecords> out;
  out.reserve(chunks.size());
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(r->error()));
    for (ChunkRecords& c : **r) out.push_back(std::move(c));
  }
  return out;
}

std::string segment_label(const ManifestSegment& s, std::size_t p) {
  return std::string(s.kind == kVertexKind ? "vertex segment " : "edge segment ") + std::to_string(p) + " (" +
         s.path + ")";
}

}  // namespace

PersistResult<void> load_packed_snapshot(std::string_view file, const ReadOptions& options,
                                         graph::TraversalGraph& target, std::vector<DefinitionRecord>* definitions) {
  if (target.live_vertex_count() != 0 || target.live_edge_count() != 0) {
    return fail(PE(error::GraphError::Unsupported{"loading a snapshot into a storage that holds elements"}));
  }
  SectionReader in(file);
  KW_ASSIGN_OR_RETURN(const std::string_view magic, in.bytes(8, "header"));
  if (magic != kPackMagic) return corrupt("packed snapshot", 0, "not a packed snapshot (bad magic)");
  KW_ASSIGN_OR_RETURN(const std::uint32_t version, in.u32("header"));
  if (version != kFormatVersion) return fail(PE::UnsupportedVersion{"packed snapshot", version, kFormatVersion});
  KW_ASSIGN_OR_RETURN(const std::uint32_t sections, in.u32("header"));
  KW_ASSIGN_OR_RETURN(const auto manifest_section, in.section(1, kMaxSection, "manifest"));
  auto parsed = parse_manifest(manifest_section.second);
  if (!parsed) return fail(to_persist_error(parsed.error(), "manifest"));
  const Manifest& m = *parsed;
  if (sections != m.segments.size() + 2) {
    return corrupt("packed snapshot", 12,
                   std::to_string(sections) + " sections, but the manifest lists " + std::to_string(m.segments.size()) +
                       " segments");
  }
  if (options.memory_limit && *options.memory_limit < m.f.memory_estimate) {
    return fail(PE::MemoryBudget{m.f.memory_estimate, *options.memory_limit});
  }
  KW_ASSIGN_OR_RETURN(const auto schema, in.section(2, kMaxSection, "schema.json"));
  if (schema.second.size() != m.f.schema_length || base::crc32c(schema.second) != m.f.schema_crc) {
    return corrupt("schema.json", schema.first, "length or checksum differs from the manifest");
  }
  if (!base::is_valid_utf8(schema.second)) return corrupt("schema.json", schema.first, "not UTF-8");
  auto parsed_schema = graph::schema::parse_schema_text(schema.second);
  if (!parsed_schema) {
    return corrupt("schema.json", schema.first, "invalid schema: " + parsed_schema.error().message());
  }
  if (!parsed_schema->is_empty()) {
    Status installed = target.with_write_unit(
        [&](graph::TraversalGraph& g) -> Status { return g.replace_schema(std::move(*parsed_schema)); });
    if (!installed) return corrupt("schema.json", schema.first, "invalid schema: " + installed.error()->message());
  }
  if (definitions != nullptr) *definitions = m.definitions;

  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  std::optional<std::string> previous[2];
  std::uint64_t reserve_vertices = 0;
  std::uint64_t reserve_edges = 0;
  // Reservations are bounded by what the file could hold: an element takes
  // at least 3 bytes.
  const std::uint64_t most = file.size() / 3;
  for (const ManifestSegment& s : m.segments) {
    (s.kind == kVertexKind ? reserve_vertices : reserve_edges) += s.count;
  }
  target.reserve(static_cast<std::size_t>(std::min(reserve_vertices, most)),
                 static_cast<std::size_t>(std::min(reserve_edges, most)));
  for (std::size_t p = 0; p < m.segments.size(); ++p) {
    const ManifestSegment& s = m.segments[p];
    if (s.kind > kEdgeKind) {
      std::string name;
      write_str(name, s.path);
      const std::uint64_t limit = s.length > UINT64_MAX - name.size() ? UINT64_MAX : s.length + name.size();
      KW_ASSIGN_OR_RETURN(const auto extra, in.section(5, limit, "named extra file"));
      if (extra.second.substr(0, name.size()) != name || extra.second.size() < name.size()) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file does not carry the name " + s.path + " of its manifest row");
      }
      const std::string_view content = extra.second.substr(name.size());
      if (content.size() != s.length || base::crc32c(content) != s.crc) {
        return corrupt("packed snapshot", extra.first,
                       "the named extra file " + s.path + ": length or checksum differs from the manifest");
      }
      continue;
    }
    const bool edges = s.kind == kEdgeKind;
    KW_ASSIGN_OR_RETURN(const auto section,
                        in.section(edges ? 4 : 3, s.length, edges ? "edge segment" : "vertex segment"));
    const std::string label = segment_label(s, p);
    auto chunks = read_segment(m, static_cast<std::uint32_t>(p), section.second);
    if (!chunks) return fail(to_persist_error(chunks.error(), label));
    std::vector<const ChunkIndexEntry*> index;
    for (const ChunkIndexEntry& e : m.chunks) {
      if (e.segment == p) index.push_back(&e);
    }
    auto decoded = decode_chunks(*chunks, edges, options);
    if (!decoded) return fail(to_persist_error(decoded.error(), label));
    std::uint64_t inserted = 0;
    std::optional<std::string>& prev = previous[edges ? 1 : 0];
    for (std::size_t k = 0; k < decoded->size(); ++k) {
      ChunkRecords& records = (*decoded)[k];
      const std::uint64_t at = (*chunks)[k].offset;
      for (const DecodedElement& e : records) {
        if (prev && !(std::string_view(*prev) < e.id.view())) {
          return corrupt(label, at, "element ids out of order at '" + e.id.str() + "'");
        }
        prev = e.id.str();
      }
      if (records.empty() || records.front().id.view() != index[k]->first || records.back().id.view() != index[k]->last) {
        return corrupt(label, at, "chunk id range differs from the manifest's chunk index");
      }
      for (DecodedElement& e : records) {
        if (!edges) {
          for (std::size_t a = 1; a < e.labels.size(); ++a) {
            for (std::size_t b = 0; b < a; ++b) {
              if (e.labels[a] == e.labels[b]) {
                return corrupt(label, at, "vertex '" + e.id.str() + "' repeats the label '" + e.labels[a].str() + "'");
              }
            }
          }
          if (target.live_vertex_by_id(e.id.view()) != nullptr) {
            return corrupt(label, at, "vertex '" + e.id.str() + "' appears twice");
          }
          vertex_props += e.properties.size();
          target.add_vertex_record(e.id.view(), std::move(e.labels), std::move(e.properties));
        } else {
          const auto source = target.vertex_by_id(e.source.view());
          const auto dest = target.vertex_by_id(e.target.view());
          if (!source || !dest) return corrupt(label, at, "edge '" + e.id.str() + "' names a missing endpoint");
          edge_props += e.properties.size();
          std::optional<ShortString> edge_label;
          if (e.has_label) edge_label = std::move(e.labels.front());
          target.add_edge_record(std::move(e.id), std::move(edge_label), std::move(e.properties), *source, *dest);
        }
        ++inserted;
      }
    }
    if (inserted != s.count || index.empty() || index.front()->first != s.first || index.back()->last != s.last) {
      return corrupt(label, 0, "element count or id range differs from the manifest");
    }
  }
  if (target.live_vertex_count() != m.f.vertex_count || target.live_edge_count() != m.f.edge_count ||
      vertex_props != m.f.vertex_props || edge_props != m.f.edge_props) {
    return corrupt("manifest", 96, "element or property counts differ from the segments");
  }
  const std::uint32_t crc = base::crc32c(in.before());
  const std::uint64_t trailer_at = in.position();
  KW_ASSIGN_OR_RETURN(const std::uint32_t trailer, in.u32("trailer"));
  if (trailer != crc) return corrupt("packed snapshot", trailer_at, "trailer checksum mismatch");

  for (const DefinitionRecord& r : m.definitions) {
    auto d = definition_from_record(r, options.max_value_depth);
    if (!d) {
      return corrupt("manifest", 0,
                     "the definition '" + r.name + "' (" + error::definition_kind_text(r.kind) + "): " + d.error());
    }
    if (std::optional<std::string> clash = graph::loaded_rule_conflict(target.definition_catalog(), *d)) {
      return corrupt("manifest", 0, "the definition '" + r.name + "' (" + error::definition_kind_text(r.kind) +
                                        "): " + *clash);
    }
    target.insert_loaded_definition(std::move(*d));
  }
  target.finish_bulk_load();
  // Stored values come plain; the rules compress them again, each against
  // a dictionary sampled from the loaded values.
  target.rebuild_compression_catalog();
  target.set_lineage_id(m.f.lineage);
  target.set_last_commit(std::max(target.last_commit_seq(), m.f.commit_seq),
                         std::max(target.last_commit_time(), m.f.last_commit_at));
  if (m.f.node_sequence > target.vertex_sequence() || m.f.edge_sequence > target.edge_sequence()) {
    target.set_vertex_sequence(std::max(target.vertex_sequence(), m.f.node_sequence));
    target.set_edge_sequence(std::max(target.edge_sequence(), m.f.edge_sequence));
  }
  return {};
}

namespace {

class FileSink final : public SnapshotSink {
 public:
  explicit FileSink(FileWriter& w) : w_(w) {}
  PersistResult<void> write(std::string_view bytes) override { return w_.write(bytes); }

 private:
  FileWriter& w_;
};

}  // namespace

PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::TraversalGraph& g,
                                                         const std::string& path, const SnapshotOptions& options) {
  SnapshotSummary summary;
  KW_TRY(replace_file_durably(fs, path, "writing the snapshot", [&](FileWriter& w) -> PersistResult<void> {
    FileSink sink(w);
    KW_ASSIGN_OR_RETURN(summary, write_packed_snapshot(g, sink, options));
    return {};
  }));
  return summary;
}

PersistResult<graph::TraversalGraph> load_packed_snapshot_file(FileSystem& fs, const std::string& path,
                                                               const ReadOptions& options) {
  auto opened = fs.open_for_reading(path);
  if (!opened) return fail(PE::Io{"reading the snapshot", std::move(opened.error())});
  const FileHandle f = *opened;
  std::string bytes;
  auto size = fs.size(f);
  if (size) {
    if (*size > kMaxBlockBytes * 64) {
      (void)fs.close(f);
      return fail(PE::MemoryBudget{*size, kMaxBlockBytes * 64});
    }
    bytes.resize(static_cast<std::size_t>(*size));
    auto got = fs.read_at(f, 0, bytes.data(), bytes.size());
    if (got) bytes.resize(*got);
    size = got ? FsResult<std::uint64_t>(*got) : FsResult<std::uint64_t>(std::unexpected(std::move(got.error())));
  }
  (void)fs.close(f);
  if (!size) return fail(PE::Io{"reading the snapshot", std::move(size.error())});
  graph::TraversalGraph g;
  KW_TRY(load_packed_snapshot(bytes, options, g));
  return g;
}

}  // namespace knotwarden::persist
