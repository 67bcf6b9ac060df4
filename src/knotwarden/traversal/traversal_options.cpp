/*
 * Turns a query's option map and the host's policy into one TraversalOptions value, or into the
 * first error met. A table holds a row per option with its key, a reader that checks and stores
 * the value and, for limits, a second reader that reduces the value to a comparable bound. The
 * main function walks the rows, looking each key up in query and policy, then resolves the memory
 * pair, compares the query's limits with the host's and checks the two rule sets against each
 * other. The readers run first, so a malformed query value is reported as such before it is
 * compared with a host limit.
 */
#include "knotwarden/traversal/traversal_options.hpp"

#include "knotwarden/traversal/option_table.hpp"

#include <cmath>
#include <limits>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {
// The deepest a traversal value may be nested, whatever the options ask.
constexpr std::uint64_t kValueDepthCeiling = 4096;
}  // namespace

namespace {

using value::Value;

// Both powers are exact as doubles while the largest 64-bit integers are not, so the range checks
// on floats compare with these.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// The finite test is needed for infinity, which trunc() returns unchanged and which would
// otherwise count as whole. NaN fails as well.
bool is_whole(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// A finite whole float of magnitude at most 2^63 as a signed integer,
// saturating at the top (2^63 itself does not fit).
std::optional<std::int64_t> whole_float_to_i64(double x) {
  // The lower end needs no special case: -2^63 fits a signed 64-bit integer exactly.
  if (!is_whole(x) || std::fabs(x) > kTwoPow63) return std::nullopt;
  // Casting 2^63 would be undefined, so it becomes 9223372036854775807, one less. The check above
  // lets nothing larger through.
  if (x >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}

std::string int_text(std::int64_t n) { return std::to_string(n); }


// Reads an array of names into a set. One bad item refuses the whole option, and an empty array
// gives an empty set.
Result<RuleNameSet> parse_rule_name_set(std::string_view key, const Value& v) {
  const value::ValueList* list = v.as_list();
  if (list == nullptr) {
    return fail(invalid_option_error(
        key, "expected an array of optimizer rule names, got " + internal::kind_and_json(v)));
  }
  RuleNameSet set;
  for (const Value& item : *list) {
    const std::optional<std::string_view> name = value::value_as_str(item);
    if (!name) {
      return fail(invalid_option_error(
          key, "expected an array of optimizer rule names (strings), got " +
                   internal::kind_and_json(item) + " in the list"));
    }
    // The full set replaces what was gathered so far, but the loop goes on, so a non-string item
    // after "all" is still refused.
    if (*name == "all") {
      set = RuleNameSet::every();
      continue;
    }
    if (!set.insert(*name)) {
      std::string reason = "unknown optimizer rule ";
      value::write_script_string(reason, *name);
      reason += "; valid names are: ";
      // Each name is followed by a comma and the word "all" closes the list, so two rules a and b
      // would read "a, b, all".
      for (std::string_view rule : kOptimizerRuleNames) {
        reason.append(rule);
        reason += ", ";
      }
      reason += "all";
      return fail(invalid_option_error(key, std::move(reason)));
    }
  }
  return set;
}

// The result has two layers: an error for a value that is no timeout, and an empty optional for a
// valid value that asks for none. So 1500 and 1500.0 give 1500 milliseconds, 1.5 and -1 fail, and
// 0 gives the empty optional.
Result<std::optional<ClockTime>> parse_timeout(const Value& v) {
  constexpr std::string_view kKey = kEvaluationTimeoutKey;
  std::uint64_t ms = 0;
  if (const std::optional<std::int64_t> n = v.as_int()) {
    if (*n < 0) {
      return fail(invalid_option_error(
          kKey, "expected a non-negative number of milliseconds, got " + int_text(*n)));
    }
    ms = static_cast<std::uint64_t>(*n);
  } else if (const std::optional<double> x = v.as_float()) {
    // NaN is not below zero, so it passes this test and is refused by the whole-number test that
    // follows. A value such as -0.5 stops here and is reported as negative, not as fractional.
    if (*x < 0) {
      return fail(invalid_option_error(
          kKey, "expected a non-negative number of milliseconds, got " +
                    internal::format_float(*x)));
    }
    if (!is_whole(*x) || *x > kTwoPow64) {
      return fail(invalid_option_error(
          kKey, "expected an integer number of milliseconds, got " + internal::format_float(*x)));
    }
    // Only 2^64 itself can reach the saturating branch, as larger values were refused above. It
    // does not fit the unsigned type, so it becomes the largest value that does.
    ms = *x >= kTwoPow64 ? std::numeric_limits<std::uint64_t>::max()
                         : static_cast<std::uint64_t>(*x);
  } else {
    return fail(invalid_option_error(
        kKey, "expected an integer number of milliseconds, got " + internal::kind_and_json(v)));
  }
  // Zero means no timeout, not one that expires at once.
  if (ms == 0) return std::optional<ClockTime>();
  return std::optional<ClockTime>(ClockTime::from_millis(ms));
}

Result<RepeatOrder> parse_repeat_order(const Value& v) {
  constexpr std::string_view kKey = "repeat.order";
  // Letter case is ignored, so "BFS" is taken like "bfs". A wrong string is quoted back as a
  // script string, while a value of another kind is named with its kind.
  if (const std::optional<std::string_view> s = value::value_as_str(v)) {
    if (internal::equals_ignore_ascii_case(*s, "bfs")) return RepeatOrder::kBfs;
    if (internal::equals_ignore_ascii_case(*s, "dfs")) return RepeatOrder::kDfs;
    std::string reason = "expected \"bfs\" or \"dfs\", got ";
    value::write_script_string(reason, *s);
    return fail(invalid_option_error(kKey, std::move(reason)));
  }
  return fail(invalid_option_error(
      kKey, "expected \"bfs\" or \"dfs\", got " + internal::kind_and_json(v)));
}

// Takes integers and whole floats, so 10 and 10.0 both give 10. The value stays in a signed 64-bit
// integer until its range has been checked.
Result<std::uint32_t> parse_max_loops(const Value& v) {
  constexpr std::string_view kKey = kRepeatMaxLoopsKey;
  std::int64_t n = 0;
  if (const std::optional<std::int64_t> i = v.as_int()) {
    n = *i;
  } else if (const std::optional<double> x = v.as_float()) {
    const std::optional<std::int64_t> whole = whole_float_to_i64(*x);
    if (!whole) {
      return fail(invalid_option_error(
          kKey, "expected a positive integer number of iterations, got " +
                    internal::format_float(*x)));
    }
    n = *whole;
  } else {
    return fail(invalid_option_error(
        kKey, "expected a positive integer number of iterations, got " +
                  internal::kind_and_json(v)));
  }
  // The check must come before the narrowing cast: 4294967296 would turn into 0 there. A float of
  // 2^63, saturated by the conversion above, is refused here too.
  if (n < 1 || n > 4294967295LL) {
    return fail(invalid_option_error(
        kKey, "expected a positive integer number of iterations up to 4294967295, got " +
                  int_text(n)));
  }
  return static_cast<std::uint32_t>(n);
}

Result<bool> parse_switch(std::string_view key, const Value& v) {
  if (const std::optional<bool> b = v.as_bool()) return *b;
  return fail(invalid_option_error(key, "expected true or false, got " + internal::kind_and_json(v)));
}

Result<std::uint64_t> parse_seed(const Value& v) {
  constexpr std::string_view kKey = "random.seed";
  // A negative seed is accepted and wraps modulo 2^64, so -1 becomes 18446744073709551615.
  // Distinct integers therefore stay distinct seeds.
  if (const std::optional<std::int64_t> n = v.as_int()) return static_cast<std::uint64_t>(*n);
  // Unlike the counts, a float seed is not converted even when it is whole. The branch exists to
  // print the number in its short form.
  if (const std::optional<double> x = v.as_float()) {
    return fail(invalid_option_error(kKey, "expected an integer seed, got " +
                                               internal::format_float(*x)));
  }
  return fail(invalid_option_error(kKey, "expected an integer seed, got " +
                                             internal::kind_and_json(v)));
}

Result<Spelling> parse_spelling_option(const Value& v) {
  if (const std::optional<std::string_view> s = value::value_as_str(v)) {
    // A string that names no spelling falls through to the same error as a value of another kind.
    if (const std::optional<Spelling> sp = parse_spelling(*s)) return *sp;
  }
  return fail(invalid_option_error(
      "render.spelling", "expected \"snake\" or \"camel\", got " + internal::kind_and_json(v)));
}

// A limit the host gave the graph is a ceiling for its queries: g.with()
// may tighten it, never loosen it. `parse` reads either side into a bound
// where nullopt means "unbounded". A host value that does not parse bounds
// nothing here; reading it in force reports it.
template <typename Parse>
Status refuse_raised_limit(std::string_view key, const value::PropertyMap& options,
                           const graph::ExecutionPolicy& policy, Parse&& parse) {
  const Value* asked = options.find(key);
  const Value* host = policy.default_of(key);
  // Both sides must be present: without a host default there is no ceiling, and without a query
  // value the host's own applies.
  if (asked == nullptr || host == nullptr) return {};
  Result<std::optional<std::uint64_t>> ceiling = parse(*host);
  // An unbounded host value sets no ceiling either. A host timeout of 0, for example, lets a query
  // choose any timeout.
  if (!ceiling || !*ceiling) return {};
  KW_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> bound, parse(*asked));
  // An equal bound passes. With a host timeout of 1000, a query may ask for 500 or 1000, while
  // 2000 fails, and so does 0, since it means no timeout and would lift the limit.
  if (bound && *bound <= **ceiling) return {};
  std::string reason = "the host limits it to " + std::to_string(**ceiling) +
                       "; a query may lower it but not raise it, got ";
  reason += bound ? std::to_string(*bound) : std::string("no limit");
  return fail(invalid_option_error(key, std::move(reason)));
}


// The readers of the table's rows.
Status read_timeout(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.timeout, parse_timeout(v));
  return {};
}
// Reduces the timeout to plain milliseconds so that it compares like the other limits. No timeout
// stays empty, which the comparison treats as unbounded.
Result<std::optional<std::uint64_t>> timeout_bound(const Value& v) {
  KW_ASSIGN_OR_RETURN(const std::optional<ClockTime> t, parse_timeout(v));
  if (!t) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(t->as_millis());
}
Status read_repeat_order(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.repeat_order, parse_repeat_order(v));
  return {};
}
Status read_max_loops(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.repeat_max_loops, parse_max_loops(v));
  return {};
}
// The bound is always present, because the parser refuses values below 1 and has no way to say
// "unlimited".
Result<std::optional<std::uint64_t>> max_loops_bound(const Value& v) {
  KW_ASSIGN_OR_RETURN(const std::uint32_t n, parse_max_loops(v));
  return std::optional<std::uint64_t>(n);
}
Status read_optimizer_disabled(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.optimizer_disabled, parse_rule_name_set("optimizer.disabled", v));
  return {};
}
Status read_optimizer_enabled(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.optimizer_enabled, parse_rule_name_set("optimizer.enabled", v));
  return {};
}
// Anything but a boolean leaves path analysis on.
Status read_path_analysis(const Value& v, TraversalOptions& o) {
  if (const std::optional<bool> b = v.as_bool()) o.path_analysis = *b;
  return {};
}
Status read_bulk_merge(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.bulk_merge, parse_switch("bulk.merge", v));
  return {};
}
Status read_bulk_one(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.bulk_one, parse_switch("bulk.one", v));
  return {};
}
Status read_seed(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.random_seed, parse_seed(v));
  return {};
}
Status read_spelling(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.spelling, parse_spelling_option(v));
  return {};
}

