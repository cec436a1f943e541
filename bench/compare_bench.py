#!/usr/bin/env python3
"""karvel against the tools a user would otherwise pick: one markdown table, measured in one run.

Rows: `rmsd` against the PyPI package `rmsd` and a numpy SVD Kabsch; `correlation` against
`sample_solutions` + numpy contact energies + Kabsch + `scipy.stats.spearmanr`; the walk
enumerator against a recursive occupancy-grid counter in C++ (bench/enumerator_baseline_bench);
`stats` throughput per lattice and method. Every time is the median over repetitions
(time.perf_counter). Run against a Release build of the module:

    PYTHONPATH=build/bench/src python3 bench/compare_bench.py [--repeat 5]
"""

import argparse
import functools
import json
import math
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np
import rmsd as rmsd_pkg
import scipy.stats

import karvel
from python_bench import load_data

LATTICES = ("tetrahedral", "fcc", "bcc", "cubic")
SAMPLES = 10000
KMIN, DMAX = 1, 7.8
# Self-avoiding walks of 6 steps (OEIS A001394 diamond, A001336 fcc, A001666 bcc, A001412 cubic):
# the enumeration rows check their walk counts against these.
WALKS_OF_7_POINTS = {"tetrahedral": 948, "fcc": 1573716, "bcc": 120056, "cubic": 16926}


