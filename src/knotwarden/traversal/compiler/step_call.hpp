// StepCall and ScriptGraphTraversalSource: the record of a traversal as a
// script writes it. Every step call (`g.v().has("name", "lop").out()`) appends
// one StepCall, its kind and its already converted arguments, to the list of
// the traversal value; a terminal hands that list to the compiler
// (compiler.hpp), which turns it into a Pipeline. The record is the only
// contract between the script side, which builds it, and the compiler.
//
// Layout: a kind enum (step_call_kind.hpp) and one payload out of a few shapes
// shared by many kinds (names, numbers with a scope, texts, values, a
// predicate, keys, child traversals, ...). A variant with one alternative per
// kind would cost every file that copies a record tens of seconds to compile;
// the shapes keep the record cheap. Which shape a kind carries is fixed
// (`payload_shape_of`), and StepCall refuses any other.
//
// Value types: a StepCall is copied deep (child traversals whole); parsed
// JSON paths, compiled regular expressions and the source binding are shared
// by reference count. A record never changes after it is built, so one record
// list may be compiled any number of times, on one thread at a time.
//
// The list of a traversal value (StepList) shares its records with the
// values it was appended from: a script builds traversals step by step and
// branches from a common prefix (`t = g.v(); a = t.out(); b = t.in()`), and
// copying the whole list on every step made building n steps cost n² record
// copies. Since records never change, sharing them is invisible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/compiler/predicate_arg.hpp"
#include "knotwarden/traversal/compiler/step_call_kind.hpp"
#include "knotwarden/value/cast_policy.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::compiler {

class StepCall;

// What the script layer binds a traversal to (its run context and its graph).
// The compiler never looks inside; the connective rewrite hands the same
// binding to the child traversals it forms.
class SourceBinding {
 public:
  virtual ~SourceBinding() = default;
};

// The recorded calls of a traversal value, in call order: a persistent list
// whose copies share every record. Appending to one copy adds a node in
// front of the shared ones and leaves every other copy as it was, so
// appending and copying cost O(1) and branching never copies a prefix.
// Reading front to back walks the nodes once into a spine of pointers (O(n)
// per walk: the compiler walks once per compile).
//
// Copies may be read, copied and released on several threads at once (the
// nodes are immutable, their counts atomic); one StepList object is changed
// by one thread at a time, like any value.
class StepList {
  struct Node;
  friend class StepCall;  // befriends Node, which frees nested lists

 public:
  class const_iterator;

  StepList() = default;
  StepList(const StepList&) = default;
  StepList(StepList&&) noexcept = default;
  StepList& operator=(const StepList&) = default;
  StepList& operator=(StepList&& other) noexcept;
  // Releases the nodes no other copy holds without recursing through them:
  // a 10^5-step list must not need 10^5 stack frames to die.
  ~StepList();

  std::size_t size() const;
  bool empty() const { return tail_ == nullptr; }
  void push_back(StepCall call);
  template <typename... Args>
  void emplace_back(Args&&... args);
  void clear();
  // The last record; the list must not be empty.
  const StepCall& back() const;
  // Walks from the end: O(size() - i). For tests and rare reads.
  const StepCall& operator[](std::size_t i) const;
  // Pointers to the records, front to back; valid while this list lives.
  std::vector<const StepCall*> spine() const;
  std::vector<StepCall> to_vector() const;
  // Whether both lists hold the very same nodes (a shared prefix counts
  // only when it is the whole list).
  bool same_nodes(const StepList& other) const { return tail_ == other.tail_; }

  const_iterator begin() const;
  const_iterator end() const;

 private:
  std::shared_ptr<Node> tail_;
};

// The traversal value behind `g` and `__`: its recorded calls in call order,
// the g.with() options, the binding and two flags. The compiler reads only
// `calls`.
struct ScriptGraphTraversalSource {
  StepList calls;
  std::vector<std::pair<value::ShortString, value::Value>> options;
  std::shared_ptr<const SourceBinding> binding;
  bool detached = false;
  bool anonymous = false;

  // A copy with `call` appended; this value is left as it was, so a script
  // may branch from a shared prefix.
  ScriptGraphTraversalSource append(StepCall call) const;
};

// A property key given as a name or as a parsed JSON path (jpath("...")).
struct KeyOrPath {
  value::ShortString key;
  value::JsonPathRef path;  // set for the path form

  static KeyOrPath name(value::ShortString key) { return KeyOrPath{std::move(key), nullptr}; }
  static KeyOrPath json_path(value::JsonPathRef path) { return KeyOrPath{{}, std::move(path)}; }
  bool is_path() const { return path != nullptr; }
};

// The names and keys of one record. Most steps name one thing (`v("1")`,
// `values("name")`, `out("knows")`), and a script builds its records anew on
// every run: one name kept inside the record costs no allocation of its own.
using NameList = base::SmallVector<value::ShortString, 1>;
using KeyList = base::SmallVector<KeyOrPath, 1>;

