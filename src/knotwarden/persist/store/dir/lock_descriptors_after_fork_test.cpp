// The descriptors that carry a store's locks, seen from children made by
// fork() while another thread takes and lets go of those locks.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "knotwarden/persist/file/file_system.hpp"
#include "knotwarden/persist/store/dir/fs_dir.hpp"

namespace knotwarden::persist {
namespace {

namespace fs = std::filesystem;

class ForkLockTempDir {
 public:
  ForkLockTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kw-forklock-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ForkLockTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// In the child: whether any of its descriptors names `target` (1), none
// does (0), or its descriptors could not be listed (2). Only system calls
// and stack memory, as befits a child of a process with threads. The
// descriptors come from listing /proc/self/fd: probing every number up to
// a bound took a call per number, most of them closed, in every child.
int child_has_descriptor_of(const char* target) {
  const std::size_t target_len = std::strlen(target);
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 2;
  int found = 0;
  alignas(dirent64) char entries[8192];
  for (;;) {
    const ssize_t got = ::getdents64(dir, entries, sizeof entries);
    if (got < 0) found = 2;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      char proc[64] = "/proc/self/fd/";
      const std::size_t name_len = std::strlen(entry->d_name);
      if (std::strlen(proc) + name_len >= sizeof proc) return 2;
      std::memcpy(proc + std::strlen(proc), entry->d_name, name_len + 1);
      char link[4096];
      const ssize_t len = ::readlink(proc, link, sizeof link);
      if (len == static_cast<ssize_t>(target_len) && std::memcmp(link, target, target_len) == 0) found = 1;
    }
    if (found != 0) break;
  }
  ::close(dir);
  return found;
}

struct LockCase {
  const char* name;
  std::string file;  // below the temporary root
  // Takes and lets go the lock once; false when it was held elsewhere.
  std::function<bool(const std::string&)> cycle;
};

// Forks while a thread takes and lets go the lock in a loop. A child that
// got a copy of the descriptor before it was registered (or after it was
// dropped from the list, before it was closed) would keep the lock taken
// through the shared description for as long as it lives, after its parent
// let go. Every child is checked; none may have one. A child whose at-fork
// handler has not run yet still has copies, but the locker lets go
// explicitly, so it never finds the lock held by one.
TEST(LockDescriptorsAfterFork, NoForkedChildKeepsACopyOfALockDescriptor) {
  const LockCase cases[] = {
      {"a store directory's LOCK", "LOCK",
       [](const std::string& root) {
         auto held = make_fs_dir(root)->lock(LockMode::kStore);
         EXPECT_TRUE(held) << held.error().message();
         return held && *held != nullptr;
       }},
      {"a store directory's BACKUP, shared", "BACKUP",
       [](const std::string& root) {
         auto held = make_fs_dir(root)->lock(LockMode::kBackupShared);
         EXPECT_TRUE(held) << held.error().message();
         return held && *held != nullptr;
       }},
      {"a single-file store's writer lock", "store.kw",
       [](const std::string& root) {
         FileSystem& files = posix_file_system();
         auto h = files.open_to_lock(root + "/store.kw");
         EXPECT_TRUE(h) << h.error().message();
         if (!h) return false;
         auto granted = files.try_lock_first_byte(*h);
         EXPECT_TRUE(granted.has_value()) << granted.error().message();
         EXPECT_TRUE(files.close(*h));
         return granted.has_value() && *granted;
       }},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForkLockTempDir tmp;
    std::ofstream(tmp.path() + "/store.kw") << "x";
    ASSERT_TRUE(c.cycle(tmp.path()));  // makes the lock file, so every later cycle only opens it
    const std::string target = tmp.path() + "/" + c.file;
    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::atomic<long> found_held{0};
    std::thread locker([&] {
      while (!stop.load()) {
        if (c.cycle(tmp.path())) {
          ++cycles;
        } else {
          ++found_held;
        }
      }
    });
    int with_copy = 0;
    int abnormal = 0;
    for (int i = 0; i < 150; ++i) {
      const long before = cycles.load();
      while (cycles.load() == before) std::this_thread::yield();  // the locker is at work
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) _exit(child_has_descriptor_of(target.c_str()));
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        ++abnormal;
      } else if (WEXITSTATUS(status) == 1) {
        ++with_copy;
      }
    }
    stop = true;
    locker.join();
    EXPECT_EQ(with_copy, 0) << "children that kept a copy of " << target;
    EXPECT_EQ(abnormal, 0);
    EXPECT_EQ(found_held.load(), 0) << "times the locker found its own lock held by a child";
    // The lock is free again once the parent let go and its children ended.
    EXPECT_TRUE(c.cycle(tmp.path()));
  }
}

// A child forked a moment ago still has copies of the lock descriptors
// until its at-fork handler has closed them. A process that lets go of a
// lock and takes it again at once must not find it held by such a child.
// The child here is made by the raw system call, which runs no at-fork
// handler, so it keeps its copies until it is told to end.
TEST(LockDescriptorsAfterFork, LettingGoFreesTheLockForAChildThatStillHasCopies) {
  struct HoldCase {
    const char* name;
    // Takes the lock and holds it for the holder's life; null when held
    // elsewhere.
    std::function<std::shared_ptr<void>(const std::string&)> take;
  };
  const HoldCase cases[] = {
      {"a store directory's LOCK",
       [](const std::string& root) -> std::shared_ptr<void> {
         auto held = make_fs_dir(root)->lock(LockMode::kStore);
         if (!held || *held == nullptr) return nullptr;
         return std::shared_ptr<void>(std::move(*held));
       }},
      {"a single-file store's writer lock",
       [](const std::string& root) -> std::shared_ptr<void> {
         FileSystem& files = posix_file_system();
         auto h = files.open_to_lock(root + "/store.kw");
         if (!h) return nullptr;
         auto granted = files.try_lock_first_byte(*h);
         if (!granted.has_value() || !*granted) {
           (void)files.close(*h);
           return nullptr;
         }
         const FileHandle fd = *h;
         return std::shared_ptr<void>(new int(0), [&files, fd](void* p) {
           EXPECT_TRUE(files.close(fd));
           delete static_cast<int*>(p);
         });
       }},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForkLockTempDir tmp;
    std::ofstream(tmp.path() + "/store.kw") << "x";
    std::shared_ptr<void> held = c.take(tmp.path());
    ASSERT_NE(held, nullptr);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(release[1]);
      char byte;
      (void)::read(release[0], &byte, 1);
      ::syscall(SYS_exit_group, 0);
    }
    ::close(release[0]);
    held.reset();
    std::shared_ptr<void> again = c.take(tmp.path());
    EXPECT_NE(again, nullptr) << "the lock stayed with the child's copies";
    again.reset();
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace knotwarden::persist
