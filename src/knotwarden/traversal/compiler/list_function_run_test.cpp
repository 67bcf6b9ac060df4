// The list functions (combine, difference, disjunct, intersect, merge,
// product), compiled from recorded calls and run through the driver on the
// modern graph.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// Operation codes that list_function() takes as its first argument. They are written out as plain
// numbers, so the cases below also tie each number to its operation: if 0 stopped meaning combine,
// [1, 2] with [2, 3] would no longer give [1, 2, 2, 3].
constexpr std::uint8_t kCombine = 0, kDifference = 1, kDisjunct = 2, kIntersect = 3, kMerge = 4,
                       kProduct = 5;

// The elements are 64-bit integers, which matters where a case compares them with a double or a
// string. Empty braces give an empty list, not null.
value::Value ints(std::initializer_list<std::int64_t> xs) {
  value::ValueList out;
  for (std::int64_t x : xs) out.push_back(val(x));
  return value::Value::list(std::move(out));
}

// Keys become short strings and numbers 64-bit integers. The map stands in for both an accepted
// operand (merge) and a refused one (intersect, or merge with a list).
value::Value map_of(std::initializer_list<std::pair<const char*, std::int64_t>> entries) {
  value::PropertyMap m;
  for (const auto& [k, x] : entries) m.insert(value::ShortString(k), val(x));
  return value::Value::object(std::move(m));
}

// Script text puts quotes around strings, so a case can tell 1 from "1"; a map prints as #{a: 1}.
// A failed run also comes back as text, starting with "error: ", which is what lets refusals sit
// in the same kind of case table.
std::vector<std::string> run_lists(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// inject() hands a list on as an array; a list also arrives as one value.
Traversal with_list(value::Value list) { return inject({std::move(list)}); }

// A single list goes in and a single list comes out in each case. Only combine and product are
// shown without removal of repeats; the others give each value once, even when the repeat sits
// within one operand. Disjunct of [1, 2] and [2, 3, 3] drops 2, which both sides hold, and keeps
// one 3, giving [1, 3]. Equality respects the type: the integer 1 does not meet the double 1.0,
// and taking "1" away leaves 1 and true in place.
TEST(ListFunctionRunTest, HelpExamplesAndDuplicates) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const RunCase cases[] = {
      {"combine", with_list(ints({1, 2})).list_function(kCombine, ints({2, 3})), {"[1, 2, 2, 3]"}},
      {"difference", with_list(ints({1, 2, 3})).list_function(kDifference, ints({2})), {"[1, 3]"}},
      {"disjunct", with_list(ints({1, 2, 3})).list_function(kDisjunct, ints({3, 4})), {"[1, 2, 4]"}},
      {"intersect", with_list(ints({1, 2, 3})).list_function(kIntersect, ints({2, 3, 4})),
       {"[2, 3]"}},
      {"merge", with_list(ints({1, 2})).list_function(kMerge, ints({2, 3})), {"[1, 2, 3]"}},
      {"product", with_list(ints({1, 2})).list_function(kProduct, value::Value::list({val("a")})),
       {"[[1, \"a\"], [2, \"a\"]]"}},
      {"difference keeps one of each", with_list(ints({1, 1, 2})).list_function(kDifference, ints({3})),
       {"[1, 2]"}},
      {"intersect keeps one of each", with_list(ints({1, 1, 2})).list_function(kIntersect, ints({1})),
       {"[1]"}},
      {"merge drops repeats", with_list(ints({1, 2})).list_function(kMerge, ints({3, 3})),
       {"[1, 2, 3]"}},
      {"disjunct drops repeats", with_list(ints({1, 2})).list_function(kDisjunct, ints({2, 3, 3})),
       {"[1, 3]"}},
      {"combine keeps repeats", with_list(ints({1, 1})).list_function(kCombine, ints({3, 3})),
       {"[1, 1, 3, 3]"}},
      {"1 is not 1.0", with_list(ints({1})).list_function(kIntersect, value::Value::list({val(1.0)})),
       {"[]"}},
      {"mixed kinds", with_list(value::Value::list({val(1), val("1"), val(true)}))
                          .list_function(kDifference, value::Value::list({val("1")})),
       {"[1, true]"}},
  };
  // The cases share this one expectation, so the name is what tells them apart in a failure.
  // EXPECT_EQ goes on after a mismatch, and the remaining cases still run.
  for (const RunCase& c : cases) EXPECT_EQ(run_lists(modern, c.traversal), c.results) << c.name;
}

