/*
 * Graphs built in memory are written as GraphML, and the exact text or the exact error is checked.
 * The in-memory tests go through write_graphml into a string sink. The round trip then feeds that
 * string to load_graphml and compares dumps of both graphs, and the file tests run the same trip
 * through export_graphml_file and load_graph_file on a shared graph. Many expectations are whole
 * documents or whole messages, so a change in key order, escaping or wording shows up here first.
 * Each test makes its own graph, so none depends on another having run.
 */
#include "knotwarden/io/graphml/graphml_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/testing/graph_dump.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::io {
namespace {

using graph::TraversalGraph;
using namespace value::test_values;
using value::Value;

// Uses EXPECT because ASSERT returns without a value, which a function returning a string does not
// allow. After a failed write the test therefore goes on with whatever text reached the sink.
std::string graphml_of(const TraversalGraph& g, bool indent = false) {
  std::string out;
  StringSink sink(out);
  auto r = write_graphml(g, sink, indent);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error()->message());
  return out;
}

// Dereferences the result of add_vertex unchecked, so callers must pass an id the graph accepts,
// one not yet used in it.
graph::ElementRef add_v(TraversalGraph& g, std::string_view id, graph::LabelList labels,
                        value::PropertyMap props = {}) {
  return *g.add_vertex(value::ShortString(id), std::move(labels), std::move(props));
}

TEST(GraphMLWrite, WorkedExample) {
  TraversalGraph g;
  // The float makes the vertex key w a double and the integer makes c a long; the keys and the
  // data elements both follow the order the properties are given in here.
  const auto p = add_v(g, "p", {"A", "B"}, Props({{"w", F(2.5)}, {"c", I(7)}}));
  // With neither labels nor properties there is nothing to nest, so q comes out as a self-closing
  // node without a labelV element.
  const auto q = add_v(g, "q", {});
  // The edge property w shares its name with a vertex property. Key ids must be unique in the
  // document, so the edge key gets the id e_w while attr.name stays w, and it is typed on its own:
  // long here, double on the vertices.
  ASSERT_TRUE(g.add_edge(value::ShortString("r"), value::ShortString("rel"), p, q, Props({{"w", I(1)}})).has_value());
  EXPECT_EQ(graphml_of(g),
            "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">"
            "<key id=\"labelV\" for=\"node\" attr.name=\"labelV\" attr.type=\"string\"/>"
            "<key id=\"w\" for=\"node\" attr.name=\"w\" attr.type=\"double\"/>"
            "<key id=\"c\" for=\"node\" attr.name=\"c\" attr.type=\"long\"/>"
            "<key id=\"labelE\" for=\"edge\" attr.name=\"labelE\" attr.type=\"string\"/>"
            "<key id=\"e_w\" for=\"edge\" attr.name=\"w\" attr.type=\"long\"/>"
            "<graph id=\"G\" edgedefault=\"directed\">"
            "<node id=\"p\"><data key=\"labelV\">A::B</data><data key=\"w\">2.5</data>"
            "<data key=\"c\">7</data></node>"
            "<node id=\"q\"/>"
            "<edge id=\"r\" source=\"p\" target=\"q\"><data key=\"labelE\">rel</data>"
            "<data key=\"e_w\">1</data></edge>"
            "</graph></graphml>");
  // Same graph, indented. A data element is not broken up because whitespace inside it would
  // become part of the value. No line feed follows the last tag.
  EXPECT_EQ(graphml_of(g, true),
            "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">\n"
            "  <key id=\"labelV\" for=\"node\" attr.name=\"labelV\" attr.type=\"string\"/>\n"
            "  <key id=\"w\" for=\"node\" attr.name=\"w\" attr.type=\"double\"/>\n"
            "  <key id=\"c\" for=\"node\" attr.name=\"c\" attr.type=\"long\"/>\n"
            "  <key id=\"labelE\" for=\"edge\" attr.name=\"labelE\" attr.type=\"string\"/>\n"
            "  <key id=\"e_w\" for=\"edge\" attr.name=\"w\" attr.type=\"long\"/>\n"
            "  <graph id=\"G\" edgedefault=\"directed\">\n"
            "    <node id=\"p\">\n"
            "      <data key=\"labelV\">A::B</data>\n"
            "      <data key=\"w\">2.5</data>\n"
            "      <data key=\"c\">7</data>\n"
            "    </node>\n"
            "    <node id=\"q\"/>\n"
            "    <edge id=\"r\" source=\"p\" target=\"q\">\n"
            "      <data key=\"labelE\">rel</data>\n"
            "      <data key=\"e_w\">1</data>\n"
            "    </edge>\n"
            "  </graph>\n"
            "</graphml>");
}

