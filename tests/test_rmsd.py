"""The least superposed RMSD of a structure against the ground-truth models."""

import json
import math
import struct

import numpy as np
import pytest
from mpmath import mp

import karvel
from conftest import DATA, panic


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


def exact_kabsch_rmsd(p, q):
    """The RMSD of q superposed onto p by the best proper rotation, as Kabsch gives it: from the
    centred sums, E - 2 (s1 + s2 + d s3) with s the singular values of the correlation matrix and
    d the sign of its determinant. The sums are exact (integers: every double is one scaled by a
    power of two), the singular values taken at 50 digits."""
    n = len(p)
    ratios = [[[float(c).as_integer_ratio() for c in point] for point in s] for s in (p, q)]
    shift = max(den.bit_length() - 1 for s in ratios for point in s for _, den in point)

    def centred(s):  # n * 2**shift times the centred coordinates
        ints = np.array(
            [[num << (shift - den.bit_length() + 1) for num, den in point] for point in s],
            dtype=object,
        )
        return n * ints - ints.sum(axis=0)

    cp, cq = centred(ratios[0]), centred(ratios[1])
    m = cp.T @ cq
    e = int((cp * cp).sum() + (cq * cq).sum())
    det = (
        m[0, 0] * (m[1, 1] * m[2, 2] - m[1, 2] * m[2, 1])
        - m[0, 1] * (m[1, 0] * m[2, 2] - m[1, 2] * m[2, 0])
        + m[0, 2] * (m[1, 0] * m[2, 1] - m[1, 1] * m[2, 0])
    )
    with mp.workdps(50):
        s = sorted(mp.svd_r(mp.matrix(m.tolist()), compute_uv=False), reverse=True)
        deviation = e - 2 * (s[0] + s[1] + (-1 if det < 0 else 1) * s[2])
        return float(mp.sqrt(max(deviation, 0) / (n**3 * 4**shift)))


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
    assert karvel.rmsd(CUBE_WALK, [MIRROR]) == pytest.approx(
        kabsch_rmsd(CUBE_WALK, MIRROR), abs=1e-12
    )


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
        (
            CUBE_WALK,
            [CUBE_WALK[:3] + [[0, 0, 0]] * 2, CUBE_WALK[:3]],
            "index out of bounds: the len is 3 but the index is 3",
        ),
        (CUBE_WALK, [CUBE_WALK[:3]], "assertion `left == right` failed\n  left: 4\n right: 3"),
        (
            CUBE_WALK[:2],
            [CUBE_WALK[:3], CUBE_WALK],
            "assertion `left == right` failed\n  left: 2\n right: 3",
        ),
    ],
)
def test_aborts(sol, gt, message):
    assert panic(lambda: karvel.rmsd(sol, gt)) == message


def test_empty_gt_is_reported_before_a_short_model_and_the_length():
    assert panic(lambda: karvel.rmsd([], [])) == "The ground truth must have at least one model !"
    assert panic(lambda: karvel.rmsd([], [[[0, 0, 0]] * 2, []])) == (
        "index out of bounds: the len is 0 but the index is 0"
    )


class Points(list):
    """A list read through its iterator rather than in place."""


BAD = [["x", 0.0, 0.0]]


@pytest.mark.parametrize("wrap", [list, Points, np.array], ids=["lists", "iterated", "arrays"])
@pytest.mark.parametrize(
    "gt",
    [
        [CUBE_WALK, CUBE_WALK[:2], BAD],  # a short model, then one that cannot be read
        [CUBE_WALK[:3], CUBE_WALK[:3] + BAD],  # the bad point lies past the first model's length
        [[], BAD],  # an empty first model: later ones are still read
    ],
    ids=["after a short model", "past the length", "after an empty model"],
)
def test_every_model_is_read_before_the_ground_truth_is_checked(gt, wrap):
    models = [m if "x" in str(m) else wrap(m) for m in gt]  # the unreadable ones stay lists
    with pytest.raises(TypeError, match="^argument 'gt': must be real number, not str$"):
        karvel.rmsd(CUBE_WALK, models)


def test_trp_cage_pairs_against_numpy(trp_cage):
    _, models = trp_cage
    reference = np.array([[kabsch_rmsd(a, b) for b in models] for a in models])
    ours = np.array([[karvel.rmsd(a, [b]) for b in models] for a in models])
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-9)
    assert np.all(np.diag(ours) < 1e-9)
    # Against the whole ensemble: the least over the models, i.e. 0 for each of its own models.
    for i, model in enumerate(models):
        others = models[:i] + models[i + 1 :]
        assert karvel.rmsd(model, others) == pytest.approx(
            reference[i][np.arange(38) != i].min(), abs=1e-9
        )
        assert karvel.rmsd(model, models) < 1e-9


