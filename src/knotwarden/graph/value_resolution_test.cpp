/*
 * Checks how traverser values (element references, property references, paths, records, maps,
 * entries, whole graphs) become plain values when resolved against a graph. Each test builds a
 * small value, resolves it, and compares the result's text, its keys in order, or the value itself
 * with what is expected. The fixture owns the graph, and the tests change it in place, so
 * references taken before a change are used afterwards to see whether they still resolve. The last
 * two tests pass a check object into the resolution, count how often it is called, and make it
 * fail at a chosen call to see that the resolution stops there.
 */
#include "knotwarden/graph/value_resolution.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::graph {
namespace {

using namespace value::test_values;

using value::TraverserValue;
using TV = TraverserValue;


// The property map is dereferenced without a test, so the value passed must have one: a vertex, an
// edge or an object. Keys come out in iteration order, so comparing the result also pins the order
// of the fields.
std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& e : *v.as_property_map()) out.push_back(e.key().str());
  return out;
}

// A failure is recorded with its message and a default-constructed T is returned, because the
// fatal ASSERT macros can only be used in functions returning void. The test goes on after a
// failure, so callers that dereference the result should assert its type first.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error()->message());
  return r.has_value() ? std::move(*r) : T();
}

// GoogleTest constructs the fixture anew for each test, so vertices added or removed by one test
// are not seen by the next.
class ResolutionTest : public ::testing::Test {
 protected:
  ResolutionTest() : g_(build_modern_graph()) {}

  // The lookup result is dereferenced unchecked, so the id must be in the graph at the time of the
  // call. A test that needs a stale reference has to take it before the removal.
  value::VertexRef V(std::string_view id) { return to_vertex_ref(*g_.vertex_by_id(id)); }
  value::EdgeRef E(std::string_view id) { return to_edge_ref(*g_.edge_by_id(id)); }
  // Success and failure both become one string, so a single comparison covers either. The "error:
  // " prefix sets a failure apart from a resolved text, which would carry quotes around it.
  std::string Text(const TV& v) {
    auto r = resolve_plain_value(g_, v);
    return r.has_value() ? value::value_text(*r) : "error: " + r.error()->message();
  }
  value::VertexRef AddVertex(std::string id, LabelList labels, PropertyMap props) {
    return to_vertex_ref(*g_.add_vertex(ShortString(id), std::move(labels), std::move(props)));
  }

  TraversalGraph g_;
};

TEST_F(ResolutionTest, VertexAndEdgeRecords) {
  const Value marko = Must(vertex_record_value(g_, V("1")));
  ASSERT_TRUE(marko.is_vertex());
  // Stored properties come first in their own order, and the element's own fields follow. The two
  // kinds differ: a vertex appends label and then id, an edge appends id, _from, _to and then
  // label.
  EXPECT_EQ(Keys(marko), (std::vector<std::string>{"name", "age", "label", "id"}));
  EXPECT_EQ(value::value_text(*marko.as_vertex()->find("label")), "\"person\"");
  const Value knows = Must(edge_record_value(g_, E("0")));
  ASSERT_TRUE(knows.is_edge());
  EXPECT_EQ(Keys(knows), (std::vector<std::string>{"weight", "id", "_from", "_to", "label"}));
  EXPECT_EQ(value::value_text(knows), "e[\"0\"][\"1\"-\"knows\"->\"2\"]");

  // Labels: the first of several; none gives no key on a vertex, null on an edge.
  PropertyMap x;
  x.insert("name", S("x"));
  const auto ab = AddVertex("ab", {"a", "b"}, std::move(x));
  const Value rec = Must(vertex_record_value(g_, ab));
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"name", "label", "id"}));
  EXPECT_EQ(value::value_text(*rec.as_vertex()->find("label")), "\"a\"");
  const auto bare = AddVertex("bare", {}, PropertyMap());
  EXPECT_EQ(Keys(Must(vertex_record_value(g_, bare))), (std::vector<std::string>{"id"}));
  const auto unlabelled = to_edge_ref(*g_.add_edge(ShortString("e-bare"), std::nullopt,
                                                  to_element_ref(bare), to_element_ref(ab), PropertyMap()));
  // A missing label prints as a bare null, whereas a real one is quoted, as "knows" is above.
  EXPECT_EQ(Text(TV::edge(unlabelled)), "e[\"e-bare\"][\"bare\"-null->\"ab\"]");
  // The key is present and holds null; on the vertex without labels the key itself is absent.
  EXPECT_TRUE(Must(edge_record_value(g_, unlabelled)).as_edge()->find("label")->is_null());
}

