/*
 * Turns statistics and memory records into objects with fixed keys, passing every count through
 * the same saturating conversion. Label maps become nested objects through one shared helper, and
 * the megabyte figure is the only floating-point value.
 */
#include "knotwarden/graph/graph_info_values.hpp"

#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph {

namespace {

using schema::saturated_count_value;

// With no labels counted the loop adds nothing and the result is an empty object, so the key is
// still present for readers.
value::Value label_counts(const LabelCountMap& counts) {
  value::PropertyMap out;
  for (auto& [label, n] : counts.sorted()) out.insert(std::move(label), saturated_count_value(n));
  return value::Value::object(std::move(out));
}

}  // namespace

value::Value graph_statistics_value(const GraphStatistics& stats) {
  value::PropertyMap out;
  out.insert("vertex_count", saturated_count_value(stats.vertex_count));
  out.insert("edge_count", saturated_count_value(stats.edge_count));
  out.insert("vertex_labels", label_counts(stats.vertex_labels));
  out.insert("primary_vertex_labels", label_counts(stats.primary_vertex_labels));
  out.insert("edge_labels", label_counts(stats.edge_labels));
  return value::Value::object(std::move(out));
}

value::Value memory_usage_value(const MemoryUsage& usage) {
  // Taken once, so that total_bytes and total_mb come from the same sum.
  const std::uint64_t total = usage.total();
  value::PropertyMap out;
  out.insert("structure_bytes", saturated_count_value(usage.structure_bytes));
  out.insert("index_bytes", saturated_count_value(usage.index_bytes));
  out.insert("property_bytes", saturated_count_value(usage.property_bytes));
  out.insert("total_bytes", saturated_count_value(total));
  out.insert("compressed_values", saturated_count_value(usage.compressed_values));
  out.insert("compressed_plain_bytes", saturated_count_value(usage.compressed_plain_bytes));
  out.insert("compressed_stored_bytes", saturated_count_value(usage.compressed_stored_bytes));
  out.insert("compression_dictionary_bytes", saturated_count_value(usage.compression_dictionary_bytes));
  // Computed from the uncapped total as a fraction, not rounded: 1572864 bytes give 1.5.
  out.insert("total_mb", value::Value::float64(static_cast<double>(total) * (1.0 / 1048576.0)));
  return value::Value::object(std::move(out));
}

}  // namespace knotwarden::graph
