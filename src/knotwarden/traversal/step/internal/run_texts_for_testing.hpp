// Runs a recorded traversal (the compiler's record builder) through the
// compiler and the executor over a GraphFixture, for step tests that compare
// results as texts. Not used by the library.
#pragma once

#include <string>
#include <vector>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/plan/path_plan.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"

namespace knotwarden::traversal::step::testing {

// Which paths the run records: every step's whole path, or what the
// driver's path analysis asks for (so traversers merge where nothing reads
// their paths).
enum class RunPaths { kWhole, kAnalysed };

// One text per result (GraphFixture::text, " x<n>" added for a bulk n other
// than 1), or the single text "error: " + the root cause's message.
inline std::vector<std::string> run_texts(GraphFixture& f, const compiler::testing::Traversal& t,
                                          RunPaths paths = RunPaths::kWhole) {
  Result<Pipeline> p = compiler::testing::compile(t);
  if (!p) return {"compile error: " + message(p.error())};
  std::vector<PathRequirement> requirements;
  if (paths == RunPaths::kAnalysed) {
    Result<PathPlan> plan = run_path_analysis(*p, {}, true);
    if (!plan) return {"error: " + error::root_cause(*plan.error()).message()};
    requirements = std::move(plan->per_entry);
  }
  Result<TraverserBatch> out = run_traversal(f.ctx, *p, requirements);
  if (!out) return {"error: " + error::root_cause(*out.error()).message()};
  std::vector<std::string> texts;
  for (const Traverser& tr : *out) {
    std::string text = f.text(tr.value);
    if (tr.bulk != 1) text += " x" + std::to_string(tr.bulk);
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace knotwarden::traversal::step::testing
