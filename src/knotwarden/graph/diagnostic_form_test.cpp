/*
 * Pins the exact diagnostic text of traverser values, paths and schemas, and the locking behind
 * the graph variant. The first two tests compare whole strings, flat and nested, so a changed
 * space or quote fails them. The other two print shared graphs, once with no guard held and once
 * under guards of the same thread, and then probe the lock to show that nothing stayed held.
 */
#include "knotwarden/graph/diagnostic_form.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/value/path_step.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::graph {
namespace {

using value::EdgeRef;
using value::TraverserValue;
using value::Value;
using value::VertexRef;
using TV = TraverserValue;
using value::test_values::CI;
using value::test_values::CS;


// A schema value that holds the graph's record, as the schema code's payload
// will.
class RecordSchema final : public value::SchemaPayload {
 public:
  explicit RecordSchema(GraphSchema s) : schema_(std::move(s)) {}
  // The copy goes through clone_schema, as the record is duplicated elsewhere in these tests, and
  // the clone owns its own schema.
  std::unique_ptr<value::SchemaPayload> clone() const override {
    return std::make_unique<RecordSchema>(clone_schema(schema_));
  }
  // Equality, hash and document are fixed answers that the printing tests do not depend on; even
  // an object compared with itself is unequal here.
  bool equals(const value::SchemaPayload&) const override { return false; }
  void hash_into(base::Fnv1a&) const override {}
  Value document() const override { return Value(); }
  void write_diagnostic(std::string& out) const override { write_diag(out, schema_); }

 private:
  GraphSchema schema_;
};

TEST(DiagnosticForm, EveryVariantByteForByte) {
  // The keys are out of alphabetical order on purpose of the check: the expected text keeps "b"
  // before "a", so sorting them would fail.
  auto keys = std::make_shared<const value::RecordKeys>(value::RecordKeys{"b", "a"});
  GraphSchema closed;
  closed.mode = SchemaMode::kClosed;
  // Gives the schema case its Some(7); the default schema in the table covers None for both mode
  // and meta.
  closed.meta = Value::integer(7);

  const std::pair<TV, std::string> cases[] = {
      {CI(1), "Computed(1, None)"},
      {TV::computed(Value::string("x"), VertexRef{2, 3}), "Computed(\"x\", Some(v[2#3]))"},
      {TV::vertex_property("na\"me", VertexRef{1, 1}, false),
       "VertexProperty(\"na\\\"me\", v[1#1])"},
      {TV::vertex(VertexRef{0, 4}), "Vertex(v[0#4])"},
      {TV::edge(EdgeRef{5, 1}), "Edge(e[5#1])"},
      {TV::edge_property("w", EdgeRef{5, 2}, true), "EdgeProperty(\"w\", e[5#2])"},
      {TV::path_property("$.a", Value::float64(1.5)), "PathProperty(\"$.a\", 1.5)"},
      {TV::record(keys, {CI(1), CS("z")}),
       "Record { keys: [\"b\", \"a\"], values: [Computed(1, None), Computed(\"z\", None)] }"},
      {TV::entry(CS("k"), TV::vertex(VertexRef{1, 1})),
       "Entry(Computed(\"k\", None), Vertex(v[1#1]))"},
      {TV::array({}), "Array([])"},
      {TV::schema(std::make_unique<RecordSchema>(GraphSchema{})),
       "Schema(GraphSchema { mode: None, meta: None, vertices: {}, edges: {} })"},
      {TV::schema(std::make_unique<RecordSchema>(clone_schema(closed))),
       "Schema(GraphSchema { mode: Closed, meta: Some(7), vertices: {}, edges: {} })"},
      {TV::graph(SharedGraph::make()), "Graph { vertices: 0, edges: 0 }"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(diag(v), text);
}

TEST(DiagnosticForm, NestedPathArrayAndObject) {
  value::TraverserValueMap m;
  // The expected text lists "name" before the vertex key, in the order of these two inserts.
  m.insert(CS("name"), TV::array({CI(1), TV::edge(EdgeRef{0, 1})}));
  m.insert(TV::vertex(VertexRef{3, 1}), TV::computed(Value::null()));

  value::TraverserPath path;
  // The three steps cover the label forms: two labels, no list at all (None), and a list that is
  // present but empty (Some([])).
  path.steps.push_back({TV::vertex(VertexRef{1, 1}), std::vector<value::ShortString>{"a", "b"}});
  path.steps.push_back({TV::object(std::move(m)), std::nullopt});
  path.steps.push_back({CI(2), std::vector<value::ShortString>{}});

  EXPECT_EQ(diag(TV::array({TV::path(std::move(path))})),
            "Array([Path(TraverserPath { steps: ["
            "TraverserPathStep { value: Vertex(v[1#1]), label: Some([\"a\", \"b\"]) }, "
            "TraverserPathStep { value: Object({Computed(\"name\", None): "
            "Array([Computed(1, None), Edge(e[0#1])]), Vertex(v[3#1]): Computed(null, None)}), "
            "label: None }, "
            "TraverserPathStep { value: Computed(2, None), label: Some([]) }] })])");
}

TEST(DiagnosticForm, GraphVariantReleasesTheReadLock) {
  auto g = SharedGraph::make(build_modern_graph());
  EXPECT_EQ(diag(TV::graph(g)), "Graph { vertices: 6, edges: 6 }");
  // A read guard left behind by diag would keep this exclusive lock from being taken. No guard
  // object owns the lock, so it is released by hand on the next line.
  ASSERT_TRUE(g->lock().try_lock());
  g->lock().unlock();
}

TEST(DiagnosticForm, GraphVariantReadsThroughTheGuardItsThreadHolds) {
  auto g = SharedGraph::make(build_modern_graph());
  auto other = SharedGraph::make();
  {
    // Printing under our own write must neither wait for ourselves nor show
    // stale counts.
    const WriteGuard w = g->write();
    // Raises the count from 6 to 7 while the write guard is held; the 7 expected below shows that
    // the print reads the live graph.
    w->add_vertex_record("x", {}, {});
    // A second graph under a read guard makes the thread hold two at once, so the lookup has to
    // pick the right one.
    const ReadGuard r = other->read();
    EXPECT_EQ(diag(TV::graph(g)), "Graph { vertices: 7, edges: 6 }");
    EXPECT_EQ(diag(TV::graph(other)), "Graph { vertices: 0, edges: 0 }");
  }
  {
    // Guards released out of order leave the thread's list intact.
    auto first = std::make_unique<ReadGuard>(*g);
    // `first` sits in a unique_ptr so that it can go while `second` stands; plain locals would be
    // released in reverse order.
    const ReadGuard second(*other);
    first.reset();
    EXPECT_EQ(graph_held_by_this_thread(*g), nullptr);
    EXPECT_NE(graph_held_by_this_thread(*other), nullptr);
  }
  // `second` ended with its block, so the thread holds neither graph now, and the lock of the
  // first can be taken below.
  EXPECT_EQ(graph_held_by_this_thread(*other), nullptr);
  ASSERT_TRUE(g->lock().try_lock());
  g->lock().unlock();
}

}  // namespace
}  // namespace knotwarden::graph