def test_rigid_motions_give_zero(trp_cage):
    _, models = trp_cage
    rng = np.random.default_rng(1)
    for model in models[:10]:
        moved = np.asarray(model) @ random_rotation(rng).T + rng.normal(scale=50.0, size=3)
        assert karvel.rmsd(model, [moved.tolist()]) == pytest.approx(0.0, abs=1e-9)
        assert karvel.rmsd(moved, [model]) == pytest.approx(0.0, abs=1e-9)


# Agreement with the exact superposition, coordinates in angstrom.
EXACT = 1e-12


def moved(points, rng, noise=0.0):
    """The points turned by a random rotation, shifted, and each coordinate noised."""
    points = np.asarray(points, dtype=float)
    return (
        points @ random_rotation(rng).T
        + rng.normal(scale=30.0, size=3)
        + rng.normal(scale=noise, size=points.shape)
    ).tolist()


@pytest.fixture(scope="module")
def ca_traces():
    traces = {}
    for name in ("1crn", "1ubq", "1l2y"):
        with open(DATA / f"{name}_ca.json") as f:
            traces[name] = json.load(f)["models"][0]
    return traces


def test_trp_cage_pairs_against_exact_kabsch(trp_cage):
    _, models = trp_cage
    reference = np.zeros((38, 38))
    for i in range(38):
        for j in range(i + 1, 38):
            reference[i, j] = reference[j, i] = exact_kabsch_rmsd(models[i], models[j])
    ours = np.array([[karvel.rmsd(a, [b]) for b in models] for a in models])
    assert np.abs(ours - reference).max() <= EXACT


@pytest.mark.parametrize("noise", [0.0, 1e-9, 1e-6, 1e-3, 0.1, 1.0, 5.0])
@pytest.mark.parametrize("name", ["1crn", "1ubq"])
def test_moved_noised_copies_against_exact_kabsch(ca_traces, name, noise):
    trace = ca_traces[name]
    rng = np.random.default_rng([len(trace), int(noise * 1e9)])
    copies = [moved(trace, rng, noise) for _ in range(3)]
    references = [exact_kabsch_rmsd(trace, copy) for copy in copies]
    for copy, reference in zip(copies, references, strict=True):
        assert karvel.rmsd(trace, [copy]) == pytest.approx(reference, abs=EXACT)
        assert karvel.rmsd(copy, [trace]) == pytest.approx(reference, abs=EXACT)
        if noise == 0.0:
            assert karvel.rmsd(trace, [copy]) <= EXACT
    # Among other models, the least.
    far = [moved(trace, rng, 5.0) for _ in range(4)]
    gt = far[:2] + copies + far[2:]
    least = min(references + [exact_kabsch_rmsd(trace, model) for model in far])
    assert karvel.rmsd(trace, gt) == pytest.approx(least, abs=EXACT)


def collinear(rng, n):
    direction = rng.normal(size=3)
    return (
        np.outer(rng.uniform(-20, 20, n), direction / np.linalg.norm(direction))
        + rng.normal(scale=10.0, size=3)
    ).tolist()


def planar(rng, n):
    basis = random_rotation(rng)[:2]
    return (rng.uniform(-20, 20, size=(n, 2)) @ basis).tolist()


def zig_zag(rng, n):
    """A planar chain of bonds of 3.8 turning by +-60 degrees."""
    angles = np.cumsum(rng.choice([-np.pi / 3, np.pi / 3], size=n))
    steps = 3.8 * np.stack([np.cos(angles), np.sin(angles), np.zeros(n)], axis=1)
    return np.cumsum(steps, axis=0).tolist()


def stretched_chain(rng, n, across=4e-7):
    """A chain stretched straight: n points 3.8 apart on a line, each off it by about `across`."""
    direction = rng.normal(size=3)
    line = np.outer(3.8 * np.arange(n), direction / np.linalg.norm(direction))
    return (line + rng.normal(scale=10.0, size=3) + rng.normal(scale=across, size=(n, 3))).tolist()


@pytest.mark.parametrize(
    "shape, sizes",
    [
        (collinear, [3, 7, 40]),
        (planar, [4, 9, 40]),
        (zig_zag, [5, 20]),
        (collinear, [2]),  # two points
        (stretched_chain, [3, 6, 40]),
    ],
)
def test_degenerate_shapes_against_exact_kabsch(shape, sizes):
    rng = np.random.default_rng(11)
    for n in sizes:
        a = shape(rng, n)
        itself = moved(a, rng)
        assert karvel.rmsd(a, [itself]) <= EXACT
        others = [
            itself,
            moved(a, rng, 1e-9),
            moved(a, rng, 1.0),
            shape(rng, n),
            rng.normal(scale=8.0, size=(n, 3)).tolist(),
        ]
        for b in others:
            reference = exact_kabsch_rmsd(a, b)
            assert karvel.rmsd(a, [b]) == pytest.approx(reference, abs=EXACT)
            assert karvel.rmsd(b, [a]) == pytest.approx(reference, abs=EXACT)


