/*
 * Checks the GraphSON writer in two ways: small graphs against exact output, and larger ones by
 * writing, loading and comparing text dumps of both graphs. The larger ones are the modern sample
 * graph and seeded random graphs, whose generator leaves out what GraphML cannot keep when asked
 * to. GraphSON dumps are compared after evening out edge order and missing labels, GraphML dumps
 * as they are. The last test goes through real files and shared graphs, including an export that
 * must fail.
 */
#include "knotwarden/io/graphson/graphson_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphml/graphml_writer.hpp"
#include "knotwarden/io/testing/graph_dump.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::io {
namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::ShortString;
using value::Value;
using namespace value::test_values;

std::string graphson_of(const TraversalGraph& g) {
  std::string out;
  StringSink sink(out);
  auto r = write_graphson(g, sink);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error()->message());
  return out;
}

ElementRef vertex_of(TraversalGraph& g, std::string_view id, graph::LabelList labels,
                     value::PropertyMap props = {}) {
  return *g.add_vertex(ShortString(id), std::move(labels), std::move(props));
}

// The dump with each vertex's edge lines sorted: a GraphSON import adds a
// vertex's edges grouped by label, so only the set of edges survives.
std::string dump_unordered_edges(const TraversalGraph& g) {
  std::istringstream in(testing::dump_graph(g));
  std::string out, line;
  std::vector<std::string> edges;
  // Edge lines are held back until the next line of another sort, or the end, and then written
  // sorted, so they stay under their own vertex.
  const auto flush = [&] {
    std::sort(edges.begin(), edges.end());
    for (const auto& e : edges) out += e + "\n";
    edges.clear();
  };
  while (std::getline(in, line)) {
    // The writer names a vertex without labels "vertex".
    if (const auto at = line.find(" [] {"); line.starts_with("v ") && at != std::string::npos) {
      // Replaces the five characters of " [] {". The name "vertex" is read back as a real label,
      // so without this step the original and the reloaded graph would differ.
      line.replace(at, 5, " [vertex,] {");
    }
    if (line.starts_with("  e ")) {
      edges.push_back(line);
    } else {
      flush();
      out += line + "\n";
    }
  }
  // The last vertex may have no line after it to trigger the flush, and its edges would be lost.
  flush();
  return out;
}

TEST(GraphSONWrite, LinesByExample) {
  TraversalGraph g;
  const auto v1 = vertex_of(g, "1", {"person"}, Props({{"color", S("red")}}));
  const auto v2 = vertex_of(g, "2", {"a", "b"});
  const auto v3 = vertex_of(g, "3", {});
  ASSERT_TRUE(g.add_edge(ShortString("7"), ShortString("knows"), v1, v2, {}).has_value());
  // Without id and label the edge gets the id "8", after "7", and is written under "edge". The
  // next edge really has that label, so both share one group. As a self-loop, this one appears in
  // both inE and outE of vertex 2.
  ASSERT_TRUE(g.add_edge(std::nullopt, std::nullopt, v2, v2, Props({{"w", F(1.0)}})).has_value());
  ASSERT_TRUE(g.add_edge(ShortString("x"), ShortString("edge"), v3, v2, {}).has_value());
  EXPECT_EQ(graphson_of(g),
            R"({"id":"1","label":"person","outE":{"knows":[{"id":"7","inV":"2"}]},)"
            R"("properties":{"color":[{"id":{"@type":"g:Int64","@value":0},"value":"red"}]}})"
            "\n"
            R"({"id":"2","label":"a::b","inE":{"edge":[{"id":"x","outV":"3"},{"id":"8","outV":"2",)"
            R"("properties":{"w":{"@type":"g:Double","@value":1.0}}}],"knows":[{"id":"7","outV":"1"}]},)"
            R"("outE":{"edge":[{"id":"8","inV":"2","properties":{"w":{"@type":"g:Double","@value":1.0}}}]}})"
            "\n"
            R"({"id":"3","label":"vertex","outE":{"edge":[{"id":"x","inV":"2"}]}})"
            "\n");
  EXPECT_EQ(graphson_of(TraversalGraph()), "");
}

