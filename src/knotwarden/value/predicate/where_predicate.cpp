/*
 * Evaluates a where() predicate tree against a traverser's current value and gives a three-way
 * verdict. test_where_predicate walks the tree and hands its leaves to test_leaf, which lets a
 * path label win over a side effect and falls back to the ordinary predicate test. With by()
 * modulators the current value and a path-named value are projected first. A running count of
 * scope keys picks the modulator for the named value, so it has to advance over skipped subtrees
 * too. An error ends the walk at once.
 */
#include "knotwarden/value/predicate/where_predicate.hpp"

#include <utility>
#include <vector>

#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::value {
namespace {

PredicateVerdict verdict(bool b) { return b ? PredicateVerdict::kTrue : PredicateVerdict::kFalse; }

// The string operand of a comparison leaf, or nullptr.
const ShortString* scope_key(const Predicate& p) {
  // The kind is checked before operand() is read. Both a leaf of another kind and a comparison
  // with a non-text operand give nullptr.
  return is_comparison(p.kind()) ? p.operand().as_string() : nullptr;
}

bool is_and_or_not(const Predicate& p) {
  return p.kind() == PredicateKind::kAnd || p.kind() == PredicateKind::kOr ||
         p.kind() == PredicateKind::kNot;
}

// A scalar plain value as an operand; none for every other kind.
std::optional<PredicateOperand> operand_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return PredicateOperand::null();
    case ValueKind::String: return PredicateOperand::string(*v.as_string());
    case ValueKind::Number: return PredicateOperand::number(*v.as_number());
    case ValueKind::Bool: return PredicateOperand::boolean(*v.as_bool());
    case ValueKind::Uuid: return PredicateOperand::uuid(*v.as_uuid());
    // Callers then fall back to equality of whole values, where order comparisons answer false.
    default: return std::nullopt;
  }
}

// The leaf of `kind` with the operand, tested on the current value with no
// path and no label resolution.
Result<bool> test_as_operand(PredicateKind kind, const PredicateContext& ctx,
                             const TraverserValue& current, PredicateOperand operand) {
  // Label resolution stays off because the operand is already a resolved value. If label "a"
  // carries the text "b", that "b" must be compared literally, not looked up as a label again.
  return test_predicate(Predicate::unary(kind, std::move(operand)), ctx, current, kNoPath, false);
}

// Used where no order is defined: Lt, Gt, Lte and Gte are all false here, even when the values are
// equal.
bool answer_equality(PredicateKind kind, bool equal) {
  if (kind == PredicateKind::kEq) return equal;
  if (kind == PredicateKind::kNeq) return !equal;
  return false;
}

bool is_reference(const TraverserValue& v) {
  return v.kind() == TraverserKind::kVertex || v.kind() == TraverserKind::kEdge;
}

Result<Value> resolved(const PredicateContext& ctx, const TraverserValue& v) {
  KW_ASSIGN_OR_RETURN(std::optional<Value> plain, ctx.resolve_plain_value(v));
  // A value whose element is gone reads as absent, like a missing property.
  return plain ? std::move(*plain) : Value::null();
}

// Equality of an item of a side effect with the current value.
class ItemMatcher {
 public:
  ItemMatcher(const PredicateContext& ctx, const TraverserValue& current)
      : ctx_(ctx), current_(current) {}

  Result<bool> equals(const TraverserValue& item) {
    const TraverserKind a = current_.kind();
    const TraverserKind b = item.kind();
    // Pairs of the same kind are settled first, without resolving the current value here: computed
    // values by content, references by identity, properties by traverser_values_equal. Only mixed
    // pairs, such as a computed value against a property, reach the plain values below.
    if (a == TraverserKind::kComputed && b == TraverserKind::kComputed)
      return value_eq(*current_.computed_value(), *item.computed_value());
    if (a == b && (a == TraverserKind::kVertex || a == TraverserKind::kEdge))
      return traverser_value_eq(current_, item);
    if (a == b && (a == TraverserKind::kVertexProperty || a == TraverserKind::kEdgeProperty))
      return traverser_values_equal(ctx_, current_, item);
    if (is_reference(current_) && is_reference(item)) return false;  // a vertex is no edge
    // Filled on the first item that needs it. An error returns before the cache is set.
    if (!current_plain_) {
      KW_ASSIGN_OR_RETURN(Value plain, resolved(ctx_, current_));
      current_plain_.emplace(std::move(plain));
    }
    KW_ASSIGN_OR_RETURN(const Value other, resolved(ctx_, item));
    return value_eq(*current_plain_, other);
  }

 private:
  const PredicateContext& ctx_;
  const TraverserValue& current_;
  std::optional<Value> current_plain_;  // resolved once, reused for later items
};

