"""stats, correlation and the minimizer against independent references."""

import math

import numpy as np
import pytest
from scipy.stats import spearmanr

import karvel
from conftest import contact_energy, panic
from test_rmsd import kabsch_rmsd


@pytest.fixture(scope="module")
def prefix(trp_cage, miyazawa_jernigan):
    seq, models = trp_cage
    n = 7
    return seq[:n], [m[:n] for m in models], miyazawa_jernigan


def test_stats_against_scipy_and_numpy(prefix):
    seq, gt, energies = prefix
    structures = karvel.sample_solutions(len(seq), 0, method="enumerate", lattice="cubic")
    costs = np.array([contact_energy(seq, s, energies) for s in structures])
    # Ranks depend on exact ties, so the ranking takes karvel's own RMSDs (checked against numpy
    # here and in test_rmsd) rather than numpy's, which differ in the last bits.
    rmsds = np.array([karvel.rmsd(s, gt) for s in structures])
    reference = np.array([min(kabsch_rmsd(s, m) for m in gt) for s in structures[::50]])
    np.testing.assert_allclose(rmsds[::50], reference, rtol=0, atol=1e-9)
    cost = lambda s, c: contact_energy(s, c, energies)  # noqa: E731
    result = karvel.stats(seq, gt, cost, method="enumerate", lattice="cubic")
    corr, (min_cost, avg_cost, max_cost), (min_rmsd, avg_rmsd, max_rmsd), (lo_rmsd, hi_rmsd) = result
    assert corr == pytest.approx(spearmanr(costs, rmsds).statistic, abs=1e-12)
    assert (min_cost, max_cost) == (costs.min(), costs.max())
    assert avg_cost == pytest.approx(costs.mean(), abs=1e-12)
    assert min_rmsd == pytest.approx(rmsds.min(), abs=1e-9)
    assert max_rmsd == pytest.approx(rmsds.max(), abs=1e-9)
    assert avg_rmsd == pytest.approx(rmsds.mean(), abs=1e-9)
    assert lo_rmsd == pytest.approx(rmsds[np.argmin(costs)], abs=1e-9)
    assert hi_rmsd == pytest.approx(rmsds[np.argmax(costs)], abs=1e-9)
    assert karvel.correlation(seq, gt, cost, method="enumerate", lattice="cubic") == corr
    # The dict cost sums the same energies in the same order: bit for bit the same results.
    assert karvel.stats(seq, gt, energies, method="enumerate", lattice="cubic") == result


def test_calls_see_rmsd_first_then_cost(prefix):
    seq, gt, _ = prefix
    seen = []

    def cost(s, coordinates):
        seen.append((s, coordinates))
        return float(len(seen))

    result = karvel.stats(seq, gt, cost, sample_size=5, method="dimerize")
    assert len(seen) == 5
    for s, coordinates in seen:
        assert s == seq and type(s) is str
        assert len(coordinates) == len(seq) and all(len(p) == 3 for p in coordinates)
    # Costs 1..5 in sample order: least cost is the first sample, greatest the last.
    assert result[1] == (1.0, 3.0, 5.0)
    rmsds = [min(kabsch_rmsd(c, m) for m in gt) for _, c in seen]
    assert result[3][0] == pytest.approx(rmsds[0], abs=1e-9)
    assert result[3][1] == pytest.approx(rmsds[-1], abs=1e-9)


def test_equal_costs_and_nan_first_cost(prefix):
    seq, gt, _ = prefix
    corr, costs, rmsds, (lo, hi) = karvel.stats(seq, gt, lambda s, c: 2.0, sample_size=4, method="dimerize")
    assert math.isnan(corr)
    assert costs == (2.0, 2.0, 2.0)
    assert lo == hi
    values = iter([float("nan"), 1.0, 3.0])
    _, costs, _, (lo, hi) = karvel.stats(seq, gt, lambda s, c: next(values), sample_size=3, method="dimerize")
    assert all(math.isnan(c) for c in costs)
    assert lo == hi


def test_one_sample(prefix):
    seq, gt, energies = prefix
    corr, costs, rmsds, (lo, hi) = karvel.stats(seq, gt, energies, sample_size=1)
    assert math.isnan(corr)
    assert costs[0] == costs[1] == costs[2]
    assert rmsds[0] == rmsds[1] == rmsds[2] == lo == hi


@pytest.mark.parametrize("function", [karvel.stats, karvel.correlation])
def test_order_of_checks(function, prefix):
    seq, gt, energies = prefix
    assert panic(lambda: function(seq, gt, None, method="x", lattice="y")) == "Cannot recognize None !"
    assert panic(lambda: function(seq, gt, energies, method="x", lattice="y")) == 'Method Some("x") is not recognized !'
    assert panic(lambda: function(seq, [], energies, lattice="y")) == 'Lattice "y" is not recognized !'
    assert panic(lambda: function(seq, [], energies)) == "The ground truth must have at least one model !"
    for method in ["pivot", "dimerize"]:
        assert panic(lambda: function(seq, gt, energies, sample_size=0, method=method)) == (  # noqa: B023
            "Cannot calculate the mean of an empty Vec !"
        )
    assert panic(lambda: function(seq + "A", gt, energies, sample_size=3)) == (
        "assertion `left == right` failed\n  left: 8\n right: 7"
    )


def test_minimize_rmsd_finds_a_lattice_walk():
    walk = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [1, 1, 1], [0, 1, 1], [0, 0, 1]]
    gt = [[[3.8 * c for c in p] for p in walk]]
    best = karvel.minimize_rmsd(gt, lattice="cubic")
    assert karvel.rmsd(best, gt) == pytest.approx(0.0, abs=1e-9)


def test_minimizers_against_brute_force(prefix):
    seq, gt, energies = prefix
    seq, gt = seq[:6], [m[:6] for m in gt]
    structures = karvel.sample_solutions(6, 0, method="enumerate", lattice="bcc")
    costs = [contact_energy(seq, s, energies) for s in structures]
    assert karvel.minimize_cost(seq, energies, lattice="bcc") == structures[int(np.argmin(costs))]
    rmsds = [karvel.rmsd(s, gt) for s in structures]
    assert karvel.minimize_rmsd(gt, lattice="bcc") == structures[int(np.argmin(rmsds))]
    # Ties go to the first walk in enumeration order.
    assert karvel.minimize_cost(seq, lambda s, c: 1.0, lattice="bcc") == structures[0]


def test_minimizer_checks():
    assert panic(lambda: karvel.minimize_rmsd([], lattice="nope")) == "assertion failed: gt.len() > 0"
    assert panic(lambda: karvel.minimize_rmsd([[[0, 0, 0]]], lattice="nope")) == 'Lattice "nope" is not recognized !'
    assert panic(lambda: karvel.minimize_cost("AB", None, lattice="nope")) == "Cannot recognize None !"
    assert panic(lambda: karvel.minimize_cost("", lambda s, c: 0.0)) == (
        "There is no walk of this length to minimize over, so no value !"
    )
    assert karvel.minimize_cost("A", lambda s, c: 0.0) == [[0.0, 0.0, 0.0]]
