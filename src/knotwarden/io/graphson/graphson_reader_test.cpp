#include "knotwarden/io/graphson/graphson_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphson/graphson_writer.hpp"
#include "knotwarden/io/import_budget.hpp"
#include "knotwarden/io/internal/io_error.hpp"
#include "knotwarden/io/graphson/graphson_line_scan.hpp"
#include "knotwarden/io/graphson/graphson_pending.hpp"
#include "knotwarden/io/testing/budget_never_reached.hpp"
#include "knotwarden/io/testing/graph_dump.hpp"

namespace knotwarden::io {
namespace {

using graph::TraversalGraph;

Result<LoadedGraphSON> graphson_load(std::string_view text, GraphSONImport importer = {}) {
  TextSource source(text);
  return load_graphson(source, importer);
}

// A load under a budget no read reaches, first measuring after `first`
// adds: the vertices' runs end where it measures.
Result<LoadedGraphSON> graphson_budgeted_load(std::string_view text, std::uint32_t first) {
  TextSource source(text);
  ImportBudget budget = testing::budget_never_reached("GraphSON import", first);
  LoadedGraphSON loaded;
  KW_ASSIGN_OR_RETURN(loaded.report, read_graphson({}, loaded.graph, source, budget));
  return loaded;
}

std::string graphson_message(std::string_view text, GraphSONImport importer = {}) {
  auto r = graphson_load(text, importer);
  return r.has_value() ? "ok" : r.error()->message();
}

// The dump and the report of a successful load.
std::string graphson_dump(std::string_view text) {
  auto r = graphson_load(text);
  if (!r.has_value()) return "error: " + r.error()->message();
  return testing::dump_graph(r->graph) + r->report.render();
}

TEST(GraphSONRead, ReadErrors) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"{\"id\":1}\n\n[1]\n", "GraphSON parse error at line 3: line 3: a vertex must be a JSON object"},
      {"{\"vertices\":[{\"id\":1},{\"id\":2},\"x\"]}",
       "GraphSON parse error at line 3: vertices[2]: a vertex must be a JSON object"},
      {"{\"id\":1,\"label\":\"a\",\"_type\":\"vertex\"}",
       "Unsupported GraphSON variant at line 1: this is the TinkerPop 2 (Blueprints) GraphSON format"},
      {"\n{\"@class\":\"x\",\"id\":1}",
       "Unsupported GraphSON variant at line 2: this is typed GraphSON 1.0 (@class)"},
      {"{\"mode\":\"NORMAL\",\"vertices\":[]}",
       "Unsupported GraphSON variant at line 1: this is the TinkerPop 2 (Blueprints) GraphSON format"},
      {"{\"vertices\":[],\"edges\":[{\"id\":1}]}",
       "Unsupported GraphSON variant at line 1: the document has a top-level \"edges\" member, which "
       "is not read; write each edge in the \"outE\" map of its out-vertex"},
      {"{\"vertices\":{}}", "GraphSON parse error at line 1: \"vertices\" must be an array of vertex objects"},
      {"{\"id\":1} x", "GraphSON parse error at line 1: unexpected text after the JSON value at byte 9"},
      {"{\"id\":1}\n\xEF\xBB\xBF{\"id\":2}", "GraphSON parse error at line 2: unexpected character at byte 0"},
      {"\xC2\xA0{\"id\":1}", "GraphSON parse error at line 1: unexpected character at byte 0"},
      {"{\"id\":\"\xFF\"}", "GraphSON parse error at line 1: the line is not valid UTF-8"},
      {"{\n\"vertices\": [\xFF]}", "GraphSON parse error at line 1: the input is not valid UTF-8"},
      {"{\n\"vertices\": [1,}", "GraphSON parse error at line 1: unexpected character at byte 17"},
      {"{\"id\":1}\n{\"id\":1,\"outE\":{\"k\":[{\"inV\":1}]}}\n{\"id\":2,\"label\":\"a::b\"}\n{\"id\":1}",
       "ok"},
      {"{\"id\":\"1\"}\n{\"id\":2}\n{\"id\":[" + std::string(300, '[') + "]}",
       "GraphSON parse error at line 3: arrays/objects nested too deeply at byte 269"},
  };
  for (const Case& c : cases) EXPECT_EQ(graphson_message(c.doc), c.message) << c.doc;

  // Line lengths against the limit: exactly the limit is read.
  const std::string line = "{\"id\":\"" + std::string(9, 'x') + "\"}";  // 18 bytes
  EXPECT_EQ(graphson_message(line + "\r\n", GraphSONImport().with_max_text_bytes(18)), "ok");
  EXPECT_EQ(graphson_message("\n" + line + "x\n", GraphSONImport().with_max_text_bytes(18)),
            "GraphSON input at line 2 is larger than the limit of 18 bytes");
  EXPECT_EQ(graphson_message("{\n\"vertices\": [" + std::string(30, ' ') + "]}",
                         GraphSONImport().with_max_text_bytes(40)),
            "GraphSON input at line 1 is larger than the limit of 40 bytes");
}

TEST(GraphSONRead, EmptyInputsAndForms) {
  for (const std::string_view doc : {"", "\n\n", " \r\n\xC2\xA0\n", "\xEF\xBB\xBF\n"}) {
    EXPECT_EQ(graphson_dump(doc), "imported 0 vertices and 0 edges") << doc;
  }
  // A document over several lines, then nothing; a one-line document
  // followed by vertex lines.
  EXPECT_EQ(graphson_dump("\xEF\xBB\xBF{\n  \"vertices\": [\n {\"id\": \"a\", \"x\": 1},\n"
                      " {\"id\": \"b\", \"outE\": {\"k\": [{\"inV\": \"zz\"}]}}],\n \"extra\": 1\n}\n"),
            "v a [] {}\nv b [] {}\n"
            "imported 2 vertices and 0 edges\n"
            "- ignored the unknown key 'extra': 1 (e.g. top level)\n"
            "- ignored the unknown key 'x': 1 (e.g. vertices[0])\n"
            "- skipped edges to a vertex that does not exist: 1 (e.g. vertices[1]: edge \"\" from \"b\" to \"zz\")");
  EXPECT_EQ(graphson_dump("{\"vertices\":[{\"id\":1}]}\n{\"id\":2}\n"),
            "v 1 [] {}\nv 2 [] {}\nimported 2 vertices and 0 edges");
  // One vertex object over several lines.
  EXPECT_EQ(graphson_dump("{\n\"id\": 5}"), "v 5 [] {}\nimported 1 vertices and 0 edges");
}

TEST(GraphSONRead, VertexObjects) {
  const std::string doc =
      "{\"id\":1,\"label\":\"person\",\"weight\":3,\"properties\":{\"name\":[{\"id\":0,\"value\":\"red\"}],"
      "\"bare\":{\"id\":0,\"value\":\"b\",\"label\":\"ignored\"},\"multi\":[{\"value\":\"a\"},{\"value\":\"b\"}],"
      "\"dated\":[{\"value\":\"a\"},{\"value\":{\"@type\":\"g:Date\",\"@value\":0}}],"
      "\"empty\":[],\"plain\":\"str\",\"novalue\":[{\"id\":1}],"
      "\"since\":[{\"value\":\"x\",\"properties\":{\"year\":2010,\"bad\":{\"@type\":\"g:Int64\",\"@value\":\"1\"}}}],"
      "\"_meta\":[{\"value\":\"dropped\"}]}}\n"
      "{\"id\":{\"@type\":\"g:Int64\",\"@value\":1},\"label\":\"dup\"}\n"
      "{\"id\":\"7\",\"label\":\"a::b::a\",\"properties\":{\"two\":[{\"value\":1},{\"value\":2,\"properties\":{\"m\":true}}],"
      "\"_meta\":[{\"value\":\"also dropped\"}]}}\n"
      "{\"label\":\"::\",\"properties\":{\"_meta\":[{\"value\":{\"kept\":1}}],\"z\":[{\"value\":1}]}}\n"
      "{\"id\":null,\"label\":5}\n"
      "{\"@type\":\"g:Vertex\",\"@value\":{}}\n";
  auto r = graphson_load(doc);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(testing::dump_graph(r->graph),
            "v 1 [person,] {name=\"red\";bare=\"b\";multi=[\"a\",\"b\"];dated=\"a\";since=\"x\";"
            "_meta={\"since\":{\"year\":2010}};}\n"
            "v 7 [a,b,] {two=[1,2];_meta={\"two\":[{},{\"m\":true}]};}\n"
            "v 8 [] {z=1;_meta={\"kept\":1};}\n"
            "v 9 [] {}\n"
            "v 10 [] {}\n");
  EXPECT_EQ(r->report.render(),
            "imported 5 vertices and 0 edges\n"
            "- ignored the unknown key 'weight': 1 (e.g. line 1)\n"
            "- multi-valued vertex properties imported as arrays: 2 (e.g. line 1: vertex \"1\", property "
            "\"multi\"; line 3: vertex \"7\", property \"two\")\n"
            "- skipped date/time values (g:Date, no date type yet): 1 (e.g. line 1: vertex \"1\", property "
            "\"dated\")\n"
            "- skipped malformed property or edge entries: 3 (e.g. line 1: vertex \"1\", property \"plain\"; "
            "line 1: vertex \"1\", property \"novalue\" (no value); line 5: vertex \"\", label is not a "
            "string)\n"
            "- skipped malformed values: 1 (e.g. line 1: vertex \"1\", meta-property \"bad\" of \"since\" "
            "(an integer type needs an integer payload))\n"
            "- meta-properties imported into '_meta': 2 (e.g. line 1: vertex \"1\", property \"since\"; "
            "line 3: vertex \"7\", property \"two\")\n"
            "- skipped '_meta' properties of vertices with meta-properties ('_meta' holds those): 2 (e.g. "
            "line 1: vertex \"1\"; line 3: vertex \"7\")\n"
            "- skipped vertices with an id already used in the file: 1 (e.g. line 2: vertex \"1\")\n"
            "- '::' labels split into label sets: 2 (e.g. line 3: vertex \"7\", label \"a::b::a\"; line 4: "
            "vertex \"\", label \"::\")\n"
            "- vertices without an id were given one: 3 (e.g. line 4: given id \"8\"; line 5: given id \"9\"; "
            "line 6: given id \"10\")\n"
            "- ignored the unknown key '@type': 1 (e.g. line 6)\n"
            "- ignored the unknown key '@value': 1 (e.g. line 6)");
}

TEST(GraphSONRead, EdgePass) {
  const std::string doc =
      // 1 -> 2 written in both maps; 2 -> 1 only in an inE map; an id-less
      // edge in both maps; an inE copy that disagrees; duplicate outE ids.
      "{\"id\":1,\"outE\":{\"knows\":[{\"id\":7,\"inV\":2,\"properties\":{\"w\":{\"@type\":\"g:Double\",\"@value\":0.5}}},"
      "{\"inV\":2}],\"\":[{\"id\":\"u\",\"inV\":2}]},"
      "\"inE\":{\"likes\":[{\"id\":\"L8\",\"outV\":2}]}}\n"
      "{\"id\":2,\"inE\":{\"knows\":[{\"id\":7,\"outV\":1},{\"inV\":9,\"outV\":1}],\"hates\":[{\"id\":\"u\",\"outV\":1}]},"
      "\"outE\":{\"x\":[{\"id\":9,\"inV\":1},{\"id\":9,\"inV\":2},{\"id\":9,\"inV\":1},{\"id\":10}],\"bare\":{\"inV\":1},"
      "\"y\":[1]}}\n"
      "{\"id\":3,\"outE\":null,\"inE\":{\"z\":[{\"outV\":3}]}}\n"
      "{\"id\":4,\"outE\":{\"k\":[{\"id\":11,\"inV\":\"nowhere\",\"properties\":{\"d\":{\"@type\":\"g:Instant\",\"@value\":1}}}]}}\n";
  auto r = graphson_load(doc);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(testing::dump_graph(r->graph),
            "v 1 [] {}\n"
            "  e u <none> -> 2 {}\n"
            // The id-less copy takes the next id after the file's largest, 11
            // (that edge is skipped, but its id is the file's all the same).
            "  e 12 knows -> 2 {}\n"
            "  e 7 knows -> 2 {w=0.5;}\n"
            "v 2 [] {}\n"
            "  e L8 likes -> 1 {}\n"  // from its inE copy alone
            "  e 9 x -> 1 {}\n"
            "v 3 [] {}\n"
            "v 4 [] {}\n");
  EXPECT_EQ(r->report.render(),
            "imported 4 vertices and 5 edges\n"
            "- skipped malformed property or edge entries: 4 (e.g. line 2: edge \"10\" has no inV; line 2: "
            "vertex \"2\", edge label \"bare\"; line 2: vertex \"2\", edge label \"y\"; line 3: vertex "
            "\"3\", outE is not an object)\n"
            "- skipped date/time values (g:Instant, no date type yet): 1 (e.g. line 4: edge \"11\", property "
            "\"d\")\n"
            // The second out-copy of 9 differs from the first; the third
            // says the same as the first, and is dropped silently.
            "- skipped edges with an id already used in the file: 1 (e.g. line 2: edge \"9\")\n"
            "- skipped edges to a vertex that does not exist: 1 (e.g. line 4: edge \"11\" from \"4\" to "
            "\"nowhere\")\n"
            "- edges whose inE copy disagrees with the outE copy (outE kept): 1 (e.g. line 2: edge \"u\")");
}

