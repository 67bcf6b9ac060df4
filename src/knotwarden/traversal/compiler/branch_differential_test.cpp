// Random differential test of the filter and branching steps: traversals
// drawn from out/in/both, has/has_not, union, coalesce, optional, local,
// flat_map, choose and branch run on small random graphs through the driver
// with the optimizer's rules on and off, and against a reference walk that
// moves one traverser at a time over the test's own edge list. The three
// must give the same ids (compared as sorted lists: bulking may reorder).
// glob_path() gets the same treatment against a search that follows one
// pattern position at a time, where the step carries sets of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/step/flatmap_steps/glob_pattern.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using Ids = std::vector<std::string>;

// The ends are vertex indices, and vertex i has the id "i" in the graph under test, so walk
// results and query results can be compared as text.
struct DiffEdge {
  int from;
  int to;
  bool knows;  // label "knows", else "likes"
};

// Holds the same data twice: plain vectors indexed by vertex for the reference walk, and the real
// graph for the driver. The two must be filled together, since a difference between them would
// look like a traversal bug.
struct DiffGraph {
  int vertices = 0;
  std::vector<bool> has_age;
  std::vector<bool> is_person;
  std::vector<DiffEdge> edges;
  graph::TraversalGraph g;
};

// Appends to the vectors and the graph, so it expects a fresh DiffGraph. It makes 3 to 8 vertices;
// vertex i gets the age i when it gets one at all, so has("age") also meets an age of 0.
void build_diff_graph(DiffGraph& d, std::mt19937& rng) {
  d.vertices = 3 + static_cast<int>(rng() % 6);
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < d.vertices; ++i) {
    d.has_age.push_back(rng() % 2 == 0);
    d.is_person.push_back(rng() % 3 != 0);
    value::PropertyMap props;
    if (d.has_age.back()) props.insert(value::ShortString("age"), value::Value::integer(i));
    refs.push_back(*d.g.add_vertex(value::ShortString(std::to_string(i)),
                                   {value::ShortString(d.is_person.back() ? "person" : "thing")},
                                   std::move(props)));
  }
  // With 5 vertices this draws 0 to 9 edges, so a graph without edges can occur.
  const int edges = static_cast<int>(rng() % static_cast<unsigned>(2 * d.vertices));
  for (int i = 0; i < edges; ++i) {
    const int from = static_cast<int>(rng() % static_cast<unsigned>(d.vertices));
    const int to = static_cast<int>(rng() % static_cast<unsigned>(d.vertices));
    // Self-loops are dropped from both copies at once, before the label is drawn. Parallel edges
    // stay, and each one yields its neighbour again on both sides of the comparison.
    if (from == to) continue;
    const bool knows = rng() % 2 == 0;
    d.edges.push_back({from, to, knows});
    (void)d.g.add_edge(value::ShortString("e" + std::to_string(i)),
                       value::ShortString(knows ? "knows" : "likes"), refs[from], refs[to], {});
  }
}

// One step of a random traversal: how to record it, and what it does to
// one vertex in the reference walk.
struct DiffStep {
  // Appends the step to the given traversal. It is called on the main traversal and also on a bare
  // __() when the step serves as a child.
  std::function<Traversal(const Traversal&)> record;
  // Lists where one walker at the given vertex ends up. Repeats are meant, one entry per
  // traverser, and an empty list means that the walker is dropped.
  std::function<std::vector<int>(const DiffGraph&, int)> walk;
};

// The random cast from rng() % 3 relies on exactly these three enumerators with the values 0 to 2.
enum class Dir { kOut, kIn, kBoth };

// The label is -1 for any edge, 1 for knows and 0 for likes. For a knows edge from 2 to 3 and
// label 0, e.knows differs from (label == 1), so the edge is skipped. kBoth passes both direction
// tests, so the edge is seen from either end.
std::vector<int> diff_neighbours(const DiffGraph& d, int v, Dir dir, int label) {
  std::vector<int> out;
  for (const DiffEdge& e : d.edges) {
    if (label >= 0 && e.knows != (label == 1)) continue;
    if (dir != Dir::kIn && e.from == v) out.push_back(e.to);
    if (dir != Dir::kOut && e.to == v) out.push_back(e.from);
  }
  return out;
}

