// has_value(v, ...): keeps a traverser when a value it stands for matches one
// of the wanted values: any property value of a vertex or an edge, the value
// of a property, or a computed value. value_matches decides one comparison;
// it looks one level into objects and maps (their entry values) and never
// into lists.
//
// Run on the traversal's thread under the run's lock.
#pragma once

#include <memory>
#include <vector>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

// Whether `stored` matches `wanted`: never for null or a list; for an object,
// a vertex or edge record or a map, when some entry's value equals wanted
// (keys are not compared); otherwise value equality.
bool value_matches(const value::Value& wanted, const value::Value& stored);

class HasValueStep final : public FilterStep {
 public:
  explicit HasValueStep(std::vector<value::Value> wanted) : wanted_(std::move(wanted)) {}

  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<HasValueStep>(*this);
  }

 private:
  bool any_wanted(const value::Value& stored) const;

  std::vector<value::Value> wanted_;
};

// has_value(P) (entry "has_value"): as HasValueStep, each candidate tested by
// the predicate with the labels on the traverser's path. Objects and maps
// are searched to any depth; a null or a list never passes.
class HasValuePStep final : public FilterStep {
 public:
  static constexpr std::string_view kEntryName = "has_value";

  explicit HasValuePStep(value::Predicate predicate) : predicate_(std::move(predicate)) {}

  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  PathRequirement path_requirement() const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<HasValuePStep>(*this);
  }

 private:
  Result<bool> passes(TraversalContext& ctx, const Traverser& t, const value::Value& v) const;

  value::Predicate predicate_;
};

}  // namespace knotwarden::traversal::step
