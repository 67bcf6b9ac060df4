// The enumeration token namespaces: values, printing, comparison. Each
// family is a table (its member texts, the names of its getters and of its
// module constants, the descriptions of its printing and comparison
// functions) that one pair of templates turns into registrations: the
// getters of the namespace object in the API module, and a static module
// of printing functions, comparisons and constants.
#include <array>
#include <cstdint>
#include <type_traits>
#include <string>
#include <utility>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"
#include "knotwarden/script/tokens/token_text.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/property_type.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::NativeFn;
using engine::EvalResult;

// A getter or a module constant: its name and the member it gives.
struct TokenRow {
  // Used as it stands for a module constant and with a "get$" prefix for a getter. It is a view,
  // so the row must point at text that lives as long as the tables do, as the literals below do.
  std::string_view name;
  // The numeric value of the enumerator. token_value casts it to the family's enum with no range
  // check, so a row must be kept in step with the enum's declaration; the compiler won't notice a
  // mismatch.
  std::uint8_t member;
};

// Describes one token family without owning anything: the views and spans point at the constexpr
// tables below. The C++ types of the token and its namespace object are not part of it; they are
// given as template arguments where the family is registered, and have to match the family passed.
struct EnumFamily {
  std::string_view module_name;  // the static module, and the scope's name for the namespace object
  std::string_view value_name;   // type_of of a token
  std::string_view object_name;  // type_of of the namespace object
  // Separate from `constants` because a namespace object may offer more spellings than the static
  // module does, as Order and Pick show.
  std::span<const TokenRow> getters;
  std::span<const TokenRow> constants;
  std::string_view print_param;  // the description of to_string's parameter
  // False leaves to_string and to_debug registered, but with an empty list of doc lines.
  bool print_doc = true;         // "/// Printing"
  // The equality functions and their doc lines; none when empty.
  std::string_view eq_doc = {};
  // Both texts are handed to register_family_equality whatever they hold; a family that leaves
  // them out still goes through that call.
  std::string_view neq_doc = {};
};

// ---- The families' tables ----

constexpr TokenRow kColumnRows[] = {{"keys", 0}, {"values", 1}};
// Two spellings may share a member: Scope.local and Scope.Local both give 1, so they compare
// equal. The order of the rows carries no meaning, only the number beside each name does.
constexpr TokenRow kScopeRows[] = {{"local", 1}, {"global", 0}, {"Local", 1}, {"Global", 0}};
constexpr TokenRow kSchemaModeRows[] = {{"none", 0}, {"open", 1}, {"closed", 2}};
constexpr TokenRow kPopRows[] = {{"first", 0}, {"last", 1}, {"all", 2},   {"mixed", 3},
                                 {"First", 0}, {"Last", 1}, {"All", 2},   {"Mixed", 3}};
constexpr TokenRow kCardinalityRows[] = {{"single", 0}, {"list", 1}, {"set", 2}};
// `from` repeats the member of OUT and `to` that of IN. The token keeps just the member, so
// Direction.from == Direction.OUT holds, and the printed text can't tell which spelling the script
// used.
constexpr TokenRow kDirectionRows[] = {{"OUT", 0}, {"IN", 1}, {"BOTH", 2}, {"from", 0}, {"to", 1}};
constexpr TokenRow kMergeRows[] = {{"onCreate", 0}, {"onMatch", 1}, {"outV", 2}, {"inV", 3}};
constexpr TokenRow kOperatorRows[] = {{"sum", 0},    {"minus", 1}, {"mult", 2}, {"div", 3},
                                      {"max", 4},    {"min", 5},   {"assign", 6}, {"and", 7},
                                      {"or", 8},     {"addAll", 9}, {"sumLong", 10}};
constexpr TokenRow kBarrierRows[] = {{"normSack", 0}};
constexpr TokenRow kWithOptionsRows[] = {{"tokens", 0}, {"none", 1},   {"ids", 2},     {"labels", 3},
                                         {"keys", 4},   {"values", 5}, {"all", 6},     {"indexer", 7},
                                         {"list", 8},   {"map", 9}};
// Six getter names for three members: Order.asc and Order.Asc both give 0.
constexpr TokenRow kOrderGetters[] = {{"asc", 0},  {"desc", 1},    {"Asc", 0},
                                      {"Desc", 1}, {"shuffle", 2}, {"Shuffle", 2}};
