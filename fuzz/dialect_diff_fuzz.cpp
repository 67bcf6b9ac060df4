// Differential fuzz target of the traversal dialect inside scripts: the
// input chooses a chain of steps (with child traversals, predicates, keys,
// labels and values drawn from small tables, and now and then a raw token),
// which runs as a script on two copies of the sample graph under small
// limits: one with the optimizer's rules as they stand, one with every rule
// turned off through the graph's own defaults (so the script text, and with
// it every position an error names, is the same). Both runs must end alike:
// the same value, or the same error (kind, message with the failed step and
// the frames, cause, help and position; see same_outcome for what may
// differ). The graph each run leaves must agree too (the chain may write).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

constexpr std::string_view kPropertyKeys[] = {"\"name\"", "\"age\"", "\"lang\"", "\"weight\"", "\"nope\""};
constexpr std::string_view kLabels[] = {"\"person\"", "\"software\"", "\"knows\"", "\"created\"", "\"x\""};
constexpr std::string_view kValues[] = {"1",       "29",    "\"marko\"", "0.5", "true",
                                        "\"lop\"", "()",    "\"java\"",  "-3",  "[1, 2]"};
constexpr std::string_view kPredicates[] = {"P.gt", "P.lt", "P.eq", "P.neq", "P.gte", "P.lte"};
constexpr std::string_view kTextPredicates[] = {"TextP.starting_with", "TextP.containing", "TextP.ending_with",
                                                "TextP.regex"};
constexpr std::string_view kTexts[] = {"\"m\"", "\"a\"", "\"\"", "\"o.*\"", "\"p\""};
// Now and then a raw token, so the parser and the step checks meet chains
// that do not fit.
constexpr std::string_view kTokens[] = {".", "(", ")", ",", "__", "P", "g", "1", "\"", "#{", "}", "[", "]"};

// The parts joined in the order written: the elements of a braced list are
// read left to right, where the operands of a + are read in no fixed order,
// and an input must mean the same script under every compiler.
std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

class ChainWriter {
 public:
  explicit ChainWriter(FuzzInput& in) : in_(in) {}

