#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {
namespace {

using TE = TraverserError;
using Steps = std::vector<std::string>;

Error failed_at(Error inner, std::string name, std::uint64_t step, Steps steps, std::uint64_t position) {
  return step_failed_error(std::move(inner), std::move(name), step, std::nullopt,
                           Boxed<StepFrame>(StepFrame{std::move(steps), position, std::nullopt}));
}

std::optional<std::string> help(const Error& e) { return build_error_help(*e); }

struct Case {
  const char* name;
  Error error;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(help(c.error), c.expected);
  }
}

TEST(ErrorHelp, FixedAndFieldTexts) {
  std::vector<Case> cases;
  cases.push_back({"not implemented", make_error(TE::NotImplemented{"x"}),
                   "This feature is not yet supported in current release."});
  cases.push_back({"path arena", make_error(TE::PathArenaExhausted{4}),
                   "Every traverser that reaches path(), simple_path(), cyclic_path() or other_v() "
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
                   "g.v().repeat(__.both().simple_path()).times(2).path()."});
  cases.push_back(
      {"sack arena", make_error(TE::SackArenaExhausted{4}),
       "Every update of a sack to a new distinct value stores one more value, so the "
       "sack grew past what one execution can address.\n"
       "Keep sacks to a few distinct values (a counter that is incremented a bounded "
       "number of times, a flag), narrow the stream before the sack is updated, for "
       "example g.with_sack(0).v().limit(1000).out().sack(Operator.sum).by(__.constant(1)).sack(), "
       "or aggregate with a reducing step such as sum() or group_count() instead of "
       "carrying the running value in the sack."});
  cases.push_back(
      {"cancelled", make_error(TE::Cancelled{9}),
       "The query was stopped on request (the Stop button) and everything it changed "
       "was rolled back; nothing of it is kept. Run it again to get its results. To "
       "bound a slow query instead of stopping it by hand, give it a budget: g.with(\"evaluationTimeout\", "
       "5000).v().out().count()."});
  cases.push_back(
      {"repeat inject", make_error(TE::RepeatInject{}),
       "TinkerPop forbids inject() as a step of a repeat() body: the injected values "
       "would enter again in every iteration. Inject before the loop, for example "
       "g.inject(\"y\").repeat(__.out()).times(2), or wrap it so it is not a direct "
       "step of the body, for example g.v().repeat(__.union(__.identity(), __.inject(\"y\"))).times(2)."});
  cases.push_back({"other_v", make_error(TE::OtherVWithoutOrigin{"e1"}),
                   "other_v() reads the vertex the traversal visited right before reaching this "
                   "edge, so it needs a vertex earlier in the same traversal, for example "
                   "g.v(\"1\").both_e(\"knows\").other_v() "
                   "or out().out_e().other_v(). Starting directly from edges has no such vertex, "
                   "for example g.e().other_v(); use both_v() there instead to get both endpoints, "
                   "or out_v()/in_v() to pick one side unconditionally."});
  cases.push_back(
      {"range", make_error(TE::InvalidRange{3, 1, "x"}),
       "range(low, high) slices the stream to [low, high): low must be zero or a positive "
       "integer, and high must be -1 (meaning \"no upper bound\", for example g.v().range(2, "
       "-1) to skip the first two and take the rest) or an integer at least as large "
       "as low, for example g.v().range(0, 10) for the first page or g.v().range(10, "
       "20) for the next. To take a fixed number from the start, use limit(n) instead, "
       "for example g.v().limit(10). The same bounds apply to the Scope.local form, "
       "which slices the list or map each traverser holds, for example "
       "g.v().values(\"name\").fold().range(Scope.local, "
       "1, 3); its limit(Scope.local, n), skip(Scope.local, n) and tail(Scope.local, "
       "n) take a count of zero or more, for example g.v().values(\"name\").fold().limit(Scope.local, "
       "2)."});
  cases.push_back({"fail", make_error(TE::Fail{"m", "v"}),
                   "The query stopped on purpose: a traverser reached its fail() step. If that "
                   "branch should not fail, remove fail() or guard it so that only unexpected "
                   "traversers reach it, for example g.v().coalesce(__.out(\"knows\"), __.fail(\"no "
                   "friends\")) fails only for a vertex without an out(\"knows\") neighbour, and "
                   "g.v().choose(__.has(\"age\"), __.values(\"age\"), __.fail(\"age missing\")) only "
                   "for a vertex without an age. A mutating traversal that fails is rolled back "
                   "as a whole."});
  cases.push_back({"bulk overflow", make_error(TE::BulkOverflow{"repeat"}),
                   "Equal traversers are counted as one record with a multiplicity, and the multiplicity "
                   "at step 'repeat' grew beyond 9223372036854775807 (2^63 - 1), the largest exact "
                   "count. Narrow the start set, for example "
                   "g.v().has_label(\"person\").repeat(__.out()).times(8).count() "
                   "instead of g.v().repeat(__.out()).times(8).count(), or bound the loop with "
                   "a smaller times(n) or an until() condition."});
  cases.push_back(
      {"bulk expansion", make_error(TE::BulkExpansionLimit{"fold", 20000000, 10000000}),
       "Step 'fold' needs every value as its own item, but equal traversers are kept "
       "as one record with a multiplicity (bulk). It has to expand each merged record "
       "into one value per unit of multiplicity, which would produce 20000000 values, "
       "more than the limit of 10000000 set by 'bulk.max_expansion'. Steps such as "
       "fold(), aggregate(), store(), group() value lists and a terminal list do this. "
       "Prefer a step that works on the multiplicity directly: count() instead of "
       "fold(), for example g.v().repeat(__.out()).times(8).count(); group_count() "
       "to see how often each result occurs, for example "
       "g.v().repeat(__.out()).times(8).values(\"name\").group_count(); "
       "dedup() before the step to keep one item per distinct result, for example "
       "g.v().repeat(__.out()).times(8).dedup().values(\"name\").fold(); or limit(n) "
       "before the step to keep only the first n, for example "
       "g.v().repeat(__.out()).times(8).limit(100).values(\"name\").fold(). "
       "If you really need all 20000000 values and have the memory for them, raise "
       "the limit when the traversal source is created, for example g.with(\"bulk.max_expansion\", "
       "20000000).v().repeat(__.out()).times(8).values(\"name\").fold(). It is an administrative "
       "option: a script whose host restricts it needs Update on that Option to set "
       "it."});
  cases.push_back(
      {"locked option", make_error(TE::LockedOption{"bulk.merge"}),
       "'bulk.merge' is fixed by the execution policy of the environment running this "
       "query and cannot be set or overridden with g.with(\"bulk.merge\", ..), regardless "
       "of the value supplied. This is a host-level safety ceiling (see `ExecutionPolicy::with_locked` "
       "in the embedding application, and the \"Execution Options Reference\" book chapter "
       "for which keys this instance may lock), not a malformed value — removing or "
       "changing the g.with(\"bulk.merge\", ..) call in the query has no effect either "
       "way, since the policy's own default (or, absent one, the engine's default) "
       "applies regardless of what the query asks for."});
  cases.push_back(
      {"option without branch", make_error(TE::OptionWithoutBranch{"option(Merge.onCreate)"}),
       "option(Merge.onCreate) must follow choose(traversal) or branch(traversal), "
       "for example g.v().choose(__.label()).option(\"person\", __.out(\"knows\")).option(\"software\", "
       "__.out(\"created\")), or g.v().branch(__.label()).option(\"person\", __.out(\"knows\")); "
       "choose(predicate, onTrue, onFalse) (the 3-argument if/then/else form) already "
       "has its two branches fixed and does not accept further .option() calls. "
       "option(Merge.onCreate|onMatch, "
       "..) must follow merge_v()/merge_e(), for example g.merge_v(#{\"T.label\": \"person\", "
       "\"name\": \"orvik\"}).option(Merge.onCreate, #{\"age\": 29}); option(Merge.outV|inV, "
       "..) must follow merge_e(), for example g.merge_e(#{\"Direction.OUT\": Merge.outV, "
       "\"Direction.IN\": \"2\"}).option(Merge.outV, #{\"T.id\": \"1\"})."});
  cases.push_back({"unknown loop, none active", make_error(TE::UnknownLoopName{"x", {}}),
                   "No enclosing repeat() is named 'x'. Name the loop, for example repeat(\"x\", "
                   "__.out()).until(__.loops(\"x\").is(2)), or read the innermost loop with loops()."});
  cases.push_back(
      {"unknown loop, active", make_error(TE::UnknownLoopName{"x", {"outer", "inner"}}),
       "The enclosing named loops are: outer, inner. Read one of them, for example loops(\"outer\"), "
       "or name the loop that loops(\"x\") should read: repeat(\"x\", __.out())."});
  cases.push_back({"source step, with_sack", make_error(TE::SourceStepInChild{"with_sack"}),
                   "with_sack() sets up the traversal source g: it applies to the whole query, "
                   "child traversals included, so it is written once on g, before the first step, "
                   "for example g.with_sack(1).v().local(__.out().sack()) instead of "
                   "g.v().local(__.with_sack(1).out().sack()). "
                   "A child traversal sees the sacks and side effects of the outer traversal."});
  cases.push_back({"source step, other", make_error(TE::SourceStepInChild{"with_side_effect"}),
                   "with_side_effect() sets up the traversal source g: it applies to the whole "
                   "query, child traversals included, so it is written once on g, before the first "
                   "step, for example g.with_side_effect(\"x\", 1).v().local(__.select(\"x\")) instead "
                   "of g.v().local(__.with_side_effect(\"x\", 1).select(\"x\")). A child traversal "
                   "sees the sacks and side effects of the outer traversal."});
  cases.push_back(
      {"cardinality on a vertex, merge_e",
       make_error(TE::UnsupportedCardinality{"merge_e", Cardinality::kList, false}),
       "Knotwarden stores one value per property key, so only Cardinality.single can "
       "be written: it replaces the current value, for example g.v(\"1\").property(Cardinality.single, "
       "\"age\", 30) (the same as g.v(\"1\").property(\"age\", 30)). To keep several values, "
       "store them as one array value: g.v(\"1\").property(\"tags\", [\"a\", \"b\"])."});
  cases.push_back(
      {"cardinality on merge_e",
       make_error(TE::UnsupportedCardinality{"merge_e", Cardinality::kSingle, true}),
       "Edge properties have no cardinality: drop the Cardinality argument of option() "
       "and any Cardinality.single(v) wrapper in the merge_e() maps, for example g.merge_e(#{\"T.label\": "
       "\"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"}).option(Merge.onMatch, "
       "#{\"weight\": 0.5})."});
  cases.push_back({"cardinality on an edge",
                   make_error(TE::UnsupportedCardinality{"property", Cardinality::kSet, true}),
                   "Edge properties have no cardinality: drop the Cardinality argument (and any "
                   "Cardinality.single(v) wrapper in a map), for example g.e(\"0\").property(\"weight\", "
                   "0.5) or g.e(\"0\").property(#{\"weight\": 0.5})."});
  cases.push_back({"token label", make_error(TE::TokenPropertyOutsideAdd{"T.label"}),
                   "property(T.label, v) sets the label of the vertex add_v() is creating; write "
                   "it right after add_v() (other property() calls may come in between), for example "
                   "g.add_v().property(T.label, \"person\"), or pass the label to add_v(\"person\") "
                   "directly. An edge's label comes from add_e(label), for example "
                   "g.v(\"1\").add_e(\"knows\").to(\"2\"). "
                   "The label of an existing element cannot be changed with property(); to store "
                   "data under the key \"label\", write a normal property: g.v(\"1\").property(\"label\", "
                   "\"x\")."});
  cases.push_back({"token id", make_error(TE::TokenPropertyOutsideAdd{"T.id"}),
                   "property(T.id, v) sets the id of the element add_v()/add_e() is creating; "
                   "write it right after add_v()/add_e() (other property() calls may come in between), "
                   "for example g.add_v(\"person\").property(T.id, \"p1\"). The id of an existing "
                   "element cannot be changed; to store data on it, write a normal property, for "
                   "example g.v(\"1\").property(\"code\", 5)."});
  cases.push_back({"merge override, merge_e", make_error(TE::MergeOverride{"merge_e", "weight", "1", "2"}),
                   "option(Merge.onCreate, ..) can only add keys to the merge() map: a key present "
                   "in both must have the same value there. Remove \"weight\" from the onCreate "
                   "map (the created element inherits it from merge()), for example g.merge_e(#{\"T.label\": "
                   "\"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"}).option(Merge.onCreate, "
                   "#{\"weight\": 0.5}), or change it in the merge() map itself."});
  cases.push_back({"merge override, merge_v", make_error(TE::MergeOverride{"merge_v", "age", "1", "2"}),
                   "option(Merge.onCreate, ..) can only add keys to the merge() map: a key present "
                   "in both must have the same value there. Remove \"age\" from the onCreate map "
                   "(the created element inherits it from merge()), for example g.merge_v(#{\"T.label\": "
                   "\"person\", \"name\": \"orvik\"}).option(Merge.onCreate, #{\"age\": 29}), or change "
                   "it in the merge() map itself."});
  cases.push_back(
      {"resource limit", make_error(TE::ResourceLimitExceeded{"memory.limit", 1024, 2048}),
       "The traversal would take the memory in use over the memory budget 'memory.limit' "
       "(1024 bytes); it reached 2048 bytes, so it was stopped and everything it changed "
       "was rolled back, instead of the process running out of memory. The figure "
       "is the process's live heap when the host installs the tracking allocator (the "
       "knotwarden command line does), else the engine's estimate: the graph's footprint "
       "(see g.memory_usage()) plus what the traversal holds and adds. Make the traversal "
       "hold less: count() instead of fold(), for example g.v().repeat(__.both()).times(8).count(); "
       "dedup() or limit(n) before a materializing step, for example g.v().out().dedup().fold(); "
       "bound a loop that grows its value, for example g.inject(1).repeat(__.path()).times(10).count(); "
       "write in smaller batches, for example g.v().has_label(\"person\").limit(1000).property(\"seen\", "
       "true). When the graph itself is over the budget, every traversal fails at "
       "its first step: drop data you do not need under a raised budget, for example "
       "g.with(\"memory.limit\", 2048).v().has_label(\"tmp\").drop(), or give the host "
       "more memory. The budget is a host setting (off by default): the knotwarden "
       "command line takes --memory-limit <bytes|auto>, the Python binding Graph(memory_limit=...), "
       "a C++ host ExecutionPolicy::with_default(\"memory.limit\", bytes) or a preset "
       "of graph_scope_with_options; \"auto\" is the cgroup memory limit minus 'memory.headroom'. "
       "Setting it in a query is an administrative option: it needs Update on that "
       "Option, and is refused when the host locked it."});
  cases.push_back(
      {"bare timeout", make_error(TE::Timeout{5000, 6000}),
       "The traversal ran longer than its evaluationTimeout budget of 5000 ms. The "
       "budget is checked between steps, every 1024 traversers and every 1024 values "
       "a step materializes (fold(), group(), order(), a terminal list); the step "
       "named above is the one that was running.\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v().has_label(\"<label>\").out().out().count().\n"
       "Cap the stream before it fans out with limit(), for example g.v().limit(1000).out().out().count().\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 10000).v().out().out().count(). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example "
       "g.v().out().out().count().execute(#{profile: "
       "true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."});
  cases.push_back({"bare repeat limit", make_error(TE::RepeatLimitExceeded{10000, std::nullopt, "__.out()"}),
                   "The loop ran 10000 iterations without stopping: it walks a cycle, or nothing "
                   "ends it.\n"
                   "Bound the number of iterations with times(), for example repeat(__.out()).times(3).\n"
                   "Stop at a target with until(), for example repeat(__.out()).until(__.has(\"name\", "
                   "\"<value>\")).\n"
                   "On a cyclic graph, drop the paths that revisit an element with simple_path(), "
                   "for example repeat(__.out().simple_path()).\n"
                   "Equal traversers are merged automatically inside repeat(), but path() and "
                   "simple_path() record full paths and prevent that merge, so exponential path "
                   "counts stay expensive with them. A sack merge operator or with_bulk(false) "
                   "turns automatic merging off: add barrier() inside the loop body, for example "
                   "repeat(__.out().barrier()).\n"
                   "Or raise the limit: g.with(\"repeat.max_loops\", 20000).v().repeat(__.out()). "
                   "It is an administrative option: a script whose host restricts it needs Update "
                   "on that Option to set it.\n"
                   "On a tree-shaped graph (directories, org charts, categories), walk the levels "
                   "below a vertex with glob_path() instead: it follows outgoing edges along a "
                   "pattern, prunes branches that cannot match and stops on cycles without a loop "
                   "limit, for example g.v().glob_path(\"**/*.rs\").by(\"name\"), or "
                   "g.v().glob_path(\"**\").by(\"name\") "
                   "for every level below; bound how deep it walks with max_depth, for example "
                   "g.v().glob_path(\"**\", #{max_depth: 3}).by(\"name\")."});
  cases.push_back({"bare repeat modulator", make_error(TE::RepeatWithoutBody{"times(2)"}),
                   "Write the loop body with repeat(). Before repeat(), times(2) is checked before "
                   "each iteration, for example g.v().times(2).repeat(__.out()); after it, times(2) "
                   "is checked after each iteration, for example g.v().repeat(__.out()).times(2)."});
  cases.push_back(
      {"modulator", make_error(TE::InvalidModulator{"order", 1, "by()", "no"}),
       "A step's by() modulators are positional: the first by() of order() means one "
       "thing, the second another, and each position accepts only certain kinds of "
       "argument (a property key, T.id/T.label, a traversal such as __.values(\"name\"), "
       "...). A list of vertex labels, such as by([\"person\", \"software\"]), is not "
       "a projection order() can use. To keep only elements with certain labels, filter "
       "them with has_label(...) before the step instead, for example g.v().has_label(\"person\", "
       "\"software\").order().by(\"name\")."});
  expect_all(cases);
}

