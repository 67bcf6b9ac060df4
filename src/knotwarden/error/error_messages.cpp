// The one-line messages of every error record. Placeholders are filled with
// the field texts as they are; integers are written in decimal.
#include <array>
#include <cerrno>
#include <cstring>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {

using internal::cat;
using internal::dec;
using internal::Overloaded;

namespace {

// " (limit {max}, reached {observed})" and its shorter forms.
std::string limit_detail(std::optional<std::uint64_t> max, std::optional<std::uint64_t> observed) {
  // The tests ask whether a value is present, not whether it is nonzero, so a limit of 0 is still
  // printed. With max 100 and observed 101 the result is " (limit 100, reached 101)". The leading
  // space belongs to the result, which lets callers append it without a separator.
  if (max && observed) return cat(" (limit ", dec(*max), ", reached ", dec(*observed), ")");
  if (max) return cat(" (limit ", dec(*max), ")");
  if (observed) return cat(" (reached ", dec(*observed), ")");
  // With neither number known the detail is empty and the caller's sentence simply ends.
  return {};
}

// Builds one line from a chain of nested StepFailed records: the address comes from the whole run,
// the step name from the deepest record reachable without crossing a camel mark, and the element
// id from the outermost record. An outer record with step 2 around one with child 0 and step 1
// gives "Step #2.0.1 '...' execution failed".
std::string step_failed_message(const TraverserError::StepFailed& outer) {
  // The run of consecutive StepFailed records, outermost first.
  std::vector<const TraverserError::StepFailed*> run;
  // The loop header has no increment because the body advances rec. The walk ends at a record
  // without a source or at a source of another kind. That other error's text is not part of this
  // message.
  for (const TraverserError::StepFailed* rec = &outer; rec != nullptr;) {
    run.push_back(rec);
    rec = rec->source ? rec->source->get_if<TraverserError::StepFailed>() : nullptr;
  }
  std::vector<std::string> items;
  bool any_index = false;
  // Each record adds its child index, if it has one, and then its step index, so the numbers read
  // from the outside in.
  for (const auto* rec : run) {
    if (rec->child_index) {
      items.push_back(dec(*rec->child_index));
      any_index = true;
    }
    if (rec->step_index) {
      items.push_back(dec(*rec->step_index));
      any_index = true;
    } else {
      // An unknown step index still takes a place, so the later numbers keep their depth. A middle
      // record without one gives an address such as "#2.?.1".
      items.emplace_back("?");
    }
  }
  std::string address;
  // Without a single known index the items would be nothing but question marks, so the address is
  // left out and the message starts "Step '".
  if (any_index) {
    address.push_back('#');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) address.push_back('.');
      address.append(items[i]);
    }
    // The space is part of the address, so an empty address leaves no double space before the
    // quoted name.
    address.push_back(' ');
  }
  // The named record: descend while the next source is a StepFailed that is
  // still in snake spelling (a camel mark is the boundary of a respelled run).
  const TraverserError::StepFailed* named = &outer;
  // Only the next record's spelling is tested, never that of outer, so named is valid even when
  // outer itself carries a camel mark. The address above does not stop at this boundary, so it can
  // reach deeper than the record that is named.
  for (;;) {
    const auto* next =
        named->source ? named->source->get_if<TraverserError::StepFailed>() : nullptr;
    if (next == nullptr || next->spelling != Spelling::kSnake) break;
    named = next;
  }
  // The step name passes through cut_quoted before it is set between the quotes written here.
  std::string out = cat("Step ", address, "'", internal::cut_quoted(named->step_name), "' execution failed");
  // The id is read from outer and not from named, so an id held by a deeper record does not
  // appear.
  if (outer.element_id) out += cat(" for element ID '", *outer.element_id, "'");
  return out;
}

// The expression goes through cut_quoted_json and gets no quotes from this function, unlike the
// step name in step_failed_message.
std::string math_expression_message(const TraverserError::MathExpression& e) {
  return cat("math(", internal::cut_quoted_json(e.expr), ") failed at column ", dec(e.column),
             ": ", e.message);
}

}  // namespace

