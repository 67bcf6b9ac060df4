// Set: set values of plain values that scripts build with Set.of(a, b, ..),
// Set.of_list([..]) or the module forms Set::of(..) and Set::of_list([..]),
// chiefly to seed a set side effect. A set keeps its members in the order
// given, repeats included; the side effect that takes it decides what a
// repeat means.
#include <string>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/api_docs.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/value_texts.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/value_namespaces.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::EvalResult;

// Set.of takes at most this many values; longer lists go through of_list.
constexpr std::size_t kMaxSetOfValues = 10;
constexpr std::string_view kSetStep = "Set.of";
constexpr std::string_view kSetMembersExpected = "plain values (strings, numbers, booleans, UUIDs, null)";

bool is_set_member(const Dynamic& v) {
  switch (v.tag()) {
    case engine::DynamicTag::Unit:
    case engine::DynamicTag::Bool:
    case engine::DynamicTag::Str:
    case engine::DynamicTag::Int:
    case engine::DynamicTag::Float: return true;
    default: return engine::custom_data<ScriptUuid>(v) != nullptr;
  }
}

// Every member converted in order; the first value that is not a plain
// value (a writer holding its cell counts as none) refuses the whole set.
EvalResult set_of_members(std::span<const Dynamic* const> items) {
  ScriptSet set;
  set.members.reserve(items.size());
  for (const Dynamic* item : items) {
    const SharedView view(*item);
    if (view.get() == nullptr || !is_set_member(*view.get())) {
      return std::unexpected(argument_mismatch_of_value(kSetStep, kSetMembersExpected, *item));
    }
    // Plain values hold no nesting, so the depth limit cannot refuse them.
    std::optional<value::Value> member = dynamic_to_value(*view.get(), kDefaultValueDepth);
    if (!member) return std::unexpected(value_depth_error(kDefaultValueDepth));
    set.members.push_back(std::move(*member));
  }
  return engine::make_custom(std::move(set));
}

EvalResult set_of_array(const Dynamic& list) {
  const SharedView view(list);
  if (view.get() == nullptr || view.get()->tag() != engine::DynamicTag::Array) {
    return std::unexpected(data_type_mismatch("array", list));
  }
  const engine::Array& items = view.get()->as_array();
  std::vector<const Dynamic*> members;
  members.reserve(items.size());
  for (const Dynamic& item : items) members.push_back(&item);
  return set_of_members(members);
}

// The values of a call after its first `skip` slots (the receiver).
EvalResult set_of_slots(std::span<Dynamic*> slots, std::size_t skip) {
  std::vector<const Dynamic*> members(slots.begin() + static_cast<std::ptrdiff_t>(skip), slots.end());
  return set_of_members(members);
}

EvalResult set_text_of(const engine::CallContext*, std::span<Dynamic*> a) {
  const SharedView view(*a[0]);
  const ScriptSet* set = view.custom<ScriptSet>();
  return Dynamic::from_string(set != nullptr ? script_set_text(*set) : std::string());
}

}  // namespace

void register_set_tokens(RegistrationEngine& registry) {
  const TypeRef set = type_ref<ScriptSet>();
  // Set.of(..) on the namespace object, Set::of(..) in the module, for 0 to
  // 10 values each.
  std::vector<engine::NativeRow> module_rows;
  for (std::size_t n = 0; n <= kMaxSetOfValues; ++n) {
    std::vector<TypeRef> params(n + 1, kDynamicRef);
    params.front() = type_ref<ScriptSetTokens>();
    register_native(registry, *registry.global_namespace, {"of"}, params, set,
                    [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_slots(a, 1); });
    module_rows.push_back({.name = "of",
                           .params = std::vector<engine::TypeWord>(n, engine::kDynamicType),
                           .fn = [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_slots(a, 0); }});
  }
  register_native(registry, {"ofList", "of_list"}, {type_ref<ScriptSetTokens>(), TypeRef{engine::kArrayType, "array"}},
                  set, [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_array(*a[1]); });
  module_rows.push_back({.name = "ofList",
                         .params = {engine::kArrayType},
                         .fn = [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_array(*a[0]); },
                         .alias = "of_list"});
  auto module = std::make_shared<engine::Module>();
  // The rows' names and types are fixed: a refusal is a bug the tests show.
  (void)engine::register_natives(*module, module_rows);
  // Documented as the namespace object's methods are.
  describe_natives(*module, "Set", engine::CustomTypeName<ScriptSet>::value, registry.doc_cache);
  record_type_name<ScriptSetTokens>(registry, "SetTokens");
  record_type_name<ScriptSet>(registry, "Set");
  register_native(registry, {"to_string", "to_debug"}, {ref_mut<ScriptSet>()}, kStringRef, set_text_of);
  module->build_index();
  registry.install_static("Set", std::move(module));
}

}  // namespace knotwarden::script::tokens::internal