TEST(GraphMLWrite, EmptyGraphAndKeyTyping) {
  // Without elements not even the label keys are declared, and the graph element is written as an
  // open and a close tag, unlike an empty node.
  EXPECT_EQ(graphml_of(TraversalGraph()),
            "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">"
            "<graph id=\"G\" edgedefault=\"directed\"></graph></graphml>");
  TraversalGraph g;
  // Across labels: long + double = double; long + string = string; only
  // nulls under one label, longs under another = string. One label holding
  // a long and a double = string.
  add_v(g, "1", {"A"}, Props({{"n", I(1)}, {"m", I(1)}, {"z", Value()}, {"u", I(1)}, {"labelV", S("x")}}));
  // Together with vertex 1 this gives n a long under A and a double under B, so double. The nulls,
  // z on vertex 1 and t here, produce a key but no data element, as the expected nodes show.
  add_v(g, "2", {"B"}, Props({{"n", F(3.0)}, {"m", S("s")}, {"z", I(2)}, {"t", Value()}}));
  // Vertex 1 also has label A, so u is a long and a double under one label and becomes string,
  // where n, split across two labels, becomes double.
  add_v(g, "3", {"A"}, Props({{"u", F(0.5)}, {"labelE", S("y")}}));
  const std::string out = graphml_of(g);
  for (const std::string_view key :
       {"<key id=\"n\" for=\"node\" attr.name=\"n\" attr.type=\"double\"/>",
        "<key id=\"m\" for=\"node\" attr.name=\"m\" attr.type=\"string\"/>",
        "<key id=\"z\" for=\"node\" attr.name=\"z\" attr.type=\"string\"/>",
        "<key id=\"u\" for=\"node\" attr.name=\"u\" attr.type=\"string\"/>",
        "<key id=\"t\" for=\"node\" attr.name=\"t\" attr.type=\"string\"/>",
        // A property named labelV is never written; an integer under a double
        // key is written as an integer, a whole float without a fraction.
        "<node id=\"1\"><data key=\"labelV\">A</data><data key=\"n\">1</data>"
        "<data key=\"m\">1</data><data key=\"u\">1</data></node>",
        "<node id=\"2\"><data key=\"labelV\">B</data><data key=\"n\">3</data>"
        "<data key=\"m\">s</data><data key=\"z\">2</data></node>"}) {
    // Looks for fragments, so the order of the keys among themselves is not checked here.
    EXPECT_NE(out.find(key), std::string::npos) << key << "\n" << out;
  }
  // Edge keys come from edges: the vertex property named labelE does not bring one in.
  EXPECT_EQ(out.find("for=\"edge\""), std::string::npos);
}

TEST(GraphMLWrite, EscapingAndLabelKeyClash) {
  TraversalGraph g;
  // This vertex property takes the key id labelE, which pushes the key of the edge labels to
  // e_labelE.
  const auto a = add_v(g, "a\tb", {}, Props({{"labelE", S("<&>'\"\r\n\t")}}));
  // The edge's own property labelE is left out of the output: the one data element under e_labelE
  // holds the label x, not 1.
  ASSERT_TRUE(g.add_edge(std::nullopt, value::ShortString("x"), a, a, Props({{"labelE", I(1)}})).has_value());
  const std::string out = graphml_of(g);
  // Attributes and text are escaped differently. A parser turns a raw tab in an attribute into a
  // space, so the id needs &#9;, while in text the tab and line feed survive as they are. A raw
  // carriage return would be read back as a line feed, hence &#13;.
  EXPECT_NE(out.find("<node id=\"a&#9;b\"><data key=\"labelE\">&lt;&amp;&gt;&apos;&quot;&#13;\n\t</data></node>"),
            std::string::npos) << out;
  EXPECT_NE(out.find("<key id=\"e_labelE\" for=\"edge\" attr.name=\"labelE\" attr.type=\"string\"/>"),
            std::string::npos) << out;
  // The edge was added without an id and is written with the one the graph gave it, 1.
  EXPECT_NE(out.find("<edge id=\"1\" source=\"a&#9;b\" target=\"a&#9;b\"><data key=\"e_labelE\">x</data></edge>"),
            std::string::npos) << out;
}

TEST(GraphMLWrite, TextsXmlCannotHoldStopTheExport) {
  TraversalGraph g;
  // The tab in ok is allowed, so the error must name bad, the property with the control character.
  add_v(g, "1", {}, Props({{"ok", S("tab\tfine")}, {"bad", S("a\x01b")}}));
  std::string out;
  StringSink sink(out);
  auto r = write_graphml(g, sink, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(),
            "Invalid attribute 'text' value 'a\x01b' for key 'bad' (expected 'text that XML can hold: no "
            "control characters but tab, line feed and carriage return')");
  TraversalGraph h;
  // These bytes are U+FFFF, valid UTF-8 but not a character XML allows. Ids are checked as well as
  // property values.
  add_v(h, "\xEF\xBF\xBF", {});
  auto id = write_graphml(h, sink, false);
  ASSERT_FALSE(id.has_value());
}

TEST(GraphMLWrite, NonFiniteFloatsStopTheExport) {
  TraversalGraph g;
  // The NaN sits inside a list: the check reaches into containers and reports the name of the
  // property that holds them.
  add_v(g, "1", {}, Props({{"ok", F(1.0)}, {"bad", L({I(1), F(std::numeric_limits<double>::quiet_NaN())})}}));
  std::string out;
  StringSink sink(out);
  auto r = write_graphml(g, sink, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(),
            "Property 'bad' holds the non-finite float NaN, which GraphML cannot represent");
}