// An empty operand is no shortcut around the removal of repeats: [1, 1] merged with nothing is
// [1], while combine leaves [1, 1]. The later cases cover maps, where the argument's b: 3 replaces
// the incoming b: 2, lists of vertices, and an argument computed by a child traversal. The last
// one sends three equal lists in and counts 3, so equal results must not collapse into one.
TEST(ListFunctionRunTest, EmptyListsMapsAndElements) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Serves on both sides: as the argument in the first five cases and as the incoming value in the
  // four after them.
  const value::Value none = ints({});
  const RunCase cases[] = {
      {"difference of nothing", with_list(ints({1, 1})).list_function(kDifference, none), {"[1]"}},
      {"merge of nothing", with_list(ints({1, 1})).list_function(kMerge, none), {"[1]"}},
      {"intersect with nothing", with_list(ints({1})).list_function(kIntersect, none), {"[]"}},
      {"product with nothing", with_list(ints({1})).list_function(kProduct, none), {"[]"}},
      {"combine with nothing", with_list(ints({1, 1})).list_function(kCombine, none), {"[1, 1]"}},
      {"merge into nothing", with_list(none).list_function(kMerge, ints({2, 2})), {"[2]"}},
      {"disjunct of nothing", with_list(none).list_function(kDisjunct, ints({2, 2})), {"[2]"}},
      {"combine into nothing", with_list(none).list_function(kCombine, ints({2, 2})), {"[2, 2]"}},
      {"difference of an empty list", with_list(none).list_function(kDifference, ints({2})), {"[]"}},
      {"maps merge, the argument wins",
       with_list(map_of({{"a", 1}, {"b", 2}})).list_function(kMerge, map_of({{"b", 3}, {"c", 4}})),
       {"#{a: 1, b: 3, c: 4}"}},
      {"vertices keep their identity",
       v({"1"}).out().out().fold().list_function(kMerge, __().constant(ints({}))),
       {"[v[5], v[3]]"}},
      {"combine keeps both", v({"1"}).out().out().fold().list_function(kCombine, ints({})),
       {"[v[5], v[3]]"}},
      {"a child's list", with_list(ints({1, 2})).list_function(kIntersect, __().constant(ints({2}))),
       {"[2]"}},
      {"bulk is kept", inject({ints({1}), ints({1}), ints({1})}).list_function(kCombine, ints({2})).count(),
       {"3"}},
  };
  // The text is compared as a whole, so the order inside a list counts too: "[v[5], v[3]]" fails
  // if the walk or the merge swaps the two vertices.
  for (const RunCase& c : cases) EXPECT_EQ(run_lists(modern, c.traversal), c.results) << c.name;
}

// A refusal replaces the whole result with one error text. It names the operand at fault: the
// incoming value, a literal argument or a traversal argument. Merge accepts two kinds, and the
// incoming one decides which argument fits: a list wants a list, a map wants a map. An argument
// that is neither, such as 5, is refused with "list or map" even when a list came in.
TEST(ListFunctionRunTest, Refusals) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Returns the complete expected result, a vector with one message, so it can stand directly in a
  // case. The views are turned into strings because + needs a std::string to join them.
  const auto refusal = [](std::string_view step, std::string_view operand, std::string_view expected,
                          std::string_view actual) {
    return std::vector<std::string>{"error: The " + std::string(step) + "() step takes a " +
                                    std::string(expected) + " as its " + std::string(operand) +
                                    ", but got " + std::string(actual)};
  };
  // A list is called "list" where it is expected but "array" where it is the actual kind, and the
  // texts must keep that difference. In the last case 4 by 4 elements make 16 pairs, which pass
  // the limit of 1000 bytes; the run then ends in an error, not in a shortened list. Its reached
  // figure follows the way bytes are counted and moves when that does.
  const RunCase cases[] = {
      {"a string", inject({val("s")}).list_function(kIntersect, ints({1})),
       refusal("intersect", "incoming value", "list", "string")},
      {"a map for intersect", with_list(map_of({{"a", 1}})).list_function(kIntersect, ints({1})),
       refusal("intersect", "incoming value", "list", "map")},
      {"a vertex for merge", v({"1"}).list_function(kMerge, ints({1})),
       refusal("merge", "incoming value", "list or map", "vertex")},
      {"a map argument for a list", with_list(ints({1})).list_function(kMerge, map_of({{"a", 1}})),
       refusal("merge", "argument", "list", "map")},
      {"a list argument for a map", with_list(map_of({{"a", 1}})).list_function(kMerge, ints({1})),
       refusal("merge", "argument", "map", "array")},
      {"a number argument", with_list(ints({1})).list_function(kCombine, val(5)),
       refusal("combine", "argument", "list", "int64")},
      {"a number argument to merge", with_list(ints({1})).list_function(kMerge, val(5)),
       refusal("merge", "argument", "list or map", "int64")},
      {"a child without result", with_list(ints({1})).list_function(kIntersect, __().limit(0)),
       refusal("intersect", "traversal argument", "list", "no result (the traversal yielded nothing)")},
      {"a child yielding a string", with_list(ints({1})).list_function(kIntersect, __().constant(val("s"))),
       refusal("intersect", "traversal argument", "list", "string")},
      {"a product too large",
       g().with_option("traversal.max_materialized_bytes", val(1000))
           .inject({ints({1, 2, 3, 4})})
           .list_function(kProduct, ints({1, 2, 3, 4})),
       {"error: Resource limit 'traversal.max_materialized_bytes' exceeded (limit 1000, reached "
        "3840)"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_lists(modern, c.traversal), c.results) << c.name;
  // The printed step writes its argument without spaces, [2,3], unlike a result list, which
  // run_lists() shows as [2, 3].
  EXPECT_EQ(last_step_text(with_list(ints({1})).list_function(kCombine, ints({2, 3}))),
            "combine([2,3])");
  // No graph is passed here, so label() matters for its text alone: a child prints as an anonymous
  // traversal starting with __.
  EXPECT_EQ(last_step_text(with_list(ints({1})).list_function(kMerge, __().label())),
            "merge(__.label())");
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
