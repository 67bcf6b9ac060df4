// Marks: named positions in a store's history. The WAL's mark records are
// the authority; the `marks` file at the store's root is an index of every
// mark ever set, in order, rebuilt from the WAL whenever it is missing or
// damaged. Format: docs/formats/store.md.
//
// Plain functions; appends to `marks` are serialised by the WAL lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

using Mark = graph::MarkRecord;

inline constexpr std::uint64_t kMarksFileLimit = 268435456;

// u32 length, u32 CRC-32C of the payload, the payload (a mark record's
// payload in the WAL).
std::string encode_mark_entry(const Mark& m);
std::string encode_marks_file(const std::vector<Mark>& marks);
// None when any entry is damaged or torn: the file is then rebuilt whole.
std::optional<std::vector<Mark>> parse_marks_file(std::string_view bytes);

// None when the file is missing, too large or damaged (it is then rebuilt);
// any other read failure is an error (Io "reading the marks file").
PersistResult<std::optional<std::vector<Mark>>> read_marks_file(const DirPath& store);
PersistResult<void> write_marks_file(const DirPath& store, const std::vector<Mark>& marks);
FsResult<void> append_mark_entry(const DirPath& store, const Mark& m);

}  // namespace knotwarden::persist
