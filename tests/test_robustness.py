"""Robustness: hostile arguments, misbehaving costs, nested bars, repetition and threads."""

import re
import signal
import sys
import traceback

import pytest

import karvel
from conftest import SANITIZED, PanicException, repeat_without_growth, run_child, run_on_terminal
from hostile import Hostile as HostileArgument
from hostile import (
    NotPrintable,
    RaisingFloat,
    Seq,
    UnrepresentableError,
    with_raising_type_attribute,
)

GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]]


# ---- 1. fuzzing in a child interpreter ---------------------------------------------------------


def fuzz(examples):
    result = run_child("fuzz_child.py", str(examples), timeout=600)
    # A negative return code is a signal: the interpreter crashed.
    assert result.returncode == 0, result.stdout + result.stderr[-20000:]
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == [
        "stats", "correlation", "sample_solutions", "minimize_rmsd", "minimize_cost", "rmsd", "rmsd_valid"]
    # The fuzz is not vacuous: every function both returned and raised on some examples.
    for line in lines[:-1]:
        assert "'returned'" in line and "Error" in line, line


def test_fuzz_short():
    fuzz(40 if SANITIZED else 60)


@pytest.mark.long
def test_fuzz_long():
    fuzz(1000)


def test_fuzz_call_past_its_deadline_ends_the_run_with_its_arguments():
    # 12 points on fcc: about 1.8e11 walks to visit, far past any deadline.
    code = """
        import karvel
        import fuzz_child
        fuzz_child.DEADLINES = fuzz_child.Deadline(1)
        gt = [[[3.8 * i, 0.0, 0.0] for i in range(12)]]
        fuzz_child.timed(karvel.minimize_rmsd, gt, lattice="fcc")
        """
    result = run_child(code=code, timeout=120)
    assert result.returncode == -signal.SIGABRT, result
    case = "minimize_rmsd(*([[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [7.6, 0.0, 0.0], "
    assert re.search(r"^fuzz_child: no result after \d+\.\d s of processor time \(\d+\.\d s in all\) from "
                     + re.escape(case), result.stderr, re.M), result.stderr
    assert "]]],), **{'lattice': 'fcc'})\n" in result.stderr
    assert ", line " in result.stderr and " in timed\n" in result.stderr  # where it was


# ---- 2. misbehaving costs ----------------------------------------------------------------------


class Hostile(Exception):
    pass


def raising(exception):
    def cost(seq, coordinates):
        raise exception

    return cost


def returning(value):
    return lambda seq, coordinates: value


def nested_bad_arguments(seq, coordinates):
    return karvel.rmsd(coordinates, "not models")


def nested_abort(seq, coordinates):
    return karvel.rmsd(coordinates, [])


FAILED = "Python function failed to run !: PyErr { type: <class '{}'>, value: {}"
NO_FLOAT = "Python function did not return a float !: PyErr { type: <class '{}'>, value: {}"

MISBEHAVING = [
    (raising(SystemExit(3)), FAILED, "SystemExit", "SystemExit(3)"),
    (raising(GeneratorExit()), FAILED, "GeneratorExit", "GeneratorExit()"),
    (raising(Hostile("cost")), FAILED, "test_robustness.Hostile", "Hostile('cost')"),
    (nested_bad_arguments, FAILED, "TypeError",
     "TypeError(\"argument 'gt': Can't extract `str` to a vector of points\")"),
    (returning(RaisingFloat(Hostile, "float")), NO_FLOAT, "test_robustness.Hostile", "Hostile('float')"),
    (returning(RaisingFloat(SystemExit, "bye")), NO_FLOAT, "SystemExit", "SystemExit('bye')"),
]
COST_FUNCTIONS = [
    lambda cost: karvel.stats("AAA", GT, cost, sample_size=3, method="dimerize"),
    lambda cost: karvel.correlation("AAA", GT, cost, sample_size=3, method="dimerize"),
    lambda cost: karvel.minimize_cost("AAA", cost, lattice="cubic"),
]