TEST(GraphMLRoundTrip, ModernAndEveryValueKind) {
  TraversalGraph g = graph::build_modern_graph();
  // Three labels, a UUID, a nested list, an object and text needing escapes go through one vertex,
  // added to the modern graph so that its keys mix with the existing ones.
  const auto v1 = add_v(g, "m", {"a", "b", "c"},
                        Props({{"uuid", Value::uuid((value::Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL)},
                               {"list", L({I(1), S("x"), L({B(true)})})},
                               {"obj", Obj({{"k", F(0.25)}})},
                               {"neg", I(-5)},
                               {"text", S("line\nbreak <tag> & \"q\"")}}));
  // A self-loop with a bool and a float beyond the range of a 64-bit integer.
  ASSERT_TRUE(g.add_edge(value::ShortString("me"), value::ShortString("self"), v1, v1,
                         Props({{"flag", B(false)}, {"weight", F(1e21)}})).has_value());
  const std::string text = graphml_of(g);
  TextSource source(text);
  auto back = load_graphml(source);
  ASSERT_TRUE(back.has_value()) << back.error()->message();
  // Containers and UUIDs come back as their text without a schema to type them.
  std::string expected = testing::dump_graph(g);
  // The dump already shows a UUID as quoted text, so the expected dump needs no replacement for
  // it, unlike the list and the object below.
  const std::string uuid_json = "uuid=\"01234567-89ab-cdef-fedc-ba9876543210\";";
  EXPECT_NE(expected.find(uuid_json), std::string::npos) << expected;
  // A failed ASSERT leaves only this lambda, not the test; the comparison below still runs. Only
  // the first match is replaced.
  const auto replace = [&](std::string_view from, std::string_view to) {
    const std::size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("list=[1,\"x\",[true]];", "list=\"[1,\\\"x\\\",[true]]\";");
  replace("obj={\"k\":0.25};", "obj=\"{\\\"k\\\":0.25}\";");
  EXPECT_EQ(testing::dump_graph(*back), expected);
  // Writing the loaded graph again gives the same bytes, so the key types derived from the
  // reloaded values match the first ones.
  EXPECT_EQ(graphml_of(*back), text);
}

TEST(GraphMLFiles, ExportReplacesTheTargetOnlyWhenComplete) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "graphml_writer_test_target.graphml";
  {
    // The inner scope closes the stream, so the old content is on disk before the export replaces
    // it.
    std::ofstream old(path);
    old << "previous";
  }
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  ASSERT_TRUE(export_graphml_file(*shared, path).has_value());
  auto loaded = load_graph_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error()->message();
  EXPECT_EQ(testing::dump_graph(*loaded), testing::dump_graph(shared->read().graph()));

  // A failing export keeps the previous file and leaves no temporary.
  {
    // The guard's scope ends before the export, which has to read the same shared graph.
    graph::WriteGuard w(*shared);
    ASSERT_TRUE(w->set_vertex_property(*w->vertex_by_id("1"), value::ShortString("x"),
                                       F(std::numeric_limits<double>::infinity())).has_value());
  }
  auto failed = export_graphml_file(*shared, path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()->message(),
            "Property 'x' holds the non-finite float inf, which GraphML cannot represent");
  std::ifstream in(path);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str().substr(0, 8), "<graphml");

  // The error names the target path as the caller gave it.
  auto missing_dir = export_graphml_file(*shared, dir + "no/such/dir/g.graphml");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error()->message(),
            "Failed to write file '" + dir + "no/such/dir/g.graphml': No such file or directory (os error 2)");
  std::remove(path.c_str());
}

TEST(GraphMLFiles, PathsAndFileRoot) {
  const std::string dir = ::testing::TempDir();
  // The .xml ending is accepted as a format, so the load gets as far as opening the file and
  // reports that instead.
  auto missing = load_graph_file(dir + "graphml_writer_test_missing.xml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error()->message(), "Failed to read file '" + dir +
                                            "graphml_writer_test_missing.xml': No such file or directory (os error 2)");
  // The format is judged by the name before the file is opened: none of these is created here, yet
  // the error is about the format. In g.xml.gz the inner .xml does not count.
  for (const std::string_view name : {"g.xml.gz", "g.kpack2", "graph"}) {
    auto r = load_graph_file(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->message(), "Unsupported graph file format: '" + std::string(name) + "'");
  }
  // A root confines both ways in and out.
  const FileAccess confined{dir + "graphml_root_that_is_not_there"};
  auto outside = load_graph_file("/etc/hostname.xml", confined);
  ASSERT_FALSE(outside.has_value());
  // Only the start of the message is compared, leaving the reason after the colon open.
  EXPECT_NE(outside.error()->message().find("Failed to read file '/etc/hostname.xml': "),
            std::string::npos);
  auto shared = graph::SharedGraph::make();
  // The relative path climbs out of the root through its parent directory, and the export is
  // refused.
  auto out = export_graphml_file(*shared, "../escape.graphml", false, FileAccess{dir});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error()->message().find("is outside the file root"), std::string::npos)
      << out.error()->message();
}

}  // namespace
}  // namespace knotwarden::io
