// EdgeProperties: a read view of one edge's properties. Most edges of a
// large graph carry a single number (a weight, a timestamp), and a map block
// for it costs 64 bytes where the number is 8, so the graph keeps such a
// property in compact per-slot columns (TraversalGraph::edge_properties)
// and every reader sees it through this view as the one-entry map it is.
//
// The view is either the record's own map or an entry built for this read
// (a map borrowing it, so no block is allocated per read). It can be neither
// copied nor moved, and the map it shows is only reachable from a named
// view, so a reference or a found value cannot outlive the entry it points
// into: keep the view alive while using what it gave, and drop it before
// the graph is written. Read under the access the caller holds; not
// synchronised.
#pragma once

#include <optional>
#include <utility>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

class EdgeProperties {
 public:
  // Shows an empty map until show() is called (TraversalGraph::
  // edge_properties_into), for a view that must be declared before the
  // edge is known.
  EdgeProperties() noexcept : map_(&borrowed_) {}
  explicit EdgeProperties(const value::PropertyMap& own) noexcept : map_(&own) {}
  EdgeProperties(const value::ShortString& key, value::Value v) noexcept
      : entry_(std::in_place, key, std::move(v)),
        borrowed_(value::PropertyMap::borrowing(*entry_)),
        map_(&borrowed_) {}
  EdgeProperties(const EdgeProperties&) = delete;
  EdgeProperties& operator=(const EdgeProperties&) = delete;

  const value::PropertyMap& operator*() const& noexcept { return *map_; }
  const value::PropertyMap* operator->() const& noexcept { return map_; }
  const value::PropertyMap* get() const& noexcept { return map_; }
  // Everything the map gives points into this view: a temporary's would
  // dangle at the end of its statement.
  const value::PropertyMap& operator*() const&& = delete;
  const value::PropertyMap* operator->() const&& = delete;
  const value::PropertyMap* get() const&& = delete;

  void show(const value::PropertyMap& own) noexcept {
    borrowed_ = value::PropertyMap();
    entry_.reset();
    map_ = &own;
  }
  void show(const value::ShortString& key, value::Value v) noexcept {
    borrowed_ = value::PropertyMap();
    entry_.emplace(key, std::move(v));
    borrowed_ = value::PropertyMap::borrowing(*entry_);
    map_ = &borrowed_;
  }

  // True when the edge's property lives in the compact columns.
  bool compact() const noexcept { return entry_.has_value(); }

 private:
  std::optional<value::PropertyMap::Entry> entry_;
  value::PropertyMap borrowed_;
  const value::PropertyMap* map_;
};

}  // namespace knotwarden::graph
