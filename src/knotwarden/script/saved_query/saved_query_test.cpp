#include "knotwarden/script/saved_query/saved_query.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/graph/definition_ops.hpp"
#include "knotwarden/graph/saved_query_codec.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/raised_errors.hpp"
#include "knotwarden/script/terminal/script_terminal.hpp"

namespace knotwarden::script {
namespace {

TEST(SavedQueryTest, OffsetOfPosition) {
  const struct {
    std::string_view text;
    std::uint16_t line;
    std::uint16_t position;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"abc\nde", 2, 1, 4}, {"abc\nde", 2, 2, 5}, {"abc\nde", 2, 3, std::nullopt}, {"abc\nde", 3, 1, std::nullopt},
      {"abc\nde", 1, 0, std::nullopt}, {"abc\nde", 0, 2, 1},
      // Positions count characters: "é" is two bytes.
      {"\xC3\xA9x", 1, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offset_of_position(c.text, c.line, c.position), c.offset) << c.line << ":" << c.position;
  }
}

std::string sq_outcome(const std::shared_ptr<graph::SharedGraph>& g, const std::string& text) {
  const ScriptRunInput in{text, nullptr, ScriptLimits{},
                          std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all())};
  const RaisedErrorScope raised;
  RunResult r = script_job_body(g, in, false);
  if (!r) return "error: " + r.error()->message();
  return engine::debug_dynamic(*r);
}

TEST(SavedQueryTest, AStoredBodyThatNoLongerCompilesIsListedWithItsError) {
  auto g = graph::SharedGraph::make();
  graph::SavedQuery other = graph::new_query_definition("fn q() { 1 }");
  other.dialect = "knotwarden-vesk/2";
  {
    graph::WriteGuard guard(*g);
    ASSERT_TRUE(graph::set_definitions(guard.graph(), {graph::make_query_definition("q", other)}).has_value());
  }
  EXPECT_EQ(sq_outcome(g, "let q = g.queries()[0]; [q.status, q.error]"),
            R"(["error", "its dialect is 'knotwarden-vesk/2', this version runs 'knotwarden-vesk/1'"])");
  EXPECT_NE(sq_outcome(g, "g.query(\"q\")")
                .find("Invalid body of saved query 'q': its dialect is 'knotwarden-vesk/2', this version runs "
                      "'knotwarden-vesk/1'"),
            std::string::npos);
}

TEST(SavedQueryTest, TheCacheStartsOverPastItsSizeAndKeyIncludesTheParseLimits) {
  engine::Engine engine = engine_with_limits(ScriptLimits{}, nullptr);
  // Other tests of this process may still hold results the cache keeps:
  // fill it once so it starts over, and count what stays.
  for (int i = 0; i <= 256; ++i) {
    const std::string name = "warm" + std::to_string(i);
    ASSERT_TRUE(prepare_saved_query(engine, name, graph::new_query_definition("fn " + name + "() { 1 }"))->compiled);
  }
  const std::size_t held_elsewhere = query_cache_size_for_testing();
  const graph::SavedQuery first = graph::new_query_definition("fn q0() { 0 }");
  const SharedCompileResult a = prepare_saved_query(engine, "q0", first);
  EXPECT_EQ(prepare_saved_query(engine, "q0", first), a);  // a hit
  for (int i = 1; i <= 256; ++i) {
    const std::string name = "q" + std::to_string(i);
    ASSERT_TRUE(prepare_saved_query(engine, name, graph::new_query_definition("fn " + name + "() { 1 }"))->compiled);
  }
  // The 257th distinct query emptied the cache (the first one held here
  // and the newest excepted: a result in use is never dropped).
  EXPECT_LE(query_cache_size_for_testing(), held_elsewhere + 3u);
  EXPECT_EQ(prepare_saved_query(engine, "q0", first), a);
  // Another string limit is another compile.
  engine.tokens.max_string_size = 5;
  const graph::SavedQuery long_text = graph::new_query_definition("fn q0() { \"long text\" }");
  EXPECT_FALSE(prepare_saved_query(engine, "q0", long_text)->compiled);
  engine.tokens.max_string_size = 0;
  EXPECT_TRUE(prepare_saved_query(engine, "q0", long_text)->compiled);
}

// A call compiles the body under the parse limits of its own run, one run
// after another on the same thread and the same stored definition.
TEST(SavedQueryTest, ACallFollowsTheParseLimitsOfItsRun) {
  auto g = graph::SharedGraph::make();
  const auto outcome = [&](const std::string& text, std::uint64_t max_string_size) {
    ScriptLimits limits;
    limits.max_string_size = max_string_size;
    const ScriptRunInput in{text, nullptr, limits,
                            std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all())};
    const RaisedErrorScope raised;
    RunResult r = script_job_body(g, in, false);
    if (!r) return "error: " + r.error()->message();
    return engine::debug_dynamic(*r);
  };
  const std::uint64_t kRoomy = ScriptLimits{}.max_string_size;
  ASSERT_EQ(outcome(R"(g.define_query(#{name: "lq", body: "fn lq() { \"long text\" }"}))", kRoomy), "()");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(outcome(R"(g.query("lq"))", kRoomy), "\"long text\"") << round;
    EXPECT_NE(outcome(R"(g.query("lq"))", 5).find("Invalid body of saved query 'lq'"), std::string::npos) << round;
  }
  EXPECT_EQ(outcome(R"(g.query("lq"))", kRoomy), "\"long text\"");
}

