// Every graph write under each schema mode: what passes, what is refused
// with which message, and that a refusal leaves the element as it was.
#include "knotwarden/graph/schema/schema_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_operations.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::graph::schema {
namespace {

using value::Value;

// The text names no mode, so one schema serves all three: Fixture sets the mode after parsing. Two
// levels have a required member, "name" on a person and "city" inside "address", so both top-level
// and nested requirements can be broken. No node says whether it admits undeclared keys, which
// leaves that answer to the mode.
constexpr std::string_view kWriteSchema = R"({"vertices":{
  "person":{"schema":{"type":"object","properties":{
     "name":{"type":"string","minLength":1},
     "age":{"type":"integer"},
     "score":{"type":"number"},
     "uid":{"type":"string","format":"uuid"},
     "address":{"type":"object","properties":{"city":{"type":"string"},"zip":{"type":"string","format":"uuid"}},"required":["city"]},
     "tags":{"type":"array","items":{"type":"string"}}},
   "required":["name"]}},
  "city":{}},
 "edges":{"lives":{"connections":[{"from":"person","to":"city"}],"schema":{"type":"object","properties":{"since":{"type":"integer"}}}}}})";

// A graph holding p1 (person), c1 (city), an edge e1 lives p1 -> c1, and x1
// with an undeclared label, under kWriteSchema in the given mode.
struct Fixture {
  TraversalGraph g;
  // Handles into `g`, set once by the constructor. Under closed mode `other` outlives its vertex,
  // so a test that uses it must first ask whether `g.vertex(other)` still finds one.
  ElementRef person, city, other, edge;

  // The elements go in before the schema does, so they have to fit it already: p1 gets both the
  // required name and an address with its required city, and e1 runs from person to city, the one
  // declared connection.
  explicit Fixture(SchemaMode mode) {
    PropertyMap p;
    p.insert("name", value::string_value_from_text("ann"));
    p.insert("address", Value::object([] {
                PropertyMap a;
                a.insert("city", value::string_value_from_text("Oslo"));
                return a;
              }()));
    person = *g.add_vertex(ShortString("p1"), {ShortString("person")}, std::move(p));
    city = *g.add_vertex(ShortString("c1"), {ShortString("city")}, {});
    other = *g.add_vertex(ShortString("x1"), {ShortString("thing")}, {});
    edge = *g.add_edge(ShortString("e1"), ShortString("lives"), person, city, {});
    auto s = parse_schema_text(kWriteSchema);
    EXPECT_TRUE(s.has_value());
    // Replaces whatever mode the reader chose for a text that states none. It has to happen before
    // the schema is moved into the graph below.
    s->mode = mode;
    // x1 has an undeclared label: under closed it is installed without it.
    if (mode == SchemaMode::kClosed) {
      EXPECT_TRUE(g.remove_vertex(other).has_value());
    }
    EXPECT_TRUE(set_graph_schema(g, std::move(*s)).has_value());
  }

  // Compact JSON text of a vertex's current properties. Taking it before and after a write turns
  // "nothing changed" into one string comparison, nested members included.
  std::string props_of(ElementRef v) const {
    const VertexRecord* r = g.vertex(v);
    return *value::value_to_json_text_compact(Value::object(r->properties));
  }
};

// Folds success and failure into one string, so a table can hold "ok" or the exact error message
// in the same column and compare either with a single EXPECT_EQ.
std::string Outcome(const Status& s) { return s.has_value() ? "ok" : s.error()->message(); }
// The same folding for operations that return a value, such as add_vertex. The value itself is
// dropped, as only acceptance or the message matters to the tables.
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r.has_value() ? "ok" : r.error()->message();
}

