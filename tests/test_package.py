"""The package around the module: README and examples, type information, parallel runs."""

import math
import os
import re
import textwrap

import pytest

from conftest import REPO, SANITIZED, run_child

EXAMPLES = REPO / "examples"


def test_readme_example_is_the_example_file():
    readme = (REPO / "README.md").read_text()
    block = re.search(r"\n## Example\n\n```python\n(.*?)```\n", readme, re.S)
    assert block is not None
    assert block[1] == (EXAMPLES / "readme_example.py").read_text()


@pytest.mark.skipif(SANITIZED, reason="whole example runs, too slow under the sanitizers")
@pytest.mark.parametrize("example, lines", [("readme_example.py", 4), ("numpy_quickstart.py", 7)])
def test_examples_print_meaningful_numbers(example, lines):
    result = run_child(str(EXAMPLES / example), timeout=300, cwd=REPO)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    assert len(out) == lines, result.stdout
    numbers = [float(x) for x in re.findall(r"-?\d+\.\d+|nan", result.stdout)]
    assert numbers and all(math.isfinite(x) for x in numbers), result.stdout
    # Each correlation printed is one of a real cost with the RMSD: clearly positive.
    correlations = [float(line) for line in out if re.fullmatch(r"-?\d\.\d+", line)]
    correlations += [float(x) for x in re.findall(r"Spearman[^0-9-]*(-?\d\.\d+)", result.stdout)]
    assert correlations and all(0.2 < c < 0.8 for c in correlations), result.stdout


def mypy_environment():
    # The stub of the source tree, whatever karvel-stubs may be installed; mypy itself does not
    # load the module, so it need not run under the sanitizers' preload.
    env = dict(os.environ, MYPYPATH=str(REPO / "src"))
    env.pop("LD_PRELOAD", None)
    return env


