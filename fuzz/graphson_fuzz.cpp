// GraphSON input, as users hand it to the importers: the reader must accept
// or refuse every byte string without crashing, and what it accepts must
// survive writing and reading back with nothing skipped and as many vertices
// and edges (an import adds a label's edges in their listed order, newest
// first, so their order may turn round, and an edge whose id is the empty
// text is written without one and comes back with a new id). The quick scan
// of plain vertex lines must read each input as the JSON reader does: the
// same outcome, graph and report with it on and off; so must the out-copies
// placed together on several threads, a few at a time, beside their adds
// one by one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphson/graphson_writer.hpp"

namespace {

std::string export_text(const knotwarden::graph::TraversalGraph& g) {
  std::string out;
  knotwarden::io::StringSink sink(out);
  if (!knotwarden::io::write_graphson(g, sink).has_value()) std::abort();
  return out;
}

void check_reimport(const knotwarden::graph::TraversalGraph& g, const std::string& text) {
  knotwarden::io::TextSource source(text);
  auto back = knotwarden::io::load_graphson(source);
  if (!back.has_value() || back->report.has_skips()) std::abort();
  if (back->graph.live_vertex_count() != g.live_vertex_count() ||
      back->graph.live_edge_count() != g.live_edge_count()) {
    std::abort();
  }
}

// The outcome of a load as text: the error, or the export and the report.
std::string outcome_text(const knotwarden::Result<knotwarden::io::LoadedGraphSON>& r) {
  if (!r.has_value()) return "error: " + r.error()->message();
  return export_text(r->graph) + r->report.render();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto importer = knotwarden::io::GraphSONImport().with_max_text_bytes(1 << 20);
  knotwarden::io::TextSource source(text);
  auto loaded = knotwarden::io::load_graphson(source, importer);
  knotwarden::io::TextSource again(text);
  const auto unscanned = knotwarden::io::load_graphson(again, importer.without_line_scan_for_testing());
  if (outcome_text(loaded) != outcome_text(unscanned)) std::abort();
  auto placing = importer;
  placing.place_workers = 3;
  placing.place_stretch_edges = 3;
  knotwarden::io::TextSource placed_source(text);
  if (outcome_text(knotwarden::io::load_graphson(placed_source, placing)) != outcome_text(loaded)) std::abort();
  if (!loaded.has_value()) return 0;
  check_reimport(loaded->graph, export_text(loaded->graph));
  return 0;
}
