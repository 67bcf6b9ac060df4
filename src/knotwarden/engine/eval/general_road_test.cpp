// The evaluator's register programs held equal to its general road: every
// golden script case and every input of the engine fuzz corpora runs on the
// machine and on the general walk of the tree, at the optimizing level scripts compile
// at and without optimizing, and must give the same value or error (its
// position and causes included) and the same operation count; also when
// the operation limit falls at points inside the run, and under a progress
// callback that stops the run part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"

namespace knotwarden::engine {

Engine engine_for_run_fuzz();

namespace {

struct Outcome {
  std::string text;
  std::uint64_t operations = 0;
};

Outcome outcome_of(Engine& engine, const EngineResult<Ast>& ast) {
  if (!ast) return {"parse: " + ast.error()->debug(), 0};
  RunStats stats;
  auto r = run_ast(engine, *ast, stats);
  return {r ? "value: " + debug_dynamic(*r) : "error: " + r.error()->debug(), stats.operations};
}

Outcome outcome_of(Engine& engine, std::string_view script) { return outcome_of(engine, compile(engine, script)); }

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

// What the general road gave at one level: it runs once per level, and the
// machine is held to it.
struct GeneralRuns {
  bool known = false;
  Outcome reference;
  std::vector<Outcome> limited;  // one per limit tried, in their order
  Outcome under_callback;
  Outcome under_filter;
  std::string filter_seen;
};

template <class Make>
void expect_roads_agree(Make make, std::string_view script, const std::string& label, std::uint64_t dense) {
  GeneralRuns runs[2];
  for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
    GeneralRuns& known = runs[level == OptLevel::Off ? 1 : 0];
    const bool first = !known.known;
    Engine fast = make();
    Engine general = make();
    fast.optimization_level = level;
    general.optimization_level = level;
    testing::use_general_path(general);
    // Each road's script is compiled once for its first run, the limits and
    // the run after them (compiling reads no operation limit; see
    // expect_same_as_general).
    const EngineResult<Ast> fast_ast = compile(fast, script);
    std::optional<EngineResult<Ast>> general_ast;
    if (first) {
      general_ast.emplace(compile(general, script));
      known.reference = outcome_of(general, *general_ast);
    }
    const Outcome& reference = known.reference;
    const Outcome quick = outcome_of(fast, fast_ast);
    const std::string where = label + (level == OptLevel::Off ? " (not optimized)" : "");
    ASSERT_EQ(quick.text, reference.text) << where << "\n" << script;
    ASSERT_EQ(quick.operations, reference.operations) << where << "\n" << script;
    // A long run (a hostile input running to its limit) is compared once.
    if (reference.operations > kLongestSwept) {
      known.known = true;
      continue;
    }
    // The compiled scripts run at each limit, then once more without one,
    // which must give the first run's outcome.
    const std::uint64_t own_limit = fast.max_operations;
    std::size_t tried = 0;
    for (const std::uint64_t limit : limits_inside(reference.operations, dense)) {
      if (own_limit != 0 && limit > own_limit) break;
      fast.max_operations = limit;
      general.max_operations = limit;
      const Outcome a = outcome_of(fast, fast_ast);
      if (first) known.limited.push_back(outcome_of(general, *general_ast));
      const Outcome& b = known.limited[tried++];
      ASSERT_EQ(a.text, b.text) << where << " with the limit " << limit << "\n" << script;
      ASSERT_EQ(a.operations, b.operations) << where << " with the limit " << limit << "\n" << script;
    }
    fast.max_operations = own_limit;
    general.max_operations = own_limit;
    const Outcome again = outcome_of(fast, fast_ast);
    ASSERT_EQ(again.text, reference.text) << where << " run again\n" << script;
    ASSERT_EQ(again.operations, reference.operations) << where << " run again\n" << script;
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
    if (first) known.under_callback = outcome_of(general, script);
    const Outcome& b = known.under_callback;
    ASSERT_EQ(a.text, b.text) << where << " under a progress callback\n" << script;
    ASSERT_EQ(a.operations, b.operations) << where << " under a progress callback\n" << script;
    // A variable filter is told the same of every declaration, whether its
    // name is in scope above all.
    std::string fast_seen;
    for (auto [e, seen] : {std::pair{&fast, &fast_seen}, std::pair{&general, &known.filter_seen}}) {
      e->progress_callback = nullptr;
      e->var_def_filter = [seen](bool run_time, std::string_view name, std::uint64_t depth, bool constant,
                                 bool shadows, const EvalCallbackContext&) -> EngineResult<bool> {
        *seen += std::string(name) + (run_time ? " run" : " parse") + " depth " + std::to_string(depth) +
                 (constant ? " const" : "") + (shadows ? " shadows" : "") + ";";
        return name != "refused_by_the_filter";
      };
    }
    const Outcome fa = outcome_of(fast, script);
    if (first) known.under_filter = outcome_of(general, script);
    const Outcome& ga = known.under_filter;
    ASSERT_EQ(fa.text, ga.text) << where << " under a variable filter\n" << script;
    ASSERT_EQ(fa.operations, ga.operations) << where << " under a variable filter\n" << script;
    ASSERT_EQ(fast_seen, known.filter_seen) << where << " under a variable filter\n" << script;
    known.known = true;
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

// Without a data limit nothing is measured, and method calls on maps and
// assignments to their entries take roads of their own: the cases of
// calls, methods, maps and loop bodies are held to the general road there
// too.
Engine unlimited_engine() {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

TEST(GeneralRoadTest, CasesWithoutDataLimitsAgreeWithTheGeneralRoad) {
  for (const char* file : {"script_methods.vesk", "script_calls.vesk", "object_maps.vesk", "loop_bodies.vesk"}) {
    const std::filesystem::path path = std::filesystem::path(KW_VESK_SCRIPT_DIR) / file;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    for (const testing::GoldenCase& c : testing::read_golden_cases(path)) {
      expect_roads_agree(unlimited_engine, c.script, std::string(file) + " without data limits: " + c.name, 32);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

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

// ---- Outcomes against their record ----
//
// The general road's outcome of every golden case and every corpus input,
// at both levels, is recorded in tests/scripts/vesk/recorded_outcomes.txt
// (one line each: where it comes from, its operation count, a hash of its
// value or error text and the text's start), and every road must give
// exactly that. The record keeps the comparison when no general road is
// left to run beside the others; KW_UPDATE_GOLDEN=1 writes it again from
// the general road.

struct Source {
  std::string label;
  std::string script;
  Engine (*make)();
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Source> recorded_sources() {
  std::vector<Source> out;
  const std::filesystem::path dir(KW_VESK_SCRIPT_DIR);
  for (const std::string& file : testing::golden_files(dir)) {
    for (const testing::GoldenCase& c : testing::read_golden_cases(dir / file)) {
      out.push_back({file + ": " + c.name, c.script, golden_engine});
    }
  }
  for (const std::string& file : testing::golden_files(dir / "filtered")) {
    for (const testing::GoldenCase& c : testing::read_golden_cases(dir / "filtered" / file)) {
      if (!c.name.ends_with("(long)")) out.push_back({"filtered/" + file + ": " + c.name, c.script, filtered_engine});
    }
  }
  for (const char* corpus : {KW_ENGINE_RUN_CORPUS, KW_ENGINE_COMPILE_CORPUS}) {
    const std::filesystem::path cdir(corpus);
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(cdir)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
      out.push_back({cdir.filename().string() + "/" + path.filename().string(), read_file(path), short_fuzz_engine});
    }
  }
  return out;
}

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// A closure's name holds a hash keyed per process: "anon$#" in the record.
std::string without_closure_hashes(std::string text) {
  for (std::size_t at = text.find("anon$"); at != std::string::npos; at = text.find("anon$", at + 1)) {
    std::size_t end = at + 5;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    text.replace(at + 5, end - at - 5, "#");
  }
  return text;
}

// One line of the record: the label and the outcome, tab-separated, with
// no tab or line break inside a field.
std::string record_line(const std::string& label, const Outcome& outcome) {
  const Outcome o{without_closure_hashes(outcome.text), outcome.operations};
  const auto clean = [](std::string_view text, std::size_t at_most) {
    std::string out;
    for (const char c : text.substr(0, at_most)) out += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
    return out;
  };
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(text_hash(o.text)));
  return clean(label, 200) + "\t" + std::to_string(o.operations) + "\t" + hash + "\t" + clean(o.text, 60);
}

TEST(GeneralRoadTest, EveryRoadGivesTheRecordedOutcomes) {
  const std::filesystem::path record_path = std::filesystem::path(KW_VESK_SCRIPT_DIR) / "recorded_outcomes.txt";
  const bool update = std::getenv("KW_UPDATE_GOLDEN") != nullptr;
  std::vector<std::string> recorded;
  if (!update) {
    std::ifstream in(record_path);
    ASSERT_TRUE(in.good()) << record_path;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') recorded.push_back(line);
    }
  }
  std::vector<std::string> written;
  std::size_t at = 0;
  for (const Source& source : recorded_sources()) {
    for (const OptLevel level : {OptLevel::Basic, OptLevel::Off}) {
      const std::string label = source.label + (level == OptLevel::Off ? " (not optimized)" : "");
      Engine general = source.make();
      general.optimization_level = level;
      testing::use_general_path(general);
      const std::string expected = record_line(label, outcome_of(general, source.script));
      if (update) {
        written.push_back(expected);
        continue;
      }
      ASSERT_LT(at, recorded.size()) << "not recorded: " << label << " (KW_UPDATE_GOLDEN=1 records it)";
      ASSERT_EQ(expected, recorded[at]) << "the general road against the record\n" << source.script;
      Engine fast = source.make();
      fast.optimization_level = level;
      EXPECT_EQ(record_line(label, outcome_of(fast, source.script)), recorded[at])
          << "the machine against the record\n" << source.script;
      ++at;
    }
  }
  if (update) {
    std::ofstream out(record_path, std::ios::binary | std::ios::trunc);
    out << "# Generated by GeneralRoadTest.EveryRoadGivesTheRecordedOutcomes with KW_UPDATE_GOLDEN=1: do not edit.\n"
           "# label, operations, hash of the outcome's text, the text's start (tab-separated)\n";
    for (const std::string& line : written) out << line << "\n";
    return;
  }
  EXPECT_EQ(at, recorded.size()) << "the record holds sources no longer there (KW_UPDATE_GOLDEN=1 writes it again)";
}

// The general road is an oracle for tests: an engine, as a host or the
// script layer makes it, runs its programs on the machine, and nothing
// but the testing entry can make a switch that is off (a bool neither
// makes nor assigns one; production code may not include the entry, which
// `make layering` checks).
static_assert(!std::is_constructible_v<RoadSwitch, bool>);
static_assert(!std::is_convertible_v<bool, RoadSwitch>);
static_assert(!std::is_assignable_v<RoadSwitch&, bool>);
static_assert(!std::is_assignable_v<decltype((std::declval<Engine&>().fast_roads)), bool>);
static_assert(RoadSwitch{});

TEST(GeneralRoadTest, OnlyTheTestingEntryTurnsTheMachineOff) {
  Engine engine = Engine::for_scripts();
  EXPECT_TRUE(engine.fast_roads);
  EXPECT_EQ(engine.fast_roads.general_walk(), nullptr);
  // A copy of an engine's switch is the same switch: turned off in a test,
  // it stays off where the test hands it on, and carries the walk there.
  testing::use_general_path(engine);
  const RoadSwitch copied = engine.fast_roads;
  EXPECT_FALSE(copied);
  EXPECT_NE(copied.general_walk(), nullptr);
  EXPECT_EQ(testing::run_text(engine, "let s = 0; for i in 0..3 { s += i; } s"), "value: 3");
  testing::set_fast_roads_for_testing(engine, true);
  EXPECT_TRUE(engine.fast_roads);
  EXPECT_EQ(engine.fast_roads.general_walk(), nullptr);
}

}  // namespace
}  // namespace knotwarden::engine