TEST(ErrorHelp, QueryExecutionByQueryAndReason) {
  const std::string property_id_reason =
      "property elements have no id in Knotwarden: a vertex property is identified by its vertex id and key";
  std::vector<Case> cases;
  cases.push_back(
      {"property id", make_error(TE::QueryExecution{"id", property_id_reason}),
       "Knotwarden has no property ids, so id() cannot read one from properties(). "
       "A vertex property is identified by its vertex id and key: read the key with "
       "g.v().properties().key(), or the owning vertex id with g.v().properties().element().id(). "
       "label() and has_label() work on properties(): the label of a vertex property "
       "is its key. The same holds for by(T.id) over properties(): there is no id "
       "to sort, group or dedup by; use by(T.label) (the key) or by(__.element().id())."});
  cases.push_back({"id, other reason", make_error(TE::QueryExecution{"id", "x"}),
                   "Review traversal query steps and conditions."});
  cases.push_back(
      {"tree", make_error(TE::QueryExecution{"tree", "key 'a' already holds a list"}),
       "key 'a' already holds a list.\n"
       "tree(\"a\") adds every path to the tree stored under \"a\" and passes the traversers "
       "on, so the key must be unused or already hold a tree (an earlier tree(\"a\")). "
       "aggregate()/store() keep a list, with_side_effect(\"a\", Set.of()) a set and "
       "with_side_effect(\"a\", 0, Operator.sum) a reduced value under their key.\n"
       "Use another key for the tree, for example g.v().aggregate(\"a\").out().tree(\"t\").cap(\"t\"), "
       "or read the existing bucket with cap(\"a\")."});
  cases.push_back({"tree, other reason", make_error(TE::QueryExecution{"tree", "x"}),
                   "Review traversal query steps and conditions."});
  cases.push_back(
      {"add_e", make_error(TE::QueryExecution{"add_e", "needs from()"}),
       "After a vertex, add_e(label) creates its edge from that vertex: to(..) names "
       "the in-vertex (g.v(\"1\").add_e(\"knows\").to(\"2\")), from(..) the out-vertex "
       "(g.v(\"2\").add_e(\"knows\").from(\"1\")), "
       "and neither makes a self-loop (g.v(\"1\").add_e(\"self\")). As a start step add_e() "
       "has no incoming vertex, so it needs both: g.add_e(\"knows\").from(\"1\").to(\"2\"). "
       "from()/to() take a vertex id or a step label set with as(), for example "
       "g.v(\"1\").as(\"a\").v(\"2\").add_e(\"knows\").from(\"a\"). "
       "To create the edge only when it does not exist yet, use mergeE, for example "
       "g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"})."});
  cases.push_back({"group_count",
                   make_error(TE::QueryExecution{"group_count", "the maps reduce differently"}),
                   "the maps reduce differently.\n"
                   "group(\"a\") and group_count(\"a\") add every traverser to the map stored under "
                   "\"a\" and pass the traversers on, so the key must be unused or filled only by "
                   "group steps that reduce a key the same way (two group_count(\"a\"), or group(\"a\") "
                   "steps with the same kind of value by()). aggregate()/store() keep a list, "
                   "tree(\"a\") a tree and with_side_effect(\"a\", ...) a seed under their key.\n"
                   "Use another key for the map, for example "
                   "g.v().aggregate(\"a\").group_count(\"m\").by(T.label).cap(\"m\"), "
                   "or read both with cap(\"a\", \"m\")."});
  cases.push_back({"by(T.label)", make_error(TE::QueryExecution{"by(T.label)", "x"}),
                   "T.label reads the label or id of a graph element, so the stream reaching this "
                   "by() must hold vertices, edges or vertex properties (the label of a vertex "
                   "property is its key). The values here are plain data, which have no T.label: "
                   "order or group the elements before extracting values, or use a property key "
                   "or a child traversal instead, for example g.v().order().by(\"name\") or "
                   "g.v().order().by(__.values(\"name\")). "
                   "To sort plain values, use order() with no by()."});
  cases.push_back(
      {"to_graph", make_error(TE::QueryExecution{"to_graph", "no edges"}),
       "no edges.\n"
       "to_graph() builds a graph from edges: every edge is copied with both endpoint "
       "vertices (ids, labels and properties included). Select edges first, for example "
       "g.e(0).to_graph(), g.v(1).both_e().to_graph() or g.v(1).out_e().has_label(\"knows\").to_graph(). "
       "subgraph(\"sg\").cap(\"sg\") is the long form of the same result."});
  cases.push_back(
      {"subgraph", make_error(TE::QueryExecution{"subgraph", "r"}),
       "r.\n"
       "subgraph(\"sg\") collects edges under the key \"sg\" and cap(\"sg\") returns them "
       "as a graph, so the stream must be made of edges (select them with out_e()/in_e()/both_e(), "
       "for example g.v(1).both_e().subgraph(\"sg\").cap(\"sg\")) and the key must be "
       "unused. To write into your own graph, declare it with with_side_effect(\"sg\", "
       "target) where target is another graph (for example GraphSource::empty() or "
       "an earlier to_graph() result), never the graph you traverse: let target = "
       "g.e(0).to_graph(); g.with_side_effect(\"sg\", target).e().subgraph(\"sg\").to_list()."});
  cases.push_back(
      {"subgraph()", make_error(TE::QueryExecution{"subgraph()", "r"}),
       "subgraph() needs the name of the side effect that collects the edges. Use "
       "subgraph(\"sg\") and read the graph with cap(\"sg\"): g.e(0).subgraph(\"sg\").cap(\"sg\"), "
       "or the short terminal to_graph() that needs no label: g.e(0).to_graph()."});
  cases.push_back(
      {"property(map)", make_error(TE::QueryExecution{"property(map)", "r"}),
       "property(map) writes one property per map entry, for example g.v(\"1\").property(#{\"name\": "
       "\"orvik\", \"age\": 29}); null or #{} writes nothing. Keys are plain property "
       "names: keys starting with \"T.\", \"Direction.\" or \"~\" are reserved. To set the "
       "id or label of a new vertex, use property(T.id, v) / property(T.label, v) "
       "right after add_v(), for example g.add_v(\"person\").property(T.id, \"p1\"); a "
       "property literally named like a reserved key can still be written one at a "
       "time, for example g.v(\"1\").property(\"T.label\", \"x\")."});
  expect_all(cases);
}

