"""What a path names, compared before and after a call that must leave it
as it was, and what a test puts in a target's place."""

import os
import stat


def put_fifo(path):
    os.mkfifo(path)


def put_folder(path):
    os.mkdir(path)


def put_link_loop(path):
    os.symlink(path + ".other", path)
    os.symlink(path, path + ".other")


def put_device(path):
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))


def state_of(path):
    """What a target is, down to its bytes or its entries."""
    try:
        st = os.lstat(path)
    except OSError as e:
        return ("gone", e.errno)
    mode = stat.S_IFMT(st.st_mode)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return (mode, f.read())
    if stat.S_ISDIR(st.st_mode):
        return (mode, sorted(os.listdir(path)))
    if stat.S_ISLNK(st.st_mode):
        return (mode, os.readlink(path))
    return (mode, st.st_rdev)
