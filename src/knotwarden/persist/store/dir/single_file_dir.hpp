// SingleFileDir: the StoreDir of a store kept in one container file
// (single_file_container.hpp). Every store-directory operation becomes
// records of the container, so that all store code runs on it unchanged.
//
// The container object of a file is shared, process-wide, by every
// SingleFileDir of that file: the registry finds it by the file's device
// and inode, so two paths to one file (a hard link, a path through a
// linked directory) reach one container and refuse each other's writer
// lock. A symbolic link as the container path itself is refused.
//
// Shared like every StoreDir; any thread.
#pragma once

#include <memory>
#include <string>

#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

// The store directory of the container at `path` (made absolute). With
// `create` a missing file is made (a complete, empty container); without
// it a missing file fails with "{path}: no such store file". `fs` outlives
// the answer (the operating system's files when not given).
FsResult<std::shared_ptr<StoreDir>> open_single_file_dir(const std::string& path, bool create,
                                                          FileSystem& fs = posix_file_system());

// The container behind a SingleFileDir (none for other directories).
std::shared_ptr<SingleFileContainer> container_of(const StoreDir& dir);

}  // namespace knotwarden::persist
