/*
 * Builds the display limits of a rendering from two sources that scripts control. The options set
 * on a traversal source are laid over the defaults first, and the resulting record is then the
 * base for the argument of a single call. Both steps return a new record and leave their inputs as
 * they were. A bad limit ends the step with an InvalidOption error, so a caller gets either a
 * complete record or none.
 */
#include "knotwarden/script/render/render_options.hpp"

#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::script {
namespace {

Error invalid_option(std::string_view key, std::string reason) {
  return error::make_error(error::TraverserError::InvalidOption{std::string(key), std::move(reason)});
}

// An array's elements as column names: strings as they are, anything else
// by its display text.
std::vector<std::string> column_names(const engine::Array& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const engine::Dynamic& item : items) {
    const SharedView view(item);
    if (view.is(engine::DynamicTag::Str)) {
      names.emplace_back(view.get()->as_string().view());
    } else {
      names.push_back(engine::display_dynamic(item));
    }
  }
  return names;
}

// Returns the first match as a pointer into `options`, or null when the key is absent; the pointer
// lasts no longer than the list does.
const value::Value* option_of(const SourceOptionList& options, std::string_view key) {
  for (const auto& [k, v] : options) {
    if (k.view() == key) return &v;
  }
  return nullptr;
}

}  // namespace

Result<std::uint64_t> positive_render_limit(std::string_view key, const value::Value& v) {
  // Zero and negative integers fail here together with values that are no integer, and all of them
  // share the message below, which quotes the value: 0 gives "expected a positive integer, got 0".
  if (std::optional<std::int64_t> n = v.as_int(); n && *n > 0) return static_cast<std::uint64_t>(*n);
  std::string reason = "expected a positive integer, got ";
  if (const value::Number* n = v.as_number()) {
    reason += value::number_script_text(*n);
  } else if (auto text = value::value_to_json_text_compact(v)) {
    reason += *text;
  }
  return fail(invalid_option(key, std::move(reason)));
}

Result<RenderOptions> render_options_from_source(const SourceOptionList& source_options,
                                                 const RenderOptions& defaults) {
  // Starting from a copy lets the fields other than the two limits pass through unchanged. Rows
  // are checked before items, so when both are bad the error names render.max_rows.
  RenderOptions out = defaults;
  if (source_options.empty()) return out;
  if (const value::Value* rows = option_of(source_options, "render.max_rows")) {
    KW_ASSIGN_OR_RETURN(out.max_rows, positive_render_limit("render.max_rows", *rows));
  }
  if (const value::Value* items = option_of(source_options, "render.max_items")) {
    KW_ASSIGN_OR_RETURN(out.max_items, positive_render_limit("render.max_items", *items));
  }
  return out;
}

Result<std::uint64_t> positive_count_argument(std::string_view key, const engine::Dynamic& v) {
  const SharedView view(v);
  if (view.is(engine::DynamicTag::Int)) {
    const std::int64_t n = view.get()->as_int();
    if (n > 0) return static_cast<std::uint64_t>(n);
    // The noun follows from the key's spelling: "max_rows" with 0 reads "0 is not a positive
    // number of rows", and a key without "row" in it speaks of items.
    const bool rows = key.find("row") != std::string_view::npos;
    return fail(invalid_option(key, std::to_string(n) + " is not a positive number of " + (rows ? "rows" : "items")));
  }
  return fail(invalid_option(key, "expected a positive integer, got " + friendly_type_name_of(v)));
}

Result<RenderOptions> parse_render_argument(const engine::Dynamic& argument, const RenderOptions& base) {
  // Just the two limits are taken over from `base`; columns, widths and row numbers start from the
  // record's own defaults.
  RenderOptions out;
  out.max_rows = base.max_rows;
  out.max_items = base.max_items;
  const SharedView view(argument);
  if (view.is(engine::DynamicTag::Array)) {
    out.columns = column_names(view.get()->as_array());
    return out;
  }
  if (!view.is(engine::DynamicTag::Map)) {
    return fail(invalid_option("options", "expected an array of columns or an options map, got " +
                                              friendly_type_name_of(argument)));
  }
  // Held apart from `out` until the loop ends, because the conflict with no_limit can be judged
  // only once every key has been seen, in whatever order the map gives them.
  std::optional<std::uint64_t> given_rows;
  std::optional<std::uint64_t> given_items;
  bool no_limit = false;
  for (const auto& [key_text, value] : view.get()->as_map()) {
    const std::string_view key = key_text.view();
    const SharedView inner(value);
    // Both spellings fill the same variable, so if a map holds both, the one visited later wins.
    // Errors name the underscore form in either case.
    if (key == "max_rows" || key == "maxRows") {
      KW_ASSIGN_OR_RETURN(given_rows, positive_count_argument("max_rows", value));
    } else if (key == "max_items" || key == "maxItems") {
      KW_ASSIGN_OR_RETURN(given_items, positive_count_argument("max_items", value));
    } else if (key == "no_limit" || key == "noLimit") {
      // A wrong type is refused here, while the layout keys below skip a value of the wrong type
      // and keep the default.
      if (!inner.is(engine::DynamicTag::Bool)) {
        return fail(invalid_option("no_limit", "expected true or false, got " + friendly_type_name_of(value)));
      }
      no_limit = inner.get()->as_bool();
    } else if (key == "columns") {
      if (inner.is(engine::DynamicTag::Array)) out.columns = column_names(inner.get()->as_array());
    } else if (key == "max_width" || key == "maxWidth" || key == "truncate") {
      // Zero is accepted and stored; the test for a negative number has to come before the cast,
      // which would turn -1 into a huge width.
      if (inner.is(engine::DynamicTag::Int) && inner.get()->as_int() >= 0) {
        (key == "truncate" ? out.truncate : out.max_width) = static_cast<std::uint64_t>(inner.get()->as_int());
      }
    } else if (key == "row_numbers" || key == "rowNumbers") {
      if (inner.is(engine::DynamicTag::Bool)) out.row_numbers = inner.get()->as_bool();
    }
  }
  if (no_limit) {
    // Only no_limit: true conflicts; no_limit: false beside max_rows is accepted and changes
    // nothing.
    if (given_rows || given_items) {
      return fail(invalid_option("no_limit",
                                 "no_limit: true removes every display limit and cannot be combined with "
                                 "max_rows or max_items"));
    }
    // Clears the limits inherited from `base` too, so a source limit of 50 rows does not survive a
    // call with no_limit: true.
    out.max_rows.reset();
    out.max_items.reset();
    return out;
  }
  // A limit the call does not give keeps its base value: base 50 rows and 10 items with
  // #{max_rows: 20} gives 20 rows and 10 items.
  if (given_rows) out.max_rows = given_rows;
  if (given_items) out.max_items = given_items;
  return out;
}

}  // namespace knotwarden::script