// ---- TraverserError --------------------------------------------------------

std::string TraverserError::message() const {
  using TE = TraverserError;
  // The visitor names each alternative and has no catch-all, so a new variant does not compile
  // until it has a message. The lambdas must all return std::string, which is why bare literals
  // are wrapped. Nested families answer with their own message() and get no prefix. Spelled does
  // the same through its source, and gives an empty string when that source is null.
  return std::visit(
      Overloaded{
          [](const ValueOpError& e) { return e.message(); },
          [](const GraphError& e) { return e.message(); },
          [](const GraphIoError& e) { return e.message(); },
          [](const ScriptError& e) { return e.message(); },
          [](const SchemaError& e) { return e.message(); },
          [](const TE::StepFailed& e) { return step_failed_message(e); },
          [](const TE::QueryExecution& e) { return cat("Query execution error: ", e.reason); },
          [](const TE::NotImplemented& e) {
            return cat("Feature not implemented yet: ", e.feature);
          },
          [](const TE::PathArenaExhausted& e) {
            return cat("Path tracking exhausted: the traversal recorded more than ",
                       dec(e.capacity), " path positions");
          },
          [](const TE::SackArenaExhausted& e) {
            return cat("Sack storage exhausted: the traversal stored more than ", dec(e.capacity),
                       " sack values");
          },
          [](const TE::Timeout& e) {
            return cat("Traversal exceeded evaluationTimeout of ", dec(e.limit_ms), " ms (ran ",
                       dec(e.elapsed_ms), " ms)");
          },
          [](const TE::Cancelled& e) {
            return cat("Traversal cancelled after ", dec(e.elapsed_ms), " ms");
          },
          [](const TE::InvalidOption& e) {
            return cat("Invalid value for option '", e.key, "': ", e.reason);
          },
          [](const TE::LockedOption& e) {
            return cat("Option '", e.key,
                       "' is locked by this instance's execution policy and cannot be set by a "
                       "query");
          },
          [](const TE::PermissionDenied& e) {
            // The request is optional. When it is null the parentheses stay and are empty, as in
            // "Permission denied for 'x' (): ...".
            const std::string request = e.request ? e.request->text() : std::string();
            return cat("Permission denied for '", e.step, "' (", request, "): ", e.reason);
          },
          [](const TE::RepeatLimitExceeded& e) {
            // The loop name carries its own leading space, so an unnamed loop reads "repeat()
            // exceeded the loop limit of 10 iterations" and a named one "repeat() loop 'a'
            // exceeded ...".
            const std::string loop = e.loop_name ? cat(" loop '", *e.loop_name, "'") : "";
            return cat("repeat()", loop, " exceeded the loop limit of ", dec(e.max_loops),
                       " iterations");
          },
          [](const TE::BulkOverflow& e) {
            // 2^63 - 1 is the largest signed 64-bit integer. It is fixed text here, so it has to
            // change by hand if the counter's range ever does.
            return cat("The number of traversers at step '", e.step,
                       "' is too large to count (more than 2^63 - 1)");
          },
          [](const TE::BulkExpansionLimit& e) {
            return cat("Step '", e.step, "' would have to materialize ", dec(e.requested),
                       " values, more than the limit of ", dec(e.limit), " (bulk.max_expansion)");
          },
          [](const TE::ResourceLimitExceeded& e) {
            // Both numbers may be missing. limit_detail then adds nothing and the message ends at
            // "exceeded".
            return cat("Resource limit '", e.limit, "' exceeded", limit_detail(e.max, e.observed));
          },
          [](const TE::UnknownLoopName& e) {
            std::string active;
            // The list appears only when some loop is active, which avoids an empty "(active
            // loops: )". With active loops a and b the tail is " (active loops: a, b)", in the
            // order the record holds them.
            if (!e.active.empty()) {
              active = " (active loops: ";
              for (std::size_t i = 0; i < e.active.size(); ++i) {
                if (i != 0) active.append(", ");
                active.append(e.active[i]);
              }
              active.push_back(')');
            }
            return cat("loops(\"", e.name, "\") names no enclosing repeat()", active);
          },
          [](const TE::RepeatWithoutBody& e) {
            return cat(e.modulator,
                       " modulates a repeat() step, but the traversal has no repeat() for it");
          },
          [](const TE::RepeatInject&) {
            return std::string("inject() is not allowed as a step of a repeat() body");
          },
          [](const TE::OptionWithoutBranch& e) {
            return cat(e.modulator,
                       " modulates a choose(traversal)/branch(traversal) or merge_v()/merge_e() "
                       "step, but the traversal has none for it (or it already has "
                       "choose(predicate, onTrue, onFalse)'s two fixed branches)");
          },
          [](const TE::OtherVWithoutOrigin& e) {
            return cat(
                "other_v() found no vertex earlier in the traversal to compare against edge ",
                e.edge);
          },
          [](const TE::InvalidRange& e) {
            // The bracket and the parenthesis show a half-open range: low is included and high is
            // not. The reason says which rule the two numbers broke.
            return cat("Invalid range [", dec(e.low), ", ", dec(e.high), "): ", e.reason);
          },
          [](const TE::InvalidModulator& e) {
            // The number after # is the stored position, printed without any adjustment, so
            // whoever fills the record decides where counting starts.
            return cat("`", e.step, "()` cannot use its ", e.modulator, " #", dec(e.position),
                       ": ", e.reason);
          },
          [](const TE::SourceStepInChild& e) {
            return cat("`", e.step,
                       "()` configures the traversal source g and cannot be used inside a child "
                       "traversal");
          },
          [](const TE::UnsupportedCardinality& e) {
            const std::string_view card = cardinality_text(e.cardinality);
            // The edge case is decided first, because cardinality applies to vertices only and the
            // advice about one value per key would not help there.
            if (e.on_edge) {
              return cat("Property cardinality can only be set for a Vertex: ", e.step,
                         "(Cardinality.", card, ", ..) was applied to an edge");
            }
            return cat("Cardinality.", card,
                       " is not supported: Knotwarden stores one value per property key (",
                       e.step, "() would write a second value)");
          },
          [](const TE::TokenPropertyOutsideAdd& e) {
            // The token is compared as exact text. "T.label" gets the vertex label wording, and
            // any other token falls through to the id wording below, so a further token kind would
            // need a branch of its own.
            if (e.token == "T.label") {
              return cat("property(", e.token,
                         ", ..) can only set the label of a vertex add_v() is creating (an "
                         "edge's label comes from add_e(label))");
            }
            return cat("property(", e.token,
                       ", ..) can only set the id of an element add_v()/add_e() is creating");
          },
          [](const TE::InvalidMergeMap& e) {
            return cat(e.reason, " (in ", e.argument, " of ", e.step, "())");
          },
          [](const TE::MergeOverride& e) {
            // Both values are shown beside the key, so the reader sees the conflict between the
            // merge argument and option(onCreate) without looking up either map.
            return cat("option(onCreate) cannot override values from merge() argument: ", e.key,
                       " is ", e.merge_value, " in ", e.step, "() but ", e.on_create_value,
                       " in option(onCreate)");
          },
          [](const TE::MergeVertexUnresolved& e) { return e.reason; },
          [](const TE::Fail& e) {
            // The user's text comes first and the value that reached fail() follows in
            // parentheses.
            return cat(e.message, " (fail() reached by ", e.value, ")");
          },
          [](const TE::MathExpression& e) { return math_expression_message(e); },
          [](const TE::Spelled& e) { return e.source ? e.source->message() : std::string(); },
      },
      v_);
}

