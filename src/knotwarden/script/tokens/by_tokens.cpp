// By and T: the by() arguments and the element tokens.
#include "knotwarden/script/tokens/by_tokens.hpp"

#include <array>
#include <memory>
#include <utility>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script::tokens {
namespace {

using internal::ModuleFn;
using internal::TypeRef;
using internal::kStringRef;
using internal::ref_mut;
using internal::register_module_fn;
using internal::register_native;
using internal::type_ref;

using engine::Dynamic;
using engine::EvalResult;
using Form = ArgBy::Form;

constexpr engine::TypeWord kArgByType = engine::custom_type_word<ArgBy>();

// enum_type of each form, by the form's number.
constexpr std::array<std::string_view, 11> kByFormNames{
    "Property", "Traversal", "Label", "Id", "Value", "Key", "Count", "JsonPath", "Column", "Order", "Labels",
};

// How many labels a printed label list shows before it gives the count.
constexpr std::size_t kShownLabels = 16;

// Prints a by() child from its compiled pipeline, so the text shows the steps the compiler made of
// it. The child is compiled anew each time it is printed. A compile failure is not passed on: the
// fallback prints the recorded calls, so printing still gives a text for a child that cannot run.
void write_child_text(std::string& out, const ChildTraversal& child) {
  // The child is compiled as a nested traversal, not as a root one.
  Result<traversal::step::Pipeline> pipeline = traversal::compiler::compile_pipeline(child, /*root=*/false);
  if (pipeline) {
    traversal::step::write_child_traversal(out, *pipeline);
    return;
  }
  // A child that does not compile still shows what it recorded.
  out += "__";
  // Each call adds a dot and its own text, so two calls give `__.first.second` in recorded order,
  // and a child with no calls is left as `__`.
  for (const traversal::compiler::StepCall& call : child.calls) {
    out += '.';
    out += traversal::compiler::step_call_text(call);
  }
}

// Sets the form alone. That completes a Label, Id, Value, Key or Count token. For the other forms
// the caller must fill the matching field before boxing, because by_value and by_arg_text read the
// child and the path without checking that they are there.
ArgBy by_token_of(Form form) {
  ArgBy by;
  by.form = form;
  return by;
}

Dynamic boxed_by(ArgBy by) { return engine::make_custom(std::move(by)); }

// Gives back what the token carries, as a script value. Column and Order are kept as a plain
// number in `token` and cast back here, so that number must be the one of the enumerator.
Dynamic by_value(const ArgBy& by) {
  switch (by.form) {
    case Form::kProperty: return Dynamic::from_string(by.key.view());
    // front() needs a child to be there; traversal_by pushes one before it boxes the token.
    case Form::kTraversal: return engine::make_custom(by.child.front());
    // The text is written out from the parsed path, since json_path_by stores only that and not
    // the string the script passed.
    case Form::kJsonPath: return Dynamic::from_string(value::fmt_json_path(*by.path));
    case Form::kColumn: return engine::make_custom(static_cast<Column>(by.token));
    case Form::kOrder: return engine::make_custom(static_cast<Order>(by.token));
    // The array has every label in its stored order; the cut at kShownLabels applies to printing
    // alone.
    case Form::kLabelList: {
      engine::Array labels;
      labels.reserve(by.labels.size());
      for (const value::ShortString& label : by.labels) labels.push_back(Dynamic::from_string(label.view()));
      return Dynamic::from_array(std::move(labels));
    }
    // Label, Id, Value, Key and Count carry nothing beyond their form, so they answer an empty
    // value and not an error.
    default: return Dynamic();
  }
}

// By.Property / By::Property: any string, the empty one included.
EvalResult property_by(Dynamic key) {
  // as_string() is called with no check here. Both registrations declare the parameter as
  // kStringRef through the constructor table, and a new caller has to keep to that.
  ArgBy by = by_token_of(Form::kProperty);
  by.key = value::ShortString(engine::flatten_dynamic(std::move(key)).as_string().view());
  return boxed_by(std::move(by));
}

EvalResult traversal_by(Dynamic traversal) {
  ArgBy by = by_token_of(Form::kTraversal);
  // `child` points into what the view reads, so `traversal` must stay in place, neither moved nor
  // reassigned, until the child has been copied into the token. The failure below needs it intact
  // as well.
  const SharedView view(traversal);
  const ChildTraversal* child = view.custom<ChildTraversal>();
  if (child == nullptr) return std::unexpected(data_type_mismatch("a traversal (__.out(), ...)", traversal));
  by.child.push_back(*child);
  return boxed_by(std::move(by));
}

// Parses when the token is made, so a malformed path fails at the JsonPath call and not later when
// a traversal uses it. A token made here therefore has a path that can be dereferenced.
EvalResult json_path_by(Dynamic text) {
  // `path_text` is a view into this value, which has to outlive both the parse and the error; the
  // error takes its own copy of the text.
  const Dynamic flat = engine::flatten_dynamic(std::move(text));
  const std::string_view path_text = flat.as_string().view();
  std::expected<value::JsonPath, std::string> parsed = value::parse_json_path(path_text);
  if (!parsed) {
    return std::unexpected(raise_traverser_error(error::box_value_error(
        error::ValueOpError(error::ValueOpError::InvalidJsonPath{std::string(path_text), std::move(parsed.error())}))));
  }
  ArgBy by = by_token_of(Form::kJsonPath);
  by.path = std::make_shared<const value::JsonPath>(std::move(*parsed));
  return boxed_by(std::move(by));
}

using ByMaker = EvalResult (*)(Dynamic);

// One row serves two registrations: the By module uses all of it, while the namespace object uses
// only the name, the parameter type and the maker.
struct ByConstructor {
  std::string_view name;
  // The module is given just the type word of this, the native registration the whole reference.
  TypeRef param;
  std::string_view description;  // of the parameter, in the module
  std::string_view result;       // the result type, in the module
  ByMaker make;
  std::array<std::string_view, 3> doc;
};

constexpr ByConstructor kByConstructors[] = {
    {"Property", kStringRef, "prop: String", "ArgBy", &property_by,
     {"/// A by() argument that reads the named property (the same as by(\"name\")).", "///",
      "/// Example: `g.v().has_label(\"person\").order().by(By.Property(\"age\")).values(\"name\").to_list()` "
      "returns `[\"vadas\", \"marko\", \"josh\", \"peter\"]`"}},
    {"Traversal", type_ref<ChildTraversal>(), "prop: ScriptGraphTraversalSource", "ArgBy", &traversal_by,
     {"/// A by() argument that runs a child traversal (the same as by(__.x())).", "///",
      "/// Example: `g.v().has_label(\"person\").order().by(By.Traversal(__.out_e().count())).values(\"name\")."
      "to_list()` returns `[\"vadas\", \"peter\", \"josh\", \"marko\"]`"}},
    {"JsonPath", kStringRef, "path: String", "Result<ArgBy, Box<vesk::EvalAltResult>>", &json_path_by,
     {"/// A by() argument that reads a nested value by a JSONPath.", "///",
      "/// Example: `g.inject(#{a: #{b: 2}}, #{a: #{b: 1}}).order().by(By.JsonPath(\"a.b\")).to_list()` returns "
      "`[#{\"a\": #{\"b\": 1}}, #{\"a\": #{\"b\": 2}}]`"}},
};

// `first` is the position of the maker's argument. By::Property("age") has it at 0; in
// By.Property("age") the By object takes slot 0 and the string is at 1. The argument is moved out
// of its slot, so nothing may read that slot afterwards.
engine::NativeFn by_constructor_fn(ByMaker make, std::size_t first) {
  return [make, first](const engine::CallContext*, std::span<Dynamic*> args) { return make(std::move(*args[first])); };
}

// Getters of a namespace object that hand out a token: By.Label, T.id, ...
template <class Object>
void add_token_getters(RegistrationEngine& registry, std::initializer_list<std::pair<std::string_view, Form>> tokens) {
  for (const auto& [name, form] : tokens) {
    // A token named `Label` is registered as `get$Label`, the same getter form as `get$enum_type`
    // below.
    std::string getter = "get$";
    getter += name;
    register_native(registry, {getter}, {ref_mut<Object>()}, type_ref<ArgBy>(),
                    [form](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                      // The receiver is not looked at; each read builds a new token from the
                      // captured form.
                      return boxed_by(by_token_of(form));
                    });
  }
}

// Runs `read` on the by() argument a method was called on, directly or
// through a variable's cell; a cell that a writer holds has nothing to read.
template <class Read>
EvalResult with_by_receiver(Dynamic* slot, Read read) {
  // `by` is valid only while this view lives, so `read` must return a value of its own and keep no
  // pointer into the argument.
  const SharedView view(*slot);
  if (const ArgBy* by = view.custom<ArgBy>()) return read(*by);
  return std::unexpected(data_type_mismatch("a by() argument", *slot));
}

// The operations every by() argument answers, wherever it was made.
void add_by_operations(engine::Module& module) {
  const auto method = [&](std::initializer_list<std::string_view> names, std::string_view result,
                          std::initializer_list<std::string_view> doc, engine::NativeFn fn) {
    register_module_fn(module, names, {kArgByType}, {"arg_by: &mut ArgBy", result}, doc,
                       std::make_shared<const ModuleFn>(std::move(fn), true, false));
  };
  method({"get$enum_type"}, "String", {"/// Return the current variant of `ArgBy`."},
         [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
           return with_by_receiver(args[0], [](const ArgBy& by) -> EvalResult {
             // The form's number is the index, with no range check: a new Form needs its name at
             // the same position in kByFormNames.
             return Dynamic::from_string(kByFormNames[static_cast<std::size_t>(by.form)]);
           });
         });
  method({"get$value"}, "Dynamic", {"/// Return the inner value."},
         [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
           return with_by_receiver(args[0], [](const ArgBy& by) -> EvalResult { return by_value(by); });
         });
  method({"to_string", "to_debug"}, "String", {"/// Printing"},
         [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
           return with_by_receiver(args[0],
                                [](const ArgBy& by) -> EvalResult { return Dynamic::from_string(by_arg_text(by)); });
         });
}

Dynamic by_constant(Form form) { return boxed_by(by_token_of(form)); }

}  // namespace

