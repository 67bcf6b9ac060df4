// The graph's statistics and memory figures as plain Object values, the
// form scripts and hosts read them in: counts as integers (capped at the
// largest int64), label maps as objects in label order.
//
// Pure functions of the records; any thread.
#pragma once

#include "knotwarden/graph/graph_statistics.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

// {"vertex_count", "edge_count", "vertex_labels", "primary_vertex_labels",
// "edge_labels"}.
value::Value graph_statistics_value(const GraphStatistics& stats);
// {"structure_bytes", "index_bytes", "property_bytes", "total_bytes",
// "compressed_values", "compressed_plain_bytes", "compressed_stored_bytes",
// "compression_dictionary_bytes", "total_mb"}; the total counts the
// dictionaries and not the compressed figures, which property_bytes holds.
value::Value memory_usage_value(const MemoryUsage& usage);

}  // namespace knotwarden::graph
