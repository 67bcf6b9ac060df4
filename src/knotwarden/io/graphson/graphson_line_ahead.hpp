// Scanning GraphSON lines ahead of the reader on worker threads. Once the
// reader is past its first line, the input is read through this source in
// regions of whole lines of a few MiB; each region goes to a worker, which
// reads every line of it that the quick line scan takes
// (graphson_line_scan.hpp), as the reader's own scan would, and stores
// their edges as they wait for the edge pass (graphson_pending.hpp),
// numbered the region's own way: the reader takes those stores in
// stretches of lines, without touching each edge. The reader,
// still the only one to touch the graph, asks for each line by its input
// offset once its own checks passed it, and scans the line itself where no
// worker's result stands: a worker's result is what the reader's scan of
// the same bytes gives, so the graph, the report and the errors are those
// of a read on one thread.
//
// Regions are read a few ahead of the reader, on a thread of their own (on
// the reader's where the system refuses one); a region is kept while the
// reader may still ask for a line in it, and its blocks are reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/os/large_block_allocator.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphson/graphson_line_scan.hpp"
#include "knotwarden/io/graphson/graphson_pending.hpp"
#include "knotwarden/io/internal/region_filler.hpp"
#include "knotwarden/io/internal/region_workers.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::io::internal {

// A vertex's labels and properties as the reader adds them, which a worker
// built from the line it scanned: the reader moves them into the graph.
struct ScannedVertexRecord {
  graph::LabelList labels;  // the label's text cut as the reader cuts it
  value::PropertyMap properties;
};

// A scanned line's pieces, over lists a ScannedVertex or a region holds.
struct ScannedLine {
  std::string_view id;
  std::optional<std::string_view> label;
  bool has_out = false;
  bool has_in = false;
  std::span<ScannedEdge> out;
  std::span<ScannedEdge> in;
  std::span<std::pair<std::string_view, value::Value>> properties;
  // Where a worker built them, the vertex's labels and properties (the
  // list above then empty).
  ScannedVertexRecord* record = nullptr;
  // Where a worker stored them, the line's edges in its region's stores
  // (the lists above then empty).
  const AheadLine* ahead = nullptr;
  const std::shared_ptr<AheadEdges>* ahead_edges = nullptr;
  // Where a worker scanned it, for an id that is no plain number: its
  // TraversalGraph::id_hash, and that of the id of a line a few on in the
  // region (0: none), whose lookups the reader starts loading now.
  std::uint64_t id_hash = 0;
  std::uint64_t later_id_hash = 0;

  static ScannedLine of(ScannedVertex& v) {
    return {v.id, v.label, v.has_out, v.has_in, std::span(v.out.data(), v.out_count),
            std::span(v.in.data(), v.in_count), std::span(v.properties), nullptr, nullptr, nullptr, 0, 0};
  }
};

class GraphSONLineAhead final : public ByteSource {
 public:
  struct Options {
    unsigned threads = 2;
    std::size_t region_bytes = std::size_t{4} << 20;
    std::uint64_t max_line_bytes = 0;  // longer lines are left to the reader
    // Under a memory budget: a region's stores give back their spare room,
    // and what the worker allocated for the reader is counted
    // (AheadEdges::held_bytes).
    bool counted = false;
  };

  // Scans from input offset `base`, where `read` (bytes the reader took
  // from `source` but has not yet used) begins, and reads `source` on
  // after them.
  GraphSONLineAhead(ByteSource& source, std::uint64_t base, std::string_view read, const Options& options);
  ~GraphSONLineAhead() override;
  GraphSONLineAhead(const GraphSONLineAhead&) = delete;
  GraphSONLineAhead& operator=(const GraphSONLineAhead&) = delete;