TEST_F(ResolutionTest, StoredIdProperties) {
  // A vertex keeps its stored "id"; an edge shows its own id in that position.
  PropertyMap vp;
  vp.insert("id", Value::integer(7));
  vp.insert("name", S("n"));
  const auto v = AddVertex("v7", {"thing"}, std::move(vp));
  const Value vrec = Must(vertex_record_value(g_, v));
  // The stored id keeps its first place and nothing is appended after label, so there are three
  // keys and the vertex's own id, v7, does not appear in the record.
  EXPECT_EQ(Keys(vrec), (std::vector<std::string>{"id", "name", "label"}));
  EXPECT_EQ(value::value_text(*vrec.as_vertex()->find("id")), "7");
  PropertyMap ep;
  ep.insert("id", Value::integer(7));
  ep.insert("w", Value::integer(1));
  const auto e = to_edge_ref(*g_.add_edge(ShortString("e7"), ShortString("rel"), to_element_ref(v),
                                          to_element_ref(v), std::move(ep)));
  const Value erec = Must(edge_record_value(g_, e));
  // The stored id only decides the position: without it, id would come after w, as it comes after
  // weight on edge 0. The value 7 is replaced by the edge's own "e7".
  EXPECT_EQ(Keys(erec), (std::vector<std::string>{"id", "w", "_from", "_to", "label"}));
  EXPECT_EQ(value::value_text(*erec.as_edge()->find("id")), "\"e7\"");
}

TEST_F(ResolutionTest, StaleReferencesFail) {
  // Both references are taken while the elements still exist, since the lookup by id could not
  // find them after the removal.
  const auto vadas = V("2");
  const auto knows = E("0");
  ASSERT_TRUE(g_.remove_vertex(to_element_ref(vadas)).has_value());  // takes edge 0 with it
  const char* vertex_gone =
      "error: The vertex was removed earlier in this query; its id, label and value are no longer "
      "available";
  const char* edge_gone =
      "error: The edge was removed earlier in this query; its id, label and value are no longer "
      "available";
  EXPECT_EQ(Text(TV::vertex(vadas)), vertex_gone);
  EXPECT_EQ(Text(TV::edge(knows)), edge_gone);
  // A property reference reads through its element, so it fails with the element's message and not
  // with null, which is the answer for a property that is merely missing.
  EXPECT_EQ(Text(TV::vertex_property("name", vadas, true)), vertex_gone);
  EXPECT_EQ(Text(TV::edge_property("weight", knows, true)), edge_gone);
  // A reused slot carries a new stamp: the old reference still fails.
  const auto reused = AddVertex("new", {"x"}, PropertyMap());
  // Reuse of the slot is not required, so the stamps are compared only if it happened. The
  // expectation after this must hold in both cases.
  if (reused.slot == vadas.slot) {
    EXPECT_NE(reused.stamp, vadas.stamp);
  }
  EXPECT_EQ(Text(TV::vertex(vadas)), vertex_gone);
  // The first failure ends a composite.
  EXPECT_EQ(Text(TV::array({CI(1), TV::vertex(vadas)})), vertex_gone);
}

