// The access checks of a traversal value's own methods: the graph a method
// needs, the leave a private graph gives for writes (and what takes it
// away), file requests and their paths, and the host graphs of a value.
#include "knotwarden/script/source/source_access.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"

namespace knotwarden::script {
namespace {

using error::AccessRequestBuf;
using error::ActionKind;
using traversal::compiler::append_step_record;
namespace records = traversal::compiler::records;

// Allows reads only; files resolve under /root.
class ReadOnly final : public access::Authorizer {
 public:
  // An empty optional allows the request and a string is the reason for refusing it. Only the
  // action is looked at, so a read passes for data and files alike.
  std::optional<std::string> authorize(const AccessRequestBuf& request) const override {
    if (request.action == ActionKind::kRead) return std::nullopt;
    return "read only";
  }
  // Works on the text alone and needs no real files: "a.xml" becomes "/root/a.xml", while
  // "../x.xml" is refused.
  std::expected<std::string, std::string> resolve_path(std::string_view path) const override {
    if (path.starts_with("..")) return std::unexpected("outside the file root");
    return "/root/" + std::string(path);
  }
};

AccessRequestBuf on_data(ActionKind action) {
  AccessRequestBuf r;
  r.action = action;
  r.resource.v = error::AccessResource::Data{};
  return r;
}

bool refused(const std::optional<Error>& e) { return e.has_value(); }

TEST(SourceAccessTest, AValueWithoutAGraphNamesTheMethod) {
  // The source has a run with an authorizer and lacks only a graph, so the error can come from
  // nothing else.
  const ScriptGraphTraversalSource t = anonymous_source(new_engine_access(std::make_shared<ReadOnly>()));
  auto g = require_source_graph(t, "get_schema");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), "get_schema: no graph associated with this source");
}

TEST(SourceAccessTest, APrivateGraphTakesWritesUnaskedUntilAHostGraphIsHandedIn) {
  const SharedAccess run = new_engine_access(std::make_shared<ReadOnly>());
  auto host = graph::SharedGraph::make();
  // The `true` marks the graph as the script's own. `hosted` leaves it out, which makes `host` a
  // host graph.
  const ScriptGraphTraversalSource own = graph_source(run, graph::SharedGraph::make(), true);
  const ScriptGraphTraversalSource hosted = graph_source(run, host);

  // ReadOnly refuses a Create, so this passing shows that the authorizer was not asked.
  EXPECT_FALSE(refused(check_source_access(own, "set_schema", on_data(ActionKind::kCreate))));
  EXPECT_FALSE(refused(check_source_access(own, "get_schema", on_data(ActionKind::kRead))));
  // The leave of a private graph covers writes and not Execute, so this request reaches ReadOnly
  // and is refused.
  EXPECT_TRUE(refused(check_source_access(own, "run", on_data(ActionKind::kExecute))));
  EXPECT_TRUE(refused(check_source_access(hosted, "set_schema", on_data(ActionKind::kCreate))));

  // Hands the host graph to the script's own traversal. The last argument says the binding is not
  // detached, which is what lets host_graphs_of_source list it further down.
  const ScriptGraphTraversalSource given =
      append_step_record(own, records::with_side_effect_source(value::ShortString("k"), hosted.binding, false));
  // The same method and request passed on `own` above; the only difference is the appended record.
  const std::optional<Error> e = check_source_access(given, "set_schema", on_data(ActionKind::kCreate));
  ASSERT_TRUE(refused(e));
  // "read only" is ReadOnly's own reason, so finding it proves that the authorizer was asked and
  // that the refusal did not arise elsewhere.
  EXPECT_NE(error::render_error_with_help(**e).find("read only"), std::string::npos);
  // The one pending request stands for the one graph handed in.
  EXPECT_EQ(access_context_of_source(given).pending_requests.size(), 1u);

  // The host graphs: the one handed in, not the script's own.
  EXPECT_EQ(host_graphs_of_source(given), std::vector<std::shared_ptr<graph::SharedGraph>>{host});
  // `hosted` has no side-effect record, so its entry comes from the traversal's own graph, the
  // branch that `given` skips.
  EXPECT_EQ(host_graphs_of_source(hosted), std::vector<std::shared_ptr<graph::SharedGraph>>{host});
}

// Even a read, which ReadOnly would allow, is refused when there is no run to bring an authorizer.
TEST(SourceAccessTest, AValueWithoutARunRecordRefusesEverything) {
  const ScriptGraphTraversalSource t = graph_source(nullptr, graph::SharedGraph::make());
  EXPECT_TRUE(refused(check_source_access(t, "get_schema", on_data(ActionKind::kRead))));
}

TEST(SourceAccessTest, FilesAreAskedAndResolved) {
  const ScriptGraphTraversalSource own =
      graph_source(new_engine_access(std::make_shared<ReadOnly>()), graph::SharedGraph::make(), true);
  // One context serves all three file checks, as none of them changes the traversal.
  const traversal::TraversalAccess access = access_context_of_source(own);
  auto read = check_file_access(access, "import_graphml", ActionKind::kRead, "a.xml");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "/root/a.xml");
  // A private graph's leave does not cover files.
  EXPECT_FALSE(check_file_access(access, "export_graphml", ActionKind::kCreate, "b.xml").has_value());
  // A read gets past `authorize`, so this refusal comes from `resolve_path`, and its reason has to
  // survive into the rendered error.
  auto outside = check_file_access(access, "import_graphml", ActionKind::kRead, "../x.xml");
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(error::render_error_with_help(*outside.error()).find("outside the file root"), std::string::npos);
}

}  // namespace
}  // namespace knotwarden::script
