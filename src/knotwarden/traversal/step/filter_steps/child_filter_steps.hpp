// The filters that keep a traverser by what child traversals yield for it:
// filter(t), not(t), where(t) (entry "where_t"), and(t...) and or(t...).
//
// Each child runs for one traverser at a time through the executor's child
// runner, inside the same run (graph, arenas, limits, interruption counter):
// a bulk-n traverser is tested once, or once per unit of bulk when its child
// writes side effects, and passes or fails whole. and() stops at the first
// child that yields nothing, or() at the first that yields; an error of a
// child ends the test, and not() never turns an error into a keep.
//
// A where scope names a start label (the child starts at the labelled value)
// and an end label (the child must reach the labelled value); the compiler
// fills it. A scope the compiler refused is held as a deferred error (a
// static message text) that the step raises for every traverser that
// reaches it, before running a child. Labels resolve against the
// traverser's own map or record, then the run's side effects, then its path.
//
// Immutable while the traversal runs; copies copy their children.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

struct WhereScope {
  std::optional<value::ShortString> start;
  std::optional<value::ShortString> end;

  bool scoped() const { return start.has_value() || end.has_value(); }
};

// What resolving a where-traversal's ends gives: its scope, or the refusal
// of an end as() with several labels (a static text; the child is then left
// whole and the scope empty).
struct WhereResolution {
  WhereScope scope;
  std::string_view refusal;
};
// Takes a leading single-label as() out of `steps` as the start label and a
// trailing one as the end label (one as() entry never serves as both). When
// no start label was found and the child opens with not(), and() or or(),
// that step resolves its own children the same way.
WhereResolution resolve_where_key(Pipeline& steps);

// Whether the child yields anything for `t` (a child with no steps yields
// the traverser itself). A child that runs once per unit of bulk refuses a
// bulk above bulk.max_expansion before its first run, naming `step_name`.
Result<bool> child_traversal_yields(TraversalContext& ctx, const ChildTraversal& child,
                                    const Traverser& t, std::string_view step_name);
// The same under a where scope: the child starts at the start label's value
// and must reach the end label's value; a label that resolves to nothing
// fails the test without running the child.
Result<bool> scoped_child_yields(TraversalContext& ctx, const WhereScope& scope,
                                 const ChildTraversal& child, const Traverser& t,
                                 std::string_view step_name);

// filter(t): keeps what the child yields anything for.
class FilterTraversalStep final : public FilterStep {
 public:
  static constexpr std::string_view kEntryName = "filter";

  explicit FilterTraversalStep(ChildTraversal child) : child_(std::move(child)) {}

  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return {&child_}; }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return {&child_}; }
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<FilterTraversalStep>(child_);
  }

 private:
  ChildTraversal child_;
};

// not(t) ("not") and where(t) ("where_t"): one child under a scope.
class ScopedChildStep final : public FilterStep {
 public:
  enum class Kind : std::uint8_t { kNot, kWhere };
  static constexpr std::string_view kNotEntryName = "not";
  static constexpr std::string_view kWhereEntryName = "where_t";

  ScopedChildStep(Kind kind, ChildTraversal child, WhereScope scope = {},
                  std::string_view deferred_error = {})
      : child_(std::move(child)),
        scope_(std::move(scope)),
        deferred_error_(std::move(deferred_error)),
        kind_(kind) {}

  // not(__.out()) / where(__.as("a").out().as("b")): never "where_t".
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return {&child_}; }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return {&child_}; }
  // The scope's labels are read off the path.
  PathRequirement path_requirement() const override;
  const FilterStep* where_traversal() const override {
    return kind_ == Kind::kWhere ? this : nullptr;
  }
  bool where_has_keys() const override { return kind_ == Kind::kWhere && scope_.scoped(); }
  // where(t) hands its child's steps to where_unnest.
  std::optional<Pipeline> into_where_parts() && override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<ScopedChildStep>(kind_, child_, scope_, deferred_error_);
  }

  std::string_view entry_name() const {
    return kind_ == Kind::kNot ? kNotEntryName : kWhereEntryName;
  }
  const WhereScope& scope() const { return scope_; }
  // not() opening a where-traversal: its child becomes a where-traversal.
  void adopt_where_scope();

 private:
  ChildTraversal child_;
  WhereScope scope_;
  std::string_view deferred_error_;  // static text; empty: none
  Kind kind_;
};

// and(t...) ("and") and or(t...) ("or"); `scopes` is empty or one per child.
class ChildrenStep final : public FilterStep {
 public:
  enum class Kind : std::uint8_t { kAnd, kOr };

  ChildrenStep(Kind kind, std::vector<ChildTraversal> children, std::vector<WhereScope> scopes = {},
               std::string_view deferred_error = {})
      : children_(std::move(children)),
        scopes_(std::move(scopes)),
        deferred_error_(std::move(deferred_error)),
        kind_(kind) {}

  // and(__.out_e("knows"), __.out_e("created"))
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  // The children's scope labels are read off the path.
  PathRequirement path_requirement() const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<ChildrenStep>(kind_, children_, scopes_, deferred_error_);
  }

  std::string_view entry_name() const { return kind_ == Kind::kAnd ? "and" : "or"; }
  // and()/or() opening a where-traversal: each child gets its own scope.
  void adopt_where_scope();

 private:
  std::vector<ChildTraversal> children_;
  std::vector<WhereScope> scopes_;
  std::string_view deferred_error_;  // static text; empty: none
  Kind kind_;
};

}  // namespace knotwarden::traversal::step
