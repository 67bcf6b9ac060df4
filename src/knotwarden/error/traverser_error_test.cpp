/*
 * Checks the error record as a chain and as a source of location data. Most tests build an error
 * through the public factories, often nesting StepFailed records with failed_at, and then read it
 * back through source(), root_cause() or get_if. The later tests cover the wording of type and
 * limit errors, and how step numbers and frames turn into addresses and traversal prefixes. Inner
 * errors are built first, so nested calls read from the outermost step inward.
 */
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/testing/step_frame.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace knotwarden::error {
namespace {

using TE = TraverserError;

Error vertex_not_found(std::string id) {
  return box_graph_error(GraphError::VertexNotFound{std::move(id)});
}

// Shortens nested failures in the tests. The step number comes before the child number, so the
// arguments 4, 0 mean step 4 inside child 0.
Error failed_at(Error inner, std::string name, std::optional<std::uint64_t> step,
                std::optional<std::uint64_t> child = std::nullopt, Boxed<StepFrame> frame = {}) {
  return step_failed_error(std::move(inner), std::move(name), step, child, std::move(frame));
}

using testdata::frame;

// kind() casts the variant index, so the enum and the variant must list their kinds in the same
// order. Checking a kind at the start, middle and end, plus the count, catches an entry added to
// one list but not to the other.
TEST(TraverserErrorModel, KindTagsFollowDeclarationOrder) {
  EXPECT_EQ(make_error(ValueOpError::PathNotDefined{})->kind(), TraverserErrorKind::kValue);
  EXPECT_EQ(static_cast<int>(make_error(TE::Timeout{1, 2})->kind()), 10);
  EXPECT_EQ(static_cast<int>(make_error(TE::Spelled{Spelling::kCamel, Boxed<TE>(TE(
                                                                           TE::Cancelled{3}))})
                                 ->kind()),
            34);
  EXPECT_EQ(std::variant_size_v<TE::Variant>, static_cast<std::size_t>(kTraverserErrorKindCount));
}

TEST(TraverserErrorModel, SourceWalksStepFailedChainToGraphError) {
  Error err = failed_at(failed_at(vertex_not_found("42"), "out", 4, 0), "local", 2);
  const ErrorCause* first = err->source();
  ASSERT_NE(first, nullptr);
  const auto* inner = dynamic_cast<const TraverserError*>(first);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), TraverserErrorKind::kStepFailed);
  const ErrorCause* second = inner->source();
  ASSERT_NE(second, nullptr);
  // This link is the TraverserError that holds the graph error, and it answers with the family's
  // message. A missing vertex has no cause, so the chain ends here.
  EXPECT_EQ(second->message(), "Vertex with ID '42' was not found in the graph");
  EXPECT_EQ(second->source(), nullptr);
  EXPECT_EQ(root_cause(*err).kind(), TraverserErrorKind::kGraph);
}

// The cause lies under two families, a GraphError inside a GraphIoError. The first link must
// already be the PersistError, with neither family showing up as a step between.
TEST(TraverserErrorModel, CommitRejectedInsideIoStillReportsHookError) {
  GraphError rejected = GraphError::CommitRejected{
      "audit", make_cause<PersistError>(PersistError::Locked{"/data/store"})};
  Error err = box_io_error(GraphIoError(std::move(rejected)));
  const ErrorCause* src = err->source();
  ASSERT_NE(src, nullptr);
  EXPECT_NE(dynamic_cast<const PersistError*>(src), nullptr);
  EXPECT_EQ(src->message(), "The store /data/store is in use: another writer holds its lock");
  EXPECT_EQ(src->source(), nullptr);
}

