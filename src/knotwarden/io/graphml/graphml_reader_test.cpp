#include "knotwarden/io/graphml/graphml_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "knotwarden/base/testing/helpers_held.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphml/graphml_writer.hpp"
#include "knotwarden/io/import_budget.hpp"
#include "knotwarden/io/testing/budget_never_reached.hpp"
#include "knotwarden/io/internal/io_error.hpp"
#include "knotwarden/io/testing/graph_dump.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::io {
namespace {

using graph::TraversalGraph;

Result<TraversalGraph> load_text(std::string_view text) {
  TextSource source(text);
  return load_graphml(source);
}

std::string load_message(std::string_view text) {
  auto g = load_text(text);
  if (g.has_value()) return "ok";
  return g.error()->message();
}

std::string keys_and(std::string_view body) {
  return std::string(
             "<graphml>"
             "<key id=\"labelV\" for=\"node\" attr.name=\"labelV\" attr.type=\"string\"/>"
             "<key id=\"labelE\" for=\"edge\" attr.name=\"labelE\" attr.type=\"string\"/>"
             "<key id=\"i\" for=\"node\" attr.name=\"age\" attr.type=\"int\"/>"
             "<key id=\"d\" for=\"all\" attr.name=\"w\" attr.type=\"double\"/>"
             "<key id=\"b\" for=\"node\" attr.name=\"ok\" attr.type=\"bool\"/>"
             "<key id=\"s\" for=\"all\" attr.name=\"name\" attr.type=\"string\"/>"
             "<graph>") +
         std::string(body) + "</graph></graphml>";
}

TEST(GraphMLData, ValuesByKeyType) {
  struct Case {
    GraphMLAttrType type;
    std::string_view text;
    std::string_view json;  // "" for a refusal
  };
  const Case cases[] = {
      {GraphMLAttrType::kInt, "2147483648", "2147483648"},
      {GraphMLAttrType::kInt, " +007 ", "7"},
      {GraphMLAttrType::kLong, "-9223372036854775808", "-9223372036854775808"},
      {GraphMLAttrType::kInt, "9223372036854775808", ""},
      {GraphMLAttrType::kInt, "1.0", ""},
      {GraphMLAttrType::kInt, "1e3", ""},
      {GraphMLAttrType::kInt, "", ""},
      {GraphMLAttrType::kInt, "- 1", ""},
      {GraphMLAttrType::kInt, "+-1", ""},
      {GraphMLAttrType::kDouble, ".5", "0.5"},
      {GraphMLAttrType::kDouble, "1.", "1.0"},
      {GraphMLAttrType::kFloat, "1e400", "null"},  // infinity: lenient JSON writes null
      {GraphMLAttrType::kDouble, "-1e-400", "-0.0"},
      {GraphMLAttrType::kDouble, "NaN", "null"},
      {GraphMLAttrType::kDouble, "-inf", "null"},
      {GraphMLAttrType::kDouble, "2.5E+2", "250.0"},
      {GraphMLAttrType::kDouble, "1,5", ""},
      {GraphMLAttrType::kDouble, "0x10", ""},
      {GraphMLAttrType::kDouble, "1e", ""},
      {GraphMLAttrType::kDouble, ".", ""},
      {GraphMLAttrType::kDouble, "nan(1)", ""},
      {GraphMLAttrType::kBool, "\tTRUE ", "true"},
      {GraphMLAttrType::kBool, "0", "false"},
      {GraphMLAttrType::kBool, "yes", ""},
      {GraphMLAttrType::kString, "  a b ", "\"  a b \""},
  };
  for (const Case& c : cases) {
    auto v = parse_graphml_data_value("k", "n", c.type, c.text);
    if (c.json.empty()) {
      EXPECT_FALSE(v.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(value::value_to_json_text_lenient(*v), c.json) << c.text;
  }
  auto bad = parse_graphml_data_value("d1", "age", GraphMLAttrType::kBool, "yes");
  EXPECT_EQ(bad.error()->message(),
            "Invalid attribute 'age' value 'yes' for key 'd1' (expected 'boolean (true/false/1/0)')");
}

TEST(GraphMLRead, ReadErrors) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const Case cases[] = {
      {"<graphml><key id=\"k\" for=\"node\" attr.name=\"a\" attr.type=\"Boolean\"/></graphml>",
       "Invalid attribute 'attr.type' value 'Boolean' for key 'k' (expected "
       "'boolean|bool|string|float|double|int|long')"},
      {"<graphml><key id=\"k\" attr.name=\"a\" attr.type=\"int\"/></graphml>",
       "Missing required XML attribute 'for' on element 'key'"},
      {"<graphml><key id=\"k\" for=\"NODE\" attr.name=\"a\" attr.type=\"nope\"/></graphml>",
       "Invalid attribute 'for' value 'NODE' for key 'k' (expected 'graph|node|edge|all')"},
      {"<graphml><key id=\"d1\" for=\"node\" attr.name=\"age\" attr.type=\"int\">"
       "<default>abc</default></key></graphml>",
       "Invalid attribute 'age' value 'abc' for key 'd1' (expected 'int')"},
      {keys_and("<node id=\"1\"><data>x</data></node>"),
       "Missing required XML attribute 'key' on element 'data'"},
      {keys_and("<node/>"), "Missing required XML attribute 'id' on element 'node'"},
      {keys_and("<node id=\"1\"/><edge/>"),
       "Missing required XML attribute 'source' on element 'edge'"},
      {keys_and("<node id=\"1\"/><edge source=\"1\"/>"),
       "Missing required XML attribute 'target' on element 'edge'"},
      {keys_and("<edge source=\"1\" target=\"2\"/><node id=\"1\"/><node id=\"2\"/>"),
       "Vertex with ID '1' was not found in the graph"},
      {keys_and("<node id=\"1\"/><edge source=\"1\" target=\"2\"/>"),
       "Vertex with ID '2' was not found in the graph"},
      {keys_and("<node id=\"1\"/><node id=\"1\"/>"),
       "Vertex with ID '1' already exists in the graph"},
      {keys_and("<node id=\"1\"/><edge id=\"e\" source=\"1\" target=\"1\"/>"
                "<edge id=\"e\" source=\"1\" target=\"1\"/>"),
       "Edge with ID 'e' already exists in the graph"},
      // Only plain numbers may be a multigraph's keys between other ends.
      {keys_and("<node id=\"1\"/><node id=\"2\"/><edge id=\"e\" source=\"1\" target=\"1\"/>"
                "<edge id=\"e\" source=\"1\" target=\"2\"/>"),
       "Edge with ID 'e' already exists in the graph"},
      {keys_and("<node id=\"1\"/><node id=\"2\"/><edge id=\"00\" source=\"1\" target=\"1\"/>"
                "<edge id=\"00\" source=\"2\" target=\"1\"/>"),
       "Edge with ID '00' already exists in the graph"},
      {keys_and("<node id=\"1\"><data key=\"i\">x</data></node>"),
       "Invalid attribute 'age' value 'x' for key 'i' (expected 'int')"},
      // Positions count bytes from the start, a byte-order mark excluded.
      {"<graphml><node id=\"1\"></graph>", "XML parsing error at position 24: mismatched tag"},
      {"\xEF\xBB\xBF<graphml><node id=\"1\"></graph>",
       "XML parsing error at position 24: mismatched tag"},
      {"<graphml>&nbsp;</graphml>", "XML parsing error at position 9: undefined entity"},
      {"<graphml>a & b</graphml>", "XML parsing error at position 12: not well-formed (invalid token)"},
      {"<graphml><node id=\"1\" id=\"2\"/></graphml>",
       "XML parsing error at position 22: duplicate attribute"},
      {"<graphml><node id=\"1\"", "XML parsing error at position 9: unclosed token"},
      {"<!DOCTYPE g [<!ENTITY a \"aaaa\">]><graphml>&a;</graphml>",
       "XML parsing error at position 24: entity declarations are not supported (entity 'a')"},
      {"<!DOCTYPE g [<!ENTITY x SYSTEM \"/etc/passwd\">]><graphml>&x;</graphml>",
       "XML parsing error at position 44: entity declarations are not supported (entity 'x')"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_message(c.doc), c.message) << c.doc;
}

TEST(GraphMLRead, EmptyAndCutDocumentsAreRefusedWhereTheyEnd) {
  for (const std::string_view doc :
       {"", "   \n", "\xEF\xBB\xBF", "<?xml version=\"1.0\"?>", "<!-- nothing -->"}) {
    const std::string message = load_message(doc);
    EXPECT_TRUE(message.starts_with("XML parsing error at position ")) << message;
    EXPECT_TRUE(message.ends_with(": the document has no root element")) << message;
  }
  // Cut right after each complete element, or inside one, a document is
  // refused wherever the cut falls; only the whole one loads.
  const std::string whole = keys_and(
      "<node id=\"a\"><data key=\"s\">x</data></node><node id=\"b\"/>"
      "<edge id=\"e\" source=\"a\" target=\"b\"><data key=\"d\">1.5</data></edge>");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const bool after_tag = cut > 0 && whole[cut - 1] == '>';
    const std::string message = load_message(std::string_view(whole).substr(0, cut));
    EXPECT_TRUE(message.starts_with("XML parsing error at position ")) << cut << ": " << message;
    if (after_tag) {
      EXPECT_TRUE(message.ends_with(cut == 0 ? ": the document has no root element"
                                             : ": the document ends before its root element is closed"))
          << cut << ": " << message;
    }
  }
  auto g = load_text(whole + "\n");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->live_vertex_count(), 2u);
  EXPECT_EQ(load_message("<graphml><graph><node id=\"a\"/><node id=\"b\">"),
            "XML parsing error at position 43: the document ends before its root element is closed");
}

TEST(GraphMLRead, ASecondKeyWithTheSameIdIsRefused) {
  EXPECT_EQ(load_message("<graphml><key id=\"k\" for=\"node\" attr.name=\"a\" attr.type=\"int\"/>"
                         "<key id=\"k\" for=\"node\" attr.name=\"b\" attr.type=\"string\"/>"
                         "<graph><node id=\"1\"><data key=\"k\">x</data></node></graph></graphml>"),
            "Invalid attribute 'id' value 'k' for key 'k' (expected 'an id that no earlier key has')");
}

TEST(GraphMLRead, LabelsDefaultsAndText) {
  const std::string doc = keys_and(
      "<node id=\"1\"><data key=\"labelV\">person::employee</data>"
      "<data key=\"s\">  keep  </data><data key=\"i\">3</data><data key=\"s\">later</data></node>"
      "<node id=\"2\"><data key=\"labelV\">person::</data><data key=\"s\"/><data key=\"i\"/></node>"
      "<node id=\"3\"><data key=\"labelV\">a:::b</data><data key=\"s\">a<!-- c -->b</data></node>"
      "<node id=\"4\"><data key=\"labelV\"></data><data key=\"s\"><![CDATA[x]]></data>"
      "<data key=\"undeclared\">x</data><data key=\"i\">&#65;&#x41;</data></node>"
      "<node id=\"5\"><data key=\"labelV\">p::p</data><data key=\"s\">&lt;&amp;&gt;&apos;&quot;&#65;&#x41;</data></node>"
      "<edge id=\"\" source=\"1\" target=\"2\"><data key=\"labelE\">knows</data>"
      "<data key=\"d\">0.5</data><data key=\"labelV\">x</data></edge>"
      "<edge source=\"2\" target=\"1\"/>");
  // node 4's int text "AA" is refused; drop it to see the rest.
  auto refused = load_text(doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()->message(),
            "Invalid attribute 'age' value 'AA' for key 'i' (expected 'int')");
  std::string fixed = doc;
  fixed.replace(fixed.find("&#65;&#x41;"), 11, "4");
  auto g = load_text(fixed);
  ASSERT_TRUE(g.has_value()) << g.error()->message();
  EXPECT_EQ(testing::dump_graph(*g),
            "v 1 [person,employee,] {name=\"later\";age=3;}\n"
            "  e 1 knows -> 2 {w=0.5;labelV=\"x\";}\n"
            "v 2 [person,,] {name=\"\";}\n"
            "  e 2 <none> -> 1 {}\n"
            "v 3 [a,:b,] {name=\"a\";}\n"
            "v 4 [,] {name=\"\";age=4;}\n"
            "v 5 [p,] {name=\"<&>'\\\"AA\";}\n");
}

TEST(GraphMLRead, DefaultsApplyByDomain) {
  const std::string doc =
      "<graphml>"
      "<key id=\"lv\" for=\"all\" attr.name=\"labelV\" attr.type=\"string\"><default>thing</default></key>"
      "<key id=\"c\" for=\"node\" attr.name=\"color\" attr.type=\"string\"><default>red</default></key>"
      "<key id=\"w\" for=\"edge\" attr.name=\"w\" attr.type=\"int\"><default>1</default></key>"
      "<key id=\"t\" for=\"node\" attr.name=\"t\" attr.type=\"int\"><default/></key>"
      "<node id=\"a\"/><node id=\"b\"><data key=\"c\">blue</data><data key=\"lv\">x</data></node>"
      "<edge source=\"a\" target=\"b\"/>"
      "<node id=\"c\"/>"
      "</graphml>";
  auto g = load_text(doc);
  ASSERT_TRUE(g.has_value()) << g.error()->message();
  EXPECT_EQ(testing::dump_graph(*g),
            "v a [thing,] {color=\"red\";}\n"
            "  e 1 <none> -> b {w=1;labelV=\"thing\";}\n"
            "v b [x,] {color=\"blue\";}\n"
            "v c [thing,] {color=\"red\";}\n");
}

TEST(GraphMLRead, NestedGraphsAndForeignElements) {
  const std::string doc = keys_and(
      "<node id=\"outer\"><graph><node id=\"inner\"><data key=\"s\">i</data></node></graph></node>"
      "<node id=\"p\"><port name=\"x\"><data key=\"s\">in port</data></port></node>"
      "<y:node id=\"ns\"/><hyperedge><data key=\"s\">dropped</data></hyperedge>"
      "<edge source=\"inner\" target=\"p\" directed=\"false\"/>");
  auto g = load_text(doc);
  ASSERT_TRUE(g.has_value()) << g.error()->message();
  EXPECT_EQ(testing::dump_graph(*g),
            "v inner [] {name=\"i\";}\n"
            "  e 1 <none> -> p {}\n"
            "v p [] {name=\"in port\";}\n");
}

TEST(GraphMLRead, HostileInputFailsCleanly) {
  // A billion-laughs document is refused at its first declaration.
  std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><graphml>&l9;</graphml>";
  EXPECT_EQ(load_message(laughs),
            "XML parsing error at position 25: entity declarations are not supported (entity 'l0')");
  // Deep nesting is no recursion here; it just reads.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  EXPECT_EQ(load_message(deep), "ok");
  // Texts and attribute values beyond the caps (small ones here).
  const GraphMLLimits small{1 << 20, 1000};
  const auto read_small = [&](const std::string& doc) {
    TraversalGraph g;
    TextSource source(doc);
    ImportBudget off = ImportBudget::off();
    auto r = read_graphml(g, source, off, small);
    return r.has_value() ? std::string("ok") : r.error()->message();
  };
  const std::string text = keys_and("<node id=\"1\"><data key=\"s\">" + std::string(1001, 'x') + "</data></node>");
  EXPECT_EQ(read_small(text), "XML parsing error at position 404: a text longer than 1000 bytes");
  const std::string attr = "<graphml><node id=\"" + std::string(2 << 20, 'x') + "\"/></graphml>";
  EXPECT_EQ(read_small(attr).substr(0, 89),
            "XML parsing error at position 9: the XML reader needs more than 1048576 bytes (a name, an");
}

// The quick scan of plain elements against expat reading every byte: the
// same graph (what was added before a failure too) and the same error with
// its position, and the scan took as many elements as each case says.
struct ReadBothWays {
  std::string with_scan;
  std::string without_scan;
  std::uint64_t scanned = 0;
  std::uint64_t scanned_ahead = 0;  // by workers, on the road that took most from them
};

// The edges and vertices the graphs read put in on several threads, over
// all reads.
std::uint64_t g_edges_together = 0;
std::uint64_t g_vertices_together = 0;

std::string read_outcome(std::string_view doc, GraphMLLimits limits, std::optional<std::uint32_t> budgeted = {}) {
  TraversalGraph g;
  TextSource source(doc);
  ImportBudget budget = budgeted ? testing::budget_never_reached("GraphML import", *budgeted) : ImportBudget::off();
  auto r = read_graphml(g, source, budget, limits);
  g_edges_together += g.edges_placed_together_for_testing();
  g_vertices_together += g.vertices_placed_together_for_testing();
  return (r.has_value() ? std::string("ok\n") : "error: " + r.error()->message() + "\n") + testing::dump_graph(g);
}

// Outcomes of large documents differ, where they do, in a line or two: the
// first line that differs is shown, not a diff of the whole dump (whose
// cost grows with the square of its length).
void expect_same_outcome(const std::string& got, const std::string& want, const std::string& road) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line == std::string::npos ? 0 : line + 1;
  ADD_FAILURE() << road << ": the outcomes differ from byte " << at << "\n got: " << got.substr(from, 300)
                << "\nwant: " << want.substr(from, 300);
}

