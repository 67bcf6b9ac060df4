/*
 * Pins down how script values handed to traversal steps become step arguments: selectors, choose
 * conditions, by() arguments, child traversals and merge maps, plus the way back from result items
 * to script values. The small builders at the top make the inputs the tests share, and refusal
 * boils an error down to one line that can be compared. Refusal texts are compared whole, so
 * rewording a message or renaming a type in it means changing the expectations here.
 */
#include "knotwarden/script/dynamic/traversal_args.hpp"

#include <gtest/gtest.h>

#include <string>

#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/result_values.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;
using traversal::compiler::StepCall;
using traversal::compiler::StepCallKind;

// Sets the form alone; the key, label list and token byte keep their defaults, which is enough for
// forms that carry no data.
Dynamic by_token(ArgBy::Form form) {
  ArgBy by;
  by.form = form;
  return engine::make_custom(std::move(by));
}

// Holds exactly one step, so tests that count calls expect 1 before anything is appended.
Dynamic anonymous_out() {
  return traversal_value(anonymous_source(nullptr).append(StepCall(StepCallKind::kOut, traversal::compiler::NameArgs{})));
}

// A runtime error carries its text in its value, which must be a string here, while other kinds
// build theirs in message(). Only the first line of a runtime text is kept; without a newline,
// find gives npos and substr keeps the whole text.
std::string refusal(const engine::EvalError& e) {
  if (e->kind != engine::EvalErrorKind::ErrorRuntime) return e->message();
  const std::string text(e->value.as_string().view());
  return text.substr(0, text.find('\n'));
}

TEST(ScriptTraversalArgsTest, Selectors) {
  // Refusals name a by() argument by the name the thread registered for it.
  (void)thread_script_modules();
  // T.label is not kept as a token: it turns into a child traversal of a single label step, so
  // later code has one shape to handle.
  auto label = selector_arg("choose", by_token(ArgBy::Form::kLabel));
  ASSERT_TRUE(label.has_value());
  ASSERT_EQ(label->calls.size(), 1u);
  EXPECT_EQ(label->calls.back().kind(), StepCallKind::kLabel);
  EXPECT_TRUE(label->anonymous && label->detached);
  EXPECT_EQ(selector_arg("choose", by_token(ArgBy::Form::kId))->calls.back().kind(), StepCallKind::kId);

  // A key token is a By like the two above, but it has no matching step and is refused. The
  // message says "By", not the C++ path of the type.
  auto key = selector_arg("choose", by_token(ArgBy::Form::kKey));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(refusal(key.error()),
            "Error: Argument mismatch for step 'choose': expected a traversal, T.label or T.id, got By");
  // The step name passed in is the one quoted back, so the same reader serves choose and branch.
  auto branch = selector_arg("branch", Dynamic::from_int(1));
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(refusal(branch.error()),
            "Error: Argument mismatch for step 'branch': expected a traversal, T.label or T.id, got int64");
  EXPECT_EQ(selector_arg("choose", anonymous_out())->calls.back().kind(), StepCallKind::kOut);
}

TEST(ScriptTraversalArgsTest, ChooseConditions) {
  // A predicate is wrapped as a child with one is step: P.gt(30) becomes is(P.gt(30)), with the
  // predicate kept whole in the step's arguments.
  auto cond = choose_condition_arg(engine::make_custom(ArgP::gt(value::Value::integer(30))));
  ASSERT_TRUE(cond.has_value());
  ASSERT_EQ(cond->calls.size(), 1u);
  const StepCall& is = cond->calls.back();
  EXPECT_EQ(is.kind(), StepCallKind::kIs);
  EXPECT_EQ(is.args<traversal::compiler::PredicateArgs>().predicate.kind(), value::PredicateKind::kGt);
  // A bare string is refused; it is not taken as shorthand for an equality test.
  auto refused = choose_condition_arg(Dynamic::from_string("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refusal(refused.error()),
            "Error: Argument mismatch for step 'choose': expected a traversal or a predicate (P.gt(1), ...), got "
            "string");
}

TEST(ScriptTraversalArgsTest, ByArguments) {
  auto labels = by_arg(Dynamic::from_array({Dynamic::from_string("person"), Dynamic::from_string("software")}));
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->form, ArgBy::Form::kLabelList);
  EXPECT_EQ(labels->labels.size(), 2u);
  // An empty list is accepted and names no labels.
  EXPECT_TRUE(by_arg(Dynamic::from_array({}))->labels.empty());
  // One element of the wrong type refuses the whole list, and the message names that element's
  // type, not the list's.
  auto mixed = by_arg(Dynamic::from_array({Dynamic::from_string("person"), Dynamic::from_int(1)}));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(refusal(mixed.error()),
            "Error: Argument mismatch for step 'by': expected a list of vertex-label strings, got a list with an "
            "element of type int64");
  // Scalars that are not strings serve as property keys through their text, so 29 reads key "29"
  // and true reads key "true".
  auto key = by_arg(Dynamic::from_int(29));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->form, ArgBy::Form::kProperty);
  EXPECT_EQ(key->key, "29");
  EXPECT_EQ(by_arg(Dynamic::from_bool(true))->key, "true");
  EXPECT_EQ(by_arg(by_token(ArgBy::Form::kCount))->form, ArgBy::Form::kCount);
  // Column and Order share the one token byte, so form must be checked before the byte is cast
  // back to either enum.
  auto column = by_arg(engine::make_custom(Column::kValues));
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(column->form, ArgBy::Form::kColumn);
  EXPECT_EQ(column->token, static_cast<std::uint8_t>(Column::kValues));
  auto order = by_arg(engine::make_custom(Order::kDesc));
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->form, ArgBy::Form::kOrder);
  EXPECT_EQ(order->token, static_cast<std::uint8_t>(Order::kDesc));
  auto child = by_arg(anonymous_out());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->form, ArgBy::Form::kTraversal);
  ASSERT_EQ(child->child.size(), 1u);
  // Unit gives a data type error, whose message() already holds the full text, so it is compared
  // without refusal.
  auto unit = by_arg(Dynamic::unit());
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error()->message(),
            "Data type incorrect: () (expecting a property key string, a list of label strings, a By token, a "
            "Column, an Order or a traversal)");
  auto path = value::parse_json_path("$.a");
  ASSERT_TRUE(path.has_value());
  // The parsed path is moved into the shared pointer, so path must not be read after this line.
  EXPECT_EQ(by_arg(engine::make_custom(value::JsonPathRef(std::make_shared<const value::JsonPath>(std::move(*path)))))->form,
            ArgBy::Form::kJsonPath);
}

