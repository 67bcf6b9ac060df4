#include "knotwarden/value/predicate/predicate.hpp"

#include <string_view>
#include <utility>

namespace knotwarden::value {

bool is_negated_leaf(PredicateKind k) {
  switch (k) {
    case PredicateKind::kNeq:
    case PredicateKind::kWithout:
    case PredicateKind::kNotStartingWith:
    case PredicateKind::kNotEndingWith:
    case PredicateKind::kNotContaining:
    case PredicateKind::kNotRegex:
      return true;
    default:
      return false;
  }
}

Predicate Predicate::unary(PredicateKind kind, PredicateOperand operand) {
  return Predicate(kind, Payload(std::in_place_index<0>, std::move(operand)));
}
Predicate Predicate::within(std::vector<PredicateOperand> items) {
  return Predicate(PredicateKind::kWithin, Payload(std::in_place_index<1>, std::move(items)));
}
Predicate Predicate::without(std::vector<PredicateOperand> items) {
  return Predicate(PredicateKind::kWithout, Payload(std::in_place_index<1>, std::move(items)));
}
Predicate Predicate::range(PredicateKind kind, PredicateOperand low, PredicateOperand high) {
  return Predicate(kind, Payload(std::in_place_index<2>, Range{std::move(low), std::move(high)}));
}
Predicate Predicate::regex(CompiledPatternRef pattern) {
  return Predicate(PredicateKind::kRegex, Payload(std::in_place_index<3>, std::move(pattern)));
}
Predicate Predicate::not_regex(CompiledPatternRef pattern) {
  return Predicate(PredicateKind::kNotRegex, Payload(std::in_place_index<3>, std::move(pattern)));
}
Predicate Predicate::type_of(GType type) {
  return Predicate(PredicateKind::kTypeOf, Payload(std::in_place_index<4>, std::move(type)));
}
Predicate Predicate::and_(Predicate left, Predicate right) {
  return Predicate(PredicateKind::kAnd,
                   Payload(std::in_place_index<5>,
                           Pair{std::make_unique<Predicate>(std::move(left)),
                                std::make_unique<Predicate>(std::move(right))}));
}
Predicate Predicate::or_(Predicate left, Predicate right) {
  return Predicate(PredicateKind::kOr,
                   Payload(std::in_place_index<5>,
                           Pair{std::make_unique<Predicate>(std::move(left)),
                                std::make_unique<Predicate>(std::move(right))}));
}
Predicate Predicate::not_(Predicate inner) {
  return Predicate(PredicateKind::kNot,
                   Payload(std::in_place_index<6>, std::make_unique<Predicate>(std::move(inner))));
}

Predicate::Payload Predicate::copy_payload(const Payload& p) {
  if (const Pair* pair = std::get_if<Pair>(&p)) {
    return Payload(std::in_place_index<5>, Pair{std::make_unique<Predicate>(*(*pair)[0]),
                                                std::make_unique<Predicate>(*(*pair)[1])});
  }
  if (const auto* inner = std::get_if<std::unique_ptr<Predicate>>(&p)) {
    return Payload(std::in_place_index<6>, std::make_unique<Predicate>(**inner));
  }
  return std::visit(
      [](const auto& v) -> Payload {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Pair> || std::is_same_v<T, std::unique_ptr<Predicate>>) {
          return Payload();  // handled above
        } else {
          return Payload(v);
        }
      },
      p);
}

Predicate::Predicate(const Predicate& other)
    : kind_(other.kind_), payload_(copy_payload(other.payload_)) {}

Predicate& Predicate::operator=(const Predicate& other) {
  if (this != &other) {
    Payload copy = copy_payload(other.payload_);
    kind_ = other.kind_;
    payload_ = std::move(copy);
  }
  return *this;
}

Predicate::~Predicate() = default;

namespace {

std::string_view unary_prefix(PredicateKind k) {
  switch (k) {
    case PredicateKind::kEq: return "P.eq(";
    case PredicateKind::kNeq: return "P.neq(";
    case PredicateKind::kLt: return "P.lt(";
    case PredicateKind::kGt: return "P.gt(";
    case PredicateKind::kLte: return "P.lte(";
    case PredicateKind::kGte: return "P.gte(";
    case PredicateKind::kWithin: return "P.within([";
    case PredicateKind::kWithout: return "P.without([";
    case PredicateKind::kInside: return "P.inside(";
    case PredicateKind::kOutside: return "P.outside(";
    case PredicateKind::kBetween: return "P.between(";
    case PredicateKind::kStartingWith: return "TextP.starting_with(";
    case PredicateKind::kNotStartingWith: return "TextP.not_starting_with(";
    case PredicateKind::kEndingWith: return "TextP.ending_with(";
    case PredicateKind::kNotEndingWith: return "TextP.not_ending_with(";
    case PredicateKind::kContaining: return "TextP.containing(";
    case PredicateKind::kNotContaining: return "TextP.not_containing(";
    case PredicateKind::kRegex: return "TextP.regex(";
    case PredicateKind::kNotRegex: return "TextP.not_regex(";
    case PredicateKind::kTypeOf: return "P.typeOf(";
    case PredicateKind::kNot: return "P.not(";
    case PredicateKind::kAnd:
    case PredicateKind::kOr: break;
  }
  return "";
}

}  // namespace

void write_predicate(std::string& out, const Predicate& p) {
  switch (p.kind()) {
    case PredicateKind::kWithin:
    case PredicateKind::kWithout: {
      out += unary_prefix(p.kind());
      bool first = true;
      for (const PredicateOperand& item : p.items()) {
        if (!first) out += ", ";
        first = false;
        write_json_scalar(out, item);
      }
      out += "])";
      return;
    }
    case PredicateKind::kInside:
    case PredicateKind::kOutside:
    case PredicateKind::kBetween:
      out += unary_prefix(p.kind());
      write_json_scalar(out, p.low());
      out += ", ";
      write_json_scalar(out, p.high());
      out += ")";
      return;
    case PredicateKind::kRegex:
    case PredicateKind::kNotRegex:
      out += unary_prefix(p.kind());
      write_operand_string(out, p.pattern()->pattern());
      out += ")";
      return;
    case PredicateKind::kTypeOf:
      out += unary_prefix(p.kind());
      out += gtype_name(p.type());
      out += ")";
      return;
    case PredicateKind::kAnd:
    case PredicateKind::kOr:
      write_predicate(out, p.left());
      out += p.kind() == PredicateKind::kAnd ? ".and(" : ".or(";
      write_predicate(out, p.right());
      out += ")";
      return;
    case PredicateKind::kNot:
      out += unary_prefix(p.kind());
      write_predicate(out, p.inner());
      out += ")";
      return;
    default:
      out += unary_prefix(p.kind());
      write_json_scalar(out, p.operand());
      out += ")";
      return;
  }
}

std::string fmt_predicate(const Predicate& predicate) {
  std::string out;
  write_predicate(out, predicate);
  return out;
}

}  // namespace knotwarden::value
