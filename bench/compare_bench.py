#!/usr/bin/env python3
"""karvel against the tools a user would otherwise pick: markdown tables, measured in one run.

Rows: `rmsd` against MDAnalysis's qcprot, mdtraj's `rmsd`, the PyPI package `rmsd` and numpy SVD
Kabsch, with lists and with numpy arrays as input; `correlation` against pipelines of
`sample_solutions` + a least RMSD over the models (mdtraj, numpy, the `rmsd` package) + a numpy
contact energy + `scipy.stats.spearmanr`; `stats` per lattice and method; `sample_solutions`; the
peak memory of the minimizers. From the C++ programs of bench/: the walk enumerator against a
plain counter, the pivot attempt, the phases of one `stats` call (stats_phases_bench), and
`stats` against a tight C++ pipeline of the same work (tight_pipeline_bench), with the time per
superposition and per pivot attempt of each. Every time is the median over repetitions
(time.perf_counter, or Google Benchmark's real time); the `stats` rows and the tight pipeline's
table give the range (min-max) beside it. Ends with the speed targets, each marked met or not.
Run against a Release build of the module and of the benchmarks (`make bench` builds both):

    PYTHONPATH=build/bench/src python3 bench/compare_bench.py [--repeat 5]
"""

import argparse
import functools
import json
import math
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

import MDAnalysis
import mdtraj
import numpy as np
import rmsd as rmsd_pkg
import scipy.spatial.transform
import scipy.stats
from MDAnalysis.lib import qcprot

import karvel
from python_bench import CUBIC_WALKS, DATA, LATTICES, SAMPLES, load_data

KMIN, DMAX = 1, 7.8
# Self-avoiding walks of 6 steps (the published counts of tests/data/saw_counts.json): the
# enumeration rows check their walk counts against these.
WALKS_OF_7_POINTS = {
    lattice: counts[6]
    for lattice, counts in json.loads((DATA / "saw_counts.json").read_text())["walks"].items()
}
# mdtraj keeps coordinates in nanometres, as float32.
ANGSTROM_PER_NM = 10.0
# The OpenMP setting the caller ran this script with (empty: none), kept for the one child that
# runs mdtraj with its threads.
CALLER_THREADS = "KARVEL_BENCH_CALLER_OMP_NUM_THREADS"
PHASES = ("thermalization", "sampling", "conversion", "rmsd", "cost", "ranking")


# The fewest repetitions of the rows that give their range beside their median.
SPREAD_REPEAT = 5


def run_seconds(thunk, repeat, number=1):
    """The time of one call in each of `repeat` runs, each run timing `number` calls."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            thunk()
        times.append((time.perf_counter() - start) / number)
    return times


def median_seconds(thunk, repeat, number=1):
    """Median over `repeat` runs of the time of one call, each run timing `number` calls."""
    return statistics.median(run_seconds(thunk, repeat, number))


def spread(times, unit_format=None):
    """The range of the times as "min-max", each formatted by `unit_format` (default `fmt`)."""
    show = unit_format or fmt
    return f"{show(min(times))}-{show(max(times))}"


# --- the alternatives --------------------------------------------------------------------------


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


def centred(structures):
    """Each (n, 3) structure minus its centroid, as the float64 arrays qcprot wants."""
    return [np.asarray(s, dtype=np.float64) - np.mean(s, axis=0) for s in structures]


def qcprot_least(structure, centred_models):
    """Least RMSD over the models by MDAnalysis's QCP, one call per model; qcprot superposes
    centred coordinates only, so the structure is centred first."""
    p = np.asarray(structure, dtype=np.float64)
    p = p - p.mean(axis=0)
    n = len(p)
    return min(qcprot.CalcRMSDRotationalMatrix(q, p, n, None, None) for q in centred_models)


@functools.cache
def ca_topology(n):
    """An mdtraj topology of n C-alpha atoms, one residue each: all that `mdtraj.rmsd` reads."""
    top = mdtraj.Topology()
    chain = top.add_chain()
    for _ in range(n):
        top.add_atom("CA", mdtraj.element.carbon, top.add_residue("ALA", chain))
    return top


def nm_trajectory(structures):
    """(s, n, 3) coordinates in angstrom as an mdtraj Trajectory in nm (float32), centred, so that
    `mdtraj.rmsd` may skip centring it again (precentered=True)."""
    xyz = np.asarray(structures, dtype=np.float32) / np.float32(ANGSTROM_PER_NM)
    trajectory = mdtraj.Trajectory(xyz, ca_topology(xyz.shape[1]))
    trajectory.center_coordinates()
    return trajectory


def mdtraj_least(structure, models, parallel=False):
    """Least RMSD in angstrom of one structure over the frames of `models`: one `mdtraj.rmsd` call."""
    values = mdtraj.rmsd(models, nm_trajectory([structure]), 0, parallel=parallel, precentered=True)
    return float(values.min()) * ANGSTROM_PER_NM


def mdtraj_least_of_frames(frames, models, parallel):
    """Least RMSD in angstrom of every frame over the models: one `mdtraj.rmsd` call per model."""
    per_model = [
        mdtraj.rmsd(frames, models, m, parallel=parallel, precentered=True)
        for m in range(models.n_frames)
    ]
    return np.min(per_model, axis=0).astype(np.float64) * ANGSTROM_PER_NM


def rmsd_differences(probes, refs):
    """The largest |karvel - other| of one-model RMSDs over every probe against every model, for
    each alternative, apart for the pairs at RMSD 0 (key + " at 0"); and under "least", the
    largest difference of the least RMSD over the models from the rmsd package's."""
    refs_array = np.asarray(refs)
    refs_centred = centred(refs_array)
    refs_trajectory = nm_trajectory(refs_array)
    out = {"least": 0.0}

    def note(key, ours, theirs, zero):
        d = np.abs(ours - np.asarray(theirs, dtype=np.float64))
        out[key] = max(out.get(key, 0.0), d[~zero].max(initial=0.0))
        out[key + " at 0"] = max(out.get(key + " at 0", 0.0), d[zero].max(initial=0.0))

    for probe in probes:
        p = np.asarray(probe)
        ours = np.array([karvel.rmsd(probe, [m]) for m in refs])
        zero = ours == 0.0
        pkg = [rmsd_pkg.kabsch_rmsd(p, q, translate=True) for q in refs_array]
        note("rmsd package", ours, pkg, zero)
        note("numpy", ours, [kabsch_rmsd_numpy(p, q) for q in refs_array], zero)
        p_centred = p - p.mean(axis=0)
        qcp = [
            qcprot.CalcRMSDRotationalMatrix(q, p_centred, len(p), None, None) for q in refs_centred
        ]
        note("qcprot", ours, qcp, zero)
        md = mdtraj.rmsd(refs_trajectory, nm_trajectory([p]), 0, precentered=True)
        note("mdtraj", ours, md.astype(np.float64) * ANGSTROM_PER_NM, zero)
        out["least"] = max(out["least"], abs(karvel.rmsd(probe, refs) - min(pkg)))
    return out


