// What the rollback and the attic restore share: the names an INTENT or an
// ATTIC record may give (checked before use), lineage ids as text, the
// lineage a WAL segment's header names, the new lineage's first segment,
// and the marks index cut or extended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"

namespace knotwarden::persist {

// A snapshot directory "snapshots/<20 digits>" or a segment
// "wal/<20 digits>.wal" of `base`; none for anything else (the attic, a
// folder as a whole, a name that leaves the store).
std::optional<DirPath> history_path(const DirPath& base, std::string_view name);
// "attic/<id>" of an entry (no "removing-" prefix); none otherwise.
std::optional<DirPath> attic_entry_path(const DirPath& store, std::string_view name);

std::string lineage_hex(U128 id);
std::optional<U128> parse_lineage_hex(std::string_view text);

// The lineage in the segment's header; none when it has no whole header.
PersistResult<std::optional<U128>> segment_lineage(const DirPath& segment);
// wal/<first>.wal of the new lineage (`parent` before it), its header and
// `records` written under a temporary name, synced and renamed into place.
PersistResult<void> write_lineage_segment(const DirPath& store, std::uint64_t first, U128 lineage, U128 parent,
                                        std::string_view records);

// The marks index with only the marks up to `commit` (removed when none
// is left, and when it cannot be read: the next open rebuilds it).
PersistResult<void> cut_marks_after(const DirPath& store, std::uint64_t commit);

// Corrupt at "INTENT" (or the record named) with `reason`.
error::PersistError history_record_corrupt(std::string_view where, std::string reason);
// A member as a decimal number; Corrupt when missing or not one.
PersistResult<std::uint64_t> history_number(const IntentRecord& r, std::string_view key, std::string_view where);
PersistResult<std::string> history_member(const IntentRecord& r, std::string_view key, std::string_view where);

// A rename of history between the store and an attic entry, taken as done
// when `to` is a folder already: a power loss between the two folders'
// syncs can keep a moved folder under both names, and then the name left
// behind goes (the rename that made `to` is the move finished).
FsResult<void> move_history(StoreDir& dir, const std::string& from, const std::string& to);

// An ATTIC record's members by its reading rules: a decimal ("no number
// \"key\"" when missing or malformed), a lineage id ("no lineage id
// \"key\""), the time (0 when missing or not a signed decimal).
PersistResult<std::uint64_t> attic_number(const IntentRecord& r, std::string_view key, std::string_view where);
PersistResult<U128> attic_lineage(const IntentRecord& r, std::string_view key, std::string_view where);
std::int64_t attic_time(const IntentRecord& r);
// The lineage of the entry's history: "graph_id", or "old_graph_id" in
// records written before it had that name.
PersistResult<U128> attic_graph_id(const IntentRecord& r, std::string_view where);

// The ATTIC record of an entry (the INTENT form, op "attic").
PersistResult<IntentRecord> read_attic_record(const DirPath& entry);

}  // namespace knotwarden::persist
