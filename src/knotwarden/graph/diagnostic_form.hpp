// Diagnostic forms of traverser values, materialised paths and graph
// schemas: the one-line developer text that step traces and error dumps
// carry ("Computed(1, None)", "Vertex(v[3#1])", "Graph { vertices: 2,
// edges: 1 }"), by the same rule as the error area's records.
//
// Lives in the graph area because two variants reach above the value area:
// a Graph value prints the live counts of its shared graph (read under the
// graph's lock), and a Schema value prints its GraphSchema record through
// SchemaPayload::write_diagnostic.
//
// Pure except for that read lock: the Graph variant waits while another
// thread writes its graph; a thread that holds a ReadGuard or WriteGuard of
// the graph itself reads it through that guard instead of locking again.
#pragma once

#include <cstdint>
#include <string>

namespace knotwarden::value {
class TraverserValue;
struct TraverserPath;
struct TraverserPathStep;
}  // namespace knotwarden::value

namespace knotwarden::graph {

struct GraphSchema;

// Each appends the diagnostic form to `out`.
void write_diag(std::string& out, const value::TraverserValue& v);
void write_diag(std::string& out, const value::TraverserPathStep& step);
void write_diag(std::string& out, const value::TraverserPath& path);
// "GraphSchema { mode: None, meta: None, vertices: {}, edges: {} }".
void write_diag(std::string& out, const GraphSchema& schema);
// "PathRef(<n>)": a reference into the run's path arena.
void write_path_ref_diag(std::string& out, std::uint32_t path_ref);

std::string diag(const value::TraverserValue& v);
std::string diag(const value::TraverserPath& path);
std::string diag(const GraphSchema& schema);

}  // namespace knotwarden::graph
