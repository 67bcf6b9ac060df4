#include "knotwarden/engine/eval/evaluator.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <new>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/parser/ast_dump.hpp"
#include "knotwarden/engine/eval/array_push.hpp"
#include "knotwarden/engine/eval/builtin_ops.hpp"
#include "knotwarden/engine/eval/data_size.hpp"
#include "knotwarden/engine/eval/file_module_resolver.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine {

namespace {

using K = EvalErrorKind;

// Native stack a run may use below its entry. The parser's depth limits and
// the call-level limit bound a script's nesting already, but their product
// can exceed what a thread's stack holds (the host may be any thread of the
// user's interpreter), so evaluation past this budget fails as a stack
// overflow instead of crashing the process.
constexpr std::uintptr_t kNativeStackBudget = 1024 * 1024;

std::uintptr_t stack_mark() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Keeps a rarely taken path's locals out of the frames of the recursive
// evaluation functions, whose size bounds how deep scripts can nest.
#define KW_COLD [[gnu::noinline]]

using Status = EngineResult<void>;
// A call's value and whether the callee may have changed its first
// argument in place.
using CallOut = EngineResult<std::pair<Dynamic, bool>>;

EvalError system_error(std::string text) {
  return eval_error_with(K::ErrorSystem, "internal error", std::move(text));
}

EvalResult fail(K kind, Position pos) { return std::unexpected(make_eval_error(kind, pos)); }

[[gnu::noinline]] Dynamic flatten_shared(Dynamic v) {
  while (v.tag() == DynamicTag::Shared) {
    Dynamic inner = v.as_shared().value;
    v = std::move(inner);
  }
  return v;
}

// Copies the value out of any shared cell.
[[gnu::always_inline]] inline Dynamic flatten(Dynamic v) {
  if (v.tag() != DynamicTag::Shared) [[likely]] return v;
  return flatten_shared(std::move(v));
}

const Dynamic& content(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

bool is_string_like(const Dynamic& v) {
  const Dynamic* inner = &v;
  while (inner->tag() == DynamicTag::Shared && inner->as_shared().borrow >= 0) inner = &inner->as_shared().value;
  return inner->tag() == DynamicTag::Str;
}

// What catching one error costs at least, in the run's work budget. Making
// the error (a failed function search with its signature text, a bounds
// check's message) and the value the catch builds take about as long as
// this many operations plus one per byte of its text, while the script pays
// only the few operations around its `try`: without the charge a loop that
// catches an error each turn runs millions of turns before its limit.
constexpr std::uint64_t kCaughtErrorWork = 256;

std::uint64_t caught_error_work(const EvalAltResult& e) {
  std::uint64_t work = kCaughtErrorWork;
  for (const EvalAltResult* at = &e; at != nullptr; at = at->inner.get()) work += at->text.size() + at->text2.size();
  return work;
}

// The type text of an argument in a "Function not found" signature.
std::string arg_type_text(const Dynamic& v) {
  if (is_string_like(v)) return "&str | ImmutableString | String";
  return std::string(v.type_name());
}

std::string call_signature_text(std::string_view name, std::span<Dynamic* const> args) {
  std::string sig = std::string(name) + " (";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) sig += ", ";
    sig += arg_type_text(*args[i]);
  }
  return sig + ")";
}

EvalError mismatch(std::string_view expected, std::string_view actual, Position pos) {
  return eval_error_with(K::ErrorMismatchDataType, std::string(expected), std::string(actual), pos);
}

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = internal::decode_utf8(text, i);
    const std::size_t len = step.len == 0 ? 1 : step.len;
    if (!base::is_white_space(step.c)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool valid_fn_name(std::string_view name) { return name.starts_with("anon$") || is_identifier_text(name); }

// How a script function's call treats the environment it carries: compare
// it with what is in force, or the caller knows it is in force, or knows
// it must be entered.
enum class EnvEntry : std::uint8_t { Check, InForce, Enter };

// Argument values and the reference list handed to a callee. Up to five
// values live inline, made only as they are added; the capacity is fixed
// at construction so the references stay valid.
class ArgBuf {
 public:
  static constexpr std::size_t kInline = 5;
  explicit ArgBuf(std::size_t capacity) {
    refs_data_ = inline_refs_;
    if (capacity > kInline) [[unlikely]] {
      heap_ = std::make_unique<Heap>();
      heap_->values.reserve(capacity);
      heap_->refs.resize(capacity);
      refs_data_ = heap_->refs.data();
    }
  }
  ArgBuf(const ArgBuf&) = delete;
  ArgBuf& operator=(const ArgBuf&) = delete;
  ~ArgBuf() {
    if (heap_) [[unlikely]] return;
    for (std::size_t i = 0; i < values_; ++i) inline_value(i)->~Dynamic();
  }

  Dynamic& add(Dynamic v) {
    Dynamic* slot = nullptr;
    if (heap_) [[unlikely]] {
      heap_->values.push_back(std::move(v));
      slot = &heap_->values.back();
    } else {
      slot = ::new (inline_value(values_)) Dynamic(std::move(v));
    }
    ++values_;
    add_ref(slot);
    return *slot;
  }
  // An argument value taken out of an evaluation's result, unshared.
  void add_flat(Dynamic& v) {
    if (v.tag() == DynamicTag::Shared || heap_) [[unlikely]] {
      add(flatten(std::move(v)));
      return;
    }
    add_ref(::new (inline_value(values_++)) Dynamic(std::move(v)));
  }
  void add_ref(Dynamic* p) { refs_data_[refs_++] = p; }
  std::span<Dynamic*> refs() { return {refs_data_, refs_}; }
  std::size_t size() const { return refs_; }

 private:
  struct Heap {
    std::vector<Dynamic> values;
    std::vector<Dynamic*> refs;
  };
  Dynamic* inline_value(std::size_t i) { return std::launder(reinterpret_cast<Dynamic*>(inline_storage_ + i * sizeof(Dynamic))); }
  std::size_t values_ = 0;
  std::size_t refs_ = 0;
  Dynamic** refs_data_;
  alignas(Dynamic) std::byte inline_storage_[kInline * sizeof(Dynamic)];
  Dynamic* inline_refs_[kInline];
  std::unique_ptr<Heap> heap_;
};

struct ResolvedFn {
  Callable callable;
  std::optional<ImmutableString> source;
};

// Remembered resolutions of one level. The filter keeps one-off lookups
// out of the map: an answer is stored only when its hash's filter bit was
// already set by an earlier resolution.
struct ResolutionCache {
  // Unique on the thread: an answer remembered by its level's id is read
  // only while that very level lives (a level made anew gets a new id).
  static std::uint64_t next_id() {
    thread_local std::uint64_t last = 0;
    return ++last;
  }
  std::uint64_t id = next_id();
  std::unordered_map<std::uint64_t, std::optional<ResolvedFn>, IdentityHash> map;
  std::array<std::uint8_t, 64> filter{};
  // The last answers read from or stored in `map`, slotted by their hash's
  // low bits: a call repeated in a loop or a recursion finds its answer
  // without the map's bucket arithmetic. The map's entries never move, so
  // the pointers hold as long as the level does.
  struct Recent {
    std::uint64_t hash = 0;
    const std::optional<ResolvedFn>* answer = nullptr;
  };
  std::array<Recent, 16> recent{};

  ResolutionCache() = default;
  // Moving keeps the map's entries where they are, so `recent` stays
  // valid; a copy would point into the other level's map.
  ResolutionCache(ResolutionCache&&) noexcept = default;
  ResolutionCache& operator=(ResolutionCache&&) noexcept = default;
  ResolutionCache(const ResolutionCache&) = delete;
  ResolutionCache& operator=(const ResolutionCache&) = delete;

  const std::optional<ResolvedFn>* find(std::uint64_t h) {
    Recent& r = recent[h & 15];
    if (r.answer != nullptr && r.hash == h) [[likely]] return r.answer;
    const auto it = map.find(h);
    if (it == map.end()) return nullptr;
    r = Recent{h, &it->second};
    return &it->second;
  }
  const std::optional<ResolvedFn>* store(std::uint64_t h, std::optional<ResolvedFn> answer) {
    std::optional<ResolvedFn>& stored = map[h] = std::move(answer);
    recent[h & 15] = Recent{h, &stored};
    return &stored;
  }

  // Sets the hash's bit and answers whether it was set before.
  bool mark(std::uint64_t h) {
    std::uint8_t& byte = filter[(h >> 3) & 63];
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (h & 7));
    const bool was = (byte & bit) != 0;
    byte |= bit;
    return was;
  }
};

// Remembered hashes of argument types: 64 slots of exact_types_hash's,
// then 32 of typed_method_hash's (whose entries have n == 4).
struct HashMemo {
  std::array<TypeWord, 3> words;
  std::uint64_t hash;
  std::uint8_t n;
  bool used;
};
constexpr std::size_t kHashMemoSlots = 96;

// Answers of module searches kept from run to run on this thread. A search
// reads only the modules a run reaches, and modules do not change once an
// engine holds them, so an answer holds for every later run that reaches
// the same ones: the script's libraries, the engine's global and static
// modules, and no import. The memo holds those modules, so no other module
// can take one of their addresses while it lives.
class SearchMemo {
 public:
  // The thread's memo for the run's modules, made (replacing the one made
  // longest ago; a run still holding that one keeps it) when there is none.
  static std::shared_ptr<SearchMemo> for_run(const Engine& engine, const RunState& state) {
    thread_local std::array<std::shared_ptr<SearchMemo>, kMemos> memos;
    thread_local std::size_t next = 0;
    for (const auto& m : memos) {
      if (m && m->reaches(engine, state)) return m;
    }
    std::shared_ptr<SearchMemo>& slot = memos[next];
    next = (next + 1) % kMemos;
    slot = std::make_shared<SearchMemo>();
    for (const auto& lib : state.fn_libraries) slot->modules_.push_back(lib);
    slot->libraries_ = state.fn_libraries.size();
    for (const auto& m : engine.global_modules) slot->modules_.push_back(m);
    for (const auto& [name, m] : engine.static_module_table) slot->modules_.push_back(m);
    return slot;
  }

  const std::optional<ResolvedFn>* find(std::uint64_t h) const {
    const auto it = answers_.find(h);
    return it == answers_.end() ? nullptr : &it->second;
  }
  void store(std::uint64_t h, const std::optional<ResolvedFn>& answer) {
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_.emplace(h, answer);
  }

  // The top level of the runs that reach these modules and their hash
  // memo, lent to one run at a time (false while another holds them): the
  // level's answers and the typed hashes depend on nothing but these
  // modules. The level is empty before a first run gave one back; lent, it
  // gets a new id, so that nothing a run remembered by its level's id is
  // read by the next.
  bool lend(std::vector<ResolutionCache>& levels, std::vector<HashMemo>& hashes) {
    if (lent_) return false;
    lent_ = true;
    levels = std::move(top_);
    hashes = std::move(hash_memo_);
    if (!levels.empty()) levels.front().id = ResolutionCache::next_id();
    return true;
  }
  // What the borrower hands back: its top level only when it holds answers
  // of these modules alone (else nothing), and its hash memo.
  void take_back(std::vector<ResolutionCache> levels, std::vector<HashMemo> hashes) {
    lent_ = false;
    top_ = levels.size() == 1 && levels.front().map.size() <= kMaxAnswers ? std::move(levels)
                                                                         : std::vector<ResolutionCache>();
    hash_memo_ = std::move(hashes);
  }

 private:
  static constexpr std::size_t kMemos = 4;
  static constexpr std::size_t kMaxAnswers = 4096;

  bool reaches(const Engine& engine, const RunState& state) const {
    const std::size_t statics = engine.static_module_table.size();
    if (libraries_ != state.fn_libraries.size() ||
        modules_.size() != libraries_ + engine.global_modules.size() + statics) {
      return false;
    }
    std::size_t i = 0;
    for (const auto& lib : state.fn_libraries) {
      if (modules_[i++] != lib) return false;
    }
    for (const auto& m : engine.global_modules) {
      if (modules_[i++] != m) return false;
    }
    for (const auto& [name, m] : engine.static_module_table) {
      if (modules_[i++] != m) return false;
    }
    return true;
  }

  std::vector<std::shared_ptr<const Module>> modules_;
  std::size_t libraries_ = 0;
  std::unordered_map<std::uint64_t, std::optional<ResolvedFn>, IdentityHash> answers_;
  std::vector<ResolutionCache> top_;
  std::vector<HashMemo> hash_memo_;
  bool lent_ = false;
};

bool is_op_assign_token(TokenKind t) {
  switch (t) {
    case TokenKind::PlusAssign: case TokenKind::MinusAssign: case TokenKind::MultiplyAssign:
    case TokenKind::DivideAssign: case TokenKind::LeftShiftAssign: case TokenKind::RightShiftAssign:
    case TokenKind::AndAssign: case TokenKind::OrAssign: case TokenKind::XOrAssign:
    case TokenKind::ModuloAssign: case TokenKind::PowerOfAssign: return true;
    default: return false;
  }
}

// The script's own module is its function library; a hand-built tree
// without one gets an empty library named after its source.
std::shared_ptr<const Module> script_library(const Ast& ast) {
  if (ast.lib) return ast.lib;
  auto lib = std::make_shared<Module>();
  lib->module_id = ast.source;
  return lib;
}

class Run {
 public:
  Run(Engine& engine, const Ast& ast) : engine_(engine) {
    state_.user_tag = engine.default_tag;
    state_.fn_libraries.push_back(script_library(ast));
    state_.source_name = ast.source;
    state_.embedded_resolver = ast.resolver;
    state_.stack_base = stack_mark();
    stack_floor_ = stack_floor_of(state_.stack_base);
    state_.memory_base = base::thread_allocation_counters().current_bytes;
    borrow_thread_tables();
  }
  // A nested evaluation on behalf of a native function: the caller's run
  // state one call level deeper.
  Run(Engine& engine, const RunState& caller) : engine_(engine), state_(caller) {
    stack_floor_ = stack_floor_of(state_.stack_base);
    ++state_.call_depth;
    caches_.emplace_back();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { give_back_thread_tables(); }

  EvalResult top_level(VariableScope& scope, std::span<const Stmt> body) {
    const UnseenEntries unseen = parser_sees_from(scope);
    room_for_declarations(scope, body);
    // A script's leading run of integer declarations (10^5 of them make a
    // hostile script) at once, here rather than in the blocks' statement
    // loop, which every call of a script function runs.
    const std::size_t declared = body.size() > 1 ? declared_integers(scope, body.first(body.size() - 1)) : 0;
    auto r = block(scope, body.subspan(declared), false);
    if (!r && r.error()->kind == K::Return) return std::move(r.error()->value);
    if (!r && r.error()->kind == K::Exit) return std::move(r.error()->value);
    if (!r && r.error()->kind == K::LoopBreak) {
      return fail(system_error("entered unreachable code: no outer loop scope to break out of"));
    }
    return r;
  }

  std::uint64_t op_count() const { return state_.op_count; }

  // Room at once for the entries a script's own declarations push, beyond
  // the scope's first growth. Not under a bound on the run's memory, which
  // sees the room taken as the entries come.
  void room_for_declarations(VariableScope& scope, std::span<const Stmt> body) const {
    if (engine_.max_run_memory != 0) return;
    const auto declared =
        static_cast<std::size_t>(std::ranges::count_if(body, [](const Stmt& s) { return s.kind() == StmtKind::Var; }));
    const std::size_t allowed = engine_.max_variables > scope.len() ? engine_.max_variables - scope.len() : 0;
    if (declared > 8) scope.reserve_more(std::min(declared, allowed));
  }

  // ---- Calls made by native functions ----

  EvalResult fn_ptr_call(const FnPtr& f, Dynamic* this_ptr, std::vector<Dynamic> own, Position pos) {
    ArgBuf list(f.curry.size() + own.size());
    for (const Dynamic& c : f.curry) list.add(c);
    for (Dynamic& v : own) list.add(std::move(v));
    if (const ScriptFnDef* def = linked_script_fn(f, list.size())) {
      return call_script_fn(*def, f.environ, list.refs(), this_ptr, pos, entry_environ(f));
    }
    if (f.kind == FnPtrKind::NativeClosure) {
      Dynamic this_copy;
      ArgBuf args(list.size() + 1);
      const std::size_t curried = f.curry.size();
      for (std::size_t i = 0; i < curried; ++i) args.add_ref(list.refs()[i]);
      if (this_ptr != nullptr && curried == 0) {
        args.add_ref(this_ptr);
      } else if (this_ptr != nullptr) {
        // Behind curried values the callee gets a copy: it cannot change
        // the caller's `this` then.
        this_copy = *this_ptr;
        args.add_ref(&this_copy);
      }
      for (std::size_t i = curried; i < list.size(); ++i) args.add_ref(list.refs()[i]);
      return call_closure_fn(f, f.name.view(), args.refs(), pos);
    }
    if (this_ptr != nullptr && !f.curry.empty()) {
      if (!has_function_hash(call_hash({}, f.name.view(), list.size()))) {
        Dynamic this_copy = *this_ptr;
        ArgBuf args(list.size() + 1);
        for (std::size_t i = 0; i < f.curry.size(); ++i) args.add_ref(list.refs()[i]);
        args.add_ref(&this_copy);
        for (std::size_t i = f.curry.size(); i < list.size(); ++i) args.add_ref(list.refs()[i]);
        return from_native(f.name.view(), args.refs(), true, false, false, pos);
      }
    }
    ArgBuf args(list.size() + 1);
    if (this_ptr != nullptr) args.add_ref(this_ptr);
    for (Dynamic* v : list.refs()) args.add_ref(v);
    const bool native_only = !valid_fn_name(f.name.view());
    return from_native(f.name.view(), args.refs(), native_only, this_ptr != nullptr, this_ptr != nullptr, pos);
  }

  // fn_ptr_call with the arguments in parts (the fixed ones, an element,
  // extras), copied straight into the callee's list when the pointer is
  // linked to a script function: an array function's callback.
  EvalResult fn_ptr_call_parts(const FnPtr& f, Dynamic* this_ptr, std::span<const Dynamic> fixed, const Dynamic* element,
                               std::span<const Dynamic> extras, Position pos) {
    const std::size_t own = fixed.size() + (element != nullptr ? 1 : 0) + extras.size();
    if (const ScriptFnDef* def = linked_script_fn(f, f.curry.size() + own)) {
      return call_linked_parts(*def, f, this_ptr, fixed, element, extras, pos);
    }
    std::vector<Dynamic> values(fixed.begin(), fixed.end());
    if (element != nullptr) values.push_back(*element);
    values.insert(values.end(), extras.begin(), extras.end());
    return fn_ptr_call(f, this_ptr, std::move(values), pos);
  }

  // The linked script function of fn_ptr_call_parts, called.
  EvalResult call_linked_parts(const ScriptFnDef& def, const FnPtr& f, Dynamic* this_ptr, std::span<const Dynamic> fixed,
                               const Dynamic* element, std::span<const Dynamic> extras, Position pos) {
    const std::size_t own = fixed.size() + (element != nullptr ? 1 : 0) + extras.size();
    ArgBuf list(f.curry.size() + own);
    for (const Dynamic& c : f.curry) list.add(c);
    for (const Dynamic& v : fixed) list.add(v);
    if (element != nullptr) list.add(*element);
    for (const Dynamic& v : extras) list.add(v);
    return call_script_fn(def, f.environ, list.refs(), this_ptr, pos, entry_environ(f));
  }

  // Whether a pointer called from a native function (the entries above)
  // enters its environment. Its state there is always the one it was
  // copied from (each call leaves it as found), so an environment found
  // in force once stays so for this evaluation (a native call's callbacks
  // run in an evaluation of their own): a callback's pointer, met
  // again for each element, compares one address.
  EnvEntry entry_environ(const FnPtr& f) {
    if (!f.environ || f.environ == entry_env_in_force_) return EnvEntry::InForce;
    if (!in_force_already(*f.environ)) return EnvEntry::Enter;
    // Held, so that no other record takes its address.
    entry_env_in_force_ = f.environ;
    return EnvEntry::InForce;
  }

  EvalResult from_native(std::string_view name, std::span<Dynamic*> args, bool native_only, bool first_is_ref,
                         bool is_method_call, Position pos) {
    // Operator names reach the built-in operators.
    std::optional<TokenKind> op;
    if (!name.empty() && name.size() <= 8) op = lookup_symbol(name);
    const std::size_t n = args.size();
    if (native_only) {
      return drop_flag(call_native_fn(name, op, call_hash({}, name, n), args, first_is_ref, pos));
    }
    CallHashes hashes;
    hashes.native = call_hash({}, name, n);
    hashes.script = is_method_call && n > 0 ? call_hash({}, name, n - 1) : hashes.native;
    return drop_flag(call_resolved_fn(engine_.intern(name), op, hashes, args, first_is_ref, is_method_call, pos));
  }

  // A function of another compiled script, called as its host would call
  // it: the caller's counters, depth and stack budget, but none of the
  // caller's functions, imports or constants, the host's tag in place of
  // the run's, and `scope` (the host's variables) beneath the function's
  // own parameters, cut back to its length afterwards. `exit` ends only
  // this call, with its value.
  EvalResult host_call(std::shared_ptr<const Module> library, const ScriptFnDef& def, VariableScope& scope,
                       std::span<Dynamic> args, Dynamic tag, Position pos) {
    state_.user_tag = std::move(tag);
    state_.fn_libraries.assign(1, std::move(library));
    state_.import_names.clear();
    state_.import_modules.clear();
    state_.global_constants = nullptr;
    state_.embedded_resolver = nullptr;
    state_.force_search = false;
    KW_TRY(track(pos));
    if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
    if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
    const std::size_t base = scope.len();
    const UnseenEntries unseen = parser_sees_from(scope);
    for (std::size_t i = 0; i < def.params.size(); ++i) {
      scope.push(def.params[i], ValueAccess::Writable, i < args.size() ? std::move(args[i]) : Dynamic());
    }
    EvalResult r = def.body.statements.empty() ? EvalResult(Dynamic()) : fn_block(def, scope, nullptr);
    if (scope.rewind_seeing_containers(base)) forget_array_sizes();
    if (r) return r;
    if (r.error()->kind == K::Exit) return std::move(r.error()->value);
    return script_fn_failed(def, nullptr, std::move(r.error()), pos);
  }

  const RunState& state() const { return state_; }
  // linked_script_fn, for the callers of element callbacks.
  const ScriptFnDef* linked_fn(const FnPtr& f, std::size_t n) const { return linked_script_fn(f, n); }
  std::uint64_t cache_hits() const { return cache_hits_; }
  std::uint64_t module_searches() const { return module_searches_; }

 private:
  // The lowest native stack address an evaluation may reach: the budget
  // below the base, made once for the run's every check (none for a base
  // within the budget of address zero).
  static std::uintptr_t stack_floor_of(std::uintptr_t base) {
    return base > kNativeStackBudget ? base - kNativeStackBudget : 0;
  }

  // Bounds the native recursion of one evaluator entry.
  class DepthGuard {
   public:
    explicit DepthGuard(const Run& run) : run_(run) {}
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    [[gnu::always_inline]] bool too_deep() const { return run_.stack_too_deep(); }

   private:
    const Run& run_;
  };
  // Whether the frame it is inlined into lies beyond the native stack a
  // run may use. Without a guard object, which the sanitizers keep in a
  // poisoned frame of its own where the call has no other local.
  [[gnu::always_inline]] bool stack_too_deep() const { return stack_mark() < stack_floor_; }

  // Lowers a raised counter on every way out.
  struct Lower {
    std::uint64_t& d;
    ~Lower() { --d; }
  };

  // Counted at every statement, expression and call: the common case is
  // one increment and one compare, the limit and the callback are off the
  // hot path.
  [[gnu::always_inline]] Status track(Position pos) {
    if (within_budget()) [[likely]] return {};
    return track_slow(pos);
  }

  // track() where a Status made and dropped on every count shows: the
  // count and its compare; track_slow(pos) when this answers false.
  [[gnu::always_inline]] bool within_budget() {
    ++state_.op_count;
    return state_.op_count <= op_budget_;
  }

  // Measures a value against the data-size limits (the walk counts
  // against the run's value work, as copies do).
  Status checked_value_size(const Dynamic& v, Position pos) {
    if (!any_data_limit(engine_)) return {};
    DataSizes s;
    measure_data_size(v, s);
    return check_data_size(engine_, s, pos);
  }

  KW_COLD Status track_slow(Position pos) {
    if (engine_.max_operations != 0 && state_.op_count > engine_.max_operations) {
      return std::unexpected(make_eval_error(K::ErrorTooManyOperations, pos));
    }
    if (engine_.max_run_memory != 0 && run_memory() > engine_.max_run_memory) {
      return std::unexpected(eval_error_with(K::ErrorDataTooLarge, std::string(kRunMemoryText), {}, pos));
    }
    if (engine_.progress_callback && progress_turn() != asked_turn_) {
      asked_turn_ = progress_turn();
      if (std::optional<Dynamic> stop = engine_.progress_callback(state_.op_count)) {
        EvalError e = make_eval_error(K::ErrorTerminated, pos);
        e->value = std::move(*stop);
        return std::unexpected(std::move(e));
      }
    }
    op_budget_ = next_op_budget();
    return {};
  }

  std::uint64_t progress_every() const { return engine_.progress_interval > 1 ? engine_.progress_interval : 1; }
  // Which of the callback's turns the count is in: it is asked once per
  // turn, when the count reaches (or, after a nested run, passes) it.
  std::uint64_t progress_turn() const { return state_.op_count / progress_every(); }

  // The count up to which track() needs no look at the limit, the memory
  // bound or the callback: the limit itself, the operation before the
  // callback's next turn, none with a memory bound (one operation can
  // allocate as much as a value may hold).
  std::uint64_t next_op_budget() const {
    std::uint64_t budget =
        engine_.max_operations != 0 ? engine_.max_operations : std::numeric_limits<std::uint64_t>::max();
    if (engine_.max_run_memory != 0) return std::min(budget, state_.op_count);
    if (engine_.progress_callback) budget = std::min(budget, (progress_turn() + 1) * progress_every() - 1);
    return budget;
  }

  // What the run's thread holds beyond what it held when the run began.
  std::uint64_t run_memory() const {
    const std::int64_t held = base::thread_allocation_counters().current_bytes - state_.memory_base;
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
  }

  // ---- Blocks and statements ----

  // See the register programs below.
  struct ProgramFrame;

  // A value about to be dropped may free an array whose sizes the growth
  // check remembers (a new array could then take its place).
  [[gnu::always_inline]] static void forget_arrays_in(const Dynamic& dropped) {
    if (drop_may_free_container(dropped)) forget_array_sizes();
  }

  // What a block restores when it ends.
  struct BlockMark {
    std::size_t scope_len;
    std::size_t imports;
    std::size_t caches;
    bool force_search;
  };

  [[gnu::always_inline]] BlockMark enter_block(const VariableScope& scope, bool rewind) {
    if (rewind) ++state_.block_depth;
    return BlockMark{scope.len(), state_.import_modules.size(), caches_.size(), state_.force_search};
  }

  [[gnu::always_inline]] void leave_block(VariableScope& scope, const BlockMark& mark, bool rewind) {
    if (rewind) {
      --state_.block_depth;
      restore_block(scope, mark);
    } else if (caches_.size() > mark.caches) [[unlikely]] {
      caches_.resize(mark.caches);
    }
  }

  // What a rewinding block puts back at its end, but its depth.
  [[gnu::always_inline]] void restore_block(VariableScope& scope, const BlockMark& mark) {
    if (caches_.size() > mark.caches) [[unlikely]] caches_.resize(mark.caches);
    if (scope.len() > mark.scope_len) {
      if (scope.rewind_seeing_containers(mark.scope_len)) forget_array_sizes();
    }
    if (state_.import_modules.size() > mark.imports) [[unlikely]] {
      state_.import_names.resize(mark.imports);
      state_.import_modules.resize(mark.imports);
    }
    state_.force_search = mark.force_search;
  }

  // The block's value is its last statement's; the others' values are
  // dropped without being made.
  EvalResult block(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
    return block_here(scope, stmts, rewind);
  }
  // block() in its caller's frame: a function's body and an `if`'s
  // branches, one frame fewer on every call and every test.
  [[gnu::always_inline]] EvalResult block_here(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
    if (stmts.empty()) return Dynamic();
    return nonempty_block(scope, stmts, rewind);
  }
  // (The helpers below each return one named value, which is built where
  // their caller takes it, instead of being moved out frame by frame.)
  [[gnu::always_inline]] EvalResult nonempty_block(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
    const BlockMark mark = enter_block(scope, rewind);
    EvalResult last = block_statements(scope, stmts, mark.caches, rewind);
    leave_block(scope, mark, rewind);
    return last;
  }

  [[gnu::always_inline]] EvalResult block_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                                     bool rewind) {
    if (Status lead = leading_statements(scope, stmts, caches, rewind); !lead) [[unlikely]] {
      return std::unexpected(std::move(lead.error()));
    }
    return last_statement(scope, stmts.back(), caches, rewind);
  }

