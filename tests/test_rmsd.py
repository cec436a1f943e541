"""The least superposed RMSD of a structure against the ground-truth models."""

import math
import struct

import numpy as np
import pytest

import karvel
from conftest import panic


def kabsch_rmsd(p, q):
    """RMSD of q superposed onto p by the best proper rotation (an independent reference)."""
    p = np.asarray(p, dtype=float)
    q = np.asarray(q, dtype=float)
    pc = p - p.mean(axis=0)
    qc = q - q.mean(axis=0)
    u, _, vt = np.linalg.svd(pc.T @ qc)
    d = np.sign(np.linalg.det(u) * np.linalg.det(vt))
    rotation = u @ np.diag([1.0, 1.0, d if d != 0 else 1.0]) @ vt
    return float(np.sqrt(np.mean(np.sum((qc @ rotation.T - pc) ** 2, axis=1))))


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q @ np.diag(np.sign(np.diag(r)))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def sign_bit(x):
    return struct.pack(">d", x)[0] >> 7


CUBE_WALK = [[0, 0, 0], [3.8, 0, 0], [3.8, 3.8, 0], [3.8, 3.8, 3.8]]
MIRROR = [[-x, y, z] for x, y, z in CUBE_WALK]


@pytest.mark.parametrize(
    "sol, gt, expected",
    [
        (CUBE_WALK, [MIRROR], 2.057),  # no reflections
        ([[0, 0, 0], [1, 0, 0]], [[[0, 0, 0], [0, 2, 0]]], 0.5),
        ([[1, 2, 3]], [[[4, 5, 6]]], 0.0),  # one point
        (CUBE_WALK, [MIRROR, CUBE_WALK], 0.0),  # least over the models
        (CUBE_WALK, [MIRROR, CUBE_WALK + [[9, 9, 9], [7, 7, 7]]], 0.0),  # a later model is cut
        (CUBE_WALK[:3], [CUBE_WALK[:3], CUBE_WALK[:3] + [[1, 1, 1]] * 4], 0.0),
    ],
)
def test_values(sol, gt, expected):
    assert karvel.rmsd(sol, gt) == pytest.approx(expected, abs=5e-4 if expected else 1e-9)


def test_mirror_image_against_reference():
    assert karvel.rmsd(CUBE_WALK, [MIRROR]) == pytest.approx(kabsch_rmsd(CUBE_WALK, MIRROR), abs=1e-12)


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "sol, gt",
    [
        ([], [[]]),
        ([], [[], [[1, 2, 3]]]),  # the first model's count decides; the second is never read
        ([[NAN, 0, 0], [1, 0, 0]], [[[0, 0, 0], [1, 0, 0]]]),
        ([[-NAN, 0, 0], [1, 0, 0]], [[[0, 0, 0], [1, 0, 0]]]),  # a negative NaN in, a positive out
        ([[0, 0, 0], [1, 0, 0]], [[[0, INF, 0], [1, 0, 0]]]),
        ([[0, 0, 0], [1, 0, 0]], [[[0, -INF, 0], [1, 0, 0]], [[0, 0, -NAN], [1, 0, 0]]]),
    ],
)
def test_nan_results_have_the_sign_bit_clear(sol, gt):
    result = karvel.rmsd(sol, gt)
    assert math.isnan(result)
    assert sign_bit(result) == 0


@pytest.mark.parametrize("order", [0, 1])
def test_non_finite_model_never_displaces_a_number(order):
    sol = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    good = [[0, 0, 0], [2, 0, 0], [0, 1, 0]]
    bad = [[0, NAN, 0], [2, 0, 0], [0, 1, 0]]
    gt = [bad, good] if order == 0 else [good, bad]
    assert karvel.rmsd(sol, gt) == pytest.approx(kabsch_rmsd(sol, good), abs=1e-12)


@pytest.mark.parametrize(
    "sol, gt, message",
    [
        (CUBE_WALK, [], "The ground truth must have at least one model !"),
        (CUBE_WALK, [CUBE_WALK[:3] + [[0, 0, 0]] * 2, CUBE_WALK[:3]],
         "index out of bounds: the len is 3 but the index is 3"),
        (CUBE_WALK, [CUBE_WALK[:3]], "assertion `left == right` failed\n  left: 4\n right: 3"),
        (CUBE_WALK[:2], [CUBE_WALK[:3], CUBE_WALK], "assertion `left == right` failed\n  left: 2\n right: 3"),
    ],
)
def test_aborts(sol, gt, message):
    assert panic(lambda: karvel.rmsd(sol, gt)) == message


def test_empty_gt_is_reported_before_a_short_model_and_the_length():
    assert panic(lambda: karvel.rmsd([], [])) == "The ground truth must have at least one model !"
    assert panic(lambda: karvel.rmsd([], [[[0, 0, 0]] * 2, []])) == (
        "index out of bounds: the len is 0 but the index is 0"
    )


def test_trp_cage_pairs_against_numpy(trp_cage):
    _, models = trp_cage
    reference = np.array([[kabsch_rmsd(a, b) for b in models] for a in models])
    ours = np.array([[karvel.rmsd(a, [b]) for b in models] for a in models])
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-9)
    assert np.all(np.diag(ours) < 1e-9)
    # Against the whole ensemble: the least over the models, i.e. 0 for each of its own models.
    for i, model in enumerate(models):
        others = models[:i] + models[i + 1:]
        assert karvel.rmsd(model, others) == pytest.approx(reference[i][np.arange(38) != i].min(), abs=1e-9)
        assert karvel.rmsd(model, models) < 1e-9


def test_rigid_motions_give_zero(trp_cage):
    _, models = trp_cage
    rng = np.random.default_rng(1)
    for model in models[:10]:
        moved = np.asarray(model) @ random_rotation(rng).T + rng.normal(scale=50.0, size=3)
        assert karvel.rmsd(model, [moved.tolist()]) == pytest.approx(0.0, abs=1e-9)
        assert karvel.rmsd(moved, [model]) == pytest.approx(0.0, abs=1e-9)
