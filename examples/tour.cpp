// A short tour of what the engine can do today, run by `make run`: the
// built-in "modern" sample graph, a predicate filter over its people, a few
// math() equations, how a failing equation is reported to a user, and a
// `vesk` script run by the scripting engine.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/math_expr/math_errors.hpp"
#include "knotwarden/value/math_expr/math_eval.hpp"
#include "knotwarden/value/math_expr/parser.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/predicate/predicate_eval.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace {

using knotwarden::graph::TraversalGraph;
using knotwarden::graph::ElementRef;
namespace value = knotwarden::value;

// Constant equations read no traverser, side effect or graph.
class ConstantScope final : public value::MathScope {
 public:
  // The caller gets a reference, so the value has to be a member that lives as long as the scope,
  // not a temporary.
  const value::TraverserValue& current() const override { return current_; }
  std::size_t modulator_count() const override { return 0; }
  knotwarden::Result<std::optional<value::TraverserValue>> project(
      std::size_t, const value::TraverserValue&) override {
    // This is a successful Result that holds an empty optional: nothing to project, as opposed to
    // an error.
    return std::nullopt;
  }
  std::optional<value::TraverserValue> side_effect(std::string_view) override {
    return std::nullopt;
  }
  std::optional<value::TraverserValue> path_label(std::string_view) override {
    return std::nullopt;
  }
  std::optional<value::Value> property_value(const value::TraverserValue&) const override {
    return std::nullopt;
  }
  const value::PropertyMap* element_properties(const value::TraverserValue&) const override {
    return nullptr;
  }

 private:
  value::TraverserValue current_ = value::TraverserValue::computed(value::Value::integer(0));
};

// Gives one property as printable text: "-" when the key is absent, a string's own characters, and
// value_text's form for other kinds. The result is an owned copy, so it doesn't depend on the map
// afterwards.
std::string property_text(const value::PropertyMap& properties, std::string_view key) {
  const value::Value* v = properties.find(key);
  if (v == nullptr) return "-";
  if (const auto* s = v->as_string()) return std::string(s->view());
  return value::value_text(*v);
}

void show_graph(const TraversalGraph& g) {
  // The casts make the counts match %llu whatever integer type the graph returns; a mismatch in a
  // variadic call is undefined behaviour.
  std::printf("The modern graph: %llu vertices, %llu edges\n",
              static_cast<unsigned long long>(g.live_vertex_count()),
              static_cast<unsigned long long>(g.live_edge_count()));
  for (const ElementRef r : g.vertices()) {
    // Dereferenced without a null check because r comes from this same graph's own listing, and g
    // is const here.
    const auto& v = *g.vertex(r);
    // A string_view need not end in a null byte, which %s relies on, so each view is copied into a
    // std::string. Those temporaries last until the printf call has returned.
    std::printf("  v[%s] %-8s name=%s\n", std::string(v.id.view()).c_str(),
                std::string(v.labels.empty() ? std::string_view("-") : v.labels[0].view()).c_str(),
                property_text(v.properties, "name").c_str());
  }
  for (const ElementRef r : g.edges()) {
    const auto& e = *g.edge(r);
    const auto& from = *g.vertex(g.edge_source(r));
    const auto& to = *g.vertex(g.edge_target(r));
    // Kept in a named local so that what *props refers to stays alive through the printf below.
    const knotwarden::graph::EdgeProperties props = g.edge_properties(e);
    std::printf("  e[%s] %s -%s-> %s weight=%s\n", std::string(e.id.view()).c_str(),
                std::string(from.id.view()).c_str(),
                std::string(g.edge_label_text(e.label).value_or("-")).c_str(),
                std::string(to.id.view()).c_str(),
                property_text(*props, "weight").c_str());
  }
}

void show_predicate(const TraversalGraph& g) {
  using value::Predicate;
  using Op = value::PredicateOperand;
  // Both bounds are strict: of the ages 29, 27, 32 and 35, the filter keeps 29 and 32, and 35
  // itself is left out.
  const Predicate p = Predicate::and_(Predicate::gt(Op::integer(28)), Predicate::lt(Op::integer(35)));
  std::printf("\nPeople whose age satisfies %s:\n", value::fmt_predicate(p).c_str());
  for (const ElementRef r : g.vertices()) {
    const value::PropertyMap& props = g.vertex(r)->properties;
    const value::Value* age = props.find("age");
    // Vertices without an age, such as the software ones, are passed over before the predicate
    // sees them.
    if (age == nullptr) continue;
    // The test can fail (a value the predicate cannot compare): a failure
    // is shown, and only a true answer lists the person.
    const knotwarden::Result<bool> matches = value::test_predicate_on_value(p, *age);
    if (!matches.has_value()) {
      std::printf("%s\n", knotwarden::error::render_traversal_error_with_help(*matches.error()).c_str());
    } else if (*matches) {
      std::printf("  %s (%s)\n", property_text(props, "name").c_str(),
                  value::value_text(*age).c_str());
    }
  }
}

void show_math() {
  std::printf("\nmath():\n");
  ConstantScope scope;
  // 2^3^2 shows the grouping of powers (512 from the right, 64 from the left), and "1 +" lacks an
  // operand, so it takes the syntax error branch.
  for (const std::string_view expr : {"2^3^2", "-7 % 3", "log2(3)", "sqrt(2) * sqrt(2)", "1 +"}) {
    auto program = value::compile_math_expr(expr);
    if (!program) {
      // A parse failure carries the parser's own error type; joined with the expression text it
      // becomes a general Error, which the renderer used for run failures also accepts.
      const knotwarden::Error error = value::math_syntax_error(expr, program.error());
      std::printf("  %s\n%s\n", std::string(expr).c_str(),
                  knotwarden::error::render_traversal_error_with_help(*error).c_str());
      continue;
    }
    auto result = value::run_math_program(expr, *program, {}, scope);
    if (result) {
      // Seventeen significant digits identify a double exactly, so rounding stays visible: sqrt(2)
      // * sqrt(2) prints 2.0000000000000004, not 2.
      std::printf("  %-18s = %.17g\n", std::string(expr).c_str(), *result);
    } else {
      std::printf("%s\n", knotwarden::error::render_traversal_error_with_help(*result.error()).c_str());
    }
  }
}

void show_script() {
  // The raw string starts and ends with a newline, which puts the script and the result line on
  // lines of their own. The final names has no semicolon and is the script's value: "marko josh ",
  // with a trailing space.
  static constexpr std::string_view kScript = R"(
let people = [["marko", 29], ["vadas", 27], ["josh", 32], ["peter", 35]];
let names = "";
for p in people {
  if p[1] > 28 && p[1] < 35 { names += p[0] + " "; }
}
names
)";
  std::printf("\nA vesk script:%s", std::string(kScript).c_str());
  knotwarden::engine::Engine engine = knotwarden::engine::Engine::for_scripts();
  const auto result = knotwarden::engine::eval_script(engine, kScript);
  if (result.has_value()) {
    std::printf("  => %s\n", knotwarden::engine::display_dynamic(*result).c_str());
  } else {
    std::printf("  failed: %s\n", result.error()->message().c_str());
  }
}

}  // namespace

// Failures inside the sections are printed and not passed up, so the exit status is 0 even when an
// equation or the script fails.
int main() {
  const TraversalGraph g = knotwarden::graph::build_modern_graph();
  show_graph(g);
  show_predicate(g);
  show_math();
  show_script();
  return 0;
}
