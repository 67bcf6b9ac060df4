/*
 * Feeds option maps, alone or with an execution policy, to traversal_options_from_map and checks
 * either the resulting record or the error text. The helpers let a test state its input as key and
 * value pairs and its outcome as one string, where "<ok>" stands for success. Many cases compare
 * the whole message, so a change to the wording, to the preview of a refused value or to the list
 * of rule names shows up here. The last two tests call the small spelling, key and limit-error
 * functions directly.
 */
#include "knotwarden/traversal/traversal_options.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

using value::test_values::S;

using value::Value;

// Elements of an initializer_list are const and cannot be moved from, so each value is cloned into
// the map.
value::PropertyMap opts(std::initializer_list<std::pair<const char*, Value>> kv) {
  value::PropertyMap m;
  for (const auto& [k, v] : kv) m.insert(k, value::clone_value(v));
  return m;
}

// Clones for the same reason as opts; the finished list is then moved into the Value.
Value list(std::initializer_list<Value> items) {
  value::ValueList l;
  for (const Value& v : items) l.push_back(value::clone_value(v));
  return Value::list(std::move(l));
}

// Folds success and failure into one string, so that a table row can expect either. The default
// policy has no defaults and no locks, which leaves the query's map as the only source of
// settings. A test that needs the parsed record calls traversal_options_from_map itself.
std::string error_of(const value::PropertyMap& m, const graph::ExecutionPolicy& policy = {}) {
  Result<TraversalOptions> r = traversal_options_from_map(m, policy);
  if (r.has_value()) return "<ok>";
  return r.error()->message();
}

// With neither a query value nor a host default, each field keeps its initializer from
// TraversalOptions. The numbers are written out again on purpose of comparison: a changed default
// has to be changed here too.
TEST(TraversalOptions, EmptyMapGivesDefaults) {
  Result<TraversalOptions> r = traversal_options_from_map({}, {});
  ASSERT_TRUE(r.has_value());
  const TraversalOptions& o = *r;
  EXPECT_FALSE(o.timeout.has_value());
  EXPECT_EQ(o.repeat_order, RepeatOrder::kBfs);
  EXPECT_EQ(o.repeat_max_loops, 10000u);
  EXPECT_TRUE(o.optimizer_disabled.empty());
  EXPECT_TRUE(o.optimizer_enabled.empty());
  EXPECT_TRUE(o.path_analysis);
  EXPECT_TRUE(o.bulk_merge);
  EXPECT_FALSE(o.bulk_one);
  EXPECT_EQ(o.bulk_max_expansion, 10000000u);
  EXPECT_EQ(o.max_traversers, 10000000u);
  EXPECT_FALSE(o.random_seed.has_value());
  EXPECT_EQ(o.spelling, Spelling::kSnake);
  EXPECT_EQ(o.max_value_depth, 128u);
  EXPECT_EQ(o.max_materialized_bytes, 1073741824u);
  EXPECT_EQ(o.max_string_bytes, 16777216u);
  // No memory.limit was given, so the budget is off rather than set to some large number.
  EXPECT_EQ(o.memory_budget.mode, BudgetMode::kOff);
}

