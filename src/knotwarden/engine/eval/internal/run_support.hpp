// What the evaluator's run stands on beside its class: error and value
// helpers, the argument buffer a call hands its callee, and the memos of
// function searches a run keeps and lends (internal/run.hpp holds the run).
// Private to eval/; relies on the engine's values, scopes and modules.
#pragma once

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
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/eval/file_module_resolver.hpp"
#include "knotwarden/engine/eval/import_resolver.hpp"
#include "knotwarden/engine/eval/internal/keyword_names.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/eval/internal/switch_choice.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/engine/types/write_access.hpp"

namespace knotwarden::engine::internal {

using K = EvalErrorKind;

// Native stack a run may use below its entry. The parser's depth limits and
// the call-level limit bound a script's nesting already, but their product
// can exceed what a thread's stack holds (the host may be any thread of the
// user's interpreter), so evaluation past this budget fails as a stack
// overflow instead of crashing the process.
inline constexpr std::uintptr_t kNativeStackBudget = 1024 * 1024;

inline std::uintptr_t stack_mark() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Keeps a rarely taken path's locals out of the frames of the recursive
// evaluation functions, whose size bounds how deep scripts can nest.
#define KW_COLD [[gnu::noinline]]

using Status = EngineResult<void>;
// A call's value and whether the callee may have changed its first
// argument in place.
using CallOut = EngineResult<std::pair<Dynamic, bool>>;

inline EvalError system_error(std::string text) {
  return eval_error_with(K::ErrorSystem, "internal error", std::move(text));
}

inline EvalResult fail(K kind, Position pos) { return std::unexpected(make_eval_error(kind, pos)); }

[[gnu::noinline]] inline Dynamic flatten_shared(Dynamic v) {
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

inline const Dynamic& content(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

// What catching one error costs at least, in the run's work budget. Making
// the error (a failed function search with its signature text, a bounds
// check's message) and the value the catch builds take about as long as
// this many operations plus one per byte of its text, while the script pays
// only the few operations around its `try`: without the charge a loop that
// catches an error each turn runs millions of turns before its limit.
inline constexpr std::uint64_t kCaughtErrorWork = 256;

// The type text of an argument in a "Function not found" signature.
inline std::string arg_type_text(const Dynamic& v) {
  const Dynamic* inner = &v;
  while (inner->tag() == DynamicTag::Shared && inner->as_shared().borrow >= 0) inner = &inner->as_shared().value;
  if (inner->tag() == DynamicTag::Str) return "&str | ImmutableString | String";
  return std::string(v.type_name());
}

inline std::string call_signature_text(std::string_view name, std::span<Dynamic* const> args) {
  std::string sig = std::string(name) + " (";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) sig += ", ";
    sig += arg_type_text(*args[i]);
  }
  return sig + ")";
}

inline EvalError mismatch(std::string_view expected, std::string_view actual, Position pos) {
  return eval_error_with(K::ErrorMismatchDataType, std::string(expected), std::string(actual), pos);
}

// Trims characters with the Unicode White_Space property from both ends.
inline std::string_view trim_white_space(std::string_view text) {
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

// Whether a pointer's name may name a script function: an identifier, or a
// closure's own name (the parser's, which no script can write).
inline bool valid_fn_name(const FnPtr& f) { return f.closure || is_identifier_text(f.name.view()); }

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
  // A copy of a value the caller keeps, made in its slot (add would make
  // it, move it there and drop the moved-from copy).
  Dynamic& add_copy(const Dynamic& v) {
    if (heap_) [[unlikely]] return add(v);
    Dynamic* const slot = ::new (inline_value(values_)) Dynamic(v);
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
  // The id of the entries themselves: a memo lending the level to another
  // run renews `id` (what a register program remembered of one run is not
  // read by the next) but not this one, since the map's entries stay where
  // they are for as long as the level lives. A method site's answer points
  // into the map and depends on nothing but the modules the level answers
  // for, so it holds from run to run while this id does.
  std::uint64_t answers_id = id;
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
inline constexpr std::size_t kHashMemoSlots = 96;

// A block a thread keeps for its next run is no longer the run's: parked,
// it leaves the memory the counting allocator counts (as it would, freed),
// and taken again it comes back, so that a run's memory limit sees what it
// saw when the block was freed and made anew.
inline void note_parked_block(const void* p, bool parked) { note_heap_block(p, !parked); }

// Whether a kept copy of a run's tag is `wanted` still: a host's tag is most
// often one custom value for the whole run, whose copy would cost a box
// each call.
inline bool same_tag(const Dynamic& kept, const Dynamic& wanted) {
  if (kept.tag() != wanted.tag() || kept.access() != wanted.access() || kept.user_tag() != wanted.user_tag()) {
    return false;
  }
  if (kept.tag() == DynamicTag::Unit) return true;
  return kept.tag() == DynamicTag::Custom && kept.as_custom().holds_same_as(wanted.as_custom());
}

// A variable's value made a shared cell where it stands, keeping its
// access: a closure's capture.
inline void share_in_place(Dynamic& slot) {
  if (slot.tag() == DynamicTag::Shared) return;
  const ValueAccess mode = slot.access();
  Dynamic cell = Dynamic::into_shared(std::move(slot));
  cell.set_access_mode(mode);
  slot = std::move(cell);
}

// Answers of module searches kept from run to run on this thread. A search
// reads only the modules a run reaches, and modules do not change once an
// engine holds them, so an answer holds for every later run that reaches
// the same ones: the script's libraries, the engine's global and static
// modules, and no import. The memo holds the engine's modules, so no other
// module can take one of their addresses while it lives. It only watches
// the script's libraries: a script's library is most of what its compile
// made (10^5 closures are 10^5 functions), and a thread kept the last
// four scripts' whole, the graph and the script long gone. A watched
// library keeps its place, so no other takes it either, and a memo whose
// library is gone answers no run again and is dropped at the next.
class SearchMemo {
 public:
  // The thread's memo for the run's modules, made (replacing the one made
  // longest ago; a run still holding that one keeps it) when there is none.
  static std::shared_ptr<SearchMemo> for_run(const Engine& engine, const RunState& state) {
    auto& memos = thread_memos();
    thread_local std::size_t next = 0;
    for (auto& m : memos) {
      if (m && m->reaches(engine, state)) return m;
    }
    drop_orphans();
    const auto free = std::ranges::find(memos, nullptr);
    std::shared_ptr<SearchMemo>& slot = free != memos.end() ? *free : memos[next];
    if (free == memos.end()) next = (next + 1) % kMemos;
    slot = std::make_shared<SearchMemo>();
    for (const auto& lib : state.fn_libraries) slot->libraries_.push_back(lib);
    for (const auto& m : engine.global_modules) slot->modules_.push_back(m);
    for (const auto& [name, m] : engine.static_module_table) slot->modules_.push_back(m);
    slot->global_stamp_ = engine.global_modules.stamp();
    slot->static_stamp_ = engine.static_module_table.stamp();
    return slot;
  }

  // What a memo holds of its script's functions (the answers that found
  // them: a function's whole body) goes with their library, before the
  // next compile makes its tree around it.
  static void drop_orphans() {
    for (auto& m : thread_memos()) {
      if (m && m->orphaned()) m.reset();
    }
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

  static std::array<std::shared_ptr<SearchMemo>, kMemos>& thread_memos() {
    thread_local std::array<std::shared_ptr<SearchMemo>, kMemos> memos;
    return memos;
  }

  // Tables of one stamp hold the same modules (StampedModules), so only the
  // script's libraries are compared one by one: a walk of every global and
  // static module was most of a small run's set-up.
  bool reaches(const Engine& engine, const RunState& state) const {
    if (libraries_.size() != state.fn_libraries.size() || global_stamp_ != engine.global_modules.stamp() ||
        static_stamp_ != engine.static_module_table.stamp()) {
      return false;
    }
    std::size_t i = 0;
    for (const auto& lib : state.fn_libraries) {
      // By owner: a live library is never one whose last holder went, even
      // at the same address.
      const std::weak_ptr<const Module>& w = libraries_[i++];
      if (w.owner_before(lib) || lib.owner_before(w)) return false;
    }
    return true;
  }
  bool orphaned() const {
    return std::ranges::any_of(libraries_, [](const auto& w) { return w.expired(); });
  }

  // Held, so that no other module takes one of their addresses meanwhile.
  std::vector<std::shared_ptr<const Module>> modules_;
  std::vector<std::weak_ptr<const Module>> libraries_;
  std::uint64_t global_stamp_ = 0;
  std::uint64_t static_stamp_ = 0;
  std::unordered_map<std::uint64_t, std::optional<ResolvedFn>, IdentityHash> answers_;
  std::vector<ResolutionCache> top_;
  std::vector<HashMemo> hash_memo_;
  bool lent_ = false;
};

inline bool is_op_assign_token(TokenKind t) {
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
inline std::shared_ptr<const Module> script_library(const Ast& ast) {
  if (ast.lib) return ast.lib;
  auto lib = std::make_shared<Module>();
  lib->module_id = ast.source;
  return lib;
}

}  // namespace knotwarden::engine::internal
