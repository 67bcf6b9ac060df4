// Help texts that rewrite the user's own traversal into ready-to-run
// examples (time-outs, loop limits, resource limits, glob_path() depth, loop
// modulators without a loop, access refusals), and the small text fragments that
// other help texts share.
#include <algorithm>
#include <array>
#include <limits>

#include "knotwarden/error/help/internal/help_texts.hpp"
#include "knotwarden/error/help/internal/help_util.hpp"
#include "knotwarden/error/help_text.hpp"

namespace knotwarden::error {

using internal::dec;
using internal::fill;

namespace {

// The two advice slots stand directly in front of "Merge duplicate traversers" with no line break
// in the template. Each advice text brings its own final line break, so an empty advice leaves no
// blank line behind. The names in angle brackets must match the pairs passed by timeout_help().
constexpr std::string_view kTimeoutText =
    "The traversal ran longer than its evaluationTimeout budget of <limit_ms> ms. "
    "The budget is checked between steps, every 1024 traversers and every 1024 "
    "values a step materializes (fold(), group(), order(), a terminal list); the "
    "step named above is the one that was running.\n"
    "<repeat_advice><glob_advice>Merge duplicate traversers: barrier() merges equal "
    "traversers so later steps process each distinct one once, for example g.<merged_example>.\n"
    "Narrow the start set with has_label() or has_id(), for example g.<narrowed_example>.\n"
    "Cap the stream before it fans out with limit(), for example g.<capped_example>.\n"
    "Or raise the budget: g.with(\"evaluationTimeout\", <doubled_limit>).<traversal>. "
    "It is an administrative option: a script whose host restricts it needs Update "
    "on that Option to set it.\n"
    "To see which step spends the time, run it with execute() and a profile: the "
    "profile up to the timed-out step comes back with the error, for example "
    "g.<traversal>.execute(#{profile: "
    "true}).\n"
    "If the traversal mutates the graph, nothing of it was applied: a failing traversal "
    "is rolled back.";
// Inserted whole when the traversal contains a repeat(). The final line break is needed because
// the next advice follows directly. "<value>" is not among the names timeout_help() passes; it
// marks the spot where readers put their own value.
constexpr std::string_view kRepeatAdvice =
    "Bound every repeat() loop with times() or until(), and skip cycles with simple_path() "
    "in its body, for example g.v().repeat(__.out().simple_path()).times(3) or "
    "g.v().repeat(__.out().simple_path()).until(__.has(\"name\", \"<value>\")).\n"
    "Equal traversers are merged automatically inside repeat(), so a loop over "
    "converging paths stays cheap; path() and simple_path() record full paths, "
    "which prevents the merge and keeps exponential path counts expensive, so leave "
    "them out when you only need the reached elements or a count. A sack merge "
    "operator or with_bulk(false) turns automatic merging off: add barrier() inside "
    "the loop body, for example g.v().repeat(__.out().barrier()).times(3).count().\n";
// Here "<traversal>" is the rewritten traversal with max_depth added, while the same name in
// kTimeoutText means the original one. timeout_help() fills this text on its own first, which
// keeps the two meanings apart.
constexpr std::string_view kGlobAdviceText =
    "Bound the '**' walk of glob_path() with max_depth, the deepest level below "
    "the start vertex it visits, for example g.<traversal>.\n";
// Shown when the given traversal has no two navigation steps in a row to put a barrier() between.
// It has no leading "g." because the template writes that itself.
constexpr std::string_view kDefaultMergedExample = "v().out().barrier().out().barrier().out().count()";

// "<looped>", "<simple>" and "<merged>" are bare repeat(..) calls without a source in front.
// "<start>" and "<traversal>" are written behind "g." or g.with(..) and therefore must not begin
// with "g." themselves.
constexpr std::string_view kRepeatLimitText =
    "The loop ran <max_loops> iterations without stopping: it walks a cycle, or "
    "nothing ends it.\n"
    "Bound the number of iterations with times(), for example <looped>.times(3).\n"
    "Stop at a target with until(), for example <looped>.until(__.has(\"name\", \"<value>\")).\n"
    "On a cyclic graph, drop the paths that revisit an element with simple_path(), "
    "for example <simple>.\n"
    "Equal traversers are merged automatically inside repeat(), but path() and "
    "simple_path() record full paths and prevent that merge, so exponential path "
    "counts stay expensive with them. A sack merge operator or with_bulk(false) "
    "turns automatic merging off: add barrier() inside the loop body, for example "
    "<merged>.\n"
    "Or raise the limit: g.with(\"repeat.max_loops\", <doubled>).<traversal>. It "
    "is an administrative option: a script whose host restricts it needs Update "
    "on that Option to set it.\n"
    "On a tree-shaped graph (directories, org charts, categories), walk the levels "
    "below a vertex with glob_path() instead: it follows outgoing edges along a "
    "pattern, prunes branches that cannot match and stops on cycles without a loop "
    "limit, for example g.<start>.glob_path(\"**/*.rs\").by(\"name\"), or "
    "g.<start>.glob_path(\"**\").by(\"name\") "
    "for every level below; bound how deep it walks with max_depth, for example "
    "g.<start>.glob_path(\"**\", #{max_depth: 3}).by(\"name\").";

// "<limit part>" and "<observed part>" touch the text before them without a space. Each clause
// brings its own leading space or semicolon, so the sentence still reads correctly when a figure
// is unknown and the clause is empty.
constexpr std::string_view kMemoryText =
    "The traversal would take the memory in use over the memory budget 'memory.limit'<limit "
    "part><observed part>, so it was stopped and everything it changed was rolled "
    "back, instead of the process running out of memory. The figure is the process's "
    "live heap when the host installs the tracking allocator (the Python module "
    "does not), else the engine's estimate: the graph's footprint (see g.memory_usage()) "
    "plus what the traversal holds and adds. Make the traversal hold less: count() "
    "instead of fold(), for example g.v().repeat(__.both()).times(8).count(); dedup() "
    "or limit(n) before a materializing step, for example g.v().out().dedup().fold(); "
    "bound a loop that grows its value, for example g.inject(1).repeat(__.path()).times(10).count(); "
    "write in smaller batches, for example g.v().has_label(\"person\").limit(1000).property(\"seen\", "
    "true). When the graph itself is over the budget, every traversal fails at "
    "its first step: drop data you do not need under a raised budget, for example "
    "g.with(\"memory.limit\", <suggested>).v().has_label(\"tmp\").drop(), or give the "
    "host more memory. The budget is a host setting (off by default): in Python "
    "Graph(memory_limit=<bytes or \"auto\">), also on Graph.load and Graph.recover; \"auto\" "
    "is the cgroup memory limit minus 'memory.headroom' (memory_headroom=). "
    "Setting it in a query is an administrative option: it needs Update on that "
    "Option, and is refused when the host locked it.";
// The number 9223372036854775807 in the text is the largest signed 64-bit integer.
constexpr std::string_view kTraversersText =
    "The traversal kept more traversers alive between two steps than 'traversal.max_traversers' "
    "allows<limit part>. This usually means an expansion such as out().out().out() "
    "or a repeat() multiplies the stream. Narrow it, for example "
    "g.v().has_label(\"person\").out().limit(100), "
    "aggregate with count() or group_count() instead of listing, or raise the limit "
    "when the traversal source is created, for example g.with(\"traversal.max_traversers\", "
    "<suggested>).v().out().out().count(). A host can lock this option with "
    "ExecutionPolicy::with_locked(\"traversal.max_traversers\"); "
    "9223372036854775807 is as good as unlimited. Setting it is an administrative "
    "option: a script whose host restricts it needs Update on that Option.";
constexpr std::string_view kValueDepthText =
    "The traversal built or wrote a value that nests arrays, maps or paths deeper "
    "than 'traversal.max_value_depth' allows<limit part>. A repeat() whose body "
    "wraps its value again on every iteration (repeat(__.fold()), repeat(__.path()), "
    "repeat(__.group())) or a jpath(..) write with many segments does this. Bound "
    "the loop, for example g.inject(1).repeat(__.fold()).times(10).next(), write "
    "to a shorter path, or raise the limit when the traversal source is created, "
    "for example g.with(\"traversal.max_value_depth\", "
    "<suggested>).inject(1).repeat(__.fold()).times(200).count(). "
    "Deeply nested values are read recursively, so keep the limit well below the "
    "thousands. A host can lock this option with "
    "ExecutionPolicy::with_locked(\"traversal.max_value_depth\"). "
    "Setting it is an administrative option: a script whose host restricts it needs "
    "Update on that Option.";
// Uses both optional clauses. With a limit of 100 and an observed size of 150, the start reads
// "allows (100 bytes); this one would be 150 bytes."
constexpr std::string_view kStringText =
    "A step built a string longer than 'traversal.max_string_bytes' allows<limit "
    "part><observed part>. replace(), concat(), conjoin() and format() can multiply "
    "the length of their input (replace() of a short text by a long one at every "
    "match, concat() of a string with itself in a loop); the limit stops them before "
    "the string is allocated, as 'script.max_string_size' does for the strings "
    "a script builds. Shorten the input or the replacement, for example "
    "g.v().values(\"name\").replace(\"a\", "
    "\"b\"), bound a loop that grows a string, for example "
    "g.inject(\"x\").repeat(__.concat(__.identity())).times(10), "
    "or raise the limit when the traversal source is created, for example "
    "g.with(\"traversal.max_string_bytes\", "
    "<suggested>).v().values(\"name\").replace(\"a\", \"aa\"). A host can lock this option "
    "with ExecutionPolicy::with_locked(\"traversal.max_string_bytes\"). Setting it "
    "is an administrative option: a script whose host restricts it needs Update "
    "on that Option.";
constexpr std::string_view kMaterializedText =
    "A step had to materialize a value or buffer larger than 'traversal.max_materialized_bytes' "
    "allows<limit part><observed part>, by the engine's size estimate. Steps that "
    "expand merged traversers into single items (fold(), aggregate(), store(), "
    "group() value lists, a terminal list) do this, and so does a repeat() whose "
    "body doubles its value on every iteration (repeat(__.path()), repeat(__.group())). "
    "Prefer a step that works on the multiplicity directly: count() instead of "
    "fold(), for example g.v().repeat(__.both()).times(8).count(); group_count() "
    "to see how often each result occurs, for example g.v().repeat(__.both()).times(8).group_count(); "
    "dedup() or limit(n) before the materializing step, for example "
    "g.v().repeat(__.both()).times(8).dedup().fold(); "
    "and bound a loop that grows its value, for example g.inject(1).repeat(__.path()).times(10).count(). "
    "If you have the memory, raise the limit when the traversal source is created, "
    "for example g.with(\"traversal.max_materialized_bytes\", "
    "<suggested>).v().repeat(__.both()).times(8).fold(). "
    "A host can lock this option with ExecutionPolicy::with_locked(\"traversal.max_materialized_bytes\"). "
    "Setting it is an administrative option: a script whose host restricts it needs "
    "Update on that Option.";
// Script limits are raised by the host through graph.set_limits(..), so the suggested number
// appears there and not in a g.with(..) call as in the traversal texts.
constexpr std::string_view kScriptDepthText =
    "A value the script handed to the engine (a step argument such as inject(x) "
    "or property(\"k\", x), a parameter, or the script's result) nests arrays and "
    "maps deeper than 'script.max_value_depth' allows<limit part>. Deeply nested "
    "values are read recursively and would overflow the native stack, so the depth "
    "is bounded where a value enters the engine. Flatten the value, for example "
    "keep a list of items instead of wrapping a list in a list in a loop: let xs "
    "= []; for i in 0..10 { xs.push(i); } g.inject(xs).count(Scope.local).next(). "
    "The host raises the limit of a graph with graph.set_limits(max_value_depth=<suggested>); "
    "graph.set_limits(unlimited=True) keeps this bound, because the native stack cannot be "
    "raised by configuration.";
// "<key>" is the full limit name and "<name>" the same name without "script.", because
// set_limits() is shown with bare parameter names.
constexpr std::string_view kScriptText =
    "The script ran past its '<key>' limit<limit part>. Bound the loop or the data "
    "it builds. The host raises the limit of a graph with graph.set_limits(<name>=<suggested>), "
    "or removes the script limits with graph.set_limits(unlimited=True).";
// Has no slot for a suggested value, since the text says that this bound cannot be raised.
constexpr std::string_view kCallLevelsText =
    "The script nested calls deeper than 'script.max_call_levels' allows<limit part>. "
    "It is a fixed bound that no setting raises (graph.set_limits(unlimited=True) keeps it), "
    "because each call level takes native stack. Write the recursion as a loop, for example "
    "let n = 0; for i in 0..100 { n += 1; } n in place of a function that calls itself "
    "a hundred times.";
constexpr std::string_view kPredicateNestingText =
    "and(), or() and not() nest a predicate at most <max> levels deep, a fixed bound that no option "
    "raises. Test many alternatives with one list instead of a chain: P.within([1, 2, 3]) in place "
    "of P.eq(1).or(P.eq(2)).or(P.eq(3)), and P.without([1, 2]) in place of a chain of and(P.neq(..)).";

// The fallback for limits without a text of their own. It mentions neither the maximum nor the
// observed value; the maximum has an effect just through the suggested number.
constexpr std::string_view kGenericLimitText =
    "The limit '<key>' was exceeded. Raise it through the option or configuration "
    "of the same name, for example g.with(\"<key>\", <suggested>).v().count().";

// Used when no glob_path() step of the traversal could be corrected. The map is already in the
// script form "#{", because this string does not pass through join_step_texts().
constexpr std::string_view kGlobDepthDefaultExample =
    "v(\"root\").glob_path(\"**/*.rs\", #{max_depth: 3}).by(\"name\")";
// The range 1 to 4294967295 stated here is the one glob_max_depth_help() corrects values into, so
// the text and those two bounds have to change together.
constexpr std::string_view kGlobDepthText =
    "max_depth is the deepest level below the start vertex that glob_path() visits: "
    "the start vertex is level 0 and its children are level 1, so max_depth is "
    "an integer from 1 to 4294967295. Leave it out to walk without a bound. For "
    "example g.<example>.";

constexpr std::string_view kRepeatModulatorText =
    "Write the loop body with repeat(). Before repeat(), <modulator> is checked "
    "before each iteration, for example <before>; after it, <modulator> is checked "
    "after each iteration, for example <after>.";

// "<extra>" follows the final period directly, which is why the kAccess texts below start with a
// space. Without an extra text the message simply ends at the period.
constexpr std::string_view kAccessDeniedText =
    "'<step>' needs <request>, which the host running this script does not allow. "
    "Everything is allowed by default; the host decides with the policy it passes, for "
    "example graph.execute(script, policy=AccessPolicy.read_only().allow(\"<action_key>\", "
    "\"<resource_key>\")).<extra>";
constexpr std::string_view kAccessDataRead =
    " Without reading data a script can only compute with its own values; it cannot "
    "traverse the host graph.";
// The one extra text with a slot of its own: it names the step to remove. The template adds the
// parentheses, so the step name is expected without them.
constexpr std::string_view kAccessDataWrite =
    " A query that may not change the host graph can still build its own: a graph "
    "the script builds itself is private and always writable, for example "
    "GraphSource::empty().add_v(\"x\").next() "
    "or a subgraph() result; remove <step>() from the query to only read.";
constexpr std::string_view kAccessSchema =
    " The schema is protected separately from the data: get_schema(), infer_schema(), "
    "validate_schema(..) and diff_schema(..) read it (Read), set_schema(..) and "
    "patch_schema(..) change it (Update).";
constexpr std::string_view kAccessDefinition =
    " The catalog of definitions (saved queries) is protected separately from the "
    "data: listing and reading a definition asks Read, defining one Create (Update "
    "to replace, move or describe it), removing one Delete, calling a saved query "
    "Execute.";
constexpr std::string_view kAccessFile =
    " File access (export_graphml, import_graphml, GraphSource::file, Vesk's import) "
    "is decided per file. When the host set a file root (policy.with_file_root(path)), "
    "use a relative path inside it, without '..'.";
constexpr std::string_view kAccessOption =
    " The administrative g.with() options (the resource ceilings evaluationTimeout, "
    "repeat.max_loops, bulk.max_expansion, traversal.max_traversers and the engine "
    "switches optimizer.disabled, optimizer.enabled, path.analysis, bulk.merge) "
    "are the host's to set: remove the g.with(..) call; the host's settings apply.";

// The beginning of a map argument as it follows a quoted pattern, in the step-text spelling
// without "#". It matches when max_depth is the first key of the map. join_step_texts() adds the
// "#" later, so comparisons with this marker have to happen before joining.
constexpr std::string_view kMaxDepthMarker = ", {max_depth: ";

// The opening parenthesis is part of each prefix, so "out(" does not match "out_e(..)", which has
// its own entry. The match is anchored at the start of the step, so a navigation call nested in an
// argument does not count.
bool is_navigation_step(std::string_view step) {
  static constexpr std::array<std::string_view, 10> kNavigation = {
      "out(", "in(", "both(", "out_e(", "in_e(", "both_e(", "out_v(", "in_v(", "both_v(", "other_v("};
  return std::ranges::any_of(kNavigation, [&](std::string_view p) { return step.starts_with(p); });
}

// Joins the first count steps with dots and leaves map arguments as they are. A count beyond the
// number of steps is cut to what exists, and 0 gives an empty string.
std::string join_plain(std::span<const std::string> steps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < steps.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(steps[i]);
  }
  return out;
}

// Reads the max_depth token at the start of `s`: the longest run of decimal
// digits, one leading "-" allowed. Answers its length and value, or no value
// when the token is empty, a lone "-", or does not fit 128 bits.
struct DepthToken {
  // Includes a leading "-" and is set even when valid is false, so it says how much text the token
  // occupies, not whether it can be used.
  size_t length = 0;
  bool valid = false;
  __int128 value = 0;
};

DepthToken read_depth_token(std::string_view s) {
  DepthToken tok;
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) i = 1;
  const size_t digits_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Stored before the checks below, so the early returns still report the full length. For a lone
  // "-" that is length 1 with valid left false.
  tok.length = i;
  if (i == digits_start) return tok;
  __int128 v = 0;
  // Negative numbers are built by subtracting each digit instead of negating at the end, so the
  // smallest 128-bit value can be reached without overflow. For "-12" the steps are -1 and then
  // -12.
  for (size_t k = digits_start; k < i; ++k) {
    const int d = s[k] - '0';
    // The builtins return true on overflow. The function then returns with valid still false,
    // while length already covers all the digits.
    if (__builtin_mul_overflow(v, 10, &v)) return tok;
    if (negative ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return tok;
  }
  tok.valid = true;
  tok.value = v;
  return tok;
}

}  // namespace

