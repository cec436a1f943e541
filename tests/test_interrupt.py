"""Ctrl-C stops every long call: the caller gets the signal handler's own exception at once."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

import karvel
from conftest import DATA, SANITIZED, repeat_without_growth, run_on_terminal

# A Lua cost with some arithmetic per point, so that its loop is compiled.
LUA_LENGTH = ("f", """
function f(s, c)
  local total = 0.0
  for i = 2, #c do
    local p, q = c[i], c[i - 1]
    total = total + math.sqrt((p[1] - q[1])^2 + (p[2] - q[2])^2 + (p[3] - q[3])^2)
  end
  return total
end""")
# An endless loop that Ctrl-C can stop once compiled: it calls a Lua function. (One that calls
# nothing is compiled into a trace that never looks; see the README.)
LUA_ENDLESS = ("f", "local function step() end function f(s, c) while true do step() end end")

# Each call runs for a minute or more (or for ever, or until memory runs out) unless stopped.
LONG_CALLS = {
    "stats dict": "karvel.stats(seq, models, energies, sample_size=2_000_000)",
    "stats python": "karvel.stats(seq, models, lambda s, c: 0.0, sample_size=2_000_000)",
    "stats lua": f"karvel.stats(seq, models, {LUA_LENGTH!r}, sample_size=2_000_000)",
    "lua endless loop": f"karvel.stats(seq, models, {LUA_ENDLESS!r}, sample_size=10)",
    "lua endless loop, interpreted":
        "karvel.stats(seq, models, ('f', 'jit.off() function f(s, c) while true do end end'), sample_size=10)",
    "minimize_rmsd 13 cubic": "karvel.minimize_rmsd([models[0][:13]], lattice='cubic')",
    "sample_solutions enumerate fcc 10": "karvel.sample_solutions(10, method='enumerate', lattice='fcc')",
}

# The child raises KeyboardInterrupt on SIGINT even when it started with SIGINT ignored (as
# under `nohup` or in a background job), which it inherits from this process.
CHILD = f"""
import json, os, resource, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import karvel
with open({str(DATA / "1l2y_ca.json")!r}) as f:
    trp = json.load(f)
with open({str(DATA / "miyazawa_jernigan_1996.json")!r}) as f:
    energies = json.load(f)
