// Module: the container that holds the functions and variables scripts can
// reach besides their own: the packages, the program's script API, static
// modules addressed as m::f(). Functions are stored and found only by their
// 64-bit call hash (name, arity and, for native functions, the parameter
// type words), never by name. A module is built by registration, then
// shared read-only with the engines that use it (std::shared_ptr<const>);
// changing a shared module means taking an owned copy first. Single-threaded
// like every engine value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/module/call_hash_map.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/position.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {

struct Engine;
struct Ast;
struct ScriptFnDef;
struct RunState;
class VariableScope;


// What a native function that asks for one is handed: built anew for each
// call and valid only during it.
struct CallContext {
  const Engine& engine;
  std::string_view fn_name;
  const ImmutableString* source = nullptr;  // the module the function was found in, if named
  // The calling run: function-pointer calls made through the context count
  // their operations against it.
  RunState* run_state = nullptr;
  Position position;
  // The first argument is a value of the caller's own that ends with the
  // call (the object of a method called on a temporary): the callee may
  // take it over, its box too, as it may any later argument. False for a
  // variable, for a part of one and for a shared cell's content.
  bool first_consumable = false;
  // The calling run's own conversion of a value to text by the function
  // named (to_string, to_debug), made as the run's call of it would be made
  // and counted; nullopt where the run leaves it to the general call (a
  // function that could reach the script, a value of another kind, a count
  // that does not fit). Null where the caller offers none.
  std::optional<EvalResult> (*made_text)(void* run, std::string_view fn_name, Dynamic& value, Position pos) = nullptr;
  void* text_run = nullptr;
};

// A native function: the optional context and the argument list. The first
// argument may be a caller's variable (a method-style function may change
// it in place); every other argument is a temporary the callee may consume.
using NativeFn = std::function<EvalResult(const CallContext*, std::span<Dynamic*>)>;

// One iteration over a value: each call gives the next item, a failed item,
// or nothing at the end.
using ItemSource = std::function<std::optional<EvalResult>()>;
// Starts an iteration over a value of the type it is registered for.
using IteratorFactory = std::function<ItemSource(Dynamic)>;

// The `i64` ranges, exclusive and inclusive, item by item in order: the
// iterators the standard packages register for them. A `for` over a range
// whose registered iterator is one of these steps its loop variable in
// place instead of asking for a value per step; no script can tell the two
// apart, and any other iterator registered for the ranges is asked as usual.
ItemSource int_range_items(Dynamic range);
ItemSource int_range_inclusive_items(Dynamic range);
// Whether `factory` holds one of the two above.
bool steps_int_range(const IteratorFactory& factory);
// An array's items in order, each moved out of the array the loop took:
// the iterator the standard packages register for arrays. A `for` over an
// array whose registered iterator is this one hands its items out by
// index on the evaluator's own loop; any other is asked as usual.
ItemSource array_items(Dynamic array);
bool steps_array_items(const IteratorFactory& factory);

enum class CallableKind : std::uint8_t { Native = 0, NativeMethod = 1, Iterator = 2, Plugin = 3, Script = 4 };

// A package function: one object per function, without data of its own.
// Its four questions answer constants.
class PluginFn {
 public:
  virtual ~PluginFn() = default;
  virtual EvalResult call(const CallContext* ctx, std::span<Dynamic*> args) const = 0;
  virtual bool is_method_call() const = 0;
  virtual bool wants_context() const = 0;
  virtual bool is_pure() const = 0;
  virtual bool no_fold() const = 0;
};

// The one direct pointer a native function may be reached by, in one of
// four calling conventions. A total function never fails: its result is
// its value, which a caller takes without a check. Implicit from each
// form's plain function pointer, so a table row names its function as it
// always did.
class NativePointer {
 public:
  enum class Form : std::uint8_t { None, Args, Total, Context, ContextRef };
  using ArgsCall = EvalResult (*)(std::span<Dynamic*> args);
  using TotalCall = Dynamic (*)(std::span<Dynamic*> args);
  using ContextCall = EvalResult (*)(const CallContext* ctx, std::span<Dynamic*> args);
  using ContextRefCall = EvalResult (*)(const CallContext& ctx, std::span<Dynamic*> args);

  constexpr NativePointer() = default;
  constexpr NativePointer(std::nullptr_t) {}
  constexpr NativePointer(ArgsCall f) : form_(f != nullptr ? Form::Args : Form::None), args_(f) {}
  constexpr NativePointer(TotalCall f) : form_(f != nullptr ? Form::Total : Form::None), total_(f) {}
  constexpr NativePointer(ContextCall f) : form_(f != nullptr ? Form::Context : Form::None), context_(f) {}
  constexpr NativePointer(ContextRefCall f) : form_(f != nullptr ? Form::ContextRef : Form::None), context_ref_(f) {}
  // A lambda that captures nothing, by the pointer it converts to.
  template <class F>
    requires(std::is_class_v<F> && requires(F f) { NativePointer(+f); })
  constexpr NativePointer(F f) : NativePointer(+f) {}

