#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::error {
namespace {

struct Case {
  const char* name;
  std::string actual;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

using G = GraphError;
using P = PersistError;
using I = GraphIoError;

TEST(FamilyHelp, GraphErrors) {
  expect_all({
      {"vertex not found", graph_error_help(G::VertexNotFound{"1"}),
       "Verify that the vertex ID exists in the graph before referencing it. A vertex "
       "that was dropped earlier (also earlier in the same traversal, for example "
       "by side_effect(__.drop())) no longer exists, and neither do its edges; do "
       "not add an edge to it, or add the edge before the drop."},
      {"edge id unique", graph_error_help(G::EdgeIdUniqueConstraint{"7"}),
       "Ensure edge IDs are unique when adding new edges. To get the edge with this "
       "id if it exists and create it otherwise, use mergeE, for example g.merge_e(#{\"T.id\": "
       "\"7\"}).option(Merge.onCreate, #{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", \"Direction.IN\": "
       "\"2\"})."},
      {"removed edge", graph_error_help(G::ElementRemoved{ElementKind::kEdge}),
       "The edge was dropped earlier in the same query (by drop(), side_effect(__.drop()), "
       "or together with a dropped vertex), but a later step still holds it, through "
       "a step label (as()/select()), a side effect (aggregate()/store()/cap()), a "
       "path or a sack. A removed edge has no properties and no edges, its id(), label() "
       "and value cannot be returned, and it cannot be changed. Materialize what you "
       "need before the drop (element_map(), value_map(), project()) and keep that "
       "instead, for example "
       "g.v(\"1\").out_e().as(\"e\").element_map().as(\"m\").select(\"e\").side_effect(__.drop()).select("
       "\"m\"), "
       "or run the drop as a separate query after reading. A lazy value such as values(\"name\") "
       "or id() taken before the drop is read only when it is returned, so it fails "
       "the same way."},
      {"removed vertex", graph_error_help(G::ElementRemoved{ElementKind::kVertex}),
       "The vertex was dropped earlier in the same query (by drop(), side_effect(__.drop()), "
       "or together with a dropped vertex), but a later step still holds it, through "
       "a step label (as()/select()), a side effect (aggregate()/store()/cap()), a "
       "path or a sack. A removed vertex has no properties and no edges, its id(), "
       "label() and value cannot be returned, and it cannot be changed. Materialize "
       "what you need before the drop (element_map(), value_map(), project()) and "
       "keep that instead, for example "
       "g.v(\"1\").as(\"a\").element_map().as(\"m\").select(\"a\").side_effect(__.drop()).select(\"m\"), "
       "or run the drop as a separate query after reading. A lazy value such as values(\"name\") "
       "or id() taken before the drop is read only when it is returned, so it fails "
       "the same way."},
      {"label", graph_error_help(G::InvalidLabel{"a::b"}),
       "Rename the label to remove \"::\" — e.g. add_v(\"Admin_Role\") instead of add_v(\"Admin::Role\") "
       "— since GraphSON and GraphML export join a vertex's multiple labels with \"::\" "
       "(see labels()/has_label())."},
      {"edge as a property value", graph_error_help(G::InvalidPropertyValue{"friend", "edge"}),
       "Store the edge's id instead of the edge itself, e.g. property(\"friend\", __.out_e(\"knows\").id()), "
       "and look the edge up again with g.e(id)."},
      {"vertex as a property value", graph_error_help(G::InvalidPropertyValue{"friend", "vertex"}),
       "Store the vertex's id instead of the vertex itself, e.g. property(\"friend\", "
       "__.out(\"knows\").id()), and look the vertex up again with g.v(id)."},
      {"map with a non-string key",
       graph_error_help(G::InvalidPropertyValue{"counts", "map with a non-string key"}),
       "A property value that is a map must have string keys, because a stored map "
       "is a plain object. Store the map under string keys, for example property(\"counts\", "
       "#{\"29\": 1}), or keep the data in the stream and show a map with a non-string "
       "key with to_json(), for example g.v().group_count().by(\"age\").to_json()."},
      {"path index on non-array",
       graph_error_help(G::InvalidPropertyPath{"meta[0]", JsonPathError::IndexOnNonArray{"meta", "object"}}),
       "An index segment needs an array. Use a key segment for an object, for example "
       "jpath(\"meta.tags\") instead of jpath(\"meta[0]\"), or write the array first with "
       "property(jpath(\"meta.tags\"), [\"x\"]). Written path: meta[0]."},
      {"path with cardinality",
       graph_error_help(G::InvalidPropertyPath{"a.b", JsonPathError::CardinalityWithPath{}}),
       "Knotwarden stores one value per property; write a nested value with "
       "property(jpath(\"meta.tags[0]\"), "
       "\"x\") without a Cardinality, or build the whole value and write it with "
       "property(Cardinality.single, "
       "\"meta\", value)."},
      {"schema inside",
       graph_error_help(SchemaError::ConstraintViolation{"person", "age", "minimum 0", "-1"}),
       "Ensure value complies with validation constraint: minimum 0."},
      {"definition inside", graph_error_help(DefinitionError::TooManyDefinitions{10}),
       "Remove definitions that are no longer used before adding new ones."},
      {"commit rejected by a store",
       graph_error_help(G::CommitRejected{"wal", make_cause<P>(P::Locked{"/s"})}),
       "The commit hook 'wal' refused the commit, so the whole unit was rolled back "
       "and left nothing behind. Close the other writer first (stop the server or "
       "the program that has the store open). To only read the data while it runs, "
       "use Store::open_read_only (CLI: knotwarden store info / list / backup work "
       "on a store in use)."},
      {"commit rejected by another hook",
       graph_error_help(G::CommitRejected{"audit", make_cause<TextCause>("no")}),
       "A commit hook registered by the host application (for example the write-ahead "
       "log of a server) refused the changes, so the whole unit was rolled back: the "
       "query, transaction, whole script, import or applied change set left nothing "
       "behind. The hook's reason is in the message; once its cause is fixed (disk "
       "space, a replica, a business rule), run the query again unchanged. To see "
       "what would have been committed without committing, run it in a dry run (C++: "
       "Transactional::dry_run), which calls no hooks."},
      {"mark unavailable", graph_error_help(G::MarkUnavailable{"no journal"}),
       "A mark is a record in the graph's journal: register one first (C++: persist::attach_journal(graph, "
       "path, Durability::EveryCommit), Python: graph.start_journal(path)), give it "
       "a name of 1 to 255 bytes and set it between queries, for example g.mark(\"before-import\"), "
       "not inside a transaction. A storage that keeps no journal (a custom GraphStorage "
       "without one) cannot set marks at all."},
      {"subgraph target",
       graph_error_help(G::Unsupported{
           "being the subgraph() target of with_side_effect(name, graph) (only a TraversalGraph is)"}),
       "subgraph() writes only into a TraversalGraph, and every graph a script builds "
       "is one: let the subgraph land in a graph of the script, for example "
       "g.e().has_label(\"knows\").subgraph(\"sg\").cap(\"sg\") "
       "or g.e().has_label(\"knows\").to_graph(), and copy what the host graph needs "
       "into it with add_v()/add_e() or merge_v()/merge_e()."},
      {"unsupported", graph_error_help(G::Unsupported{"marks"}),
       "The graph's storage does not implement marks: a GraphStorage implementation "
       "supports only what it implements of the trait (the trait's defaults refuse), "
       "and some operations are refused only in a state (on a read-only view, while "
       "a unit is open). Check the storage's documentation and what its GraphStorage::capabilities() "
       "report before using the operation (for example commit hooks and dry runs need "
       "change_capture, and therefore atomic), or run it on a TraversalGraph, the "
       "reference storage, which implements every operation of the trait."},
      {"commit sequence", graph_error_help(G::SequenceOverflow{"commit sequence number"}),
       "The graph was numbered close to the end of the commit sequence (for example "
       "by TraversalGraph::with_last_commit_seq(u64::MAX), or by replaying a change "
       "set with such a commit_seq), so no further unit can commit; the failed one "
       "was rolled back and left nothing behind. Rebuild the graph from its data with "
       "a small commit sequence number: export it and load it into a new TraversalGraph."},
      {"id sequence", graph_error_help(G::SequenceOverflow{"vertex id"}),
       "An explicit numeric id raises the auto-id sequence to it, so an element added "
       "with an id at the end of the range (for example g.add_v(\"person\").property(T.id, "
       "\"18446744073709551615\")) leaves no room for further auto ids; the failed query "
       "was rolled back. Give new elements explicit ids, for example g.add_v(\"person\").property(T.id, "
       "\"p-1\"), and prefer non-numeric ids for imported elements, which do not move "
       "the sequence."},
      {"memory, no values",
       graph_error_help(G::ResourceLimitExceeded{"import", "memory.limit", std::nullopt, std::nullopt}),
       "The import would take the memory in use over the memory budget 'memory.limit', "
       "so it was stopped and everything it changed was rolled back, instead of the "
       "process running out of memory. The figure is the process's live heap when "
       "the host installs the tracking allocator (the knotwarden command line does), "
       "else the engine's estimate: the graph's footprint when the unit started (see "
       "g.memory_usage()) plus the elements it added. A unit that only removes or "
       "rewrites data is never stopped, so make room first: drop data you do not need, "
       "for example g.with(\"memory.limit\", 1000000).v().has_label(\"tmp\").drop(), then "
       "import or apply again; or give the host more memory. The budget is a host "
       "setting (off by default): the knotwarden command line takes --memory-limit "
       "<bytes|auto>, the Python binding Graph(memory_limit=...), a C++ host "
       "ExecutionPolicy::with_default(\"memory.limit\", "
       "bytes) or a preset of graph_scope_with_options; \"auto\" is the cgroup memory "
       "limit minus 'memory.headroom'. Setting it in a query is an administrative "
       "option: it needs Update on that Option, and is refused when the host locked "
       "it."},
      {"memory, both values",
       graph_error_help(G::ResourceLimitExceeded{"import", "memory.limit", 1024, 2000}),
       "The import would take the memory in use over the memory budget 'memory.limit' "
       "(1024 bytes); it reached 2000 bytes, so it was stopped and everything it changed "
       "was rolled back, instead of the process running out of memory. The figure "
       "is the process's live heap when the host installs the tracking allocator (the "
       "knotwarden command line does), else the engine's estimate: the graph's footprint "
       "when the unit started (see g.memory_usage()) plus the elements it added. A "
       "unit that only removes or rewrites data is never stopped, so make room first: "
       "drop data you do not need, for example g.with(\"memory.limit\", 2048).v().has_label(\"tmp\").drop(), "
       "then import or apply again; or give the host more memory. The budget is a "
       "host setting (off by default): the knotwarden command line takes --memory-limit "
       "<bytes|auto>, the Python binding Graph(memory_limit=...), a C++ host "
       "ExecutionPolicy::with_default(\"memory.limit\", "
       "bytes) or a preset of graph_scope_with_options; \"auto\" is the cgroup memory "
       "limit minus 'memory.headroom'. Setting it in a query is an administrative "
       "option: it needs Update on that Option, and is refused when the host locked "
       "it."},
      {"memory, zero", graph_error_help(G::ResourceLimitExceeded{"unit", "memory.limit", 0, std::nullopt}),
       "The unit would take the memory in use over the memory budget 'memory.limit' "
       "(0 bytes), so it was stopped and everything it changed was rolled back, instead "
       "of the process running out of memory. The figure is the process's live heap "
       "when the host installs the tracking allocator (the knotwarden command line "
       "does), else the engine's estimate: the graph's footprint when the unit started "
       "(see g.memory_usage()) plus the elements it added. A unit that only removes "
       "or rewrites data is never stopped, so make room first: drop data you do not "
       "need, for example g.with(\"memory.limit\", 1).v().has_label(\"tmp\").drop(), then "
       "import or apply again; or give the host more memory. The budget is a host "
       "setting (off by default): the knotwarden command line takes --memory-limit "
       "<bytes|auto>, the Python binding Graph(memory_limit=...), a C++ host "
       "ExecutionPolicy::with_default(\"memory.limit\", "
       "bytes) or a preset of graph_scope_with_options; \"auto\" is the cgroup memory "
       "limit minus 'memory.headroom'. Setting it in a query is an administrative "
       "option: it needs Update on that Option, and is refused when the host locked "
       "it."},
  });
}

TEST(FamilyHelp, PersistenceAndGraphFileErrors) {
  BackupDamage store_side{BackupDamage::Side::kStore, "/data/s", "/b", {}, true};
  BackupDamage store_side_on_disk{BackupDamage::Side::kStore, "/data/s", "/b", {}, false};
  BackupDamage backup_side{BackupDamage::Side::kBackup, "/data/s", "/b", {}, false};
  expect_all({
      {"io", persist_error_help(P::Io{"writing a store file", OsError(28, "No space left on device")}),
       "Check that the file or stream is readable and writable, and that the disk "
       "is not full; then repeat the operation."},
      {"corrupt keeps its command placeholders", persist_error_help(P::Corrupt{"wal", 3, "crc"}),
       "The bytes were damaged or are not a Knotwarden snapshot or journal. Load an "
       "older copy (another snapshot, a backup); a damaged journal record is never "
       "skipped silently, because the commits after it depend on it. A Store with "
       "damage opens read-only in maintenance mode; build a repaired copy with Store::repair_to "
       "(CLI: knotwarden store repair <dir> --to <new_dir>)."},
      {"commit too large", persist_error_help(P::CommitTooLarge{1, 2, 3}),
       "The journal writes every commit as one record of at most 1 GiB before compression, "
       "and a unit's record holds all its changes, dropped elements with their full "
       "properties included. The whole unit was rolled back and nothing was written; "
       "the journal keeps working. Split the work into several smaller units: in the "
       "web playground, which runs a whole script as one unit, drop the old data in "
       "a run of its own (for example g.v().drop().iterate()) and create the new data "
       "over several runs (for example a part of the input per run); in the CLI, Python "
       "and C++ each traversal is already its own unit, so split a single huge traversal "
       "(drop or load in batches), and in C++ keep transaction(..) blocks and whole-script "
       "units (script::eval_value_atomic) below the limit."},
      {"older format names the store", persist_error_help(P::OlderFormat{"/data/s", 1, 2}),
       "Migrate it through a packed snapshot. With the Knotwarden that wrote the store "
       "(the older binary; the store closed), export its current state: knotwarden "
       "--graph /data/s -e 'g.export_snapshot(\"graph.kpack\")'. Then create a new store "
       "from it with this build: knotwarden store create <new_dir> --from graph.kpack "
       "(a <new_file>.kvault path or --single-file for one file). The new store has "
       "the graph, its schema and its catalog; marks, attic entries and backups are "
       "not carried, so keep the old store until the new one is verified and backed "
       "up."},
      {"damage found", persist_error_help(P::DamageFound{"/data/s", "open", 2}),
       "The data in memory is intact and stays queryable. Save it first with a backup "
       "from memory into a new directory (Store::backup_from_memory; the dev server's "
       "Store menu, Back up from memory; Python store.backup(path, from_memory=True)): "
       "it writes nothing to the damaged store. Then build a repaired copy of the "
       "store in another directory: knotwarden store repair /data/s --to <new_dir> "
       "(Store::repair_dir), and continue with it. A store created with --on-damage "
       "continue keeps committing instead (the policy is fixed when a store is created)."},
      {"name too long", persist_error_help(P::Store{"write the snapshot", StoreCause::kNameTooLong, "x"}),
       "Use a snapshot name of at most 255 bytes (UTF-8)."},
      {"stopped", persist_error_help(P::Store{"commit", StoreCause::kStopped, "x"}),
       "An in-place rollback or attic restore failed part-way, so the store stopped: "
       "it writes nothing more (no commit, mark, checkpoint, prune or rollback). The "
       "files on disk are intact. Close the store and open it again (restart the server): "
       "the open completes the change (or undoes it) and the store is writable again."},
      {"backup side", persist_error_help(P::BackupDamaged{Boxed<BackupDamage>(backup_side)}),
       "The store verified; the copy written to /b did not read back intact (or the "
       "backup an increment continues is damaged: knotwarden store verify /b). Check "
       "the backup's disk, then back up again, into a new, empty directory when the "
       "old backup is damaged (CLI: knotwarden store backup <dir> <new_dir> --full; "
       "BackupMode::Full)."},
      {"store side from memory", persist_error_help(P::BackupDamaged{Boxed<BackupDamage>(store_side)}),
       "The store is open in this process and its graph in memory is intact (it was "
       "verified when it was loaded and changed only by commits): save it first with "
       "a backup from memory into a new directory (Store::backup_from_memory; the "
       "dev server's Store menu, Back up from memory; Python store.backup(path, from_memory=True)), "
       "which writes nothing to the damaged store. Repair the MAIN store, never the "
       "backup: knotwarden store repair /data/s --to <new_dir> (Store::repair_dir) "
       "builds a verified, repaired copy in a new directory and reports what was repaired, "
       "lost and diverged; the damaged files are never changed. The full damage report: "
       "knotwarden store verify /data/s. Existing backups stay valid: keep them until "
       "the repaired store is backed up."},
      {"store side", persist_error_help(P::BackupDamaged{Boxed<BackupDamage>(store_side_on_disk)}),
       "Repair the MAIN store, never the backup: knotwarden store repair /data/s --to "
       "<new_dir> (Store::repair_dir) builds a verified, repaired copy in a new directory "
       "and reports what was repaired, lost and diverged; the damaged files are never "
       "changed. The full damage report: knotwarden store verify /data/s. Existing "
       "backups stay valid: keep them until the repaired store is backed up."},
      {"graph inside", persist_error_help(G::EdgeNotFound{"1"}),
       "Verify that the edge ID exists in the graph before referencing it."},
      {"file read", import_error_help(I::FileRead{"/x", OsError(2, "gone")}),
       "Check if the file path is correct and accessible with read permissions."},
      {"json parse", import_error_help(I::JsonParse{make_cause<TextCause>("bad")}),
       "Verify that the JSON document is well-formed."},
      {"non-finite float", import_error_help(I::NonFiniteFloat{"score", "NaN"}),
       "GraphML writes numbers as finite decimal text, so NaN and infinities cannot "
       "be exported: overwrite or drop the property on the affected elements before "
       "exporting, e.g. .property(\"score\", 0.0), .remove_property(\"score\") (keeps "
       "the element) or .properties(\"score\").drop(). GraphSON keeps them: "
       "g.export_graphson(\"graph.json\")."},
      {"ambiguous container", import_error_help(I::AmbiguousContainerImport{"tags", "array|string"}),
       "Declare 'tags' either as an array/object type (its GraphML text is then read "
       "as JSON) or as `string` (the text is kept as it is), not as a union of both, "
       "and set that schema on the target graph before importing. GraphSON keeps array/object "
       "values typed and needs no declaration: g.export_graphson(\"graph.json\")."},
      {"invalid json value", import_error_help(I::InvalidJsonValue{"tags", "array", "x"}),
       "A property declared as an array/object is imported from its JSON text, as "
       "GraphML export writes it (e.g. [\"a\",\"b\"] or {\"cpu\":2}). Fix the value of 'tags' "
       "in the file, or declare 'tags' as `string` in the target graph's schema to "
       "import the text unchanged. GraphSON keeps array/object values typed: "
       "g.export_graphson(\"graph.json\")."},
      {"snapshot", import_error_help(I::Snapshot{"/s.kpack", Boxed<P>(P(P::Poisoned{"x"}))}),
       "Recover the graph from its snapshot and journal (persist::recover) and attach "
       "a new journal; the poisoned one accepts no more commits. A Store: reopen it "
       "(the refused record was cut off, or its position recorded, so it is never "
       "replayed); check the disk first."},
      {"graph", import_error_help(G::VertexIdUniqueConstraint{"1"}),
       "Ensure vertex IDs are unique when adding new vertices. To get the vertex with "
       "this id if it exists and create it otherwise, use mergeV, for example g.merge_v(#{\"T.id\": "
       "\"1\"}).option(Merge.onCreate, #{\"T.label\": \"person\"})."},
  });
  EXPECT_EQ(hook_error_help(nullptr), std::nullopt);
  const P locked = P::Locked{"/s"};
  EXPECT_EQ(hook_error_help(&locked), persist_error_help(locked));
  const TextCause other("x");
  EXPECT_EQ(hook_error_help(&other), std::nullopt);
}

TEST(FamilyHelp, ScriptErrors) {
  using S = ScriptError;
  expect_all({
      {"eval", script_error_help(S::Eval{"x", 1, 2, "m"}),
       "Check script syntax and expressions at indicated line/column."},
      {"V", script_error_help(S::ArgumentMismatch{"V", "id", "map"}),
       "v(), e() and has_id() take ids (strings, numbers, UUIDs), elements returned "
       "by next()/to_list(), or lists of them. For example: let e = g.e(\"11\").next(); "
       "g.e(e).to_list() or g.v([\"1\", \"2\"]).to_list(). A map is accepted only as an "
       "element, that is, with an `id` key. has_id() also takes one predicate, for "
       "example g.v().has_id(P.neq(\"1\"))."},
      {"has_id", script_error_help(S::ArgumentMismatch{"has_id", "id", "a map"}),
       "v(), e() and has_id() take ids (strings, numbers, UUIDs), elements returned "
       "by next()/to_list(), or lists of them. For example: let e = g.e(\"11\").next(); "
       "g.e(e).to_list() or g.v([\"1\", \"2\"]).to_list(). A map is accepted only as an "
       "element, that is, with an `id` key. has_id() also takes one predicate, for "
       "example g.v().has_id(P.neq(\"1\"))."},
      {"has_id mixed", script_error_help(S::ArgumentMismatch{"has_id", "id", "predicate mixed with values"}),
       "has_id(), has_label() and has_key() take either plain values or ONE predicate, "
       "never both in one call. Use P.within to combine values, for example g.v().has_id(P.within([\"1\", "
       "\"2\"])) or g.v().has_label(P.neq(\"person\")); to combine conditions chain the "
       "steps: g.v().has_label(\"person\").has_id(P.neq(\"1\"))."},
      {"has_label", script_error_help(S::ArgumentMismatch{"has_label", "label", "a number"}),
       "Check function call signature and argument types in script."},
      {"has_key mixed", script_error_help(S::ArgumentMismatch{"has_key", "key", "predicate mixed"}),
       "has_id(), has_label() and has_key() take either plain values or ONE predicate, "
       "never both in one call. Use P.within to combine values, for example g.v().has_id(P.within([\"1\", "
       "\"2\"])) or g.v().has_label(P.neq(\"person\")); to combine conditions chain the "
       "steps: g.v().has_label(\"person\").has_id(P.neq(\"1\"))."},
      {"negate", script_error_help(S::ArgumentMismatch{"negate", "p", "q"}),
       "P.and(), P.or(), P.not() and negate() combine predicates only. Combine two "
       "predicates with p.and(q) / p.or(q), for example g.v().has(\"age\", P.gt(18).and(P.lt(30))) "
       "or g.v().has(\"age\", P.lt(18).or(P.gt(65))); complement one with P.not(p) or "
       "p.negate(), for example g.v().where(P.not(P.within(\"a\"))). To combine traversals "
       "instead, use the traversal combinators: g.v().where(__.and(__.out(), __.has(\"age\"))) "
       "or g.v().and(__.out(\"knows\"), __.has(\"age\", P.gt(30)))."},
      {"has_property", script_error_help(S::ArgumentMismatch{"has_property", "p", "q"}),
       "A property key is a string (a literal name) or a jpath(..) value (a path into "
       "a nested value); a number, a map or another type is not a key. For example "
       "g.v().property(\"name\", \"x\"), g.v().property(jpath(\"meta.tags[0]\"), \"x\") or "
       "g.v().has(jpath(\"meta.k\"), 1). A dotted string such as \"meta.k\" is never parsed "
       "as a path: wrap it in jpath(\"meta.k\")."},
      {"describe_query", script_error_help(S::ArgumentMismatch{"describe_query", "p", "q"}),
       "Saved queries take maps and strings: g.define_query(#{name: \"top\", folder: "
       "\"reports\", description: \"..\", params: #{limit: #{schema: #{type: \"integer\", "
       "minimum: 1}, default: 20}}, body: \"fn top(limit) { g.v().limit(limit) }\"}) "
       "(name and body required), g.define_queries(\"reports\", source, #{top: #{limit: "
       "\"integer\"}}), g.query(\"top\", #{limit: 5}) (named arguments in a map), g.move_query(\"top\", "
       "\"archive\") and g.describe_query(\"top\", \"..\") (\"\" or () for the root or no "
       "description). See the book page \"Saved queries\"."},
      {"Set.of", script_error_help(S::ArgumentMismatch{"Set.of", "p", "q"}),
       "Set.of(...) and Set.of_list([...]) take plain values: strings, numbers, booleans, "
       "UUIDs or null (an element or a traversal is not a value of a set). For example "
       "g.with_side_effect(\"a\", Set.of(\"alice\", "
       "\"bob\")).v().both().values(\"name\").aggregate(\"a\").cap(\"a\") "
       "or Set.of_list([\"alice\", \"bob\"]); Set.of() starts an empty set."},
      {"select", script_error_help(S::ArgumentMismatch{"select", "p", "q"}),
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
       "string."},
      {"Select", script_error_help(S::ArgumentMismatch{"Select", "p", "q"}),
       "Check function call signature and argument types in script."},
      {"valueMap", script_error_help(S::ArgumentMismatch{"valueMap", "p", "q"}),
       "value_map() takes property keys as strings; a leading `true` adds id and label: "
       "g.v().value_map(true, \"name\"). A boolean is accepted only as the first argument, "
       "and a null key (`()`) is ignored. element_map() returns the same shape with "
       "plain values instead of lists: g.v().element_map(\"name\"). A key can also be "
       "a jpath(..) into a nested value, keyed by the canonical path text: "
       "g.v().value_map(jpath(\"meta.k\"))."},
      {"remove_property", script_error_help(S::ArgumentMismatch{"remove_property", "p", "q"}),
       "remove_property() takes property keys as strings or jpath(..) values, one "
       "key or an array of keys, for example g.v().has_label(\"person\").remove_property(\"age\") "
       "or g.v().remove_property([\"age\", \"name\"]); a jpath removes the value below "
       "a property, for example g.v().remove_property(jpath(\"meta.tags[0]\")) (an array "
       "element is removed with shift, a missing path is a no-op); without an argument "
       "it removes every property of the element. The step keeps the element, so values(\"name\") "
       "can follow. property(k, ()) stores a null and does not remove."},
      {"closure", script_error_help(S::ReturnedClosure{"the result"}),
       "Return data or a traversal instead of a closure: run the closure inside the "
       "script and return its result (for example `let f = |x| x + 1; f.call(1)` instead "
       "of `|x| x + 1`), or return the traversal itself (`g.v().has_label(\"person\")`), "
       "which runs against the real graph when it is rendered. The closure was found "
       "at the result."},
      {"not at start", script_error_help(S::QueryNotAtStart{"top", "step 2"}),
       "Call a saved query at the start of a traversal, on g: g.query(\"top\") (with "
       "arguments g.query(\"top\", #{limit: 5})), and continue its result there, for "
       "example g.query(\"top\").values(\"name\"). Calling a saved query on incoming traversers "
       "(g.v().query(..), __.query(..)) is not supported yet; filter in the query "
       "itself, or pass the values it needs as arguments: let ids = "
       "g.v().has_label(\"person\").id().to_list(); "
       "g.query(\"top\", #{ids: ids})."},
      {"depth", script_error_help(S::QueryDepthExceeded{"top", 8}),
       "Saved queries may call each other at most 8 levels deep; this bound stops "
       "a query that calls itself (directly or through other queries) without an end. "
       "Check the chain of g.query(..) calls in the bodies (g.get_query(name)[\"body\"] "
       "shows a body) and end the recursion, or compute the repetition inside one "
       "query with repeat(), for example g.v(id).repeat(__.out()).times(3)."},
      {"unknown argument", script_error_help(S::UnknownQueryArgument{"top", "lim", {"limit", "folder"}}),
       "Arguments are named after the parameters of 'top': limit, folder. For example "
       "g.query(\"top\", #{limit: ..}). g.get_query(\"top\") shows each parameter's schema "
       "and default; names are case-sensitive."},
      {"unknown argument, no parameters", script_error_help(S::UnknownQueryArgument{"top", "lim", {}}),
       "'top' takes no arguments: call it as g.query(\"top\"). g.get_query(\"top\") shows "
       "its declaration."},
      {"missing argument", script_error_help(S::MissingQueryArgument{"top", "limit", "integer"}),
       "Pass every parameter without a default by name, for example g.query(\"top\", "
       "#{limit: ..}). A parameter with a default may be left out; give one a default "
       "by redefining the query with params: #{limit: #{schema: .., default: ..}}."},
      {"invalid argument", script_error_help(S::InvalidQueryArgument{"top", "limit", "x"}),
       "An argument is a data value (a string, a number, a boolean, a UUID, a list "
       "or a map, never a traversal or a closure) that satisfies its parameter's schema; "
       "types are exact (only an int64 is accepted where a float64 is declared). "
       "g.get_query(\"top\")[\"params\"] "
       "shows the schema of 'limit'; convert the value before the call, for example "
       "with parse_int(\"5\") or UUID.from_string(\"..\")."},
      {"invalid body", script_error_help(S::InvalidQueryBody{"top", "x"}),
       "The body of a saved query is the text of ONE Vesk function named like the "
       "query whose parameters are the declared ones, and nothing else, for example "
       "g.define_query(#{name: \"top\", params: #{limit: \"integer\"}, body: \"fn top(limit) "
       "{ g.v().limit(limit) }\"}). Several queries at once go through g.define_queries(folder, "
       "source) (one query per function, doc comments as descriptions). A stored body "
       "that no longer compiles is listed by g.queries() with status \"error\"; redefine "
       "it to fix it."},
      {"returned write", script_error_help(S::QueryReturnedWrite{"top", "x"}),
       "Saved queries are read-only, also through a traversal they return. Return "
       "a reading traversal (or its values) and write in a traversal of your own, "
       "for example let ids = g.query(\"q\").id().to_list(); g.v(ids).property(\"seen\", "
       "true).to_list()."},
  });
}

TEST(FamilyHelp, DefinitionErrors) {
  using D = DefinitionError;
  expect_all({
      {"compression name", definition_error_help(D::InvalidName{"compression", "1x", "r"}),
       "A compression rule's name is an identifier of 1 to 128 bytes (ASCII letters, "
       "digits and '_', starting with a letter or '_'), for example \"customer_cv\". "
       "It names the rule for g.drop_compression and g.recompress."},
      {"query name", definition_error_help(D::InvalidName{"query", "1x", "r"}),
       "A saved query's name is also its Vesk function name and its MCP tool name: "
       "1 to 128 bytes of ASCII letters, digits and '_', starting with a letter or "
       "'_' (a letter before the first digit), not a Vesk keyword, for example \"top_customers\". "
       "Names are case-sensitive and unique per kind; group queries with a folder "
       "instead of a prefix in the name."},
      {"folder", definition_error_help(D::InvalidFolder{"q", "/a", "r"}),
       "A folder is a '/'-separated path such as \"reports/sales\": non-empty segments "
       "without surrounding spaces, no leading or trailing '/', at most 8 segments "
       "and 255 bytes. Leave the folder out (or pass an empty one) for the root."},
      {"dialect", definition_error_help(D::InvalidField{"q", "dialect", "r"}),
       "The dialect names the language of the source; this version writes \"knotwarden-vesk/1\"."},
      {"min_bytes", definition_error_help(D::InvalidField{"q", "min_bytes", "r"}),
       "min_bytes is the shortest string (in UTF-8 bytes) that is compressed: 1 to "
       "16777216 (default 256); shorter strings stay plain."},
      {"other field", definition_error_help(D::InvalidField{"q", "Path", "r"}),
       "Check the field against the limits of the catalog (book page \"Saved queries\")."},
      {"parameter", definition_error_help(D::InvalidParameter{"p", "r"}),
       "A parameter is {\"schema\": <schema node>, \"default\": <value>} (or just a type "
       "name such as \"integer\"): its name is a Vesk identifier that is not a DSL global "
       "(g, __, P, T, ...), its schema uses the node format of the graph schema (type, "
       "enum, minimum, maximum, pattern, ...) and its default, when given, satisfies "
       "that schema, for example {\"limit\": {\"schema\": {\"type\": \"integer\", \"minimum\": "
       "1}, \"default\": 20}}. At most 64 parameters."},
      {"not found", definition_error_help(D::NotFound{"query", "q"}),
       "List the existing definitions first: g.queries() in the DSL (or g.queries(\"reports\") "
       "for one folder), GraphTraversalSource::list_definitions in C++; names are "
       "case-sensitive, and a query is called by its name alone, never with its folder. "
       "Define a missing one with g.define_query(#{name: .., body: ..})."},
      {"conflict", definition_error_help(D::Conflict{"b", "cv_rule", "r"}),
       "One rule per element kind, label and path: change the existing rule instead "
       "(define it again under its name 'cv_rule' with the new parameters), or drop "
       "it first with g.drop_compression(\"cv_rule\")."},
      {"malformed", definition_error_help(D::Malformed{"r"}),
       "A definition in JSON is an object with \"kind\" (\"query\") and \"name\", plus for "
       "a query \"source\", \"params\" and optionally \"folder\", \"description\", \"dialect\" "
       "and \"meta\"; a compression rule (\"kind\": \"compression\") has \"label\", \"path\" "
       "and optionally \"element\", \"codec\", \"min_bytes\" and \"dictionary\"; a catalog "
       "is {\"definitions\": [..]}."},
  });
}

TEST(FamilyHelp, SchemaErrors) {
  using S = SchemaError;
  SchemaViolationReport unlabeled;
  unlabeled.groups.emplace_back();
  unlabeled.groups.back().label = "<unlabeled>";
  SchemaViolationReport labeled;
  labeled.groups.emplace_back();
  labeled.groups.back().label = "person";
  const std::string existing =
      "The schema was NOT applied; the graph and its previous schema are unchanged. "
      "Fix or migrate the offending data first (add the missing properties, correct "
      "the values), or relax the schema (make the key optional by removing it from "
      "\"required\", allow null with \"type\": [\"T\", \"null\"], declare the label or property), "
      "or apply it with mode \"none\" (no validation), or start from the schema of "
      "the data (g.infer_schema()). Check a schema without applying it with g.validate_schema(schema) "
      "(or g.validate_schema_patch(patch)): it lists the same violations and the "
      "change's compatibility.\n"
      "To make a key required that existing elements lack, backfill first, in one "
      "transaction: (in a closed schema, declare the key optional first with g.patch_schema(..)), "
      "write the values, then patch the key into \"required\". A schema \"default\" is "
      "NOT applied to existing elements (it is an annotation only).";
  expect_all({
      {"vertex label", schema_error_help(S::UnknownVertexLabel{"x", {"person", "software"}}),
       "A closed schema admits only declared vertex labels: use one of [person, software], "
       "declare the label (g.patch_schema(#{vertices: #{label: #{}}})), or set mode "
       "\"open\"."},
      {"edge label", schema_error_help(S::UnknownEdgeLabel{"x", {}}),
       "A closed schema admits only declared edge labels: use one of [], declare the "
       "label (g.patch_schema(#{edges: #{label: #{}}})), or set mode \"open\"."},
      {"topology", schema_error_help(S::InvalidEdgeTopology{"a", "e", "b", {"a -> b"}}),
       "A closed schema admits an edge only between the labels of a declared connection "
       "(any label of each endpoint may match; \"*\" matches every label). Declared "
       "connections: [a -> b]. Add {\"from\": .., \"to\": ..} to the edge label's \"connections\", "
       "or connect vertices with matching labels."},
      {"undeclared top-level", schema_error_help(S::UndeclaredProperty{"vertex", "person", "meta"}),
       "Declare 'meta' in the label's \"properties\", or let the label admit undeclared "
       "keys: \"additionalProperties\": true on its schema, or mode \"open\". With several "
       "labels the key is allowed when ANY label declares or admits it."},
      {"undeclared nested", schema_error_help(S::UndeclaredProperty{"vertex", "person", "$.meta.k"}),
       "Declare '$.meta.k' among the \"properties\" of its enclosing object in the schema, "
       "or let that object admit undeclared keys with \"additionalProperties\": true "
       "(a closed schema's default is false; an open schema's is true)."},
      {"required top-level", schema_error_help(S::MissingRequiredProperty{"vertex", "person", "name"}),
       "Provide a value for 'name' or remove it from the label's \"required\" in the "
       "schema. A schema \"default\" is an annotation only: it is never filled in, so "
       "a required property needs a value even when its schema has a default.\n"
       "A required property must be supplied when the element is created: add_v(\"L\").property(\"name\", "
       "value) works because the optimizer rule add_property_fold folds the directly "
       "following constant property() steps into add_v()/add_e(). If a property() "
       "after it is not folded (the rule is disabled with g.with(\"optimizer.disabled\", "
       "[\"add_property_fold\"]), the value is a traversal, a Cardinality or a jpath "
       "key, or another step sits in between), the element is created empty and this "
       "error is raised; move a constant property(\"name\", value) directly behind add_v()/add_e() "
       "and keep add_property_fold enabled."},
      {"required, one byte is top-level",
       schema_error_help(S::MissingRequiredProperty{"vertex", "person", "$"}),
       "Provide a value for '$' or remove it from the label's \"required\" in the schema. "
       "A schema \"default\" is an annotation only: it is never filled in, so a required "
       "property needs a value even when its schema has a default.\n"
       "A required property must be supplied when the element is created: add_v(\"L\").property(\"$\", "
       "value) works because the optimizer rule add_property_fold folds the directly "
       "following constant property() steps into add_v()/add_e(). If a property() "
       "after it is not folded (the rule is disabled with g.with(\"optimizer.disabled\", "
       "[\"add_property_fold\"]), the value is a traversal, a Cardinality or a jpath "
       "key, or another step sits in between), the element is created empty and this "
       "error is raised; move a constant property(\"$\", value) directly behind add_v()/add_e() "
       "and keep add_property_fold enabled."},
      {"required nested", schema_error_help(S::MissingRequiredProperty{"vertex", "person", "$[0]"}),
       "Provide a value for the nested key '$[0]' (e.g. property(jpath(\"$[0]\"), value)) "
       "or remove it from \"required\" of its enclosing object in the schema; a required "
       "nested key cannot be removed with remove_property(jpath(..)). A schema \"default\" "
       "is an annotation only: it does not fill a missing key."},
      {"required removal", schema_error_help(S::RequiredPropertyRemoval{"vertex", "person", "name"}),
       "'name' is in \"required\" of vertex label 'person', so it cannot be removed "
       "in open or closed mode. Overwrite it with a new value instead (null only when "
       "its type admits null), remove it from \"required\" in the schema (g.patch_schema(..)), "
       "or set the schema mode to \"none\"."},
      {"type mismatch, upper-case uuid",
       schema_error_help(S::TypeMismatch{"vertex", "p", "id2", "UUID", "String"}),
       "Convert value to expected type 'UUID' before inserting.\n"
       "In a query, convert the values with values(\"id2\").cast(GType.UUID).\n"
       "Find every offending value with values(\"id2\").is(typeOf(GType.STRING))."},
      {"type mismatch, uuid from string",
       schema_error_help(S::TypeMismatch{"vertex", "p", "id2", "uuid", "string"}),
       "Convert value to expected type 'uuid' before inserting.\n"
       "In a query, convert the values with values(\"id2\").cast(GType.UUID).\n"
       "Find every offending value with values(\"id2\").is(typeOf(GType.STRING))."},
      {"type mismatch, uuid from number",
       schema_error_help(S::TypeMismatch{"vertex", "p", "$.k", "uuid", "int64"}),
       "Convert value to expected type 'uuid' before inserting.\n"
       "In a query, convert the values with values(jpath(\"$.k\")).cast(GType.UUID).\n"
       "Only a canonical UUID string is converted to a uuid on write; convert a string value explicitly with "
       ".cast(GType.UUID).\n"
       "Find every offending value with values(jpath(\"$.k\")).is(typeOf(GType.LONG))."},
      {"type mismatch, null", schema_error_help(S::TypeMismatch{"edge", "knows", "w", "array", "null"}),
       "'w' does not admit null: write a value of type 'array', remove the property "
       "instead (absence is governed by \"required\", not by null), or allow null in "
       "the schema with \"type\": [\"T\", \"null\"].\n"
       "Find every offending value with values(\"w\").is(typeOf(GType.NULL))."},
      {"coercion uuid", schema_error_help(S::CoercionFailed{"vertex", "p", "k", "uuid", "x", "y"}),
       "UUIDs are written as 8-4-4-4-12 lowercase hex, e.g. `550e8400-e29b-41d4-a716-446655440000`."},
      {"coercion other", schema_error_help(S::CoercionFailed{"vertex", "p", "k", "int64", "x", "y"}),
       "Store a value of type 'int64' in 'k', or change the declared type in the schema."},
      {"pattern", schema_error_help(S::InvalidPattern{"(?=x)", "r"}),
       "A schema `pattern` is a regular expression with JSON Schema semantics (matched "
       "anywhere in the value; anchor it with ^...$ for a whole-value match), in the "
       "syntax of RE2: classes [a-z], \\d, \\w, \\s, groups (..), alternation |, quantifiers "
       "* + ? {n,m}. Look-around ((?=..), (?!..)) and back-references (\\1) are not "
       "supported. Escape a literal metacharacter with a backslash, e.g. \\. for a "
       "dot (in a JSON schema file the backslash itself is doubled: \"^\\\\d+$\")."},
      {"existing data",
       schema_error_help(S::ExistingDataViolatesSchema{Boxed<SchemaViolationReport>(labeled)}), existing},
      {"existing unlabeled data",
       schema_error_help(S::ExistingDataViolatesSchema{Boxed<SchemaViolationReport>(unlabeled)}),
       existing + "\n" +
           "Elements without a label: a closed schema admits only declared labels, and "
           "an unlabeled vertex or edge has no label to declare (g.infer_schema() skips "
           "it). Freeze the structure in mode open instead, which admits them unchecked "
           "(g.set_schema(g.infer_schema(), SchemaMode.open)), or label them and freeze "
           "again: g.v(\"id\").add_label(\"Label\") for a vertex and g.e(\"id\").set_label(\"label\") "
           "for an edge listed above (every unlabeled one: g.v().not(__.has_label()).add_label(\"Label\"), "
           "g.e().not(__.has_label()).set_label(\"label\")), then g.set_schema(g.infer_schema(), "
           "SchemaMode.closed); or recreate them with a label (add_v(\"Label\"), add_e(\"label\")) "
           "and drop the unlabeled ones."},
      {"schema, no hint", schema_error_help(S::InvalidSchema{"$", "r", ""}),
       "The schema format is an envelope ($schema, meta, mode, vertices, edges) around "
       "a strict subset of JSON Schema 2020-12 for each label's properties; see the "
       "book page \"Schemas\" for the reference."},
      {"schema, hint", schema_error_help(S::InvalidSchema{"$", "r", "use an object"}),
       "use an object\n" +
           std::string("The schema format is an envelope ($schema, meta, mode, vertices, edges) around "
                       "a strict subset of JSON Schema 2020-12 for each label's properties; see the "
                       "book page \"Schemas\" for the reference.")},
  });
}

}  // namespace
}  // namespace knotwarden::error
