// JSON Merge Patch (RFC 7396) over plain values, and its use on a schema: the
// stored schema is written as its document, the patch merged into it, and the
// result read again as a document, so a patched schema passes every check a
// document passes. A member whose patch value is null is removed; arrays are
// replaced whole, never merged.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>

#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"

namespace knotwarden::graph::schema {

// The target is taken over; the patch is only read. Members keep their
// order; new ones are appended in the patch's order.
value::Value json_merge_patch(value::Value target, const value::Value& patch);

// The stored schema (or, with none, the empty document) patched and read
// back; the reader's error points into the merged document.
SchemaResult<GraphSchema> apply_schema_merge_patch(const value::Value& patch,
                                                   const GraphSchema* stored);

}  // namespace knotwarden::graph::schema
