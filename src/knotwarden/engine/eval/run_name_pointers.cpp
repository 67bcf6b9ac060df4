// The evaluator's Run: calls of function pointers by name (`Fn("name")`)
// made by native functions. Such a pointer names no function until it is
// called, and an array function's callback may take the element as `this`
// or as an argument: the forms are tried in turn, and the ones that find
// nothing must count what their calls count without each making a whole
// "function not found" error only to be dropped.

#include <array>
#include <memory>
#include <span>

#include "knotwarden/engine/eval/internal/keyword_names.hpp"
#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

namespace {

// The pointers of one call's arguments, read where they are, held in place
// for the few a callback has (an ArgBuf makes room for values too). Made at
// every element of a walk: the room for more than a few is made out of
// line, so that what each element builds is a few stores where it is used.
class ArgRefs {
 public:
  explicit ArgRefs(std::size_t n) : n_(n) {
    if (n > inline_.size()) [[unlikely]] make_room();
  }
  ArgRefs(const ArgRefs&) = delete;
  ArgRefs& operator=(const ArgRefs&) = delete;
  Dynamic*& operator[](std::size_t i) { return data_[i]; }
  std::span<Dynamic*> refs() { return {data_, n_}; }

 private:
  [[gnu::noinline]] void make_room() {
    more_ = std::make_unique<Dynamic*[]>(n_);
    data_ = more_.get();
  }
  std::array<Dynamic*, 4> inline_{};
  std::unique_ptr<Dynamic*[]> more_;
  Dynamic** data_ = inline_.data();
  std::size_t n_;
};

}  // namespace

EvalResult RunCalls::from_native_pointer(const FnPtr& f, std::span<Dynamic*> args, bool first_is_ref, bool is_method_call,
                                    Position pos) {
  if (!engine_.fast_roads) {
    return from_native(f.name.view(), args, !valid_fn_name(f), first_is_ref, is_method_call, pos);
  }
  const std::size_t n = args.size();
  NameReads::PointerName& kept = name_reads().pointer_name;
  if (!kept.cell || !kept.cell->same_cell(f.name) || kept.args != n || kept.method != is_method_call) {
    const std::string_view name = f.name.view();
    kept.cell = f.name;
    kept.args = n;
    kept.method = is_method_call;
    kept.identifier = is_identifier_text(name);
    kept.keyword = maybe_keyword_name(name);
    kept.op = !name.empty() && name.size() <= 8 ? lookup_symbol(name) : std::nullopt;
    kept.hashes.native = call_hash({}, name, n);
    kept.hashes.script = is_method_call && n > 0 ? call_hash({}, name, n - 1) : kept.hashes.native;
  }
  if (!f.closure && !kept.identifier) {
    return from_native(f.name.view(), args, true, first_is_ref, is_method_call, pos);
  }
  if (!is_method_call && !first_is_ref && !kept.op && !kept.keyword) {
    // call_resolved_fn's way to a script function the level's recent
    // table holds, without making room for an answer it would not need.
    const std::uint64_t h = *kept.hashes.script;
    const ResolutionCache::Recent& recent = top_cache().recent[h & 15];
    if (recent.answer != nullptr && recent.hash == h && *recent.answer &&
        (*recent.answer)->callable.kind == CallableKind::Script) [[likely]] {
      KW_TRY(check_data_race(f.name.view(), args, false));
      ++state_.call_depth;
      Lower lower{state_.call_depth};
      ++cache_hits_;
      return call_found_script_fn(**recent.answer, args, false, false, pos);
    }
  }
  return drop_flag(call_resolved_fn(f.name, kept.op, kept.hashes, args, first_is_ref, is_method_call, pos));
}

