// A fluent builder of recorded traversals for C++ tests, so that a test
// writes the traversal a script would write instead of building records or
// pipelines by hand:
//
//   using namespace knotwarden::traversal::compiler::testing;
//   const Traversal t = v().has("name", "lop").out("created").values("name");
//   Result<step::Pipeline> p = compile(t);       // root compile, "g" named
//   Traversal child = __().out().count();         // an anonymous traversal
//   v().local(__().out().count()).by(T_id())      // children and modulators
//
// Each method records exactly what the script call of the same name records
// (the same kind and payload, including the two records of
// has(label, key, value) and by(x, order)) and returns a new traversal; the
// traversal it was called on is left unchanged, as in scripts. Where the
// record needs more than a kind and a payload, the method makes it with the
// record makers the script layer uses (step_records.hpp), so the two cannot
// differ. Values come in
// through `val(...)` or the plain-type overloads. Kinds without a method here
// can be recorded with `call(kind, payload)`; add methods as steps land.
//
// Test support only: nothing in the library calls it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/traversal/step/flatmap_steps/choose_step.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::compiler::testing {

value::Value val(const char* text);
value::Value val(std::string_view text);
value::Value val(std::int64_t n);
inline value::Value val(int n) { return val(static_cast<std::int64_t>(n)); }
value::Value val(double d);
value::Value val(bool b);

using Names = std::initializer_list<std::string_view>;

class Traversal;

// The by() argument forms that are not a key text or a traversal.
ByArg by_token(ByArg::Form form);  // kLabel, kId, kValue, kKey, kCount
ByArg by_key(std::string_view key);
ByArg by_traversal(const Traversal& child);
ByArg by_order(Order order);
ByArg by_column(Column column);
ByArg by_labels(Names labels);

class Traversal {
 public:
  Traversal() = default;
  explicit Traversal(ScriptGraphTraversalSource source) : source_(std::move(source)) {}

  const ScriptGraphTraversalSource& source() const { return source_; }
  const StepList& calls() const { return source_.calls; }

  // Any record.
  Traversal call(StepCallKind kind, StepCallPayload payload = NoArgs{}) const;
  Traversal append(StepCall record) const;

  // Start, inject, count, as, modulators, source options.
  Traversal v(Names ids = {}) const;
  // v() of a list made at run time.
  Traversal v(const std::vector<std::string>& ids) const;
  Traversal e(Names ids = {}) const;
  Traversal inject(std::vector<value::Value> values) const;
  Traversal count() const;
  Traversal count(Scope scope) const;
  Traversal as(Names labels) const;
  Traversal by() const;  // by(__.identity())
  Traversal by(std::string_view key) const;
  Traversal by(const Traversal& child) const;
  Traversal by(ByArg arg) const;
  Traversal by(ByArg arg, Order order) const;
  Traversal from(Names labels) const;
  Traversal to(Names labels) const;
  Traversal from(const Traversal& child) const;
  Traversal to(const Traversal& child) const;
  Traversal with(WithOptions first) const;
  Traversal with(WithOptions first, WithOptions second) const;
  Traversal with_sack(value::Value initial) const;
  Traversal with_sack(value::Value initial, Operator merge) const;
  Traversal with_side_effect(std::string_view key, value::Value initial) const;
  Traversal with_path() const;
  // g.with(key, value): a traversal option of the root source.
  Traversal with_option(std::string_view key, value::Value v) const;
  // Infix and() / or() without arguments, and the forms over traversals.
  Traversal and_() const;
  Traversal or_() const;
  Traversal and_(std::vector<Traversal> children) const;
  Traversal or_(std::vector<Traversal> children) const;

