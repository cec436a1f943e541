"""Fuzzing of the six functions with hostile arguments; run as a script in a child interpreter.

Every call must return a result of the documented shape or raise one of the documented
exceptions (or the exception that a hostile argument itself raised). A crash of the interpreter
shows as the child's exit status, so the parent test sees it instead of losing the run. No drawn
call enumerates more than about 10^5 walks, and a call that runs past its deadline ends the run
with its arguments printed.

Usage: python fuzz_child.py EXAMPLES [NAME...]  (EXAMPLES per function; all six by default)
"""

import collections
import faulthandler
import json
import math
import operator
import os
import pathlib
import subprocess
import sys
from fractions import Fraction

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import karvel
from hostile import (
    Float,
    Hostile,
    Index,
    LyingStr,
    NotPrintable,
    RaisingFloat,
    RaisingIndex,
    RaisingStr,
    Seq,
    Text,
)

ALLOWED = (TypeError, OverflowError, ValueError, UnicodeEncodeError, karvel.PanicException, MemoryError, Hostile)


# ---- bounds on the work of one call ------------------------------------------------------------

# An enumerating call (minimize_cost, minimize_rmsd, "enumerate" in stats, correlation and
# sample_solutions) visits every walk of its length, and their number grows by a factor of 4 to 11
# per point: a valid 12-point minimize_rmsd on fcc visits about 1.8e11 of them. So every length a
# strategy can draw for such a call, from any branch, stays where the lattice has at most
# MAX_WALKS walks; a hostile draw may turn out valid, so the hostile branches are bounded too.
MAX_WALKS = 10**5
with open(pathlib.Path(__file__).parent / "data" / "saw_counts.json") as f:
    # entry i: the number of walks of i + 1 points
    WALKS = json.load(f)["walks"]
MAX_POINTS = {name: max(i + 1 for i, n in enumerate(counts) if n <= MAX_WALKS) for name, counts in WALKS.items()}
assert MAX_POINTS == {"cubic": 8, "tetrahedral": 11, "fcc": 5, "bcc": 6}, MAX_POINTS


def max_points(lattice):
    """The most points an enumerating call on `lattice` may have. The bound of the default lattice
    (tetrahedral) is the largest, so it holds also when the lattice is left out; a name that is no
    lattice gets the smallest, in case it is one after all."""
    fewest = min(MAX_POINTS.values())
    return MAX_POINTS.get(lattice, fewest) if isinstance(lattice, str) else fewest


def enumerates(method):
    return isinstance(method, str) and method == "enumerate"


def clip_text(limit):
    """Cuts a drawn text to at most `limit` bytes of UTF-8 (the walk has a point per byte)."""
    def clip(value):
        if not isinstance(value, str):
            return value
        while len(value.encode("utf-8", "surrogatepass")) > limit:
            value = value[:-1]
        return value

    return clip


def clip_count(limit):
    """Lowers a drawn walk length that would be valid and above `limit` to `limit`."""
    def clip(value):
        try:
            n = operator.index(value)
        except Exception:  # a hostile __index__ raises, or lies
            return value
        return limit if limit < n < 2**32 else value

    return clip


# Processor seconds one call may take, and seconds of waiting for it in all. The largest calls the
# strategies can draw (about 10^5 walks with a Python cost) take under a second, under the
# sanitizers about 1.5 s. On a busy machine a call may wait far longer than it computes (a single
# argument error once took 10 s), so the waiting has a bound of its own, for a call that hangs
# without computing.
DEADLINE = 10
WAITING = 120

