// Test support: the parity check of a step family. Each case runs a script
// and builds the same traversal with the C++ record builder of the tests;
// both must record alike, and every row of the family's table must have a
// case (rows that record nothing of their own are named in `exempt`).
// Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <span>
#include <string>

#include "knotwarden/script/adapter/step_form.hpp"
#include "knotwarden/script/source/testing/script_fixture.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"

namespace knotwarden::script::testing {

struct ParityCase {
  const char* form;  // the row's name, for the coverage check
  const char* script;
  traversal::compiler::testing::Traversal built;
};

inline void expect_form_parity(RecordingEngine& e, std::span<const ParityCase> cases,
                               std::initializer_list<std::span<const adapter::StepForm>> tables,
                               std::set<std::string> exempt = {}) {
  for (const ParityCase& c : cases) {
    exempt.insert(c.form);
    EXPECT_EQ(e.recorded(c.script), traversal::compiler::step_calls_text(c.built.calls())) << c.script;
  }
  for (const std::span<const adapter::StepForm> table : tables) {
    for (const adapter::StepForm& row : table) {
      EXPECT_TRUE(exempt.contains(std::string(row.name))) << row.name << " has no parity case";
    }
  }
}

}  // namespace knotwarden::script::testing