  constexpr Form form() const { return form_; }
  constexpr explicit operator bool() const { return form_ != Form::None; }
  // The function of the form named, which must be this pointer's.
  ArgsCall args_call() const { return args_; }
  TotalCall total_call() const { return total_; }
  ContextCall context_call() const { return context_; }
  ContextRefCall context_ref_call() const { return context_ref_; }

  // The call in the pointer's convention; `ctx` may be null only for the
  // forms that take none (and for Context where the function reads none).
  EvalResult operator()(const CallContext* ctx, std::span<Dynamic*> args) const {
    switch (form_) {
      case Form::Args: return args_(args);
      case Form::Total: return total_(args);
      case Form::Context: return context_(ctx, args);
      case Form::ContextRef: return context_ref_(*ctx, args);
      case Form::None: break;
    }
    return std::unexpected(eval_error_with(EvalErrorKind::ErrorSystem, "a native function without a pointer"));
  }

 private:
  Form form_ = Form::None;
  union {
    ArgsCall args_ = nullptr;
    TotalCall total_;
    ContextCall context_;
    ContextRefCall context_ref_;
  };
};

// What a caller needs to call a native function directly: its pointer,
// its arity and the kinds of its arguments (the type words it was
// registered for; kDynamicType takes any value). A caller that checked
// its arguments against the kinds once, where it found the function,
// calls the pointer with nothing between.
struct NativeDescriptor {
  static constexpr std::size_t kMaxKinds = 4;
  NativePointer fn;
  std::uint8_t arity = 0;
  // The first min(arity, kMaxKinds) parameter type words.
  std::array<TypeWord, kMaxKinds> kinds{};
  // The function reads its arguments through shared cells itself; where
  // false (a table row), a caller hands it none (`native` unshares them).
  bool takes_shared = true;
};

struct Callable {
  CallableKind kind = CallableKind::Native;
  bool wants_context = false;
  bool pure = true;      // never changes its first argument
  bool no_fold = false;  // the optimizer must not compute it ahead of time
  // A method that only appends its one argument to its receiver array (an
  // array argument's elements, any other argument itself, as push_item
  // does) and answers unit: the evaluator makes such a call in place and
  // checks the receiver by what it added.
  bool appends = false;
  // A function that wants its context for the engine alone: it reads
  // nothing of the calling run's state and calls nothing back, so a call
  // made for a native function (a text conversion) may hand it the
  // context of a run paused between calls, not set up again for it.
  bool engine_context_only = false;
  // Native and plugin functions (a plugin is called through a native
  // function that forwards to it).
  std::shared_ptr<const NativeFn> native;
  std::shared_ptr<const PluginFn> plugin;
  std::shared_ptr<const ScriptFnDef> script;
  // Script functions of an imported module run in the module's own
  // environment (its functions, imports and constants).
  std::shared_ptr<const CapturedEnviron> environ;
  // The engine's own package functions, which `native` also reaches
  // through a plugin or a wrapper: called through the descriptor, the
  // evaluator skips that hop. A ContextRef function runs its callbacks in
  // one session, as the plugin would.
  NativeDescriptor direct;
  // The first parameter is a plain reference (`&str`, not `&mut`): the
  // function only reads it, so a caller may hand it a variable itself
  // where any other function that is no method gets a copy (it may take
  // the value it was given).
  bool first_read_only = false;
  // The engine's own joins of a string with a value's to_string text (`+`
  // of a string and any value, `+=` of a string by any value), and its
  // own to_string of any value, whose number_text makes a number's text
  // into a string without the call: false, nothing appended, where the
  // call would make the text another way. The evaluator joins a number
  // itself where these answer both calls.
  enum class TextJoin : std::uint8_t { None = 0, Join = 1, Append = 2 };
  TextJoin text_join = TextJoin::None;
  using NumberText = bool (*)(const Engine& engine, const Dynamic& number, ImmutableString& target);
  NumberText number_text = nullptr;

  bool is_native() const {
    return kind == CallableKind::Native || kind == CallableKind::NativeMethod || kind == CallableKind::Plugin;
  }
  bool is_method() const {
    return kind == CallableKind::NativeMethod || (kind == CallableKind::Plugin && plugin->is_method_call());
  }

