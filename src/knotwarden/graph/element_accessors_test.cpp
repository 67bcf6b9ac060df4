/*
 * Checks what each kind of traverser value answers when asked for its id, its label, a key, a JSON
 * path or a by() projection, using a small sample graph and comparing results as text. The fixture
 * supplies a fresh graph for each test, turns ids into references and renders a value, an absent
 * value and an error as three different strings. Tests extend that graph with their own elements,
 * and those that remove a vertex do so near their end, because references taken earlier go stale
 * and only the closing checks expect that. The last two tests store compressed strings, first
 * intact and then undecodable, to separate the readers that hand out plain text from the one that
 * hands over the stored value.
 */
#include "knotwarden/graph/element_accessors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::graph {
namespace {

using namespace value::test_values;

using value::TraverserValue;
using TV = TraverserValue;


// "<text>", "none", or "error: <message>".
std::string ShowText(const TextResult& r) {
  // The error has to be ruled out first, because the optional exists only inside a successful
  // result. The text comes back unquoted, so a text reading "none" would look the same as no text;
  // no sample here uses one.
  if (!r.has_value()) return "error: " + r.error()->message();
  if (!r->has_value()) return "none";
  // Copies the text while r is still alive, since the view may be borrowed from the graph or from
  // storage inside the result.
  return std::string((*r)->view());
}

// GoogleTest constructs a new fixture object for every test, so vertices added or removed in one
// test are not seen by another.
class AccessorTest : public ::testing::Test {
 protected:
  AccessorTest() : g_(build_modern_graph()) {}

  // The id must name a vertex present in the graph, as the lookup result is dereferenced directly.
  // Tests that need a stale reference therefore take it before the removal.
  value::VertexRef V(std::string_view id) { return to_vertex_ref(*g_.vertex_by_id(id)); }
  value::EdgeRef E(std::string_view id) { return to_edge_ref(*g_.edge_by_id(id)); }
  // The projection as its resolved text form, "none", or "error: ...".
  std::string Show(const Projection& p) {
    // Tested in the order error, none, value, because each later step dereferences what the
    // earlier one established.
    if (!p.has_value()) return "error: " + p.error()->message();
    if (!p->has_value()) return "none";
    // References are resolved against the graph before printing, so a property reference shows its
    // stored value. Strings come out quoted here, which keeps the text "6" apart from the number 6
    // and a stored "none" apart from no value.
    auto r = resolve_plain_value(g_, **p);
    // A projection that succeeded but whose value does not resolve gets its own word, so it cannot
    // pass for either "none" or an expected error.
    return r.has_value() ? value::value_text(*r) : "unresolved";
  }
  std::string ShowPath(const TV& v, std::string_view path) {
    auto parsed = value::parse_json_path(path);
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns a string. The path must be well formed, since the next step
    // dereferences it.
    EXPECT_TRUE(parsed.has_value());
    return Show(project_by_json_path(g_, v, *parsed));
  }

