// What the parts of the packed snapshot share: the section and manifest
// constants, the failure helpers, and the manifest's codec (the manifest
// block and its variable part, the definition records, the schema text),
// which the writer (packed_snapshot.cpp), the reader
// (packed_snapshot_reader.cpp) and the manifest as plain data use alike.
// Private to persist/snapshot; the format is docs/formats/.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/snapshot/segment_reader.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"

namespace knotwarden::persist::internal {

using value::PropertyMap;
using value::ShortString;
using value::Value;
using PE = error::PersistError;

constexpr std::string_view kPackMagic = "KNWDPACK";
constexpr std::string_view kManifestMagic = "KNWDMANI";
constexpr std::uint64_t kMaxSection = 268435456;
constexpr std::size_t kBlock = 4096;
constexpr std::uint8_t kVertexKind = 1;
constexpr std::uint8_t kEdgeKind = 2;

inline std::unexpected<PE> fail(PE e) { return std::unexpected(std::move(e)); }
inline std::unexpected<PE> corrupt(std::string location, std::uint64_t offset, std::string reason) {
  return fail(corrupt_error(std::move(location), offset, std::move(reason)));
}

// The manifest: the fixed fields come from `m`; its flags are not written
// (a manifest written here is never incremental).
std::string encode_manifest(const SnapshotManifest& m, const std::vector<PlannedSegment>& segments,
                            const std::vector<DefinitionRecord>& definitions);

using ManifestSegment = SegmentEntry;

// The parsed manifest with where its parts lie, checked against the file.
struct Manifest {
  SnapshotManifest f;
  std::uint32_t segment_count = 0;
  std::uint64_t var_offset = 0;
  std::uint64_t var_length = 0;
};

Decoded<Manifest> parse_manifest(std::string_view bytes);

// A catalog entry as its record, and a record of a known kind decoded and
// held to the catalog's rules (any other kind kept as its bytes).
std::expected<DefinitionRecord, std::string> definition_record(const graph::Definition& d);
std::expected<graph::Definition, std::string> definition_from_record(const DefinitionRecord& r,
                                                                     std::uint64_t max_depth);

// The graph's schema document as compact JSON.
PersistResult<std::string> schema_text(const graph::TraversalGraph& g);

}  // namespace knotwarden::persist::internal