// The static module gets the capitalised names alone, so the lower-case spellings exist as getters
// of the namespace object but not as module constants.
constexpr TokenRow kOrderConstants[] = {{"Asc", 0}, {"Desc", 1}, {"Shuffle", 2}};
// Like Order, lower-case and capitalised names lead to the same three members; `unproductive` and
// `Unproductive` both give 2.
constexpr TokenRow kPickGetters[] = {{"any", 0},          {"none", 1}, {"unproductive", 2},
                                     {"Unproductive", 2}, {"Any", 0},  {"None", 1}};
constexpr TokenRow kPickConstants[] = {{"Any", 0}, {"None", 1}, {"Unproductive", 2}};
// One table with three uses: getters of the namespace object, functions of the same names called
// on it, and constants of the module. A new row therefore shows up in all three.
constexpr TokenRow kVisualizerRows[] = {{"Auto", 0},       {"Table", 1},   {"Markdown", 2}, {"Json", 3},
                                        {"JsonSchema", 4}, {"Mermaid", 5}, {"PlantUML", 6}, {"Tree", 7}};

// A field left out of the initializer keeps its default, so this family has documented printing
// and empty doc lines for its comparisons.
constexpr EnumFamily kColumn{.module_name = "Column",
                             .value_name = "Column",
                             .object_name = "ColumnTokens",
                             .getters = kColumnRows,
                             .constants = kColumnRows,
                             .print_param = "column: &mut Column"};
constexpr EnumFamily kScope{.module_name = "Scope",
                            .value_name = "Scope",
                            .object_name = "ScopeTokens",
                            .getters = kScopeRows,
                            .constants = kScopeRows,
                            .print_param = "scope: &mut TraversalScope"};
constexpr EnumFamily kSchemaMode{.module_name = "SchemaMode",
                                 .value_name = "SchemaMode",
                                 .object_name = "SchemaModeTokens",
                                 .getters = kSchemaModeRows,
                                 .constants = kSchemaModeRows,
                                 .print_param = "mode: &mut SchemaMode"};
constexpr EnumFamily kPop{.module_name = "Pop",
                          .value_name = "Pop",
                          .object_name = "PopTokens",
                          .getters = kPopRows,
                          .constants = kPopRows,
                          .print_param = "pop: &mut Pop",
                          .eq_doc = "/// Equality of two pop tokens.",
                          .neq_doc = "/// Inequality of two pop tokens."};
constexpr EnumFamily kCardinality{.module_name = "Cardinality",
                                  .value_name = "Cardinality",
                                  .object_name = "CardinalityTokens",
                                  .getters = kCardinalityRows,
                                  .constants = kCardinalityRows,
                                  .print_param = "cardinality: &mut Cardinality"};
constexpr EnumFamily kDirection{.module_name = "Direction",
                                .value_name = "Direction",
                                .object_name = "DirectionTokens",
                                .getters = kDirectionRows,
                                .constants = kDirectionRows,
                                .print_param = "direction: &mut Direction"};
constexpr EnumFamily kMerge{.module_name = "Merge",
                            .value_name = "Merge",
                            .object_name = "MergeTokens",
                            .getters = kMergeRows,
                            .constants = kMergeRows,
                            .print_param = "merge: &mut Merge"};
constexpr EnumFamily kOperator{.module_name = "Operator",
                               .value_name = "Operator",
                               .object_name = "OperatorTokens",
                               .getters = kOperatorRows,
                               .constants = kOperatorRows,
                               .print_param = "operator: &mut Operator",
                               .eq_doc = "/// Equality of two operator tokens.",
                               .neq_doc = "/// Inequality of two operator tokens."};
constexpr EnumFamily kBarrier{.module_name = "Barrier",
                              .value_name = "Barrier",
                              .object_name = "BarrierTokens",
                              .getters = kBarrierRows,
                              .constants = kBarrierRows,
                              .print_param = "barrier: &mut Barrier",
                              .eq_doc = "/// Equality",
                              .neq_doc = "/// Inequality"};
constexpr EnumFamily kWithOptions{.module_name = "WithOptions",
                                  .value_name = "WithOptions",
                                  .object_name = "WithOptionsTokens",
                                  .getters = kWithOptionsRows,
                                  .constants = kWithOptionsRows,
                                  .print_param = "option: &mut WithOptions",
                                  .eq_doc = "/// Equality",
                                  .neq_doc = "/// Inequality"};
// This family serves the module block, through register_value_token_module. The getters are
// registered later by register_value_token_namespaces, which takes kOrderGetters directly.
constexpr EnumFamily kOrder{.module_name = "Order",
                            .value_name = "Order",
                            .object_name = "Order",
                            .getters = kOrderGetters,
                            .constants = kOrderConstants,
                            .print_param = "order: &mut Order"};