  TraversalGraph g_;
};

TEST_F(AccessorTest, IdsAndLabels) {
  // Two labels in a fixed order: the label checks expect the first, "person", and "employee" never
  // shows.
  const auto employee = to_vertex_ref(*g_.add_vertex(ShortString("x"), {"person", "employee"}, PropertyMap()));
  const auto bare = to_vertex_ref(*g_.add_vertex(ShortString("y"), {}, PropertyMap()));
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::vertex(employee))), "person");
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::vertex(bare))), "none");
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, TV::vertex(V("1")))), "1");
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, TV::edge(E("2")))), "2");
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::edge(E("2")))), "knows");
  // An edge without a label, looping from the bare vertex to itself; it answers none, as the
  // vertex without labels does.
  const auto unlabelled = to_edge_ref(*g_.add_edge(ShortString("u"), std::nullopt, to_element_ref(bare),
                                                  to_element_ref(bare), PropertyMap()));
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::edge(unlabelled))), "none");

  // Properties: a property element's label is its key; a value under "label"
  // or "id" reads through its element.
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::vertex_property("name", V("1"), false))), "name");
  // The key "label" in token form is not treated as a property name: the answer is the first label
  // of the vertex it refers to.
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::vertex_property("label", employee, value::PropertyRefForm::kToken))), "person");
  // The same property as the "name" check above, but with the flag true it stands for the value
  // "marko", and a plain value has no label.
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::vertex_property("name", V("1"), true))), "none");
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, TV::vertex_property("id", V("4"), value::PropertyRefForm::kToken))), "4");
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::edge_property("label", E("1"), value::PropertyRefForm::kToken))), "created");
  // Passing false gives a vertex property its key as label, but an edge property has none even
  // then.
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::edge_property("weight", E("1"), false))), "none");
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::path_property("p", Value::integer(1)))), "p");

  // Records resolve any value; objects only lend computed strings for "id".
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, Rec({"id", "name"}, {CS("r1"), CS("n")}))), "r1");
  // The field exists but holds the number 7, and an id must be text: the answer is none, not "7".
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, Rec({"id", "name"}, {CI(7), CS("n")}))), "none");
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, Rec({"name"}, {CS("n")}))), "none");
  // The field is a reference to vertex 1's name, so the record's id is the stored text it resolves
  // to.
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, Rec({"id"}, {TV::vertex_property("name", V("1"), true)}))),
            "marko");
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, TObj({{CS("id"), TV::vertex(V("1"))}}))), "none");
  // An object's "label" is less strict than its "id": a property reference is followed to its text
  // here, so vertex 2's name answers.
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TObj({{CS("label"), TV::vertex_property("name", V("2"), true)}}))),
            "vadas");
  // A string is not looked up as an id, although a vertex "1" exists.
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, CS("1"))), "none");

  // Stale elements fail where an id or a label is read.
  const auto vadas = V("2");
  // The removal comes after the object check that reads vertex 2's name, and after the reference
  // was taken, so that the checks below hold a reference to a vertex that is gone.
  ASSERT_TRUE(g_.remove_vertex(to_element_ref(vadas)).has_value());
  const std::string gone =
      "error: The vertex was removed earlier in this query; its id, label and value are no longer "
      "available";
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, TV::vertex(vadas))), gone);
  EXPECT_EQ(ShowText(label_of_traverser_value(g_, TV::vertex(vadas))), gone);
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, TV::vertex_property("id", vadas, value::PropertyRefForm::kToken))), gone);
  // ... and a record whose field fails to resolve gives no text.
  EXPECT_EQ(ShowText(id_of_traverser_value(g_, Rec({"id"}, {TV::vertex(vadas)}))), "none");
}

