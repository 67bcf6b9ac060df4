// The list functions combine, difference, disjunct, intersect, merge and
// product: one step type that combines the list a traverser carries (a
// computed list, a stored list property, an array, a path) with one
// argument, a constant or a child traversal's first result. merge also
// merges two maps (the argument's values win). The set functions compare
// elements by DistinctKey, the identity dedup() uses: a vertex by its
// reference, never equal to a written vertex record; 1 and 1.0 differ. A
// constant list is keyed once, when the step is built.
//
// One-to-one; bulk, path and sack pass on. Immutable once built; owned by
// its PipelineEntry; run on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

// The code a script records; its order is the recorded byte.
enum class ListFunction : std::uint8_t {
  kCombine,
  kDifference,
  kDisjunct,
  kIntersect,
  kMerge,
  kProduct,
};
inline constexpr std::uint8_t kListFunctionCount = 6;
// "combine", ..., "product".
std::string_view list_function_name(ListFunction f);

using DistinctKeyIndex = std::unordered_set<DistinctKey, DistinctKeyHash>;

struct ListFunctionArg {
  struct ConstantList {
    std::vector<value::Value> values;
    std::vector<DistinctKey> keys;  // one per value
    DistinctKeyIndex key_set;       // each distinct key once
  };
  struct ConstantMap {
    value::Value map;
  };
  struct ConstantOther {
    value::Value value;
  };
  std::variant<ConstantList, ConstantMap, ConstantOther, ChildTraversal> arg;

  // A written value as its argument form: a list keyed, an object or map, or
  // any other value (refused when the step is checked or run).
  static ListFunctionArg constant(value::Value v);
};

class ListFunctionStep final : public MapStep {
 public:
  ListFunctionStep(ListFunction function, ListFunctionArg argument)
      : function_(function), argument_(std::move(argument)) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  // A written argument that is neither a list nor (for merge) a map.
  std::optional<Error> validate() const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ListFunctionStep>(*this); }

 private:
  ListFunction function_;
  ListFunctionArg argument_;
};

}  // namespace knotwarden::traversal::step
