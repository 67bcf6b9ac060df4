// The evaluator's short ways and its register programs held equal to its
// general road: every golden script case and every input of the engine
// fuzz corpora runs with the engine's fast roads on (with loop bodies as
// register programs and without) and off, at the optimizing level scripts compile
// at and without optimizing, and must give the same value or error (its
// position and causes included) and the same operation count; also when
// the operation limit falls at points inside the run, and under a progress
// callback that stops the run part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {

Engine engine_for_run_fuzz();

namespace {

struct Outcome {
  std::string text;
  std::uint64_t operations = 0;
};

Outcome outcome_of(Engine& engine, std::string_view script) {
  auto ast = compile(engine, script);
  if (!ast) return {"parse: " + ast.error()->debug(), 0};
  RunStats stats;
  auto r = run_ast(engine, *ast, stats);
  return {r ? "value: " + debug_dynamic(*r) : "error: " + r.error()->debug(), stats.operations};
}

// The limits tried inside a run of `operations`: every one of the first
// few, then a spread to the end.
std::vector<std::uint64_t> limits_inside(std::uint64_t operations, std::uint64_t dense) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t l = 1; l <= std::min(operations, dense); ++l) out.push_back(l);
  for (std::uint64_t k = 1; k < 8 && operations > dense; ++k) out.push_back(dense + (operations - dense) * k / 8);
  if (operations > dense) out.push_back(operations);
  return out;
}

constexpr std::uint64_t kLongestSwept = 100000;

// The roads held equal to the general one: the short ways on the tree, and
// the register programs of loop bodies beside them.
enum class Road : std::uint8_t { Tree, Program };

template <class Make>
void expect_roads_agree(Make make, std::string_view script, const std::string& label, std::uint64_t dense) {
  for (const Road road : {Road::Program, Road::Tree})
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    Engine fast = make();
    Engine general = make();
    fast.optimization_level = level;
    fast.register_program = road == Road::Program;
    general.optimization_level = level;
    general.fast_roads = false;
    const Outcome reference = outcome_of(general, script);
    const Outcome quick = outcome_of(fast, script);
    const std::string where = label + (level == OptLevel::Off ? " (not optimized)" : "") +
                              (road == Road::Program ? " (register program)" : " (tree)");
    ASSERT_EQ(quick.text, reference.text) << where << "\n" << script;
    ASSERT_EQ(quick.operations, reference.operations) << where << "\n" << script;
    // A long run (a hostile input running to its limit) is compared once.
    if (reference.operations > kLongestSwept) continue;
    const std::uint64_t own_limit = fast.max_operations;
    for (const std::uint64_t limit : limits_inside(reference.operations, dense)) {
      if (own_limit != 0 && limit > own_limit) break;
      fast.max_operations = limit;
      general.max_operations = limit;
      const Outcome a = outcome_of(fast, script);
      const Outcome b = outcome_of(general, script);
      ASSERT_EQ(a.text, b.text) << where << " with the limit " << limit << "\n" << script;
      ASSERT_EQ(a.operations, b.operations) << where << " with the limit " << limit << "\n" << script;
    }
    fast.max_operations = own_limit;
    general.max_operations = own_limit;
    // A callback asked every 7th operation that ends the run at the third
    // time it is asked sees the same counts on both roads.
    for (Engine* e : {&fast, &general}) {
      e->progress_interval = 7;
      e->progress_callback = [asked = 0](std::uint64_t count) mutable -> std::optional<Dynamic> {
        if (++asked < 3) return std::nullopt;
        return Dynamic::from_int(static_cast<std::int64_t>(count));
      };
    }
    const Outcome a = outcome_of(fast, script);
    const Outcome b = outcome_of(general, script);
    ASSERT_EQ(a.text, b.text) << where << " under a progress callback\n" << script;
    ASSERT_EQ(a.operations, b.operations) << where << " under a progress callback\n" << script;
    // A variable filter is told the same of every declaration, whether its
    // name is in scope above all.
    std::string fast_seen;
    std::string general_seen;
    for (auto [e, seen] : {std::pair{&fast, &fast_seen}, std::pair{&general, &general_seen}}) {
      e->progress_callback = nullptr;
      e->var_def_filter = [seen](bool run_time, std::string_view name, std::uint64_t depth, bool constant,
                                 bool shadows, const EvalCallbackContext&) -> EngineResult<bool> {
        *seen += std::string(name) + (run_time ? " run" : " parse") + " depth " + std::to_string(depth) +
                 (constant ? " const" : "") + (shadows ? " shadows" : "") + ";";
        return name != "refused_by_the_filter";
      };
    }
    const Outcome fa = outcome_of(fast, script);
    const Outcome ga = outcome_of(general, script);
    ASSERT_EQ(fa.text, ga.text) << where << " under a variable filter\n" << script;
    ASSERT_EQ(fa.operations, ga.operations) << where << " under a variable filter\n" << script;
    ASSERT_EQ(fast_seen, general_seen) << where << " under a variable filter\n" << script;
  }
}

