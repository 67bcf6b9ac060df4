// The navigation steps that walk from a vertex along its incident edges:
// out, in and both (to the vertex at the far end of each edge) and out_e,
// in_e and both_e (to the edges themselves).
//
// A traverser stands at a vertex when it carries a Vertex, a VertexProperty
// (its owner) or a computed value linked to a vertex; anything else is a
// cast error. Each passing edge gives one output with the input's bulk, path
// and sack; lists are walked newest edge first, both() takes the outgoing
// list before the incoming one and both_e() the incoming one first, and a
// self-loop stands in both lists. A stale vertex yields nothing. Given edge
// labels, only edges whose whole label equals one of them pass.
//
// One step type serves all six; it is immutable while a traversal runs (the
// optimizer may narrow the labels of the edge steps before, and path
// analysis may have an edge step hand other_v() its origin).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

enum class Adjacency : std::uint8_t { kOut, kIn, kBoth, kOutE, kInE, kBothE };

// The vertex a traverser stands at, or the cast error naming its kind (a
// record is named "object", like an object map). glob_path() starts its
// walk the same way.
Result<value::VertexRef> navigation_start_vertex(const value::TraverserValue& v);

class AdjacencyStep final : public FlatMapStep {
 public:
  // `labels`: none, or the labels of the call; the compiler passes none for
  // a call without labels.
  AdjacencyStep(Adjacency which, std::optional<std::vector<value::ShortString>> labels)
      : labels_(std::move(labels)), which_(which) {}

  // "out", "in", "both", "out_e", "in_e", "both_e": the entry name and the
  // name that overflow errors carry.
  static StepId step_id(Adjacency which);
  std::string_view entry_name() const { return step_id_name(step_id(which_)); }
  Adjacency adjacency() const { return which_; }

  // out("knows", "created"): at most 16 labels shown, each cut after 64
  // characters.
  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  // `resume` counts the adjacency entries walked (the first list's, then
  // the second's), passing or not.
  Result<std::optional<std::uint64_t>> expand_part(TraversalContext& ctx, const Traverser& t, std::uint64_t resume,
                                                   std::size_t most, TraverserBatch& out) const override;
  // The passing edges times the bulk, without making traversers.
  Result<std::uint64_t> count_one(TraversalContext& ctx, const Traverser& t) const override;
  // Without labels, the sum of the lists' lengths.
  std::optional<std::uint64_t> records_of(const TraversalContext& ctx, const TraverserBatch& batch) const override;
  bool is_navigation() const override { return true; }
  std::optional<std::vector<value::ShortString>> edge_labels() const override { return labels_; }
  void set_edge_labels(std::optional<std::vector<value::ShortString>> labels) override {
    labels_ = std::move(labels);
  }
  bool extends_path() const override { return true; }
  std::unique_ptr<FlatMapStep> clone() const override {
    auto c = std::make_unique<AdjacencyStep>(which_, labels_);
    c->roots_origin_ = roots_origin_;
    return c;
  }

  bool reaches_edges() const override {
    return which_ == Adjacency::kOutE || which_ == Adjacency::kInE || which_ == Adjacency::kBothE;
  }
  void set_roots_origin(bool on) override { roots_origin_ = on; }
  // Whether path analysis found that the other_v() after this edge step
  // reads the vertex the step left from (see set_roots_origin).
  bool roots_origin() const { return roots_origin_; }

 private:
  // The path the step's outputs carry: the input's, or under roots_origin()
  // a new one holding the input where it has none.
  Result<PathRef> output_path(TraversalContext& ctx, const Traverser& t) const;

  std::optional<std::vector<value::ShortString>> labels_;
  Adjacency which_;
  bool roots_origin_ = false;
};

}  // namespace knotwarden::traversal::step
