#include "knotwarden/value/traverser_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/value/group_key.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

using TV = TraverserValue;

TraverserPathStep Step(TV v, std::optional<std::vector<ShortString>> labels) {
  return TraverserPathStep{std::move(v), std::move(labels)};
}

// Equal under traverser_value_eq in both argument orders, and equal hashes.
void ExpectSame(const TV& a, const TV& b) {
  EXPECT_TRUE(traverser_value_eq(a, b));
  EXPECT_TRUE(traverser_value_eq(b, a));
  EXPECT_EQ(traverser_value_hash(a), traverser_value_hash(b));
}
void ExpectDifferent(const TV& a, const TV& b) {
  EXPECT_FALSE(traverser_value_eq(a, b));
  EXPECT_FALSE(traverser_value_eq(b, a));
}

// A schema stand-in: a mode number and a label count.
class FakeSchema final : public SchemaPayload {
 public:
  FakeSchema(int mode, int labels) : mode_(mode), labels_(labels) {}
  std::unique_ptr<SchemaPayload> clone() const override {
    return std::make_unique<FakeSchema>(mode_, labels_);
  }
  bool equals(const SchemaPayload& other) const override {
    const auto* o = dynamic_cast<const FakeSchema*>(&other);
    return o != nullptr && o->mode_ == mode_ && o->labels_ == labels_;
  }
  void hash_into(base::Fnv1a& h) const override {
    h.u8(0);
    h.u64(static_cast<std::uint64_t>(mode_));
    h.u64(static_cast<std::uint64_t>(labels_));
    h.u64(0);
  }
  Value document() const override { return Value(); }
  void write_diagnostic(std::string& out) const override { out += "FakeSchema"; }

 private:
  int mode_;
  int labels_;
};

TEST(TraverserValueTest, KindsFollowTheDeclaredOrder) {
  const TV values[] = {
      CI(1),
      TV::vertex_property("name", {1, 1}, false),
      TV::vertex({1, 1}),
      TV::edge({1, 1}),
      TV::edge_property("w", {1, 1}, false),
      TV::path_property("p", Value::integer(1)),
      TV::path(TraverserPath{}),
      Rec({}, {}),
      TObj({}),
      TV::entry(CI(1), CI(2)),
      TV::array({}),
      TV::schema(std::make_unique<FakeSchema>(0, 0)),
      TV::graph(nullptr),
  };
  const char* names[] = {"computed", "vertexProperty", "vertex", "edge",  "edgeProperty",
                         "pathProperty", "path", "record", "object", "entry",
                         "array", "schema", "graph"};
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(static_cast<int>(values[i].kind()), i);
    EXPECT_EQ(traverser_kind_name(values[i].kind()), names[i]);
  }
  EXPECT_EQ(traverser_kind_text(CI(1)), "int64");
  EXPECT_EQ(traverser_kind_text(TV::computed(Value::list({Value::integer(1)}))), "array<int64>");
  EXPECT_EQ(traverser_kind_text(Rec({"a"}, {CI(1)})), "object");
  EXPECT_EQ(traverser_kind_text(TV::edge({1, 1})), "edge");
  EXPECT_LE(sizeof(TV), 48u);
}

