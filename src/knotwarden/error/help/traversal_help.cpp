// Help texts of the error kinds that belong to traversals themselves (the
// kinds that do not wrap a family of their own).
#include <array>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help/internal/help_util.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error::internal {

namespace {

// query_execution_help() compares the incoming reason with this constant as a whole. If one
// character changes here but not in the reason that callers pass, id() failures fall through to
// kQueryFallback instead of reaching kPropertyIdText.
constexpr std::string_view kPropertyIdReason =
    "property elements have no id in Knotwarden: a vertex property is identified "
    "by its vertex id and key";

constexpr std::string_view kPropertyIdText =
    "Knotwarden has no property ids, so id() cannot read one from properties(). "
    "A vertex property is identified by its vertex id and key: read the key with "
    "g.v().properties().key(), or the owning vertex id with g.v().properties().element().id(). "
    "label() and has_label() work on properties(): the label of a vertex property "
    "is its key. The same holds for by(T.id) over properties(): there is no id "
    "to sort, group or dedup by; use by(T.label) (the key) or by(__.element().id()).";
// The refusal itself stands on the first line and the advice follows below it. The period after
// <reason> belongs to the template, so a reason that brings its own would show two; the same holds
// for the other templates that start this way.
constexpr std::string_view kTreeText =
    "<reason>.\n"
    "tree(\"a\") adds every path to the tree stored under \"a\" and passes the traversers "
    "on, so the key must be unused or already hold a tree (an earlier tree(\"a\")). "
    "aggregate()/store() keep a list, with_side_effect(\"a\", Set.of()) a set and "
    "with_side_effect(\"a\", 0, Operator.sum) a reduced value under their key.\n"
    "Use another key for the tree, for example g.v().aggregate(\"a\").out().tree(\"t\").cap(\"t\"), "
    "or read the existing bucket with cap(\"a\").";
// Has no placeholder, so it is copied as it stands. It covers both positions of add_e(), after a
// vertex and as a start step, because the choice is made from "from()" in the reason and not from
// the position.
constexpr std::string_view kAddEText =
    "After a vertex, add_e(label) creates its edge from that vertex: to(..) names "
    "the in-vertex (g.v(\"1\").add_e(\"knows\").to(\"2\")), from(..) the out-vertex "
    "(g.v(\"2\").add_e(\"knows\").from(\"1\")), "
    "and neither makes a self-loop (g.v(\"1\").add_e(\"self\")). As a start step add_e() "
    "has no incoming vertex, so it needs both: g.add_e(\"knows\").from(\"1\").to(\"2\"). "
    "from()/to() take a vertex id or a step label set with as(), for example "
    "g.v(\"1\").as(\"a\").v(\"2\").add_e(\"knows\").from(\"a\"). "
    "To create the edge only when it does not exist yet, use mergeE, for example "
    "g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"}).";
// Serves two refusals: the key holds something that is not a group map, or it holds one whose
// values are reduced in another way. That is why it explains both which keys are free and which
// group steps may share one.
constexpr std::string_view kGroupText =
    "<reason>.\n"
    "group(\"a\") and group_count(\"a\") add every traverser to the map stored under "
    "\"a\" and pass the traversers on, so the key must be unused or filled only by "
    "group steps that reduce a key the same way (two group_count(\"a\"), or group(\"a\") "
    "steps with the same kind of value by()). aggregate()/store() keep a list, "
    "tree(\"a\") a tree and with_side_effect(\"a\", ...) a seed under their key.\n"
    "Use another key for the map, for example "
    "g.v().aggregate(\"a\").group_count(\"m\").by(T.label).cap(\"m\"), "
    "or read both with cap(\"a\", \"m\").";
constexpr std::string_view kTokenText =
    "<token> reads the label or id of a graph element, so the stream reaching this "
    "by() must hold vertices, edges or vertex properties (the label of a vertex "
    "property is its key). The values here are plain data, which have no <token>: "
    "order or group the elements before extracting values, or use a property key "
    "or a child traversal instead, for example g.v().order().by(\"name\") or "
    "g.v().order().by(__.values(\"name\")). "
    "To sort plain values, use order() with no by().";
// Chosen by the step name alone, whatever the reason says. The reason on the first line is
// therefore the part that tells one to_graph() failure from another.
constexpr std::string_view kToGraphText =
    "<reason>.\n"
    "to_graph() builds a graph from edges: every edge is copied with both endpoint "
    "vertices (ids, labels and properties included). Select edges first, for example "
    "g.e(0).to_graph(), g.v(1).both_e().to_graph() or g.v(1).out_e().has_label(\"knows\").to_graph(). "
    "subgraph(\"sg\").cap(\"sg\") is the long form of the same result.";
// Like kToGraphText it is used for any reason, so the advice has to cover both conditions at once:
// the stream holds edges, and the key is unused or declared with another graph as its target.
constexpr std::string_view kSubgraphText =
    "<reason>.\n"
    "subgraph(\"sg\") collects edges under the key \"sg\" and cap(\"sg\") returns them "
    "as a graph, so the stream must be made of edges (select them with out_e()/in_e()/both_e(), "
    "for example g.v(1).both_e().subgraph(\"sg\").cap(\"sg\")) and the key must be "
    "unused. To write into your own graph, declare it with with_side_effect(\"sg\", "
    "target) where target is another graph (for example GraphSource::empty() or "
    "an earlier to_graph() result), never the graph you traverse: let target = "
    "g.e(0).to_graph(); g.with_side_effect(\"sg\", target).e().subgraph(\"sg\").to_list().";
// Belongs to the query name "subgraph()", with parentheses, which stands for a call without a
// side-effect name. The name "subgraph" without them leads to kSubgraphText.
constexpr std::string_view kSubgraphNameText =
    "subgraph() needs the name of the side effect that collects the edges. Use "
    "subgraph(\"sg\") and read the graph with cap(\"sg\"): g.e(0).subgraph(\"sg\").cap(\"sg\"), "
    "or the short terminal to_graph() that needs no label: g.e(0).to_graph().";
