// The golden script tests of the script layer: every file of
// tests/scripts/graph/ holds cases in the format of golden_cases.hpp, each
// naming the graph it runs against ("empty", "modern", "file_tree"; "empty"
// when none is named). A case runs as a job runs it (plain, not atomic) on a fresh graph
// of its fixture, under a policy that allows everything, and its outcome is
// written as the engine's goldens write theirs: "value: <debug text>" or
// "error: <variant>: <message>", at the optimizing level and without
// optimizing alike, and with the engine's shortcuts off too. With
// KW_UPDATE_GOLDEN=1 the outcomes are written back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/execution.hpp"

namespace knotwarden::script {
namespace {

namespace golden = engine::testing;

// A fresh graph for each case; none for a fixture nobody defined.
std::shared_ptr<graph::SharedGraph> fixture_graph(const std::string& name) {
  if (name.empty() || name == "empty") return graph::SharedGraph::make();
  if (name == "modern") return graph::SharedGraph::make(graph::build_modern_graph());
  if (name == "file_tree") return graph::SharedGraph::make(graph::build_file_tree_graph());
  return nullptr;
}

std::string run_on_road(const golden::GoldenCase& c, engine::OptLevel level, bool fast_roads) {
  const std::shared_ptr<graph::SharedGraph> graph = fixture_graph(c.fixture);
  if (graph == nullptr) return "unknown fixture: " + c.fixture;
  ScriptRunInput in;
  in.script = c.script;
  in.authorizer = std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
  in.optimization_level = level;
  in.fast_roads = engine::testing::fast_roads_for_testing(fast_roads);
  RunResult r = script_job_body(graph, in, /*atomic=*/false);
  if (r) return "value: " + engine::debug_dynamic(*r);
  return "error: " + std::string(r.error()->variant_name()) + ": " + r.error()->message();
}

std::string run_golden_case(const golden::GoldenCase& c, engine::OptLevel level) {
  std::string outcome = run_on_road(c, level, true);
  EXPECT_EQ(run_on_road(c, level, false), outcome) << c.name << " with the engine's shortcuts off\n" << c.script;
  return outcome;
}

class GraphGoldenScriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GraphGoldenScriptTest, CasesGiveTheirOutcomes) {
  golden::check_golden_file(std::filesystem::path(KW_GRAPH_SCRIPT_DIR) / GetParam(), &run_golden_case);
}

INSTANTIATE_TEST_SUITE_P(Files, GraphGoldenScriptTest,
                         ::testing::ValuesIn(golden::golden_files(KW_GRAPH_SCRIPT_DIR)),
                         [](const auto& info) { return golden::golden_test_name(info.param); });

// A run's input takes the engine's shortcuts unless a test switched them
// off through the testing entry: a job, `graph.execute` and every other
// production caller cannot name the general road (a bool is no switch).
static_assert(!std::is_assignable_v<decltype((std::declval<ScriptRunInput&>().fast_roads)), bool>);

TEST(GraphGoldenScriptTest, ARunTakesTheShortcutsUnlessATestTurnsThemOff) {
  EXPECT_TRUE(ScriptRunInput{}.fast_roads);
  ScriptRunInput in;
  in.fast_roads = engine::testing::fast_roads_for_testing(false);
  EXPECT_FALSE(in.fast_roads);
}

}  // namespace
}  // namespace knotwarden::script