TEST(ErrorHelp, InvalidOptionByKey) {
  std::vector<Case> cases;
  for (const char* key : {"options",
                          "max_items",
                          "no_limit",
                          "render.max_rows",
                          "render.spelling",
                          "bulk.one",
                          "bulk.merge",
                          "bulk.max_expansion",
                          "random.seed",
                          "memory.limit",
                          "memory.headroom",
                          "repeat.order",
                          "repeat.max_loops",
                          "choose().option",
                          "optimizer.enabled",
                          "traversal.max_traversers",
                          "traversal.max_value_depth",
                          "traversal.max_string_bytes",
                          "traversal.max_materialized_bytes",
                          "evaluationTimeout",
                          "no.such.key"}) {
    cases.push_back({key, make_error(TE::InvalidOption{key, "bad"}), ""});
  }
  const std::vector<std::string> expected = {
      "Pass the display options as a map, for example g.v().to_table(#{max_rows: "
      "20, columns: [\"name\", \"age\"]}), or a list of columns, for example g.v().to_table([\"name\", "
      "\"age\"]).",
      "Set 'max_items' to a positive integer for this call, for example g.v().to_table(#{max_items: "
      "20}). To show everything, remove both display limits with no_limit: true instead, "
      "for example g.v().to_table(#{no_limit: true}); 0 is not a way to say \"unlimited\".",
      "no_limit: true removes both display limits, so it cannot be combined with "
      "max_rows or max_items in the same options map. Use either g.v().to_table(#{no_limit: "
      "true}) to show everything, or g.v().to_table(#{max_rows: 20, max_items: 10}) "
      "to set other limits; no_limit: false keeps the session default.",
      "Set 'render.max_rows' to a positive integer, for example g.with(\"render.max_rows\", "
      "20).v(). It is the session default of a display limit; to show everything "
      "for one call, use g.v().to_table(#{no_limit: true}).",
      "Set 'render.spelling' to \"snake\" (the default: has_label(), group_count()) "
      "or \"camel\" (Gremlin camelCase: hasLabel(), groupCount()), for example g.with(\"render.spelling\", "
      "\"camel\").v().has_label(\"person\").profile(). It changes only how .profile() "
      "and error messages spell the steps, never a result.",
      "Set 'bulk.one' to true or false when the traversal source is created, for "
      "example g.with(\"bulk.one\", true).v().out().barrier().count(), or use with_bulk(false), "
      "which sets it. With bulk.one a merge keeps bulk 1, so duplicates collapse "
      "at barrier().",
      "Set 'bulk.merge' to true or false when the traversal source is created, for "
      "example g.with(\"bulk.merge\", false).v().out().out().count(). Merged and unmerged "
      "runs return the same results; false is a diagnosis aid.",
      "Set 'bulk.max_expansion' to a positive integer number of values when the traversal "
      "source is created, for example g.with(\"bulk.max_expansion\", 1000000).v().out().fold(); "
      "the default is 10000000.",
      "Set 'random.seed' to an integer when the traversal source is created, for "
      "example g.with(\"random.seed\", 42).v().sample(2); the same seed makes coin(), "
      "sample() and order().by(Order.shuffle) draw the same values on every run. "
      "Without the option the draws are seeded from the operating system's entropy.",
      "Set 'memory.limit' to a positive integer number of bytes, or to \"auto\" for "
      "the cgroup memory limit of the process minus 'memory.headroom', for example "
      "g.with(\"memory.limit\", 4294967296).v().out().fold() or g.with(\"memory.limit\", "
      "\"auto\").v().out().fold(). Without the option there is no memory budget (the "
      "default).",
      "Set 'memory.headroom' to a non-negative integer number of bytes: what memory.limit "
      "\"auto\" keeps free below the cgroup limit, for example g.with(\"memory.limit\", "
      "\"auto\").with(\"memory.headroom\", 268435456).v().out().fold(). The default is "
      "a tenth of the cgroup limit, at least 67108864 (64 MiB) and at most half of "
      "the limit.",
      "Set 'repeat.order' to \"bfs\" (breadth first, the default) or \"dfs\" (depth first) "
      "when the traversal source is created, for example g.with(\"repeat.order\", "
      "\"dfs\").v(\"1\").repeat(__.out()).times(2).",
      "Set 'repeat.max_loops' to a positive integer number of iterations when the "
      "traversal source is created, for example g.with(\"repeat.max_loops\", "
      "100).v(\"1\").repeat(__.out()).until(__.has(\"name\", "
      "\"<value>\")); the default is 10000 and times(n) is never limited.",
      "choose() picks at most one option, so it rejects a Pick.any option and a traversal "
      "as an option key. Test the selector's value with a predicate or a literal "
      "instead, for example g.v().choose(__.values(\"age\")).option(P.gt(30), "
      "__.constant(\"old\")).option(Pick.none, "
      "__.constant(\"young\")), or use branch(), which accepts a traversal key and "
      "Pick.any, for example g.v().branch(__.identity()).option(__.has_label(\"software\"), "
      "__.values(\"name\")). With no matching option choose() passes the traverser "
      "through unchanged.",
      "Set 'optimizer.disabled'/'optimizer.enabled' to an array of optimizer rule "
      "names when the traversal source is created, for example g.with(\"optimizer.disabled\", "
      "[\"filter_reorder\"]).v().has_label(\"person\").count(); every name must be one "
      "of the rules a profile lists as \"Optimizer rules applied\" (optimizer_rules_applied "
      "of g.v().has_label(\"person\").count().profile()) (where_unnest, add_property_fold, "
      "filter_reorder, has_id_pushdown, source_filter_pushdown, barrier_pushdown, "
      "group_count_pushdown, count_pushdown, lazy_barrier — see the book's Query "
      "Optimizer chapter for each rule's default on/off state) or the reserved name "
      "\"all\", which expands to every one of them — e.g. g.with(\"optimizer.disabled\", "
      "[\"all\"]).v().has_label(\"person\").count() to measure a query's genuinely unoptimized "
      "plan; and the same name cannot appear in both lists at once.",
      "Set 'traversal.max_traversers' to a positive integer number of traversers "
      "when the traversal source is created, for example g.with(\"traversal.max_traversers\", "
      "50000000).v().out().out().count(); the default is 10000000, and 9223372036854775807 "
      "is as good as unlimited.",
      "Set 'traversal.max_value_depth' to a positive integer number of nesting levels "
      "when the traversal source is created, for example g.with(\"traversal.max_value_depth\", "
      "256).inject(1).repeat(__.fold()).times(200).count(); the default is 128.",
      "Set 'traversal.max_string_bytes' to a positive integer number of bytes when "
      "the traversal source is created, for example g.with(\"traversal.max_string_bytes\", "
      "67108864).v().values(\"name\").replace(\"a\", \"aa\"); the default is 16777216 (16 "
      "MiB).",
      "Set 'traversal.max_materialized_bytes' to a positive integer number of bytes "
      "when the traversal source is created, for example g.with(\"traversal.max_materialized_bytes\", "
      "2147483648).v().repeat(__.both()).times(8).fold(); the default is 1073741824 "
      "(1 GiB; 268435456 on wasm32).",
      "Set 'evaluationTimeout' to a non-negative integer number of milliseconds when "
      "the traversal source is created, for example g.with(\"evaluationTimeout\", 5000).v().count(); "
      "0 disables the timeout.",
      "Set 'no.such.key' to a non-negative integer number of milliseconds when the "
      "traversal source is created, for example g.with(\"evaluationTimeout\", 5000).v().count(); "
      "0 disables the timeout.",
  };
  ASSERT_EQ(cases.size(), expected.size());
  for (size_t i = 0; i < cases.size(); ++i) cases[i].expected = expected[i];
  expect_all(cases);
  EXPECT_EQ(
      help(make_error(TE::InvalidOption{"evaluationTimeout", "x"})),
      "Set 'evaluationTimeout' to a non-negative integer number of milliseconds when the traversal source "
      "is created, for example g.with(\"evaluationTimeout\", 5000).v().count(); 0 disables the timeout.");
}