constexpr std::string_view kPropertyMapText =
    "property(map) writes one property per map entry, for example g.v(\"1\").property(#{\"name\": "
    "\"orvik\", \"age\": 29}); null or #{} writes nothing. Keys are plain property "
    "names: keys starting with \"T.\", \"Direction.\" or \"~\" are reserved. To set the "
    "id or label of a new vertex, use property(T.id, v) / property(T.label, v) "
    "right after add_v(), for example g.add_v(\"person\").property(T.id, \"p1\"); a "
    "property literally named like a reserved key can still be written one at a "
    "time, for example g.v(\"1\").property(\"T.label\", \"x\").";
// Reached by unknown query names and also by known ones whose reason does not fit, such as "tree"
// with a reason that lacks "already holds".
constexpr std::string_view kQueryFallback = "Review traversal query steps and conditions.";

// The bound is written into the text and is not a placeholder: it is the largest signed 64-bit
// value, so it does not vary with an option. Only the step is filled in.
constexpr std::string_view kBulkOverflowText =
    "Equal traversers are counted as one record with a multiplicity, and the multiplicity "
    "at step '<step>' grew beyond 9223372036854775807 (2^63 - 1), the largest exact "
    "count. Narrow the start set, for example g.v().has_label(\"person\").repeat(__.out()).times(8).count() "
    "instead of g.v().repeat(__.out()).times(8).count(), or bound the loop with "
    "a smaller times(n) or an until() condition.";
// The requested number appears three times, the last time as the value to set in the g.with()
// example. With 12000000 requested and a limit of 10000000, the text ends up suggesting
// g.with("bulk.max_expansion", 12000000), which is just enough for the same query.
constexpr std::string_view kBulkExpansionText =
    "Step '<step>' needs every value as its own item, but equal traversers are "
    "kept as one record with a multiplicity (bulk). It has to expand each merged "
    "record into one value per unit of multiplicity, which would produce <requested> "
    "values, more than the limit of <limit> set by 'bulk.max_expansion'. Steps "
    "such as fold(), aggregate(), store(), group() value lists and a terminal list "
    "do this. Prefer a step that works on the multiplicity directly: count() instead "
    "of fold(), for example g.v().repeat(__.out()).times(8).count(); group_count() "
    "to see how often each result occurs, for example "
    "g.v().repeat(__.out()).times(8).values(\"name\").group_count(); "
    "dedup() before the step to keep one item per distinct result, for example "
    "g.v().repeat(__.out()).times(8).dedup().values(\"name\").fold(); or limit(n) "
    "before the step to keep only the first n, for example "
    "g.v().repeat(__.out()).times(8).limit(100).values(\"name\").fold(). "
    "If you really need all <requested> values and have the memory for them, raise "
    "the limit when the traversal source is created, for example g.with(\"bulk.max_expansion\", "
    "<requested>).v().repeat(__.out()).times(8).values(\"name\").fold(). It is an "
    "administrative option: a script whose host restricts it needs Update on that "
    "Option to set it.";
// Speaks of the key alone and not of the value, because a locked key is refused whatever value was
// given. The advice therefore is not to try another value.
constexpr std::string_view kLockedOptionText =
    "'<key>' is fixed by the execution policy of the environment running this query "
    "and cannot be set or overridden with g.with(\"<key>\", ..), regardless of the "
    "value supplied. This is a host-level safety ceiling (see `ExecutionPolicy::with_locked` "
    "in the embedding application, and the \"Execution Options Reference\" book chapter "
    "for which keys this instance may lock), not a malformed value — removing or "
    "changing the g.with(\"<key>\", ..) call in the query has no effect either way, "
    "since the policy's own default (or, absent one, the engine's default) applies "
    "regardless of what the query asks for.";
// The modulator opens the sentence, so it is read as its subject. The text explains option() after
// choose(), branch() and the merge steps together, since the function receives no step name by
// which it could pick one of them.
constexpr std::string_view kOptionWithoutBranchText =
    "<modulator> must follow choose(traversal) or branch(traversal), for example "
    "g.v().choose(__.label()).option(\"person\", __.out(\"knows\")).option(\"software\", "
    "__.out(\"created\")), or g.v().branch(__.label()).option(\"person\", __.out(\"knows\")); "
    "choose(predicate, onTrue, onFalse) (the 3-argument if/then/else form) already "
    "has its two branches fixed and does not accept further .option() calls. option(Merge.onCreate|onMatch, "
    "..) must follow merge_v()/merge_e(), for example g.merge_v(#{\"T.label\": \"person\", "
    "\"name\": \"orvik\"}).option(Merge.onCreate, #{\"age\": 29}); option(Merge.outV|inV, "
    "..) must follow merge_e(), for example g.merge_e(#{\"Direction.OUT\": Merge.outV, "
    "\"Direction.IN\": \"2\"}).option(Merge.outV, #{\"T.id\": \"1\"}).";
// For a loops() call outside any named loop. It is separate from the next text because there is no
// loop name to offer, so it shows how to create one with the name the user asked for.
constexpr std::string_view kUnknownLoopNoneText =
    "No enclosing repeat() is named '<name>'. Name the loop, for example repeat(\"<name>\", "
    "__.out()).until(__.loops(\"<name>\").is(2)), or read the innermost loop with "
    "loops().";
// Needs at least one active name: <first> is taken from the list to build an example that refers
// to a loop that exists.
constexpr std::string_view kUnknownLoopActiveText =
    "The enclosing named loops are: <active>. Read one of them, for example loops(\"<first>\"), "
    "or name the loop that loops(\"<name>\") should read: repeat(\"<name>\", __.out()).";

