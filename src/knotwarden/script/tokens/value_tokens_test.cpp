// UUID values, sets, script maps and JSON paths as scripts reach them:
// through whole script runs. Maps with keys of any kind come in as named
// parameters, as results of group() would.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/dynamic/value_texts.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/source/testing/script_fixture.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

using value::Value;

Value int_value(std::int64_t i) { return Value::integer(i); }
Value text_value(std::string_view s) { return Value::string(value::ShortString(s)); }

// Inserts the entries in the order listed; tests that expect keys() or a map's text in a certain
// order count on this.
Value map_of(std::initializer_list<std::pair<Value, Value>> entries) {
  value::ValueMap m;
  for (const auto& [k, v] : entries) m.insert(k, v);
  return Value::map(std::move(m));
}

// A list nested `depth` levels around 1.
Value nested_list(std::size_t depth) {
  // Built from the inside out in a loop, so a depth of 100000 needs no recursion here. Depth 0
  // gives 1, depth 1 gives [1] and depth 2 gives [[1]].
  Value v = int_value(1);
  for (std::size_t i = 0; i < depth; ++i) {
    value::ValueList l;
    l.push_back(std::move(v));
    v = Value::list(std::move(l));
  }
  return v;
}

// Runs each script as a whole against one graph and one set of named parameters. Both are members,
// so the runs within a test share them and each test starts with fresh ones. Parameters must be
// set through param() before the run() that reads them.
class ValueTokensRunTest : public ::testing::Test {
 protected:
  // The debug text of the script's value, or "error: " and the first line
  // of its message.
  std::string run(std::string_view script) {
    ScriptRunInput in;
    in.script = script;
    in.params = &params_;
    in.authorizer = std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
    RunResult r = script_job_body(graph_, in, /*atomic=*/false);
    if (r) return engine::debug_dynamic(*r);
    // An error raised inside a called function arrives wrapped, possibly several times, so the
    // loop below goes down to the innermost error that is not such a wrapper. A wrapper without an
    // inner error is reported itself.
    const engine::EvalAltResult* e = r.error().get();
    while (e->kind == engine::EvalErrorKind::ErrorInFunctionCall && e->inner) e = e->inner.get();
    // A runtime error that carries a string is reported by that string alone. Others go through
    // message(), which is why the "Function not found" texts expected below end with a line and
    // position and the "Argument mismatch" texts do not.
    const std::string text = e->kind == engine::EvalErrorKind::ErrorRuntime &&
                                     e->value.tag() == engine::DynamicTag::Str
                                 ? std::string(e->value.as_string().view())
                                 : e->message();
    // Without a line break find() gives npos, and substr then keeps the whole text.
    return "error: " + text.substr(0, text.find('\n'));
  }
  void param(std::string_view name, Value v) { params_.insert(value::ShortString(name), std::move(v)); }

  std::shared_ptr<graph::SharedGraph> graph_ = graph::SharedGraph::make();
  value::PropertyMap params_;
};

// Lookup is by exact kind and value, and a missing key reads as () instead of failing. The keys
// 29, 27 and "a" are neither in numeric order nor of one kind, so keys() and values() also show
// that insertion order is kept.
TEST_F(ValueTokensRunTest, MapsAreReadByKeysOfAnyKind) {
  param("m", map_of({{int_value(29), int_value(1)},
                     {int_value(27), text_value("x")},
                     {text_value("a"), Value::list({int_value(1), text_value("b")})}}));
  // The expected texts are debug texts, so a string result appears in quotes with its inner quotes
  // escaped. In the to_string() case that shows a string key printed with quotes ("a") while
  // string values (x, b) print bare.
  const struct {
    std::string_view script;
    std::string_view expected;
  } cases[] = {
      {"m[29]", "1"},
      {"m[27]", "\"x\""},
      {"m[30]", "()"},
      {"m[29.0]", "()"},  // number kinds stay apart
      {"m[\"a\"]", "[1, \"b\"]"},
      {"m[\"29\"]", "()"},  // a string key never finds another kind's text
      {"m.len()", "3"},
      {"[m.is_empty(), m.isEmpty()]", "[false, false]"},
      {"m.keys()", "[29, 27, \"a\"]"},
      {"m.values()", "[1, \"x\", [1, \"b\"]]"},
      {"[m.contains(27), m.containsKey(30), m.contains_key(\"a\"), 29 in m]", "[true, false, true, true]"},
      {"m.to_string()", "\"{29: 1, 27: x, \\\"a\\\": [1, b]}\""},
      {"type_of(m)", "\"Map\""},
  };
  // The script is added to the failure message, as it is the only thing that tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ValueTokensRunTest, EmptyMap) {
  param("m", Value::map(value::ValueMap()));
  EXPECT_EQ(run("[m.len(), m.is_empty(), m.keys(), m.values(), m.to_debug(), m.to_map()]"),
            "[0, true, [], [], \"{}\", #{}]");
}

