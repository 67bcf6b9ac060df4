#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

#include <string>

#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"

namespace knotwarden::traversal::compiler::testing {

using K = StepCallKind;
using value::ShortString;
using value::Value;

Value val(const char* text) { return Value::string(ShortString(std::string_view(text))); }
Value val(std::string_view text) { return Value::string(ShortString(text)); }
Value val(std::int64_t n) { return Value::integer(n); }
Value val(double d) { return Value::float64(d); }
Value val(bool b) { return Value::boolean(b); }

namespace {

std::vector<ShortString> names_of(Names names) {
  std::vector<ShortString> out;
  for (std::string_view n : names) out.emplace_back(n);
  return out;
}

NameArgs name_args(Names names) { return NameArgs{names_of(names), 0, false}; }

KeyArgs key_args(std::string_view key) {
  KeyArgs args;
  args.keys.push_back(KeyOrPath::name(ShortString(key)));
  return args;
}

KeyArgs key_list_args(Names keys) {
  KeyArgs args;
  for (std::string_view k : keys) args.keys.push_back(KeyOrPath::name(ShortString(k)));
  return args;
}

ChildArgs child_args(const Traversal& child) {
  ChildArgs args;
  args.children.push_back(child.source());
  return args;
}

std::vector<ScriptGraphTraversalSource> sources_of(const std::vector<Traversal>& children) {
  std::vector<ScriptGraphTraversalSource> out;
  out.reserve(children.size());
  for (const Traversal& c : children) out.push_back(c.source());
  return out;
}

ChildArgs children_args(const std::vector<Traversal>& children) {
  ChildArgs args;
  for (const Traversal& c : children) args.children.push_back(c.source());
  return args;
}

RangeArgs range_args(Scope scope, std::int64_t low, std::optional<std::int64_t> high = {}) {
  RangeArgs args;
  args.scope = scope;
  args.low = low;
  args.high = high;
  return args;
}

PredicateArgs predicate_args(PredicateArg p, std::optional<std::string_view> key = {}) {
  PredicateArgs args{std::move(p), std::nullopt, std::nullopt};
  if (key) args.key = KeyOrPath::name(ShortString(*key));
  return args;
}

}  // namespace

ByArg by_token(ByArg::Form form) {
  ByArg b;
  b.form = form;
  return b;
}

ByArg by_key(std::string_view key) {
  ByArg b;
  b.form = ByArg::Form::kProperty;
  b.key = ShortString(key);
  return b;
}

ByArg by_traversal(const Traversal& child) {
  ByArg b;
  b.form = ByArg::Form::kTraversal;
  b.child.push_back(child.source());
  return b;
}

ByArg by_order(Order order) {
  ByArg b;
  b.form = ByArg::Form::kOrder;
  b.token = static_cast<std::uint8_t>(order);
  return b;
}

ByArg by_column(Column column) {
  ByArg b;
  b.form = ByArg::Form::kColumn;
  b.token = static_cast<std::uint8_t>(column);
  return b;
}

ByArg by_path(value::JsonPathRef path) {
  ByArg b;
  b.form = ByArg::Form::kJsonPath;
  b.path = std::move(path);
  return b;
}

ByArg by_labels(Names labels) {
  ByArg b;
  b.form = ByArg::Form::kLabelList;
  b.labels = names_of(labels);
  return b;
}

Traversal Traversal::call(StepCallKind kind, StepCallPayload payload) const {
  return append(StepCall(kind, std::move(payload)));
}
Traversal Traversal::append(StepCall record) const {
  return Traversal(append_step_record(source_, std::move(record)));
}

Traversal Traversal::v(Names ids) const { return append(records::names(K::kV, names_of(ids))); }
Traversal Traversal::e(Names ids) const { return append(records::names(K::kE, names_of(ids))); }
Traversal Traversal::inject(std::vector<Value> values) const {
  return append(records::values(K::kInject, std::move(values)));
}
Traversal Traversal::count() const { return call(K::kCount); }
Traversal Traversal::count(Scope scope) const { return call(K::kCountScope, range_args(scope, 0)); }
Traversal Traversal::as(Names labels) const { return call(K::kAs, name_args(labels)); }
Traversal Traversal::by() const { return by(by_traversal(__().identity())); }
Traversal Traversal::by(std::string_view key) const { return by(by_key(key)); }
Traversal Traversal::by(const Traversal& child) const { return by(by_traversal(child)); }
Traversal Traversal::by(ByArg arg) const { return call(K::kBy, ByArgs{std::move(arg)}); }
Traversal Traversal::by(ByArg arg, Order order) const {
  return by(std::move(arg)).by(by_order(order));
}
Traversal Traversal::from(Names labels) const { return call(K::kFromLabels, name_args(labels)); }
Traversal Traversal::to(Names labels) const { return call(K::kToLabels, name_args(labels)); }
Traversal Traversal::from(const Traversal& child) const {
  return call(K::kFromTraversal, child_args(child));
}
Traversal Traversal::to(const Traversal& child) const {
  return call(K::kToTraversal, child_args(child));
}
Traversal Traversal::with(WithOptions first) const {
  TokenArgs args;
  args.first = static_cast<std::uint8_t>(first);
  return call(K::kWith, args);
}
Traversal Traversal::with(WithOptions first, WithOptions second) const {
  TokenArgs args;
  args.first = static_cast<std::uint8_t>(first);
  args.second = static_cast<std::uint8_t>(second);
  return call(K::kWith, args);
}
Traversal Traversal::with_sack(Value initial) const { return append(records::with_sack(std::move(initial))); }
Traversal Traversal::with_sack(Value initial, Operator merge) const {
  return append(records::with_sack(std::move(initial), merge));
}
Traversal Traversal::with_side_effect(std::string_view key, Value initial) const {
  return append(records::with_side_effect(ShortString(key), std::move(initial)));
}
Traversal Traversal::with_path() const { return append(records::with_path()); }
Traversal Traversal::and_() const { return call(K::kAndInfix); }
Traversal Traversal::or_() const { return call(K::kOrInfix); }
Traversal Traversal::and_(std::vector<Traversal> children) const {
  return call(K::kAndTraversals, children_args(children));
}
Traversal Traversal::or_(std::vector<Traversal> children) const {
  return call(K::kOrTraversals, children_args(children));
}

Traversal Traversal::has(std::string_view key) const { return call(K::kHasProperty, key_args(key)); }
Traversal Traversal::has(std::string_view key, Value v) const {
  KeyArgs args = key_args(key);
  args.value = std::move(v);
  return call(K::kHas, std::move(args));
}
Traversal Traversal::has(std::string_view key, PredicateArg p) const {
  return call(K::kHasP, predicate_args(std::move(p), key));
}
Traversal Traversal::has(std::string_view label, std::string_view key, Value v) const {
  return has_label({label}).has(key, std::move(v));
}
Traversal Traversal::has(std::string_view label, std::string_view key, PredicateArg p) const {
  return has_label({label}).has(key, std::move(p));
}
Traversal Traversal::has_not(std::string_view key) const { return call(K::kHasNot, key_args(key)); }
Traversal Traversal::has_label() const { return call(K::kHasAnyLabel); }
Traversal Traversal::has_label(Names labels) const { return call(K::kHasLabel, name_args(labels)); }
Traversal Traversal::has_label(PredicateArg p) const {
  return call(K::kHasLabelP, predicate_args(std::move(p)));
}
Traversal Traversal::has_id(Names ids) const { return call(K::kHasId, name_args(ids)); }
Traversal Traversal::has_id(PredicateArg p) const {
  return call(K::kHasIdP, predicate_args(std::move(p)));
}
Traversal Traversal::has_key(Names keys) const { return call(K::kHasKey, name_args(keys)); }
Traversal Traversal::has_key(PredicateArg p) const {
  return call(K::kHasKeyP, predicate_args(std::move(p)));
}
Traversal Traversal::has_value(std::vector<Value> values) const {
  ValueArgs args;
  args.values = std::move(values);
  return call(K::kHasValue, std::move(args));
}
Traversal Traversal::has_value(PredicateArg p) const {
  return call(K::kHasValueP, predicate_args(std::move(p)));
}
Traversal Traversal::is(Value v) const { return is(PredicateArg::eq(std::move(v))); }
Traversal Traversal::is(PredicateArg p) const { return call(K::kIs, predicate_args(std::move(p))); }
Traversal Traversal::not_(const Traversal& child) const { return call(K::kNot, child_args(child)); }
Traversal Traversal::filter(const Traversal& child) const {
  return call(K::kFilter, child_args(child));
}
Traversal Traversal::where(const Traversal& child) const {
  return call(K::kWhereT, child_args(child));
}
Traversal Traversal::where(PredicateArg p) const {
  return call(K::kWhereP, predicate_args(std::move(p)));
}
Traversal Traversal::where(std::string_view label, PredicateArg p) const {
  PredicateArgs args = predicate_args(std::move(p));
  args.label = ShortString(label);
  return call(K::kWherePLabel, std::move(args));
}
Traversal Traversal::all(PredicateArg p) const { return call(K::kAll, predicate_args(std::move(p))); }
Traversal Traversal::any(PredicateArg p) const { return call(K::kAny, predicate_args(std::move(p))); }
Traversal Traversal::none(PredicateArg p) const {
  return call(K::kNone, predicate_args(std::move(p)));
}
Traversal Traversal::coin(float probability) const {
  TokenArgs args;
  args.probability = probability;
  return call(K::kCoin, std::move(args));
}

Traversal Traversal::out(Names labels) const { return append(records::names(K::kOut, names_of(labels))); }
Traversal Traversal::in(Names labels) const { return append(records::names(K::kIn, names_of(labels))); }
Traversal Traversal::both(Names labels) const { return append(records::names(K::kBoth, names_of(labels))); }
Traversal Traversal::out_e(Names labels) const { return append(records::names(K::kOutE, names_of(labels))); }
Traversal Traversal::in_e(Names labels) const { return append(records::names(K::kInE, names_of(labels))); }
Traversal Traversal::both_e(Names labels) const { return append(records::names(K::kBothE, names_of(labels))); }
Traversal Traversal::to(Direction d, Names labels) const { return append(records::to(d, names_of(labels))); }
Traversal Traversal::to_e(Direction d, Names labels) const {
  return append(records::to_e(d, names_of(labels)));
}
Traversal Traversal::out_v() const { return append(records::bare(K::kOutV)); }
Traversal Traversal::in_v() const { return append(records::bare(K::kInV)); }
Traversal Traversal::both_v() const { return append(records::bare(K::kBothV)); }
Traversal Traversal::other_v() const { return append(records::bare(K::kOtherV)); }
Traversal Traversal::to_v(Direction d) const { return append(records::to_v(d)); }

Traversal Traversal::values(Names keys) const {
  return append(records::keys(K::kValues, key_list_args(keys).keys));
}
Traversal Traversal::values_list(Names keys) const {
  KeyArgs args = key_list_args(keys);
  args.key_list = true;
  return call(K::kValues, std::move(args));
}
Traversal Traversal::properties(Names keys) const {
  return call(K::kProperties, key_list_args(keys));
}
Traversal Traversal::label() const { return call(K::kLabel); }
Traversal Traversal::id() const { return call(K::kId); }
Traversal Traversal::identity() const { return call(K::kIdentity); }
Traversal Traversal::constant(Value v) const {
  ValueArgs args;
  args.values.push_back(std::move(v));
  return call(K::kConstant, std::move(args));
}
Traversal Traversal::path() const { return call(K::kPath); }
// Branching family: fronts over the record makers.
Traversal Traversal::local(const Traversal& child) const {
  return append(records::children(K::kLocal, {child.source()}));
}
Traversal Traversal::map(const Traversal& child) const {
  return append(records::children(K::kMap, {child.source()}));
}
Traversal Traversal::flat_map(const Traversal& child) const {
  return append(records::children(K::kFlatMap, {child.source()}));
}
Traversal Traversal::optional(const Traversal& child) const {
  return append(records::children(K::kOptional, {child.source()}));
}
Traversal Traversal::union_(std::vector<Traversal> children) const {
  return append(records::children(K::kUnion, sources_of(children)));
}
Traversal Traversal::coalesce(std::vector<Traversal> children) const {
  return append(records::children(K::kCoalesce, sources_of(children)));
}
Traversal Traversal::element() const { return call(K::kElement); }
Traversal Traversal::sack(Operator op) const {
  TokenArgs args;
  args.first = static_cast<std::uint8_t>(op);
  return call(K::kSackOperator, std::move(args));
}
Traversal Traversal::choose(const Traversal& condition) const {
  return append(records::children(K::kChoose, {condition.source()}));
}
Traversal Traversal::choose(const Traversal& condition, const Traversal& on_true) const {
  return append(records::choose(condition.source(), on_true.source(), std::nullopt));
}
Traversal Traversal::choose(const Traversal& condition, const Traversal& on_true,
                            const Traversal& on_false) const {
  return append(records::choose(condition.source(), on_true.source(), on_false.source()));
}
Traversal Traversal::branch(const Traversal& condition) const {
  return append(records::children(K::kBranch, {condition.source()}));
}
Traversal Traversal::option(Value key, const Traversal& body) const {
  return append(records::option(std::move(key), body.source()));
}
Traversal Traversal::option(const value::Predicate& key, const Traversal& body) const {
  return append(records::option(key, body.source()));
}
Traversal Traversal::option(OptionArgs::KeyForm pick, const Traversal& body) const {
  const auto first = static_cast<std::uint8_t>(OptionArgs::KeyForm::kPickAny);
  return option(static_cast<step::Pick>(static_cast<std::uint8_t>(pick) - first), body);
}
Traversal Traversal::option(step::Pick pick, const Traversal& body) const {
  return append(records::option(pick, body.source()));
}
Traversal Traversal::option(const Traversal& key, const Traversal& body) const {
  return append(records::option(key.source(), body.source()));
}
Traversal Traversal::select(Names labels) const { return call(K::kSelectLabels, name_args(labels)); }

Traversal Traversal::select(Pop pop, Names labels) const {
  NameArgs a = name_args(labels);
  a.token = static_cast<std::uint8_t>(pop);
  return call(K::kSelectPop, std::move(a));
}
Traversal Traversal::select(Column column) const {
  TokenArgs a;
  a.first = static_cast<std::uint8_t>(column);
  return call(K::kSelectColumn, a);
}
Traversal Traversal::select(const Traversal& key, Pop pop) const {
  ChildArgs a = child_args(key);
  a.token = static_cast<std::uint8_t>(pop);
  return call(K::kSelectTraversal, std::move(a));
}
Traversal Traversal::value_map(Names keys) const { return value_map(false, keys); }
Traversal Traversal::value_map(bool include_tokens, Names keys) const {
  KeyArgs a;
  for (std::string_view k : keys) a.keys.push_back(KeyOrPath::name(ShortString(k)));
  a.include_tokens = include_tokens;
  return call(K::kValueMap, std::move(a));
}
Traversal Traversal::element_map(Names keys) const {
  KeyArgs a;
  for (std::string_view k : keys) a.keys.push_back(KeyOrPath::name(ShortString(k)));
  return call(K::kElementMap, std::move(a));
}
Traversal Traversal::loops() const { return call(K::kLoops, TextArgs{}); }
Traversal Traversal::loops(std::string_view name) const {
  TextArgs a;
  a.text = ShortString(name);
  return call(K::kLoops, std::move(a));
}
Traversal Traversal::project(Names keys) const { return call(K::kProject, name_args(keys)); }
Traversal Traversal::fold() const { return call(K::kFold); }
Traversal Traversal::unfold() const { return call(K::kUnfold); }
// ---- text, list and math steps: fronts over the record makers ----

Traversal Traversal::to_upper(std::optional<Scope> s) const {
  return append(records::text_fn(records::TextFn::kToUpper, s));
}
Traversal Traversal::to_lower(std::optional<Scope> s) const {
  return append(records::text_fn(records::TextFn::kToLower, s));
}
Traversal Traversal::trim(std::optional<Scope> s) const {
  return append(records::text_fn(records::TextFn::kTrim, s));
}
Traversal Traversal::l_trim(std::optional<Scope> s) const {
  return append(records::text_fn(records::TextFn::kLTrim, s));
}
Traversal Traversal::r_trim(std::optional<Scope> s) const {
  return append(records::text_fn(records::TextFn::kRTrim, s));
}
Traversal Traversal::length(std::optional<Scope> s) const {
  return append(records::text_fn(records::TextFn::kLength, s));
}
Traversal Traversal::substring(std::int64_t start) const {
  return append(records::substring(Scope::kGlobal, start, std::nullopt));
}
Traversal Traversal::substring(std::int64_t start, std::int64_t end) const {
  return append(records::substring(std::nullopt, start, end));
}
Traversal Traversal::substring(Scope scope, std::int64_t start,
                               std::optional<std::int64_t> end) const {
  return append(records::substring(scope, start, end));
}
namespace {
std::optional<ShortString> short_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return ShortString(*text);
}
}  // namespace
Traversal Traversal::split(std::optional<std::string_view> separator, Scope scope) const {
  return append(records::split(short_text(separator), scope));
}
Traversal Traversal::replace(std::optional<std::string_view> search,
                             std::optional<std::string_view> replacement, Scope scope) const {
  return append(records::replace(short_text(search), short_text(replacement), scope));
}
Traversal Traversal::reverse() const { return call(K::kReverse); }
Traversal Traversal::index() const { return call(K::kIndex); }
Traversal Traversal::concat(std::vector<Value> values) const {
  return append(records::concat(std::move(values)));
}
Traversal Traversal::concat(std::vector<Traversal> children) const {
  return append(records::concat(sources_of(children)));
}
Traversal Traversal::conjoin(std::string_view delimiter) const {
  return append(records::text(K::kConjoin, ShortString(delimiter)));
}
Traversal Traversal::format(std::string_view text) const {
  return append(records::text(K::kFormat, ShortString(text)));
}
Traversal Traversal::math(std::string_view expression) const {
  return append(records::text(K::kMath, ShortString(expression)));
}
Traversal Traversal::list_function(std::uint8_t code, Value argument) const {
  return append(records::list_function(static_cast<step::ListFunction>(code), std::move(argument)));
}
Traversal Traversal::list_function(std::uint8_t code, const Traversal& argument) const {
  return append(records::list_function(static_cast<step::ListFunction>(code), argument.source()));
}
Traversal Traversal::as_string(value::CastPolicy policy) const {
  return append(records::as_string(std::move(policy)));
}
Traversal Traversal::as_string(Scope scope) const { return append(records::as_string(scope)); }
Traversal Traversal::as_bool(value::CastPolicy policy) const {
  return append(records::as_bool(std::move(policy)));
}
Traversal Traversal::as_number(std::optional<value::GType> type, value::CastPolicy policy) const {
  return append(records::as_number(std::move(policy), type));
}
Traversal Traversal::cast(value::GType type, value::CastPolicy policy) const {
  return append(records::cast(std::move(policy), type));
}
Traversal Traversal::with_option(std::string_view key, Value v) const {
  Traversal out = *this;
  out.source_.options.emplace_back(ShortString(key), std::move(v));
  return out;
}
Traversal Traversal::tree() const { return call(K::kTree, TextArgs{}); }
Traversal Traversal::infer_schema() const { return call(K::kInferSchema); }

