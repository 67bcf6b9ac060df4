#include "knotwarden/engine/eval/evaluator.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <deque>
#include <new>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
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
    // Made (at the script's first run) before the run's memory is counted
    // from: the program is the compiled script's, as its tree is.
    top_level_program(ast);
    state_.memory_base = base::thread_allocation_counters().current_bytes;
    borrow_thread_tables();
  }
  // A nested evaluation on behalf of a native function: the caller's run
  // state one call level deeper.
  Run(Engine& engine, const RunState& caller) : engine_(engine), state_(caller) {
    stack_floor_ = stack_floor_of(state_.stack_base);
    ++state_.call_depth;
    caches_.emplace_back();
    lend_depth_ = kLendNone;
  }
  // The evaluation of a host call (host_call): of the caller's state only
  // its counters, depths and budgets, since the call sets its own tag and
  // library and reaches none of the caller's imports or constants. Its
  // first lookup level comes from the call's memory, or host_call makes it.
  struct ForHostCall {};
  Run(Engine& engine, const RunState& caller, ForHostCall) : engine_(engine) {
    state_.source_name = caller.source_name;
    state_.op_count = caller.op_count;
    state_.module_count = caller.module_count;
    state_.call_depth = caller.call_depth + 1;
    state_.block_depth = caller.block_depth;
    state_.stack_base = caller.stack_base;
    state_.memory_base = caller.memory_base;
    stack_floor_ = stack_floor_of(state_.stack_base);
    lend_depth_ = kLendNone;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { give_back_thread_tables(); }

  // For a run whose scope goes before its tree: the top-level list's
  // declarations lend their names too.
  void lend_names_at_top_level() { lend_depth_ = 0; }

  EvalResult top_level(VariableScope& scope, const Ast& ast) {
    const std::span<const Stmt> body = ast.body;
    const UnseenEntries unseen = parser_sees_from(scope);
    room_for_declarations(scope, body);
    return top_level_outcome(top_program_ != nullptr ? top_level_run(scope, *top_program_) : top_level_block(scope, body));
  }
  // What the list's run hands back: its value, or what a `return` or
  // `exit` gave.
  EvalResult top_level_outcome(EvalResult r) {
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

#include "knotwarden/engine/eval/internal/run_native_calls.inc"

  // The run's tag, for a host call that lent it (nothing changes a run's
  // tag while it runs); the run keeps none.
  Dynamic take_user_tag() { return std::move(state_.user_tag); }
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
      // Cycles of closures and the cells they capture (let f = 0; f = || f
      // in a loop) go as the run goes, not only at its end.
      collect_grown_shared_cycles();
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
  // A top-level list: block(scope, stmts, false), whose declarations
  // (a script's long runs of them) cost no call each. Only here: in the
  // blocks of closures and functions, called once per element or call,
  // the larger frame costs more than it saves.
  EvalResult top_level_block(VariableScope& scope, std::span<const Stmt> stmts) {
    if (stmts.empty()) return Dynamic();
    const BlockMark mark = enter_block(scope, false);
    EvalResult last = block_statements<true>(scope, stmts, mark.caches, false);
    leave_block(scope, mark, false);
    return last;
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

  template <bool kDeclarationsHere = false>
  [[gnu::always_inline]] EvalResult block_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                                     bool rewind) {
    if (Status lead = leading_statements<kDeclarationsHere>(scope, stmts, caches, rewind); !lead) [[unlikely]] {
      return std::unexpected(std::move(lead.error()));
    }
    return last_statement(scope, stmts.back(), caches, rewind);
  }

  // All of a block's statements but its last, whose values are dropped;
  // declarations made in the loop, with no call, where kDeclarationsHere.
  template <bool kDeclarationsHere = false>
  [[gnu::always_inline]] Status leading_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                                   bool rewind) {
    for (std::size_t i = 0; i + 1 < stmts.size(); ++i) {
      const Stmt& s = stmts[i];
      if (kDeclarationsHere && s.kind() == StmtKind::Var && fast_roads_) {
        if (Status st = declaration(scope, s); !st) [[unlikely]] return st;
        continue;
      }
      if (Status st = exec(scope, s); !st) {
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
      KW_TRY(track(s.own_pos()));
      return assignment(scope, s.as<AssignmentNode>());
    }
    // (The general road keeps stmt()'s way, so that it stays the one to
    // compare with.)
    if (s.kind() == StmtKind::Var && fast_roads_) return declaration_out_of_line(scope, s);
    EvalResult r = stmt(scope, s);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // (Inlined in exec(), it widens the frame of every statement's.)
  [[gnu::noinline]] Status declaration_out_of_line(VariableScope& scope, const Stmt& s) { return declaration(scope, s); }
  // A declaration statement: stmt()'s check and count, then the
  // declaration, with no result of stmt()'s to make and drop.
  [[gnu::always_inline]] Status declaration(VariableScope& scope, const Stmt& s) {
    if (stack_too_deep()) [[unlikely]] return std::unexpected(make_eval_error(K::ErrorStackOverflow, s.own_pos()));
    KW_TRY(track(s.own_pos()));
    return declare(scope, s);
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
    return block_here(scope, c ? f.body.statements : f.branch.statements, true);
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
    if (const internal::Program* whole = do_program(f, until)) return whole_while_loop(scope, *whole);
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
          if (const internal::Program* whole = counting_program(body)) {
            out = program_passes(scope, *whole, mark, var_slot, range->start, last);
          } else {
            out = counting_passes(scope, body, mark, var_slot, range->start, last);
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

  // The rest of Run's behaviour, by concern; its state follows them.
#include "knotwarden/engine/eval/internal/run_programs.inc"

#include "knotwarden/engine/eval/internal/run_statements.inc"

#include "knotwarden/engine/eval/internal/run_expressions.inc"

#include "knotwarden/engine/eval/internal/run_methods.inc"

#include "knotwarden/engine/eval/internal/run_call_sites.inc"

  Engine& engine_;
  RunState state_;
  // Copies and measures count apart, at least a million values whatever
  // the operation limit, so that only a run that copies far more than it
  // operates meets the limit through them.
  // Held while the run evaluates: a kept nested run puts its own away
  // between its calls (pause_nested), as the caller copies on meanwhile.
  std::uint64_t value_work_limit() const {
    return engine_.max_operations == 0 ? 0 : std::max<std::uint64_t>(engine_.max_operations, 1u << 20);
  }
  std::optional<ValueWorkBudget> value_work_{std::in_place, &state_.op_count, value_work_limit()};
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
  // See entry_environ.
  std::shared_ptr<const CapturedEnviron> entry_env_in_force_;
  std::uint64_t cache_hits_ = 0;
  mutable std::uint64_t module_searches_ = 0;
  // See from_native.
  std::array<char, 24> native_name_;
  std::size_t native_name_size_ = 0;
  std::size_t native_name_arity_ = ~std::size_t{0};
  std::uint64_t native_name_hash_ = 0;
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
  // The block depth from which a declaration of the tree lends its entry
  // the node's name (VariableScope::push_lent): the statements there
  // outlive every entry they push. Within a rewinding block that holds
  // (its entries go at its end), and in a call's frame (dropped with the
  // call); a top-level list may run in a scope that outlives its tree
  // (the host's, an `eval`'s caller), so its declarations own their names
  // unless its run made the scope. A nested run lends none.
  std::uint64_t lend_depth_ = 1;
  // The engine is only read during a run.
  // Off, every statement, expression and call takes the general road. The
  // frames that a call or an `if` branch saves stay saved either way (they
  // make the same checks and counts as the frames they save): without them
  // a recursion would run out of native stack before the call-level limit
  // under the sanitizers.
  const bool fast_roads_ = engine_.fast_roads;
  static constexpr std::uint64_t kLendNone = std::numeric_limits<std::uint64_t>::max();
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
  // See fn_program.
  std::array<RecentProgram, 16> recent_programs_{};
  // The top-level program this run runs (the script keeps it for its
  // other runs), and its call sites, which are this run's.
  std::shared_ptr<const internal::Program> top_program_;
  std::vector<internal::CallSite> top_sites_;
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
    run.lend_names_at_top_level();
    EvalResult r = run.top_level(scope, ast);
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
    return run.top_level(scope, ast);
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

// The nested run a run's state keeps for the calls its native functions
// make by name (a text conversion, an equality test per element): setting
// up a run and learning again where each function is costs many times the
// call of a small function. The engine's module tables are known by their
// stamps, the run's own libraries and imports by the modules they hold.
struct KeptEvaluation final : NestedEvaluation {
  KeptEvaluation(Engine& engine, const RunState& caller)
      : run(engine, caller),
        engine(&engine),
        global_stamp(engine.global_modules.stamp()),
        static_stamp(engine.static_module_table.stamp()) {}
  bool reaches_same_modules(const Engine& e, const RunState& caller) const {
    return global_stamp == e.global_modules.stamp() && static_stamp == e.static_module_table.stamp() &&
           run.state().fn_libraries == caller.fn_libraries && run.state().import_modules == caller.import_modules;
  }
  Run run;
  const Engine* engine;
  std::uint64_t global_stamp;
  std::uint64_t static_stamp;
};

// Runs `body` on the nested run `caller` keeps, made at the first call;
// a call that fails by an exception drops it.
template <typename Body>
EvalResult in_kept_run(Engine& engine, RunState& caller, Body& body) {
  KeptNestedEvaluation& kept = caller.nested;
  struct Busy {
    KeptNestedEvaluation& kept;
    Run* run = nullptr;
    bool completed = false;
    ~Busy() {
      if (run != nullptr) run->pause_nested();
      kept.busy = false;
      if (!completed) kept.held.reset();
    }
  };
  kept.busy = true;
  Busy busy{kept};
  return with_system_errors([&]() -> EvalResult {
    auto* held = static_cast<KeptEvaluation*>(kept.held.get());
    if (held != nullptr && held->engine == &engine) {
      held->run.restart_nested(caller, held->reaches_same_modules(engine, caller));
      held->global_stamp = engine.global_modules.stamp();
      held->static_stamp = engine.static_module_table.stamp();
    } else {
      kept.held.reset();
      kept.held = std::make_unique<KeptEvaluation>(engine, caller);
      held = static_cast<KeptEvaluation*>(kept.held.get());
    }
    busy.run = &held->run;
    EvalResult r = body(held->run);
    caller.op_count = held->run.state().op_count;
    caller.module_count = held->run.state().module_count;
    busy.completed = true;
    return r;
  });
}

// Runs `body` on a nested evaluation of the context's run and hands the
// operations it counted back to that run. With `keep`, a run that called
// through a context of its own keeps that evaluation for its later calls.
template <typename Body>
EvalResult on_behalf_of_native(const CallContext& ctx, Body body, bool keep = false) {
  // The context's engine is the engine of the run that called the native
  // function, which holds it mutably; it is only read here, except by the
  // interner of `eval`.
  Engine& engine = const_cast<Engine&>(ctx.engine);
  CallbackSession* session = CallbackSession::innermost();
  if (session != nullptr && ctx.run_state != nullptr && &session->context() == &ctx && !session->busy()) {
    return in_session(*session, engine, *ctx.run_state, body);
  }
  if (keep && ctx.run_state != nullptr && !ctx.run_state->nested.busy) return in_kept_run(engine, *ctx.run_state, body);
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

KeptNestedEvaluation::KeptNestedEvaluation() noexcept = default;
KeptNestedEvaluation::KeptNestedEvaluation(const KeptNestedEvaluation&) noexcept {}
KeptNestedEvaluation::~KeptNestedEvaluation() = default;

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
  return on_behalf_of_native(
      ctx, [&](Run& run) { return run.from_native(name, args, native_only, first_is_ref, is_method_call, ctx.position); },
      true);
}

namespace {

EvalResult host_call_from_native(const CallContext& ctx, std::shared_ptr<const Module> library, const ScriptFnDef& def,
                                 VariableScope& scope, std::span<Dynamic> args, Dynamic& tag, HostCallMemory* memory) {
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
    Run run(engine, caller, Run::ForHostCall{});
    // The tag goes back on every way out, a thrown one included.
    struct TagBack {
      Run& run;
      Dynamic& tag;
      ~TagBack() { tag = run.take_user_tag(); }
    } tag_back{run, tag};
    EvalResult r = run.host_call(std::move(library), def, scope, args, std::move(tag), ctx.position, memory);
    caller.op_count = run.state().op_count;
    caller.module_count = run.state().module_count;
    return r;
  });
}

}  // namespace

EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic tag) {
  return host_call_from_native(ctx, std::move(library), def, scope, args, tag, nullptr);
}

std::unique_ptr<HostCallMemory> make_host_call_memory() { return std::make_unique<Run::HostTables>(); }

EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic& tag, HostCallMemory& memory) {
  return host_call_from_native(ctx, std::move(library), def, scope, args, tag, &memory);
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
