/*
 * Registers the methods, properties and operators that scripts use on traversals, metrics,
 * executions and rendered texts. Each add function appends rows that pair a name and its parameter
 * types with a native function, and register_result_rows collects them all and hands them to the
 * module in one call. Most bodies are wrapped by on<T>, which checks the receiver first; the real
 * work is done by the terminal and execution functions. The rendering, execute and profile rows of
 * a traversal start a run, while the rows of the result objects only read what a run left behind.
 */
#include "knotwarden/script/terminal/result_types.hpp"

#include <iterator>
#include <string>
#include <utility>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/source/source_options.hpp"
#include "knotwarden/script/terminal/render_terminal.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::EvalResult;
using traversal::TraversalMetrics;

// These words tell rows of the same name apart: to_json exists for a traversal, for metrics and
// for an execution, and profile exists with and without a ProfileType.
constexpr engine::TypeWord kExecutionType = engine::custom_type_word<ScriptExecution>();
constexpr engine::TypeWord kMetricsType = engine::custom_type_word<TraversalMetrics>();
constexpr engine::TypeWord kRenderedType = engine::custom_type_word<RenderedText>();
constexpr engine::TypeWord kProfileTypeType = engine::custom_type_word<traversal::ProfileType>();
constexpr engine::TypeWord kFormatType = engine::custom_type_word<VisualizeFormat>();

// The engine hands only arguments of the declared types, so a receiver of
// another type is a registration bug.
template <class T>
const T* data_of(const Dynamic* v) {
  // Gives null for a null pointer and for a value of another type, so callers need a single check.
  return v != nullptr ? engine::custom_data<T>(*v) : nullptr;
}

// Raised as an ordinary script error, so a wrongly registered row fails the call and does not read
// a value as the wrong type.
engine::EvalError wrong_receiver() {
  return raise_traverser_error(error::make_error(
      error::TraverserError::NotImplemented{"a result method called on a value of another type"}));
}

// Wraps a body so that it runs only with a T in slot 0. The body gets a const reference into that
// argument, valid for the length of the call, and the whole span, so its own arguments start at
// a[1]. It is copied into the closure, and rows outlive the function that builds them, so a body
// must capture by value.
template <class T, class F>
engine::NativeFn on(F body) {
  return [body](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
    const T* self = a.empty() ? nullptr : data_of<T>(a[0]);
    if (self == nullptr) return std::unexpected(wrong_receiver());
    return body(*self, a);
  };
}

Dynamic text(std::string s) { return Dynamic::from_string(engine::ImmutableString(std::move(s))); }

// The defaults describe a method without a second name. Operator rows pass false for method and so
// have to give the empty alias before it.
engine::NativeRow row(std::string_view name, std::vector<engine::TypeWord> params, engine::NativeFn fn,
                      std::string_view alias = {}, bool method = true) {
  engine::NativeRow r;
  r.name = name;
  r.params = std::move(params);
  r.fn = std::move(fn);
  r.flags.method = method;
  r.alias = alias;
  return r;
}

// ---- traversal terminals -------------------------------------------------------

struct RenderMethod {
  std::string_view name;
  std::string_view alias;
  VisualizeFormat format;
};

// Each entry becomes two rows, one without and one with an options argument. A row holds a single
// alias, so the third spelling of the PlantUML method needs an entry of its own.
constexpr RenderMethod kRenderMethods[] = {
    {"to_table", "toTable", VisualizeFormat::kTable},
    {"to_markdown", "toMarkdown", VisualizeFormat::kMarkdown},
    {"to_json", "toJson", VisualizeFormat::kJson},
    {"to_json_schema", "toJsonSchema", VisualizeFormat::kJsonSchema},
    {"to_mermaid", "toMermaid", VisualizeFormat::kMermaid},
    {"to_plantuml", "toPlantuml", VisualizeFormat::kPlantUml},
    {"toPlantUML", {}, VisualizeFormat::kPlantUml},
    {"to_tree", "toTree", VisualizeFormat::kTree},
};

