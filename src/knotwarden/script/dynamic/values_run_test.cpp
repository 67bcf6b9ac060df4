// The conversions and readers as scripts reach them: through a whole
// script run on a graph, with the run's limits and its engine.
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/execution.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

class ScriptValuesRunTest : public ::testing::Test {
 protected:
  RunResult run(std::string_view script, ScriptLimits limits = ScriptLimits::defaults()) {
    ScriptRunInput in;
    in.script = script;
    in.limits = limits;
    in.authorizer = std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
    return script_job_body(graph_, in, /*atomic=*/false);
  }
  // The first line of the run's error as the script's caller sees it.
  std::string failure(std::string_view script, ScriptLimits limits = ScriptLimits::defaults()) {
    RunResult r = run(script, limits);
    if (r.has_value()) return "no error";
    const engine::EvalAltResult* e = r.error().get();
    while (e->kind == engine::EvalErrorKind::ErrorInFunctionCall && e->inner) e = e->inner.get();
    const std::string text = e->kind == engine::EvalErrorKind::ErrorRuntime && e->value.tag() == DynamicTag::Str
                                 ? std::string(e->value.as_string().view())
                                 : e->message();
    return text.substr(0, text.find('\n'));
  }

  std::shared_ptr<graph::SharedGraph> graph_ = graph::SharedGraph::make(graph::build_modern_graph());
};

TEST_F(ScriptValuesRunTest, ParseJsonReadsWithTheSystemsReader) {
  RunResult r = run(R"(parse_json("{\"a\": 1, \"b\": [true, null, 2.5]}"))");
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  ASSERT_EQ(r->tag(), DynamicTag::Map);
  EXPECT_EQ(r->as_map().at("a").as_int(), 1);
  EXPECT_EQ(r->as_map().at("b").as_array()[1].tag(), DynamicTag::Unit);
  EXPECT_EQ(failure(R"(parse_json("1 2"))"), "trailing characters at line 1 column 3");
}

TEST_F(ScriptValuesRunTest, ResultDepthLimit) {
  const std::string nest = "let a = 1; for i in 0..N { a = [take(a)]; } a";
  const auto nested = [&](int n) {
    std::string s = nest;
    s.replace(s.find('N'), 1, std::to_string(n));
    return s;
  };
  EXPECT_TRUE(run(nested(128)).has_value());
  EXPECT_EQ(failure(nested(129)), "Error: Resource limit 'script.max_value_depth' exceeded (limit 128)");
  // Under the sanitizers: no walker may recurse once per level. The array
  // limit counts nested elements, so only an unlimited run builds this.
  EXPECT_EQ(failure(nested(1000000), ScriptLimits::unlimited()),
            "Error: Resource limit 'script.max_value_depth' exceeded (limit 128)");
}

}  // namespace
}  // namespace knotwarden::script