// The unit words are named constants because the templates below take their addresses as
// arguments, which needs objects with static storage.
constexpr std::string_view kValuesUnit = "values";
constexpr std::string_view kTraversersUnit = "traversers";
constexpr std::string_view kLevelsUnit = "levels";
constexpr std::string_view kBytesUnit = "bytes";
constexpr std::string_view kThreadsUnit = "threads";

// Key, unit and target field are fixed at compile time, so each instance has the same plain
// signature as the handwritten readers and fits a table row without carrying any state.
template <const std::string_view* Key, const std::string_view* Unit, std::uint64_t TraversalOptions::*Field>
Status read_count(const Value& v, TraversalOptions& o) {
  KW_ASSIGN_OR_RETURN(o.*Field, internal::parse_positive_count(*Key, v, *Unit));
  return {};
}
// Uses the same parser as read_count(), so a value is accepted as a bound exactly when it is
// accepted as an option.
template <const std::string_view* Key, const std::string_view* Unit>
Result<std::optional<std::uint64_t>> count_bound(const Value& v) {
  KW_ASSIGN_OR_RETURN(const std::uint64_t n, internal::parse_positive_count(*Key, v, *Unit));
  return std::optional<std::uint64_t>(n);
}

using O = TraversalOptions;
// The columns are the key, whether the option is administrative, the reader and the bound. A null
// bound means that the query's value is not compared with the host's through this table. Rows are
// read from top to bottom, so their order decides which of several bad options is reported. The
// memory rows have no reader but must stay, since is_administrative_option() answers from this
// table as well.
constexpr OptionRow kOptionRows[] = {
    {"evaluationTimeout", true, read_timeout, timeout_bound},
    {"repeat.order", false, read_repeat_order, nullptr},
    {kRepeatMaxLoopsKey, true, read_max_loops, max_loops_bound},
    {"optimizer.disabled", true, read_optimizer_disabled, nullptr},
    {"optimizer.enabled", true, read_optimizer_enabled, nullptr},
    {"path.analysis", true, read_path_analysis, nullptr},
    {"bulk.merge", true, read_bulk_merge, nullptr},
    {"bulk.one", false, read_bulk_one, nullptr},
    {kBulkMaxExpansionKey, true, read_count<&kBulkMaxExpansionKey, &kValuesUnit, &O::bulk_max_expansion>,
     count_bound<&kBulkMaxExpansionKey, &kValuesUnit>},
    {kMaxTraversersKey, true, read_count<&kMaxTraversersKey, &kTraversersUnit, &O::max_traversers>,
     count_bound<&kMaxTraversersKey, &kTraversersUnit>},
    {"random.seed", false, read_seed, nullptr},
    {"render.spelling", false, read_spelling, nullptr},
    {kMaxValueDepthKey, true, read_count<&kMaxValueDepthKey, &kLevelsUnit, &O::max_value_depth>,
     count_bound<&kMaxValueDepthKey, &kLevelsUnit>},
    {kMaxMaterializedBytesKey, true, read_count<&kMaxMaterializedBytesKey, &kBytesUnit, &O::max_materialized_bytes>,
     count_bound<&kMaxMaterializedBytesKey, &kBytesUnit>},
    {kMaxStringBytesKey, true, read_count<&kMaxStringBytesKey, &kBytesUnit, &O::max_string_bytes>,
     count_bound<&kMaxStringBytesKey, &kBytesUnit>},
    {kTraversalThreadsKey, false, read_count<&kTraversalThreadsKey, &kThreadsUnit, &O::threads>, nullptr},
    // Resolved together after the table (parse_memory_option).
    {kMemoryLimitKey, true, nullptr, nullptr},
    {"memory.headroom", true, nullptr, nullptr},
};

