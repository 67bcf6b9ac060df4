// FilterStep: steps that keep or drop traversers (has, where, and, or, not,
// coin, simple_path, ...). The executor asks keep_count per traverser: 0 drops
// it, any other answer becomes its bulk.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
struct VertexRecord;
struct EdgeRecord;
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::step {

class FilterStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kFilter;

  virtual Result<bool> test(TraversalContext& ctx, const Traverser& t) const = 0;
  // Default: the traverser's bulk when it passes, else 0.
  virtual Result<std::uint64_t> keep_count(TraversalContext& ctx, const Traverser& t) const;
  virtual std::optional<std::vector<value::ShortString>> filter_labels() const {
    return std::nullopt;
  }
  virtual std::optional<std::vector<value::ShortString>> filter_ids() const {
    return std::nullopt;
  }
  virtual std::optional<std::pair<value::ShortString, value::Value>> filter_property_value()
      const {
    return std::nullopt;
  }
  virtual const FilterStep* where_traversal() const { return nullptr; }
  virtual bool where_has_keys() const { return false; }
  virtual std::optional<Error> check_modulators() const { return std::nullopt; }
  // Whether the test can fail, or draws at random, when the traverser is a
  // vertex or edge the graph holds. The optimizer moves only filters that
  // answer false past one another: a filter that can fail must keep the
  // traversers it sees. A stored text that no longer decompresses is a
  // storage fault and does not count.
  virtual bool may_fail_on_elements() const { return true; }
  // Whether the test of a live vertex without a path or sack reads that
  // vertex's record and nothing else (no path, side effect, draw or other
  // element) and keeps the walker's bulk when it passes. Then
  // test_vertex_record answers for it, and a scan or a frontier of vertices
  // tests them without making a traverser each.
  virtual bool tests_vertex_record() const { return false; }
  // Asked only where tests_vertex_record() holds.
  virtual Result<bool> test_vertex_record(const graph::VertexRecord& rec) const;
  // The same for a live edge: the test reads that edge's record alone, so a
  // frontier walking edges tests them without making a traverser each.
  virtual bool tests_edge_record() const { return false; }
  // Asked only where tests_edge_record() holds.
  virtual Result<bool> test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const;
  // Where the test of a record reads one property and asks its value
  // alone: the key, so that a scan may read the values from a typed
  // column of that key (graph::PropertyColumn) instead of the records.
  // test_property_value then answers for the value found, nullptr where
  // the record has none.
  virtual std::optional<std::string_view> tested_property() const { return std::nullopt; }
  // Asked only where tested_property() names a key.
  virtual Result<bool> test_property_value(const value::Value* found) const;
  // Where test_property_value answers a number by comparing it with a
  // number bound: the comparison, which a scan of a typed column makes
  // without a value per element. It orders numbers as the value layer's
  // predicates do: two integers exactly, any other pair as doubles (an
  // integer rounded to the nearest double), and NaN with nothing, so that
  // every comparison with a NaN fails except kNeq, which holds.
  struct NumberComparison {
    enum class Op : std::uint8_t { kEq, kNeq, kLt, kGt, kLte, kGte };
    Op op = Op::kEq;
    value::Number bound;

    template <typename T>
    static bool holds(Op op, T v, T b) {
      switch (op) {
        case Op::kEq: return v == b;
        case Op::kNeq: return !(v == b);
        case Op::kLt: return v < b;
        case Op::kGt: return v > b;
        case Op::kLte: return v <= b;
        case Op::kGte: return v >= b;
      }
      return false;
    }
    bool test_int(std::int64_t v) const {
      if (bound.is_int()) return holds(op, v, bound.int_value());
      return holds(op, static_cast<double>(v), bound.float_value());
    }
    bool test_float(double v) const { return holds(op, v, bound.to_double()); }
    bool test(const value::Number& n) const { return n.is_int() ? test_int(n.int_value()) : test_float(n.float_value()); }
  };
  virtual std::optional<NumberComparison> number_comparison() const { return std::nullopt; }
  // where_t gives up the steps of its child traversal for the optimizer;
  // the step is consumed either way.
  virtual std::optional<Pipeline> into_where_parts() && { return std::nullopt; }

  KW_STEP_FAMILY_CLONE(FilterStep)
};

}  // namespace knotwarden::traversal::step