// Each row gives a map that must be refused and the full message for it. The text tells which
// check fired, so the rows also fix the order of checks within one key.
TEST(TraversalOptions, RefusedValuesWithTheirMessages) {
  // For evaluationTimeout the sign is tested before wholeness: negative infinity is called
  // negative, while 2.5 is called not an integer. For repeat.max_loops the message names the
  // ceiling 4294967295 when an integer is out of range, as 4294967296 is by one, but not when a
  // float such as 1.5 or 1e23 cannot be taken. random.seed refuses even the whole float 3.0. "all"
  // in optimizer.disabled covers count_pushdown, so enabling that rule beside it is a conflict.
  const std::pair<value::PropertyMap, std::string> cases[] = {
      {opts({{"evaluationTimeout", Value::integer(-1)}}),
       "Invalid value for option 'evaluationTimeout': expected a non-negative number of "
       "milliseconds, got -1"},
      {opts({{"evaluationTimeout", Value::float64(2.5)}}),
       "Invalid value for option 'evaluationTimeout': expected an integer number of "
       "milliseconds, got 2.5"},
      {opts({{"evaluationTimeout", S("100")}}),
       "Invalid value for option 'evaluationTimeout': expected an integer number of "
       "milliseconds, got string \"100\""},
      {opts({{"evaluationTimeout", Value::float64(-1.0 / 0.0)}}),
       "Invalid value for option 'evaluationTimeout': expected a non-negative number of "
       "milliseconds, got -inf"},
      {opts({{"repeat.order", S("depth")}}),
       "Invalid value for option 'repeat.order': expected \"bfs\" or \"dfs\", got \"depth\""},
      {opts({{"repeat.max_loops", Value::integer(0)}}),
       "Invalid value for option 'repeat.max_loops': expected a positive integer number of "
       "iterations up to 4294967295, got 0"},
      {opts({{"repeat.max_loops", Value::integer(4294967296)}}),
       "Invalid value for option 'repeat.max_loops': expected a positive integer number of "
       "iterations up to 4294967295, got 4294967296"},
      {opts({{"repeat.max_loops", Value::integer(-3)}}),
       "Invalid value for option 'repeat.max_loops': expected a positive integer number of "
       "iterations up to 4294967295, got -3"},
      {opts({{"repeat.max_loops", Value::float64(1.5)}}),
       "Invalid value for option 'repeat.max_loops': expected a positive integer number of "
       "iterations, got 1.5"},
      {opts({{"repeat.max_loops", Value::float64(1e23)}}),
       "Invalid value for option 'repeat.max_loops': expected a positive integer number of "
       "iterations, got 100000000000000000000000"},
      {opts({{"optimizer.disabled", list({S("Lazy_Barrier")})}}),
       "Invalid value for option 'optimizer.disabled': unknown optimizer rule "
       "\"Lazy_Barrier\"; valid names are: where_unnest, add_property_fold, filter_reorder, "
       "has_id_pushdown, source_filter_pushdown, barrier_pushdown, group_count_pushdown, "
       "count_pushdown, lazy_barrier, all"},
      {opts({{"optimizer.disabled", list({Value::integer(1)})}}),
       "Invalid value for option 'optimizer.disabled': expected an array of optimizer rule "
       "names (strings), got value 1 in the list"},
      {opts({{"optimizer.enabled", S("all")}}),
       "Invalid value for option 'optimizer.enabled': expected an array of optimizer rule "
       "names, got string \"all\""},
      {opts({{"optimizer.disabled", list({S("all")})},
             {"optimizer.enabled", list({S("count_pushdown")})}}),
       "Invalid value for option 'optimizer.enabled': \"count_pushdown\" is in both "
       "'optimizer.enabled' and 'optimizer.disabled'; a rule cannot be both enabled and "
       "disabled for the same execution"},
      {opts({{"bulk.merge", Value::integer(1)}}),
       "Invalid value for option 'bulk.merge': expected true or false, got value 1"},
      {opts({{"bulk.one", S("yes")}}),
       "Invalid value for option 'bulk.one': expected true or false, got string \"yes\""},
      {opts({{"bulk.one", Value::float64(std::numeric_limits<double>::quiet_NaN())}}),
       "Invalid value for option 'bulk.one': expected true or false, got value NaN"},
      {opts({{"render.spelling", S(std::string(70, 'x'))}}),
       "Invalid value for option 'render.spelling': expected \"snake\" or \"camel\", got "
       "string \"" + std::string(64, 'x') + "\u2026\" (70 chars)"},
      {opts({{"bulk.max_expansion", Value::float64(0.0)}}),
       "Invalid value for option 'bulk.max_expansion': expected a positive integer number of "
       "values, got 0"},
      {opts({{"traversal.max_traversers", Value::null()}}),
       "Invalid value for option 'traversal.max_traversers': expected a positive integer "
       "number of traversers, got null ()"},
      {opts({{"random.seed", Value::float64(3.0)}}),
       "Invalid value for option 'random.seed': expected an integer seed, got 3"},
      {opts({{"render.spelling", S("camels")}}),
       "Invalid value for option 'render.spelling': expected \"snake\" or \"camel\", got "
       "string \"camels\""},
      {opts({{"traversal.max_value_depth", Value::integer(-5)}}),
       "Invalid value for option 'traversal.max_value_depth': expected a positive integer "
       "number of levels, got -5"},
      {opts({{"memory.limit", S("unlimited")}}),
       "Invalid value for option 'memory.limit': expected a positive integer number of bytes "
       "or \"auto\", got \"unlimited\""},
      {opts({{"memory.headroom", Value::float64(0.0)}}),
       "Invalid value for option 'memory.headroom': expected a positive integer number of "
       "bytes, got 0"},
  };
  // The option key is part of both strings, so a mismatch already shows which row failed.
  for (const auto& [m, want] : cases) EXPECT_EQ(error_of(m), want);
}