Traversal diff_nav(const Traversal& t, Dir dir, int label) {
  const Names none = {};
  const Names knows = {"knows"};
  const Names likes = {"likes"};
  // A negative label records a call without labels, which has to follow every edge, just as
  // diff_neighbours() does for -1.
  const Names& labels = label < 0 ? none : label == 1 ? knows : likes;
  switch (dir) {
    case Dir::kOut:
      return t.out(labels);
    case Dir::kIn:
      return t.in(labels);
    default:
      return t.both(labels);
  }
}

// Both lambdas copy the same direction and label, so the recorded step and its walk cannot drift
// apart, and they stay usable after this function returns.
DiffStep diff_nav_step(Dir dir, int label) {
  return {[=](const Traversal& t) { return diff_nav(t, dir, label); },
          [=](const DiffGraph& d, int v) { return diff_neighbours(d, v, dir, label); }};
}

// The two navigation steps are drawn before the choice, whether or not the chosen step uses both.
// Each call therefore takes five numbers from the generator, and changing that count changes every
// later round.
DiffStep random_diff_step(std::mt19937& rng) {
  const auto dir = static_cast<Dir>(rng() % 3);
  const int label = static_cast<int>(rng() % 3) - 1;
  const DiffStep a = diff_nav_step(dir, label);
  const DiffStep b = diff_nav_step(static_cast<Dir>(rng() % 3), static_cast<int>(rng() % 3) - 1);
  switch (rng() % 10) {
    case 0:
      return {[](const Traversal& t) { return t.has("age"); },
              [](const DiffGraph& d, int v) {
                return d.has_age[v] ? std::vector<int>{v} : std::vector<int>{};
              }};
    case 1:
      return {[](const Traversal& t) { return t.has_not("age"); },
              [](const DiffGraph& d, int v) {
                return d.has_age[v] ? std::vector<int>{} : std::vector<int>{v};
              }};
    // Results are concatenated without removing repeats: if both children reach vertex 3, it
    // appears twice.
    case 2:
      return {[=](const Traversal& t) {
                return t.union_({a.record(__()), b.record(__())});
              },
              [=](const DiffGraph& d, int v) {
                std::vector<int> out = a.walk(d, v);
                const std::vector<int> more = b.walk(d, v);
                out.insert(out.end(), more.begin(), more.end());
                return out;
              }};
    // The second child counts only when the first yields nothing for this very walker, so the
    // choice is made per vertex and not for the whole batch.
    case 3:
      return {[=](const Traversal& t) {
                return t.coalesce({a.record(__()), b.record(__())});
              },
              [=](const DiffGraph& d, int v) {
                std::vector<int> out = a.walk(d, v);
                return out.empty() ? b.walk(d, v) : out;
              }};
    case 4:
      return {[=](const Traversal& t) { return t.optional(a.record(__())); },
              [=](const DiffGraph& d, int v) {
                std::vector<int> out = a.walk(d, v);
                return out.empty() ? std::vector<int>{v} : out;
              }};
    // The child is a single navigation step, whose result for one vertex does not depend on the
    // other traversers. Wrapping it in local() or flat_map() must therefore change nothing, and
    // the child's own walk serves as the reference.
    case 5:
      return {[=](const Traversal& t) { return t.local(a.record(__())); }, a.walk};
    case 6:
      return {[=](const Traversal& t) { return t.flat_map(a.record(__())); }, a.walk};
    case 7:
      return {
          [=](const Traversal& t) {
            return t.choose(__().has("age"), a.record(__()), b.record(__()));
          },
          [=](const DiffGraph& d, int v) { return d.has_age[v] ? a.walk(d, v) : b.walk(d, v); }};
    // Vertices are labelled either person or thing, so the person option and Pick.none cover all
    // of them without overlap, and the reference becomes a plain if-else.
    case 8:
      return {
          [=](const Traversal& t) {
            return t.branch(__().label())
                .option(val("person"), a.record(__()))
                .option(OptionArgs::KeyForm::kPickNone, b.record(__()));
          },
          [=](const DiffGraph& d, int v) { return d.is_person[v] ? a.walk(d, v) : b.walk(d, v); }};
    default:
      return a;
  }
}

// The const_cast serves run_driven()'s parameter type; the run itself asks for read access.
// Sorting is by text, so an expected list has to be sorted in the same form, quotes included.
Ids sorted_run(const graph::TraversalGraph& g, const Traversal& t, bool rules) {
  Ids out = run_results_detail::run_driven(const_cast<graph::TraversalGraph&>(g),
                                           GraphAccess::kRead, t, ResultText::kPlain, rules);
  std::sort(out.begin(), out.end());
  return out;
}

