// glob_path() through the driver on small graphs that show what the
// file-tree sample does not: a vertex walked again when a shorter way under
// max_depth reaches it, a self-loop, and names held as compressed text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using value::ShortString;
using value::Value;

std::vector<std::string> glob_run(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// Vertices with a "name" each, and "has" edges in the order given.
graph::TraversalGraph small_graph(const std::vector<std::pair<std::string, Value>>& vertices,
                                  const std::vector<std::pair<std::string, std::string>>& edges) {
  graph::TraversalGraph g;
  std::map<std::string, graph::ElementRef> refs;
  for (const auto& [id, name] : vertices) {
    value::PropertyMap props;
    props.insert(ShortString("name"), name);
    refs[id] = *g.add_vertex(ShortString(id), {ShortString("node")}, std::move(props));
  }
  for (const auto& [from, to] : edges) {
    EXPECT_TRUE(g.add_edge(std::nullopt, ShortString("has"), refs.at(from), refs.at(to), {}).has_value());
  }
  return g;
}

TEST(GlobPathRunTest, MaxDepthWalksAVertexAgainFromAShorterWay) {
  // r > a > b > c > d, r > e > c, and a self-loop on a. Under max_depth 3,
  // c is first met at depth 3 (through a and b), where the walk stops; met
  // again at depth 2 through e, it is walked again and d is found. Every
  // vertex is yielded once, at its first place.
  std::vector<std::pair<std::string, Value>> names;
  for (const char* n : {"r", "a", "b", "c", "d", "e"}) names.emplace_back(n, Value::string(ShortString(n)));
  const graph::TraversalGraph g =
      small_graph(names, {{"r", "a"}, {"a", "b"}, {"b", "c"}, {"c", "d"}, {"r", "e"}, {"e", "c"}, {"a", "a"}});
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("**", 3).by("name").id()),
            (std::vector<std::string>{"\"e\"", "\"a\"", "\"b\"", "\"c\"", "\"d\""}));
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("**", 3).by("name").count()), (std::vector<std::string>{"5"}));
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("**", 2).by("name").id()),
            (std::vector<std::string>{"\"e\"", "\"a\"", "\"b\"", "\"c\""}));
  // Without a bound the same graph yields each vertex once too.
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("**").by("name").count()), (std::vector<std::string>{"5"}));
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("*/c").by("name").id()), (std::vector<std::string>{"\"c\""}));
}

TEST(GlobPathRunTest, CompressedNamesMatchTheirTextAndADamagedOneTheEmptyText) {
  const std::string long_name = std::string(300, 'x') + ".txt";
  const graph::TraversalGraph g = small_graph(
      {{"r", Value::string(ShortString("r"))},
       {"a", Value::compressed(*value::compress_text(value::CompressionSettings{1, nullptr}, long_name))},
       {"b", Value::compressed(value::testing::undecodable_record())}},
      {{"r", "a"}, {"r", "b"}});
  const base::ScopedDiagnosticCapture events;
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("*.txt").by("name").id()), (std::vector<std::string>{"\"a\""}));
  EXPECT_EQ(glob_run(g, v({"r"}).glob_path("{,none}").by("name").id()), (std::vector<std::string>{"\"b\""}));
  // One event per read of b: two patterns, each run with and without the rules.
  ASSERT_EQ(events.events().size(), 4u);
  for (const base::CapturedDiagnostic& e : events.events()) {
    EXPECT_EQ(e.message, "compressed property: the value does not decompress");
  }
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
