// The map_basic package: object maps measured, read, written, merged,
// compared, listed, transformed through function pointers and written as
// JSON. Every walk meets the entries in ascending byte order of the names.

#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/internal/package_support.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/internal/signature_rows.hpp"
#include "knotwarden/engine/types/dynamic_json.hpp"

namespace knotwarden::engine {

namespace {
namespace maps {

using internal::SignatureRow;
using internal::text_of;
using internal::unit_result;
using internal::row_flags::kContext;
using internal::row_flags::kPure;

// The reference leads into the argument itself, not to a copy, so a write lands in that map and a
// move from it leaves the argument spent. No type check happens here: the first parameter in each
// row of kMapRows must be a map.
Map& map_of(Dynamic* v) { return v->as_map_mut(); }

Dynamic len(std::span<Dynamic*> a) { return Dynamic::from_int(static_cast<std::int64_t>(map_of(a[0]).size())); }
Dynamic is_empty(std::span<Dynamic*> a) { return Dynamic::from_bool(map_of(a[0]).empty()); }
EvalResult contains(const CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(map_of(a[0]).contains(text_of(a[1])));
}

// A name that is not there is no error: it answers with an empty value. A value that is found is
// copied out of the const map, so the caller's changes to the answer do not reach the entry.
EvalResult get(const CallContext*, std::span<Dynamic*> a) {
  const Map& m = map_of(a[0]);
  if (m.empty()) return unit_result();
  const auto it = m.find(text_of(a[1]));
  return it == m.end() ? Dynamic() : it->second;
}

// The value is moved out of its argument, which is spent afterwards. The name is only viewed until
// a new entry is needed, when it is copied into a key of its own, so replacing an existing entry
// builds no key. No size limit is checked here; the MapSizeLimit test shows an oversized map being
// reported for such a call.
EvalResult set(const CallContext*, std::span<Dynamic*> a) {
  Map& m = map_of(a[0]);
  const std::string_view name = text_of(a[1]);
  if (const auto it = m.find(name); it != m.end()) {
    it->second = std::move(*a[2]);
  } else {
    m.emplace(base::SmallString(name), std::move(*a[2]));
  }
  return unit_result();
}

EvalResult clear(const CallContext*, std::span<Dynamic*> a) {
  map_of(a[0]).clear();
  return unit_result();
}

EvalResult remove(const CallContext*, std::span<Dynamic*> a) {
  Map& m = map_of(a[0]);
  if (m.empty()) return unit_result();
  const auto it = m.find(text_of(a[1]));
  if (it == m.end()) return unit_result();
  // The value has to leave the entry before the erase, which destroys the entry and makes `it`
  // invalid.
  Dynamic value = std::move(it->second);
  m.erase(it);
  return value;
}

// Stores every entry of `from` into `into`; names already there are
// replaced only when `replace` is set.
void merge(Map& into, Map&& from, bool replace) {
  // With nothing in `into` no name can collide, so the whole map is taken over at once and
  // `replace` makes no difference.
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  for (auto& [name, value] : from) {
    const auto it = into.find(name.view());
    if (it == into.end()) {
      // Keys of a map are const, so the name is copied while the value can be moved.
      into.emplace(name, std::move(value));
    } else if (replace) {
      it->second = std::move(value);
    }
  }
}

// Serves both `mixin` and `+=`. The second map is declared by value in kMapRows, so its entries
// may be moved out.
EvalResult mixin(const CallContext*, std::span<Dynamic*> a) {
  merge(map_of(a[0]), std::move(map_of(a[1])), true);
  return unit_result();
}

// Both maps are declared by value, unlike in `mixin`, so the first can be moved and become the
// result. Names in both take the second map's value: #{a: 1, b: 2} + #{b: 3} gives #{a: 1, b: 3}.
EvalResult plus(const CallContext*, std::span<Dynamic*> a) {
  Map result = std::move(map_of(a[0]));
  merge(result, std::move(map_of(a[1])), true);
  return Dynamic::from_map(std::move(result));
}

// Entries already present win: filling #{a: 1} with #{a: 9, b: 2} leaves #{a: 1, b: 2}.
EvalResult fill_with(const CallContext*, std::span<Dynamic*> a) {
  merge(map_of(a[0]), std::move(map_of(a[1])), false);
  return unit_result();
}

// A call's answer read as a condition: only true, or a readable shared
// cell holding true, counts.
bool counts_as_true(const Dynamic& r) {
  if (r.tag() == DynamicTag::Bool) return r.as_bool();
  // A cell with a negative borrow count cannot be read now, and counts as not true instead of
  // raising an error. One level is unwrapped: a shared cell inside a shared cell is not true
  // either.
  if (r.tag() == DynamicTag::Shared && r.as_shared().borrow >= 0) {
    const Dynamic& inner = r.as_shared().value;
    return inner.tag() == DynamicTag::Bool && inner.as_bool();
  }
  return false;
}

// With the sizes equal, finding every name of `x` in `y` proves that both hold the same names, so
// one walk is enough. The maps are not const because the call of `==` takes pointers to mutable
// values.
EngineResult<bool> maps_equal(const CallContext& ctx, Map& x, Map& y) {
  if (x.size() != y.size()) return false;
  // A map held as a value can bring `==` back into this function, so the recursion is as deep as
  // the data is nested. The guard turns excessive depth into a script error before the native
  // stack runs out.
  const internal::NestedCallGuard guard(ctx.engine);
  if (guard.too_deep()) return std::unexpected(make_eval_error(EvalErrorKind::ErrorStackOverflow));
  for (auto& [name, value] : x) {
    const auto it = y.find(name.view());
    if (it == y.end()) return false;
    Dynamic* args[2] = {&value, &it->second};
    EvalResult r = call_fn_from_native(ctx, "==", args, true, true, false);
    if (!r) return std::unexpected(std::move(r.error()));
    // The script's `==` may answer with something other than a bool; that counts as a difference.
    // The first difference ends the walk, so later entries are not compared.
    if (!counts_as_true(*r)) return false;
  }
  return true;
}

EvalResult equals(const CallContext* ctx, std::span<Dynamic*> a) {
  auto r = maps_equal(*ctx, map_of(a[0]), map_of(a[1]));
  if (!r.has_value()) return std::unexpected(std::move(r.error()));
  return Dynamic::from_bool(*r);
}

// Only a successful answer is negated. A failed comparison stays an error and is not reported as a
// difference.
EvalResult not_equals(const CallContext* ctx, std::span<Dynamic*> a) {
  auto r = maps_equal(*ctx, map_of(a[0]), map_of(a[1]));
  if (!r.has_value()) return std::unexpected(std::move(r.error()));
  return Dynamic::from_bool(!*r);
}

EvalResult keys(const CallContext*, std::span<Dynamic*> a) {
  const Map& m = map_of(a[0]);
  Array out;
  out.reserve(m.size());
  for (const auto& entry : m) out.push_back(Dynamic::from_string(entry.first.view()));
  return Dynamic::from_array(std::move(out));
}

// Walks in the same order as `keys`, so for an unchanged map the value at index i belongs to the
// name at index i. The values are copied and the map keeps its own.
EvalResult values(const CallContext*, std::span<Dynamic*> a) {
  const Map& m = map_of(a[0]);
  Array out;
  out.reserve(m.size());
  for (const auto& entry : m) out.push_back(entry.second);
  return Dynamic::from_array(std::move(out));
}

// The calls of the function pointer for the entries of one map: the name as
// argument and the value as `this` (or as a second argument, as the
// function takes it); a failure comes back as an error in the call of `op`.
class EntryCalls {
 public:
  EntryCalls(const CallContext& ctx, const FnPtr& f, std::string_view op) : calls_(ctx, f, op, false) {}
  // `key` is a local and the span points at it, so it lives just for this call. `value` refers to
  // the entry itself, not to a copy.
  EvalResult operator()(std::string_view name, Dynamic& value) {
    const Dynamic key = Dynamic::from_string(name);
    return calls_(value, 0, std::span<const Dynamic>(&key, 1));
  }