# Run in a process of its own: the module holds the interpreter lock for a whole call, so no
# thread of the fuzzing process could notice that a call does not return. Each line on its input
# is, in JSON, the description of a call that starts now and the processor time used so far, or,
# when empty, says that the call returned.
WATCHDOG = r"""
import json, os, select, signal, sys, time
pid, deadline, waiting = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
ticks = os.sysconf("SC_CLK_TCK")
case, pending = None, b""

def processor_time():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks  # user and system time

while True:
    if select.select([0], [], [], None if case is None else 0.25)[0]:
        data = os.read(0, 65536)
        if not data:
            break
        *lines, pending = (pending + data).split(b"\n")
        for line in lines:
            case, used, started = (*json.loads(line), time.monotonic()) if line else (None, 0, 0)
        continue
    try:
        spent, waited = processor_time() - used, time.monotonic() - started
    except OSError:  # the process is gone
        break
    if spent > deadline or waited > waiting:
        sys.stderr.write(f"fuzz_child: no result after {spent:.1f} s of processor time "
                         f"({waited:.1f} s in all) from {case}\n")
        sys.stderr.flush()
        os.close(2)  # whoever reads the stream sees its end once the process is gone
        try:
            os.kill(pid, signal.SIGABRT)  # faulthandler prints where it was
            for _ in range(50):
                time.sleep(0.1)
                os.kill(pid, 0)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        break
"""


class Deadline:
    """Ends this process, after printing the call, when one call computes for longer than
    `deadline` seconds or does not return within `waiting` seconds."""

    def __init__(self, deadline, waiting=WAITING):
        faulthandler.enable()
        self.watchdog = subprocess.Popen(
            [sys.executable, "-c", WATCHDOG, str(os.getpid()), str(deadline), str(waiting)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)

    def start(self, function, args, kwargs):
        try:
            text = f"{function.__name__}(*{args!r}, **{kwargs!r})"
        except Exception as e:  # a hostile __repr__
            text = f"{function.__name__}(...) ({e!r} in repr)"
        used = sum(os.times()[:2])  # the same count as the watchdog reads, user and system time
        self.watchdog.stdin.write(json.dumps([text, used]).encode() + b"\n")
        self.watchdog.stdin.flush()

    def stop(self):
        self.watchdog.stdin.write(b"\n")
        self.watchdog.stdin.flush()

    def close(self):
        self.watchdog.stdin.close()
        self.watchdog.wait()


DEADLINES = None  # the Deadline of a run from main()


def timed(function, *args, **kwargs):
    """Calls function under the run's deadline."""
    if DEADLINES is None:
        return function(*args, **kwargs)
    DEADLINES.start(function, args, kwargs)
    try:
        return function(*args, **kwargs)
    finally:
        DEADLINES.stop()


# ---- strategies ---------------------------------------------------------------------------------

SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e308, -1e308, 5e-324]

junk = st.one_of(
    st.sampled_from([None, b"cubic", bytearray(b"x"), 1j, Fraction(1, 3), {}, set(), (), [], object()]),
    st.builds(RaisingIndex),
    st.builds(RaisingFloat),
    st.builds(NotPrintable),
    st.builds(Index, st.sampled_from([-1, 2**32, 2**70, "x", 1.5, None])),
    st.builds(Float, st.sampled_from([math.nan, "x", 3, None, 2**2000])),
    st.builds(lambda: (x for x in [[0.0, 0.0, 0.0]])),
    st.builds(RaisingStr, st.sampled_from(["cubic", "AAA"])),
    st.sampled_from([np.float64(math.nan), np.int64(-1), np.uint64(2**64 - 1), np.bool_(True), np.float32(1.5),
                     np.array(3), np.array([1, 2]), np.zeros((0,))]),
    st.text(max_size=5),
    # no count in 21 .. 2^32 - 1: a valid huge sample size or factor would be slow, not wrong
    st.integers(-(2**70), 20),
    st.integers(2**32, 2**70),
)

coordinate = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(SPECIAL_FLOATS),
    st.integers(-(2**1100), 2**1100),
    st.booleans(),
    st.builds(np.float64, st.floats()),
    st.builds(np.int32, st.integers(-(2**31), 2**31 - 1)),
    st.builds(Float, st.floats()),
    junk,
)
good_coordinate = st.floats(-100, 100)

