"""Sampled and enumerated structures: shapes, spacing, lattice membership and counts."""

import json
import math

import numpy as np
import pytest

import karvel
from conftest import DATA, panic, run_child, run_on_terminal

LATTICES = ["tetrahedral", "fcc", "bcc", "cubic"]
METHODS = ["pivot", "dimerize", "enumerate"]
BOND = {"tetrahedral": math.sqrt(3), "fcc": math.sqrt(2), "bcc": math.sqrt(3), "cubic": 1.0}
VECTORS = {
    "tetrahedral": {(-1, 1, 1), (1, -1, 1), (1, 1, -1), (-1, -1, -1)},
    "fcc": {(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1) if abs(a) + abs(b) + abs(c) == 2},
    "bcc": {(a, b, c) for a in (-1, 1) for b in (-1, 1) for c in (-1, 1)},
    "cubic": {(1, 0, 0), (0, 1, 0), (0, 0, 1), (-1, 0, 0), (0, -1, 0), (0, 0, -1)},
}
SAW_COUNTS = json.loads((DATA / "saw_counts.json").read_text())["walks"]


def lattice_walk(structure, lattice, arc_length=3.8):
    """The integer walk behind a structure, checked to lie on the lattice."""
    scaled = np.asarray(structure) / (arc_length / BOND[lattice])
    walk = np.rint(scaled).astype(int)
    np.testing.assert_allclose(scaled, walk, atol=1e-9)
    return [tuple(p) for p in walk]


def check_walk(walk, lattice):
    assert walk[0] == (0, 0, 0)
    assert len(set(walk)) == len(walk), "not self-avoiding"
    for a, b in zip(walk, walk[1:], strict=False):
        step = tuple(np.subtract(b, a))
        if lattice == "tetrahedral":
            # From a site of odd coordinate sum the diamond lattice steps by the negated vectors.
            sign = -1 if sum(a) % 2 else 1
            assert tuple(sign * s for s in step) in VECTORS[lattice]
        else:
            assert step in VECTORS[lattice]


@pytest.mark.parametrize("lattice", LATTICES)
@pytest.mark.parametrize("method", METHODS)
def test_structures_are_scaled_self_avoiding_walks(lattice, method):
    length = 5 if method == "enumerate" else 30
    structures = karvel.sample_solutions(length, 50, method=method, lattice=lattice)
    expected = SAW_COUNTS[lattice][length - 1] if method == "enumerate" else 50
    assert len(structures) == expected
    for structure in structures:
        assert len(structure) == length
        assert all(type(c) is float for p in structure for c in p)
        assert structure[0] == [0.0, 0.0, 0.0]
        steps = np.linalg.norm(np.diff(np.asarray(structure), axis=0), axis=1)
        np.testing.assert_allclose(steps, 3.8, rtol=0, atol=1e-12)
        check_walk(lattice_walk(structure, lattice), lattice)
    if method == "enumerate":
        walks = [tuple(lattice_walk(s, lattice)) for s in structures]
        assert len(set(walks)) == len(walks)


@pytest.mark.parametrize("lattice", LATTICES)
def test_enumeration_counts(lattice):
    for n in range(0, 7):
        expected = 0 if n == 0 else SAW_COUNTS[lattice][n - 1]
        assert len(karvel.sample_solutions(n, 3, method="enumerate", lattice=lattice)) == expected


def test_enumeration_order_of_two_points_on_cubic():
    structures = karvel.sample_solutions(2, 0, method="enumerate", lattice="cubic", arc_length=1.0)
    table = [(1, 0, 0), (0, 1, 0), (0, 0, 1), (-1, 0, 0), (0, -1, 0), (0, 0, -1)]
    assert [tuple(s[1]) for s in structures] == [tuple(map(float, v)) for v in reversed(table)]


@pytest.mark.parametrize("method", ["pivot", "dimerize"])
def test_sample_size_zero_and_short_walks(method):
    assert karvel.sample_solutions(10, 0, method=method) == []
    assert karvel.sample_solutions(0, 3, method=method) == [[], [], []]
    assert karvel.sample_solutions(1, 2, method="dimerize") == [[[0.0, 0.0, 0.0]]] * 2
    assert karvel.sample_solutions(1, 2, method="pivot", thermalization_factor=0) == [[[0.0, 0.0, 0.0]]] * 2


