// Runs a recorded traversal (the compiler's record builder) through the
// compiler and the executor over a GraphFixture, for step tests that compare
// results as texts. Not used by the library.
#pragma once

#include <string>
#include <vector>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/executor.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"

namespace knotwarden::traversal::step::testing {

// One text per result (GraphFixture::text, " x<n>" added for a bulk n other
// than 1), or the single text "error: " + the root cause's message.
inline std::vector<std::string> run_texts(GraphFixture& f, const compiler::testing::Traversal& t) {
  Result<Pipeline> p = compiler::testing::compile(t);
  if (!p) return {"compile error: " + message(p.error())};
  Result<TraverserBatch> out = run_traversal(f.ctx, *p);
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