  // All of a block's statements but its last, whose values are dropped.
  [[gnu::always_inline]] Status leading_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                                   bool rewind) {
    for (std::size_t i = 0; i + 1 < stmts.size(); ++i) {
      const Stmt& s = stmts[i];
      if (Status st = s.kind() == StmtKind::Var && fast_roads_ ? leading_declaration(scope, s) : exec(scope, s); !st) {
        return st;
      }
      if (stmts[i].kind() == StmtKind::Import) imported_into_block(caches, rewind);
    }
    return {};
  }

  [[gnu::always_inline]] EvalResult last_statement(VariableScope& scope, const Stmt& s, std::size_t caches, bool rewind) {
    EvalResult r = stmt(scope, s);
    if (r && s.kind() == StmtKind::Import) imported_into_block(caches, rewind);
    return r;
  }

  // A rewinding block whose value nobody reads: loop bodies.
  Status body_block(VariableScope& scope, std::span<const Stmt> stmts, ProgramFrame* program = nullptr) {
    if (stmts.empty()) return {};
    const BlockMark mark = enter_block(scope, true);
    Status st = program != nullptr ? run_pass(*program) : body_statements(scope, stmts, mark.caches);
    leave_block(scope, mark, true);
    return st;
  }

  Status body_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches) {
    for (const Stmt& s : stmts) {
      if (Status st = exec(scope, s); !st) [[unlikely]] return st;
      if (s.kind() == StmtKind::Import) [[unlikely]] imported_into_block(caches, true);
    }
    return {};
  }

  // A statement whose value is dropped: assignments, the statements of
  // loop bodies, make none. Assignments need no depth check of their own:
  // whatever they evaluate is checked where it recurses.
  Status exec(VariableScope& scope, const Stmt& s) {
    if (s.kind() == StmtKind::Assignment && fast_roads_) {
      const auto& node = s.as<AssignmentNode>();
      if (quick_int_assign(scope, node, 3) || quick_text_append(scope, node, 3)) return {};
      KW_TRY(track(s.own_pos()));
      return assign_general(scope, node);
    }
    EvalResult r = stmt(scope, s);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  // A module with global functions can answer calls that this block's
  // cache already resolved elsewhere: the block gets a fresh cache level.
  KW_COLD void imported_into_block(std::size_t caches, bool rewind) {
    if (state_.import_modules.empty() || !state_.import_modules.back()->has_global_functions()) return;
    if (caches_.size() > caches) {
      caches_.back() = ResolutionCache{};
    } else if (rewind) {
      caches_.emplace_back();
    } else {
      top_cache() = ResolutionCache{};
    }
  }

  [[gnu::always_inline]] Status bool_condition(VariableScope& scope, const Expr& e, bool& out) {
    if (quick_int_test(scope, e, out)) return {};
    return bool_condition_evaluated(scope, e, out);
  }
  [[gnu::noinline]] Status bool_condition_evaluated(VariableScope& scope, const Expr& e, bool& out) {
    EvalResult v = expr_or_call(scope, e);
    if (!v) [[unlikely]] return std::unexpected(std::move(v.error()));
    const Dynamic& flat = content(*v);
    if (flat.tag() != DynamicTag::Bool) [[unlikely]] return std::unexpected(mismatch("bool", flat.type_name(), e.pos()));
    out = flat.as_bool();
    return {};
  }

  // A comparison of two integer locals or literals (a recursion's or a
  // loop's test) answered in place, with the depth check and the three
  // counts that expr_or_call makes for it; false, having done nothing,
  // leaves the test to the general path.
  [[gnu::always_inline]] bool quick_int_test(VariableScope& scope, const Expr& e, bool& out) {
    if (e.kind() != ExprKind::FnCall) return false;
    const auto& call = e.as<FnCallExpr>();
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (!quick_int_call(scope, call, a, b)) return false;
    switch (call.op_token->kind) {
      case TokenKind::LessThan: out = a < b; break;
      case TokenKind::LessThanEqualsTo: out = a <= b; break;
      case TokenKind::GreaterThan: out = a > b; break;
      case TokenKind::GreaterThanEqualsTo: out = a >= b; break;
      case TokenKind::EqualsTo: out = a == b; break;
      case TokenKind::NotEqualsTo: out = a != b; break;
      default: return false;
    }
    state_.op_count += 3;
    return true;
  }

  // Whether `call` is an operator on two integer locals or literals (read
  // into a and b) with room for the three operations and the depth check
  // that expr_or_call makes for it.
  [[gnu::always_inline]] bool quick_int_call(VariableScope& scope, const FnCallExpr& call, std::int64_t& a,
                                             std::int64_t& b) {
    return call.op_token && fast_operators_ && fast_roads_ && call.args.size() == 2 &&
           quick_int_operand(scope, call.args[0], a) && quick_int_operand(scope, call.args[1], b) &&
           state_.op_count + 3 <= op_budget_ &&
           !DepthGuard(*this).too_deep();
  }

  // A binary operator call on two integer locals or literals answered
  // without the general operand path, counting the operands' two
  // operations; nullopt, having done nothing, leaves it to that path.
  [[gnu::always_inline]] std::optional<Dynamic> quick_int_binary(VariableScope& scope, const FnCallExpr& call) {
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (!quick_int_operand(scope, call.args[0], a) || !quick_int_operand(scope, call.args[1], b) ||
        state_.op_count + 2 > op_budget_) {
      return std::nullopt;
    }
    std::optional<Dynamic> v = int_binary(call.op_token->kind, a, b);
    if (v) state_.op_count += 2;
    return v;
  }

  // A binary operator whose operands are integer locals, literals or such
  // operators again (`(i * 7919) % n`, `v % 2 == 0`), answered without the
  // general operand path when every operator in it answers without failing
  // and the operations that path counts below the operator (one per
  // operator and one per operand) fit in the budget; nullopt, having done
  // nothing, leaves it to that path. The height bound keeps the walk fixed.
  static constexpr int kQuickTreeHeight = 3;
  // Operands that may make such a tree, by their nodes alone: an operator
  // beside a local or literal (calls of two calls, as a recursion's sum,
  // are told apart by their kinds only).
  [[gnu::always_inline]] static bool quick_tree_top(const Expr& a, const Expr& b) {
    const auto leaf = [](const Expr& e) { return e.kind() == ExprKind::IntegerConstant || e.kind() == ExprKind::Variable; };
    const auto op = [](const Expr& e) { return e.kind() == ExprKind::FnCall && e.as<FnCallExpr>().op_token.has_value(); };
    return (leaf(b) && op(a)) || (leaf(a) && op(b));
  }
  [[gnu::noinline]] std::optional<Dynamic> quick_int_tree(VariableScope& scope, const FnCallExpr& call) {
    std::uint64_t ops = 0;
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (!quick_int_subtree<kQuickTreeHeight>(scope, call.args[0], a, ops) ||
        !quick_int_subtree<kQuickTreeHeight>(scope, call.args[1], b, ops) || state_.op_count + ops > op_budget_ ||
        DepthGuard(*this).too_deep()) {
      return std::nullopt;
    }
    std::optional<Dynamic> v = int_binary(call.op_token->kind, a, b);
    if (v) state_.op_count += ops;
    return v;
  }
  template <int Height>
  [[gnu::always_inline]] bool quick_int_subtree(VariableScope& scope, const Expr& e, std::int64_t& out,
                                                std::uint64_t& ops) {
    if (quick_int_operand(scope, e, out)) {
      ++ops;
      return true;
    }
    if constexpr (Height == 0) {
      return false;
    } else {
      if (e.kind() != ExprKind::FnCall) return false;
      const auto& call = e.as<FnCallExpr>();
      if (!call.op_token || call.args.size() != 2) return false;
      std::int64_t a = 0;
      std::int64_t b = 0;
      if (!quick_int_subtree<Height - 1>(scope, call.args[0], a, ops) ||
          !quick_int_subtree<Height - 1>(scope, call.args[1], b, ops)) {
        return false;
      }
      if (!int_arithmetic(call.op_token->kind, a, b, out)) return false;
      ++ops;
      return true;
    }
  }

  // A loop body's outcome: nullopt to go on, else the loop's result.
  static std::optional<EvalResult> loop_outcome(Status r) {
    if (r) [[likely]] return std::nullopt;
    if (r.error()->kind != K::LoopBreak) return EvalResult(std::unexpected(std::move(r.error())));
    if (!r.error()->flag) return std::nullopt;  // continue
    return EvalResult(std::move(r.error()->value));
  }

  EvalResult stmt(VariableScope& scope, const Stmt& s) {
    DepthGuard guard(*this);
    if (guard.too_deep()) return fail(K::ErrorStackOverflow, s.own_pos());
    KW_TRY(track(s.own_pos()));
    switch (s.kind()) {
      case StmtKind::Noop: return Dynamic();
      case StmtKind::Expr: {
        const auto& node = s.as<ExprStmtNode>();
        if (!node.expr) return Dynamic();
        return expr_statement(scope, *node.expr);
      }
      case StmtKind::FnCall: return fn_call(scope, s.as<FnCallExpr>(), s.own_pos());
      case StmtKind::Block: return block_stmt(scope, s);
      case StmtKind::If: return if_counted(scope, s.as<FlowControl>());
      case StmtKind::While: return while_loop(scope, s.as<FlowControl>());
      case StmtKind::Do: return do_loop(scope, s.as<FlowControl>(), (s.flags() & node_flags::kNegated) != 0);
      case StmtKind::For: return for_loop(scope, s.as<ForNode>());
      case StmtKind::Switch: return switch_stmt(scope, s.as<SwitchNode>());
      case StmtKind::Var: return var_stmt(scope, s);
      case StmtKind::Assignment: return assignment_stmt(scope, s);
      case StmtKind::TryCatch: return try_catch(scope, s.as<FlowControl>());
      case StmtKind::BreakLoop: return break_stmt(scope, s);
      case StmtKind::Return: return return_stmt(scope, s);
      case StmtKind::Share: return share_stmt(scope, s);
      case StmtKind::Import: return import_stmt(scope, s);
      case StmtKind::Export: return export_stmt(scope, s);
    }
    return fail(system_error("unknown statement kind"));
  }

  // The kinds below are seldom a block's last statement (the optimizer
  // merges blocks, exec() takes a leading assignment): out of stmt(), whose
  // frame every statement pays for (under the sanitizers it is poisoned
  // and cleared on each call).
  KW_COLD EvalResult block_stmt(VariableScope& scope, const Stmt& s) {
    return block(scope, s.as<BlockNode>().block.statements, true);
  }
  KW_COLD EvalResult assignment_stmt(VariableScope& scope, const Stmt& s) {
    KW_TRY(assignment(scope, s.as<AssignmentNode>()));
    return Dynamic();
  }

  // An `if` statement once stmt()'s checks and count are made.
  [[gnu::always_inline]] EvalResult if_counted(VariableScope& scope, const FlowControl& f) {
    bool c = false;
    KW_TRY(bool_condition(scope, f.expr, c));
    return if_branch(scope, c ? f.body.statements : f.branch.statements);
  }

  // An `if`'s branch. One that is a single expression (a recursion's
  // base case or step) is evaluated here, without stmt()'s frame: its
  // block, depth check and count are stmt()'s.
  [[gnu::always_inline]] EvalResult if_branch(VariableScope& scope, std::span<const Stmt> stmts) {
    if (stmts.size() == 1 && stmts[0].kind() == StmtKind::FnCall) return call_branch(scope, stmts[0]);
    if (stmts.size() != 1 || stmts[0].kind() != StmtKind::Expr || !stmts[0].as<ExprStmtNode>().expr) {
      return block_here(scope, stmts, true);
    }
    const Stmt& s = stmts[0];
    if (const Dynamic* local = branch_local(scope, *s.as<ExprStmtNode>().expr)) {
      // The statement's checks and count, then the expression's.
      if (DepthGuard(*this).too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, s.own_pos());
      if (!within_budget()) [[unlikely]] KW_TRY(track_slow(s.own_pos()));
      if (!within_budget()) [[unlikely]] KW_TRY(track_slow(s.as<ExprStmtNode>().expr->pos()));
      return *local;
    }
    const BlockMark mark = enter_block(scope, true);
    EvalResult r = [&]() -> EvalResult {
      DepthGuard guard(*this);
      if (guard.too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, s.own_pos());
      KW_TRY(track(s.own_pos()));
      return expr_statement(scope, *s.as<ExprStmtNode>().expr);
    }();
    leave_block(scope, mark, true);
    return r;
  }

  // A branch that is one call or operator (`fib(n - 1) + fib(n - 2)`),
  // with stmt()'s checks and count, in this frame.
  [[gnu::always_inline]] EvalResult call_branch(VariableScope& scope, const Stmt& s) {
    const BlockMark mark = enter_block(scope, true);
    EvalResult r = call_statement(scope, s);
    leave_block(scope, mark, true);
    return r;
  }
  [[gnu::always_inline]] EvalResult call_statement(VariableScope& scope, const Stmt& s) {
    if (DepthGuard(*this).too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, s.own_pos());
    if (!within_budget()) [[unlikely]] KW_TRY(track_slow(s.own_pos()));
    return fn_call(scope, s.as<FnCallExpr>(), s.own_pos());
  }

  // A branch that only reads a local the parser placed (a recursion's
  // base case, `if n < 2 { n }`) adds nothing its block would put back:
  // the local's slot, when it holds an unshared value, else null.
  [[gnu::always_inline]] const Dynamic* branch_local(VariableScope& scope, const Expr& e) {
    if (e.kind() != ExprKind::Variable || e.byte1() == 0 || !local_slots_hold()) return nullptr;
    const Dynamic* slot = scope.from_end(e.byte1());
    return slot != nullptr && slot->tag() != DynamicTag::Shared ? slot : nullptr;
  }

  // An expression statement's value, unshared.
  [[gnu::always_inline]] EvalResult expr_statement(VariableScope& scope, const Expr& e) {
    EvalResult v = expr_or_call(scope, e);
    if (v && v->tag() == DynamicTag::Shared) [[unlikely]] *v = flatten_shared(std::move(*v));
    return v;
  }

  KW_COLD EvalResult import_stmt(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<ImportNode>();
    if (state_.module_count >= engine_.max_modules) return fail(K::ErrorTooManyModules, s.own_pos());
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.path));
    const Dynamic path = flatten(std::move(raw));
    const Position at = expr_start_position(node.path);
    if (path.tag() != DynamicTag::Str) return fail(mismatch("string", path.type_name(), at));
    std::shared_ptr<const Module> found;
    if (state_.embedded_resolver) {
      const auto it = state_.embedded_resolver->find(path.as_string().view());
      if (it != state_.embedded_resolver->end()) found = it->second;
    }
    if (!found && engine_.module_resolver) {
      auto r = engine_.module_resolver->resolve_raw(engine_, state_, scope, path.as_string().view(), at);
      if (r) {
        found = std::move(*r);
      } else if (r.error()->kind != K::ErrorModuleNotFound) {
        return fail(std::move(r.error()));
      }
    }
    if (!found) return fail(eval_error_with(K::ErrorModuleNotFound, path.as_string().str(), {}, at));
    if (!node.alias.name.view().empty() && !found->is_indexed()) {
      Module copy = Module::take_owned(std::move(found));
      copy.build_index();
      found = std::make_shared<const Module>(std::move(copy));
    }
    state_.import_names.push_back(node.alias.name);
    state_.import_modules.push_back(std::move(found));
    ++state_.module_count;
    return Dynamic();
  }

  KW_COLD EvalResult export_stmt(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<ExportNode>();
    const auto at = scope.position_of(node.name.name.view());
    if (!at) return fail(eval_error_with(K::ErrorVariableNotFound, node.name.name.str(), {}, node.name.pos));
    scope.add_alias(*at, node.alias.name.view().empty() ? node.name.name : node.alias.name);
    return Dynamic();
  }

 public:
  // Runs a script as a module in `scope` and collects what it exports:
  // variables with an alias, its public functions and the modules it
  // imported, all running in the script's own environment.
  EngineResult<Module> module_from_ast(VariableScope& scope, const Ast& ast) {
    const std::size_t scope_len = scope.len();
    const std::size_t imports = state_.import_modules.size();
    const std::size_t libraries = state_.fn_libraries.size();
    std::optional<ImmutableString> saved_source = std::exchange(state_.source_name, ast.source);
    std::shared_ptr<const EmbeddedModules> saved_resolver = state_.embedded_resolver;
    if (ast.resolver) state_.embedded_resolver = ast.resolver;
    std::shared_ptr<const Map> saved_constants = std::exchange(state_.global_constants, nullptr);
    const std::shared_ptr<const Module> lib = script_library(ast);
    state_.fn_libraries.push_back(lib);
    std::vector<ResolutionCache> saved_caches = std::exchange(caches_, std::vector<ResolutionCache>(1));
    EvalResult r = block(scope, ast.body, false);
    caches_ = std::move(saved_caches);
    if (!r && (r.error()->kind == K::Return || r.error()->kind == K::Exit)) r = Dynamic();
    if (!r && r.error()->kind == K::LoopBreak) {
      r = fail(system_error("entered unreachable code: no outer loop scope to break out of"));
    }
    Module m;
    auto env = std::make_shared<CapturedEnviron>();
    if (r) {
      for (std::size_t i = imports; i < state_.import_modules.size(); ++i) {
        env->imports.emplace_back(state_.import_names[i], state_.import_modules[i]);
        m.sub_modules[state_.import_names[i].str()] = state_.import_modules[i];
      }
    }
    env->constants = std::exchange(state_.global_constants, std::move(saved_constants));
    state_.import_names.resize(std::min(imports, state_.import_names.size()));
    state_.import_modules.resize(std::min(imports, state_.import_modules.size()));
    state_.fn_libraries.resize(std::min(libraries, state_.fn_libraries.size()));
    state_.embedded_resolver = std::move(saved_resolver);
    state_.source_name = std::move(saved_source);
    if (!r) {
      scope.rewind(scope_len);
      return std::unexpected(std::move(r.error()));
    }
    env->libraries.push_back(lib);
    for (std::size_t i = scope.len(); i-- > 0;) {
      const std::span<const ImmutableString> aliases = scope.aliases_at(i);
      if (aliases.empty()) continue;
      Dynamic value = i >= scope_len ? std::move(scope.value_at(i)) : scope.value_at(i);
      attach_environ(value, env);
      for (const ImmutableString& alias : aliases) {
        if (m.variables.find(alias.view()) == m.variables.end()) m.set_var(alias.str(), value);
      }
    }
    scope.rewind(scope_len);
    for (const auto& [hash, entry] : lib->functions) {
      if (entry.callable.kind != CallableKind::Script || entry.meta.access != AccessKind::Public) continue;
      const std::uint64_t h = m.set_script_fn(entry.callable.script);
      m.functions.at(h).callable.environ = env;
    }
    m.module_id = ast.source;
    m.flags &= static_cast<std::uint8_t>(~(module_flags::kIndexed | module_flags::kIndexedGlobalFunctions));
    m.build_index();
    return m;
  }

 private:
  // Every function pointer in the value (inside arrays, maps and curried
  // values; not inside shared cells) gets the environment.
  static void attach_environ(Dynamic& root, const std::shared_ptr<const CapturedEnviron>& env) {
    std::vector<Dynamic*> pending{&root};
    while (!pending.empty()) {
      Dynamic* v = pending.back();
      pending.pop_back();
      switch (v->tag()) {
        case DynamicTag::Array:
          for (Dynamic& item : v->as_array_mut()) pending.push_back(&item);
          break;
        case DynamicTag::Map:
          for (auto& [key, item] : v->as_map_mut()) pending.push_back(&item);
          break;
        case DynamicTag::FnPtr: {
          FnPtr& f = v->as_fn_ptr_mut();
          f.environ = env;
          for (Dynamic& item : f.curry) pending.push_back(&item);
          break;
        }
        default: break;
      }
    }
  }

  // Variables a closure captures move into shared cells, so the closure
  // and the block see one value. Once eval has added variables the parser
  // could not see, its slot indexes no longer hold: find them by name.
  KW_COLD EvalResult share_stmt(VariableScope& scope, const Stmt& s) {
    for (const ShareEntry& entry : s.as<ShareNode>().entries) {
      if (engine_.variable_resolver) {
        const std::size_t before = scope.len();
        auto r = engine_.variable_resolver(entry.name.view(), entry.index, callback_context(scope));
        if (scope.len() != before) state_.force_search = true;
        if (!r) {
          fill_error_position(*r.error(), entry.pos);
          return fail(std::move(r.error()));
        }
        if (*r) continue;
      }
      Dynamic* slot = entry.index != 0 && !state_.force_search ? scope.from_end(entry.index) : scope.find(entry.name.view());
      if (slot == nullptr) return fail(eval_error_with(K::ErrorVariableNotFound, entry.name.str(), {}, entry.pos));
      if (slot->tag() == DynamicTag::Shared) continue;
      const ValueAccess mode = slot->access();
      Dynamic cell = Dynamic::into_shared(std::move(*slot));
      cell.set_access_mode(mode);
      *slot = std::move(cell);
    }
    return Dynamic();
  }

  KW_COLD EvalResult break_stmt(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<ExprStmtNode>();
    Dynamic v;
    if (node.expr) {
      KW_ASSIGN_OR_RETURN(auto x, expr(scope, *node.expr));
      v = std::move(x);
    }
    EvalError e = make_eval_error(K::LoopBreak, s.own_pos());
    e->flag = (s.flags() & node_flags::kBreak) != 0;
    e->value = std::move(v);
    return fail(std::move(e));
  }

  KW_COLD EvalResult return_stmt(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<ExprStmtNode>();
    Dynamic v;
    if (node.expr) {
      KW_ASSIGN_OR_RETURN(auto x, expr(scope, *node.expr));
      v = flatten(std::move(x));
    }
    if ((s.flags() & node_flags::kBreak) != 0) return fail(runtime_error(std::move(v), s.own_pos()));
    EvalError e = make_eval_error(K::Return, s.own_pos());
    e->value = std::move(v);
    return fail(std::move(e));
  }

  static bool is_unit_or_true(const Expr& e) {
    return e.kind() == ExprKind::Unit || (e.kind() == ExprKind::BoolConstant && e.bool_value());
  }

  KW_COLD EvalResult while_loop(VariableScope& scope, const FlowControl& f) {
    const bool unconditional = is_unit_or_true(f.expr);
    if (const internal::Program* whole = while_program(f, unconditional)) return whole_while_loop(scope, *whole);
    const Position body_pos = f.body.span.start;
    const LoopFrame program(*this, scope, body_program(f.body.statements));
    for (;;) {
      if (!unconditional) {
        bool c = false;
        KW_TRY(bool_condition(scope, f.expr, c));
        if (!c) return Dynamic();
      }
      if (f.body.statements.empty()) {
        if (unconditional) KW_TRY(track(body_pos));
        continue;
      }
      if (auto out = loop_outcome(body_block(scope, f.body.statements, program.frame()))) return std::move(*out);
    }
  }

  KW_COLD EvalResult do_loop(VariableScope& scope, const FlowControl& f, bool until) {
    const LoopFrame program(*this, scope, body_program(f.body.statements));
    for (;;) {
      if (!f.body.statements.empty()) {
        if (auto out = loop_outcome(body_block(scope, f.body.statements, program.frame()))) return std::move(*out);
      }
      bool c = false;
      KW_TRY(bool_condition(scope, f.expr, c));
      if (c == until) return Dynamic();
    }
  }

  // The iterator registered for a value's type: global modules first, then
  // imports newest first, then static modules.
  const IteratorFactory* registered_iterator(TypeWord type) const {
    for (const auto& m : engine_.global_modules) {
      if (auto it = m->type_iterators.find(type); it != m->type_iterators.end()) return it->second.get();
    }
    for (auto m = state_.import_modules.rbegin(); m != state_.import_modules.rend(); ++m) {
      if (auto it = (*m)->flat_type_iterators.find(type); it != (*m)->flat_type_iterators.end()) return it->second.get();
    }
    for (const auto& [name, m] : engine_.static_module_table) {
      if (auto it = m->flat_type_iterators.find(type); it != m->flat_type_iterators.end()) return it->second.get();
    }
    return nullptr;
  }

  // Registered iterators first; ranges, arrays and strings fall back to a
  // built-in iteration until the packages register theirs.
  KW_COLD EvalResult for_loop(VariableScope& scope, const ForNode& node) {
    const std::uint64_t needed = node.counter ? 2 : 1;
    if (scope.len() + needed > engine_.max_variables) return fail(K::ErrorTooManyVariables, node.var.pos);
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.flow.expr));
    const Dynamic value = flatten(std::move(raw));
    const Position expr_pos = expr_start_position(node.flow.expr);
    ItemSource source;
    std::vector<Dynamic> items;  // the built-in iteration of arrays and strings
    std::optional<IntRangeBounds> range;
    if (const IteratorFactory* factory = registered_iterator(type_word_of(value))) {
      // The packages' own stepping of integer ranges is the built-in one
      // below, which needs no value per step. Under a variable resolver
      // the loop stays on the general path, which the tables hold the
      // shortcut against.
      if (direct_slots_ && steps_int_range(*factory)) {
        range = int_range_bounds(value);
      } else {
        source = (*factory)(value);
      }
    } else {
      switch (value.tag()) {
        case DynamicTag::Custom:
          range = int_range_bounds(value);
          if (!range) return fail(K::ErrorFor, expr_pos);
          break;
        case DynamicTag::Array: items.assign(value.as_array().begin(), value.as_array().end()); break;
        case DynamicTag::Str: {
          const std::string& text = value.as_string().str();
          for (std::size_t i = 0; i < text.size();) {
            const auto step = internal::decode_utf8(text, i);
            items.push_back(Dynamic::from_char(step.c));
            i += step.len == 0 ? 1 : step.len;
          }
          break;
        }
        default: return fail(K::ErrorFor, expr_pos);
      }
    }
    const std::size_t scope_len = scope.len();
    if (node.counter) scope.push(node.counter->name, ValueAccess::Writable, Dynamic::from_int(0));
    scope.push(node.var.name, ValueAccess::Writable, Dynamic());
    const std::size_t var_slot = scope.len() - 1;
    const Position body_pos = node.flow.body.span.start;
    const bool empty_body = node.flow.body.statements.empty();
    // The general passes' frame (the counting loop's has its own).
    const LoopFrame visits(*this, scope, node.counter || !range ? body_program(node.flow.body.statements) : nullptr);
    EvalResult result = Dynamic();
    std::int64_t k = 0;
    // nullopt to go on, else the loop's result.
    auto visit = [&](EvalResult item) -> std::optional<EvalResult> {
      if (empty_body) {
        // Nothing runs per item, but a failed item still ends the loop.
        if (!item) return EvalResult(std::move(item));
        auto t = track(body_pos);
        if (!t) return EvalResult(std::unexpected(std::move(t.error())));
        return std::nullopt;
      }
      if (k == std::numeric_limits<std::int64_t>::max()) {
        return EvalResult(fail(eval_error_with(K::ErrorArithmetic, "for-loop counter overflow: " + std::to_string(k),
                                               {}, node.var.pos)));
      }
      if (node.counter) scope.value_at(var_slot - 1) = Dynamic::from_int(k);
      ++k;
      if (!item) {
        fill_error_position(*item.error(), expr_pos);
        return EvalResult(std::move(item));
      }
      forget_arrays_in(scope.value_at(var_slot));  // the item replaces the last one
      scope.value_at(var_slot) = flatten(std::move(*item));
      return loop_outcome(body_block(scope, node.flow.body.statements, visits.frame()));
    };
    if (source) {
      while (std::optional<EvalResult> item = source()) {
        if (auto out = visit(std::move(*item))) {
          result = std::move(*out);
          break;
        }
      }
    } else if (range) {
      std::optional<EvalResult> out;
      if (!range->empty()) {
        const std::int64_t last = range->inclusive ? range->end : range->end - 1;
        if (!empty_body && !node.counter && fast_roads_) {
          // The common counting loop: the number goes straight into the
          // loop variable. A range has fewer items than the counter's limit.
          // Each pass is the body's block; the block's depth is entered
          // once for all of them.
          const std::span<const Stmt> body = node.flow.body.statements;
          const BlockMark mark = enter_block(scope, true);
          if (in_place_shape(body)) {
            out = counting_passes<true>(scope, body, mark, var_slot, range->start, last);
          } else if (const internal::Program* whole = counting_program(body)) {
            out = program_passes(scope, *whole, mark, var_slot, range->start, last);
          } else {
            out = counting_passes<false>(scope, body, mark, var_slot, range->start, last);
          }
          --state_.block_depth;
        } else {
          for (std::int64_t i = range->start;; ++i) {
            out = visit(Dynamic::from_int(i));
            if (out || i == last) break;
          }
        }
      }
      if (out) result = std::move(*out);
    } else {
      for (Dynamic& item : items) {
        if (auto out = visit(std::move(item))) {
          result = std::move(*out);
          break;
        }
      }
    }
    scope.rewind(scope_len);
    return result;
  }

  // The body put something else into the loop variable.
  KW_COLD static void reset_loop_variable(Dynamic& var, std::int64_t i) {
    forget_arrays_in(var);
    var = Dynamic::from_int(i);
  }

  // ---- Register programs ----

  internal::EmitOptions emit_options() const {
    return internal::EmitOptions{fast_operators_, plain_declarations_, &Run::maybe_keyword_name, !engine_.var_def_filter};
  }

  // The body's program, made at its first run; null where the body stays
  // on the tree.
  const internal::Program* body_program(std::span<const Stmt> body) {
    if (!register_program_ || body.empty()) return nullptr;
    auto [it, fresh] = programs_.try_emplace(body.data());
    if (fresh) it->second = internal::emit_loop_body(body, emit_options());
    return it->second.get();
  }

  // A counting loop's program of all its passes, made at its first run.
  const internal::Program* counting_program(std::span<const Stmt> body) {
    if (!register_program_ || body.empty()) return nullptr;
    auto [it, fresh] = counting_programs_.try_emplace(body.data());
    if (fresh) it->second = internal::emit_counting_loop(body, emit_options());
    return it->second.get();
  }

  // A `while` loop's program of its whole run, made at its first run.
  const internal::Program* while_program(const FlowControl& f, bool unconditional) {
    if (!register_program_ || f.body.statements.empty()) return nullptr;
    auto [it, fresh] = while_programs_.try_emplace(&f);
    if (fresh) it->second = internal::emit_while_loop(unconditional ? nullptr : &f.expr, f.body.statements, emit_options());
    return it->second.get();
  }

  // A `while` loop run by its program: a `continue` or `break` the tree
  // raised inside a pass ends the program's run, which the loop then goes
  // on with at the test, or ends.
  EvalResult whole_while_loop(VariableScope& scope, const internal::Program& program) {
    const LoopFrame loop(*this, scope, &program);
    for (;;) {
      EvalResult r = run_frames();
      if (r) return Dynamic();
      if (std::optional<EvalResult> out = loop_outcome(std::unexpected(std::move(r.error())))) return std::move(*out);
      loop.frame()->pc = program.resume;
    }
  }

  // A script function's program, made at its first call.
  const internal::Program* fn_program(const ScriptFnDef& def) {
    if (!register_program_) return nullptr;
    auto [it, fresh] = fn_programs_.try_emplace(&def);
    if (fresh) it->second = internal::emit_function_body(def.body.statements, emit_options());
    return it->second.get();
  }

  // A frame of the register machine: a loop body's passes (the machine's
  // entry, which the loop keeps for all its passes) or a script
  // function's call. Frames live in program_frames_, whose growth leaves
  // them in place; a call of one program from another pushes one there
  // instead of a native frame.
  struct ProgramFrame {
    const internal::Program* program = nullptr;
    VariableScope* scope = nullptr;
    // The caller's Call while its callee runs.
    std::size_t pc = 0;
    std::size_t open = 0;
    std::array<Dynamic, internal::kMaxRegisters> regs;
    std::array<BlockMark, internal::kMaxBlocks> marks;
    // A call's: what its body's block put aside, and where the caller
    // wants the value.
    const ScriptFnDef* def = nullptr;
    Dynamic* saved_this = nullptr;
    Position call_pos;
    std::uint8_t dst = 0;
    bool saved_force = false;
    // The frame the machine was entered with: its owner keeps or pops it.
    bool entry = true;
    // A counting loop's (see Pass): what each pass puts back, the loop
    // variable's slot, this pass's number and the last one's, and whether
    // the last pass is done (the loop's End reached otherwise is a `break`).
    const BlockMark* pass_mark = nullptr;
    std::size_t var_slot = 0;
    std::int64_t number = 0;
    std::int64_t last = 0;
    bool passes_done = false;
  };

  // The machine's frames: made in chunks that stay where they are and are
  // kept for the run, so a call pushes one without allocating and a frame's
  // address holds while frames above it come and go.
  class FrameStack {
   public:
    ProgramFrame& push() {
      if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<ProgramFrame[]>(kChunk));
      ProgramFrame& f = (*this)[size_++];
      f.pc = 0;
      f.open = 0;
      f.def = nullptr;
      f.dst = 0;
      f.entry = true;
      return f;
    }
    // The registers of a frame that failed may still hold values.
    void pop() {
      ProgramFrame& f = (*this)[--size_];
      for (std::size_t k = 0; k < f.program->registers; ++k) {
        if (!f.regs[k].is_scalar()) [[unlikely]] f.regs[k] = Dynamic();
      }
    }
    ProgramFrame& back() { return (*this)[size_ - 1]; }
    ProgramFrame& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    std::size_t size() const { return size_; }

   private:
    static constexpr std::size_t kChunk = 32;
    std::vector<std::unique_ptr<ProgramFrame[]>> chunks_;
    std::size_t size_ = 0;
  };

  // Calls the machine makes without a native frame; past them a call
  // fails as a stack overflow, as a native recursion does past its budget.
  static constexpr std::size_t kMaxProgramFrames = 1u << 13;

  // A loop's body frame for the loop's length.
  class LoopFrame {
   public:
    LoopFrame(Run& run, VariableScope& scope, const internal::Program* program) : run_(run), held_(program != nullptr) {
      if (!held_) return;
      ProgramFrame& f = run.program_frames_.push();
      f.program = program;
      f.scope = &scope;
      index_ = run.program_frames_.size() - 1;
    }
    LoopFrame(const LoopFrame&) = delete;
    LoopFrame& operator=(const LoopFrame&) = delete;
    ~LoopFrame() {
      if (held_) run_.program_frames_.pop();
    }
    ProgramFrame* frame() const { return held_ ? &run_.program_frames_[index_] : nullptr; }

   private:
    Run& run_;
    bool held_;
    std::size_t index_ = 0;
  };

  // counting_passes<false> as one run of the loop's program, which moves
  // the loop variable on itself: a `continue` or `break` the tree raised
  // inside a pass ends that run, and the loop goes on at the next pass, or
  // ends.
  std::optional<EvalResult> program_passes(VariableScope& scope, const internal::Program& program, const BlockMark& mark,
                                           std::size_t var_slot, std::int64_t i, std::int64_t last) {
    const LoopFrame loop(*this, scope, &program);
    ProgramFrame& f = *loop.frame();
    f.pass_mark = &mark;
    f.var_slot = var_slot;
    f.number = i;
    f.last = last;
    f.passes_done = false;
    set_loop_variable(scope.value_at(var_slot), i);
    for (;;) {
      EvalResult r = run_frames();
      restore_block(scope, mark);
      if (r) [[likely]] {
        if (f.passes_done) return std::nullopt;
        return EvalResult(Dynamic());
      }
      if (std::optional<EvalResult> out = loop_outcome(std::unexpected(std::move(r.error())))) return out;
      f.pc = program.resume;
    }
  }

  [[gnu::always_inline]] static void set_loop_variable(Dynamic& var, std::int64_t i) {
    if (var.tag() == DynamicTag::Int && var.user_tag() == 0) [[likely]] {
      var.set_int_in_place(i);
    } else {
      reset_loop_variable(var, i);
    }
  }

  // One pass of a loop body's program: what body_statements does for the
  // body, with the same values, counts and errors in the same order.
  Status run_pass(ProgramFrame& frame) {
    frame.pc = 0;
    EvalResult r = run_frames();
    if (!r) [[unlikely]] return std::unexpected(std::move(r.error()));
    return {};
  }

  // A call of a script function whose body is a program, entered from the
  // tree on the frame it filled: script_fn_frame's value.
  EvalResult run_function(const ScriptFnDef& def, VariableScope& frame, Position pos, const internal::Program& program) {
    if (program_frames_.size() >= kMaxProgramFrames) [[unlikely]] return fail(K::ErrorStackOverflow, pos);
    ProgramFrame& f = program_frames_.push();
    f.program = &program;
    f.scope = &frame;
    f.def = &def;
    f.saved_this = std::exchange(this_, nullptr);
    f.saved_force = std::exchange(state_.force_search, false);
    f.call_pos = pos;
    return run_frames();
  }

  // The counts an instruction carries, one by one: the limit, the memory
  // bound or the callback's turn falls among them.
  KW_COLD Status counted_one_by_one(const internal::Program& program, const internal::Insn& in) {
    for (std::size_t k = 0; k < in.counts; ++k) {
      if (!within_budget()) KW_TRY(track_slow(program.positions[in.count_at + k]));
    }
    return {};
  }

  // An operand read in place: its register, its local's slot (null where
  // the slot may not hold), or the integer, made in `scratch`.
  [[gnu::always_inline]] const Dynamic* in_place_operand(internal::OperandKind kind, std::uint8_t place, std::int64_t imm,
                                                         VariableScope& scope, Dynamic* regs, Dynamic& scratch) {
    switch (kind) {
      case internal::OperandKind::Register: return &regs[place];
      case internal::OperandKind::Slot: return state_.force_search ? nullptr : scope.from_end(place);
      case internal::OperandKind::Integer: scratch = Dynamic::from_int(imm); return &scratch;
    }
    return nullptr;
  }

  // An operand's integer, where it holds one that may be read as the
  // fast road reads it: a register's, a local's whose slot holds, or the
  // literal. False, having done nothing, leaves it to in_place_operand.
  [[gnu::always_inline]] bool int_operand(internal::OperandKind kind, std::uint8_t place, std::int64_t imm,
                                          VariableScope& scope, const Dynamic* regs, std::int64_t& out) const {
    const Dynamic* d = nullptr;
    switch (kind) {
      case internal::OperandKind::Integer: out = imm; return true;
      case internal::OperandKind::Register: d = &regs[place]; break;
      case internal::OperandKind::Slot:
        if (state_.force_search) return false;
        d = scope.from_end(place);
        if (d == nullptr) return false;
        break;
    }
    if (d->tag() != DynamicTag::Int) return false;
    out = d->as_int();
    return true;
  }
  // An integer into a register, in place where it holds a plain integer
  // (no access mode or tag of its own to lose).
  [[gnu::always_inline]] static void put_int(Dynamic& reg, std::int64_t v) {
    if (reg.tag() == DynamicTag::Int && reg.access() == ValueAccess{} && reg.user_tag() == 0) [[likely]] {
      reg.set_int_in_place(v);
    } else {
      reg = Dynamic::from_int(v);
    }
  }

  // An operand read in place, as the tree reads it where the limit, the
  // callback or a slot that may not hold needs each step: its count, then
  // its value (by name where the slot does not hold).
  KW_COLD Status operand_one_by_one(internal::OperandKind kind, std::uint8_t place, std::int64_t imm, const Expr& e,
                                    Position counted, VariableScope& scope, Dynamic* regs, Dynamic& out) {
    if (kind == internal::OperandKind::Register) {
      out = std::move(regs[place]);
      return {};
    }
    if (!within_budget()) KW_TRY(track_slow(counted));
    if (kind == internal::OperandKind::Integer) {
      out = Dynamic::from_int(imm);
      return {};
    }
    if (!state_.force_search) {
      if (const Dynamic* slot = scope.from_end(place)) {
        out = *slot;
        return {};
      }
    }
    KW_ASSIGN_OR_RETURN(out, variable(scope, e));
    return {};
  }
  KW_COLD Status operands_one_by_one(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                     Dynamic* regs, Dynamic& x, Dynamic& y) {
    const auto& call = *static_cast<const FnCallExpr*>(in.node);
    std::size_t at = in.count_at + in.counts;
    const bool first_in_place = in.ka != internal::OperandKind::Register;
    KW_TRY(operand_one_by_one(in.ka, in.a, in.imm, call.args[0], program.positions[at], scope, regs, x));
    if (first_in_place) ++at;
    return operand_one_by_one(in.kb, in.b, in.imm, call.args[1], program.positions[at], scope, regs, y);
  }
  // An assignment's value read in place and its target's count.
  KW_COLD Status assigned_one_by_one(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                     Dynamic& v) {
    const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
    const std::size_t at = in.count_at + in.counts;
    KW_TRY(operand_one_by_one(in.ka, in.a, in.imm, node.rhs, program.positions[at], scope, nullptr, v));
    if (!within_budget()) KW_TRY(track_slow(program.positions[at + 1]));
    return {};
  }

  // What fn_block and the call's frame put back when a call's program
  // ends, either way: the caller's `this`, its search mode and, for a
  // call the machine made, the frame and the call level.
  void end_call(ProgramFrame& f) {
    this_ = f.saved_this;
    state_.force_search = f.saved_force;
    if (f.entry) return;
    if (f.scope->clear_seeing_containers()) forget_array_sizes();
    --frames_in_use_;
    --state_.call_depth;
  }

  // The callee of a Call when the machine can run it: a script function of
  // the running source without an environment, the answer the cache
  // level holds for the call (as framed_call finds it), whose body is a
  // program. Remembered in the call's site while the level lives.
  [[gnu::always_inline]] const internal::CallSite* program_callee(const internal::Program& program,
                                                                   const internal::Insn& in) {
    internal::CallSite& site = program.sites[in.target];
    const ResolutionCache& level = top_cache();
    if (site.level == level.id && site.callee != nullptr &&
        same_source(*static_cast<const ResolvedFn*>(site.found))) [[likely]] {
      return &site;
    }
    return fill_site(site, *static_cast<const FnCallExpr*>(in.node));
  }
  [[gnu::noinline]] const internal::CallSite* fill_site(internal::CallSite& site, const FnCallExpr& call) {
    const ResolutionCache& level = top_cache();
    const ResolutionCache::Recent& recent = level.recent[*call.hash.script & 15];
    if (recent.answer == nullptr || recent.hash != *call.hash.script || !*recent.answer) return nullptr;
    const ResolvedFn& found = **recent.answer;
    if (found.callable.kind != CallableKind::Script || found.callable.environ || !same_source(found)) return nullptr;
    const ScriptFnDef& def = *found.callable.script;
    if (def.body.statements.empty()) return nullptr;
    const internal::Program* callee = fn_program(def);
    if (callee == nullptr) return nullptr;
    site = internal::CallSite{level.id, &found, callee};
    return &site;
  }

  // The call of a Call that the machine does not make itself, as
  // framed_call makes it once its arguments are in the frame.
  [[gnu::noinline]] EvalResult call_on_tree(const internal::Insn& in, Dynamic* args) {
    PooledScope pooled(*this);
    VariableScope& frame = *pooled.scope;
    for (std::size_t k = 0; k < in.b; ++k) frame.push_unnamed(flatten(std::move(args[k])));
    return framed_call_rest(*static_cast<const FnCallExpr*>(in.node), frame, nullptr, in.pos);
  }

  // Runs the machine from the newest frame (its entry) until that frame's
  // program ends: a loop pass's unit, a call's value, or the error that
  // left the entry frame. Frames the calls pushed are gone by then; a loop
  // frame stays for its owner.
  [[gnu::noinline]] EvalResult run_frames() {
    using internal::RegOp;
    ProgramFrame* f = &program_frames_.back();
    const internal::Program* program = f->program;
    const internal::Insn* code = program->code.data();
    Dynamic* regs = f->regs.data();
    VariableScope* scope = f->scope;
    std::size_t pc = f->pc;
    EvalError failure;
    // Operands read in place that are no register's.
    Dynamic scratch_a;
    Dynamic scratch_b;
    for (;;) {
      for (;; ++pc) {
        const internal::Insn& in = code[pc];
        if (in.counts != 0) {
          if (state_.op_count + in.counts <= op_budget_) [[likely]] {
            state_.op_count += in.counts;
          } else if (Status st = counted_one_by_one(*program, in); !st) {
            failure = std::move(st.error());
            break;
          }
        }
        switch (in.op) {
          case RegOp::Count: continue;
          case RegOp::End: return Dynamic();
          case RegOp::Pass:
            restore_block(*scope, *f->pass_mark);
            if (f->number == f->last) {
              f->passes_done = true;
              return Dynamic();
            }
            set_loop_variable(scope->value_at(f->var_slot), ++f->number);
            pc = static_cast<std::size_t>(-1);
            continue;
          case RegOp::Const:
            if (in.node == nullptr) [[likely]] {
              regs[in.dst] = Dynamic::from_int(in.imm);
            } else {
              regs[in.dst] = *literal_constant_value(*static_cast<const Expr*>(in.node));
            }
            continue;
          case RegOp::Local: {
            if (!state_.force_search) [[likely]] {
              if (const Dynamic* slot = scope->from_end(in.target)) [[likely]] {
                regs[in.dst] = *slot;
                continue;
              }
            }
            EvalResult v = variable(*scope, *static_cast<const Expr*>(in.node));
            if (!v) [[unlikely]] {
              failure = std::move(v.error());
              break;
            }
            regs[in.dst] = std::move(*v);
            continue;
          }
          case RegOp::Tree: {
            EvalResult v = expr_or_call(*scope, *static_cast<const Expr*>(in.node));
            if (!v) [[unlikely]] {
              failure = std::move(v.error());
              break;
            }
            regs[in.dst] = std::move(*v);
            continue;
          }
          case RegOp::Binary:
          case RegOp::TestBinary: {
            const auto& call = *static_cast<const FnCallExpr*>(in.node);
            std::int64_t xi = 0;
            std::int64_t yi = 0;
            if (int_operand(in.ka, in.a, in.imm, *scope, regs, xi) && int_operand(in.kb, in.b, in.imm, *scope, regs, yi) &&
                state_.op_count + in.tail <= op_budget_) [[likely]] {
              if (in.op == RegOp::TestBinary) {
                if (std::optional<bool> c = int_comparison(in.tok, xi, yi)) [[likely]] {
                  state_.op_count += in.tail;
                  if (!*c) pc = in.target - 1;
                  continue;
                }
              } else if (std::int64_t r = 0; int_arithmetic(in.tok, xi, yi, r)) [[likely]] {
                state_.op_count += in.tail;
                put_int(regs[in.dst], r);
                continue;
              }
            }
            const Dynamic* px = &regs[in.a];
            const Dynamic* py = &regs[in.b];
            if (in.tail != 0) {
              px = in_place_operand(in.ka, in.a, in.imm, *scope, regs, scratch_a);
              py = in_place_operand(in.kb, in.b, in.imm, *scope, regs, scratch_b);
              if (px != nullptr && py != nullptr && state_.op_count + in.tail <= op_budget_) [[likely]] {
                state_.op_count += in.tail;
              } else {
                if (Status st = operands_one_by_one(*program, in, *scope, regs, scratch_a, scratch_b); !st) {
                  failure = std::move(st.error());
                  break;
                }
                px = &scratch_a;
                py = &scratch_b;
              }
            }
            if (px->tag() == DynamicTag::Int && py->tag() == DynamicTag::Int) [[likely]] {
              if (in.op == RegOp::TestBinary) {
                if (std::optional<bool> c = int_comparison(in.tok, px->as_int(), py->as_int())) [[likely]] {
                  if (!*c) pc = in.target - 1;
                  continue;
                }
              } else if (int_binary_into(in.tok, px->as_int(), py->as_int(), regs[in.dst])) [[likely]] {
                continue;
              }
            }
            // Registers give their values up; locals are copied.
            Dynamic x = in.ka == internal::OperandKind::Register && px == &regs[in.a] ? std::move(regs[in.a]) : *px;
            Dynamic y = in.kb == internal::OperandKind::Register && py == &regs[in.b] ? std::move(regs[in.b]) : *py;
            EvalResult v = binary_fast(call, flatten(std::move(x)), flatten(std::move(y)), in.pos);
            if (!v) [[unlikely]] {
              failure = std::move(v.error());
              break;
            }
            regs[in.dst] = std::move(*v);
            if (in.op == RegOp::Binary) continue;
            // The test's value, as JumpIfFalse takes it.
            const Dynamic& flat = content(regs[in.dst]);
            if (flat.tag() != DynamicTag::Bool) [[unlikely]] {
              failure = mismatch("bool", flat.type_name(), in.pos);
              break;
            }
            const bool c = flat.as_bool();
            regs[in.dst] = Dynamic();
            if (!c) pc = in.target - 1;
            continue;
          }
          case RegOp::Unary: {
            EvalResult v = unary_fast(*static_cast<const FnCallExpr*>(in.node), flatten(std::move(regs[in.a])), in.pos);
            if (!v) [[unlikely]] {
              failure = std::move(v.error());
              break;
            }
            regs[in.dst] = std::move(*v);
            continue;
          }
          case RegOp::Call: {
            const internal::CallSite* site = program_callee(*program, in);
            if (site == nullptr) [[unlikely]] {
              EvalResult v = call_on_tree(in, regs + in.a);
              if (!v) [[unlikely]] {
                failure = std::move(v.error());
                break;
              }
              regs[in.dst] = std::move(*v);
              continue;
            }
            ++cache_hits_;
            const ScriptFnDef& def = *static_cast<const ResolvedFn*>(site->found)->callable.script;
            // framed_call's count and checks, one call level deeper.
            ++state_.call_depth;
            if (!within_budget()) [[unlikely]] {
              if (Status st = track_slow(in.pos); !st) {
                --state_.call_depth;
                failure = std::move(st.error());
                break;
              }
            }
            if (state_.call_depth > engine_.max_call_levels || program_frames_.size() >= kMaxProgramFrames) [[unlikely]] {
              --state_.call_depth;
              failure = make_eval_error(K::ErrorStackOverflow, in.pos);
              break;
            }
            if (def.params.size() > engine_.max_variables) [[unlikely]] {
              --state_.call_depth;
              failure = make_eval_error(K::ErrorTooManyVariables, in.pos);
              break;
            }
            if (frames_in_use_ == frames_.size()) [[unlikely]] frames_.push_back(std::make_unique<VariableScope>());
            VariableScope* frame = frames_[frames_in_use_++].get();
            for (std::size_t k = 0; k < in.b; ++k) {
              Dynamic& arg = regs[in.a + k];
              frame->push_unnamed(arg.tag() == DynamicTag::Shared ? flatten_shared(std::move(arg)) : std::move(arg));
            }
            frame->lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
            f->pc = pc;
            ProgramFrame& callee = program_frames_.push();
            callee.program = site->callee;
            callee.scope = frame;
            callee.def = &def;
            callee.saved_this = std::exchange(this_, nullptr);
            callee.saved_force = std::exchange(state_.force_search, false);
            callee.call_pos = in.pos;
            callee.dst = in.dst;
            callee.entry = false;
            f = &callee;
            program = f->program;
            code = program->code.data();
            regs = f->regs.data();
            scope = frame;
            pc = static_cast<std::size_t>(-1);
            continue;
          }
          case RegOp::Ret: {
            Dynamic v = in.b != 0 ? flatten(std::move(regs[in.a])) : std::move(regs[in.a]);
            while (f->open != 0) leave_block(*scope, f->marks[--f->open], true);
            end_call(*f);
            const bool entry = f->entry;
            const std::uint8_t dst = f->dst;
            program_frames_.pop();
            if (entry) return v;
            f = &program_frames_.back();
            program = f->program;
            code = program->code.data();
            regs = f->regs.data();
            scope = f->scope;
            pc = f->pc;
            regs[dst] = std::move(v);
            continue;
          }
          case RegOp::Drop:
            regs[in.a] = Dynamic();
            continue;
          case RegOp::Unshare:
            if (regs[in.a].tag() == DynamicTag::Shared) [[unlikely]] regs[in.a] = flatten_shared(std::move(regs[in.a]));
            continue;
          case RegOp::Exec: {
            Status st = exec(*scope, *static_cast<const Stmt*>(in.node));
            if (!st) [[unlikely]] {
              failure = std::move(st.error());
              break;
            }
            continue;
          }
          case RegOp::StmtValue: {
            EvalResult v = stmt(*scope, *static_cast<const Stmt*>(in.node));
            if (!v) [[unlikely]] {
              failure = std::move(v.error());
              break;
            }
            regs[in.dst] = std::move(*v);
            continue;
          }
          case RegOp::VarRoom:
          case RegOp::Declare: {
            const Stmt& s = *static_cast<const Stmt*>(in.node);
            if (scope->len() >= engine_.max_variables) [[unlikely]] {
              failure = make_eval_error(K::ErrorTooManyVariables, s.own_pos());
              break;
            }
            if (in.op == RegOp::Declare) {
              scope->push(s.as<VarNode>().name.name, ValueAccess::Writable, flatten(std::move(regs[in.a])));
              regs[in.a] = Dynamic();
            }
            continue;
          }
          case RegOp::Assign: {
            const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
            // An integer local given an integer: its number changes in
            // place (an integer dropped frees no container).
            if (std::int64_t v = 0; fast_operators_ && !state_.force_search &&
                                    int_operand(in.ka, in.a, in.imm, *scope, regs, v) &&
                                    state_.op_count + in.tail <= op_budget_) [[likely]] {
              Dynamic* slot = scope->from_end(in.target);
              std::int64_t r = v;
              if (slot != nullptr && slot->tag() == DynamicTag::Int && slot->access() == ValueAccess::Writable &&
                  (in.tok == TokenKind::Equals ? slot->user_tag() == 0 : int_op_assign(in.tok, slot->as_int(), v, r)))
                  [[likely]] {
                state_.op_count += in.tail;
                slot->set_int_in_place(r);
                continue;
              }
            }
            const Dynamic* pv = &regs[in.a];
            if (in.tail != 0) {
              pv = in_place_operand(in.ka, in.a, in.imm, *scope, regs, scratch_a);
              if (pv != nullptr && state_.op_count + in.tail <= op_budget_) [[likely]] {
                state_.op_count += in.tail;
              } else {
                if (Status st = assigned_one_by_one(*program, in, *scope, scratch_a); !st) {
                  failure = std::move(st.error());
                  break;
                }
                pv = &scratch_a;
              }
            }
            if (!state_.force_search && pv->tag() == DynamicTag::Int && fast_operators_) [[likely]] {
              Dynamic* slot = scope->from_end(in.target);
              std::int64_t r = 0;
              if (slot != nullptr && slot->tag() == DynamicTag::Int && slot->access() == ValueAccess::Writable &&
                  in.tok != TokenKind::Equals && int_op_assign(in.tok, slot->as_int(), pv->as_int(), r)) {
                slot->set_int_in_place(r);
                continue;
              }
            }
            Dynamic v = in.ka == internal::OperandKind::Register && pv == &regs[in.a] ? std::move(regs[in.a]) : *pv;
            Status st = assign_value(*scope, node, flatten(std::move(v)));
            if (!st) [[unlikely]] {
              failure = std::move(st.error());
              break;
            }
            continue;
          }
          case RegOp::JumpIfFalse: {
            const Dynamic& flat = content(regs[in.a]);
            if (flat.tag() != DynamicTag::Bool) [[unlikely]] {
              failure = mismatch("bool", flat.type_name(), static_cast<const Expr*>(in.node)->pos());
              break;
            }
            const bool c = flat.as_bool();
            regs[in.a] = Dynamic();
            if (!c) pc = in.target - 1;
            continue;
          }
          case RegOp::Jump: pc = static_cast<std::size_t>(in.target) - 1; continue;  // (a loop's jump back to 0 wraps)
          case RegOp::EnterBlock: f->marks[f->open++] = enter_block(*scope, true); continue;
          case RegOp::LeaveBlock: leave_block(*scope, f->marks[--f->open], true); continue;
        }
        break;
      }
      // The failure leaves the frames it passes through as the tree's
      // blocks and calls leave themselves, until a call's caller takes its
      // value (a `return` the tree ran) or the entry frame hands it on.
      for (;;) {
        while (f->open != 0) leave_block(*f->scope, f->marks[--f->open], true);
        if (f->def == nullptr) return std::unexpected(std::move(failure));
        end_call(*f);
        EvalResult r = script_fn_failed(*f->def, nullptr, std::move(failure), f->call_pos);
        const bool entry = f->entry;
        const std::uint8_t dst = f->dst;
        program_frames_.pop();
        if (entry) return r;
        f = &program_frames_.back();
        program = f->program;
        code = program->code.data();
        regs = f->regs.data();
        scope = f->scope;
        if (r) {
          regs[dst] = std::move(*r);
          pc = f->pc + 1;
          break;
        }
        failure = std::move(r.error());
      }
    }
  }

  // The passes of a counting loop from `i` to `last`, each the body's
  // block (the block's depth entered by the caller once for all): nullopt
  // when they ran out, else the loop's result. With Planned (a body of
  // in_place_shape), passes are made in place while a plan holds; it is
  // made after a pass on the general path, until one fails.
  template <bool Planned>
  std::optional<EvalResult> counting_passes(VariableScope& scope, std::span<const Stmt> body, const BlockMark& mark,
                                            std::size_t var_slot, std::int64_t i, std::int64_t last) {
    InPlacePlan plan;
    bool planned = false;
    bool plannable = Planned;
    for (;; ++i) {
      std::size_t done = 0;  // the pass's statements made in place
      if (Planned && planned) {
        const InPlaceStop stop = in_place_passes(plan, i, last);
        if (stop.finished) return std::nullopt;
        i = stop.pass;
        done = stop.steps;
      } else {
        Dynamic& var = scope.value_at(var_slot);
        if (var.tag() == DynamicTag::Int && var.user_tag() == 0) [[likely]] {
          var.set_int_in_place(i);
        } else {
          reset_loop_variable(var, i);
        }
      }
      Status st = body_statements(scope, body.subspan(done), mark.caches);
      restore_block(scope, mark);
      if (Planned && plannable) {
        planned = plan_in_place(scope, body, var_slot, plan);
        plannable = planned;
      }
      if (!st) [[unlikely]] {
        if (std::optional<EvalResult> out = loop_outcome(std::move(st))) return out;
      }
      if (i == last) return std::nullopt;
    }
  }

  // A counting loop's body whose statements are all `local op= local or
  // literal` on integer locals, each as quick_int_assign answers it. The
  // nodes and slots are checked once, after a pass on the general path
  // (which may push entries, so move the slots, or change their types);
  // the passes in place that follow do only the arithmetic and the counts.
  struct InPlacePlan {
    struct Step {
      Dynamic* target;
      const Dynamic* operand;  // null for a literal
      std::int64_t literal;
      TokenKind op;
    };
    static constexpr std::size_t kMaxSteps = 4;
    std::array<Step, kMaxSteps> steps{};
    std::size_t size = 0;
    Dynamic* var = nullptr;
  };

  // Whether the body's nodes may make a plan: every statement a placed
  // local changed by `+=`, `-=` or `*=` with a placed local or an integer
  // literal. Under a bound on the run's memory every operation is
  // checked on the general path (see next_op_budget): none is planned.
  bool in_place_shape(std::span<const Stmt> body) const {
    if (body.empty() || body.size() > InPlacePlan::kMaxSteps || !fast_operators_ || engine_.max_run_memory != 0) {
      return false;
    }
    for (const Stmt& s : body) {
      if (s.kind() != StmtKind::Assignment) return false;
      const auto& node = s.as<AssignmentNode>();
      const TokenKind op = node.op.op_assign;
      if (op != TokenKind::PlusAssign && op != TokenKind::MinusAssign && op != TokenKind::MultiplyAssign) return false;
      if (node.lhs.kind() != ExprKind::Variable || node.lhs.byte1() == 0) return false;
      const bool placed = node.rhs.kind() == ExprKind::Variable && node.rhs.byte1() != 0;
      if (node.rhs.kind() != ExprKind::IntegerConstant && !placed) return false;
    }
    return true;
  }

  // Whether a body of that shape makes a plan now, filled in `plan`. Only
  // in-place steps run while it holds: none pushes an entry or writes
  // anything but an integer into an integer, so the slots and their types
  // stay as checked.
  bool plan_in_place(VariableScope& scope, std::span<const Stmt> body, std::size_t var_slot, InPlacePlan& plan) {
    if (!local_slots_hold()) return false;
    Dynamic& var = scope.value_at(var_slot);
    if (var.tag() != DynamicTag::Int || var.user_tag() != 0) return false;
    plan.var = &var;
    plan.size = 0;
    for (const Stmt& s : body) {
      const auto& node = s.as<AssignmentNode>();
      Dynamic* target = scope.from_end(node.lhs.byte1());
      if (target == nullptr || target->tag() != DynamicTag::Int || target->access() != ValueAccess::Writable) {
        return false;
      }
      InPlacePlan::Step step{target, nullptr, 0, node.op.op_assign};
      if (node.rhs.kind() == ExprKind::IntegerConstant) {
        step.literal = node.rhs.int_value();
      } else {
        step.operand = scope.from_end(node.rhs.byte1());
        if (step.operand == nullptr || step.operand->tag() != DynamicTag::Int) return false;
      }
      plan.steps[plan.size++] = step;
    }
    return true;
  }

  // Where in_place_passes stopped: every pass up to the last made, or the
  // pass and the count of its leading statements made when the next one
  // could not be (an overflow, whose error the general path makes, or
  // the operation limit's turn); the loop variable holds that pass's number.
  struct InPlaceStop {
    bool finished;
    std::int64_t pass;
    std::size_t steps;
  };

  // The passes from `i` to `last` in place, counting for each statement
  // what quick_int_assign counts for it.
  InPlaceStop in_place_passes(const InPlacePlan& plan, std::int64_t i, std::int64_t last) {
    std::uint64_t ops = state_.op_count;
    const std::uint64_t budget = op_budget_;
    for (;; ++i) {
      plan.var->set_int_in_place(i);
      for (std::size_t k = 0; k < plan.size; ++k) {
        const InPlacePlan::Step& step = plan.steps[k];
        const std::int64_t y = step.operand != nullptr ? step.operand->as_int() : step.literal;
        std::int64_t r = 0;
        if (ops + 3 > budget || !int_op_assign(step.op, step.target->as_int(), y, r)) [[unlikely]] {
          state_.op_count = ops;
          return InPlaceStop{false, i, k};
        }
        ops += 3;
        step.target->set_int_in_place(r);
      }
      if (i == last) {
        state_.op_count = ops;
        return InPlaceStop{true, i, 0};
      }
    }
  }

  EvalResult guard_true(VariableScope& scope, const Expr& guard, bool& matched) {
    if (guard.kind() == ExprKind::BoolConstant) {
      matched = guard.bool_value();
      return Dynamic();
    }
    KW_TRY(bool_condition(scope, guard, matched));
    return Dynamic();
  }

  KW_COLD EvalResult switch_stmt(VariableScope& scope, const SwitchNode& node) {
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.item));
    const Dynamic value = flatten(std::move(raw));
    const SwitchCasesCollection& c = node.cases;
    std::optional<std::size_t> chosen;
    if (is_hashable(value)) {
      EngineHasher h;
      hash_dynamic(value, h);
      if (auto it = c.cases.find(h.finish()); it != c.cases.end()) {
        for (std::size_t index : it->second) {
          bool m = false;
          KW_TRY(guard_true(scope, c.expressions[index].condition, m));
          if (m) {
            chosen = index;
            break;
          }
        }
      }
      if (!chosen && (value.tag() == DynamicTag::Int || value.tag() == DynamicTag::Float)) {
        const double n = value.tag() == DynamicTag::Int ? static_cast<double>(value.as_int()) : value.as_float();
        const std::int64_t i = value.tag() == DynamicTag::Int ? value.as_int() : 0;
        for (const CaseRange& r : c.ranges) {
          const bool inside =
              value.tag() == DynamicTag::Int
                  ? i >= r.start && (r.inclusive ? i <= r.end : i < r.end)
                  : n >= static_cast<double>(r.start) &&
                        (r.inclusive ? n <= static_cast<double>(r.end) : n < static_cast<double>(r.end));
          if (!inside) continue;
          bool m = false;
          KW_TRY(guard_true(scope, c.expressions[r.index].condition, m));
          if (m) {
            chosen = r.index;
            break;
          }
        }
      }
    }
    if (!chosen) chosen = c.def_case;
    if (!chosen) return Dynamic();
    return expr(scope, c.expressions[*chosen].expr);
  }

  KW_COLD EvalResult var_stmt(VariableScope& scope, const Stmt& s) {
    KW_TRY(declare(scope, s));
    return Dynamic();
  }

  // The leading `let NAME = INT`s of `run`, declared at once: a script's
  // long run of declarations (from top_level), or one of a block's
  // (leading_declaration). Each entry is written straight, with no frame
  // for a result (the sanitizers poison and clear every local a call's
  // result lands in) and no look at the limits between them: there are as
  // many as nothing the general road checks could stop. Each one's two
  // counts, the statement's and the literal's, stay short of the next look
  // at the operation limit, the memory bound and the callback, and its
  // entry within the variable limit; all sit at this one native depth.
  // Answers how many it declared; the statement after them takes the
  // general road.
  [[gnu::noinline]] std::size_t declared_integers(VariableScope& scope, std::span<const Stmt> run) {
    if (!plain_declarations_ || !scope.all_named() || stack_too_deep()) return 0;
    const std::uint64_t ops_left = op_budget_ > state_.op_count ? op_budget_ - state_.op_count : 0;
    const std::size_t entries_left = engine_.max_variables > scope.len() ? engine_.max_variables - scope.len() : 0;
    const std::size_t n =
        std::min(std::min(run.size(), entries_left), static_cast<std::size_t>(std::min<std::uint64_t>(ops_left / 2, SIZE_MAX)));
    std::size_t i = 0;
    scope.push_ints([&](const ImmutableString*& name, std::int64_t& value) {
      if (i == n) return false;
      const Stmt& s = run[i];
      if (s.kind() != StmtKind::Var || s.flags() != 0) return false;
      const auto& node = s.as<VarNode>();
      if (node.index != 0 || node.init.kind() != ExprKind::IntegerConstant) return false;
      name = &node.name.name;
      value = node.init.int_value();
      ++i;
      return true;
    });
    // Nothing reads the count before the run's next look at it.
    state_.op_count += 2 * static_cast<std::uint64_t>(i);
    return i;
  }

  // A declaration among a block's leading statements (a script's run of
  // `let`s), with stmt()'s depth check and count but without its frame,
  // which the sanitizers poison and clear on each call. Out of line, so
  // that the blocks' frames (they nest) do not hold its locals.
  [[gnu::noinline]] Status leading_declaration(VariableScope& scope, const Stmt& s) {
    if (s.as<VarNode>().init.kind() == ExprKind::IntegerConstant && declared_integers(scope, std::span(&s, 1)) == 1) {
      return {};
    }
    DepthGuard guard(*this);
    if (guard.too_deep()) [[unlikely]] return std::unexpected(make_eval_error(K::ErrorStackOverflow, s.own_pos()));
    KW_TRY(track(s.own_pos()));
    return declare(scope, s);
  }

  // A writable variable pushed as a new entry, with no filter to ask: most
  // declarations, read without the general form's frame (poisoned and
  // cleared on each call under the sanitizers).
  [[gnu::always_inline]] Status declare(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<VarNode>();
    if (!plain_declarations_ || s.flags() != 0 || node.index != 0) [[unlikely]] {
      return declare_general(scope, s);
    }
    if (scope.len() >= engine_.max_variables) [[unlikely]] return too_many_variables(s);
    if (is_scalar_literal(node.init.kind())) {
      // expr()'s count for the literal, without expr()'s frame.
      KW_TRY(track(node.init.pos()));
      const Expr& v = node.init;
      scope.push(node.name.name, ValueAccess::Writable,
                 v.kind() == ExprKind::IntegerConstant ? Dynamic::from_int(v.int_value()) : *literal_constant_value(v));
      return {};
    }
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.init));
    if (scope.len() >= engine_.max_variables) [[unlikely]] return too_many_variables(s);
    scope.push(node.name.name, ValueAccess::Writable, flatten(std::move(raw)));
    return {};
  }
  // A literal whose value is made from the node alone (a dynamic constant
  // may hold a function pointer, which expr() binds).
  static bool is_scalar_literal(ExprKind k) {
    return (k >= ExprKind::BoolConstant && k <= ExprKind::StringConstant) || k == ExprKind::Unit;
  }

  KW_COLD Status too_many_variables(const Stmt& s) {
    return std::unexpected(make_eval_error(K::ErrorTooManyVariables, s.own_pos()));
  }

  KW_COLD Status declare_general(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<VarNode>();
    const bool constant = (s.flags() & node_flags::kConstant) != 0;
    if ((engine_.options & lang_options::kShadowingAllowed) == 0 && scope.find(node.name.name.view()) != nullptr) {
      return std::unexpected(eval_error_with(K::ErrorVariableExists, node.name.name.str(), {}, s.own_pos()));
    }
    if (engine_.var_def_filter) {
      const std::size_t before = scope.len();
      const bool shadows = shadows_in(scope, node);
      auto allowed = engine_.var_def_filter(true, node.name.name.view(), state_.block_depth, constant, shadows,
                                            callback_context(scope));
      if (scope.len() != before) state_.force_search = true;
      if (!allowed.has_value()) return std::unexpected(std::move(allowed.error()));
      if (!*allowed) {
        return std::unexpected(eval_error_with(K::ErrorForbiddenVariable, node.name.name.str(), {}, s.own_pos()));
      }
    }
    if (node.index == 0 && scope.len() >= engine_.max_variables) return too_many_variables(s);
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.init));
    Dynamic v = flatten(std::move(raw));
    const ValueAccess mode = constant ? ValueAccess::Constant : ValueAccess::Writable;
    if (constant && state_.block_depth == 0 && defines_functions()) {
      // Copied, never changed in place: environments that captured the
      // earlier map keep what they saw.
      auto constants = state_.global_constants ? std::make_shared<Map>(*state_.global_constants) : std::make_shared<Map>();
      Dynamic copy = v;
      copy.set_access_mode(ValueAccess::Constant);
      (*constants)[node.name.name.str()] = std::move(copy);
      state_.global_constants = std::move(constants);
    }
    // A slot index names the entry this declaration reuses; once something
    // the parser could not see added variables (eval), the entry is found
    // by its name instead, or the declaration pushes a new one.
    Dynamic* slot = nullptr;
    if (node.index != 0) {
      slot = state_.force_search ? scope.find(node.name.name.view()) : scope.from_end(node.index);
    }
    if (slot != nullptr) {
      v.set_access_mode(mode);
      *slot = std::move(v);
    } else {
      if (scope.len() >= engine_.max_variables) return too_many_variables(s);
      scope.push(node.name.name, mode, std::move(v));
    }
    if ((s.flags() & node_flags::kExported) != 0) {
      if (state_.block_depth != 0) {
        return std::unexpected(system_error("entered unreachable code: exported variable not on global level"));
      }
      if (auto at = scope.position_of(node.name.name.view())) scope.add_alias(*at, node.name.name);
    }
    return {};
  }

  // The entries of a scope that the parser of the running statements did
  // not see: the host's variables beneath a script or a function the host
  // calls, and what was in scope before an `eval`. While it lives, a
  // declaration in that scope takes the parser's word on whether its name
  // is in scope and looks among those entries only.
  class UnseenEntries {
   public:
    UnseenEntries(Run& run, const VariableScope& scope)
        : run_(run), scope_(std::exchange(run.unseen_scope_, &scope)), len_(std::exchange(run.unseen_len_, scope.len())) {}
    UnseenEntries(const UnseenEntries&) = delete;
    UnseenEntries& operator=(const UnseenEntries&) = delete;
    ~UnseenEntries() {
      run_.unseen_scope_ = scope_;
      run_.unseen_len_ = len_;
    }

   private:
    Run& run_;
    const VariableScope* scope_;
    std::size_t len_;
  };
  UnseenEntries parser_sees_from(const VariableScope& scope) { return UnseenEntries(*this, scope); }

  // Whether a declaration's name is in scope already (the variable
  // filter's question): the parser's answer, and the entries it could not
  // see; a walk over the whole scope only where the parser could not tell
  // or something it did not see (eval, a custom syntax) added variables.
  bool shadows_in(const VariableScope& scope, const VarNode& node) const {
    const std::string_view name = node.name.name.view();
    if (!fast_roads_ || node.shadowing == Shadowing::Unknown || state_.force_search) return scope.contains(name);
    if (node.shadowing == Shadowing::Yes) return true;
    return &scope == unseen_scope_ && scope.contains_below(unseen_len_, name);
  }

  bool defines_functions() const {
    for (const auto& lib : state_.fn_libraries) {
      if (!lib->functions.empty()) return true;
    }
    return false;
  }

  EvalCallbackContext callback_context(VariableScope& scope) {
    return EvalCallbackContext{engine_, state_, scope, this_};
  }

  KW_COLD EvalResult custom_expr(VariableScope& scope, const Expr& e) {
    const auto& node = e.as<CustomExpr>();
    const auto it = engine_.custom_syntax_map.find(node.tokens.front().view());
    if (it == engine_.custom_syntax_map.end() || !it->second.evaluate) {
      auto err = make_eval_error(K::ErrorCustomSyntax, e.pos());
      err->text = "Invalid custom syntax prefix: " + node.tokens.front().str();
      for (const ImmutableString& t : node.tokens) err->tokens.push_back(t.str());
      return fail(std::move(err));
    }
    EvalCallbackContext ctx = callback_context(scope);
    ctx.eval_in_run = [](void* run, VariableScope& s, const Expr& input) {
      return static_cast<Run*>(run)->expr(s, input);
    };
    ctx.run = this;
    const std::size_t before = scope.len();
    // The evaluation function may copy `this` out; the syntax is not a call.
    auto r = it->second.evaluate(ctx, std::span<const Expr>(node.inputs.data(), node.inputs.size()), node.state);
    // Variables the syntax added are not where the parser placed names.
    if (scope.len() != before) state_.force_search = true;
    if (!r) return r;
    if (any_data_limit(engine_)) KW_TRY(checked_value_size(*r, expr_start_position(e)));
    return r;
  }

  // The stored slot a variable names, or nullptr.
  Dynamic* variable_slot(VariableScope& scope, const Expr& e) {
    const auto& v = e.as<VariableNode>();
    if (!state_.force_search) {
      const std::uint64_t index = e.byte1() != 0 ? e.byte1() : v.index;
      if (index != 0) {
        if (Dynamic* slot = scope.from_end(index)) return slot;
      }
    }
    return scope.find(v.name.view());
  }

  Status assignment(VariableScope& scope, const AssignmentNode& node) {
    if (quick_int_assign(scope, node, 2)) return {};
    if (quick_text_append(scope, node, 2)) return {};
    return assign_general(scope, node);
  }

  // The parser's slot indexes name the variables, and nothing may answer
  // for a variable before the scope does.
  bool local_slots_hold() const { return !state_.force_search && direct_slots_; }

  // An integer local changed by an integer local or literal (the counting
  // loops' `s += i`), in place. False leaves everything to the general
  // path: other types, plain `=`, an overflow (whose error that path
  // makes), a constant, a target whose slot may not hold (after `eval`,
  // or under a variable resolver), or an operation limit reached here. On success
  // it counts `ops`: the right-hand side's operation, the target's and,
  // for a statement not counted yet, the statement's.
  [[gnu::always_inline]] bool quick_int_assign(VariableScope& scope, const AssignmentNode& node, unsigned ops) {
    if (node.lhs.kind() != ExprKind::Variable || node.lhs.byte1() == 0 || !fast_operators_ || !local_slots_hold()) {
      return false;
    }
    std::int64_t y = 0;
    if (!quick_int_operand(scope, node.rhs, y)) return false;
    Dynamic* slot = scope.from_end(node.lhs.byte1());
    if (slot == nullptr || slot->tag() != DynamicTag::Int || slot->access() != ValueAccess::Writable) return false;
    if (state_.op_count + ops > op_budget_) return false;
    std::int64_t r = 0;
    if (!int_op_assign(node.op.op_assign, slot->as_int(), y, r)) return false;
    state_.op_count += ops;
    slot->set_int_in_place(r);
    return true;
  }

  // A string local grown by a char or string literal or local (`s += 'x'`,
  // `s += t`), in place: what the general path does, without making a value
  // for the right-hand side or the result, so appends in a loop cost what
  // they add. False leaves everything to the general path: other types and
  // operators, a shared or constant target, the text appended to itself, a
  // slot that may not hold, a length over the limit (whose error that path
  // makes) or an operation limit reached here. Counts `ops` as
  // quick_int_assign does. Remembered container sizes stay: a local that
  // is not shared sits in no other value.
  bool quick_text_append(VariableScope& scope, const AssignmentNode& node, unsigned ops) {
    if (node.op.op_assign != TokenKind::PlusAssign || node.lhs.kind() != ExprKind::Variable ||
        node.lhs.byte1() == 0 || !fast_operators_ || !local_slots_hold()) {
      return false;
    }
    Dynamic* slot = scope.from_end(node.lhs.byte1());
    if (slot == nullptr || slot->tag() != DynamicTag::Str || slot->access() != ValueAccess::Writable) return false;
    char char_bytes[4];
    std::string_view text;
    const ImmutableString* whole = nullptr;  // a string value appended
    const Expr& rhs = node.rhs;
    if (rhs.kind() == ExprKind::CharConstant) {
      text = {char_bytes, base::encode_utf8(rhs.char_value(), char_bytes)};
    } else if (rhs.kind() == ExprKind::StringConstant) {
      whole = &rhs.string_value();
    } else if (rhs.kind() == ExprKind::Variable && rhs.byte1() != 0) {
      const Dynamic* from = scope.from_end(rhs.byte1());
      if (from == nullptr || from == slot) return false;
      if (from->tag() == DynamicTag::Char) {
        text = {char_bytes, base::encode_utf8(from->as_char(), char_bytes)};
      } else if (from->tag() == DynamicTag::Str && !from->as_string().same_cell(slot->as_string())) {
        whole = &from->as_string();
      } else {
        return false;
      }
    } else {
      return false;
    }
    if (whole != nullptr) text = whole->view();
    const std::size_t length = slot->as_string().view().size() + text.size();
    if (engine_.tokens.max_string_size != 0 && length > engine_.tokens.max_string_size) return false;
    if (state_.op_count + ops > op_budget_) return false;
    state_.op_count += ops;
    if (!text.empty()) {
      if (whole != nullptr && slot->as_string().empty()) {
        slot->as_string_mut() = *whole;
      } else {
        slot->as_string_mut().make_mut() += text;
      }
    }
    return true;
  }

  // The most items of a literal that quick_array_append takes.
  static constexpr std::size_t kQuickAppendItems = 4;

  // An array local grown by a short literal of integer constants and
  // scalar locals (`a += [i]`), in place: the literal's items go straight
  // onto the array, where the general path makes the literal's array and
  // frees it again at every pass. nullopt, having done nothing, leaves
  // everything to the general path, as quick_text_append does: other
  // operators, targets or items, a literal past the array limit (whose
  // error that path makes), a slot that may not hold, or an operation
  // limit reached here. Counts `ops` and one for each item, as the general
  // path counts the literal's items; the append's growth check and the
  // sizes it forgets are the general path's.
  std::optional<Status> quick_array_append(VariableScope& scope, const AssignmentNode& node, unsigned ops) {
    if (node.op.op_assign != TokenKind::PlusAssign || node.lhs.kind() != ExprKind::Variable ||
        node.lhs.byte1() == 0 || !fast_operators_ || !local_slots_hold()) {
      return std::nullopt;
    }
    if (node.rhs.kind() != ExprKind::Array) return quick_item_append(scope, node, ops);
    const auto& items = node.rhs.items();
    if (items.empty() || items.size() > kQuickAppendItems) return std::nullopt;
    if (engine_.max_array_size != 0 && items.size() > engine_.max_array_size) return std::nullopt;
    Dynamic* slot = scope.from_end(node.lhs.byte1());
    if (slot == nullptr || slot->tag() != DynamicTag::Array || slot->access() != ValueAccess::Writable) {
      return std::nullopt;
    }
    if (state_.op_count + ops + items.size() > op_budget_ || DepthGuard(*this).too_deep()) return std::nullopt;
    std::array<Dynamic, kQuickAppendItems> values;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Expr& item = items[i];
      if (item.kind() == ExprKind::IntegerConstant) {
        values[i] = Dynamic::from_int(item.int_value());
        continue;
      }
      if (item.kind() != ExprKind::Variable || item.byte1() == 0) return std::nullopt;
      const Dynamic* from = scope.from_end(item.byte1());
      if (from == nullptr || !from->is_scalar()) return std::nullopt;
      values[i] = *from;
    }
    state_.op_count += ops + items.size();
    Array& target = slot->as_array_mut();
    const std::size_t old_length = target.size();
    // The literal's array would have been taken whole, with its room.
    if (target.empty()) target.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) target.push_back(std::move(values[i]));
    return appended(node, target, old_length);
  }

  // `a += x` onto an array local, x an integer literal or a placed local
  // that holds no array, in place as the built-in append puts it, counting
  // `ops` as the general path counts the operand and the target; nullopt
  // as quick_array_append's.
  std::optional<Status> quick_item_append(VariableScope& scope, const AssignmentNode& node, unsigned ops) {
    const Dynamic* item = local_or_literal(scope, node.rhs);
    if (item == nullptr || item->tag() == DynamicTag::Array) return std::nullopt;
    Dynamic* slot = scope.from_end(node.lhs.byte1());
    if (slot == nullptr || slot->tag() != DynamicTag::Array || slot->access() != ValueAccess::Writable) {
      return std::nullopt;
    }
    if (state_.op_count + ops > op_budget_) return std::nullopt;
    state_.op_count += ops;
    Array& target = slot->as_array_mut();
    const std::size_t old_length = target.size();
    target.push_back(*item);
    return appended(node, target, old_length);
  }

  // The growth check of an append made in place, and the sizes it forgets,
  // as the built-in append and the general assignment make them.
  Status appended(const AssignmentNode& node, const Array& target, std::size_t old_length) {
    auto checked = check_array_growth(engine_, target, old_length);
    forget_container_sizes();
    if (!checked) {
      fill_error_position(*checked.error(), node.op.pos);
      return Status(std::unexpected(std::move(checked.error())));
    }
    return Status();
  }

  // x op= y for the integer op-assignments that fail only by overflow;
  // false for an overflow (whose error the general path makes) or
  // another operator.
  [[gnu::always_inline]] static bool int_op_assign(TokenKind op, std::int64_t x, std::int64_t y, std::int64_t& r) {
    switch (op) {
      case TokenKind::PlusAssign: return !__builtin_add_overflow(x, y, &r);
      case TokenKind::MinusAssign: return !__builtin_sub_overflow(x, y, &r);
      case TokenKind::MultiplyAssign: return !__builtin_mul_overflow(x, y, &r);
      default: return false;
    }
  }

  // An integer operand read in place: an integer literal, or a local the
  // parser placed that holds an integer.
  [[gnu::always_inline]] bool quick_int_operand(VariableScope& scope, const Expr& e, std::int64_t& out) {
    if (e.kind() == ExprKind::IntegerConstant) {
      out = e.int_value();
      return true;
    }
    if (e.kind() != ExprKind::Variable || e.byte1() == 0 || !local_slots_hold()) return false;
    const Dynamic* slot = scope.from_end(e.byte1());
    if (slot == nullptr || slot->tag() != DynamicTag::Int) return false;
    out = slot->as_int();
    return true;
  }

  KW_COLD Status assign_general(VariableScope& scope, const AssignmentNode& node) {
    // Here rather than beside the other short ways: the counting loops'
    // statements pay nothing for it. The statement is counted by now.
    if (std::optional<Status> done = quick_array_append(scope, node, 2)) return std::move(*done);
    if (std::optional<ElementAssignment> shape = element_assignment_shape(node.lhs)) {
      return element_assignment(scope, node, *shape);
    }
    if (node.lhs.kind() == ExprKind::Dot || node.lhs.kind() == ExprKind::Index) {
      KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.rhs));
      NewValue nv{flatten(std::move(raw)), &node.op};
      KW_TRY(eval_chain(scope, node.lhs, &nv));
      return {};
    }
    if (node.lhs.kind() != ExprKind::Variable && node.lhs.kind() != ExprKind::ThisPtr) {
      return std::unexpected(system_error("cannot assign to expression: " + dump_expr(node.lhs)));
    }
    if (node.lhs.kind() == ExprKind::ThisPtr && this_ == nullptr) return std::unexpected(make_eval_error(K::ErrorUnboundThis, node.lhs.pos()));
    Dynamic value;
    if (!quick_operand(scope, node.rhs, value)) {
      KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.rhs));
      value = flatten(std::move(raw));
    } else {
      KW_TRY(track(node.rhs.pos()));
      value = flatten(std::move(value));
    }
    KW_TRY(track(node.lhs.pos()));
    return assign_value(scope, node, std::move(value));
  }

  // An assignment to a variable or `this` once its value is made and its
  // target counted.
  Status assign_value(VariableScope& scope, const AssignmentNode& node, Dynamic value) {
    Dynamic* slot = this_;
    const auto name = [&] {
      return node.lhs.kind() == ExprKind::Variable ? node.lhs.as<VariableNode>().name.str() : std::string("this");
    };
    if (node.lhs.kind() == ExprKind::Variable) {
      const auto& var = node.lhs.as<VariableNode>();
      if (!var.ns.empty()) return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
      KW_ASSIGN_OR_RETURN(auto supplied, resolved_by_callback(scope, node.lhs));
      if (supplied) return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
      slot = variable_slot(scope, node.lhs);
      if (slot == nullptr) {
        if (script_fn_named(var.name.view()) != nullptr || global_module_variable(var.name, node.lhs.pos())) {
          return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
        }
        return std::unexpected(eval_error_with(K::ErrorVariableNotFound, name(), {}, node.lhs.pos()));
      }
    }
    // A captured variable that a running call holds (a method on it or on a
    // part of it, whose callback assigns to it) takes no assignment: the
    // call would go on in a value that is gone.
    KW_TRY(check_not_borrowed(*slot));
    Dynamic* target = slot;
    if (target->tag() == DynamicTag::Shared) target = &target->as_shared_mut().value;
    if (slot->access() == ValueAccess::Constant || target->access() == ValueAccess::Constant) {
      return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
    }
    if (node.op.op_assign == TokenKind::Equals) {
      forget_array_sizes();
      *target = std::move(value);
      return {};
    }
    auto changed = op_assign(node.op, *target, std::move(value), node.lhs.pos());
    // A closure's capture can hold this variable inside other values whose
    // sizes are remembered; an array's append has just remembered its own.
    if (!target->is_scalar()) {
      if (target->tag() == DynamicTag::Array) {
        forget_container_sizes();
      } else {
        forget_array_sizes();
      }
    }
    return changed;
  }

  // x op= y on a stored value: built-in callbacks in place when the engine
  // allows it, else the registered "op=" function, else "op" and a store.
  Status op_assign(const OpAssignment& op, Dynamic& x, Dynamic y, Position lhs_pos) {
    if (engine_.fast_operators && x.tag() == DynamicTag::Int && y.tag() == DynamicTag::Int) {
      // The counting loops' case, in place; an overflow takes the general
      // path, which makes its error.
      std::int64_t r = 0;
      if (int_op_assign(op.op_assign, x.as_int(), y.as_int(), r)) {
        x.set_int_in_place(r);
        return {};
      }
    }
    std::array<Dynamic*, 2> args{&x, &y};
    if (engine_.fast_operators) {
      if (auto choice = op_assign_builtin_for(op.op_assign, x.tag(), y.tag())) {
        const CallContext ctx{engine_, op.op_assign_syntax, nullptr, &state_, op.pos};
        auto r = choice->fn(choice->needs_context ? &ctx : nullptr, args);
        if (!r) {
          fill_error_position(*r.error(), op.pos);
          return std::unexpected(std::move(r.error()));
        }
        return {};
      }
    }
    // The "op=" lookup carries no operator token, so a registered "op"
    // still wins over the built-in op-assignment; the built-in binary
    // operator stays the last resort of the "op" call.
    auto r = call_native_fn(op.op_assign_syntax, std::nullopt, op.hash_op_assign, args, true, op.pos);
    if (!r) {
      const EvalAltResult& e = *r.error();
      if (e.kind != K::ErrorFunctionNotFound || !e.text.starts_with(op.op_assign_syntax)) {
        return std::unexpected(std::move(r.error()));
      }
      auto plain = call_native_fn(op.op_syntax, op.op, op.hash_op, args, true, op.pos);
      if (!plain) return std::unexpected(std::move(plain.error()));
      x = flatten(std::move(plain->first));
    }
    if (!x.is_scalar() && any_data_limit(engine_)) KW_TRY(checked_value_size(x, lhs_pos));
    return {};
  }

  KW_COLD EvalResult try_catch(VariableScope& scope, const FlowControl& f) {
    auto r = block(scope, f.body.statements, true);
    if (r) return r;
    EvalError err = std::move(r.error());
    if (is_control_flow(*err) || !is_catchable(*err)) return fail(std::move(err));
    count_value_work(caught_error_work(*err));
    const std::size_t scope_len = scope.len();
    if (f.expr.kind() == ExprKind::Variable) {
      Dynamic caught;
      if (innermost_error(*err).kind == K::ErrorRuntime) {
        caught = innermost_error(*err).value;
      } else {
        Map m;
        const Position pos = take_error_position(*err);
        m["message"] = Dynamic::from_string(err->message());
        if (!pos.is_none()) {
          m["line"] = Dynamic::from_int(pos.line());
          m["position"] = Dynamic::from_int(pos.pos());
        }
        if (state_.source_name) m["source"] = Dynamic::from_string(*state_.source_name);
        dump_error_fields(*err, m);
        caught = Dynamic::from_map(std::move(m));
      }
      if (scope.len() >= engine_.max_variables) return fail(K::ErrorTooManyVariables, f.expr.pos());
      scope.push(f.expr.as<VariableNode>().name, ValueAccess::Writable, std::move(caught));
    }
    auto c = block(scope, f.branch.statements, true);
    scope.rewind(scope_len);
    if (c) return Dynamic();
    EvalAltResult& ce = *c.error();
    if (ce.kind == K::ErrorRuntime && flatten(ce.value).tag() == DynamicTag::Unit) {
      set_error_position(*err, ce.pos);
      return fail(std::move(err));
    }
    return c;
  }

  // ---- Expressions ----

  EvalResult expr(VariableScope& scope, const Expr& e) {
    DepthGuard guard(*this);
    if (guard.too_deep()) return fail(K::ErrorStackOverflow, e.pos());
    KW_TRY(track(e.pos()));
    switch (e.kind()) {
      case ExprKind::DynamicConstant:
        if (holds_fn_ptr(e.as<ConstantNode>().value)) return fn_ptr_constant(e.as<ConstantNode>().value);
        [[fallthrough]];
      case ExprKind::BoolConstant:
      case ExprKind::IntegerConstant:
      case ExprKind::FloatConstant:
      case ExprKind::CharConstant:
      case ExprKind::StringConstant:
      case ExprKind::Unit:
        return *literal_constant_value(e);
      case ExprKind::InterpolatedString: return interpolated(scope, e);
      case ExprKind::Array: return array_literal(scope, e);
      case ExprKind::Map: return map_literal(scope, e);
      case ExprKind::Variable: {
        // A local the parser placed, with nothing that could move it.
        const std::uint64_t index = e.byte1();
        if (index != 0 && local_slots_hold()) {
          if (Dynamic* slot = scope.from_end(index)) return *slot;
        }
        return variable(scope, e);
      }
      case ExprKind::ThisPtr:
        if (this_ == nullptr) return fail(K::ErrorUnboundThis, e.pos());
        return *this_;
      case ExprKind::Stmt: return block(scope, e.as<BlockNode>().block.statements, true);
      case ExprKind::FnCall: return fn_call(scope, e.as<FnCallExpr>(), e.pos());
      case ExprKind::And:
      case ExprKind::Or: {
        const bool is_and = e.kind() == ExprKind::And;
        for (const Expr& operand : e.as<ExprListNode>().items) {
          bool b = false;
          KW_TRY(bool_condition(scope, operand, b));
          if (b != is_and) return Dynamic::from_bool(b);
        }
        return Dynamic::from_bool(is_and);
      }
      case ExprKind::Coalesce: {
        for (const Expr& operand : e.as<ExprListNode>().items) {
          KW_ASSIGN_OR_RETURN(auto v, expr(scope, operand));
          if (content(v).tag() != DynamicTag::Unit) return v;
        }
        return Dynamic();
      }
      case ExprKind::Dot:
      case ExprKind::Index:
        return eval_chain(scope, e, nullptr);
      case ExprKind::Custom: return custom_expr(scope, e);
      case ExprKind::Property:
      case ExprKind::MethodCall:
        break;
    }
    return fail(system_error("expression cannot be evaluated here: " + dump_expr(e)));
  }

  // expr() where calls and operators are the usual case (operands,
  // arguments, conditions, expression statements): a call is made from
  // here after the depth check and the count that expr() makes for it,
  // one frame fewer per call.
  [[gnu::always_inline]] EvalResult expr_or_call(VariableScope& scope, const Expr& e) {
    if (e.kind() != ExprKind::FnCall) {
      // A method call's chain (`a.push(x)`) from here too, after expr()'s
      // depth check and count.
      if (e.kind() == ExprKind::Dot) {
        DepthGuard guard(*this);
        if (guard.too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, e.pos());
        KW_TRY(track(e.pos()));
        return eval_chain(scope, e, nullptr);
      }
      return expr(scope, e);
    }
    DepthGuard guard(*this);
    if (guard.too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, e.pos());
    if (!within_budget()) [[unlikely]] KW_TRY(track_slow(e.pos()));
    const auto& call = e.as<FnCallExpr>();
    if (!call.op_token && call.ns.empty()) return plain_call(scope, call, e.pos());
    // fn_call's first case, here: an integer operator on two locals or
    // literals, such as a counter's test or an argument `n - 1`.
    if (call.op_token && fast_operators_ && fast_roads_ && call.args.size() == 2) {
      if (std::optional<Dynamic> v = quick_int_binary(scope, call)) return std::move(*v);
    }
    return fn_call(scope, call, e.pos());
  }

  // A function pointer the tree holds as a constant (a closure, a folded
  // Fn("name")), or a free shared cell holding one.
  static bool holds_fn_ptr(const Dynamic& v) {
    if (v.tag() == DynamicTag::FnPtr) return true;
    if (v.tag() != DynamicTag::Shared) return false;
    const SharedCell& cell = v.as_shared();
    return cell.borrow == 0 && cell.value.tag() == DynamicTag::FnPtr;
  }

  // Such a constant, read, carries what is in force where it is read (the
  // run's libraries, imports and constants) in place of what it carried,
  // so a closure made inside a block or a module function still finds
  // them when it is called after they are gone. Each read gets its own
  // environment; the ones handed out earlier stay as they were. A shared
  // cell is the constant's own: the pointer inside it gets the environment.
  Dynamic fn_ptr_constant(const Dynamic& v) const {
    Dynamic copy = v;
    FnPtr& f = copy.tag() == DynamicTag::FnPtr ? copy.as_fn_ptr_mut() : copy.as_shared_mut().value.as_fn_ptr_mut();
    f.environ = capture_environ();
    return copy;
  }

  // Operands read in place: a local the parser placed, or an integer
  // literal. They count their operation as the caller's expression would;
  // the caller counts it after a true answer (so that no result wraps a
  // value that needs no wrapping).
  // An operator's operand: read in place where quick_operand can, else
  // evaluated.
  [[gnu::always_inline]] EvalResult operand(VariableScope& scope, const Expr& e) {
    if (e.kind() == ExprKind::IntegerConstant && fast_roads_) {
      KW_TRY(track(e.pos()));
      return Dynamic::from_int(e.int_value());
    }
    if (e.kind() == ExprKind::Variable && e.byte1() != 0 && local_slots_hold()) {
      if (Dynamic* slot = scope.from_end(e.byte1())) {
        KW_TRY(track(e.pos()));
        return *slot;
      }
    }
    return expr_or_call(scope, e);
  }

  // An argument's value answered in place and pushed into the frame,
  // counted as expr_or_call counts it: an integer literal, a local the
  // parser placed, or an integer operator on two of those (with
  // expr_or_call's depth check). False, having done nothing, leaves it to
  // expr_or_call.
  [[gnu::always_inline]] bool quick_value(VariableScope& scope, const Expr& e, VariableScope& frame) {
    switch (e.kind()) {
      case ExprKind::IntegerConstant:
        if (state_.op_count + 1 > op_budget_) return false;
        ++state_.op_count;
        frame.push_unnamed(Dynamic::from_int(e.int_value()));
        return true;
      case ExprKind::Variable: {
        if (e.byte1() == 0 || !local_slots_hold()) return false;
        // (A captured variable's shared cell is flattened on the general path.)
        const Dynamic* slot = scope.from_end(e.byte1());
        if (slot == nullptr || slot->tag() == DynamicTag::Shared || state_.op_count + 1 > op_budget_) return false;
        ++state_.op_count;
        frame.push_unnamed(*slot);
        return true;
      }
      case ExprKind::FnCall: {
        const auto& call = e.as<FnCallExpr>();
        std::int64_t a = 0;
        std::int64_t b = 0;
        if (!quick_int_call(scope, call, a, b)) return false;
        // An argument is mostly a number (`n - 1`): made without the
        // optional that int_binary wraps it in.
        std::int64_t r = 0;
        if (int_arithmetic(call.op_token->kind, a, b, r)) {
          state_.op_count += 3;
          frame.push_unnamed(Dynamic::from_int(r));
          return true;
        }
        std::optional<Dynamic> v = int_binary(call.op_token->kind, a, b);
        if (!v) return false;
        state_.op_count += 3;
        frame.push_unnamed(std::move(*v));
        return true;
      }
      default: return false;
    }
  }

  [[gnu::always_inline]] bool quick_operand(VariableScope& scope, const Expr& e, Dynamic& out) {
    if (e.kind() == ExprKind::IntegerConstant && fast_roads_) {
      out = Dynamic::from_int(e.int_value());
      return true;
    }
    if (e.kind() == ExprKind::Variable && e.byte1() != 0 && local_slots_hold()) {
      if (Dynamic* slot = scope.from_end(e.byte1())) {
        out = *slot;
        return true;
      }
    }
    return false;
  }

  KW_COLD EvalResult interpolated(VariableScope& scope, const Expr& e) {
    std::string text;
    for (const Expr& part : e.items()) {
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, part));
      Dynamic flat = flatten(std::move(v));
      if (flat.tag() == DynamicTag::Str) {
        text += flat.as_string().view();
      } else {
        text += interpolated_text(flat, part.pos());
      }
      KW_TRY(check_data_size(engine_, DataSizes{0, 0, text.size()}, part.pos()));
    }
    return Dynamic::from_string(ImmutableString(std::move(text)));
  }

  // A value's text in an interpolated string, as `print` shows it: the
  // native to_string of its type (the standard text forms, or the
  // program's own for its types); without one, or when that call fails,
  // its display text.
  std::string interpolated_text(Dynamic& value, Position pos) {
    Dynamic* args[1] = {&value};
    const EvalResult r = from_native("to_string", args, true, true, false, pos);
    if (r && content(*r).tag() == DynamicTag::Str) return std::string(content(*r).as_string().view());
    return display_dynamic(value);
  }

  KW_COLD EvalResult array_literal(VariableScope& scope, const Expr& e) {
    Array out;
    const auto& items = e.items();
    out.reserve(items.size());
    const bool limited = any_data_limit(engine_);
    DataSizes total;
    for (const Expr& item : items) {
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, item));
      Dynamic flat = flatten(std::move(v));
      if (limited) {
        total.arrays += flat.tag() == DynamicTag::Blob ? 2 : 1;
        if (flat.tag() != DynamicTag::Blob) {
          measure_data_size(flat, total);
        } else {
          total.arrays += flat.as_blob().size();
        }
        KW_TRY(check_data_size(engine_, total, item.pos()));
      }
      out.push_back(std::move(flat));
    }
    return Dynamic::from_array(std::move(out));
  }

  KW_COLD EvalResult map_literal(VariableScope& scope, const Expr& e) {
    const auto& node = e.as<MapNode>();
    Map out = node.templ;
    const bool limited = any_data_limit(engine_);
    DataSizes total;
    for (const auto& [key, value_expr] : node.entries) {
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, value_expr));
      Dynamic flat = flatten(std::move(v));
      if (limited) {
        total.maps += 1;
        if (flat.tag() == DynamicTag::Blob) total.arrays += 1;
        measure_data_size(flat, total);
        KW_TRY(check_data_size(engine_, total, value_expr.pos()));
      }
      out[key.name.str()] = std::move(flat);
    }
    return Dynamic::from_map(std::move(out));
  }

  // The script function of that name among the run's libraries.
  const FnEntry* script_fn_named(std::string_view name) const {
    for (const auto& lib : state_.fn_libraries) {
      for (const auto& [hash, entry] : lib->functions) {
        if (entry.callable.kind == CallableKind::Script && entry.callable.script->name.view() == name) return &entry;
      }
    }
    return nullptr;
  }

  // What the run can see here, for a function that will run elsewhere.
  std::shared_ptr<const CapturedEnviron> capture_environ() const {
    auto env = std::make_shared<CapturedEnviron>();
    for (std::size_t i = 0; i < state_.import_modules.size(); ++i) {
      env->imports.emplace_back(state_.import_names[i], state_.import_modules[i]);
    }
    for (const auto& lib : state_.fn_libraries) env->libraries.push_back(lib);
    env->constants = state_.global_constants;
    return env;
  }

  KW_COLD Dynamic fn_ptr_to(const FnEntry& entry) const {
    const ScriptFnDef& def = *entry.callable.script;
    const std::size_t arity = def.params.size();
    FnPtr f = FnPtr::script_ref(def.name, arity, call_hash({}, def.name.view(), arity));
    f.environ = entry.callable.environ ? entry.callable.environ : capture_environ();
    return Dynamic::from_fn_ptr(std::move(f));
  }

  // The engine's variable resolver, asked before the scope: its value is
  // read-only.
  EngineResult<std::optional<Dynamic>> resolved_by_callback(VariableScope& scope, const Expr& e) {
    if (!engine_.variable_resolver) return std::nullopt;
    return resolver_value(scope, e);
  }

  KW_COLD EngineResult<std::optional<Dynamic>> resolver_value(VariableScope& scope, const Expr& e) {
    const auto& v = e.as<VariableNode>();
    const std::uint64_t index = state_.force_search ? 0 : (e.byte1() != 0 ? e.byte1() : v.index);
    const std::size_t before = scope.len();
    auto r = engine_.variable_resolver(v.name.view(), index, callback_context(scope));
    if (scope.len() != before) state_.force_search = true;
    if (!r) {
      fill_error_position(*r.error(), e.pos());
      return std::unexpected(std::move(r.error()));
    }
    if (*r) (*r)->set_access_mode(ValueAccess::Constant);
    return r;
  }

  EvalResult variable(VariableScope& scope, const Expr& e) {
    const auto& v = e.as<VariableNode>();
    if (!v.ns.empty()) return qualified_variable(v);
    if (e.byte1() == 0 && v.index == 0) {
      if (const FnEntry* f = script_fn_named(v.name.view())) return fn_ptr_to(*f);
    }
    if (engine_.variable_resolver) {
      KW_ASSIGN_OR_RETURN(auto answer, resolver_value(scope, e));
      if (answer) return std::move(*answer);
    }
    if (Dynamic* slot = variable_slot(scope, e)) return *slot;
    return global_module_variable(v.name, e.pos());
  }

  KW_COLD EvalResult global_module_variable(const ImmutableString& name, Position pos) const {
    for (const auto& m : engine_.global_modules) {
      if (const Dynamic* value = m->get_var(name.view())) return *value;
    }
    return fail(eval_error_with(K::ErrorVariableNotFound, name.str(), {}, pos));
  }

  // The module a namespace names: the newest import of that name, else the
  // static module.
  const Module* find_module(const Namespace& ns) const {
    const std::string_view root = ns.path.front().name.view();
    if (!state_.force_search && ns.index != 0 && ns.index <= state_.import_modules.size()) {
      return state_.import_modules[state_.import_modules.size() - ns.index].get();
    }
    for (std::size_t i = state_.import_names.size(); i-- > 0;) {
      if (state_.import_names[i].view() == root) return state_.import_modules[i].get();
    }
    if (auto it = engine_.static_module_table.find(root); it != engine_.static_module_table.end()) {
      return it->second.get();
    }
    return nullptr;
  }

  KW_COLD EvalResult qualified_variable(const VariableNode& v) {
    const Position at = v.ns.path.front().pos;
    const Module* m = find_module(v.ns);
    if (m == nullptr && v.ns.path.size() == 1 && v.ns.path.front().name.view() == "global") {
      if (state_.global_constants) {
        if (auto it = state_.global_constants->find(v.name.view()); it != state_.global_constants->end()) {
          return it->second;
        }
      }
      return fail(eval_error_with(K::ErrorVariableNotFound, "global::" + v.name.str(), {}, at));
    }
    if (m == nullptr) return fail(eval_error_with(K::ErrorModuleNotFound, v.ns.text(), {}, at));
    if (const Dynamic* value = m->get_flat_var(v.hash)) {
      Dynamic copy = *value;
      copy.set_access_mode(ValueAccess::Constant);
      return copy;
    }
    return fail(eval_error_with(K::ErrorVariableNotFound, v.ns.text() + "::" + v.name.str(), {}, at));
  }

  // ---- Dot and index chains ----

  // Where a chain link reads and writes: a stored value, a value stored
  // nowhere, or a part of a value (a bit or bit field of an integer, a byte
  // of a blob, a character or character range of a string) whose changes
  // are written back into its source.
  struct Target {
    enum class Kind : std::uint8_t { Slot, Temp, Bit, Bits, BlobByte, Char, Range };
    Kind kind = Kind::Temp;
    Dynamic* ref = nullptr;  // Slot: the stored value; parts: their source
    Dynamic temp;            // Temp: the value; parts: the part's current value
    std::uint8_t shift = 0;
    std::int64_t mask = 0;
    std::size_t index = 0;  // bit, byte or character position; range start
    std::size_t end = 0;
    bool exclusive = true;

    static Target slot(Dynamic* v) {
      Target t;
      t.kind = Kind::Slot;
      t.ref = v;
      return t;
    }
    static Target temporary(Dynamic v) {
      Target t;
      t.temp = std::move(v);
      return t;
    }
    Dynamic& value() { return kind == Kind::Slot ? *ref : temp; }
    bool stored() const { return kind == Kind::Slot; }
    bool is_part() const { return kind != Kind::Slot && kind != Kind::Temp; }
    Dynamic take() { return kind == Kind::Slot ? Dynamic(*ref) : std::move(temp); }
  };

  // Stable storage for the targets one chain walks through: the first few
  // in place, the rest in a deque made only for a long chain, so a short
  // chain allocates nothing for them.
  class ChainTargets {
   public:
    Target& hold(Target t) {
      if (used_ < kInPlace) return in_place_[used_++].emplace(std::move(t));
      if (!more_) more_.emplace();
      return more_->emplace_back(std::move(t));
    }

   private:
    static constexpr std::size_t kInPlace = 4;
    std::array<std::optional<Target>, kInPlace> in_place_;
    std::size_t used_ = 0;
    std::optional<std::deque<Target>> more_;
  };

  // Stored values hold no shared cells except captured variables; a chain
  // works on a cell's content.
  static Dynamic& open_cell(Dynamic& v) {
    Dynamic* p = &v;
    while (p->tag() == DynamicTag::Shared) p = &p->as_shared_mut().value;
    return *p;
  }

  static std::vector<char32_t> decode_chars(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
      const auto step = internal::decode_utf8(s, i);
      out.push_back(step.c);
      i += step.len == 0 ? 1 : step.len;
    }
    return out;
  }

  static std::string encode_chars(std::span<const char32_t> cs) {
    std::string out;
    for (char32_t c : cs) internal::append_utf8(out, c);
    return out;
  }

  static EvalResult int_index(const Dynamic& index, Position pos) {
    const Dynamic& c = content(index);
    if (c.tag() != DynamicTag::Int) return fail(mismatch("i64", c.type_name(), pos));
    return c;
  }

  // The entry of `key`, made (holding unit) when it is missing and
  // `add_missing`, else null. One descent finds the entry or the place for
  // a new one: a map of 10^5 entries filled in a loop would otherwise walk
  // its tree twice for every new key. The entry keeps its address until it
  // is erased.
  [[gnu::noinline]] static Dynamic* map_entry(Map& map, std::string_view key, bool add_missing) {
    if (add_missing) return &map.try_emplace(key).first->second;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }

  EngineResult<Target> get_indexed_mut(Dynamic& target, const Dynamic& index, Position idx_pos,
                                                   Position link_pos, bool add_missing, bool use_indexer,
                                                   bool target_stored) {
    KW_TRY(track(Position::none()));
    Dynamic& value = open_cell(target);
    const Dynamic& idx = content(index);
    switch (value.tag()) {
      case DynamicTag::Array:
      case DynamicTag::Blob: {
        KW_ASSIGN_OR_RETURN(auto i, int_index(idx, idx_pos));
        const std::int64_t n = static_cast<std::int64_t>(value.tag() == DynamicTag::Array ? value.as_array().size()
                                                                                           : value.as_blob().size());
        const std::int64_t at = i.as_int() >= 0 ? i.as_int() : n + i.as_int();
        if (i.as_int() >= n || at < 0) return std::unexpected(array_bounds(static_cast<std::uint64_t>(n), i.as_int(), idx_pos));
        if (value.tag() == DynamicTag::Array) return Target::slot(&value.as_array_mut()[static_cast<std::size_t>(at)]);
        Target t;
        t.kind = Target::Kind::BlobByte;
        t.ref = &value;
        t.index = static_cast<std::size_t>(at);
        t.temp = Dynamic::from_int(value.as_blob()[t.index]);
        return t;
      }
      case DynamicTag::Map: {
        if (idx.tag() != DynamicTag::Str) return std::unexpected(mismatch("string", idx.type_name(), idx_pos));
        // A constant map takes no new entry: an assignment finds a constant
        // in its place and is refused as a change of an entry it has is.
        const bool constant = value.access() == ValueAccess::Constant;
        Dynamic* entry = map_entry(value.as_map_mut(), idx.as_string().view(), add_missing && !constant);
        if (entry == nullptr) {
          Dynamic missing;
          if (constant) missing.set_access_mode(ValueAccess::Constant);
          return Target::temporary(std::move(missing));
        }
        return Target::slot(entry);
      }
      case DynamicTag::Int: {
        const std::int64_t x = value.as_int();
        if (const auto bounds = int_range_bounds(idx)) {
          const IntRangeBounds& r = *bounds;
          constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
          std::int64_t s = r.start;
          std::int64_t e = r.end == kMax ? (r.inclusive ? 63 : 64) : r.end;
          if (s < 0 || s > 63) return std::unexpected(bit_field_bounds(64, s, idx_pos));
          if (e < 0 || e > (r.inclusive ? 63 : 64)) return std::unexpected(bit_field_bounds(64, e, idx_pos));
          if (r.inclusive) e += 1;
          std::uint64_t mask = 0;
          std::uint8_t shift = 0;
          if (s < e) {
            const std::int64_t width = e - s;
            mask = width >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1) << s;
            shift = static_cast<std::uint8_t>(s);
          }
          Target t;
          t.kind = Target::Kind::Bits;
          t.ref = &value;
          t.mask = static_cast<std::int64_t>(mask);
          t.shift = shift;
          t.temp = Dynamic::from_int((x & static_cast<std::int64_t>(mask)) >> shift);
          return t;
        }
        KW_ASSIGN_OR_RETURN(auto i, int_index(idx, idx_pos));
        const std::int64_t b = i.as_int();
        if (b >= 64 || b < -64) return std::unexpected(bit_field_bounds(64, b, idx_pos));
        Target t;
        t.kind = Target::Kind::Bit;
        t.ref = &value;
        t.index = static_cast<std::size_t>(b >= 0 ? b : 64 + b);
        t.temp = Dynamic::from_bool(((static_cast<std::uint64_t>(x) >> t.index) & 1u) != 0);
        return t;
      }
      case DynamicTag::Str: {
        const std::string_view text = value.as_string().view();
        const std::int64_t c = static_cast<std::int64_t>(base::count_utf8_starts(text));
        if (const auto bounds = int_range_bounds(idx)) {
          const IntRangeBounds& r = *bounds;
          std::int64_t s = r.start;
          std::int64_t e = r.end;
          // Compared against -c, never negated: a bound may be the smallest integer.
          if (s < 0) {
            if (s < -c) return std::unexpected(string_bounds(static_cast<std::uint64_t>(c), s, idx_pos));
            s += c;
          }
          if (e < 0) e = e >= -c ? e + c : 0;
          Target t;
          t.kind = Target::Kind::Range;
          t.ref = &value;
          t.index = static_cast<std::size_t>(s);
          t.end = static_cast<std::size_t>(e);
          t.exclusive = !r.inclusive;
          // An inclusive end at or past the last character stops there (no +1
          // past the largest integer).
          const std::int64_t stop = r.inclusive ? (e < c ? e + 1 : c) : e;
          if (s == 0 && stop >= c) {
            t.temp = Dynamic::from_string(value.as_string());
          } else {
            const std::vector<char32_t> cs = decode_chars(text);
            std::string out;
            for (std::int64_t k = s; k < stop && k < c; ++k) internal::append_utf8(out, cs[static_cast<std::size_t>(k)]);
            t.temp = Dynamic::from_string(ImmutableString(std::move(out)));
          }
          return t;
        }
        if (idx.tag() != DynamicTag::Int) return std::unexpected(mismatch("i64", idx.type_name(), idx_pos));
        const std::int64_t i = idx.as_int();
        const std::int64_t at = i >= 0 ? i : c + i;
        if (i >= c || at < 0) return std::unexpected(string_bounds(static_cast<std::uint64_t>(c), i, idx_pos));
        const std::vector<char32_t> cs = decode_chars(text);
        Target t;
        t.kind = Target::Kind::Char;
        t.ref = &value;
        t.index = static_cast<std::size_t>(at);
        t.temp = Dynamic::from_char(cs[t.index]);
        return t;
      }
      default: break;
    }
    if (!use_indexer) {
      return std::unexpected(eval_error_with(
          K::ErrorIndexingType, std::string(value.type_name()) + " [" + std::string(idx.type_name()) + "]", {}, link_pos));
    }
    KW_ASSIGN_OR_RETURN(auto got, call_index_getter(target, index, target_stored, link_pos));
    return Target::temporary(std::move(got));
  }

  EvalResult call_index_getter(Dynamic& target, const Dynamic& index, bool target_stored, Position pos) {
    static const std::uint64_t hash = call_hash({}, "index$get$", 2);
    Dynamic key = index;
    std::array<Dynamic*, 2> args{&target, &key};
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    return drop_flag(call_native_fn("index$get$", std::nullopt, hash, args, target_stored, pos));
  }

  EvalResult call_index_setter(Dynamic& target, const Dynamic& index, Dynamic value, bool target_stored, Position pos) {
    static const std::uint64_t hash = call_hash({}, "index$set$", 3);
    Dynamic key = index;
    std::array<Dynamic*, 3> args{&target, &key, &value};
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    return drop_flag(call_native_fn("index$set$", std::nullopt, hash, args, target_stored, pos));
  }

  // Writes a part's value back into its source.
  Status sync_target_source(Target& t, Position pos) {
    if (!t.is_part()) return {};
    Dynamic& source = open_cell(*t.ref);
    const Dynamic& v = content(t.temp);
    switch (t.kind) {
      case Target::Kind::Bit: {
        if (v.tag() != DynamicTag::Bool) return std::unexpected(mismatch("bool", v.type_name(), pos));
        const std::uint64_t bit = std::uint64_t{1} << (t.index % 64);
        const std::uint64_t x = static_cast<std::uint64_t>(source.as_int());
        source = Dynamic::from_int(static_cast<std::int64_t>(v.as_bool() ? x | bit : x & ~bit));
        return {};
      }
      case Target::Kind::Bits: {
        if (v.tag() != DynamicTag::Int) return std::unexpected(mismatch("integer", v.type_name(), pos));
        const std::uint64_t mask = static_cast<std::uint64_t>(t.mask);
        const std::uint64_t x = static_cast<std::uint64_t>(source.as_int());
        const std::uint64_t in = (static_cast<std::uint64_t>(v.as_int()) << t.shift) & mask;
        source = Dynamic::from_int(static_cast<std::int64_t>(in | (x & ~mask)));
        return {};
      }
      case Target::Kind::BlobByte: {
        if (v.tag() != DynamicTag::Int) return std::unexpected(mismatch("INT", v.type_name(), pos));
        Blob bytes = source.as_blob();
        if (t.index < bytes.size()) bytes[t.index] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v.as_int()) & 0xff);
        source = Dynamic::from_blob(std::move(bytes));
        return {};
      }
      case Target::Kind::Char: {
        if (v.tag() != DynamicTag::Char) return std::unexpected(mismatch("char", v.type_name(), pos));
        std::vector<char32_t> cs = decode_chars(source.as_string().view());
        if (t.index < cs.size()) {
          cs[t.index] = v.as_char();
          source = Dynamic::from_string(ImmutableString(encode_chars(cs)));
        }
        return {};
      }
      case Target::Kind::Range: {
        const std::vector<char32_t> cs = decode_chars(source.as_string().view());
        const std::size_t n = cs.size();
        const std::size_t start = std::min(t.index, n);
        const std::size_t after = t.exclusive ? std::min(t.end, n) : std::min(t.end + 1, n);
        std::string out = encode_chars(std::span<const char32_t>(cs.data(), start));
        out += display_dynamic(v);
        if (after > start || !t.exclusive || after == std::min(t.end, n)) {
          if (after < n) out += encode_chars(std::span<const char32_t>(cs.data() + after, n - after));
        }
        source = Dynamic::from_string(ImmutableString(std::move(out)));
        return {};
      }
      default: return {};
    }
  }

  // The variable at the root of an assignment's left side, for messages.
  static const Expr& chain_root(const Expr& e) {
    const Expr* p = &e;
    for (int guard = 0; guard < 4096; ++guard) {
      if (p->kind() == ExprKind::Dot || p->kind() == ExprKind::Index) {
        p = &p->as<BinaryExpr>().lhs;
      } else if (p->kind() == ExprKind::And || p->kind() == ExprKind::Or || p->kind() == ExprKind::Coalesce) {
        if (p->elements().empty()) break;
        p = &p->elements().front();
      } else {
        break;
      }
    }
    return *p;
  }

  Status assign_to_target(const OpAssignment& op, const Expr& lhs, Target& t, Dynamic v) {
    const Dynamic& current = t.is_part() ? *t.ref : t.value();
    if (current.access() == ValueAccess::Constant || content(current).access() == ValueAccess::Constant) {
      const Expr& root = chain_root(lhs);
      std::string name;
      Position pos = root.pos();
      if (root.kind() == ExprKind::Variable) {
        const auto& var = root.as<VariableNode>();
        name = var.name.str();
        if (!var.ns.empty()) pos = var.ns.path.front().pos;
      }
      return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name, {}, pos));
    }
    if (op.op_assign == TokenKind::Equals) {
      open_cell(t.value()) = std::move(v);
    } else {
      KW_TRY(op_assign(op, open_cell(t.value()), std::move(v), expr_start_position(lhs)));
    }
    return sync_target_source(t, op.pos);
  }

  // What the assignment of the chain being run did to its element.
  struct ChainSizes {
    bool grew = false;      // the element grew or a map entry was made
    bool off_path = false;  // a link went through a value outside the root
    std::optional<std::pair<DataSizes, DataSizes>> element;  // its sizes before and after
  };

  struct NewValue {
    Dynamic value;
    const OpAssignment* op;
  };
  using LinkOut = EngineResult<std::pair<Dynamic, bool>>;

  // A thin entry: the general chain's frame is large (under the address
  // sanitizer every call of it poisons and clears its whole shadow), and
  // `variable.name(args)` in a loop should not pay for it.
  EvalResult eval_chain(VariableScope& scope, const Expr& e, NewValue* nv) {
    if (nv != nullptr) forget_array_growth();
    const auto& node = e.as<BinaryExpr>();
    if (nv == nullptr && method_sites_.size() != 0) {
      if (const PushPlace place = push_place(scope, e); place.array != nullptr) return push_in_place(scope, e, place);
    }
    if (nv == nullptr && e.kind() == ExprKind::Dot && node.rhs.kind() == ExprKind::MethodCall && is_site_candidate(e)) {
      return variable_method_call(scope, e);
    }
    return eval_chain_general(scope, e, nv);
  }

  [[gnu::noinline]] EvalResult eval_chain_general(VariableScope& scope, const Expr& e, NewValue* nv) {
    const auto& node = e.as<BinaryExpr>();
    const bool dot = e.kind() == ExprKind::Dot;
    PooledStack pooled_stack(*this);
    std::vector<Dynamic>& stack = pooled_stack.values;
    const bool property = dot && node.rhs.kind() == ExprKind::Property;
    const bool no_arg_method = dot && node.rhs.kind() == ExprKind::MethodCall && node.rhs.as<FnCallExpr>().args.empty();
    if (!dot && node.rhs.kind() == ExprKind::Property) return fail(system_error("unexpected Expr::Property for indexing"));
    if (!property && !no_arg_method) KW_TRY(collect_chain_values(scope, e, node.rhs, stack));
    return chain_from_root(scope, e, nv, stack);
  }

  // Whether a chain's links past the first call a method (the first link's
  // own method marks its object itself).
  static bool calls_method_on_a_part(const Expr& rest) {
    if (rest.kind() != ExprKind::Dot && rest.kind() != ExprKind::Index) return false;
    if (rest.as<BinaryExpr>().lhs.kind() == ExprKind::MethodCall) return false;
    for (const Expr* r = &rest; r->kind() == ExprKind::Dot || r->kind() == ExprKind::Index;) {
      const auto& b = r->as<BinaryExpr>();
      if (b.rhs.kind() == ExprKind::MethodCall || b.lhs.kind() == ExprKind::MethodCall) return true;
      r = &b.rhs;
    }
    return false;
  }

  // eval_chain once the chain's indexes and arguments are on the stack.
  EvalResult chain_from_root(VariableScope& scope, const Expr& e, NewValue* nv, std::vector<Dynamic>& stack) {
    const auto& node = e.as<BinaryExpr>();
    const bool dot = e.kind() == ExprKind::Dot;
    Target root;
    if (node.lhs.kind() == ExprKind::Variable && node.lhs.as<VariableNode>().ns.empty()) {
      KW_TRY(track(node.lhs.pos()));
      KW_ASSIGN_OR_RETURN(auto supplied, resolved_by_callback(scope, node.lhs));
      if (supplied) {
        root = Target::temporary(std::move(*supplied));
      } else if (Dynamic* slot = variable_slot(scope, node.lhs)) {
        root = Target::slot(slot);
      } else {
        if (nv != nullptr) {
          return fail(eval_error_with(K::ErrorVariableNotFound, node.lhs.as<VariableNode>().name.str(), {},
                                      node.lhs.pos()));
        }
        KW_ASSIGN_OR_RETURN(auto v, variable(scope, node.lhs));
        root = Target::temporary(std::move(v));
      }
    } else if (node.lhs.kind() == ExprKind::ThisPtr) {
      KW_TRY(track(node.lhs.pos()));
      if (this_ == nullptr) return fail(K::ErrorUnboundThis, node.lhs.pos());
      root = Target::slot(this_);
    } else {
      if (nv != nullptr) return fail(system_error("cannot assign to an expression"));
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, node.lhs));
      root = Target::temporary(flatten(std::move(v)));
    }
    if (nv != nullptr && root.stored()) KW_TRY(check_not_borrowed(root.value()));  // as for a plain variable
    // Taken after the indexes ran: they may have changed the root themselves.
    std::optional<ContainerSizes> known;
    if (nv != nullptr && root.stored()) known = take_container_sizes(root.value());
    MethodSite* site = nullptr;
    if (nv == nullptr && dot && node.rhs.kind() == ExprKind::MethodCall && root.stored() &&
        (e.byte1() & node_flags::kNegated) == 0) {
      const auto& call = node.rhs.as<FnCallExpr>();
      const std::size_t k = call.args.size();
      if (stack.size() >= k) {
        const std::size_t base = stack.size() - k;
        site = method_site(call, root.value(), std::span<const Dynamic>(stack.data() + base, k));
        if (site != nullptr && site->native != nullptr) {
          EvalResult r = site_method_call(*site, call, node.rhs.pos(), root.value(),
                                          std::span<Dynamic>(stack.data() + base, k));
          stack.resize(base);
          return r;
        }
      }
    }
    // A method that changes a part of the root (m.a.push(x)) can take the
    // root past the limits while the part stays within them.
    const bool part_may_change = nv == nullptr && root.stored() && any_data_limit(engine_) &&
                                 (node.rhs.kind() == ExprKind::Dot || node.rhs.kind() == ExprKind::Index) &&
                                 (e.byte1() & node_flags::kBreak) == 0;
    if (part_may_change) known = peek_container_sizes(root.value());
    // A method called on a part of a captured variable (a[0].retain(f))
    // holds the variable's cell under its writer mark, as a method on the
    // variable itself does: a callback that reaches the variable meets it
    // borrowed instead of changing the container the part lives in.
    std::optional<WriteAccess> root_mark;
    if (nv == nullptr && root.stored() && root.value().tag() == DynamicTag::Shared && calls_method_on_a_part(node.rhs)) {
      auto access = write_access_value(root.value());
      if (!access) {
        const std::string name = node.lhs.kind() == ExprKind::Variable ? node.lhs.as<VariableNode>().name.str() : "";
        return fail(eval_error_with(K::ErrorDataRace, name, {}, node.lhs.pos()));
      }
      root_mark.emplace(std::move(*access));
    }
    const std::uint64_t changes = object_changes_;
    ChainSizes outer = std::exchange(chain_sizes_, ChainSizes{});
    auto out = eval_chain_link(scope, node.lhs, e, root, node.rhs, stack, nv);
    root_mark.reset();
    if (site != nullptr && out) remember_method_site(*site, node.rhs.as<FnCallExpr>());
    const ChainSizes sizes = std::exchange(chain_sizes_, std::move(outer));
    if (!out) return std::unexpected(std::move(out.error()));
    if (nv != nullptr) ++object_changes_;
    if (nv != nullptr && root.stored()) KW_TRY(check_chain_root(root.value(), known, sizes, nv->op->pos));
    if (part_may_change && object_changes_ != changes) KW_TRY(check_changed_root(root.value(), known, e));
    return std::move(out->first);
  }

  // After a method changed a part of the root: a push alone, with nothing
  // else changed since the root's sizes were taken, moves them on by what it
  // added; anything else measures the root again.
  Status check_changed_root(const Dynamic& root, const std::optional<ContainerSizes>& known, const Expr& chain) {
    DataSizes total;
    const bool summed = known && last_push_.grown.exact && known->epoch == last_push_.epoch_before &&
                        last_push_.epoch_after == data_size_epoch();
    if (summed) {
      total = known->sizes;
      add_sizes(total, last_push_.grown.added);
    } else {
      measure_data_size(root, total);
    }
    if (auto checked = check_data_size(engine_, total, Position::none()); !checked) {
      forget_array_sizes();
      // Placed at the chain's last link, the call that changed the part.
      const Expr* link = &chain;
      while ((link->kind() == ExprKind::Dot || link->kind() == ExprKind::Index) && (link->byte1() & node_flags::kBreak) == 0) {
        link = &link->as<BinaryExpr>().rhs;
      }
      fill_error_position(*checked.error(), link->pos());
      return checked;
    }
    remember_container_sizes(root, total);
    return {};
  }

  // ---- Pushes answered in place ----

  // `variable.push(x)`, `variable.name.push(x)` on a map and
  // `variable[i].push(x)` on an array, where the call's site holds the
  // array package's push for these values and the item (and the index) is
  // a literal or a local, are answered in place: the item goes onto the
  // array, counted and checked as the general chain counts and checks it,
  // without its walk (the value stack, the targets, the lookups of the
  // links). Under the address sanitizer every frame costs in proportion to
  // its size, so the question (push_place, no side effects) and the answer
  // (push_in_place) keep small frames of their own.
  struct PushPlace {
    Dynamic* array = nullptr;
    const Dynamic* item = nullptr;
  };

  // Where the chain would push, or no array: other shapes or values, a
  // constant or shared array or root, a site that does not hold, the depth
  // bound, or an operation limit reached within the call (all left to the
  // general path, which makes their errors).
  [[gnu::noinline]] PushPlace push_place(VariableScope& scope, const Expr& chain) {
    const auto& node = chain.as<BinaryExpr>();
    if (node.lhs.kind() != ExprKind::Variable || node.lhs.byte1() == 0 || (chain.byte1() & kPushLinkFlags) != 0 ||
        !local_slots_hold()) {
      return {};
    }
    const Expr* link = push_link(chain);
    const Expr& call_at = link == nullptr ? node.rhs : node.rhs.as<BinaryExpr>().rhs;
    if (call_at.kind() != ExprKind::MethodCall) return {};
    const auto& call = call_at.as<FnCallExpr>();
    if (call.args.size() != 1 || !reads_in_place(call.args[0]) || !site_may_push(call)) return {};
    Dynamic* root = scope.from_end(node.lhs.byte1());
    if (root == nullptr || root->access() != ValueAccess::Writable) return {};
    Dynamic* array = link == nullptr ? root : push_part(scope, *root, *link);
    if (array == nullptr || array->tag() != DynamicTag::Array || array->access() != ValueAccess::Writable) return {};
    const Dynamic* item = local_or_literal(scope, call.args[0]);
    if (item == nullptr || !site_pushes(call, item->tag())) return {};
    if (state_.op_count + push_operations(link) > op_budget_) return {};
    // DepthGuard's test, without a guard object in this frame.
    const std::uintptr_t here = stack_mark();
    if (here < state_.stack_base && state_.stack_base - here > kNativeStackBudget) return {};
    return PushPlace{array, item};
  }

  static constexpr std::uint8_t kPushLinkFlags = node_flags::kNegated | node_flags::kBreak;

  // The part's link of a chain push_place may take (a property of a map,
  // an index of an array), or null for a variable's own call; the chain's
  // call is the link's right side.
  static const Expr* push_link(const Expr& chain) {
    const auto& node = chain.as<BinaryExpr>();
    if (node.rhs.kind() != ExprKind::Dot) return nullptr;
    const auto& inner = node.rhs.as<BinaryExpr>();
    if ((node.rhs.byte1() & kPushLinkFlags) != 0) return nullptr;
    const bool through_map = chain.kind() == ExprKind::Dot;
    return through_map == (inner.lhs.kind() == ExprKind::Property) ? &inner.lhs : nullptr;
  }

  // The operations of the general chain: a variable's call counts the
  // call, its argument, the variable and the native call; a part's counts
  // its two links, its index (a literal or a local), the call's argument,
  // the variable, the part's lookup and the native call.
  static unsigned push_operations(const Expr* link) {
    if (link == nullptr) return 4;
    return link->kind() == ExprKind::Property ? 6 : 7;
  }

  // Whether the site of `call` holds the array package's push (its answer
  // is read only while the cache level that made it lives): the first
  // question asked of a chain, before its values are looked at.
  bool site_may_push(const FnCallExpr& call) {
    if (method_sites_.size() == 0) return false;
    const MethodSite& site = method_sites_[site_index(call)];
    return site_answers(site, call, 2) && site.native->callable.direct == &array_push;
  }

  // site_by_tags for an array and one item of this tag, the site known to
  // hold the package's push.
  bool site_pushes(const FnCallExpr& call, DynamicTag item) const {
    const MethodSite& site = method_sites_[site_index(call)];
    return site.tags[0] == DynamicTag::Array && site.tags[1] == item && item != DynamicTag::Custom &&
           item != DynamicTag::Shared && item != DynamicTag::Array;
  }

  // The stored part `root.name` or `root[i]`, or null when the general
  // chain must find it.
  [[gnu::noinline]] Dynamic* push_part(VariableScope& scope, Dynamic& root, const Expr& link) {
    if (link.kind() == ExprKind::Property) {
      if (root.tag() != DynamicTag::Map) return nullptr;
      Map& map = root.as_map_mut();
      auto it = map.find(link.as<PropertyNode>().name.view());
      return it == map.end() ? nullptr : &it->second;
    }
    if (root.tag() != DynamicTag::Array) return nullptr;
    const Dynamic* index = local_or_literal(scope, link);
    if (index == nullptr || index->tag() != DynamicTag::Int) return nullptr;
    Array& items = root.as_array_mut();
    const std::int64_t n = static_cast<std::int64_t>(items.size());
    const std::int64_t i = index->as_int();
    const std::int64_t at = i >= 0 ? i : n + i;
    if (i >= n || at < 0) return nullptr;
    return &items[static_cast<std::size_t>(at)];
  }

  // Whether local_or_literal may read the expression's value.
  static bool reads_in_place(const Expr& e) {
    return e.kind() == ExprKind::IntegerConstant || (e.kind() == ExprKind::Variable && e.byte1() != 0);
  }

  // The value an integer literal or a placed local reads as (a captured
  // local's content), or null for any other expression. A literal's value
  // is held by the run until the next literal read this way.
  const Dynamic* local_or_literal(VariableScope& scope, const Expr& e) {
    if (e.kind() == ExprKind::IntegerConstant) {
      pushed_literal_ = Dynamic::from_int(e.int_value());
      return &pushed_literal_;
    }
    if (!reads_in_place(e)) return nullptr;
    const Dynamic* slot = scope.from_end(e.byte1());
    return slot == nullptr ? nullptr : &content(*slot);
  }

  // The push push_place found, with the counts and checks of the native
  // call and its chain: the array's growth, then (for a part) its root's
  // sizes. push_back copies the item before the buffer moves, so an item
  // that holds the array (the root map) is copied as it was.
  [[gnu::noinline]] EvalResult push_in_place(VariableScope& scope, const Expr& chain, PushPlace place) {
    const Expr* link = push_link(chain);
    state_.op_count += push_operations(link);
    if (link != nullptr && data_limits_) return push_onto_part(scope, chain, place);
    Array& items = place.array->as_array_mut();
    const std::size_t old_length = items.size();
    items.push_back(*place.item);
    return after_push(items, old_length, chain.as<BinaryExpr>().rhs.pos());
  }

  // site_call of the package's push onto a writable array, in place: the
  // call's count, the push, and what the native call does after it.
  EvalResult site_push(Dynamic& array, Dynamic& item, Position pos) {
    KW_TRY(track(pos));
    Array& items = array.as_array_mut();
    const std::size_t old_length = items.size();
    push_item(items, std::move(item));
    return after_push(items, old_length, pos);
  }

  // After a push made in place: the change counted, and the growth check
  // remembered as the native call remembers it.
  EvalResult after_push(const Array& items, std::size_t old_length, Position pos) {
    ++object_changes_;
    if (!data_limits_) return Dynamic();
    const std::uint64_t before = data_size_epoch();
    ArrayGrowth grown;
    KW_TRY(check_array_growth(engine_, items, old_length, pos, &grown));
    last_push_ = PushGrowth{before, data_size_epoch(), grown};
    return Dynamic();
  }

  // push_in_place onto a part under data limits: the array's growth, then
  // the root's sizes moved on by it, as check_changed_root moves them after
  // the native push (which no other change can follow here), or measured
  // whole by it.
  [[gnu::noinline]] EvalResult push_onto_part(VariableScope& scope, const Expr& chain, PushPlace place) {
    const Dynamic& root = *scope.from_end(chain.as<BinaryExpr>().lhs.byte1());
    Array& items = place.array->as_array_mut();
    const std::size_t old_length = items.size();
    items.push_back(*place.item);
    ++object_changes_;
    bool whole = false;
    KW_TRY(check_part_growth(engine_, root, items, old_length, chain.as<BinaryExpr>().rhs.as<BinaryExpr>().rhs.pos(),
                             whole));
    if (whole) KW_TRY(check_changed_root(root, std::nullopt, chain));
    return Dynamic();
  }

  // ---- Method call sites ----

  // What invoke_native makes of a native function's kind and name; a method
  // site keeps it, so its calls compare no names.
  struct NativeShape {
    bool method_style = false;
    bool push_like = false;  // push, append or += (onto an array: checked by what it added)
    bool output = false;     // print or debug
  };
  static NativeShape native_shape(const Callable& callable, std::string_view name) {
    return NativeShape{callable.is_method(), name == "push" || name == "append" || name == "+=",
                       name == "print" || name == "debug"};
  }

  // What a call site of `variable.name(args)` last resolved to: the native
  // function for the type words of its object and arguments, read while
  // the cache level that answered it lives. Such a call then skips the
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
  };
  static constexpr std::size_t kMethodSites = 64;
  static std::size_t site_index(const FnCallExpr& call) {
    return (reinterpret_cast<std::uintptr_t>(&call) >> 4) % kMethodSites;
  }

  // The site entry of a call with these values, or null when the call is
  // no candidate; `words` are the values' type words.
  MethodSite* site_entry(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args,
                         std::array<TypeWord, 4>& words) {
    const std::size_t k = args.size();
    if (k + 1 > 4 || !call.hash.script || maybe_keyword_name(call.name.view())) return nullptr;
    const DynamicTag tag = object.tag();
    if (tag == DynamicTag::Shared || tag == DynamicTag::Map) return nullptr;
    words[0] = type_word_of(object);
    for (std::size_t i = 0; i < k; ++i) words[i + 1] = type_word_of(args[i]);
    if (method_sites_.empty()) method_sites_.resize(kMethodSites);
    return &method_sites_[site_index(call)];
  }

  // The site of a call whose answer holds for values of these tags, found
  // without their type words; null when it holds none for them, or when
  // the words must decide (a custom value).
  const MethodSite* site_by_tags(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args) {
    if (method_sites_.empty()) return nullptr;
    const MethodSite& site = method_sites_[site_index(call)];
    if (!site_answers(site, call, args.size() + 1)) return nullptr;
    const auto plain_and_same = [](const Dynamic& v, DynamicTag t) {
      return v.tag() == t && t != DynamicTag::Custom && t != DynamicTag::Shared;
    };
    if (!plain_and_same(object, site.tags[0])) return nullptr;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!plain_and_same(args[i], site.tags[i + 1])) return nullptr;
    }
    return &site;
  }

  // Whether the site's answer was made for this call with n values, and
  // the cache level that answered it is the one in force. Indexed rather
  // than asked with empty() and back(): under the sanitizers every
  // iterator those make is a poisoned slot in the caller's frame.
  [[gnu::always_inline]] bool site_answers(const MethodSite& site, const FnCallExpr& call, std::size_t n) {
    const std::size_t levels = caches_.size();
    const std::uint64_t level = levels != 0 ? caches_[levels - 1].id : top_cache().id;
    return site.call == &call && site.hash == call.hash.native && site.n == n && site.native != nullptr &&
           site.level == level;
  }

  bool site_holds(const MethodSite& site, const FnCallExpr& call, const std::array<TypeWord, 4>& words,
                  std::size_t n) {
    if (!site_answers(site, call, n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (site.words[i] != words[i]) return false;
    }
    return true;
  }

  // The site's entry when its answer holds for this call (native set), or
  // the entry to fill from the general dispatch (native null), or null when
  // the call is no candidate.
  MethodSite* method_site(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args) {
    std::array<TypeWord, 4> words{};
    MethodSite* site = site_entry(call, object, args, words);
    if (site == nullptr || site_holds(*site, call, words, args.size() + 1)) return site;
    std::array<DynamicTag, 4> tags{object.tag()};
    for (std::size_t i = 0; i < args.size(); ++i) tags[i + 1] = args[i].tag();
    *site = MethodSite{&call, call.hash.native, 0, words, tags, args.size() + 1, nullptr, {}};
    return site;
  }

  // After a general dispatch of the site's call: the answers its lookups
  // left in the cache, if they make a native method call.
  void remember_method_site(MethodSite& site, const FnCallExpr& call) {
    const std::string_view name = call.name.view();
    if (site.call != &call || name == "is_shared" || name == "curry" || name == "call") return;
    ResolutionCache& cache = top_cache();
    const TypeWord self = site.words[0];
    const auto none_or_native = [&](std::uint64_t h) {
      const std::optional<ResolvedFn>* known = cache.find(h);
      return known != nullptr && (!*known || (*known)->callable.kind != CallableKind::Script);
    };
    const std::optional<std::uint64_t> typed = remembered_typed_method_hash(*call.hash.script, self);
    if (!typed || !none_or_native(*call.hash.script) || !none_or_native(*typed)) return;
    const std::optional<ResolvedFn>* native =
        cache.find(call.hash.native ^ exact_types_hash_of(std::span<const TypeWord>(site.words.data(), site.n)));
    if (native == nullptr || !*native || !(*native)->callable.is_native()) return;
    site.level = cache.id;
    site.native = &**native;
    site.shape = native_shape((*native)->callable, name);
  }

  // Whether a call whose site holds `site` is a push site_push makes.
  static bool pushes_in_place(const MethodSite& site, const Dynamic& object) {
    return site.native->callable.direct == &array_push && object.tag() == DynamicTag::Array &&
           object.access() == ValueAccess::Writable;
  }

  // Whether a chain is `variable.name(args)` on a local variable, which
  // variable_method_call takes.
  bool is_site_candidate(const Expr& chain) const {
    const auto& node = chain.as<BinaryExpr>();
    return node.lhs.kind() == ExprKind::Variable && node.lhs.as<VariableNode>().ns.empty() &&
           direct_slots_ && (chain.byte1() & node_flags::kNegated) == 0 &&
           node.rhs.as<FnCallExpr>().args.size() <= 3;
  }

  // `variable.name(args)`: eval_chain with its arguments in place of the
  // chain's value stack, and the call straight from the site when the
  // site's answer holds; anything else goes on where eval_chain would,
  // with the values evaluated so far. Counts and errors are eval_chain's.
  [[gnu::noinline]] EvalResult variable_method_call(VariableScope& scope, const Expr& chain) {
    const auto& node = chain.as<BinaryExpr>();
    const auto& call = node.rhs.as<FnCallExpr>();
    const std::size_t k = call.args.size();
    InlineValues values;
    if (k != 0) {
      // As collect_chain_values counts and evaluates the arguments.
      DepthGuard guard(*this);
      if (guard.too_deep()) return fail(make_eval_error(K::ErrorStackOverflow, node.rhs.pos()));
      KW_TRY(track(node.rhs.pos()));
      for (const Expr& a : call.args) {
        KW_ASSIGN_OR_RETURN(auto v, operand(scope, a));
        values.add(flatten(std::move(v)));
      }
    }
    // A local the parser placed, or any other the scope finds.
    Dynamic* slot = node.lhs.byte1() != 0 && !state_.force_search ? scope.from_end(node.lhs.byte1()) : nullptr;
    if (slot == nullptr) slot = variable_slot(scope, node.lhs);
    if (slot != nullptr) {
      const MethodSite* site = site_by_tags(call, *slot, values.span());
      if (site == nullptr) {
        std::array<TypeWord, 4> words{};
        MethodSite* entry = site_entry(call, *slot, values.span(), words);
        if (entry != nullptr && site_holds(*entry, call, words, k + 1)) site = entry;
      }
      if (site != nullptr) {
        KW_TRY(track(node.lhs.pos()));
        if (pushes_in_place(*site, *slot)) return site_push(*slot, values.span()[0], node.rhs.pos());
        return site_method_call(*site, call, node.rhs.pos(), *slot, values.span());
      }
    }
    PooledStack pooled_stack(*this);
    for (Dynamic& v : values.span()) pooled_stack.values.push_back(std::move(v));
    return chain_from_root(scope, chain, nullptr, pooled_stack.values);
  }

  // Up to three argument values made in place.
  class InlineValues {
   public:
    InlineValues() = default;
    InlineValues(const InlineValues&) = delete;
    InlineValues& operator=(const InlineValues&) = delete;
    ~InlineValues() {
      for (std::size_t i = 0; i < n_; ++i) at(i)->~Dynamic();
    }
    void add(Dynamic v) { ::new (at(n_++)) Dynamic(std::move(v)); }
    std::span<Dynamic> span() { return {at(0), n_}; }

   private:
    Dynamic* at(std::size_t i) { return std::launder(reinterpret_cast<Dynamic*>(storage_ + i * sizeof(Dynamic))); }
    alignas(Dynamic) std::byte storage_[3 * sizeof(Dynamic)];
    std::size_t n_ = 0;
  };

  // The dispatch of a call whose site holds its native function; the
  // argument values are the callee's to consume.
  EvalResult site_method_call(const MethodSite& site, const FnCallExpr& call, Position pos, Dynamic& object,
                              std::span<Dynamic> values) {
    // A stored root: its method's change needs no writing back.
    KW_ASSIGN_OR_RETURN(auto out, site_call(site, call, pos, object, values));
    return std::move(out.first);
  }

  // site_method_call with the flag of a change that a part's holder may
  // have to write back.
  CallOut site_call(const MethodSite& site, const FnCallExpr& call, Position pos, Dynamic& object,
                    std::span<Dynamic> values) {
    std::array<Dynamic*, 4> refs{&object};
    for (std::size_t i = 0; i < values.size(); ++i) refs[i + 1] = &values[i];
    const std::span<Dynamic*> args(refs.data(), site.n);
    const std::string_view name = call.name.view();
    KW_TRY(check_data_race(name, args, true));
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    KW_TRY(track(pos));
    return invoke_shaped(*site.native, site.shape, name, args, true, pos);
  }

  // The limits hold for the whole value the chain starts at: an element
  // within them can still take its container past them. When its sizes
  // are known from the last check and nothing but the one element changed
  // since, the element's change is enough; otherwise it is measured whole.
  Status check_chain_root(const Dynamic& root, const std::optional<ContainerSizes>& known, const ChainSizes& sizes,
                          Position pos) {
    if (!any_data_limit(engine_)) return {};
    DataSizes total;
    bool summed = known && sizes.element && !sizes.off_path && known->epoch == data_size_epoch();
    if (summed) {
      total = known->sizes;
      summed = replace_sizes(total, sizes.element->first, sizes.element->second);
    }
    if (!summed) {
      if (!sizes.grew) return {};
      total = DataSizes{};
      measure_data_size(root, total);
    }
    if (sizes.grew) KW_TRY(check_data_size(engine_, total, pos));
    remember_container_sizes(root, total);
    return {};
  }

  // Measures a container's element around an assignment to it; an element
  // that grew (or a map entry made) marks the chain for the check of its
  // root.
  struct ElementGrowth {
    DataSizes before;
    std::size_t entries = 0;
    DynamicTag tag = DynamicTag::Unit;
    bool plain = false;  // no shared cell in it
  };
  ElementGrowth element_before(const Dynamic& container, const Dynamic& element) const {
    ElementGrowth g;
    if (!any_data_limit(engine_)) return g;
    g.plain = measure_data_size(element, g.before);
    g.tag = element.tag();
    const Dynamic& c = content(container);
    if (c.tag() == DynamicTag::Map) g.entries = c.as_map().size();
    return g;
  }
  Status element_after(const Dynamic& container, const Dynamic& element, const ElementGrowth& g, Position pos) {
    if (!any_data_limit(engine_)) return {};
    DataSizes after;
    const bool plain = measure_data_size(element, after);
    KW_TRY(check_data_size(engine_, after, pos));
    const Dynamic& c = content(container);
    const bool new_entry = c.tag() == DynamicTag::Map && c.as_map().size() != g.entries;
    if (new_entry || after.arrays > g.before.arrays || after.maps > g.before.maps || after.strings > g.before.strings) {
      chain_sizes_.grew = true;
    }
    // What the element costs its container, before and after; a value with
    // a shared cell may share it with the rest, so it has no exact change.
    if (g.plain && plain) {
      DataSizes before = g.before;
      if (new_entry) {
        before = DataSizes{};
      } else {
        add_entry_sizes(c.tag(), g.tag, before);
      }
      add_entry_sizes(c.tag(), element.tag(), after);
      chain_sizes_.element.emplace(before, after);
    }
    return {};
  }

  // The links of an assignment to an element of a local's container:
  // `m[k]`, `m.x[k]` (a container stored under `x` in the local's map) and
  // `m.x`, as the chain walk meets them.
  struct ElementAssignment {
    const Expr* root = nullptr;    // the local variable
    const Expr* middle = nullptr;  // the Property `x` of `m.x[k]`, else null
    const Expr* link = nullptr;    // the last link: the Index node, or the Dot above the Property
    const Expr* key = nullptr;     // the index expression, or the Property
  };

  [[gnu::noinline]] std::optional<ElementAssignment> element_assignment_shape(const Expr& lhs) const {
    if (!local_slots_hold() || (lhs.kind() != ExprKind::Index && lhs.kind() != ExprKind::Dot)) return std::nullopt;
    ElementAssignment shape;
    const auto& top = lhs.as<BinaryExpr>();
    if (lhs.kind() == ExprKind::Index) {
      // A last index is marked whole; `?[` is not taken here.
      if (lhs.byte1() != node_flags::kBreak) return std::nullopt;
      shape = ElementAssignment{&top.lhs, nullptr, &lhs, &top.rhs};
    } else if (lhs.byte1() == 0) {
      if (top.rhs.kind() == ExprKind::Property) {
        shape = ElementAssignment{&top.lhs, nullptr, &lhs, &top.rhs};
      } else if (top.rhs.kind() == ExprKind::Index && top.rhs.byte1() == node_flags::kBreak &&
                 top.rhs.as<BinaryExpr>().lhs.kind() == ExprKind::Property) {
        const auto& inner = top.rhs.as<BinaryExpr>();
        shape = ElementAssignment{&top.lhs, &inner.lhs, &top.rhs, &inner.rhs};
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    const Expr& root = *shape.root;
    if (root.kind() != ExprKind::Variable || root.byte1() == 0 || !root.as<VariableNode>().ns.empty()) {
      return std::nullopt;
    }
    return shape;
  }

  // What assign_general and the chain walk do for such an assignment, with
  // the element found from the local's slot in one lookup: the right side
  // and the index are evaluated and counted as the chain's values are,
  // then, when the local holds a map (an array for an index) and no
  // operation limit falls on the links, the root's and the links' counts
  // are taken at once and the element is assigned and checked as the walk
  // assigns and checks it. Anything else (another value, a missing `x`, a
  // limit on the links) goes on into the walk with the values evaluated.
  [[gnu::noinline]] Status element_assignment(VariableScope& scope, const AssignmentNode& node,
                                              const ElementAssignment& shape) {
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.rhs));
    NewValue nv{flatten(std::move(raw)), &node.op};
    forget_array_growth();
    const bool indexed = shape.key->kind() != ExprKind::Property;
    Dynamic index;
    if (indexed) {
      DepthGuard guard(*this);
      const Expr& first = shape.middle != nullptr ? *shape.link : *shape.key;
      if (guard.too_deep()) return std::unexpected(make_eval_error(K::ErrorStackOverflow, first.pos()));
      if (shape.middle != nullptr) KW_TRY(track(shape.link->pos()));
      KW_TRY(track(shape.key->pos()));
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, *shape.key));
      index = flatten(std::move(v));
    } else {
      index = Dynamic::from_string(shape.key->as<PropertyNode>().name);
    }
    // Looked up after the index ran: it may have changed the variable.
    Dynamic* const slot = scope.from_end(shape.root->byte1());
    Dynamic* container = slot;
    std::uint64_t links = 1;  // the root's count; the element's is get_indexed_mut's
    if (slot != nullptr && shape.middle != nullptr) {
      container = nullptr;
      if (slot->tag() == DynamicTag::Map) {
        Map& map = slot->as_map_mut();
        const auto it = map.find(shape.middle->as<PropertyNode>().name.view());
        if (it != map.end()) container = &it->second;
      }
      ++links;
    }
    const bool holds = container != nullptr && (container->tag() == DynamicTag::Map ||
                                                 (indexed && container->tag() == DynamicTag::Array));
    if (!holds || state_.op_count + links + 1 > op_budget_ || DepthGuard(*this).too_deep()) {
      PooledStack pooled(*this);
      if (indexed) pooled.values.push_back(std::move(index));
      KW_TRY(chain_from_root(scope, node.lhs, &nv, pooled.values));
      return {};
    }
    state_.op_count += links;
    return assign_local_element(node, shape, *slot, *container, index, nv);
  }

  // element_assignment once the counts of the root and the links are
  // taken: the element's lookup (get_indexed_mut's, its count included),
  // the assignment and the checks of the chain walk.
  [[gnu::noinline]] Status assign_local_element(const AssignmentNode& node, const ElementAssignment& shape,
                                                Dynamic& root, Dynamic& container, const Dynamic& index,
                                                NewValue& nv) {
    std::optional<ContainerSizes> known = take_container_sizes(root);
    ChainSizes outer = std::exchange(chain_sizes_, ChainSizes{});
    const std::size_t entries = container.tag() == DynamicTag::Map ? container.as_map().size() : 0;
    Status done = assign_found_element(node, shape, container, index, entries, nv);
    const ChainSizes sizes = std::exchange(chain_sizes_, std::move(outer));
    KW_TRY(done);
    ++object_changes_;
    return check_chain_root(root, known, sizes, node.op.pos);
  }

  [[gnu::noinline]] Status assign_found_element(const AssignmentNode& node, const ElementAssignment& shape,
                                                Dynamic& container, const Dynamic& index, std::size_t entries,
                                                NewValue& nv) {
    // A map's string key or an array's index within it, straight; any
    // other index gets get_indexed_mut's answer (its error).
    Dynamic* element = nullptr;
    if (container.tag() == DynamicTag::Map && index.tag() == DynamicTag::Str) {
      element = map_entry(container.as_map_mut(), index.as_string().view(),
                          container.access() != ValueAccess::Constant);
    } else if (container.tag() == DynamicTag::Array && index.tag() == DynamicTag::Int) {
      Array& items = container.as_array_mut();
      const std::int64_t i = index.as_int();
      const std::int64_t n = static_cast<std::int64_t>(items.size());
      if (i < n && i >= -n) element = &items[static_cast<std::size_t>(i >= 0 ? i : n + i)];
    }
    if (element == nullptr) {
      const Position idx_pos = shape.key->kind() != ExprKind::Property ? expr_start_position(*shape.key) : shape.key->pos();
      KW_ASSIGN_OR_RETURN(auto found, get_indexed_mut(container, index, idx_pos, shape.link->pos(), true, false, true));
      return assign_element(container, found, entries, nv, node.lhs);
    }
    ++state_.op_count;  // get_indexed_mut's count, within the budget element_assignment saw
    Target found = Target::slot(element);
    return assign_element(container, found, entries, nv, node.lhs);
  }

  // The assignment into an element that get_indexed_mut found (or made)
  // in `container`, its change measured for the check of the chain's root;
  // `entries` is the container's count of map entries before the lookup.
  Status assign_element(Dynamic& container, Target& element, std::size_t entries, NewValue& nv, const Expr& lhs) {
    ElementGrowth g = element_before(container, element.is_part() ? *element.ref : element.value());
    g.entries = entries;  // before the entry was made for the assignment
    KW_TRY(assign_to_target(*nv.op, lhs, element, std::move(nv.value)));
    const Dynamic& stored = element.is_part() ? *element.ref : element.value();
    return element_after(container, stored, g, nv.op->pos);
  }

  // Evaluates every index and argument of the chain, left to right; the
  // outermost link's values end on top of the stack.
  Status collect_chain_values(VariableScope& scope, const Expr& chain, const Expr& first, std::vector<Dynamic>& stack) {
    DepthGuard guard(*this);
    if (guard.too_deep()) return std::unexpected(make_eval_error(K::ErrorStackOverflow, first.pos()));
    // A loop over the links, not a recursion: a chain may have thousands.
    // The links' values are kept until the end of the chain is reached,
    // then stacked so that the outermost link's end on top. They are kept
    // flat, with where each link's values start: a link holds none or one
    // value mostly, and a list per link cost two allocations per chain run.
    base::SmallVector<Dynamic, 4> head_values;
    base::SmallVector<std::size_t, 4> head_starts;
    const Expr* parent = &chain;
    const Expr* e = &first;
    for (;;) {
      KW_TRY(track(e->pos()));
      const bool dot = parent->kind() == ExprKind::Dot;
      const bool whole_index = !dot && (parent->byte1() & node_flags::kBreak) != 0;
      if (dot && e->kind() == ExprKind::MethodCall) {
        for (const Expr& a : e->as<FnCallExpr>().args) {
          KW_ASSIGN_OR_RETURN(auto v, arg_value(scope, a));
          stack.push_back(flatten(std::move(v)));
        }
        break;
      }
      if (dot && e->kind() == ExprKind::Property) break;
      if ((e->kind() == ExprKind::Dot || e->kind() == ExprKind::Index) && !whole_index) {
        const auto& node = e->as<BinaryExpr>();
        head_starts.push_back(head_values.size());
        if (dot && node.lhs.kind() == ExprKind::MethodCall) {
          for (const Expr& a : node.lhs.as<FnCallExpr>().args) {
            KW_ASSIGN_OR_RETURN(auto v, arg_value(scope, a));
            head_values.push_back(flatten(std::move(v)));
          }
        } else if (!dot) {
          KW_ASSIGN_OR_RETURN(auto v, expr(scope, node.lhs));
          head_values.push_back(flatten(std::move(v)));
        } else if (node.lhs.kind() != ExprKind::Property) {
          return std::unexpected(system_error("unknown chain link: " + dump_expr(node.lhs)));
        }
        parent = e;
        e = &node.rhs;
        continue;
      }
      if (dot) return std::unexpected(system_error("unknown chain link: " + dump_expr(*e)));
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, *e));
      stack.push_back(flatten(std::move(v)));
      break;
    }
    std::size_t end = head_values.size();
    for (std::size_t link = head_starts.size(); link-- > 0;) {
      for (std::size_t i = head_starts[link]; i < end; ++i) stack.push_back(std::move(head_values[i]));
      end = head_starts[link];
    }
    return {};
  }

  static Dynamic pop(std::vector<Dynamic>& stack) {
    if (stack.empty()) return Dynamic();
    Dynamic v = std::move(stack.back());
    stack.pop_back();
    return v;
  }

  // A push's value as a method's link answers it: changed in place.
  static LinkOut push_link_out(EvalResult pushed) {
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return std::pair<Dynamic, bool>(Dynamic(), true);
  }

  LinkOut method_link(const FnCallExpr& call, Position call_pos, Target& target, std::vector<Dynamic>& stack) {
    const std::size_t k = call.args.size();
    if (stack.size() < k) return std::unexpected(system_error("chain value stack too short for a method call"));
    const std::size_t base = stack.size() - k;
    const std::span<Dynamic> values(stack.data() + base, k);
    // A stored part's method (m.a.push(x)) is called from its site as a
    // variable's is: in a loop it would otherwise look up the typed script
    // method, the plain one and the native one at every call.
    MethodSite* site = target.stored() && direct_slots_ ? method_site(call, target.value(), values) : nullptr;
    if (site != nullptr && site->native != nullptr) {
      LinkOut r = pushes_in_place(*site, target.value())
                      ? push_link_out(site_push(target.value(), values[0], call_pos))
                      : site_call(*site, call, call_pos, target.value(), values);
      stack.resize(base);
      return r;
    }
    const Position first_pos = k == 0 ? Position::none() : expr_start_position(call.args[0]);
    auto r = dispatch_fn_call(call.name, call.hash, target, values, first_pos, call_pos);
    stack.resize(base);
    if (site != nullptr && r) remember_method_site(*site, call);
    return r;
  }

  LinkOut getter(const PropertyNode& prop, Position pos, Target& target) {
    std::array<Dynamic*, 1> args{&open_cell(target.value())};
    auto r = call_native_fn(prop.getter.view(), std::nullopt, prop.getter_hash, args, target.stored(), pos);
    if (r || r.error()->kind != K::ErrorDotExpr) return r;
    const Dynamic key = Dynamic::from_string(prop.name);
    auto via_indexer = call_index_getter(open_cell(target.value()), key, target.stored(), pos);
    if (!via_indexer && via_indexer.error()->kind == K::ErrorIndexingType) return std::unexpected(std::move(r.error()));
    if (!via_indexer) return std::unexpected(std::move(via_indexer.error()));
    return std::pair<Dynamic, bool>(std::move(*via_indexer), false);
  }

  // The setter call; `write_back` treats a missing setter and indexer as a
  // read-only property that needs no write-back.
  LinkOut setter(const PropertyNode& prop, Position pos, Target& target, Dynamic value, bool write_back) {
    Dynamic keep = value;
    std::array<Dynamic*, 2> args{&open_cell(target.value()), &value};
    auto r = call_native_fn(prop.setter.view(), std::nullopt, prop.setter_hash, args, target.stored(), pos);
    if (r || r.error()->kind != K::ErrorDotExpr) return r;
    const Dynamic key = Dynamic::from_string(prop.name);
    auto via_indexer = call_index_setter(open_cell(target.value()), key, std::move(keep), target.stored(), pos);
    if (!via_indexer && via_indexer.error()->kind == K::ErrorIndexingType) {
      if (write_back) return std::pair<Dynamic, bool>(Dynamic(), false);
      return std::unexpected(std::move(r.error()));
    }
    if (!via_indexer) return std::unexpected(std::move(via_indexer.error()));
    return std::pair<Dynamic, bool>(std::move(*via_indexer), true);
  }

  LinkOut eval_chain_link(VariableScope& scope, const Expr& root, const Expr& first_parent, Target& first_target,
                          const Expr& first_rhs, std::vector<Dynamic>& stack, NewValue* nv) {
    DepthGuard guard(*this);
    if (guard.too_deep()) return std::unexpected(make_eval_error(K::ErrorStackOverflow, first_parent.pos()));
    // A link whose rest needs nothing written back (a method's result, a
    // map entry) goes on in this loop instead of a call, so a chain of
    // thousands of method calls runs in constant stack. The targets it
    // walks through stay alive in `held` to the end of the chain.
    ChainTargets held;
    const Expr* parent_at = &first_parent;
    Target* target_at = &first_target;
    const Expr* rhs_at = &first_rhs;
    for (;;) {
      const Expr& parent = *parent_at;
      Target& target = *target_at;
      const Expr& rhs = *rhs_at;
      // A getter's or a method's value: what is assigned into it is not
      // simply part of the root.
      if (!target.stored()) chain_sizes_.off_path = true;
      const std::uint8_t flags = parent.byte1();
      const Position link_pos = parent.pos();
      if ((flags & node_flags::kNegated) != 0 && content(target.value()).tag() == DynamicTag::Unit) {
        return std::pair<Dynamic, bool>(Dynamic(), false);
      }
      const bool goes_on = rhs.kind() == ExprKind::Dot || rhs.kind() == ExprKind::Index;
      if (parent.kind() == ExprKind::Index) {
        const Position idx_pos = goes_on && (flags & node_flags::kBreak) == 0
                                     ? expr_start_position(rhs.as<BinaryExpr>().lhs)
                                     : expr_start_position(rhs);
        const Dynamic index = pop(stack);
        if (goes_on && (flags & node_flags::kBreak) == 0) {
          KW_ASSIGN_OR_RETURN(auto next, get_indexed_mut(target.value(), index, idx_pos, link_pos, false, true, target.stored()));
          KW_ASSIGN_OR_RETURN(auto out, eval_chain_link(scope, root, rhs, next, rhs.as<BinaryExpr>().rhs, stack, nv));
          if (out.second) {
            if (next.kind == Target::Kind::Temp) {
              auto set = call_index_setter(open_cell(target.value()), index, std::move(next.temp), target.stored(),
                                           link_pos);
              if (!set && set.error()->kind != K::ErrorIndexingType) return std::unexpected(std::move(set.error()));
            } else {
              KW_TRY(sync_target_source(next, link_pos));
            }
          }
          return out;
        }
        if (nv != nullptr) {
          const std::size_t entries = content(target.value()).tag() == DynamicTag::Map ? content(target.value()).as_map().size() : 0;
          auto element = get_indexed_mut(target.value(), index, idx_pos, link_pos, true, false, target.stored());
          if (element) {
            KW_TRY(assign_element(target.value(), *element, entries, *nv, root));
            return std::pair<Dynamic, bool>(Dynamic(), true);
          }
          if (element.error()->kind != K::ErrorIndexingType) return std::unexpected(std::move(element.error()));
          // No built-in indexing: the registered indexers. An op-assignment
          // reads through the getter; without one it fails with the getter's
          // error (storing its right side as if it were the result would
          // lose the current value).
          Dynamic to_store = std::move(nv->value);
          if (nv->op->op_assign != TokenKind::Equals) {
            KW_ASSIGN_OR_RETURN(auto current, call_index_getter(open_cell(target.value()), index, target.stored(), link_pos));
            Target temp = Target::temporary(std::move(current));
            KW_TRY(assign_to_target(*nv->op, root, temp, std::move(to_store)));
            KW_TRY(checked_value_size(temp.temp, nv->op->pos));
            to_store = std::move(temp.temp);
          }
          auto set = call_index_setter(open_cell(target.value()), index, std::move(to_store), target.stored(), link_pos);
          if (!set) return std::unexpected(std::move(set.error()));
          return std::pair<Dynamic, bool>(Dynamic(), true);
        }
        KW_ASSIGN_OR_RETURN(auto element, get_indexed_mut(target.value(), index, idx_pos, link_pos, false, true, target.stored()));
        return std::pair<Dynamic, bool>(element.take(), false);
      }

      // Dot links.
      const bool is_map = content(target.value()).tag() == DynamicTag::Map;
      if (rhs.kind() == ExprKind::MethodCall) {
        if (nv != nullptr) return std::unexpected(system_error("method call cannot be assigned to"));
        return method_link(rhs.as<FnCallExpr>(), rhs.pos(), target, stack);
      }
      if (rhs.kind() == ExprKind::Property) {
        const auto& prop = rhs.as<PropertyNode>();
        const Dynamic key = Dynamic::from_string(prop.name);
        if (is_map) {
          if (nv != nullptr) {
            const std::size_t entries = content(target.value()).as_map().size();
            KW_ASSIGN_OR_RETURN(auto entry, get_indexed_mut(target.value(), key, rhs.pos(), link_pos, true, false, target.stored()));
            KW_TRY(assign_element(target.value(), entry, entries, *nv, root));
            return std::pair<Dynamic, bool>(Dynamic(), true);
          }
          KW_ASSIGN_OR_RETURN(auto entry, get_indexed_mut(target.value(), key, rhs.pos(), link_pos, false, false, target.stored()));
          return std::pair<Dynamic, bool>(entry.take(), false);
        }
        if (nv != nullptr) {
          Dynamic to_store = std::move(nv->value);
          if (nv->op->op_assign != TokenKind::Equals) {
            KW_ASSIGN_OR_RETURN(auto current, getter(prop, rhs.pos(), target));
            Target temp = Target::temporary(std::move(current.first));
            KW_TRY(assign_to_target(*nv->op, root, temp, std::move(to_store)));
            to_store = std::move(temp.temp);
          }
          return setter(prop, rhs.pos(), target, std::move(to_store), false);
        }
        KW_ASSIGN_OR_RETURN(auto got, getter(prop, rhs.pos(), target));
        return std::pair<Dynamic, bool>(std::move(got.first), false);
      }
      if (!goes_on) return std::unexpected(system_error("invalid chaining expression: " + dump_expr(rhs)));
      const auto& next_node = rhs.as<BinaryExpr>();
      const Expr& head = next_node.lhs;
      if (head.kind() == ExprKind::Property) {
        const auto& prop = head.as<PropertyNode>();
        if (is_map) {
          const Dynamic key = Dynamic::from_string(prop.name);
          KW_ASSIGN_OR_RETURN(auto next, get_indexed_mut(target.value(), key, head.pos(), link_pos, false, true, target.stored()));
          target_at = &held.hold(std::move(next));
          parent_at = &rhs;
          rhs_at = &next_node.rhs;
          continue;
        }
        KW_ASSIGN_OR_RETURN(auto got, getter(prop, head.pos(), target));
        Target next = Target::temporary(std::move(got.first));
        KW_ASSIGN_OR_RETURN(auto out, eval_chain_link(scope, root, rhs, next, next_node.rhs, stack, nv));
        if (out.second) {
          KW_TRY(setter(prop, head.pos(), target, std::move(next.temp), true));
        }
        return out;
      }
      if (head.kind() == ExprKind::MethodCall) {
        KW_ASSIGN_OR_RETURN(auto got, method_link(head.as<FnCallExpr>(), head.pos(), target, stack));
        target_at = &held.hold(Target::temporary(std::move(got.first)));
        parent_at = &rhs;
        rhs_at = &next_node.rhs;
        continue;
      }
      return std::unexpected(system_error("invalid dot expression: " + dump_expr(head)));
    }
  }

  // target.name(args): the function-pointer methods, a function stored in
  // a map under the method's name, or a call with the target first (by
  // reference when it is stored).
  LinkOut dispatch_fn_call(const ImmutableString& name, CallHashes hashes, Target& target, std::span<Dynamic> a,
                           Position first_pos, Position pos) {
    const Dynamic& tv = content(target.value());
    if (name.view() == "is_shared" && a.empty()) {
      return std::pair<Dynamic, bool>(Dynamic::from_bool(!target.is_part() && target.value().tag() == DynamicTag::Shared), false);
    }
    if (name.view() == "curry") {
      if (tv.tag() != DynamicTag::FnPtr) return std::unexpected(mismatch("Fn", tv.type_name(), pos));
      FnPtr f = tv.as_fn_ptr();
      for (Dynamic& v : a) f.curry.push_back(std::move(v));
      KW_TRY(check_curried_size(engine_, f, pos));
      return std::pair<Dynamic, bool>(Dynamic::from_fn_ptr(std::move(f)), false);
    }
    if (name.view() == "call") {
      if (tv.tag() == DynamicTag::FnPtr) {
        const FnPtr f = tv.as_fn_ptr();
        ArgBuf args(f.curry.size() + a.size());
        for (const Dynamic& c : f.curry) args.add(c);
        for (Dynamic& v : a) args.add(std::move(v));
        if (const ScriptFnDef* def = linked_script_fn(f, args.size())) return call_linked(*def, f, args.refs(), nullptr, pos);
        if (f.kind == FnPtrKind::NativeClosure) return call_native_closure(f, "call", args.refs(), pos);
        const std::uint64_t h = call_hash({}, f.name.view(), args.size());
        CallHashes ph{valid_fn_name(f.name.view()) ? std::optional<std::uint64_t>(h) : std::nullopt, h};
        return call_resolved_fn(f.name, std::nullopt, ph, args.refs(), false, false, pos);
      }
      if (a.empty()) return std::unexpected(mismatch("Fn", tv.type_name(), pos));
      Dynamic fp = flatten(std::move(a[0]));
      if (fp.tag() != DynamicTag::FnPtr) return std::unexpected(mismatch("Fn", fp.type_name(), first_pos));
      FnPtr f = fp.as_fn_ptr();
      if (const ScriptFnDef* def = linked_script_fn(f, f.curry.size() + a.size() - 1)) {
        ArgBuf rest(f.curry.size() + a.size() - 1);
        for (Dynamic& c : f.curry) rest.add(std::move(c));
        for (std::size_t i = 1; i < a.size(); ++i) rest.add(std::move(a[i]));
        KW_TRY(check_data_race(def->name.view(), rest.refs(), false));
        return call_linked(*def, f, rest.refs(), &open_cell(target.value()), pos);
      }
      ArgBuf args(1 + f.curry.size() + a.size() - 1);
      args.add_ref(&open_cell(target.value()));
      if (f.kind == FnPtrKind::NativeClosure) {
        for (Dynamic& c : f.curry) args.add(std::move(c));
        for (std::size_t i = 1; i < a.size(); ++i) args.add(std::move(a[i]));
        return call_native_closure(f, "call", args.refs(), pos);
      }
      for (Dynamic& c : f.curry) args.add(std::move(c));
      for (std::size_t i = 1; i < a.size(); ++i) args.add(std::move(a[i]));
      const std::size_t n = args.size();
      const bool valid = valid_fn_name(f.name.view());
      CallHashes ph{valid ? std::optional<std::uint64_t>(call_hash({}, f.name.view(), n - 1)) : std::nullopt,
                    call_hash({}, f.name.view(), n)};
      KW_ASSIGN_OR_RETURN(auto out, call_resolved_fn(f.name, std::nullopt, ph, args.refs(), target.stored(), true, pos));
      if (out.second) KW_TRY(sync_target_source(target, pos));
      return out;
    }
    const ImmutableString* called = &name;
    std::vector<Dynamic> curried;
    // Made only for a map that holds one: an empty pointer costs a name.
    std::optional<FnPtr> stored;
    if (tv.tag() == DynamicTag::Map) {
      const Map& map = tv.as_map();
      if (auto it = map.find(name.view()); it != map.end() && content(it->second).tag() == DynamicTag::FnPtr) {
        FnPtr& stored_fn = stored.emplace(content(it->second).as_fn_ptr());
        const std::size_t n = stored_fn.curry.size() + a.size();
        const ScriptFnDef* def = linked_script_fn(stored_fn, n);
        if (def != nullptr || stored_fn.kind == FnPtrKind::NativeClosure) {
          ArgBuf args(1 + n);
          if (def == nullptr) args.add_ref(&open_cell(target.value()));
          for (Dynamic& c : stored_fn.curry) args.add(std::move(c));
          for (Dynamic& v : a) args.add(std::move(v));
          if (def != nullptr) return call_linked(*def, stored_fn, args.refs(), &open_cell(target.value()), pos);
          return call_native_closure(stored_fn, stored_fn.name.view(), args.refs(), pos);
        }
        curried = stored_fn.curry;
        called = &stored_fn.name;
        const std::size_t k = curried.size() + a.size();
        const std::uint64_t h = call_hash({}, called->view(), k);
        hashes.script = valid_fn_name(called->view()) ? std::optional<std::uint64_t>(h) : std::nullopt;
        hashes.native = call_hash({}, called->view(), k + 1);
      }
    }
    // A shared receiver is held under its cell's writer mark for the call:
    // a callback of the called function that reaches the same cell meets
    // it borrowed (ErrorDataRace) instead of a value that moves under the
    // call, and a call on a cell held that way is refused.
    std::optional<WriteAccess> mark;
    if (target.value().tag() == DynamicTag::Shared) {
      auto access = write_access_value(target.value());
      if (!access) return std::unexpected(eval_error_with(K::ErrorDataRace, "the object of method '" + name.str() + "'", {}, pos));
      mark.emplace(std::move(*access));
    }
    ArgBuf args(1 + curried.size() + a.size());
    args.add_ref(&open_cell(target.value()));
    for (Dynamic& c : curried) args.add(std::move(c));
    for (Dynamic& v : a) args.add(std::move(v));
    auto called_out = call_resolved_fn(*called, std::nullopt, hashes, args.refs(), target.stored(), true, pos);
    mark.reset();
    KW_ASSIGN_OR_RETURN(auto out, std::move(called_out));
    if (out.second) KW_TRY(sync_target_source(target, pos));
    return out;
  }

  // ---- Calls ----

  // An argument's value and the position it starts at; constants count one
  // operation at their own position.
  EvalResult arg_value(VariableScope& scope, const Expr& e) { return expr_or_call(scope, e); }

  CallContext context(std::string_view name, const ImmutableString* source, Position pos) {
    return CallContext{engine_, name, source, &state_, pos};
  }
  static const ImmutableString* source_of(const std::optional<ImmutableString>& id) { return id ? &*id : nullptr; }

  EvalResult fn_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
    if (call.op_token && fast_operators_) {
      // Operands are evaluated here and applied in a separate frame, so the
      // operator's argument list is not on the stack while they recurse.
      if (call.args.size() == 2) {
        // Two calls (a recursion's sum) make neither an operand read in
        // place nor a tree of operators on such operands.
        if (fast_roads_ && (call.args[0].kind() != ExprKind::FnCall || call.args[1].kind() != ExprKind::FnCall)) {
          if (std::optional<Dynamic> v = quick_int_binary(scope, call)) return std::move(*v);
          if (quick_tree_top(call.args[0], call.args[1])) [[unlikely]] {
            if (std::optional<Dynamic> v = quick_int_tree(scope, call)) return std::move(*v);
          }
        }
        EvalResult x = operand(scope, call.args[0]);
        if (!x) [[unlikely]] return x;
        EvalResult y = operand(scope, call.args[1]);
        if (!y) [[unlikely]] return y;
        if (x->tag() == DynamicTag::Int && y->tag() == DynamicTag::Int) {
          if (std::optional<Dynamic> v = int_binary(call.op_token->kind, x->as_int(), y->as_int())) return std::move(*v);
        }
        return binary_fast(call, flatten(std::move(*x)), flatten(std::move(*y)), pos);
      }
      if (call.args.size() == 1) {
        KW_ASSIGN_OR_RETURN(auto x, expr(scope, call.args[0]));
        return unary_fast(call, flatten(std::move(x)), pos);
      }
    }
    if (!call.ns.empty()) return qualified_call(scope, call, pos);
    return plain_call(scope, call, pos);
  }

  // The integer comparisons, and int_arithmetic as a value: nullopt leaves
  // the pair to the general path.
  [[gnu::always_inline]] static std::optional<Dynamic> int_binary(TokenKind op, std::int64_t a, std::int64_t b) {
    // Each case names its operator, so the inner switch folds away.
    const auto number = [a, b](TokenKind known) -> std::optional<Dynamic> {
      std::int64_t r = 0;
      if (!int_arithmetic(known, a, b, r)) return std::nullopt;
      return Dynamic::from_int(r);
    };
    switch (op) {
      case TokenKind::Plus: return number(TokenKind::Plus);
      case TokenKind::Minus: return number(TokenKind::Minus);
      case TokenKind::Multiply: return number(TokenKind::Multiply);
      case TokenKind::Divide: return number(TokenKind::Divide);
      case TokenKind::Modulo: return number(TokenKind::Modulo);
      case TokenKind::LessThan: return Dynamic::from_bool(a < b);
      case TokenKind::LessThanEqualsTo: return Dynamic::from_bool(a <= b);
      case TokenKind::GreaterThan: return Dynamic::from_bool(a > b);
      case TokenKind::GreaterThanEqualsTo: return Dynamic::from_bool(a >= b);
      case TokenKind::EqualsTo: return Dynamic::from_bool(a == b);
      case TokenKind::NotEqualsTo: return Dynamic::from_bool(a != b);
      default: return std::nullopt;
    }
  }

  // int_binary written into an unshared register: false leaves the pair
  // to the operator's road.
  [[gnu::always_inline]] static bool int_binary_into(TokenKind op, std::int64_t a, std::int64_t b, Dynamic& out) {
    std::int64_t r = 0;
    switch (op) {
      case TokenKind::Plus:
      case TokenKind::Minus:
      case TokenKind::Multiply:
      case TokenKind::Divide:
      case TokenKind::Modulo:
        if (!int_arithmetic(op, a, b, r)) return false;
        out = Dynamic::from_int(r);
        return true;
      case TokenKind::LessThan: out = Dynamic::from_bool(a < b); return true;
      case TokenKind::LessThanEqualsTo: out = Dynamic::from_bool(a <= b); return true;
      case TokenKind::GreaterThan: out = Dynamic::from_bool(a > b); return true;
      case TokenKind::GreaterThanEqualsTo: out = Dynamic::from_bool(a >= b); return true;
      case TokenKind::EqualsTo: out = Dynamic::from_bool(a == b); return true;
      case TokenKind::NotEqualsTo: out = Dynamic::from_bool(a != b); return true;
      default: return false;
    }
  }

  // An integer comparison's answer; nullopt for any other operator.
  [[gnu::always_inline]] static std::optional<bool> int_comparison(TokenKind op, std::int64_t a, std::int64_t b) {
    switch (op) {
      case TokenKind::LessThan: return a < b;
      case TokenKind::LessThanEqualsTo: return a <= b;
      case TokenKind::GreaterThan: return a > b;
      case TokenKind::GreaterThanEqualsTo: return a >= b;
      case TokenKind::EqualsTo: return a == b;
      case TokenKind::NotEqualsTo: return a != b;
      default: return std::nullopt;
    }
  }

  // The integer operators that cannot fail but by overflow, whose answer
  // is a number: false leaves the pair to the general path, which makes
  // the error. Division by zero and the one overflow of division are left
  // to the operator's own function, which reports them.
  [[gnu::always_inline]] static bool int_arithmetic(TokenKind op, std::int64_t a, std::int64_t b, std::int64_t& out) {
    switch (op) {
      case TokenKind::Plus: return !__builtin_add_overflow(a, b, &out);
      case TokenKind::Minus: return !__builtin_sub_overflow(a, b, &out);
      case TokenKind::Multiply: return !__builtin_mul_overflow(a, b, &out);
      case TokenKind::Divide:
      case TokenKind::Modulo:
        if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return false;
        out = op == TokenKind::Divide ? a / b : a % b;
        return true;
      default: return false;
    }
  }

  [[gnu::noinline]] EvalResult binary_fast(const FnCallExpr& call, Dynamic x, Dynamic y, Position pos) {
    if (x.tag() == DynamicTag::Int && y.tag() == DynamicTag::Int) {
      if (std::optional<Dynamic> v = int_binary(call.op_token->kind, x.as_int(), y.as_int())) return std::move(*v);
    }
    std::array<Dynamic*, 2> args{&x, &y};
    if (x.tag() != DynamicTag::Custom && y.tag() != DynamicTag::Custom) {
      if (auto choice = binary_op_builtin_for(call.op_token->kind, x, y)) {
        if (!choice->needs_context) {
          auto r = choice->fn(nullptr, args);
          if (!r) fill_error_position(*r.error(), pos);
          return r;
        }
        const CallContext ctx = context(call.name.view(), nullptr, pos);
        auto r = choice->fn(&ctx, args);
        if (!r) fill_error_position(*r.error(), pos);
        return r;
      }
    }
    return drop_flag(call_resolved_fn(call.name, call.op_token->kind, call.hash, args, false, false, pos));
  }

  KW_COLD EvalResult unary_fast(const FnCallExpr& call, Dynamic x, Position pos) {
    // Negation of numbers stays built in until the arithmetic package
    // registers it.
    if (auto r = apply_unary_builtin(call.op_token->kind, x)) {
      if (!*r) fill_error_position(*r->error(), pos);
      return std::move(*r);
    }
    std::array<Dynamic*, 1> args{&x};
    return drop_flag(call_resolved_fn(call.name, call.op_token->kind, call.hash, args, false, false, pos));
  }

  static EvalResult drop_flag(CallOut r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->first);
  }

  EvalResult string_arg(VariableScope& scope, const Expr& e, std::string& out) {
    KW_ASSIGN_OR_RETURN(auto v, expr(scope, e));
    const Dynamic& c = content(v);
    if (c.tag() != DynamicTag::Str) return fail(mismatch("string", c.type_name(), expr_start_position(e)));
    out = c.as_string().str();
    return Dynamic();
  }

  [[gnu::noinline]] EvalResult plain_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
    const std::size_t total = call.args.size();
    if (!call.op_token && !maybe_keyword_name(call.name.view())) [[likely]] {
      if (direct_slots_ && call.hash.script) [[likely]] return framed_call(scope, call, pos);
      ArgBuf args(total);
      bool first_is_ref = false;
      KW_TRY(call_arguments(scope, call, 0, true, true, args, first_is_ref));
      return call_plain_fn(call.name, call.hash, args.refs(), first_is_ref, pos);
    }
    ImmutableString called = call.name;
    CallHashes hashes = call.hash;
    std::size_t first = 0;  // index of the first argument expression still to evaluate
    std::vector<Dynamic> curried;
    if (!call.op_token && maybe_keyword_name(call.name.view())) {
      if (auto r = special_call(scope, call, called, hashes, first, curried, pos)) return std::move(*r);
    }
    const std::size_t count = curried.size() + (total - first);
    ArgBuf args(count);
    for (Dynamic& c : curried) args.add(std::move(c));
    bool first_is_ref = false;
    KW_TRY(call_arguments(scope, call, first, curried.empty(), true, args, first_is_ref));
    const std::optional<TokenKind> op =
        call.op_token ? std::optional<TokenKind>(call.op_token->kind) : std::nullopt;
    return drop_flag(call_resolved_fn(called, op, hashes, args.refs(), first_is_ref, false, pos));
  }

  // plain_call with its arguments evaluated straight into the frame of
  // the call's level: a script function of the running source (the usual
  // callee) then runs on that frame, its arguments never moved. Values,
  // counts and errors, and their order, are the general path's
  // (call_arguments, then call_plain_fn), which any other callee takes
  // with the frame's values as its arguments.
  [[gnu::always_inline]] EvalResult framed_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
    PooledScope pooled(*this);
    VariableScope& frame = *pooled.scope;
    const std::size_t total = call.args.size();
    // A variable or `this` first goes by reference, read after the others.
    const Expr* first_var = nullptr;
    bool first_this = false;
    if (total != 0) {
      const Expr& a0 = call.args[0];
      if (a0.kind() == ExprKind::Variable && a0.as<VariableNode>().ns.empty()) {
        first_var = &a0;
      } else if (a0.kind() == ExprKind::ThisPtr && this_ != nullptr && this_->tag() != DynamicTag::Shared) {
        first_this = true;
      }
    }
    std::size_t i = 0;
    if (first_var != nullptr || first_this) [[unlikely]] {
      KW_TRY(track(call.args[0].pos()));
      frame.push_unnamed(Dynamic());
      i = 1;
    }
    for (; i < total; ++i) {
      if (quick_value(scope, call.args[i], frame)) continue;
      EvalResult v = arg_value(scope, call.args[i]);
      if (!v) [[unlikely]] return v;
      if (v->tag() == DynamicTag::Shared) [[unlikely]] *v = flatten_shared(std::move(*v));
      frame.push_unnamed(std::move(*v));
    }
    Dynamic* by_ref = nullptr;
    if (first_this) [[unlikely]] by_ref = this_;
    if (first_var != nullptr) [[unlikely]] {
      KW_ASSIGN_OR_RETURN(by_ref, first_variable_arg(scope, *first_var, frame.value_at(0)));
    }
    return framed_call_rest(call, frame, by_ref, pos);
  }

  // framed_call once the arguments are in the frame.
  [[gnu::always_inline]] EvalResult framed_call_rest(const FnCallExpr& call, VariableScope& frame, Dynamic* by_ref,
                                                     Position pos) {
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    // The answer of the last call of this hash at this level, while it is
    // the recent one; any other way to the callee is the general one.
    const ResolutionCache::Recent& recent = top_cache().recent[*call.hash.script & 15];
    const bool hit = recent.answer != nullptr && recent.hash == *call.hash.script;
    const ResolvedFn* found = hit && *recent.answer ? &**recent.answer : nullptr;
    if (found != nullptr && found->callable.kind == CallableKind::Script && !found->callable.environ &&
        same_source(*found)) [[likely]] {
      ++cache_hits_;
      const ScriptFnDef& def = *found->callable.script;
      if (def.body.statements.empty()) return Dynamic();
      // The callee works on a copy of a variable passed by reference.
      if (by_ref != nullptr) [[unlikely]] frame.value_at(0) = *by_ref;
      if (!within_budget()) [[unlikely]] KW_TRY(track_slow(pos));
      if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
      if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
      // The definition outlives the call, and so the frame's naming.
      frame.lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
      if (register_program_) {
        if (const internal::Program* program = fn_program(def)) return run_function(def, frame, pos, *program);
      }
      return script_fn_frame(def, frame, pos);
    }
    return framed_call_elsewhere(call, frame, by_ref, pos);
  }

  // framed_call's callee when it is no script function of the running
  // source without an environment, or not the recent answer: the frame's
  // values are its arguments.
  [[gnu::noinline]] EvalResult framed_call_elsewhere(const FnCallExpr& call, VariableScope& frame, Dynamic* by_ref,
                                                     Position pos) {
    const std::size_t n = frame.len();
    base::SmallVector<Dynamic*, 8> refs;
    refs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) refs.push_back(&frame.value_at(i));
    if (by_ref != nullptr) refs[0] = by_ref;
    const std::span<Dynamic*> args(refs.data(), n);
    const MethodSite* site = call_site(call, args);
    if (site == nullptr) {
      std::optional<ResolvedFn> local;
      if (const ResolvedFn* found = script_fn_for(*call.hash.script, args, false, local)) {
        return call_found_script_fn(*found, args, by_ref != nullptr, false, pos);
      }
    }
    return drop_flag(site != nullptr ? native_site_call(*site, call, args, by_ref != nullptr, pos)
                                     : call_native_fn(call.name.view(), std::nullopt, call.hash.native, args,
                                                      by_ref != nullptr, pos));
  }

  // ---- Plain call sites ----
  //
  // A plain call `name(args)` whose lookups the cache level answers with a
  // native function keeps the answer in a site, as `variable.name(args)`
  // does (see MethodSite): while that level lives, and the arguments have
  // the tags the site was filled for (of no custom type, none shared), the
  // answers its script and native lookups would read are the ones the site
  // holds, and the call goes straight to the function.

  // The arguments' tags, when a site can be keyed by them.
  static bool site_tags(std::span<Dynamic* const> args, std::array<DynamicTag, 4>& tags) {
    if (args.size() > tags.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const DynamicTag t = args[i]->tag();
      if (t == DynamicTag::Custom || t == DynamicTag::Shared) return false;
      tags[i] = t;
    }
    return true;
  }

  // The call's site when it holds for these arguments, filled from the
  // answers the call's own lookups left in the cache level (read without
  // moving the level's recent answers) when they make a native call; else
  // null.
  [[gnu::noinline]] const MethodSite* call_site(const FnCallExpr& call, std::span<Dynamic* const> args) {
    std::array<DynamicTag, 4> tags{};
    if (!site_tags(args, tags)) return nullptr;
    if (call_sites_.empty()) call_sites_.resize(kMethodSites);
    MethodSite& site = call_sites_[site_index(call)];
    if (site_answers(site, call, args.size()) && site.tags == tags) return &site;
    ResolutionCache& cache = top_cache();
    const auto script = cache.map.find(*call.hash.script);
    if (script == cache.map.end() || (script->second && script->second->callable.kind == CallableKind::Script)) {
      return nullptr;
    }
    const auto native = cache.map.find(call.hash.native ^ exact_types_hash(args));
    if (native == cache.map.end() || !native->second || !native->second->callable.is_native()) return nullptr;
    site = MethodSite{&call, call.hash.native, cache.id, {}, tags, args.size(), &*native->second,
                      native_shape(native->second->callable, call.name.view())};
    return &site;
  }

  // What call_native_fn does once the site has answered.
  CallOut native_site_call(const MethodSite& site, const FnCallExpr& call, std::span<Dynamic*> args, bool first_is_ref,
                           Position pos) {
    ++cache_hits_;
    KW_TRY(track(pos));
    return invoke_shaped(*site.native, site.shape, call.name.view(), args, first_is_ref, pos);
  }

  // A call's first argument that is a variable, read after the others: the
  // variable's slot when it goes by reference, else null with its value
  // put in `value`.
  KW_COLD EngineResult<Dynamic*> first_variable_arg(VariableScope& scope, const Expr& var, Dynamic& value) {
    Dynamic* slot = variable_slot(scope, var);
    if (slot == nullptr) {
      KW_ASSIGN_OR_RETURN(auto v, variable(scope, var));  // a function name as a value, or the not-found error
      value = std::move(v);
    } else if (slot->tag() == DynamicTag::Shared) {
      value = flatten(*slot);
    } else if (slot->access() == ValueAccess::Constant) {
      value = *slot;
      value.set_access_mode(ValueAccess::Constant);
    } else {
      return slot;
    }
    return nullptr;
  }

  // The argument values of a call from its expression `first` on. A
  // variable or `this` as the first argument (with nothing curried before
  // it) goes by reference, evaluated after the others, so that a
  // method-style native function can change it; a read-only variable is
  // copied instead when `copy_read_only` says so.
  [[gnu::always_inline]] Status call_arguments(VariableScope& scope, const FnCallExpr& call, std::size_t first, bool nothing_curried,
                        bool copy_read_only, ArgBuf& args, bool& first_is_ref) {
    const std::size_t total = call.args.size();
    first_is_ref = false;
    if (nothing_curried && first < total && call.args[first].kind() == ExprKind::Variable &&
        call.args[first].as<VariableNode>().ns.empty()) {
      const Expr& var = call.args[first];
      KW_TRY(track(var.pos()));
      std::vector<Dynamic> rest;
      rest.reserve(total - first - 1);
      for (std::size_t i = first + 1; i < total; ++i) {
        KW_ASSIGN_OR_RETURN(auto v, arg_value(scope, call.args[i]));
        rest.push_back(flatten(std::move(v)));
      }
      KW_ASSIGN_OR_RETURN(auto supplied, resolved_by_callback(scope, var));
      Dynamic* slot = supplied ? nullptr : variable_slot(scope, var);
      if (supplied) {
        args.add(std::move(*supplied));
      } else if (slot == nullptr) {
        KW_ASSIGN_OR_RETURN(auto v, variable(scope, var));  // a function name as a value, or the not-found error
        args.add(std::move(v));
      } else if (slot->tag() == DynamicTag::Shared) {
        args.add(flatten(*slot));
      } else if (copy_read_only && slot->access() == ValueAccess::Constant) {
        // The copy stays read-only, so that a method that would change its
        // first argument is refused on a constant as it is in place.
        args.add(*slot).set_access_mode(ValueAccess::Constant);
      } else {
        args.add_ref(slot);
        first_is_ref = true;
      }
      for (Dynamic& v : rest) args.add(std::move(v));
    } else if (first < total && call.args[first].kind() == ExprKind::ThisPtr && nothing_curried && this_ != nullptr &&
               this_->tag() != DynamicTag::Shared) {
      KW_TRY(track(call.args[first].pos()));
      std::vector<Dynamic> rest;
      for (std::size_t i = first + 1; i < total; ++i) {
        KW_ASSIGN_OR_RETURN(auto v, arg_value(scope, call.args[i]));
        rest.push_back(flatten(std::move(v)));
      }
      args.add_ref(this_);
      first_is_ref = true;
      for (Dynamic& v : rest) args.add(std::move(v));
    } else {
      for (std::size_t i = first; i < total; ++i) {
        EvalResult v = arg_value(scope, call.args[i]);
        if (!v) [[unlikely]] return std::unexpected(std::move(v.error()));
        args.add_flat(*v);
      }
    }
    return {};
  }

  // The names that are call syntax rather than functions: answered here,
  // or (for `call`) turned into the call of the pointer's function.
  KW_COLD std::optional<EvalResult> special_call(VariableScope& scope, const FnCallExpr& call, ImmutableString& called,
                                                 CallHashes& hashes, std::size_t& first, std::vector<Dynamic>& curried,
                                                 Position call_pos) {
    const std::string_view name = call.name.view();
    const std::size_t total = call.args.size();
    if (name == "Fn" && total == 1) return make_fn_ptr(scope, call.args[0]);
    if (name == "is_shared" && total == 1) {
      KW_ASSIGN_OR_RETURN(auto v, expr(scope, call.args[0]));
      return Dynamic::from_bool(v.tag() == DynamicTag::Shared);
    }
    if (name == "is_def_var" && total == 1) {
      std::string var;
      KW_TRY(string_arg(scope, call.args[0], var));
      return Dynamic::from_bool(scope.contains(var));
    }
    if (name == "eval" && total == 1) return eval_call(scope, call.args[0]);
    if (name == "curry" && total >= 2) {
      KW_ASSIGN_OR_RETURN(auto raw, expr(scope, call.args[0]));
      Dynamic fp = flatten(std::move(raw));
      if (fp.tag() != DynamicTag::FnPtr) return fail(mismatch("Fn", fp.type_name(), expr_start_position(call.args[0])));
      FnPtr ptr = fp.as_fn_ptr();
      for (std::size_t i = 1; i < total; ++i) {
        KW_ASSIGN_OR_RETURN(auto v, expr(scope, call.args[i]));
        ptr.curry.push_back(std::move(v));
      }
      KW_TRY(check_curried_size(engine_, ptr, call_pos));
      return Dynamic::from_fn_ptr(std::move(ptr));
    }
    if (name == "call" && total >= 1) {
      KW_ASSIGN_OR_RETURN(auto raw, expr(scope, call.args[0]));
      Dynamic fp = flatten(std::move(raw));
      if (fp.tag() != DynamicTag::FnPtr) return fail(mismatch("Fn", fp.type_name(), expr_start_position(call.args[0])));
      FnPtr ptr = fp.as_fn_ptr();
      const std::size_t n = ptr.curry.size() + total - 1;
      const ScriptFnDef* def = linked_script_fn(ptr, n);
      if (def != nullptr || ptr.kind == FnPtrKind::NativeClosure) {
        ArgBuf args(n);
        for (Dynamic& c : ptr.curry) args.add(std::move(c));
        for (std::size_t i = 1; i < total; ++i) {
          KW_ASSIGN_OR_RETURN(auto v, arg_value(scope, call.args[i]));
          args.add(std::move(v));
        }
        if (def != nullptr) return drop_flag(call_linked(*def, ptr, args.refs(), nullptr, call_pos));
        return drop_flag(call_native_closure(ptr, "call", args.refs(), call_pos));
      }
      curried = std::move(ptr.curry);
      called = ptr.name;
      first = 1;
      const std::size_t count = curried.size() + total - 1;
      const std::uint64_t h = call_hash({}, called.view(), count);
      hashes.native = h;
      hashes.script = valid_fn_name(called.view()) ? std::optional<std::uint64_t>(h) : std::nullopt;
    }
    return std::nullopt;
  }

  KW_COLD EvalResult make_fn_ptr(VariableScope& scope, const Expr& arg) {
    std::string text;
    KW_TRY(string_arg(scope, arg, text));
    const Position at = expr_start_position(arg);
    if (reserved_word_flags(text).reserved || lookup_symbol(text)) {
      ParseError pe = parse_error_with(ParseError::Kind::Reserved, text);
      return fail(box_parse_error(ParseFailure(std::move(pe), at)));
    }
    if (!is_identifier_text(text)) return fail(eval_error_with(K::ErrorFunctionNotFound, text, {}, at));
    // What the folded constant of Fn("name") would carry when read here,
    // so that a tree runs alike whether the optimizer folded the call.
    FnPtr f;
    f.name = engine_.intern(text);
    f.environ = capture_environ();
    return Dynamic::from_fn_ptr(std::move(f));
  }

  // eval(text): the text runs in the caller's scope. Declarations it makes
  // shift the slots the parser counted, so variables are then found by
  // name. Limit errors pass up unwrapped, as from any script call.
  KW_COLD EvalResult eval_call(VariableScope& scope, const Expr& arg) {
    const std::size_t scope_len = scope.len();
    const std::size_t imports = state_.import_modules.size();
    std::string text;
    KW_TRY(string_arg(scope, arg, text));
    const Position at = expr_start_position(arg);
    ++state_.call_depth;
    EvalResult r = [&] {
      Lower lower{state_.call_depth};
      return eval_script_text(scope, text, at);
    }();
    if (scope.len() != scope_len || state_.import_modules.size() != imports) state_.force_search = true;
    if (r) return r;
    EvalError e = std::move(r.error());
    if (e->kind == K::Exit || (is_system_error(*e) && e->kind != K::ErrorParsing)) return fail(std::move(e));
    return fail(in_function_call("eval", state_.source_name ? state_.source_name->str() : std::string(), std::move(e), at));
  }

  KW_COLD EvalResult eval_script_text(VariableScope& scope, std::string_view text, Position pos) {
    KW_TRY(track(pos));
    text = trim_white_space(text);
    if (text.empty()) return Dynamic();
    auto compiled = parse_script(engine_, text);
    if (!compiled) return fail(box_parse_error(std::move(compiled.error())));
    if (has_functions(*compiled)) {
      return fail(box_parse_error(make_parse_error(ParseError::Kind::WrongFnDefinition, Position::none())));
    }
    if (compiled->body.empty()) return Dynamic();
    const UnseenEntries unseen = parser_sees_from(scope);
    auto r = block(scope, compiled->body, false);
    if (r) return r;
    if (r.error()->kind == K::Return) return std::move(r.error()->value);
    if (r.error()->kind == K::LoopBreak) {
      return fail(system_error("entered unreachable code: no outer loop scope to break out of"));
    }
    return r;
  }

  KW_COLD EvalResult qualified_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
    ArgBuf args(call.args.size());
    bool first_is_ref = false;
    KW_TRY(call_arguments(scope, call, 0, true, false, args, first_is_ref));
    const Module* m = find_module(call.ns);
    if (m == nullptr) return fail(eval_error_with(K::ErrorModuleNotFound, call.ns.text(), {}, call.ns.path.front().pos));
    const std::uint64_t base = call.hash.native;
    const Callable* found = m->get_flat_fn(base);
    if (found == nullptr) found = m->get_flat_fn(base ^ types_hash(args.refs(), 0));
    if (found == nullptr && args.size() > 0) {
      for (const std::uint64_t mask : ordered_masks(m->flat_dynamic_masks_of(base), args.size())) {
        found = m->get_flat_fn(base ^ types_hash(args.refs(), mask));
        if (found != nullptr) break;
      }
    }
    if (found == nullptr) {
      std::vector<std::string_view> path;
      for (const Ident& i : call.ns.path) path.push_back(i.name.view());
      found = m->get_flat_fn(variadic_call_hash(path, call.name.view()));
    }
    if (found == nullptr) {
      return fail(eval_error_with(K::ErrorFunctionNotFound,
                                  call.ns.text() + "::" + call_signature_text(call.name.view(), args.refs()), {}, pos));
    }
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    // Only a method-style native function may change the variable.
    Dynamic* const variable = first_is_ref ? args.refs()[0] : nullptr;
    Dynamic copy;
    if (variable != nullptr && !(found->is_native() && found->is_method())) {
      copy = *variable;
      args.refs()[0] = &copy;
    }
    if (found->kind == CallableKind::Script) {
      auto saved = std::exchange(state_.source_name, m->module_id);
      auto r = call_script_fn(*found->script, found->environ, args.refs(), nullptr, pos);
      state_.source_name = std::move(saved);
      return r;
    }
    if (!found->is_native()) return fail(system_error("entered unreachable code: iterator functions should not occur here"));
    KW_TRY(check_purity(*found, found->is_method(), call.name.view(), args.refs(), pos));
    const CallContext ctx = context(call.name.view(), source_of(m->module_id), pos);
    // Errors of the function without a position of their own get the
    // call's, as on every other call path: the user sees where it failed.
    EvalResult r = checked_native_call(*found, found->wants_context ? &ctx : nullptr, args.refs(), pos);
    if (r && variable != nullptr) KW_TRY(check_changed_variable(*variable, pos));
    return r;
  }

  // The parameter-type hash of the arguments; bit i of the mask makes
  // argument i (of the first 64) count as "any value".
  static std::uint64_t types_hash(std::span<Dynamic* const> args, std::uint64_t mask) {
    std::array<TypeWord, 8> small{};
    std::vector<TypeWord> big;
    TypeWord* words = small.data();
    if (args.size() > small.size()) {
      big.resize(args.size());
      words = big.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool any = i < 64 && (mask >> i & 1u) != 0;
      words[i] = any ? kDynamicType : type_word_of(*args[i]);
    }
    return param_types_hash(std::span<const TypeWord>(words, args.size()));
  }

  // types_hash(args, 0) of a call of up to three arguments, remembered by
  // the arguments' type words: the types of a call site rarely change, and
  // hashing them again is most of a native method call's lookup.
  std::uint64_t exact_types_hash(std::span<Dynamic* const> args) {
    if (args.size() > 3) return types_hash(args, 0);
    std::array<TypeWord, 3> words{};
    for (std::size_t i = 0; i < args.size(); ++i) words[i] = type_word_of(*args[i]);
    return exact_types_hash_of(std::span<const TypeWord>(words.data(), args.size()));
  }
  std::uint64_t exact_types_hash_of(std::span<const TypeWord> types) {
    const std::size_t n = types.size();
    if (n > 3) return param_types_hash(types);
    std::array<TypeWord, 3> words{};
    std::uint64_t key = n;
    for (std::size_t i = 0; i < n; ++i) {
      words[i] = types[i];
      key = (key ^ words[i]) * 0x9E3779B97F4A7C15ULL;
    }
    if (hash_memo_.empty()) hash_memo_.resize(kHashMemoSlots);
    HashMemo& slot = hash_memo_[key >> 58];
    if (slot.used && slot.n == n && slot.words == words) return slot.hash;
    slot = HashMemo{words, param_types_hash(types), static_cast<std::uint8_t>(n), true};
    return slot.hash;
  }

  // The hash of a method typed for its `this`, remembered by the call's
  // script hash and the type word of `this`.
  std::uint64_t typed_method_hash(std::uint64_t script_hash, const Dynamic& self) {
    HashMemo& slot = typed_hash_slot(script_hash, type_word_of(self));
    if (!slot.used) {
      const std::string_view type = registered_type_name(engine_, self.type_name());
      slot.hash = mix_type_into_fn_hash(script_hash, type);
      slot.used = true;
    }
    return slot.hash;
  }
  // The same when it was made already (the type's name is not at hand).
  std::optional<std::uint64_t> remembered_typed_method_hash(std::uint64_t script_hash, TypeWord word) {
    const HashMemo& slot = typed_hash_slot(script_hash, word);
    return slot.used ? std::optional<std::uint64_t>(slot.hash) : std::nullopt;
  }
  // The memo slot of a typed hash, emptied for this key when it held
  // another.
  HashMemo& typed_hash_slot(std::uint64_t script_hash, TypeWord word) {
    const std::uint64_t key = (script_hash ^ word) * 0x9E3779B97F4A7C15ULL;
    if (hash_memo_.empty()) hash_memo_.resize(kHashMemoSlots);
    HashMemo& slot = hash_memo_[64 + (key >> 59)];
    const std::array<TypeWord, 3> words{script_hash, word, 0};
    if (!(slot.used && slot.n == 4 && slot.words == words)) slot = HashMemo{words, 0, 4, false};
    return slot;
  }

  // The "any value" forms registered for a name and arity, each once, in
  // the order a call tries them: forms whose leading arguments are typed
  // first (the first argument weighs most), so the most specific form of
  // the leading arguments wins where several would take the call.
  static std::vector<std::uint64_t> ordered_masks(std::span<const std::uint64_t> registered, std::size_t arity) {
    const std::size_t width = std::min<std::size_t>(arity, 64);
    const auto rank = [width](std::uint64_t mask) {
      std::uint64_t r = 0;
      for (std::size_t i = 0; i < width; ++i) {
        if ((mask >> i & 1u) != 0) r |= std::uint64_t{1} << (width - 1 - i);
      }
      return r;
    };
    std::vector<std::uint64_t> masks;
    for (const std::uint64_t mask : registered) {
      if ((width < 64 && (mask >> width) != 0) || std::find(masks.begin(), masks.end(), mask) != masks.end()) continue;
      masks.push_back(mask);
    }
    std::sort(masks.begin(), masks.end(), [&](std::uint64_t x, std::uint64_t y) { return rank(x) < rank(y); });
    return masks;
  }

  ResolutionCache& top_cache() {
    if (caches_.empty()) caches_.emplace_back();
    return caches_.back();
  }

  // One walk over the modules a call can reach, in their order of
  // precedence; each answers its function under `h`, else its variadic
  // function under `variadic` (when given).
  std::optional<ResolvedFn> search(std::uint64_t h, std::optional<std::uint64_t> variadic = std::nullopt) const {
    ++module_searches_;
    const auto entry = [&](const Module& m) -> const FnEntry* {
      if (const FnEntry* f = m.get_fn(h)) return f;
      return variadic ? m.get_fn(*variadic) : nullptr;
    };
    const auto flat = [&](const Module& m) -> const Callable* {
      if (const Callable* c = m.get_flat_fn(h)) return c;
      return variadic ? m.get_flat_fn(*variadic) : nullptr;
    };
    for (auto lib = state_.fn_libraries.rbegin(); lib != state_.fn_libraries.rend(); ++lib) {
      if (const FnEntry* f = entry(**lib)) return ResolvedFn{f->callable, (*lib)->module_id};
    }
    for (const auto& m : engine_.global_modules) {
      if (const FnEntry* f = entry(*m)) return ResolvedFn{f->callable, m->module_id};
    }
    for (auto m = state_.import_modules.rbegin(); m != state_.import_modules.rend(); ++m) {
      if (!(*m)->has_global_functions()) continue;
      if (const Callable* c = flat(**m)) return ResolvedFn{*c, (*m)->module_id};
    }
    for (const auto& [name, m] : engine_.static_module_table) {
      if (!m->has_global_functions()) continue;
      if (const Callable* c = flat(*m)) return ResolvedFn{*c, m->module_id};
    }
    return std::nullopt;
  }

  // The variadic key of a native call's name, when some module the call
  // can reach may hold a variadic function of that name.
  std::optional<std::uint64_t> variadic_key(std::string_view name) const {
    if (name.empty()) return std::nullopt;
    std::uint64_t filter = 0;
    for (const auto& m : state_.fn_libraries) filter |= m->variadic_filter;
    for (const auto& m : engine_.global_modules) filter |= m->variadic_filter;
    for (const auto& m : state_.import_modules) filter |= m->variadic_filter;
    for (const auto& [n, m] : engine_.static_module_table) filter |= m->variadic_filter;
    if (filter == 0) return std::nullopt;
    const std::uint64_t key = variadic_call_hash({}, name);
    if ((filter >> (key & 63) & 1u) == 0) return std::nullopt;
    return key;
  }

  // The "any value" forms that the reachable modules registered under a
  // name-and-arity hash.
  std::vector<std::uint64_t> dynamic_masks(std::uint64_t base, std::size_t arity) const {
    std::vector<std::uint64_t> found;
    const auto add = [&](std::span<const std::uint64_t> masks) { found.insert(found.end(), masks.begin(), masks.end()); };
    for (const auto& m : state_.fn_libraries) add(m->dynamic_masks_of(base));
    for (const auto& m : engine_.global_modules) add(m->dynamic_masks_of(base));
    for (const auto& m : state_.import_modules) add(m->flat_dynamic_masks_of(base));
    for (const auto& [name, m] : engine_.static_module_table) add(m->flat_dynamic_masks_of(base));
    return ordered_masks(found, arity);
  }

  bool dynamic_params_possible(std::uint64_t base) const {
    const std::uint64_t bit = std::uint64_t{1} << (base & 63);
    for (const auto& m : engine_.global_modules) {
      if ((m->dynamic_param_filter & bit) != 0) return true;
    }
    for (const auto& m : state_.fn_libraries) {
      if ((m->dynamic_param_filter & bit) != 0) return true;
    }
    for (const auto& m : state_.import_modules) {
      if ((m->dynamic_param_filter & bit) != 0) return true;
    }
    for (const auto& [name, m] : engine_.static_module_table) {
      if ((m->dynamic_param_filter & bit) != 0) return true;
    }
    return false;
  }

  // The function a call hash (plus, for native lookups, the argument
  // types) names; remembered in the top cache from its second resolution.
  // A native lookup (with `args`) also finds a variadic function of `name`
  // in the same walk, then the registered "any value" forms.
  const ResolvedFn* resolve_fn(std::optional<ResolvedFn>& local, std::optional<TokenKind> op, std::uint64_t base,
                               std::optional<std::span<Dynamic*>> args, bool allow_dynamic,
                               std::string_view name = {}) {
    const std::uint64_t h0 = args ? base ^ exact_types_hash(*args) : base;
    ResolutionCache& cache = top_cache();
    if (const std::optional<ResolvedFn>* known = cache.find(h0)) {
      ++cache_hits_;
      return *known ? &**known : nullptr;
    }
    SearchMemo* memo = search_memo();
    if (memo != nullptr) {
      if (const std::optional<ResolvedFn>* known = memo->find(h0)) {
        ++cache_hits_;
        const std::optional<ResolvedFn>& stored = *cache.store(h0, *known);
        return stored ? &*stored : nullptr;
      }
    }
    std::uint64_t h = h0;
    std::optional<ResolvedFn> answer = search(h, args ? variadic_key(name) : std::nullopt);
    if (!answer && args && !args->empty() && allow_dynamic && dynamic_params_possible(base)) {
      for (const std::uint64_t mask : dynamic_masks(base, args->size())) {
        h = base ^ types_hash(*args, mask);
        answer = search(h);
        if (answer) break;
      }
    }
    // A miss is remembered as well: a method call looks for a script
    // function of its name before the native one at every call.
    if (!answer && args && args->size() == 2 && op) {
      const bool assign = is_op_assign_token(*op);
      const auto choice = assign ? op_assign_builtin_for(*op, (*args)[0]->tag(), (*args)[1]->tag())
                                 : binary_op_builtin_for(*op, *(*args)[0], *(*args)[1]);
      if (choice) {
        Callable c;
        c.kind = CallableKind::NativeMethod;
        c.wants_context = choice->needs_context;
        c.pure = !assign;
        c.native = std::make_shared<const NativeFn>(choice->fn);
        answer = ResolvedFn{std::move(c), std::nullopt};
      }
    }
    if (memo != nullptr) memo->store(h0, answer);
    if (cache.mark(h)) {
      const std::optional<ResolvedFn>& stored = *cache.store(h0, std::move(answer));
      return stored ? &*stored : nullptr;
    }
    local = std::move(answer);
    return local ? &*local : nullptr;
  }

  // A top-level run starts from what the last run of the thread's memo
  // for its modules left: the answers of its top level and its typed
  // hashes; and with the room earlier runs left: method-site tables (whose
  // entries name levels of earlier runs, so none is read again) and empty
  // chain value stacks.
  void borrow_thread_tables() {
    if (SearchMemo* memo = search_memo(); memo != nullptr && memo->lend(caches_, hash_memo_)) lender_ = memo_;
    if (caches_.empty()) caches_.emplace_back();
    lent_level_ = caches_.front().id;
    SpareRoom& room = thread_spare_room();
    method_sites_ = std::move(room.method_sites);
    call_sites_ = std::move(room.call_sites);
    spare_stacks_ = std::move(room.stacks);
  }
  // The top level goes back only when it is the one lent (no import made
  // it anew) and the run imported nothing; a run ended by an exception
  // gives back nothing but the memo's claim.
  void give_back_thread_tables() {
    const bool unwinding = std::uncaught_exceptions() != 0;
    if (lender_ != nullptr) {
      std::vector<ResolutionCache> top;
      if (!unwinding && state_.module_count == 0 && !caches_.empty() && caches_.front().id == lent_level_) {
        caches_.resize(1);
        top = std::move(caches_);
      }
      lender_->take_back(std::move(top), unwinding ? std::vector<HashMemo>() : std::move(hash_memo_));
    }
    SpareRoom& room = thread_spare_room();
    if (room.method_sites.empty()) room.method_sites = std::move(method_sites_);
    if (room.call_sites.empty()) room.call_sites = std::move(call_sites_);
    if (room.stacks.empty()) room.stacks = std::move(spare_stacks_);
  }
  struct SpareRoom {
    std::vector<MethodSite> method_sites;
    std::vector<MethodSite> call_sites;
    std::vector<std::vector<Dynamic>> stacks;
  };
  static SpareRoom& thread_spare_room() {
    thread_local SpareRoom room;
    return room;
  }

  // The thread's memo of searches when the run reaches only the modules
  // it started with (no import, no environment's library, no variable an
  // `eval` added), else null.
  SearchMemo* search_memo() {
    if (!state_.import_modules.empty() || state_.force_search) return nullptr;
    if (memo_ == nullptr || memo_libraries_ != state_.fn_libraries.size() ||
        memo_library_ != state_.fn_libraries.back().get()) {
      memo_ = SearchMemo::for_run(engine_, state_);
      memo_libraries_ = state_.fn_libraries.size();
      memo_library_ = state_.fn_libraries.back().get();
    }
    return memo_.get();
  }

  bool has_function_hash(std::uint64_t hash) {
    ResolutionCache& cache = top_cache();
    if (const std::optional<ResolvedFn>* known = cache.find(hash)) return known->has_value();
    if (search(hash)) return true;
    for (const auto& m : state_.import_modules) {
      if (m->get_flat_fn(hash)) return true;
    }
    for (const auto& [name, m] : engine_.static_module_table) {
      if (m->get_flat_fn(hash)) return true;
    }
    if (cache.mark(hash)) cache.store(hash, std::nullopt);
    return false;
  }

  // type_of, is_shared and is_def_fn are answered without a lookup; the
  // names that only exist as call syntax are refused as functions.
  [[gnu::always_inline]] std::optional<EvalResult> call_keyword_fn(std::string_view name, std::span<Dynamic*> args,
                                                                   Position pos) {
    if (!maybe_keyword_name(name)) [[likely]] return std::nullopt;
    return keyword_fn(name, args, pos);
  }

  // The names that only exist as call syntax or are answered without a
  // lookup: Fn, call, curry, eval, is_def_var, is_shared, is_def_fn,
  // type_of. Exact, because common names share their first letters
  // (to_string, contains, index_of) and a near miss sends a call down the
  // slow road of call syntax; the lengths and first letters of those names
  // turn most others away before any text is compared.
  [[gnu::always_inline]] static bool maybe_keyword_name(std::string_view name) {
    constexpr std::uint32_t kLengths = 1u << 2 | 1u << 4 | 1u << 5 | 1u << 7 | 1u << 9 | 1u << 10;
    if (name.size() > 10 || ((kLengths >> name.size()) & 1u) == 0) return false;
    switch (name[0]) {
      case 'F': case 'c': case 'e': case 'i': case 't': return is_keyword_name(name);
      default: return false;
    }
  }
  // The first letter for each length first: `to_string` is no `is_shared`.
  [[gnu::noinline]] static bool is_keyword_name(std::string_view name) {
    const char c = name[0];
    switch (name.size()) {
      case 2: return name == "Fn";
      case 4: return (c == 'c' && name == "call") || (c == 'e' && name == "eval");
      case 5: return name == "curry";
      case 7: return c == 't' && name == "type_of";
      case 9: return c == 'i' && (name == "is_shared" || name == "is_def_fn");
      case 10: return name == "is_def_var";
      default: return false;
    }
  }

  KW_COLD std::optional<EvalResult> keyword_fn(std::string_view name, std::span<Dynamic*> args, Position pos) {
    const std::size_t n = args.size();
    const auto not_found = [&] {
      return EvalResult(fail(eval_error_with(K::ErrorFunctionNotFound, call_signature_text(name, args), {}, pos)));
    };
    if (name == "Fn" || name == "call" || name == "curry" || name == "eval" || name == "is_def_var") return not_found();
    if (name == "type_of") {
      if (n != 1) return not_found();
      return EvalResult(Dynamic::from_string(engine_.intern(registered_type_name(engine_, args[0]->type_name()))));
    }
    if (name == "is_shared") {
      if (n != 1) return not_found();
      return EvalResult(Dynamic::from_bool(args[0]->tag() == DynamicTag::Shared));
    }
    if (name == "is_def_fn") {
      if (n != 2 && n != 3) return not_found();
      std::string texts[2];
      for (std::size_t i = 0; i + 1 < n; ++i) {
        const Dynamic& c = content(*args[i]);
        if (c.tag() != DynamicTag::Str) return EvalResult(fail(mismatch("string", c.type_name(), pos)));
        texts[i] = c.as_string().str();
      }
      const Dynamic& arity = content(*args[n - 1]);
      if (arity.tag() != DynamicTag::Int) return EvalResult(fail(mismatch("i64", arity.type_name(), pos)));
      if (arity.as_int() < 0) return EvalResult(Dynamic::from_bool(false));
      const std::string& fn_name = n == 2 ? texts[0] : texts[1];
      std::uint64_t h = call_hash({}, fn_name, static_cast<std::size_t>(arity.as_int()));
      if (n == 3) h = mix_type_into_fn_hash(h, texts[0]);
      return EvalResult(Dynamic::from_bool(has_function_hash(h)));
    }
    return std::nullopt;
  }

  // An argument (after one passed by reference) held by a writer.
  [[gnu::always_inline]] static Status check_data_race(std::string_view name, std::span<Dynamic* const> args,
                                                       bool first_is_ref) {
    for (std::size_t i = first_is_ref ? 1 : 0; i < args.size(); ++i) {
      if (args[i]->tag() == DynamicTag::Shared) [[unlikely]] return data_race_at(name, args, first_is_ref);
    }
    return {};
  }

  KW_COLD static Status data_race_at(std::string_view name, std::span<Dynamic* const> args, bool first_is_ref) {
    for (std::size_t i = first_is_ref ? 1 : 0; i < args.size(); ++i) {
      if (args[i]->tag() == DynamicTag::Shared && args[i]->as_shared().borrow < 0) {
        const std::size_t number = first_is_ref ? i : i + 1;
        return std::unexpected(eval_error_with(
            K::ErrorDataRace, "argument #" + std::to_string(number) + " of function '" + std::string(name) + "'"));
      }
    }
    return {};
  }

  CallOut call_resolved_fn(const ImmutableString& name, std::optional<TokenKind> op, const CallHashes& hashes,
                           std::span<Dynamic*> args, bool first_is_ref, bool is_method_call, Position pos) {
    if (auto r = call_keyword_fn(name.view(), args, pos)) {
      if (!*r) return std::unexpected(std::move(r->error()));
      return std::pair<Dynamic, bool>(std::move(**r), false);
    }
    KW_TRY(check_data_race(name.view(), args, first_is_ref));
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    if (hashes.script) {
      std::optional<ResolvedFn> local;
      if (const ResolvedFn* found = script_fn_for(*hashes.script, args, is_method_call, local)) {
        EvalResult r = call_found_script_fn(*found, args, first_is_ref, is_method_call, pos);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::pair<Dynamic, bool>(std::move(*r), false);
      }
    }
    return call_native_fn(name.view(), op, hashes.native, args, first_is_ref, pos);
  }

  // call_resolved_fn for a plain call by name that is no operator and no
  // call syntax: the value alone, with no flag to carry back.
  [[gnu::always_inline]] EvalResult call_plain_fn(const ImmutableString& name, const CallHashes& hashes, std::span<Dynamic*> args,
                           bool first_is_ref, Position pos) {
    KW_TRY(check_data_race(name.view(), args, first_is_ref));
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    if (hashes.script) [[likely]] {
      // The answer of the last call of this hash at this level, while it
      // is the recent one; the general lookup (and the room for an answer
      // it does not keep) stays out of this frame.
      const ResolutionCache::Recent& recent = top_cache().recent[*hashes.script & 15];
      if (recent.answer == nullptr || recent.hash != *hashes.script) [[unlikely]] {
        return call_plain_resolving(name, hashes, args, first_is_ref, pos);
      }
      ++cache_hits_;
      if (*recent.answer && (*recent.answer)->callable.kind == CallableKind::Script) [[likely]] {
        return call_found_script_fn(**recent.answer, args, first_is_ref, false, pos);
      }
    }
    return drop_flag(call_native_fn(name.view(), std::nullopt, hashes.native, args, first_is_ref, pos));
  }

  [[gnu::noinline]] EvalResult call_plain_resolving(const ImmutableString& name, const CallHashes& hashes,
                                                    std::span<Dynamic*> args, bool first_is_ref, Position pos) {
    std::optional<ResolvedFn> local;
    if (const ResolvedFn* found = script_fn_for(*hashes.script, args, false, local)) {
      return call_found_script_fn(*found, args, first_is_ref, false, pos);
    }
    return drop_flag(call_native_fn(name.view(), std::nullopt, hashes.native, args, first_is_ref, pos));
  }

  // The script function a call's script hash names (for a method call,
  // first the form typed for its `this`), or null when the answer is
  // none or is no script function.
  [[gnu::always_inline]] const ResolvedFn* script_fn_for(std::uint64_t script_hash, std::span<Dynamic*> args, bool is_method_call,
                                  std::optional<ResolvedFn>& local) {
    const ResolvedFn* found = nullptr;
    if (is_method_call && !args.empty()) {
      found = resolve_fn(local, std::nullopt, typed_method_hash(script_hash, *args[0]), std::nullopt, false);
    }
    if (found == nullptr) {
      // The answer of the last call of this hash at this level, if it is
      // still the recent one: no call into the general lookup.
      const ResolutionCache::Recent& recent = top_cache().recent[script_hash & 15];
      if (recent.answer != nullptr && recent.hash == script_hash) [[likely]] {
        ++cache_hits_;
        found = *recent.answer ? &**recent.answer : nullptr;
      } else {
        found = resolve_fn(local, std::nullopt, script_hash, std::nullopt, false);
      }
    }
    if (found != nullptr && found->callable.kind == CallableKind::Script) return found;
    return nullptr;
  }

  [[gnu::always_inline]] EvalResult call_found_script_fn(const ResolvedFn& found, std::span<Dynamic*> args, bool first_is_ref,
                                  bool is_method_call, Position pos) {
    // The module that answered holds the definition for the whole call
    // (modules a call can reach outlive it); only an environment, which
    // the answer alone may hold, is kept alive here.
    const ScriptFnDef& def = *found.callable.script;
    std::shared_ptr<const CapturedEnviron> held_env;
    if (found.callable.environ) [[unlikely]] held_env = found.callable.environ;
    if (def.body.statements.empty()) return Dynamic();
    const bool same = same_source(found);
    if (same && (args.empty() || (!is_method_call && !first_is_ref))) [[likely]] {
      return call_script_fn(def, held_env, args, nullptr, pos);
    }
    std::optional<ImmutableString> saved;
    if (!same) [[unlikely]] saved = std::exchange(state_.source_name, found.source);
    EvalResult r;
    if (is_method_call && !args.empty()) {
      r = call_script_fn(def, held_env, args.subspan(1), args[0], pos);
    } else if (first_is_ref && !args.empty()) {
      // The callee works on a copy: a script function never changes
      // the caller's variable through a parameter.
      Dynamic copy = *args[0];
      Dynamic* held = std::exchange(args[0], &copy);
      r = call_script_fn(def, held_env, args, nullptr, pos);
      args[0] = held;
    } else {
      r = call_script_fn(def, held_env, args, nullptr, pos);
    }
    if (!same) [[unlikely]] state_.source_name = std::move(saved);
    return r;
  }

  // A call into the module that is running already (a recursion, a
  // script's own functions) keeps its source name as it is.
  [[gnu::always_inline]] bool same_source(const ResolvedFn& found) const {
    return found.source.has_value() == state_.source_name.has_value() &&
           (!found.source || found.source->same_cell(*state_.source_name));
  }

  // A method-style function that may change its first argument is not
  // called on a read-only one.
  static Status check_purity(const Callable& callable, bool method_style, std::string_view name,
                             std::span<Dynamic* const> args, Position pos) {
    if (!method_style || callable.pure || args.empty()) return {};
    const Dynamic& first = *args[0];
    const bool read_only = first.access() == ValueAccess::Constant ||
                           (first.tag() == DynamicTag::Shared && first.as_shared().borrow >= 0 &&
                            content(first).access() == ValueAccess::Constant);
    if (!read_only) return {};
    return std::unexpected(eval_error_with(K::ErrorNonPureMethodCallOnConstant, std::string(name), {}, pos));
  }

  CallOut call_native_fn(std::string_view name, std::optional<TokenKind> op, std::uint64_t hash,
                         std::span<Dynamic*> args, bool first_is_ref, Position pos) {
    KW_TRY(track(pos));
    if (auto r = call_keyword_fn(name, args, pos)) {
      if (!*r) return std::unexpected(std::move(r->error()));
      return std::pair<Dynamic, bool>(std::move(**r), false);
    }
    std::optional<ResolvedFn> local;
    const ResolvedFn* found = resolve_fn(local, op, hash, args, true, name);
    if (found == nullptr) return std::unexpected(not_found_error(name, args, pos));
    return invoke_native(*found, name, args, first_is_ref, pos);
  }

  // The native function a call resolved to, called.
  CallOut invoke_native(const ResolvedFn& found, std::string_view name, std::span<Dynamic*> args, bool first_is_ref,
                        Position pos) {
    if (!found.callable.is_native()) return std::unexpected(system_error("entered unreachable code: non-native function"));
    return invoke_shaped(found, native_shape(found.callable, name), name, args, first_is_ref, pos);
  }

  CallOut invoke_shaped(const ResolvedFn& found, const NativeShape& shape, std::string_view name,
                        std::span<Dynamic*> args, bool first_is_ref, Position pos) {
    const Callable& callable = found.callable;
    const bool method_style = shape.method_style;
    if (!method_style && first_is_ref && !args.empty()) {
      // A function that is no method works on a copy of the variable.
      Dynamic copy = *args[0];
      Dynamic* const variable = std::exchange(args[0], &copy);
      CallOut out = invoke_shaped(found, shape, name, args, false, pos);
      args[0] = variable;
      return out;
    }
    KW_TRY(check_purity(callable, method_style, name, args, pos));
    // Pushing onto an array is checked in proportion to what it added;
    // anything else that may change its object measures it whole. A
    // function that is no method got a copy of it: nothing to check.
    const bool changes_first = first_is_ref && method_style && !args.empty() && !callable.pure;
    const Dynamic* pushed_onto = nullptr;
    std::size_t old_length = 0;
    if (changes_first) {
      const Dynamic& first = content(*args[0]);
      if (first.tag() == DynamicTag::Array && shape.push_like) {
        pushed_onto = &first;
        old_length = first.as_array().size();
      } else {
        forget_array_sizes();
      }
    }
    EvalResult r = callable.wants_context ? checked_call_in_context(callable, name, found.source, args, pos)
                                          : checked_native_call(callable, nullptr, args, pos);
    if (!r) return std::unexpected(std::move(r.error()));
    if (changes_first) ++object_changes_;
    if (pushed_onto != nullptr && &content(*args[0]) == pushed_onto && pushed_onto->tag() == DynamicTag::Array &&
        pushed_onto->as_array().size() >= old_length) {
      // Without limits there is nothing to check, nor growth to remember
      // for a later check.
      if (data_limits_) {
        const std::uint64_t before = data_size_epoch();
        ArrayGrowth grown;
        KW_TRY(check_array_growth(engine_, pushed_onto->as_array(), old_length, pos, &grown));
        last_push_ = PushGrowth{before, data_size_epoch(), grown};
      }
    } else if (changes_first) {
      forget_array_sizes();
      KW_TRY(check_changed_variable(*args[0], pos));
    }
    if (shape.output) [[unlikely]] return output_call(name, content(*r), pos);
    return std::pair<Dynamic, bool>(std::move(*r), method_style);
  }

  EvalResult checked_call_in_context(const Callable& callable, std::string_view name,
                                     const std::optional<ImmutableString>& source, std::span<Dynamic*> args,
                                     Position pos) {
    const CallContext ctx = context(name, source_of(source), pos);
    return checked_native_call(callable, &ctx, args, pos);
  }

  // print and debug: their text goes to the engine's callback, if any.
  KW_COLD CallOut output_call(std::string_view name, const Dynamic& text, Position pos) {
    if (text.tag() != DynamicTag::Str) {
      if ((name == "print" && engine_.print_callback) || (name == "debug" && engine_.debug_callback)) {
        return std::unexpected(eval_error_with(K::ErrorMismatchOutputType, "string", std::string(text.type_name()), pos));
      }
    } else if (name == "print" && engine_.print_callback) {
      engine_.print_callback(text.as_string().view());
    } else if (name == "debug" && engine_.debug_callback) {
      const std::optional<std::string_view> source =
          state_.source_name ? std::optional<std::string_view>(state_.source_name->view()) : std::nullopt;
      engine_.debug_callback(text.as_string().view(), source, pos);
    }
    return std::pair<Dynamic, bool>(Dynamic(), false);
  }

  KW_COLD EvalError not_found_error(std::string_view name, std::span<Dynamic*> args, Position pos) const {
    const std::size_t n = args.size();
    const auto type_text = [&](std::size_t i) { return std::string(args[i]->type_name()); };
    const auto malformed = [&](std::string text) {
      return box_parse_error(ParseFailure(parse_error_with(ParseError::Kind::MalformedIndexExpr, std::move(text)), pos));
    };
    if (name == "index$get$") {
      if (n == 2) return eval_error_with(K::ErrorIndexingType, type_text(0) + " [" + type_text(1) + "]", {}, pos);
      return malformed("System error: " + std::to_string(n) + " argument(s) found for indexer (should be 2)");
    }
    if (name == "index$set$") {
      if (n == 3) {
        return eval_error_with(K::ErrorIndexingType, type_text(0) + " [" + type_text(1) + "] = " + type_text(2), {},
                               pos);
      }
      return malformed("System error: " + std::to_string(n) + " argument(s) found for index setter (should be 3)");
    }
    if (name.starts_with("get$")) {
      const std::string prop(name.substr(4));
      if (n == 1) {
        return eval_error_with(K::ErrorDotExpr,
                               "Unknown property '" + prop + "' - a getter is not registered for type '" + type_text(0) + "'",
                               {}, pos);
      }
      return malformed("System error: " + std::to_string(n) + " argument(s) found for property getter '" + prop +
                       "' (should be 1)");
    }
    if (name.starts_with("set$")) {
      const std::string prop(name.substr(4));
      if (n == 2) {
        return eval_error_with(K::ErrorDotExpr,
                               "No writable property '" + prop + "' - a setter is not registered for type '" +
                                   type_text(0) + "' to handle '" + type_text(1) + "'",
                               {}, pos);
      }
      return malformed("System error: " + std::to_string(n) + " argument(s) found for property setter '" + prop +
                       "' (should be 2)");
    }
    return eval_error_with(K::ErrorFunctionNotFound, call_signature_text(name, args), {}, pos);
  }

  // A call's scope, empty, from the run's frames: one scope per call
  // level, kept with its room, so a call allocates nothing for its
  // variables and takes its scope without moving any handle.
  struct PooledScope {
    explicit PooledScope(Run& r) : run(r) {
      if (run.frames_in_use_ == run.frames_.size()) [[unlikely]] {
        run.frames_.push_back(std::make_unique<VariableScope>());
      }
      scope = run.frames_[run.frames_in_use_++].get();
    }
    PooledScope(const PooledScope&) = delete;
    PooledScope& operator=(const PooledScope&) = delete;
    [[gnu::always_inline]] ~PooledScope() {
      if (scope->clear_seeing_containers()) forget_array_sizes();
      --run.frames_in_use_;
    }
    Run& run;
    VariableScope* scope;
  };

  // A chain's value stack from the run's spares, so that a method call
  // allocates none; chains nest through their arguments.
  struct PooledStack {
    explicit PooledStack(Run& r) : run(r) {
      if (!run.spare_stacks_.empty()) {
        values = std::move(run.spare_stacks_.back());
        run.spare_stacks_.pop_back();
      }
    }
    PooledStack(const PooledStack&) = delete;
    PooledStack& operator=(const PooledStack&) = delete;
    ~PooledStack() {
      values.clear();
      if (values.capacity() <= kSpareStackCapacity) run.spare_stacks_.push_back(std::move(values));
    }
    static constexpr std::size_t kSpareStackCapacity = 64;
    Run& run;
    std::vector<Dynamic> values;
  };

  // Runs a script function in a fresh scope; the arguments are consumed.
  EvalResult call_script_fn(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                            std::span<Dynamic*> args, Dynamic* this_ptr, Position pos,
                            EnvEntry entry = EnvEntry::Check) {
    KW_TRY(track(pos));
    if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
    if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
    if (def.body.statements.empty()) return Dynamic();
    return script_fn_body(def, env, args, this_ptr, pos, entry);
  }

  // The call in its own frame, whose one named result is built where the
  // caller takes it (no move of the value on the way out).
  [[gnu::always_inline]] EvalResult script_fn_body(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                                                   std::span<Dynamic*> args, Dynamic* this_ptr, Position pos,
                                                   EnvEntry entry) {
    PooledScope pooled(*this);
    VariableScope& scope = *pooled.scope;
    for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) {
      // Captured variables arrive as shared cells and stay shared.
      // (The move leaves the argument unit.)
      scope.push(def.params[i], ValueAccess::Writable, std::move(*args[i]));
    }
    const bool enter = env && entry != EnvEntry::InForce && (entry == EnvEntry::Enter || !in_force_already(*env));
    EvalResult r = enter ? fn_block_in_environ(def, *env, scope, this_ptr) : fn_block(def, scope, this_ptr);
    if (!r) [[unlikely]] r = script_fn_failed(def, env, std::move(r.error()), pos);
    return r;
  }

  // A function's body with its `this`; the body's own block puts back the
  // imports and answers it adds.
  [[gnu::always_inline]] EvalResult fn_block(const ScriptFnDef& def, VariableScope& scope, Dynamic* this_ptr) {
    Dynamic* saved_this = std::exchange(this_, this_ptr);
    const bool saved_force = std::exchange(state_.force_search, false);
    EvalResult r = fn_body(scope, def.body.statements);
    this_ = saved_this;
    state_.force_search = saved_force;
    return r;
  }

  // A function's body as a block. A body that is one `if` (a recursion's
  // usual shape) is that statement in this frame, with stmt()'s checks and
  // count: one frame fewer on every call.
  [[gnu::always_inline]] EvalResult fn_body(VariableScope& scope, std::span<const Stmt> stmts) {
    if (stmts.size() != 1 || stmts[0].kind() != StmtKind::If) return block_here(scope, stmts, true);
    const BlockMark mark = enter_block(scope, true);
    EvalResult r = if_statement(scope, stmts[0]);
    leave_block(scope, mark, true);
    return r;
  }
  [[gnu::always_inline]] EvalResult if_statement(VariableScope& scope, const Stmt& s) {
    if (DepthGuard(*this).too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, s.own_pos());
    if (!within_budget()) [[unlikely]] KW_TRY(track_slow(s.own_pos()));
    return if_counted(scope, s.as<FlowControl>());
  }

  // fn_block where the function was made: that place's functions, imports
  // and constants, and answers resolved there, put back when it ends.
  [[gnu::noinline]] EvalResult fn_block_in_environ(const ScriptFnDef& def, const CapturedEnviron& env,
                                                   VariableScope& scope, Dynamic* this_ptr) {
    const std::size_t imports = state_.import_modules.size();
    const std::size_t libraries = state_.fn_libraries.size();
    const std::size_t caches = caches_.size();
    for (const auto& [name, m] : env.imports) {
      state_.import_names.push_back(name);
      state_.import_modules.push_back(m);
    }
    for (const auto& lib : env.libraries) state_.fn_libraries.push_back(lib);
    std::shared_ptr<const Map> saved_constants = std::exchange(state_.global_constants, env.constants);
    caches_.emplace_back();
    EvalResult r = fn_block(def, scope, this_ptr);
    if (state_.import_modules.size() > imports) {
      state_.import_names.resize(imports);
      state_.import_modules.resize(imports);
    }
    if (state_.fn_libraries.size() > libraries) state_.fn_libraries.resize(libraries);
    if (caches_.size() > caches) caches_.resize(caches);
    state_.global_constants = std::move(saved_constants);
    return r;
  }

  // An environment that holds just what is in force here (a closure called
  // where it was made: an array function's callback) would add only
  // copies of what the run sees already, and answers resolved here hold
  // in it: entering it is skipped.
  [[gnu::always_inline]] bool in_force_already(const CapturedEnviron& env) const {
    const std::size_t n = env.libraries.size();
    const std::size_t m = env.imports.size();
    if (env.constants != state_.global_constants || n != state_.fn_libraries.size() ||
        m != state_.import_modules.size()) {
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (env.libraries[i] != state_.fn_libraries[i]) return false;
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (env.imports[i].second != state_.import_modules[i] || !env.imports[i].first.same_cell(state_.import_names[i])) {
        return false;
      }
    }
    return true;
  }

  // script_fn_body for a function without environment or `this`, on its
  // frame filled with its parameters.
  [[gnu::always_inline]] EvalResult script_fn_frame(const ScriptFnDef& def, VariableScope& frame, Position pos) {
    EvalResult r = fn_block(def, frame, nullptr);
    if (!r) [[unlikely]] r = script_fn_failed(def, nullptr, std::move(r.error()), pos);
    return r;
  }

  // A call's body ended by `return`, or failed: the error as the caller
  // sees it.
  KW_COLD EvalResult script_fn_failed(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env, EvalError e,
                                      Position pos) {
    if (e->kind == K::Return) return std::move(e->value);
    if (e->kind == K::Exit || is_system_error(*e)) {
      set_error_position(*e, pos);
      return fail(std::move(e));
    }
    std::string source = state_.source_name ? state_.source_name->str() : std::string();
    if (env && !env->libraries.empty() && env->libraries.back()->module_id) source = env->libraries.back()->module_id->str();
    return fail(in_function_call(def.name.str(), source, std::move(e), pos));
  }

  // The script function a pointer is linked to for a call of n arguments:
  // a script reference whose hash names a script function of the run's own
  // library or, for a pointer made elsewhere, of the library it came from.
  const ScriptFnDef* linked_script_fn(const FnPtr& f, std::size_t n) const {
    if (f.kind != FnPtrKind::ScriptRef || f.arity != n) return nullptr;
    const auto lookup = [&](const Module& lib) -> const ScriptFnDef* {
      const FnEntry* e = lib.get_fn(f.fn_hash);
      return e != nullptr && e->callable.kind == CallableKind::Script ? e->callable.script.get() : nullptr;
    };
    if (const ScriptFnDef* d = lookup(*state_.fn_libraries.front())) return d;
    if (f.environ && !f.environ->libraries.empty()) return lookup(*f.environ->libraries.back());
    return nullptr;
  }

  // `f` must outlive the call: it keeps the definition alive.
  CallOut call_linked(const ScriptFnDef& def, const FnPtr& f, std::span<Dynamic*> args, Dynamic* this_ptr,
                      Position pos) {
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    auto r = call_script_fn(def, f.environ, args, this_ptr, pos);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair<Dynamic, bool>(std::move(*r), false);
  }

  // A variable a native function got by reference may have grown in the
  // call: the data limits hold for it as for the call's value.
  Status check_changed_variable(const Dynamic& variable, Position pos) {
    if (!any_data_limit(engine_)) return {};
    return checked_value_size(variable, pos);
  }

  // A native function's call: its value measured against the data-size
  // limits, an error given the call's position when it has none.
  EvalResult checked_native_call(const NativeFn& fn, const CallContext* ctx, std::span<Dynamic*> args, Position pos) {
    return checked_native_result(fn(ctx, args), pos);
  }
  EvalResult checked_native_call(const Callable& callable, const CallContext* ctx, std::span<Dynamic*> args,
                                 Position pos) {
    return checked_native_result(call_callable(callable, ctx, args), pos);
  }

  // A native function's own call: by its plain pointer when it has one.
  static EvalResult call_callable(const Callable& callable, const CallContext* ctx, std::span<Dynamic*> args) {
    if (callable.direct != nullptr) [[likely]] return callable.direct(args);
    if (callable.direct_context != nullptr) {
      // Functions that call back do so through one nested evaluation per
      // call.
      const CallbackSession callbacks(*ctx);
      return callable.direct_context(*ctx, args);
    }
    return (*callable.native)(ctx, args);
  }

  EvalResult checked_native_result(EvalResult r, Position pos) {
    if (r && data_limits_) {
      auto checked = checked_value_size(*r, pos);
      if (!checked) r = std::unexpected(std::move(checked.error()));
    }
    if (!r) fill_error_position(*r.error(), pos);
    return r;
  }

  // The native function a NativeClosure pointer holds, called with the
  // pointer's own name unless a call form names it.
  EvalResult call_closure_fn(const FnPtr& f, std::string_view name, std::span<Dynamic*> args, Position pos) {
    const auto* closure = dynamic_cast<const NativeFnClosure*>(f.native.get());
    if (closure == nullptr) return std::unexpected(system_error("a native closure pointer holds no function"));
    const CallContext ctx = context(name, nullptr, pos);
    return checked_native_call(closure->fn(), &ctx, args, pos);
  }

  CallOut call_native_closure(const FnPtr& f, std::string_view name, std::span<Dynamic*> args, Position pos) {
    ++state_.call_depth;
    Lower lower{state_.call_depth};
    EvalResult r = call_closure_fn(f, name, args, pos);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::pair<Dynamic, bool>(std::move(*r), false);
  }

  Engine& engine_;
  RunState state_;
  // Copies and measures count apart, at least a million values whatever
  // the operation limit, so that only a run that copies far more than it
  // operates meets the limit through them.
  ValueWorkBudget value_work_{&state_.op_count,
                              engine_.max_operations == 0 ? 0 : std::max<std::uint64_t>(engine_.max_operations, 1u << 20)};
  // Never empty: the run's own level is made up front, so a block that
  // ends cannot take it with it.
  std::vector<ResolutionCache> caches_;
  // See next_op_budget; moved on by track_slow. A count that a nested run
  // handed back past it only sends the next operation to track_slow.
  std::uint64_t asked_turn_ = progress_turn();
  std::uint64_t op_budget_ = next_op_budget();
  Dynamic* this_ = nullptr;
  // See stack_floor_of.
  std::uintptr_t stack_floor_ = 0;
  // An assignment inside the chain being evaluated grew its container.
  ChainSizes chain_sizes_;
  // Calls that may have changed the value they got by reference, counted,
  // so that a chain can tell whether a method changed part of its root.
  std::uint64_t object_changes_ = 0;
  // The last push onto an array: the data-size epochs around its check and
  // the sizes it added.
  struct PushGrowth {
    std::uint64_t epoch_before = 0;
    std::uint64_t epoch_after = 0;
    ArrayGrowth grown;
  };
  PushGrowth last_push_;
  // The literal local_or_literal last read.
  Dynamic pushed_literal_;
  // See entry_environ.
  std::shared_ptr<const CapturedEnviron> entry_env_in_force_;
  std::uint64_t cache_hits_ = 0;
  mutable std::uint64_t module_searches_ = 0;
  // The scopes of the script-function calls in progress (the first
  // frames_in_use_) and spare ones above them.
  std::vector<std::unique_ptr<VariableScope>> frames_;
  std::size_t frames_in_use_ = 0;
  std::vector<HashMemo> hash_memo_;
  std::vector<MethodSite> method_sites_;
  // See the plain call sites.
  std::vector<MethodSite> call_sites_;
  // The search memo bound to the run's libraries (their count and the
  // innermost), rebound when those change.
  std::shared_ptr<SearchMemo> memo_;
  std::size_t memo_libraries_ = 0;
  const Module* memo_library_ = nullptr;
  // The memo that lent this run its top level and hash memo, and the id
  // the level had then.
  std::shared_ptr<SearchMemo> lender_;
  std::uint64_t lent_level_ = 0;
  // Emptied chain value stacks, kept with their room.
  std::vector<std::vector<Dynamic>> spare_stacks_;
  // See UnseenEntries.
  const VariableScope* unseen_scope_ = nullptr;
  std::size_t unseen_len_ = 0;
  // The engine is only read during a run.
  // Off, every statement, expression and call takes the general road. The
  // frames that a call or an `if` branch saves stay saved either way (they
  // make the same checks and counts as the frames they save): without them
  // a recursion would run out of native stack before the call-level limit
  // under the sanitizers.
  const bool fast_roads_ = engine_.fast_roads;
  // Placed locals may be read and changed through their slots: nothing
  // answers for a variable before the scope does.
  const bool direct_slots_ = fast_roads_ && !engine_.variable_resolver;
  const bool data_limits_ = any_data_limit(engine_);
  const bool fast_operators_ = engine_.fast_operators;
  // Declarations push a writable entry with no filter to ask.
  const bool plain_declarations_ =
      fast_roads_ && !engine_.var_def_filter && (engine_.options & lang_options::kShadowingAllowed) != 0;
  // Loop bodies run as register programs, made at a body's first run.
  const bool register_program_ = direct_slots_ && engine_.register_program;
  std::unordered_map<const Stmt*, std::unique_ptr<internal::Program>> programs_;
  std::unordered_map<const Stmt*, std::unique_ptr<internal::Program>> counting_programs_;
  std::unordered_map<const FlowControl*, std::unique_ptr<internal::Program>> while_programs_;
  std::unordered_map<const ScriptFnDef*, std::unique_ptr<internal::Program>> fn_programs_;
  FrameStack program_frames_;
};

}  // namespace

