/*
 * Checks how a traverser's value is turned into items, entries, path steps or a single value, and
 * how the list views and map rebuilding work on top of that. The fixture builds a graph holding a
 * live vertex, a removed vertex and an edge, so property references can be read through elements
 * in each state. Most tests convert a value, render the result as short text with the Show helpers
 * and compare it with a literal, which pins shape, order and content in one comparison. Decoding
 * and origins are checked on the values themselves, since the text would not reveal them.
 */
#include "knotwarden/graph/local_collection.hpp"

#include <gtest/gtest.h>

#include <functional>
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
using Labels = std::optional<std::vector<ShortString>>;


// Gives a value in compressed form, so tests can tell by is_string or is_compressed whether a
// conversion decoded it.
Value Compressed(std::string_view text) {
  auto rec = value::compress_text(value::CompressionSettings{1, nullptr}, text);
  EXPECT_TRUE(rec.has_value());
  return Value::compressed(std::move(*rec));
}

// A traverser value as a short text: computed values in their text form,
// properties as vp:/ep: and their key, anything else by kind name.
std::string Show(const TV& v) {
  // A property shows its key and not its stored value. Text such as vp:count therefore proves that
  // the reference itself came through, while 3 would mean it had been read.
  if (const auto* c = v.as_computed()) return value::value_text(c->value);
  if (const auto* p = v.as_vertex_property()) return "vp:" + p->key.str();
  if (const auto* p = v.as_edge_property()) return "ep:" + p->key.str();
  return std::string(value::traverser_kind_name(v.kind()));
}

// The separator is added once out has text, not by position, so this relies on the parts being
// non-empty: an empty first part would leave the second without a comma before it.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The brackets stay when the list is empty, which keeps "[]" distinct from the "none" that
// ShowResult gives for an absent list.
std::string ShowList(const value::TraverserValueList& l) {
  std::vector<std::string> parts;
  for (const auto& v : l) parts.push_back(Show(v));
  return "[" + Join(parts) + "]";
}

// The leading word names the shape, so two collections with the same contents but different shapes
// compare unequal. The typed accessors can be dereferenced here because each case has already
// matched the kind.
std::string Show(const LocalCollection& c) {
  std::vector<std::string> parts;
  switch (c.kind()) {
    case LocalCollection::Kind::kSingle:
      return "single " + Show(*c.as_single());
    case LocalCollection::Kind::kItems:
      return "items " + ShowList(*c.as_items());
    case LocalCollection::Kind::kEntries:
      for (const auto& [k, v] : *c.as_entries()) parts.push_back(Show(k) + ": " + Show(v));
      return "entries [" + Join(parts) + "]";
    case LocalCollection::Kind::kPathSteps:
      for (const auto& s : *c.as_path_steps()) {
        // A missing label set and an empty one must read differently. The dash stands for no set
        // at all and is cleared as soon as a set exists, so the number 1 without a set gives "1-"
        // and the number 2 with an empty set gives "2".
        std::string labels = "-";
        if (s.label.has_value()) {
          labels.clear();
          for (const auto& l : *s.label) labels += "@" + l.str();
        }
        parts.push_back(Show(s.value) + labels);
      }
      return "steps [" + Join(parts) + "]";
  }
  // Each enumerator returns inside the switch, so this is reached only by a kind outside the enum.
  return "?";
}

// A failure becomes text too, so an unexpected error shows its message in the failed comparison
// instead of the result being dereferenced.
std::string ShowResult(const Result<value::TraverserValueList>& r) {
  return r.has_value() ? ShowList(*r) : "error: " + r.error()->message();
}

// Three outcomes stay apart: a failure, a value that is not list-like ("none") and a list, which
// may be empty ("[]").
std::string ShowResult(const Result<std::optional<value::TraverserValueList>>& r) {
  if (!r.has_value()) return "error: " + r.error()->message();
  return r->has_value() ? ShowList(**r) : "none";
}