TEST(SchemaChecksTest, PropertyWritesUnderEachMode) {
  // One write and the outcome expected of it under each mode. `write` runs against a fresh Fixture
  // for each of the three modes, so it must not consume what it captured.
  struct Case {
    std::string_view name;
    std::function<Status(Fixture&)> write;
    std::string_view none, open, closed;
  };
  // Builds a write of one property on p1. The value is captured by copy and copied again on each
  // call, so all three modes write the same thing. The key is only a view, which is enough for the
  // string literals passed here.
  const auto set = [](std::string_view key, Value v) {
    return [key, v](Fixture& f) { return f.g.set_vertex_property(f.person, ShortString(key), v); };
  };
  // Top-level messages name the property directly ('person.age'), while those for something deeper
  // carry a path from '$' ('person.$.tags[1]', counted from zero). Open and closed differ only for
  // undeclared keys; declared ones are held to their type and constraints in both. The float64
  // case uses 2^53 + 1 = 9007199254740993, the first positive integer a double cannot hold.
  const Case cases[] = {
      {"declared, right type", set("age", Value::integer(3)), "ok", "ok", "ok"},
      {"declared, wrong type", set("age", value::string_value_from_text("x")), "ok",
       "Type mismatch on vertex 'person.age': expected int64, got string",
       "Type mismatch on vertex 'person.age': expected int64, got string"},
      {"constraint", set("name", value::string_value_from_text("")), "ok",
       "Constraint violation on 'person.name': length >= 1 (actual: length 0)",
       "Constraint violation on 'person.name': length >= 1 (actual: length 0)"},
      {"undeclared key", set("nick", Value::integer(1)), "ok", "ok",
       "Undeclared property 'nick' on vertex 'person' is not declared and not admitted by the schema"},
      {"uuid text refused", set("uid", value::string_value_from_text("not-a-uuid")), "ok",
       "Cannot store \"not-a-uuid\" in vertex 'person.uid' declared as uuid: not a canonical UUID (8-4-4-4-12 lowercase hex)",
       "Cannot store \"not-a-uuid\" in vertex 'person.uid' declared as uuid: not a canonical UUID (8-4-4-4-12 lowercase hex)"},
      {"integer too large for float64", set("score", Value::integer((std::int64_t{1} << 53) + 1)), "ok",
       "Cannot store 9007199254740993 in vertex 'person.score' declared as float64: integer cannot be represented exactly as float64",
       "Cannot store 9007199254740993 in vertex 'person.score' declared as float64: integer cannot be represented exactly as float64"},
      {"smallest int64 for float64", set("score", Value::integer(INT64_MIN)), "ok",
       "Cannot store -9223372036854775808 in vertex 'person.score' declared as float64: integer cannot be represented exactly as float64",
       "Cannot store -9223372036854775808 in vertex 'person.score' declared as float64: integer cannot be represented exactly as float64"},
      {"nested member wrong type",
       set("address", Value::object([] {
             PropertyMap a;
             // The whole address is replaced here, yet the refusal must point at the member inside
             // it that has the wrong type, not at the address.
             a.insert("city", Value::integer(1));
             return a;
           }())),
       "ok", "Type mismatch on vertex 'person.$.address.city': expected string, got int64",
       "Type mismatch on vertex 'person.$.address.city': expected string, got int64"},
      {"nested required missing", set("address", Value::object(PropertyMap())), "ok",
       "Missing required property '$.address.city' on vertex 'person'",
       "Missing required property '$.address.city' on vertex 'person'"},
      {"list item", set("tags", Value::list({value::string_value_from_text("a"), Value::integer(2)})), "ok",
       "Type mismatch on vertex 'person.$.tags[1]': expected string, got int64",
       "Type mismatch on vertex 'person.$.tags[1]': expected string, got int64"},
      {"remove required", [](Fixture& f) { return f.g.remove_vertex_property(f.person, "name"); }, "ok",
       "Cannot remove required property 'name' from vertex 'person'",
       "Cannot remove required property 'name' from vertex 'person'"},
      {"remove optional", [](Fixture& f) { return f.g.remove_vertex_property(f.person, "address"); }, "ok", "ok",
       "ok"},
      {"nested write",
       [](Fixture& f) {
         // Unlike the whole-object write above, this one reaches into the address p1 already has.
         // The message is expected to be the same for both routes.
         return f.g.set_vertex_property_path(f.person, *value::parse_json_path("$.address.city"), Value::integer(5));
       },
       "ok", "Type mismatch on vertex 'person.$.address.city': expected string, got int64",
       "Type mismatch on vertex 'person.$.address.city': expected string, got int64"},
      {"nested coercion refused",
       [](Fixture& f) {
         // p1's address has no zip yet, so this write would create the member. The text is a
         // string, as declared, but it fails the conversion to a UUID, hence "Cannot store" and
         // not a type mismatch.
         return f.g.set_vertex_property_path(f.person, *value::parse_json_path("$.address.zip"),
                                             value::string_value_from_text("nope"));
       },
       "ok",
       "Cannot store \"nope\" in vertex 'person.$.address.zip' declared as uuid: not a canonical UUID (8-4-4-4-12 lowercase hex)",
       "Cannot store \"nope\" in vertex 'person.$.address.zip' declared as uuid: not a canonical UUID (8-4-4-4-12 lowercase hex)"},
      {"nested undeclared member",
       [](Fixture& f) {
         // An undeclared member inside a declared object follows the same rule as an undeclared
         // top-level key: admitted under open, refused under closed, with the full path in the
         // message.
         return f.g.set_vertex_property_path(f.person, *value::parse_json_path("$.address.extra"), Value::integer(5));
       },
       "ok", "ok", "Undeclared property '$.address.extra' on vertex 'person' is not declared and not admitted by the schema"},
      {"nested removal of a required member",
       [](Fixture& f) { return f.g.remove_vertex_property_path(f.person, *value::parse_json_path("$.address.city")); },
       "ok", "Missing required property '$.address.city' on vertex 'person'",
       "Missing required property '$.address.city' on vertex 'person'"},
      {"undeclared label's element", [](Fixture& f) {
         // Fixture removes x1 under closed mode, so there is nothing to write to and a default
         // Status, which reads as "ok", stands in. Under none and open the write really runs, and
         // passes because no schema applies to the label "thing".
         if (!f.g.vertex(f.other)) return Status{};
         return f.g.set_vertex_property(f.other, ShortString("anything"), Value::integer(1));
       }, "ok", "ok", "ok"},
  };
  for (const SchemaMode mode : {SchemaMode::kNone, SchemaMode::kOpen, SchemaMode::kClosed}) {
    for (const Case& c : cases) {
      // A new graph for each case and mode keeps accepted writes from leaking into later cases.
      // Without it, "remove optional" would drop the address that the nested writes after it
      // depend on.
      Fixture f(mode);
      const std::string before = f.props_of(f.person);
      const std::string got = Outcome(c.write(f));
      const std::string_view want = mode == SchemaMode::kNone ? c.none : mode == SchemaMode::kOpen ? c.open : c.closed;
      EXPECT_EQ(got, want) << c.name << " (mode " << static_cast<int>(mode) << ")";
      // Accepted writes are meant to change p1, so the snapshot is compared only after a refusal.
      // This catches a write that was partly applied before its check failed.
      if (got != "ok") {
        EXPECT_EQ(f.props_of(f.person), before) << c.name;
      }
    }
  }
}

