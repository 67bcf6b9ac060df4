// FsDir: the StoreDir of a store that lives in a directory of a FileSystem
// (persist/file: the operating system's, or in tests the crash simulator
// under the fault injector, so that every store test runs this code). Its
// root is made absolute when it is built, so a later chdir changes nothing.
// Every name below the root is reached from directory handles, component
// by component, a link never followed: a link inside a store is never
// entered (it can be removed). Files are created 0600 and directories
// 0700; every rename and create that must last is followed by callers'
// directory syncs, and sync_dir really syncs.
//
// A rename across devices (a mount inside the store) copies the entry to
// "tmp-xdev-{name}" beside the target, syncs it, renames it into place and
// removes the source; a copy that failed half-way is removed by the next.
//
// Locks are open-file-description locks on the first byte of LOCK or
// BACKUP: they exclude a second handle in the same process as well as other
// processes, and only "would block" reads as held. A child made by fork()
// drops its copies of the lock descriptors at once, so it never keeps a
// store locked after its parent let go.
//
// While the store's lock is held, the root is held open and every call
// starts from that handle, never from the path again.
//
// Any thread, any number of instances; the FileSystem outlives it.
#pragma once

#include <memory>
#include <string>

#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

// The root made absolute against the current directory (without touching
// the file system; an empty path stays empty).
std::string absolute_path(const std::string& path);

std::shared_ptr<StoreDir> make_fs_dir(const std::string& root, FileSystem& fs = posix_file_system());

// One whose every rename takes the road of a rename across devices (copy
// beside the target, rename there, remove the source).
std::shared_ptr<StoreDir> make_fs_dir_crossing_devices_for_testing(const std::string& root,
                                                                   FileSystem& fs = posix_file_system());

}  // namespace knotwarden::persist