std::optional<EvalResult> RunCalls::by_name_element_call(const FnPtr& f, NameCallMemo& memo, Dynamic& element,
                                                    std::span<const Dynamic> fixed, std::span<const Dynamic> extras,
                                                    Position pos) {
  using State = NameCallMemo::State;
  if (memo.state == State::NotTaken) return std::nullopt;
  const std::string_view name = f.name.view();
  if (memo.state == State::Unknown || memo.fixed != fixed.size()) {
    // Names the run answers itself, operators and names no script
    // function can have go the whole way.
    const bool taken = links_by_name(f);
    memo = NameCallMemo{};
    memo.state = taken ? State::Taken : State::NotTaken;
    if (!taken) return std::nullopt;
    memo.fixed = fixed.size();
    memo.this_hash = call_hash({}, name, fixed.size());
    memo.argument_hash = call_hash({}, name, fixed.size() + 1);
  }
  // The `this` form: the element by reference, copies of the rest. The
  // look-ups and the checks of a form that finds nothing only read the
  // values, so they see the fixed ones where they are.
  {
    ArgRefs seen(1 + fixed.size());
    seen[0] = &element;
    for (std::size_t i = 0; i < fixed.size(); ++i) seen[i + 1] = const_cast<Dynamic*>(&fixed[i]);
    // A run of elements of one type asks the same question each time.
    // (Compared word by word: a whole-array compare is a call to memcmp.)
    const std::size_t n = seen.refs().size();
    const bool in_words = n <= memo.missed_words.size();
    std::array<std::uint64_t, 3> words{};
    std::uint64_t types = 0;
    bool same = memo.this_missed;
    if (in_words) {
      for (std::size_t i = 0; i < n; ++i) {
        words[i] = type_word_of(*seen.refs()[i]);
        same = same && words[i] == memo.missed_words[i];
      }
    } else {
      types = exact_types_hash(seen.refs());
      same = same && memo.missed_types == types;
    }
    bool missed = same;
    if (!missed) {
      // The lookups of that call, counting nothing.
      std::optional<ResolvedFn> script_local;
      std::optional<ResolvedFn> native_local;
      missed = script_fn_for(memo.this_hash, seen.refs(), true, script_local) == nullptr &&
               resolve_fn(native_local, std::nullopt, memo.argument_hash, seen.refs(), true, name) == nullptr;
    }
    if (!missed) {
      // Found: the call itself, which may yet answer that the pointer's
      // function is not there.
      ArgBuf args(1 + fixed.size());
      args.add_ref(&element);
      for (const Dynamic& v : fixed) args.add_copy(v);
      EvalResult r = from_native_pointer(f, args.refs(), true, true, pos);
      if (r || r.error()->kind != K::ErrorFunctionNotFound || !r.error()->text.starts_with(name)) return r;
    } else {
      // (Written only when it changes: a store of the words read back
      // whole at every element stalls the next load of them.)
      if (!same) {
        memo.this_missed = true;
        memo.missed_words = words;
        memo.missed_types = types;
      }
      // What that call does before it finds nothing.
      KW_TRY(check_data_race(name, seen.refs(), true));
      KW_TRY(track(pos));
    }
  }
  // The argument form: the fixed arguments, then the element. The look-up
  // and the check read them where they are; the call gets copies.
  ArgRefs in_order(fixed.size() + 1);
  for (std::size_t i = 0; i < fixed.size(); ++i) in_order[i] = const_cast<Dynamic*>(&fixed[i]);
  in_order[fixed.size()] = &element;
  if (!memo.argument_known) {
    memo.argument_fn = script_fn_by_name(memo.argument_hash, in_order.refs());
    memo.argument_known = true;
  }
  if (const ScriptFnDef* def = memo.argument_fn) return call_by_name(*def, name, in_order.refs(), fixed, element, pos);
  ArgBuf args(fixed.size() + 1);
  for (const Dynamic& v : fixed) args.add_copy(v);
  args.add_copy(element);
  EvalResult r = drop_flag(call_resolved_fn(f.name, std::nullopt, CallHashes{memo.argument_hash, memo.argument_hash},
                                            args.refs(), false, false, pos));
  if (r || extras.empty() || r.error()->kind != K::ErrorFunctionNotFound || !r.error()->text.starts_with(name)) {
    return r;
  }
  return fn_ptr_call_parts(f, nullptr, fixed, &element, extras, pos);
}

bool RunCalls::links_by_name(const FnPtr& f) const {
  // Names the run answers itself, operators and names no script function
  // can have go the whole way.
  const std::string_view name = f.name.view();
  return engine_.fast_roads && f.kind == FnPtrKind::ByName && f.curry.empty() && !f.closure &&
         !maybe_keyword_name(name) && is_identifier_text(name) && !(name.size() <= 8 && lookup_symbol(name));
}

const ScriptFnDef* RunCalls::script_fn_by_name(std::uint64_t hash, std::span<Dynamic*> args) {
  std::optional<ResolvedFn> local;
  const ResolvedFn* found = script_fn_for(hash, args, false, local);
  if (found == nullptr || found->callable.environ || !same_source(*found)) return nullptr;
  return found->callable.script.get();
}

EvalResult RunCalls::call_by_name(const ScriptFnDef& def, std::string_view name, std::span<Dynamic* const> args,
                             std::span<const Dynamic> fixed, const Dynamic& last, Position pos) {
  // call_resolved_fn's way to a script function of the run's own source.
  KW_TRY(check_data_race(name, args, false));
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  if (def.body.statements.empty()) return Dynamic();
  return call_script_fn_copies(def, nullptr, CopiedArguments{{}, fixed, &last, {}}, nullptr, pos, EnvEntry::Check);
}

const ScriptFnDef* RunCalls::pointer_fn_by_name(const FnPtr& f, std::span<const Dynamic> fixed, const Dynamic& last) {
  if (!links_by_name(f)) return nullptr;
  ArgRefs args(fixed.size() + 1);
  for (std::size_t i = 0; i < fixed.size(); ++i) args[i] = const_cast<Dynamic*>(&fixed[i]);
  args[fixed.size()] = const_cast<Dynamic*>(&last);
  return script_fn_by_name(call_hash({}, f.name.view(), fixed.size() + 1), args.refs());
}

EvalResult RunCalls::call_pointer_by_name(const ScriptFnDef& def, const FnPtr& f, std::span<const Dynamic> fixed,
                                     const Dynamic& last, Position pos) {
  ArgRefs args(fixed.size() + 1);
  for (std::size_t i = 0; i < fixed.size(); ++i) args[i] = const_cast<Dynamic*>(&fixed[i]);
  args[fixed.size()] = const_cast<Dynamic*>(&last);
  return call_by_name(def, f.name.view(), args.refs(), fixed, last, pos);
}

}  // namespace knotwarden::engine::internal
