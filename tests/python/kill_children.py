"""Children to kill at random moments, forked from one helper interpreter
that has imported the module once.

A kill test starts a child a hundred times. A fresh interpreter that
loads the sanitized module costs about 0.3 s before the child's first line
runs; a fork of an interpreter that already holds the module costs about
10 ms. The helper has also run one script on its main thread, whose
script modules a child's main thread then has at its first call. The
helper is its own process, not the test's: it has no store open and runs
no thread when it forks, so each child starts as a fresh interpreter would
have after its import and first run, and the test's own process (its
graphs, stores and worker threads) is never forked.

The child's code sees `sys.argv` and writes its lines to `sys.stdout`
(line-buffered), which is a pipe the test reads; its errors go to the
helper's stderr, the test's. The helper kills and reaps the child itself,
so a kill never meets a pid that was already reaped and reused, and it
answers only once the child is gone, with its store files closed and its
locks released."""

import json
import os
import signal
import socket
import subprocess
import sys

_HELPER = r"""
import json, os, signal, socket, sys, traceback
sock = socket.socket(fileno=int(sys.argv[1]))
sys.path.insert(0, sys.argv[2])
import knotwarden
# The script modules of the thread that forks, which a child's main thread
# keeps: each child built them again at its first call (about as long as
# the fork itself under the sanitizers). A run on this thread starts no
# other thread.
knotwarden.Graph().execute("1")

def child(code, argv, out):
    sock.close()
    os.dup2(out, 1)
    os.close(out)
    sys.stdout = open(1, "w", buffering=1, closefd=False)
    sys.argv = argv
    status = 0
    try:
        exec(compile(code, argv[0], "exec"), {"__name__": "__main__"})
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else 1
    except BaseException:
        traceback.print_exc()
        status = 1
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    finally:
        os._exit(status)

children = set()
while True:
    data, fds, _, _ = socket.recv_fds(sock, 1 << 20, 1)
    if not data:
        break
    ask = json.loads(data)
    if ask["op"] == "start":
        pid = os.fork()
        if pid == 0:
            child(ask["code"], ask["argv"], fds[0])
        os.close(fds[0])
        children.add(pid)
        sock.send(json.dumps({"pid": pid}).encode())
    elif ask["op"] == "kill":
        pid = ask["pid"]
        if pid in children:
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            children.discard(pid)
        else:
            status = None
        sock.send(json.dumps({"status": status}).encode())
for pid in children:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
"""


class Child:
    """A started child: `pid`, `stdout` (the read end of its lines) and
    `kill()`."""

    def __init__(self, helper, pid, stdout):
        self._helper = helper
        self.pid = pid
        self.stdout = stdout

    def kill(self):
        """SIGKILL, then the wait status once the child is gone."""
        self._helper._started.discard(self)
        return self._helper._ask({"op": "kill", "pid": self.pid})["status"]


class ForkHelper:
    """The helper interpreter for the tests of one module; a context
    manager."""

    def __init__(self, module_dir):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with theirs:
            self._process = subprocess.Popen([sys.executable, "-c", _HELPER, str(theirs.fileno()), str(module_dir)],
                                             pass_fds=(theirs.fileno(),), env=os.environ.copy())
        self._sock = ours
        self._started = set()

    def start(self, code, argv):
        """Forks a child that runs `code` with `argv` as its `sys.argv`."""
        r, w = os.pipe()
        try:
            socket.send_fds(self._sock, [json.dumps({"op": "start", "code": code, "argv": list(argv)}).encode()], [w])
        finally:
            os.close(w)
        try:
            pid = self._reply()["pid"]
        except BaseException:
            os.close(r)
            raise
        child = Child(self, pid, os.fdopen(r, "r"))
        self._started.add(child)
        return child

    def kill_started(self):
        """Kills every child started and not killed yet: what a test that
        failed part way left running, before the next test starts its own."""
        for child in list(self._started):
            child.kill()
            child.stdout.close()

    def _ask(self, ask):
        self._sock.send(json.dumps(ask).encode())
        return self._reply()

    def _reply(self):
        data = self._sock.recv(1 << 16)
        if not data:
            raise RuntimeError(f"the fork helper ended (status {self._process.wait()})")
        return json.loads(data)

    def close(self, check=True):
        self._sock.close()
        try:
            self._process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self._process.send_signal(signal.SIGKILL)
            self._process.wait()
        if check:
            assert self._process.returncode == 0, f"the fork helper failed with status {self._process.returncode}"

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        # A failing test keeps its own error, not the helper's.
        self.close(check=kind is None)