// ---- ValueOpError ----------------------------------------------------------

std::string ValueOpError::message() const {
  using VE = ValueOpError;
  // List and string function inputs share this one sentence, so their wording cannot drift apart.
  // The two handlers capture by reference to reach it, which is fine because std::visit calls them
  // before this function returns.
  const auto function_input = [](std::string_view step, std::string_view expected,
                                 std::string_view operand, std::string_view actual) {
    return cat("The ", step, "() step takes a ", expected, " as its ", operand, ", but got ",
               actual);
  };
  // As in TraverserError::message(), there is no catch-all, so a new variant has to be given its
  // text here before the code compiles.
  return std::visit(
      Overloaded{
          [](const VE::CastException& e) {
            return cat("Cast exception: expected type [", e.expected, "], got type '", e.actual,
                       "'");
          },
          [](const VE::IncomparableValues& e) {
            // The value that broke the ordering is named first, then the type of the values it was
            // compared among.
            return cat("Step '", e.step, "' cannot order a ", e.actual, " value among ",
                       e.expected, " values");
          },
          [](const VE::PropertyNotFound& e) {
            return cat("Property '", e.key, "' not found on element type '", e.element_type, "'");
          },
          [](const VE::UndeclaredLabel& e) {
            return cat("Step label '", e.label, "' is never declared in this query");
          },
          [](const VE::InvalidTypeOperation& e) {
            return cat("Invalid operation '", e.op, "' between types '", e.type_a, "' and '",
                       e.type_b, "'");
          },
          [](const VE::PathNotDefined&) {
            return std::string("Path is not defined or initialized for traverser");
          },
          [](const VE::InvalidNumber& e) {
            return cat("Invalid numeric value or conversion: ", e.reason);
          },
          [](const VE::UnsupportedCastTarget& e) {
            return cat("Unsupported cast target '", e.target, "'");
          },
          [](const VE::LocalElementType& e) {
            // This text shares the "Cast exception:" start with CastException above but adds the
            // element's index, so one bad entry can be found in a long list.
            return cat("Cast exception: The ", e.step, "(local) step can only take ", e.accepts,
                       ", but element ", dec(e.index), " of the list has type '", e.actual, "'");
          },
          [](const VE::LabelStepElementKind& e) {
            return cat("The ", e.step, "() step takes ", e.expected, ", but got a value of type '",
                       e.actual, "'");
          },
          [&](const VE::ListFunctionInput& e) {
            return function_input(e.step, e.expected, e.operand, e.actual);
          },
          [&](const VE::StringFunctionInput& e) {
            return function_input(e.step, e.expected, e.operand, e.actual);
          },
          [](const VE::SampleWeight& e) {
            return cat(
                "The sample() step weighs each traverser by its by() value, which must be a "
                "number of at least 0, but got ",
                e.actual);
          },
          [](const VE::InvalidJsonPath& e) {
            return cat("Invalid JSONPath '", e.path, "': ", e.reason);
          },
          [](const VE::InvalidGlobPattern& e) {
            // The position is printed as stored, ahead of the reason, so the faulty spot in the
            // pattern can be found.
            return cat("Invalid glob pattern '", e.pattern, "' at position ", dec(e.position), ": ",
                       e.reason);
          },
          [](const VE::InvalidRegex& e) {
            return cat("Invalid regular expression '", e.pattern, "': ", e.reason);
          },
          [](const VE::NumericIdComparison& e) {
            return cat(e.step, " compares element ids with a number, but element ids are strings");
          },
          [](const VE::OperatorFailed& e) {
            // The failure kind is a variant of its own, so a second visit picks the sentence. The
            // inner lambdas capture the outer record because the operator and both operands live
            // there, while the kind adds at most the expected type.
            return std::visit(
                Overloaded{
                    [&](const OperatorFailure::Overflow&) {
                      return cat("Operator '", e.op, "' overflowed the int64 range combining ",
                                 e.left, " with ", e.right);
                    },
                    [&](const OperatorFailure::DivisionByZero&) {
                      return cat("Operator '", e.op, "' cannot divide ", e.left, " by ", e.right,
                                 ": division by zero");
                    },
                    [&](const OperatorFailure::IncompatibleOperands& f) {
                      // This is the only kind that carries data of its own, which is why its
                      // parameter is named and the other two are not.
                      return cat("Operator '", e.op, "' cannot combine ", e.left, " with ",
                                 e.right, ": expected ", f.expected);
                    },
                },
                e.kind.v);
          },
      },
      v_);
}

