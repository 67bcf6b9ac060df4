#include "knotwarden/traversal/compiler/predicate_arg.hpp"

#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/text_form.hpp"

namespace knotwarden::traversal::compiler {

using value::PredicateKind;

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

PredicateArg PredicateArg::and_(PredicateArg left, PredicateArg right) {
  PredicateArg p(PredicateKind::kAnd);
  p.children_.push_back(std::move(left));
  p.children_.push_back(std::move(right));
  return p;
}

PredicateArg PredicateArg::or_(PredicateArg left, PredicateArg right) {
  PredicateArg p(PredicateKind::kOr);
  p.children_.push_back(std::move(left));
  p.children_.push_back(std::move(right));
  return p;
}

PredicateArg PredicateArg::not_(PredicateArg inner) {
  PredicateArg p(PredicateKind::kNot);
  p.children_.push_back(std::move(inner));
  return p;
}

value::PredicateOperand predicate_operand_of(const value::Value& v) {
  using value::PredicateOperand;
  if (v.is_null()) return PredicateOperand::null();
  if (const std::optional<bool> b = v.as_bool()) return PredicateOperand::boolean(*b);
  if (const value::Number* n = v.as_number()) return PredicateOperand::number(*n);
  if (const value::ShortString* s = v.as_string()) return PredicateOperand::string(*s);
  if (const std::optional<value::Uuid128> u = v.as_uuid()) return PredicateOperand::uuid(*u);
  return PredicateOperand::string(value::ShortString(value::value_text(v)));
}

namespace {

std::vector<value::PredicateOperand> operands_of(const std::vector<value::Value>& values) {
  std::vector<value::PredicateOperand> out;
  out.reserve(values.size());
  for (const value::Value& v : values) out.push_back(predicate_operand_of(v));
  return out;
}

// Recursion is safe here: the depth was checked before.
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
      return value::Predicate::type_of(*arg.type());
    case PredicateKind::kAnd:
      return value::Predicate::and_(compile_checked(arg.children()[0]),
                                    compile_checked(arg.children()[1]));
    case PredicateKind::kOr:
      return value::Predicate::or_(compile_checked(arg.children()[0]),
                                   compile_checked(arg.children()[1]));
    case PredicateKind::kNot:
      return value::Predicate::not_(compile_checked(arg.children()[0]));
    default:
      return value::Predicate::unary(k, predicate_operand_of(arg.operands()[0]));
  }
}

// The nesting depth of `arg`, walked with an explicit stack; stops counting
// once past the limit.
std::uint32_t predicate_depth(const PredicateArg& arg) {
  std::uint32_t deepest = 0;
  std::vector<std::pair<const PredicateArg*, std::uint32_t>> stack{{&arg, 1}};
  while (!stack.empty()) {
    auto [p, depth] = stack.back();
    stack.pop_back();
    if (depth > deepest) deepest = depth;
    if (deepest > kMaxPredicateDepth) break;
    for (const PredicateArg& c : p->children()) stack.emplace_back(&c, depth + 1);
  }
  return deepest;
}

}  // namespace

Result<value::Predicate> compile_predicate(const PredicateArg& arg) {
  const std::uint32_t depth = predicate_depth(arg);
  if (depth > kMaxPredicateDepth) {
    return fail(error::resource_limit_error(kMaxPredicateDepthKey, kMaxPredicateDepth, std::nullopt));
  }
  return compile_checked(arg);
}

}  // namespace knotwarden::traversal::compiler
