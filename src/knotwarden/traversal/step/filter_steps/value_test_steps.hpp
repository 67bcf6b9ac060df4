// Filters on the traverser's own value: is(P) keeps a value that passes the
// predicate; all(P), any(P) and none(P) (ListTestStep) keep a list whose
// every, some or no element passes, and drop anything that is not a list.
// Predicates test in label mode: a text operand of eq/neq that names a label
// on the traverser's path compares with the labelled value.
//
// coin(p) (CoinStep) keeps each unit of a bulk with probability p, drawing
// from the run's generator (seeded by `random.seed`), so a seeded run
// repeats exactly.
//
// All immutable once built; run on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "knotwarden/traversal/step/step_id.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::traversal::step {

class IsStep final : public FilterStep {
 public:
  explicit IsStep(value::Predicate predicate) : predicate_(std::move(predicate)) {}

  // "is_type_of" for a typeOf test at the top, else "is".
  StepId step_id() const;
  std::string_view entry_name() const { return step_id_name(step_id()); }
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  PathRequirement path_requirement() const override;
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<IsStep>(*this); }

 private:
  value::Predicate predicate_;
};

class ListTestStep final : public FilterStep {
 public:
  enum class Quantifier : std::uint8_t { kAll, kAny, kNone };

  ListTestStep(Quantifier q, value::Predicate predicate)
      : predicate_(std::move(predicate)), quantifier_(q) {}

  // "all", "any" or "none": the entry name and the script name.
  StepId step_id() const;
  std::string_view name() const { return step_id_name(step_id()); }
  void display(std::string& out) const override;
  // Stops at the first element that decides.
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  PathRequirement path_requirement() const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<ListTestStep>(*this);
  }

 private:
  value::Predicate predicate_;
  Quantifier quantifier_;
};

class CoinStep final : public FilterStep {
 public:
  static constexpr std::string_view kEntryName = "coin";

  explicit CoinStep(float probability) : probability_(probability) {}

  // coin(0.5), coin(1): the shortest text of the 32-bit float.
  void display(std::string& out) const override;
  // One draw.
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  // One draw per unit below a bulk of 100; from 100 on the expected count,
  // rounded half away from zero, with no draw.
  Result<std::uint64_t> keep_count(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<CoinStep>(*this); }

 private:
  bool draw(TraversalContext& ctx) const;

  float probability_;
};

}  // namespace knotwarden::traversal::step