  // Filters.
  Traversal has(std::string_view key) const;
  Traversal has(std::string_view key, value::Value v) const;
  Traversal has(std::string_view key, PredicateArg p) const;
  Traversal has(value::JsonPathRef path, value::Value v) const;
  Traversal has(std::string_view label, std::string_view key, value::Value v) const;
  Traversal has(std::string_view label, std::string_view key, PredicateArg p) const;
  Traversal has_not(std::string_view key) const;
  Traversal has_label() const;
  Traversal has_label(Names labels) const;
  Traversal has_label(PredicateArg p) const;
  Traversal has_id(Names ids) const;
  Traversal has_id(PredicateArg p) const;
  Traversal has_key(Names keys) const;
  Traversal has_key(PredicateArg p) const;
  // has_value(v): one value; has_value(v1, v2, ...) and has_value_any(..):
  // a list of them.
  Traversal has_value(value::Value v) const;
  Traversal has_value(std::vector<value::Value> values) const;
  Traversal has_value_list(std::vector<value::Value> values) const;
  Traversal has_value(PredicateArg p) const;
  Traversal is(value::Value v) const;
  Traversal is(PredicateArg p) const;
  Traversal not_(const Traversal& child) const;
  Traversal filter(const Traversal& child) const;
  Traversal where(const Traversal& child) const;
  Traversal where(PredicateArg p) const;
  Traversal where(std::string_view label, PredicateArg p) const;
  Traversal all(PredicateArg p) const;
  Traversal any(PredicateArg p) const;
  Traversal none(PredicateArg p) const;
  Traversal coin(double probability) const;
  Traversal simple_path() const;
  Traversal cyclic_path() const;

  // Navigation; to(Direction, ...) records the kind of out/in/both.
  Traversal out(Names labels = {}) const;
  Traversal in(Names labels = {}) const;
  Traversal both(Names labels = {}) const;
  Traversal out_e(Names labels = {}) const;
  Traversal in_e(Names labels = {}) const;
  Traversal both_e(Names labels = {}) const;
  Traversal to(Direction d, Names labels) const;
  Traversal to_e(Direction d, Names labels = {}) const;
  Traversal out_v() const;
  Traversal in_v() const;
  Traversal both_v() const;
  Traversal other_v() const;
  Traversal to_v(Direction d) const;

  // Values, branching, projections.
  Traversal values(Names keys = {}) const;
  Traversal values_list(Names keys) const;  // values([...]): one list of keys
  Traversal properties(Names keys = {}) const;
  Traversal label() const;
  Traversal labels() const;
  Traversal id() const;
  Traversal key() const;
  Traversal value() const;
  Traversal identity() const;
  Traversal constant(value::Value v) const;
  Traversal path() const;
  Traversal local(const Traversal& child) const;
  Traversal map(const Traversal& child) const;
  Traversal flat_map(const Traversal& child) const;
  Traversal optional(const Traversal& child) const;
  Traversal union_(std::vector<Traversal> children) const;
  Traversal coalesce(std::vector<Traversal> children) const;
  Traversal element() const;
  Traversal sack() const;
  Traversal sack(Operator op) const;
  // choose(x), branch(x), choose(c, t[, e]) and their option() calls.
  Traversal choose(const Traversal& condition) const;
  Traversal choose(const Traversal& condition, const Traversal& on_true) const;
  Traversal choose(const Traversal& condition, const Traversal& on_true,
                   const Traversal& on_false) const;
  Traversal branch(const Traversal& condition) const;
  Traversal option(value::Value key, const Traversal& body) const;
  Traversal option(const value::Predicate& key, const Traversal& body) const;
  Traversal option(OptionArgs::KeyForm pick, const Traversal& body) const;
  Traversal option(step::Pick pick, const Traversal& body) const;
  Traversal option(const Traversal& key, const Traversal& body) const;
  Traversal select(Names labels) const;
  Traversal select(Pop pop, Names labels) const;
  Traversal select(Column column) const;
  Traversal select(const Traversal& key, Pop pop = Pop::kLast) const;
  Traversal project(Names keys) const;
  Traversal loops() const;
  Traversal value_map(Names keys = {}) const;
  Traversal value_map(bool include_tokens, Names keys = {}) const;
  Traversal value_map(bool include_tokens, KeyList keys) const;
  // values, properties or element_map with keys that may be JSON paths.
  Traversal keys_step(StepCallKind kind, KeyList keys) const;
  Traversal element_map(Names keys = {}) const;
  Traversal loops(std::string_view name) const;

