"""Child processes made by os.fork() for the tests of what a child may do:
the child runs a piece of code and reports through its exit code, and a
child that outlives its time is killed (a hang fails the caller), its
threads' stacks printed first when gdb is at hand, so that a hang seen once
on a loaded machine can be read afterwards."""

import glob
import os
import select
import shutil
import signal
import subprocess
import sys

from conftest import plain_env


def fork_and_run(code, names):
    """Forks; the child runs `code` with `names` as its globals and exits 0,
    or 1 with the exception printed. Returns the child's pid."""
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            exec(code, dict(names))
        except BaseException as e:  # the child reports through its exit code
            print("child:", repr(e), file=sys.stderr)
            status = 1
        os._exit(status)
    return pid


def _threads(pid):
    """Each thread's name, state and the kernel call it waits in."""
    lines = []
    for task in sorted(glob.glob(f"/proc/{pid}/task/*")):
        fields = {}
        for name in ("comm", "wchan", "syscall"):
            try:
                with open(os.path.join(task, name)) as f:
                    fields[name] = f.read().strip()
            except OSError:
                fields[name] = "?"
        try:
            with open(os.path.join(task, "stat")) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            state = "?"
        lines.append(f"{os.path.basename(task)} {fields['comm']} {state} wchan={fields['wchan']} "
                     f"syscall={fields['syscall']}")
    return "\n".join(lines)


def _stacks(pid):
    shown = _threads(pid)
    gdb = shutil.which("gdb")
    if gdb is None:
        return shown + "\n(no gdb to show the child's stacks)"
    try:
        traced = subprocess.run([gdb, "-p", str(pid), "-batch", "-ex", "thread apply all bt 30"],
                                capture_output=True, text=True, timeout=120, env=plain_env())
    except (OSError, subprocess.SubprocessError) as e:
        return shown + f"\n(gdb failed: {e!r})"
    return shown + "\n" + traced.stdout + traced.stderr


def wait_for_child(pid, seconds=60):
    """The child's wait status; the child is killed when it outlives
    `seconds`.

    The wait needs no thread of its own. A thread that ends hands its share
    of the allocator back, under the allocator's locks, after join() has
    returned; AddressSanitizer's allocator takes no part in fork(), so a
    fork made just then leaves the next child one of those locks held for
    ever (a hang the module cannot prevent: the thread is not its own)."""
    fd = os.pidfd_open(pid)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        if not poller.poll(seconds * 1000):
            print(f"child {pid} still runs after {seconds} s; its stacks:\n{_stacks(pid)}", file=sys.stderr)
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return status


def exited_cleanly(status):
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
