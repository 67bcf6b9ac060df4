// Differential fuzz target of the traversal dialect inside scripts: the
// input chooses a chain of steps (with child traversals, predicates, keys,
// labels and values drawn from small tables, and now and then a raw token),
// which runs as a script on two copies of the sample graph under small
// limits: one with the optimizer's rules as they stand, one with every rule
// turned off through the graph's own defaults (so the script text, and with
// it every position an error names, is the same). Both runs must end alike:
// the same value, or the same error (kind, message, cause, help and
// position; see without_plan_details for what may differ). The graph each
// run leaves must agree too (the chain may write).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/value.hpp"

namespace {

using knotwarden::fuzz::FuzzInput;
namespace script = knotwarden::script;
namespace graph = knotwarden::graph;

constexpr std::string_view kKeys[] = {"\"name\"", "\"age\"", "\"lang\"", "\"weight\"", "\"nope\""};
constexpr std::string_view kLabels[] = {"\"person\"", "\"software\"", "\"knows\"", "\"created\"", "\"x\""};
constexpr std::string_view kValues[] = {"1",       "29",    "\"marko\"", "0.5", "true",
                                        "\"lop\"", "()",    "\"java\"",  "-3",  "[1, 2]"};
constexpr std::string_view kPredicates[] = {"P.gt", "P.lt", "P.eq", "P.neq", "P.gte", "P.lte"};
constexpr std::string_view kTextPredicates[] = {"P.starting_with", "P.containing", "P.ending_with",
                                                "P.regex"};
constexpr std::string_view kTexts[] = {"\"m\"", "\"a\"", "\"\"", "\"o.*\"", "\"p\""};
// Now and then a raw token, so the parser and the step checks meet chains
// that do not fit.
constexpr std::string_view kTokens[] = {".", "(", ")", ",", "__", "P", "g", "1", "\"", "#{", "}", "[", "]"};

class ChainWriter {
 public:
  explicit ChainWriter(FuzzInput& in) : in_(in) {}

  std::string start() {
    switch (in_.pick(6)) {
      case 0: return "g.v()";
      case 1: return "g.e()";
      case 2: return "g.v(" + id() + ")";
      case 3: return "g.inject(" + value() + ", " + value() + ")";
      case 4: return "g.v().has_label(" + label() + ")";
      default: return "g.e(" + id() + ")";
    }
  }

  // Up to `steps` steps, children at most `depth` deep.
  std::string chain(int steps, int depth) {
    std::string out;
    const int n = static_cast<int>(in_.pick(static_cast<std::size_t>(steps) + 1));
    for (int i = 0; i < n && !in_.empty(); ++i) out += "." + step(depth);
    return out;
  }

  std::string terminal() {
    switch (in_.pick(5)) {
      case 0: return ".to_list()";
      case 1: return ".count().next()";
      case 2: return ".fold().next()";
      case 3: return ".to_set().to_list().len()";
      default: return ".limit(5).to_list()";
    }
  }

 private:
  template <std::size_t N>
  std::string of(const std::string_view (&table)[N]) {
    return std::string(table[in_.pick(N)]);
  }
  std::string key() { return of(kKeys); }
  std::string label() { return of(kLabels); }
  std::string value() { return of(kValues); }
  std::string id() { return "\"" + std::to_string(in_.pick(14)) + "\""; }
  std::string small() { return std::to_string(in_.pick(4)); }
  std::string predicate() {
    if (in_.pick(3) == 0) return of(kTextPredicates) + "(" + of(kTexts) + ")";
    if (in_.pick(5) == 0) return "P.within([" + value() + ", " + value() + "])";
    if (in_.pick(6) == 0) return "P.not(" + of(kPredicates) + "(" + value() + "))";
    return of(kPredicates) + "(" + value() + ")";
  }
  std::string child(int depth) {
    if (depth <= 0) return "__.identity()";
    std::string c = "__";
    switch (in_.pick(4)) {
      case 0: c += ".out()"; break;
      case 1: c += ".values(" + key() + ")"; break;
      case 2: c += ".has(" + key() + ")"; break;
      default: c += ".identity()"; break;
    }
    return c + chain(2, depth - 1);
  }