TEST(SchemaChecksTest, CoercionConvertsWhereTheSchemaSays) {
  Fixture f(SchemaMode::kOpen);
  // Lowercase hex in groups of 8-4-4-4-12, the canonical form. The same digits in uppercase are
  // refused further down, so letter case alone decides.
  const std::string uuid = "550e8400-e29b-41d4-a716-446655440000";
  ASSERT_TRUE(f.g.set_vertex_property(f.person, ShortString("uid"), value::string_value_from_text(uuid)));
  ASSERT_TRUE(f.g.set_vertex_property(f.person, ShortString("score"), Value::integer(3)));
  // Fetched after both writes, so it shows what was stored and not what was passed in. It is not
  // used again after the later writes to the graph.
  const PropertyMap& p = f.g.vertex(f.person)->properties;
  // The write passed text; finding a UUID here proves that the converted value was stored, not
  // merely that the text was accepted.
  EXPECT_TRUE(p.find("uid")->is_uuid());
  EXPECT_EQ(p.find("score")->as_float(), 3.0);
  // Uppercase UUID text is not canonical.
  EXPECT_FALSE(f.g.set_vertex_property(f.person, ShortString("uid"),
                                       value::string_value_from_text("550E8400-E29B-41D4-A716-446655440000")));
  // A new vertex's properties are converted before they are stored.
  PropertyMap props;
  props.insert("name", value::string_value_from_text("bo"));
  // -2^53 converts to a double exactly, so it must be accepted. With the refusal of 2^53 + 1 in
  // the table above, this shows that exactness is what counts, not size alone.
  props.insert("score", Value::integer(-9007199254740992));
  const ElementRef v = *f.g.add_vertex(ShortString("p2"), {ShortString("person")}, std::move(props));
  EXPECT_EQ(f.g.vertex(v)->properties.find("score")->as_float(), -9007199254740992.0);
}

