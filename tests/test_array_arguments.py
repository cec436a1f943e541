"""Structures and models given as numpy arrays, and lists that change while they are read."""

import struct
import sys

import numpy as np
import pytest

import karvel
from conftest import PanicException, run_child

RNG = np.random.default_rng(13)
POINTS = RNG.normal(scale=10.0, size=(7, 3))
POINTS[1, 2] = -0.0
MODELS = RNG.normal(scale=10.0, size=(4, 7, 3))
REFERENCE = RNG.normal(scale=10.0, size=(7, 3)).tolist()


def outcome(thunk):
    """A call's float result bit for bit, or its exception's type name and text."""
    try:
        value = thunk()
    except (Exception, PanicException) as e:
        return type(e).__name__, str(e)
    return "value", struct.pack("<d", value).hex()


def unaligned(array):
    """A C-contiguous float64 copy of `array` whose data starts one byte past an aligned address."""
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    copy = raw[1:].view(np.float64).reshape(array.shape)
    copy[...] = array
    return copy


def read_only(array):
    return np.frombuffer(np.ascontiguousarray(array, dtype=np.float64).tobytes()).reshape(array.shape)


WIDE = RNG.normal(size=(14, 5))
STRUCTURES = {
    "float64": POINTS,
    "one point": POINTS[:1],
    "no points": np.zeros((0, 3)),
    "unaligned": unaligned(POINTS),
    "read-only": read_only(POINTS),
    "every other row": np.repeat(POINTS, 2, axis=0)[::2],
    "reversed columns": POINTS[:, ::-1],
    "column slice": WIDE[:7, 1:4],
    "Fortran order": np.asfortranarray(POINTS),
    "transposed": np.ascontiguousarray(POINTS.T).T,
    "big-endian": POINTS.astype(">f8"),
    "float32": POINTS.astype(np.float32),
    "float16": POINTS.astype(np.float16),
    "long double": POINTS.astype(np.longdouble) / 3,
    "int64": (POINTS * 1e6).astype(np.int64),
    "int64 extremes": np.array([[2**63 - 1, -(2**63), 2**53 + 1]] * 7, dtype=np.int64),
    "uint8": np.arange(21, dtype=np.uint8).reshape(7, 3),
    "bool": POINTS > 0,
    "non-finite": np.array([[np.nan, 1.0, 2.0], [np.inf, -np.inf, 0.0]] + [[1.0, 2.0, 3.0]] * 5),
    "two columns": POINTS[:, :2],
    "four columns": WIDE[:7, :4],
    "no columns": np.zeros((7, 0)),
    "empty 1-D": np.zeros(0),
}


@pytest.mark.parametrize("name", list(STRUCTURES))
def test_structure_array_reads_as_its_list(name):
    array = STRUCTURES[name]
    as_list = array.tolist()
    other = REFERENCE[:len(array)] or REFERENCE
    assert outcome(lambda: karvel.rmsd(array, [other])) == outcome(lambda: karvel.rmsd(as_list, [other]))
    assert outcome(lambda: karvel.rmsd(other, [array])) == outcome(lambda: karvel.rmsd(other, [as_list]))


MODEL_ARRAYS = {
    "float64": MODELS,
    "one model": MODELS[:1],
    "no models": np.zeros((0, 7, 3)),
    "models without points": np.zeros((3, 0, 3)),
    "unaligned": unaligned(MODELS),
    "every other model": MODELS[::2],
    "every other point": MODELS[:, ::2],
    "reversed": MODELS[::-1],
    "float32": MODELS.astype(np.float32),
    "int32": (MODELS * 1000).astype(np.int32),
    "big-endian": MODELS.astype(">f8"),
    "two columns": MODELS[:, :, :2],
    "four columns": np.concatenate([MODELS, MODELS[:, :, :1]], axis=2),
}


def per_model(sol, gt):
    """The least RMSD over all models, then against each model alone: every coordinate counts."""
    return [outcome(lambda: karvel.rmsd(sol, gt))] + [
        outcome(lambda i=i: karvel.rmsd(sol, gt[i:i + 1])) for i in range(len(gt))]