TEST(TraverserErrorModel, FamilySourceChains) {
  // GraphIoError: the OS error of FileRead, the PersistError of Snapshot and
  // then the PersistError's own source.
  GraphIoError read = GraphIoError::FileRead{"a.xml", OsError(2, "No such file")};
  ASSERT_NE(read.source(), nullptr);
  EXPECT_EQ(read.source()->message(), "No such file");

  // Takes two links: the snapshot error leads to the PersistError, and that one leads to the
  // operating system error.
  GraphIoError snap = GraphIoError::Snapshot{
      "g.kpack", Boxed<PersistError>(PersistError::Io{"reading a snapshot", OsError(5, "EIO")})};
  ASSERT_NE(snap.source(), nullptr);
  EXPECT_EQ(snap.source()->message(), "I/O error while reading a snapshot: EIO");
  ASSERT_NE(snap.source()->source(), nullptr);
  EXPECT_EQ(snap.source()->source()->message(), "EIO");

  // Value, Script and Schema kinds have no source; neither do plain graph errors.
  EXPECT_EQ(make_error(ValueOpError::PathNotDefined{})->source(), nullptr);
  EXPECT_EQ(make_error(ScriptError::UnsupportedStep{"x"})->source(), nullptr);
  EXPECT_EQ(box_schema_error(SchemaError::InvalidPattern{"(", "bad"})->source(), nullptr);
  EXPECT_EQ(vertex_not_found("1")->source(), nullptr);

  // PersistError's Graph variant answers the graph error's source.
  PersistError wrapped = GraphError(
      GraphError::MarkRejected{"h", make_cause<TextCause>("hook said no")});
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(wrapped.source()->message(), "hook said no");
}

TEST(TraverserErrorModel, CopiesAreDeep) {
  Error err = failed_at(vertex_not_found("7"), "v", 0, std::nullopt, frame({"v()"}, 0));
  // The copy must be taken before the original is changed below. If the boxes shared their
  // contents, the new id would show up in the copy too.
  TraverserError copy = *err;
  err->get_if<TE::StepFailed>()->source->get_if<GraphError>()->get_if<GraphError::VertexNotFound>()
      ->id = "changed";
  EXPECT_EQ(root_cause(copy).message(), "Vertex with ID '7' was not found in the graph");
  auto cloned = copy.clone_cause();
  EXPECT_EQ(cloned->message(), copy.message());
}

TEST(TypeMismatch, JoinsExpectedKindsWithOr) {
  Error e = type_mismatch_error({"a vertex", "an edge"}, "path");
  // Two lookups are needed, first for the family in the record and then for the kind within the
  // family.
  const auto* cast = e->get_if<ValueOpError>()->get_if<ValueOpError::CastException>();
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->expected, "a vertex or an edge");
  EXPECT_EQ(cast->actual, "path");
  // The plain factory leaves value and origin empty; type_mismatch_error_with_context is the one
  // that can fill them.
  EXPECT_FALSE(cast->value.has_value());
  EXPECT_FALSE(cast->origin);
  EXPECT_EQ(e->message(), "Cast exception: expected type [a vertex or an edge], got type 'path'");

  EXPECT_EQ(join_expected_kinds({}), "");
  const std::string_view one[] = {"a map"};
  EXPECT_EQ(join_expected_kinds(one), "a map");

  Error k = type_mismatch_error_for_kind({"computed"}, TraverserValueKind::kObject);
  EXPECT_EQ(k->get_if<ValueOpError>()->get_if<ValueOpError::CastException>()->actual, "object");

  // The factory with context has no overload for a braced list, so the expected kinds need a named
  // array.
  const std::string_view exp[] = {"a number"};
  Error c = type_mismatch_error_with_context(exp, "string", "\"x\"",
                                             ValueOrigin{"vertex", "1", std::nullopt, "age"});
  const auto* ctx = c->get_if<ValueOpError>()->get_if<ValueOpError::CastException>();
  EXPECT_EQ(ctx->value, "\"x\"");
  ASSERT_TRUE(ctx->origin);
  EXPECT_EQ(ctx->origin->property, "age");
}