// Writes the token as script text chosen by its form, not by how the script spelled it. A property
// token with key `age` gives `By.Property("age")`.
std::string by_arg_text(const ArgBy& by) {
  std::string out;
  switch (by.form) {
    case Form::kProperty:
      out = "By.Property(";
      append_json_string(out, by.key.view());
      out += ')';
      break;
    case Form::kTraversal:
      out = "By.Traversal(";
      write_child_text(out, by.child.front());
      out += ')';
      break;
    // Tokens for label, id and value print under T even when they came from By. Count prints under
    // By, as T is given no such member here.
    case Form::kLabel: out = "T.label"; break;
    case Form::kId: out = "T.id"; break;
    case Form::kValue: out = "T.value"; break;
    case Form::kKey: out = "T.key"; break;
    case Form::kCount: out = "By.Count"; break;
    case Form::kJsonPath:
      out = "By.JsonPath(";
      append_json_string(out, value::fmt_json_path(*by.path));
      out += ')';
      break;
    // 0 is keys; every other number prints as values.
    case Form::kColumn: out = by.token == 0 ? "Column.keys" : "Column.values"; break;
    case Form::kOrder: {
      constexpr std::array<std::string_view, 3> kOrders{"Order.asc", "Order.desc", "Order.shuffle"};
      // A number outside the table falls back to the first entry: 1 gives Order.desc, 3 gives
      // Order.asc.
      out = kOrders[by.token < kOrders.size() ? by.token : 0];
      break;
    }
    case Form::kLabelList: {
      out = "[";
      // With 16 labels or fewer the whole list is printed, and an empty one gives `[]`.
      for (std::size_t i = 0; i < by.labels.size() && i < kShownLabels; ++i) {
        if (i > 0) out += ", ";
        append_json_string(out, by.labels[i].view());
      }
      // The number is the full length, not the count left out: 20 labels print the first 16 and
      // then `(20 items)`.
      if (by.labels.size() > kShownLabels) out += ", \u2026 (" + std::to_string(by.labels.size()) + " items)";
      out += ']';
      break;
    }
  }
  return out;
}

}  // namespace knotwarden::script::tokens