TEST(ErrorHelp, MergeMapsAndVertices) {
  std::vector<Case> cases;
  cases.push_back(
      {"no reason part", make_error(TE::InvalidMergeMap{"merge_v", "{}", "unexpected"}),
       "A merge_v() map holds property keys plus the reserved keys \"T.id\" and \"T.label\", "
       "for example g.merge_v(#{\"T.label\": \"person\", \"name\": \"orvik\"}).option(Merge.onCreate, "
       "#{\"age\": 29}); null or #{} matches every element. Keys starting with \"~\" and "
       "other \"T.\"/\"Direction.\" keys are not allowed."});
  cases.push_back(
      {"hidden id", make_error(TE::InvalidMergeMap{"merge_v", "{}", "hidden key: ~id is not allowed"}),
       "Write the id with the reserved key \"T.id\" instead of \"~id\", for example g.merge_v(#{\"T.id\": "
       "\"1\"}). A merge_v() map holds property keys plus the reserved keys \"T.id\" and "
       "\"T.label\", for example g.merge_v(#{\"T.label\": \"person\", \"name\": "
       "\"orvik\"}).option(Merge.onCreate, "
       "#{\"age\": 29}); null or #{} matches every element. Keys starting with \"~\" and "
       "other \"T.\"/\"Direction.\" keys are not allowed."});
  cases.push_back(
      {"hidden label", make_error(TE::InvalidMergeMap{"merge_e", "{}", "Label can not be a hidden key"}),
       "Write the label with the reserved key \"T.label\" and a plain label value, for "
       "example g.merge_e(#{\"T.label\": \"person\"}). A merge_e() map holds property "
       "keys plus the reserved keys \"T.id\", \"T.label\", \"Direction.OUT\" and \"Direction.IN\", "
       "for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": "
       "\"2\"}).option(Merge.onCreate, #{\"weight\": 0.5}); null or #{} matches every "
       "element. Keys starting with \"~\" and other \"T.\"/\"Direction.\" keys are not allowed."});
  cases.push_back({"no map", make_error(TE::InvalidMergeMap{"merge_e", "1", "merge_e() expects a map"}),
                   "Pass a map, null or a traversal that yields a map, for example g.merge_e(#{\"T.label\": "
                   "\"person\", \"name\": \"orvik\"}) or g.inject(#{\"T.label\": \"person\", \"name\": "
                   "\"orvik\"}).merge_e(). "
                   "A merge_e() map holds property keys plus the reserved keys \"T.id\", \"T.label\", "
                   "\"Direction.OUT\" and \"Direction.IN\", for example g.merge_e(#{\"T.label\": \"knows\", "
                   "\"Direction.OUT\": \"1\", \"Direction.IN\": \"2\"}).option(Merge.onCreate, #{\"weight\": "
                   "0.5}); null or #{} matches every element. Keys starting with \"~\" and other "
                   "\"T.\"/\"Direction.\" keys are not allowed."});
  cases.push_back(
      {"unresolved in",
       make_error(TE::MergeVertexUnresolved{Direction::kIn, "vertex 9 could not be resolved"}),
       "Give \"Direction.IN\" the id of an existing vertex (check it with g.v(id)), "
       "or create the vertex first, for example g.merge_v(#{\"T.id\": \"1\"}). An edge "
       "merge_e() creates needs both vertices: give \"Direction.OUT\" and \"Direction.IN\" "
       "an existing vertex id, for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": "
       "\"1\", \"Direction.IN\": \"2\"}), in the merge() map or in option(Merge.onCreate, "
       "..), or use the placeholders Merge.outV/Merge.inV with option(Merge.outV, "
       "__.select(\"a\")) / option(Merge.inV, __.select(\"b\"))."});
  cases.push_back(
      {"matched", make_error(TE::MergeVertexUnresolved{Direction::kBoth, "option(outV) matched 2 vertices"}),
       "The option(Merge.outV, map) map is a vertex search that must find exactly "
       "one vertex: name it by id, for example option(Merge.outV, #{\"T.id\": \"1\"}), "
       "or add properties until only one vertex matches. An edge merge_e() creates "
       "needs both vertices: give \"Direction.OUT\" and \"Direction.IN\" an existing vertex "
       "id, for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": "
       "\"2\"}), in the merge() map or in option(Merge.onCreate, ..), or use the placeholders "
       "Merge.outV/Merge.inV with option(Merge.outV, __.select(\"a\")) / option(Merge.inV, "
       "__.select(\"b\"))."});
  cases.push_back(
      {"option", make_error(TE::MergeVertexUnresolved{Direction::kOut, "option(outV) is missing"}),
       "\"Direction.OUT\": Merge.outV is resolved from option(Merge.outV, ..), which "
       "takes a vertex search map such as #{\"T.id\": \"1\"} or a traversal yielding a "
       "vertex, for example g.v(\"1\").as(\"a\").v(\"2\").as(\"b\").merge_e(#{\"T.label\": \"knows\", "
       "\"Direction.OUT\": Merge.outV, \"Direction.IN\": Merge.inV}).option(Merge.outV, "
       "__.select(\"a\")).option(Merge.inV, __.select(\"b\")). An edge merge_e() creates "
       "needs both vertices: give \"Direction.OUT\" and \"Direction.IN\" an existing vertex "
       "id, for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": "
       "\"2\"}), in the merge() map or in option(Merge.onCreate, ..), or use the placeholders "
       "Merge.outV/Merge.inV with option(Merge.outV, __.select(\"a\")) / option(Merge.inV, "
       "__.select(\"b\"))."});
  cases.push_back(
      {"no reason part", make_error(TE::MergeVertexUnresolved{Direction::kIn, "?"}),
       "An edge merge_e() creates needs both vertices: give \"Direction.OUT\" and \"Direction.IN\" "
       "an existing vertex id, for example g.merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": "
       "\"1\", \"Direction.IN\": \"2\"}), in the merge() map or in option(Merge.onCreate, "
       "..), or use the placeholders Merge.outV/Merge.inV with option(Merge.outV, "
       "__.select(\"a\")) / option(Merge.inV, __.select(\"b\"))."});
  expect_all(cases);
}