// Workers scanning ahead in regions of a few sizes (down to a few bytes,
// so that elements cross regions everywhere) give the outcome of the reader
// alone, having the reader take as many elements by the scan; returns how
// many elements the reader took from the workers at most.
std::uint64_t expect_scan_ahead_agrees(std::string_view doc, GraphMLLimits limits, const std::string& alone,
                                       std::uint64_t scanned_alone) {
  limits.scan_workers = 0;
  std::uint64_t most_ahead = 0;
  // The edges without an id go in on a few threads too (and as the
  // machine chooses, which for these sizes is the reader's own).
  // Vertices wait and go in together on those threads too, in runs of
  // the reader's size and of a few.
  struct Road {
    unsigned workers;
    std::size_t region_bytes;
    std::optional<unsigned> insert_threads;
    std::size_t waiting_vertices;
    // Under a budget that first measures after this many adds.
    std::optional<std::uint32_t> budgeted = std::nullopt;
    // Every run handed to a helper while the reader reads on.
    bool hand_off = false;
  };
  for (const Road road : {Road{3, 61, 3, 0}, Road{2, 4096, 8, 7}, Road{1, 1 << 20, std::nullopt, 0},
                          Road{0, 1 << 20, 2, 1}, Road{0, 1 << 20, 3, 5}, Road{2, 4096, 3, 0, 3},
                          Road{0, 1 << 20, 2, 0, 1}, Road{2, 4096, 8, 7, std::nullopt, true},
                          Road{0, 1 << 20, 3, 5, std::nullopt, true}}) {
    if (road.region_bytes < 4096 && doc.size() > (1u << 16)) continue;  // a region per 61 bytes is slow under ASan
    GraphMLLimits l = limits;
    l.each_when_read = false;
    l.waiting_for_testing = road.waiting_vertices;
    l.hand_off_runs = road.hand_off ? std::optional<bool>(true) : std::nullopt;
    std::uint64_t scanned = 0;
    std::uint64_t ahead = 0;
    l.scan_workers = road.workers;
    l.scan_region_bytes = road.region_bytes;
    l.insert_threads = road.insert_threads;
    l.scanned_elements_for_testing = &scanned;
    l.elements_scanned_ahead_for_testing = &ahead;
    expect_same_outcome(read_outcome(doc, l, road.budgeted), alone,
                        std::to_string(road.workers) + " workers, regions of " + std::to_string(road.region_bytes) +
                            (road.budgeted ? ", budgeted" : "") + (road.hand_off ? ", runs handed off" : ""));
    // Vertices that wait let the reader read on past one the graph
    // refuses, up to where they go in: the outcome is the same, the count
    // of what the scan took may not be.
    if (alone.starts_with("ok") || road.waiting_vertices == 1) {
      EXPECT_EQ(scanned, scanned_alone) << road.workers << " workers, regions of " << road.region_bytes;
    }
    most_ahead = std::max(most_ahead, ahead);
  }
  return most_ahead;
}

// The reader on its own: no scan workers, one inserting thread, each
// vertex going in as it is read.
GraphMLLimits on_the_reader_alone(GraphMLLimits limits = {}) {
  limits.scan_workers = 0;
  limits.insert_threads = 1;
  limits.waiting_for_testing = 1;
  limits.each_when_read = true;
  return limits;
}

ReadBothWays read_both_ways(std::string_view doc, GraphMLLimits limits = {}) {
  ReadBothWays out;
  limits = on_the_reader_alone(limits);
  limits.scanned_elements_for_testing = &out.scanned;
  out.with_scan = read_outcome(doc, limits);
  out.without_scan = read_outcome(doc, limits.without_element_scan_for_testing());
  out.scanned_ahead = expect_scan_ahead_agrees(doc, limits, out.with_scan, out.scanned);
  return out;
}

// A node and an edge with data that expat reads first: the scan takes an
// element only once expat met its names (and leaves to it an element with
// an attribute it does not know).
const std::string kMet =
    "<node id=\"m1\"><data key=\"s\">m</data></node><node id=\"m2\" kind=\"x\"/>"
    "<edge id=\"me\" source=\"m1\" target=\"m2\"><data key=\"d\">1</data></edge>";