  // The input from `base` on, as the source would give it.
  Result<std::size_t> read(char* out, std::size_t n) override;
  // The next line of the input where it lies whole in a region: its bytes
  // there (its line feed included; at most `cap` of them, as a line reader
  // cuts a longer one), read past as read() would. None where the line
  // runs past its region's end (a line cut by a long tail, the input's
  // last line without a line feed, the end): read() gives those. The view
  // lasts until the reader passes a later line.
  std::optional<std::string_view> line_in_place(std::uint64_t cap);
  std::optional<std::uint64_t> size_hint() const override { return source_.size_hint(); }

  // The reader is at the line starting at input offset `at` (offsets only
  // grow): regions wholly before it are freed.
  void passed(std::uint64_t at);
  // The scan of the line starting at `at`, if a worker's scan took it;
  // waits for its region's worker. The result (and the texts it views)
  // stays valid until the reader passes a later line.
  std::optional<ScannedLine> vertex_at(std::uint64_t at);

 private:
  template <typename T>
  using Blocks = std::vector<T, base::os::LargeBlockAllocator<T, base::os::MappedBlocks>>;
  struct Region {
    std::uint64_t base = 0;
    std::vector<char, FilledByReads<char>> bytes;  // whole lines, but where one was too long to end in it
    // The lines the scan took, in order, their edges in the region's
    // stores.
    struct Line {
      std::uint64_t start = 0;  // input offset
      // Its bytes with the line feed that ends it; 0 for a line the input
      // ends without one.
      std::uint32_t size = 0;
      std::string_view id;
      std::optional<std::string_view> label;
      bool has_out = false;
      bool has_in = false;
      std::uint32_t record = 0;  // its place in `records`
      AheadLine edges;
      std::uint64_t id_hash = 0;  // ScannedLine::id_hash
    };
    Blocks<Line> lines;
    // A record for each line, in order: the maps and label lists the graph
    // keeps are made on the worker (and from its heap).
    std::vector<ScannedVertexRecord> records;
    // The waiting edges of its lines, which the reader shares once it
    // takes a line of them.
    std::shared_ptr<AheadEdges> edges;
    bool scanned = false;  // under the workers' mutex
    bool ends_in_line = false;  // cut inside a line too long for it
    std::optional<Error> read_error;  // the source failed after `bytes`

    std::uint64_t end() const { return base + bytes.size(); }
    void reuse() {
      bytes.clear();
      lines.clear();
      edges.reset();
      records.clear();
      scanned = false;
      ends_in_line = false;
      read_error.reset();
    }
  };

  // Scans a region on a worker; a failure (out of memory) leaves it for
  // the reader to scan itself.
  void scan_or_leave(Region& r) const;
  void scan(Region& r) const;
  // The scan's lines, records and stores; `fit`: the stores give back
  // their spare room.
  void scan_lines(Region& r, bool fit) const;
  // Reads the next region of the input into `r`, and says whether the
  // input ended; only the one thread that reads regions touches what this
  // does.
  bool fill(Region& r);
  // The region holding the next byte to read, reading regions on ahead of
  // it; none past the last.
  Region* region_to_read();

  ByteSource& source_;
  Options options_;
  std::uint64_t read_pos_ = 0;
  Region* current_ = nullptr;
  std::size_t cursor_ = 0;
  Region* reading_ = nullptr;  // where line_in_place last read, while it stays in regions_
  // The first region's end: the reader frees nothing before it passes it.
  std::uint64_t first_end_ = 0;

  // The region reader's own: bytes read after the last region's last line
  // feed, where the next region starts, and whether the input ended.
  std::string carry_;
  std::uint64_t next_base_ = 0;
  bool source_done_ = false;

  // The regions read and their spare blocks; the filling thread stays a
  // few regions ahead of the reader. Stopped by the destructor before the
  // workers are joined, and its regions freed after.
  RegionFiller<Region> filler_;

  // Last, so that the workers are joined before anything they read goes.
  internal::RegionWorkers<Region> workers_;
};

}  // namespace knotwarden::io::internal
