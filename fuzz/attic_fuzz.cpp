// A store directory with attic entries, packed (store_input.hpp): each
// entry's ATTIC record (the rollback's record, naming the files it moved,
// both lineages, the target and the split) and the history it keeps, and
// an INTENT of a rollback or an attic restore under way. The first byte
// chooses the fixes (bit 0: the checksums of root files and marks) and
// whether the interrupted operation is carried out (bit 1). The attic is
// listed, each entry's record read and its history rebuilt, and the
// verification's attic section run; with bit 2 the store is opened and its
// newest entry restored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"
#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"
#include "store_input.hpp"

namespace {

namespace p = knotwarden::persist;
namespace si = knotwarden::fuzz::store_input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = si::packed_input(data, size);
  if (!in) return 0;
  const p::DirPath& root = in->root;
  p::ReadOptions read;
  read.memory_limit = si::kMemoryBudget;
  read.workers = 1;
  if (in->flags & 2) {
    if (auto intent = p::read_intent_file(root); intent && *intent) {
      (void)p::complete_interrupted_operation(root, **intent);
    }
  }
  if (auto listed = p::list_attic(root)) {
    for (const auto& entry : *listed) {
      if (auto path = p::attic_entry_path(root, "attic/" + entry.id)) (void)p::read_attic_record(*path);
      (void)p::rebuild_attic_history(root, entry.id, read);
    }
  }
  p::VerifyReport report;
  p::check_attic_entries(root, report);
  if (in->flags & 4) {
    // The store opened (finishing an INTENT) and its newest entry restored.
    if (auto s = p::Store::open(root, si::store_options())) {
      if (auto listed = (*s)->attic(); listed && !listed->empty()) (void)(*s)->attic_restore(listed->back().id);
      (void)(*s)->close();
    }
  }
  return 0;
}