  // A callable of kind Plugin whose flags are the plugin's answers.
  static Callable from_plugin(std::shared_ptr<const PluginFn> plugin);
  // The same for a plugin that holds the native function its calls come
  // to (`native`, which may share the plugin's ownership).
  static Callable from_plugin(std::shared_ptr<const PluginFn> plugin, std::shared_ptr<const NativeFn> native);
};

// The native function a NativeClosure function pointer holds.
class NativeFnClosure final : public NativeClosure {
 public:
  explicit NativeFnClosure(NativeFn fn) : fn_(std::move(fn)) {}
  const NativeFn& fn() const { return fn_; }

 private:
  NativeFn fn_;
};

// A function pointer that calls `fn` directly, without any lookup.
FnPtr native_closure_ptr(ImmutableString name, NativeFn fn);

enum class FnExposure : std::uint8_t { ModuleOnly = 0, Global = 1 };
enum class AccessKind : std::uint8_t { Private = 0, Public = 1 };

// Texts that the functions registered from one row share (their
// documentation lines, under each alias and arity): held by reference and
// never changed once made, so registering another function with them
// copies nothing. Reads like the list of texts it holds.
class TextList {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;
  using value_type = std::string;

  TextList() = default;
  // Implicit: a list is made from its texts.
  TextList(std::vector<std::string> texts)
      : texts_(texts.empty() ? nullptr : std::make_shared<const std::vector<std::string>>(std::move(texts))) {}

  const std::vector<std::string>& texts() const { return texts_ ? *texts_ : kNone; }
  operator const std::vector<std::string>&() const { return texts(); }
  bool empty() const { return texts().empty(); }
  std::size_t size() const { return texts().size(); }
  const std::string& operator[](std::size_t i) const { return texts()[i]; }
  const std::string& at(std::size_t i) const { return texts().at(i); }
  const std::string& front() const { return texts().front(); }
  const std::string& back() const { return texts().back(); }
  const_iterator begin() const { return texts().begin(); }
  const_iterator end() const { return texts().end(); }
  operator std::span<const std::string>() const { return texts(); }

  friend bool operator==(const TextList& a, const TextList& b) {
    return a.texts_ == b.texts_ || a.texts() == b.texts();
  }
  friend bool operator==(const TextList& a, const std::vector<std::string>& b) { return a.texts() == b; }

 private:
  static inline const std::vector<std::string> kNone;
  std::shared_ptr<const std::vector<std::string>> texts_;
};

// One text that the functions registered from one row share (a return
// type), held by reference like TextList; reads like the string it holds.
class SharedText {
 public:
  SharedText() = default;
  // Implicit: a shared text is made from its text.
  SharedText(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}

  const std::string& str() const { return text_ ? *text_ : kNone; }
  operator const std::string&() const { return str(); }
  std::string_view view() const { return str(); }
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.text_ == b.text_ || a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend std::string operator+(std::string_view a, const SharedText& b) {
    std::string out(a);
    out += b.str();
    return out;
  }

 private:
  static inline const std::string kNone;
  std::shared_ptr<const std::string> text_;
};

struct FnMetadata {
  // One text per parameter ("bit: INT"); shared by the functions of a row.
  TextList params_info;
  TextList comments;
  std::uint64_t hash = 0;
  std::string name;
  std::size_t num_params = 0;
  // Kept inline up to four (nearly every function), so that a function
  // costs its table entry and no allocation of its own.
  base::SmallVector<TypeWord, 4> param_types;
  // call_hash of the name and arity when registration computed it (0: not
  // known), so that storing and indexing need not hash the name again; for
  // a native function `hash` is this XOR the parameter types' hash.
  std::uint64_t name_arity_hash = 0;
  SharedText return_type;
  FnExposure exposure = FnExposure::ModuleOnly;
  AccessKind access = AccessKind::Public;
  // Takes any number of arguments: stored under the name alone
  // (variadic_call_hash), with no parameter types.
  bool variadic = false;
};

struct FnEntry {
  Callable callable;
  FnMetadata meta;
};

// Tables keyed by a precomputed call hash use the key itself as the hash.
struct IdentityHash {
  std::size_t operator()(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h); }
};

// The "any value" masks of one name and arity: nearly always one, kept in
// the table's node.
using DynamicMasks = base::SmallVector<std::uint64_t, 1>;

namespace module_flags {
inline constexpr std::uint8_t kStandardLibrary = 2;
inline constexpr std::uint8_t kIndexed = 4;
inline constexpr std::uint8_t kIndexedGlobalFunctions = 8;
}  // namespace module_flags

