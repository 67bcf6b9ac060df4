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

#include <cstddef>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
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
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/source/traversal_api.hpp"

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

// The standard packages, the traversal API and the terminals are built once
// per process and read by every thread. Threads that start together (racing
// to build them) and take the cases of every file in turns, so that they
// run the same steps at the same moment, give the expected outcomes and
// share those modules. Under ThreadSanitizer this is the check that reading
// them changes nothing.
TEST(GraphGoldenScriptTest, ThreadsStartingTogetherShareTheApiModules) {
  std::vector<golden::GoldenCase> cases;
  for (const std::string& file : golden::golden_files(KW_GRAPH_SCRIPT_DIR)) {
    for (golden::GoldenCase& c : golden::read_golden_cases(std::filesystem::path(KW_GRAPH_SCRIPT_DIR) / file)) {
      cases.push_back(std::move(c));
    }
  }
  ASSERT_FALSE(cases.empty());
  constexpr std::size_t kThreads = 4;
  struct Seen {
    const engine::Module* standard = nullptr;
    const engine::Module* traversal = nullptr;
    std::vector<std::string> wrong;
  };
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t i = t; i < cases.size(); i += kThreads) {
        const golden::GoldenCase& c = cases[i];
        if (std::string got = run_on_road(c, engine::OptLevel::Basic, true); got != c.expected) {
          seen[t].wrong.push_back(c.name + ": " + got);
        }
      }
      seen[t].standard = thread_script_modules().standard_packages.get();
      if (const ApiModule& api = traversal_api_module(); api.has_value()) seen[t].traversal = api->get();
    });
  }
  for (std::thread& th : threads) th.join();
  const ApiModule& api = traversal_api_module();
  ASSERT_TRUE(api.has_value());
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t].standard, thread_script_modules().standard_packages.get()) << "thread " << t;
    EXPECT_EQ(seen[t].traversal, api->get()) << "thread " << t;
    EXPECT_TRUE(seen[t].wrong.empty()) << "thread " << t << ", first: " << seen[t].wrong.front();
  }
}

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