// This and the next two examples are placed before a period in kSourceStepText, so they end
// without one. Each shows the form on g first and the refused form in the child traversal second.
constexpr std::string_view kSourceStepExampleSack =
    "g.with_sack(1).v().local(__.out().sack()) instead of g.v().local(__.with_sack(1).out().sack())";
// Carries a second remark after a semicolon, which still fits the slot because the template closes
// the sentence.
constexpr std::string_view kSourceStepExamplePath =
    "g.with_path().v().local(__.out().path()) instead of g.v().local(__.with_path().out().path()); "
    "with_path() changes nothing in Knotwarden (paths are recorded as the query "
    "reads them), so it can also simply be left out";
// Also the example for any step that is not with_sack or with_path, so it shows with_side_effect()
// even when <step> names something else.
constexpr std::string_view kSourceStepExampleOther =
    "g.with_side_effect(\"x\", 1).v().local(__.select(\"x\")) instead of "
    "g.v().local(__.with_side_effect(\"x\", "
    "1).select(\"x\"))";
constexpr std::string_view kSourceStepText =
    "<step>() sets up the traversal source g: it applies to the whole query, child "
    "traversals included, so it is written once on g, before the first step, for "
    "example <example>. A child traversal sees the sacks and side effects of the "
    "outer traversal.";

// Used for vertices, where a cardinality is known but limited to single. The edge texts below
// differ because edge properties take no cardinality at all, so their advice is to drop the
// argument.
constexpr std::string_view kCardinalityVertexText =
    "Knotwarden stores one value per property key, so only Cardinality.single can "
    "be written: it replaces the current value, for example g.v(\"1\").property(Cardinality.single, "
    "\"age\", 30) (the same as g.v(\"1\").property(\"age\", 30)). To keep several values, "
    "store them as one array value: g.v(\"1\").property(\"tags\", [\"a\", \"b\"]).";
