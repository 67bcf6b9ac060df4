// The GraphSON reader: GraphSON 3.0, 2.0 (typed values) and 1.0 (plain
// values), one vertex object per line or one document {"vertices": [...]},
// read into a graph with a report of what was skipped or adapted. Vertices go
// in as their objects are read; their edges wait as pending edges and go in
// in one pass after the last vertex, so an edge may name a later vertex.
//
// The line form holds one line at a time; the document form is read whole,
// up to the importer's limit. JSON goes through the system's strict reader,
// except lines of the plain shape the exports write, which a quick scan
// reads with the same outcome (graphson_line_scan.hpp).
// The caller owns the unit around the read (graph_files.hpp): on failure the
// graph holds what was added before it. The reader alone touches the graph;
// on a large input the process's helper threads scan its lines ahead
// (building each vertex's labels and properties, and storing its edges as
// they wait, in stores the reader takes whole), place its vertices in
// runs, check its in-copies and, into a new graph outside a unit, place its
// out-copies (each with the outcome of the reader alone). No state outlives
// a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "knotwarden/error/result.hpp"
#include "knotwarden/io/graphson/graphson_report.hpp"
#include "knotwarden/io/import_roads.hpp"
#include "knotwarden/io/scan_ahead_sizes.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::io {

class ByteSource;
struct ImportBudget;

struct GraphSONImport {
  // The longest line, and the longest document text, in bytes.
  std::uint64_t max_text_bytes = 536870912;

  // Lines of the plain shape the exports write are read by a quick scan
  // instead of the JSON reader (graphson_line_scan.hpp); off, every
  // line goes through the JSON reader, so that tests compare the two.
  bool scan_lines = true;
  // Worker threads that scan the lines ahead of the reader (after the
  // first), in regions of about this many bytes; none chooses by the
  // machine, for inputs of `scan_ahead_from` bytes and more. The graph,
  // the report and any error are those of a read without them.
  std::optional<unsigned> scan_workers = std::nullopt;
  std::size_t scan_region_bytes = scan_ahead_sizes().region_bytes;
  std::uint64_t scan_ahead_from = scan_ahead_sizes().from_bytes;
  // Threads that check the in-copies against the edges their out-copies
  // added before any in-copy goes in; none chooses by the machine, for
  // many in-copies, and 0 has each checked as it goes in. The graph, the
  // report and any error are those of a read without them.
  std::optional<unsigned> check_workers = std::nullopt;
  // The in-copies those threads take at a time; tests lower it to cut the
  // stores into pieces anywhere.
  std::size_t check_piece_edges = std::size_t{1} << 14;
  // Threads that place the out-copies into a graph that held no edges,
  // outside a unit (a new graph's load), a long stretch at a time; none
  // chooses by the machine, for many out-copies, and 0 or 1 adds each on
  // its own. The graph, the report and any error are those of a read
  // without them.
  std::optional<unsigned> place_workers = std::nullopt;
  // The out-copies placed together at a time: what waits to go in stays
  // small beside the graph. Tests lower it to cut stretches anywhere.
  std::size_t place_stretch_edges = std::size_t{1} << 17;
  // The fewest out-copies of a stretch that one of those threads walks
  // (looking up their ends and filling what is placed); tests lower it to
  // cut a stretch into ranges anywhere.
  std::size_t place_range_edges = std::size_t{1} << 11;
  // The vertices of scanned lines that wait to go into the graph together
  // at most (under a budget, up to where it next measures), and the threads that place them (0: by
  // the machine; TraversalGraph::add_vertices). The graph, the report and
  // any error are those of adds made one by one. Tests lower the run to
  // cut it anywhere.
  std::size_t vertex_run = std::size_t{1} << 15;
  unsigned vertex_insert_threads = 0;
  // Each vertex goes into the graph as it is read, and each out-copy on
  // its own, not in runs or stretches (import_roads.hpp). The graph, the
  // report and any error are the same.
  bool each_when_read = imports_add_each_when_read();
  // Counts the out-copies the threads above placed, where not null.
  std::uint64_t* out_copies_placed_together_for_testing = nullptr;
  // Counts the lines the reader took from the workers, where not null.
  std::uint64_t* lines_scanned_ahead_for_testing = nullptr;
  // Counts the in-copies whose check the threads above made, where not null.
  std::uint64_t* in_copies_checked_ahead_for_testing = nullptr;

  GraphSONImport with_max_text_bytes(std::uint64_t n) const {
    GraphSONImport copy = *this;
    copy.max_text_bytes = n;
    return copy;
  }
  GraphSONImport without_line_scan_for_testing() const {
    GraphSONImport copy = *this;
    copy.scan_lines = false;
    return copy;
  }
};

Result<GraphSONImportReport> read_graphson(const GraphSONImport& importer,
                                           graph::TraversalGraph& graph, ByteSource& source,
                                           ImportBudget& budget);

}  // namespace knotwarden::io
