// Help texts of graph errors, persistence errors (files and stores) and
// graph-file errors (GraphML, GraphSON, packed snapshots).
#include <array>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help/internal/help_util.hpp"

namespace knotwarden::error::internal {

namespace {

// element_removed_help fills both markers. `<element>` occurs twice and takes the same word each
// time, so the sentence has to read correctly with "edge" as well as with "vertex".
constexpr std::string_view kElementRemovedText =
    "The <element> was dropped earlier in the same query (by drop(), side_effect(__.drop()), "
    "or together with a dropped vertex), but a later step still holds it, through "
    "a step label (as()/select()), a side effect (aggregate()/store()/cap()), a "
    "path or a sack. A removed <element> has no properties and no edges, its id(), "
    "label() and value cannot be returned, and it cannot be changed. Materialize "
    "what you need before the drop (element_map(), value_map(), project()) and "
    "keep that instead, for example <example>, or run the drop as a separate query "
    "after reading. A lazy value such as values(\"name\") or id() taken before the "
    "drop is read only when it is returned, so it fails the same way.";
// The order of the steps is the point of this example: element_map() is stored under "m" before
// the drop, and the query ends on "m", a plain map, not on the removed vertex. Taking the map
// after the drop would raise the very error being explained.
constexpr std::string_view kElementRemovedVertexExample =
    "g.v(\"1\").as(\"a\").element_map().as(\"m\").select(\"a\").side_effect(__.drop()).select(\"m\")";
// The same pattern as for a vertex, but the walk starts with out_e() so that the dropped element
// is an edge.
constexpr std::string_view kElementRemovedEdgeExample =
    "g.v(\"1\").out_e().as(\"e\").element_map().as(\"m\").select(\"e\").side_effect(__.drop()).select(\"m\")";

// Indexed by PropertyPathFault, so the order of the entries is fixed by the enumerators.
// Neighboring literals join into one entry, and only a comma separates two: a lost comma merges
// two texts, moves the later ones up and leaves the last entry empty, and the array of six still
// compiles. The last text has no `<path>`, because the advice about Cardinality does not depend on
// the path that was written.
constexpr std::array<std::string_view, 6> kPropertyPathTexts = {
    "Start the path with the property name, for example property(jpath(\"meta.tags[0]\"), "
    "\"x\"); '<path>' begins with an index.",
    "A key segment needs an object. Read the current value first, for example "
    "g.v().values(jpath(\"<path>\")), "
    "or write a whole object at a shorter path, for example property(jpath(\"meta\"), "
    "#{\"k\": 1}). Missing keys are created, existing scalars and arrays are never "
    "overwritten by a deeper path.",
    "An index segment needs an array. Use a key segment for an object, for example "
    "jpath(\"meta.tags\") instead of jpath(\"meta[0]\"), or write the array first with "
    "property(jpath(\"meta.tags\"), [\"x\"]). Written path: <path>.",
    "Use an index inside the array, [len] to append as the last segment, or a negative "
    "index [-1] for the last element; arrays are never padded with null. Written "
    "path: <path>.",
    "Create the array first, for example property(jpath(\"meta.tags\"), [\"x\"]), then "
    "address its elements. Only key segments create missing objects. Written path: "
    "<path>.",
    "Knotwarden stores one value per property; write a nested value with property(jpath(\"meta.tags[0]\"), "
    "\"x\") without a Cardinality, or build the whole value and write it with property(Cardinality.single, "
    "\"meta\", value).",
};

// `<max_part>` and `<observed_part>` follow the quoted limit name without a space. Each brings its
// own separator or is empty, so the sentence stays correct with both figures, one or none.
// `<suggested_limit>` stands inside a query that the reader can run, so it must be a bare number
// without a unit.
constexpr std::string_view kGraphMemoryText =
    "The <operation> would take the memory in use over the memory budget '<limit>'<max_part><observed_part>, "
    "so it was stopped and everything it changed was rolled back, instead of the "
    "process running out of memory. The figure is the process's live heap when "
    "the host installs the tracking allocator (the Python module does not), "
    "else the engine's estimate: the graph's footprint when the unit started (see "
    "g.memory_usage()) plus the elements it added. A unit that only removes or "
    "rewrites data is never stopped, so make room first: drop data you do not need, "
    "for example g.with(\"memory.limit\", <suggested_limit>).v().has_label(\"tmp\").drop(), "
    "then import or apply again; or give the host more memory. <budget_note>";
// Inserted as a whole for `<budget_note>`. The angle brackets around the bytes are part of the
// advice for the reader; they are not one of the names graph_memory_limit_help passes to fill, and
// no marker of that name should be added there.
constexpr std::string_view kBudgetNote =
    "The budget is a host setting (off by default): in Python "
    "Graph(memory_limit=<bytes or \"auto\">), also on Graph.load and Graph.recover; \"auto\" "
    "is the cgroup memory limit minus 'memory.headroom' (memory_headroom=). "
    "Setting it in a query is an administrative option: it needs Update on that "
    "Option, and is refused when the host locked it.";

// Persistence texts by variant, in the variant order; the entries of
// BackupDamaged, Store and Graph are built elsewhere and stay empty.
constexpr std::array<std::string_view, 22> kPersistTexts = {
    "Check that the file or stream is readable and writable, and that the disk "
    "is not full; then repeat the operation.",
    "The bytes were damaged or are not a Knotwarden snapshot or journal. Load an "
    "older copy (another snapshot, a backup); a damaged journal record is never "
    "skipped silently, because the commits after it depend on it. A Store with "
    "damage opens read-only in maintenance mode; build a repaired copy with "
    "store.repair_to(new_path).",
    "The store or file was written by a newer Knotwarden; open it with that version "
    "(or a later one). It is not damaged: this build refuses it without reading "
    "further or changing anything, and it is never opened in maintenance mode or "
    "repaired here (a repair by this build would lose what it cannot read).",
    "Raise the memory limit of the load (memory_limit=... of Graph.load or "
    "Graph.recover) or load the graph on a machine with more memory.",
    "Recover each graph from its own snapshot and journals: a journal is replayed "
    "only onto a snapshot of the same graph lineage (graph_id).",
    "Pass every journal written since the snapshot, in order; when a journal file "
    "is lost, recover to a target before the gap (Graph.recover(..., commit_seq=n)).",
    "Choose a target between the snapshot's position and the end of the journals "
    "(the report of Graph.recover lists the marks and the last commit), or pass an older snapshot "
    "for an earlier target.",
    "Only storable property values (null, booleans, numbers, strings, uuids, arrays "
    "and string-keyed objects) can be persisted.",
    "The journal writes every commit as one record of at most 1 GiB before compression, "
    "and a unit's record holds all its changes, dropped elements with their full "
    "properties included. The whole unit was rolled back and nothing was written; "
    "the journal keeps working. Split the work into several smaller units: without "
    "atomic=True each traversal is already its own unit, so split a single huge "
    "traversal (drop or load in batches, for example g.v().limit(10000).drop().iterate() "
    "in a loop), and keep a graph.execute(..., atomic=True) run below the limit.",
    "Save the graph now, to a new path (Python: graph.save(new_path)): the graph in "
    "memory holds every commit, while the journal file may not. Then start a new "
    "journal on a graph loaded from that snapshot; the poisoned one accepts no more "
    "commits (Graph.recover rebuilds the graph from a snapshot and its journals). "
    "A Store: reopen it (the refused record was cut off, or its position recorded, "
    "so it is never replayed); check the disk first.",
    "Close the other writer first (stop the server or the program that has the "
    "store open). To read the data while it runs, back it up from the program that "
    "has it open and open the backup with Store.open_backup "
    "(store.backup(path) of the store that is open copies it while it works).",
    "Create a store with Store.create(path), or name the directory of an existing "
    "store (it holds a GRAPH file).",
    "Choose an empty or new directory for the new store, or open the existing store "
    "if it is one (Store.open(path)).",
    "Migrate it through a packed snapshot. With the Knotwarden that wrote the store "
    "(the older version; the store closed), save its current state: "
    "Store.open(path).graph.save(\"graph.kpack\"). Then, with this version, load it "
    "(Graph.load(\"graph.kpack\")) and carry it into a new store made with "
    "Store.create(new_path) (export_graphson, then the new store's import_graphson, "
    "and set_schema with the old get_schema()). Marks, attic entries and backups are "
    "not carried, so keep the old store until the new one is verified and backed up.",
    "",
    "Read what is intact (the data stays queryable). The damage report lists the "
    "damaged files, chunks and records and their donors (store.maintenance, "
    "store.verify()). Build a repaired copy in ANOTHER directory "
    "with store.repair_to(new_path): "
    "it reports what was repaired, lost and diverged; the damaged files are never "
    "changed. Then use the repaired store, or restore a backup.",
    "The store was written by a newer Knotwarden that maintains something this "
    "version does not know; a write from this version would leave it inconsistent. "
    "Read the data here (queries work), and open the store read-write with that "
    "newer version. A "
    "fork or backup keeps the definition and stays read-only for this version.",
    "Read it read-only: Store.open_backup(path) (queries, verify() and export work "
    "on it). When the original store is lost and you continue from the backup, "
    "make it the live store with the same graph id: Store.restore_backup(path) "
    "(it turns the backup itself into the store: copy the backup first to keep one). "
    "For an independent writable copy: Store.open_backup(path).fork(new_path).",
    "The backup directory is left as it was (a refused or interrupted increment "
    "is rolled back; the backup stays readable). Back up into a new, empty directory "
    "for a full backup (store.backup(new_path, full=True)), "
    "or name the backup directory of this store: a fork, repair or copy is a different "
    "store and never continues the original's backups, and after a rollback behind "
    "the backup the old backup stays as the archive of the abandoned history. An "
    "increment needs the store's WAL since the backup's position: back up more "
    "often than you prune (store.prune(up_to)).",
    "",
    "The data in memory is intact and stays queryable. Save it first with a backup "
    "from memory into a new directory (store.backup(new_path, from_memory=True)): "
    "it writes nothing to the damaged store. Then build a repaired copy of the "
    "store in another directory (store.repair_to(new_path)), and continue with it. "
    "A store created with Store.create(path, on_damage=\"continue\") keeps committing "
    "instead (the policy is fixed when a store is created).",
    "",
};
// Used when the copy is damaged and the store is not. `<backup>` occurs twice, once in the
// explanation and once inside the command that checks the backup, so the reader sees which
// directory both refer to.
constexpr std::string_view kBackupSideText =
    "The store verified; the copy written to <backup> did not read back intact "
    "(or the backup an increment continues is damaged: Store.open_backup(<backup>).verify() "
    "says where). Check the backup's disk, then back up again, into a new, empty "
    "directory when the old backup is damaged (store.backup(new_path, full=True)).";
// The text begins with `<in_memory_note>` directly before "Repair". The note ends with its own
// space, so with an empty note the advice starts at "Repair" without a stray blank. `<store>`
// names the store the damage report belongs to; the backup path is not used on this side.
constexpr std::string_view kStoreSideText =
    "<in_memory_note>Repair the MAIN store, never the backup: store.repair_to(new_path) "
    "builds a verified, repaired "
    "copy in a new directory and reports what was repaired, lost and diverged; "
    "the damaged files are never changed. The full damage report: store.verify() of "
    "<store>. Existing backups stay valid: keep them until the repaired "
    "store is backed up.";
// The space at the end is needed, since kStoreSideText goes on with the next sentence straight
// after the marker. The note comes first because the save from memory should happen before the
// repair.
constexpr std::string_view kInMemoryNote =
    "The store is open in this process and its graph in memory is intact (it was "
    "verified when it was loaded and changed only by commits): save it first with "
    "a backup from memory into a new directory (store.backup(new_path, from_memory=True)), "
    "which writes nothing to the damaged store. ";

// Indexed by the number of the StoreCause, so a cause and its text must be added at the same
// position. store_cause_help returns an entry as it stands, without a call to fill: a marker
// written into one of these texts would reach the reader unreplaced. As in the other tables, a
// missing comma would silently join two entries and shift those after it.
constexpr std::array<std::string_view, 21> kStoreCauseTexts = {
    "The store was closed (store.close(), or the end of its with block) and accepts no more "
    "operations. Open it again (Store.open(path)) and "
    "repeat the operation.",
    "A thread panicked while it held a lock of this open store, so its state in "
    "memory cannot be trusted. End the process (or drop the store) and open the "
    "store again: recovery continues from the last durable commit.",
    "Choose another name. Snapshot names are unique in the store (store.snapshots()); "
    "mark names are unique along the store's "
    "whole history, also those of marks a prune made unreachable (store.marks()).",
    "Use a snapshot name of at most 255 bytes (UTF-8).",
    "A commit has at most one snapshot, and the one at the current commit has another "
    "name. Commit something first, or checkpoint without a name (or with that snapshot's "
    "name), which returns the existing snapshot (store.snapshots() lists it).",
    "Name a commit that has a snapshot (store.snapshots()), or write one first "
    "(store.checkpoint()).",
    "A backup is copying the store's files, and a prune would delete some of them. "
    "Prune again when the backup has finished (store.prune(up_to)).",
    "A prune is deleting files of the store. Back up again when it has finished "
    "(store.backup(path)).",
    "A rollback goes back in time: choose a target before the current commit "
    "(store.marks(), store.snapshots()).",
    "Name an existing attic entry by its id (store.attic() lists them).",
    "Another rollback or restore came after this entry's rollback, and attic entries "
    "restore newest first: restore the newer entry first.",
    "A restore would drop what was committed or marked since the rollback. Fork "
    "the entry stays in the attic instead, and the work since the rollback stays too.",
    "The snapshot the attic entry continues is gone from the store (removed by "
    "hand, or damaged). Check the store (store.verify()); when the entry is needed, "
    "take it from a backup of the store.",
    "The directory is a live store, not a backup: open it as a store (Store.open(path)) "
    "and prune it with store.prune(up_to).",
    "A snapshot the prune would keep is damaged, so nothing was removed (the older "
    "snapshots are its donors). Check the store (store.verify()) and build a repaired "
    "copy in a new directory (store.repair_to(new_path)).",
    "The copy was written but did not read back intact: check the target disk (free "
    "space, I/O errors), remove the copy and repeat the operation into a new directory "
    "(Store.open(new_path).verify() lists what failed).",
    "A file of the store changed or vanished while the operation read it: never "
    "change a store's files by hand or from another program. Repeat the operation; "
    "when it fails again, check the store (store.verify()).",
    "Writing or syncing the journal failed (a full disk, an I/O error), so the "
    "journal refuses further commits. Fix the cause, then reopen the store: recovery "
    "continues from the last durable commit.",
    "A Store journals every commit in a commit hook that runs before the commit "
    "is final, so the storage must roll a unit back on a veto and build a change "
    "set per commit: it must claim StorageCapabilities::atomic and change_capture. "
    "Keep the graph in a storage that does (TraversalGraph does), or implement "
    "both.",
    "The graph in memory was emptied after the failed reload, so queries now read "
    "an empty graph, never a partial one; the store is stopped and writes nothing "
    "more. The files on disk are intact. Close the store and open it again "
    "(store.close(), then Store.open(path)): the open completes the rollback or "
    "restore (or undoes it) and loads the full graph. If the open fails too, check "
    "the disk and the store (store.verify()).",
    "An in-place rollback or attic restore failed part-way, so the store stopped: "
    "it writes nothing more (no commit, mark, checkpoint, prune or rollback). The "
    "files on disk are intact. Close the store and open it again (store.close(), then "
    "Store.open(path)): "
    "the open completes the change (or undoes it) and the store is writable again.",
};

// Graph-file texts by variant, in the variant order; Snapshot and Graph
// hand over to the nested error and stay empty.
constexpr std::array<std::string_view, 15> kImportTexts = {
    "Check if the file path is correct and accessible with read permissions.",
    "Verify that the XML file is well-formed.",
    "Check that the directory exists and is writable, and that the disk is not "
    "full.",
    "GraphSON is read as one vertex JSON object per line (TinkerPop's default, "
    "what g.io(file).write() produces) or as one document {\"vertices\": [...]}. "
    "Fix the JSON on the named line; a number must fit int64/float64.",
    "Re-export the graph from TinkerPop 3 as GraphSON 3.0 (the default of g.io(\"graph.json\").write()) "
    "or as GraphML, and import that file.",
    "Write the graph in the line form (one vertex per line, TinkerPop's default) "
    "instead of one wrapped document, or raise the importer's limit with "
    "GraphSONImport::new().with_max_text_bytes(n).",
    "Graph files are read by their extension: GraphSON ('.json', '.jsonl', '.graphson') "
    "or GraphML ('.xml', '.graphml'), for example GraphSource::file(\"graph.json\") "
    "or GraphSource::file(\"graph.graphml\").",
    "Verify that the JSON document is well-formed.",
    "",
    "Ensure all required XML attributes are present.",
    "Ensure attribute values match expected type formats.",
    "GraphML writes numbers as finite decimal text, so NaN and infinities cannot "
    "be exported: overwrite or drop the property on the affected elements before "
    "exporting, e.g. .property(\"<key>\", 0.0), .remove_property(\"<key>\") (keeps "
    "the element) or .properties(\"<key>\").drop(). GraphSON keeps them: g.export_graphson(\"graph.json\").",
    "Declare '<key>' either as an array/object type (its GraphML text is then read "
    "as JSON) or as `string` (the text is kept as it is), not as a union of both, "
    "and set that schema on the target graph before importing. GraphSON keeps array/object "
    "values typed and needs no declaration: g.export_graphson(\"graph.json\").",
    "A property declared as an array/object is imported from its JSON text, as "
    "GraphML export writes it (e.g. [\"a\",\"b\"] or {\"cpu\":2}). Fix the value of '<key>' "
    "in the file, or declare '<key>' as `string` in the target graph's schema to "
    "import the text unchanged. GraphSON keeps array/object values typed: g.export_graphson(\"graph.json\").",
    "",
};

}  // namespace

// The returned view points to a string literal, which lives as long as the program, so a caller
// may keep it. The error's id is not passed in, and the advice is the same for each vertex. It
// covers two situations, an id that never existed and one that was dropped earlier in the same
// traversal.
std::string_view vertex_not_found_help() {
  return "Verify that the vertex ID exists in the graph before referencing it. A vertex "
         "that was dropped earlier (also earlier in the same traversal, for example "
         "by side_effect(__.drop())) no longer exists, and neither do its edges; do "
         "not add an edge to it, or add the edge before the drop.";
}
// Shorter than the vertex text because no other element hangs on an edge, so there is no follow-up
// damage to explain.
std::string_view edge_not_found_help() {
  return "Verify that the edge ID exists in the graph before referencing it.";
}
// The id "1" in the query is a fixed example, not the id that collided, since this function takes
// no argument. Get-or-create is shown because it replaces the usual check followed by an add.
std::string_view vertex_id_unique_help() {
  return "Ensure vertex IDs are unique when adding new vertices. To get the vertex with "
         "this id if it exists and create it otherwise, use mergeV, for example g.merge_v(#{\"T.id\": "
         "\"1\"}).option(Merge.onCreate, #{\"T.label\": \"person\"}).";
}
// The map for a new edge names both ends besides the label, as an edge cannot be created without
// an out vertex and an in vertex. The ids "7", "1" and "2" are fixed examples.
std::string_view edge_id_unique_help() {
  return "Ensure edge IDs are unique when adding new edges. To get the edge with this "
         "id if it exists and create it otherwise, use mergeE, for example g.merge_e(#{\"T.id\": "
         "\"7\"}).option(Merge.onCreate, #{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", "
         "\"Direction.IN\": "
         "\"2\"}).";
}

// Word and example are chosen by the same flag, so they cannot disagree: true gives "edge" with
// the query through out_e(), false gives "vertex" with the query that drops the vertex itself.
std::string element_removed_help(bool edge) {
  return fill(kElementRemovedText,
              {{"<element>", edge ? "edge" : "vertex"},
               {"<example>", edge ? kElementRemovedEdgeExample : kElementRemovedVertexExample}});
}

std::string_view invalid_element_state_help() { return "Ensure element properties and states are valid."; }
// "::" has to stay out of labels because the export uses it as a separator: a vertex with the two
// labels "a" and "b" is written as "a::b", which could not be told apart from a vertex with the
// single label "a::b".
std::string_view invalid_label_help() {
  return "Rename the label to remove \"::\" — e.g. add_v(\"Admin_Role\") instead of add_v(\"Admin::Role\") "
         "— since GraphSON and GraphML export join a vertex's multiple labels with \"::\" "
         "(see labels()/has_label()).";
}

// kind is compared as text, so the words used where the error is raised are part of the contract:
// "map with a non-string key" and "edge" must match exactly. A changed spelling is not reported;
// the function then falls through to the wording for a vertex.
std::string invalid_property_value_help(std::string_view kind, std::string_view property_name) {
  // Has to be tested first. The advice further down tells the reader to store the element's id,
  // and a map has no id to store.
  if (kind == "map with a non-string key") {
    return fill(
        "A property value that is a map must have string keys, because a stored map "
        "is a plain object. Store the map under string keys, for example property(\"<property_name>\", "
        "#{\"29\": 1}), or keep the data in the stream and show a map with a non-string "
        "key with to_json(), for example g.v().group_count().by(\"age\").to_json().",
        {{"<property_name>", property_name}});
  }
  // Everything that is not "edge" gets the vertex steps, while kind itself is still inserted as
  // given. For property "friend", an edge gives property("friend", __.out_e("knows").id()) with
  // g.e(id) for the lookup; a vertex gives property("friend", __.out("knows").id()) with g.v(id).
  const bool edge = kind == "edge";
  return fill(
      "Store the <kind>'s id instead of the <kind> itself, e.g. property(\"<property_name>\", "
      "__.<step>.id()), and look the <kind> up again with <lookup>.",
      {{"<kind>", kind},
       {"<property_name>", property_name},
       {"<step>", edge ? "out_e(\"knows\")" : "out(\"knows\")"},
       {"<lookup>", edge ? "g.e(id)" : "g.v(id)"}});
}

// The caller derives the fault from a variant index, so each alternative of JsonPathError needs an
// entry in the table.
std::string invalid_property_path_help(PropertyPathFault fault, std::string_view path) {
  // operator[] does no range check, so the fault must be below 6. An IndexOnNonArray fault for
  // "meta[0]", for example, puts that path into the text of its entry.
  return fill(kPropertyPathTexts[static_cast<size_t>(fault)], {{"<path>", path}});
}

// The two texts differ in what they can rely on. With help from the cause, the text names the hook
// and ends with that help; without it, the text describes hooks in general and sends the reader to
// the message for the reason.
std::string commit_rejected_help(std::string_view hook, const std::optional<std::string>& hook_help) {
  // Tests whether help is present, not whether it has content, so an empty string would still take
  // this branch. nullopt is what hook_error_help returns for a cause that is not a PersistError. A
  // store hook "wal" that is locked comes through here, a hook "audit" with a plain text cause
  // does not.
  if (hook_help) {
    return fill(
        "The commit hook '<hook>' refused the commit, so the whole unit was rolled "
        "back and left nothing behind. <hook_help>",
        {{"<hook>", hook}, {"<hook_help>", *hook_help}});
  }
  // There is no marker in this text, so the list of replacements is empty. The hook's name is not
  // shown here, which is why the wording stays with "a commit hook registered by the host
  // application".
  return fill(
      "A commit hook registered by the host application (for example the write-ahead "
      "log of a server) refused the changes, so the whole unit was rolled back: the "
      "query, transaction, whole script, import or applied change set left nothing "
      "behind. The hook's reason is in the message; once its cause is fixed (disk "
      "space, a replica, a business rule), run the query again unchanged. To see "
      "what would have been committed without committing, run it in a dry run "
      "(graph.dry_run(script)), which calls no hooks.",
      {});
}

// Lists the conditions in the order the reader has to meet them: a journal must exist, the name
// must have 1 to 255 bytes, and no transaction may be open. The reason stored in the error is not
// passed in, so the text has to cover each of these cases.
std::string mark_unavailable_help() {
  return fill(
      "A mark is a record in the graph's journal: start one first "
      "(graph.start_journal(path), or keep the graph in a store), give it a name of 1 to "
      "255 bytes and set it between queries, for example g.mark(\"before-import\"), "
      "not inside a transaction. A storage that keeps no journal (a custom GraphStorage "
      "without one) cannot set marks at all.",
      {});
}

// A mark can be rejected for two unrelated reasons, a name already taken or a failed write, and
// the error's fields are not passed in. The text therefore gives the remedy for both and lets the
// message decide which one applies.
std::string_view mark_rejected_help() {
  return "Mark names are unique within a journal: choose a new one, for example g.mark(\"before-import-2\"). "
         "When the message reports a write failure, the journal is unusable until the "
         "graph is recovered from its snapshot and journal.";
}

// operation is inserted into the middle of a sentence, so callers pass a phrase that fits after
// "does not implement", for example "marks". The subgraph target is handled apart, because for
// that case there is a direct way to do the work within a script.
std::string unsupported_operation_help(std::string_view operation) {
  // Compares the entire phrase. The two literals join to "... (only a TraversalGraph is)", and
  // this must equal the operation text where the error is raised, down to the last character;
  // otherwise the general advice is shown and the hint about subgraph() is lost.
  if (operation ==
      "being the subgraph() target of with_side_effect(name, graph) (only a TraversalGraph "
      "is)") {
    // Returned without fill, since the text has no markers.
    return std::string(
        "subgraph() writes only into a TraversalGraph, and every graph a script builds "
        "is one: let the subgraph land in a graph of the script, for example "
        "g.e().has_label(\"knows\").subgraph(\"sg\").cap(\"sg\") "
        "or g.e().has_label(\"knows\").to_graph(), and copy what the host graph needs "
        "into it with add_v()/add_e() or merge_v()/merge_e().");
  }
  // Two different causes are named because the operation alone does not separate them: a storage
  // may not implement it at all, or may refuse it only in its present state.
  return fill(
      "The graph's storage does not implement <operation>: a GraphStorage implementation "
      "supports only what it implements of the trait (the trait's defaults refuse), "
      "and some operations are refused only in a state (on a read-only view, while "
      "a unit is open). Check the storage's documentation and what its GraphStorage::capabilities() "
      "report before using the operation (for example commit hooks and dry runs need "
      "change_capture, and therefore atomic), or run it on a TraversalGraph, the "
      "reference storage, which implements every operation of the trait.",
      {{"<operation>", operation}});
}

// The view refers to a literal in both branches and never to the argument, so it remains valid
// after the caller's sequence text is gone.
std::string_view sequence_overflow_help(std::string_view sequence) {
  // Only this exact name selects the commit text. Any other name, such as "vertex id", is treated
  // as an automatic id sequence.
  if (sequence == "commit sequence number") {
    return "The graph was numbered close to the end of the commit sequence (for example "
           "by TraversalGraph::with_last_commit_seq(u64::MAX), or by replaying a change "
           "set with such a commit_seq), so no further unit can commit; the failed one "
           "was rolled back and left nothing behind. Rebuild the graph from its data with "
           "a small commit sequence number: export it and load it into a new TraversalGraph.";
  }
  // The example id is the largest unsigned 64-bit number, 2^64 - 1. Once the sequence has been
  // raised to it, the next id would be 2^64, which no longer fits. An id such as "p-1" is not
  // numeric and so leaves the sequence where it was.
  return "An explicit numeric id raises the auto-id sequence to it, so an element added "
         "with an id at the end of the range (for example g.add_v(\"person\").property(T.id, "
         "\"18446744073709551615\")) leaves no room for further auto ids; the failed query "
         "was rolled back. Give new elements explicit ids, for example g.add_v(\"person\").property(T.id, "
         "\"p-1\"), and prefer non-numeric ids for imported elements, which do not move "
         "the sequence.";
}

// The two numbers belong together: a real commit has a commit_seq of 1 or more with its time, a
// change set that was never committed has 0 for both. A mix, for instance commit_seq 5 with time
// 0, fits neither form.
std::string_view invalid_change_set_help() {
  return "A change set built with ChangeSet::builder carries the position of a real "
         "commit (commit_seq from 1 on, with its commit time in microseconds since the "
         "Unix epoch) or is a never-committed one (both 0, like a dry run). A Mutation::set_definition "
         "needs a before or an after definition, both of the kind and name it names; "
         "build it with Mutation::set_definition(kind, name, before, after).";
}

// The text explains why reading fails at all: treating the value as empty would make a comparison
// with "" succeed and would write the loss into exports as if it were data. The way out is either
// an intact copy or a new value, since overwriting does not need the old text.
std::string_view damaged_text_help() {
  return "A string property stored compressed no longer decodes: its bytes were damaged "
         "(in memory, or in the file or store it was loaded from), so its text is unknown. "
         "It is reported instead of being read as an empty text, which would make "
         "comparisons such as is(\"\") hold and write \"\" into exports. Load the graph "
         "from an intact copy (another snapshot, a backup), or overwrite the property with "
         "a new value, for example g.v(\"1\").property(\"text\", \"...\"); value_map() "
         "and to_json() on the element fail until then.";
}

// Builds the optional parts first and then fills the template once. The two optionals are
// independent, so each of the four combinations gives a complete sentence. With limit
// "memory.limit", max 1024 and observed 2000 it reads "'memory.limit' (1024 bytes); it reached
// 2000 bytes, so it was stopped", provided dec prints plain digits.
std::string graph_memory_limit_help(std::string_view operation, std::string_view limit,
                                    std::optional<uint64_t> max, std::optional<uint64_t> observed) {
  // The condition tests whether a value is present, not whether it is non-zero: a max of 0 is
  // still printed, while nullopt leaves the part empty. The leading space belongs to the part
  // because the template has none.
  const std::string max_part = max ? " (" + dec(*max) + " bytes)" : std::string();
  // Starts with a semicolon because it continues the sentence after the limit, whether or not the
  // part with max stands before it.
  const std::string observed_part = observed ? "; it reached " + dec(*observed) + " bytes" : std::string();
  // With a known max the suggestion is derived from it, so that it relates to the user's own
  // setting. Without one there is nothing to start from and the command shows the fixed example
  // 1000000.
  const std::string suggested = dec(max ? doubled_limit(*max) : 1000000);
  const std::string note(kBudgetNote);
  return fill(kGraphMemoryText, {{"<operation>", operation},
                                 {"<limit>", limit},
                                 {"<max_part>", max_part},
                                 {"<observed_part>", observed_part},
                                 {"<suggested_limit>", suggested},
                                 {"<budget_note>", note}});
}

// The entries for BackupDamaged, Store and Graph are empty, so calling this for one of them gives
// an empty help. persist_error_help avoids that by sending these three to their own handlers
// before the lookup. variant must be a valid index into the 22 entries, as operator[] does not
// check it.
std::string persist_help_text(PersistVariant variant, std::string_view path) {
  return fill(kPersistTexts[static_cast<size_t>(variant)], {{"<path>", path}});
}

// store_side selects the text and with it the arguments that count: the backup side uses only
// backup, the store side uses store and from_memory. The advice must not be mixed up, since one
// side asks for a new backup and the other for a repair of the main store.
std::string backup_damaged_help(bool store_side, std::string_view store, std::string_view backup,
                                bool from_memory) {
  if (!store_side) return fill(kBackupSideText, {{"<backup>", backup}});
  // Without from_memory an empty view replaces the marker and the text opens with the repair. The
  // note is added only with the flag, as it promises an intact graph in this process, and a reader
  // without one could not follow it.
  return fill(kStoreSideText,
              {{"<in_memory_note>", from_memory ? kInMemoryNote : std::string_view()}, {"<store>", store}});
}

// A cause past the end gives an empty view and no access outside the table: 20 returns the last
// entry, 21 returns nothing. A cause added to StoreCause without a text thus leads to an empty
// help, not to a wrong one.
std::string_view store_cause_help(size_t cause) {
  return cause < kStoreCauseTexts.size() ? kStoreCauseTexts[cause] : std::string_view();
}

// `<key>` occurs only in the entries at positions 11, 12 and 13, the ones for a non-finite float,
// an ambiguous container and an invalid JSON value, and for these import_error_help passes the
// key. A marker added to another entry needs a matching handler there, or it is filled with an
// empty text. The entries for Snapshot and Graph are empty and are not looked up by that function.
std::string import_help_text(ImportVariant variant, std::string_view key) {
  return fill(kImportTexts[static_cast<size_t>(variant)], {{"<key>", key}});
}

}  // namespace knotwarden::error::internal