// One generator feeds all rounds, so a failing round can be repeated only by running the ones
// before it too.
TEST(BranchDifferentialTest, RandomTraversalsAgree) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 60; ++round) {
    DiffGraph d;
    build_diff_graph(d, rng);
    std::vector<DiffStep> steps;
    const int length = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < length; ++i) steps.push_back(random_diff_step(rng));

    Traversal t = v();
    for (const DiffStep& s : steps) t = s.record(t);
    std::vector<int> walkers;
    for (int i = 0; i < d.vertices; ++i) walkers.push_back(i);
    // Moves all walkers through one step at a time and keeps repeats. Two walkers on vertex 4 each
    // produce their own results, where the driver may hold one traverser with bulk 2; the outputs
    // must still have equal length.
    for (const DiffStep& s : steps) {
      std::vector<int> next;
      for (const int w : walkers) {
        const std::vector<int> got = s.walk(d, w);
        next.insert(next.end(), got.begin(), got.end());
      }
      walkers = std::move(next);
    }
    Ids expected;
    for (const int w : walkers) expected.push_back("\"" + std::to_string(w) + "\"");
    std::sort(expected.begin(), expected.end());

    const Traversal ids = t.id();
    // The step descriptions only label a failure. If compilation fails the text stays empty, and
    // the comparisons below report the mismatch.
    std::string text;
    if (Result<step::Pipeline> p = compile(ids)) {
      for (const step::PipelineEntry& e : *p) text += e.step().describe() + ".";
    }
    EXPECT_EQ(sorted_run(d.g, ids, true), expected) << "round " << round << ": " << text;
    EXPECT_EQ(sorted_run(d.g, ids, false), expected)
        << "round " << round << " (rules off): " << text;
    // count() must add up bulks and not traversers: three results, of which two are the same
    // vertex, still count as 3.
    EXPECT_EQ(run_results(d.g, t.count(), ResultText::kPlain), Ids{std::to_string(expected.size())})
        << "round " << round << " count: " << text;
  }
}

// A random graph for glob_path(): names from a small alphabet (some
// vertices have none), labels "dir" and "file", edges with self-loops,
// doubles and cycles.
struct GlobDiffGraph {
  std::vector<std::optional<std::string>> names;
  std::vector<bool> is_dir;
  std::vector<std::pair<int, int>> edges;
  graph::TraversalGraph g;
};

// Makes 2 to 10 vertices, about one in five without a name. With four names to share, several
// vertices often match the same segment, and self-loops are kept here so that the walk has to cope
// with them.
void build_glob_diff_graph(GlobDiffGraph& d, std::mt19937& rng) {
  static const char* const kNames[] = {"a", "b", "ab", "ba"};
  const int n = 2 + static_cast<int>(rng() % 9);
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < n; ++i) {
    value::PropertyMap props;
    d.names.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<std::string>(kNames[rng() % 4]));
    if (d.names.back()) props.insert(value::ShortString("name"), value::Value::string(value::ShortString(*d.names.back())));
    d.is_dir.push_back(rng() % 3 != 0);
    refs.push_back(*d.g.add_vertex(value::ShortString(std::to_string(i)),
                                   {value::ShortString(d.is_dir.back() ? "dir" : "file")}, std::move(props)));
  }
  const int edges = static_cast<int>(rng() % static_cast<unsigned>(2 * n));
  for (int i = 0; i < edges; ++i) {
    const int from = static_cast<int>(rng() % static_cast<unsigned>(n));
    const int to = static_cast<int>(rng() % static_cast<unsigned>(n));
    d.edges.emplace_back(from, to);
    (void)d.g.add_edge(std::nullopt, value::ShortString("has"), refs[from], refs[to], {});
  }
}

