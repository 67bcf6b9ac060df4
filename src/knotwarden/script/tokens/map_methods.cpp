// Script maps with keys of any kind (ScriptMap, shown as "Map"): the maps of
// group() and group_count() and every other graph map whose keys are not all
// strings, which the engine's object map cannot hold. Scripts read them
// (m[29], keys(), values(), contains()), print and compare them, and turn
// one whose keys are all strings into an object map; nothing changes one.
// Keys are found by value equality, so the integer 29 and the float 29.0
// are different keys.
#include <optional>
#include <string>

#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/value_texts.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/internal/value_blocks.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::EvalResult;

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

EvalResult map_get_any(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const value::Value key, map_key_arg(ctx, *a[1]));
  const MapRead m(*a[0]);
  const value::Value* found = m.map().find(key);
  return found != nullptr ? script_value_of(*found) : Dynamic::unit();
}

// A string key finds only an entry whose key is that very string, never a
// key of another kind whose text it happens to be.
EvalResult map_get_text(const engine::CallContext*, std::span<Dynamic*> a) {
  auto text = engine::read_as_string(*a[1]);
  if (!text) return Dynamic::unit();
  const MapRead m(*a[0]);
  const std::optional<std::size_t> at = m.map().index_of(value::Value::string(value::ShortString(text->text())));
  if (!at) return Dynamic::unit();
  const value::ValueMap::Entry& e = m.map().entry_at(*at);
  return e.key().is_string() ? script_value_of(e.value()) : Dynamic::unit();
}

EvalResult map_contains(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  KW_ASSIGN_OR_RETURN(const value::Value key, map_key_arg(ctx, *a[1]));
  return Dynamic::from_bool(MapRead(*a[0]).map().contains(key));
}

EvalResult map_len(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_int(static_cast<std::int64_t>(MapRead(*a[0]).map().size()));
}

EvalResult map_is_empty(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(MapRead(*a[0]).map().empty());
}

EvalResult map_keys(const engine::CallContext*, std::span<Dynamic*> a) {
  const MapRead m(*a[0]);
  engine::Array out;
  out.reserve(m.map().size());
  for (const value::ValueMap::Entry& e : m.map()) out.push_back(script_value_of(e.key()));
  return Dynamic::from_array(std::move(out));
}

EvalResult map_values(const engine::CallContext*, std::span<Dynamic*> a) {
  const MapRead m(*a[0]);
  engine::Array out;
  out.reserve(m.map().size());
  for (const value::ValueMap::Entry& e : m.map()) out.push_back(script_value_of(e.value()));
  return Dynamic::from_array(std::move(out));
}

EvalResult map_to_object_map(const engine::CallContext*, std::span<Dynamic*> a) {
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

EvalResult map_text(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_string(script_map_text(MapRead(*a[0]).map()));
}

bool maps_equal(std::span<Dynamic*> a) { return value::value_map_eq(MapRead(*a[0]).map(), MapRead(*a[1]).map()); }

}  // namespace

void register_map_methods(RegistrationEngine& registry) {
  record_type_name<ScriptMap>(registry, "Map");
  const TypeRef receiver = ref_mut<ScriptMap>();
  const TypeRef map = type_ref<ScriptMap>();
  constexpr TypeRef kIntRef{engine::kIntType, "i64"};
  constexpr TypeRef kArrayRef{engine::kArrayType, "array"};
  constexpr TypeRef kObjectMapRef{engine::kMapType, "map"};
  constexpr bool kWithLimit = true;  // reads the run's value-depth limit
  register_native(registry, {"index$get$"}, {receiver, kDynamicRef}, kDynamicRef, map_get_any, kWithLimit);
  register_native(registry, {"index$get$"}, {receiver, kStringRef}, kDynamicRef, map_get_text);
  register_native(registry, {"len"}, {receiver}, kIntRef, map_len);
  register_native(registry, {"is_empty", "isEmpty"}, {receiver}, kBoolRef, map_is_empty);
  register_native(registry, {"keys"}, {receiver}, kArrayRef, map_keys);
  register_native(registry, {"values"}, {receiver}, kArrayRef, map_values);
  register_native(registry, {"contains", "containsKey", "contains_key"}, {receiver, kDynamicRef}, kBoolRef,
                  map_contains, kWithLimit);
  register_native(registry, {"to_map", "toMap"}, {receiver}, kObjectMapRef, map_to_object_map);
  register_native(registry, {"to_string", "to_debug"}, {receiver}, kStringRef, map_text);
  register_native(registry, {"=="}, {map, map}, kBoolRef,
                  [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                    return Dynamic::from_bool(maps_equal(a));
                  });
  register_native(registry, {"!="}, {map, map}, kBoolRef,
                  [](const engine::CallContext*, std::span<Dynamic*> a) -> EvalResult {
                    return Dynamic::from_bool(!maps_equal(a));
                  });
  // The JSON path keys follow: like a map's keys of any kind, a path is a
  // key the steps take where a name would go.
  register_json_path_values(registry);
}

}  // namespace knotwarden::script::tokens::internal
