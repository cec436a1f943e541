#!/usr/bin/env python3
"""Wall-clock benchmarks of karvel calls from Python: medians over a few repetitions.

Run against a built module, for instance:
    PYTHONPATH=build/bench/src python3 bench/python_bench.py [--repeat 5]
"""

import argparse
import json
import pathlib
import resource
import statistics
import subprocess
import sys
import time

import karvel

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.append(str(REPO / "examples"))  # a folder of scripts, not a package
from lua_contact_energy import lua_contact_energy  # noqa: E402

DATA = REPO / "tests" / "data"
LATTICES = ("tetrahedral", "fcc", "bcc", "cubic")
SAMPLES = 10000
# Self-avoiding walks of 7, 8 and 9 steps on the simple cubic lattice (OEIS A001412): kept in
# memory at 24 bytes a point, the 10-point walks alone would take over 400 MB.
CUBIC_WALKS = {8: 81390, 9: 387966, 10: 1853886}


def load_data():
    with open(DATA / "1l2y_ca.json") as f:
        trp = json.load(f)
    with open(DATA / "miyazawa_jernigan_1996.json") as f:
        energies = json.load(f)
    return trp["sequence"], trp["models"], energies


def median_time(thunk, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        thunk()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def peak_rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux


def minimize_child(points):
    """Runs in a fresh interpreter, so that the peak RSS belongs to this one call alone."""
    _, models, _ = load_data()
    gt = [models[0][:points]]
    before = peak_rss_kib()
    start = time.perf_counter()
    karvel.minimize_rmsd(gt, lattice="cubic")
    elapsed = time.perf_counter() - start
    print(json.dumps({"seconds": elapsed, "rss_before": before, "rss_after": peak_rss_kib()}))


def minimize_in_child(points):
    out = subprocess.run(
        [sys.executable, __file__, "--minimize-child", str(points)],
        check=True,
        capture_output=True,
        text=True,
        timeout=600,
    )
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="repetitions per row (median taken)")
    parser.add_argument("--minimize-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.minimize_child is not None:
        minimize_child(args.minimize_child)
        return

    print(f"module: {karvel.__file__}; {args.repeat} repetitions per row, times in seconds")
    # First, while this process is small: Linux keeps the peak RSS of a process across exec,
    # so a child forked from a grown parent would start with the parent's peak.
    print("minimize_rmsd on cubic, trp-cage model 1 prefix, fresh interpreter per run")
    header = ("points", "walks", "seconds", "peak RSS before", "peak RSS after")
    print("{:>6} {:>8} {:>9} {:>16} {:>15}".format(*header))
    for points, walks in CUBIC_WALKS.items():
        runs = [minimize_in_child(points) for _ in range(args.repeat)]
        seconds = statistics.median(r["seconds"] for r in runs)
        before = statistics.median(r["rss_before"] for r in runs)
        after = statistics.median(r["rss_after"] for r in runs)
        line = f"{points:>6} {walks:>8} {seconds:9.4f} {before:>12.0f} KiB {after:>11.0f} KiB"
        print(line, flush=True)

    print()
    seq, models, energies = load_data()
    lua_mj = ("mj", lua_contact_energy(energies))
    # 100 residues: the trp-cage sequence five times, against one random self-avoiding walk.
    seq100 = (seq * 5)[:100]
    gt100 = karvel.sample_solutions(100, 1, method="dimerize")

    def row(label, thunk):
        med, lo, hi = median_time(thunk, args.repeat)
        print(f"{label:<58} {med:9.4f} {lo:9.4f} {hi:9.4f}", flush=True)

    print(f"{'call':<58} {'median':>9} {'min':>9} {'max':>9}")

    def trp_stats(cost):
        return lambda: karvel.stats(seq, models, cost, sample_size=SAMPLES, lattice="tetrahedral")

    row("stats trp-cage 20x38, 10000 pivot, tetra: dict MJ", trp_stats(energies))
    row("stats trp-cage 20x38, 10000 pivot, tetra: lambda 0.0", trp_stats(lambda s, c: 0.0))
    row("stats trp-cage 20x38, 10000 pivot, tetra: Lua MJ", trp_stats(lua_mj))

    for lattice in LATTICES:
        row(
            f"stats 100 residues x1, 10000 pivot, {lattice}: dict MJ",
            lambda lattice=lattice: karvel.stats(
                seq100, [gt100[0]], energies, sample_size=SAMPLES, lattice=lattice
            ),
        )

    for method in ("pivot", "dimerize"):
        for lattice in LATTICES:
            row(
                f"sample_solutions(100, 10000) {method}, {lattice}",
                lambda method=method, lattice=lattice: karvel.sample_solutions(
                    100, SAMPLES, method=method, lattice=lattice
                ),
            )



if __name__ == "__main__":
    main()
