"""Parsing and conversion of the arguments of the six functions."""

import sys

import numpy as np
import pytest

import karvel
from conftest import PanicException
from hostile import CausedFloat, Float, Index, RaisingFloat, RaisingIndex

POINT = [[0.0, 0.0, 0.0]]
GT = [POINT]
COST = {"A": {"A": -1.0}}
kw = "".join(["sample", "_size"])  # a keyword built at run time, so not interned


def call(name, *args, **kwargs):
    return lambda: getattr(karvel, name)(*args, **kwargs)


PARSE_CASES = [
    # too many positionals: all required / some optional, was / were
    (call("rmsd", POINT, GT, 1), "rmsd() takes 2 positional arguments but 3 were given"),
    (call("stats", *range(13)), "stats() takes from 3 to 12 positional arguments but 13 were given"),
    (call("correlation", *range(13)), "correlation() takes from 3 to 12 positional arguments but 13 were given"),
    (call("sample_solutions", *range(9)), "sample_solutions() takes from 1 to 8 positional arguments but 9 were given"),
    (call("minimize_rmsd", *range(5)), "minimize_rmsd() takes from 1 to 4 positional arguments but 5 were given"),
    (call("minimize_cost", *range(8)), "minimize_cost() takes from 2 to 7 positional arguments but 8 were given"),
    # unexpected keyword, also when a positional is wrong too
    (call("rmsd", "bad", GT, solx=1), "rmsd() got an unexpected keyword argument 'solx'"),
    (call("sample_solutions", 3, size=1), "sample_solutions() got an unexpected keyword argument 'size'"),
    (call("stats", "A", GT, COST, **{"lattice\u00e9": 1}), "stats() got an unexpected keyword argument 'lattice\u00e9'"),
    # multiple values
    (call("rmsd", POINT, GT, gt=GT), "rmsd() got multiple values for argument 'gt'"),
    (call("sample_solutions", 3, 10, **{kw: 10}), "sample_solutions() got multiple values for argument 'sample_size'"),
    (call("minimize_cost", "A", COST, "cubic", lattice="cubic"), "minimize_cost() got multiple values for argument 'lattice'"),
    # missing required: one, two ('a' and 'b'), three ('a', 'b', and 'c')
    (call("stats", "A", GT), "stats() missing 1 required positional argument: 'cost'"),
    (call("stats"), "stats() missing 3 required positional arguments: 'seq', 'gt', and 'cost'"),
    (call("correlation", cost=COST), "correlation() missing 2 required positional arguments: 'seq' and 'gt'"),
    (call("rmsd"), "rmsd() missing 2 required positional arguments: 'sol' and 'gt'"),
    (call("rmsd", gt=GT), "rmsd() missing 1 required positional argument: 'sol'"),
    (call("sample_solutions"), "sample_solutions() missing 1 required positional argument: 'len'"),
    (call("sample_solutions", sample_size=3), "sample_solutions() missing 1 required positional argument: 'len'"),
    (call("minimize_rmsd", lattice="cubic"), "minimize_rmsd() missing 1 required positional argument: 'gt'"),
    (call("minimize_cost", "A"), "minimize_cost() missing 1 required positional argument: 'cost'"),
    (call("minimize_cost"), "minimize_cost() missing 2 required positional arguments: 'seq' and 'cost'"),
]


@pytest.mark.parametrize("thunk, message", PARSE_CASES)
def test_parse_errors(thunk, message):
    with pytest.raises(TypeError) as info:
        thunk()
    assert type(info.value) is TypeError
    assert str(info.value) == message


class TypeErrorSubclass(TypeError):
    pass


def sample(**kwargs):
    return call("sample_solutions", 3, **kwargs)


