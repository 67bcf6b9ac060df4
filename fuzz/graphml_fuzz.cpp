// GraphML documents, as users hand them to the importers: the reader must
// accept or refuse every byte string without crashing, within its memory
// caps, and a document it accepts must survive writing and reading back: the
// second export equals the first. The quick scan of plain elements must read
// each input as expat does: the same error with its position and the same
// graph (what was added before a failure too) with it on and off, also under
// a text limit small enough for the inputs to reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphml/graphml_reader.hpp"
#include "knotwarden/io/graphml/graphml_writer.hpp"
#include "knotwarden/io/import_budget.hpp"
#include "knotwarden/io/testing/graph_dump.hpp"

namespace {

bool export_text(const knotwarden::graph::TraversalGraph& g, std::string& out) {
  knotwarden::io::StringSink sink(out);
  return knotwarden::io::write_graphml(g, sink, false).has_value();
}

std::string read_outcome(std::string_view text, const knotwarden::io::GraphMLLimits& limits) {
  knotwarden::graph::TraversalGraph g;
  knotwarden::io::TextSource source(text);
  knotwarden::io::ImportBudget off = knotwarden::io::ImportBudget::off();
  const auto r = knotwarden::io::read_graphml(g, source, off, limits);
  return (r.has_value() ? std::string("ok\n") : "error: " + r.error()->message() + "\n") +
         knotwarden::io::testing::dump_graph(g);
}

void check_both_ways(std::string_view text, const knotwarden::io::GraphMLLimits& limits) {
  if (read_outcome(text, limits) != read_outcome(text, limits.without_element_scan_for_testing())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_both_ways(text, {});
  check_both_ways(text, knotwarden::io::GraphMLLimits{knotwarden::io::kXmlParserMemoryLimit, 24});
  knotwarden::io::TextSource source(text);
  auto graph = knotwarden::io::load_graphml(source);
  if (!graph.has_value()) return 0;
  std::string first;
  if (!export_text(*graph, first)) return 0;  // a NaN or infinity
  knotwarden::io::TextSource again(first);
  auto back = knotwarden::io::load_graphml(again);
  if (!back.has_value()) std::abort();
  std::string second;
  if (!export_text(*back, second) || second != first) std::abort();
  return 0;
}