// The argument of by(), in its eleven recorded forms.
struct ByArg {
  // Declaration order is the recorded form's number.
  enum class Form : std::uint8_t {
    kProperty,
    kTraversal,
    kLabel,
    kId,
    kValue,
    kKey,
    kCount,
    kJsonPath,
    kColumn,
    kOrder,
    kLabelList,
  };
  Form form = Form::kProperty;
  value::ShortString key;                           // kProperty
  std::vector<ScriptGraphTraversalSource> child;    // kTraversal: exactly one
  value::JsonPathRef path;                          // kJsonPath
  std::uint8_t token = 0;                           // kColumn, kOrder
  std::vector<value::ShortString> labels;           // kLabelList
};

// ---- Payload shapes ----------------------------------------------------------

struct NoArgs {};

// Ids, keys, labels, edge labels, step labels or side-effect keys, in call
// order. kAddV carries `absent` for add_v() without a label.
struct NameArgs {
  NameList names;
  std::uint8_t token = 0;  // kSelectPop: the Pop
  bool absent = false;
};

// A Scope with counts or bounds: the Scope forms of the aggregates, ranges,
// order, dedup and the text steps, sample, limit/skip/tail/range, substring
// (low = start, high = end) and times (low = count).
struct RangeArgs {
  Scope scope = Scope::kGlobal;
  std::int64_t low = 0;
  std::optional<std::int64_t> high;
  std::vector<value::ShortString> labels;  // kDedupScope
};

// One or two optional texts: side-effect keys, labels, a message, a template,
// a separator, an expression, a path text, a loop name. kAddE: `text` is the
// label; `second` (the list as written) marks a list given as the label,
// which the step refuses when it runs.
struct TextArgs {
  std::optional<value::ShortString> text;
  std::optional<value::ShortString> second;
  Scope scope = Scope::kGlobal;
};

// Literal values: inject, concat, has_value, constant, property_json, the
// token property (token 0 T.id, 1 T.label) and fold with a seed (token = the
// Operator).
struct ValueArgs {
  std::vector<value::Value> values;
  std::uint8_t token = 0;
};

// A recorded predicate, with the key of has(key, P) or the label of
// where(label, P).
struct PredicateArgs {
  PredicateArg predicate;
  std::optional<KeyOrPath> key;
  std::optional<value::ShortString> label;
};

// Property keys with an optional value: has(key[, value]), has_not, values,
// properties, element_map, value_map, remove_property, property(key, value).
struct KeyArgs {
  KeyList keys;
  std::optional<value::Value> value;
  std::uint8_t cardinality = 255;  // 255: none
  bool include_tokens = false;     // value_map(true, ...)
  // The keys came as one list: values([]) reads no key, where values()
  // reads every key.
  bool key_list = false;
};

// Child traversals with what comes with them: a loop or pattern name, a key,
// a value, a token (Pop, Cardinality, list-function code) and a number
// (glob_path's max_depth).
struct ChildArgs {
  std::vector<ScriptGraphTraversalSource> children;
  std::optional<value::ShortString> name;
  std::optional<KeyOrPath> key;
  std::optional<value::Value> value;
  std::uint8_t token = 0;
  std::optional<std::int64_t> number;
};

struct ByArgs {
  ByArg by;
};

// Token bytes and small numbers: coin's probability, barrier's size, a
// Column, the WithOptions pair, an Operator.
struct TokenArgs {
  std::uint8_t first = 255;
  std::uint8_t second = 255;
  std::optional<std::uint32_t> size;
  float probability = 0.0f;
};

struct CastArgs {
  std::optional<value::GType> type;
  std::optional<value::CastPolicy> policy;
};

// property(map) and property(Cardinality, map).
struct PropertyMapArgs {
  struct Entry {
    value::ShortString key;
    value::Value value;
    std::uint8_t cardinality = 255;
  };
  std::vector<Entry> entries;
  std::uint8_t cardinality = 255;
};

// merge_v / merge_e and option(Merge..., map).
struct MergeArgs {
  enum class Form : std::uint8_t { kEntries, kTraversal, kValue };
  Form form = Form::kEntries;
  std::vector<PropertyMapArgs::Entry> entries;
  std::vector<ScriptGraphTraversalSource> child;  // kTraversal: exactly one
  value::Value value;
  std::uint8_t merge = 0;          // option(): the Merge token
  std::uint8_t cardinality = 255;  // option(): 255 none
};

// A source option written on g: with_sack, with_side_effect, with_path.
struct SourceOptionArgs {
  // Declaration order is the recorded tag.
  enum class Tag : std::uint8_t {
    kSack,
    kSackOperator,
    kSideEffect,
    kSideEffectOperator,
    kSideEffectSet,
    kSideEffectSource,
    kPath,
  };
  Tag tag = Tag::kPath;
  value::ShortString key;
  value::Value value;
  std::uint8_t op = 0;
  std::vector<value::Value> members;
  std::shared_ptr<const SourceBinding> source;
  bool source_detached = false;
};

