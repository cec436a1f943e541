"""The package around the module: README and examples, type information, parallel runs."""

import math
import os
import re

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


def test_stub_matches_the_module():
    # stubtest imports the module under test and compares every name, parameter and default
    # with the stub.
    pytest.importorskip("mypy")
    env = dict(os.environ, MYPYPATH=str(REPO / "src"))
    result = run_child("-m", "mypy.stubtest", "karvel", "--mypy-config-file", os.devnull,
                       timeout=300, env=env, cwd=REPO / "tests")
    assert result.returncode == 0, result.stdout + result.stderr


def test_process_pool_grid_passes_results_and_aborts_back():
    result = run_child(code=f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import karvel
        import parallel_grid

        results = parallel_grid.run_grid(["cubic", "fcc"], ["MJ, kmin 3", "MJ (Lua)"], 200,
                                         max_workers=2)
        for cell, (corr, costs, rmsds, at_costs) in results.items():
            assert -1 <= corr <= 1, (cell, corr)
            assert costs[0] <= costs[1] <= costs[2] and 0 < rmsds[0] <= rmsds[1] <= rmsds[2], cell
            assert all(rmsds[0] <= r <= rmsds[2] for r in at_costs), cell
        print(sorted(results))
        try:
            parallel_grid.run_grid(["cubic", "hexagonal"], ["MJ, kmin 3"], 200, max_workers=2)
        except karvel.PanicException as e:
            print(type(e) is karvel.PanicException, e)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[('cubic', 'MJ (Lua)'), ('cubic', 'MJ, kmin 3'), ('fcc', 'MJ (Lua)'), "
        "('fcc', 'MJ, kmin 3')]",
        'True Lattice "hexagonal" is not recognized !',
    ]
    assert 'aborted at src/names.cpp:' in result.stderr  # the worker's report
