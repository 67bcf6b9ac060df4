// The marks index of a backup directory, as an increment writes it and as
// the undoing of an increment puts it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"

namespace knotwarden::persist {

// The marks at or before `commit`, in order.
std::vector<Mark> marks_up_to(const std::vector<Mark>& marks, std::uint64_t commit);
// The marks the backup's own WAL records.
PersistResult<std::vector<Mark>> marks_in_backup_wal(const DirPath& backup);
// `marks` written, or the file removed when there are none; the bytes
// written.
PersistResult<std::string> put_marks(const DirPath& backup, const std::vector<Mark>& marks);

}  // namespace knotwarden::persist