point = st.one_of(
    st.lists(good_coordinate, min_size=3, max_size=3),
    st.lists(good_coordinate, min_size=3, max_size=3).map(tuple),
    st.lists(coordinate, min_size=3, max_size=3),
    st.lists(coordinate, max_size=5),
    st.builds(lambda c, **kw: Seq(c, **kw), st.lists(good_coordinate, min_size=3, max_size=3),
              length=st.sampled_from([None, 2, 4]), len_raises=st.booleans(), getitem_raises=st.booleans()),
    st.sampled_from(["xyz", "ab"]),
    junk,
)


def structure_of(points, max_size=12):
    return st.one_of(
        st.lists(points, max_size=max_size),
        st.lists(points, max_size=max_size).map(tuple),
        st.builds(lambda pts, **kw: Seq(pts, **kw), st.lists(points, max_size=max_size),
                  length=st.sampled_from([None, 0, 1, 10**9, 2**62, 2**100, -1]),
                  len_raises=st.booleans(), iter_raises=st.booleans()),
        st.integers(0, max_size).map(lambda n: np.arange(3 * n, dtype=float).reshape(n, 3)),
        st.sampled_from([np.zeros((2, 2)), np.zeros((2, 3, 1)), np.array([[0.0, 0.0, 0.0], [1.0, 2.0]], dtype=object)]),
        junk,
    )


good_structure = st.integers(1, 12).flatmap(
    lambda n: st.lists(st.lists(good_coordinate, min_size=3, max_size=3), min_size=n, max_size=n))


def models_of(structures, max_models=3, max_points=12):
    """Models, mostly hostile; the branches that can draw valid ones have at most `max_points`
    points."""
    return st.one_of(
        st.lists(structures, max_size=max_models),
        st.integers(0, max_points).flatmap(lambda n: st.lists(
            st.lists(st.lists(good_coordinate, min_size=3, max_size=3), min_size=n, max_size=n),
            min_size=1, max_size=max_models)),
        st.integers(0, min(6, max_points)).map(lambda n: np.zeros((2, n, 3))),
        st.builds(lambda ms, **kw: Seq(ms, **kw), st.lists(structures, max_size=max_models),
                  length=st.sampled_from([None, 0, 5]), len_raises=st.booleans(), iter_raises=st.booleans()),
        junk,
    )


bad_count = st.one_of(st.integers(-(2**70), -1), st.integers(2**32, 2**70), st.sampled_from([1.0, "3", None]), junk)

LUA_SOURCES = [
    "function f(s, c) return #c end",
    "function f(s, c) return 'x' end",
    "function f(s, c) return '2.5' end",
    "function f(s, c) error('no') end",
    "function f(s, c) return nil end",
    "function f(s, c) return 0/0 end",
    "function f(s, c) error(setmetatable({}, {__tostring = function() return 1 end})) end",
    "f = 3",
    "syntax error here",
    "error('while loading')",
]


# ---- result checks ------------------------------------------------------------------------------


def is_float(x):
    return type(x) is float


def check_structure(s, n=None):
    assert type(s) is list, s
    assert n is None or len(s) == n, (len(s), n)
    for p in s:
        assert type(p) is list and len(p) == 3 and all(map(is_float, p)), p


def check_correlation(r):
    # The quotient of a product of square roots may land one rounding step beyond +-1.
    assert is_float(r) and (math.isnan(r) or abs(r) <= 1.0 + 1e-15), r


def check_rmsd(r):
    assert is_float(r) and (math.isnan(r) or r >= 0.0), r


def length_of(value):
    """The plain point count that a valid argument gives, or None when unknown."""
    return len(value.encode("utf-8")) if type(value) is str else None


OUTCOMES = collections.Counter()


# ---- the fuzz tests -----------------------------------------------------------------------------

FUZZ = settings(deadline=None, database=None, suppress_health_check=list(HealthCheck), print_blob=True)