TEST_F(AccessorTest, TokenProjectionsAndTheirRefusals) {
  // The flag false makes this the property element itself, which has a key and a value; with true
  // it would stand for "marko" alone and T.value would refuse it.
  const TV name_element = TV::vertex_property("name", V("1"), false);
  EXPECT_EQ(Show(project_by_id(g_, name_element)),
            "error: Query execution error: property elements have no id in Knotwarden: a vertex "
            "property is identified by its vertex id and key");
  EXPECT_EQ(Show(project_by_label(g_, name_element)), "\"name\"");
  // The bare accessor answers none for an edge property's label, while the projection turns the
  // same question into an error.
  EXPECT_EQ(Show(project_by_label(g_, TV::edge_property("weight", E("0"), false))),
            "error: Query execution error: T.label can only be read from a vertex, an edge or a "
            "vertex property, not from a property value");
  EXPECT_EQ(Show(project_by_id(g_, CI(5))),
            "error: Query execution error: T.id can only be read from a vertex, an edge or a "
            "vertex property, not from a computed");
  EXPECT_EQ(Show(project_by_id(g_, TV::path(value::TraverserPath{}))),
            "error: Query execution error: T.id can only be read from a vertex, an edge or a "
            "vertex property, not from a path");
  const TV label_value = TV::vertex_property("label", V("3"), value::PropertyRefForm::kToken);
  EXPECT_EQ(Show(project_by_label(g_, label_value)), "\"software\"");
  // A token reference may be asked for T.id, so this is no refusal, but a reference to the label
  // holds no id and the answer is none.
  EXPECT_EQ(Show(project_by_id(g_, label_value)), "none");
  EXPECT_EQ(Show(project_by_id(g_, TV::vertex(V("6")))), "\"6\"");
  const auto err = check_element_token(CS("x"), "T.id");
  ASSERT_FALSE(err.has_value());
  // The message texts compared above do not carry the query fragment, so it is read from the typed
  // payload.
  const auto* qe = err.error()->get_if<error::TraverserError::QueryExecution>();
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->query, "by(T.id)");

  // T.value and T.key: property elements, path properties and entries only.
  EXPECT_EQ(Show(project_by_value(g_, name_element)), "\"marko\"");
  EXPECT_EQ(Show(project_by_value(g_, TV::entry(CS("k"), CI(3)))), "3");
  EXPECT_EQ(Show(project_by_value(g_, TV::path_property("p", Value::integer(8)))), "8");
  EXPECT_EQ(Show(project_by_value(g_, CS("s"))),
            "error: Cast exception: expected type [vertexProperty or edgeProperty or pathProperty "
            "or map entry], got type 'string'");
  // With the flag true the reference stands for the number, not for a property, so T.value refuses
  // it and the error names the stored value's type.
  EXPECT_EQ(Show(project_by_value(g_, TV::vertex_property("age", V("1"), true))),
            "error: Cast exception: expected type [vertexProperty or edgeProperty or pathProperty "
            "or map entry], got type 'int64'");
  // A key the vertex does not store is still a cast error rather than none, with "null" as the
  // type.
  EXPECT_EQ(Show(project_by_value(g_, TV::vertex_property("nope", V("1"), true))),
            "error: Cast exception: expected type [vertexProperty or edgeProperty or pathProperty "
            "or map entry], got type 'null'");
  EXPECT_EQ(Show(project_by_key(g_, name_element)), "\"name\"");
  EXPECT_EQ(Show(project_by_key(g_, TV::entry(CI(4), CI(3)))), "4");
  // The error calls a record "object", whereas traverser_value_kind_text calls the same value
  // "record".
  EXPECT_EQ(Show(project_by_key(g_, Rec({"a"}, {CI(1)}))),
            "error: Cast exception: expected type [vertexProperty or edgeProperty or pathProperty "
            "or map entry], got type 'object'");

  const std::vector<ShortString> person = {"person"};
  EXPECT_EQ(vertex_labels_projection_error(person)->message(),
            "Query execution error: a vertex-label list is not a projection");
  // The error is kept in a named variable so that it outlives the pointer taken from it on the
  // next line.
  const Error one = vertex_labels_projection_error(person);
  const auto* q = one->get_if<error::TraverserError::QueryExecution>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->query, "by([\"person\"])");
  std::vector<ShortString> many;
  // Labels l0 to l17. The expected query ends its listing at l15, the sixteenth, then gives an
  // ellipsis and the full count of 18.
  for (int i = 0; i < 18; ++i) many.emplace_back("l" + std::to_string(i));
  const Error eighteen = vertex_labels_projection_error(many);
  const auto* q18 = eighteen->get_if<error::TraverserError::QueryExecution>();
  ASSERT_NE(q18, nullptr);
  EXPECT_TRUE(q18->query.ends_with("\"l15\", \u2026 (18 items)])")) << q18->query;
}