// The hash of every variant is a fixed figure: the kind as u64, then the
// variant's fields in their fixed order, so a swapped or missing field shows.
TEST(TraverserValueTest, HashLayoutOfEveryVariant) {
  // The graph identity is the address behind the handle; no graph is needed.
  const SharedGraphHandle handle(std::shared_ptr<void>(),
                                 reinterpret_cast<graph::SharedGraph*>(std::uintptr_t{0x1000}));
  TraverserPath path{{Step(TV::vertex({3, 1}), std::nullopt),
                      Step(CS("x"), std::vector<ShortString>{"l1", "l2"})}};
  const struct {
    const char* name;
    TV value;
    std::uint64_t hash;
  } cases[] = {
      {"computed", CI(7), 0x1523b22b1f121002ULL},
      {"computed with origin", TV::computed(Value::integer(7), VertexRef{9, 9}),
       0x1523b22b1f121002ULL},
      {"vertexProperty", TV::vertex_property("name", {3, 1}, false), 0x7abffb922cb138f2ULL},
      {"vertexProperty value", TV::vertex_property("name", {3, 1}, true), 0x7abffb922cb138f2ULL},
      {"vertex", TV::vertex({3, 1}), 0x6926a236bc917315ULL},
      {"edge", TV::edge({5, 2}), 0x3a388855a6db2521ULL},
      {"edgeProperty", TV::edge_property("w", {5, 2}, true), 0xb7baad2b3e1950c0ULL},
      {"pathProperty", TV::path_property("a", Value::integer(1)), 0x607ab92d2264f773ULL},
      {"path", TV::path(path), 0xa5c6bdce73bb93c1ULL},
      // A record hashes as the object it equals, keeping equal values alike.
      {"record", Rec({"a", "b"}, {CI(1), CI(2)}), 0x1dcf226ad9bd3454ULL},
      {"object", TObj({{CS("a"), CI(1)}, {CS("b"), CI(2)}}), 0x1dcf226ad9bd3454ULL},
      {"entry", TV::entry(CS("k"), CI(9)), 0xaf3583a45bd72800ULL},
      {"array", TV::array({CI(1), TV::vertex({3, 1})}), 0xc117551bf95e522cULL},
      {"schema", TV::schema(std::make_unique<FakeSchema>(2, 3)), 0xd75f066aad77502bULL},
      {"graph", TV::graph(handle), 0x19402f7eca90f319ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(traverser_value_hash(c.value), c.hash) << c.name;
}

TEST(TraverserValueTest, EqualityAndHash) {
  // Numbers keep their kind; computed never equals a property.
  ExpectDifferent(CI(1), CF(1.0));
  ExpectDifferent(CS("x"), TV::vertex_property("name", {1, 1}, true));
  // The property form and the origin vertex are not part of the identity.
  ExpectSame(TV::vertex_property("name", {3, 1}, false), TV::vertex_property("name", {3, 1}, true));
  ExpectSame(TV::edge_property("w", {3, 1}, false), TV::edge_property("w", {3, 1}, true));
  ExpectSame(TV::computed(Value::integer(5), VertexRef{1, 2}), CI(5));
  // References: slot and stamp; vertices never equal edges.
  ExpectDifferent(TV::vertex({1, 1}), TV::vertex({1, 2}));
  ExpectDifferent(TV::vertex({1, 1}), TV::edge({1, 1}));
  ExpectDifferent(TV::vertex_property("a", {1, 1}, false), TV::vertex_property("b", {1, 1}, false));
  ExpectSame(TV::path_property("k", Value::float64(0.0)), TV::path_property("k", Value::float64(-0.0)));
  ExpectDifferent(TV::path_property("k", Value::integer(1)), TV::path_property("j", Value::integer(1)));
  // Paths: a missing label list differs from an empty one.
  TraverserPath no_labels{{Step(TV::vertex({1, 1}), std::nullopt)}};
  TraverserPath empty_labels{{Step(TV::vertex({1, 1}), std::vector<ShortString>{})}};
  ExpectDifferent(TV::path(no_labels), TV::path(empty_labels));
  EXPECT_NE(traverser_value_hash(TV::path(no_labels)), traverser_value_hash(TV::path(empty_labels)));
  ExpectSame(TV::path(no_labels), TV::path(no_labels));
  // Objects ignore entry order.
  ExpectSame(TObj({{CS("a"), CI(1)}, {CS("b"), CI(2)}}), TObj({{CS("b"), CI(2)}, {CS("a"), CI(1)}}));
  ExpectDifferent(TObj({{CS("a"), CI(1)}}), TObj({{CS("a"), CI(2)}}));
  // Entries and arrays.
  ExpectSame(TV::entry(CS("k"), CI(1)), TV::entry(CS("k"), CI(1)));
  ExpectDifferent(TV::entry(CS("k"), CI(1)), TV::entry(CS("k"), CI(2)));
  ExpectDifferent(TV::array({CI(1), CI(2)}), TV::array({CI(2), CI(1)}));
  // Schemas compare through their payload; graphs by identity.
  ExpectSame(TV::schema(std::make_unique<FakeSchema>(1, 2)), TV::schema(std::make_unique<FakeSchema>(1, 2)));
  ExpectDifferent(TV::schema(std::make_unique<FakeSchema>(1, 2)), TV::schema(std::make_unique<FakeSchema>(2, 2)));
  const auto g1 = std::shared_ptr<graph::SharedGraph>(reinterpret_cast<graph::SharedGraph*>(new int(1)),
                                                      [](graph::SharedGraph* p) { delete reinterpret_cast<int*>(p); });
  const auto g2 = std::shared_ptr<graph::SharedGraph>(reinterpret_cast<graph::SharedGraph*>(new int(1)),
                                                      [](graph::SharedGraph* p) { delete reinterpret_cast<int*>(p); });
  ExpectSame(TV::graph(g1), TV::graph(g1));
  ExpectDifferent(TV::graph(g1), TV::graph(g2));
}

TEST(TraverserValueTest, RecordsEqualObjectsAndHashAlike) {
  const TV ab = Rec({"a", "b"}, {CI(1), CI(2)});
  const TV ba = Rec({"b", "a"}, {CI(2), CI(1)});
  const TV obj = TObj({{CS("a"), CI(1)}, {CS("b"), CI(2)}});
  // Field order does not matter, and a record equals the object of its
  // fields; all three must hash alike for maps and grouping to agree.
  ExpectSame(ab, ba);
  ExpectSame(ab, obj);
  ExpectSame(ba, obj);
  ExpectDifferent(ab, Rec({"a", "b"}, {CI(1), CI(3)}));
  ExpectDifferent(ab, Rec({"a", "c"}, {CI(1), CI(2)}));
  ExpectDifferent(ab, TObj({{CS("a"), CI(1)}}));
  ExpectDifferent(ab, TObj({{CS("a"), CI(1)}, {CS("b"), CI(2)}, {CS("c"), CI(3)}}));
  // Records sharing one key list compare position by position.
  const auto keys = std::make_shared<const RecordKeys>(RecordKeys{"x", "y"});
  ExpectSame(TV::record(keys, {CI(1), CI(2)}), TV::record(keys, {CI(1), CI(2)}));
  ExpectDifferent(TV::record(keys, {CI(1), CI(2)}), TV::record(keys, {CI(2), CI(1)}));

  // A key list longer than the values: the extra names take no part.
  ExpectSame(Rec({"a"}, {CI(1)}), Rec({"a", "b"}, {CI(1)}));

  // A map keyed by objects finds the equal record, and the other way round.
  TraverserValueMap m;
  m.insert(obj, CS("first"));
  m.insert(CS("other"), CS("second"));
  ASSERT_NE(m.get(ab), nullptr);
  EXPECT_TRUE(traverser_value_eq(*m.get(ba), CS("first")));
  const auto r = m.insert(ba, CS("third"));
  EXPECT_EQ(r.position, 0u);
  EXPECT_EQ(m.size(), 2u);
  // Grouping and dedup by the hash of records see one group.
  EXPECT_EQ(traverser_value_hash(TV::array({ab})), traverser_value_hash(TV::array({obj})));
}

TEST(TraverserValueTest, MapKeepsFirstKeyAndPosition) {
  TraverserValueMap m(4);
  EXPECT_EQ(m.insert(CS("a"), CI(1)).position, 0u);
  EXPECT_EQ(m.insert(CI(7), CI(2)).position, 1u);
  // An equal key (a computed origin does not count) replaces in place.
  auto r = m.insert(TV::computed(string_value_from_text("a"), VertexRef{4, 4}), CI(3));
  EXPECT_EQ(r.position, 0u);
  ASSERT_TRUE(r.replaced.has_value());
  EXPECT_TRUE(traverser_value_eq(*r.replaced, CI(1)));
  EXPECT_FALSE(m.entry_at(0).key.as_computed()->has_origin());
  EXPECT_TRUE(traverser_value_eq(m.entry_at(0).value, CI(3)));
  EXPECT_EQ(m.get(CS("zz")), nullptr);

  // entry(): occupied gives the position, vacant inserts at the end.
  auto slot = m.entry(CI(7));
  ASSERT_EQ(slot.index(), 0u);
  EXPECT_EQ(std::get<0>(slot), 1u);
  auto vacant = m.entry(CS("new"));
  ASSERT_EQ(vacant.index(), 1u);
  EXPECT_EQ(m.insert_vacant(std::get<1>(std::move(vacant)), CI(9)), 2u);
  EXPECT_EQ(m.index_of(CS("new")), std::optional<std::size_t>(2));

  // Many keys: the index grows and a copy keeps order and lookups.
  for (int i = 0; i < 200; ++i) m.insert(CI(1000 + i), CI(i));
  const TraverserValueMap copy = m;
  ASSERT_EQ(copy.size(), 203u);
  for (int i = 0; i < 200; ++i) {
    const TV* v = copy.get(CI(1000 + i));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(traverser_value_eq(*v, CI(i)));
    EXPECT_EQ(copy.index_of(CI(1000 + i)), std::optional<std::size_t>(3 + i));
  }
  // A one-entry map is searched by equality alone.
  TraverserValueMap one;
  one.insert(TObj({{CS("a"), CI(1)}}), CI(1));
  EXPECT_NE(one.get(Rec({"a"}, {CI(1)})), nullptr);
}

TEST(TraverserValueTest, CopiesAreIndependentAndShareKeyLists) {
  const auto keys = std::make_shared<const RecordKeys>(RecordKeys{"a"});
  TV rec = TV::record(keys, {CS("a long string that lives on the heap, not inline")});
  TV copy = clone_traverser_value(rec);
  EXPECT_EQ(copy.as_record()->keys.get(), keys.get());
  copy.as_record()->values[0] = CI(1);
  EXPECT_TRUE(traverser_value_eq(rec.as_record()->values[0],
                                 CS("a long string that lives on the heap, not inline")));
  TV entry = TV::entry(CS("k"), TObj({{CS("x"), CI(1)}}));
  TV entry_copy = entry;
  entry_copy.as_entry()->value = CI(2);
  EXPECT_EQ(entry.as_entry()->value.kind(), TraverserKind::kObject);
  TV schema = TV::schema(std::make_unique<FakeSchema>(1, 1));
  TV schema_copy = schema;
  EXPECT_NE(schema.as_schema(), schema_copy.as_schema());
  ExpectSame(schema, schema_copy);
}

TEST(TraverserValueTest, ViewsAndComputedStrings) {
  const Value a = string_value_from_text("a");
  const Value one = Value::integer(1);
  const TV ca = CS("a");
  EXPECT_TRUE(value_view_eq(ValueView::plain(a), ValueView::text("a")));
  EXPECT_TRUE(value_view_eq(ValueView::text("a"), ValueView::plain(a)));
  EXPECT_FALSE(value_view_eq(ValueView::plain(one), ValueView::text("1")));
  EXPECT_FALSE(value_view_eq(ValueView::as_is(ca), ValueView::plain(a)));
  EXPECT_TRUE(value_view_eq(ValueView::as_is(ca), ValueView::as_is(CS("a"))));
  EXPECT_TRUE(value_view_eq(ValueView::text("b"), ValueView::text("b")));

  const Value inline_text = string_value_from_owned_text(std::string(24, 'i'));
  EXPECT_FALSE(inline_text.as_string()->is_heap());
  const Value heap_text = string_value_from_owned_text(std::string(25, 'h'));
  EXPECT_TRUE(heap_text.as_string()->is_heap());
  EXPECT_EQ(heap_text.as_string()->view(), std::string(25, 'h'));
  EXPECT_EQ(string_value_from_owned_text(std::string()).as_string()->view(), "");
}

TEST(TraverserValueTest, BulkHash) {
  const std::uint64_t with_sack = hash_bulk_key(TV::vertex({1, 1}), 3, 7);
  const std::uint64_t without = hash_bulk_key(TV::vertex({1, 1}), 3, std::nullopt);
  EXPECT_NE(with_sack, without);
  EXPECT_NE(hash_bulk_key(TV::vertex({1, 1}), 3, 7), hash_bulk_key(TV::vertex({1, 1}), 4, 7));
  EXPECT_NE(hash_bulk_key(TV::vertex({1, 1}), 3, 7), hash_bulk_key(TV::edge({1, 1}), 3, 7));
  // The origin vertex of a computed value counts here.
  EXPECT_NE(hash_bulk_key(CI(5), 0, std::nullopt),
            hash_bulk_key(TV::computed(Value::integer(5), VertexRef{1, 1}), 0, std::nullopt));
  // Kinds outside the five named ones write one marker byte only.
  base::Fnv1a expected;
  expected.u32(9);
  expected.u8(5);
  EXPECT_EQ(hash_bulk_key(TV::array({CI(1)}), 9, std::nullopt), expected.finish());
  EXPECT_EQ(hash_bulk_key(Rec({"a"}, {CI(1)}), 9, std::nullopt), expected.finish());
  EXPECT_EQ(element_ref_text(VertexRef{3, 9}), "v[3#9]");
  EXPECT_EQ(element_ref_text(EdgeRef{0, 1}), "e[0#1]");
}

TEST(GroupKeyTest, EqualityAndHash) {
  const GroupKey keys[] = {
      GroupKey::vertex({1, 1}),
      GroupKey::edge({1, 1}),
      GroupKey::value(Value::integer(1)),
      GroupKey::vertex_property({1, 1}, "name"),
      GroupKey::keyed_value("name", Value::integer(1)),
      GroupKey::list({GroupKey::vertex({1, 1})}),
  };
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(keys[i].tag()), i);
    for (std::size_t j = 0; j < std::size(keys); ++j) EXPECT_EQ(keys[i] == keys[j], i == j);
  }
  // Values compare under value_eq: 0.0 and -0.0 group together, 1 and 1.0 do not.
  EXPECT_EQ(GroupKey::value(Value::float64(0.0)), GroupKey::value(Value::float64(-0.0)));
  EXPECT_EQ(group_key_hash(GroupKey::value(Value::float64(0.0))),
            group_key_hash(GroupKey::value(Value::float64(-0.0))));
  EXPECT_FALSE(GroupKey::value(Value::integer(1)) == GroupKey::value(Value::float64(1.0)));
  EXPECT_FALSE(GroupKey::vertex({1, 1}) == GroupKey::vertex({1, 2}));
  const GroupKey a = GroupKey::list({GroupKey::value(Value::integer(1)), GroupKey::edge({2, 2})});
  const GroupKey b = GroupKey::list({GroupKey::value(Value::integer(1)), GroupKey::edge({2, 2})});
  const GroupKey c = GroupKey::list({GroupKey::edge({2, 2}), GroupKey::value(Value::integer(1))});
  EXPECT_EQ(a, b);
  EXPECT_EQ(group_key_hash(a), group_key_hash(b));
  EXPECT_FALSE(a == c);
  EXPECT_NE(group_key_hash(a), group_key_hash(c));
  // The hash writes the tag, then the fields in their stated order.
  base::Fnv1a h;
  h.u8(3);
  h.u32(1);
  h.u32(2);
  h.str("k");
  EXPECT_EQ(group_key_hash(GroupKey::vertex_property({1, 2}, "k")), h.finish());
}

}  // namespace
}  // namespace knotwarden::value
