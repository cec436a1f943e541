"""The module's face towards the interpreter: functions, doc strings, PanicException."""

import importlib.util
import inspect
import pickle
import re
import tomllib

import pytest

import karvel
from conftest import REPO, SANITIZED, aborted, run_child

FUNCTIONS = ["stats", "correlation", "sample_solutions", "minimize_rmsd", "minimize_cost", "rmsd"]

# name -> (byte length of the doc string, text signature)
DOCS = {
    "stats": (
        2202,
        '(seq, gt, cost, sample_size=10000, method=None, thermalization_factor=100, '
        'autocorrelation_factor=10, lattice="tetrahedral", arc_length=3.8, kmin=1, dmax=7.8, '
        "pbar=False)",
    ),
    "correlation": (
        2124,
        '(seq, gt, cost, sample_size=10000, method=None, thermalization_factor=100, '
        'autocorrelation_factor=10, lattice="tetrahedral", arc_length=3.8, kmin=1, dmax=7.8, '
        "pbar=False)",
    ),
    "sample_solutions": (
        1263,
        '(len, sample_size=10000, method="pivot", thermalization_factor=10, '
        'autocorrelation_factor=10, lattice="tetrahedral", arc_length=3.8, pbar=False)',
    ),
    "minimize_rmsd": (793, '(gt, lattice="tetrahedral", arc_length=3.8, pbar=False)'),
    "minimize_cost": (
        1491,
        '(seq, cost, lattice="tetrahedral", arc_length=3.8, kmin=1, dmax=7.8, pbar=False)',
    ),
    "rmsd": (816, "(sol, gt)"),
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
    assert 'Ignored if method="enumerate".' in karvel.sample_solutions.__doc__


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "wrong",
    ["iterate", "groudn", "strctures", "avoinding", "aginst", "Ignored of", "dictionnary",
     "euclidian", "kabsh", "the the", "lua code and lua function name", "list of weight"],
)
def test_doc_strings_lost_their_mistakes(name, wrong):
    assert wrong not in getattr(karvel, name).__doc__


def test_doc_strings_say_what_the_code_does():
    stats_doc = karvel.stats.__doc__
    # Every method the doc strings name is accepted.
    texts = stats_doc + karvel.sample_solutions.__doc__ + karvel.sample_solutions.__text_signature__
    named = set(re.findall(r'method="(\w+)"', texts))
    assert named == {"pivot", "enumerate"}
    for method in named:
        assert len(karvel.sample_solutions(3, 2, method=method, lattice="cubic")) > 0
    two = [[[0.0, 0.0, 0.0], [3.8, 0.0, 0.0]]]
    # The Lua tuple is (function name, source), in the order the doc string gives.
    assert "a string tuple containing the lua function name and the lua code" in stats_doc
    lua = ("f", "function f(seq, coords) return #coords end")
    assert karvel.stats("AB", two, lua, method="enumerate", lattice="cubic")[1] == (2.0, 2.0, 2.0)
    # Contact energies: cost[a][b] for a residue a followed later by b, upper-case codes.
    assert "cost[a][b] for a residue a followed later by a residue b" in stats_doc
    assert ":param seq: The sequence of the protein, in upper-case one-letter codes." in stats_doc
    energies = {"A": {"B": 1.0}, "B": {"A": 100.0}}
    assert karvel.stats("AB", two, energies, method="enumerate", lattice="cubic")[1] == (1.0,) * 3


def test_second_initialisation_returns_the_same_module():
    spec = importlib.util.spec_from_file_location("karvel", karvel.__file__)
    again = importlib.util.module_from_spec(spec)
    assert again is karvel
    assert karvel.__all__ == FUNCTIONS  # nothing registered twice


def panic_exception():
    return aborted(lambda: karvel.rmsd([], []))


