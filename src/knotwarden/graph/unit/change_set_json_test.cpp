/*
 * Compares the writer's whole output for one change set with a literal text, so key order,
 * left-out fields and tagged values are pinned together. Four mutations of different kinds go in,
 * and a second change set holding a NaN must come back as a refusal instead of text. Renaming a
 * key or reordering fields in the writer breaks the literal here.
 */
#include "knotwarden/graph/unit/change_set_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace knotwarden::graph {
namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;

TEST(ChangeSetJsonTest, MutationsAndTaggedValues) {
  ChangeSet changes;
  changes.node_sequence = 3;
  changes.principal = "ann";
  PropertyMap props;
  props.insert(ShortString("u"), Value::uuid(value::Uuid128{1}));
  PropertyMap tagged;
  tagged.insert(ShortString("@type"), Value::string(ShortString("x")));
  // The object has an "@type" key of its own and sits inside a list, so the expected wrapper shows
  // that wrapping also works below the top level of a property map.
  props.insert(ShortString("o"), Value::list({Value::object(tagged), Value::integer(2)}));
  changes.mutations.push_back(mutation::AddVertex{"1", {"person"}, props});
  changes.mutations.push_back(mutation::SetProperty{{ElementKind::kEdge, "7"}, "w", std::nullopt, Value::float64(0.5)});
  // The missing label is written as null inside "before", whereas the missing earlier value of
  // set_property above leaves out its "before" key altogether.
  changes.mutations.push_back(mutation::DropEdge{"7", std::nullopt, "1", "2", {}});
  changes.mutations.push_back(mutation::SetEdgeLabel{"7", std::nullopt, "knows"});
  const auto json = change_set_json(changes);
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(*json,
            R"({"commit_seq":0,"committed_at":0,"node_sequence":3,"edge_sequence":0,)"
            R"("metadata":{"principal":"ann"},"mutations":[)"
            R"({"op":"add_vertex","id":"1","labels":["person"],"properties":{)"
            R"("u":{"@type":"g:UUID","@value":"00000000-0000-0000-0000-000000000001"},)"
            R"("o":[{"@type":"knotwarden:Object","@value":{"@type":"x"}},2]}},)"
            R"({"op":"set_property","element":{"kind":"edge","id":"7"},"key":"w","after":0.5},)"
            R"({"op":"drop_edge","id":"7","before":{"label":null,"out_id":"1","in_id":"2","properties":{}}},)"
            R"({"op":"set_edge_label","id":"7","after":"knows"}]})");

  ChangeSet bad;
  bad.mutations.push_back(mutation::SetProperty{
      {ElementKind::kVertex, "1"}, "x", std::nullopt, Value::float64(std::numeric_limits<double>::quiet_NaN())});
  EXPECT_FALSE(change_set_json(bad).has_value());
}

}  // namespace
}  // namespace knotwarden::graph