// Copies of one edge in the outE maps: one that says what the first said is
// the same edge written again and stays silent; one that differs is counted
// and shown. On the one-by-one road and on the road that places stretches
// of edges together, into a new graph and into one that held edges.
TEST(GraphSONRead, RepeatedOutECopiesCountOnlyWhenTheyDiffer) {
  struct Case {
    std::string doc;
    std::string skipped;
  };
  const std::string same = "{\"id\":\"e\",\"inV\":\"2\"}";
  const std::string other = "{\"id\":\"e\",\"inV\":\"1\"}";
  const std::string numbered = "{\"id\":\"5\",\"inV\":\"2\"}";
  const auto doc = [](const std::string& first, const std::string& second) {
    return "{\"id\":\"1\",\"outE\":{\"k\":[" + first + "]}}\n{\"id\":\"2\",\"outE\":{\"k\":[" + second + "]}}\n";
  };
  const std::string two_agree = "{\"id\":\"1\",\"outE\":{\"k\":[" + same + "," + same + "]}}\n{\"id\":\"2\"}\n";
  const Case cases[] = {
      {two_agree, ""},
      {"{\"id\":\"1\",\"outE\":{\"k\":[" + same + "," + same + "," + other + "]}}\n{\"id\":\"2\"}\n",
       "\n- skipped edges with an id already used in the file: 1 (e.g. line 1: edge \"e\")"},
      {"{\"id\":\"1\",\"outE\":{\"k\":[" + numbered + "," + numbered + "]}}\n{\"id\":\"2\"}\n", ""},
      // The same id from another vertex is another edge.
      {doc(numbered, "{\"id\":\"5\",\"inV\":\"2\"}"),
       "\n- skipped edges with an id already used in the file: 1 (e.g. line 2: edge \"5\")"},
  };
  for (const Case& c : cases) {
    for (const unsigned workers : {1u, 3u}) {
      for (const bool held_edges : {false, true}) {
        SCOPED_TRACE(c.doc + " workers " + std::to_string(workers) + (held_edges ? " into a graph with edges" : ""));
        GraphSONImport importer;
        importer.place_workers = workers;
        TraversalGraph g;
        if (held_edges) {
          const auto a = g.add_vertex(std::optional<value::ShortString>("a"), {}, {});
          ASSERT_TRUE(a.has_value());
          ASSERT_TRUE(g.add_edge(std::optional<value::ShortString>("x"), std::nullopt, *a, *a, {}).has_value());
        }
        TextSource source(c.doc);
        ImportBudget off = ImportBudget::off();
        Result<GraphSONImportReport> report = read_graphson(importer, g, source, off);
        ASSERT_TRUE(report.has_value()) << report.error()->message();
        EXPECT_EQ(report->render(), std::string("imported 2 vertices and 1 edges") + c.skipped);
      }
    }
  }
}

// An inE copy agrees with its outE copy only when it names the same ends by
// the same ids: another spelling of a number is another vertex.
TEST(GraphSONRead, InECopiesCompareTheirEndsById) {
  const std::string doc =
      "{\"id\":\"7\",\"outE\":{\"k\":[{\"id\":\"a\",\"inV\":\"8\"},{\"id\":\"b\",\"inV\":\"8\"},"
      "{\"id\":\"c\",\"inV\":\"07\"}]}}\n"
      "{\"id\":\"07\"}\n"
      "{\"id\":\"8\",\"inE\":{\"k\":[{\"id\":\"a\",\"outV\":\"7\"},{\"id\":\"b\",\"outV\":\"07\"}]}}\n"
      "{\"id\":\"9\",\"inE\":{\"k\":[{\"id\":\"c\",\"outV\":\"7\"}]}}\n";
  EXPECT_EQ(graphson_dump(doc),
            "v 7 [] {}\n"
            "  e c k -> 07 {}\n"
            "  e b k -> 8 {}\n"
            "  e a k -> 8 {}\n"
            "v 07 [] {}\n"
            "v 8 [] {}\n"
            "v 9 [] {}\n"
            "imported 4 vertices and 3 edges\n"
            "- edges whose inE copy disagrees with the outE copy (outE kept): 2 (e.g. line 3: edge \"b\"; line 4: "
            "edge \"c\")");
}

// An in-copy's properties are kept as the copy's text until the copy is
// known to be added: they must come out as written where it is, on lines
// the quick scan reads and on lines it leaves to the JSON reader, and
// never where an out-copy stands, whatever either says.
TEST(GraphSONRead, InECopyPropertiesWhereNoOutECopyStands) {
  const std::string doc =
      "{\"id\":\"a\"}\n"
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"1\",\"inV\":\"a\",\"properties\":{\"w\":1.5}}]},"
      "\"inE\":{\"k\":[{\"id\":\"2\",\"outV\":\"a\",\"properties\":{\"w\":2.5,\"s\":\"only in\"}},"
      "{\"id\":\"1\",\"outV\":\"b\",\"properties\":{\"w\":9}},{\"outV\":\"a\",\"properties\":{\"w\":3}}]}}\n"
      "{\"id\":\"c\",\"inE\":{\"k\":[{\"id\":\"3\",\"outV\":\"a\",\"properties\":{\"w\":{\"@type\":\"g:Int32\","
      "\"@value\":4}}},{\"id\":\"1\",\"outV\":\"a\",\"properties\":{\"w\":8}}]}}\n";
  const std::string expected =
      "v a [] {}\n"
      // Drawn ids follow the file's largest, 3.
      "  e 3 k -> c {w=4;}\n"
      "  e 4 k -> b {w=3;}\n"
      "  e 2 k -> b {w=2.5;s=\"only in\";}\n"
      "v b [] {}\n"
      "  e 1 k -> a {w=1.5;}\n"
      "v c [] {}\n"
      "imported 3 vertices and 4 edges\n"
      "- edges whose inE copy disagrees with the outE copy (outE kept): 2 (e.g. line 2: edge \"1\"; line 3: edge "
      "\"1\")";
  EXPECT_EQ(graphson_dump(doc), expected);
  // In the document form every object goes through the JSON reader.
  std::string document = "{\"vertices\":[";
  for (std::size_t at = 0; at < doc.size();) {
    const std::size_t lf = doc.find('\n', at);
    if (at != 0) document += ",";
    document += doc.substr(at, lf - at);
    at = lf + 1;
  }
  document += "]}";
  std::string expected_in_document = expected;
  for (const char* line : {"line 2", "line 3"}) {
    const std::string shown = std::string("vertices[") + (line[5] == '2' ? "1" : "2") + "]";
    for (std::size_t at; (at = expected_in_document.find(line)) != std::string::npos;) {
      expected_in_document.replace(at, 6, shown);
    }
  }
  EXPECT_EQ(graphson_dump(document), expected_in_document);
}

// In-copies whose property texts fill a block's store start new blocks,
// beside in-copies read by the JSON reader, whose maps wait as maps; an
// object larger than a whole store is built at once.
TEST(GraphSONRead, InECopyPropertyTextsAcrossBlocks) {
  const std::string big(1536 * 1024, 'b'), huge(5 * 1024 * 1024, 'h');
  std::string doc = "{\"id\":\"a\"}\n";
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    const std::string& text = i == 5 ? huge : big;
    // Every third line leaves the scan's shape (a g:Int32), so the JSON
    // reader reads it.
    const std::string number = i % 3 == 2 ? "{\"@type\":\"g:Int32\",\"@value\":" + n + "}" : n;
    doc += "{\"id\":\"v" + n + "\",\"inE\":{\"k\":[{\"id\":\"" + n + "\",\"outV\":\"a\",\"properties\":{\"n\":" +
           number + ",\"s\":\"" + text + "\"}}]}}\n";
    expected += "v" + n + " " + std::to_string(text.size()) + " n=" + n + ";";
  }
  auto r = graphson_load(doc);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  const TraversalGraph& g = r->graph;
  std::string seen;
  for (int i = 0; i < 8; ++i) {
    const auto e = g.edge_by_id(std::to_string(i));
    ASSERT_TRUE(e.has_value()) << i;
    const graph::EdgeProperties props = g.edge_properties(*e);
    const value::PropertyMap& p = *props;
    seen += std::string(g.vertex(g.edge_target(*e))->id.view()) + " " +
            std::to_string(p.find("s")->as_string()->size()) + " n=" + std::to_string(*p.find("n")->as_int()) + ";";
  }
  EXPECT_EQ(seen, expected);
}

// Numbered edge ids in any order, some far above the count of edges: the
// repeats of an outE copy and the inE copies are found whichever table
// holds the id, into a new graph and into one that held edges.
TEST(GraphSONRead, RepeatsOfNumberedIdsInAnyOrder) {
  const std::string doc =
      "{\"id\":\"1\",\"outE\":{\"k\":[{\"id\":\"100000\",\"inV\":\"2\"},{\"id\":\"99999\",\"inV\":\"3\"},"
      "{\"id\":\"123456789\",\"inV\":\"2\"},{\"id\":\"7\",\"inV\":\"3\"},{\"id\":\"07\",\"inV\":\"2\"},"
      "{\"id\":\"1234567890\",\"inV\":\"3\"}]}}\n"
      "{\"id\":\"2\",\"outE\":{\"k\":[{\"id\":\"100000\",\"inV\":\"3\"},{\"id\":\"123456789\",\"inV\":\"2\"},"
      "{\"id\":\"1234567890\",\"inV\":\"1\"},{\"id\":\"7\",\"inV\":\"3\"}]},"
      "\"inE\":{\"k\":[{\"id\":\"99999\",\"outV\":\"1\"},{\"id\":\"7\",\"outV\":\"1\"},{\"id\":\"100000\",\"outV\":\"1\"},"
      "{\"id\":\"07\",\"outV\":\"1\"}]}}\n"
      "{\"id\":\"3\",\"inE\":{\"k\":[{\"id\":\"99999\",\"outV\":\"1\"},{\"id\":\"123456789\",\"outV\":\"1\"},"
      "{\"id\":\"555\",\"outV\":\"2\"},{\"id\":\"555\",\"outV\":\"1\"},{\"id\":\"1234567890\",\"outV\":\"1\"}],"
      "\"j\":[{\"id\":\"7\",\"outV\":\"1\"}]}}\n";
  const std::string expected_report =
      "imported 3 vertices and 7 edges\n"
      "- skipped edges with an id already used in the file: 4 (e.g. line 2: edge \"100000\"; line 2: edge "
      "\"123456789\"; line 2: edge \"1234567890\"; line 2: edge \"7\")\n"
      "- edges whose inE copy disagrees with the outE copy (outE kept): 5 (e.g. line 2: edge \"99999\"; line 2: edge "
      "\"7\"; line 3: edge \"123456789\"; line 3: edge \"555\"; line 3: edge \"7\")";
  auto r = graphson_load(doc);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(testing::dump_graph(r->graph),
            "v 1 [] {}\n"
            "  e 1234567890 k -> 3 {}\n"
            "  e 07 k -> 2 {}\n"
            "  e 7 k -> 3 {}\n"
            "  e 123456789 k -> 2 {}\n"
            "  e 99999 k -> 3 {}\n"
            "  e 100000 k -> 2 {}\n"
            "v 2 [] {}\n"
            "  e 555 k -> 3 {}\n"
            "v 3 [] {}\n");
  EXPECT_EQ(r->report.render(), expected_report);
  // The same file into a graph that held edges: the import's own table
  // must not be taken for the whole graph's.
  TraversalGraph held;
  const graph::ElementRef a = *held.add_vertex(value::ShortString("a"), {}, {});
  ASSERT_TRUE(held.add_edge(value::ShortString("e"), std::nullopt, a, a, {}).has_value());
  auto shared = graph::SharedGraph::make(std::move(held));
  TextSource source(doc);
  auto into_live = import_graphson(*shared, source, nullptr);
  ASSERT_TRUE(into_live.has_value()) << into_live.error()->message();
  EXPECT_EQ(into_live->render(), expected_report);
}

TEST(GraphSONImport, IntoALiveGraph) {
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  const std::string before = testing::dump_graph(shared->read().graph());
  // An edge may join the file's vertices to those the graph held.
  TextSource joins("{\"id\":\"n\",\"outE\":{\"knows\":[{\"id\":\"e-n\",\"inV\":\"1\"}]}}\n"
                   "{\"id\":\"1\",\"label\":\"clash\"}\n");
  auto failed = import_graphson(*shared, joins, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()->message(), "Vertex with ID '1' already exists in the graph");
  EXPECT_EQ(testing::dump_graph(shared->read().graph()), before);
  // An edge id the graph held before is an error, not a repeat in the file.
  TextSource edge_clash("{\"id\":\"n\",\"outE\":{\"knows\":[{\"id\":\"0\",\"inV\":\"1\"}]}}");
  auto clash = import_graphson(*shared, edge_clash, nullptr);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error()->message(), "Edge with ID '0' already exists in the graph");
  EXPECT_EQ(testing::dump_graph(shared->read().graph()), before);

  TextSource good("{\"id\":\"n\",\"outE\":{\"knows\":[{\"id\":\"e-n\",\"inV\":\"1\"}]}}\n"
                  "{\"id\":\"m\",\"label\":{\"x\":1}}\n");
  auto report = import_graphson(*shared, good, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error()->message();
  EXPECT_EQ(report->render(),
            "imported 2 vertices and 1 edges\n"
            "- skipped malformed property or edge entries: 1 (e.g. line 2: vertex \"m\", label is not a string)");
  const auto& g = shared->read().graph();
  EXPECT_EQ(g.live_vertex_count(), 8u);
  EXPECT_EQ(g.live_edge_count(), 7u);
}