TEST_F(AccessorTest, KeysAndJsonPaths) {
  // Stored properties and map entries answer; the element's own id does not.
  EXPECT_EQ(Show(project_by_property(g_, TV::vertex(V("1")), "name")), "\"marko\"");
  // The id is not a stored property, so asking for it by key finds nothing, even though T.id would
  // answer "1".
  EXPECT_EQ(Show(project_by_property(g_, TV::vertex(V("1")), "id")), "none");
  EXPECT_EQ(Show(project_by_property(g_, TV::edge(E("0")), "weight")), "0.5");
  // A record's field is resolved: a vertex comes back as its record's entries.
  EXPECT_EQ(Show(project_by_property(g_, Rec({"a", "b"}, {CI(1), TV::vertex(V("2"))}), "b")),
            "{\"name\": \"vadas\", \"age\": 27, \"label\": \"person\", \"id\": \"2\"}");
  EXPECT_EQ(Show(project_by_property(g_, TObj({{CS("a"), CI(1)}}), "a")), "1");
  EXPECT_EQ(Show(project_by_property(g_, CI(1), "a")), "none");

  PropertyMap addr;
  addr.insert("city", S("Oslo"));
  addr.insert("zips", Value::list({Value::integer(1), Value::integer(2), Value::integer(3)}));
  value::ValueMap odd;
  odd.insert(S("k"), Value::integer(5));
  // An integer key beside the text key: looking up "k" has to match the String key and yield 5,
  // not 6.
  odd.insert(Value::integer(1), Value::integer(6));
  PropertyMap props;
  props.insert("address", Value::object(std::move(addr)));
  auto added = g_.add_vertex(ShortString("p"), {"place"}, std::move(props));
  ASSERT_TRUE(added.has_value());
  const auto v = to_vertex_ref(*added);
  // Both forms of the property reference, element and value, lead into the stored object, so the
  // key is looked up among the entries of the address.
  EXPECT_EQ(Show(project_by_property(g_, TV::vertex_property("address", v, false), "city")), "\"Oslo\"");
  EXPECT_EQ(Show(project_by_property(g_, TV::vertex_property("address", v, true), "city")), "\"Oslo\"");
  EXPECT_EQ(Show(project_by_property(g_, TV::computed(Value::map(std::move(odd))), "k")), "5");
  EXPECT_EQ(Show(project_by_property(g_, TV::computed(Value::vertex(PropertyMap())), "id")), "none");

  EXPECT_EQ(ShowPath(TV::vertex(v), "$.address.city"), "\"Oslo\"");
  // Negative indexes count from the end: with three items, -1 becomes 3 - 1 = 2, the last one,
  // holding 3.
  EXPECT_EQ(ShowPath(TV::vertex(v), "$.address.zips[-1]"), "3");
  // Here 3 - 4 = -1 lies before the start, which is none; the index does not wrap round a second
  // time.
  EXPECT_EQ(ShowPath(TV::vertex(v), "$.address.zips[-4]"), "none");
  EXPECT_EQ(ShowPath(TV::vertex_property("address", v, false), "$.zips[0]"), "1");
  EXPECT_EQ(ShowPath(TV::edge(E("0")), "$.weight"), "0.5");
  // The array built from traverser values follows the same index rule as the stored list above.
  EXPECT_EQ(ShowPath(TV::array({CI(1), CI(2), CI(3)}), "$[-1]"), "3");
  EXPECT_EQ(ShowPath(TV::array({CI(1), CI(2), CI(3)}), "$[-4]"), "none");
  // One path crosses two representations: the name selects a record field, then the index enters
  // the computed list held in it.
  EXPECT_EQ(ShowPath(Rec({"a"}, {TV::computed(Value::list({Value::integer(9)}))}), "$.a[0]"), "9");
  EXPECT_EQ(ShowPath(TObj({{CS("o"), TObj({{CS("p"), CI(2)}})}}), "$.o.p"), "2");
  // Paths walk objects, maps and lists, never detached records.
  PropertyMap rec_props;
  rec_props.insert("name", S("r"));
  EXPECT_EQ(ShowPath(TV::computed(Value::vertex(std::move(rec_props))), "$.name"), "none");
  const auto rest = value::parse_json_path("$.o.p");
  ASSERT_TRUE(rest.has_value());
  // The parsed path stays in a variable because segments() is passed as a span, which does not own
  // what it points at.
  const auto walked = eval_json_path(Rec({"o"}, {TObj({{CS("p"), CI(5)}})}), rest->segments());
  ASSERT_TRUE(walked.has_value() && walked->has_value());
  EXPECT_TRUE(value::traverser_value_eq(**walked, CI(5)));
  // A number has nothing to select by name, so the walk ends in none rather than an error.
  EXPECT_EQ(Show(eval_json_path(CI(1), rest->segments())), "none");
  // An empty path selects a computed value itself and nothing else.
  EXPECT_EQ(Show(property_of_traverser_value(g_, CI(4), {})), "4");
  EXPECT_EQ(Show(property_of_traverser_value(g_, Rec({"a"}, {CI(1)}), {})), "none");
  EXPECT_EQ(Show(property_of_traverser_value(g_, TV::vertex(v), {})), "none");
  EXPECT_EQ(Show(property_of_traverser_value(g_, TV::array({CI(1)}), {})), "none");

  // A stale element gives none for keys, paths, T.value and columns.
  ASSERT_TRUE(g_.remove_vertex(to_element_ref(v)).has_value());
  // Keys and paths treat a removed vertex as having nothing to give, unlike ids and labels, which
  // report the removal as an error.
  EXPECT_EQ(Show(project_by_property(g_, TV::vertex(v), "address")), "none");
  EXPECT_EQ(ShowPath(TV::vertex(v), "$.address"), "none");
  EXPECT_EQ(Show(project_by_value(g_, TV::vertex_property("address", v, false))), "none");
  EXPECT_EQ(Show(project_by_column(g_, TV::vertex_property("address", v, false), Column::kKeys)), "none");
}