// Joins the steps with dots and turns each `", {` into `", #{`. The steps v("root") and
// glob_path("**", {max_depth: 3}) become v("root").glob_path("**", #{max_depth: 3}). No steps give
// an empty string.
std::string join_step_texts(std::span<const std::string> steps) {
  const std::string joined = join_plain(steps, steps.size());
  // A map argument that follows a quoted argument reads as a script map.
  static constexpr std::string_view kFrom = "\", {";
  std::string out;
  // Each replacement makes the text one character longer, so the extra 8 leave room for eight map
  // arguments before the string may have to grow.
  out.reserve(joined.size() + 8);
  size_t i = 0;
  while (true) {
    const size_t at = joined.find(kFrom, i);
    if (at == std::string::npos) {
      out.append(joined, i);
      break;
    }
    out.append(joined, i, at - i);
    out.append("\", #{");
    // Continues behind the matched text in the joined input, which is never modified, so each
    // occurrence is handled once and the loop moves forward.
    i = at + kFrom.size();
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> split_glob_path_step(std::string_view text) {
  static constexpr std::string_view kStart = "glob_path(\"";
  if (text.size() <= kStart.size() || !text.starts_with(kStart)) return std::nullopt;
  for (size_t i = kStart.size(); i < text.size(); ++i) {
    // Skips the character after a backslash, so an escaped quote inside the pattern is not taken
    // for the end of it.
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      return std::pair{std::string(text.substr(0, i + 1)), std::string(text.substr(i + 1))};
    }
  }
  return std::nullopt;
}

// Places the new step behind the source step: "limit(1000)" added to v().out() gives
// v().limit(1000).out(). The given steps stay unchanged because the work is done on a copy.
std::string insert_after_first_step(std::span<const std::string> steps, std::string_view step) {
  std::vector<std::string> copy(steps.begin(), steps.end());
  // An empty list has no position 1, so the offset drops to 0 and the new step becomes the whole
  // traversal.
  copy.insert(copy.begin() + (copy.empty() ? 0 : 1), std::string(step));
  return join_step_texts(copy);
}

// Derives the examples from the user's steps, or from v().out().out().count() when none are given,
// and fills them into kTimeoutText. The repeat and glob advice appear just when the traversal
// gives a reason for them.
std::string timeout_help(uint64_t limit_ms, const StepTexts& given) {
  static const std::vector<std::string> kDefault = {"v()", "out()", "out()", "count()"};
  const std::vector<std::string>& steps = (given && !given->empty()) ? *given : kDefault;
  const std::string traversal = join_step_texts(steps);

  std::string glob_advice;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto split = split_glob_path_step(steps[i]);
    // Passes over steps that are not glob_path() with a quoted pattern, patterns without "**", and
    // calls whose map already begins with max_depth, since advising a bound there would repeat
    // what the user wrote.
    if (!split || split->first.find("**") == std::string::npos ||
        split->second.starts_with(kMaxDepthMarker)) {
      continue;
    }
    const auto& [head, rest] = *split;
    std::vector<std::string> copy = steps;
    // If a map follows the pattern, max_depth becomes its first key: substr(3) drops the old ", {"
    // so that ", {a: 1})" turns into ", {max_depth: 3, a: 1})". Otherwise a new map goes in front
    // of the rest, and ")" turns into ", {max_depth: 3})".
    copy[i] = rest.starts_with(", {") ? head + ", {max_depth: 3, " + rest.substr(3)
                                      : head + ", {max_depth: 3}" + rest;
    glob_advice = fill(kGlobAdviceText, {{"<traversal>", join_step_texts(copy)}});
    // Just the first suitable glob_path() is rewritten, so the advice holds a single example.
    break;
  }

  // Searches the joined text, not the start of each step, so a repeat() nested in the argument of
  // another step brings in the advice as well.
  const std::string_view repeat_advice =
      traversal.find("repeat(") != std::string::npos ? kRepeatAdvice : std::string_view{};

  std::vector<std::string> merged;
  bool added = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    merged.push_back(steps[i]);
    // Puts barrier() between two neighbouring navigation steps. The default steps become
    // v().out().barrier().out().count(), while v().out().count() gets none and falls back to the
    // fixed example. The size check comes first so that the last step never looks past the end.
    if (i + 1 < steps.size() && is_navigation_step(steps[i]) && is_navigation_step(steps[i + 1])) {
      merged.emplace_back("barrier()");
      added = true;
    }
  }
  const std::string merged_example = added ? join_step_texts(merged) : std::string(kDefaultMergedExample);

  return fill(kTimeoutText, {{"<limit_ms>", dec(limit_ms)},
                             {"<repeat_advice>", repeat_advice},
                             {"<glob_advice>", glob_advice},
                             {"<merged_example>", merged_example},
                             {"<narrowed_example>", insert_after_first_step(steps, "has_label(\"<label>\")")},
                             {"<capped_example>", insert_after_first_step(steps, "limit(1000)")},
                             {"<doubled_limit>", dec(internal::doubled_limit(limit_ms))},
                             {"<traversal>", traversal}});
}

