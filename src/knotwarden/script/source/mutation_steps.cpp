// The steps that change the graph: new vertices and edges, properties,
// labels, drops, merges and the side effects that collect values. Each form
// records its call; nothing is written before a terminal runs the
// traversal in a unit of its own.
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/json_values.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/forms/json_reader.hpp"

namespace knotwarden::script::internal {

// Named inside the file's anonymous namespace, so that the helpers of the
// families batched into one translation unit never meet.
namespace {
namespace mutation_forms {

using engine::Dynamic;
using engine::DynamicTag;
using traversal::compiler::MergeArgs;

// Turns script calls that change the graph into step records appended to the receiver's traversal.
// The table at the end picks a builder by argument count and types; the builder reads its
// arguments out of the call and hands the finished step to record(). Every conversion that can
// fail comes before record(), so a refused argument appends nothing. Conversions of nested values
// take their depth limit from the call's context, and the forms that read it set wants_context.
// Arguments are moved out of their slots, so each slot is examined before it is consumed.
StepResult record(const StepCallArgs& call, traversal::compiler::StepCall step) {
  return append_step_record(call.receiver, std::move(step));
}

// There is no type check here, so the form must declare a string parameter at position i. The view
// is used within the same expression, while whatever typed_arg() returned is still alive.
value::ShortString text_param(const StepCallArgs& call, std::size_t i) {
  return value::ShortString(adapter::typed_arg(call, i).as_string().view());
}

// A value handed to the graph, under the run's value-depth limit.
engine::EngineResult<value::Value> graph_value(const StepCallArgs& call, Dynamic v) {
  // The limit is read from the context on each call, and the same number goes into the error. An
  // empty result from the conversion is reported as this one failure.
  const std::uint64_t limit = max_value_depth_of(call.context);
  std::optional<value::Value> converted = dynamic_to_value(std::move(v), limit);
  if (!converted) return std::unexpected(value_depth_error(limit));
  return std::move(*converted);
}

// Looks without consuming, so a caller can choose its branch first and move the argument
// afterwards. A traversal inside a shared cell is found too. A schema document, which filter()
// accepts as a traversal, is a map and doesn't count here.
bool holds_traversal(const Dynamic& v) { return SharedView(v).custom<ChildTraversal>() != nullptr; }

// aggregate(key), store(key), fail(message), add_label(label), ...: the
// string as given, an empty one included.
template <K kKind>
StepResult text_call(const StepCallArgs& call) {
  return record(call, records::text(kKind, text_param(call, 0)));
}

// An absent text is not the same as an empty one: fail() records no message, while fail("")
// records an empty message.
template <K kKind>
StepResult no_text_call(const StepCallArgs& call) {
  return record(call, records::text(kKind, std::nullopt));
}

// No label list at all, which stays distinct from the empty list that add_v([]) records.
StepResult add_v_call(const StepCallArgs& call) { return record(call, records::add_v(std::nullopt)); }

StepResult add_v_label_call(const StepCallArgs& call) {
  return record(call, records::add_v(records::NameList{text_param(call, 0)}));
}

// The array goes to name_list_arg(), which turns an item that is no string into text instead of
// refusing it: ["a", ["b"]] gives the labels a and ["b"]. That is why this form needs no error
// path.
StepResult add_v_labels_call(const StepCallArgs& call) {
  Dynamic labels = adapter::typed_arg(call, 0);
  return record(call, records::add_v(name_list_arg(std::move(labels.as_array_mut()))));
}

// A typed child traversal parameter: the engine matched it, so it holds one.
ChildTraversal child_param(const StepCallArgs& call, std::size_t i) {
  // custom_data() points into v, so v has to stay alive until the return statement has copied the
  // traversal out.
  const Dynamic v = adapter::typed_arg(call, i);
  return *engine::custom_data<ChildTraversal>(v);
}

// The table declares a traversal parameter for this form, so nothing has to be sorted out or
// refused here, unlike add_e(x), whose parameter is dynamic.
StepResult add_v_traversal_call(const StepCallArgs& call) {
  return record(call, records::children(K::kAddVTraversal, {child_param(call, 0)}));
}

// add_e(x): a label or a traversal whose first result is the label.
StepResult add_e_label_call(const StepCallArgs& call) {
  // A reference, moved from only in the traversal branch. The mismatch at the end still needs the
  // untouched value to name its type, such as "array" for add_e(["a", "b"]).
  Dynamic& x = call.args[0];
  if (holds_traversal(x)) {
    KW_ASSIGN_OR_RETURN(ChildTraversal label, traversal_arg(call.context, std::move(x)));
    return record(call, records::children(K::kAddETraversal, {std::move(label)}));
  }
  {
    const SharedView view(x);
    if (view.is(DynamicTag::Str)) {
      return record(call, records::text(K::kAddE, value::ShortString(view.get()->as_string().view())));
    }
  }
  return std::unexpected(argument_mismatch_of_value("add_e", "a label string or a traversal", x));
}

// merge_v() and merge_e() take the incoming value as the map.
template <K kKind>
StepResult merge_incoming_call(const StepCallArgs& call) {
  // The map is a child traversal made of the single step identity(), which passes the incoming
  // value through. merge_v() therefore records the same call as merge_v(__.identity()).
  MergeArgs merge;
  merge.form = MergeArgs::Form::kTraversal;
  merge.child.push_back(one_step_traversal(records::bare(K::kIdentity)));
  return record(call, records::merge(kKind, std::move(merge)));
}

// Both () and #{} record an empty map. A value that is no map isn't refused at this point:
// merge_v(5) is recorded with the value 5.
template <K kKind>
StepResult merge_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(MergeArgs merge, merge_map_arg(std::move(call.args[0]), max_value_depth_of(call.context)));
  return record(call, records::merge(kKind, std::move(merge)));
}

// A value tagged with its own cardinality (Cardinality.single(3)) is
// written as the value it wraps, under that cardinality, as a map entry's
// tag is; `v` is left holding the wrapped value.
std::optional<Cardinality> take_tagged_value(Dynamic& v) {
  // The view and the tagged pointer look into v, so the wrapped value and its cardinality are
  // copied out and the view is closed before v is overwritten. When v carries no tag it is left as
  // it was.
  Dynamic inner;
  Cardinality c = Cardinality::kSingle;
  {
    const SharedView view(v);
    const tokens::CardinalityValue* tagged = view.custom<tokens::CardinalityValue>();
    if (tagged == nullptr) return std::nullopt;
    c = tagged->cardinality;
    inner = tagged->value;
  }
  v = std::move(inner);
  return c;
}

// property(key, value): either side a value or a child traversal that
// computes it; a key that is no traversal is a name or a jpath(..).
StepResult property_call(const StepCallArgs& call) {
  // The key is sorted out before the value, so property(1, x) complains about the key whatever x
  // holds. The two checks give four records: a computed or a plain key, each with a computed or a
  // plain value.
  Dynamic& key = call.args[0];
  Dynamic& value = call.args[1];
  if (holds_traversal(key)) {
    KW_ASSIGN_OR_RETURN(ChildTraversal key_child, traversal_arg(call.context, std::move(key)));
    if (holds_traversal(value)) {
      KW_ASSIGN_OR_RETURN(ChildTraversal value_child, traversal_arg(call.context, std::move(value)));
      return record(call, records::property(std::move(key_child), std::move(value_child)));
    }
    KW_ASSIGN_OR_RETURN(value::Value v, graph_value(call, std::move(value)));
    return record(call, records::property(std::move(key_child), std::move(v)));
  }
  // A two-argument call that leaves out the key lands here as well: in property(list, "name") the
  // cardinality takes the key's place and is refused as one.
  KW_ASSIGN_OR_RETURN(KeyOrPath name, property_key_arg(std::move(key)));
  if (holds_traversal(value)) {
    KW_ASSIGN_OR_RETURN(ChildTraversal value_child, traversal_arg(call.context, std::move(value)));
    return record(call, records::property(std::nullopt, std::move(name), std::move(value_child)));
  }
  // The tag has to come off before graph_value() consumes the value. property("age",
  // Cardinality.single(3)) records 3 under single, whereas property("age", 3) records 3 with no
  // cardinality.
  const std::optional<Cardinality> tag = take_tagged_value(value);
  KW_ASSIGN_OR_RETURN(value::Value v, graph_value(call, std::move(value)));
  return record(call, records::property(tag, std::move(name), std::move(v)));
}

// Reads argument 0 and nothing else, so it suits only forms whose first parameter is a
// cardinality. The token is copied out while v still owns it.
Cardinality cardinality_param(const StepCallArgs& call) {
  const Dynamic v = adapter::typed_arg(call, 0);
  return *engine::custom_data<Cardinality>(v);
}

// property(Cardinality, key, value): the key must be a name or a jpath(..).
StepResult property_cardinality_call(const StepCallArgs& call) {
  const Cardinality c = cardinality_param(call);
  KW_ASSIGN_OR_RETURN(KeyOrPath name, property_key_arg(std::move(call.args[1])));
  Dynamic& value = call.args[2];
  if (holds_traversal(value)) {
    KW_ASSIGN_OR_RETURN(ChildTraversal value_child, traversal_arg(call.context, std::move(value)));
    return record(call, records::property(c, std::move(name), std::move(value_child)));
  }
  // A tag on the value beats the cardinality of the call: with list as the first argument and
  // Cardinality.single(3) as the value, 3 is recorded under single.
  const Cardinality effective = take_tagged_value(value).value_or(c);
  KW_ASSIGN_OR_RETURN(value::Value v, graph_value(call, std::move(value)));
  return record(call, records::property(effective, std::move(name), std::move(v)));
}

// property(#{..}) and property(Cardinality, #{..}): the entries in the
// map's key order.
StepResult property_map_of(const StepCallArgs& call, std::optional<Cardinality> c, std::size_t i) {
  // The position i must be a map parameter of the form: 0 without a cardinality, 1 after one.
  // Taking the map into a local lets its entries be moved out.
  Dynamic map = adapter::typed_arg(call, i);
  KW_ASSIGN_OR_RETURN(std::vector<PropertyEntry> entries,
                      property_map_arg(std::move(map.as_map_mut()), max_value_depth_of(call.context)));
  return record(call, records::property_map(c, std::move(entries)));
}

StepResult property_map_call(const StepCallArgs& call) { return property_map_of(call, std::nullopt, 0); }
StepResult property_cardinality_map_call(const StepCallArgs& call) {
  return property_map_of(call, cardinality_param(call), 1);
}
// A unit argument counts as an empty map. Nothing is converted, so this form needs neither the
// context nor an error path.
StepResult property_unit_call(const StepCallArgs& call) { return record(call, records::property_map(std::nullopt, {})); }
StepResult property_cardinality_unit_call(const StepCallArgs& call) {
  return record(call, records::property_map(cardinality_param(call), {}));
}

// property(T.label, v) and property(T.id, v); any other token is refused
// before the value is read.
StepResult property_token_call(const StepCallArgs& call) {
  // Three states: true for the label token, false for the id token, and empty for whatever must be
  // refused. Any ArgBy matches the form, T.key for one, so the choice has to be made here.
  std::optional<bool> label;
  {
    const SharedView view(call.args[0]);
    if (const ArgBy* by = view.custom<ArgBy>()) {
      if (by->form == ArgBy::Form::kLabel) label = true;
      if (by->form == ArgBy::Form::kId) label = false;
    }
  }
  if (!label) {
    return std::unexpected(engine::runtime_error_from_string(
        "property() takes only T.id or T.label as a token key; write a property with a string key instead, "
        "for example property(\"name\", \"quill\")"));
  }
  KW_ASSIGN_OR_RETURN(value::Value v, graph_value(call, std::move(call.args[1])));
  return record(call, records::property_token(*label, std::move(v)));
}

StepResult property_json_call(const StepCallArgs& call) {
  const std::uint64_t limit = max_value_depth_of(call.context);
  KW_ASSIGN_OR_RETURN(value::JsonNode document, json_value_arg(std::move(call.args[0]), limit, limit));
  std::vector<value::Value> values;
  // The whole document travels as the one element of the step's value list, even when it is an
  // object with many keys.
  values.push_back(value::json_node_to_value(std::move(document)));
  return record(call, records::values(K::kPropertyJson, std::move(values)));
}

// Used when an item has the wrong type. The empty-array refusal has its own, shorter wording, and
// the tests compare both texts.
constexpr std::string_view kRemoveKeysExpected = "property keys as strings or jpath(..) values";

// remove_property(key) or remove_property([keys]): names and jpath(..)
// values only. An empty list is refused: it must never read as "every
// property", which remove_property() alone says.
StepResult remove_property_keys_call(const StepCallArgs& call) {
  Dynamic& arg = call.args[0];
  std::vector<Dynamic> items;
  // Tells an empty array from an argument that is no array, since items is empty in both cases.
  // Without the flag, [] would be pushed as an item of its own and refused as a value of type
  // array.
  bool listed = false;
  {
    const SharedView view(arg);
    if (view.is(DynamicTag::Array)) {
      listed = true;
      items = view.get()->as_array();
    }
  }
  if (!listed) items.push_back(std::move(arg));
  KeyList keys;
  keys.reserve(items.size());
  // Keys keep the order given and duplicates are not dropped. The first item that is neither a
  // string nor a path ends the call, so a list such as ["a", 1] removes nothing, not even "a".
  for (Dynamic& item : items) {
    const SharedView view(item);
    if (const value::JsonPathRef* path = view.custom<value::JsonPathRef>()) {
      keys.push_back(KeyOrPath::json_path(*path));
    } else if (view.is(DynamicTag::Str)) {
      keys.push_back(KeyOrPath::name(value::ShortString(view.get()->as_string().view())));
    } else {
      return std::unexpected(argument_mismatch(
          "remove_property", kRemoveKeysExpected,
          "a value of type " + friendly_type_name_of(item) + " (`" + message_text(item) + "`)"));
    }
  }
  // This check must stay ahead of record(), because an empty key list under this kind is exactly
  // what remove_property() records.
  if (keys.empty()) return std::unexpected(argument_mismatch("remove_property", "property keys as strings", "an empty array"));
  return record(call, records::keys(K::kRemoveProperty, std::move(keys)));
}

StepResult remove_all_properties_call(const StepCallArgs& call) {
  return record(call, records::keys(K::kRemoveProperty, {}));
}

// The form exists for its message: without it, subgraph() would end as an unknown function, as
// aggregate() without a key does. It returns an error on every call.
StepResult subgraph_unnamed_call(const StepCallArgs&) {
  return std::unexpected(raise_traverser_error(
      error::make_error(error::TraverserError::QueryExecution{"subgraph()", "subgraph() needs a label"})));
}

using engine::kArrayType;
using engine::kDynamicType;
using engine::kMapType;
using engine::kStringType;
using engine::kUnitType;
constexpr engine::TypeWord kCardinalityType = engine::custom_type_word<Cardinality>();
constexpr engine::TypeWord kByType = engine::custom_type_word<ArgBy>();

// Calls can fit more than one form: property(list, #{a: 1}) matches the dynamic pair as well as
// the cardinality and map pair. The typed form is expected to win; if the dynamic one did, the
// cardinality would be refused as a key. A builder that returns an error of its own is marked
// fallible, and one that reads the depth limit wants the context.
constexpr StepForm kMutationForms[] = {
    {.name = "aggregate", .params = {kStringType}, .build = text_call<K::kAggregate>},
    {.name = "store", .params = {kStringType}, .build = text_call<K::kStore>},
    {.name = "fail", .build = no_text_call<K::kFail>},
    {.name = "fail", .params = {kStringType}, .build = text_call<K::kFail>},
    {.name = "add_v", .build = add_v_call},
    {.name = "add_v", .params = {kStringType}, .build = add_v_label_call},
    {.name = "add_v", .params = {kArrayType}, .build = add_v_labels_call},
    {.name = "add_v", .params = {kTraversalType}, .build = add_v_traversal_call},
    {.name = "add_e", .build = no_text_call<K::kAddE>},
    {.name = "add_e", .params = {kDynamicType}, .build = add_e_label_call, .fallible = true},
    {.name = "merge_v", .build = merge_incoming_call<K::kMergeV>},
    {.name = "merge_v", .params = {kDynamicType}, .build = merge_call<K::kMergeV>, .wants_context = true,
     .fallible = true},
    {.name = "merge_e", .build = merge_incoming_call<K::kMergeE>},
    {.name = "merge_e", .params = {kDynamicType}, .build = merge_call<K::kMergeE>, .wants_context = true,
     .fallible = true},
    {.name = "property", .params = {kDynamicType, kDynamicType}, .build = property_call, .wants_context = true,
     .fallible = true},
    {.name = "property",
     .params = {kCardinalityType, kDynamicType, kDynamicType},
     .build = property_cardinality_call,
     .wants_context = true,
     .fallible = true},
    {.name = "property", .params = {kMapType}, .build = property_map_call, .wants_context = true, .fallible = true},
    {.name = "property", .params = {kUnitType}, .build = property_unit_call},
    {.name = "property",
     .params = {kCardinalityType, kMapType},
     .build = property_cardinality_map_call,
     .wants_context = true,
     .fallible = true},
    {.name = "property", .params = {kCardinalityType, kUnitType}, .build = property_cardinality_unit_call},
    {.name = "property", .params = {kByType, kDynamicType}, .build = property_token_call, .wants_context = true,
     .fallible = true},
    {.name = "property_json", .params = {kDynamicType}, .build = property_json_call, .wants_context = true,
     .fallible = true},
    {.name = "drop", .build = bare_step<K::kDrop>},
    {.name = "remove_property", .build = remove_all_properties_call},
    {.name = "remove_property", .params = {kDynamicType}, .build = remove_property_keys_call, .fallible = true},
    {.name = "add_label", .params = {kStringType}, .build = text_call<K::kAddLabel>},
    {.name = "drop_label", .params = {kStringType}, .build = text_call<K::kDropLabel>},
    {.name = "set_label", .params = {kStringType}, .build = text_call<K::kSetLabel>},
    {.name = "subgraph", .params = {kStringType}, .build = text_call<K::kSubgraph>},
    {.name = "subgraph", .build = subgraph_unnamed_call, .fallible = true},
};

}  // namespace mutation_forms
}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const StepForm> mutation_step_forms() { return mutation_forms::kMutationForms; }

}  // namespace knotwarden::script::internal