LETTERS = "ACDEFGHIKLMNPQRSTVWY"
good_count = st.integers(1, 20) | st.builds(Index, st.integers(1, 20)) | st.builds(np.uint8, st.integers(1, 20))
good_lattice = st.sampled_from(["tetrahedral", "fcc", "bcc", "cubic"]) | st.builds(Text, st.just("cubic"))
bad_lattice = st.text(max_size=12) | junk
bad_method = st.sampled_from(["iterate", "Pivot", "pivot\x00", "\ud800"]) | st.text(max_size=8) | junk
good_double = st.floats(0.5, 10.0) | st.integers(1, 10) | st.builds(np.float64, st.floats(0.5, 10.0))
bad_double = st.floats() | st.sampled_from(SPECIAL_FLOATS) | st.integers(-(2**1100), 2**1100) | junk
good_flag = st.sampled_from([False, False, False, np.bool_(False), True])
bad_flag = st.sampled_from([0, 1, None, "False", np.int64(0), np.bool_(True)]) | junk
bad_seq = st.text(max_size=6) | st.builds(RaisingStr, st.text(LETTERS, max_size=4)) | junk


def scaled(s, c):
    return float(len(c)) + sum(p[0] for p in c)


def good_costs(seq):
    letters = sorted(set(seq)) or ["A"]
    return st.one_of(
        st.just(scaled),
        st.just(("f", "function f(s, c) return #c + c[1][1] end")),
        st.fixed_dictionaries({a: st.fixed_dictionaries({b: st.floats(-2, 2) for b in letters}) for a in letters}),
    )


def bad_costs(seq):
    letters = sorted(set(seq)) or ["A"]
    return st.one_of(
        st.sampled_from([
            lambda s, c: None,
            lambda s, c: "1.0",
            lambda s, c: 10**400,
            lambda s, c: RaisingFloat(),
            lambda s, c: Float("x"),
            lambda s, c: np.array([1.0, 2.0]),
            lambda s, c: c.clear(),
            lambda s, c: (_ for _ in ()).throw(Hostile("cost")),
        ]),
        st.tuples(st.sampled_from(["f", "g", Text("f"), "\ud800"]),
                  st.sampled_from(LUA_SOURCES) | st.text(alphabet="0123456789+-*/()[]{}=,;.# '\"\n", max_size=20)),
        st.fixed_dictionaries({a: st.fixed_dictionaries({b: st.floats() | junk for b in letters}) for a in letters}),
        st.sampled_from([None, "text", ("f",), ("a", "b", "c"), {"A": 1.0}, {"A": {"A": "x"}}, {}]),
        st.builds(NotPrintable), st.builds(LyingStr, st.just("x")), st.builds(RaisingStr, st.just("x")),
    )


def good_models(n):
    return st.lists(st.lists(st.lists(good_coordinate, min_size=3, max_size=3), min_size=n, max_size=n),
                    min_size=1, max_size=3)


class Picker:
    """Draws each parameter valid, except for at most two chosen up front that are drawn hostile."""

    def __init__(self, draw, names):
        self.draw = draw
        self.bad = draw(st.sets(st.sampled_from(names), max_size=2))
        self.values = {}

    def __call__(self, name, good, bad):
        self.values[name] = self.draw(bad if name in self.bad else good)
        return self.values[name]

    def call(self, names, required, always=("sample_size",)):
        """Positional arguments for the required parameters, keywords (or defaults) for the rest;
        `always` are passed always (the default sample size of 10000 would be slow, not wrong)."""
        args = [self.values[n] for n in names[:required]]
        kwargs = {n: self.values[n] for n in names[required:]
                  if n in self.bad or n in always or self.draw(st.booleans())}
        return tuple(args), kwargs


STATS_NAMES = ["seq", "gt", "cost", "sample_size", "method", "thermalization_factor", "autocorrelation_factor",
               "lattice", "arc_length", "kmin", "dmax", "pbar"]


