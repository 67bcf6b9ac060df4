// The evaluator's Run: method call sites and calls of native and script
// functions with their arguments.

#include "knotwarden/engine/eval/internal/run.hpp"
#include "knotwarden/engine/eval/internal/chain_links.hpp"

namespace knotwarden::engine::internal {

// Chooses the append shortcut: local_method_call and method_link then go to site_push with
// values[0] alone, so a native marked `appends` must take exactly one argument. An array that is
// not writable fails the test and takes the ordinary site call, which has the answer for it.
inline bool pushes_in_place(const MethodSite& site, const Dynamic& object) {
  return site.native->callable.appends && object.tag() == DynamicTag::Array &&
         object.access() == ValueAccess::Writable;
}

namespace {

// Whether a call's receiver and its n values (value(k) the k-th) are of
// the tags its site was made for, each a tag that names its type, a map
// receiver holding no function under the call's name (the call is then
// the site's).
template <class Value>
bool values_of_site(const MethodSite& site, const FnCallExpr& call, const Dynamic& object, std::size_t n,
                    Value value) {
  // Equal tags prove equal types only where the tag names one type. For a tag that does not, this
  // answers false even for the right value, and local_method_call then tries again with the full
  // type words.
  const auto of_tag = [](const Dynamic& v, DynamicTag t) { return v.tag() == t && tag_names_its_type(t); };
  if (!of_tag(object, site.tags[0]) || (object.tag() == DynamicTag::Map && map_holds_fn_named(object, site, call))) {
    return false;
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Slot 0 of the site's tags is the receiver's, so value k is held against tags[k + 1]. The
    // callers ask site_answers with n + 1 first; this loop does not look at the count itself.
    if (!of_tag(value(k), site.tags[k + 1])) return false;
  }
  return true;
}

}  // namespace

// Finds the script function that remember_map_method noted for this call, or null to send the
// caller down the general road. Arguments are not compared: the function was found by name and
// argument count, and the site keeps the receiver's word alone.
inline const ResolvedFn* RunChains::map_method_site(const FnCallExpr& call, const Dynamic& object) {
  if (method_sites_.empty()) return nullptr;
  const MethodSite& site = method_sites_[site_index(call)];
  // Different calls can land on the same table slot, so the call's own address and hash must
  // match. The level must be the current top cache's, because `script` points into an entry of the
  // cache it was noted from.
  if (site.script == nullptr || site.call != &call || site.hash != call.hash.native ||
      site.level != top_cache().id || stack_too_deep() || site.words[0] != type_word_of(object)) {
    return nullptr;
  }
  return map_holds_fn_named(object, site, call) ? nullptr : site.script;
}

// A map's method is the function it holds under the method's name, if it
// holds one there; only then is the call not the site's.
inline bool map_holds_fn_named(const Dynamic& map_value, const FnCallExpr& call) {
  const Map& map = map_value.as_map();
  if (map.empty()) return false;
  const auto it = map.find(call.name.view());
  // An entry of another kind does not take the call: a map holding the number 1 under `push` still
  // gets the ordinary `push` method.
  return it != map.end() && content(it->second).tag() == DynamicTag::FnPtr;
}

// The same question as the lookup above, with the last "no" remembered as the map's key stamp.
// While the stamp matches, no key was added or removed, so a loop calling one method on a map
// skips the search.
inline bool map_holds_fn_named(const Dynamic& map_value, const MethodSite& site, const FnCallExpr& call) {
  const Map& map = map_value.as_map();
  if (map.keys_stamp() == site.map_without_name) [[likely]] return false;
  const auto it = map.find(call.name.view());
  if (it == map.end()) {
    // The stamp is kept only when the name is missing altogether. If the name is there with a
    // plain value, that value could later be replaced by a function pointer without the set of
    // keys changing, and a remembered "no" would then be wrong.
    site.map_without_name = map.keys_stamp();
    return false;
  }
  return content(it->second).tag() == DynamicTag::FnPtr;
}

// Turns a push's result into a link's answer: an empty value, with true for "the receiver
// changed", which makes the links before it write the change back to where the receiver came from.
inline LinkOut push_link_out(EvalResult pushed) {
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return std::pair<Dynamic, bool>(Dynamic(), true);
}

// Calls a site's native without any lookup. The hit is counted as though the cache had answered,
// and it stays counted when track then refuses the step.
inline CallOut NativeCalls::native_site_call(const MethodSite& site, const FnCallExpr& call, std::span<Dynamic*> args, bool first_is_ref,
                                     Position pos) {
  ++cache_hits_;
  KW_TRY(track(pos));
  return invoke_shaped(*site.native, site.shape, call.name.view(), args, first_is_ref, pos);
}

// Reads the memo and computes nothing. An unused slot gives nullopt, and the two functions that
// remember sites then give up until a later call finds the hash there.
inline std::optional<std::uint64_t> RunLookups::remembered_typed_method_hash(std::uint64_t script_hash, TypeWord word) {
  const HashMemo& slot = typed_hash_slot(script_hash, word);
  return slot.used ? std::optional<std::uint64_t>(slot.hash) : std::nullopt;
}

// Finds the table slot a call may use and fills `words` for the receiver and its arguments, or
// answers null when no site can serve the call. The slot may still belong to another call: the
// caller has to ask site_holds before using what is in it. Four words is the limit, so a call with
// three arguments fits and one with four does not.
MethodSite* RunChains::site_entry(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args,
                                 std::array<TypeWord, 4>& words) {
  const std::size_t k = args.size();
  if (k + 1 > 4 || !call.hash.script || maybe_keyword_name(call.name.view())) return nullptr;
  const DynamicTag tag = object.tag();
  // A shared receiver is kept off the sites because dispatch_fn_call holds its cell under a writer
  // mark during the call, and site_call takes no such mark. A map with its own function under the
  // name must reach the dispatch that calls that function.
  if (tag == DynamicTag::Shared || (tag == DynamicTag::Map && map_holds_fn_named(object, call))) return nullptr;
  words[0] = type_word_of(object);
  for (std::size_t i = 0; i < k; ++i) words[i + 1] = type_word_of(args[i]);
  // The table is made at the first call that wants a slot. Until then it is empty, which is why
  // the readers test empty() before they index it.
  if (method_sites_.empty()) method_sites_.resize(kMethodSites);
  return &method_sites_[site_index(call)];
}

// Finds a site that can take the call with plain values and points `refs` at the receiver and the
// n arguments. The caller must have seen that the table is not empty and that n is at most 3,
// since `refs` has four places. A null answer has changed no value, so the call can still go
// elsewhere.
template <class Value>
const MethodSite* NativeCalls::plain_method_site(const FnCallExpr& call, Dynamic* object, std::size_t n, Value value,
                                                 std::array<Dynamic*, 4>& refs) {
  const MethodSite& site = method_sites_[site_index(call)];
  if (object == nullptr || !site_answers(site, call, n + 1) || !site.shape.plain ||
      !values_of_site(site, call, *object, n, value)) {
    return nullptr;
  }
  // (Only the first n + 1 are set and read: no zeroing of the rest.)
  refs[0] = object;
  // Addresses, not copies: the callee works on the registers themselves, so `value` has to return
  // a reference to something that outlives the call.
  for (std::size_t k = 0; k < n; ++k) refs[k + 1] = &value(k);
  return plain_values(site.native->callable, std::span<Dynamic* const>(refs.data(), n + 1)) ? &site : nullptr;
}

// Runs a native method on a local straight from the machine: the receiver lies in.local places
// from the scope's end, the arguments start at regs[in.a], and the answer goes to regs[in.dst].
// The checks that answer Elsewhere come before anything is moved or counted, because the general
// road then starts the same call from the same registers.
[[KW_NO_PAIRED_MOVES]] Run::MethodStep NativeCalls::native_method_on_machine(VariableScope& scope,
                                                                             const internal::Insn& in, Dynamic* regs,
                                                                             internal::CallSite* own,
                                                                             EvalError& failure) {
  // With force_search on, the binder's distance from the scope's end cannot be relied on, and
  // in.local == 0 means that there is none. More than three arguments would not fit beside the
  // receiver in `refs`.
  if (state_.force_search || method_sites_.empty() || in.local == 0 || in.b > 3) {
    return MethodStep::Elsewhere;
  }
  const auto& node = static_cast<const Expr*>(in.node)->as<BinaryExpr>();
  const auto& call = node.rhs.as<FnCallExpr>();
  Dynamic* const object = scope.from_end(in.local);
  std::array<Dynamic*, 4> refs;
  const MethodSite* const found =
      plain_method_site(call, object, in.b, [&](std::size_t k) -> Dynamic& { return regs[in.a + k]; }, refs);
  if (found == nullptr) return MethodStep::Elsewhere;
  const MethodSite& site = *found;
  // (A map whose keys are those the site saw without the call's name
  // holds no function under it: kept with the site's native.)
  const std::uint64_t without_name =
      object->tag() != DynamicTag::Map || object->as_map().keys_stamp() != site.map_without_name ? 0
                                                                                                : site.map_without_name;
  // A function that is no method works on a copy of the local, as the
  // general road hands it one: it may take its argument's value (unless
  // it only reads it). (Made once the site takes the call: a copy the
  // general road makes again would count the run's value work twice.)
  const bool copied = !site.shape.method_style && !site.native->callable.first_read_only;
  // Declared outside the branch because refs[0] may point at it until the native returns.
  Dynamic copy;
  if (copied) {
    copy = *object;
    refs[0] = &copy;
  }
  const Callable& callable = site.native->callable;
  // The instruction's own site is filled only for a native that can be called directly and wants
  // no context. For a map receiver the key stamp must be known as well, since without it nothing
  // would show that the map holds no function under the call's name.
  if (own != nullptr && !callable.wants_context && (site.tags[0] != DynamicTag::Map || without_name != 0) &&
      (callable.direct.fn.form() == NativePointer::Form::Total ||
       callable.direct.fn.form() == NativePointer::Form::Args)) {
    // Packs the types the site stands for into one word, a byte for each tag: with one argument
    // the receiver's tag takes bits 0 to 7 and the argument's bits 8 to 15. The bit at kCopyBit
    // tells whether the receiver has to be copied first.
    std::uint64_t tags = std::uint64_t{copied} << own_method_site::kCopyBit;
    for (std::size_t k = 0; k <= in.b; ++k) tags |= std::uint64_t{static_cast<std::uint8_t>(site.tags[k])} << (8 * k);
    own->found = site.native;
    own->level = site.level;
    own->fn_hash = tags;
    // In a site filled here, `arity` holds the map's key stamp and not a count of arguments. It is
    // 0 for a receiver that is no map.
    own->arity = without_name;
  }
  ++cache_hits_;
  return plain_native_call(*site.native, call.name.view(), std::span<Dynamic*>(refs.data(), in.b + 1u), regs + in.a,
                           in.b, regs[in.dst], node.rhs.pos(), failure);
}

// Runs a chain of one method link whose receiver is a value in a register and not a variable. The
// answer replaces the first register of the group, regs[in.a], where chain_read picks it up.
[[KW_NO_PAIRED_MOVES]] Run::MethodStep NativeCalls::native_method_of_value(const internal::Program& program,
                                                                           const internal::Insn& in, Dynamic* regs,
                                                                           EvalError& failure) {
  const Expr& chain = *static_cast<const Expr*>(in.node);
  // A kNegated link must stop with an empty answer when its receiver is unit. That test is made in
  // eval_chain_link, so such a chain is left to it.
  if (state_.force_search || method_sites_.empty() || !direct_slots_ || chain.kind() != ExprKind::Dot ||
      (chain.byte1() & node_flags::kNegated) != 0 || in.b > 3) {
    return MethodStep::Elsewhere;
  }
  const auto& node = chain.as<BinaryExpr>();
  // If the right side is not itself the method call, the chain has further links. The count must
  // also match, because the registers would otherwise hold values of other links too.
  if (node.rhs.kind() != ExprKind::MethodCall || node.rhs.as<FnCallExpr>().args.size() != in.b) {
    return MethodStep::Elsewhere;
  }
  const auto& call = node.rhs.as<FnCallExpr>();
  // (The link's values in the walk's order: the chain's stacking order.)
  const std::uint32_t* order = in.b == 0 ? nullptr : program.chain_stack.data() + internal::chain_stack_at(in);
  // The receiver lies just above the arguments: with two of them they are in regs[a] and regs[a +
  // 1], to be read through `order`, and the object is in regs[a + 2].
  Dynamic& object = regs[in.a + in.b];
  std::array<Dynamic*, 4> refs;
  const MethodSite* const site =
      plain_method_site(call, &object, in.b, [&](std::size_t k) -> Dynamic& { return regs[in.a + order[k]]; }, refs);
  if (site == nullptr) return MethodStep::Elsewhere;
  // The walk's count at the call (site_call's); the receiver, the answer
  // of no link before, is counted by none.
  const Position pos = node.rhs.pos();
  // Counted only now that a site has taken the call. Counting before the Elsewhere answers above
  // would charge the step a second time on the general road.
  if (Status st = track(pos); !st) {
    failure = std::move(st.error());
    return MethodStep::Failed;
  }
  const MethodStep step = plain_native_call(*site->native, call.name.view(), std::span<Dynamic*>(refs.data(), in.b + 1u),
                                            regs + in.a, in.b, regs[in.a], pos, failure);
  // With no arguments the receiver's register is regs[in.a], the one that now holds the answer, so
  // clearing it would wipe the answer. With arguments it is a separate register whose old value
  // must not linger.
  if (in.b != 0) object = Dynamic();
  return step;
}

// Looks for a ready site by comparing tags alone, without working out type words. It claims no
// slot, so a miss leaves the table as it was.
const MethodSite* RunChains::site_by_tags(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args) {
  if (method_sites_.empty()) return nullptr;
  const MethodSite& site = method_sites_[site_index(call)];
  if (!site_answers(site, call, args.size() + 1) ||
      !values_of_site(site, call, object, args.size(), [&](std::size_t k) -> const Dynamic& { return args[k]; })) {
    return nullptr;
  }
  return &site;
}

// The exact form of the test: the first n type words must be equal, the receiver's included. It
// also settles the types whose tag does not name them, which values_of_site turns away.
bool RunChains::site_holds(const MethodSite& site, const FnCallExpr& call, const std::array<TypeWord, 4>& words,
                     std::size_t n) {
  if (!site_answers(site, call, n)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (site.words[i] != words[i]) return false;
  }
  return true;
}

// Gives the call's slot, taking it over when it holds something else, or null when no site can
// serve the call. A slot just taken over has no native yet: method_link sends that first call
// through the general dispatch, and remember_method_site completes the slot from what the dispatch
// left in the cache.
MethodSite* RunChains::method_site(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args) {
  std::array<TypeWord, 4> words{};
  MethodSite* site = site_entry(call, object, args, words);
  if (site == nullptr || site_holds(*site, call, words, args.size() + 1)) return site;
  // The receiver's tag goes first and the arguments follow, the same layout as `words`, so
  // values_of_site and site_holds number their places alike.
  std::array<DynamicTag, 4> tags{object.tag()};
  for (std::size_t i = 0; i < args.size(); ++i) tags[i + 1] = args[i].tag();
  *site = MethodSite{&call, call.hash.native, 0, words, tags, args.size() + 1, nullptr, {}};
  return site;
}

// Completes a site after a general dispatch succeeded, by reading from the resolution cache which
// native must have answered. It looks nothing up anew: if any of the answers it needs is not in
// the cache, the site stays without a native and the next call tries again.
void RunChains::remember_method_site(MethodSite& site, const FnCallExpr& call) {
  const std::string_view name = call.name.view();
  // Script code run by the call may have reached another call that took over the slot, so the
  // owner is checked again. The three names are left out because dispatch_fn_call answers them
  // itself, before any function is resolved.
  if (site.call != &call || name == "is_shared" || name == "curry" || name == "call") return;
  ResolutionCache& cache = top_cache();
  const TypeWord self = site.words[0];
  // Tells "asked and not a script function" from "not asked yet". No entry means the question is
  // open and the site may not be made; an entry holding nothing means that no function was found,
  // which is settled.
  const auto none_or_native = [&](std::uint64_t h) {
    const std::optional<ResolvedFn>* known = cache.find(h);
    return known != nullptr && (!*known || (*known)->callable.kind != CallableKind::Script);
  };
  const std::optional<std::uint64_t> typed = remembered_typed_method_hash(*call.hash.script, self);
  // A script function, typed or plain, would come before the native one. Both must be known not to
  // be there, or the site would pass over it on later calls.
  if (!typed || !none_or_native(*call.hash.script) || !none_or_native(*typed)) return;
  // The native is stored under the call's hash mixed with the exact types of the receiver and the
  // arguments. A method taking an integer and one taking a string under the same name thus have
  // separate entries.
  const std::optional<ResolvedFn>* native =
      cache.find(call.hash.native ^ exact_types_hash_of(std::span<const TypeWord>(site.words.data(), site.n)));
  if (native == nullptr || !*native || !(*native)->callable.is_native()) return;
  site.level = cache.answers_id;
  // Points into the cache's own entry. The level noted beside it is what ties the pointer to the
  // cache state it came from.
  site.native = &**native;
  site.shape = site_shape((*native)->callable, name, std::span<const TypeWord>(site.words.data(), site.n));
}

// Calls a method on a variable by the cheapest road that fits: the script method remembered for a
// map, a native site matched by tags, the same site matched by type words, and last the general
// chain walk. The argument values are already computed, and the call may consume them.
[[gnu::noinline]] EvalResult RunChains::local_method_call(VariableScope& scope, const Expr& chain, InlineValues& values,
                                                    std::uint32_t place) {
  const auto& node = chain.as<BinaryExpr>();
  const auto& call = node.rhs.as<FnCallExpr>();
  const std::size_t k = call.args.size();
  // A local the binder placed, or any other the scope finds.
  Dynamic* slot = place != 0 && !state_.force_search ? scope.from_end(place) : nullptr;
  if (slot == nullptr) slot = variable_slot(scope, node.lhs);
  const bool on_map = slot != nullptr && slot->tag() == DynamicTag::Map && direct_slots_;
  if (on_map) {
    if (const ResolvedFn* found = map_method_site(call, *slot)) {
      return map_method_call(chain, *found, *slot, values.span());
    }
  }
  if (slot != nullptr) {
    const MethodSite* site = site_by_tags(call, *slot, values.span());
    // The second try is for receivers or arguments whose tag does not name their type. It only
    // looks, so another call's site in the slot is left in place.
    if (site == nullptr) {
      std::array<TypeWord, 4> words{};
      MethodSite* entry = site_entry(call, *slot, values.span(), words);
      if (entry != nullptr && site_holds(*entry, call, words, k + 1)) site = entry;
    }
    if (site != nullptr) {
      // The root's step is counted once a site has taken the call. A call that falls through to
      // chain_from_root has not been counted by this function.
      KW_TRY(track(node.lhs.pos()));
      if (pushes_in_place(*site, *slot)) return site_push(*slot, values.span()[0], node.rhs.pos());
      return site_method_call(*site, call, node.rhs.pos(), *slot, values.span());
    }
  }
  PooledStack pooled_stack(*this);
  for (Dynamic& v : values.span()) pooled_stack.values.push_back(std::move(v));
  // Read before the chain runs, because the method may change the variable or what the slot points
  // at, and remember_map_method needs the type the call was resolved with.
  const TypeWord word = on_map ? type_word_of(*slot) : TypeWord{};
  EvalResult r = chain_from_root(scope, chain, nullptr, pooled_stack.values);
  if (on_map && r) remember_map_method(call, word);
  return r;
}

// Notes a script function that answered a method call on a map. It needs two settled answers from
// the cache: that the form typed for the map is no script function, and that the plain form is
// one. Otherwise a typed method, which comes first, could be passed over.
void RunChains::remember_map_method(const FnCallExpr& call, TypeWord word) {
  if (!call.hash.script || maybe_keyword_name(call.name.view()) || call.args.size() > 3) return;
  ResolutionCache& cache = top_cache();
  const std::optional<std::uint64_t> typed = remembered_typed_method_hash(*call.hash.script, word);
  if (!typed) return;
  const std::optional<ResolvedFn>* typed_answer = cache.find(*typed);
  // No entry means that the typed form was never asked for; an entry with a script function means
  // that it takes the call. Neither lets the plain function be kept for this site.
  if (typed_answer == nullptr || (*typed_answer && (*typed_answer)->callable.kind == CallableKind::Script)) return;
  const std::optional<ResolvedFn>* answer = cache.find(*call.hash.script);
  if (answer == nullptr || !*answer || (*answer)->callable.kind != CallableKind::Script) return;
  if (method_sites_.empty()) method_sites_.resize(kMethodSites);
  MethodSite& site = method_sites_[site_index(call)];
  // Cleared as a whole, so that no native, tags or key stamp of the slot's last owner stays beside
  // the script function.
  site = MethodSite{};
  site.call = &call;
  site.hash = call.hash.native;
  site.level = cache.id;
  site.words[0] = word;
  site.n = call.args.size() + 1;
  site.script = &**answer;
}

// Runs a remembered script method on a map from the tree's side. The data race check comes before
// the depth is raised, and `Lower` takes the depth back on every way out. `refs` has room for the
// receiver and three arguments, the same limit remember_map_method keeps.
[[gnu::noinline]] EvalResult RunChains::map_method_call(const Expr& chain, const ResolvedFn& found, Dynamic& object,
                                                  std::span<Dynamic> values) {
  const auto& node = chain.as<BinaryExpr>();
  const auto& call = node.rhs.as<FnCallExpr>();
  const Position pos = node.rhs.pos();
  KW_TRY(track(node.lhs.pos()));
  std::array<Dynamic*, 4> refs{&object};
  for (std::size_t i = 0; i < values.size(); ++i) refs[i + 1] = &values[i];
  const std::span<Dynamic*> args(refs.data(), values.size() + 1);
  KW_TRY(check_data_race(call.name.view(), args, true));
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  // The sizes an assignment leaves are read only under a data limit.
  if (!data_limits_) return map_method_body(found, args, pos);
  // Assignments in the body write to chain_sizes_ as well. The record of the chain now being
  // walked is set aside meanwhile and put back whether the body succeeded or failed, since the
  // result is held in `r` and not returned at once.
  const ChainSizes outer = std::exchange(chain_sizes_, ChainSizes{});
  EvalResult r = map_method_body(found, args, pos);
  chain_sizes_ = outer;
  return r;
}

// Enters a remembered script method as a new frame of the running machine, with the map in its
// local slot as `this`. Anything that does not fit is turned away before a frame is taken or a
// count is changed.
[[gnu::noinline]] Run::MethodStep RunChains::map_method_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                             ProgramFrame*& f, EvalError& failure) {
  if (!direct_slots_) return MethodStep::Elsewhere;
  const Expr& chain = *static_cast<const Expr*>(in.node);
  const auto& node = chain.as<BinaryExpr>();
  const auto& call = node.rhs.as<FnCallExpr>();
  Dynamic* slot = in.local != 0 && !state_.force_search ? scope.from_end(in.local) : nullptr;
  if (slot == nullptr) slot = variable_slot(scope, node.lhs);
  if (slot == nullptr || slot->tag() != DynamicTag::Map) return MethodStep::Elsewhere;
  const ResolvedFn* found = map_method_site(call, *slot);
  // A function with an environment of its own or from another source needs that put in force
  // around the call, which entering a frame here does not do.
  if (found == nullptr || found->callable.environ || !same_source(*found)) return MethodStep::Elsewhere;
  const ScriptFnDef& def = *found->callable.script;
  const internal::Program* program = def.body.statements.empty() ? nullptr : fn_program(def);
  if (program == nullptr) return MethodStep::Elsewhere;
  // (Two answers: the typed form's and the plain one's.)
  return enter_method_frame(in, regs, f, failure, def, *program, {}, slot, nullptr, 2);
}

