// Imports in a binary whose global allocator counts (the counting allocator
// is linked in), as in the Python module: an import's memory budget then
// measures by the counters, which see every block the import takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphson/graphson_reader.hpp"
#include "knotwarden/io/import_budget.hpp"

namespace knotwarden::io {
namespace {

using graph::TraversalGraph;

// The edge table takes its room for every out-copy at once, before the
// first edge goes in: a budget measures it there, so that a limit the room
// passes stops the load before any edge (and before the room's pages are
// backed), not an interval of adds later. The edges carry no properties:
// the room is most of what the load takes.
TEST(CountedImport, ABudgetMeasuresTheEdgeRoomBeforeTheFirstEdge) {
  constexpr int kVertices = 50;
  constexpr int kEdges = 40'000;
  std::vector<std::string> out(kVertices);
  for (int e = 0; e < kEdges; ++e) {
    std::string& line = out[static_cast<std::size_t>(e % kVertices)];
    line += std::string(line.empty() ? "" : ",") + "{\"id\":\"" + std::to_string(e) + "\",\"inV\":\"" +
            std::to_string((e * 7 + 3) % kVertices) + "\"}";
  }
  std::string doc;
  for (int v = 0; v < kVertices; ++v) {
    doc += "{\"id\":\"" + std::to_string(v) + "\",\"outE\":{\"knows\":[" + out[static_cast<std::size_t>(v)] + "]}}\n";
  }
  struct Outcome {
    std::string message;
    std::uint64_t edges = 0;
    std::int64_t grew = 0;  // what the counters saw the load take, at its end
  };
  const auto load = [&](const GraphSONImport& importer, std::uint64_t limit) {
    TraversalGraph graph;
    ImportBudget budget;
    budget.label = "GraphSON import";
    budget.mode = ImportBudget::Mode::kAllocator;
    budget.limit = limit;
    budget.bytes_at_start = graph.memory_total_bytes();
    budget.thread_at_start = base::thread_allocation_counters().current_bytes;
    TextSource source(doc);
    Outcome o;
    auto r = read_graphson(importer, graph, source, budget);
    o.message = r.has_value() ? "ok" : r.error()->message();
    o.edges = graph.live_edge_count();
    o.grew = base::thread_allocation_counters().current_bytes - budget.thread_at_start;
    return o;
  };
  GraphSONImport one_by_one;
  one_by_one.place_workers = 1;
  GraphSONImport together;
  together.place_workers = 3;
  together.place_range_edges = 64;
  for (const GraphSONImport& importer : {one_by_one, together}) {
    const Outcome whole = load(importer, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(whole.message, "ok");
    ASSERT_EQ(whole.edges, std::uint64_t{kEdges});
    const std::uint64_t at_start = TraversalGraph().memory_total_bytes();
    for (const std::uint64_t share : {2, 3}) {
      const Outcome stopped = load(importer, at_start + static_cast<std::uint64_t>(whole.grew) / share);
      EXPECT_NE(stopped.message.find("memory.limit"), std::string::npos) << stopped.message;
      EXPECT_EQ(stopped.edges, 0u) << "limit at 1/" << share << " of " << whole.grew << ": " << stopped.message;
    }
  }
}

}  // namespace
}  // namespace knotwarden::io
