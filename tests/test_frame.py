"""The module's face towards the interpreter: functions, doc strings, PanicException."""

import importlib.util
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import karvel

FUNCTIONS = ["stats", "correlation", "sample_solutions", "minimize_rmsd", "minimize_cost", "rmsd"]

# name -> (byte length of the doc string, text signature)
DOCS = {
    "stats": (
        2001,
        '(seq, gt, cost, sample_size=10000, method=None, thermalization_factor=100, '
        'autocorrelation_factor=10, lattice="tetrahedral", arc_length=3.8, kmin=1, dmax=7.8, '
        "pbar=False)",
    ),
    "correlation": (
        1923,
        '(seq, gt, cost, sample_size=10000, method=None, thermalization_factor=100, '
        'autocorrelation_factor=10, lattice="tetrahedral", arc_length=3.8, kmin=1, dmax=7.8, '
        "pbar=False)",
    ),
    "sample_solutions": (
        1260,
        '(len, sample_size=10000, method="pivot", thermalization_factor=10, '
        'autocorrelation_factor=10, lattice="tetrahedral", arc_length=3.8, pbar=False)',
    ),
    "minimize_rmsd": (791, '(gt, lattice="tetrahedral", arc_length=3.8, pbar=False)'),
    "minimize_cost": (
        1293,
        '(seq, cost, lattice="tetrahedral", arc_length=3.8, kmin=1, dmax=7.8, pbar=False)',
    ),
    "rmsd": (822, "(sol, gt)"),
}


def test_all_lists_the_six_functions_in_order():
    assert karvel.__all__ == FUNCTIONS
    for name in FUNCTIONS:
        function = getattr(karvel, name)
        assert function.__name__ == name
        assert function.__module__ == "karvel"
        assert function.__self__ is karvel


@pytest.mark.parametrize("name", FUNCTIONS)
def test_doc_string_and_signature(name):
    length, signature = DOCS[name]
    function = getattr(karvel, name)
    assert function.__text_signature__ == signature
    doc = function.__doc__
    # The interpreter strips "name(...)\n--\n\n" off the full doc string.
    full = f"{name}{signature}\n--\n\n{doc}"
    assert len(full.encode("utf-8")) == length
    assert str(inspect.signature(function)) == signature.replace('"', "'")


def test_doc_string_contents():
    assert karvel.rmsd.__doc__.startswith("A function that calculates the rmsd.")
    assert karvel.rmsd.__doc__.endswith("This function panic if two structures do not have the same length.")
    assert ":rtype: (float, (float, float, float), (float, float, float), (float, float))" in karvel.stats.__doc__
    assert "**DO NOT RUN THIS FOR LARGE SEQUENCES" in karvel.minimize_cost.__doc__
    assert 'Ignored if method="iterate".' in karvel.sample_solutions.__doc__


def test_second_initialisation_returns_the_same_module():
    spec = importlib.util.spec_from_file_location("karvel", karvel.__file__)
    again = importlib.util.module_from_spec(spec)
    assert again is karvel
    assert karvel.__all__ == FUNCTIONS  # nothing registered twice


def panic_exception():
    try:
        karvel.rmsd([], [])
    except BaseException as e:  # noqa: B036 - PanicException is a BaseException only
        return e
    pytest.fail("no abort")


def test_panic_exception_type():
    error = panic_exception()
    kind = type(error)
    assert kind.__name__ == "PanicException"
    assert issubclass(kind, BaseException)
    assert not issubclass(kind, Exception)
    assert kind.__bases__ == (BaseException,)
    assert "BaseException" in kind.__doc__
    assert error.args == ("The ground truth must have at least one model !",)
    assert type(panic_exception()) is kind


def test_except_exception_lets_an_abort_through():
    with pytest.raises(BaseException) as info:
        try:
            karvel.rmsd([[0, 0, 0], [1, 0, 0]], [[[0, 0, 0], [1, 0, 0]], [[0, 0, 0]]])
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught as an Exception")
    assert type(info.value).__name__ == "PanicException"


def run_child(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_abort_report_on_the_error_stream():
    result = run_child(
        """
        import karvel
        for _ in range(2):
            try:
                karvel.rmsd([[0, 0, 0]], [])
            except BaseException as e:
                print(type(e).__name__, e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "PanicException The ground truth must have at least one model !"
    ] * 2
    lines = result.stderr.splitlines()
    reports = [line for line in lines if line.startswith("karvel: thread '")]
    assert len(reports) == 2
    assert reports[0].startswith("karvel: thread 'python")  # the OS thread name
    assert reports[0].endswith(": The ground truth must have at least one model !")
    assert "rmsd.cpp:" in reports[0]
    # Only the first report of the process explains how to get a backtrace.
    assert sum("gdb" in line for line in lines) == 1


def test_second_interpreter_cannot_import():
    if importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("no sub-interpreter support in this interpreter")
    result = run_child(
        """
        import _xxsubinterpreters as interpreters
        import karvel
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import karvel")
        except Exception as e:
            print(type(e).__name__, e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout


def test_sub_interpreter_that_imports_first_does_not_lock_the_main_one_out():
    if importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("no sub-interpreter support in this interpreter")
    result = run_child(
        """
        import _xxsubinterpreters as interpreters
        def import_in_sub_interpreter():
            sub = interpreters.create()
            try:
                interpreters.run_string(sub, "import karvel")
                print("imported")
            except Exception as e:
                print(type(e).__name__, e)
            interpreters.destroy(sub)
        import_in_sub_interpreter()
        import karvel
        print(karvel.rmsd([[0, 0, 0], [1, 0, 0]], [[[0, 0, 0], [0, 1, 0]]]))
        import_in_sub_interpreter()
        """
    )
    assert result.returncode == 0, result.stderr
    refused, distance, refused_again = result.stdout.splitlines()
    for line in refused, refused_again:
        assert "ImportError" in line and "sub-interpreters" in line
    assert float(distance) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers reserve more address space than the limit")
def test_refused_allocation_is_a_memory_error():
    result = run_child(
        """
        import resource
        import karvel
        # Leave room for a few hundred MB more than the interpreter holds now.
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 400 * 2**20, resource.RLIM_INFINITY))
        for _ in range(2):
            try:
                karvel.sample_solutions(100_000_000, 1, thermalization_factor=0)
            except BaseException as e:
                print(type(e).__name__)
        print(len(karvel.sample_solutions(10, 3)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "MemoryError", "3"]