// merge_e() has a text of its own because a cardinality can sit in two places there, as an
// argument of option() and as a wrapper inside the maps.
constexpr std::string_view kCardinalityMergeEText =
    "Edge properties have no cardinality: drop the Cardinality argument of option() "
    "and any Cardinality.single(v) wrapper in the merge_e() maps, for example g.merge_e(#{\"T.label\": "
    "\"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"}).option(Merge.onMatch, "
    "#{\"weight\": 0.5}).";
constexpr std::string_view kCardinalityEdgeText =
    "Edge properties have no cardinality: drop the Cardinality argument (and any "
    "Cardinality.single(v) wrapper in a map), for example g.e(\"0\").property(\"weight\", "
    "0.5) or g.e(\"0\").property(#{\"weight\": 0.5}).";

// Explains the one moment at which a label can be set this way, while add_v() is still creating
// the vertex. It also names the plain key "label", which is an ordinary property and not the
// token.
constexpr std::string_view kTokenLabelText =
    "property(T.label, v) sets the label of the vertex add_v() is creating; write "
    "it right after add_v() (other property() calls may come in between), for example "
    "g.add_v().property(T.label, \"person\"), or pass the label to add_v(\"person\") "
    "directly. An edge's label comes from add_e(label), for example g.v(\"1\").add_e(\"knows\").to(\"2\"). "
    "The label of an existing element cannot be changed with property(); to store "
    "data under the key \"label\", write a normal property: g.v(\"1\").property(\"label\", "
    "\"x\").";
// Differs from the label text in that the id can be set after add_v() and after add_e(), while the
// label of an edge comes from add_e() itself.
constexpr std::string_view kTokenIdText =
    "property(T.id, v) sets the id of the element add_v()/add_e() is creating; "
    "write it right after add_v()/add_e() (other property() calls may come in between), "
    "for example g.add_v(\"person\").property(T.id, \"p1\"). The id of an existing "
    "element cannot be changed; to store data on it, write a normal property, for "
    "example g.v(\"1\").property(\"code\", 5).";

constexpr std::string_view kMergeOverrideExampleE =
    "g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": "
    "\"2\"}).option(Merge.onCreate, "
    "#{\"weight\": 0.5})";
constexpr std::string_view kMergeOverrideExampleV =
    "g.merge_v(#{\"T.label\": \"person\", \"name\": \"orvik\"}).option(Merge.onCreate, "
    "#{\"age\": 29})";
// The rule behind the text: the onCreate map may add to the merge() map but not contradict it. A
// merge() map with name "orvik" accepts an onCreate map with age 29, or with the same name again,
// but not with another name. The example goes before a comma, so both example constants end
// without punctuation.
constexpr std::string_view kMergeOverrideText =
    "option(Merge.onCreate, ..) can only add keys to the merge() map: a key present "
    "in both must have the same value there. Remove \"<key>\" from the onCreate map "
    "(the created element inherits it from merge()), for example <example>, or "
    "change it in the merge() map itself.";

constexpr std::string_view kSavedQueryDeniedText =
    "A saved query never writes: not the data, the schema, the saved queries or "
    "files, also not through a query it calls or a traversal it returns (a g.query(..) "
    "result cannot be continued with a writing step). Write in a traversal of your "
    "own after the call, for example let ids = g.query(\"q\").id().to_list(); g.v(ids).property(\"seen\", "
    "true).to_list(). A graph the query builds itself (GraphSource::empty(), __) "
    "stays writable.";

// Starts with a semicolon because it continues the sentence that kMergeMapPartE or kMergeMapPartV
// leaves open. Those two must therefore not end in a period.
constexpr std::string_view kMergeMapEnding =
    "; null or #{} matches every element. Keys starting with \"~\" and other \"T.\"/\"Direction.\" "
    "keys are not allowed.";
constexpr std::string_view kMergeMapPartE =
    "A merge_e() map holds property keys plus the reserved keys \"T.id\", \"T.label\", "
    "\"Direction.OUT\" and \"Direction.IN\", for example g.merge_e(#{\"T.label\": \"knows\", "
    "\"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"}).option(Merge.onCreate, #{\"weight\": "
    "0.5})";
constexpr std::string_view kMergeMapPartV =
    "A merge_v() map holds property keys plus the reserved keys \"T.id\" and \"T.label\", "
    "for example g.merge_v(#{\"T.label\": \"person\", \"name\": \"orvik\"}).option(Merge.onCreate, "
    "#{\"age\": 29})";

// A row of kMergeMapReasons: words to look for in a refusal and the advice to put in front of the
// general text.
struct ReasonPart {
  std::array<std::string_view, 2> phrases;  // any of them (second may be empty)
  // May contain <step>, which becomes the name of the merge step. It ends with a blank, because
  // the general text is appended directly behind it.
  std::string_view text;
};
// The order counts, since the first row with a matching phrase wins. A reason that holds both
// "Direction.BOTH" and "Direction keys" gets the advice on BOTH, as that row stands earlier. Put a
// more specific phrase before a more general one. The phrases are parts of refusal messages, so a
// reworded message can lose its row; the user then still gets the general text.
constexpr std::array<ReasonPart, 9> kMergeMapReasons = {{
    {{"hidden key: ~id", ""},
     "Write the id with the reserved key \"T.id\" instead of \"~id\", for example g.<step>(#{\"T.id\": "
     "\"1\"}). "},
    {{"hidden key: ~label", "Label can not be a hidden key"},
     "Write the label with the reserved key \"T.label\" and a plain label value, for "
     "example g.<step>(#{\"T.label\": \"person\"}). "},
    {{"option(onMatch)", ""},
     "option(Merge.onMatch, ..) only updates properties of the matched element, "
     "for example g.<step>(#{\"name\": \"orvik\"}).option(Merge.onMatch, #{\"age\": 30}); "
     "put T.id/T.label into the merge() map or option(Merge.onCreate, ..) instead. "},
    {{"vertex lookup map", ""},
     "The option(Merge.outV|inV, map) map is a vertex search (\"T.id\", \"T.label\" "
     "and properties), for example option(Merge.outV, #{\"T.id\": \"1\"}); the edge's "
     "Direction keys belong to the merge_e() map. "},
    {{"Direction.BOTH", ""},
     "An edge has two named ends: write \"Direction.OUT\" and \"Direction.IN\" instead "
     "of \"Direction.BOTH\", for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": "
     "\"1\", \"Direction.IN\": \"2\"}). "},
    {{"cannot take the placeholder", ""},
     "Each end takes its own placeholder: \"Direction.OUT\": Merge.outV and \"Direction.IN\": "
     "Merge.inV, for example g.v(\"1\").as(\"a\").v(\"2\").as(\"b\").merge_e(#{\"Direction.OUT\": "
     "Merge.outV, \"Direction.IN\": Merge.inV}).option(Merge.outV, __.select(\"a\")).option(Merge.inV, "
     "__.select(\"b\")). "},
    {{"resolves an edge vertex of merge_e()", ""},
     "option(Merge.outV|inV, ..) belongs to merge_e(), for example g.merge_e(#{\"T.label\": "
     "\"knows\", \"Direction.OUT\": Merge.outV, \"Direction.IN\": \"2\"}).option(Merge.outV, "
     "#{\"T.id\": \"1\"}); merge_v() takes only option(Merge.onCreate, ..) and option(Merge.onMatch, "
     "..). "},
    {{"Direction keys", ""},
     "Vertices have no endpoints: Direction.OUT/Direction.IN keys belong to merge_e(), "
     "for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": "
     "\"2\"}). "},
    {{"produced no map", "expects a map"},
     "Pass a map, null or a traversal that yields a map, for example g.<step>(#{\"T.label\": "
     "\"person\", \"name\": \"orvik\"}) or g.inject(#{\"T.label\": \"person\", \"name\": "
     "\"orvik\"}).<step>(). "},
}};

// Closes each answer of merge_vertex_unresolved_help(), whichever part stands before it, so it
// lists the ways to name an end of the edge and contains no placeholder.
constexpr std::string_view kVertexUnresolvedText =
    "An edge merge_e() creates needs both vertices: give \"Direction.OUT\" and \"Direction.IN\" "
    "an existing vertex id, for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": "
    "\"1\", \"Direction.IN\": \"2\"}), in the merge() map or in option(Merge.onCreate, "
    "..), or use the placeholders Merge.outV/Merge.inV with option(Merge.outV, "
    "__.select(\"a\")) / option(Merge.inV, __.select(\"b\")).";
// This part and the two after it end with a blank, because kVertexUnresolvedText is appended
// without a separator.
constexpr std::string_view kVertexUnresolvedUnknown =
    "Give \"<direction>\" the id of an existing vertex (check it with g.v(id)), or "
    "create the vertex first, for example g.merge_v(#{\"T.id\": \"1\"}). ";
// For a vertex search that did not end in exactly one vertex, too many and none alike: one remedy
// is an id, the other is more properties in the map.
constexpr std::string_view kVertexUnresolvedMatched =
    "The option(Merge.<placeholder>, map) map is a vertex search that must find "
    "exactly one vertex: name it by id, for example option(Merge.<placeholder>, "
    "#{\"T.id\": \"1\"}), or add properties until only one vertex matches. ";
// <placeholder> is filled with outV or inV and the template supplies the Merge. in front of it, so
// the value is passed without that prefix.
constexpr std::string_view kVertexUnresolvedOption =
    "\"<direction>\": Merge.<placeholder> is resolved from option(Merge.<placeholder>, "
    "..), which takes a vertex search map such as #{\"T.id\": \"1\"} or a traversal "
    "yielding a vertex, for example g.v(\"1\").as(\"a\").v(\"2\").as(\"b\").merge_e(#{\"T.label\": "
    "\"knows\", \"Direction.OUT\": Merge.outV, \"Direction.IN\": Merge.inV}).option(Merge.outV, "
    "__.select(\"a\")).option(Merge.inV, __.select(\"b\")). ";

// A row of kOptionTexts. Two keys share a row when the same sentence fits both and differs at most
// in the key it names.
struct OptionText {
  // The second key is empty in a row that serves one option; the lookup has to skip it, or an
  // empty key would match such a row.
  std::array<std::string_view, 2> keys;
  std::string_view text;
};
// Keys are compared as a whole, which keeps the option "max_rows" of one to_table() call apart
// from the session default "render.max_rows". No key occurs twice, so the order of the rows does
// not matter. Not each key is a name for g.with(): "options" stands for the options map itself and
// "choose().option" for an option of choose(). The defaults in the texts are written by hand, so
// they have to be updated here when a default changes.
constexpr std::array<OptionText, 20> kOptionTexts = {{
    {{"options", ""},
     "Pass the display options as a map, for example g.v().to_table(#{max_rows: "
     "20, columns: [\"name\", \"age\"]}), or a list of columns, for example g.v().to_table([\"name\", "
     "\"age\"])."},
    {{"max_rows", "max_items"},
     "Set '<key>' to a positive integer for this call, for example g.v().to_table(#{<key>: "
     "20}). To show everything, remove both display limits with no_limit: true instead, "
     "for example g.v().to_table(#{no_limit: true}); 0 is not a way to say \"unlimited\"."},
    {{"no_limit", ""},
     "no_limit: true removes both display limits, so it cannot be combined with "
     "max_rows or max_items in the same options map. Use either g.v().to_table(#{no_limit: "
     "true}) to show everything, or g.v().to_table(#{max_rows: 20, max_items: 10}) "
     "to set other limits; no_limit: false keeps the session default."},
    {{"render.max_rows", "render.max_items"},
     "Set '<key>' to a positive integer, for example g.with(\"<key>\", 20).v(). It "
     "is the session default of a display limit; to show everything for one call, "
     "use g.v().to_table(#{no_limit: true})."},
    {{"render.spelling", ""},
     "Set 'render.spelling' to \"snake\" (the default: has_label(), group_count()) "
     "or \"camel\" (Gremlin camelCase: hasLabel(), groupCount()), for example g.with(\"render.spelling\", "
     "\"camel\").v().has_label(\"person\").profile(). It changes only how .profile() "
     "and error messages spell the steps, never a result."},
    {{"bulk.one", ""},
     "Set 'bulk.one' to true or false when the traversal source is created, for "
     "example g.with(\"bulk.one\", true).v().out().barrier().count(), or use with_bulk(false), "
     "which sets it. With bulk.one a merge keeps bulk 1, so duplicates collapse "
     "at barrier()."},
    {{"bulk.merge", ""},
     "Set 'bulk.merge' to true or false when the traversal source is created, for "
     "example g.with(\"bulk.merge\", false).v().out().out().count(). Merged and unmerged "
     "runs return the same results; false is a diagnosis aid."},
    {{"bulk.max_expansion", ""},
     "Set 'bulk.max_expansion' to a positive integer number of values when the traversal "
     "source is created, for example g.with(\"bulk.max_expansion\", 1000000).v().out().fold(); "
     "the default is 10000000."},
    {{"traversal.threads", ""},
     "Set 'traversal.threads' to a positive integer number of threads, for example "
     "g.with(\"traversal.threads\", 1).v().out().out().count(), or as a default of the graph; "
     "the default takes the machine's cores, at most 8. Only large graphs use more than one, "
     "and results, their order and counts are the same with any number."},
    {{"random.seed", ""},
     "Set 'random.seed' to an integer when the traversal source is created, for "
     "example g.with(\"random.seed\", 42).v().sample(2); the same seed makes coin(), "
     "sample() and order().by(Order.shuffle) draw the same values on every run. "
     "Without the option the draws are seeded from the operating system's entropy."},
    {{"memory.limit", ""},
     "Set 'memory.limit' to a positive integer number of bytes, or to \"auto\" for "
     "the cgroup memory limit of the process minus 'memory.headroom', for example "
     "g.with(\"memory.limit\", 4294967296).v().out().fold() or g.with(\"memory.limit\", "
     "\"auto\").v().out().fold(). Without the option there is no memory budget (the "
     "default)."},
    {{"memory.headroom", ""},
     "Set 'memory.headroom' to a non-negative integer number of bytes: what memory.limit "
     "\"auto\" keeps free below the cgroup limit, for example g.with(\"memory.limit\", "
     "\"auto\").with(\"memory.headroom\", 268435456).v().out().fold(). The default is "
     "a tenth of the cgroup limit, at least 67108864 (64 MiB) and at most half of "
     "the limit."},
    {{"repeat.order", ""},
     "Set 'repeat.order' to \"bfs\" (breadth first, the default) or \"dfs\" (depth first) "
     "when the traversal source is created, for example g.with(\"repeat.order\", "
     "\"dfs\").v(\"1\").repeat(__.out()).times(2)."},
    {{"repeat.max_loops", ""},
     "Set 'repeat.max_loops' to a positive integer number of iterations when the "
     "traversal source is created, for example g.with(\"repeat.max_loops\", "
     "100).v(\"1\").repeat(__.out()).until(__.has(\"name\", "
     "\"<value>\")); the default is 10000 and times(n) is never limited."},
    {{"choose().option", ""},
     "choose() picks at most one option, so it rejects a Pick.any option and a traversal "
     "as an option key. Test the selector's value with a predicate or a literal "
     "instead, for example g.v().choose(__.values(\"age\")).option(P.gt(30), "
     "__.constant(\"old\")).option(Pick.none, "
     "__.constant(\"young\")), or use branch(), which accepts a traversal key and "
     "Pick.any, for example g.v().branch(__.identity()).option(__.has_label(\"software\"), "
     "__.values(\"name\")). With no matching option choose() passes the traverser "
     "through unchanged."},
    {{"optimizer.disabled", "optimizer.enabled"},
     "Set 'optimizer.disabled'/'optimizer.enabled' to an array of optimizer rule "
     "names when the traversal source is created, for example g.with(\"optimizer.disabled\", "
     "[\"filter_reorder\"]).v().has_label(\"person\").count(); every name must be one "
     "of the rules a profile lists as \"Optimizer rules applied\" (optimizer_rules_applied "
     "of g.v().has_label(\"person\").count().profile()) (<rules> — see the book's "
     "Query Optimizer chapter for each rule's default on/off state) or the reserved "
     "name \"all\", which expands to every one of them — e.g. g.with(\"optimizer.disabled\", "
     "[\"all\"]).v().has_label(\"person\").count() to measure a query's genuinely unoptimized "
     "plan; and the same name cannot appear in both lists at once."},
    {{"traversal.max_traversers", ""},
     "Set 'traversal.max_traversers' to a positive integer number of traversers "
     "when the traversal source is created, for example g.with(\"traversal.max_traversers\", "
     "50000000).v().out().out().count(); the default is 10000000, and 9223372036854775807 "
     "is as good as unlimited."},
    {{"traversal.max_value_depth", ""},
     "Set 'traversal.max_value_depth' to a positive integer number of nesting levels "
     "when the traversal source is created, for example g.with(\"traversal.max_value_depth\", "
     "256).inject(1).repeat(__.fold()).times(200).count(); the default is 128."},
    {{"traversal.max_string_bytes", ""},
     "Set 'traversal.max_string_bytes' to a positive integer number of bytes when "
     "the traversal source is created, for example g.with(\"traversal.max_string_bytes\", "
     "67108864).v().values(\"name\").replace(\"a\", \"aa\"); the default is 16777216 (16 "
     "MiB)."},
    {{"traversal.max_materialized_bytes", ""},
     "Set 'traversal.max_materialized_bytes' to a positive integer number of bytes "
     "when the traversal source is created, for example g.with(\"traversal.max_materialized_bytes\", "
     "2147483648).v().repeat(__.both()).times(8).fold(); the default is 1073741824 "
     "(1 GiB; 268435456 on wasm32)."},
}};
// The text for a key that has no row in kOptionTexts. An option that is not a number of
// milliseconds therefore needs its own row, or its user is told to set a duration. The value 0 is
// allowed and turns the timeout off.
constexpr std::string_view kOptionMillisText =
    "Set '<key>' to a non-negative integer number of milliseconds when the traversal "
    "source is created, for example g.with(\"evaluationTimeout\", 5000).v().count(); "
    "0 disables the timeout.";
// One text for the whole execute() map, chosen by the prefix "execute." of the key, so a further
// key with that prefix gets this text without a new row.
constexpr std::string_view kExecuteOptionsText =
    "execute() takes an optional map of two options: profile (true or false) and profile_types "
    "(a list of ProfileType values, which turns profiling on), for example "
    "g.v().count().execute(#{profile: true}) or "
    "g.v().count().execute(#{profile_types: [ProfileType.Memory]}); execute() alone runs without a profile.";
// Goes into the parentheses of the optimizer row in place of <rules>. The list is plain text and
// is not derived from the rules themselves, so a rule that is added or renamed has to be changed
// here by hand. The reserved name "all" is left out because the row explains it separately.
constexpr std::string_view kOptimizerRules =
    "where_unnest, add_property_fold, filter_reorder, has_id_pushdown, source_filter_pushdown, "
    "barrier_pushdown, group_count_pushdown, count_pushdown, lazy_barrier";

// The test by which the functions below recognise a refusal from its words. It is case-sensitive
// and finds the phrase at any position.
bool contains(std::string_view text, std::string_view phrase) {
  // The check for an empty phrase is needed because find("") returns 0 and not npos. Without it
  // the empty second phrase of the first row in kMergeMapReasons would match each reason, and the
  // later rows would never be reached.
  return !phrase.empty() && text.find(phrase) != std::string_view::npos;
}

}  // namespace