Status refuse_raised_limits(const value::PropertyMap& options, const graph::ExecutionPolicy& policy) {
  for (const OptionRow& row : kOptionRows) {
    if (row.bound != nullptr) KW_TRY(refuse_raised_limit(row.key, options, policy, row.bound));
  }
  // The memory budget is the pair of keys resolved together ("auto" less
  // the headroom): what counts is the budget each side ends with.
  if (!options.contains("memory.limit") && !options.contains("memory.headroom")) return {};
  if (policy.default_of("memory.limit") == nullptr) return {};
  // Resolving with an empty query map gives the budget the host's settings yield alone, which is
  // the ceiling. If that fails or is unbounded, there is nothing to compare with.
  const Result<std::optional<std::uint64_t>> ceiling = parse_memory_option(value::PropertyMap(), policy);
  if (!ceiling || !*ceiling) return {};
  // This time the query's keys take part, so a query that gives only one of the two is judged by
  // the budget that results, not by the key on its own.
  KW_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> budget, parse_memory_option(options, policy));
  if (budget && *budget <= **ceiling) return {};
  // When the query left the limit alone, it is its headroom that raised the budget, so the error
  // names that key.
  const std::string_view key = options.contains("memory.limit") ? "memory.limit" : "memory.headroom";
  std::string reason = "the host limits the memory budget to " + std::to_string(**ceiling) +
                       " bytes; a query may lower it but not raise it, got ";
  reason += budget ? std::to_string(*budget) + " bytes" : std::string("no budget");
  return fail(invalid_option_error(key, std::move(reason)));
}

}  // namespace

