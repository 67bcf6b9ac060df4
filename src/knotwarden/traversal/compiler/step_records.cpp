/*
 * Builds the records of traversal calls: each function moves its arguments into a payload struct
 * and pairs it with a step kind, without running anything. Where a call has several forms, the
 * choice of kind, a tag or an optional field keeps them apart, so a reader of a record must look
 * at the kind before it interprets a shared field. Small helpers hold the common patterns: a
 * scoped or unscoped range, a list of child traversals, an option with its branch. Enums are
 * stored as single bytes, and 255 in a cardinality field means that none was given.
 */
#include "knotwarden/traversal/compiler/step_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace knotwarden::traversal::compiler::records {

namespace {

using K = StepCallKind;

// All source options share one kind; the tag set by the caller is what tells a reader which fields
// count.
StepCall source_option(SourceOptionArgs args) { return StepCall(K::kSourceOption, std::move(args)); }

// Pulls values outside the 32-bit range to its nearest end and keeps the 64-bit type: 3000000000
// becomes 2147483647.
std::int64_t saturate_32(std::int64_t n) {
  return std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

}  // namespace

StepCall bare(StepCallKind kind) { return StepCall(kind); }

// The false says that labels were given, even if the list is empty; only add_v records them as
// absent. The 0 fills the slot where select stores its pop.
StepCall names(StepCallKind kind, NameList names) {
  return StepCall(kind, NameArgs{std::move(names), 0, false});
}

StepCall keys(StepCallKind kind, KeyList keys) {
  KeyArgs args;
  args.keys = std::move(keys);
  return StepCall(kind, std::move(args));
}

StepCall values(StepCallKind kind, std::vector<value::Value> values) {
  return StepCall(kind, ValueArgs{std::move(values), 0});
}

StepCall to(Direction d, NameList labels) {
  // Indexed by the numeric value of the direction, so the entries must stay in enum order. A new
  // direction needs an entry here and in the two tables below, or the lookup would read past the
  // end.
  static constexpr K kKinds[] = {K::kOut, K::kIn, K::kBoth};
  return names(kKinds[static_cast<int>(d)], std::move(labels));
}

StepCall to_e(Direction d, NameList labels) {
  static constexpr K kKinds[] = {K::kOutE, K::kInE, K::kBothE};
  return names(kKinds[static_cast<int>(d)], std::move(labels));
}

StepCall to_v(Direction d) {
  static constexpr K kKinds[] = {K::kOutV, K::kInV, K::kBothV};
  return bare(kKinds[static_cast<int>(d)]);
}

StepCall with_sack(value::Value initial) {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kSack;
  args.value = std::move(initial);
  return source_option(std::move(args));
}

StepCall with_sack(value::Value initial, Operator merge) {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kSackOperator;
  args.value = std::move(initial);
  // The operator is kept as one byte, so its enumerators must fit in eight bits.
  args.op = static_cast<std::uint8_t>(merge);
  return source_option(std::move(args));
}

StepCall with_side_effect(value::ShortString key, value::Value initial) {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kSideEffect;
  args.key = std::move(key);
  args.value = std::move(initial);
  return source_option(std::move(args));
}

StepCall with_side_effect(value::ShortString key, value::Value initial, Operator reduce) {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kSideEffectOperator;
  args.key = std::move(key);
  args.value = std::move(initial);
  args.op = static_cast<std::uint8_t>(reduce);
  return source_option(std::move(args));
}

// Members are kept in the given order and duplicates are not removed here, although the record
// stands for a set.
StepCall with_side_effect_set(value::ShortString key, std::vector<value::Value> members) {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kSideEffectSet;
  args.key = std::move(key);
  args.members = std::move(members);
  return source_option(std::move(args));
}

// The detached flag is recorded beside the binding as the caller gave it; the text form shows it
// as "private".
StepCall with_side_effect_source(value::ShortString key, std::shared_ptr<const SourceBinding> source,
                                 bool source_detached) {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kSideEffectSource;
  args.key = std::move(key);
  args.source = std::move(source);
  args.source_detached = source_detached;
  return source_option(std::move(args));
}

StepCall with_path() {
  SourceOptionArgs args;
  args.tag = SourceOptionArgs::Tag::kPath;
  return source_option(std::move(args));
}

// The kind records whether a scope was written, while the payload is filled in either way. With no
// arguments this is kTail with global and 1; an explicit global scope gives kTailScope with the
// same numbers.
StepCall tail(std::optional<Scope> scope, std::optional<std::int64_t> count) {
  RangeArgs args;
  args.scope = scope.value_or(Scope::kGlobal);
  args.low = count.value_or(1);
  return StepCall(scope ? K::kTailScope : K::kTail, std::move(args));
}

// A negative count becomes 0. There is one kind for both forms, so a missing scope and an explicit
// global one leave identical records.
StepCall sample(std::optional<Scope> scope, std::int64_t count) {
  RangeArgs args;
  args.scope = scope.value_or(Scope::kGlobal);
  args.low = std::max<std::int64_t>(count, 0);
  return StepCall(K::kSample, std::move(args));
}

// Both positions are saturated to 32 bits, and a missing end stays empty, so it is not confused
// with an end of 0.
StepCall substring(std::optional<Scope> scope, std::int64_t start, std::optional<std::int64_t> end) {
  RangeArgs args;
  args.scope = scope.value_or(Scope::kGlobal);
  args.low = saturate_32(start);
  if (end) args.high = saturate_32(*end);
  // kSubstring is used only for a start and an end without a scope. A start alone, say 2, is
  // recorded as kSubstringScope with the global scope, as is any call that names a scope.
  return StepCall(!scope && end ? K::kSubstring : K::kSubstringScope, std::move(args));
}

// ---- filters ----------------------------------------------------------------

StepCall predicate(StepCallKind kind, PredicateArg p) {
  // The fields are set by position: predicate, key, label. The two functions below fill one of the
  // last two and leave the other empty, which is how the text knows what the predicate tests.
  return StepCall(kind, PredicateArgs{std::move(p), std::nullopt, std::nullopt});
}

StepCall has_predicate(KeyOrPath key, PredicateArg p) {
  return StepCall(K::kHasP, PredicateArgs{std::move(p), std::move(key), std::nullopt});
}

StepCall where_label(value::ShortString label, PredicateArg p) {
  return StepCall(K::kWherePLabel, PredicateArgs{std::move(p), std::nullopt, std::move(label)});
}

// Stores the single key as a list of one, so that readers handle it like the payload of keys.
StepCall key(StepCallKind kind, KeyOrPath key) {
  KeyArgs args;
  args.keys.push_back(std::move(key));
  return StepCall(kind, std::move(args));
}

StepCall has_value_at(KeyOrPath key, value::Value v) {
  KeyArgs args;
  args.keys.push_back(std::move(key));
  args.value = std::move(v);
  return StepCall(K::kHas, std::move(args));
}

// The order of the children is kept, and their roles follow from the kind: choose stores
// condition, true branch and false branch, option its key before its branch.
StepCall children(StepCallKind kind, std::vector<ScriptGraphTraversalSource> children) {
  ChildArgs args;
  args.children = std::move(children);
  return StepCall(kind, std::move(args));
}

StepCall coin(double probability) {
  // Narrowing a double outside the float range is undefined; clamp first.
  constexpr double kMax = std::numeric_limits<float>::max();
  TokenArgs args;
  // NaN skips the clamp, whose comparisons have no meaning for it, and stays NaN as a float. The
  // clamp covers the float range and not 0 to 1: 1e300 becomes the largest float, but 1.5 stays
  // 1.5.
  args.probability = static_cast<float>(std::isnan(probability) ? probability : std::clamp(probability, -kMax, kMax));
  return StepCall(K::kCoin, std::move(args));
}


// ---- Barrier, aggregation and range steps ----

namespace {

// Takes both kinds of a step and picks the scoped one only if the caller wrote a scope. An
// unscoped call still stores global, so limit without a scope has the kind kLimit and a scope of
// global.
StepCall ranged(StepCallKind global, StepCallKind scoped_kind, std::optional<Scope> scope, std::int64_t low,
                std::optional<std::int64_t> high) {
  RangeArgs args;
  args.scope = scope.value_or(Scope::kGlobal);
  args.low = low;
  args.high = high;
  return StepCall(scope ? scoped_kind : global, std::move(args));
}

}  // namespace

StepCall scoped(StepCallKind kind, Scope scope) {
  RangeArgs args;
  args.scope = scope;
  return StepCall(kind, std::move(args));
}

// The count travels in low and high stays empty; skip does the same, so only the kind separates
// the two.
StepCall limit(std::optional<Scope> scope, std::int64_t count) {
  return ranged(K::kLimit, K::kLimitScope, scope, count, std::nullopt);
}

StepCall skip(std::optional<Scope> scope, std::int64_t count) {
  return ranged(K::kSkip, K::kSkipScope, scope, count, std::nullopt);
}

// Both bounds are recorded as given, even when low exceeds high.
StepCall range(std::optional<Scope> scope, std::int64_t low, std::int64_t high) {
  return ranged(K::kRange, K::kRangeScope, scope, low, high);
}

StepCall dedup(Scope scope, NameList labels) {
  RangeArgs args;
  args.scope = scope;
  // Moves the labels one at a time through iterators, which works even if the two containers are
  // of different types. The scoped kind is used here for a global scope as well.
  args.labels.assign(std::make_move_iterator(labels.begin()), std::make_move_iterator(labels.end()));
  return StepCall(K::kDedupScope, std::move(args));
}

StepCall by(ByArg arg) { return StepCall(K::kBy, ByArgs{std::move(arg)}); }

// The seed is the only entry in values, and the operator goes in token, which the text prints as
// "op" and a number for this kind alone.
StepCall fold(value::Value seed, Operator op) {
  ValueArgs args;
  args.values.push_back(std::move(seed));
  args.token = static_cast<std::uint8_t>(op);
  return StepCall(K::kFoldSeed, std::move(args));
}

// No size stays an empty optional, so it can be told from a size of 0.
StepCall barrier(std::optional<std::uint32_t> size) {
  TokenArgs args;
  args.size = size;
  return StepCall(K::kBarrier, args);
}

// An absent text is kept apart from an empty string; the dump omits the first and quotes the
// second.
StepCall text(StepCallKind kind, std::optional<value::ShortString> text) {
  TextArgs args;
  args.text = std::move(text);
  return StepCall(kind, std::move(args));
}

// ---- Mutation and side-effect steps ----

namespace {

// 255 means "not given" and is tested for by the text code, so no cardinality may ever have that
// value.
std::uint8_t cardinality_byte(std::optional<Cardinality> c) { return c ? static_cast<std::uint8_t>(*c) : 255; }

}  // namespace

StepCall add_v(std::optional<NameList> labels) {
  NameArgs args;
  // Keeps three cases apart: no argument sets absent, an empty list leaves absent false with no
  // names, and a list with labels fills names. The text shows the first as empty parentheses and
  // the second as `[]`.
  args.absent = !labels.has_value();
  if (labels) args.names = std::move(*labels);
  return StepCall(K::kAddV, std::move(args));
}

StepCall property(std::optional<Cardinality> c, KeyOrPath key, value::Value v) {
  KeyArgs args;
  args.keys.push_back(std::move(key));
  args.value = std::move(v);
  args.cardinality = cardinality_byte(c);
  // The presence of a cardinality shows in the kind as well as in the byte set above, and the two
  // must agree.
  return StepCall(c ? K::kPropertyCardinality : K::kProperty, std::move(args));
}

StepCall property(std::optional<Cardinality> c, KeyOrPath key, ScriptGraphTraversalSource value) {
  ChildArgs args;
  args.children.push_back(std::move(value));
  args.key = std::move(key);
  // Without a cardinality this stores 0, the same byte as Cardinality.single, and not 255. Only
  // the kind chosen in the next statement tells the two apart.
  args.token = c ? static_cast<std::uint8_t>(*c) : 0;
  return StepCall(c ? K::kPropertyCardinalityTraversal : K::kPropertyValueTraversal, std::move(args));
}

// The key traversal goes into children and the plain value into value, while the key field stays
// empty. The overload above does the reverse: its child is the value.
StepCall property(ScriptGraphTraversalSource key, value::Value v) {
  ChildArgs args;
  args.children.push_back(std::move(key));
  args.value = std::move(v);
  return StepCall(K::kPropertyKeyTraversal, std::move(args));
}

// Position carries the meaning here: the first child computes the key and the second the value.
StepCall property(ScriptGraphTraversalSource key, ScriptGraphTraversalSource value) {
  ChildArgs args;
  args.children.push_back(std::move(key));
  args.children.push_back(std::move(value));
  return StepCall(K::kPropertyTraversals, std::move(args));
}

StepCall property_token(bool label, value::Value v) {
  ValueArgs args;
  args.values.push_back(std::move(v));
  args.token = label ? 1 : 0;
  return StepCall(K::kPropertyToken, std::move(args));
}

StepCall property_map(std::optional<Cardinality> c, std::vector<PropertyMapArgs::Entry> entries) {
  PropertyMapArgs args;
  args.entries = std::move(entries);
  // This cardinality belongs to the whole map and is separate from the one each entry can hold.
  // The kind is the same with or without it, so 255 is the only sign that none was given.
  args.cardinality = cardinality_byte(c);
  return StepCall(K::kPropertyMap, std::move(args));
}

StepCall merge(StepCallKind kind, MergeArgs args) { return StepCall(kind, std::move(args)); }


// ---- projection, selection and the directed moves' modulators ----

StepCall value_map(KeyList keys, bool include_tokens) {
  KeyArgs args;
  args.keys = std::move(keys);
  args.include_tokens = include_tokens;
  return StepCall(K::kValueMap, std::move(args));
}

StepCall constant(value::Value v) { return StepCall(K::kConstant, ValueArgs{{std::move(v)}, 0}); }

// The operator sits in the first token slot, which select with a column also uses, so the byte can
// be read only together with the kind.
StepCall sack(Operator op) {
  TokenArgs args;
  args.first = static_cast<std::uint8_t>(op);
  return StepCall(K::kSackOperator, args);
}

StepCall loops(std::optional<value::ShortString> name) {
  TextArgs args;
  args.text = std::move(name);
  return StepCall(K::kLoops, std::move(args));
}

// The pop goes in the middle field, where names stores 0.
StepCall select(Pop pop, NameList labels) {
  return StepCall(K::kSelectPop, NameArgs{std::move(labels), static_cast<std::uint8_t>(pop), false});
}

StepCall select(Column column) {
  TokenArgs args;
  args.first = static_cast<std::uint8_t>(column);
  return StepCall(K::kSelectColumn, args);
}

// Here the pop is in the token of the child payload, the byte that holds a cardinality or a list
// function for other kinds.
StepCall select(Pop pop, ScriptGraphTraversalSource key) {
  ChildArgs args;
  args.children.push_back(std::move(key));
  args.token = static_cast<std::uint8_t>(pop);
  return StepCall(K::kSelectTraversal, std::move(args));
}

StepCall json_path(value::ShortString text) {
  TextArgs args;
  args.text = std::move(text);
  return StepCall(K::kJsonPath, std::move(args));
}

// A missing depth stays empty and is not turned into a number. The prune traversal is the only
// possible child, so an empty child list means there is none.
StepCall glob_path(value::ShortString pattern, std::optional<std::int64_t> max_depth,
                   std::optional<ScriptGraphTraversalSource> prune) {
  ChildArgs args;
  args.name = std::move(pattern);
  args.number = max_depth;
  if (prune) args.children.push_back(std::move(*prune));
  return StepCall(K::kGlobPath, std::move(args));
}

StepCall from(ScriptGraphTraversalSource child) {
  ChildArgs args;
  args.children.push_back(std::move(child));
  return StepCall(K::kFromTraversal, std::move(args));
}

// Shares its name with the overload that takes a direction and labels, but records a different
// step: the traversal is the call's one child.
StepCall to(ScriptGraphTraversalSource child) {
  ChildArgs args;
  args.children.push_back(std::move(child));
  return StepCall(K::kToTraversal, std::move(args));
}

// ---- branching, repetition, text, casts and list functions ----

Source one_step(StepCall call) {
  Source t;
  // Both flags are set before append, since it is the result of append that is returned.
  t.detached = true;
  t.anonymous = true;
  return t.append(std::move(call));
}

StepCall choose(Source condition, Source on_true, std::optional<Source> on_false) {
  std::vector<Source> branches;
  branches.reserve(3);
  branches.push_back(std::move(condition));
  branches.push_back(std::move(on_true));
  // A missing false branch is filled with a traversal of a single identity step. The record thus
  // has three children in each case, and a reader can index them without a check.
  branches.push_back(on_false ? std::move(*on_false) : one_step(bare(K::kIdentity)));
  return children(K::kChooseIfThenElse, std::move(branches));
}

namespace {

// Shared end of the option overloads whose key is a value, a predicate or a pick. They set the
// form first, which says where the key is, and this adds the branch.
StepCall option_of(OptionArgs args, Source branch) {
  args.branch.push_back(std::move(branch));
  return StepCall(K::kOption, std::move(args));
}

}  // namespace

StepCall option(value::Value key, Source branch) {
  OptionArgs args;
  args.form = OptionArgs::KeyForm::kValue;
  args.value = std::move(key);
  return option_of(std::move(args), std::move(branch));
}

StepCall option(value::Predicate key, Source branch) {
  OptionArgs args;
  args.form = OptionArgs::KeyForm::kPredicate;
  args.predicate = std::move(key);
  return option_of(std::move(args), std::move(branch));
}

StepCall option(step::Pick key, Source branch) {
  // Looked up by the numeric value of the pick, so the order must be that of its enum: any, none,
  // unproductive.
  static constexpr OptionArgs::KeyForm kForms[] = {OptionArgs::KeyForm::kPickAny, OptionArgs::KeyForm::kPickNone,
                                                   OptionArgs::KeyForm::kPickUnproductive};
  OptionArgs args;
  args.form = kForms[static_cast<std::size_t>(key)];
  return option_of(std::move(args), std::move(branch));
}

// A traversal as key does not fit the forms above, so it gets a kind of its own with two children,
// the key first and the branch second.
StepCall option(Source key, Source branch) {
  std::vector<Source> both;
  both.reserve(2);
  both.push_back(std::move(key));
  both.push_back(std::move(branch));
  return children(K::kOptionTraversal, std::move(both));
}

StepCall merge_option(MergeArgs argument, Merge token, std::optional<Cardinality> c) {
  // Overwrites whatever merge token and cardinality the caller left in the argument; its form and
  // contents pass through unchanged.
  argument.merge = static_cast<std::uint8_t>(token);
  argument.cardinality = c ? static_cast<std::uint8_t>(*c) : 255;
  return StepCall(K::kMergeOption, std::move(argument));
}

// The body is the only child, and a loop without a name keeps an empty optional.
StepCall repeat(std::optional<value::ShortString> name, Source body) {
  ChildArgs args;
  args.children.push_back(std::move(body));
  args.name = std::move(name);
  return StepCall(K::kRepeat, std::move(args));
}

StepCall times(std::uint32_t count) {
  RangeArgs args;
  // The count uses low, the field in which limit keeps its own.
  args.low = count;
  return StepCall(K::kTimes, std::move(args));
}

// An emit without a condition is recorded with no children, and that is all that sets it apart
// from one with a condition.
StepCall emit(std::optional<Source> condition) {
  ChildArgs args;
  if (condition) args.children.push_back(std::move(*condition));
  return StepCall(K::kEmit, std::move(args));
}

StepCall text_fn(TextFn fn, std::optional<Scope> scope) {
  struct Twins {
    K bare;
    K scoped;
  };
  // Pairs each function's unscoped kind with its scoped one. The rows are indexed by the enum's
  // numeric value and must follow its order: upper, lower, trim, left trim, right trim, length.
  static constexpr Twins kTwins[] = {
      {K::kToUpper, K::kToUpperScope}, {K::kToLower, K::kToLowerScope}, {K::kTrim, K::kTrimScope},
      {K::kLTrim, K::kLTrimScope},     {K::kRTrim, K::kRTrimScope},     {K::kLength, K::kLengthScope},
  };
  const Twins& t = kTwins[static_cast<std::size_t>(fn)];
  // An unscoped call carries no payload at all, while an explicit scope, even global, selects the
  // scoped kind with a range payload.
  if (!scope) return bare(t.bare);
  RangeArgs args;
  args.scope = *scope;
  return StepCall(t.scoped, std::move(args));
}

// Either text may be absent, and that is recorded as such and not as an empty string.
StepCall replace(std::optional<value::ShortString> search, std::optional<value::ShortString> replacement,
                 Scope scope) {
  return StepCall(K::kReplace, TextArgs{std::move(search), std::move(replacement), scope});
}

StepCall split(std::optional<value::ShortString> separator, Scope scope) {
  return StepCall(K::kSplit, TextArgs{std::move(separator), std::nullopt, scope});
}

StepCall concat(std::vector<value::Value> values) {
  return StepCall(K::kConcatValues, ValueArgs{std::move(values), 0});
}

StepCall concat(std::vector<Source> children) {
  // The parameter hides the function of the same name, so the call has to be qualified to reach
  // it.
  return records::children(K::kConcatTraversals, std::move(children));
}

// Both overloads use one kind, with the function in token. A reader tells them apart by the
// argument: a plain one is in value with no children, a traversal is the single child with value
// left unset.
StepCall list_function(step::ListFunction fn, value::Value argument) {
  ChildArgs args;
  args.value = std::move(argument);
  args.token = static_cast<std::uint8_t>(fn);
  return StepCall(K::kListFunction, std::move(args));
}

StepCall list_function(step::ListFunction fn, Source argument) {
  ChildArgs args;
  args.children.push_back(std::move(argument));
  args.token = static_cast<std::uint8_t>(fn);
  return StepCall(K::kListFunction, std::move(args));
}

// The empty first field means that no target type was given. The overload with a scope takes
// another kind and a range payload, so it carries no cast policy.
StepCall as_string(value::CastPolicy policy) {
  return StepCall(K::kAsString, CastArgs{std::nullopt, std::move(policy)});
}

StepCall as_string(Scope scope) {
  RangeArgs args;
  args.scope = scope;
  return StepCall(K::kAsStringScope, std::move(args));
}

StepCall as_bool(value::CastPolicy policy) {
  return StepCall(K::kAsBool, CastArgs{std::nullopt, std::move(policy)});
}

// The type may be missing here, and the record keeps that; cast below uses the same payload but
// requires a type.
StepCall as_number(value::CastPolicy policy, std::optional<value::GType> type) {
  return StepCall(K::kAsNumber, CastArgs{type, std::move(policy)});
}

StepCall cast(value::CastPolicy policy, value::GType type) {
  return StepCall(K::kCast, CastArgs{type, std::move(policy)});
}

}  // namespace knotwarden::traversal::compiler::records