def test_one_point_pivot_chain_cannot_thermalize():
    assert panic(lambda: karvel.sample_solutions(1, 2)) == "cannot sample empty range"


def test_arc_length_zero_negative_nan():
    assert karvel.sample_solutions(3, 0, method="enumerate", lattice="cubic", arc_length=0.0)[0] == [[0.0] * 3] * 3
    mirrored = karvel.sample_solutions(2, 0, method="enumerate", lattice="cubic", arc_length=-3.8)
    first = mirrored[0]  # the walk (0,0,0), (0,0,-1)
    assert first == [[-0.0, -0.0, -0.0], [-0.0, -0.0, 3.8]]
    assert all(math.copysign(1.0, c) == -1.0 for c in first[0])
    nan = karvel.sample_solutions(2, 0, method="enumerate", lattice="cubic", arc_length=float("nan"))
    assert all(math.isnan(c) for s in nan for p in s for c in p)


def test_pivot_and_dimerize_calls_differ():
    for method in ["pivot", "dimerize"]:
        assert karvel.sample_solutions(40, 5, method=method) != karvel.sample_solutions(40, 5, method=method)


def test_enumeration_is_the_same_every_call():
    assert karvel.sample_solutions(5, 0, method="enumerate") == karvel.sample_solutions(5, 7, method="enumerate")


NAME_CASES = [
    (dict(method="iterate"), 'Method "iterate" is not recognized !'),
    (dict(method="Pivot"), 'Method "Pivot" is not recognized !'),
    (dict(method='pi"vot'), 'Method "pi\\"vot" is not recognized !'),
    (dict(method="pivot\n"), 'Method "pivot\\n" is not recognized !'),
    (dict(method="pive\u0301"), 'Method "pive\\u{301}" is not recognized !'),
    (dict(method="piv\u200bot"), 'Method "piv\\u{200b}ot" is not recognized !'),
    (dict(lattice="FCC"), 'Lattice "FCC" is not recognized !'),
    (dict(lattice="fcc "), 'Lattice "fcc " is not recognized !'),
    (dict(method="iterate", lattice="FCC"), 'Method "iterate" is not recognized !'),
]


@pytest.mark.parametrize("kwargs, message", NAME_CASES)
def test_names(kwargs, message):
    assert panic(lambda: karvel.sample_solutions(3, 1, **kwargs)) == message


def test_capacity_overflow_after_the_first_sample():
    # 2^32 - 1 structures cannot be held; the first one is made before the reservation fails.
    assert panic(lambda: karvel.sample_solutions(2, 2**32 - 1, method="dimerize")) == "capacity overflow"


def test_progress_bar_on_a_terminal():
    written, out = run_on_terminal(80, 24,
        """
        import karvel
        print(len(karvel.sample_solutions(6, 0, method="enumerate", lattice="cubic", pbar=True)))
        """
    )
    assert out.decode().strip() == "3534"
    assert written.startswith("\x1b[?25l")
    assert "\x1b[1G" in written
    assert written.endswith("it/s]\n")  # the final line and its line feed
    final = written.rsplit("\x1b[1G", 1)[1]
    assert final.startswith("3534it [")
    assert "\x1b[?25h" in written


def test_no_progress_bar_writes_nothing():
    result = run_child(code="import karvel; karvel.sample_solutions(6, 10, method='pivot')")
    assert result.returncode == 0
    assert result.stderr == ""


def test_forked_processes_draw_their_own_walks():
    result = run_child(code="""
        import multiprocessing
        import os
        import karvel

        def sample(_):
            return repr(karvel.sample_solutions(30, 3, lattice="cubic"))

        sample(0)  # the parent's generator exists before the forks
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write_end, sample(0).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            child = f.read().decode()
        os.waitpid(pid, 0)
        print(child != sample(0), len(child) > 100)
        with multiprocessing.get_context("fork").Pool(4) as pool:
            print(len(set(pool.map(sample, range(8), chunksize=1))))
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "8"]