// A traversal a query returns is compiled for the check that it writes
// nothing the first time the query returns one of its shape; its run takes
// that pipeline instead of compiling it again, and only a run of that very
// recording does: steps added after the call, a branch of the same prefix
// and a traversal returned inside a list answer as they would with a
// compile of their own. A later result of a shape found not to write is
// not compiled for the check, so its run compiles it once.
TEST(SavedQueryTest, ARunOfAReturnedTraversalTakesThePipelineItsCheckCompiled) {
  auto g = graph::SharedGraph::make();
  const std::string kAdd =
      "g.define_query(#{name: \"older\", params: #{min: \"integer\"}, "
      "body: \"fn older(min) { g.v().has(\\\"age\\\", P.gt(min)) }\"}); "
      "g.define_query(#{name: \"younger\", params: #{max: \"integer\"}, "
      "body: \"fn younger(max) { g.v().has(\\\"age\\\", P.lt(max)) }\"}); "
      "g.define_query(#{name: \"both\", body: \"fn both() { [g.v().count(), g.v().values(\\\"age\\\")] }\"}); "
      "g.add_v(\"p\").property(\"age\", 20).iterate(); g.add_v(\"p\").property(\"age\", 40).iterate(); "
      "g.add_v(\"p\").property(\"age\", 50).iterate(); ";
  const std::uint64_t before = kept_pipelines_taken_for_testing();
  EXPECT_EQ(sq_outcome(g, kAdd + "g.query(\"older\", #{min: 30}).values(\"age\").to_list()"), "[40, 50]");
  EXPECT_EQ(kept_pipelines_taken_for_testing(), before);
  EXPECT_EQ(sq_outcome(g, "let t = g.query(\"younger\", #{max: 45}); [t.count().next(), t.to_list().len()]"),
            "[2, 2]");
  EXPECT_EQ(kept_pipelines_taken_for_testing(), before + 1);
  // Shapes both queries returned before: nothing compiled, nothing kept.
  EXPECT_EQ(sq_outcome(g, "g.query(\"older\", #{min: 10}).to_list().len()"), "3");
  EXPECT_EQ(sq_outcome(g, "g.query(\"younger\", #{max: 45}).to_list().len()"), "2");
  EXPECT_EQ(kept_pipelines_taken_for_testing(), before + 1);
  // The last of a list is kept; each runs as its own.
  EXPECT_EQ(sq_outcome(g, "let r = g.query(\"both\"); [r[0].next(), r[1].to_list()]"), "[3, [20, 40, 50]]");
  EXPECT_EQ(kept_pipelines_taken_for_testing(), before + 2);
}

TEST(SavedQueryTest, ListingsKeepStatusesApartFromCompiledFormsAndFollowEveryChange) {
  auto g = graph::SharedGraph::make();
  std::vector<graph::Definition> defs;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "listed" + std::to_string(i);
    defs.push_back(graph::make_query_definition(name, graph::new_query_definition("fn " + name + "() { 1 }")));
  }
  defs.push_back(graph::make_query_definition("bad", graph::new_query_definition("fn other() { 1 }")));
  {
    graph::WriteGuard guard(*g);
    ASSERT_TRUE(graph::set_definitions(guard.graph(), std::move(defs)).has_value());
  }
  const std::string kListing = "g.queries().filter(|q| q.status != \"ok\").map(|q| [q.name, q.error])";
  const std::string kBadListed = R"([["bad", "it defines the function 'other', but the query is named 'bad'"]])";
  const std::size_t compiled_before = query_cache_size_for_testing();
  EXPECT_EQ(sq_outcome(g, kListing), kBadListed);
  // Listed again from the statuses; no compiled form was made for either.
  EXPECT_EQ(sq_outcome(g, kListing), kBadListed);
  EXPECT_EQ(query_cache_size_for_testing(), compiled_before);
  EXPECT_GE(query_status_cache_size_for_testing(), 301u);
  // A body that changed is another key: its status is the new one's.
  EXPECT_EQ(sq_outcome(g, R"(g.define_query(#{name: "bad", body: "fn bad() { 2 }"}); )" + kListing), "[]");
  // So are other parse limits, whether the status comes from the statuses
  // or from a compiled form.
  engine::Engine engine = engine_with_limits(ScriptLimits{}, nullptr);
  const graph::SavedQuery long_text = graph::new_query_definition("fn lq() { \"long text\" }");
  EXPECT_TRUE(saved_query_status(engine, "lq", long_text).ok);
  engine.tokens.max_string_size = 5;
  EXPECT_FALSE(saved_query_status(engine, "lq", long_text).ok);
  EXPECT_FALSE(prepare_saved_query(engine, "lq", long_text)->compiled);
  EXPECT_FALSE(saved_query_status(engine, "lq", long_text).ok);
  engine.tokens.max_string_size = 0;
  EXPECT_TRUE(prepare_saved_query(engine, "lq", long_text)->compiled);
  EXPECT_TRUE(saved_query_status(engine, "lq", long_text).ok);
}

}  // namespace
}  // namespace knotwarden::script
