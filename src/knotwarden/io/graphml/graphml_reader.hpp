// The GraphML reader: streams one GraphML document from a ByteSource into a
// graph, typing every value through the document's key declarations, with
// vertex labels from the `labelV` data (several joined by "::") and edge
// labels from `labelE`. Built on expat, streamed through a window of 128
// KiB: apart from the graph only the key table and the node-id table grow
// with the file. Inside a `graph` element, elements of the plain shape our writer
// emits are read by a quick scan, and expat gets only the rest.
//
// The reader refuses entity declarations (no internal entity expansion, no
// external entity is ever read) and caps the memory of the XML parser and the
// length of one text, so a hostile file fails with a clear error. The caller
// owns the unit around it (see graph_files.hpp): on failure the graph holds
// what was added before the failure.
//
// A call is made on one thread (the reader's); the threads it starts (the
// scan ahead of the reader, the graph's adds of the held-back edges) end
// with it, and no state outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/io/import_roads.hpp"
#include "knotwarden/io/scan_ahead_sizes.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::io {

class ByteSource;
struct ImportBudget;

// attr.type of a key; stored as one byte in this order.
enum class GraphMLAttrType : std::uint8_t { kBool, kString, kFloat, kDouble, kInt, kLong };
// The data keys that carry a node's labels and an edge's label: the reader
// and its scan workers take these as labels, never as properties.
inline constexpr std::string_view kVertexLabelKey = "labelV";
inline constexpr std::string_view kEdgeLabelKey = "labelE";
// `for` of a key, in this order.
enum class GraphMLKeyDomain : std::uint8_t { kGraph, kNode, kEdge, kAll };

std::string_view graphml_attr_type_name(GraphMLAttrType t);

// The value of a `data` or `default` text under a key of type `type`, or
// InvalidAttributeValue naming the key id, its attr.name and the text.
Result<value::Value> parse_graphml_data_value(std::string_view key_id, std::string_view attr_name,
                                              GraphMLAttrType type, std::string_view text);

// The most memory the XML parser of one import may hold (names, attribute
// values and the text it buffers), and the longest character data (one data
// value) the reader gathers.
inline constexpr std::uint64_t kXmlParserMemoryLimit = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kXmlMaxTextBytes = std::uint64_t{64} << 20;

struct GraphMLLimits {
  std::uint64_t parser_memory = kXmlParserMemoryLimit;
  std::uint64_t max_text_bytes = kXmlMaxTextBytes;
  // Whole `node` and `edge` elements of the plain shape our writer emits are
  // read by a quick scan instead of expat, with the same outcome
  // (graphml_element_scan.hpp); off, expat reads every byte.
  bool element_scan = true;
  // Counts the elements the scan took, where not null.
  std::uint64_t* scanned_elements_for_testing = nullptr;
  // Worker threads that scan the input ahead of the reader once it reads
  // by the quick scan (graphml_scan_ahead.hpp), in regions of this many
  // bytes; none chooses by the machine, for inputs of `scan_ahead_from`
  // bytes and more. The graph and any error are those of a read without them.
  std::optional<unsigned> scan_workers = std::nullopt;
  std::size_t scan_region_bytes = scan_ahead_sizes().region_bytes;
  std::uint64_t scan_ahead_from = scan_ahead_sizes().from_bytes;
  // Counts the elements the reader took from the workers, where not null.
  std::uint64_t* elements_scanned_ahead_for_testing = nullptr;
  // Threads that put the edges without an id into the graph at the
  // document's end; none chooses by the machine (for many edges only), 1
  // puts them in on the reader's own. The graph is the same either way.
  std::optional<unsigned> insert_threads = std::nullopt;
  // Edges without an id wait for the document's end in blocks of this many
  // (0: the reader's own size, a few MiB), each freed as it goes in.
  std::size_t held_back_block_edges_for_testing = 0;
  // Vertices wait to go into the graph together, and edges without an id
  // for their ends to be looked up together, in runs of this many (0: the
  // reader's own sizes); 1 takes each as it is read.
  std::size_t waiting_for_testing = 0;
  // Each vertex and each edge with an id goes into the graph as it is read,
  // not in runs (import_roads.hpp). The graph and any error are the same.
  bool each_when_read = imports_add_each_when_read();
  // A run of waiting vertices, or of edges with ids, goes into the graph on
  // a helper thread while the reader reads on, where no budget measures
  // between the adds and no schema retypes what is read: none hands off
  // the runs long enough to pay for the hand-off, true every run, false
  // none. The graph and any error are the same.
  std::optional<bool> hand_off_runs = std::nullopt;
  // Counts the runs handed off, where not null.
  std::uint64_t* runs_handed_off_for_testing = nullptr;

  GraphMLLimits without_element_scan_for_testing() const {
    GraphMLLimits l = *this;
    l.element_scan = false;
    return l;
  }
};

// Reads the whole document into `graph`, which the caller holds exclusively.
Status read_graphml(graph::TraversalGraph& graph, ByteSource& source, ImportBudget& budget,
                    const GraphMLLimits& limits = {});

}  // namespace knotwarden::io