// Gives an empty result both for a value that does not parse and for a timeout of 0. A caller that
// must tell them apart cannot use this function.
std::optional<ClockTime> evaluation_timeout_of(const Value& v) {
  Result<std::optional<ClockTime>> timeout = parse_timeout(v);
  return timeout ? *timeout : std::nullopt;
}

namespace internal {

// Only A to Z are folded, whatever the locale. All other bytes must match exactly, including those
// of accented letters in UTF-8.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Object and Map share one word because both appear as an object in JSON. Kinds not listed,
// numbers among them, read as "value", so an error shows 5 as "value 5".
std::string_view option_value_kind_word(const Value& v) {
  switch (v.kind()) {
    case value::ValueKind::Null: return "null";
    case value::ValueKind::String: return "string";
    case value::ValueKind::Bool: return "boolean";
    case value::ValueKind::Object:
    case value::ValueKind::Map: return "object";
    case value::ValueKind::List: return "array";
    default: return "value";
  }
}

std::string kind_and_json(const Value& v) {
  // The literal of null is the script's unit, "()": JSON's "null" after the
  // kind word would read as the kind twice.
  if (v.is_null()) return "null ()";
  std::string out(option_value_kind_word(v));
  out += ' ';
  value::write_value_json(out, v);
  return out;
}

std::string format_float(double x) {
  // The fixed form of std::to_chars would print a large float's exact binary
  // value (1e23 as 99999999999999991611392); the text form places the
  // shortest round-trip digits instead.
  return value::value_text(Value::float64(x));
}

// Shared by the options that count something. Both 5 and 5.0 give 5, while 2.5, 0 and -1 are
// refused. The largest result is 2^63 - 1, so the final cast to unsigned loses nothing.
Result<std::uint64_t> parse_positive_count(std::string_view key, const Value& v,
                                           std::string_view unit) {
  const std::string head = "expected a positive integer number of " + std::string(unit) + ", got ";
  std::int64_t n = 0;
  if (const std::optional<std::int64_t> i = v.as_int()) {
    n = *i;
  } else if (const std::optional<double> x = v.as_float()) {
    const std::optional<std::int64_t> whole = whole_float_to_i64(*x);
    // Besides fractions, this refuses floats beyond 2^63 in magnitude, such as 1e19. A float of
    // exactly 2^63 is taken as 9223372036854775807.
    if (!whole) return fail(invalid_option_error(key, head + format_float(*x)));
    n = *whole;
  } else {
    return fail(invalid_option_error(key, head + kind_and_json(v)));
  }
  // Zero is an error here, so unlike the timeout these limits cannot be switched off with it.
  if (n <= 0) return fail(invalid_option_error(key, head + int_text(n)));
  return static_cast<std::uint64_t>(n);
}

}  // namespace internal