// ---- JsonPathError ---------------------------------------------------------

namespace {
// Picks "an" when the first character is a lower-case vowel, otherwise "a": "array" and "object"
// take "an", "string" takes "a". It looks at the letter and not the sound, so it suits type names
// in lower case.
std::string_view article_for(std::string_view noun) {
  if (!noun.empty()) {
    // front() on an empty view is undefined, so the length is checked first. An empty noun falls
    // through to "a".
    switch (noun.front()) {
      case 'a': case 'e': case 'i': case 'o': case 'u': return "an";
      default: break;
    }
  }
  return "a";
}
}  // namespace

// These texts start in lower case and have no full stop, so they can follow a colon inside a
// longer message.
std::string JsonPathError::message() const {
  using JE = JsonPathError;
  return std::visit(
      Overloaded{
          [](const JE::FirstSegmentNotName&) {
            return std::string("the first segment must name the property, not an index");
          },
          [](const JE::KeyOnNonObject& e) {
            // The noun is passed twice, once to choose the article and once to be printed, giving
            // for example "'a.b' is an array, not an object, ...".
            return cat("'", e.at, "' is ", article_for(e.found), " ", e.found,
                       ", not an object, so a key cannot be set on it");
          },
          [](const JE::IndexOnNonArray& e) {
            return cat("'", e.at, "' is ", article_for(e.found), " ", e.found,
                       ", not an array, so an index cannot be used on it");
          },
          [](const JE::IndexOutOfRange& e) {
            // The index and the length appear together, so an index equal to the length, one past
            // the end, is easy to recognise.
            return cat("index ", dec(e.index), " is out of range for the array '", e.at,
                       "' of length ", dec(e.len));
          },
          [](const JE::MissingArray& e) {
            return cat("the array '", e.at,
                       "' does not exist, and an index segment never creates one");
          },
          [](const JE::CardinalityWithPath&) {
            return std::string("property(Cardinality, jpath(..), value) is not supported");
          },
      },
      v_);
}