// A refused text is echoed as the JSON preview shows a string: escaped, cut
// after 64 characters with its length, and valid UTF-8 whatever came in, so
// a message stays short and can always be raised as a Python str.
TEST(TraversalOptions, RefusedTextIsCutAndEscaped) {
  // Far longer than the 64 characters a preview keeps, so the row fails if the text is echoed
  // whole.
  const std::string huge(100000, 'd');
  // The ellipsis stands inside the quotes and the count after them; the count is the full length,
  // 100000, not the 64 characters shown.
  const std::string cut = "\"" + std::string(64, 'd') + "\u2026\" (100000 chars)";
  // The rows cover both a cut text and short texts that need escaping. In the latter a quote, a
  // backslash and a newline each come out as a two-character escape.
  const struct {
    const char* key;
    Value value;
    std::string want;
  } cases[] = {
      {"repeat.order", S(huge),
       "Invalid value for option 'repeat.order': expected \"bfs\" or \"dfs\", got " + cut},
      {"memory.limit", S(huge),
       "Invalid value for option 'memory.limit': expected a positive integer number of bytes "
       "or \"auto\", got " + cut},
      {"repeat.order", S("a\"b\\c\nd"),
       "Invalid value for option 'repeat.order': expected \"bfs\" or \"dfs\", got "
       "\"a\\\"b\\\\c\\nd\""},
      {"optimizer.disabled", list({S("x\"y")}),
       "Invalid value for option 'optimizer.disabled': unknown optimizer rule \"x\\\"y\"; "
       "valid names are: where_unnest, add_property_fold, filter_reorder, has_id_pushdown, "
       "source_filter_pushdown, barrier_pushdown, group_count_pushdown, count_pushdown, "
       "lazy_barrier, all"},
  };
  // Streams the key because a mismatch between two long messages is hard to place otherwise.
  for (const auto& c : cases) EXPECT_EQ(error_of(opts({{c.key, c.value}})), c.want) << c.key;
}

// The byte 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that ends too early
// here. Each bad byte becomes its own U+FFFD, so "a" is followed by two of them.
TEST(TraversalOptions, RefusedInvalidUtf8IsReplaced) {
  for (const char* key : {"repeat.order", "memory.limit"}) {
    const std::string message = error_of(opts({{key, S("a\xff\xc3")}}));
    // Looks only for the echoed part, since the two keys describe the expected value in different
    // words.
    EXPECT_NE(message.find("got \"a\ufffd\ufffd\""), std::string::npos) << message;
  }
}

// One map sets many keys at once, each in a form that is less obvious than the plain one: other
// letter case, a whole float, an extreme integer. It also holds a key that no option uses, which
// must not make the read fail.
TEST(TraversalOptions, AcceptedForms) {
  Result<TraversalOptions> r = traversal_options_from_map(
      opts({{"evaluationTimeout", Value::integer(1500)},
            {"repeat.order", S("DFS")},
            {"repeat.max_loops", Value::float64(7.0)},
            {"optimizer.disabled", list({S("all")})},
            {"path.analysis", S("no")},
            {"bulk.one", Value::boolean(true)},
            {"traversal.max_traversers", Value::integer(9223372036854775807)},
            {"random.seed", Value::integer(-1)},
            {"render.spelling", S("CAMEL")},
            {"memory.limit", Value::integer(1 << 20)},
            {"some.other.key", S("ignored")}}),
      {});
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  // 1500 milliseconds split into 1 second and 500000000 nanoseconds.
  EXPECT_EQ(r->timeout, (ClockTime{1, 500000000}));
  EXPECT_EQ(r->repeat_order, RepeatOrder::kDfs);
  // The float 7.0 is accepted as a count because it is whole; 1.5 is refused in the table above.
  EXPECT_EQ(r->repeat_max_loops, 7u);
  // "all" is expanded into the nine single rule names and is not itself counted as an entry.
  EXPECT_EQ(r->optimizer_disabled.size(), 9u);
  // The string "no" neither switches path analysis off nor raises an error. This differs from
  // bulk.merge, which refuses anything but a boolean.
  EXPECT_TRUE(r->path_analysis);
  EXPECT_TRUE(r->bulk_one);
  // The largest signed 64-bit integer passes through unchanged.
  EXPECT_EQ(r->max_traversers, 9223372036854775807u);
  // A negative seed is kept by its bit pattern, so -1 becomes 64 one bits.
  EXPECT_EQ(r->random_seed, 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(r->spelling, Spelling::kCamel);
  // A byte count for memory.limit selects the estimating mode; the count itself, 1048576, becomes
  // the limit.
  EXPECT_EQ(r->memory_budget.mode, BudgetMode::kEstimating);
  EXPECT_EQ(r->memory_budget.limit, 1u << 20);

  // Zero turns the time limit off instead of expiring at once, and 4294967295 is the largest loop
  // count that is still accepted.
  Result<TraversalOptions> zero =
      traversal_options_from_map(opts({{"evaluationTimeout", Value::integer(0)},
                                        {"repeat.max_loops", Value::integer(4294967295)}}),
                                 {});
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->timeout.has_value());
  EXPECT_EQ(zero->repeat_max_loops, 4294967295u);

  // A whole float up to 2^64 saturates; the deadline logic treats it as far away.
  Result<TraversalOptions> huge = traversal_options_from_map(
      opts({{"evaluationTimeout", Value::float64(18446744073709551616.0)}}), {});
  ASSERT_TRUE(huge.has_value());
  // 2^64 is one more than the field can hold. It must stop at the maximum: wrapping round to 0
  // would look like the setting for no time limit.
  EXPECT_EQ(huge->timeout->as_millis(), 0xFFFFFFFFFFFFFFFFu);
}

