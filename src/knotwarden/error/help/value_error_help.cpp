// Help texts of value-operation errors: casts, comparisons, operators, the
// collection and string steps' inputs, and glob patterns. The texts name the
// conversion a script author can add, so most of them are built from the
// kinds the error carries rather than chosen whole.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/error/help/internal/help_util.hpp"
#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/internal/overloaded.hpp"
#include "knotwarden/error/internal/text.hpp"
#include "knotwarden/error/value_op_error.hpp"

namespace knotwarden::error {

namespace {

using internal::cat;
using internal::fill;
using VE = ValueOpError;

// The same expected-kind lists the steps build; the help recognises them by
// their whole text.
constexpr std::string_view kPropertyOrEntry = "vertexProperty or edgeProperty or pathProperty or map entry";
// Matched by equality, so both the wording and the order of the kinds count: a step that lists the
// same four kinds differently still compiles but silently loses the drop() text. The constant is
// also used in cast_help to hold back the general map and list passages, because the drop() text
// already covers maps and lists.
constexpr std::string_view kDroppable = "vertex or vertexProperty or edge or edgeProperty";
constexpr std::string_view kNavigable = "vertex or vertexProperty or computed (linked to vertex)";
// Compared as a whole in two places that must agree: append_expected_kind_text picks the
// has()/has_not() text by it, and cast_help uses it to keep the general map passage away from a
// single map entry.
constexpr std::string_view kKeyed = "computed or vertexProperty or edgeProperty or vertex or edge";

// Starts with a newline, as the other appended passages do, so callers add it without a separator.
// The sample has 8+4+4+4+12 = 32 hex digits and four hyphens, 36 characters in all.
constexpr std::string_view kUuidText =
    "\nA UUID is written in canonical form: 8-4-4-4-12 lowercase hex digits, no braces, for "
    "example UUID.from_string(\"550e8400-e29b-41d4-a716-446655440000\").";

// An array kind may be given bare or with its element kind in angle brackets, so equality alone
// would miss the second form. The "<" in the prefix keeps out other kinds whose names merely begin
// with "array".
bool is_array_kind(std::string_view actual) { return actual == "array" || actual.starts_with("array<"); }

// The element as the help names it: its kind, then id and label when known.
std::string origin_element_text(const ValueOrigin& origin) {
  // Id and label are tested separately, so either can be missing without leaving an empty id="" or
  // label="" in the sentence. With both known the result reads: vertex id="1" label="person".
  std::string out(origin.element_type);
  if (origin.element_id) out += cat(" id=\"", *origin.element_id, "\"");
  if (origin.element_label) out += cat(" label=\"", *origin.element_label, "\"");
  return out;
}

// Returns a borrowed pointer into the error's own origin, valid only while that error lives. Null
// covers two cases the callers treat alike: there is no origin at all, or there is one but the
// value was not read from a property.
const std::string* origin_property(const Boxed<ValueOrigin>& origin) {
  return origin && origin->property ? &*origin->property : nullptr;
}

// "Convert ... / fix the data" lines for a value read from property `prop`.
void append_property_conversion(std::string& out, std::string_view prop, std::string_view expected) {
  // Nothing is appended when the expected kind has no conversion call, so the help never offers a
  // conversion that conversion_call does not know. The note is looked up only inside this branch,
  // since it comments on the call just shown.
  if (const auto call = conversion_call(expected)) {
    // For a property "age" the first line offers values("age") followed by the call, which changes
    // the query only. The second wraps the same read in property("age", ...), which writes the
    // converted value back to the graph.
    out += fill("\nConvert the values in the query instead: values(\"<prop>\").<call>."
                "\nOr fix the data in place: property(\"<prop>\", __.values(\"<prop>\").<call>).",
                {{"<prop>", prop}, {"<call>", *call}});
    if (const auto note = conversion_note(expected)) out += cat("\n", *note);
  }
}

// Counterpart of append_property_conversion for a value whose property is not known. There is no
// key to write back to, so only the conversion of the stream is offered and not the in-place fix.
void append_stream_conversion(std::string& out, std::string_view expected) {
  if (const auto call = conversion_call(expected)) {
    out += cat("\nConvert the stream first with .", *call, ".");
    if (const auto note = conversion_note(expected)) out += cat("\n", *note);
  }
}

// Requires a non-empty e.origin, because the origin is dereferenced below. cast_help meets this by
// calling here only after origin_property found a property in that same origin; prop is a view
// into it.
std::string cast_help_with_property(const VE::CastException& e, std::string_view prop) {
  // Empty when the actual kind has no GType token. The typeOf() search line further down is then
  // left out, as it could not be written.
  const auto gt = gtype_token_name(e.actual);
  // For a string stored under "age" where a number is needed, this opens with: Property 'age'
  // holds a string on vertex id="1" label="person", but [number] is required here. The origin text
  // is built for this call and copied into the result.
  std::string out = fill(
      "Property '<prop>' holds a <actual> on <origin>, but [<expected>] is required here.\n"
      "Filter the stream before this step (for example with .has(\"<prop>\", ...)), or declare "
      "'<prop>' in the graph schema so the type is enforced on write.",
      {{"<prop>", prop}, {"<actual>", e.actual}, {"<origin>", origin_element_text(*e.origin)}, {"<expected>", e.expected}});
  append_property_conversion(out, prop, e.expected);
  // The search line makes sense only if values of this one kind are the problem. A step that wants
  // a property object or a map entry refuses plain values of other kinds too, so a search for one
  // kind would mislead.
  if (gt && e.expected != kPropertyOrEntry) {
    out += cat("\nFind every offending value with values(\"", prop, "\").is(typeOf(GType.", *gt, ")).");
  }
  // Added on top of the conversion lines, since a conversion to uuid still fails on text that is
  // not in canonical form.
  if (e.expected == "uuid") out += kUuidText;
  // Both kinds can hold nested data, which values() cannot reach by chaining, so the json_path and
  // jpath forms are shown. An "array<...>" kind goes on to get the list passage below as well.
  if (e.actual == "object" || e.actual.starts_with("array<")) {
    out += fill(
        "\nReach one nested field directly instead of chaining values(): json_path(\"<prop>.subkey\") "
        "instead of values(\"<prop>\").values(\"subkey\").\n"
        "A jpath key does the same inside any step that takes a property name: "
        "values(jpath(\"<prop>.subkey\")), has(jpath(\"<prop>.subkey\"), v), "
        "order().by(jpath(\"<prop>.subkey\")); a missing path is simply absent.",
        {{"<prop>", prop}});
  }
  // Kept apart from the nested-field passage because the advice differs: that one picks a single
  // value out of the list, this one reduces, unfolds or joins the whole list.
  if (is_array_kind(e.actual)) {
    out += fill(
        "\n'<prop>' holds a list: reduce each traverser's list with Scope.local, for example "
        "values(\"<prop>\").sum(Scope.local) or values(\"<prop>\").count(Scope.local), or unfold() "
        "it first. values(\"<prop>\").conjoin(\", \") joins it into one string.",
        {{"<prop>", prop}});
  }
  return out;
}

// The text for the kinds a step asked for, once the general lines are out;
// false when the help ends there.
bool append_expected_kind_text(std::string& out, std::string_view expected, std::string_view actual) {
  // This chain compares whole lists, so at most one branch runs and their order has no effect. A
  // list that matches none of them adds nothing and still returns true, which lets cast_help go on
  // with its general passages.
  if (expected == "vertexProperty or edgeProperty or pathProperty") {
    out +=
        "\n.value()/.key() only read a property object, produced by .properties(...) or a raw "
        ".values(key) reference — call one of those first, for example .properties(\"name\").value() "
        "instead of .value() directly on a vertex/edge.";
  } else if (expected == kDroppable) {
    // A path property is split off because the usual advice would not work for it: it has no link
    // back to its element, so the removal must be made on the element with
    // remove_property(jpath(..)).
    if (actual == "pathProperty") {
      out +=
          "\nA property found by a path, properties(jpath(..)), holds no reference to the element it "
          "came from, so drop() cannot remove it. Remove the value at the path with "
          "remove_property(jpath(..)) on the element, for example "
          "g.v().remove_property(jpath(\"meta.tags[0]\")) (an object key is removed, an array element "
          "is removed with shift).";
    } else {
      // Covers the other non-storable kinds in one text, including lists, paths and maps. That is
      // why cast_help skips its own map and list passages for drop(): they would advise reducing
      // the list when the author wants to remove things.
      out +=
          "\ndrop() removes stored graph data: a vertex, an edge, or a property from properties(key) "
          "(or a values(key) reference). A computed value, a list, a map or a path is not stored, so "
          "there is nothing to remove. To drop the elements a list or a path holds, unfold() it "
          "first, for example g.v(\"1\").out().fold().unfold().drop() or "
          "g.v(\"1\").out().path().unfold().drop(); to remove a property keep the element and use "
          "properties(\"key\").drop() or remove_property(\"key\").";
    }
  } else if (expected == kNavigable && actual.size() == 4) {
    if (actual == "edge") {
      out +=
          "\nout()/in()/both() and out_e()/in_e()/both_e() start from a vertex. From an edge, step to "
          "its vertices first with out_v()/in_v()/both_v()/other_v(), for example "
          "g.v(\"1\").out_e().in_v().in_e() (the edges into the vertices the outgoing edges reach).";
    }
    return false;
  } else if (expected == kKeyed) {
    // Only the two kinds that need special advice are handled here. Any other kind passes through
    // unchanged; an "object", for example, then gets the general map passage in cast_help.
    if (actual == "pathProperty") {
      out +=
          "\nhas(key)/has_not(key) read a key of a vertex, an edge, a map or an object-valued "
          "property. A path property element from properties(jpath(..)) is the value at the end of "
          "the path: test the path on the element instead, for example g.v().has(jpath(\"meta.a\"), 1) "
          "or g.v().has(jpath(\"meta.a\"), P.gt(0)), or test the value itself with has_value(..) or "
          "value().is(..).";
    } else if (actual == "entry") {
      // The key is tested too late here: unfold() has already split the map, so one entry no
      // longer shows whether the map has the key. Hence the advice to filter before unfold() or to
      // test the entry's own key or value.
      out +=
          "\nhas(key)/has_not(key) read a key of a whole map, but unfold() split the map into single "
          "key/value entries. Filter the map before unfold(), for example "
          "g.v().value_map().has(\"name\").unfold(), or test an entry's key or value with "
          "select(Column.keys).is(..) / select(Column.values).is(..), for example "
          "g.v().value_map().unfold().where(__.select(Column.keys).is(\"name\")).";
    }
  }
  // Reached with or without added text. True means only that the caller may append its map, entry
  // and list passages.
  return true;
}

// Builds the help from the general to the specific: a base line, the stream conversion, the search
// line, then passages chosen by the expected and actual kinds. Several may apply at once, so most
// are independent ifs that append, and their order here is their order in the printed help.
std::string cast_help(const VE::CastException& e) {
  // A value traced to a property takes its own route and returns, so none of the passages below
  // are added for it. A passage that should also appear for property values must be added to
  // cast_help_with_property as well.
  if (const std::string* prop = origin_property(e.origin)) return cast_help_with_property(e, *prop);

  const std::string_view expected = e.expected;
  const std::string_view actual = e.actual;
  // Kept as a flag because it is needed twice: to drop the search line, where looking for one kind
  // would not find the real problem, and to add the T.key/T.value text.
  const bool listed_kinds = expected == kPropertyOrEntry;
  const auto gt = gtype_token_name(actual);
  std::string out = "Check the value type before performing conversion or cast operation.";
  // Adds nothing when the expected text has no conversion, which leaves the base line followed
  // directly by the passages below.
  append_stream_conversion(out, expected);
  if (gt && !listed_kinds) out += cat("\nFind every offending value with .is(typeOf(GType.", *gt, ")).");
  // Tells whether the step works on text, so that a vertex or edge gets the as_string() advice. A
  // list that mentions "computed" counts too, unless names_graph_element finds a graph element in
  // it, because such a step accepts elements and the advice would be wrong.
  const bool wants_text =
      expected == "string" ||
      (expected.find("computed") != std::string_view::npos && !names_graph_element(expected));
  // as_string() on an element gives a rendering such as v[1], which is rarely the text the author
  // wants. The passage therefore also shows how to read a property first.
  if (wants_text && (actual == "vertex" || actual == "edge")) {
    out +=
        "\nThis step needs a string, and a graph element is not one. as_string() renders an element "
        "as text (g.v().as_string() gives \"v[1]\", an edge \"e[7][1-knows->2]\"); to work on a "
        "property text, read it first: g.v().values(\"name\").to_upper().";
  }
  // These two tests look at the same expected text, so only one can hold and they form a chain.
  // The sack text is keyed to the exact words "scalar, array or object".
  if (expected == "uuid") {
    out += kUuidText;
  } else if (expected == "scalar, array or object") {
    out +=
        "\nA sack holds data, not a graph element. Store the element's id or one of its properties "
        "instead: sack(Operator.assign).by(T.id) or sack(Operator.assign).by(\"name\").";
  }
  // A plain value has no key or value part to read, so by(T.value) on it fails. The text separates
  // the two ways out: produce a property or an entry first, or sort by the value itself with an
  // empty by().
  if (listed_kinds) {
    out +=
        "\nT.key and T.value read a property element or a map entry, as in TinkerPop: produce one "
        "with .properties(...) (or unfold() a map) first, for example "
        "g.v().properties(\"name\").order().by(T.value). A plain value (a values(...) result, a "
        "number) is already the value: use by() with no argument or by(__.identity()) instead, for "
        "example g.v().values(\"age\").order().by().";
  }
  // On false the text so far is the complete help, so the map, entry and list passages below must
  // not be appended. New general passages belong after this line, and ones that must appear in
  // every case before it.
  if (!append_expected_kind_text(out, expected, actual)) return out;

  // A substring test, so "vertexProperty" and "edgeProperty" count as well as plain "vertex" and
  // "edge". A step that asks only for property objects therefore also gets the map passage when it
  // meets a map.
  const bool names_element =
      expected.find("vertex") != std::string_view::npos || expected.find("edge") != std::string_view::npos;
  // The exclusions prevent contradictory or repeated advice. The drop() text already says a map is
  // not stored, and a single entry given to has() already got its own text; an object or a record
  // given to has() still gets this passage.
  if ((actual == "entry" || actual == "object" || actual == "record") && names_element &&
      expected != kDroppable && !(expected == kKeyed && actual == "entry")) {
    out +=
        "\nA map (for example the result of group() or group_count()) is not a graph element, so "
        "properties()/key()/value() do not apply to it. Read its keys or values with "
        "unfold().select(Column.keys) / unfold().select(Column.values), one traverser per entry, for "
        "example g.v().group().by(\"name\").by(__.out().count()).unfold().select(Column.keys); "
        "select(Column.keys) without unfold() returns them all as one list.";
  }
  // Independent of the passages around it: a list that reaches select(Column.keys) gets this text
  // and the list text below.
  if (expected == "map or entry") {
    out +=
        "\nselect(Column.keys) / select(Column.values) reads a map (group(), group_count(), "
        "project(), element_map(), value_map()) or one entry of it produced by unfold(), for "
        "example g.v().group_count().by(\"name\").unfold().select(Column.keys). To read a path label "
        "use select(\"label\") with a string; to read a property use values(\"key\"). "
        "select(Column.keys) of a path() lists the step labels of each position, for example "
        "g.v().as(\"a\").out().as(\"b\").path().select(Column.keys), and select(Column.values) of a "
        "path() lists its objects, for example g.v(\"1\").out().path().select(Column.values).";
  }
  // Added last and for almost any expected kind, since a folded list in the wrong place is fixed
  // the same way in most steps: reduce it locally, unfold it, or use a list step. Only drop() is
  // left out, as its text already shows unfold().
  if (is_array_kind(actual) && expected != kDroppable) {
    out +=
        "\nThe value is a list (for example from fold()): reduce each traverser's list with "
        "Scope.local, for example g.v().values(\"age\").fold().sum(Scope.local) or "
        "g.v().fold().count(Scope.local), or unfold() it first. A string step transforms each "
        "element of the list the same way, for example "
        "g.v().values(\"name\").fold().to_upper(Scope.local). To join the elements into one string "
        "use conjoin(), for example g.v().values(\"name\").fold().conjoin(\", \"); to combine it "
        "with a second list use combine(), merge(), intersect(), difference(), disjunct() or "
        "product(), for example g.v().values(\"name\").fold().combine([\"dave\"]). reverse() "
        "reverses the list itself, for example g.v().values(\"name\").fold().reverse().";
  }
  return out;
}

// Same outline as cast_help, with a property branch and a stream branch, but worded for ordering.
// Each part that mentions the source of the value is therefore written twice and must be kept in
// step.
std::string incomparable_help(const VE::IncomparableValues& e) {
  // Null selects the stream wording throughout. It is tested again before each dereference below,
  // and the pointer stays valid because e outlives the call.
  const std::string* prop = origin_property(e.origin);
  const auto gt = gtype_token_name(e.actual);
  // With a property "age", the step max, an actual string and the expected number this reads:
  // Property 'age' holds a string where 'max' can only order [number] values. The other form says
  // what the stream holds, as there is no name to give.
  std::string out =
      prop != nullptr
          ? cat("Property '", *prop, "' holds a ", e.actual, " where '", e.step, "' can only order [",
                e.expected, "] values.")
          : cat("'", e.step, "' can only order [", e.expected, "] values here, but the stream holds a ",
                e.actual, ".");
  out += cat("\n", e.step,
             "() compares numbers with numbers and text with text (booleans and uuids with their own "
             "kind); graph elements, paths and collections are not ordered.");
  // The search line differs between the branches: here it starts from values("<prop>"), while the
  // stream form below begins with .is(...) to be put after whatever the author already wrote.
  if (prop != nullptr) {
    out += fill(
        "\nFilter the stream before this step (for example with .has(\"<prop>\", ...)), or declare "
        "'<prop>' in the graph schema so the type is enforced on write.",
        {{"<prop>", *prop}});
    append_property_conversion(out, *prop, e.expected);
    if (gt) out += cat("\nFind every offending value with values(\"", *prop, "\").is(typeOf(GType.", *gt, ")).");
  } else {
    append_stream_conversion(out, e.expected);
    if (gt) out += cat("\nFind every offending value with .is(typeOf(GType.", *gt, ")).");
  }
  // The step name comes last on purpose, to finish the sample query: for the step max the line
  // ends in g.v().values("name").max().
  out += cat(
      "\nTo compare a mixed property read it as one kind first, with values(\"p\").as_string() or "
      "values(\"p\").as_number(GType.LONG), for example g.v().values(\"name\").",
      e.step, "().");
  return out;
}

// element_type also carries "path", "list" and "side_effect", which are not graph elements but
// other places where a key can be looked up. Each has its own remedy, so they are tested first and
// return; real elements fall through to the text at the end.
std::string property_not_found_help(const VE::PropertyNotFound& e) {
  if (e.element_type == "path") {
    return fill(
        "No step label '<key>' is set on the path of this traverser.\n"
        "Label the position with as() before reading it, for example "
        "g.v(\"1\").as(\"<key>\").out().select(\"<key>\"), or read the whole path with path(). A label "
        "set several times (as(\"<key>\") inside repeat()) is read with select(Pop.all, \"<key>\") "
        "(every occurrence), Pop.first, Pop.last (the default) or Pop.mixed.",
        {{"<key>", e.key}});
  }
  // by("<key>") gets the whole list once rather than each of its elements, so the sample unfolds
  // inside the child traversal, reads the key there and folds the results into a list again.
  if (e.element_type == "list") {
    return fill(
        "A list has no property '<key>': by(\"<key>\") reads a property of an element or a map, and "
        "the value here is a list (for example the result of select(Pop.all, \"a\") or of a "
        "select(Pop.mixed, \"a\") over a label set several times, or of fold()).\n"
        "Ensure the property key exists on the specified element type or use .has() filter.\n"
        "List the keys actually present with .properties() (no arguments).\n"
        "Read the property of every element of the list with a child traversal, for example "
        "g.v().as(\"a\").out().as(\"a\").select(Pop.all, \"a\").by(__.unfold().values(\"<key>\").fold()); "
        "by() applies to the whole selected list, never to each element.",
        {{"<key>", e.key}});
  }
  // An aggregate that ran and collected nothing is no error, so the text points to a key that no
  // step declares rather than to missing data. It also shows the two declarations that change what
  // is collected: a Set to keep each value once, or an operator to reduce them.
  if (e.element_type == "side_effect") {
    return fill(
        "No side-effect key '<key>' has been populated yet.\n"
        "A key whose aggregate()/store()/subgraph() step ran but collected nothing is not an error: "
        "cap(\"<key>\") returns the empty collection. This error therefore means that no "
        "aggregate()/store()/subgraph()/tree()/with_side_effect() declares the key (usually a typo).\n"
        "Populate it upstream with aggregate(\"<key>\") or store(\"<key>\") (or "
        "with_side_effect(\"<key>\", ...) for a fixed value, tree(\"<key>\") for a hierarchical tree, "
        "group(\"<key>\")/group_count(\"<key>\") for a grouped map, for example "
        "g.v().group_count(\"<key>\").by(T.label).cap(\"<key>\")), then read it with cap(\"<key>\") or "
        "where(within(\"<key>\"))/where(without(\"<key>\")) — a bare string argument to "
        "within()/without() inside where() resolves against a populated side-effect key first and "
        "only falls back to a literal value comparison when no such key exists.\n"
        "aggregate()/store() keep duplicates; to collect each value once declare the key as a set "
        "first: g.with_side_effect(\"<key>\", Set.of()).v().both().values(\"name\").aggregate(\"<key>\").cap(\"<key>\"); "
        "to combine them with an operator instead of collecting them declare a reducer: "
        "g.with_side_effect(\"<key>\", 0, Operator.sum).v().aggregate(\"<key>\").by(\"age\").cap(\"<key>\").",
        {{"<key>", e.key}});
  }
  // The default for a real element. It repeats the key to show that it is taken literally:
  // "meta.k" names a property with a dot in it, while jpath("meta.k") reaches the field k inside
  // meta.
  return fill(
      "Ensure the property key exists on the specified element type or use .has() filter.\n"
      "List the keys actually present with .properties() (no arguments).\n"
      "A key is a literal property name, so '<key>' is not read as a path even when it contains "
      "dots. To reach a field inside an object or array property use a jpath key, for example "
      "values(jpath(\"meta.k\")) or by(jpath(\"meta.k\")); a path that does not exist yields nothing "
      "instead of an error.",
      {{"<key>", e.key}});
}

// Unlike the "path" case of property_not_found_help, which concerns one traverser at run time,
// this is for a label the whole query never declares. In the repeat() sample the label is set once
// at the start and once in each of two rounds, so Pop.all gives three objects.
std::string undeclared_label_help(std::string_view label) {
  return fill(
      "Step label '<label>' is never declared anywhere in this query: no as(\"<label>\") and no "
      "side-effect key '<label>' from aggregate(\"<label>\")/store(\"<label>\")/group(\"<label>\")/"
      "group_count(\"<label>\")/tree(\"<label>\") exists, so it can never resolve — this is caught "
      "before execution instead of silently returning nothing.\n"
      "Label the position with as() before reading it, for example "
      "g.v(\"1\").as(\"<label>\").out().select(\"<label>\"), or read the whole path with path(). A "
      "label that is declared but only sometimes set (e.g. inside union()/optional()/choose()) is not "
      "an error: the traverser is filtered instead.\n"
      "A label set several times (as(\"<label>\") inside repeat()) is read with select(Pop.all, "
      "\"<label>\") (every occurrence), Pop.first, Pop.last (the default) or Pop.mixed, for example "
      "g.v(\"1\").as(\"<label>\").repeat(__.out().as(\"<label>\")).times(2).select(Pop.all, \"<label>\").\n"
      "A label can also be read with where(): "
      "g.v(\"1\").as(\"<label>\").out().where(__.as(\"<label>\").values(\"name\")) starts the child at "
      "the object labelled '<label>', and a trailing as(\"<label>\") keeps the traverser only when the "
      "child ends at that object.",
      {{"<label>", label}});
}

std::string label_step_help(const VE::LabelStepElementKind& e) {
  // The two rules are worded as clauses without a final full stop, because the three returns below
  // place them in the middle or at the end of a sentence and add the punctuation themselves.
  constexpr std::string_view kVertexRule =
      "a vertex carries a label set, changed with add_label() and drop_label(), for example "
      "g.v().has_label(\"person\").add_label(\"employee\") or g.v(1).drop_label(\"person\")";
  constexpr std::string_view kEdgeRule =
      "an edge has exactly one label, changed with set_label(), for example "
      "g.e().has_label(\"knows\").set_label(\"met\")";
  // The step exists for the other element kind, so the sentence says what set_label() is for and
  // then gives the rule for a vertex, which is what the author actually has. The next test mirrors
  // this for an edge.
  if (e.step == "set_label" && e.actual == "vertex") {
    return cat("set_label() changes the label of an edge; ", kVertexRule, ".");
  }
  if (e.actual == "edge" && (e.step == "add_label" || e.step == "drop_label")) {
    return cat(e.step, "() changes the label set of a vertex; ", kEdgeRule, ".");
  }
  // Everything else lands here, normally a plain value. It is not known which element was meant,
  // so both rules are shown, with the hint that values(), id() or label() has replaced the
  // element.
  return cat(e.step, "() changes the label of a graph element, not of a value of type '", e.actual, "': ",
             kVertexRule, "; ", kEdgeRule,
             ". Keep the elements in the stream (no values(), id() or label() before the step).");
}

// The operand decides first: a child traversal, the incoming value, or otherwise a constant
// argument. Within the incoming value the "list or map" case must come before the null case, so a
// null there gets the text that also mentions maps.
std::string list_function_help(const VE::ListFunctionInput& e) {
  // conjoin() takes a delimiter and not a second list, so its sample argument is a string. With
  // one fixed sample the text would show a call that fails for one of the two groups.
  const std::string_view example = e.step == "conjoin" ? "\"-\"" : "[\"x\"]";
  const internal::Slot step{"<step>", e.step};
  const internal::Slot expected{"<expected>", e.expected};
  const internal::Slot ex{"<example>", example};
  if (e.operand == "traversal argument") {
    // Only the first result of the child counts, so a stream of names would hand over one name.
    // The fold() at the end turns the stream into a single list, which is then that first result.
    return fill(
        "The child traversal of <step>() must yield a <expected> as its first result. End it with "
        "fold() to turn its stream into a list, for example "
        "g.v().values(\"name\").fold().<step>(__.v().values(\"name\").fold()); a traversal that yields "
        "nothing or null cannot be used.",
        {step, expected});
  }
  if (e.operand == "incoming value") {
    if (e.expected == "list or map") {
      return fill(
          "<step>() works on the list or the map a traverser holds. Collect the stream into a list "
          "with fold() first, for example g.v().values(\"name\").fold().<step>([\"x\"]), or merge two "
          "maps, for example g.v().project(\"name\").by(\"name\").<step>([\"other\": \"blueprint\"]) "
          "(Vesk: #{other: \"blueprint\"}).",
          {step});
    }
    // Null is split off because the general advice does not help here: fold() would only wrap the
    // null in a list, whereas the sample filters it out before the step.
    if (e.actual == "null") {
      return fill(
          "<step>() works on the list a traverser holds, and a null is not a list. Keep the null "
          "values out before the step, for example "
          "g.v().values(\"tags\").not(__.is(typeOf(GType.NULL))).<step>(<example>).",
          {step, ex});
    }
    return fill(
        "<step>() works on the list a traverser holds (a fold(), a path(), a list-valued property). "
        "Collect the stream into a list with fold() first, for example "
        "g.v().values(\"name\").fold().<step>(<example>).",
        {step, ex});
  }
  // Reached only for an argument that is neither the incoming value nor a child traversal. The
  // expected map means the traverser already holds a map, so the last clause addresses the author
  // who meant to merge lists but did not fold the stream.
  if (e.expected == "map") {
    return fill(
        "<step>() of a map merges another map into it: pass a map constant or a traversal whose first "
        "result is a map, for example "
        "g.v().has(\"name\", \"marko\").element_map().<step>(__.v().has(\"name\", \"vadas\").element_map()); "
        "to merge lists, fold() the incoming stream into a list first.",
        {step});
  }
  return fill(
      "The argument of <step>() is a <expected> constant such as [\"a\", \"b\"] or a child traversal "
      "whose first result is a <expected>, for example "
      "g.v().values(\"name\").fold().<step>(__.v().values(\"name\").fold()); null and single values "
      "are not lists (wrap one value: [\"a\"]).",
      {step, expected});
}

// Two causes share the "traversal argument" operand and need different fixes: the child gave
// nothing, or it gave a value that is not a string. The last text is for arguments written
// directly.
std::string string_function_help(const VE::StringFunctionInput& e) {
  const internal::Slot step{"<step>", e.step};
  if (e.operand == "traversal argument") {
    // A prefix test, so the kind may carry more words after "no result" and still be recognised.
    // The two remedies differ in effect: coalesce() keeps each traverser and supplies a default,
    // while where() drops those without a value.
    if (e.actual.starts_with("no result")) {
      return fill(
          "A child traversal of <step>() must yield a value for every traverser: its first result is "
          "appended. Make it always produce one, for example with coalesce(): "
          "g.v().values(\"name\").<step>(__.coalesce(__.values(\"lang\"), __.constant(\"\"))), or keep "
          "only the traversers it has a value for: "
          "g.v().where(__.values(\"lang\")).values(\"name\").<step>(__.values(\"lang\")).",
          {step});
    }
    return fill(
        "A child traversal of <step>() must yield a string (or null, which is skipped). Convert its "
        "result with as_string(), for example "
        "g.v().values(\"name\").<step>(\" \").<step>(__.values(\"age\").as_string()); a list is joined "
        "into one string with conjoin(), for example "
        "g.v().values(\"name\").<step>(__.out().values(\"name\").fold().conjoin(\",\")).",
        {step});
  }
  return fill(
      "The arguments of <step>() are strings (a null is skipped) or child traversals, for example "
      "g.v().values(\"name\").<step>(\" is \", \"here\") or "
      "g.v().values(\"name\").<step>(__.values(\"age\").as_string()); convert a number with "
      "as_string() in a child traversal instead of passing it directly.",
      {step});
}

// "toUpper" -> "to_upper": the snake_case name of a camelCase step name.
std::string snake_name(std::string_view step) {
  // Each capital becomes an underscore and its lower-case letter, so "replaceAll" gives
  // "replace_all". A capital in first place would give a leading underscore, so the name must
  // start in lower case.
  std::string out;
  // Room for four added underscores without reallocating; a name with more capitals still works,
  // as the string grows.
  out.reserve(step.size() + 4);
  for (const char c : step) {
    // Plain range checks on ASCII letters, independent of the locale. Digits, underscores and
    // other bytes are copied as they are, so a name already in snake_case comes back unchanged.
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string local_element_help(const VE::LocalElementType& e) {
  const std::string index = internal::dec(e.index);
  // asString is compared in camelCase, the form in which this error carries its step. It is
  // separate because it accepts more than strings: only elements without a string form fail, while
  // the other local steps need each element to be a string or null.
  if (e.step == "asString") {
    return fill(
        "<step>(local) converts each element of the list a traverser holds to a string, and element "
        "<index> has type '<actual>', which has no string form.\n"
        "Drop the null elements before converting, for example "
        "g.v().values(\"age\").fold().unfold().not(__.is(typeOf(GType.NULL))).fold().as_string(Scope.local), "
        "or convert the stream before folding it: g.v().values(\"age\").as_string().fold().",
        {{"<step>", e.step}, {"<index>", index}, {"<actual>", e.actual}});
  }
  // The prose shows the step name as the error has it and the samples use the snake_case form an
  // author types, so toUpper appears as toUpper(local) and as .to_upper(Scope.local). The string
  // made by snake_name lives until fill has returned, so it can be passed directly.
  return fill(
      "<step>(local) transforms each element of the list a traverser holds, so every element must be "
      "a string (a null element stays null), but element <index> has type '<actual>'.\n"
      "Convert the elements first, for example "
      "g.v().values(\"name\").fold().unfold().as_string().fold().<snake>(Scope.local), or keep only "
      "the strings with g.v().values(\"name\").fold().unfold().is(typeOf(GType.STRING)).fold().<snake>(Scope.local).",
      {{"<step>", e.step}, {"<index>", index}, {"<actual>", e.actual}, {"<snake>", snake_name(e.step)}});
}

std::string operator_help(const VE::OperatorFailed& e) {
  // Only the first sentence depends on the kind of failure; the operator table is appended to all
  // of them. There is no catch-all lambda, so a new failure kind will not compile until it gets
  // its own text here.
  std::string out = std::visit(
      internal::Overloaded{
          [&](const OperatorFailure::Overflow&) {
            // An example is 9223372036854775807 sum 1: the result does not fit in int64 and is
            // reported as an error instead of turning negative.
            return cat("'", e.op,
                       "' works on int64 and does not widen or wrap: the result is outside the int64 "
                       "range. Convert an operand to a float first (for example "
                       "g.v().values(\"age\").as_number()) or reduce the values before combining them.");
          },
          [&](const OperatorFailure::DivisionByZero&) {
            return cat("'", e.op,
                       "' of two integers is an integer division, so a zero divisor is an error. "
                       "Filter the zero out first, or divide by a float (1.0 / 0.0 is infinity).");
          },
          [&](const OperatorFailure::IncompatibleOperands& k) {
            return cat("'", e.op, "' expects ", k.expected, ".");
          },
      },
      e.kind.v);
  // Repeated after each failure because the remedy usually depends on what the operator accepts.
  // The listed seeds are neutral: 0 added or 1 multiplied leaves the other operand as it is, so
  // the seed fixes the kind without changing the result.
  out +=
      "\nOperators: sum, minus, mult and div take numbers (null as the right operand leaves the left "
      "one); min and max take two numbers or two values of one kind (string, boolean, uuid); and and "
      "or take booleans; sumLong takes int64 only; addAll takes two lists, two maps, or a list and a "
      "value; assign accepts anything. Convert values with as_number(), as_bool() or as_string() "
      "first, for example g.v().values(\"age\").as_number()."
      "\nIn a sack the operand comes from by(), or is the traverser's own value without one: "
      "g.with_sack(0).v().out_e().sack(Operator.sum).by(\"weight\") adds every edge weight to the "
      "sack. To combine a sack with a value that is not a number yet, convert the operand, for "
      "example g.with_sack(0).v().sack(Operator.sum).by(__.values(\"age\").as_number())."
      "\nfold(seed, Operator) and with_side_effect(name, initial, Operator) apply the operator to "
      "every value of the stream: g.v().values(\"age\").fold(0, Operator.sum) adds the ages, and "
      "g.with_side_effect(\"a\", 0, Operator.sum).v().aggregate(\"a\").by(\"age\").cap(\"a\") does the "
      "same into a side effect. The seed decides the kind: 0 for sum, 1 for mult, true for and, [] "
      "for addAll.";
  // normSack is a barrier mode and not one of the operators in the table above, so it needs its
  // own passage on what the sacks must hold.
  if (e.op == "normSack") {
    out +=
        "\nbarrier(Barrier.normSack) scales numeric sacks (null sacks are skipped), so every sack in "
        "the stream must be a number or null, for example "
        "g.with_sack(1.0).v().out().barrier(Barrier.normSack).sack().";
  }
  return out;
}

// ---- Glob patterns ----

constexpr std::string_view kGlobSummary =
    "\nA pattern is a '/'-separated list of segments matched level by level below the start vertex: "
    "'*' (any value), '?' (one character), '**' (any number of levels, a whole segment only), "
    "'[a-z]' / '[!a-z]' (character classes), '{a,b}' (alternatives within one segment) and '\\' to "
    "escape any of them, for example glob_path(\"**/src/*.{rs,toml}\").";

// Segments of a pattern split at '/', a '\' keeping the character after it.
std::vector<std::string_view> glob_segments(std::string_view pattern) {
  // The segments are views into pattern, so the result must not outlive the text it was made from.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Steps over the escaped character, so an escaped slash does not split: a\/b/c gives the two
    // segments a\/b and c. A backslash at the very end moves i past the last character, and the
    // loop then stops.
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '/') {
      out.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last slash is added outside the loop, so there is always at least one
  // segment. An empty pattern gives one empty segment, and one that ends in a slash gets an empty
  // last one.
  out.push_back(pattern.substr(start));
  return out;
}

// A segment with "**" glued to other text, split into the whole-segment form
// ("a**b" -> "a*/**/*b"); none when the segment has no unescaped run of stars
// or is "**" itself.
std::optional<std::string> split_star_run(std::string_view seg) {
  // Already the correct form, so it must be left alone; otherwise the caller would count it as
  // rewritten.
  if (seg == "**") return std::nullopt;
  std::size_t first = std::string_view::npos;  // start of the first run
  std::size_t last_end = 0;                    // end of the last run
  for (std::size_t i = 0; i < seg.size();) {
    // An escaped star is a literal and must not begin a run: in a\**b only the second star counts,
    // a run of one, and the segment is left unchanged. The step of two may go past the end, which
    // the loop condition allows for.
    if (seg[i] == '\\') {
      i += 2;
      continue;
    }
    if (seg[i] != '*') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < seg.size() && seg[j] == '*') ++j;
    // A single star is an ordinary wildcard within a segment and stays untouched. Three or more
    // stars are treated like two.
    if (j - i >= 2) {
      if (first == std::string_view::npos) first = i;
      last_end = j;
    }
    // Continues right after the run, so its stars are not looked at again.
    i = j;
  }
  if (first == std::string_view::npos) return std::nullopt;
  std::string out;
  if (first > 0) out += cat(seg.substr(0, first), "*/");
  out += "**";
  if (last_end < seg.size()) out += cat("/*", seg.substr(last_end));
  return out;
}

std::string whole_segment_help(std::string_view pattern) {
  bool rewritten = false;
  std::string joined;
  const std::vector<std::string_view> segments = glob_segments(pattern);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    const std::optional<std::string> split = split_star_run(seg);
    // Puts back the slash that glob_segments removed, before each segment but the first, so empty
    // segments are kept and an unchanged pattern comes out as it went in.
    if (i > 0) joined.push_back('/');
    if (split) {
      joined += *split;
      rewritten = true;
    } else {
      joined += seg;
    }
  }
  // No segment could be split, so there is no corrected pattern to show and a fixed example is
  // given instead.
  if (!rewritten) {
    return "'**' spans whole levels, so it must stand alone between slashes, for example "
           "glob_path(\"a*/**/*b\") instead of glob_path(\"a**b\"), or plain glob_path(\"**\").";
  }
  return cat("'**' spans whole levels, so it must stand alone between slashes. Write glob_path(\"", joined,
             "\") instead, or plain glob_path(\"**\") to match every level below the start vertex. A "
             "literal '*' is written '\\*'.");
}

// The reasons are matched by their full wording, which must stay the same as the text the error
// carries; a reworded reason still compiles but drops to the general line at the end. The pattern
// itself is used only for the '**' case.
std::string glob_reason_text(std::string_view pattern, std::string_view reason) {
  if (reason == "the pattern is empty") {
    return "Pass a non-empty pattern, for example glob_path(\"*\") for the children of the start "
           "vertex or glob_path(\"**\") for all of its descendants.";
  }
  // Three faults share one text because the cure is the same: leave out slashes that have no
  // segment on one side.
  if (reason == "a pattern cannot start with '/'" || reason == "a pattern cannot end with '/'" ||
      reason == "empty segment between two '/'") {
    return "The pattern is relative to the start vertex: drop the leading and trailing '/' and the "
           "empty segments, for example glob_path(\"src/main.rs\") instead of "
           "glob_path(\"/src//main.rs/\"). Use '**' to match any number of levels.";
  }
  if (reason == "a trailing '\\' escapes nothing") {
    return "'\\' escapes the character after it; match a literal backslash with '\\\\', for example "
           "glob_path(\"dir\\\\\").";
  }
  if (reason == "unclosed alternatives '{'") {
    return "Close the alternatives with '}', for example glob_path(\"*.{rs,toml}\"); match a literal "
           "'{' with '\\{'.";
  }
  if (reason == "inverted character range") {
    return "A range goes from the lower to the higher character, for example glob_path(\"[a-z]*\") "
           "instead of glob_path(\"[z-a]*\").";
  }
  // In "[]]" the first ']' directly follows '[' and is a member, and the second closes the class.
  // That is why a class written as "[]" does not count as closed after two characters.
  if (reason == "empty character class") {
    return "A character class needs at least one character; a ']' right after '[' or '[!' is taken "
           "literally, so glob_path(\"[]]\") matches ']' and glob_path(\"[!]]\") anything else.";
  }
  if (reason == "unclosed character class '['") {
    return "Close the character class with ']' in the same segment, for example "
           "glob_path(\"file[0-9].txt\"); match a literal '[' with '\\['.";
  }
  if (reason == "'**' must be a whole segment") return whole_segment_help(pattern);
  // The groups of a segment multiply: 16 by 16 choices give 256 and still fit, while 17 by 16 give
  // 272 and do not. A class or a wildcard replaces a group without adding alternatives.
  if (reason == "a segment expands to more than 256 alternatives") {
    return "The '{..}' groups of one segment expand to their product, capped at 256 alternatives. "
           "Replace a group with a class or a wildcard, for example glob_path(\"file[0-9][0-9]\") "
           "instead of glob_path(\"file{0,1,...,9}{0,1,...,9}\"), or split the query.";
  }
  if (reason == "the pattern has more than 63 segments") {
    return "A pattern can have at most 63 segments (a run of '**/**' counts once). Split the walk "
           "into two consecutive steps, each matching below the vertices the previous one emits, for "
           "example glob_path(\"a/b/c\").glob_path(\"d/e/f\") instead of glob_path(\"a/b/c/d/e/f\").";
  }
  if (reason == "'.' and '..' are reserved as whole segments") {
    return "'.' and '..' as whole segments are reserved for relative navigation. The start vertex is "
           "already the current level: glob_path(\"docs/*\") matches its children directly. To walk "
           "back up use .in() or repeat(__.in()) before the step, for example "
           "g.v(\"x\").in().glob_path(\"docs/*\"). A value that is literally '.' is matched with '\\.'.";
  }
  if (reason == "alternatives '{..}' cannot be nested") {
    return "Alternatives cannot be nested; flatten them into one group, for example "
           "glob_path(\"{a,b1,b2}\") instead of glob_path(\"{a,b{1,2}}\"), or place two groups side "
           "by side: glob_path(\"{a,b}{1,2}\").";
  }
  // The advice to write '\/' agrees with glob_segments, which does not split at an escaped slash.
  if (reason == "alternatives '{..}' cannot contain '/'") {
    return "Alternatives in '{..}' choose within one segment and cannot contain '/'. Split the "
           "alternative into two queries, for example glob_path(\"src/a\") and glob_path(\"lib/b\") "
           "instead of glob_path(\"{src/a,lib/b}\"), or use '**' to span levels, for example "
           "glob_path(\"**/{a,b}\"). A value that itself contains '/' is matched with '\\/'.";
  }
  // Reached by any reason not listed above, so an unknown reason still yields a sentence before
  // the pattern summary.
  return "Fix the pattern at the reported position.";
}

}  // namespace

// Outside the unnamed namespace, so code that has only a pattern and a reason can build the same
// help without a ValueOpError. Both parameters are string views and are easily swapped: the
// pattern comes first. The summary starts with its own newline, so no separator is needed.
std::string glob_error_help(std::string_view pattern, std::string_view reason) {
  return cat(glob_reason_text(pattern, reason), kGlobSummary);
}

std::string value_error_help(const ValueOpError& error) {
  // std::visit needs one return type for all the lambdas, which is why those that return a bare
  // literal declare std::string. With no catch-all, a new error alternative will not compile until
  // its help is added here.
  return std::visit(
      internal::Overloaded{
          [](const VE::CastException& e) { return cast_help(e); },
          [](const VE::IncomparableValues& e) { return incomparable_help(e); },
          [](const VE::PropertyNotFound& e) { return property_not_found_help(e); },
          [](const VE::UndeclaredLabel& e) { return undeclared_label_help(e.label); },
          [](const VE::InvalidTypeOperation&) -> std::string {
            return "Ensure operand types are compatible for operation, or convert one side first with "
                   ".as_string(), .as_bool() or .as_number(GType.LONG).";
          },
          [](const VE::PathNotDefined&) -> std::string {
            return "Paths are recorded automatically for the steps that read them: label a position "
                   "with as() and read it with select(), for example "
                   "g.v(\"1\").as(\"a\").out().select(\"a\"), or read the whole path with path(), for "
                   "example g.v(\"1\").out().path().";
          },
          [](const VE::InvalidNumber&) -> std::string {
            return "Verify that numeric values are within valid bounds and correct type format.";
          },
          [](const VE::UnsupportedCastTarget& e) {
            // Target and reason come from the error, so this text names what was refused and why;
            // the list of supported targets is fixed text and must be updated by hand when a
            // conversion is added.
            return cat("'", e.target, "' cannot be produced by a conversion yet: ", e.reason,
                       ".\nThe supported targets are as_string(), as_bool(), as_number(), "
                       "as_number(GType.LONG) and as_number(GType.DOUBLE).");
          },
          [](const VE::LocalElementType& e) { return local_element_help(e); },
          [](const VE::LabelStepElementKind& e) { return label_step_help(e); },
          [](const VE::ListFunctionInput& e) { return list_function_help(e); },
          [](const VE::StringFunctionInput& e) { return string_function_help(e); },
          [](const VE::SampleWeight&) -> std::string {
            // The weights are relative: with weights 1 and 3 the second traverser is three times
            // as likely to be drawn first. A negative weight has no meaning as a probability,
            // hence the lower bound of 0.
            return "sample(n).by(..) draws each traverser with a probability proportional to its by() "
                   "value, so the by() must yield a number of at least 0: a numeric property "
                   "(g.e().sample(2).by(\"weight\")) or a traversal ending in a number "
                   "(g.v().sample(1).by(__.out_e().count())). Convert a numeric string with "
                   "as_number() inside the by(), for example "
                   "g.v().sample(1).by(__.values(\"score\").as_number()), or drop by() for a uniform "
                   "sample.";
          },
          [](const VE::InvalidJsonPath&) -> std::string {
            // The JSONPath text passes through C++ escaping first: \\' here prints as \', which is
            // what the author types inside the brackets.
            return "A property path is a singular JSONPath (RFC 9535): member names and integer array "
                   "indices only, e.g. jpath(\"meta.tags[0]\"), jpath(\"$.meta.tags[-1]\") (negative "
                   "counts from the end) or jpath(\"meta['a.b'].k\") (bracket notation for a name that "
                   "holds a dot, a quote or a bracket, escaped with \\' and \\\\). Use it as a key "
                   "wherever a property name is taken, for example g.v().values(jpath(\"meta.k\")) or "
                   "g.v().has(jpath(\"meta.k\"), 1), and as a step with json_path(\"$.meta.tags[0]\") "
                   "or .by(By::JsonPath(\"meta.k\")). Recursive descent ('..'), wildcards ('*'), "
                   "slices and filter expressions ('[?(...)]') are not supported. A plain string key "
                   "such as values(\"a.b\") is never parsed: it names a property that literally "
                   "contains a dot. A path has at most 256 segments, and an index is at most "
                   "9007199254740991 (2^53 - 1) from either end.";
          },
          [](const VE::InvalidGlobPattern& e) { return glob_error_help(e.pattern, e.reason); },
          [](const VE::InvalidRegex&) {
            // The backslashes go through two layers: the four in the regex sample print as two,
            // which a script string turns into one, so the regex gets an escaped dot. Writing
            // fewer here would show a sample that matches any character instead of a literal dot.
            return cat(
                "TextP.regex()/TextP.not_regex() take a regular expression in the syntax of ",
                internal::kRegexSyntax,
                " (https://github.com/google/re2/wiki/Syntax), not Java's: classes [a-z], \\d, \\w, "
                "\\s, groups (..), alternation |, quantifiers * + ? {n,m}, inline flags such as (?i). "
                "Look-around ((?=..), (?!..)) and back-references (\\1) are not supported. Escape a "
                "literal metacharacter with a backslash (in a script string the backslash itself is "
                "doubled): g.v().has(\"name\", TextP.regex(\"^ma\\\\.\")). The match is unanchored: "
                "write ^...$ to match the whole string.");
          },
          [](const VE::NumericIdComparison& e) {
            // Traced for P.gt("3"): "30" starts with the same character and is longer, so it is
            // greater; "10" starts with '1', which sorts before '3', so it is dropped. e.fix
            // supplies the replacement and stands in mid-sentence, so it must not end in a full
            // stop.
            return cat(
                "Element ids are strings, so an order comparison (P.gt, P.gte, P.lt, P.lte, "
                "P.between, P.inside, P.outside) with a number can never hold. Compare with a string "
                "instead: ",
                e.fix,
                ". Strings are ordered character by character, so \"10\" sorts before \"9\": "
                "P.gt(\"3\") keeps \"30\" but not \"10\". Equality needs no change: has_id(3), "
                "has_id(P.eq(3)), has_id(P.neq(3)), has_id(P.within(1, 2)) and has_id(P.without(1, "
                "2)) compare the number's text.");
          },
          [](const VE::OperatorFailed& e) { return operator_help(e); },
      },
      error.variant());
}

}  // namespace knotwarden::error
