// The where() form of predicate evaluation: a text operand may name a value
// the traverser's path carries under an as() label or a side effect of the
// run, and by() modulators project the current value and the named values
// before they are compared. The where step calls test_where_predicate once
// per traverser and keeps it only for kTrue.
//
// The by() projections and the side-effect table belong to the traversal;
// they are reached through WhereContext, which the where step implements.
// No state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/predicate/predicate_context.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::value {

// kUnproductive: a by() modulator yielded no value; it drops the traverser
// like kFalse but passes through not() unchanged.
enum class PredicateVerdict : std::uint8_t { kFalse, kTrue, kUnproductive };

// One side effect of the run, in the two views the where() test needs.
class SideEffectView {
 public:
  virtual ~SideEffectView() = default;
  // When the side effect holds exactly one value (one traverser value that
  // is computed, or one plain value): that plain value; else nullptr.
  virtual const Value* single_plain_value() const = 0;
  // The side effect as one traverser value (a collection as an array of its
  // items). Fails where converting a plain value does: on a compressed
  // string that does not decode (traverser_value_from_value).
  virtual Result<TraverserValue> as_traverser_value() const = 0;
  // Visits the items in order (a list of traversers gives each value once,
  // whatever its bulk; a plain list its elements as computed values; a
  // grouped map one item) until `visit` answers true or fails; answers
  // whether one answered true.
  using ItemVisitor = std::function<Result<bool>(const TraverserValue&)>;
  virtual Result<bool> any_item(const ItemVisitor& visit) const = 0;
};

class WhereContext {
 public:
  virtual ~WhereContext() = default;
  virtual const PredicateContext& predicate_context() const = 0;
  // The side effect of that name (bytes compared), or nullptr.
  virtual const SideEffectView* side_effect(std::string_view name) const = 0;
  // The number of the step's by() modulators, and modulator `index` applied
  // to a value: the projection, none, or an error.
  virtual std::size_t by_count() const = 0;
  virtual Result<std::optional<TraverserValue>> project_by(std::size_t index,
                                                           const TraverserValue& value) const = 0;
};

// The where() test of a predicate tree. The current value always goes
// through by() number 0; the k-th scope key of the tree (counting from 0,
// left to right) through by() number (k + 1) mod n. `ring_offset` is the
// number of scope keys left of this subtree (0 for the whole tree).
Result<PredicateVerdict> test_where_predicate(const Predicate& predicate, const WhereContext& ctx,
                                              const TraverserValue& current, PathRef path,
                                              std::size_t ring_offset = 0);

// Comparison leaves (Eq .. Gte) with a string operand in the tree.
std::size_t count_scope_keys(const Predicate& predicate);

// Does `current` stand in the relation of the comparison `kind` to `named`?
// References, paths and arrays compare by traverser-value equality (order
// comparisons false); scalars as the operand of a new leaf; other plain
// values by traverser-value equality.
Result<bool> compare_with_path_value(PredicateKind kind, const PredicateContext& ctx,
                                     const TraverserValue& current, const TraverserValue& named);

// The side-effect form of one leaf; kUnproductive when it does not apply
// (no side effect of that name, a path label of that name, another leaf).
Result<PredicateVerdict> test_side_effect_operand(const Predicate& leaf, const WhereContext& ctx,
                                                  const TraverserValue& current,
                                                  PathRef path);

}  // namespace knotwarden::value