// Many vertices, each with an edge to the one before; then the same file
// with the id of an edge the graph already holds at every 1000th edge: the
// fault comes in the edge pass, after every vertex went in.
TEST(GraphSONImport, AFaultAtEvery1000thEdgeLeavesTheGraphUnchanged) {
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  const std::string before = testing::dump_graph(shared->read().graph());
  const auto document = [](int clash) {
    std::string doc;
    for (int i = 0; i < 5000; ++i) {
      doc += "{\"id\":\"n" + std::to_string(i) + "\",\"properties\":{\"i\":" + std::to_string(i) + "}";
      if (i > 0) {
        const std::string id = i == clash ? "0" : "e" + std::to_string(i);
        doc += ",\"outE\":{\"next\":[{\"id\":\"" + id + "\",\"inV\":\"n" + std::to_string(i - 1) + "\"}]}";
      }
      doc += "}\n";
    }
    return doc;
  };
  for (int fault = 1000; fault < 5000; fault += 1000) {
    const std::string doc = document(fault);
    TextSource s(doc);
    auto failed = import_graphson(*shared, s, nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error()->message(), "Edge with ID '0' already exists in the graph");
    EXPECT_EQ(testing::dump_graph(shared->read().graph()), before) << fault;
  }
  const std::string good = document(-1);
  TextSource whole(good);
  ASSERT_TRUE(import_graphson(*shared, whole, nullptr).has_value());
  EXPECT_EQ(shared->read().graph().live_vertex_count(), 5006u);
  EXPECT_EQ(shared->read().graph().live_edge_count(), 5005u);
}

// The graph with each value's kind (an integer and a float that print
// alike differ here) and both adjacency orders, and the report.
std::string graphson_strict_dump(const Result<LoadedGraphSON>& r) {
  if (!r.has_value()) return "error: " + r.error()->message();
  const auto kinds = [](const value::PropertyMap& props) {
    std::string out = " (";
    for (const auto& e : props) {
      out += std::to_string(static_cast<int>(e.value().kind()));
      if (const auto* n = e.value().as_number()) out += n->is_int() ? "i" : "f";
      out += ' ';
    }
    return out + ")";
  };
  const TraversalGraph& g = r->graph;
  std::string out = testing::dump_graph(g);
  for (const graph::ElementRef v : g.vertices()) {
    out += std::string(g.vertex(v)->id.view()) + kinds(g.vertex(v)->properties) + " in:";
    for (const graph::AdjacentEdge e : g.in_edges(v)) {
      const graph::EdgeProperties props = g.edge_properties(e.record());
      out += " " + std::string(e.record().id.view()) + kinds(*props);
    }
    out += '\n';
  }
  return out + r->report.render();
}

// Workers scanning the lines ahead, in regions down to a line each, give
// the outcome of the reader alone (`alone`); returns how many lines the
// reader took from them at most.
std::uint64_t expect_line_ahead_agrees(const std::string& doc, const std::string& alone,
                                       const GraphSONImport& base = {}) {
  std::uint64_t most = 0;
  for (const std::size_t region : {std::size_t{1}, std::size_t{61}, std::size_t{4096}}) {
    std::uint64_t ahead = 0;
    GraphSONImport importer = base;
    importer.scan_workers = region == 4096 ? 1 : 3;
    importer.scan_region_bytes = region;
    importer.lines_scanned_ahead_for_testing = &ahead;
    EXPECT_EQ(graphson_strict_dump(graphson_load(doc, importer)), alone) << "regions of " << region;
    most = std::max(most, ahead);
  }
  return most;
}

// Lines of the plain shape are read by the quick scan, every other line by
// the JSON reader; both must give the same graph, report and error. Each
// case is the lines after a first one (which the JSON reader always reads).
TEST(GraphSONRead, LineScanMatchesTheJsonReader) {
  const std::string first = "{\"id\":\"a\",\"label\":\"base\"}\n";
  const std::string plain =
      "{\"id\":\"b\",\"label\":\"person\",\"inE\":{\"knows\":[{\"id\":\"7\",\"outV\":\"a\","
      "\"properties\":{\"w\":{\"@type\":\"g:Double\",\"@value\":6.25}}}]},\"outE\":{\"likes\":[{\"id\":\"8\","
      "\"inV\":\"a\"},{\"id\":\"9\",\"inV\":\"b\"}],\"knows\":[{\"id\":\"7\",\"inV\":\"a\"}]},\"properties\":{"
      "\"name\":[{\"id\":{\"@type\":\"g:Int64\",\"@value\":0},\"value\":\"n\"}],\"age\":[{\"id\":{\"@type\":"
      "\"g:Int64\",\"@value\":1},\"value\":{\"@type\":\"g:Int64\",\"@value\":-3}}]}}";
  const std::string cases[] = {
      plain,
      // Whitespace between tokens, and the other scalars.
      " { \"id\" : \"b\" , \"properties\" : { \"t\" : [ { \"value\" : true } ] , \"f\" : [{\"value\":false}],"
      "\"z\":[{\"value\":null}],\"i\":[{\"value\":12}],\"x\":[{\"value\":-0.0}],\"e\":[{\"value\":1e3}],"
      "\"d\":[{\"value\":{\"@type\":\"g:Double\",\"@value\":2}}],\"m\":[{\"value\":-0}]} } \t",
      // Maps that stand but are empty; an edge without an id; an empty group.
      "{\"id\":\"b\",\"outE\":{},\"inE\":{\"k\":[]},\"properties\":{}}\n{\"id\":\"c\",\"outE\":{\"k\":[{\"inV\":\"b\"}]}}",
      // Repeated groups of one label, and a label split at "::".
      "{\"id\":\"b\",\"label\":\"x::y::\",\"outE\":{\"k\":[{\"id\":\"1\",\"inV\":\"a\"}],\"j\":[],"
      "\"k\":[{\"id\":\"2\",\"inV\":\"a\"}]}}",
      // A vertex id this import has already added, and an edge id repeated.
      "{\"id\":\"a\",\"label\":\"again\"}\n{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"1\",\"inV\":\"a\"},"
      "{\"id\":\"1\",\"inV\":\"b\"}]}}",
      // Edges to vertices that are not there, an in-copy that disagrees.
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"1\",\"inV\":\"zz\"},{\"id\":\"2\",\"inV\":\"a\"}]},"
      "\"inE\":{\"k\":[{\"id\":\"2\",\"outV\":\"a\"}],\"q\":[{\"id\":\"3\",\"outV\":\"a\"}]}}",
      // Ids that read as numbers and ids that only look like them.
      "{\"id\":\"0\"}\n{\"id\":\"12\"}\n{\"id\":\"123456789\"}\n{\"id\":\"1234567890\"}\n"
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"00\",\"inV\":\"00\"},{\"id\":\"012\",\"inV\":\"012\"},"
      "{\"id\":\"0\",\"inV\":\"0\"},{\"id\":\"1234567890\",\"inV\":\"123456789\"},{\"id\":\"12\",\"inV\":\"12\"},"
      "{\"id\":\"-1\",\"inV\":\"1234567890\"},{\"id\":\"1e3\",\"inV\":\"+12\"},{\"id\":\"4294967296\",\"inV\":\"0\"}]},"
      "\"inE\":{\"k\":[{\"id\":\"12\",\"outV\":\"b\"},{\"id\":\"123456789\",\"outV\":\"012\"},"
      "{\"id\":\"999999999\",\"outV\":\"12\"}]}}",
      // In-copies with properties: kept where no out-copy stands, with
      // every kind of scalar; dropped beside an out-copy that says other
      // things or has none; an id-less one; an empty object.
      "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":{ \"s\" : \"t\" , \"i\":-4,"
      "\"f\":0.25,\"n\":null,\"y\":true,\"l\":{\"@type\":\"g:Int64\",\"@value\":9},\"d\":{\"@type\":\"g:Double\","
      "\"@value\":3}}},{\"outV\":\"a\",\"properties\":{\"w\":2}},{\"id\":\"2\",\"outV\":\"a\",\"properties\":{}},"
      "{\"id\":\"3\",\"outV\":\"a\",\"properties\":{\"w\":5}},{\"id\":\"4\",\"outV\":\"b\",\"properties\":{\"w\":6}}]},"
      "\"outE\":{\"k\":[{\"id\":\"4\",\"inV\":\"a\",\"properties\":{\"w\":7}}]}}\n"
      "{\"id\":\"c\",\"outE\":{\"k\":[{\"id\":\"3\",\"inV\":\"b\",\"properties\":{\"x\":1}},{\"inV\":\"b\"}]}}",
      // Out-copies whose first property is a number and others follow, or
      // is no number, or comes again.
      "{\"id\":\"c\",\"outE\":{\"k\":[{\"id\":\"5\",\"inV\":\"b\",\"properties\":{\"w\":1,\"s\":\"t\"}},"
      "{\"id\":\"6\",\"inV\":\"b\",\"properties\":{\"s\":\"t\",\"w\":2.5}},{\"id\":\"7\",\"inV\":\"b\","
      "\"properties\":{\"s\":\"t\"}},{\"id\":\"8\",\"inV\":\"b\",\"properties\":{\"w\":1,\"x\":2,\"y\":3}}]}}",
      "{\"id\":\"c\",\"outE\":{\"k\":[{\"id\":\"5\",\"inV\":\"b\",\"properties\":{\"w\":1,\"w\":2}}]}}",
      "{\"id\":\"c\",\"outE\":{\"k\":[{\"id\":\"5\",\"inV\":\"b\",\"properties\":{\"w\":1,\"x\":2,\"w\":3}}]}}",
      // In-copies whose properties leave the scan's shape.
      "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":{\"w\":1,\"w\":2}}]}}",
      "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":{\"w\":{\"@type\":\"g:Int32\","
      "\"@value\":1}}}]}}",
      "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":{\"w\":{\"@type\":\"g:Date\","
      "\"@value\":1}}}]}}",
      "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":[1]}]}}",
      "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"zz\",\"properties\":{\"w\":1}}]}}",
      // Shapes the scan leaves to the JSON reader.
      "{\"id\":\"b\",\"label\":\"p\\u0065rson\"}",
      "{\"id\":\"b\",\"label\":\"person\",\"label\":\"other\"}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":1},{\"value\":2}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":1,\"properties\":{\"m\":2}}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":1}],\"p\":[{\"value\":2}]}}",
      "{\"id\":\"b\",\"properties\":{\"_meta\":[{\"value\":1}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":{\"@value\":1,\"@type\":\"g:Int64\"}}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":{\"@type\":\"g:Int64\",\"@value\":1.5}}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":{\"@type\":\"g:Double\",\"@value\":\"NaN\"}}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":{\"@type\":\"g:Date\",\"@value\":1}}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":[1,2]}],\"q\":[{\"value\":{\"k\":1}}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":1e999}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":1e-999}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":99999999999999999999}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":012}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":1.}]}}",
      "{\"id\":\"b\",\"properties\":{\"p\":[{\"value\":tru}]}}",
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"1\",\"inV\":\"a\",\"outV\":\"b\"}]}}",
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"1\"}]}}",
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":1,\"inV\":\"a\"}]}}",
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"1\",\"inV\":\"a\",\"properties\":{\"w\":1,\"w\":2}}]}}",
      "{\"id\":\"b\",\"outE\":{\"k\":{\"id\":\"1\",\"inV\":\"a\"}}}",
      "{\"id\":\"b\",\"outE\":[]}",
      "{\"id\":7}",
      "{\"label\":\"nobody\"}",
      "{\"id\":\"b\",\"extra\":1}",
      "{\"id\":\"b\",\"_id\":1}",
      "{\"id\":\"b\",\"label\":\"x\"} {}",
      "{\"id\":\"b\",\"label\":\"x\",}",
      "{\"id\":\"b\",\"label\":\"x\"",
      "{\"id\":\"b\",\"label\":\"tab\there\"}",
      "[1]",
  };
  for (const std::string& c : cases) {
    const std::string doc = first + c + "\n";
    const std::string alone = graphson_strict_dump(graphson_load(doc));
    EXPECT_EQ(alone, graphson_strict_dump(graphson_load(doc, GraphSONImport().without_line_scan_for_testing())))
        << c;
    expect_line_ahead_agrees(doc, alone);
  }
  // The exports' own lines are of the plain shape.
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  std::string out;
  StringSink sink(out);
  ASSERT_TRUE(export_graphson(*shared, sink).has_value());
  internal::ScannedVertex scanned;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t lf = out.find('\n', at);
    const std::string_view line = std::string_view(out).substr(at, lf - at);
    EXPECT_TRUE(internal::scan_graphson_vertex_line(line, scanned)) << line;
    ++lines;
    at = lf + 1;
  }
  EXPECT_EQ(lines, 6u);
  EXPECT_TRUE(internal::scan_graphson_vertex_line(plain, scanned));
  EXPECT_EQ(scanned.out_count, 3u);
  EXPECT_EQ(scanned.in_count, 1u);
}

