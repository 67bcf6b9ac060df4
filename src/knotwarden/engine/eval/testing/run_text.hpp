// Test support for evaluator tests: a run's outcome as one comparable text
// ("value: <debug text>" or "error: <variant>: <message>"), a table check
// over such texts, the reading of native functions' arguments, and a
// resolver of two small modules.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/testing/roads.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::engine::testing {

// "error: <variant>: <message>", made in one string: the limit sweeps make
// one at nearly every limit.
inline std::string error_text(const EvalAltResult& error) {
  const std::string_view variant = error.variant_name();
  const std::string message = error.message();
  std::string out;
  out.reserve(9 + variant.size() + message.size());
  out += "error: ";
  out += variant;
  out += ": ";
  out += message;
  return out;
}

// The outcome of a run of a compiled script (or of its compile's error).
inline std::string outcome_text(Engine& engine, const EngineResult<Ast>& ast, RunStats* stats = nullptr) {
  if (!ast) return error_text(*ast.error());
  RunStats local;
  auto r = run_ast(engine, *ast, stats != nullptr ? *stats : local);
  if (r) return "value: " + debug_dynamic(*r);
  return error_text(*r.error());
}

inline std::string run_text(Engine& engine, std::string_view script, RunStats* stats = nullptr) {
  return outcome_text(engine, compile(engine, script), stats);
}

// The same in a fresh engine for scripts.
inline std::string run_text(std::string_view script) {
  Engine engine = Engine::for_scripts();
  return run_text(engine, script);
}

// What a native function's argument holds, through any shared cell.
inline const Dynamic& content(const Dynamic* v) {
  while (v->tag() == DynamicTag::Shared) v = &v->as_shared().value;
  return *v;
}

struct Case {
  const char* script;
  const char* expected;
};

inline void check_table(Engine& engine, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(run_text(engine, c.script), c.expected) << c.script;
}

// Each case in `engine`, or in a fresh engine for scripts per case.
inline void check_table(const Case* begin, const Case* end, Engine* engine = nullptr) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(engine != nullptr ? run_text(*engine, c->script) : run_text(c->script), c->expected) << c->script;
  }
}

// `text` with every `hole` in it filled by `with`: the generated tests'
// scripts are templates filled in place.
inline std::string filled(std::string text, std::string_view hole, std::string_view with) {
  for (std::size_t at = text.find(hole); at != std::string::npos; at = text.find(hole, at + with.size())) {
    text.replace(at, hole.size(), with);
  }
  return text;
}

// The operation limits a sweep over a run of `total` operations takes.
// Where `periods` is empty: every one of a run of at most kWhole
// operations; of a longer one, every one within kWhole / 2 of either end
// and kWhole / 2 more at an odd stride between. The generated programs
// that run longer repeat one body in their middle (a loop's turns, a long
// call's arguments, a chain's links), where a limit meets the same
// instructions turn after turn, and the scripts of one generator differ in
// length, so the stride falls on other offsets of that body in each; the
// sweeps' time under the sanitizers goes by the number of runs, and these
// middles were a quarter of them. Else, for a run too long to sweep
// whole (a call of a thousand arguments, made at each of its thousand
// limits), those within kNear of its ends and of every multiple of each
// period counted from either end (a register window's width, a piece's
// count of operations: where a piece starts after a prologue or ends
// before an epilogue), and kSpread more spread evenly between (at an odd
// stride).
inline std::vector<std::uint64_t> sweep_limits(std::uint64_t total, std::span<const std::uint64_t> periods) {
  std::vector<std::uint64_t> out;
  if (periods.empty()) {
    constexpr std::uint64_t kWhole = 64;
    constexpr std::uint64_t kEnd = kWhole / 2;
    if (total <= kWhole) {
      for (std::uint64_t limit = 1; limit <= total; ++limit) out.push_back(limit);
      return out;
    }
    for (std::uint64_t limit = 1; limit <= kEnd; ++limit) out.push_back(limit);
    const std::uint64_t stride = (total - kWhole) / kEnd | 1;
    for (std::uint64_t limit = kEnd + 1 + stride / 2; limit <= total - kEnd; limit += stride) out.push_back(limit);
    for (std::uint64_t limit = total - kEnd + 1; limit <= total; ++limit) out.push_back(limit);
    return out;
  }
  constexpr std::uint64_t kNear = 2;
  constexpr std::uint64_t kSpread = 16;
  std::vector<bool> taken(total + 1, false);
  const auto near = [&](std::uint64_t at) {
    for (std::uint64_t limit = at > kNear ? at - kNear : 1; limit <= at + kNear && limit <= total; ++limit) {
      taken[limit] = true;
    }
  };
  near(1);
  near(total);
  for (const std::uint64_t period : periods) {
    for (std::uint64_t at = period; at < total; at += period) {
      near(at);
      near(total - at);
    }
  }
  const std::uint64_t stride = total / kSpread | 1;
  for (std::uint64_t limit = 1 + stride / 2; limit <= total; limit += stride) taken[limit] = true;
  for (std::uint64_t limit = 1; limit <= total; ++limit) {
    if (taken[limit]) out.push_back(limit);
  }
  return out;
}

