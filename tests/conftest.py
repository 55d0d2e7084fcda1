import faulthandler
import importlib.util
import os
import pathlib
import signal
import threading
import time

import pytest

# Seconds one test (its setup and teardown included) may run before it is
# taken as hung and the run ends, with the test's name and every thread's
# traceback. Above the limits of the tests' own waits (up to 300 s for a child
# process), so that those fail first, saying what they waited for. `make test`
# passes its TEST_TIMEOUT.
TEST_LIMIT = float(os.environ.get("RS_TEST_TIMEOUT") or 600)


class _Watchdog:
    """Ends the run once a test has run TEST_LIMIT seconds. It writes to a
    copy of the terminal's stderr taken before any test ran: while a test
    runs, pytest captures file descriptor 2 and would drop what goes there
    when the process ends."""

    def __init__(self, fd):
        self._fd = fd
        self._cond = threading.Condition()
        self._test = None  # (node id, deadline) of the running test
        threading.Thread(target=self._run, name="test time limit", daemon=True).start()

    def arm(self, nodeid):
        with self._cond:
            self._test = (nodeid, time.monotonic() + TEST_LIMIT)
            self._cond.notify()
        # The thread above needs the interpreter lock, which a test stuck in
        # native code may hold; faulthandler's own thread does not.
        faulthandler.dump_traceback_later(TEST_LIMIT + 30, exit=True, file=self._fd)

    def disarm(self):
        faulthandler.cancel_dump_traceback_later()
        with self._cond:
            self._test = None

    def _run(self):
        # Signals are the tests' business: they go to the main thread.
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        with self._cond:
            while True:
                if self._test is None:
                    self._cond.wait()
                    continue
                nodeid, deadline = self._test
                left = deadline - time.monotonic()
                if left > 0:
                    self._cond.wait(left)
                    continue
                os.write(self._fd, f"\n{nodeid} still running after {TEST_LIMIT:g} s: "
                                   "ending the run\n".encode())
                faulthandler.dump_traceback(self._fd, all_threads=True)
                os._exit(1)


_watchdog = None


def pytest_configure(config):
    global _watchdog
    # Output capturing is suspended here: descriptor 2 is the terminal's.
    _watchdog = _Watchdog(os.dup(2))


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    _watchdog.arm(item.nodeid)
    try:
        return (yield)
    finally:
        _watchdog.disarm()


@pytest.fixture(scope="session")
def panic_probe():
    """The test-only extension that raises panics through the module's trampoline."""
    build_dir = os.environ.get("RS_TEST_EXT_DIR")
    if not build_dir:
        pytest.skip("RS_TEST_EXT_DIR is not set (run through `make test`)")
    found = sorted(pathlib.Path(build_dir).glob("rs_panic_probe.cpython-*.so"))
    assert found, f"no rs_panic_probe extension under {build_dir}"
    spec = importlib.util.spec_from_file_location("rs_panic_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
