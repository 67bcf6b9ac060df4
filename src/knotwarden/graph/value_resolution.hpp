// Resolution of traverser values against the graph: the one way a value
// leaves a traversal. Element references become detached vertex and edge
// records (properties, then "label" and "id"; an edge adds "id", "_from",
// "_to" and "label"), element properties their current value, composites are
// resolved part by part. The result refers to nothing in the graph and holds
// no compressed text.
//
// Sits in the graph area: it reads the TraversalGraph under the access the
// caller already holds (shared or exclusive); only a Graph value takes the
// read lock of its own, separately shared graph. Reads only.
//
// An answer can be millions of values: whoever turns one into the caller's
// answer passes a ResolutionCheck, so that the run's time-out, cancellation
// and work allowance (which live above this area) can still end it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

class TraversalGraph;
class SharedGraph;

constexpr ElementRef to_element_ref(value::VertexRef r) { return {r.slot, r.stamp}; }
constexpr ElementRef to_element_ref(value::EdgeRef r) { return {r.slot, r.stamp}; }
constexpr value::VertexRef to_vertex_ref(ElementRef r) { return {r.slot, r.stamp}; }
constexpr value::EdgeRef to_edge_ref(ElementRef r) { return {r.slot, r.stamp}; }

// Asked while a resolution goes on whether it may go on: once for every
// kValuesPerCheck values resolved, each part of a composite (and each item
// of an answer, counted by its builder) counting as one, so a list of a
// million small values is checked as often as one path of a million steps.
// The count runs across calls: one check serves every item of an answer.
// Owned by the caller, who keeps it for the resolutions it is passed to;
// used from one thread.
class ResolutionCheck {
 public:
  static constexpr std::uint32_t kValuesPerCheck = 1024;

  // n more values: checks when the count reaches or passes a multiple of
  // kValuesPerCheck.
  [[nodiscard]] Status count_values(std::uint64_t n) {
    const std::uint64_t before = values_;
    values_ += n;
    if (before / kValuesPerCheck == values_ / kValuesPerCheck) [[likely]] return {};
    return check();
  }

 protected:
  ~ResolutionCheck() = default;
  // An error ends the resolution with it; nothing resolved so far is kept.
  [[nodiscard]] virtual Status check() = 0;

 private:
  std::uint64_t values_ = 0;
};

// The parts of one loop over values, counted where the loop keeps them (a
// register) and handed to the check a block at a time and at the end
// (flush), so that a value costs the check no memory write and no call.
class CountedParts {
 public:
  explicit CountedParts(ResolutionCheck* check) : check_(check) {}

  [[nodiscard]] Status one() {
    if (++pending_ < ResolutionCheck::kValuesPerCheck) [[likely]] return {};
    return flush();
  }
  [[nodiscard]] Status flush() {
    const std::uint32_t n = pending_;
    pending_ = 0;
    return check_ != nullptr && n != 0 ? check_->count_values(n) : Status{};
  }

 private:
  ResolutionCheck* check_;
  std::uint32_t pending_ = 0;
};

// The detached plain value of any traverser value. The first failure of a
// composite ends the resolution (stale references fail with ElementRemoved),
// as does a failed check when one is given.
Result<value::Value> resolve_plain_value(const TraversalGraph& g, const value::TraverserValue& v,
                                         ResolutionCheck* check = nullptr);

// A Vertex record: stored properties in stored order, "label" (the first
// label, when there is one), "id" (unless a stored property already is "id").
Result<value::Value> vertex_record_value(const TraversalGraph& g, value::VertexRef r);
// An Edge record: stored properties, then "id", "_from", "_to" and "label"
// (null without a label), each replacing a stored property of that name in place.
Result<value::Value> edge_record_value(const TraversalGraph& g, value::EdgeRef r);

// A property read through its element: for a token (the value of id(),
// label() or labels()) "labels", "label" and "id" name the element's own
// labels, label and id; every other key, and these keys in the other forms,
// the stored property, or null when there is none.
Result<value::Value> vertex_property_value(const TraversalGraph& g, std::string_view key,
                                           value::VertexRef r, value::PropertyRefForm form);
Result<value::Value> edge_property_value(const TraversalGraph& g, std::string_view key,
                                         value::EdgeRef r, value::PropertyRefForm form);

// The whole graph as {"vertices": [...], "edges": [...]}, under the graph's
// read lock (released on every exit), or through the guard of it that this
// thread already holds, since the lock is not re-entrant.
Result<value::Value> resolve_graph_value(const SharedGraph& g, ResolutionCheck* check = nullptr);

// The export of a graph under the caller's access: the records of the live
// vertices, then of the live edges, each in table order and at most `limit`
// of each when a limit is given.
Result<value::Value> list_vertex_values(const TraversalGraph& g,
                                        std::optional<std::uint64_t> limit = std::nullopt,
                                        ResolutionCheck* check = nullptr);

}  // namespace knotwarden::graph