void add_traversal_rows(std::vector<engine::NativeRow>& rows) {
  for (const RenderMethod& m : kRenderMethods) {
    const VisualizeFormat format = m.format;
    // Without an argument nothing is raised: bad source options and failed runs come back as a
    // RenderedText that carries the error.
    rows.push_back(row(m.name, {kTraversalType}, on<ScriptGraphTraversalSource>([format](const auto& t, auto) -> EvalResult {
                         return engine::make_custom(render_traversal(t, format));
                       }),
                       m.alias));
    // With an argument, refused options are raised before the run, while a failed run still comes
    // back as a RenderedText. a[1] accepts a value of any type, and its checking is left to the
    // option parser.
    rows.push_back(row(m.name, {kTraversalType, engine::kDynamicType},
                       on<ScriptGraphTraversalSource>([format](const auto& t, auto a) -> EvalResult {
                         KW_ASSIGN_OR_RETURN(RenderedText r, render_traversal_with_options(t, format, *a[1]));
                         return engine::make_custom(std::move(r));
                       }),
                       m.alias));
  }
  // One function serves both names, so to_string and to_debug of a traversal give the same text.
  const auto spec = on<ScriptGraphTraversalSource>([](const auto& t, auto) -> EvalResult {
    return text(traversal_text(t));
  });
  rows.push_back(row("to_string", {kTraversalType}, spec));
  rows.push_back(row("to_debug", {kTraversalType}, spec));
  // The three overloads differ in where the format comes from: this one asks the traversal and
  // falls back to kAuto, and the other two take it from the call.
  rows.push_back(row("visualize", {kTraversalType}, on<ScriptGraphTraversalSource>([](const auto& t, auto) -> EvalResult {
                       return engine::make_custom(render_traversal(t, source_visualizer_format(t)));
                     })));
  rows.push_back(row("visualize", {kTraversalType, kFormatType},
                     on<ScriptGraphTraversalSource>([](const auto& t, auto a) -> EvalResult {
                       // The dereference is valid because the row declares kFormatType for this
                       // slot, so the engine passes only such a value here.
                       return engine::make_custom(render_traversal(t, *engine::custom_data<VisualizeFormat>(*a[1])));
                     })));
  rows.push_back(row("visualize", {kTraversalType, kFormatType, engine::kDynamicType},
                     on<ScriptGraphTraversalSource>([](const auto& t, auto a) -> EvalResult {
                       KW_ASSIGN_OR_RETURN(RenderedText r, render_traversal_with_options(
                                                               t, *engine::custom_data<VisualizeFormat>(*a[1]), *a[2]));
                       return engine::make_custom(std::move(r));
                     })));
  // The one method that writes its receiver: the variable it was called on
  // keeps the choice, and the copy it answers carries it on.
  rows.push_back(row("set_visualizer", {kTraversalType, kFormatType},
                     [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                       // This row does not use on<T>, whose body sees only a const receiver. The
                       // loop goes down through shared cells, even nested ones, to the innermost
                       // value. Assigning to a[0] itself would replace the cell and leave its
                       // other holders with the old traversal.
                       Dynamic* cell = a[0];
                       while (cell->tag() == engine::DynamicTag::Shared) cell = &cell->as_shared_mut().value;
                       const auto* t = data_of<ScriptGraphTraversalSource>(cell);
                       const VisualizeFormat* format = engine::custom_data<VisualizeFormat>(*a[1]);
                       if (t == nullptr || format == nullptr) return std::unexpected(wrong_receiver());
                       // t points into the cell that is about to be overwritten, so the traversal
                       // is copied out first. set_visualizer works on that local copy and answers
                       // a second one: the first goes back into the cell and the second is
                       // returned.
                       ScriptGraphTraversalSource receiver = *t;
                       ScriptGraphTraversalSource copy = set_visualizer(receiver, *format);
                       *cell = traversal_value(std::move(receiver));
                       return traversal_value(std::move(copy));
                     },
                     "setVisualizer"));
  rows.push_back(row("execute", {kTraversalType}, on<ScriptGraphTraversalSource>([](const auto& t, auto) -> EvalResult {
                       return engine::make_custom(execute_traversal(t, std::nullopt));
                     })));
  // The parameter accepts a value of any type, so execute(5) also gets here. execute_options then
  // reports the wrong type inside the execution, and the script sees no raised error.
  rows.push_back(row("execute", {kTraversalType, engine::kDynamicType},
                     on<ScriptGraphTraversalSource>([](const auto& t, auto a) -> EvalResult {
                       return engine::make_custom(execute_options(t, *a[1]));
                     })));
  // Shared by profile with a type and by profile_with, so both names behave alike. kSteps is the
  // fallback when the argument holds no ProfileType, the same type that profile() uses without an
  // argument.
  const auto profile_with = on<ScriptGraphTraversalSource>([](const auto& t, auto a) -> EvalResult {
    const traversal::ProfileType* type = engine::custom_data<traversal::ProfileType>(*a[1]);
    KW_ASSIGN_OR_RETURN(TraversalMetrics m,
                        profile_terminal(t, type != nullptr ? *type : traversal::ProfileType::kSteps));
    return engine::make_custom(std::move(m));
  });
  rows.push_back(row("profile", {kTraversalType}, on<ScriptGraphTraversalSource>([](const auto& t, auto) -> EvalResult {
                       // A failed run leaves through this macro as a raised error, so a script
                       // that gets metrics knows that the run succeeded.
                       KW_ASSIGN_OR_RETURN(TraversalMetrics m, profile_terminal(t, traversal::ProfileType::kSteps));
                       return engine::make_custom(std::move(m));
                     })));
  rows.push_back(row("profile", {kTraversalType, kProfileTypeType}, profile_with));
  rows.push_back(row("profile_with", {kTraversalType, kProfileTypeType}, profile_with, "profileWith"));
}