namespace {

// An exception out of a run (memory exhausted, a library invariant) ends
// the run with a system error; the process is the host's and goes on.
template <typename Body>
auto with_system_errors(Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(system_error("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(system_error(e.what()));
  }
}

}  // namespace

EvalResult run_ast(Engine& engine, const Ast& ast, RunStats& stats) {
  std::uint64_t ops = 0;
  std::uint64_t hits = 0;
  std::uint64_t searches = 0;
  EvalResult result = with_system_errors([&]() -> EvalResult {
    Run run(engine, ast);
    VariableScope scope;
    EvalResult r = run.top_level(scope, ast.body);
    ops = run.op_count();
    hits = run.cache_hits();
    searches = run.module_searches();
    return r;
  });
  stats.operations = ops;
  stats.cache_hits = hits;
  stats.module_searches = searches;
  // Closures stored in the variables they capture keep their cells alive
  // by counting alone; what the run left only to such cycles goes now.
  collect_shared_cycles();
  return result;
}

EvalResult run_ast_with_scope(Engine& engine, const Ast& ast, VariableScope& scope) {
  return with_system_errors([&]() -> EvalResult {
    Run run(engine, ast);
    return run.top_level(scope, ast.body);
  });
}

namespace {

struct SessionEvaluation final : NestedEvaluation {
  SessionEvaluation(Engine& engine, const RunState& caller) : run(engine, caller) {}
  Run run;
};

thread_local CallbackSession* innermost_session = nullptr;

// The session's evaluation, copied from the caller's state at its first
// call: the caller waits in its native function meanwhile, so its state
// stays as copied, and each call leaves the evaluation as it found it but
// for the operations counted. One that ends in an exception is dropped.
template <typename Body>
EvalResult in_session(CallbackSession& session, Engine& engine, RunState& caller, Body& body) {
  struct Busy {
    CallbackSession& session;
    bool completed = false;
    ~Busy() {
      session.busy() = false;
      if (!completed) session.evaluation().reset();
    }
  };
  session.busy() = true;
  Busy busy{session};
  return with_system_errors([&]() -> EvalResult {
    std::unique_ptr<NestedEvaluation>& held = session.evaluation();
    if (!held) held = std::make_unique<SessionEvaluation>(engine, caller);
    Run& run = static_cast<SessionEvaluation&>(*held).run;
    EvalResult r = body(run);
    caller.op_count = run.state().op_count;
    caller.module_count = run.state().module_count;
    busy.completed = true;
    return r;
  });
}

// Runs `body` on a nested evaluation of the context's run and hands the
// operations it counted back to that run.
template <typename Body>
EvalResult on_behalf_of_native(const CallContext& ctx, Body body) {
  // The context's engine is the engine of the run that called the native
  // function, which holds it mutably; it is only read here, except by the
  // interner of `eval`.
  Engine& engine = const_cast<Engine&>(ctx.engine);
  CallbackSession* session = CallbackSession::innermost();
  if (session != nullptr && ctx.run_state != nullptr && &session->context() == &ctx && !session->busy()) {
    return in_session(*session, engine, *ctx.run_state, body);
  }
  RunState fallback;
  if (ctx.run_state == nullptr) {
    fallback.fn_libraries.push_back(std::make_shared<const Module>());
    fallback.stack_base = stack_mark();
    fallback.memory_base = base::thread_allocation_counters().current_bytes;
  }
  RunState& caller = ctx.run_state != nullptr ? *ctx.run_state : fallback;
  return with_system_errors([&]() -> EvalResult {
    Run run(engine, caller);
    EvalResult r = body(run);
    caller.op_count = run.state().op_count;
    caller.module_count = run.state().module_count;
    return r;
  });
}

}  // namespace

CallbackSession::CallbackSession(const CallContext& ctx) : ctx_(ctx), outer_(innermost_session) {
  innermost_session = this;
}

CallbackSession::~CallbackSession() { innermost_session = outer_; }

CallbackSession* CallbackSession::innermost() { return innermost_session; }

EngineResult<Module> module_from_ast(Engine& engine, RunState& state, VariableScope& scope,
                                                 const Ast& ast) {
  if (state.stack_base == 0) {
    state.stack_base = stack_mark();
    state.memory_base = base::thread_allocation_counters().current_bytes;
  }
  return with_system_errors([&]() -> EngineResult<Module> {
    Run run(engine, state);
    auto m = run.module_from_ast(scope, ast);
    state.op_count = run.state().op_count;
    state.module_count = run.state().module_count;
    return m;
  });
}

EvalResult eval_expression_tree(const EvalCallbackContext& ctx, const Expr& e) {
  if (ctx.eval_in_run == nullptr) {
    return std::unexpected(system_error("an expression can be evaluated only from a custom syntax's evaluation"));
  }
  return ctx.eval_in_run(ctx.run, ctx.scope, e);
}

EvalResult call_fn_ptr(const CallContext& ctx, const FnPtr& f, Dynamic* this_ptr, std::vector<Dynamic> args) {
  return on_behalf_of_native(ctx, [&](Run& run) { return run.fn_ptr_call(f, this_ptr, std::move(args), ctx.position); });
}

EvalResult call_fn_from_native(const CallContext& ctx, std::string_view name, std::span<Dynamic*> args,
                               bool native_only, bool first_is_ref, bool is_method_call) {
  return on_behalf_of_native(ctx, [&](Run& run) {
    return run.from_native(name, args, native_only, first_is_ref, is_method_call, ctx.position);
  });
}

EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic tag) {
  // The session of an array callback holds the caller's libraries; this
  // call must not see them, so it always sets up its own evaluation.
  Engine& engine = const_cast<Engine&>(ctx.engine);
  RunState fallback;
  if (ctx.run_state == nullptr) {
    fallback.stack_base = stack_mark();
    fallback.memory_base = base::thread_allocation_counters().current_bytes;
  }
  RunState& caller = ctx.run_state != nullptr ? *ctx.run_state : fallback;
  return with_system_errors([&]() -> EvalResult {
    Run run(engine, caller);
    EvalResult r = run.host_call(std::move(library), def, scope, args, std::move(tag), ctx.position);
    caller.op_count = run.state().op_count;
    caller.module_count = run.state().module_count;
    return r;
  });
}

