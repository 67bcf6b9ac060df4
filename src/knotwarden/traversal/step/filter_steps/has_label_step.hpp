// has_label(..) and the jpath(..) forms of has(key) and has_not(key).
//
// HasLabelStep (entry "has_label") keeps a traverser whose current object
// carries one of the given labels, or, built without labels, any label: a
// vertex by any of its labels, an edge by its one label, a vertex property
// made by properties() and a path property by their key. A present but
// empty list keeps nothing. The values of label() and labels(), which stand
// for an element's label rather than a stored property, are refused.
//
// HasPathStep (entries "has_property" and "has_not") keeps a traverser when
// something is (has) or is not (has_not) found at a property path; a value
// found counts whatever it is, null included. Stale elements find nothing.
//
// HasPathValueStep (entry "has") and HasPathPStep (entry "has_p") are has
// with a jpath(..) key and a value or a predicate: they keep a traverser
// when the value found at the path equals the value (no conversion between
// integer and float) or passes the predicate. Finding nothing drops.
//
// All are immutable once built; a copy of a path step shares its path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class HasLabelStep final : public FilterStep {
 public:
  // none: has_label() without arguments.
  explicit HasLabelStep(std::optional<std::vector<value::ShortString>> labels)
      : labels_(std::move(labels)) {}

  // has_label("a", "b"), at most 16 labels shown.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::optional<std::vector<value::ShortString>> filter_labels() const override {
    return labels_;
  }
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<HasLabelStep>(labels_);
  }
  bool may_fail_on_elements() const override { return false; }
  bool tests_vertex_record() const override { return true; }
  Result<bool> test_vertex_record(const graph::VertexRecord& rec) const override;

  const std::optional<std::vector<value::ShortString>>& labels() const { return labels_; }

 private:
  bool matches(std::string_view label) const;

  std::optional<std::vector<value::ShortString>> labels_;
};

class HasPathStep final : public FilterStep {
 public:
  static constexpr std::string_view kHasEntryName = "has_property";
  static constexpr std::string_view kHasNotEntryName = "has_not";

  // positive: has(jpath(..)); else has_not(jpath(..)).
  HasPathStep(value::JsonPathRef path, bool positive)
      : path_(std::move(path)), positive_(positive) {}

  // has(jpath("$.a.b")) / has_not(jpath("$.a.b"))
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<HasPathStep>(path_, positive_);
  }

  std::string_view entry_name() const { return positive_ ? kHasEntryName : kHasNotEntryName; }

 private:
  value::JsonPathRef path_;
  bool positive_;
};

class HasPathValueStep final : public FilterStep {
 public:
  HasPathValueStep(value::JsonPathRef path, value::Value expected)
      : path_(std::move(path)), expected_(std::move(expected)) {}

  // has(jpath("$.a.b"), <value as JSON>)
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<HasPathValueStep>(path_, value::clone_value(expected_));
  }

 private:
  value::JsonPathRef path_;
  value::Value expected_;
};

class HasPathPStep final : public FilterStep {
 public:
  HasPathPStep(value::JsonPathRef path, value::Predicate predicate)
      : path_(std::move(path)), predicate_(std::move(predicate)) {}

  // has(jpath("$.a.b"), <predicate>): the entry name does not show.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  // The labels the predicate's string operands may name.
  PathRequirement path_requirement() const override;
  std::unique_ptr<FilterStep> clone() const override;

 private:
  value::JsonPathRef path_;
  value::Predicate predicate_;
};

}  // namespace knotwarden::traversal::step
