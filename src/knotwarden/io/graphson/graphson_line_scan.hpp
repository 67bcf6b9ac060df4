// A quick reader for GraphSON vertex lines of the plain shape the exports
// write: string ids and labels, one value per vertex property, edge maps of
// plain edge objects, and values that are strings, booleans, null, numbers
// or g:Int64 and g:Double wrappers. It reads such a line straight into the
// pieces the import adds, without building a JSON tree, and answers false for
// anything else (escapes, other types, repeated or unknown keys, malformed
// text): the GraphSON reader then reads that line through the JSON reader,
// whose outcome (values, reports, errors with their positions) is the one
// that counts. A scanned line gives what that reading would give.
//
// The texts viewed are the line's: the line must outlive the result. One
// thread; the result is reused from line to line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::io::internal {

// In ScannedEdge: a text that is no id number.
inline constexpr std::uint32_t kNoIdNumber = 0xFFFFFFFF;

struct ScannedEdge {
  std::string_view label;               // the edge map's key
  std::optional<std::string_view> id;   // none when the object has no "id"
  std::string_view other;               // "inV" of an out-edge, "outV" of an in-edge
  // What decimal_id_number (imported_vertices.hpp) makes of the id and of
  // the other end, read on the way (kNoIdNumber for none).
  std::uint32_t id_number = kNoIdNumber;
  std::uint32_t other_number = kNoIdNumber;
  // An out-edge's properties stand in `properties`. An in-edge's stand
  // as the text of their object in `properties_text` (empty for none, and
  // `properties` is then empty): scan_graphson_edge_properties builds the
  // map where it is needed.
  value::PropertyMap properties;
  std::string_view properties_text;
  // An edge whose properties are one number: the key's text and the
  // number stand here, with `properties` and `properties_text` empty (the
  // map keeping its block for the next line's edges). Most edges of a
  // weighted graph are such, and the graph keeps them without a map.
  bool has_number = false;
  std::string_view number_key;
  value::Number number;
  // With has_number: the edge before it in the same map of the line has a
  // number under the same key. The reader then need not read the key's
  // bytes again, which on a large input no longer sit in its cache.
  bool number_key_as_before = false;
};

// The first `*_count` entries of each list belong to the current line; the
// lists keep their entries from line to line.
struct ScannedVertex {
  std::string_view id;
  std::optional<std::string_view> label;
  bool has_out = false;  // an "outE" member stands (maybe empty)
  bool has_in = false;
  std::vector<ScannedEdge> out;
  std::vector<ScannedEdge> in;
  std::size_t out_count = 0;
  std::size_t in_count = 0;
  std::vector<std::pair<std::string_view, value::Value>> properties;
};

// Reads `line` (valid UTF-8, no line feed) into `v`; false when the line is
// not of the shape above, `v` then holding nothing of use.
bool scan_graphson_vertex_line(std::string_view line, ScannedVertex& v);

// A copy of `e` that takes its map only where the map holds entries: an
// empty map's block stays with `e` for the next line's edges.
inline ScannedEdge take_scanned_edge(ScannedEdge& e) {
  ScannedEdge out;
  out.label = e.label;
  out.id = e.id;
  out.other = e.other;
  out.id_number = e.id_number;
  out.other_number = e.other_number;
  if (!e.properties.empty()) out.properties = std::move(e.properties);
  out.properties_text = e.properties_text;
  out.has_number = e.has_number;
  out.number_key = e.number_key;
  out.number = e.number;
  out.number_key_as_before = e.number_key_as_before;
  return out;
}

// The same, but an out-edge's properties stand as text too, as an in-edge's
// do (checked as the map would be, and built where they are used): what a
// worker thread scans ahead (graphson_line_ahead.hpp) makes no map that the
// graph keeps.
bool scan_graphson_vertex_line_keeping_texts(std::string_view line, ScannedVertex& v);

// Builds `out` from the properties object of an edge of a scanned line
// (ScannedEdge::properties_text): the map the scan checked, with the same
// values. False when `text` is no such object.
bool scan_graphson_edge_properties(std::string_view text, value::PropertyMap& out);

}  // namespace knotwarden::io::internal