// The vertices below `start` with a walk whose names fit the pattern: a
// search over (vertex, one pattern position, depth), depth kept only under
// a bound.
Ids glob_reference(const GlobDiffGraph& d, int start, const step::GlobPattern& p,
                   std::optional<std::uint32_t> max_depth, bool dirs_only) {
  const std::size_t n = p.size();
  // Without a bound the depth is stored as 0, so there are finitely many states and cycles end.
  // With a bound the depth must be part of the state: reaching a vertex after 1 hop leaves more
  // hops than reaching it after 2.
  std::set<std::tuple<int, std::size_t, std::uint32_t>> seen;
  std::vector<std::tuple<int, std::size_t, std::uint32_t>> work;
  // Each set bit of start_states is a position where matching may begin, and each becomes a search
  // item of its own.
  for (std::size_t k = 0; k < n; ++k) {
    if ((p.start_states >> k) & 1) work.emplace_back(start, k, 0);
  }
  std::set<int> found;
  while (!work.empty()) {
    const auto [v, k, depth] = work.back();
    work.pop_back();
    // depth counts the hops already made. With a bound of 1, an item at depth 0 may take a hop and
    // one at depth 1 may not.
    if (max_depth && depth + 1 > *max_depth) continue;
    for (const auto& [from, to] : d.edges) {
      // The directory test applies to the vertex being entered, never to the start, so a walk may
      // begin at a file.
      if (from != v || (dirs_only && !d.is_dir[to])) continue;
      const std::optional<std::string_view> name =
          d.names[to] ? std::optional<std::string_view>(*d.names[to]) : std::nullopt;
      // Passes in a single position as one bit, for example 4 for position 2, and gets back the
      // set of positions that may follow.
      const std::uint64_t next = step::match_glob_segment(p, std::uint64_t{1} << k, name);
      // The bound is inclusive because bit n, one past the last segment, means that the whole
      // pattern has matched.
      for (std::size_t j = 0; j <= n; ++j) {
        if (((next >> j) & 1) == 0) continue;
        if (j == n) {
          // The start is never reported, even when a cycle leads back to it, though a walk may
          // still pass through it on the way to other vertices.
          if (to != start) found.insert(to);
          continue;
        }
        const auto item = std::make_tuple(to, j, max_depth ? depth + 1 : 0);
        if (seen.insert(item).second) work.push_back(item);
      }
    }
  }
  Ids out;
  for (const int v : found) out.push_back("\"" + std::to_string(v) + "\"");
  std::sort(out.begin(), out.end());
  return out;
}

// The double star is listed twice among nine segments to raise its share to 2 in 9. Patterns have
// one to four segments, and about a third of the rounds set no depth bound while the others use 1
// to 3.
TEST(BranchDifferentialTest, RandomGlobWalksAgree) {
  static const char* const kSegments[] = {"a", "b", "*", "**", "**", "?", "a*", "{a,ba}", "[!a]*"};
  std::mt19937 rng(20261218);
  for (int round = 0; round < 200; ++round) {
    GlobDiffGraph d;
    build_glob_diff_graph(d, rng);
    std::string pattern;
    const int segments = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < segments; ++i) pattern += std::string(i > 0 ? "/" : "") + kSegments[rng() % 9];
    const std::optional<std::int64_t> max_depth =
        rng() % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(1 + rng() % 3);
    const bool dirs_only = rng() % 3 == 0;
    const std::expected<step::GlobPattern, step::GlobRefusal> compiled = step::compile_glob_pattern(pattern);
    // ASSERT is needed here and not EXPECT, because the pattern is dereferenced below for every
    // start vertex.
    ASSERT_TRUE(compiled.has_value()) << pattern;
    const std::string text = pattern + (max_depth ? " max_depth " + std::to_string(*max_depth) : "") +
                             (dirs_only ? " dirs only" : "");
    // From every vertex: a walk's order decides which way reaches a vertex
    // first, and so whether it must be walked again.
    for (int start = 0; start < static_cast<int>(d.names.size()); ++start) {
      const Ids expected = glob_reference(d, start, *compiled,
                                          max_depth ? std::optional<std::uint32_t>(*max_depth) : std::nullopt,
                                          dirs_only);
      // The first by() names the property compared with the pattern's segments; the second, when
      // added, lets the walk enter only dir vertices, matching dirs_only in the reference.
      Traversal t = v({std::to_string(start)}).glob_path(pattern, max_depth).by("name");
      if (dirs_only) t = t.by(by_labels({"dir"}));
      const std::string where = "round " + std::to_string(round) + " from " + std::to_string(start) + ": " + text;
      EXPECT_EQ(sorted_run(d.g, t.id(), true), expected) << where;
      EXPECT_EQ(sorted_run(d.g, t.id(), false), expected) << where << " (rules off)";
      // Each vertex once, and count() counts the same vertices without
      // building them.
      const Ids got = run_results(d.g, t.id(), ResultText::kPlain);
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << where;
      EXPECT_EQ(run_results(d.g, t.count(), ResultText::kPlain), Ids{std::to_string(expected.size())})
          << where << " (count)";
    }
  }
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