TEST(ScriptTraversalArgsTest, ChildTraversals) {
  const Dynamic original = anonymous_out();
  auto copy = traversal_arg(nullptr, original);
  ASSERT_TRUE(copy.has_value());
  // Appending to the converted copy must leave the script's own value alone: the longer traversal
  // has 2 calls and the original still 1. Otherwise a script that uses one traversal in two steps
  // would see the first use change the second.
  const ChildTraversal longer = copy->append(StepCall(StepCallKind::kCount));
  EXPECT_EQ(longer.calls.size(), 2u);
  EXPECT_EQ(traversal_of(original)->calls.size(), 1u);

  // A map counts as a traversal only when it is a schema document; this one lacks the "$schema"
  // entry and is refused as a plain map.
  engine::Map not_a_document;
  not_a_document.emplace("name", Dynamic::from_string("x"));
  auto refused = traversal_arg(nullptr, Dynamic::from_map(not_a_document));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()->message(), "Data type incorrect: map (expecting a traversal (__.out(), ...))");

  // With the format id under "$schema", the map is read as a schema document. The result is
  // detached, has a graph of its own to run on and ends in the step that infers a schema.
  engine::Map document;
  document.emplace("$schema", Dynamic::from_string(graph::schema::kSchemaFormatId));
  auto inferred = traversal_arg(nullptr, Dynamic::from_map(document));
  ASSERT_TRUE(inferred.has_value());
  EXPECT_TRUE(inferred->detached);
  EXPECT_NE(source_graph(*inferred), nullptr);
  EXPECT_EQ(inferred->calls.back().kind(), StepCallKind::kInferSchema);
}

TEST(ScriptTraversalArgsTest, MergeMaps) {
  using traversal::compiler::MergeArgs;
  // Unit and an empty map both mean a merge with no entries. The second argument is the nesting
  // limit: the last check passes 1, and an array inside an array is two levels deep, so it is
  // refused.
  auto none = merge_map_arg(Dynamic::unit(), 128);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->form, MergeArgs::Form::kEntries);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_TRUE(merge_map_arg(Dynamic::from_map({}), 128)->entries.empty());
  EXPECT_EQ(merge_map_arg(anonymous_out(), 128)->form, MergeArgs::Form::kTraversal);
  auto value = merge_map_arg(Dynamic::from_int(5), 128);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->form, MergeArgs::Form::kValue);
  EXPECT_FALSE(merge_map_arg(Dynamic::from_array({Dynamic::from_array({})}), 1).has_value());
}

TEST(ScriptTraversalArgsTest, ResultGraphsBecomeSources) {
  const auto host = graph::SharedGraph::make();
  const ChildTraversal caller = graph_source(nullptr, host);
  // The graph the caller already runs on comes back as an attached source, while a different graph
  // comes back detached. Neither is anonymous, since each has a graph behind it.
  const Dynamic same = result_item_to_dynamic(ResultItemValue(host), caller);
  ASSERT_NE(traversal_of(same), nullptr);
  EXPECT_FALSE(traversal_of(same)->detached);
  EXPECT_FALSE(traversal_of(same)->anonymous);
  const Dynamic other = result_item_to_dynamic(ResultItemValue(graph::SharedGraph::make()), caller);
  EXPECT_TRUE(traversal_of(other)->detached);
  EXPECT_FALSE(traversal_of(other)->anonymous);
  // Items that are not graphs convert to plain script values, whatever the caller is.
  EXPECT_EQ(result_item_to_dynamic(ResultItemValue(value::Value::integer(3)), caller).as_int(), 3);
}

}  // namespace
}  // namespace knotwarden::script
