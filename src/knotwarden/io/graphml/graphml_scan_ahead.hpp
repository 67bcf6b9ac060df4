// Scanning ahead of the GraphML reader on worker threads. Once the reader
// reads elements by the quick scan (graphml_element_scan.hpp), the input
// from there on is read through this class in regions of a few MiB: each
// region, with the bytes after it that an element starting in it may reach,
// goes to a worker, which scans the elements starting in it one after the
// other as the reader would and types their data by the document's keys as
// they stood when the scan ahead began. The reader, still the only one to
// touch the graph and the XML parser, takes an element from here wherever
// it would scan one at that offset, and scans for itself where none is
// found (a region's first element, an element the scan refused): what a
// worker found is what the reader's own scan of the same bytes finds, so
// the graph, the order and the errors are those of a read on one thread.
//
// The reader reads the input through read() in order, as it would read the
// source; regions are read ahead only a few at a time, on a thread of
// their own (on the reader's where the system refuses one), and a region is
// freed once the reader can no longer ask for an element in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/os/large_block_allocator.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/io/graphml/graphml_element_scan.hpp"
#include "knotwarden/io/graphml/graphml_reader.hpp"
#include "knotwarden/io/internal/region_filler.hpp"
#include "knotwarden/io/internal/region_workers.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::io {
class ByteSource;
}  // namespace knotwarden::io

namespace knotwarden::io::internal {

// A key of the document as the workers type data by it.
struct ScanAheadKey {
  std::string attr_name;
  GraphMLAttrType type = GraphMLAttrType::kString;
};

// A text of an element found ahead: bytes of its region, or of the region's
// decoded texts.
struct AheadText {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool decoded = false;
};

struct AheadData {
  AheadText key;
  AheadText text;
  // The text typed by its key, where the key was known and the text read
  // as its type; else the reader types it (and reports its error).
  std::optional<value::Value> value;
  // The workers' entry of that key, where known: the same for every data
  // that names the key, so that the reader tells keys apart without
  // reading their ids again.
  const void* key_entry = nullptr;
};

// A vertex record a worker built from a node whose every data it typed:
// its labels (the `labelV` text cut as the reader cuts it) and its other
// data as properties, in the document's order, each key once (the last
// data of a key holds), as the reader would build them. The reader moves
// them into the graph: the map and the label list are the graph's from
// then on (allocated on the worker's heap).
struct AheadVertexRecord {
  graph::LabelList labels;
  value::PropertyMap properties;
};

// An edge's properties a worker built from an edge whose every data it
// typed, with at most one label among them, as the reader would put them
// (each key once, the last data of a key holding), where the edge holds
// more than an only number (which the reader keeps in the edge without a
// map). The label stays in its data for the reader.
struct AheadEdgeRecord {
  value::PropertyMap properties;
  std::uint32_t label_data = 0;  // the label's place among the data, or data_count for none
};

inline constexpr std::uint32_t kNoAheadRecord = ~std::uint32_t{0};

// An edge's id as a worker made it: the text the edge keeps (a long one
// on the worker's heap, as the vertex records' maps are) and its
// parse_sequence_number, so that the one thread that adds neither copies
// nor reads it again. The reader moves the text out.
struct AheadEdgeId {
  value::ShortString text;
  std::uint64_t number = 0;
  bool is_number = false;
};

// An id's decimal_id_number as the workers read it, or this for an id that
// is not written as one (or none).
inline constexpr std::uint32_t kNoEndNumber = ~std::uint32_t{0};

struct AheadElement {
  std::uint64_t from = 0;    // input offset the scan starts at (whitespace before the element)
  std::uint32_t length = 0;  // bytes the element takes from there
  std::uint32_t start = 0;   // offset of its '<' from `from`
  std::uint32_t first_data = 0;
  std::uint32_t data_count = 0;
  bool is_edge = false;
  bool has_id = false;
  AheadText id;
  AheadText source;
  AheadText target;
  // The ends' numbers, read on the worker: the reader looks each end up in
  // its number table, and would otherwise read the digits twice (for the
  // look-ahead's prefetch and for the lookup) on the one thread that adds.
  std::uint32_t source_number = kNoEndNumber;
  std::uint32_t target_number = kNoEndNumber;
  // The same of an edge's id: the reader tells by it whether the id may be
  // a pair's key without reading the id's text.
  std::uint32_t id_number = kNoEndNumber;
  // An edge's id hashed as the graph's id index hashes it, on the worker:
  // the reader starts loading the index's place for it edges ahead. The
  // same for each end that has no number (0 for one that has), whose
  // vertex the reader finds through the graph's index.
  std::uint64_t id_hash = 0;
  std::uint64_t source_hash = 0;
  std::uint64_t target_hash = 0;
  // A node's record, where the worker built one (kNoAheadRecord otherwise).
  std::uint32_t record = kNoAheadRecord;
  // An edge's id, where it has one (kNoAheadRecord otherwise).
  std::uint32_t edge_id = kNoAheadRecord;
  // An edge's record, where the worker built one (kNoAheadRecord otherwise).
  std::uint32_t edge_record = kNoAheadRecord;
};

class GraphMLScanAhead {
 public:
  struct Options {
    unsigned threads = 2;
    std::size_t region_bytes = std::size_t{4} << 20;
    // The bytes the reader's scan looks at from one offset: a worker's view
    // of the input from an element's offset is as long.
    std::size_t max_element_bytes = 0;
    std::size_t max_text_bytes = 0;
    // The bytes the reader keeps before the end of what it has read: a
    // region ending further back is freed.
    std::size_t reader_window_bytes = 0;
    // Under a budget that counts allocations: what a worker builds for
    // the reader is counted (take_held).
    bool counted = false;
  };