constexpr EnumFamily kPick{.module_name = "Pick",
                           .value_name = "Pick",
                           .object_name = "Pick",
                           .getters = kPickGetters,
                           .constants = kPickConstants,
                           .print_param = "pick: &mut Pick"};
// The one family whose script name differs from the name of its values: scripts write V, while
// type_of of a token is VisualizeFormat.
constexpr EnumFamily kVisualizer{.module_name = "V",
                                 .value_name = "VisualizeFormat",
                                 .object_name = "V",
                                 .getters = kVisualizerRows,
                                 .constants = kVisualizerRows,
                                 .print_param = "v: &mut VisualizeFormat",
                                 .print_doc = false};

// ---- Registration of a one-byte family ----

template <class T>
Dynamic token_value(std::uint8_t member) {
  // The cast is unchecked, so `member` has to be the value of a real enumerator of T.
  return engine::make_custom(static_cast<T>(member));
}

// The token a value holds, read through any shared cell.
template <class T>
std::optional<T> read_token(const Dynamic& v) {
  // The view has to stay alive while `t` is used, since the pointer comes from it. The member is
  // copied into the optional before the view goes out of scope.
  const SharedView view(v);
  const T* t = view.custom<T>();
  // A value that holds some other type gives nullopt, not an error; callers choose what that
  // means.
  return t == nullptr ? std::nullopt : std::optional<T>(*t);
}

// The getters of the namespace object NS, one native per row.
template <class T, class NS>
void register_getters(RegistrationEngine& registry, std::span<const TokenRow> rows) {
  // The getter never reads its argument. The namespace object serves only to select the overload:
  // Column.keys and WithOptions.keys are both named "get$keys" and differ in the type NS.
  for (const TokenRow& row : rows) {
    // A property read such as Column.keys is looked up as a function named "get$keys", so the
    // prefix must be exactly this.
    const std::string name = "get$" + std::string(row.name);
    // The closure copies `member` out of the row instead of holding a reference to it, so it
    // doesn't depend on the loop variable or the span once registration is over.
    register_native(registry, {name}, {ref_mut<NS>()}, type_ref<T>(),
                    [member = row.member](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                      return token_value<T>(member);
                    });
  }
}

template <class T>
std::shared_ptr<const ModuleFn> printing_fn() {
  // The function relies on dispatch by type word to be given a value it can print, and makes no
  // type check of its own.
  return std::make_shared<const ModuleFn>(
      [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
        // A value without a script text prints as an empty string; printing has no error path
        // here.
        return Dynamic::from_string(engine::ImmutableString(token_script_text(*args[0]).value_or("")));
      },
      true, false);
}

// Registers one function under two names, so to_string and to_debug of a token read the same. In
// the signature list the last entry is the result type, after the description of the parameter.
template <class T>
void register_printing(engine::Module& module, std::string_view param, bool documented) {
  // The type word limits the functions to arguments of type T. That is why one module can hold
  // printing for two types, as the Cardinality module does.
  const engine::TypeWord word = engine::custom_type_word<T>();
  if (documented) {
    register_module_fn(module, {"to_string", "to_debug"}, {word}, {param, "String"}, {"/// Printing"},
                       printing_fn<T>());
  } else {
    register_module_fn(module, {"to_string", "to_debug"}, {word}, {param, "String"}, {}, printing_fn<T>());
  }
}

// Two tokens of one kind are equal when they are the same member; a token
// that carries more than its member is equal by its script text
// (GType.INT and GType.LONG both read "GType.LONG").
template <class T>
bool same_token(const Dynamic& left, const Dynamic& right) {
  // Decided at compile time: the plain enums compare by member, while class types such as GType
  // and CastPolicy take the text branch. A token class added later falls into the text branch too,
  // so its script text must tell unequal values apart.
  if constexpr (std::is_enum_v<T>) {
    return read_token<T>(left) == read_token<T>(right);
  } else {
    return same_script_text(left, right);
  }
}

// `same_token<T>` is passed as a plain function pointer, one instance for each type. Both doc
// lines default to empty for callers that have none to give.
template <class T>
void register_family_equality(engine::Module& module, std::string_view value_name, std::string_view eq_doc = {},
                              std::string_view neq_doc = {}) {
  internal::register_equality(module, engine::custom_type_word<T>(), value_name, &same_token<T>, eq_doc, neq_doc);
}