// Fetches a call's first argument when it is a plain variable, by its distance from the scope's
// end or, if that may not be used or finds nothing, by name. The variable keeps its value, as
// `out` gets a copy. On false, `failure` is set and `out` is untouched.
[[gnu::noinline]] bool RunChains::pointer_first_arg(VariableScope& scope, const internal::Insn& in, Dynamic& out,
                                              EvalError& failure) {
  if (!state_.force_search) {
    if (const Dynamic* slot = scope.from_end(static_cast<std::uint64_t>(in.imm))) {
      out = *slot;
      return true;
    }
  }
  const auto& call = static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs.as<FnCallExpr>();
  EvalResult v = variable(scope, call.args[0]);
  if (!v) {
    failure = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

// Calls a function pointer held in a local by entering its function as a frame. It tries the site
// kept for a closure of the run's own library, then the function the pointer is linked to, then a
// function by name. A variable resolver could answer for the variable, so with one set the slot is
// not read here.
[[gnu::noinline]] Run::MethodStep RunChains::pointer_call_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                               ProgramFrame*& f, EvalError& failure) {
  if (engine_.variable_resolver || state_.force_search) return MethodStep::Elsewhere;
  const Dynamic* slot = scope.from_end(in.local);
  if (slot == nullptr || slot->tag() != DynamicTag::FnPtr) return MethodStep::Elsewhere;
  const FnPtr& ptr = slot->as_fn_ptr();
  // Curried values count as arguments: a pointer with two curried values called with one argument
  // needs a function of three parameters.
  const std::size_t n = ptr.curry.size() + in.b;
  if (ptr.kind == FnPtrKind::ScriptRef && ptr.arity == n) {
    // A closure of the run's own library: the site keeps the function and
    // its program it found for the pointer's hash, as for a pointer with
    // nothing curried (see pointer_callee).
    const internal::CallSite* found = linked_site(*f, in, ptr);
    if (found != nullptr) {
      // The frame is given the environment but does not put it in force, so it has to be in force
      // already.
      if (ptr.environ && !in_force_already(*ptr.environ)) return MethodStep::Elsewhere;
      return enter_method_frame(in, regs, f, failure, *static_cast<const ScriptFnDef*>(found->found), *found->callee,
                                ptr.curry, nullptr, ptr.environ.get(), 0);
    }
  }
  const ScriptFnDef* def = linked_script_fn(ptr, n);
  const CapturedEnviron* environ = nullptr;
  bool resolved = false;
  if (def != nullptr) {
    if (ptr.environ && !in_force_already(*ptr.environ)) return MethodStep::Elsewhere;
    environ = ptr.environ.get();
  } else {
    // By its name, as call_resolved_fn finds it: a script function
    // without an environment of its own that the cache level answered.
    if (ptr.kind != FnPtrKind::ByName) return MethodStep::Elsewhere;
    // enter_method_frame flattens the arguments from the registers but pushes the curried values
    // as they are, so a pointer that carries a shared one goes elsewhere.
    for (const Dynamic& c : ptr.curry) {
      if (c.tag() == DynamicTag::Shared) return MethodStep::Elsewhere;
    }
    const internal::CallSite* site = pointer_site(*f, in, ptr, n);
    if (site == nullptr) return MethodStep::Elsewhere;
    def = static_cast<const ResolvedFn*>(site->found)->callable.script.get();
    resolved = true;
  }
  if (def->body.statements.empty()) return MethodStep::Elsewhere;
  const internal::Program* program = fn_program(*def);
  if (program == nullptr) return MethodStep::Elsewhere;
  return enter_method_frame(in, regs, f, failure, *def, *program, ptr.curry, nullptr, environ, resolved ? 1 : 0);
}

// The common last step for map methods and pointer calls: it moves the arguments into a new frame
// and makes that the running one. By now the call is decided, so it answers Entered or Failed and
// not Elsewhere. `hits` is the number of cache answers that the skipped lookups would have
// counted.
Run::MethodStep RunCalls::enter_method_frame(const internal::Insn& in, Dynamic* regs, ProgramFrame*& f, EvalError& failure,
                                        const ScriptFnDef& def, const internal::Program& program,
                                        std::span<const Dynamic> curry, Dynamic* self, const CapturedEnviron* environ,
                                        std::size_t hits) {
  const auto& node = static_cast<const Expr*>(in.node)->as<BinaryExpr>();
  const Position pos = node.rhs.pos();
  // (A Push that missed has its one argument, the item, in dst.)
  const bool push = in.op == internal::RegOp::Push;
  const std::size_t from = push ? in.dst : in.a;
  const std::size_t n = push ? 1 : in.b;
  for (std::size_t k = 0; k < n; ++k) {
    Dynamic& v = regs[from + k];
    // A parameter gets the value inside a shared argument, not the cell, so the function cannot
    // change the caller's variable through it.
    if (v.tag() == DynamicTag::Shared) v = flatten_shared(std::move(v));
  }
  // The chain's root and the call are the instruction's cost, charged
  // before it acted. Only a flattened argument's copy can have passed the
  // budget since: its value work past its bound lifts the count to just
  // over the limit, wherever it stood, and the chain's root then fails at
  // its count, as on the chain.
  Status checked;
  if (state_.op_count > op_budget_) [[unlikely]] {
    if (Status st = track(node.lhs.pos()); !st) {
      failure = std::move(st.error());
      return MethodStep::Failed;
    }
    ++state_.call_depth;
    cache_hits_ += hits;
    checked = track(pos);
  } else {
    // Raised by hand and not under a `Lower`, because the depth has to stay raised while the new
    // frame runs, after this function has returned. The failure branch below takes it back.
    ++state_.call_depth;
    cache_hits_ += hits;
  }
  // The order of the checks decides which error a script sees: the step count first, then the
  // depth, then the number of variables. With max_call_levels at 64, the call that brings the
  // depth to 64 passes and the next one fails.
  if (checked && (state_.call_depth > engine_.max_call_levels || program_frames_.size() >= kMaxProgramFrames)) {
    checked = std::unexpected(make_eval_error(K::ErrorStackOverflow, pos));
  }
  if (checked && def.params.size() > engine_.max_variables) {
    checked = std::unexpected(make_eval_error(K::ErrorTooManyVariables, pos));
  }
  if (!checked) {
    --state_.call_depth;
    failure = std::move(checked.error());
    return MethodStep::Failed;
  }
  // Taken after the checks, so a failed call has no frame to give back.
  VariableScope* frame = take_call_frame();
  // Curried values go in before the arguments, since the names are matched by place: for
  // parameters a and b, a curried 1 and an argument 2 give a = 1 and b = 2.
  for (const Dynamic& c : curry) frame->push_unnamed(Dynamic(c));
  frame->push_moved(regs + from, n);
  frame->lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
  // `f` is the caller's own frame pointer, passed by reference, so the machine goes on in the new
  // frame.
  f = &push_call_frame(f, in, program, frame, def, self, pos);
  f->environ = environ;
  return MethodStep::Entered;
}

// Fills a site for a pointer known by name. The hash takes the name and the full count n, curried
// values included, with no place for a receiver. Keywords and names that are not valid function
// names get no site.
[[gnu::noinline]] const internal::CallSite* RunCalls::fill_pointer_site(internal::CallSite& site, const FnPtr& ptr,
                                                                   std::size_t n) {
  const ImmutableString& name = ptr.name;
  if (maybe_keyword_name(name.view()) || !valid_fn_name(ptr)) return nullptr;
  return run().site_of_recent(site, call_hash({}, name.view(), n), name, n);
}

// Fills a site for a closure from the run's first function library, which must exist when this is
// called. A function with an empty body or without a program gets none, so whoever finds such a
// site may use its callee without a test.
[[gnu::noinline]] const internal::CallSite* RunCalls::fill_linked_site(internal::CallSite& site, const FnPtr& ptr) {
  const std::shared_ptr<const Module>& own = state_.fn_libraries.front();
  const FnEntry* e = own->get_fn(ptr.fn_hash);
  if (e == nullptr || e->callable.kind != CallableKind::Script) return nullptr;
  const ScriptFnDef& def = *e->callable.script;
  if (def.body.statements.empty()) return nullptr;
  const internal::Program* callee = fn_program(def);
  if (callee == nullptr) return nullptr;
  // Written when everything is known: on the null answers above, the site keeps what it held.
  site = internal::CallSite{0, &def, callee, std::nullopt, ptr.arity, own, ptr.fn_hash};
  return &site;
}

// Runs a map's script method to its end and returns its value; map_method_call has already raised
// the call depth. A function that cannot run as a program here is handed to call_found_script_fn
// with the same arguments.
EvalResult RunChains::map_method_body(const ResolvedFn& found, std::span<Dynamic*> args, Position pos) {
  cache_hits_ += 2;  // the typed form's answer and the plain one's
  const ScriptFnDef& def = *found.callable.script;
  const internal::Program* program =
      found.callable.environ || !same_source(found) || def.body.statements.empty() ? nullptr : fn_program(def);
  if (program == nullptr) return call_found_script_fn(found, args, true, true, pos);
  KW_TRY(track(pos));
  // Tested after the step is counted, as in enter_method_frame, so that a call over both limits
  // reports the same error on either road.
  if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
  if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
  PooledScope pooled(*this);
  VariableScope& frame = *pooled.scope;
  // Starts at 1 because args[0] is the map itself. It becomes `this` in the body and takes no
  // parameter.
  for (std::size_t i = 1; i < args.size(); ++i) frame.push_unnamed(std::move(*args[i]));
  frame.lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
  return run().run_function_body(def, nullptr, frame, args[0], pos, *program);
}

// Calls a site's native with the receiver first and the values after it. `stored` says whether the
// receiver is a value kept somewhere, which a change should reach, or the passing answer of a link
// before.
CallOut RunChains::site_call(const MethodSite& site, const FnCallExpr& call, Position pos, Dynamic& object,
                       std::span<Dynamic> values, bool stored) {
  std::array<Dynamic*, 4> refs{&object};
  for (std::size_t i = 0; i < values.size(); ++i) refs[i + 1] = &values[i];
  const std::span<Dynamic*> args(refs.data(), site.n);
  const std::string_view name = call.name.view();
  KW_TRY(check_data_race(name, args, stored));
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  KW_TRY(track(pos));
  return invoke_shaped(*site.native, site.shape, name, args, stored, pos);
}

// Checks the size of a whole variable after one element in it was assigned. If the old total is
// known and the element's change is exact, the total is adjusted: 100 with an element going from
// 10 to 30 becomes 120. Otherwise the variable is measured from the root.
Status RunChains::check_chain_root(const Dynamic& root, const std::optional<ContainerSizes>& known, const ChainSizes& sizes,
                             Position pos) {
  if (!any_data_limit(engine_)) return {};
  DataSizes total;
  // The known total counts only if it was taken in the present epoch and the assigned element is a
  // direct part of the root. A value that came from a getter or a method is not, so its change
  // says nothing about the total.
  bool summed = known && sizes.element && !sizes.off_path && known->epoch == data_size_epoch();
  if (summed) {
    total = known->sizes;
    summed = replace_sizes(total, sizes.element->first, sizes.element->second);
  }
  if (!summed) {
    // Nothing grew, so no limit can be newly passed, and the cost of measuring the whole variable
    // is saved. No total is remembered then.
    if (!sizes.grew) return {};
    total = DataSizes{};
    measure_data_size(root, total);
  }
  if (sizes.grew) KW_TRY(check_data_size(engine_, total, pos));
  remember_container_sizes(root, total);
  return {};
}

// Assigns to an element whose right side is already computed. The index is evaluated next, and the
// variable is looked up last, in element_assigned_with, since evaluating the index may change it.
Status RunChains::element_assignment_of(VariableScope& scope, const AssignmentNode& node, const ElementAssignment& shape,
                                  Dynamic raw) {
  NewValue nv{flatten(std::move(raw)), &node.op};
  forget_array_growth();
  const bool indexed = shape.key->kind() != ExprKind::Property;
  Dynamic index;
  if (indexed) {
    // The guard ends with this block: it covers the evaluation of the index, and
    // element_assigned_with makes its own test.
    DepthGuard guard(*this);
    const Expr& first = shape.middle != nullptr ? *shape.link : *shape.key;
    if (guard.too_deep()) return std::unexpected(make_eval_error(K::ErrorStackOverflow, first.pos()));
    if (shape.middle != nullptr) KW_TRY(track(shape.link->pos()));
    KW_TRY(track(shape.key->pos()));
    KW_ASSIGN_OR_RETURN(auto v, tree_expr(scope, *shape.key));
    index = flatten(std::move(v));
  }
  return element_assigned_with(scope, node, shape, nv, std::move(index),
                               shape.root->kind() == ExprKind::ThisPtr ? 0 : shape.root->byte1());
}

// The machine's form of an element assignment, with both the value and the key already in
// registers. Both registers are emptied at once, so neither keeps its value alive while the
// assignment runs.
[[gnu::noinline]] Status RunChains::element_assigned(VariableScope& scope, const internal::Insn& in, Dynamic& value,
                                               Dynamic& key) {
  const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
  NewValue nv{flatten(std::move(value)), &node.op};
  value = Dynamic();
  Dynamic index = flatten(std::move(key));
  key = Dynamic();
  forget_array_growth();
  // (Its root found at the binder's slot, any local the binder placed.)
  const std::optional<ElementAssignment> shape =
      local_slots_hold() ? internal::element_assignment_links(node.lhs) : std::nullopt;
  if (!shape) {
    PooledStack pooled(*this);
    // The walk expects a value on the stack for an index link and none for a property. In a[i] the
    // outer link is the index; in a.b[i] it is the right side of the dot.
    if (node.lhs.kind() == ExprKind::Index || node.lhs.as<BinaryExpr>().rhs.kind() == ExprKind::Index) {
      pooled.values.push_back(std::move(index));
    }
    KW_TRY(chain_from_root(scope, node.lhs, &nv, pooled.values));
    return {};
  }
  return element_assigned_with(scope, node, *shape, nv, std::move(index), in.target);
}

Status RunChains::element_assigned_with(VariableScope& scope, const AssignmentNode& node, const ElementAssignment& shape,
                                  NewValue& nv, Dynamic index, std::uint32_t place) {
  const bool indexed = shape.key->kind() != ExprKind::Property;
  // A property's key stays the node's name until a road needs it as a
  // value (element_in looks it up by its text; assign_found_element makes
  // the value where get_indexed_mut must find it).
  // Looked up after the index ran: it may have changed the variable.
  // (Without `this` the walk makes the error.)
  Dynamic* const slot = shape.root->kind() == ExprKind::ThisPtr ? this_ : scope.from_end(place);
  Dynamic* container = slot;
  std::uint64_t links = 1;  // the root's count; the element's is get_indexed_mut's
  if (slot != nullptr && shape.middle != nullptr) {
    // For a.b[i] the container is the entry `b` of the map, found without creating it. If it is
    // missing, or the variable is no map, the container stays null and the general walk gives the
    // answer.
    container = nullptr;
    if (slot->tag() == DynamicTag::Map) {
      Map& map = slot->as_map_mut();
      const auto it = map.find(shape.middle->as<PropertyNode>().name.view());
      if (it != map.end()) container = &it->second;
    }
    ++links;
  }
  // A property can be looked up in a map alone, an index in a map or an array. A shared container
  // has neither tag and goes to the general walk.
  const bool holds = container != nullptr && (container->tag() == DynamicTag::Map ||
                                               (indexed && container->tag() == DynamicTag::Array));
  // Decided before anything is counted, as the walk does its own counting. With a budget of 100
  // and two links, a count of 97 goes straight on (97 + 2 + 1 = 100), while 98 takes the walk,
  // which fails at the exact step where the budget ends.
  if (!holds || state_.op_count + links + 1 > op_budget_ || DepthGuard(*this).too_deep()) {
    PooledStack pooled(*this);
    if (indexed) pooled.values.push_back(std::move(index));
    KW_TRY(chain_from_root(scope, node.lhs, &nv, pooled.values));
    return {};
  }
  state_.op_count += links;
  // An integer element changed in place by an integer changes no size:
  // nothing to measure or check, and the sizes known stay true.
  if (Dynamic* element = nv.op->op_assign == TokenKind::Equals ? nullptr : element_in(shape, *container, index, false);
      element != nullptr && int_op_assigned(*nv.op, *element, nv.value)) {
    ++state_.op_count;  // get_indexed_mut's count, within the budget seen above
    ++object_changes_;
    return {};
  }
  // A container was found, so the slot it was reached from is not null either.
  return assign_local_element(node, shape, *slot, *container, index, nv);
}

// Reads `this.name` straight from the map and answers false, with `dst` untouched, when the
// general road has to do it. A missing property is no failure: `dst` becomes empty, and the lookup
// adds no entry.
[[gnu::noinline]] bool RunChains::this_property_read(const internal::Insn& in, Dynamic& dst) {
  if (this_ == nullptr || this_->tag() != DynamicTag::Map || DepthGuard(*this).too_deep()) return false;
  const auto& prop = static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs.as<PropertyNode>();
  const Dynamic* entry = map_entry(this_->as_map_mut(), prop.name.view(), false);
  if (entry != nullptr) {
    dst = *entry;
  } else {
    dst = Dynamic();
  }
  return true;
}

// Assigns to a property of `this`. With the local slots usable it builds the shape of the
// assignment by hand: the root is `this`, there is no middle link, and the key is a property, so
// no index is evaluated after the value.
[[gnu::noinline]] Status RunChains::this_property_assigned(VariableScope& scope, const internal::Insn& in, Dynamic& value) {
  // (A declaration's judgement shares the instruction: see ThisAssign.)
  if (const Stmt& s = *static_cast<const Stmt*>(in.node); s.kind() == StmtKind::Var) [[unlikely]] {
    return run().declaration_allowed(scope, s);
  }
  const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
  Dynamic raw = std::move(value);
  value = Dynamic();
  if (!local_slots_hold()) {
    NewValue nv{flatten(std::move(raw)), &node.op};
    KW_TRY(eval_chain(scope, node.lhs, &nv));
    return {};
  }
  const auto& top = node.lhs.as<BinaryExpr>();
  return element_assignment_of(scope, node, ElementAssignment{&top.lhs, nullptr, &node.lhs, &top.rhs},
                               std::move(raw));
}

// Applies an operator such as += to two integers in place. False means that nothing was changed
// and the general assignment must do the work, including the error for a constant element or for
// operands int_op_assign does not take.
[[gnu::noinline]] bool RunChains::int_op_assigned(const OpAssignment& op, Dynamic& element, const Dynamic& value) const {
  std::int64_t r = 0;
  if (!engine_.fast_operators || op.op_assign == TokenKind::Equals || element.tag() != DynamicTag::Int ||
      value.tag() != DynamicTag::Int || element.access() == ValueAccess::Constant ||
      !int_op_assign(op.op_assign, element.as_int(), value.as_int(), r)) {
    return false;
  }
  element.set_int_in_place(r);
  return true;
}

// Finds an element without an error and without counting a step; null means that get_indexed_mut
// should answer. `make` adds a missing map entry but does not lengthen an array.
Dynamic* RunChains::element_in(const ElementAssignment& shape, Dynamic& container, const Dynamic& index, bool make) {
  const bool property = shape.key->kind() == ExprKind::Property;
  if (container.tag() == DynamicTag::Map && (property || index.tag() == DynamicTag::Str)) {
    return map_entry(container.as_map_mut(),
                     property ? shape.key->as<PropertyNode>().name.view() : index.as_string().view(), make);
  }
  if (container.tag() == DynamicTag::Array && index.tag() == DynamicTag::Int) {
    Array& items = container.as_array_mut();
    const std::int64_t i = index.as_int();
    const std::int64_t n = static_cast<std::int64_t>(items.size());
    // Negative indexes count from the end: with five items, -1 gives place 4 and -5 gives place 0,
    // while 5 and -6 are outside and give null.
    if (i < n && i >= -n) return &items[static_cast<std::size_t>(i >= 0 ? i : n + i)];
  }
  return nullptr;
}

[[gnu::noinline]] Status RunChains::assign_local_element(const AssignmentNode& node, const ElementAssignment& shape,
                                                   Dynamic& root, Dynamic& container, const Dynamic& index,
                                                   NewValue& nv) {
  // Taken before the assignment, while the total still describes the variable. It is remembered
  // again only by check_chain_root, so after a failed assignment no old total is left to be
  // believed.
  std::optional<ContainerSizes> known = take_container_sizes(root);
  // Counted before the lookup, which may add the key. assign_element compares the counts to learn
  // whether the entry is new.
  const std::size_t entries = container.tag() == DynamicTag::Map ? container.as_map().size() : 0;
  // No data limit: nothing to measure, and an element found straight is
  // assigned there.
  if (!data_limits_) {
    // An entry may be made unless the container is constant. A missing key in a constant map gives
    // null here and is left to get_indexed_mut.
    if (Dynamic* element = element_in(shape, container, index, container.access() != ValueAccess::Constant)) {
      ++state_.op_count;  // get_indexed_mut's count, within the budget element_assigned_with saw
      Target found = Target::slot(element);
      KW_TRY(assign_to_target(*nv.op, node.lhs, found, std::move(nv.value)));
    } else {
      KW_TRY(assign_found_element(node, shape, container, index, entries, nv));
    }
    ++object_changes_;
    return {};
  }
  ChainSizes outer = std::exchange(chain_sizes_, ChainSizes{});
  Status done = assign_found_element(node, shape, container, index, entries, nv);
  // The outer chain's record is put back before the result is looked at, so an error cannot leave
  // this element's sizes in its place.
  const ChainSizes sizes = std::exchange(chain_sizes_, std::move(outer));
  KW_TRY(done);
  ++object_changes_;
  return check_chain_root(root, known, sizes, node.op.pos);
}

[[gnu::noinline]] Status RunChains::assign_found_element(const AssignmentNode& node, const ElementAssignment& shape,
                                                   Dynamic& container, const Dynamic& index, std::size_t entries,
                                                   NewValue& nv) {
  // A map's key or an array's index within it, straight; any other index
  // gets get_indexed_mut's answer (its error), a property's by its name.
  Dynamic* const element = element_in(shape, container, index, container.access() != ValueAccess::Constant);
  if (element == nullptr) {
    const bool property = shape.key->kind() == ExprKind::Property;
    const Position idx_pos = !property ? expr_start_position(*shape.key) : shape.key->pos();
    // The text key is made only here, where get_indexed_mut needs it as a value; when the element
    // is found straight, the name's text is enough.
    const Dynamic key = property ? Dynamic::from_string(shape.key->as<PropertyNode>().name) : index;
    KW_ASSIGN_OR_RETURN(auto found, get_indexed_mut(container, key, idx_pos, shape.link->pos(), true, false, true));
    return assign_element(container, found, entries, nv, node.lhs);
  }
  ++state_.op_count;  // get_indexed_mut's count, within the budget element_assigned_with saw
  Target found = Target::slot(element);
  return assign_element(container, found, entries, nv, node.lhs);
}

// Stores the value in an element that was already found and, under a data limit, records how the
// element's size changed. The element is checked on its own here; check_chain_root uses the record
// in chain_sizes_ to check the whole variable.
Status RunChains::assign_element(Dynamic& container, Target& element, std::size_t entries, NewValue& nv, const Expr& lhs) {
  if (!any_data_limit(engine_)) return assign_to_target(*nv.op, lhs, element, std::move(nv.value));
  DataSizes before;
  const Dynamic& old = element.is_part() ? *element.ref : element.value();
  const bool plain_before = measure_data_size(old, before);  // (false: a shared cell in it)
  // Copied now because `old` refers to the element itself and shows the new value after the
  // assignment.
  const DynamicTag old_tag = old.tag();
  KW_TRY(assign_to_target(*nv.op, lhs, element, std::move(nv.value)));
  const Dynamic& stored = element.is_part() ? *element.ref : element.value();
  DataSizes after;
  const bool plain = measure_data_size(stored, after);
  KW_TRY(check_data_size(engine_, after, nv.op->pos));
  // An element that grew, or a map entry made, marks the chain for the
  // check of its root.
  const Dynamic& c = content(container);
  const bool new_entry = c.tag() == DynamicTag::Map && c.as_map().size() != entries;
  // Growth in any one of the three counts is enough, even if another shrank. The mark is set and
  // not cleared here, as the record may cover more than one step of a chain.
  if (new_entry || after.arrays > before.arrays || after.maps > before.maps || after.strings > before.strings) {
    chain_sizes_.grew = true;
  }
  // What the element costs its container, before and after; a value with
  // a shared cell may share it with the rest, so it has no exact change.
  if (plain_before && plain) {
    if (new_entry) {
      // A new entry cost its container nothing before, although the lookup had already put an
      // empty value there.
      before = DataSizes{};
    } else {
      add_entry_sizes(c.tag(), old_tag, before);
    }
    add_entry_sizes(c.tag(), stored.tag(), after);
    chain_sizes_.element.emplace(before, after);
  }
  return {};
}

// Reads a chain whose values the machine has computed. For RootChainRead the chain's root is
// itself a register value, just above the link values, and a single native method call on it is
// tried first without building a stack.
EvalResult RunChains::chain_read(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                           Dynamic* regs) {
  if (in.op == internal::RegOp::RootChainRead) {
    EvalError failure;
    if (const MethodStep step = native_method_of_value(program, in, regs, failure); step != MethodStep::Elsewhere) {
      if (step == MethodStep::Failed) return std::unexpected(std::move(failure));
      return std::exchange(regs[in.a], Dynamic());
    }
  }
  const Expr& chain = *static_cast<const Expr*>(in.node);
  PooledStack pooled_stack(*this);
  std::vector<Dynamic>& stack = pooled_stack.values;
  stack_chain_values(program, in, regs + in.a, in.b, stack);
  if (in.op != internal::RegOp::RootChainRead) return chain_from_root(scope, chain, nullptr, stack);
  // Moved out after the link values, and its register is emptied; the walk then works on `root`,
  // which lives until this function returns.
  Dynamic root = std::move(regs[in.a + in.b]);
  regs[in.a + in.b] = Dynamic();
  return chain_from_root(scope, chain, nullptr, stack, &root);
}

// Moves the registers' values onto the chain's stack in the order the walk pops them. With an
// order of 2, 0, 1 the third value goes to the bottom and the second to the top, where the first
// link finds it.
void RunChains::stack_chain_values(const internal::Program& program, const internal::Insn& in, Dynamic* values,
                                   std::size_t count, std::vector<Dynamic>& stack) {
  if (count == 0) return;
  const std::uint32_t* order = program.chain_stack.data() + internal::chain_stack_at(in);
  // (A path's last value comes as it was made: see Emitter::chain_values.)
  for (std::size_t i = 0; i < count; ++i) stack.push_back(flatten(std::move(values[order[i]])));
  // Done after all of them were moved, since `order` may visit the registers in any sequence.
  for (std::size_t i = 0; i < count; ++i) values[i] = Dynamic();
}

// Evaluates a chain's indexes and arguments from left to right and stacks them the other way
// round. For a[i][j], `i` is evaluated first, but the stack ends as j, i, so that the first link
// pops `i`.
Status RunChains::collect_chain_values(VariableScope& scope, const Expr& chain, std::vector<Dynamic>& stack) {
  DepthGuard guard(*this);
  if (guard.too_deep()) {
    return std::unexpected(make_eval_error(K::ErrorStackOverflow, chain.as<BinaryExpr>().rhs.pos()));
  }
  // The links' values are kept until the end of the chain is reached,
  // then stacked so that the outermost link's end on top. They are kept
  // flat, with where each link's values start: a link holds none or one
  // value mostly, and a list per link cost two allocations per chain run.
  // (The emitter's chain_steps follows the same walk.)
  struct Collect {
    Run& run;
    VariableScope& scope;
    std::vector<Dynamic>& stack;
    base::SmallVector<Dynamic, 4> head_values;
    base::SmallVector<std::size_t, 4> head_starts;
    bool at_last = false;
    Status link(const Expr& l) { return run.track(l.pos()); }
    Status head() {
      head_starts.push_back(head_values.size());
      return {};
    }
    Status last() {
      at_last = true;
      return {};
    }
    Status property(const PropertyNode&) { return {}; }
    Status value(const Expr& e, bool arg) {
      KW_ASSIGN_OR_RETURN(auto v, arg ? run.tree_operand(scope, e) : run.tree_expr(scope, e));
      if (at_last) {
        // The last link's values go to the stack straight away: they belong at the bottom, below
        // those of the links before it.
        stack.push_back(flatten(std::move(v)));
      } else {
        head_values.push_back(flatten(std::move(v)));
      }
      return {};
    }
    Status unknown(const Expr& e) { return std::unexpected(system_error("unknown chain link: " + dump_expr(e))); }
  } walk{run(), scope, stack, {}, {}, false};
  KW_TRY(walk_chain_links<Status>(chain, walk));
  std::size_t end = walk.head_values.size();
  // Goes through the links backwards but keeps the order within a link, because method_link takes
  // its arguments as one run. With the values i, x, y and starts 0 and 1, it pushes x and y and
  // then i.
  for (std::size_t link = walk.head_starts.size(); link-- > 0;) {
    for (std::size_t i = walk.head_starts[link]; i < end; ++i) stack.push_back(std::move(walk.head_values[i]));
    end = walk.head_starts[link];
  }
  return {};
}

// Calls one method link with its arguments from the top of the stack, by a site if one is ready
// and by the general dispatch otherwise. The arguments come off the stack on success and on
// failure alike, so the next link finds its own on top.
LinkOut RunChains::method_link(const FnCallExpr& call, Position call_pos, Target& target, std::vector<Dynamic>& stack) {
  const std::size_t k = call.args.size();
  if (stack.size() < k) return std::unexpected(system_error("chain value stack too short for a method call"));
  const std::size_t base = stack.size() - k;
  const std::span<Dynamic> values(stack.data() + base, k);
  // A stored part's method (m.a.push(x)) is called from its site as a
  // variable's is: in a loop it would otherwise look up the typed script
  // method, the plain one and the native one at every call.
  // So is a method called on the answer of the link before (g.v(1).out()):
  // the general dispatch would look its name up anew at every run. (Not a
  // part's value: a change to it goes back through its source.)
  const bool stored = target.stored();
  const bool temporary = target.kind == Target::Kind::Temp;
  MethodSite* site = (stored || temporary) && direct_slots_ ? method_site(call, target.value(), values) : nullptr;
  if (site != nullptr && site->native != nullptr) {
    const auto on_temporary = [&] {
      // As the general dispatch hands it over: the answer of the chain's
      // last method call is the callee's to build its own answer in.
      const ConsumableFirst consumable(*this, target.consumable ? &target.temp : nullptr);
      return site_call(*site, call, call_pos, target.value(), values, false);
    };
    LinkOut r = !stored ? on_temporary()
                : pushes_in_place(*site, target.value())
                    ? push_link_out(site_push(target.value(), values[0], call_pos))
                    : site_call(*site, call, call_pos, target.value(), values);
    // The stack is cut after the call, as `values` points into it and the callee works on those
    // very elements.
    stack.resize(base);
    return r;
  }
  const Position first_pos = k == 0 ? Position::none() : expr_start_position(call.args[0]);
  auto r = dispatch_fn_call(call.name, call.hash, target, values, first_pos, call_pos);
  stack.resize(base);
  // Only a successful dispatch can teach the site; after an error the slot stays without a native.
  if (site != nullptr && r) remember_method_site(*site, call);
  return r;
}

// Reads a property through its registered getter and, if there is none, through an indexer with
// the name as a text key.
LinkOut RunChains::getter(const PropertyNode& prop, Position pos, Target& target) {
  std::array<Dynamic*, 1> args{&open_cell(target.value())};
  auto r = call_native_fn(prop.getter.view(), std::nullopt, prop.getter_hash, args, target.stored(), pos);
  // ErrorDotExpr is the sign that no getter answered. Another error comes from the getter itself
  // and must reach the script, not be hidden by a try at the indexer.
  if (r || r.error()->kind != K::ErrorDotExpr) return r;
  const Dynamic key = Dynamic::from_string(prop.name);
  auto via_indexer = call_indexer(open_cell(target.value()), key, nullptr, target.stored(), pos);
  // When there is no indexer either, the script sees the error about the property, which is what
  // it wrote, and not one about indexing.
  if (!via_indexer && via_indexer.error()->kind == K::ErrorIndexingType) return std::unexpected(std::move(r.error()));
  if (!via_indexer) return std::unexpected(std::move(via_indexer.error()));
  return std::pair<Dynamic, bool>(std::move(*via_indexer), false);
}

// Stores a property through its setter or, failing that, an indexer. `write_back` marks a store
// the script did not ask for directly: a value read by a getter, changed further down the chain
// and now put back. A missing setter is then no error, and the change stays in the temporary.
LinkOut RunChains::setter(const PropertyNode& prop, Position pos, Target& target, Dynamic value, bool write_back) {
  // The setter gets `value` by pointer and may take it, so the indexer needs a copy of its own.
  Dynamic keep = value;
  std::array<Dynamic*, 2> args{&open_cell(target.value()), &value};
  auto r = call_native_fn(prop.setter.view(), std::nullopt, prop.setter_hash, args, target.stored(), pos);
  if (r || r.error()->kind != K::ErrorDotExpr) return r;
  const Dynamic key = Dynamic::from_string(prop.name);
  auto via_indexer = call_indexer(open_cell(target.value()), key, &keep, target.stored(), pos);
  if (!via_indexer && via_indexer.error()->kind == K::ErrorIndexingType) {
    if (write_back) return std::pair<Dynamic, bool>(Dynamic(), false);
    return std::unexpected(std::move(r.error()));
  }
  if (!via_indexer) return std::unexpected(std::move(via_indexer.error()));
  return std::pair<Dynamic, bool>(std::move(*via_indexer), true);
}

// Walks a chain from one link to its end and returns the value with a flag telling whether the
// target was changed. Links whose value must be written back call this function again, so that the
// write comes after the rest; the others stay in the loop. `nv` is null for a read.
LinkOut RunChains::eval_chain_link(VariableScope& scope, const Expr& root, const Expr& first_parent, Target& first_target,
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
    // Such a link on a unit value ends the chain with an empty answer. For an assignment nothing
    // is stored, and the flag says that nothing changed.
    if ((flags & node_flags::kNegated) != 0 && content(target.value()).tag() == DynamicTag::Unit) {
      return std::pair<Dynamic, bool>(Dynamic(), false);
    }
    const bool goes_on = rhs.kind() == ExprKind::Dot || rhs.kind() == ExprKind::Index;
    if (parent.kind() == ExprKind::Index) {
      // With kBreak set, the right side is a chain that belongs to the index, as in a[b.c].
      // Without it, a chain there means that the link's index is the left part and the walk goes
      // on after it, so the position is taken from that part.
      const Position idx_pos = goes_on && (flags & node_flags::kBreak) == 0
                                   ? expr_start_position(rhs.as<BinaryExpr>().lhs)
                                   : expr_start_position(rhs);
      const Dynamic index = pop(stack);
      if (goes_on && (flags & node_flags::kBreak) == 0) {
        KW_ASSIGN_OR_RETURN(auto next, get_indexed_mut(target.value(), index, idx_pos, link_pos, false, true, target.stored()));
        KW_ASSIGN_OR_RETURN(auto out, eval_chain_link(scope, root, rhs, next, rhs.as<BinaryExpr>().rhs, stack, nv));
        // A value that came from an indexer is a copy, so a change to it is stored through the
        // indexer again; if there is none for storing, the change is dropped. Other targets bring
        // their source up to date themselves.
        if (out.second) {
          if (next.kind == Target::Kind::Temp) {
            auto set = call_indexer(open_cell(target.value()), index, &next.temp, target.stored(), link_pos);
            if (!set && set.error()->kind != K::ErrorIndexingType) return std::unexpected(std::move(set.error()));
          } else {
            KW_TRY(sync_target_source(next, link_pos));
          }
        }
        return out;
      }
      if (nv != nullptr) {
        // Counted before get_indexed_mut, which may create the entry assign_element has to
        // recognise as new.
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
        // For x[i] += 2 where the indexer reads 5, a temporary 5 becomes 7, and the 7 is stored.
        if (nv->op->op_assign != TokenKind::Equals) {
          KW_ASSIGN_OR_RETURN(auto current, call_indexer(open_cell(target.value()), index, nullptr, target.stored(), link_pos));
          Target temp = Target::temporary(std::move(current));
          KW_TRY(assign_to_target(*nv->op, root, temp, std::move(to_store)));
          KW_TRY(checked_value_size(temp.temp, nv->op->pos));
          to_store = std::move(temp.temp);
        }
        auto set = call_indexer(open_cell(target.value()), index, &to_store, target.stored(), link_pos);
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
        // Here the script itself asked for the store, so a missing setter is reported and not
        // ignored.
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
        // The entry is reached in the map itself, so a change further on lands there and nothing
        // has to be written back. That is why this link can go on in the loop.
        KW_ASSIGN_OR_RETURN(auto next, get_indexed_mut(target.value(), key, head.pos(), link_pos, false, true, target.stored()));
        target_at = &held.hold(std::move(next));
        parent_at = &rhs;
        rhs_at = &next_node.rhs;
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto got, getter(prop, head.pos(), target));
      Target next = Target::temporary(std::move(got.first));
      KW_ASSIGN_OR_RETURN(auto out, eval_chain_link(scope, root, rhs, next, next_node.rhs, stack, nv));
      // For a.b.c = 1 where `b` comes from a getter, `c` is set in the copy the getter gave, and
      // the changed copy must then go back through the setter of `b`.
      if (out.second) {
        KW_TRY(setter(prop, head.pos(), target, std::move(next.temp), true));
      }
      return out;
    }
    if (head.kind() == ExprKind::MethodCall) {
      KW_ASSIGN_OR_RETURN(auto got, method_link(head.as<FnCallExpr>(), head.pos(), target, stack));
      Target answer = Target::temporary(std::move(got.first));
      // No one else holds a method's answer, so the next method may build its own answer in its
      // place.
      answer.consumable = true;
      target_at = &held.hold(std::move(answer));
      parent_at = &rhs;
      rhs_at = &next_node.rhs;
      continue;
    }
    return std::unexpected(system_error("invalid dot expression: " + dump_expr(head)));
  }
}

