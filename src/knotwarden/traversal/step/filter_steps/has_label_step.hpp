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
// Both are immutable once built; a copy of HasPathStep shares its path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/short_string.hpp"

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

}  // namespace knotwarden::traversal::step