Traversal Traversal::sum() const { return call(K::kSum); }
Traversal Traversal::sum(Scope scope) const { return call(K::kSumScope, range_args(scope, 0)); }
Traversal Traversal::min() const { return call(K::kMin); }
Traversal Traversal::max() const { return call(K::kMax); }
Traversal Traversal::mean() const { return call(K::kMean); }
Traversal Traversal::min(Scope scope) const { return call(K::kMinScope, range_args(scope, 0)); }
Traversal Traversal::max(Scope scope) const { return call(K::kMaxScope, range_args(scope, 0)); }
Traversal Traversal::mean(Scope scope) const { return call(K::kMeanScope, range_args(scope, 0)); }
Traversal Traversal::median() const { return call(K::kMedian); }
Traversal Traversal::fold(Value seed, Operator op) const {
  ValueArgs a;
  a.values.push_back(std::move(seed));
  a.token = static_cast<std::uint8_t>(op);
  return call(K::kFoldSeed, std::move(a));
}
Traversal Traversal::group() const { return call(K::kGroup); }
Traversal Traversal::group_count() const { return call(K::kGroupCount); }
Traversal Traversal::order() const { return call(K::kOrder); }
Traversal Traversal::order(Scope scope) const { return call(K::kOrderScope, range_args(scope, 0)); }
Traversal Traversal::dedup() const { return call(K::kDedup); }
Traversal Traversal::dedup(Names labels) const {
  RangeArgs args = range_args(Scope::kGlobal, 0);
  args.labels = names_of(labels);
  return call(K::kDedupScope, std::move(args));
}
Traversal Traversal::dedup(Scope scope) const { return call(K::kDedupScope, range_args(scope, 0)); }
Traversal Traversal::sample(std::int64_t n) const { return append(records::sample(std::nullopt, n)); }
Traversal Traversal::sample(Scope scope, std::int64_t n) const { return append(records::sample(scope, n)); }
Traversal Traversal::limit(std::int64_t n) const {
  return call(K::kLimit, range_args(Scope::kGlobal, n));
}
Traversal Traversal::limit(Scope scope, std::int64_t n) const {
  return call(K::kLimitScope, range_args(scope, n));
}
Traversal Traversal::skip(std::int64_t n) const { return call(K::kSkip, range_args(Scope::kGlobal, n)); }
Traversal Traversal::skip(Scope scope, std::int64_t n) const {
  return call(K::kSkipScope, range_args(scope, n));
}
Traversal Traversal::tail(std::optional<std::int64_t> n) const {
  return append(records::tail(std::nullopt, n));
}
Traversal Traversal::tail(Scope scope, std::optional<std::int64_t> n) const {
  return append(records::tail(scope, n));
}
Traversal Traversal::range(std::int64_t low, std::int64_t high) const {
  return call(K::kRange, range_args(Scope::kGlobal, low, high));
}
Traversal Traversal::range(Scope scope, std::int64_t low, std::int64_t high) const {
  return call(K::kRangeScope, range_args(scope, low, high));
}

