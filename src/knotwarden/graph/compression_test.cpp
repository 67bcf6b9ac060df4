/*
 * Checks that compression rules decide which stored strings are held LZ4-compressed, while reads
 * give the same text either way. The helpers build rules, text and graphs, then take two kinds of
 * picture: cz_plain_image renders decoded properties, and cz_stored_image renders the bytes and
 * dictionaries as held. Tests compare such pictures before and after a change, a failure or a
 * rollback, because a plain comparison alone cannot show that encoding moved. The random test
 * drives one graph with rules and one without through the same writes and expects equal plain
 * pictures. The last test goes through SharedGraph, where the rule must exist before recompress
 * and the write guard must end before the figures are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/compression.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::graph {
namespace {

using testing::msg;
using value::Value;

// Text that LZ4 shrinks well.
std::string cz_prose(std::size_t n, unsigned seed = 0) {
  // Since i * 7 is a multiple of 7, the index comes down to (i / 3) % 7: each word is repeated
  // three times before the next one starts. The seed moves the starting point, so seed 3 begins
  // with "vertex ".
  static const char* kWords[] = {"graph ", "vertex ", "edge ", "label ", "property ", "value ", "rule "};
  std::string out;
  for (unsigned i = seed; out.size() < n; ++i) out += kWords[(i * 7 + i / 3) % 7];
  // The loop stops at or past n bytes, and the cut makes the length exact even in mid-word.
  // Threshold tests with 63 and 64 bytes depend on that.
  out.resize(n);
  return out;
}

// Text that it cannot shrink to 90 %.
std::string cz_noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same text on each run. The bytes are spread over 94 printable
  // characters, 33 to 126, which leaves LZ4 few repeated sequences to replace.
  std::mt19937 rng(seed);
  std::string out(n, ' ');
  for (char& c : out) c = static_cast<char>(33 + rng() % 94);
  return out;
}

// Builds a vertex rule with a 64-byte threshold and a dictionary unless told otherwise. The path
// is dereferenced straight after parsing, so it must be a valid JSON path; limits and conflicts
// are left to whoever takes the definition.
Definition rule_def(std::string name, std::string label, std::string path, std::uint32_t min_bytes = 64,
                bool dictionary = true, ElementKind element = ElementKind::kVertex) {
  CompressionRule r;
  r.label = std::move(label);
  r.path = std::make_shared<const value::JsonPath>(*value::parse_json_path(path));
  r.min_bytes = min_bytes;
  r.dictionary = dictionary;
  r.element = element;
  return make_compression_definition(std::move(name), std::move(r));
}

// ASSERT_TRUE leaves this helper, not the test that called it, so a refused rule is reported here
// and the test runs on.
void cz_define(TraversalGraph& g, Definition d) {
  const Status s = g.set_definition(std::move(d));
  ASSERT_TRUE(s.has_value()) << msg(s.error());
}

// Returns the handle by which tests reach the vertex later; the element need not have an id that
// the test knows.
ElementRef cz_add(TraversalGraph& g, std::string id, LabelList labels, PropertyMap props) {
  auto r = g.add_vertex(ShortString(id), std::move(labels), std::move(props));
  EXPECT_TRUE(r.has_value());
  return *r;
}

PropertyMap cz_one(std::string key, Value v) {
  PropertyMap m;
  m.insert(ShortString(key), std::move(v));
  return m;
}

Value cz_text(std::string s) { return Value::string(ShortString(s)); }

Value cz_object(std::initializer_list<std::pair<const char*, Value>> entries) {
  PropertyMap m;
  // The entries of an initializer_list are const and cannot be moved from, hence the clone.
  for (const auto& [k, v] : entries) m.insert(ShortString(k), value::clone_value(v));
  return Value::object(std::move(m));
}

// Gives the stored value itself, without decoding, so that a test can ask how it is held. The
// vertex must exist and have the key, as neither pointer is checked.
const Value& cz_prop(const TraversalGraph& g, ElementRef r, std::string_view key) {
  return *g.vertex(r)->properties.find(key);
}

// Accepts null, so the result of a path lookup can be passed directly. A missing value counts as
// not compressed, which means EXPECT_FALSE alone does not prove that the value is there.
bool cz_compressed(const Value* v) { return v != nullptr && v->is_compressed(); }

// Every property read plain, element by element in id order.
std::string cz_plain_image(const TraversalGraph& g) {
  std::vector<std::string> rows;
  for (const ElementRef r : g.vertices()) {
    const VertexRecord* v = g.vertex(r);
    std::string row = "v " + v->id.str() + ":";
    // Labels keep their stored order, which matters because the first label with a matching rule
    // decides.
    for (const ShortString& l : v->labels) row += l.str() + ",";
    for (const auto& e : v->properties) {
      // clone_plain_value decodes compressed strings at this point, so a compressed and a plain
      // copy of one text give the same row.
      row += " " + e.key().str() + "=" + value::value_text(value::clone_plain_value(e.value()));
    }
    rows.push_back(row);
  }
  for (const ElementRef r : g.edges()) {
    const EdgeRecord* e = g.edge(r);
    std::string row = "e " + e->id.str() + ":" + std::string(g.edge_label_text(e->label).value_or("-"));
    const EdgeProperties props = g.edge_properties(*e);
    for (const auto& p : *props) {
      row += " " + p.key().str() + "=" + value::value_text(value::clone_plain_value(p.value()));
    }
    rows.push_back(row);
  }
  // Sorting removes any difference in iteration order between two graphs, which may have come to
  // the same content by different steps.
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

// Stored bytes of every compressed value, and every rule's dictionary.
std::string cz_stored_image(const TraversalGraph& g) {
  std::string out;
  // A lambda cannot name itself, so it receives itself as the argument self in order to recurse
  // into objects.
  const auto walk = [&](const std::string& at, const Value& v, auto& self) -> void {
    if (const value::CompressedText* c = v.as_compressed()) {
      out += at + "#" + std::string(reinterpret_cast<const char*>(c->bytes().data()), c->bytes().size());
      // The mark tells a value with a dictionary from one without even where the bytes agree, for
      // example "+d65536" against "-d".
      out += c->dictionary() ? "+d" + std::to_string(c->dictionary()->size()) : "-d";
      out += "\n";
    } else if (const PropertyMap* m = v.as_object()) {
      // Objects are walked with dotted paths, so a string at details.career.cv gets a line of its
      // own. A list takes the last branch and is printed whole.
      for (const auto& e : *m) self(at + "." + e.key().str(), e.value(), self);
    } else {
      out += at + "=" + value::value_text(v) + "\n";
    }
  };
  // Vertices are walked here and edges are not; edge properties are covered by cz_plain_image. The
  // lines stay unsorted, so equal images also mean equal iteration order.
  for (const ElementRef r : g.vertices()) {
    for (const auto& e : g.vertex(r)->properties) walk(g.vertex(r)->id.str() + "." + e.key().str(), e.value(), walk);
  }
  g.compression_catalog().for_each([&](const CatalogRule& r) {
    out += "rule " + r.name.str() + ":";
    // The dictionary's own bytes are included, so a dictionary sampled again with the same size
    // but other content changes the image.
    if (r.dictionary) out += std::string(r.dictionary->begin(), r.dictionary->end());
    out += "\n";
  });
  return out;
}

TEST(Compression, WhatARuleReaches) {
  TraversalGraph g;
  // Two rules may share a label as long as their paths differ: one ends at a top-level property
  // and the other three levels down.
  cz_define(g, rule_def("cv", "Person", "$.cv", 64));
  cz_define(g, rule_def("deep", "Person", "$.details.career.cv", 64));
  const std::string long_text = cz_prose(200);
  const ElementRef p = cz_add(g, "p", {"Person"}, [&] {
    PropertyMap m;
    m.insert("cv", cz_text(long_text));
    m.insert("short", cz_text(cz_prose(63)));
    m.insert("other", cz_text(long_text));
    m.insert("list", Value::list({cz_text(long_text)}));
    m.insert("details", cz_object({{"career", cz_object({{"cv", cz_text(long_text)}, {"note", cz_text(long_text)}})}}));
    return m;
  }());
  EXPECT_TRUE(cz_compressed(&cz_prop(g, p, "cv")));
  EXPECT_FALSE(cz_compressed(&cz_prop(g, p, "other")));
  // Lists are never descended.
  EXPECT_FALSE(value::contains_compressed(cz_prop(g, p, "list")));
  // The nested string is looked up by its keys one by one. Its sibling "note" holds the same text,
  // so the path must be what tells the two apart.
  const Value* deep = property_at_path(g.vertex(p)->properties,
                                       std::vector<ShortString>{"details", "career", "cv"});
  EXPECT_TRUE(cz_compressed(deep));
  const Value* note = property_at_path(g.vertex(p)->properties,
                                       std::vector<ShortString>{"details", "career", "note"});
  EXPECT_FALSE(cz_compressed(note));

  // The threshold: min_bytes - 1 stays plain, min_bytes is compressed.
  ASSERT_TRUE(g.set_vertex_property(p, "cv", cz_text(cz_prose(63))).has_value());
  EXPECT_FALSE(cz_compressed(&cz_prop(g, p, "cv")));
  ASSERT_TRUE(g.set_vertex_property(p, "cv", cz_text(cz_prose(64))).has_value());
  EXPECT_TRUE(cz_compressed(&cz_prop(g, p, "cv")));
  // Text that does not shrink to 90 % stays plain, with no error.
  ASSERT_TRUE(g.set_vertex_property(p, "cv", cz_text(cz_noise(500, 1))).has_value());
  EXPECT_FALSE(cz_compressed(&cz_prop(g, p, "cv")));
  // A rule whose path ends at an object leaves it plain; a longer rule
  // through the same property does not reach inside it.
  cz_define(g, rule_def("whole", "Person", "$.details", 64));
  // The "deep" rule had compressed details.career.cv until now. The shorter path takes over the
  // whole property, so the inner string has to be turned back to plain.
  EXPECT_FALSE(value::contains_compressed(cz_prop(g, p, "details")));
  // A compressed string copied onto an element without rules is stored plain.
  ASSERT_TRUE(g.set_vertex_property(p, "cv", cz_text(long_text)).has_value());
  const ElementRef q = cz_add(g, "q", {"Robot"}, cz_one("cv", value::clone_value(cz_prop(g, p, "cv"))));
  EXPECT_FALSE(cz_compressed(&cz_prop(g, q, "cv")));
  // The same copy is made through a property write, since adding a vertex and setting a property
  // are separate ways into the graph.
  ASSERT_TRUE(g.set_vertex_property(q, "cv", value::clone_value(cz_prop(g, p, "cv"))).has_value());
  EXPECT_FALSE(cz_compressed(&cz_prop(g, q, "cv")));
  EXPECT_EQ(cz_prop(g, q, "cv").as_string()->view(), long_text);
}

TEST(Compression, LabelsDecideAndFollowChanges) {
  TraversalGraph g;
  cz_define(g, rule_def("on_a", "A", "$.t", 64, false));
  // B's threshold of 100000 is far above the 300-byte texts, so wherever B's rule decides the
  // value stays plain. That shows which of the two rules was chosen.
  cz_define(g, rule_def("on_b", "B", "$.t", 100000, false));
  // A comes first in the vertex's labels: A's rule decides.
  const ElementRef ab = cz_add(g, "ab", {"A", "B"}, cz_one("t", cz_text(cz_prose(300))));
  EXPECT_TRUE(cz_compressed(&cz_prop(g, ab, "t")));
  // The same labels in the other order put B's rule first, and A's lower threshold is not tried as
  // a fallback.
  const ElementRef ba = cz_add(g, "ba", {"B", "A"}, cz_one("t", cz_text(cz_prose(300))));
  EXPECT_FALSE(cz_compressed(&cz_prop(g, ba, "t")));
  // Adding a label with a rule compresses at once; dropping it makes plain.
  const ElementRef c = cz_add(g, "c", {"C"}, cz_one("t", cz_text(cz_prose(300))));
  EXPECT_FALSE(cz_compressed(&cz_prop(g, c, "t")));
  ASSERT_TRUE(g.add_vertex_label(c, "A").has_value());
  EXPECT_TRUE(cz_compressed(&cz_prop(g, c, "t")));
  ASSERT_TRUE(g.drop_vertex_label(c, "A").has_value());
  EXPECT_FALSE(cz_compressed(&cz_prop(g, c, "t")));
  // Dropping a rule makes its label's values plain; defining it on another
  // label makes the old plain and compresses the new.
  ASSERT_TRUE(g.remove_definition(3, "on_a").value());
  // The vertex still has label B, whose rule now decides, and 300 bytes are below its 100000.
  EXPECT_FALSE(cz_compressed(&cz_prop(g, ab, "t")));
  // By now vertex c has the single label C, so the rule reaches it through that label and not
  // through A.
  cz_define(g, rule_def("on_a", "C", "$.t", 64, false));
  EXPECT_TRUE(cz_compressed(&cz_prop(g, c, "t")));
  EXPECT_FALSE(cz_compressed(&cz_prop(g, ab, "t")));
  // Edges: the edge's one label, and a relabel re-encodes.
  cz_define(g, rule_def("notes", "knows", "$.note", 64, false, ElementKind::kEdge));
  auto e = g.add_edge(std::nullopt, ShortString("knows"), ab, c, cz_one("note", cz_text(cz_prose(300))));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(cz_compressed(g.edge_property_value(*g.edge(*e), "note")));
  ASSERT_TRUE(g.set_edge_label(*e, "likes").has_value());
  EXPECT_FALSE(cz_compressed(g.edge_property_value(*g.edge(*e), "note")));
  // Going back to the first label must compress again, which shows that a relabel works in both
  // directions.
  ASSERT_TRUE(g.set_edge_label(*e, "knows").has_value());
  EXPECT_TRUE(cz_compressed(g.edge_property_value(*g.edge(*e), "note")));
}

// A stored record that no longer decodes stops every change that would have
// to decode it to encode it again, naming the element and the key, and the
// change leaves the catalog, the labels and every stored byte as they were.
TEST(Compression, AnUndecodableRecordStopsTheReencodingsThatMustReadIt) {
  TraversalGraph g;
  cz_define(g, rule_def("cv", "Person", "$.cv", 64, false));
  cz_define(g, rule_def("notes", "knows", "$.note", 64, false, ElementKind::kEdge));
  // A lambda makes a new record for each use, because a Value is moved into the property map that
  // takes it.
  const auto damaged = [] { return Value::compressed(value::testing::undecodable_record()); };
  PropertyMap props = cz_one("cv", cz_text(cz_prose(300)));
  // No rule has the path $.bio, yet the vertex cases below all report this key: a change of rules
  // or labels re-encodes the whole element, not just the property a rule names.
  props.insert(ShortString("bio"), damaged());
  const ElementRef d = cz_add(g, "d1", {"Person"}, std::move(props));
  const ElementRef plain = cz_add(g, "p", {"Robot"}, cz_one("cv", cz_text(cz_prose(300))));
  auto e = g.add_edge(ShortString("e1"), ShortString("knows"), d, plain, cz_one("note", damaged()));
  ASSERT_TRUE(e.has_value());
  const std::string vertex_text = "compressed property 'bio' of vertex 'd1': the value does not decompress";
  const std::string edge_text = "compressed property 'note' of edge 'e1': the value does not decompress";

  // The answer of a change, as the status it carries.
  const auto status = [](Result<bool> r) -> Status {
    if (!r.has_value()) return std::unexpected(std::move(r.error()));
    return {};
  };
  struct Case {
    const char* what;
    std::function<Status()> change;
    // A reference to one of the two message strings above, which are declared before the table and
    // so outlive it.
    const std::string& text;
  };
  const std::vector<Case> cases = {
      {"a second rule on the label", [&] { return g.set_definition(rule_def("cv2", "Person", "$.other")); },
       vertex_text},
      {"a rule changed", [&] { return g.set_definition(rule_def("cv", "Person", "$.cv", 100, false)); }, vertex_text},
      {"a rule removed", [&]() -> Status { return status(g.remove_definition(3, "cv")); }, vertex_text},
      {"recompress", [&] { return recompress_rule_or_error(g, "cv"); }, vertex_text},
      {"a label added", [&]() -> Status { return status(g.add_vertex_label(d, "Robot")); },
       vertex_text},
      {"a label dropped", [&]() -> Status { return status(g.drop_vertex_label(d, "Person")); },
       vertex_text},
      {"an edge relabelled", [&]() -> Status { return status(g.set_edge_label(*e, "likes")); },
       edge_text},
  };
  // Outside a unit the failed change has to undo its own work; inside one the rollback follows.
  // The seven cases run twice on one graph, so anything a failure left behind would also disturb
  // the next case.
  for (const bool in_unit : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (in_unit ? " in a unit" : ""));
      // Both pictures are taken before the unit begins, so the comparison covers the failed change
      // and the rollback together.
      const std::string stored = cz_stored_image(g);
      const std::string image = cz_plain_image(g);
      const std::uint64_t start = in_unit ? g.begin_unit() : 0;
      const Status s = c.change();
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(msg(s.error()), c.text);
      if (in_unit) g.rollback_unit(start, RollbackReason::failed("test"));
      EXPECT_EQ(cz_stored_image(g), stored);
      EXPECT_EQ(cz_plain_image(g), image);
      EXPECT_EQ(g.definition_catalog().count(), 2u);
      // The healthy neighbour of the damaged property must still be compressed: a half-done
      // re-encoding could have turned it plain before reaching the bad record.
      EXPECT_TRUE(cz_compressed(&cz_prop(g, d, "cv")));
    }
  }
  // A change that decodes nothing damaged still goes through: a rule on
  // another label, and a write that leaves the damaged record alone.
  cz_define(g, rule_def("robots", "Robot", "$.cv", 64, false));
  EXPECT_TRUE(cz_compressed(&cz_prop(g, plain, "cv")));
  // Writing cv encodes that property alone and does not read the damaged bio beside it, so it
  // succeeds where a label change on the same vertex fails.
  ASSERT_TRUE(g.set_vertex_property(d, "cv", cz_text(cz_prose(500))).has_value());
}

TEST(Compression, DictionariesAndRecompress) {
  TraversalGraph g;
  // Too little text at the path for a dictionary (fewer than 16 bytes).
  cz_add(g, "a", {"Doc"}, cz_one("body", cz_text("tiny")));
  cz_define(g, rule_def("docs", "Doc", "$.body", 32));
  // The outer result says that the rule exists and the inner pointer that it has no dictionary,
  // hence two checks.
  ASSERT_TRUE(g.rule_dictionary("docs").has_value());
  EXPECT_EQ(*g.rule_dictionary("docs"), nullptr);
  // At 1024 bytes a value, 80 documents offer 81920 bytes, more than the 65536 limit, so the
  // recompress below has to stop at the limit.
  for (int i = 0; i < 80; ++i) cz_add(g, "d" + std::to_string(i), {"Doc"}, cz_one("body", cz_text(cz_prose(2000, i))));
  // Values written later are compressed without the dictionary the rule lacks.
  const ElementRef d0 = *g.vertex_by_id("d0");
  EXPECT_EQ(cz_prop(g, d0, "body").as_compressed()->dictionary(), nullptr);
  // recompress samples a dictionary (1024 bytes a value, 65536 at most) and
  // moves every value onto it.
  ASSERT_TRUE(g.recompress_rule("docs"));
  const value::SharedDictionary dict = *g.rule_dictionary("docs");
  ASSERT_NE(dict, nullptr);
  // "tiny" gives 4 bytes and 63 full samples give 64512, together 64516; the remaining 1020 bytes
  // come from part of one more sample.
  EXPECT_EQ(dict->size(), 65536u);
  // Pointers are compared, not contents: the values share the rule's one dictionary instead of
  // holding copies.
  EXPECT_EQ(cz_prop(g, d0, "body").as_compressed()->dictionary(), dict);
  // The sample starts with the first id's value ("a", 4 bytes, then "d0").
  EXPECT_EQ(std::string(dict->begin(), dict->begin() + 4), "tiny");
  EXPECT_FALSE(g.recompress_rule("nothing"));
  EXPECT_EQ(msg(recompress_rule_or_error(g, "nothing").error()), "There is no compression named 'nothing'");
  EXPECT_FALSE(g.compression_stats("nothing").has_value());

  // A rule without a dictionary never gets one; recompress keeps the
  // values compressed without one as they are.
  cz_define(g, rule_def("plain", "Memo", "$.m", 32, false));
  const ElementRef m = cz_add(g, "m", {"Memo"}, cz_one("m", cz_text(cz_prose(500))));
  const std::string before = cz_stored_image(g);
  ASSERT_TRUE(g.recompress_rule("plain"));
  EXPECT_EQ(*g.rule_dictionary("plain"), nullptr);
  // With no dictionary to move to, recompress has nothing to change, and the image shows that down
  // to the byte.
  EXPECT_EQ(cz_stored_image(g), before);
  EXPECT_TRUE(cz_compressed(&cz_prop(g, m, "m")));

  // The figures match a recount, and the memory figures carry them.
  const CompressionStats s = *g.compression_stats("docs");
  // The recount reads the lengths from the stored values themselves, independently of the counters
  // that compression_stats reports.
  std::uint64_t n = 0, plain = 0, stored = 0;
  for (const ElementRef r : g.vertices()) {
    const Value* body = g.vertex(r)->properties.find("body");
    if (const value::CompressedText* c = body == nullptr ? nullptr : body->as_compressed()) {
      ++n;
      plain += c->plain_length();
      stored += c->compressed_length();
    }
  }
  // The 80 documents count and vertex "a" does not, because its 4 bytes are below the rule's 32.
  EXPECT_EQ(s.compressed_values, 80u);
  EXPECT_EQ(s.compressed_values, n);
  EXPECT_EQ(s.plain_bytes, plain);
  EXPECT_EQ(s.stored_bytes, stored);
  EXPECT_EQ(s.dictionary_bytes, 65536u);
  const MemoryUsage u = g.compute_memory_usage();
  // The graph-wide figure also includes the Memo value, compressed under the other rule, which
  // makes 81. That rule adds nothing to the dictionary bytes.
  EXPECT_EQ(u.compressed_values, n + 1);
  EXPECT_EQ(u.compression_dictionary_bytes, 65536u);
  // The documents hold 80 * 2000 = 160000 plain bytes, so the stored form must be under 40000.
  EXPECT_LT(stored * 4, plain);
}

// A unit that sets, changes and removes rules and writes values, then
// rolls back, leaves values, dictionaries and catalog byte for byte.
TEST(Compression, RollbackRestoresEveryStoredByte) {
  TraversalGraph g;
  for (int i = 0; i < 30; ++i) {
    // Odd numbers become Person and even ones Robot, so p1 and p3 below are persons and p2 is a
    // robot. The cv lengths run from 400 to 777 bytes.
    cz_add(g, "p" + std::to_string(i), {i % 2 ? "Person" : "Robot"}, [&] {
      PropertyMap m;
      m.insert("cv", cz_text(cz_prose(400 + i * 13, i)));
      m.insert("bio", cz_text(cz_prose(300, i + 5)));
      return m;
    }());
  }
  cz_define(g, rule_def("cv", "Person", "$.cv"));
  cz_define(g, rule_def("bio", "Robot", "$.bio", 64, false));
  // Taken once both rules are in place, so it includes compressed values with a dictionary,
  // compressed values without one, and plain ones.
  const std::string before = cz_stored_image(g);
  const std::string plain_before = cz_plain_image(g);

  const std::uint64_t start = g.begin_unit();
  cz_define(g, rule_def("cv", "Robot", "$.cv", 100));            // moved to another label
  ASSERT_TRUE(g.remove_definition(3, "bio").value());     // removed
  cz_define(g, rule_def("bio", "Person", "$.bio", 32));          // set anew
  // Possible only after "cv" has moved to Robot, since two rules may not cover the same label and
  // path.
  cz_define(g, rule_def("extra", "Person", "$.cv", 16, false));  // a second rule
  ASSERT_TRUE(g.set_vertex_property(*g.vertex_by_id("p1"), "cv", cz_text(cz_prose(999))).has_value());
  // p2 becomes Robot and Person, so rules of both labels now apply to it and the rollback has to
  // undo the label along with the encoding.
  ASSERT_TRUE(g.add_vertex_label(*g.vertex_by_id("p2"), "Person").has_value());
  ASSERT_TRUE(g.remove_vertex(*g.vertex_by_id("p3")).has_value());
  cz_add(g, "new", {"Person"}, cz_one("cv", cz_text(cz_prose(800))));
  // Proves that the unit really altered stored bytes; without it, the equality after the rollback
  // could hold for nothing.
  ASSERT_NE(cz_stored_image(g), before);
  g.rollback_unit(start, RollbackReason::failed("test"));

  EXPECT_EQ(cz_stored_image(g), before);
  EXPECT_EQ(cz_plain_image(g), plain_before);
  EXPECT_EQ(g.definition_catalog().count(), 2u);
}

// Random writes, rule changes, recompressions and rollbacks on a graph with
// rules and on one without: every property reads back the same, and the
// figures match a recount.
TEST(Compression, RandomWritesReadBackAsWithoutRules) {
  static const char* kRuleLabels[] = {"A", "B", "C"};
  static const char* kRuleKeys[] = {"t", "u"};
  std::uint64_t compressed_at_end = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must not be zero; the callers below guard the empty graph.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    TraversalGraph with_rules;
    TraversalGraph without;
    const auto some_text = [&]() -> Value {
      // One text in four is noise that stays plain, one in four is short prose of 0 to 79 bytes
      // around the thresholds, and half are prose of 40 to 1539 bytes.
      switch (pick(4)) {
        case 0: return cz_text(cz_noise(50 + pick(300), static_cast<unsigned>(rng())));
        case 1: return cz_text(cz_prose(pick(80)));
        default: return cz_text(cz_prose(40 + pick(1500), static_cast<unsigned>(rng() % 50)));
      }
    };
    const auto some_value = [&]() -> Value {
      // Besides text, the values include objects with a nested "t", lists that rules do not enter,
      // and integers, so writes also change the type at a rule's path.
      switch (pick(5)) {
        case 0: return cz_object({{"t", some_text()}, {"n", Value::integer(7)}});
        case 1: return Value::list({some_text()});
        case 2: return Value::integer(static_cast<std::int64_t>(pick(9)));
        default: return some_text();
      }
    };
    int next_id = 0;
    for (int step = 0; step < 300; ++step) {
      std::vector<std::string> ids;
      // The ids come from the graph without rules; the same writes go to both, so they are present
      // in the other graph too.
      for (const ElementRef r : without.vertices()) ids.push_back(without.vertex(r)->id.str());
      // With no vertex to work on, pick(1) gives 0 and the step adds one. Otherwise 0 to 11 are
      // drawn, with 11 going to the default branch.
      const std::size_t op = pick(ids.empty() ? 1 : 12);
      // About one step in six runs in a unit and half of those roll back, so rule changes are
      // undone as well as property writes.
      const bool in_unit = pick(6) == 0;
      const bool roll_back = in_unit && pick(2) == 0;
      const std::uint64_t start_a = in_unit ? with_rules.begin_unit() : 0;
      const std::uint64_t start_b = in_unit ? without.begin_unit() : 0;
      const std::string id = ids.empty() ? "" : ids[pick(ids.size())];
      const std::string key = kRuleKeys[pick(2)];
      const std::string label = kRuleLabels[pick(3)];
      // The value is drawn once, before any write, and cloned for each graph. Drawing inside the
      // writes would advance the generator twice and give the graphs different input.
      const Value v = some_value();
      const auto both = [&](auto&& write) {
        write(with_rules);
        write(without);
      };
      switch (op) {
        case 0:
        case 1: {
          // The counter also moves on when the step is rolled back, so an id is not used twice
          // within a seed.
          const std::string nid = "n" + std::to_string(next_id++);
          both([&](TraversalGraph& g) {
            PropertyMap m;
            m.insert(ShortString(key), value::clone_value(v));
            (void)g.add_vertex(ShortString(nid), {ShortString(label)}, std::move(m));
          });
          break;
        }
        case 2:
        case 3:
          both([&](TraversalGraph& g) { (void)g.set_vertex_property(*g.vertex_by_id(id), ShortString(key), value::clone_value(v)); });
          break;
        case 4:
          both([&](TraversalGraph& g) {
            // A path such as $.t.t goes inside a value that may be compressed text, an object or
            // missing. The result is ignored because a refusal is fine as long as both graphs
            // refuse alike.
            const auto path = value::parse_json_path("$." + key + ".t");
            (void)g.set_vertex_property_path(*g.vertex_by_id(id), *path, value::clone_value(v));
          });
          break;
        case 5:
          both([&](TraversalGraph& g) { (void)g.add_vertex_label(*g.vertex_by_id(id), ShortString(label)); });
          break;
        case 6:
          both([&](TraversalGraph& g) { (void)g.drop_vertex_label(*g.vertex_by_id(id), label); });
          break;
        case 7:
          both([&](TraversalGraph& g) { (void)g.remove_vertex(*g.vertex_by_id(id)); });
          break;
        case 8: {
          // A third of the rules end inside an object, so short and long paths through one
          // property come to exist together.
          const std::string path = pick(3) == 0 ? "$." + key + ".t" : "$." + key;
          (void)with_rules.set_definition(rule_def("r" + std::to_string(pick(4)), label, path,
                                               static_cast<std::uint32_t>(16 + pick(400)), pick(2) == 0));
          break;
        }
        case 9:
          (void)with_rules.remove_definition(3, "r" + std::to_string(pick(4)));
          break;
        case 10:
          (void)with_rules.recompress_rule("r" + std::to_string(pick(4)));
          break;
        default:
          both([&](TraversalGraph& g) { (void)g.remove_vertex_property(*g.vertex_by_id(id), key); });
          break;
      }
      if (in_unit) {
        if (roll_back) {
          // Both graphs roll back in the same step; undoing just one would make the final
          // comparison fail for a reason unrelated to compression.
          with_rules.rollback_unit(start_a, RollbackReason::failed("test"));
          without.rollback_unit(start_b, RollbackReason::failed("test"));
        } else {
          ASSERT_TRUE(with_rules.commit_unit(start_a).has_value());
          ASSERT_TRUE(without.commit_unit(start_b).has_value());
        }
      }
    }
    ASSERT_EQ(cz_plain_image(with_rules), cz_plain_image(without)) << "seed " << seed;
    // Nothing compressed is left in the graph without rules, and each
    // rule's figures are a recount.
    EXPECT_EQ(without.compute_memory_usage().compressed_values, 0u);
    std::uint64_t counted = 0;
    with_rules.compression_catalog().for_each([&](const CatalogRule& r) {
      const CompressionStats s = *with_rules.compression_stats(r.name.view());
      std::uint64_t n = 0;
      for (const ElementRef ref : with_rules.vertices()) {
        const VertexRecord* v = with_rules.vertex(ref);
        // The recount goes by label and path alone. A vertex labelled A and B with a rule for each
        // at $.t therefore counts its one compressed value under both rules.
        if (std::find(v->labels.begin(), v->labels.end(), r.label) == v->labels.end()) continue;
        if (cz_compressed(property_at_path(v->properties, r.path_keys))) ++n;
      }
      EXPECT_EQ(s.compressed_values, n) << "seed " << seed << " rule " << r.name.str();
      counted += n;
    });
    compressed_at_end += counted;
  }
  // The runs did compress: the comparison above is not of plain graphs only.
  EXPECT_GT(compressed_at_end, 12u);
}

TEST(Compression, RuleMapFormAndLoadedConflicts) {
  DefinitionCatalog catalog;
  // Goes straight into a catalog without a graph, as the conflict check needs nothing but the
  // rules already held.
  catalog.insert_definition(rule_def("first", "Person", "$.cv"));
  EXPECT_EQ(loaded_rule_conflict(catalog, rule_def("second", "Person", "$.cv")).value_or(""),
            "Conflicting compression rule 'second': the rule 'first' already covers vertex 'Person' at $.cv");
  // The same label and path on edges is a different target, so there is no conflict.
  EXPECT_FALSE(loaded_rule_conflict(catalog, rule_def("second", "Person", "$.cv", 64, true, ElementKind::kEdge)));
  // A rule with the same name would replace the one held, so it does not conflict with itself.
  EXPECT_FALSE(loaded_rule_conflict(catalog, rule_def("first", "Person", "$.cv")));
}

}  // namespace
}  // namespace knotwarden::graph

namespace knotwarden::graph {
namespace {

TEST(CompressionOps, RecompressAndFiguresThroughTheSharedGraph) {
  SharedGraph g;
  EXPECT_EQ(testing::msg(g.recompress("docs").error()), "There is no compression named 'docs'");
  EXPECT_FALSE(g.compression("docs").has_value());
  std::vector<Definition> batch;
  batch.push_back(rule_def("docs", "Doc", "$.body", 32));
  ASSERT_TRUE(g.set_definition(std::move(batch)).has_value());
  {
    // The guard gives write access for this block alone; the block ends before the figures are
    // read through the shared graph.
    WriteGuard w(g);
    PropertyMap m;
    m.insert("body", cz_text(cz_prose(3000)));
    ASSERT_TRUE(w.graph().add_vertex(std::nullopt, {ShortString("Doc")}, std::move(m)).has_value());
  }
  // The rule was defined while the graph was empty, so there was no text to sample and the rule
  // starts without a dictionary.
  EXPECT_EQ(g.compression("docs")->dictionary_bytes, 0u);
  ASSERT_TRUE(g.recompress("docs").has_value());
  const CompressionStats s = *g.compression("docs");
  // The single value has 3000 bytes but gives no more than 1024 to the sample.
  EXPECT_EQ(s.dictionary_bytes, 1024u);
  EXPECT_EQ(s.compressed_values, 1u);
  EXPECT_EQ(g.memory_usage().compression_dictionary_bytes, 1024u);
}

}  // namespace
}  // namespace knotwarden::graph