TEST(ErrorHelp, PermissionDenied) {
  AccessRequestBuf update_schema{ActionKind::kUpdate, "", AccessResource{AccessResource::Schema{}}};
  std::vector<Case> cases;
  cases.push_back(
      {"saved query",
       make_error(TE::PermissionDenied{"drop", Boxed<AccessRequestBuf>(update_schema),
                                       "a saved query is read-only: drop"}),
       "A saved query never writes: not the data, the schema, the saved queries or "
       "files, also not through a query it calls or a traversal it returns (a g.query(..) "
       "result cannot be continued with a writing step). Write in a traversal of your "
       "own after the call, for example let ids = g.query(\"q\").id().to_list(); g.v(ids).property(\"seen\", "
       "true).to_list(). A graph the query builds itself (GraphSource::empty(), __) "
       "stays writable."});
  cases.push_back(
      {"policy",
       make_error(TE::PermissionDenied{"set_schema", Boxed<AccessRequestBuf>(update_schema), "denied"}),
       "'set_schema' needs Update Schema, which the host running this script does "
       "not allow. Everything is allowed by default; the host decides with an Authorizer, "
       "for example the ready-made AccessPolicy::read_only().allow(ActionKind::Update, "
       "ResourceKind::Schema) passed to script::engine_with_limits(..) and "
       "script::graph_scope_with_options(..) "
       "(or eval_value_with_limits), or GraphTraversalSource::with_authorizer(..) "
       "in C++. The schema is protected separately from the data: get_schema(), infer_schema(), "
       "validate_schema(..) and diff_schema(..) read it (Read), set_schema(..) and "
       "patch_schema(..) change it (Update)."});
  expect_all(cases);
}