TEST(GraphMLScan, ElementShapesReadAsExpatReadsThem) {
  struct Case {
    std::string_view name;
    std::string body;       // after kMet, inside the graph element
    std::uint64_t scanned;  // elements the scan takes
  };
  const Case cases[] = {
      {"plain", "<node id=\"1\"><data key=\"labelV\">person::x</data><data key=\"s\">a b</data>"
                "<data key=\"i\">3</data><data key=\"d\">1.5</data><data key=\"b\">true</data></node>"
                "<node id=\"2\"/><edge id=\"e1\" source=\"1\" target=\"2\"><data key=\"labelE\">knows</data>"
                "<data key=\"d\">0.25</data></edge><edge id=\"e2\" source=\"2\" target=\"1\"/>", 4},
      {"value types", "<node id=\"1\"><data key=\"i\">-9223372036854775808</data><data key=\"d\">-0.0</data>"
                      "<data key=\"b\">false</data><data key=\"s\">[1,2]</data></node>"
                      "<node id=\"2\"><data key=\"d\">NaN</data><data key=\"b\">1</data></node>"
                      "<node id=\"3\"><data key=\"d\">-Infinity</data><data key=\"s\"></data></node>"
                      "<node id=\"4\"><data key=\"d\">1.0E-300</data><data key=\"s\">{&quot;a&quot;:1}</data></node>"
                      "<node id=\"5\"><data key=\"i\"></data><data key=\"i\"> 7 </data></node>", 5},
      {"bad value", "<node id=\"1\"><data key=\"i\">seven</data></node>", 1},
      {"entities", "<node id=\"a&amp;b&lt;&gt;&apos;&quot;\"><data key=\"s\">&lt;&amp;&gt;&apos;&quot;]]</data></node>"
                   "<edge id=\"x&quot;\" source=\"a&amp;b&lt;&gt;&apos;&quot;\" target=\"m1\"/>", 2},
      {"character references", "<node id=\"t&#9;x&#10;&#13;\"><data key=\"s\">&#65;&#x41;&#x1F600;&#13;&#9;&#10;"
                               "&#0000066;&#xe9;</data></node>", 1},
      {"attribute whitespace", "<node id=\"t\tx\ny\"/><node id=\"t x y\"/>", 2},
      {"refused references", "<node id=\"1\"><data key=\"s\">&#0;</data></node>", 0},
      {"surrogate reference", "<node id=\"1\"><data key=\"s\">&#xD800;</data></node>", 0},
      {"reference past Unicode", "<node id=\"1\"><data key=\"s\">&#x110000;</data></node>", 0},
      {"long reference", "<node id=\"1\"><data key=\"s\">&#000000065;</data></node><node id=\"2\"/>", 1},
      {"undefined entity", "<node id=\"1\"/><node id=\"2\"><data key=\"s\">&nbsp;</data></node>", 1},
      {"upper-case hex mark", "<node id=\"1\"><data key=\"s\">&#X41;</data></node>", 0},
      {"text with ]]>", "<node id=\"1\"/><node id=\"2\"><data key=\"s\">a]]>b</data></node>", 1},
      {"bare ampersand", "<node id=\"1\"><data key=\"s\">a & b</data></node>", 0},
      {"less-than in a value", "<node id=\"a<b\"/>", 0},
      {"indented", "\n    <node id=\"1\">\n      <data key=\"s\">a</data>\n      <data key=\"i\">2</data>\n    </node>"
                   "\n    <edge id=\"e\" source=\"1\" target=\"1\">\n      <data key=\"labelE\">k</data>\n    </edge>\n  ", 2},
      {"odd whitespace", "<node  id=\"1\"/><node id = \"2\"/><node id=\"3\" /><node id=\"4\"></node ><node id=\"5\"/>"
                         " \t\n<node id=\"6\"/>", 5},
      {"carriage returns", "<node id=\"1\"/>\r\n<node id=\"2\"><data key=\"s\">a\r\nb\rc</data></node>"
                           "<node id=\"3\"/>\r<node id=\"4\"/>", 3},
      {"attributes reordered", "<edge source=\"m1\" target=\"m2\" id=\"r\"/><edge id=\"q\" target=\"m2\" source=\"m1\"/>"
                               "<edge id=\"p\" source=\"m1\" target=\"m2\"/>", 3},
      {"library layouts", "<edge source=\"m1\" target=\"m2\">\n  <data key=\"d\">0.5</data>\n</edge>\n"
                          "<edge source='m2' target='m1' id='k0'>\r\n  <data key='d'>1.5</data>\r\n</edge>\r\n"
                          "<node id=\"n\">\n  <data key=\"s\">it's \"quoted\"</data>\n</node>\n", 3},
      {"single quotes", "<node id='1'/><edge id=\"e\" source='1' target=\"1\"/><node id=\"2\"><data key='s'>x</data></node>", 3},
      {"more attributes", "<node id=\"1\" extra=\"x\"/><node id=\"2\"><data key=\"s\" x=\"y\">a</data></node>"
                          "<edge source=\"1\" target=\"2\"/><edge id=\"\" source=\"2\" target=\"1\"/>", 2},
      {"prefixed names", "<y:node id=\"1\"/><node y:id=\"2\"/><node id=\"3\"><y:data key=\"s\">a</y:data></node>", 0},
      {"comments, instructions, CDATA", "<node id=\"1\"><!-- c --><data key=\"s\">a</data></node>"
                                        "<node id=\"2\"><data key=\"s\">a<!--x-->b</data></node>"
                                        "<node id=\"3\"><data key=\"s\"><![CDATA[x]]></data></node>"
                                        "<?pi x?><node id=\"4\"/><!-- between --><node id=\"5\"/>", 0},
      {"other children", "<node id=\"1\"><port name=\"p\"/></node><node id=\"2\"><data key=\"s\"/></node>"
                         "<node id=\"3\"><data key=\"s\">a<b/>c</data></node><node id=\"4\"/>", 1},
      {"bad names", "<nodes id=\"1\"/><node id=\"2\"><datum key=\"s\">x</datum></node><node id=\"3\"/>", 1},
      {"valid UTF-8", "<node id=\"\xC3\xA9\"><data key=\"s\">\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD</data></node>", 1},
      {"C1 control", "<node id=\"\xC2\x85\"/><node id=\"2\"/>", 1},
      {"invalid UTF-8", "<node id=\"1\"/><node id=\"2\"><data key=\"s\">\xC3\x28</data></node>", 1},
      {"overlong UTF-8", "<node id=\"1\"/><node id=\"\xC0\xAF\"/>", 1},
      {"UTF-8 surrogate", "<node id=\"1\"/><node id=\"\xED\xA0\x80\"/>", 1},
      {"U+FFFE", "<node id=\"1\"/><node id=\"2\"><data key=\"s\">\xEF\xBF\xBE</data></node>", 1},
      {"truncated UTF-8", "<node id=\"1\"/><node id=\"\xE6\x97\"/>", 1},
      {"control character", "<node id=\"1\"/><node id=\"2\"><data key=\"s\">a\x01</data></node>", 1},
      {"NUL", std::string("<node id=\"1\"/><node id=\"2\x00\"/>", 27), 1},
      {"mismatched end tags", "<node id=\"1\"/><node id=\"2\"><data key=\"s\">x</dat></node>", 1},
      {"end of the wrong element", "<node id=\"1\"/><node id=\"2\"></edge>", 1},
      {"duplicate attribute", "<node id=\"1\"/><node id=\"2\"/><node id=\"3\" id=\"4\"/>", 2},
      {"repeated vertex id", "<node id=\"1\"/><node id=\"1\"/>", 2},
      {"repeated edge id", "<edge id=\"e\" source=\"m1\" target=\"m2\"/><edge id=\"e\" source=\"m1\" target=\"m2\"/>", 2},
      {"missing end", "<edge id=\"e\" source=\"m1\" target=\"nowhere\"/>", 1},
      {"id-less edges wait", "<edge id=\"\" source=\"m1\" target=\"m2\"/><edge id=\"3\" source=\"m2\" target=\"m1\"/>"
                             "<edge id=\"4\" source=\"m2\" target=\"m1\"><data key=\"labelE\">a</data></edge>", 3},
      {"keys declared late", "<node id=\"1\"><data key=\"late\">x</data><data key=\"s\">a</data></node>"
                             "<key id=\"late\" for=\"node\" attr.name=\"late\" attr.type=\"int\"/>"
                             "<node id=\"2\"><data key=\"late\">5</data><data key=\"s\">b</data></node>"
                             "<key id=\"s2\" for=\"node\" attr.name=\"t\" attr.type=\"int\"><default>9</default></key>"
                             "<node id=\"3\"><data key=\"s2\">4</data></node><node id=\"4\"/>", 4},
      {"nested graph", "<node id=\"outer\"><graph><node id=\"inner\"/><node id=\"inner2\"><data key=\"s\">i</data></node>"
                       "</graph></node><node id=\"after\"/>", 1},
      {"graph inside data", "<node id=\"1\"><data key=\"s\"><graph><node id=\"2\"/></graph></data></node><node id=\"3\"/>", 1},
      {"open default", "<default><node id=\"1\"/></default><node id=\"2\"/>", 1},
      {"switching back and forth", "<node id=\"1\"/><node id='2'/><node id=\"3\"/><node id=\"4\"/><!-- c -->"
                                   "<node id=\"5\"/><node id=\"6\" a=\"b\"/><edge id=\"7\" source=\"1\" target=\"2\"/>"
                                   "<?p?><edge id=\"8\" source=\"3\" target=\"4\"/><node id=\"9\">x</node>"
                                   "<node id=\"10\"/><node id=\"11\" id=\"12\"/>", 6},
  };
  for (const Case& c : cases) {
    const ReadBothWays r = read_both_ways(keys_and(kMet + c.body));
    EXPECT_EQ(r.with_scan, r.without_scan) << c.name;
    EXPECT_EQ(r.scanned, c.scanned) << c.name << "\n" << r.with_scan;
    // The reader scans the first element of a run itself; workers found the next.
    if (c.scanned >= 2) {
      EXPECT_GT(r.scanned_ahead, 0u) << c.name;
    }
  }
}

// Errors found by expat after elements the scan took name the place in the
// whole input; errors in elements it took are those expat's reading gives.
TEST(GraphMLScan, ErrorsAtTheirPlaces) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string prefix = keys_and(kMet);
  const std::size_t base = prefix.size() - std::string("</graph></graphml>").size();
  const auto at = [&](std::size_t n) { return "XML parsing error at position " + std::to_string(base + n) + ": "; };
  const Case cases[] = {
      {"<node id=\"1\"/><node id=\"2\" id=\"3\"/>", at(27) + "duplicate attribute"},
      {"<node id=\"1\"/><node id=\"2\"><data key=\"s\">x</dat></node>", at(44) + "mismatched tag"},
      {"<node id=\"1\"/><node id=\"2\"><data key=\"s\">&#0;</data></node>", at(41) + "reference to invalid character number"},
      {"<node id=\"1\"/><node id=\"2\"/><node id=\"3\">\xC3\x28</node>", at(41) + "not well-formed (invalid token)"},
      {"<node id=\"1\"/>\n<node id=\"2\"><data key=\"s\">a]]>b</data></node>", at(45) + "not well-formed (invalid token)"},
      {"<node id=\"1\"><data key=\"i\">x</data></node>", "Invalid attribute 'age' value 'x' for key 'i' (expected 'int')"},
      {"<node id=\"1\"/><edge id=\"e\" source=\"1\" target=\"2\"/>", "Vertex with ID '2' was not found in the graph"},
      {"<node id=\"1\"/><node id='2'/><node id=\"3\"/><foo></bar>", at(49) + "mismatched tag"},
  };
  for (const Case& c : cases) {
    const ReadBothWays r = read_both_ways(keys_and(kMet + c.body));
    EXPECT_EQ(r.with_scan, r.without_scan) << c.body;
    EXPECT_EQ(r.with_scan.substr(0, r.with_scan.find('\n')), "error: " + c.message) << c.body;
    EXPECT_GT(r.scanned, 0u) << c.body;
  }
}

// The text limit holds for data and for whitespace between elements, at the
// limit and one past it; elements past the window's share go to expat.
TEST(GraphMLScan, LimitsHoldOnBothRoads) {
  const GraphMLLimits small{1 << 20, 40};
  for (const std::size_t n : {39, 40, 41}) {
    const std::string text(n, 'x');
    const std::string space(n, ' ');
    for (const std::string& body :
         {"<node id=\"1\"><data key=\"s\">" + text + "</data></node><node id=\"2\"/>",
          "<node id=\"1\"/>" + space + "<node id=\"2\"/><node id=\"3\"/>",
          "<node id=\"1\">" + space + "<data key=\"s\">a</data></node><node id=\"2\"/>",
          "<node id=\"1\"><data key=\"s\">" + std::string(n / 2, 'y') + "&amp;" + std::string(n / 2, 'y') +
              "</data></node>"}) {
      const ReadBothWays r = read_both_ways(keys_and(kMet + body), small);
      EXPECT_EQ(r.with_scan, r.without_scan) << body;
    }
  }
  // A text too long is placed where it starts, however expat was handed
  // it: here it comes in pieces (line breaks, references, and a cut where
  // the scan tried the node after it).
  const std::string long_run = keys_and(kMet + "<foo/>ab\ncd&amp;" + std::string(35, 'e') + "\n>  <node id=\"1\"/>");
  const ReadBothWays run = read_both_ways(long_run, small);
  EXPECT_EQ(run.with_scan, run.without_scan);
  EXPECT_EQ(run.with_scan.substr(0, run.with_scan.find('\n')),
            "error: XML parsing error at position " + std::to_string(long_run.find("ab\ncd")) +
                ": a text longer than 40 bytes");
  const ReadBothWays huge = read_both_ways(
      keys_and(kMet + "<node id=\"1\"><data key=\"s\">" + std::string(100000, 'h') + "</data></node><node id=\"2\"/>"));
  EXPECT_EQ(huge.with_scan, huge.without_scan);
  EXPECT_EQ(huge.scanned, 1u);
}

// A document of many windows, with elements across their edges, long ones
// and odd ones now and then, and an error near its end: the positions count
// every byte the scan took.
TEST(GraphMLScan, ManyWindowsAndAnErrorAtTheEnd) {
  std::string body;
  for (int i = 0; i < 40000; ++i) {
    const std::string id = std::to_string(i);
    if (i % 997 == 0) {
      body += "<node id='" + id + "'/>";
    } else if (i % 1499 == 0) {
      body += "<node id=\"" + id + "\"><data key=\"s\">" + std::string(70000, 'z') + "</data></node>";
    } else {
      body += "<node id=\"" + id + "\"><data key=\"s\">" + std::string(i % 50, 'v') + "</data><data key=\"i\">" + id +
              "</data></node>\n";
    }
    if (i > 0) body += "<edge id=\"e" + id + "\" source=\"" + std::to_string(i - 1) + "\" target=\"" + id + "\"/>";
  }
  const std::string good = keys_and(kMet + body);
  const ReadBothWays ok = read_both_ways(good);
  EXPECT_EQ(ok.with_scan, ok.without_scan);
  EXPECT_EQ(ok.with_scan.substr(0, 3), "ok\n");
  EXPECT_GT(ok.scanned, 79000u);
  EXPECT_GT(ok.scanned_ahead, 75000u);
  const std::string bad = keys_and(kMet + body + "<node id=\"x\" id=\"y\"/>");
  const ReadBothWays failed = read_both_ways(bad);
  EXPECT_EQ(failed.with_scan, failed.without_scan);
  const std::size_t error_at = bad.size() - std::string("id=\"y\"/></graph></graphml>").size();
  EXPECT_EQ(failed.with_scan.substr(0, failed.with_scan.find('\n')),
            "error: XML parsing error at position " + std::to_string(error_at) + ": duplicate attribute");
}