def pair_energies(seq, energies, kmin):
    """The pairs (i, j >= i + kmin) of `seq` as two index arrays, and their energies."""
    i, j = np.triu_indices(len(seq), kmin)
    return i, j, np.array([energies[seq[a]][seq[b]] for a, b in zip(i, j, strict=True)])


def contact_energies(structures, i, j, energies, dmax):
    """Contact energy of each of (s, n, 3) structures: the energies of the pairs (i, j) that lie
    at most dmax apart. Coordinate-major, so that each difference is one gather of a row."""
    xt = np.ascontiguousarray(structures.transpose(2, 0, 1))
    d = (xt[0][:, i] - xt[0][:, j]) ** 2
    d += (xt[1][:, i] - xt[1][:, j]) ** 2
    d += (xt[2][:, i] - xt[2][:, j]) ** 2
    np.sqrt(d, out=d)
    return (d <= dmax).astype(np.float64) @ energies


def correlation_pipeline(seq, pairs, min_rmsds):
    """`correlation` as a user writes it from well-kept libraries: `sample_solutions` with the
    settings of `correlation`, one array of the structures, the numpy contact energy, the least
    RMSD over the models by `min_rmsds` and `scipy.stats.spearmanr`."""
    x = np.asarray(karvel.sample_solutions(len(seq), SAMPLES, thermalization_factor=100))
    costs = contact_energies(x, *pairs, DMAX)
    return scipy.stats.spearmanr(costs, min_rmsds(x)).statistic


def openmp_pipeline(repeat):
    """The mdtraj pipeline with mdtraj's threads, as a child prints it: median seconds and
    correlation."""
    seq, models, energies = load_data()
    pairs = pair_energies(seq, energies, KMIN)
    models_trajectory = nm_trajectory(np.asarray(models))
    values = []

    def run():
        values.append(
            correlation_pipeline(
                seq,
                pairs,
                lambda x: mdtraj_least_of_frames(nm_trajectory(x), models_trajectory, True),
            )
        )

    seconds = median_seconds(run, repeat)
    threads = os.environ.get("OMP_NUM_THREADS") or f"{os.cpu_count()} threads, the default"
    print(
        json.dumps(
            {"seconds": seconds, "correlation": statistics.median(values), "threads": threads}
        )
    )


def json_from_child(args, env):
    """The JSON that a child interpreter run with `args` and `env` prints."""
    out = subprocess.run(
        [sys.executable, *args], check=True, capture_output=True, text=True, env=env, timeout=600
    ).stdout
    return json.loads(out)


