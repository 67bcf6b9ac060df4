// The schema document writer: a GraphSchema back into the document the
// reader (schema_reader.hpp) reads, as a plain Object value whose key order
// is fixed here, and the document's JSON texts. Every node is written in
// full (references were copied in place when read), absent keywords are left
// out, bounds keep the kind they were read with.
//
// parse_schema_value(write_schema_document(s)) gives a schema equal to s,
// and so does reading schema_document_json(s) as text.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph::schema {

// {"$schema", "meta" (only when present), "mode", "vertices", "edges"}.
value::Value write_schema_document(const GraphSchema& schema);
// One node as a JSON Schema 2020-12 object.
value::Value write_json_schema_node(const PropertySchema& node);

// A count as an int64 number; a count above the largest int64 is written as it.
value::Value saturated_count_value(std::uint64_t n);

// The document as indented JSON (two spaces), and as compact JSON ("{}"
// should writing fail, which a schema the reader accepted never does).
std::string schema_document_text(const GraphSchema& schema);
std::string schema_document_json(const GraphSchema& schema);

}  // namespace knotwarden::graph::schema
