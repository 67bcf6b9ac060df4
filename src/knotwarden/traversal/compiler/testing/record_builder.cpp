/*
 * Spells graph traversals in C++ as chains of calls, where a call returns a new Traversal, as a
 * rule with one more step record at its end. A chain starts at g() for a root or at __() for a
 * child. Most methods convert their plain arguments with the small helpers below, get a StepCall
 * from the record makers or build it through call(), and pass it to append(). No receiver is
 * changed, so a prefix can be kept and continued in several ways. A child traversal enters a
 * record as its source. Compilation waits until compile() or compile_child() takes the finished
 * chain, and describe_entries() turns the resulting pipeline into text.
 */
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

#include <string>

#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"

namespace knotwarden::traversal::compiler::testing {

using K = StepCallKind;
using value::ShortString;
using value::Value;

// Needed beside the string_view overload: for a string literal C++ prefers the built-in conversion
// from pointer to bool over the user-defined one to string_view, so without this overload val("a")
// would become the boolean true. The text must be non-null and end in a NUL, since its length is
// found by scanning.
Value val(const char* text) { return Value::string(ShortString(std::string_view(text))); }
Value val(std::string_view text) { return Value::string(ShortString(text)); }
Value val(std::int64_t n) { return Value::integer(n); }
Value val(double d) { return Value::float64(d); }
Value val(bool b) { return Value::boolean(b); }

namespace {

// Keeps call order and duplicates. An empty list gives an empty NameList, which is still a list;
// callers for which "no names" means something else, such as add_v(), have to test for that before
// they call.
NameList names_of(Names names) {
  NameList out;
  for (std::string_view n : names) out.emplace_back(n);
  return out;
}

// Turns every key into a plain name, so a text that looks like a JSON path stays a name here.
// Paths enter through the overloads that take a JsonPathRef or a ready KeyList. The key_list flag
// keeps its default; most callers use just the keys member, and values_list() sets the flag
// itself.
KeyArgs key_list_args(Names keys) {
  KeyArgs args;
  for (std::string_view k : keys) args.keys.push_back(KeyOrPath::name(ShortString(k)));
  return args;
}

// Copies the source of each child in argument order and leaves the children usable. The copies are
// cheap in records, because a record list is shared between the traversals that hold it rather
// than duplicated.
std::vector<ScriptGraphTraversalSource> sources_of(const std::vector<Traversal>& children) {
  std::vector<ScriptGraphTraversalSource> out;
  out.reserve(children.size());
  for (const Traversal& c : children) out.push_back(c.source());
  return out;
}

}  // namespace

// For the forms that are complete without a key, child, token or label list: every other field
// keeps its default. A form that does need one of those has its own maker below, which sets the
// form and the field together.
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

// The child field is a container, and this form puts exactly one source into it. The source is
// copied, so the traversal passed in can be extended or reused afterwards without affecting this
// argument.
ByArg by_traversal(const Traversal& child) {
  ByArg b;
  b.form = ByArg::Form::kTraversal;
  b.child.push_back(child.source());
  return b;
}

// The enumerator is stored as a bare byte in the same token field that by_column() uses. The
// number alone does not say which enum it came from, so the form must be set with it: an Order and
// a Column of equal value differ in nothing else.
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

ByArg by_labels(Names labels) {
  ByArg b;
  b.form = ByArg::Form::kLabelList;
  for (std::string_view l : labels) b.labels.emplace_back(l);
  return b;
}

// Builds the record directly, past the record makers. It serves the steps that need no payload of
// their own, which pass a kind and rely on the declared default payload, and the few whose payload
// is filled in here, such as with(), values_list() and add_e_list(). The kind and the payload type
// must belong together; this function does not compare them.
Traversal Traversal::call(StepCallKind kind, StepCallPayload payload) const {
  return append(StepCall(kind, std::move(payload)));
}
// The point where a record joins a chain. A new Traversal is made from this one's source plus the
// record, and this one stays as it was: with t = v(), both t.out() and t.in() start from v(), and
// t still holds the single record v().
Traversal Traversal::append(StepCall record) const {
  return Traversal(append_step_record(source_, std::move(record)));
}

Traversal Traversal::v(Names ids) const { return append(records::names(K::kV, names_of(ids))); }
// For ids that are built at run time, where the caller has a vector of strings instead of a Names
// list. It records the same kind with the same payload, so v({"1", "2"}) and a vector holding "1"
// and "2" give equal records.
Traversal Traversal::v(const std::vector<std::string>& ids) const {
  NameList names;
  for (const std::string& id : ids) names.emplace_back(id);
  return append(records::names(K::kV, std::move(names)));
}
Traversal Traversal::e(Names ids) const { return append(records::names(K::kE, names_of(ids))); }
Traversal Traversal::inject(std::vector<Value> values) const {
  return append(records::values(K::kInject, std::move(values)));
}
Traversal Traversal::count() const { return call(K::kCount); }
Traversal Traversal::count(Scope scope) const { return append(records::scoped(K::kCountScope, scope)); }
Traversal Traversal::as(Names labels) const { return append(records::names(K::kAs, names_of(labels))); }
// A by() without an argument has no form of its own: it is recorded as a traversal argument whose
// child holds the one record identity(). A test that looks at the record therefore finds the form
// kTraversal, not an empty ByArg.
Traversal Traversal::by() const { return by(by_traversal(__().identity())); }
Traversal Traversal::by(std::string_view key) const { return by(by_key(key)); }
Traversal Traversal::by(const Traversal& child) const { return by(by_traversal(child)); }
Traversal Traversal::by(ByArg arg) const { return append(records::by(std::move(arg))); }
// Records two calls, not one: first the argument, then the order. by(by_key("age"), o) leaves by
// with the property age followed by by with the order o, and the chain grows by two records, which
// matters to anyone who counts or indexes them. The sequence is part of the result and must not be
// swapped.
Traversal Traversal::by(ByArg arg, Order order) const {
  return by(std::move(arg)).by(by_order(order));
}
Traversal Traversal::from(Names labels) const { return append(records::names(K::kFromLabels, names_of(labels))); }
// The overloads of to() differ in meaning. A list of names records a kToLabels modulator, a
// traversal records the modulator with a child, and a Direction records a move along edges, the
// same kind as out(), in() or both().
Traversal Traversal::to(Names labels) const { return append(records::names(K::kToLabels, names_of(labels))); }
Traversal Traversal::from(const Traversal& child) const { return append(records::from(child.source())); }
Traversal Traversal::to(const Traversal& child) const { return append(records::to(child.source())); }
// Sets just the first token and leaves the second at its default, which is how the record tells
// with(a) from with(a, b). Both forms share the kind kWith.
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
// ---- the filters: thin fronts over the record makers ----

namespace {

// The filters' counterpart of key_list_args() for a single key: the text is taken as a property
// name and is not examined for path syntax.
KeyOrPath key_of(std::string_view key) { return KeyOrPath::name(ShortString(key)); }

}  // namespace

// The forms without arguments are infix markers with kinds of their own; they stand between other
// records and hold no children. Passing an empty vector to the overloads below is a different
// call, which records kAndTraversals or kOrTraversals with zero children.
Traversal Traversal::and_() const { return append(records::bare(K::kAndInfix)); }
Traversal Traversal::or_() const { return append(records::bare(K::kOrInfix)); }
Traversal Traversal::and_(std::vector<Traversal> children) const {
  return append(records::children(K::kAndTraversals, sources_of(children)));
}
Traversal Traversal::or_(std::vector<Traversal> children) const {
  return append(records::children(K::kOrTraversals, sources_of(children)));
}

Traversal Traversal::has(std::string_view key) const { return append(records::key(K::kHasProperty, key_of(key))); }
Traversal Traversal::has(std::string_view key, Value v) const {
  return append(records::has_value_at(key_of(key), std::move(v)));
}
Traversal Traversal::has(std::string_view key, PredicateArg p) const {
  return append(records::has_predicate(key_of(key), std::move(p)));
}
// Records has with a path where the string overload records a name. Both end in the same record
// maker, so the KeyOrPath inside the record is what tells them apart.
Traversal Traversal::has(value::JsonPathRef path, Value v) const {
  return append(records::has_value_at(KeyOrPath::json_path(std::move(path)), std::move(v)));
}
Traversal Traversal::has(std::string_view label, std::string_view key, Value v) const {
  // The form with three arguments has no record of its own. has("person", "age", v) becomes the
  // two records has_label("person") and has("age", v), in that order, so the label test comes
  // first in the chain.
  return has_label({label}).has(key, std::move(v));
}
Traversal Traversal::has(std::string_view label, std::string_view key, PredicateArg p) const {
  return has_label({label}).has(key, std::move(p));
}
Traversal Traversal::has_not(std::string_view key) const { return append(records::key(K::kHasNot, key_of(key))); }
// Without arguments this is a separate kind, kHasAnyLabel. The overload with a Names list records
// kHasLabel even when the list is empty, so the two must not be exchanged for one another.
Traversal Traversal::has_label() const { return append(records::bare(K::kHasAnyLabel)); }
Traversal Traversal::has_label(Names labels) const { return append(records::names(K::kHasLabel, names_of(labels))); }
Traversal Traversal::has_label(PredicateArg p) const {
  return append(records::predicate(K::kHasLabelP, std::move(p)));
}
Traversal Traversal::has_id(Names ids) const { return append(records::names(K::kHasId, names_of(ids))); }
Traversal Traversal::has_id(PredicateArg p) const { return append(records::predicate(K::kHasIdP, std::move(p))); }
Traversal Traversal::has_key(Names keys) const { return append(records::names(K::kHasKey, names_of(keys))); }
Traversal Traversal::has_key(PredicateArg p) const { return append(records::predicate(K::kHasKeyP, std::move(p))); }
Traversal Traversal::has_value(std::vector<Value> values) const {
  return append(records::values(K::kHasValue, std::move(values)));
}
// Goes through the vector overload, so one value and a vector of one value record the same thing.
// The value is moved in with push_back because a braced list would copy it.
Traversal Traversal::has_value(Value v) const {
  std::vector<Value> one;
  one.push_back(std::move(v));
  return has_value(std::move(one));
}
// Same payload as has_value() with several values. The kind kHasValueList is the one mark that the
// values were given as a list and not as separate arguments.
Traversal Traversal::has_value_list(std::vector<Value> values) const {
  return append(records::values(K::kHasValueList, std::move(values)));
}
Traversal Traversal::has_value(PredicateArg p) const {
  return append(records::predicate(K::kHasValueP, std::move(p)));
}
// A plain value is wrapped in an equality predicate, so is(v) and is(PredicateArg::eq(v)) give the
// same record and the step has a single kind, kIs, to deal with.
Traversal Traversal::is(Value v) const { return is(PredicateArg::eq(std::move(v))); }
Traversal Traversal::is(PredicateArg p) const { return append(records::predicate(K::kIs, std::move(p))); }
Traversal Traversal::not_(const Traversal& child) const {
  return append(records::children(K::kNot, {child.source()}));
}
Traversal Traversal::filter(const Traversal& child) const {
  return append(records::children(K::kFilter, {child.source()}));
}
// A traversal and a predicate have different kinds, kWhereT and kWhereP, because their payloads
// differ: a list with one child source here, a PredicateArg there. The form with a label has its
// own record maker.
Traversal Traversal::where(const Traversal& child) const {
  return append(records::children(K::kWhereT, {child.source()}));
}
Traversal Traversal::where(PredicateArg p) const { return append(records::predicate(K::kWhereP, std::move(p))); }
Traversal Traversal::where(std::string_view label, PredicateArg p) const {
  return append(records::where_label(ShortString(label), std::move(p)));
}
Traversal Traversal::all(PredicateArg p) const { return append(records::predicate(K::kAll, std::move(p))); }
Traversal Traversal::any(PredicateArg p) const { return append(records::predicate(K::kAny, std::move(p))); }
Traversal Traversal::none(PredicateArg p) const { return append(records::predicate(K::kNone, std::move(p))); }
// The probability is handed on as a double and is not checked or narrowed here; the record maker
// brings it to 32 bits.
Traversal Traversal::coin(double probability) const { return append(records::coin(probability)); }
Traversal Traversal::simple_path() const { return append(records::bare(K::kSimplePath)); }
Traversal Traversal::cyclic_path() const { return append(records::bare(K::kCyclicPath)); }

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

// The record maker takes the bare KeyList, so the key_list flag of KeyArgs is dropped on this
// route. That is right for keys given one by one, and it is the reason why values_list() below
// does not come this way.
Traversal Traversal::values(Names keys) const {
  return append(records::keys(K::kValues, key_list_args(keys).keys));
}
// The form whose keys were given as one list. It has the same kind and the same keys as values(),
// and key_list alone marks the difference, so the whole KeyArgs goes through call() to keep the
// flag in the record.
Traversal Traversal::values_list(Names keys) const {
  KeyArgs args = key_list_args(keys);
  args.key_list = true;
  return call(K::kValues, std::move(args));
}
Traversal Traversal::properties(Names keys) const {
  return append(records::keys(K::kProperties, key_list_args(keys).keys));
}
Traversal Traversal::label() const { return append(records::bare(K::kLabel)); }
Traversal Traversal::labels() const { return append(records::bare(K::kLabels)); }
Traversal Traversal::id() const { return append(records::bare(K::kId)); }
Traversal Traversal::key() const { return append(records::bare(K::kKey)); }
Traversal Traversal::value() const { return append(records::bare(K::kValue)); }
Traversal Traversal::identity() const { return append(records::bare(K::kIdentity)); }
Traversal Traversal::constant(Value v) const { return append(records::constant(std::move(v))); }
Traversal Traversal::path() const { return append(records::bare(K::kPath)); }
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
Traversal Traversal::element() const { return append(records::bare(K::kElement)); }
Traversal Traversal::sack() const { return append(records::bare(K::kSack)); }
Traversal Traversal::sack(Operator op) const { return append(records::sack(op)); }
// Records the condition alone, as a single child. The branches follow as option() records appended
// after it, while the overloads with on_true put the branches into the choose record itself.
Traversal Traversal::choose(const Traversal& condition) const {
  return append(records::children(K::kChoose, {condition.source()}));
}
Traversal Traversal::choose(const Traversal& condition, const Traversal& on_true) const {
  // The absent false branch is passed as absent and not filled in here, so the meaning of a
  // missing branch is settled in the record maker, in one place for scripts and tests.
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
// Translates a pick form into the step's own Pick by its distance from kPickAny: kPickAny gives 0,
// the form declared right after it gives 1. This holds as long as the pick forms stand together in
// KeyForm, in the same order as the enumerators of step::Pick, and Pick starts at 0. Inserting or
// reordering in one enum needs the same change in the other. The caller must pass a pick form,
// since a form declared before kPickAny has no matching Pick.
Traversal Traversal::option(OptionArgs::KeyForm pick, const Traversal& body) const {
  const auto first = static_cast<std::uint8_t>(OptionArgs::KeyForm::kPickAny);
  return option(static_cast<step::Pick>(static_cast<std::uint8_t>(pick) - first), body);
}
Traversal Traversal::option(step::Pick pick, const Traversal& body) const {
  return append(records::option(pick, body.source()));
}
// Here the key is itself a traversal. Both arguments have the same type, so the compiler cannot
// notice a swap: the key comes first, the body second.
Traversal Traversal::option(const Traversal& key, const Traversal& body) const {
  return append(records::option(key.source(), body.source()));
}
// Written without a Pop, and recorded without one: it goes through names() with kSelectLabels,
// while the overload below hands its Pop to the record maker.
Traversal Traversal::select(Names labels) const {
  return append(records::names(K::kSelectLabels, names_of(labels)));
}
Traversal Traversal::select(Pop pop, Names labels) const { return append(records::select(pop, names_of(labels))); }
Traversal Traversal::select(Column column) const { return append(records::select(column)); }
// The argument order turns round here: the key traversal comes first in this builder, the Pop
// first in the record maker. The types differ, so a mix-up does not compile.
Traversal Traversal::select(const Traversal& key, Pop pop) const { return append(records::select(pop, key.source())); }
Traversal Traversal::value_map(Names keys) const { return value_map(false, keys); }
Traversal Traversal::value_map(bool include_tokens, Names keys) const {
  return append(records::value_map(key_list_args(keys).keys, include_tokens));
}
// Takes a ready KeyList, so the keys may include JSON paths. The Names overloads cannot express
// those, because key_list_args() makes every text a plain name.
Traversal Traversal::value_map(bool include_tokens, KeyList keys) const {
  return append(records::value_map(std::move(keys), include_tokens));
}
Traversal Traversal::element_map(Names keys) const {
  return append(records::keys(K::kElementMap, key_list_args(keys).keys));
}
// One entry for the steps that take keys, with the kind chosen by the caller and the keys possibly
// paths. The kind is not checked, so it must be one whose payload is a key list.
Traversal Traversal::keys_step(StepCallKind kind, KeyList keys) const {
  return append(records::keys(kind, std::move(keys)));
}
Traversal Traversal::loops() const { return append(records::loops(std::nullopt)); }
Traversal Traversal::loops(std::string_view name) const { return append(records::loops(ShortString(name))); }
Traversal Traversal::project(Names keys) const { return append(records::names(K::kProject, names_of(keys))); }
Traversal Traversal::fold() const { return call(K::kFold); }
Traversal Traversal::unfold() const { return append(records::bare(K::kUnfold)); }
// ---- text, list and math steps: fronts over the record makers ----

Traversal Traversal::to_upper(std::optional<Scope> s) const {
  // The Scope is passed on as an optional, here and in the five functions that follow. Replacing
  // an absent one with Scope::kGlobal would record a different kind, even though both compile to
  // the same form.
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
// Gives the global scope outright. A start without an end has no kind of its own: an absent Scope
// would also record kSubstringScope, and its text reads substring(global, 3) for a start of 3.
Traversal Traversal::substring(std::int64_t start) const {
  return append(records::substring(Scope::kGlobal, start, std::nullopt));
}
Traversal Traversal::substring(std::int64_t start, std::int64_t end) const {
  // The absent Scope must stay absent. With both bounds and no Scope the record is kSubstring;
  // given Scope::kGlobal instead, it would be the scoped kind, and the form without a Scope could
  // no longer be tested.
  return append(records::substring(std::nullopt, start, end));
}
Traversal Traversal::substring(Scope scope, std::int64_t start,
                               std::optional<std::int64_t> end) const {
  return append(records::substring(scope, start, end));
}
namespace {
// Converts the text and keeps absent and empty apart. The test asks whether a text is present, not
// whether it has characters: nullopt stays nullopt, while "" becomes a present, empty ShortString.
// For split() and replace() those are two different arguments.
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
Traversal Traversal::index() const { return append(records::bare(K::kIndex)); }
Traversal Traversal::concat(std::vector<Value> values) const {
  return append(records::concat(std::move(values)));
}
Traversal Traversal::concat(std::vector<Traversal> children) const {
  return append(records::concat(sources_of(children)));
}
// The delimiter, like the text of format() and the expression of math(), is recorded as written.
// Nothing is parsed at this point, so building a chain with a malformed expression tells nothing
// about whether it compiles.
Traversal Traversal::conjoin(std::string_view delimiter) const {
  return append(records::text(K::kConjoin, ShortString(delimiter)));
}
Traversal Traversal::format(std::string_view text) const {
  return append(records::text(K::kFormat, ShortString(text)));
}
Traversal Traversal::math(std::string_view expression) const {
  return append(records::text(K::kMath, ShortString(expression)));
}
// The code is the number of a step::ListFunction enumerator and is cast without a range check, so
// callers should derive it from the enum. Renumbering ListFunction changes what a literal code in
// a test selects.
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
// Type first, policy second, the reverse of the record maker's order. An absent type is passed on
// as absent, which records as_number() without a target type.
Traversal Traversal::as_number(std::optional<value::GType> type, value::CastPolicy policy) const {
  return append(records::as_number(std::move(policy), type));
}
Traversal Traversal::cast(value::GType type, value::CastPolicy policy) const {
  return append(records::cast(std::move(policy), type));
}
// Does not go through append(): an option belongs to the source and not to the list of calls, so
// it adds no record and does not show in the text of the calls. The work is done on a copy, which
// leaves the receiver without the option. The entry is added at the end with no search for an
// earlier one, so giving a key twice keeps both entries in order.
Traversal Traversal::with_option(std::string_view key, Value v) const {
  Traversal out = *this;
  out.source_.options.emplace_back(ShortString(key), std::move(v));
  return out;
}
// tree() and tree(key) share the kind kTree and differ in whether the text is present. group() and
// group_count() work otherwise: there the form with a key has a kind of its own.
Traversal Traversal::tree() const { return append(records::text(K::kTree, std::nullopt)); }
Traversal Traversal::tree(std::string_view key) const { return append(records::text(K::kTree, ShortString(key))); }
Traversal Traversal::infer_schema() const { return call(K::kInferSchema); }

Traversal Traversal::sum() const { return call(K::kSum); }
// A given Scope selects a kind of its own, so sum(Scope::kGlobal) records kSumScope and is not the
// same record as sum(). The scoped forms of min, max, mean, count and order follow the same
// pattern.
Traversal Traversal::sum(Scope scope) const { return append(records::scoped(K::kSumScope, scope)); }
Traversal Traversal::min() const { return call(K::kMin); }
Traversal Traversal::max() const { return call(K::kMax); }
Traversal Traversal::mean() const { return call(K::kMean); }
Traversal Traversal::min(Scope scope) const { return append(records::scoped(K::kMinScope, scope)); }
Traversal Traversal::max(Scope scope) const { return append(records::scoped(K::kMaxScope, scope)); }
Traversal Traversal::mean(Scope scope) const { return append(records::scoped(K::kMeanScope, scope)); }
Traversal Traversal::median() const { return call(K::kMedian); }
Traversal Traversal::fold(Value seed, Operator op) const { return append(records::fold(std::move(seed), op)); }
Traversal Traversal::group() const { return call(K::kGroup); }
Traversal Traversal::group_count() const { return call(K::kGroupCount); }
Traversal Traversal::order() const { return call(K::kOrder); }
Traversal Traversal::order(Scope scope) const { return append(records::scoped(K::kOrderScope, scope)); }
Traversal Traversal::dedup() const { return call(K::kDedup); }
// Labels without a Scope are recorded with the global scope, through the same record maker as the
// scoped form. dedup() without arguments is the separate kind kDedup.
Traversal Traversal::dedup(Names labels) const { return append(records::dedup(Scope::kGlobal, names_of(labels))); }
Traversal Traversal::dedup(Scope scope, Names labels) const { return append(records::dedup(scope, names_of(labels))); }
Traversal Traversal::sample(std::int64_t n) const { return append(records::sample(std::nullopt, n)); }
Traversal Traversal::sample(Scope scope, std::int64_t n) const { return append(records::sample(scope, n)); }
Traversal Traversal::limit(std::int64_t n) const { return append(records::limit(std::nullopt, n)); }
Traversal Traversal::limit(Scope scope, std::int64_t n) const { return append(records::limit(scope, n)); }
Traversal Traversal::skip(std::int64_t n) const { return append(records::skip(std::nullopt, n)); }
Traversal Traversal::skip(Scope scope, std::int64_t n) const { return append(records::skip(scope, n)); }
// An absent count is passed on as absent; the default of 1 is filled in by the record maker. So
// tail() and tail(1) both read tail(global, 1) in the text of the calls.
Traversal Traversal::tail(std::optional<std::int64_t> n) const { return append(records::tail(std::nullopt, n)); }
Traversal Traversal::tail(Scope scope, std::optional<std::int64_t> n) const {
  return append(records::tail(scope, n));
}
Traversal Traversal::range(std::int64_t low, std::int64_t high) const {
  return append(records::range(std::nullopt, low, high));
}
Traversal Traversal::range(Scope scope, std::int64_t low, std::int64_t high) const {
  return append(records::range(scope, low, high));
}

// Repetition family: fronts over the record makers.
Traversal Traversal::repeat(const Traversal& body) const {
  return append(records::repeat(std::nullopt, body.source()));
}
Traversal Traversal::repeat(std::string_view name, const Traversal& body) const {
  // A name given as "" is still a name and is recorded as present. The overload without a name
  // passes nullopt, so the two records differ.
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
Traversal Traversal::barrier() const { return append(records::barrier(std::nullopt)); }
Traversal Traversal::barrier(std::uint32_t size) const { return append(records::barrier(size)); }
Traversal Traversal::barrier_norm_sack() const { return call(K::kBarrierNormSack); }
Traversal Traversal::discard() const { return call(K::kDiscard); }

Traversal Traversal::add_v(Names labels) const {
  // An empty list stands for add_v() written without labels and becomes an absent list, which
  // means the default label. add_v({"a", "b"}) passes a present list of two. To record a list that
  // is present and empty, use add_v_list({}), which skips this test.
  return append(records::add_v(labels.size() == 0 ? std::nullopt : std::optional(names_of(labels))));
}
Traversal Traversal::add_v_list(Names labels) const { return append(records::add_v(names_of(labels))); }
Traversal Traversal::property(std::string_view key, Value v) const {
  return append(records::property(std::nullopt, KeyOrPath::name(ShortString(key)), std::move(v)));
}
Traversal Traversal::drop() const { return call(K::kDrop); }

Traversal Traversal::add_v(const Traversal& label) const {
  return append(records::children(K::kAddVTraversal, {label.source()}));
}
// An edge without a label is recorded as an absent text of kind kAddE. A label given as text uses
// the same kind, and a label computed by a child has the kind kAddETraversal, as its payload is a
// source.
Traversal Traversal::add_e() const { return append(records::text(K::kAddE, std::nullopt)); }
Traversal Traversal::add_e(std::string_view label) const {
  return append(records::text(K::kAddE, ShortString(label)));
}
Traversal Traversal::add_e(const Traversal& label) const {
  return append(records::children(K::kAddETraversal, {label.source()}));
}
Traversal Traversal::add_e_list(Names labels) const {
  // Builds the printed form of the list. The labels "a" and "b" give "[", then "[a", then "[a, b",
  // and finally "[a, b]"; an empty list gives "[]". A separator is written once the text is longer
  // than the opening bracket, so none precedes the first label.
  std::string shown = "[";
  for (std::string_view l : labels) {
    if (shown.size() > 1) shown += ", ";
    shown.append(l);
  }
  shown += "]";
  // The first text stays absent, as in add_e(), and the printed list goes into the second field.
  // The record maker for texts takes one text, so the payload is built here. The labels are kept
  // just as this joined text and cannot be told apart again.
  return call(K::kAddE, TextArgs{std::nullopt, ShortString(shown), Scope::kGlobal});
}
Traversal Traversal::property(std::string_view key, const Traversal& value) const {
  return append(records::property(std::nullopt, KeyOrPath::name(ShortString(key)), value.source()));
}
// With a computed key there is no Cardinality to give; the overloads that take one need a name or
// a path. As in option(), key and value may both be traversals in the overload below, so their
// order is not checked by the compiler.
Traversal Traversal::property(const Traversal& key, Value v) const {
  return append(records::property(key.source(), std::move(v)));
}
Traversal Traversal::property(const Traversal& key, const Traversal& value) const {
  return append(records::property(key.source(), value.source()));
}
Traversal Traversal::property(Cardinality c, std::string_view key, Value v) const {
  return append(records::property(c, KeyOrPath::name(ShortString(key)), std::move(v)));
}
Traversal Traversal::property(Cardinality c, std::string_view key, const Traversal& value) const {
  return append(records::property(c, KeyOrPath::name(ShortString(key)), value.source()));
}
Traversal Traversal::property(value::JsonPathRef path, Value v) const {
  return append(records::property(std::nullopt, KeyOrPath::json_path(std::move(path)), std::move(v)));
}
Traversal Traversal::property(Cardinality c, value::JsonPathRef path, Value v) const {
  return append(records::property(c, KeyOrPath::json_path(std::move(path)), std::move(v)));
}
// The flag picks the token: false records the id, true the label. Both functions take a plain
// Value, so exchanging the flags would compile and quietly write the value to the other token.
Traversal Traversal::property_id(Value v) const { return append(records::property_token(false, std::move(v))); }
Traversal Traversal::property_label(Value v) const { return append(records::property_token(true, std::move(v))); }
Traversal Traversal::property_map(std::vector<PropertyMapArgs::Entry> entries,
                                  std::optional<Cardinality> c) const {
  return append(records::property_map(c, std::move(entries)));
}
Traversal Traversal::remove_property(Names keys) const {
  return append(records::keys(K::kRemoveProperty, key_list_args(keys).keys));
}
// Wraps the one path in a KeyList, so removal by path and by name share the kind kRemoveProperty,
// and the step sees a list in both cases.
Traversal Traversal::remove_property(value::JsonPathRef path) const {
  return append(records::keys(K::kRemoveProperty, {KeyOrPath::json_path(std::move(path))}));
}
Traversal Traversal::add_label(std::string_view label) const {
  return append(records::text(K::kAddLabel, ShortString(label)));
}
Traversal Traversal::drop_label(std::string_view label) const {
  return append(records::text(K::kDropLabel, ShortString(label)));
}
Traversal Traversal::set_label(std::string_view label) const {
  return append(records::text(K::kSetLabel, ShortString(label)));
}
namespace {

// This maker and the two after it each set the form together with the one field that the form
// refers to, and leave the other fields at their defaults. A reader of MergeArgs has to go by the
// form: an empty entries list is a valid argument under kEntries but just an unused field under
// kValue.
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

// Copies the child's source in as the only element. merge_child(__().identity()) makes the
// argument that a merge written without arguments stands for.
MergeArgs merge_child(const Traversal& child) {
  MergeArgs args;
  args.form = MergeArgs::Form::kTraversal;
  args.child.push_back(child.source());
  return args;
}

}  // namespace

// The three overloads for vertices and the three for edges differ in nothing but the kind; the
// reading of the argument into a MergeArgs is shared. An empty entries vector is recorded as
// given.
Traversal Traversal::merge_v(std::vector<PropertyMapArgs::Entry> entries) const {
  return append(records::merge(K::kMergeV, merge_entries(std::move(entries))));
}
Traversal Traversal::merge_v(Value v) const { return append(records::merge(K::kMergeV, merge_value(std::move(v)))); }
Traversal Traversal::merge_v(const Traversal& child) const {
  return append(records::merge(K::kMergeV, merge_child(child)));
}
Traversal Traversal::merge_e(std::vector<PropertyMapArgs::Entry> entries) const {
  return append(records::merge(K::kMergeE, merge_entries(std::move(entries))));
}
Traversal Traversal::merge_e(Value v) const { return append(records::merge(K::kMergeE, merge_value(std::move(v)))); }
Traversal Traversal::merge_e(const Traversal& child) const {
  return append(records::merge(K::kMergeE, merge_child(child)));
}
Traversal Traversal::option(Merge token, std::vector<PropertyMapArgs::Entry> entries,
                            std::optional<Cardinality> c) const {
  // The argument goes first and the token second in the record maker, the reverse of this
  // signature. The overload with a child traversal takes no Cardinality and records none.
  return append(records::merge_option(merge_entries(std::move(entries)), token, c));
}
Traversal Traversal::option(Merge token, Value v, std::optional<Cardinality> c) const {
  return append(records::merge_option(merge_value(std::move(v)), token, c));
}
Traversal Traversal::option(Merge token, const Traversal& child) const {
  return append(records::merge_option(merge_child(child), token, std::nullopt));
}

// The document is one value, however many properties it holds, so the payload is a list with
// exactly one element. The kind kPropertyJson sets it apart from the other steps that carry
// literal values.
Traversal Traversal::property_json(Value document) const {
  std::vector<Value> values;
  values.push_back(std::move(document));
  return append(records::values(K::kPropertyJson, std::move(values)));
}
Traversal Traversal::json_path(std::string_view text) const { return append(records::json_path(ShortString(text))); }
Traversal Traversal::glob_path(std::string_view pattern, std::optional<std::int64_t> max_depth,
                               const Traversal* prune) const {
  std::optional<ScriptGraphTraversalSource> child;
  // A null prune means that no prune traversal was given. Otherwise its source is copied here, so
  // the pointer has to be valid during this call and no longer.
  if (prune != nullptr) child = prune->source();
  return append(records::glob_path(ShortString(pattern), max_depth, std::move(child)));
}
Traversal Traversal::subgraph(std::string_view key) const {
  return append(records::text(K::kSubgraph, ShortString(key)));
}
Traversal Traversal::store(std::string_view key) const { return append(records::text(K::kStore, ShortString(key))); }
Traversal Traversal::aggregate(std::string_view key) const {
  return append(records::text(K::kAggregate, ShortString(key)));
}
Traversal Traversal::side_effect(const Traversal& child) const {
  return append(records::children(K::kSideEffect, {child.source()}));
}
// The form with a side-effect key has the kind kGroupKey and is not kGroup with a text added.
// group_count(key) is built the same way, so code that switches on kinds must handle both forms.
Traversal Traversal::group(std::string_view key) const {
  return append(records::text(K::kGroupKey, ShortString(key)));
}
Traversal Traversal::group_count(std::string_view key) const {
  return append(records::text(K::kGroupCountKey, ShortString(key)));
}
Traversal Traversal::cap(Names keys) const { return append(records::names(K::kCap, names_of(keys))); }
Traversal Traversal::fail(std::optional<std::string_view> message) const {
  // Tests for presence, not for length: fail("") records an empty message, fail(std::nullopt)
  // records none.
  return append(records::text(K::kFail, message ? std::optional(ShortString(*message)) : std::nullopt));
}
// Has a name of its own in the builder, but ends in the overload of the record maker that takes a
// reduce operator: with key x, value 0 and kSum the record reads with_side_effect("x", 0, op 0).
Traversal Traversal::with_side_effect_reduced(std::string_view key, Value initial, Operator op) const {
  return append(records::with_side_effect(ShortString(key), std::move(initial), op));
}
Traversal Traversal::with_side_effect_set(std::string_view key, std::vector<Value> members) const {
  return append(records::with_side_effect_set(ShortString(key), std::move(members)));
}

namespace {

// Lets a graph owned by a test serve as the source of a side effect. The binding shares ownership,
// so the graph lives at least as long as any record that holds the binding, even after the test
// has dropped its own pointer.
class GraphBinding final : public GraphSideEffectBinding {
 public:
  explicit GraphBinding(std::shared_ptr<graph::SharedGraph> g) : g_(std::move(g)) {}
  // Returns another owner of the same graph and not a copy of it: what is written through the
  // pointer is visible to everyone who holds the graph. If the binding was made with a null
  // pointer, null comes back.
  std::shared_ptr<graph::SharedGraph> shared_graph() const override { return g_; }

 private:
  std::shared_ptr<graph::SharedGraph> g_;
};

}  // namespace

Traversal Traversal::with_side_effect_graph(std::string_view key,
                                            std::shared_ptr<graph::SharedGraph> target,
                                            bool detached) const {
  // A new binding is made on each call, so two records made for the same graph hold different
  // bindings that share one graph. The detached flag is recorded as the caller states it; it is
  // not worked out from the graph.
  return append(records::with_side_effect_source(ShortString(key), std::make_shared<GraphBinding>(std::move(target)),
                                                 detached));
}

// Shortcuts for chains whose first call is the start step: v(ids) is g().v(ids), with the same
// records. Source options have to come before the start step, so a chain that needs them begins
// with g() in full.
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
// Starts a child traversal: no records yet, and marked as having no graph and no name of its own.
// Each call gives a fresh source. The children of steps such as local() are built from this, as in
// local(__().out().count()).
Traversal __() {
  ScriptGraphTraversalSource s;
  s.detached = true;
  s.anonymous = true;
  return Traversal(std::move(s));
}
// Starts a root traversal: an empty record list, with neither of the flags that __() sets.
Traversal g() { return Traversal(); }

// Compiles a chain as a root. If compilation fails, the macro returns the error at once and the
// naming step is not reached, so name_root_source() works on a complete pipeline. It changes the
// pipeline in place and therefore has to run before the return.
Result<step::Pipeline> compile(const Traversal& t) {
  KW_ASSIGN_OR_RETURN(step::Pipeline p, compile_pipeline(t.source(), true));
  name_root_source(p);
  return p;
}

// Compiles a chain the way a child is compiled: the flag is false and the root source is not
// named. Use it for chains begun with __(), since the result for the same records may differ from
// that of compile().
Result<step::Pipeline> compile_child(const Traversal& t) {
  return compile_pipeline(t.source(), false);
}

// Gives one line per entry in pipeline order: the step family, the entry's own name and the name
// from step_entry_name(), with single spaces between them. An empty pipeline gives an empty
// vector. Tests that compare these lines depend on the order of the three parts and on the
// spacing.
std::vector<std::string> describe_entries(const step::Pipeline& pipeline) {
  std::vector<std::string> out;
  for (const step::PipelineEntry& e : pipeline) {
    out.push_back(std::string(step::step_family_name(e.family())) + " " + std::string(e.name()) +
                  " " + step::step_entry_name(e));
  }
  return out;
}

}  // namespace knotwarden::traversal::compiler::testing