@pytest.mark.parametrize("function", COST_FUNCTIONS, ids=["stats", "correlation", "minimize_cost"])
@pytest.mark.parametrize("cost, template, kind, value", MISBEHAVING)
def test_misbehaving_cost_aborts_the_call(function, cost, template, kind, value):
    # pytest.raises(BaseException) also catches a KeyboardInterrupt or SystemExit let through.
    with pytest.raises(BaseException) as info:
        function(cost)
    assert type(info.value) is PanicException
    message = str(info.value)
    assert message.split(", traceback: ")[0] == template.replace("{}", kind, 1).replace("{}", value, 1)
    assert message.endswith(" }")


def interrupted_cost(seq, coordinates):
    raise KeyboardInterrupt("stop")


@pytest.mark.parametrize("function", COST_FUNCTIONS, ids=["stats", "correlation", "minimize_cost"])
@pytest.mark.parametrize("cost, frame", [(interrupted_cost, "interrupted_cost"),
                                         (returning(RaisingFloat(KeyboardInterrupt, "stop")), "__float__")],
                         ids=["call", "float"])
def test_keyboard_interrupt_in_the_cost_ends_the_call_with_it(function, cost, frame, capfd):
    # Ctrl-C while Python code of the cost runs: the caller gets that KeyboardInterrupt, as from
    # any Python code, with its traceback and without an abort report.
    with pytest.raises(BaseException) as info:
        function(cost)
    assert type(info.value) is KeyboardInterrupt
    assert info.value.args == ("stop",)
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == frame
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("function", COST_FUNCTIONS, ids=["stats", "correlation", "minimize_cost"])
def test_nested_abort_keeps_its_text(function):
    with pytest.raises(PanicException) as info:
        function(nested_abort)
    assert str(info.value) == "The ground truth must have at least one model !"


def test_nested_abort_caught_by_the_cost():
    def cost(seq, coordinates):
        try:
            karvel.rmsd(coordinates, [])
        except PanicException as e:
            return float(len(str(e)))

    assert karvel.stats("AAA", GT, cost, sample_size=3, method="dimerize")[1] == (47.0, 47.0, 47.0)


# ---- probes: questions whose errors mean "no answer" ----------------------------------------