// Without by() modulators the values are compared as they are; with them the current value is
// projected by number 0 first, and a missing projection makes the leaf kUnproductive.
Result<PredicateVerdict> test_leaf(const Predicate& leaf, const WhereContext& ctx,
                                   const TraverserValue& current, PathRef path,
                                   std::size_t ring_offset) {
  const PredicateContext& pctx = ctx.predicate_context();
  const std::size_t n = ctx.by_count();
  if (n == 0) {
    const PredicateKind k = leaf.kind();
    const bool ordering = k == PredicateKind::kLt || k == PredicateKind::kGt ||
                          k == PredicateKind::kLte || k == PredicateKind::kGte;
    // Order comparisons with a labelled value are handled here because the label form of
    // test_predicate covers only Eq and Neq. Those two pass through the side-effect test, which
    // steps aside for a path label, and reach test_predicate with labels on.
    if (const ShortString* key = scope_key(leaf); key != nullptr && ordering && path != kNoPath) {
      if (const auto named = pctx.path_label_value(path, key->view())) {
        KW_ASSIGN_OR_RETURN(const bool r, compare_with_path_value(k, pctx, current, *named));
        return verdict(r);
      }
    }
    KW_ASSIGN_OR_RETURN(const PredicateVerdict side, test_side_effect_operand(leaf, ctx, current, path));
    // From test_side_effect_operand, kUnproductive means that the side-effect form does not apply,
    // so the leaf goes on to the plain test and the traverser is not dropped.
    if (side != PredicateVerdict::kUnproductive) return side;
    KW_ASSIGN_OR_RETURN(const bool r, test_predicate(leaf, pctx, current, path, true));
    return verdict(r);
  }

  KW_ASSIGN_OR_RETURN(const std::optional<TraverserValue> projected, ctx.project_by(0, current));
  if (!projected) return PredicateVerdict::kUnproductive;
  if (const ShortString* key = scope_key(leaf); key != nullptr && path != kNoPath) {
    if (const auto named = pctx.path_label_value(path, key->view())) {
      // With n = 2, offsets 0, 1 and 2 pick modulators 1, 0 and 1; with n = 1 the result is 0 each
      // time. A side effect, by contrast, is compared without a projection of its own.
      KW_ASSIGN_OR_RETURN(const std::optional<TraverserValue> projected_named,
                          ctx.project_by((ring_offset + 1) % n, *named));
      if (!projected_named) return PredicateVerdict::kUnproductive;
      KW_ASSIGN_OR_RETURN(const bool r,
                          compare_with_path_value(leaf.kind(), pctx, *projected, *projected_named));
      return verdict(r);
    }
  }
  KW_ASSIGN_OR_RETURN(const PredicateVerdict side,
                      test_side_effect_operand(leaf, ctx, *projected, path));
  if (side != PredicateVerdict::kUnproductive) return side;
  // A scope key with a path label has returned above, so for Eq and Neq the flag now serves the
  // other half of the label form: a projected vertex compares by its id.
  KW_ASSIGN_OR_RETURN(const bool r, test_predicate(leaf, pctx, *projected, path, true));
  return verdict(r);
}

}  // namespace

std::size_t count_scope_keys(const Predicate& root) {
  // A single leaf is answered without allocating the stack.
  if (!is_and_or_not(root)) return scope_key(root) != nullptr ? 1 : 0;
  // An explicit stack: trees of any depth are counted without recursion.
  std::size_t count = 0;
  std::vector<const Predicate*> pending{&root};
  while (!pending.empty()) {
    const Predicate& p = *pending.back();
    pending.pop_back();
    switch (p.kind()) {
      case PredicateKind::kAnd:
      case PredicateKind::kOr:
        pending.push_back(&p.right());
        pending.push_back(&p.left());
        break;
      case PredicateKind::kNot:
        pending.push_back(&p.inner());
        break;
      default:
        if (scope_key(p) != nullptr) ++count;
        break;
    }
  }
  return count;
}

// The and / or / not tree is walked with an explicit stack, as the plain
// predicate test walks it, so a tree of any depth is tested without
// recursion. `offset` follows the scope keys left of the next leaf; a right
// child skipped by a decided and / or adds its own.
Result<PredicateVerdict> test_where_predicate(const Predicate& root, const WhereContext& ctx,
                                              const TraverserValue& current, PathRef path,
                                              std::size_t ring_offset) {
  // Composites entered, each with whether its right child is under way.
  std::vector<std::pair<const Predicate*, bool>> entered;
  std::size_t offset = ring_offset;
  const Predicate* next = &root;
  for (;;) {
    // Goes down to the leftmost leaf and records each composite on the way, so the climb below can
    // finish them from the inside out.
    while (is_and_or_not(*next)) {
      entered.emplace_back(next, false);
      next = next->kind() == PredicateKind::kNot ? &next->inner() : &next->left();
    }
    KW_ASSIGN_OR_RETURN(PredicateVerdict result, test_leaf(*next, ctx, current, path, offset));
    // Advances after the leaf, so a leaf sees only the keys to its left. The key counts whether it
    // named a path value, a side effect or nothing.
    if (scope_key(*next) != nullptr) ++offset;
    next = nullptr;
    while (next == nullptr) {
      if (entered.empty()) return result;
      auto& [node, right_under_way] = entered.back();
      const PredicateKind kind = node->kind();
      if (kind == PredicateKind::kNot) {
        // Only true and false are swapped; kUnproductive stays as it is.
        if (result == PredicateVerdict::kTrue) {
          result = PredicateVerdict::kFalse;
        } else if (result == PredicateVerdict::kFalse) {
          result = PredicateVerdict::kTrue;
        }
      } else if (!right_under_way) {
        // An and() whose left holds, or an or() whose left fails, leaves
        // the answer to its right child; anything else decides it.
        const PredicateVerdict open =
            kind == PredicateKind::kAnd ? PredicateVerdict::kTrue : PredicateVerdict::kFalse;
        // kUnproductive never equals the open verdict, so it decides both composites:
        // or(unproductive, true) is kUnproductive and its right child is not tested.
        if (result == open) {
          right_under_way = true;
          next = &node->right();
          continue;
        }
        // Keeps the modulators in step. In and(or(eq("a"), eq("b")), eq("c")), a true eq("a")
        // skips eq("b"); the offset goes from 0 to 1, then to 2 here, so eq("c") gets the same
        // modulator as if both had run.
        offset += count_scope_keys(node->right());
      }
      // The verdict in hand becomes that of the composite, also after the right child: once the
      // left was open, the right child alone decides.
      entered.pop_back();
    }
  }
}