// Each of `fasts` (shortcuts on) and `general` (see use_general_path)
// agree on the script's value or error and on its operation count, also
// when the operation limit falls at any point inside the run (at those
// sweep_limits takes of `periods`).
//
// The script is compiled once on each road; its first run is that compile's
// first, and the sweep over the limits runs the same compiled script at
// every limit, as a saved query is run again: compiling reads no operation
// limit, and the programs a run builds depend on the script and the
// engine's roads alone, so each limit's run is the one a fresh compile
// would make, without compiling the same text again (most of the sweep's
// time under the sanitizers). Then each compiled script runs once more
// under the first run's limit and must give that run's outcome and count:
// no run, whole or cut short by a limit, may leave its compiled script
// changed.
//
// Several fast engines share the general road's run at each limit where
// they differ from `general`'s engine only in what the script never
// reaches (a bound on memory far above what it takes): the general road's
// outcome is then the same for each, and the sweep's runs are most of a
// test's time under the sanitizers.
inline void expect_each_same_as_general(std::span<Engine* const> fasts, Engine& general, const char* script,
                                        std::span<const std::uint64_t> periods = {}) {
  const auto which = [&](std::size_t k) {
    return fasts.size() == 1 ? std::string() : " (fast engine " + std::to_string(k) + ")";
  };
  const EngineResult<Ast> general_ast = compile(general, script);
  std::vector<EngineResult<Ast>> fast_asts;
  fast_asts.reserve(fasts.size());
  for (Engine* fast : fasts) fast_asts.push_back(compile(*fast, script));
  RunStats full;
  const std::string expected = outcome_text(general, general_ast, &full);
  for (std::size_t k = 0; k < fasts.size(); ++k) {
    RunStats quick;
    EXPECT_EQ(outcome_text(*fasts[k], fast_asts[k], &quick), expected) << script << which(k);
    EXPECT_EQ(quick.operations, full.operations) << script << which(k);
  }
  if (full.operations == 0) return;
  std::vector<std::uint64_t> fast_limits;
  for (Engine* fast : fasts) fast_limits.push_back(fast->max_operations);
  const std::uint64_t general_limit = general.max_operations;
  for (const std::uint64_t limit : sweep_limits(full.operations, periods)) {
    general.max_operations = limit;
    const std::string general_outcome = outcome_text(general, general_ast);
    for (std::size_t k = 0; k < fasts.size(); ++k) {
      fasts[k]->max_operations = limit;
      EXPECT_EQ(outcome_text(*fasts[k], fast_asts[k]), general_outcome) << script << " limit " << limit << which(k);
    }
  }
  general.max_operations = general_limit;
  RunStats general_again;
  EXPECT_EQ(outcome_text(general, general_ast, &general_again), expected) << script << " run again";
  EXPECT_EQ(general_again.operations, full.operations) << script << " run again";
  for (std::size_t k = 0; k < fasts.size(); ++k) {
    fasts[k]->max_operations = fast_limits[k];
    RunStats fast_again;
    EXPECT_EQ(outcome_text(*fasts[k], fast_asts[k], &fast_again), expected) << script << " run again" << which(k);
    EXPECT_EQ(fast_again.operations, full.operations) << script << " run again" << which(k);
  }
}

inline void expect_same_as_general(Engine& fast, Engine& general, const char* script,
                                   std::span<const std::uint64_t> periods = {}) {
  Engine* const fasts[] = {&fast};
  expect_each_same_as_general(fasts, general, script, periods);
}

// `engine` with a host resolver that answers the name `answer` with 42 and
// knows no other.
inline Engine with_answer_resolver(Engine engine) {
  engine.variable_resolver = [](std::string_view name, std::uint64_t,
                                const EvalCallbackContext&) -> EngineResult<std::optional<Dynamic>> {
    if (name == "answer") return Dynamic::from_int(42);
    return std::nullopt;
  };
  return engine;
}

// expect_same_as_general for each script, on two engines `make` builds
// alike (the second then takes the general path).
template <class Make>
void expect_scripts_same_as_general(std::span<const char* const> scripts, Make make) {
  for (const char* script : scripts) {
    Engine fast = make();
    Engine general = make();
    use_general_path(general);
    expect_same_as_general(fast, general, script);
  }
}

// The same for scripts generated as strings.
template <class Make>
void expect_scripts_same_as_general(const std::vector<std::string>& scripts, Make make) {
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  expect_scripts_same_as_general(std::span<const char* const>(texts), make);
}

// The same at the two optimization levels in turn (`make` given the level),
// each script compiling, ending at the first script that differs.
template <class Make>
void expect_scripts_same_as_general_at_both_levels(const std::vector<std::string>& scripts, Make make) {
  std::size_t k = 0;
  for (const std::string& script : scripts) {
    const OptLevel level = k++ % 2 == 0 ? OptLevel::Basic : OptLevel::Off;
    Engine fast = make(level);
    Engine general = make(level);
    use_general_path(general);
    ASSERT_TRUE(compile(fast, script).has_value()) << script;
    expect_same_as_general(fast, general, script.c_str());
    if (::testing::Test::HasFailure()) return;
  }
}

// Answers a module for the paths "g" and "h": each with a global function
// g(i64), multiplying by 100 in "g"'s and by 1000 in "h"'s (so the newest
// import's shows); any other path is not found.
class FactorModulesResolver final : public ImportResolver {
 public:
  EngineResult<std::shared_ptr<const Module>> resolve(Engine&, std::optional<std::string_view>,
                                                      std::string_view path, Position pos) override {
    if (path != "g" && path != "h") {
      return std::unexpected(eval_error_with(EvalErrorKind::ErrorModuleNotFound, std::string(path), {}, pos));
    }
    const std::int64_t factor = path == "g" ? 100 : 1000;
    Module m;
    EXPECT_TRUE(register_native_fn(
                    m, "g", {kIntType},
                    [factor](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                      return Dynamic::from_int(content(a[0]).as_int() * factor);
                    },
                    {}, FnExposure::Global)
                    .has_value());
    m.build_index();
    return std::make_shared<const Module>(std::move(m));
  }
};

}  // namespace knotwarden::engine::testing