SOL = [[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]
FAILED_TO_RUN = "Python function failed to run !: PyErr { type: <class '{}'>, value: {}, traceback: "


def mute_panic(kind):
    """A cost that raises a PanicException whose __str__ raises `kind("__str__")`."""

    class Mute(PanicException):
        def __str__(self):
            raise kind("__str__")

    def cost(seq, coordinates):
        raise Mute("mute")

    return cost


def raising_format_tb(monkeypatch, kind):
    """A cost that raises, while formatting a traceback raises `kind("format_tb")`."""

    def format_tb(tb, limit=None):
        raise kind("format_tb")

    monkeypatch.setattr(traceback, "format_tb", format_tb)
    return raising(HostileArgument("cost"))


def outcome(thunk):
    """What a call gives: ("returned", its result), or the type and the text of its exception."""
    try:
        return "returned", thunk()
    except BaseException as e:  # noqa: B036
        return type(e), str(e)


def assert_outcome(got, expected):
    """`expected` is ("returned", result), or an exception type and the start of its text."""
    assert got[0] == expected[0], got
    if got[0] == "returned":
        assert got[1] == pytest.approx(expected[1], abs=1e-12)
    else:
        assert got[1].startswith(expected[1]), got[1]


UNREPRESENTABLE = FAILED_TO_RUN.replace("{}", "hostile.UnrepresentableError", 1).replace(
    "{}", "<unrepresentable object>", 1
)
UNFORMATTED = FAILED_TO_RUN.replace("{}", "hostile.Hostile", 1).replace("{}", "Hostile('cost')", 1)

# Each probe: the call, given the exception kind that the object's answer raises and the
# monkeypatch fixture; the text it raises; what an ordinary error (an Exception) gives; and the
# exceptions the unraisable hook gets then.
PROBES = {
    "structure length": (
        lambda kind, mp: karvel.rmsd(Seq(SOL, len_raises=True, kind=kind), [SOL]),
        "__len__", ("returned", 0.0), []),
    "models length": (
        lambda kind, mp: karvel.rmsd(SOL, Seq([SOL], len_raises=True, kind=kind)),
        "__len__", ("returned", 0.0), []),
    "model length": (
        lambda kind, mp: karvel.rmsd(SOL, [Seq(SOL, len_raises=True, kind=kind)]),
        "__len__", ("returned", 0.0), []),
    "numpy bool test": (
        lambda kind, mp: karvel.sample_solutions(
            2, 1, pbar=with_raising_type_attribute("__module__", kind)),
        "__module__", (TypeError, "argument 'pbar': 'Raising' object cannot be cast as 'bool'"),
        []),
    "energy": (
        lambda kind, mp: karvel.minimize_cost("AA", {"A": {"A": RaisingFloat(kind, "__float__")}}),
        "__float__", (PanicException, "Cannot recognize {'A': {'A': <hostile.RaisingFloat object"),
        []),
    "str of a cost": (
        lambda kind, mp: karvel.minimize_cost("AA", NotPrintable(kind)),
        "__str__", (PanicException, "Cannot recognize <unprintable NotPrintable object> !"),
        [HostileArgument]),
    "type name of a cost": (  # after a str() that raises an ordinary error
        lambda kind, mp: karvel.minimize_cost(
            "AA", with_raising_type_attribute("__name__", kind, NotPrintable)),
        "__name__", (PanicException, "Cannot recognize <unprintable object> !"), [HostileArgument]),
}
# Probes run while the message of an abort under way is built: a request to stop ends the call
# once the abort is made, with the abort as its __context__.
MESSAGE_PROBES = {
    "repr of the cost's exception": (
        lambda kind, mp: karvel.minimize_cost("AA", raising(UnrepresentableError(kind))),
        "__repr__", (PanicException, UNREPRESENTABLE + "Traceback (most recent call last):\n"), []),
    "traceback of the cost's exception": (
        lambda kind, mp: karvel.minimize_cost("AA", raising_format_tb(mp, kind)),
        "format_tb", (PanicException, UNFORMATTED + "<traceback could not be formatted> }"), []),
    "text of a PanicException from the cost": (
        lambda kind, mp: karvel.minimize_cost("AA", mute_panic(kind)),
        "__str__", (PanicException, "karvel aborted the call"), []),
}
ALL_PROBES = {**PROBES, **MESSAGE_PROBES}


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions handed to sys.unraisablehook (so none is printed as "Exception ignored")."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(type(u.exc_value)))
    return seen


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, PanicException])
@pytest.mark.parametrize("name", list(ALL_PROBES))
def test_probe_lets_a_request_to_stop_through(name, kind, monkeypatch, unraisable):
    # Ctrl-C (or a SystemExit, or an abort from Python code) in the object's answer is no answer:
    # the call ends with that exception, not with a result, a placeholder or another abort.
    call, text, ordinary, _ = ALL_PROBES[name]
    with pytest.raises(BaseException) as info:
        call(kind, monkeypatch)
    assert type(info.value) is kind
    assert info.value.args == (text,)
    assert all(issubclass(hooked_kind, Exception) for hooked_kind in unraisable)
    if name in MESSAGE_PROBES:
        # The abort under way was still made, with its message complete: it is the context.
        abort = info.value.__context__
        assert_outcome((type(abort), str(abort)), ordinary)


@pytest.mark.parametrize("name", list(ALL_PROBES))
def test_probe_discards_an_ordinary_error(name, monkeypatch, unraisable):
    call, text, ordinary, hooked = ALL_PROBES[name]
    assert_outcome(outcome(lambda: call(HostileArgument, monkeypatch)), ordinary)
    assert unraisable == hooked


# ---- nested progress bars on a pseudo-terminal -------------------------------------------------