TEST(SchemaChecksTest, ElementsAndLabelsUnderEachMode) {
  struct Case {
    std::string_view name;
    // Returns the folded string and not a Status, because the operations in this table have
    // different result types: adding an element yields a handle, changing a label does not.
    std::function<std::string(Fixture&)> write;
    std::string_view none, open, closed;
  };
  // Labels and properties are captured by copy and handed over as copies on each call, so the
  // second and third modes do not find them moved from. The id is left out with nullopt.
  const auto add_vertex = [](LabelList labels, PropertyMap props) {
    return [labels, props](Fixture& f) {
      return Outcome(f.g.add_vertex(std::nullopt, labels, props));
    };
  };
  // Satisfies person's required name, so that in the case with an extra undeclared label the label
  // is the only thing that can be refused.
  PropertyMap named;
  named.insert("name", value::string_value_from_text("x"));
  // Connections and undeclared labels are enforced only under closed, whereas a missing required
  // property is refused under open as well. Dropping c1's only label leaves it with none, so
  // closed mode answers with the unlabelled-vertex message and not one about the edge's
  // connection.
  const Case cases[] = {
      {"vertex without labels", add_vertex({}, {}), "ok", "ok",
       "Unknown vertex label '<unlabeled>' is not declared in the closed schema"},
      {"vertex with an undeclared label", add_vertex({ShortString("alien")}, {}), "ok", "ok",
       "Unknown vertex label 'alien' is not declared in the closed schema"},
      {"declared and undeclared label", add_vertex({ShortString("person"), ShortString("alien")}, named), "ok",
       "ok", "Unknown vertex label 'alien' is not declared in the closed schema"},
      {"person without its required name", add_vertex({ShortString("person")}, {}), "ok",
       "Missing required property 'name' on vertex 'person'", "Missing required property 'name' on vertex 'person'"},
      {"edge to an admitted endpoint",
       [](Fixture& f) { return Outcome(f.g.add_edge(std::nullopt, ShortString("lives"), f.person, f.city, {})); },
       "ok", "ok", "ok"},
      {"edge between disallowed endpoints",
       [](Fixture& f) { return Outcome(f.g.add_edge(std::nullopt, ShortString("lives"), f.city, f.person, {})); },
       "ok", "ok", "Disallowed edge connection: '(:city)-[:lives]->(:person)' is not defined in schema"},
      {"edge without a label",
       [](Fixture& f) { return Outcome(f.g.add_edge(std::nullopt, std::nullopt, f.person, f.city, {})); }, "ok",
       "ok", "Unknown edge label '<unlabeled>' is not declared in the closed schema"},
      {"edge property of the wrong type",
       [](Fixture& f) {
         // e1 has no properties beforehand. The digits arrive as text, and text is not turned into
         // an integer for a property declared as one, so this is a type mismatch.
         return Outcome(f.g.set_edge_property(f.edge, ShortString("since"), value::string_value_from_text("1999")));
       },
       "ok", "Type mismatch on edge 'lives.since': expected int64, got string",
       "Type mismatch on edge 'lives.since': expected int64, got string"},
      {"add a label the properties do not fit",
       [](Fixture& f) { return Outcome(f.g.add_vertex_label(f.city, ShortString("person"))); }, "ok",
       "Missing required property 'name' on vertex 'person'", "Missing required property 'name' on vertex 'person'"},
      {"drop a label an edge needs",
       [](Fixture& f) { return Outcome(f.g.drop_vertex_label(f.city, "city")); }, "ok", "ok",
       "Unknown vertex label '<unlabeled>' is not declared in the closed schema"},
      {"relabel an edge to an undeclared label",
       [](Fixture& f) { return Outcome(f.g.set_edge_label(f.edge, ShortString("visits"))); }, "ok", "ok",
       "Unknown edge label 'visits' is not declared in the closed schema"},
  };
  for (const SchemaMode mode : {SchemaMode::kNone, SchemaMode::kOpen, SchemaMode::kClosed}) {
    for (const Case& c : cases) {
      Fixture f(mode);
      const std::uint64_t vertices = f.g.live_vertex_count();
      const std::uint64_t edges = f.g.live_edge_count();
      // A copy, not a reference into the record: the write under test may alter that very list,
      // and the comparison would then see the change on both sides.
      const LabelList city_labels = f.g.vertex(f.city)->labels;
      const std::string got = c.write(f);
      const std::string_view want = mode == SchemaMode::kNone ? c.none : mode == SchemaMode::kOpen ? c.open : c.closed;
      EXPECT_EQ(got, want) << c.name << " (mode " << static_cast<int>(mode) << ")";
      if (got != "ok") {  // the refused write changed nothing
        EXPECT_EQ(f.g.live_vertex_count(), vertices) << c.name;
        EXPECT_EQ(f.g.live_edge_count(), edges) << c.name;
        // The label list covers the cases that add or drop a label on c1, and the edge label below
        // covers the relabelling of e1. The counts above would miss both, as neither adds nor
        // removes an element.
        EXPECT_EQ(f.g.vertex(f.city)->labels, city_labels) << c.name;
        EXPECT_EQ(*f.g.edge_label_text(f.g.edge(f.edge)->label), "lives") << c.name;
      }
    }
  }
}

