// Test support: a table of script calls that a family refuses, each with
// the beginning of the error the script sees ("error: " and the engine's
// message, as RecordingEngine::recorded gives it). The help lines and the
// position that follow are checked where a case names them. Included by
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "knotwarden/script/source/testing/script_fixture.hpp"

namespace knotwarden::script::testing {

struct RefusalCase {
  std::string script;
  std::string error;  // the beginning of the recorded text
  std::string help = {};  // a text the help lines hold, if any
};

inline void expect_refusals(RecordingEngine& e, std::span<const RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    const std::string got = e.recorded(c.script);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.script;
    if (!c.help.empty()) {
      EXPECT_NE(got.find("\nHelp: " + c.help), std::string::npos) << got;
    }
  }
}

}  // namespace knotwarden::script::testing