COLUMNS, ROWS = 100, 30
REDRAW = re.compile(r"\x1b\[\?25l\x1b\[1G(?P<lines>[^\x1b]*)(?:\x1b\[(?P<up>\d+)A)?\x1b\[\?25h")
FINAL = re.compile(r"\x1b\[1G(?P<line>[^\x1b\n]*)\n")
LINE = re.compile(r"(?P<pct>[ \d]{3})%\|(?P<bar>[^|]*)\| (?P<n>\d+)/(?P<total>\d+) "
                  r"\[\d\d:\d\d<(?:\d\d:\d\d|\?), (?:\d+\.\d\d|\?)it/s\]")


def bar_state(line):
    """(n, total) of one percentage line; checks its percentage."""
    match = LINE.fullmatch(line)
    assert match, repr(line)
    n, total = int(match["n"]), int(match["total"])
    assert int(match["pct"]) == 100 * n // total
    return n, total


def parse_bars(written):
    """The stream as a list of ("redraw", [(n, total), ...]) and ("final", (n, total))."""
    events, pos = [], 0
    while pos < len(written):
        if match := REDRAW.match(written, pos):
            text = match["lines"]
            assert len(text) % COLUMNS == 0, repr(text)  # each line padded to the width
            lines = [text[i:i + COLUMNS] for i in range(0, len(text), COLUMNS)]
            up = int(match["up"]) if match["up"] else 0
            assert up == len(lines) - 1  # back to the first bar's line
            events.append(("redraw", [bar_state(line.rstrip(" ")) for line in lines]))
        elif match := FINAL.match(written, pos):
            events.append(("final", bar_state(match["line"])))
        else:
            pytest.fail(f"unexpected output at {pos}: {written[pos:pos + 80]!r}")
        pos = match.end()
    return events


def test_nested_bars_share_the_terminal():
    # Each cost sleeps longer than the redraw interval, so every item redraws.
    written, out = run_on_terminal(COLUMNS, ROWS,
        """
        import time
        import karvel
        GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]]
        def inner(seq, coordinates):
            time.sleep(0.06)
            return 0.0
        def outer(seq, coordinates):
            return karvel.stats("AAA", GT, inner, sample_size=3, method="dimerize", pbar=True)[1][0] + 1.0
        print(karvel.stats("AAA", GT, outer, sample_size=2, method="dimerize", pbar=True)[1])
        """
    )
    assert out.decode().strip() == "(1.0, 1.0, 1.0)"

    def inner_run(o):
        return [("redraw", [(o, 2), (k, 3)]) for k in range(4)] + [("final", (3, 3)), ("redraw", [(o, 2)])]

    expected = (
        [("redraw", [(0, 2)]), ("redraw", [(1, 2)])] + inner_run(1)
        + [("redraw", [(2, 2)])] + inner_run(2)
        + [("final", (2, 2))]
    )
    assert parse_bars(written) == expected


def test_forked_child_draws_only_its_own_bar():
    # Another thread holds its bar open, in the middle of its 20 items, when the process forks.
    written, out = run_on_terminal(COLUMNS, ROWS,
        """
        import os
        import threading
        import karvel
        GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]]
        midway, release = threading.Event(), threading.Event()
        calls = 0
        def cost(seq, coordinates):
            global calls
            calls += 1
            if calls == 7:
                midway.set()
                release.wait(60)
            return 0.0
        thread = threading.Thread(
            target=lambda: karvel.stats("AAA", GT, cost, sample_size=20, method="dimerize", pbar=True))
        thread.start()
        midway.wait(60)
        pid = os.fork()
        if pid == 0:
            os.write(2, b"<child>")
            karvel.sample_solutions(4, 5, method="dimerize", pbar=True)
            os.write(2, b"</child>")
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        release.set()
        thread.join()
        print(status)
        """
    )
    assert out.decode().split() == ["0"]
    assert "/20 [" in written.split("<child>")[0]  # the other thread's bar was on the screen
    events = parse_bars(written.split("<child>")[1].split("</child>")[0])
    assert events[-1] == ("final", (5, 5))
    for kind, bars in events[:-1]:
        assert kind == "redraw" and len(bars) == 1 and bars[0][1] == 5, events