template <class T>
void set_constants(engine::Module& module, std::span<const TokenRow> rows) {
  // Each spelling becomes a variable of its own, so a family with `local` and `Local` gets two
  // variables holding equal tokens.
  for (const TokenRow& row : rows) module.set_var(std::string(row.name), token_value<T>(row.member));
}

// The static module of a family: printing, equality, then the constants;
// indexed.
template <class T>
std::shared_ptr<engine::Module> family_module(const EnumFamily& family) {
  // The module is filled completely before it is handed out; nothing here adds to it after the
  // index is built.
  auto module = std::make_shared<engine::Module>();
  register_printing<T>(*module, family.print_param, family.print_doc);
  // Every token compares with its own kind: a script that asks whether a
  // direction is Direction.OUT gets an answer, not a missing function.
  register_family_equality<T>(*module, family.value_name, family.eq_doc, family.neq_doc);
  set_constants<T>(*module, family.constants);
  // Comes after the last function and constant, so that the index covers all of them. An addition
  // to this module belongs above this line.
  module->build_index();
  return module;
}

// Type names, getters and static module of a family whose namespace object
// has only getters.
template <class T, class NS>
void register_family(RegistrationEngine& registry, const EnumFamily& family) {
  // Both type names are recorded before the getters are registered, because a native describes its
  // types by the names known at that moment. With the order reversed, the getters would be
  // described by the types' paths.
  record_type_name<T>(registry, family.value_name);
  record_type_name<NS>(registry, family.object_name);
  register_getters<T, NS>(registry, family.getters);
  registry.install_static(family.module_name, family_module<T>(family));
}

// ---- Cardinality ----

// How many tags a value already carries, counted up to `limit + 1`.
std::uint64_t tag_depth(const Dynamic& v, std::uint64_t limit) {
  // Follows only the chain of tags: a value that is not a CardinalityValue ends the count, even if
  // it is an array with tagged values inside.
  SharedWalk walk;
  std::uint64_t depth = 0;
  const Dynamic* at = walk.enter(v);
  // `<=` lets the count go one past the limit and then stops, which bounds the work on a long
  // chain. With a limit of 2 and five nested tags, the depth runs 1, 2, 3 and the loop ends with
  // 3.
  while (at != nullptr && depth <= limit) {
    const CardinalityValue* tagged = engine::custom_data<CardinalityValue>(*at);
    if (tagged == nullptr) break;
    ++depth;
    at = walk.enter(tagged->value);
  }
  return depth;
}

// Tags nest like containers: a tag around more tags than the default value
// depth is refused, so that copying, printing and dropping a tagged value
// stay within a fixed depth.
template <std::uint8_t kMember>
EvalResult tag_value(std::span<Dynamic*> value) {
  // Refuses at the limit, not just above it, because the new tag adds one level: a value with
  // kDefaultValueDepth - 1 tags is accepted and comes out with exactly kDefaultValueDepth. The
  // span must not be empty, and the value must be its first element. The check runs before the
  // value is taken, so a refused value stays in its slot.
  if (tag_depth(*value.front(), kDefaultValueDepth) >= kDefaultValueDepth) {
    return std::unexpected(value_depth_error(kDefaultValueDepth));
  }
  // The value is moved out of its argument slot, which is left holding a default Dynamic, so
  // nothing may read that argument after this.
  return engine::make_custom(
      CardinalityValue{std::exchange(*value.front(), Dynamic()), static_cast<Cardinality>(kMember)});
}