Error invalid_option_error(std::string_view key, std::string reason) {
  return error::make_error(error::TraverserError::InvalidOption{std::string(key), std::move(reason)});
}

Result<const Value*> lookup_option(std::string_view key, const value::PropertyMap& options,
                                   const graph::ExecutionPolicy& policy) {
  // For a locked key the query may not give any value, not even one equal to the host's.
  if (policy.is_locked(key)) {
    if (options.contains(key)) return fail(error::make_error(error::TraverserError::LockedOption{std::string(key)}));
    return policy.default_of(key);
  }
  // The query's value goes before the host's default. A null result is no error: it means that
  // neither side set the option.
  if (const Value* v = options.find(key)) return v;
  return policy.default_of(key);
}

bool is_administrative_option(std::string_view key) {
  for (const OptionRow& row : kOptionRows) {
    if (row.key == key) return row.administrative;
  }
  // An unknown key also gives false, so the answer does not show whether the option exists.
  return false;
}

std::optional<Spelling> parse_spelling(std::string_view text) {
  if (internal::equals_ignore_ascii_case(text, "snake")) return Spelling::kSnake;
  if (internal::equals_ignore_ascii_case(text, "camel")) return Spelling::kCamel;
  return std::nullopt;
}

// Cannot fail, and looks only at the query's own map: a missing, malformed or unknown value reads
// as snake. The malformed ones are reported by traversal_options_from_map().
Spelling spelling_of_options(const value::PropertyMap& options) {
  const Value* v = options.find("render.spelling");
  if (v == nullptr) return Spelling::kSnake;
  const std::optional<std::string_view> s = value::value_as_str(*v);
  if (s && parse_spelling(*s) == Spelling::kCamel) return Spelling::kCamel;
  return Spelling::kSnake;
}

