/*
 * Filters traversers by the text of their element id, labels or property keys. On construction the
 * predicate is turned into a second one whose number operands are strings, because ids, labels and
 * keys are text; test() collects the texts of the current value and runs that second predicate on
 * them, while display() writes the predicate as it was given. Order comparisons of an id with a
 * number are the exception: their numbers are kept, and test() refuses each traverser with an
 * error that suggests the text form of the call.
 */
#include "knotwarden/traversal/step/filter_steps/has_token_p_step.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::Predicate;
using value::PredicateKind;
using value::PredicateOperand;
using value::TraverserKind;
using value::TraverserValue;

// A number becomes the string of its script form, so the integer 1 turns into "1". Other operands,
// and every operand when `convert` is false, are returned as they are.
PredicateOperand operand_as_text(const PredicateOperand& o, bool convert) {
  const value::Number* n = o.as_number();
  if (!convert || n == nullptr) return o;
  return PredicateOperand::string(value::ShortString(value::number_script_text(*n)));
}

bool operand_is_number(const PredicateOperand& o) { return o.as_number() != nullptr; }

}  // namespace

// Compiled predicates nest no deeper than the compiler's bound, so the
// recursion here is bounded too.
Predicate text_operand_predicate(const Predicate& p, bool keep_order_numbers) {
  // The flag spares numbers in order comparisons, ranges and the text tests of the default case;
  // equality and membership convert in either mode.
  const bool order_text = !keep_order_numbers;
  switch (p.kind()) {
    case PredicateKind::kEq:
    // Converted even when order numbers are kept, so P.eq(1) on ids looks for the id "1".
    case PredicateKind::kNeq:
      return Predicate::unary(p.kind(), operand_as_text(p.operand(), true));
    case PredicateKind::kWithin:
    case PredicateKind::kWithout: {
      std::vector<PredicateOperand> items;
      items.reserve(p.items().size());
      for (const PredicateOperand& o : p.items()) items.push_back(operand_as_text(o, true));
      return p.kind() == PredicateKind::kWithin ? Predicate::within(std::move(items))
                                                : Predicate::without(std::move(items));
    }
    // Each bound is converted by itself, so a range with one number and one string has just the
    // number changed.
    case PredicateKind::kInside:
    case PredicateKind::kOutside:
    case PredicateKind::kBetween:
      return Predicate::range(p.kind(), operand_as_text(p.low(), order_text),
                              operand_as_text(p.high(), order_text));
    case PredicateKind::kRegex:
    case PredicateKind::kNotRegex:
    case PredicateKind::kTypeOf:
      return value::clone_predicate(p);
    // The flag goes down unchanged, so a comparison nested under and, or or not is treated like
    // one at the top.
    case PredicateKind::kAnd:
      return Predicate::and_(text_operand_predicate(p.left(), keep_order_numbers),
                             text_operand_predicate(p.right(), keep_order_numbers));
    case PredicateKind::kOr:
      return Predicate::or_(text_operand_predicate(p.left(), keep_order_numbers),
                            text_operand_predicate(p.right(), keep_order_numbers));
    case PredicateKind::kNot:
      return Predicate::not_(text_operand_predicate(p.inner(), keep_order_numbers));
    default:  // lt .. gte and the six text tests
      return Predicate::unary(p.kind(), operand_as_text(p.operand(), order_text));
  }
}

// Finds a number used for ordering anywhere in the predicate tree. One is enough: a range with a
// single number bound counts, and so does one branch of an and or an or. Numbers in equality and
// membership do not count, since those have a plain text match.
bool has_numeric_order_operand(const Predicate& p) {
  switch (p.kind()) {
    case PredicateKind::kLt:
    case PredicateKind::kGt:
    case PredicateKind::kLte:
    case PredicateKind::kGte:
      return operand_is_number(p.operand());
    case PredicateKind::kInside:
    case PredicateKind::kOutside:
    case PredicateKind::kBetween:
      return operand_is_number(p.low()) || operand_is_number(p.high());
    case PredicateKind::kAnd:
    case PredicateKind::kOr:
      return has_numeric_order_operand(p.left()) || has_numeric_order_operand(p.right());
    case PredicateKind::kNot:
      return has_numeric_order_operand(p.inner());
    default:
      return false;
  }
}

// tested_ is built from the member predicate_, as the parameter has been moved from by then.
// predicate_ must therefore be declared before tested_ in the class, because members are
// initialised in declaration order.
HasTokenPStep::HasTokenPStep(Token token, Predicate predicate)
    : token_(token),
      predicate_(std::move(predicate)),
      tested_(text_operand_predicate(predicate_, token == Token::kId)) {}

// Both predicates are cloned, so the copy shares neither with the original, and tested_ need not
// be derived again.
HasTokenPStep::HasTokenPStep(const HasTokenPStep& other)
    : FilterStep(other),
      token_(other.token_),
      predicate_(value::clone_predicate(other.predicate_)),
      tested_(value::clone_predicate(other.tested_)) {}

StepId HasTokenPStep::step_id(Token token) {
  switch (token) {
    case Token::kId:
      return StepId::kHasIdP;
    case Token::kLabel:
      return StepId::kHasLabelP;
    default:
      return StepId::kHasKeyP;
  }
}

