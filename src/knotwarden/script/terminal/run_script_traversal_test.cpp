// Recorded traversals run through run_script_traversal on a shared graph:
// the lock it picks, the access checks it sets up, and the answer it gives
// when the recording cannot be compiled.
#include "knotwarden/script/terminal/run_script_traversal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/unit_access.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::script {
namespace {

namespace ct = traversal::compiler::testing;

std::shared_ptr<const access::Authorizer> allow_all() {
  return std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
}

// Flattens a to_list answer into strings the tests can compare. A failed run becomes a single
// "error: ..." entry, which is why the refusal tests look only at the front element and its
// prefix. String values come out with their quotes, and an item that is not a plain value becomes
// "graph".
std::vector<std::string> texts_of(TerminalAnswer answer) {
  EXPECT_EQ(answer.index(), 0u);
  auto& items = std::get<0>(answer);
  if (!items) return {"error: " + error::render_error_with_help(*items.error())};
  std::vector<std::string> out;
  for (const traversal::ResultItem& item : *items) {
    const auto* v = std::get_if<value::Value>(&item);
    out.push_back(v != nullptr ? value::value_text(*v) : "graph");
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts from its own six-vertex
// graph and additions do not carry over.
class RunScriptTraversalTest : public ::testing::Test {
 protected:
  std::shared_ptr<graph::SharedGraph> modern_ = graph::SharedGraph::make(graph::build_modern_graph());

  // `writes` goes through as given and is not worked out from the traversal, so a test can pair a
  // writing traversal with read access.
  std::vector<std::string> list(const ct::Traversal& t, bool writes = false,
                                std::shared_ptr<const access::Authorizer> a = allow_all()) {
    return texts_of(run_script_traversal(*modern_, t.source(), writes, traversal::terminal::ToList{},
                                         std::move(a)));
  }
  std::uint64_t vertices() const { return modern_->read()->live_vertex_count(); }
};

TEST_F(RunScriptTraversalTest, ReadsUnderTheReadLockAndWritesUnderTheWriteLock) {
  // The comparison is ordered, so this also pins that josh comes before vadas.
  EXPECT_EQ(list(ct::v({"1"}).out({"knows"}).values({"name"})),
            (std::vector<std::string>{"\"josh\"", "\"vadas\""}));
  EXPECT_EQ(list(ct::add_v({"x"}).label(), true), std::vector<std::string>{"\"x\""});
  // Six sample vertices plus the one just added.
  EXPECT_EQ(vertices(), 7u);
  // A writing traversal under the read lock is refused by the graph access.
  EXPECT_EQ(list(ct::add_v({"y"}), false).front().rfind("error: ", 0), 0u);
  // Still seven: the refused traversal left no vertex behind.
  EXPECT_EQ(vertices(), 7u);
}

TEST_F(RunScriptTraversalTest, WithoutAnAuthorizerEveryStepIsRefused) {
  const std::vector<std::string> refused = list(ct::v().count(), false, nullptr);
  // Stops the test here if the list has another size, since front() on an empty vector is
  // undefined.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused.front().find("Permission denied"), std::string::npos) << refused.front();
}

TEST_F(RunScriptTraversalTest, AThreadThatHoldsTheGraphRunsUnderItsHold) {
  {
    graph::WriteGuard held(*modern_);
    // Declared after the guard, so it is destroyed first and the registration never outlives the
    // lock it relies on.
    UnitGraphRegistration unit(*modern_, held.graph());
    const std::vector<std::string> added = texts_of(run_script_traversal(
        *modern_, ct::add_v({"z"}).label().source(), true, traversal::terminal::ToList{}, allow_all()));
    EXPECT_EQ(added, std::vector<std::string>{"\"z\""});
    // Counted through the guard already held, as the lock is not re-entrant.
    EXPECT_EQ(held->live_vertex_count(), 7u);
  }
  // The write guard ended with the block above, so this thread can take the read lock. The count
  // of 7 below shows that the unit's vertex outlived it.
  graph::ReadGuard read(*modern_);
  EXPECT_EQ(texts_of(run_script_traversal(*modern_, ct::v().count().source(), false,
                                          traversal::terminal::ToList{}, allow_all())),
            std::vector<std::string>{"7"});
  // A write under this thread's own read hold has to come back as an error: waiting for the write
  // lock would never end.
  EXPECT_EQ(texts_of(run_script_traversal(*modern_, ct::add_v({"w"}).source(), true,
                                          traversal::terminal::ToList{}, allow_all()))
                .front()
                .rfind("error: ", 0),
            0u);
}

TEST_F(RunScriptTraversalTest, AFailedAnswerHasTheKindOfItsRequest) {
  // One request for each alternative, indexes 0 to 5, so each case of the switch in failed_answer
  // is reached, its default through ToGraph.
  const TerminalRequest requests[] = {
      traversal::terminal::ToList{},  traversal::terminal::Profile{}, traversal::terminal::Execute{},
      traversal::terminal::Display{}, traversal::terminal::Iterate{}, traversal::terminal::ToGraph{},
  };
  for (const TerminalRequest& r : requests) {
    const TerminalAnswer a = failed_answer(
        r, error::make_error(error::TraverserError::NotImplemented{"something"}));
    EXPECT_EQ(a.index(), r.index());
  }
  // Execute differs from the other kinds: its answer is a record with an error field, not a result
  // that is itself the error.
  const TerminalAnswer executed = failed_answer(
      traversal::terminal::Execute{}, error::make_error(error::TraverserError::NotImplemented{"x"}));
  EXPECT_TRUE(std::get<2>(executed).error.has_value());
}

TEST_F(RunScriptTraversalTest, TheSharedEmptyGraphStaysEmpty) {
  // inject supplies its own values, so the traversal gives results without a single vertex in the
  // graph.
  EXPECT_EQ(texts_of(run_script_traversal(shared_empty_graph(), ct::inject({ct::val(1), ct::val(2)}).source(),
                                          false, traversal::terminal::ToList{}, allow_all())),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(&shared_empty_graph(), &shared_empty_graph());
  EXPECT_EQ(shared_empty_graph().read()->live_vertex_count(), 0u);
}

}  // namespace
}  // namespace knotwarden::script