// The name a module gives a custom type in messages and `type_of`.
struct CustomTypeInfo {
  std::string display_name;
};

class Module {
 public:
  // Out of line: the members' construction, with the clean-up of those
  // already built should one throw, and their destruction are several
  // kilobytes of code that every file naming a module would compile again.
  Module();
  Module(const Module&);
  Module(Module&&) noexcept;
  Module& operator=(const Module&);
  Module& operator=(Module&&) noexcept;
  ~Module();

  std::optional<ImmutableString> module_id;
  std::string doc_text;  // the documentation of a module built from a script
  // Display names by internal type name (exact bytes).
  std::map<std::string, CustomTypeInfo, std::less<>> custom_types;
  std::map<std::string, std::shared_ptr<const Module>, std::less<>> sub_modules;
  std::map<std::string, Dynamic, std::less<>> variables;
  CallHashMap<FnEntry> functions;
  std::map<TypeWord, std::shared_ptr<const IteratorFactory>> type_iterators;
  // Bit n: some function with an "any value" parameter has a name-and-arity
  // hash whose lowest 6 bits are n.
  std::uint64_t dynamic_param_filter = 0;
  // The "any value" positions of the native functions by name-and-arity
  // hash: bit i of a mask is parameter i (the first 64). A call whose typed
  // key misses tries only these forms, never every combination of its
  // arguments' types.
  CallHashMap<DynamicMasks> dynamic_masks;
  // Bit n: some variadic function's key has lowest 6 bits n.
  std::uint64_t variadic_filter = 0;
  CallHashMap<Dynamic> flat_variables;
  CallHashMap<Callable> flat_functions;
  std::map<TypeWord, std::shared_ptr<const IteratorFactory>> flat_type_iterators;
  // dynamic_masks of the index: by qualified name-and-arity hash, and by
  // the plain one for the functions exposed globally.
  CallHashMap<DynamicMasks> flat_dynamic_masks;
  std::uint8_t flags = module_flags::kIndexed;

  bool is_indexed() const { return (flags & module_flags::kIndexed) != 0; }
  bool has_global_functions() const { return (flags & module_flags::kIndexedGlobalFunctions) != 0; }
  bool is_empty() const;

  // Stores a function; a later one under the same hash replaces it.
  void set_fn_entry(std::uint64_t hash, Callable callable, FnMetadata meta);
  // Adds a script-defined function and answers its hash.
  std::uint64_t set_script_fn(std::shared_ptr<const ScriptFnDef> fn);
  void set_var(std::string name, Dynamic value);
  void set_custom_type(std::string internal_name, std::string display_name);
  // How `for` iterates values of a type; kept indexed.
  void set_type_iterator(TypeWord type, IteratorFactory factory);
  const Dynamic* get_var(std::string_view name) const;
  bool contains_var(std::string_view name) const { return get_var(name) != nullptr; }
  const FnEntry* get_fn(std::uint64_t hash) const;
  // The script-defined functions of this module by name and parameter
  // count (a bound method included).
  const ScriptFnDef* get_script_fn(std::string_view name, std::size_t num_params) const;
  // Every script-defined function, ordered by name, parameter count and
  // bound type: the same order in every process, whatever the call hashes.
  std::vector<std::shared_ptr<const ScriptFnDef>> script_functions() const;
  // The same in the table's order, for a caller that takes each function
  // on its own (the compile's binder and programs): sorting them would
  // make the compile of a script of 10^5 closures grow faster than it.
  std::vector<std::shared_ptr<const ScriptFnDef>> script_functions_in_any_order() const;
  const Callable* get_flat_fn(std::uint64_t hash) const;
  const Dynamic* get_flat_var(std::uint64_t hash) const;
  const IteratorFactory* get_flat_iterator(TypeWord type) const;
  // The "any value" masks registered under a name-and-arity hash (empty
  // when there are none); the flat form reads the index.
  std::span<const std::uint64_t> dynamic_masks_of(std::uint64_t name_arity_hash) const;
  std::span<const std::uint64_t> flat_dynamic_masks_of(std::uint64_t name_arity_hash) const;
  // Makes every function, variable and sub-module function of the tree
  // reachable under its qualified hash; nothing when already indexed.
  void build_index();

  // The module out of a handle: moved when the handle is its only owner,
  // else copied (functions and sub-modules stay shared).
  static Module take_owned(std::shared_ptr<const Module> shared);
};

// Names the script's source (absent for the empty text); the library
// module takes it as its id while nobody else holds the module.
void set_source(Ast& ast, std::string_view source);
// Whether the script defines any function.
bool has_functions(const Ast& ast);

}  // namespace knotwarden::engine
