"""The contact-energy cost: reading the dictionary, the pair table and the sum over close pairs."""

import gc
import math
import sys

import pytest

import karvel
from conftest import contact_energy, panic

# Every self-avoiding walk of 3 points on the cubic lattice: 6 straight ones, whose ends lie
# 2 x 3.8 = 7.6 apart, and 24 bent ones, whose ends lie 3.8 x sqrt(2) (about 5.374) apart.
STRAIGHT, BENT = 6, 24


def line(n):
    return [[[3.8 * i, 0.0, 0.0] for i in range(n)]]


def costs(seq, energies, **options):
    """(min, avg, max) of the cost over every walk of len(seq) points on the cubic lattice."""
    _, cost_summary, _, _ = karvel.stats(
        seq, line(len(seq)), energies, method="enumerate", lattice="cubic", **options
    )
    return cost_summary


@pytest.mark.parametrize(
    "kmin, dmax, value",
    [
        (1, 7.8, -3.0),  # all three pairs count, the straight walks' 7.6 included
        (1, 5.0, -2.0),  # the pair (0, 2) drops out
        (1, 3.8, -2.0),  # a distance equal to dmax counts
        (1, math.nextafter(3.8, 0.0), 0.0),
        (2, 7.8, -1.0),
        (0, 0.0, -3.0),  # the pairs (i, i) lie 0 apart
        (0, 7.8, -6.0),
    ],
)
def test_worked_example(kmin, dmax, value):
    assert costs("AAA", {"A": {"A": -1.0}}, kmin=kmin, dmax=dmax) == (value, value, value)


# Distinct powers of two, so that a sum tells exactly which pairs counted; the reverse entries
# (earlier residue C or B, later A) are there to be ignored.
ASYMMETRIC = {
    "A": {"A": 1.0, "B": 2.0, "C": 4.0},
    "B": {"A": 1000.0, "B": 8.0, "C": 16.0},
    "C": {"A": 10000.0, "B": 100000.0, "C": 32.0},
}


@pytest.mark.parametrize(
    "kmin, bent, straight",
    [
        (0, 63.0, 59.0),  # [A][A] [A][B] [A][C] [B][B] [B][C] [C][C]
        (1, 22.0, 18.0),  # [A][B] [A][C] [B][C]
        (2, 4.0, 0.0),  # [A][C]
    ],
)
def test_pairs_take_the_earlier_letter_first(kmin, bent, straight):
    avg = (BENT * bent + STRAIGHT * straight) / (BENT + STRAIGHT)
    assert costs("ABC", ASYMMETRIC, kmin=kmin, dmax=6.0) == (straight, avg, bent)


@pytest.mark.parametrize(
    "seq, energies, kmin, message",
    [
        ("ABC", {"A": {}}, 0, "Contact energy for amino acid's pair A-A could not be found !"),
        ("ABC", {"A": {}}, 1, "Contact energy for amino acid's pair A-B could not be found !"),
        ("ABC", {"A": {}}, 2, "Contact energy for amino acid's pair A-C could not be found !"),
        (
            "ABC",
            {"A": {"A": 1, "B": 1}},
            1,
            "Contact energy for amino acid's pair A-C could not be found !",
        ),
        (
            "ABC",
            {"A": {"A": 1, "B": 1, "C": 1}},
            0,
            "Contact energies for amino acid B could not be found !",
        ),
        (
            "ABC",
            {"A": {"B": 1, "C": 1}, "B": {}},
            1,
            "Contact energy for amino acid's pair B-C could not be found !",
        ),
        ("ABC", {}, 2, "Contact energies for amino acid A could not be found !"),
        # The earlier residue's letter is the outer key; the reverse entry does not serve.
        ("AB", {"B": {"A": -1.0}}, 1, "Contact energies for amino acid A could not be found !"),
        (
            "AB",
            {"A": {"A": -1.0}},
            1,
            "Contact energy for amino acid's pair A-B could not be found !",
        ),
    ],
)
def test_first_missing_pair_decides(seq, energies, kmin, message):
    assert panic(lambda: costs(seq, energies, kmin=kmin)) == message


@pytest.mark.parametrize(
    "energies, kmin, value",
    [
        ({"A": {"C": 4.0}}, 2, 4.0),  # letters that start no pair are never looked up
        ({}, 3, 0.0),
        ({}, 4, 0.0),
        ({}, 4294967295, 0.0),
    ],
)
def test_letters_without_pairs_need_no_energy(energies, kmin, value):
    assert costs("ABC", energies, kmin=kmin) == (value, value, value)