  // Scans from input offset `base`, where `read` (the bytes the reader has
  // read from there) begins, and reads `source` on after them.
  GraphMLScanAhead(ByteSource& source, std::uint64_t base, std::string_view read, const Options& options,
                   std::unordered_map<std::string, ScanAheadKey> keys);
  ~GraphMLScanAhead();
  GraphMLScanAhead(const GraphMLScanAhead&) = delete;
  GraphMLScanAhead& operator=(const GraphMLScanAhead&) = delete;

  // The next bytes of the input, as ByteSource::read gives them.
  Result<std::size_t> read(char* out, std::size_t n);
  // read() without the copy: the reader moves its window on over bytes it
  // takes elements for from here, and copies them out only where it reads
  // them itself, with copy_at, while they are within its window's reach
  // of where read() stands.
  Result<std::size_t> skip(std::size_t n);
  void copy_at(std::uint64_t at, std::size_t n, char* out) const;

  // The element a worker scanned from input offset `from`, if one did;
  // waits for the worker of its region. Offsets asked for only grow. The
  // element and its texts stay valid until the next call.
  AheadElement* element_at(std::uint64_t from) {
    const Region* const r = current_;
    if (r == nullptr || from < r->base || from - r->base >= r->own_bytes) return element_entering(from);
    return element_in_current(from);
  }
  // What the workers built for the reader in the regions element_at
  // entered since the last call (Options::counted), for its budget.
  std::uint64_t take_held() { return std::exchange(held_, 0); }
  // The element that many places after the one element_at last gave, in
  // the same region, if there is one (the reader looks ahead at edge ends).
  // (These and element_at run for every element the reader takes: inline.)
  const AheadElement* element_after(std::size_t places) const {
    if (current_ == nullptr || cursor_ + places >= current_->elements.size()) return nullptr;
    return &current_->elements[cursor_ + places];
  }
  std::string_view text(const AheadText& t) const {
    const std::string_view from = t.decoded ? std::string_view(current_->decoded)
                                            : std::string_view(current_->bytes.data(), current_->bytes.size());
    return from.substr(t.offset, t.size);
  }
  AheadData& data(const AheadElement& el, std::size_t k) { return current_->data[el.first_data + k]; }
  AheadVertexRecord& record(const AheadElement& el) { return current_->records[el.record]; }
  AheadEdgeId& edge_id(const AheadElement& el) { return current_->edge_ids[el.edge_id]; }
  AheadEdgeRecord& edge_record(const AheadElement& el) { return current_->edge_records[el.edge_record]; }