// Repetition family: fronts over the record makers.
Traversal Traversal::repeat(const Traversal& body) const {
  return append(records::repeat(std::nullopt, body.source()));
}
Traversal Traversal::repeat(std::string_view name, const Traversal& body) const {
  return append(records::repeat(ShortString(name), body.source()));
}
Traversal Traversal::times(std::uint32_t n) const { return append(records::times(n)); }
Traversal Traversal::until(const Traversal& condition) const {
  return append(records::children(K::kUntil, {condition.source()}));
}
Traversal Traversal::emit() const { return append(records::emit(std::nullopt)); }
Traversal Traversal::emit(const Traversal& condition) const {
  return append(records::emit(condition.source()));
}
Traversal Traversal::barrier() const { return call(K::kBarrier, TokenArgs{}); }
Traversal Traversal::barrier(std::uint32_t size) const {
  TokenArgs args;
  args.size = size;
  return call(K::kBarrier, args);
}
Traversal Traversal::barrier_norm_sack() const { return call(K::kBarrierNormSack); }
Traversal Traversal::discard() const { return call(K::kDiscard); }

Traversal Traversal::add_v(Names labels) const {
  NameArgs args = name_args(labels);
  args.absent = labels.size() == 0;
  return call(K::kAddV, std::move(args));
}
Traversal Traversal::property(std::string_view key, Value v) const {
  KeyArgs args = key_args(key);
  args.value = std::move(v);
  return call(K::kProperty, std::move(args));
}
Traversal Traversal::drop() const { return call(K::kDrop); }