def openmp_pipeline_in_child(repeat):
    env = dict(os.environ)
    caller = env.pop(CALLER_THREADS, None)
    if caller is not None:
        env.pop("OMP_NUM_THREADS", None)
        if caller:
            env["OMP_NUM_THREADS"] = caller
    return json_from_child([__file__, "--openmp-pipeline", str(repeat)], env)


def ubiquitin_models(count=38, seed=13):
    """`count` copies of the 1ubq C-alpha trace, each turned by a random rotation, shifted by up to
    tens of angstrom and noised by 1 angstrom per coordinate: 38 models of 76 points."""
    with open(DATA / "1ubq_ca.json") as f:
        trace = np.asarray(json.load(f)["models"][0])
    rng = np.random.default_rng(seed)
    rotations = scipy.spatial.transform.Rotation.random(count, random_state=rng).as_matrix()
    return [
        (trace @ r.T + rng.normal(0.0, 10.0, 3) + rng.normal(0.0, 1.0, trace.shape)).tolist()
        for r in rotations
    ]


# --- the C++ programs ----------------------------------------------------------------------------


# Google Benchmark's time units.
SECONDS_PER_UNIT = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}


def google_benchmark(binary, repeat, pattern=None):
    """Median real time in seconds and the counters of each benchmark of a Google Benchmark
    program, keyed by name; None when the program was not built. The entry is the JSON of the
    last repetition, with the JSON of every repetition under "repetitions"."""
    if not binary.exists():
        print(f"note: {binary} not built, its rows are left out", file=sys.stderr)
        return None
    command = [str(binary), "--benchmark_format=json", f"--benchmark_repetitions={max(repeat, 1)}"]
    if pattern is not None:
        command.append(f"--benchmark_filter={pattern}")
    out = subprocess.run(command, capture_output=True, text=True, check=True, timeout=1800).stdout
    entries = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
        if b.get("run_type") == "iteration":
            name = b["run_name"]
            repetitions = entries[name]["repetitions"] if name in entries else []
            entries[name] = {**b, "repetitions": [*repetitions, b]}
    return {name: (statistics.median(real_seconds(e)), e) for name, e in entries.items()}


def counter_values(entry, counter):
    """The values of one counter over the repetitions of a benchmark."""
    return [r[counter] for r in entry["repetitions"]]


def real_seconds(entry):
    """The real time in seconds of each repetition of a benchmark."""
    return [r["real_time"] * SECONDS_PER_UNIT[r["time_unit"]] for r in entry["repetitions"]]


def enumerator_rows(results):
    rows = []
    for points in (10, 11):
        ours, entry = results[f"walk_enumerator_cubic/{points}"]
        theirs, other = results[f"grid_dfs_cubic/{points}"]
        count = int(round(entry["walks"]))
        assert count == int(round(other["walks"]))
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


def pivot_attempts(results):
    """Seconds per attempt and acceptance by lattice and walk length, from coilwalk_bench's rows
    pivot_attempt<Lattice>/N."""
    attempts = {}
    for name, (t, entry) in results.items():
        match = re.fullmatch(r"pivot_attempt<(\w+)>/(\d+)", name)
        if match:
            key = (match[1].lower(), int(match[2]))
            attempts[key] = (t, entry.get("acceptance", math.nan))
    order = {lattice: k for k, lattice in enumerate(LATTICES)}
    return dict(sorted(attempts.items(), key=lambda item: (order.get(item[0][0], 9), item[0][1])))


# --- the minimizers' memory, each call in a fresh interpreter --------------------------------

# The peak resident size comes from /proc/self/status (VmHWM, the high-water mark of this
# process's own memory map): getrusage would carry the peak of the parent across exec.
MINIMIZER_CHILD = """
import json, sys, time
import karvel
from python_bench import load_data

def peak_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise SystemExit("no VmHWM in /proc/self/status")

kind, points = sys.argv[1], int(sys.argv[2])
seq, models, energies = load_data()
before = peak_kib()
start = time.perf_counter()
if kind == "minimize_rmsd":
    karvel.minimize_rmsd([models[0][:points]], lattice="cubic")
else:
    karvel.minimize_cost(seq[:points], energies, lattice="cubic")
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "before": before, "peak": peak_kib()}))
"""


def minimizer_in_child(kind, points):
    bench_dir = str(pathlib.Path(__file__).resolve().parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), bench_dir) if p)
    return json_from_child(["-c", MINIMIZER_CHILD, kind, str(points)], env)


def machine_line():
    date = subprocess.run(["date", "-u"], capture_output=True, text=True, check=True).stdout
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    versions = (
        f"numpy {np.__version__}, scipy {scipy.__version__}, mdtraj {mdtraj.__version__}, "
        f"MDAnalysis {MDAnalysis.__version__}, rmsd {getattr(rmsd_pkg, '__version__', '?')}"
    )
    return (
        f"{date.strip()}; {os.cpu_count()} CPUs, {cpu}; Python {sys.version.split()[0]}; {versions}"
    )


def fmt(seconds):
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} µs"