// Chooses first by the query name and, where a step can fail in several ways, also by words in the
// reason. A name whose reason does not fit is not decided on the spot but passes through the
// remaining tests to the fallback. The result is an owned string also for the fixed texts, because
// other branches build theirs per call.
std::string query_execution_help(std::string_view query, std::string_view reason) {
  // Equality instead of a search, so another refusal of id() does not receive the explanation
  // about property ids.
  if (query == "id" && reason == kPropertyIdReason) return std::string(kPropertyIdText);
  if (query == "tree" && contains(reason, "already holds")) {
    return fill(kTreeText, {{"<reason>", reason}});
  }
  if (query == "add_e" && contains(reason, "from()")) return std::string(kAddEText);
  // Both spellings of the failure, a key held by something else and a map reduced in another way,
  // lead to the same text. Any other failure of a group step goes on to the fallback.
  if ((query == "group" || query == "group_count") &&
      (contains(reason, "already holds") || contains(reason, "reduce differently"))) {
    return fill(kGroupText, {{"<reason>", reason}});
  }
  if (query == "by(T.id)" || query == "by(T.label)") {
    // Cuts off "by(" in front, three characters, and ")" at the end, so the length is the size
    // minus 4. "by(T.id)" has 8 characters and gives 4 from position 3, which is "T.id";
    // "by(T.label)" has 11 and gives 7, "T.label". The test above admits just these two names, so
    // the subtraction cannot wrap around.
    const std::string_view token = query.substr(3, query.size() - 4);
    return fill(kTokenText, {{"<token>", token}});
  }
  if (query == "to_graph") return fill(kToGraphText, {{"<reason>", reason}});
  // Exact comparison keeps this name apart from "subgraph()" on the next line, which has a
  // different cause and a text without a reason.
  if (query == "subgraph") return fill(kSubgraphText, {{"<reason>", reason}});
  if (query == "subgraph()") return std::string(kSubgraphNameText);
  if (query == "property(map)") return std::string(kPropertyMapText);
  return std::string(kQueryFallback);
}