TEST_F(AccessorTest, Columns) {
  // The first step carries the label "a" and the second carries none, to show both cases in the
  // keys column.
  TV path = TV::path(value::TraverserPath{
      {value::TraverserPathStep{TV::vertex(V("1")), std::vector<ShortString>{"a"}},
       value::TraverserPathStep{TV::vertex(V("2")), std::nullopt}}});
  // A step without labels still contributes an empty list, so the keys and values columns have
  // equal length and line up by position.
  EXPECT_EQ(Show(project_by_column(g_, path, Column::kKeys)), "[[\"a\"], []]");
  EXPECT_EQ(Show(project_by_column(g_, path, Column::kValues)), "[v[\"1\"], v[\"2\"]]");
  // A list has no columns, so the answer is none and not an empty list.
  EXPECT_EQ(Show(project_by_column(g_, TV::computed(Value::list({})), Column::kValues)), "none");
  EXPECT_EQ(Show(project_by_column(g_, TV::entry(CS("k"), CI(1)), Column::kValues)), "1");
  EXPECT_EQ(Show(project_by_column(g_, Rec({"a", "b"}, {CI(1), CI(2)}), Column::kKeys)), "[\"a\", \"b\"]");
  // Keys keep their own type: the integer 1 is not turned into text.
  EXPECT_EQ(Show(project_by_column(g_, TObj({{CI(1), CS("x")}}), Column::kKeys)), "[1]");
  PropertyMap m;
  m.insert("a", Value::integer(1));
  EXPECT_EQ(Show(project_by_column(g_, TV::computed(Value::object(std::move(m))), Column::kKeys)), "[\"a\"]");
  EXPECT_EQ(Show(project_by_column(g_, TV::vertex(V("1")), Column::kKeys)), "none");
}