// Lines read in place from the workers' regions end where the reader's own
// would: at the length limit (a line over it fails at its number, one of
// exactly the limit is read), at the input's end without a line feed, and
// at bytes that are not UTF-8.
TEST(GraphSONRead, LinesReadAheadKeepTheirLimitsAndEnds) {
  std::string plain;
  for (int i = 0; i < 40; ++i) plain += "{\"id\":\"v" + std::to_string(i) + "\",\"outE\":{\"k\":[{\"inV\":\"v0\"}]}}\n";
  const std::string at_limit = "{\"id\":\"" + std::string(51, 'x') + "\"}";  // 60 bytes
  struct Case {
    std::string doc;
    std::string ends;  // how the reader alone ends
  };
  const std::vector<Case> cases = {
      {plain + at_limit + "\r\n" + plain, "imported"},
      {plain + at_limit + "y\n" + plain, "error: GraphSON input at line 41 is larger than the limit of 60 bytes"},
      {plain + std::string(200, ' ') + "\n" + plain, "error: GraphSON input at line 41 is larger than the limit of 60 bytes"},
      {plain + "{\"id\":\"last\"}", "imported"},
      {plain + at_limit, "imported"},
      {plain + at_limit + "z", "error: GraphSON input at line 41 is larger than the limit of 60 bytes"},
      {plain + "{\"id\":\"\xC3\"}\n" + plain, "error: GraphSON parse error at line 41: the line is not valid UTF-8"},
      {plain + "\n\n\r\n" + plain, "imported"},
  };
  const GraphSONImport limited = GraphSONImport().with_max_text_bytes(60);
  for (const Case& c : cases) {
    const std::string alone = graphson_strict_dump(graphson_load(c.doc, limited));
    EXPECT_NE(alone.find(c.ends), std::string::npos) << alone.substr(0, 300);
    expect_line_ahead_agrees(c.doc, alone, limited);
  }
}

// Generated files of many lines: plain ones, ones the scan leaves to the
// JSON reader (g:Int32 values, escapes), blank lines, line ends with a
// carriage return, repeated vertices and edges to vertices not there, and
// now and then a line that fails near the end: the reader alone and with
// workers scanning ahead give the same graph, report and error.
TEST(GraphSONRead, GeneratedFilesReadAsByTheReaderAlone) {
  std::mt19937 rng(65);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::uint64_t most_ahead = 0;
  // The last files name most vertices by texts, and some by numbers past
  // the number table, which wait with the texts.
  for (int file = 0; file < 9; ++file) {
    const bool by_text = file >= 6;
    const auto vertex_id = [&](int v) {
      if (!by_text || v % 5 == 0) return std::to_string(v);
      return v % 5 == 1 ? std::to_string(900000000 + v) : "v" + std::to_string(v);
    };
    std::string doc = "{\"id\":\"0\",\"label\":\"first\"}\n";
    const int lines = 1500 + pick(1500);
    int edge = 0;
    for (int i = 1; i < lines; ++i) {
      const std::string id = vertex_id(pick(20) == 0 ? pick(i) : i);
      std::string out;
      std::string in;
      for (int k = pick(4); k > 0; --k) {
        const std::string e = std::to_string(edge++);
        const std::string other = vertex_id(pick(i + 5));
        out += std::string(out.empty() ? "" : ",") + "{\"id\":\"" + e + "\",\"inV\":\"" + other +
               "\",\"properties\":{\"w\":{\"@type\":\"g:Double\",\"@value\":" + std::to_string(pick(100)) + ".5}}}";
        in += std::string(in.empty() ? "" : ",") + "{\"id\":\"" + e + "\",\"outV\":\"" + other + "\"" +
              (pick(3) == 0 ? ",\"properties\":{\"w\":" + std::to_string(pick(9)) + "}" : "") + "}";
      }
      std::string value = "{\"@type\":\"g:Int64\",\"@value\":" + std::to_string(pick(90)) + "}";
      if (pick(10) == 0) value = "{\"@type\":\"g:Int32\",\"@value\":" + std::to_string(pick(90)) + "}";
      const std::string label = pick(15) == 0 ? "p\\u0065rson" : "person";
      doc += "{\"id\":\"" + id + "\",\"label\":\"" + label + "\",\"outE\":{\"knows\":[" + out + "]},\"inE\":{\"knows\":[" +
             in + "]},\"properties\":{\"age\":[{\"id\":{\"@type\":\"g:Int64\",\"@value\":" + std::to_string(i) +
             "},\"value\":" + value + "}]}}";
      doc += pick(8) == 0 ? "\r\n" : "\n";
      if (pick(30) == 0) doc += " \t\n";
    }
    if (file % 2 == 1) doc += "{\"id\":\"late\",\"label\":\"x\"\n{\"id\":\"after\"}\n";
    GraphSONImport one_by_one;
    one_by_one.vertex_run = 1;
    const std::string alone = graphson_strict_dump(graphson_load(doc, one_by_one));
    EXPECT_EQ(alone.starts_with("error:"), file % 2 == 1) << alone.substr(0, 200);
    most_ahead = std::max(most_ahead, expect_line_ahead_agrees(doc, alone));
    // The vertices going in in runs, cut anywhere (repeats inside a run
    // and across runs among them), placed on threads or not.
    for (const std::size_t run : {std::size_t{2}, std::size_t{7}, std::size_t{1} << 16}) {
      for (const unsigned threads : {1u, 3u}) {
        GraphSONImport in_runs;
        in_runs.vertex_run = run;
        in_runs.vertex_insert_threads = threads;
        EXPECT_EQ(graphson_strict_dump(graphson_load(doc, in_runs)), alone) << "runs of " << run << ", " << threads;
      }
    }
    // Under a budget, in runs that end where it measures.
    for (const std::uint32_t first : {1u, 3u, kBudgetCheckInterval}) {
      EXPECT_EQ(graphson_strict_dump(graphson_budgeted_load(doc, first)), alone) << "budget first measuring at " << first;
    }
  }
  EXPECT_GT(most_ahead, 1000u);
}