TEST_F(ValueTokensRunTest, ToMapNeedsStringKeys) {
  // Inserted as b, a but expected back as a, b: the result of to_map() prints its keys sorted,
  // unlike the map it came from.
  param("s", map_of({{text_value("b"), int_value(2)}, {text_value("a"), int_value(1)}}));
  // Two keys here are not strings, 29 and true; the refusal names 29, the one inserted first.
  param("m", map_of({{text_value("a"), int_value(1)}, {int_value(29), int_value(2)}, {Value::boolean(true), int_value(3)}}));
  EXPECT_EQ(run("s.to_map()"), "#{\"a\": 1, \"b\": 2}");
  const std::string refusal =
      "error: Error: Argument mismatch for step 'to_map': expected a map whose keys are all strings, got a map "
      "with the non-string key 29";
  EXPECT_EQ(run("m.to_map()"), refusal);
  EXPECT_EQ(run("m.toMap()"), refusal);
}

TEST_F(ValueTokensRunTest, MapsCompareByEntriesInAnyOrder) {
  param("a", map_of({{int_value(1), int_value(1)}, {int_value(2), int_value(2)}}));
  param("b", map_of({{int_value(2), int_value(2)}, {int_value(1), int_value(1)}}));
  // Differs from a only in the value under key 1, which is the float 1.0 instead of the integer 1.
  // That alone makes the maps unequal.
  param("c", map_of({{int_value(1), Value::float64(1.0)}, {int_value(2), int_value(2)}}));
  EXPECT_EQ(run("[a == b, a != b, a == c, a != c]"), "[true, false, false, true]");
  // Maps have equality but no order, so < fails as an unknown function for two Map operands
  // instead of giving false.
  EXPECT_EQ(run("a < b"), "error: Function not found: < (Map, Map) (line 1, position 3)");
}

TEST_F(ValueTokensRunTest, MapsConvertBackToGraphValues) {
  param("m", map_of({{int_value(29), int_value(1)}, {Value::boolean(true), text_value("t")}}));
  // The map goes into a traversal and comes back as a result, with its integer and boolean keys
  // still intact. Had either become a string on the way, the comparison would give false.
  EXPECT_EQ(run("g.inject(m).to_list()[0] == m"), "true");
  EXPECT_EQ(run("type_of(g.inject(m).next())"), "\"Map\"");
}

TEST_F(ValueTokensRunTest, AKeyDeeperThanTheLimitIsRefused) {
  param("m", map_of({{int_value(1), int_value(1)}}));
  // The loop runs for i = 0 to 128, which is 129 passes, and each wraps k in one more array. The
  // key thus ends 129 levels deep, one more than the limit of 128.
  const std::string deep = "let k = 1; for i in 0..129 { k = [take(k)]; } ";
  EXPECT_EQ(run(deep + "m[k]"), "error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)");
  EXPECT_EQ(run(deep + "m.contains(k)"),
            "error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)");
}