Result<bool> compare_with_path_value(PredicateKind kind, const PredicateContext& ctx,
                                     const TraverserValue& current, const TraverserValue& named) {
  switch (named.kind()) {
    case TraverserKind::kVertex:
    case TraverserKind::kEdge:
    case TraverserKind::kPath:
    case TraverserKind::kArray:
      return answer_equality(kind, traverser_value_eq(current, named));
    default:
      break;
  }
  KW_ASSIGN_OR_RETURN(const Value plain, resolved(ctx, named));
  // A scalar becomes the operand of a new leaf with `current` on the left, so order works: a
  // current 29 under kLt against a named 32 is true.
  if (std::optional<PredicateOperand> operand = operand_of(plain)) {
    return test_as_operand(kind, ctx, current, std::move(*operand));
  }
  KW_ASSIGN_OR_RETURN(const bool equal, traverser_values_equal(ctx, current, named));
  return answer_equality(kind, equal);
}

Result<PredicateVerdict> test_side_effect_operand(const Predicate& leaf, const WhereContext& ctx,
                                                  const TraverserValue& current,
                                                  PathRef path) {
  const PredicateContext& pctx = ctx.predicate_context();
  if (is_comparison(leaf.kind())) {
    const ShortString* key = leaf.operand().as_string();
    if (key == nullptr) return PredicateVerdict::kUnproductive;
    // A path label of the same name wins; the plain test finds it for Eq/Neq.
    if (path != kNoPath && pctx.path_label_value(path, key->view()))
      return PredicateVerdict::kUnproductive;
    const SideEffectView* side = ctx.side_effect(key->view());
    if (side == nullptr) return PredicateVerdict::kUnproductive;
    // A single scalar goes through the leaf test and so supports order comparisons. A single value
    // of another kind falls through to the equality below.
    if (const Value* single = side->single_plain_value()) {
      if (std::optional<PredicateOperand> operand = operand_of(*single)) {
        KW_ASSIGN_OR_RETURN(const bool r,
                            test_as_operand(leaf.kind(), pctx, current, std::move(*operand)));
        return verdict(r);
      }
    }
    KW_ASSIGN_OR_RETURN(const TraverserValue whole, side->as_traverser_value());
    bool equal = false;
    // Two references compare by identity. If only one side is a reference, both are resolved to
    // plain values first.
    if (is_reference(whole) && is_reference(current)) {
      equal = traverser_value_eq(current, whole);
    } else {
      KW_ASSIGN_OR_RETURN(const Value a, resolved(pctx, current));
      KW_ASSIGN_OR_RETURN(const Value b, resolved(pctx, whole));
      equal = value_eq(a, b);
    }
    return verdict(answer_equality(leaf.kind(), equal));
  }
  if (leaf.kind() != PredicateKind::kWithin && leaf.kind() != PredicateKind::kWithout)
    return PredicateVerdict::kUnproductive;
  // Only a lone text item can name a side effect; within("x", "y") keeps its items as literals for
  // the plain test.
  if (leaf.items().size() != 1) return PredicateVerdict::kUnproductive;
  const ShortString* name = leaf.items().front().as_string();
  if (name == nullptr) return PredicateVerdict::kUnproductive;
  const SideEffectView* side = ctx.side_effect(name->view());
  if (side == nullptr) return PredicateVerdict::kUnproductive;
  ItemMatcher matcher(pctx, current);
  // The visit stops at the first match or error. With no items nothing matches, so within is false
  // and without is true.
  KW_ASSIGN_OR_RETURN(const bool found,
                      side->any_item([&](const TraverserValue& item) { return matcher.equals(item); }));
  return verdict(leaf.kind() == PredicateKind::kWithin ? found : !found);
}

}  // namespace knotwarden::value
