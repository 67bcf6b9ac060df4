// The has-steps with a plain property name: has(key, value) (HasStep, entry
// "has") keeps a traverser whose current object holds under `key` a value
// equal to the step's value, with no conversion between number kinds;
// has_p(key, predicate) and has(key, P...) (HasPStep, entry "has_p") keep
// one whose value under `key` passes the predicate, tested with the labels
// on the traverser's path.
//
// The current object is the vertex or edge itself, the object value behind
// a property reference or of a computed value, a record, or an object map
// of traverser values. A stale vertex is dropped; a stale edge fails
// (expected "edge", got "null"). Both steps are immutable once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class HasStep final : public FilterStep {
 public:
  // `value` is the call's value (the step keeps its own deep copy).
  HasStep(std::string key, value::Value value) : value_(std::move(value)), key_(std::move(key)) {}

  // has("<key>", <value as JSON>)
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  // The pair that source_filter_pushdown may fold into v() or e().
  std::optional<std::pair<value::ShortString, value::Value>> filter_property_value()
      const override;
  std::unique_ptr<FilterStep> clone() const override;
  bool may_fail_on_elements() const override { return false; }
  bool tests_vertex_record() const override { return true; }
  Result<bool> test_vertex_record(const graph::VertexRecord& rec) const override;
  bool tests_edge_record() const override { return true; }
  Result<bool> test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const override;

  const std::string& key() const { return key_; }
  const value::Value& value() const { return value_; }

 private:
  value::Value value_;
  std::string key_;
};

class HasPStep final : public FilterStep {
 public:
  HasPStep(std::string key, value::Predicate predicate)
      : predicate_(std::move(predicate)), key_(std::move(key)), comparison_(comparison_of(predicate_)) {}

  // has("<key>", <predicate>): the entry name does not show.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  // The labels the predicate's string operands may name.
  PathRequirement path_requirement() const override;
  std::unique_ptr<FilterStep> clone() const override;
  bool may_fail_on_elements() const override { return false; }
  // Without a path, the path-label form of the predicate never applies: the
  // property's value is tested as a plain value.
  bool tests_vertex_record() const override { return true; }
  Result<bool> test_vertex_record(const graph::VertexRecord& rec) const override;
  bool tests_edge_record() const override { return true; }
  Result<bool> test_edge_record(const graph::TraversalGraph& g, const graph::EdgeRecord& rec) const override;
  std::optional<std::string_view> tested_property() const override { return key_; }
  Result<bool> test_property_value(const value::Value* found) const override { return test_found(found); }
  std::optional<NumberComparison> number_comparison() const override { return comparison_; }

  const std::string& key() const { return key_; }
  const value::Predicate& predicate() const { return predicate_; }

 private:
  // The test of the value a record holds under the key (none: absent).
  Result<bool> test_found(const value::Value* found) const;
  static std::optional<NumberComparison> comparison_of(const value::Predicate& p);

  value::Predicate predicate_;
  std::string key_;
  // Found once: the test of every number a scan reads asks it.
  std::optional<NumberComparison> comparison_;
};

}  // namespace knotwarden::traversal::step
