"""Waits with a bound, for the tests that wait on a background build, a
thread, a child process or a FIFO: each gives up after its time limit and
fails the test with what it waited for, so that a fault shows as a failure
instead of a test run that never ends."""
import errno
import fcntl
import os
import queue
import select
import subprocess
import sys
import termios
import threading
import time

import pytest

# Long enough for a loaded machine and a sanitizer build: only a wait that
# would never end reaches it.
LIMIT = 120


def wait_until(predicate, timeout, what, interval=0.005):
    """Calls `predicate` until it returns a true value, and returns that
    value; fails the test naming `what` once `timeout` seconds have passed.
    A predicate may raise to give up early (its waited-for state can no
    longer come)."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() >= deadline:
            pytest.fail(f"gave up after {timeout} s waiting until {what}")
        time.sleep(interval)


def holds_open(pid, path):
    """Whether process `pid` has the file at `path` open (a FIFO opened by
    its reader, say), found without opening the file here."""
    st = os.stat(path)
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            got = os.stat(os.path.join(fd_dir, name))
        except OSError:  # closed meanwhile
            continue
        if (got.st_dev, got.st_ino) == (st.st_dev, st.st_ino):
            return True
    return False


def open_fifo_for_writing(path):
    """A non-blocking write end of the FIFO at `path`, or None while it has
    no reader."""
    try:
        return os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno != errno.ENXIO:
            raise
        return None


class FifoWriter:
    """The write end of a FIFO, opened once a reader has it open: it fails
    the test when no reader comes within `timeout` seconds, so data meant for
    a reader is never dropped without a word. While it is open and silent,
    the reader waits for data rather than seeing the end of its input."""

    def __init__(self, path, timeout=LIMIT, what=None):
        self.path = path
        self.fd = None
        opened = []

        def reader_came():
            fd = open_fifo_for_writing(path)
            if fd is not None:
                opened.append(fd)
            return bool(opened)

        wait_until(reader_came, timeout, what or f"a reader opens the FIFO {path}")
        self.fd = opened[0]

    def write(self, data, timeout=LIMIT):
        """Writes all of `data`; fails the test when the reader stops taking
        it for `timeout` seconds (and raises BrokenPipeError when the reader
        closed its end)."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            left = deadline - time.monotonic()
            if left <= 0:
                pytest.fail(f"the reader of {self.path} stopped taking data "
                            f"({len(view)} bytes unwritten after {timeout} s)")
            # poll, not select: earlier tests can leave descriptor numbers
            # above select's limit.
            writable = select.poll()
            writable.register(self.fd, select.POLLOUT)
            if not writable.poll(left * 1000):
                continue
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                pass

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def feed_fifo(path, data, timeout=LIMIT):
    """Writes all of `data` into the FIFO at `path` once its reader has it
    open, then closes it (the reader sees its end): fails the test when no
    reader comes or it stops reading within `timeout` seconds."""
    with FifoWriter(path, timeout) as writer:
        writer.write(data, timeout)


def pipe_bytes(fd):
    """Bytes waiting in the pipe that `fd` (either end) belongs to."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


def hang_up_fifo(path):
    """Ends the input of whoever reads the FIFO at `path` now: a writer that
    comes and goes at once. False when it has no reader."""
    fd = open_fifo_for_writing(path)
    if fd is None:
        return False
    os.close(fd)
    return True


class BackgroundCall:
    """`fn()` on a daemon thread (one that never ends cannot hold up the
    test run's exit), with what it returned or raised."""

    def __init__(self, fn, name="the background call"):
        self.name = name
        self.outcome = None  # ("returned", value) or ("raised", exception)

        def run():
            try:
                self.outcome = ("returned", fn())
            except BaseException as e:  # noqa: B036 - the panic exception too
                self.outcome = ("raised", e)

        self.thread = threading.Thread(target=run, name=name, daemon=True)
        self.thread.start()

    def alive(self):
        return self.thread.is_alive()

    def join(self, timeout=LIMIT, fifos=()):
        """Waits up to `timeout` seconds for the call to end, and returns
        its outcome; fails the test when it did not end. A call still stuck
        on one of `fifos` is then given the end of that input until it ends
        or another `timeout` passes, so that it does not stay blocked for the
        rest of the run."""
        self.thread.join(timeout)
        if not self.thread.is_alive():
            return self.outcome
        deadline = time.monotonic() + timeout
        while self.thread.is_alive() and time.monotonic() < deadline:
            for fifo in fifos:
                hang_up_fifo(fifo)
            self.thread.join(0.05)
        state = "still running" if self.thread.is_alive() else "ended after its FIFOs were hung up"
        pytest.fail(f"{self.name} did not end within {timeout} s ({state})")


def join_all(workers, timeout=LIMIT):
    """Joins every thread or multiprocessing process of `workers`, within
    `timeout` seconds in all; fails the test naming those still running (the
    processes among them killed)."""
    deadline = time.monotonic() + timeout
    for w in workers:
        w.join(max(0.0, deadline - time.monotonic()))
    stuck = [w for w in workers if w.is_alive()]
    for w in stuck:
        if hasattr(w, "kill"):
            w.kill()
            w.join(timeout)
    assert not stuck, f"still running after {timeout} s: {[w.name for w in stuck]}"


def read_line(stream, timeout=LIMIT, what="a line from the child"):
    """The next line of a child's output stream; fails the test when none
    comes (nor the stream's end) within `timeout` seconds."""
    got = queue.Queue()

    def read():
        try:
            got.put((True, stream.readline()))
        except BaseException as e:  # noqa: B036 - handed to the caller
            got.put((False, e))

    threading.Thread(target=read, daemon=True).start()
    try:
        ok, line = got.get(timeout=timeout)
    except queue.Empty:
        pytest.fail(f"gave up after {timeout} s waiting for {what}")
    if not ok:
        raise line
    return line


def end_process(proc, timeout=LIMIT):
    """Kills a child process (if it still runs) and reaps it."""
    proc.kill()
    proc.wait(timeout)


def finish_process(proc, timeout=LIMIT):
    """Waits up to `timeout` seconds for a child to end by itself, and
    returns its exit status; kills it and fails the test when it does not."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        end_process(proc)
        pytest.fail(f"a child process did not end within {timeout} s")