std::string_view not_implemented_help() { return "This feature is not yet supported in current release."; }
// A fixed text, as are the ones up to fail_help(): they take no arguments and return a view of a
// literal, which stays valid after the call. Each line break in it separates one remedy from the
// next.
std::string_view path_arena_exhausted_help() {
  return "Every traverser that reaches path(), simple_path(), cyclic_path() or other_v() "
         "records its whole path, so the traversal fans out into more positions than "
         "can be tracked.\n"
         "Cap the stream before it grows, for example g.v().out().limit(1000).path(), "
         "narrow the start set, for example g.v(\"1\").out().path() instead of g.v().out().path(), "
         "or remove the path consumer when only the end elements are needed.\n"
         "When the fan-out comes from a few starting elements each having many neighbours, "
         "cap it per starting element instead of across the whole stream with local(), "
         "for example g.v().local(__.out().limit(2)).path().\n"
         "When the paths walk in cycles, drop them early with simple_path(), for example "
         "g.v().both().both().simple_path().path(), or at every hop of a loop: "
         "g.v().repeat(__.both().simple_path()).times(2).path().";
}
// The advice turns on distinct values, not on the number of traversers: an update that gives a
// value already stored needs no new entry, so a flag or a small counter stays cheap.
std::string_view sack_arena_exhausted_help() {
  return "Every update of a sack to a new distinct value stores one more value, so the "
         "sack grew past what one execution can address.\n"
         "Keep sacks to a few distinct values (a counter that is incremented a bounded "
         "number of times, a flag), narrow the stream before the sack is updated, for "
         "example g.with_sack(0).v().limit(1000).out().sack(Operator.sum).by(__.constant(1)).sack(), "
         "or aggregate with a reducing step such as sum() or group_count() instead of "
         "carrying the running value in the sack.";
}
std::string_view cancelled_help() {
  return "The query was stopped on request (the Stop button) and everything it changed "
         "was rolled back; nothing of it is kept. Run it again to get its results. To "
         "bound a slow query instead of stopping it by hand, give it a budget: g.with(\"evaluationTimeout\", "
         "5000).v().out().count().";
}
// Wrapping inject() in union() works because the rule concerns direct steps of the repeat() body;
// inside a child traversal it is no longer one.
std::string_view repeat_inject_help() {
  return "TinkerPop forbids inject() as a step of a repeat() body: the injected values "
         "would enter again in every iteration. Inject before the loop, for example "
         "g.inject(\"y\").repeat(__.out()).times(2), or wrap it so it is not a direct "
         "step of the body, for example g.v().repeat(__.union(__.identity(), __.inject(\"y\"))).times(2).";
}
// The edge alone does not tell which end is the other one. That follows from the vertex visited
// before it, so g.e() as a start leaves the question open, while both_v(), out_v() and in_v() do
// not depend on the path.
std::string_view other_v_without_origin_help() {
  return "other_v() reads the vertex the traversal visited right before reaching this "
         "edge, so it needs a vertex earlier in the same traversal, for example "
         "g.v(\"1\").both_e(\"knows\").other_v() "
         "or out().out_e().other_v(). Starting directly from edges has no such vertex, "
         "for example g.e().other_v(); use both_v() there instead to get both endpoints, "
         "or out_v()/in_v() to pick one side unconditionally.";
}
// The upper end is excluded: range(10, 20) lets through the ten items at positions 10 to 19,
// counted from 0. Equal bounds are allowed and give an empty slice, and -1 is the one negative
// value accepted, as high only.
std::string_view invalid_range_help() {
  return "range(low, high) slices the stream to [low, high): low must be zero or a positive "
         "integer, and high must be -1 (meaning \"no upper bound\", for example g.v().range(2, "
         "-1) to skip the first two and take the rest) or an integer at least as large "
         "as low, for example g.v().range(0, 10) for the first page or g.v().range(10, "
         "20) for the next. To take a fixed number from the start, use limit(n) instead, "
         "for example g.v().limit(10). The same bounds apply to the Scope.local form, "
         "which slices the list or map each traverser holds, for example "
         "g.v().values(\"name\").fold().range(Scope.local, "
         "1, 3); its limit(Scope.local, n), skip(Scope.local, n) and tail(Scope.local, "
         "n) take a count of zero or more, for example g.v().values(\"name\").fold().limit(Scope.local, "
         "2).";
}
// Here the failure is what the query asked for, so the text explains how to guard the step and
// does not treat the query as malformed.
std::string_view fail_help() {
  return "The query stopped on purpose: a traverser reached its fail() step. If that "
         "branch should not fail, remove fail() or guard it so that only unexpected "
         "traversers reach it, for example g.v().coalesce(__.out(\"knows\"), __.fail(\"no "
         "friends\")) fails only for a vertex without an out(\"knows\") neighbour, and "
         "g.v().choose(__.has(\"age\"), __.values(\"age\"), __.fail(\"age missing\")) only "
         "for a vertex without an age. A mutating traversal that fails is rolled back "
         "as a whole.";
}