TEST(GraphSONWrite, EdgeGroupsAndMetaProperties) {
  TraversalGraph g;
  // This "_meta" is well formed: "n" has two values and a list of two objects, and one of them may
  // be empty as long as the other is not.
  const auto s = vertex_of(g, "s", {},
                           Props({{"n", L({I(1), I(2)})},
                                  {"k", S("v")},
                                  {"_meta", Obj({{"n", L({Obj({{"a", I(1)}}), Obj({})})}, {"k", Obj({{"since", I(2010)}})}})}}));
  const auto t = vertex_of(g, "t", {}, Props({{"q", L({I(1), I(2)})}, {"_meta", Obj({{"missing", Obj({{"a", I(1)}})}})}}));
  // The edges are walked newest first: z opens the group "knows", y opens "created", and x joins
  // "knows".
  ASSERT_TRUE(g.add_edge(ShortString("x"), ShortString("knows"), s, t, {}).has_value());
  ASSERT_TRUE(g.add_edge(ShortString("y"), ShortString("created"), s, t, {}).has_value());
  ASSERT_TRUE(g.add_edge(ShortString("z"), ShortString("knows"), s, t, {}).has_value());
  const std::string out = graphson_of(g);
  EXPECT_NE(out.find(R"("outE":{"knows":[{"id":"z","inV":"t"},{"id":"x","inV":"t"}],"created":[{"id":"y","inV":"t"}]})"),
            std::string::npos) << out;
  // Each list item takes an id, so "n" uses 0 and 1 and "k" uses 2. The item with the empty object
  // gets no "properties", and "_meta" itself is left out.
  EXPECT_NE(out.find(R"("properties":{"n":[{"id":{"@type":"g:Int64","@value":0},"value":{"@type":"g:Int64","@value":1},)"
                     R"("properties":{"a":{"@type":"g:Int64","@value":1}}},{"id":{"@type":"g:Int64","@value":1},)"
                     R"("value":{"@type":"g:Int64","@value":2}}],"k":[{"id":{"@type":"g:Int64","@value":2},)"
                     R"("value":"v","properties":{"since":{"@type":"g:Int64","@value":2010}}}]}})"),
            std::string::npos) << out;
  // A "_meta" naming a property the vertex lacks is an ordinary property.
  EXPECT_NE(out.find(R"("q":[{"id":{"@type":"g:Int64","@value":3},"value":{"@type":"g:List","@value":[)"), std::string::npos) << out;
  // The ids run on from the vertex before, since the counter belongs to the writer and not to a
  // vertex.
  EXPECT_NE(out.find(R"("_meta":[{"id":{"@type":"g:Int64","@value":4},"value":{"@type":"g:Map")"), std::string::npos) << out;

  // Read back, the meta-properties land in "_meta" again.
  TextSource source(out);
  auto back = load_graphson(source);
  ASSERT_TRUE(back.has_value()) << back.error()->message();
  EXPECT_EQ(dump_unordered_edges(back->graph), dump_unordered_edges(g));
}

// A graph with every value kind that both formats keep, multi-label
// vertices, self-loops and long texts, from a seeded generator.
TraversalGraph random_graph(unsigned seed, bool graphml_kinds) {
  std::mt19937_64 rng(seed);
  TraversalGraph g;
  const value::CompressionSettings compress{16, {}};
  const auto scalar = [&](int kind) -> Value {
    switch (kind) {
      // Shifting by 0 to 63 bits varies the size, from full 64-bit numbers down to 0 and -1.
      case 0: return I(static_cast<std::int64_t>(rng()) >> (rng() % 64));
      // Multiples of 1/64 are exact in binary: 1 / 64.0 + 0.5 is 0.515625.
      case 1: return F(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 64.0 + 0.5);
      case 2: return B(rng() % 2 == 0);
      // Holds characters that JSON or XML must escape. The control character is left out for
      // GraphML, since XML 1.0 cannot carry it.
      case 3: return S(std::string("t\"x\\<&>\n\t") + (graphml_kinds ? "" : "\x01") +
                       std::to_string(rng() % 1000) + "\xC3\xA9");
      case 4: return Value::uuid((static_cast<value::Uuid128>(rng()) << 64) | rng());
      case 5: {
        auto c = value::compress_text(compress, std::string(40 + rng() % 40, 'a' + static_cast<char>(rng() % 26)));
        return c ? Value::compressed(std::move(*c)) : S("plain");
      }
      default: return Value();
    }
  };
  std::vector<ElementRef> vs;
  for (int i = 0; i < 60; ++i) {
    graph::LabelList labels;
    for (unsigned k = 0, n = static_cast<unsigned>(rng() % 3); k < n; ++k) labels.emplace_back("l" + std::to_string(rng() % 4));
    value::PropertyMap props;
    // GraphML types a key from every value under it: one kind per name
    // keeps the keys exact.
    for (int kind = 0; kind < 6; ++kind) {
      // The digit in the name is the kind, so "p4" holds a UUID wherever it exists; the GraphSON
      // round trip relies on that.
      if (rng() % 2 == 0) props.insert(ShortString("p" + std::to_string(kind)), scalar(kind));
    }
    // For GraphML the second draw is not made, so from here the same seed leads to a different
    // graph than for GraphSON.
    if (!graphml_kinds && rng() % 2 == 0) {
      props.insert(ShortString("list"), L({scalar(0), scalar(3), L({scalar(2), scalar(4)})}));
      props.insert(ShortString("obj"), Obj({{"a", scalar(1)}, {"b", L({})}, {"c", Obj({})}}));
    }
    vs.push_back(*g.add_vertex(ShortString("v" + std::to_string(i)), std::move(labels), std::move(props)));
  }
  for (int i = 0; i < 200; ++i) {
    value::PropertyMap props;
    if (rng() % 2 == 0) props.insert(ShortString("w"), scalar(1));
    if (rng() % 3 == 0) props.insert(ShortString("s"), scalar(3));
    const ElementRef a = vs[rng() % vs.size()];
    const ElementRef b = rng() % 10 == 0 ? a : vs[rng() % vs.size()];
    // With three labels in all, a vertex has at most three groups per direction, which keeps the
    // writer on its linear scan.
    EXPECT_TRUE(g.add_edge(ShortString("e" + std::to_string(i)), ShortString("k" + std::to_string(rng() % 3)),
                           a, b, std::move(props)).has_value());
  }
  return g;
}

