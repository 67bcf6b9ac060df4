// The access each schema method asks before it reads its arguments or the
// graph, through scripts run under a host policy: reading and checking ask
// Read on the schema, changing asks Update, and infer_schema after steps asks
// nothing until its traversal runs; the graph's figures ask Read on the data.
#include "knotwarden/script/source/schema_methods.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/execution.hpp"

namespace knotwarden::script {
namespace {

using access::AccessPolicy;
using error::ActionKind;
using error::ResourceKind;

// The script's value as its debug text, or its error's message.
std::string run(const AccessPolicy& policy, std::string_view script) {
  const auto graph = graph::SharedGraph::make(graph::build_modern_graph());
  ScriptRunInput in;
  in.script = script;
  in.authorizer = std::make_shared<access::PolicyAuthorizer>(policy);
  RunResult r = script_job_body(graph, in, /*atomic=*/false);
  return r ? engine::debug_dynamic(*r) : r.error()->message();
}

bool denied(const std::string& outcome, std::string_view method) {
  return outcome.find("Permission denied") != std::string::npos && outcome.find(method) != std::string::npos;
}

TEST(SchemaMethodsTest, EachMethodAsksWhatItsRowSays) {
  const AccessPolicy reads_schema = AccessPolicy().allow(ActionKind::kRead, ResourceKind::kData)
                                        .allow(ActionKind::kRead, ResourceKind::kSchema);
  const AccessPolicy reads_data = AccessPolicy().allow(ActionKind::kRead, ResourceKind::kData);
  const struct {
    std::string_view method;
    std::string_view script;
  } cases[] = {
      {"get_schema", "g.get_schema()"},
      {"set_schema", "g.set_schema(#{})"},
      {"diff_schema", "g.diff_schema(#{})"},
      {"patch_schema", "g.patch_schema(#{})"},
      {"validate_schema", "g.validate_schema(#{}, \"open\")"},
      {"validate_schema_patch", "g.validate_schema_patch(#{})"},
      {"infer_schema", "g.infer_schema()"},
  };
  ASSERT_EQ(std::size(cases), std::size(kSchemaOperationAccess));
  for (const auto& c : cases) {
    const std::optional<error::AccessRequestBuf> request = schema_operation_request(c.method);
    ASSERT_TRUE(request.has_value()) << c.method;
    EXPECT_EQ(request->resource.kind(), ResourceKind::kSchema);
    const bool reads = request->action == ActionKind::kRead;
    EXPECT_EQ(denied(run(reads_schema, c.script), c.method), !reads) << c.script;
    EXPECT_TRUE(denied(run(reads_data, c.script), c.method)) << c.script;
  }
  EXPECT_FALSE(schema_operation_request("statistics").has_value());
}

TEST(SchemaMethodsTest, ARefusalComesBeforeTheArgumentAndTheGraph) {
  const AccessPolicy reads = AccessPolicy::read_only();
  EXPECT_TRUE(denied(run(reads, "g.set_schema(5)"), "set_schema"));
  // Allowed, the argument is judged before the missing graph.
  EXPECT_NE(run(AccessPolicy::allow_all(), "__.set_schema(5)").find("a schema (a map or JSON text)"), std::string::npos);
}

TEST(SchemaMethodsTest, InferSchemaAfterStepsAsksWhenItsTraversalRuns) {
  const AccessPolicy reads_data = AccessPolicy().allow(ActionKind::kRead, ResourceKind::kData);
  EXPECT_EQ(run(reads_data, "type_of(g.v().infer_schema())"), "\"GraphTraversalSource\"");
  EXPECT_NE(run(reads_data, "g.v().infer_schema().next()").find("Permission denied"), std::string::npos);
  EXPECT_EQ(run(AccessPolicy::read_only(), "g.v().has_label(\"software\").infer_schema().next()[\"mode\"]"),
            "\"none\"");
}

TEST(SchemaMethodsTest, TheGraphFiguresAskReadOnTheData) {
  const AccessPolicy schema_only = AccessPolicy().allow(ActionKind::kRead, ResourceKind::kSchema);
  EXPECT_TRUE(denied(run(schema_only, "g.statistics()"), "statistics"));
  EXPECT_TRUE(denied(run(schema_only, "g.memory_usage()"), "memory_usage"));
  EXPECT_EQ(run(AccessPolicy::read_only(), "g.statistics()[\"vertex_count\"]"), "6");
}

}  // namespace
}  // namespace knotwarden::script
