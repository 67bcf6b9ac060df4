"""An action taken the moment a call creates something below a folder (to
swap a target away under the call), from a thread that sleeps on inotify
until then.

A thread that polled its condition in a loop would keep a core busy for
as long as the call runs, taking that CPU from the call it races. This one
checks its condition once the folders are watched, after each batch of
creations below them (watching the folders that appear too), and every
50 ms besides, so that a lost event only delays it."""

import ctypes
import os
import select
import struct
import threading

_libc = ctypes.CDLL(None, use_errno=True)
_IN_MOVED_TO = 0x80
_IN_CREATE = 0x100
_IN_Q_OVERFLOW = 0x4000
_IN_ONLYDIR = 0x01000000
_IN_DONT_FOLLOW = 0x02000000
_IN_ISDIR = 0x40000000
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = os.O_CLOEXEC
_EVENT = struct.Struct("iIII")  # wd, mask, cookie, length of the name after it
_RECHECK_SECONDS = 0.05


class _Watch:
    """inotify watches on a folder and every folder below it."""

    def __init__(self, root):
        self._fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        # Written once to end a wait at once: the call has returned.
        self._wake_read, self._wake_write = os.pipe2(os.O_CLOEXEC)
        self._folders = {}
        self._add_tree(root)

    def wake(self):
        os.write(self._wake_write, b"!")

    def _add(self, path):
        wd = _libc.inotify_add_watch(self._fd, os.fsencode(path), _IN_CREATE | _IN_MOVED_TO | _IN_ONLYDIR
                                     | _IN_DONT_FOLLOW)
        # A folder gone (or swapped for something else) already: nothing
        # below it to wait for.
        if wd >= 0:
            self._folders[wd] = path

    def _add_tree(self, root):
        self._add(root)
        for folder, names, _ in os.walk(root):
            for name in names:
                self._add(os.path.join(folder, name))

    def wait(self, timeout):
        """Until something is created below the root, or `timeout`."""
        if self._fd not in select.select([self._fd, self._wake_read], [], [], timeout)[0]:
            return
        try:
            data = os.read(self._fd, 1 << 16)
        except BlockingIOError:
            return
        at = 0
        while at + _EVENT.size <= len(data):
            wd, mask, _, length = _EVENT.unpack_from(data, at)
            name = data[at + _EVENT.size:at + _EVENT.size + length].rstrip(b"\0")
            at += _EVENT.size + length
            if mask & _IN_ISDIR and wd in self._folders:
                self._add_tree(os.path.join(self._folders[wd], os.fsdecode(name)))

    def close(self):
        for fd in (self._fd, self._wake_read, self._wake_write):
            os.close(fd)


def act_when(root, ready, act, recheck_seconds=_RECHECK_SECONDS):
    """Starts a thread that calls `act()` once `ready()` holds, watching
    what is created below `root` and checking again every `recheck_seconds`
    (short for a condition that no creation signals). Answers finish(),
    which stops the thread and answers what `act` returned (None if it
    never ran)."""
    # The folders are watched before the call starts, so that what it
    # creates first wakes the thread.
    watch = _Watch(root)
    stop = threading.Event()
    result = []
    failure = []

    def body():
        try:
            while not stop.is_set():
                if ready():
                    result.append(act())
                    return
                watch.wait(recheck_seconds)
        except BaseException as e:  # noqa: BLE001 - raised by finish()
            failure.append(e)

    thread = threading.Thread(target=body)
    thread.start()

    def finish():
        stop.set()
        watch.wake()
        thread.join()
        watch.close()
        if failure:
            raise failure[0]
        return result[0] if result else None
    return finish
