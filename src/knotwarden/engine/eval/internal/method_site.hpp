// The sites a run keeps of the calls it made, so that the next call of the
// same node goes straight to the function found: method and plain call
// sites, op-assignment and text sites, and what a pointer call's site
// enters. The run (internal/run.hpp) owns its tables of them; a site names
// functions that live as long as the cache level that found them.
// Private to eval/; relies on run_support.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "knotwarden/engine/eval/internal/run_support.hpp"

namespace knotwarden::engine::internal {

// What invoke_native makes of a native function's kind and name; a method
// site keeps it, so its calls compare no names.
struct NativeShape {
  bool method_style = false;
  bool push_like = false;  // appends to its receiver (onto an array: checked by what it added)
  bool output = false;     // print or debug
  // Whether the machine's plain roads may call the native (made once with
  // a site's shape): through its descriptor's pointer, for the site's
  // words, pure, without output or append,
  // and without context or with one for the engine alone
  // (engine_context_only), which then takes only scalar values
  // (NativeCalls::plain_values): a text of a scalar calls nothing back.
  bool plain = false;
};

// What a call site of `variable.name(args)` (or of a method called on
// the answer of the link before) last resolved to: the native function
// for the type words of its object and arguments, read while the entries
// of the cache level that answered it live (its answers_id; a compiled
// script run again finds its sites of the last run). Such a call then skips the
// name checks and the three lookups of the general dispatch (the typed
// and plain script functions, both known to be none, and the native
// one), doing what the dispatch does once found.
struct MethodSite {
  const FnCallExpr* call = nullptr;
  // The call's native hash too: a call made later at the same address
  // (in a tree that `eval` compiled) is the same call only by name.
  std::uint64_t hash = 0;
  std::uint64_t level = 0;
  std::array<TypeWord, 4> words{};
  // The values' tags: for values of no custom type, equal tags are equal
  // words.
  std::array<DynamicTag, 4> tags{};
  std::size_t n = 0;
  const ResolvedFn* native = nullptr;
  NativeShape shape;
  // A site whose object is a map: the script function the level answered
  // for the method's name (no form typed for the map's type word in
  // `words[0]`), while the map holds no function under that name.
  const ResolvedFn* script = nullptr;
  // The keys stamp of a map the site's call was last made on that had no
  // key of the method's name: a map of that stamp has none still, so it
  // holds no function there (0, no map's stamp, until then).
  mutable std::uint64_t map_without_name = 0;
};

// What an op-assignment's or operator's site (its node's address and hash:
// a node of another script may have the same number) or a text's last
// resolved to, read while the cache level that answered it lives: the
// function's entry stays where it is for as long.
struct AnswerSite {
  const void* key = nullptr;
  std::uint64_t hash = 0;
  std::uint64_t level = 0;
  DynamicTag x = DynamicTag::Unit;
  DynamicTag y = DynamicTag::Unit;
  const ResolvedFn* found = nullptr;
};

// What a PtrCall's site says the dispatch loop enters for it (see
// Run::pointer_callee).
struct PointerCallee {
  const ScriptFnDef* def = nullptr;
  const internal::Program* program = nullptr;
  const CapturedEnviron* environ = nullptr;
  bool by_name = false;
  // The pointer, where it has curried values (a closure's captures).
  const FnPtr* curried = nullptr;
};

// What sites and their lookups ask of values and answers, reading nothing
// of a run.

inline NativeShape native_shape(const Callable& callable, std::string_view name);
// The shape a site keeps for its type words (its object's and
// arguments'): `plain` also asks that the native's descriptor take them
// (its arity, and each kind the word or any value), so that the site
// compares its values' tags alone, once a call, before it calls the
// descriptor's pointer.
inline NativeShape site_shape(const Callable& callable, std::string_view name, std::span<const TypeWord> words);
// Whether the map holds a function pointer under the call's name (the
// call is then that function's, never a site's).
inline bool map_holds_fn_named(const Dynamic& map_value, const FnCallExpr& call);
// The same for the call `site` answers, looking at the map only where its
// keys changed since the site found the name absent.
inline bool map_holds_fn_named(const Dynamic& map_value, const MethodSite& site, const FnCallExpr& call);
// Whether a call whose site holds `site` is a push site_push makes.
inline bool pushes_in_place(const MethodSite& site, const Dynamic& object);
// Values whose tag alone names their type word: a site's answer for one
// holds for every value of that tag.
inline bool tag_names_its_type(DynamicTag t) { return t != DynamicTag::Custom && t != DynamicTag::Shared; }
// The arguments' tags, when a site can be keyed by them.
bool site_tags(std::span<Dynamic* const> args, std::array<DynamicTag, 4>& tags);
// The parameter-type hash of the arguments; bit i of the mask makes
// argument i (of the first 64) count as "any value".
std::uint64_t types_hash(std::span<Dynamic* const> args, std::uint64_t mask);
// The "any value" forms registered for a name and arity, each once, in
// the order a call tries them: forms whose leading arguments are typed
// first (the first argument weighs most), so the most specific form of
// the leading arguments wins where several would take the call.
std::vector<std::uint64_t> ordered_masks(std::span<const std::uint64_t> registered, std::size_t arity);

}  // namespace knotwarden::engine::internal