TEST(ErrorHelp, StepFailureChainsUseTheRootCauseAndTheFailingTraversal) {
  const Steps math_steps{"v()", "values(\"age\") [display]", "math(\"value * 2\")"};
  const Steps walk{"v(\"1\")", "out()", "out()", "repeat(__.out())"};
  std::vector<Case> cases;
  cases.push_back({"math repaired from the failing traversal",
                   failed_at(make_error(TE::MathExpression{"value * 2", 0, 1, 5,
                                                           MathError::UnknownVariable{"value"}, "m"}),
                             "math", 2, math_steps, 2),
                   "The current value is named _ in math(), as in TinkerPop; value is not a name "
                   "for it. For example g.v().math(\"_ * 2\"). math() evaluates an equation like "
                   "TinkerPop does: numbers, the operators + - * / % and ^ (power), parentheses, "
                   "the functions abs, acos, asin, atan, cbrt, ceil, cos, cosh, cot, exp, expm1, "
                   "floor, log, log10, log1p, log2, pow, signum, sin, sinh, sqrt, tan, tanh (log "
                   "is the natural logarithm), the constants pi, e, π and φ, the current value "
                   "_ and variables that name a key of the current map, a side effect or a step "
                   "label. The result is always a double."});
  cases.push_back(
      {"math in a child traversal: the outer steps miss it, so the fallback",
       failed_at(
           failed_at(make_error(TE::MathExpression{"_ + x", 0, 5, 1, MathError::UnknownVariable{"x"}, "m"}),
                     "math", 1, Steps{"values(\"age\")", "math(\"_ + x\")"}, 1),
           "local", 1, Steps{"v()", "local(__.values(\"age\").math(\"_ + x\"))"}, 1),
       "math() reads a variable other than _ from, in this order, a key of the current "
       "map (project(\"x\", ...), value_map(), element_map()), a side effect (g.with_side_effect(\"x\", "
       "10), aggregate(\"x\")) or a step label (as(\"x\")), and 'x' is none of these for "
       "this traverser. Label the value it should read, for example g.v().values(\"age\").as(\"x\").math(\"_ "
       "+ x\"), or declare it as a side effect, for example g.with_side_effect(\"x\", "
       "10).v().values(\"age\").math(\"_ + x\"). To read a key of the current value itself, "
       "use the nested form _.x (a Knotwarden extension), for example g.v().element_map().math(\"_ "
       "+ _.x\")."});
  cases.push_back(
      {"timeout", failed_at(make_error(TE::Timeout{100, 200}), "out", 2, walk, 2),
       "The traversal ran longer than its evaluationTimeout budget of 100 ms. The "
       "budget is checked between steps, every 1024 traversers and every 1024 values "
       "a step materializes (fold(), group(), order(), a terminal list); the step "
       "named above is the one that was running.\n"
       "Bound every repeat() loop with times() or until(), and skip cycles with simple_path() "
       "in its body, for example g.v().repeat(__.out().simple_path()).times(3) or "
       "g.v().repeat(__.out().simple_path()).until(__.has(\"name\", \"<value>\")).\n"
       "Equal traversers are merged automatically inside repeat(), so a loop over "
       "converging paths stays cheap; path() and simple_path() record full paths, "
       "which prevents the merge and keeps exponential path counts expensive, so leave "
       "them out when you only need the reached elements or a count. A sack merge "
       "operator or with_bulk(false) turns automatic merging off: add barrier() inside "
       "the loop body, for example g.v().repeat(__.out().barrier()).times(3).count().\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v(\"1\").out().barrier().out().repeat(__.out()).\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v(\"1\").has_label(\"<label>\").out().out().repeat(__.out()).\n"
       "Cap the stream before it fans out with limit(), for example "
       "g.v(\"1\").limit(1000).out().out().repeat(__.out()).\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 200).v(\"1\").out().out().repeat(__.out()). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example "
       "g.v(\"1\").out().out().repeat(__.out()).execute(#{profile: "
       "true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."});
  cases.push_back(
      {"repeat limit",
       failed_at(make_error(TE::RepeatLimitExceeded{10, std::string("l"), "__.out()"}), "repeat", 3, walk, 3),
       "The loop ran 10 iterations without stopping: it walks a cycle, or nothing "
       "ends it.\n"
       "Bound the number of iterations with times(), for example repeat(\"l\", __.out()).times(3).\n"
       "Stop at a target with until(), for example repeat(\"l\", __.out()).until(__.has(\"name\", "
       "\"<value>\")).\n"
       "On a cyclic graph, drop the paths that revisit an element with simple_path(), "
       "for example repeat(\"l\", __.out().simple_path()).\n"
       "Equal traversers are merged automatically inside repeat(), but path() and "
       "simple_path() record full paths and prevent that merge, so exponential path "
       "counts stay expensive with them. A sack merge operator or with_bulk(false) "
       "turns automatic merging off: add barrier() inside the loop body, for example "
       "repeat(\"l\", __.out().barrier()).\n"
       "Or raise the limit: g.with(\"repeat.max_loops\", 20).v(\"1\").out().out().repeat(__.out()). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "On a tree-shaped graph (directories, org charts, categories), walk the levels "
       "below a vertex with glob_path() instead: it follows outgoing edges along a "
       "pattern, prunes branches that cannot match and stops on cycles without a loop "
       "limit, for example g.v(\"1\").out().out().glob_path(\"**/*.rs\").by(\"name\"), or "
       "g.v(\"1\").out().out().glob_path(\"**\").by(\"name\") for every level below; bound "
       "how deep it walks with max_depth, for example g.v(\"1\").out().out().glob_path(\"**\", "
       "#{max_depth: 3}).by(\"name\")."});
  cases.push_back({"glob depth",
                   failed_at(make_error(TE::InvalidOption{"glob_path.max_depth", "x"}), "glob_path", 1,
                             Steps{"v(\"r\")", "glob_path(\"**\", {max_depth: 0})"}, 1),
                   "max_depth is the deepest level below the start vertex that glob_path() visits: "
                   "the start vertex is level 0 and its children are level 1, so max_depth is "
                   "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
                   "example g.v(\"r\").glob_path(\"**\", #{max_depth: 1})."});
  cases.push_back({"other option keeps its own text",
                   failed_at(make_error(TE::InvalidOption{"bulk.one", "x"}), "v", 0, Steps{"v()"}, 0),
                   "Set 'bulk.one' to true or false when the traversal source is created, for "
                   "example g.with(\"bulk.one\", true).v().out().barrier().count(), or use with_bulk(false), "
                   "which sets it. With bulk.one a merge keeps bulk 1, so duplicates collapse "
                   "at barrier()."});
  cases.push_back(
      {"graph error at the root",
       failed_at(failed_at(box_graph_error(GraphError::VertexNotFound{"9"}), "v", 0, Steps{"v(\"9\")"}, 0),
                 "local", 1, Steps{"v()", "local(__.v(\"9\"))"}, 1),
       "Verify that the vertex ID exists in the graph before referencing it. A vertex "
       "that was dropped earlier (also earlier in the same traversal, for example "
       "by side_effect(__.drop())) no longer exists, and neither do its edges; do "
       "not add an edge to it, or add the edge before the drop."});
  expect_all(cases);

  // A top-level glob option has no steps to rewrite.
  EXPECT_EQ(help(make_error(TE::InvalidOption{"glob_path.max_depth", "x"})),
            "max_depth is the deepest level below the start vertex that glob_path() visits: "
            "the start vertex is level 0 and its children are level 1, so max_depth is "
            "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
            "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\").");

  // Spelled around a step failure: the prefix of the failing traversal shapes the examples.
  Error inner = failed_at(make_error(TE::RepeatWithoutBody{"times(2)"}), "times", 2,
                          Steps{"v()", "out()", "times(2)"}, 2);
  Error spelled = make_error(TE::Spelled{Spelling::kCamel, Boxed<TE>(std::move(*inner))});
  EXPECT_EQ(help(spelled),
            "Write the loop body with repeat(). Before repeat(), times(2) is checked before "
            "each iteration, for example g.v().out().times(2).repeat(__.out()); after it, "
            "times(2) is checked after each iteration, for example g.v().out().repeat(__.out()).times(2).");
  // Spelled alone answers the help of what it wraps.
  EXPECT_EQ(
      help(make_error(TE::Spelled{Spelling::kCamel, Boxed<TE>(TE(TE::Cancelled{1}))})),
      "The query was stopped on request (the Stop button) and everything it changed "
      "was rolled back; nothing of it is kept. Run it again to get its results. To "
      "bound a slow query instead of stopping it by hand, give it a budget: g.with(\"evaluationTimeout\", "
      "5000).v().out().count().");
}

TEST(ErrorHelp, ValueErrorsAnswerTheirOwnHelp) {
  const std::string path_help = value_error_help(ValueOpError::PathNotDefined{});
  EXPECT_EQ(build_error_help(*box_value_error(ValueOpError::PathNotDefined{})), path_help);
  Error value = failed_at(box_value_error(ValueOpError::PathNotDefined{}), "path", 0, Steps{"path()"}, 0);
  EXPECT_EQ(build_error_help(*value), path_help);
}

}  // namespace
}  // namespace knotwarden::error
