// GraphOps: the operations through which the script side, the Python binding
// and the stores reach a shared graph without naming its storage. Each
// operation takes the graph's lock itself (shared to read, exclusive to
// write), runs its writes as one unit, releases the lock before it returns
// and hands back an owned result; no caller holds the lock across two
// operations. The one implementation is SharedGraph (shared_graph.hpp).
//
// Operations of later layers (definitions, imports and exports, script runs,
// atomic and dry runs) join this interface with the parts that build them.
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/compression.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/schema/schema_operations.hpp"
#include "knotwarden/graph/graph_statistics.hpp"

namespace knotwarden::graph {

struct StorageCapabilities;

class GraphOps {
 public:
  virtual ~GraphOps() = default;

  // "knotwarden::graph::TraversalGraph", whatever built the graph.
  virtual std::string_view storage_type_name() const = 0;
  virtual StorageCapabilities capabilities() const = 0;
  // The last commit's sequence number; 0 before the first commit.
  virtual std::uint64_t current_commit_seq() const = 0;
  virtual std::optional<GraphStatistics> statistics() const = 0;
  virtual MemoryUsage memory_usage() const = 0;
  // A copy of the stored schema; none while the graph holds the empty one.
  virtual std::optional<GraphSchema> get_schema() const = 0;
  // Installs a schema as one unit, after checking the existing data.
  virtual Status set_schema(GraphSchema schema) = 0;
  // The stored schema merge-patched and installed as set_schema does.
  virtual Result<GraphSchema> patch_schema(const value::Value& patch) = 0;
  // Dry runs of set_schema and patch_schema: the violations of the existing
  // data and the changes, nothing applied.
  virtual schema::SchemaValidation validate_schema(GraphSchema candidate) const = 0;
  virtual Result<schema::SchemaValidation> validate_schema_patch(const value::Value& patch) const = 0;
  // From the stored schema (or none) to `other`.
  virtual std::vector<schema::SchemaChange> diff_schema(const GraphSchema& other) const = 0;
  // The schema the data satisfies, mode none.
  virtual GraphSchema infer_schema() const = 0;
  // Sets a named mark on the graph's journal; refused while a unit is open.
  virtual Result<MarkRecord> mark(std::string_view name) = 0;

  // The catalog of definitions. Listings are deep copies in catalog order
  // (of one kind, in name order, when a kind is given).
  virtual std::vector<Definition> definitions(std::optional<std::uint8_t> kind) const = 0;
  virtual std::optional<Definition> get_definition(std::uint8_t kind, std::string_view name) const = 0;
  // Sets each in list order as one unit, all or nothing.
  virtual Status set_definition(std::vector<Definition> definitions) = 0;
  // Whether a definition was removed; any kind may be.
  virtual Result<bool> remove_definition(std::uint8_t kind, std::string_view name) = 0;
  // Puts a saved query into a folder (absent or empty: the root).
  virtual Status move_query(std::string_view name, std::optional<std::string> folder) = 0;
  // Sets a saved query's description (absent or empty: none).
  virtual Status describe_query(std::string_view name, std::optional<std::string> description) = 0;
  // A new dictionary for the compression rule and every value of its label
  // encoded again; no unit, nothing recorded. NotFound without the rule.
  virtual Status recompress(std::string_view name) = 0;
  // The figures of a compression rule; none without the rule.
  virtual std::optional<CompressionStats> compression(std::string_view name) const = 0;
};

}  // namespace knotwarden::graph
