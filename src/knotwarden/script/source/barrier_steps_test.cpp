#include <gtest/gtest.h>

#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;

TEST(BarrierStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  const testing::ParityCase cases[] = {
      {"count", "g.v().count()", rb::v().count()},
  };
  testing::expect_form_parity(e, cases, {internal::barrier_step_forms()});
}

}  // namespace
}  // namespace knotwarden::script
