"""Ctrl-C during a build: the build stops soon, also while it waits on an input
pipe that gives nothing, every thread it started is joined before the call
raises the handler's exception, the spill directory and the claim are left as
after a failed build, and the next build works. A KeyboardInterrupt out of the
progress callable stops it the same way. Each case runs in a child process
with a time limit, so that a build that cannot be stopped fails the test
instead of hanging it."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import rs
from bounded import (LIMIT, BackgroundCall, FifoWriter, holds_open, pipe_bytes, read_line,
                     wait_until)

ROUNDS = max(1, int(os.environ.get("RS_RELIABILITY_ROUNDS", "1") or "1"))

PRELUDE = """
import os, sys, time
import rs

d = sys.argv[1]
out = os.path.join(d, "db.qdb")
spill = out + ".spill.d"

def tasks(expected):
    # A joined thread may stay listed for a moment after its join returned.
    for _ in range(10000):
        n = len(os.listdir("/proc/self/task"))
        if n == expected:
            break
        time.sleep(0.001)
    return n

def write_inputs(lines):
    syn = os.path.join(d, "syn.ndjson")
    with open(syn, "w") as f:
        for i in range(lines):
            f.write(f'{{"curie":"X:{i}","names":["name {i}","alias {i} of {i % 977}"],'
                    f'"types":["biolink:T{i % 7}"]}}\\n')
    classes = os.path.join(d, "classes.ndjson")
    with open(classes, "w") as f:
        for i in range(0, lines, 3):
            f.write(f'{{"id":"X:{i}","equivalent_identifiers":["Y:{i}","Z:{i}"]}}\\n')
    return [classes], [syn]

def interrupted(build):
    # What the build raised, the threads left, and what it left behind.
    before = len(os.listdir("/proc/self/task"))
    try:
        build()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    left = tasks(before) - before
    return (f"{outcome} threads_left={left} spill_kept={os.path.isdir(spill)} "
            f"claim_left={os.path.exists(out + '.lock')}")

def build_again(classes, syn):
    rs.build_fullmap_db(out, classes, syn, threads=2)
    rows = rs.lookup_fullmap_terms(out, ["name 7", "y:3"])
    assert [(r["term"], r["CURIE"]) for r in rows] == [("name 7", "X:7"), ("y:3", "X:3")], rows
    print("built again", flush=True)
