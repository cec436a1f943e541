"""Shared fixtures of the karvel test suite."""

import fcntl
import gc
import json
import math
import os
import pathlib
import pty
import select
import struct
import subprocess
import sys
import termios
import textwrap
import time
import tracemalloc

import pytest

import karvel

HERE = pathlib.Path(__file__).parent
REPO = HERE.resolve().parent
# Whether this run uses the sanitized build (the sanitizer runtimes are preloaded).
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
DATA = HERE / "data"

# The type of every abort. The module makes it on first use: for the test process, here.
PanicException = karvel.PanicException


def pytest_report_header(config):
    return f"karvel module: {karvel.__file__}"


def pytest_configure(config):
    # Under the sanitizer run the module must come from the sanitized build, not site-packages.
    wanted = os.environ.get("KARVEL_MODULE_DIR")
    if wanted:
        assert pathlib.Path(karvel.__file__).parent == pathlib.Path(wanted), karvel.__file__


def aborted(thunk):
    """Runs `thunk`, which must abort; returns its PanicException."""
    # BaseException, so that a KeyboardInterrupt or SystemExit let through fails this test only.
    with pytest.raises(BaseException) as info:
        thunk()
    assert type(info.value) is PanicException
    return info.value


def panic(thunk):
    """Runs `thunk`, which must abort; returns the text of its PanicException."""
    return str(aborted(thunk))


def contact_energy(seq, coordinates, energies, kmin=1, dmax=7.8):
    """The contact energy of a structure in Python: pairs i < j with j >= i + kmin in order,
    counted when their distance is at most dmax."""
    total = 0.0
    n = len(coordinates)
    for i in range(n):
        for j in range(i + kmin, n):
            dx, dy, dz = (coordinates[i][k] - coordinates[j][k] for k in range(3))
            if dmax >= math.sqrt((dx * dx + dy * dy) + dz * dz):
                total += energies[seq[i]][seq[j]]
    return total


def run_child(*args, code=None, timeout=120, cwd=HERE, **options):
    """Runs a child interpreter with the arguments `args`, after `-c code` (dedented) when `code`
    is given, in the tests' directory unless told otherwise; a crash shows as its exit status and a
    hang as a TimeoutExpired after `timeout` seconds, so neither takes the test run with it.
    Returns the CompletedProcess, its output as text."""
    command = ["-c", textwrap.dedent(code)] if code is not None else []
    return subprocess.run([sys.executable, *command, *args], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, **options)


def run_on_terminal(columns, rows, code, term="xterm", timeout=300):
    """Runs `code` in a child interpreter whose error stream is a pseudo-terminal of the given
    size, with TERM set to `term` (None: unset); returns what the child wrote there (as the
    module wrote it) and its standard output. A child still writing after `timeout` seconds is killed and raises a TimeoutExpired."""
    main, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    attributes = termios.tcgetattr(child)
    attributes[1] &= ~termios.OPOST  # no \n -> \r\n, so the bytes are the module's own
    termios.tcsetattr(child, termios.TCSANOW, attributes)
    env = {name: value for name, value in os.environ.items() if name != "TERM"}
    if term is not None:
        env["TERM"] = term
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=child, env=env)
    os.close(child)
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([main], [], [], remaining)[0]:
            proc.kill()
            proc.communicate()
            os.close(main)
            raise subprocess.TimeoutExpired(proc.args, timeout, stderr=b"".join(chunks))
        try:
            data = os.read(main, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    out, _ = proc.communicate(timeout=max(deadline - time.monotonic(), 1))
    os.close(main)
    assert proc.returncode == 0, b"".join(chunks).decode(errors="replace")
    return b"".join(chunks).decode("utf-8"), out


@pytest.fixture(scope="session")
def trp_cage():
    """The 1L2Y trp-cage NMR ensemble: its sequence and its 38 C-alpha models of 20 points."""
    with open(DATA / "1l2y_ca.json") as f:
        data = json.load(f)
    return data["sequence"], data["models"]


@pytest.fixture(scope="session")
def miyazawa_jernigan():
    with open(DATA / "miyazawa_jernigan_1996.json") as f:
        return json.load(f)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat_without_growth(thunk, calls, arguments):
    """Calls `thunk` `calls` times after a warm-up: the reference counts of `arguments` (the objects
    the calls take) stay, and neither Python objects nor resident memory grow."""
    refcounts = [sys.getrefcount(a) for a in arguments]
    tracemalloc.start()
    try:
        # Warm up while tracing, so that what the interpreter keeps in its free lists (a thousand
        # small objects on the abort paths, filled over some thousand calls) counts here.
        for _ in range(max(calls // 2, 50)):
            thunk()
        gc.collect()
        rss = resident_bytes()
        traced = tracemalloc.get_traced_memory()[0]
        for _ in range(calls):
            thunk()
        gc.collect()
        python_growth = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
    gc.collect()
    assert [sys.getrefcount(a) for a in arguments] == refcounts
    # Python objects the calls left behind. The interpreter's caches still settle a little over
    # long runs (under 48 KiB); one leaked float per call would be 120 KiB over 5000 calls.
    assert python_growth < (16 if calls <= 1000 else 48) * 1024, python_growth
    if not SANITIZED:  # the sanitizers' quarantine holds freed memory, so the RSS grows anyway
        assert resident_bytes() - rss < 4 * 2**20, resident_bytes() - rss