// Resolves a method call in full: first the three built-in names, then a function the map holds
// under the name, then the registered and script functions. The values in `a` may be moved from,
// so the caller must not read them afterwards.
LinkOut RunChains::dispatch_fn_call(const ImmutableString& name, CallHashes hashes, Target& target, std::span<Dynamic> a,
                                   Position first_pos, Position pos) {
  const Dynamic& tv = content(target.value());
  if (name.view() == "is_shared" && a.empty()) {
    // Asks about the target itself, not `tv`, because `tv` already looks inside the shared cell.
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
      // A copy, so that a called function which overwrites the variable holding the pointer does
      // not change the pointer being called.
      const FnPtr f = tv.as_fn_ptr();
      ArgBuf args(f.curry.size() + a.size());
      for (const Dynamic& c : f.curry) args.add(c);
      for (Dynamic& v : a) args.add(std::move(v));
      if (const ScriptFnDef* def = linked_script_fn(f, args.size())) return call_linked(*def, f, args.refs(), nullptr, pos);
      if (f.kind == FnPtrKind::NativeClosure) return call_native_closure(f, "call", args.refs(), pos);
      const std::uint64_t h = call_hash({}, f.name.view(), args.size());
      CallHashes ph{valid_fn_name(f) ? std::optional<std::uint64_t>(h) : std::nullopt, h};
      return call_resolved_fn(f.name, std::nullopt, ph, args.refs(), false, false, pos);
    }
    if (a.empty()) return std::unexpected(mismatch("Fn", tv.type_name(), pos));
    Dynamic fp = flatten(std::move(a[0]));
    if (fp.tag() != DynamicTag::FnPtr) return std::unexpected(mismatch("Fn", fp.type_name(), first_pos));
    FnPtr f = fp.as_fn_ptr();
    // a[0] is the pointer and no argument: with one curried value, obj.call(f, x, y) looks for a
    // function of 1 + 3 - 1 = 3 parameters. The object becomes `this`.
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
    const bool valid = valid_fn_name(f);
    // A script function gets the object as `this`, a native one as its first argument, so the two
    // are looked up with different counts. For obj.call(f, x) with nothing curried, n is 2: the
    // script hash is for one argument and the native hash for two.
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
        // A native closure takes the map as its first argument. A linked script function is given
        // it as `this` below, so it takes no place among the arguments.
        if (def == nullptr) args.add_ref(&open_cell(target.value()));
        for (Dynamic& c : stored_fn.curry) args.add(std::move(c));
        for (Dynamic& v : a) args.add(std::move(v));
        if (def != nullptr) return call_linked(*def, stored_fn, args.refs(), &open_cell(target.value()), pos);
        return call_native_closure(stored_fn, stored_fn.name.view(), args.refs(), pos);
      }
      curried.assign(stored_fn.curry.begin(), stored_fn.curry.end());
      called = &stored_fn.name;
      // The hashes are made anew for the stored name and its curried values: one curried value and
      // one argument give a script hash for two and a native hash for three, the map included.
      const std::size_t k = curried.size() + a.size();
      const std::uint64_t h = call_hash({}, called->view(), k);
      hashes.script = valid_fn_name(stored_fn) ? std::optional<std::uint64_t>(h) : std::nullopt;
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
  // The answer of the link before, which ends with this link: a native
  // method may build its answer in the object's place.
  const bool own_temporary =
      target.kind == Target::Kind::Temp && target.consumable && target.temp.tag() != DynamicTag::Shared;
  const ConsumableFirst consumable(*this, own_temporary ? &target.temp : nullptr);
  auto called_out = call_resolved_fn(*called, std::nullopt, hashes, args.refs(), target.stored(), true, pos);
  // The result is kept in `called_out` until the mark is gone, so that the writing back to the
  // target's source runs with the cell released.
  mark.reset();
  KW_ASSIGN_OR_RETURN(auto out, std::move(called_out));
  if (out.second) KW_TRY(sync_target_source(target, pos));
  return out;
}

