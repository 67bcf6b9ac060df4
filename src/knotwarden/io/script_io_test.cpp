// The golden script tests of the file methods: every file of tests/scripts/io/
// holds cases in the format of golden_cases.hpp. Each case runs as a job
// runs it, on a fresh graph of its fixture ("empty" or "modern"), under a
// policy that allows everything inside a fresh folder of its own (its file
// root), at the optimizing level and without optimizing alike: scripts name
// files relative to it, and the outcomes show the folder as "<root>".
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/script_io.hpp"
#include "knotwarden/script/execution.hpp"

namespace knotwarden::io {
namespace {

namespace golden = engine::testing;

// Before any test of this binary builds its thread's script modules.
const bool kScriptIoInstalled = (install_script_io(), true);

std::shared_ptr<graph::SharedGraph> io_fixture_graph(const std::string& name) {
  if (name.empty() || name == "empty") return graph::SharedGraph::make();
  if (name == "modern") return graph::SharedGraph::make(graph::build_modern_graph());
  return nullptr;
}

std::string run_io_golden_case(const golden::GoldenCase& c, const std::filesystem::path& root,
                               engine::OptLevel level, bool fast_roads) {
  const std::shared_ptr<graph::SharedGraph> graph = io_fixture_graph(c.fixture);
  if (graph == nullptr) return "unknown fixture: " + c.fixture;
  script::ScriptRunInput in;
  in.script = c.script;
  in.authorizer = std::make_shared<access::PolicyAuthorizer>(
      access::AccessPolicy::allow_all().with_file_root(root.string()));
  in.optimization_level = level;
  in.fast_roads = engine::testing::fast_roads_for_testing(fast_roads);
  script::RunResult r = script::script_job_body(graph, in, /*atomic=*/false);
  std::string out = r ? "value: " + engine::debug_dynamic(*r)
                      : "error: " + std::string(r.error()->variant_name()) + ": " + r.error()->message();
  // Errors name resolved paths: the folder becomes "<root>".
  const std::string shown = root.string();
  for (std::size_t at = out.find(shown); at != std::string::npos; at = out.find(shown, at)) {
    out.replace(at, shown.size(), "<root>");
  }
  return out;
}

class IoGoldenScriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(IoGoldenScriptTest, CasesGiveTheirOutcomes) {
  ASSERT_TRUE(kScriptIoInstalled);
  int n = 0;
  golden::check_golden_file(
      std::filesystem::path(KW_IO_SCRIPT_DIR) / GetParam(), [&](const golden::GoldenCase& c, engine::OptLevel level) {
        // Each run in a folder of its own: a case may leave files behind.
        const auto run = [&](bool fast_roads) {
          const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                             ("kw_io_golden_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
          std::filesystem::remove_all(root);
          std::filesystem::create_directories(root);
          std::string got = run_io_golden_case(c, std::filesystem::canonical(root), level, fast_roads);
          std::filesystem::remove_all(root);
          return got;
        };
        std::string got = run(true);
        EXPECT_EQ(run(false), got) << c.name << " with the engine's shortcuts off\n" << c.script;
        return got;
      });
}

INSTANTIATE_TEST_SUITE_P(Files, IoGoldenScriptTest, ::testing::ValuesIn(golden::golden_files(KW_IO_SCRIPT_DIR)),
                         [](const auto& info) { return golden::golden_test_name(info.param); });

}  // namespace
}  // namespace knotwarden::io