Result<TraversalOptions> traversal_options_from_map(const value::PropertyMap& options,
                                                    const graph::ExecutionPolicy& policy) {
  TraversalOptions o;
  // No option given and no graph default or lock: every option keeps its
  // default, and the run's fixed cost has no lookups to pay.
  if (options.empty() && policy.defaults.empty() && policy.locked.empty()) return o;
  for (const OptionRow& row : kOptionRows) {
    // The memory keys depend on each other and are resolved as a pair after the loop.
    if (row.read == nullptr) continue;
    KW_ASSIGN_OR_RETURN(const Value* v, lookup_option(row.key, options, policy));
    // When neither side set the option, the field keeps the default it was built with.
    if (v != nullptr) KW_TRY(row.read(*v, o));
  }
  // Values are resolved, converted, compared and freed by walkers that
  // recurse once per level on the caller's stack (the user's process); this
  // bound keeps the deepest value they may meet well inside it.
  if (o.max_value_depth > kValueDepthCeiling) {
    return fail(invalid_option_error(
        kMaxValueDepthKey, "'" + std::string(kMaxValueDepthKey) + "' is at most " +
                               std::to_string(kValueDepthCeiling) + " levels, got " +
                               std::to_string(o.max_value_depth)));
  }
  KW_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> limit,
                      parse_memory_option(options, policy));
  o.memory_budget = MemoryBudget::from_limit(limit);
  // A limit can only be raised when the query gives options and the host gives defaults, so other
  // runs skip the second parse of each value.
  if (!options.empty() && !policy.defaults.empty()) KW_TRY(refuse_raised_limits(options, policy));

  // Walked in the rules' fixed order so that the name reported does not depend
  // on the sets' hashing.
  for (std::string_view rule : kOptimizerRuleNames) {
    // With either set empty no rule can be in both, so the walk ends at once.
    if (o.optimizer_enabled.empty() || o.optimizer_disabled.empty()) break;
    // Naming "all" on one side conflicts with any rule on the other: enabling "all" while
    // disabling a single rule fails and reports that rule.
    if (o.optimizer_enabled.contains(rule) && o.optimizer_disabled.contains(rule)) {
      return fail(invalid_option_error(
          "optimizer.enabled",
          "\"" + std::string(rule) +
              "\" is in both 'optimizer.enabled' and 'optimizer.disabled'; a rule cannot be "
              "both enabled and disabled for the same execution"));
    }
  }
  return o;
}

// Carries no observed depth, whereas the two byte limits below report the size that was reached.
Error value_depth_limit_error(std::uint64_t limit) {
  return error::resource_limit_error(kMaxValueDepthKey, limit, std::nullopt);
}
Error string_bytes_limit_error(std::uint64_t limit, std::uint64_t observed) {
  return error::resource_limit_error(kMaxStringBytesKey, limit, observed);
}
Error materialized_bytes_limit_error(std::uint64_t limit, std::uint64_t observed) {
  return error::resource_limit_error(kMaxMaterializedBytesKey, limit, observed);
}

}  // namespace knotwarden::traversal
