/*
 * Merges a patch into a target by recursion over the patch's members, and applies this to a schema
 * by way of its document form, with a missing schema standing as an empty object.
 */
#include "knotwarden/graph/schema/schema_patch.hpp"

#include <utility>

#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

value::Value json_merge_patch(value::Value target, const value::Value& patch) {
  const value::PropertyMap* members = patch.as_object();
  if (members == nullptr) return patch;
  value::PropertyMap result;
  // A target that is no object is dropped: [1] patched with {"a":2} gives {"a":2}.
  if (value::PropertyMap* old = target.as_object()) result = std::move(*old);
  for (const auto& entry : *members) {
    const std::string_view key = entry.key().view();
    if (entry.value().is_null()) {
      result.erase(key);
      continue;
    }
    if (value::Value* present = result.find(key)) {
      *present = json_merge_patch(std::move(*present), entry.value());
    } else {
      // Merging into null instead of inserting the patch value strips its nested nulls: {"b":null}
      // under a new key becomes {}.
      result.insert(entry.key(), json_merge_patch(value::Value::null(), entry.value()));
    }
  }
  return value::Value::object(std::move(result));
}

SchemaResult<GraphSchema> apply_schema_merge_patch(const value::Value& patch, const GraphSchema* stored) {
  value::Value target = stored != nullptr ? write_schema_document(*stored)
                                          : value::Value::object(value::PropertyMap());
  return parse_schema_value(json_merge_patch(std::move(target), patch));
}

}  // namespace knotwarden::graph::schema