  std::string step(int depth) {
    switch (in_.pick(44)) {
      case 0: return "out()";
      case 1: return "in(" + label() + ")";
      case 2: return "both()";
      case 3: return "out_e()";
      case 4: return "in_v()";
      case 5: return "has(" + key() + ", " + value() + ")";
      case 6: return "has(" + key() + ", " + predicate() + ")";
      case 7: return "has_label(" + label() + ")";
      case 8: return "has_not(" + key() + ")";
      case 9: return "has_id(" + id() + ", " + id() + ")";
      case 10: return "values(" + key() + ")";
      case 11: return "is(" + predicate() + ")";
      case 12: return "where(" + child(depth) + ")";
      case 13: return "not(" + child(depth) + ")";
      case 14: return "dedup()";
      case 15: return "limit(" + small() + ")";
      case 16: return "range(" + small() + ", " + std::to_string(in_.pick(6) + 1) + ")";
      case 17: return "skip(" + small() + ")";
      case 18: return "count()";
      case 19: return "fold()";
      case 20: return "unfold()";
      case 21: return "group_count()";
      case 22: return "order()";
      case 23: return "order().by(" + key() + ")";
      case 24: return "id()";
      case 25: return "label()";
      case 26: return "value_map()";
      case 27: return "path()";
      case 28: return "as(\"a\")";
      case 29: return "select(\"a\")";
      case 30: return "union(" + child(depth) + ", " + child(depth) + ")";
      case 31: return "coalesce(" + child(depth) + ", " + child(depth) + ")";
      case 32: return "local(" + child(depth) + ")";
      case 33: return "repeat(__.out()).times(" + small() + ")";
      case 34: return "filter(" + child(depth) + ")";
      case 35: return "map(" + child(depth) + ")";
      case 36: return "constant(" + value() + ")";
      case 37: return "barrier()";
      case 38: return "sum()";
      case 39: return "max()";
      case 40: return "property(" + key() + ", " + value() + ")";
      case 41: return "drop()";
      case 42: return "side_effect(" + child(depth) + ")";
      default: {
        std::string raw;
        const std::size_t n = in_.pick(3) + 1;
        for (std::size_t i = 0; i < n; ++i) raw += of(kTokens);
        return raw;
      }
    }
  }

  FuzzInput& in_;
};

std::shared_ptr<graph::SharedGraph> sample_graph(bool optimizer_off) {
  graph::TraversalGraph g = graph::build_modern_graph();
  if (!optimizer_off) return graph::SharedGraph::make(std::move(g));
  knotwarden::value::ValueList rules;
  for (std::string_view rule : knotwarden::traversal::kOptimizerRuleNames) {
    rules.push_back(knotwarden::value::Value::string(rule));
  }
  graph::ExecutionPolicy policy;
  policy.defaults.insert("optimizer.disabled", knotwarden::value::Value::list(std::move(rules)));
  return graph::SharedGraph::make(graph::TraversalGraph::with_execution_policy(std::move(g), std::move(policy)));
}

std::string outcome(const std::shared_ptr<graph::SharedGraph>& g, const std::string& text) {
  script::ScriptRunInput in;
  in.script = text;
  in.limits.max_operations = 200000;
  in.limits.max_string_size = 1 << 16;
  in.limits.max_array_size = 2000;
  in.limits.max_map_size = 2000;
  in.authorizer = std::make_shared<knotwarden::access::PolicyAuthorizer>(knotwarden::access::AccessPolicy::allow_all());
  const script::RaisedErrorScope raised;
  script::RunResult r = script::script_job_body(g, in, /*atomic=*/false);
  if (r) return "value: " + knotwarden::engine::debug_dynamic(*r);
  return "error: " + std::string(r.error()->variant_name()) + ": " + r.error()->message();
}

// What the optimizer may change of an error: the "plan:" line (with its
// marker line) it adds when it rewrote the pipeline, the frames of the
// traversals the error passed through (they quote the plan that ran, and a
// rule may have rewritten a child in place), and the step addresses, which
// count positions of that plan, and the failed step's name, which is the
// plan's spelling of it. What stays compared: the error's kind, the rest of
// its headline, its cause, its help and the script position.
std::string without_plan_details(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  bool skip_marker = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    const bool frame = line.starts_with("  plan: ") || line.starts_with("  at #");
    const bool marker = skip_marker && line.find_first_not_of(" ^") == std::string_view::npos;
    skip_marker = frame;
    if (!frame && !marker) {
      std::string kept(line);
      for (std::size_t hash = kept.find('#'); hash != std::string::npos; hash = kept.find('#', hash + 1)) {
        std::size_t digits = hash + 1;
        while (digits < kept.size() && (std::isdigit(static_cast<unsigned char>(kept[digits])) != 0 ||
                                        kept[digits] == '.')) {
          ++digits;
        }
        if (digits > hash + 1) kept.replace(hash + 1, digits - hash - 1, "N");
      }
      // The failed step as the plan spells it (a rule may have folded its
      // neighbour into it: out_e("person") for out_e().has_label("person")).
      if (const std::size_t step = kept.find("Step #N '"); step != std::string::npos) {
        const std::size_t name = step + 9;
        if (const std::size_t close = kept.find("' execution failed", name); close != std::string::npos) {
          kept.erase(name, close - name);
        }
      }
      out += kept;
      out += '\n';
    }
    at = end + 1;
  }
  return out;
}

std::string graph_state(const std::shared_ptr<graph::SharedGraph>& g) {
  return outcome(g, "[g.v().order().by(\"id\").value_map().to_list(), g.e().order().by(\"id\").value_map().to_list()]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  ChainWriter w(in);
  const std::string text = w.start() + w.chain(6, 2) + w.terminal();
  const auto on = sample_graph(false);
  const auto off = sample_graph(true);
  const std::string with_rules = without_plan_details(outcome(on, text));
  const std::string without_rules = without_plan_details(outcome(off, text));
  if (with_rules != without_rules || graph_state(on) != graph_state(off)) {
    std::fprintf(stderr, "script: %s\noptimizer on:  %s\noptimizer off: %s\n", text.c_str(), with_rules.c_str(),
                 without_rules.c_str());
    std::abort();
  }
  return 0;
}
