// JSON path keys: jpath("$.meta.tags[0]") parses a path once, and every
// step that takes a property key takes the path in its place. Paths print
// in their canonical text and compare segment by segment.
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/internal/value_blocks.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::EvalResult;

// Returns a copy of the shared reference, so the path stays alive after the view is gone. The
// result is null when the value holds no path.
value::JsonPathRef json_path_in(const Dynamic& v) {
  const SharedView view(v);
  const value::JsonPathRef* path = view.custom<value::JsonPathRef>();
  return path != nullptr ? *path : nullptr;
}

EvalResult jpath_of_text(const engine::CallContext*, std::span<Dynamic*> a) {
  auto text = engine::read_as_string(*a[0]);
  if (!text) return std::unexpected(data_type_mismatch("string", *a[0]));
  std::expected<value::JsonPath, std::string> parsed = value::parse_json_path(text->text());
  if (!parsed) {
    // The error carries both the text as written and the parser's reason, so the script sees which
    // path was refused and why.
    return std::unexpected(raise_traverser_error(error::box_value_error(
        error::ValueOpError::InvalidJsonPath{std::string(text->text()), std::move(parsed.error())})));
  }
  // The parsed path is shared and const, so values that hold the same reference can rely on it not
  // changing.
  return engine::make_custom(value::JsonPathRef(std::make_shared<const value::JsonPath>(std::move(*parsed))));
}

// Serves to_string and to_debug alike. A value without a path gives an empty string, not an error.
EvalResult jpath_text(const engine::CallContext*, std::span<Dynamic*> a) {
  const value::JsonPathRef path = json_path_in(*a[0]);
  return Dynamic::from_string(path != nullptr ? value::fmt_json_path(*path) : std::string());
}

// One parsed path shared by two values is equal without a look inside.
bool json_paths_equal(std::span<Dynamic*> a) {
  const value::JsonPathRef left = json_path_in(*a[0]);
  const value::JsonPathRef right = json_path_in(*a[1]);
  // Also true when both sides are null, so the line below only has to guard against one missing
  // path. Two separate jpath("$.a") calls make different pointers and go on to the comparison of
  // contents.
  if (left == right) return true;
  return left != nullptr && right != nullptr && *left == *right;
}

}  // namespace

void register_json_path_values(RegistrationEngine& registry) {
  // Has to precede the registrations below, because register_native describes parameters by the
  // type names known at that moment.
  record_type_name<value::JsonPathRef>(registry, "JsonPath");
  const TypeRef path = type_ref<value::JsonPathRef>();
  register_native(registry, {"jpath"}, {kStringRef}, path, jpath_of_text);
  // ref_mut marks the first parameter as received in place, which makes these two method natives.
  register_native(registry, {"to_string", "to_debug"}, {ref_mut<value::JsonPathRef>()}, kStringRef, jpath_text);
  register_native(registry, {"=="}, {path, path}, kBoolRef,
                  [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                    return Dynamic::from_bool(json_paths_equal(a));
                  });
  // Negates the function that == uses, so the two operators cannot disagree.
  register_native(registry, {"!="}, {path, path}, kBoolRef,
                  [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                    return Dynamic::from_bool(!json_paths_equal(a));
                  });
}

}  // namespace knotwarden::script::tokens::internal