// Two tagged values are equal when they carry the same cardinalities, tag
// by tag, around values that `==` finds equal (Cardinality.list(1) equals
// Cardinality.list(1.0)). As between the elements of two arrays, values of
// two types that no `==` compares are unequal, and two of one type that no
// `==` compares are an error.
engine::EngineResult<bool> same_tagged_value(const engine::CallContext& ctx, const Dynamic& left,
                                             const Dynamic& right) {
  // One walk serves both sides and has to outlive `a` and `b`, which point at what it entered.
  SharedWalk walk;
  const Dynamic* a = walk.enter(left);
  const Dynamic* b = walk.enter(right);
  for (;;) {
    // A side that the walk can't enter makes the two unequal, not an error.
    if (a == nullptr || b == nullptr) return false;
    const CardinalityValue* ta = engine::custom_data<CardinalityValue>(*a);
    const CardinalityValue* tb = engine::custom_data<CardinalityValue>(*b);
    // Stops as soon as one side has no further tag. For list(1) against list(list(1)), the outer
    // tags match, then the left side is 1 and the right side is still tagged, so these two go to
    // `==` as they are.
    if (ta == nullptr || tb == nullptr) break;
    // A differing tag settles the answer at once: single(1) and list(1) are unequal and the inner
    // `==` is never called.
    if (ta->cardinality != tb->cardinality) return false;
    a = walk.enter(ta->value);
    b = walk.enter(tb->value);
  }
  // Works on copies because the call takes mutable pointers, while `left` and `right` are const
  // here.
  Dynamic x = *a;
  Dynamic y = *b;
  std::array<Dynamic*, 2> args{&x, &y};
  // Goes through the engine's function lookup instead of comparing in C++, so the innermost values
  // follow the same `==` that the running script sees, including one the script's environment
  // defines for its own types.
  EvalResult r = engine::call_fn_from_native(ctx, "==", args, true, true, false);
  // A `==` that returns something other than a bool counts as unequal.
  if (r) return r->tag() == engine::DynamicTag::Bool && r->as_bool();
  // Only a missing `==` between two different types turns into false. The check of the name keeps
  // apart the case where a `==` was found but failed because some other function it calls is
  // missing; that error goes on to the script.
  if (r.error()->kind == engine::EvalErrorKind::ErrorFunctionNotFound && r.error()->text.starts_with("==") &&
      engine::type_word_of(x) != engine::type_word_of(y)) {
    return false;
  }
  // Errors raised inside `==` and a missing `==` for two values of one type both end here.
  return std::unexpected(std::move(r.error()));
}

// == and != of two tagged values, which ask the run's own `==`.
void register_tagged_equality(engine::Module& module) {
  const engine::TypeWord word = engine::custom_type_word<CardinalityValue>();
  // Builds both operators from one body: the result is true when the comparison agrees with
  // `equal`. For two unequal values `*same` is false, so == gives false and != gives true. An
  // error comes back from either operator unchanged and is never negated. The body dereferences
  // ctx, and in this file the last ModuleFn argument is true for just the functions that use it.
  const auto compare = [](bool equal) {
    return std::make_shared<const ModuleFn>(
        [equal](const engine::CallContext* ctx, std::span<Dynamic*> args) -> EvalResult {
          engine::EngineResult<bool> same = same_tagged_value(*ctx, *args[0], *args[1]);
          if (!same.has_value()) return std::unexpected(std::move(same.error()));
          return Dynamic::from_bool(*same == equal);
        },
        true, true);
  };
  register_module_fn(module, {"=="}, {word, word}, {"left: &mut CardinalityValue", "right: CardinalityValue", "bool"},
                     {"/// Equality"}, compare(true));
  register_module_fn(module, {"!="}, {word, word}, {"left: &mut CardinalityValue", "right: CardinalityValue", "bool"},
                     {"/// Inequality"}, compare(false));
}

void register_cardinality(RegistrationEngine& registry) {
  record_type_name<Cardinality>(registry, "Cardinality");
  record_type_name<CardinalityValue>(registry, "CardinalityValue");
  record_type_name<ScriptCardinality>(registry, "CardinalityTokens");
  register_getters<Cardinality, ScriptCardinality>(registry, kCardinalityRows);
  // Adapts a tagging function to a method call, in which args[0] is the namespace object and
  // args[1] the value.
  const auto method = [](auto tag) {
    // Drops the receiver, since tag_value takes the first element of its span as the value.
    // Without this it would tag the namespace object itself.
    return [tag](const engine::CallContext*, std::span<Dynamic*> args) { return tag(args.subspan(1)); };
  };
  // The receiver first, then a parameter that takes a value of any type.
  const TypeRef tagging[] = {ref_mut<ScriptCardinality>(), kDynamicRef};
  // The number in tag_value<0> must agree with the member of the same name in kCardinalityRows:
  // single 0, list 1, set 2. The same pairing is repeated for the module functions below, so a
  // change of member has to be made in all three places.
  register_native(registry, *registry.global_namespace, {"single"}, tagging, type_ref<CardinalityValue>(),
                  method(&tag_value<0>));
  register_native(registry, *registry.global_namespace, {"list"}, tagging, type_ref<CardinalityValue>(),
                  method(&tag_value<1>));
  register_native(registry, *registry.global_namespace, {"set"}, tagging, type_ref<CardinalityValue>(),
                  method(&tag_value<2>));

  auto module = std::make_shared<engine::Module>();
  // The module form, Cardinality::list(v), has no receiver, so the arguments go through whole and
  // the value is already at the front.
  const auto module_tag = [](EvalResult (*tag)(std::span<Dynamic*>)) {
    return std::make_shared<const ModuleFn>(
        [tag](const engine::CallContext*, std::span<Dynamic*> args) { return tag(args); }, false, false);
  };
  register_module_fn(*module, {"single"}, {engine::kDynamicType}, {"value: Dynamic", "CardinalityValue"},
                     {"/// `Cardinality::single(v)`: `v` tagged with `Cardinality.single`."},
                     module_tag(&tag_value<0>));
  register_module_fn(*module, {"list"}, {engine::kDynamicType}, {"value: Dynamic", "CardinalityValue"},
                     {"/// `Cardinality::list(v)`: `v` tagged with `Cardinality.list`."}, module_tag(&tag_value<1>));
  register_module_fn(*module, {"set"}, {engine::kDynamicType}, {"value: Dynamic", "CardinalityValue"},
                     {"/// `Cardinality::set(v)`: `v` tagged with `Cardinality.set`."}, module_tag(&tag_value<2>));
  register_printing<Cardinality>(*module, kCardinality.print_param, true);
  // A second pair of printing functions beside the one for the bare token; the type word decides
  // which one a call reaches.
  register_printing<CardinalityValue>(*module, "value: &mut CardinalityValue", true);
  register_family_equality<Cardinality>(*module, kCardinality.value_name, kCardinality.eq_doc, kCardinality.neq_doc);
  // A tagged value can hold any script value, so it is compared through the run's `==` and not by
  // same_token, which would compare this class by its text.
  register_tagged_equality(*module);
  set_constants<Cardinality>(*module, kCardinalityRows);
  module->build_index();
  registry.install_static("Cardinality", std::move(module));
}