// Each test gets its own fixture object and graph, so vertices one test adds do not reach another.
class LocalCollectionTest : public ::testing::Test {
 protected:
  // The graph is built in the initializer list because the body already writes to it; the
  // references are filled in afterwards from what those writes return.
  LocalCollectionTest() : g_(build_modern_graph()) {
    PropertyMap doc;
    // The key b goes in before a, so an expected text of b then a shows insertion order and would
    // fail if the entries were sorted.
    doc.insert("b", I(2));
    doc.insert("a", I(1));
    PropertyMap props;
    props.insert("tags", L({S("x"), S("y")}));
    props.insert("doc", Value::object(std::move(doc)));
    props.insert("count", I(3));
    props.insert("packed", L({Compressed(std::string(300, 'p'))}));
    // The raw record: a checked write would store the list's compressed
    // string plain, since no rule reaches into a list.
    holder_ = to_vertex_ref(g_.add_vertex_record("h", {"holder"}, std::move(props)));
    // The reference is taken while the vertex exists and becomes stale when it is removed. The
    // tags list is stored first so that the stale case means something: reading through the
    // reference would give "items [1]" instead of "single vp:tags".
    gone_ = to_vertex_ref(*g_.add_vertex(ShortString("g"), {}, PropertyMap()));
    EXPECT_TRUE(g_.set_vertex_property(to_element_ref(gone_), "tags", L({I(1)})).has_value());
    EXPECT_TRUE(g_.remove_vertex(to_element_ref(gone_)).has_value());
    // The edge gets a list of its own so that edge properties are tested through the same
    // conversion as vertex properties.
    knows_ = to_edge_ref(*g_.edge_by_id("0"));
    EXPECT_TRUE(g_.set_edge_property(to_element_ref(knows_), "hops", L({I(1), I(2)})).has_value());
  }

  // The conversion of a value that holds no damaged text.
  LocalCollection Conv(TV v) {
    // The value is moved in because the conversion takes an rvalue. On failure the expectation is
    // recorded and a single null is returned, so the caller still has a collection to look at.
    auto out = convert_value_for_step(g_, std::move(v));
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : LocalCollection::single(TV());
  }
  std::string Convert(TV v) { return Show(Conv(std::move(v))); }

  // Declared before the references, which name elements of this graph and have no meaning in
  // another one.
  TraversalGraph g_;
  value::VertexRef holder_;
  value::VertexRef gone_;
  value::EdgeRef knows_;
};

// Covers the shape chosen for each kind of input, including the property references that must stay
// whole because nothing list-like or map-like can be read through them.
TEST_F(LocalCollectionTest, ShapesOfEachKind) {
  value::ValueMap int_keys;
  // Key 2 is inserted before key 1, so sorting by key would change the expected text.
  int_keys.insert(I(2), S("two"));
  int_keys.insert(I(1), S("one"));
  PropertyMap ba;
  ba.insert("b", I(2));
  ba.insert("a", I(1));
  value::TraverserValueMap object;
  // One integer key and one vertex key: an object's keys are traverser values and must come
  // through as they are, not as strings.
  object.insert(CI(7), CS("seven"));
  object.insert(TV::vertex(holder_), CI(1));

  // The input is a function because each case is converted twice and a conversion consumes its
  // argument; every call builds a fresh value.
  struct Case {
    const char* name;
    std::function<TV()> input;
    std::string expected;
  };
  // For the records the smaller count decides: two keys with three values give two entries and
  // drop "z", three keys with one value give one entry, and a null key list gives none even though
  // a value is present.
  const std::vector<Case> cases = {
      {"computed list", [] { return TV::computed(L({I(1), S("a")})); }, "items [1, \"a\"]"},
      {"empty list", [] { return TV::computed(L({})); }, "items []"},
      {"nested list becomes an array",
       [] { return TV::computed(L({L({I(1)})})); }, "items [array]"},
      {"object keeps insertion order",
       [&] { return TV::computed(Value::object(ba)); }, "entries [\"b\": 2, \"a\": 1]"},
      {"map keeps its integer keys",
       [&] { return TV::computed(Value::map(int_keys)); }, "entries [2: \"two\", 1: \"one\"]"},
      {"scalar", [] { return CS("s"); }, "single \"s\""},
      {"null", [] { return TV(); }, "single null"},
      {"stored list", [&] { return TV::vertex_property("tags", holder_, false); },
       "items [\"x\", \"y\"]"},
      {"stored list read as value", [&] { return TV::vertex_property("tags", holder_, true); },
       "items [\"x\", \"y\"]"},
      {"stored object", [&] { return TV::vertex_property("doc", holder_, true); },
       "entries [\"b\": 2, \"a\": 1]"},
      {"stored edge list", [&] { return TV::edge_property("hops", knows_, false); },
       "items [1, 2]"},
      {"stored string", [&] { return TV::vertex_property("name", holder_, false); },
       "single vp:name"},
      {"stored number", [&] { return TV::vertex_property("count", holder_, true); },
       "single vp:count"},
      {"missing key", [&] { return TV::vertex_property("nope", holder_, false); },
       "single vp:nope"},
      {"id is no stored property", [&] { return TV::vertex_property("id", holder_, true); },
       "single vp:id"},
      {"label is no stored property", [&] { return TV::vertex_property("label", holder_, true); },
       "single vp:label"},
      {"removed vertex", [&] { return TV::vertex_property("tags", gone_, false); },
       "single vp:tags"},
      {"record with more values than keys",
       [] { return Rec({"a", "b"}, {CS("x"), CS("y"), CS("z")}); },
       "entries [\"a\": \"x\", \"b\": \"y\"]"},
      {"record with more keys than values",
       [] { return Rec({"a", "b", "c"}, {CS("x")}); }, "entries [\"a\": \"x\"]"},
      {"record without keys", [] { return TV::record(nullptr, {CS("x")}); }, "entries []"},
      {"object of traverser values", [&] { return TV::object(object); },
       "entries [7: \"seven\", vertex: 1]"},
      {"array", [&] { return TV::array({CI(1), TV::vertex(holder_)}); }, "items [1, vertex]"},
      {"vertex", [&] { return TV::vertex(holder_); }, "single vertex"},
      {"edge", [&] { return TV::edge(knows_); }, "single edge"},
      {"entry", [] { return TV::entry(CS("k"), CI(1)); }, "single entry"},
      {"path property", [] { return TV::path_property("p", I(1)); }, "single pathProperty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.input()), c.expected);
    // The second name must agree with the first on every shape, so the same expected text is used
    // for both.
    auto r = to_local_collection(g_, c.input());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Show(*r), c.expected);
  }
}