// Covers what a set accepts and how it prints. Repeated members stay in the text, as in Set.of(1,
// 1, 2). A refusal names the first member that is not plain: for (1, #{a: 1}, [2]) that is the
// map, not the array. An array given to of() counts as one member and is refused, not spread.
// Eleven arguments match no overload of of(), while of_list takes eleven members from an array.
TEST_F(ValueTokensRunTest, SetMembersArePlainValues) {
  const struct {
    std::string_view script;
    std::string_view expected;
  } cases[] = {
      {"Set::of(1, 2.5, true, (), \"a\").to_string()", "\"Set.of(1, 2.5, true, (), \\\"a\\\")\""},
      {"Set::of(1, 1, 2).to_debug()", "\"Set.of(1, 1, 2)\""},
      {"let s = Set::of_list([\"lop\"]); `${s}`", "\"Set.of(\\\"lop\\\")\""},
      {"Set::of(1, [2])",
       "error: Error: Argument mismatch for step 'Set.of': expected plain values (strings, numbers, booleans, UUIDs, "
       "null), got array"},
      {"Set::of(1, #{a: 1}, [2])",
       "error: Error: Argument mismatch for step 'Set.of': expected plain values (strings, numbers, booleans, UUIDs, "
       "null), got map"},
      {"Set::ofList([1, 'c'])",
       "error: Error: Argument mismatch for step 'Set.of': expected plain values (strings, numbers, booleans, UUIDs, "
       "null), got char"},
      {"Set::of(\"a\", \"b\", g.v())",
       "error: Error: Argument mismatch for step 'Set.of': expected plain values (strings, numbers, booleans, UUIDs, "
       "null), got GraphTraversalSource"},
      {"Set::of([1, 2])",
       "error: Error: Argument mismatch for step 'Set.of': expected plain values (strings, numbers, booleans, UUIDs, "
       "null), got array"},
      {"Set::of(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)",
       "error: Function not found: of (int64, int64, int64, int64, int64, int64, int64, int64, int64, int64, int64) "
       "(line 1, position 6)"},
      {"let a = []; for i in 0..11 { a.push(i) } Set::of_list(a).to_string()",
       "\"Set.of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10)\""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ValueTokensRunTest, SetsShowSixteenMembersAndTheCount) {
  // Exactly sixteen members is the edge: all are shown and no count is added.
  EXPECT_EQ(run("let a = []; for i in 1..=16 { a.push(i) } Set::of_list(a).to_string()"),
            "\"Set.of(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)\"");
  // With twenty members the first sixteen are followed by an ellipsis and the count. The last two
  // parentheses close "(20 items" and "Set.of(" in turn.
  EXPECT_EQ(run("let a = []; for i in 1..=20 { a.push(i) } Set::of_list(a).to_string()"),
            "\"Set.of(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, \u2026 (20 items))\"");
}

// The recorded step must keep the repeated "a" and the order of the members. The second script
// uses the other spelling of the step, passes an empty set and reaches it through a variable
// captured by a closure; it must still be recorded as a set.
TEST(SetSideEffectTest, ASetSeedsASetSideEffectWithItsMembers) {
  testing::RecordingEngine e;
  e.set_variable("s", engine::make_custom(ScriptSet{{text_value("a"), text_value("a"), int_value(1)}}));
  e.set_variable("none", engine::make_custom(ScriptSet{}));
  EXPECT_EQ(e.recorded(R"(g.with_side_effect("k", s).v())"), R"(with_side_effect("k", set "a" "a" 1) v())");
  EXPECT_EQ(e.recorded(R"(let t = none; let f = || g.withSideEffect("k", t); f.call())"),
            R"(with_side_effect("k", set))");
}

// The thread's generator seeds itself afresh in a forked child: the child's
// first UUID is not the one the parent draws next.
TEST_F(ValueTokensRunTest, AForkedChildDrawsOtherUuids) {
  // The draw must come before the fork. Otherwise both processes would create their generators
  // after it, and different UUIDs would show nothing about reseeding.
  ASSERT_NE(run("UUID().as_string()").substr(0, 6), "error:");  // the parent's generator exists
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const std::string child = run("UUID().as_string()");
    // The child reports through the pipe and its exit status only. _exit ends it without running
    // the exit handlers or the rest of the test program it inherited.
    const bool written = ::write(fds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent's first draw after the fork, matching the child's first: with a generator state
  // simply copied by the fork, the two texts would be equal.
  const std::string parent = run("UUID().as_string()");
  std::string child;
  char buf[64];
  // read() returns 0 only when no write end is left open, so the parent has to close its own copy
  // before this loop or it would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Equal lengths rule out the case where one side holds an error text and the other a UUID, which
  // would pass the inequality below for the wrong reason.
  EXPECT_EQ(child.size(), parent.size());
  EXPECT_NE(child, parent);
}

// Texts of maps nest with a bound: values and keys of any depth print
// without exhausting the stack.
TEST(ScriptMapTextTest, DeepValuesAndKeysPrintWithABound) {
  value::ValueMap m;
  // One deep list as a value and one as a key, since both positions need the bound.
  m.insert(int_value(1), nested_list(100000));
  m.insert(nested_list(100000), int_value(2));
  const std::string text = script_map_text(m);
  EXPECT_TRUE(text.starts_with("{1: [[[")) << text.substr(0, 40);
  EXPECT_NE(text.find("[\u2026]"), std::string::npos);

  value::ValueMap inner;
  inner.insert(int_value(1), int_value(2));
  Value nested = Value::map(std::move(inner));
  for (int i = 0; i < 100000; ++i) {
    value::ValueMap outer;
    // Moving the map built so far into the next one avoids copying the whole nest on each pass.
    // The last pass uses i = 99999, so that key is outermost and the text starts with 99999, then
    // 99998.
    outer.insert(int_value(i), std::move(nested));
    nested = Value::map(std::move(outer));
  }
  const std::string maps = script_map_text(*nested.as_map());
  EXPECT_TRUE(maps.starts_with("{99999: {99998: ")) << maps.substr(0, 40);
  EXPECT_NE(maps.find("{\u2026}"), std::string::npos);
}

TEST(ScriptMapTextTest, KeyAndValueTexts) {
  // Four entries, each with its own text rule: a null value prints as nothing after the colon,
  // infinity as inf, and a list used as a key in compact form with quoted strings ([1,"a"]). The
  // record prints id before name although name was inserted first.
  value::ValueMap m;
  m.insert(text_value("q\"uote"), Value::null());
  m.insert(Value::float64(std::numeric_limits<double>::infinity()), Value::float64(2.5));
  m.insert(Value::uuid(1), map_of({{Value::boolean(false), Value::list({})}}));
  value::PropertyMap record;
  record.insert(value::ShortString("name"), text_value("x"));
  record.insert(value::ShortString("id"), text_value("7"));
  m.insert(Value::list({int_value(1), text_value("a")}), Value::object(std::move(record)));
  EXPECT_EQ(script_map_text(m),
            "{\"q\\\"uote\": , inf: 2.5, 00000000-0000-0000-0000-000000000001: {false: []}, "
            "[1,\"a\"]: #{id: 7, name: x}}");
  // With room for two of the four entries the text ends in an ellipsis, and the limit object
  // itself records that something was left out.
  TextItemLimit two{.most = 2};
  EXPECT_EQ(script_map_text(m, two), "{\"q\\\"uote\": , inf: 2.5, \u2026}");
  EXPECT_TRUE(two.cut);
}

}  // namespace
}  // namespace knotwarden::script