def test_aborted_calls_leave_no_bar_open():
    written, out = run_on_terminal(COLUMNS, ROWS, """
        import karvel
        GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]]
        def bad(seq, coordinates):
            raise ValueError("bad")
        calls = [
            lambda: karvel.stats("AAA", GT, bad, sample_size=4, method="dimerize", pbar=True),
            lambda: karvel.minimize_cost("AAA", ("f", "function f(s, c) error('no') end"), pbar=True),
            lambda: karvel.sample_solutions(2, 2**32 - 1, method="dimerize", pbar=True),
        ]
        for call in calls:
            try:
                call()
            except BaseException as e:
                print(type(e).__name__)
        print(len(karvel.sample_solutions(3, 2, method="dimerize", pbar=True)))
        """)
    assert out.decode().split() == ["PanicException"] * 3 + ["2"]
    # Every bar was closed with its final line: no redraw ever showed two bars.
    assert "\x1b[1A" not in written
    finals = re.findall(r"\x1b\[1G([^\x1b\n]*)\n", written)
    assert len(finals) == 4, finals
    assert finals[-1].startswith("100%|") and " 2/2 [" in finals[-1]
    assert written.endswith(finals[-1] + "\n")


# ---- 3. repetition without growth --------------------------------------------------------------

SEQ = "ACDA"
MODELS = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0], [0.0, 3.8, 0.0]]]
ENERGIES = {a: {b: -1.0 for b in "ACD"} for a in "ACD"}
LUA = ("f", "function f(s, c) return #c + c[1][1] end")


def python_cost(seq, coordinates):
    return coordinates[-1][0]


ARGUMENTS = [SEQ, MODELS, MODELS[0], ENERGIES, LUA, python_cost]

NORMAL = {
    "stats python": lambda: karvel.stats(SEQ, MODELS, python_cost, sample_size=5),
    "stats lua": lambda: karvel.stats(SEQ, MODELS, LUA, sample_size=5, method="dimerize"),
    "stats energies": lambda: karvel.stats(SEQ, MODELS, ENERGIES, sample_size=5, lattice="fcc"),
    "correlation": lambda: karvel.correlation(SEQ, MODELS, python_cost, sample_size=5, method="dimerize"),
    "sample_solutions pivot": lambda: karvel.sample_solutions(8, 5),
    "sample_solutions enumerate": lambda: karvel.sample_solutions(3, 0, method="enumerate"),
    "minimize_rmsd": lambda: karvel.minimize_rmsd(MODELS, lattice="cubic"),
    "minimize_cost": lambda: karvel.minimize_cost(SEQ, LUA, lattice="tetrahedral"),
    "rmsd": lambda: karvel.rmsd(MODELS[0], MODELS),
}


def expect(kind, thunk):
    def run():
        try:
            thunk()
        except BaseException as e:  # noqa: B036
            assert type(e) is kind, e
        else:
            raise AssertionError("no exception")

    return run


ABORTS = {
    "parse": expect(TypeError, lambda: karvel.stats(SEQ, MODELS, ENERGIES, bad=1)),
    "flag": expect(TypeError, lambda: karvel.stats(SEQ, MODELS, ENERGIES, pbar=1)),
    "count": expect(OverflowError, lambda: karvel.sample_solutions(3, -1)),
    "point": expect(ValueError, lambda: karvel.rmsd([[1.0, 2.0]], MODELS)),
    "text": expect(UnicodeEncodeError, lambda: karvel.stats("\ud800", MODELS, ENERGIES)),
    "lattice": expect(PanicException, lambda: karvel.stats(SEQ, MODELS, ENERGIES, lattice="FCC")),
    "unrecognised cost": expect(PanicException, lambda: karvel.stats(SEQ, MODELS, [1, 2])),
    "raising cost": expect(PanicException, lambda: karvel.stats(SEQ, MODELS, raising(ValueError("x")), sample_size=5)),
    "interrupted cost": expect(KeyboardInterrupt, lambda: karvel.minimize_cost(SEQ, interrupted_cost)),
    "no float": expect(PanicException, lambda: karvel.correlation(SEQ, MODELS, returning(None), sample_size=5)),
    "lua chunk": expect(PanicException, lambda: karvel.stats(SEQ, MODELS, ("f", "syntax error"), sample_size=5)),
    "lua call": expect(PanicException, lambda: karvel.stats(SEQ, MODELS, ("f", "function f() error('x') end"))),
    "missing energy": expect(PanicException, lambda: karvel.stats("ACE", MODELS, ENERGIES, sample_size=5)),
    "lengths": expect(PanicException, lambda: karvel.rmsd(MODELS[0][:3], MODELS)),
    "empty minimum": expect(PanicException, lambda: karvel.minimize_rmsd([[]])),
    "capacity": expect(PanicException, lambda: karvel.sample_solutions(2, 2**32 - 1, method="dimerize")),
}

