// Packed snapshot files as Graph.load meets them: the loader (and with it
// the manifest, segment, chunk and value decoders) must accept or refuse
// every byte string without crashing, and a graph it accepts must save and
// load again to the same counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

namespace {

class StringSink final : public knotwarden::persist::SnapshotSink {
 public:
  knotwarden::persist::PersistResult<void> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  p::ReadOptions options;
  options.memory_limit = std::uint64_t{1} << 28;
  knotwarden::graph::TraversalGraph g;
  if (!p::load_packed_snapshot(file, options, g).has_value()) return 0;
  StringSink sink;
  if (!p::write_packed_snapshot(g, sink, {}).has_value()) std::abort();
  knotwarden::graph::TraversalGraph again;
  if (!p::load_packed_snapshot(sink.out, {}, again).has_value()) std::abort();
  if (again.live_vertex_count() != g.live_vertex_count() || again.live_edge_count() != g.live_edge_count()) {
    std::abort();
  }
  return 0;
}
