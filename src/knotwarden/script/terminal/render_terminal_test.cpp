// The terminals that answer records instead of raising, with traversal
// values as a script holds them: what execute() reports of a write under
// the write lock and of a read under the read lock, a vetoed commit, and a
// rendering that carries its error for the host.
#include "knotwarden/script/terminal/render_terminal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/terminal/script_terminal.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::script {
namespace {

namespace ct = traversal::compiler::testing;

// Replays the recorded calls onto a source whose policy allows everything, so no access rule
// affects the outcome. append answers the extended source, which has to be assigned back for the
// next call to build on it.
ScriptGraphTraversalSource over(const std::shared_ptr<graph::SharedGraph>& graph, const ct::Traversal& t) {
  AccessRecord record;
  record.authorizer = std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
  ScriptGraphTraversalSource source = graph_source(std::make_shared<const AccessRecord>(std::move(record)), graph);
  for (const StepCall& call : t.calls()) source = source.append(call);
  return source;
}

// Refuses each commit with a fixed text that the test below looks for in the error. The two later
// callbacks do nothing.
struct RefusingHook final : graph::CommitHook {
  std::string_view name() const override { return "refusing"; }
  graph::HookStatus before_commit(const graph::ChangeSet&) override {
    return std::unexpected(error::make_cause<error::TextCause>("the journal is full"));
  }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}
};

// The read runs on the same graph after the write, so it also shows that flags belong to one
// execution and do not carry over from the last.
TEST(ExecuteTerminal, AWriteReportsItsChangesAndAReadNone) {
  const auto modern = graph::SharedGraph::make(graph::build_modern_graph());
  const ScriptExecution wrote = execute_traversal(over(modern, ct::add_v({"x"}).label()), std::nullopt);
  EXPECT_TRUE(wrote.mutated && wrote.data);
  EXPECT_FALSE(wrote.schema || wrote.definitions);
  EXPECT_EQ(wrote.results.size(), 1u);
  // The sample graph starts with six vertices, so seven shows that the new one reached the shared
  // graph.
  EXPECT_EQ(modern->read()->live_vertex_count(), 7u);

  const ScriptExecution read = execute_traversal(over(modern, ct::v().count()), std::nullopt);
  EXPECT_FALSE(read.mutated || read.data || read.schema || read.definitions);
  EXPECT_FALSE(read.error.has_value());
}

// Runs the same refused write twice, once through each terminal, so the final count of six covers
// both attempts.
TEST(ExecuteTerminal, AVetoedCommitRaisesInToListAndIsReportedByExecute) {
  graph::TraversalGraph g = graph::build_modern_graph();
  g.add_commit_hook(std::make_unique<RefusingHook>());
  const auto guarded = graph::SharedGraph::make(std::move(g));
  const ScriptGraphTraversalSource adds = over(guarded, ct::add_v({"x"}).label());

  auto listed = to_list_terminal(adds);
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error()->message().find("the journal is full"), std::string::npos);

  const ScriptExecution executed = execute_traversal(adds, std::nullopt);
  ASSERT_TRUE(executed.error.has_value());
  EXPECT_NE(executed.error->diagnostic.find("the journal is full"), std::string::npos);
  EXPECT_TRUE(executed.results.empty());
  // The refused commit leaves no results and no change flags, although the run had a vertex to
  // add.
  EXPECT_FALSE(executed.mutated || executed.data);
  EXPECT_EQ(guarded->read()->live_vertex_count(), 6u);
}

TEST(RenderTerminal, AWritingRenderingCommitsEveryWriteAndCutsOnlyWhatItShows) {
  const auto modern = graph::SharedGraph::make(graph::build_modern_graph());
  const engine::Dynamic two = [] {
    engine::Map m;
    m.emplace("max_rows", engine::Dynamic::from_int(2));
    return engine::Dynamic::from_map(std::move(m));
  }();
  // Each of the six vertices adds one copy, so 6 + 6 = 12 remain in the graph, while max_rows 2
  // leaves just two labels in the text. A limit that stopped the run early would show up as a
  // smaller count.
  auto shown = render_traversal_with_options(over(modern, ct::v().add_v({"copy"}).label()), VisualizeFormat::kTable, two);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->text, "\"copy\"\n\"copy\"");
  ASSERT_TRUE(shown->truncation.has_value());
  EXPECT_TRUE(shown->truncation->rows_cut);
  EXPECT_FALSE(shown->is_error());
  EXPECT_EQ(modern->read()->live_vertex_count(), 12u);
}

TEST(RenderTerminal, AFailedRunKeepsItsErrorBesideTheText) {
  const auto modern = graph::SharedGraph::make(graph::build_modern_graph());
  // The injected 1 is a plain number and no vertex, so out() fails while running and not while
  // options are read.
  const RenderedText failed = render_traversal(over(modern, ct::inject({ct::val(1)}).out()), VisualizeFormat::kJson);
  ASSERT_TRUE(failed.is_error());
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(failed.text.rfind("Error: ", 0), 0u);
  EXPECT_EQ(failed.error->kind(), error::TraverserErrorKind::kStepFailed);
  EXPECT_FALSE(failed.truncation.has_value());
}

}  // namespace
}  // namespace knotwarden::script