@pytest.mark.parametrize("name", list(MODEL_ARRAYS))
def test_model_array_reads_as_its_list(name):
    array = MODEL_ARRAYS[name]
    sol = POINTS[:array.shape[1]].tolist()
    expected = per_model(sol, array.tolist())
    assert per_model(sol, array) == expected
    assert per_model(sol, list(array)) == expected  # a list of (n, 3) arrays
    assert per_model(sol, tuple(array)) == expected
    if len(array) > 1:
        mixed = [array[0].tolist()] + list(array[1:])
        assert per_model(sol, mixed) == expected


class Reversed(np.ndarray):
    """An array whose rows come out last first when iterated."""

    def __iter__(self):
        return iter(np.asarray(self)[::-1])


DATES = np.arange(21).astype("datetime64[s]").reshape(7, 3)
SAME_AS_TODAY = [
    # What is iterated decides: an ndarray subclass and a memoryview are not read as a buffer.
    (lambda: karvel.rmsd(POINTS.view(Reversed), [REFERENCE]), outcome(lambda: karvel.rmsd(POINTS[::-1].tolist(), [REFERENCE]))),
    (lambda: karvel.rmsd(np.asmatrix(POINTS), [REFERENCE]), ("ValueError", "expected a sequence of length 3 (got 1)")),
    (lambda: karvel.rmsd(memoryview(POINTS), [REFERENCE]), ("NotImplementedError", "multi-dimensional sub-views are not implemented")),
    (lambda: karvel.rmsd(REFERENCE, memoryview(MODELS)), ("NotImplementedError", "multi-dimensional sub-views are not implemented")),
    # Shapes whose items are numpy scalars or arrays where the list has floats or lists.
    (lambda: karvel.rmsd(POINTS[0], [REFERENCE]), ("TypeError", "argument 'sol': 'float64' object cannot be cast as 'Sequence'")),
    (lambda: karvel.rmsd(REFERENCE, POINTS), ("TypeError", "argument 'gt': 'float64' object cannot be cast as 'Sequence'")),
    (lambda: karvel.rmsd(np.array(1.0), [REFERENCE]), ("TypeError", "argument 'sol': iteration over a 0-d array")),
    (lambda: karvel.rmsd(POINTS.astype(object), [REFERENCE]), outcome(lambda: karvel.rmsd(POINTS.tolist(), [REFERENCE]))),
    # No buffer for this dtype: its items are converted one by one, as they would be in lists.
    (lambda: karvel.rmsd(DATES, [REFERENCE]), outcome(lambda: karvel.rmsd([list(row) for row in DATES], [REFERENCE]))),
]


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.matrix
@pytest.mark.parametrize("thunk, expected", SAME_AS_TODAY)
def test_arrays_read_by_iteration(thunk, expected):
    assert outcome(thunk) == expected


def test_arrays_are_released():
    sol, gt, short = POINTS.copy(), MODELS.copy(), MODELS[:, :3].copy()
    before = [sys.getrefcount(a) for a in (sol, gt, short)]
    for _ in range(100):
        karvel.rmsd(sol, gt)
        karvel.rmsd(sol, list(gt))
        with pytest.raises(karvel.PanicException):
            karvel.rmsd(sol, short)  # converted, then refused for its length
    assert [sys.getrefcount(a) for a in (sol, gt, short)] == before
    sol.resize((8, 3), refcheck=False)  # refused while a buffer is still exported


