// The store's lock protocol and its INTENT file.
//
// LOCK (exclusive, never waiting) is held by a read-write open for the
// store's whole life and by store creation; BACKUP is shared by backups and
// exclusive for a prune. INTENT records a multi-step directory operation
// before its first change and is removed after its last, so that the next
// read-write open finishes it. This build completes a prune, a rollback, an
// attic restore and (in a backup directory) a backup increment (see
// recovery/interrupted_operation.hpp); other operations are refused as
// unknown.
// Format: docs/formats/store.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

// Locked when someone else holds it; Io "opening the store's LOCK file".
PersistResult<std::unique_ptr<DirLockGuard>> lock_store_dir(const DirPath& store);

struct IntentRecord {
  std::string op;
  std::vector<std::string> files;
  std::uint64_t started_at = 0;
  // Every member but "op", in file order, as the text of its value.
  std::vector<std::pair<std::string, std::string>> members;
};

// The record as one compact JSON object, ending in its checksum member.
std::string encode_intent(const IntentRecord& r);
// The same object without the checksum: what an attic entry's ATTIC file
// holds (its readers check it member by member).
std::string encode_record_object(const IntentRecord& r);
// A Corrupt error's reason when the text is not an INTENT record.
// `strings_only` leaves out members whose value is not a JSON string (an
// ATTIC record's rule), "files" and "started_at" apart.
std::expected<IntentRecord, std::string> parse_intent(std::string_view text, bool strings_only = false);

// None when there is no INTENT (or its existence cannot be asked).
PersistResult<std::optional<IntentRecord>> read_intent_file(const DirPath& store);
PersistResult<void> write_intent_file(const DirPath& store, const IntentRecord& r);
PersistResult<void> remove_intent_file(const DirPath& store);
std::optional<std::string> intent_member(const IntentRecord& r, std::string_view name);

}  // namespace knotwarden::persist
