// Set: set values of plain values that scripts build with Set.of(a, b, ..),
// Set.of_list([..]) or the module forms Set::of(..) and Set::of_list([..]),
// chiefly to seed a set side effect. A set keeps its members in the order
// given, repeats included; the side effect that takes it decides what a
// repeat means.
#include <string>
#include <vector>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/value_texts.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/value_rows.hpp"
#include "knotwarden/script/tokens/value_namespaces.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::VeskResult;

constexpr engine::TypeWord kSetWord = engine::custom_type_word<ScriptSet>();
constexpr engine::TypeWord kSetTokensWord = engine::custom_type_word<ScriptSetTokens>();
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
VeskResult set_of_members(std::span<const Dynamic* const> items) {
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

VeskResult set_of_array(const Dynamic& list) {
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
VeskResult set_of_slots(std::span<Dynamic*> slots, std::size_t skip) {
  std::vector<const Dynamic*> members(slots.begin() + static_cast<std::ptrdiff_t>(skip), slots.end());
  return set_of_members(members);
}

VeskResult set_text_of(const engine::CallContext*, std::span<Dynamic*> a) {
  const SharedView view(*a[0]);
  const ScriptSet* set = view.custom<ScriptSet>();
  return Dynamic::from_string(set != nullptr ? script_set_text(*set) : std::string());
}

}  // namespace

void register_set_tokens(RegistrationEngine& registry) {
  static constexpr ValueTypeName kNames[] = {
      {kScriptSetTokensTypePath, "SetTokens"},
      {kScriptSetTypePath, "Set"},
  };
  std::vector<engine::NativeRow> api;
  std::vector<engine::NativeRow> module;
  for (std::size_t n = 0; n <= kMaxSetOfValues; ++n) {
    std::vector<engine::TypeWord> values(n, engine::kDynamicType);
    std::vector<engine::TypeWord> with_receiver{kSetTokensWord};
    with_receiver.insert(with_receiver.end(), values.begin(), values.end());
    api.push_back({.name = "of",
                   .params = std::move(with_receiver),
                   .fn = [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_slots(a, 1); }});
    module.push_back({.name = "of",
                      .params = std::move(values),
                      .fn = [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_slots(a, 0); }});
  }
  api.push_back({.name = "ofList",
                 .params = {kSetTokensWord, engine::kArrayType},
                 .fn = [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_array(*a[1]); },
                 .alias = "of_list"});
  module.push_back({.name = "ofList",
                    .params = {engine::kArrayType},
                    .fn = [](const engine::CallContext*, std::span<Dynamic*> a) { return set_of_array(*a[0]); },
                    .alias = "of_list"});
  api.push_back({.name = "to_string",
                 .params = {kSetWord},
                 .fn = set_text_of,
                 .flags = {.method = true},
                 .alias = "to_debug"});
  add_api_natives(registry, kNames, api);
  install_static_rows(registry, "Set", module);
}

}  // namespace knotwarden::script::tokens::internal
