// TraversalOptions: every limit and switch of one traversal run, read once per
// run from the traversal's g.with() map and the graph's ExecutionPolicy
// (defaults and locked keys). Bulking, interruption, the memory budget, the
// spelling of names, the optimizer and the executor read the record.
//
// Plain value; built and used on the run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/memory_budget.hpp"
#include "knotwarden/traversal/optimizer_rule_names.hpp"
#include "knotwarden/traversal/spelling.hpp"

namespace knotwarden::value {
class PropertyMap;
class Value;
}  // namespace knotwarden::value
namespace knotwarden::graph {
struct ExecutionPolicy;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

enum class RepeatOrder : std::uint8_t { kBfs = 0, kDfs = 1 };

struct TraversalOptions {
  std::optional<ClockTime> timeout;  // evaluationTimeout; none = no time limit
  RepeatOrder repeat_order = RepeatOrder::kBfs;
  std::uint32_t repeat_max_loops = 10000;
  RuleNameSet optimizer_disabled;
  RuleNameSet optimizer_enabled;
  bool path_analysis = true;
  bool bulk_merge = true;
  bool bulk_one = false;
  std::uint64_t bulk_max_expansion = 10000000;
  std::uint64_t max_traversers = 10000000;
  std::optional<std::uint64_t> random_seed;
  Spelling spelling = Spelling::kSnake;
  std::uint64_t max_value_depth = 128;
  std::uint64_t max_materialized_bytes = 1073741824;
  std::uint64_t max_string_bytes = 16777216;
  // traversal.threads: the threads a run may use where a graph is large
  // enough to pay for them (the calling thread one of them); 0 takes the
  // cores the process may use, at most kDefaultTraversalThreads.
  std::uint64_t threads = 0;
  MemoryBudget memory_budget;
};

inline constexpr std::string_view kTraversalThreadsKey = "traversal.threads";
inline constexpr std::uint64_t kDefaultTraversalThreads = 8;

// Keys that limit errors name.
inline constexpr std::string_view kMaxValueDepthKey = "traversal.max_value_depth";
inline constexpr std::string_view kMaxStringBytesKey = "traversal.max_string_bytes";
inline constexpr std::string_view kMaxMaterializedBytesKey = "traversal.max_materialized_bytes";
inline constexpr std::string_view kMaxTraversersKey = "traversal.max_traversers";
inline constexpr std::string_view kBulkMaxExpansionKey = "bulk.max_expansion";
inline constexpr std::string_view kRepeatMaxLoopsKey = "repeat.max_loops";
inline constexpr std::string_view kMemoryLimitKey = "memory.limit";

// Deepest nesting of child traversals a pipeline may have; deeper nesting
// fails before anything runs, naming this limit.
inline constexpr std::uint64_t kMaxChildNesting = 64;
inline constexpr std::string_view kChildNestingLimitName = "child traversal nesting";

// ResourceLimitExceeded naming the key of the limit that was reached.
Error value_depth_limit_error(std::uint64_t limit);
Error string_bytes_limit_error(std::uint64_t limit, std::uint64_t observed);
Error materialized_bytes_limit_error(std::uint64_t limit, std::uint64_t observed);

inline constexpr std::string_view kEvaluationTimeoutKey = "evaluationTimeout";

// A value set for `evaluationTimeout` as a time-out; none when it is zero
// (no time limit) or not a valid setting (the run reports that itself).
std::optional<ClockTime> evaluation_timeout_of(const value::Value& v);

// Reads every option key in its fixed order; the first failure is returned.
Result<TraversalOptions> traversal_options_from_map(const value::PropertyMap& options,
                                                    const graph::ExecutionPolicy& policy);

// The value in force for one key: LockedOption when the policy locks a key the
// query sets; else the query's value; else the policy's default; else none.
Result<const value::Value*> lookup_option(std::string_view key,
                                          const value::PropertyMap& options,
                                          const graph::ExecutionPolicy& policy);

// The thirteen keys whose setting needs the right to update an option.
bool is_administrative_option(std::string_view key);

// A tolerant read of `render.spelling` from an options map: camel only when
// the key holds a string that parses as "camel".
Spelling spelling_of_options(const value::PropertyMap& options);

// "snake" or "camel", exactly five letters, ASCII case folded.
std::optional<Spelling> parse_spelling(std::string_view text);

Error invalid_option_error(std::string_view key, std::string reason);

// Helpers shared with the memory options.
namespace internal {
// "null", "string", "boolean", "object" (object or map), "array", else "value".
std::string_view option_value_kind_word(const value::Value& v);
// kind word, a blank, and the value's JSON preview (write_value_json).
std::string kind_and_json(const value::Value& v);
// The value formatter's text of a float: shortest round-trip, plain decimal,
// "NaN", "inf", "-inf".
std::string format_float(double x);
// A positive count ("expected a positive integer number of {unit}, got ...").
Result<std::uint64_t> parse_positive_count(std::string_view key, const value::Value& v,
                                           std::string_view unit);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
}  // namespace internal

}  // namespace knotwarden::traversal