TEST_F(ResolutionTest, PropertiesThroughTheirElement) {
  const auto ab = AddVertex("ab", {"a", "b"}, PropertyMap());
  const auto bare = AddVertex("bare", {}, PropertyMap());
  // The labels token gives the whole list in order, where the label token gives a single label or,
  // on a vertex without any, null.
  EXPECT_EQ(Text(TV::vertex_property("labels", ab, value::PropertyRefForm::kToken)), "[\"a\", \"b\"]");
  EXPECT_EQ(Text(TV::vertex_property("label", bare, value::PropertyRefForm::kToken)), "null");
  EXPECT_EQ(Text(TV::vertex_property("missing", ab, true)), "null");
  EXPECT_EQ(Text(TV::vertex_property("id", ab, value::PropertyRefForm::kToken)), "\"ab\"");
  // Only the tokens of id(), label() and labels() name the element's own
  // fields: a stored property of those names stays readable as a value.
  PropertyMap stored;
  stored.insert("id", value::string_value_from_text("stored id"));
  stored.insert("label", value::string_value_from_text("stored label"));
  const auto own = AddVertex("own", {"a"}, std::move(stored));
  EXPECT_EQ(Text(TV::vertex_property("id", own, true)), "\"stored id\"");
  EXPECT_EQ(Text(TV::vertex_property("label", own, false)), "\"stored label\"");
  // No property named labels is stored here, so the answer is null: a plain property read does not
  // fall back to the element's own labels.
  EXPECT_EQ(Text(TV::vertex_property("labels", own, true)), "null");
  // The same name on the same vertex read "stored id" above; only the form of the reference
  // differs.
  EXPECT_EQ(Text(TV::vertex_property("id", own, value::PropertyRefForm::kToken)), "\"own\"");
  EXPECT_EQ(Text(TV::vertex_property("label", own, value::PropertyRefForm::kToken)), "\"a\"");
  EXPECT_EQ(Text(TV::vertex_property("age", V("1"), false)), "29");
  // An edge has at most one label, but the labels token still answers with a list.
  EXPECT_EQ(Text(TV::edge_property("labels", E("0"), value::PropertyRefForm::kToken)), "[\"knows\"]");
  EXPECT_EQ(Text(TV::edge_property("label", E("0"), value::PropertyRefForm::kToken)), "\"knows\"");
  EXPECT_EQ(Text(TV::edge_property("weight", E("0"), true)), "0.5");
  EXPECT_EQ(Text(TV::edge_property("nothing", E("0"), true)), "null");

  // Compressed text comes out plain.
  const std::string big(500, 'w');
  auto rec = value::compress_text(value::CompressionSettings{1, nullptr}, big);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(g_.set_vertex_property(to_element_ref(ab), "doc", Value::compressed(std::move(*rec))).has_value());
  // Taken as a Value and not through Text, so that its type can be checked: a string, not the
  // compressed form that was stored.
  const Value doc = Must(vertex_property_value(g_, "doc", ab, value::PropertyRefForm::kValue));
  ASSERT_TRUE(doc.is_string());
  EXPECT_EQ(doc.as_string()->view(), big);
}

TEST_F(ResolutionTest, Composites) {
  const auto keys3 = std::make_shared<const value::RecordKeys>(value::RecordKeys{"a", "b", "c"});
  // Three keys meet two values: the surplus key c is left out, not filled with null.
  EXPECT_EQ(Text(TV::record(keys3, {CI(1), CI(2)})), "{\"a\": 1, \"b\": 2}");
  const auto aa = std::make_shared<const value::RecordKeys>(value::RecordKeys{"a", "a"});
  // When a key is repeated the later value wins and one entry remains.
  EXPECT_EQ(Text(TV::record(aa, {CI(1), CI(2)})), "{\"a\": 2}");

  value::TraverserValueMap mixed;
  mixed.insert(CS("x"), CI(1));
  mixed.insert(CI(2), CS("y"));
  mixed.insert(CS("z"), CI(3));
  // One key that is not a string makes the whole result a map, and the string keys keep their
  // insertion order around it.
  const Value m = Must(resolve_plain_value(g_, TV::object(std::move(mixed))));
  ASSERT_TRUE(m.is_map());
  EXPECT_EQ(value::value_text(m), "{\"x\": 1, 2: \"y\", \"z\": 3}");
  value::TraverserValueMap strings;
  strings.insert(CS("x"), TV::vertex(V("1")));
  EXPECT_EQ(Text(TV::object(std::move(strings))), "{\"x\": v[\"1\"]}");

  const Value ve = Must(resolve_plain_value(g_, TV::entry(TV::vertex(V("1")), CI(1))));
  ASSERT_TRUE(ve.is_map());
  // The entry becomes a map of one pair, whose key is the resolved vertex itself and not its text.
  EXPECT_TRUE(ve.as_map()->entry_at(0).key().is_vertex());
  EXPECT_EQ(Text(TV::entry(CS("k"), CI(1))), "{\"k\": 1}");

  value::TraverserPath path{{value::TraverserPathStep{TV::vertex(V("1")), std::vector<ShortString>{"a"}},
                             value::TraverserPathStep{TV::edge(E("0")), std::nullopt},
                             value::TraverserPathStep{TV::vertex_property("name", V("2"), true), std::nullopt}}};
  // A path resolves to a plain list of its steps in order. The step label "a" leaves no trace, and
  // the property step contributes its value.
  EXPECT_EQ(Text(TV::path(std::move(path))), "[v[\"1\"], e[\"0\"][\"1\"-\"knows\"->\"2\"], \"vadas\"]");
  // The value is carried in the reference itself; the key "k" does not show in the result.
  EXPECT_EQ(Text(TV::path_property("k", Value::integer(4))), "4");
  EXPECT_EQ(Text(TV::array({CI(1), CS("a")})), "[1, \"a\"]");
}

