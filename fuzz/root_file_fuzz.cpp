// The store's root file (GRAPH): the first byte chooses the fixes (bit 0:
// checksums, bit 1: the lineage count made to fit the length, bit 2: the
// rest is two copies, GRAPH and GRAPH.copy, split at the next two bytes),
// the rest is the file. An accepted record encodes and decodes to itself;
// the copy a store picks must be one that decodes, and a backup's restore
// must clear exactly the marker the picked copy carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "store_input.hpp"

namespace {

namespace p = knotwarden::persist;
namespace si = knotwarden::fuzz::store_input;

void check_round_trip(const std::string& bytes) {
  auto r = p::decode_root_file(bytes);
  if (!r) return;
  const std::string again = p::encode_root_file(*r);
  auto back = p::decode_root_file(again);
  if (!back || !(*back == *r) || p::encode_root_file(*back) != again) std::abort();
  const auto bounds = p::lineage_bounds(*r);
  if (bounds.size() != r->lineages.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = si::flagged(data, size, nullptr);
  if (!in) return 0;
  const std::uint8_t flags = in->flags;
  const std::string& rest = in->bytes;
  std::string graph = rest;
  std::string copy;
  const bool two = (flags & 4) != 0 && rest.size() >= 2;
  if (two) {
    const std::size_t cut = (static_cast<std::uint8_t>(rest[0]) | static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8) % (rest.size() - 1);
    graph = rest.substr(2, cut);
    copy = rest.substr(2 + cut);
  }
  for (std::string* b : {&graph, &copy}) {
    if (flags & 1) si::fix_root_file(*b, (flags & 2) != 0);
  }
  check_round_trip(graph);
  if (!two) return 0;
  check_round_trip(copy);

  auto d = p::SimulatedStoreDir::make();
  if (!d->create_dir_all("") || !d->write_atomic("GRAPH", graph) || !d->write_atomic("GRAPH.copy", copy)) std::abort();
  const p::DirPath root{d, ""};
  auto picked = p::read_root_file(root);
  if (picked) {
    const auto g = p::decode_root_file(graph);
    const auto c = p::decode_root_file(copy);
    if (!(g && *g == picked->record) && !(c && *c == picked->record)) std::abort();
    auto restored = p::restore_backup_dir(root);
    const bool marker = picked->record.backup_marker.has_value();
    if (restored && !marker) std::abort();
    if (!restored && marker && picked->record.version <= p::kRootFormatVersion) std::abort();
    if (restored) {
      if (restored->commit_seq != picked->record.backup_marker->first) std::abort();
      auto after = p::read_root_file(root);
      if (!after || after->record.backup_marker) std::abort();
    }
  }
  return 0;
}
