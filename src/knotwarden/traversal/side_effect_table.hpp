// SideEffectTable: the named side effects of one run. Steps gather values
// under a name while traversers pass (store, aggregate, group into a key,
// tree into a key, subgraph), the traversal source declares names before the
// run (with_side_effect), and readers (cap, select, math, where's within)
// turn an entry into a traverser value.
//
// A name holds exactly one entry, of one of six kinds; putting an entry under
// a taken name replaces the old one. Names are matched byte for byte.
//
// Owned by the run (TraversalContext::side_effect_table()); child runs share
// it. Single-threaded: the run's thread only, no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class SharedGraph;
class TraversalGraph;
class WriteGuard;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

// The entry kinds, in tag order.
enum class SideEffectKind : std::uint8_t {
  kSingleValue = 0,
  kValueList = 1,
  kValueSet = 2,
  kReducedValue = 3,
  kSubgraph = 4,
  kGroupMap = 5,
};

// "single value", "list", "set", "reduced value", "subgraph", "group map":
// the words of the messages that refuse an entry of the wrong kind.
std::string_view side_effect_kind_name(SideEffectKind kind);

// Traverser values in the order each was first added, each held once under
// traverser_value_eq.
class TraverserValueSet {
 public:
  // Appends `v` unless an equal member is there (then `v` is dropped);
  // answers whether it was added.
  bool insert(value::TraverserValue v);
  bool contains(const value::TraverserValue& v) const;
  std::size_t size() const { return members_.size(); }
  const value::TraverserValue& operator[](std::size_t i) const { return members_.entry_at(i).key; }

 private:
  // Keys only; the values stay null.
  value::TraverserValueMap members_;
};

// What a group step keeps under one group key.
struct GroupCount {
  std::uint64_t count = 0;
};
struct GroupValues {
  value::TraverserValueList values;
};
struct GroupAssigned {
  value::TraverserValue value;
};
// The reducing form: every traverser collected since the run began, the
// last reduction's value, and whether traversers came since it ran.
struct GroupPending {
  TraverserBatch traversers;
  std::optional<value::TraverserValue> reduced;
  bool pending = false;
};
using GroupAccumulator = std::variant<GroupCount, GroupValues, GroupAssigned, GroupPending>;

// Group keys in the order of their first traverser, each with its
// accumulator.
class GroupMap {
 public:
  std::size_t size() const { return accumulators_.size(); }
  const value::TraverserValue& key_at(std::size_t i) const { return keys_.entry_at(i).key; }
  GroupAccumulator& accumulator_at(std::size_t i) { return accumulators_[i]; }
  const GroupAccumulator& accumulator_at(std::size_t i) const { return accumulators_[i]; }
  // The position of `key`, inserted with `fresh` when absent (fresh is then
  // moved from; otherwise untouched).
  std::size_t find_or_insert(value::TraverserValue key, GroupAccumulator&& fresh);
  std::optional<std::size_t> find(const value::TraverserValue& key) const {
    return keys_.index_of(key);
  }

 private:
  value::TraverserValueMap keys_;  // values stay null; positions index accumulators_
  std::vector<GroupAccumulator> accumulators_;
};

struct SingleValueEffect {
  value::TraverserValue value;
};
struct ValueListEffect {
  value::TraverserValueList values;
};
struct ValueSetEffect {
  TraverserValueSet members;
};
struct ReducedValueEffect {
  Operator op = Operator::kSum;
  std::vector<value::Value> pending;
  value::Value current;
};
// Edges collected by subgraph(), each once, in collection order; with a
// target the entry holds one share of that graph.
struct SubgraphEffect {
  std::shared_ptr<graph::SharedGraph> target;
  std::vector<value::EdgeRef> edges;
  std::unordered_set<std::uint64_t> seen;  // slot << 32 | stamp
  // The graph the last read built (without a target), kept while neither
  // the edges nor the traversed graph changed: a select() per traverser
  // reads it again and again.
  struct Built {
    std::shared_ptr<graph::SharedGraph> graph;
    const graph::TraversalGraph* from = nullptr;
    std::size_t edges = 0;
    std::uint64_t changes = 0;  // the traversed graph's undo log size
  };
  mutable std::optional<Built> built;
  // The target's copies belong to the run's unit: the first copy takes the
  // target's lock and opens a unit on it, both held until the run ends
  // (end_subgraph_target_units). A run that ends without it, a fault
  // included, rolls the copies back.
  class TargetUnit {
   public:
    TargetUnit(std::unique_ptr<graph::WriteGuard> guard, std::uint64_t token);
    TargetUnit(const TargetUnit&) = delete;
    TargetUnit& operator=(const TargetUnit&) = delete;
    ~TargetUnit();
    graph::TraversalGraph& graph() const;
    // Commits, or rolls back with `reason` when one is given; once.
    Status end(const std::string* reason);

   private:
    std::unique_ptr<graph::WriteGuard> guard_;
    std::uint64_t token_;
    bool open_ = true;
  };
  std::shared_ptr<TargetUnit> target_unit;

  // Appends the edge unless collected before; answers whether it was added.
  bool collect(value::EdgeRef e);
};
struct GroupMapEffect {
  GroupMap groups;
};

