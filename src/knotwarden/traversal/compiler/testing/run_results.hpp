// Runs a recorded traversal the way a script terminal does, without the
// script: compiles it, declares its source's side effects, runs it through
// the driver (optimizer rules and path analysis on, and again with every
// rule off) to a list on a graph and gives each result as the text of its
// plain value. For the compiler's run tests; not used by the library.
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
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/run/terminal.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::traversal::compiler::testing {

// How a result is written: value_text ({"a": 1}) or value_script_text
// (#{a: 1}).
enum class ResultText { kPlain, kScript };

// `t` compiled for the driver over `g`, as a terminal hands it over: the
// source's g.with() options and side effects, and with `rules` false every
// optimizer rule off. Fails as compiling or declaring the side effects does.
inline Result<CompiledTraversal> compiled_for_driver(graph::TraversalGraph& g, GraphAccess access,
                                                     const Traversal& t, bool rules) {
  KW_ASSIGN_OR_RETURN(CompiledTraversal c, compile_for_run(t.source(), &g, access));
  if (!rules) {
    c.with_options.insert("optimizer.disabled",
                          value::Value::list({value::string_value_from_text("all")}));
  }
  return c;
}

namespace run_results_detail {

// Runs `t` through the driver, as a terminal runs it: path analysis on, and
// the optimizer rules on or all of them off.
inline std::vector<std::string> run_driven(graph::TraversalGraph& g, GraphAccess access,
                                           const Traversal& t, ResultText form, bool rules) {
  Result<CompiledTraversal> c = compiled_for_driver(g, access, t, rules);
  if (!c) return {"error: " + c.error()->message()};
  Result<TraverserBatch> out = execute_to_list(*c);
  if (!out) return {"error: " + error::root_cause(*out.error()).message()};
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

// The results with the rules on; when the run gives other results with every
// rule off (run first, in a unit rolled back), a last text "rules off: ..."
// shows them, since a rule must not change what a run gives.
inline std::vector<std::string> run_both(graph::TraversalGraph& g, GraphAccess access,
                                         const Traversal& t, ResultText form) {
  std::vector<std::string> without_rules;
  if (access == GraphAccess::kWrite) {
    const std::uint64_t start = g.begin_unit();
    without_rules = run_driven(g, access, t, form, false);
    g.rollback_unit(start, graph::RollbackReason{});
  } else {
    without_rules = run_driven(g, access, t, form, false);
  }
  std::vector<std::string> with_rules = run_driven(g, access, t, form, true);
  if (without_rules != with_rules) {
    std::string off = "rules off:";
    for (const std::string& r : without_rules) off += " " + r;
    with_rules.push_back(std::move(off));
  }
  return with_rules;
}

}  // namespace run_results_detail

// The results of `t` run through the driver under the graph's read access,
// or the single text "error: " + the message of the compile error or of the
// run's root cause. Run with the rules on and off (see run_both).
inline std::vector<std::string> run_results(const graph::TraversalGraph& g, const Traversal& t,
                                            ResultText form) {
  // Read access: the driver never writes through the pointer.
  return run_results_detail::run_both(const_cast<graph::TraversalGraph&>(g), GraphAccess::kRead,
                                      t, form);
}

// The same under write access: the run's writes stay in `g`.
inline std::vector<std::string> run_results_writing(graph::TraversalGraph& g, const Traversal& t,
                                                    ResultText form) {
  return run_results_detail::run_both(g, GraphAccess::kWrite, t, form);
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
