/*
 * Runs invalid_modulator_help() over a table of step, modulator and refusal reason, and hands each
 * result to a golden file under a key made from the same three strings. The golden file is a
 * single object for the whole test program, created on first use. One test loops over the table,
 * so a new help text is covered by adding a row and its golden entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/testing/golden.hpp"

namespace knotwarden::error {
namespace {

using testdata::GoldenFile;

// The expected help texts: ./golden/modulator_help.txt (KW_UPDATE_GOLDEN=1 rewrites it).
GoldenFile& modulator_golden() {
  // KW_ERROR_GOLDEN_DIR has to expand to a string literal, because the path is joined from two
  // adjacent literals at compile time. The static is built on the first call and reused by later
  // ones.
  static GoldenFile file(KW_ERROR_GOLDEN_DIR "/modulator_help.txt");
  return file;
}

struct ModulatorCase {
  const char* step;
  const char* modulator;
  const char* reason;
};

TEST(ModulatorHelp, ChosenByModulatorReasonAndStep) {
  // The three strings of a row together form its golden key, so a new row needs a combination that
  // is not in the table yet.
  const std::vector<ModulatorCase> cases = {
      {"value_map", "with()", "with() configures the step before it, and there is none"},
      {"order", "with()", "anything"},
      {"add_e", "from()", "from()/to() modulates the step before it, and there is none"},
      {"path", "to()", "from()/to() of a path step takes exactly one step label"},
      {"order", "by()", "by() modulates the step before it, and there is none"},
      {"count", "from()", "count() does not take from()/to() modulators"},
      {"sum", "by()", "sum() does not take by() modulators"},
      {"count", "by()", "count() does not take by() modulators"},
      {"select", "by()", "select() does not take by() modulators"},
      {"out", "by()", "out() does not take by() modulators"},
      {"group", "by()", "a Column (keys/values) is a sort key only order() takes"},
      {"sack", "by()", "whatever"},
      {"sample", "by()", "whatever"},
      {"aggregate", "by()", "whatever"},
      {"dedup", "by()", "dedup() takes a single by()"},
      {"dedup", "by()", "an order or Count is not a projection dedup() can key by"},
      {"group_count", "by()", "group_count() takes a single by()"},
      {"group", "by()", "something else"},
      {"value_map", "by()",
       "value_map() applies by() to each property's value list; only a traversal can take it"},
      {"glob_path", "by()", "glob_path() takes at most two by() modulators"},
      {"glob_path", "by()", "some other refusal"},
      {"where", "by()", "an order or Count is not a projection; this step applies each by() to a value"},
      {"cyclic_path", "by()", "an order or Count is not a projection; this step applies each by() to a value"},
      {"local", "by()", "an order or Count is not a projection; this step applies each by() to a value"},
      {"order", "by()", "an unknown refusal"},
  };
  for (const ModulatorCase& c : cases) {
    // The loop runs every row inside one test, so the trace is what tells a failing row from the
    // others.
    SCOPED_TRACE(std::string(c.step) + " / " + c.reason);
    // The second row, for example, is looked up as "order with() anything".
    modulator_golden().expect(std::string(c.step) + " " + c.modulator + " " + c.reason,
                    invalid_modulator_help(c.step, c.modulator, c.reason));
  }
}

}  // namespace
}  // namespace knotwarden::error
