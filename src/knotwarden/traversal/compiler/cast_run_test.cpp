// The conversion steps (cast, as_number, as_string, as_bool) compiled from
// recorded calls and run through the driver on the modern graph.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using value::CastPolicy;
using value::GType;

// The type of kLong has two spellings in the expectations: a failed cast names it int64, while the
// display of a step names it GType.LONG.
const GType kLong = GType::int64_type();
const GType kDouble = GType::float64_type();

// Builds the one row expected from a failed conversion. cast_error("int64", "float64") gives
// "error: Cast exception: expected type [int64], got type 'float64'". Rows are compared as exact
// text, so the brackets around the expected type and the single quotes around the actual one both
// count.
std::string cast_error(const char* expected, const char* actual) {
  // The first literal is made a std::string so that the following + operators join text; two bare
  // char pointers could not be added.
  return std::string("error: Cast exception: expected type [") + expected + "], got type '" + actual + "'";
}

// Pins down how the four conversions differ. cast to LONG takes 3.0 because the value is whole and
// refuses 3.5, while as_number cuts toward zero: 3.9 gives 3 and -3.5 gives -3. Without a target,
// as_number keeps the kind the text suggests ("12" stays whole, "1.5" does not), and a text that
// is no number is reported against float64.
TEST(CastRunTest, ConversionsAndPolicies) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // An empty expected list means that the stream ends with neither a value nor an error, as when
  // Skip drops the only input. A failure is expected as a single row starting with "error: ".
  const RunCase cases[] = {
      // The examples of the steps.
      {"as_string of ages", v({"1"}).values({"age"}).as_string(), {"\"29\""}},
      {"as_bool of texts and numbers", inject({val("true"), val("FALSE"), val(0)}).as_bool(),
       {"true", "false", "false"}},
      {"as_number LONG truncates", inject({val("42"), val(3.9)}).as_number(kLong), {"42", "3"}},
      {"cast LONG then sum", inject({val("1"), val("2")}).cast(kLong).sum(), {"3"}},
      // cast is strict, as_number lenient.
      {"cast LONG", inject({val("42"), val(3.0)}).cast(kLong), {"42", "3"}},
      {"cast LONG of 3.5", inject({val(3.5)}).cast(kLong), {cast_error("int64", "float64")}},
      {"as_number LONG of -3.5", inject({val(-3.5)}).as_number(kLong), {"-3"}},
      {"as_number of texts", inject({val("12"), val("1.5")}).as_number(), {"12", "1.5"}},
      {"as_number of letters", inject({val("abc")}).as_number(), {cast_error("float64", "string")}},
      {"Skip drops", inject({val("abc"), val("7")}).as_number(std::nullopt, CastPolicy::skip()), {"7"}},
      {"Default replaces", inject({val("abc")}).as_number(std::nullopt, CastPolicy::with_default(val(0))), {"0"}},
      {"as_number DOUBLE", inject({val("2")}).as_number(kDouble), {"2.0"}},
      {"cast BOOLEAN is strict", inject({val("True")}).cast(GType::boolean_type()),
       {cast_error("boolean", "string")}},
      {"as_bool of NaN and -1", inject({val(std::numeric_limits<double>::quiet_NaN()), val(-1)}).as_bool(),
       {"false", "true"}},
      // Null: as_string and as_bool refuse it, cast and as_number keep it.
      {"as_string of null", inject({value::Value::null()}).as_string(), {cast_error("string", "null")}},
      {"as_bool of null skipped", inject({value::Value::null()}).as_bool(CastPolicy::skip()), {}},
      {"cast STRING of null", inject({value::Value::null()}).cast(GType::string_type()), {"()"}},
      {"as_number of null", inject({value::Value::null()}).as_number(), {"()"}},
      // Elements render as their graph text for a string target.
      {"as_string of a vertex", v({"1"}).as_string(), {"\"v[1]\""}},
      {"as_string of an edge", e({"0"}).as_string(), {"\"e[0][1-knows->2]\""}},
      {"as_string of a property element", v({"1"}).properties({"name"}).as_string(), {"\"vp[name->marko]\""}},
      {"cast LONG of a vertex", v({"1"}).cast(kLong), {cast_error("int64", "vertex")}},
      {"cast LONG of a vertex skipped", v({"1"}).cast(kLong, CastPolicy::skip()), {}},
      // Targets that name no conversion fail whatever the policy, at the
      // first traverser only.
      {"cast LIST", inject({val(1)}).cast(GType::shape(GType::Shape::kList), CastPolicy::skip()),
       {"error: Unsupported cast target 'list'"}},
      {"as_number STRING", inject({val(1)}).as_number(GType::string_type()),
       {"error: Unsupported cast target 'string'"}},
      {"cast LIST of nothing", inject({}).cast(GType::shape(GType::Shape::kList)), {}},
      // Scope.local converts each element.
      {"as_string local", inject({value::Value::list({val(1), val(true), val("x")})}).as_string(Scope::kLocal),
       {"[\"1\", \"true\", \"x\"]"}},
      {"as_string local with null",
       inject({value::Value::list({val(1), value::Value::null()})}).as_string(Scope::kLocal),
       {"error: Cast exception: The asString(local) step can only take non-null elements (Can't parse null as a "
        "string), but element 1 of the list has type 'null'"}},
      {"as_string local of a number", inject({val(5)}).as_string(Scope::kLocal), {"\"5\""}},
      {"as_string global", inject({val(5)}).as_string(Scope::kGlobal), {"\"5\""}},
  };
  // The cases share one const graph, so none of them can depend on what an earlier one did.
  for (const RunCase& c : cases) {
    // The script form puts texts in quotes and leaves numbers bare. That is what tells as_string
    // of 5, shown as "5" in quotes, from the number 5 itself.
    EXPECT_EQ(run_results(modern, c.traversal, ResultText::kScript), c.results) << c.name;
  }
}

// The text of a step leaves out arguments equal to the default: Scope.global vanishes from
// as_string() while Scope.local stays. A cast to the general number shape is shown without a
// target, whereas Skip and Default policies are written out, the latter with its value.
TEST(CastRunTest, DisplayNamesTargetAndPolicy) {
  const struct {
    Traversal traversal;
    const char* entry;
  } cases[] = {
      {__().cast(kLong, CastPolicy::skip()), "FlatMap cast cast(GType.LONG, CastPolicy.Skip)"},
      {__().as_number(), "FlatMap as_number as_number()"},
      {__().as_string(Scope::kLocal), "FlatMap as_string as_string(Scope.local)"},
      {__().as_string(Scope::kGlobal), "FlatMap as_string as_string()"},
      {__().as_bool(CastPolicy::with_default(val(false))), "FlatMap as_bool as_bool(CastPolicy.Default(false))"},
      {__().cast(GType::shape(GType::Shape::kNumber)), "FlatMap cast cast()"},
      {__().as_number(kDouble, CastPolicy::skip()), "FlatMap as_number as_number(GType.DOUBLE, CastPolicy.Skip)"},
  };
  // These traversals start from __() and have no start step, so they are compiled as children;
  // nothing is run and no graph is needed.
  for (const auto& c : cases) {
    Result<step::Pipeline> p = compile_child(c.traversal);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(p.has_value());
    // Comparing with a list of one entry also proves that the call became exactly one pipeline
    // entry, not just that its text is right.
    EXPECT_EQ(describe_entries(*p), std::vector<std::string>{c.entry});
  }
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
