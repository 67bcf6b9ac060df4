// Runs a recorded traversal the way a script terminal does, without the
// script: compiles it, declares its source's side effects, runs it to a list
// on a graph and gives each result as the text of its plain value. For the
// compiler's run tests; not used by the library.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/script_form.hpp"
#include "knotwarden/value/text_form.hpp"

namespace knotwarden::traversal::compiler::testing {

// How a result is written: value_text ({"a": 1}) or value_script_text
// (#{a: 1}).
enum class ResultText { kPlain, kScript };

// Compiles `t`, declares its source's side effects and runs it to a list in
// `ctx`; a failure is the text "error: " + the message of the compile error
// or of the run's root cause.
inline std::expected<TraverserBatch, std::string> run_to_batch(TraversalContext& ctx,
                                                                const Traversal& t) {
  Result<step::Pipeline> p = compile(t);
  if (!p) return std::unexpected("error: " + p.error()->message());
  if (Status s = declare_source_side_effects(ctx.side_effect_table(), t.source()); !s) {
    return std::unexpected("error: " + s.error()->message());
  }
  Result<TraverserBatch> out = run_traversal_to_list(ctx, *p);
  if (!out) return std::unexpected("error: " + error::root_cause(*out.error()).message());
  return std::move(*out);
}

namespace run_results_detail {

inline std::vector<std::string> run_in(TraversalContext& ctx, const graph::TraversalGraph& g,
                                       const Traversal& t, ResultText form) {
  std::expected<TraverserBatch, std::string> out = run_to_batch(ctx, t);
  if (!out) return {std::move(out.error())};
  std::vector<std::string> texts;
  for (const Traverser& tr : *out) {
    Result<value::Value> v = graph::resolve_plain_value(g, tr.value);
    if (!v) {
      texts.push_back("error: " + v.error()->message());
    } else {
      texts.push_back(form == ResultText::kPlain ? value::value_text(*v)
                                                 : value::value_script_text(*v));
    }
  }
  return texts;
}

}  // namespace run_results_detail

// The results of `t` run under the graph's read access, or the single text
// "error: " + the message of the compile error or of the run's root cause.
inline std::vector<std::string> run_results(const graph::TraversalGraph& g, const Traversal& t,
                                            ResultText form) {
  TraversalContext ctx;
  ctx.attach_graph(g);
  return run_results_detail::run_in(ctx, g, t, form);
}

// The same under write access: the run's writes stay in `g`.
inline std::vector<std::string> run_results_writing(graph::TraversalGraph& g, const Traversal& t,
                                                    ResultText form) {
  TraversalContext ctx;
  ctx.attach_graph(g, GraphAccess::kWrite);
  return run_results_detail::run_in(ctx, g, t, form);
}

// The script form of the last step of `t` once compiled, modulators aside
// (they are folded into the step they modulate); empty when it fails to
// compile.
inline std::string last_step_text(const Traversal& t) {
  Result<step::Pipeline> p = compile(t);
  if (!p) return {};
  std::string out;
  for (const step::PipelineEntry& e : *p) {
    if (!e.is_modulator()) out = e.step().describe();
  }
  return out;
}

// One row of a table of runs: its name, the traversal and the expected texts.
struct RunCase {
  const char* name;
  Traversal traversal;
  std::vector<std::string> results;
};

}  // namespace knotwarden::traversal::compiler::testing
