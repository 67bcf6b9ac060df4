// has_id(ids...): keeps the vertices and edges whose id text is one of the
// given ids, compared byte for byte (no trimming, case folding or number
// parsing; the script builder already turned numbers into text). A vertex
// is tested against vertex ids, an edge against edge ids; an element
// removed earlier in the run is dropped without an error, and any other
// kind of value is a cast error naming vertex and edge. An empty list keeps
// nothing.
//
// The id list is what the optimizer moves into a leading v() or e().
// Immutable once built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class HasIdStep final : public FilterStep {
 public:
  explicit HasIdStep(std::vector<value::ShortString> ids) : ids_(std::move(ids)) {}

  // has_id("1", "2"), at most 16 ids shown.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::optional<std::vector<value::ShortString>> filter_ids() const override { return ids_; }
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<HasIdStep>(ids_); }
  bool may_fail_on_elements() const override { return false; }
  bool tests_vertex_record() const override { return true; }
  Result<bool> test_vertex_record(const graph::VertexRecord& rec) const override;
  bool tests_edge_record() const override { return true; }
  Result<bool> test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const override;

 private:
  bool listed(std::string_view id) const;

  std::vector<value::ShortString> ids_;
};

}  // namespace knotwarden::traversal::step