namespace knotwarden::script::tokens::internal {

// Builds what a script reaches as By::Name, and also puts the getters, printing and equality of
// ArgBy into that module.
void register_by_module(RegistrationEngine& registry) {
  record_type_name<ArgBy>(registry, "By");
  auto module = std::make_shared<engine::Module>();
  for (const ByConstructor& c : kByConstructors) {
    register_module_fn(*module, {c.name}, {c.param.word}, {c.description, c.result}, {c.doc[0], c.doc[1], c.doc[2]},
                       std::make_shared<const ModuleFn>(by_constructor_fn(c.make, 0), false, false));
  }
  add_by_operations(*module);
  // T.id and By.Id are one token; By::Property("name") equals another of
  // the same key.
  register_equality(*module, kArgByType, "By", &same_script_text);
  module->set_var("Label", by_constant(Form::kLabel));
  module->set_var("Id", by_constant(Form::kId));
  module->set_var("Value", by_constant(Form::kValue));
  module->set_var("Count", by_constant(Form::kCount));
  // Runs once all functions and constants are in, and before the module is handed over; the move
  // below leaves `module` null.
  module->build_index();
  registry.install_static("By", std::move(module));
}

// The dotted counterpart of the module, for By as an object: the same four constants become
// getters, and the same constructors become methods on ScriptBy.
void register_by_namespace(RegistrationEngine& registry) {
  record_type_name<ScriptBy>(registry, "By");
  add_token_getters<ScriptBy>(
      registry, {{"Label", Form::kLabel}, {"Id", Form::kId}, {"Value", Form::kValue}, {"Count", Form::kCount}});
  for (const ByConstructor& c : kByConstructors) {
    register_native(registry, {c.name}, {type_ref<ScriptBy>(), c.param}, type_ref<ArgBy>(),
                    by_constructor_fn(c.make, 1));
  }
}

// Offers the tokens twice, as constants for T::id and as getters on ScriptT for T.id. Both go
// through by_token_of, so they carry the same form as By's. The key token is handed out here and
// not by By; a token added to one list belongs in the other too.
void register_t_tokens(RegistrationEngine& registry) {
  auto module = std::make_shared<engine::Module>();
  module->set_var("id", by_constant(Form::kId));
  module->set_var("label", by_constant(Form::kLabel));
  module->set_var("key", by_constant(Form::kKey));
  module->set_var("value", by_constant(Form::kValue));
  record_type_name<ScriptT>(registry, "TTokens");
  add_token_getters<ScriptT>(
      registry, {{"id", Form::kId}, {"label", Form::kLabel}, {"key", Form::kKey}, {"value", Form::kValue}});
  registry.install_static("T", std::move(module));
}

}  // namespace knotwarden::script::tokens::internal
