// Diagnostic forms of the error families and of TraverserError. Every
// variant is spelled out once, fields in declaration order, through the one
// field writer `form` below, so that each field prints by its type alone:
// texts quoted, integers in decimal, optionals as None/Some, owned boxes as
// what they hold. Names are the data model's, even where the C++ member is
// renamed (OperatorFailed's `op` prints as "operator").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "knotwarden/error/diagnostic.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"

namespace knotwarden::error {

namespace {

using internal::Overloaded;

// IsOptional, IsVector and IsBoxed answer false in general and true, through a partial
// specialization, for their own template. form needs them because std::is_same compares with one
// concrete type only, while these templates come with varied contents.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
// A box is told apart from std::optional because the two print differently in form: an optional's
// content stands inside Some(..), a box's content stands bare.
template <typename T>
struct IsBoxed : std::false_type {};
template <typename T>
struct IsBoxed<Boxed<T>> : std::true_type {};

// One field's diagnostic form, chosen by its type. An owned box prints what
// it holds; the boxes that are never empty by construction would print an
// empty one as None rather than fail.
template <typename T>
std::string form(const T& v) {
  // bool has to be tested before the integral branch. std::is_integral is true for bool as well,
  // so with the two swapped a flag would be handled as a number and lose its true or false.
  if constexpr (std::is_same_v<T, bool>) {
    return diag_bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    // Integers of different widths and signs meet here, narrow ones such as std::uint8_t included,
    // so a 7 prints as 7 and not as a character. Enumerations do not: std::is_integral is false
    // for them, and they go on to their own diag overload.
    return internal::dec(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Owned strings, views and C strings all convert to std::string_view and are handled alike. A
    // text made of a, a line feed and b comes out on one line as "a\nb". The quotes also keep the
    // text "None" apart from the None of an empty optional.
    return diag_quote(v);
  } else if constexpr (IsOptional<T>::value) {
    // The recursion picks the inner form by the inner type: an optional text 7 gives Some("7"), an
    // optional number 7 gives Some(7). The lambda is needed because form is a template, and its
    // bare name offers diag_optional no single type to deduce.
    return diag_optional(v, [](const auto& x) { return form(x); });
  } else if constexpr (IsVector<T>::value) {
    // Items pass through form one by one in list order, so a list of the texts a and b gives ["a",
    // "b"]. Lists of records or of optionals therefore need no branch of their own.
    return diag_list_of(v, [](const auto& x) { return form(x); });
  } else if constexpr (IsBoxed<T>::value) {
    // A box is transparent here: one that holds 7 prints 7, with no Some(..) to show the
    // ownership. Where an empty box is an ordinary state of the field, the caller has to use
    // optional_box instead, because the type alone cannot tell the two uses apart.
    return v ? form(*v) : std::string("None");
  } else if constexpr (std::is_same_v<T, CausePtr>) {
    // The cause is passed on as a const ErrorCause&, and the overload for that base class finds
    // the concrete type at run time. The test comes first because an empty CausePtr would
    // otherwise be dereferenced as null.
    return v ? diag(*v) : std::string("None");
  } else {
    // What remains is a token, record or error with a diag overload. A field type without a
    // fitting one stops the build here. A new class derived from ErrorCause would still compile,
    // but through the base overload, which may print no more than its quoted message.
    return diag(v);
  }
}

// An optional field held in an owned box: "None" when empty.
template <typename T>
std::string optional_box(const Boxed<T>& v) {
  // The Some(..) is the difference from form: a box holding x gives Some(x) here and x there. The
  // test guards the dereference and keeps absence visible, since an empty field still appears in
  // the record as None.
  return v ? diag_some(form(*v)) : std::string("None");
}

}  // namespace

// The number is printed even when it is unknown: it is stored as 0 then and shows as code: 0, so
// the record has the same two fields for each OsError.
std::string diag(const OsError& e) {
  return diag_struct("Os", {{"code", form(e.code())}, {"message", form(e.message())}});
}

// Overload resolution sees only the static type ErrorCause, so each cast recovers a concrete type
// and the inner call then picks that type's own overload. Calling diag(e) without a cast would
// come straight back here and never end. A further error class needs a line of its own here if it
// is to print in full when held as a cause.
std::string diag(const ErrorCause& e) {
  if (const auto* t = dynamic_cast<const TraverserError*>(&e)) return diag(*t);
  if (const auto* g = dynamic_cast<const GraphError*>(&e)) return diag(*g);
  if (const auto* io = dynamic_cast<const GraphIoError*>(&e)) return diag(*io);
  if (const auto* p = dynamic_cast<const PersistError*>(&e)) return diag(*p);
  if (const auto* os = dynamic_cast<const OsError*>(&e)) return diag(*os);
  // Only the message is printed; the type name and the further sources are dropped. A TextCause
  // with the text bad and a next cause prints as "bad", and the next cause does not show.
  return diag_quote(e.message());
}

// std::visit calls the lambda whose parameter type matches the alternative held. There is no
// catch-all lambda, so a new alternative does not compile until its text is written here; the
// visits below work the same way. Variant names and field labels are plain literals, so renaming a
// C++ type or member leaves the printed text as it was.
std::string diag(const ValueOpError& error) {
  using V = ValueOpError;
  // Each lambda has to return std::string, because std::visit demands one result type from all
  // alternatives.
  return std::visit(
      Overloaded{
          [](const V::CastException& e) {
            // origin goes through optional_box, so a present origin reads Some(..) and an empty
            // one None. Plain form would print the present one without its wrapper.
            return diag_struct("CastException", {{"expected", form(e.expected)},
                                                 {"actual", form(e.actual)},
                                                 {"value", form(e.value)},
                                                 {"origin", optional_box(e.origin)}});
          },
          [](const V::IncomparableValues& e) {
            // These are CastException's four fields with step put in front, and origin needs the
            // same optional_box treatment.
            return diag_struct("IncomparableValues", {{"step", form(e.step)},
                                                      {"expected", form(e.expected)},
                                                      {"actual", form(e.actual)},
                                                      {"value", form(e.value)},
                                                      {"origin", optional_box(e.origin)}});
          },
          [](const V::PropertyNotFound& e) {
            return diag_struct("PropertyNotFound",
                               {{"key", form(e.key)}, {"element_type", form(e.element_type)}});
          },
          [](const V::UndeclaredLabel& e) {
            return diag_struct("UndeclaredLabel", {{"label", form(e.label)}});
          },
          [](const V::InvalidTypeOperation& e) {
            // The label stays op here, while OperatorFailed further down prints "operator". Labels
            // follow each record and are not unified across variants, so a search through traces
            // has to know both.
            return diag_struct("InvalidTypeOperation", {{"op", form(e.op)},
                                                        {"type_a", form(e.type_a)},
                                                        {"type_b", form(e.type_b)}});
          },
          [](const V::PathNotDefined&) { return diag_struct("PathNotDefined", {}); },
          [](const V::InvalidNumber& e) {
            return diag_struct("InvalidNumber", {{"reason", form(e.reason)}});
          },
          [](const V::UnsupportedCastTarget& e) {
            return diag_struct("UnsupportedCastTarget",
                               {{"target", form(e.target)}, {"reason", form(e.reason)}});
          },
          [](const V::LocalElementType& e) {
            return diag_struct("LocalElementType", {{"step", form(e.step)},
                                                    {"accepts", form(e.accepts)},
                                                    {"index", form(e.index)},
                                                    {"actual", form(e.actual)}});
          },
          [](const V::LabelStepElementKind& e) {
            return diag_struct("LabelStepElementKind", {{"step", form(e.step)},
                                                        {"expected", form(e.expected)},
                                                        {"actual", form(e.actual)}});
          },
          [](const V::ListFunctionInput& e) {
            // ListFunctionInput and StringFunctionInput print the same four labels in the same
            // order; only the variant name in front tells the two texts apart.
            return diag_struct("ListFunctionInput", {{"step", form(e.step)},
                                                     {"operand", form(e.operand)},
                                                     {"expected", form(e.expected)},
                                                     {"actual", form(e.actual)}});
          },
          [](const V::StringFunctionInput& e) {
            return diag_struct("StringFunctionInput", {{"step", form(e.step)},
                                                       {"operand", form(e.operand)},
                                                       {"expected", form(e.expected)},
                                                       {"actual", form(e.actual)}});
          },
          [](const V::SampleWeight& e) {
            return diag_struct("SampleWeight", {{"actual", form(e.actual)}});
          },
          [](const V::InvalidJsonPath& e) {
            return diag_struct("InvalidJsonPath",
                               {{"path", form(e.path)}, {"reason", form(e.reason)}});
          },
          [](const V::InvalidGlobPattern& e) {
            // position stands between pattern and reason. InvalidRegex, the next variant, has the
            // other two labels but prints no position.
            return diag_struct("InvalidGlobPattern", {{"pattern", form(e.pattern)},
                                                      {"position", form(e.position)},
                                                      {"reason", form(e.reason)}});
          },
          [](const V::InvalidRegex& e) {
            return diag_struct("InvalidRegex",
                               {{"pattern", form(e.pattern)}, {"reason", form(e.reason)}});
          },
          [](const V::NumericIdComparison& e) {
            return diag_struct("NumericIdComparison",
                               {{"step", form(e.step)}, {"fix", form(e.fix)}});
          },
          [](const V::OperatorFailed& e) {
            // operator is a C++ keyword and cannot name a member, which is why the label and the
            // member differ in this one field.
            return diag_struct("OperatorFailed", {{"operator", form(e.op)},
                                                  {"kind", form(e.kind)},
                                                  {"left", form(e.left)},
                                                  {"right", form(e.right)}});
          },
      },
      error.variant());
}

// This family is both wrapped and a wrapper. Other families print it as Graph(..), and it frames
// schema and definition errors itself, so a schema error inside a graph error inside a traverser
// error reads Graph(Schema(..)). A frame adds only its name and parentheses; the inner overload
// writes the rest.
std::string diag(const GraphError& error) {
  using G = GraphError;
  return std::visit(
      Overloaded{
          [](const G::VertexNotFound& e) {
            // The id prints by its type: a text id gives id: "7" with quotes, which cannot be
            // mistaken for the number 7.
            return diag_struct("VertexNotFound", {{"id", form(e.id)}});
          },
          [](const G::EdgeNotFound& e) { return diag_struct("EdgeNotFound", {{"id", form(e.id)}}); },
          [](const G::VertexIdUniqueConstraint& e) {
            return diag_struct("VertexIdUniqueConstraint", {{"id", form(e.id)}});
          },
          [](const G::EdgeIdUniqueConstraint& e) {
            return diag_struct("EdgeIdUniqueConstraint", {{"id", form(e.id)}});
          },
          [](const G::ElementRemoved& e) {
            return diag_struct("ElementRemoved", {{"kind", form(e.kind)}});
          },
          [](const G::InvalidElementState& e) {
            return diag_struct("InvalidElementState", {{"reason", form(e.reason)}});
          },
          [](const G::InvalidLabel& e) {
            return diag_struct("InvalidLabel", {{"label", form(e.label)}});
          },
          [](const G::InvalidPropertyValue& e) {
            return diag_struct("InvalidPropertyValue",
                               {{"property_name", form(e.property_name)}, {"kind", form(e.kind)}});
          },
          [](const G::InvalidPropertyPath& e) {
            // The label is fault here, where InvalidJsonPath prints a path together with a reason.
            return diag_struct("InvalidPropertyPath",
                               {{"path", form(e.path)}, {"fault", form(e.fault)}});
          },
          [](const SchemaError& e) { return diag_tuple("Schema", {form(e)}); },
          [](const DefinitionError& e) { return diag_tuple("Definition", {form(e)}); },
          [](const G::CommitRejected& e) {
            // source is the error the hook reported. One of the families that diag(const
            // ErrorCause&) recognizes prints in its full form; an error known only by its text
            // prints as that text, for example source: "bad".
            return diag_struct("CommitRejected",
                               {{"hook", form(e.hook)}, {"source", form(e.source)}});
          },
          [](const G::MarkUnavailable& e) {
            return diag_struct("MarkUnavailable", {{"reason", form(e.reason)}});
          },
          [](const G::MarkRejected& e) {
            // The fields equal those of CommitRejected, so the variant name alone separates a
            // refused mark from a refused commit. The difference matters beyond the text, since
            // graph_error_class gives only CommitRejected an exception class of its own.
            return diag_struct("MarkRejected",
                               {{"hook", form(e.hook)}, {"source", form(e.source)}});
          },
          [](const G::Unsupported& e) {
            return diag_struct("Unsupported", {{"operation", form(e.operation)}});
          },
          [](const G::SequenceOverflow& e) {
            return diag_struct("SequenceOverflow", {{"sequence", form(e.sequence)}});
          },
          [](const G::InvalidChangeSet& e) {
            return diag_struct("InvalidChangeSet", {{"reason", form(e.reason)}});
          },
          [](const G::ResourceLimitExceeded& e) {
            // TraverserError has a ResourceLimitExceeded too, without operation. Held by a
            // traverser error, this one reads Graph(ResourceLimitExceeded { operation: .. }), so
            // the frame and the extra field keep the two apart in a trace.
            return diag_struct("ResourceLimitExceeded", {{"operation", form(e.operation)},
                                                         {"limit", form(e.limit)},
                                                         {"max", form(e.max)},
                                                         {"observed", form(e.observed)}});
          },
          [](const G::DamagedText& e) {
            // Absence is marked by emptiness here, not by an optional. With an empty element both
            // element and key are left out, whatever key holds, and the text shows the reason
            // alone instead of two blank fields.
            if (e.element.empty()) return diag_struct("DamagedText", {{"reason", form(e.reason)}});
            // key follows element without a test of its own, so once there is an element the key
            // field appears even if it is empty.
            return diag_struct("DamagedText",
                               {{"reason", form(e.reason)}, {"element", form(e.element)}, {"key", form(e.key)}});
          },
      },
      error.variant());
}

// JsonParse keeps its single payload in a member called error, yet it prints as a wrapper,
// JsonParse(..), and the member's name does not show. Graph works the same way around a whole
// GraphError.
std::string diag(const GraphIoError& error) {
  using I = GraphIoError;
  return std::visit(
      Overloaded{
          [](const I::FileRead& e) {
            // The source is nested within this record. A system error held there shows both its
            // number and its text, as in source: Os { code: 2, message: .. }, and not just the
            // message line.
            return diag_struct("FileRead", {{"path", form(e.path)}, {"source", form(e.source)}});
          },
          [](const I::XmlParse& e) {
            // The place of a parse failure is labelled position for XML, while the GraphSON
            // variants below say line.
            return diag_struct("XmlParse",
                               {{"position", form(e.position)}, {"message", form(e.message)}});
          },
          [](const I::FileWrite& e) {
            return diag_struct("FileWrite", {{"path", form(e.path)}, {"source", form(e.source)}});
          },
          [](const I::GraphSONParse& e) {
            return diag_struct("GraphSONParse",
                               {{"line", form(e.line)}, {"message", form(e.message)}});
          },
          [](const I::UnsupportedGraphSON& e) {
            return diag_struct("UnsupportedGraphSON",
                               {{"line", form(e.line)}, {"reason", form(e.reason)}});
          },
          [](const I::InputTooLarge& e) {
            return diag_struct("InputTooLarge", {{"line", form(e.line)}, {"limit", form(e.limit)}});
          },
          [](const I::UnsupportedFormat& e) {
            return diag_struct("UnsupportedFormat", {{"path", form(e.path)}});
          },
          [](const I::JsonParse& e) { return diag_tuple("JsonParse", {form(e.error)}); },
          [](const I::Snapshot& e) {
            // FileRead and FileWrite have the same two labels, so the variant name is what tells a
            // snapshot failure from a failure on another file.
            return diag_struct("Snapshot", {{"path", form(e.path)}, {"source", form(e.source)}});
          },
          [](const I::MissingAttribute& e) {
            return diag_struct("MissingAttribute",
                               {{"element", form(e.element)}, {"attribute", form(e.attribute)}});
          },
          [](const I::InvalidAttributeValue& e) {
            // If the value is text, its quotes make outer spaces visible, and the escapes do the
            // same for control characters. Both could be the very cause of the failure and would
            // be lost in an unquoted line.
            return diag_struct("InvalidAttributeValue", {{"key", form(e.key)},
                                                         {"attribute", form(e.attribute)},
                                                         {"value", form(e.value)},
                                                         {"expected_type", form(e.expected_type)}});
          },
          [](const I::NonFiniteFloat& e) {
            return diag_struct("NonFiniteFloat", {{"key", form(e.key)}, {"value", form(e.value)}});
          },
          [](const I::AmbiguousContainerImport& e) {
            return diag_struct("AmbiguousContainerImport",
                               {{"key", form(e.key)}, {"declared", form(e.declared)}});
          },
          [](const I::InvalidJsonValue& e) {
            // key and declared match AmbiguousContainerImport; the reason is what this variant
            // adds.
            return diag_struct("InvalidJsonValue", {{"key", form(e.key)},
                                                    {"declared", form(e.declared)},
                                                    {"reason", form(e.reason)}});
          },
          [](const GraphError& e) { return diag_tuple("Graph", {form(e)}); },
      },
      error.variant());
}

// A script error held by a TraverserError is framed as Script(..). The text built here is
// independent of the one-line message(), so a change to that message's wording does not alter
// traces.
std::string diag(const ScriptError& error) {
  using S = ScriptError;
  return std::visit(
      Overloaded{
          [](const S::Eval& e) {
            // A snippet of script text may span several lines; quoting turns each line feed into
            // \n, so the record stays on one line. line and column are printed as fields of their
            // own and need not be read out of the message.
            return diag_struct("Eval", {{"script_snippet", form(e.script_snippet)},
                                        {"line", form(e.line)},
                                        {"column", form(e.column)},
                                        {"message", form(e.message)}});
          },
          [](const S::UnsupportedStep& e) {
            return diag_struct("UnsupportedStep", {{"step_name", form(e.step_name)}});
          },
          [](const S::ArgumentMismatch& e) {
            return diag_struct("ArgumentMismatch", {{"step_name", form(e.step_name)},
                                                    {"expected", form(e.expected)},
                                                    {"actual", form(e.actual)}});
          },
          [](const S::InvalidParameter& e) {
            // DefinitionError has an InvalidParameter as well, with reason where this one has
            // message. In a traverser error this one stands inside Script(..), the other inside
            // Graph(Definition(..)).
            return diag_struct("InvalidParameter",
                               {{"parameter", form(e.parameter)}, {"message", form(e.message)}});
          },
          [](const S::ReturnedClosure& e) {
            // record_class singles out this variant among the script errors and gives it its own
            // exception class. It does so by type, so the text written here has no part in that
            // choice.
            return diag_struct("ReturnedClosure", {{"location", form(e.location)}});
          },
          [](const S::QueryNotAtStart& e) {
            // The label is name here and in QueryDepthExceeded, while the argument variants below
            // say query. A search for one label misses the other group.
            return diag_struct("QueryNotAtStart",
                               {{"name", form(e.name)}, {"position", form(e.position)}});
          },
          [](const S::QueryDepthExceeded& e) {
            return diag_struct("QueryDepthExceeded",
                               {{"name", form(e.name)}, {"limit", form(e.limit)}});
          },
          [](const S::UnknownQueryArgument& e) {
            // The unmatched name is labelled argument, whereas MissingQueryArgument and
            // InvalidQueryArgument label theirs parameter. The parameters field sits beside it, so
            // the name given can be compared with them inside one record.
            return diag_struct("UnknownQueryArgument", {{"query", form(e.query)},
                                                        {"argument", form(e.argument)},
                                                        {"parameters", form(e.parameters)}});
          },
          [](const S::MissingQueryArgument& e) {
            return diag_struct("MissingQueryArgument", {{"query", form(e.query)},
                                                        {"parameter", form(e.parameter)},
                                                        {"expected", form(e.expected)}});
          },
          [](const S::InvalidQueryArgument& e) {
            return diag_struct("InvalidQueryArgument", {{"query", form(e.query)},
                                                        {"parameter", form(e.parameter)},
                                                        {"reason", form(e.reason)}});
          },
          [](const S::InvalidQueryBody& e) {
            return diag_struct("InvalidQueryBody",
                               {{"query", form(e.query)}, {"reason", form(e.reason)}});
          },
          [](const S::QueryReturnedWrite& e) {
            return diag_struct("QueryReturnedWrite",
                               {{"query", form(e.query)}, {"location", form(e.location)}});
          },
      },
      error.variant());
}

// Reached directly from a traverser error, as Schema(..), or through a graph error, as
// Graph(Schema(..)). The text from here on is the same either way.
std::string diag(const SchemaError& error) {
  using S = SchemaError;
  // Three variants share one field list.
  const auto property = [](std::string_view name, const auto& e) {
    // The generic parameter needs nothing but the three member names, so the variants can be
    // separate types without a common base. The variant's name is passed in because the code
    // cannot obtain a type's name as text.
    return diag_struct(name, {{"element_type", form(e.element_type)},
                              {"label", form(e.label)},
                              {"property_name", form(e.property_name)}});
  };
  // The lambdas marked [&] capture the helper by reference. That is valid because std::visit runs
  // the chosen one before this function returns.
  return std::visit(
      Overloaded{
          [](const S::UnknownVertexLabel& e) {
            return diag_struct("UnknownVertexLabel",
                               {{"label", form(e.label)}, {"allowed", form(e.allowed)}});
          },
          [](const S::UnknownEdgeLabel& e) {
            return diag_struct("UnknownEdgeLabel",
                               {{"label", form(e.label)}, {"allowed", form(e.allowed)}});
          },
          [](const S::InvalidEdgeTopology& e) {
            // Source, edge and target print in the direction of the edge, and allowed comes last,
            // so the refused triple reads straight through before the alternatives.
            return diag_struct("InvalidEdgeTopology", {{"source_label", form(e.source_label)},
                                                       {"edge_label", form(e.edge_label)},
                                                       {"target_label", form(e.target_label)},
                                                       {"allowed", form(e.allowed)}});
          },
          [&](const S::UndeclaredProperty& e) { return property("UndeclaredProperty", e); },
          [&](const S::MissingRequiredProperty& e) {
            return property("MissingRequiredProperty", e);
          },
          [&](const S::RequiredPropertyRemoval& e) {
            return property("RequiredPropertyRemoval", e);
          },
          [](const S::TypeMismatch& e) {
            // The first three fields match the shared helper's list, but the helper returns a
            // finished text with its closing brace. The two type fields could not be added to that
            // afterwards, so the whole list is written out.
            return diag_struct("TypeMismatch", {{"element_type", form(e.element_type)},
                                                {"label", form(e.label)},
                                                {"property_name", form(e.property_name)},
                                                {"expected_type", form(e.expected_type)},
                                                {"actual_type", form(e.actual_type)}});
          },
          [](const S::CoercionFailed& e) {
            // This variant shows the value that would not convert, TypeMismatch only its type.
            // That is why the labels differ: actual_value here, actual_type there, and likewise
            // declared_type against expected_type.
            return diag_struct("CoercionFailed", {{"element_type", form(e.element_type)},
                                                  {"label", form(e.label)},
                                                  {"property_name", form(e.property_name)},
                                                  {"declared_type", form(e.declared_type)},
                                                  {"actual_value", form(e.actual_value)},
                                                  {"reason", form(e.reason)}});
          },
          [](const S::ConstraintViolation& e) {
            // No element_type is printed in this variant, so the shared helper does not fit it and
            // the record begins with label.
            return diag_struct("ConstraintViolation",
                               {{"label", form(e.label)},
                                {"property_name", form(e.property_name)},
                                {"constraint_rule", form(e.constraint_rule)},
                                {"actual_value", form(e.actual_value)}});
          },
          [](const S::InvalidPattern& e) {
            return diag_struct("InvalidPattern",
                               {{"pattern", form(e.pattern)}, {"reason", form(e.reason)}});
          },
          [](const S::ExistingDataViolatesSchema& e) {
            // The report is nested whole as a single field, so its own form stands inside these
            // braces and the text grows with the report.
            return diag_struct("ExistingDataViolatesSchema", {{"report", form(e.report)}});
          },
          [](const S::InvalidSchema& e) {
            return diag_struct("InvalidSchema", {{"path", form(e.path)},
                                                 {"reason", form(e.reason)},
                                                 {"hint", form(e.hint)}});
          },
      },
      error.variant());
}

// From other families this is reached through GraphError, which frames it as Definition(..). A
// definition that is not found therefore reads Graph(Definition(NotFound { .. })) in a traverser
// error.
std::string diag(const DefinitionError& error) {
  using D = DefinitionError;
  return std::visit(
      Overloaded{
          [](const D::InvalidName& e) {
            // kind prints through form like the rest, here and in NotFound. form does not call
            // diag_definition_kind, so a kind held as a raw integer would print in bare decimal,
            // without the DefinitionKind(..) frame.
            return diag_struct("InvalidName", {{"kind", form(e.kind)},
                                               {"name", form(e.name)},
                                               {"reason", form(e.reason)}});
          },
          [](const D::InvalidFolder& e) {
            return diag_struct("InvalidFolder", {{"name", form(e.name)},
                                                 {"folder", form(e.folder)},
                                                 {"reason", form(e.reason)}});
          },
          [](const D::InvalidField& e) {
            return diag_struct("InvalidField", {{"name", form(e.name)},
                                                {"field", form(e.field)},
                                                {"reason", form(e.reason)}});
          },
          [](const D::InvalidParameter& e) {
            return diag_struct("InvalidParameter",
                               {{"parameter", form(e.parameter)}, {"reason", form(e.reason)}});
          },
          [](const D::TooManyDefinitions& e) {
            // Only the limit is printed. ResourceLimitExceeded, by contrast, also shows an
            // observed amount.
            return diag_struct("TooManyDefinitions", {{"limit", form(e.limit)}});
          },
          [](const D::NotFound& e) {
            return diag_struct("NotFound", {{"kind", form(e.kind)}, {"name", form(e.name)}});
          },
          [](const D::Conflict& e) {
            return diag_struct("Conflict", {{"name", form(e.name)},
                                            {"existing", form(e.existing)},
                                            {"reason", form(e.reason)}});
          },
          [](const D::Malformed& e) {
            return diag_struct("Malformed", {{"reason", form(e.reason)}});
          },
      },
      error.variant());
}

// Variants without fields pass an empty list, and diag_struct then prints the bare name with no
// braces. diag(const ErrorCause&) does not test for this type or for MathError, so both print this
// way only where the caller holds the concrete type.
std::string diag(const JsonPathError& error) {
  using J = JsonPathError;
  return std::visit(
      Overloaded{
          [](const J::FirstSegmentNotName&) { return diag_struct("FirstSegmentNotName", {}); },
          [](const J::KeyOnNonObject& e) {
            return diag_struct("KeyOnNonObject", {{"at", form(e.at)}, {"found", form(e.found)}});
          },
          [](const J::IndexOnNonArray& e) {
            return diag_struct("IndexOnNonArray", {{"at", form(e.at)}, {"found", form(e.found)}});
          },
          [](const J::IndexOutOfRange& e) {
            // len stands beside index, so the record shows the bound as well as the position that
            // missed it.
            return diag_struct("IndexOutOfRange",
                               {{"at", form(e.at)}, {"index", form(e.index)}, {"len", form(e.len)}});
          },
          [](const J::MissingArray& e) { return diag_struct("MissingArray", {{"at", form(e.at)}}); },
          [](const J::CardinalityWithPath&) { return diag_struct("CardinalityWithPath", {}); },
      },
      error.variant());
}

// The Null variant is a record like the others and prints as Null { path: .. }. It must not be
// read as an absent value, which prints as None.
std::string diag(const MathError& error) {
  using M = MathError;
  return std::visit(
      Overloaded{
          [](const M::Syntax&) { return diag_struct("Syntax", {}); },
          [](const M::UnknownFunction& e) {
            return diag_struct("UnknownFunction", {{"name", form(e.name)}});
          },
          [](const M::UnknownVariable& e) {
            return diag_struct("UnknownVariable", {{"name", form(e.name)}});
          },
          [](const M::BadPath& e) { return diag_struct("BadPath", {{"path", form(e.path)}}); },
          [](const M::NotANumber& e) {
            return diag_struct("NotANumber", {{"path", form(e.path)}, {"actual", form(e.actual)}});
          },
          [](const M::Null& e) { return diag_struct("Null", {{"path", form(e.path)}}); },
          [](const M::DivisionByZero&) { return diag_struct("DivisionByZero", {}); },
          [](const M::Internal&) { return diag_struct("Internal", {}); },
      },
      error.variant());
}

// Graph frames a nested graph error as it does in the other families, so a commit rejected below
// the store reads Graph(CommitRejected { .. }). chain_class looks for the same nesting by type
// when it chooses the exception class.
std::string diag(const PersistError& error) {
  using P = PersistError;
  return std::visit(
      Overloaded{
          [](const P::Io& e) {
            // Io is a record with braces here, while diag(const TraverserError&) uses Io(..) with
            // parentheses as the frame around a GraphIoError. The bracket after the word tells
            // which of the two a trace shows.
            return diag_struct("Io", {{"context", form(e.context)}, {"source", form(e.source)}});
          },
          [](const P::Corrupt& e) {
            return diag_struct("Corrupt", {{"location", form(e.location)},
                                           {"offset", form(e.offset)},
                                           {"reason", form(e.reason)}});
          },
          [](const P::UnsupportedVersion& e) {
            // OlderFormat further down also prints found and supported, but it names its place
            // path where this one says location.
            return diag_struct("UnsupportedVersion", {{"location", form(e.location)},
                                                      {"found", form(e.found)},
                                                      {"supported", form(e.supported)}});
          },
          [](const P::MemoryBudget& e) {
            // An empty what is left out instead of being printed blank. With needed 8 and limit 4
            // the text is MemoryBudget { needed: 8, limit: 4 }.
            if (e.what.empty()) return diag_struct("MemoryBudget", {{"needed", form(e.needed)}, {"limit", form(e.limit)}});
            // With what filled in, it follows as a third field. The two numbers keep their places,
            // so both texts begin alike.
            return diag_struct("MemoryBudget",
                               {{"needed", form(e.needed)}, {"limit", form(e.limit)}, {"what", form(e.what)}});
          },
          [](const P::LineageMismatch& e) {
            return diag_struct("LineageMismatch", {{"journal", form(e.journal)},
                                                   {"expected", form(e.expected)},
                                                   {"found", form(e.found)}});
          },
          [](const P::Gap& e) {
            // These are LineageMismatch's fields with offset added after journal. In both records
            // expected comes before found, which keeps the two easy to compare.
            return diag_struct("Gap", {{"journal", form(e.journal)},
                                       {"offset", form(e.offset)},
                                       {"expected", form(e.expected)},
                                       {"found", form(e.found)}});
          },
          [](const P::TargetNotReached& e) {
            return diag_struct("TargetNotReached",
                               {{"target", form(e.target)}, {"reason", form(e.reason)}});
          },
          [](const P::Encode& e) {
            return diag_struct("Encode", {{"what", form(e.what)}, {"reason", form(e.reason)}});
          },
          [](const P::CommitTooLarge& e) {
            return diag_struct("CommitTooLarge", {{"commit_seq", form(e.commit_seq)},
                                                  {"bytes", form(e.bytes)},
                                                  {"limit", form(e.limit)}});
          },
          [](const P::Poisoned& e) { return diag_struct("Poisoned", {{"reason", form(e.reason)}}); },
          [](const P::Locked& e) { return diag_struct("Locked", {{"path", form(e.path)}}); },
          [](const P::NotAStore& e) {
            return diag_struct("NotAStore", {{"path", form(e.path)}, {"reason", form(e.reason)}});
          },
          [](const P::DirectoryNotEmpty& e) {
            return diag_struct("DirectoryNotEmpty", {{"path", form(e.path)}});
          },
          [](const P::OlderFormat& e) {
            return diag_struct("OlderFormat", {{"path", form(e.path)},
                                               {"found", form(e.found)},
                                               {"supported", form(e.supported)}});
          },
          [](const P::Store& e) {
            // cause is the store's code, the same value that hand_over_store_error copies into its
            // result. Unlike the source fields, it is no ErrorCause and so adds no link to the
            // chain of causes.
            return diag_struct("Store", {{"operation", form(e.operation)},
                                         {"cause", form(e.cause)},
                                         {"reason", form(e.reason)}});
          },
          [](const P::Maintenance& e) {
            // The damage is a named field because a path stands beside it. BackupDamaged has
            // nothing else to show and wraps its damage in parentheses.
            return diag_struct("Maintenance", {{"path", form(e.path)}, {"damage", form(e.damage)}});
          },
          [](const P::ReadOnly& e) {
            return diag_struct("ReadOnly", {{"path", form(e.path)}, {"reason", form(e.reason)}});
          },
          [](const P::IsBackup& e) {
            return diag_struct("IsBackup",
                               {{"path", form(e.path)}, {"commit_seq", form(e.commit_seq)}});
          },
          [](const P::BackupRefused& e) {
            return diag_struct("BackupRefused", {{"reason", form(e.reason)}});
          },
          [](const P::BackupDamaged& e) { return diag_tuple("BackupDamaged", {form(e.damage)}); },
          [](const P::DamageFound& e) {
            // The problems are nested in the record, so if several are listed they all appear in
            // this one line of text. No limit is applied here.
            return diag_struct("DamageFound", {{"path", form(e.path)},
                                               {"found_by", form(e.found_by)},
                                               {"problems", form(e.problems)}});
          },
          [](const GraphError& e) { return diag_tuple("Graph", {form(e)}); },
      },
      error.variant());
}

// The five nested families are framed by a short name, and TraverserError's own variants print
// without a frame. The frames are not the class names: GraphIoError appears as Io and ValueOpError
// as Value. A missing vertex inside an I/O error reads Io(Graph(VertexNotFound { id: "7" })), each
// overload adding its own layer.
std::string diag(const TraverserError& error) {
  using T = TraverserError;
  // StepFailed and Spelled wrap another error of this type, so printing them comes back to this
  // function. The text gains one level per wrapper, and the descent ends at the first variant that
  // wraps none.
  return std::visit(
      Overloaded{
          [](const ValueOpError& e) { return diag_tuple("Value", {form(e)}); },
          [](const GraphError& e) { return diag_tuple("Graph", {form(e)}); },
          [](const GraphIoError& e) { return diag_tuple("Io", {form(e)}); },
          [](const ScriptError& e) { return diag_tuple("Script", {form(e)}); },
          [](const SchemaError& e) { return diag_tuple("Schema", {form(e)}); },
          [](const T::StepFailed& e) {
            // frame may be empty and goes through optional_box, so it reads None or Some(..),
            // while source is printed bare. spelling comes after the whole nested source, so in a
            // chain the spelling of an outer step stands to the right of everything its inner
            // steps print.
            return diag_struct("StepFailed", {{"step_name", form(e.step_name)},
                                              {"step_index", form(e.step_index)},
                                              {"child_index", form(e.child_index)},
                                              {"frame", optional_box(e.frame)},
                                              {"element_id", form(e.element_id)},
                                              {"source", form(e.source)},
                                              {"spelling", form(e.spelling)}});
          },
          [](const T::QueryExecution& e) {
            return diag_struct("QueryExecution",
                               {{"query", form(e.query)}, {"reason", form(e.reason)}});
          },
          [](const T::NotImplemented& e) {
            return diag_struct("NotImplemented", {{"feature", form(e.feature)}});
          },
          [](const T::PathArenaExhausted& e) {
            // PathArenaExhausted and SackArenaExhausted both print a lone capacity; the name is
            // all that says which arena ran out.
            return diag_struct("PathArenaExhausted", {{"capacity", form(e.capacity)}});
          },
          [](const T::SackArenaExhausted& e) {
            return diag_struct("SackArenaExhausted", {{"capacity", form(e.capacity)}});
          },
          [](const T::Timeout& e) {
            // The values carry no unit in the text. It stands in the labels alone, through their
            // _ms ending, so the labels must keep it.
            return diag_struct("Timeout",
                               {{"limit_ms", form(e.limit_ms)}, {"elapsed_ms", form(e.elapsed_ms)}});
          },
          [](const T::Cancelled& e) {
            return diag_struct("Cancelled", {{"elapsed_ms", form(e.elapsed_ms)}});
          },
          [](const T::InvalidOption& e) {
            return diag_struct("InvalidOption", {{"key", form(e.key)}, {"reason", form(e.reason)}});
          },
          [](const T::LockedOption& e) {
            return diag_struct("LockedOption", {{"key", form(e.key)}});
          },
          [](const T::PermissionDenied& e) {
            // The request is nested as a value of its own beside the step and the reason. The
            // exception class does not depend on any of this text, since record_class finds a
            // denial by its variant type.
            return diag_struct("PermissionDenied", {{"step", form(e.step)},
                                                    {"request", form(e.request)},
                                                    {"reason", form(e.reason)}});
          },
          [](const T::RepeatLimitExceeded& e) {
            return diag_struct("RepeatLimitExceeded", {{"max_loops", form(e.max_loops)},
                                                       {"loop_name", form(e.loop_name)},
                                                       {"body", form(e.body)}});
          },
          [](const T::BulkOverflow& e) {
            return diag_struct("BulkOverflow", {{"step", form(e.step)}});
          },
          [](const T::BulkExpansionLimit& e) {
            // requested and limit are both printed, so the size of the excess can be read off: a
            // request for 50 under a limit of 20 is 30 too many.
            return diag_struct("BulkExpansionLimit", {{"step", form(e.step)},
                                                      {"requested", form(e.requested)},
                                                      {"limit", form(e.limit)}});
          },
          [](const T::ResourceLimitExceeded& e) {
            return diag_struct("ResourceLimitExceeded", {{"limit", form(e.limit)},
                                                         {"max", form(e.max)},
                                                         {"observed", form(e.observed)}});
          },
          [](const T::UnknownLoopName& e) {
            return diag_struct("UnknownLoopName",
                               {{"name", form(e.name)}, {"active", form(e.active)}});
          },
          [](const T::RepeatWithoutBody& e) {
            return diag_struct("RepeatWithoutBody", {{"modulator", form(e.modulator)}});
          },
          [](const T::RepeatInject& e) {
            return diag_struct("RepeatInject", {{"loop_name", form(e.loop_name)}});
          },
          [](const T::OptionWithoutBranch& e) {
            return diag_struct("OptionWithoutBranch", {{"modulator", form(e.modulator)}});
          },
          [](const T::OtherVWithoutOrigin& e) {
            return diag_struct("OtherVWithoutOrigin", {{"edge", form(e.edge)}});
          },
          [](const T::InvalidRange& e) {
            // Both ends are printed along with the reason, so the refused range can be read
            // without going back to the query.
            return diag_struct("InvalidRange", {{"low", form(e.low)},
                                                {"high", form(e.high)},
                                                {"reason", form(e.reason)}});
          },
          [](const T::InvalidModulator& e) {
            return diag_struct("InvalidModulator", {{"step", form(e.step)},
                                                    {"position", form(e.position)},
                                                    {"modulator", form(e.modulator)},
                                                    {"reason", form(e.reason)}});
          },
          [](const T::SourceStepInChild& e) {
            return diag_struct("SourceStepInChild", {{"step", form(e.step)}});
          },
          [](const T::UnsupportedCardinality& e) {
            return diag_struct("UnsupportedCardinality", {{"step", form(e.step)},
                                                          {"cardinality", form(e.cardinality)},
                                                          {"on_edge", form(e.on_edge)}});
          },
          [](const T::TokenPropertyOutsideAdd& e) {
            return diag_struct("TokenPropertyOutsideAdd", {{"token", form(e.token)}});
          },
          [](const T::InvalidMergeMap& e) {
            return diag_struct("InvalidMergeMap", {{"step", form(e.step)},
                                                   {"argument", form(e.argument)},
                                                   {"reason", form(e.reason)}});
          },
          [](const T::MergeOverride& e) {
            // Both values for the one key are printed, the merge value first, so the clash can be
            // seen without the maps it came from.
            return diag_struct("MergeOverride", {{"step", form(e.step)},
                                                 {"key", form(e.key)},
                                                 {"merge_value", form(e.merge_value)},
                                                 {"on_create_value", form(e.on_create_value)}});
          },
          [](const T::MergeVertexUnresolved& e) {
            return diag_struct("MergeVertexUnresolved",
                               {{"direction", form(e.direction)}, {"reason", form(e.reason)}});
          },
          [](const T::Fail& e) {
            // The message comes from a script and may be shaped like a record or a help line.
            // Quoting keeps it inside its own field: a double quote in it is written as \" and
            // cannot end the field early.
            return diag_struct("Fail", {{"message", form(e.message)}, {"value", form(e.value)}});
          },
          [](const T::MathExpression& e) {
            // offset, column and width are separate fields beside the full expression. They cannot
            // always be counted off on the printed form, because escaping can lengthen it: a tab
            // in the expression takes two characters there, \t.
            return diag_struct("MathExpression", {{"expr", form(e.expr)},
                                                  {"offset", form(e.offset)},
                                                  {"column", form(e.column)},
                                                  {"width", form(e.width)},
                                                  {"kind", form(e.kind)},
                                                  {"message", form(e.message)}});
          },
          [](const T::Spelled& e) {
            // record_class looks through this wrapper, but the diagnostic keeps it visible, since
            // it shows the record as it is built. spelling comes first here and last in
            // StepFailed. An empty source prints as None, the same case at which skip_spelled
            // stops.
            return diag_struct("Spelled",
                               {{"spelling", form(e.spelling)}, {"source", form(e.source)}});
          },
      },
      error.variant());
}

}  // namespace knotwarden::error