// Applies a binary operator by the shortest road: two integers directly, then a built-in for the
// two types, then the registered operators. When int_binary_into declines, the operands are
// unchanged and go on to the next road. Custom types skip the built-ins.
[[gnu::noinline]] EvalResult RunChains::binary_fast(const FnCallExpr& call, Dynamic x, Dynamic y, Position pos) {
  if (x.tag() == DynamicTag::Int && y.tag() == DynamicTag::Int) {
    if (Dynamic v; int_binary_into(call.op_token->kind, x.as_int(), y.as_int(), v)) return v;
  }
  std::array<Dynamic*, 2> args{&x, &y};
  if (x.tag() != DynamicTag::Custom && y.tag() != DynamicTag::Custom) {
    if (auto choice = binary_op_builtin_for(call.op_token->kind, x, y)) {
      if (!choice->needs_context) {
        auto r = choice->fn(nullptr, args);
        // A built-in knows nothing of the script's text, so its error gets the operator's position
        // here.
        if (!r) fill_error_position(*r.error(), pos);
        return r;
      }
      const CallContext ctx = context(call.name.view(), nullptr, pos);
      auto r = choice->fn(&ctx, args);
      if (!r) fill_error_position(*r.error(), pos);
      return r;
    }
  }
  return drop_flag(operator_call(call, args, pos));
}

