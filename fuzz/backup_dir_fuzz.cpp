// A backup directory, packed (store_input.hpp): its root file's backup
// marker and an interrupted increment's INTENT (the old root file in hex,
// the files it made, the tail it grew, the segment it replaced). The first
// byte chooses the fixes (bit 0: the checksums of root files and marks and
// of the root file inside INTENT) and whether the backup is opened
// read-only first (bit 1); then the backup is restored, which finishes or
// undoes the increment. A restore that succeeds leaves a root file without
// a marker and no INTENT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "store_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const auto in = knotwarden::fuzz::store_input::packed_input(data, size);
  if (!in) return 0;
  const p::DirPath& root = in->root;
  if (in->flags & 2) {
    auto opened = p::Store::open_backup(root, knotwarden::fuzz::store_input::store_options());
    (void)opened;
  }
  auto marker = p::restore_backup_dir(root);
  if (!marker) return 0;
  auto after = p::read_root_file(root);
  if (!after || after->record.backup_marker) std::abort();
  auto intent = p::read_intent_file(root);
  if (!intent || *intent) std::abort();
  return 0;
}