TEST(LimitErrors, NameTheirOptionKeys) {
  // The observed count appears in the message without a maximum; with neither number, the message
  // stops after "exceeded".
  EXPECT_EQ(resource_limit_error("script.max_operations", std::nullopt, 5)->message(),
            "Resource limit 'script.max_operations' exceeded (reached 5)");
  EXPECT_EQ(resource_limit_error("memory.limit", std::nullopt, std::nullopt)->message(),
            "Resource limit 'memory.limit' exceeded");
  // The call passes the limit first and the requested count second, while the message names them
  // the other way round.
  EXPECT_EQ(bulk_expansion_limit_error(10, 11, "unfold")->message(),
            "Step 'unfold' would have to materialize 11 values, more than the limit of 10 "
            "(bulk.max_expansion)");
  // The factory returns a bare GraphError, so it is converted to a record here to read its
  // message.
  EXPECT_EQ(TraverserError(immutable_graph_error()).message(),
            "Invalid element state: Cannot mutate immutable graph reference");
}

TEST(StepFailureTrail, AddressesOfTheRun) {
  EXPECT_FALSE(step_failure_trail(*vertex_not_found("1")).has_value());
  // A StepFailed record alone is not enough; without a step index there is no address to give.
  EXPECT_FALSE(step_failure_trail(*failed_at(vertex_not_found("1"), "has", std::nullopt)));

  // The failure is step 0 of child 1 of step 3. The outer record contributes 3 and the inner one
  // adds 1 and 0, while the outer step keeps its own shorter address.
  Error err = failed_at(failed_at(vertex_not_found("1"), "values", 0, 1), "where", 3);
  auto trail = step_failure_trail(*err);
  ASSERT_TRUE(trail.has_value());
  EXPECT_EQ(trail->address, "3.1.0");
  ASSERT_EQ(trail->steps.size(), 2u);
  EXPECT_EQ(trail->steps[0], (std::pair<std::string, std::string>("3", "where")));
  EXPECT_EQ(trail->steps[1], (std::pair<std::string, std::string>("3.1.0", "values")));

  // A child index on the outermost record has nothing to attach to.
  Error lone = failed_at(vertex_not_found("1"), "out", 2, 5);
  EXPECT_EQ(step_failure_trail(*lone)->address, "2");
}

TEST(FailedTraversal, StepsAndPrefix) {
  EXPECT_FALSE(failed_traversal_steps(*vertex_not_found("1")).has_value());
  // The step index 0 is known here, but the prefix is built from frames and this record has none.
  EXPECT_FALSE(failed_traversal_prefix(*failed_at(vertex_not_found("1"), "x", 0)).has_value());

  Error one = failed_at(vertex_not_found("1"), "v", 0, std::nullopt, frame({"v()", "out()"}, 0));
  // The failing step itself is left out, so a failure at position 0 leaves just the start of the
  // traversal.
  EXPECT_EQ(failed_traversal_prefix(*one), "g.");

  // The step index 1 and the frame position 2 differ on purpose of the check below: two names are
  // taken, so the position in the frame decides.
  Error two = failed_at(vertex_not_found("1"), "out", 1, std::nullopt,
                        frame({"v()", "out()", "count()"}, 2));
  EXPECT_EQ(failed_traversal_prefix(*two), "g.v().out()");

  // The two functions read opposite ends of the same chain. The prefix comes from the inner frame,
  // one step before position 1, and the step list comes from the outer frame.
  Error nested =
      failed_at(failed_at(vertex_not_found("1"), "values", 1, 0, frame({"in()", "values()"}, 1)),
                "local", 2, std::nullopt, frame({"v()", "out()", "local()"}, 2));
  EXPECT_EQ(failed_traversal_prefix(*nested), "__.in()");
  EXPECT_EQ(failed_traversal_steps(*nested),
            (std::vector<std::string>{"v()", "out()", "local()"}));

  // The logical frame wins; its first position counts, a too-large count takes all.
  StepFrame with_logical{{"v()", "has()", "count()"}, 1,
                         LogicalFrame{{"v()", "has()", "has()", "count()"}, {9}}};
  // Position 9 exceeds the four logical names, so the full list appears. The frame's own position
  // 1 would have given "g.v()" instead.
  Error logical = failed_at(vertex_not_found("1"), "has", 1, std::nullopt,
                            Boxed<StepFrame>(with_logical));
  EXPECT_EQ(failed_traversal_prefix(*logical), "g.v().has().has().count()");
  EXPECT_EQ(failed_traversal_steps(*logical)->size(), 4u);
}

}  // namespace
}  // namespace knotwarden::error