// Builds three variants of the user's loop from its body and name, then finds the part of the
// traversal in front of the loop for the glob_path() examples. The body is used as given:
// "__.out()" with the name "a" gives repeat("a", __.out().simple_path()), with the added step
// inside the loop.
std::string repeat_limit_help(uint32_t max_loops, const std::optional<std::string>& loop_name,
                              std::string_view body, const StepTexts& steps) {
  const std::string b(body);
  std::string looped, simple, merged;
  if (loop_name) {
    const std::string q = "repeat(\"" + *loop_name + "\", ";
    looped = q + b + ")";
    simple = q + b + ".simple_path())";
    merged = q + b + ".barrier())";
  } else {
    looped = "repeat(" + b + ")";
    simple = "repeat(" + b + ".simple_path())";
    merged = "repeat(" + b + ".barrier())";
  }
  // Doubles in 64 bits and then caps at the 32-bit maximum. A limit of 3000000000 gives 6000000000
  // and is capped to 4294967295; in 32 bits it would wrap around to 1705032704, below the current
  // limit.
  const uint64_t doubled = std::min<uint64_t>(uint64_t{max_loops} * 2, std::numeric_limits<uint32_t>::max());

  std::string traversal;
  std::string start = "v()";
  if (steps && !steps->empty()) {
    traversal = join_plain(*steps, steps->size());
    static constexpr std::array<std::string_view, 4> kLoopSteps = {"repeat(", "emit(", "until(", "times("};
    for (size_t i = 0; i < steps->size(); ++i) {
      const std::string& s = (*steps)[i];
      // emit(), until() and times() may stand before repeat() and belong to the loop, so the start
      // ends at whichever comes first. For v().has_label("dir").emit().repeat(..) it is
      // v().has_label("dir").
      if (std::ranges::any_of(kLoopSteps, [&](std::string_view p) { return s.starts_with(p); })) {
        // When the loop is the very first step there is nothing in front of it, and start keeps
        // its default "v()". The same default remains when no step begins a loop.
        if (i > 0) start = join_plain(*steps, i);
        break;
      }
    }
  } else {
    traversal = "v()." + looped;
  }
  return fill(kRepeatLimitText, {{"<max_loops>", dec(max_loops)},
                                 {"<looped>", looped},
                                 {"<simple>", simple},
                                 {"<merged>", merged},
                                 {"<doubled>", dec(doubled)},
                                 {"<traversal>", traversal},
                                 {"<start>", start}});
}

