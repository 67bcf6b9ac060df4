// A snapshot's manifest as plain data, for the code that builds a snapshot
// from the parts of another one rather than from a graph (the checkpoint
// merge): parsed with every check the loader makes, and encoded back in the
// writer's own form. Layout: docs/formats/kpack.md, "Manifest".
//
// The parser and encoder are the packed snapshot's (packed_snapshot.cpp);
// plain functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/snapshot/segment_reader.hpp"

namespace knotwarden::persist {

struct SnapshotManifest {
  std::uint32_t flags = 0;
  U128 lineage = 0;
  std::uint64_t commit_seq = 0;
  std::uint64_t created_at = 0;
  std::int64_t last_commit_at = 0;
  std::uint64_t vertex_sequence = 0;
  std::uint64_t edge_sequence = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  std::uint64_t memory_estimate = 0;
  std::uint64_t schema_length = 0;
  std::uint32_t schema_crc = 0;
  std::uint32_t chunk_size = 0;
  std::string name;  // cut to 255 bytes on a character boundary when encoded
  std::vector<SegmentEntry> segments;
  std::vector<DefinitionRecord> definitions;  // in (kind, name) order
  std::vector<ChunkIndexEntry> chunks;        // in segment order
};

// Errors are located at `location`, offsets within the manifest.
PersistResult<SnapshotManifest> parse_snapshot_manifest(std::string_view bytes, std::string_view location);
std::string encode_snapshot_manifest(const SnapshotManifest& m);

// The graph's schema document as a snapshot stores it, read under the
// schema's lock; a document that cannot be written is an Encode error.
PersistResult<std::string> snapshot_schema_text(const graph::TraversalGraph& g);

// The graph's catalog of definitions in stored form, in (kind, name)
// order; a definition that does not encode, or a critical one of a kind
// this build cannot maintain, is an Encode error.
PersistResult<std::vector<DefinitionRecord>> snapshot_definition_records(const graph::TraversalGraph& g);

}  // namespace knotwarden::persist
