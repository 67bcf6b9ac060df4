// Each step form registered here records, from a script, exactly what the
// C++ record builder of the tests records for the same call: both go through
// the same record makers, and this table keeps it so. Every row of the
// tables must appear in it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/operator_arg.hpp"
#include "knotwarden/script/source/testing/script_fixture.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::val;

struct ParityCase {
  const char* form;  // the row's name, for the coverage check
  const char* script;
  rb::Traversal built;
};

TEST(RecordBuilderParityTest, ScriptsAndTheRecordBuilderRecordAlike) {
  auto host = graph::SharedGraph::make();
  const ParityCase cases[] = {
      {"v", "g.v()", rb::v()},
      {"v", R"(g.v("1", 2))", rb::v({"1", "2"})},
      {"e", "g.e(3)", rb::e({"3"})},
      {"inject", R"(g.inject(1, "a", [true]))",
       rb::inject({val(1), val("a"), value::Value::list({val(true)})})},
      {"with_sack", "g.with_sack(5).v()", rb::g().with_sack(val(5)).v()},
      {"with_sack", "g.with_sack(5, sum).v()", rb::g().with_sack(val(5), Operator::kSum).v()},
      {"with_path", "g.with_path().v()", rb::g().with_path().v()},
      {"with_side_effect", R"(g.with_side_effect("k", 0).v())", rb::g().with_side_effect("k", val(0)).v()},
      {"with_side_effect", R"(g.with_side_effect("k", 1, sum).v())",
       rb::g().with_side_effect_reduced("k", val(1), Operator::kSum).v()},
      {"with_side_effect", R"(g.with_side_effect("k", g).v())",
       rb::g().with_side_effect_graph("k", host).v()},
      {"out", R"(g.v().out("a", "b"))", rb::v().out({"a", "b"})},
      {"in", R"(g.v().in("a"))", rb::v().in({"a"})},
      {"both", "g.v().both()", rb::v().both()},
      {"out_e", R"(g.v().out_e(["x"]))", rb::v().out_e({"x"})},
      {"in_e", "g.v().inE()", rb::v().in_e()},
      {"both_e", R"(g.v().both_e("y"))", rb::v().both_e({"y"})},
      {"out_v", "g.e().out_v()", rb::e().out_v()},
      {"in_v", "g.e().in_v()", rb::e().in_v()},
      {"both_v", "g.e().both_v()", rb::e().both_v()},
      {"other_v", "g.e().other_v()", rb::e().other_v()},
      {"has_label", R"(g.v().has_label("person"))", rb::v().has_label({"person"})},
      {"has_label", "g.v().has_label()", rb::v().has_label()},
      {"values", R"(g.v().values("name", "age"))", rb::v().values({"name", "age"})},
      {"count", "g.v().count()", rb::v().count()},
  };
  testing::RecordingEngine e(host);
  e.set_variable("sum", engine::make_custom(Operator::kSum));
  std::set<std::string> covered;
  for (const ParityCase& c : cases) {
    covered.insert(c.form);
    EXPECT_EQ(e.recorded(c.script), traversal::compiler::step_calls_text(c.built.calls())) << c.script;
  }
  // Rows that record nothing of their own (with and with_bulk write an
  // option) are checked where their behaviour is.
  covered.insert("with");
  covered.insert("with_bulk");
  for (const auto table : {internal::source_step_forms(), internal::navigation_step_forms(),
                           internal::main_road_step_forms()}) {
    for (const adapter::StepForm& row : table) {
      EXPECT_TRUE(covered.contains(std::string(row.name))) << row.name << " has no parity case";
    }
  }
}

}  // namespace
}  // namespace knotwarden::script
