// ColumnReads: one reader's hold on the graph's typed property columns
// (PropertyColumn), for steps that read a property of many elements one
// traverser at a time (values(key), has(key, ..), by(key), sum() and its
// kin over property references): the column of a key is asked of the graph
// once, then each read is two array loads instead of a walk of the
// element's property map.
//
// A held column is used only while the graph's records of its kind stand
// still (TraversalGraph::record_epoch): a run that writes between two reads
// asks again, and the graph reads the written slots again. The reads answer
// for live elements only: a reference to a removed element (whose slot may
// hold another one) is left to the record road, which reports it as it
// always does.
//
// Owned by one run (TraversalContext) and used on its thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/graph/property_column.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::value {
class TraverserValue;
}  // namespace knotwarden::value

namespace knotwarden::graph {

class TraversalGraph;

class ColumnReads {
 public:
  // What the column of a key says of an element's property.
  struct Read {
    // Whether the column answered, for a live element; where it did not
    // (no column, a reference to no live element) the record must tell.
    bool answered = false;
    // Where answered: kNone (no such property), kInt or kFloat (`number`),
    // kOther (another value, which the record holds).
    PropertyColumn::Cell cell = PropertyColumn::Cell::kNone;
    value::Number number;
  };

  // The column of `key` over the slots of `kind` as the graph stands now;
  // nullptr where the graph keeps none. A column the graph does not keep
  // yet is made only once this reader has read the key some times without
  // one (TraversalGraph::column_reads_before_making): a run that reads a
  // key of a few elements (one vertex's property) does not pay for a
  // column over every slot. Valid until the next call or the next write
  // to the graph.
  const PropertyColumn* column(const TraversalGraph& g, ElementKind kind, std::string_view key);

  // The property `key` of the element `ref` of `kind`. A vertex's
  // liveness comes from the graph's dense state table, an edge's from the
  // stamps its column keeps: neither reads the element's record.
  Read read(const TraversalGraph& g, ElementKind kind, ElementRef ref, std::string_view key);
  // The value behind a property reference (values(key) makes them); not
  // answered for a token reference (id(), label()) or another kind.
  Read read_reference(const TraversalGraph& g, const value::TraverserValue& v);
  // Property `key` of a vertex or an edge; not answered for another kind.
  Read read_element(const TraversalGraph& g, const value::TraverserValue& v, std::string_view key);

  // Asks the memory for what a read of `v` is about to load, without
  // reading: for a property reference, its key's column; for a vertex or
  // an edge, its record and the column the last read used (a step reads
  // one key of each element it meets, or its record). A loop over a batch
  // calls it some traversers ahead of its reads, so that their cache
  // misses overlap instead of following one another: element slots after
  // a move or an edge step come in no order of the columns. Only a held
  // column still current is touched; nothing is made or counted, so reads
  // answer as without it.
  void prefetch(const TraversalGraph& g, const value::TraverserValue& v) const;

 private:
  struct Held {
    const TraversalGraph* graph = nullptr;
    ElementKind kind = ElementKind::kVertex;
    std::uint64_t epoch = 0;
    value::ShortString key;
    std::shared_ptr<const PropertyColumn> column;
    std::uint32_t reads = 0;  // of the key without a column
  };
  // The held, current column of `kind` (and `key`, or the last one read
  // where none is given), or nullptr.
  const PropertyColumn* held_column(const TraversalGraph& g, ElementKind kind, const value::ShortString* key) const;

  static constexpr std::size_t kHeld = 4;
  std::array<Held, kHeld> held_;
  std::size_t next_ = 0;  // the hold a new key takes
  std::size_t last_ = 0;  // the hold the last read used
};

}  // namespace knotwarden::graph