def test_capacity_overflow_before_reading_an_array():
    # Arrays that claim far more points or models than any vector may hold, over a few bytes:
    # the sizes must be refused before a single point is read. In a child, since a read would
    # fault.
    code = """
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        import karvel
        base = np.zeros(3)
        points = 2147483640 // 24 + 1
        models = 2147483640 // 12 + 1
        cases = [
            ("sol", lambda: karvel.rmsd(as_strided(base, (points, 3), (24, 8)), [[[0.0, 0.0, 0.0]]])),
            ("gt points", lambda: karvel.rmsd([[0.0, 0.0, 0.0]], as_strided(base, (1, points, 3), (0, 24, 8)))),
            ("gt models", lambda: karvel.rmsd([[0.0, 0.0, 0.0]], as_strided(base, (models, 1, 3), (24, 24, 8)))),
            ("broadcast", lambda: karvel.rmsd(np.broadcast_to(base, (points, 3)), [[[0.0, 0.0, 0.0]]])),
        ]
        for name, call in cases:
            try:
                call()
            except BaseException as e:
                print(name, type(e).__name__, e)
        """
    result = run_child(code=code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{name} PanicException capacity overflow" for name in ("sol", "gt points", "gt models", "broadcast")]


MUTATION_CHILD = """
import karvel
from test_array_arguments import outcome


class Sub(list):
    pass


class Acting:
    # A coordinate whose conversion runs an action once, then gives its value.
    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        action, self.action = self.action, None
        action()
        return self.value


def cases(L):
    # Every list is made by L, so that with Sub each one is read through its iterator.
    def grow():
        s = L([L([Acting(0.5, lambda: s.append(L([9.0, 9.0, 9.0]))), 0.0, 0.0]), L([1.0, 0.0, 0.0])])
        return karvel.rmsd(s, L([L([L([0.0, 0.0, 1.0]), L([1.0, 2.0, 0.0]), L([3.0, 1.0, 2.0])])]))

    def clear():
        # The point being read is held by nothing but the structure it clears; the new lists
        # reuse the memory of a point freed too early.
        def action():
            s.clear()
            junk.extend([None, None, None] for _ in range(100))

        junk = []
        s = L([L([1.0, 2.0, 3.0]), L([Acting(0.5, action), 0.0, 0.0]), L([4.0, 4.0, 4.0])])
        return karvel.rmsd(s, L([L([L([0.0, 0.0, 1.0]), L([1.0, 2.0, 0.0])])]))

    def replace():
        s = L([L([Acting(0.5, lambda: s.__setitem__(2, L([7.0, 7.0, 7.0]))), 0.0, 0.0]),
               L([1.0, 0.0, 0.0]), L([2.0, 1.0, 0.0])])
        return karvel.rmsd(s, L([L([L([0.0, 0.0, 1.0]), L([1.0, 2.0, 0.0]), L([3.0, 1.0, 2.0])])]))

    def shrink_point():
        p = L([Acting(0.5, lambda: p.pop()), 1.0, 2.0])
        return karvel.rmsd(L([p]), L([L([L([0.0, 0.0, 1.0])])]))

    def change_point():
        p = L([Acting(0.5, lambda: p.__setitem__(2, 5.0)), 1.0, 2.0])
        return karvel.rmsd(L([p, L([1.0, 1.0, 1.0])]), L([L([L([0.0, 0.0, 1.0]), L([1.0, 2.0, 0.0])])]))

    def clear_models():
        # The model being read is held by nothing but the list of models it clears.
        def action():
            gt.clear()
            junk.extend([None, None] for _ in range(100))

        junk = []
        gt = L([L([L([Acting(0.5, action), 0.0, 0.0]), L([1.0, 1.0, 0.0])]),
                L([L([5.0, 0.0, 0.0]), L([1.0, 0.0, 0.0])])])
        return karvel.rmsd(L([L([0.0, 0.0, 0.0]), L([1.0, 0.0, 0.0])]), gt)

    def grow_models():
        gt = L([L([L([Acting(0.5, lambda: gt.append(L([L([0.0, 0.0, 0.0]), L([1.0, 0.0, 0.0])]))), 0.0, 0.0]),
                   L([1.0, 1.0, 0.0])])])
        return karvel.rmsd(L([L([0.0, 0.0, 0.0]), L([1.0, 0.0, 0.0])]), gt)

    return [grow, clear, replace, shrink_point, change_point, clear_models, grow_models]


ours = [outcome(case) for case in cases(list)]
reference = [outcome(case) for case in cases(Sub)]
values = sum(kind == "value" for kind, _ in ours)
print("ok" if ours == reference and values >= 5 else (ours, reference))
"""


def test_lists_changed_while_read():
    # Conversions that run Python code which changes the lists being read give what the same
    # lists as a list subclass give (read through their iterators). In a child: reading a list
    # that was freed meanwhile could crash the interpreter.
    result = run_child(code=MUTATION_CHILD)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"], result.stdout
