// The script terminal entry with traversal values as a script holds them:
// which graph a traversal without one runs against, when a terminal takes
// the write lock, and what the terminal bodies hand back.
#include "knotwarden/script/terminal/script_terminal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::script {
namespace {

namespace ct = traversal::compiler::testing;

SharedAccess allowing(bool in_saved_query = false) {
  AccessRecord record;
  record.authorizer = std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
  record.in_saved_query = in_saved_query;
  return std::make_shared<const AccessRecord>(std::move(record));
}

// `source` with the records of `t` appended, as the script's calls append them.
ScriptGraphTraversalSource with_calls(ScriptGraphTraversalSource source, const ct::Traversal& t) {
  for (const StepCall& call : t.calls()) source = source.append(call);
  return source;
}

std::string debug_text(engine::EngineResult<engine::Dynamic> r) {
  return r ? engine::debug_dynamic(*r) : "error: " + r.error()->message();
}

TEST(ScriptTerminalTest, AnAnonymousTraversalLeavesNoTrace) {
  // Even one whose value carries a graph.
  const auto carried = graph::SharedGraph::make();
  const ScriptGraphTraversalSource anon = anonymous_source(allowing(), carried);
  const ScriptGraphTraversalSource adds = with_calls(anon, ct::__().add_v({"x"}).label());
  EXPECT_TRUE(traversal_writes(adds));
  EXPECT_EQ(debug_text(next_terminal(adds)), "\"x\"");
  const ScriptGraphTraversalSource counts = with_calls(anon, ct::__().v().count());
  EXPECT_FALSE(traversal_writes(counts));
  EXPECT_EQ(debug_text(next_terminal(counts)), "0");
  EXPECT_EQ(shared_empty_graph().read()->live_vertex_count(), 0u);
  EXPECT_EQ(carried->read()->live_vertex_count(), 0u);
}

TEST(ScriptTerminalTest, TerminalBodiesOverAGraph) {
  const auto modern = graph::SharedGraph::make(graph::build_modern_graph());
  const ScriptGraphTraversalSource g = graph_source(allowing(), modern);
  EXPECT_EQ(debug_text(next_terminal(with_calls(g, ct::v().has_label({"nobody"})))), "()");
  auto names = to_list_terminal(with_calls(g, ct::v({"2", "3"}).values({"name"})));
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ(engine::debug_dynamic((*names)[1]), "\"lop\"");
  EXPECT_TRUE(iterate_terminal(with_calls(g, ct::v().add_v({"y"}))).has_value());
  EXPECT_EQ(modern->read()->live_vertex_count(), 12u);

  auto made = to_graph_terminal(with_calls(g, ct::v({"1"}).out_e({"knows"})));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->detached);  // a graph the run built is the script's own
  EXPECT_EQ(debug_text(next_terminal(with_calls(*made, ct::v().count()))), "3");

  auto refused = to_graph_terminal(with_calls(g, ct::v()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error()->message().find("yields a vertex"), std::string::npos);
}

TEST(ScriptTerminalTest, InsideASavedQueryTheScriptsOwnGraphIsOnlyRead) {
  const auto modern = graph::SharedGraph::make(graph::build_modern_graph());
  const ScriptGraphTraversalSource g = graph_source(allowing(/*in_saved_query=*/true), modern);
  const ScriptGraphTraversalSource adds = with_calls(g, ct::add_v({"x"}));
  EXPECT_FALSE(traversal_writes(adds));
  EXPECT_FALSE(iterate_terminal(adds).has_value());
  EXPECT_EQ(modern->read()->live_vertex_count(), 6u);
  // A graph of the script's own is not the saved query's graph.
  EXPECT_TRUE(traversal_writes(with_calls(graph_source(allowing(true), modern, true), ct::add_v({"x"}))));
}

}  // namespace
}  // namespace knotwarden::script
