/*
 * Records paths as entries linked from newest to oldest and answers questions about them by
 * walking the links back until a reference the arena does not hold. A push first gets a heap
 * estimate of its value, which feeds the arena's byte total. Readers borrow from the arena during
 * the walk or copy the positions out, and a window can then cut that copy. The simple-path test
 * uses both ways: it sorts the hashes of the positions' keys and compares keys only where hashes
 * meet, so hash and equality must agree.
 */
#include "knotwarden/value/path_arena.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::value {

namespace {

bool has_label(const std::vector<ShortString>& labels, std::string_view label) {
  for (const auto& l : labels) {
    if (l.view() == label) return true;
  }
  return false;
}

// Index of the last step whose label list holds `label`.
std::optional<std::size_t> newest_labelled(const std::vector<TraverserPathStep>& steps,
                                           std::string_view label) {
  // `i-- > 0` tests before it decrements, so the unsigned index stops at 0 instead of wrapping:
  // three steps are visited as 2, 1, 0, and an empty list not at all.
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (steps[i].label && has_label(*steps[i].label, label)) return i;
  }
  return std::nullopt;
}

Error label_not_on_path(std::string_view label) {
  return error::box_value_error(
      error::ValueOpError(error::ValueOpError::PropertyNotFound{std::string(label), "path"}));
}

// Sorts (hash, position) pairs by hash: insertion sort for the short paths
// that dominate, a general sort above.
void sort_by_hash(PathHashScratch& pairs) {
  if (pairs.size() <= 20) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      const auto p = pairs[i];
      std::size_t j = i;
      for (; j > 0 && pairs[j - 1].first > p.first; --j) pairs[j] = pairs[j - 1];
      pairs[j] = p;
    }
  } else {
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

// Looks for two equal keys among pairs of equal hash; `key_at` recomputes the
// key of a position.
template <typename KeyAt>
SimplePathAnswer find_repeat(PathHashScratch& pairs, KeyAt key_at) {
  if (pairs.size() < 2) return SimplePathAnswer::Simple;
  sort_by_hash(pairs);
  std::size_t run_start = 0;
  // Each pass handles one run of equal hashes. Hashes 5, 9, 5 sort to 5, 5, 9: the run [0, 2) has
  // its two keys compared, the run [2, 3) compares nothing. Different keys that collide are told
  // apart here and do not count as a repeat.
  while (run_start < pairs.size()) {
    std::size_t run_end = run_start + 1;
    while (run_end < pairs.size() && pairs[run_end].first == pairs[run_start].first) ++run_end;
    for (std::size_t i = run_start; i < run_end; ++i) {
      // Keys are rebuilt from their positions, because a pair holds only hash and position; the
      // path and the graph must stay unchanged between hashing and this comparison.
      const PathObjectKey a = key_at(pairs[i].second);
      for (std::size_t j = i + 1; j < run_end; ++j) {
        if (path_object_keys_equal(a, key_at(pairs[j].second))) return SimplePathAnswer::NotSimple;
      }
    }
    run_start = run_end;
  }
  return SimplePathAnswer::Simple;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum cannot wrap, while `a + b` could. With a = max - 5 and b = 10 the
  // room left is 5, so the sum is pinned at max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t key_heap(const ShortString& s) { return s.is_heap() ? s.heap_capacity() : 0; }

// The fixed estimates per container slot and per opaque value: the
// materialisation limits compare sums of these, so they are part of the
// limits' meaning, not a measurement.
constexpr std::uint64_t kPathStepBytes = 96;
constexpr std::uint64_t kSlotBytes = 64;         // record values, array elements
constexpr std::uint64_t kMapEntryBytes = 128;    // object entries, an entry value
constexpr std::uint64_t kPathPropertyBytes = 64;
constexpr std::uint64_t kSchemaBytes = 192;
constexpr std::uint64_t kGraphBytes = 8;

}  // namespace

// Walked with an explicit stack: a value nested as deep as a script can make
// it must not exhaust the thread's stack here.
std::uint64_t value_heap_size(const TraverserValue& value) {
  std::uint64_t total = 0;
  // Holds pointers into `value`, which must not change during the walk. `v` below refers to the
  // pointed-to value, not to a slot of `pending`, so it survives the pop and the pushes of its
  // children.
  std::vector<const TraverserValue*> pending{&value};
  while (!pending.empty()) {
    const TraverserValue& v = *pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case TraverserKind::kComputed:
        total = add_sat(total, value_heap_bytes(*v.computed_value()));
        break;
      case TraverserKind::kVertexProperty:
        total = add_sat(total, key_heap(v.as_vertex_property()->key));
        break;
      case TraverserKind::kEdgeProperty:
        total = add_sat(total, key_heap(v.as_edge_property()->key));
        break;
      case TraverserKind::kVertex:
      case TraverserKind::kEdge:
        break;
      case TraverserKind::kGraph:
        total = add_sat(total, kGraphBytes);
        break;
      case TraverserKind::kPathProperty: {
        const PathPropertyValue& p = *v.as_path_property();
        total = add_sat(total, add_sat(kPathPropertyBytes + key_heap(p.key), value_heap_bytes(p.value)));
        break;
      }
      case TraverserKind::kPath: {
        const auto& steps = v.as_path()->steps;
        total = add_sat(total, kPathStepBytes * steps.capacity());
        for (const auto& step : steps) pending.push_back(&step.value);
        break;
      }
      case TraverserKind::kRecord: {
        const Record& r = *v.as_record();
        total = add_sat(total, kSlotBytes * r.values.capacity());
        for (const auto& x : r.values) pending.push_back(&x);
        break;
      }
      case TraverserKind::kObject: {
        const TraverserValueMap& m = *v.as_object();
        total = add_sat(total, kMapEntryBytes * m.capacity());
        for (const auto& e : m) {
          pending.push_back(&e.key);
          pending.push_back(&e.value);
        }
        break;
      }
      case TraverserKind::kEntry: {
        const TraverserEntry& e = *v.as_entry();
        total = add_sat(total, kMapEntryBytes);
        pending.push_back(&e.key);
        pending.push_back(&e.value);
        break;
      }
      case TraverserKind::kArray: {
        const TraverserValueList& items = *v.as_array();
        // Charged by capacity, with the items measured on their own turn: room for 4 that holds
        // two vertices costs 4 * 64 = 256, since a vertex adds nothing.
        total = add_sat(total, kSlotBytes * items.capacity());
        for (const auto& x : items) pending.push_back(&x);
        break;
      }
      case TraverserKind::kSchema:
        total = add_sat(total, kSchemaBytes);
        break;
    }
  }
  return total;
}