// ---- GraphError ------------------------------------------------------------

std::string GraphError::message() const {
  using GE = GraphError;
  // Schema and definition errors nested here answer with their own text, so the message does not
  // show that they came through a graph error.
  return std::visit(
      Overloaded{
          [](const GE::VertexNotFound& e) {
            return cat("Vertex with ID '", e.id, "' was not found in the graph");
          },
          [](const GE::EdgeNotFound& e) {
            return cat("Edge with ID '", e.id, "' was not found in the graph");
          },
          [](const GE::VertexIdUniqueConstraint& e) {
            return cat("Vertex with ID '", e.id, "' already exists in the graph");
          },
          [](const GE::EdgeIdUniqueConstraint& e) {
            return cat("Edge with ID '", e.id, "' already exists in the graph");
          },
          [](const GE::ElementRemoved& e) {
            // ElementRemoved gives no id, because the text itself says that the id is no longer
            // available. Any kind other than kEdge reads as a vertex.
            return cat("The ", e.kind == ElementKind::kEdge ? "edge" : "vertex",
                       " was removed earlier in this query; its id, label and value are no "
                       "longer available");
          },
          [](const GE::InvalidElementState& e) { return cat("Invalid element state: ", e.reason); },
          [](const GE::InvalidLabel& e) {
            return cat("Vertex label '", e.label,
                       "' is invalid: it contains \"::\", which GraphSON and GraphML vertex label "
                       "export reserve as the multi-label delimiter");
          },
          [](const GE::InvalidPropertyValue& e) {
            // The vertex wording is the default and the branches below replace it for the kinds
            // they know, so a new kind string needs its own branch. The views point at string
            // literals, which live for the whole program.
            std::string_view what = "a vertex";
            std::string_view why = "vertices and edges are not property values";
            if (e.kind == "edge") {
              what = "an edge";
            } else if (e.kind == "map with a non-string key") {
              // The reason changes too, because here the container itself is allowed and only its
              // key type is wrong.
              what = "a map with a non-string key";
              why = "a property map is keyed by strings";
            }
            return cat("Property '", e.property_name, "' cannot hold ", what, ": ", why);
          },
          [](const GE::InvalidPropertyPath& e) {
            // The path is quoted here and the fault supplies the part after the colon, so this
            // prefix should not be repeated in the fault's own text.
            return cat("Cannot write property path '", e.path, "': ", e.fault.message());
          },
          [](const SchemaError& e) { return e.message(); },
          [](const DefinitionError& e) { return e.message(); },
          [](const GE::CommitRejected& e) {
            // A null source leaves the text after the colon empty instead of being dereferenced.
            // The hook name is still shown.
            return cat("The commit was rejected by the commit hook '", e.hook, "': ",
                       e.source ? e.source->message() : std::string());
          },
          [](const GE::MarkUnavailable& e) { return cat("Cannot set a mark: ", e.reason); },
          [](const GE::MarkRejected& e) {
            return cat("The mark was rejected by '", e.hook, "': ",
                       e.source ? e.source->message() : std::string());
          },
          [](const GE::Unsupported& e) {
            return cat("This graph storage does not support ", e.operation);
          },
          [](const GE::SequenceOverflow& e) {
            // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, so one more
            // step would wrap round to 0.
            return cat("The ", e.sequence,
                       " of this graph is exhausted: it reached 18446744073709551615 and cannot "
                       "advance");
          },
          [](const GE::InvalidChangeSet& e) { return cat("Invalid change set: ", e.reason); },
          [](const GE::ResourceLimitExceeded& e) {
            // The same tail as the traverser's resource limit message, with the operation that hit
            // the limit named before it.
            return cat("Resource limit '", e.limit, "' exceeded by the ", e.operation,
                       limit_detail(e.max, e.observed));
          },
          [](const GE::DamagedText& e) {
            // Without an element there is nothing to point at, so the reason stands alone and the
            // key is not shown either.
            if (e.element.empty()) return std::string(e.reason);
            // "compressed property: ..." becomes "compressed property 'k' of vertex 'v1': ...".
            const std::size_t colon = e.reason.find(':');
            // A reason without a colon has no place to insert the key and the element, so they are
            // put behind it in parentheses.
            if (colon == std::string_view::npos) return cat(e.reason, " (", e.element, ", key '", e.key, "')");
            // Only the first colon splits the reason, so later colons stay in the detail. The
            // second part begins at the colon itself, which is why no separator is written between
            // it and the element.
            return cat(e.reason.substr(0, colon), " '", e.key, "' of ", e.element, e.reason.substr(colon));
          },
      },
      v_);
}

