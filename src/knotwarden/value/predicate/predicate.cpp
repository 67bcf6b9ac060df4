/*
 * Builds, copies, destroys and prints predicate trees. A predicate is a kind plus a variant
 * payload: leaves hold operands, a pattern or a type, and composites own their children through
 * unique_ptr. Copying, destroying and printing walk the tree with explicit stacks, so nesting
 * depth costs heap memory instead of call stack. The factories pair kind and payload, and the rest
 * of the code relies on that pairing.
 */
#include "knotwarden/value/predicate/predicate.hpp"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace knotwarden::value {

// Covers leaves that are negative in themselves. kNot is a composite and answers false here,
// whatever it wraps.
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

// The kind is not checked: it must be one that takes a single operand, because the writer chooses
// what to read from the payload by kind. The same holds for range and its two bounds.
Predicate Predicate::unary(PredicateKind kind, PredicateOperand operand) {
  // Payload alternatives are chosen by position, and children() looks up 5 and 6 by number, so
  // reordering the variant means changing these indices together.
  return Predicate(kind, Payload(std::in_place_index<0>, std::move(operand)));
}
Predicate Predicate::within(std::vector<PredicateOperand> items) {
  return Predicate(PredicateKind::kWithin, Payload(std::in_place_index<1>, std::move(items)));
}
Predicate Predicate::without(std::vector<PredicateOperand> items) {
  return Predicate(PredicateKind::kWithout, Payload(std::in_place_index<1>, std::move(items)));
}
Predicate Predicate::range(PredicateKind kind, PredicateOperand low, PredicateOperand high) {
  // The bounds are kept in the order given; nothing here swaps them when low is greater than high.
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

// Gives two entries for and/or, one for not and none for a leaf. The span points into this
// predicate's payload, so it must not be used after the payload is replaced. Entries can be null
// while a copy is being filled in or after the destructor has taken a child out.
std::span<std::unique_ptr<Predicate>> Predicate::children() noexcept {
  if (Pair* pair = std::get_if<5>(&payload_)) return *pair;
  if (auto* inner = std::get_if<6>(&payload_)) return {inner, 1};
  return {};
}

std::span<const std::unique_ptr<Predicate>> Predicate::children() const noexcept {
  if (const Pair* pair = std::get_if<5>(&payload_)) return *pair;
  if (const auto* inner = std::get_if<6>(&payload_)) return {inner, 1};
  return {};
}

// Copies one node without descending. A composite keeps its alternative with null children, so the
// copy's children() has the same size as the source's and the copy constructor can fill it by
// index. Leaf payloads are copied whole; for a regex that copies the shared pointer, so both
// predicates use one compiled program.
Predicate::Payload Predicate::copy_payload_without_children(const Payload& p) {
  return std::visit(
      [](const auto& v) -> Payload {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Pair>) {
          return Payload(std::in_place_index<5>, Pair{});
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Predicate>>) {
          return Payload(std::in_place_index<6>, nullptr);
        } else {
          return Payload(v);
        }
      },
      p);
}

// Level by level with an explicit stack of (source, copy) pairs whose
// children are still to make.
Predicate::Predicate(const Predicate& other)
    : kind_(other.kind_), payload_(copy_payload_without_children(other.payload_)) {
  std::vector<std::pair<const Predicate*, Predicate*>> pending{{&other, this}};
  while (!pending.empty()) {
    // Taken by value, because pop_back destroys the entry and the pushes below may reallocate the
    // stack.
    const auto [from, to] = pending.back();
    pending.pop_back();
    const auto sources = from->children();
    const auto copies = to->children();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Predicate& child = *sources[i];
      // For a.and(not(b)), the first round makes a and a childless not; the second takes the not
      // and makes b; the last rounds find no children and end the loop.
      copies[i] = std::make_unique<Predicate>(
          Predicate(child.kind_, copy_payload_without_children(child.payload_)));
      // The raw pointer stays valid because the new node lives on the heap and is already owned by
      // its parent in the copy.
      pending.emplace_back(&child, copies[i].get());
    }
  }
}

Predicate& Predicate::operator=(const Predicate& other) {
  // The full copy is made before the old content is given up, so a copy that throws leaves this
  // predicate unchanged, and other may even be one of its own descendants. The temporary must bind
  // to a move assignment; otherwise this statement would call itself.
  if (this != &other) *this = Predicate(other);
  return *this;
}