Result<PathRef> PathArena::push(PathRef previous, TraverserValue value, PathLabels labels,
                                std::uint64_t value_bytes) {
  // This check comes before the first write, which is what keeps a refused push free of effects.
  // It also bounds size_ by a 32-bit capacity, so the cast to PathRef below loses nothing.
  if (size_ >= capacity_) {
    return fail(error::make_error(
        error::TraverserError(error::TraverserError::PathArenaExhausted{capacity_})));
  }
  const auto index = static_cast<PathRef>(size_);
  // A new chunk is due whenever size_ is a multiple of 512, the first push included. Entry 513
  // lands in chunk 513 >> 9 = 1 at slot 513 & 511 = 1, the same split that entry() reads by.
  if ((size_ & kChunkMask) == 0) {
    chunks_.push_back(Chunk{std::make_unique<PathEntry[]>(kChunkSize)});
  }
  PathEntry& slot = chunks_.back()[size_ & kChunkMask];
  slot.value = std::move(value);
  slot.labels = std::move(labels);
  slot.previous = previous;
  ++size_;
  bytes_ = add_sat(bytes_, value_bytes);
  return index;
}

Result<PathRef> push_path_arena_entry(PathArena& arena, PathRef previous, TraverserValue value,
                                      PathLabels labels) {
  // Measured in its own statement before the move: as an argument of the call it could be
  // evaluated after the value had been moved away.
  const std::uint64_t bytes = value_heap_size(value);
  return arena.push(previous, std::move(value), std::move(labels), bytes);
}

const TraverserValue* find_path_label(const PathArena& arena, PathRef path,
                                      std::string_view label) {
  for (PathRef at = path; arena.contains(at); at = arena.entry(at).previous) {
    const PathEntry& e = arena.entry(at);
    if (e.labels && has_label(*e.labels, label)) return &e.value;
  }
  return nullptr;
}

std::optional<TraverserValue> path_arena_lookup(const PathArena& arena, PathRef path,
                                                std::string_view label) {
  if (const TraverserValue* v = find_path_label(arena, path, label)) return *v;
  return std::nullopt;
}

