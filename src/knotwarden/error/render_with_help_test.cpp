// Whole renderings, help lines included, of a representative error of each
// family: the texts scripts and Python exceptions receive.
#include <gtest/gtest.h>

#include "knotwarden/error/error_class.hpp"
#include "knotwarden/error/render.hpp"

namespace knotwarden::error {
namespace {

using TE = TraverserError;

// The help joins two texts into one paragraph: first what the rejected commit means, then the
// advice for the cause, a locked store. The number in "#1" comes from the step index, whereas the
// carets follow the frame's own position 0, so they mark add_v("person") with 15 carets, the first
// of the two steps shown. The step name stays in snake_case because respell_error was not called.
TEST(RenderWithHelp, CommitRejectedInsideStep) {
  GraphError rejected = GraphError::CommitRejected{
      "audit", make_cause<PersistError>(PersistError::Locked{"/data/s"})};
  EXPECT_EQ(render_traversal_error_with_help(*step_failed_error(box_graph_error(std::move(rejected)), "add_v", 1, std::nullopt, Boxed<StepFrame>(StepFrame{{"add_v(\"person\")", "iterate()"}, 0, std::nullopt}))),
            R"kw(Error: Step #1 'add_v' execution failed
  at #1: add_v("person").iterate()
         ^^^^^^^^^^^^^^^
Caused by: The commit was rejected by the commit hook 'audit': The store /data/s is in use: another writer holds its lock
Caused by: The store /data/s is in use: another writer holds its lock
Help: The commit hook 'audit' refused the commit, so the whole unit was rolled back and left nothing behind. Close the other writer first (stop the server or the program that has the store open). To read the data while it runs, back it up from the program that has it open and open the backup with Store.open_backup (store.backup(path) of the store that is open copies it while it works).)kw");
}

// An error without a source goes straight from its message to the help line, with no "Caused by:"
// between them. The family renderer takes the GraphError itself, so there is no step headline
// either.
TEST(RenderWithHelp, GraphFamily) {
  EXPECT_EQ(render_graph_error_with_help(GraphError::VertexNotFound{"42"}),
            R"kw(Error: Vertex with ID '42' was not found in the graph
Help: Verify that the vertex ID exists in the graph before referencing it. A vertex that was dropped earlier (also earlier in the same traversal, for example by side_effect(__.drop())) no longer exists, and neither do its edges; do not add an edge to it, or add the edge before the drop.)kw");
}

// The system error's text appears in the message and again as the cause, since the message embeds
// its source. The "(os error 2)" part belongs to the text given to OsError; the renderer does not
// add the number.
TEST(RenderWithHelp, ImportFamily) {
  EXPECT_EQ(render_import_error_with_help(GraphIoError::FileRead{"/tmp/g.xml", OsError(2, "No such file or directory (os error 2)")}),
            R"kw(Error: Failed to read file '/tmp/g.xml': No such file or directory (os error 2)
Caused by: No such file or directory (os error 2)
Help: Check if the file path is correct and accessible with read permissions.)kw");
}

// The message is put together from the operation ("write the snapshot") and the detail text, while
// the help matches the StoreCause. Rewording the detail changes the message, but a caller that
// needs to tell store failures apart has the cause value for that.
TEST(RenderWithHelp, StoreFamily) {
  EXPECT_EQ(render_store_error_with_help(PersistError::Store{"write the snapshot", StoreCause::kSnapshotExists, "a snapshot at commit 5 already exists"}),
            R"kw(Error: Cannot write the snapshot: a snapshot at commit 5 already exists
Help: A commit has at most one snapshot, and the one at the current commit has another name. Commit something first, or checkpoint without a name (or with that snapshot's name), which returns the existing snapshot (store.snapshots() lists it).)kw");
}

// The advice is filled in from the error's fields: the property becomes values("age"), the
// expected int64 becomes GType.LONG and the actual string becomes GType.STRING. The help has three
// lines, and the second and third are indented by six spaces so that they start under the first
// word after "Help: ".
TEST(RenderWithHelp, SchemaFamily) {
  EXPECT_EQ(render_schema_error_with_help(SchemaError::TypeMismatch{"vertex", "person", "age", "int64", "string"}),
            R"kw(Error: Type mismatch on vertex 'person.age': expected int64, got string
Help: Convert value to expected type 'int64' before inserting.
      In a query, convert the values with values("age").as_number(GType.LONG).
      Find every offending value with values("age").is(typeOf(GType.STRING)).)kw");
}

// Script errors have the shortest layout of the families, a message line and a help line. The step
// and both type descriptions are inserted as they were passed in.
TEST(RenderWithHelp, ScriptFamily) {
  EXPECT_EQ(render_script_error_with_help(ScriptError::ArgumentMismatch{"limit", "an integer", "a string"}),
            R"kw(Error: Argument mismatch for step 'limit': expected an integer, got a string
Help: Check function call signature and argument types in script.)kw");
}

// The variable x and the expression both find their way into the help examples, so the user can
// copy a query close to the one that failed. The equation caret sits at column 22: 12 for "
// equation: ", 6 for the opening of math(" and 4 for the offset of x.
TEST(RenderWithHelp, CamelMathInsideStep) {
  Error m = step_failed_error(
      make_error(TE::MathExpression{"_ / x", 4, 5, 1, MathError::UnknownVariable{"x"},
                                    "unknown variable 'x'"}),
      "math", 2, std::nullopt,
      Boxed<StepFrame>(StepFrame{{"v()", "values(\"age\")", "math(\"_ / x\")"}, 2, std::nullopt}));
  // None of the three steps has an underscore, so the frame reads the same before and after. What
  // respelling affects here is the help, with names such as withSideEffect and valueMap; it has to
  // run before rendering because the mark it sets is what the renderers look at.
  respell_error(m, true);
  EXPECT_EQ(render_traversal_error_with_help(*m),
            R"kw(Error: Step #2 'math' execution failed
  at #2: v().values("age").math("_ / x")
                           ^^^^^^^^^^^^^
Caused by: math("_ / x") failed at column 5: unknown variable 'x'
  equation: math("_ / x")
                      ^
Help: math() reads a variable other than _ from, in this order, a key of the current map (project("x", ...), valueMap(), elementMap()), a side effect (g.withSideEffect("x", 10), aggregate("x")) or a step label (as("x")), and 'x' is none of these for this traverser. Label the value it should read, for example g.v().values("age").as("x").math("_ / x"), or declare it as a side effect, for example g.withSideEffect("x", 10).v().values("age").math("_ / x"). To read a key of the current value itself, use the nested form _.x (a Knotwarden extension), for example g.v().elementMap().math("_ / _.x").)kw");
}

// The two numbers are the budget and the time actually spent, both in milliseconds. No step wraps
// this error, so the rendering has no "Step #" headline and no "at" entry. It is the longest help
// in these tests, seven lines, and therefore a good check that each line after the first gets the
// same indent. The suggested steps are in snake_case, such as has_label(), as the error carries no
// camel mark.
TEST(RenderWithHelp, TimeoutHelpLines) {
  EXPECT_EQ(render_traversal_error_with_help(*make_error(TE::Timeout{100, 150})),
            R"kw(Error: Traversal exceeded evaluationTimeout of 100 ms (ran 150 ms)
Help: The traversal ran longer than its evaluationTimeout budget of 100 ms. The budget is checked between steps, every 1024 traversers and every 1024 values a step materializes (fold(), group(), order(), a terminal list); the step named above is the one that was running.
      Merge duplicate traversers: barrier() merges equal traversers so later steps process each distinct one once, for example g.v().out().barrier().out().count().
      Narrow the start set with has_label() or has_id(), for example g.v().has_label("<label>").out().out().count().
      Cap the stream before it fans out with limit(), for example g.v().limit(1000).out().out().count().
      Or raise the budget: g.with("evaluationTimeout", 200).v().out().out().count(). It is an administrative option: a script whose host restricts it needs Update on that Option to set it.
      To see which step spends the time, run it with execute() and a profile: the profile up to the timed-out step comes back with the error, for example g.v().out().out().count().execute(#{profile: true}).
      If the traversal mutates the graph, nothing of it was applied: a failing traversal is rolled back.)kw");
}

// Both levels have a frame, so there are two "at" entries, outer first, with their texts aligned
// to the longer label "at #1.0.1:". The path is the outer step 1, then child 0 and step 1 inside
// it. Carets are counted on the respelled text: local(__.out().groupCount()) is 28 wide and
// groupCount() is 12, one less than group_count().
TEST(RenderWithHelp, CamelChildTraversal) {
  Error gc = step_failed_error(
      step_failed_error(make_error(TE::BulkOverflow{"group_count"}), "group_count", 1, 0,
                        Boxed<StepFrame>(StepFrame{{"out()", "group_count()"}, 1, std::nullopt})),
      "local", 1, std::nullopt,
      Boxed<StepFrame>(StepFrame{{"v()", "local(__.out().group_count())"}, 1, std::nullopt}));
  respell_error(gc, true);
  // The quoted name 'group_count' in the cause and the help keeps the spelling stored in the
  // BulkOverflow error, while the headline, the frames and calls such as hasLabel("person") are in
  // camelCase. The bound 9223372036854775807 is the largest value of a signed 64-bit integer.
  EXPECT_EQ(render_traversal_error_with_help(*gc),
            R"kw(Error: Step #1.0.1 'groupCount' execution failed
  at #1:     v().local(__.out().groupCount())
                 ^^^^^^^^^^^^^^^^^^^^^^^^^^^^
  at #1.0.1: out().groupCount()
                   ^^^^^^^^^^^^
Caused by: The number of traversers at step 'group_count' is too large to count (more than 2^63 - 1)
Help: Equal traversers are counted as one record with a multiplicity, and the multiplicity at step 'group_count' grew beyond 9223372036854775807 (2^63 - 1), the largest exact count. Narrow the start set, for example g.v().hasLabel("person").repeat(__.out()).times(8).count() instead of g.v().repeat(__.out()).times(8).count(), or bound the loop with a smaller times(n) or an until() condition.)kw");
}

TEST(RenderWithHelp, PermissionDenied) {
  // The request is printed as action, resource and element kind, "Delete Data(vertex)", in both
  // the message and the help. The third argument is the reason and follows the colon in the
  // message. The step name has no parentheses here, yet the closing advice of the help writes it
  // as the call drop().
  Error pd = make_error(TE::PermissionDenied{
      "drop",
      Boxed<AccessRequestBuf>(AccessRequestBuf{
          ActionKind::kDelete, "", AccessResource{AccessResource::Data{ElementKind::kVertex, std::nullopt}}}),
      "the host's access policy does not allow Delete on Data"});
  EXPECT_EQ(render_traversal_error_with_help(*pd),
            R"kw(Error: Permission denied for 'drop' (Delete Data(vertex)): the host's access policy does not allow Delete on Data
Help: 'drop' needs Delete Data(vertex), which the host running this script does not allow. Everything is allowed by default; the host decides with the policy it passes, for example graph.execute(script, policy=AccessPolicy.read_only().allow("delete", "data")). A query that may not change the host graph can still build its own: a graph the script builds itself is private and always writable, for example GraphSource::empty().add_v("x").next() or a subgraph() result; remove drop() from the query to only read.)kw");
}

// The script's own message comes first, and the traverser that reached the step is added in
// parentheses, so the reader can tell a deliberate stop from a failure of the engine.
TEST(RenderWithHelp, Fail) {
  EXPECT_EQ(render_traversal_error_with_help(*make_error(TE::Fail{"stop", "v[1]"})),
            R"kw(Error: stop (fail() reached by v[1])
Help: The query stopped on purpose: a traverser reached its fail() step. If that branch should not fail, remove fail() or guard it so that only unexpected traversers reach it, for example g.v().coalesce(__.out("knows"), __.fail("no friends")) fails only for a vertex without an out("knows") neighbour, and g.v().choose(__.has("age"), __.values("age"), __.fail("age missing")) only for a vertex without an age. A mutating traversal that fails is rolled back as a whole.)kw");
}

TEST(RenderWithHelp, HandOverOfFamilies) {
  // A hand-over keeps the parts separate: the message ends before any help line, and the cause
  // stays a typed value. Its code "backup_running" gives callers a name to compare instead of the
  // wording of the message.
  const ErrorHandOver store = hand_over_store_error(
      PersistError::Store{"prune the store", StoreCause::kBackupRunning, "a backup is running"});
  EXPECT_EQ(store.message, "Error: Cannot prune the store: a backup is running");
  EXPECT_EQ(store.cause, StoreCause::kBackupRunning);
  ASSERT_TRUE(store.help.has_value());
  EXPECT_EQ(store_cause_code(*store.cause), "backup_running");

  GraphError rejected =
      GraphError::CommitRejected{"audit", make_cause<PersistError>(PersistError::Locked{"/s"})};
  const ErrorHandOver graph = hand_over_graph_error(rejected);
  EXPECT_EQ(graph.error_class, ErrorClass::kCommitRejected);
  // Ties the two ways out of a graph error together: the handed-over message and help must equal
  // what split_error_help cuts from the full rendering. A change to the layout in one path without
  // the other fails here.
  const std::string whole = render_graph_error_with_help(rejected);
  const auto [message, help] = split_error_help(whole);
  EXPECT_EQ(graph.message, message);
  EXPECT_EQ(graph.help, help);

  // The class tells a returned closure apart from other script errors, so the binding need not
  // search the message. The location is appended to the message in parentheses.
  const ErrorHandOver closure = hand_over_script_error(ScriptError::ReturnedClosure{"line 3"});
  EXPECT_EQ(closure.error_class, ErrorClass::kReturnedClosure);
  EXPECT_EQ(closure.message,
            "Error: A script run as one unit cannot return a closure or function pointer (line 3)");
}

}  // namespace
}  // namespace knotwarden::error