 private:
  // A region's blocks are mapped for it and unmapped when it is freed:
  // workers fill them, and from the heap they would stay in the workers'
  // arenas beside nothing the graph keeps.
  template <typename T>
  using Blocks = std::vector<T, base::os::LargeBlockAllocator<T, base::os::MappedBlocks>>;
  struct Region {
    std::uint64_t base = 0;     // input offset of bytes[0]
    std::size_t own_bytes = 0;  // elements starting in the first own_bytes bytes are this region's
    std::vector<char, FilledByReads<char>> bytes;         // the region and the bytes after it an element may reach
    std::string decoded;
    Blocks<AheadElement> elements;
    Blocks<AheadData> data;
    std::vector<AheadVertexRecord> records;
    Blocks<AheadEdgeId> edge_ids;
    std::vector<AheadEdgeRecord> edge_records;
    bool scanned = false;  // under the workers' mutex
    std::optional<Error> read_error;  // the source failed after `bytes`
    // What its worker built for the reader (ScanAllocations), until the
    // reader takes it.
    std::uint64_t held_bytes = 0;

    std::uint64_t end() const { return base + own_bytes; }
    void reuse() {
      bytes.clear();
      decoded.clear();
      elements.clear();
      data.clear();
      records.clear();
      edge_ids.clear();
      edge_records.clear();
      scanned = false;
      read_error.reset();
      held_bytes = 0;
    }
  };

  // element_at where `from` is outside the region it last used: waits for
  // the region that holds it to be read and scanned, and enters it.
  AheadElement* element_entering(std::uint64_t from);
  // The element at `from` in that region, the cursor moved on to it.
  AheadElement* element_in_current(std::uint64_t from) {
    const auto& els = current_->elements;
    while (cursor_ < els.size() && els[cursor_].from < from) ++cursor_;
    if (cursor_ < els.size() && els[cursor_].from == from) return &current_->elements[cursor_];
    return nullptr;
  }
  // Scans a region on a worker; a failure (out of memory) leaves it for
  // the reader to scan itself.
  void scan_or_leave(Region& r) const;
  void scan(Region& r) const;
  void scan_elements(Region& r) const;
  // The record of the node `a` just scanned into `r`, where each of its
  // data has a key the workers know and a value they typed.
  static void build_vertex_record(Region& r, AheadElement& a);
  // The same for an edge's properties, where it has more than an only
  // number.
  static void build_edge_record(Region& r, AheadElement& a);
  // Reads the next region into `r`, and says whether the input ended
  // there; a failing source ends the input there, and read() reports the
  // failure where it stands. Only the one thread that reads regions (the
  // filler, else the reader) calls this.
  bool fill_region(Region& r);
  // Frees the regions the reader can no longer need at read() position
  // `pos`, and reads regions on a few ahead of it.
  void keep_regions_for(std::uint64_t pos);
  // read(), or skip() where `out` is null.
  Result<std::size_t> read_or_skip(char* out, std::size_t n);

  ByteSource& source_;
  Options options_;
  std::unordered_map<std::string, ScanAheadKey> keys_;
  std::uint64_t read_pos_ = 0;  // input offset of the next byte read() gives
  // The region element_at last used, and its element.
  Region* current_ = nullptr;
  std::size_t cursor_ = 0;
  std::uint64_t held_ = 0;

  // The region reader's own: the bytes the next region starts with (those
  // after the last region's own bytes), its input offset, and whether the
  // input ended.
  std::string carry_;
  std::uint64_t next_base_ = 0;
  bool source_done_ = false;

  // The regions read (in input order) and the freed ones whose blocks the
  // next ones reuse; the filling thread stays a few regions ahead of the
  // reader. Stopped by the destructor before the workers are joined, and
  // its regions freed after.
  RegionFiller<Region> filler_;

  // Last, so that the workers are joined before anything they read goes.
  internal::RegionWorkers<Region> workers_;
};

}  // namespace knotwarden::io::internal