// Chooses a text by the name of the limit. Missing figures are allowed: without max the limit
// clause vanishes and the suggested value is 1000000, and without observed the clause about the
// reached size vanishes.
std::string resource_limit_help(std::string_view limit, std::optional<uint64_t> max,
                                std::optional<uint64_t> observed) {
  const std::string suggested = dec(max ? internal::doubled_limit(*max) : 1000000);
  const std::string max_text = max ? dec(*max) : std::string();
  const std::string observed_text = observed ? dec(*observed) : std::string();
  // Returns an empty string instead of a clause with a gap when there is no maximum. observed_part
  // below does the same for the observed value.
  auto limit_part = [&](std::string_view tmpl) {
    return max ? fill(tmpl, {{"<max>", max_text}}) : std::string();
  };
  auto observed_part = [&](std::string_view tmpl) {
    return observed ? fill(tmpl, {{"<observed>", observed_text}}) : std::string();
  };
  // Passes one common set of pairs, although a template may use just some of them. This lets the
  // branches below differ only in the template and the two clauses.
  auto text = [&](std::string_view tmpl, const std::string& lp, const std::string& op) {
    return fill(tmpl, {{"<limit part>", lp},
                       {"<observed part>", op},
                       {"<suggested>", suggested},
                       {"<key>", limit}});
  };
  if (limit == "memory.limit") {
    return text(kMemoryText, limit_part(" (<max> bytes)"), observed_part("; it reached <observed> bytes"));
  }
  if (limit == "traversal.max_traversers") return text(kTraversersText, limit_part(" (<max>)"), {});
  if (limit == "traversal.max_value_depth") {
    return text(kValueDepthText, limit_part(" (<max> levels)"), {});
  }
  if (limit == "traversal.max_string_bytes") {
    return text(kStringText, limit_part(" (<max> bytes)"),
                observed_part("; this one would be <observed> bytes"));
  }
  if (limit == "traversal.max_materialized_bytes") {
    return text(kMaterializedText, limit_part(" (<max> bytes)"),
                observed_part("; this one needed at least <observed> bytes"));
  }
  // This name contains a space and is not an option key. Its text takes the bare number and offers
  // no value to raise it to.
  if (limit == "predicate nesting") return fill(kPredicateNestingText, {{"<max>", max_text}});
  // This test and the one for script.max_call_levels must come before the "script." prefix test
  // below. Otherwise both limits would get the general script text, which says that
  // set_limits(unlimited=True) removes the limit, while their own texts say that it stays.
  if (limit == "script.max_value_depth") {
    return text(kScriptDepthText, limit_part(" (<max> levels)"), {});
  }
  if (limit == "script.max_call_levels") {
    return fill(kCallLevelsText, {{"<limit part>", limit_part(" (<max> levels)")}});
  }
  if (limit.starts_with("script.")) {
    // The number 7 is the length of "script.". For "script.max_string_size" with a maximum of
    // 1000, the text says "'script.max_string_size' limit of 1000" and shows
    // set_limits(max_string_size=..).
    return fill(kScriptText, {{"<key>", limit},
                              {"<limit part>", limit_part(" of <max>")},
                              {"<name>", limit.substr(7)},
                              {"<suggested>", suggested}});
  }
  return text(kGenericLimitText, {}, {});
}