seq, models = trp["sequence"], trp["models"]
if {not SANITIZED!r}:  # the enumeration keeps every walk: a broken stop must not fill the machine
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
os.write(1, b"calling\\n")
"""


def interrupt_child(call, delay=1.0):
    """Runs `call` in a child interpreter and sends it SIGINT `delay` seconds into the call;
    returns its exit status, standard output after the start of the call, and error stream."""
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=6000"
    child = subprocess.Popen([sys.executable, "-c", CHILD + call + "\nprint('returned')\n"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        assert child.stdout.readline() == b"calling\n"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        # A hang guard, not a speed target: each call would run on for a minute or more.
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err.decode(errors="replace")


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_sigint_stops_the_call(name):
    status, out, err = interrupt_child(LONG_CALLS[name])
    # An uncaught KeyboardInterrupt makes the interpreter die of SIGINT, as a shell expects.
    assert status == -signal.SIGINT, err[-3000:]
    assert out == b""
    assert err.startswith("Traceback (most recent call last):\n"), err[-3000:]
    assert err.rstrip("\n").endswith("\nKeyboardInterrupt"), err[-3000:]
    # No abort report, no PanicException.
    assert "karvel:" not in err and "Panic" not in err, err[-3000:]


# ---- handlers of other signals, and the release of everything, in this process --------------


class Alarm(Exception):
    pass


def raise_alarm(signum, frame):
    raise Alarm


def alarmed(call, seconds):
    """`call`, which runs far longer than `seconds`, stopped by a SIGALRM handler that raises
    Alarm; the call must raise exactly that."""
    def run():
        previous = signal.signal(signal.SIGALRM, raise_alarm)
        try:
            # Armed inside the block: an alarm that comes before the call is entered (a slow,
            # sanitized interpreter) still ends as the Alarm, not in pytest's own code.
            with pytest.raises(BaseException) as info:
                signal.setitimer(signal.ITIMER_REAL, seconds)
                call()
            assert type(info.value) is Alarm, repr(info.value)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    return run


class SigintSender:
    """A child process that sends SIGINT to this process 5 ms after each byte it reads."""

    def __init__(self):
        code = f"import os, sys, time\nwhile sys.stdin.buffer.read(1):\n    time.sleep(0.005)\n    os.kill({os.getpid()}, 2)"
        self.process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE)

    def soon(self):
        self.process.stdin.write(b"x")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


@pytest.fixture(scope="module")
def sigint_sender():
    sender = SigintSender()
    yield sender
    sender.close()


def lua_interrupted_by_sigint(sender):
    """An endless Lua cost that only SIGINT can stop: its handler raises Alarm. The call cannot
    end before the signal, so no SIGINT arrives after the handler is put back."""
    def run():
        previous = signal.signal(signal.SIGINT, raise_alarm)
        try:
            sender.soon()
            with pytest.raises(BaseException) as info:
                karvel.stats(SEQ, MODELS, LUA_ENDLESS, sample_size=10)
            assert type(info.value) is Alarm, repr(info.value)
        finally:
            signal.signal(signal.SIGINT, previous)

    return run


SEQ = "ACDEFGHIKL"
MODELS = [[[3.8 * i, 0.0, 0.0] for i in range(10)]]
ENERGIES = {a: {b: -1.0 for b in SEQ} for a in SEQ}
CUBIC_12 = [[[3.8 * i, 0.0, 0.0] for i in range(12)]]  # 41934150 walks of 12 points

# Each would run for seconds to minutes; each loop of the module that may run long is here.
ALARMED = {
    "stats dict": lambda: karvel.stats(SEQ, MODELS, ENERGIES, sample_size=5_000_000),
    "stats lua": lambda: karvel.stats(SEQ, MODELS, LUA_LENGTH, sample_size=5_000_000),
    "correlation dimerize": lambda: karvel.correlation(SEQ, MODELS, ENERGIES, sample_size=5_000_000,
                                                       method="dimerize"),
    "minimize_rmsd": lambda: karvel.minimize_rmsd(CUBIC_12, lattice="cubic"),
    "minimize_cost": lambda: karvel.minimize_cost("A" * 12, ENERGIES, lattice="cubic"),
    "thermalization": lambda: karvel.sample_solutions(2000, 1, thermalization_factor=1000),
    # A short thermalization, then 10^8 times its success ratio attempts for one sample.
    "pivot attempts": lambda: karvel.sample_solutions(500, 2, thermalization_factor=1,
                                                      autocorrelation_factor=100_000_000),
    "long dimerization": lambda: karvel.sample_solutions(10_000_000, 1, method="dimerize"),
}


@pytest.mark.parametrize("name", list(ALARMED))
def test_a_raising_handler_stops_the_call_with_its_exception(name, capfd):
    alarmed(ALARMED[name], 0.05)()
    assert capfd.readouterr().err == ""  # no abort report


def test_an_interrupted_bar_ends_with_its_final_line():
    written, out = run_on_terminal(100, 30, """
        import signal
        import karvel
        def stop(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        GT = [[[3.8 * i, 0.0, 0.0] for i in range(10)]]
        E = {a: {b: -1.0 for b in "ACDEFGHIKL"} for a in "ACDEFGHIKL"}
        CUBIC_12 = [[[3.8 * i, 0.0, 0.0] for i in range(12)]]
        for call in [lambda: karvel.stats("ACDEFGHIKL", GT, E, sample_size=5_000_000, pbar=True),
                     lambda: karvel.minimize_rmsd(CUBIC_12, lattice="cubic", pbar=True)]:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            try:
                call()
            except KeyboardInterrupt:
                print("KeyboardInterrupt")
        """)
    assert out.decode().split() == ["KeyboardInterrupt"] * 2
    finals = re.findall(r"\x1b\[1G([^\x1b\n]*)\n", written)
    assert len(finals) == 2 and written.endswith(finals[-1] + "\n")
    n, total = re.search(r"\| (\d+)/(\d+) \[", finals[0]).groups()
    assert 0 < int(n) < int(total) == 5_000_000
    assert 0 < int(re.match(r"(\d+)it \[", finals[1]).group(1)) < 41934150


INTERRUPTED = {name: alarmed(ALARMED[name], 0.002)
               for name in ["stats dict", "stats lua", "minimize_rmsd", "thermalization"]}


@pytest.mark.parametrize("name", [*INTERRUPTED, "lua endless loop"])
def test_interrupted_calls_leave_nothing_behind(name, sigint_sender):
    thunk = INTERRUPTED.get(name) or lua_interrupted_by_sigint(sigint_sender)
    repeat_without_growth(thunk, 20 if SANITIZED else 200, [SEQ, MODELS, ENERGIES, LUA_LENGTH, CUBIC_12])
    # And the module goes on working.
    assert len(karvel.sample_solutions(8, 3)) == 3
    assert karvel.stats(SEQ, MODELS, LUA_LENGTH, sample_size=3, method="dimerize")[1][0] > 0.0
