/*
 * Builds predicates as a step records them and compiles them to the runtime form. Each factory
 * fills just the fields its kind uses, and compile_checked later chooses which fields to read from
 * the kind alone, so a factory and its switch case must agree on the number and order of operands
 * or children. The combinators set depth_ to one above the deepest child and return an error past
 * the limit, which is what bounds the recursion of the compile. compile_predicate is the way in:
 * it checks the depth, then walks the tree and turns recorded values into operands.
 */
#include "knotwarden/traversal/compiler/predicate_arg.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::traversal::compiler {

using value::PredicateKind;

// The kind must be one that compile_checked leaves to its default case, since only operands()[0]
// is filled here.
PredicateArg PredicateArg::unary(PredicateKind kind, value::Value operand) {
  PredicateArg p(kind);
  p.operands_.push_back(std::move(operand));
  return p;
}

PredicateArg PredicateArg::within(std::vector<value::Value> items) {
  PredicateArg p(PredicateKind::kWithin);
  p.operands_ = std::move(items);
  return p;
}

PredicateArg PredicateArg::without(std::vector<value::Value> items) {
  PredicateArg p(PredicateKind::kWithout);
  p.operands_ = std::move(items);
  return p;
}

// Low goes in before high because compile_checked reads operands()[0] and [1] in that order. The
// bounds are not compared: a low above the high is recorded as given.
PredicateArg PredicateArg::range(PredicateKind kind, value::Value low, value::Value high) {
  PredicateArg p(kind);
  p.operands_.push_back(std::move(low));
  p.operands_.push_back(std::move(high));
  return p;
}

PredicateArg PredicateArg::regex(value::CompiledPatternRef pattern, bool negated) {
  PredicateArg p(negated ? PredicateKind::kNotRegex : PredicateKind::kRegex);
  p.pattern_ = std::move(pattern);
  return p;
}

PredicateArg PredicateArg::type_of(value::GType type) {
  PredicateArg p(PredicateKind::kTypeOf);
  p.type_ = std::move(type);
  return p;
}

namespace {

// Shared by the combinators and compile_predicate, so both report the same key and limit.
Error depth_error() {
  return error::resource_limit_error(kMaxPredicateDepthKey, kMaxPredicateDepth, std::nullopt);
}

}  // namespace

Result<PredicateArg> PredicateArg::and_(PredicateArg left, PredicateArg right) {
  // Leaves have depth 1, so a leaf joined with a tree of depth 3 gives 4. Children of depth 127
  // and 5 still give an allowed 128; a child of depth 128 gives 129 and fails. As no child passes
  // the limit, the addition cannot wrap.
  const std::uint32_t depth = std::max(left.depth_, right.depth_) + 1;
  if (depth > kMaxPredicateDepth) return fail(depth_error());
  PredicateArg p(PredicateKind::kAnd);
  p.children_.push_back(std::move(left));
  p.children_.push_back(std::move(right));
  p.depth_ = depth;
  return p;
}

Result<PredicateArg> PredicateArg::or_(PredicateArg left, PredicateArg right) {
  const std::uint32_t depth = std::max(left.depth_, right.depth_) + 1;
  if (depth > kMaxPredicateDepth) return fail(depth_error());
  PredicateArg p(PredicateKind::kOr);
  p.children_.push_back(std::move(left));
  p.children_.push_back(std::move(right));
  p.depth_ = depth;
  return p;
}

Result<PredicateArg> PredicateArg::not_(PredicateArg inner) {
  // A negation counts as a level too: 127 of them around a leaf reach the limit, and one more is
  // refused.
  const std::uint32_t depth = inner.depth_ + 1;
  if (depth > kMaxPredicateDepth) return fail(depth_error());
  PredicateArg p(PredicateKind::kNot);
  p.children_.push_back(std::move(inner));
  p.depth_ = depth;
  return p;
}

value::PredicateOperand predicate_operand_of(const value::Value& v) {
  using value::PredicateOperand;
  if (v.is_null()) return PredicateOperand::null();
  if (const std::optional<bool> b = v.as_bool()) return PredicateOperand::boolean(*b);
  if (const value::Number* n = v.as_number()) return PredicateOperand::number(*n);
  if (const value::ShortString* s = v.as_string()) return PredicateOperand::string(*s);
  if (const std::optional<value::Uuid128> u = v.as_uuid()) return PredicateOperand::uuid(*u);
  // Must stay last, as it takes whatever the tests above left. A list, for example, becomes the
  // string of its text form and then compares like a recorded string with that same text.
  return PredicateOperand::string(value::ShortString(value::value_text(v)));
}

namespace {

// Gives one operand per value, in the recorded order and with duplicates kept; an empty list gives
// no operands.
std::vector<value::PredicateOperand> operands_of(const std::vector<value::Value>& values) {
  std::vector<value::PredicateOperand> out;
  out.reserve(values.size());
  for (const value::Value& v : values) out.push_back(predicate_operand_of(v));
  return out;
}

// Recursion is safe here: no PredicateArg is deeper than kMaxPredicateDepth.
value::Predicate compile_checked(const PredicateArg& arg) {
  const PredicateKind k = arg.kind();
  switch (k) {
    case PredicateKind::kWithin:
      return value::Predicate::within(operands_of(arg.operands()));
    case PredicateKind::kWithout:
      return value::Predicate::without(operands_of(arg.operands()));
    case PredicateKind::kInside:
    case PredicateKind::kOutside:
    case PredicateKind::kBetween:
      return value::Predicate::range(k, predicate_operand_of(arg.operands()[0]),
                                     predicate_operand_of(arg.operands()[1]));
    case PredicateKind::kRegex:
      return value::Predicate::regex(arg.pattern());
    case PredicateKind::kNotRegex:
      return value::Predicate::not_regex(arg.pattern());
    case PredicateKind::kTypeOf:
      // The optional is filled by type_of, the factory that pairs this kind with a type.
      return value::Predicate::type_of(*arg.type());
    case PredicateKind::kAnd:
      return value::Predicate::and_(compile_checked(arg.children()[0]),
                                    compile_checked(arg.children()[1]));
    case PredicateKind::kOr:
      return value::Predicate::or_(compile_checked(arg.children()[0]),
                                   compile_checked(arg.children()[1]));
    case PredicateKind::kNot:
      return value::Predicate::not_(compile_checked(arg.children()[0]));
    // The one-operand kinds land here and pass their kind through unchanged. A new kind without a
    // case of its own would also be compiled from its first operand alone.
    default:
      return value::Predicate::unary(k, predicate_operand_of(arg.operands()[0]));
  }
}

}  // namespace

Result<value::Predicate> compile_predicate(const PredicateArg& arg) {
  if (arg.depth() > kMaxPredicateDepth) return fail(depth_error());
  return compile_checked(arg);
}

}  // namespace knotwarden::traversal::compiler
