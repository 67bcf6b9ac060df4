// Script maps with keys of any kind (ScriptMap, shown as "Map"): the maps of
// group() and group_count() and every other graph map whose keys are not all
// strings, which the engine's object map cannot hold. Scripts read them
// (m[29], keys(), values(), contains()), print and compare them, and turn
// one whose keys are all strings into an object map; nothing changes one.
// Keys are found by value equality, so the integer 29 and the float 29.0
// are different keys.
#include <optional>
#include <string>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/value_texts.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/value_rows.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::VeskResult;

constexpr engine::TypeWord kMapWord = engine::custom_type_word<ScriptMap>();

// The receiver or operand, through its shared cells for as long as the view
// lives. The engine calls these functions only with a map in that place,
// and a method's receiver is held for the call, so the view always finds
// it; an empty map stands in should it not.
class MapRead {
 public:
  explicit MapRead(const Dynamic& v) : view_(v) {}
  const value::ValueMap& map() const {
    static const value::ValueMap kNone;
    const ScriptMap* m = view_.custom<ScriptMap>();
    return m != nullptr ? m->map : kNone;
  }

 private:
  SharedView view_;
};

Dynamic script_value_of(const value::Value& v) { return value_to_dynamic(v); }

// The key converted under the run's value-depth limit.
engine::EngineResult<value::Value> map_key_arg(const engine::CallContext* ctx, const Dynamic& key) {
  const std::uint64_t limit = max_value_depth_of(ctx);
  std::optional<value::Value> converted = dynamic_to_value(key, limit);
  if (!converted) return std::unexpected(value_depth_error(limit));
  return std::move(*converted);
}

VeskResult map_get_any(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const value::Value key, map_key_arg(ctx, *a[1]));
  const MapRead m(*a[0]);
  const value::Value* found = m.map().find(key);
  return found != nullptr ? script_value_of(*found) : Dynamic::unit();
}

// A string key finds only an entry whose key is that very string, never a
// key of another kind whose text it happens to be.
VeskResult map_get_text(const engine::CallContext*, std::span<Dynamic*> a) {
  auto text = engine::read_as_string(*a[1]);
  if (!text) return Dynamic::unit();
  const MapRead m(*a[0]);
  const std::optional<std::size_t> at = m.map().index_of(value::Value::string(value::ShortString(text->text())));
  if (!at) return Dynamic::unit();
  const value::ValueMap::Entry& e = m.map().entry_at(*at);
  return e.key().is_string() ? script_value_of(e.value()) : Dynamic::unit();
}

VeskResult map_contains(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const value::Value key, map_key_arg(ctx, *a[1]));
  return Dynamic::from_bool(MapRead(*a[0]).map().contains(key));
}

VeskResult map_len(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(static_cast<std::int64_t>(MapRead(*a[0]).map().size()));
}

VeskResult map_is_empty(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(MapRead(*a[0]).map().empty());
}

VeskResult map_keys(const engine::CallContext*, std::span<Dynamic*> a) {
  const MapRead m(*a[0]);
  engine::Array out;
  out.reserve(m.map().size());
  for (const value::ValueMap::Entry& e : m.map()) out.push_back(script_value_of(e.key()));
  return Dynamic::from_array(std::move(out));
}

VeskResult map_values(const engine::CallContext*, std::span<Dynamic*> a) {
  const MapRead m(*a[0]);
  engine::Array out;
  out.reserve(m.map().size());
  for (const value::ValueMap::Entry& e : m.map()) out.push_back(script_value_of(e.value()));
  return Dynamic::from_array(std::move(out));
}

VeskResult map_to_object_map(const engine::CallContext*, std::span<Dynamic*> a) {
  const MapRead m(*a[0]);
  engine::Map out;
  for (const value::ValueMap::Entry& e : m.map()) {
    const value::ShortString* key = e.key().as_string();
    if (key == nullptr) {
      return std::unexpected(argument_mismatch("to_map", "a map whose keys are all strings",
                                               "a map with the non-string key " + text_of_value(e.key())));
    }
    out.insert_or_assign(base::SmallString(key->view()), script_value_of(e.value()));
  }
  return Dynamic::from_map(std::move(out));
}

VeskResult map_text(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_string(script_map_text(MapRead(*a[0]).map()));
}

bool maps_equal(std::span<Dynamic*> a) { return value::value_map_eq(MapRead(*a[0]).map(), MapRead(*a[1]).map()); }

}  // namespace

void register_map_methods(RegistrationEngine& registry) {
  static constexpr ValueTypeName kNames[] = {{kScriptMapTypePath, "Map"}};
  constexpr engine::NativeFlags kMethod{.method = true};
  constexpr engine::NativeFlags kMethodWithLimit{.method = true, .wants_context = true};
  const engine::NativeRow rows[] = {
      {.name = "index$get$", .params = {kMapWord, engine::kDynamicType}, .fn = map_get_any, .flags = kMethodWithLimit},
      {.name = "index$get$", .params = {kMapWord, engine::kStringType}, .fn = map_get_text, .flags = kMethod},
      {.name = "len", .params = {kMapWord}, .fn = map_len, .flags = kMethod},
      {.name = "is_empty", .params = {kMapWord}, .fn = map_is_empty, .flags = kMethod, .alias = "isEmpty"},
      {.name = "keys", .params = {kMapWord}, .fn = map_keys, .flags = kMethod},
      {.name = "values", .params = {kMapWord}, .fn = map_values, .flags = kMethod},
      {.name = "contains",
       .params = {kMapWord, engine::kDynamicType},
       .fn = map_contains,
       .flags = kMethodWithLimit,
       .alias = "containsKey"},
      {.name = "contains_key", .params = {kMapWord, engine::kDynamicType}, .fn = map_contains, .flags = kMethodWithLimit},
      {.name = "to_map", .params = {kMapWord}, .fn = map_to_object_map, .flags = kMethod, .alias = "toMap"},
      {.name = "to_string", .params = {kMapWord}, .fn = map_text, .flags = kMethod, .alias = "to_debug"},
      {.name = "==",
       .params = {kMapWord, kMapWord},
       .fn = [](const engine::CallContext*, std::span<Dynamic*> a) -> VeskResult {
         return Dynamic::from_bool(maps_equal(a));
       }},
      {.name = "!=",
       .params = {kMapWord, kMapWord},
       .fn = [](const engine::CallContext*, std::span<Dynamic*> a) -> VeskResult {
         return Dynamic::from_bool(!maps_equal(a));
       }},
  };
  add_api_natives(registry, kNames, rows);
  // JSON path keys register here too: a key of any kind is what both give
  // the steps, and no later block names their type.
  register_json_path_values(registry);
}

}  // namespace knotwarden::script::tokens::internal
