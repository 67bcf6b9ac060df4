/*
 * Turns raw script arguments into names, keys, ids, optional strings and property entries. Where a
 * list reader has a vector form and a span form, the span form does the work. key_arg tries a JSON
 * path first and falls back on the value's text, while property_key_arg and string_arg refuse what
 * they don't accept. id_list_arg settles plain ids itself and hands lists, maps and shared cells
 * to collect_ids, which walks them with its own stack. A refusal is the unexpected side of the
 * result, so callers test it before they read the value.
 */
#include "knotwarden/script/dynamic/arg_readers.hpp"

#include <utility>

#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

constexpr std::string_view kIdsExpected = "ids (strings, numbers, UUIDs), elements or lists of them";
constexpr std::string_view kMapWithoutId = "a map without an `id` key";

// The result copies the shared reference and not the parsed path, so it stays good after `v` and
// the view on it are gone.
std::optional<value::JsonPathRef> json_path_of(const Dynamic& v) {
  const SharedView view(v);
  if (const value::JsonPathRef* path = view.custom<value::JsonPathRef>()) return *path;
  return std::nullopt;
}

}  // namespace

NameList name_list_arg(std::vector<Dynamic> values) {
  NameList names;
  names.reserve(values.size());
  for (const Dynamic& v : values) names.push_back(name_of_value(v));
  return names;
}

KeyOrPath key_arg(Dynamic v) {
  if (auto path = json_path_of(v)) return KeyOrPath::json_path(std::move(*path));
  return KeyOrPath::name(name_of_value(v));
}

KeyList key_list_arg(std::vector<Dynamic> values) { return key_list_arg(std::span<Dynamic>(values)); }

KeyList key_list_arg(std::span<Dynamic> values) {
  KeyList keys;
  keys.reserve(values.size());
  // Each value is moved out, so the caller must treat the elements of its span as spent.
  for (Dynamic& v : values) keys.push_back(key_arg(std::move(v)));
  return keys;
}

engine::EngineResult<KeyOrPath> property_key_arg(Dynamic v) {
  if (auto path = json_path_of(v)) return KeyOrPath::json_path(std::move(*path));
  {
    const SharedView view(v);
    if (view.is(DynamicTag::Str)) return KeyOrPath::name(value::ShortString(view.get()->as_string().view()));
  }
  // Only the end of the type name is compared, so a namespace in front of it makes no difference.
  if (v.type_name().ends_with("ScriptGraphTraversalSource")) {
    return std::unexpected(function_not_found("property (GraphTraversalSource, ..)"));
  }
  return std::unexpected(argument_mismatch_of_value("property", "a property name string or a jpath(..)", v));
}

engine::EngineResult<std::optional<value::ShortString>> string_arg(std::string_view step, Dynamic v) {
  const SharedView view(v);
  // () is a success that holds an empty optional, which differs both from the empty string and
  // from a refusal.
  if (view.is(DynamicTag::Unit)) return std::optional<value::ShortString>();
  if (view.is(DynamicTag::Str)) return std::optional<value::ShortString>(view.get()->as_string().view());
  return std::unexpected(argument_mismatch_of_value(step, "a string or ()", v));
}

engine::EngineResult<void> collect_ids(std::string_view step, Dynamic root, NameList& ids,
                                       std::uint64_t root_remaining, std::uint64_t limit) {
  struct Pending {
    const Dynamic* value;
    std::uint64_t remaining;
  };
  SharedWalk walk;
  // The pending pointers lead into `root`, which this function owns by value, so they hold until
  // the walk ends.
  std::vector<Pending> pending{{&root, root_remaining}};
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    const Dynamic* v = walk.enter(*p.value);
    if (v == nullptr) {
      ids.push_back(name_of_value(*p.value));
      continue;
    }
    if (v->tag() == DynamicTag::Array) {
      // With a limit of 4, four nested arrays are entered with 4, 3, 2 and 1 left; a fifth finds 0
      // and is refused, even when it is empty.
      if (p.remaining == 0) return std::unexpected(value_depth_error(limit));
      const engine::Array& items = v->as_array();
      // Pushed from last to first because the stack pops from its end: [1, [2, 3], 4] gives the
      // ids 1, 2, 3, 4.
      for (std::size_t i = items.size(); i > 0; --i) pending.push_back({&items[i - 1], p.remaining - 1});
      continue;
    }
    if (v->tag() == DynamicTag::Map) {
      const engine::Map& entries = v->as_map();
      const auto id = entries.find(std::string_view("id"));
      if (id == entries.end()) return std::unexpected(argument_mismatch(step, kIdsExpected, std::string(kMapWithoutId)));
      const SharedView id_view(id->second);
      // The id must be a single readable value. It is not walked further, so #{id: ["7"]} is
      // refused just like a map with no id.
      if (!id_view.readable() || id_view.is(DynamicTag::Array) || id_view.is(DynamicTag::Map)) {
        return std::unexpected(argument_mismatch(step, kIdsExpected, std::string(kMapWithoutId)));
      }
      ids.push_back(name_of_value(*id_view.get()));
      continue;
    }
    ids.push_back(name_of_value(*v));
  }
  return {};
}

engine::EngineResult<NameList> id_list_arg(std::string_view step, std::vector<Dynamic> values,
                                                                  std::uint64_t limit) {
  return id_list_arg(step, std::span<Dynamic>(values), limit);
}

engine::EngineResult<NameList> id_list_arg(std::string_view step, std::span<Dynamic> values,
                                                                  std::uint64_t limit) {
  NameList ids;
  ids.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A list stands for ids only as the first argument; a later one is one
    // empty id, which no element has (g.v(1, [2, 3]) finds vertex 1 only).
    if (i > 0 && SharedView(values[i]).is(DynamicTag::Array)) {
      ids.emplace_back();
      continue;
    }
    // An id given as itself (no list, map or shared cell around it) has
    // nothing to walk.
    if (const DynamicTag t = values[i].tag(); t != DynamicTag::Array && t != DynamicTag::Map && t != DynamicTag::Shared) {
      ids.push_back(name_of_value(values[i]));
      continue;
    }
    auto collected = collect_ids(step, std::move(values[i]), ids, limit, limit);
    // `ids` is local here, so the ids gathered before a failure are dropped with it.
    if (!collected) return std::unexpected(std::move(collected).error());
  }
  return ids;
}

engine::EngineResult<std::vector<PropertyEntry>> property_map_arg(engine::Map map, std::uint64_t limit) {
  std::vector<PropertyEntry> entries;
  entries.reserve(4);
  for (const auto& [key, v] : map) {
    // The first value that nests too deep refuses the whole map; no partial list of entries is
    // returned.
    auto entry = property_entry_of(key.view(), v, limit);
    if (!entry) return std::unexpected(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

engine::EvalError select_error(std::string actual) {
  return argument_mismatch(
      "select",
      "select(\"a\"), select(Pop.all, \"a\") or select(Column.keys): a Pop first, then step labels as strings",
      std::move(actual));
}

}  // namespace knotwarden::script