@pytest.mark.parametrize("name", ["1l2y", "1crn", "1ubq"])
def test_mirror_images_against_exact_kabsch(ca_traces, name):
    trace = ca_traces[name]
    rng = np.random.default_rng(len(trace))
    mirror = moved(np.asarray(trace) * [-1.0, 1.0, 1.0], rng)
    reference = exact_kabsch_rmsd(trace, mirror)
    assert reference > 1.0  # a reflection would superpose them
    assert karvel.rmsd(trace, [mirror]) == pytest.approx(reference, abs=EXACT)
    assert karvel.rmsd(mirror, [trace]) == pytest.approx(reference, abs=EXACT)


@pytest.fixture(scope="module")
def nearly_collinear_pairs():
    """Stretched chains against moved copies of themselves (exact, and noised well below their
    spread), against their mirror images and against other stretched chains, with the exact
    RMSD each way. The turn about the line rests on the spread across it alone."""
    rng = np.random.default_rng(19)
    pairs = []
    for across in (1e-9, 1e-7, 4e-7, 1e-5):
        for n in (2, 3, 6, 40):
            a = stretched_chain(rng, n, across)
            mirror = np.asarray(a) * [-1.0, 1.0, 1.0]
            for b in (
                moved(a, rng),
                moved(a, rng, across * 1e-3),
                moved(mirror, rng),
                stretched_chain(rng, n, across),
            ):
                pairs.append((a, b, exact_kabsch_rmsd(a, b), exact_kabsch_rmsd(b, a)))
    return pairs


def test_nearly_collinear_against_exact_kabsch(nearly_collinear_pairs):
    rng = np.random.default_rng(23)
    for a, b, ab, ba in nearly_collinear_pairs:
        assert karvel.rmsd(a, [b]) == pytest.approx(ab, abs=EXACT)
        assert karvel.rmsd(b, [a]) == pytest.approx(ba, abs=EXACT)
        # Among models far from it, in the first block and in the second, it is the least.
        decoy = moved(a, rng, 1.0)
        for before in (1, 4):
            assert karvel.rmsd(a, [decoy] * before + [b, decoy]) == karvel.rmsd(a, [b])


def thin_triangle(rng):
    """Planar, as three points always are, and nearly collinear too."""
    a = np.array([[0.0, 0.0, 0.0], [20.0, 0.0, 0.0], [rng.uniform(0, 20), 1e-3, 0.0]])
    a = moved(a, rng)
    return a, moved(a, rng, 1e-9)


def nearly_planar(rng):
    """Off a plane by about 1e-7, against a moved copy or a moved mirror image."""
    a = np.asarray(planar(rng, 12)) + rng.normal(scale=1e-7, size=(12, 3))
    return a.tolist(), moved(a * [-1.0, 1.0, 1.0] if rng.random() < 0.5 else a, rng)


def symmetric(rng):
    """Inverted cubes and tetrahedra (K's largest root triple), and a symmetric top against its
    mirror image (double)."""
    cube = [[x, y, z] for x in (-3.8, 3.8) for y in (-3.8, 3.8) for z in (-3.8, 3.8)]
    tetrahedron = [[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]]
    shape = [cube, tetrahedron, None][rng.integers(3)]
    if shape is None:
        top = rng.normal(size=(20, 3)) * [10.0, 1.0, 1.0]
        return moved(top, rng), moved(top * [1.0, 1.0, -1.0], rng)
    return moved(shape, rng), moved(-np.asarray(shape, dtype=float), rng, 1e-9)


def large_offset(rng):
    """A copy noised by 1e-6, the two some 1e8 away from the origin, where a coordinate's last place
    is 1.5e-8."""
    a = rng.normal(scale=10.0, size=(8, 3))
    b = moved(a, rng, 1e-6)
    return (a + 1e8 * random_rotation(rng)[0]).tolist(), (np.asarray(b) - 1e8).tolist()


def test_no_family_is_less_exact_than_an_svd_kabsch(nearly_collinear_pairs):
    rng = np.random.default_rng(29)
    families = {"nearly collinear": [(a, b, ab) for a, b, ab, _ in nearly_collinear_pairs]}
    for family in (thin_triangle, nearly_planar, symmetric, large_offset):
        pairs = [family(rng) for _ in range(12)]
        families[family.__name__] = [(a, b, exact_kabsch_rmsd(a, b)) for a, b in pairs]
    for name, cases in families.items():
        for a, b, reference in cases:
            ours, svd = abs(karvel.rmsd(a, [b]) - reference), abs(kabsch_rmsd(a, b) - reference)
            assert ours <= svd + EXACT / 10, name