// ---- TraversalMetrics ------------------------------------------------------------

void add_metrics_rows(std::vector<engine::NativeRow>& rows) {
  // One closure for to_table, to_string and to_debug, which therefore give the same table.
  const auto table = on<TraversalMetrics>([](const TraversalMetrics& m, auto) -> EvalResult {
    return text(traversal::traversal_metrics_table(m));
  });
  // The get$ prefix marks a property, read as m.duration_ns without parentheses. The value stops
  // at the largest signed 64-bit integer instead of turning negative.
  rows.push_back(row("get$duration_ns", {kMetricsType}, on<TraversalMetrics>([](const TraversalMetrics& m, auto) -> EvalResult {
                       return Dynamic::from_int(metrics_duration_ns(m));
                     })));
  rows.push_back(row("get$metrics", {kMetricsType}, on<TraversalMetrics>([](const TraversalMetrics& m, auto) -> EvalResult {
                       return value_to_dynamic(traversal::metric_rows_to_values(m.metrics));
                     })));
  rows.push_back(row("get$optimizer_rules_applied", {kMetricsType},
                     on<TraversalMetrics>([](const TraversalMetrics& m, auto) -> EvalResult {
                       // Builds a new array in the order in which the metrics list the rules; it
                       // is empty when no rule was applied.
                       engine::Array names;
                       for (const std::string& rule : m.optimizer_rules_applied) names.push_back(text(rule));
                       return Dynamic::from_array(std::move(names));
                     })));
  rows.push_back(row("to_map", {kMetricsType}, on<TraversalMetrics>([](const TraversalMetrics& m, auto) -> EvalResult {
                       return value_to_dynamic(traversal::traversal_metrics_to_map(m));
                     }),
                     "toMap"));
  rows.push_back(row("to_json", {kMetricsType}, on<TraversalMetrics>([](const TraversalMetrics& m, auto) -> EvalResult {
                       auto json = value::value_to_json_text_compact(traversal::traversal_metrics_to_map(m));
                       return text(json ? std::move(*json) : std::string());
                     }),
                     "toJson"));
  rows.push_back(row("to_table", {kMetricsType}, table, "toTable"));
  rows.push_back(row("to_string", {kMetricsType}, table));
  rows.push_back(row("to_debug", {kMetricsType}, table));
}

// ---- Execution -------------------------------------------------------------------

void add_execution_rows(std::vector<engine::NativeRow>& rows) {
  using X = ScriptExecution;
  // The array is built at each read. A script that changes the array it got leaves the execution
  // as it was, and one that reads the property inside a loop pays for the conversion each time.
  rows.push_back(row("get$results", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       return Dynamic::from_array(execution_results(x));
                     })));
  // Unit when the run succeeded, so a script can test the property before it reads a message from
  // the map.
  rows.push_back(row("get$error", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       return x.error ? value_to_dynamic(execution_error_map(*x.error)) : Dynamic::unit();
                     })));
  rows.push_back(row("get$profile", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       // Hands out a copy of the metrics as an object, so a script can go on to
                       // call to_table or read duration_ns. to_map of the execution gives the
                       // profile as a plain map instead.
                       return x.profile ? engine::make_custom(*x.profile) : Dynamic::unit();
                     })));
  rows.push_back(row("get$mutated", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       return Dynamic::from_bool(x.mutated);
                     })));
  rows.push_back(row("get$changes", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       return execution_changes_map(x);
                     })));
  // Only the error counts: a run without results, or one that changed nothing, is ok too. The same
  // closure serves the property and the method, so x.is_ok and x.is_ok() agree.
  const auto is_ok = on<X>([](const X& x, auto) -> EvalResult { return Dynamic::from_bool(!x.error); });
  rows.push_back(row("get$is_ok", {kExecutionType}, is_ok));
  rows.push_back(row("get$isOk", {kExecutionType}, is_ok));
  rows.push_back(row("to_map", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult { return execution_to_map(x); }),
                     "toMap"));
  rows.push_back(row("is_ok", {kExecutionType}, is_ok, "isOk"));
  // A value JSON cannot hold (NaN, an infinity) is the writer's refusal,
  // never an empty text that reads as a result.
  rows.push_back(row("to_json", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       // An error held by the execution is written under "error" and not raised.
                       // What raises here is a graph result that cannot be listed, as a traverser
                       // error, or a refusal of the JSON writer, as a runtime error with the
                       // writer's message.
                       Result<value::Value> whole = execution_json_value(x);
                       if (!whole) return std::unexpected(raise_traverser_error(std::move(whole.error())));
                       auto json = value::value_to_json_text_compact(*whole);
                       if (!json) return std::unexpected(engine::runtime_error_from_string(json.error().message()));
                       return text(std::move(*json));
                     }),
                     "toJson"));
  rows.push_back(row("to_string", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       // kAuto and the default options are only the base: execution_text still
                       // applies the visualizer and render options that the execution carries.
                       return text(execution_text(x, VisualizeFormat::kAuto, RenderOptions{}));
                     })));
  // The JSON text where JSON can hold the results, else the display text.
  rows.push_back(row("to_debug", {kExecutionType}, on<X>([](const X& x, auto) -> EvalResult {
                       // Never raises for a value it cannot show. A graph that cannot be listed
                       // gives the rendered error, and results with a NaN, which JSON refuses,
                       // fall through to the display text.
                       Result<value::Value> whole = execution_json_value(x);
                       if (!whole) return text(error::render_traversal_error_with_help(*whole.error()));
                       if (auto json = value::value_to_json_text_compact(*whole)) return text(std::move(*json));
                       return text(execution_text(x, VisualizeFormat::kAuto, RenderOptions{}));
                     })));
}

