// The access checks of a plan: which requests each step implies, the order
// they are asked in, each distinct request asked once per run, the script's
// own graph, and where a refusal is named, through the driver.
#include "knotwarden/traversal/plan/access_checks.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/optimizer/testing/failure_levels.hpp"
#include "knotwarden/traversal/plan/step_location.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script
using error::AccessRequestBuf;
using error::ActionKind;
using value::ShortString;
using value::Value;

// Records every question and refuses those whose text it was told to.
class RecordingAuthorizer final : public access::Authorizer {
 public:
  // The refused texts must match request.text() exactly, for example "Read Data(edge)"; with the
  // default empty list every question is granted.
  explicit RecordingAuthorizer(std::vector<std::string> refused = {}) : refused_(std::move(refused)) {}
  std::optional<std::string> authorize(const AccessRequestBuf& request) const override {
    const std::string text = request.text();
    // Noted before the decision, so refused questions appear in `asked` as well.
    asked.push_back(text);
    for (const std::string& r : refused_) {
      if (r == text) return "not today";
    }
    return std::nullopt;
  }
  // Mutable because authorize() is const in the interface but has to note each question.
  mutable std::vector<std::string> asked;

 private:
  std::vector<std::string> refused_;
};

// The StepFailed levels and then the message of the error that started them.
std::vector<std::string> chain_of(const Error& e) {
  // The levels run from the outermost step inwards, so the message of the root cause is the last
  // element and back() gives it.
  std::vector<std::string> out = testing::failure_levels(e);
  out.push_back(error::root_cause(*e).message());
  return out;
}

// Gives each test a freshly built graph and a way to turn a traversal into something the driver
// can run under a chosen authorizer. The compiled traversals point into the fixture for both graph
// and access checks, so they must not outlive it.
class AccessChecksTest : public ::testing::Test {
 protected:
  AccessChecksTest() : graph_(graph::build_modern_graph()) {}

  CompiledTraversal of(const Traversal& t, std::shared_ptr<RecordingAuthorizer> authorizer,
                       bool private_graph = false) {
    CompiledTraversal c;
    c.graph = &graph_;
    Result<step::Pipeline> p = compile(t);
    // An EXPECT and not an ASSERT, since an ASSERT returns without a value and this function has
    // one to return. A failed compile is reported and leaves the pipeline as default-constructed.
    EXPECT_TRUE(p.has_value()) << p.error()->message();
    if (p) c.pipeline = std::move(*p);
    // Appending to a deque leaves references to its elements valid, so access pointers handed out
    // by earlier calls survive this one.
    TraversalAccess& access = accesses_.emplace_back();
    access.authorizer = std::move(authorizer);
    access.private_graph = private_graph;
    c.access_checks = &access;
    return c;
  }

  graph::TraversalGraph graph_;
  // The checks the traversals made here are lent, as a terminal lends its
  // own; a deque keeps each where it is.
  std::deque<TraversalAccess> accesses_;
};

