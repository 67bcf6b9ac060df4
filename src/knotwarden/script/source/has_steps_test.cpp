#include <gtest/gtest.h>

#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;

TEST(HasStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  const testing::ParityCase cases[] = {
      {"has_label", R"(g.v().has_label("person"))", rb::v().has_label({"person"})},
      {"has_label", "g.v().has_label()", rb::v().has_label()},
  };
  testing::expect_form_parity(e, cases, {internal::has_step_forms()});
}

}  // namespace
}  // namespace knotwarden::script