// ---- RenderedText ----------------------------------------------------------------

// The text of an operand that is a rendered text or a string.
std::string_view operand_text(const Dynamic& v) {
  // The view borrows from the operand, so it must be used or copied while the argument is alive. A
  // value of another type gives an empty view, which the type pairs below keep from happening.
  if (const RenderedText* r = engine::custom_data<RenderedText>(v)) return r->text;
  return v.tag() == engine::DynamicTag::Str ? v.as_string().view() : std::string_view();
}

void add_rendered_rows(std::vector<engine::NativeRow>& rows) {
  rows.push_back(row("to_string", {kRenderedType}, on<RenderedText>([](const RenderedText& r, auto) -> EvalResult {
                       return text(r.text);
                     })));
  rows.push_back(row("to_debug", {kRenderedType}, on<RenderedText>([](const RenderedText& r, auto) -> EvalResult {
                       // Goes through a string value first, so the output is the debug form of a
                       // string and not the bare text that to_string gives.
                       return text(engine::debug_dynamic(text(r.text)));
                     })));
  // Parameter types match by position, so a rendered text on the left and one on the right need
  // separate rows. Each pair has a rendered text on at least one side.
  const std::pair<engine::TypeWord, engine::TypeWord> pairs[] = {
      {kRenderedType, engine::kStringType}, {engine::kStringType, kRenderedType}, {kRenderedType, kRenderedType}};
  for (const auto& [left, right] : pairs) {
    // Compares the text alone. Truncation and the error play no part, so a failed rendering equals
    // a string with the same characters.
    rows.push_back(row("==", {left, right}, [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                         return Dynamic::from_bool(operand_text(*a[0]) == operand_text(*a[1]));
                       }, {}, false));
  }
  for (const auto& [left, right] : pairs) {
    // Registered for the same pairs as "==" with the opposite comparison, so for each pair exactly
    // one of the two holds.
    rows.push_back(row("!=", {left, right}, [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                         return Dynamic::from_bool(operand_text(*a[0]) != operand_text(*a[1]));
                       }, {}, false));
  }
  for (const auto& [left, right] : pairs) {
    rows.push_back(row("+", {left, right}, [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                         // The left text is copied into a new string before the right one is
                         // appended, so neither operand changes. The answer is a plain string:
                         // truncation and the error stay behind, and is_error() can no longer be
                         // asked of it.
                         std::string joined(operand_text(*a[0]));
                         joined += operand_text(*a[1]);
                         return text(std::move(joined));
                       }, {}, false));
  }
}

}  // namespace

std::vector<engine::NativeRefusal> register_result_rows(engine::Module& module) {
  // Ties each full type name, the one that CustomTypeName gives the engine, to the short name set
  // for scripts. The full names come from the same constants, so a changed constant is followed
  // here without an edit.
  module.set_custom_type(std::string(engine::CustomTypeName<ScriptExecution>::value), "Execution");
  module.set_custom_type(std::string(engine::CustomTypeName<TraversalMetrics>::value), "TraversalMetrics");
  module.set_custom_type(std::string(engine::CustomTypeName<RenderedText>::value), "RenderedText");
  // All rows go to the module in a single call. Rows that the engine turns down come back as a
  // list and are not raised, so the caller has to look at the answer to notice a method that was
  // not registered.
  std::vector<engine::NativeRow> rows;
  add_traversal_rows(rows);
  add_metrics_rows(rows);
  add_execution_rows(rows);
  add_rendered_rows(rows);
  return engine::register_natives(module, rows);
}

}  // namespace knotwarden::script