class SideEffectEntry {
 public:
  using Repr = std::variant<SingleValueEffect, ValueListEffect, ValueSetEffect, ReducedValueEffect,
                            SubgraphEffect, GroupMapEffect>;

  static SideEffectEntry single_value(value::TraverserValue v) {
    return SideEffectEntry(SingleValueEffect{std::move(v)});
  }
  static SideEffectEntry value_list(value::TraverserValueList values = {}) {
    return SideEffectEntry(ValueListEffect{std::move(values)});
  }
  static SideEffectEntry value_set() { return SideEffectEntry(ValueSetEffect{}); }
  static SideEffectEntry reduced_value(Operator op, value::Value initial) {
    return SideEffectEntry(ReducedValueEffect{op, {}, std::move(initial)});
  }
  static SideEffectEntry subgraph(std::shared_ptr<graph::SharedGraph> target = nullptr) {
    SubgraphEffect s;
    s.target = std::move(target);
    return SideEffectEntry(std::move(s));
  }
  static SideEffectEntry group_map() { return SideEffectEntry(GroupMapEffect{}); }

  SideEffectKind kind() const { return static_cast<SideEffectKind>(repr_.index()); }
  Repr& repr() { return repr_; }
  const Repr& repr() const { return repr_; }

  template <typename T>
  T* as() {
    return std::get_if<T>(&repr_);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&repr_);
  }

 private:
  explicit SideEffectEntry(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

class SideEffectTable {
 public:
  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  SideEffectEntry* find(std::string_view name);
  const SideEffectEntry* find(std::string_view name) const;
  // Puts `entry` under `name`; answers the entry it replaced.
  std::optional<SideEffectEntry> insert(value::ShortString name, SideEffectEntry entry);
  // Moves the entry out; the name is absent until an entry is put back.
  std::optional<SideEffectEntry> take(std::string_view name);
  // The entry under `name`, made by `make` when the name is absent.
  template <typename Make>
  SideEffectEntry& find_or_insert(std::string_view name, Make&& make) {
    auto it = entries_.find(name);
    if (it == entries_.end()) it = entries_.emplace(value::ShortString(name), make()).first;
    return it->second;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Every name that holds an entry, in the table's own order.
  std::vector<value::ShortString> names() const {
    std::vector<value::ShortString> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
  }
  // Every entry, in the table's own order.
  template <typename F>
  void for_each(F&& f) {
    for (auto& [name, entry] : entries_) f(entry);
  }

 private:
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  std::unordered_map<value::ShortString, SideEffectEntry, value::ShortStringHash, NameEq> entries_;
};

// The table's operations under the names the steps use.
inline bool side_effect_by_name(const SideEffectTable& t, std::string_view name) {
  return t.contains(name);
}
inline SideEffectEntry* side_effect_by_name_mut(SideEffectTable& t, std::string_view name) {
  return t.find(name);
}

// Ends the units that subgraph() opened on target graphs during a run:
// commits them after a run that succeeded, else rolls them back with the
// run's error text. The first failed commit is the answer.
Status end_subgraph_target_units(SideEffectTable& table, const Error* run_error);

// Target units a run left open for the terminal around it: what the terminal
// does after the run (expanding, converting, rendering the results) can
// still fail, and the target's copies must end as the terminal's unit does.
struct PendingTargetUnits {
  std::vector<std::shared_ptr<SubgraphEffect::TargetUnit>> units;
};
// Moves every open target unit of the table into `into`.
void hold_subgraph_target_units(SideEffectTable& table, PendingTargetUnits& into);
// Commits them, or rolls them back with `reason` when one is given; the
// first failed commit is the answer. `pending` is left empty.
Status end_target_units(PendingTargetUnits& pending, const std::string* reason);

// Adds to a set entry: a member equal to `v` keeps the set unchanged.
void put_side_effect_value(ValueSetEffect& set, value::TraverserValue v);

// The entry as a new traverser value; the entry is not changed. A subgraph
// renders as the array of its collected edges, a group map as an object.
// Fails only when a reduced value holds compressed text that does not decode.
Result<value::TraverserValue> side_effect_value(const SideEffectEntry& entry);

// As side_effect_value, except that a subgraph renders as a Graph: a new
// share of its target, or, without one, a new graph holding copies of the
// collected edges of `traversed` and their end vertices.
Result<value::TraverserValue> side_effect_value_building_graph(const SideEffectEntry& entry,
                                                               const graph::TraversalGraph& traversed);

// A group map as the object the readers see: a count as an integer
// (saturated at 2^63 - 1), values as an array, an assigned value as itself,
// a pending reduction as its last value; a key without a value is left out.
value::TraverserValue render_group_map(const GroupMap& groups);

// The QueryExecution error of a step that finds another kind under its key:
// "side effect '<key>' already holds a <kind>, <step>("<key>") needs an unused
// key or one <filler> fills". `filler` names who may share the key ("another
// group step").
Error side_effect_kind_error(std::string_view step, std::string_view key, SideEffectKind found,
                             std::string_view filler);

}  // namespace knotwarden::traversal