@st.composite
def stats_calls(draw):
    pick = Picker(draw, STATS_NAMES)
    lattice = pick("lattice", good_lattice, bad_lattice)
    method = pick("method", st.sampled_from([None, "pivot", "dimerize", "enumerate", Text("dimerize")]), bad_method)
    if enumerates(method):
        limit = max_points(lattice)
        seq = pick("seq", st.text(LETTERS, min_size=2, max_size=min(4, limit)), bad_seq.map(clip_text(limit)))
    else:
        seq = pick("seq", st.text(LETTERS, min_size=2, max_size=12), bad_seq)
    n = len(seq) if type(seq) is str else 3
    pick("gt", good_models(n), models_of(structure_of(point)))
    pick("cost", good_costs(seq if type(seq) is str else ""), bad_costs(seq if type(seq) is str else ""))
    for name in ["sample_size", "thermalization_factor", "autocorrelation_factor", "kmin"]:
        pick(name, good_count, bad_count)
    pick("arc_length", good_double, bad_double)
    pick("dmax", good_double, bad_double)
    pick("pbar", good_flag, bad_flag)
    args, kwargs = pick.call(STATS_NAMES, 3)
    if "method" not in kwargs and type(seq) is str:
        args = (seq[:12],) + args[1:]  # the default method samples; keep the walks short
    return args, kwargs, not pick.bad


def check_stats(result):
    assert type(result) is tuple and len(result) == 4, result
    corr, costs_, rmsds, extremes = result
    assert is_float(corr)
    assert type(costs_) is tuple and len(costs_) == 3 and all(map(is_float, costs_)), costs_
    assert type(rmsds) is tuple and len(rmsds) == 3 and all(map(is_float, rmsds)), rmsds
    assert type(extremes) is tuple and len(extremes) == 2 and all(map(is_float, extremes)), extremes
    assert all(r >= 0.0 or math.isnan(r) for r in rmsds + extremes), rmsds + extremes
    for low, mean, high in (costs_, rmsds):
        if all(map(math.isfinite, (low, mean, high))):
            slack = 1e-12 * max(abs(low), abs(high), 1.0)  # a mean of equal values may round off
            assert low - slack <= mean <= high + slack, (low, mean, high)


def call(function, args, kwargs, valid, check):
    """Calls function; a valid call must return, any call may raise only the documented exceptions."""
    try:
        result = timed(function, *args, **kwargs)
    except ALLOWED as e:
        OUTCOMES[type(e).__name__] += 1
        assert not valid, f"valid call raised {e!r}"
        return
    check(result)
    OUTCOMES["returned"] += 1


@given(stats_calls())
def fuzz_stats(case):
    call(karvel.stats, *case, check_stats)


@given(stats_calls())
def fuzz_correlation(case):
    call(karvel.correlation, *case, check_correlation)


SAMPLE_NAMES = ["len", "sample_size", "method", "thermalization_factor", "autocorrelation_factor", "lattice",
                "arc_length", "pbar"]


@st.composite
def sample_calls(draw):
    pick = Picker(draw, SAMPLE_NAMES)
    lattice = pick("lattice", good_lattice, bad_lattice)
    method = pick("method", st.sampled_from(["pivot", "dimerize", "enumerate", Text("dimerize")]), bad_method)
    enumerating = enumerates(method)
    if enumerating:
        limit = max_points(lattice)
        length = pick("len", st.integers(2, min(4, limit)), bad_count.map(clip_count(limit)))
    else:
        length = pick("len", st.integers(2, 12), bad_count)
    size = pick("sample_size", st.integers(0, 50), bad_count)
    pick("thermalization_factor", good_count, bad_count)
    pick("autocorrelation_factor", good_count, bad_count)
    pick("arc_length", good_double, bad_double)
    pick("pbar", good_flag, bad_flag)
    args, kwargs = pick.call(SAMPLE_NAMES, 1)
    if "method" not in kwargs and type(length) is int and length > 12:
        args = (12,)

    def check(result):
        assert type(result) is list
        if type(size) is int and not enumerating:
            assert len(result) == size, (len(result), size)
        for s in result:
            check_structure(s, args[0] if type(args[0]) is int else None)

    return args, kwargs, not pick.bad, check