def median_seconds(thunk, repeat, number=1):
    """Median over `repeat` runs of the time of one call, each run timing `number` calls."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            thunk()
        times.append((time.perf_counter() - start) / number)
    return statistics.median(times)


def kabsch_rmsd_numpy(p, q):
    """Superposed RMSD of two (n, 3) arrays: centre both, SVD of the covariance, no reflections."""
    p = p - p.mean(axis=0)
    q = q - q.mean(axis=0)
    u, _, vt = np.linalg.svd(p.T @ q)
    d = np.sign(np.linalg.det(u) * np.linalg.det(vt))
    rotation = u @ np.diag([1.0, 1.0, d]) @ vt
    return math.sqrt(((p @ rotation - q) ** 2).sum() / len(p))


def kabsch_rmsd_batched(structures, models):
    """Superposed RMSDs of (s, n, 3) structures against (m, n, 3) models, as an (s, m) array.

    Vectorised as a numpy user would: one batched SVD of every 3x3 covariance, and the residual
    from the singular values, |P|^2 + |Q|^2 - 2 (s0 + s1 + d s2), so no rotation is applied.
    """
    p = structures - structures.mean(axis=1, keepdims=True)
    q = models - models.mean(axis=1, keepdims=True)
    h = np.einsum("snr,mnc->smrc", p, q)
    u, s, vt = np.linalg.svd(h)
    d = np.sign(np.linalg.det(u) * np.linalg.det(vt))
    trace = s[..., 0] + s[..., 1] + d * s[..., 2]
    squares = (p**2).sum(axis=(1, 2))[:, None] + (q**2).sum(axis=(1, 2))[None, :] - 2.0 * trace
    return np.sqrt(np.maximum(squares, 0.0) / p.shape[1])


def pair_energy_matrix(seq, energies, kmin):
    """E[i, j] = energy of residues i < j at least kmin apart, 0 elsewhere."""
    n = len(seq)
    table = np.zeros((n, n))
    for i in range(n):
        for j in range(i + kmin, n):
            table[i, j] = energies[seq[i]][seq[j]]
    return table


def contact_energies(structures, table, dmax):
    """Contact energy of each of (s, n, 3) structures: energies of pairs no more than dmax apart."""
    diff = structures[:, :, None, :] - structures[:, None, :, :]
    dist = np.sqrt((diff**2).sum(axis=-1))
    return ((dist <= dmax) * table).sum(axis=(1, 2))


def numpy_correlation(table, structures, min_rmsds):
    """Spearman correlation of contact energy and least RMSD, as a numpy and scipy user would."""
    x = np.asarray(structures)
    costs = contact_energies(x, table, DMAX)
    return scipy.stats.spearmanr(costs, min_rmsds(x)).statistic


def machine_line():
    date = subprocess.run(["date", "-u"], capture_output=True, text=True, check=True).stdout
    nproc = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return f"{date.strip()}; {nproc.strip()} CPUs (nproc), {cpu}; Python {sys.version.split()[0]}"


def enumerator_rows(binary, repeat):
    """Median times of the C++ benchmarks over their repetitions, from Google Benchmark's JSON."""
    if not binary.exists():
        print(f"note: {binary} not built, enumerator rows left out", file=sys.stderr)
        return []
    out = subprocess.run(
        [
            str(binary),
            "--benchmark_format=json",
            f"--benchmark_repetitions={max(repeat, 1)}",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    times, walks = {}, {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") == "iteration":
            name = b["run_name"]
            scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
            times.setdefault(name, []).append(b["real_time"] * scale)
            walks[name] = int(round(b["walks"]))
    medians = {name: statistics.median(t) for name, t in times.items()}
    rows = []
    for points in (10, 11):
        ours = medians[f"walk_enumerator_cubic/{points}"]
        theirs = medians[f"grid_dfs_cubic/{points}"]
        count = walks[f"walk_enumerator_cubic/{points}"]
        assert count == walks[f"grid_dfs_cubic/{points}"]
        rows.append(
            (
                f"enumerate every cubic walk of {points} points (C++)",
                ours,
                "recursive DFS over a bool grid (C++, counts only)",
                theirs,
                f"both count {count} walks (OEIS A001412); karvel yields each walk",
            )
        )
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per row (median taken)")
    parser.add_argument(
        "--enumerator-bench",
        type=pathlib.Path,
        help="path of enumerator_baseline_bench (default: the bench/ beside the module's build)",
    )
    args = parser.parse_args()
    repeat = args.repeat
    # The two rows of tens of seconds a run (fcc enumeration, 380000 `rmsd` package calls).
    few = max(1, repeat // 3)

    seq, models, energies = load_data()
    model_array = np.asarray(models)
    model_arrays = list(model_array)
    rows = []
    checks = []

    # --- rmsd: one lattice structure against one model, and against all 38 ---------------
    sol = karvel.sample_solutions(len(seq), 1)[0]
    sol_array = np.asarray(sol)
    pair_n, many_n = 2000, 200

    t_karvel = median_seconds(lambda: karvel.rmsd(sol, [models[0]]), repeat, pair_n)
    t_pkg = median_seconds(
        lambda: rmsd_pkg.kabsch_rmsd(sol_array, model_arrays[0], translate=True), repeat, pair_n
    )
    t_np = median_seconds(lambda: kabsch_rmsd_numpy(sol_array, model_arrays[0]), repeat, pair_n)
    rows.append(("`rmsd`, 20 points vs 1 model", t_karvel, "`rmsd` package kabsch_rmsd", t_pkg, ""))
    rows.append(("`rmsd`, 20 points vs 1 model", t_karvel, "numpy SVD Kabsch", t_np, ""))

    t_karvel = median_seconds(lambda: karvel.rmsd(sol, models), repeat, many_n)
    t_pkg = median_seconds(
        lambda: min(rmsd_pkg.kabsch_rmsd(sol_array, q, translate=True) for q in model_arrays),
        repeat,
        many_n,
    )
    t_np = median_seconds(
        lambda: min(kabsch_rmsd_numpy(sol_array, q) for q in model_arrays), repeat, many_n
    )
    t_batch = median_seconds(
        lambda: kabsch_rmsd_batched(sol_array[None], model_array).min(), repeat, many_n
    )
    label = "`rmsd`, 20 points, least over 38 models"
    rows.append((label, t_karvel, "min over a loop of `rmsd` package calls", t_pkg, ""))
    rows.append((label, t_karvel, "min over a loop of numpy SVD Kabsch", t_np, ""))
    rows.append((label, t_karvel, "numpy batched SVD (38 at once)", t_batch, ""))

    # Agreement: every model against a few lattice structures and against the other models.
    probes = karvel.sample_solutions(len(seq), 20) + models[:5]
    diff_pkg = diff_np = diff_min = 0.0
    for probe in probes:
        p = np.asarray(probe)
        ours = [karvel.rmsd(probe, [m]) for m in models]
        pkg = [rmsd_pkg.kabsch_rmsd(p, q, translate=True) for q in model_arrays]
        mine = [kabsch_rmsd_numpy(p, q) for q in model_arrays]
        diff_pkg = max(diff_pkg, max(abs(a - b) for a, b in zip(ours, pkg, strict=True)))
        diff_np = max(diff_np, max(abs(a - b) for a, b in zip(ours, mine, strict=True)))
        diff_min = max(diff_min, abs(karvel.rmsd(probe, models) - min(pkg)))
    checks.append(
        f"rmsd agreement over {len(probes)} structures x 38 models: max |karvel - rmsd package| = "
        f"{diff_pkg:.2e}, max |karvel - numpy| = {diff_np:.2e}; least over the 38 models, "
        f"max |karvel - rmsd package| = {diff_min:.2e}"
    )

    # --- correlation against sample_solutions + numpy + spearmanr -------------------------
    table = pair_energy_matrix(seq, energies, KMIN)

    def batched_min(x):
        return kabsch_rmsd_batched(x, model_array).min(axis=1)

    def package_min(x):
        return np.array(
            [min(rmsd_pkg.kabsch_rmsd(s, q, translate=True) for q in model_arrays) for s in x]
        )

    def pipeline(min_rmsds):
        sols = karvel.sample_solutions(len(seq), SAMPLES, thermalization_factor=100)
        return numpy_correlation(table, sols, min_rmsds)

    values = {}

    def timed(key, thunk):
        def run():
            values.setdefault(key, []).append(thunk())

        return run

    t_karvel = median_seconds(
        timed("karvel", lambda: karvel.correlation(seq, models, energies, SAMPLES)), repeat
    )
    t_batch = median_seconds(timed("batched", lambda: pipeline(batched_min)), repeat)
    t_pkg = median_seconds(timed("package", lambda: pipeline(package_min)), few)
    label = "`correlation`, trp-cage, MJ dict, 10000 pivot samples"
    pipeline_note = "`sample_solutions` + numpy contact energy + this Kabsch + `spearmanr`"
    rows.append((label, t_karvel, "numpy batched SVD Kabsch", t_batch, pipeline_note))
    rows.append((label, t_karvel, "`rmsd` package loop (380000 calls)", t_pkg, pipeline_note))
    checks.append(
        "pivot correlations (median of the runs): karvel "
        f"{statistics.median(values['karvel']):.4f}, numpy batched "
        f"{statistics.median(values['batched']):.4f}, rmsd package "
        f"{statistics.median(values['package']):.4f} (independent samples, so not equal)"
    )
    # On the same walks the pipeline must reproduce karvel's value: enumerate a 7-residue prefix.
    seq7, models7 = seq[:7], [m[:7] for m in models]
    walks7 = karvel.sample_solutions(7, method="enumerate", lattice="cubic")
    same = numpy_correlation(
        pair_energy_matrix(seq7, energies, KMIN),
        walks7,
        lambda x: kabsch_rmsd_batched(x, np.asarray(models7)).min(axis=1),
    )
    ours = karvel.correlation(seq7, models7, energies, method="enumerate", lattice="cubic")
    checks.append(
        f"same walks (every cubic walk of 7 points, {len(walks7)}): karvel {ours:.6f}, "
        f"numpy + spearmanr {same:.6f}, difference {abs(ours - same):.1e} (RMSDs equal by "
        "symmetry can round apart differently, which moves their tied ranks)"
    )

    # --- the enumerator against a plain C++ walk counter ----------------------------------
    binary = args.enumerator_bench
    if binary is None:
        binary = pathlib.Path(karvel.__file__).resolve().parent.parent / "bench"
        binary = binary / "enumerator_baseline_bench"
    rows.extend(enumerator_rows(binary, repeat))

    # --- stats throughput -------------------------------------------------------------------
    throughput = []
    for lattice in LATTICES:
        t = median_seconds(
            functools.partial(karvel.stats, seq, models, energies, SAMPLES, lattice=lattice), repeat
        )
        throughput.append((f"`stats` pivot, {lattice}, 20 residues", t, SAMPLES))
        t = median_seconds(
            functools.partial(
                karvel.stats, seq, models, energies, SAMPLES, "dimerize", lattice=lattice
            ),
            repeat,
        )
        throughput.append((f"`stats` dimerize, {lattice}, 20 residues", t, SAMPLES))
    for lattice in LATTICES:
        calls = [0]

        def count(s, c):
            calls[0] += 1  # noqa: B023 - called only in this iteration
            return float(calls[0])  # noqa: B023

        # One model is enough to count the walks, and 38 times cheaper than the timed call.
        karvel.stats(seq7, models7[:1], count, method="enumerate", lattice=lattice)
        walks = calls[0]
        if walks != WALKS_OF_7_POINTS[lattice]:
            expected = WALKS_OF_7_POINTS[lattice]
            raise SystemExit(f"{lattice}: {walks} walks of 7 points, expected {expected}")
        t = median_seconds(
            functools.partial(
                karvel.stats, seq7, models7, energies, method="enumerate", lattice=lattice
            ),
            few if lattice == "fcc" else repeat,
        )
        throughput.append((f"`stats` enumerate, {lattice}, 7-residue prefix", t, walks))

    print(
        f"Measured {machine_line()}; median of {repeat} repetitions per row ({few} for the "
        "`rmsd` package pipeline and the fcc enumeration)."
    )
    print()
    print("| task | karvel | alternative | alternative time | alternative / karvel | note |")
    print("| --- | ---: | --- | ---: | ---: | --- |")
    for task, ours, alt, theirs, note in rows:
        print(f"| {task} | {fmt(ours)} | {alt} | {fmt(theirs)} | {theirs / ours:.2f} | {note} |")
    for task, t, n in throughput:
        print(f"| {task} | {fmt(t)} | | | | {n / t:,.0f} samples/s ({n} samples) |")
    print()
    print("- alternative / karvel above 1: karvel is that many times faster; below 1: slower.")
    for line in checks:
        print(f"- {line}")


def fmt(seconds):
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} µs"


if __name__ == "__main__":
    main()
