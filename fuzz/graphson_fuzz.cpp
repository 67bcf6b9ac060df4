// GraphSON input, as users hand it to the importers: the reader must accept
// or refuse every byte string without crashing, and what it accepts must
// survive writing and reading back: the second export equals the first up to
// the order of each vertex's edge groups, which an import regroups, so the
// comparison is of the third export with the second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphson_writer.hpp"

namespace {

std::string export_text(const knotwarden::graph::TraversalGraph& g) {
  std::string out;
  knotwarden::io::StringSink sink(out);
  if (!knotwarden::io::write_graphson(g, sink).has_value()) std::abort();
  return out;
}

std::string reimport(const std::string& text) {
  knotwarden::io::TextSource source(text);
  auto back = knotwarden::io::load_graphson(source);
  if (!back.has_value() || back->report.has_skips()) std::abort();
  return export_text(back->graph);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  knotwarden::io::TextSource source(text);
  auto loaded = knotwarden::io::load_graphson(source, knotwarden::io::GraphSONImport().with_max_text_bytes(1 << 20));
  if (!loaded.has_value()) return 0;
  const std::string first = export_text(loaded->graph);
  const std::string second = reimport(first);
  if (reimport(second) != second) std::abort();
  return 0;
}