  std::string start() {
    switch (in_.pick(6)) {
      case 0: return "g.v()";
      case 1: return "g.e()";
      case 2: return "g.v(" + id() + ")";
      case 3: return cat({"g.inject(", value(), ", ", value(), ")"});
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
  std::string key() { return of(kPropertyKeys); }
  std::string label() { return of(kLabels); }
  std::string value() { return of(kValues); }
  std::string id() { return "\"" + std::to_string(in_.pick(14)) + "\""; }
  std::string small() { return std::to_string(in_.pick(4)); }
  std::string predicate() {
    if (in_.pick(3) == 0) return cat({of(kTextPredicates), "(", of(kTexts), ")"});
    if (in_.pick(5) == 0) return cat({"P.within([", value(), ", ", value(), "])"});
    if (in_.pick(6) == 0) return cat({"P.not(", of(kPredicates), "(", value(), "))"});
    return cat({of(kPredicates), "(", value(), ")"});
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
      case 5: return cat({"has(", key(), ", ", value(), ")"});
      case 6: return cat({"has(", key(), ", ", predicate(), ")"});
      case 7: return "has_label(" + label() + ")";
      case 8: return "has_not(" + key() + ")";
      case 9: return cat({"has_id(", id(), ", ", id(), ")"});
      case 10: return "values(" + key() + ")";
      case 11: return "is(" + predicate() + ")";
      case 12: return "where(" + child(depth) + ")";
      case 13: return "not(" + child(depth) + ")";
      case 14: return "dedup()";
      case 15: return "limit(" + small() + ")";
      case 16: return cat({"range(", small(), ", ", std::to_string(in_.pick(6) + 1), ")"});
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
      case 30: return cat({"union(", child(depth), ", ", child(depth), ")"});
      case 31: return cat({"coalesce(", child(depth), ", ", child(depth), ")"});
      case 32: return "local(" + child(depth) + ")";
      case 33: return "repeat(__.out()).times(" + small() + ")";
      case 34: return "filter(" + child(depth) + ")";
      case 35: return "map(" + child(depth) + ")";
      case 36: return "constant(" + value() + ")";
      case 37: return "barrier()";
      case 38: return "sum()";
      case 39: return "max()";
      case 40: return cat({"property(", key(), ", ", value(), ")"});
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

// One line of an outcome. A frame line ("  at #1.0:  steps") keeps its
// address and its text apart, and its marker line becomes the caret's
// place in that text: the padding after a label follows the longest label
// of the error, which a rule that unnested a child changes.
struct Line {
  std::string text;          // the line, or a frame's steps
  std::string frame;         // a frame's address ("1.0"); empty for other lines
  bool marker = false;       // text is the caret's column in the frame above
};

// An outcome as lines, leaving out what the optimizer may change of an
// error: the "plan:" line (with its marker line) it adds when it rewrote a
// pipeline. A marker under a frame line is cut to its first caret: where a
// rule folded a neighbour into the failing step, the marker spans both
// written steps.
std::vector<Line> comparable_lines(const std::string& text) {
  std::vector<Line> out;
  std::size_t at = 0;
  enum class After : std::uint8_t { kOther, kFrame, kPlan } after = After::kOther;
  std::size_t frame_text_at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    const bool marker = after != After::kOther && !line.empty() &&
                        line.find_first_not_of(" ^") == std::string_view::npos;
    const bool frame = line.starts_with("  at #");
    if (marker && after == After::kFrame) {
      const std::size_t caret = line.find('^');
      out.push_back({std::to_string(caret >= frame_text_at ? caret - frame_text_at : 0), {}, true});
    } else if (frame) {
      const std::size_t colon = line.find(':');
      const std::size_t steps = line.find_first_not_of(' ', colon + 1);
      frame_text_at = steps == std::string_view::npos ? line.size() : steps;
      out.push_back({std::string(line.substr(frame_text_at)), std::string(line.substr(6, colon - 6)), false});
    } else if (!marker && !line.starts_with("  plan: ")) {
      out.push_back({std::string(line), {}, false});
    }
    after = line.starts_with("  plan: ") ? After::kPlan : frame ? After::kFrame : After::kOther;
    at = end + 1;
  }
  return out;
}

// The number and name of the failed step a headline names, if it is one.
std::optional<std::pair<std::string, std::string>> failed_step(const std::string& line) {
  const std::size_t step = line.find("Step #");
  if (step == std::string::npos) return std::nullopt;
  const std::size_t quote = line.find(" '", step);
  const std::size_t close = line.find("' execution failed", step);
  if (quote == std::string::npos || close == std::string::npos || close < quote) return std::nullopt;
  return std::pair{line.substr(step + 6, quote - step - 6), line.substr(quote + 2, close - quote - 2)};
}

// Whether `inner` lies inside `outer` (an address that extends it).
bool extends_address(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '.';
}

// Whether the two outcomes agree. The headline may name the written step a
// rule made the failing step of: one with the written neighbours it folded
// in (out_e().has_label("person") where the plain plan fails at out_e()),
// or the written step whose child a rule unnested (where(__.has("name"))
// where the plain plan fails inside the child, whose frames it then has
// no more). All else must be equal.
bool same_outcome(const std::string& with_rules, const std::string& without_rules) {
  const std::vector<Line> on = comparable_lines(with_rules);
  std::vector<Line> off = comparable_lines(without_rules);
  std::optional<std::pair<std::string, std::string>> on_step;
  std::optional<std::pair<std::string, std::string>> off_step;
  for (const Line& l : on) {
    if (!on_step && l.frame.empty() && !l.marker) on_step = failed_step(l.text);
  }
  for (const Line& l : off) {
    if (!off_step && l.frame.empty() && !l.marker) off_step = failed_step(l.text);
  }
  if (on_step && off_step && extends_address(off_step->first, on_step->first)) {
    // The frames inside the step the plan names, with their markers.
    std::vector<Line> kept;
    bool dropping = false;
    for (Line& l : off) {
      const bool plain = l.frame.empty() && !l.marker;
      if (!l.frame.empty()) dropping = extends_address(l.frame, on_step->first);
      if (plain) dropping = false;
      if (!dropping) kept.push_back(std::move(l));
    }
    off = std::move(kept);
  }
  if (on.size() != off.size()) return false;
  for (std::size_t i = 0; i < on.size(); ++i) {
    if (on[i].text == off[i].text && on[i].frame == off[i].frame && on[i].marker == off[i].marker) continue;
    const auto a = failed_step(on[i].text);
    const auto b = failed_step(off[i].text);
    if (!a || !b || a->second.find(b->second) == std::string::npos) return false;
    if (a->first != b->first && !extends_address(b->first, a->first)) return false;
    const std::size_t step = on[i].text.find("Step #");
    if (on[i].text.substr(0, step) != off[i].text.substr(0, step)) return false;
  }
  return true;
}

std::string graph_state(const std::shared_ptr<graph::SharedGraph>& g) {
  return outcome(g, "[g.v().order().by(\"id\").value_map().to_list(), g.e().order().by(\"id\").value_map().to_list()]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  ChainWriter w(in);
  // One statement each, for the reason cat() gives.
  std::string text = w.start();
  text += w.chain(6, 2);
  text += w.terminal();
  const auto on = sample_graph(false);
  const auto off = sample_graph(true);
  const std::string with_rules = outcome(on, text);
  const std::string without_rules = outcome(off, text);
  if (!same_outcome(with_rules, without_rules) || graph_state(on) != graph_state(off)) {
    std::fprintf(stderr, "script: %s\noptimizer on:  %s\noptimizer off: %s\n", text.c_str(), with_rules.c_str(),
                 without_rules.c_str());
    std::abort();
  }
  return 0;
}