// Corrects out-of-range max_depth values in the user's own traversal and shows the result. Unlike
// timeout_help(), it goes through all steps, so several glob_path() calls can be corrected in one
// example.
std::string glob_max_depth_help(const StepTexts& steps) {
  std::string example(kGlobDepthDefaultExample);
  if (steps && !steps->empty()) {
    std::vector<std::string> copy = *steps;
    bool changed = false;
    for (std::string& step : copy) {
      auto split = split_glob_path_step(step);
      if (!split || !split->second.starts_with(kMaxDepthMarker)) continue;
      // A view into split->second, which lives until the end of the iteration. split holds its own
      // copies of the text, so assigning to step further down does not disturb it.
      const std::string_view after = std::string_view(split->second).substr(kMaxDepthMarker.size());
      const DepthToken tok = read_depth_token(after);
      // Leaves the step alone when no usable number follows, for example when max_depth is given
      // by a name.
      if (!tok.valid) continue;
      std::string_view bound;
      // Moves the value to the nearest allowed bound: 0 or -5 becomes 1, and 4294967296 or more
      // becomes 4294967295. The 128-bit value lets numbers beyond 64 bits be compared here too. A
      // value within the range needs no correction, so the step is skipped.
      if (tok.value < 1) {
        bound = "1";
      } else if (tok.value >= __int128{4294967296}) {
        bound = "4294967295";
      } else {
        continue;
      }
      // Replaces the number alone and keeps what follows it, so further keys and the closing
      // brackets survive. glob_path("**", {max_depth: 0}) becomes glob_path("**", {max_depth: 1}).
      step = split->first + std::string(kMaxDepthMarker) + std::string(bound) +
             std::string(after.substr(tok.length));
      changed = true;
    }
    // If nothing was corrected, the default example stays, because repeating the user's unchanged
    // traversal would show no solution.
    if (changed) example = join_step_texts(copy);
  }
  return fill(kGlobDepthText, {{"<example>", example}});
}