TEST_F(LocalCollectionTest, KeysAndOrigins) {
  PropertyMap m;
  m.insert("k", I(1));
  const value::VertexRef origin = holder_;
  // Entry keys never carry the input's origin; a scalar keeps it.
  auto entries = Conv(TV::computed(Value::object(std::move(m)), origin));
  // The accessor returns null for any other shape, so this assertion must come before the entry is
  // read.
  ASSERT_NE(entries.as_entries(), nullptr);
  const auto& key = entries.as_entries()->at(0).first;
  ASSERT_NE(key.as_computed(), nullptr);
  EXPECT_FALSE(key.as_computed()->has_origin());
  EXPECT_TRUE(key.computed_value()->is_string());

  auto single = Conv(TV::computed(I(5), origin));
  ASSERT_NE(single.as_single(), nullptr);
  ASSERT_NE(single.as_single()->as_computed(), nullptr);
  // A value that is no collection passes through whole, and its origin has to survive with it.
  EXPECT_EQ(single.as_single()->as_computed()->origin, origin);

  // Record keys begin as plain names and are made into computed strings during conversion, so they
  // too must come out without an origin.
  auto record = Conv(Rec({"a"}, {CI(1)}));
  EXPECT_FALSE(record.as_entries()->at(0).first.as_computed()->has_origin());
}

TEST_F(LocalCollectionTest, CompressedTextIsDecoded) {
  const std::string big(300, 'q');
  // A compressed scalar becomes a plain string.
  auto scalar = Conv(TV::computed(Compressed(big)));
  ASSERT_NE(scalar.as_single(), nullptr);
  ASSERT_TRUE(scalar.as_single()->computed_value()->is_string());
  EXPECT_EQ(scalar.as_single()->computed_value()->as_string()->view(), big);

  // A vertex record stays one record, with its compressed property decoded.
  PropertyMap rec;
  // A vertex value also holds a property map, yet it must not be split into entries as an object
  // would be; only the text inside it changes.
  rec.insert("id", S("r"));
  rec.insert("body", Compressed(big));
  auto record = Conv(TV::computed(Value::vertex(std::move(rec))));
  ASSERT_NE(record.as_single(), nullptr);
  const Value* v = record.as_single()->computed_value();
  // Both conditions are asserted together because the next check reads the property map through
  // this pointer.
  ASSERT_TRUE(v != nullptr && v->is_vertex());
  ASSERT_TRUE(v->as_property_map()->find("body")->is_string());

  // List elements, computed or stored, come out plain; the stored value
  // stays compressed in the graph.
  auto computed = Conv(TV::computed(L({Compressed(big)})));
  ASSERT_NE(computed.as_items(), nullptr);
  EXPECT_TRUE(computed.as_items()->at(0).computed_value()->is_string());
  auto stored = Conv(TV::vertex_property("packed", holder_, false));
  ASSERT_NE(stored.as_items(), nullptr);
  EXPECT_TRUE(stored.as_items()->at(0).computed_value()->is_string());
  // The record is read again after the conversion, so finding the element still compressed shows
  // that the conversion decoded a copy and left the graph alone.
  const VertexRecord* holder = g_.vertex(to_element_ref(holder_));
  EXPECT_TRUE(holder->properties.find("packed")->as_list()->at(0).is_compressed());
}

