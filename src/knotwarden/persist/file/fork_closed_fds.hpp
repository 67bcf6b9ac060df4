// Descriptors that hold a lock a forked child must not keep (a store's LOCK,
// a single-file store's writer lock). The open-file-description locks they
// carry are shared with a child's copies, so a child that kept them open
// would keep the store locked after its parent let go: the child closes its
// copies at once, in the at-fork handler, which drops only its own reference
// to each lock. Owners check the fork generation before they close the
// number themselves, since in a child it may name another file by then.
//
// A descriptor is registered before the lock is taken, and opened and
// registered inside a ForkClosedOpening: a child forked between the open and
// the registration would keep a copy that nobody closes, and the lock taken
// through the shared description later would last as long as that child.
// Every descriptor is opened close-on-exec besides, so a program run by exec
// (in a forked child or through posix_spawn/vfork, where no at-fork handler
// runs) never has one.
//
// Process-wide, any thread; ForkClosedOpening and close_registered take a
// lock that fork() takes too.
#pragma once

#include <mutex>

namespace knotwarden::persist {

// Keeps fork() waiting for the scope's life: open the descriptor and
// register it inside. Short work only (an open, no lock wait).
class ForkClosedOpening {
 public:
  ForkClosedOpening();
  ForkClosedOpening(const ForkClosedOpening&) = delete;
  ForkClosedOpening& operator=(const ForkClosedOpening&) = delete;

 private:
  std::lock_guard<std::mutex> held_;
};

// False when too many are registered already (the caller refuses the lock).
// A descriptor registered already stays registered once.
bool close_in_forked_children(int fd);
// Closes `fd` (as ::close does, errno kept) and, if it was registered,
// drops it from the children's list with no fork() in between: a child
// forked after the one and before the other would keep the lock. A
// registered descriptor's locks are let go before it is closed, so a child
// that has not yet closed its copies does not keep them either.
int close_registered(int fd);

}  // namespace knotwarden::persist