  // Text, list and math steps. A separator, search or replacement of
  // std::nullopt is the script's () (absent).
  Traversal to_upper(std::optional<Scope> scope = std::nullopt) const;
  Traversal to_lower(std::optional<Scope> scope = std::nullopt) const;
  Traversal trim(std::optional<Scope> scope = std::nullopt) const;
  Traversal l_trim(std::optional<Scope> scope = std::nullopt) const;
  Traversal r_trim(std::optional<Scope> scope = std::nullopt) const;
  Traversal length(std::optional<Scope> scope = std::nullopt) const;
  Traversal substring(std::int64_t start) const;
  Traversal substring(std::int64_t start, std::int64_t end) const;
  Traversal substring(Scope scope, std::int64_t start,
                      std::optional<std::int64_t> end = std::nullopt) const;
  Traversal split(std::optional<std::string_view> separator, Scope scope = Scope::kGlobal) const;
  Traversal replace(std::optional<std::string_view> search,
                    std::optional<std::string_view> replacement,
                    Scope scope = Scope::kGlobal) const;
  Traversal reverse() const;
  Traversal index() const;
  Traversal concat(std::vector<value::Value> values) const;
  Traversal concat(std::vector<Traversal> children) const;
  Traversal conjoin(std::string_view delimiter) const;
  Traversal format(std::string_view text) const;
  Traversal math(std::string_view expression) const;
  // The list functions by their code: 0 combine, 1 difference, 2 disjunct,
  // 3 intersect, 4 merge, 5 product.
  Traversal list_function(std::uint8_t code, value::Value argument) const;
  Traversal list_function(std::uint8_t code, const Traversal& argument) const;
  // The conversions; a policy not written is CastPolicy.Error.
  Traversal as_string(value::CastPolicy policy = value::CastPolicy::error()) const;
  Traversal as_string(Scope scope) const;
  Traversal as_bool(value::CastPolicy policy = value::CastPolicy::error()) const;
  Traversal as_number(std::optional<value::GType> type = std::nullopt,
                      value::CastPolicy policy = value::CastPolicy::error()) const;
  Traversal cast(value::GType type, value::CastPolicy policy = value::CastPolicy::error()) const;
  Traversal tree() const;
  Traversal tree(std::string_view key) const;
  Traversal infer_schema() const;

  // Barriers, ranges, ordering.
  Traversal fold() const;
  Traversal unfold() const;
  Traversal sum() const;
  Traversal sum(Scope scope) const;
  Traversal min() const;
  Traversal min(Scope scope) const;
  Traversal max() const;
  Traversal max(Scope scope) const;
  Traversal mean() const;
  Traversal mean(Scope scope) const;
  Traversal median() const;
  Traversal fold(value::Value seed, Operator op) const;
  Traversal group() const;
  Traversal group_count() const;
  Traversal order() const;
  Traversal order(Scope scope) const;
  Traversal dedup() const;
  Traversal dedup(Names labels) const;  // dedup("a", ...), recorded with Scope.global
  Traversal dedup(Scope scope, Names labels = {}) const;
  Traversal sample(std::int64_t n) const;
  Traversal sample(Scope scope, std::int64_t n) const;
  Traversal limit(std::int64_t n) const;
  Traversal limit(Scope scope, std::int64_t n) const;
  Traversal skip(std::int64_t n) const;
  Traversal skip(Scope scope, std::int64_t n) const;
  Traversal tail(std::optional<std::int64_t> n = std::nullopt) const;
  Traversal tail(Scope scope, std::optional<std::int64_t> n = std::nullopt) const;
  Traversal range(std::int64_t low, std::int64_t high) const;
  Traversal range(Scope scope, std::int64_t low, std::int64_t high) const;

  // Loops and merge control.
  Traversal repeat(const Traversal& body) const;
  Traversal repeat(std::string_view name, const Traversal& body) const;
  Traversal times(std::uint32_t n) const;
  Traversal until(const Traversal& condition) const;
  Traversal emit() const;
  Traversal emit(const Traversal& condition) const;
  Traversal barrier() const;
  Traversal barrier(std::uint32_t size) const;
  Traversal barrier_norm_sack() const;
  Traversal discard() const;