// Covers the three ways a policy takes part: it supplies a value, it forbids the query to set a
// key, and its own values are validated.
TEST(TraversalOptions, LockedKeysAndPolicyDefaults) {
  graph::ExecutionPolicy policy;
  policy.defaults.insert("repeat.max_loops", Value::integer(50));
  // The lock alone raises no error; it matters only once the query's map holds the key.
  policy.locked.push_back("repeat.max_loops");
  // The policy's value applies when the query does not set the key.
  Result<TraversalOptions> r = traversal_options_from_map({}, policy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->repeat_max_loops, 50u);
  // Setting it fails even with the policy's own value.
  EXPECT_EQ(error_of(opts({{"repeat.max_loops", Value::integer(50)}}), policy),
            "Option 'repeat.max_loops' is locked by this instance's execution policy and "
            "cannot be set by a query");
  // A malformed host default is reported under its key.
  graph::ExecutionPolicy bad;
  // Host defaults pass the same checks as query values, and the message does not say that the
  // value came from the policy.
  bad.defaults.insert("bulk.merge", S("no"));
  EXPECT_EQ(error_of({}, bad),
            "Invalid value for option 'bulk.merge': expected true or false, got string \"no\"");
}

// A limit the host set is a ceiling: a query may set it lower or equal,
// never higher, and "off" (a timeout of 0) counts as the highest.
TEST(TraversalOptions, HostLimitsCanOnlyBeLowered) {
  // The host value goes into the policy, and the other two are tried against it as query settings.
  // The lower one may equal the host's and must pass; the higher one must be refused.
  struct Case {
    const char* key;
    Value host;
    Value lower;
    Value higher;
  };
  // Each numeric limit has at least one row. The float 1e9 against a host integer of 1000 shows
  // that the comparison is by amount, whatever the number's type, and 2^62 is a raise that still
  // fits a signed integer.
  const Case cases[] = {
      {"evaluationTimeout", Value::integer(500), Value::integer(100), Value::integer(0)},
      {"evaluationTimeout", Value::integer(500), Value::integer(500), Value::integer(501)},
      {"repeat.max_loops", Value::integer(50), Value::integer(10), Value::integer(51)},
      {"bulk.max_expansion", Value::integer(1000), Value::integer(999), Value::integer(1001)},
      {"traversal.max_traversers", Value::integer(1000), Value::integer(1), Value::float64(1e9)},
      {"traversal.max_value_depth", Value::integer(16), Value::integer(8), Value::integer(17)},
      {"traversal.max_materialized_bytes", Value::integer(1 << 20), Value::integer(1 << 10),
       Value::integer(1 << 21)},
      {"traversal.max_string_bytes", Value::integer(1 << 20), Value::integer(1 << 20),
       Value::integer(std::int64_t{1} << 62)},
      {"memory.limit", Value::integer(16 << 20), Value::integer(8 << 20), Value::integer(std::int64_t{1} << 62)},
  };
  for (const Case& c : cases) {
    // The key marks a failure's row, except that evaluationTimeout has two rows; there the printed
    // values tell them apart.
    SCOPED_TRACE(c.key);
    // A fresh policy for each row keeps one key's ceiling from affecting the next row.
    graph::ExecutionPolicy policy;
    policy.defaults.insert(c.key, value::clone_value(c.host));
    EXPECT_EQ(error_of(opts({{c.key, value::clone_value(c.lower)}}), policy), "<ok>");
    const std::string refused = error_of(opts({{c.key, value::clone_value(c.higher)}}), policy);
    // Only the start and one later phrase are checked, because the text between them depends on
    // the key and its limit.
    EXPECT_TRUE(refused.starts_with("Invalid value for option '" + std::string(c.key) + "': the host limits "))
        << refused;
    EXPECT_NE(refused.find("a query may lower it but not raise it"), std::string::npos) << refused;
    // Without the host's value the same setting is the query's to make.
    EXPECT_EQ(error_of(opts({{c.key, value::clone_value(c.higher)}})), "<ok>");
  }
  // The memory budget is compared as resolved: a headroom beside a host
  // byte count changes nothing, and "auto" may not lift a byte count.
  graph::ExecutionPolicy policy;
  // 16 << 20 is 16777216 bytes, the ceiling for both reads that follow.
  policy.defaults.insert("memory.limit", Value::integer(16 << 20));
  EXPECT_EQ(error_of(opts({{"memory.headroom", Value::integer(0)}}), policy), "<ok>");
  Result<TraversalOptions> r = traversal_options_from_map(opts({{"memory.limit", Value::integer(1 << 20)}}), policy);
  ASSERT_TRUE(r.has_value());
  // The query's lower limit of 1048576 bytes takes effect; the host's figure serves as a ceiling
  // and is not kept in its place.
  EXPECT_EQ(r->memory_budget.limit, std::uint64_t{1} << 20);
}