// Returns the cause behind a rejected commit or mark, and null for any other variant, even where
// message() includes nested text such as a property path fault. The pointer is borrowed: it must
// not be used after this error is gone, and it can be null for the two rejected kinds as well.
const ErrorCause* GraphError::source() const {
  if (const auto* e = get_if<CommitRejected>()) return e->source.get();
  if (const auto* e = get_if<MarkRejected>()) return e->source.get();
  return nullptr;
}

// ---- GraphIoError ----------------------------------------------------------

std::string GraphIoError::message() const {
  using IE = GraphIoError;
  // Causes are held in two ways. FileRead and FileWrite contain theirs directly and need no null
  // check, while JsonParse and Snapshot hold a pointer that may be null and then print nothing
  // after the colon.
  return std::visit(
      Overloaded{
          [](const IE::FileRead& e) {
            return cat("Failed to read file '", e.path, "': ", e.source.message());
          },
          [](const IE::XmlParse& e) {
            // XML errors are located by position and the GraphSON ones below by line, so the two
            // numbers are not comparable.
            return cat("XML parsing error at position ", dec(e.position), ": ", e.message);
          },
          [](const IE::FileWrite& e) {
            return cat("Failed to write file '", e.path, "': ", e.source.message());
          },
          [](const IE::GraphSONParse& e) {
            return cat("GraphSON parse error at line ", dec(e.line), ": ", e.message);
          },
          [](const IE::UnsupportedGraphSON& e) {
            return cat("Unsupported GraphSON variant at line ", dec(e.line), ": ", e.reason);
          },
          [](const IE::InputTooLarge& e) {
            // The limit is in bytes, and the line tells which part of the input went over it.
            return cat("GraphSON input at line ", dec(e.line), " is larger than the limit of ",
                       dec(e.limit), " bytes");
          },
          [](const IE::UnsupportedFormat& e) {
            return cat("Unsupported graph file format: '", e.path, "'");
          },
          [](const IE::JsonParse& e) {
            return cat("JSON parsing error: ", e.error ? e.error->message() : std::string());
          },
          [](const IE::Snapshot& e) {
            return cat("Snapshot '", e.path, "': ", e.source ? e.source->message() : std::string());
          },
          [](const IE::MissingAttribute& e) {
            return cat("Missing required XML attribute '", e.attribute, "' on element '",
                       e.element, "'");
          },
          [](const IE::InvalidAttributeValue& e) {
            // Four fields are needed because the attribute, its value and its key can each be the
            // one to correct, and the expected type says how.
            return cat("Invalid attribute '", e.attribute, "' value '", e.value, "' for key '",
                       e.key, "' (expected '", e.expected_type, "')");
          },
          [](const IE::NonFiniteFloat& e) {
            return cat("Property '", e.key, "' holds the non-finite float ", e.value,
                       ", which GraphML cannot represent");
          },
          [](const IE::AmbiguousContainerImport& e) {
            return cat("Property '", e.key, "' is declared as ", e.declared,
                       ", a union of an array/object and a text type, which GraphML import "
                       "cannot tell apart");
          },
          [](const IE::InvalidJsonValue& e) {
            return cat("Property '", e.key, "' is declared as ", e.declared,
                       ", but its GraphML value is not valid JSON: ", e.reason);
          },
          [](const GraphError& e) { return e.message(); },
      },
      v_);
}