Traversal Traversal::add_v(const Traversal& label) const {
  return call(K::kAddVTraversal, child_args(label));
}
Traversal Traversal::add_e() const { return call(K::kAddE, TextArgs{}); }
Traversal Traversal::add_e(std::string_view label) const {
  return call(K::kAddE, TextArgs{ShortString(label), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::add_e(const Traversal& label) const {
  return call(K::kAddETraversal, child_args(label));
}
Traversal Traversal::add_e_list(Names labels) const {
  std::string shown = "[";
  for (std::string_view l : labels) {
    if (shown.size() > 1) shown += ", ";
    shown.append(l);
  }
  shown += "]";
  return call(K::kAddE, TextArgs{std::nullopt, ShortString(shown), Scope::kGlobal});
}
Traversal Traversal::property(std::string_view key, const Traversal& value) const {
  ChildArgs args = child_args(value);
  args.key = KeyOrPath::name(ShortString(key));
  return call(K::kPropertyValueTraversal, std::move(args));
}
Traversal Traversal::property(const Traversal& key, Value v) const {
  ChildArgs args = child_args(key);
  args.value = std::move(v);
  return call(K::kPropertyKeyTraversal, std::move(args));
}
Traversal Traversal::property(const Traversal& key, const Traversal& value) const {
  ChildArgs args = child_args(key);
  args.children.push_back(value.source());
  return call(K::kPropertyTraversals, std::move(args));
}
Traversal Traversal::property(Cardinality c, std::string_view key, Value v) const {
  KeyArgs args = key_args(key);
  args.value = std::move(v);
  args.cardinality = static_cast<std::uint8_t>(c);
  return call(K::kPropertyCardinality, std::move(args));
}
Traversal Traversal::property(Cardinality c, std::string_view key, const Traversal& value) const {
  ChildArgs args = child_args(value);
  args.key = KeyOrPath::name(ShortString(key));
  args.token = static_cast<std::uint8_t>(c);
  return call(K::kPropertyCardinalityTraversal, std::move(args));
}
Traversal Traversal::property(value::JsonPathRef path, Value v) const {
  KeyArgs args;
  args.keys.push_back(KeyOrPath::json_path(std::move(path)));
  args.value = std::move(v);
  return call(K::kProperty, std::move(args));
}
Traversal Traversal::property(Cardinality c, value::JsonPathRef path, Value v) const {
  KeyArgs args;
  args.keys.push_back(KeyOrPath::json_path(std::move(path)));
  args.value = std::move(v);
  args.cardinality = static_cast<std::uint8_t>(c);
  return call(K::kPropertyCardinality, std::move(args));
}
Traversal Traversal::property_id(Value v) const {
  std::vector<Value> values;
  values.push_back(std::move(v));
  return call(K::kPropertyToken, ValueArgs{std::move(values), 0});
}
Traversal Traversal::property_label(Value v) const {
  std::vector<Value> values;
  values.push_back(std::move(v));
  return call(K::kPropertyToken, ValueArgs{std::move(values), 1});
}
Traversal Traversal::property_map(std::vector<PropertyMapArgs::Entry> entries,
                                  std::optional<Cardinality> c) const {
  PropertyMapArgs args;
  args.entries = std::move(entries);
  args.cardinality = c ? static_cast<std::uint8_t>(*c) : 255;
  return call(K::kPropertyMap, std::move(args));
}
Traversal Traversal::remove_property(Names keys) const {
  return call(K::kRemoveProperty, key_list_args(keys));
}
Traversal Traversal::remove_property(value::JsonPathRef path) const {
  KeyArgs args;
  args.keys.push_back(KeyOrPath::json_path(std::move(path)));
  return call(K::kRemoveProperty, std::move(args));
}
Traversal Traversal::add_label(std::string_view label) const {
  return call(K::kAddLabel, TextArgs{ShortString(label), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::drop_label(std::string_view label) const {
  return call(K::kDropLabel, TextArgs{ShortString(label), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::set_label(std::string_view label) const {
  return call(K::kSetLabel, TextArgs{ShortString(label), std::nullopt, Scope::kGlobal});
}
namespace {

MergeArgs merge_entries(std::vector<PropertyMapArgs::Entry> entries) {
  MergeArgs args;
  args.form = MergeArgs::Form::kEntries;
  args.entries = std::move(entries);
  return args;
}

MergeArgs merge_value(Value v) {
  MergeArgs args;
  args.form = MergeArgs::Form::kValue;
  args.value = std::move(v);
  return args;
}

MergeArgs merge_child(const Traversal& child) {
  MergeArgs args;
  args.form = MergeArgs::Form::kTraversal;
  args.child.push_back(child.source());
  return args;
}

}  // namespace

Traversal Traversal::merge_v(std::vector<PropertyMapArgs::Entry> entries) const {
  return call(K::kMergeV, merge_entries(std::move(entries)));
}
Traversal Traversal::merge_v(Value v) const { return call(K::kMergeV, merge_value(std::move(v))); }
Traversal Traversal::merge_v(const Traversal& child) const {
  return call(K::kMergeV, merge_child(child));
}
Traversal Traversal::merge_e(std::vector<PropertyMapArgs::Entry> entries) const {
  return call(K::kMergeE, merge_entries(std::move(entries)));
}
Traversal Traversal::merge_e(Value v) const { return call(K::kMergeE, merge_value(std::move(v))); }
Traversal Traversal::merge_e(const Traversal& child) const {
  return call(K::kMergeE, merge_child(child));
}
Traversal Traversal::option(Merge token, std::vector<PropertyMapArgs::Entry> entries,
                            std::optional<Cardinality> c) const {
  return append(records::merge_option(merge_entries(std::move(entries)), token, c));
}
Traversal Traversal::option(Merge token, Value v, std::optional<Cardinality> c) const {
  return append(records::merge_option(merge_value(std::move(v)), token, c));
}
Traversal Traversal::option(Merge token, const Traversal& child) const {
  return append(records::merge_option(merge_child(child), token, std::nullopt));
}

Traversal Traversal::property_json(Value document) const {
  return call(K::kPropertyJson, ValueArgs{{std::move(document)}, 0});
}
Traversal Traversal::json_path(std::string_view text) const {
  return call(K::kJsonPath, TextArgs{ShortString(text), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::subgraph(std::string_view key) const {
  return call(K::kSubgraph, TextArgs{ShortString(key), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::store(std::string_view key) const {
  return call(K::kStore, TextArgs{ShortString(key), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::aggregate(std::string_view key) const {
  return call(K::kAggregate, TextArgs{ShortString(key), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::side_effect(const Traversal& child) const {
  return append(records::children(K::kSideEffect, {child.source()}));
}
Traversal Traversal::group(std::string_view key) const {
  return call(K::kGroupKey, TextArgs{ShortString(key), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::group_count(std::string_view key) const {
  return call(K::kGroupCountKey, TextArgs{ShortString(key), std::nullopt, Scope::kGlobal});
}
Traversal Traversal::cap(Names keys) const { return call(K::kCap, name_args(keys)); }
Traversal Traversal::fail(std::optional<std::string_view> message) const {
  TextArgs args;
  if (message) args.text = ShortString(*message);
  return call(K::kFail, std::move(args));
}
Traversal Traversal::with_side_effect_reduced(std::string_view key, Value initial, Operator op) const {
  return append(records::with_side_effect(ShortString(key), std::move(initial), op));
}
Traversal Traversal::with_side_effect_set(std::string_view key, std::vector<Value> members) const {
  return append(records::with_side_effect_set(ShortString(key), std::move(members)));
}

namespace {

class GraphBinding final : public GraphSideEffectBinding {
 public:
  explicit GraphBinding(std::shared_ptr<graph::SharedGraph> g) : g_(std::move(g)) {}
  std::shared_ptr<graph::SharedGraph> shared_graph() const override { return g_; }

 private:
  std::shared_ptr<graph::SharedGraph> g_;
};

}  // namespace

Traversal Traversal::with_side_effect_graph(std::string_view key,
                                            std::shared_ptr<graph::SharedGraph> target,
                                            bool detached) const {
  return append(records::with_side_effect_source(ShortString(key), std::make_shared<GraphBinding>(std::move(target)),
                                                 detached));
}

Traversal v(Names ids) { return g().v(ids); }
Traversal add_v(Names labels) { return g().add_v(labels); }
Traversal e(Names ids) { return g().e(ids); }
Traversal merge_v(std::vector<PropertyMapArgs::Entry> entries) {
  return g().merge_v(std::move(entries));
}
Traversal merge_e(std::vector<PropertyMapArgs::Entry> entries) {
  return g().merge_e(std::move(entries));
}
Traversal inject(std::vector<Value> values) { return g().inject(std::move(values)); }
Traversal __() {
  ScriptGraphTraversalSource s;
  s.detached = true;
  s.anonymous = true;
  return Traversal(std::move(s));
}
Traversal g() { return Traversal(); }

Result<step::Pipeline> compile(const Traversal& t) {
  KW_ASSIGN_OR_RETURN(step::Pipeline p, compile_pipeline(t.source(), true));
  name_root_source(p);
  return p;
}

Result<step::Pipeline> compile_child(const Traversal& t) {
  return compile_pipeline(t.source(), false);
}

std::vector<std::string> describe_entries(const step::Pipeline& pipeline) {
  std::vector<std::string> out;
  for (const step::PipelineEntry& e : pipeline) {
    out.push_back(std::string(step::step_family_name(e.family())) + " " + std::string(e.name()) +
                  " " + step::step_entry_name(e));
  }
  return out;
}

}  // namespace knotwarden::traversal::compiler::testing