REFUSED = [
    # counts
    (sample(sample_size=-1), OverflowError, "can't convert negative int to unsigned"),
    (sample(sample_size=2**32), OverflowError, "out of range integral type conversion attempted"),
    (sample(sample_size=2**64), OverflowError, "int too big to convert"),
    (call("sample_solutions", 5.0), TypeError, "argument 'len': 'float' object cannot be interpreted as an integer"),
    (sample(sample_size="3"), TypeError, "argument 'sample_size': 'str' object cannot be interpreted as an integer"),
    (sample(thermalization_factor=None), TypeError, "argument 'thermalization_factor': 'NoneType' object cannot be interpreted as an integer"),
    (sample(autocorrelation_factor=RaisingIndex(TypeError, "no index here")), TypeError, "argument 'autocorrelation_factor': no index here"),
    (sample(sample_size=Index(2**32)), OverflowError, "out of range integral type conversion attempted"),
    # doubles
    (sample(arc_length="4"), TypeError, "argument 'arc_length': must be real number, not str"),
    (sample(arc_length=None), TypeError, "argument 'arc_length': must be real number, not NoneType"),
    (sample(arc_length=RaisingFloat(TypeErrorSubclass, "subclass")), TypeErrorSubclass, "subclass"),
    (sample(arc_length=10**400), OverflowError, "int too large to convert to float"),
    # flags
    (sample(pbar=1), TypeError, "argument 'pbar': 'int' object cannot be cast as 'bool'"),
    (sample(pbar=None), TypeError, "argument 'pbar': 'NoneType' object cannot be cast as 'bool'"),
    (sample(pbar=np.int64(1)), TypeError, "argument 'pbar': 'int64' object cannot be cast as 'bool'"),
    (sample(pbar=np.array([True])), TypeError, "argument 'pbar': 'ndarray' object cannot be cast as 'bool'"),
    # a type name is cut at 200 characters, as the interpreter cuts its own
    (sample(pbar=type("N" * 300, (), {})()), TypeError, f"argument 'pbar': '{'N' * 200}' object cannot be cast as 'bool'"),
    # texts
    (sample(method=None), TypeError, "argument 'method': 'NoneType' object cannot be cast as 'str'"),
    (sample(lattice=b"cubic"), TypeError, "argument 'lattice': 'bytes' object cannot be cast as 'str'"),
    (call("stats", 1, GT, COST), TypeError, "argument 'seq': 'int' object cannot be cast as 'str'"),
    (call("minimize_cost", "A", COST, lattice=3), TypeError, "argument 'lattice': 'int' object cannot be cast as 'str'"),
    (call("stats", "A", GT, COST, method=3), TypeError, "argument 'method': 'int' object cannot be cast as 'str'"),
    (call("stats", "\ud800", GT, COST), UnicodeEncodeError, None),
    # structures and models
    (call("rmsd", "abc", GT), TypeError, "argument 'sol': Can't extract `str` to a vector of points"),
    (call("rmsd", POINT, "abc"), TypeError, "argument 'gt': Can't extract `str` to a vector of points"),
    (call("rmsd", POINT, ["abc"]), TypeError, "argument 'gt': Can't extract `str` to a vector of points"),
    (call("rmsd", (p for p in POINT), GT), TypeError, "argument 'sol': 'generator' object cannot be cast as 'Sequence'"),
    (call("rmsd", POINT, 5), TypeError, "argument 'gt': 'int' object cannot be cast as 'Sequence'"),
    (call("rmsd", [1.0], GT), TypeError, "argument 'sol': 'float' object cannot be cast as 'Sequence'"),
    (call("rmsd", [[1.0, 2.0]], GT), ValueError, "expected a sequence of length 3 (got 2)"),
    (call("rmsd", POINT, [[[1.0, 2.0, 3.0, 4.0]]]), ValueError, "expected a sequence of length 3 (got 4)"),
    (call("rmsd", ["xyz"], GT), TypeError, "argument 'sol': must be real number, not str"),
    (call("rmsd", [[1.0, None, 2.0]], GT), TypeError, "argument 'sol': must be real number, not NoneType"),
    (call("minimize_rmsd", {"a": 1}), TypeError, "argument 'gt': 'dict' object cannot be cast as 'Sequence'"),
]