// A datum under a key the document never declares is left out on every
// road, wherever it stands among data under declared keys: each element
// shape (0 to 3 declared data, the undeclared one at every place among
// them; nodes, edges without and with ids) alone, and all of them in turn
// so that each takes its keys after another's, read on every road.
TEST(GraphMLScanAhead, AnUndeclaredKeyAtEveryPlaceAmongDeclaredOnesReadsAsAlone) {
  const std::string node_data[] = {"<data key=\"i\">7</data>", "<data key=\"s\">t</data>",
                                   "<data key=\"labelV\">p</data>"};
  const std::string edge_data[] = {"<data key=\"d\">2.5</data>", "<data key=\"labelE\">k</data>",
                                   "<data key=\"s\">u</data>"};
  const std::string undeclared = "<data key=\"zz\">1</data>";
  struct Shape {
    int declared;
    int at;  // the undeclared datum's place among them
  };
  std::vector<Shape> shapes;
  for (int declared = 0; declared <= 3; ++declared) {
    for (int at = 0; at <= declared; ++at) shapes.push_back({declared, at});
  }
  const auto data_of = [&](const std::string* declared, const Shape& shape) {
    std::string out;
    for (int k = 0; k <= shape.declared; ++k) {
      if (k == shape.at) out += undeclared;
      if (k < shape.declared) out += declared[k];
    }
    return out;
  };
  enum class Kind { kNode, kEdge, kEdgeWithId };
  for (const Kind kind : {Kind::kNode, Kind::kEdge, Kind::kEdgeWithId}) {
    // One document per shape, and one of every shape in turn, each many
    // times over (the workers' road takes an element after a region's first).
    std::vector<std::vector<Shape>> docs;
    for (const Shape& shape : shapes) docs.push_back({shape});
    docs.push_back(shapes);
    for (const std::vector<Shape>& doc_shapes : docs) {
      std::string body;
      int element = 0;
      for (int round = 0; round < 12; ++round) {
        for (const Shape& shape : doc_shapes) {
          const std::string n = std::to_string(element++);
          if (kind == Kind::kNode) {
            body += "<node id=\"" + n + "\">" + data_of(node_data, shape) + "</node>\n";
          } else {
            body += "<edge" + (kind == Kind::kEdgeWithId ? " id=\"e" + n + "\"" : std::string()) +
                    " source=\"m1\" target=\"m2\">" + data_of(edge_data, shape) + "</edge>\n";
          }
        }
      }
      const std::string where = std::string(kind == Kind::kNode ? "nodes" : kind == Kind::kEdge ? "edges" : "edges with ids") +
                                (doc_shapes.size() > 1 ? ", every shape" : ", " + std::to_string(doc_shapes[0].declared) +
                                                                               " declared, the undeclared at " +
                                                                               std::to_string(doc_shapes[0].at));
      const ReadBothWays r = read_both_ways(keys_and(kMet + body));
      EXPECT_EQ(r.with_scan, r.without_scan) << where;
      EXPECT_TRUE(r.with_scan.starts_with("ok")) << where << r.with_scan.substr(0, 200);
      EXPECT_GT(r.scanned_ahead, 0u) << where;
    }
  }
}

// Generated documents: plain elements in the layouts our writer and the
// common libraries emit, mixed with what only expat reads (comments, other
// attributes, foreign elements), keys declared after the scan ahead began,
// values their key refuses and other errors now and then. The reader alone
// and with workers scanning ahead give the same graph or the same error.
TEST(GraphMLScanAhead, GeneratedDocumentsReadAsByTheReaderAlone) {
  std::mt19937 rng(20261228);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::uint64_t most_ahead = 0;
  for (int doc_no = 0; doc_no < 24; ++doc_no) {
    std::string body;
    int nodes = 0;
    int late_keys = 0;
    std::vector<std::string> odd_ids;
    const bool with_error = doc_no % 3 == 2;
    const int pieces = 400 + pick(1200);
    const int error_at = with_error ? pick(pieces) : -1;
    for (int p = 0; p < pieces; ++p) {
      const std::string id = std::to_string(nodes);
      const std::string a = std::to_string(nodes > 0 ? pick(nodes) : 0);
      const std::string b = std::to_string(nodes > 0 ? pick(nodes) : 0);
      if (p == error_at) {
        const std::string errors[] = {"<node id=\"" + id + "\"><data key=\"i\">x" + id + "</data></node>",
                                      "<edge source=\"" + a + "\" target=\"nowhere\"/>",
                                      "<node id=\"" + id + "\" id=\"again\"/>",
                                      "<node id=\"" + id + "\"><data key=\"s\">t</dat></node>",
                                      "<node id=\"" + a + "\"/>",
                                      // A repeated vertex, then a value its key refuses: the repeat is
                                      // the error, wherever the vertices wait.
                                      "<node id=\"" + a + "\"/><node id=\"" + id + "\"><data key=\"i\">x</data></node>",
                                      "<node id=\"" + id + "\"/><node id=\"" + id + "\"/><edge source=\"" + a +
                                          "\" target=\"nowhere\"/>",
                                      // Ends that are numbers no vertex has yet: one of a vertex
                                      // that comes later, whose ends wait to be looked up
                                      // together with others, and a repeat after them.
                                      "<edge source=\"" + a + "\" target=\"" + std::to_string(nodes + 2) + "\"/>",
                                      "<edge source=\"" + std::to_string(nodes + 400) + "\" target=\"" + a +
                                          "\"><data key=\"d\">2.5</data></edge><node id=\"" + a + "\"/>"};
        body += errors[pick(9)];
        continue;
      }
      switch (nodes < 2 ? pick(3) : pick(16)) {
        case 0:
        case 1:
          body += "<node id=\"" + id + "\"><data key=\"i\">" + std::to_string(pick(90)) + "</data><data key=\"s\">n" +
                  id + "</data></node>\n";
          ++nodes;
          break;
        case 2:
          body += "<node id=\"" + id + "\">\n  <data key=\"labelV\">person::p" + std::to_string(pick(3)) +
                  "</data>\n  <data key=\"b\">" + (pick(2) ? "true" : "0") + "</data>\n</node>\n";
          ++nodes;
          break;
        case 3:
        case 4:
        case 5:
          body += "<edge source=\"" + a + "\" target=\"" + b + "\">\n  <data key=\"d\">" + std::to_string(pick(1000)) +
                  ".25</data>\n</edge>\n";
          break;
        case 6:
          body += "<edge id=\"" + std::to_string(pick(4)) + "\" source=\"" + a + "\" target=\"" + b + "\"/>";
          break;
        case 7:
          body += "<edge target='" + b + "' source='" + a + "' id='e" + std::to_string(p) + "'>\r\n  <data key='labelE'>k" +
                  "</data>\r\n</edge>\r\n";
          break;
        case 8: body += "<!-- c " + id + " -->"; break;
        case 9:
          body += "<node id=\"" + id + "\" extra=\"x\"><data key=\"s\">&lt;x&gt; &amp; &#233;</data></node>";
          ++nodes;
          break;
        case 10:
          body += "<key id=\"late" + std::to_string(late_keys) + "\" for=\"all\" attr.name=\"late" +
                  std::to_string(late_keys) + "\" attr.type=\"long\"/>";
          ++late_keys;
          break;
        case 11:
          body += "<node id=\"" + id + "\"><data key=\"late" + std::to_string(late_keys > 0 ? pick(late_keys) : 0) + "\">" +
                  std::to_string(pick(100)) + "</data><data key=\"unknown\">u</data></node>";
          ++nodes;
          break;
        case 12: body += "<foreign><node id=\"inner" + std::to_string(p) + "\"/></foreign>"; break;
        // Ids that read as numbers only in part: a leading zero, more
        // digits than the number table takes, and digits written as
        // character references, whose ends are found by their text.
        case 13:
          odd_ids.push_back((pick(2) ? "0" : "12345678901") + std::to_string(p));
          body += "<node id=\"" + odd_ids.back() + "\"/>";
          break;
        case 14: {
          const std::string odd = odd_ids.empty() ? a : odd_ids[static_cast<std::size_t>(pick(static_cast<int>(odd_ids.size())))];
          const std::string spelled_b = "&#" + std::to_string(48 + (b[0] - '0')) + ";" + b.substr(1);
          body += pick(2) ? "<edge source=\"" + odd + "\" target=\"" + spelled_b + "\"/>\n"
                          : "<edge source=\"" + spelled_b + "\" target=\"" + odd + "\"><data key=\"d\">1</data></edge>\n";
          break;
        }
        default:
          body += "<edge source=\"" + a + "\" target=\"" + b + "\"><data key=\"s\">" + std::string(pick(300), 'w') +
                  "</data><data key=\"d\">1e" + std::to_string(pick(400)) + "</data></edge>";
          break;
      }
    }
    const std::string doc = keys_and(kMet + body);
    GraphMLLimits alone = on_the_reader_alone();
    std::uint64_t scanned = 0;
    alone.scanned_elements_for_testing = &scanned;
    const std::string outcome = read_outcome(doc, alone);
    EXPECT_EQ(outcome.substr(0, 2) == "ok", !with_error) << doc_no << outcome.substr(0, 200);
    most_ahead = std::max(most_ahead, expect_scan_ahead_agrees(doc, alone, outcome, scanned));
    // Edges without an id wait in blocks, each going in and freed in turn:
    // blocks of a few edges give the graph of one block, alone and with
    // workers scanning ahead.
    for (const std::size_t block : {1, 3, 64}) {
      GraphMLLimits blocks = alone;
      blocks.held_back_block_edges_for_testing = block;
      std::uint64_t scanned_in_blocks = 0;
      blocks.scanned_elements_for_testing = &scanned_in_blocks;
      EXPECT_EQ(read_outcome(doc, blocks), outcome) << doc_no << ", blocks of " << block;
      if (block == 3) (void)expect_scan_ahead_agrees(doc, blocks, outcome, scanned_in_blocks);
    }
  }
  EXPECT_GT(most_ahead, 500u);
  EXPECT_GT(g_edges_together, 1000u);
  EXPECT_GT(g_vertices_together, 1000u);
}

// Edges with ids that the workers typed wait for their run with their ends,
// taken whole from what the workers made: documents of such edges (ids of
// every spelling, empty ids among them, ends by number and by text, every data an edge may carry
// in turn) with one fault swept through every place among them, read on
// every road, give the outcome of the reader alone, the error's text and
// position included.
TEST(GraphMLScanAhead, EdgesWithIdsReadAsAloneWithAFaultAtEveryPlace) {
  constexpr int kNodes = 8;
  constexpr int kEdges = 24;
  const auto edge_id = [](int spelling, int k) -> std::string {
    switch (spelling) {
      case 0: return "e" + std::to_string(k);
      case 1: return std::to_string(k + 5);
      case 2: return std::to_string(k % 3);  // keys among the edges between a pair
      case 3: return "edge/" + std::string(40, 'x') + std::to_string(k);
      case 4: return std::to_string(4000000000ULL + static_cast<unsigned>(k));  // no decimal id: ten digits
      case 5: return "e&amp;" + std::to_string(k);  // decoded by the scan
      default: return k % 3 == 0 ? std::string() : "x" + std::to_string(k);  // an empty id is none
    }
  };
  const auto data = [](int k) -> std::string {
    switch (k % 7) {
      case 0: return "";
      case 1: return "<data key=\"labelE\">knows</data>";
      case 2: return "<data key=\"d\">" + std::to_string(k) + ".5</data>";
      case 3: return "<data key=\"d\">" + std::to_string(k) + "</data><data key=\"labelE\">l" + std::to_string(k % 2) + "</data>";
      case 4: return "<data key=\"s\">t" + std::to_string(k) + "</data>";
      case 5: return "<data key=\"labelE\">" + std::to_string(k) + "</data><data key=\"labelE\">again</data>";
      default: return "<data key=\"d\">1</data><data key=\"d\">2</data>";
    }
  };
  std::uint64_t most_ahead = 0;
  for (int spelling = 0; spelling < 7; ++spelling) {
    for (const bool text_ends : {false, true}) {
      const auto node = [&](int n) { return text_ends ? "v" + std::to_string(n) : std::to_string(n); };
      const auto edge = [&](const std::string& id, int k, const std::string& rest) {
        return "<edge id=\"" + id + "\" source=\"" + node(k % kNodes) + "\" target=\"" + node((k * 5 + 3) % kNodes) +
               "\">" + rest + "</edge>\n";
      };
      std::string nodes;
      for (int n = 0; n < kNodes; ++n) nodes += "<node id=\"" + node(n) + "\"/>\n";
      const std::string faults[] = {
          "",  // none
          // The second edge's id again between its ends, before or after it.
          edge(edge_id(spelling, 1), 1, ""),
          "<edge id=\"f\" source=\"nowhere\" target=\"" + node(1) + "\"/>\n",
          "<edge id=\"" + edge_id(spelling, 99) + "\" source=\"" + node(1) + "\" target=\"" + node(kNodes) + "\"/>\n",
          "<edge id=\"" + edge_id(spelling, 98) + "\" source=\"" + node(1) + "\" target=\"" + node(2) + "\"></edg>\n",
          edge(edge_id(spelling, 97), 1, "<data key=\"d\">x</data>"),
      };
      for (int fault = 0; fault < 6; ++fault) {
        for (int at = fault == 0 ? kEdges : 0; at <= kEdges; ++at) {
          std::string body = nodes;
          for (int k = 0; k <= kEdges; ++k) {
            if (k == at) body += faults[fault];
            if (k < kEdges) body += edge(edge_id(spelling, k), k, data(k + spelling));
          }
          const std::string doc = keys_and(kMet + body);
          GraphMLLimits alone = on_the_reader_alone();
          std::uint64_t scanned = 0;
          alone.scanned_elements_for_testing = &scanned;
          const std::string outcome = read_outcome(doc, alone);
          const std::string where = "ids " + std::to_string(spelling) + (text_ends ? ", ends by text" : "") +
                                    ", fault " + std::to_string(fault) + " at " + std::to_string(at);
          EXPECT_EQ(outcome.substr(0, 2) == "ok", fault == 0) << where;
          SCOPED_TRACE(where);
          most_ahead = std::max(most_ahead, expect_scan_ahead_agrees(doc, alone, outcome, scanned));
        }
      }
    }
  }
  EXPECT_GT(most_ahead, 20u);
}

