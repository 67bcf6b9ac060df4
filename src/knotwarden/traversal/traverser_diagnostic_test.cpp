/*
 * Compares the printed form of a single traverser, a batch and an empty batch with exact text.
 */
#include "knotwarden/traversal/traverser_diagnostic.hpp"

#include <gtest/gtest.h>

#include "knotwarden/value/path_step.hpp"

namespace knotwarden::traversal {
namespace {

using value::TraverserValue;
using value::Value;

TEST(TraverserDiagnostic, FieldsInOrderWithReferenceWrappers) {
  // The arguments run path, bulk, sack: 7, 3 and 0.
  const Traverser t{TraverserValue::vertex({1, 2}), 7, 3, 0};
  EXPECT_EQ(diag(t),
            "Traverser { value: Vertex(v[1#2]), path: PathRef(7), bulk: 3, sack: SackRef(0) }");

  TraverserBatch batch;
  // Leaves path and sack at their defaults, which print as plain numbers.
  batch.push_back(Traverser{TraverserValue::computed(Value::integer(1))});
  // The bulk is the largest 64-bit value, the longest number append_dec must hold.
  batch.push_back(Traverser{TraverserValue::computed(Value::string("x"), {4, 1}), 0,
                            18446744073709551615u, 2});
  EXPECT_EQ(diag(batch),
            "[Traverser { value: Computed(1, None), path: PathRef(4294967295), bulk: 1, sack: "
            "SackRef(4294967295) }, Traverser { value: Computed(\"x\", Some(v[4#1])), path: "
            "PathRef(0), bulk: 18446744073709551615, sack: SackRef(2) }]");
  EXPECT_EQ(diag(TraverserBatch{}), "[]");
}

}  // namespace
}  // namespace knotwarden::traversal
