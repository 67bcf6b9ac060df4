// A GraphSchema as the value a traverser carries (value::SchemaPayload): the
// infer_schema step emits one, the renderers and the result conversions read
// the schema back through schema_of_payload without a document round trip.
//
// Immutable once built; any thread may read it.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::graph::schema {

class SchemaValue final : public value::SchemaPayload {
 public:
  explicit SchemaValue(GraphSchema schema) : schema_(std::move(schema)) {}
  const GraphSchema& schema() const noexcept { return schema_; }

  std::unique_ptr<value::SchemaPayload> clone() const override;
  bool equals(const value::SchemaPayload& other) const override;
  void hash_into(base::Fnv1a& h) const override;
  value::Value document() const override;
  void write_diagnostic(std::string& out) const override;

 private:
  GraphSchema schema_;
};

// The schema a payload holds: its own record for a SchemaValue, else the
// payload's document read back (none when it does not read).
std::optional<GraphSchema> schema_of_payload(const value::SchemaPayload& payload);

}  // namespace knotwarden::graph::schema