@pytest.mark.parametrize("thunk, kind, message", REFUSED)
def test_refused_arguments(thunk, kind, message):
    with pytest.raises(kind) as info:
        thunk()
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message


def test_wrapped_type_error_keeps_the_cause():
    with pytest.raises(TypeError) as info:
        karvel.sample_solutions(3, arc_length=CausedFloat())
    assert str(info.value) == "argument 'arc_length': with cause"
    assert isinstance(info.value.__cause__, KeyError)


def test_first_failing_argument_is_reported():
    # seq, gt, then the rest in parameter order; the cost is looked at only afterwards.
    with pytest.raises(TypeError) as info:
        karvel.stats("A", 5, None, sample_size="x")
    assert str(info.value) == "argument 'gt': 'int' object cannot be cast as 'Sequence'"
    with pytest.raises(TypeError) as info:
        karvel.stats("A", GT, None, sample_size="x", pbar=1)
    assert str(info.value) == "argument 'sample_size': 'str' object cannot be interpreted as an integer"


R = 1.0 / 3.0


@pytest.mark.parametrize(
    "sol, gt",
    [
        ([[0, 0, 0], [1, 0, 0]], [[[0, 0, 0], [0, 1, 0]]]),  # ints as doubles
        (((0, 0, 0), (1, 0, 0)), (((0, 0, 0), (0, 1, 0)),)),  # tuples everywhere
        (np.array([[0.0, 0, 0], [1, 0, 0]]), np.array([[[0.0, 0, 0], [0, 1, 0]]])),  # numpy arrays
        ([[0, 0, 0], [True, 0, 0]], [[[0, 0, 0], [0, Float(1.0), 0]]]),  # __float__, bool
    ],
)
def test_accepted_structures(sol, gt):
    assert karvel.rmsd(sol, gt) == pytest.approx(0.0, abs=1e-12)


def test_conversion_leaves_reference_counts_alone():
    sol = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]
    gt = [[[0.0, 0.0, 0.0], [0.0, 1.0, 0.0]]]
    before = sys.getrefcount(sol), sys.getrefcount(gt), sys.getrefcount(gt[0])
    for _ in range(100):
        karvel.rmsd(sol, gt)
        with pytest.raises(PanicException):
            karvel.rmsd(sol, [[[0.0, 0.0, 0.0]]])
        with pytest.raises(ValueError):
            karvel.rmsd(sol + [[1.0]], gt)
    assert (sys.getrefcount(sol), sys.getrefcount(gt), sys.getrefcount(gt[0])) == before


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(sample_size=True), 1),  # a bool is an int
        ({kw: 5}, 5),  # a keyword that is not interned is matched by its text
        (dict(sample_size=Index(2)), 2),  # through __index__
        (dict(sample_size=np.uint8(3)), 3),
        (dict(method="enumerate", sample_size=2**32 - 1), 6),  # the largest count; ignored here
        (dict(pbar=np.True_), 4),
        (dict(pbar=np.bool_(False)), 4),
        (dict(pbar=False), 4),
    ],
)
def test_accepted_arguments(kwargs, expected):
    kwargs = {"sample_size": 4, "method": "dimerize", "lattice": "cubic", **kwargs}
    assert len(karvel.sample_solutions(2, **kwargs)) == expected


@pytest.mark.parametrize("arc_length", [4, np.float32(4.0), Float(4.0), Index(4), True])
def test_accepted_doubles(arc_length):
    scale = float(arc_length)
    structures = karvel.sample_solutions(2, 0, method="enumerate", lattice="cubic", arc_length=arc_length)
    assert structures[-1] == [[0.0, 0.0, 0.0], [scale, 0.0, 0.0]]