// ---- GType and CastPolicy ----

struct GTypeRow {
  std::string_view name;
  // A factory instead of a stored GType, which keeps the table constexpr and gives each use a
  // freshly made value. The lambdas in the table capture nothing, so they convert to this plain
  // function pointer.
  value::GType (*make)();
};

// INT and LONG share one factory, as do FLOAT and DOUBLE. The row's name isn't kept in the value,
// so GType.INT == GType.LONG is true. The table feeds both the module constants and the getters of
// the namespace object, which keeps the two sets of names the same.
constexpr GTypeRow kGTypeRows[] = {
    {"NULL", &value::GType::null_type},
    {"BOOLEAN", &value::GType::boolean_type},
    {"INT", &value::GType::int64_type},
    {"LONG", &value::GType::int64_type},
    {"FLOAT", &value::GType::float64_type},
    {"DOUBLE", &value::GType::float64_type},
    {"NUMBER", [] { return value::GType::shape(value::GType::Shape::kNumber); }},
    {"STRING", &value::GType::string_type},
    {"UUID", &value::GType::uuid_type},
    {"LIST", [] { return value::GType::shape(value::GType::Shape::kList); }},
    {"MAP", [] { return value::GType::shape(value::GType::Shape::kMap); }},
    {"VERTEX", [] { return value::GType::element(value::GType::Element::kVertex); }},
    {"EDGE", [] { return value::GType::element(value::GType::Element::kEdge); }},
    {"PATH", [] { return value::GType::element(value::GType::Element::kPath); }},
    {"GRAPH", [] { return value::GType::element(value::GType::Element::kGraph); }},
};

void register_gtype_module(RegistrationEngine& registry) {
  record_type_name<value::GType>(registry, "GType");
  // Recorded here for the namespace object as well; register_gtype_namespace registers the getters
  // but records no names of its own.
  record_type_name<ScriptGType>(registry, "GTypeTokens");
  auto module = std::make_shared<engine::Module>();
  register_printing<value::GType>(*module, "target: &mut GType", true);
  register_family_equality<value::GType>(*module, "GType");
  for (const GTypeRow& row : kGTypeRows) module->set_var(std::string(row.name), engine::make_custom(row.make()));
  module->build_index();
  registry.install_static("GType", std::move(module));
}

// CastPolicy.Default(x): the fallback converted under the run's depth limit.
EvalResult cast_policy_default(const engine::CallContext* ctx, Dynamic& fallback) {
  // The limit comes from the running script's context, unlike the tagging functions, which use the
  // fixed default.
  const std::uint64_t limit = max_value_depth_of(ctx);
  // The fallback is moved out before the conversion, so its argument slot is empty afterwards even
  // when the conversion fails.
  std::optional<value::Value> converted = dynamic_to_value(std::exchange(fallback, Dynamic()), limit);
  // A conversion without a result is reported as exceeding the depth limit.
  if (!converted) return std::unexpected(value_depth_error(limit));
  return engine::make_custom(value::CastPolicy::with_default(std::move(*converted)));
}