// Elements met again within one value (crossing paths, a group's keys) may
// be resolved once and copied after: every record must still be the one a
// resolution of that element alone gives, whether it comes again at once,
// after others that share its place in what the resolution remembers, or
// nested deeper; and a removed element fails wherever it stands.
TEST_F(ResolutionTest, ElementsMetAgainResolveAsTheyDoAlone) {
  std::vector<value::VertexRef> vertices;
  std::vector<value::EdgeRef> edges;
  for (int i = 0; i < 40; ++i) {
    PropertyMap props;
    // A different number on each vertex makes a record copied from the wrong element compare
    // unequal.
    props.insert("n", Value::integer(i));
    // Every third note has 40 characters and the others 3, so records of different sizes follow
    // one another.
    props.insert("note", S(std::string(i % 3 == 0 ? 40 : 3, 'a' + i % 26)));
    vertices.push_back(AddVertex("n" + std::to_string(i), {i % 2 == 0 ? "even" : "odd"}, std::move(props)));
  }
  for (int i = 0; i < 40; ++i) {
    PropertyMap props;
    props.insert("w", Value::integer(i));
    // 7 and 40 share no factor, so each vertex is the target of exactly one of these edges. Edges
    // 0 and 20 are loops: 20 * 7 is 140, and 140 % 40 is 20.
    edges.push_back(to_edge_ref(*g_.add_edge(ShortString("e" + std::to_string(i)), ShortString("to"),
                                             to_element_ref(vertices[i]), to_element_ref(vertices[(i * 7) % 40]),
                                             std::move(props))));
  }
  // Slots 16 apart share a place: runs of one element, pairs that take
  // turns in one place, and all forty in order, each once as a list and once
  // inside an object's values.
  std::vector<std::vector<int>> shapes = {{0, 0, 0, 0}, {0, 16, 0, 16, 0, 16}, {5, 21, 37, 5, 21, 37, 5}};
  // The last shape goes from 0 up to 39 and back down: 39 comes again at once, while 0 returns
  // only after 78 others.
  shapes.emplace_back();
  for (int i = 0; i < 40; ++i) shapes.back().push_back(i);
  for (int i = 0; i < 40; ++i) shapes.back().push_back(39 - i);
  // The lowest bit of i chooses the kind and the rest is the index: 10 is vertex 5, 11 is edge 5.
  const auto element = [&](int i) { return i % 2 == 0 ? TV::vertex(vertices[i / 2 % 40]) : TV::edge(edges[i / 2 % 40]); };
  // The expected record comes from a call of its own for one element, so nothing resolved earlier
  // in the same value can shape it.
  const auto alone = [&](int i) {
    return Must(i % 2 == 0 ? vertex_record_value(g_, vertices[i / 2 % 40]) : edge_record_value(g_, edges[i / 2 % 40]));
  };
  for (const std::vector<int>& shape : shapes) {
    for (const int kind : {0, 1}) {  // vertices, edges
      SCOPED_TRACE(::testing::Message() << "shape of " << shape.size() << ", kind " << kind);
      value::TraverserValueList items;
      value::ValueList want;
      value::TraverserValueMap nested;
      value::ValueList nested_want;
      for (std::size_t at = 0; at < shape.size(); ++at) {
        const int i = 2 * shape[at] + kind;
        items.push_back(element(i));
        want.push_back(alone(i));
        // The integer keys make the result a map, and each value holds its element twice, one
        // level deeper than in the list.
        nested.insert(CI(static_cast<std::int64_t>(at)), TV::array({element(i), element(i)}));
        nested_want.push_back(Value::list({alone(i), alone(i)}));
      }
      const Value got = Must(resolve_plain_value(g_, TV::array(std::move(items))));
      EXPECT_TRUE(value::value_eq(got, Value::list(std::move(want))));
      const Value got_nested = Must(resolve_plain_value(g_, TV::object(std::move(nested))));
      ASSERT_TRUE(got_nested.is_map());
      std::size_t at = 0;
      for (const value::ValueMap::Entry& e : *got_nested.as_map()) {
        EXPECT_TRUE(value::value_eq(e.value(), nested_want[at++]));
      }
      // The loop compares only the entries it meets, so this catches a result with too few of
      // them.
      EXPECT_EQ(at, shape.size());
    }
  }
  // A removed vertex fails the value wherever it stands among others met
  // again, and however often it comes.
  ASSERT_TRUE(g_.remove_vertex(to_element_ref(vertices[3])).has_value());
  // The expected text is taken from the reference resolved alone, and its prefix is then asserted,
  // so the comparisons below cannot pass by matching two successes.
  const std::string gone = Text(TV::vertex(vertices[3]));
  ASSERT_EQ(gone.rfind("error: ", 0), 0u) << gone;
  // Vertex 19 is 16 after vertex 3. The removed one is put before the three live references, after
  // the first of them, and after the last.
  for (const std::size_t at : {0u, 1u, 3u}) {
    value::TraverserValueList items = {TV::vertex(vertices[19]), TV::vertex(vertices[19]), TV::vertex(vertices[19])};
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), TV::vertex(vertices[3]));
    EXPECT_EQ(Text(TV::array(std::move(items))), gone);
  }
  EXPECT_EQ(Text(TV::array({TV::vertex(vertices[3]), TV::vertex(vertices[3])})), gone);
}