Engine golden_engine() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

TEST(GeneralRoadTest, GoldenFilesAreFound) { ASSERT_FALSE(testing::golden_files(KW_VESK_SCRIPT_DIR).empty()); }

// One test per golden file, so that the runner spreads the sweeps over its
// cores.
class GeneralRoadGoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GeneralRoadGoldenTest, CasesAgreeWithTheGeneralRoad) {
  const std::string& file = GetParam();
  for (const testing::GoldenCase& c : testing::read_golden_cases(std::filesystem::path(KW_VESK_SCRIPT_DIR) / file)) {
    expect_roads_agree(golden_engine, c.script, file + ": " + c.name, 32);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, GeneralRoadGoldenTest,
                         ::testing::ValuesIn(testing::golden_files(KW_VESK_SCRIPT_DIR)),
                         [](const auto& info) { return testing::golden_test_name(info.param); });

// The engine of the golden cases under filtered/: a variable filter that
// refuses one name, and every name starting with "once_" that is in scope
// already.
Engine filtered_engine() {
  Engine engine = golden_engine();
  engine.var_def_filter = [](bool, std::string_view name, std::uint64_t, bool, bool shadows,
                             const EvalCallbackContext&) -> EngineResult<bool> {
    return name != "refused_by_the_filter" && !(shadows && name.starts_with("once_"));
  };
  return engine;
}

TEST(GeneralRoadTest, FilteredDeclarationsGiveTheirOutcomes) {
  const std::filesystem::path dir = std::filesystem::path(KW_VESK_SCRIPT_DIR) / "filtered";
  for (const std::string& file : testing::golden_files(dir)) {
    testing::check_golden_file(dir / file, [](const testing::GoldenCase& c, OptLevel level) {
      Engine engine = filtered_engine();
      engine.optimization_level = level;
      return testing::run_text(engine, c.script);
    });
    for (const testing::GoldenCase& c : testing::read_golden_cases(dir / file)) {
      if (c.name.ends_with("(long)")) continue;
      expect_roads_agree(filtered_engine, c.script, file + ": " + c.name, 32);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The fuzz target's engine with a lower operation limit: the inputs that
// run to the limit (hostile loops) are compared where it stops them.
Engine short_fuzz_engine() {
  Engine engine = engine_for_run_fuzz();
  engine.max_operations = 200000;
  return engine;
}

void expect_corpus_agrees(const char* corpus) {
  const std::filesystem::path dir(corpus);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_roads_agree(short_fuzz_engine, bytes, path.filename().string(), 16);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(GeneralRoadTest, RunCorpusAgreesWithTheGeneralRoad) { expect_corpus_agrees(KW_ENGINE_RUN_CORPUS); }

TEST(GeneralRoadTest, CompileCorpusAgreesWithTheGeneralRoad) { expect_corpus_agrees(KW_ENGINE_COMPILE_CORPUS); }

}  // namespace
}  // namespace knotwarden::engine