// No number is passed, since the count that overflowed cannot be shown as an exact one; the text
// names the bound instead.
std::string bulk_overflow_help(std::string_view step) { return fill(kBulkOverflowText, {{"<step>", step}}); }

// Both numbers are unsigned 64-bit values and lie next to each other in the parameter list, so a
// swap would compile. The order is requested first, then limit.
std::string bulk_expansion_help(std::string_view step, uint64_t requested, uint64_t limit) {
  return fill(kBulkExpansionText,
              {{"<step>", step}, {"<requested>", dec(requested)}, {"<limit>", dec(limit)}});
}

std::string locked_option_help(std::string_view key) { return fill(kLockedOptionText, {{"<key>", key}}); }

std::string option_without_branch_help(std::string_view modulator) {
  return fill(kOptionWithoutBranchText, {{"<modulator>", modulator}});
}

// Builds one of two messages, depending on whether a named loop encloses the call. The names are
// listed in the order of the span, and the first one serves as the example.
std::string unknown_loop_name_help(std::string_view name, std::span<const std::string> active) {
  // Has to return before active[0] is read below, which would be out of range for an empty span.
  if (active.empty()) return fill(kUnknownLoopNoneText, {{"<name>", name}});
  std::string joined;
  for (size_t i = 0; i < active.size(); ++i) {
    // Puts the separator between names only. With the loops "outer" and "inner" the joined text is
    // "outer, inner" and the example becomes loops("outer").
    if (i > 0) joined.append(", ");
    joined.append(active[i]);
  }
  return fill(kUnknownLoopActiveText, {{"<active>", joined}, {"<first>", active[0]}, {"<name>", name}});
}