TEST_F(ResolutionTest, WholeGraphs) {
  const auto shared = SharedGraph::make(build_modern_graph());
  const Value exported = Must(resolve_plain_value(g_, TV::graph(shared)));
  EXPECT_EQ(Keys(exported), (std::vector<std::string>{"vertices", "edges"}));
  const auto& vertices = *exported.as_object()->find("vertices")->as_list();
  const auto& edges = *exported.as_object()->find("edges")->as_list();
  ASSERT_EQ(vertices.size(), 6u);
  ASSERT_EQ(edges.size(), 6u);
  EXPECT_EQ(value::value_text(vertices[0]), "v[\"1\"]");
  EXPECT_EQ(value::value_text(edges[5]), "e[\"5\"][\"6\"-\"created\"->\"3\"]");
  // The read lock is released afterwards: a writer gets through.
  { WriteGuard w = shared->write(); }
  {
    // Resolved under this thread's own write: read through that guard, with
    // the write in view, instead of waiting for ourselves.
    const WriteGuard w = shared->write();
    w->add_vertex_record("x", {}, {});
    const Value mid_write = Must(resolve_plain_value(g_, TV::graph(shared)));
    // The fixture's graph still has six vertices, so seven shows that the shared graph is the one
    // read, including the uncommitted addition.
    EXPECT_EQ(mid_write.as_object()->find("vertices")->as_list()->size(), 7u);
  }
  // The limit applies to vertices and edges separately, so 2 yields two of each.
  const Value limited = Must(list_vertex_values(g_, 2));
  EXPECT_EQ(limited.as_object()->find("vertices")->as_list()->size(), 2u);
  EXPECT_EQ(limited.as_object()->find("edges")->as_list()->size(), 2u);
}

// A check that fails at its `fail_at`-th call (never with 0), counting calls.
class CountingCheck final : public ResolutionCheck {
 public:
  explicit CountingCheck(std::uint64_t fail_at = 0) : fail_at_(fail_at) {}
  std::uint64_t calls() const { return calls_; }

 private:
  // The base class counts the values and calls this once per full interval; this override only
  // counts those calls.
  Status check() override {
    ++calls_;
    // The count is raised before the comparison, so it is at least 1 and a fail_at_ of 0 is not
    // met. Equality makes just one call fail: a resolution that carried on would raise the count
    // past it.
    if (calls_ == fail_at_) return fail(error::make_error(error::TraverserError::Cancelled{0}));
    return {};
  }

  std::uint64_t fail_at_;
  std::uint64_t calls_ = 0;
};