// Children are taken out with an explicit stack and die childless, so that
// destroying never recurses.
Predicate::~Predicate() {
  std::vector<std::unique_ptr<Predicate>> pending;
  auto detach = [&pending](Predicate& p) {
    for (std::unique_ptr<Predicate>& child : p.children()) {
      // Moving a child out leaves null in the parent, and null entries are skipped, so a predicate
      // whose children were already moved away is handled too.
      if (child != nullptr) pending.push_back(std::move(child));
    }
  };
  detach(*this);
  while (!pending.empty()) {
    std::unique_ptr<Predicate> next = std::move(pending.back());
    pending.pop_back();
    // Empties the node before next goes out of scope. Its own destructor then finds no children,
    // so destructor calls nest one level deep at most, however deep the tree is.
    detach(*next);
  }
}

namespace {

std::string_view unary_prefix(PredicateKind k) {
  switch (k) {
    case PredicateKind::kEq: return "P.eq(";
    case PredicateKind::kNeq: return "P.neq(";
    case PredicateKind::kLt: return "P.lt(";
    case PredicateKind::kGt: return "P.gt(";
    case PredicateKind::kLte: return "P.lte(";
    case PredicateKind::kGte: return "P.gte(";
    // The opening includes the list bracket, which the writer closes with "])"; the two have to
    // change together.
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
    // And/or are written between their operands, so they have no opening text.
    case PredicateKind::kAnd:
    case PredicateKind::kOr: break;
  }
  return "";
}

}  // namespace

namespace {

// One predicate of the script form: a leaf in full; a composite's opening,
// with its children and the text between them pushed on `todo` (a stack, so
// pushed last first).
void write_predicate_level(std::string& out, const Predicate& p,
                           std::vector<std::variant<const Predicate*, std::string_view>>& todo) {
  switch (p.kind()) {
    case PredicateKind::kWithin:
    case PredicateKind::kWithout: {
      out += unary_prefix(p.kind());
      bool first = true;
      for (const PredicateOperand& item : p.items()) {
        // The separator goes before each item except the first, so an empty list is written as
        // P.within([]).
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
      // Writes the source text kept by CompiledPattern, since the compiled program is not what the
      // script form shows.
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
      // Pushed in reverse of the output. For and_(P.gt(1), P.lt(5)) the stack yields the left
      // side, ".and(", the right side and ")", which gives P.gt(1).and(P.lt(5)). The left side
      // gets no parentheses of its own, so or_(a, b) on the left of an and reads a.or(b).and(c).
      todo.emplace_back(std::string_view(")"));
      todo.emplace_back(&p.right());
      todo.emplace_back(p.kind() == PredicateKind::kAnd ? std::string_view(".and(")
                                                        : std::string_view(".or("));
      todo.emplace_back(&p.left());
      return;
    case PredicateKind::kNot:
      out += unary_prefix(p.kind());
      todo.emplace_back(std::string_view(")"));
      todo.emplace_back(&p.inner());
      return;
    default:
      // The remaining kinds hold a single operand. A new kind with another payload needs its own
      // case above, or it would be read as one.
      out += unary_prefix(p.kind());
      write_json_scalar(out, p.operand());
      out += ")";
      return;
  }
}

}  // namespace

void write_predicate(std::string& out, const Predicate& p) {
  std::vector<std::variant<const Predicate*, std::string_view>> todo{&p};
  while (!todo.empty()) {
    // Copied before the pop, as write_predicate_level pushes onto the same vector and could move
    // its storage. The text pieces view string literals, so they outlive the stack.
    const auto next = todo.back();
    todo.pop_back();
    if (const auto* text = std::get_if<std::string_view>(&next)) {
      out += *text;
    } else {
      write_predicate_level(out, *std::get<const Predicate*>(next), todo);
    }
  }
}

std::string fmt_predicate(const Predicate& predicate) {
  std::string out;
  // write_predicate appends to its target without clearing it, so a fresh string is what makes the
  // result hold this predicate alone.
  write_predicate(out, predicate);
  return out;
}

}  // namespace knotwarden::value