// The vertex phase against the reader taking each vertex as it reads it on
// its own thread: documents generated from the value types, the keys'
// domains and defaults, and the ids' spellings, with a refusal (a repeated
// id, a value its type refuses) cut in at the start, in a run and at the
// end, read in runs of several sizes on 1, 2 and 8 threads, into an empty
// graph and into one whose vertex table holds a vacant slot. Every road
// gives the same graph and the same first error.
TEST(GraphMLRead, VertexRunsReadAsOneByOneOnEveryThreadCount) {
  struct KeyType {
    std::string_view type;
    std::string_view value;  // a spelling the type takes
    std::string_view fallback;
  };
  const KeyType types[] = {{"int", "-17", "3"},         {"long", "9000000000", "-1"}, {"float", "2.5", "0.25"},
                           {"double", "-1e300", "7.5"}, {"boolean", "true", "false"}, {"string", "a &amp; b", "dflt"}};
  std::string keys;
  std::vector<std::string> key_ids;
  for (std::size_t t = 0; t < std::size(types); ++t) {
    for (const std::string_view domain : {"node", "all"}) {
      for (const bool with_default : {false, true}) {
        const std::string id = "k" + std::to_string(key_ids.size());
        keys += "<key id=\"" + id + "\" for=\"" + std::string(domain) + "\" attr.name=\"" + id + "\" attr.type=\"" +
                std::string(types[t].type) + "\">";
        if (with_default) keys += "<default>" + std::string(types[t].fallback) + "</default>";
        keys += "</key>";
        key_ids.push_back(id);
      }
    }
  }
  constexpr int kVertices = 2500;
  const auto vertex_id = [](int n) {
    switch (n % 5) {
      case 0: return std::to_string(n);
      case 1: return "0" + std::to_string(n);
      case 2: return "12345678901234" + std::to_string(n);
      case 3: return "v" + std::to_string(n);
      default: return "&#" + std::to_string(48 + n % 10) + ";x" + std::to_string(n);
    }
  };
  std::vector<std::string> nodes;
  for (int n = 0; n < kVertices; ++n) {
    std::string node = "<node id=\"" + vertex_id(n) + "\">";
    for (std::size_t k = 0; k < key_ids.size(); ++k) {
      if ((n + k) % 3 != 0) continue;
      node += "<data key=\"" + key_ids[k] + "\">" + std::string(types[k / 4].value) + "</data>";
    }
    if (n % 11 == 0) node += "<data key=\"k0\">" + std::to_string(n) + "</data>";
    nodes.push_back(node + "</node>\n");
  }
  std::string edges;
  for (int e = 0; e < 200; ++e) {
    edges += "<edge source=\"" + vertex_id(e * 7 % kVertices) + "\" target=\"" + vertex_id(e * 13 % kVertices) + "\"/>";
  }
  const std::string faults[] = {"", "<node id=\"" + vertex_id(5) + "\"/>\n", "<node id=\"bad\"><data key=\"k0\">many</data></node>\n"};
  for (const std::string& fault : faults) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{1000}, nodes.size()}) {
      if (fault.empty() && at != 0) continue;
      std::string body;
      for (std::size_t i = 0; i <= nodes.size(); ++i) {
        if (i == at) body += fault;
        if (i < nodes.size()) body += nodes[i];
      }
      const std::string doc = "<graphml>" + keys + "<graph>" + body + edges + "</graph></graphml>";
      for (const bool vacant : {false, true}) {
        const auto read = [&](unsigned threads, std::size_t run) {
          TraversalGraph g;
          if (vacant) {
            for (int i = 0; i < 40; ++i) (void)g.add_vertex(value::ShortString("pre" + std::to_string(i)), {}, {});
            (void)g.remove_vertex(*g.vertex_by_id("pre7"));
          }
          GraphMLLimits limits;
          limits.insert_threads = threads;
          limits.waiting_for_testing = run;
          limits.hand_off_runs = run != 0 ? std::optional<bool>(true) : std::nullopt;
          TextSource source(doc);
          ImportBudget off = ImportBudget::off();
          auto r = read_graphml(g, source, off, limits);
          std::string outcome = (r.has_value() ? std::string("ok\n") : "error: " + r.error()->message() + "\n");
          // The load may leave its tables with room to spare: the graph
          // goes on taking vertices and edges after it as it would without.
          for (int i = 0; i < 3; ++i) {
            const auto added = g.add_vertex(value::ShortString("after" + std::to_string(i)), {}, {});
            if (!added) return outcome + "add after the load: " + added.error()->message();
          }
          (void)g.remove_vertex(*g.vertex_by_id("after1"));
          const auto edge = g.add_edge(std::nullopt, std::nullopt, *g.vertex_by_id("after0"), *g.vertex_by_id("after2"), {});
          if (!edge) return outcome + "edge after the load: " + edge.error()->message();
          return outcome + testing::dump_graph(g);
        };
        const std::string want = read(1, 1);
        SCOPED_TRACE("fault " + fault + " before vertex " + std::to_string(at) + (vacant ? ", a vacant slot" : ""));
        EXPECT_EQ(want.starts_with("ok"), fault.empty()) << want.substr(0, 200);
        for (const unsigned threads : {1u, 2u, 8u}) {
          for (const std::size_t run : {std::size_t{0}, std::size_t{3}, std::size_t{700}}) {
            expect_same_outcome(read(threads, run), want,
                                std::to_string(threads) + " threads, runs of " + std::to_string(run));
          }
        }
      }
    }
  }
}

// A source's size is only a hint: the held-back edges' room is sized from
// it and from the first edges' length, and a hint far off either way (or
// edges that change length after the first ones) gives the graph of no
// hint, in blocks of the default size and of a few thousand edges.
class HintedSource final : public ByteSource {
 public:
  HintedSource(std::string_view text, std::optional<std::uint64_t> hint) : text_(text), hint_(hint) {}
  Result<std::size_t> read(char* out, std::size_t n) override { return text_.read(out, n); }
  std::optional<std::uint64_t> size_hint() const override { return hint_; }

 private:
  TextSource text_;
  std::optional<std::uint64_t> hint_;
};

TEST(GraphMLRead, EdgesHeldBackReadTheSameWhateverTheSizeHintSays) {
  std::string body;
  for (int n = 0; n < 300; ++n) body += "<node id=\"" + std::to_string(n) + "\"/>";
  const std::size_t first_edge = body.size();
  // Long edges first, short ones after (the guess from the first ones is
  // then far too low), and the reverse.
  for (const bool long_first : {true, false}) {
    std::string edges;
    for (int k = 0; k < 12000; ++k) {
      const bool long_one = (k < 5000) == long_first;
      edges += "<edge source=\"" + std::to_string(k * 7 % 300) + "\" target=\"" + std::to_string(k * 13 % 300) + "\">";
      edges += long_one ? "<data key=\"s\">" + std::string(200 + k % 50, 'w') + "</data></edge>\n" : "</edge>";
    }
    const std::string doc = keys_and(body + edges);
    GraphMLLimits limits;
    limits.insert_threads = 1;
    const auto read = [&](std::optional<std::uint64_t> hint, std::size_t block) {
      GraphMLLimits with = limits;
      with.held_back_block_edges_for_testing = block;
      TraversalGraph g;
      HintedSource source(doc, hint);
      ImportBudget off = ImportBudget::off();
      auto r = read_graphml(g, source, off, with);
      return (r.has_value() ? std::string("ok\n") : "error: " + r.error()->message() + "\n") + testing::dump_graph(g);
    };
    const std::string want = read(std::nullopt, 0);
    ASSERT_TRUE(want.starts_with("ok")) << want.substr(0, 200);
    const std::uint64_t size = doc.size();
    const std::optional<std::uint64_t> hints[] = {1, first_edge, size / 10, size, size * 10, ~std::uint64_t{0}};
    for (const std::optional<std::uint64_t> hint : hints) {
      for (const std::size_t block : {std::size_t{0}, std::size_t{4500}}) {
        expect_same_outcome(read(hint, block), want,
                            "hint " + std::to_string(*hint) + ", blocks of " + std::to_string(block) +
                                (long_first ? ", long edges first" : ", short edges first"));
      }
    }
  }
}

// The scan ahead and the inserts share the process's helper threads: with
// every one of them busy elsewhere, the regions handed to the scan are
// scanned by the reader when it gets to them and the inserts run on the
// reader alone, and the outcome (a refusal's message and place included)
// is still that of the reader on its own.
TEST(GraphMLScanAhead, WithNoHelperFreeTheReaderDoesTheWorkItHanded) {
  std::string body;
  for (int n = 0; n < 400; ++n) {
    body += "<node id=\"" + std::to_string(n) + "\"><data key=\"i\">" + std::to_string(n % 90) +
            "</data><data key=\"s\">n" + std::to_string(n) + "</data></node>\n";
  }
  for (int k = 0; k < 1500; ++k) {
    body += "<edge source=\"" + std::to_string(k * 7 % 400) + "\" target=\"" + std::to_string(k * 13 % 400) +
            "\"><data key=\"d\">" + std::to_string(k % 9) + ".5</data></edge>\n";
  }
  const std::string faults[] = {"", "<edge source=\"3\" target=\"nowhere\"/>", "<node id=\"7\"/>",
                                "<node id=\"x\"><data key=\"i\">many</data></node>"};
  for (const std::string& fault : faults) {
    for (const std::size_t at : {std::size_t{0}, body.size() / 3, body.size()}) {
      // At the start of the line `at` falls in.
      std::string with = body;
      with.insert(at == 0 ? 0 : body.rfind('\n', at - 1) + 1, fault);
      const std::string doc = keys_and(with);
      GraphMLLimits alone = on_the_reader_alone();
      std::uint64_t scanned = 0;
      alone.scanned_elements_for_testing = &scanned;
      const std::string outcome = read_outcome(doc, alone);
      SCOPED_TRACE("fault " + fault + " at " + std::to_string(at));
      EXPECT_EQ(outcome.starts_with("ok"), fault.empty()) << outcome.substr(0, 200);
      const base::testing::AllHelpersHeld held;
      const std::uint64_t ahead = expect_scan_ahead_agrees(doc, alone, outcome, scanned);
      // A refusal at the start stops the read before the scan ahead begins.
      if (at != 0) {
        EXPECT_GT(ahead, 0u);
      }
    }
  }
}

