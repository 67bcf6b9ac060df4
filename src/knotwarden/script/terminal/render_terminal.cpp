/*
 * Sends a traversal to script_terminal as a display, execute or profile request and unpacks the
 * answer. Options are read before the request is made, so a refused option means that nothing
 * runs. The answer is a variant picked by index (1 for a profile, 2 for an execution, 3 for a
 * display), and another index is reported as another_kind_of_answer. Failures leave by different
 * ways: render_traversal puts them into a RenderedText, the execute functions into a
 * ScriptExecution, and profile_terminal raises them.
 */
#include "knotwarden/script/terminal/render_terminal.hpp"

#include <cstdint>
#include <utility>

#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/render/dynamic_text.hpp"
#include "knotwarden/script/render/render_options.hpp"
#include "knotwarden/script/render/schema_render.hpp"
#include "knotwarden/script/source/source_options.hpp"
#include "knotwarden/script/terminal/script_terminal.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

// Stores a copy of the error next to its text, so the result does not depend on the caller's
// Error. The non-null pointer is what makes is_error() true.
RenderedText error_text(const Error& error) {
  return RenderedText{error::render_traversal_error_with_help(*error), std::nullopt,
                      std::make_shared<const error::TraverserError>(*error)};
}

// What a display request hands the runner to draw rows and schemas with.
traversal::DisplayRenderer result_renderer() {
  traversal::DisplayRenderer r;
  r.schema = visualize_schema_payload;
  // Draws the rows as they are handed in. The count and the cut flag come from the caller and are
  // passed on, since the row list alone cannot tell that rows were dropped.
  r.rows = [](std::vector<value::Value> rows, VisualizeFormat format, const RenderOptions& options,
              std::uint64_t rows_shown, bool rows_cut) {
    return render_results(rows, format, options, rows_shown, rows_cut);
  };
  return r;
}

// Reads the options in layers: the defaults, then those of the traversal, then the argument parsed
// on top of that result. A null argument means that the call gave none, and the first failing
// layer ends the reading.
Result<RenderOptions> options_for(const ScriptGraphTraversalSource& t, const engine::Dynamic* argument) {
  KW_ASSIGN_OR_RETURN(RenderOptions options, render_options_from_source(t.options, RenderOptions{}));
  if (argument == nullptr) return options;
  return parse_render_argument(*argument, options);
}

// Puts the terminal's name before the option, so "profile" is reported as "execute.profile".
Error execute_option_error(std::string_view name, std::string reason) {
  return error::make_error(
      error::TraverserError::InvalidOption{"execute." + std::string(name), std::move(reason)});
}

// The enum value serves as a bit mask here, so it has to be non-zero for the test in
// execute_options to find it.
constexpr std::uint32_t kMemoryBit = static_cast<std::uint32_t>(traversal::ProfileType::kMemory);

// The profile-type bits of one element of `profile_types`.
std::optional<std::uint32_t> profile_type_bits(const engine::Dynamic& element) {
  const SharedView view(element);
  if (const traversal::ProfileType* p = view.custom<traversal::ProfileType>()) {
    return static_cast<std::uint32_t>(*p);
  }
  // The spelling must match exactly: "memory" and "Memory" are taken, while "MEMORY" gives
  // nullopt, which the caller reports as an unknown type.
  if (view.is(engine::DynamicTag::Str)) {
    const std::string_view s = view.get()->as_string().view();
    if (s == "memory" || s == "Memory") return kMemoryBit;
  }
  return std::nullopt;
}

// The profile setting an options map asks for: none, or profiling with
// those bits.
Result<std::optional<std::uint32_t>> read_execute_options(const engine::Dynamic& options) {
  const SharedView view(options);
  if (!view.is(engine::DynamicTag::Map)) {
    return fail(execute_option_error("options", "expected a map such as #{profile: true}, got " +
                                                    friendly_type_name_of(options)));
  }
  // Both start unset so that a key left out can be told from `false` or an empty list. The checks
  // after the loop depend on that difference.
  std::optional<bool> profile;
  std::optional<std::uint32_t> types;
  for (const auto& [key_text, value] : view.get()->as_map()) {
    const std::string_view key = key_text.view();
    const SharedView inner(value);
    if (key == "profile") {
      if (!inner.is(engine::DynamicTag::Bool)) {
        return fail(execute_option_error("profile", "expected true or false, got " + friendly_type_name_of(value)));
      }
      profile = inner.get()->as_bool();
    } else if (key == "profile_types") {
      if (!inner.is(engine::DynamicTag::Array)) {
        return fail(execute_option_error("profile_types", "expected a list such as [ProfileType.Memory], got " +
                                                              friendly_type_name_of(value)));
      }
      // Bits are joined with OR, so naming a type twice changes nothing. An empty list leaves 0
      // but still sets types, which asks for profiling.
      std::uint32_t bits = 0;
      for (const engine::Dynamic& element : inner.get()->as_array()) {
        const std::optional<std::uint32_t> b = profile_type_bits(element);
        if (!b) {
          ItemLimit unlimited;
          return fail(execute_option_error("profile_types",
                                           "unknown profile type " + render_dynamic_text(element, unlimited, 128) +
                                               "; known: ProfileType.Memory (\"memory\")"));
        }
        bits |= *b;
      }
      types = bits;
    } else {
      return fail(execute_option_error(key, "unknown option; execute() accepts profile, profile_types"));
    }
  }
  // Checked after the loop because either key may come first. Only an explicit false conflicts; an
  // unset optional does not equal false.
  if (profile == false && types) {
    return fail(execute_option_error("profile_types",
                                     "profile types need profiling: drop `profile: false` or the types"));
  }
  // The inner optional says whether to profile and its bits say how. `profile: true` alone gives
  // 0, a memory type gives kMemoryBit, and an empty map or `profile: false` gives no value. The 0
  // must be wrapped in an optional to stay apart from that last case.
  if (types) return types;
  if (profile == true) return std::optional<std::uint32_t>(0);
  return std::optional<std::uint32_t>();
}

}  // namespace

