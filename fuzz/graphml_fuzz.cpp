// GraphML documents, as users hand them to the importers: the reader must
// accept or refuse every byte string without crashing, within its memory
// caps, and a document it accepts must survive writing and reading back: the
// second export equals the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/io/graphml_writer.hpp"

namespace {

bool export_text(const knotwarden::graph::TraversalGraph& g, std::string& out) {
  knotwarden::io::StringSink sink(out);
  return knotwarden::io::write_graphml(g, sink, false).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
