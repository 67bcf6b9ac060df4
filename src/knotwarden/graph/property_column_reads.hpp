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
// for live elements only; the caller checks liveness first (a slot that a
// removed element left may hold another one).
//
// Owned by one run (TraversalContext) and used on its thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/graph/property_column.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::value {
class TraverserValue;
}  // namespace knotwarden::value

namespace knotwarden::graph {

class TraversalGraph;

class ColumnReads {
 public:
  // What the column holds for a live element's property.
  struct Read {
    PropertyColumn::Cell cell = PropertyColumn::Cell::kOther;  // kOther: read the record
    value::Number number;  // kInt, kFloat
  };

  // The column of `key` over the slots of `kind` as the graph stands now;
  // nullptr where the graph keeps none. A column the graph does not keep
  // yet is made only once this reader has read the key some times without
  // one (TraversalGraph::column_reads_before_making): a run that reads a
  // key of a few elements (one vertex's property) does not pay for a
  // column over every slot. Valid until the next call or the next write
  // to the graph.
  const PropertyColumn* column(const TraversalGraph& g, ElementKind kind, std::string_view key);

  // Whether the live element in `slot` holds `key`, where the graph keeps
  // a column of it.
  std::optional<bool> holds(const TraversalGraph& g, ElementKind kind, std::uint32_t slot, std::string_view key) {
    const PropertyColumn* c = column(g, kind, key);
    if (c == nullptr) return std::nullopt;
    return c->cell(slot) != PropertyColumn::Cell::kNone;
  }

  // The property `key` of the live element in `slot`: kNone where its
  // column says it has none, a number where the column holds it, else
  // kOther (the record tells).
  Read read(const TraversalGraph& g, ElementKind kind, std::uint32_t slot, std::string_view key) {
    const PropertyColumn* c = column(g, kind, key);
    Read r;
    if (c == nullptr) return r;
    r.cell = c->cell(slot);
    if (r.cell == PropertyColumn::Cell::kInt) {
      r.number = value::Number::from_int(c->int_at(slot));
    } else if (r.cell == PropertyColumn::Cell::kFloat) {
      r.number = value::Number::from_float(c->float_at(slot));
    }
    return r;
  }

  // The value behind a property reference (values(key) makes them) of a
  // live element; kOther also where the record must tell: no column, a
  // token reference (id(), label()), a stale element or another kind.
  Read read_reference(const TraversalGraph& g, const value::TraverserValue& v);
  // Property `key` of a vertex or an edge; kOther also where the record
  // must tell: no column, a stale element or another kind.
  Read read_element(const TraversalGraph& g, const value::TraverserValue& v, std::string_view key);

 private:
  struct Held {
    const TraversalGraph* graph = nullptr;
    ElementKind kind = ElementKind::kVertex;
    std::uint64_t epoch = 0;
    value::ShortString key;
    std::shared_ptr<const PropertyColumn> column;
    std::uint32_t reads = 0;  // of the key without a column
  };
  static constexpr std::size_t kHeld = 4;
  std::array<Held, kHeld> held_;
  std::size_t next_ = 0;  // the hold a new key takes
  std::size_t last_ = 0;  // the hold the last read used
};

}  // namespace knotwarden::graph