// The ends of edges held back are looked up in runs shared out to threads,
// each stretch stopping at its first end the number table lacks: a fault
// swept through every place of the run, alone or before a second one, with
// ends spelled as plain numbers, with a leading zero and as names, is
// reported as the reader alone reports it, after the same graph, for every
// thread count and run length.
// Workers scanning ahead in small regions, the ends looked up on a few
// threads in runs of a few sizes: every road's outcome is `want`.
struct EndRoad {
  unsigned threads;
  std::size_t waiting;
};
void expect_end_roads_agree(const std::string& doc, const std::string& want, std::initializer_list<EndRoad> roads,
                            GraphMLLimits l = {}) {
  l.scan_workers = 2;
  l.scan_region_bytes = 512;
  for (const EndRoad road : roads) {
    l.insert_threads = road.threads;
    l.waiting_for_testing = road.waiting;
    // Short runs are handed off too (a run the size of the reader's own
    // is not, in documents this small).
    for (const bool hand_off : {false, true}) {
      if (hand_off && road.waiting == 0) continue;
      l.hand_off_runs = hand_off;
      expect_same_outcome(read_outcome(doc, l), want,
                          std::to_string(road.threads) + " threads, runs of " + std::to_string(road.waiting) +
                              (hand_off ? ", handed off" : ""));
    }
  }
}

TEST(GraphMLScanAhead, AFaultyEndIsTheOneAloneMeetsAtEveryPlaceOnEveryThreadCount) {
  constexpr int kVertices = 40;
  constexpr int kEdges = 48;
  std::string vertices;
  for (int n = 0; n < kVertices; ++n) {
    vertices += "<node id=\"" + std::to_string(n) + "\"><data key=\"i\">" + std::to_string(n) + "</data></node>\n";
  }
  vertices += "<node id=\"007\"/><node id=\"v\"/>\n";
  const auto edge = [](const std::string& a, const std::string& b, int k) {
    return "<edge source=\"" + a + "\" target=\"" + b + "\"><data key=\"d\">" + std::to_string(k) + ".5</data></edge>\n";
  };
  // What stands in one end of the faulty edge, and whether the vertex it
  // names comes after the edges.
  struct Fault {
    std::string end;
    bool vertex_after;
  };
  const Fault faults[] = {{"999", false}, {"41", true}, {"07", false}, {"w", false}, {"w", true}};
  const auto end_of = [](int k, int salt) { return std::to_string((k * salt) % kVertices); };
  for (const Fault& fault : faults) {
    for (int at = 0; at < kEdges; ++at) {
      for (const bool in_target : {false, true}) {
        // A second fault after the first, at every other place.
        for (const bool second : {false, true}) {
          if (second && at % 2 == 0) continue;
          std::string body = vertices;
          for (int k = 0; k < kEdges; ++k) {
            // Ends of every spelling the table does or does not take.
            const std::string a = k % 11 == 5 ? "007" : k % 13 == 7 ? "v" : end_of(k, 7);
            if (k == at) {
              body += in_target ? edge(a, fault.end, k) : edge(fault.end, a, k);
            } else if (second && k == (at + 5) % kEdges && k > at) {
              body += edge(a, "888", k);
            } else {
              body += edge(a, end_of(k, 13), k);
            }
          }
          if (fault.vertex_after) body += "<node id=\"" + fault.end + "\"/>";
          const std::string doc = keys_and(body);
          const GraphMLLimits alone = on_the_reader_alone();
          const std::string want = read_outcome(doc, alone);
          SCOPED_TRACE("end " + fault.end + " at " + std::to_string(at) + (in_target ? " in" : " out") +
                       (second ? ", then another" : ""));
          ASSERT_TRUE(want.starts_with("error: ")) << want.substr(0, 200);
          expect_end_roads_agree(doc, want, {{2, 0}, {3, 17}, {8, 0}, {8, 5}});
        }
      }
    }
  }
}

// Edge ends named by text ids wait for their run's lookups as numbered
// ends do, on edges with ids and without, with a label and data or none:
// a faulty end (one no vertex has, one of a vertex later in the document,
// a number the table lacks) at every place, alone or before a second
// fault, a repeated edge id, or a bad value of a later element, gives the
// outcome of the reader alone on every thread count and run size.
TEST(GraphMLScanAhead, EndsByTextWaitAndTheFirstRefusalWinsOnEveryEdgeShape) {
  GraphMLLimits runs;
  runs.each_when_read = false;
  constexpr int kVertices = 30;
  constexpr int kEdges = 40;
  std::string vertices;
  for (int n = 0; n < kVertices; ++n) {
    // Text ids mostly, a few plain numbers among them.
    const std::string id = n % 7 == 3 ? std::to_string(n) : "n" + std::to_string(n);
    vertices += "<node id=\"" + id + "\"><data key=\"labelV\">p</data><data key=\"i\">" + std::to_string(n) +
                "</data></node>\n";
  }
  const auto id_of = [](int n) { return n % 7 == 3 ? std::to_string(n) : "n" + std::to_string(n); };
  // Edge k's shape: with an id or not, and no data, one, or a label and two.
  const auto edge = [](int k, const std::string& a, const std::string& b) {
    std::string e = "<edge";
    if (k % 3 != 0) e += " id=\"e" + std::to_string(k) + "\"";
    e += " source=\"" + a + "\" target=\"" + b + "\"";
    switch (k % 4) {
      case 0: return e + "/>\n";
      case 1: return e + "><data key=\"d\">" + std::to_string(k) + ".5</data></edge>\n";
      default:
        return e + "><data key=\"labelE\">knows</data><data key=\"d\">" + std::to_string(k) +
               ".25</data><data key=\"s\">x</data></edge>\n";
    }
  };
  struct Fault {
    std::string end;
    bool vertex_after;
  };
  const Fault faults[] = {{"nope", false}, {"late", true}, {"999", false}, {"n07", false}};
  enum class Then { kNothing, kAnotherEnd, kRepeatedId, kBadValue };
  for (const Fault& fault : faults) {
    for (int at = 0; at < kEdges; ++at) {
      for (const Then then : {Then::kNothing, Then::kAnotherEnd, Then::kRepeatedId, Then::kBadValue}) {
        if (then != Then::kNothing && at % 3 != 1) continue;
        const bool in_target = at % 2 == 1;
        std::string body = vertices;
        for (int k = 0; k < kEdges; ++k) {
          const std::string a = id_of(k * 7 % kVertices);
          const std::string b = id_of(k * 13 % kVertices);
          if (k == at) {
            body += in_target ? edge(k, a, fault.end) : edge(k, fault.end, a);
          } else if (k == at + 3 && then == Then::kAnotherEnd) {
            body += edge(k, "gone", b);
          } else if (k == at + 3 && then == Then::kRepeatedId) {
            body += "<edge id=\"e1\" source=\"" + a + "\" target=\"" + b + "\"/>\n";
          } else if (k == at + 3 && then == Then::kBadValue) {
            body += "<edge source=\"" + a + "\" target=\"" + b + "\"><data key=\"d\">wide</data></edge>\n";
          } else {
            body += edge(k, a, b);
          }
        }
        if (fault.vertex_after) body += "<node id=\"" + fault.end + "\"/>";
        const std::string doc = keys_and(body);
        const std::string want = read_outcome(doc, on_the_reader_alone());
        SCOPED_TRACE("end " + fault.end + " at " + std::to_string(at) + " then " +
                     std::to_string(static_cast<int>(then)));
        ASSERT_TRUE(want.starts_with("error: ")) << want.substr(0, 200);
        expect_end_roads_agree(doc, want, {{1, 0}, {2, 0}, {3, 7}, {8, 0}, {8, 2}}, runs);
      }
    }
  }
  // The same documents without a fault read alike too.
  std::string body = vertices;
  for (int k = 0; k < kEdges; ++k) body += edge(k, id_of(k * 7 % kVertices), id_of(k * 13 % kVertices));
  const std::string doc = keys_and(body);
  const std::string want = read_outcome(doc, on_the_reader_alone());
  ASSERT_TRUE(want.starts_with("ok")) << want.substr(0, 200);
  expect_end_roads_agree(doc, want, {{1, 0}, {3, 0}, {8, 0}}, runs);
}

// Vertices and the ends of edges without an id wait to go in together,
// and what comes after them is read on meanwhile: the first refusal is
// still the one a one-by-one read meets, whatever follows it. Generated
// from where it stands (among the first vertices, among the edges, at the
// end) and what it is: an end that is a vertex of later in the document,
// one no vertex has, a repeated vertex, and each of those followed by
// another refusal or by the vertex it lacked.
TEST(GraphMLScanAhead, TheFirstRefusalWinsWhateverWaits) {
  enum class Fault { kLaterEnd, kLaterSource, kNoEnd, kRepeat };
  enum class Then { kNothing, kBadValue, kRepeat, kTheMissingVertex };
  const auto node = [](int n) {
    return "<node id=\"" + std::to_string(n) + "\"><data key=\"i\">" + std::to_string(n % 90) + "</data></node>\n";
  };
  const auto edge = [](int a, int b) {
    return "<edge source=\"" + std::to_string(a) + "\" target=\"" + std::to_string(b) + "\"><data key=\"d\">" +
           std::to_string(a % 7) + ".5</data></edge>\n";
  };
  for (const int at : {3, 300, 2999}) {
    for (const Fault fault : {Fault::kLaterEnd, Fault::kLaterSource, Fault::kNoEnd, Fault::kRepeat}) {
      for (const Then then : {Then::kNothing, Then::kBadValue, Then::kRepeat, Then::kTheMissingVertex}) {
        // 600 vertices, then 3000 edges between them with more vertices
        // among them; the fault stands at edge `at` (or, for a repeated
        // vertex, among the vertices there).
        std::string body;
        int nodes = 0;
        for (; nodes < 600; ++nodes) body += node(nodes);
        for (int k = 0; k < 3000; ++k) {
          if (k == at) {
            const int later = nodes + 5;
            switch (fault) {
              case Fault::kLaterEnd: body += edge(k % nodes, later); break;
              case Fault::kLaterSource: body += edge(later, k % nodes); break;
              case Fault::kNoEnd: body += edge(k % nodes, 999999); break;
              case Fault::kRepeat: body += node(k % nodes); break;
            }
            switch (then) {
              case Then::kNothing: break;
              case Then::kBadValue: body += "<node id=\"x\"><data key=\"i\">many</data></node>"; break;
              case Then::kRepeat: body += node(0); break;
              case Then::kTheMissingVertex:
                for (; nodes <= later; ++nodes) body += node(nodes);
                break;
            }
          }
          if (k % 10 == 0) body += node(nodes++);
          body += edge(k * 7 % nodes, k * 13 % nodes);
        }
        SCOPED_TRACE("at " + std::to_string(at) + ", fault " + std::to_string(static_cast<int>(fault)) + ", then " +
                     std::to_string(static_cast<int>(then)));
        const ReadBothWays read = read_both_ways(keys_and(body));
        EXPECT_EQ(read.with_scan, read.without_scan);
        EXPECT_EQ(read.with_scan.substr(0, 7), "error: ");
        const std::string wanted = fault == Fault::kRepeat ? "already exists" : "not found";
        EXPECT_NE(read.with_scan.find(wanted), std::string::npos) << read.with_scan.substr(0, 120);
      }
    }
  }
}