// Shows the modulator on both sides of a repeat(). For times(3) without a prefix, the examples are
// g.v().times(3).repeat(__.out()) and g.v().repeat(__.out()).times(3).
std::string repeat_modulator_help(std::string_view modulator, const std::optional<std::string>& prefix) {
  const std::string p = prefix ? *prefix : std::string("g.v()");
  // The prefix may or may not end with a dot, so one is added just when it is missing; "g.v()" and
  // "g.v()." lead to the same example.
  const std::string sep = p.ends_with('.') ? "" : ".";
  const std::string m(modulator);
  const std::string before = p + sep + m + ".repeat(__.out())";
  const std::string after = p + sep + "repeat(__.out())." + m;
  return fill(kRepeatModulatorText, {{"<modulator>", m}, {"<before>", before}, {"<after>", after}});
}

namespace internal {

// The resource kind selects the closing paragraph, and for Data the action matters too. A Data
// action outside the four tested here, or a resource not listed, gets no such paragraph. Kinds are
// compared with their capital first letter, so the lower-case forms are made separately for the
// policy example.
std::string access_denied_help_text(std::string_view step, std::string_view request, std::string_view action,
                                    std::string_view resource) {
  std::string extra;
  if (resource == "Data") {
    if (action == "Read") {
      extra = kAccessDataRead;
    } else if (action == "Create" || action == "Update" || action == "Delete") {
      // Filled here on its own, because this text contains "<step>" itself. For the step add_v it
      // ends with "remove add_v() from the query to only read."
      extra = fill(kAccessDataWrite, {{"<step>", step}});
    }
  } else if (resource == "Schema") {
    extra = kAccessSchema;
  } else if (resource == "Definition") {
    extra = kAccessDefinition;
  } else if (resource == "File") {
    extra = kAccessFile;
  } else if (resource == "Option") {
    extra = kAccessOption;
  }
  // AccessPolicy.allow spells kinds in lower case ("update", "data").
  const auto lower = [](std::string_view kind) {
    std::string out(kind);
    // Converts just the letters A to Z, so the result does not depend on the process locale.
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
  };
  const std::string action_key = lower(action);
  const std::string resource_key = lower(resource);
  return fill(kAccessDeniedText, {{"<step>", step},
                                  {"<request>", request},
                                  {"<action>", action},
                                  {"<resource>", resource},
                                  {"<action_key>", action_key},
                                  {"<resource_key>", resource_key},
                                  {"<extra>", extra}});
}

}  // namespace internal

