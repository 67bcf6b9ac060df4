// Help texts of script errors: chosen by the variant and, for argument
// mismatches, by the step whose call failed.
#include <array>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help/internal/help_util.hpp"

namespace knotwarden::error::internal {

namespace {

// The position of an entry is its number: StepRow::text and the literal indexes in
// argument_mismatch_help() both count on it. Append new texts at the end, since an entry put in
// the middle shifts the later ones and gives steps the wrong help without a compile error. The
// comma after an entry matters for the same reason: without it the compiler joins two neighbouring
// literals into one entry. The array has no written size, so its last valid index is 15 for the
// sixteen texts here.
constexpr std::string_view kArgumentTexts[] = {
    // T0 fallback
    "Check function call signature and argument types in script.",
    // T1 ids
    "v(), e() and has_id() take ids (strings, numbers, UUIDs), elements returned "
    "by next()/to_list(), or lists of them. For example: let e = g.e(\"11\").next(); "
    "g.e(e).to_list() or g.v([\"1\", \"2\"]).to_list(). A map is accepted only as an "
    "element, that is, with an `id` key. has_id() also takes one predicate, for "
    "example g.v().has_id(P.neq(\"1\")).",
    // T2 predicates
    "P.and(), P.or(), P.not() and negate() combine predicates only. Combine two "
    "predicates with p.and(q) / p.or(q), for example g.v().has(\"age\", P.gt(18).and(P.lt(30))) "
    "or g.v().has(\"age\", P.lt(18).or(P.gt(65))); complement one with P.not(p) or "
    "p.negate(), for example g.v().where(P.not(P.within(\"a\"))). To combine traversals "
    "instead, use the traversal combinators: g.v().where(__.and(__.out(), __.has(\"age\"))) "
    "or g.v().and(__.out(\"knows\"), __.has(\"age\", P.gt(30))).",
    // T3 property key
    "A property key is a string (a literal name) or a jpath(..) value (a path into "
    "a nested value); a number, a map or another type is not a key. For example "
    "g.v().property(\"name\", \"x\"), g.v().property(jpath(\"meta.tags[0]\"), \"x\") or "
    "g.v().has(jpath(\"meta.k\"), 1). A dotted string such as \"meta.k\" is never parsed "
    "as a path: wrap it in jpath(\"meta.k\").",
    // T4 add_e
    "add_e() takes the edge label as a string, or as a traversal whose first result "
    "is the label, for example g.v(\"1\").add_e(\"knows\").to(\"2\") or "
    "g.v().as(\"a\").out_e().as(\"b\").in_v().add_e(__.select(\"b\").label()).to(\"a\"). "
    "A list of labels is not accepted.",
    // T5 saved queries
    "Saved queries take maps and strings: g.define_query(#{name: \"top\", folder: "
    "\"reports\", description: \"..\", params: #{limit: #{schema: #{type: \"integer\", "
    "minimum: 1}, default: 20}}, body: \"fn top(limit) { g.v().limit(limit) }\"}) "
    "(name and body required), g.define_queries(\"reports\", source, #{top: #{limit: "
    "\"integer\"}}), g.query(\"top\", #{limit: 5}) (named arguments in a map), g.move_query(\"top\", "
    "\"archive\") and g.describe_query(\"top\", \"..\") (\"\" or () for the root or no "
    "description). See the book page \"Saved queries\".",
    // T6 choose/branch
    "choose(selector) and branch(selector) take a traversal or the tokens T.label "
    "/ T.id as the selector, for example g.v().choose(T.label).option(\"person\", "
    "__.out(\"knows\")) or g.v().choose(__.values(\"age\")).option(P.gt(30), __.constant(\"old\")). "
    "The two- and three-argument forms take a traversal or a predicate as the condition, "
    "for example g.v().values(\"age\").choose(P.gt(30), __.constant(\"old\"), __.constant(\"young\")); "
    "without the third argument a traverser that fails the condition passes through "
    "unchanged. A property key (T.key), a string or a number is not a selector.",
    // T7 to_map
    "to_map() turns a map into a Vesk object map, whose keys are strings, so it "
    "fails for a map with a non-string key such as the result of group_count().by(\"age\"). "
    "Read an entry with an indexer, for example let m = g.v().group_count().by(\"age\").next(); "
    "m[29]; list the keys with m.keys(); or show the whole map with "
    "g.v().group_count().by(\"age\").to_json().",
    // T8 Set.of
    "Set.of(...) and Set.of_list([...]) take plain values: strings, numbers, booleans, "
    "UUIDs or null (an element or a traversal is not a value of a set). For example "
    "g.with_side_effect(\"a\", Set.of(\"alice\", "
    "\"bob\")).v().both().values(\"name\").aggregate(\"a\").cap(\"a\") "
    "or Set.of_list([\"alice\", \"bob\"]); Set.of() starts an empty set.",
    // T9 select
    "select() reads step labels, map keys or side-effect keys: select(\"a\"), select(\"a\", "
    "\"b\") (a map), select(Column.keys) (the keys of a map). When a label was set "
    "several times, name the occurrence with a Pop as the FIRST argument: select(Pop.first, "
    "\"a\"), select(Pop.last, \"a\") (the default), select(Pop.all, \"a\") (a list of "
    "every occurrence) or select(Pop.mixed, \"a\"), for example "
    "g.v().as(\"a\").out().as(\"a\").select(Pop.all, "
    "\"a\") or g.v().as(\"a\").out().as(\"b\").select(Pop.first, \"a\", \"b\"). The labels "
    "after the Pop are strings (or one array of strings), and at least one is required. "
    "The key can also be computed by a traversal, with exactly one key: select(Pop.all, "
    "__.constant(\"a\")) or select(__.constant(\"a\")); its first result must be a "
    "string.",
    // T10 has mixed
    "has_id(), has_label() and has_key() take either plain values or ONE predicate, "
    "never both in one call. Use P.within to combine values, for example g.v().has_id(P.within([\"1\", "
    "\"2\"])) or g.v().has_label(P.neq(\"person\")); to combine conditions chain the "
    "steps: g.v().has_label(\"person\").has_id(P.neq(\"1\")).",
    // T11 value_map
    "value_map() takes property keys as strings; a leading `true` adds id and label: "
    "g.v().value_map(true, \"name\"). A boolean is accepted only as the first argument, "
    "and a null key (`()`) is ignored. element_map() returns the same shape with "
    "plain values instead of lists: g.v().element_map(\"name\"). A key can also be "
    "a jpath(..) into a nested value, keyed by the canonical path text: g.v().value_map(jpath(\"meta.k\")).",
    // T12 glob_path
    "glob_path(pattern, #{...}) accepts the options max_depth (an integer from "
    "1: the deepest level below the start vertex the walk visits) and prune (an "
    "anonymous traversal: a visited vertex for which it yields a result is not "
    "descended into, but is still emitted when it matches); the keys edges, path "
    "and case_insensitive are reserved. For example g.v(\"root\").glob_path(\"**/*.rs\", "
    "#{max_depth: 3, prune: __.has(\"name\", \"target\")}).by(\"name\").",
    // T13 property_json
    "property_json() takes JSON-compatible values, and a JSON object has string "
    "keys, so a map with a non-string key (for example 29 or a list) is rejected. "
    "Use string keys, for example property_json(#{\"29\": 1}); to show a map with "
    "a non-string key use to_json(), for example g.v().group_count().by(\"age\").to_json().",
    // T14 remove_property
    "remove_property() takes property keys as strings or jpath(..) values, one "
    "key or an array of keys, for example g.v().has_label(\"person\").remove_property(\"age\") "
    "or g.v().remove_property([\"age\", \"name\"]); a jpath removes the value below "
    "a property, for example g.v().remove_property(jpath(\"meta.tags[0]\")) (an array "
    "element is removed with shift, a missing path is a no-op); without an argument "
    "it removes every property of the element. The step keeps the element, so values(\"name\") "
    "can follow. property(k, ()) stores a null and does not remove.",
    // T15 has with a traversal value
    "has(key, value) compares a property with a value, and has(key, P) tests it with a "
    "predicate, for example g.v().has(\"age\", P.gt(30)). To compare a property with what a "
    "traversal computes, use where() with the traversal, for example "
    "g.v().as(\"a\").out(\"knows\").where(P.gt(\"a\")).by(\"age\") or "
    "g.v().where(__.values(\"age\").is(P.gt(30))).",
};

// One row ties a step name to one text. Several steps may share a text, as the five saved query
// steps share number 5, but a step needs only one row, because the search stops at the first
// match.
struct StepRow {
  // Compared as a whole and case-sensitively, so a step that can arrive in two spellings needs two
  // rows, as valueMap and value_map have.
  std::string_view step;
  // Index into kArgumentTexts, from 0 to 15. Nothing checks it at run time, and a larger number
  // would read past the array.
  int text;
};
// Steps whose mismatch text does not depend on the argument; has_id,
// has_label and has_key are decided in code.
constexpr std::array<StepRow, 24> kStepTexts = {{
    {"V", 1},
    {"E", 1},
    {"or", 2},
    {"and", 2},
    {"not", 2},
    {"negate", 2},
    {"has", 3},
    {"values", 3},
    {"has_not", 3},
    {"property", 3},
    {"has_property", 3},
    {"add_e", 4},
    {"query", 5},
    {"move_query", 5},
    {"define_query", 5},
    {"define_queries", 5},
    {"describe_query", 5},
    {"choose", 6},
    {"branch", 6},
    {"to_map", 7},
    {"Set.of", 8},
    {"select", 9},
    {"valueMap", 11},
    {"value_map", 11},
}};

}  // namespace

// Works from the most special rule to the most general: steps whose text depends on the argument,
// steps with a fixed number in code, then the table, then the general text. The result views a
// string literal, so it stays valid for the whole run and the caller need not copy it. For
// example, step "has_key" with an actual of "a number" gets text 0, and step "select" gets text 9
// whatever the argument was.
std::string_view argument_mismatch_help(std::string_view step, std::string_view actual) {
  // Searched as a substring, so the description may have more words around it. The phrase has to
  // stay in step with the wording of the caller that reports a predicate mixed with plain values;
  // if they part, the has_* steps silently lose text 10.
  const bool mixed = actual.find("predicate mixed") != std::string_view::npos;
  // Without a mix the argument itself has the wrong type, and has_id() then shares the explanation
  // of ids with v() and e().
  if (step == "has_id") return kArgumentTexts[mixed ? 10 : 1];
  // These two have no text of their own for a wrong type, so without a mix they get the general
  // one.
  if (step == "has_label" || step == "has_key") return kArgumentTexts[mixed ? 10 : 0];
  if (step == "glob_path") return kArgumentTexts[12];
  if (step == "property_json") return kArgumentTexts[13];
  if (step == "remove_property") return kArgumentTexts[14];
  // Has to come before the table, where "has" leads to the property key text. The description must
  // equal "a traversal" exactly; with any other wording the call goes on to text 3.
  if (step == "has" && actual == "a traversal") return kArgumentTexts[15];
  // A linear search is enough for 24 rows. The steps handled above have no row here except "has",
  // whose row serves the calls that were not given a traversal.
  for (const StepRow& row : kStepTexts) {
    if (row.step == step) return kArgumentTexts[row.text];
  }
  // An unknown or empty step name is not an error here: it ends at the general advice, so the
  // caller receives a usable text in each case.
  return kArgumentTexts[0];
}

std::string_view script_eval_help() {
  return "Check script syntax and expressions at indicated line/column.";
}
std::string_view unsupported_step_help() { return "Verify step name and DSL script compatibility."; }
// A fixed text for named and positional parameters alike, since the function is not told which
// kind failed. The placeholder $1 is the first value, because positions count from 1.
std::string_view invalid_script_parameter_help() {
  return "Bind named parameters with `eval_with_params` using identifier names that "
         "do not shadow the DSL globals (`g`, `__`, `_g`, `params`, `keys`, `values` "
         "and every token class such as `P`, `TextP`, `V`, `T`, `By`, `Order`, `Pick`, "
         "`GType`, `Pop`), for example params = {\"label\": \"person\"} used as "
         "g.v().has_label(label).to_list(). "
         "Positional parameters are 1-based: supply one value per placeholder to "
         "`eval_with_positional_params`, "
         "so that g.v().has_label($1).to_list() is evaluated with a single-element vector.";
}

// Returns an owned string, unlike the fixed texts above, because the location is put in at each
// call. The template adds the closing period itself, so the location is passed without one.
std::string returned_closure_help(std::string_view location) {
  return fill(
      "Return data or a traversal instead of a closure: run the closure inside the "
      "script and return its result (for example `let f = |x| x + 1; f.call(1)` instead "
      "of `|x| x + 1`), or return the traversal itself (`g.v().has_label(\"person\")`), "
      "which runs against the real graph when it is rendered. The closure was found "
      "at <location>.",
      {{"<location>", location}});
}

// The template already puts quotes around <name>, so the bare query name is passed. With "top" the
// first example reads g.query("top"), and the same name is used in the other three calls.
std::string query_not_at_start_help(std::string_view name) {
  return fill(
      "Call a saved query at the start of a traversal, on g: g.query(\"<name>\") (with "
      "arguments g.query(\"<name>\", #{limit: 5})), and continue its result there, "
      "for example g.query(\"<name>\").values(\"name\"). Calling a saved query on incoming "
      "traversers (g.v().query(..), __.query(..)) is not supported yet; filter in "
      "the query itself, or pass the values it needs as arguments: let ids = "
      "g.v().has_label(\"person\").id().to_list(); "
      "g.query(\"<name>\", #{ids: ids}).",
      {{"<name>", name}});
}

// The limit is a parameter and not part of the text, so the message follows whatever bound the
// caller enforces. With a limit of 16 it says "at most 16 levels deep".
std::string query_depth_exceeded_help(uint64_t limit) {
  // Any temporary that dec() makes lives until the end of this return expression, so a view of it
  // stays valid while fill() runs. Keep the conversion inside the call for that reason.
  return fill(
      "Saved queries may call each other at most <limit> levels deep; this bound "
      "stops a query that calls itself (directly or through other queries) without "
      "an end. Check the chain of g.query(..) calls in the bodies (g.get_query(name)[\"body\"] "
      "shows a body) and end the recursion, or compute the repetition inside one "
      "query with repeat(), for example g.v(id).repeat(__.out()).times(3).",
      {{"<limit>", dec(limit)}});
}

// Answers an argument name the query does not know by listing the names it does know. The
// parameters are shown in the order of the span, without sorting, so the caller decides how the
// list reads.
std::string unknown_query_argument_help(std::string_view query, std::span<const std::string> parameters) {
  // This exit comes first because the text below uses parameters[0], which does not exist in an
  // empty span. It also avoids a sentence that ends in an empty list.
  if (parameters.empty()) {
    return fill(
        "'<query>' takes no arguments: call it as g.query(\"<query>\"). g.get_query(\"<query>\") "
        "shows its declaration.",
        {{"<query>", query}});
  }
  std::string list;
  for (const std::string& p : parameters) {
    // The separator goes before each name but the first, so there is no trailing comma. A first
    // parameter with an empty name would leave the list empty and so get no separator after it.
    if (!list.empty()) list.append(", ");
    list.append(p);
  }
  // For the query "top" with the parameters limit and folder, the list becomes "limit, folder" and
  // the example becomes g.query("top", #{limit: ..}). The local list outlives the call, so it can
  // be passed as a view.
  return fill(
      "Arguments are named after the parameters of '<query>': <parameter_list>. For "
      "example g.query(\"<query>\", #{<first_parameter>: ..}). g.get_query(\"<query>\") "
      "shows each parameter's schema and default; names are case-sensitive.",
      {{"<query>", query}, {"<parameter_list>", list}, {"<first_parameter>", parameters[0]}});
}

// The parameter name is used as a map key in the call and again in the params declaration, so both
// ways out, passing the value or giving it a default, can be copied with the right name.
std::string missing_query_argument_help(std::string_view query, std::string_view parameter) {
  return fill(
      "Pass every parameter without a default by name, for example g.query(\"<query>\", "
      "#{<parameter>: ..}). A parameter with a default may be left out; give one "
      "a default by redefining the query with params: #{<parameter>: #{schema: .., "
      "default: ..}}.",
      {{"<query>", query}, {"<parameter>", parameter}});
}

// The text does not say which part of the schema failed, as the function receives only the two
// names. It points to g.get_query() instead, where the user can read the schema.
std::string invalid_query_argument_help(std::string_view query, std::string_view parameter) {
  return fill(
      "An argument is a data value (a string, a number, a boolean, a UUID, a list "
      "or a map, never a traversal or a closure) that satisfies its parameter's schema; "
      "types are exact (only an int64 is accepted where a float64 is declared). "
      "g.get_query(\"<query>\")[\"params\"] "
      "shows the schema of '<parameter>'; convert the value before the call, for "
      "example with parse_int(\"5\") or UUID.from_string(\"..\").",
      {{"<query>", query}, {"<parameter>", parameter}});
}

// The name goes into the example twice, as the name entry of the map and as the function inside
// the body. The two must be equal for a body to be accepted, so they are filled from one value:
// "top" gives name: "top" and fn top(limit).
std::string invalid_query_body_help(std::string_view query) {
  return fill(
      "The body of a saved query is the text of ONE Vesk function named like the "
      "query whose parameters are the declared ones, and nothing else, for example "
      "g.define_query(#{name: \"<query>\", params: #{limit: \"integer\"}, body: \"fn <query>(limit) "
      "{ g.v().limit(limit) }\"}). Several queries at once go through g.define_queries(folder, "
      "source) (one query per function, doc comments as descriptions). A stored body "
      "that no longer compiles is listed by g.queries() with status \"error\"; redefine "
      "it to fix it.",
      {{"<query>", query}});
}

// Needs no query name, because the advice is the same for each saved query; the "q" in the example
// is just a sample name and not a placeholder.
std::string_view query_returned_write_help() {
  return "Saved queries are read-only, also through a traversal they return. Return "
         "a reading traversal (or its values) and write in a traversal of your own, "
         "for example let ids = g.query(\"q\").id().to_list(); g.v(ids).property(\"seen\", "
         "true).to_list().";
}

}  // namespace knotwarden::error::internal
