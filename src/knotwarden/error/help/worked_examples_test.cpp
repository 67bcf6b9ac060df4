#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error {
namespace {

using Steps = std::vector<std::string>;

struct Case {
  const char* name;
  std::string actual;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(WorkedExampleHelp, JoinAndSplitStepTexts) {
  EXPECT_EQ(join_step_texts(Steps{}), "");
  EXPECT_EQ(join_step_texts(Steps{"v()", "glob_path(\"**\", {max_depth: 3})", "project(\"a\", {x: 1})"}),
            "v().glob_path(\"**\", #{max_depth: 3}).project(\"a\", #{x: 1})");
  // A map that does not follow a quoted argument stays as written.
  EXPECT_EQ(join_step_texts(Steps{"inject({a: 1})"}), "inject({a: 1})");
  EXPECT_EQ(insert_after_first_step(Steps{"v(\"1\")", "out()"}, "limit(1000)"), "v(\"1\").limit(1000).out()");

  auto split = split_glob_path_step("glob_path(\"**/*.rs\", {max_depth: 3})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "glob_path(\"**/*.rs\"");
  EXPECT_EQ(split->second, ", {max_depth: 3})");
  split = split_glob_path_step(R"(glob_path("a\"b", {x: 1}))");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, R"(glob_path("a\"b")");
  EXPECT_FALSE(split_glob_path_step("glob_path(\"**"));  // no closing quote
  EXPECT_FALSE(split_glob_path_step("glob_path(\""));    // 11 characters
  EXPECT_FALSE(split_glob_path_step("values(\"name\")"));
}

TEST(WorkedExampleHelp, Timeout) {
  const Steps plain{"v()", "out()", "out()", "count()"};
  const Steps glob{"v(\"1\")", "glob_path(\"**/*.rs\")", "count()"};
  const Steps glob_map{"v()", "glob_path(\"**\", {label: 1})"};
  const Steps repeat{"v(\"1\")", "repeat(__.out())", "times(3)"};
  const Steps no_nav{"v()", "has(\"name\", \"x\")", "count()"};
  expect_all({
      {"default steps", timeout_help(5000, std::nullopt),
       "The traversal ran longer than its evaluationTimeout budget of 5000 ms. The "
       "budget is checked between steps, every 1024 traversers and every 1024 values "
       "a step materializes (fold(), group(), order(), a terminal list); the step "
       "named above is the one that was running.\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v().has_label(\"<label>\").out().out().count().\n"
       "Cap the stream before it fans out with limit(), for example g.v().limit(1000).out().out().count().\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 10000).v().out().out().count(). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example "
       "g.v().out().out().count().execute(#{profile: "
       "true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."},
      {"given steps", timeout_help(5000, plain),
       "The traversal ran longer than its evaluationTimeout budget of 5000 ms. The "
       "budget is checked between steps, every 1024 traversers and every 1024 values "
       "a step materializes (fold(), group(), order(), a terminal list); the step "
       "named above is the one that was running.\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v().has_label(\"<label>\").out().out().count().\n"
       "Cap the stream before it fans out with limit(), for example g.v().limit(1000).out().out().count().\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 10000).v().out().out().count(). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example "
       "g.v().out().out().count().execute(#{profile: "
       "true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."},
      {"glob advice", timeout_help(250, glob),
       "The traversal ran longer than its evaluationTimeout budget of 250 ms. The "
       "budget is checked between steps, every 1024 traversers and every 1024 values "
       "a step materializes (fold(), group(), order(), a terminal list); the step "
       "named above is the one that was running.\n"
       "Bound the '**' walk of glob_path() with max_depth, the deepest level below "
       "the start vertex it visits, for example g.v(\"1\").glob_path(\"**/*.rs\", #{max_depth: "
       "3}).count().\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v(\"1\").has_label(\"<label>\").glob_path(\"**/*.rs\").count().\n"
       "Cap the stream before it fans out with limit(), for example "
       "g.v(\"1\").limit(1000).glob_path(\"**/*.rs\").count().\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 500).v(\"1\").glob_path(\"**/*.rs\").count(). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example "
       "g.v(\"1\").glob_path(\"**/*.rs\").count().execute(#{profile: "
       "true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."},
      {"glob advice into a map", timeout_help(250, glob_map),
       "The traversal ran longer than its evaluationTimeout budget of 250 ms. The "
       "budget is checked between steps, every 1024 traversers and every 1024 values "
       "a step materializes (fold(), group(), order(), a terminal list); the step "
       "named above is the one that was running.\n"
       "Bound the '**' walk of glob_path() with max_depth, the deepest level below "
       "the start vertex it visits, for example g.v().glob_path(\"**\", #{max_depth: "
       "3, label: 1}).\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v().has_label(\"<label>\").glob_path(\"**\", "
       "#{label: 1}).\n"
       "Cap the stream before it fans out with limit(), for example g.v().limit(1000).glob_path(\"**\", "
       "#{label: 1}).\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 500).v().glob_path(\"**\", "
       "#{label: 1}). It is an administrative option: a script whose host restricts "
       "it needs Update on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example g.v().glob_path(\"**\", "
       "#{label: 1}).execute(#{profile: true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."},
      {"repeat advice", timeout_help(1, repeat),
       "The traversal ran longer than its evaluationTimeout budget of 1 ms. The budget "
       "is checked between steps, every 1024 traversers and every 1024 values a step "
       "materializes (fold(), group(), order(), a terminal list); the step named above "
       "is the one that was running.\n"
       "Bound every repeat() loop with times() or until(), and skip cycles with simple_path() "
       "in its body, for example g.v().repeat(__.out().simple_path()).times(3) or "
       "g.v().repeat(__.out().simple_path()).until(__.has(\"name\", \"<value>\")).\n"
       "Equal traversers are merged automatically inside repeat(), so a loop over "
       "converging paths stays cheap; path() and simple_path() record full paths, "
       "which prevents the merge and keeps exponential path counts expensive, so leave "
       "them out when you only need the reached elements or a count. A sack merge "
       "operator or with_bulk(false) turns automatic merging off: add barrier() inside "
       "the loop body, for example g.v().repeat(__.out().barrier()).times(3).count().\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v(\"1\").has_label(\"<label>\").repeat(__.out()).times(3).\n"
       "Cap the stream before it fans out with limit(), for example "
       "g.v(\"1\").limit(1000).repeat(__.out()).times(3).\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 2).v(\"1\").repeat(__.out()).times(3). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example "
       "g.v(\"1\").repeat(__.out()).times(3).execute(#{profile: "
       "true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."},
      {"no adjacent navigation", timeout_help(0, no_nav),
       "The traversal ran longer than its evaluationTimeout budget of 0 ms. The budget "
       "is checked between steps, every 1024 traversers and every 1024 values a step "
       "materializes (fold(), group(), order(), a terminal list); the step named above "
       "is the one that was running.\n"
       "Merge duplicate traversers: barrier() merges equal traversers so later steps "
       "process each distinct one once, for example g.v().out().barrier().out().barrier().out().count().\n"
       "Narrow the start set with has_label() or has_id(), for example "
       "g.v().has_label(\"<label>\").has(\"name\", "
       "\"x\").count().\n"
       "Cap the stream before it fans out with limit(), for example g.v().limit(1000).has(\"name\", "
       "\"x\").count().\n"
       "Or raise the budget: g.with(\"evaluationTimeout\", 1).v().has(\"name\", \"x\").count(). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "To see which step spends the time, run it with execute() and a profile: the "
       "profile up to the timed-out step comes back with the error, for example g.v().has(\"name\", "
       "\"x\").count().execute(#{profile: true}).\n"
       "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
       "is rolled back."},
  });
  // The doubled budget saturates; a bounded or pattern-free walk gets no glob advice.
  EXPECT_NE(timeout_help(9223372036854775808ull, plain).find("\"evaluationTimeout\", 18446744073709551615)"),
            std::string::npos);
  EXPECT_EQ(timeout_help(1, Steps{"v()", "glob_path(\"**\", {max_depth: 5})"}).find("Bound the '**'"),
            std::string::npos);
  EXPECT_EQ(timeout_help(1, Steps{"v()", "glob_path(\"a/*\")"}).find("Bound the '**'"), std::string::npos);
}

TEST(WorkedExampleHelp, RepeatLimit) {
  expect_all({
      {"no steps", repeat_limit_help(10000, std::nullopt, "__.out()", std::nullopt),
       "The loop ran 10000 iterations without stopping: it walks a cycle, or nothing "
       "ends it.\n"
       "Bound the number of iterations with times(), for example repeat(__.out()).times(3).\n"
       "Stop at a target with until(), for example repeat(__.out()).until(__.has(\"name\", "
       "\"<value>\")).\n"
       "On a cyclic graph, drop the paths that revisit an element with simple_path(), "
       "for example repeat(__.out().simple_path()).\n"
       "Equal traversers are merged automatically inside repeat(), but path() and "
       "simple_path() record full paths and prevent that merge, so exponential path "
       "counts stay expensive with them. A sack merge operator or with_bulk(false) "
       "turns automatic merging off: add barrier() inside the loop body, for example "
       "repeat(__.out().barrier()).\n"
       "Or raise the limit: g.with(\"repeat.max_loops\", 20000).v().repeat(__.out()). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "On a tree-shaped graph (directories, org charts, categories), walk the levels "
       "below a vertex with glob_path() instead: it follows outgoing edges along a "
       "pattern, prunes branches that cannot match and stops on cycles without a loop "
       "limit, for example g.v().glob_path(\"**/*.rs\").by(\"name\"), or "
       "g.v().glob_path(\"**\").by(\"name\") "
       "for every level below; bound how deep it walks with max_depth, for example "
       "g.v().glob_path(\"**\", #{max_depth: 3}).by(\"name\")."},
      {"named loop with steps",
       repeat_limit_help(4294967295u, std::string("l"), "__.both()",
                         Steps{"v(\"1\")", "out()", "repeat(__.both())", "times(3)"}),
       "The loop ran 4294967295 iterations without stopping: it walks a cycle, or "
       "nothing ends it.\n"
       "Bound the number of iterations with times(), for example repeat(\"l\", __.both()).times(3).\n"
       "Stop at a target with until(), for example repeat(\"l\", __.both()).until(__.has(\"name\", "
       "\"<value>\")).\n"
       "On a cyclic graph, drop the paths that revisit an element with simple_path(), "
       "for example repeat(\"l\", __.both().simple_path()).\n"
       "Equal traversers are merged automatically inside repeat(), but path() and "
       "simple_path() record full paths and prevent that merge, so exponential path "
       "counts stay expensive with them. A sack merge operator or with_bulk(false) "
       "turns automatic merging off: add barrier() inside the loop body, for example "
       "repeat(\"l\", __.both().barrier()).\n"
       "Or raise the limit: g.with(\"repeat.max_loops\", "
       "4294967295).v(\"1\").out().repeat(__.both()).times(3). "
       "It is an administrative option: a script whose host restricts it needs Update "
       "on that Option to set it.\n"
       "On a tree-shaped graph (directories, org charts, categories), walk the levels "
       "below a vertex with glob_path() instead: it follows outgoing edges along a "
       "pattern, prunes branches that cannot match and stops on cycles without a loop "
       "limit, for example g.v(\"1\").out().glob_path(\"**/*.rs\").by(\"name\"), or "
       "g.v(\"1\").out().glob_path(\"**\").by(\"name\") "
       "for every level below; bound how deep it walks with max_depth, for example "
       "g.v(\"1\").out().glob_path(\"**\", #{max_depth: 3}).by(\"name\")."},
      {"loop first", repeat_limit_help(7, std::nullopt, "__.out()", Steps{"repeat(__.out())", "v({a: 1})"}),
       "The loop ran 7 iterations without stopping: it walks a cycle, or nothing ends "
       "it.\n"
       "Bound the number of iterations with times(), for example repeat(__.out()).times(3).\n"
       "Stop at a target with until(), for example repeat(__.out()).until(__.has(\"name\", "
       "\"<value>\")).\n"
       "On a cyclic graph, drop the paths that revisit an element with simple_path(), "
       "for example repeat(__.out().simple_path()).\n"
       "Equal traversers are merged automatically inside repeat(), but path() and "
       "simple_path() record full paths and prevent that merge, so exponential path "
       "counts stay expensive with them. A sack merge operator or with_bulk(false) "
       "turns automatic merging off: add barrier() inside the loop body, for example "
       "repeat(__.out().barrier()).\n"
       "Or raise the limit: g.with(\"repeat.max_loops\", 14).repeat(__.out()).v({a: "
       "1}). It is an administrative option: a script whose host restricts it needs "
       "Update on that Option to set it.\n"
       "On a tree-shaped graph (directories, org charts, categories), walk the levels "
       "below a vertex with glob_path() instead: it follows outgoing edges along a "
       "pattern, prunes branches that cannot match and stops on cycles without a loop "
       "limit, for example g.v().glob_path(\"**/*.rs\").by(\"name\"), or "
       "g.v().glob_path(\"**\").by(\"name\") "
       "for every level below; bound how deep it walks with max_depth, for example "
       "g.v().glob_path(\"**\", #{max_depth: 3}).by(\"name\")."},
  });
}

TEST(WorkedExampleHelp, ResourceLimit) {
  expect_all({
      {"memory", resource_limit_help("memory.limit", 1000, 1500),
       "The traversal would take the memory in use over the memory budget 'memory.limit' "
       "(1000 bytes); it reached 1500 bytes, so it was stopped and everything it changed "
       "was rolled back, instead of the process running out of memory. The figure "
       "is the process's live heap when the host installs the tracking allocator (the "
       "knotwarden command line does), else the engine's estimate: the graph's footprint "
       "(see g.memory_usage()) plus what the traversal holds and adds. Make the traversal "
       "hold less: count() instead of fold(), for example g.v().repeat(__.both()).times(8).count(); "
       "dedup() or limit(n) before a materializing step, for example g.v().out().dedup().fold(); "
       "bound a loop that grows its value, for example g.inject(1).repeat(__.path()).times(10).count(); "
       "write in smaller batches, for example g.v().has_label(\"person\").limit(1000).property(\"seen\", "
       "true). When the graph itself is over the budget, every traversal fails at "
       "its first step: drop data you do not need under a raised budget, for example "
       "g.with(\"memory.limit\", 2000).v().has_label(\"tmp\").drop(), or give the host "
       "more memory. The budget is a host setting (off by default): the knotwarden "
       "command line takes --memory-limit <bytes|auto>, the Python binding Graph(memory_limit=...), "
       "a C++ host ExecutionPolicy::with_default(\"memory.limit\", bytes) or a preset "
       "of graph_scope_with_options; \"auto\" is the cgroup memory limit minus 'memory.headroom'. "
       "Setting it in a query is an administrative option: it needs Update on that "
       "Option, and is refused when the host locked it."},
      {"memory without values", resource_limit_help("memory.limit", std::nullopt, std::nullopt),
       "The traversal would take the memory in use over the memory budget 'memory.limit', "
       "so it was stopped and everything it changed was rolled back, instead of the "
       "process running out of memory. The figure is the process's live heap when "
       "the host installs the tracking allocator (the knotwarden command line does), "
       "else the engine's estimate: the graph's footprint (see g.memory_usage()) plus "
       "what the traversal holds and adds. Make the traversal hold less: count() instead "
       "of fold(), for example g.v().repeat(__.both()).times(8).count(); dedup() or "
       "limit(n) before a materializing step, for example g.v().out().dedup().fold(); "
       "bound a loop that grows its value, for example g.inject(1).repeat(__.path()).times(10).count(); "
       "write in smaller batches, for example g.v().has_label(\"person\").limit(1000).property(\"seen\", "
       "true). When the graph itself is over the budget, every traversal fails at "
       "its first step: drop data you do not need under a raised budget, for example "
       "g.with(\"memory.limit\", 1000000).v().has_label(\"tmp\").drop(), or give the host "
       "more memory. The budget is a host setting (off by default): the knotwarden "
       "command line takes --memory-limit <bytes|auto>, the Python binding Graph(memory_limit=...), "
       "a C++ host ExecutionPolicy::with_default(\"memory.limit\", bytes) or a preset "
       "of graph_scope_with_options; \"auto\" is the cgroup memory limit minus 'memory.headroom'. "
       "Setting it in a query is an administrative option: it needs Update on that "
       "Option, and is refused when the host locked it."},
      {"traversers", resource_limit_help("traversal.max_traversers", 10, 11),
       "The traversal kept more traversers alive between two steps than 'traversal.max_traversers' "
       "allows (10). This usually means an expansion such as out().out().out() or "
       "a repeat() multiplies the stream. Narrow it, for example "
       "g.v().has_label(\"person\").out().limit(100), "
       "aggregate with count() or group_count() instead of listing, or raise the limit "
       "when the traversal source is created, for example g.with(\"traversal.max_traversers\", "
       "20).v().out().out().count(). A host can lock this option with "
       "ExecutionPolicy::with_locked(\"traversal.max_traversers\"); "
       "9223372036854775807 is as good as unlimited. Setting it is an administrative "
       "option: a script whose host restricts it needs Update on that Option."},
      {"value depth", resource_limit_help("traversal.max_value_depth", 128, std::nullopt),
       "The traversal built or wrote a value that nests arrays, maps or paths deeper "
       "than 'traversal.max_value_depth' allows (128 levels). A repeat() whose body "
       "wraps its value again on every iteration (repeat(__.fold()), repeat(__.path()), "
       "repeat(__.group())) or a jpath(..) write with many segments does this. Bound "
       "the loop, for example g.inject(1).repeat(__.fold()).times(10).next(), write "
       "to a shorter path, or raise the limit when the traversal source is created, "
       "for example g.with(\"traversal.max_value_depth\", "
       "256).inject(1).repeat(__.fold()).times(200).count(). "
       "Deeply nested values are read recursively, so keep the limit well below the "
       "thousands. A host can lock this option with "
       "ExecutionPolicy::with_locked(\"traversal.max_value_depth\"). "
       "Setting it is an administrative option: a script whose host restricts it needs "
       "Update on that Option."},
      {"string", resource_limit_help("traversal.max_string_bytes", 16, 20),
       "A step built a string longer than 'traversal.max_string_bytes' allows (16 "
       "bytes); this one would be 20 bytes. replace(), concat(), conjoin() and format() "
       "can multiply the length of their input (replace() of a short text by a long "
       "one at every match, concat() of a string with itself in a loop); the limit "
       "stops them before the string is allocated, as 'script.max_string_size' does "
       "for the strings a script builds. Shorten the input or the replacement, for "
       "example g.v().values(\"name\").replace(\"a\", \"b\"), bound a loop that grows a "
       "string, for example g.inject(\"x\").repeat(__.concat(__.identity())).times(10), "
       "or raise the limit when the traversal source is created, for example "
       "g.with(\"traversal.max_string_bytes\", "
       "32).v().values(\"name\").replace(\"a\", \"aa\"). A host can lock this option with "
       "ExecutionPolicy::with_locked(\"traversal.max_string_bytes\"). Setting it is "
       "an administrative option: a script whose host restricts it needs Update on "
       "that Option."},
      {"materialized", resource_limit_help("traversal.max_materialized_bytes", 0, 9),
       "A step had to materialize a value or buffer larger than 'traversal.max_materialized_bytes' "
       "allows (0 bytes); this one needed at least 9 bytes, by the engine's size estimate. "
       "Steps that expand merged traversers into single items (fold(), aggregate(), "
       "store(), group() value lists, a terminal list) do this, and so does a repeat() "
       "whose body doubles its value on every iteration (repeat(__.path()), repeat(__.group())). "
       "Prefer a step that works on the multiplicity directly: count() instead of "
       "fold(), for example g.v().repeat(__.both()).times(8).count(); group_count() "
       "to see how often each result occurs, for example g.v().repeat(__.both()).times(8).group_count(); "
       "dedup() or limit(n) before the materializing step, for example "
       "g.v().repeat(__.both()).times(8).dedup().fold(); "
       "and bound a loop that grows its value, for example g.inject(1).repeat(__.path()).times(10).count(). "
       "If you have the memory, raise the limit when the traversal source is created, "
       "for example g.with(\"traversal.max_materialized_bytes\", 1).v().repeat(__.both()).times(8).fold(). "
       "A host can lock this option with ExecutionPolicy::with_locked(\"traversal.max_materialized_bytes\"). "
       "Setting it is an administrative option: a script whose host restricts it needs "
       "Update on that Option."},
      {"script depth", resource_limit_help("script.max_value_depth", 128, std::nullopt),
       "A value the script handed to the engine (a step argument such as inject(x) "
       "or property(\"k\", x), a parameter, or the script's result) nests arrays and "
       "maps deeper than 'script.max_value_depth' allows (128 levels). Deeply nested "
       "values are read recursively and would overflow the native stack, so the depth "
       "is bounded where a value enters the engine. Flatten the value, for example "
       "keep a list of items instead of wrapping a list in a list in a loop: let xs "
       "= []; for i in 0..10 { xs.push(i); } g.inject(xs).count(Scope.local).next(). "
       "A trusted host raises the limit with ScriptLimits::default().with_max_value_depth(256) "
       "passed to knotwarden::script::engine_with_limits(&limits, authorizer); the "
       "knotwarden command line takes --max-value-depth 256, the Python binding "
       "graph.set_limits(max_value_depth=256). "
       "ScriptLimits::unlimited() keeps this bound, because the native stack cannot "
       "be raised by configuration."},
      {"script", resource_limit_help("script.max_operations", 10000000, std::nullopt),
       "The script ran past its 'script.max_operations' limit of 10000000. Bound the "
       "loop or the data it builds. A trusted host raises the limit with "
       "ScriptLimits::default().with_max_operations(20000000) "
       "passed to knotwarden::script::engine_with_limits(&limits, authorizer), or "
       "removes all limits with ScriptLimits::unlimited(). The knotwarden command "
       "line takes --max-operations <n>, for example knotwarden --max-operations 20000000 "
       "-e 'g.v().count().next()'."},
      {"script without max", resource_limit_help("script.max_call_levels", std::nullopt, 3),
       "The script ran past its 'script.max_call_levels' limit. Bound the loop or "
       "the data it builds. A trusted host raises the limit with "
       "ScriptLimits::default().with_max_call_levels(1000000) "
       "passed to knotwarden::script::engine_with_limits(&limits, authorizer), or "
       "removes all limits with ScriptLimits::unlimited(). The knotwarden command "
       "line takes --max-call-levels <n>, for example knotwarden --max-call-levels "
       "1000000 -e 'g.v().count().next()'."},
      {"other key", resource_limit_help("graph.widgets", std::nullopt, std::nullopt),
       "The limit 'graph.widgets' was exceeded. Raise it through the option or configuration "
       "of the same name, for example g.with(\"graph.widgets\", 1000000).v().count()."},
      {"saturated", resource_limit_help("other", 9223372036854775808ull, 1),
       "The limit 'other' was exceeded. Raise it through the option or configuration "
       "of the same name, for example g.with(\"other\", 18446744073709551615).v().count()."},
  });
}

TEST(WorkedExampleHelp, GlobMaxDepth) {
  expect_all({
      {"no steps", glob_max_depth_help(std::nullopt),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\")."},
      {"zero", glob_max_depth_help(Steps{"v(\"r\")", "glob_path(\"**\", {max_depth: 0})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.v(\"r\").glob_path(\"**\", #{max_depth: 1})."},
      {"negative", glob_max_depth_help(Steps{"glob_path(\"*\", {max_depth: -5, prune: x})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.glob_path(\"*\", #{max_depth: 1, prune: x})."},
      {"too large", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: 99999999999})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.glob_path(\"**\", #{max_depth: 4294967295})."},
      {"in range", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: 7})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\")."},
      {"not a number", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: x})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\")."},
      {"lone minus", glob_max_depth_help(Steps{"glob_path(\"**\", {max_depth: -})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\")."},
      {"beyond 128 bits",
       glob_max_depth_help(
           Steps{"glob_path(\"**\", {max_depth: 999999999999999999999999999999999999999999})"}),
       "max_depth is the deepest level below the start vertex that glob_path() visits: "
       "the start vertex is level 0 and its children are level 1, so max_depth is "
       "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
       "example g.v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\")."},
  });
}

TEST(WorkedExampleHelp, RepeatModulator) {
  expect_all({
      {"prefix", repeat_modulator_help("times(2)", std::string("g.v().out()")),
       "Write the loop body with repeat(). Before repeat(), times(2) is checked before "
       "each iteration, for example g.v().out().times(2).repeat(__.out()); after it, "
       "times(2) is checked after each iteration, for example g.v().out().repeat(__.out()).times(2)."},
      {"bare source", repeat_modulator_help("times(2)", std::string("g.")),
       "Write the loop body with repeat(). Before repeat(), times(2) is checked before "
       "each iteration, for example g.times(2).repeat(__.out()); after it, times(2) "
       "is checked after each iteration, for example g.repeat(__.out()).times(2)."},
      {"no prefix", repeat_modulator_help("emit()", std::nullopt),
       "Write the loop body with repeat(). Before repeat(), emit() is checked before "
       "each iteration, for example g.v().emit().repeat(__.out()); after it, emit() "
       "is checked after each iteration, for example g.v().repeat(__.out()).emit()."},
  });
}

TEST(WorkedExampleHelp, AccessDenied) {
  AccessRequestBuf update_data{ActionKind::kUpdate, "", AccessResource{AccessResource::Data{}}};
  AccessRequestBuf read_option{ActionKind::kRead, "", AccessResource{AccessResource::Option{"bulk.merge"}}};
  AccessRequestBuf custom{ActionKind::kCustom, "audit", AccessResource{AccessResource::Custom{"ledger", {}}}};
  expect_all({
      {"update data", access_denied_help("drop", update_data),
       "'drop' needs Update Data, which the host running this script does not allow. "
       "Everything is allowed by default; the host decides with an Authorizer, for "
       "example the ready-made AccessPolicy::read_only().allow(ActionKind::Update, "
       "ResourceKind::Data) passed to script::engine_with_limits(..) and "
       "script::graph_scope_with_options(..) "
       "(or eval_value_with_limits), or GraphTraversalSource::with_authorizer(..) "
       "in C++. A query that may not change the host graph can still build its own: "
       "a graph the script builds itself is private and always writable, for example "
       "GraphSource::empty().add_v(\"x\").next() or a subgraph() result; remove drop() "
       "from the query to only read."},
      {"option", access_denied_help("with", read_option),
       "'with' needs Read Option(\"bulk.merge\"), which the host running this script "
       "does not allow. Everything is allowed by default; the host decides with an "
       "Authorizer, for example the ready-made AccessPolicy::read_only().allow(ActionKind::Read, "
       "ResourceKind::Option) passed to script::engine_with_limits(..) and "
       "script::graph_scope_with_options(..) "
       "(or eval_value_with_limits), or GraphTraversalSource::with_authorizer(..) "
       "in C++. The administrative g.with() options (the resource ceilings evaluationTimeout, "
       "repeat.max_loops, bulk.max_expansion, traversal.max_traversers and the engine "
       "switches optimizer.disabled, optimizer.enabled, path.analysis, bulk.merge) "
       "are the host's to set: remove the g.with(..) call; the host's settings apply."},
      {"custom", access_denied_help("audit", custom),
       "'audit' needs audit ledger, which the host running this script does not allow. "
       "Everything is allowed by default; the host decides with an Authorizer, for "
       "example the ready-made AccessPolicy::read_only().allow(ActionKind::Custom, "
       "ResourceKind::Custom) passed to script::engine_with_limits(..) and "
       "script::graph_scope_with_options(..) "
       "(or eval_value_with_limits), or GraphTraversalSource::with_authorizer(..) "
       "in C++."},
  });
}

TEST(WorkedExampleHelp, ConversionNames) {
  EXPECT_EQ(gtype_token_name("int64"), "LONG");
  EXPECT_EQ(gtype_token_name("number"), std::nullopt);
  EXPECT_EQ(conversion_call("null"), std::nullopt);
  EXPECT_EQ(conversion_call("number"), "as_number(GType.LONG)");
  EXPECT_EQ(conversion_note("float64"), std::nullopt);
  EXPECT_EQ(conversion_note("int64"), "as_number(GType.LONG) truncates a float toward zero.");
  EXPECT_EQ(gtype_token_name("map"), std::nullopt);
  EXPECT_TRUE(names_graph_element("a vertex or edge"));
  EXPECT_TRUE(names_graph_element("vertex"));
  EXPECT_FALSE(names_graph_element("a vertex or an edge"));
  EXPECT_FALSE(names_graph_element("vertexor edge"));
}

}  // namespace
}  // namespace knotwarden::error