def test_nan_dmax_counts_no_pair():
    assert costs("AAA", {"A": {"A": -1.0}}, kmin=0, dmax=math.nan) == (0.0, 0.0, 0.0)


class Half:
    def __float__(self):
        return 0.5


class Seven:
    def __index__(self):
        return 7


class Real(float):
    pass


@pytest.mark.parametrize(
    "energy, value",
    [(-1, -1.0), (True, 1.0), (Real(-2.5), -2.5), (Half(), 0.5), (Seven(), 7.0), (-1.0, -1.0)],
)
def test_energies_through_the_float_protocol(energy, value):
    assert costs("AA", {"A": {"A": energy}}) == (value, value, value)


class Bad:
    def __float__(self):
        raise ValueError("no energy")

    def __repr__(self):
        return "Bad()"


class MyDict(dict):
    pass


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "energies",
    [
        {"A": {"A": "-1"}},  # a text energy
        {"A": 1.0},  # an outer value that is no dict
        {"A": [("A", 1.0)]},
        {"AA": {"A": 1.0}},  # keys of other than one character
        {"A": {"": 1.0}},
        {1: {"A": 1.0}},
        {"A": {"A": None}},
        {"A": {"A": 2**1024}},  # beyond the range of a double
        {"A": {"A": Bad()}},
        {"\ud800": {"A": 1.0}, "A": {"A": 1.0}},  # a lone surrogate does not encode
        {"A": {"A": 1.0}, "B": {"\udfff": 1.0}},
    ],
)
def test_unreadable_dictionary(energies):
    # Read in full before any lookup: a bad entry fails even when no pair needs it.
    assert panic(lambda: costs("AA", energies)) == f"Cannot recognize {energies} !"


def test_subclasses_and_unused_letters_are_read():
    energies = {MyStr("A"): MyDict({MyStr("A"): -1.0}), "é": {"𝔸": 1.0}, "B": MyDict()}
    assert costs("AAA", MyDict(energies)) == (-3.0, -3.0, -3.0)
    # A later entry of a letter replaces the earlier: here the dict keys are equal, so only one.
    assert costs("AA", {"A": {"A": 1.0, MyStr("A"): 2.0}}) == (2.0, 2.0, 2.0)


def test_letters_of_more_than_one_byte_are_refused():
    energies = {"A": {"A": 1.0, "é": 1.0}, "é": {"A": 1.0, "é": 1.0}}
    message = "Contact energies need a sequence of ASCII letters !"
    assert panic(lambda: karvel.minimize_cost("Aé", energies, lattice="cubic")) == message
    assert panic(lambda: costs("Aé", energies)) == message


