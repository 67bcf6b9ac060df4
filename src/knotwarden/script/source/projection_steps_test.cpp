#include <gtest/gtest.h>

#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;

TEST(ProjectionStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  const testing::ParityCase cases[] = {
      {"values", R"(g.v().values("name", "age"))", rb::v().values({"name", "age"})},
  };
  testing::expect_form_parity(e, cases, {internal::projection_step_forms()});
}

}  // namespace
}  // namespace knotwarden::script