def test_panic_exception_type():
    error = panic_exception()
    kind = type(error)
    assert kind is karvel.PanicException
    assert (kind.__name__, kind.__qualname__, kind.__module__) == ("PanicException",) * 2 + ("karvel",)
    assert error.__cause__ is None  # no Python exception caused this abort
    assert kind.__bases__ == (BaseException,)
    assert not issubclass(kind, Exception)
    assert "derives from BaseException" in kind.__doc__
    assert error.args == ("The ground truth must have at least one model !",)
    assert type(panic_exception()) is kind


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_panic_exception_pickles(protocol):
    error = panic_exception()
    again = pickle.loads(pickle.dumps(error, protocol))
    assert type(again) is karvel.PanicException
    assert again.args == error.args and str(again) == str(error)


def test_unknown_attribute():
    with pytest.raises(AttributeError, match="^module 'karvel' has no attribute 'stat'$") as info:
        karvel.stat  # noqa: B018
    assert info.value.name == "stat" and info.value.obj is karvel
    assert not hasattr(karvel, "panic_exception")


def test_import_makes_no_panic_exception_type():
    result = run_child(code="""
        import gc
        import karvel

        def made():
            return sum(isinstance(o, type) and o.__name__ == "PanicException" for o in gc.get_objects())

        print(made(), "PanicException" in dir(karvel), made())
        from karvel import PanicException
        print(made(), PanicException is karvel.PanicException, "PanicException" in karvel.__dict__)
        try:
            karvel.rmsd([], [])
        except PanicException:
            print("caught by name")
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["0 True 0", "1 True False", "caught by name"]


def test_version_is_the_package_version():
    pyproject = tomllib.loads((REPO / "pyproject.toml").read_text())
    assert karvel.__version__ == pyproject["project"]["version"]


def test_except_exception_lets_an_abort_through():
    with pytest.raises(BaseException) as info:
        try:
            karvel.rmsd([[0, 0, 0], [1, 0, 0]], [[[0, 0, 0], [1, 0, 0]], [[0, 0, 0]]])
        except Exception:  # must not catch it
            pytest.fail("PanicException was caught as an Exception")
    assert type(info.value) is karvel.PanicException


def test_abort_report_on_the_error_stream():
    result = run_child(code="""
        import karvel
        for _ in range(2):
            try:
                karvel.rmsd([[0, 0, 0]], [])
            except BaseException as e:
                print(type(e).__name__, e)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "PanicException The ground truth must have at least one model !"
    ] * 2
    lines = result.stderr.splitlines()
    reports = [line for line in lines if line.startswith("karvel: thread '")]
    assert len(reports) == 2
    assert reports[0].startswith("karvel: thread 'python")  # the OS thread name
    assert reports[0].endswith(": The ground truth must have at least one model !")
    # The source location is relative to the repository root, whatever directory the module was
    # built in.
    location = re.match(r"karvel: thread '[^']*' aborted at ([^:]+):(\d+):(\d+): ", reports[0])
    assert location is not None and location[1] == "src/rmsd.cpp", reports[0]
    assert (REPO / location[1]).is_file()
    # Only the first report of the process explains how to get a backtrace.
    assert sum("gdb" in line for line in lines) == 1


def test_second_interpreter_cannot_import():
    if importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("no sub-interpreter support in this interpreter")
    result = run_child(code="""
        import _xxsubinterpreters as interpreters
        import karvel
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import karvel")
        except Exception as e:
            print(type(e).__name__, e)
        """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout


def test_sub_interpreter_that_imports_first_does_not_lock_the_main_one_out():
    if importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("no sub-interpreter support in this interpreter")
    result = run_child(code="""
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
        """)
    assert result.returncode == 0, result.stderr
    refused, distance, refused_again = result.stdout.splitlines()
    for line in refused, refused_again:
        assert "ImportError" in line and "sub-interpreters" in line
    assert float(distance) == pytest.approx(0.0, abs=1e-12)


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve more address space than the limit")
def test_refused_allocation_is_a_memory_error():
    result = run_child(code="""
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
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "MemoryError", "3"]