namespace {

bool function_of_pointer_not_found(const EvalResult& r, const FnPtr& f) {
  return !r && r.error()->kind == K::ErrorFunctionNotFound && r.error()->text.starts_with(f.name.view());
}

// The call's arguments: the fixed ones, the element, then the extras if
// wanted.
EvalResult element_call(const CallContext& ctx, const FnPtr& f, Dynamic& element, std::span<const Dynamic> fixed,
                        std::span<const Dynamic> extras) {
  const auto as_this = [&] {
    return on_behalf_of_native(ctx, [&](Run& run) {
      return run.fn_ptr_call_parts(f, &element, fixed, nullptr, {}, ctx.position);
    });
  };
  const auto as_argument = [&](bool with_extras) {
    return on_behalf_of_native(ctx, [&](Run& run) {
      return run.fn_ptr_call_parts(f, nullptr, fixed, &element, with_extras ? extras : std::span<const Dynamic>(),
                                   ctx.position);
    });
  };
  if (f.kind == FnPtrKind::ScriptRef) {
    const std::size_t base = f.curry.size() + fixed.size();
    if (f.arity == base) return as_this();
    if (f.arity == base + 1) return as_argument(false);
    if (!extras.empty() && f.arity == base + 1 + extras.size()) return as_argument(true);
  }
  EvalResult r = as_this();
  if (!function_of_pointer_not_found(r, f)) return r;
  r = as_argument(false);
  if (extras.empty() || !function_of_pointer_not_found(r, f)) return r;
  return as_argument(true);
}

}  // namespace