// option(key, branch) with a predicate, a value or a Pick token as key.
struct OptionArgs {
  enum class KeyForm : std::uint8_t { kPredicate, kValue, kPickAny, kPickNone, kPickUnproductive };
  KeyForm form = KeyForm::kValue;
  std::optional<value::Predicate> predicate;
  value::Value value;
  std::vector<ScriptGraphTraversalSource> branch;  // exactly one
};

// Alternatives in this order; payload_shape_of answers the index.
using StepCallPayload =
    std::variant<NoArgs, NameArgs, RangeArgs, TextArgs, ValueArgs, PredicateArgs, KeyArgs,
                 ChildArgs, ByArgs, TokenArgs, CastArgs, PropertyMapArgs, MergeArgs,
                 SourceOptionArgs, OptionArgs>;

// The payload alternative that `kind` carries.
std::size_t payload_shape_of(StepCallKind kind);

class StepCall {
 public:
  // Aborts (KW_ASSERT) when `payload` is not the shape of `kind`: a builder
  // bug, never a script's.
  StepCall(StepCallKind kind, StepCallPayload payload);
  explicit StepCall(StepCallKind kind) : StepCall(kind, StepCallPayload(NoArgs{})) {}

  StepCallKind kind() const { return kind_; }
  const StepCallPayload& payload() const { return payload_; }
  // The payload as its shape; the shape is checked at construction.
  template <typename Shape>
  const Shape& args() const {
    return std::get<Shape>(payload_);
  }

 private:
  friend struct StepList::Node;  // takes the child lists apart when freed

  StepCallKind kind_;
  StepCallPayload payload_;
};

struct StepList::Node {
  // By reference: a record's inline names move element by element.
  Node(StepCall&& c, std::shared_ptr<Node> p)
      : call(std::move(c)), prev(std::move(p)), size(prev ? prev->size + 1 : 1) {}
  // Iterative, whatever the length of the list and the nesting of child
  // traversals inside its records: a script can nest them without bound.
  ~Node();
  // The nodes an outermost destructor has still to free. A list of a few
  // steps dies without a buffer of its own: a traversal made and dropped
  // once per script call then costs no allocation here.
  using Pending = base::SmallVector<std::shared_ptr<Node>, 8>;
  // Moves the step lists of the child traversals `c` holds to `out`,
  // leaving them empty.
  static void release_children(StepCall& c, Pending& out);
  StepCall call;
  std::shared_ptr<Node> prev;  // only the destructor moves it out
  std::size_t size;
};

class StepList::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = StepCall;
  using difference_type = std::ptrdiff_t;
  using pointer = const StepCall*;
  using reference = const StepCall&;

  const_iterator() = default;
  reference operator*() const { return *get(); }
  pointer operator->() const { return get(); }
  const_iterator& operator++() {
    ++i_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

 private:
  friend class StepList;
  // Lists up to this long are read by walking back from the last node at
  // each step (a few hops) instead of building a spine: most recordings are
  // that short, and every run walks its recording several times.
  static constexpr std::size_t kWalkedSize = 8;

  const_iterator(std::shared_ptr<const std::vector<const StepCall*>> spine, std::size_t i)
      : spine_(std::move(spine)), i_(i) {}
  const_iterator(const Node* tail, std::size_t i) : tail_(tail), i_(i) {}
  pointer get() const {
    if (spine_) return (*spine_)[i_];
    const Node* n = tail_;
    for (std::size_t back = tail_->size - 1 - i_; back > 0; --back) n = n->prev.get();
    return &n->call;
  }
  std::shared_ptr<const std::vector<const StepCall*>> spine_;
  const Node* tail_ = nullptr;  // short lists; valid while the list lives
  std::size_t i_ = 0;
};

inline std::size_t StepList::size() const { return tail_ ? tail_->size : 0; }
inline void StepList::push_back(StepCall call) {
  tail_ = std::make_shared<Node>(std::move(call), std::move(tail_));
}
template <typename... Args>
void StepList::emplace_back(Args&&... args) {
  push_back(StepCall(std::forward<Args>(args)...));
}
inline const StepCall& StepList::back() const { return tail_->call; }

// Appends `call` to a copy of `source` and returns the copy; `source` is left
// as it was. The one way a record enters a traversal value's list: O(1), the
// records before it are shared with `source`.
inline ScriptGraphTraversalSource append_step_record(const ScriptGraphTraversalSource& source,
                                                     StepCall call) {
  ScriptGraphTraversalSource out = source;
  out.calls.push_back(std::move(call));
  return out;
}

inline ScriptGraphTraversalSource ScriptGraphTraversalSource::append(StepCall call) const {
  return append_step_record(*this, std::move(call));
}

}  // namespace knotwarden::traversal::compiler
