/*
 * Cuts the collection a traverser holds down to one contiguous run of positions. map_one first
 * rejects bad bounds, then turns the kind and counts into a window fitted to the collection's
 * length, and applies it as the value's storage requires: owned lists and arrays are erased at
 * both ends, keyed collections are rebuilt, and stored properties are cloned entry by entry. The
 * bounds check has to come first, because the window casts the signed counts to unsigned sizes.
 */
#include "knotwarden/traversal/step/map_steps/local_range_step.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

// Half-open positions [start, end) with start <= end <= length. The erasures in cut and the
// unsigned sizes computed as end - start both rely on this.
struct Window {
  std::size_t start;
  std::size_t end;
};

// Indexed by the numeric value of Kind, so the order has to match the enumerators.
constexpr std::string_view kNames[] = {"limit", "skip", "tail", "range"};

// Erases the back first, since erasing the front would shift the positions that w.end counts. With
// [10, 20, 30, 40] and the window 1 to 3, 40 goes first, then 10, leaving [20, 30].
template <typename Vec>
void cut(Vec& items, Window w) {
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(w.end), items.end());
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(w.start));
}

Error invalid(std::int64_t low, std::int64_t high, std::string reason) {
  return error::make_error(error::TraverserError::InvalidRange{low, high, std::move(reason)});
}

}  // namespace

void LocalRangeStep::display(std::string& out) const {
  out += kNames[static_cast<std::size_t>(kind_)];
  out += "(Scope.local, " + std::to_string(first_);
  // The other kinds do not read second_, so it is left out of their text.
  if (kind_ == Kind::kRange) out += ", " + std::to_string(second_);
  out += ')';
}