CASES = {**NORMAL, **ABORTS}


@pytest.mark.parametrize("name", list(CASES))
def test_repetition_short(name):
    repeat_without_growth(CASES[name], 30 if SANITIZED else 300, ARGUMENTS)


@pytest.mark.long
@pytest.mark.parametrize("name", list(CASES))
def test_repetition_long(name):
    repeat_without_growth(CASES[name], 5000, ARGUMENTS)


# ---- 4. threads --------------------------------------------------------------------------------


def test_threads_share_the_module():
    # A fresh interpreter, so the first abort's one-time cells are made with threads racing.
    code = """
        import math, sys, threading
        import karvel
        sys.setswitchinterval(1e-5)  # switch threads often, also inside a Python cost
        GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0], [0.0, 3.8, 0.0]]]
        errors, kinds = [], set()
        start = threading.Barrier(6)
        def cost(seq, coordinates):
            return sum(p[0] for p in coordinates)
        def work(index):
            start.wait()
            try:
                try:
                    karvel.rmsd([], [])
                except BaseException as e:
                    kinds.add(type(e))
                for i in range(40):
                    corr, costs, rmsds, extremes = karvel.stats("ACDA", GT, cost, sample_size=8,
                                                                pbar=index == 0 and i % 10 == 0)
                    assert costs[0] <= costs[2] and 0.0 <= rmsds[0] <= rmsds[2]
                    assert all(isinstance(x, float) for x in (corr, *costs, *rmsds, *extremes))
                    walks = karvel.sample_solutions(6, 5, method="pivot" if i % 2 else "dimerize", lattice="fcc")
                    assert len(walks) == 5
                    for w in walks:
                        assert len(w) == 6 and len({tuple(p) for p in w}) == 6
                        assert all(math.isclose(math.dist(a, b), 3.8) for a, b in zip(w, w[1:]))
            except BaseException as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(errors), len(kinds), [k.__name__ for k in kinds], errors[:3])
        """
    result = run_child(code=code, timeout=600)
    assert result.returncode == 0, result.stderr[-5000:]
    assert result.stdout.strip() == "0 1 ['PanicException'] []"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's redzones make every frame larger")
def test_calls_fit_the_smallest_thread_stack_python_allows():
    # threading.stack_size's least value; the samplers' and the least RMSD's buffers are on the
    # stack, and a thread that overflows it dies with the process.
    result = run_child(
        code="""
        import json, threading, karvel
        trp = json.load(open("data/1l2y_ca.json"))
        seq, models = trp["sequence"], trp["models"]
        energies = json.load(open("data/miyazawa_jernigan_1996.json"))
        out = []
        def calls():
            for lattice in ["tetrahedral", "fcc", "bcc", "cubic"]:
                out.append(karvel.stats(seq, models, energies, 300, lattice=lattice))
                out.append(karvel.correlation(seq, models, energies, 300, lattice=lattice))
            out.append(karvel.minimize_rmsd([m[:8] for m in models]))
            out.append(karvel.minimize_cost(seq[:8], energies))
            out.append(karvel.rmsd(models[0], models))
        threading.stack_size(32768)
        thread = threading.Thread(target=calls)
        thread.start()
        thread.join()
        print(len(out))
        """
    )
    assert (result.returncode, result.stdout.strip()) == (0, "11"), result.stderr