"""

STOPPED = "KeyboardInterrupt threads_left=0 spill_kept=True claim_left=False"


def start_child(tmp_path, code):
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(tmp_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_while_running(child, state, what, interval=0.005):
    """Until `state()` holds, failing the test at once when the child ends."""
    def reached():
        assert child.poll() is None, child.communicate()
        return state()
    wait_until(reached, LIMIT, what, interval)


def ingesting(spill):
    """Whether a build is past its equivalence index and into ingestion: the
    merged equivalence file is there and the runs merged into it are gone."""
    return (spill / "equiv_data.bin").exists() and not (spill / "equiv").exists()


def finish(child, limit=120):
    try:
        out, err = child.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the child did not end: {out} {err}")
    assert child.returncode == 0, err
    return out.splitlines()


# Ctrl-C once ingestion has begun: with no progress callable, and with one
# that sleeps, so that the signal lands while it runs (its KeyboardInterrupt
# comes out of the callable).
@pytest.mark.parametrize("callable_", ["none", "sleeping"])
def test_ctrl_c_stops_a_running_build(tmp_path, callable_):
    code = f"""
        classes, syn = write_inputs(1_000_000)
        def progress(kind, done, total, message):
            if kind == 1:
                print("in the callable", flush=True)
                time.sleep(0.3)
        progress = progress if {callable_!r} == "sleeping" else None
        print("ready", flush=True)
        print(interrupted(lambda: rs.build_fullmap_db(out, classes, syn, threads=2,
                                                      progress=progress)), flush=True)
        build_again(classes, syn)
    """
    for _ in range(ROUNDS):
        child = start_child(tmp_path, code)
        assert read_line(child.stdout, what="the child's inputs") == "ready\n"
        if callable_ == "sleeping":
            assert read_line(child.stdout, what="the callable") == "in the callable\n"
        else:
            wait_while_running(child, lambda: ingesting(tmp_path / "db.qdb.spill.d"),
                               "the build ingests")
        child.send_signal(signal.SIGINT)
        lines = finish(child)
        assert [line for line in lines if line != "in the callable"] == [STOPPED, "built again"]


# The callable itself raises KeyboardInterrupt: the build stops, and the
# callable is not called again.
def test_a_keyboard_interrupt_out_of_the_callable_stops_the_build(tmp_path):
    code = """
        classes, syn = write_inputs(300_000)
        calls = []
        def progress(kind, done, total, message):
            calls.append(kind)
            if kind == 1:
                raise KeyboardInterrupt
        print(interrupted(lambda: rs.build_fullmap_db(out, classes, syn, threads=2,
                                                      progress=progress)), flush=True)
        print("calls after the interrupt", len(calls) - calls.index(1) - 1, flush=True)
        build_again(classes, syn)
    """
    lines = finish(start_child(tmp_path, code))
    assert lines == [STOPPED, "calls after the interrupt 0", "built again"]


# Ctrl-C while the build waits on a FIFO: one no writer has opened yet, and one
# whose writer sent a few lines and stalled with the pipe open.
@pytest.mark.parametrize("writer", ["none yet", "stalled"])
def test_ctrl_c_stops_a_build_waiting_on_a_pipe(tmp_path, writer):
    fifo = tmp_path / "syn.fifo.ndjson"
    os.mkfifo(fifo)
    code = f"""
        classes, syn = write_inputs(1000)
        print(interrupted(lambda: rs.build_fullmap_db(out, [], [{str(fifo)!r}], threads=2)),
              flush=True)
        build_again(classes, syn)
    """
    for _ in range(ROUNDS):
        child = start_child(tmp_path, code)
        held = None
        try:
            # Into ingestion, waiting on the pipe: the build has opened it,
            # and has read all that was sent.
            if writer == "stalled":
                held = FifoWriter(fifo, what="the build opens its FIFO")
                held.write(b'{"curie":"W:1","names":["written"]}\n' * 50)
                wait_until(lambda: pipe_bytes(held.fd) == 0, LIMIT, "the build reads what was sent")
            else:
                wait_while_running(child, lambda: holds_open(child.pid, fifo),
                                   "the build opens its FIFO")
            child.send_signal(signal.SIGINT)
            lines = finish(child, limit=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
            if held is not None:
                held.close()
        assert lines == [STOPPED, "built again"]


# A FIFO whose writer comes late (after the build opened it) is read in full,
# plain and gzip-compressed, never taken for an empty input.
@pytest.mark.parametrize("name", ["late.ndjson", "late.ndjson.gz"])
def test_a_fifo_whose_writer_comes_late_builds_in_full(tmp_path, name):
    import gzip
    fifo = tmp_path / name
    os.mkfifo(fifo)
    text = "".join(f'{{"curie":"L:{i}","names":["late {i}"]}}\n' for i in range(5000))
    data = gzip.compress(text.encode()) if name.endswith(".gz") else text.encode()
    output = tmp_path / "db.qdb"
    reports = []
    build = BackgroundCall(lambda: rs.build_fullmap_db(
        output, [], [fifo], threads=2, progress=lambda *report: reports.append(report)),
        "the build")
    try:
        def opened():
            assert build.alive(), build.outcome
            return holds_open(os.getpid(), fifo)
        wait_until(opened, LIMIT, "the build opens its FIFO")
        time.sleep(0.3)  # and has found it empty for a while
        with FifoWriter(fifo) as w:
            for k in range(0, len(data), 4096):
                w.write(data[k:k + 4096])
                if k == 8192:
                    time.sleep(0.1)
    finally:
        outcome = build.join(fifos=[fifo])
    assert outcome == ("returned", None), outcome
    found = rs.lookup_fullmap_terms(output, ["late 0", "late 4999", "l:2500"])
    assert [(r["term"], r["CURIE"]) for r in found] == [
        ("late 0", "L:0"), ("late 4999", "L:4999"), ("l:2500", "L:2500")]
    assert reports[-1][:3] == (2, reports[-1][1], reports[-1][1])


# A signal whose handler does not raise changes nothing: the build runs to
# its end, and the handler ran while it did.
def test_a_signal_whose_handler_does_not_raise_changes_nothing(tmp_path):
    code = """
        import signal
        classes, syn = write_inputs(300_000)
        seen = []
        signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))
        print("ready", flush=True)
        print(interrupted(lambda: rs.build_fullmap_db(out, classes, syn, threads=2)), flush=True)
        print("handled", bool(seen), flush=True)
        build_again(classes, syn)
    """
    child = start_child(tmp_path, code)
    assert read_line(child.stdout, what="the child's inputs") == "ready\n"
    # While the build runs: its merged equivalence file is there.
    wait_while_running(child, (tmp_path / "db.qdb.spill.d" / "equiv_data.bin").exists,
                       "the build runs")
    for _ in range(5):
        child.send_signal(signal.SIGUSR1)
        time.sleep(0.02)
    lines = finish(child)
    assert lines == ["returned threads_left=0 spill_kept=False claim_left=False",
                     "handled True", "built again"]


# Ctrl-C while the build's threads start (4096 take a good part of a second),
# before the old output is deleted: the call raises KeyboardInterrupt and the
# old output still answers, as if the call had never begun.
def test_ctrl_c_before_the_deletion_keeps_the_old_output(tmp_path):
    code = """
        classes, syn = write_inputs(3000)
        rs.build_fullmap_db(out, classes, syn, threads=2)
        before = sorted(os.listdir(d))
        # Once the first build's threads are gone from the listing, this one
        # alone is left.
        print("ready", tasks(1), flush=True)
        print(interrupted(lambda: rs.build_fullmap_db(out, classes, syn, threads=4096)),
              flush=True)
        print("same files", sorted(os.listdir(d)) == before, flush=True)
        rows = rs.lookup_fullmap_terms(out, ["name 7", "y:3"])
        print("answers", [(r["term"], r["CURIE"]) for r in rows], flush=True)
    """
    for _ in range(ROUNDS):
        child = start_child(tmp_path, code)
        ready, base = read_line(child.stdout, what="the first build").split()
        assert ready == "ready"
        # The signal goes once the thread start is well under way.
        tasks = f"/proc/{child.pid}/task"
        wait_while_running(child, lambda: len(os.listdir(tasks)) >= int(base) + 64,
                           "the build's threads start", interval=0)
        child.send_signal(signal.SIGINT)
        assert finish(child) == [
            "KeyboardInterrupt threads_left=0 spill_kept=False claim_left=False",
            "same files True",
            "answers [('name 7', 'X:7'), ('y:3', 'X:3')]"]


# A handler's SystemExit that lands while the progress callable runs stops the
# build and is what the call raises; an Exception out of the callable (its own
# or a handler's) is dropped and the build goes on.
@pytest.mark.parametrize("raised, outcome", [
    ("SystemExit(3)", "SystemExit threads_left=0 spill_kept=True claim_left=False"),
    ("ValueError('from the handler')",
     "returned threads_left=0 spill_kept=False claim_left=False"),
])
def test_a_handler_raising_while_the_callable_runs(tmp_path, raised, outcome):
    code = f"""
        import signal
        classes, syn = write_inputs(300_000)
        def handler(*_):
            raise {raised}
        signal.signal(signal.SIGTERM, handler)
        calls = []
        def progress(kind, done, total, message):
            calls.append(kind)
            if kind == 1 and calls.count(1) == 1:
                print("in the callable", flush=True)
                time.sleep(0.5)
        print(interrupted(lambda: rs.build_fullmap_db(out, classes, syn, threads=2,
                                                      progress=progress)), flush=True)
        build_again(classes, syn)
    """
    child = start_child(tmp_path, code)
    assert read_line(child.stdout, what="the callable") == "in the callable\n"
    child.send_signal(signal.SIGTERM)
    assert finish(child) == [outcome, "built again"]