@given(sample_calls())
def fuzz_sample_solutions(case):
    call(karvel.sample_solutions, *case)


@st.composite
def minimize_rmsd_calls(draw):
    names = ["gt", "lattice", "arc_length", "pbar"]
    pick = Picker(draw, names)
    limit = max_points(pick("lattice", good_lattice, bad_lattice))
    gt = pick("gt", st.integers(1, min(4, limit)).flatmap(good_models),
              models_of(structure_of(point, max_size=min(4, limit)), max_points=limit))
    pick("arc_length", good_double, bad_double)
    pick("pbar", good_flag, bad_flag)
    args, kwargs = pick.call(names, 1)
    expected = len(gt[0]) if not pick.bad else None
    return args, kwargs, not pick.bad, lambda r: check_structure(r, expected)


@given(minimize_rmsd_calls())
def fuzz_minimize_rmsd(case):
    call(karvel.minimize_rmsd, *case)


@st.composite
def minimize_cost_calls(draw):
    names = ["seq", "cost", "lattice", "arc_length", "kmin", "dmax", "pbar"]
    pick = Picker(draw, names)
    limit = max_points(pick("lattice", good_lattice, bad_lattice))
    seq = pick("seq", st.text(LETTERS, min_size=1, max_size=min(4, limit)),
               (st.text(max_size=2) | st.builds(RaisingStr, st.just("AC")) | junk).map(clip_text(limit)))
    pick("cost", good_costs(seq if type(seq) is str else ""), bad_costs(seq if type(seq) is str else ""))
    pick("arc_length", good_double, bad_double)
    pick("kmin", good_count, bad_count)
    pick("dmax", good_double, bad_double)
    pick("pbar", good_flag, bad_flag)
    args, kwargs = pick.call(names, 2)
    expected = len(seq) if not pick.bad else None
    return args, kwargs, not pick.bad, lambda r: check_structure(r, expected)


@given(minimize_cost_calls())
def fuzz_minimize_cost(case):
    call(karvel.minimize_cost, *case)


@st.composite
def rmsd_calls(draw):
    pick = Picker(draw, ["sol", "gt"])
    n = draw(st.integers(0, 12))
    pick("sol", st.lists(st.lists(good_coordinate, min_size=3, max_size=3), min_size=n, max_size=n),
         structure_of(point))
    pick("gt", good_models(n), models_of(structure_of(point)))
    args, _ = pick.call(["sol", "gt"], 2)
    return args, {}, False, check_rmsd  # 0 points or unequal lengths abort, so no call must return


@given(rmsd_calls())
def fuzz_rmsd(case):
    call(karvel.rmsd, *case)


@given(good_structure, st.integers(1, 3))
def fuzz_rmsd_valid(sol, k):
    # Identical models of equal length always give a float of (about) zero.
    value = timed(karvel.rmsd, sol, [sol] * k)
    assert is_float(value)
    assert value < 1e-6 * (1.0 + max(abs(c) for p in sol for c in p)), value


FUNCTIONS = {
    "stats": fuzz_stats,
    "correlation": fuzz_correlation,
    "sample_solutions": fuzz_sample_solutions,
    "minimize_rmsd": fuzz_minimize_rmsd,
    "minimize_cost": fuzz_minimize_cost,
    "rmsd": fuzz_rmsd,
    "rmsd_valid": fuzz_rmsd_valid,
}


def main(argv):
    global DEADLINES
    examples = int(argv[1])
    names = argv[2:] or list(FUNCTIONS)
    DEADLINES = Deadline(DEADLINE)
    try:
        for name in names:
            OUTCOMES.clear()
            settings(FUZZ, max_examples=examples)(FUNCTIONS[name])()
            print(f"{name}: ok {dict(OUTCOMES)}", flush=True)
    finally:
        DEADLINES.close()


if __name__ == "__main__":
    main(sys.argv)