// Answers large enough for several checks, each of one composite kind: a
// failing check ends the resolution at whichever check it is, at once, with
// its own error; one that never fails changes nothing of the answer. A
// shape has `values` parts, each counted once.
TEST_F(ResolutionTest, AChecksFailureEndsTheResolutionWhereverItFalls) {
  // Two full intervals and a remainder: the 300 extra values must not cause a third check.
  constexpr std::size_t kWide = 2 * ResolutionCheck::kValuesPerCheck + 300;
  const auto wide = [&](auto make) {
    value::TraverserValueList items;
    for (std::size_t i = 0; i < kWide; ++i) items.push_back(make(i));
    return items;
  };
  // The keys are built once and shared by each record made from them, one key per value, so that
  // none is dropped.
  const auto keys = std::make_shared<const value::RecordKeys>([&] {
    value::RecordKeys k;
    for (std::size_t i = 0; i < kWide; ++i) k.push_back(ShortString("k" + std::to_string(i)));
    return k;
  }());
  const auto big_graph = [] {
    TraversalGraph big;
    // The vertices have no edges, so the export has exactly kWide parts to count.
    for (std::size_t i = 0; i < kWide; ++i) big.add_vertex_record(std::to_string(i), {}, {});
    return SharedGraph::make(std::move(big));
  }();
  const struct {
    const char* name;
    std::function<TV()> make;
    std::size_t values;
  } shapes[] = {
      {"a list of numbers", [&] { return TV::array(wide([](std::size_t i) { return CI(static_cast<std::int64_t>(i)); })); },
       kWide},
      {"a list of vertices", [&] { return TV::array(wide([&](std::size_t) { return TV::vertex(V("1")); })); }, kWide},
      {"one long path", [&] {
         value::TraverserPath path;
         for (std::size_t i = 0; i < kWide; ++i) path.steps.push_back(value::TraverserPathStep{TV::edge(E("0")), std::nullopt});
         return TV::path(std::move(path));
       }, kWide},
      {"a record", [&] { return TV::record(keys, wide([](std::size_t) { return CS("x"); })); }, kWide},
      {"a map", [&] {
         value::TraverserValueMap m;
         // Keys count as well as values, hence two parts per entry.
         for (std::size_t i = 0; i < kWide; ++i) m.insert(CI(static_cast<std::int64_t>(i)), TV::vertex(V("2")));
         return TV::object(std::move(m));
       }, 2 * kWide},
      {"lists of entries in lists", [&] {
         // Each item counts five parts: the inner list, the entry, its key, the list that is its
         // value, and the number in that list.
         return TV::array(wide([](std::size_t i) {
           return TV::array({TV::entry(CS("k"), TV::array({CI(static_cast<std::int64_t>(i))}))});
         }));
       }, 5 * kWide},
      {"a graph's export", [&] { return TV::graph(big_graph); }, kWide},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const TV v = shape.make();
    const std::string unchecked = Text(v);
    CountingCheck counting;
    const Value checked = Must(resolve_plain_value(g_, v, &counting));
    EXPECT_EQ(value::value_text(checked), unchecked);
    const std::uint64_t checks = counting.calls();
    // The division rounds down, so an unfinished interval brings no check. The map, for instance,
    // has four intervals and 600 values over, which gives four.
    ASSERT_EQ(checks, shape.values / ResolutionCheck::kValuesPerCheck);
    // Each possible failing call is tried with a fresh check, since the count lives in the object.
    for (std::uint64_t k = 1; k <= checks; ++k) {
      SCOPED_TRACE(k);
      CountingCheck failing(k);
      const Result<Value> r = resolve_plain_value(g_, v, &failing);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error()->kind(), error::TraverserErrorKind::kCancelled);
      // A count of exactly k shows that no further check was made once this one had failed.
      EXPECT_EQ(failing.calls(), k);
    }
  }
}

// The count runs across resolutions: an answer of many small composites is
// checked as often as one large one.
TEST_F(ResolutionTest, OneCheckCountsAcrossTheResolutionsOfAnAnswer) {
  CountingCheck check;
  // A hundred references to one vertex count as a hundred values, even though the element is the
  // same each time.
  const TV hundred = TV::array(value::TraverserValueList(100, TV::vertex(V("1"))));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(resolve_plain_value(g_, hundred, &check).has_value());
  // 30 lists of 100 make 3,000 values and two checks, although no single list is long enough to
  // cause one.
  EXPECT_EQ(check.calls(), 2u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(resolve_plain_value(g_, hundred, &check).has_value());
  // The remainder carries over: 200 more values bring the total to 3,200 and the third check. Both
  // expectations hold only for an interval of 1,001 to 1,066 values, so a change of
  // kValuesPerCheck may need new numbers here.
  EXPECT_EQ(check.calls(), 3u);
}

}  // namespace
}  // namespace knotwarden::graph