def fmt_ns(seconds):
    return f"{seconds * 1e9:.1f}"


def stats_against_tight(binary, seq, models, energies, repeat):
    """Per lattice, `stats` and one run of the tight pipeline taken in turns, `repeat` times: the
    machine is shared, and its load drifts over a run of the benchmarks, so the two are timed side
    by side. A `stats` time is the mean of three calls, the tight pipeline's the mean of Google
    Benchmark's iterations (about 0.7 s); None when the program was not built."""
    if not binary.exists():
        return None
    runs = {}
    for lattice in LATTICES:
        ours, theirs = [], []
        for _ in range(repeat):
            ours.extend(
                run_seconds(
                    functools.partial(
                        karvel.stats, seq, models, energies, SAMPLES, lattice=lattice
                    ),
                    1,
                    3,
                )
            )
            name = f"tight_pipeline/{lattice}"
            theirs.append(google_benchmark(binary, 1, f"^{name}$")[name][0])
        runs[lattice] = (ours, theirs)
    return runs


def print_tight_table(tight, phases, side_by_side, n_models):
    """`stats` against the tight pipeline per lattice, timed in turns, and the time per
    superposition and per pivot attempt of each: medians with their min-max range."""
    lattices = [lat for lat in LATTICES if f"tight_pipeline/{lat}" in tight and lat in side_by_side]
    if not lattices:
        print("\nnote: tight_pipeline_bench gave no rows (no AVX2?)", file=sys.stderr)
        return
    print()
    print(
        "`stats` (trp-cage, 38 models, MJ dict, 10000 pivot samples, from Python) against a tight "
        "single-core C++ pipeline of the same work (bench/tight_pipeline_bench.cpp: "
        "thermalization, 10000 samples, contact energies, least RMSDs over the 38 models by QCP, "
        "Spearman), the two timed in turns (a `stats` run the mean of three calls, a pipeline run "
        "the mean of Google Benchmark's iterations): median "
        "and min-max over the runs; ns per superposition is the least RMSD of one structure over "
        "the models divided by 38 (karvel: the `rmsd` phase of stats_phases_bench), ns per pivot "
        "attempt the `sampling` phase divided by its attempts:"
    )
    print()
    print(
        "| lattice | `stats` | tight pipeline | `stats` / tight | ns/superposition karvel | "
        "ns/superposition tight | ns/attempt karvel | ns/attempt tight |"
    )
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")

    def cell(values, show=fmt):
        return f"{show(statistics.median(values))} ({spread(values, unit_format=show)})"

    for lat in lattices:
        stats_runs_lat, pipe = side_by_side[lat]
        ratio = statistics.median(stats_runs_lat) / statistics.median(pipe)
        rmsd_phase = [t / n_models for t in real_seconds(phases[f"rmsd/{lat}"][1])]
        sampling = phases[f"sampling/{lat}"][1]
        attempts = sampling["attempts"]
        per_attempt = [t / attempts for t in real_seconds(sampling)]
        tight_sup = counter_values(tight[f"tight_superposition/{lat}"][1], "per_superposition")
        tight_att = counter_values(tight[f"tight_pivot_attempt/{lat}"][1], "per_attempt")
        print(
            f"| {lat} | {cell(stats_runs_lat)} | {cell(pipe)} | {ratio:.2f} | "
            f"{cell(rmsd_phase, fmt_ns)} | {cell(tight_sup, fmt_ns)} | "
            f"{cell(per_attempt, fmt_ns)} | {cell(tight_att, fmt_ns)} |"
        )