// Runs of vertices and of edges with ids go in on a helper while the
// reader reads on: the graph and the first refusal are those of the
// reader alone, for a refusal inside a handed run (a repeated vertex, a
// repeated edge id, an end no vertex has of an edge with an id or without)
// at every place across the runs' bounds, followed by nothing or by a later
// refusal the reader meets while the run is out (a bad value, broken XML,
// an end of an edge without an id that no vertex has, a repeated edge id).
// The edges name labels that are new while their run is out, and their
// ends are numbers and names.
TEST(GraphMLRead, RunsHandedOffGiveTheGraphAndTheFirstRefusalOfTheReaderAlone) {
  constexpr int kVertices = 40;
  constexpr int kEdges = 90;
  const auto id_of = [](int n) { return n % 3 == 0 ? "v" + std::to_string(n) : std::to_string(n); };
  const auto node = [&](const std::string& id, int n) {
    return "<node id=\"" + id + "\"><data key=\"labelV\">p</data><data key=\"i\">" + std::to_string(n) +
           "</data></node>\n";
  };
  const auto edge = [](const std::string& id, const std::string& a, const std::string& b, int k) {
    return "<edge" + (id.empty() ? std::string() : " id=\"" + id + "\"") + " source=\"" + a + "\" target=\"" + b +
           "\"><data key=\"labelE\">l" + std::to_string(k / 13) + "</data><data key=\"d\">" + std::to_string(k) +
           ".5</data></edge>\n";
  };
  enum class Fault { kNone, kRepeatedVertex, kRepeatedEdgeId, kNoEnd, kNoEndWithoutId };
  enum class Then { kNothing, kBadValue, kBrokenXml, kNoEndWithoutId, kRepeatedEdgeId };
  struct Doc {
    Fault fault;
    int at;
    Then then;
  };
  std::vector<Doc> docs{{Fault::kNone, 0, Then::kNothing}};
  for (const Then then :
       {Then::kNothing, Then::kBadValue, Then::kBrokenXml, Then::kNoEndWithoutId, Then::kRepeatedEdgeId}) {
    for (const int at : {0, 1, 4, 5, 6, 15, 16, 17, 39}) docs.push_back({Fault::kRepeatedVertex, at, then});
    for (const Fault fault : {Fault::kRepeatedEdgeId, Fault::kNoEnd, Fault::kNoEndWithoutId}) {
      for (const int at : {1, 4, 5, 6, 15, 16, 17, 47, 89}) docs.push_back({fault, at, then});
    }
  }
  std::uint64_t handed_off = 0;
  for (const Doc& d : docs) {
    std::string body;
    for (int n = 0; n < kVertices; ++n) {
      body += node(id_of(n), n);
      if (d.fault == Fault::kRepeatedVertex && n == d.at) body += node(id_of(n / 2), n);
    }
    // What the reader meets after the first refusal, a few elements on.
    int then_at = -1;
    for (int k = 0; k < kEdges; ++k) {
      const std::string a = id_of(k * 7 % kVertices);
      const std::string b = id_of(k * 11 % kVertices);
      if (k == then_at) {
        switch (d.then) {
          case Then::kNothing: break;
          case Then::kBadValue: body += "<node id=\"x\"><data key=\"i\">many</data></node>\n"; break;
          case Then::kBrokenXml: body += "<node id=\"y\"></edge>\n"; break;
          case Then::kNoEndWithoutId: body += edge("", a, k % 2 == 0 ? "gone" : "888", k); break;
          case Then::kRepeatedEdgeId: body += edge("e0", a, b, k); break;
        }
      }
      if (k % 10 == 9) body += node("w" + std::to_string(k), k);
      if (d.fault == Fault::kRepeatedEdgeId && k == d.at) {
        // The id of an edge before it (every eighth edge has none).
        body += edge("e" + std::to_string((k - 1) % 8 == 3 ? k - 2 : k - 1), a, b, k);
        then_at = k + 3;
      } else if ((d.fault == Fault::kNoEnd || d.fault == Fault::kNoEndWithoutId) && k == d.at) {
        body += edge(d.fault == Fault::kNoEnd ? "e" + std::to_string(k) : "", a, k % 2 == 0 ? "nobody" : "999", k);
        then_at = k + 3;
      } else {
        body += edge(k % 8 == 3 ? "" : "e" + std::to_string(k), a, b, k);
      }
      if (d.fault == Fault::kRepeatedVertex && k == 0) then_at = 2;
    }
    const std::string doc = keys_and(body);
    const std::string want = read_outcome(doc, on_the_reader_alone());
    SCOPED_TRACE("fault " + std::to_string(static_cast<int>(d.fault)) + " at " + std::to_string(d.at) + ", then " +
                 std::to_string(static_cast<int>(d.then)));
    EXPECT_EQ(want.starts_with("ok"), d.fault == Fault::kNone) << want.substr(0, 200);
    for (const std::size_t run : {std::size_t{3}, std::size_t{5}, std::size_t{16}}) {
      for (const unsigned threads : {1u, 3u}) {
        for (const unsigned workers : {0u, 2u}) {
          GraphMLLimits l;
          l.each_when_read = false;
          l.hand_off_runs = true;
          l.waiting_for_testing = run;
          l.insert_threads = threads;
          l.scan_workers = workers;
          l.scan_region_bytes = 512;
          l.runs_handed_off_for_testing = &handed_off;
          expect_same_outcome(read_outcome(doc, l), want,
                              "runs of " + std::to_string(run) + ", " + std::to_string(threads) + " threads, " +
                                  std::to_string(workers) + " workers");
        }
      }
    }
  }
  EXPECT_GT(handed_off, docs.size() * 12);
}

// A source that fails partway: the error comes where the reader alone meets
// it, after the same elements went in.
TEST(GraphMLScanAhead, ASourceThatFailsFailsWhereItWould) {
  class FailingSource final : public ByteSource {
   public:
    FailingSource(std::string_view text, std::size_t good) : text_(text), good_(good) {}
    Result<std::size_t> read(char* out, std::size_t n) override {
      if (at_ >= good_) return fail(internal::io_error(error::GraphIoError::XmlParse{at_, "the source failed"}));
      const std::size_t take = std::min({n, good_ - at_, text_.size() - at_});
      std::memcpy(out, text_.data() + at_, take);
      at_ += take;
      return take;
    }

   private:
    std::string_view text_;
    std::size_t good_;
    std::size_t at_ = 0;
  };
  std::string body;
  for (int i = 0; i < 20000; ++i) {
    body += "<node id=\"" + std::to_string(i) + "\">\n  <data key=\"i\">" + std::to_string(i % 70) + "</data>\n</node>\n";
  }
  const std::string doc = keys_and(kMet + body);
  for (const std::size_t good : {doc.size() / 3, doc.size() / 2 + 7, doc.size() - 10}) {
    const auto outcome = [&](std::optional<unsigned> workers, std::size_t region) {
      TraversalGraph g;
      FailingSource source(doc, good);
      ImportBudget off = ImportBudget::off();
      GraphMLLimits limits;
      limits.scan_workers = workers;
      limits.scan_region_bytes = region;
      auto r = read_graphml(g, source, off, limits);
      return (r.has_value() ? std::string("ok\n") : "error: " + r.error()->message() + "\n") + testing::dump_graph(g);
    };
    const std::string alone = outcome(0, 0);
    EXPECT_NE(alone.find("the source failed"), std::string::npos);
    EXPECT_EQ(outcome(3, 4096), alone) << good;
    EXPECT_EQ(outcome(2, 100000), alone) << good;
  }
}

// What our writer emits, plain and indented, is read by the scan but for the
// first node and the first edge (whose names expat meets first), with the
// outcome of expat's reading: every value kind, texts that need entities and
// character references, several labels, edges with and without data.
TEST(GraphMLScan, TheWritersOutputIsScanned) {
  TraversalGraph g = graph::build_modern_graph();
  value::PropertyMap props;
  const auto put = [&](std::string_view k, value::Value v) { props.insert(value::ShortString(k), std::move(v)); };
  put("text", value::Value::string(value::ShortString("<a & 'b'> \"c\"\r\n\ttab \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80")));
  put("empty", value::Value::string(value::ShortString("")));
  put("big", value::Value::integer(-9223372036854775807 - 1));
  put("neg_zero", value::Value::float64(-0.0));
  put("tiny", value::Value::float64(4.9e-324));
  put("flag", value::Value::boolean(true));
  const auto v = g.add_vertex(value::ShortString("id with \"quotes\" & <marks>"),
                              {value::ShortString("a"), value::ShortString("b")}, std::move(props));
  ASSERT_TRUE(v.has_value());
  const auto one = g.vertex_by_id("1");
  ASSERT_TRUE(one.has_value());
  value::PropertyMap edge_props;
  edge_props.insert(value::ShortString("text"), value::Value::string(value::ShortString("x\ty")));
  ASSERT_TRUE(g.add_edge(value::ShortString("e&<'\""), value::ShortString("odd label"), *v, *one, std::move(edge_props)).has_value());
  ASSERT_TRUE(g.add_edge(value::ShortString("plain"), std::nullopt, *one, *v, {}).has_value());
  const std::uint64_t elements = g.live_vertex_count() + g.live_edge_count();
  for (const bool indent : {false, true}) {
    std::string text;
    StringSink sink(text);
    ASSERT_TRUE(write_graphml(g, sink, indent).has_value());
    const ReadBothWays r = read_both_ways(text);
    EXPECT_EQ(r.with_scan, r.without_scan) << indent;
    EXPECT_EQ(r.with_scan, "ok\n" + testing::dump_graph(g)) << indent;
    EXPECT_EQ(r.scanned, elements - 2) << indent;
  }
}

// A document type declaration may give attributes types and defaults: such
// a document is read by expat alone.
TEST(GraphMLScan, DocumentTypeTurnsTheScanOff) {
  const std::string doc = "<!DOCTYPE graphml [<!ATTLIST node x:id CDATA \"d\">]>" + keys_and(kMet + "<node id=\"1\"/><node id=\"2\"/>");
  const ReadBothWays r = read_both_ways(doc);
  EXPECT_EQ(r.with_scan, r.without_scan);
  EXPECT_EQ(r.scanned, 0u);
}

// Edge ends are found by id exactly as written: numbers in other spellings,
// numbers far beyond the others and names are all distinct ids, in a new
// graph and in one that held vertices before.
TEST(GraphMLRead, EdgeEndsByTheirExactIds) {
  const std::string doc = keys_and(
      "<node id=\"7\"/><node id=\"07\"/><node id=\"+7\"/><node id=\"x7\"/>"
      "<node id=\"999999999\"/><node id=\"4000000000\"/><node id=\"0\"/>"
      "<edge source=\"7\" target=\"07\"/><edge source=\"+7\" target=\"x7\"/>"
      "<edge source=\"999999999\" target=\"4000000000\"/><edge source=\"0\" target=\"7\"/>");
  const std::string expected =
      "v 7 [] {}\n  e 1 <none> -> 07 {}\n"
      "v 07 [] {}\n"
      "v +7 [] {}\n  e 2 <none> -> x7 {}\n"
      "v x7 [] {}\n"
      "v 999999999 [] {}\n  e 3 <none> -> 4000000000 {}\n"
      "v 4000000000 [] {}\n"
      "v 0 [] {}\n  e 4 <none> -> 7 {}\n";
  auto loaded = load_text(doc);
  ASSERT_TRUE(loaded.has_value()) << loaded.error()->message();
  EXPECT_EQ(testing::dump_graph(*loaded), expected);

  graph::TraversalGraph held;
  ASSERT_TRUE(held.add_vertex(value::ShortString("held"), {}, {}).has_value());
  auto shared = graph::SharedGraph::make(std::move(held));
  TextSource source(doc);
  ASSERT_TRUE(import_graphml(*shared, source, nullptr).has_value());
  EXPECT_EQ(testing::dump_graph(shared->read().graph()), "v held [] {}\n" + expected);

  for (const std::string_view end : {"7 ", "007", "8", "99999999"}) {
    const std::string bad = keys_and("<node id=\"7\"/><edge source=\"7\" target=\"" + std::string(end) + "\"/>");
    EXPECT_EQ(load_message(bad), "Vertex with ID '" + std::string(end) + "' was not found in the graph");
  }
}