// Compares the full list of questions, so an extra, missing or reordered one fails the case. On
// the private graph, v().add_v().property().drop() still asks to read vertices, while its create,
// update and delete are waived; merge_e there loses its create and update and keeps the two reads.
TEST_F(AccessChecksTest, QuestionsComeInPipelineOrderEachOnce) {
  const struct {
    const char* name;
    Traversal t;
    bool private_graph;
    std::vector<std::string> asked;
  } cases[] = {
      // The first out()'s vertex request and both of the second out()'s are
      // found among the granted ones.
      {"two hops", v().out().out(), false, {"Read Data(vertex)", "Read Data(edge)"}},
      {"entry before its child, child before the next entry", v().where(__().out_e()).drop(),
       false, {"Read Data(vertex)", "Read Data(edge)", "Delete Data"}},
      {"the same label asks once, another label again",
       add_v({"person"}).add_v({"person"}).add_v({"software"}), false,
       {"Create Data(vertex \"person\")", "Create Data(vertex \"software\")"}},
      {"an add_v without a label", add_v(), false, {"Create Data(vertex)"}},
      {"a property write", v().property("age", Value::integer(3)), false,
       {"Read Data(vertex)", "Update Data"}},
      {"the script's own graph writes unasked but reads asked",
       v().add_v({"x"}).property("a", Value::integer(1)).drop(), true, {"Read Data(vertex)"}},
      {"merge_e reads the vertices it looks its ends up in",
       merge_e(std::vector<compiler::PropertyMapArgs::Entry>{}), true,
       {"Read Data(edge)", "Read Data(vertex)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto authorizer = std::make_shared<RecordingAuthorizer>();
    CompiledTraversal t = of(c.t, authorizer, c.private_graph);
    // A new list per case, so that grants from one case cannot silence questions in the next.
    std::vector<AccessRequestBuf> granted;
    EXPECT_FALSE(check_pipeline_access(*t.access_checks, t.pipeline, granted).has_value());
    EXPECT_EQ(authorizer->asked, c.asked);
  }
}

// A principal who may write but not read must not list the vertex or edge
// table through merge_v([:]) or merge_e([:]), which find every element: the
// merges ask Read after Create and Update, so a full refusal still names
// the Create.
TEST_F(AccessChecksTest, MergeAlsoReadsWhatItReturns) {
  // Empty arguments give a merge that matches every element, which is the case where a missing
  // read check would show the most.
  const std::vector<compiler::PropertyMapArgs::Entry> any;
  const struct {
    const char* name;
    Traversal t;
    const char* kind;
  } cases[] = {
      {"merge_v", merge_v(any), "vertex"},
      {"merge_e", merge_e(any), "edge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kind = c.kind;
    const std::string read = "Read Data(" + kind + ")";
    // Only the read is refused: the create and update are granted first, and the run must still
    // fail on the third question.
    auto authorizer = std::make_shared<RecordingAuthorizer>(std::vector<std::string>{read});
    CompiledTraversal t = of(c.t, authorizer);
    t.access = GraphAccess::kWrite;
    const std::uint64_t vertices = graph_.live_vertex_count();
    const std::uint64_t edges = graph_.live_edge_count();
    Result<TraverserBatch> r = execute_to_list(t);
    ASSERT_FALSE(r.has_value());
    // (Locating the refused step asks again afterwards.)
    ASSERT_GE(authorizer->asked.size(), 3u);
    // Just the first three questions are compared, because the later ones come from the search for
    // the refused step. For merge_e the vertex read is not among them, as the refused edge read
    // comes before it.
    EXPECT_EQ(std::vector<std::string>(authorizer->asked.begin(), authorizer->asked.begin() + 3),
              (std::vector<std::string>{"Create Data(" + kind + ")", "Update Data(" + kind + ")",
                                        read}));
    EXPECT_EQ(chain_of(r.error()).back(),
              "Permission denied for '" + std::string(c.name) + "' (" + read + "): not today");
    // Unchanged counts show that the merge was stopped before it could create anything, although
    // its create request had been granted.
    EXPECT_EQ(graph_.live_vertex_count(), vertices);
    EXPECT_EQ(graph_.live_edge_count(), edges);

    // Refused everything: the request named is the create, first in order.
    auto refuse_all = std::make_shared<TraversalAccess>(*t.access_checks);
    refuse_all->authorizer = std::make_shared<RecordingAuthorizer>(std::vector<std::string>{
        "Create Data(" + kind + ")", "Update Data(" + kind + ")", read});
    // Starts empty; a list holding the create from an earlier grant would skip that question and
    // let the update be named instead.
    std::vector<AccessRequestBuf> granted;
    std::optional<Error> e = check_pipeline_access(*refuse_all, t.pipeline, granted);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->get_if<error::TraverserError::PermissionDenied>()->request->action,
              ActionKind::kCreate);
  }
}

// The expected chains list the enclosing step first, then the step inside its child, then the
// message. In v().has_label().where(__().out_e()) the where is entry 2, and out_e is entry 0 of
// child 0.
TEST_F(AccessChecksTest, RefusalsAreNamedAtTheirStepBeforeAnythingRuns) {
  const std::uint64_t vertices = graph_.live_vertex_count();
  const struct {
    const char* name;
    Traversal t;
    std::vector<std::string> refused;
    std::vector<std::string> chain;
  } cases[] = {
      {"a top-level step", v().out(), {"Read Data(edge)"},
       {"out()@1", "Permission denied for 'out' (Read Data(edge)): not today"}},
      {"a step inside a child", v().has_label({"person"}).where(__().out_e()), {"Read Data(edge)"},
       {"where(__.out_e())@2", "out_e()@0 child 0",
        "Permission denied for 'out_e' (Read Data(edge)): not today"}},
      {"a write refused leaves the graph alone", v().add_v({"x"}), {"Create Data(vertex \"x\")"},
       {"add_v(\"x\")@1", "Permission denied for 'add_v' (Create Data(vertex \"x\")): not today"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary authorizer stays alive because the access object in the fixture keeps a
    // shared_ptr to it.
    CompiledTraversal t = of(c.t, std::make_shared<RecordingAuthorizer>(c.refused));
    t.access = GraphAccess::kWrite;
    Result<TraverserBatch> r = execute_to_list(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(chain_of(r.error()), c.chain);
    // In the add_v case a run that checked each step only on reaching it could still pass this;
    // the expected chain and the count together pin down that the refused vertex was not made.
    EXPECT_EQ(graph_.live_vertex_count(), vertices);
  }
}

// Both options are refused, so the one named in the error is the one asked first, and the other
// must not be asked at all.
TEST_F(AccessChecksTest, OptionsAreAskedInKeyOrderAfterTheSource) {
  auto authorizer = std::make_shared<RecordingAuthorizer>(
      std::vector<std::string>{"Update Option(\"b.key\")", "Update Option(\"a.key\")"});
  CompiledTraversal t = of(v(), authorizer);
  // The test needs a pending request that of() does not set up, so it extends a copy. The local
  // shared_ptr has to live as long as the traversal uses the raw pointer taken from it.
  auto access = std::make_shared<TraversalAccess>(*t.access_checks);
  access->pending_requests.emplace_back(
      "with_side_effect",
      AccessRequestBuf{ActionKind::kCreate, {}, error::AccessResource{error::AccessResource::Data{}}});
  t.access_checks = access.get();
  // Inserted in reverse of key order, so that asking in insertion order would name "b.key" and
  // fail the test.
  t.with_options.insert(ShortString("b.key"), Value::integer(1));
  t.with_options.insert(ShortString("a.key"), Value::integer(1));
  Result<TraverserBatch> r = execute_to_list(t);
  ASSERT_FALSE(r.has_value());
  // The source's Create Data is granted, then "a.key" is refused. The vertex read of v() is
  // missing, which shows that options come before the pipeline's own requests.
  EXPECT_EQ(authorizer->asked,
            (std::vector<std::string>{"Create Data", "Update Option(\"a.key\")"}));
  EXPECT_EQ(chain_of(r.error()),
            (std::vector<std::string>{
                "Permission denied for 'with(\"a.key\")' (Update Option(\"a.key\")): not today"}));

  // Without an access object nothing is asked, options or not.
  t.access_checks = nullptr;
  t.with_options.clear();
  t.with_options.insert(ShortString("path.analysis"), Value::boolean(true));
  EXPECT_TRUE(execute_to_list(t).has_value());
  // Still the two questions from the first run: the second run added none, not even the vertex
  // read.
  EXPECT_EQ(authorizer->asked.size(), 2u);
}

// Every step that writes the graph asks for a write: an identity whose
// access column says kNone cannot hide a mutation. (A row cannot leave the
// column out: the table does not compile without it.)
TEST(AccessRequests, EveryWritingStepAsksForAWrite) {
  const std::vector<compiler::PropertyMapArgs::Entry> any;
  const Traversal writes[] = {
      add_v({"person"}),
      add_v(),
      v().add_e("knows").from(__().v({"1"})),
      v().property("age", Value::integer(3)),
      v().property_id(Value::integer(9)),
      v().property_map({}),
      v().remove_property({"age"}),
      v().add_label("x"),
      v().drop_label("x"),
      e().set_label("y"),
      merge_v(any),
      merge_e(any),
      v().property_json(Value::null()),
      v().drop(),
      // Inside a child the child's entry asks.
      v().side_effect(__().drop()),
  };
  std::size_t checked = 0;
  for (const Traversal& t : writes) {
    Result<step::Pipeline> p = compile(t);
    ASSERT_TRUE(p.has_value()) << p.error()->message();
    const StepTest writing = [&](const step::PipelineEntry& entry) {
      // The test answers false on both paths so that the walk goes through every entry and every
      // child; returning true would end it at the first writing step.
      if (!entry_mutates(entry)) return false;
      ++checked;
      bool asks_write = false;
      for (const AccessRequestBuf& r : entry_access_requests(entry)) {
        asks_write = asks_write || r.action == ActionKind::kCreate ||
                     r.action == ActionKind::kUpdate || r.action == ActionKind::kDelete;
      }
      EXPECT_TRUE(asks_write) << step::step_entry_name(entry);
      return false;
    };
    (void)find_step_location(*p, nullptr, writing);
  }
  // Keeps the test from passing emptily: if entry_mutates recognised no step, no expectation above
  // would run. It compares a total, so it does not show that each traversal had its own writing
  // entry.
  EXPECT_GE(checked, std::size(writes));
}

TEST(StepIds, NamesAreDistinct) {
  std::set<std::string_view> seen;
  // Walks the ids as the integers from 0 up to the count, so it relies on them being contiguous.
  for (std::size_t i = 0; i < step::kStepIdCount; ++i) {
    const std::string_view name = step::step_id_name(static_cast<step::StepId>(i));
    EXPECT_FALSE(name.empty()) << i;
    // insert() reports false in `second` when the name is already in the set, so a duplicate is
    // flagged at the later of the two ids.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

TEST(AccessRequests, SameRequest) {
  auto file = [](std::string path) {
    return AccessRequestBuf{ActionKind::kRead, {}, error::AccessResource{error::AccessResource::File{std::move(path)}}};
  };
  auto data = [](std::optional<ElementKind> kind, std::optional<std::string> label) {
    return AccessRequestBuf{ActionKind::kRead, {},
                            error::AccessResource{error::AccessResource::Data{kind, std::move(label)}}};
  };
  const struct {
    const char* name;
    AccessRequestBuf a;
    AccessRequestBuf b;
    bool same;
  } cases[] = {
      {"paths by components", file("/a//b/./c"), file("/a/b/c/"), true},
      {"rooted and relative differ", file("/a/b"), file("a/b"), false},
      {"a leading dot stays", file("./a"), file("a"), false},
      {"parent steps are not resolved", file("/a/../b"), file("/b"), false},
      {"labels absent alike", data(ElementKind::kVertex, std::nullopt), data(ElementKind::kVertex, std::nullopt), true},
      {"a label against none", data(ElementKind::kVertex, "x"), data(ElementKind::kVertex, std::nullopt), false},
      {"any against vertex", data(std::nullopt, std::nullopt), data(ElementKind::kVertex, std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_access_request(c.a, c.b), c.same);
    // The comparison must not depend on which request is the granted one and which is new, so each
    // pair is tried both ways round.
    EXPECT_EQ(same_access_request(c.b, c.a), c.same);
  }
  // Both requests share the Schema resource, which leaves the custom action text as the sole
  // difference.
  AccessRequestBuf custom_a{ActionKind::kCustom, "audit", error::AccessResource{error::AccessResource::Schema{}}};
  AccessRequestBuf custom_b{ActionKind::kCustom, "export", error::AccessResource{error::AccessResource::Schema{}}};
  EXPECT_FALSE(same_access_request(custom_a, custom_b));
}

}  // namespace
}  // namespace knotwarden::traversal