EvalResult RunChains::unary_fast(const FnCallExpr& call, Dynamic x, Position pos) {
  // Negation of numbers stays built in until the arithmetic package
  // registers it.
  if (auto r = apply_unary_builtin(call.op_token->kind, x)) {
    // The outer optional tells whether there is a built-in for the operand at all; the inner
    // result may still be an error, which is final and does not lead to the registered operators.
    if (!*r) fill_error_position(*r->error(), pos);
    return std::move(*r);
  }
  std::array<Dynamic*, 1> args{&x};
  return drop_flag(call_resolved_fn(call.name, call.op_token->kind, call.hash, args, false, false, pos));
}

// Makes a call whose arguments already lie in a frame, for functions that are not entered as that
// frame. The arguments are passed by address from the frame, which must stay in place during the
// call. The call must have a script hash, as it is read without a test.
[[gnu::noinline]] EvalResult RunCalls::framed_call_elsewhere(const FnCallExpr& call, VariableScope& frame, Dynamic* by_ref,
                                                        Position pos) {
  const std::size_t n = frame.len();
  base::SmallVector<Dynamic*, 8> refs;
  refs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) refs.push_back(&frame.value_at(i));
  // The callee gets the caller's own value as its first argument instead of the frame's copy, so
  // its changes reach the variable. The frame must then hold at least one argument.
  if (by_ref != nullptr) refs[0] = by_ref;
  const std::span<Dynamic*> args(refs.data(), n);
  const MethodSite* site = call_site(call, args);
  if (site == nullptr) {
    // Stands outside the lookup because `found` may refer to it during the call.
    std::optional<ResolvedFn> local;
    if (const ResolvedFn* found = script_fn_for(*call.hash.script, args, false, local)) {
      return call_found_script_fn(*found, args, by_ref != nullptr, false, pos);
    }
  }
  return drop_flag(site != nullptr ? native_site_call(*site, call, args, by_ref != nullptr, pos)
                                   : call_native_fn(call.name.view(), std::nullopt, call.hash.native, args,
                                                    by_ref != nullptr, pos));
}

}  // namespace knotwarden::engine::internal