void register_cast_policy_module(RegistrationEngine& registry) {
  record_type_name<value::CastPolicy>(registry, "CastPolicy");
  auto module = std::make_shared<engine::Module>();
  // The module form, CastPolicy::Default(x): the fallback is args[0] because there is no receiver.
  register_module_fn(*module, {"Default"}, {engine::kDynamicType},
                     {"value: Dynamic", "Result<CastPolicy, Box<vesk::EvalAltResult>>"},
                     {"/// Replace a value that does not convert with a fallback."},
                     std::make_shared<const ModuleFn>(
                         [](const engine::CallContext* ctx, std::span<Dynamic*> args) {
                           return cast_policy_default(ctx, *args[0]);
                         },
                         false, true));
  register_printing<value::CastPolicy>(*module, "policy: &mut CastPolicy", true);
  // CastPolicy is a class, so two policies are equal when their script texts are.
  register_family_equality<value::CastPolicy>(*module, "CastPolicy");
  module->set_var("Error", engine::make_custom(value::CastPolicy::error()));
  module->set_var("Skip", engine::make_custom(value::CastPolicy::skip()));
  module->build_index();
  registry.install_static("CastPolicy", std::move(module));
}

void register_cast_policy_namespace(RegistrationEngine& registry) {
  // The namespace object and the policy values share the name "CastPolicy", so type_of doesn't
  // tell them apart.
  record_type_name<ScriptCastPolicy>(registry, "CastPolicy");
  register_native(registry, {"get$Error"}, {ref_mut<ScriptCastPolicy>()}, type_ref<value::CastPolicy>(),
                  [](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                    return engine::make_custom(value::CastPolicy::error());
                  });
  register_native(registry, {"get$Skip"}, {ref_mut<ScriptCastPolicy>()}, type_ref<value::CastPolicy>(),
                  [](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                    return engine::make_custom(value::CastPolicy::skip());
                  });
  // The method form, CastPolicy.Default(x): args[0] is the namespace object, so the fallback is
  // args[1]. Both forms end in cast_policy_default and so convert and fail alike.
  register_native(
      registry, {"Default"}, {type_ref<ScriptCastPolicy>(), kDynamicRef}, type_ref<value::CastPolicy>(),
      [](const engine::CallContext* ctx, std::span<Dynamic*> args) { return cast_policy_default(ctx, *args[1]); },
      true);
}

// The module block of Order and Pick: printing and the capitalised
// constants; their namespace objects come in a later block.
template <class T>
void register_value_token_module(RegistrationEngine& registry, const EnumFamily& family) {
  // Records the name of the token type only. The name of the namespace object and its getters are
  // left to register_value_token_namespaces.
  record_type_name<T>(registry, family.value_name);
  registry.install_static(family.module_name, family_module<T>(family));
}

// ---- ProfileType ----

using traversal::ProfileType;

// ProfileType is a set of flags and not a choice of one member, so it has no row table and gets a
// `|` operator. Its printing functions are registered as natives, while its equality goes into the
// static module.
void register_profile_type(RegistrationEngine& registry) {
  auto module = std::make_shared<engine::Module>();
  module->set_var("Memory", engine::make_custom(ProfileType::kMemory));
  register_family_equality<ProfileType>(*module, "ProfileType");
  record_type_name<ProfileType>(registry, "ProfileType");
  register_native(registry, {"to_string", "to_debug"}, {ref_mut<ProfileType>()}, kStringRef,
                  [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
                    return Dynamic::from_string(engine::ImmutableString(token_script_text(*args[0]).value_or("")));
                  });
  // Gives a new token with the flags of both sides; neither operand is changed.
  register_native(registry, {"|"}, {type_ref<ProfileType>(), type_ref<ProfileType>()}, type_ref<ProfileType>(),
                  [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
                    // Widens a token to its 32-bit word for the bitwise operation. An operand that
                    // holds no ProfileType counts as kSteps, the empty set, and so adds no flags.
                    const auto word = [](const Dynamic& v) {
                      return static_cast<std::uint32_t>(read_token<ProfileType>(v).value_or(ProfileType::kSteps));
                    };
                    // The result may be a combination that has no enumerator of its own. Joining
                    // with the empty set changes nothing: ProfileType.none() | ProfileType.Memory
                    // is equal to ProfileType.Memory.
                    return engine::make_custom(static_cast<ProfileType>(word(*args[0]) | word(*args[1])));
                  });
  record_type_name<ScriptProfileType>(registry, "ProfileTypeTokens");
  register_native(registry, {"get$Memory"}, {ref_mut<ScriptProfileType>()}, type_ref<ProfileType>(),
                  [](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                    return engine::make_custom(ProfileType::kMemory);
                  });
  // ProfileType.none(): the empty set of flags, the plain profile.
  register_native(registry, {"none"}, {ref_mut<ScriptProfileType>()}, type_ref<ProfileType>(),
                  [](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                    return engine::make_custom(ProfileType::kSteps);
                  });
  registry.install_static("ProfileType", std::move(module));
}