namespace {

// A callback's failure as the error in the call of `caller`.
EvalResult failed_in(const CallContext& ctx, std::string_view caller, EvalError e) {
  std::string source = ctx.source != nullptr ? ctx.source->str() : std::string();
  return std::unexpected(in_function_call(std::string(caller), std::move(source), std::move(e), Position::none()));
}

}  // namespace

EvalResult call_fn_ptr_with_extras(const CallContext& ctx, const FnPtr& f, std::string_view caller, Dynamic& element,
                                   std::span<const Dynamic> fixed, std::span<const Dynamic> extras) {
  EvalResult r = element_call(ctx, f, element, fixed, extras);
  if (r) return r;
  return failed_in(ctx, caller, std::move(r.error()));
}

EvalResult ElementCalls::operator()(Dynamic& element, std::size_t index, std::span<const Dynamic> fixed) {
  const std::array<Dynamic, 1> extras{Dynamic::from_int(static_cast<std::int64_t>(index))};
  if (f_.kind != FnPtrKind::ScriptRef || link_ == Link::None) {
    return call_fn_ptr_with_extras(ctx_, f_, caller_, element, fixed, extras);
  }
  // element_call's choice for a script function: by arity alone.
  const std::size_t base = f_.curry.size() + fixed.size();
  Dynamic* this_ptr = nullptr;
  const Dynamic* argument = &element;
  std::span<const Dynamic> taken;
  if (f_.arity == base) {
    this_ptr = &element;
    argument = nullptr;
  } else if (f_.arity == base + 2) {
    taken = extras;
  } else if (f_.arity != base + 1) {
    return call_fn_ptr_with_extras(ctx_, f_, caller_, element, fixed, extras);
  }
  EvalResult r = on_behalf_of_native(ctx_, [&](Run& run) -> EvalResult {
    if (link_ == Link::Unknown) {
      def_ = run.linked_fn(f_, f_.arity);
      link_ = def_ != nullptr ? Link::Linked : Link::None;
    }
    if (def_ == nullptr) return run.fn_ptr_call_parts(f_, this_ptr, fixed, argument, taken, ctx_.position);
    return run.call_linked_parts(*def_, f_, this_ptr, fixed, argument, taken, ctx_.position);
  });
  if (r) return r;
  return failed_in(ctx_, caller_, std::move(r.error()));
}

