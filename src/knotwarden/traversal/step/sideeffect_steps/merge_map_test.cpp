/*
 * Checks the resolving, override and printing rules of merge maps by comparing script text and
 * error messages. Most checks pass a result through merge_outcome, which folds success and failure
 * into one string, so a test pins the exact wording as well as the outcome. The cases use constant
 * entries and values only, and run without a graph or a traversal context.
 */
#include "knotwarden/traversal/step/sideeffect_steps/merge_map.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::step {
namespace {

using namespace value::test_values;  // NOLINT: short value builders

// The key is passed on as plain text, so "T.id" or "Direction.OUT" becomes a token only when
// resolve_merge_map reads it.
PropertyEntry merge_entry(std::string_view key, value::Value v,
                          std::optional<Cardinality> c = std::nullopt) {
  return PropertyEntry{value::ShortString(key), std::move(v), c};
}

// "ok: <script form>" or "error: <message of the raised error>".
std::string merge_outcome(const MergeResult<MergeMap>& r) {
  // Goes through to_error(), so the expected text also covers what the raised error adds, such as
  // the trailing part naming the map and the step.
  if (!r) return "error: " + r.error().to_error()->message();
  std::string out = "ok: ";
  write_merge_map(out, *r);
  return out;
}

// One row of the table below: entries resolved for a kind and a role, and the string merge_outcome
// must give. The name is printed only when the row fails.
struct MergeMapCase {
  const char* name;
  MergeKind kind;
  MergeMapRole role;
  std::vector<PropertyEntry> entries;
  const char* expected;
};

constexpr MergeKind kV = MergeKind::kVertex;
constexpr MergeKind kE = MergeKind::kEdge;
constexpr MergeMapRole kMain = MergeMapRole::kMain;

// Each row holds one rule or one message. Rows with two faults fix the order of the checks: a
// hidden key before a float T.id reports the hidden key, and an integer label in onMatch reports
// the role, not the label type. The onMatch row with an end in merge_v likewise shows that the
// role is tested before Direction keys are refused for vertices. A change of wording in
// merge_map.cpp has to be repeated here.
TEST(MergeMapTest, ResolvingWrittenEntries) {
  const MergeMapCase cases[] = {
      {"the empty key is a property", kV, kMain, {merge_entry("", I(1))}, "ok: #{\"\": 1}"},
      {"the key ~ is hidden", kV, kMain, {merge_entry("~", I(1))},
       "error: Property key can not be a hidden key: ~ (in the merge() map of merge_v())"},
      {"an integer id", kV, kMain, {merge_entry("T.id", I(7))}, "ok: #{\"T.id\": \"7\"}"},
      {"a float id", kV, kMain, {merge_entry("T.id", F(7.0))},
       "error: T.id must be a string or an integer, got float64 (in the merge() map of merge_v())"},
      {"a boolean id", kV, kMain, {merge_entry("T.id", B(true))},
       "error: T.id must be a string or an integer, got boolean (in the merge() map of merge_v())"},
      {"an empty label", kV, kMain, {merge_entry("T.label", Str(""))},
       "error: T.label must be a non-empty string, got string (in the merge() map of merge_v())"},
      {"a hidden label", kV, kMain, {merge_entry("T.label", Str("~x"))},
       "error: Label can not be a hidden key: ~x (in the merge() map of merge_v())"},
      {"Direction.BOTH", kE, kMain, {merge_entry("Direction.BOTH", I(1))},
       "error: unsupported token key \"Direction.BOTH\": a merge map takes only the token keys "
       "\"T.id\", \"T.label\", \"Direction.OUT\" and \"Direction.IN\" (in the merge() map of "
       "merge_e())"},
      {"T.key", kV, kMain, {merge_entry("T.key", I(1))},
       "error: unsupported token key \"T.key\": a merge map takes only the token keys \"T.id\", "
       "\"T.label\", \"Direction.OUT\" and \"Direction.IN\" (in the merge() map of merge_v())"},
      {"keys that only look like tokens", kV, kMain,
       {merge_entry("Tag", I(1)), merge_entry("Directionx", I(2))}, "ok: #{Tag: 1, Directionx: 2}"},
      {"tokens shown first whatever the written order", kV, kMain,
       {merge_entry("name", Str("a")), merge_entry("T.label", Str("person"))},
       "ok: #{\"T.label\": \"person\", name: \"a\"}"},
      {"the other end's placeholder", kE, kMain, {merge_entry("Direction.OUT", Str("Merge.inV"))},
       "error: Direction.OUT cannot take the placeholder Merge.inV; use Merge.outV (in the merge() "
       "map of merge_e())"},
      {"an end by integer id and by placeholder", kE, kMain,
       {merge_entry("Direction.OUT", I(3)), merge_entry("Direction.IN", Str("Merge.inV"))},
       "ok: #{\"Direction.OUT\": \"3\", \"Direction.IN\": Merge.inV}"},
      {"an end by vertex record", kE, kMain, {merge_entry("Direction.IN", Vtx({{"id", Str("4")}}))},
       "ok: #{\"Direction.IN\": \"4\"}"},
      {"an end by a vertex record without id", kE, kMain,
       {merge_entry("Direction.IN", Vtx({{"name", Str("x")}}))},
       "error: Direction.IN names a vertex without an id (in the merge() map of merge_e())"},
      {"an end by float", kE, kMain, {merge_entry("Direction.OUT", F(1.5))},
       "error: Direction.OUT must be a vertex, a vertex id or Merge.outV, got float64 (in the "
       "merge() map of merge_e())"},
      {"a vertex lookup map with an end", kE, MergeMapRole::kEndpoint,
       {merge_entry("Direction.IN", Str("1"))},
       "error: a vertex lookup map does not accept Direction keys (Direction.IN) (in the "
       "option(outV/inV) map of merge_e())"},
      {"onMatch with a label, merge_v", kV, MergeMapRole::kOnMatch, {merge_entry("T.label", I(1))},
       "error: option(onMatch) cannot change T.id, T.label or the edge's vertices of an existing "
       "element (in the option(onMatch) map of merge_v())"},
      {"onMatch with an end, merge_v", kV, MergeMapRole::kOnMatch,
       {merge_entry("Direction.OUT", Str("1"))},
       "error: option(onMatch) cannot change T.id, T.label or the edge's vertices of an existing "
       "element (in the option(onMatch) map of merge_v())"},
      {"onMatch with a label, merge_e", kE, MergeMapRole::kOnMatch,
       {merge_entry("T.label", Str("x"))},
       "error: option(onMatch) cannot change T.id, T.label or the edge's vertices of an existing "
       "element (in the option(onMatch) map of merge_e())"},
      {"an end in merge_v", kV, kMain, {merge_entry("Direction.OUT", Str("1"))},
       "error: merge_v() does not accept Direction keys (Direction.OUT); they name the vertices of "
       "an edge in merge_e() (in the merge() map of merge_v())"},
      {"a cardinality in merge_e", kE, kMain, {merge_entry("w", I(1), Cardinality::kList)},
       "error: Property cardinality can only be set for a Vertex: merge_e(Cardinality.list, ..) "
       "was applied to an edge"},
      {"a cardinality in merge_v stays on the entry", kV, kMain,
       {merge_entry("w", I(1), Cardinality::kList)}, "ok: #{w: Cardinality.list(1)}"},
      {"the first bad entry decides", kV, kMain,
       {merge_entry("~h", Str("x")), merge_entry("T.id", F(1.0))},
       "error: Property key can not be a hidden key: ~h (in the merge() map of merge_v())"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row.
  for (const MergeMapCase& c : cases) {
    EXPECT_EQ(merge_outcome(resolve_merge_map(c.entries, c.kind, c.role)), c.expected) << c.name;
  }
}

TEST(MergeMapTest, ResolvingOneValue) {
  // Null counts as a map with no entries, not as a wrong type.
  EXPECT_EQ(merge_outcome(merge_argument_map(value::Value::null(), kV, kMain)), "ok: #{}");
  EXPECT_EQ(merge_outcome(merge_argument_map(Obj({{"a", I(1)}}), kV, kMain)), "ok: #{a: 1}");
  EXPECT_EQ(merge_outcome(merge_argument_map(Str("x"), kV, kMain)),
            "error: merge_v() expects a map, got string (in the merge() map of merge_v())");
  // An edge record has properties like an object does, yet it is refused, and the message calls it
  // an edge.
  EXPECT_EQ(merge_outcome(merge_argument_map(Edg({{"id", Str("1")}}), kE, kMain)),
            "error: merge_e() expects a map, got edge (in the merge() map of merge_e())");
}

TEST(MergeMapTest, OnCreateMayOnlyAddKeys) {
  // Dereferences the result unchecked, so the entries must be valid for a merge_v main map. The
  // onCreate maps are built in that role too, which does no harm because the override check
  // compares contents only.
  auto map_of = [](std::vector<PropertyEntry> entries) {
    return *resolve_merge_map(entries, kV, kMain);
  };
  // Returns "none" when there is no conflict, so both outcomes can be compared as strings.
  auto conflict = [](const MergeMap& m, const MergeMap& c) -> std::string {
    std::optional<MergeMapError> e = check_merge_override(kV, m, c);
    return e ? e->to_error()->message() : "none";
  };
  const MergeMap main = map_of({merge_entry("name", Str("a"))});
  const MergeMap adds = map_of({merge_entry("name", Str("a")), merge_entry("age", I(1))});
  // A key repeated with an equal value is allowed; only a different value counts as overriding.
  EXPECT_EQ(conflict(main, adds), "none");
  // name stands in both maps but appears once, taken from the main map, and age follows as the
  // added key.
  EXPECT_EQ(merge_outcome(merge_creation_map(main, adds)), "ok: #{name: \"a\", age: 1}");
  EXPECT_EQ(conflict(main, map_of({merge_entry("name", Str("b"))})),
            "option(onCreate) cannot override values from merge() argument: name is \"a\" in "
            "merge_v() but \"b\" in option(onCreate)");
  // 1.0 and 1 count as different values although they are numerically equal, and the message
  // prints each in its own form.
  EXPECT_EQ(conflict(map_of({merge_entry("age", F(1.0))}), map_of({merge_entry("age", I(1))})),
            "option(onCreate) cannot override values from merge() argument: age is 1.0 in "
            "merge_v() but 1 in option(onCreate)");
  EXPECT_EQ(conflict(map_of({merge_entry("T.id", Str("x"))}), map_of({merge_entry("T.id", Str("y"))})),
            "option(onCreate) cannot override values from merge() argument: T.id is \"x\" in "
            "merge_v() but \"y\" in option(onCreate)");
  const MergeMap with_id = map_of({merge_entry("T.id", Str("x"))});
  // An id that the main map does not give is an addition, not a conflict.
  EXPECT_EQ(conflict(main, with_id), "none");
  // The added id is printed ahead of name, because token keys are written first.
  EXPECT_EQ(merge_outcome(merge_creation_map(main, with_id)), "ok: #{\"T.id\": \"x\", name: \"a\"}");

  // map_of always resolves for merge_v, which refuses Direction keys, so the edge maps are
  // resolved directly here.
  const MergeMap placeholder =
      *resolve_merge_map({merge_entry("Direction.OUT", Str("Merge.outV"))}, kE, kMain);
  const MergeMap by_id = *resolve_merge_map({merge_entry("Direction.OUT", Str("1"))}, kE, kMain);
  // Both maps name the OUT end, one by placeholder and one by id. That is a conflict, since the
  // main map leaves the vertex to an option while onCreate fixes it.
  std::optional<MergeMapError> e = check_merge_override(kE, placeholder, by_id);
  // Fatal on failure because the next statement dereferences e.
  ASSERT_TRUE(e);
  // The placeholder appears without quotes and the id with them, which tells Merge.outV apart from
  // an id of the same text.
  EXPECT_EQ(e->to_error()->message(),
            "option(onCreate) cannot override values from merge() argument: Direction.OUT is "
            "Merge.outV in merge_e() but \"1\" in option(onCreate)");
}

TEST(MergeMapTest, AnArgumentThatFailsKeepsItsWrittenForm) {
  MergeMapSource entries;
  // T.id fails on the float before n is reached, so n shows that the written form keeps entries
  // that were never resolved.
  entries.entries = {merge_entry("T.id", F(1.5)), merge_entry("n", I(1))};
  const MergeArgument bad = build_merge_argument(std::move(entries), kV, kMain, std::nullopt);
  ASSERT_TRUE(bad.error);
  std::string shown;
  write_merge_argument(shown, bad);
  // Printed from the stored text: the id is still the float 1.5 and the entries keep their written
  // order.
  EXPECT_EQ(shown, "#{\"T.id\": 1.5, n: 1}");
  // No half-resolved properties remain beside the error; only the display text is filled in.
  EXPECT_TRUE(bad.map.properties.empty());

  MergeMapSource text;
  // The form defaults to kEntries, so it must be set, or the value would be ignored and an empty
  // entry list resolved.
  text.form = MergeMapSource::Form::kValue;
  text.value = Str("x");
  const MergeArgument refused = build_merge_argument(std::move(text), kV, kMain, std::nullopt);
  // The write functions append to the string, so it has to be cleared between uses.
  shown.clear();
  write_merge_argument(shown, refused);
  // A refused value is printed as that value, without the #{ } that surrounds written entries.
  EXPECT_EQ(shown, "\"x\"");

  // An option's cardinality goes to entries without their own; on merge_e
  // any option cardinality is refused.
  MergeMapSource option;
  option.entries = {merge_entry("a", I(1)), merge_entry("b", I(2), Cardinality::kSet)};
  const MergeArgument single =
      build_merge_argument(std::move(option), kV, MergeMapRole::kOnMatch, Cardinality::kSingle);
  shown.clear();
  write_merge_argument(shown, single);
  // a takes single from the option, while b keeps the set it was written with.
  EXPECT_EQ(shown, "#{a: Cardinality.single(1), b: Cardinality.set(2)}");
  MergeMapSource edge_option;
  edge_option.entries = {merge_entry("a", I(1))};
  // The entry has no cardinality of its own, so resolving succeeds and the refusal comes from the
  // option's cardinality alone.
  const MergeArgument on_edge =
      build_merge_argument(std::move(edge_option), kE, MergeMapRole::kOnCreate, Cardinality::kSingle);
  // Must hold before the error is dereferenced below.
  ASSERT_TRUE(on_edge.error);
  EXPECT_EQ(on_edge.error->to_error()->message(),
            "Property cardinality can only be set for a Vertex: merge_e(Cardinality.single, ..) "
            "was applied to an edge");
}

}  // namespace
}  // namespace knotwarden::traversal::step
