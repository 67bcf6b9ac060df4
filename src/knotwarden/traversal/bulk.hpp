// Bulking: merging equal traversers of a batch into one record whose bulk is
// the sum of theirs, so that walks converging on the same elements stay cheap.
// barrier(), lazy_barrier() and repeat() decide when to call it; merged and
// unmerged runs give the same results.
//
// Bulk arithmetic: a bulk or a count never exceeds 2^63 - 1, the largest count
// that reaches a script or Python as a signed 64-bit integer; a sum or product
// above it is BulkOverflow naming the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {

class TraversalContext;

// Bulks reach scripts and Python as signed 64-bit integers, and the overflow
// message promises "more than 2^63 - 1": every bulk sum and product is checked
// against this one ceiling.
inline constexpr std::uint64_t kMaxBulk = 0x7fffffffffffffffULL;
// A signed count as a bulk; a negative count is BulkOverflow of `step`.
Result<std::uint64_t> checked_bulk_count(std::int64_t count, std::string_view step);
// a + b, or BulkOverflow naming `step` above kMaxBulk.
Result<std::uint64_t> checked_bulk_add(std::uint64_t a, std::uint64_t b, std::string_view step);
// a * b, or BulkOverflow naming `step` above kMaxBulk.
Result<std::uint64_t> checked_bulk_mul(std::uint64_t a, std::uint64_t b, std::string_view step);

// Only vertices, edges, element properties and computed scalars (null,
// string, number, boolean, UUID) ever merge.
bool is_mergeable(const value::TraverserValue& v);

// The grouping key of bulking; borrows the traverser's value for one call.
struct BulkKey {
  const value::TraverserValue* value;
  PathRef path;
  SackRef sack;  // kNoSack when the mode keeps sacks out of the key
};

std::uint64_t hash_bulk_key(const BulkKey& key);
bool bulk_key_eq(const BulkKey& a, const BulkKey& b);

struct BulkResult {
  TraverserBatch traversers;
  // False only when the lazy mode gave up; the caller stops bulking then.
  bool keep_bulking = true;
};

// Number of traversers the lazy mode examines before it may give up, and the
// merges it must have seen by then to go on.
inline constexpr std::size_t kLazyWindow = 4096;
inline constexpr std::size_t kLazyMinMerges = 256;

// Whether the run merges equal traversers on its own (repeat() levels, lazy
// barriers): bulk.merge on, bulk.one off, no sack merge operator, and the
// run's automatic merging not switched off.
bool merge_traversers(const TraversalContext& ctx);

// Merges equal traversers (value, path, sack) into one with the summed bulk.
// The batch comes back as it was when bulk.merge is off, when the run writes
// the graph, when it holds fewer than two, or when the running step records
// whole paths.
Result<BulkResult> bulk_traversers(TraversalContext& ctx, TraverserBatch traversers,
                                   std::string_view step_name, bool lazy);

// bulk_traversers for a batch of vertices alone, none of them with a path or
// a sack (the case of a frontier between moves), merged through an array
// indexed by vertex slot instead of a hash table: the same traversers in the
// same order. None, with the batch untouched, when any traverser is not such
// a vertex or a slot holds two generations of a vertex; `slots` bounds the
// slot numbers (the graph's vertex_slot_count()).
Result<std::optional<TraverserBatch>> bulk_vertices_by_slot(TraversalContext& ctx, TraverserBatch& traversers,
                                                           std::string_view step_name, std::uint32_t slots);

}  // namespace knotwarden::traversal