namespace {

// The pointer called with no `this` and copies of x and y.
EvalResult call_with_pair(const CallContext& ctx, const FnPtr& f, const Dynamic& x, const Dynamic& y) {
  std::vector<Dynamic> args;
  args.reserve(2);
  args.push_back(x);
  args.push_back(y);
  return call_fn_ptr(ctx, f, nullptr, std::move(args));
}

}  // namespace

bool sort_comparer_adapter(const FnPtr& comparer, const CallContext& ctx, const Dynamic& a, const Dynamic& b) {
  const EvalResult r = call_with_pair(ctx, comparer, a, b);
  if (r) {
    const Dynamic& answer = content(*r);
    if (answer.tag() == DynamicTag::Int) return answer.as_int() < 0;
    if (answer.tag() == DynamicTag::Bool) return answer.as_bool();
  }
  return type_word_of(a) < type_word_of(b);
}

bool predicate_adapter(const FnPtr& f, const CallContext& ctx, const Dynamic& a, const Dynamic& b) {
  const EvalResult r = call_with_pair(ctx, f, b, a);
  return r && content(*r).tag() == DynamicTag::Bool && content(*r).as_bool();
}

EvalResult run_ast(Engine& engine, const Ast& ast) {
  RunStats stats;
  return run_ast(engine, ast, stats);
}

EvalResult eval_script(Engine& engine, std::string_view text) {
  auto ast = compile(engine, text);
  if (!ast) return std::unexpected(std::move(ast.error()));
  return run_ast(engine, *ast);
}

}  // namespace knotwarden::engine