// Writes predicate_ and not tested_, so a number operand shows as the number the caller gave.
void HasTokenPStep::display(std::string& out) const {
  out += token_ == Token::kId ? "has_id(" : token_ == Token::kLabel ? "has_label(" : "has_key(";
  value::write_predicate(out, predicate_);
  out += ')';
}

// For has_id(P.gt(5)) the error carries that call and a suggested one with the string "5" as
// operand. Equality, such as P.eq(5), gives no error.
std::optional<Error> HasTokenPStep::numeric_id_error() const {
  if (token_ != Token::kId || !has_numeric_order_operand(predicate_)) return std::nullopt;
  std::string fix = "has_id(";
  // Passing false converts the order numbers too, which tested_ does not do for ids, so tested_
  // could not serve here.
  value::write_predicate(fix, text_operand_predicate(predicate_, false));
  fix += ')';
  return error::box_value_error(
      error::ValueOpError(error::ValueOpError::NumericIdComparison{describe(), std::move(fix)}));
}

Result<bool> HasTokenPStep::test(TraversalContext& ctx, const Traverser& t) const {
  // Refused per traverser, so that an empty input fails nothing.
  if (std::optional<Error> e = numeric_id_error()) return fail(std::move(*e));
  const TraverserValue& v = t.value;
  // These are views, not copies. What they point to must stay alive and unmoved until the
  // predicate has run at the end.
  std::vector<std::string_view> texts;
  // An edge's keys outlive the view they were read through here.
  std::vector<value::ShortString> edge_keys;
  switch (token_) {
    case Token::kId: {
      // Remains null when no live record is found, and the traverser is then dropped, for a vertex
      // and an edge alike.
      const value::ShortString* id = nullptr;
      if (const value::VertexRef* r = v.as_vertex()) {
        if (const graph::VertexRecord* rec = live_vertex(ctx, *r)) id = &rec->id;
      } else if (const value::EdgeRef* r = v.as_edge()) {
        if (const graph::EdgeRecord* rec = live_edge(ctx, *r)) id = &rec->id;
      } else {
        return fail(kind_cast_error({"vertex", "edge"}, v));
      }
      if (id == nullptr) return false;
      // The id is tested as a plain string with no path and with label mode off, so a string
      // operand is compared as written and never taken for a path label.
      return value::test_predicate(
          tested_, predicate_context(ctx),
          TraverserValue::computed(value::string_value_from_text(id->view())), value::kNoPath,
          /*path_labels=*/false);
    }
    case Token::kLabel: {
      if (const value::VertexRef* r = v.as_vertex()) {
        if (const graph::VertexRecord* rec = live_vertex(ctx, *r)) {
          // A vertex can have several labels, and each is handed to the predicate as a candidate.
          for (const value::ShortString& l : rec->labels) texts.push_back(l.view());
        }
      } else if (const value::EdgeRef* r = v.as_edge()) {
        if (const graph::EdgeRecord* rec = live_edge(ctx, *r)) {
          // The record holds a label reference that the graph resolves to text. If it resolves to
          // nothing, the list stays empty.
          if (std::optional<std::string_view> l = ctx.graph->edge_label_text(rec->label)) {
            texts.push_back(*l);
          }
        }
      } else {
        return fail(kind_cast_error({"vertex", "edge"}, v));
      }
      break;
    }
    case Token::kKey: {
      const auto stored_keys = [&texts](const value::PropertyMap* props) {
        if (props == nullptr) return;
        for (const auto& entry : *props) texts.push_back(entry.key().view());
      };
      switch (v.kind()) {
        // A property reference answers with its own key, and its element is not looked up, so a
        // stale element makes no difference here.
        case TraverserKind::kVertexProperty:
          texts.push_back(v.as_vertex_property()->key.view());
          break;
        case TraverserKind::kEdgeProperty:
          texts.push_back(v.as_edge_property()->key.view());
          break;
        case TraverserKind::kPathProperty:
          texts.push_back(v.as_path_property()->key.view());
          break;
        case TraverserKind::kVertex:
          if (const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex())) {
            stored_keys(&rec->properties);
          }
          break;
        case TraverserKind::kEdge:
          if (const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge())) {
            const graph::EdgeProperties props = ctx.graph->edge_properties(*rec);
            // Two loops are needed: the views are taken after edge_keys has stopped growing,
            // because a push_back may move the strings and leave earlier views dangling.
            for (const auto& entry : *props) edge_keys.push_back(entry.key());
            for (const value::ShortString& k : edge_keys) texts.push_back(k.view());
          }
          break;
        case TraverserKind::kRecord:
          if (v.as_record()->keys != nullptr) {
            for (const value::ShortString& k : *v.as_record()->keys) texts.push_back(k.view());
          }
          break;
        case TraverserKind::kObject:
          // Map keys without a text form are skipped, not reported as errors.
          for (const value::TraverserMapEntry& e : *v.as_object()) {
            if (std::optional<std::string_view> k = key_like_text(e.key)) texts.push_back(*k);
          }
          break;
        default:
          return fail(
              kind_cast_error({"vertex", "vertexProperty", "edge", "edgeProperty", "object"}, v));
      }
      break;
    }
  }
  // A vertex or edge with no live record arrives here with an empty list under the label and key
  // tokens, not with an error.
  return value::test_predicate_on_labels(tested_, texts);
}

}  // namespace knotwarden::traversal::step
