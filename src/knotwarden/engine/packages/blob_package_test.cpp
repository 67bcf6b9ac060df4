/*
 * Runs short scripts against engines with and without a BLOB size limit and compares the printed
 * value or error, including the reported position.
 */
#include <gtest/gtest.h>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::text_packages_engine;

TEST(BlobPackageTest, SizeLimits) {
  Engine engine = text_packages_engine(0, 100);
  // The limit is inclusive: 100 bytes pass, 101 fail. Position 19 is the `pad` in `b.pad`, not the
  // start of the statement. A negative length gives an empty BLOB.
  check_table(engine, {
      {"blob(100).len()", "value: 100"},
      {"blob(101)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 1)"},
      {"blob(101, 1)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 1)"},
      {"let b = blob(); b.pad(101, 0)", "error: ErrorDataTooLarge: Size of BLOB too large (line 1, position 19)"},
      {"let b = blob(); b.pad(100, 0); b.len()", "value: 100"},
      {"blob(-5, 7).len()", "value: 0"},
  });
  // Even with no limit passed, the largest INT must end in a script error.
  Engine unlimited = text_packages_engine();
  check_table(unlimited, {
      {"blob(9223372036854775807)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 1)"},
      {"let b = blob(); b.pad(9223372036854775807, 0)",
       "error: ErrorDataTooLarge: Size of BLOB too large (line 1, position 19)"},
  });
}

}  // namespace
}  // namespace knotwarden::engine