// An edge without an id (or with the empty one) draws its id from the
// graph's sequence, and never one that a later edge of the document is
// given: the document's own ids win, and a valid document is not refused
// for a repeat of an id the import drew itself. Such edges go in after the
// others, in document order.
TEST(GraphMLRead, DrawnIdsNeverTakeTheDocumentsOwn) {
  struct Case {
    std::string body;
    std::string dump;
  };
  const Case cases[] = {
      // The id-less edge before the one it used to collide with.
      {"<node id=\"a\"/><edge source=\"a\" target=\"a\"/><edge id=\"1\" source=\"a\" target=\"a\"/>",
       "v a [] {}\n  e 2 <none> -> a {}\n  e 1 <none> -> a {}\n"},
      // Between two numbered ones, one of them on a later node, with
      // data and an empty id.
      {"<node id=\"a\"/><edge id=\"5\" source=\"a\" target=\"a\"/>"
       "<edge id=\"\" source=\"a\" target=\"a\"><data key=\"labelE\">k</data><data key=\"d\">1.5</data></edge>"
       "<node id=\"b\"/><edge id=\"6\" source=\"b\" target=\"a\"/>",
       "v a [] {}\n  e 7 k -> a {w=1.5;}\n  e 5 <none> -> a {}\n"
       "v b [] {}\n  e 6 <none> -> a {}\n"},
      // Several id-less edges keep their order among themselves.
      {"<node id=\"a\"/><node id=\"b\"/><edge source=\"a\" target=\"b\"/>"
       "<edge source=\"b\" target=\"a\"/><edge id=\"2\" source=\"a\" target=\"a\"/>"
       "<edge source=\"a\" target=\"a\"/>",
       "v a [] {}\n  e 5 <none> -> a {}\n  e 3 <none> -> b {}\n  e 2 <none> -> a {}\n"
       "v b [] {}\n  e 4 <none> -> a {}\n"},
  };
  for (const Case& c : cases) {
    auto loaded = load_text(keys_and(c.body));
    ASSERT_TRUE(loaded.has_value()) << c.body << ": " << loaded.error()->message();
    EXPECT_EQ(testing::dump_graph(*loaded), c.dump) << c.body;
  }
  // Two edges the document gives one id are still refused.
  EXPECT_EQ(load_message(keys_and("<node id=\"a\"/><edge id=\"1\" source=\"a\" target=\"a\"/>"
                                  "<edge source=\"a\" target=\"a\"/><edge id=\"1\" source=\"a\" target=\"a\"/>")),
            "Edge with ID '1' already exists in the graph");

  // Into a graph that numbered its own edge: the import draws past it and
  // past the document's ids.
  graph::TraversalGraph start;
  const graph::ElementRef v1 = *start.add_vertex(std::nullopt, {}, {});
  ASSERT_TRUE(start.add_edge(std::nullopt, value::ShortString("old"), v1, v1, {}).has_value());
  auto shared = graph::SharedGraph::make(std::move(start));
  const std::string doc = keys_and("<node id=\"x\"/><edge source=\"x\" target=\"x\"/>"
                                  "<edge id=\"2\" source=\"x\" target=\"x\"/>");
  TextSource source(doc);
  auto imported = import_graphml(*shared, source, nullptr);
  ASSERT_TRUE(imported.has_value()) << imported.error()->message();
  EXPECT_EQ(testing::dump_graph(shared->read().graph()),
            "v 1 [] {}\n  e 1 old -> 1 {}\nv x [] {}\n  e 3 <none> -> x {}\n  e 2 <none> -> x {}\n");
}

// A multigraph's writer gives each edge its key among the edges between
// the same two ends as its id: "0", "1", ... again for every pair.
TEST(GraphMLRead, EdgeIdsThatRepeatBetweenOtherEndsAreKeys) {
  struct Case {
    std::string body;
    std::string dump;  // "" for a refusal, with `message`
    std::string message;
  };
  const Case cases[] = {
      // Two pairs with two edges each: the later "0" and "1" draw ids past
      // every id the document gives.
      {"<node id=\"a\"/><node id=\"b\"/>"
       "<edge id=\"0\" source=\"a\" target=\"b\"><data key=\"d\">1.5</data></edge>"
       "<edge id=\"1\" source=\"a\" target=\"b\"/>"
       "<edge id=\"0\" source=\"b\" target=\"a\"><data key=\"d\">2.5</data></edge>"
       "<edge id=\"1\" source=\"b\" target=\"a\"/>",
       "v a [] {}\n  e 1 <none> -> b {}\n  e 0 <none> -> b {w=1.5;}\n"
       "v b [] {}\n  e 3 <none> -> a {}\n  e 2 <none> -> a {w=2.5;}\n",
       ""},
      // The reverse direction is another pair.
      {"<node id=\"a\"/><node id=\"b\"/>"
       "<edge id=\"4\" source=\"a\" target=\"b\"/><edge id=\"4\" source=\"b\" target=\"a\"/>"
       "<edge id=\"4\" source=\"a\" target=\"a\"/>",
       "v a [] {}\n  e 6 <none> -> a {}\n  e 4 <none> -> b {}\nv b [] {}\n  e 5 <none> -> a {}\n", ""},
      // Keys are plain numbers: any other id given twice is two edges
      // claiming one id, whatever their ends.
      {"<node id=\"a\"/><node id=\"b\"/>"
       "<edge id=\"k\" source=\"a\" target=\"b\"/><edge id=\"k\" source=\"b\" target=\"a\"/>",
       "", "Edge with ID 'k' already exists in the graph"},
      // The same id between the same ends is a repeat.
      {"<node id=\"a\"/><node id=\"b\"/><edge id=\"0\" source=\"a\" target=\"b\"/>"
       "<edge id=\"0\" source=\"b\" target=\"a\"/><edge id=\"0\" source=\"a\" target=\"b\"/>",
       "", "Edge with ID '0' already exists in the graph"},
  };
  for (const Case& c : cases) {
    auto loaded = load_text(keys_and(c.body));
    if (c.dump.empty()) {
      ASSERT_FALSE(loaded.has_value()) << c.body;
      EXPECT_EQ(loaded.error()->message(), c.message);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << c.body << ": " << loaded.error()->message();
    EXPECT_EQ(testing::dump_graph(*loaded), c.dump) << c.body;
  }

  // An edge the graph held before the import keeps its id to itself: the
  // document's edge with that id is refused, between any ends.
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  const std::string before = testing::dump_graph(shared->read().graph());
  const std::string doc = keys_and("<node id=\"x\"/><node id=\"y\"/><edge id=\"20\" source=\"x\" target=\"y\"/>"
                                   "<edge id=\"20\" source=\"y\" target=\"x\"/><edge id=\"3\" source=\"x\" target=\"y\"/>");
  TextSource source(doc);
  auto imported = import_graphml(*shared, source, nullptr);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error()->message(), "Edge with ID '3' already exists in the graph");
  EXPECT_EQ(testing::dump_graph(shared->read().graph()), before);
}

// The same bytes without a size to go by.
class UnsizedSource final : public ByteSource {
 public:
  explicit UnsizedSource(std::string_view text) : text_(text) {}
  Result<std::size_t> read(char* out, std::size_t n) override { return text_.read(out, n); }

 private:
  TextSource text_;
};

// The edge table is sized from the first edges and the input's size; however
// far that guess is off, the graph holds what the file says, and no more
// spare room than growing as needed leaves.
TEST(GraphMLRead, EdgeTableSizedFromTheFirstEdges) {
  const auto doc = [](int edges, int long_edges, std::size_t tail) {
    std::string d = keys_and("");
    d.resize(d.size() - std::string("</graph></graphml>").size());
    for (int i = 0; i < 100; ++i) d += "<node id=\"" + std::to_string(i) + "\"/>";
    for (int i = 0; i < edges; ++i) {
      d += "<edge source=\"" + std::to_string(i % 100) + "\" target=\"" + std::to_string(i % 7) + "\">";
      if (i < long_edges) d += "<data key=\"s\">" + std::string(200, 'a') + "</data>";
      d += "</edge>";
    }
    return d + "<!--" + std::string(tail, ' ') + "--></graph></graphml>";
  };
  struct Case {
    int edges;
    int long_edges;  // the first edges are long: too few guessed
    std::size_t tail;  // a long comment at the end: too many guessed
  };
  for (const Case c : {Case{9000, 0, 0}, Case{9000, 4096, 0}, Case{4097, 0, 4 << 20}, Case{4000, 0, 0}}) {
    const std::string text = doc(c.edges, c.long_edges, c.tail);
    auto g = load_text(text);
    ASSERT_TRUE(g.has_value()) << g.error()->message();
    UnsizedSource unsized(text);
    auto grown = load_graphml(unsized);
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(testing::dump_graph(*g), testing::dump_graph(*grown));
    EXPECT_EQ(g->live_edge_count(), static_cast<std::uint64_t>(c.edges));
    EXPECT_LE(g->compute_memory_usage().structure_bytes,
              grown->compute_memory_usage().structure_bytes * 17 / 16)
        << c.edges << " edges, tail " << c.tail;
  }
}

// An import made as one unit (as a memory budget makes it) grows its
// tables as they fill rather than from a guess; once committed they are as
// tight as those of a plain load of the same file, with edge ids or not.
TEST(GraphMLImport, AnImportAsOneUnitEndsAsTightAsALoad) {
  for (const bool ids : {false, true}) {
    std::string doc = keys_and("");
    doc.resize(doc.size() - std::string("</graph></graphml>").size());
    for (int i = 0; i < 3000; ++i) doc += "<node id=\"" + std::to_string(i) + "\"/>";
    for (int i = 0; i < 20000; ++i) {
      doc += "<edge" + (ids ? " id=\"e" + std::to_string(i) + "\"" : std::string()) + " source=\"" +
             std::to_string(i * 7 % 3000) + "\" target=\"" + std::to_string(i * 13 % 3000) + "\"/>";
    }
    doc += "</graph></graphml>";
    TextSource plain(doc);
    auto loaded = load_graphml(plain);
    ASSERT_TRUE(loaded.has_value());
    auto shared = graph::SharedGraph::make();
    TextSource unit(doc);
    ASSERT_TRUE(import_graphml(*shared, unit, nullptr).has_value());
    const graph::TraversalGraph& imported = shared->read().graph();
    EXPECT_EQ(testing::dump_graph(imported), testing::dump_graph(*loaded)) << ids;
    EXPECT_LE(imported.compute_memory_usage().structure_bytes,
              loaded->compute_memory_usage().structure_bytes * 17 / 16)
        << ids;
  }
}

TEST(GraphMLImport, FailedImportLeavesTheLiveGraphUnchanged) {
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  const std::string before = testing::dump_graph(shared->read().graph());
  // An edge may not reach a vertex the graph held before the import.
  const std::string doc = keys_and(
      "<node id=\"new\"/><edge source=\"new\" target=\"1\"/>");
  TextSource source(doc);
  auto r = import_graphml(*shared, source, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(), "Vertex with ID '1' was not found in the graph");
  EXPECT_EQ(testing::dump_graph(shared->read().graph()), before);

  // Many elements, then a fault after every 1000th of them.
  std::string big = keys_and("");
  big.resize(big.size() - std::string("</graph></graphml>").size());
  for (int i = 0; i < 5000; ++i) {
    big += "<node id=\"n" + std::to_string(i) + "\"><data key=\"i\">" + std::to_string(i) +
           "</data></node>";
    if (i > 0) big += "<edge source=\"n" + std::to_string(i - 1) + "\" target=\"n" + std::to_string(i) + "\"/>";
  }
  const std::string node_tag = "<node id=\"n";
  for (int fault = 1000; fault < 5000; fault += 1000) {
    std::string broken = big;
    const std::size_t at = broken.find(node_tag + std::to_string(fault) + "\"");
    broken.insert(at, "</oops>");
    TextSource s(broken);
    auto failed = import_graphml(*shared, s, nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error()->message().find("mismatched tag"), std::string::npos);
    EXPECT_EQ(testing::dump_graph(shared->read().graph()), before) << fault;
  }
  big += "</graph></graphml>";
  TextSource whole(big);
  ASSERT_TRUE(import_graphml(*shared, whole, nullptr).has_value());
  EXPECT_EQ(shared->read().graph().live_vertex_count(), 5006u);
  EXPECT_EQ(shared->read().graph().live_edge_count(), 5005u);
}

TEST(GraphMLImport, ReadersSeeTheGraphBeforeOrAfterNeverHalf) {
  auto shared = graph::SharedGraph::make(graph::build_modern_graph());
  std::string doc = "<graphml><graph>";
  for (int i = 0; i < 20000; ++i) doc += "<node id=\"r" + std::to_string(i) + "\"/>";
  const std::string good = doc + "</graph></graphml>";
  const std::string bad = doc + "<edge source=\"r0\" target=\"nowhere\"/></graph></graphml>";
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> odd{0};
  std::atomic<std::uint64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const graph::ReadGuard r(*shared);
      const std::uint64_t n = r->live_vertex_count();
      if (n != 6 && n != 20006) odd.store(n);
      reads.fetch_add(1);
    }
  });
  TextSource failing(bad);
  EXPECT_FALSE(import_graphml(*shared, failing, nullptr).has_value());
  TextSource passing(good);
  EXPECT_TRUE(import_graphml(*shared, passing, nullptr).has_value());
  while (reads.load() < 10) std::this_thread::yield();
  done.store(true);
  reader.join();
  EXPECT_EQ(odd.load(), 0u);
  EXPECT_EQ(shared->read()->live_vertex_count(), 20006u);
}

}  // namespace
}  // namespace knotwarden::io
