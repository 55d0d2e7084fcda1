"""Signals during dedup_ndjson. A handler that raises (Ctrl-C) stops the call
with its exception wherever the call is, waiting on a pipe or working through
a large file, and leaves in the output the records accepted so far, each
whole; a handler that does not raise changes nothing. While the call waits on
a pipe, the process's other threads run.

Every case runs in a child process with a time limit: a call that ignores the
signal, or keeps the other threads from running, fails the test instead of
hanging it."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import rs
from bounded import FifoWriter, end_process, pipe_bytes, read_line, wait_until

CHILD = r"""
import signal, sys
import rs

handled = []
signal.signal(signal.SIGUSR1, lambda *_: handled.append(1))


def raise_lookup(*_):
    raise LookupError("from the handler")


signal.signal(signal.SIGUSR2, raise_lookup)
print("calling", flush=True)
try:
    rs.dedup_ndjson(sys.argv[1], sys.argv[2], False)
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__
print(outcome, len(handled), flush=True)
"""

# Long enough for any machine; only a call that never returns reaches it.
TIME_LIMIT = 60
ROUNDS = max(1, int(os.environ.get("RS_RELIABILITY_ROUNDS", "1") or "1"))

# Duplicates, a record that cleans to a duplicate, a blank line and a field
# that cleans away: the output differs from the input.
LINES = [b'{"s":"a","o":"b"}\n', b'{"s":"a","o":"b","x":null}\n', b'{"s":"c","o":"d"}\n',
         b'  \n', b'{"s":"a","o":"b"}\n', b'{"s":"e","n":"NA"}\n']
# A line cut short, then its end.
CUT, REST = b'{"s":"cut",', b'"o":"f"}\n{"s":"g"}\n{"s":"c","o":"d"}\n'


class Child:
    """A process calling dedup_ndjson(src, dst) once."""

    def __init__(self, src, dst):
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(src), str(dst)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = read_line(self.proc.stdout, TIME_LIMIT, "the child to start")
        if line != b"calling\n":
            end_process(self.proc)
            pytest.fail(f"the child did not start: {line!r} {self.proc.stderr.read()[-3000:]!r}")

    def wait_asleep(self):
        """Until the call waits: the child sleeps (in a few samples in a row,
        not just for a moment on its way), on its one thread."""
        samples = 0

        def asleep():
            nonlocal samples
            with open(f"/proc/{self.proc.pid}/stat", "rb") as f:
                sleeping = f.read().rsplit(b")", 1)[1].split()[0] == b"S"
            samples = samples + 1 if sleeping else 0
            return samples >= 5
        wait_until(asleep, TIME_LIMIT, "the call waits")
        assert os.listdir(f"/proc/{self.proc.pid}/task") == [str(self.proc.pid)]

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def finish(self):
        """The call's outcome (the exception's type name, or "returned") and
        how many times the counting handler ran."""
        try:
            out, err = self.proc.communicate(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail("dedup_ndjson did not return after the signal")
        assert self.proc.returncode == 0, err.decode()[-3000:]
        outcome, handled = out.decode().split()
        return outcome, int(handled)


def signals(*sigs):
    return pytest.mark.parametrize("sig", sigs, ids=lambda s: s.name)


def expect(sig, outcome, handled):
    """The outcome of a call that saw `sig` and was let finish."""
    if sig == signal.SIGUSR1:
        assert (outcome, handled > 0) == ("returned", True)
    else:
        assert outcome == {signal.SIGINT: "KeyboardInterrupt",
                           signal.SIGUSR2: "LookupError"}[sig]


def dedup_bytes(tmp_path, data):
    """What a whole run over `data` writes."""
    src, dst = tmp_path / "whole.in", tmp_path / "whole.out"
    src.write_bytes(data)
    rs.dedup_ndjson(src, dst, False)
    return dst.read_bytes()


def open_fifo_writer(path):
    """Opens the FIFO for writing once the child has it open for reading."""
    return FifoWriter(path, TIME_LIMIT, "the child opens the FIFO")


def still_running(child, deadline):
    """Whether the child still runs; past `deadline` it is killed and the test
    fails."""
    if child.proc.poll() is not None:
        return False
    if time.monotonic() > deadline:
        child.proc.kill()
        child.proc.communicate()
        pytest.fail("dedup_ndjson did not end")
    return True


def read_until_exit(fd, child):
    """Everything a FIFO's writer sends until the child ends."""
    os.set_blocking(fd, False)
    got = bytearray()
    deadline = time.monotonic() + TIME_LIMIT
    while True:
        exited = not still_running(child, deadline)
        try:
            while chunk := os.read(fd, 1 << 16):
                got += chunk
        except BlockingIOError:
            pass
        if exited:
            return bytes(got)
        if time.monotonic() > deadline:
            child.proc.kill()
            child.proc.communicate()
            pytest.fail(f"the child did not end ({len(got)} bytes read)")
        time.sleep(0.002)