TEST(GraphSONRoundTrip, ModernAndRandomGraphs) {
  const TraversalGraph modern = graph::build_modern_graph();
  {
    const std::string text = graphson_of(modern);
    TextSource source(text);
    auto back = load_graphson(source);
    ASSERT_TRUE(back.has_value()) << back.error()->message();
    EXPECT_EQ(dump_unordered_edges(back->graph), dump_unordered_edges(modern));
    // The report is this one line, so nothing was skipped and no label was split.
    EXPECT_EQ(back->report.render(), "imported 6 vertices and 6 edges");
  }
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const TraversalGraph g = random_graph(seed, false);
    const std::string text = graphson_of(g);
    TextSource source(text);
    auto back = load_graphson(source);
    ASSERT_TRUE(back.has_value()) << back.error()->message();
    EXPECT_EQ(dump_unordered_edges(back->graph), dump_unordered_edges(g)) << seed;
    // Only skips are ruled out: two labels are written joined by "::" and split again on reading,
    // which the report may mention without it being a skip.
    EXPECT_FALSE(back->report.has_skips()) << back->report.render();
    // UUIDs come back as UUIDs, not as their text.
    for (const ElementRef v : g.vertices()) {
      const Value* u = g.vertex(v)->properties.find("p4");
      if (u == nullptr) continue;
      // The reference v belongs to g, so its counterpart is looked up by id.
      const auto w = back->graph.vertex_by_id(g.vertex(v)->id.view());
      EXPECT_TRUE(back->graph.vertex(*w)->properties.find("p4")->is_uuid());
    }
  }
}

TEST(GraphMLRoundTrip, RandomGraphsKeepOrderExactly) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    const TraversalGraph g = random_graph(seed, true);
    std::string text;
    StringSink sink(text);
    ASSERT_TRUE(write_graphml(g, sink, seed % 2 == 0).has_value());
    TextSource source(text);
    auto back = load_graphml(source);
    ASSERT_TRUE(back.has_value()) << back.error()->message();
    // UUIDs come back as their text: GraphML carries no type for them.
    std::string expected = testing::dump_graph(g);
    // Edge order must survive here, and a vertex without labels must stay without.
    EXPECT_EQ(testing::dump_graph(*back), expected) << seed;
  }
}

TEST(GraphSONFiles, ExportAndImportFiles) {
  const std::string path = ::testing::TempDir() + "graphson_writer_test.jsonl";
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  ASSERT_TRUE(export_graphson_file(*shared, path).has_value());
  auto into = graph::SharedGraph::make();
  auto report = import_graphson_file(*into, path);
  ASSERT_TRUE(report.has_value()) << report.error()->message();
  EXPECT_EQ(dump_unordered_edges(into->read().graph()), dump_unordered_edges(shared->read().graph()));
  // The same file must also load when the caller names no format.
  auto loaded = load_graph_file(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->live_edge_count(), 6u);
  std::remove(path.c_str());
  // The directories do not exist, so the export fails, and the system's own text for that error
  // must reach the message.
  auto bad = export_graphson_file(*shared, ::testing::TempDir() + "no/such/dir/g.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error()->message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace knotwarden::io