class Mutate:
    """An energy whose conversion runs `change` once, then reads as 1.0."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        change, self.change = self.change, None
        if change is not None:
            change()
        return 1.0


def grow_inner():
    inner = {}
    inner["A"] = Mutate(lambda: inner.update(B=1.0))
    return {"A": inner}


def grow_outer():
    outer = {"A": {"A": 1.0}}
    outer["A"]["B"] = Mutate(lambda: outer.update(B={}))
    return outer


def swap_inner_key():
    # Same size after the change, but one entry more to visit than there were.
    inner = {}
    inner["A"] = Mutate(lambda: (inner.pop("A"), inner.update(C=3.0)))
    inner["B"] = 2.0
    return {"A": inner}


def shrink_outer():
    outer = {"B": {"A": 1.0}}
    outer["A"] = {"A": Mutate(lambda: outer.pop("B"))}
    return outer


def drop_inner_being_read():
    # The inner dict loses its last reference but one while it is read: ours keeps it alive.
    outer = {"A": {}}
    outer["A"]["A"] = Mutate(lambda: outer.pop("A"))
    outer["A"]["B"] = 1.0
    return outer


@pytest.mark.parametrize(
    "make, message",
    [
        (grow_inner, "dictionary changed size during iteration"),
        (grow_outer, "dictionary changed size during iteration"),
        (shrink_outer, "dictionary changed size during iteration"),
        (drop_inner_being_read, "dictionary changed size during iteration"),
        (swap_inner_key, "dictionary keys changed during iteration"),
    ],
)
def test_dictionary_changed_while_read(make, message):
    energies = make()
    assert panic(lambda: costs("AA", energies)) == message


def test_references_are_given_back():
    value = Half()
    inner = {"A": value}
    energies = {"A": inner}
    before = [sys.getrefcount(o) for o in (value, inner, energies)]
    assert costs("AA", energies) == (0.5, 0.5, 0.5)
    assert panic(lambda: costs("AB", energies)).endswith("could not be found !")
    gc.collect()  # the caught abort's traceback holds a frame in a cycle
    assert [sys.getrefcount(o) for o in (value, inner, energies)] == before


@pytest.mark.parametrize("kmin, dmax", [(0, 6.5), (3, 9.0)])
def test_trp_cage_bit_for_bit_against_python(trp_cage, miyazawa_jernigan, kmin, dmax):
    seq, models = trp_cage
    seq, gt = seq[:7], [m[:7] for m in models]
    energies = miyazawa_jernigan
    options = dict(method="enumerate", lattice="cubic", kmin=kmin, dmax=dmax)
    expected = karvel.stats(
        seq, gt, lambda s, c: contact_energy(s, c, energies, kmin, dmax), **options
    )
    assert karvel.stats(seq, gt, energies, **options) == expected
    assert not math.isnan(expected[0])


def test_distance_adds_the_first_two_squares_first():
    # On fcc a few distances of 5-point walks round differently when the last two squares are
    # added first; with dmax on such a distance only the stated order counts the pair.
    structures = karvel.sample_solutions(5, 0, method="enumerate", lattice="fcc")
    boundaries = set()
    for s in structures:
        for i in range(5):
            for j in range(i + 1, 5):
                dx, dy, dz = (s[i][k] - s[j][k] for k in range(3))
                d = math.sqrt((dx * dx + dy * dy) + dz * dz)
                if d < math.sqrt(dx * dx + (dy * dy + dz * dz)):
                    boundaries.add(d)
    assert boundaries
    dmax = min(boundaries)
    energies = {"A": {"A": 1.0}}
    options = dict(method="enumerate", lattice="fcc", kmin=1, dmax=dmax)
    gt = [structures[0]]
    expected = karvel.stats(
        "AAAAA", gt, lambda s, c: contact_energy(s, c, energies, 1, dmax), **options
    )
    assert karvel.stats("AAAAA", gt, energies, **options) == expected


# Distinct powers of two for the pairs of ABCDE, so that a cost tells exactly which pairs counted.
POWERS = {a: {b: 2.0 ** (5 * i + j) for j, b in enumerate("ABCDE")} for i, a in enumerate("ABCDE")}


def cost_summaries(dmax, arc_length):
    """(min, avg, max) of the cost over every 5-point walk, from the energies and from the Python
    formula, which takes the root of every squared distance."""
    options = dict(method="enumerate", lattice="cubic", arc_length=arc_length, kmin=1, dmax=dmax)
    by_root = lambda s, c: contact_energy(s, c, POWERS, 1, dmax)  # noqa: E731
    return (
        karvel.stats("ABCDE", line(5), POWERS, **options)[1],
        karvel.stats("ABCDE", line(5), by_root, **options)[1],
    )


@pytest.mark.parametrize(
    "dmax", [math.nan, -math.inf, -1.0, -0.0, 0.0, 5e-324, 7.8, 1e154, math.inf]
)
@pytest.mark.parametrize(
    "arc_length",
    [
        3.8,
        -3.8,
        0.0,  # every point in one place
        1e-170,  # squares that underflow to 0
        1e153,  # squares near the largest double
        1e200,  # squares that overflow to inf
        math.inf,  # infinite and NaN differences
        math.nan,
    ],
)
def test_special_dmax_and_coordinates_as_by_the_root(arc_length, dmax):
    ours, by_root = cost_summaries(dmax, arc_length)
    assert ours == by_root


def test_dmax_on_each_distance_and_either_side():
    arc_length = 3.7  # a length whose squared distances round
    distances = set()
    for s in karvel.sample_solutions(
        5, 0, method="enumerate", lattice="cubic", arc_length=arc_length
    ):
        for i in range(5):
            for j in range(i + 1, 5):
                dx, dy, dz = (s[i][k] - s[j][k] for k in range(3))
                distances.add(math.sqrt((dx * dx + dy * dy) + dz * dz))
    assert len(distances) > 5
    for d in sorted(distances):
        for dmax in (math.nextafter(d, 0.0), d, math.nextafter(d, math.inf)):
            ours, by_root = cost_summaries(dmax, arc_length)
            assert ours == by_root, dmax