std::vector<TraverserPathStep> collect_traverser_path(const PathArena& arena, PathRef path) {
  std::vector<TraverserPathStep> steps;
  if (!arena.contains(path)) return steps;
  steps.reserve(4);
  // The links lead only backwards, so steps are gathered newest first and reversed once at the
  // end; inserting each at the front would shift the others every time.
  for (PathRef at = path; arena.contains(at); at = arena.entry(at).previous) {
    const PathEntry& e = arena.entry(at);
    TraverserPathStep step{e.value, std::nullopt};
    if (e.labels) step.label.emplace(*e.labels);
    steps.push_back(std::move(step));
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

// Both labels are resolved before anything is erased, so a failure leaves `steps` whole. On an
// empty list any given label fails, because no step can carry it.
Status apply_path_window(std::optional<std::string_view> from, std::optional<std::string_view> to,
                         std::vector<TraverserPathStep>& steps) {
  if (!from && !to) return {};
  std::size_t start = 0;
  if (from) {
    const auto at = newest_labelled(steps, *from);
    if (!at) return fail(label_not_on_path(*from));
    start = *at;
  }
  std::size_t end = steps.empty() ? 0 : steps.size() - 1;
  if (to) {
    const auto at = newest_labelled(steps, *to);
    if (!at) return fail(label_not_on_path(*to));
    end = *at;
  }
  // Needs both labels: a lone `from` ends at the last step and a lone `to` starts at 0, so neither
  // can cross. Equal positions are allowed and keep one step.
  if (end < start) {
    return fail(error::make_error(error::TraverserError(error::TraverserError::QueryExecution{
        "path window",
        "the path position labelled '" + std::string(from.value_or("")) +
            "' comes after the one labelled '" + std::string(to.value_or("")) +
            "', so from() and to() select no sub-path; swap them or label the positions in "
            "path order with as()"})));
  }
  if (steps.empty()) return {};
  // The tail goes first, as erasing the front would shift `end`. With four steps, start 1 and end
  // 2, this drops step 3 and the next line drops step 0, which leaves 1 and 2.
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(end) + 1, steps.end());
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

// Computed values are compared by content, and a property reference by what the graph gives for
// it. If the graph gives nothing, and for the id token, vertices and the other kinds, the value
// itself is the key. The key can point into `value`, which must outlive it.
PathObjectKey path_object_key(const PathGraphReader& graph, const TraverserValue& value) {
  if (const Value* v = value.computed_value()) return ValueView::plain(*v);
  const ShortString* key = nullptr;
  bool token = false;
  if (const auto* p = value.as_vertex_property()) {
    key = &p->key;
    token = p->is_token();
  }
  if (const auto* p = value.as_edge_property()) {
    key = &p->key;
    token = p->is_token();
  }
  if (key != nullptr) {
    // The label() and id() tokens stand for the element's fields; a stored
    // property of those names is an ordinary value.
    if (token && key->view() == "label") {
      if (auto label = graph.element_label(value)) return ValueView::text(*label);
    } else if (!token || key->view() != "id") {
      if (const Value* v = graph.element_property(value)) return ValueView::plain(*v);
    }
  }
  return ValueView::as_is(value);
}

bool path_object_keys_equal(const PathObjectKey& a, const PathObjectKey& b) {
  return value_view_eq(a, b);
}

// Must agree with path_object_keys_equal: two equal keys with different hashes would fall into
// different runs in find_repeat, and the repeat would go unnoticed.
std::uint64_t hash_path_object_key(const PathObjectKey& key) {
  base::Fnv1a h;
  switch (key.form()) {
    case ValueView::Form::kPlain:
      hash_value(key.plain_value(), h);
      break;
    case ValueView::Form::kText:
      // Hashed as the String value of the text would be, so that a label and
      // an equal string meet; a compressed string hashes like its plain text
      // too (it is equal to it), which a tag-less text hash would break.
      h.u8(static_cast<std::uint8_t>(ValueKind::String));
      h.str(key.text_value());
      break;
    case ValueView::Form::kAsIs:
      hash_traverser_value(key.traverser_value(), h);
      break;
  }
  return h.finish();
}

Result<SimplePathAnswer> is_simple_path(const PathArena& arena, PathRef path,
                                        const PathGraphReader& graph, PathHashScratch& scratch,
                                        const SimplePathOptions& options) {
  const bool project = options.projector != nullptr && options.projector->modulator_count() > 0;
  if (!project && !options.from && !options.to) {
    if (!arena.contains(path)) return SimplePathAnswer::Simple;
    // Emptied first because the list may still hold an earlier test's pairs. Here the second
    // member of a pair is a PathRef; the form below stores step indexes.
    scratch.clear();
    for (PathRef at = path; arena.contains(at); at = arena.entry(at).previous) {
      scratch.emplace_back(hash_path_object_key(path_object_key(graph, arena.entry(at).value)), at);
    }
    return find_repeat(scratch, [&](std::uint32_t at) {
      return path_object_key(graph, arena.entry(at).value);
    });
  }

  // The window comes before the projection, so positions outside it are not projected and cannot
  // raise errors, and modulators are counted from the window's first step.
  std::vector<TraverserPathStep> steps = collect_traverser_path(arena, path);
  KW_TRY(apply_path_window(options.from, options.to, steps));
  if (project) {
    if (steps.empty()) return SimplePathAnswer::Simple;
    const std::size_t count = options.projector->modulator_count();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      KW_ASSIGN_OR_RETURN(auto projected, options.projector->project(i % count, steps[i].value));
      if (!projected) return SimplePathAnswer::Undecided;
      // Replaces the object before any hash is taken, since find_repeat rebuilds its keys from
      // `steps` and they must match the hashes.
      steps[i].value = std::move(*projected);
    }
  }
  PathHashScratch pairs;
  pairs.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    pairs.emplace_back(hash_path_object_key(path_object_key(graph, steps[i].value)),
                       static_cast<std::uint32_t>(i));
  }
  return find_repeat(pairs, [&](std::uint32_t i) { return path_object_key(graph, steps[i].value); });
}

}  // namespace knotwarden::value