# mypy reads the stub and the examples only, which are the same whatever build is tested: the
# sanitizer pass leaves these checks to the ordinary one.
@pytest.mark.skipif(SANITIZED, reason="does not depend on the build")
def test_examples_pass_mypy_strict():
    pytest.importorskip("mypy")
    examples = ["readme_example.py", "numpy_quickstart.py", "parallel_grid.py", "quickstart.py",
                "lua_contact_energy.py"]
    result = run_child(
        "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
        *(str(EXAMPLES / name) for name in examples),
        timeout=300, env=mypy_environment(),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    # And the stub does reject what the module refuses.
    wrong = "import karvel\nkarvel.stats(1, [[[0.0, 0.0, 0.0]]], lambda s, c: 'no')\n"
    result = run_child("-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                       "-c", wrong, timeout=300, env=mypy_environment())
    assert result.returncode == 1
    assert 'Argument 1 to "stats" has incompatible type "int"; expected "str"' in result.stdout
    assert "Incompatible return value type" in result.stdout


@pytest.mark.skipif(SANITIZED, reason="does not depend on the build")
def test_stub_matches_the_module():
    # stubtest imports the module under test and compares every name, parameter and default
    # with the stub.
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=str(REPO / "src"))
    result = run_child("-m", "mypy.stubtest", "karvel", "--mypy-config-file", os.devnull,
                       timeout=300, env=env, cwd=REPO / "tests")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_process_pool_grid_passes_results_and_aborts_back(start_method):
    result = run_child(code=f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import karvel
        import parallel_grid

        results = parallel_grid.run_grid(["cubic", "fcc"], ["MJ, dmax 6.5", "contacts (Lua)"], 200,
                                         repeats=2, max_workers=2, start_method={start_method!r})
        for cell, runs in results.items():
            assert len(runs) == 2 and runs[0] != runs[1], cell  # each run draws walks of its own
            for corr, costs, rmsds, at_costs in runs:
                assert -1 <= corr <= 1, (cell, corr)
                assert costs[0] <= costs[1] <= costs[2] and 0 < rmsds[0] <= rmsds[1] <= rmsds[2]
                assert all(rmsds[0] <= r <= rmsds[2] for r in at_costs), cell
        print(sorted(results))
        try:
            parallel_grid.run_grid(["cubic", "hexagonal"], ["MJ, dmax 6.5"], 200, max_workers=2,
                                   start_method={start_method!r})
        except karvel.PanicException as e:
            print(type(e) is karvel.PanicException, e)
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[('cubic', 'MJ, dmax 6.5'), ('cubic', 'contacts (Lua)'), ('fcc', 'MJ, dmax 6.5'), "
        "('fcc', 'contacts (Lua)')]",
        'True Lattice "hexagonal" is not recognized !',
    ]
    assert 'aborted at src/names.cpp:' in result.stderr  # the worker's report


def test_pool_map_gets_an_abort_raised_again_as_an_exception():
    # A Pool's worker passes back only Exceptions (a BaseException ends the worker with its task
    # and leaves map() waiting for ever, hence the child and its timeout): the task raises an
    # ordinary exception from the abort, as the README shows.
    result = run_child(code="""
        import multiprocessing
        import karvel

        def task(lattice):
            try:
                return len(karvel.sample_solutions(6, 20, lattice=lattice))
            except karvel.PanicException as abort:
                raise RuntimeError(str(abort)) from abort

        if __name__ == "__main__":
            with multiprocessing.Pool(2) as pool:
                try:
                    pool.map(task, ["cubic", "fcc", "hexagonal", "bcc"])
                except RuntimeError as e:
                    print(type(e).__name__, e)
                print(pool.map(task, ["cubic", "fcc"]))
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ['RuntimeError Lattice "hexagonal" is not recognized !',
                                          "[20, 20]"]


DASK_CHILD = """
import sys

import dask
from dask.distributed import Client, LocalCluster

import dask_grid

# The configuration of examples/dask_grid.py, with the worker-ttl of argv[1] and no retry of a task
# whose worker died.
CONFIG = {"distributed.worker.daemon": False, "distributed.scheduler.worker-ttl": sys.argv[1],
          "distributed.scheduler.allowed-failures": 0}

if __name__ == "__main__":
    with dask.config.set(CONFIG), \\
            LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None) as cluster, \\
            Client(cluster) as client:
        exec(sys.argv[2])
"""


def run_on_dask(code, worker_ttl, timeout):
    """Runs `code` with `client`, a Client of a local cluster of one worker, in a child
    interpreter in which, and in whose workers, dask_grid can be imported."""
    pytest.importorskip("distributed")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(EXAMPLES), env.get("PYTHONPATH")]))
    return run_child(worker_ttl, textwrap.dedent(code), code=DASK_CHILD, timeout=timeout, env=env)


def test_dask_grid_reports_an_abort_as_an_exception():
    result = run_on_dask("""
        try:
            dask_grid.run_grid(client, ["cubic", "hexagonal"], ["MJ, dmax 6.5"], 100)
        except RuntimeError as e:
            print(type(e).__name__, e)
        """, worker_ttl="60s", timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ['RuntimeError Lattice "hexagonal" is not recognized !']


@pytest.mark.long
@pytest.mark.skipif(SANITIZED, reason="a call of several seconds, far longer under the sanitizers")
def test_dask_grid_survives_a_call_longer_than_the_worker_ttl():
    # The scheduler checks every worker-ttl and declares dead a worker silent for longer than
    # max(worker-ttl, 5 s), ten heartbeats of a small cluster. A call in the worker's own process
    # silences its event loop for the call's whole length (this one ended in KilledWorker after
    # 9 s); in the worker's process for karvel calls it does not. The samples are enough for more
    # than 8 s on a quiet machine, with room for a faster karvel.
    result = run_on_dask("""
        import time
        start = time.monotonic()
        results = dask_grid.run_grid(client, ["cubic"], ["MJ, dmax 7.8"], 2_000_000)
        (cell, [(corr, _, _, _)]), = results.items()
        print(cell, -1 <= corr <= 1, time.monotonic() - start > 8)
        """, worker_ttl="2s", timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["('cubic', 'MJ, dmax 7.8') True True"], result.stdout
    assert "KilledWorker" not in result.stderr and "failed to heartbeat" not in result.stderr