// All three settings in the first map are bad, and bulk.merge is reported although it is written
// last. A caller therefore gets the same error for the same settings however the map was filled.
TEST(TraversalOptions, FirstFailingKeyInTheFixedOrderWins) {
  // render.spelling is read after evaluationTimeout and bulk.merge, before
  // the depth limit; the map's own order does not matter.
  EXPECT_EQ(error_of(opts({{"traversal.max_value_depth", Value::integer(0)},
                           {"render.spelling", S("x")},
                           {"bulk.merge", Value::integer(1)}})),
            "Invalid value for option 'bulk.merge': expected true or false, got value 1");
  // A lock is checked when its key's turn comes, not in a pass beforehand. The depth limit is read
  // before the locked string limit, so its bad value is reported and the lock error never appears.
  graph::ExecutionPolicy policy;
  policy.locked.push_back("traversal.max_string_bytes");
  EXPECT_EQ(error_of(opts({{"traversal.max_string_bytes", Value::integer(1)},
                           {"traversal.max_value_depth", Value::integer(0)}}),
                     policy),
            "Invalid value for option 'traversal.max_value_depth': expected a positive integer "
            "number of levels, got 0");
}

// Checks the strict and the tolerant reading of a spelling, then two keys on each side of the
// administrative divide.
TEST(TraversalOptions, SpellingAndAdministrativeKeys) {
  EXPECT_EQ(parse_spelling("Camel"), Spelling::kCamel);
  EXPECT_EQ(parse_spelling("SNAKE"), Spelling::kSnake);
  // A longer text that merely begins with a valid name is refused; the whole text has to match.
  EXPECT_FALSE(parse_spelling("snake_case").has_value());
  EXPECT_EQ(spelling_of_options(opts({{"render.spelling", S("camel")}})), Spelling::kCamel);
  // A value of the wrong type falls back to snake here instead of giving an error, as this
  // function has no way to report one.
  EXPECT_EQ(spelling_of_options(opts({{"render.spelling", Value::integer(1)}})),
            Spelling::kSnake);
  EXPECT_TRUE(is_administrative_option("evaluationTimeout"));
  EXPECT_TRUE(is_administrative_option("memory.headroom"));
  // These two change how results are grouped or spelled rather than raise a limit, and need no
  // administrative right.
  EXPECT_FALSE(is_administrative_option("bulk.one"));
  EXPECT_FALSE(is_administrative_option("render.spelling"));
}

// The key in each message is the one a user would set to change that limit.
TEST(LimitErrors, NameTheirOptionKeys) {
  // The depth error is given no observed amount, so its text ends after the limit. The two byte
  // errors take the limit first and the amount reached second.
  EXPECT_EQ(value_depth_limit_error(128)->message(),
            "Resource limit 'traversal.max_value_depth' exceeded (limit 128)");
  EXPECT_EQ(string_bytes_limit_error(16, 20)->message(),
            "Resource limit 'traversal.max_string_bytes' exceeded (limit 16, reached 20)");
  EXPECT_EQ(materialized_bytes_limit_error(1, 2)->message(),
            "Resource limit 'traversal.max_materialized_bytes' exceeded (limit 1, reached 2)");
}

}  // namespace
}  // namespace knotwarden::traversal