// Gives the direct cause as a borrowed pointer. For the file variants it points into this object,
// so it dies with the error, and assigning another value to the error invalidates it too.
const ErrorCause* GraphIoError::source() const {
  // Each lambda states its return type, since std::visit needs the same type from all of them and
  // the deduced ones would differ, nullptr included. The const auto& fallback is chosen only when
  // no exact handler fits, so a new variant that carries a cause compiles without a handler and
  // reports none. A nested GraphError passes on its own cause and is not itself returned as one.
  return std::visit(Overloaded{
                        [](const FileRead& e) -> const ErrorCause* { return &e.source; },
                        [](const FileWrite& e) -> const ErrorCause* { return &e.source; },
                        [](const JsonParse& e) -> const ErrorCause* { return e.error.get(); },
                        [](const Snapshot& e) -> const ErrorCause* { return e.source.get(); },
                        [](const GraphError& e) -> const ErrorCause* { return e.source(); },
                        [](const auto&) -> const ErrorCause* { return nullptr; },
                    },
                    v_);
}

// ---- ScriptError -----------------------------------------------------------

std::string ScriptError::message() const {
  using SE = ScriptError;
  // Messages about saved queries name the query, so a failure inside nested calls can be traced to
  // the definition that caused it.
  return std::visit(
      Overloaded{
          [](const SE::Eval& e) {
            return cat("Script evaluation error near '", e.script_snippet, "': ", e.message);
          },
          [](const SE::UnsupportedStep& e) {
            return cat("Unsupported step '", e.step_name, "' in script context");
          },
          [](const SE::ArgumentMismatch& e) {
            return cat("Argument mismatch for step '", e.step_name, "': expected ", e.expected,
                       ", got ", e.actual);
          },
          [](const SE::InvalidParameter& e) {
            return cat("Invalid script parameter '", e.parameter, "': ", e.message);
          },
          [](const SE::ReturnedClosure& e) {
            return cat(
                "A script run as one unit cannot return a closure or function pointer (",
                e.location, ")");
          },
          [](const SE::QueryNotAtStart& e) {
            return cat("query(\"", e.name, "\") can only start a traversal, it cannot follow ",
                       e.position);
          },
          [](const SE::QueryDepthExceeded& e) {
            // Both the depth limit and the name of the call that went past it are shown. For a
            // query that calls itself, that name points at the cycle.
            return cat("Saved query calls nested deeper than ", dec(e.limit),
                       " levels (calling '", e.name, "')");
          },
          [](const SE::UnknownQueryArgument& e) {
            return cat("Saved query '", e.query, "' has no parameter '", e.argument, "'");
          },
          [](const SE::MissingQueryArgument& e) {
            // The counterpart of the unknown argument above: there the caller passed a name the
            // query lacks, here a parameter without a default got no value. The expected type is
            // added so the call can be completed.
            return cat("Saved query '", e.query, "' needs the argument '", e.parameter, "' (",
                       e.expected, "), it has no default");
          },
          [](const SE::InvalidQueryArgument& e) {
            return cat("Invalid argument '", e.parameter, "' for saved query '", e.query, "': ",
                       e.reason);
          },
          [](const SE::InvalidQueryBody& e) {
            return cat("Invalid body of saved query '", e.query, "': ", e.reason);
          },
          [](const SE::QueryReturnedWrite& e) {
            return cat("Saved query '", e.query, "' returned a traversal with a writing step (",
                       e.location, ")");
          },
      },
      v_);
}