// An element that is a compressed string no longer decoding fails the
// conversion, computed or stored, rather than entering the step as "".
TEST_F(LocalCollectionTest, DamagedCompressedElementsFailTheConversion) {
  // Builds a new damaged value on each call, since each one is moved into its container.
  const auto bad = [] { return Value::compressed(value::testing::undecodable_record()); };
  PropertyMap obj;
  obj.insert("doc", bad());
  // The damaged element comes second, after a good one: the whole conversion fails and no partial
  // list with just the 1 is returned.
  auto computed_list = convert_value_for_step(g_, TV::computed(L({I(1), bad()})));
  ASSERT_FALSE(computed_list.has_value());
  EXPECT_EQ(computed_list.error()->message(),
            "compressed property: the value does not decompress");
  // An object's entry values follow the same rule as list elements.
  EXPECT_FALSE(convert_value_for_step(g_, TV::computed(Value::object(std::move(obj)))).has_value());

  PropertyMap props;
  props.insert("docs", L({bad()}));
  const auto holder = to_vertex_ref(*g_.add_vertex(ShortString("d"), {}, std::move(props)));
  EXPECT_FALSE(convert_value_for_step(g_, TV::vertex_property("docs", holder, false)).has_value());
  // The list view has to pass the failure on. Answering "none" would make a damaged list look like
  // a value that is not a list.
  EXPECT_FALSE(list_elements(g_, TV::vertex_property("docs", holder, false)).has_value());
}

TEST_F(LocalCollectionTest, PathStepsKeepTheirLabels) {
  value::TraverserPath path;
  // The four steps cover one label, no label set, two labels and an empty set, since each must
  // come through unchanged and in path order.
  path.steps.push_back({TV::vertex(holder_), Labels(std::vector<ShortString>{"a"})});
  path.steps.push_back({CI(1), std::nullopt});
  path.steps.push_back({CS("s"), Labels(std::vector<ShortString>{"b", "c"})});
  path.steps.push_back({CI(2), Labels(std::vector<ShortString>{})});
  EXPECT_EQ(Convert(TV::path(path)), "steps [vertex@a, 1-, \"s\"@b@c, 2]");
}