TEST(SchemaChecksTest, NumbersAgainstBoundsCompareExactly) {
  TraversalGraph g;
  // Declaring both integer and number matters: where only number is declared, an integer is
  // converted to a float first, and 9007199254740993 would be refused there before it reached the
  // bound. The maximum is 2^53.
  auto s = parse_schema_text(
      R"({"mode":"open","vertices":{"p":{"schema":{"type":"object","properties":{"n":{"type":["integer","number"],"maximum":9007199254740992.0}}}}}})");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(set_graph_schema(g, std::move(*s)));
  const ElementRef v = *g.add_vertex(ShortString("v"), {ShortString("p")}, {});
  // Exactly equal to the maximum, which must pass, since the bound is inclusive.
  EXPECT_TRUE(g.set_vertex_property(v, ShortString("n"), Value::integer(9007199254740992)));
  // As a float this integer rounds to the bound; exactly it lies above it.
  EXPECT_EQ(Outcome(g.set_vertex_property(v, ShortString("n"), Value::integer(9007199254740993))),
            "Constraint violation on 'p.n': value <= 9007199254740992 (actual: 9007199254740993)");
  // NaN compares false with every number, so a check written only as "greater than the maximum"
  // would let it through. It has to count as a violation.
  EXPECT_EQ(Outcome(g.set_vertex_property(v, ShortString("n"), Value::float64(std::nan("")))),
            "Constraint violation on 'p.n': value <= 9007199254740992 (actual: NaN)");
}

}  // namespace
}  // namespace knotwarden::graph::schema
