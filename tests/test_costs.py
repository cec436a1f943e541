"""Recognising the cost argument, and the Python cost."""

import math
import sys
import traceback

import pytest

import karvel
from conftest import PanicException, aborted, panic, run_child

SEQ = "AAA"
GT = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0], [3.8, 3.8, 0.0]]]


def one_cost(cost):
    """The cost of the single structure of a one-sample run."""
    return karvel.stats(SEQ, GT, cost, sample_size=1, method="dimerize", lattice="cubic")[1][0]


class CallableTuple(tuple):
    def __call__(self, seq, coordinates):
        return 7.0


class CallableDict(dict):
    def __call__(self, seq, coordinates):
        return 8.0


class Instance:
    def __init__(self, seq, coordinates):
        pass

    def __float__(self):
        return 9.0


class BadStr:
    def __str__(self):
        raise RuntimeError("no str")


@pytest.mark.parametrize(
    "cost, expected",
    [
        (CallableTuple(("f", "function f() return 1 end")), 7.0),
        (CallableDict({"A": {"A": -1.0}}), 8.0),
        (Instance, 9.0),  # a class is a callable: every evaluation makes an instance
        (lambda s, c: 3, 3.0),
        (lambda s, c: True, 1.0),
        (lambda s, c: -1.0, -1.0),
        (lambda s, c: -0.0, -0.0),
    ],
)
def test_python_costs(cost, expected):
    value = one_cost(cost)
    assert value == expected and math.copysign(1.0, value) == math.copysign(1.0, expected)


@pytest.mark.parametrize(
    "cost, message",
    [
        (None, "Cannot recognize None !"),
        ("text", "Cannot recognize text !"),
        (["f", "src"], "Cannot recognize ['f', 'src'] !"),
        (("f", 1), "Cannot recognize ('f', 1) !"),
        (("a", "b", "c"), "Cannot recognize ('a', 'b', 'c') !"),
        (("f\ud800", "src"), "Cannot recognize ('f\\ud800', 'src') !"),
        ({"A": 1.0}, "Cannot recognize {'A': 1.0} !"),
        ("\ud800x", "Cannot recognize \ufffdx !"),
    ],
)
def test_unrecognised_costs(cost, message):
    assert panic(lambda: one_cost(cost)) == message


def test_unprintable_cost_goes_to_the_unraisable_hook():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        assert panic(lambda: one_cost(BadStr())) == "Cannot recognize <unprintable BadStr object> !"
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and isinstance(seen[0].exc_value, RuntimeError)


@pytest.mark.parametrize(
    "result, kind",
    [(None, "TypeError"), ("x", "TypeError"), (10**400, "OverflowError")],
)
def test_result_that_is_no_float(result, kind):
    error = aborted(lambda: one_cost(lambda s, c: result))
    message = str(error)
    assert message.startswith("Python function did not return a float !: ")
    assert kind in message
    assert type(error.__cause__).__name__ == kind


def test_raising_cost():
    def cost(s, c):
        raise ValueError("bad structure")

    error = aborted(lambda: one_cost(cost))
    message = str(error)
    assert message.startswith("Python function failed to run !: ")
    assert "ValueError" in message and "bad structure" in message
    assert "Traceback" in message and "in cost" in message
    # The user's own exception is the cause, traceback and all; the message describes that very
    # exception, as it did before it was chained.
    cause = error.__cause__
    assert type(cause) is ValueError and cause.args == ("bad structure",)
    assert error.__suppress_context__
    assert traceback.extract_tb(cause.__traceback__)[-1].name == "cost"
    described = (
        f"PyErr {{ type: {type(cause)!r}, value: {cause!r}, traceback: Traceback (most recent call "
        f"last):\n{''.join(traceback.format_tb(cause.__traceback__))} }}"
    )
    assert message == "Python function failed to run !: " + described


def test_nan_cost_passes_through():
    assert math.isnan(one_cost(lambda s, c: float("nan")))


def test_panic_exception_from_python_keeps_its_text():
    result = run_child(code="""
        import karvel
        from karvel import PanicException
        try:
            karvel.rmsd([], [])  # the first abort of the process, which reports
        except PanicException:
            pass
        def cost(s, c):
            raise PanicException("inner abort")
        try:
            karvel.stats("AA", [[[0, 0, 0], [1, 0, 0]]], cost, sample_size=2, method="dimerize")
        except BaseException as e:
            print(type(e) is PanicException, e)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True inner abort"
    err = result.stderr
    assert "Python stack trace below:" in err
    assert "inner abort" in err.split("Python stack trace below:")[1]
    # Only the first abort (rmsd) made a report; the one from Python did not.
    assert err.count("karvel: thread") == 1


PANIC_THROUGH_HOOK_CASES = {
    # A "log and exit" hook must not run, nor end the process from inside the call.
    "abort of a nested call": ("karvel.rmsd(c, [])", "The ground truth must have at least one model !"),
    # Also a SystemExit: the report must not obey it.
    "PanicException that is a SystemExit": ("raise Both('both')", "both"),
}


@pytest.mark.parametrize("body, message", PANIC_THROUGH_HOOK_CASES.values(), ids=PANIC_THROUGH_HOOK_CASES)
def test_panic_exception_from_python_runs_no_hook(body, message):
    result = run_child(code=f"""
        import sys
        import karvel
        from karvel import PanicException
        hooked = []
        def hook(*args):
            hooked.append(args)
            sys.exit(1)
        sys.excepthook = hook
        try:
            karvel.rmsd([], [])  # the first abort of the process, which reports
        except PanicException:
            pass
        class Both(SystemExit, PanicException):
            pass
        def cost(s, c):
            {body}
        try:
            karvel.stats("AAA", [[[0, 0, 0], [1, 0, 0], [1, 1, 0]]], cost, sample_size=1, method="dimerize")
        except PanicException as e:
            print(type(e) is PanicException, e)
        print("hook calls:", len(hooked))
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"True {message}", "hook calls: 0"]
    trace = result.stderr.split("Python stack trace below:\n")[1]
    assert trace.startswith("Traceback (most recent call last):\n")
    assert "in cost" in trace
    assert trace.splitlines()[-1].endswith(message)


def test_abort_report_precedes_the_final_bar_line():
    result = run_child(code="""
        import karvel
        count = 0
        def cost(s, c):
            global count
            count += 1
            if count == 5:
                raise ValueError("fifth")
            return 0.0
        try:
            karvel.stats("AAAA", [[[0, 0, 0]] * 4], cost, sample_size=10, method="dimerize", pbar=True)
        except BaseException as e:
            print(type(e).__name__)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "PanicException"
    err = result.stderr
    report = err.index("Python function failed to run !")
    final = err.rindex("5/10")
    assert report < final
    assert err.endswith("\n")


def test_panic_exception_without_text_from_python():
    def cost(s, c):
        raise PanicException("")

    assert panic(lambda: one_cost(cost)) == ""
