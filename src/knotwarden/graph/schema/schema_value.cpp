/*
 * Lets a GraphSchema travel as a payload that can be cloned, compared, hashed and written out
 * through the shared schema helpers. A payload that is already a SchemaValue gives its schema back
 * by a direct clone, while one of another type is turned into a document and parsed again.
 */
#include "knotwarden/graph/schema/schema_value.hpp"

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/graph/diagnostic_form.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"

namespace knotwarden::graph::schema {

std::unique_ptr<value::SchemaPayload> SchemaValue::clone() const {
  return std::make_unique<SchemaValue>(clone_schema(schema_));
}

bool SchemaValue::equals(const value::SchemaPayload& other) const {
  const auto* o = dynamic_cast<const SchemaValue*>(&other);
  return o != nullptr && graph_schema_eq(schema_, o->schema_);
}

// Feeds in just the presence of meta, the mode and the two label counts, so schemas that differ
// only inside a label collide and equals has to tell them apart.
void SchemaValue::hash_into(base::Fnv1a& h) const {
  h.u8(schema_.meta.has_value() ? 1 : 0);
  h.u64(static_cast<std::uint64_t>(schema_.mode));
  h.u64(schema_.vertices.size());
  h.u64(schema_.edges.size());
}

value::Value SchemaValue::document() const { return write_schema_document(schema_); }

void SchemaValue::write_diagnostic(std::string& out) const { write_diag(out, schema_); }

std::optional<GraphSchema> schema_of_payload(const value::SchemaPayload& payload) {
  if (const auto* own = dynamic_cast<const SchemaValue*>(&payload)) return clone_schema(own->schema());
  SchemaResult<GraphSchema> read = parse_schema_value(payload.document());
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace knotwarden::graph::schema