// In-copies of a line the JSON reader reads wait as text where a text
// gives their map back exactly: the graph is that of the same in-copies on
// a line the scan takes (every scalar kind, integers and floats at their
// edges), and in-copies whose maps no text gives back (escapes, values the
// scan does not take) keep them.
TEST(GraphSONRead, InECopiesOfJsonReaderLinesAsOfScannedLines) {
  const std::string first = "{\"id\":\"a\",\"label\":\"base\"}\n";
  const std::string copies =
      "\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":{\"s\":\"t u\",\"i\":-9223372036854775808,"
      "\"j\":9223372036854775807,\"f\":0.1,\"z\":-0.0,\"big\":1e300,\"tiny\":5e-324,\"n\":null,\"y\":true,"
      "\"l\":{\"@type\":\"g:Int64\",\"@value\":9},\"d\":{\"@type\":\"g:Double\",\"@value\":3}}},"
      "{\"outV\":\"a\",\"properties\":{\"w\":2.5}},{\"id\":\"3\",\"outV\":\"a\",\"properties\":{\"e\":\"\xC3\xA9\"}}]}";
  const std::string scanned = first + "{\"id\":\"b\",\"label\":\"person\"," + copies + "}\n";
  const std::string by_json = first + "{\"id\":\"b\",\"label\":\"p\\u0065rson\"," + copies + "}\n";
  const std::string dump = graphson_strict_dump(graphson_load(scanned));
  EXPECT_EQ(graphson_strict_dump(graphson_load(by_json)), dump);
  EXPECT_NE(dump.find("i=-9223372036854775808;j=9223372036854775807;f=0.1;z=0.0;big=1000"), std::string::npos) << dump;
  const std::string kept =
      first + "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\",\"properties\":{\"q\":\"a\\\"b\\n\","
              "\"i32\":{\"@type\":\"g:Int32\",\"@value\":7},\"u\":{\"@type\":\"g:UUID\",\"@value\":"
              "\"00000000-0000-0000-0000-000000000001\"},\"list\":{\"@type\":\"g:List\",\"@value\":[1]}}}]}}\n";
  const std::string kept_dump = graphson_strict_dump(graphson_load(kept));
  EXPECT_NE(kept_dump.find("q=\"a\\\"b\\n\""), std::string::npos) << kept_dump;
  EXPECT_NE(kept_dump.find("i32=7;"), std::string::npos) << kept_dump;
  EXPECT_NE(kept_dump.find("list=[1]"), std::string::npos) << kept_dump;
}

TEST(GraphSONImport, LoaderRaisesOneWarningForSkippedData) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "graphson_reader_test_skips.JSON";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string_view text =
        "{\"id\":1,\"label\":\"a::b\",\"outE\":{\"k\":[{\"inV\":9}]}}\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  base::ScopedDiagnosticCapture capture;
  auto g = load_graph_file(path);
  ASSERT_TRUE(g.has_value()) << g.error()->message();
  std::size_t warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "GraphSON import skipped data") continue;
    ++warnings;
    EXPECT_EQ(e.level, base::DiagnosticLevel::Warn);
    EXPECT_EQ(e.text_field("report").value_or(""),
              "imported 1 vertices and 0 edges\n"
              "- '::' labels split into label sets: 1 (e.g. line 1: vertex \"1\", label \"a::b\")\n"
              "- skipped edges to a vertex that does not exist: 1 (e.g. line 1: edge \"\" from \"1\" to \"9\")");
  }
  EXPECT_EQ(warnings, 1u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace knotwarden::io

namespace knotwarden::io {
namespace {

// Edges wait in blocks with their texts beside them and their property
// maps apart; texts of 64 KiB and more are kept another way.
TEST(GraphSONRead, ManyWaitingEdgesAndLongIds) {
  constexpr int kVertices = 10000;
  const std::string long_x(70000, 'x'), long_y(66000, 'y'), long_z(70000, 'z');
  std::string doc;
  for (int i = 0; i < kVertices; ++i) {
    // Only the inE copy names each edge, so every one goes in from there.
    doc += "{\"id\":\"v" + std::to_string(i) + "\",\"inE\":{\"l\":[{\"id\":\"e" + std::to_string(i) +
           "\",\"outV\":\"v" + std::to_string((i + 1) % kVertices) + "\",\"properties\":{\"p\":" +
           std::to_string(i) + "}}]";
    if (i == 2) doc += ",\"lz\":[{\"outV\":\"" + long_z + "\"}]";
    doc += "}}\n";
  }
  doc += "{\"id\":\"" + long_x + "\",\"outE\":{\"long\":[{\"id\":\"" + long_y +
         "\",\"inV\":\"v0\"},{\"inV\":\"v1\"}]}}\n";
  doc += "{\"id\":\"" + long_z + "\"}\n";
  auto r = graphson_load(doc);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  const TraversalGraph& g = r->graph;
  EXPECT_EQ(g.live_edge_count(), std::uint64_t{kVertices} + 3);
  const auto ends = [&](std::string_view edge_id) {
    const auto e = g.edge_by_id(edge_id);
    if (!e) return std::string("missing");
    const value::Value* p = g.edge_property_value(*g.edge(*e), "p");
    return std::string(g.vertex(g.edge_source(*e))->id.view()) + "->" +
           std::string(g.vertex(g.edge_target(*e))->id.view()) + (p ? " p=" + std::to_string(*p->as_int()) : "");
  };
  EXPECT_EQ(ends("e0"), "v1->v0 p=0");
  EXPECT_EQ(ends("e4095"), "v4096->v4095 p=4095");
  EXPECT_EQ(ends("e4096"), "v4097->v4096 p=4096");
  EXPECT_EQ(ends("e9999"), "v0->v9999 p=9999");
  EXPECT_EQ(ends(long_y), long_x + "->v0");
  const auto x = g.vertex_by_id(long_x);
  ASSERT_TRUE(x.has_value());
  std::vector<std::string> out_of_x;
  for (const graph::AdjacentEdge e : g.out_edges(*x)) {
    out_of_x.push_back(std::string(g.vertex(g.edge_target(e.edge()))->id.view()));
  }
  EXPECT_EQ(out_of_x, (std::vector<std::string>{"v1", "v0"}));  // newest first
  const auto z = g.vertex_by_id(long_z);
  ASSERT_TRUE(z.has_value());
  std::vector<std::string> out_of_z;
  for (const graph::AdjacentEdge e : g.out_edges(*z)) {
    out_of_z.push_back(std::string(g.edge_label_text(e.record().label).value_or("")) + " to " +
                       std::string(g.vertex(g.edge_target(e.edge()))->id.view()));
  }
  EXPECT_EQ(out_of_z, (std::vector<std::string>{"lz to v2"}));
}

}  // namespace
}  // namespace knotwarden::io

namespace knotwarden::io {
namespace {

// An element the file gives no id draws one from the graph's sequence, and
// never one that the same file gives another element: the file's own ids
// win, and nothing is dropped as a repeat of an id the import drew itself.
TEST(GraphSONRead, DrawnIdsNeverTakeTheFilesOwn) {
  struct Case {
    std::string doc;
    std::string dump;  // the graph, then the report
  };
  const Case cases[] = {
      // An id-less edge between two numbered ones; the later vertex's edge
      // holds the id the id-less one used to draw.
      {"{\"id\":\"a\",\"outE\":{\"k\":[{\"id\":\"5\",\"inV\":\"a\"},{\"inV\":\"a\"}]}}\n"
       "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"6\",\"inV\":\"a\"}]}}\n",
       "v a [] {}\n  e 7 k -> a {}\n  e 5 k -> a {}\nv b [] {}\n  e 6 k -> a {}\n"
       "imported 2 vertices and 3 edges"},
      // The id-less edge first, the numbered ones after it.
      {"{\"id\":\"a\",\"outE\":{\"k\":[{\"inV\":\"a\"},{\"id\":\"1\",\"inV\":\"a\"}]}}\n"
       "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"2\",\"inV\":\"a\"}]}}\n",
       "v a [] {}\n  e 1 k -> a {}\n  e 3 k -> a {}\nv b [] {}\n  e 2 k -> a {}\n"
       "imported 2 vertices and 3 edges"},
      // The numbered id stands only in an inE copy, which is another edge
      // than the id-less outE copy, not a second copy of it.
      {"{\"id\":\"a\",\"outE\":{\"k\":[{\"inV\":\"b\"}]}}\n"
       "{\"id\":\"b\",\"inE\":{\"k\":[{\"id\":\"1\",\"outV\":\"a\"}]}}\n",
       "v a [] {}\n  e 1 k -> b {}\n  e 2 k -> b {}\nv b [] {}\n"
       "imported 2 vertices and 2 edges"},
      // Other spellings of a number are other ids, but they raise the
      // sequence all the same; a text that is no number does not.
      {"{\"id\":\"a\",\"outE\":{\"k\":[{\"inV\":\"a\"},{\"id\":\"07\",\"inV\":\"a\"},"
       "{\"id\":\"x9\",\"inV\":\"a\"},{\"id\":\"+3\",\"inV\":\"a\"}]}}\n",
       "v a [] {}\n  e +3 k -> a {}\n  e x9 k -> a {}\n  e 07 k -> a {}\n  e 8 k -> a {}\n"
       "imported 1 vertices and 4 edges"},
      // A vertex without an id before the vertex that is given the id it
      // used to draw: the numbered vertices go in first and keep their
      // edges; the id-less one follows them, its edges and report entries
      // intact.
      {"{\"label\":\"p\",\"x\":1,\"outE\":{\"k\":[{\"id\":\"e\",\"inV\":\"1\"}]}}\n"
       "{\"id\":\"1\",\"outE\":{\"k\":[{\"inV\":\"2\"}]}}\n"
       "{\"id\":2}\n"
       "{\"properties\":{\"n\":[{\"value\":1},{\"value\":2}]}}\n",
       "v 1 [] {}\n  e 1 k -> 2 {}\nv 2 [] {}\nv 3 [p,] {}\n  e e k -> 1 {}\nv 4 [] {n=[1,2];}\n"
       "imported 4 vertices and 2 edges\n"
       "- ignored the unknown key 'x': 1 (e.g. line 1)\n"
       "- vertices without an id were given one: 2 (e.g. line 1: given id \"3\"; line 4: given id \"4\")\n"
       "- multi-valued vertex properties imported as arrays: 1 (e.g. line 4: vertex \"\", property \"n\")"},
      // The same in the document form.
      {"{\"vertices\":[{},{\"id\":1,\"outE\":{\"k\":[{\"inV\":1}]}},{\"id\":\"2\"}]}",
       "v 1 [] {}\n  e 1 k -> 1 {}\nv 2 [] {}\nv 3 [] {}\n"
       "imported 3 vertices and 1 edges\n"
       "- vertices without an id were given one: 1 (e.g. vertices[0]: given id \"3\")"},
      // A one-line document followed by vertex lines: the ids of the lines
      // count too.
      {"{\"vertices\":[{\"x\":1},{\"id\":\"1\"}]}\n{\"id\":\"2\"}\n{}\n",
       "v 1 [] {}\nv 2 [] {}\nv 3 [] {}\nv 4 [] {}\n"
       "imported 4 vertices and 0 edges\n"
       "- ignored the unknown key 'x': 1 (e.g. vertices[0])\n"
       "- vertices without an id were given one: 2 (e.g. vertices[0]: given id \"3\"; vertices[2]: given id "
       "\"4\")"},
      // A vertex the file names twice is still one vertex; an id-less one is
      // no repeat of anything.
      {"{\"id\":\"1\"}\n{}\n{\"id\":\"1\"}\n",
       "v 1 [] {}\nv 2 [] {}\n"
       "imported 2 vertices and 0 edges\n"
       "- skipped vertices with an id already used in the file: 1 (e.g. line 3: vertex \"1\")\n"
       "- vertices without an id were given one: 1 (e.g. line 2: given id \"2\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(graphson_dump(c.doc), c.dump) << c.doc;

  // A file of another format is still refused at its first vertex, not
  // after the vertices without an id were held back.
  EXPECT_EQ(graphson_message("{\"label\":\"a\"}\n{\"_id\":1}\n{\"id\":2}\n"),
            "Unsupported GraphSON variant at line 2: this is the TinkerPop 2 (Blueprints) GraphSON format");
}

// Into a graph that numbered its own elements: the import draws past them
// and past the file's ids, and a drawn id is never a reason to fail.
TEST(GraphSONImport, DrawnIdsIntoALiveGraph) {
  TraversalGraph start;
  const graph::ElementRef v1 = *start.add_vertex(std::nullopt, {}, {});
  const graph::ElementRef v2 = *start.add_vertex(std::nullopt, {}, {});
  ASSERT_TRUE(start.add_edge(std::nullopt, value::ShortString("old"), v1, v2, {}).has_value());
  auto shared = graph::SharedGraph::make(std::move(start));
  TextSource file("{\"id\":\"3\",\"outE\":{\"k\":[{\"inV\":\"1\"},{\"id\":\"2\",\"inV\":\"3\"}]}}\n"
                  "{\"label\":\"q\",\"inE\":{\"k\":[{\"outV\":\"2\"}]}}\n");
  auto report = import_graphson(*shared, file, nullptr);
  ASSERT_TRUE(report.has_value()) << report.error()->message();
  EXPECT_EQ(report->render(),
            "imported 2 vertices and 3 edges\n"
            "- vertices without an id were given one: 1 (e.g. line 2: given id \"4\")");
  EXPECT_EQ(testing::dump_graph(shared->read().graph()),
            "v 1 [] {}\n  e 1 old -> 2 {}\nv 2 [] {}\n  e 4 k -> 4 {}\n"
            "v 3 [] {}\n  e 2 k -> 3 {}\n  e 3 k -> 1 {}\nv 4 [q,] {}\n");
}

// What importing `file` into `start` gives, with an open schema put on
// first or not (the schema takes the map road, no schema the number
// road): the dump and report, and the edge sequence after it.
struct SchemaRoadImport {
  std::string seen;
  std::uint64_t sequence = 0;
};
SchemaRoadImport import_on_schema_road(TraversalGraph start, bool schema_on, const std::string& file) {
  if (schema_on) {
    graph::GraphSchema schema;
    schema.mode = SchemaMode::kOpen;
    EXPECT_TRUE(start.replace_schema(std::move(schema)).has_value());
  }
  auto shared = graph::SharedGraph::make(std::move(start));
  TextSource source(file);
  auto report = import_graphson(*shared, source, nullptr);
  if (!report.has_value()) {
    ADD_FAILURE() << report.error()->message();
    return {};
  }
  return {testing::dump_graph(shared->read().graph()) + report->render(), shared->read().graph().edge_sequence()};
}

// A live graph's labels have other numbers than the file's: edges under
// labels it held and labels it lacked, in turn, go in under their own
// labels whether the label's number is handed to the graph (no schema) or
// the text goes through the map (a schema), and an in-copy under another
// label than its out-copy is told apart.
TEST(GraphSONImport, EdgeLabelsIntoALiveGraphWithAndWithoutASchema) {
  const std::string file =
      "{\"id\":\"a\",\"outE\":{\"m\":[{\"id\":\"11\",\"inV\":\"b\",\"properties\":{\"w\":1}}],"
      "\"k\":[{\"id\":\"12\",\"inV\":\"b\",\"properties\":{\"w\":2}},"
      "{\"id\":\"13\",\"inV\":\"a\",\"properties\":{\"w\":3}}],"
      "\"n\":[{\"id\":\"14\",\"inV\":\"b\",\"properties\":{\"w\":4}}]}}\n"
      "{\"id\":\"b\",\"outE\":{\"m\":[{\"id\":\"15\",\"inV\":\"a\",\"properties\":{\"w\":5}}],"
      "\"z\":[{\"id\":\"16\",\"inV\":\"a\",\"properties\":{\"w\":6}}],"
      "\"k\":[{\"id\":\"17\",\"inV\":\"a\",\"properties\":{\"w\":7}}]},"
      "\"inE\":{\"k\":[{\"id\":\"12\",\"outV\":\"a\",\"properties\":{\"w\":2}}],"
      "\"m\":[{\"id\":\"14\",\"outV\":\"a\",\"properties\":{\"w\":4}}]}}\n";
  std::string seen[2];
  for (const bool schema_on : {false, true}) {
    TraversalGraph start;
    const graph::ElementRef v = *start.add_vertex(std::nullopt, {}, {});
    ASSERT_TRUE(start.add_edge(std::nullopt, value::ShortString("z"), v, v, {}).has_value());
    ASSERT_TRUE(start.add_edge(std::nullopt, value::ShortString("k"), v, v, {}).has_value());
    seen[schema_on] = import_on_schema_road(std::move(start), schema_on, file).seen;
  }
  EXPECT_EQ(seen[0], seen[1]);
  for (const char* edge : {"e 11 m -> b", "e 12 k -> b", "e 13 k -> a", "e 14 n -> b", "e 15 m -> a",
                           "e 16 z -> a", "e 17 k -> a"}) {
    EXPECT_NE(seen[0].find(edge), std::string::npos) << edge << "\n" << seen[0];
  }
  EXPECT_NE(seen[0].find("line 2: edge \"14\""), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("line 2: edge \"12\""), std::string::npos) << seen[0];
}

// Edges whose only property is a number go in without a map when the
// graph has no schema, and through the map with one: the two give the same
// ids, repeats, sequence and report, for ids that are plain decimal numbers,
// other spellings of numbers ("07", "+3", ten digits), texts that are no
// number, a repeated numbered id and an id-less edge drawing past them all.
TEST(GraphSONImport, NumberedEdgeIdsWithAndWithoutASchema) {
  const std::string file =
      "{\"id\":\"a\",\"outE\":{\"k\":[{\"inV\":\"b\",\"properties\":{\"w\":1}},"
      "{\"id\":\"5\",\"inV\":\"b\",\"properties\":{\"w\":2.5}},"
      "{\"id\":\"07\",\"inV\":\"a\",\"properties\":{\"w\":3}},"
      "{\"id\":\"+3\",\"inV\":\"b\",\"properties\":{\"w\":4}},"
      "{\"id\":\"x9\",\"inV\":\"b\",\"properties\":{\"w\":5}},"
      "{\"id\":\"1234567890\",\"inV\":\"b\",\"properties\":{\"w\":6}}]}}\n"
      "{\"id\":\"b\",\"outE\":{\"k\":[{\"id\":\"5\",\"inV\":\"a\",\"properties\":{\"w\":7}},"
      "{\"id\":\"12\",\"inV\":\"a\",\"properties\":{\"w\":8}}]},"
      "\"inE\":{\"k\":[{\"id\":\"5\",\"outV\":\"a\",\"properties\":{\"w\":2.5}}]}}\n";
  std::string seen[2];
  std::uint64_t sequence[2] = {};
  for (const bool schema_on : {false, true}) {
    SchemaRoadImport got = import_on_schema_road(TraversalGraph(), schema_on, file);
    seen[schema_on] = std::move(got.seen);
    sequence[schema_on] = got.sequence;
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(sequence[0], sequence[1]);
  EXPECT_EQ(sequence[0], 1234567891u);
  EXPECT_NE(seen[0].find("e 1234567891 k -> b {w=1;}"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("skipped edges with an id already used"), std::string::npos) << seen[0];
}

// A graph may hold an edge with the empty id, which the files write without
// an id; read back, it draws one that none of the written ids is.
TEST(GraphSONRoundTrip, AnEdgeWithTheEmptyIdComesBack) {
  TraversalGraph g;
  const graph::ElementRef a = *g.add_vertex(value::ShortString("a"), {}, {});
  // Newest first in the file: the id-less edge comes before the one whose
  // id it used to draw.
  ASSERT_TRUE(g.add_edge(value::ShortString("1"), value::ShortString("k"), a, a, {}).has_value());
  ASSERT_TRUE(g.add_edge(value::ShortString(""), value::ShortString("k"), a, a, {}).has_value());
  std::string text;
  StringSink sink(text);
  ASSERT_TRUE(write_graphson(g, sink).has_value());
  EXPECT_EQ(graphson_dump(text),
            "v a [vertex,] {}\n  e 1 k -> a {}\n  e 2 k -> a {}\nimported 1 vertices and 2 edges");
}

}  // namespace
}  // namespace knotwarden::io

namespace knotwarden::io {
namespace {

// An edge's other end is found through the import's table of numbered
// vertices where its text is a plain decimal number within the table, and
// otherwise by its id: each spelling, in either map, finds the vertex with
// exactly that id or none, whichever road the lines take.
// Edges whose one property is a number wait under a code of its key, the
// same key as the edge before in the same map taken without reading it
// again: runs of one key, keys that change, edges between them with a
// text or no property, more keys than the codes hold, on lines the scan
// and workers read, give the graph the JSON reader gives.
TEST(GraphSONRead, EdgeNumbersUnderTheKeysTheyWereWrittenWith) {
  const std::vector<std::vector<std::string>> lines = {
      {"w", "w", "w"},
      {"w", "v", "v", "w"},
      {"w", "", "w", "=t", "w"},  // "" for no property, "=" for a text
      {"v", "w", "w", "v", "v"},
  };
  for (const int keys_before : {0, 70}) {
    SCOPED_TRACE(std::to_string(keys_before) + " other keys first");
    std::string doc = "{\"id\":\"a\"}\n";
    int edge = 0;
    const auto edges = [&](const std::vector<std::string>& keys, bool out) {
      std::string list;
      for (const std::string& k : keys) {
        std::string props;
        if (k.starts_with("=")) props = ",\"properties\":{\"" + k.substr(1) + "\":\"x\"}";
        else if (!k.empty()) props = ",\"properties\":{\"" + k + "\":" + std::to_string(edge) + ".5}";
        list += std::string(list.empty() ? "" : ",") + "{\"id\":\"" + std::to_string(edge++) + "\",\"" +
                (out ? "inV" : "outV") + "\":\"a\"" + props + "}";
      }
      return list;
    };
    // Keys enough to fill the codes, one edge each.
    for (int i = 0; i < keys_before; ++i) {
      doc += "{\"id\":\"f" + std::to_string(i) + "\",\"outE\":{\"k\":[" + edges({"key" + std::to_string(i)}, true) +
             "]},\"inE\":{\"k\":[" + edges({"key" + std::to_string(i)}, false) + "]}}\n";
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      doc += "{\"id\":\"v" + std::to_string(i) + "\",\"outE\":{\"k\":[" + edges(lines[i], true) + "],\"j\":[" +
             edges(lines[(i + 1) % lines.size()], true) + "]},\"inE\":{\"k\":[" + edges(lines[i], false) + "]}}\n";
    }
    GraphSONImport json_reader;
    json_reader.scan_lines = false;
    const std::string expected = graphson_strict_dump(graphson_load(doc, json_reader));
    ASSERT_FALSE(expected.starts_with("error:")) << expected;
    EXPECT_EQ(graphson_strict_dump(graphson_load(doc)), expected);
    expect_line_ahead_agrees(doc, expected);
  }
}

// Where two dumps part, as the line of each there: a failure message of a
// size to read, where a whole dump would run to thousands of lines.
std::string where_they_part(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const auto line_of = [at](const std::string& s) {
    const std::size_t from = s.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    return s.substr(start, s.find('\n', at) - start);
  };
  return "got: " + line_of(got) + "\nwanted: " + line_of(want);
}

// A source that fails partway, and a document that fails early while the
// regions after it are still being read: the error comes where the reader
// alone meets it, after the same vertices went in, with the regions read
// on a thread of their own ahead of the reader.
TEST(GraphSONRead, ASourceThatFailsFailsWhereItWould) {
  class FailingSource final : public ByteSource {
   public:
    FailingSource(std::string_view text, std::size_t good, std::size_t piece)
        : text_(text), good_(good), piece_(piece) {}
    Result<std::size_t> read(char* out, std::size_t n) override {
      if (at_ >= good_) return fail(parse_failure());
      const std::size_t take = std::min({n, piece_, good_ - at_, text_.size() - at_});
      std::memcpy(out, text_.data() + at_, take);
      at_ += take;
      return take;
    }

   private:
    Error parse_failure() const {
      return internal::io_error(error::GraphIoError::GraphSONParse{at_, "the source failed"});
    }
    std::string_view text_;
    std::size_t good_;
    std::size_t piece_;  // the most one read gives
    std::size_t at_ = 0;
  };
  std::string doc;
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    doc += "{\"id\":\"" + n + "\",\"label\":\"p\",\"outE\":{\"k\":[{\"id\":\"" + n + "\",\"inV\":\"" +
           std::to_string((i * 7) % 20000) + "\"}]},\"properties\":{\"i\":[{\"id\":" + n + ",\"value\":" + n + "}]}}\n";
  }
  std::string broken = doc;
  broken.insert(broken.find('\n', 200) + 1, "{\"id\":\"late\",\n");
  struct Case {
    const std::string* text;
    std::size_t good;
  };
  for (const Case& c : {Case{&doc, doc.size() / 3}, Case{&doc, doc.size() / 2 + 7}, Case{&doc, doc.size() - 10},
                        Case{&broken, broken.size()}}) {
    const auto outcome = [&](std::optional<unsigned> workers, std::size_t region, std::size_t piece) {
      TraversalGraph g;
      FailingSource source(*c.text, c.good, piece);
      ImportBudget off = ImportBudget::off();
      GraphSONImport importer;
      importer.scan_workers = workers;
      importer.scan_region_bytes = region;
      auto r = read_graphson(importer, g, source, off);
      return (r.has_value() ? std::string("ok\n") : "error: " + r.error()->message() + "\n") + testing::dump_graph(g);
    };
    const std::string alone = outcome(0, 0, std::size_t{1} << 20);
    SCOPED_TRACE(alone.substr(0, alone.find('\n')));
    EXPECT_TRUE(alone.starts_with("error: ")) << alone.substr(0, 200);
    for (const auto& [workers, region, piece] : {std::tuple{3u, std::size_t{4096}, std::size_t{1} << 20},
                                                 std::tuple{2u, std::size_t{100000}, std::size_t{1000}},
                                                 std::tuple{1u, std::size_t{1}, std::size_t{1} << 20}}) {
      const std::string ahead = outcome(workers, region, piece);
      EXPECT_TRUE(ahead == alone) << workers << " workers, regions of " << region << ", reads of " << piece << "\n"
                                  << where_they_part(ahead, alone);
    }
  }
}

// In-copies checked on threads before the in-copy pass against what the
// pass finds as it goes: files mixing every kind of in-copy (one that
// agrees; one naming another other end, another label, no label, an end by
// a text or another spelling, a missing end; one adding an edge that later
// in-copies repeat, agreeing or not; one without an id; ids as texts and
// past the table) give the graph, the report and the order of both that
// the pass alone gives, read by the scan, by workers ahead and by the JSON
// reader, into a new graph and into one that held edges under labels of
// other numbers. In the last two files the odd kinds come only in the
// second half's lines, and in none: stretches of in-copies that all agree,
// which the pass then skips whole, beside stretches that do not.
TEST(GraphSONRead, InCopiesCheckedAheadAsByThePassAlone) {
  std::mt19937 rng(76);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string labels[] = {"knows", "likes", ""};
  std::uint64_t checked_most = 0;
  std::uint64_t checked_most_by_text = 0;
  // The last files name every vertex by a text.
  constexpr int kFiles = 7;
  constexpr int kTextFiles = 3;
  for (int file = 0; file < kFiles + kTextFiles; ++file) {
    const int vertices = 300 + pick(300);
    const bool by_text = file >= kFiles;
    const int shape = by_text ? file - kFiles + kFiles - kTextFiles : file;
    // Which in-vertices' copies may be of the odd kinds.
    const int odd_from = shape == kFiles - 1 ? vertices : shape == kFiles - 2 ? vertices / 2 : 0;
    // Each vertex's maps, by label, as JSON array items.
    std::vector<std::vector<std::pair<std::string, std::string>>> out(vertices), in(vertices);
    const auto vertex_id = [&](int v) {
      return by_text ? "v" + std::to_string(v) : v % 41 == 40 ? "t" + std::to_string(v) : std::to_string(v);
    };
    const auto edge_id = [&](int e) {
      switch (e % 23) {
        case 0: return "\"x" + std::to_string(e) + "\"";  // a text
        case 1: return "\"" + std::to_string(900000000 + e) + "\"";  // past the table
        case 2: return std::to_string(e);  // a JSON number
        default: return "\"" + std::to_string(e) + "\"";
      }
    };
    int next_edge = 0;
    for (int k = vertices * 4; k > 0; --k) {
      const int e = next_edge++;
      const int from = pick(vertices), to = pick(vertices);
      const std::string& label = labels[pick(7) == 0 ? 2 : pick(2)];
      const std::string id = edge_id(e);
      const int kind = to >= odd_from ? pick(20) : 9;
      if (kind != 0) out[from].emplace_back(label, "{\"id\":" + id + ",\"inV\":\"" + vertex_id(to) + "\"}");
      if (kind == 1) continue;  // no in-copy
      std::string in_label = label;
      std::string other = vertex_id(from);
      switch (kind) {
        case 2: other = vertex_id(pick(vertices)); break;
        case 3: in_label = labels[(pick(2) + (label == labels[0] ? 1 : 0)) % 3]; break;
        case 4: other = "0" + other; break;        // another spelling
        case 5: other = "nowhere"; break;
        case 6: other = vertex_id(from - from % 41 + 40); break;  // by its text
        default: break;
      }
      const std::string in_copy = "{\"id\":" + id + ",\"outV\":\"" + other + "\"}";
      in[to].emplace_back(in_label, in_copy);
      // An edge only in-copies give: a later in-copy repeats it, the same
      // or saying otherwise; and an in-copy without an id.
      if (kind == 0 && pick(2) == 0) {
        const int later = pick(vertices);
        in[later].emplace_back(pick(2) == 0 ? label : in_label, in_copy);
      }
      if (kind == 7) in[to].emplace_back(label, "{\"outV\":\"" + vertex_id(pick(vertices)) + "\"}");
      if (kind == 8) out[from].emplace_back(label, "{\"id\":" + id + ",\"inV\":\"" + vertex_id(to) + "\"}");
    }
    const auto edge_map = [](const std::vector<std::pair<std::string, std::string>>& copies) {
      std::map<std::string, std::string> groups;
      for (const auto& [label, copy] : copies) {
        std::string& g = groups[label];
        g += (g.empty() ? "" : ",") + copy;
      }
      std::string map;
      for (const auto& [label, items] : groups) map += (map.empty() ? "" : ",") + ("\"" + label + "\":[" + items + "]");
      return "{" + map + "}";
    };
    std::string doc;
    for (int v = 0; v < vertices; ++v) {
      doc += "{\"id\":\"" + vertex_id(v) + "\",\"label\":\"" + (v % 13 == 0 ? "p\\u0065rson" : "person") + "\"";
      if (!out[v].empty()) doc += ",\"outE\":" + edge_map(out[v]);
      if (!in[v].empty()) doc += ",\"inE\":" + edge_map(in[v]);
      doc += "}\n";
    }
    doc += "{\"id\":\"0" + std::to_string(vertices / 2) + "\"}\n";  // the other spelling's vertex

    GraphSONImport alone_importer;
    alone_importer.check_workers = 0;
    const std::string alone = graphson_strict_dump(graphson_load(doc, alone_importer));
    ASSERT_FALSE(alone.starts_with("error:")) << alone.substr(0, 300);
    ASSERT_EQ(alone.find("inE copy disagrees") != std::string::npos, odd_from < vertices);
    GraphSONImport json_reader = alone_importer;
    json_reader.scan_lines = false;
    const std::string by_json = graphson_strict_dump(graphson_load(doc, json_reader));
    // The checkers take the stores whole, or in pieces cut anywhere (a
    // piece of one edge, pieces across a store's end): each in-copy is
    // checked once whatever the cut, so as many are checked ahead.
    std::optional<std::uint64_t> checked_whole;
    for (const auto& [checkers, piece] : {std::pair{1u, std::size_t{1} << 14}, std::pair{2u, std::size_t{1} << 14},
                                         std::pair{7u, std::size_t{1} << 14}, std::pair{2u, std::size_t{1}},
                                         std::pair{7u, std::size_t{97}}}) {
      SCOPED_TRACE("file " + std::to_string(file) + ", " + std::to_string(checkers) + " checkers, pieces of " +
                   std::to_string(piece));
      std::uint64_t checked = 0;
      GraphSONImport importer;
      importer.check_workers = checkers;
      importer.check_piece_edges = piece;
      importer.in_copies_checked_ahead_for_testing = &checked;
      const std::string checked_ahead = graphson_strict_dump(graphson_load(doc, importer));
      EXPECT_TRUE(checked_ahead == alone) << where_they_part(checked_ahead, alone);
      if (!checked_whole) checked_whole = checked;
      EXPECT_EQ(checked, *checked_whole);
      // Scanned ahead in small regions, the in-copies wait in many stores.
      std::uint64_t checked_in_stores = 0;
      GraphSONImport in_stores = importer;
      in_stores.scan_workers = 3;
      in_stores.scan_region_bytes = 61;
      in_stores.in_copies_checked_ahead_for_testing = &checked_in_stores;
      const std::string from_stores = graphson_strict_dump(graphson_load(doc, in_stores));
      EXPECT_TRUE(from_stores == alone) << where_they_part(from_stores, alone);
      EXPECT_EQ(checked_in_stores, *checked_whole);
      (by_text ? checked_most_by_text : checked_most) = std::max(by_text ? checked_most_by_text : checked_most, checked);
      json_reader.check_workers = checkers;
      json_reader.check_piece_edges = piece;
      const std::string json_checked_ahead = graphson_strict_dump(graphson_load(doc, json_reader));
      EXPECT_TRUE(json_checked_ahead == by_json) << where_they_part(json_checked_ahead, by_json);
      expect_line_ahead_agrees(doc, alone, importer);
    }

    // Into a graph that held edges, whose labels have other numbers.
    const auto into_live = [&](std::optional<unsigned> checkers) {
      TraversalGraph held;
      const graph::ElementRef a = *held.add_vertex(value::ShortString("a"), {}, {});
      for (const char* label : {"other", "likes"}) {
        EXPECT_TRUE(held.add_edge(value::ShortString(std::string("held ") + label), value::ShortString(label), a, a, {})
                        .has_value());
      }
      auto shared = graph::SharedGraph::make(std::move(held));
      GraphSONImport importer;
      importer.check_workers = checkers;
      TextSource source(doc);
      auto report = import_graphson(*shared, source, nullptr, importer);
      if (!report.has_value()) return "error: " + report.error()->message();
      return testing::dump_graph(shared->read().graph()) + report->render();
    };
    const std::string live_alone = into_live(0);
    ASSERT_FALSE(live_alone.starts_with("error:")) << live_alone;
    for (const std::optional<unsigned> checkers : {std::optional<unsigned>(3), std::optional<unsigned>()}) {
      const std::string live = into_live(checkers);
      EXPECT_TRUE(live == live_alone) << where_they_part(live, live_alone);
    }
  }
  EXPECT_GT(checked_most, 1000u);
  // In-copies whose other ends are texts are checked ahead as numbers are.
  EXPECT_GT(checked_most_by_text, 1000u);
}

TEST(GraphSONRead, OtherEndsOfEverySpelling) {
  struct Case {
    std::string other;   // the other end as the edge names it
    std::string target;  // the vertex it ends at; empty for none
  };
  const std::vector<Case> cases = {
      {"2", "2"},
      {"02", ""},  // another spelling of a number is another id
      {"07", "07"},
      {"7", ""},
      {"999999999", "999999999"},    // nine digits, far past the table
      {"1000000000", "1000000000"},  // ten: not a number the table takes
      {"4294967295", "4294967295"},
      {"4294967296", ""},
      {"-2", ""},
      {"x", "x"},
      {"", ""},
  };
  const std::string vertices =
      "{\"id\":\"2\"}\n{\"id\":\"07\"}\n{\"id\":\"999999999\"}\n{\"id\":\"1000000000\"}\n"
      "{\"id\":\"4294967295\"}\n{\"id\":\"x\"}\n";
  for (const Case& c : cases) {
    for (const bool in_map : {false, true}) {
      SCOPED_TRACE("other end \"" + c.other + "\"" + (in_map ? " in an inE map" : " in an outE map"));
      // The edge's own id as a number and as a text: both forms it waits in.
      for (const std::string id : {"\"5\"", "\"e5\""}) {
        const std::string edge = "{\"id\":" + id + ",\"" + (in_map ? "outV" : "inV") + "\":\"" + c.other + "\"}";
        const std::string doc = "{\"id\":\"1\",\"" + std::string(in_map ? "inE" : "outE") + "\":{\"l\":[" + edge +
                                "]}}\n" + vertices;
        GraphSONImport with_workers;
        with_workers.scan_workers = 2;
        with_workers.scan_region_bytes = 61;
        GraphSONImport json_reader;
        json_reader.scan_lines = false;
        for (const GraphSONImport& importer : {GraphSONImport{}, with_workers, json_reader}) {
          auto r = graphson_load(doc, importer);
          ASSERT_TRUE(r.has_value()) << r.error()->message();
          const TraversalGraph& g = r->graph;
          if (c.target.empty()) {
            EXPECT_EQ(g.live_edge_count(), 0u);
            EXPECT_NE(r->report.render().find("skipped edges to a vertex that does not exist: 1"), std::string::npos)
                << r->report.render();
            continue;
          }
          ASSERT_EQ(g.live_edge_count(), 1u);
          const auto e = g.edge_by_id(id.substr(1, id.size() - 2));
          ASSERT_TRUE(e.has_value());
          const std::string out = std::string(g.vertex(g.edge_source(*e))->id.view());
          const std::string in = std::string(g.vertex(g.edge_target(*e))->id.view());
          EXPECT_EQ(in_map ? in + "<-" + out : out + "->" + in, in_map ? "1<-" + c.target : "1->" + c.target);
        }
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::io

namespace knotwarden::io {
namespace {

// The strict dump, and the id the graph draws next for an edge without one.
std::string graphson_outcome(const std::string& doc, const GraphSONImport& importer) {
  Result<LoadedGraphSON> r = graphson_load(doc, importer);
  std::string out = graphson_strict_dump(r);
  if (!r.has_value() || r->graph.live_vertex_count() == 0) return out;
  TraversalGraph& g = r->graph;
  const graph::ElementRef v = *g.vertices().begin();
  const auto drawn = g.add_edge(std::nullopt, std::nullopt, v, v, {});
  return out + "\ndrawn: " + (drawn.has_value() ? std::string(g.edge(*drawn)->id.view()) : drawn.error()->message());
}

// An import whose out-copies go in together on `workers` threads, in
// stretches of `stretch` cut into ranges of `range`, counting in `placed`
// the edges placed as records together.
GraphSONImport placed_together(unsigned workers, std::size_t stretch, std::size_t range, std::uint64_t* placed) {
  GraphSONImport importer;
  importer.place_workers = workers;
  importer.place_stretch_edges = stretch;
  importer.place_range_edges = range;
  importer.out_copies_placed_together_for_testing = placed;
  return importer;
}

// Adds an edge copy's JSON object to a vertex's map, under its label.
void add_copy(std::map<std::string, std::string>& map, const std::string& label, const std::string& copy) {
  std::string& items = map[label];
  items += (items.empty() ? "" : ",") + copy;
}

// The lines of vertices 0, 1, ... named by `vertex_id`, labelled "person",
// each with its "outE" and "inE" maps (label -> the copies' objects).
std::string vertex_lines(const std::vector<std::map<std::string, std::string>>& out,
                         const std::vector<std::map<std::string, std::string>>& in,
                         const std::function<std::string(int)>& vertex_id) {
  const auto edge_map = [](const std::map<std::string, std::string>& groups) {
    std::string map;
    for (const auto& [k, items] : groups) map += (map.empty() ? "" : ",") + ("\"" + k + "\":[" + items + "]");
    return "{" + map + "}";
  };
  std::string doc;
  for (std::size_t v = 0; v < out.size(); ++v) {
    doc += "{\"id\":\"" + vertex_id(static_cast<int>(v)) + "\",\"label\":\"person\"";
    if (!out[v].empty()) doc += ",\"outE\":" + edge_map(out[v]);
    if (!in[v].empty()) doc += ",\"inE\":" + edge_map(in[v]);
    doc += "}\n";
  }
  return doc;
}

// The properties an edge copy of a generated file carries: none, an only
// number of either kind, a map of several, a text.
constexpr std::string_view kCopyProperties[] = {
    "",
    ",\"properties\":{\"w\":{\"@type\":\"g:Int32\",\"@value\":7}}",
    ",\"properties\":{\"a\":\"s\",\"b\":{\"@type\":\"g:Double\",\"@value\":0.5}}",
    ",\"properties\":{\"name\":\"text\"}",
    ",\"properties\":{\"weight\":{\"@type\":\"g:Double\",\"@value\":0.25}}",
    ",\"properties\":{\"weight\":{\"@type\":\"g:Int64\",\"@value\":3}}",
};

TEST(GraphSONRead, OutCopiesPlacedTogetherAsOneByOne) {
  std::mt19937 rng(91);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string labels[] = {"knows", "likes", ""};
  std::uint64_t placed_most = 0;
  // Files of every mix: plain numbered ids only; with the spellings that
  // leave the stretch (texts, numbers past the table, none); with repeats
  // and ends that are missing or named by text; ids that are texts
  // (checked by the graph's index in a stretch of their own), their
  // repeats agreeing with the first copy or not; and the last files with
  // every vertex named by a text, with ids of both kinds.
  for (int file = 0; file < 12; ++file) {
    const bool plain = file < 2;
    const bool texty = (file >= 6 && file < 9) || file == 11;
    const bool by_text = file >= 9;
    const int vertices = 150 + pick(150);
    const auto vertex_id = [&](int v) {
      if (by_text) return "v" + std::to_string(v);
      return !plain && v % 37 == 36 ? "t" + std::to_string(v) : std::to_string(v);
    };
    // Each vertex's maps: label -> the copies' JSON objects.
    std::vector<std::map<std::string, std::string>> out(vertices), in(vertices);
    const auto add = add_copy;
    std::vector<std::string> given;
    struct Copy {
      int from, to;
      std::string id, other, label;
    };
    std::vector<Copy> copies;
    for (int e = 0, n = vertices * 5; e < n; ++e) {
      int from = pick(vertices);
      int to = pick(vertices);
      std::string id = "\"" + std::string(texty ? "e" : "") + std::to_string(e) + "\"";
      std::string other = vertex_id(to);
      std::string label = labels[pick(5) == 0 ? 2 : pick(2)];
      if (texty && pick(12) == 0 && !copies.empty()) {
        // The same edge again, or its id on another edge.
        const Copy& c = copies[static_cast<std::size_t>(pick(static_cast<int>(copies.size())))];
        id = c.id;
        if (pick(2) == 0) {
          from = c.from;
          to = c.to;
          other = c.other;
          label = c.label;
        }
      } else if (!plain) {
        switch (pick(40)) {
          case 0: id.clear(); break;
          case 1: id = "\"x" + std::to_string(e) + "\""; break;
          case 2:
            // (A number past the table keeps the whole file off the stretches.)
            if (!texty) id = "\"" + std::to_string(900000000 + e) + "\"";
            break;
          case 3: id = std::to_string(e); break;
          case 4:
          case 5:
            if (!given.empty()) id = given[static_cast<std::size_t>(pick(static_cast<int>(given.size())))];
            break;
          case 6: other = "nowhere"; break;
          default: break;
        }
      }
      if (!id.empty()) given.push_back(id);
      if (!id.empty()) copies.push_back({from, to, id, other, label});
      const std::string props(kCopyProperties[static_cast<std::size_t>(pick(6))]);
      const std::string id_member = id.empty() ? "" : "\"id\":" + id + ",";
      add(out[from], label, "{" + id_member + "\"inV\":\"" + other + "\"" + props + "}");
      if (other != "nowhere" && pick(4) != 0) {
        add(in[to], label, "{" + id_member + "\"outV\":\"" + vertex_id(from) + "\"" + props + "}");
      }
    }
    const std::string doc = vertex_lines(out, in, vertex_id);
    GraphSONImport one_by_one;
    one_by_one.place_workers = 1;
    const std::string alone = graphson_outcome(doc, one_by_one);
    ASSERT_FALSE(alone.starts_with("error:")) << alone.substr(0, 300);
    GraphSONImport json_alone = one_by_one;
    json_alone.scan_lines = false;
    const std::string json_alone_outcome = graphson_outcome(doc, json_alone);
    // Stretches walked by one thread, and cut into ranges of a few edges
    // that the threads walk side by side.
    for (const auto& [workers, range] : {std::pair{2u, std::size_t{1} << 11}, std::pair{3u, std::size_t{1}},
                                        std::pair{7u, std::size_t{1} << 11}, std::pair{7u, std::size_t{5}}}) {
      for (const std::size_t stretch : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1} << 17}) {
        SCOPED_TRACE("file " + std::to_string(file) + ", " + std::to_string(workers) + " workers, stretches of " +
                     std::to_string(stretch) + " in ranges of " + std::to_string(range));
        std::uint64_t placed = 0;
        GraphSONImport importer = placed_together(workers, stretch, range, &placed);
        const std::string together = graphson_outcome(doc, importer);
        EXPECT_TRUE(together == alone) << where_they_part(together, alone);
        placed_most = std::max(placed_most, placed);
        // The JSON reader's lines wait as other forms of the same edges.
        if (stretch == 3) {
          importer.scan_lines = false;
          const std::string by_json = graphson_outcome(doc, importer);
          EXPECT_TRUE(by_json == json_alone_outcome) << where_they_part(by_json, json_alone_outcome);
        }
      }
    }
  }
  EXPECT_GT(placed_most, 500u);
}

// Vertices waiting in runs are told from repeats of an id in their own run
// and in the runs before it, by texts, by numbers and by numbers past the
// number table (which wait with the texts), on lines the quick scan reads:
// the graph, report and edges are those of the adds one by one.
TEST(GraphSONRead, RepeatedVertexIdsInRunsAsOneByOne) {
  std::mt19937 rng(53);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto vertex_id = [](int v) {
    return v % 4 == 0 ? std::to_string(v) : v % 4 == 1 ? std::to_string(900000000 + v) : "v" + std::to_string(v);
  };
  std::string doc = "{\"id\":\"first\"}\n";
  const int lines = 3000;
  for (int i = 1; i < lines; ++i) {
    const int v = pick(5) == 0 ? pick(i) : i;
    doc += "{\"id\":\"" + vertex_id(v) + "\",\"label\":\"person\",\"outE\":{\"knows\":[{\"id\":\"" +
           std::to_string(i) + "\",\"inV\":\"" + vertex_id(pick(lines)) + "\"}]}}\n";
  }
  GraphSONImport each;
  each.each_when_read = true;
  const std::string alone = graphson_strict_dump(graphson_load(doc, each));
  ASSERT_NE(alone.find("skipped vertices with an id already used in the file: "), std::string::npos) << alone;
  for (const std::size_t run : {std::size_t{1}, std::size_t{7}, std::size_t{200}, std::size_t{1} << 15}) {
    GraphSONImport in_runs;
    in_runs.vertex_run = run;
    const std::string got = graphson_strict_dump(graphson_load(doc, in_runs));
    EXPECT_TRUE(got == alone) << "runs of " << run << "\n" << where_they_part(got, alone);
  }
  expect_line_ahead_agrees(doc, alone);
}

// The pending edges' plain numbers read every text as the id tables'
// decimal numbers do: every spelling of up to four characters over the
// digits, their neighbours and a sign, and longer ones about the limit.
TEST(GraphSONRead, PlainIdNumbersAreTheTablesDecimalNumbers) {
  const auto as_table = [](std::string_view text) {
    const std::optional<std::uint64_t> n = internal::decimal_id_number(text);
    return n ? static_cast<std::uint32_t>(*n) : internal::kNoIdNumber;
  };
  std::vector<std::string> texts = {"123456789", "999999999", "1000000000", "4294967295", "4294967296",
                                    "0123456789", "12345678a", "\xd9\xa3", "18446744073709551616"};
  const std::string alphabet = "019/:a+ ";
  std::vector<std::string> level = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& t : level) {
      for (const char c : alphabet) next.push_back(t + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  texts.push_back("");
  for (const std::string& t : texts) EXPECT_EQ(internal::plain_id_number(t), as_table(t)) << "'" << t << "'";
}

// Edges without ids go in together where the out-copies do, and in-copies
// without ids are checked ahead where the others are: files of every share
// of edges without ids (all, most, a few), ends named by numbers and by
// texts, ends the file lacks, and vertices whose edges stand only in
// in-copies (with no "outE" map of their own, so those in-copies go in)
// give the graph, report and next drawn id of the reader alone.
TEST(GraphSONRead, EdgesWithoutIdsTogetherAsOneByOne) {
  std::mt19937 rng(29);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string labels[] = {"knows", "likes", ""};
  std::uint64_t placed_least = ~std::uint64_t{0};
  std::uint64_t checked_least = ~std::uint64_t{0};
  for (const bool by_text : {false, true}) {
    // One edge in `with_id` has an id (0: none has).
    for (const int with_id : {0, 4, 10}) {
      SCOPED_TRACE(std::string(by_text ? "vertices by text" : "numbered vertices") + ", one edge in " +
                   std::to_string(with_id) + " with an id");
      const int vertices = 200 + pick(100);
      const auto vertex_id = [&](int v) { return by_text ? "v" + std::to_string(v) : std::to_string(v); };
      // A vertex whose edges stand only in their in-copies.
      const auto in_only = [](int v) { return v % 11 == 5; };
      std::vector<std::map<std::string, std::string>> out(vertices), in(vertices);
      const auto add = add_copy;
      for (int e = 0, n = vertices * 6; e < n; ++e) {
        const int from = pick(vertices);
        const int to = pick(vertices);
        std::string id_member;
        if (with_id != 0 && pick(with_id) == 0) {
          id_member = "\"id\":\"" + std::string(pick(2) == 0 ? "e" : "") + std::to_string(e) + "\",";
        }
        const std::string other = pick(30) == 0 ? "nowhere" : vertex_id(to);
        const std::string& label = labels[pick(5) == 0 ? 2 : pick(2)];
        const std::string props(kCopyProperties[static_cast<std::size_t>(pick(6))]);
        if (in_only(from)) {
          add(in[to], label, "{" + id_member + "\"outV\":\"" + vertex_id(from) + "\"" + props + "}");
          continue;
        }
        add(out[from], label, "{" + id_member + "\"inV\":\"" + other + "\"" + props + "}");
        if (other != "nowhere" && pick(4) != 0) {
          add(in[to], label, "{" + id_member + "\"outV\":\"" + vertex_id(from) + "\"" + props + "}");
        }
      }
      const std::string doc = vertex_lines(out, in, vertex_id);
      GraphSONImport one_by_one;
      one_by_one.place_workers = 1;
      one_by_one.check_workers = 0;
      const std::string alone = graphson_outcome(doc, one_by_one);
      ASSERT_FALSE(alone.starts_with("error:")) << alone.substr(0, 300);
      ASSERT_NE(alone.find("skipped edges to a vertex that does not exist"), std::string::npos);
      for (const auto& [workers, range, stretch, checkers] :
           {std::tuple{2u, std::size_t{1}, std::size_t{3}, 1u}, std::tuple{3u, std::size_t{5}, std::size_t{64}, 0u},
            std::tuple{7u, std::size_t{1} << 11, std::size_t{1} << 17, 3u}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, stretches of " + std::to_string(stretch) +
                     " in ranges of " + std::to_string(range) + ", " + std::to_string(checkers) + " checkers");
        GraphSONImport importer = placed_together(workers, stretch, range, nullptr);
        std::uint64_t checked = 0;
        importer.check_workers = checkers;
        importer.in_copies_checked_ahead_for_testing = &checked;
        const std::string together = graphson_outcome(doc, importer);
        EXPECT_TRUE(together == alone) << where_they_part(together, alone);
        if (checkers > 0) checked_least = std::min(checked_least, checked);
        if (with_id == 0) {
          // Only the edges without ids could have been placed together.
          Result<LoadedGraphSON> loaded = graphson_load(doc, importer);
          ASSERT_TRUE(loaded.has_value());
          placed_least = std::min(placed_least, loaded->graph.edges_placed_together_for_testing());
        }
        importer.scan_lines = false;
        GraphSONImport json_alone = one_by_one;
        json_alone.scan_lines = false;
        const std::string by_json = graphson_outcome(doc, importer);
        const std::string json_alone_outcome = graphson_outcome(doc, json_alone);
        EXPECT_TRUE(by_json == json_alone_outcome) << where_they_part(by_json, json_alone_outcome);
      }
    }
  }
  // Well over half the copies are placed together or checked ahead in
  // every file.
  EXPECT_GT(placed_least, 500u);
  EXPECT_GT(checked_least, 200u);
}

// Copies of one numbered id in every order of the kinds a copy can be (its
// end missing, its end named by a text, placed by the threads; agreeing
// with another copy or not), each in a range of its own, with plain edges
// between them: which copy holds the id, and which copies are repeats, is
// what the reader alone makes of them.
TEST(GraphSONRead, CopiesOfOneNumberInRangesOfTheirOwn) {
  // The copies' other ends: "nowhere" is missing, "t" is named by a text.
  const std::string ends[] = {"nowhere", "t", "2", "3"};
  for (int order = 0; order < 4 * 4 * 4; ++order) {
    std::string doc = "{\"id\":\"t\"}\n{\"id\":\"2\"}\n{\"id\":\"3\"}\n";
    for (int copy = 0, kinds = order; copy < 3; ++copy, kinds /= 4) {
      doc += "{\"id\":\"" + std::to_string(10 + copy) + "\",\"outE\":{\"k\":[{\"id\":\"5\",\"inV\":\"" +
             ends[kinds % 4] + "\"},{\"id\":\"" + std::to_string(100 + copy) + "\",\"inV\":\"2\"}]}}\n";
    }
    GraphSONImport one_by_one;
    one_by_one.place_workers = 1;
    const std::string alone = graphson_outcome(doc, one_by_one);
    ASSERT_FALSE(alone.starts_with("error:")) << alone;
    for (const unsigned workers : {3u, 7u}) {
      for (const std::size_t stretch : {std::size_t{2}, std::size_t{1} << 17}) {
        GraphSONImport importer;
        importer.place_workers = workers;
        importer.place_stretch_edges = stretch;
        importer.place_range_edges = 1;
        const std::string together = graphson_outcome(doc, importer);
        EXPECT_TRUE(together == alone) << doc << workers << " workers, stretches of " << stretch << "\n"
                                       << where_they_part(together, alone);
      }
    }
  }
}

// A stretch takes edges with numbers under a few keys only: an edge with
// one key more, at every place of a file cut into stretches, ends the
// stretch there, and it and the edges after it go in one by one (the next
// stretch starting after it), as they would have all along.
TEST(GraphSONRead, AnEdgeAStretchCannotTakeAtEveryPlace) {
  constexpr int kEdges = 23;
  for (int odd = 0; odd < kEdges; ++odd) {
    std::string doc;
    for (int v = 0; v <= kEdges; ++v) {
      doc += "{\"id\":\"" + std::to_string(v) + "\"";
      if (v < kEdges) {
        const std::string key = v == odd ? "odd" : "k" + std::to_string(v % 16);
        doc += ",\"outE\":{\"next\":[{\"id\":\"" + std::to_string(v) + "\",\"inV\":\"" + std::to_string(v + 1) +
               "\",\"properties\":{\"" + key + "\":{\"@type\":\"g:Double\",\"@value\":0.5}}}]}";
      }
      doc += "}\n";
    }
    GraphSONImport one_by_one;
    one_by_one.place_workers = 1;
    const std::string alone = graphson_outcome(doc, one_by_one);
    ASSERT_FALSE(alone.starts_with("error:")) << alone;
    for (const std::size_t stretch : {std::size_t{1}, std::size_t{4}, std::size_t{kEdges}}) {
      std::uint64_t placed = 0;
      GraphSONImport importer;
      importer.place_workers = 3;
      importer.place_stretch_edges = stretch;
      importer.out_copies_placed_together_for_testing = &placed;
      EXPECT_EQ(graphson_outcome(doc, importer), alone) << "odd edge at " << odd << ", stretches of " << stretch;
      if (stretch == kEdges && odd >= 16) {
        EXPECT_LT(placed, std::uint64_t{kEdges}) << odd;
      }
      if (stretch == 4) {
        EXPECT_GT(placed, 0u) << odd;
      }
    }
  }
}

// Under a budget the out-copies go in together in chunks that end where
// the budget next measures: for every limit around what the file needs,
// and measures falling at every few adds, the load stops at the same add
// with the same text (an estimate: the bytes reached are the adds'), or
// builds the same graph, as one by one. Vertices are named by numbers and
// by texts, edges have plain numbered ids, texts, none, repeats agreeing
// or not, and ends the file lacks.
TEST(GraphSONRead, ABudgetStopsTheChunksWhereItStopsEachAdd) {
  std::mt19937 rng(17);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  constexpr int kVertices = 240;
  constexpr int kEdges = 16'000;
  const auto vertex_id = [](int v) { return v % 3 == 0 ? "n" + std::to_string(v) : std::to_string(v); };
  std::vector<std::string> out(kVertices);
  std::vector<std::string> ids;
  for (int e = 0; e < kEdges; ++e) {
    const int from = pick(kVertices);
    std::string id;
    switch (pick(8)) {
      case 0: id = "\"e" + std::to_string(e) + "\""; break;
      case 1: break;  // none
      case 2:
        if (!ids.empty()) id = ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
        break;
      default: id = "\"" + std::to_string(e) + "\""; break;
    }
    if (!id.empty()) ids.push_back(id);
    const std::string other = pick(97) == 0 ? "nowhere" : vertex_id(pick(kVertices));
    out[static_cast<std::size_t>(from)] += std::string(out[static_cast<std::size_t>(from)].empty() ? "" : ",") + "{" +
                                           (id.empty() ? "" : "\"id\":" + id + ",") + "\"inV\":\"" + other +
                                           "\",\"properties\":{\"w\":" + std::to_string(e % 7) + "}}";
  }
  std::string doc;
  for (int v = 0; v < kVertices; ++v) {
    doc += "{\"id\":\"" + vertex_id(v) + "\"";
    if (!out[static_cast<std::size_t>(v)].empty()) doc += ",\"outE\":{\"knows\":[" + out[static_cast<std::size_t>(v)] + "]}";
    doc += "}\n";
  }
  constexpr std::uint64_t kPerElement = 128;
  const auto load = [&](const GraphSONImport& importer, std::uint64_t limit, std::uint32_t first) {
    TextSource source(doc);
    ImportBudget budget = testing::budget_never_reached("GraphSON import", first);
    budget.limit = limit;
    budget.bytes_per_element = kPerElement;
    LoadedGraphSON loaded;
    Result<LoadedGraphSON> r = [&]() -> Result<LoadedGraphSON> {
      KW_ASSIGN_OR_RETURN(loaded.report, read_graphson(importer, loaded.graph, source, budget));
      return std::move(loaded);
    }();
    return graphson_strict_dump(r);
  };
  GraphSONImport one_by_one;
  one_by_one.place_workers = 1;
  // What the file adds, from a load no budget stops.
  const Result<LoadedGraphSON> whole = graphson_load(doc, one_by_one);
  ASSERT_TRUE(whole.has_value());
  const std::uint64_t adds = whole->graph.live_vertex_count() + whole->graph.live_edge_count();
  ASSERT_GT(adds, std::uint64_t{3} * kBudgetCheckInterval);
  std::uint64_t placed_most = 0;
  int stopped = 0;
  for (const std::uint32_t first : {1u, 7u, 300u, kBudgetCheckInterval}) {
    // Limits just under and at each measure's bytes, the whole file's,
    // and one no measure reaches.
    std::vector<std::uint64_t> limits;
    for (std::uint64_t at = first; at <= adds; at += kBudgetCheckInterval) {
      limits.push_back(at * kPerElement - 1);
      limits.push_back(at * kPerElement);
    }
    limits.push_back(adds * kPerElement - 1);
    limits.push_back(adds * kPerElement);
    for (const std::uint64_t limit : limits) {
      const std::string alone = load(one_by_one, limit, first);
      stopped += alone.starts_with("error:") ? 1 : 0;
      for (const auto& [workers, range, stretch] :
           {std::tuple{2u, std::size_t{1} << 11, std::size_t{1} << 17}, std::tuple{3u, std::size_t{1}, std::size_t{64}},
            std::tuple{7u, std::size_t{5}, std::size_t{1} << 17}}) {
        std::uint64_t placed = 0;
        const std::string together = load(placed_together(workers, stretch, range, &placed), limit, first);
        EXPECT_TRUE(together == alone) << "first measure at " << first << ", limit " << limit << ", " << workers
                                       << " workers\n"
                                       << where_they_part(together, alone);
        placed_most = std::max(placed_most, placed);
      }
    }
  }
  EXPECT_GT(stopped, 8);
  EXPECT_GT(placed_most, 2'000u);
}

}  // namespace
}  // namespace knotwarden::io