// Errors state the bounds as a range whatever the kind: limit(local, -1) is reported with low 0
// and high -1, skip(local, -2) with low -2 and high -1.
std::optional<Error> LocalRangeStep::bounds_error() const {
  const std::string n = std::to_string(first_);
  switch (kind_) {
    case Kind::kLimit:
      if (first_ < 0) return invalid(0, first_, "limit(local, " + n + ") needs a count of zero or more");
      return std::nullopt;
    case Kind::kSkip:
      if (first_ < 0) return invalid(first_, -1, "skip(local, " + n + ") needs a count of zero or more");
      return std::nullopt;
    case Kind::kTail:
      if (first_ < 0) return invalid(first_, -1, "tail(local, " + n + ") needs a count of zero or more");
      return std::nullopt;
    case Kind::kRange:
      if (first_ < 0) return invalid(first_, second_, "low must be zero or a positive integer");
      if (second_ < -1) {
        return invalid(first_, second_, "high must be -1 (unbounded) or zero or a positive integer");
      }
      // The -1 that means "to the end" is exempt, since it is below every valid low.
      if (second_ != -1 && second_ < first_) {
        return invalid(first_, second_, "high must be at least low");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

Result<Traverser> LocalRangeStep::map_one(TraversalContext& ctx, Traverser t) const {
  if (std::optional<Error> bad = bounds_error()) return fail(std::move(*bad));
  auto window = [&](std::size_t length) {
    // Clamping to the length keeps later positions in bounds and stops length - s from wrapping.
    // Over three items, limit 5 gives 0 to 3 and tail 2 gives 3 - 2 = 1 to 3.
    const std::size_t s = std::min(static_cast<std::size_t>(first_), length);
    switch (kind_) {
      case Kind::kLimit:
        return Window{0, s};
      case Kind::kSkip:
        return Window{s, length};
      case Kind::kTail:
        return Window{length - s, length};
      case Kind::kRange:
        if (second_ == -1) return Window{s, length};
        // For range(local, 5, 10) over three items, s is 3 and the end is clamped to 3 as well,
        // which is an empty window and not a read past the end.
        return Window{s, std::max(s, std::min(static_cast<std::size_t>(second_), length))};
    }
    return Window{0, length};
  };
  // A reference into t, so changes made through v are in the traverser that is returned.
  value::TraverserValue& v = t.value;
  switch (v.kind()) {
    case value::TraverserKind::kComputed: {
      value::Value& plain = v.as_computed()->value;
      if (value::ValueList* list = plain.as_list()) {
        cut(*list, window(list->size()));
      } else if (value::PropertyMap* object = plain.as_object()) {
        const Window w = window(object->size());
        value::PropertyMap kept(w.end - w.start);
        for (std::size_t i = w.start; i < w.end; ++i) {
          value::PropertyMap::Entry& e = object->entry_at(i);
          // The value can be moved out because the whole object is replaced right after the loop.
          kept.insert(e.key(), std::move(e.value()));
        }
        *object = std::move(kept);
      }
      return t;
    }
    case value::TraverserKind::kVertexProperty:
    case value::TraverserKind::kEdgeProperty: {
      const value::Value* stored = graph::element_property(run_graph(ctx), v);
      // A property that can no longer be read leaves the traverser as it came.
      if (stored == nullptr) return t;
      if (const value::ValueList* list = stored->as_list()) {
        const Window w = window(list->size());
        value::ValueList kept;
        kept.reserve(w.end - w.start);
        // Only the elements inside the window are cloned, so the cost follows the window and not
        // the stored length.
        for (std::size_t i = w.start; i < w.end; ++i) kept.push_back(value::clone_value((*list)[i]));
        // From here on the traverser holds a computed list and no longer refers to the property.
        v = value::TraverserValue::computed(value::Value::list(std::move(kept)));
      } else if (const value::PropertyMap* object = stored->as_object()) {
        const Window w = window(object->size());
        value::PropertyMap kept(w.end - w.start);
        for (std::size_t i = w.start; i < w.end; ++i) {
          const value::PropertyMap::Entry& e = object->entry_at(i);
          kept.insert(e.key(), value::clone_plain_value(e.value()));
        }
        v = value::TraverserValue::computed(value::Value::object(std::move(kept)));
      } else if (const value::ValueMap* map = stored->as_map()) {
        const Window w = window(map->size());
        value::ValueMap kept(w.end - w.start);
        for (std::size_t i = w.start; i < w.end; ++i) {
          const value::ValueMap::Entry& e = map->entry_at(i);
          kept.insert(value::clone_value(e.key()), value::clone_value(e.value()));
        }
        v = value::TraverserValue::computed(value::collect_map_entries(std::move(kept)));
      }
      return t;
    }
    case value::TraverserKind::kArray: {
      value::TraverserValueList& items = *v.as_array();
      cut(items, window(items.size()));
      return t;
    }
    case value::TraverserKind::kRecord: {
      value::Record& r = *v.as_record();
      // Keys and values are separate sequences, so the shorter one sets the length. Without keys n
      // is 0, the window is 0 to 0, and the return below comes before r.keys is dereferenced.
      const std::size_t n = std::min(r.keys ? r.keys->size() : 0, r.values.size());
      const Window w = window(n);
      if (w.start == 0 && w.end == n) return t;
      // The keys sit behind a shared pointer, so a new vector is built instead of cutting one that
      // other records may hold.
      auto keys = std::make_shared<value::RecordKeys>(r.keys->begin() + static_cast<std::ptrdiff_t>(w.start),
                                                      r.keys->begin() + static_cast<std::ptrdiff_t>(w.end));
      r.values.resize(n);
      cut(r.values, w);
      r.keys = std::move(keys);
      return t;
    }
    case value::TraverserKind::kObject: {
      value::TraverserValueMap& m = *v.as_object();
      // The size has to be read before take_entries moves the entries out of the map.
      const Window w = window(m.size());
      std::vector<value::TraverserMapEntry> entries = std::move(m).take_entries();
      value::TraverserValueMap kept(w.end - w.start);
      for (std::size_t i = w.start; i < w.end; ++i) {
        kept.insert(std::move(entries[i].key), std::move(entries[i].value));
      }
      m = std::move(kept);
      return t;
    }
    // Refused whatever the counts, even when the window would keep the whole path. kFeatures is
    // indexed by Kind, like kNames.
    case value::TraverserKind::kPath: {
      static const std::string kFeatures[] = {"limit(local) on a path", "skip(local) on a path",
                                              "tail(local) on a path", "range(local) on a path"};
      return fail(error::make_error(
          error::TraverserError::NotImplemented{kFeatures[static_cast<std::size_t>(kind_)]}));
    }
    default:
      return t;
  }
}

}  // namespace knotwarden::traversal::step
