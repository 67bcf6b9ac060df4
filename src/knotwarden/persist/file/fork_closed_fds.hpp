// Descriptors that hold a lock a forked child must not keep (a store's LOCK,
// a single-file store's writer lock). The open-file-description locks they
// carry are shared with a child's copies, so a child that kept them open
// would keep the store locked after its parent let go: the child closes its
// copies at once, in the at-fork handler, which drops only its own reference
// to each lock. Owners check the fork generation before they close the
// number themselves, since in a child it may name another file by then.
//
// Process-wide, lock-free, any thread.
#pragma once

namespace knotwarden::persist {

// False when too many are registered already (the caller refuses the lock).
bool close_in_forked_children(int fd);
// The owner closes `fd` next; the child no longer closes it.
void stop_closing_in_forked_children(int fd);

}  // namespace knotwarden::persist