// Maps the engine's kind names to GType names, which differ for numbers: int64 is LONG and float64
// is DOUBLE. Kinds without an entry, such as "vertex" or the general "number", give no value, so
// callers must check. The returned views point to string literals and stay valid.
std::optional<std::string_view> gtype_token_name(std::string_view kind) {
  if (kind == "null") return "NULL";
  if (kind == "uuid") return "UUID";
  if (kind == "string") return "STRING";
  if (kind == "boolean") return "BOOLEAN";
  if (kind == "int64") return "LONG";
  if (kind == "float64") return "DOUBLE";
  return std::nullopt;
}

// Returns the call without a leading dot. Unlike gtype_token_name(), it accepts "number", which is
// treated like int64, while "null" has no conversion here.
std::optional<std::string_view> conversion_call(std::string_view kind) {
  if (kind == "uuid") return "cast(GType.UUID)";
  if (kind == "string") return "as_string()";
  if (kind == "boolean") return "as_bool()";
  if (kind == "int64" || kind == "number") return "as_number(GType.LONG)";
  if (kind == "float64") return "as_number(GType.DOUBLE)";
  return std::nullopt;
}

// Explains what a conversion from conversion_call() does to a value, for booleans and whole
// numbers. The conditions repeat the "int64" or "number" pairing used there, so the note fits the
// suggested call. Other kinds have no note.
std::optional<std::string_view> conversion_note(std::string_view kind) {
  if (kind == "boolean") {
    return "as_bool() turns 0 (and NaN) into false, any other number into true, and the "
           "texts true/false in any letter case; any other text is an error.";
  }
  if (kind == "int64" || kind == "number") {
    return "as_number(GType.LONG) truncates a float toward zero.";
  }
  return std::nullopt;
}

// Splits a list such as "string or vertex" at " or " and compares whole parts. "vertexProperty or
// edgeProperty" is therefore false even though it contains both words, while "computed or
// vertexProperty or vertex" is true at its third part. An empty string is false.
bool names_graph_element(std::string_view kinds) {
  static constexpr std::string_view kSep = " or ";
  size_t i = 0;
  while (true) {
    const size_t at = kinds.find(kSep, i);
    // The last part has no separator after it, so it runs to the end of the string; subtracting i
    // from npos would not give its length.
    const std::string_view part =
        kinds.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i);
    if (part == "vertex" || part == "edge") return true;
    if (at == std::string_view::npos) return false;
    i = at + kSep.size();
  }
}

}  // namespace knotwarden::error
