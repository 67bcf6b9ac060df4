// The source and navigation forms record, from a script, exactly what the
// C++ record builder of the tests records for the same call: both go through
// the same record makers. Each family's test file holds its own table.
#include <gtest/gtest.h>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::val;

using testing::ParityCase;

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
  };
  testing::RecordingEngine e(host);
  e.set_variable("sum", engine::make_custom(Operator::kSum));
  // with and with_bulk write an option and record nothing of their own;
  // they are checked where their behaviour is.
  testing::expect_form_parity(e, cases, {internal::source_step_forms(), internal::navigation_step_forms()},
                              {"with", "with_bulk"});
}

}  // namespace
}  // namespace knotwarden::script
