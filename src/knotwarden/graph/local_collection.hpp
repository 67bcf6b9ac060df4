// LocalCollection: the collection one traverser carries, seen in one of four
// shapes, for the steps that work inside a traverser's value rather than on
// the stream (local scope, the list functions, select and others). A value
// can hold a collection as a computed list or map, a property whose stored
// value is a list or map, a projection record, an object of traverser
// values, an array or a path; convert_value_for_step folds all of them into
// items, key/value entries or path steps, and leaves anything else whole.
// Each step then decides what to do with each shape.
//
// Also the two list views built on it that the list, conjoin, reverse, all,
// any and none steps share: collect_path_values and list_elements.
//
// Sits in the graph area because a property reference is read through its
// element (element_property); everything else needs only the value model.
// It reads the graph under whatever access the caller holds and never writes
// or locks. The conversions take their input by rvalue and move its storage
// into the result; the const& overloads of the list views copy only a value
// that can give elements.
//
// The result owns everything it holds; plain data for one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/path_step.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::graph {

class TraversalGraph;

// One key/value pair of an entry collection, key first.
using LocalEntry = std::pair<value::TraverserValue, value::TraverserValue>;
using LocalEntries = std::vector<LocalEntry>;
using LocalPathSteps = std::vector<value::TraverserPathStep>;

class LocalCollection {
 public:
  // The order of the alternatives below.
  enum class Kind : std::uint8_t { kSingle, kItems, kEntries, kPathSteps };
  using Repr = std::variant<value::TraverserValue,      // Single: no collection
                            value::TraverserValueList,  // Items, in order
                            LocalEntries,               // Entries, in order
                            LocalPathSteps>;            // PathSteps, oldest first

  static LocalCollection single(value::TraverserValue v) noexcept {
    return LocalCollection(std::in_place_index<0>, std::move(v));
  }
  static LocalCollection items(value::TraverserValueList l) noexcept {
    return LocalCollection(std::in_place_index<1>, std::move(l));
  }
  static LocalCollection entries(LocalEntries e) noexcept {
    return LocalCollection(std::in_place_index<2>, std::move(e));
  }
  static LocalCollection path_steps(LocalPathSteps s) noexcept {
    return LocalCollection(std::in_place_index<3>, std::move(s));
  }

  Kind kind() const noexcept { return static_cast<Kind>(repr_.index()); }
  const Repr& repr() const noexcept { return repr_; }
  Repr& repr() noexcept { return repr_; }

  // Typed access: nullptr when the collection has another shape.
  const value::TraverserValue* as_single() const noexcept { return std::get_if<0>(&repr_); }
  value::TraverserValue* as_single() noexcept { return std::get_if<0>(&repr_); }
  const value::TraverserValueList* as_items() const noexcept { return std::get_if<1>(&repr_); }
  value::TraverserValueList* as_items() noexcept { return std::get_if<1>(&repr_); }
  const LocalEntries* as_entries() const noexcept { return std::get_if<2>(&repr_); }
  LocalEntries* as_entries() noexcept { return std::get_if<2>(&repr_); }
  const LocalPathSteps* as_path_steps() const noexcept { return std::get_if<3>(&repr_); }
  LocalPathSteps* as_path_steps() noexcept { return std::get_if<3>(&repr_); }

 private:
  template <std::size_t I, typename T>
  LocalCollection(std::in_place_index_t<I> tag, T&& payload) noexcept
      : repr_(tag, std::forward<T>(payload)) {}

  Repr repr_;
};

// The collection view of a value.
//  - A computed Object gives Entries (keys as computed strings without an
//    origin), a computed List Items, a computed Map Entries; elements go
//    through traverser_value_from_value, which decodes compressed text.
//  - Any other computed value gives Single: the value with every compressed
//    text inside it decoded (a damaged one left as it is), origin kept.
//  - A vertex or edge property whose stored value (element_property) is an
//    Object, List or Map is converted like a computed copy of it; otherwise,
//    stale or missing included, it stays Single unchanged.
//  - A Path gives PathSteps, labels intact; a Record gives one entry per
//    position below the smaller of its key and value counts; an Object its
//    entries; an Array its Items. Every other kind stays Single.
// Fails only when an element of a plain collection is a compressed string
// that does not decode (damaged_text_error).
[[nodiscard]] Result<LocalCollection> convert_value_for_step(const TraversalGraph& g,
                                                             value::TraverserValue&& v);

// The same, under the name the list views are written against.
[[nodiscard]] Result<LocalCollection> to_local_collection(const TraversalGraph& g,
                                                          value::TraverserValue&& v);

// Back from entries to a map-like value, for the steps that reorder, draw or
// merge the entries of one traverser's map (order, sample and the map merge
// under local scope). Insertion is the map's own: a key not present is
// appended, a key present keeps its place and takes the new value.
//
// Inserts the pairs into `map` in order.
void extend_object_map(value::TraverserValueMap& map, LocalEntries pairs);
// An Object of the pairs, in order.
[[nodiscard]] value::TraverserValue object_from_entries(LocalEntries pairs);
// From Entry values in order (any other item is left out): a Record when
// every key is a computed plain string (keys copied), else an Object.
[[nodiscard]] value::TraverserValue record_from_entry_items(value::TraverserValueList items);
// From Entry values in order (any other item is left out): an Object.
[[nodiscard]] value::TraverserValue object_from_entry_items(value::TraverserValueList items);

// The elements of a list or a path (objects in path order, labels dropped);
// an entry collection or a single value gives an empty list.
[[nodiscard]] Result<value::TraverserValueList> collect_path_values(const TraversalGraph& g,
                                                                    value::TraverserValue&& v);
[[nodiscard]] Result<value::TraverserValueList> collect_path_values(
    const TraversalGraph& g, const value::TraverserValue& v);

// The elements of a list-like value: a computed List, a vertex or edge
// property whose stored value is a List, or an Array. Anything else gives
// none.
[[nodiscard]] Result<std::optional<value::TraverserValueList>> list_elements(
    const TraversalGraph& g, value::TraverserValue&& v);
[[nodiscard]] Result<std::optional<value::TraverserValueList>> list_elements(
    const TraversalGraph& g, const value::TraverserValue& v);

}  // namespace knotwarden::graph