TEST_F(LocalCollectionTest, CollectPathValues) {
  value::TraverserPath path;
  path.steps.push_back({TV::vertex(holder_), Labels(std::vector<ShortString>{"a"})});
  path.steps.push_back({CI(1), std::nullopt});
  PropertyMap m;
  m.insert("k", I(1));

  // Inputs are stored as values here, unlike in the shapes test, because the overload that takes a
  // const reference needs an object it can leave intact.
  struct Case {
    const char* name;
    TV input;
    std::string expected;
  };
  // Values without elements give "[]", the same text an empty list would give, so a caller of this
  // view cannot tell the two apart.
  const std::vector<Case> cases = {
      {"list", TV::computed(L({I(1), S("a")})), "[1, \"a\"]"},
      {"path without labels", TV::path(path), "[vertex, 1]"},
      {"array", TV::array({CI(3)}), "[3]"},
      {"stored list", TV::vertex_property("tags", holder_, false), "[\"x\", \"y\"]"},
      {"object", TV::computed(Value::object(m)), "[]"},
      {"record", Rec({"a"}, {CI(1)}), "[]"},
      {"scalar", CI(1), "[]"},
      {"vertex", TV::vertex(holder_), "[]"},
      {"stored number", TV::vertex_property("count", holder_, false), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The const input selects the copying overload and the temporary on the next line selects the
    // moving one. The copying call runs first, so the second also shows that the input was left
    // unchanged.
    EXPECT_EQ(ShowResult(collect_path_values(g_, c.input)), c.expected);
    EXPECT_EQ(ShowResult(collect_path_values(g_, TV(c.input))), c.expected);
  }
}

// Differs from collect_path_values in two ways: a path is not list-like here, and anything without
// elements is reported as absent instead of as an empty list.
TEST_F(LocalCollectionTest, ListElements) {
  value::TraverserPath path;
  path.steps.push_back({CI(1), std::nullopt});
  PropertyMap m;
  m.insert("k", I(1));

  struct Case {
    const char* name;
    TV input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"computed list", TV::computed(L({I(1), S("a")})), "[1, \"a\"]"},
      {"computed empty list", TV::computed(L({})), "[]"},
      {"array", TV::array({CI(3), CS("b")}), "[3, \"b\"]"},
      {"stored vertex list", TV::vertex_property("tags", holder_, false), "[\"x\", \"y\"]"},
      {"stored edge list", TV::edge_property("hops", knows_, true), "[1, 2]"},
      {"stored number", TV::vertex_property("count", holder_, false), "none"},
      {"stored object", TV::vertex_property("doc", holder_, false), "none"},
      {"missing property", TV::vertex_property("nope", holder_, false), "none"},
      {"removed vertex", TV::vertex_property("tags", gone_, false), "none"},
      {"computed object", TV::computed(Value::object(m)), "none"},
      {"scalar", CI(1), "none"},
      {"path", TV::path(path), "none"},
      {"record", Rec({"a"}, {CI(1)}), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both overloads must agree, including on which values count as absent.
    EXPECT_EQ(ShowResult(list_elements(g_, c.input)), c.expected);
    EXPECT_EQ(ShowResult(list_elements(g_, TV(c.input))), c.expected);
  }
}

// Back from entries: the record keeps the items' key order, a key that is
// no plain string makes an object, a repeated key keeps its first place with
// the later value, and an item that is no entry is left out.
TEST_F(LocalCollectionTest, MapsRebuiltFromEntries) {
  const auto entry = [](Value k, Value v) {
    return TV::entry(TV::computed(std::move(k)), TV::computed(std::move(v)));
  };
  // The kind name comes first because a record and an object with the same pairs would otherwise
  // print alike, and which of the two was built is part of what is tested.
  const auto text = [&](const TV& v) {
    Result<Value> plain = resolve_plain_value(g_, v);
    return std::string(value::traverser_kind_name(v.kind())) + " " +
           (plain ? value::value_text(*plain) : "error");
  };
  // Moves the braced values one by one into the list type that the rebuilding functions take.
  const auto items = [](std::vector<TV> l) {
    value::TraverserValueList out;
    for (TV& v : l) out.push_back(std::move(v));
    return out;
  };
  EXPECT_EQ(text(record_from_entry_items(items({entry(S("b"), I(1)), entry(S("a"), I(2))}))),
            "record {\"b\": 1, \"a\": 2}");
  // A single integer key is enough to turn the whole result into an object, even though the key
  // before it is a string.
  EXPECT_EQ(text(record_from_entry_items(items({entry(S("b"), I(1)), entry(I(7), I(2))}))),
            "object {\"b\": 1, 7: 2}");
  // Traced in order: a takes 1, the bare 9 is skipped, b takes 2, then the second a replaces 1
  // with 3 in first place, giving a: 3, b: 2.
  EXPECT_EQ(text(object_from_entry_items(
                items({entry(S("a"), I(1)), TV::computed(I(9)), entry(S("b"), I(2)),
                       entry(S("a"), I(3))}))),
            "object {\"a\": 3, \"b\": 2}");
  // With no entries there is no key that fails the string test, so the result is an empty record
  // and not an empty object.
  EXPECT_EQ(text(record_from_entry_items({})), "record {}");

  // The map starts as a: 1, b: 2. Extending it with b: 3 and c: 4 overwrites b where it stands and
  // appends c, so the existing order holds.
  value::TraverserValueMap map;
  map.insert(TV::computed(S("a")), TV::computed(I(1)));
  map.insert(TV::computed(S("b")), TV::computed(I(2)));
  LocalEntries more;
  more.emplace_back(TV::computed(S("b")), TV::computed(I(3)));
  more.emplace_back(TV::computed(S("c")), TV::computed(I(4)));
  extend_object_map(map, std::move(more));
  EXPECT_EQ(text(TV::object(std::move(map))), "object {\"a\": 1, \"b\": 3, \"c\": 4}");
}

}  // namespace
}  // namespace knotwarden::graph