VisualizeFormat source_visualizer_format(const ScriptGraphTraversalSource& t) {
  return source_visualizer(t).value_or(VisualizeFormat::kAuto);
}

RenderedText render_traversal(const ScriptGraphTraversalSource& t, VisualizeFormat format,
                              const engine::Dynamic* argument) {
  Result<RenderOptions> options = options_for(t, argument);
  if (!options) return error_text(options.error());
  traversal::terminal::Display request;
  request.options = std::move(*options);
  // A rendering can also write, so the request says read-only only when traversal_writes finds no
  // write.
  request.read_only = !traversal_writes(t);
  request.format = format;
  request.renderer = result_renderer();
  TerminalAnswer answer = script_terminal(t, std::move(request));
  // The index is checked before std::get, which would throw on another alternative.
  if (answer.index() != 3) return error_text(another_kind_of_answer());
  Result<RenderOutcome>& outcome = std::get<3>(answer);
  if (!outcome) return error_text(outcome.error());
  return RenderedText{std::move(outcome->text), outcome->truncation, nullptr};
}

engine::EngineResult<RenderedText> render_traversal_with_options(const ScriptGraphTraversalSource& t,
                                                                 VisualizeFormat format,
                                                                 const engine::Dynamic& argument) {
  // Reads the options only to raise early and drops the result; render_traversal reads them again.
  // A failure after this point comes back as a RenderedText instead of being raised.
  if (Result<RenderOptions> checked = options_for(t, &argument); !checked) {
    return std::unexpected(raise_traverser_error(std::move(checked.error())));
  }
  return render_traversal(t, format, &argument);
}

ScriptExecution execute_traversal(const ScriptGraphTraversalSource& t,
                                  std::optional<traversal::ProfileType> profile) {
  TerminalAnswer answer = script_terminal(t, traversal::terminal::Execute{profile});
  if (answer.index() != 2) return new_script_execution({}, another_kind_of_answer(), std::nullopt, t);
  traversal::ExecuteAnswer& got = std::get<2>(answer);
  ScriptExecution out = new_script_execution(std::move(got.results), std::move(got.error), std::move(got.profile), t);
  // new_script_execution leaves the flags false, so they are filled in here. The moves above took
  // the results, error and profile out of the answer but left its flags intact.
  out.mutated = got.mutated;
  out.data = got.data;
  out.schema = got.schema;
  out.definitions = got.definitions;
  return out;
}

ScriptExecution execute_options(const ScriptGraphTraversalSource& t, const engine::Dynamic& options) {
  Result<std::optional<std::uint32_t>> setting = read_execute_options(options);
  if (!setting) return new_script_execution({}, std::move(setting.error()), std::nullopt, t);
  std::optional<traversal::ProfileType> profile;
  // A present setting asks for profiling even with 0 bits: 0 gives kSteps, and the memory bit
  // gives kMemory. Without a setting the profile stays empty.
  if (*setting) profile = (**setting & kMemoryBit) != 0 ? traversal::ProfileType::kMemory : traversal::ProfileType::kSteps;
  return execute_traversal(t, profile);
}

engine::EngineResult<traversal::TraversalMetrics> profile_terminal(const ScriptGraphTraversalSource& t,
                                                                   traversal::ProfileType type) {
  TerminalAnswer answer = script_terminal(t, traversal::terminal::Profile{type});
  // An unexpected answer and a failed run are both raised, since bare metrics have no place to
  // hold an error.
  if (answer.index() != 1) return std::unexpected(raise_traverser_error(another_kind_of_answer()));
  Result<traversal::TraversalMetrics>& metrics = std::get<1>(answer);
  if (!metrics) return std::unexpected(raise_traverser_error(std::move(metrics.error())));
  return std::move(*metrics);
}

}  // namespace knotwarden::script
