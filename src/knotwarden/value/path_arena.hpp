// PathArena: the append-only store of the path positions that one traversal
// run records. A traverser carries only a 32-bit PathRef to its newest
// position; each position links to the one before it, so traversers that
// branched from a common ancestor share their common prefix and a branch
// costs one entry. Readers follow the links (labelled lookups, materialised
// TraverserPaths with their from()/to() window, the simple-path test).
//
// Owned by the run's context and used by the one thread that runs the
// traversal; nothing here is synchronised. Entries never move or change while
// the run lasts, so a PathRef stays valid for the whole run (and only for it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/path.hpp"
#include "knotwarden/value/path_step.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

using PathRef = std::uint32_t;
// The PathRef of a traverser whose path is not recorded.
inline constexpr PathRef kNoPath = 0xFFFFFFFFu;
// Every run's arena holds at most this many entries, one below kNoPath so
// that no valid index equals it.
inline constexpr std::uint32_t kPathArenaCapacity = 0xFFFFFFFEu;

// The step labels of one position: immutable and shared by every entry and
// step that carries the same labels, so labelling copies no text.
using PathLabels = std::shared_ptr<const std::vector<ShortString>>;

struct PathEntry {
  TraverserValue value;  // owned copy of the object at this position
  PathLabels labels;     // null when the position has no label
  PathRef previous = kNoPath;
};

class PathArena {
 public:
  explicit PathArena(std::uint32_t capacity = kPathArenaCapacity) : capacity_(capacity) {}
  PathArena(const PathArena&) = delete;
  PathArena& operator=(const PathArena&) = delete;
  PathArena(PathArena&&) noexcept = default;
  PathArena& operator=(PathArena&&) noexcept = default;

  std::size_t size() const { return size_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint32_t capacity() const { return capacity_; }
  bool contains(PathRef ref) const { return ref != kNoPath && ref < size_; }
  // `ref` must be contained.
  const PathEntry& entry(PathRef ref) const { return chunks_[ref >> kChunkBits][ref & kChunkMask]; }

  // Appends a position; fails with PathArenaExhausted when full, leaving the
  // arena unchanged. `value_bytes` is the value's heap estimate, added to the
  // byte total that the materialisation limit reads.
  Result<PathRef> push(PathRef previous, TraverserValue value, PathLabels labels,
                       std::uint64_t value_bytes);

 private:
  // Entries live in fixed-size chunks: growing never moves an entry (no
  // copying on growth, and borrowed entries stay put).
  static constexpr unsigned kChunkBits = 9;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kChunkMask = kChunkSize - 1;
  struct Chunk {
    std::unique_ptr<PathEntry[]> entries;
    PathEntry& operator[](std::size_t i) const { return entries[i]; }
  };

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t capacity_;
};

// Estimate of the heap bytes a traverser value owns beyond its inline bytes
// (heap texts, lists, maps, records, entries, paths at 96 bytes a step plus
// their values), recursively; shared key lists and graphs are not counted.
// Read by the arena's byte total and the materialisation limit.
std::uint64_t value_heap_size(const TraverserValue& value);

// Appends one position and answers its reference. Value and labels are taken
// over; on failure both are released.
Result<PathRef> push_path_arena_entry(PathArena& arena, PathRef previous, TraverserValue value,
                                      PathLabels labels);

// The value of the newest position on `path` that carries `label`, or null.
// Borrowed from the arena.
const TraverserValue* find_path_label(const PathArena& arena, PathRef path,
                                      std::string_view label);
// A copy of that value, or none.
std::optional<TraverserValue> path_arena_lookup(const PathArena& arena, PathRef path,
                                                std::string_view label);

// The positions of `path`, oldest first, as owned steps.
std::vector<TraverserPathStep> collect_traverser_path(const PathArena& arena, PathRef path);

// Cuts `steps` to the positions from the newest one labelled `from` to the
// newest one labelled `to`, both included. A label that no step carries is
// PropertyNotFound on element type "path"; a from position after the to
// position is a QueryExecution error for "path window".
Status apply_path_window(std::optional<std::string_view> from, std::optional<std::string_view> to,
                         std::vector<TraverserPathStep>& steps);

// ---- The simple-path test behind simple_path() and cyclic_path() ---------

// What the simple-path test reads of the graph for a property position;
// implemented over each graph-access kind.
class PathGraphReader {
 public:
  virtual ~PathGraphReader() = default;
  // The label text of the live element of a VertexProperty or EdgeProperty
  // (a vertex's first label), or none when it is gone or unlabelled.
  virtual std::optional<std::string_view> element_label(const TraverserValue& property) const = 0;
  // The stored value of a VertexProperty or EdgeProperty of a live element,
  // or null when the element or the property is gone.
  virtual const Value* element_property(const TraverserValue& property) const = 0;
};

// The identity of a path object during one test: a plain value, a label
// text, or the traverser value as a whole. Borrows from the path or the graph.
using PathObjectKey = ValueView;

PathObjectKey path_object_key(const PathGraphReader& graph, const TraverserValue& value);
bool path_object_keys_equal(const PathObjectKey& a, const PathObjectKey& b);
// FNV-1a from the offset basis; equal keys hash equal.
std::uint64_t hash_path_object_key(const PathObjectKey& key);

enum class SimplePathAnswer : std::uint8_t { Simple, NotSimple, Undecided };

// Projects a path object through the step's by() modulator number `index`
// (taken in turn, position i using modulator i mod count). Implemented by the
// simple-path steps.
class PathObjectProjector {
 public:
  virtual ~PathObjectProjector() = default;
  virtual std::size_t modulator_count() const = 0;
  // A value, no value (the answer is then undecided), or an error.
  virtual Result<std::optional<TraverserValue>> project(std::size_t index,
                                                        const TraverserValue& value) = 0;
};

// Pairs of (key hash, position) reused by every test of a run.
using PathHashScratch = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

struct SimplePathOptions {
  std::optional<std::string_view> from;
  std::optional<std::string_view> to;
  PathObjectProjector* projector = nullptr;  // null or no modulators: none
};

// Answers whether no two objects of the traverser's path are the same object.
// Without modulators and window labels the arena is walked directly with the
// run's scratch list; otherwise the path is materialised, windowed and
// projected first. The caller reports a step's pending modulator errors
// before calling, and only in the second form.
Result<SimplePathAnswer> is_simple_path(const PathArena& arena, PathRef path,
                                        const PathGraphReader& graph, PathHashScratch& scratch,
                                        const SimplePathOptions& options);

}  // namespace knotwarden::value