# ---- waiting on a FIFO ----

@signals(signal.SIGINT, signal.SIGUSR1)
@pytest.mark.parametrize("fifo_is", ["input", "output"])
def test_fifo_whose_other_end_has_not_come(tmp_path, fifo_is, sig):
    # A FIFO input without a writer yet, or a FIFO output without a reader.
    src, dst = tmp_path / "in.ndjson", tmp_path / "out.ndjson"
    data = b"".join(LINES)
    if fifo_is == "input":
        os.mkfifo(src)
    else:
        src.write_bytes(data)
        os.mkfifo(dst)
    child = Child(src, dst)
    child.wait_asleep()
    child.signal(sig)
    if sig == signal.SIGINT:
        assert child.finish()[0] == "KeyboardInterrupt"
        if fifo_is == "input":
            assert dst.read_bytes() == b""
        return
    # The other end comes after the signal, and everything goes through.
    if fifo_is == "input":
        with open_fifo_writer(src) as w:
            w.write(data, TIME_LIMIT)
        expect(sig, *child.finish())
        got = dst.read_bytes()
    else:
        r = os.open(dst, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        got = read_until_exit(r, child)
        os.close(r)
        expect(sig, *child.finish())
    assert got == dedup_bytes(tmp_path, data)


@signals(signal.SIGINT, signal.SIGUSR2, signal.SIGUSR1)
def test_input_fifo_whose_writer_stalls(tmp_path, sig):
    # As `<(zcat edges.gz)` while zcat is slow: some lines and a cut one, with
    # the pipe kept open.
    fifo, dst = tmp_path / "in.fifo", tmp_path / "out.ndjson"
    os.mkfifo(fifo)
    child = Child(fifo, dst)
    with open_fifo_writer(fifo) as w:
        w.write(b"".join(LINES) + CUT, TIME_LIMIT)
        wait_until(lambda: pipe_bytes(w.fd) == 0, TIME_LIMIT, "the child has read what was sent")
        child.wait_asleep()
        child.signal(sig)
        if sig == signal.SIGUSR1:
            w.write(REST, TIME_LIMIT)
            w.close()
        # Otherwise the writer stalls on until the call has ended.
        expect(sig, *child.finish())
    if sig == signal.SIGUSR1:
        assert dst.read_bytes() == dedup_bytes(tmp_path, b"".join(LINES) + CUT + REST)
    else:
        # Exactly the records of the complete lines sent, the last of them too.
        assert dst.read_bytes() == dedup_bytes(tmp_path, b"".join(LINES))


def distinct_lines(n, pad=60):
    return b"".join(b'{"n":%d,"pad":"%s"}\n' % (i, b"p" * pad) for i in range(n))


def output_fifo_case(tmp_path, data):
    """An input holding `data`, the output the call makes of it, and an
    output FIFO already open for reading (without blocking): the input's
    path, the FIFO's, the whole output, and the FIFO's read end."""
    src, fifo = tmp_path / "in.ndjson", tmp_path / "out.fifo"
    src.write_bytes(data)
    whole = dedup_bytes(tmp_path, data)
    os.mkfifo(fifo)
    return src, fifo, whole, os.open(fifo, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)


@signals(signal.SIGINT, signal.SIGUSR1)
def test_output_fifo_whose_reader_stalls(tmp_path, sig):
    # More output than the write buffer and the pipe hold together.
    src, fifo, whole, r = output_fifo_case(tmp_path, distinct_lines(40000))
    try:
        child = Child(src, fifo)
        wait_until(lambda: pipe_bytes(r) > 0, TIME_LIMIT, "the output reaches the pipe")
        child.wait_asleep()
        child.signal(sig)
        if sig == signal.SIGUSR1:
            # The reader takes up again after the signal and gets everything.
            assert read_until_exit(r, child) == whole
            expect(sig, *child.finish())
            return
        # The reader stalls on until the call has ended; it then finds what
        # the pipe took before the stop.
        expect(sig, *child.finish())
        got = read_until_exit(r, child)
    finally:
        os.close(r)
    assert 0 < len(got) < len(whole) and whole.startswith(got)


# ---- a large file, interrupted part-way ----

@pytest.fixture(scope="module")
def large_input(tmp_path_factory):
    """About 60 MB of lines, one in five a duplicate, and the whole output."""
    d = tmp_path_factory.mktemp("large")
    lines = [b'{"subject":"X:%d","predicate":"biolink:related_to","object":"Y:%d",'
             b'"score":%d,"note":null,"pad":"%s"}\n' % (i, i % 977, i % 1000, b"q" * (i % 40))
             for i in range(500000)]
    for i in range(0, len(lines), 5):
        lines[i] = lines[i // 2]
    src = d / "large.ndjson"
    src.write_bytes(b"".join(lines))
    return src, dedup_bytes(d, src.read_bytes())


@signals(signal.SIGINT, signal.SIGUSR1)
def test_large_file_interrupted_part_way(tmp_path, large_input, sig):
    src, whole = large_input
    assert len(whole) > 20 << 20
    dst = tmp_path / "out.ndjson"
    child = Child(src, dst)
    # Part-way: the first megabyte of output has been written.
    wait_until(lambda: dst.exists() and dst.stat().st_size > 0, TIME_LIMIT, "output is written")
    child.signal(sig)
    if sig == signal.SIGUSR1:
        wait_until(lambda: dst.stat().st_size > 4 << 20, TIME_LIMIT, "more output is written")
        child.signal(sig)
    expect(sig, *child.finish())
    got = dst.read_bytes()
    if sig == signal.SIGUSR1:
        assert got == whole
    else:
        # First occurrences in input order: a prefix of the input gives a
        # prefix of the whole output, of complete lines.
        assert 0 < len(got) < len(whole), (len(got), len(whole))
        assert whole.startswith(got) and got.endswith(b"\n")


# ---- whole records in an output pipe after a stop ----

def varied_lines(n):
    """Distinct records of many lengths, so that a full pipe ends mid-record."""
    return b"".join(b'{"subject":"X:%d","predicate":"rel:%d","object":"Y:%d","pad":"%s"}\n'
                    % (i, i % 7, i % 977, b"p" * (i % 97)) for i in range(n))


def assert_whole_records(got, whole):
    assert 0 < len(got) < len(whole) and whole.startswith(got)
    assert got.endswith(b"\n"), got[-200:]
    for line in got.split(b"\n")[:-1]:
        json.loads(line)


@pytest.mark.parametrize("round_", range(3 * ROUNDS))
@pytest.mark.parametrize("reader", ["pausing", "steady"])
def test_output_fifo_reader_gets_whole_records_after_a_stop(tmp_path, reader, round_):
    # A pausing reader takes nothing from a little before the signal until
    # 0.3 s after it, then reads to the end; a steady one takes 1000 bytes at
    # a time, a while before the signal and after it. Either gets the rest of
    # the record that the call had begun to write, and no cut record.
    src, fifo, whole, r = output_fifo_case(tmp_path, varied_lines(100000))
    got = bytearray()

    def take(size):
        try:
            got.extend(os.read(r, size))
        except BlockingIOError:
            pass
        return len(got)
    try:
        child = Child(src, fifo)
        # Part-way through: well past the first buffer of output.
        wait_until(lambda: take(1 << 16) > (1 << 20) + 12345 * round_, TIME_LIMIT,
                   "some output is read")
        if reader == "pausing":
            # The pipe fills and the call waits on it.
            child.wait_asleep()
            child.signal(signal.SIGINT)
            time.sleep(0.3)
            got += read_until_exit(r, child)
        else:
            # Slower than the call writes: it waits on the pipe by then.
            signal_at = len(got) + (64 << 10)
            deadline = time.monotonic() + TIME_LIMIT
            while still_running(child, deadline):
                if take(1000) >= signal_at:
                    child.signal(signal.SIGINT)
                    signal_at = float("inf")
                time.sleep(0.001)
            got += read_until_exit(r, child)
        assert child.finish()[0] == "KeyboardInterrupt"
    finally:
        os.close(r)
    assert_whole_records(bytes(got), whole)


# ---- other threads while the call waits on a pipe ----

def words(proc, what):
    """The words of the child's next line of output."""
    return read_line(proc.stdout, TIME_LIMIT, what).decode().split()


CALL_ON_A_THREAD = r"""
import sys, threading, time
import rs

outcome = []


def call():
    try:
        rs.dedup_ndjson(sys.argv[1], sys.argv[2], False)
        outcome.append("returned")
    except BaseException as e:
        outcome.append(type(e).__name__)


call_thread = threading.Thread(target=call, daemon=True)
call_thread.start()
print("started", flush=True)
sys.stdin.readline()
# Python on this thread while the call waits: a loop and a thread of its own.
count = sum(1 for _ in range(100000))
helper = threading.Thread(target=lambda: None)
helper.start()
helper.join()
ran = ("ran", count, call_thread.is_alive())
if sys.argv[3] == "exit":
    print(*ran, flush=True)
    # The interpreter ends while the call waits.
    sys.exit(0)
try:
    # Told within the try: the signal comes once this is read.
    print(*ran, flush=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.01)
    print("not-interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
call_thread.join(60)
print(*outcome, flush=True)
"""


@pytest.mark.parametrize("then", ["interrupt", "exit"])
def test_call_on_a_thread_waiting_on_a_stalled_fifo_lets_the_main_thread_run(tmp_path, then):
    # The writer sends ten lines and stalls; meanwhile the main thread runs
    # Python, takes a Ctrl-C (which leaves the call on the other thread
    # alone) or ends the interpreter.
    fifo, dst = tmp_path / "in.fifo", tmp_path / "out.ndjson"
    os.mkfifo(fifo)
    data = distinct_lines(10)
    proc = subprocess.Popen([sys.executable, "-c", CALL_ON_A_THREAD, str(fifo), str(dst), then],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    w = None
    try:
        assert words(proc, "the main thread has started the call") == ["started"]
        w = open_fifo_writer(fifo)
        w.write(data)
        wait_until(lambda: pipe_bytes(w.fd) == 0, TIME_LIMIT, "the call has read what was sent")
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        assert words(proc, "the main thread runs") == ["ran", "100000", "True"]
        if then == "exit":
            try:
                _, err = proc.communicate(timeout=TIME_LIMIT)
            except subprocess.TimeoutExpired:
                pytest.fail("the interpreter did not end while the call waited")
            assert proc.returncode == 0, err.decode()[-3000:]
            return
        proc.send_signal(signal.SIGINT)
        assert words(proc, "the main thread takes the signal") == ["interrupted"]
        w.close()
        w = None
        assert words(proc, "the call ends with its input") == ["returned"]
    finally:
        if w is not None:
            w.close()
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    assert dst.read_bytes() == dedup_bytes(tmp_path, data)


THREAD_READS_THE_OUTPUT = r"""
import sys, threading
import rs

src, fifo, whole = sys.argv[1:]
got = []


def read():
    with open(fifo, "rb") as f:
        got.append(f.read())


reader = threading.Thread(target=read)
reader.start()
rs.dedup_ndjson(src, fifo, False)
reader.join(60)
with open(whole, "rb") as f:
    expected = f.read()
print(len(got[0]) if got else "nothing", got == [expected], flush=True)
"""


def test_call_writing_a_fifo_that_a_thread_of_its_own_reads(tmp_path):
    # The output is consumed as it comes by another thread of the caller's
    # process: far more than a pipe holds goes through.
    src, fifo, whole = tmp_path / "in.ndjson", tmp_path / "out.fifo", tmp_path / "whole.ndjson"
    data = distinct_lines(150000)
    src.write_bytes(data)
    rs.dedup_ndjson(src, whole, False)
    os.mkfifo(fifo)
    try:
        done = subprocess.run([sys.executable, "-c", THREAD_READS_THE_OUTPUT, str(src), str(fifo),
                               str(whole)], capture_output=True, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the call and the thread reading its output never finished")
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert done.stdout.split() == [str(whole.stat().st_size).encode(), b"True"]


# ---- a pipe that moves a little at a time ----

PEER_MOVES_A_LITTLE = r"""
import errno, os, signal, sys, threading, time
import rs

mode, src, dst, feed, got_path = sys.argv[1:6]
chunk, pause, signal_after = int(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
target = sys.argv[9]
main = threading.get_ident()
done = threading.Event()
moved = [0, None]  # bytes moved so far, and when the signal went
deadline = time.monotonic() + 60


def signal_once():
    if moved[1] is None and moved[0] >= signal_after:
        moved[1] = moved[0]
        # To the main thread (the call then hears it at once), or to this
        # one, as the kernel may hand a process's Ctrl-C to any thread: the
        # call hears it only when it next runs the handlers.
        signal.pthread_kill(main if target == "main" else threading.get_ident(), signal.SIGINT)


def read_output(fd):
    got = bytearray()
    while time.monotonic() < deadline:
        try:
            part = os.read(fd, chunk)
        except BlockingIOError:
            part = None
        if part:
            got += part
            moved[0] = len(got)
            signal_once()
        elif part == b"" and done.is_set():
            break
        time.sleep(pause)
    os.close(fd)
    with open(got_path, "wb") as f:
        f.write(got)


def write_input():
    with open(feed, "rb") as f:
        data = f.read()
    fd = None
    while fd is None and time.monotonic() < deadline:
        try:
            fd = os.open(src, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.001)
    while moved[0] < len(data) and not done.is_set() and time.monotonic() < deadline:
        try:
            moved[0] += os.write(fd, data[moved[0]:moved[0] + chunk])
        except BlockingIOError:
            pass
        except BrokenPipeError:
            break
        signal_once()
        time.sleep(pause)
    os.close(fd)


if mode == "output":
    peer = threading.Thread(target=read_output,
                            args=(os.open(dst, os.O_RDONLY | os.O_NONBLOCK),))
else:
    peer = threading.Thread(target=write_input)
peer.start()
try:
    rs.dedup_ndjson(src, dst, False)
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__
moved_at_end = moved[0]
done.set()
peer.join(60)
print(outcome, moved[1], moved_at_end, peer.is_alive(), flush=True)
"""


def run_with_a_peer(tmp_path, mode, data, chunk, signal_after, target):
    """dedup_ndjson in a child process, over `data`, with a FIFO on one side
    (`mode`: "output" or "input") whose other end is a thread of the child
    that moves `chunk` bytes every 10 ms and sends SIGINT to `target` once
    `signal_after` bytes have moved. The outcome, the bytes moved when the
    signal went and when the call ended, and what an output FIFO's reader
    got in all; the whole output of `data`."""
    src, dst, feed, got = (tmp_path / n for n in ("in.ndjson", "out.ndjson", "feed", "got"))
    whole = dedup_bytes(tmp_path, data)
    if mode == "output":
        src.write_bytes(data)
        os.mkfifo(dst)
    else:
        feed.write_bytes(data)
        os.mkfifo(src)
    proc = subprocess.Popen([sys.executable, "-c", PEER_MOVES_A_LITTLE, mode, str(src), str(dst),
                             str(feed), str(got), str(chunk), "0.01", str(signal_after), target],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=2 * TIME_LIMIT)
    except subprocess.TimeoutExpired:
        end_process(proc)
        pytest.fail("dedup_ndjson or the thread beside it did not end")
    assert proc.returncode == 0, err.decode()[-3000:]
    outcome, at_signal, at_end, peer_alive = out.decode().split()
    assert (outcome, peer_alive) == ("KeyboardInterrupt", "False"), err.decode()[-3000:]
    received = got.read_bytes() if mode == "output" else dst.read_bytes()
    return int(at_signal), int(at_end), received, whole


@pytest.mark.parametrize("round_", range(ROUNDS))
@pytest.mark.parametrize("target", ["main", "other"])
@pytest.mark.parametrize("mode", ["output", "input"])
def test_ctrl_c_is_heard_while_a_pipe_moves_a_little_at_a_time(tmp_path, mode, target, round_):
    # 4 KiB every 10 ms: the call waits on the pipe nearly all the time, but
    # never for a whole slice. Stopped, it ends long before the first
    # megabyte of output (its first write-out) has gone through the pipe, or
    # before its input has all come.
    data = varied_lines(100000)
    at_signal, at_end, received, whole = run_with_a_peer(tmp_path, mode, data, 4096, 256 << 10,
                                                         target)
    if mode == "output":
        first_write_out = whole.index(b"\n", (1 << 20) - 1) + 1
        assert at_signal <= len(received) < first_write_out, (at_signal, len(received),
                                                              first_write_out)
        assert_whole_records(received, whole)
    else:
        assert at_signal <= at_end < len(data)
        assert whole.startswith(received) and received.endswith(b"\n")


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_the_half_second_after_a_stop_is_kept_while_a_reader_takes_a_little(tmp_path, round_):
    # A 16 MiB record under way, its reader taking 16 KiB every 10 ms (about
    # ten seconds for the record): the call gives it half a second after the
    # stop and cuts the record there.
    head = distinct_lines(100)
    big = b'{"big":"%s"}\n' % (b"b" * (16 << 20))
    data = head + big + distinct_lines(100)
    at_signal, at_end, received, whole = run_with_a_peer(tmp_path, "output", data, 16 << 10,
                                                         1 << 20, "main")
    big_end = whole.index(big)
    big_end += len(big)
    assert at_signal < len(received) < big_end, (at_signal, len(received), big_end)
    assert whole.startswith(received)


# ---- an exception while an output pipe is full ----

MEMORY_RUNS_OUT = r"""
import os, resource, sys, threading
import rs

src, fifo, got_path, where = sys.argv[1:5]
# Live objects enough that the interpreter's exit outlasts a wait on a pipe.
keep = [[i] for i in range(3_000_000)]
# Open for reading, but nothing is read while the call runs.
r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
outcome = []


def call():
    try:
        rs.dedup_ndjson(src, fifo, False)
        outcome.append("returned")
    except BaseException as e:
        outcome.append(type(e).__name__)


# The endless line's buffer grows until an allocation fails.
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
if where == "main":
    call()
else:
    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(30)
got = bytearray()
try:
    while part := os.read(r, 1 << 16):
        got += part
except BlockingIOError:
    pass
with open(got_path, "wb") as f:
    f.write(got)
print(*outcome, flush=True)
"""


@pytest.mark.parametrize("round_", range(ROUNDS))
@pytest.mark.parametrize("where", ["main", "daemon"])
def test_an_allocation_failing_while_the_output_pipe_is_full(tmp_path, where, round_):
    # Records that fill the pipe but not the write buffer, then a line that
    # never ends (a hole of zero bytes). The call ends at once with
    # MemoryError, on the main thread as on a daemon thread, leaving the pipe
    # what it took without waiting; and the interpreter then exits cleanly.
    src, fifo, got = tmp_path / "in.ndjson", tmp_path / "out.fifo", tmp_path / "got"
    records = varied_lines(3000)
    whole = dedup_bytes(tmp_path, records)
    assert (64 << 10) < len(whole) < (1 << 20)
    with open(src, "wb") as f:
        f.write(records)
        f.truncate(len(records) + (8 << 30))
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-c", MEMORY_RUNS_OUT, str(src), str(fifo), str(got),
                             where], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        end_process(proc)
        pytest.fail("dedup_ndjson did not end after its allocation failed")
    assert (proc.returncode, out) == (0, b"MemoryError\n"), err.decode()[-3000:]
    received = got.read_bytes()
    assert 0 < len(received) < len(whole) and whole.startswith(received)
