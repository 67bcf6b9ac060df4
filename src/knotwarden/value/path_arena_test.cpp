/*
 * Checks the arena and its readers on short hand-built paths whose results can be worked out by
 * eye. `build` links a list of values into one path and hands back its newest reference, while a
 * fake graph and a table of functions stand in for the interfaces that the simple-path test calls.
 * References count from 0 in each arena, so one taken from one arena must not be used with
 * another.
 */
#include "knotwarden/value/path_arena.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

// The second field is the same for all, so the slot alone tells two of these vertices apart.
TraverserValue vtx(std::uint32_t slot) { return TraverserValue::vertex(VertexRef{slot, 1}); }

// Each call builds a new list, so equal names from two calls share no list; lookups must match by
// text.
PathLabels labels(std::initializer_list<std::string_view> names) {
  auto list = std::make_shared<std::vector<ShortString>>();
  for (auto n : names) list->emplace_back(n);
  return list;
}

// Vertices by slot: a label and properties.
class FakeGraph final : public PathGraphReader {
 public:
  struct Vertex {
    std::optional<std::string> label;
    PropertyMap props;
  };
  std::map<std::uint32_t, Vertex> vertices;

  std::optional<std::string_view> element_label(const TraverserValue& p) const override {
    const auto* vp = p.as_vertex_property();
    if (vp == nullptr) return std::nullopt;
    const auto it = vertices.find(vp->vertex.slot);
    if (it == vertices.end() || !it->second.label) return std::nullopt;
    return std::string_view(*it->second.label);
  }
  const Value* element_property(const TraverserValue& p) const override {
    const auto* vp = p.as_vertex_property();
    if (vp == nullptr) return nullptr;
    const auto it = vertices.find(vp->vertex.slot);
    return it == vertices.end() ? nullptr : it->second.props.find(vp->key.view());
  }
};

// Appends the values as one path, labelling position i with labels[i] when given.
PathRef build(PathArena& arena, std::vector<TraverserValue> values,
              std::map<std::size_t, PathLabels> labelled = {}) {
  // Starting from kNoPath makes each call a separate path, even in an arena that already holds
  // others; an empty list of values gives kNoPath back.
  PathRef at = kNoPath;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // `labelled[i]` inserts a null label list for a position the map lacks, which is just what an
    // unlabelled entry needs.
    auto r = push_path_arena_entry(arena, at, std::move(values[i]), labelled[i]);
    EXPECT_TRUE(r.has_value());
    at = *r;
  }
  return at;
}

// `root` becomes entry 0, and `a` and `b` become 1 and 2, both linked to 0. Two paths of two
// positions thus take 3 entries and not 4, and walking back from `b` must not meet `a`.
TEST(PathArena, PushLinksAndSharesPrefixes) {
  PathArena arena;
  const PathRef root = build(arena, {vtx(1)});
  const PathRef a = *push_path_arena_entry(arena, root, vtx(2), nullptr);
  const PathRef b = *push_path_arena_entry(arena, root, vtx(3), labels({"x"}));
  EXPECT_EQ(0u, root);
  EXPECT_EQ(3u, arena.size());
  EXPECT_EQ(root, arena.entry(a).previous);
  EXPECT_EQ(root, arena.entry(b).previous);
  EXPECT_EQ(kNoPath, arena.entry(root).previous);

  const auto path_b = collect_traverser_path(arena, b);
  ASSERT_EQ(2u, path_b.size());
  EXPECT_EQ(vtx(1), path_b[0].value);
  EXPECT_FALSE(path_b[0].label.has_value());
  EXPECT_EQ(vtx(3), path_b[1].value);
  ASSERT_TRUE(path_b[1].label.has_value());
  EXPECT_EQ(std::vector<ShortString>{"x"}, *path_b[1].label);

  EXPECT_TRUE(collect_traverser_path(arena, kNoPath).empty());
  EXPECT_TRUE(collect_traverser_path(arena, 99).empty());
}

// Label a is on positions 0 and 2, so the walk from the newest end meets CI(3) first; x is on
// position 0 alone. Starting at entry 1 leaves out entry 2 and ends at CI(1).
TEST(PathArena, LabelledLookupFindsTheNewestPosition) {
  PathArena arena;
  const PathRef p = build(arena, {CI(1), CI(2), CI(3)},
                          {{0, labels({"a", "x"})}, {2, labels({"a"})}});
  EXPECT_EQ(CI(3), path_arena_lookup(arena, p, "a"));
  EXPECT_EQ(CI(1), path_arena_lookup(arena, p, "x"));
  EXPECT_FALSE(path_arena_lookup(arena, p, "nope").has_value());
  EXPECT_FALSE(path_arena_lookup(arena, kNoPath, "a").has_value());
  // Looking from an older position does not see newer labels.
  EXPECT_EQ(CI(1), path_arena_lookup(arena, 1, "a"));
}