// ---- DefinitionError -------------------------------------------------------

std::string definition_kind_text(std::uint8_t kind) {
  // Maps the numeric kind to its name. A number outside 1 to 3 is not an error but is printed as
  // it is, so 7 gives "kind 7" and a message can still be built for it. A new kind needs its case
  // here to be shown by name.
  switch (kind) {
    case 1: return "query";
    case 2: return "property_index";
    case 3: return "compression";
    default: return cat("kind ", dec(kind));
  }
}

std::string DefinitionError::message() const {
  using DE = DefinitionError;
  // InvalidName and NotFound print the kind text stored in the record, so their wording follows
  // whatever the record holds, with no lookup here.
  return std::visit(
      Overloaded{
          [](const DE::InvalidName& e) {
            return cat("Invalid ", e.kind, " name '", e.name, "': ", e.reason);
          },
          [](const DE::InvalidFolder& e) {
            return cat("Invalid folder '", e.folder, "' of '", e.name, "': ", e.reason);
          },
          [](const DE::InvalidField& e) {
            return cat("Invalid ", e.field, " of '", e.name, "': ", e.reason);
          },
          [](const DE::InvalidParameter& e) {
            return cat("Invalid parameter '", e.parameter, "': ", e.reason);
          },
          [](const DE::TooManyDefinitions& e) {
            // The limit doubles as the current count, because this record means that the catalog
            // is full.
            return cat("The catalog already holds ", dec(e.limit), " definitions, the maximum");
          },
          [](const DE::NotFound& e) { return cat("There is no ", e.kind, " named '", e.name, "'"); },
          [](const DE::Conflict& e) {
            // The words "compression rule" are fixed, unlike the kind in InvalidName, so this
            // variant suits conflicts between compression rules only.
            return cat("Conflicting compression rule '", e.name, "': ", e.reason);
          },
          [](const DE::Malformed& e) { return cat("Malformed definition: ", e.reason); },
      },
      v_);
}

// ---- OsError ---------------------------------------------------------------

OsError OsError::from_errno(int code) {
  // The buffer is only scratch space. The text has to be read through the returned pointer,
  // because buf may still be empty after the call.
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The pointer may refer to buf, which ends with this function, so the text is copied into a new
  // string here. The code is kept beside the text and also printed, since the words can vary with
  // the locale while the number does not. Code 2 gives "No such file or directory (os error 2)" in
  // the C locale on Linux.
  return OsError(code, cat(text, " (os error ", dec(code), ")"));
}

}  // namespace knotwarden::error