// Fills the template with the step name and with an example for that step. The example is a view
// of a constant, so nothing is copied before fill() builds the result.
std::string source_step_in_child_help(std::string_view step) {
  const std::string_view example = step == "with_sack"   ? kSourceStepExampleSack
                                   : step == "with_path" ? kSourceStepExamplePath
                                                         : kSourceStepExampleOther;
  return fill(kSourceStepText, {{"<step>", step}, {"<example>", example}});
}

// on_edge is tested first, so for a vertex the step name has no influence. On an edge, merge_e
// gets its own text and any other step the one for property().
std::string_view unsupported_cardinality_help(std::string_view step, bool on_edge) {
  if (!on_edge) return kCardinalityVertexText;
  return step == "merge_e" ? kCardinalityMergeEText : kCardinalityEdgeText;
}

// Any token other than "T.label" gets the text about ids, so a further token would need its own
// branch here.
std::string_view token_property_outside_add_help(std::string_view token) {
  return token == "T.label" ? kTokenLabelText : kTokenIdText;
}

// The key is put in quotes by the template. It depends on the step whether the example shows an
// edge or a vertex; a step other than merge_e is treated as merge_v.
std::string merge_override_help(std::string_view step, std::string_view key) {
  const std::string_view example = step == "merge_e" ? kMergeOverrideExampleE : kMergeOverrideExampleV;
  return fill(kMergeOverrideText, {{"<key>", key}, {"<example>", example}});
}

// Recognises the refusal by its opening words, so the same phrase later in a longer message does
// not count. Adding a prefix to that message would make this test fail.
bool is_saved_query_refusal(std::string_view reason) {
  return reason.starts_with("a saved query is read-only");
}

std::string_view saved_query_denied_help() { return kSavedQueryDeniedText; }

// Puts together up to three pieces: advice for the recognised reason, the general description of
// the map for this step, and the common ending. For merge_v with the reason "hidden key: ~id" it
// starts with the advice to write "T.id", using g.merge_v in the example, and goes on with the
// allowed keys.
std::string invalid_merge_map_help(std::string_view step, std::string_view reason) {
  std::string out;
  for (const ReasonPart& part : kMergeMapReasons) {
    // The second phrase is often empty; contains() answers false for it, so such a row is decided
    // by its first phrase alone.
    if (contains(reason, part.phrases[0]) || contains(reason, part.phrases[1])) {
      out = fill(part.text, {{"<step>", step}});
      // Stops at the first match. Without it a later matching row would replace the text, because
      // out is assigned and not appended to.
      break;
    }
  }
  // Runs also when no row matched. out is then still empty, and the answer consists of the general
  // description and its ending.
  out.append(step == "merge_e" ? kMergeMapPartE : kMergeMapPartV);
  out.append(kMergeMapEnding);
  return out;
}

// The flag selects the end of the edge, and both names are derived from it here so that they
// cannot disagree: true gives "Direction.IN" with "inV", false gives "Direction.OUT" with "outV".
std::string merge_vertex_unresolved_help(bool direction_in, std::string_view reason) {
  const std::string_view direction = direction_in ? "Direction.IN" : "Direction.OUT";
  const std::string_view placeholder = direction_in ? "inV" : "outV";
  std::string_view part;
  // "option(" is excluded because an end that was to come from an option() needs other advice than
  // a plain id that was not found. A reason with both phrases goes on to the tests below.
  if (contains(reason, "could not be resolved") && !contains(reason, "option(")) {
    part = kVertexUnresolvedUnknown;
  } else if (contains(reason, "matched")) {
    part = kVertexUnresolvedMatched;
  } else if (contains(reason, "option(")) {
    part = kVertexUnresolvedOption;
  }
  // part is still empty when no test matched, so the help then rests on the general text appended
  // next.
  std::string out = fill(part, {{"<direction>", direction}, {"<placeholder>", placeholder}});
  out.append(kVertexUnresolvedText);
  return out;
}

// Two groups of keys are handled before the table: one by a function of its own and one by its
// prefix. The rest is looked up by exact name. steps is used for the glob_path key alone; the
// other texts do not depend on it.
std::string invalid_option_help(std::string_view key, const StepTexts& steps) {
  if (key == "glob_path.max_depth") return glob_max_depth_help(steps);
  if (key.starts_with("execute.")) return std::string(kExecuteOptionsText);
  for (const OptionText& entry : kOptionTexts) {
    // The second key is compared only if it is set, so an empty key cannot match the first row
    // that has one key. For "max_items" the row of "max_rows" is found.
    if (key == entry.keys[0] || (!entry.keys[1].empty() && key == entry.keys[1])) {
      // Passes the key that was asked for and not the first key of the row, so "max_items" gives
      // "Set 'max_items' to a positive integer". <rules> is handed over for each row, although
      // just the optimizer row contains it.
      return fill(entry.text, {{"<key>", key}, {"<rules>", kOptimizerRules}});
    }
  }
  // A key without a row is taken to be a time limit, as "evaluationTimeout" is.
  return fill(kOptionMillisText, {{"<key>", key}});
}

}  // namespace knotwarden::error::internal