TEST_F(AccessorTest, KindTextsAndCompressedText) {
  EXPECT_EQ(traverser_value_kind_text(g_, TV::vertex_property("age", V("1"), true)), "int64");
  EXPECT_EQ(traverser_value_kind_text(g_, Rec({"a"}, {CI(1)})), "record");
  // Two functions name the same record differently, so they are not interchangeable where the text
  // reaches a message.
  EXPECT_EQ(value::traverser_kind_text(Rec({"a"}, {CI(1)})), "object");
  EXPECT_EQ(traverser_value_kind_text(g_, CS("s")), "string");

  const std::string big(400, 'q');
  auto rec = value::compress_text(value::CompressionSettings{1, nullptr}, big);
  ASSERT_TRUE(rec.has_value());
  PropertyMap doc;
  // The compressed string sits one level down, inside an object, so readers that copy the whole
  // object have to decode nested text too.
  doc.insert("body", Value::compressed(std::move(*rec)));
  PropertyMap props;
  props.insert("text", Value::compressed(*value::compress_text(value::CompressionSettings{1, nullptr}, big)));
  props.insert("doc", Value::object(std::move(doc)));
  // Rules keep both compressed; without them a write stores them plain.
  for (const auto& [name, path] : {std::pair{"text", "$.text"}, std::pair{"body", "$.doc.body"}}) {
    CompressionRule rule;
    // This is the vertex label passed to add_vertex below; the "doc" in the path $.doc.body is a
    // property key that happens to be spelled the same.
    rule.label = "doc";
    rule.path = std::make_shared<const value::JsonPath>(*value::parse_json_path(path));
    rule.min_bytes = 1;
    rule.dictionary = false;
    // Both rules have to be in place before add_vertex, because the write decides whether the
    // strings stay compressed.
    ASSERT_TRUE(g_.set_definition(make_compression_definition(name, std::move(rule))).has_value());
  }
  const auto v = to_vertex_ref(*g_.add_vertex(ShortString("c"), {"doc"}, std::move(props)));
  // Plain text through keys, paths and columns; the stored value through T.value.
  auto key = get_key_of_traverser_value(g_, TV::vertex(v), "text");
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_TRUE((*key)->is_string());
  const auto body = value::parse_json_path("$.doc.body");
  ASSERT_TRUE(body.has_value());
  const auto path = property_of_traverser_value(g_, TV::vertex(v), body->segments());
  ASSERT_TRUE(path.has_value() && path->has_value());
  EXPECT_TRUE((**path).computed_value()->is_string());
  auto cols = project_by_column(g_, TV::vertex_property("doc", v, false), Column::kValues);
  ASSERT_TRUE(cols.has_value() && cols->has_value());
  // "body" is the only entry of the object, so position 0 of the values column is its text,
  // already decoded.
  EXPECT_TRUE((**cols).as_array()->at(0).computed_value()->is_string());
  auto stored = project_by_value(g_, TV::vertex_property("text", v, false));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE((**stored).computed_value()->is_compressed());
  // The kind text does not reveal the storage form: a compressed string is reported as "string".
  EXPECT_EQ(traverser_value_kind_text(g_, TV::vertex_property("text", v, false)), "string");
  // A removed vertex: "label" needs no graph, any other key reads as null.
  ASSERT_TRUE(g_.remove_vertex(to_element_ref(v)).has_value());
  EXPECT_EQ(traverser_value_kind_text(g_, TV::vertex_property("label", v, value::PropertyRefForm::kToken)), "string");
  EXPECT_EQ(traverser_value_kind_text(g_, TV::vertex_property("text", v, true)), "null");
}

// A stored compressed string that no longer decodes: by(key), JSON-path
// projections and column values report it instead of answering "", while
// T.value, which hands over the stored value itself, still reads.
TEST_F(AccessorTest, DamagedCompressedTextIsReportedByProjections) {
  // Builds a new value on each call, since each one is moved into a different container.
  const auto bad = [] { return Value::compressed(value::testing::undecodable_record()); };
  PropertyMap doc;
  doc.insert("body", bad());
  PropertyMap props;
  props.insert("text", bad());
  props.insert("doc", Value::object(std::move(doc)));
  const auto v = to_vertex_ref(*g_.add_vertex(ShortString("damaged"), {}, std::move(props)));
  const std::string kDamaged =
      "error: compressed property: the value does not decompress";
  EXPECT_EQ(Show(project_by_property(g_, TV::vertex(v), "text")), kDamaged);
  EXPECT_EQ(ShowPath(TV::vertex(v), "$.doc.body"), kDamaged);
  // Asking for the whole object fails as well, because the copy handed out must hold no compressed
  // text, so one undecodable entry spoils it.
  EXPECT_EQ(ShowPath(TV::vertex(v), "$.doc"), kDamaged);
  // The damage is reported without the graph being involved: the value lies in a list inside a
  // record.
  EXPECT_EQ(ShowPath(Rec({"d"}, {TV::computed(Value::list({bad()}))}), "$.d[0]"), kDamaged);
  EXPECT_EQ(Show(project_by_column(g_, TV::vertex_property("doc", v, false), Column::kValues)),
            kDamaged);
  // The keys alone need no text of the values.
  EXPECT_EQ(Show(project_by_column(g_, TV::vertex_property("doc", v, false), Column::kKeys)),
            R"(["body"])");
  const auto stored = project_by_value(g_, TV::vertex_property("text", v, false));
  // Both levels must be confirmed before the double dereference, and the fatal form stops the test
  // if either is missing.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE((**stored).computed_value()->is_compressed());
}

}  // namespace
}  // namespace knotwarden::graph