TEST(PathArena, FullArenaRefusesAndStaysUnchanged) {
  PathArena arena(2);
  build(arena, {CI(1), CI(2)});
  const auto bytes = arena.bytes();
  // Entries 0 and 1 fill the arena, so this third push must fail. Its previous reference is a
  // valid one, which leaves the capacity as the reason to refuse.
  auto r = push_path_arena_entry(arena, 1, CI(3), labels({"x"}));
  ASSERT_FALSE(r.has_value());
  const auto* rec = r.error()->get_if<error::TraverserError::PathArenaExhausted>();
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(2u, rec->capacity);
  EXPECT_EQ(2u, arena.size());
  EXPECT_EQ(bytes, arena.bytes());
  EXPECT_EQ(kPathArenaCapacity, PathArena().capacity());
}

TEST(PathArena, ByteTotalSaturates) {
  PathArena arena;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Calls push directly, as the byte count is then the caller's own figure. 5 bytes of room
  // remain, and adding 10 must stop at the maximum instead of wrapping to 4.
  ASSERT_TRUE(arena.push(kNoPath, CI(1), nullptr, max - 5).has_value());
  ASSERT_TRUE(arena.push(0, CI(2), nullptr, 10).has_value());
  EXPECT_EQ(max, arena.bytes());
}

// Path positions p0..p3 labelled a, b, a, c.
std::vector<TraverserPathStep> window_fixture() {
  PathArena arena;
  const PathRef p = build(arena, {CI(0), CI(1), CI(2), CI(3)},
                          {{0, labels({"a"})}, {1, labels({"b"})}, {2, labels({"a"})},
                           {3, labels({"c"})}});
  // The arena ends with this function, but the collected steps own their values and labels, so the
  // result is usable without it.
  return collect_traverser_path(arena, p);
}

std::vector<std::int64_t> ints(const std::vector<TraverserPathStep>& steps) {
  std::vector<std::int64_t> out;
  for (const auto& s : steps) out.push_back(*s.value.computed_value()->as_int());
  return out;
}

TEST(PathWindow, SelectsBetweenTheNewestLabelledPositions) {
  struct Case {
    std::optional<std::string_view> from, to;
    std::vector<std::int64_t> kept;
  };
  // Label a sits on 0 and 2, and the newest counts: from a to the end keeps 2 and 3. From b to a
  // runs from 1 to 2, although another a stands before b. From c to c keeps the single step 3.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {0, 1, 2, 3}},
      {"a", std::nullopt, {2, 3}},
      {std::nullopt, "b", {0, 1}},
      {"a", "c", {2, 3}},
      {"b", "a", {1, 2}},
      {"c", "c", {3}},
  };
  for (const auto& c : cases) {
    auto steps = window_fixture();
    ASSERT_TRUE(apply_path_window(c.from, c.to, steps).has_value());
    EXPECT_EQ(c.kept, ints(steps)) << c.from.value_or("-") << " " << c.to.value_or("-");
  }
}