def verdict(met):
    return "**met**" if met else "**not met**"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per row (median taken)")
    parser.add_argument(
        "--bench-dir",
        type=pathlib.Path,
        help="where the C++ benchmark programs are (default: the bench/ beside the module's build)",
    )
    parser.add_argument("--openmp-pipeline", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.openmp_pipeline is not None:
        openmp_pipeline(args.openmp_pipeline)
        return
    if os.environ.get("OMP_NUM_THREADS") != "1":
        # One thread for the alternatives, as karvel has: numpy's BLAS and mdtraj's OpenMP
        # loops read this when they load. mdtraj starts a team of threads in every call, its
        # centring included, whatever `parallel` says; on a machine shared with other jobs each
        # start waits for every thread to be scheduled, milliseconds a call.
        env = dict(os.environ)
        env[CALLER_THREADS] = env.get("OMP_NUM_THREADS", "")
        env["OMP_NUM_THREADS"] = "1"
        os.execve(sys.executable, [sys.executable, __file__, *sys.argv[1:]], env)
    repeat = args.repeat
    # The rows of seconds a run (the fcc enumeration, 380000 `rmsd` package calls, the pipeline
    # with mdtraj's threads, the minimizers).
    few = max(1, repeat // 3)
    bench_dir = args.bench_dir
    if bench_dir is None:
        bench_dir = pathlib.Path(karvel.__file__).resolve().parent.parent / "bench"

    seq, models, energies = load_data()
    model_array = np.asarray(models)
    model_arrays = list(model_array)
    rows = []  # (task, karvel seconds, alternative, alternative seconds, note)
    throughput = []  # (task, karvel seconds, note)
    checks = []
    target = {}

    # --- rmsd: one lattice structure against one model, and against all 38 -----------------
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

    ubq_models = ubiquitin_models()
    ubq_sol = karvel.sample_solutions(len(ubq_models[0]), 1, lattice="cubic")[0]
    for points, structure, refs in ((20, sol, models), (76, ubq_sol, ubq_models)):
        structure_array = np.asarray(structure)
        refs_array = np.asarray(refs)
        refs_centred = centred(refs_array)
        refs_trajectory = nm_trajectory(refs_array)
        t_lists = median_seconds(lambda: karvel.rmsd(structure, refs), repeat, many_n)  # noqa: B023
        t_arrays = median_seconds(
            lambda: karvel.rmsd(structure_array, refs_array),  # noqa: B023
            repeat,
            many_n,
        )
        t_qcp = median_seconds(
            lambda: qcprot_least(structure_array, refs_centred),  # noqa: B023
            repeat,
            many_n,
        )
        t_md = median_seconds(
            lambda: mdtraj_least(structure_array, refs_trajectory),  # noqa: B023
            repeat,
            many_n,
        )
        target[f"rmsd qcprot lists {points}"] = t_qcp / t_lists
        target[f"rmsd qcprot arrays {points}"] = t_qcp / t_arrays
        qcp_note = "models centred once; the structure centred per call"
        md_note = (
            "one call: models as a centred Trajectory made once, the structure as a one-frame "
            "Trajectory per call (nm, float32; single thread)"
        )
        for given, ours in (("lists", t_lists), ("numpy arrays", t_arrays)):
            label = f"`rmsd`, {points} points, least over 38 models, {given}"
            rows.append((label, ours, "38 MDAnalysis qcprot calls", t_qcp, qcp_note))
            rows.append((label, ours, "mdtraj `rmsd`", t_md, md_note))
        if points == 20:
            label = "`rmsd`, 20 points, least over 38 models, lists"
            t_pkg = median_seconds(
                lambda: min(
                    rmsd_pkg.kabsch_rmsd(sol_array, q, translate=True) for q in model_arrays
                ),
                repeat,
                many_n,
            )
            t_np = median_seconds(
                lambda: min(kabsch_rmsd_numpy(sol_array, q) for q in model_arrays), repeat, many_n
            )
            t_batch = median_seconds(
                lambda: kabsch_rmsd_batched(sol_array[None], model_array).min(), repeat, many_n
            )
            rows.append((label, t_lists, "min over a loop of `rmsd` package calls", t_pkg, ""))
            rows.append((label, t_lists, "min over a loop of numpy SVD Kabsch", t_np, ""))
            rows.append((label, t_lists, "numpy batched SVD (38 at once)", t_batch, ""))

    # Agreement: every model against a few lattice structures and against the models themselves.
    trp_trajectory = nm_trajectory(model_array)
    agreement = (
        (20, karvel.sample_solutions(len(seq), 20) + models[:5], models),
        (
            76,
            [ubq_sol, *karvel.sample_solutions(76, 4, lattice="cubic"), ubq_models[0]],
            ubq_models,
        ),
    )
    for points, probes, refs in agreement:
        diff = rmsd_differences(probes, refs)
        others = ("rmsd package", "numpy", "qcprot", "mdtraj")
        selves = sum(p in refs for p in probes)
        checks.append(
            f"rmsd agreement, {points} points, {len(probes)} structures x 38 models, max |karvel - "
            "other| in angstrom: "
            + ", ".join(f"{k} {diff[k]:.1e}" for k in others)
            + f"; at RMSD 0 (models among the structures against themselves, {selves}): "
            + ", ".join(f"{k} {diff[k + ' at 0']:.1e}" for k in others)
            + f"; least over the models against the rmsd package: {diff['least']:.1e}"
        )
    checks.append(
        "mdtraj computes in float32 (coordinates converted to nm, RMSDs back to angstrom), hence "
        "its differences of order 1e-6; qcprot stops its Newton iteration at a tolerance on the "
        "eigenvalue, which shows only at RMSD 0 (the square root of the residue); the others "
        "compute in float64"
    )

    # --- correlation against sample_solutions + a least RMSD + numpy + spearmanr -------------
    pairs = pair_energies(seq, energies, KMIN)

    def batched_min(x):
        return kabsch_rmsd_batched(x, model_array).min(axis=1)

    def package_min(x):
        return np.array(
            [min(rmsd_pkg.kabsch_rmsd(s, q, translate=True) for q in model_arrays) for s in x]
        )

    def mdtraj_min(x):
        return mdtraj_least_of_frames(nm_trajectory(x), trp_trajectory, False)

    def pipeline(min_rmsds):
        return correlation_pipeline(seq, pairs, min_rmsds)

    values = {}

    def timed(key, thunk):
        def run():
            values.setdefault(key, []).append(thunk())

        return run

    t_karvel = median_seconds(
        timed("karvel", lambda: karvel.correlation(seq, models, energies, SAMPLES)), repeat
    )
    t_md = median_seconds(timed("mdtraj", lambda: pipeline(mdtraj_min)), repeat)
    openmp = openmp_pipeline_in_child(few)
    t_md_omp = openmp["seconds"]
    t_batch = median_seconds(timed("batched", lambda: pipeline(batched_min)), repeat)
    t_pkg = median_seconds(timed("package", lambda: pipeline(package_min)), few)
    peers = {
        "mdtraj, one thread": t_md,
        "mdtraj, OpenMP": t_md_omp,
        "numpy batched SVD": t_batch,
        "`rmsd` package": t_pkg,
    }
    fastest = min(peers, key=peers.get)
    target["correlation"] = (peers[fastest] / t_karvel, t_karvel, fastest, peers[fastest])
    label = "`correlation`, trp-cage, MJ dict, 10000 pivot samples"
    note = "`sample_solutions` + numpy contact energy + this least RMSD + `spearmanr`"
    md_note = "38 precentered calls over a 10000-frame Trajectory (nm, float32)"
    rows.append((label, t_karvel, "mdtraj `rmsd`, one thread", t_md, f"{note}; {md_note}"))
    rows.append(
        (
            label,
            t_karvel,
            f"mdtraj `rmsd`, OpenMP ({openmp['threads']})",
            t_md_omp,
            "as above with parallel=True, mdtraj's default, in a child with the caller's "
            "OpenMP settings",
        )
    )
    rows.append((label, t_karvel, "numpy batched SVD Kabsch", t_batch, note))
    rows.append((label, t_karvel, "`rmsd` package loop (380000 calls)", t_pkg, note))
    checks.append(
        "pivot correlations (median of the runs): karvel "
        f"{statistics.median(values['karvel']):.4f}, mdtraj "
        f"{statistics.median(values['mdtraj']):.4f} (OpenMP {openmp['correlation']:.4f}), "
        f"numpy batched "
        f"{statistics.median(values['batched']):.4f}, rmsd package "
        f"{statistics.median(values['package']):.4f} (independent samples, so not equal)"
    )
    # On the same walks the pipeline must reproduce karvel's value: enumerate a 7-residue prefix.
    seq7, models7 = seq[:7], [m[:7] for m in models]
    walks7 = karvel.sample_solutions(7, method="enumerate", lattice="cubic")
    i7, j7, e7 = pair_energies(seq7, energies, KMIN)
    x7 = np.asarray(walks7)
    same = scipy.stats.spearmanr(
        contact_energies(x7, i7, j7, e7, DMAX),
        kabsch_rmsd_batched(x7, np.asarray(models7)).min(axis=1),
    ).statistic
    ours = karvel.correlation(seq7, models7, energies, method="enumerate", lattice="cubic")
    checks.append(
        f"same walks (every cubic walk of 7 points, {len(walks7)}): karvel {ours:.6f}, "
        f"numpy + spearmanr {same:.6f}, difference {abs(ours - same):.1e} (RMSDs equal by "
        "symmetry can round apart differently, which moves their tied ranks)"
    )

    # --- stats throughput ---------------------------------------------------------------------
    # The `stats` rows give their range over at least SPREAD_REPEAT runs beside the median.
    stats_repeat = max(repeat, SPREAD_REPEAT)
    stats_pivot = {}
    for lattice in LATTICES:
        runs = run_seconds(
            functools.partial(karvel.stats, seq, models, energies, SAMPLES, lattice=lattice),
            stats_repeat,
        )
        t = statistics.median(runs)
        stats_pivot[lattice] = t
        throughput.append(
            (
                f"`stats` pivot, {lattice}, 20 residues",
                t,
                f"{SAMPLES / t:,.0f} samples/s; {spread(runs)} over {len(runs)} runs",
            )
        )
    for lattice in LATTICES:
        runs = run_seconds(
            functools.partial(
                karvel.stats, seq, models, energies, SAMPLES, "dimerize", lattice=lattice
            ),
            stats_repeat,
        )
        t = statistics.median(runs)
        throughput.append(
            (
                f"`stats` dimerize, {lattice}, 20 residues",
                t,
                f"{SAMPLES / t:,.0f} samples/s; {spread(runs)} over {len(runs)} runs",
            )
        )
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
        runs = run_seconds(
            functools.partial(
                karvel.stats, seq7, models7, energies, method="enumerate", lattice=lattice
            ),
            few if lattice == "fcc" else stats_repeat,
        )
        t = statistics.median(runs)
        throughput.append(
            (
                f"`stats` enumerate, {lattice}, 7-residue prefix",
                t,
                f"{walks / t:,.0f} samples/s ({walks} walks); {spread(runs)} over {len(runs)} runs",
            )
        )

    # --- sample_solutions -----------------------------------------------------------------------
    walks8 = CUBIC_WALKS[8]
    if len(karvel.sample_solutions(8, method="enumerate", lattice="cubic")) != walks8:
        raise SystemExit(f"sample_solutions(8, enumerate, cubic) did not give {walks8} walks")
    t_enum = median_seconds(
        lambda: karvel.sample_solutions(8, method="enumerate", lattice="cubic"), repeat
    )
    t_sample = median_seconds(lambda: karvel.sample_solutions(100, SAMPLES), repeat)
    target["enumerate"] = walks8 / t_enum
    target["sample_solutions"] = t_sample
    throughput.append(
        (
            '`sample_solutions(8, method="enumerate", lattice="cubic")`',
            t_enum,
            f"{walks8 / t_enum:,.0f} walks/s ({walks8} walks)",
        )
    )
    throughput.append(
        ("`sample_solutions(100, 10000)`", t_sample, "pivot, tetrahedral, default factors")
    )

    # --- the minimizers' peak memory ------------------------------------------------------------
    peaks = {}
    for kind in ("minimize_rmsd", "minimize_cost"):
        for points, walks in CUBIC_WALKS.items():
            runs = [minimizer_in_child(kind, points) for _ in range(few)]
            seconds = statistics.median(r["seconds"] for r in runs)
            peak = statistics.median(r["peak"] for r in runs) / 1024
            before = statistics.median(r["before"] for r in runs) / 1024
            peaks.setdefault(kind, []).append(peak)
            throughput.append(
                (
                    f"`{kind}`, cubic, {points} residues",
                    seconds,
                    f"{walks} walks; peak RSS {peak:.1f} MiB ({before:.1f} MiB before the call)",
                )
            )
    target["memory"] = peaks

    # --- the C++ programs -----------------------------------------------------------------------
    enumerator = google_benchmark(bench_dir / "enumerator_baseline_bench", repeat)
    if enumerator is not None:
        rows.extend(enumerator_rows(enumerator))
    pivot = google_benchmark(bench_dir / "coilwalk_bench", repeat, "^pivot_attempt<")
    attempts = pivot_attempts(pivot) if pivot is not None else {}
    target["pivot"] = attempts
    for (lattice, n), (t, acceptance) in attempts.items():
        throughput.append(
            (f"pivot attempt, {lattice}, N = {n} (C++)", t, f"acceptance {acceptance:.2f}")
        )
    phases = google_benchmark(bench_dir / "stats_phases_bench", repeat)
    tight = google_benchmark(bench_dir / "tight_pipeline_bench", max(repeat, SPREAD_REPEAT))
    side_by_side = stats_against_tight(
        bench_dir / "tight_pipeline_bench", seq, models, energies, max(repeat, 7)
    )

    if phases is not None:
        # The scoring alone on given walks: karvel's C++ phase against mdtraj on a ready
        # Trajectory of the same number of walks.
        frames = nm_trajectory(np.asarray(karvel.sample_solutions(len(seq), SAMPLES)))
        t_md_scoring = median_seconds(
            lambda: mdtraj_least_of_frames(frames, trp_trajectory, False), repeat
        )
        t_rmsd_phase = phases["rmsd/tetrahedral"][0] * SAMPLES
        rows.append(
            (
                "least RMSD of 10000 tetrahedral walks over the 38 models, scoring alone",
                t_rmsd_phase,
                "mdtraj `rmsd`, one thread, on a ready centred Trajectory",
                t_md_scoring,
                "karvel: the `rmsd` phase of stats_phases_bench (C++, no Python call) x 10000",
            )
        )

    # --- output ---------------------------------------------------------------------------------
    print(
        f"Measured {machine_line()}; median of {repeat} repetitions per row ({few} for the "
        "`rmsd` package and OpenMP pipelines, the fcc enumeration and the minimizers)."
    )
    print()
    print("| task | karvel | alternative | alternative time | alternative / karvel | note |")
    print("| --- | ---: | --- | ---: | ---: | --- |")
    for task, ours, alt, theirs, note in rows:
        print(f"| {task} | {fmt(ours)} | {alt} | {fmt(theirs)} | {theirs / ours:.2f} | {note} |")
    for task, t, note in throughput:
        print(f"| {task} | {fmt(t)} | | | | {note} |")
    print()
    print("- alternative / karvel above 1: karvel is that many times faster; below 1: slower.")
    for line in checks:
        print(f"- {line}")

    if phases is not None:
        print()
        print(
            "One `stats` call (trp-cage, 38 models, MJ dict, 10000 pivot samples) in its phases, "
            "C++ (bench/stats_phases_bench.cpp), µs per sample; the once-per-call phases are "
            "divided by the 10000 samples:"
        )
        print()
        print("| phase | " + " | ".join(LATTICES) + " |")
        print("| --- |" + " ---: |" * len(LATTICES))

        def per_sample(name, lattice):
            t, entry = phases[f"{name}/{lattice}"]
            return t / entry["samples"]

        for name in PHASES:
            cells = []
            for lattice in LATTICES:
                cell = f"{per_sample(name, lattice) * 1e6:.2f}"
                if name == "sampling":
                    n = int(round(phases[f"sampling/{lattice}"][1]["attempts"]))
                    cell += f" ({n} attempts)"
                cells.append(cell)
            print(f"| {name} | " + " | ".join(cells) + " |")
        sums = {lat: sum(per_sample(name, lat) for name in PHASES) for lat in LATTICES}
        core = {lat: per_sample("stats_core", lat) for lat in LATTICES}
        python = {lat: stats_pivot[lat] / SAMPLES for lat in LATTICES}
        for label, v in (
            ("sum of the phases", sums),
            ("the module's driver over them, no Python (stats_core)", core),
            ("`stats` from Python (the rows above)", python),
        ):
            print(f"| {label} | " + " | ".join(f"{v[lat] * 1e6:.2f}" for lat in LATTICES) + " |")
        print(
            "| Python layer: `stats` - stats_core | "
            + " | ".join(f"{(python[lat] - core[lat]) * 1e6:.2f}" for lat in LATTICES)
            + " |"
        )

    if tight is not None and phases is not None and side_by_side is not None:
        print_tight_table(tight, phases, side_by_side, len(models))

    print()
    print("Targets:")
    print()
    ratio, t_k, fastest, t_peer = target["correlation"]
    print(
        f"- `correlation` at least 4x faster than the fastest peer pipeline: {ratio:.2f}x "
        f"({fmt(t_k)} against {fmt(t_peer)}, {fastest}) {verdict(ratio >= 4.0)}"
    )
    worst = max(stats_pivot.values())
    print(
        "- `stats` at most 0.15 s per lattice: "
        + ", ".join(f"{lat} {fmt(t)}" for lat, t in stats_pivot.items())
        + f" {verdict(worst <= 0.15)}"
    )
    if side_by_side is not None:
        ratios = {
            lat: statistics.median(ours) / statistics.median(theirs)
            for lat, (ours, theirs) in side_by_side.items()
        }
        line = "- `stats` at most 2x the tight pipeline on every lattice: " + ", ".join(
            f"{lat} {r:.2f}x" for lat, r in ratios.items()
        )
        met = len(ratios) == len(LATTICES) and max(ratios.values()) <= 2.0
        print(line + f" {verdict(met)}")
    else:
        print(
            "- `stats` at most 2x the tight pipeline on every lattice: tight_pipeline_bench not run"
        )
    for points in (20, 76):
        lists = target[f"rmsd qcprot lists {points}"]
        arrays = target[f"rmsd qcprot arrays {points}"]
        print(
            f"- `rmsd` at {points} points against 38 qcprot calls: lists {lists:.2f}x (at least 2) "
            f"{verdict(lists >= 2.0)}, numpy arrays {arrays:.2f}x (at least 3) "
            f"{verdict(arrays >= 3.0)}"
        )
    rate = target["enumerate"]
    print(
        f"- `sample_solutions(8, enumerate, cubic)` at least 500,000 walks/s: {rate:,.0f} "
        f"{verdict(rate >= 500_000)}; `sample_solutions(100, 10000)` under 0.3 s: "
        f"{fmt(target['sample_solutions'])} {verdict(target['sample_solutions'] < 0.3)}"
    )
    pivot_times = {n: t for (lat, n), (t, _) in target["pivot"].items() if lat == "cubic"}
    if 63 in pivot_times and 100 in pivot_times:
        line = (
            f"- pivot attempt at N = 63 no slower than at N = 100: {fmt(pivot_times[63])} "
            f"against {fmt(pivot_times[100])} {verdict(pivot_times[63] <= pivot_times[100])}"
        )
    else:
        line = (
            "- pivot attempt at N = 63 no slower than at N = 100: no N = 63 row in coilwalk_bench"
        )
    if 1000 in pivot_times:
        line += f"; at N = 1000 under 3 µs: {fmt(pivot_times[1000])} "
        line += verdict(pivot_times[1000] < 3e-6)
    print(line)
    flat = all(max(p) - min(p) < 2.0 for p in target["memory"].values())
    print(
        "- peak memory of the minimizers flat from 81390 to 1853886 walks (less than 2 MiB "
        "apart): "
        + "; ".join(
            f"`{kind}` " + ", ".join(f"{p:.1f}" for p in ps) + " MiB"
            for kind, ps in target["memory"].items()
        )
        + f" {verdict(flat)}"
    )


if __name__ == "__main__":
    main()