 private:
  ElementCalls calls_;
};

// The callback's value for each entry, in key order, handed to `take` with
// the entry. The walk finds its place again by key after each call, should
// the map have changed under it.
template <class Take>
EngineResult<void> for_each_result(const CallContext& ctx, const FnPtr& f, std::string_view op, Map& m, Take take) {
  // The arity is checked before the walk, so a callback of the wrong shape is refused even for an
  // empty map.
  KW_TRY(check_callback_arity(f, kEntryCallbackArity, op));
  // Starts as success. The walking lambda can return only a bool, so an error is carried out
  // through this variable while `false` ends the walk.
  EngineResult<void> failed;
  EntryCalls call(ctx, f, op);
  m.walk_while_changing([&](Map::value_type& entry) {
    EvalResult r = call(entry.first.view(), entry.second);
    if (!r) {
      failed = std::unexpected(std::move(r.error()));
      return false;
    }
    // `take` runs after the callback and reads the entry then, so it sees the value as the
    // callback left it.
    take(entry, std::move(*r));
    return true;
  });
  return failed;
}

EvalResult map(const CallContext* ctx, std::span<Dynamic*> a) {
  Map out;
  auto walked = for_each_result(*ctx, a[1]->as_fn_ptr(), "map", map_of(a[0]), [&](Map::value_type& entry, Dynamic r) {
    // Names arrive in ascending order, so the end is the right hint and each insertion avoids a
    // search.
    out.emplace_hint(out.end(), entry.first, std::move(r));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return Dynamic::from_map(std::move(out));
}

EvalResult filter(const CallContext* ctx, std::span<Dynamic*> a) {
  Map out;
  auto walked = for_each_result(*ctx, a[1]->as_fn_ptr(), "filter", map_of(a[0]), [&](Map::value_type& entry, Dynamic r) {
    // The entry is copied, not moved, because the source map keeps all its entries; `drain` is the
    // variant that takes them out.
    if (counts_as_true(r)) out.emplace_hint(out.end(), entry.first, entry.second);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return Dynamic::from_map(std::move(out));
}

// Moves each entry into the result when the call answers `to_result`, else
// back into the map. On a failure the failing entry and the result are
// dropped and the entries not yet walked go back unchanged.
EvalResult split_map(const CallContext& ctx, Dynamic* target, const FnPtr& f, std::string_view op, bool to_result) {
  // Checked before anything is moved, so a refused callback leaves the map untouched.
  if (auto ok = check_callback_arity(f, kEntryCallbackArity, op); !ok) return std::unexpected(std::move(ok.error()));
  Map& m = map_of(target);
  // The entries leave the map before the first call, so the walk cannot be disturbed by a callback
  // that reaches the same map. The clear matters because a moved-from map is left in an
  // unspecified state.
  Map walked = std::move(m);
  m.clear();
  Map result;
  EntryCalls call(ctx, f, op);
  for (auto it = walked.begin(); it != walked.end(); ++it) {
    EvalResult r = call(it->first.view(), it->second);
    if (!r) {
      // With #{a: 1, b: 2, c: 3, d: 4} and a drain that fails on "b", "a" is already in the result
      // and is dropped with it, "b" is skipped by std::next, and "c" and "d" return to the map.
      for (auto rest = std::next(it); rest != walked.end(); ++rest) m.insert_or_assign(rest->first, std::move(rest->second));
      return std::unexpected(std::move(r.error()));
    }
    // For `drain`, `to_result` is true and entries answering true go to the result. For `retain`
    // it is false, so entries answering true go back into the map and the rejected ones are
    // returned.
    Map& into = counts_as_true(*r) == to_result ? result : m;
    into.insert_or_assign(it->first, std::move(it->second));
  }
  return Dynamic::from_map(std::move(result));
}

EvalResult drain(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_map(*ctx, a[0], a[1]->as_fn_ptr(), "drain", true);
}
EvalResult retain(const CallContext* ctx, std::span<Dynamic*> a) {
  return split_map(*ctx, a[0], a[1]->as_fn_ptr(), "retain", false);
}

EvalResult to_json(const CallContext* ctx, std::span<Dynamic*> a) {
  // A text past the string limit is refused by its length as the call's
  // value, so the writing stops there.
  auto text = serialize_dynamic(*a[0], ctx->engine.tokens.max_string_size);
  // The serializer reports failure as plain text, which is wrapped here into a runtime error of
  // the script.
  if (!text) return internal::fail_with(runtime_error_from_string(std::move(text.error())));
  return Dynamic::from_string(ImmutableString(std::move(*text)));
}

// For functions that use the call context and do not modify the map themselves. Each row whose
// function dereferences `ctx` carries kContext; a new function that reads it needs the flag too.
constexpr std::uint8_t kCtxPure = kContext | kPure;
constexpr const char* kMixin = "Add all property values of another object map into the object map.";

// Each row ties a script name and signature to a native function, its flags and its doc text. The
// functions read their arguments by position without checking count or type, so the parameter
// order here must match their use of `a`.
const SignatureRow kMapRows[] = {
    {"len", "map: &mut Map -> INT", &len, kPure, "Return the number of properties in the object map."},
    {"is_empty", "map: &mut Map -> bool", &is_empty, kPure, "Return true if the map is empty."},
    {"contains", "map: &mut Map, property: &str -> bool", &contains, kPure,
     "Returns `true` if the object map contains a specified property."},
    {"get", "map: &mut Map, property: &str -> Dynamic", &get, kPure,
     "Get the value of the `property` in the object map and return a copy."},
    {"set", "map: &mut Map, property: &str, value: Dynamic -> ()", &set, 0,
     "Set the value of the `property` in the object map to a new `value`."},
    {"clear", "map: &mut Map -> ()", &clear, 0, "Clear the object map."},
    {"remove", "map: &mut Map, property: &str -> Dynamic", &remove, 0,
     "Remove any property of the specified `name` from the object map, returning its value."},
    {"mixin", "map: &mut Map, map2: Map -> ()", &mixin, 0, kMixin},
    {"+=", "map: &mut Map, map2: Map -> ()", &mixin, 0, kMixin},
    {"+", "map1: Map, map2: Map -> Map", &plus, 0,
     "Make a copy of the object map, add all property values of another object map\n"
     "(existing property values of the same names are replaced), then returning it."},
    {"fill_with", "map: &mut Map, map2: Map -> ()", &fill_with, 0, kMixin},
    {"==", "map1: &mut Map, map2: Map -> VeskResultOf<bool >", &equals, kCtxPure,
     "Return `true` if two object maps are equal (i.e. all property values are equal)."},
    {"!=", "map1: &mut Map, map2: Map -> VeskResultOf<bool >", &not_equals, kCtxPure,
     "Return `true` if two object maps are not equal (i.e. at least one property value is not equal)."},
    {"keys", "map: &mut Map -> Array", &keys, kPure, "Return an array with all the property names in the object map."},
    {"values", "map: &mut Map -> Array", &values, kPure,
     "Return an array with all the property values in the object map."},
    {"map", "map: &mut Map, mapper: FnPtr -> VeskResultOf<Map >", &map, kCtxPure,
     "Iterate through all the elements in the object map, applying a `mapper` function to each\n"
     "element in turn, and return the results as a new object map."},
    {"filter", "map: &mut Map, filter: FnPtr -> VeskResultOf<Map >", &filter, kCtxPure,
     "Iterate through all the elements in the object map, applying a `filter` function to each\n"
     "and return a new collection of all elements that return `true` as a new object map."},
    {"drain", "map: &mut Map, filter: FnPtr -> VeskResultOf<Map >", &drain, kContext,
     "Remove all elements in the object map that return `true` when applied the `filter` function and\n"
     "return them as a new object map."},
    {"retain", "map: &mut Map, filter: FnPtr -> VeskResultOf<Map >", &retain, kContext,
     "Remove all elements in the object map that do not return `true` when applied the `filter` function and\n"
     "return them as a new object map."},
    {"to_json", "map: &mut Map -> String", &to_json, kCtxPure, "Return the JSON representation of the object map."},
};

}  // namespace maps
}  // namespace

// Rows the module does not accept come back as refusals for the caller to handle.
std::vector<NativeRefusal> register_map_basic_package(Module& module) { return internal::register_signature_rows(module, maps::kMapRows); }

}  // namespace knotwarden::engine