TEST(PathWindow, Refusals) {
  auto steps = window_fixture();
  auto r = apply_path_window("zz", std::nullopt, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ("Property 'zz' not found on element type 'path'", r.error()->message());
  // A refused call leaves the list whole; the c-to-b call below relies on that, as it uses the
  // same steps again.
  EXPECT_EQ(4u, steps.size());

  std::vector<TraverserPathStep> empty;
  r = apply_path_window(std::nullopt, "b", empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(nullptr, r.error()->get_if<error::ValueOpError>());

  r = apply_path_window("c", "b", steps);
  ASSERT_FALSE(r.has_value());
  const auto* q = r.error()->get_if<error::TraverserError::QueryExecution>();
  ASSERT_NE(nullptr, q);
  EXPECT_EQ("path window", q->query);
  EXPECT_EQ(
      "the path position labelled 'c' comes after the one labelled 'b', so from() and to() "
      "select no sub-path; swap them or label the positions in path order with as()",
      q->reason);
}

// Projects through a table of functions, one per by() modulator, and records
// which modulator saw which value.
class TableProjector final : public PathObjectProjector {
 public:
  using Fn = std::function<std::optional<TraverserValue>(const TraverserValue&)>;
  std::vector<Fn> fns;
  std::vector<std::size_t> used;
  std::size_t modulator_count() const override { return fns.size(); }
  Result<std::optional<TraverserValue>> project(std::size_t i, const TraverserValue& v) override {
    used.push_back(i);
    return fns[i](v);
  }
};

SimplePathAnswer answer(const PathArena& arena, PathRef p, const FakeGraph& g,
                        SimplePathOptions options = {}) {
  PathHashScratch scratch;
  auto r = is_simple_path(arena, p, g, scratch, options);
  EXPECT_TRUE(r.has_value());
  return r ? *r : SimplePathAnswer::Undecided;
}

TEST(SimplePath, DirectForm) {
  FakeGraph g;
  g.vertices[7] = {"person", {}};
  g.vertices[7].props.insert("name", string_value_from_text("marko"));
  const auto label_of_7 = TraverserValue::vertex_property("label", VertexRef{7, 1}, PropertyRefForm::kToken);
  const auto name_of_7 = TraverserValue::vertex_property("name", VertexRef{7, 1}, true);
  const auto id_of_7 = TraverserValue::vertex_property("id", VertexRef{7, 1}, PropertyRefForm::kToken);

  struct Case {
    std::string what;
    std::vector<TraverserValue> path;
    SimplePathAnswer expected;
  };
  const auto S = SimplePathAnswer::Simple;
  const auto N = SimplePathAnswer::NotSimple;
  // Keys follow content: the label token of vertex 7 becomes the text person and meets the equal
  // string, and its name property resolves to marko. The id token is not resolved, so it differs
  // from the string 7 yet equals itself.
  const Case cases[] = {
      {"single object", {vtx(1)}, S},
      {"out().in() back to the start", {vtx(1), vtx(2), vtx(1)}, N},
      {"distinct vertices", {vtx(1), vtx(2), vtx(3)}, S},
      {"integer 1 and float 1.0", {CI(1), TraverserValue::computed(Value::float64(1.0))}, S},
      {"label text and an equal string", {label_of_7, vtx(3), CS("person")}, N},
      {"property value and an equal string", {CS("marko"), name_of_7}, N},
      {"id keys compare as they are", {id_of_7, CS("7")}, S},
      {"same id reference twice", {id_of_7, vtx(1), id_of_7}, N},
  };
  for (const auto& c : cases) {
    PathArena arena;
    const PathRef p = build(arena, c.path);
    EXPECT_EQ(c.expected, answer(arena, p, g)) << c.what;
  }
  PathArena arena;
  EXPECT_EQ(S, answer(arena, kNoPath, g));
}

// 60 and 61 pairs are above the limit of 20 for insertion sort. The second path repeats slot 17 at
// positions 17 and 60, so the sort has to bring the two equal hashes together.
TEST(SimplePath, LongPathsUseTheGeneralSort) {
  FakeGraph g;
  std::vector<TraverserValue> path;
  for (std::uint32_t i = 0; i < 60; ++i) path.push_back(vtx(i));
  PathArena arena;
  EXPECT_EQ(SimplePathAnswer::Simple, answer(arena, build(arena, path), g));
  path.push_back(vtx(17));
  PathArena arena2;
  EXPECT_EQ(SimplePathAnswer::NotSimple, answer(arena2, build(arena2, path), g));
}

// Hash and equality must both look through the compression: with unequal hashes the two texts
// would not be compared at all. The vertex between them keeps the equal pair from being
// neighbours.
TEST(SimplePath, CompressedAndPlainEqualTextsAreOneObject) {
  FakeGraph g;
  const std::string text(400, 'q');
  auto rec = compress_text(CompressionSettings{1, nullptr}, text);
  ASSERT_TRUE(rec.has_value());
  PathArena arena;
  const PathRef p =
      build(arena, {TraverserValue::computed(Value::compressed(std::move(*rec))), vtx(1), CS(text)});
  EXPECT_EQ(SimplePathAnswer::NotSimple, answer(arena, p, g));
}

TEST(SimplePath, ByModulatorsTakePositionsInTurn) {
  FakeGraph g;
  TableProjector proj;
  // Modulator 0 maps every vertex to one name; modulator 1 keeps it.
  proj.fns.push_back([](const TraverserValue&) { return std::optional(CS("same")); });
  proj.fns.push_back([](const TraverserValue& v) { return std::optional(v); });
  PathArena arena;
  // Positions 0 and 2 go through modulator 0 and both become the text same; position 1 stays
  // vertex 2. In the two-position path further down that text appears once, so the answer is
  // Simple.
  PathRef p = build(arena, {vtx(1), vtx(2), vtx(3)});
  EXPECT_EQ(SimplePathAnswer::NotSimple, answer(arena, p, g, {std::nullopt, std::nullopt, &proj}));
  EXPECT_EQ((std::vector<std::size_t>{0, 1, 0}), proj.used);

  proj.used.clear();
  p = build(arena, {vtx(1), vtx(2)});
  EXPECT_EQ(SimplePathAnswer::Simple, answer(arena, p, g, {std::nullopt, std::nullopt, &proj}));

  // A projection without a value leaves the answer undecided.
  TableProjector none;
  none.fns.push_back([](const TraverserValue&) { return std::optional<TraverserValue>(); });
  // The first position already lacks a value, so the test stops there. A path with no positions
  // projects nothing and is Simple even with this projector.
  EXPECT_EQ(SimplePathAnswer::Undecided, answer(arena, p, g, {std::nullopt, std::nullopt, &none}));
  EXPECT_EQ(SimplePathAnswer::Simple,
            answer(arena, kNoPath, g, {std::nullopt, std::nullopt, &none}));
}

TEST(SimplePath, WindowedTestsOnlyTheSelectedPositions) {
  FakeGraph g;
  PathArena arena;
  // v1(a) v2(b) v1 -- the repeat lies outside a..b.
  const PathRef p = build(arena, {vtx(1), vtx(2), vtx(1)}, {{0, labels({"a"})}, {1, labels({"b"})}});
  // From a to b keeps entries 0 and 1, two different vertices. The open end on the next line
  // brings entry 2 back in, and vertex 1 is then there twice.
  EXPECT_EQ(SimplePathAnswer::Simple, answer(arena, p, g, {"a", "b", nullptr}));
  EXPECT_EQ(SimplePathAnswer::NotSimple, answer(arena, p, g, {"a", std::nullopt, nullptr}));
  PathHashScratch scratch;
  // Label b is at 1 and a at 0: the window error has to come through is_simple_path and must not
  // turn into an answer.
  auto r = is_simple_path(arena, p, g, scratch, {"b", "a", nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(nullptr, r.error()->get_if<error::TraverserError::QueryExecution>());
  r = is_simple_path(arena, p, g, scratch, {"zz", std::nullopt, nullptr});
  ASSERT_FALSE(r.has_value());
}

}  // namespace
}  // namespace knotwarden::value

namespace knotwarden::value {
namespace {

TEST(PathArena, HeapSizeFeedsTheByteTotal) {
  EXPECT_EQ(0u, value_heap_size(vtx(1)));
  const Value long_text = string_value_from_text(std::string(100, 'x'));
  EXPECT_EQ(value_heap_bytes(long_text), value_heap_size(TraverserValue::computed(long_text)));
  TraverserPath path;
  // The expected 2 * 96 holds only if the vector's capacity is exactly 2 after these two steps;
  // the vertex adds 0 and the text adds its own heap bytes.
  path.steps.push_back(TraverserPathStep{vtx(1), std::nullopt});
  path.steps.push_back(TraverserPathStep{TraverserValue::computed(long_text), std::nullopt});
  const auto path_value = TraverserValue::path(std::move(path));
  EXPECT_EQ(2 * 96 + value_heap_bytes(long_text), value_heap_size(path_value));

  PathArena arena;
  build(arena, {TraverserValue::computed(long_text), path_value});
  EXPECT_EQ(value_heap_bytes(long_text) + value_heap_size(path_value), arena.bytes());
}

// Containers are charged for the room they hold, not for what fills it: a
// map or list reserved for 16 and holding 2 costs what 16 would.
TEST(PathArena, HeapSizeChargesContainersByTheirRoom) {
  TraverserValueMap m;
  m.reserve(16);
  m.insert(vtx(1), vtx(2));
  m.insert(vtx(3), vtx(4));
  // Read before the map is moved away, and used in the check because reserve may give more room
  // than asked. Exactly 16 slots would cost 128 * 16 = 2048.
  const std::size_t slots = m.capacity();
  ASSERT_GE(slots, 16u);
  EXPECT_EQ(128 * slots, value_heap_size(TraverserValue::object(std::move(m))));

  TraverserValueList items;
  items.reserve(16);
  items.push_back(vtx(1));
  items.push_back(vtx(2));
  const std::size_t room = items.capacity();
  EXPECT_EQ(64 * room, value_heap_size(TraverserValue::array(std::move(items))));

  // A map that was never filled or reserved has no slots to charge, so it costs 0.
  EXPECT_EQ(0u, value_heap_size(TraverserValue::object(TraverserValueMap{})));
}

}  // namespace
}  // namespace knotwarden::value