  // Mutations.
  Traversal add_v(Names labels = {}) const;  // add_v() without labels: no label list
  Traversal add_v_list(Names labels) const;  // add_v([...]): a list, also an empty one
  Traversal property(std::string_view key, value::Value v) const;
  Traversal drop() const;
  // Writes and side effects: the creating steps, the property forms,
  // remove_property, the side-effect steps and the source's declarations.
  Traversal add_v(const Traversal& label) const;
  Traversal add_e() const;
  Traversal add_e(std::string_view label) const;
  Traversal add_e(const Traversal& label) const;
  Traversal add_e_list(Names labels) const;  // add_e(["a", "b"]): refused when run
  Traversal property(std::string_view key, const Traversal& value) const;
  Traversal property(const Traversal& key, value::Value v) const;
  Traversal property(const Traversal& key, const Traversal& value) const;
  Traversal property(Cardinality c, std::string_view key, value::Value v) const;
  Traversal property(Cardinality c, std::string_view key, const Traversal& value) const;
  Traversal property(value::JsonPathRef path, value::Value v) const;
  Traversal property(Cardinality c, value::JsonPathRef path, value::Value v) const;
  Traversal property_id(value::Value v) const;     // property(T.id, v)
  Traversal property_label(value::Value v) const;  // property(T.label, v)
  Traversal property_map(std::vector<PropertyMapArgs::Entry> entries,
                         std::optional<Cardinality> c = std::nullopt) const;
  Traversal remove_property(Names keys = {}) const;
  Traversal remove_property(value::JsonPathRef path) const;
  Traversal add_label(std::string_view label) const;
  Traversal drop_label(std::string_view label) const;
  Traversal set_label(std::string_view label) const;
  // merge_v/merge_e and option(Merge.x, ..): a written map (entries with an
  // optional cardinality each), another constant, or a child traversal.
  Traversal merge_v(std::vector<PropertyMapArgs::Entry> entries) const;
  Traversal merge_v(value::Value v) const;
  Traversal merge_v(const Traversal& child) const;
  Traversal merge_e(std::vector<PropertyMapArgs::Entry> entries) const;
  Traversal merge_e(value::Value v) const;
  Traversal merge_e(const Traversal& child) const;
  Traversal option(Merge token, std::vector<PropertyMapArgs::Entry> entries,
                   std::optional<Cardinality> c = std::nullopt) const;
  Traversal option(Merge token, value::Value v, std::optional<Cardinality> c = std::nullopt) const;
  Traversal option(Merge token, const Traversal& child) const;
  Traversal property_json(value::Value document) const;
  Traversal json_path(std::string_view text) const;
  Traversal glob_path(std::string_view pattern, std::optional<std::int64_t> max_depth = std::nullopt,
                      const Traversal* prune = nullptr) const;
  Traversal subgraph(std::string_view key) const;
  Traversal store(std::string_view key) const;
  Traversal aggregate(std::string_view key) const;
  Traversal side_effect(const Traversal& child) const;
  Traversal group(std::string_view key) const;
  Traversal group_count(std::string_view key) const;
  Traversal cap(Names keys) const;
  Traversal fail(std::optional<std::string_view> message = std::nullopt) const;
  Traversal with_side_effect_reduced(std::string_view key, value::Value initial,
                                     Operator op) const;
  Traversal with_side_effect_set(std::string_view key, std::vector<value::Value> members) const;
  // with_side_effect(key, graph); `detached` is the given source's own
  // private-graph flag.
  Traversal with_side_effect_graph(std::string_view key,
                                   std::shared_ptr<graph::SharedGraph> target,
                                   bool detached = false) const;

 private:
  ScriptGraphTraversalSource source_;
};

// The starts: g's v(), e(), inject() and the anonymous traversal __.
Traversal v(Names ids = {});
Traversal add_v(Names labels = {});
Traversal e(Names ids = {});
Traversal merge_v(std::vector<PropertyMapArgs::Entry> entries);
Traversal merge_e(std::vector<PropertyMapArgs::Entry> entries);
Traversal inject(std::vector<value::Value> values);
Traversal __();
// A root traversal with no call yet (g), e.g. g().with_sack(1).v().
Traversal g();

// compile_pipeline(root set) followed by naming the source "g".
Result<step::Pipeline> compile(const Traversal& t);
// compile_pipeline with root clear: the traversal as a child.
Result<step::Pipeline> compile_child(const Traversal& t);

// One line per entry: "<Family> <name> <script form>", modulators included;
// what tests compare pipelines by.
std::vector<std::string> describe_entries(const step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::compiler::testing