// ---- V ----

std::shared_ptr<engine::Module> visualizer_module() {
  // Makes a new module on each call, so the static and the global installation get one each and
  // share no state.
  auto module = std::make_shared<engine::Module>();
  register_printing<traversal::VisualizeFormat>(*module, kVisualizer.print_param, false);
  register_family_equality<traversal::VisualizeFormat>(*module, "VisualizeFormat");
  set_constants<traversal::VisualizeFormat>(*module, kVisualizerRows);
  module->build_index();
  return module;
}

}  // namespace

// Each line pairs a token type, its namespace type and its table; the compiler can't tell when the
// table belongs to another family, because all tables have the same type.
void register_enum_tokens(RegistrationEngine& registry) {
  register_family<Column, ScriptColumn>(registry, kColumn);
  register_family<Scope, ScriptScope>(registry, kScope);
  register_family<SchemaMode, ScriptSchemaMode>(registry, kSchemaMode);
  register_family<Pop, ScriptPop>(registry, kPop);
  register_cardinality(registry);
  register_family<Direction, ScriptDirection>(registry, kDirection);
  register_family<Merge, ScriptMerge>(registry, kMerge);
  register_family<Operator, ScriptOperator>(registry, kOperator);
  register_family<Barrier, ScriptBarrier>(registry, kBarrier);
  register_family<WithOptions, ScriptWithOptions>(registry, kWithOptions);
}

// Installs the static modules and the names of the token types; the namespace objects of
// CastPolicy, Order and Pick follow in register_value_token_namespaces.
void register_value_tokens(RegistrationEngine& registry) {
  register_gtype_module(registry);
  register_cast_policy_module(registry);
  register_value_token_module<Order>(registry, kOrder);
  register_value_token_module<traversal::step::Pick>(registry, kPick);
}

// Doesn't record the names of Order, Pick and CastPolicy values. register_value_tokens does that,
// and has to run first for these getters to be described by the short names.
void register_value_token_namespaces(RegistrationEngine& registry) {
  register_cast_policy_namespace(registry);
  record_type_name<ScriptOrder>(registry, "Order");
  register_getters<Order, ScriptOrder>(registry, kOrderGetters);
  record_type_name<ScriptPick>(registry, "Pick");
  register_getters<traversal::step::Pick, ScriptPick>(registry, kPickGetters);
}

void register_profile_type_tokens(RegistrationEngine& registry) { register_profile_type(registry); }

void register_gtype_namespace(RegistrationEngine& registry) {
  for (const GTypeRow& row : kGTypeRows) {
    const std::string name = "get$" + std::string(row.name);
    // The closure keeps the factory pointer and calls it on each read, so no GType is stored in
    // the getter.
    register_native(registry, {name}, {ref_mut<ScriptGType>()}, type_ref<value::GType>(),
                    [make = row.make](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                      return engine::make_custom(make());
                    });
  }
}

void register_visualizer_tokens(RegistrationEngine& registry) {
  using traversal::VisualizeFormat;
  record_type_name<ScriptV>(registry, "V");
  register_getters<VisualizeFormat, ScriptV>(registry, kVisualizerRows);
  // Each format is also a function on the namespace object, so V.Json and V.Json() both give
  // member 3.
  for (const TokenRow& row : kVisualizerRows) {
    register_native(registry, {row.name}, {type_ref<ScriptV>()}, type_ref<VisualizeFormat>(),
                    [member = row.member](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                      return token_value<VisualizeFormat>(member);
                    });
  }
  registry.install_static("V", visualizer_module());
  record_type_name<ScriptV>(registry, "V");
  // Installs the same constants and functions globally, so that they are also there without the V
  // prefix.
  registry.install_global(visualizer_module());
  // The formats' own name comes after the natives above, which therefore
  // describe their result by the type's path.
  record_type_name<VisualizeFormat>(registry, "VisualizeFormat");
}

}  // namespace knotwarden::script::tokens::internal
